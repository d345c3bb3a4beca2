// The wallet slots of the in-process binding: the wallet list, a wallet's
// transaction list and receipts, balances and coins by denomination, the
// seven wallet actions and the scan for older programs' coins.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/binding_convert.h"
#include "bindings/gui_helpers.h"
#include "bindings/inproc_account_parts.h"
#include "bindings/inproc_state.h"
#include "core/coin_status.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/status_requests.h"
#include "desktop_api/wallet_requests.h"

namespace {

// Stands in for a missing name in two places: a balance asked without a path, and the first line
// of a heal whose report has no label.
constexpr const char* kDefaultWalletName = "Default";
constexpr const char* kMailWalletName = "Mail";

// This group holds the defaults for the list, receipt, balance and scan slots, passed to
// `inproc_fail` along with the core's result.
constexpr const char* kWalletsFailed = "list wallets failed";
constexpr const char* kTransactionsFailed = "wallet transactions failed";
constexpr const char* kReceiptsFailed = "receipts list failed";
constexpr const char* kReceiptNotFound = "receipt not found";
constexpr const char* kBalanceFailed = "wallet balance failed";
constexpr const char* kLegacyFailed = "legacy scan failed";

// Wallet action texts (shown as they stand).
constexpr const char* kChooseFiles = "Choose one or more .bin or .stack files";
constexpr const char* kChooseFolder = "Choose a folder containing Tavisk files";
// Shared by the locker download and the locker fill, which both refuse an empty key before calling
// the core.
constexpr const char* kLockerKeyRequired = "Locker key is required";
constexpr const char* kExportTooSmall = "Export amount must be at least 1 TK";
constexpr const char* kExportTooLarge = "Export amount is too large";
constexpr const char* kExportNotWhole = "Export amount must be a whole number of TK";
constexpr const char* kUploadTooSmall = "Upload amount must be at least 1 TK";
constexpr const char* kUploadTooLarge = "Upload amount is too large";
constexpr const char* kUploadNotWhole = "Upload amount must be a whole number of TK";
constexpr const char* kChooseBackupFolder = "Choose a destination folder for the backup";
constexpr const char* kBackupHeadline =
    "Payment wallet backup is unencrypted; Mail identity wallet is not included. Keep it safe.";
constexpr const char* kDepositFailed = "Deposit failed";
constexpr const char* kDepositedNothing = "Nothing was deposited";
constexpr const char* kAddFundsFailed = "Add funds failed";
constexpr const char* kExportFailed = "Export failed";
constexpr const char* kLockerUploadFailed = "Locker upload failed";
// This is a printf format that takes the number of undecided coins, so any rewording must keep
// exactly one %d.
constexpr const char* kUploadSetAside =
    "%d coins are set aside, counted nowhere, until the nodes answer: at the next start with the nodes answering "
    "they come back to the wallet, or stay in this locker under its key.";
constexpr const char* kHealFailed = "Wallet heal failed";
constexpr const char* kBackupFailed = "Wallet backup failed";

// The heal action's time limit.
constexpr uint32_t kHealBudgetMs = 60000;


// Used mostly to clamp counts, so that neither the caller's array nor the binding's own limit is
// exceeded.
int32_t smaller(int32_t a, int32_t b) { return a < b ? a : b; }

// ---------------------------------------------------------------------------
// Lists

CoreCode wallets_list(void* state, WalletRow* rows, int32_t max, int32_t* count) {
  // The shared list check comes first in the list slots; when it gives no state the slot refuses
  // and the core is not asked.
  InprocState* st = inproc_list_state(state, rows, max, count);
  if (!st) return CORE_CODE_REFUSED;
  ApiWallet wallets[CORE_WALLET_ROWS_MAX] = {};
  // The local array has CORE_WALLET_ROWS_MAX entries, so a larger `max` from the caller must not
  // be passed on to the core.
  const int capacity = smaller(max, CORE_WALLET_ROWS_MAX);
  int listed = 0;
  DesktopApiResult result{};
  if (desktop_api_wallets_list(st->desktop, wallets, capacity, &listed, &result) != DESKTOP_API_OK)
    return inproc_fail(st, result, kWalletsFailed, nullptr, 0, CORE_CODE_FAILED);
  // Both bounds are needed: `listed` is the core's figure and is not relied on to stay within the
  // capacity. With 12 listed and room for 10, ten rows are copied and the count says 10.
  for (int i = 0; i < listed && i < capacity; i++) {
    str_copy_bounded(rows[i].name, sizeof rows[i].name, wallets[i].name);
    str_copy_bounded(rows[i].path, sizeof rows[i].path, wallets[i].path);
    // Any non-zero flag becomes exactly 1.
    rows[i].online = wallets[i].transport_installed ? 1 : 0;
  }
  *count = smaller(listed, capacity);
  return CORE_CODE_DONE;
}

// Fills the row from the core's separate fields first, so that it is complete even when there is
// no raw line or the line cannot be parsed.
void transaction_row_fill(const ApiTransactionRow& line, const WalletRow* wallet, TransactionRow* row) {
  str_copy_bounded(row->wallet_name, sizeof row->wallet_name, line.wallet_name);
  str_copy_bounded(row->wallet_path, sizeof row->wallet_path, line.wallet_path);
  str_copy_bounded(row->symbol, sizeof row->symbol, line.symbol);
  str_copy_bounded(row->task_id, sizeof row->task_id, line.task_id);
  str_copy_bounded(row->date, sizeof row->date, line.date_time);
  // The names cross over here: the core's remarks become the row's description, and the core's
  // description becomes its memo.
  str_copy_bounded(row->description, sizeof row->description, line.remarks);
  str_copy_bounded(row->memo, sizeof row->memo, line.description);
  row->deposit = line.deposit;
  row->withdraw = line.withdraw;
  row->balance = line.balance;
  // The key is derived from the date already copied into the row, so the copy has to come first.
  row->time = transaction_date_key(row->date);
  // The raw line, read the way every binding reads it, has the last word.
  if (line.raw_line[0] != '\0') {
    TransactionRow parsed;
    // A parsed line replaces the whole row, including the fields set above. Any result other than
    // 1 leaves those fields in place.
    if (wallet_transaction_row_parse(line.raw_line, wallet, &parsed) == 1) *row = parsed;
  }
  // Set last because the assignment of the parsed row would otherwise overwrite the receipt flag.
  row->core_flags = line.receipt_present;
}

// A missing wallet is refused by the list check through its last argument, so `wallet->path` can
// be read further down.
CoreCode wallet_transactions(void* state, const WalletRow* wallet, int32_t limit, TransactionRow* rows, int32_t max,
                             int32_t* count) {
  InprocState* st = inproc_list_state(state, rows, max, count, wallet != nullptr);
  if (!st) return CORE_CODE_REFUSED;
  const int32_t room = smaller(max, CORE_TRANSACTION_ROWS_MAX);
  // Zero or a negative limit means no limit of the caller's own. With room for 100 rows, a limit
  // of 20 asks for 20, while 0 or 500 asks for 100.
  const int32_t wanted = limit > 0 && limit < room ? limit : room;
  // The lines live on the heap and belong to this function, so each way out after this point has
  // to free them.
  auto* lines = static_cast<ApiTransactionRow*>(calloc((size_t)wanted, sizeof(ApiTransactionRow)));
  if (!lines) return CORE_CODE_NO_MEMORY;
  int listed = 0;
  DesktopApiResult result{};
  if (desktop_api_wallet_transactions(st->desktop, wallet->path, wanted, lines, wanted, &listed, &result) !=
      DESKTOP_API_OK) {
    // `result` is a separate local, so its message can still be reported after the lines are gone.
    free(lines);
    return inproc_fail(st, result, kTransactionsFailed, nullptr, 0, CORE_CODE_FAILED);
  }
  // Each line is converted on its own, with the caller's wallet passed along for the parser.
  for (int i = 0; i < listed && i < wanted; i++) transaction_row_fill(lines[i], wallet, &rows[i]);
  *count = smaller(listed, wanted);
  free(lines);
  return CORE_CODE_DONE;
}

// The core writes straight into the caller's array here; no local copy or conversion lies between
// them.
CoreCode receipts_list(void* state, const char* wallet_path, CoreReceiptName* names, int32_t max, int32_t* count) {
  InprocState* st = inproc_list_state(state, names, max, count, wallet_path != nullptr);
  if (!st) return CORE_CODE_REFUSED;
  int listed = 0;
  DesktopApiResult result{};
  if (desktop_api_receipts_list(st->desktop, wallet_path, names, max, &listed, &result) != DESKTOP_API_OK) {
    // The core may have filled some names before it failed, so the whole array is emptied and no
    // partial list is left behind.
    memset(names, 0, sizeof *names * (size_t)max);
    return inproc_fail(st, result, kReceiptsFailed, nullptr, 0, CORE_CODE_FAILED);
  }
  *count = smaller(listed, max);
  return CORE_CODE_DONE;
}

CoreCode receipt_get(void* state, const char* wallet_path, const char* file_name, char* content, size_t content_size,
                     char* text, size_t text_size) {
  // Both buffers are emptied before any check, so even a refused call leaves no text from an
  // earlier receipt. The path and the file name must therefore not lie in either buffer.
  core_text_set(text, text_size, "");
  core_text_set(content, content_size, "");
  InprocState* st = inproc_state_of(state);
  // The content buffer is required, with room for at least a terminator, because the failure path
  // below writes its first byte.
  if (!st || !wallet_path || !file_name || !content || content_size == 0) return CORE_CODE_REFUSED;
  DesktopApiResult result{};
  const DesktopApiCode code =
      desktop_api_receipt_get(st->desktop, wallet_path, file_name, content, content_size, &result);
  if (code == DESKTOP_API_OK) return CORE_CODE_DONE;
  // Drops whatever the core may have written before it failed.
  content[0] = '\0';
  // Unlike the list slots, which answer a fixed failed code, this one lets `inproc_code_of` derive
  // the answer from the core's code.
  return inproc_fail(st, result, kReceiptNotFound, text, text_size, inproc_code_of(code, false, true));
}

CoreCode legacy_wallet_scan(void* state, LegacyWalletRow* rows, int32_t max, int32_t* count, int32_t* counter_a,
                            int32_t* counter_b) {
  // The two counters are optional, and they are zeroed before the first check so that a refusal or
  // a failure leaves 0 in them.
  if (counter_a) *counter_a = 0;
  if (counter_b) *counter_b = 0;
  InprocState* st = inproc_list_state(state, rows, max, count);
  if (!st) return CORE_CODE_REFUSED;
  // Bounds the allocation as well as the request, so a very large `max` does not turn into a very
  // large calloc.
  const int capacity = smaller(max, CORE_LEGACY_ROWS_MAX);
  auto* found = static_cast<ApiFoundWallet*>(calloc((size_t)capacity, sizeof(ApiFoundWallet)));
  if (!found) return CORE_CODE_NO_MEMORY;
  int listed = 0, second = 0, third = 0;
  DesktopApiResult result{};
  if (desktop_api_legacy_wallet_scan(st->desktop, found, capacity, &listed, &second, &third, &result) !=
      DESKTOP_API_OK) {
    // The rows are released on the failure path too; nothing has been copied out of them at this
    // point.
    free(found);
    return inproc_fail(st, result, kLegacyFailed, nullptr, 0, CORE_CODE_FAILED);
  }
  for (int i = 0; i < listed && i < capacity; i++) {
    str_copy_bounded(rows[i].wallet, sizeof rows[i].wallet, found[i].name);
    str_copy_bounded(rows[i].path, sizeof rows[i].path, found[i].path);
    rows[i].coin_count = found[i].coin_count;
  }
  *count = smaller(listed, capacity);
  // The counters are written only after success and are passed on as the core gave them, without
  // being cut to the capacity as the row count is.
  if (counter_a) *counter_a = second;
  if (counter_b) *counter_b = third;
  free(found);
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Balances

// The part of `path` after its last "/" or "\", whichever comes later.
const char* wallet_name_of(const char* path) {
  // Both separators are searched because a path may be written in either style. For "a/b\c" the
  // backslash comes later and the name is "c"; a path with neither is returned whole, and one
  // ending in a separator gives an empty name.
  const char* slash = strrchr(path, '/');
  const char* back = strrchr(path, '\\');
  const char* last = slash > back ? slash : back;
  // The result points into `path`, so it is valid only as long as that string is.
  return last ? last + 1 : path;
}

// Takes the online flag as an argument because it describes the core's transport and is not part
// of the wallet's balance.
void balance_fill(const WalletBalance& balance, int32_t online, BalanceInfo* out) {
  out->online = online;
  out->total_value = balance.total_tk;
  out->bank_notes = balance.bank_count;
  out->fracked_notes = balance.fracked_count;
  // The total is derived from the two groups: 7 bank and 2 fracked notes give 9. Coins in any
  // other state are not part of it.
  out->total_notes = balance.bank_count + balance.fracked_count;
  out->bank_value = balance.bank_tk;
  out->fracked_value = balance.fracked_tk;
}

CoreCode wallet_balance(void* state, const char* wallet_path, BalanceInfo* out) {
  InprocState* st = inproc_state_of(state);
  if (!st || !out) return CORE_CODE_REFUSED;
  // Clearing first leaves an empty breakdown, since this slot never fills one. `wallet_path` must
  // not point into *out, or it would be emptied here before it is used.
  memset(out, 0, sizeof *out);
  DesktopApiResult result{};
  WalletBalance balance{};
  // A path selects that wallet's tally, while a null or empty one asks for the balance the core
  // keeps without naming a wallet. Both ways end in the same `balance`.
  if (wallet_path && wallet_path[0] != '\0') {
    // The name and path are set before the request, so they stay in the record when the tally
    // fails.
    str_copy_bounded(out->wallet_name, sizeof out->wallet_name, wallet_name_of(wallet_path));
    str_copy_bounded(out->wallet_path, sizeof out->wallet_path, wallet_path);
    WalletTally tally{};
    if (desktop_api_wallet_tally(st->desktop, wallet_path, &tally, &result) != DESKTOP_API_OK)
      return inproc_fail(st, result, kBalanceFailed, nullptr, 0, CORE_CODE_FAILED);
    balance = tally.balance;
  } else {
    // Only the name is set in this case; the wallet path in the record stays empty.
    str_copy_bounded(out->wallet_name, sizeof out->wallet_name, kDefaultWalletName);
    if (desktop_api_wallet_balance(st->desktop, &balance, &result) != DESKTOP_API_OK)
      return inproc_fail(st, result, kBalanceFailed, nullptr, 0, CORE_CODE_FAILED);
  }
  balance_fill(balance, st->desktop && st->desktop->transport_installed ? 1 : 0, out);
  return CORE_CODE_DONE;
}

// Only the breakdown is written: the caller keeps the balance it showed.
CoreCode wallet_show_coins(void* state, const char* wallet_path, BalanceInfo* out) {
  InprocState* st = inproc_state_of(state);
  if (!st || !out) return CORE_CODE_REFUSED;
  CoinBreakdown& breakdown = out->breakdown;
  // The count is zeroed before the request, so a failure shows no lines instead of the previous
  // wallet's. Old line contents may remain beyond the count and must not be read.
  breakdown.line_count = 0;
  // Without a path the Default wallet is tallied, since a breakdown by denomination comes from a
  // tally and a tally needs a path.
  const char* wallet = wallet_path && wallet_path[0] != '\0' ? wallet_path : inproc_paths()->default_wallet;
  WalletTally tally{};
  DesktopApiResult result{};
  if (desktop_api_wallet_tally(st->desktop, wallet, &tally, &result) != DESKTOP_API_OK)
    return inproc_fail(st, result, kBalanceFailed, nullptr, 0, CORE_CODE_FAILED);
  // Runs from the highest denomination down, so the lines come out in that order and, if they run
  // out, the lowest denominations are the ones left out.
  for (int denomination = DENOM_MAX; denomination >= DENOM_MIN; denomination--) {
    // The array starts at DENOM_MIN, so that denomination sits at index 0. Subtracting it is what
    // keeps a lowest value other than 0 from reading the wrong entry.
    const int32_t coins = tally.denomination_counts[denomination - DENOM_MIN];
    // Denominations without coins take no line, so the lines are dense and their index says
    // nothing about the denomination.
    if (coins < 1) continue;
    // Tested before the line is taken, so the count never passes the size of the array.
    if (breakdown.line_count == CORE_MAX_BREAKDOWN_LINES) break;
    CoinBreakdownLine& line = breakdown.lines[breakdown.line_count++];
    line.denomination_value = denom_value_tk(denomination);
    line.coin_count = coins;
  }
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Wallet actions

CoreCode action_refuse(WalletActionResult* out, const char* headline) {
  // Only the headline is set: a refusal happens before the core is asked, and the last error keeps
  // its earlier text.
  str_copy_bounded(out->headline, sizeof out->headline, headline);
  return CORE_CODE_REFUSED;
}

CoreCode action_fail(InprocState* st, WalletActionResult* out, const DesktopApiResult& result, const char* fallback,
                     CoreCode code) {
  // The same text goes to the headline and to the last error, so both places where the GUI may
  // look agree.
  const char* text = result.message[0] != '\0' ? result.message : fallback;
  str_copy_bounded(out->headline, sizeof out->headline, text);
  inproc_set_last_error(st, text);
  return code;
}

// The request's locker key, terminated even when it fills its field.
void locker_key_copy(const WalletActionRequest& request, char* key, size_t size) {
  // The precision stops the read at the end of the field even when no terminator is found there.
  // Callers pass a buffer one byte larger than the field, so a full key keeps its last character.
  snprintf(key, size, "%.*s", (int)sizeof request.locker_key, request.locker_key);
}

// The core moves whole TK only, so an amount is taken as it stands, never
// rounded: rounding up would hand over more than was asked.
enum : int64_t { kAmountTooSmall = 0, kAmountTooLarge = -1, kAmountNotWhole = -2 };

// The amount in whole TK; kAmountTooSmall for one that is not a number or
// below 1 TK, kAmountTooLarge beyond what the core takes, kAmountNotWhole
// for one with a fraction.
int64_t whole_tk(double amount) {
  // Written as a negated comparison so that NaN, which compares false with everything, is caught
  // here as well as 0.99 or a negative amount.
  if (!(amount >= 1)) return kAmountTooSmall;
  // The bound protects the callers' casts to int32_t. 2147483647 is still accepted, while
  // 3000000000 and infinity are too large.
  if (amount > (double)INT32_MAX) return kAmountTooLarge;
  // Reached only by finite amounts in range: 2.5 has the floor 2 and is refused, while 7.0 equals
  // its floor and becomes 7. Valid results are at least 1, so they cannot be confused with the
  // three refusal values.
  if (std::floor(amount) != amount) return kAmountNotWhole;
  return (int64_t)amount;
}

// Deposits the files or the folder of `deposit` with the request's memo.
CoreCode deposit_run(InprocState* st, ApiDepositRequest deposit, const WalletActionRequest& request,
                     WalletActionResult* out) {
  // `deposit` is this function's own copy, so setting the memo does not alter the caller's. An
  // empty memo is passed as null.
  deposit.memo = request.memo[0] != '\0' ? request.memo : nullptr;
  ApiDepositResult deposited{};
  DesktopApiResult result{};
  if (desktop_api_wallet_deposit(st->desktop, &deposit, &deposited, &result) != DESKTOP_API_OK)
    return action_fail(st, out, result, kDepositFailed, CORE_CODE_FAILED);
  // The counts are written before the outcome is judged, because the waiting, nothing-deposited
  // and success answers all carry them.
  snprintf(out->detail, sizeof out->detail, "%d bank, %d fracked, %d limbo, %d counterfeit, %d duplicate",
           deposited.bank, deposited.fracked, deposited.limbo, deposited.counterfeit, deposited.duplicate);
  // For a deposit the record's path field holds the receipt id, not a file path.
  str_copy_bounded(out->path, sizeof out->path, deposited.receipt_id);
  char amount[64];
  tk_format_amount(amount, sizeof amount, deposited.value_tk);
  // Waiting coins are looked at before the zero-value test. Otherwise a deposit whose coins are
  // all still waiting would be answered as a failure.
  if (deposited.waiting > 0) {
    // Not failed: the coins are in the wallet and the core finishes them
    // once the nodes confirm; the core's text says so.
    if (deposited.value_tk > 0) {
      // The amount comes first and the core's note is appended within what is left of the
      // headline, so a long note is cut and the amount stays readable.
      snprintf(out->headline, sizeof out->headline, "Deposited %s TK. ", amount);
      str_append_trunc(out->headline, deposited.note, sizeof out->headline);
    } else {
      str_copy_bounded(out->headline, sizeof out->headline, deposited.note);
    }
    return CORE_CODE_DONE;
  }
  if (!(deposited.value_tk > 0)) {
    // Not a success: no coin reached the wallet, and the counts say why.
    snprintf(out->headline, sizeof out->headline, "%s (%.200s)", kDepositedNothing, out->detail);
    // The core call itself succeeded and left no error, so the last error has to be set here.
    inproc_set_last_error(st, out->headline);
    return CORE_CODE_FAILED;
  }
  snprintf(out->headline, sizeof out->headline, "Deposited %s TK", amount);
  return CORE_CODE_DONE;
}

CoreCode deposit_files(InprocState* st, const WalletActionRequest& request, WalletActionResult* out) {
  // A zero or negative count is refused before it can be used as a loop bound.
  if (request.file_count < 1) return action_refuse(out, kChooseFiles);
  // The record holds 16 paths; a larger count takes those and no more.
  const int32_t count = smaller(request.file_count, CORE_MAX_DEPOSIT_FILES);
  // The array holds pointers into the request, not copies. Both outlive the deposit because
  // `deposit_run` finishes before this function returns.
  const char* files[CORE_MAX_DEPOSIT_FILES];
  for (int32_t i = 0; i < count; i++) files[i] = request.file_paths[i];
  // The initialiser goes by position: no folder, the files, their count, and a memo that
  // `deposit_run` fills in. The folder variant below sets the first member and leaves the files
  // null with a count of 0.
  return deposit_run(st, ApiDepositRequest{nullptr, files, count, nullptr}, request, out);
}

CoreCode deposit_folder(InprocState* st, const WalletActionRequest& request, WalletActionResult* out) {
  if (request.folder[0] == '\0') return action_refuse(out, kChooseFolder);
  return deposit_run(st, ApiDepositRequest{request.folder, nullptr, 0, nullptr}, request, out);
}

// The core reports the coins a locker gave, not their value: the value is what
// the Default wallet gained.
CoreCode locker_download(InprocState* st, const WalletActionRequest& request, WalletActionResult* out) {
  if (request.locker_key[0] == '\0') return action_refuse(out, kLockerKeyRequired);
  // One byte more than the field, for the terminator `locker_key_copy` adds after a full key.
  char key[sizeof request.locker_key + 1];
  locker_key_copy(request, key, sizeof key);
  // The tally has to be taken before the coins are added, since the core's answer describes only
  // the wallet afterwards.
  WalletTally before{};
  DesktopApiResult result{};
  if (desktop_api_wallet_tally(st->desktop, inproc_paths()->default_wallet, &before, &result) != DESKTOP_API_OK)
    before = WalletTally{};
  ApiAddFunds added{};
  const DesktopApiCode code = desktop_api_wallet_add_funds(st->desktop, key, &added, &result);
  if (code != DESKTOP_API_OK)
    return action_fail(st, out, result, kAddFundsFailed, inproc_code_of(code, false, true));
  // With 100 TK before and 130 TK after, the headline reports 30 TK. The figure is the change of
  // the whole wallet, so anything else that alters the wallet between the two readings is counted
  // too.
  double gained = added.after.balance.total_tk - before.balance.total_tk;
  // If the wallet lost more than it gained in the meantime, 0 is shown instead of a negative
  // amount.
  if (gained < 0) gained = 0;
  char amount[64];
  tk_format_amount(amount, sizeof amount, gained);
  snprintf(out->headline, sizeof out->headline, "Added %d coins (%s TK)", added.coins_received, amount);
  snprintf(out->detail, sizeof out->detail, "%d found, %d added, %d fracked", added.coins_received, added.graded_bank,
           added.graded_fracked);
  if (added.note[0] != '\0') {
    const size_t used = strlen(out->detail);
    // The core's note is added after the counts. `used` is at most one less than the field's size,
    // because the earlier write ended with a terminator, so the remaining size is at least 1 and a
    // long note is cut.
    snprintf(out->detail + used, sizeof out->detail - used, "; %s", added.note);
  }
  return CORE_CODE_DONE;
}

// With a folder (Withdraw as a coin file) the coins are written there as one
// file; without one they go into a new locker whose code is the result.
CoreCode wallet_export(InprocState* st, const WalletActionRequest& request, WalletActionResult* out) {
  // `whole_tk` answers either an amount from 1 to INT32_MAX or one of the refusal values. All
  // three must be ruled out before the casts to int32_t below.
  const int64_t amount = whole_tk(request.amount);
  if (amount == kAmountTooSmall) return action_refuse(out, kExportTooSmall);
  if (amount == kAmountTooLarge) return action_refuse(out, kExportTooLarge);
  if (amount == kAmountNotWhole) return action_refuse(out, kExportNotWhole);
  DesktopApiResult result{};
  if (request.folder[0] != '\0') {
    // The folder is copied with the same bounded read as the locker key, so a name that fills its
    // field still reaches the core terminated.
    char folder[sizeof request.folder + 1];
    snprintf(folder, sizeof folder, "%.*s", (int)sizeof request.folder, request.folder);
    ApiExportFileResult written{};
    if (desktop_api_wallet_export_file(st->desktop, (int32_t)amount, folder, &written, &result) != DESKTOP_API_OK)
      return action_fail(st, out, result, kExportFailed, CORE_CODE_FAILED);
    snprintf(out->headline, sizeof out->headline, "Exported %lld TK", (long long)written.amount_tk);
    snprintf(out->detail, sizeof out->detail, "%d coins in %d file", written.coins, written.files);
    // The file export answers with the path of the file and leaves `short_result` empty; the
    // locker export does the reverse.
    str_copy_bounded(out->path, sizeof out->path, written.path);
    return CORE_CODE_DONE;
  }
  ApiExportResult exported{};
  if (desktop_api_wallet_export(st->desktop, (int32_t)amount, &exported, &result) != DESKTOP_API_OK) {
    // The code is kept in a variable because the locker code still has to be added to the answer
    // before returning.
    const CoreCode failed = action_fail(st, out, result, kExportFailed, CORE_CODE_FAILED);
    // Coins may stand in this locker: its code stays in the answer.
    str_copy_bounded(out->short_result, sizeof out->short_result, exported.locker_code);
    return failed;
  }
  // The headline uses the amount the core reports as exported, not the amount that was asked for.
  snprintf(out->headline, sizeof out->headline, "Exported %lld TK", (long long)exported.amount_tk);
  snprintf(out->detail, sizeof out->detail, "%d coins exported", exported.coins);
  str_copy_bounded(out->short_result, sizeof out->short_result, exported.locker_code);
  return CORE_CODE_DONE;
}

CoreCode locker_fill(InprocState* st, const WalletActionRequest& request, WalletActionResult* out) {
  const int64_t amount = whole_tk(request.amount);
  if (amount == kAmountTooSmall) return action_refuse(out, kUploadTooSmall);
  if (amount == kAmountTooLarge) return action_refuse(out, kUploadTooLarge);
  if (amount == kAmountNotWhole) return action_refuse(out, kUploadNotWhole);
  // The amount is checked before the key, so a request wrong in both is told about the amount
  // first.
  if (request.locker_key[0] == '\0') return action_refuse(out, kLockerKeyRequired);
  char key[sizeof request.locker_key + 1];
  locker_key_copy(request, key, sizeof key);
  ApiLockerUpload uploaded{};
  DesktopApiResult result{};
  if (desktop_api_locker_upload(st->desktop, key, (int32_t)amount, &uploaded, &result) != DESKTOP_API_OK) {
    // Sets the headline and the last error first; the lines after it add to the answer without
    // replacing either.
    const CoreCode failed = action_fail(st, out, result, kLockerUploadFailed, CORE_CODE_FAILED);
    // Coins are or may be in this locker: its code stays in the answer.
    str_copy_bounded(out->short_result, sizeof out->short_result, uploaded.locker_code);
    // The longer explanation appears only when some coins are undecided. A plain failure leaves
    // the detail empty.
    if (uploaded.coins_undecided > 0)
      snprintf(out->detail, sizeof out->detail, kUploadSetAside, uploaded.coins_undecided);
    return failed;
  }
  snprintf(out->headline, sizeof out->headline, "Uploaded %d TK to locker", uploaded.amount_tk);
  snprintf(out->detail, sizeof out->detail, "%d coins uploaded", uploaded.coins_put);
  str_copy_bounded(out->short_result, sizeof out->short_result, uploaded.locker_code);
  return CORE_CODE_DONE;
}

// One line per healed wallet: its bank and fracked values and its coins.
CoreCode wallet_heal(InprocState* st, WalletActionResult* out) {
  ApiHealResult healed{};
  DesktopApiResult result{};
  if (desktop_api_wallet_heal(st->desktop, kHealBudgetMs, &healed, &result) != DESKTOP_API_OK)
    return action_fail(st, out, result, kHealFailed, CORE_CODE_FAILED);
  // Milliseconds become seconds with a fraction: 12345 ms is shown as 12.3 s. Dividing by 1000.0
  // rather than 1000 is what keeps the fraction.
  const double seconds = healed.elapsed_ms / 1000.0;
  // Reaching the time limit is not an error of the call: the headline says so, but the wallet
  // lines are still filled and the action counts as done.
  if (healed.deadline_reached)
    snprintf(out->headline, sizeof out->headline, "Authentication timed out after %.1f s", seconds);
  else
    snprintf(out->headline, sizeof out->headline, "All coins authenticated in %.1f s", seconds);
  // A negative count becomes 0, and a count above the record's lines is cut to them, so the loop
  // stays inside `wallet_lines`.
  const int32_t lines = smaller(healed.wallet_count < 0 ? 0 : healed.wallet_count, CORE_MAX_ACTION_WALLET_LINES);
  for (int32_t i = 0; i < lines; i++) {
    const HealPassReport& report = healed.wallets[i];
    WalletActionLine& line = out->wallet_lines[i];
    // The default depends on position: the first report is taken as the Default wallet and any
    // later one as Mail. It is used only when the core gave no label.
    const char* fallback = i == 0 ? kDefaultWalletName : kMailWalletName;
    str_copy_bounded(line.name, sizeof line.name, report.label[0] != '\0' ? report.label : fallback);
    line.value_a = report.summary.bank_tk;
    line.value_b = report.summary.fracked_tk;
    // Coins are bank plus fracked, as in `balance_fill`: 40 and 3 give 43.
    line.coin_count = report.summary.bank_count + report.summary.fracked_count;
  }
  out->wallet_line_count = lines;
  return CORE_CODE_DONE;
}

CoreCode wallet_backup(InprocState* st, const WalletActionRequest& request, WalletActionResult* out) {
  // An empty folder is refused here, so the core is never asked to choose a destination.
  if (request.folder[0] == '\0') return action_refuse(out, kChooseBackupFolder);
  // Has the size of the record's path field, so that copy loses nothing; the copy into the detail
  // is bounded by its own size.
  char echo[sizeof out->path] = "";
  DesktopApiResult result{};
  const DesktopApiCode code = desktop_api_wallet_backup(st->desktop, request.folder, echo, sizeof echo, &result);
  // The code is derived from the core's code, with other flags than for receipts and locker
  // downloads.
  if (code != DESKTOP_API_OK) return action_fail(st, out, result, kBackupFailed, inproc_code_of(code, true, false));
  str_copy_bounded(out->headline, sizeof out->headline, kBackupHeadline);
  str_copy_bounded(out->detail, sizeof out->detail, echo);
  str_copy_bounded(out->path, sizeof out->path, echo);
  return CORE_CODE_DONE;
}

// The single entry for the seven actions: it checks the arguments, empties the answer, picks the
// handler and marks success. The handlers rely on this and test neither pointers nor old contents.
CoreCode wallet_action(void* state, const WalletActionRequest* request, WalletActionResult* out) {
  InprocState* st = inproc_state_of(state);
  if (!st || !request || !out) return CORE_CODE_REFUSED;
  // Handlers set only the fields they have something to say in, so the others must start empty.
  // The request must not share memory with the answer, since it is read after this.
  memset(out, 0, sizeof *out);
  // Set before the switch, so that refusals and failures also say which action they answer.
  out->action = (int32_t)request->action;
  CoreCode code;
  switch (request->action) {
    case WALLET_ACTION_DEPOSIT_FILES: code = deposit_files(st, *request, out); break;
    case WALLET_ACTION_DEPOSIT_FOLDER: code = deposit_folder(st, *request, out); break;
    case WALLET_ACTION_LOCKER_DOWNLOAD: code = locker_download(st, *request, out); break;
    case WALLET_ACTION_EXPORT: code = wallet_export(st, *request, out); break;
    case WALLET_ACTION_LOCKER_FILL: code = locker_fill(st, *request, out); break;
    case WALLET_ACTION_AUTHENTICATE: code = wallet_heal(st, out); break;
    case WALLET_ACTION_BACKUP: code = wallet_backup(st, *request, out); break;
    // An action not listed above is refused with an empty headline, and the last error is left
    // alone.
    default: return CORE_CODE_REFUSED;
  }
  // The flag is derived from the code in this one place, so a handler that returns anything but
  // CORE_CODE_DONE leaves it 0.
  if (code == CORE_CODE_DONE) out->done = 1;
  return code;
}

}  // namespace

// Sets the eight wallet slots and no others. The table must exist, as it is written without a
// check for null.
void inproc_fill_wallet_ops(CoreOps* ops) {
  ops->wallets_list = wallets_list;
  ops->wallet_transactions = wallet_transactions;
  ops->receipts_list = receipts_list;
  ops->receipt_get = receipt_get;
  ops->wallet_balance = wallet_balance;
  ops->wallet_show_coins = wallet_show_coins;
  ops->wallet_action = wallet_action;
  ops->legacy_wallet_scan = legacy_wallet_scan;
}
