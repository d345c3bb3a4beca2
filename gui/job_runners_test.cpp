/*
 * Drives the GUI's job runners against a scripted core and checks the status, texts and rows they
 * leave in a JobResult. Each test first loads the fake core with folders, task states or canned
 * answers, then calls a runner through the CoreOps table and reads the result, and in places what
 * the core recorded. Waiting runs on a virtual clock, so polls that last minutes finish at once.
 * Several tests reuse one result across calls, which also shows that a runner replaces what an
 * earlier call left there.
 */
#include "gui/job_runners.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// Runner waits in virtual time: the total the runners asked to sleep.
int64_t g_slept_ms = 0;
// The hook receives only a duration, so the running total has to live in a global that SetUp
// resets. Nothing really sleeps: a ten minute poll loop adds 600000 here and returns immediately.
void virtual_sleep(int32_t ms) { g_slept_ms += ms; }

// Shared fixture: `ops` is the function table the runners call and `core` holds the scripted state
// behind it. The table is filled once in SetUp, so a test can null a single slot in `ops` without
// touching the core, or change `core` later and have the next call see it.
class JobRunners : public ::testing::Test {
 protected:
  void SetUp() override {
    g_slept_ms = 0;
    job_set_sleep_hook(virtual_sleep);
    scripted_core_fill(&core, &ops);
    result.reset(new JobResult());
  }
  // Removing the hook keeps the virtual clock from leaking into tests outside this fixture. The
  // contact index is a separate heap block that deleting the JobResult would not release, so it is
  // freed here while `result` still exists; free accepts null, which covers tests that load no
  // contacts.
  void TearDown() override {
    job_set_sleep_hook(nullptr);
    std::free(result->contacts.index);
  }
  // Scripts the answer of one slot, keyed by the slot's name. Despite the name it can script
  // success too: the stored send test passes CORE_CODE_DONE with a text to supply a status line.
  void fail_slot(const char* slot, CoreCode code, const char* text = "") { core.answers[slot] = {code, text}; }
  // A wallet action of `action` whose core task is `task_id`, into `result`.
  int32_t wallet_action(uint32_t action, const char* task_id) {
    // The scripted core hands this id back when the action starts a task, so it must be set before
    // the runner is called.
    core.send_task_id = task_id;
    WalletActionRequest request{};
    request.action = action;
    return job_run_wallet_action(&ops, &request, result.get());
  }

  ScriptedCore core;
  CoreOps ops{};
  std::unique_ptr<JobResult> result;
};

TEST_F(JobRunners, RefreshKeepsThePageWhenIdentityFails) {
  core.folders[GUI_FOLDER_INBOX] = {scripted_message(1, 0, 100), scripted_message(2, 0, 90)};
  core.folder_rows.resize(6);
  // Identity is only one part of a refresh. Its failure decides the returned status and the
  // message, but the two inbox rows and six folder rows must still arrive, so the window does not
  // go blank over one failed call.
  fail_slot("identity_get", CORE_CODE_FAILED);
  EXPECT_EQ(CORE_CODE_FAILED, job_run_default(&ops, JOB_KIND_REFRESH, 0, 1, 0, 0, nullptr, nullptr, nullptr,
                                              result.get()));
  EXPECT_STREQ("identity failed", result->message);
  EXPECT_EQ(0, result->identity.valid);
  EXPECT_EQ(1, result->page.valid);
  EXPECT_EQ(2, result->page.row_count);
  EXPECT_EQ(6, result->folders.row_count);

  // The binding's last error text comes before the fixed text.
  core_binding_set_last_error(&core.header, "node 4 timed out");
  job_run_default(&ops, JOB_KIND_REFRESH, 0, 1, 0, 0, nullptr, nullptr, nullptr, result.get());
  EXPECT_STREQ("node 4 timed out", result->message);
  // Still 2 and not 4: the second refresh into the same result replaces the rows instead of
  // appending to them.
  EXPECT_EQ(2, result->page.row_count);
}

