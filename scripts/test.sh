#!/usr/bin/env bash
# Installs dependencies, builds the test build (clang, AddressSanitizer + UBSan, failpoints on) and
# runs every test; meanwhile, at the lowest priority, builds the default configuration a user
# runs (failpoints off, the configuration of scripts/run.sh) and the fuzz targets. The test and
# default builds treat a compiler warning as an error (OMBRIX_WERROR). Then checks
# the default build holds no failpoint, runs its deposit demo, and runs the fuzz targets.
# Prints the wall time of each phase at the end, failed or not.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OMBRIX_TEST_BUILD:-build/test}
DEFAULT_BUILD=${OMBRIX_DEFAULT_BUILD:-build/default}
JOBS=${OMBRIX_JOBS:-$(nproc)}
export OMBRIX_JOBS=$JOBS  # scripts/fuzz.sh builds and fuzzes within it too
FUZZ=1
if [ ! -x scripts/fuzz.sh ] || [ "${OMBRIX_SKIP_FUZZ:-0}" = "1" ]; then FUZZ=0; fi

# ---- Phase times --------------------------------------------------------------
PHASES=()
phase_name=""
phase_t0=0
phase_line() { printf '%-40s %4dm %02ds' "$1" $(($2 / 60)) $(($2 % 60)); }
phase() {
  phase_done
  phase_name=$1
  phase_t0=$SECONDS
}
phase_done() {
  if [ -n "$phase_name" ]; then
    PHASES+=("$(phase_line "$phase_name" $((SECONDS - phase_t0)))")
    phase_name=""
  fi
}
BACKGROUND_PID=""
BACKGROUND_TIMES=""
kill_tree() {
  local child
  for child in $(pgrep -P "$1" || true); do kill_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
finish() {
  local status=$?
  if [ -n "$BACKGROUND_PID" ]; then kill_tree "$BACKGROUND_PID"; fi
  if [ -n "$phase_name" ] && [ "$status" -ne 0 ]; then phase_name="$phase_name (failed)"; fi
  phase_done
  echo
  echo "test.sh phase times:"
  printf '  %s\n' "${PHASES[@]}"
  if [ -n "$BACKGROUND_TIMES" ] && [ -s "$BACKGROUND_TIMES" ]; then
    while read -r seconds name; do
      echo "  $(phase_line "$name (beside the tests)" "$seconds")"
    done <"$BACKGROUND_TIMES"
  fi
  echo "  $(phase_line total $SECONDS)"
}
trap finish EXIT

# ---- Builds -------------------------------------------------------------------
build_default() {
  # What a user runs: libraries and programs only.
  # scripts/run.sh's optimisation, so its warnings; no debug information, which
  # nothing here reads and which slows the build beside the tests.
  cmake -S . -B "$DEFAULT_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_TESTING=OFF \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g0 -DNDEBUG" \
    -DOMBRIX_FAILPOINTS=OFF -DOMBRIX_BENCH=OFF -DOMBRIX_WERROR=ON >/dev/null
  cmake --build "$DEFAULT_BUILD" -j "$JOBS"
}
# The default build and the fuzz build, one after the other; each one's time in
# $BACKGROUND_TIMES. Run beside the tests, which spend much of their time waiting.
build_beside_tests() {
  local t0=$SECONDS
  build_default
  echo "$((SECONDS - t0)) default build" >>"$BACKGROUND_TIMES"
  if [ "$FUZZ" = 1 ]; then
    t0=$SECONDS
    scripts/fuzz.sh build
    echo "$((SECONDS - t0)) fuzz build" >>"$BACKGROUND_TIMES"
  fi
}

phase "packages"
scripts/deps.sh

phase "test build"
# Clang: it compiles this build in about 60 % of GCC's time, and it checks the
# lock annotations of the tests too (the default build keeps GCC's warnings).
# Line tables only: the sanitizers' stack traces keep their files and lines, and
# the build and its links take less time than with full debug information.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DOMBRIX_SANITIZE=ON -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=ON -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DOMBRIX_BENCH=OFF -DOMBRIX_WERROR=ON
cmake --build "$BUILD" -j "$JOBS"

phase "tests"
BACKGROUND_TIMES="$BUILD/background_builds.times"
BACKGROUND_LOG="$BUILD/background_builds.log"
rm -f "$BACKGROUND_TIMES"
# Lowest priority, so the tests' own timing is not what gives way.
(
  renice -n 19 -p "$BASHPID" >/dev/null
  build_beside_tests
) </dev/null >"$BACKGROUND_LOG" 2>&1 &
BACKGROUND_PID=$!

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# A fresh clone has no timings of its own: start from the committed ones, so the
# longest suites start first instead of ending last.
COST_DATA="$BUILD/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$COST_DATA" ] && [ -f scripts/ctest_costs.txt ]; then
  mkdir -p "$(dirname "$COST_DATA")"
  cp scripts/ctest_costs.txt "$COST_DATA"
fi
# One virtual display for every test that needs one (the GUI's clipboard); it
# must not reset between its clients, or a test connecting then finds none.
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" --timeout 600

phase "builds still running after the tests"
if ! wait "$BACKGROUND_PID"; then
  BACKGROUND_PID=""
  echo "the default or fuzz build failed; tail of $BACKGROUND_LOG:" >&2
  tail -n 60 "$BACKGROUND_LOG" >&2
  exit 1
fi
BACKGROUND_PID=""

phase "default-build checks"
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

if [ "$FUZZ" = 1 ]; then
  phase "fuzzing"
  scripts/fuzz.sh run
fi
