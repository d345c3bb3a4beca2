/*
 * Checks the setup wizard at two levels. The first group builds job results by hand and passes
 * them, with button codes, straight into the wizard's functions on a test state, then reads the
 * stage, focus, texts and request flags left behind. The second group, built on SetupWizardFlow,
 * presses the same buttons through the job loop and a scripted core, so chains of steps run to
 * their end. Both start from plain_status and change only what a case needs. Imports pass through
 * a recorder kept in globals, which SetUp resets before each flow test.
 */
#include "gui/setup_wizard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"

namespace {

// A status the wizard reads as: disclaimer "1.0" offered, nothing else due.
SetupStatus plain_status() {
  // Value initialisation leaves the flags and file counts at 0, so there is no identity, no lock
  // and no USB requirement. With "1.0" accepted, this status alone leads to the coins stage,
  // because the identity is still absent.
  SetupStatus status{};
  str_copy_bounded(status.current_version, sizeof status.current_version, "1.0");
  str_copy_bounded(status.key_state, sizeof status.key_state, "confirmed");
  return status;
}

// Works on a copy and returns it, so it can wrap plain_status() or be assigned back over a status
// that was already shaped without losing the earlier changes.
SetupStatus with_identity(SetupStatus status) {
  status.identity_present = 1;
  str_copy_bounded(status.identity_address, sizeof status.identity_address, "7@kilo");
  return status;
}

// Applies a successful status read directly, with no job system in between. The result is freed on
// return, so whatever a test checks afterwards has to live in the state.
void status_arrives(AppState* s, const SetupStatus& status) {
  std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_SETUP_STATUS);
  r->setup_status.valid = 1;
  r->setup_status.status = status;
  setup_result_apply(s, r.get());
}

// A wizard that accepted disclaimer "1.0" in an earlier run.
TestAppState accepted_wizard() {
  TestAppState state = test_app_state();
  str_copy_bounded(state->accepted_disclaimer_id, sizeof state->accepted_disclaimer_id, "1.0");
  return state;
}

