#include "gui/send_tracking.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/compose.h"
#include "gui/frame_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/message_actions.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

const char* status(AppState* s) { return s->pane_notices[NOTICE_COMPOSE]; }

std::unique_ptr<JobResult> send_result(int32_t kind, int32_t code, const char* task_id) {
  std::unique_ptr<JobResult> r = test_job_result(kind, code);
  std::snprintf(r->send.task_id, sizeof r->send.task_id, "%s", task_id);
  return r;
}

TEST(SendTracking, CancelBeforeTheCoreTookTheSendStaysLocal) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  test_compose_send(s, "Hi");
  ASSERT_EQ(1, s->sends_in_progress);
  UiEvent cancel{};
  cancel.kind = UI_EVENT_SEND_CANCEL;
  send_pane_event_handle(s, &cancel);
  EXPECT_EQ(0, s->send_request);
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_EQ(0, s->sends_in_progress);
  EXPECT_EQ(0, s->send_cancel_state);
  EXPECT_STREQ("Send cancelled. Your message is still here to edit or send again.", status(s));
  EXPECT_STREQ("Hi", s->compose_subject);
}

TEST(SendTracking, CancelAfterTheTaskIdIsDecidedByTheNextResult) {
  struct Case {
    int32_t cancel_result;
    int32_t code;
    const char* toast;
    const char* status;
    int32_t open;
  } cases[] = {
      {SEND_CANCEL_TOO_LATE, CORE_CODE_DONE, "Sent. It was too late to cancel.", "", 0},
      {SEND_CANCEL_DONE, CORE_CODE_NOT_FOUND, "", "Send cancelled. Your message is still here to edit or send again.",
       1},
      {SEND_CANCEL_TOO_LATE, CORE_CODE_FAILED, "", "boom", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    TestAppState state = test_app_state();
    AppState* s = state.get();
    test_sending_form(s);
    s->send_request = 0;
    UiEvent cancel{};
    cancel.kind = UI_EVENT_SEND_CANCEL;
    send_pane_event_handle(s, &cancel);
    EXPECT_EQ(1, s->send_cancel_state);
    EXPECT_TRUE(s->compose.gui_words[SEND_WORD_CONTROL] & SEND_CONTROL_CANCEL);
    auto r = send_result(JOB_KIND_SEND, c.code, "T1");
    r->send.cancel_result = c.cancel_result;
    std::snprintf(r->send.send_text, sizeof r->send.send_text, "%s", c.code == CORE_CODE_FAILED ? "boom" : "");
    send_result_apply(s, r.get());
    EXPECT_STREQ(c.toast, s->toast);
    EXPECT_STREQ(c.status, status(s));
    EXPECT_EQ(c.open, s->compose_open);
    EXPECT_EQ(0, s->compose_busy);
    EXPECT_EQ(0, s->send_cancel_state);
    EXPECT_EQ(0, s->sends_in_progress);
    // Delivered clears the form; a failure keeps it to edit.
    EXPECT_STREQ(c.code == CORE_CODE_DONE ? "" : "Report", s->compose_subject);
  }
}

TEST(SendTracking, RestoredSendAmongTheLastEightFinishedIsNotReAdded) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  char id[16];
  for (int i = 0; i < 9; i++) {
    std::snprintf(id, sizeof id, "done-%d", i);
    send_recent_remember(s, id);
  }
  send_tracker_restore(s, "done-8");
  send_tracker_restore(s, "done-1");
  EXPECT_EQ(0, s->tracker_count);
  send_tracker_restore(s, "done-0");  // overwritten by the ninth
  send_tracker_restore(s, "done-0");
  send_tracker_restore(s, "");
  ASSERT_EQ(1, s->tracker_count);
  EXPECT_EQ(1, s->trackers[0].stored_at_core);
  EXPECT_EQ(1, s->trackers[0].poll_now);
  EXPECT_STREQ("Checking the saved send after Ombrix closed.", s->trackers[0].status_text);
}