// Every runner answers an empty slot with status 2 and its "This client" text.
TEST_F(JobRunners, EmptySlotsAnswerUnavailable) {
  // One row per runner: `empty` nulls the slot it depends on and `run` calls it. Captureless
  // lambdas convert to plain function pointers, so runners that take extra arguments are wrapped
  // to fit the same signature.
  struct Case {
    const char* name;
    void (*empty)(CoreOps*);
    int32_t (*run)(const CoreOps*, JobResult*);
    const char* text;
  } cases[] = {
      {"wallets", [](CoreOps* o) { o->wallets_list = nullptr; }, job_run_wallets, "This client has no wallets"},
      {"balance", [](CoreOps* o) { o->wallet_balance = nullptr; }, job_run_balance, "This client has no wallet"},
      {"legacy", [](CoreOps* o) { o->legacy_wallet_scan = nullptr; }, job_run_legacy_scan,
       "This client cannot scan for old programs"},
      {"setup status", [](CoreOps* o) { o->status_snapshot = nullptr; }, job_run_setup_status,
       "This client has no setup status"},
      {"update check", [](CoreOps* o) { o->update_check = nullptr; }, job_run_update_check,
       "This client cannot check for updates"},
      {"lists", [](CoreOps* o) { o->hyl_list_get = nullptr; }, job_run_lists_get, "This client has no lists"},
      {"support", [](CoreOps* o) { o->support_bundle = nullptr; },
       [](const CoreOps* o, JobResult* r) { return job_run_support_package(o, nullptr, r); },
       "This client cannot build a support ZIP"},
      {"search", [](CoreOps* o) { o->messages_search = nullptr; },
       [](const CoreOps* o, JobResult* r) { return job_run_search(o, "x", r); }, "This client cannot search"},
      {"directory post", [](CoreOps* o) { o->directory_profile_post = nullptr; },
       [](const CoreOps* o, JobResult* r) {
         DirectoryProfile profile{};
         return job_run_directory_post(o, &profile, r);
       },
       "This client has no directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case keeps the slots emptied by earlier cases from staying empty, so
    // the text can only come from the slot under test.
    CoreOps table;
    scripted_core_fill(&core, &table);
    c.empty(&table);
    EXPECT_EQ(CORE_CODE_UNAVAILABLE, c.run(&table, result.get()));
    EXPECT_EQ(CORE_CODE_UNAVAILABLE, result->status);
    EXPECT_STREQ(c.text, result->message);
  }
}

// Trash mixes trashed messages and trashed notices into one newest-first stream.
TEST_F(JobRunners, TrashPageMergesNoticesAndMessages) {
  // 50 items, times 1..50: notices take every time divisible by 5 and 2 of
  // each other 5 (20 notices), messages the rest (30).
  std::vector<std::pair<int64_t, bool>> stream;  // (time, is notice), newest first
  for (int64_t t = 50; t >= 1; t--) {
    // Remainders 0 and 3 give two notices in each run of five times, so 50 items split into 20
    // notices and 30 messages, and the two kinds alternate unevenly across page borders.
    bool notice = t % 5 == 0 || t % 5 == 3;
    stream.push_back({t, notice});
    if (notice) {
      CoreNotificationRow row{};
      row.id = 1000 + t;
      row.sort_time = t;
      core.trashed.push_back(row);
    } else {
      core.folders[GUI_FOLDER_TRASH].push_back(scripted_message(static_cast<uint64_t>(t), GUI_FOLDER_TRASH, t));
    }
  }
  ASSERT_EQ(20u, core.trashed.size());
  ASSERT_EQ(30u, core.folders[GUI_FOLDER_TRASH].size());

  ASSERT_EQ(CORE_CODE_DONE, job_list_messages(&ops, GUI_FOLDER_TRASH, 3, 0, nullptr, nullptr, result.get()));
  std::vector<int64_t> got_messages, got_notices, want_messages, want_notices;
  // Page 3 with 16 items per page covers stream positions 32 to 47, which are times 18 down to 3.
  // That is 7 notices (18, 15, 13, 10, 8, 5, 3) and 9 messages. Paging the two sources separately
  // would give other rows, so this pins the merge to happen before the page is cut.
  for (int i = 32; i < 48; i++) (stream[i].second ? want_notices : want_messages).push_back(stream[i].first);
  for (int i = 0; i < result->page.row_count; i++) got_messages.push_back(result->page.rows[i].sort_time);
  for (int i = 0; i < result->trash.count; i++) got_notices.push_back(result->trash.rows[i].sort_time);
  EXPECT_EQ(want_messages, got_messages);
  EXPECT_EQ(want_notices, got_notices);
  EXPECT_EQ(1, result->trash.valid);
  EXPECT_EQ(1, result->page.valid);

  // A chip that excludes notices (starred required) lists messages only.
  ListOptions starred{};
  starred.starred = 1;
  ASSERT_EQ(CORE_CODE_DONE, job_list_messages(&ops, GUI_FOLDER_TRASH, 1, 0, &starred, nullptr, result.get()));
  EXPECT_EQ(0, result->trash.count);
  // The notice part stays valid with zero rows, so the form can tell "no notices to show" from
  // "notices were not loaded".
  EXPECT_EQ(1, result->trash.valid);
  EXPECT_EQ(16, result->page.row_count);
}

TEST_F(JobRunners, ListFallsBackToThePlainListForPageOne) {
  for (int i = 0; i < 20; i++) core.folders[GUI_FOLDER_INBOX].push_back(scripted_message(i + 1, 0, 100 - i));
  // With both the sorted and the query slot gone, only the plain list is left, and it can serve
  // page one alone. Page 2 is therefore answered with NOT_FOUND instead of repeating the first
  // rows.
  ops.messages_list_sorted = nullptr;
  ops.messages_query = nullptr;
  EXPECT_EQ(CORE_CODE_NOT_FOUND, job_list_messages(&ops, GUI_FOLDER_INBOX, 2, 0, nullptr, nullptr, result.get()));
  EXPECT_EQ(CORE_CODE_DONE, job_list_messages(&ops, GUI_FOLDER_INBOX, 1, 0, nullptr, nullptr, result.get()));
  EXPECT_EQ(16, result->page.row_count);
  // 20 messages exist but only 16 rows come back, and this path cannot learn the full count, so
  // the total is -1 for unknown rather than 16.
  EXPECT_EQ(-1, result->page.list_total);
}

// A tracked send whose task the core no longer knows, not cancellable: given up
// only after enough polls, with the text that fits what the core can tell.
TEST_F(JobRunners, LostSendGivesUpAfterItsPolls) {
  // `durable` is what the core can say about the stored request: -1 means it cannot tell, 0 means
  // it was not stored. An unknown state waits far longer (58 still busy, 59 gives up) than a known
  // one (10 and 11), because a wrong answer could lead to a second copy being sent.
  struct Case {
    int32_t durable;
    int32_t polls;
    int32_t status;
    const char* text;
  } cases[] = {
      {-1, 58, CORE_CODE_BUSY, "Send is pending; waiting for core"},
      {-1, 59, CORE_CODE_FAILED, "This message may already have been sent - check Sent before sending again."},
      {0, 10, CORE_CODE_BUSY, "Send is pending; waiting for core"},
      {0, 11, CORE_CODE_FAILED, "Ombrix lost track of this send before it was stored; it was not sent."},
  };
  core.task_reads = {{CORE_CODE_NOT_FOUND, TaskStatus{}}};
  core.task_cancellable = 0;
  auto compose = std::make_unique<ComposeRecord>();
  // A filled gui_tag names the task of a send already started, so the runner polls that task
  // instead of starting a new send.
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-9");
  str_copy_bounded(compose->subject, sizeof compose->subject, "Report");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.durable) + " at poll " + std::to_string(c.polls));
    core.task_durable = c.durable;
    compose->gui_words[SEND_WORD_POLLS] = c.polls;
    EXPECT_EQ(c.status, job_run_send(&ops, compose.get(), nullptr, result.get()));
    EXPECT_STREQ(c.text, result->send.send_text);
    EXPECT_STREQ(c.text, result->message);
    EXPECT_EQ(1, result->send.lost_track);
    // The warning flag needs both conditions: the core cannot tell and the runner has given up.
    // With durable 0 the message is known not to have gone out, and while the status is busy
    // nothing is decided yet, although lost_track is already 1.
    EXPECT_EQ(c.durable == -1 && c.status == CORE_CODE_FAILED ? 1 : 0, result->send.may_already_be_sent);
  }
}

