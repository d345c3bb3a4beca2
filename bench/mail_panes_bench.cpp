// One frame of the two heaviest mail panes, each against the 60 Hz budget:
// the sending pane open over 4,096 tracked sends of three recipients each,
// and the reading pane holding a 512 KiB message. A frame is the frame layout
// plus the render walk on a software renderer. x_sending_frame_budget and
// x_reading_frame_budget are 16.67 ms / (the frame); above 1 the frame fits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "gui/view_model.h"
#include "render/kwix_view_api.h"
#include "updates/theme_text.h"

namespace {

using bench_gui::kFrameBudgetSeconds;

constexpr size_t kMessageBytes = 512 * 1024;

// 4,096 sends as the view model lists tracked sends, the pane shown.
void fill_sends(ViewModel* view, std::vector<std::string>* subjects) {
  subjects->resize(VIEW_TRACKED_SEND_ROWS);
  for (int32_t i = 0; i < VIEW_TRACKED_SEND_ROWS; i++) {
    (*subjects)[i] = "Quarterly report " + std::to_string(i);
    SendRow& row = view->send_rows[i];
    row.recipients = "1.44@kilo, 203.7@byte, 12.90@mega";
    row.body = "The numbers are in. Revenue grew in every region but one.";
    row.phase = "uploading";
    row.subject = (*subjects)[i].c_str();
    row.status_text = "Uploading to Ombrix servers";
    row.servers_done = i % 25;
    row.server_count = 25;
    row.index = i;
  }
  view->send_row_count = VIEW_TRACKED_SEND_ROWS;
  view->sending_total = VIEW_TRACKED_SEND_ROWS;
  view->sending_any = 1;
  view->sending_selected = 1;
  std::snprintf(view->sending_title, sizeof view->sending_title, "Sending");
  std::snprintf(view->sending_summary, sizeof view->sending_summary, "Sending %d messages", VIEW_TRACKED_SEND_ROWS);
}

// Paragraphs of ordinary words up to 512 KiB.
std::string long_message() {
  static const char kParagraph[] =
      "The locker code for the working papers is in the attachment. The locker is pre-funded, so you can "
      "claim it without touching your own wallet. Please claim it before Friday; after that the code is "
      "rotated and the ledger is split across the array again.\n\n";
  std::string text;
  text.reserve(kMessageBytes + sizeof kParagraph);
  while (text.size() + sizeof kParagraph - 1 <= kMessageBytes) text += kParagraph;
  text.append(kMessageBytes - text.size(), 'x');
  return text;
}

void open_message(ViewModel* view, const char* body) {
  bench_gui::fill_inbox_header(view, 1, 1);
  MailListRow& r = view->list_rows[0];
  bench_gui::fill_list_row(&r, 1000, "Locker key for the audit files",
                           "The locker code for the working papers is in the attachment.", "Dana Whitfield",
                           "12.90@mega", "10:42");
  r.open = 1;
  view->open_in_list = 1;
  view->open_folder = GUI_FOLDER_INBOX;
  view->reading_subject = "Locker key for the audit files";
  view->reading_sender_name = "Dana Whitfield";
  view->reading_sender = "12.90@mega";
  view->reading_class_code = 3;
  view->reading_time = "Today, 10:42";
  view->reading_to = "you, 203.7@byte";
  view->reading_cc = "";
  view->reading_label = "";
  view->reading_read_label = "Read";
  view->reading_payment_label = "";
  view->reading_stored_until = "";
  view->reading_body = body;
  view->reading_zoom = 1.0f;
}

void BM_GuiSendingPaneFrame(benchmark::State& state) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  auto view = std::make_unique<ViewModel>();
  std::vector<std::string> subjects;
  fill_sends(view.get(), &subjects);
  bench_gui::time_frames(state, window, view.get(), "x_sending_frame_budget");
  state.counters["sends"] = VIEW_TRACKED_SEND_ROWS;
}

void BM_GuiReadingPaneFrame(benchmark::State& state) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  const std::string body = long_message();
  auto view = std::make_unique<ViewModel>();
  open_message(view.get(), body.c_str());
  // The reading pane's width is known from the first frame on.
  bench_gui::time_frames(state, window, view.get(), "x_reading_frame_budget");
  state.counters["body_bytes"] = static_cast<double>(body.size());
}

// Opening the 512 KiB message as the program does, one slice a frame: the
// opening frame draws the header and a placeholder, the next makes the
// document view (markup to document, the view and its layout block), the one
// after builds its display list, the next shows and draws it, then frames
// redraw. opening_ms is the opening frame, slowest_ms the slowest frame of
// the slices after it, next_ms a frame once the view is up;
// x_opening_frame_budget is 16.67 ms / slowest_ms (every frame of opening
// it within the budget above 1).
void BM_GuiOpenLongMessage(benchmark::State& state) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  const std::string body = long_message();
  auto view = std::make_unique<ViewModel>();
  open_message(view.get(), body.c_str());
  const int32_t body_size = window.theme.style.metrics[THEME_METRIC_FONT_SIZE_BODY];
  double opening = 0, slowest = 0, next = 0;
  int64_t next_frames = 0;
  for (auto _ : state) {
    double start = bench_anchor::wall_seconds();
    auto frame_done = [&] {
      const double now = bench_anchor::wall_seconds(), took = now - start;
      start = now;
      return took;
    };
    view->reading_view = nullptr;
    view->reading_view_pending = 1;
    window.frame(view.get());
    opening += frame_done();
    char error[256] = "";
    KwixViewHandle* made = kwix_view_from_markup(window.render, view->reading_subject, body.c_str(), 0xFF202020u,
                                                 0xFFFFFFFFu, body_size, error, sizeof error);
    if (!made) {
      state.SkipWithError(error);
      return;
    }
    window.frame(view.get());
    double worst = frame_done();
    kwix_view_build_display_list(made);
    window.frame(view.get());
    worst = std::max(worst, frame_done());
    view->reading_view = made;
    view->reading_view_pending = 0;
    window.frame(view.get());
    slowest += std::max(worst, frame_done());
    for (int i = 0; i < 3; i++) window.frame(view.get());
    next += frame_done();
    next_frames += 3;
    kwix_view_free(window.render, made);
    view->reading_view = nullptr;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["opening_ms"] = benchmark::Counter(opening / iterations * 1e3);
  state.counters["slowest_ms"] = benchmark::Counter(slowest / iterations * 1e3);
  state.counters["next_ms"] = benchmark::Counter(next / static_cast<double>(next_frames) * 1e3);
  state.counters["x_opening_frame_budget"] = benchmark::Counter(bench_gui::kFrameBudgetSeconds * iterations / slowest);
}

}  // namespace

BENCHMARK(BM_GuiSendingPaneFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiReadingPaneFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiOpenLongMessage)->Unit(benchmark::kMillisecond);
