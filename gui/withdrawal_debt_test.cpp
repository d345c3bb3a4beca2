// The abandon-withdrawal dialog over the in-process server handler on a real
// hosting.sqlite: each load or abandonment the dialog wants runs as its job
// (kind 37) would, and the result comes back to the dialog; one test runs
// the same through the job system and the frame's requests and routing.
#include "gui/withdrawal_debt.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/inproc_adapters.h"
#include "bindings/server_debt_test_support.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/sql.h"
#include "desktop_api/desktop_api_context.h"
#include "gui/app_state.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_result.h"
#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/screens/screen_test_support.h"
#include "gui/screens/server_panel_screen.h"
#include "gui/server_panel.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/view_model.h"
#include "hosting/directory_debt.h"
#include "hosting/hosting_state.h"
#include "hosting/identity_keys.h"
#include "hosting/update_maintenance.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "updates/theme_text.h"

namespace {

// These repeat the dialog's texts word for word, so a change of wording there has to be made here
// too.
constexpr char kCoinInWallet[] = "This identity's coin is in your wallet - turn hosting off/withdraw normally.";
constexpr char kBusyRefusal[] =
    "Debt was not abandoned: identity is not pending, storage failed, or a directory request is running. Refresh "
    "and retry.";
constexpr char kReading[] = "Reading the withdrawal records...";
constexpr char kCoinUnchecked[] = "The wallet could not be checked for this coin, so it cannot be treated as lost.";

// Replaces the wallet's coin check through the hook; a negative answer means unknown, which locks
// the row.
int cannot_tell(const char*, int32_t, uint32_t) { return -1; }

// A binding whose reply claims more rows than the section holds.
CoreCode overfull_debt(void*, const ServerOpRequest*, ServerOpReply* reply) {
  reply->debt.present = 1;
  // One more than the rows of a reply, so code that used the count as it came would read past the
  // end of the array.
  reply->debt.count = SERVER_DEBT_ROWS_MAX + 1;
  return CORE_CODE_DONE;
}

// A fixed measure of 2 units a byte and 16 high keeps the layout independent of fonts: a text of
// 10 bytes is 20 wide.
KitDims measure2(KitStringSlice text, const KitTextConfig*, void*) {
  return KitDims{2.0f * static_cast<float>(text.length), 16};
}

// A data folder with hosting.sqlite and a registered Mail wallet, a server
// panel state and a UI context to draw the dialog through the frame layout.
// The core is not started: the debt needs only the data folder.
class WithdrawalDebt : public ::testing::Test, public ScreenHarness, protected ServerDebtFolder {
 protected:
  WithdrawalDebt() : ScreenHarness(measure2), ServerDebtFolder("withdrawal_debt") {}
  void SetUp() override {
    // A fatal assertion inside a helper ends only the helper; the wrapper makes it end the set-up
    // too.
    ASSERT_NO_FATAL_FAILURE(debt_folder_make());
    null_core_ops_init(&ops_);
    // The table is initialised before the handler is put into it; the other way round the handler
    // would be lost.
    inproc_server_handler_install(&ops_, desktop_.get());
    result_ = std::make_unique<JobResult>();

    panel_ = std::make_unique<ServerPanelState>();
    server_panel_state_init(panel_.get());
    view_->open_menu = -1;
    view_->version_text = VIEW_VERSION_TEXT;
    view_->security_message = "";
    view_->security_hint = "";
    // The view keeps a plain pointer to the panel, so the panel has to live as long as layouts are
    // drawn.
    view_->server_panel = panel_.get();
  }
  void TearDown() override { debt_folder_forget(); }

  // An owed withdrawal of dn.sn recorded with the data folder as its wallets.
  void owe(int32_t dn, uint32_t sn, int attempts = 2, int64_t retry = 0) {
    // A `cleared` of 7 has three bits set, which the list shows as three of the 25 nodes done and
    // 22 still pending.
    exec("INSERT INTO directory_debt(dn,sn,wallets,pending,cleared,attempts,retry) VALUES(" + std::to_string(dn) +
         "," + std::to_string(sn) + ",'" + data_ + "',1,7," + std::to_string(attempts) + "," + std::to_string(retry) +
         ")");
  }

