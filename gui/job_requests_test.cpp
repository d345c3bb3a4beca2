/*
 * Raises request flags on an AppState, runs frames against a scripted core and checks what
 * job_requests_submit did with flags, busy marks, slots and jobs_in_flight. Tests of a full queue
 * first block the core so that the slots stay taken, then release it and run frames until they are
 * free. Job results pass through a recording dispatcher into g_seen on their way to the normal
 * handlers, which lets a test check their order. Slots are reaped inside a frame, so releasing the
 * core must be followed by settle.
 */
#include "gui/job_requests.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "gui/app_state.h"
#include "gui/frame_test_support.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"

namespace {

void virtual_sleep(int32_t) {}

// What the handlers were given: the job results they saw, in order.
struct Seen {
  int32_t kind;
  int64_t sequence;
  int32_t answered_locally;
};
// Global because the hook set by job_requests_set_dispatch is a plain function pointer and can
// carry no context; SetUp empties it for each test.
std::vector<Seen> g_seen;

void record(const UiEvent* event) {
  if (event->kind != UI_EVENT_JOB_DONE) return;
  const JobResult* result = event->args.job_done.result;
  // Copies values and not the pointer: submit_own_lookup frees its local result as soon as the
  // dispatch returns.
  g_seen.push_back({event->args.job_done.kind, event->args.job_done.sequence,
                    result != nullptr ? result->directory.answered_locally : 0});
}

void recording_dispatch(AppState* state, const UiEvent* event) {
  record(event);
  ui_event_dispatch(state, event);
}

// One frame of the loop, every finished job recorded as it is dispatched.
void run_frame(AppState* state, JobSystem* system) { frame_test_run(state, system, 0, recording_dispatch); }

class JobRequestsConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear();
    job_set_sleep_hook(virtual_sleep);
    // The own lookup's local answer bypasses the ring, so run_frame's dispatcher does not see it;
    // this hook records it too. The setter exists only when OMBRIX_FAILPOINTS is defined.
    job_requests_set_dispatch(recording_dispatch);
    scripted_core_fill(&core, &ops);
    CoreOps null_ops;
    // The state starts from a null core, so its initialisation adds nothing to the call counts
    // kept by the scripted one.
    null_core_ops_init(&null_ops);
    state.reset(new AppState());
    ASSERT_EQ(0, app_state_init(state.get(), &null_ops));
    state->contacts_list_request = 0;  // the first frame's contact load is not under test
    system = job_system_create(&ops, nullptr);
    ASSERT_NE(nullptr, system);
  }
  void TearDown() override {
    // A test that stops early may leave runners blocked in either call; they have to be let go
    // before the job system is destroyed.
    scripted_core_release(&core, "sync_now");
    scripted_core_release(&core, "directory_user_get");
    EXPECT_EQ(0, job_system_destroy(system));
    job_requests_set_dispatch(nullptr);
    job_set_sleep_hook(nullptr);
    std::free(state->trackers);
    std::free(state->contacts_index);
  }

  // All 16 slots held by runners blocked in the core.
  void fill_the_queue() {
    // Blocks first: a runner that finished would be reaped by the next frame ahead of its
    // submissions and leave a slot free. Inbox syncs suit as fillers because jobs_in_flight leaves
    // them out.
    scripted_core_block(&core, "sync_now");
    for (int i = 0; i < JOB_SLOT_COUNT; i++) ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_INBOX_SYNC, nullptr, 0));
    // One runner inside the core is enough, since a slot that is only queued is taken as well.
    ASSERT_TRUE(scripted_core_wait_entered(&core, "sync_now", 1));
  }
  void drain_the_queue() {
    scripted_core_release(&core, "sync_now");
    ASSERT_TRUE(scripted_eventually([&] { return scripted_core_calls(&core, "sync_now") == JOB_SLOT_COUNT; }));
  }
  // Runs frames until every slot is free again.
  void settle() {
    ASSERT_TRUE(scripted_eventually([&] {
      run_frame(state.get(), system);
      return scripted_jobs_idle(system);
    }));
  }
  int kinds_queued(int32_t kind) {
    int n = 0;
    for (const JobSlot& slot : system->slots)
      if (slot.state.load() != JOB_STATE_FREE && slot.kind == kind) n++;
    return n;
  }
  void raise_setup_action() {
    state->setup_action.action = SETUP_ACTION_LOAD_PASSWORD;
    str_copy_bounded(state->setup_action.first, sizeof state->setup_action.first, "correct horse");
    str_copy_bounded(state->setup_action.second, sizeof state->setup_action.second, "ABC-DEFG");
    state->setup_action_request = 1;
    state->setup_action_busy = 1;
  }
  void expect_setup_secrets_gone() {
    static const char zero[256] = {};
    // Compares the whole field, so text left behind an early terminator is caught. `zero` has to
    // be at least as large as either field, or memcmp reads past it.
    EXPECT_EQ(0, std::memcmp(zero, state->setup_action.first, sizeof state->setup_action.first));
    EXPECT_EQ(0, std::memcmp(zero, state->setup_action.second, sizeof state->setup_action.second));
  }

  ScriptedCore core;
  CoreOps ops{};
  std::unique_ptr<AppState> state;
  JobSystem* system = nullptr;
};

