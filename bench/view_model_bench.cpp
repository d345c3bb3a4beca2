// One view_model_build with every list of the record full: 80 message-list
// rows (64 not-downloaded notices above 16 page rows), 256 contacts (also
// ranked as recipient suggestions), the compose send and 4,096 tracked sends
// (4,097 send rows) and 32 compose attachments. The frame loop builds the
// record and then copies it into the render snapshot every frame, so the
// yardstick is that copy (view_model_copy) of the same record in the same
// run. x_record_copy is (copy time) / (build time): the goal is that the build
// stays within a small multiple of the copy it is followed by.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/bench_anchor.h"
#include "bench/bench_app_state.h"
#include "gui/app_state.h"
#include "gui/mail_list.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

constexpr int kTrackers = VIEW_TRACKED_SEND_ROWS;

struct FullState : BenchAppState {
  FullState() {
    if (state) fill();
  }

  void fill() {
    state->current_folder = GUI_FOLDER_INBOX;
    state->setup_shown = 0;
    state->inbox_notice_count = APP_NOTICE_ROWS;
    for (int i = 0; i < APP_NOTICE_ROWS; i++) {
      NoticeRow& notice = state->inbox_notices[i];
      notice.id = 1000 + static_cast<uint64_t>(i);
      notice.sort_time = 2000000 - i;
      std::snprintf(notice.sender_address, sizeof notice.sender_address, "%d.%d@kilo", 1 + i / 200, i % 200);
    }
    FolderBlock& inbox = state->folders[GUI_FOLDER_INBOX];
    inbox.row_count = APP_PAGE_ROWS;
    for (int i = 0; i < APP_PAGE_ROWS; i++) {
      MessageRow& row = inbox.rows[i];
      row.id = 1 + static_cast<uint64_t>(i);
      row.sort_time = 1000000 - i;
      std::snprintf(row.subject, sizeof row.subject, "Subject %d", i);
      std::snprintf(row.sender_address, sizeof row.sender_address, "%d@mega", 100 + i);
      std::snprintf(row.display_address, sizeof row.display_address, "%d@mega", 100 + i);
    }
    state->selected_row = 3;

    state->contact_count = APP_CONTACT_ROWS;
    state->contacts_loaded = 1;
    state->contacts_list_request = 0;
    for (int i = 0; i < APP_CONTACT_ROWS; i++) {
      ContactRow& contact = state->contacts[i];
      contact.serial_number = 100 + i;
      contact.denomination = i % 5;
      std::snprintf(contact.address, sizeof contact.address, "%d@mega", 100 + i);
      std::snprintf(contact.display_name, sizeof contact.display_name, "Contact %d", i);
      contact.favourite = i % 7 == 0;
      contact.send_count = i % 13;
    }

    state->trackers = static_cast<SendTracker*>(std::calloc(kTrackers, sizeof(SendTracker)));
    if (!state->trackers) return;
    state->tracker_count = kTrackers;
    state->tracker_capacity = kTrackers;
    for (int i = 0; i < kTrackers; i++) {
      SendTracker& tracker = state->trackers[i];
      std::snprintf(tracker.task_id, sizeof tracker.task_id, "task-%d", i);
      std::snprintf(tracker.status_text, sizeof tracker.status_text, "Uploading");
      tracker.slow = i % 3 == 0;
      tracker.lost_polls = i % 5 == 0;
    }
    state->trackers[kTrackers - 1].failed = 1;

    // The compose window sends its own message while its To field is being
    // edited: the compose row and a ranking of all 256 contacts.
    state->compose_open = 1;
    state->compose_busy = 1;
    text_field_set_text(&state->compose_to_field, "100@mega, ");
    ui_dest_switch(state, FOCUS_COMPOSE_TO);
    state->compose_attachment_count = CORE_MAX_ATTACHMENTS;
    for (int i = 0; i < CORE_MAX_ATTACHMENTS; i++)
      std::snprintf(state->compose_attachments[i], sizeof state->compose_attachments[i], "/home/ann/file-%d.pdf", i);
  }
};

void BM_ViewModelBuild(benchmark::State& state) {
  FullState full;
  ViewModel* view = static_cast<ViewModel*>(std::calloc(1, sizeof(ViewModel)));
  ViewModel* snapshot = static_cast<ViewModel*>(std::calloc(1, sizeof(ViewModel)));
  if (!full.state || !full.state->trackers || !view || !snapshot) {
    std::free(view);
    std::free(snapshot);
    state.SkipWithError("no application state");
    return;
  }
  view_model_build(full.state, view);
  if (view->list_row_count != VIEW_LIST_ROWS || view->contact_row_count != VIEW_CONTACT_ROWS ||
      view->send_row_count != VIEW_SEND_ROWS) {
    std::free(view);
    std::free(snapshot);
    state.SkipWithError("lists not full");
    return;
  }
  const double anchor = bench_anchor::seconds_per_op("view_model_copy", [&] {
    view_model_copy(view, snapshot);
    benchmark::DoNotOptimize(snapshot);
    benchmark::ClobberMemory();
  });
  for (auto _ : state) {
    view_model_build(full.state, view);
    benchmark::DoNotOptimize(view);
    benchmark::ClobberMemory();
  }
  state.counters["record_kb"] = static_cast<double>(sizeof(ViewModel)) / 1024.0;
  bench_anchor::set_ratio(state, "x_record_copy", anchor);
  std::free(view);
  std::free(snapshot);
}

}  // namespace

BENCHMARK(BM_ViewModelBuild)->Unit(benchmark::kMicrosecond);
