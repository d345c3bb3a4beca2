// The sample-data core's other records: wallets, receipts and wallet actions,
// contacts, the directory with its allow and block lists, object transfers,
// setup status and actions, the status bar, the update offer and the support
// bundle. Each group is built on first use and lives until the program ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "bindings/binding_convert.h"
#include "bindings/fake_core_data.h"
#include "bindings/gui_helpers.h"
#include "bindings/rest_json.h"

enum : int32_t {
  // Three coins of 25 TK make 75 TK, and the newest line of MAIL_TRANSACTIONS also ends at 75.
  // Change these figures and that line together, or the Mail wallet's balance, coins and history
  // disagree.
  MAIL_WALLET_TK = 75,
  MAIL_WALLET_COINS = 3,
  MAIL_COIN_TK = 25,
  CONTACTS_MAX = 256,
  HYL_ENTRIES_MAX = 64,
  HYL_LIST_TYPE_SIZE = 8,
  TRANSFERS_MAX = 8,
  // Added to the number of stored transfers to form the operation id: the first transfer gets
  // 4096, written as 32 hex digits that end in 1000, the second ends in 1001.
  TRANSFER_OPERATION_BASE = 4096,
  TRANSFER_TOTAL_BYTES = 1000000,
  // A new transfer stands at 50 percent and each status request adds 25, so the first request
  // shows 75 and the second 100, completed.
  TRANSFER_START_PROGRESS = 50,
  TRANSFER_STEP = 25,
  PROFILE_NAME_SIZE = 64,
  PROFILE_POST_NODES = 23,
  SAMPLE_COIN_FILES = 12,
  LEGACY_ROWS = 2,
};

// Equals the balance at the end of the newest line in OTHER_TRANSACTIONS. Read from the bottom up,
// that history runs 465, plus 500 is 965, less 25 is 940, plus 300 is 1240.
static constexpr double BALANCE_START_TK = 1240;
// The part of the Default balance reported as fracked. The bank part is the rest, so at the start
// 1240 less 45 gives 1195.
static constexpr double BALANCE_FRACKED_TK = 45;
static constexpr int32_t STATUS_MAIL_WALLET_TK = 1240;

#define WALLET_DEFAULT_NAME "Default"
#define WALLET_MAIL_NAME "Mail"
#define WALLET_DEFAULT_PATH "C:/fake/Client_Data/Wallets/Default"
#define WALLET_MAIL_PATH "C:/fake/Client_Data/Wallets/Mail"
#define INSUFFICIENT_FUNDS "Insufficient funds (fake)"
#define TRANSFER_OBJECT_ID "0123456789abcdef0123456789abcdef"
#define EMPTY_INPUT_SHA256 "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"

// All the changeable records of this file in one block, so that one delete forgets them together.
// Each group has a flag that says its samples were filled in; the flag, not the count, decides
// this, so a list the user has emptied stays empty.
struct SampleAccount {
  double balance_tk;  // the Default wallet
  bool contacts_built;
  int32_t contact_count;
  ContactRow contacts[CONTACTS_MAX];
  bool hyl_built;
  int32_t hyl_count;
  CoreHylListEntry hyl[HYL_ENTRIES_MAX];
  bool user_built;
  DirectoryUser user;
  int32_t transfer_count;
  ObjectTransferInfo transfers[TRANSFERS_MAX];
  bool setup_built;
  SetupStatus setup;
  bool offer_built;
  UpdateInfo offer;
};

// Process-wide; only the GUI's job thread touches it.
static SampleAccount* g_account = nullptr;

// The braces zero the whole record, which leaves every built flag false and every count 0. Only
// the balance needs a start value here; the other groups are filled by their own functions when
// first asked for.
static SampleAccount* account() {
  if (!g_account) {
    g_account = new SampleAccount{};
    g_account->balance_tk = BALANCE_START_TK;
  }
  return g_account;
}

// Pointers obtained earlier from account(), contacts(), setup_status() and the like are dead after
// this, so none may be kept across calls. Deleting null is harmless, and the next account() call
// builds a new record.
void fake_account_reset() {
  delete g_account;
  g_account = nullptr;
}

// Slots call this before their checks, so a refusal without wording leaves an empty text and not
// the message of an earlier call.
static void text_clear(char* text, size_t text_size) { core_text_set(text, text_size, ""); }

// `message` into the caller's text; answers `code`.
static CoreCode sample_answer(CoreCode code, const char* message, char* text, size_t text_size) {
  core_text_set(text, text_size, message);
  return code;
}

// ---------------------------------------------------------------------------
// Wallets, transactions and receipts

static const char* const MAIL_TRANSACTIONS[] = {
    "$,Sep-02-26_06-55-31-pm-59b6,\"09/02/2026, 06:55 PM\",Withdraw,,25,\"Message fee, upload_and_tell\",75",
    "$,Aug-31-26_11-20-00-am-0001,\"08/31/2026, 11:20 AM\",Deposit,100,,Mail wallet funded,100",
};

// The memos with addresses are filled in at run time ("%s").
static const char* const OTHER_TRANSACTIONS[] = {
    "$,Sep-01-26_10-05-00-am-1a2b,\"09/01/2026, 10:05 AM\",Deposit,300,,Locker code claimed from %s,1240",
    "$,Aug-30-26_04-12-00-pm-77aa,\"08/30/2026, 04:12 PM\",Withdraw,,25,Inbox fee to %s,940",
    "$,Aug-28-26_09-30-00-am-c0de,\"08/28/2026, 09:30 AM\",Transfer In,500,,From the audit wallet,965",
    "$,Aug-20-26_01-00-00-pm-beef,\"08/20/2026, 01:00 PM\",Export,,120,\"Exported to USB \"\"cold\"\" copy\",465",
};

// The names carry the same ids as transaction lines above. The one with "c0de" is listed on
// purpose although fake_receipt_get answers it with "Receipt not found", which gives the window a
// failing receipt to show.
static const char* const DEFAULT_RECEIPTS[] = {"Sep-01-26_10-05-00-am-1a2b.json", "Aug-28-26_09-30-00-am-c0de.json"};
static const char* const OTHER_RECEIPTS[] = {"Sep-02-26_06-55-31-pm-59b6.json"};

// Looks for the word "Mail" anywhere in the path, with case, so separators and parent folders do
// not matter. A null path is not the Mail wallet and falls to the Default one.
static bool path_names_mail(const char* path) { return path && strstr(path, WALLET_MAIL_NAME); }

// Sets three fields only and relies on the caller having zeroed the row for the rest.
static void wallet_row_set(WalletRow* row, const char* name, const char* path) {
  str_copy_bounded(row->name, sizeof row->name, name);
  str_copy_bounded(row->path, sizeof row->path, path);
  row->online = 1;
}

static CoreCode fake_wallets_list(void*, WalletRow* rows, int32_t max, int32_t* count) {
  // The max test must come before the memset below: a negative max cast to size_t would become an
  // enormous length.
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  // Clears all max rows, not just those filled, so the caller's array must really hold max of
  // them.
  memset(rows, 0, sizeof(WalletRow) * (size_t)max);
  wallet_row_set(&rows[0], WALLET_DEFAULT_NAME, WALLET_DEFAULT_PATH);
  *count = 1;
  // A caller with room for one row gets the Default wallet alone and a count of 1, not a refusal.
  if (max > 1) {
    wallet_row_set(&rows[1], WALLET_MAIL_NAME, WALLET_MAIL_PATH);
    *count = 2;
  }
  return CORE_CODE_DONE;
}