// With every slot busy each request meets its own fate: dropped, kept for the
// next frame, or its busy mark cleared.
TEST_F(JobRequestsConcurrency, FullQueue) {
  fill_the_queue();
  AppState* s = state.get();
  s->list_refresh_pending = 1;
  s->page_request = 1;
  s->message_load_pending = 1;
  str_copy_bounded(s->compose.subject, sizeof s->compose.subject, "Hello");
  s->send_request = 1;
  s->compose_busy = 1;
  s->support_send_request = 1;
  s->transfer_check_request = 1;
  // submit_download finds the slot by three values: waiting (1), key 42 and attachment 1. Refused,
  // the slot goes to state 3, checked below.
  s->download.message_key = 42;
  s->download.attachment_index = 1;
  s->downloads[0] = DownloadSlot{};
  s->downloads[0].state = 1;
  s->downloads[0].message_key = 42;
  s->downloads[0].attachment_index = 1;
  s->download_request = 1;
  s->contact_op_request = 1;
  s->contact_op_kind = JOB_KIND_CONTACT_DELETE;
  s->contact_busy = 1;
  s->receipt_request = s->receipt_busy = 1;
  s->search_request = s->search_busy = 1;
  s->update_check_request = s->update_busy = 1;
  s->bulk_request = s->bulk_busy = 1;
  s->lists_change_request = s->lists_change_busy = 1;
  s->support_bundle_request = s->support_busy = 1;
  s->message_action_request = s->message_action_busy = 1;
  s->setup_status_request = 1;
  s->setup_stage = 3;
  raise_setup_action();
  s->security_op_running = 1;
  str_copy_bounded(s->identity_address, sizeof s->identity_address, "3.7@bit");
  s->profile_lookup_request = s->profile_lookup_busy = 1;
  s->dir_post_request = s->dir_post_busy = 1;
  s->dir_search_request = s->dir_search_busy = 1;
  s->server_panel.request_wanted = s->server_panel.request_busy = 1;
  s->wallet_action_request = s->wallet_busy = 1;
  s->wallet_security_op = 1;
  // Without a local answer no event is dispatched, and the lookup's fate rests on the refused job
  // alone.
  core.answers["directory_local_lookup"] = {CORE_CODE_NOT_FOUND, ""};

  run_frame(s, system);

  EXPECT_EQ(0, s->jobs_in_flight);
  EXPECT_EQ(0, s->list_refresh_pending);
  EXPECT_EQ(0, s->page_request);
  EXPECT_EQ(0, s->message_load_pending);
  EXPECT_EQ(1, s->send_request);  // kept, with its own copy
  EXPECT_EQ(1, s->send_retry_held);
  EXPECT_EQ(1, s->compose_busy);
  EXPECT_EQ(1, s->support_send_request);  // waits for the next frame
  EXPECT_EQ(1, s->transfer_check_request);
  EXPECT_EQ(0, s->transfer_check_busy);
  EXPECT_EQ(3, s->downloads[0].state);
  EXPECT_STREQ("Download queue is full", s->downloads[0].status_text);
  EXPECT_EQ(0, s->contact_busy);
  EXPECT_EQ(0, s->receipt_busy);
  EXPECT_EQ(0, s->search_busy);
  EXPECT_EQ(0, s->update_busy);
  EXPECT_EQ(0, s->bulk_busy);
  EXPECT_EQ(0, s->lists_change_busy);
  EXPECT_EQ(0, s->support_busy);
  EXPECT_EQ(0, s->message_action_busy);
  EXPECT_EQ(1, s->setup_status_received);
  EXPECT_EQ(0, s->setup_stage);
  expect_setup_secrets_gone();
  EXPECT_EQ(SETUP_ACTION_LOAD_PASSWORD, s->setup_action.action);
  EXPECT_EQ(0, s->security_op_running);
  EXPECT_EQ(0, s->profile_lookup_busy);
  EXPECT_STREQ("Directory request queue is full. Retry.", s->profile_status);
  EXPECT_EQ(0, s->dir_post_busy);
  EXPECT_EQ(0, s->dir_search_busy);
  EXPECT_EQ(0, s->server_panel.request_busy);
  EXPECT_EQ(0, s->server_panel.request_wanted);
  EXPECT_STREQ("Unable to queue server request. Please retry.", s->server_panel.general_error);
  EXPECT_EQ(0, s->wallet_busy);
  EXPECT_EQ(0, s->wallet_security_op);

  // Compose closes and its form is wiped; the send still goes, once.
  std::memset(&s->compose, 0, sizeof s->compose);
  s->compose_open = 0;
  // The queue is still full. The held copy is retried and not taken anew, or the wiped form would
  // replace the subject.
  run_frame(s, system);
  EXPECT_EQ(1, s->send_request);
  drain_the_queue();
  settle();
  // Lowered whether or not a tracker takes the send; submit_send offers it to one because the
  // wiped form's style_count is 0.
  EXPECT_EQ(0, s->send_request);
  EXPECT_EQ(0, s->support_send_request);
  EXPECT_EQ(0, s->transfer_check_request);
  // Send, support message and transfer check were queued, ran and were
  // delivered: their results released the check and the count.
  EXPECT_EQ(0, s->transfer_check_busy);
  EXPECT_EQ(0, s->jobs_in_flight);
  {
    std::lock_guard<std::mutex> hold(core.lock);
    // Two: the compose send and the support message. The subject survived only in the copy held
    // since the first frame.
    ASSERT_EQ(2u, core.sent.size());
    EXPECT_STREQ("Hello", core.sent[0].subject);
  }
}

