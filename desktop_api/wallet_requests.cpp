/*
 * Answers the desktop program's wallet requests: reads of wallets, transactions, receipts and
 * tallies, and operations that move coins in or out. A request passes admit first, then a wallet
 * is found, the coin code is called and its outcome copied into the caller's struct; refusals go
 * through DesktopApiResult. Wallet paths given by a caller must resolve to a known wallet. Locker
 * upload depends on its order: journal the code and coins, put them, move the files by what the
 * nodes answered, then drop the journal. What stays undecided keeps its journal, which
 * locker_upload_settle_journals works through at a later start.
 */
#include "desktop_api/wallet_requests.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coins/backup.h"
#include "coins/boot_recovery.h"
#include "coins/coin_export.h"
#include "coins/coin_file_name.h"
#include "coins/coin_select.h"
#include "coins/deposit.h"
#include "coins/deposit_recovery.h"
#include "coins/locker.h"
#include "coins/locker_journal.h"
#include "coins/tx_list.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/units.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/desktop_request_rules.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/wallet_locker_export.h"
#include "mail/drafts.h"

namespace {

// Both the fallback rows of the wallet list and the extra paths resolve_known_wallet accepts come
// from this array, so a name added here shows up in both.
constexpr const char* kBuiltinWallets[2] = {INPROC_DEFAULT_WALLET, INPROC_MAIL_WALLET};
constexpr const char* kExportOutcomeUnknown =
    "wallet export outcome unknown: coins may stand in the locker whose code is given; the next sync takes them back";
// The three numbers are, in order, the coins in the locker, the coins of the whole upload and the
// undecided ones. Coins known to have stayed home are not named here.
constexpr const char* kUploadOutcomeUnknown =
    "locker upload outcome unknown: %d of %d coins are in the locker, %d undecided (their nodes did not answer) and "
    "set aside until the nodes answer; keep the locker code";
// Used only when nothing is undecided, so the first and third numbers add up to the second: 3 of 5
// in the locker means 2 stayed.
constexpr const char* kUploadPartial =
    "locker upload incomplete: %d of %d coins are in the locker, %d stayed in the wallet (the nodes refused them); "
    "keep the locker code";
constexpr const char* kUploadNoJournal = "locker upload failed: its journal could not be written";
// What a start tells of an interrupted upload whose coins went into the
// locker: the headline (boot recovery text) and one line per locker.
constexpr const char* kUploadFoundHeadline = "Coins of an interrupted locker upload are in the locker %s";
// Takes the coin count, their value in TK and the locker code, in that order; the literal is a
// printf format, so its arguments must change with it.
constexpr const char* kUploadFoundNote =
    "%d coin(s), %.2f TK, of an interrupted locker upload are in the locker with the code %s. Keep that code; Add "
    "funds with it brings them back.";
constexpr const char* kNotEnoughCoins = "wallet does not have enough coins: %.2f TK available, %d TK requested";
constexpr const char* kNoExactCoins = "could not select exact coins for amount";
// The same refusal when the coins held make the amount only in more coins
// than a locker takes.
constexpr const char* kTooManyCoins =
    "could not select exact coins for amount: a locker holds at most %d coins, and %d TK takes %lld of this "
    "wallet's coins";
constexpr const char* kInsufficientFunds = "wallet has insufficient funds";
// Appended to a refusal already written, hence the leading semicolon.
constexpr const char* kWaitingToo = "; %.2f TK more wait for the nodes to confirm them and count once a start or health "
                                    "check settles them";
// The columns by index: 0 symbol, 1 task id, 2 date and time, 3 remarks, 4 deposit, 5 withdraw, 6
// description, 7 balance. fill_transaction_row relies on this order.
constexpr int kTransactionFields = 8;
constexpr size_t kTransactionFieldMax = 255;

// ---------------------------------------------------------------------------
// Known wallets

bool builtin_wallet_path(const char* client_data, const char* name, char* out, size_t size) {
  // snprintf returns the length the whole path would need, so a result of size or more means it
  // was cut. A cut path is reported as a failure, since it could name another folder.
  int n = snprintf(out, size, "%s/%s/%s", client_data, INPROC_WALLETS_DIR, name);
  return n > 0 && static_cast<size_t>(n) < size;
}

// The value (units) waiting in Suspect for the nodes to confirm it, without
// the coins a put of unknown outcome set aside: those went into a locker
// where 13 nodes took them, and come back only through that locker's code.
uint64_t waiting_value(const char* wallet) {
  CoinFileList list = {};
  // An unreadable folder counts as nothing waiting: the figure only adds a hint to a refusal, so
  // failing to get it must not change the refusal itself.
  if (wallet_scan_folder_lenient(wallet, WALLET_FOLDER_SUSPECT, &list) != RESULT_SUCCESS) return 0;
  uint64_t total = 0;
  // The sum stops at UINT64_MAX instead of wrapping round, so a huge total cannot turn into a
  // small one.
  for (size_t i = 0; i < list.count; ++i)
    if (!coin_file_name_has_tag(list.entries[i].file_name, LOCKER_PUT_ASIDE_TAG))
      total = total > UINT64_MAX - list.entries[i].value ? UINT64_MAX : total + list.entries[i].value;
  coin_file_list_free(&list);
  return total;
}

// A refusal for want of coins, naming the coins set aside in Suspect (change
// not yet taken in): the wallet is not short of them, they wait for the nodes.
DesktopApiCode refuse_short(DesktopApiResult* result, DesktopApiCode code, const char* wallet, const char* text) {
  // The text is copied into a local buffer first because the hint has to be joined to it; text
  // itself may be a constant.
  char message[DESKTOP_API_MESSAGE_SIZE];
  snprintf(message, sizeof message, "%s", text);
  const uint64_t waiting = waiting_value(wallet);
  if (waiting > 0) {
    // The first snprintf always ends the text within the buffer, so used is below its size and the
    // remainder is at least 1. A long hint is cut, not written past the end.
    const size_t used = strlen(message);
    snprintf(message + used, sizeof message - used, kWaitingToo,
             static_cast<double>(waiting) / static_cast<double>(UNITS_PER_TK));
  }
  return desktop_api_result_set(result, code, message);
}

// A spend from `wallet` while coins an open journal may have changed could
// not be set aside (a journal store unreadable at the start): refused with
// the reason, unless setting them aside now succeeds. True when refused.
bool refuse_held(DesktopApiResult* result, const char* wallet, DesktopApiCode* code) {
  // Called before coins are chosen: a coin that an open journal may already have spent must not be
  // picked again.
  if (coin_boot_recovery_spend_check(wallet, true) == RESULT_SUCCESS) return false;
  *code = desktop_api_result_set(result, DESKTOP_API_RESOURCES, BOOT_RECOVERY_SPEND_HELD_TEXT);
  return true;
}

// Resolves the caller's path to a wallet the core knows, into `out`.
bool resolve_known_wallet(const char* client_data, const char* wallet_path, char* out, size_t size) {
  // The checks go from cheap to costly; an empty path is refused before it could be resolved to
  // anything.
  if (wallet_path == nullptr || wallet_path[0] == '\0') return false;
  char resolved[WALLET_REGISTRY_PATH_SIZE];
  // Both sides of the later comparisons go through this same resolve, so two spellings of one
  // folder compare equal as plain strings.
  if (wallet_registry_resolve(wallet_path, resolved, sizeof resolved) != RESULT_SUCCESS) return false;
  bool known = false;
  // A failed snapshot leaves known false and the built-in wallets still get their chance below.
  WalletRegistrySnapshot snapshot = {};
  if (wallet_registry_snapshot(&snapshot) == RESULT_SUCCESS) {
    for (int i = 0; i < snapshot.count && !known; ++i) known = strcmp(snapshot.entries[i].path, resolved) == 0;
    wallet_registry_snapshot_free(&snapshot);
  }
  // The built-in wallets are accepted even when the registry does not hold them, as long as there
  // is a client data folder to build their paths from.
  for (const char* name : kBuiltinWallets) {
    if (known || client_data == nullptr || client_data[0] == '\0') break;
    char builtin[WALLET_REGISTRY_PATH_SIZE];
    char builtin_resolved[WALLET_REGISTRY_PATH_SIZE];
    // A built-in path that is too long or does not resolve rules out only that name; the other one
    // is still tried.
    if (!builtin_wallet_path(client_data, name, builtin, sizeof builtin)) continue;
    if (wallet_registry_resolve(builtin, builtin_resolved, sizeof builtin_resolved) != RESULT_SUCCESS) continue;
    known = strcmp(builtin_resolved, resolved) == 0;
  }
  if (!known) return false;
  // Callers get the resolved path, not the one they passed, and build their file paths from it.
  // Nothing is written to out on a false return.
  str_copy_trunc(out, resolved, size);
  return true;
}

// The in-process path wins; the context's own path is used only while that one is empty. The
// result points into storage owned elsewhere, so callers must not free it.
const char* client_data_of(const DesktopApiContext* context) {
  const char* paths = inproc_paths()->client_data;
  return paths[0] != '\0' ? paths : context->client_data_path;
}

// ---------------------------------------------------------------------------
// Transaction list

// The last path component (after the last "/" or "\"); the whole path when
// that component is empty.
void wallet_name_of(const char* path, char* out, size_t size) {
  // The name moves on past each separator, so after the loop it stands behind the last one:
  // "/data/Default" gives "Default", while "/data/" gives an empty component and so the whole
  // path.
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  str_copy_trunc(out, name[0] != '\0' ? name : path, size);
}

// Splits one line into at most eight fields: commas separate, a field in
// double quotes runs to its closing quote, CR or LF ends the line.
int split_transaction_fields(const char* line, std::string fields[kTransactionFields]) {
  // Fields past the returned count are not touched, so the caller has to pass empty strings. The
  // line TK,"a,b",,x gives four: TK, then a,b as one field, an empty one, and x.
  int count = 0;
  const char* p = line;
  while (count < kTransactionFields) {
    std::string field;
    // Commas inside the quotes belong to the field. There is no escape for a quote: the next one
    // closes the field, and whatever follows it up to the comma is dropped.
    if (*p == '"') {
      ++p;
      while (*p != '\0' && *p != '"') field.push_back(*p++);
      // A field with no closing quote ends at the end of the string, and the pointer must then
      // stay on the NUL instead of stepping over it.
      if (*p == '"') ++p;
      while (*p != '\0' && *p != ',' && *p != '\r' && *p != '\n') ++p;
    } else {
      while (*p != '\0' && *p != ',' && *p != '\r' && *p != '\n') field.push_back(*p++);
    }
    // The limit applies after the whole field was read, so an overlong field is cut but the
    // pointer still stands at its real end and the next column stays in place.
    if (field.size() > kTransactionFieldMax) field.resize(kTransactionFieldMax);
    fields[count++] = field;
    // Only a comma leads to another field. A comma at the very end therefore yields one more,
    // empty field: "a," counts as two.
    if (*p != ',') break;
    ++p;
  }
  return count;
}

// Tries the task id with .txt, with .json and bare, and is satisfied by the first regular file.
// The id becomes part of a path, so the caller must have checked that it is a plain file name.
bool receipt_exists(const char* wallet, const char* task_id) {
  static const char* const kSuffixes[3] = {".txt", ".json", ""};
  for (const char* suffix : kSuffixes) {
    char path[1024];
    // A path that does not fit is skipped, as its cut form could match some other file.
    int n = snprintf(path, sizeof path, "%s/Receipts/%s%s", wallet, task_id, suffix);
    if (n > 0 && static_cast<size_t>(n) < sizeof path && file_io_is_file(path)) return true;
  }
  return false;
}

// Turns one split line into a row. Text that is too long for its column is cut, and clearing the
// row first leaves no bytes of an earlier use behind.
void fill_transaction_row(const char* wallet, const char* wallet_name, const char* line,
                          const std::string fields[kTransactionFields], ApiTransactionRow* row) {
  memset(row, 0, sizeof *row);
  str_copy_trunc(row->wallet_name, wallet_name, sizeof row->wallet_name);
  str_copy_trunc(row->wallet_path, wallet, sizeof row->wallet_path);
  str_copy_trunc(row->symbol, fields[0].c_str(), sizeof row->symbol);
  str_copy_trunc(row->task_id, fields[1].c_str(), sizeof row->task_id);
  str_copy_trunc(row->date_time, fields[2].c_str(), sizeof row->date_time);
  str_copy_trunc(row->remarks, fields[3].empty() ? "Transaction" : fields[3].c_str(), sizeof row->remarks);
  // strtod gives 0 for an empty or non-numeric field, so a line with missing amounts still makes a
  // row. It reads as far as the number goes: "12.5 TK" gives 12.5.
  row->deposit = strtod(fields[4].c_str(), nullptr);
  row->withdraw = strtod(fields[5].c_str(), nullptr);
  str_copy_trunc(row->description, fields[6].c_str(), sizeof row->description);
  row->balance = strtod(fields[7].c_str(), nullptr);
  // The order of these tests matters: the task id comes from a file on disk and must prove to be a
  // plain name before receipt_exists puts it into a path. An empty id would otherwise match the
  // Receipts folder's own path.
  row->receipt_present =
      !fields[1].empty() && wallet_is_plain_file_name(fields[1].c_str()) && receipt_exists(wallet, fields[1].c_str());
  // The line end is removed so that the row holds the text alone; both "\n" and "\r\n" endings are
  // covered.
  std::string raw(line);
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  str_copy_trunc(row->raw_line, raw.c_str(), sizeof row->raw_line);
}

// ---------------------------------------------------------------------------
// Receipts

bool ends_with_nocase(const char* text, const char* suffix) {
  // The length test comes first, as a text shorter than the suffix would put the start of the
  // comparison before the buffer.
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && strcasecmp(text + n - m, suffix) == 0;
}

// The state collect_receipt_name works on: the caller's array, its size in names and how many are
// filled. It borrows the array and owns nothing.
struct ReceiptNames {
  char (*names)[API_RECEIPT_NAME_SIZE];
  int capacity;
  int count;
};

// Takes one file name from receipts_list, with user pointing at a ReceiptNames. False says the
// array is full; a name that is passed over still returns true, so that the listing goes on.
bool collect_receipt_name(const char* name, void* user) {
  auto* list = static_cast<ReceiptNames*>(user);
  if (list->count >= list->capacity) return false;
  // The .json test ignores case, while "Coin Details" must match exactly and may stand anywhere in
  // the name.
  if (!ends_with_nocase(name, ".json") || strstr(name, "Coin Details") != nullptr) return true;
  if (strlen(name) >= API_RECEIPT_NAME_SIZE) return true;  // would not show whole
  str_copy_trunc(list->names[list->count++], name, API_RECEIPT_NAME_SIZE);
  // Filling the last slot already returns false, which saves a further call that could store
  // nothing.
  return list->count < list->capacity;
}

// Reads at most size - 1 bytes of the file, NUL-terminated. RESULT_NOT_FOUND
// when nothing is there.
CoreResult read_text_prefix(const char* path, char* buffer, size_t size) {
  // A missing file gets its own result because desktop_api_receipt_get tries the other extension
  // only in that case.
  if (!file_io_exists(path)) return RESULT_NOT_FOUND;
  int fd = file_io_open_read(path);
  if (fd < 0) return RESULT_FILE_ERROR;
  // One byte is kept back for the NUL. The size must be at least 1, as 0 would wrap to a huge
  // length; the receipt request refuses 0 beforehand. A longer file is cut without an error.
  ssize_t n = file_io_read_upto(fd, buffer, size - 1);
  close(fd);
  if (n < 0) return RESULT_FILE_ERROR;
  buffer[n] = '\0';
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Tally

// Denomination of one coin of a scanned entry from its value; 99 when the
// value is not a power of ten.
int entry_denomination(const CoinFileEntry& entry) {
  // A file holding several tokens carries their total value, so one coin is its share: 4 tokens
  // worth 400 units are 100 each. A count of 0 or 1 takes the value as it is.
  uint64_t each = entry.token_count > 1 ? entry.value / entry.token_count : entry.value;
  int dn = -8;
  // Starts at 1 unit for denomination -8 and goes up tenfold a step, so 1000 units give -5. The
  // last value tried is 10 to the 19th for 11, which still fits into 64 bits; the product after it
  // wraps but is never compared.
  for (uint64_t v = 1; dn <= 11; v *= 10, ++dn)
    if (v == each) return dn;
  return 99;
}

// Adds one folder to the running figures: coins and TK into the two pointers, the per-denomination
// counts into out. It adds and does not reset, so the caller clears out first and both folders
// share the counts.
CoreResult tally_folder(const char* wallet, int folder, int32_t* coins, double* tk, WalletTally* out) {
  CoinFileList list = {};
  // A failed scan is passed up instead of counting as empty, since a balance that silently leaves
  // out a folder would look like lost coins.
  CoreResult rc = wallet_scan_folder_strict(wallet, folder, &list);
  if (rc != RESULT_SUCCESS) return rc;
  for (size_t i = 0; i < list.count; ++i) {
    const CoinFileEntry& entry = list.entries[i];
    // A file that gives no token count still stands for one coin.
    int count = entry.token_count > 0 ? entry.token_count : 1;
    *coins += count;
    *tk += static_cast<double>(entry.value) / static_cast<double>(UNITS_PER_TK);
    int dn = entry_denomination(entry);
    // Denominations -8 to 11 map to slots 0 to 19. The value 99 falls outside, so such a coin
    // counts in the totals but in no slot.
    if (dn >= -8 && dn <= 11) out->denomination_counts[dn + 8] += count;
  }
  coin_file_list_free(&list);
  return RESULT_SUCCESS;
}

// Tallies Bank, then Fracked, the two folders that make up the total. Suspect is left out here,
// which is why refuse_short names its value separately.
CoreResult tally_wallet(const char* wallet, WalletTally* out) {
  memset(out, 0, sizeof *out);
  CoreResult rc = tally_folder(wallet, WALLET_FOLDER_BANK, &out->balance.bank_count, &out->balance.bank_tk, out);
  if (rc == RESULT_SUCCESS)
    rc = tally_folder(wallet, WALLET_FOLDER_FRACKED, &out->balance.fracked_count, &out->balance.fracked_tk, out);
  // Bank may already be added when Fracked fails, so the struct is cleared again: callers see both
  // folders or nothing.
  if (rc != RESULT_SUCCESS) {
    memset(out, 0, sizeof *out);
    return rc;
  }
  out->balance.total_tk = out->balance.bank_tk + out->balance.fracked_tk;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Locker upload

// Finds the file of each put coin in Bank or Fracked, every file looked at,
// and moves it into Locker, or with `set_aside` into Suspect for the nodes to
// settle (locker_set_aside_coin_file). A coin whose file is missing or
// cannot move is logged and left.
void move_put_coins_to_locker(const char* wallet, const CoinRecord* coins, int count, bool set_aside = false) {
  // One flag per coin, shared by both folder passes: a coin moved out of Bank is not looked for
  // again in Fracked.
  std::vector<bool> moved(static_cast<size_t>(count), false);
  // Fracked coins can be put as well, and a CoinRecord is matched without knowing its folder, so
  // both are searched.
  for (int folder : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
    CoinFileList list = {};
    // An unreadable folder does not stop the other; its coins end up in the warning at the end.
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) continue;
    for (size_t i = 0; i < list.count; ++i) {
      const CoinFileEntry& entry = list.entries[i];
      // A file of several tokens cannot follow a single coin, because moving it would take the
      // others along.
      if (entry.is_multi) continue;
      int dn = entry_denomination(entry);
      for (int c = 0; c < count; ++c) {
        // The serial number alone does not name a coin; the same number can occur in another
        // denomination, so both have to match.
        if (moved[c] || coins[c].serial_number != entry.serial_number || coins[c].denomination != dn) continue;
        CoreResult rc = set_aside ? locker_set_aside_coin_file(wallet, folder, entry.file_name, coins[c].denomination,
                                                               entry.serial_number)
                                  : wallet_move_coin_file(wallet, entry.file_name, folder, WALLET_FOLDER_LOCKER);
        if (rc == RESULT_SUCCESS)
          moved[c] = true;
        else
          log_warn(LOG_CMD, "Locker upload: coin %u could not move into %s (%d)", entry.serial_number,
                   set_aside ? "Suspect" : "Locker", rc);
        // An entry belongs to at most one coin. After a failed move the coin stays unmarked, so a
        // matching file in the next folder still gets its try.
        break;
      }
    }
    coin_file_list_free(&list);
  }
  for (int c = 0; c < count; ++c)
    if (!moved[c]) log_warn(LOG_CMD, "Locker upload: file of put coin %u not found", coins[c].serial_number);
}

// Overwrites coin records before their memory is released. The count is in records, not bytes, and
// 0 does nothing, which covers the empty vectors in settle_failed_put.
void wipe_coins(CoinRecord* coins, size_t count) {
  // The writes go through a volatile pointer because a compiler may drop a plain memset on memory
  // that is about to be freed.
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(coins);
  for (size_t i = 0; i < count * sizeof *coins; ++i) p[i] = 0;
}

// What a put left: coins in the locker (their files moved to Locker),
// coins still the wallet's, and coins nobody can tell yet (left in Bank).
struct UploadOutcome {
  // For an upload the three numbers add up to its coin count, as each coin is given to exactly one
  // of them. The caller picks its answer from them.
  int in_locker = 0;
  int at_home = 0;
  int undecided = 0;
};

// Nodes whose put answer refused the coin: it is still the wallet's there.
int put_refusals(const LockerPutCoinsResult* put, int index) {
  // Without an answer nothing counts as refused, so a lost reply can never be the reason to treat
  // a coin as still at home.
  if (put == nullptr || put->pass_counts == nullptr) return 0;
  // Only nodes that gave a verdict are counted: with 20 verdicts and 5 passes, 15 nodes refused
  // the coin. Silent nodes are in neither number.
  return put->verdict_nodes - put->pass_counts[index];
}

// A put not accepted as a whole may still have been carried out by nodes
// whose answers were lost: the locker's listing decides, coin by coin, that a
// coin left (listed on 13 nodes: its file goes to Locker). Not being listed
// decides nothing, as a put still queued on a node may land after the
// listing: a coin stayed only where 13 nodes refused its put. Anything else is
// undecided: the nodes that took it retired its numbers, so its file is set
// aside where neither the balance nor a spend counts it, until the next POWN
// phase over Suspect settles it.
UploadOutcome settle_failed_put(const char* wallet, const char* code, const CoinRecord* coins, int count,
                                const LockerPutCoinsResult* put) {
  UploadOutcome out;
  bool refused_everywhere = true;
  // The flag stays true only if every coin reached the quorum of refusals; one doubtful coin is
  // enough to make the listing necessary.
  for (int c = 0; c < count; ++c) refused_everywhere = refused_everywhere && put_refusals(put, c) >= COIN_NODE_QUORUM;
  // No node has to be asked in this case: the files are already where they belong and none is
  // moved.
  if (refused_everywhere) {
    out.at_home = count;
    return out;
  }
  // Every token each node lists is read: a code already holding coins lists
  // these after them.
  std::vector<int> listed((size_t)count);
  int answered = 0;
  // If the listing fails, its counts are ignored and only refusals can decide; coins without
  // enough of those become undecided.
  const CoreResult peeked = locker_count_listers(code, coins, count, listed.data(), &answered);
  std::vector<CoinRecord> left, undecided;
  for (int c = 0; c < count; ++c) {
    // The listing is asked before the refusals. With 13 as the quorum, 20 verdicts and 10 passes,
    // a coin listed on 13 nodes is in the locker; listed on fewer, its 10 refusals are too few and
    // it is undecided.
    if (peeked == RESULT_SUCCESS && listed[(size_t)c] >= COIN_NODE_QUORUM) {
      left.push_back(coins[c]);
      ++out.in_locker;
    } else if (put_refusals(put, c) >= COIN_NODE_QUORUM) {
      ++out.at_home;
    } else {
      // The doubt is settled towards setting aside: a coin wrongly kept in Bank could be spent
      // again, while one in Suspect is only out of use until it is graded.
      undecided.push_back(coins[c]);
      ++out.undecided;
    }
  }
  // Files move only after each coin has its verdict, in two groups because the target folder
  // differs. Coins at home are in neither group and stay untouched.
  if (!left.empty()) move_put_coins_to_locker(wallet, left.data(), (int)left.size());
  if (!undecided.empty()) move_put_coins_to_locker(wallet, undecided.data(), (int)undecided.size(), true);
  log_warn(LOG_CMD,
           "Locker upload: put not accepted whole (%d/25 listed the locker): %d in the locker, %d kept, "
           "%d undecided",
           answered, out.in_locker, out.at_home, out.undecided);
  // The two vectors hold full copies of coin records, so they are wiped here; the caller wipes
  // only its own array.
  wipe_coins(left.data(), left.size());
  wipe_coins(undecided.data(), undecided.size());
  return out;
}

// The upload's journal: its code and coins, written before the put.
bool upload_journal_write(const char* code, const CoinRecord* coins, int count, int64_t* id_out) {
  std::vector<WalletExportCoin> pairs;
  // The denomination is stored as a byte, so -8 becomes 248. upload_coin_place compares in the
  // same form, and settle_upload_journal casts back to int8_t before asking for the value.
  for (int c = 0; c < count; ++c) pairs.push_back({coins[c].serial_number, (uint8_t)coins[c].denomination});
  const CoreResult rc =
      wallet_export_journal_insert_state(code, pairs.data(), count, WALLET_EXPORT_STATE_UPLOAD, id_out);
  if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Locker upload: journal not written (%s)", core_result_name(rc));
  return rc == RESULT_SUCCESS;
}

// Where a start finds an uploaded coin of the Default wallet.
enum class UploadPlace { Gone, Home, Waiting, Locker };

// The answer of upload_coin_place. Folder and name are set only when a file was found and are
// needed to move a coin out of Counterfeit.
struct UploadCoinPlace {
  UploadPlace place = UploadPlace::Gone;
  int folder = -1;
  std::string name;  // the file, where it has one
};

// A coin home in Bank or Fracked stayed the wallet's; one in Suspect, Grade
// or Limbo still waits for the nodes; one in Counterfeit (its numbers gone
// on 13 nodes: the put landed) or Locker is in the locker. False when a
// folder could not be read.
bool upload_coin_place(const char* wallet, const WalletExportCoin& coin, UploadCoinPlace* out) {
  // The order of the table is the order of the search and the first match wins: a coin with a file
  // in Bank or Fracked is home, even if another folder holds one too.
  static const struct {
    int folder;
    UploadPlace place;
  } kOrder[] = {{WALLET_FOLDER_BANK, UploadPlace::Home},         {WALLET_FOLDER_FRACKED, UploadPlace::Home},
                {WALLET_FOLDER_SUSPECT, UploadPlace::Waiting},   {WALLET_FOLDER_GRADE, UploadPlace::Waiting},
                {WALLET_FOLDER_LIMBO, UploadPlace::Waiting},     {WALLET_FOLDER_COUNTERFEIT, UploadPlace::Locker},
                {WALLET_FOLDER_LOCKER, UploadPlace::Locker}};
  for (const auto& step : kOrder) {
    CoinFileList list = {};
    // Stopping here matters: going on could report a coin as Gone that lies in the folder nobody
    // could read, and its journal would be closed.
    if (wallet_scan_folder_lenient(wallet, step.folder, &list) != RESULT_SUCCESS) return false;
    bool found = false;
    for (size_t i = 0; i < list.count && !found; ++i) {
      const CoinFileEntry& entry = list.entries[i];
      // The entry's denomination is cast to the journal's byte form, so -8 compares as 248 on both
      // sides. Files of several tokens are passed over, as they are when an upload moves its
      // coins.
      if (entry.is_multi || entry.serial_number != coin.serial_number ||
          (uint8_t)entry_denomination(entry) != coin.denomination)
        continue;
      found = true;
      out->place = step.place;
      out->folder = step.folder;
      // The name is copied because the list that owns it is freed before the function returns.
      out->name = entry.file_name;
    }
    coin_file_list_free(&list);
    if (found) return true;
  }
  // Found in no folder: the coin has no file left to move, so it neither holds the journal open
  // nor counts as in the locker.
  out->place = UploadPlace::Gone;
  return true;
}

// One upload journal at a start: true when it may close. Coins graded
// Counterfeit move to Locker beside the coins the upload put; *in_locker and
// *units count what is in the locker.
bool settle_upload_journal(const char* wallet, const WalletExportJournal& j, int* in_locker, uint64_t* units) {
  // Starts as true and can only turn false. Coins at home or gone leave it alone, so a journal
  // whose coins all came home closes with nothing in the locker.
  bool decided = true;
  for (int c = 0; c < j.coin_count; ++c) {
    UploadCoinPlace where;
    // An early return can leave the counters half filled; the caller reads them only on true.
    if (!upload_coin_place(wallet, j.coins[c], &where)) return false;
    // A waiting coin does not end the loop, so Counterfeit coins further down the journal are
    // still moved in this pass.
    if (where.place == UploadPlace::Waiting) decided = false;
    if (where.place != UploadPlace::Locker) continue;
    // A coin already in Locker needs no move. That makes a repeated pass harmless: what an earlier
    // start moved is found in Locker and only counted.
    if (where.folder == WALLET_FOLDER_COUNTERFEIT &&
        wallet_move_coin_file(wallet, where.name.c_str(), WALLET_FOLDER_COUNTERFEIT, WALLET_FOLDER_LOCKER) !=
            RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Locker upload recovery: coin %u could not move to Locker; will retry",
               j.coins[c].serial_number);
      // Keeps the journal for another try, although where the coin went is already known.
      decided = false;
    }
    ++*in_locker;
    *units += denom_units((int8_t)j.coins[c].denomination);
  }
  return decided;
}

// Request kinds: reads refuse only while locked; coin operations also while
// offline-unconfirmed, and most need the transport.
constexpr uint32_t kRead = 0;
// Without the transport flag: operations that do part of their work offline, or test for the
// transport themselves to choose their own answer.
constexpr uint32_t kCoins = DESKTOP_REQUEST_REFUSE_OFFLINE;
constexpr uint32_t kCoinsNet = DESKTOP_REQUEST_REFUSE_OFFLINE | DESKTOP_REQUEST_NEEDS_TRANSPORT;

// Packs the request's rules for desktop_request_admit. On false the caller returns *code at once
// and does nothing else. The args text names the request in a refusal over its arguments. The
// args_ok expression is worked out before the call, so it must test pointers before looking behind
// them.
bool admit(const DesktopApiContext* context, DesktopApiResult* result, const char* args, uint32_t needs, bool args_ok,
           DesktopApiCode* code, char* text = nullptr, size_t text_size = 0) {
  DesktopRequestRule rule = {args, needs, nullptr, text, text_size};
  return desktop_request_admit(context, &rule, args_ok, result, code);
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared

bool wallet_requests_path_known(const char* client_data, const char* wallet_path) {
  // Only the yes or no is wanted, so the resolved path goes into a local buffer and is dropped.
  char resolved[WALLET_REGISTRY_PATH_SIZE];
  return resolve_known_wallet(client_data, wallet_path, resolved, sizeof resolved);
}

// ---------------------------------------------------------------------------
// Reads

DesktopApiCode desktop_api_wallets_list(DesktopApiContext* context, ApiWallet* rows, int capacity, int* count_out,
                                        DesktopApiResult* result) {
  // Cleared before admit, so that a refused request also reports zero rows. The pointer itself has
  // not been checked yet, hence the test.
  if (count_out != nullptr) *count_out = 0;
  const char* args = "list wallets args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kRead, !(rows == nullptr || count_out == nullptr || capacity <= 0), &code))
    return code;
  memset(rows, 0, sizeof *rows * static_cast<size_t>(capacity));
  WalletRegistryEntry entries[API_WALLET_LIST_MAX];
  int registered = 0;
  // A registry that cannot be read is handled like an empty one, so the caller gets the built-in
  // wallets instead of an error.
  if (wallets_list_copy(entries, API_WALLET_LIST_MAX, &registered) != RESULT_SUCCESS) registered = 0;
  int count = 0;
  for (int i = 0; i < registered && count < capacity; ++i, ++count) {
    str_copy_trunc(rows[count].name, entries[i].name, sizeof rows[count].name);
    str_copy_trunc(rows[count].path, entries[i].path, sizeof rows[count].path);
  }
  // The built-in names only stand in for an empty registry; they are never added to registered
  // wallets, so no wallet is listed twice.
  if (registered == 0) {
    const char* client_data = client_data_of(context);
    for (const char* name : kBuiltinWallets) {
      if (count >= capacity) break;
      str_copy_trunc(rows[count].name, name, sizeof rows[count].name);
      // The count goes up only if the path fitted. Otherwise the next name overwrites this row,
      // and no row with a cut path is reported.
      if (builtin_wallet_path(client_data, name, rows[count].path, sizeof rows[count].path)) ++count;
    }
  }
  for (int i = 0; i < count; ++i) rows[i].transport_installed = context->transport_installed ? 1 : 0;
  *count_out = count;
  return DESKTOP_API_OK;
}

// Reads the wallet's transaction file from the top and returns rows in file order. A limit keeps
// the first lines of the file, so which transactions are shown depends on how the file is sorted.
DesktopApiCode desktop_api_wallet_transactions(DesktopApiContext* context, const char* wallet_path, int limit,
                                               ApiTransactionRow* rows, int capacity, int* count_out,
                                               DesktopApiResult* result) {
  if (count_out != nullptr) *count_out = 0;
  const char* args = "list transactions args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kRead,
             wallet_path != nullptr && rows != nullptr && count_out != nullptr && capacity > 0, &code))
    return code;
  memset(rows, 0, sizeof *rows * static_cast<size_t>(capacity));
  char wallet[WALLET_REGISTRY_PATH_SIZE];
  // An unknown wallet gives the same answer as bad arguments, so the caller does not learn which
  // of the two it was.
  if (!resolve_known_wallet(client_data_of(context), wallet_path, wallet, sizeof wallet))
    return desktop_api_result_set(result, 1, args);
  char wallet_name[64];
  // The name is taken from the path as the caller wrote it, while the files are opened through the
  // resolved one.
  wallet_name_of(wallet_path, wallet_name, sizeof wallet_name);
  std::string csv = std::string(wallet) + "/" + WALLET_TRANSACTIONS_FILE;
  FILE* file = fopen(csv.c_str(), "re");
  if (file == nullptr) return DESKTOP_API_OK;  // no list yet: no rows
  // A limit of 0, a negative one or one above the capacity falls back to the capacity: with room
  // for 200 rows, 50 gives 50, while 0 and 500 both give 200.
  int stop_at = limit > 0 && limit < capacity ? limit : capacity;
  int count = 0;
  char* line = nullptr;
  size_t line_size = 0;
  // The row test stands before getline, so no line is read once the rows are full. getline grows
  // and reuses one buffer, which is why it is freed only once, after the loop.
  while (count < stop_at && getline(&line, &line_size, file) >= 0) {
    const char* p = line;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0' || *p == '\r' || *p == '\n') continue;
    // Built anew for each line: the splitter leaves missing columns untouched, and values of the
    // line before would otherwise show through.
    std::string fields[kTransactionFields];
    split_transaction_fields(p, fields);
    // The header is known by its first two columns, not by its position, so it is skipped wherever
    // it stands.
    if (fields[0] == "Symbol" && fields[1] == "Task ID") continue;
    // A line with neither date nor remarks is not shown. Skipped lines do not use up the limit,
    // since the count rises only with a filled row.
    if (fields[2].empty() && fields[3].empty()) continue;
    fill_transaction_row(wallet, wallet_name, p, fields, &rows[count++]);
  }
  free(line);
  fclose(file);
  *count_out = count;
  return DESKTOP_API_OK;
}