static CoreCode fake_wallet_transactions(void*, const WalletRow* wallet, int32_t, TransactionRow* rows, int32_t max,
                                         int32_t* count) {
  if (!wallet || !rows || !count || max < 1) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(TransactionRow) * (size_t)max);
  *count = 0;
  // Decided by the exact wallet name here, while the balance and coin slots go by the path. Any
  // other name gets the Default wallet's history.
  bool mail = strcmp(wallet->name, WALLET_MAIL_NAME) == 0;
  const char* const* lines = mail ? MAIL_TRANSACTIONS : OTHER_TRANSACTIONS;
  size_t line_count = mail ? sizeof MAIL_TRANSACTIONS / sizeof *lines : sizeof OTHER_TRANSACTIONS / sizeof *lines;
  char claimed_from[64];
  char fee_to[64];
  fake_address(FAKE_CONTACT1_SERIAL, FAKE_CONTACT1_DENOMINATION, claimed_from);
  fake_address(778, 4, fee_to);
  for (size_t i = 0; i < line_count && *count < max; i++) {
    char line[512];
    const char* address = i == 0 ? claimed_from : fee_to;
    // Only the first two lines of OTHER_TRANSACTIONS hold a "%s", so only they may pass through
    // snprintf as a format. A new line with an address has to go among them, and this limit and
    // the address choice must follow.
    if (!mail && i < 2) {
      snprintf(line, sizeof line, lines[i], address);
    } else {
      str_copy_bounded(line, sizeof line, lines[i]);
    }
    // The row counts only when the line parses. After a failed parse the count stays, and the next
    // line is written into the same row, so the answer has no gaps.
    if (wallet_transaction_row_parse(line, wallet, &rows[*count])) (*count)++;
  }
  return CORE_CODE_DONE;
}

static CoreCode fake_receipts_list(void*, const char* wallet_path, CoreReceiptName* names, int32_t max,
                                   int32_t* count) {
  if (!names || !count || max < 1) return CORE_CODE_REFUSED;
  memset(names, 0, sizeof(CoreReceiptName) * (size_t)max);
  // A null path or one without the word "Default" gets the single receipt of the other list.
  bool default_wallet = wallet_path && strstr(wallet_path, WALLET_DEFAULT_NAME);
  const char* const* list = default_wallet ? DEFAULT_RECEIPTS : OTHER_RECEIPTS;
  // These numbers are the lengths of DEFAULT_RECEIPTS and OTHER_RECEIPTS, written by hand. Adding
  // a receipt there means changing them here, and a number too high would read past the array.
  int32_t n = default_wallet ? 2 : 1;
  if (n > max) n = max;
  for (int32_t i = 0; i < n; i++) str_copy_bounded(names[i], sizeof names[i], list[i]);
  *count = n;
  return CORE_CODE_DONE;
}

// One member of the receipt's JSON tree.
static RestJsonValue receipt_member(const char* key, RestJsonType type, const char* text, int64_t number,
                                    uint32_t span = 1, uint32_t count = 0) {
  RestJsonValue value{};
  value.type = type;
  value.key = key;
  value.key_length = (uint32_t)strlen(key);
  value.span = span;
  value.count = count;
  // A text given wins over the number; integer and object members therefore pass null for it. With
  // a text, the number argument is not stored at all.
  if (text) {
    value.text = text;
    value.text_length = (uint32_t)strlen(text);
  } else {
    value.integer = number;
  }
  return value;
}

static CoreCode fake_receipt_get(void*, const char*, const char* file_name, char* content, size_t content_size,
                                 char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!file_name || !content || content_size == 0) return CORE_CODE_REFUSED;
  // Set before anything can fail, so a receipt that is not found or runs out of memory leaves an
  // empty string in the caller's buffer.
  content[0] = '\0';
  if (strstr(file_name, "c0de")) return sample_answer(CORE_CODE_NOT_FOUND, "Receipt not found", text, text_size);
  // The task id is the name less its ".json".
  char task_id[CORE_RECEIPT_NAME_SIZE];
  str_copy_bounded(task_id, sizeof task_id, file_name);
  size_t length = strlen(task_id);
  // Cuts the last five characters, whatever they are. "Sep-01-26_10-05-00-am-1a2b.json" has 31
  // characters and keeps 26; a name of five or fewer is left whole, so the id cannot become empty
  // through the cut.
  if (length >= 6) task_id[length - 5] = '\0';
  // Written with the JSON writer: the name is the caller's text.
  RestJsonValue tree[10] = {};
  tree[0].type = REST_JSON_OBJECT;
  // The tree is a flat array in which a span counts a node and everything under it: 10 nodes in
  // all. The count holds direct members only, 7, since "passed" and "failed" belong to "kaldu".
  // Adding a member means changing the array size and both numbers.
  tree[0].span = 10;
  tree[0].count = 7;
  tree[1] = receipt_member("task_id", REST_JSON_TEXT, task_id, 0);
  tree[2] = receipt_member("command", REST_JSON_TEXT, "deposit", 0);
  tree[3] = receipt_member("status", REST_JSON_TEXT, "success", 0);
  tree[4] = receipt_member("coins", REST_JSON_INT, nullptr, 3);
  tree[5] = receipt_member("total_value", REST_JSON_INT, nullptr, 300);
  // Span 3 is this object plus the two nodes that follow it, and count 2 is those two. They must
  // stay directly behind it, or they would be taken for members of the root.
  tree[6] = receipt_member("kaldu", REST_JSON_OBJECT, nullptr, 0, 3, 2);
  tree[7] = receipt_member("passed", REST_JSON_INT, nullptr, 25);
  tree[8] = receipt_member("failed", REST_JSON_INT, nullptr, 0);
  tree[9] = receipt_member("note", REST_JSON_TEXT, "fake receipt", 0);
  std::string json;
  try {
    // The text is built in a std::string first and copied into the caller's buffer only when
    // complete. An exception must not leave this function, because the caller reaches it through a
    // plain function table.
    rest_json_write(&tree[0], true, content_size, &json);
  } catch (...) {  // out of memory
    return CORE_CODE_NO_MEMORY;
  }
  str_copy_bounded(content, content_size, json.c_str());
  return CORE_CODE_DONE;
}

static CoreCode fake_wallet_balance(void*, const char* wallet_path, BalanceInfo* out) {
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  out->online = 1;
  // The Mail wallet is fixed sample data. Wallet actions change the Default balance only, so these
  // figures never move.
  if (path_names_mail(wallet_path)) {
    str_copy_bounded(out->wallet_name, sizeof out->wallet_name, WALLET_MAIL_NAME);
    str_copy_bounded(out->wallet_path, sizeof out->wallet_path, wallet_path);
    out->total_value = MAIL_WALLET_TK;
    out->total_notes = out->bank_notes = MAIL_WALLET_COINS;
    out->bank_value = MAIL_WALLET_TK;
    return CORE_CODE_DONE;
  }
  double balance = account()->balance_tk;
  str_copy_bounded(out->wallet_name, sizeof out->wallet_name, WALLET_DEFAULT_NAME);
  // Echoes the path it was asked about; a null or empty one is replaced by the Default wallet's
  // path.
  str_copy_bounded(out->wallet_path, sizeof out->wallet_path,
                   wallet_path && wallet_path[0] ? wallet_path : WALLET_DEFAULT_PATH);
  out->total_value = balance;
  // The counts are fixed, 9 in the bank, 2 fracked and 1 in limbo making 12, while the values
  // below follow the balance as actions change it.
  out->total_notes = 12;
  out->bank_notes = 9;
  out->fracked_notes = 2;
  out->limbo_notes = 1;
  out->bank_value = balance - BALANCE_FRACKED_TK;
  out->fracked_value = BALANCE_FRACKED_TK;
  out->limbo_value = 0;
  return CORE_CODE_DONE;
}

