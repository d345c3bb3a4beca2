/*
 * Drives the job system from the outside, with the test's own thread in the role of the GUI thread
 * and a scripted core behind the CoreOps table. A typical test blocks a named core call to hold
 * the job thread at a known point, submits jobs or fills the ring meanwhile, then releases the
 * call and polls the slots' atomic states until the work is done. Delivery then follows the
 * frame's order of progress, done events, drain and reap. The hook recorder and the sleep gate are
 * process-wide globals shared with the job thread, so they have their own locks and are reset by
 * the tests that use them.
 */
#include "gui/job_system.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gui/job_runners.h"
#include "gui/scripted_core_test_support.h"
#include "gui/shell/skerro_log.h"
#include "gui/ui_event.h"
#include "testing/fs_test_support.h"

namespace {

// Returns at once, so that runners which wait between polls cost the tests no real time.
void virtual_sleep(int32_t) {}

// Each test gets a fresh system whose first job takes slot 0 and sequence number 1. The system
// keeps pointers to core and ops, so TearDown must stop the thread before these members are
// destroyed.
class JobSystemConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the thread exists, so no runner can start with the real sleep.
    job_set_sleep_hook(virtual_sleep);
    scripted_core_fill(&core, &ops);
    ui_event_ring_clear(&ring);
    system = job_system_create(&ops, nullptr);
    ASSERT_NE(nullptr, system);
  }
  void TearDown() override {
    // Runs even after a failed assertion left the call blocked. Without it the job thread would
    // still be inside sync_now, and the shut-down would wait its 2000 ms and detach the thread.
    scripted_core_release(&core, "sync_now");
    if (system != nullptr) {
      // 0 means that the thread has ended; 1 would leave it running on members about to be
      // destroyed.
      EXPECT_EQ(0, job_system_destroy(system));
    }
    // The hooks outlive the system, so they are put back for the next test, and only once no
    // runner can be calling them.
    job_set_sleep_hook(nullptr);
    job_set_update_progress_hook(nullptr);
  }

  // Occupies slot 0 with a job held inside the core.
  int64_t hold_the_thread() {
    // The block comes before the submission; the other way round the job could pass through
    // sync_now before it is held.
    scripted_core_block(&core, "sync_now");
    int64_t sequence = job_submit_buffer(system, JOB_KIND_INBOX_SYNC, nullptr, 0);
    // Waiting for entry ensures that the job is running, not just pending, so every later
    // submission stays queued behind it.
    EXPECT_TRUE(scripted_core_wait_entered(&core, "sync_now", 1));
    return sequence;
  }
  // Needs no mutex because the state is atomic; the slot's plain fields may be read only in the
  // states that give them to this thread.
  int32_t state_of(int index) { return system->slots[index].state.load(); }
  // True once no slot is pending or running; finished jobs that still await delivery count as
  // idle. The slots are read one after another, so the answer holds only while the test submits
  // nothing.
  bool all_idle() {
    for (int i = 0; i < JOB_SLOT_COUNT; i++)
      if (state_of(i) == JOB_STATE_PENDING || state_of(i) == JOB_STATE_RUNNING) return false;
    return true;
  }
  // One frame of delivery: post, drain, reap.
  std::vector<UiEvent> deliver() {
    // Progress goes first because job_post_progress looks at running jobs only. The buffer of 64
    // is larger than the ring, so one drain empties it.
    job_post_progress(system, &ring);
    job_post_done(system, &ring);
    std::vector<UiEvent> events(64);
    events.resize(static_cast<size_t>(ui_event_ring_drain(&ring, events.data(), 64)));
    job_reap_delivered(system);
    return events;
  }

  ScriptedCore core;
  CoreOps ops{};
  UiEventRing ring{};
  JobSystem* system = nullptr;
};