// Fills an array of fixed-size names through collect_receipt_name. The names are cleared only once
// the wallet is known; the count is zero from the start.
DesktopApiCode desktop_api_receipts_list(DesktopApiContext* context, const char* wallet_path,
                                         char (*names)[API_RECEIPT_NAME_SIZE], int capacity, int* count_out,
                                         DesktopApiResult* result) {
  if (count_out != nullptr) *count_out = 0;
  const char* args = "list receipts args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kRead,
             !(wallet_path == nullptr || names == nullptr || count_out == nullptr || capacity <= 0), &code))
    return code;
  char wallet[WALLET_REGISTRY_PATH_SIZE];
  if (!resolve_known_wallet(client_data_of(context), wallet_path, wallet, sizeof wallet))
    return desktop_api_result_set(result, 1, args);
  memset(names, 0, sizeof *names * static_cast<size_t>(capacity));
  ReceiptNames list = {names, capacity, 0};
  // The listing's own result is not looked at: a wallet without receipts is a success with no
  // names.
  receipts_list(wallet, collect_receipt_name, &list);
  *count_out = list.count;
  return DESKTOP_API_OK;
}

// Returns a receipt's text, cut to the buffer if it is longer. A receipt asked for as .json may
// exist only as .txt or the other way round, so the second form is tried before it counts as
// missing.
DesktopApiCode desktop_api_receipt_get(DesktopApiContext* context, const char* wallet_path, const char* receipt_name,
                                       char* buffer, size_t size, DesktopApiResult* result) {
  const char* args = "get receipt args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kRead,
             !(wallet_path == nullptr || receipt_name == nullptr || buffer == nullptr || size == 0), &code))
    return code;
  buffer[0] = '\0';
  char wallet[WALLET_REGISTRY_PATH_SIZE];
  // The name is joined to the Receipts folder below, so it must be a plain file name; one with
  // path parts could lead out of the wallet.
  if (!wallet_is_plain_file_name(receipt_name) ||
      !resolve_known_wallet(client_data_of(context), wallet_path, wallet, sizeof wallet))
    return desktop_api_result_set(result, 1, args);
  std::string folder = std::string(wallet) + "/Receipts/";
  CoreResult rc = read_text_prefix((folder + receipt_name).c_str(), buffer, size);
  // Only a missing file leads to the other extension. One that exists but cannot be read ends in
  // the error below, so another file does not silently take its place.
  if (rc == RESULT_NOT_FOUND) {
    size_t n = strlen(receipt_name);
    std::string other;
    // The extension is cut by length: "abc.json" has 8 characters, the first 3 are kept and the
    // second name is "abc.txt". A name with neither extension has no second form.
    if (ends_with_nocase(receipt_name, ".json"))
      other = std::string(receipt_name, n - 5) + ".txt";
    else if (ends_with_nocase(receipt_name, ".txt"))
      other = std::string(receipt_name, n - 4) + ".json";
    if (!other.empty()) rc = read_text_prefix((folder + other).c_str(), buffer, size);
  }
  if (rc != RESULT_SUCCESS) {
    // A read that failed midway may have left bytes in the buffer without a closing NUL, so it is
    // made an empty string again.
    buffer[0] = '\0';
    return desktop_api_result_set(result, 3, "receipt not found");
  }
  return DESKTOP_API_OK;
}