// A Cancel that lowers the form's request before a slot frees withdraws the
// held send.
TEST_F(JobRequestsConcurrency, CancelledSendIsNotQueuedLater) {
  fill_the_queue();
  state->send_request = 1;
  run_frame(state.get(), system);
  ASSERT_EQ(1, state->send_retry_held);
  // The next frame then finds a held copy with neither flag raised and wipes it before any slot is
  // asked for.
  state->send_request = 0;
  drain_the_queue();
  settle();
  EXPECT_EQ(0, state->send_retry_held);
  EXPECT_EQ(0, scripted_core_calls(&core, "send_message"));
  EXPECT_EQ(0, state->jobs_in_flight);
}

// The wizard's import goes as a wallet action: refused by a full queue, it
// ends as a failed import and the wizard takes clicks again.
TEST_F(JobRequestsConcurrency, WizardImportRefusedByAFullQueueEndsAsFailed) {
  fill_the_queue();
  AppState* s = state.get();
  s->wallet_action_request = s->wallet_busy = 1;
  s->setup_import_running = s->setup_action_busy = 1;
  run_frame(s, system);
  EXPECT_EQ(0, s->wallet_action_request);
  EXPECT_EQ(0, s->wallet_busy);
  EXPECT_EQ(0, s->wallet_job);
  // These marks belong to the wizard and are released together with the wallet's, through
  // release_wallet_action.
  EXPECT_EQ(0, s->setup_import_running);
  EXPECT_EQ(0, s->setup_action_busy);
  EXPECT_EQ(1, s->setup_failed);
  drain_the_queue();
  settle();
  EXPECT_EQ(0, s->jobs_in_flight);
}

// Three submissions that leave jobs_in_flight at 0, then a list refresh that raises it to 1, all
// with slots free.
TEST_F(JobRequestsConcurrency, InFlightCountLeavesOutNoticesSyncAndSendSteps) {
  // Allocated with calloc because TearDown uses free; the zeroed poll_in_flight lets
  // submit_tracker_steps pick the tracker.
  state->trackers = static_cast<SendTracker*>(std::calloc(1, sizeof(SendTracker)));
  state->tracker_count = 1;
  state->tracker_capacity = 1;
  str_copy_bounded(state->trackers[0].task_id, sizeof state->trackers[0].task_id, "task-5");
  state->trackers[0].poll_now = 1;
  state->notices_request = 1;
  state->inbox_sync_request = 1;
  run_frame(state.get(), system);
  EXPECT_EQ(0, state->jobs_in_flight);
  EXPECT_EQ(1, state->inbox_sync_queued);
  EXPECT_EQ(1, state->trackers[0].poll_in_flight);
  EXPECT_NE(0, state->trackers[0].poll_job);

  state->list_refresh_pending = 1;
  run_frame(state.get(), system);
  // Submitted after this frame's dispatch, the refresh cannot have been delivered yet, so the
  // count is exactly 1.
  EXPECT_EQ(1, state->jobs_in_flight);
  settle();
}

