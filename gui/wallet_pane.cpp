/*
 * Turns wallet clicks and dialog results into AppState changes and job requests, and copies the
 * finished jobs' results back into AppState. Events enter through wallet_event_handle; a submit
 * checks the fields, fills wallet_action and raises its request flag together with wallet_busy.
 * While wallet_busy is set, clicks that would change the inputs or submit again are swallowed,
 * until wallet_result_apply clears it. The transaction list and receipts take a second path
 * through wallet_lists_result_apply, with receipt_busy guarding the one receipt request. Rows are
 * clamped to the AppState arrays before they are copied.
 */
#include "gui/wallet_pane.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "core/amount_text.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/json_text.h"
#include "gui/menu_actions.h"
#include "gui/task_progress.h"
#include "gui/ui_event.h"

namespace {

// Tab numbers as they arrive in the click event and are kept in wallet_tab. The event handler
// checks the range from the first to the last, so a new tab must keep the numbers contiguous and
// move the upper bound.
enum : int32_t {
  kTabOverview = 0,
  kTabAddFunds = 1,
  kTabWithdraw = 2,
  kTabAuthenticate = 3,
  kTabBackup = 4,
};

// Kept in wallet_add_method; method_click accepts the range from the first to the last value.
// These overlap the withdraw methods below, so a method number means something only together with
// the current tab.
enum : int32_t {
  kAddCoinFiles = 0,
  kAddFolder = 1,
  kAddLockerKey = 2,
  kAddOlderPrograms = 3,
};

enum : int32_t {
  kWithdrawCoinFile = 0,
  kWithdrawLocker = 1,
};

// FileDialogKind values the wallet pane asks for or reads.
enum : int32_t {
  // dialog_done tests these as ranges (1 to 5 and 8 to 10) when it clears the status line, so
  // renumbering a kind can change which dialogs do that.
  kDialogCoinFiles = 1,
  kDialogImportFolder = 2,
  kDialogWithdrawFolder = 3,
  kDialogBackupFolder = 4,
  kDialogHelpFiles = 5,
  kDialogSetupCoinFiles = 8,
  kDialogSetupFolder = 9,
  kDialogSaveAttachment = 10,
  kDialogServerFolder = 11,
};

// Compared with AppState.dest_pane, so both numbers must stay in step with the panes' numbering
// there.
constexpr int32_t kDestWallet = 2;
constexpr int32_t kDestTransactions = 3;
// Counts the terminator: 63 bytes of text and one more.
constexpr int32_t kMemoBytes = 64;
constexpr int32_t kToastDoneMs = 2500;
constexpr int32_t kToastKeyCopiedMs = 1500;
// Room for 14 whole digits, the point, eight decimals and the terminator: 14 + 1 + 8 + 1 = 24.
constexpr size_t kNumberTextSize = 24;
// direction_of_kind looks at this many bytes of a kind text; a word that begins later is not
// found.
constexpr size_t kKindTextBytes = 63;

constexpr const char* kTextChooseFiles = "Choose one or more .bin or .stack files";
constexpr const char* kTextChooseFolder = "Choose a folder containing Tavisk files";
constexpr const char* kTextEnterLockerKey = "Enter the locker key you were given";
constexpr const char* kTextEnterAmount = "Enter a positive Tavisk amount";
constexpr const char* kTextChooseDestination = "Choose a destination folder for the .bin file";
constexpr const char* kTextChooseBackup = "Choose a destination folder for the backup";
constexpr const char* kTextScanFailed = "Could not look for older Tavisk programs";
constexpr const char* kTextWalletUnreadable = "Could not read the wallet";
constexpr const char* kTextActionFailed = "The wallet action failed";
constexpr const char* kTextTransactionsFailed = "Could not load transactions";
constexpr const char* kTextReceiptFailed = "Could not load this receipt";
constexpr const char* kMinusSign = "\xE2\x88\x92";  // U+2212

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void status_set(AppState* state, const char* text) {
  str_copy_bounded(state->wallet_status, sizeof state->wallet_status, text);
}

// Treats null and empty alike. Calls can be nested to give an order of preference, as the failure
// text of a wallet action does.
const char* text_or(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

// 0 with the status text set and the focus moved, for the refusals that name
// a field.
int32_t refuse(AppState* state, const char* text, int32_t focus = FOCUS_NONE) {
  // Raises no request and leaves wallet_busy alone, so the user can correct the field and submit
  // again. The 0 lets wallet_action_submit return the refusal directly.
  status_set(state, text);
  if (focus != FOCUS_NONE) ui_dest_switch(state, focus);
  return 0;
}

// A comma is a thousands separator only right after a digit of the whole
// part and before exactly three digits that end at the next comma, the point
// or the end; "1,5" is refused rather than read as 15.
bool commas_valid(const char* text) {
  for (size_t i = 0; text[i] != '\0'; i++) {
    // The point ends the scan because no comma may follow it: "1,234.5" passes, "1.234,5" does
    // not.
    if (text[i] == '.') return std::strchr(text + i + 1, ',') == nullptr;
    if (text[i] != ',') continue;
    if (i == 0 || !is_digit(text[i - 1])) return false;
    // Counts the digits up to the next other character. "1,234,567" finds three after each comma;
    // "1,,234" finds none after the first and is refused.
    size_t digits = 0;
    while (is_digit(text[i + 1 + digits])) digits++;
    const char after = text[i + 1 + digits];
    if (digits != 3 || (after != ',' && after != '.' && after != '\0')) return false;
  }
  return true;
}

// The withdraw amount: blanks skipped, commas as above, digits and at most
// one point; 1 with *tk for an amount above 0.
int32_t amount_parse(const char* text, double* tk) {
  if (!text || !tk) return 0;
  // Blanks go first, so the comma rule sees the digits side by side.
  char packed[sizeof(AppState::wallet_amount)];
  size_t n = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (is_blank(*p)) continue;
    // One byte stays free for the terminator; a longer text is refused, since cutting it would
    // give a different amount.
    if (n + 1 >= sizeof packed) return 0;
    packed[n++] = *p;
  }
  packed[n] = '\0';
  if (!commas_valid(packed)) return 0;
  char digits[sizeof packed];
  size_t m = 0;
  int32_t points = 0;
  // Tells a lone "." or an empty field from a number; both would otherwise reach the conversion
  // without a digit.
  bool any_digit = false;
  for (size_t i = 0; i < n; i++) {
    const char c = packed[i];
    if (c == ',') continue;
    if (c == '.') {
      points++;
    } else if (is_digit(c)) {
      any_digit = true;
    } else {
      return 0;
    }
    digits[m++] = c;
  }
  if (points > 1 || !any_digit) return 0;
  if (m > 0 && digits[m - 1] == '.') m--;  // "5." is five TK
  digits[m] = '\0';
  // The conversion goes through whole units, so the test for an amount above 0 is made on an
  // integer, and *tk is written only once everything has passed.
  int64_t units = 0;
  if (tk_units_from_text(digits, &units) != RESULT_SUCCESS || units <= 0) return 0;
  *tk = static_cast<double>(units) / static_cast<double>(UNITS_PER_TK);
  return 1;
}

// "%.8f" without trailing zeros, and without the point when nothing follows.
void number_text(double value, char* out, size_t size) {
  if (!out || size == 0) return;
  char text[64];
  std::snprintf(text, sizeof text, "%.8f", value);
  // Only zeros after the point are stripped, so those of the whole part stay: 12.5 goes from
  // "12.50000000" to "12.5", and 100 from "100.00000000" to "100." and then "100".
  char* point = std::strchr(text, '.');
  if (point) {
    char* end = text + std::strlen(text);
    while (end > point + 1 && end[-1] == '0') *--end = '\0';
    if (end == point + 1) *point = '\0';
  }
  str_copy_bounded(out, size, text);
}

// 1 money in, -1 money out, 0 neither, from words of the kind text.
int32_t direction_of_kind(const char* kind_text) {
  if (!kind_text) return 0;
  // Lowercases ASCII letters only, into a bounded copy that the word search below can scan.
  char lower[kKindTextBytes + 1];
  size_t n = 0;
  for (; kind_text[n] != '\0' && n < kKindTextBytes; n++) {
    const char c = kind_text[n];
    lower[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  lower[n] = '\0';
  static const char* const kIn[] = {"deposit", "import", "download", "transfer in", "join", "upgrade"};
  static const char* const kOut[] = {"withdraw", "export", "upload", "transfer out"};
  // The incoming words are tried first, so a text holding words of both lists counts as money in.
  // "Locker Download" gives 1, "Locker Upload" gives -1.
  for (const char* word : kIn)
    if (std::strstr(lower, word)) return 1;
  for (const char* word : kOut)
    if (std::strstr(lower, word)) return -1;
  return 0;
}

}  // namespace

int32_t file_dialog_request(AppState* state, int32_t kind) {
  if (!state) return 0;
  // Returns 1 although no dialog is asked for: the result says that the state was there, not that
  // a dialog will open.
  if (state->wallet_busy) return 1;
  state->file_dialog_kind = kind;
  if (kind == kDialogCoinFiles)
    state->open_files_request = 1;
  else
    state->open_folder_request = 1;
  return 1;
}

int32_t wallet_reload_request(AppState* state) {
  if (!state) return 0;
  // The wallet list is filled from the balance job's rows, hence this flag. Repeated calls while
  // the job is pending only set it again, and 0 is returned until a result has marked the list
  // loaded.
  if (!state->wallets_loaded) state->balance_request = 1;
  return state->wallets_loaded;
}

int32_t transactions_reload_request(AppState* state) {
  if (!state) return 0;
  // The wallets job is the one that delivers the transaction rows; transactions_apply sets the
  // loaded flag, also after a failure, so a failed load is not asked for again by itself.
  if (!state->transactions_loaded) state->wallets_request = 1;
  return state->transactions_loaded;
}

void wallet_lists_mark_unloaded(AppState* state) {
  if (!state) return;
  state->wallets_loaded = 0;
  state->transactions_loaded = 0;
  // Only the list on show is asked for at once. The other stays marked unloaded until its own
  // reload function is called.
  if (state->dest_pane == kDestWallet) wallet_reload_request(state);
  if (state->dest_pane == kDestTransactions) transactions_reload_request(state);
}

int32_t wallet_action_submit(AppState* state) {
  if (!state) return 0;
  // The record is filled in place, so it is zeroed first; otherwise a locker key or folder of an
  // earlier action would remain in it. A refusal may leave it partly filled, which has no effect
  // here because the request flag is raised only at the end.
  WalletActionRequest& request = state->wallet_action;
  std::memset(&request, 0, sizeof request);
  // The memo field holds at most 63 bytes; the record's room is larger.
  std::snprintf(request.memo, sizeof request.memo, "%.*s", kMemoBytes - 1, state->wallet_memo);
  switch (state->wallet_tab) {
    case kTabAddFunds:
      if (state->wallet_add_method == kAddCoinFiles) {
        if (state->wallet_picked_count <= 0) return refuse(state, kTextChooseFiles);
        request.action = WALLET_ACTION_DEPOSIT_FILES;
        // The count is held to both the picked array and the record's limit before the loop
        // indexes either of them. The paths are copied, so later changes to the picks do not alter
        // a submitted request.
        int32_t count = state->wallet_picked_count;
        if (count > APP_WALLET_FILES) count = APP_WALLET_FILES;
        if (count > CORE_MAX_DEPOSIT_FILES) count = CORE_MAX_DEPOSIT_FILES;
        for (int32_t i = 0; i < count; i++)
          str_copy_bounded(request.file_paths[i], sizeof request.file_paths[i], state->wallet_picked[i]);
        request.file_count = count;
      } else if (state->wallet_add_method == kAddFolder) {
        if (state->wallet_import_folder[0] == '\0') return refuse(state, kTextChooseFolder);
        request.action = WALLET_ACTION_DEPOSIT_FOLDER;
        str_copy_bounded(request.folder, sizeof request.folder, state->wallet_import_folder);
      } else if (state->wallet_add_method == kAddLockerKey) {
        // Skips leading blanks, so a field of blanks alone counts as empty and gets the focus
        // back.
        const char* key = state->wallet_key;
        while (is_blank(*key)) key++;
        if (*key == '\0') return refuse(state, kTextEnterLockerKey, FOCUS_WALLET_KEY);
        request.action = WALLET_ACTION_LOCKER_DOWNLOAD;
        str_copy_bounded(request.locker_key, sizeof request.locker_key, key);
      } else {
        return 0;  // older programs import through their own buttons
      }
      break;
    case kTabWithdraw: {
      double amount = 0;
      // An unreadable amount and one of zero are refused alike, before either withdraw method is
      // looked at.
      if (!amount_parse(state->wallet_amount, &amount)) return refuse(state, kTextEnterAmount, FOCUS_WALLET_AMOUNT);
      request.amount = amount;
      if (state->wallet_withdraw_method == kWithdrawLocker) {
        request.action = WALLET_ACTION_LOCKER_FILL;
        // A fresh random key: one made from values of the moment could repeat.
        locker_key_random(request.locker_key, sizeof request.locker_key);
      } else {
        if (state->wallet_withdraw_folder[0] == '\0') return refuse(state, kTextChooseDestination);
        request.action = WALLET_ACTION_EXPORT;
        str_copy_bounded(request.folder, sizeof request.folder, state->wallet_withdraw_folder);
      }
      break;
    }
    case kTabAuthenticate:
      request.action = WALLET_ACTION_AUTHENTICATE;
      break;
    case kTabBackup:
      if (state->wallet_backup_folder[0] == '\0') return refuse(state, kTextChooseBackup);
      request.action = WALLET_ACTION_BACKUP;
      str_copy_bounded(request.folder, sizeof request.folder, state->wallet_backup_folder);
      break;
    // The overview tab ends here: it has nothing to submit, so no status text is set.
    default:
      return 0;
  }
  // Reached only when every check has passed. The old status and result go first, so they cannot
  // be taken for the new action's; then the request and busy flags are raised together, and
  // wallet_busy stays set until wallet_result_apply sees the action's result.
  state->wallet_status[0] = '\0';
  std::memset(&state->wallet_action_result, 0, sizeof state->wallet_action_result);
  state->wallet_action_request = 1;
  state->wallet_busy = 1;
  ui_dest_switch(state, FOCUS_NONE);
  return 1;
}

namespace {

void legacy_import(AppState* state, int32_t candidate) {
  // -1 is not a row but a request to scan again. Clearing the done flag marks the rows held so far
  // as outdated until the new result arrives.
  if (candidate == -1) {
    state->legacy_scan_done = 0;
    state->legacy_scan_request = 1;
    return;
  }
  // The index comes from a click, so it is checked against the rows found as well as the array's
  // size.
  if (candidate < 0 || candidate >= state->legacy_count || candidate >= APP_LEGACY_ROWS) return;
  const LegacyWalletRow& row = state->legacy_rows[candidate];
  WalletActionRequest& request = state->wallet_action;
  std::memset(&request, 0, sizeof request);
  // An older program's wallet is brought in as an ordinary folder deposit, so its result takes the
  // same path as one submitted from the add funds tab.
  request.action = WALLET_ACTION_DEPOSIT_FOLDER;
  str_copy_bounded(request.folder, sizeof request.folder, row.path);
  char memo[sizeof request.memo];
  std::snprintf(memo, sizeof memo, "Imported from %s: %s/%s", row.program, row.wallet, row.folder);
  str_copy_bounded(request.memo, kMemoBytes, memo);  // the memo field's room
  std::memset(&state->wallet_action_result, 0, sizeof state->wallet_action_result);
  state->wallet_status[0] = '\0';
  state->legacy_index = candidate;
  state->wallet_action_request = 1;
  state->wallet_busy = 1;
}

// Adds the dialog's non-empty paths not picked yet, up to the 16 the pane
// holds.
void picked_add(AppState* state, const UiEventFileDialog& dialog) {
  for (int32_t i = 0; i < dialog.count && i < UI_DIALOG_PATHS_MAX; i++) {
    const char* path = dialog.paths[i];
    if (path[0] == '\0' || state->wallet_picked_count >= APP_WALLET_FILES) continue;
    bool known = false;
    // The count grows as paths are added, so repeats within one dialog are caught too: with a
    // held, a dialog giving a, b, b leaves a, b.
    for (int32_t j = 0; j < state->wallet_picked_count && !known; j++)
      known = std::strncmp(state->wallet_picked[j], path, sizeof state->wallet_picked[j]) == 0;
    if (known) continue;
    str_copy_bounded(state->wallet_picked[state->wallet_picked_count], sizeof state->wallet_picked[0], path);
    state->wallet_picked_count++;
  }
}

void picked_replace(AppState* state, const UiEventFileDialog& dialog) {
  // The wizard's file choice starts a new list, while the pane's own choice adds to the one it
  // has. Both use the same array.
  std::memset(state->wallet_picked, 0, sizeof state->wallet_picked);
  state->wallet_picked_count = 0;
  picked_add(state, dialog);
}

void picked_remove(AppState* state, int32_t index) {
  if (index < 0 || index >= state->wallet_picked_count || index >= APP_WALLET_FILES) return;
  // Moves the later paths down one place to keep the list dense and in order. Removing index 1 of
  // three copies slot 2 into slot 1, lowers the count to 2 and blanks slot 2.
  for (int32_t i = index; i + 1 < state->wallet_picked_count; i++)
    std::memcpy(state->wallet_picked[i], state->wallet_picked[i + 1], sizeof state->wallet_picked[i]);
  state->wallet_picked_count--;
  std::memset(state->wallet_picked[state->wallet_picked_count], 0, sizeof state->wallet_picked[0]);
}

void folder_set(char* folder, size_t size, const UiEventFileDialog& dialog) {
  // A dialog that returns no path leaves the folder chosen before in place.
  if (dialog.count >= 1 && dialog.paths[0][0] != '\0') str_copy_bounded(folder, size, dialog.paths[0]);
}

// 1 when the dialog's kind is the wallet's or the wizard's pickers.
int32_t dialog_done(AppState* state, const UiEventFileDialog& dialog) {
  // The kind is taken from the event and not from file_dialog_kind, so the answer goes to the
  // field its own dialog names.
  const int32_t kind = dialog.dialog_kind;
  if ((kind >= kDialogCoinFiles && kind <= kDialogHelpFiles) ||
      (kind >= kDialogSetupCoinFiles && kind <= kDialogSaveAttachment))
    state->wallet_status[0] = '\0';
  switch (kind) {
    case kDialogCoinFiles:
      picked_add(state, dialog);
      return 1;
    case kDialogImportFolder:
      folder_set(state->wallet_import_folder, sizeof state->wallet_import_folder, dialog);
      return 1;
    case kDialogWithdrawFolder:
      folder_set(state->wallet_withdraw_folder, sizeof state->wallet_withdraw_folder, dialog);
      return 1;
    case kDialogBackupFolder:
      folder_set(state->wallet_backup_folder, sizeof state->wallet_backup_folder, dialog);
      return 1;
    case kDialogSetupCoinFiles:
      picked_replace(state, dialog);
      // The wizard shows its own error text, so a new choice clears that as well as the wallet
      // status.
      state->setup_error[0] = '\0';
      return 1;
    case kDialogSetupFolder:
      folder_set(state->wallet_import_folder, sizeof state->wallet_import_folder, dialog);
      state->setup_error[0] = '\0';
      return 1;
    default:
      return 0;
  }
}

void method_click(AppState* state, int32_t method) {
  if (state->wallet_tab == kTabAddFunds && method >= kAddCoinFiles && method <= kAddOlderPrograms) {
    state->wallet_add_method = method;
    // The first visit to this method starts the scan. A finished scan, even a failed one, is not
    // repeated here; legacy_import with -1 does that.
    if (method == kAddOlderPrograms && !state->legacy_scan_done) state->legacy_scan_request = 1;
  } else if (state->wallet_tab == kTabWithdraw && (method == kWithdrawCoinFile || method == kWithdrawLocker)) {
    state->wallet_withdraw_method = method;
  }
  state->wallet_status[0] = '\0';
}

void pick_click(AppState* state, int32_t kind) {
  if (kind != kDialogServerFolder) {
    file_dialog_request(state, kind);
    return;
  }
  // The server panel's folder choice also waits for that panel's own busy flag, which
  // file_dialog_request does not look at, so the dialog fields are set directly.
  if (state->server_panel.request_busy) return;
  state->file_dialog_kind = kind;
  state->open_folder_request = 1;
}

void key_copy(AppState* state) {
  // Submitting an action zeroes the result, so there is no key to copy while a new action runs.
  const char* key = state->wallet_action_result.short_result;
  if (key[0] == '\0') return;
  // The precision bounds the read to the field's size, so the copy does not depend on a terminator
  // inside it.
  std::snprintf(state->copy_buffer, sizeof state->copy_buffer, "%.*s",
                static_cast<int>(sizeof state->wallet_action_result.short_result), key);
  state->copy_buffer_request = 1;
  toast_show(state, "Locker key copied", kToastKeyCopiedMs);
}

}  // namespace

// Returns 1 for a wallet event even when it is ignored, for example while busy, and 0 for kinds
// not handled here.
int32_t wallet_event_handle(AppState* state, const UiEvent* event) {
  if (!state || !event) return 0;
  // Used by the click kinds only; the dialog case reads its own arguments.
  const int32_t first = event->args.click.first;
  const bool busy = state->wallet_busy != 0;
  switch (event->kind) {
    case UI_EVENT_WALLET_TAB:
      if (busy || first < kTabOverview || first > kTabBackup) return 1;
      state->wallet_tab = first;
      state->wallet_status[0] = '\0';
      // A result belongs to the tab it was made on, so changing tabs drops it, including a locker
      // key not copied yet.
      std::memset(&state->wallet_action_result, 0, sizeof state->wallet_action_result);
      ui_dest_switch(state, FOCUS_NONE);
      return 1;
    case UI_EVENT_WALLET_METHOD:
      if (!busy) method_click(state, first);
      return 1;
    case UI_EVENT_WALLET_PICK:
      if (!busy) pick_click(state, first);
      return 1;
    case UI_EVENT_WALLET_REMOVE:
      if (!busy) picked_remove(state, first);
      return 1;
    case UI_EVENT_WALLET_SUBMIT:
      if (!busy && state->dest_pane == kDestWallet) wallet_action_submit(state);
      return 1;
    case UI_EVENT_WALLET_COPY:
      key_copy(state);
      return 1;
    case UI_EVENT_WALLET_DISMISS:
      std::memset(&state->wallet_action_result, 0, sizeof state->wallet_action_result);
      state->wallet_status[0] = '\0';
      return 1;
    case UI_EVENT_LEGACY_IMPORT:
      if (!busy) legacy_import(state, first);
      return 1;
    case UI_EVENT_FILE_DIALOG_DONE:
      // Not held back by wallet_busy: a dialog opened earlier may finish during an action, and the
      // running request has its own copies of the paths.
      return dialog_done(state, event->args.file_dialog);
    default:
      return 0;
  }
}

void wallet_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  const char* text = result->message;
  // Handled before the kinds are told apart, because a wallet action can bring balances too. A
  // balance job returns at the end of this block; an action goes on to its own part below.
  if (result->balances.valid) {
    // Kind 13, or the balances a wallet action reads once it is done.
    int32_t rows = result->balances.row_count;
    // The same index fills wallets and balances, so the count must fit both arrays.
    if (rows > APP_WALLET_ROWS) rows = APP_WALLET_ROWS;
    if (rows > APP_BALANCE_ROWS) rows = APP_BALANCE_ROWS;
    if (rows < 0) rows = 0;
    // Blanks the rows past the new count, so a shorter list leaves no old names or paths behind.
    std::memset(state->wallets, 0, sizeof state->wallets);
    for (int32_t i = 0; i < rows; i++) {
      const BalanceInfo& row = result->balances.rows[i];
      state->balances[i] = row;
      str_copy_bounded(state->wallets[i].name, sizeof state->wallets[i].name, row.wallet_name);
      str_copy_bounded(state->wallets[i].path, sizeof state->wallets[i].path, row.wallet_path);
      state->wallets[i].online = row.online;
    }
    state->wallet_count = rows;
    state->balance_count = rows;
    state->wallets_loaded = 1;
    str_copy_bounded(state->wallet_failure_text, sizeof state->wallet_failure_text, result->wallets.failure_text);
    if (result->kind == JOB_KIND_BALANCE) {
      status_set(state, text_or(result->wallets.failure_text, text));
      return;
    }
  }
  if (result->kind == JOB_KIND_LEGACY_SCAN) {
    const JobResultLegacy& legacy = result->legacy;
    // Set before the status is checked, so a failed scan also counts as done and method_click does
    // not start it again. The count drops to 0 at the same time, so a failure shows no rows of an
    // earlier scan.
    state->legacy_scan_done = 1;
    state->legacy_count = 0;
    state->legacy_programs = legacy.counter_a;
    state->legacy_further = legacy.counter_b;
    if (result->status != CORE_CODE_DONE || !legacy.valid) {
      status_set(state, text_or(text, kTextScanFailed));
      return;
    }
    int32_t rows = legacy.count;
    if (rows > APP_LEGACY_ROWS) rows = APP_LEGACY_ROWS;
    if (rows < 0) rows = 0;
    for (int32_t i = 0; i < rows; i++) state->legacy_rows[i] = legacy.rows[i];
    state->legacy_count = rows;
    state->wallet_status[0] = '\0';
    return;
  }
  // Only a balance job without valid balances gets this far.
  if (result->kind == JOB_KIND_BALANCE) {
    // Shown once and marked loaded: no retry until the user refreshes.
    state->wallets_loaded = 1;
    status_set(state, text_or(text, kTextWalletUnreadable));
    return;
  }
  if (result->kind != JOB_KIND_WALLET_ACTION) return;
  // Cleared before success or failure is known; if a failure left it set, the pane would stay
  // locked.
  state->wallet_busy = 0;
  const WalletActionResult& output = result->wallet_action.output;
  state->wallet_action_result = output;
  if (result->status != CORE_CODE_DONE) {
    // The job's message comes first, then the action's headline, then the fixed text. The return
    // below skips the clearing of inputs, so the user can try again without typing them anew.
    status_set(state, text_or(text, text_or(output.headline, kTextActionFailed)));
    // A failure may have met no nodes: the status bar asks for a fresh count
    // rather than keep the last one.
    state->health_request = 1;
    return;
  }
  toast_show(state, text_or(output.headline, "Done"), kToastDoneMs);
  // The action met the nodes and may have emptied a locker the status bar's
  // banner names: the bar reads the core's count and notes again.
  state->health_request = 1;
  // Goes by the action that was carried out, not by the tab on show. Folder choices are kept; the
  // memo is cleared after every successful action.
  switch (output.action) {
    case WALLET_ACTION_DEPOSIT_FILES:
      std::memset(state->wallet_picked, 0, sizeof state->wallet_picked);
      state->wallet_picked_count = 0;
      break;
    case WALLET_ACTION_LOCKER_DOWNLOAD:
      text_field_clear(&state->wallet_key_field);
      break;
    case WALLET_ACTION_EXPORT:
    case WALLET_ACTION_LOCKER_FILL:
      text_field_clear(&state->wallet_amount_field);
      break;
    default:
      break;
  }
  text_field_clear(&state->wallet_memo_field);
}

namespace {

void transactions_apply(AppState* state, const JobResult* result) {
  state->transactions_loaded = 1;
  const JobResultWallets& wallets = result->wallets;
  // On failure the rows and count of the last good load are left as they were, and only the flag
  // and status text change.
  state->transactions_failed = result->status != CORE_CODE_DONE || !wallets.valid;
  if (state->transactions_failed) {
    str_copy_bounded(state->transactions_status, sizeof state->transactions_status,
                     text_or(result->message, kTextTransactionsFailed));
    return;
  }
  // Wallets whose log could not be read are named; the others still show.
  str_copy_bounded(state->transactions_status, sizeof state->transactions_status, wallets.failure_text);
  int32_t rows = wallets.row_count;
  if (rows > APP_TRANSACTION_ROWS) rows = APP_TRANSACTION_ROWS;
  if (rows < 0) rows = 0;
  state->transaction_total = rows;
  // The wallet shown for the list is that of its first row; an empty list clears it.
  str_copy_bounded(state->transactions_wallet, sizeof state->transactions_wallet,
                   rows > 0 ? wallets.rows[0].wallet_path : "");
  for (int32_t i = 0; i < rows; i++) {
    const TransactionRow& row = wallets.rows[i];
    state->transactions[i] = row;
    state->transaction_has_receipt[i] = wallets.has_receipt[i];
    char number[kNumberTextSize];
    // The minus sign takes three bytes in UTF-8, so the signed text needs more room than the
    // number alone.
    char signed_number[2 * kNumberTextSize];
    // A deposit of 12.5 becomes "+12.5". The withdrawal is looked at only when there is no
    // deposit, and a row with neither shows "0".
    if (row.deposit > 0) {
      number_text(row.deposit, number, sizeof number);
      std::snprintf(signed_number, sizeof signed_number, "+%s", number);
    } else if (row.withdraw > 0) {
      number_text(row.withdraw, number, sizeof number);
      std::snprintf(signed_number, sizeof signed_number, "%s%s", kMinusSign, number);
    } else {
      str_copy_bounded(signed_number, sizeof signed_number, "0");
    }
    str_copy_bounded(state->transaction_amount_text[i], sizeof state->transaction_amount_text[i], signed_number);
    number_text(row.balance, state->transaction_balance_text[i], sizeof state->transaction_balance_text[i]);
    // Derived from the description's words and not from the sign above, so the two can differ; a
    // description without a known word gives 0.
    state->transaction_direction[i] = direction_of_kind(row.description);
  }
  state->transaction_count = rows;
}

void receipt_apply(AppState* state, const JobResult* result) {
  // Cleared on both outcomes, since the two functions that open a receipt do nothing while it is
  // set.
  state->receipt_busy = 0;
  if (result->status != CORE_CODE_DONE) {
    state->receipt_text[0] = '\0';
    str_copy_bounded(state->receipt_status, sizeof state->receipt_status, text_or(result->message, kTextReceiptFailed));
    return;
  }
  json_readable_text(state->receipt_text, sizeof state->receipt_text, result->receipt.content);
  state->receipt_status[0] = '\0';
}

// Asks for the receipt named in AppState.receipt and opens its dialog.
void receipt_request(AppState* state) {
  // The caller must have filled AppState.receipt first. The previous text and status are emptied
  // so the dialog does not show them under the new title while the job runs.
  str_copy_bounded(state->receipt_title, sizeof state->receipt_title, state->receipt.title);
  state->receipt_text[0] = '\0';
  state->receipt_status[0] = '\0';
  state->receipt_open = 1;
  state->receipt_busy = 1;
  state->receipt_request = 1;
  ui_dest_switch(state, FOCUS_NONE);
}

}  // namespace

void wallet_lists_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  if (result->kind == JOB_KIND_RECEIPT) receipt_apply(state, result);
  else if (result->kind == JOB_KIND_WALLETS) transactions_apply(state, result);
}