  AbandonWithdrawalState& a() { return panel_->abandon; }
  // Queues the request the dialog wants as the job requests would: answers
  // the job's sequence.
  int64_t submit() {
    // The request is kept in the fixture because `finish` runs it later. Between the two calls the
    // job counts as in flight, so a test can look at the dialog in that state.
    request_ = std::make_unique<ServerOpRequest>();
    if (!abandon_withdrawal_request(panel_.get(), request_.get())) return 0;
    // The sequence is raised before use and so starts at 1, since 0 means that the job was not
    // queued.
    abandon_withdrawal_submitted(panel_.get(), ++sequence_);
    return sequence_;
  }
  // Runs the queued job as the job thread would and hands its result back.
  void finish(int64_t sequence) {
    // The job runs on the calling thread, so the dialog has its result when this returns and no
    // waiting is needed.
    job_run_withdrawal_debt(&ops_, request_.get(), result_.get());
    abandon_withdrawal_result_apply(panel_.get(), sequence, result_.get());
  }
  void run() {
    const int64_t sequence = submit();
    ASSERT_NE(0, sequence) << "the dialog wanted no job";
    finish(sequence);
  }
  void open() {
    // The open action only raises the wish to load; `run` then submits the job and applies its
    // result.
    server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_OPEN, 0);
    run();
  }
  void reload() {
    a().reload_requested = 1;
    run();
  }
  // Goes through the panel's controller and not straight to `selected`, so the rule that a locked
  // row cannot be checked applies here as well.
  void check(int32_t row) { server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_TOGGLE, row); }
  void execute() {
    server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_RUN, 0);
    run();
  }

  // The lookups and presses below work on what was last laid out, so a test lays out again after
  // each change of state it wants to see.
  void layout(float width = 1400, float height = 1000) { layout_window(screen_test_input(width, height)); }
  bool has(const std::string& id) { return ScreenHarness::has(id.c_str()); }
  KitBox rect(const std::string& id) { return ScreenHarness::rect(id.c_str()); }
  const UiTestText* text_in(const std::string& id, const std::string& text) {
    return ScreenHarness::text_in(id.c_str(), text);
  }
  std::vector<UiEvent> press(const std::string& id) { return press_all(id.c_str()); }

  CoreOps ops_{};
  std::unique_ptr<ServerOpRequest> request_;
  std::unique_ptr<JobResult> result_;
  int64_t sequence_ = 0;
  std::unique_ptr<ServerPanelState> panel_;
};

// Seventeen rows are owed and sixteen fit, so 4.1001 to 4.1016 are shown and the list is marked
// truncated. Abandoning the first two leaves 17 - 2 = 15, from 1003 to 1017, which all fit, and
// the note about the first 16 goes away.
TEST_F(WithdrawalDebt, SeventeenPendingShowSixteenThenTheRest) {
  for (uint32_t sn = 1; sn <= 17; sn++) owe(4, 1000 + sn);
  open();
  ASSERT_EQ(1, a().loaded);
  EXPECT_EQ(0, a().reload_requested);
  EXPECT_EQ(16, a().count);
  EXPECT_EQ(1, a().truncated);
  EXPECT_EQ(1001u, a().pending[0].sn);
  EXPECT_EQ(1016u, a().pending[15].sn);
  EXPECT_EQ(22, a().pending[0].nodes_pending);
  layout(1400, 4000);
  EXPECT_TRUE(has("debt_item_15"));
  EXPECT_FALSE(has("debt_item_16"));
  EXPECT_NE(nullptr, text_in("debt_modal", "Only the first 16 are shown; abandon these, then open this window again."));
  EXPECT_NE(nullptr, text_in("debt_item_0", "4.1001"));
  EXPECT_NE(nullptr, text_in("debt_item_0", "22 of 25"));

  check(0);
  check(1);
  execute();
  // Both outcomes come with the same reply as the new list, so the results and the shortened list
  // can be checked together.
  ASSERT_EQ(2, a().result_count);
  EXPECT_EQ(1, a().results[0].result_status);
  EXPECT_EQ(1, a().results[1].result_status);
  EXPECT_EQ(15, a().count);
  EXPECT_EQ(0, a().truncated);
  EXPECT_EQ(1003u, a().pending[0].sn);
  EXPECT_EQ(1017u, a().pending[14].sn);
  layout(1400, 4000);
  EXPECT_FALSE(has("debt_item_15"));
  EXPECT_EQ(nullptr, text_in("debt_modal", "Only the first 16 are shown; abandon these, then open this window again."));
}