// A draft whose send reached everyone leaves Drafts, and the folder counts
// come with the answer; a failed send keeps its draft, and a message that
// was never a draft deletes nothing.
// A folder chooser gives a folder that exists, which a backup refuses: the
// backup goes into a new folder inside it, named by the day, the next free
// number when that is taken; a path that is not there yet is the new folder.
// A failed send's task names the recipients that refused it; the result
// carries them to the form.
TEST_F(JobRunners, AFailedSendCarriesItsRefusedRecipients) {
  struct Case {
    const char* data;
    const char* refused;
  } cases[] = {
      {"{\"failed_recipients\": 1, \"refused_recipients\": \"2@kilo, 9.9@bit\"}", "2@kilo, 9.9@bit"},
      {"{\"failed_recipients\": 1}", ""},
      {"not json", ""},
  };
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-7");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    TaskStatus failed{};
    failed.state = 2;
    str_copy_bounded(failed.message, sizeof failed.message, "Send incomplete: 1/2 recipients accepted");
    str_copy_bounded(failed.result, sizeof failed.result, c.data);
    core.task_reads = {{CORE_CODE_DONE, failed}};
    EXPECT_EQ(CORE_CODE_FAILED, job_run_send(&ops, compose.get(), nullptr, result.get()));
    EXPECT_STREQ(c.refused, result->send.refused_to);
  }
}

