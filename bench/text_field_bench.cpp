// The frame layout while typing into a 16 KB message body: the compose
// window open over the mail view, its multi-line body field focused with
// the caret at the end, laid out with the real fonts (every character
// measured on its own, the lines wrapped). Layout only, no render walk.
// x_field_empty_window is (frame of the empty window tree) / (this layout);
// x_frame_budget is 16.67 ms / (this layout), so above 1 means a keystroke's
// frame fits a 60 Hz budget.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"

namespace {

using bench_gui::kFrameBudgetSeconds;

constexpr size_t kBodyBytes = 16 * 1024;

// Prose with a paragraph break every few sentences, so the field both wraps
// and breaks at line feeds.
std::string body_text() {
  const std::string sentence = "The figures for the quarter are in and every region grew except one. ";
  std::string out;
  for (int n = 1; out.size() < kBodyBytes; n++) {
    out += sentence;
    if (n % 4 == 0) out += "\n\n";
  }
  out.resize(kBodyBytes);
  return out;
}

void BM_GuiFocusedBodyFieldLayout(benchmark::State& state) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  const double anchor = bench_gui::empty_window_anchor(window);

  const std::string body = body_text();
  auto view = std::make_unique<ViewModel>();
  view->compose_open = 1;
  view->compose_to = "1.44@kilo";
  view->compose_subject = "Quarterly report";
  view->compose_body = body.c_str();
  view->compose_body_caret = static_cast<int32_t>(body.size());
  view->compose_body_anchor = view->compose_body_caret;
  view->compose_body_focused = 1;
  UiFrameInput input{};
  input.width = static_cast<float>(window.width);
  input.height = static_cast<float>(window.height);
  input.pointer.x = -1;
  input.pointer.y = -1;
  // The field's width and scroll container come from the previous layout.
  ui_frame_layout(window.ui, view.get(), &window.theme, &input);
  ui_frame_layout(window.ui, view.get(), &window.theme, &input);
  for (auto _ : state) ui_frame_layout(window.ui, view.get(), &window.theme, &input);
  const UiFieldSlot& slot = window.ui->field_slots[3];
  if (!slot.laid_out || slot.length != static_cast<int32_t>(kBodyBytes)) {
    state.SkipWithError("the body field was not laid out");
    return;
  }
  state.counters["lines"] = slot.line_count;
  bench_anchor::set_ratio(state, "x_field_empty_window", anchor);
  bench_anchor::set_ratio(state, "x_frame_budget", kFrameBudgetSeconds);
}

}  // namespace

BENCHMARK(BM_GuiFocusedBodyFieldLayout)->Unit(benchmark::kMicrosecond);