// Each case starts from an accepted disclaimer and a plain status, and its shape function changes
// one or both. Cases that add an identity do so to leave a single reason for the expected stage:
// without it the wizard would stop at the coins stage anyway.
TEST(SetupWizard, StageFollowsTheMappedStatus) {
  struct Case {
    const char* name;
    void (*shape)(SetupStatus*, AppState*);
    int32_t stage;
  } cases[] = {
      {"disclaimer not yet accepted", [](SetupStatus* st, AppState* s) {
         // Undoes the acceptance that accepted_wizard put in. The identity is present, so the
         // disclaimer is the only thing that can hold the wizard up.
         s->accepted_disclaimer_id[0] = '\0';
         *st = with_identity(*st);
       }, SETUP_STAGE_DISCLAIMER},
      {"another disclaimer version", [](SetupStatus* st, AppState*) {
         // The accepted id is "1.0", so an offered "1.1" has to be asked again, although an older
         // version was accepted.
         str_copy_bounded(st->current_version, sizeof st->current_version, "1.1");
       }, SETUP_STAGE_DISCLAIMER},
      {"no disclaimer id at all", [](SetupStatus* st, AppState* s) {
         // Both ids are now empty and therefore equal, yet the disclaimer must still be shown: a
         // plain comparison of the two would wrongly count as an acceptance.
         st->current_version[0] = '\0';
         s->accepted_disclaimer_id[0] = '\0';
       }, SETUP_STAGE_DISCLAIMER},
      {"USB installation without its drive", [](SetupStatus* st, AppState*) { st->update_required = 1; },
       SETUP_STAGE_USB_MISSING},
      {"USB installation with its drive", [](SetupStatus* st, AppState*) {
         // The requirement is met once the drive is present, so this case passes the USB stage
         // and, with its identity, needs nothing more.
         st->update_required = 1;
         st->on_usb = 1;
         *st = with_identity(*st);
       }, SETUP_STAGE_DONE},
      {"locked coin files", [](SetupStatus* st, AppState*) {
         // Locked files come before everything that follows: even with an identity in place the
         // wizard stops to ask for the password.
         st->login_required = 1;
         st->encrypted_file_count = 4;
         *st = with_identity(*st);
       }, SETUP_STAGE_PASSWORD},
      {"plaintext coin files", [](SetupStatus* st, AppState*) {
         // Three plaintext files and no encrypted ones meet the conditions of
         // setup_password_offered, so the password stage offers encryption rather than an unlock.
         st->plaintext_file_count = 3;
         *st = with_identity(*st);
       }, SETUP_STAGE_PASSWORD},
      {"plaintext beside encrypted files", [](SetupStatus* st, AppState*) {
         // Two encrypted files are enough to withdraw the offer of a new password, whatever the
         // plaintext count. The wizard passes over the password stage and stops at the coins stage
         // for want of an identity.
         st->plaintext_file_count = 3;
         st->encrypted_file_count = 2;
       }, SETUP_STAGE_COINS},
      {"no identity", [](SetupStatus*, AppState*) {}, SETUP_STAGE_COINS},
      {"identity ready, not yet opened", [](SetupStatus* st, AppState* s) {
         *st = with_identity(*st);
         // With this flag set, a status that would otherwise finish the wizard shows the identity
         // page first. The next case has the same status without the flag and ends at done.
         s->identity_shown = 1;
       }, SETUP_STAGE_IDENTITY_READY},
      {"everything in place", [](SetupStatus* st, AppState*) { *st = with_identity(*st); }, SETUP_STAGE_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = accepted_wizard();
    AppState* s = state.get();
    // SETUP_STAGE_DONE is 0, so a zeroed state could pass the done cases by itself. Starting from
    // the checking stage proves that the status moved it.
    s->setup_stage = SETUP_STAGE_CHECKING;
    SetupStatus status = plain_status();
    c.shape(&status, s);
    status_arrives(s, status);
    EXPECT_EQ(c.stage, s->setup_stage);
    EXPECT_EQ(c.stage != SETUP_STAGE_DONE ? 1 : 0, s->setup_shown);
    if (c.stage == SETUP_STAGE_PASSWORD) {
      EXPECT_EQ(FOCUS_PASSWORD, s->focus);
    }
    // Finishing the wizard also has to ask for the message list to be refreshed.
    if (c.stage == SETUP_STAGE_DONE) {
      EXPECT_EQ(1, s->list_refresh_pending);
    }
  }
}

// Sends the tick as a UI event instead of calling setup_check_grace_tick, so the path from the
// event to the grace countdown is tested too. The elapsed milliseconds travel in click.first.
void tick(AppState* s, int32_t ms) {
  UiEvent ev{};
  ev.kind = UI_EVENT_TICK;
  ev.args.click.first = ms;
  ui_event_dispatch(s, &ev);
}

// The first check of a start: a known installation shows the main window
// until the check says something or outlasts its grace; a first start, or a
// start page that opened the wizard, shows the checking page at once.
TEST(SetupWizard, TheFirstCheckShowsOnlyWhenItHasSomethingToSayOrTakesLong) {
  // Each case names the stage at three moments: right after setup_check_begin, after the wait but
  // before an answer, and after the answer. With no answer the last two are the same.
  struct Case {
    const char* name;
    bool accepted_before;
    bool wizard_opened;
    int32_t ms_before_status;  // -1: no status comes
    bool locked;               // the status asks for the coin password
    int32_t stage_at_start, stage_before_status, stage_after;
  } cases[] = {
      {"known installation, quick check", true, false, 300, false, SETUP_STAGE_DONE, SETUP_STAGE_DONE,
       SETUP_STAGE_DONE},
      {"known installation, locked coin files", true, false, 300, true, SETUP_STAGE_DONE, SETUP_STAGE_DONE,
       SETUP_STAGE_PASSWORD},
      {"known installation, slow check", true, false, SETUP_CHECK_GRACE_MS + 200, false, SETUP_STAGE_DONE,
       SETUP_STAGE_CHECKING, SETUP_STAGE_DONE},
      {"known installation, no answer", true, false, -1, false, SETUP_STAGE_DONE, SETUP_STAGE_CHECKING,
       SETUP_STAGE_CHECKING},
      {"first start", false, false, 300, false, SETUP_STAGE_CHECKING, SETUP_STAGE_CHECKING,
       SETUP_STAGE_DISCLAIMER},
      {"start page opened the wizard", true, true, 300, false, SETUP_STAGE_CHECKING, SETUP_STAGE_CHECKING,
       SETUP_STAGE_DONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = c.accepted_before ? accepted_wizard() : test_app_state();
    AppState* s = state.get();
    // Must be set before setup_check_begin, which has to tell a start page that opened the wizard
    // from a plain start. That is the only difference between the first and the last case.
    s->setup_shown = c.wizard_opened ? 1 : 0;
    s->setup_status_request = 1;
    setup_check_begin(s);
    EXPECT_EQ(c.stage_at_start, s->setup_stage);
    // Without an answer the wait is 3000 ms, well past the grace of 1000 ms, so the checking page
    // must have appeared by then.
    const int32_t waited = c.ms_before_status < 0 ? 3 * SETUP_CHECK_GRACE_MS : c.ms_before_status;
    // Time moves in steps of 16 ms and may overshoot a little: a wait of 300 ms takes 19 ticks,
    // 304 ms in all, still inside the grace. The slow case takes 75 ticks, exactly 1200 ms, and
    // outlasts it.
    for (int32_t ms = 0; ms < waited; ms += 16) tick(s, 16);
    EXPECT_EQ(c.stage_before_status, s->setup_stage);
    if (c.ms_before_status >= 0) {
      SetupStatus status = with_identity(plain_status());
      if (c.locked) {
        status.login_required = 1;
        status.encrypted_file_count = 2;
      }
      status_arrives(s, status);
    }
    EXPECT_EQ(c.stage_after, s->setup_stage);
    // The grace is over once the check answered: no later tick brings the checking page.
    for (int32_t ms = 0; ms < 2 * SETUP_CHECK_GRACE_MS; ms += 16) tick(s, 16);
    EXPECT_EQ(c.stage_after, s->setup_stage);
  }
}

// A skip is tied to the situation it was given in. The same status again keeps it, a new plaintext
// count drops it for good, and returning to the old count does not bring it back.
TEST(SetupWizard, NotNowLapsesWhenThePlaintextCountChanges) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  SetupStatus status = plain_status();
  status.plaintext_file_count = 3;
  status_arrives(s, status);
  ASSERT_EQ(SETUP_STAGE_PASSWORD, s->setup_stage);

  setup_step(s, SETUP_SKIP);
  EXPECT_EQ(SETUP_STAGE_COINS, s->setup_stage);
  // The skip is also handed on to be saved, not just kept in the state.
  EXPECT_EQ(1, s->save_skip_request);
  // There is no identity, so the serial part is sixteen zeros; the 3 after it is the plaintext
  // count that the skip was given for.
  EXPECT_STREQ("0000000000000000:3:0", s->skipped_key);

  status_arrives(s, status);  // the same count: the skip holds
  EXPECT_EQ(SETUP_STAGE_COINS, s->setup_stage);

  status.plaintext_file_count = 4;
  status_arrives(s, status);
  EXPECT_EQ(SETUP_STAGE_PASSWORD, s->setup_stage);
  status.plaintext_file_count = 3;  // back to the skipped count: the skip was cleared by the change
  status_arrives(s, status);
  EXPECT_EQ(SETUP_STAGE_PASSWORD, s->setup_stage);
}

// "Not now" after a refused password: the identity-ready page that follows
// carries no error of the password page, nor its passphrase line.
TEST(SetupWizard, NotNowLeavesNoPasswordLinesOnTheIdentityPage) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  s->identity_shown = 1;  // the coins brought in gave the identity
  SetupStatus status = with_identity(plain_status());
  status.plaintext_file_count = 3;
  status_arrives(s, status);
  ASSERT_EQ(SETUP_STAGE_PASSWORD, s->setup_stage);
  str_copy_bounded(s->setup_info, sizeof s->setup_info, "Write down this passphrase: a b c");
  // The two entries have the required 8 bytes and differ only in the last one, so the click is
  // refused for the mismatch and leaves an error behind for the skip to clear.
  text_field_set_text(&s->password_field, "12345678");
  text_field_set_text(&s->password_confirm_field, "12345679");
  setup_step(s, SETUP_PASSWORD_GO);
  ASSERT_STREQ(SETUP_TEXT_PASSWORD_MISMATCH, s->setup_error);

  setup_step(s, SETUP_SKIP);
  EXPECT_EQ(SETUP_STAGE_IDENTITY_READY, s->setup_stage);
  EXPECT_STREQ("", s->setup_error);
  EXPECT_STREQ("", s->setup_info);
  EXPECT_STREQ("", s->password) << "a later password page starts empty";
  EXPECT_STREQ("", s->password_confirm);
}