TEST(SendTracking, ProgressSteps) {
  struct Case {
    const char* phase;
    const char* text;
    int32_t done, servers, upload, stage, task;
    int32_t step, percent;
    const char* line;
  } cases[] = {
      {"uploading", "", 2, 4, 0, 0, 0, 1, 37, "Uploading to Ombrix servers: 2 of 4 done"},
      {"Uploading", "", 4, 4, 0, 0, 0, 2, 62, "Committing the message on the Ombrix servers"},
      {"", "", 0, 0, 0, 0, 95, 3, 87, "Notifying the recipient"},
      {"upload", "", 0, 0, 80, 0, 0, 1, 45, "Uploading to Ombrix servers"},
      {"", "Staging files", 0, 0, 0, 140, 0, 0, 25, "Preparing the message (100%)"},
      {"", "FINALIZING", 0, 0, 0, 0, 0, 2, 62, "Committing the message on the Ombrix servers"},
      {"tell", "", 0, 0, 0, 0, 0, 3, 87, "Notifying the recipient"},
      {"", "", 0, 0, 0, 0, 0, 0, 0, "Preparing the message"},
      {"preparing", "Staging attachment 2 of 2", 0, 0, 0, 50, 0, 0, 12, "Preparing the message (50%)"},
      // A send waiting for its next attempt says so, with the core's reason.
      {"uploading", "Waiting to retry in 2 min: File 1 was stored on 0 of 12 servers; 11 needed.", 0, 12, 0, 0, 0,
       1, 25, "Waiting to retry in 2 min: File 1 was stored on 0 of 12 servers; 11 needed."},
      // The wait of a durable send is its upload's (its message is prepared),
      // whatever phase word the task last had.
      {"", "Waiting to retry in 1 min: File 1 was stored on 0 of 12 servers; 11 needed.", 0, 12, 0, 0, 0, 1, 25,
       "Waiting to retry in 1 min: File 1 was stored on 0 of 12 servers; 11 needed."},
      {"preparing", "Waiting to retry in 1 min: the Ombrix servers could not be reached (code 3)", 3, 12, 0, 0, 0, 1,
       31, "Waiting to retry in 1 min: the Ombrix servers could not be reached (code 3)"},
      // A poll's share of the servers holding the files placed so far (the
      // message, not yet the large attachment) leaves the task's own phase
      // to say where the send is: one figure from poll to poll.
      {"staging", "Staging attachment stripes", 12, 12, 0, 96, 100, 0, 24, "Preparing the message (96%)"},
      {"preparing", "Staging attachment 1 of 1", 0, 0, 0, 96, 100, 0, 24, "Preparing the message (96%)"},
      {"uploading", "Uploading object-transfer stripes", 3, 12, 40, 0, 100, 1, 35,
       "Uploading to Ombrix servers: 3 of 12 done"},
  };
  for (const Case& c : cases) {
    SendProgress p{};
    std::snprintf(p.phase, sizeof p.phase, "%s", c.phase);
    std::snprintf(p.text, sizeof p.text, "%s", c.text);
    p.servers_completed = c.done;
    p.server_count = c.servers;
    p.upload_percent = c.upload;
    p.stage_percent = c.stage;
    p.task_progress = c.task;
    int32_t percent = -1;
    char line[128];
    EXPECT_EQ(c.step, send_progress_step(&p, &percent, line, sizeof line)) << c.phase << c.text;
    EXPECT_EQ(c.percent, percent) << c.phase << c.text;
    EXPECT_STREQ(c.line, line);
  }
  int32_t percent = -1;
  char line[64];
  EXPECT_EQ(0, send_progress_step(nullptr, &percent, line, sizeof line));
  EXPECT_EQ(0, percent);
  EXPECT_STREQ("Preparing the message", line);
  EXPECT_STREQ("Committing", send_phase_name(2));
  EXPECT_STREQ("Preparing", send_phase_name(9));
}

// A send of three files as its polls tell it: each file's upload starts from
// 0 with its own servers. The percent only grows, and the message commits
// only once the last file's servers are done.
TEST(SendTracking, AnUploadOfSeveralFilesOnlyMovesForward) {
  struct Poll {
    int32_t file, done, upload;
    const char* text;
  } polls[] = {
      {0, 0, 10, "Uploading object-transfer stripes"},
      {0, 12, 100, "Uploading object-transfer stripes"},
      {0, 12, 100, "Uploading file 2/3 with Object Transfer v1"},
      {1, 0, 0, "Uploading object-transfer stripes"},
      {1, 6, 80, "Uploading object-transfer stripes"},
      {1, 12, 100, "Uploading file 3/3 with Object Transfer v1"},
      {2, 0, 8, "Uploading object-transfer stripes"},
      {2, 12, 100, "Uploading object-transfer stripes"},
  };
  int32_t before = 0, step = 0;
  for (const Poll& poll : polls) {
    SendProgress p{};
    std::snprintf(p.phase, sizeof p.phase, "%s", "uploading");
    std::snprintf(p.text, sizeof p.text, "%s", poll.text);
    p.servers_completed = poll.done;
    p.server_count = 12;
    p.upload_percent = poll.upload;
    p.file_index = poll.file;
    p.file_count = 3;
    int32_t percent = -1;
    step = send_progress_step(&p, &percent, nullptr, 0);
    EXPECT_GE(percent, before) << "file " << poll.file << ", " << poll.done << " servers, " << poll.upload << "%";
    EXPECT_EQ(poll.file == 2 && poll.done == 12 ? 2 : 1, step) << "file " << poll.file << ", " << poll.done;
    before = percent;
  }
  EXPECT_EQ(62, before);
}

