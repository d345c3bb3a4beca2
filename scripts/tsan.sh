#!/usr/bin/env bash
# Builds the test programs that hold concurrency tests with ThreadSanitizer in
# their own folder (build/tsan, apart from the ASan build of build/test) and
# runs those tests: every test whose suite name ends in "Concurrency". Run it
# before landing work on code shared between threads; the README's test
# command does not include it.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${OMBRIX_TSAN_BUILD:-build/tsan}
TARGETS=${OMBRIX_TSAN_TARGETS:-ombrix_gui_tests}
JOBS=${OMBRIX_TSAN_JOBS:-4}
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export SDL_VIDEODRIVER=${SDL_VIDEODRIVER:-dummy}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOMBRIX_TSAN=ON -DOMBRIX_SANITIZE=OFF \
  -DOMBRIX_TESTING=ON -DOMBRIX_FAILPOINTS=ON -DOMBRIX_BENCH=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$BUILD" -j "$JOBS" --target $TARGETS
ctest --test-dir "$BUILD" -R '\.[A-Za-z0-9_]*Concurrency(\.|$)' -j "$JOBS" --output-on-failure