static CoreCode fake_wallet_show_coins(void*, const char* wallet_path, BalanceInfo* out) {
  if (!out) return CORE_CODE_REFUSED;
  // Only the breakdown part of the caller's record is cleared and filled. The balance fields stay
  // as they were, so a caller can use one record for fake_wallet_balance and then for this call.
  CoinBreakdown* breakdown = &out->breakdown;
  memset(breakdown, 0, sizeof *breakdown);
  if (path_names_mail(wallet_path)) {
    breakdown->line_count = 1;
    breakdown->lines[0] = {MAIL_COIN_TK, MAIL_WALLET_COINS};
    return CORE_CODE_DONE;
  }
  static const CoinBreakdownLine LINES[] = {{100000, 1}, {1000, 1}, {100, 4}, {1, 4}, {0.01, 2}};
  // Counted from the table, so adding a line needs no second change as long as the record's lines
  // array has room for it.
  breakdown->line_count = (int32_t)(sizeof LINES / sizeof LINES[0]);
  for (int32_t i = 0; i < breakdown->line_count; i++) breakdown->lines[i] = LINES[i];
  return CORE_CODE_DONE;
}

static void legacy_row_set(LegacyWalletRow* row, const char* program, const char* wallet, const char* folder,
                           const char* path, int32_t coins) {
  str_copy_bounded(row->program, sizeof row->program, program);
  str_copy_bounded(row->wallet, sizeof row->wallet, wallet);
  str_copy_bounded(row->folder, sizeof row->folder, folder);
  str_copy_bounded(row->path, sizeof row->path, path);
  row->coin_count = coins;
}

static CoreCode fake_legacy_wallet_scan(void*, LegacyWalletRow* rows, int32_t max, int32_t* count, int32_t* counter_a,
                                        int32_t* counter_b) {
  // Unlike the other lists, this one refuses a buffer too small for both rows and does not shorten
  // the answer, because the two rows are written without a further check.
  if (!rows || !count || max < LEGACY_ROWS) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(LegacyWalletRow) * (size_t)max);
  legacy_row_set(&rows[0], "Tavisk Wallet", "Savings", "Bank", "/home/user/Tavisk Wallet/Accounts/Savings/Bank", 42);
  legacy_row_set(&rows[1], "Tavisk Desktop", "Default", "Fracked", "/home/user/Tavisk Desktop/Wallets/Default/Fracked",
                 3);
  *count = LEGACY_ROWS;
  // The two counters are optional; a caller that passes null for either still gets its rows.
  if (counter_a) *counter_a = 7;
  if (counter_b) *counter_b = 2;
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Wallet actions

static CoreCode action_fail(WalletActionResult* out, CoreCode code, const char* text) {
  // Leaves done at 0, as fake_wallet_action cleared it, so the headline reads as a reason for the
  // failure and not as a success.
  str_copy_bounded(out->headline, sizeof out->headline, text);
  return code;
}

static CoreCode action_done(WalletActionResult* out, const char* headline) {
  // The one place where done is set, so each action must end here to count as carried out.
  out->done = 1;
  str_copy_bounded(out->headline, sizeof out->headline, headline);
  return CORE_CODE_DONE;
}

static CoreCode wallet_deposit_files(const WalletActionRequest& request, WalletActionResult* out) {
  if (request.file_count < 1) return action_fail(out, CORE_CODE_REFUSED, "Choose at least one coin file");
  int32_t files = request.file_count;
  // Each file counts as 100 TK without being opened: 3 files add 300 to the balance. Multiplying
  // by 100.0 makes this a double calculation, so a large file count cannot overflow an int.
  double amount = 100.0 * files;
  account()->balance_tk += amount;
  char amount_text[64];
  tk_format_amount(amount_text, sizeof amount_text, amount);
  snprintf(out->detail, sizeof out->detail, "%d authentic | %s TK", files, amount_text);
  return action_done(out, "Deposit complete (fake)");
}

static CoreCode wallet_deposit_folder(const WalletActionRequest& request, WalletActionResult* out) {
  if (!request.folder[0]) return action_fail(out, CORE_CODE_REFUSED, "Choose a folder containing Tavisk files");
  // A fixed sum whatever the folder holds, since the folder is not read. It must match the 250 TK
  // in the detail text below.
  account()->balance_tk += 250;
  str_copy_bounded(out->detail, sizeof out->detail, "2 authentic, 1 fracked | 250 TK");
  return action_done(out, "Deposit complete (fake)");
}

static CoreCode wallet_locker_download(const WalletActionRequest& request, WalletActionResult* out) {
  if (!request.locker_key[0]) return action_fail(out, CORE_CODE_REFUSED, "Enter a locker key");
  // A key containing "EMPTY" lets a user see the failure on demand. It is tested before the
  // balance changes, so a failed download adds nothing.
  if (strstr(request.locker_key, "EMPTY")) {
    return action_fail(out, CORE_CODE_FAILED, "Locker is empty or the key is wrong");
  }
  account()->balance_tk += 300;
  str_copy_bounded(out->detail, sizeof out->detail, "3 authentic | 300 TK");
  return action_done(out, "Locker downloaded (fake)");
}

// Coins an amount takes in the samples: one per 25 TK, plus one.
static int32_t amount_coins(double amount) { return (int32_t)(amount / 25) + 1; }

static CoreCode wallet_export(const WalletActionRequest& request, WalletActionResult* out) {
  if (request.amount <= 0 || !request.folder[0]) {
    return action_fail(out, CORE_CODE_REFUSED, "Enter an amount and choose a destination folder");
  }
  // An amount equal to the balance is allowed and brings it to 0.
  if (request.amount > account()->balance_tk) return action_fail(out, CORE_CODE_FAILED, INSUFFICIENT_FUNDS);
  char amount_text[64];
  tk_format_amount(amount_text, sizeof amount_text, request.amount);
  // Builds folder, amount, "TK." and the memo, or the word "export" when the memo is empty. This
  // is only a name for the answer: no file is created.
  int length = snprintf(out->path, sizeof out->path, "%s/%sTK.%s.bin", request.folder, amount_text,
                        request.memo[0] ? request.memo : "export");
  if (length < 0 || (size_t)length >= sizeof out->path) {  // a cut path would name another file
    out->path[0] = '\0';
    return action_fail(out, CORE_CODE_REFUSED, "Enter an amount and choose a destination folder");
  }
  // Taken off only after the path was found to fit, so a refused export costs nothing.
  account()->balance_tk -= request.amount;
  // The coin count is made up from the amount: 300 TK gives 300 / 25 + 1, which is 13 coins.
  snprintf(out->detail, sizeof out->detail, "1 file, %d coins, %s TK", amount_coins(request.amount), amount_text);
  return action_done(out, "Exported (fake)");
}

static CoreCode wallet_locker_fill(const WalletActionRequest& request, WalletActionResult* out) {
  if (request.amount <= 0) return action_fail(out, CORE_CODE_REFUSED, "Enter a positive whole-number Tavisk amount");
  if (request.amount > account()->balance_tk) return action_fail(out, CORE_CODE_FAILED, INSUFFICIENT_FUNDS);
  // After this point nothing can fail, so the balance is never lowered without a locker key going
  // back to the caller.
  account()->balance_tk -= request.amount;
  // Returns the key the user chose, or a sample key when that field was left empty.
  str_copy_bounded(out->short_result, sizeof out->short_result,
                   request.locker_key[0] ? request.locker_key : "MOSS-QRX7");
  char amount_text[64];
  tk_format_amount(amount_text, sizeof amount_text, request.amount);
  snprintf(out->detail, sizeof out->detail, "%d coins, %s TK in the locker", amount_coins(request.amount), amount_text);
  return action_done(out, "Locker filled (fake)");
}

static CoreCode wallet_authenticate(WalletActionResult* out) {
  // Must equal the number of wallet_lines filled below. The values are fixed and the balance is
  // not touched.
  out->wallet_line_count = 2;
  str_copy_bounded(out->wallet_lines[0].name, sizeof out->wallet_lines[0].name, WALLET_DEFAULT_NAME);
  out->wallet_lines[0].value_a = 300;
  str_copy_bounded(out->wallet_lines[1].name, sizeof out->wallet_lines[1].name, WALLET_MAIL_NAME);
  out->wallet_lines[1].value_a = 1000;
  return action_done(out, "All coins authenticated in 1.1 s");
}

