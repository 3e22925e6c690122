#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the suite as built,
# the suite again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrent parts under ThreadSanitizer, and each fuzzer for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
scripts/install-deps.sh --tests

scripts/build.sh -DBUILD_TESTING=ON
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DBUILD_TESTING=ON -DHRB_SANITIZE=address,undefined
# faketime is preloaded ahead of the sanitizer's runtime in the whole-process tests.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^(package|demo|fault_injection|booted_system)$'

echo "== ThreadSanitizer"
BUILD_DIR=build-tsan BUILD_TYPE=Debug scripts/build.sh -DBUILD_TESTING=ON -DHRB_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R '^(Schedule|ScheduleDeathTest|LoggerTest|SystemErrorText|CheckTest|SendDataTest|UploadTest|Helper)\.'

echo "== Fuzzing"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
