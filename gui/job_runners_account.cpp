// Runners of the account kinds (contacts, wallets and their receipts and
// balances, the directory) and the helpers every runner shares.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <sys/stat.h>
#include <ctime>

#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/task_progress.h"

namespace {

constexpr int32_t kWalletTaskRunningWaitMs = 300;
constexpr int32_t kWalletTaskReadFailedWaitMs = 500;
// The total counts only the waits between polls, not the time spent inside task_status. It is
// reached after 1000 polls of a running task (1000 × 300 ms) or 600 failed reads (600 × 500 ms).
constexpr int32_t kWalletTaskGiveUpMs = 300000;
// Values of TaskStatus::state that end the polling in job_run_wallet_action; any other state
// counts as still running.
constexpr int32_t kTaskFinished = 1;
constexpr int32_t kTaskFailed = 2;
// Capacity handed to receipts_list for one wallet. A receipt the core does not return within these
// 64 names leaves its transaction unmarked.
constexpr int32_t kReceiptNamesMax = 64;
// Dated backup folder names tried in one folder on one day.
constexpr int32_t kBackupNamesPerDay = 100;

// The "This client ..." texts answer an operation that the CoreOps table does not offer. Texts
// such as "contact list failed" are last resorts, used when the core left no error text of its
// own.
#define TEXT_NO_CONTACTS "This client has no contacts"
#define TEXT_CONTACT_LIST_FAILED "contact list failed"
#define TEXT_CONTACT_CHANGE_FAILED "contact change failed"
#define TEXT_CONTACT_INDEX_FAILED "contact index failed"
#define TEXT_NO_WALLETS "This client has no wallets"
#define TEXT_WALLET_LIST_FAILED "wallet list failed"
#define TEXT_LOG_NOT_READABLE "log not readable"
#define TEXT_NO_RECEIPTS "This client cannot read receipts"
#define TEXT_RECEIPT_FAILED "receipt not readable"
#define TEXT_NO_LEGACY "This client cannot scan for old programs"
#define TEXT_LEGACY_FAILED "legacy scan failed"
#define TEXT_NO_WALLET "This client has no wallet"
#define TEXT_BALANCE_FAILED "wallet balance failed"
#define TEXT_BALANCE_UNAVAILABLE "balance unavailable"
#define TEXT_WALLET_ACTION_FAILED "wallet action failed"
#define TEXT_BACKUP_NO_NAME "No new backup folder can be named inside the chosen folder; choose another folder"
#define TEXT_CORE_FAILED "The operation failed in core"
#define TEXT_STILL_RUNNING "Still running in core; check the transaction log later"
#define TEXT_NO_DIRECTORY "This client has no directory"
#define TEXT_NO_IDENTITY_YET "No Ombrix identity available yet"
#define TEXT_LOOKUP_FAILED "directory lookup failed"
#define TEXT_POST_FAILED "directory post failed"
#define TEXT_POST_SAVED "Saved."
#define TEXT_SEARCH_DIR_FAILED "directory search failed"

}  // namespace

// ---------------------------------------------------------------------------
// Shared

void job_result_begin(JobResult* result, int32_t kind) {
  // The runners rely on this zeroing: texts start empty, so a later test for '\0' tells whether
  // the core wrote one, and flags and row counts start at 0. It overwrites contacts.index without
  // freeing it, so a result that still owns an index must not be passed in again.
  std::memset(static_cast<void*>(result), 0, sizeof *result);
  result->kind = kind;
}

// Picks the most specific text at hand: first the one the operation wrote itself, then the core's
// last error, then the fixed text.
void job_failure_text(const CoreOps* ops, const char* slot_text, const char* fixed, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  if (slot_text != nullptr && slot_text[0] != '\0') {
    // Callers often pass the same buffer as slot_text and out, to keep a text that is there and
    // fill it only when empty. The copy onto itself is skipped then.
    if (slot_text != out) str_copy_bounded(out, size, slot_text);
    return;
  }
  str_copy_bounded(out, size, job_last_error_or(ops, fixed));
}

// Counterpart of the index hand-over in contacts_listing. The index is released with free and the
// result with delete, so the result must come from new and the index from malloc or its kin.
void job_result_free(JobResult* result) {
  if (result == nullptr) return;
  std::free(result->contacts.index);
  delete result;
}

// When slot_text is null, the message comes from the core's last error or else from the fixed
// text. Call it before another core operation can replace that error.
void job_result_fail(const CoreOps* ops, JobResult* result, const char* slot_text, const char* fixed, int32_t status) {
  job_failure_text(ops, slot_text, fixed, result->message, sizeof result->message);
  result->status = status;
}

