// One frame of the profile pane with the symbol editor open over it at a
// layout width of 1300 (20 columns of the 256 symbol cells): the frame layout
// and the render walk on the benchmark window's renderer. x_frame_budget is 16.67 ms /
// (one such frame), so above 1 means the frame fits a 60 Hz budget;
// x_closed_editor is (the same pane without the editor) / (with it).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "updates/theme_text.h"

namespace {

using bench_gui::kFrameBudgetSeconds;

void fill_profile(ViewModel* view, int32_t editor_open) {
  view->open_menu = -1;
  view->destination = 4;
  view->identity_address = "0.0.42.1";
  view->class_code = 3;
  view->class_badge = "KILO CLASS";
  view->identity_avatar = AvatarKey{42, 3, 10, 20};
  view->profile_first_name.text = "Ana";
  view->profile_last_name.text = "Lima";
  view->profile_description.text = "Treasury";
  view->profile_inbox_fee.text = "25";
  view->profile_notice = "";
  view->profile_result = "";
  view->lists_notice = "";
  view->allow_entry = "";
  view->block_entry = "";
  view->symbols_open = editor_open;
  view->symbol_top = 12;
  view->symbol_bottom = 200;
  view->symbols_dirty = 1;
}

void BM_GuiSymbolEditorFrame(benchmark::State& state) {
  bench_gui::OffscreenWindow window(1300, 900);
  if (!bench_gui::open_or_skip(window, state)) return;
  auto closed = std::make_unique<ViewModel>();
  auto open = std::make_unique<ViewModel>();
  fill_profile(closed.get(), 0);
  fill_profile(open.get(), 1);
  const double anchor = bench_anchor::seconds_per_op("gui_profile_pane_frame", [&] { window.frame(closed.get()); });
  bench_gui::time_frames(state, window, open.get());  // the grid's scroll container is known to the next frame
  state.counters["cells"] = 256;
  bench_anchor::set_ratio(state, "x_closed_editor", anchor);
}

}  // namespace

BENCHMARK(BM_GuiSymbolEditorFrame)->Unit(benchmark::kMicrosecond);
