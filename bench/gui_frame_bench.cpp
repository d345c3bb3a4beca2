// One frame's dispatch of 64 UI events in the Inbox (64 not-downloaded
// notices above 16 page rows), with the message list upkeep keeping an
// 80-entry snapshot after every event (one row trashed, the page reloaded
// without it), against the same frame with no snapshot. x_plain_frame is
// (frame without a snapshot) / (frame with one): 1.0 would mean the upkeep
// costs nothing; the goal is that it stays a small part of the frame.
#include <benchmark/benchmark.h>

#include "bench/bench_anchor.h"
#include "bench/bench_app_state.h"
#include "gui/app_state.h"
#include "gui/mail_list.h"
#include "gui/ui_dispatch.h"

namespace {

constexpr int kEvents = 64;
constexpr uint64_t kTrashedKey = 5;

struct FrameState : BenchAppState {
  // 64 notices and 16 page rows, newest first; `skip` leaves one row out.
  void fill_inbox(uint64_t skip) {
    state->current_folder = GUI_FOLDER_INBOX;
    state->setup_shown = 0;
    state->select_after_load = 0;
    state->inbox_notice_count = APP_NOTICE_ROWS;
    for (int i = 0; i < APP_NOTICE_ROWS; i++) {
      state->inbox_notices[i].id = 1000 + static_cast<uint64_t>(i);
      state->inbox_notices[i].sort_time = 2000000 - i;
    }
    FolderBlock& inbox = state->folders[GUI_FOLDER_INBOX];
    inbox.row_count = 0;
    for (uint64_t key = 1; key <= APP_PAGE_ROWS + 1 && inbox.row_count < APP_PAGE_ROWS; key++) {
      if (key == skip) continue;
      MessageRow& row = inbox.rows[inbox.row_count++];
      row.id = key;
      row.sort_time = 1000000 - static_cast<int64_t>(key);
    }
    state->extra_row_selected = 0;
    state->selected_row = 9;
  }

  void frame() {
    UiEvent event{};
    event.kind = UI_EVENT_LIST_MEASURED;
    event.args.measured.content_height = 1800.0f;
    event.args.measured.viewport_height = 640.0f;
    for (int i = 0; i < kEvents; i++) ui_event_dispatch(state, &event);
  }
};

void BM_GuiFrameListUpkeep(benchmark::State& state) {
  FrameState plain;
  FrameState kept;
  if (!plain.state || !kept.state) {
    state.SkipWithError("no application state");
    return;
  }
  plain.fill_inbox(0);
  const double anchor = bench_anchor::seconds_per_op("gui_frame_plain", [&] { plain.frame(); });

  kept.fill_inbox(0);
  mail_list_hide_row(kept.state, kTrashedKey);
  kept.fill_inbox(kTrashedKey);  // the reload after the trash action
  kept.frame();
  if (!kept.state->list_snapshot.active || kept.state->list_snapshot.length != 80) {
    state.SkipWithError("snapshot not kept");
    return;
  }
  for (auto _ : state) kept.frame();
  state.counters["events"] = kEvents;
  bench_anchor::set_ratio(state, "x_plain_frame", anchor);
}

}  // namespace

BENCHMARK(BM_GuiFrameListUpkeep)->Unit(benchmark::kMicrosecond);