// Counts the coin files of one known wallet afresh on each call. An unreadable folder is an error
// and leaves the figures at zero, so a caller must look at the code before showing a zero balance.
DesktopApiCode desktop_api_wallet_tally(DesktopApiContext* context, const char* wallet_path, WalletTally* out,
                                        DesktopApiResult* result) {
  const char* args = "wallet balance args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kRead, !(out == nullptr || wallet_path == nullptr || wallet_path[0] == '\0'),
             &code))
    return code;
  memset(out, 0, sizeof *out);
  char wallet[WALLET_REGISTRY_PATH_SIZE];
  if (!resolve_known_wallet(client_data_of(context), wallet_path, wallet, sizeof wallet))
    return desktop_api_result_set(result, 1, args);
  if (tally_wallet(wallet, out) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "Could not read wallet Bank/Fracked");
  return DESKTOP_API_OK;
}

// Looks at no folder: an admitted request gets zero counts and cleared records. A refused one
// returns before the counts are touched, so the caller must check the code before reading them.
DesktopApiCode desktop_api_legacy_wallet_scan(DesktopApiContext* context, ApiFoundWallet* records, int capacity,
                                              int* count_out, int* second_count_out, int* third_count_out,
                                              DesktopApiResult* result) {
  const char* args = "legacy scan args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kRead, !(records == nullptr || count_out == nullptr || capacity <= 0), &code))
    return code;
  *count_out = 0;
  if (second_count_out != nullptr) *second_count_out = 0;
  if (third_count_out != nullptr) *third_count_out = 0;
  memset(records, 0, sizeof *records * static_cast<size_t>(capacity));
  return DESKTOP_API_OK;
}