// The polls of a large attachment's send as the window met them: a line
// between the steps without a phase, a staging line after the upload began,
// an upload that starts from a lower share. What Compose and the closing
// notice show never goes back.
TEST(SendTracking, ThePercentShownOnlyMovesForward) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  test_sending_form(s, "Film");
  s->send_job = 0;
  const struct {
    const char* phase;
    const char* text;
    int32_t stage, upload, done;
  } polls[] = {
      {"preparing", "Staging attachment 1 of 1", 96, 0, 0},
      {"", "Validated 3 file(s) for upload", 0, 0, 0},
      {"staging", "Staging attachment stripes", 100, 0, 0},
      {"uploading", "Uploading object-transfer stripes", 0, 28, 0},
      {"uploading", "Uploading object-transfer stripes", 0, 24, 1},
  };
  int32_t before = 0;
  for (const auto& poll : polls) {
    SendProgress progress{};
    std::snprintf(progress.phase, sizeof progress.phase, "%s", poll.phase);
    std::snprintf(progress.text, sizeof progress.text, "%s", poll.text);
    progress.stage_percent = poll.stage;
    progress.upload_percent = poll.upload;
    progress.servers_completed = poll.done;
    progress.server_count = 12;
    progress.file_count = 3;
    send_tracker_progress(s, 11, &progress);
    int32_t percent = -1;
    send_progress_step(&s->send_progress, &percent, nullptr, 0);
    EXPECT_GE(percent, before) << poll.text << " " << poll.stage << " " << poll.upload;
    before = percent;
  }
  EXPECT_EQ(27, before);
}

// Opening Compose on a closed sending form moves its send to the sending pane;
// the tracker is then polled by countdown.
TEST(SendTracking, LeftBehindSendBecomesATrackerPolledByCountdown) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  test_sending_form(s, "Retry me");
  s->compose_open = 0;
  s->send_request = 0;
  s->send_job = 21;
  compose_open(s);
  EXPECT_EQ(1, s->compose_open);
  EXPECT_STREQ("", s->compose_subject);
  EXPECT_EQ(0, s->compose_busy);
  ASSERT_EQ(1, s->tracker_count);
  SendTracker* t = &s->trackers[0];
  EXPECT_STREQ("T1", t->task_id);
  EXPECT_EQ(1, t->poll_in_flight);
  EXPECT_EQ(21, t->poll_job);

  // The running compose job's pending answer goes to the tracker.
  auto pending = send_result(JOB_KIND_SEND, CORE_CODE_BUSY, "T1");
  std::snprintf(pending->send.send_text, sizeof pending->send.send_text, "%s", "Send pending: retrying 3 servers");
  send_result_apply(s, pending.get());
  EXPECT_EQ(0, t->poll_in_flight);
  EXPECT_EQ(SEND_POLL_SLOW_MS, t->countdown_ms);
  EXPECT_STREQ("", s->compose.gui_tag);  // the new form does not follow it
  send_tracker_tick(s, 9999);
  EXPECT_EQ(0, t->poll_now);
  send_tracker_tick(s, 1);
  EXPECT_EQ(1, t->poll_now);

  // A plain pending poll brings it back to the fast countdown.
  t->poll_now = 0;
  t->poll_in_flight = 1;
  auto poll = send_result(JOB_KIND_SEND_STEP, CORE_CODE_BUSY, "T1");
  std::snprintf(poll->send.send_text, sizeof poll->send.send_text, "%s", "Uploading");
  send_result_apply(s, poll.get());
  EXPECT_EQ(SEND_POLL_FAST_MS, t->countdown_ms);

  // Delivered: remembered, toasted, removed.
  auto done = send_result(JOB_KIND_SEND_STEP, CORE_CODE_DONE, "T1");
  send_result_apply(s, done.get());
  EXPECT_EQ(0, s->tracker_count);
  EXPECT_STREQ("Sent: Retry me", s->toast);
  EXPECT_EQ(0, s->sends_in_progress);
  send_tracker_restore(s, "T1");
  EXPECT_EQ(0, s->tracker_count);
}