// Makes slot order and submission order disagree: the jobs sit in slots 5, 2 and 9, so a thread
// that picked by slot index would call hyl_list_get first. Only the sequence numbers give the
// expected order.
TEST_F(JobSystemConcurrency, JobsRunInSubmissionOrderWhateverTheirSlots) {
  hold_the_thread();
  for (int i = 1; i < JOB_SLOT_COUNT; i++) ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_PENDING_NOTICES, nullptr, 0));
  // Three fillers leave by hand, so that A, B and C land in slots 5, 2 and 9.
  auto free_slot = [&](int index) {
    // A pending slot belongs to whoever holds the mutex, hence the lock. Slots are freed one at a
    // time, each just before a submission, so the new job has a single place to go.
    MutexLock hold(system->mutex);
    system->slots[index].state.store(JOB_STATE_FREE);
  };
  free_slot(5);
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_UPDATE_CHECK, nullptr, 0));  // A
  free_slot(2);
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_LISTS, nullptr, 0));  // B
  free_slot(9);
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_LEGACY_SCAN, nullptr, 0));  // C
  EXPECT_EQ(JOB_KIND_UPDATE_CHECK, system->slots[5].kind);
  EXPECT_EQ(JOB_KIND_LISTS, system->slots[2].kind);
  EXPECT_EQ(JOB_KIND_LEGACY_SCAN, system->slots[9].kind);

  scripted_core_release(&core, "sync_now");
  ASSERT_TRUE(scripted_eventually([&] { return all_idle(); }));
  // The twelve remaining fillers log calls too, so only the three calls under test are kept.
  std::vector<std::string> order;
  for (const std::string& call : scripted_core_log(&core))
    if (call == "update_check" || call == "hyl_list_get" || call == "legacy_wallet_scan") order.push_back(call);
  EXPECT_EQ((std::vector<std::string>{"update_check", "hyl_list_get", "legacy_wallet_scan"}), order);
}

// The held job gets number 1 and the fifteen fillers 2 to 16, which fills every slot. Two
// different submit functions are then refused with 0, and the next accepted job must get 17.
TEST_F(JobSystemConcurrency, SixteenSlotsBoundTheQueue) {
  EXPECT_EQ(1, hold_the_thread());
  for (int i = 1; i < JOB_SLOT_COUNT; i++) EXPECT_EQ(i + 1, job_submit_buffer(system, JOB_KIND_PENDING_NOTICES, nullptr, 0));
  EXPECT_EQ(0, job_submit_buffer(system, JOB_KIND_PENDING_NOTICES, nullptr, 0));
  EXPECT_EQ(0, job_submit_list(system, JOB_KIND_REFRESH, 0, 1, 0, nullptr, nullptr));
  scripted_core_release(&core, "sync_now");
  ASSERT_TRUE(scripted_eventually([&] { return all_idle(); }));
  // All sixteen events fit in the ring in one frame, and the reaping inside deliver is what frees
  // a slot for job 17.
  EXPECT_EQ(16u, deliver().size());
  EXPECT_EQ(17, job_submit_buffer(system, JOB_KIND_PENDING_NOTICES, nullptr, 0));  // refusals used no number
}

// A full ring must delay a finished job's event, not lose it: the slot stays done, and occupied,
// until a later frame has room.
TEST_F(JobSystemConcurrency, DoneJobWaitsForRoomInTheRing) {
  UiEvent filler{};
  filler.kind = UI_EVENT_TICK;
  for (int i = 0; i < UI_EVENT_RING_SIZE; i++) ASSERT_EQ(0, ui_event_ring_push(&ring, &filler));
  int64_t sequence = job_submit_buffer(system, JOB_KIND_UPDATE_CHECK, nullptr, 0);
  ASSERT_TRUE(scripted_eventually([&] { return state_of(0) == JOB_STATE_DONE; }));
  EXPECT_EQ(0, job_post_done(system, &ring));
  // Reaping takes delivered slots only, so the undelivered result in slot 0 has to survive it.
  job_reap_delivered(system);
  EXPECT_EQ(JOB_STATE_DONE, state_of(0));
  // Its slot is not reused meanwhile.
  EXPECT_NE(0, job_submit_buffer(system, JOB_KIND_LISTS, nullptr, 0));
  EXPECT_EQ(JOB_KIND_UPDATE_CHECK, system->slots[0].kind);
  EXPECT_EQ(JOB_KIND_LISTS, system->slots[1].kind);

  std::vector<UiEvent> drained(64);
  EXPECT_EQ(32, ui_event_ring_drain(&ring, drained.data(), 64));
  ASSERT_TRUE(scripted_eventually([&] { return all_idle(); }));
  std::vector<UiEvent> events = deliver();
  // Events are posted in slot order, so the update check in slot 0 comes ahead of the lists job in
  // slot 1.
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(UI_EVENT_JOB_DONE, events[0].kind);
  EXPECT_EQ(sequence, events[0].args.job_done.sequence);
  EXPECT_EQ(JOB_KIND_UPDATE_CHECK, events[0].args.job_done.kind);
  EXPECT_EQ(JOB_STATE_FREE, state_of(0));
}