// The wipe hits the state's fields after submission; the job works on its own copy, so the core
// still receives the password.
TEST_F(JobRequestsConcurrency, SetupSecretsLeaveWhenQueuedToo) {
  raise_setup_action();
  run_frame(state.get(), system);
  expect_setup_secrets_gone();
  EXPECT_EQ(1, state->jobs_in_flight);
  settle();
  std::lock_guard<std::mutex> hold(core.lock);
  ASSERT_EQ(1u, core.setup_requests.size());
  EXPECT_STREQ("correct horse", core.setup_requests[0].first);
}

TEST_F(JobRequestsConcurrency, OwnLookupAnswersLocallyFirstAndWaitsForTheOneInFlight) {
  str_copy_bounded(state->identity_address, sizeof state->identity_address, "3.7@bit");
  // Holds the network job in its slot, so the frames below run with a lookup in flight.
  scripted_core_block(&core, "directory_user_get");
  state->profile_lookup_request = 1;
  run_frame(state.get(), system);
  ASSERT_EQ(1u, g_seen.size());
  EXPECT_EQ(1, g_seen[0].answered_locally);
  EXPECT_EQ(1, kinds_queued(JOB_KIND_DIRECTORY_LOOKUP));
  EXPECT_EQ(1, state->jobs_in_flight);  // the job; the local answer was counted and delivered

  // Raised again while the first is in flight: it waits, frame after frame.
  state->profile_lookup_request = 1;
  run_frame(state.get(), system);
  run_frame(state.get(), system);
  EXPECT_EQ(1, state->profile_lookup_request);
  EXPECT_EQ(1, kinds_queued(JOB_KIND_DIRECTORY_LOOKUP));
  // Still 1: submit_own_lookup returns before its local lookup while a job of that kind holds a
  // slot, so waiting frames ask nothing.
  EXPECT_EQ(1, scripted_core_calls(&core, "directory_local_lookup"));

  scripted_core_release(&core, "directory_user_get");
  // The frame that reaps the first job goes on to submit the waiting request, which makes the
  // second local lookup.
  ASSERT_TRUE(scripted_eventually([&] {
    run_frame(state.get(), system);
    return scripted_core_calls(&core, "directory_local_lookup") == 2;
  }));
  EXPECT_EQ(0, state->profile_lookup_request);
  settle();
  // Local answer, job, local answer, job.
  ASSERT_EQ(4u, g_seen.size());
  EXPECT_EQ(1, g_seen[0].answered_locally);
  EXPECT_EQ(0, g_seen[1].answered_locally);
  EXPECT_EQ(1, g_seen[2].answered_locally);
  EXPECT_EQ(0, g_seen[3].answered_locally);
  for (const Seen& seen : g_seen) EXPECT_EQ(JOB_KIND_DIRECTORY_LOOKUP, seen.kind);
}

// Group 1 drops the first three flags; the other three stay raised, and group 2 returns without
// touching its flag or asking the local directory.
TEST_F(JobRequestsConcurrency, WithoutAJobSystemOnlyTheListRequestsAreCleared) {
  state->list_refresh_pending = 1;
  state->page_request = 1;
  state->message_load_pending = 1;
  state->send_request = 1;
  state->wallets_request = 1;
  state->profile_lookup_request = 1;
  job_requests_submit(state.get(), nullptr, JOB_REQUESTS_GROUP_FIRST);
  job_requests_submit(state.get(), nullptr, JOB_REQUESTS_GROUP_SECOND);
  EXPECT_EQ(0, state->list_refresh_pending);
  EXPECT_EQ(0, state->page_request);
  EXPECT_EQ(0, state->message_load_pending);
  EXPECT_EQ(1, state->send_request);
  EXPECT_EQ(1, state->wallets_request);
  EXPECT_EQ(1, state->profile_lookup_request);
  EXPECT_EQ(0, state->jobs_in_flight);
}

}  // namespace