static CoreCode wallet_backup(const WalletActionRequest& request, WalletActionResult* out) {
  if (!request.folder[0]) return action_fail(out, CORE_CODE_REFUSED, "Choose a destination folder for the backup");
  // A snprintf result equal to the buffer size already means a cut text, because the closing zero
  // needs one byte; hence the >= in the next test.
  int length = snprintf(out->path, sizeof out->path, "%s/Default_backup.zip", request.folder);
  if (length < 0 || (size_t)length >= sizeof out->path) {  // a cut path would name another file
    out->path[0] = '\0';
    return action_fail(out, CORE_CODE_REFUSED, "Choose a destination folder for the backup");
  }
  str_copy_bounded(out->detail, sizeof out->detail, out->path);
  return action_done(out, "Backup written (fake)");
}

static CoreCode fake_wallet_action(void*, const WalletActionRequest* request, WalletActionResult* out) {
  if (!request || !out) return CORE_CODE_REFUSED;
  // The actions count on this: they set only the fields they use, and a failed one leaves done,
  // detail and path empty.
  memset(out, 0, sizeof *out);
  // Echoed for every request, even for an action the switch does not know, which is answered as
  // refused with an empty headline.
  out->action = (int32_t)request->action;
  switch (request->action) {
    case WALLET_ACTION_DEPOSIT_FILES:
      return wallet_deposit_files(*request, out);
    case WALLET_ACTION_DEPOSIT_FOLDER:
      return wallet_deposit_folder(*request, out);
    case WALLET_ACTION_LOCKER_DOWNLOAD:
      return wallet_locker_download(*request, out);
    case WALLET_ACTION_EXPORT:
      return wallet_export(*request, out);
    case WALLET_ACTION_LOCKER_FILL:
      return wallet_locker_fill(*request, out);
    case WALLET_ACTION_AUTHENTICATE:
      return wallet_authenticate(out);
    case WALLET_ACTION_BACKUP:
      return wallet_backup(*request, out);
    default:
      return CORE_CODE_REFUSED;
  }
}

// ---------------------------------------------------------------------------
// Contacts

static const char* const CLASS_WORDS[] = {"bit", "byte", "kilo", "mega", "giga", "epic"};

static void contact_row_set(ContactRow* row, int64_t serial, int32_t denomination, const char* first, const char* last,
                            const char* description, int32_t favourite, int32_t send_count) {
  // Needed even in a used array: deleting a contact leaves an old copy behind the last row, and
  // without the clearing a new contact there would inherit its name_prompt_suppressed mark.
  memset(row, 0, sizeof *row);
  row->serial_number = serial;
  row->denomination = denomination;
  str_copy_bounded(row->first_name, sizeof row->first_name, first);
  str_copy_bounded(row->last_name, sizeof row->last_name, last);
  str_copy_bounded(row->description, sizeof row->description, description);
  row->favourite = favourite;
  row->send_count = send_count;
  // The class word is looked up by denomination, 0 giving "bit" and 5 "epic". Outside that range
  // the text stays empty, and the array is not read.
  if (denomination >= 0 && denomination < (int32_t)(sizeof CLASS_WORDS / sizeof *CLASS_WORDS)) {
    str_copy_bounded(row->class_text, sizeof row->class_text, CLASS_WORDS[denomination]);
  }
  fake_address((uint32_t)serial, denomination, row->address);
}

// Hands out the account with its contact list ready. The contact slots must come through here and
// not through account(), or they would see an empty list on first use.
static SampleAccount* contacts() {
  SampleAccount* a = account();
  if (a->contacts_built) return a;
  // Stays set for the life of the record, so samples the user deletes do not come back with the
  // next call.
  a->contacts_built = true;
  contact_row_set(&a->contacts[0], FAKE_CONTACT1_SERIAL, FAKE_CONTACT1_DENOMINATION, FAKE_CONTACT1_FIRST,
                  FAKE_CONTACT1_LAST, "Audit lead, Q3 working papers", 1, 14);
  contact_row_set(&a->contacts[1], FAKE_CONTACT2_SERIAL, FAKE_CONTACT2_DENOMINATION, FAKE_CONTACT2_FIRST,
                  FAKE_CONTACT2_LAST, "Treasury", 0, 9);
  contact_row_set(&a->contacts[2], 51975, 1, "", "", "", 0, 4);
  contact_row_set(&a->contacts[3], 2381, 1, "Petra", "Lind", "Beacon operator", 1, 2);
  contact_row_set(&a->contacts[4], 778, 4, "Hugo", "Marsh", "Inbox fee payer", 0, 1);
  a->contact_count = 5;
  return a;
}

// The serial number alone identifies a contact; the denomination plays no part. Returns -1 when
// there is none, so callers must test before using the result as an index.
static int32_t contact_index(const SampleAccount* a, int64_t serial) {
  for (int32_t i = 0; i < a->contact_count; i++) {
    if (a->contacts[i].serial_number == serial) return i;
  }
  return -1;
}

static CoreCode fake_contacts_list(void*, int32_t popular, ContactRow* rows, int32_t max, int32_t* count) {
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(ContactRow) * (size_t)max);
  SampleAccount* a = contacts();
  int32_t n = 0;
  // The plain list, in stored order. Rows beyond max are left out without a sign in the answer.
  if (popular == 0) {
    for (; n < a->contact_count && n < max; n++) rows[n] = a->contacts[n];
    *count = n;
    return CORE_CODE_DONE;
  }
  // Highest send count first; equal counts keep list order.
  bool taken[CONTACTS_MAX] = {};
  // Each round picks the highest count not yet taken. With the samples and max 2 that gives the
  // contacts with 14 and 9 sends. The strict comparison keeps the earlier of two equals.
  while (n < max) {
    int32_t best = -1;
    for (int32_t i = 0; i < a->contact_count; i++) {
      // Contacts never written to are left out, so one just created, with a send count of 0, shows
      // in the plain list but not here.
      if (taken[i] || a->contacts[i].send_count <= 0) continue;
      if (best < 0 || a->contacts[i].send_count > a->contacts[best].send_count) best = i;
    }
    if (best < 0) break;
    taken[best] = true;
    rows[n++] = a->contacts[best];
  }
  *count = n;
  return CORE_CODE_DONE;
}

static CoreCode fake_contact_create(void*, const ContactInput* input, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!input) return CORE_CODE_REFUSED;
  if (input->serial_number <= 0) return sample_answer(CORE_CODE_REFUSED, "Invalid serial_number", text, text_size);
  SampleAccount* a = contacts();
  // Looked up before the test for a full list, so a duplicate is reported as such even when there
  // is no room left.
  if (contact_index(a, input->serial_number) >= 0)
    return sample_answer(CORE_CODE_FAILED, "Contact already exists", text, text_size);
  if (a->contact_count >= CONTACTS_MAX)
    return sample_answer(CORE_CODE_NO_MEMORY, "Contact list is full", text, text_size);
  // A negative denomination is stored as 0, so the new contact gets a class word and an address
  // like any other.
  int32_t denomination = input->denomination < 0 ? 0 : input->denomination;
  contact_row_set(&a->contacts[a->contact_count++], input->serial_number, denomination, input->first_name,
                  input->last_name, input->description, 0, 0);
  return sample_answer(CORE_CODE_DONE, "Contact added", text, text_size);
}