// Unlike job_result_fail this does not ask for the last error: no operation ran, so whatever the
// core holds there would belong to an earlier call.
void job_result_unavailable(JobResult* result, const char* text) {
  str_copy_bounded(result->message, sizeof result->message, text);
  result->status = CORE_CODE_UNAVAILABLE;
}

// The returned pointer may be the core's own text, so the callers here copy it at once.
// core_ops_last_error has to return a string, empty when there is no error, because its first
// character is read without a null check.
const char* job_last_error_or(const CoreOps* ops, const char* fixed) {
  const char* last = core_ops_last_error(ops);
  return last[0] != '\0' ? last : fixed;
}

// ---------------------------------------------------------------------------
// Contacts

namespace {

ContactInput contact_input_of(const ContactRecord* contact) {
  ContactInput input{};
  input.serial_number = static_cast<int64_t>(contact->serial_number);
  input.denomination = contact->class_code;
  // The class goes over twice, as the code in denomination and as the word derived from it, so
  // both must come from the same class_code.
  str_copy_bounded(input.class_text, sizeof input.class_text, mailbox_class_word(contact->class_code));
  str_copy_bounded(input.first_name, sizeof input.first_name, contact->first_name);
  str_copy_bounded(input.last_name, sizeof input.last_name, contact->last_name);
  str_copy_bounded(input.description, sizeof input.description, contact->note);
  return input;
}

// Turns rows already read by contacts_read into a finished listing, and adds the index when the
// core can supply one. The parameter is only carried through to the receiver of the result.
void contacts_listing(const CoreOps* ops, int32_t parameter, int32_t count, JobResult* result) {
  JobResultContacts* contacts = &result->contacts;
  contacts->parameter = parameter;
  contacts->valid = 1;
  contacts->row_count = count;
  result->status = CORE_CODE_DONE;
  // The index is optional: without the operation the listing stays valid, with a null index of
  // size 0.
  if (ops->contacts_index == nullptr) return;
  ContactIndexEntry* entries = nullptr;
  int32_t size = 0;
  if (ops->contacts_index(ops->state, &entries, &size) == CORE_CODE_DONE) {
    // Ownership of the array passes to the result here; job_result_free releases it.
    contacts->index = entries;
    contacts->index_size = size;
    return;
  }
  // A failed call may still have allocated the array, and nobody else would free it. Freeing null
  // does nothing.
  std::free(entries);
  // The rows and row_count stay filled, so a receiver has to check valid before it uses them.
  contacts->valid = 0;
  job_result_fail(ops, result, nullptr, TEXT_CONTACT_INDEX_FAILED, CORE_CODE_FAILED);
}

CoreCode contacts_read(const CoreOps* ops, JobResult* result, int32_t* count) {
  return ops->contacts_list(ops->state, 0, result->contacts.rows, JOB_RESULT_CONTACT_ROWS, count);
}

// Carries out one change and leaves the wording of failures to job_run_contacts. A missing
// operation gives UNAVAILABLE and an unknown kind gives REFUSED, both without touching text, and
// the caller recognises these cases by the text still being empty.
CoreCode contact_change(const CoreOps* ops, int32_t kind, const ContactRecord* contact, char* text, size_t size) {
  switch (kind) {
    case JOB_KIND_CONTACT_SAVE: {
      if (ops->contact_create == nullptr) return CORE_CODE_UNAVAILABLE;
      // A nonzero editing_serial_number makes the save a replacement: the entry under the old
      // serial number is removed before the new one is created. The text of the removal goes to a
      // separate buffer so that text holds only what contact_create reports.
      if (contact->editing_serial_number != 0 && ops->contact_delete != nullptr) {
        char discarded[JOB_RESULT_TEXT_SIZE];
        ops->contact_delete(ops->state, static_cast<uint32_t>(contact->editing_serial_number), discarded,
                            sizeof discarded);
      }
      ContactInput input = contact_input_of(contact);
      return ops->contact_create(ops->state, &input, text, size);
    }
    case JOB_KIND_CONTACT_DELETE:
      if (ops->contact_delete == nullptr) return CORE_CODE_UNAVAILABLE;
      return ops->contact_delete(ops->state, static_cast<uint32_t>(contact->serial_number), text, size);
    case JOB_KIND_CONTACT_FAVOURITE:
      if (ops->contact_favorite == nullptr) return CORE_CODE_UNAVAILABLE;
      return ops->contact_favorite(ops->state, static_cast<uint32_t>(contact->serial_number), contact->favourite, text,
                                   size);
    case JOB_KIND_NEVER_ASK: {
      if (ops->address_never_ask == nullptr) return CORE_CODE_UNAVAILABLE;
      // The address is built from the contact's serial number and class alone; names and note play
      // no part in this kind.
      AddressRef address{static_cast<int64_t>(contact->serial_number), contact->class_code};
      return ops->address_never_ask(ops->state, &address, text, size);
    }
    default: return CORE_CODE_REFUSED;
  }
}

}  // namespace

