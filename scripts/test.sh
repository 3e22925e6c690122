#!/usr/bin/env bash
# Installs what is missing, builds and runs every test: the Debian packages
# built in clean roots of Debian 12 and 13, checked by lintian and piuparts,
# built again to show they are reproducible, and installed, run, upgraded and
# purged in a booted system of each release; the suite as built, the suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# concurrent parts under ThreadSanitizer, and each fuzzer for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
releases=(bookworm trixie)
scripts/install-deps.sh --tests
scripts/build.sh -DBUILD_TESTING=ON

# The package a release's build made (beside its debug symbols).
package_of() { ls dist/"$1"/hrb-agent_*.deb | grep -v dbgsym; }

booted=()
if [ "$(id -u)" -eq 0 ]; then
  echo "== Debian packages"
  for release in "${releases[@]}"; do
    scripts/package.sh "$release"
    bash tests/piuparts.sh "$release" "$(package_of "$release")"
  done
  scripts/reproducible.sh bookworm
  # The booted systems mostly wait for minutes to begin: they run beside
  # the suite.
  mkdir -p dist
  for release in "${releases[@]}"; do
    bash tests/system/boot_test.sh "$release" "$(package_of "$release")" >"dist/booted-$release.log" 2>&1 &
    booted+=("$release:$!")
  done
else
  echo "== Debian packages: skipped (they are built and booted as root)"
fi

suite=0
ctest --test-dir build --output-on-failure -j"$jobs" || suite=$?

for entry in "${booted[@]}"; do
  release="${entry%%:*}"
  echo "== Booted system: $release"
  status=0
  wait "${entry#*:}" || status=$?
  cat "dist/booted-$release.log"
  case "$status" in
    0 | 77) ;;
    *) echo "FAIL: the booted $release system"; exit 1 ;;
  esac
done
[ "$suite" -eq 0 ] || exit "$suite"

echo "== AddressSanitizer and UndefinedBehaviorSanitizer"
BUILD_DIR=build-asan BUILD_TYPE=Debug scripts/build.sh -DBUILD_TESTING=ON -DHRB_SANITIZE=address,undefined
# faketime is preloaded ahead of the sanitizer's runtime in the whole-process tests.
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E '^(demo|fault_injection)$'

echo "== ThreadSanitizer"
BUILD_DIR=build-tsan BUILD_TYPE=Debug scripts/build.sh -DBUILD_TESTING=ON -DHRB_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" \
  -R '^(Schedule|ScheduleDeathTest|LoggerTest|SystemErrorText|CheckTest|SendDataTest|UploadTest|Helper)\.'

echo "== Fuzzing"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
