/*
 * Checks that an install waits for running transfers, that keeping the current version stops a
 * download, which toast or status a result leads to, and when the help form is sent, refused or
 * emptied. Many tests click as a user would, let frames run and then read AppState. The tables of
 * job results instead build a JobResult by hand and pass it straight to the apply function. A
 * blocked core call holds a job open where a test has to act in the middle of it.
 */
#include "gui/updates_help.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/frame_test_support.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"

namespace {

// Atomic because the hook may be called from a job thread while the test reads the count.
std::atomic<int32_t> g_update_cancels{0};

// Counts positive requests, which the tests take as orders to cancel; other calls pass uncounted.
// The outputs are left untouched.
int32_t counting_update_hook(int32_t request, int32_t*, int64_t*, int64_t*) {
  if (request > 0) g_update_cancels++;
  return 0;
}

// A negative answer says that the transfer list could not be read, which is how a test reaches
// transfer_check_failed and with it "install anyway".
std::atomic<int32_t> g_transfer_answer{1};

int32_t scripted_transfer_check(int32_t* count, char* text, size_t size) {
  *count = 0;
  str_copy_bounded(text, size, g_transfer_answer.load() < 0 ? "transfer list unreadable" : "");
  return g_transfer_answer.load();
}

// Updates and the help form over the scripted core: UI events through the
// dispatcher, jobs through the request table and the job system, results back
// through the ring, one frame at a time.
class UpdatesHelp : public ScriptedJobLoop {
 protected:
  void SetUp() override {
    // These globals outlive a test, so they start afresh here. The identity goes into the scripted
    // core before the base class sets up the loop on top of it.
    g_transfer_answer = 1;
    g_update_cancels = 0;
    str_copy_bounded(core.identity.address, sizeof core.identity.address, "7@kilo");
    core.identity.class_code = 3;
    ScriptedJobLoop::SetUp();
  }
  // The first frame's contact load is not under test.
  void script_state() override { s->contacts_list_request = 0; }
  void TearDown() override {
    // A failed ASSERT leaves the test body before its own release. Without this one a job could
    // stay blocked in the core while the base class tries to shut the loop down.
    for (const char* slot : {"send_message", "update_download"}) scripted_core_release(&core, slot);
    ScriptedJobLoop::TearDown();
    // The hooks are shared by the whole process. They are taken away after the loop has been torn
    // down, so that no running job loses its hook halfway and the next test begins without them.
    job_set_update_progress_hook(nullptr);
    job_set_transfer_check(nullptr);
  }
  // An offer with a newer version, already downloaded and verified.
  void offer(int32_t staged) {
    core.update_info.update_available = 1;
    core.update_info.staged_available = staged;
    str_copy_bounded(core.update_info.message, sizeof core.update_info.message, "Ombrix 2.0 is out");
    // -2 says the start-up check is over, so the click below counts as a manual check and no
    // automatic one gets in between.
    s->update_countdown_ms = -2;
    click(UI_EVENT_UPDATE, 0);
    settle();
    // An ASSERT in a helper returns from the helper alone; the calling test goes on, though it is
    // marked as failed.
    ASSERT_EQ(1, s->update_info_known);
  }
  // Fills the form directly, without the dialog or its merging. The count must not exceed
  // APP_HELP_FILES, as nothing here caps it.
  void help_files(int32_t count) {
    s->help_file_count = count;
    for (int32_t i = 0; i < count; i++) std::snprintf(s->help_files[i], sizeof s->help_files[i], "/tmp/log%d.txt", i);
  }
};

// Clicks "install now" twice, first with a send under way and then after it has ended, to show
// that the transfer check decides between staying open and closing.
TEST_F(UpdatesHelp, InstallNowDuringARunningSendKeepsTheProgramRunning) {
  offer(1);
  // The core takes the send and reports it uploading until told otherwise.
  core.send_task_id = "T9";
  // A default TaskStatus reads as unfinished, so the send stays in progress until state 1 is
  // scripted further down.
  core.task_reads = {{CORE_CODE_DONE, TaskStatus{}}};
  click(UI_EVENT_COMPOSE);
  type(FOCUS_COMPOSE_TO, "9@kilo");
  type(FOCUS_COMPOSE_SUBJECT, "Minutes");
  type(FOCUS_COMPOSE_BODY, "See you at ten.");
  click(UI_EVENT_SEND);
  // Once the core has been asked about the task, the send is past its request and is being
  // followed, which is the stage this test needs.
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return scripted_core_calls(&core, "task_status") > 0;
  }));
  ASSERT_EQ(1, sends_in_progress(s));

  click(UI_EVENT_UPDATE, 2);
  EXPECT_STREQ("Checking transfers...", s->update_status);
  // Both fields have to be 0: the request alone would also read 0 while the check is still
  // running, and the busy mark alone before it has begun.
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->transfer_check_request == 0 && s->transfer_check_busy == 0;
  }));
  // The check found the open send, so the program neither closes nor marks an install. The 1 in
  // the status text is that one send.
  EXPECT_EQ(1, s->running);
  EXPECT_EQ(0, s->install_now);
  EXPECT_STREQ("Waiting for 1 transfers. Choose Update now to retry, or keep current Ombrix.", s->update_status);

  // Once the send is over the same click closes the program to install.
  {
    TaskStatus finished{};
    finished.state = 1;
    // Job threads may be reading task_reads while the loop runs, so the answer is swapped under
    // the core's lock.
    std::lock_guard<std::mutex> hold(core.lock);
    core.task_reads = {{CORE_CODE_DONE, finished}};
  }
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return sends_in_progress(s) == 0;
  }));
  click(UI_EVENT_UPDATE, 2);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return s->transfer_check_busy == 0 && s->transfer_check_request == 0;
  }));
  // The two fields change together: install_now asks for the staged update and running = 0 brings
  // on the shut-down that launches it.
  EXPECT_EQ(1, s->install_now);
  EXPECT_EQ(0, s->running);
}

