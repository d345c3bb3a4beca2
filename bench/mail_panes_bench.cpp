// One frame of the two heaviest mail panes, each against the 60 Hz budget:
// the sending pane open over 4,096 tracked sends of three recipients each,
// and the reading pane holding a 512 KiB message. A frame is the frame layout
// plus the render walk on the benchmark window's renderer (bench_gui_window.h). x_sending_frame_budget and
// x_reading_frame_budget are 16.67 ms / (the frame); above 1 the frame fits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "gui/shell/ui_actions.h"
#include "gui/view_model.h"
#include "render/kwix_view_api.h"
#include "render/kwix_view_opener.h"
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

// Frame times of one open of the message through the program's path: the
// opening frame draws the header and a placeholder and hands the document to
// the opener's worker; placeholder frames follow until the worker has it; the
// frame that takes it finishes the view (fonts, kit context); the next ones
// rasterise its glyphs a slice each; the next lays the document out for the
// placeholder's box; the next shows and draws it; three more redraw it.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct OpenTimes {
  double opening = 0, slowest = 0, next = 0;
  double slowest_cpu = 0;  // the GUI thread's own CPU time in its busiest frame
  int frames = 0;          // frames from the opening one to the one that shows the view
  bool ok = false;
};

OpenTimes open_once(bench_gui::OffscreenWindow& window, ViewModel* view, KwixViewOpener* opener, uint64_t id,
                    const std::string& body) {
  OpenTimes t;
  const int32_t body_size = window.theme.style.metrics[THEME_METRIC_FONT_SIZE_BODY];
  double start = bench_anchor::wall_seconds(), start_cpu = thread_cpu_seconds();
  auto frame_done = [&] {
    const double now = bench_anchor::wall_seconds(), took = now - start;
    const double now_cpu = thread_cpu_seconds(), cpu = now_cpu - start_cpu;
    start = now;
    start_cpu = now_cpu;
    t.slowest = std::max(t.slowest, took);
    t.slowest_cpu = std::max(t.slowest_cpu, cpu);
    if (std::getenv("OMBRIX_BENCH_OPEN_TRACE"))
      std::fprintf(stderr, "open frame %d: %.2f ms (%.2f ms CPU)\n", t.frames, took * 1e3, cpu * 1e3);
    return took;
  };
  view->reading_view = nullptr;
  view->reading_view_pending = 1;
  KwixOpenRequest request;
  request.id = id;
  request.subject = view->reading_subject;
  request.body = body;
  request.text_colour = 0xFF202020u;
  request.background = 0xFFFFFFFFu;
  request.font_size = body_size;
  request.want_kit = kwix_view_kit_needed();
  kwix_view_opener_submit(opener, std::move(request));
  window.frame(view);
  t.opening = frame_done();
  t.frames = 1;
  KwixViewHandle* made = nullptr;
  for (;;) {
    KwixViewPrepared* prepared = kwix_view_opener_take(opener, id);
    char error[256] = "";
    if (prepared) prepared->defer_prewarm = true;
    if (prepared && !(made = kwix_view_finish_prepared(window.render, prepared, error, sizeof error))) return t;
    window.frame(view);
    frame_done();
    t.frames++;
    if (made) break;
    // Placeholder frames come at the frame rate while the worker decodes.
    const double left = bench_gui::kFrameBudgetSeconds - (bench_anchor::wall_seconds() - start);
    if (left > 0) kwix_view_opener_wait(opener, id, static_cast<int32_t>(left * 1e3) + 1);
    start = bench_anchor::wall_seconds();
    start_cpu = thread_cpu_seconds();
  }
  // The glyphs are rasterised a slice a frame, then the document is laid out
  // for the placeholder's box, as the frame loop does.
  for (bool done = false; !done;) {
    done = kwix_view_prewarm_glyph_slice(made);
    window.frame(view);
    frame_done();
    t.frames++;
  }
  float width = 0, height = 0;
  if (ui_element_rect(window.ui, "reading_body", -1, nullptr, nullptr, &width, &height))
    kwix_view_lay_out(made, width, height);
  window.frame(view);
  frame_done();
  t.frames++;
  view->reading_view = made;
  view->reading_view_pending = 0;
  window.frame(view);
  frame_done();
  t.frames++;
  start = bench_anchor::wall_seconds();
  for (int i = 0; i < 3; i++) window.frame(view);
  t.next = (bench_anchor::wall_seconds() - start) / 3;
  kwix_view_free(window.render, made);
  view->reading_view = nullptr;
  t.ok = true;
  return t;
}

// Opening the 512 KiB message as the program does (open_once). opening_ms is
// the opening frame, slowest_ms the slowest frame of an open (on average;
// worst_ms the slowest of all), next_ms a frame once the view is up, frames
// the frames until it shows; first_slowest_ms is
// the slowest frame of an open with no layout block left by an earlier view
// (a process's first open); slowest_cpu_ms and first_cpu_ms are the GUI
// thread's own CPU time in the busiest frame of either (what a frame would
// take on an idle machine, as the others wait on a busy one).
// x_opening_frame_budget is 16.67 ms / the slowest
// frame of either (every frame of opening within the budget above 1).
void BM_GuiOpenLongMessage(benchmark::State& state) {
  bench_gui::OffscreenWindow window;
  if (!bench_gui::open_or_skip(window, state)) return;
  const std::string body = long_message();
  auto view = std::make_unique<ViewModel>();
  open_message(view.get(), body.c_str());
  KwixViewOpener* opener = kwix_view_opener_start();
  if (!opener) {
    state.SkipWithError("no opener thread");
    return;
  }
  uint64_t id = 0;
  // The window has drawn the list and the header before the user opens.
  view->reading_view_pending = 1;
  for (int i = 0; i < 3; i++) window.frame(view.get());
  kwix_view_test_drop_spare_kit();
  const OpenTimes first = open_once(window, view.get(), opener, ++id, body);
  double opening = 0, slowest = 0, worst = 0, next = 0, frames = 0, slowest_cpu = 0;
  for (auto _ : state) {
    const OpenTimes t = open_once(window, view.get(), opener, ++id, body);
    if (!t.ok || !first.ok) {
      state.SkipWithError("the document view was not made");
      break;
    }
    opening += t.opening;
    slowest += t.slowest;
    worst = std::max(worst, t.slowest);
    slowest_cpu += t.slowest_cpu;
    next += t.next;
    frames += t.frames;
  }
  kwix_view_opener_stop(opener);
  const double iterations = static_cast<double>(state.iterations());
  state.counters["opening_ms"] = benchmark::Counter(opening / iterations * 1e3);
  state.counters["slowest_ms"] = benchmark::Counter(slowest / iterations * 1e3);
  state.counters["worst_ms"] = benchmark::Counter(worst * 1e3);
  state.counters["first_slowest_ms"] = benchmark::Counter(first.slowest * 1e3);
  state.counters["slowest_cpu_ms"] = benchmark::Counter(slowest_cpu / iterations * 1e3);
  state.counters["first_cpu_ms"] = benchmark::Counter(first.slowest_cpu * 1e3);
  state.counters["next_ms"] = benchmark::Counter(next / iterations * 1e3);
  state.counters["frames"] = benchmark::Counter(frames / iterations);
  state.counters["x_opening_frame_budget"] =
      benchmark::Counter(bench_gui::kFrameBudgetSeconds / std::max(slowest / iterations, first.slowest));
}

}  // namespace

BENCHMARK(BM_GuiSendingPaneFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiReadingPaneFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GuiOpenLongMessage)->Unit(benchmark::kMillisecond);