// One runner for two paths. A list request reads rows and index; any other kind is a change, after
// which the list is read again so that the receiver gets the new state in the same result.
int32_t job_run_contacts(const CoreOps* ops, int32_t kind, int32_t parameter, const ContactRecord* contact,
                         JobResult* result) {
  job_result_begin(result, kind);
  JobResultContacts* contacts = &result->contacts;
  int32_t count = 0;
  if (kind == JOB_KIND_CONTACT_LIST) {
    if (ops->contacts_list == nullptr || contacts_read(ops, result, &count) != CORE_CODE_DONE) {
      job_result_fail(ops, result, nullptr, TEXT_CONTACT_LIST_FAILED, CORE_CODE_FAILED);
      return result->status;
    }
    contacts_listing(ops, parameter, count, result);
    return result->status;
  }
  // Set before the first check, so a refused or failed change is also marked as answered. The
  // outcome is in status and change_text.
  contacts->change_done = 1;
  if (contact == nullptr) {
    str_copy_bounded(result->message, sizeof result->message, TEXT_CONTACT_CHANGE_FAILED);
    result->status = CORE_CODE_REFUSED;
    return result->status;
  }
  CoreCode code = contact_change(ops, kind, contact, contacts->change_text, sizeof contacts->change_text);
  // An empty text together with UNAVAILABLE means that no operation gave a reason, so the fixed
  // text is used directly and the core's last error is not consulted.
  if (code == CORE_CODE_UNAVAILABLE && contacts->change_text[0] == '\0') {
    str_copy_bounded(contacts->change_text, sizeof contacts->change_text, TEXT_NO_CONTACTS);
    job_result_unavailable(result, TEXT_NO_CONTACTS);
    return result->status;
  }
  if (code != CORE_CODE_DONE) {
    if (contacts->change_text[0] == '\0') {
      const char* fixed = code == CORE_CODE_UNAVAILABLE ? TEXT_NO_CONTACTS : TEXT_CONTACT_CHANGE_FAILED;
      str_copy_bounded(contacts->change_text, sizeof contacts->change_text, job_last_error_or(ops, fixed));
    }
    // The same text is kept in both places, so message and change_text agree after a failure.
    str_copy_bounded(result->message, sizeof result->message, contacts->change_text);
    result->status = code;
    return result->status;
  }
  result->status = CORE_CODE_DONE;
  // The change itself has already succeeded. If the list cannot be read afterwards, status stays
  // DONE and contacts.valid stays 0, which tells the receiver that no new rows came along.
  if (ops->contacts_list != nullptr && contacts_read(ops, result, &count) == CORE_CODE_DONE)
    contacts_listing(ops, parameter, count, result);
  return result->status;
}

// ---------------------------------------------------------------------------
// Wallets, receipts, balances