// The address 1.2 is read as two bytes, 1 * 256 + 2 = 258, which is 0102 in the key's hex digits;
// the 2 after it is the plaintext count. Another identity gives another key, so the skip does not
// carry over to it.
TEST(SetupWizard, SkipKeyNamesTheIdentitySerial) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  SetupStatus status = with_identity(plain_status());
  str_copy_bounded(status.identity_address, sizeof status.identity_address, "1.2@mega");
  status.plaintext_file_count = 2;
  status_arrives(s, status);
  setup_step(s, SETUP_SKIP);
  EXPECT_STREQ("0000000000000102:2:0", s->skipped_key);  // serial 1.2 = 258
}

// Choosing a new password needs at least 8 bytes and a matching confirmation. Unlocking existing
// files must take any password that is not empty, since a length rule there would shut out owners
// of shorter ones.
TEST(SetupWizard, ShortPasswordIsRefusedOnlyWhileEncryptionIsOffered) {
  struct Case {
    const char* name;
    int32_t locked;
    const char* password;
    const char* confirm;
    const char* error;
    int32_t focus;
    int32_t encrypt_after;
  } cases[] = {
      {"offered, 7 bytes", 0, "1234567", "1234567", SETUP_TEXT_PASSWORD_SHORT, FOCUS_PASSWORD, 0},
      {"offered, mismatch", 0, "12345678", "12345679", SETUP_TEXT_PASSWORD_MISMATCH, FOCUS_PASSWORD_CONFIRM, 0},
      {"offered, empty", 0, "", "", SETUP_TEXT_PASSWORD_EMPTY, FOCUS_PASSWORD, 0},
      {"offered, 8 bytes", 0, "12345678", "12345678", "", -1, 1},
      {"unlocking, 7 bytes", 1, "1234567", "", "", -1, 0},
      {"unlocking, empty", 1, "", "", SETUP_TEXT_PASSWORD_EMPTY, FOCUS_PASSWORD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = accepted_wizard();
    AppState* s = state.get();
    SetupStatus status = plain_status();
    if (c.locked) {
      status.login_required = 1;
      status.encrypted_file_count = 5;
    } else {
      status.plaintext_file_count = 5;
    }
    status_arrives(s, status);
    ASSERT_EQ(SETUP_STAGE_PASSWORD, s->setup_stage);
    // The arriving status has already put the focus on the password field. Clearing it here makes
    // sure the focus checked below was set by the refused click.
    ui_dest_switch(s, FOCUS_NONE);
    text_field_set_text(&s->password_field, c.password);
    text_field_set_text(&s->password_confirm_field, c.confirm);
    setup_step(s, SETUP_PASSWORD_GO);
    EXPECT_STREQ(c.error, s->setup_error);
    // Set only when encryption was offered: the password is loaded first and the encryption
    // follows from its result. An unlock ends with the load.
    EXPECT_EQ(c.encrypt_after, s->encrypt_after_password);
    // A refused click may neither raise a request nor mark the wizard busy, otherwise the user
    // could not correct the entry and press again.
    if (c.error[0] != '\0') {
      EXPECT_EQ(c.focus, s->focus);
      EXPECT_EQ(0, s->setup_action_request);
      EXPECT_EQ(0, s->setup_action_busy);
    } else {
      EXPECT_EQ(1, s->setup_action_request);
      EXPECT_EQ(SETUP_ACTION_LOAD_PASSWORD, s->setup_action.action);
      EXPECT_STREQ(c.password, s->setup_action.first);
    }
  }
}

TEST(SetupWizard, LockerKeyOfBlanksIsRefused) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  status_arrives(s, plain_status());
  text_field_set_text(&s->setup_key_field, "   ");
  setup_step(s, SETUP_LOCKER);
  EXPECT_STREQ("Enter the locker key you were given (ABC-DEFG)", s->setup_error);
  EXPECT_EQ(FOCUS_SETUP_KEY, s->focus);
  EXPECT_EQ(0, s->setup_action_request);

  // Leading blanks are dropped before the key is sent, so two blanks and a key count as the key
  // alone, while a field of nothing but blanks counts as empty.
  text_field_set_text(&s->setup_key_field, "  ABC-DEFG");
  setup_step(s, SETUP_LOCKER);
  EXPECT_STREQ("", s->setup_error);
  ASSERT_EQ(1, s->setup_action_request);
  EXPECT_EQ(SETUP_ACTION_LOCKER_DOWNLOAD, s->setup_action.action);
  // The locker key travels in the second text of the action record; the password uses the first.
  EXPECT_STREQ("ABC-DEFG", s->setup_action.second);
}

