#!/usr/bin/env bash
# Installs dependencies, builds the test build (AddressSanitizer + UBSan) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD=${OMBRIX_TEST_BUILD:-build/test}
JOBS=${OMBRIX_JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=ON
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300

if [ -x scripts/fuzz.sh ] && [ "${OMBRIX_SKIP_FUZZ:-0}" != "1" ]; then
  scripts/fuzz.sh
fi