TEST_F(JobRunners, ABackupGoesIntoANewDatedFolderInsideTheChosenOne) {
  const std::string root = test_make_temp_dir("backupdest");
  const int64_t noon = 1781784000;  // 2026-06-18 12:00 UTC: the same day in every zone within 11 hours
  const std::string dated = root + "/Ombrix-wallet-backup-2026-06-18";
  char out[512];
  ASSERT_TRUE(wallet_backup_destination(root.c_str(), noon, out, sizeof out));
  EXPECT_EQ(dated, out);
  // A trailing slash on the chosen folder must not end up doubled in the path, so both spellings
  // give the same destination.
  ASSERT_TRUE(wallet_backup_destination((root + "/").c_str(), noon, out, sizeof out));
  EXPECT_EQ(dated, out);
  // Once the dated folder exists its name is taken, and the next call must move on to "-2" rather
  // than return a folder that a backup would refuse.
  ASSERT_EQ(0, mkdir(dated.c_str(), 0700));
  ASSERT_TRUE(wallet_backup_destination(root.c_str(), noon, out, sizeof out));
  EXPECT_EQ(dated + "-2", out);
  ASSERT_TRUE(wallet_backup_destination((root + "/new").c_str(), noon, out, sizeof out));
  EXPECT_EQ(root + "/new", out);
  // Sixteen bytes cannot hold the dated path, so the call reports failure instead of handing out a
  // cut-off path that would name another folder.
  EXPECT_FALSE(wallet_backup_destination(root.c_str(), noon, out, 16));

  // The job hands the core the new folder.
  WalletActionRequest request{};
  request.action = WALLET_ACTION_BACKUP;
  str_copy_bounded(request.folder, sizeof request.folder, root.c_str());
  EXPECT_EQ(CORE_CODE_DONE, job_run_wallet_action(&ops, &request, result.get()));
  ASSERT_EQ(1u, core.wallet_requests.size());
  const std::string given = core.wallet_requests[0].folder;
  // The job dates the folder by the current day, not by `noon`, so only the prefix is compared.
  // rfind with position 0 matches at the start of the string alone.
  EXPECT_EQ(0u, given.rfind(root + "/Ombrix-wallet-backup-", 0)) << given;
  test_remove_tree(root);
}

TEST_F(JobRunners, ASentDraftLeavesDrafts) {
  struct Case {
    const char* name;
    uint64_t draft;
    int32_t task_state;  // 1 finished, 2 failed
    int32_t status;
    uint64_t removed;
  } cases[] = {
      {"sent draft", 42, 1, CORE_CODE_DONE, 42},
      {"failed send", 42, 2, CORE_CODE_FAILED, 0},
      {"not a draft", 0, 1, CORE_CODE_DONE, 0},
  };
  core.folder_rows = {FolderCountRow{GUI_FOLDER_DRAFTS, "Drafts", 0, 0}};
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-5");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The core keeps its action log between cases, so it is cleared first; otherwise the delete
    // from the sent draft would be counted against the next two cases.
    core.actions.clear();
    TaskStatus task{};
    task.state = c.task_state;
    core.task_reads = {{CORE_CODE_DONE, task}};
    compose->draft_id = c.draft;
    EXPECT_EQ(c.status, job_run_send(&ops, compose.get(), nullptr, result.get()));
    EXPECT_EQ(c.removed, result->send.draft_id);
    // The count must be exact before actions[0] is read. Only a finished task with a non-zero
    // draft id may delete; a failed send has to leave the draft, since it may be the user's only
    // copy.
    ASSERT_EQ(c.removed != 0 ? 1u : 0u, core.actions.size());
    if (c.removed == 0) continue;
    EXPECT_EQ(MESSAGE_ACTION_DELETE, core.actions[0].action);
    EXPECT_EQ(42u, core.actions[0].message_id);
    EXPECT_EQ(GUI_FOLDER_DRAFTS, core.actions[0].current_gui_folder);
    EXPECT_EQ(1, result->folders.row_count);
  }
}