static CoreCode fake_contact_delete(void*, uint32_t serial_number, char* text, size_t text_size) {
  text_clear(text, text_size);
  SampleAccount* a = contacts();
  int32_t i = contact_index(a, serial_number);
  if (i < 0) return sample_answer(CORE_CODE_NOT_FOUND, "Contact not found", text, text_size);
  // Closes the gap by moving the later rows down one place. Deleting row 1 of 5 moves 3 rows;
  // deleting the last moves none.
  memmove(&a->contacts[i], &a->contacts[i + 1], sizeof(ContactRow) * (size_t)(a->contact_count - i - 1));
  a->contact_count--;
  return sample_answer(CORE_CODE_DONE, "Contact deleted", text, text_size);
}

static CoreCode fake_contact_favorite(void*, uint32_t serial_number, int32_t favourite, char* text, size_t text_size) {
  text_clear(text, text_size);
  SampleAccount* a = contacts();
  int32_t i = contact_index(a, serial_number);
  if (i < 0) return sample_answer(CORE_CODE_NOT_FOUND, "Contact not found", text, text_size);
  // Any non-zero request is stored as 1, so readers of the field can rely on 0 or 1.
  a->contacts[i].favourite = favourite ? 1 : 0;
  return sample_answer(CORE_CODE_DONE, favourite ? "Added to favorites" : "Removed from favorites", text, text_size);
}

static CoreCode fake_address_never_ask(void*, const AddressRef* address, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!address || address->serial_number <= 0) return CORE_CODE_REFUSED;
  SampleAccount* a = contacts();
  int32_t i = contact_index(a, address->serial_number);
  // The mark needs a row to live in, so an address not yet known becomes a contact without a name.
  // It will then appear in the contact list as well.
  if (i < 0) {
    if (a->contact_count >= CONTACTS_MAX) return CORE_CODE_NO_MEMORY;
    i = a->contact_count++;
    contact_row_set(&a->contacts[i], address->serial_number, address->class_index, "", "", "", 0, 0);
  }
  a->contacts[i].name_prompt_suppressed = 1;
  return sample_answer(CORE_CODE_DONE, "Won't ask again for this address", text, text_size);
}

// ---------------------------------------------------------------------------
// Directory and lists

#define USER_FIRST "Talia"
#define USER_LAST "Renwick"

// The one registered user, kept as a changeable record: what fake_directory_profile_post stores is
// what the next look-up returns.
static DirectoryUser* directory_user() {
  SampleAccount* a = account();
  if (a->user_built) return &a->user;
  a->user_built = true;
  DirectoryUser* u = &a->user;
  u->registered = 1;
  u->denomination = FAKE_IDENTITY_DENOMINATION;
  u->serial_number = FAKE_IDENTITY_SERIAL;
  str_copy_bounded(u->first_name, sizeof u->first_name, USER_FIRST);
  str_copy_bounded(u->last_name, sizeof u->last_name, USER_LAST);
  str_copy_bounded(u->description, sizeof u->description, "Renwick & Hale Audit, kilo class");
  str_copy_bounded(u->inbox_fee, sizeof u->inbox_fee, "25");
  u->first_symbol = 42;
  u->second_symbol = 137;
  u->class_rejection = 0;
  u->pass_count = 25;
  u->created_time = 1788300000;  // 1 September 2026, 22:00 UTC
  return u;
}

static CoreCode fake_directory_user_get(void*, int32_t denomination, uint64_t serial_number, DirectoryUser* out,
                                        char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!out) return CORE_CODE_REFUSED;
  const DirectoryUser* user = directory_user();
  // Both numbers must match, and the whole record is copied out, so the caller cannot change the
  // sample through it.
  if (denomination == user->denomination && serial_number == (uint64_t)user->serial_number) {
    *out = *user;
    return CORE_CODE_DONE;
  }
  // An unknown user comes back with registered at 0 and the numbers that were asked for, so the
  // window can still name the address.
  memset(out, 0, sizeof *out);
  out->denomination = denomination;
  out->serial_number = (int64_t)serial_number;
  return sample_answer(CORE_CODE_NOT_FOUND, "User not registered in HYL", text, text_size);
}

static CoreCode fake_directory_profile_post(void*, const DirectoryProfile* profile, int32_t* nodes_stored, char* text,
                                            size_t text_size) {
  text_clear(text, text_size);
  if (!profile) return CORE_CODE_REFUSED;
  // strnlen stops at the given size, so a field without a closing zero is not read past its end.
  // 63 bytes and a zero pass; 64 bytes without one are refused.
  if (strnlen(profile->first_name, PROFILE_NAME_SIZE) >= PROFILE_NAME_SIZE ||
      strnlen(profile->last_name, PROFILE_NAME_SIZE) >= PROFILE_NAME_SIZE) {
    return sample_answer(CORE_CODE_REFUSED, "Name too long (max 63 bytes each)", text, text_size);
  }
  char description[sizeof profile->description];
  str_copy_bounded(description, sizeof description, profile->description);
  // The word "offline" in the description asks for a failed post. The test comes before the record
  // is touched, so the old profile remains.
  if (strstr(description, "offline"))
    return sample_answer(CORE_CODE_FAILED, "No KALDU accepted the post", text, text_size);
  DirectoryUser* u = directory_user();
  str_copy_bounded(u->first_name, sizeof u->first_name, profile->first_name);
  str_copy_bounded(u->last_name, sizeof u->last_name, profile->last_name);
  str_copy_bounded(u->description, sizeof u->description, description);
  char fee[sizeof profile->inbox_fee];
  str_copy_bounded(fee, sizeof fee, profile->inbox_fee);
  // An empty fee is stored as "0", so a later look-up shows a figure.
  str_copy_bounded(u->inbox_fee, sizeof u->inbox_fee, fee[0] ? fee : "0");
  u->first_symbol = profile->first_symbol;
  u->second_symbol = profile->second_symbol;
  u->class_rejection = profile->class_rejection;
  u->pass_count = PROFILE_POST_NODES;
  // Optional for the caller, and written only on success; a caller that wants a value after a
  // failure must set it beforehand.
  if (nodes_stored) *nodes_stored = PROFILE_POST_NODES;
  return CORE_CODE_DONE;
}

struct SearchUser {
  const char* first;
  const char* last;
  const char* description;
  uint32_t serial;
  int32_t denomination;
};

// A separate fixed table. Posting a new profile changes the directory look-up but not what a
// search finds.
static const SearchUser SEARCH_USERS[] = {
    {USER_FIRST, USER_LAST, "Auditor", 13310, 0},
    {"Talisa", "Vu", "Beacon maintainer", 17923, 1},
    {"Ivo", "Brandt", "", 3163, 3},
};

// Each given name must begin the user's corresponding name, with case.
static bool search_matches(const SearchUser& user, const char* first, const char* last) {
  // An absent or empty name sets no condition. "Tali" finds Talia and Talisa; with "V" as last
  // name only Talisa Vu is left, and "tali" finds nobody.
  if (first && first[0] && strncmp(user.first, first, strlen(first)) != 0) return false;
  if (last && last[0] && strncmp(user.last, last, strlen(last)) != 0) return false;
  return true;
}

static CoreCode fake_directory_search(void*, const char* first_name, const char* last_name, DirectorySearchRow* rows,
                                      int32_t max, int32_t* count, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(DirectorySearchRow) * (size_t)max);
  *count = 0;
  // Without this test two empty names would match every user, since an empty name sets no
  // condition.
  if ((!first_name || !first_name[0]) && (!last_name || !last_name[0]))
    return sample_answer(CORE_CODE_REFUSED, "Enter a first or last name", text, text_size);
  for (const SearchUser& user : SEARCH_USERS) {
    if (*count >= max) break;
    if (!search_matches(user, first_name, last_name)) continue;
    // Takes the next free row and raises the count in one step. A search without matches ends with
    // count 0 and still answers as done.
    DirectorySearchRow* row = &rows[(*count)++];
    row->serial_number = user.serial;
    row->denomination = user.denomination;
    str_copy_bounded(row->first_name, sizeof row->first_name, user.first);
    str_copy_bounded(row->last_name, sizeof row->last_name, user.last);
    str_copy_bounded(row->description, sizeof row->description, user.description);
    fake_address(user.serial, user.denomination, row->address);
    str_copy_bounded(row->inbox_fee, sizeof row->inbox_fee, "0");
  }
  return CORE_CODE_DONE;
}