TEST_F(WithdrawalDebt, CheckSurvivesAReloadUntilTheRowLocks) {
  owe(4, 2001);
  owe(4, 2002);
  open();
  check(1);
  ASSERT_EQ(1, a().selected[1]);
  // Another load keeps the check for the same identity, also when it moves down.
  owe(3, 10);
  reload();
  // The rows are ordered by dn and then sn: 3.10 comes first and pushes 4.2002 from index 1 to 2.
  ASSERT_EQ(3, a().count);
  EXPECT_EQ(2002u, a().pending[2].sn);
  EXPECT_EQ(1, a().selected[2]);
  EXPECT_EQ(0, a().selected[0]);
  // Index 1 now holds 4.2001. A check kept by position would have moved to an identity nobody
  // chose.
  EXPECT_EQ(0, a().selected[1]);
  // Its coin turns up in the Mail wallet: the row locks and loses its check.
  coin_to_mail(4, 2002);
  reload();
  EXPECT_EQ(1, a().coin_present[2]);
  EXPECT_EQ(0, a().selected[2]);
  EXPECT_STREQ(kCoinInWallet, a().pending[2].lock_reason);
  // The controller refuses the check itself, so the lock does not depend on the screen leaving out
  // the check box.
  check(2);
  EXPECT_EQ(0, a().selected[2]);
}

// No coin is put into a wallet here. Being the current identity is enough to lock 5.3001, while
// 5.3002 beside it stays open.
TEST_F(WithdrawalDebt, CurrentIdentityIsListedButLocked) {
  owe(5, 3001);
  owe(5, 3002);
  current_identity(5, 3001);
  open();
  ASSERT_EQ(2, a().count);
  EXPECT_EQ(1, a().coin_present[0]);
  EXPECT_STREQ(kCoinInWallet, a().pending[0].lock_reason);
  EXPECT_EQ(0, a().coin_present[1]);
  layout();
  EXPECT_TRUE(has("debt_locked_0"));
  EXPECT_FALSE(has("debt_locked_1"));
  const UiTestText* reason = text_in("debt_locked_0", kCoinInWallet);
  ASSERT_NE(nullptr, reason);
  EXPECT_EQ(colour(THEME_COLOUR_WARN), reason->colour);
  // Its check box registers nothing; the other one toggles.
  EXPECT_TRUE(press("debt_check_0").empty());
  const std::vector<UiEvent> events = press("debt_check_1");
  ASSERT_NO_FATAL_FAILURE(screen_expect_one_event(events, UI_EVENT_SERVER, SERVER_ACTION_ABANDON_TOGGLE));
  // The second argument of the click is the row's index, which the controller uses to find the
  // identity.
  EXPECT_EQ(1, events[0].args.click.second);
}

