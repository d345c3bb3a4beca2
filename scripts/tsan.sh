#!/usr/bin/env bash
# Builds the test programs of the code shared between threads with
# ThreadSanitizer in their own folder (build/tsan, apart from the ASan build of
# build/test) and runs, in one pass:
#   - the core, coins, directory, transfer, mail, server, hosting, desktop_api
#     and bindings test programs whole; their children start as fresh
#     programs, never as bare forks. A test that cannot run under the
#     sanitizer skips itself there (OMBRIX_TEST_UNDER_TSAN), saying why;
#   - of the GUI test program, the automation suites (Automation*) and every
#     suite whose name ends in "Concurrency".
# Reports the sanitizer cannot see past are suppressed in scripts/tsan.supp,
# each with its reason.
# A race does not stop its test: every report of the run, the test programs'
# and their children's, lands in $BUILD/tsan_reports/tsan.<pid>, and the end
# prints one line per distinct report (a race's two accesses' top frames).
# The run fails when a test failed or any report was written. Run it before
# landing work on code shared between threads; the README's test command does
# not include it (it would not fit that command's time).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OMBRIX_TSAN_BUILD:-build/tsan}
MODULES="core coins directory transfer mail server hosting desktop_api bindings"
DEFAULT_TARGETS="$(for m in $MODULES; do printf 'ombrix_%s_tests ' "$m"; done)ombrix_gui_tests"
TARGETS=${OMBRIX_TSAN_TARGETS:-$DEFAULT_TARGETS}
JOBS=${OMBRIX_TSAN_JOBS:-$(nproc)}
# A suite takes about as long as in the ASan build; twice test.sh's limit.
TIMEOUT=${OMBRIX_TSAN_TIMEOUT:-1200}

# ctest entries: "<module>.<Suite>" (see cmake/ombrix_gtest_suites.cmake).
TESTS="^(${MODULES// /|})\\.|^gui\\.(Automation[A-Za-z0-9_]*|[A-Za-z0-9_]*Concurrency)(\\.|\$)"

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
# Clang: its sanitizer runtime is the one the suppressions were written for,
# and it checks the lock annotations on the way.
COMPILERS=()
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  COMPILERS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_TSAN=ON -DOMBRIX_SANITIZE=OFF \
  -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=ON -DOMBRIX_BENCH=OFF "${COMPILERS[@]}" "${LAUNCHER[@]}" >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $TARGETS

REPORTS="$BUILD/tsan_reports"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
REPORTS=$(cd "$REPORTS" && pwd)
# exitcode=0: a race fails the run through its report, not by changing the
# exit code of a child whose code a test checks.
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:exitcode=0:log_path=$REPORTS/tsan:suppressions=$PWD/scripts/tsan.supp${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy}

tests_ok=1
ctest --test-dir "$BUILD" -R "$TESTS" -j "$JOBS" --timeout "$TIMEOUT" --output-on-failure || tests_ok=0

# One line per distinct report: its kind, then each of its first two stacks'
# top frame (the racing accesses, or a lock and its inversion), followed by
# the first frame in this tree when the top one is the sanitizer's own (a
# thread's creation, an intercepted memcpy).
summarize() {
  awk -v tree="$PWD/" '
    function flush() { if (kind != "") print kind " | " top[1] (n > 1 ? " | " top[2] : ""); kind = ""; n = 0 }
    function frame(line) { sub(/^ +#[0-9]+ /, "", line); sub(/ \(BuildId: [0-9a-f]+\)$/, "", line)
                           sub(/ \([^()]*\+0x[0-9a-f]+\)$/, "", line); return line }
    FNR == 1 && !/^=+$/ && !/^WARNING: / { print "other: " $0 " (" FILENAME ")" }
    /^WARNING: ThreadSanitizer: / { flush(); kind = $0; sub(/^WARNING: ThreadSanitizer: /, "", kind);
                                    sub(/ \(pid=[0-9]+\)$/, "", kind); n = 0; seek = 0; next }
    kind == "" { next }
    /^    #0 / && n < 2 { top[++n] = frame($0); seek = index($0, tree) == 0; next }
    /^    #[0-9]+ / && seek && index($0, tree) > 0 { top[n] = top[n] " > " frame($0); seek = 0; next }
    /^$/ { seek = 0 }
    /^SUMMARY: ThreadSanitizer/ { flush() }
    END { flush() }
  ' "$REPORTS"/tsan.* | sort | uniq -c | sort -rn
}
reports=$(find "$REPORTS" -name 'tsan.*' -size +0 | wc -l)
if [ "$reports" -gt 0 ]; then
  summarize >"$REPORTS/summary.txt"
  echo
  echo "ThreadSanitizer: $(cat "$REPORTS"/tsan.* | grep -c '^WARNING: ThreadSanitizer' || true)" \
    "reports in $reports processes, $(wc -l <"$REPORTS/summary.txt") distinct (full reports in $REPORTS):"
  cat "$REPORTS/summary.txt"
  exit 1
fi
echo "ThreadSanitizer: no reports"
[ "$tests_ok" = 1 ] || exit 1