TEST_F(JobRunners, SendPollParsesProgressAndRestartNotice) {
  TaskStatus running{};
  // The restart wording in the task's message is recognised and replaced by a sentence that quotes
  // the subject, while the JSON in `result` feeds the phase and percent separately.
  str_copy_bounded(running.message, sizeof running.message, "Interrupted by restart: resuming");
  str_copy_bounded(running.result, sizeof running.result, "{\"phase\":\"upload\",\"upload_percent\":40}");
  core.task_reads = {{CORE_CODE_DONE, running}};
  core.task_durable = 1;
  core.task_cancellable = 1;
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-1");
  str_copy_bounded(compose->subject, sizeof compose->subject, "Report");
  auto progress = std::make_unique<JobProgress>();
  job_progress_clear(progress.get());
  EXPECT_EQ(CORE_CODE_BUSY, job_run_send(&ops, compose.get(), progress.get(), result.get()));
  EXPECT_STREQ("\"Report\" was still sending when Ombrix closed. Ombrix will keep trying to send it.",
               result->send.send_text);
  // The counter moves once per publication, which lets a reader notice new progress.
  // job_progress_read_send then fills a local copy to inspect.
  EXPECT_EQ(1, progress->send_counter.load());
  SendProgress read;
  job_progress_read_send(progress.get(), &read);
  EXPECT_STREQ("upload", read.phase);
  EXPECT_EQ(40, read.upload_percent);
}

// A stored send (the core keeps its request) still reports how far it got:
// the task's stage and percents reach the progress area on every poll, under
// the stored send's own line when that says it waits to retry.
TEST_F(JobRunners, AStoredSendsPollCarriesItsTaskProgress) {
  // `stored_line` is the stored send's own text and always becomes send_text. `shown` is the
  // progress text: normally the task's line, as it is more precise, but the stored line wins when
  // it says the send is waiting to retry.
  struct Case {
    const char* stored_line;
    const char* task_line;
    const char* task_result;
    const char* shown;
  } cases[] = {
      {"Uploading: 0 of 3 servers", "Staging attachment stripes",
       "{\"phase\":\"staging\",\"stage_percent\":40,\"upload_percent\":0}", "Staging attachment stripes"},
      {"Waiting to retry in 2 min: File 1 was stored on 0 of 12 servers; 11 needed.",
       "Send pending: File 1 was stored on 0 of 12 servers; 11 needed.. Retrying in 2 min.",
       "{\"phase\":\"uploading\",\"stage_percent\":40,\"upload_percent\":0}",
       "Waiting to retry in 2 min: File 1 was stored on 0 of 12 servers; 11 needed."},
  };
  auto compose = std::make_unique<ComposeRecord>();
  str_copy_bounded(compose->gui_tag, sizeof compose->gui_tag, "task-2");
  str_copy_bounded(compose->subject, sizeof compose->subject, "Report");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_line);
    fail_slot("send_pending_text", CORE_CODE_DONE, c.stored_line);
    TaskStatus running{};
    str_copy_bounded(running.message, sizeof running.message, c.task_line);
    str_copy_bounded(running.result, sizeof running.result, c.task_result);
    core.task_reads = {{CORE_CODE_DONE, running}};
    // A new progress area per case makes the expected counter exactly 1, so a case that publishes
    // nothing cannot pass on the count of the one before.
    auto progress = std::make_unique<JobProgress>();
    job_progress_clear(progress.get());
    EXPECT_EQ(CORE_CODE_BUSY, job_run_send(&ops, compose.get(), progress.get(), result.get()));
    EXPECT_STREQ(c.stored_line, result->send.send_text);
    ASSERT_EQ(1, progress->send_counter.load()) << "no progress of the stored send";
    SendProgress read;
    job_progress_read_send(progress.get(), &read);
    EXPECT_EQ(40, read.stage_percent);
    EXPECT_STREQ(c.shown, read.text);
  }
}