namespace {

// Appends "name: text" to a wallet failure text, "; " between entries.
void append_wallet_failure(char* out, size_t size, const char* name, const char* text) {
  size_t used = std::strlen(out);
  // Stops when not even one character would fit before the terminator; further failures are then
  // dropped and the text stays as it is.
  if (used + 1 >= size) return;
  // A long list is cut at the field's end.
  if (std::snprintf(out + used, size - used, "%s%s: %s", used > 0 ? "; " : "", name, text) < 0) out[used] = '\0';
}

// Sets has_receipt for the rows from first up to row_count, which must all belong to this wallet.
// Receipts are an extra: if they cannot be listed or memory is short, the flags stay 0 and the
// transaction list still stands.
void mark_receipts(const CoreOps* ops, const WalletRow& wallet, int32_t first, JobResult* result) {
  if (ops->receipts_list == nullptr) return;
  std::unique_ptr<CoreReceiptName[]> names(new (std::nothrow) CoreReceiptName[kReceiptNamesMax]);
  if (!names) return;
  int32_t count = 0;
  if (ops->receipts_list(ops->state, wallet.path, names.get(), kReceiptNamesMax, &count) != CORE_CODE_DONE) return;
  JobResultWallets* wallets = &result->wallets;
  for (int32_t row = first; row < wallets->row_count; row++) {
    const char* task = wallets->rows[row].task_id;
    // A row without a task id cannot be matched to a receipt, and would otherwise be compared as
    // ".json".
    if (task[0] == '\0') continue;
    char with_json[96];
    // A receipt may be listed with or without its extension: task "ab12" matches both "ab12" and
    // "ab12.json".
    std::snprintf(with_json, sizeof with_json, "%s.json", task);
    // The second bound keeps the loop inside the array even if count reports more names than were
    // asked for.
    for (int32_t i = 0; i < count && i < kReceiptNamesMax; i++) {
      if (std::strcmp(names[i], task) == 0 || std::strcmp(names[i], with_json) == 0) {
        wallets->has_receipt[row] = 1;
        break;
      }
    }
  }
}

// Newest first; equal times keep their order.
void sort_transactions(JobResultWallets* wallets) {
  // Insertion sort over two parallel arrays: each has_receipt flag has to move with its row. The
  // strict comparison below is what keeps equal times in order. Times 5, 9, 5 become 9, 5, 5, with
  // the first 5 still ahead of the last.
  for (int32_t i = 1; i < wallets->row_count; i++) {
    TransactionRow row = wallets->rows[i];
    int32_t receipt = wallets->has_receipt[i];
    int32_t j = i;
    while (j > 0 && wallets->rows[j - 1].time < row.time) {
      wallets->rows[j] = wallets->rows[j - 1];
      wallets->has_receipt[j] = wallets->has_receipt[j - 1];
      j--;
    }
    wallets->rows[j] = row;
    wallets->has_receipt[j] = receipt;
  }
}

}  // namespace

// Merges the transactions of all wallets into one array, wallet by wallet, and then sorts it. One
// unreadable log does not fail the job; it is named in failure_text and the others are still
// shown.
int32_t job_run_wallets(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_WALLETS);
  if (ops->wallets_list == nullptr || ops->wallet_transactions == nullptr) {
    job_result_unavailable(result, TEXT_NO_WALLETS);
    return result->status;
  }
  WalletRow wallets[CORE_WALLET_ROWS_MAX];
  int32_t wallet_count = 0;
  if (ops->wallets_list(ops->state, wallets, CORE_WALLET_ROWS_MAX, &wallet_count) != CORE_CODE_DONE) {
    job_result_fail(ops, result, nullptr, TEXT_WALLET_LIST_FAILED, CORE_CODE_FAILED);
    return result->status;
  }
  JobResultWallets* out = &result->wallets;
  out->wallet_count = wallet_count;
  // Wallets are read in list order until the shared array is full, so wallets after that point are
  // not asked.
  for (int32_t w = 0; w < wallet_count && out->row_count < JOB_RESULT_TRANSACTION_ROWS; w++) {
    // Each wallet writes behind the rows of those before it. If the first delivers 40 rows, the
    // second starts at row 40 and gets JOB_RESULT_TRANSACTION_ROWS - 40 as its capacity.
    int32_t first = out->row_count, count = 0;
    CoreCode code = ops->wallet_transactions(ops->state, &wallets[w], CORE_TRANSACTION_ROWS_MAX, out->rows + first,
                                             JOB_RESULT_TRANSACTION_ROWS - first, &count);
    if (code != CORE_CODE_DONE) {
      append_wallet_failure(out->failure_text, sizeof out->failure_text, wallets[w].name,
                            job_last_error_or(ops, TEXT_LOG_NOT_READABLE));
      // row_count has not moved, so the next wallet overwrites anything the failed read left
      // behind.
      continue;
    }
    out->row_count = first + count;
    // Must run before the sort: only now are the rows of this wallet one unbroken range starting
    // at first.
    if (count > 0) mark_receipts(ops, wallets[w], first, result);
  }
  sort_transactions(out);
  out->valid = 1;
  result->status = CORE_CODE_DONE;
  return result->status;
}

// The requested name is stored first, so the result says which receipt it is about even when
// reading fails. done is set on every path; status tells whether content holds the receipt.
int32_t job_run_receipt(const CoreOps* ops, const ReceiptRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_RECEIPT);
  JobResultReceipt* receipt = &result->receipt;
  str_copy_bounded(receipt->name, sizeof receipt->name, request->file_name);
  if (ops->receipt_get == nullptr) {
    job_result_unavailable(result, TEXT_NO_RECEIPTS);
  } else {
    CoreCode code = ops->receipt_get(ops->state, request->wallet_folder, request->file_name, receipt->content,
                                     sizeof receipt->content, result->message, sizeof result->message);
    if (code != CORE_CODE_DONE)
      job_failure_text(ops, result->message, TEXT_RECEIPT_FAILED, result->message, sizeof result->message);
    result->status = code;
  }
  receipt->done = 1;
  return result->status;
}