static void hyl_entry_set(CoreHylListEntry* entry, int32_t denomination, int64_t serial, const char* list_type) {
  entry->denomination = denomination;
  entry->serial_number = serial;
  str_copy_bounded(entry->list_type, sizeof entry->list_type, list_type);
  fake_address((uint32_t)serial, denomination, entry->address);
}

// Works like contacts(): one entry of each kind on first use, then whatever the user has made of
// the list. The list slots must come through here to see them.
static SampleAccount* hyl_list() {
  SampleAccount* a = account();
  if (a->hyl_built) return a;
  a->hyl_built = true;
  hyl_entry_set(&a->hyl[0], 0, 144, "white");
  hyl_entry_set(&a->hyl[1], 1, 203, "black");
  a->hyl_count = 2;
  return a;
}

// An entry is known by denomination and serial number together, so the same serial may stand on
// the list once per denomination.
static int32_t hyl_index(const SampleAccount* a, int32_t denomination, int64_t serial) {
  for (int32_t i = 0; i < a->hyl_count; i++) {
    if (a->hyl[i].denomination == denomination && a->hyl[i].serial_number == serial) return i;
  }
  return -1;
}

static CoreCode fake_hyl_list_get(void*, CoreHylListEntry* rows, int32_t max, int32_t* count, char* text,
                                  size_t text_size) {
  text_clear(text, text_size);
  if (!rows || !count || max < 1) return CORE_CODE_REFUSED;
  memset(rows, 0, sizeof(CoreHylListEntry) * (size_t)max);
  SampleAccount* a = hyl_list();
  // Copies as many entries as fit; the count tells how many were copied, not how many are stored.
  int32_t n = a->hyl_count < max ? a->hyl_count : max;
  for (int32_t i = 0; i < n; i++) rows[i] = a->hyl[i];
  *count = n;
  return CORE_CODE_DONE;
}

static CoreCode fake_hyl_list_set(void*, int32_t denomination, uint32_t serial_number, const char* list_type,
                                  char* text, size_t text_size) {
  text_clear(text, text_size);
  if (serial_number < 1 || denomination < 0 || !list_type || !list_type[0]) return CORE_CODE_REFUSED;
  SampleAccount* a = hyl_list();
  int32_t i = hyl_index(a, denomination, serial_number);
  // Setting an address that is already listed changes its type in place, so moving it from "white"
  // to "black" never makes a second entry and also works when the list is full.
  if (i >= 0) {
    str_copy_bounded(a->hyl[i].list_type, sizeof a->hyl[i].list_type, list_type);
    return sample_answer(CORE_CODE_DONE, "Updated", text, text_size);
  }
  if (a->hyl_count >= HYL_ENTRIES_MAX) return CORE_CODE_NO_MEMORY;
  hyl_entry_set(&a->hyl[a->hyl_count++], denomination, serial_number, list_type);
  return sample_answer(CORE_CODE_DONE, "Added", text, text_size);
}

static CoreCode fake_hyl_list_remove(void*, int32_t denomination, uint32_t serial_number, char* text,
                                     size_t text_size) {
  text_clear(text, text_size);
  SampleAccount* a = hyl_list();
  int32_t i = hyl_index(a, denomination, serial_number);
  if (i < 0) return sample_answer(CORE_CODE_NOT_FOUND, "Not on the list", text, text_size);
  // Later entries move down one place, so indexes found before a removal no longer hold.
  memmove(&a->hyl[i], &a->hyl[i + 1], sizeof(CoreHylListEntry) * (size_t)(a->hyl_count - i - 1));
  a->hyl_count--;
  return sample_answer(CORE_CODE_DONE, "Removed", text, text_size);
}

// ---------------------------------------------------------------------------
// Object transfers

static CoreCode fake_object_capabilities(void*, int32_t node_index, CoreObjectCapabilities* out, char* text,
                                         size_t text_size) {
  text_clear(text, text_size);
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  // Echoes the node asked for; the other figures are the same for every index, which is not
  // checked.
  out->node_index = node_index;
  out->lowest_protocol = 1;
  out->highest_protocol = 1;
  out->preferred_chunk_bytes = 65536;
  out->largest_chunk_bytes = 1048576;
  out->most_active_transfers = 4;
  out->most_parallel_ranges = 2;
  out->largest_object_bytes = 67108864;
  out->payment_mode = 0;
  // Must match the number of storage_classes entries filled in below.
  out->storage_class_count = 1;
  out->storage_classes[0] = {1, 0, 67108864, 536870912};
  return sample_answer(CORE_CODE_DONE, "Object Transfer capabilities (fake)", text, text_size);
}

// A new transfer, kept while fewer than 8 exist (else only returned).
static void sample_transfer_create(bool upload, const char* path, ObjectTransferInfo* out) {
  SampleAccount* a = account();
  ObjectTransferInfo info{};
  snprintf(info.operation_id, sizeof info.operation_id, "%032x",
           (unsigned)(a->transfer_count + TRANSFER_OPERATION_BASE));
  // Both ids come from the count of stored transfers. Transfers cannot be removed, so the stored
  // ones all differ.
  snprintf(info.task_id, sizeof info.task_id, "fake-ot-%d", a->transfer_count);
  str_copy_bounded(info.direction, sizeof info.direction, upload ? "upload" : "download");
  str_copy_bounded(info.state, sizeof info.state, upload ? "uploading" : "downloading");
  str_copy_bounded(info.object_id, sizeof info.object_id, TRANSFER_OBJECT_ID);
  info.file_type = 2;
  info.total_bytes = TRANSFER_TOTAL_BYTES;
  // Half of 1,000,000 bytes, in step with the 50 percent set below. The two constants have to be
  // changed together.
  info.completed_bytes = TRANSFER_TOTAL_BYTES / 2;
  info.progress = TRANSFER_START_PROGRESS;
  str_copy_bounded(info.path, sizeof info.path, path);
  // Once 8 are stored the count stands still. A further transfer is answered as accepted, but a
  // later request for its id finds nothing.
  if (a->transfer_count < TRANSFERS_MAX) a->transfers[a->transfer_count++] = info;
  *out = info;
}

static CoreCode fake_object_upload(void*, const ObjectUploadRequest* request, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  text_clear(text, text_size);
  if (!request || !out) return CORE_CODE_REFUSED;
  // The only check on the path: the file is not opened, so a name that does not exist is accepted
  // too.
  if (!request->source_path[0]) return sample_answer(CORE_CODE_REFUSED, "source_path is required", text, text_size);
  sample_transfer_create(true, request->source_path, out);
  return sample_answer(CORE_CODE_DONE, "Object upload accepted", text, text_size);
}

static CoreCode fake_object_download(void*, const ObjectDownloadRequest* request, ObjectTransferInfo* out, char* text,
                                     size_t text_size) {
  text_clear(text, text_size);
  if (!request || !out) return CORE_CODE_REFUSED;
  sample_transfer_create(false, request->destination_path, out);
  return sample_answer(CORE_CODE_DONE, "Object download accepted", text, text_size);
}

static ObjectTransferInfo* transfer_find(const char* operation_id) {
  SampleAccount* a = account();
  // A null id ends the loop before its first step and so counts as not found. The pointer returned
  // leads into the stored record, and changes through it last.
  for (int32_t i = 0; operation_id && i < a->transfer_count; i++) {
    if (strcmp(a->transfers[i].operation_id, operation_id) == 0) return &a->transfers[i];
  }
  return nullptr;
}

