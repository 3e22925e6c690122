#!/usr/bin/env bash
# Shows that the packages are reproducible: the same sources built a second
# time, later, in another folder, with another umask and time zone, give
# byte-identical .deb files (and source package). Where they differ,
# diffoscope says how.
#
# Usage (as root): scripts/reproducible.sh RELEASE [FIRST]
# FIRST is the folder of a build already made (default dist/RELEASE; built
# now if it holds no package).
set -euo pipefail
cd "$(dirname "$0")/.."
release="${1:?usage: reproducible.sh RELEASE [FIRST]}"
first="${2:-dist/$release}"
ls "$first"/*.deb >/dev/null 2>&1 || scripts/package.sh "$release" "$first"
second="$(mktemp -d /tmp/hrb-reproducible-XXXXXX)"
trap 'rm -rf "$second"' EXIT
BUILD_PARENT=/var/tmp/another/build/folder BUILD_UMASK=0002 BUILD_TZ=Pacific/Kiritimati \
  scripts/package.sh "$release" "$second"

differ=0
for deb in "$first"/*.deb "$first"/*.dsc; do
  name="$(basename "$deb")"
  if cmp -s "$deb" "$second/$name"; then
    echo "identical: $name $(sha256sum <"$deb" | cut -c1-16)"
  else
    differ=1
    echo "DIFFERS: $name"
    if command -v diffoscope >/dev/null; then
      diffoscope --no-progress "$deb" "$second/$name" || true
    else
      echo "(install diffoscope to see how)"
      cmp "$deb" "$second/$name" || true
    fi
  fi
done
exit "$differ"