int32_t job_run_legacy_scan(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_LEGACY_SCAN);
  JobResultLegacy* legacy = &result->legacy;
  // The three outcomes differ in status and message, and only a successful scan sets valid. Rows
  // and counters may have been touched by a failed scan, so check valid before using them.
  if (ops->legacy_wallet_scan == nullptr) {
    job_result_unavailable(result, TEXT_NO_LEGACY);
  } else if (ops->legacy_wallet_scan(ops->state, legacy->rows, JOB_RESULT_LEGACY_ROWS, &legacy->count,
                                     &legacy->counter_a, &legacy->counter_b) == CORE_CODE_DONE) {
    legacy->valid = 1;
  } else {
    job_result_fail(ops, result, nullptr, TEXT_LEGACY_FAILED, CORE_CODE_FAILED);
  }
  return result->status;
}

// Fills one balance row for each wallet, or a single row when no wallet list is to be had. With a
// list the job ends as DONE even if single wallets fail; those failures are gathered in
// wallets.failure_text, a field shared with job_run_wallets.
int32_t job_run_balance(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_BALANCE);
  if (ops->wallet_balance == nullptr) {
    job_result_unavailable(result, TEXT_NO_WALLET);
    return result->status;
  }
  JobResultBalances* balances = &result->balances;
  WalletRow wallets[CORE_WALLET_ROWS_MAX];
  int32_t count = 0;
  if (ops->wallets_list != nullptr && ops->wallets_list(ops->state, wallets, CORE_WALLET_ROWS_MAX, &count) == CORE_CODE_DONE &&
      count > 0) {
    for (int32_t w = 0; w < count && w < JOB_RESULT_BALANCE_ROWS; w++) {
      BalanceInfo* row = &balances->rows[w];
      std::memset(row, 0, sizeof *row);
      // Name and path are set before the balance call, so a wallet whose balance is unavailable
      // still shows up as a named row.
      str_copy_bounded(row->wallet_name, sizeof row->wallet_name, wallets[w].name);
      str_copy_bounded(row->wallet_path, sizeof row->wallet_path, wallets[w].path);
      if (ops->wallet_balance(ops->state, wallets[w].path, row) != CORE_CODE_DONE) {
        append_wallet_failure(result->wallets.failure_text, sizeof result->wallets.failure_text, wallets[w].name,
                              job_last_error_or(ops, TEXT_BALANCE_UNAVAILABLE));
      } else if (w == 0 && ops->wallet_show_coins != nullptr) {
        ops->wallet_show_coins(ops->state, wallets[w].path, row);
      }
      // Failed wallets count too, which keeps row w in step with wallet w.
      balances->row_count = w + 1;
    }
    balances->valid = 1;
    result->status = CORE_CODE_DONE;
    return result->status;
  }
  // Reached when wallets cannot be listed or there are none. The core is asked without a
  // particular wallet, and here a failure does fail the whole job, since there is no other row to
  // show.
  if (ops->wallet_balance(ops->state, "", &balances->rows[0]) != CORE_CODE_DONE) {
    job_result_fail(ops, result, nullptr, TEXT_BALANCE_FAILED, CORE_CODE_FAILED);
    return result->status;
  }
  if (ops->wallet_show_coins != nullptr)
    ops->wallet_show_coins(ops->state, balances->rows[0].wallet_path, &balances->rows[0]);
  balances->row_count = 1;
  balances->valid = 1;
  result->status = CORE_CODE_DONE;
  return result->status;
}

