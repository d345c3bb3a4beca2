#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on its
# seed corpus (<module>/fuzz_seeds/<target>/) with a fixed seed, so a CI run
# repeats the exploration a developer ran (at most RUNS inputs per target).
# Builds with OMBRIX_JOBS jobs and runs at most that many targets side by side
# (default one per core; OMBRIX_FUZZ_JOBS lowers the targets' count). Fails on any crash
# or sanitizer report: UBSan stops at its first report (halt_on_error) so
# libFuzzer records the input like any other crash.
# The build lives in its own folder (build/fuzz), apart from build/test. The
# build step also compiles the libraries of the modules with threads, so this
# clang build checks their locks and lock order (-Wthread-safety
# -Wthread-safety-beta, errors here).
# A target that runs fewer than OMBRIX_FUZZ_MIN_EXECS_PER_SEC inputs a
# second (default 1: its seeds take seconds each) fails too: it searched
# next to nothing in its time, which a clean exit would hide.
# Usage: fuzz.sh [build|run|all] (default all).
set -euo pipefail
cd "$(dirname "$0")/.."

STEP=${1:-all}
case "$STEP" in build|run|all) ;; *) echo "usage: $0 [build|run|all]" >&2; exit 2 ;; esac

BUILD=${OMBRIX_FUZZ_BUILD:-build/fuzz}
SECONDS_PER_TARGET=${OMBRIX_FUZZ_SECONDS:-12}
RUNS_PER_TARGET=${OMBRIX_FUZZ_RUNS:-200000}
MIN_EXECS_PER_SEC=${OMBRIX_FUZZ_MIN_EXECS_PER_SEC:-1}
JOBS=${OMBRIX_JOBS:-$(nproc)}
FUZZ_JOBS=${OMBRIX_FUZZ_JOBS:-$JOBS}
if [ "$FUZZ_JOBS" -gt "$JOBS" ]; then FUZZ_JOBS=$JOBS; fi
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

if [ "$STEP" != "run" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DOMBRIX_FUZZ=ON -DOMBRIX_TESTING=OFF -DOMBRIX_FAILPOINTS=OFF -DOMBRIX_BENCH=OFF -DOMBRIX_WERROR=ON >/dev/null
fi

if [ "$STEP" != "run" ]; then
  targets="ombrix_server ombrix_mail ombrix_transfer ombrix_directory ombrix_desktop_api ombrix_gui ombrix_render"
  if [ -s "$BUILD/fuzz_targets.txt" ]; then targets="$targets $(cut -d' ' -f1 "$BUILD/fuzz_targets.txt")"; fi
  # shellcheck disable=SC2086
  cmake --build "$BUILD" -j "$JOBS" --target $targets
fi

if [ ! -s "$BUILD/fuzz_targets.txt" ]; then
  echo "fuzz: no targets"
  exit 0
fi
[ "$STEP" = "build" ] && exit 0

# One target: its corpus from the seeds, its log and its exit status in files.
run_target() {
  local target=$1 srcdir=$2 bindir=$3
  local corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus"
  if [ -d "$srcdir/fuzz_seeds/$target" ]; then
    cp -n "$srcdir/fuzz_seeds/$target"/* "$corpus"/ 2>/dev/null || true
  fi
  local status=0
  "$bindir/$target" -seed=1 -runs="$RUNS_PER_TARGET" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
    -artifact_prefix="$BUILD/$target-" "$corpus" >"$BUILD/$target.log" 2>&1 || status=$?
  echo "$status" >"$BUILD/$target.status"
}

echo "fuzz: $(wc -l <"$BUILD/fuzz_targets.txt") targets, ${SECONDS_PER_TARGET}s each, $FUZZ_JOBS at a time"
running=0
while read -r target srcdir bindir; do
  rm -f "$BUILD/$target.status"
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_target "$target" "$srcdir" "$bindir" &
  running=$((running + 1))
done <"$BUILD/fuzz_targets.txt"
wait || true

status=0
while read -r target _ _; do
  code=$(cat "$BUILD/$target.status" 2>/dev/null || echo missing)
  # libFuzzer's own average is 0 for a run that ended within its first second,
  # so the rate comes from its closing line: runs over whole seconds (at least 1).
  rate=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 \2/p' "$BUILD/$target.log" 2>/dev/null |
    tail -n 1 | awk '{ s = ($2 > 0) ? $2 : 1; print int($1 / s) }')
  if [ "$code" != "0" ]; then
    echo "fuzz: $target FAILED (exit $code); tail of $BUILD/$target.log:"
    tail -n 40 "$BUILD/$target.log"
    status=1
  elif [ "${rate:-0}" -lt "$MIN_EXECS_PER_SEC" ]; then
    echo "fuzz: $target FAILED: ${rate:-no} inputs a second, fewer than $MIN_EXECS_PER_SEC (its inputs take seconds each); tail of $BUILD/$target.log:"
    tail -n 20 "$BUILD/$target.log"
    status=1
  else
    echo "fuzz: $target $(grep -E '^(stat::number_of_executed_units|Done )' "$BUILD/$target.log" | tail -n 1 || true)"
  fi
done <"$BUILD/fuzz_targets.txt"
exit $status
