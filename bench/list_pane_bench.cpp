// One frame of the mail view with 80 message rows: the frame layout (the
// list pane lays out the rows in view) and the render walk on the benchmark
// window's renderer. x_empty_window is (frame of the window without rows) / (frame
// with 80 rows); x_frame_budget is 16.67 ms / (frame with 80 rows), so above 1
// means the frame fits a 60 Hz budget.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "updates/theme_text.h"

namespace {

using bench_gui::kFrameBudgetSeconds;

void fill_rows(ViewModel* view) {
  bench_gui::fill_inbox_header(view, 80, VIEW_LIST_ROWS);
  view->list_unread = 20;
  for (int i = 0; i < VIEW_LIST_ROWS; i++) {
    MailListRow& r = view->list_rows[i];
    bench_gui::fill_list_row(&r, 1000 + static_cast<uint64_t>(i), "Quarterly report and the numbers for the next meeting",
                             "The numbers are in. Revenue grew in every region but one; the details follow below.",
                             "Ana Lima", "1.44@kilo", "Yesterday");
    r.unread = i % 4 == 0;
    r.has_attachment = i % 3 == 0;
    r.sender_class = 1 + i % 5;
  }
}

void BM_GuiListPaneFrame(benchmark::State& state) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  auto full = std::make_unique<ViewModel>();
  fill_rows(full.get());
  const double anchor = bench_gui::empty_window_anchor(window);
  bench_gui::time_frames(state, window, full.get());  // the pane's box reaches the row range
  state.counters["rows"] = VIEW_LIST_ROWS;
  bench_anchor::set_ratio(state, "x_empty_window", anchor);
}

}  // namespace

BENCHMARK(BM_GuiListPaneFrame)->Unit(benchmark::kMicrosecond);