std::vector<int32_t> g_hook_calls;
std::mutex g_hook_lock;
// Called from both the test's thread and the job thread, hence the lock. It logs each request and
// always reports stage 1 with 30 of 60 done, which makes 50 percent.
int32_t record_update_hook(int32_t request, int32_t* stage, int64_t* done, int64_t* total) {
  std::lock_guard<std::mutex> hold(g_hook_lock);
  g_hook_calls.push_back(request);
  *stage = 1;
  *done = 30;
  *total = 60;
  return JOB_UPDATE_PROGRESS_KNOWN;
}
// Returns a copy, so the caller can compare it without holding the lock.
std::vector<int32_t> hook_calls() {
  std::lock_guard<std::mutex> hold(g_hook_lock);
  return g_hook_calls;
}

// The held job is in slot 0, the downloads in slots 1 and 3, and a lists job between them in slot
// 2. The special cancel value must mark both downloads, leave the other kinds alone and call the
// hook just once.
TEST_F(JobSystemConcurrency, UpdateDownloadCancel) {
  g_hook_calls.clear();
  job_set_update_progress_hook(record_update_hook);
  int64_t held = hold_the_thread();
  int64_t first = job_submit_buffer(system, JOB_KIND_UPDATE_DOWNLOAD, nullptr, 0);
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_LISTS, nullptr, 0));
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_UPDATE_DOWNLOAD, nullptr, 0));
  job_cancel(system, JOB_CANCEL_UPDATE_DOWNLOAD);
  EXPECT_EQ(1, system->slots[1].cancel_requested.load());
  EXPECT_EQ(0, system->slots[2].cancel_requested.load());
  EXPECT_EQ(1, system->slots[3].cancel_requested.load());
  EXPECT_EQ(std::vector<int32_t>{1}, hook_calls());
  EXPECT_EQ(0, system->slots[0].cancel_requested.load());

  // The pending download tells the hook to cancel before it starts.
  scripted_core_release(&core, "sync_now");
  ASSERT_TRUE(scripted_eventually([&] { return all_idle(); }));
  // The first 1 comes from job_cancel. Each download then resets the hook with -1 and, finding its
  // slot's cancel flag set, asks again with 1; without that repeat the reset would have wiped out
  // the cancellation.
  EXPECT_EQ((std::vector<int32_t>{1, -1, 1, -1, 1}), hook_calls());

  // A cancel of a job that is already done changes nothing.
  job_cancel(system, first);
  job_cancel(system, held);
  EXPECT_EQ(1, system->slots[1].cancel_requested.load());
  EXPECT_EQ(0, system->slots[0].cancel_requested.load());
}

// The hook gives the same answer at every read, so the first post sends an event and the second
// finds the step unchanged.
TEST_F(JobSystemConcurrency, UpdateDownloadProgressPostsEachNewStep) {
  g_hook_calls.clear();
  job_set_update_progress_hook(record_update_hook);
  scripted_core_block(&core, "update_download");
  int64_t sequence = job_submit_buffer(system, JOB_KIND_UPDATE_DOWNLOAD, nullptr, 0);
  // The download must be inside the core here, because a pending job posts no progress.
  ASSERT_TRUE(scripted_core_wait_entered(&core, "update_download", 1));
  EXPECT_EQ(1, job_post_progress(system, &ring));
  EXPECT_EQ(0, job_post_progress(system, &ring));  // nothing new
  UiEvent event{};
  ASSERT_EQ(1, ui_event_ring_drain(&ring, &event, 1));
  EXPECT_EQ(UI_EVENT_TRANSFER_PROGRESS, event.kind);
  EXPECT_EQ(-2, event.args.transfer.sequence);  // stage 1
  EXPECT_EQ(50, event.args.transfer.percent);
  scripted_core_release(&core, "update_download");
  ASSERT_TRUE(scripted_eventually([&] { return all_idle(); }));
  std::vector<UiEvent> events = deliver();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(sequence, events[0].args.job_done.sequence);
}

// The runner must hand the password to the core and then clear the request in its own slot, so
// that the text does not stay in memory until the slot is reaped.
TEST_F(JobSystemConcurrency, SetupPasswordLeavesTheSlotWithTheRunner) {
  SetupActionRequest request{};
  request.action = SETUP_ACTION_LOAD_PASSWORD;
  str_copy_bounded(request.first, sizeof request.first, "correct horse");
  str_copy_bounded(request.second, sizeof request.second, "ABC-DEFG");
  ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_SETUP_ACTION, &request, sizeof request));
  ASSERT_TRUE(scripted_eventually([&] { return state_of(0) == JOB_STATE_DONE; }));
  {
    // The job thread fills the core's records, so they are read under the core's lock.
    std::lock_guard<std::mutex> hold(core.lock);
    ASSERT_EQ(1u, core.setup_requests.size());
    EXPECT_STREQ("correct horse", core.setup_requests[0].first);  // the core saw it
  }
  // Looked at while the slot is done and before any delivery, since reaping frees the buffer. The
  // length stays and only the bytes are zeroed.
  const JobSlot& slot = system->slots[0];
  ASSERT_EQ(sizeof request, slot.buffer_length);
  std::vector<uint8_t> zero(sizeof request, 0);
  EXPECT_EQ(0, std::memcmp(zero.data(), slot.buffer, sizeof request));
}