TEST_F(JobRunners, ServerListOverSixtyFourRowsIsRefused) {
  core.server_handler_set = true;
  // The table is filled again because SetUp filled it before the flag was set, and the server slot
  // is only offered once the core has a handler.
  scripted_core_fill(&core, &ops);
  ServerRequest request{};
  request.kind = 1;
  request.id = 44;
  // 64 rows is the largest list accepted and 65 is refused whole with an error. The count left in
  // the result stays within 64 even then, so code that loops over it cannot run past the rows.
  for (int32_t rows : {64, 65}) {
    SCOPED_TRACE(rows);
    core.server_reply.registry_count = rows;
    int32_t status = job_run_server_op(&ops, &request, result.get());
    EXPECT_EQ(rows > 64 ? CORE_CODE_FAILED : CORE_CODE_DONE, status);
    EXPECT_STREQ(rows > 64 ? "Invalid server list from backend." : "", result->message);
    EXPECT_LE(result->server.reply.registry_count, 64);
    EXPECT_EQ(44, result->server.request_id);
  }
  ops.server_handler = nullptr;
  EXPECT_EQ(CORE_CODE_NOT_FOUND, job_run_server_op(&ops, &request, result.get()));
  EXPECT_STREQ("Server management is not available from this backend yet.", result->message);
}

TEST_F(JobRunners, WalletTaskStillRunningGivesUpAfterFiveMinutes) {
  TaskStatus running{};
  // The single scripted read answers every poll, so the task never leaves the running state and
  // only the time limit can end the wait.
  core.task_reads = {{CORE_CODE_DONE, running}};
  core.wallets = {WalletRow{"Default", "/w/Default", 1}};
  EXPECT_EQ(CORE_CODE_DONE, wallet_action(WALLET_ACTION_DEPOSIT_FILES, "wallet-task"));
  EXPECT_STREQ("Still running in core; check the transaction log later", result->wallet_action.output.headline);
  EXPECT_GE(g_slept_ms, 300000);
  // The wait may overshoot five minutes by less than 500 ms. Running out of time is not a failure:
  // the action was accepted, so the status is DONE and ok is 1, with the headline pointing to the
  // log.
  EXPECT_LT(g_slept_ms, 300000 + 500);
  EXPECT_EQ(1, result->wallet_action.ok);
  EXPECT_EQ(1, result->balances.valid);  // balances read again afterwards
}

TEST_F(JobRunners, WalletActionWithoutATaskKeepsItsOwnTextsAndDoesNotWait) {
  core.task_reads = {{CORE_CODE_FAILED, TaskStatus{}}, {CORE_CODE_NOT_FOUND, TaskStatus{}}};
  core.wallets = {WalletRow{"Default", "/w/Default", 1}};
  // The text the core returns may be a file path instead of a task id. The runner finds out by
  // asking for the task: a failed read is retried after 500 ms, while NOT_FOUND settles that there
  // is nothing to wait for and the path is kept.
  EXPECT_EQ(CORE_CODE_DONE, wallet_action(WALLET_ACTION_DEPOSIT_FILES, "Receipts/2026-12-15 deposit.txt"));
  EXPECT_STREQ("Receipts/2026-12-15 deposit.txt", result->wallet_action.output.path);
  EXPECT_STREQ("", result->wallet_action.output.headline);
  EXPECT_EQ(500, g_slept_ms);  // one failed read, then the answer that no task exists
  EXPECT_EQ(1, result->wallet_action.ok);
}

TEST_F(JobRunners, WalletTaskFinishedGivesItsSummary) {
  TaskStatus done{};
  done.state = 1;
  str_copy_bounded(done.result, sizeof done.result, "{\"bank_count\":3,\"value_bank\":15}");
  // A failed read must not end the wait, as the task may be fine and only the query went wrong.
  // The second read finds it finished, and bank_count 3 and value_bank 15 become the detail line.
  core.task_reads = {{CORE_CODE_FAILED, TaskStatus{}}, {CORE_CODE_DONE, done}};
  EXPECT_EQ(CORE_CODE_DONE, wallet_action(WALLET_ACTION_LOCKER_DOWNLOAD, "wallet-task"));
  EXPECT_STREQ("3 authentic | 15 TK", result->wallet_action.output.detail);
  EXPECT_EQ(500, g_slept_ms);  // one failed read
}