// ---------------------------------------------------------------------------
// Coin operations

DesktopApiCode desktop_api_wallet_add_funds(DesktopApiContext* context, const char* locker_code, ApiAddFunds* out,
                                            DesktopApiResult* result) {
  const char* args = "wallet add funds args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kCoinsNet, locker_code != nullptr && locker_code[0] != '\0' && out != nullptr,
             &code))
    return code;
  memset(out, 0, sizeof *out);
  // Filled by the call below even when it fails, which is why the parked journals are copied out
  // before the result is looked at.
  AddFundsResult added = {};
  InprocResult rc = inproc_wallet_add_funds(locker_code, &added);
  out->journals_parked = added.journals_parked;
  if (added.journals_parked > 0) recovery_journal_parked_text(added.journals_parked, out->note, sizeof out->note);
  if (rc != INPROC_OK) {
    const DesktopApiCode failed = desktop_api_result_from_inproc(result, rc, "wallet add funds failed");
    // On failure the note is also joined to the error message, so a caller that shows only the
    // message still tells of the parked journals.
    if (out->note[0] != '\0') {
      const size_t used = strlen(result->message);
      snprintf(result->message + used, sizeof result->message - used, " (%s)", out->note);
    }
    return failed;
  }
  // The locker's note is dropped only when coins came in and none wait. While some do, its code is
  // still needed for another try.
  if (added.coins_received > 0 && added.coins_waiting == 0) desktop_api_forget_locker_note(context, locker_code);
  // What waits, each kind as it stands: undecided coins a start decides,
  // coins short of 13 nodes no start decides, coins left out for good.
  const int32_t undecided = added.coins_waiting - added.coins_split - added.coins_left_out;
  // The three texts share one argument order, separator first and count second, so that one
  // snprintf can serve them all.
  const struct {
    int32_t count;
    const char* text;
  } waits[] = {
      {undecided, "%s%d coin(s) of this locker wait for the nodes to decide them; the next start or another try of "
                  "this code finishes them"},
      {added.coins_split, "%s%d coin(s) listed by fewer than 13 nodes were not added: no start decides them, and they "
                          "count only if a put of them still lands"},
      {added.coins_left_out, "%s%d coin(s) found no room in this download's journal, which stays open"},
  };
  for (const auto& kind : waits) {
    if (kind.count <= 0) continue;
    // The length is taken anew each round, as the note may already hold the parked text or an
    // earlier kind. The separator goes in only when something stands before it.
    const size_t used = strlen(out->note);
    snprintf(out->note + used, sizeof out->note - used, kind.text, used > 0 ? "; " : "", kind.count);
  }
  out->coins_waiting = added.coins_waiting;
  out->coins_received = added.coins_received;
  out->graded_bank = added.graded_bank;
  out->graded_fracked = added.graded_fracked;
  // Only the balance is filled; the counts per denomination stay zero from the memset.
  out->after.balance = added.balance;
  return DESKTOP_API_OK;
}