// A wallet that cannot be checked is no proof of a lost coin: the row locks
// at the read, and a checked row is not abandoned at the execution.
TEST_F(WithdrawalDebt, AWalletThatCannotBeCheckedKeepsTheRow) {
  owe(4, 9201);
  // The hook is shared by the whole process. It is set only around the one read and taken off
  // before the first assertion that could leave the test, so it cannot leak into later tests.
  hosting_identity_coin_present_hook_set(cannot_tell);
  open();
  hosting_identity_coin_present_hook_set(nullptr);
  ASSERT_EQ(1, a().count);
  EXPECT_EQ(1, a().coin_present[0]);
  EXPECT_STREQ(kCoinUnchecked, a().pending[0].lock_reason);
  layout();
  EXPECT_NE(nullptr, text_in("debt_locked_0", kCoinUnchecked));
  EXPECT_TRUE(press("debt_check_0").empty());

  // With the real check back in place the coin is found to be absent, so the row unlocks and can
  // be checked. The next failure then falls on the execution alone.
  reload();
  check(0);
  ASSERT_EQ(1, a().selected[0]);
  hosting_identity_coin_present_hook_set(cannot_tell);
  execute();
  hosting_identity_coin_present_hook_set(nullptr);
  ASSERT_EQ(1, a().result_count);
  EXPECT_EQ(2, a().results[0].result_status);
  EXPECT_EQ(1, a().results[0].locked);
  EXPECT_STREQ(kCoinUnchecked, a().results[0].result_message);
  // The record must still be there, as an unknown coin may not end the retries.
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt"));
}

// Follows one abandonment from the first click to the closing of the dialog, with the job held in
// flight halfway so that the running state can be looked at.
TEST_F(WithdrawalDebt, ExecuteAbandonsWithAnAuditRowFromTheGui) {
  owe(4, 4001);
  owe(4, 4002, 3, 0);
  open();
  layout();
  // Nothing checked yet: Execute is inert and the footer says why.
  EXPECT_TRUE(press("debt_execute").empty());
  EXPECT_NE(nullptr, text_in("debt_reason", "Select at least one identity whose coin is permanently lost."));
  check(0);
  layout();
  const std::vector<UiEvent> run = press("debt_execute");
  ASSERT_EQ(1u, run.size());
  EXPECT_EQ(SERVER_ACTION_ABANDON_RUN, run[0].args.click.first);
  server_panel_apply(panel_.get(), run[0].args.click.first, run[0].args.click.second);
  ASSERT_EQ(1, a().abandoning);
  // Submitted without being finished, which keeps the job in flight for the checks that follow.
  const int64_t job = submit();
  ASSERT_NE(0, job);
  EXPECT_EQ(SERVER_DEBT_KIND_ABANDON, request_->kind);
  ASSERT_EQ(1, request_->debt_count);
  EXPECT_EQ(4001u, request_->debt_targets[0].sn);
  // The target carries the wallets text of the row as well as its dn and sn.
  EXPECT_STREQ(data_.c_str(), request_->debt_targets[0].wallets);
  // While the job runs: one job at a time, no check box, no closing.
  ServerOpRequest again{};
  EXPECT_EQ(0, abandon_withdrawal_request(panel_.get(), &again));
  layout();
  EXPECT_NE(nullptr, text_in("debt_execute", "Abandoning..."));
  EXPECT_TRUE(press("debt_cancel").empty());
  EXPECT_TRUE(press("debt_check_1").empty());
  // The controller also refuses a close sent past the inert button. Closing now would leave the
  // abandonment's outcome with no dialog to show it.
  server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_CLOSE, 0);
  EXPECT_EQ(1, a().open);

  finish(job);
  EXPECT_EQ(0, a().abandoning);
  EXPECT_EQ(0, a().job);
  EXPECT_EQ(0, scalar("SELECT count(*) FROM directory_debt WHERE sn=4001"));
  // The unchecked neighbour stays owed, so the request was limited to the checked row.
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt WHERE sn=4002"));
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_abandon_audit WHERE dn=4 AND sn=4001 AND origin='GUI'"));
  ASSERT_EQ(1, a().audit_count);
  EXPECT_STREQ("GUI", a().audit[0].origin);
  layout();
  const UiTestText* done = text_in("debt_done_0", "Abandoned");
  ASSERT_NE(nullptr, done);
  EXPECT_EQ(colour(THEME_COLOUR_OK), done->colour);
  EXPECT_NE(nullptr,
            text_in("debt_done_0", "Retries stopped; recorded in the audit log. The directory listing may remain."));
  EXPECT_NE(nullptr, text_in("debt_modal", "Still pending"));
  EXPECT_NE(nullptr, text_in("debt_cancel", "Close"));
  const std::vector<UiEvent> close = press("debt_cancel");
  ASSERT_EQ(1u, close.size());
  EXPECT_EQ(SERVER_ACTION_ABANDON_CLOSE, close[0].args.click.first);
}