// Works out where a backup goes. A chosen folder that exists gets a new dated folder inside; any
// other path is passed on unchanged. It creates nothing itself, and returns false when no name is
// free or the path does not fit into out.
bool wallet_backup_destination(const char* chosen, int64_t now, char* out, size_t size) {
  if (chosen == nullptr || out == nullptr || size == 0) return false;
  struct stat st;
  // A missing path is the new folder itself; a file there is refused by the
  // backup as it stands.
  if (lstat(chosen, &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (std::strlen(chosen) >= size) return false;
    str_copy_bounded(out, size, chosen);
    return true;
  }
  const time_t when = static_cast<time_t>(now);
  struct tm day{};
  if (localtime_r(&when, &day) == nullptr) return false;
  char name[64];
  std::strftime(name, sizeof name, "Ombrix-wallet-backup-%Y-%m-%d", &day);
  // Drops one trailing slash, so "/media/usb/" and "/media/usb" lead to the same path. A lone "/"
  // is left alone.
  const size_t trim = std::strlen(chosen) > 1 && chosen[std::strlen(chosen) - 1] == '/' ? 1 : 0;
  // The first try has no number, the next ones end in -2, -3 and so on up to -99. If the plain
  // name and -2 exist, the third try with -3 is returned.
  for (int32_t n = 1; n < kBackupNamesPerDay; n++) {
    char suffix[16] = "";
    if (n > 1) std::snprintf(suffix, sizeof suffix, "-%d", static_cast<int>(n));
    const int written = std::snprintf(out, size, "%.*s/%s%s", static_cast<int>(std::strlen(chosen) - trim), chosen,
                                      name, suffix);
    // snprintf returns the length it would have needed, so a value of size or more means the path
    // was cut. A cut path would name a different folder, hence the refusal.
    if (written < 0 || static_cast<size_t>(written) >= size) return false;
    if (lstat(out, &st) != 0) return true;
  }
  return false;
}

// Runs the action, follows the background task if one was started, and finally reads the balances
// again. done is set on every path; ok is 1 only if status ended as DONE.
int32_t job_run_wallet_action(const CoreOps* ops, const WalletActionRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_WALLET_ACTION);
  // A folder chooser gives a folder that exists, which a backup refuses: it
  // goes into a new folder inside.
  WalletActionRequest backup;
  if (request->action == WALLET_ACTION_BACKUP) {
    backup = *request;
    if (!wallet_backup_destination(request->folder, static_cast<int64_t>(std::time(nullptr)), backup.folder,
                                   sizeof backup.folder)) {
      // The core has not been called at this point. The headline and the message get the same
      // text, as on the other failure paths.
      str_copy_bounded(result->wallet_action.output.headline, sizeof result->wallet_action.output.headline,
                       TEXT_BACKUP_NO_NAME);
      str_copy_bounded(result->message, sizeof result->message, TEXT_BACKUP_NO_NAME);
      result->wallet_action.output.action = static_cast<int32_t>(request->action);
      result->wallet_action.done = 1;
      result->status = CORE_CODE_REFUSED;
      return result->status;
    }
    // From here on request points at the local copy, which is why backup is declared at function
    // level and not inside this block. The caller's request stays unchanged.
    request = &backup;
  }
  JobResultWalletAction* action = &result->wallet_action;
  WalletActionResult* output = &action->output;
  output->action = static_cast<int32_t>(request->action);
  if (ops->wallet_action == nullptr) {
    job_result_unavailable(result, TEXT_NO_WALLET);
    action->done = 1;
    return result->status;
  }
  CoreCode code = ops->wallet_action(ops->state, request, output);
  if (code != CORE_CODE_DONE) {
    // A headline written by the operation takes precedence over the last error. This path returns
    // without reading balances.
    if (output->headline[0] == '\0')
      str_copy_bounded(output->headline, sizeof output->headline, job_last_error_or(ops, TEXT_WALLET_ACTION_FAILED));
    str_copy_bounded(result->message, sizeof result->message, output->headline);
    result->status = code;
    action->done = 1;
    return result->status;
  }
  result->status = CORE_CODE_DONE;
  // The range test depends on the order of the enumerators: an action added between these two
  // would be polled as well. For these actions output->path is what task_status is asked with, so
  // an empty path means there is nothing to follow.
  bool task_started = request->action >= WALLET_ACTION_DEPOSIT_FILES && request->action <= WALLET_ACTION_LOCKER_DOWNLOAD &&
                      output->path[0] != '\0' && ops->task_status != nullptr;
  if (task_started) {
    std::unique_ptr<TaskStatus> task(new (std::nothrow) TaskStatus());
    int64_t waited = 0;
    // If the TaskStatus cannot be allocated the loop is skipped, and the result keeps what the
    // action call returned.
    while (task) {
      if (waited >= kWalletTaskGiveUpMs) {
        // Giving up is not a failure: status stays DONE, and the headline says that the task goes
        // on in the core.
        str_copy_bounded(output->headline, sizeof output->headline, TEXT_STILL_RUNNING);
        break;
      }
      const CoreCode read = ops->task_status(ops->state, output->path, task.get());
      // No such task: the core finished the action before answering (an
      // in-process deposit leaves its receipt here), so its texts stand.
      if (read == CORE_CODE_NOT_FOUND) break;
      // A failed read is taken as temporary and tried again after the longer wait. It counts
      // toward the limit, so a task that can never be read also ends the loop.
      if (read != CORE_CODE_DONE) {
        job_sleep(kWalletTaskReadFailedWaitMs);
        waited += kWalletTaskReadFailedWaitMs;
        continue;
      }
      // Each poll replaces the headline, so the last message that was not empty is the one that
      // remains.
      if (task->message[0] != '\0') str_copy_bounded(output->headline, sizeof output->headline, task->message);
      if (task->state == kTaskFinished || task->state == kTaskFailed) {
        if (task->result[0] != '\0') wallet_task_result_summary(task->result, output->detail, sizeof output->detail);
        if (task->state == kTaskFailed) {
          // Only a failure needs a fallback here, because the headline is copied to message
          // further down.
          if (output->headline[0] == '\0') str_copy_bounded(output->headline, sizeof output->headline, TEXT_CORE_FAILED);
          result->status = CORE_CODE_FAILED;
        }
        break;
      }
      job_sleep(kWalletTaskRunningWaitMs);
      waited += kWalletTaskRunningWaitMs;
    }
  }
  action->ok = result->status == CORE_CODE_DONE ? 1 : 0;
  action->done = 1;
  // job_run_balance starts by clearing the result it is given, so it gets one of its own; passing
  // result would erase the outcome of the action. Only the balances and the failure text are taken
  // over. If this refresh fails, the action's status is not changed.
  std::unique_ptr<JobResult> scratch(new (std::nothrow) JobResult());
  if (scratch && job_run_balance(ops, scratch.get()) == CORE_CODE_DONE) {
    result->balances = scratch->balances;
    std::memcpy(result->wallets.failure_text, scratch->wallets.failure_text, sizeof result->wallets.failure_text);
  }
  if (result->status != CORE_CODE_DONE) {
    action->ok = 0;
    str_copy_bounded(result->message, sizeof result->message, output->headline);
  }
  return result->status;
}

