/*
 * Exercises how application state turns into the view model for the title bar, themes,
 * transactions, wallet pane, security dialog, profile, help form and setup wizard. A test prepares
 * the AppState by writing its fields, typing into a field, applying a job result or dispatching an
 * event, then calls build() and compares the ViewModel. The result is read through the returned
 * reference or through view_, so a changed state needs another build() before its derived values
 * are checked. Several tests reuse one state for a chain of steps, which makes the order of their
 * lines matter.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "gui/app_state_test_support.h"
#include "gui/view_model_test_support.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/lookup_tables.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"
#include "gui/wallet_pane.h"
#include "render/theme_registry.h"
#include "updates/theme_catalog.h"

namespace {

class ViewModelAccountTest : public ViewModelFixture {
 protected:
  AppState* s() { return state(); }

  // The row goes in at the old count, so rows stand in call order; the menu and filter tests
  // depend on that order.
  void add_transaction(const char* wallet, const char* kind) {
    const int32_t i = s()->transaction_count++;
    TransactionRow& row = s()->transactions[i];
    // Resetting the whole row first means that fields not written here hold their defaults,
    // whatever the slot held before.
    row = TransactionRow{};
    std::snprintf(row.wallet_name, sizeof row.wallet_name, "%s", wallet);
    std::snprintf(row.description, sizeof row.description, "%s", kind);
    // The day is the row number plus one, so the first row is dated 2026-01-01 and the twelfth
    // 2026-01-12.
    std::snprintf(row.date, sizeof row.date, "2026-01-%02d", i + 1);
  }

  // Typing also moves the focus: after two calls the second field is the focused one, which the
  // password tests check.
  void type(int32_t focus, const char* text) { test_type_into(s(), focus, text); }

};

// ---------------------------------------------------------------------------
// Title-bar colour and themes

TEST_F(ViewModelAccountTest, TitlebarColourMatchesNamedColours) {
  // LightGray and LightGrey share one hex text; the index takes the later,
  // the name the first.
  ASSERT_STREQ("#D3D3D3", named_colour_hex(3));
  // Stops the test early if the table no longer holds the twin entries that the first case needs.
  ASSERT_STREQ("#D3D3D3", named_colour_hex(4));
  struct Case {
    const char* stored;
    int32_t index;
    const char* name;
  } cases[] = {
      {"#D3D3D3", 4, "LightGray"},
      {"#d3d3d3", -1, "LightGray"},  // same colour, but not the same bytes
      {"#FFFFFF", 0, "White"},
      {"#123456", -1, ""},
      {"", -1, ""},
      {"D3D3D3", -1, ""},
  };
  // One state serves the whole table, since each pass overwrites the stored text before building.
  for (const Case& c : cases) {
    text_field_set_text(&s()->titlebar_field, c.stored);
    const ViewModel& view = build();
    // The index wants the exact bytes while the name ignores letter case, so "#d3d3d3" gives -1
    // and still reads LightGray.
    EXPECT_EQ(c.index, view.titlebar_named_index) << c.stored;
    EXPECT_STREQ(c.name, view.titlebar_colour_name) << c.stored;
    // The field shows the stored text unchanged, even when it names no colour.
    EXPECT_STREQ(c.stored, view.titlebar_field.text);
  }
}

TEST_F(ViewModelAccountTest, ThemeIndexFollowsTheStoredThemeId) {
  // Entry 3 has to exist, and it differs from entry 0, so a match can't be confused with the
  // fallback checked below.
  ASSERT_GT(theme_count(), 3);
  std::snprintf(s()->theme_name, sizeof s()->theme_name, "%s", theme_id_at(3));
  EXPECT_EQ(3, build().theme_index);
  EXPECT_STREQ(theme_label_at(3), view_->theme_label);

  // An unknown id falls back to entry 0 for the index and the label alike.
  std::snprintf(s()->theme_name, sizeof s()->theme_name, "no-such-theme");
  EXPECT_EQ(0, build().theme_index);
  EXPECT_STREQ(theme_label_at(0), view_->theme_label);

  // Nothing stored reads as "dark".
  s()->theme_name[0] = '\0';
  // The position of "dark" is looked up, so the test doesn't depend on where the table keeps it.
  int32_t dark = -1;
  for (int32_t i = 0; i < theme_count(); i++)
    if (std::strcmp(theme_id_at(i), "dark") == 0) dark = i;
  EXPECT_EQ(dark, build().theme_index);
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(ViewModelAccountTest, WalletMenuHoldsDefaultAndTheFirstSevenOtherNames) {
  // Twelve rows hold nine names besides Default: the empty name adds no entry and the second
  // Savings is a duplicate. The first seven of the nine fill the menu after Default, so Tools and
  // Books drop out.
  const char* names[] = {"Savings", "", "Default", "Travel", "Savings", "Gifts", "Rent",
                         "Food",    "Car", "Kids",  "Tools", "Books"};
  for (const char* name : names) add_transaction(name, "Deposit");
  const ViewModel& view = build();
  // An assert, because the loop below reads eight entries.
  ASSERT_EQ(8, view.tx_wallet_count);
  const char* expected[] = {"Default", "Savings", "Travel", "Gifts", "Rent", "Food", "Car", "Kids"};
  for (int32_t i = 0; i < 8; i++) EXPECT_STREQ(expected[i], view.tx_wallets[i]) << i;
  // No wallet was chosen in this test, and the selection then reads as Default.
  EXPECT_STREQ("Default", view.tx_wallet);
}

TEST_F(ViewModelAccountTest, RowsAreTheSelectedWalletsInHeldOrder) {
  add_transaction("Savings", "Deposit");
  add_transaction("Travel", "Withdraw");
  add_transaction("Savings", "Export");
  // Amount, direction and receipt sit in arrays beside the transactions and share their index, so
  // slot 2 belongs to the Export row.
  std::snprintf(s()->transaction_amount_text[2], sizeof s()->transaction_amount_text[2], "+1.5");
  s()->transaction_direction[2] = -1;
  s()->transaction_has_receipt[2] = 1;
  std::snprintf(s()->tx_wallet_name, sizeof s()->tx_wallet_name, "Savings");
  const ViewModel& view = build();
  ASSERT_EQ(2, view.tx_row_count);
  // The index is the position in the held list, not in the filtered one: view row 1 is held row 2,
  // because the Travel row between them is skipped.
  EXPECT_EQ(0, view.tx_rows[0].index);
  EXPECT_EQ(2, view.tx_rows[1].index);
  EXPECT_STREQ("Export", view.tx_rows[1].type);
  EXPECT_STREQ("+1.5", view.tx_rows[1].amount);
  EXPECT_EQ(-1, view.tx_rows[1].direction);
  EXPECT_EQ(1, view.tx_rows[1].has_receipt);
  // Row 0 keeps its own receipt flag, which shows that the side arrays are read by held index.
  EXPECT_EQ(0, view.tx_rows[0].has_receipt);
}

TEST_F(ViewModelAccountTest, FailedLoadIsAnErrorAndUnreadLogsAWarning) {
  auto result = test_job_result(JOB_KIND_WALLETS, CORE_CODE_FAILED);
  std::snprintf(result->message, sizeof result->message, "Core is not running");
  // The result goes in through the apply function, so this covers the path from job result to
  // state to view.
  wallet_lists_result_apply(s(), result.get());
  build();
  EXPECT_STREQ("Core is not running", view_->tx_error);
  EXPECT_STREQ("", view_->tx_partial_warning);
  EXPECT_EQ(0, view_->tx_loading);

  *result = JobResult{};
  // The same result object is reused as a success; the reset above removed the failure code and
  // message.
  result->kind = JOB_KIND_WALLETS;
  result->status = CORE_CODE_DONE;
  result->wallets.valid = 1;
  result->wallets.row_count = 1;
  std::snprintf(result->wallets.rows[0].wallet_name, sizeof result->wallets.rows[0].wallet_name, "Default");
  // A finished job can still carry failure text. It must appear as the partial warning while the
  // loaded row stays visible.
  std::snprintf(result->wallets.failure_text, sizeof result->wallets.failure_text, "Travel");
  wallet_lists_result_apply(s(), result.get());
  build();
  // The later success has to clear the error left by the first apply.
  EXPECT_STREQ("", view_->tx_error);
  EXPECT_STREQ("Travel", view_->tx_partial_warning);
  EXPECT_EQ(1, view_->tx_row_count);
}

// ---------------------------------------------------------------------------
// Setup, security and wallet pane

TEST_F(ViewModelAccountTest, PasswordFieldsShowOneStarPerByte) {
  type(FOCUS_PASSWORD, "hunter2hunte");
  type(FOCUS_PASSWORD_CONFIRM, "abc");
  // Confirms that the typed text reached the state; without it the star count below would prove
  // little.
  ASSERT_STREQ("hunter2hunte", s()->password);
  const ViewModel& view = build();
  EXPECT_STREQ("************", view.setup_password);
  EXPECT_STREQ("***", view.setup_confirm);
  // Three typed letters put the caret at 3, which is also the end of the three stars.
  EXPECT_EQ(3, view.setup_confirm_caret);
  EXPECT_EQ(1, view.setup_confirm_focused);
  EXPECT_EQ(0, view.setup_password_focused);
  // Compares addresses, not contents: the view must not point at the buffer that holds the plain
  // password.
  EXPECT_NE(static_cast<const char*>(s()->password), view.setup_password);
}

TEST_F(ViewModelAccountTest, FortyPickedFilesShowTheCountAndSixteenNames) {
  s()->wallet_picked_count = 40;
  // The count of 40 is set apart from the names, and only the slots that exist are filled. Even
  // picks use slashes and odd ones backslashes, so "C:\coins\f01.bin" must also shorten to
  // "f01.bin".
  for (int32_t i = 0; i < APP_WALLET_FILES; i++)
    std::snprintf(s()->wallet_picked[i], sizeof s()->wallet_picked[i], i % 2 ? "C:\\coins\\f%02d.bin" : "/coins/f%02d.bin", i);
  std::snprintf(s()->wallet_import_folder, sizeof s()->wallet_import_folder, "/coins");
  const ViewModel& view = build();
  EXPECT_EQ(40, view.picked_file_count);
  for (int32_t i = 0; i < VIEW_PICKED_FILES; i++) {
    char name[16];
    std::snprintf(name, sizeof name, "f%02d.bin", i);
    EXPECT_STREQ(name, view.picked_file_names[i]) << i;
  }
  // The wizard reads the same picks; its pointer follows the record's copy.
  EXPECT_EQ(40, view.setup_file_count);
  EXPECT_EQ(view.picked_file_names, view.setup_file_names);
  EXPECT_STREQ("/coins", view.setup_folder);
  // A plain member copy would leave setup_file_names pointing into the source record. The copy has
  // to point at its own array, so that it doesn't depend on the source.
  std::unique_ptr<ViewModel> copy(new ViewModel());
  view_model_copy(view_.get(), copy.get());
  EXPECT_EQ(copy->picked_file_names, copy->setup_file_names);
  EXPECT_STREQ("f15.bin", copy->setup_file_names[15]);
}

TEST_F(ViewModelAccountTest, SecurityDialogFieldsByLockAndEncryption) {
  struct Case {
    // The first three values are the input and the last two the expected fields; encrypted is used
    // as a number of files.
    int32_t mode, locked, encrypted;
    int32_t password, confirm;
  } cases[] = {
      {1, 0, 0, 1, 1},  // a new password
      {1, 0, 1, 0, 0},  // encrypt the rest: no password
      {1, 1, 1, 1, 0},  // unlock first
      {2, 0, 1, 0, 0},
      {2, 1, 1, 1, 0},
      {0, 0, 0, 0, 0},
  };
  // The confirm field appears in just one case: mode 1 with nothing locked and no encrypted file.
  // A locked state asks for the password alone in modes 1 and 2.
  for (const Case& c : cases) {
    s()->security_mode = c.mode;
    s()->setup_status.login_required = c.locked;
    s()->setup_status.encrypted_file_count = c.encrypted;
    const ViewModel& view = build();
    // A failure prints the three inputs run together, so 101 means mode 1, not locked, one
    // encrypted file.
    EXPECT_EQ(c.password, view.security_password_shown) << c.mode << c.locked << c.encrypted;
    EXPECT_EQ(c.confirm, view.security_confirm_shown) << c.mode << c.locked << c.encrypted;
  }
}

TEST_F(ViewModelAccountTest, LegacyScanRunsWhileRequestedOrNotYetDoneForOlderPrograms) {
  s()->wallet_add_method = 3;
  // Nothing has been requested yet; with this add method an unfinished scan is enough to count as
  // running.
  EXPECT_EQ(1, build().legacy_scanning);
  s()->legacy_scan_done = 1;
  s()->legacy_count = 40;
  // Counts of i + 1 make a shifted row visible: view row 31 must show 32.
  for (int32_t i = 0; i < APP_LEGACY_ROWS; i++) s()->legacy_rows[i].coin_count = i + 1;
  EXPECT_EQ(0, build().legacy_scanning);
  EXPECT_EQ(VIEW_LEGACY_ROWS, view_->legacy_folder_count);
  EXPECT_EQ(32, view_->legacy_file_count[31]);
  // A new request outranks the done flag, which is still set from above.
  s()->legacy_scan_request = 1;
  EXPECT_EQ(1, build().legacy_scanning);
}

// ---------------------------------------------------------------------------
// Profile and help

TEST_F(ViewModelAccountTest, ProfileReadingStates) {
  // Nothing arrived yet: still reading.
  EXPECT_EQ(1, build().profile_reading);
  // Any status text ends the reading state, even with no profile loaded.
  s()->profile_status[0] = 'x';
  EXPECT_EQ(0, build().profile_reading);
  s()->profile_status[0] = '\0';
  s()->profile_loaded = 1;
  EXPECT_EQ(0, build().profile_reading);
  EXPECT_EQ(1, view_->profile_present);
  // A lookup on a loaded profile reads as busy again, yet the profile stays present so that it can
  // remain on screen.
  s()->profile_lookup_busy = 1;
  EXPECT_EQ(1, build().profile_reading);
  EXPECT_EQ(1, view_->profile_present);

  // Changed symbols offer Save only while nothing runs.
  s()->profile_form.first_symbol = 7;
  // The symbol has changed, but the lookup started above is still busy and holds the flag at 0.
  EXPECT_EQ(0, build().symbols_dirty);
  s()->profile_lookup_busy = 0;
  EXPECT_EQ(1, build().symbols_dirty);
  EXPECT_EQ(7, view_->symbol_top);
  s()->dir_post_busy = 1;
  EXPECT_EQ(0, build().symbols_dirty);
  EXPECT_EQ(1, view_->profile_saving);
}

TEST_F(ViewModelAccountTest, HelpFormNamesFilesAndGatesSendLogs) {
  const char* paths[] = {"/tmp/a/report.txt", "C:\\logs\\crash.log", "plain.png", "/x/y/z.txt"};
  // The increment fills the next free slot and leaves the count at four, which the log check below
  // depends on.
  for (const char* path : paths)
    std::snprintf(s()->help_files[s()->help_file_count++], sizeof s()->help_files[0], "%s", path);
  text_field_set_text(&s()->help_text_field, "It crashed");
  const ViewModel& view = build();
  EXPECT_STREQ("report.txt", view.help_file_names[0]);
  EXPECT_STREQ("crash.log", view.help_file_names[1]);
  EXPECT_STREQ("plain.png", view.help_file_names[2]);
  // The first unused slot reads as an empty string, not as null.
  EXPECT_STREQ("", view.help_file_names[4]);
  EXPECT_EQ(0, view.help_logs_enabled);  // four files
  // With the same text, four files block sending logs and three allow it.
  s()->help_file_count = 3;
  EXPECT_EQ(1, build().help_logs_enabled);
  // Text made of blanks and line breaks counts as no text.
  text_field_set_text(&s()->help_text_field, " \n\t");
  EXPECT_EQ(0, build().help_logs_enabled);
  text_field_set_text(&s()->help_text_field, "It crashed");
  // The text is valid again, so only the pending message can be what turns the button off.
  s()->support_message_pending = 1;
  EXPECT_EQ(0, build().help_logs_enabled);
  EXPECT_EQ(1, view_->help_busy);

  EXPECT_EQ(0, view_->help_is_support);
  // The user counts as support when the identity address equals this built-in text.
  std::snprintf(s()->identity_address, sizeof s()->identity_address, "%s", builtin_link_text(2));
  EXPECT_EQ(1, build().help_is_support);
}

TEST_F(ViewModelAccountTest, ProfileLoadingOnlyWhileAJobRuns) {
  // Unlike profile_reading, nothing known yet is not loading.
  EXPECT_EQ(0, build().profile_loading);
  // A request counts as loading before its job has started.
  s()->profile_lookup_request = 1;
  EXPECT_EQ(1, build().profile_loading);
  s()->profile_lookup_request = 0;
  s()->profile_lookup_busy = 1;
  EXPECT_EQ(1, build().profile_loading);
  s()->profile_lookup_busy = 0;
  // The directory post counts too, with the lookup flags already back at 0.
  s()->dir_post_busy = 1;
  EXPECT_EQ(1, build().profile_loading);
}

TEST_F(ViewModelAccountTest, LogsConfirmationFollowsTheState) {
  EXPECT_EQ(0, build().help_logs_confirm);
  s()->send_logs_confirm = 1;
  EXPECT_EQ(1, build().help_logs_confirm);
}

TEST_F(ViewModelAccountTest, GroupTextsAreNeverNull) {
  // Built from the untouched state, where a text that was never assigned would show up as null.
  const ViewModel& view = build();
  const char* texts[] = {
      view.titlebar_colour_name, view.titlebar_field.text, view.lists_notice, view.allow_entry,
      view.block_entry, view.help_notice, view.help_error, view.help_text, view.tx_wallet, view.tx_error,
      view.tx_partial_warning, view.receipt_subtitle, view.receipt_body, view.receipt_error, view.wallet_notice,
      view.add_folder_path, view.withdraw_folder_path, view.backup_folder_path, view.wallet_amount.text,
      view.wallet_locker_key.text, view.wallet_memo.text, view.themes_message, view.theme_install_text,
      view.font_download_text, view.profile_notice, view.profile_result, view.profile_first_name.text,
      view.profile_last_name.text, view.profile_description.text, view.profile_inbox_fee.text,
      view.directory_notice, view.setup_step_label, view.setup_error, view.setup_info, view.setup_password,
      view.setup_confirm, view.setup_locker_key.text, view.setup_folder, view.theme_label,
  };
  for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) EXPECT_NE(nullptr, texts[i]) << i;
  // These loops cover whole arrays, including slots beyond the current counts.
  for (const char* name : view.tx_wallets) EXPECT_NE(nullptr, name);
  for (const char* name : view.picked_file_names) EXPECT_NE(nullptr, name);
  for (const char* name : view.help_file_names) EXPECT_NE(nullptr, name);
  for (const char* name : view.legacy_title) EXPECT_NE(nullptr, name);
  // The wallet result is an exception to the rule: null says that there is none.
  EXPECT_EQ(nullptr, view.wallet_result);
  // The view refers to the state's own setup status instead of holding a copy.
  EXPECT_EQ(&s()->setup_status, view.setup_status);
}

TEST_F(ViewModelAccountTest, ThemesSectionReadsTheControllersState) {
  EXPECT_EQ(nullptr, build().theme_catalogue);
  EXPECT_STREQ("", view_->theme_uninstall_pending);
  EXPECT_EQ(0, view_->theme_confirm_code);
  // The test owns the catalogue; the state only gets a raw pointer to it.
  auto catalog = std::make_unique<ThemeCatalog>();
  s()->theme_catalog = catalog.get();
  std::snprintf(s()->themes_status, sizeof s()->themes_status, "Theme catalog is unreachable. Try again later.");
  std::snprintf(s()->theme_uninstall_pending, sizeof s()->theme_uninstall_pending, "ocean");
  std::snprintf(s()->theme_fonts_label, sizeof s()->theme_fonts_label, "Download suggested fonts (1 fonts, 0.74 MB)");
  s()->theme_highlight = 301;
  std::snprintf(s()->status.coin_security_detail, sizeof s()->status.coin_security_detail, "3 wallets checked");
  const ViewModel& view = build();
  EXPECT_EQ(catalog.get(), view.theme_catalogue);
  EXPECT_STREQ("Theme catalog is unreachable. Try again later.", view.themes_message);
  EXPECT_STREQ("ocean", view.theme_uninstall_pending);
  EXPECT_STREQ("Download suggested fonts (1 fonts, 0.74 MB)", view.font_download_text);
  EXPECT_EQ(301, view.theme_confirm_code);
  EXPECT_STREQ("3 wallets checked", view.coin_protection_detail);
  EXPECT_EQ(0, view.net_check_running);
  // The catalogue is destroyed when this test body ends, before the fixture's state, so the
  // pointer is cleared first.
  s()->theme_catalog = nullptr;
}

}  // namespace

namespace {

TEST_F(ViewModelAccountTest, SecurityDialogTextsAndMaskedPasswords) {
  s()->security_mode = 1;
  type(FOCUS_PASSWORD, "secret12");
  type(FOCUS_PASSWORD_CONFIRM, "abc");
  std::snprintf(s()->security_message, sizeof s()->security_message, "The two passwords do not match");
  std::snprintf(s()->passphrase_text, sizeof s()->passphrase_text, "Write down this passphrase: ba ce");
  const ViewModel& view = build();
  EXPECT_STREQ("The two passwords do not match", view.security_message);
  // The passphrase text reaches the dialog through its hint line.
  EXPECT_STREQ("Write down this passphrase: ba ce", view.security_hint);
  EXPECT_STREQ("********", view.security_password_field.text);
  EXPECT_EQ(8, view.security_password_field.caret);
  EXPECT_EQ(0, view.security_password_field.focused);
  EXPECT_STREQ("***", view.security_confirm_field.text);
  EXPECT_EQ(3, view.security_confirm_field.caret);
  EXPECT_EQ(1, view.security_confirm_field.focused);
  // Neither field may contain the start of the typed password.
  for (const char* text : {view.security_password_field.text, view.security_confirm_field.text})
    EXPECT_EQ(nullptr, std::strstr(text, "secret"));
}

TEST_F(ViewModelAccountTest, SetupCheckTotalAndAcceptedDisclaimerReachTheWizard) {
  UiEvent progress{};
  progress.kind = UI_EVENT_CORE_PROGRESS;
  // The first value is the step and the second the number of checks; the third isn't checked here.
  progress.args.core_progress = UiEventCoreProgress{3, 7, 40};
  ui_event_dispatch(s(), &progress);
  const ViewModel& view = build();
  EXPECT_EQ(3, view.setup_step);
  EXPECT_EQ(7, view.setup_checks_total);
  EXPECT_EQ(0, view.setup_disclaimer_accepted);

  UiEvent accept{};
  accept.kind = UI_EVENT_SETUP;
  accept.args.click.first = 0;  // "I understand, continue"
  // The acceptance is stored in the state by the event, and the next build picks it up.
  ui_event_dispatch(s(), &accept);
  EXPECT_EQ(1, build().setup_disclaimer_accepted);
}

}  // namespace