// The row was settled elsewhere between the list and the abandonment: the
// hosting side refuses, and the dialog says so beside the identity.
TEST_F(WithdrawalDebt, ARefusedAbandonmentIsShownAsNotAbandoned) {
  owe(3, 5001);
  open();
  check(0);
  // The dialog is not told of this, so it still shows the row as checked and names it in the
  // request.
  exec("DELETE FROM directory_debt WHERE sn=5001");
  execute();
  ASSERT_EQ(1, a().result_count);
  EXPECT_EQ(2, a().results[0].result_status);
  EXPECT_STREQ(kBusyRefusal, a().results[0].result_message);
  // The list in the reply no longer holds the identity, while its result remains. The refusal is
  // shown from the copy in the results and needs no pending row.
  EXPECT_EQ(0, a().count);
  // A refusal leaves no audit entry, since nothing was abandoned.
  EXPECT_EQ(0, a().audit_count);
  layout();
  const UiTestText* status = text_in("debt_done_0", "Not abandoned");
  ASSERT_NE(nullptr, status);
  EXPECT_EQ(colour(THEME_COLOUR_WARN), status->colour);
  EXPECT_NE(nullptr, text_in("debt_done_0", kBusyRefusal));
  EXPECT_NE(nullptr, text_in("debt_modal", "None. There is nothing to abandon."));
}

TEST_F(WithdrawalDebt, FreshMaintenanceMarkerLeavesExecuteInert) {
  owe(4, 6001);
  char updates[PATHS_MAX + 1];
  ASSERT_EQ(0, paths_updates_dir(updates, sizeof updates));
  ASSERT_EQ(0, os_mkdir_p(updates));
  ASSERT_TRUE(test_write_file(std::string(updates) + "/" HOSTING_MAINTENANCE_FILE, std::string("1\n")));
  // Makes sure that the hosting side sees the marker, so a failure further down can only lie with
  // the dialog.
  ASSERT_EQ(1, hosting_update_maintenance_active());
  open();
  EXPECT_EQ(1, a().maintenance);
  check(0);
  // Rows can still be checked during maintenance; it is only the execution that is held back.
  ASSERT_EQ(1, a().selected[0]);
  layout();
  EXPECT_TRUE(press("debt_execute").empty());
  EXPECT_NE(nullptr,
            text_in("debt_reason", "An update or migration is in progress. Try again when it has finished."));
  server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_RUN, 0);  // the controller refuses too
  EXPECT_EQ(0, a().abandoning);
  // The load has finished and the refused run raised nothing, so no job is wanted.
  EXPECT_EQ(0, submit());
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt"));
}

TEST_F(WithdrawalDebt, CoinBackAtExecutionIsNotAbandoned) {
  owe(4, 7001);
  open();
  check(0);
  // The coin comes back after the check and without a reload, so the dialog still takes the row
  // for unlocked. The refusal therefore has to come from the second look at the wallet during the
  // execution.
  coin_to_mail(4, 7001);
  execute();
  ASSERT_EQ(1, a().result_count);
  EXPECT_EQ(2, a().results[0].result_status);
  EXPECT_STREQ(kCoinInWallet, a().results[0].result_message);
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt"));
}

