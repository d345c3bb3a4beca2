#!/usr/bin/env bash
# Installs dependencies, builds the test build (AddressSanitizer + UBSan, failpoints on) and
# runs every test; then builds the default configuration a user runs (failpoints off, the
# configuration of scripts/run.sh), checks it holds no failpoint and runs the deposit demo.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

BUILD=${OMBRIX_TEST_BUILD:-build/test}
JOBS=${OMBRIX_JOBS:-$(nproc)}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_SANITIZE=ON -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=ON
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# One virtual display for every test that needs one (the GUI's clipboard); it
# must not reset between its clients, or a test connecting then finds none.
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 300

DEFAULT_BUILD=${OMBRIX_DEFAULT_BUILD:-build/default}
cmake -S . -B "$DEFAULT_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=OFF \
  -DOMBRIX_BENCH=OFF
cmake --build "$DEFAULT_BUILD" -j "$JOBS"
# The check must see the test build's failpoints, or it proves nothing.
if scripts/check_no_failpoints.sh "$BUILD" >/dev/null; then
  echo "check_no_failpoints finds no failpoint in the test build $BUILD" >&2
  exit 1
fi
scripts/check_no_failpoints.sh "$DEFAULT_BUILD"
demo_dir="$DEFAULT_BUILD/run/deposit"
rm -rf "$demo_dir"
mkdir -p "$demo_dir"
"$DEFAULT_BUILD/testnet/ombrix-deposit-demo" --data-dir "$demo_dir" --coins 2 >/dev/null 2>&1 ||
  { echo "ombrix-deposit-demo failed in the default build" >&2; exit 1; }
echo "default build: no failpoints, deposit demo ran"

if [ -x scripts/fuzz.sh ] && [ "${OMBRIX_SKIP_FUZZ:-0}" != "1" ]; then
  scripts/fuzz.sh
fi