TEST(SendTracking, StopConfirmationForAFinishedSendSaysAlreadyDelivered) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  send_tracker_restore(s, "T9");
  s->trackers[0].message.send_flag = 1;
  std::snprintf(s->trackers[0].message.subject, sizeof s->trackers[0].message.subject, "%s", "Plan");
  send_stop_ask(s, 0);
  EXPECT_EQ(1, s->stop_dialog_open);
  EXPECT_STREQ(
      "Stop sending 'Plan'? The copies already uploaded will be deleted from the servers and the message goes back "
      "to Drafts. Storage fees already paid are not refunded.",
      s->stop_dialog_text);
  s->trackers[0].poll_now = 0;
  s->trackers[0].poll_in_flight = 1;
  auto done = send_result(JOB_KIND_SEND_STEP, CORE_CODE_DONE, "T9");
  send_result_apply(s, done.get());
  ASSERT_EQ(0, s->tracker_count);
  send_stop_confirmed(s);
  EXPECT_STREQ("Already delivered", s->toast);
  EXPECT_EQ(0, s->stop_dialog_open);
}

// A send that finished while Compose polled it says it was sent; the core's
// "Already delivered" is shown only when a stop was asked for it.
TEST(SendTracking, AFinishedSendToastsSentNotAlreadyDelivered) {
  struct Case {
    const char* subject;
    int32_t stop;
    const char* toast;
  } cases[] = {
      {"Plan", 0, "Sent: Plan"},
      {"", 0, "Sent"},  // a record without a subject, and no other label from the core
      {"Plan", 1, "Already delivered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toast);
    TestAppState state = test_app_state();
    AppState* s = state.get();
    test_sending_form(s, "Plan");
    std::snprintf(s->compose.subject, sizeof s->compose.subject, "%s", c.subject);
    if (c.stop) s->compose.gui_words[SEND_WORD_CONTROL] |= SEND_CONTROL_STOP;
    ScriptedCore core;
    CoreOps ops{};
    scripted_core_fill(&core, &ops);
    core.answers["send_pending_text"] = {CORE_CODE_DONE, "Already delivered"};
    core.pending_record.delivered = 1;  // the core's record of a delivered task is otherwise empty
    auto r = std::make_unique<JobResult>();
    ASSERT_EQ(CORE_CODE_DONE, job_run_send(&ops, &s->compose, nullptr, r.get()));
    send_result_apply(s, r.get());
    EXPECT_STREQ(c.toast, s->toast);
    EXPECT_EQ(0, s->compose_busy);
    EXPECT_EQ(0, s->compose_open);
  }
}

TEST(SendTracking, FailedUnstoredTrackerReturnsToComposeWhenFree) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  test_sending_form(s, "Lost");
  text_field_set_text(&s->compose_payment_field, "750");
  ASSERT_EQ(1, compose_build_and_validate(s, 0));  // the record as the send carried it
  std::snprintf(s->compose.gui_tag, sizeof s->compose.gui_tag, "%s", "T1");
  s->compose_open = 0;
  s->send_request = 0;
  s->send_job = 5;
  compose_open(s);  // moved to a tracker; a new empty form is open
  ASSERT_EQ(1, s->tracker_count);
  auto failed = send_result(JOB_KIND_SEND, CORE_CODE_FAILED, "T1");
  std::snprintf(failed->send.send_text, sizeof failed->send.send_text, "%s", "No servers");
  send_result_apply(s, failed.get());
  ASSERT_EQ(1, s->tracker_count);  // Compose is open: it waits
  EXPECT_STREQ("Send failed: No servers. It opens in Compose when the form is free.", s->toast);
  s->compose_open = 0;
  send_tracker_tick(s, 16);
  EXPECT_EQ(0, s->tracker_count);
  EXPECT_STREQ("Lost", s->compose_subject);
  EXPECT_STREQ("750", s->compose_payment);
  EXPECT_STREQ("No servers", status(s));
  EXPECT_EQ(1, s->compose_status_kept);
}