// Moves an amount from the wallet into a locker and returns the locker's code. The transport is
// not part of the admit flags here but tested after the amount. Losing the code would lose the way
// to the coins, so it is also returned when the outcome is unknown.
DesktopApiCode desktop_api_wallet_export(DesktopApiContext* context, int32_t amount_tk, ApiExportResult* out,
                                         DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "wallet export args", kCoins, out != nullptr, &code)) return code;
  memset(out, 0, sizeof *out);
  // The amount is judged before the transport, so a bad amount reads the same offline.
  if (amount_tk <= 0) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "amount_tk must be positive");
  if (!context->transport_installed || inproc_paths()->transport == nullptr)
    return desktop_api_result_set(result, DESKTOP_API_RESOURCES, DESKTOP_API_NO_TRANSPORT_TEXT);
  // Stands before the export because that call selects and spends coins.
  if (refuse_held(result, inproc_paths()->default_wallet, &code)) return code;
  WalletExportResult exported = {};
  const InprocResult rc = inproc_wallet_export(amount_tk, &exported);
  if (rc == INPROC_INSUFFICIENT_FUNDS)
    return refuse_short(result, DESKTOP_API_RESOURCES, inproc_paths()->default_wallet, kInsufficientFunds);
  // Has to come before the general failure below, which would answer without the locker code.
  if (rc != INPROC_OK && exported.outcome_unknown) {
    // Coins may stand in the locker: its code is the answer's, never dropped.
    snprintf(out->locker_code, sizeof out->locker_code, "%s", exported.locker_code);
    // The balance goes along with this failure too, because coins may already have left the
    // wallet.
    out->after.balance = exported.balance;
    return desktop_api_result_set(result, DESKTOP_API_FAILED, kExportOutcomeUnknown);
  }
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "wallet export failed");
  snprintf(out->locker_code, sizeof out->locker_code, "%s", exported.locker_code);
  out->amount_tk = exported.amount_tk;
  out->coins = exported.coins;
  out->change_made = exported.change_made;
  out->after.balance = exported.balance;
  return DESKTOP_API_OK;
}