// ---------------------------------------------------------------------------
// Directory

int32_t job_run_directory_lookup(const CoreOps* ops, const char* address, JobResult* result) {
  job_result_begin(result, JOB_KIND_DIRECTORY_LOOKUP);
  JobResultDirectory* directory = &result->directory;
  str_copy_bounded(directory->address, sizeof directory->address, address);
  uint32_t serial = 0;
  int32_t class_code = -1;
  // The address is checked before the operation table, so an unusable address gives NOT_FOUND even
  // in a client without a directory.
  if (address == nullptr ||
      mailbox_address_parse(address, &serial, &class_code, nullptr, 0, nullptr, 0) != 1 || class_code < 0) {
    str_copy_bounded(result->message, sizeof result->message, TEXT_NO_IDENTITY_YET);
    result->status = CORE_CODE_NOT_FOUND;
    return result->status;
  }
  if (ops->directory_user_get == nullptr) {
    job_result_unavailable(result, TEXT_NO_DIRECTORY);
    return result->status;
  }
  CoreCode code = ops->directory_user_get(ops->state, class_code, serial, &directory->record, result->message,
                                          sizeof result->message);
  // An address that is not registered is a proper answer, not a failure: the job ends as DONE with
  // valid 1 and found 0. The record and the message are cleared so that nothing from the call is
  // left in them.
  if (code == CORE_CODE_NOT_FOUND) {
    std::memset(&directory->record, 0, sizeof directory->record);
    directory->found = 0;
    result->message[0] = '\0';
    code = CORE_CODE_DONE;
  } else if (code != CORE_CODE_DONE) {
    job_failure_text(ops, result->message, TEXT_LOOKUP_FAILED, result->message, sizeof result->message);
    result->status = code;
    return result->status;
  } else {
    directory->found = directory->record.registered;
  }
  directory->valid = 1;
  // Filled in after both outcomes, so that even the cleared record of an unregistered address says
  // which address it is for.
  directory->record.denomination = class_code;
  directory->record.serial_number = serial;
  result->status = CORE_CODE_DONE;
  return result->status;
}