// The method buttons both choose the source and ask for the matching dialog. No dialog answers
// here, so an import pressed right afterwards finds nothing chosen and must be refused with the
// text for that method.
TEST(SetupWizard, ImportNeedsAFolderOrFilesByItsMethod) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  status_arrives(s, plain_status());
  setup_step(s, SETUP_METHOD_FOLDER);
  EXPECT_EQ(9, s->file_dialog_kind);
  EXPECT_EQ(1, s->open_folder_request);
  setup_step(s, SETUP_IMPORT);
  EXPECT_STREQ(SETUP_TEXT_CHOOSE_FOLDER, s->setup_error);
  EXPECT_EQ(0, s->wallet_action_request);

  setup_step(s, SETUP_METHOD_FILES);
  EXPECT_EQ(8, s->file_dialog_kind);
  EXPECT_EQ(1, s->open_files_request);
  EXPECT_STREQ("", s->setup_error);
  setup_step(s, SETUP_IMPORT);
  EXPECT_STREQ(SETUP_TEXT_CHOOSE_FILES, s->setup_error);

  // Stands for the answer of the file dialog, which fills the picked paths and their count.
  str_copy_bounded(s->wallet_picked[0], sizeof s->wallet_picked[0], "/tmp/a.bin");
  s->wallet_picked_count = 1;
  setup_step(s, SETUP_IMPORT);
  ASSERT_EQ(1, s->wallet_action_request);
  EXPECT_EQ(WALLET_ACTION_DEPOSIT_FILES, s->wallet_action.action);
  EXPECT_EQ(1, s->wallet_action.file_count);
  EXPECT_STREQ("/tmp/a.bin", s->wallet_action.file_paths[0]);
  EXPECT_STREQ("Ombrix setup", s->wallet_action.memo);
  // Both flags matter: the busy flag blocks the other buttons, and the import flag sends the
  // wallet result on to setup_import_result_apply, which ends the step.
  EXPECT_EQ(1, s->setup_import_running);
  EXPECT_EQ(1, s->setup_action_busy);
}