TEST_F(WithdrawalDebt, NothingPendingAndUnreadableRecords) {
  open();
  EXPECT_EQ(1, a().loaded);
  EXPECT_EQ(0, a().count);
  layout();
  EXPECT_NE(nullptr, text_in("debt_modal", "None. There is nothing to abandon."));
  EXPECT_NE(nullptr, text_in("debt_modal", "Pending withdrawals"));
  // Executing with nothing pending only reloads.
  a().abandoning = 1;
  // The request goes out without targets, so there are no outcomes, and the list in the reply is
  // taken as after any load.
  run();
  EXPECT_EQ(0, a().result_count);
  EXPECT_EQ(1, a().loaded);

  // A table without the columns the list reads.
  exec("DROP TABLE directory_debt");
  // The table exists but the list's query cannot run on it, which must count as a failed read and
  // not as an empty list.
  exec("CREATE TABLE directory_debt(x INTEGER)");
  reload();
  EXPECT_EQ(0, a().loaded);
  EXPECT_EQ(1, a().read_error);
  layout();
  EXPECT_NE(nullptr,
            text_in("debt_modal",
                    "The withdrawal records in hosting.sqlite could not be read. Close this window and try again."));
}

// hosting.sqlite replaced by text is a read failure, while a data folder
// without the file has nothing pending.
TEST_F(WithdrawalDebt, ARecordsFileThatIsNoDatabaseIsUnreadable) {
  const std::string file = data_ + "/hosting.sqlite";
  const struct {
    const char* name;
    bool replace;
    int32_t loaded, read_error;
    const char* shown;
  } cases[] = {
      {"not a database", true, 0, 1,
       "The withdrawal records in hosting.sqlite could not be read. Close this window and try again."},
      {"no file", false, 1, 0, "None. There is nothing to abandon."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, unlink(file.c_str()));
    if (c.replace) {
      // 4096 bytes of "x" lack the header of an SQLite file, so the file is there but cannot be
      // read as a database.
      ASSERT_TRUE(test_write_file(file, std::string(4096, 'x')));
    }
    // Starts each case with a fresh dialog, so flags left by the case before cannot satisfy its
    // checks.
    a() = AbandonWithdrawalState{};
    open();
    EXPECT_EQ(c.loaded, a().loaded);
    EXPECT_EQ(c.read_error, a().read_error);
    EXPECT_EQ(0, a().count);
    layout();
    EXPECT_NE(nullptr, text_in("debt_modal", c.shown));
    // Put a real database back for the next case.
    sqlite3* db = nullptr;
    if (c.replace) {
      ASSERT_EQ(0, unlink(file.c_str()));
    }
    // Opening makes the file anew after it was removed; the next pass needs it there, because it
    // begins by unlinking it.
    ASSERT_EQ(0, hosting_db_open(data_.c_str(), 1, &db));
    sqlite3_close(db);
  }
}

// A narrow window leaves 40 units beside either dialog: 700 - 40 = 660. In the wide window they
// stop at their own widths, 740 for the withdrawals and 720 for the installation.
TEST_F(WithdrawalDebt, BothDialogsFitANarrowLayoutAndTheirScrimsIgnorePresses) {
  owe(4, 8001);
  open();
  layout(700, 800);
  EXPECT_FLOAT_EQ(660, rect("debt_modal").width);
  const KitBox scrim = rect("debt_scrim");
  EXPECT_FLOAT_EQ(700, scrim.width);
  // A point 5 units in from the scrim's corner lies in the margin outside the dialog. No event
  // means that a stray press there neither closes the dialog nor reaches what is behind it.
  EXPECT_TRUE(ui_test_press(ctx_, scrim.x + 5, scrim.y + 5).empty());
  layout(1400, 1000);
  EXPECT_FLOAT_EQ(740, rect("debt_modal").width);

  server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_CLOSE, 0);
  layout(700, 800);
  EXPECT_FALSE(has("debt_modal"));
  // Raises the other dialog by its flag alone, once the first is closed, so only one of them is
  // laid out.
  panel_->confirm_accept_current = 1;
  layout(700, 800);
  EXPECT_FLOAT_EQ(660, rect("hosting_install_modal").width);
  const KitBox install_scrim = rect("hosting_install_scrim");
  EXPECT_TRUE(ui_test_press(ctx_, install_scrim.x + 5, install_scrim.y + 5).empty());
  layout(1400, 1000);
  EXPECT_FLOAT_EQ(720, rect("hosting_install_modal").width);
}