// Selects what transfer_look_up does with the record it finds; the three slots differ in this
// value alone.
enum { TRANSFER_STATUS, TRANSFER_RESUME, TRANSFER_CANCEL };

static CoreCode transfer_look_up(const char* operation_id, ObjectTransferInfo* out, char* text, size_t text_size,
                                 int what) {
  text_clear(text, text_size);
  if (!out) return CORE_CODE_REFUSED;
  ObjectTransferInfo* info = transfer_find(operation_id);
  if (!info) return sample_answer(CORE_CODE_NOT_FOUND, "Transfer not found", text, text_size);
  // Time passes only through status requests. The first takes a new transfer from 50 to 75 percent
  // and 750,000 bytes, the second to 100. A transfer being cancelled does not move.
  if (what == TRANSFER_STATUS && !info->cancel_requested && info->progress <= 99) {
    info->progress += TRANSFER_STEP;
    // Widened to 64 bits before multiplying, so percent times bytes cannot overflow; dividing last
    // keeps the precision.
    info->completed_bytes = (int64_t)info->progress * info->total_bytes / 100;
  }
  // Sets the end values exactly, whatever the last step came to, so a different step size could
  // not leave more than 100 percent.
  if (what == TRANSFER_STATUS && info->progress > 99) {
    info->progress = 100;
    info->completed_bytes = info->total_bytes;
    str_copy_bounded(info->state, sizeof info->state, "completed");
  }
  if (what == TRANSFER_CANCEL) {
    // Progress and bytes are kept, so a resumed transfer goes on from where it stood: cancelled at
    // 75, it reaches 100 with the first status request after the resume.
    info->cancel_requested = 1;
    str_copy_bounded(info->state, sizeof info->state, "cancelled");
    core_text_set(text, text_size, "Cancellation requested");
  }
  if (what == TRANSFER_RESUME) {
    info->cancel_requested = 0;
    // A transfer that has completed keeps that state. Otherwise the running state is worked out
    // again from the direction, since cancelling replaced it.
    if (strcmp(info->state, "completed") != 0) {
      bool upload = strcmp(info->direction, "upload") == 0;
      str_copy_bounded(info->state, sizeof info->state, upload ? "uploading" : "downloading");
    }
    core_text_set(text, text_size, "Transfer resumed");
  }
  *out = *info;
  return CORE_CODE_DONE;
}

static CoreCode fake_object_status(void*, const char* operation_id, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  return transfer_look_up(operation_id, out, text, text_size, TRANSFER_STATUS);
}

static CoreCode fake_object_resume(void*, const char* operation_id, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  return transfer_look_up(operation_id, out, text, text_size, TRANSFER_RESUME);
}

static CoreCode fake_object_cancel(void*, const char* operation_id, ObjectTransferInfo* out, char* text,
                                   size_t text_size) {
  return transfer_look_up(operation_id, out, text, text_size, TRANSFER_CANCEL);
}

// ---------------------------------------------------------------------------
// Setup, status, updates and support

static SetupStatus* setup_status() {
  // The record behind the snapshot, the setup actions and parts of the status bar. Actions change
  // it in place, so the next snapshot or summary shows their effect.
  SampleAccount* a = account();
  if (a->setup_built) return &a->setup;
  a->setup_built = true;
  SetupStatus* s = &a->setup;
  str_copy_bounded(s->disclaimer, sizeof s->disclaimer, app_about_text());
  str_copy_bounded(s->program, sizeof s->program, "Ombrix (fake)");
  str_copy_bounded(s->current_version, sizeof s->current_version, "0.10.0");
  str_copy_bounded(s->latest_version, sizeof s->latest_version, "0.10.0");
  str_copy_bounded(s->root_path, sizeof s->root_path, "D:\\Ombrix\\Client_Data");
  s->login_required = 0;
  s->key_set = 1;
  // Starts with 12 encrypted files and none in plaintext. The encrypt and decrypt actions only
  // move files between the two counts, so the sum stays 12.
  s->encrypted_file_count = SAMPLE_COIN_FILES;
  s->plaintext_file_count = 0;
  str_copy_bounded(s->key_state, sizeof s->key_state, "set");
  s->identity_present = 1;
  str_copy_bounded(s->identity_address, sizeof s->identity_address, fake_identity_address());
  s->can_finish = 0;
  s->identity_exists = 1;
  str_copy_bounded(s->mail_wallet_path, sizeof s->mail_wallet_path, "D:\\Ombrix\\Client_Data\\Wallets\\Mail");
  str_copy_bounded(s->wallets_folder, sizeof s->wallets_folder, "D:\\Ombrix\\Client_Data\\Wallets");
  str_copy_bounded(s->themes_folder, sizeof s->themes_folder, "D:\\Ombrix\\Themes");
  str_copy_bounded(s->server_folder, sizeof s->server_folder, "D:\\Ombrix\\Server");
  return s;
}

// A slot that reads one sample record: the text emptied, then a copy of it.
template <typename Record>
static CoreCode sample_read(Record* (*sample)(), Record* out, char* text, size_t text_size) {
  text_clear(text, text_size);
  // The sample comes in as a function, not as a record, so nothing is built for a call that is
  // refused here.
  if (!out) return CORE_CODE_REFUSED;
  *out = *sample();
  return CORE_CODE_DONE;
}

static CoreCode fake_status_snapshot(void*, SetupStatus* out, char* text, size_t text_size) {
  return sample_read(setup_status, out, text, text_size);
}

#define SAMPLE_BAD_PASSWORD "vexis"

static CoreCode fake_setup_action(void*, const SetupActionRequest* request, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!request) return CORE_CODE_REFUSED;
  SetupStatus* s = setup_status();
  uint32_t action = request->action;
  if ((action == SETUP_ACTION_ENCRYPT || action == SETUP_ACTION_DECRYPT) && !s->key_set) {
    return sample_answer(CORE_CODE_FAILED, "No key loaded", text, text_size);
  }
  switch (action) {
    case SETUP_ACTION_LOAD_PASSWORD:
      // One sample password is always wrong, and so is an empty one; any other loads. A failure
      // returns before the record changes.
      if (!request->first[0] || strcmp(request->first, SAMPLE_BAD_PASSWORD) == 0) {
        return sample_answer(CORE_CODE_FAILED, "bad password (or coins are counterfeit)", text, text_size);
      }
      s->login_required = 0;
      s->key_set = 1;
      str_copy_bounded(s->key_state, sizeof s->key_state, "set");
      return sample_answer(CORE_CODE_DONE, "Password loaded", text, text_size);
    case SETUP_ACTION_ENCRYPT:
      // Adds the plaintext files to the encrypted ones and then clears their count. The order
      // matters: clearing first would lose them. A second run adds 0.
      s->encrypted_file_count += s->plaintext_file_count;
      s->plaintext_file_count = 0;
      return sample_answer(CORE_CODE_DONE, "Encrypted 12 coin files", text, text_size);
    case SETUP_ACTION_PROVISION_IDENTITY:
      s->identity_present = 1;
      str_copy_bounded(s->identity_address, sizeof s->identity_address, fake_identity_address());
      // The identity now exists, so the mark set by the locker download, which offered this step,
      // is taken back.
      s->can_finish = 0;
      s->identity_exists = 1;
      return sample_answer(CORE_CODE_DONE, "Identity coin moved to the Mail wallet", text, text_size);
    case SETUP_ACTION_HEAL_IDENTITY:
      return sample_answer(CORE_CODE_DONE, "Identity coin healthy: 25 of 25 KALDU", text, text_size);
    case SETUP_ACTION_LOCKER_DOWNLOAD:
      // The locker key is in the second field here, not the first. Left empty or containing
      // "EMPTY", it fails and can_finish stays as it was.
      if (!request->second[0] || strstr(request->second, "EMPTY")) {
        return sample_answer(CORE_CODE_FAILED, "Locker is empty or the key is wrong", text, text_size);
      }
      s->can_finish = 1;
      return sample_answer(CORE_CODE_DONE, "Locker downloaded: 1 coin", text, text_size);
    case SETUP_ACTION_DECRYPT:
      // The reverse of encrypting. Afterwards fake_status_summary reports plaintext coin files.
      s->plaintext_file_count += s->encrypted_file_count;
      s->encrypted_file_count = 0;
      return sample_answer(CORE_CODE_DONE, "Decrypted coin files", text, text_size);
    default:
      return CORE_CODE_REFUSED;
  }
}