void job_done(AppState* state, JobResult* result) {
  UiEvent event{};
  event.kind = UI_EVENT_JOB_DONE;
  event.args.job_done.sequence = 11;
  event.args.job_done.status = result->status;
  event.args.job_done.result = result;
  event.args.job_done.kind = result->kind;
  ui_event_dispatch(state, &event);
}

// Send pressed on a form to `to` ("Both"), with the contacts loaded.
void send_both(AppState* s, const char* to) {
  s->contacts_loaded = 1;
  compose_open(s);
  text_field_set_text(&s->compose_to_field, to);
  text_field_set_text(&s->compose_subject_field, "Both");
  UiEvent send{};
  send.kind = UI_EVENT_SEND;
  compose_event_handle(s, &send);
}

// A send one recipient refused for good: whether Compose followed it to its
// end or the form was closed and the sending pane did, the message comes back
// failed to the refused recipient alone (sending again must not mail the
// reached one twice), and the save-recipient card is never offered for an
// address the message did not reach.
TEST(SendTracking, APartlyRefusedSendComesBackToComposeForTheRefusedAlone) {
  const char* kLine = "Send incomplete: 1/2 recipients accepted; Sent copy saved. Not reached: 9.9.9@bit (refused)";
  // 0 Compose open; 1 closed during the send; 2 closed, and the sending pane
  // took the core's stored copy of the send before it ended.
  for (int32_t closed : {0, 1, 2}) {
    SCOPED_TRACE(closed == 2 ? "stored at the core" : closed ? "Compose closed during the send" : "Compose open");
    TestAppState state = test_app_state();
    AppState* s = state.get();
    send_both(s, "5@bit, 9.9.9@bit");
    ASSERT_EQ(1, s->send_request);
    s->send_request = 0;
    s->send_job = 11;
    auto pending = send_result(JOB_KIND_SEND, CORE_CODE_BUSY, "T1");
    job_done(s, pending.get());
    ASSERT_STREQ("T1", s->compose.gui_tag);
    if (closed) {
      s->send_request = 0;
      s->send_job = 11;
      compose_close(s);
      ASSERT_EQ(1, s->tracker_count);
      ASSERT_EQ(0, s->compose_open);
    }
    if (closed == 2) {
      SendTracker* t = &s->trackers[0];
      t->message.attachment_count = 1;
      std::snprintf(t->message.attachment_paths[0], sizeof t->message.attachment_paths[0], "%s", "/files/plan.txt");
      auto stored = send_result(JOB_KIND_SEND, CORE_CODE_BUSY, "T1");
      stored->send.pending_record_read = 1;
      std::snprintf(stored->send.restored.to, sizeof stored->send.restored.to, "%s", "5@bit, 9.9.9@bit");
      std::snprintf(stored->send.restored.subject, sizeof stored->send.restored.subject, "%s", "Both");
      job_done(s, stored.get());
      ASSERT_EQ(1, t->stored_at_core);
      t->poll_in_flight = 1;
    }
    auto failed = send_result(closed == 2 ? JOB_KIND_SEND_STEP : JOB_KIND_SEND, CORE_CODE_FAILED, "T1");
    std::snprintf(failed->send.send_text, sizeof failed->send.send_text, "%s", kLine);
    std::snprintf(failed->send.refused_to, sizeof failed->send.refused_to, "%s", "9.9.9@bit");
    job_done(s, failed.get());
    send_tracker_tick(s, 16);
    EXPECT_EQ(0, s->tracker_count);
    EXPECT_STREQ("9.9.9@bit", s->compose_to);
    EXPECT_STREQ("Both", s->compose_subject);
    EXPECT_STREQ(kLine, status(s));
    EXPECT_EQ(1, s->compose_status_kept);
    EXPECT_EQ(0, s->recipient_prompt_active);
    if (closed == 2) EXPECT_EQ(1, s->compose_attachment_count);
  }

  // Had the send been read as done with a refusal, the card still offers only
  // the reached recipient.
  TestAppState state = test_app_state();
  AppState* s = state.get();
  send_both(s, "9.9.9@bit, 5@bit");
  auto done = send_result(JOB_KIND_SEND, CORE_CODE_DONE, "T1");
  std::snprintf(done->send.refused_to, sizeof done->send.refused_to, "%s", "9.9.9@bit");
  job_done(s, done.get());
  EXPECT_EQ(1, s->recipient_queue_length);
  ASSERT_EQ(1, s->recipient_prompt_active);
  EXPECT_STREQ("5@bit", s->recipient_queue[0]);
}