// The dialog shows it is reading until its job's result lands; a result the
// dialog no longer waits for changes nothing.
TEST_F(WithdrawalDebt, ReadingUntilTheResultLands) {
  owe(4, 9001);
  server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_OPEN, 0);
  const int64_t first = submit();
  ASSERT_NE(0, first);
  EXPECT_EQ(SERVER_DEBT_KIND_LIST, request_->kind);
  EXPECT_EQ(0, a().reload_requested);
  layout();
  EXPECT_NE(nullptr, text_in("debt_modal", kReading));
  EXPECT_NE(nullptr, text_in("debt_reason", kReading));
  EXPECT_TRUE(press("debt_execute").empty());

  // Closed and opened again while the first read runs: only the second
  // job's result counts.
  server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_CLOSE, 0);
  // A read, unlike an abandonment, does not hold the dialog open. Closing and opening again also
  // forgets the first job; otherwise the second submit below would answer 0.
  server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_OPEN, 0);
  // The first job has to run before the second submit, which replaces the request it reads. Only
  // the handing over of its result is delayed.
  job_run_withdrawal_debt(&ops_, request_.get(), result_.get());
  // The first result is moved aside and a new one made, so the second job does not write over the
  // stale answer.
  const std::unique_ptr<JobResult> stale = std::move(result_);
  result_ = std::make_unique<JobResult>();
  const int64_t second = submit();
  ASSERT_NE(0, second);
  abandon_withdrawal_result_apply(panel_.get(), first, stale.get());
  // The stale result holds a perfectly good list, yet it is not taken, because its sequence is not
  // the one awaited.
  EXPECT_EQ(0, a().loaded);
  EXPECT_EQ(second, a().job);
  finish(second);
  EXPECT_EQ(1, a().loaded);
  EXPECT_EQ(1, a().count);
  layout();
  EXPECT_NE(nullptr, text_in("debt_item_0", "4.9001"));
}

