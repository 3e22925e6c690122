#!/usr/bin/env bash
# Runs the demo with a built binary: rows must land in all four tables and
# nothing may stay mounted. Skips (77) where no private namespace can be made.
# Usage: demo_test.sh AGENT_BINARY
set -uo pipefail
top="$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null || ! command -v sqlite3 >/dev/null; then
  echo "needs root, unshare and sqlite3"; exit 77
fi
# A folder of its own for the demo's temporary files, so that what other
# runs left in /tmp cannot fail this one.
tmp="$(mktemp -d /tmp/hrb-demo-test-XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
out="$(TMPDIR="$tmp" bash "$top/scripts/demo.sh" "$1" 2>&1)"
status=$?
echo "$out"
[ "$status" -eq 0 ] || { echo "FAIL: demo ended with $status"; exit 1; }
for table in instance_cpu instance_memory instance_load_average instance_disk_usage; do
  rows="$(awk -v t="== $table" '$0 == t {on=1; next} /^== / {on=0} on && /^[0-9]+ /' <<<"$out" | wc -l)"
  [ "$rows" -ge 1 ] || { echo "FAIL: no rows in $table"; exit 1; }
done
if grep -q hrb-demo /proc/mounts; then echo "FAIL: a mount was left behind"; exit 1; fi
if [ -n "$(ls -A "$tmp")" ]; then echo "FAIL: files were left behind"; exit 1; fi
echo "demo ok"