// Bulk: every message of a large folder is acted on, not only the first 1,024.
TEST_F(JobRunners, BulkActsOnTheWholeFolder) {
  struct Case {
    const char* name;
    int32_t operation;
    int32_t folder;
    int32_t messages;
    int32_t unread;
    int32_t done;
    const char* text;
  } cases[] = {
      {"empty Trash of 3,000", BULK_EMPTY_TRASH, GUI_FOLDER_TRASH, 3000, 0, 3000, "Deleted 3000 messages"},
      {"folder read, 70 of 100 unread", BULK_FOLDER_READ, GUI_FOLDER_INBOX, 100, 70, 70, "Marked read 70 messages"},
      {"folder to Trash, 2,500", BULK_FOLDER_TO_TRASH, GUI_FOLDER_ARCHIVE, 2500, 0, 2500,
       "Moved 2500 messages to Trash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases move or leave messages in several folders, so all of them are emptied before
    // the next count.
    for (auto& folder : core.folders) folder.clear();
    for (int32_t i = 0; i < c.messages; i++)
      core.folders[c.folder].push_back(scripted_message(static_cast<uint64_t>(i + 1), c.folder, 5000 - i, i < c.unread));
    auto request = std::make_unique<BulkRequest>();
    request->operation = c.operation;
    request->folder = c.folder;
    EXPECT_EQ(CORE_CODE_DONE, job_run_bulk(&ops, request.get(), result.get()));
    EXPECT_EQ(c.done, result->bulk.messages_done);
    EXPECT_STREQ(c.text, result->message);
    int32_t left = 0;
    // For marking read, what remains is the sum of unread flags, because the rows stay in place.
    // For the other operations any row still in the folder counts as left over. In the 70 of 100
    // case only the 70 unread ones are reported as done.
    for (const MessageRow& row : core.folders[c.folder]) left += c.operation == BULK_FOLDER_READ ? row.unread : 1;
    EXPECT_EQ(0, left);
  }
}

TEST_F(JobRunners, BulkPickedAndPartialFailures) {
  core.folders[GUI_FOLDER_INBOX] = {scripted_message(7, 0, 10)};
  auto request = std::make_unique<BulkRequest>();
  request->operation = BULK_PICKED_TRASH;
  request->keys[0] = 7;
  request->key_count = 1;
  EXPECT_EQ(CORE_CODE_DONE, job_run_bulk(&ops, request.get(), result.get()));
  EXPECT_STREQ("Moved 1 message to Trash", result->bulk.text);

  for (int i = 0; i < 9; i++) core.folders[GUI_FOLDER_INBOX].push_back(scripted_message(i + 1, 0, 10 - i, 1));
  // Every third message fails, so 9 unread messages give 3 failures and 6 successes. Message 7
  // picked above has already left the inbox. One failure is enough for a FAILED status, but the
  // rest are still processed and the text gives both counts.
  core.bulk_fail_every = 3;
  request->operation = BULK_FOLDER_READ;
  request->folder = GUI_FOLDER_INBOX;
  EXPECT_EQ(CORE_CODE_FAILED, job_run_bulk(&ops, request.get(), result.get()));
  EXPECT_STREQ("6 done, 3 failed", result->message);
}

TEST_F(JobRunners, AccountTexts) {
  core.nodes_stored = 3;
  DirectoryProfile profile{};
  job_run_directory_post(&ops, &profile, result.get());
  EXPECT_STREQ("Saved to 3 of 25 KALDU servers", result->message);
  // With no server count to report, the text falls back to a plain "Saved." instead of claiming 0
  // of 25.
  core.nodes_stored = 0;
  job_run_directory_post(&ops, &profile, result.get());
  EXPECT_STREQ("Saved.", result->message);

  core.send_task_id = "queued-1";
  // Queued is answered as BUSY, not DONE, because the message has only been handed over. The
  // generated ZIP takes the first attachment place, ahead of files the user adds.
  EXPECT_EQ(CORE_CODE_BUSY, job_run_support_package(&ops, nullptr, result.get()));
  EXPECT_STREQ("Support message queued. Check Sent before sending another copy.", result->message);
  ASSERT_EQ(1u, core.sent.size());
  EXPECT_STREQ(SUPPORT_MAILBOX_ADDRESS, core.sent[0].to);
  EXPECT_STREQ("/tmp/scripted-support.zip", core.sent[0].attachment_paths[0]);

  auto form = std::make_unique<ComposeRecord>();
  // Four extra files is one above the limit of three, so the request is refused with a text and no
  // files are silently dropped.
  form->attachment_count = 4;
  EXPECT_EQ(CORE_CODE_REFUSED, job_run_support_package(&ops, form.get(), result.get()));
  EXPECT_STREQ("Send logs allows at most 3 extra files. Remove files or send them separately.", result->message);

  // An address without a class is not a lookup.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, job_run_directory_lookup(&ops, "775", result.get()));
  EXPECT_STREQ("No Ombrix identity available yet", result->message);
  fail_slot("directory_user_get", CORE_CODE_NOT_FOUND, "no such user");
  EXPECT_EQ(CORE_CODE_DONE, job_run_directory_lookup(&ops, "3.7@bit", result.get()));
  // The serial number comes from the address itself: 3 * 256 + 7 = 775. That is why a user missing
  // from the directory is still DONE with an empty message, the record simply having no profile
  // behind it.
  EXPECT_EQ(775, result->directory.record.serial_number);
  EXPECT_STREQ("", result->message);
}

TEST_F(JobRunners, ContactSaveWhileEditingReplacesTheOldOne) {
  // The old contact may already be gone, so a failed delete must not stop the new one from being
  // saved.
  fail_slot("contact_delete", CORE_CODE_FAILED, "gone already");
  ContactRecord contact{};
  contact.serial_number = 5;
  contact.editing_serial_number = 4;
  EXPECT_EQ(CORE_CODE_DONE, job_run_contacts(&ops, JOB_KIND_CONTACT_SAVE, 1, &contact, result.get()));
  std::vector<std::string> log = scripted_core_log(&core);
  // The order matters: the old entry (4) goes before the new one (5) is created, and the list and
  // index are read last so that they show the change.
  std::vector<std::string> want = {"contact_delete", "contact_create", "contacts_list", "contacts_index"};
  EXPECT_EQ(want, log);
  EXPECT_EQ(1, result->contacts.change_done);
  EXPECT_EQ(1, result->contacts.valid);
  EXPECT_EQ(4, result->contacts.index_size);
}

TEST_F(JobRunners, WalletTransactionsNewestFirstAcrossWallets) {
  core.wallets = {WalletRow{"A", "/a", 1}, WalletRow{"B", "/b", 1}, WalletRow{"C", "/c", 1}};
  auto row = [](const char* wallet, int64_t time, const char* memo) {
    TransactionRow r{};
    str_copy_bounded(r.wallet_name, sizeof r.wallet_name, wallet);
    str_copy_bounded(r.memo, sizeof r.memo, memo);
    r.time = time;
    return r;
  };
  core.transactions = {row("A", 10, "a10"), row("A", 30, "a30"), row("B", 20, "b20"), row("B", 30, "b30"),
                       row("C", 5, "c5")};
  EXPECT_EQ(CORE_CODE_DONE, job_run_wallets(&ops, result.get()));
  std::vector<std::string> memos;
  for (int i = 0; i < result->wallets.row_count; i++) memos.push_back(result->wallets.rows[i].memo);
  // Rows from all wallets are sorted together by time. a30 and b30 share time 30 and keep wallet
  // order, so the list does not shuffle between refreshes.
  EXPECT_EQ((std::vector<std::string>{"a30", "b30", "b20", "a10", "c5"}), memos);
}

TEST_F(JobRunners, UpdateDownloadStillRunningAfterSixHundredPolls) {
  core.task_reads = {{CORE_CODE_DONE, TaskStatus{}}};
  core.send_task_id = "update-task";
  EXPECT_EQ(CORE_CODE_FAILED, job_run_update_download(&ops, result.get()));
  EXPECT_STREQ("The download is still running in core; check again later", result->message);
  // 600 polls of one second each. FAILED here means the runner stopped waiting, not that the
  // download broke, and download_done is 1 although the task is still running, so it cannot be
  // read as proof that the file has arrived.
  EXPECT_EQ(600 * 1000, g_slept_ms);
  EXPECT_EQ(1, result->update.download_done);
}

}  // namespace