// Brings the mail side's waiting sends into the status bar. The record must be zeroed beforehand,
// because with nothing queued this returns without writing.
static void pending_sends_fill(StatusSummary* out) {
  int32_t queued = fake_retry_send_count();
  if (queued <= 0) return;
  out->unfinished_send_count = queued;
  out->pending_send_count = queued;
  for (int32_t i = 0; i < queued; i++) {
    str_copy_bounded(out->pending_sends[i], sizeof out->pending_sends[i], fake_retry_send_id(i));
  }
  str_copy_bounded(out->first_unfinished_send, sizeof out->first_unfinished_send, fake_retry_send_id(0));
  // One send reads "Sending 1 message (retrying)", two read "Sending 2 messages (retrying)".
  snprintf(out->pending_line, sizeof out->pending_line, "Sending %d message%s (retrying)", queued,
           queued == 1 ? "" : "s");
}

static CoreCode fake_status_summary(void*, StatusSummary* out) {
  if (!out) return CORE_CODE_REFUSED;
  memset(out, 0, sizeof *out);
  const SetupStatus* s = setup_status();
  out->nodes_answering = 25;
  out->node_total = 25;
  out->mail_servers_reachable = 3;
  out->mail_servers_total = 4;
  // 1 only when there are encrypted files and no plaintext ones: 12 and 0 at the start give 1,
  // while 0 and 12 after decrypting give 0. The label further down reads this value, so it must be
  // set first.
  out->coin_files_encrypted = s->encrypted_file_count > 0 && s->plaintext_file_count == 0 ? 1 : 0;
  out->mail_wallet_value = STATUS_MAIL_WALLET_TK;
  // Sets the lowest 25 bits, one for each of the 25 nodes reported as answering. Changing the node
  // figures above means changing this shift.
  out->node_answer_mask = (1u << 25) - 1;
  out->mail_server_mask = 7;
  out->coin_file_counts[0] = 1;
  out->coin_file_counts[1] = s->encrypted_file_count;
  out->coin_file_counts[2] = s->plaintext_file_count;
  str_copy_bounded(out->first_wallet_path, sizeof out->first_wallet_path, "D:\\Ombrix\\Client_Data\\Wallets\\Default");
  str_copy_bounded(out->staked_label, sizeof out->staked_label, "Staked @kilo 100 TK");
  str_copy_bounded(out->node_label, sizeof out->node_label, "KALDU 25/25");
  str_copy_bounded(out->server_label, sizeof out->server_label, "Ombrix 3/4 servers");
  str_copy_bounded(out->coin_label, sizeof out->coin_label,
                   out->coin_files_encrypted ? "Coin files encrypted" : "Coin files plaintext");
  str_copy_bounded(out->wallet_label, sizeof out->wallet_label, "Wallet 1,240 TK");
  str_copy_bounded(out->lockers_label, sizeof out->lockers_label, "In lockers 300 TK");
  // Comes after the memset at the top, which it depends on for the case of an empty queue.
  pending_sends_fill(out);
  return CORE_CODE_DONE;
}

// Shared by the check and the download slot, so either may be called first.
static UpdateInfo* update_offer() {
  SampleAccount* a = account();
  if (a->offer_built) return &a->offer;
  a->offer_built = true;
  UpdateInfo* u = &a->offer;
  u->success = 1;
  str_copy_bounded(u->program, sizeof u->program, "Tavisk VIVU Roda");
  str_copy_bounded(u->current_version, sizeof u->current_version, "2026-09-01");
  str_copy_bounded(u->latest_version, sizeof u->latest_version, "2026-09-15");
  u->update_available = 1;
  str_copy_bounded(u->message, sizeof u->message, "A newer version is available. Please update.");
  return u;
}

static CoreCode fake_update_check(void*, UpdateInfo* out, char* text, size_t text_size) {
  return sample_read(update_offer, out, text, text_size);
}

static CoreCode fake_update_download(void*, char* task_id, size_t task_id_size, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!task_id || task_id_size == 0) return CORE_CODE_REFUSED;
  // A successful call also leaves the task id empty, so the download is already finished when this
  // returns and there is no task to follow.
  task_id[0] = '\0';
  UpdateInfo* u = update_offer();
  // Stored in the shared offer, so the next fake_update_check reports the staged package along
  // with the newer version.
  u->staged_available = 1;
  str_copy_bounded(u->staged_version, sizeof u->staged_version, "2026-09-15");
  str_copy_bounded(u->package_path, sizeof u->package_path, "C:/fake/Client_Data/Updates/core.2026-09-15.exe");
  str_copy_bounded(u->sha256, sizeof u->sha256, EMPTY_INPUT_SHA256);
  u->staged_size = 4200000;
  return sample_answer(CORE_CODE_DONE, "Update downloaded and verified", text, text_size);
}

static CoreCode fake_support_bundle(void*, char* path, size_t path_size, char* text, size_t text_size) {
  text_clear(text, text_size);
  if (!path || path_size == 0) return CORE_CODE_REFUSED;
  // Gives a fixed path and creates no file, so opening it from the window finds nothing unless
  // such a file happens to exist.
  str_copy_bounded(path, path_size, "C:/fake/Client_Data/Zipped Logs/support.zip");
  return sample_answer(CORE_CODE_DONE, "Support ZIP created successfully", text, text_size);
}

// ---------------------------------------------------------------------------
// Table filling

void fake_account_fill(CoreOps* ops) {
  // Assigns its own slots and leaves every other word of the table alone, so it can be combined
  // with other filling functions. The table must not be null. A new slot function in this file has
  // no effect until it is added here.
  ops->status_summary = fake_status_summary;
  ops->object_capabilities = fake_object_capabilities;
  ops->object_upload = fake_object_upload;
  ops->object_download = fake_object_download;
  ops->object_status = fake_object_status;
  ops->object_resume = fake_object_resume;
  ops->object_cancel = fake_object_cancel;
  ops->contacts_list = fake_contacts_list;
  ops->contact_create = fake_contact_create;
  ops->contact_delete = fake_contact_delete;
  ops->contact_favorite = fake_contact_favorite;
  ops->address_never_ask = fake_address_never_ask;
  ops->wallets_list = fake_wallets_list;
  ops->wallet_transactions = fake_wallet_transactions;
  ops->receipts_list = fake_receipts_list;
  ops->receipt_get = fake_receipt_get;
  ops->wallet_balance = fake_wallet_balance;
  ops->wallet_show_coins = fake_wallet_show_coins;
  ops->wallet_action = fake_wallet_action;
  ops->legacy_wallet_scan = fake_legacy_wallet_scan;
  ops->directory_user_get = fake_directory_user_get;
  ops->directory_profile_post = fake_directory_profile_post;
  ops->directory_search = fake_directory_search;
  ops->status_snapshot = fake_status_snapshot;
  ops->setup_action = fake_setup_action;
  ops->update_check = fake_update_check;
  ops->update_download = fake_update_download;
  ops->hyl_list_get = fake_hyl_list_get;
  ops->hyl_list_set = fake_hyl_list_set;
  ops->hyl_list_remove = fake_hyl_list_remove;
  ops->support_bundle = fake_support_bundle;
}