// What keeps the list from the dialog, and what it shows instead.
TEST_F(WithdrawalDebt, AJobWithoutAListIsShownAsAReadFailure) {
  owe(4, 9101);
  enum How { kNoHandler, kNoDataFolder, kResultLost, kOverfull };
  const struct {
    const char* name;
    How how;
    const char* shown;
  } cases[] = {
      {"a binding without a server handler", kNoHandler, "Server management is not available from this backend yet."},
      {"no data folder", kNoDataFolder, "The Ombrix data folder could not be found."},
      {"the job ended without a result", kResultLost, "The withdrawal records could not be read."},
      {"more rows than a reply holds", kOverfull, "Invalid withdrawal list from backend."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CoreOps bare{};
    null_core_ops_init(&bare);
    if (c.how == kOverfull) core_ops_set_server_handler(&bare, overfull_debt, nullptr);
    // Set anew in each case, so the empty folder of one case does not carry over into the next.
    snprintf(desktop_->client_data_path, sizeof desktop_->client_data_path, "%s",
             c.how == kNoDataFolder ? "" : data_.c_str());
    server_panel_apply(panel_.get(), SERVER_ACTION_ABANDON_OPEN, 0);
    const int64_t job = submit();
    ASSERT_NE(0, job);
    if (c.how == kResultLost) {
      // A lost job brings no result at all, so the dialog has to supply its own text and stop
      // waiting.
      abandon_withdrawal_job_lost(panel_.get(), job);
    } else {
      // The missing handler and the overfull reply need the bare table. The missing data folder
      // needs the real handler, as that is what looks for the folder.
      job_run_withdrawal_debt(c.how == kNoHandler || c.how == kOverfull ? &bare : &ops_, request_.get(),
                              result_.get());
      abandon_withdrawal_result_apply(panel_.get(), job, result_.get());
    }
    EXPECT_EQ(0, a().job);
    EXPECT_EQ(0, a().loaded);
    EXPECT_EQ(1, a().read_error);
    EXPECT_STREQ(c.shown, a().message);
    layout();
    EXPECT_NE(nullptr, text_in("debt_modal", c.shown));
    // The dialog's body names the particular cause, while the reason beside the inert button is
    // the same in each case.
    EXPECT_NE(nullptr, text_in("debt_reason", "The withdrawal records could not be read."));
    EXPECT_TRUE(press("debt_execute").empty());
  }
}

// The dialog through the job system, the frame's job requests and the
// routing of finished jobs, on the in-process server handler.
class WithdrawalDebtJobs : public ScriptedJobLoop, protected ServerDebtFolder {
 protected:
  WithdrawalDebtJobs() : ServerDebtFolder("withdrawal_debt_jobs") {}
  void SetUp() override {
    // The folder and its rows are made before the base class is set up, so the database is
    // complete before any job could read it.
    ASSERT_NO_FATAL_FAILURE(debt_folder_make());
    for (uint32_t sn : {11u, 12u})
      exec("INSERT INTO directory_debt(dn,sn,wallets,pending,cleared,attempts,retry) VALUES(4," + std::to_string(sn) +
           ",'" + data_ + "',1,7,2,0)");
    ScriptedJobLoop::SetUp();
  }
  // Puts the real in-process handler into the scripted operations, so debt jobs read the
  // hosting.sqlite made above.
  void script_ops() override { inproc_server_handler_install(&ops, desktop_.get()); }
  void TearDown() override {
    // The loop is taken down before the folder, in the reverse order of the set-up, so no job is
    // left working on a folder that is gone.
    ScriptedJobLoop::TearDown();
    debt_folder_forget();
  }
  int64_t owed() { return scalar("SELECT count(*) FROM directory_debt"); }
  AbandonWithdrawalState& a() { return s->server_panel.abandon; }

};

TEST_F(WithdrawalDebtJobs, OpenCheckAndExecuteRunAsJobs) {
  frame_ms = 0;  // no timer raises other jobs meanwhile
  // Jobs from the start may still be counted, so the later checks compare with this number and not
  // with 0.
  const int32_t in_flight = s->jobs_in_flight;
  click(UI_EVENT_SERVER, SERVER_ACTION_ABANDON_OPEN, 0);
  frame();
  ASSERT_NE(0, a().job) << "the frame queued no debt job";
  EXPECT_EQ(in_flight + 1, s->jobs_in_flight);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    // A read error ends the wait too, so a failed load is reported at once with its message and
    // does not use up the whole wait.
    return a().loaded != 0 || a().read_error != 0;
  })) << "the list job's result never reached the dialog";
  ASSERT_EQ(1, a().loaded) << a().message;
  EXPECT_EQ(0, a().job);
  EXPECT_EQ(in_flight, s->jobs_in_flight);
  ASSERT_EQ(2, a().count);
  // The debt result stays within its dialog and raises no banner.
  EXPECT_EQ(0, s->banner_code);

  // Row 1 is 4.12, as the rows come in the order of sn; 4.11 stays unchecked and has to survive.
  click(UI_EVENT_SERVER, SERVER_ACTION_ABANDON_TOGGLE, 1);
  click(UI_EVENT_SERVER, SERVER_ACTION_ABANDON_RUN, 0);
  frame();
  ASSERT_EQ(1, a().abandoning);
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    // `abandoning` falls when the result is applied, and that same result brings the outcomes, the
    // new list and the audit rows. No further frame is needed before they are checked.
    return a().abandoning == 0;
  })) << "the abandonment's result never reached the dialog";
  ASSERT_EQ(1, a().result_count);
  EXPECT_EQ(1, a().results[0].result_status);
  EXPECT_EQ(12u, a().results[0].sn);
  ASSERT_EQ(1, a().count);
  EXPECT_EQ(11u, a().pending[0].sn);
  EXPECT_EQ(1, a().audit_count);
  EXPECT_EQ(1, owed());
  // Back at the starting number, so the finished debt jobs were both taken off the count.
  EXPECT_EQ(in_flight, s->jobs_in_flight);
}

}  // namespace
