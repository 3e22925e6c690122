#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time
# (default 20 s) from its seed corpus in fuzz/corpus. New inputs go to a
# temporary folder; a crash leaves its input in ./fuzz-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
BUILD_DIR=build-fuzz scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ -DHRB_FUZZ=ON -DBUILD_TESTING=OFF
work="$(mktemp -d /tmp/hrb-fuzz-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p fuzz-artifacts
for target in options_fuzz procstat_fuzz meminfo_fuzz pointintime_fuzz report_fuzz; do
  mkdir -p "$work/$target"
  log="$work/$target.log"
  if ! build-fuzz/fuzz/"$target" -max_total_time="$seconds" -max_len=4096 \
      -artifact_prefix=fuzz-artifacts/ "$work/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "FAIL: $target found a crash (input in fuzz-artifacts/)"
    exit 1
  fi
  echo "$target: $(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log")"
  passed=$((${passed:-0} + 1))
done
echo "fuzzing: $passed passed, 0 failed"
rmdir fuzz-artifacts 2>/dev/null || true