TEST(SetupWizard, OnlyQuitActsWhileAStepRuns) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  SetupStatus status = plain_status();
  str_copy_bounded(status.key_state, sizeof status.key_state, "candidate");
  status_arrives(s, status);
  ASSERT_EQ(SETUP_STAGE_COINS, s->setup_stage);
  // A key, a candidate and a picked file give the locker and import buttons something to act on.
  // Without them those clicks would be refused for missing input and would prove nothing about the
  // busy flag.
  text_field_set_text(&s->setup_key_field, "ABC-DEFG");
  s->legacy_count = 1;
  s->wallet_picked_count = 1;
  s->setup_action_busy = 1;
  s->running = 1;
  // Every button code except SETUP_QUIT. A code added to the enum needs an entry here to be
  // covered.
  const int32_t codes[] = {SETUP_ACCEPT,        SETUP_CONTINUE,    SETUP_PASSWORD_GO,    SETUP_SKIP,
                           SETUP_LOCKER,        SETUP_HEAL,        SETUP_METHOD_FILES,   SETUP_METHOD_FOLDER,
                           SETUP_IMPORT,        SETUP_LEGACY_SCAN, SETUP_LEGACY_IMPORT, SETUP_METHOD_LOCKER,
                           SETUP_OFFLINE,       SETUP_GENERATE};
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    setup_step(s, code);
    EXPECT_EQ(SETUP_STAGE_COINS, s->setup_stage);
    EXPECT_EQ(0, s->setup_action_request);
    EXPECT_EQ(0, s->wallet_action_request);
    EXPECT_EQ(0, s->legacy_scan_request);
    EXPECT_EQ(0, s->passphrase_request);
    EXPECT_EQ(0, s->open_files_request + s->open_folder_request);
    EXPECT_EQ(0, s->save_skip_request);
    EXPECT_EQ(SETUP_METHOD_COIN_FILES, s->setup_method);
    EXPECT_EQ(1, s->running);
  }
  setup_step(s, SETUP_QUIT);
  EXPECT_EQ(0, s->running);
}

// An acceptance can come before the wizard knows which version is offered. It is then only
// remembered, and the first status supplies the id to save, here "2.4".
TEST(SetupWizard, AcceptanceBeforeTheFirstStatusIsSavedWhenItArrives) {
  TestAppState state = test_app_state();
  AppState* s = state.get();
  setup_step(s, SETUP_ACCEPT);
  EXPECT_EQ(SETUP_STAGE_CHECKING, s->setup_stage);
  EXPECT_EQ(1, s->accepted_early);
  EXPECT_EQ(0, s->disclaimer_save_request);

  SetupStatus status = with_identity(plain_status());
  str_copy_bounded(status.current_version, sizeof status.current_version, "2.4");
  status_arrives(s, status);
  EXPECT_EQ(1, s->disclaimer_save_request);
  EXPECT_STREQ("2.4", s->accepted_disclaimer_id);
  EXPECT_EQ(0, s->accepted_early);
  EXPECT_EQ(SETUP_STAGE_DONE, s->setup_stage);
}