// A sleep hook that holds the job thread until the test opens the gate.
std::mutex g_gate_lock;
std::condition_variable g_gate_changed;
bool g_gate_open = false;
int g_gate_sleepers = 0;
// Counts its arrival and signals it, then waits for the gate; once the gate is open, later sleeps
// pass straight through. Both sides wait on the same condition variable, so signals go to all
// waiters.
void gated_sleep(int32_t) {
  std::unique_lock<std::mutex> hold(g_gate_lock);
  g_gate_sleepers++;
  g_gate_changed.notify_all();
  g_gate_changed.wait(hold, [] { return g_gate_open; });
}

TEST_F(JobSystemConcurrency, SendProgressReachesTheRing) {
  TaskStatus running{};
  str_copy_bounded(running.result, sizeof running.result, "{\"phase\":\"upload\",\"server_count\":5}");
  core.task_reads = {{CORE_CODE_DONE, running}};
  core.task_durable = 1;
  // Reset before the hook is installed and the job submitted, since the globals keep their values
  // between tests.
  g_gate_open = false;
  g_gate_sleepers = 0;
  job_set_sleep_hook(gated_sleep);
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-3");
  int64_t sequence = job_submit_compose(system, JOB_KIND_SEND_STEP, 2, 1, 0, compose.get());
  {
    // The send steps wait once the task read was parsed.
    std::unique_lock<std::mutex> hold(g_gate_lock);
    ASSERT_TRUE(g_gate_changed.wait_for(hold, std::chrono::seconds(20), [] { return g_gate_sleepers > 0; }));
  }
  EXPECT_EQ(1, job_post_progress(system, &ring));
  EXPECT_EQ(0, job_post_progress(system, &ring));  // the same counter is not posted twice
  UiEvent event{};
  ASSERT_EQ(1, ui_event_ring_drain(&ring, &event, 1));
  EXPECT_EQ(UI_EVENT_SEND_PROGRESS, event.kind);
  EXPECT_EQ(sequence, event.args.send_progress.sequence);
  EXPECT_STREQ("upload", event.args.send_progress.progress.phase);
  EXPECT_EQ(5, event.args.send_progress.progress.server_count);
  {
    // Changing the flag under the lock keeps the wake-up from falling between the sleeper's check
    // and its wait.
    std::lock_guard<std::mutex> hold(g_gate_lock);
    g_gate_open = true;
    g_gate_changed.notify_all();
  }
  ASSERT_TRUE(scripted_eventually([&] { return state_of(0) == JOB_STATE_DONE; }));
  std::vector<UiEvent> events = deliver();
  // The progress was already posted while the job ran, so only the final event is left.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(JOB_KIND_SEND_STEP, events[0].args.job_done.kind);
  EXPECT_EQ(CORE_CODE_BUSY, events[0].args.job_done.status);
}

// A poll that read the task and ended before the next frame still brings its
// progress, ahead of its answer: a held send on a busy machine (the window's
// frames slower than the polls) showed no progress at all.
TEST_F(JobSystemConcurrency, ASendPollThatEndsBetweenFramesPostsItsProgressFirst) {
  TaskStatus running{};
  str_copy_bounded(running.result, sizeof running.result, "{\"phase\":\"upload\",\"server_count\":5}");
  core.task_reads = {{CORE_CODE_DONE, running}};
  core.task_durable = 1;
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-5");
  // With the virtual sleep the step runs to its end without a frame in between, so the send
  // counter is still ahead of the last one posted.
  const int64_t sequence = job_submit_compose(system, JOB_KIND_SEND_STEP, 2, 1, 0, compose.get());
  ASSERT_TRUE(scripted_eventually([&] { return state_of(0) == JOB_STATE_DONE; }));
  EXPECT_EQ(0, job_post_progress(system, &ring));  // no longer running
  std::vector<UiEvent> events = deliver();
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(UI_EVENT_SEND_PROGRESS, events[0].kind);
  EXPECT_EQ(sequence, events[0].args.send_progress.sequence);
  EXPECT_STREQ("upload", events[0].args.send_progress.progress.phase);
  EXPECT_EQ(5, events[0].args.send_progress.progress.server_count);
  EXPECT_EQ(UI_EVENT_JOB_DONE, events[1].kind);
  EXPECT_EQ(sequence, events[1].args.job_done.sequence);
  EXPECT_EQ(CORE_CODE_BUSY, events[1].args.job_done.status);
}