// Writes the amount as one coin file into the given folder. It works offline if the wallet holds
// the exact amount; change is allowed only with a transport, because breaking a coin needs the
// nodes.
DesktopApiCode desktop_api_wallet_export_file(DesktopApiContext* context, int32_t amount_tk, const char* folder,
                                              ApiExportFileResult* out, DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "wallet export file args", kCoins,
             out != nullptr && folder != nullptr && folder[0] != '\0', &code))
    return code;
  memset(out, 0, sizeof *out);
  // Besides refusing zero, this keeps a negative amount from becoming a huge unsigned number in
  // the cast below.
  if (amount_tk <= 0) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "amount_tk must be positive");
  const InprocPaths* paths = inproc_paths();
  ExportRequest request = {};
  request.wallet = paths->default_wallet;
  request.destination = folder;
  // The cast comes before the product, so the multiplication runs in 64 bits; a 32-bit one could
  // overflow at large amounts.
  request.amount = static_cast<uint64_t>(amount_tk) * UNITS_PER_TK;
  request.file_count = 1;
  request.one_file = 1;
  request.allow_change = context->transport_installed && paths->transport != nullptr ? 1 : 0;
  ExportResult exported = {};
  // No refuse_held here: coins still held by an open journal come back from this call as
  // RESULT_RECOVERY_PENDING, answered below with the same text.
  const CoreResult rc = export_coins_guarded(&request, &exported);
  if (rc == RESULT_INSUFFICIENT_FUNDS) return refuse_short(result, DESKTOP_API_RESOURCES, request.wallet, kInsufficientFunds);
  if (rc == RESULT_EXACT_AMOUNT_UNAVAILABLE)
    return desktop_api_result_set(result, DESKTOP_API_RESOURCES, "the exact amount is not in the wallet");
  if (rc == RESULT_RECOVERY_PENDING)
    return desktop_api_result_set(result, DESKTOP_API_RESOURCES, BOOT_RECOVERY_SPEND_HELD_TEXT);
  if (rc != RESULT_SUCCESS) {
    export_result_free(&exported);
    char text[128];
    snprintf(text, sizeof text, "wallet export failed (%s)", core_result_name(rc));
    return desktop_api_result_set(result, 6, text);
  }
  // Taken from what was really exported, not from the request; the division drops any part below
  // one TK.
  out->amount_tk = static_cast<int64_t>(exported.value_units / UNITS_PER_TK);
  out->files = exported.files_created;
  out->coins = exported.coins_exported;
  // The path is copied before export_result_free, since the string belongs to the result.
  if (exported.path_count > 0 && exported.paths[0] != nullptr)
    snprintf(out->path, sizeof out->path, "%s", exported.paths[0]);
  export_result_free(&exported);
  // The export is already done here, so a failed tally does not turn it into an error; the after
  // figures simply stay zero.
  WalletTally after = {};
  if (tally_wallet(paths->default_wallet, &after) == RESULT_SUCCESS) out->after = after;
  return DESKTOP_API_OK;
}