// The early acceptance has no version to go with when the read fails, so nothing is saved and the
// stored "1.0" stays. Saving at this point would replace a good id with none.
TEST(SetupWizard, AFailedStatusReadGoesOnWithoutOverwritingTheAcceptance) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  setup_step(s, SETUP_ACCEPT);
  std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_SETUP_STATUS, CORE_CODE_FAILED);
  str_copy_bounded(r->message, sizeof r->message, "Core not ready");
  setup_result_apply(s, r.get());
  EXPECT_EQ(1, s->setup_status_received);
  EXPECT_STREQ("Core not ready", s->setup_error);
  EXPECT_EQ(0, s->disclaimer_save_request);
  EXPECT_STREQ("1.0", s->accepted_disclaimer_id);
  // A failed read still counts as received, so the wizard moves on instead of waiting on the
  // checking page. It has learned of no identity and therefore stops at the coins stage.
  EXPECT_EQ(SETUP_STAGE_COINS, s->setup_stage);
}

TEST(SetupWizard, ALongDisclaimerIdIsKeptAsTheSettingsHoldIt) {
  const char* long_id = "2026.01.10-build-0123456789abcdef";  // 33 bytes
  TestAppState state = test_app_state();
  AppState* s = state.get();
  SetupStatus status = with_identity(plain_status());
  str_copy_bounded(status.current_version, sizeof status.current_version, long_id);
  status_arrives(s, status);
  ASSERT_EQ(SETUP_STAGE_DISCLAIMER, s->setup_stage);
  setup_step(s, SETUP_ACCEPT);
  // The id is cut from 33 to 31 bytes, which drops the final "ef".
  EXPECT_EQ(std::string(long_id).substr(0, SETUP_DISCLAIMER_ID_MAX), s->accepted_disclaimer_id);

  // The next run reads the cut id back from the settings and does not ask again.
  TestAppState next = test_app_state();
  str_copy_bounded(next->accepted_disclaimer_id, sizeof next->accepted_disclaimer_id, s->accepted_disclaimer_id);
  status_arrives(next.get(), status);
  // The status still carries all 33 bytes, so the comparison has to allow for the cut. Comparing
  // the full id with the stored one would ask for the disclaimer at every start.
  EXPECT_EQ(SETUP_STAGE_DONE, next->setup_stage);
}

TEST(SetupWizard, FailedPasswordStepEmptiesTheFieldsAndEndsTheChain) {
  TestAppState state = accepted_wizard();
  AppState* s = state.get();
  SetupStatus status = plain_status();
  status.plaintext_file_count = 2;
  status_arrives(s, status);
  text_field_set_text(&s->password_field, "correct horse");
  text_field_set_text(&s->password_confirm_field, "correct horse");
  setup_step(s, SETUP_PASSWORD_GO);
  ASSERT_EQ(1, s->encrypt_after_password);

  // Delivers the failure of the load by hand. The record names the action, since the same job kind
  // reports every setup step.
  std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_SETUP_ACTION, CORE_CODE_FAILED);
  r->setup_action.done = 1;
  r->setup_action.action = SETUP_ACTION_LOAD_PASSWORD;
  setup_result_apply(s, r.get());
  EXPECT_STREQ(SETUP_TEXT_STEP_FAILED, s->setup_error);
  // The encryption that was to follow the load is dropped with it; it must not run on a password
  // the core refused.
  EXPECT_EQ(0, s->encrypt_after_password);
  EXPECT_EQ(0, s->setup_action_busy);
  EXPECT_STREQ("", s->password);
  EXPECT_STREQ("", s->password_confirm);
  EXPECT_EQ(FOCUS_PASSWORD, s->focus);
}

// The "ä" takes two bytes in UTF-8, so eight letters give nine stars. A buffer of 4 bytes has room
// for three stars and the closing NUL.
TEST(SetupWizard, PasswordMaskHasOneStarPerByte) {
  TestAppState state = test_app_state();
  text_field_set_text(&state->password_field, "pässword");  // 9 bytes
  char masked[16];
  password_mask_copy(&state->password_field, masked, sizeof masked);
  EXPECT_STREQ("*********", masked);
  char small[4];
  password_mask_copy(&state->password_field, small, sizeof small);
  EXPECT_STREQ("***", small);
}

// ---------------------------------------------------------------------------
// End to end: the wizard's jobs through the request table, the job system and
// a scripted core.

