#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them. Each benchmark with an anchor
# prints its ratio as a counter (x_memcpy, x_zlib, speed_vs_plain,
# time_vs_plain, frame_ratio, x_one_coin, x_sha256, x_1k_per_element,
# x_read_sha256, x_copy_sha256, x_send_copy, x_list_folders, x_begin_commit,
# x_json_parse, x_read_coin_files, x_peek, x_cold_frame, x_near_start,
# x_list_adapter, x_plain_frame, x_record_copy, x_empty_window, x_frame_budget,
# x_first_frame_limit, x_plain_copy, x_closed_editor, x_sending_frame_budget,
# x_reading_frame_budget, x_empty_gallery, x_field_empty_window,
# x_opening_frame_budget, x_1k_mailbox, x_first_frame_from_start,
# x_inbox_from_start, x_kept, x_alone), so the tabular output is the table of goals.
# Arguments go to the benchmark program, e.g. scripts/bench.sh
# --benchmark_filter='Stripe|Kwix'.
# The screen frame benchmarks draw on the software renderer; to time them on
# the renderer the program picks for its window, run them on a display:
#   OMBRIX_BENCH_RENDERER=window xvfb-run -a scripts/bench.sh --benchmark_filter=Gui
# Each frame row names its renderer in the label column.
# Benchmarks use test-only hooks, so this build has failpoints: never ship it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh >/dev/null

BUILD=${OMBRIX_BENCH_BUILD:-build/bench}
JOBS=${OMBRIX_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_TESTING=OFF -DOMBRIX_FAILPOINTS=ON \
  -DOMBRIX_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target ombrix_bench

exec "$BUILD/bench/ombrix_bench" --benchmark_counters_tabular=true "$@"
