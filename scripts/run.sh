#!/usr/bin/env bash
# Installs what is missing, builds and runs the agent in the foreground with
# the arguments given (for example: --verbose --logfile /tmp/hrb-agent.log).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh -DBUILD_TESTING=OFF
exec "${BUILD_DIR:-build}/hrb-agent" "$@"