// A failed transfer check opens "install anyway", but a running attachment download must still
// hold it back.
TEST_F(UpdatesHelp, InstallAnywayWaitsWhileAnAttachmentDownloadRuns) {
  offer(1);
  job_set_transfer_check(scripted_transfer_check);
  g_transfer_answer = -1;
  click(UI_EVENT_UPDATE, 2);
  settle();
  ASSERT_EQ(1, s->transfer_check_failed);
  ASSERT_EQ(1, s->install_pending);

  s->downloads[2].state = 1;  // running
  click(UI_EVENT_UPDATE, 4);
  EXPECT_EQ(0, s->install_now);
  EXPECT_EQ(1, s->running);

  // The refused click left install_pending and transfer_check_failed as they were, so the same
  // click works once the slot is no longer running, with no new check.
  s->downloads[2].state = 2;  // saved
  click(UI_EVENT_UPDATE, 4);
  EXPECT_EQ(1, s->install_now);
  EXPECT_EQ(0, s->running);
}

TEST_F(UpdatesHelp, KeepCurrentDuringADownloadCancelsIt) {
  offer(0);
  job_set_update_progress_hook(counting_update_hook);
  // Blocking the call keeps the download in flight, so the cancel cannot arrive after it has
  // finished.
  scripted_core_block(&core, "update_download");
  click(UI_EVENT_UPDATE, 1);
  EXPECT_EQ(1, s->update_busy);
  frame();
  ASSERT_TRUE(scripted_core_wait_entered(&core, "update_download", 1));
  // Counting from here leaves out whatever the hook saw before the click.
  const int32_t cancels_before = g_update_cancels.load();

  click(UI_EVENT_UPDATE, 3);
  EXPECT_STREQ("Update cancelled; keeping current installation.", s->update_status);
  EXPECT_EQ(1, s->update_declined);
  // The click just leaves a cancel request in the state; it takes a frame to pass it on to the job
  // system.
  frame();
  EXPECT_EQ(cancels_before + 1, g_update_cancels.load()) << "the download was told to stop";
  bool slot_cancelled = false;
  // Free slots are skipped because they may still carry the kind of an earlier job.
  for (const JobSlot& slot : system->slots)
    if (slot.kind == JOB_KIND_UPDATE_DOWNLOAD && slot.state.load() != JOB_STATE_FREE)
      slot_cancelled = slot.cancel_requested.load() != 0;
  EXPECT_TRUE(slot_cancelled);
  // The job has to return before update_busy can drop: its result clears the mark, not the click
  // that cancelled it.
  scripted_core_release(&core, "update_download");
  settle();
  EXPECT_EQ(0, s->update_busy);
}

