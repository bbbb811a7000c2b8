#!/usr/bin/env bash
# Installs everything the tests need, builds the agent and its tests twice (a normal build
# and an AddressSanitizer + UndefinedBehaviorSanitizer build) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SKIP_DEPS:-0}" != 1 ]; then scripts/install-deps.sh; fi
jobs="$(nproc)"

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-test -j"$jobs"
(cd build-test && ctest --output-on-failure -j2 --timeout 600)

if [ "${SKIP_SANITIZE:-0}" != 1 ]; then
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVEXILO_SANITIZE=ON
  cmake --build build-asan -j"$jobs"
  # The browser tests drive the same code paths as the process tests; the sanitizer run
  # covers the unit and process tests.
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j2 --timeout 900 -LE browser)
fi

# libFuzzer targets from their committed seed corpora, a bounded time each (clang from Debian).
if [ "${SKIP_FUZZ:-0}" != 1 ]; then
  fuzz/run.sh "${FUZZ_SECONDS:-12}"
fi
