#!/usr/bin/env bash
# piuparts, Debian's installation tester, on a package in a clean root of
# its release: installed, removed and purged without a running systemd,
# with nothing left that purge should take.
# Usage (as root): tests/piuparts.sh RELEASE DEB
set -euo pipefail
release="$1"
deb="$(realpath "$2")"
top="$(cd "$(dirname "$0")/.." && pwd)"
log="$(mktemp /tmp/hrb-piuparts-XXXXXX)"
trap 'rm -f "$log"' EXIT
# The package depends on systemd (for systemd-sysusers), which piuparts
# purges after it; what systemd's own files made (tmpfiles' folders and
# links, debconf's scratch folder on Debian 13) stays behind, and is not the
# package's.
ignores=(
  '/root/\.ssh/' '/var/(cache|lib|log)/private/' '/var/lib/systemd/(coredump|pstore)/'
  '/etc/default/locale' '/etc/vconsole\.conf' '/var/cache/debconf/tmp\.ci/'
)
args=()
for pattern in "${ignores[@]}"; do args+=(-I "$pattern"); done
# The upgrade from the previous package is the booted test's: piuparts
# takes the previous version from an archive, and there is none here.
if piuparts -d "$release" -m "$("$top/scripts/debian-root.sh" --mirror)" --no-upgrade-test \
    "${args[@]}" "$deb" >"$log" 2>&1; then
  echo "piuparts ($release): $(grep -o 'PASS: All tests.' "$log")"
else
  grep -E 'ERROR|FAIL' -A 12 "$log" | grep -v DEBUG | head -n 60
  echo "FAIL: piuparts ($release)"
  exit 1
fi