// Runs the heal within a time budget and copies its report. Reaching the deadline is reported in a
// field of its own, apart from the return code.
DesktopApiCode desktop_api_wallet_heal(DesktopApiContext* context, uint32_t budget_ms, ApiHealResult* out,
                                       DesktopApiResult* result) {
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, "wallet heal args", kCoins, out != nullptr, &code)) return code;
  memset(out, 0, sizeof *out);
  // A budget of 0 means the default, not "no time"; the budget used is returned in out.
  const uint32_t budget = budget_ms == 0 ? uint32_t(WALLET_HEAL_DEFAULT_BUDGET_MS) : budget_ms;
  // Kept on the heap and released on every return path by the unique_ptr. The nothrow form gives
  // null instead of an exception, so lack of memory becomes an ordinary refusal.
  std::unique_ptr<WalletHealReport> report(new (std::nothrow) WalletHealReport());
  if (!report) return desktop_api_result_set(result, DESKTOP_API_RESOURCES, "out of memory");
  const InprocResult rc = inproc_wallet_heal(&budget, report.get());
  if (rc != INPROC_OK) return desktop_api_result_from_inproc(result, rc, "wallet heal failed");
  out->budget_ms = report->budget_ms;
  out->elapsed_ms = report->elapsed_ms;
  out->deadline_reached = report->deadline_reached;
  out->steps_ok = report->steps_ok;
  // Held to 2 because out has two wallet slots; a larger count would lead the caller past them.
  out->wallet_count = report->wallet_count < 2 ? report->wallet_count : 2;
  out->wallets[0] = report->default_report;
  out->wallets[1] = report->mail_report;
  return DESKTOP_API_OK;
}

// Takes coins from files or a folder into the default wallet. Coins the nodes have not decided yet
// still make a success, with their number and a note in out, so a caller must look at waiting and
// not only at the code.
DesktopApiCode desktop_api_wallet_deposit(DesktopApiContext* context, const ApiDepositRequest* request,
                                          ApiDepositResult* out, DesktopApiResult* result) {
  const char* args = "wallet deposit args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kCoins, !(request == nullptr || out == nullptr), &code)) return code;
  memset(out, 0, sizeof *out);
  const InprocPaths* paths = inproc_paths();
  if (wallet_create_folders(paths->default_wallet) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "wallet structure unavailable");
  if (!context->transport_installed || paths->transport == nullptr)
    return desktop_api_result_set(result, 7, DESKTOP_API_NO_TRANSPORT_TEXT);
  int finished = 0;
  // Coins left over from an earlier, interrupted deposit are dealt with before new ones arrive.
  // Its result is not checked, so trouble there does not block the new deposit.
  deposit_finish_unprocessed(paths->default_wallet, paths->transport, &finished);

  DepositRequest deposit = {};
  // A folder takes precedence: when one is given, the file list is not even looked at.
  bool from_folder = request->source_folder != nullptr && request->source_folder[0] != '\0';
  if (from_folder) {
    deposit.source_folder = request->source_folder;
  } else {
    if (request->files == nullptr || request->file_count <= 0)
      return desktop_api_result_set(result, 1, "deposit needs files or a folder");
    int count = request->file_count < API_DEPOSIT_MAX_FILES ? request->file_count : API_DEPOSIT_MAX_FILES;
    // The paths are all tested before the deposit starts, so an empty one in the middle cannot
    // leave the files before it already taken in.
    for (int i = 0; i < count; ++i)
      if (request->files[i] == nullptr || request->files[i][0] == '\0')
        return desktop_api_result_set(result, 1, "deposit file path empty");
    // The array is borrowed, not copied, so the request must stay valid until deposit_run returns.
    deposit.files = request->files;
    deposit.file_count = count;
  }
  deposit.wallet = paths->default_wallet;
  deposit.transport = paths->transport;
  deposit.mode = 1;
  deposit.memo = request->memo;
  DepositResult run = {};
  const CoreResult rc = deposit_run(&deposit, nullptr, nullptr, &run);
  // Pending alone is not enough: with no coin counted as waiting there is nothing to tell the
  // user, and the run counts as failed.
  const bool waiting = rc == RESULT_RECOVERY_PENDING && run.waiting > 0;
  if (rc != RESULT_SUCCESS && !waiting) return desktop_api_result_set(result, 6, "deposit failed");
  if (waiting) {
    out->waiting = static_cast<int32_t>(run.waiting);
    deposit_waiting_text(out->waiting, out->note, sizeof out->note);
  }
  out->bank = static_cast<int32_t>(run.bank);
  out->fracked = static_cast<int32_t>(run.fracked);
  out->counterfeit = static_cast<int32_t>(run.counterfeit);
  out->limbo = static_cast<int32_t>(run.limbo);
  out->duplicate = static_cast<int32_t>(run.duplicates);
  out->error = run.errors;
  out->value_tk = static_cast<double>(run.value) / static_cast<double>(UNITS_PER_TK);
  str_copy_trunc(out->receipt_id, run.receipt_path, sizeof out->receipt_id);
  return DESKTOP_API_OK;
}

namespace {

// The coins of the wallet's Bank and Fracked folders that make `units`
// exactly, taken largest first as the selection takes them without breaking
// any; 0 when they cannot make it.
long long coins_needed(const char* wallet, uint64_t units) {
  int32_t counts[DENOM_COUNT] = {};
  // Counts by denomination index, 0 standing for -8, which is why the loop asks for the value of i
  // - 8.
  coin_select_count_denominations(wallet, counts);
  uint64_t left = units;
  long long taken = 0;
  // From the largest down, each step takes as many coins as fit or as there are. For 120 TK with
  // one coin of 100 and 25 of 1, it takes 1 and then 20, so 21. As each value is a multiple of the
  // smaller ones, taking large coins first never spoils an exact sum.
  for (int i = DENOM_COUNT - 1; i >= 0 && left > 0; i--) {
    const uint64_t value = denom_units(i - 8);
    if (value == 0 || counts[i] <= 0) continue;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(counts[i]), left / value);
    left -= n * value;
    taken += static_cast<long long>(n);
  }
  // A remainder means the coins cannot make the amount without breaking one; 0 is free to say so
  // because a positive amount needs at least one coin.
  return left == 0 ? taken : 0;
}

// No exact selection: says so, and why when only the locker's coin limit
// stands in the way.
DesktopApiCode refuse_no_exact(DesktopApiResult* result, const char* wallet, uint64_t units, int32_t amount_tk) {
  const long long needed = coins_needed(wallet, units);
  // Covers two cases: 0, where no exact set exists, and a number within the limit, where the limit
  // is not the reason. Only a larger number gets the text that explains it.
  if (needed <= API_LOCKER_UPLOAD_MAX_COINS) return desktop_api_result_set(result, 6, kNoExactCoins);
  char text[DESKTOP_API_MESSAGE_SIZE];
  snprintf(text, sizeof text, kTooManyCoins, int(API_LOCKER_UPLOAD_MAX_COINS), amount_tk, needed);
  return desktop_api_result_set(result, 6, text);
}

}  // namespace