// With the ring full the progress waits with the answer, and is posted once.
TEST_F(JobSystemConcurrency, AFinishedSendPollsProgressWaitsForRoomInTheRing) {
  TaskStatus running{};
  str_copy_bounded(running.result, sizeof running.result, "{\"phase\":\"upload\",\"server_count\":2}");
  core.task_reads = {{CORE_CODE_DONE, running}};
  core.task_durable = 1;
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-6");
  ASSERT_NE(0, job_submit_compose(system, JOB_KIND_SEND_STEP, 2, 1, 0, compose.get()));
  ASSERT_TRUE(scripted_eventually([&] { return state_of(0) == JOB_STATE_DONE; }));
  UiEvent filler{};
  filler.kind = UI_EVENT_TICK;
  // Room for the progress alone: the answer waits for the next frame.
  for (int i = 0; i < UI_EVENT_RING_SIZE - 1; i++) ASSERT_EQ(0, ui_event_ring_push(&ring, &filler));
  // The last free place went to the progress event, yet the answer is 0 because only event 14s are
  // counted.
  EXPECT_EQ(0, job_post_done(system, &ring));
  EXPECT_EQ(JOB_STATE_DONE, state_of(0));
  std::vector<UiEvent> drained(UI_EVENT_RING_SIZE);
  ASSERT_EQ(UI_EVENT_RING_SIZE, ui_event_ring_drain(&ring, drained.data(), UI_EVENT_RING_SIZE));
  EXPECT_EQ(UI_EVENT_SEND_PROGRESS, drained[UI_EVENT_RING_SIZE - 1].kind);
  std::vector<UiEvent> events = deliver();
  // The posted counter was remembered although the job's own event had to wait, so the progress is
  // not repeated.
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(UI_EVENT_JOB_DONE, events[0].kind);
}

// A poll that has read nothing yet posts no progress: an empty record would
// blank the line the previous poll left (the send's wait to retry flickered
// off once a poll).
TEST_F(JobSystemConcurrency, ASendPollPostsNoProgressBeforeItReadAny) {
  // Holds the step at a point before its first task read, where the job is running but its send
  // counter has not moved.
  scripted_core_block(&core, "send_pending_text");
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-4");
  job_submit_compose(system, JOB_KIND_SEND_STEP, 2, 1, 0, compose.get());
  ASSERT_TRUE(scripted_core_wait_entered(&core, "send_pending_text", 1));
  EXPECT_EQ(0, job_post_progress(system, &ring));
  scripted_core_release(&core, "send_pending_text");
  ASSERT_TRUE(scripted_eventually([&] { return state_of(0) == JOB_STATE_DONE; }));
  deliver();
}

// The system and the core a detached job thread still uses: they stay for the
// rest of the process, as they would in the program.
ScriptedCore* g_stuck_core = nullptr;
JobSystem* g_stuck_system = nullptr;
CoreOps g_stuck_ops{};

// Stands outside the fixture, whose TearDown expects a clean stop and whose core would be
// destroyed under the detached thread.
TEST(JobShutdownConcurrency, BusyWorkerIsDetached) {
  TestDir dir("job-shutdown");
  skerro_log_set_quiet(true);
  skerro_log_open(dir.file("skerro.log").c_str());
  g_stuck_core = new ScriptedCore();
  scripted_core_fill(g_stuck_core, &g_stuck_ops);
  g_stuck_system = job_system_create(&g_stuck_ops, nullptr);
  ASSERT_NE(nullptr, g_stuck_system);
  scripted_core_block(g_stuck_core, "sync_now");
  ASSERT_NE(0, job_submit_buffer(g_stuck_system, JOB_KIND_INBOX_SYNC, nullptr, 0));
  ASSERT_TRUE(scripted_core_wait_entered(g_stuck_core, "sync_now", 1));

  // Takes the full 2000 ms, as the runner cannot leave sync_now. The answer 1 also means that
  // nothing was freed, which is why the system can still be read below.
  EXPECT_EQ(1, job_system_destroy(g_stuck_system));
  skerro_log_close();
  skerro_log_set_quiet(false);
  EXPECT_NE(std::string::npos, test_read_file(dir.file("skerro.log")).find("worker still busy at quit; detached"));

  // Let the detached thread finish its job and leave.
  scripted_core_release(g_stuck_core, "sync_now");
  EXPECT_TRUE(scripted_eventually([] { return g_stuck_system->exited.load() != 0; }));
}

}  // namespace