std::mutex g_lock;
// Filled under g_lock by recording_import. The tests read it without the lock, so they must do so
// only after settle() has let the jobs finish.
std::vector<WalletActionRequest> g_imports;
int32_t g_fail_import = -1;  // index of the import the core refuses
// The scripted core's own wallet action, kept so that the recorder can pass on the imports it does
// not refuse.
CoreCode (*g_wallet_action)(void*, const WalletActionRequest*, WalletActionResult*) = nullptr;

// Takes the place of the core's wallet action. It notes each request in order of arrival, refuses
// the one whose index is g_fail_import and hands the rest to the scripted core. A refused import
// is recorded too, so the number of entries is the number of attempts.
CoreCode recording_import(void* core, const WalletActionRequest* request, WalletActionResult* out) {
  int32_t index = 0;
  {
    // Held only while the request is recorded, not across the call into the scripted core below.
    std::lock_guard<std::mutex> hold(g_lock);
    index = static_cast<int32_t>(g_imports.size());
    g_imports.push_back(*request);
  }
  if (index == g_fail_import) {
    std::memset(out, 0, sizeof *out);
    str_copy_bounded(out->headline, sizeof out->headline, "No coins in that folder");
    return CORE_CODE_FAILED;
  }
  return g_wallet_action(core, request, out);
}

class SetupWizardFlow : public ScriptedJobLoop {
 protected:
  void SetUp() override {
    // Has to be in place before the base SetUp: the tests find the wizard already at the coins
    // stage when they begin, and it got there from this status.
    core.setup_status = plain_status();
    g_imports.clear();
    g_fail_import = -1;
    ScriptedJobLoop::SetUp();
  }
  void script_ops() override {
    // The order matters: saved after the replacement, the pointer would name the recorder itself,
    // which would then call itself without end.
    g_wallet_action = ops.wallet_action;
    ops.wallet_action = recording_import;
  }
  void script_state() override {
    str_copy_bounded(s->accepted_disclaimer_id, sizeof s->accepted_disclaimer_id, "1.0");
    s->setup_status_request = 1;
  }
  // A chained step is raised by a result and served a frame later.
  bool settled() override { return idle() && !s->setup_action_request && !s->wallet_action_request; }
  // A SETUP button.
  void press(int32_t code) { click(UI_EVENT_SETUP, code); }
  // Changes only what the core will answer. The wizard keeps acting on the last status it read
  // until another read is made, so a test may prepare the outcome of a step before starting it.
  void set_status(const SetupStatus& status) {
    std::lock_guard<std::mutex> hold(core.lock);
    core.setup_status = status;
  }
};

// Plaintext files with an empty field would normally be refused with the empty-password text. The
// key state "registry_error" turns the same button into a retry, which sends the load with an
// empty password.
TEST_F(SetupWizardFlow, RegistryRetrySendsTheUnlockWithAnEmptyField) {
  SetupStatus status = plain_status();
  status.plaintext_file_count = 2;
  str_copy_bounded(status.key_state, sizeof status.key_state, "registry_error");
  set_status(status);
  s->setup_status_request = 1;
  settle();
  ASSERT_EQ(SETUP_STAGE_PASSWORD, s->setup_stage);
  press(SETUP_PASSWORD_GO);
  EXPECT_STREQ("", s->setup_error);
  settle();
  // Exactly one request: the retry does not go on to encrypt the files, although plaintext ones
  // are present.
  ASSERT_EQ(1u, core.setup_requests.size());
  EXPECT_EQ(SETUP_ACTION_LOAD_PASSWORD, core.setup_requests[0].action);
  EXPECT_STREQ("", core.setup_requests[0].first);
  EXPECT_EQ(0, s->setup_action_busy);
}