// Variant of job_run_directory_lookup that asks only directory_local_lookup. It accepts a null ops
// or address and writes no message; answered_locally marks its results, including those that found
// nothing.
int32_t directory_lookup_direct(const CoreOps* ops, const char* address, JobResult* result) {
  job_result_begin(result, JOB_KIND_DIRECTORY_LOOKUP);
  JobResultDirectory* directory = &result->directory;
  directory->answered_locally = 1;
  result->status = CORE_CODE_NOT_FOUND;
  if (address == nullptr) return result->status;
  str_copy_bounded(directory->address, sizeof directory->address, address);
  uint32_t serial = 0;
  int32_t class_code = -1;
  if (ops == nullptr || ops->directory_local_lookup == nullptr ||
      mailbox_address_parse(address, &serial, &class_code, nullptr, 0, nullptr, 0) != 1 || class_code < 0)
    return result->status;
  // The code of the local lookup becomes the status as it is, so here NOT_FOUND stays NOT_FOUND
  // and valid stays 0, unlike in the full lookup.
  result->status = ops->directory_local_lookup(ops->state, class_code, serial, &directory->record);
  if (result->status == CORE_CODE_DONE) {
    directory->valid = 1;
    directory->found = directory->record.registered;
  }
  return result->status;
}

int32_t job_run_directory_post(const CoreOps* ops, const DirectoryProfile* profile, JobResult* result) {
  job_result_begin(result, JOB_KIND_DIRECTORY_POST);
  JobResultDirectory* directory = &result->directory;
  if (ops->directory_profile_post == nullptr) {
    str_copy_bounded(directory->post_text, sizeof directory->post_text, TEXT_NO_DIRECTORY);
    result->status = CORE_CODE_UNAVAILABLE;
  } else {
    int32_t nodes = 0;
    CoreCode code =
        ops->directory_profile_post(ops->state, profile, &nodes, directory->post_text, sizeof directory->post_text);
    if (code == CORE_CODE_DONE) {
      // A known node count replaces any text from the core: nodes 18 gives "Saved to 18 of 25
      // KALDU servers". With a count of 0 the core's text is kept, or "Saved." is used if there is
      // none.
      if (nodes > 0) std::snprintf(directory->post_text, sizeof directory->post_text, "Saved to %d of 25 KALDU servers", nodes);
      else if (directory->post_text[0] == '\0') str_copy_bounded(directory->post_text, sizeof directory->post_text, TEXT_POST_SAVED);
      directory->valid = 1;
      // The record now stands in the directory, on the nodes that stored it.
      directory->record = *profile;
      directory->record.registered = 1;
      // Without a count, pass_count keeps the value that came with the profile.
      if (nodes > 0) directory->record.pass_count = nodes;
      directory->found = 1;
      directory->nodes_saved = nodes;
    } else {
      job_failure_text(ops, directory->post_text, TEXT_POST_FAILED, directory->post_text, sizeof directory->post_text);
    }
    result->status = code;
  }
  directory->post_done = 1;
  str_copy_bounded(result->message, sizeof result->message, directory->post_text);
  return result->status;
}

// Splits the query at its first blank into two search words: "  anna  maria smith" gives first
// "anna" and second "maria smith". A query without blanks leaves second empty, and a null query
// leaves both empty.
int32_t job_run_directory_search(const CoreOps* ops, const char* query, JobResult* result) {
  job_result_begin(result, JOB_KIND_DIRECTORY_SEARCH);
  char first[64] = "", second[128] = "";
  if (query != nullptr) {
    while (*query == ' ') query++;
    const char* blank = std::strchr(query, ' ');
    if (blank != nullptr) {
      size_t length = static_cast<size_t>(blank - query);
      // Cuts the first word to 63 characters, leaving room for the terminator, since memcpy does
      // not add one.
      if (length > sizeof first - 1) length = sizeof first - 1;
      std::memcpy(first, query, length);
      first[length] = '\0';
      while (*blank == ' ') blank++;
      str_copy_bounded(second, sizeof second, blank);
    } else {
      str_copy_bounded(first, sizeof first, query);
    }
  }
  if (ops->directory_search == nullptr) {
    job_result_unavailable(result, TEXT_NO_DIRECTORY);
    return result->status;
  }
  JobResultDirectorySearch* search = &result->directory_search;
  CoreCode code = ops->directory_search(ops->state, first, second, search->rows, JOB_RESULT_SEARCH_ROWS,
                                        &search->row_count, result->message, sizeof result->message);
  // A search without hits still counts as valid, with row_count telling that there are none.
  if (code == CORE_CODE_DONE) search->valid = 1;
  else job_failure_text(ops, result->message, TEXT_SEARCH_DIR_FAILED, result->message, sizeof result->message);
  result->status = code;
  return result->status;
}