// A send that starts waiting to retry has just seen the nodes fail: the
// status bar's count is asked for again then, once per wait, whether Compose
// or the sending pane follows the send.
TEST(SendTracking, AWaitToRetryAsksForAFreshNodeCountOncePerWait) {
  const char* kWait = "Waiting to retry in 1 min: Not stored on: KALDU 0 (no response), KALDU 1 (no response)";
  for (int32_t closed : {0, 1}) {
    SCOPED_TRACE(closed ? "sending pane" : "Compose");
    TestAppState state = test_app_state();
    AppState* s = state.get();
    test_sending_form(s, "Offline");
    if (closed) {
      s->send_request = 0;
      s->send_job = 11;
      compose_close(s);
      ASSERT_EQ(1, s->tracker_count);
    }
    // Compose takes the send's own line from its progress, the sending pane
    // from its polls.
    const auto poll = [&](const char* text) {
      s->health_request = 0;
      if (!closed && std::strstr(text, "Waiting") == nullptr) {
        SendProgress progress{};
        std::snprintf(progress.text, sizeof progress.text, "%s", text);
        send_tracker_progress(s, 11, &progress);
        return s->health_request;
      }
      if (closed) {
        s->trackers[0].poll_now = 0;
        s->trackers[0].poll_in_flight = 1;
      } else {
        s->send_request = 0;
        s->send_job = 11;
      }
      auto pending = send_result(closed ? JOB_KIND_SEND_STEP : JOB_KIND_SEND, CORE_CODE_BUSY, "T1");
      pending->send.pending_record_read = 1;
      std::snprintf(pending->send.send_text, sizeof pending->send.send_text, "%s", text);
      send_result_apply(s, pending.get());
      return s->health_request;
    };
    EXPECT_EQ(0, poll("Uploading: 0 of 5 servers"));
    EXPECT_EQ(1, poll(kWait));
    EXPECT_EQ(0, poll(kWait));  // the same wait
    EXPECT_EQ(0, poll("Uploading: 0 of 5 servers"));
    EXPECT_EQ(1, poll(kWait));  // the retry failed again
  }
}

TEST(SendTracking, QuitWaitsForTheComposeJob) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  s->running = 1;
  test_sending_form(s);
  app_quit_request(s);
  EXPECT_EQ(1, s->running);
  EXPECT_EQ(1, s->quit_pending);
  EXPECT_EQ(0, compose_send_to_background(s));  // not moved while a quit waits
  // Past cancelling the send still runs in this process: the window waits.
  auto pending = send_result(JOB_KIND_SEND, CORE_CODE_BUSY, "T1");
  pending->send.past_cancelling = 1;
  send_result_apply(s, pending.get());
  EXPECT_EQ(1, s->running);
  auto view = std::make_unique<ViewModel>();
  view_model_build(s, view.get());
  EXPECT_EQ(1, view->closing_wait);
  auto done = send_result(JOB_KIND_SEND, CORE_CODE_DONE, "T1");
  send_result_apply(s, done.get());
  EXPECT_EQ(0, s->running);
}

// A close request while a send handed to a tracker still runs keeps the
// window with its closing notice; it closes when the send ends, or at once
// on a second request. A send waiting to retry does not hold it.
TEST(SendTracking, QuitWaitsForTrackedSendsOrASecondRequest) {
  enum Ending { kSendEnds, kSecondRequest, kWaitingToRetry };
  for (const Ending ending : {kSendEnds, kSecondRequest, kWaitingToRetry}) {
    SCOPED_TRACE(ending);
    TestAppState state = test_app_state();
    AppState* s = state.get();
    s->running = 1;
    test_sending_form(s, "Away");
    ASSERT_EQ(1, compose_send_to_background(s));
    ASSERT_EQ(0, s->compose_busy);
    ASSERT_EQ(1, s->tracker_count);
    if (ending == kWaitingToRetry) {
      std::snprintf(s->trackers[0].status_text, sizeof s->trackers[0].status_text, "%s",
                    "Waiting to retry in 1 min: no node answered");
      app_quit_request(s);
      EXPECT_EQ(0, s->running);
      continue;
    }
    app_quit_request(s);
    send_tracker_tick(s, 16);
    EXPECT_EQ(1, s->running);
    auto view = std::make_unique<ViewModel>();
    view_model_build(s, view.get());
    EXPECT_EQ(1, view->closing_wait);
    if (ending == kSecondRequest) {
      app_quit_request(s);
      EXPECT_EQ(0, s->running);
      continue;
    }
    s->trackers[0].poll_now = 0;
    s->trackers[0].poll_in_flight = 1;
    auto done = send_result(JOB_KIND_SEND_STEP, CORE_CODE_DONE, "T1");
    send_result_apply(s, done.get());
    EXPECT_EQ(0, s->tracker_count);
    send_tracker_tick(s, 16);
    EXPECT_EQ(0, s->running);
  }
}

