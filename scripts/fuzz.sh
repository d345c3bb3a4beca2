#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time on its
# seed corpus (<module>/fuzz_seeds/<target>/) with a fixed seed, so a CI run
# repeats the exploration a developer ran (at most RUNS inputs per target).
# Fails on any crash or sanitizer report: UBSan stops at its first report
# (halt_on_error) so libFuzzer records the input like any other crash.
# The build lives in its own folder (build/fuzz), apart from build/test.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OMBRIX_FUZZ_BUILD:-build/fuzz}
# 40 targets at 12 s each: the whole step, build included, stays near eight
# minutes on a loaded machine.
SECONDS_PER_TARGET=${OMBRIX_FUZZ_SECONDS:-12}
RUNS_PER_TARGET=${OMBRIX_FUZZ_RUNS:-200000}
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_FUZZ=ON -DOMBRIX_TESTING=OFF -DOMBRIX_FAILPOINTS=OFF -DOMBRIX_BENCH=OFF >/dev/null

if [ ! -s "$BUILD/fuzz_targets.txt" ]; then
  echo "fuzz: no targets"
  exit 0
fi

targets=$(cut -d' ' -f1 "$BUILD/fuzz_targets.txt")
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$(nproc)" --target $targets

status=0
while read -r target srcdir bindir; do
  corpus="$BUILD/corpus/$target"
  mkdir -p "$corpus"
  if [ -d "$srcdir/fuzz_seeds/$target" ]; then
    cp -n "$srcdir/fuzz_seeds/$target"/* "$corpus"/ 2>/dev/null || true
  fi
  echo "fuzz: $target for ${SECONDS_PER_TARGET}s"
  if ! "$bindir/$target" -seed=1 -runs="$RUNS_PER_TARGET" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
       -artifact_prefix="$BUILD/" "$corpus" >"$BUILD/$target.log" 2>&1; then
    echo "fuzz: $target FAILED; tail of $BUILD/$target.log:"
    tail -n 40 "$BUILD/$target.log"
    status=1
  else
    grep -E '^(stat::number_of_executed_units|Done )' "$BUILD/$target.log" | tail -n 1 || true
  fi
done < "$BUILD/fuzz_targets.txt"
exit $status
