#!/usr/bin/env bash
# Replays one fuzz target's seeds (or a corpus folder) through a clang build with
# source-based coverage and prints, per function, the regions and lines reached
# in the files matching a pattern (a part of their paths). Shows which paths of
# a decoder the seeds really run, e.g. of the image decoder compiled from
# third_party/stb_image/stb_image.h. A library's functions in a system header
# are mapped only when the header is taken as the program's own:
# OMBRIX_COVERAGE_NOT_SYSTEM names its include prefix (e.g. "freetype2/").
# Usage: fuzz_coverage.sh <target> <file pattern> [corpus folder]
#   e.g. fuzz_coverage.sh theme_inputs_fuzz stb_image.h
# Env: OMBRIX_COVERAGE_BUILD (default build/fuzz-coverage), OMBRIX_JOBS,
#      OMBRIX_COVERAGE_NOT_SYSTEM (default none).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 2 ]; then
  echo "usage: $0 <target> <file pattern> [corpus folder]" >&2
  exit 2
fi
TARGET=$1
PATTERN=$2
BUILD=${OMBRIX_COVERAGE_BUILD:-build/fuzz-coverage}
JOBS=${OMBRIX_JOBS:-$(nproc)}
NOT_SYSTEM=${OMBRIX_COVERAGE_NOT_SYSTEM:-}

FLAGS="-fprofile-instr-generate -fcoverage-mapping"
if [ -n "$NOT_SYSTEM" ]; then FLAGS="$FLAGS --no-system-header-prefix=$NOT_SYSTEM"; fi
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOMBRIX_FUZZ=ON -DOMBRIX_TESTING=OFF -DOMBRIX_FAILPOINTS=OFF -DOMBRIX_BENCH=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target "$TARGET"

line=$(grep -E "^$TARGET " "$BUILD/fuzz_targets.txt" || true)
if [ -z "$line" ]; then
  echo "fuzz_coverage: no fuzz target named $TARGET" >&2
  exit 2
fi
read -r _ srcdir bindir <<<"$line"
CORPUS=${3:-$srcdir/fuzz_seeds/$TARGET}
if [ ! -d "$CORPUS" ]; then
  echo "fuzz_coverage: no corpus folder $CORPUS" >&2
  exit 2
fi

PROFILES="$BUILD/profiles/$TARGET"
rm -rf "$PROFILES"
mkdir -p "$PROFILES"
# -runs=0 runs every input of the corpus once and stops.
LLVM_PROFILE_FILE="$PROFILES/%p.profraw" "$bindir/$TARGET" -runs=0 "$CORPUS" >"$PROFILES/replay.log" 2>&1 || {
  echo "fuzz_coverage: the replay failed; tail of $PROFILES/replay.log:" >&2
  tail -n 20 "$PROFILES/replay.log" >&2
  exit 1
}
llvm-profdata merge -o "$PROFILES/merged.profdata" "$PROFILES"/*.profraw
files=$(llvm-cov export "$bindir/$TARGET" -instr-profile="$PROFILES/merged.profdata" -summary-only 2>/dev/null |
  grep -o '"filename":"[^"]*"' | cut -d'"' -f4 | grep -F -- "$PATTERN" | sort -u || true)
if [ -z "$files" ]; then
  echo "fuzz_coverage: no mapped file matches $PATTERN" >&2
  exit 1
fi
# shellcheck disable=SC2086
llvm-cov report "$bindir/$TARGET" -instr-profile="$PROFILES/merged.profdata" --show-functions $files
echo "line counts: llvm-cov show $bindir/$TARGET -instr-profile=$PROFILES/merged.profdata $files"
