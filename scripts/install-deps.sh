#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the machine lacks to build and
# run the agent (and its demo); with --tests, also what the tests, the
# sanitizer runs and the fuzzers need. Safe to run again: present packages
# are left alone.
set -euo pipefail

packages=(
  g++ make cmake pkg-config
  libsqlite3-dev libcurl4-openssl-dev libseccomp-dev ca-certificates tzdata
  faketime sqlite3 util-linux mount
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(
    libgtest-dev python3 openssl clang-format clang libclang-rt-dev
    systemd iproute2 diffutils debootstrap systemd-container procps
    libcap2-bin diffoscope-minimal piuparts
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