void receipt_open_row(AppState* state, int32_t row) {
  // AppState holds a single receipt request, so a second click must not overwrite it while the
  // first is pending.
  if (!state || state->receipt_busy) return;
  if (row < 0 || row >= state->transaction_count || row >= APP_TRANSACTION_ROWS) return;
  if (!state->transaction_has_receipt[row]) return;
  const TransactionRow& tx = state->transactions[row];
  ReceiptRequest& request = state->receipt;
  std::memset(&request, 0, sizeof request);
  str_copy_bounded(request.wallet_folder, sizeof request.wallet_folder, tx.wallet_path);
  // The receipt file is named after the row's task id and looked for under the row's wallet path.
  std::snprintf(request.file_name, sizeof request.file_name, "%s.json", tx.task_id);
  std::snprintf(request.title, sizeof request.title, "%s \xC2\xB7 %s", tx.date, tx.wallet_name);
  receipt_request(state);
}

void receipt_open_path(AppState* state, const char* path, const char* title) {
  if (!state || !path || state->receipt_busy) return;
  const char* slash = std::strrchr(path, '/');
  const char* backslash = std::strrchr(path, '\\');
  // Either separator may occur, even both in one path; the later one starts the file name. A path
  // without a separator, or ending in one, names no file and is ignored.
  const char* last = slash > backslash ? slash : backslash;
  if (!last || last[1] == '\0') return;
  const char* name = last + 1;
  // The last "Receipts" that ends before the file name.
  const char* receipts = nullptr;
  // Restarts one byte after each match so the last one wins; a match must end at or before the
  // final separator, which leaves out the file name. In "/w/Default/Receipts/abc.json" the match
  // is at 11, and dropping the slash before it gives the 10-byte folder "/w/Default" and the name
  // "abc.json".
  for (const char* at = std::strstr(path, "Receipts"); at && at < name; at = std::strstr(at + 1, "Receipts"))
    if (at + std::strlen("Receipts") <= last) receipts = at;
  if (!receipts) return;
  size_t folder_length = static_cast<size_t>(receipts - path);
  while (folder_length > 0 && (path[folder_length - 1] == '/' || path[folder_length - 1] == '\\')) folder_length--;
  ReceiptRequest& request = state->receipt;
  std::memset(&request, 0, sizeof request);
  // Leaves at least one zero byte from the memset as the terminator, since memcpy adds none.
  if (folder_length > sizeof request.wallet_folder - 1) folder_length = sizeof request.wallet_folder - 1;
  std::memcpy(request.wallet_folder, path, folder_length);
  str_copy_bounded(request.file_name, sizeof request.file_name, name);
  str_copy_bounded(request.title, sizeof request.title, title && title[0] ? title : name);
  receipt_request(state);
}
