#!/usr/bin/env bash
# Runs chosen tests of the test build many times beside a CPU load, to find
# tests that race on a busy machine. Each ctest entry matching a pattern runs
# until it fails or has passed RUNS times; the load is LOAD busy processes.
#
#   scripts/stress.sh [-n RUNS] [-l LOAD] [-j JOBS] PATTERN...
#   scripts/stress.sh -n 20 -l 16 '^coins\.Ops/CoinKillRuns' '^mail\.KilledUpload$' '^gui\.RoadWindow$'
#   scripts/stress.sh --sweep [-l LOAD] [-j JOBS]
#
# -l 0 runs without a load. --sweep runs the whole coin sweep once (every
# operation that moves coins under every fault shape, no load unless -l) and
# prints its table: operation | shape | value before | value after, then
# each invariant (value, balance, one file, live files, giver, journals,
# answers, change, kills: ok or NO; "=" where the operation sent no request
# and the shape faults nothing after it, so the row is the unfaulted run
# again) and the row's note; it names the log of each failed row; late rows
# run once per landing order. The test build
# (OMBRIX_TEST_BUILD, default build/test) must exist: scripts/test.sh makes
# it. Ends non-zero when any run failed; the failing entries' output is in
# the build's Testing/Temporary/LastTest.log.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OMBRIX_TEST_BUILD:-build/test}
RUNS=5
LOAD=16
JOBS=$(nproc)
SWEEP=0
if [ "${1:-}" = "--sweep" ]; then
  SWEEP=1
  RUNS=1
  LOAD=0
  shift
fi
while getopts "n:l:j:" opt; do
  case $opt in
    n) RUNS=$OPTARG ;;
    l) LOAD=$OPTARG ;;
    j) JOBS=$OPTARG ;;
    *) sed -n '2,20p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
if [ "$SWEEP" = 1 ]; then set -- sweep; fi
if [ $# -eq 0 ]; then sed -n '2,20p' "$0" >&2; exit 2; fi
if [ ! -f "$BUILD/CTestTestfile.cmake" ]; then
  echo "stress: no test build in $BUILD (run scripts/test.sh first)" >&2
  exit 2
fi

LOAD_PIDS=()
stop_load() {
  if [ ${#LOAD_PIDS[@]} -gt 0 ]; then kill "${LOAD_PIDS[@]}" 2>/dev/null || true; fi
  wait 2>/dev/null || true
}
trap stop_load EXIT
for _ in $(seq 1 "$LOAD"); do
  (while :; do :; done) &
  LOAD_PIDS+=($!)
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The sweep's rows exist only with OMBRIX_COIN_SWEEP=1 (the suite's own
# entries are its Quick rows): each runs in a process of its own, as the
# facade's world wants; a failed row's output is kept in the log folder.
if [ "$SWEEP" = 1 ]; then
  program="$BUILD/desktop_api/ombrix_desktop_api_tests"
  logs=$(mktemp -d)
  export OMBRIX_COIN_SWEEP=1 OMBRIX_COIN_SWEEP_TABLE="$logs/table"
  rows=$("$program" --gtest_list_tests --gtest_filter='*/CoinSweep.*' |
    awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  echo "stress: the coin sweep, $(echo "$rows" | wc -l) rows, $LOAD busy processes beside"
  status=0
  echo "$rows" | xargs -P "$JOBS" -I{} sh -c \
    'log="$2/$(echo "$1" | tr / _).log"; timeout 900 "$0" --gtest_filter="$1" >"$log" 2>&1 && rm -f "$log" ||
       echo "stress: row $1 failed, its output in $log"' "$program" {} "$logs"
  echo "operation | shape | value before | value after | value | balance | one file | live files | giver | journals | answers | change | kills | note"
  sort "$logs/table"
  rm -f "$logs/table"
  if [ -n "$(ls -A "$logs")" ]; then status=1; else rmdir "$logs"; fi
  echo "stress: sweep done, status $status"
  exit "$status"
fi

regex=$(IFS='|'; echo "$*")
echo "stress: $RUNS runs of each test matching $regex, $LOAD busy processes beside, load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  ctest --test-dir "$BUILD" -R "$regex" --repeat "until-fail:$RUNS" -j "$JOBS" --timeout 900 --output-on-failure ||
  status=$?
echo "stress: done, load $(cut -d' ' -f1-3 /proc/loadavg), status $status"
exit "$status"