TEST_F(SetupWizardFlow, ThreeOlderProgramsAreImportedInTurnThenTheIdentityIsTaken) {
  ASSERT_EQ(SETUP_STAGE_COINS, s->setup_stage);
  const char* folders[] = {"/old/one/Bank", "/old/two/Bank", "/old/three/Bank"};
  for (int32_t i = 0; i < 3; i++)
    str_copy_bounded(s->legacy_rows[i].path, sizeof s->legacy_rows[i].path, folders[i]);
  // The candidates are written straight into the state, as a finished scan would leave them, so
  // this test does not depend on the scan.
  s->legacy_count = 3;
  g_fail_import = 1;  // a refused import does not stop the others
  // The wizard still holds the earlier status without an identity and so takes one after the
  // imports. The read that follows then reports it as present.
  set_status(with_identity(plain_status()));
  str_copy_bounded(core.identity.address, sizeof core.identity.address, "7@kilo");  // the core's, once taken
  press(SETUP_LEGACY_IMPORT);
  // The busy flag has to hold from the first click to the end of the whole chain, not just for one
  // import.
  ASSERT_EQ(1, s->setup_action_busy);
  settle();

  ASSERT_EQ(3u, g_imports.size());
  for (int32_t i = 0; i < 3; i++) {
    EXPECT_EQ(WALLET_ACTION_DEPOSIT_FOLDER, g_imports[i].action);
    EXPECT_STREQ(folders[i], g_imports[i].folder);
    EXPECT_STREQ(SETUP_MEMO_LEGACY, g_imports[i].memo);
  }
  // The identity is taken once, after the last import, not after each of them.
  ASSERT_EQ(1u, core.setup_requests.size());
  EXPECT_EQ(SETUP_ACTION_PROVISION_IDENTITY, core.setup_requests[0].action);
  // The index of the running import is back at -1, which marks that no chain is under way.
  EXPECT_EQ(-1, s->legacy_index);
  EXPECT_EQ(0, s->setup_action_busy);
  // An identity gained in the wizard is shown on its own page first; only the click on
  // SETUP_CONTINUE below brings the done stage.
  EXPECT_EQ(SETUP_STAGE_IDENTITY_READY, s->setup_stage);
  EXPECT_STREQ("7@kilo", s->identity_address);

  press(SETUP_CONTINUE);
  EXPECT_EQ(SETUP_STAGE_DONE, s->setup_stage);
}

// Programs and candidates are counted apart, since a program can be found with nothing to import.
// That gives three outcomes: nothing found, programs with empty wallets, and candidates, where the
// list itself is the answer and no text is shown.
TEST_F(SetupWizardFlow, TheOlderProgramScanTellsWhatItFound) {
  struct Case {
    int32_t candidates;
    int32_t programs;
    const char* info;
  } cases[] = {
      {0, 0, "No older Tavisk program was found on this computer."},
      {0, 2, "Older Tavisk programs were found, but their wallets are empty."},
      {2, 1, ""},
  };
  ASSERT_EQ(SETUP_STAGE_COINS, s->setup_stage);
  // The cases share one wizard, so each scan must also replace what the one before it left, such
  // as its text. The case with two candidates has to stay last, because the import after the loop
  // uses them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.programs);
    {
      std::lock_guard<std::mutex> hold(core.lock);
      core.legacy_rows.clear();
      for (int32_t i = 0; i < c.candidates; i++) {
        LegacyWalletRow row{};
        std::snprintf(row.path, sizeof row.path, "/old/%d/Bank", i);
        core.legacy_rows.push_back(row);
      }
      core.legacy_programs = c.programs;
    }
    press(SETUP_LEGACY_SCAN);
    ASSERT_EQ(1, s->setup_action_busy);
    settle();
    EXPECT_EQ(0, s->setup_action_busy);
    EXPECT_EQ(1, s->setup_legacy_done);
    EXPECT_EQ(c.candidates, s->legacy_count);
    EXPECT_EQ(c.programs, s->legacy_programs);
    EXPECT_STREQ(c.info, s->setup_info);
    if (c.candidates > 0) {
      EXPECT_STREQ("/old/1/Bank", s->legacy_rows[1].path);
    }
  }
  // The stored candidates are what the import takes.
  press(SETUP_LEGACY_IMPORT);
  settle();
  ASSERT_EQ(2u, g_imports.size());
  EXPECT_STREQ("/old/0/Bank", g_imports[0].folder);
  EXPECT_STREQ("/old/1/Bank", g_imports[1].folder);
}

// One click leads to two core requests: the download brings the coins, and because the wizard
// knows of no identity, its result starts the step that takes one. The key field must be empty
// afterwards.
TEST_F(SetupWizardFlow, LockerDownloadWithoutIdentityGoesOnToTakeIt) {
  ASSERT_EQ(SETUP_STAGE_COINS, s->setup_stage);
  text_field_set_text(&s->setup_key_field, "ABC-DEFG");
  press(SETUP_LOCKER);
  settle();
  ASSERT_EQ(2u, core.setup_requests.size());
  EXPECT_EQ(SETUP_ACTION_LOCKER_DOWNLOAD, core.setup_requests[0].action);
  EXPECT_STREQ("ABC-DEFG", core.setup_requests[0].second);
  EXPECT_EQ(SETUP_ACTION_PROVISION_IDENTITY, core.setup_requests[1].action);
  EXPECT_STREQ("", s->setup_key);
}

}  // namespace