void no_sleep(int32_t) {}

// A send held by a full queue while a lock wipes the form: once a slot frees
// it is queued, a tracker follows it and the form is free.
TEST(SendTracking, SendQueuedAfterItsFormDiedGoesToATracker) {
  ScriptedCore core;
  CoreOps ops{};
  scripted_core_fill(&core, &ops);
  scripted_core_send_finishes(&core, "T7");
  job_set_sleep_hook(no_sleep);
  TestAppState state = test_app_state();
  AppState* s = state.get();
  s->contacts_list_request = 0;
  JobSystem* system = job_system_create(&ops, nullptr);
  ASSERT_NE(nullptr, system);

  scripted_core_block(&core, "sync_now");
  for (int i = 0; i < JOB_SLOT_COUNT; i++) ASSERT_NE(0, job_submit_buffer(system, JOB_KIND_INBOX_SYNC, nullptr, 0));
  ASSERT_TRUE(scripted_core_wait_entered(&core, "sync_now", 1));

  test_compose_send(s, "Held");
  auto frame = [&] { frame_test_run(s, system, 0); };
  frame();
  ASSERT_EQ(1, s->send_retry_held);
  std::memset(&s->compose, 0, sizeof s->compose);  // as a lock leaves it
  s->compose_open = 0;

  scripted_core_release(&core, "sync_now");
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->tracker_count == 1 && s->send_retry_held == 0;
  }));
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_EQ(0, s->send_request);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->tracker_count == 0;
  }));
  EXPECT_STREQ("Sent: Held", s->toast);
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_EQ(0, s->compose_open);
  EXPECT_EQ(1, scripted_core_calls(&core, "send_message"));

  EXPECT_EQ(0, job_system_destroy(system));
  job_set_sleep_hook(nullptr);
}

}  // namespace

// A cancel that stopped the send and saved the message to Drafts leaves the
// form free: the draft's row then opens in Compose, not read-only.
TEST(SendTracking, AStopSavedToDraftsFreesTheFormForTheDraft) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  test_sending_form(s, "Plan");
  UiEvent cancel{};
  cancel.kind = UI_EVENT_SEND_CANCEL;
  send_pane_event_handle(s, &cancel);
  auto stopped = send_result(JOB_KIND_SEND, CORE_CODE_FAILED, "T1");
  stopped->send.pending_record_read = 1;
  stopped->send.restored.saved_as_draft = 1;
  send_result_apply(s, stopped.get());
  EXPECT_EQ(0, s->compose_open);
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_EQ(0, compose_is_sending(s));
  EXPECT_EQ(0, s->send_cancel_state);
  EXPECT_EQ(0, s->send_job);
  EXPECT_NE(nullptr, std::strstr(s->toast, "Stopped: saved to Drafts")) << s->toast;
  // A poll answered before the stop arrives after it: the send is over.
  auto late = send_result(JOB_KIND_SEND, CORE_CODE_BUSY, "T1");
  std::snprintf(late->send.send_text, sizeof late->send.send_text, "%s", "Waiting to retry in 1 min");
  send_result_apply(s, late.get());
  EXPECT_EQ(0, s->compose_busy);
  EXPECT_EQ(0, s->send_request);
  EXPECT_EQ(0, compose_is_sending(s));

  std::unique_ptr<MessageDetail> draft(new MessageDetail());
  draft->id = 77;
  std::snprintf(draft->to, sizeof draft->to, "9@kilo");
  std::snprintf(draft->subject, sizeof draft->subject, "Plan");
  compose_load_message(s, draft.get());
  EXPECT_EQ(1, s->compose_open);
  EXPECT_EQ(77, s->compose_draft_id);
  EXPECT_STREQ("Plan", s->compose_subject);
}