// With update_busy at 0 the click returns before it would set a cancel or a status text, yet the
// refusal is still recorded.
TEST_F(UpdatesHelp, KeepCurrentWithNothingRunningCancelsNothing) {
  offer(1);
  click(UI_EVENT_UPDATE, 3);
  EXPECT_EQ(0, s->job_cancel_request);
  EXPECT_STREQ("", s->update_status);
  EXPECT_EQ(1, s->update_declined);
}

// The core sends the same message in all four rows. The automatic check ignores it and uses its
// own wording, and just for a newer version; the manual check shows it whether or not there is
// one.
TEST_F(UpdatesHelp, CheckResultToasts) {
  struct Case {
    const char* name;
    int32_t automatic;
    int32_t newer;
    const char* toast;
  } cases[] = {
      {"automatic, nothing new", 1, 0, ""},
      {"automatic, newer", 1, 1, "A newer Ombrix is available: see Settings > Software update"},
      {"manual, nothing new", 0, 0, "Ombrix is current"},
      {"manual, newer", 0, 1, "Ombrix is current"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core.update_info.update_available = c.newer;
    str_copy_bounded(core.update_info.message, sizeof core.update_info.message, "Ombrix is current");
    s->toast[0] = '\0';
    if (c.automatic) {
      // With 40 ms to go, a 16 ms frame leaves 24. The next frame of 30 ms uses that up, so the
      // check is sent and the countdown turns to -1.
      s->update_countdown_ms = 40;
      frame(16);
      EXPECT_EQ(40 - 16, s->update_countdown_ms);
      frame(30);  // the countdown runs out: the start-up check goes
      EXPECT_EQ(-1, s->update_countdown_ms);
    } else {
      s->update_countdown_ms = -2;
      click(UI_EVENT_UPDATE, 0);
    }
    settle();
    EXPECT_EQ(1, scripted_core_calls(&core, "update_check") > 0);
    EXPECT_STREQ(c.toast, s->toast);
    // Holds for both kinds of check: the automatic one moves from -1 to -2 when its result is
    // applied, and the manual one was at -2 all along.
    EXPECT_EQ(-2, s->update_countdown_ms);
    EXPECT_EQ(c.newer, s->update_info.update_available);
  }
}

// A failure is worded by the job's own message in update_status. No toast appears, as
// check_result_toast returns unless the status is done.
TEST_F(UpdatesHelp, FailedCheckWordsTheStatusOnly) {
  core.answers["update_check"] = {CORE_CODE_FAILED, "server unreachable"};
  s->update_countdown_ms = -2;
  click(UI_EVENT_UPDATE, 0);
  settle();
  EXPECT_STREQ("server unreachable", s->update_status);
  EXPECT_STREQ("", s->toast);
  EXPECT_EQ(0, s->update_busy);
}

// All rows report a staged package, so the outcome rests on the job's status and on
// update_declined alone. A declined download is still announced but starts no transfer check.
TEST_F(UpdatesHelp, VerifiedDownloadStartsTheTransferCheckUnlessDeclined) {
  struct Case {
    const char* name;
    CoreCode status;
    int32_t declined;
    int32_t check_started;
    const char* toast;
  } cases[] = {
      {"verified", CORE_CODE_DONE, 0, 1, "Update downloaded and verified"},
      {"verified, declined", CORE_CODE_DONE, 1, 0, "Update downloaded and verified"},
      // A failed download that still finds an older staged package is no news.
      {"failed", CORE_CODE_FAILED, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->update_declined = c.declined;
    // The first row leaves a request and a pending install behind, which would hide a wrong
    // outcome in the rows after it.
    s->transfer_check_request = 0;
    s->install_pending = 0;
    s->toast[0] = '\0';
    s->update_busy = 1;
    auto r = test_job_result(JOB_KIND_UPDATE_DOWNLOAD, c.status);
    r->update.check_valid = 1;
    r->update.info.update_available = 1;
    r->update.info.staged_available = 1;
    update_result_apply(s, r.get(), JOB_KIND_UPDATE_DOWNLOAD);
    EXPECT_EQ(0, s->update_busy);
    EXPECT_EQ(c.check_started, s->transfer_check_request);
    EXPECT_EQ(c.check_started, s->install_pending);
    EXPECT_STREQ(c.toast, s->toast);
    // Neither the message nor the section text is filled in here, so result_text falls back to its
    // general wording.
    if (c.status != CORE_CODE_DONE) {
      EXPECT_STREQ("Update step failed", s->update_status);
    }
  }
}

TEST_F(UpdatesHelp, SendsInProgressSeesEverySource) {
  struct Case {
    const char* name;
    std::function<void(AppState*)> set;
  } cases[] = {
      {"compose send", [](AppState* a) { a->compose_busy = 1; }},
      {"send request", [](AppState* a) { a->send_request = 1; }},
      {"download request", [](AppState* a) { a->download_request = 1; }},
      {"running download", [](AppState* a) { a->downloads[3].state = 1; }},
  };
  ASSERT_EQ(0, sends_in_progress(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each row means that the one source it sets must be enough by itself.
    auto fresh = test_app_state(&ops);
    c.set(fresh.get());
    EXPECT_EQ(1, sends_in_progress(fresh.get()));
  }
  // A draft save and a support message are not sends that an install cuts off.
  auto draft = test_app_state(&ops);
  draft->compose_busy = draft->compose_draft_saving = 1;
  EXPECT_EQ(0, sends_in_progress(draft.get()));
}

// The limit lies between three files and four. The row with blanks also has a file, which does not
// make up for the missing text.
TEST_F(UpdatesHelp, SendLogsChecksTextAndFileCount) {
  struct Case {
    const char* name;
    const char* text;
    int32_t files;
    int32_t confirm;
    const char* error;
  } cases[] = {
      {"no text", "", 0, 0, "Describe the bug or suggestion first, then send your logs with it"},
      {"blanks only", " \t\r\n", 1, 0, "Describe the bug or suggestion first, then send your logs with it"},
      {"three files", "It crashes on start", 3, 1, ""},
      {"four files", "It crashes on start", 4, 0,
       "Send logs allows at most 3 extra files. Remove files or send them separately."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text_field_set_text(&s->help_text_field, c.text);
    help_files(c.files);
    // The confirmation starts out open and the error holds old text, so the rows show that a
    // refusal hides the one and that a form in order clears the other.
    s->send_logs_confirm = 1;
    str_copy_bounded(s->help_error, sizeof s->help_error, "old");
    click(UI_EVENT_HELP, 0);
    EXPECT_EQ(c.confirm, s->send_logs_confirm);
    EXPECT_STREQ(c.error, s->help_error);
    // Confirm re-checks: a form changed under the dialog sends nothing.
    click(UI_EVENT_HELP, 1);
    EXPECT_EQ(c.confirm, s->support_busy);
    EXPECT_EQ(c.confirm, s->support_bundle_request);
    // No frame runs in this test, so the request is still waiting. Clearing it by hand keeps a job
    // from starting and keeps support_busy from blocking the next row.
    s->support_busy = s->support_bundle_request = 0;
    s->send_logs_confirm = 0;
  }
}

TEST_F(UpdatesHelp, ConfirmedLogsAreSentAndTheFormEmptied) {
  text_field_set_text(&s->help_text_field, "It crashes on start");
  help_files(2);
  click(UI_EVENT_HELP, 0);
  ASSERT_EQ(1, s->send_logs_confirm);
  click(UI_EVENT_HELP, 1);
  EXPECT_EQ(0, s->send_logs_confirm);
  // From here the package is built and sent by the jobs; the checks below look at what reached the
  // core and at the emptied form.
  settle();
  EXPECT_EQ(1, scripted_core_calls(&core, "support_bundle"));
  ASSERT_EQ(1u, core.sent.size());
  EXPECT_STREQ("It crashes on start", core.sent[0].body);
  EXPECT_EQ(3, core.sent[0].attachment_count) << "two files and the package";
  EXPECT_EQ(0, s->support_busy);
  EXPECT_STREQ("", s->help_text);
  EXPECT_EQ(0, s->help_file_count);
  EXPECT_STREQ("Support package sent. Thank you.", s->help_status);
  EXPECT_STREQ(s->help_status, s->toast);
}

// A busy status is good news only with a task id, which lets the queued send be followed. Without
// one it ends like a failure with no text.
TEST_F(UpdatesHelp, SupportPackageResults) {
  struct Case {
    const char* name;
    CoreCode status;
    const char* task_id;
    const char* text;
    int32_t followed;
    const char* help_status;
    const char* help_error;
  } cases[] = {
      {"queued with a task", CORE_CODE_BUSY, "task-9", "", 1, "Support message queued", ""},
      {"queued without a task", CORE_CODE_BUSY, "", "", 0, "", "Could not send logs"},
      {"failed", CORE_CODE_FAILED, "", "zip failed", 0, "", "zip failed"},
      {"failed, no text", CORE_CODE_FAILED, "", "", 0, "", "Could not send logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text_field_set_text(&s->help_text_field, "keep me");
    s->help_status[0] = s->help_error[0] = '\0';
    s->support_busy = 1;
    // The first row sets both fields to 1, so they are reset before each result is applied.
    s->support_message_pending = s->support_send_request = 0;
    auto r = test_job_result(JOB_KIND_SUPPORT_PACKAGE, c.status);
    str_copy_bounded(r->send.task_id, sizeof r->send.task_id, c.task_id);
    str_copy_bounded(r->message, sizeof r->message, c.text);
    support_result_apply(s, r.get());
    EXPECT_EQ(0, s->support_busy);
    EXPECT_EQ(c.followed, s->support_message_pending);
    EXPECT_EQ(c.followed, s->support_send_request);
    if (c.followed) {
      // The task id travels in the support record as its tag, which is what ties the follow-up to
      // the queued send.
      EXPECT_STREQ(c.task_id, s->support_compose.gui_tag);
    }
    EXPECT_STREQ(c.help_status, s->help_status);
    EXPECT_STREQ(c.help_error, s->help_error);
    EXPECT_STREQ("keep me", s->help_text) << "the form stays for a retry";
  }
}

// The help pane draws its notice as done and its error as a warning: a bug
// report that went out lands in the notice, one that failed in the error.
TEST_F(UpdatesHelp, SupportMessageResultsLandInTheNoticeOrTheError) {
  struct Case {
    const char* name;
    CoreCode status;
    const char* text;
    const char* notice;
    const char* error;
    const char* form_left;
  } cases[] = {
      {"sent", CORE_CODE_DONE, "", "Sent to support", "", ""},
      {"sent, said so", CORE_CODE_DONE, "Delivered to support", "Delivered to support", "", ""},
      {"refused", CORE_CODE_FAILED, "No servers answered", "", "No servers answered", "keep me"},
      {"failed, no text", CORE_CODE_FAILED, "", "", "Send failed", "keep me"},
  };
  std::unique_ptr<ViewModel> view(new ViewModel());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text_field_set_text(&s->help_text_field, "keep me");
    // A notice and an error are both in place beforehand, so a row passes only if its result fills
    // one of them and clears the other.
    str_copy_bounded(s->help_status, sizeof s->help_status, "Sending to Ombrix support.");
    str_copy_bounded(s->help_error, sizeof s->help_error, "old");
    s->support_message_pending = 1;
    auto r = test_job_result(JOB_KIND_SUPPORT_MESSAGE, c.status);
    str_copy_bounded(r->send.send_text, sizeof r->send.send_text, c.text);
    support_message_result_apply(s, r.get());
    // The mark drops after a failure too, since support_message_prepare refuses to build another
    // message while it is set.
    EXPECT_EQ(0, s->support_message_pending);
    // The view is filled from the state at this moment, so it has to be built after the result has
    // been applied.
    view_model_build(s, view.get());
    EXPECT_STREQ(c.notice, view->help_notice);
    EXPECT_STREQ(c.error, view->help_error);
    EXPECT_STREQ(c.form_left, s->help_text);
  }
}

// The click's choice picks the subject, while the user's own address picks the status line. The
// second row must also be recognised as the support mailbox; the third is a different one, so the
// message goes to support as usual.
TEST_F(UpdatesHelp, SupportMessageToOwnAddressSaysYourself) {
  struct Case {
    const char* own;
    int32_t choice;
    const char* subject;
    const char* status;
  } cases[] = {
      {SUPPORT_MAILBOX_ADDRESS, 3, "Ombrix bug report", "Sending to yourself (Ombrix support)."},
      {"1@GIGA", 4, "Ombrix suggestion", "Sending to yourself (Ombrix support)."},
      {"7@kilo", 3, "Ombrix bug report", "Sending to Ombrix support."},
  };
  // Messages pile up in core.sent over the rows, so each row expects one more than the last and
  // looks at the newest.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    str_copy_bounded(s->identity_address, sizeof s->identity_address, c.own);
    text_field_set_text(&s->help_text_field, "The list jumps");
    // A message that went out empties the form, so text and file are put back for every row.
    help_files(1);
    click(UI_EVENT_HELP, c.choice);
    EXPECT_STREQ(c.status, s->help_status);
    // Has to be read before settle(), because the result of the send clears the mark.
    EXPECT_EQ(1, s->support_message_pending);
    settle();
    ASSERT_EQ(++sent, core.sent.size());
    const ComposeRecord& message = core.sent.back();
    EXPECT_STREQ(SUPPORT_MAILBOX_ADDRESS, message.to);
    EXPECT_STREQ(c.subject, message.subject);
    EXPECT_STREQ("The list jumps", message.body);
    ASSERT_EQ(1, message.attachment_count);
    EXPECT_STREQ("/tmp/log0.txt", message.attachment_paths[0]);
    EXPECT_EQ(0, s->support_message_pending);
  }
}

// The form has no files either, which is why the blanks lead to a refusal: a single file would
// have been enough. The focus moves to the text field so the user can type at once.
TEST_F(UpdatesHelp, BlankBugReportAsksForAMessage) {
  text_field_set_text(&s->help_text_field, "  \n");
  click(UI_EVENT_HELP, 3);
  EXPECT_STREQ("Write a message or attach a file", s->help_error);
  EXPECT_EQ(FOCUS_HELP_TEXT, s->focus);
  EXPECT_EQ(0, s->support_message_pending);
  EXPECT_EQ(0, s->support_send_request);
}

TEST_F(UpdatesHelp, HelpFilesAreAddedAndRemoved) {
  click(UI_EVENT_HELP, 5);
  EXPECT_EQ(1, s->open_files_request);
  EXPECT_EQ(5, s->file_dialog_kind);

  // The dialog's answer is supplied by hand. Its kind has to be 5, or help_files_dialog_done
  // ignores the paths.
  test_file_dialog_done(s, 5, {"/tmp/f0", "/tmp/f1", "/tmp/f2"});
  ASSERT_EQ(3, s->help_file_count);

  click(UI_EVENT_HELP, 6, 0);
  ASSERT_EQ(2, s->help_file_count);
  EXPECT_STREQ("/tmp/f1", s->help_files[0]);
  EXPECT_STREQ("/tmp/f2", s->help_files[1]);
  // With two files left, index 2 is the first one past the end, and nothing may be removed.
  click(UI_EVENT_HELP, 6, 2);  // out of range
  EXPECT_EQ(2, s->help_file_count);

  help_files(APP_HELP_FILES);
  // The first click of this test left the request at 1. It is cleared so that the last check shows
  // a full form opening no dialog.
  s->open_files_request = 0;
  click(UI_EVENT_HELP, 5);
  EXPECT_STREQ("Attachment limit is 32 files", s->help_error);
  EXPECT_EQ(0, s->open_files_request);
}

}  // namespace
