#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR); extra arguments go to
# cmake's configure step, for example -DHRB_SANITIZE=thread.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_INSTALL_PREFIX=/usr "$@" >/dev/null
cmake --build "$build" -j"$(nproc)"