// Puts coins of the exact amount into the locker named by the caller, without making change. A
// failure does not mean that nothing happened: if out holds a locker code, coins are or may be in
// that locker, and the counts tell how many.
DesktopApiCode desktop_api_locker_upload(DesktopApiContext* context, const char* locker_code, int32_t amount_tk,
                                         ApiLockerUpload* out, DesktopApiResult* result) {
  const char* args = "locker upload args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kCoinsNet, !(locker_code == nullptr || locker_code[0] == '\0' || out == nullptr),
             &code))
    return code;
  memset(out, 0, sizeof *out);
  if (inproc_paths()->transport == nullptr) return desktop_api_result_set(result, 7, DESKTOP_API_NO_TRANSPORT_TEXT);
  if (amount_tk < 1) return desktop_api_result_set(result, 1, "amount_tk must be positive");
  const char* wallet = inproc_paths()->default_wallet;
  if (wallet_create_folders(wallet) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "wallet structure unavailable");

  // Comes before the balance is read, because setting held coins aside changes what can be spent.
  if (refuse_held(result, wallet, &code)) return code;
  uint64_t units = static_cast<uint64_t>(amount_tk) * UNITS_PER_TK;
  // A quick test of the total, so that a plain lack of funds gets its own answer. Enough value can
  // still fail below when no exact set of coins exists.
  uint64_t available = wallet_spendable_total(wallet);
  if (available < units) {
    char text[DESKTOP_API_MESSAGE_SIZE];
    snprintf(text, sizeof text, kNotEnoughCoins, static_cast<double>(available) / static_cast<double>(UNITS_PER_TK),
             amount_tk);
    return refuse_short(result, 1, wallet, text);
  }
  // Room for the largest upload, zeroed, so wiping the whole array later is well defined even if
  // few records were filled.
  auto* coins = static_cast<CoinRecord*>(calloc(API_LOCKER_UPLOAD_MAX_COINS, sizeof(CoinRecord)));
  if (coins == nullptr) return desktop_api_result_set(result, 6, "out of memory");
  int count = ombrix_select_coins_for_units(wallet, units, coins, API_LOCKER_UPLOAD_MAX_COINS, nullptr, 0);
  if (count < 1) {
    free(coins);
    return refuse_no_exact(result, wallet, units, amount_tk);
  }
  // The journal goes before the put: a start after a kill, or after an
  // outcome nobody could decide, sets the coins aside and tells where they went.
  int64_t journal_id = 0;
  // Without a journal the upload stops before any node was asked, so the coins are still untouched
  // in the wallet.
  if (!upload_journal_write(locker_code, coins, count, &journal_id)) {
    wipe_coins(coins, API_LOCKER_UPLOAD_MAX_COINS);
    free(coins);
    return desktop_api_result_set(result, 6, kUploadNoJournal);
  }
  LockerPutCoinsResult put = {};
  CoreResult rc = locker_put_nosum(coins, count, locker_code, &put);
  // Both parts are needed: the call can succeed while fewer coins than were sent got accepted.
  const bool all_put = rc == RESULT_SUCCESS && put.accepted_count >= count;
  UploadOutcome outcome;
  if (all_put) {
    outcome.in_locker = count;
    move_put_coins_to_locker(wallet, coins, count);
  } else {
    // The put's counts are handed on only if the call itself succeeded. Otherwise null makes every
    // coin count as not refused, and the locker's listing has to decide.
    outcome = settle_failed_put(wallet, locker_code, coins, count, rc == RESULT_SUCCESS ? &put : nullptr);
  }
  // Freed only now, since settle_failed_put reads the pass counts inside it.
  locker_put_result_free(&put);
  wipe_coins(coins, API_LOCKER_UPLOAD_MAX_COINS);
  free(coins);
  // Undecided coins keep the journal until a start finds where they are.
  if (outcome.undecided == 0 && wallet_export_journal_delete(journal_id) != RESULT_SUCCESS)
    log_warn(LOG_CMD, "Locker upload: journal %lld could not be removed; the next start settles it",
             (long long)journal_id);
  // Anything short of all coins is answered as a failure, even if most of them arrived.
  if (outcome.in_locker < count) {
    // Every coin is known to be home, so this is a plain failure: no code is returned, as none of
    // these coins is in the locker.
    if (outcome.in_locker == 0 && outcome.undecided == 0)
      return desktop_api_result_set(result, 6, "locker upload failed");
    char text[DESKTOP_API_MESSAGE_SIZE];
    // Of 5 coins, 3 in the locker and 2 at home give the partial text; 3 in, 1 at home and 1
    // undecided give the unknown one, since a single open coin leaves the result open.
    if (outcome.undecided == 0)
      snprintf(text, sizeof text, kUploadPartial, outcome.in_locker, count, outcome.at_home);
    else
      snprintf(text, sizeof text, kUploadOutcomeUnknown, outcome.in_locker, count, outcome.undecided);
    // Coins are or may be in the locker: its code goes back with the failure.
    str_copy_trunc(out->locker_code, locker_code, sizeof out->locker_code);
    out->coins_put = outcome.in_locker;
    out->coins_undecided = outcome.undecided;
    // Read after the files were moved, so coins put or set aside are no longer part of it. The
    // amount stays 0 on this path, as the requested sum did not go in whole.
    inproc_wallet_balance_read(&out->after.balance);
    return desktop_api_result_set(result, 6, text);
  }
  str_copy_trunc(out->locker_code, locker_code, sizeof out->locker_code);
  out->coins_put = count;
  out->amount_tk = amount_tk;
  inproc_wallet_balance_read(&out->after.balance);
  return DESKTOP_API_OK;
}

// Works through the upload journals at a start and returns how many were closed. Either text
// buffer may be null. The note gets one line per journal with coins in a locker, the headline only
// the first such locker. Coins still waiting must be graded first, so a journal can outlast
// several calls.
int locker_upload_settle_journals(char* note, size_t note_size, char* headline, size_t headline_size) {
  if (note != nullptr && note_size > 0) note[0] = '\0';
  if (headline != nullptr && headline_size > 0) headline[0] = '\0';
  const char* wallet = inproc_paths()->default_wallet;
  if (wallet[0] == '\0') return 0;
  WalletExportJournal* list = nullptr;
  int count = 0;
  if (wallet_export_journal_list(&list, &count) != RESULT_SUCCESS) return 0;
  int closed = 0;
  // Lives until the function returns, so it spans the file moves and journal deletions of the
  // whole loop.
  CoinPipelineHold hold;
  for (int i = 0; i < count; ++i) {
    const WalletExportJournal& j = list[i];
    // The same store also keeps journals in other states; those are not this function's to close.
    if (j.state != WALLET_EXPORT_STATE_UPLOAD) continue;
    int in_locker = 0;
    uint64_t units = 0;
    if (!settle_upload_journal(wallet, j, &in_locker, &units)) {
      log_info(LOG_CMD, "Locker upload recovery: journal %lld still has coins the nodes did not settle",
               (long long)j.id);
      // The journal stays and nothing is told yet: the numbers could still change, and the user
      // would hear of the same coins twice.
      continue;
    }
    if (in_locker > 0) {
      log_warn(LOG_CMD, "Locker upload recovery: %d coin(s) of journal %lld are in its locker", in_locker,
               (long long)j.id);
      char line[2 * DESKTOP_API_MESSAGE_SIZE];
      snprintf(line, sizeof line, kUploadFoundNote, in_locker,
               static_cast<double>(units) / static_cast<double>(UNITS_PER_TK), j.locker_code);
      const size_t used = note != nullptr ? strlen(note) : 0;
      // Asks for room for at least one character and the NUL. Lines after the first are set off by
      // a line break, and one that does not fit whole is cut.
      if (note != nullptr && used + 1 < note_size)
        snprintf(note + used, note_size - used, "%s%s", used > 0 ? "\n" : "", line);
      if (headline != nullptr && headline_size > 0 && headline[0] == '\0')
        snprintf(headline, headline_size, kUploadFoundHeadline, j.locker_code);
    }
    // Deleted only after its locker code went into the texts. If deleting fails, the journal is
    // not counted as closed, and the next start finds it and tells of it again.
    if (wallet_export_journal_delete(j.id) == RESULT_SUCCESS) ++closed;
  }
  wallet_export_journal_list_free(list, count);
  return closed;
}

// Copies the default wallet to the destination and, on success, returns that path in echo. The
// echo buffer is optional and is also handed to admit as its text buffer, so after a refusal it
// need not hold a path.
DesktopApiCode desktop_api_wallet_backup(DesktopApiContext* context, const char* destination, char* echo,
                                         size_t echo_size, DesktopApiResult* result) {
  const char* args = "wallet backup args";
  DesktopApiCode code = DESKTOP_API_OK;
  if (!admit(context, result, args, kCoins, destination != nullptr && destination[0] != '\0', &code, echo, echo_size))
    return code;
  const char* wallet = inproc_paths()->default_wallet;
  if (wallet_create_folders(wallet) != RESULT_SUCCESS)
    return desktop_api_result_set(result, 6, "wallet structure unavailable");
  char message[DESKTOP_API_MESSAGE_SIZE] = {};
  CoreResult rc = wallet_plaintext_backup_gated(wallet, destination, message, sizeof message);
  // Two failures the user can cure by choosing another destination get a message and code of their
  // own; the rest share one general answer.
  if (rc == RESULT_PERMISSION_DENIED) return desktop_api_result_set(result, 1, BACKUP_MESSAGE_INSIDE_DATA);
  if (rc == RESULT_BUSY) return desktop_api_result_set(result, 1, BACKUP_MESSAGE_EXISTS);
  if (rc != RESULT_SUCCESS) return desktop_api_result_set(result, 6, BACKUP_MESSAGE_FAILED);
  if (echo != nullptr && echo_size > 0) str_copy_trunc(echo, destination, echo_size);
  return DESKTOP_API_OK;
}
