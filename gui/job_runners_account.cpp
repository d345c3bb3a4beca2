// Runners of the account, directory, list, update, bulk, support and server
// kinds, and the helpers every runner shares.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/task_progress.h"

namespace {

constexpr int32_t kWalletTaskRunningWaitMs = 300;
constexpr int32_t kWalletTaskReadFailedWaitMs = 500;
constexpr int32_t kWalletTaskGiveUpMs = 300000;
constexpr int32_t kUpdatePollWaitMs = 1000;
constexpr int32_t kUpdatePollsMax = 600;
constexpr int32_t kTaskFinished = 1;
constexpr int32_t kTaskFailed = 2;
constexpr int32_t kReceiptNamesMax = 64;
constexpr int32_t kBulkKeysMax = 1024;
constexpr int32_t kBulkPassesMax = 10000;
constexpr int32_t kBulkPageRows = 16;
constexpr int32_t kTrashedNoticeRows = 64;
constexpr size_t kJoinTextSize = 256 * 1024;
constexpr int32_t kSupportAttachmentsMax = 3;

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
#define TEXT_CORE_FAILED "The operation failed in core"
#define TEXT_STILL_RUNNING "Still running in core; check the transaction log later"
#define TEXT_NO_DIRECTORY "This client has no directory"
#define TEXT_NO_IDENTITY_YET "No Ombrix identity available yet"
#define TEXT_LOOKUP_FAILED "directory lookup failed"
#define TEXT_POST_FAILED "directory post failed"
#define TEXT_POST_SAVED "Saved."
#define TEXT_SEARCH_DIR_FAILED "directory search failed"
#define TEXT_NO_SETUP_STATUS "This client has no setup status"
#define TEXT_SETUP_STATUS_FAILED "setup status failed"
#define TEXT_NO_SETUP_ACTIONS "This client has no setup actions"
#define TEXT_SETUP_ACTION_FAILED "setup action failed"
#define TEXT_NO_MESSAGE_ACTIONS "This client cannot change messages"
#define TEXT_MESSAGE_ACTION_FAILED "message action failed"
#define TEXT_NO_SEARCH "This client cannot search"
#define TEXT_SEARCH_FAILED "search failed"
#define TEXT_PENDING_FAILED "pending list failed"
#define TEXT_SYNC_FAILED "inbox sync failed"
#define TEXT_NO_UPDATE_CHECK "This client cannot check for updates"
#define TEXT_UPDATE_CHECK_FAILED "update check failed"
#define TEXT_NO_UPDATE_DOWNLOAD "This client cannot download updates"
#define TEXT_UPDATE_DOWNLOAD_FAILED "update download failed"
#define TEXT_UPDATE_STILL_RUNNING "The download is still running in core; check again later"
#define TEXT_NO_BULK "This client cannot run bulk operations"
#define TEXT_NO_JOIN "Join needs bodies and drafts on this client"
#define TEXT_BULK_FAILED "Bulk operation failed"
#define TEXT_NOTHING_TO_DO "Nothing to do"
#define TEXT_NO_LISTS "This client has no lists"
#define TEXT_TOO_MANY_FILES "Send logs allows at most 3 extra files. Remove files or send them separately."
#define TEXT_NO_SUPPORT_ZIP "This client cannot build a support ZIP"
#define TEXT_ZIP_NO_SEND "ZIP created but this client cannot send mail"
#define TEXT_SUPPORT_SUBJECT "Ombrix support package"
#define TEXT_SUPPORT_BODY "Automatic Ombrix support package."
#define TEXT_SUPPORT_SENT "Support package sent. Thank you."
#define TEXT_SUPPORT_QUEUED "Support message queued. Check Sent before sending another copy."
#define TEXT_NO_SERVER_OPS "Server management is not available from this backend yet."
#define TEXT_BAD_SERVER_LIST "Invalid server list from backend."

void fail(const CoreOps* ops, JobResult* result, const char* slot_text, const char* fixed, int32_t status) {
  job_failure_text(ops, slot_text, fixed, result->message, sizeof result->message);
  result->status = status;
}

void unavailable(JobResult* result, const char* text) {
  str_copy_bounded(result->message, sizeof result->message, text);
  result->status = CORE_CODE_UNAVAILABLE;
}

// Appends "name: text" to a wallet failure text, "; " between entries.
void append_wallet_failure(char* out, size_t size, const char* name, const char* text) {
  size_t used = std::strlen(out);
  if (used + 1 >= size) return;
  // A long list is cut at the field's end.
  if (std::snprintf(out + used, size - used, "%s%s: %s", used > 0 ? "; " : "", name, text) < 0) out[used] = '\0';
}

const char* last_error_or(const CoreOps* ops, const char* fixed) {
  const char* last = core_ops_last_error(ops);
  return last[0] != '\0' ? last : fixed;
}

// ---------------------------------------------------------------------------
// Contacts

ContactInput contact_input_of(const ContactRecord* contact) {
  ContactInput input{};
  input.serial_number = static_cast<int64_t>(contact->serial_number);
  input.denomination = contact->class_code;
  str_copy_bounded(input.class_text, sizeof input.class_text, mailbox_class_word(contact->class_code));
  str_copy_bounded(input.first_name, sizeof input.first_name, contact->first_name);
  str_copy_bounded(input.last_name, sizeof input.last_name, contact->last_name);
  str_copy_bounded(input.description, sizeof input.description, contact->note);
  return input;
}

void contacts_listing(const CoreOps* ops, int32_t parameter, int32_t count, JobResult* result) {
  JobResultContacts* contacts = &result->contacts;
  contacts->parameter = parameter;
  contacts->valid = 1;
  contacts->row_count = count;
  result->status = CORE_CODE_DONE;
  if (ops->contacts_index == nullptr) return;
  ContactIndexEntry* entries = nullptr;
  int32_t size = 0;
  if (ops->contacts_index(ops->state, &entries, &size) == CORE_CODE_DONE) {
    contacts->index = entries;
    contacts->index_size = size;
    return;
  }
  std::free(entries);
  contacts->valid = 0;
  fail(ops, result, nullptr, TEXT_CONTACT_INDEX_FAILED, CORE_CODE_FAILED);
}

CoreCode contacts_read(const CoreOps* ops, JobResult* result, int32_t* count) {
  return ops->contacts_list(ops->state, 0, result->contacts.rows, JOB_RESULT_CONTACT_ROWS, count);
}

CoreCode contact_change(const CoreOps* ops, int32_t kind, const ContactRecord* contact, char* text, size_t size) {
  switch (kind) {
    case JOB_KIND_CONTACT_SAVE: {
      if (ops->contact_create == nullptr) return CORE_CODE_UNAVAILABLE;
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
      AddressRef address{static_cast<int64_t>(contact->serial_number), contact->class_code};
      return ops->address_never_ask(ops->state, &address, text, size);
    }
    default: return CORE_CODE_REFUSED;
  }
}

// ---------------------------------------------------------------------------
// Wallets

void mark_receipts(const CoreOps* ops, const WalletRow& wallet, int32_t first, JobResult* result) {
  if (ops->receipts_list == nullptr) return;
  std::unique_ptr<CoreReceiptName[]> names(new (std::nothrow) CoreReceiptName[kReceiptNamesMax]);
  if (!names) return;
  int32_t count = 0;
  if (ops->receipts_list(ops->state, wallet.path, names.get(), kReceiptNamesMax, &count) != CORE_CODE_DONE) return;
  JobResultWallets* wallets = &result->wallets;
  for (int32_t row = first; row < wallets->row_count; row++) {
    const char* task = wallets->rows[row].task_id;
    if (task[0] == '\0') continue;
    char with_json[96];
    std::snprintf(with_json, sizeof with_json, "%s.json", task);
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

// ---------------------------------------------------------------------------
// Bulk operations

enum BulkAction { BULK_ACT_NONE, BULK_ACT_DELETE, BULK_ACT_TRASH, BULK_ACT_READ, BULK_ACT_UNREAD, BULK_ACT_INBOX,
                  BULK_ACT_ARCHIVE };

BulkAction bulk_action_of(int32_t operation) {
  switch (operation) {
    case BULK_EMPTY_TRASH: case BULK_DELETE_KEYS: return BULK_ACT_DELETE;
    case BULK_FOLDER_TO_TRASH: case BULK_SENDER_TO_TRASH: case BULK_PICKED_TRASH: return BULK_ACT_TRASH;
    case BULK_FOLDER_READ: case BULK_SENDER_READ: case BULK_PICKED_READ: return BULK_ACT_READ;
    case BULK_PICKED_UNREAD: return BULK_ACT_UNREAD;
    case BULK_RESTORE_TRASH: case BULK_PICKED_RESTORE: return BULK_ACT_INBOX;
    case BULK_SENDER_ARCHIVE: case BULK_PICKED_ARCHIVE: return BULK_ACT_ARCHIVE;
    default: return BULK_ACT_NONE;
  }
}

const char* bulk_verb(int32_t operation) {
  switch (bulk_action_of(operation)) {
    case BULK_ACT_DELETE: return "Deleted";
    case BULK_ACT_TRASH: return "Moved";
    case BULK_ACT_READ: return "Marked read";
    case BULK_ACT_INBOX: return "Restored";
    case BULK_ACT_ARCHIVE: return "Archived";
    case BULK_ACT_UNREAD: return "Marked unread";
    default: return "Changed";
  }
}

bool bulk_repeats(int32_t operation) {
  return operation >= BULK_EMPTY_TRASH && operation <= BULK_SENDER_ARCHIVE;
}

bool bulk_picked(int32_t operation) { return operation >= BULK_PICKED_TRASH && operation <= BULK_PICKED_RESTORE; }

struct BulkKeys {
  uint64_t keys[kBulkKeysMax];
  int32_t count = 0;
  bool add(uint64_t key) {
    if (count >= kBulkKeysMax) return false;
    keys[count++] = key;
    return true;
  }
};

// Collects the pass's keys: the picked keys, or the folder read page after
// page until 1,024 keys are held or the folder ends (plus the trashed
// notices for the Trash operations).
CoreCode bulk_collect(const CoreOps* ops, const BulkRequest* request, BulkKeys* keys) {
  keys->count = 0;
  int32_t operation = request->operation;
  if (bulk_picked(operation)) {
    int32_t count = request->key_count < 0 ? 0 : (request->key_count > APP_BULK_KEYS ? APP_BULK_KEYS : request->key_count);
    for (int32_t i = 0; i < count; i++)
      if (request->keys[i] != 0) keys->add(request->keys[i]);
    return CORE_CODE_DONE;
  }
  bool by_sender = operation >= BULK_SENDER_TO_TRASH && operation <= 11;
  bool unread_only = operation == BULK_FOLDER_READ || operation == BULK_SENDER_READ;
  MessageRow rows[kBulkPageRows];
  for (int32_t page = 0; keys->count < kBulkKeysMax; page++) {
    int32_t count = 0;
    CoreCode code = ops->messages_list_sorted(ops->state, request->folder, page * kBulkPageRows, 0, rows,
                                              kBulkPageRows, &count);
    if (code != CORE_CODE_DONE) return code;
    for (int32_t i = 0; i < count && keys->count < kBulkKeysMax; i++) {
      const MessageRow& row = rows[i];
      if (row.draft) continue;
      if (by_sender && std::strcmp(row.sender_address, request->sender_address) != 0) continue;
      if (unread_only && !row.unread) continue;
      keys->add(row.id);
    }
    if (count < kBulkPageRows) break;
  }
  if ((operation == BULK_EMPTY_TRASH || operation == BULK_RESTORE_TRASH) && ops->trashed_tells_list != nullptr) {
    std::unique_ptr<NoticeRow[]> notices(new (std::nothrow) NoticeRow[kTrashedNoticeRows]);
    if (!notices) return CORE_CODE_NO_MEMORY;
    int32_t offset = 0;
    while (keys->count < kBulkKeysMax) {
      int32_t count = 0, total = -1;
      if (ops->trashed_tells_list(ops->state, offset, notices.get(), kTrashedNoticeRows, &count, &total) !=
              CORE_CODE_DONE ||
          count <= 0)
        break;
      for (int32_t i = 0; i < count && keys->add(notices[i].id); i++) {}
      offset += count;
      if (total >= 0 && offset >= total) break;
    }
  }
  return CORE_CODE_DONE;
}

MessageActionRequest bulk_message_action(int32_t operation, int32_t folder, uint64_t key) {
  MessageActionRequest action{};
  action.message_id = key;
  action.current_gui_folder = folder;
  switch (bulk_action_of(operation)) {
    case BULK_ACT_DELETE: action.action = MESSAGE_ACTION_DELETE; break;
    case BULK_ACT_TRASH: action.action = MESSAGE_ACTION_TRASH; action.target_gui_folder = GUI_FOLDER_TRASH; break;
    case BULK_ACT_READ: action.action = MESSAGE_ACTION_READ; action.value = 1; break;
    case BULK_ACT_UNREAD: action.action = MESSAGE_ACTION_READ; action.value = 0; break;
    case BULK_ACT_INBOX: action.action = MESSAGE_ACTION_MOVE; action.target_gui_folder = GUI_FOLDER_INBOX; break;
    case BULK_ACT_ARCHIVE: action.action = MESSAGE_ACTION_MOVE; action.target_gui_folder = GUI_FOLDER_ARCHIVE; break;
    default: break;
  }
  return action;
}

void bulk_folder_counts(const CoreOps* ops, JobResult* result) {
  int32_t count = 0;
  if (ops->folder_counts != nullptr &&
      ops->folder_counts(ops->state, result->folders.rows, CORE_FOLDER_ROWS_MAX, &count) == CORE_CODE_DONE)
    result->folders.row_count = count;
}

void bulk_done_text(JobResult* result, int32_t operation, int32_t done, int32_t failed) {
  JobResultBulk* bulk = &result->bulk;
  if (failed > 0) {
    std::snprintf(bulk->text, sizeof bulk->text, "%d done, %d failed", done, failed);
    result->status = CORE_CODE_FAILED;
    return;
  }
  if (bulk->text[0] == '\0') {
    bool to_trash = bulk_action_of(operation) == BULK_ACT_TRASH;
    std::snprintf(bulk->text, sizeof bulk->text, "%s %d message%s%s", bulk_verb(operation), done,
                  done == 1 ? "" : "s", to_trash ? " to Trash" : "");
  }
  result->status = CORE_CODE_DONE;
}

void bulk_join(const CoreOps* ops, const BulkRequest* request, const BulkKeys& keys, JobResult* result) {
  JobResultBulk* bulk = &result->bulk;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kJoinTextSize]);
  std::unique_ptr<MessageDetail> detail(new (std::nothrow) MessageDetail());
  if (ops->message_get == nullptr || ops->draft_create == nullptr || !text || !detail) {
    str_copy_bounded(bulk->text, sizeof bulk->text, TEXT_NO_JOIN);
    result->status = CORE_CODE_UNAVAILABLE;
    return;
  }
  text[0] = '\0';
  size_t used = 0;
  int32_t joined = 0, failed = 0;
  for (int32_t i = 0; i < keys.count; i++) {
    if (ops->message_get(ops->state, keys.keys[i], detail.get()) != CORE_CODE_DONE) {
      failed++;
      continue;
    }
    std::string piece = "=== " + std::string(detail->from) + " <" + detail->sender_address + "> | " +
                        detail->time_label + " | " + detail->subject + " ===\n" + detail->body + "\n\n";
    if (used + piece.size() + 1 > kJoinTextSize) break;
    std::memcpy(text.get() + used, piece.c_str(), piece.size() + 1);
    used += piece.size();
    joined++;
  }
  if (joined == 0) {
    result->status = CORE_CODE_NOT_FOUND;
    str_copy_bounded(bulk->text, sizeof bulk->text, keys.count > 0 ? TEXT_BULK_FAILED : TEXT_NOTHING_TO_DO);
    return;
  }
  char subject[256];
  std::snprintf(subject, sizeof subject, "Joined mail from %s (%d messages)",
                request->sender_name[0] != '\0' ? request->sender_name : request->sender_address, joined);
  CoreCode code = ops->draft_create(ops->state, subject, text.get(), bulk->text, sizeof bulk->text);
  if (code != CORE_CODE_DONE) {
    result->status = code;
    if (bulk->text[0] == '\0') str_copy_bounded(bulk->text, sizeof bulk->text, TEXT_BULK_FAILED);
    return;
  }
  bulk->text[0] = '\0';
  for (int32_t i = 0; i < keys.count; i++) {
    MessageActionRequest action = bulk_message_action(BULK_SENDER_TO_TRASH, request->folder, keys.keys[i]);
    char discarded[JOB_RESULT_TEXT_SIZE];
    if (ops->message_action(ops->state, &action, discarded, sizeof discarded) != CORE_CODE_DONE) failed++;
  }
  bulk->messages_done = joined;
  bulk_done_text(result, BULK_SENDER_JOIN, joined, failed);
}

void bulk_passes(const CoreOps* ops, const BulkRequest* request, BulkKeys* keys, JobResult* result) {
  JobResultBulk* bulk = &result->bulk;
  int32_t operation = request->operation;
  int32_t done = 0, failed = 0;
  for (int32_t pass = 0; pass < kBulkPassesMax; pass++) {
    CoreCode code = bulk_collect(ops, request, keys);
    if (code != CORE_CODE_DONE) {
      result->status = code;
      fail(ops, result, nullptr, TEXT_BULK_FAILED, code);
      str_copy_bounded(bulk->text, sizeof bulk->text, result->message);
      return;
    }
    if (operation == BULK_SENDER_JOIN) {
      bulk_join(ops, request, *keys, result);
      return;
    }
    if (keys->count == 0 || bulk_action_of(operation) == BULK_ACT_NONE) break;
    int32_t acted = 0;
    failed = 0;  // failures are counted afresh in each pass
    for (int32_t i = 0; i < keys->count; i++) {
      MessageActionRequest action = bulk_message_action(operation, request->folder, keys->keys[i]);
      char discarded[JOB_RESULT_TEXT_SIZE];
      if (ops->message_action(ops->state, &action, discarded, sizeof discarded) == CORE_CODE_DONE) {
        done++;
        acted++;
      } else {
        failed++;
      }
    }
    // Another pass only while the folder may hold more than one collection:
    // the last one was full and changed something.
    if (!bulk_repeats(operation) || keys->count < kBulkKeysMax || acted == 0) break;
  }
  bulk->messages_done = done;
  bulk_done_text(result, operation, done, failed);
}

// ---------------------------------------------------------------------------
// Support package

void build_support_record(const ComposeRecord* form, const char* zip_path, ComposeRecord* out) {
  std::memset(out, 0, sizeof *out);
  str_copy_bounded(out->to, sizeof out->to, SUPPORT_MAILBOX_ADDRESS);
  str_copy_bounded(out->subject, sizeof out->subject, TEXT_SUPPORT_SUBJECT);
  bool has_body = form != nullptr && form->body[0] != '\0';
  str_copy_bounded(out->body, sizeof out->body, has_body ? form->body : TEXT_SUPPORT_BODY);
  int32_t count = 0;
  if (form != nullptr) {
    for (int32_t i = 0; i < form->attachment_count && i < CORE_MAX_ATTACHMENTS - 1; i++)
      str_copy_bounded(out->attachment_paths[count++], sizeof out->attachment_paths[0], form->attachment_paths[i]);
  }
  str_copy_bounded(out->attachment_paths[count++], sizeof out->attachment_paths[0], zip_path);
  out->attachment_count = count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared

void job_result_begin(JobResult* result, int32_t kind) {
  std::memset(static_cast<void*>(result), 0, sizeof *result);
  result->kind = kind;
}

void job_failure_text(const CoreOps* ops, const char* slot_text, const char* fixed, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  if (slot_text != nullptr && slot_text[0] != '\0') {
    if (slot_text != out) str_copy_bounded(out, size, slot_text);
    return;
  }
  str_copy_bounded(out, size, last_error_or(ops, fixed));
}

void job_result_free(JobResult* result) {
  if (result == nullptr) return;
  std::free(result->contacts.index);
  delete result;
}

// ---------------------------------------------------------------------------
// Contacts

int32_t job_run_contacts(const CoreOps* ops, int32_t kind, int32_t parameter, const ContactRecord* contact,
                         JobResult* result) {
  job_result_begin(result, kind);
  JobResultContacts* contacts = &result->contacts;
  int32_t count = 0;
  if (kind == JOB_KIND_CONTACT_LIST) {
    if (ops->contacts_list == nullptr || contacts_read(ops, result, &count) != CORE_CODE_DONE) {
      fail(ops, result, nullptr, TEXT_CONTACT_LIST_FAILED, CORE_CODE_FAILED);
      return result->status;
    }
    contacts_listing(ops, parameter, count, result);
    return result->status;
  }
  contacts->change_done = 1;
  if (contact == nullptr) {
    str_copy_bounded(result->message, sizeof result->message, TEXT_CONTACT_CHANGE_FAILED);
    result->status = CORE_CODE_REFUSED;
    return result->status;
  }
  CoreCode code = contact_change(ops, kind, contact, contacts->change_text, sizeof contacts->change_text);
  if (code == CORE_CODE_UNAVAILABLE && contacts->change_text[0] == '\0') {
    str_copy_bounded(contacts->change_text, sizeof contacts->change_text, TEXT_NO_CONTACTS);
    unavailable(result, TEXT_NO_CONTACTS);
    return result->status;
  }
  if (code != CORE_CODE_DONE) {
    if (contacts->change_text[0] == '\0')
      str_copy_bounded(contacts->change_text, sizeof contacts->change_text,
                       last_error_or(ops, code == CORE_CODE_UNAVAILABLE ? TEXT_NO_CONTACTS : TEXT_CONTACT_CHANGE_FAILED));
    str_copy_bounded(result->message, sizeof result->message, contacts->change_text);
    result->status = code;
    return result->status;
  }
  result->status = CORE_CODE_DONE;
  if (ops->contacts_list != nullptr && contacts_read(ops, result, &count) == CORE_CODE_DONE)
    contacts_listing(ops, parameter, count, result);
  return result->status;
}

// ---------------------------------------------------------------------------
// Wallets, receipts, balances

int32_t job_run_wallets(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_WALLETS);
  if (ops->wallets_list == nullptr || ops->wallet_transactions == nullptr) {
    unavailable(result, TEXT_NO_WALLETS);
    return result->status;
  }
  WalletRow wallets[CORE_WALLET_ROWS_MAX];
  int32_t wallet_count = 0;
  if (ops->wallets_list(ops->state, wallets, CORE_WALLET_ROWS_MAX, &wallet_count) != CORE_CODE_DONE) {
    fail(ops, result, nullptr, TEXT_WALLET_LIST_FAILED, CORE_CODE_FAILED);
    return result->status;
  }
  JobResultWallets* out = &result->wallets;
  out->wallet_count = wallet_count;
  for (int32_t w = 0; w < wallet_count && out->row_count < JOB_RESULT_TRANSACTION_ROWS; w++) {
    int32_t first = out->row_count, count = 0;
    CoreCode code = ops->wallet_transactions(ops->state, &wallets[w], CORE_TRANSACTION_ROWS_MAX, out->rows + first,
                                             JOB_RESULT_TRANSACTION_ROWS - first, &count);
    if (code != CORE_CODE_DONE) {
      append_wallet_failure(out->failure_text, sizeof out->failure_text, wallets[w].name,
                            last_error_or(ops, TEXT_LOG_NOT_READABLE));
      continue;
    }
    out->row_count = first + count;
    if (count > 0) mark_receipts(ops, wallets[w], first, result);
  }
  sort_transactions(out);
  out->valid = 1;
  result->status = CORE_CODE_DONE;
  return result->status;
}

int32_t job_run_receipt(const CoreOps* ops, const ReceiptRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_RECEIPT);
  JobResultReceipt* receipt = &result->receipt;
  str_copy_bounded(receipt->name, sizeof receipt->name, request->file_name);
  if (ops->receipt_get == nullptr) {
    unavailable(result, TEXT_NO_RECEIPTS);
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
  if (ops->legacy_wallet_scan == nullptr) {
    unavailable(result, TEXT_NO_LEGACY);
  } else if (ops->legacy_wallet_scan(ops->state, legacy->rows, JOB_RESULT_LEGACY_ROWS, &legacy->count,
                                     &legacy->counter_a, &legacy->counter_b) == CORE_CODE_DONE) {
    legacy->valid = 1;
  } else {
    fail(ops, result, nullptr, TEXT_LEGACY_FAILED, CORE_CODE_FAILED);
  }
  return result->status;
}

int32_t job_run_balance(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_BALANCE);
  if (ops->wallet_balance == nullptr) {
    unavailable(result, TEXT_NO_WALLET);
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
      str_copy_bounded(row->wallet_name, sizeof row->wallet_name, wallets[w].name);
      str_copy_bounded(row->wallet_path, sizeof row->wallet_path, wallets[w].path);
      if (ops->wallet_balance(ops->state, wallets[w].path, row) != CORE_CODE_DONE) {
        append_wallet_failure(result->wallets.failure_text, sizeof result->wallets.failure_text, wallets[w].name,
                              last_error_or(ops, TEXT_BALANCE_UNAVAILABLE));
      } else if (w == 0 && ops->wallet_show_coins != nullptr) {
        ops->wallet_show_coins(ops->state, wallets[w].path, row);
      }
      balances->row_count = w + 1;
    }
    balances->valid = 1;
    result->status = CORE_CODE_DONE;
    return result->status;
  }
  if (ops->wallet_balance(ops->state, "", &balances->rows[0]) != CORE_CODE_DONE) {
    fail(ops, result, nullptr, TEXT_BALANCE_FAILED, CORE_CODE_FAILED);
    return result->status;
  }
  if (ops->wallet_show_coins != nullptr)
    ops->wallet_show_coins(ops->state, balances->rows[0].wallet_path, &balances->rows[0]);
  balances->row_count = 1;
  balances->valid = 1;
  result->status = CORE_CODE_DONE;
  return result->status;
}

int32_t job_run_wallet_action(const CoreOps* ops, const WalletActionRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_WALLET_ACTION);
  JobResultWalletAction* action = &result->wallet_action;
  WalletActionResult* output = &action->output;
  output->action = static_cast<int32_t>(request->action);
  if (ops->wallet_action == nullptr) {
    unavailable(result, TEXT_NO_WALLET);
    action->done = 1;
    return result->status;
  }
  CoreCode code = ops->wallet_action(ops->state, request, output);
  if (code != CORE_CODE_DONE) {
    if (output->headline[0] == '\0')
      str_copy_bounded(output->headline, sizeof output->headline, last_error_or(ops, TEXT_WALLET_ACTION_FAILED));
    str_copy_bounded(result->message, sizeof result->message, output->headline);
    result->status = code;
    action->done = 1;
    return result->status;
  }
  result->status = CORE_CODE_DONE;
  bool task_started = request->action >= WALLET_ACTION_DEPOSIT_FILES && request->action <= WALLET_ACTION_LOCKER_DOWNLOAD &&
                      output->path[0] != '\0' && ops->task_status != nullptr;
  if (task_started) {
    std::unique_ptr<TaskStatus> task(new (std::nothrow) TaskStatus());
    int64_t waited = 0;
    while (task) {
      if (waited >= kWalletTaskGiveUpMs) {
        str_copy_bounded(output->headline, sizeof output->headline, TEXT_STILL_RUNNING);
        break;
      }
      const CoreCode read = ops->task_status(ops->state, output->path, task.get());
      // No such task: the core finished the action before answering (an
      // in-process deposit leaves its receipt here), so its texts stand.
      if (read == CORE_CODE_NOT_FOUND) break;
      if (read != CORE_CODE_DONE) {
        job_sleep(kWalletTaskReadFailedWaitMs);
        waited += kWalletTaskReadFailedWaitMs;
        continue;
      }
      if (task->message[0] != '\0') str_copy_bounded(output->headline, sizeof output->headline, task->message);
      if (task->state == kTaskFinished || task->state == kTaskFailed) {
        if (task->result[0] != '\0') wallet_task_result_summary(task->result, output->detail, sizeof output->detail);
        if (task->state == kTaskFailed) {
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
  if (address == nullptr ||
      mailbox_address_parse(address, &serial, &class_code, nullptr, 0, nullptr, 0) != 1 || class_code < 0) {
    str_copy_bounded(result->message, sizeof result->message, TEXT_NO_IDENTITY_YET);
    result->status = CORE_CODE_NOT_FOUND;
    return result->status;
  }
  if (ops->directory_user_get == nullptr) {
    unavailable(result, TEXT_NO_DIRECTORY);
    return result->status;
  }
  CoreCode code = ops->directory_user_get(ops->state, class_code, serial, &directory->record, result->message,
                                          sizeof result->message);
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
  directory->record.denomination = class_code;
  directory->record.serial_number = serial;
  result->status = CORE_CODE_DONE;
  return result->status;
}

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
      if (nodes > 0) std::snprintf(directory->post_text, sizeof directory->post_text, "Saved to %d of 25 KALDU servers", nodes);
      else if (directory->post_text[0] == '\0') str_copy_bounded(directory->post_text, sizeof directory->post_text, TEXT_POST_SAVED);
      directory->valid = 1;
      // The record now stands in the directory, on the nodes that stored it.
      directory->record = *profile;
      directory->record.registered = 1;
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

int32_t job_run_directory_search(const CoreOps* ops, const char* query, JobResult* result) {
  job_result_begin(result, JOB_KIND_DIRECTORY_SEARCH);
  char first[64] = "", second[128] = "";
  if (query != nullptr) {
    while (*query == ' ') query++;
    const char* blank = std::strchr(query, ' ');
    if (blank != nullptr) {
      size_t length = static_cast<size_t>(blank - query);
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
    unavailable(result, TEXT_NO_DIRECTORY);
    return result->status;
  }
  JobResultDirectorySearch* search = &result->directory_search;
  CoreCode code = ops->directory_search(ops->state, first, second, search->rows, JOB_RESULT_SEARCH_ROWS,
                                        &search->row_count, result->message, sizeof result->message);
  if (code == CORE_CODE_DONE) search->valid = 1;
  else job_failure_text(ops, result->message, TEXT_SEARCH_DIR_FAILED, result->message, sizeof result->message);
  result->status = code;
  return result->status;
}

// ---------------------------------------------------------------------------
// Setup, message actions, search, notices, sync

int32_t job_run_setup_status(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_SETUP_STATUS);
  if (ops->status_snapshot == nullptr) {
    unavailable(result, TEXT_NO_SETUP_STATUS);
    return result->status;
  }
  CoreCode code = ops->status_snapshot(ops->state, &result->setup_status.status, result->message, sizeof result->message);
  if (code == CORE_CODE_DONE) result->setup_status.valid = 1;
  else job_failure_text(ops, result->message, TEXT_SETUP_STATUS_FAILED, result->message, sizeof result->message);
  result->status = code;
  return result->status;
}

int32_t job_run_setup_action(const CoreOps* ops, const SetupActionRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_SETUP_ACTION);
  JobResultSetupAction* action = &result->setup_action;
  action->action = static_cast<int32_t>(request->action);
  CoreCode code;
  if (ops->setup_action == nullptr) {
    str_copy_bounded(action->text, sizeof action->text, TEXT_NO_SETUP_ACTIONS);
    code = CORE_CODE_UNAVAILABLE;
  } else {
    code = ops->setup_action(ops->state, request, action->text, sizeof action->text);
    if (code != CORE_CODE_DONE)
      job_failure_text(ops, action->text, TEXT_SETUP_ACTION_FAILED, action->text, sizeof action->text);
  }
  action->done = 1;
  char discarded[JOB_RESULT_TEXT_SIZE];
  if (ops->status_snapshot != nullptr &&
      ops->status_snapshot(ops->state, &result->setup_status.status, discarded, sizeof discarded) == CORE_CODE_DONE)
    result->setup_status.valid = 1;
  if (code == CORE_CODE_DONE) result->message[0] = '\0';
  else str_copy_bounded(result->message, sizeof result->message, action->text);
  result->status = code;
  return result->status;
}

int32_t job_run_message_action(const CoreOps* ops, const MessageAction* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_MESSAGE_ACTION);
  JobResultMessageAction* action = &result->message_action;
  action->request = *request;
  result->page.folder = request->current_gui_folder;
  CoreCode code;
  if (ops->message_action == nullptr) {
    str_copy_bounded(action->text, sizeof action->text, TEXT_NO_MESSAGE_ACTIONS);
    code = CORE_CODE_UNAVAILABLE;
  } else {
    code = ops->message_action(ops->state, request, action->text, sizeof action->text);
    if (code != CORE_CODE_DONE)
      job_failure_text(ops, action->text, TEXT_MESSAGE_ACTION_FAILED, action->text, sizeof action->text);
  }
  action->done = 1;
  bulk_folder_counts(ops, result);
  if (code != CORE_CODE_DONE) str_copy_bounded(result->message, sizeof result->message, action->text);
  result->status = code;
  return result->status;
}

int32_t job_run_search(const CoreOps* ops, const char* text, JobResult* result) {
  job_result_begin(result, JOB_KIND_SEARCH);
  str_copy_bounded(result->search.query, sizeof result->search.query, text);
  if (ops->messages_search == nullptr) {
    unavailable(result, TEXT_NO_SEARCH);
    return result->status;
  }
  int32_t count = 0;
  CoreCode code = ops->messages_search(ops->state, result->search.query, result->page.rows, JOB_RESULT_PAGE_ROWS, &count);
  if (code == CORE_CODE_DONE) {
    result->search.valid = 1;
    result->page.row_count = count;
  } else {
    fail(ops, result, nullptr, TEXT_SEARCH_FAILED, code);
  }
  result->status = code;
  return result->status;
}

int32_t job_run_pending_list(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_PENDING_NOTICES);
  if (ops->notifications_list == nullptr) return result->status;
  CoreCode code = ops->notifications_list(ops->state, result->pending.rows, JOB_RESULT_NOTICE_ROWS, &result->pending.count);
  if (code == CORE_CODE_DONE) result->pending.valid = 1;
  else fail(ops, result, nullptr, TEXT_PENDING_FAILED, code);
  result->status = code;
  return result->status;
}

int32_t job_run_inbox_sync(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_INBOX_SYNC);
  if (ops->sync_now == nullptr) return result->status;
  CoreCode code = ops->sync_now(ops->state, &result->inbox_new_messages);
  if (code != CORE_CODE_DONE) fail(ops, result, nullptr, TEXT_SYNC_FAILED, code);
  result->status = code;
  return result->status;
}

// ---------------------------------------------------------------------------
// Updates

int32_t job_run_update_check(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_UPDATE_CHECK);
  JobResultUpdate* update = &result->update;
  if (ops->update_check == nullptr) {
    str_copy_bounded(update->text, sizeof update->text, TEXT_NO_UPDATE_CHECK);
    result->status = CORE_CODE_UNAVAILABLE;
  } else {
    CoreCode code = ops->update_check(ops->state, &update->info, update->text, sizeof update->text);
    if (code == CORE_CODE_DONE) update->check_valid = 1;
    else job_failure_text(ops, update->text, TEXT_UPDATE_CHECK_FAILED, update->text, sizeof update->text);
    result->status = code;
  }
  str_copy_bounded(result->message, sizeof result->message, update->text);
  return result->status;
}

int32_t job_run_update_download(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_UPDATE_DOWNLOAD);
  JobResultUpdate* update = &result->update;
  bool failed = true;
  if (ops->update_download == nullptr) {
    str_copy_bounded(update->text, sizeof update->text, TEXT_NO_UPDATE_DOWNLOAD);
    result->status = CORE_CODE_UNAVAILABLE;
  } else {
    char task_id[64] = "";
    CoreCode code = ops->update_download(ops->state, task_id, sizeof task_id, update->text, sizeof update->text);
    result->status = code;
    if (code != CORE_CODE_DONE) {
      job_failure_text(ops, update->text, TEXT_UPDATE_DOWNLOAD_FAILED, update->text, sizeof update->text);
    } else if (task_id[0] == '\0' || ops->task_status == nullptr) {
      failed = false;
    } else {
      std::unique_ptr<TaskStatus> task(new (std::nothrow) TaskStatus());
      bool ended = false;
      for (int32_t poll = 0; task && poll < kUpdatePollsMax && !ended; poll++) {
        if (ops->task_status(ops->state, task_id, task.get()) == CORE_CODE_DONE) {
          if (task->message[0] != '\0') str_copy_bounded(update->text, sizeof update->text, task->message);
          if (task->state == kTaskFinished) {
            ended = true;
            failed = false;
            break;
          }
          if (task->state == kTaskFailed) {
            ended = true;
            result->status = CORE_CODE_FAILED;
            break;
          }
        }
        job_sleep(kUpdatePollWaitMs);
      }
      if (!ended) {
        result->status = CORE_CODE_FAILED;
        str_copy_bounded(update->text, sizeof update->text, TEXT_UPDATE_STILL_RUNNING);
      }
    }
  }
  update->download_done = 1;
  if (ops->update_check != nullptr &&
      ops->update_check(ops->state, &update->info, result->message, sizeof result->message) == CORE_CODE_DONE) {
    update->check_valid = 1;
    result->message[0] = '\0';
  }
  if (failed) str_copy_bounded(result->message, sizeof result->message, update->text);
  return result->status;
}

// ---------------------------------------------------------------------------
// Bulk

int32_t job_run_bulk(const CoreOps* ops, const BulkRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_BULK);
  JobResultBulk* bulk = &result->bulk;
  bulk->request = *request;
  result->page.folder = request->folder;
  if (ops->messages_list_sorted == nullptr || ops->message_action == nullptr) {
    bulk->done = 1;
    str_copy_bounded(bulk->text, sizeof bulk->text, TEXT_NO_BULK);
    unavailable(result, TEXT_NO_BULK);
    return result->status;
  }
  std::unique_ptr<BulkKeys> keys(new (std::nothrow) BulkKeys());
  if (!keys) {
    result->status = CORE_CODE_NO_MEMORY;
    return result->status;
  }
  bulk_passes(ops, request, keys.get(), result);
  bulk->done = 1;
  bulk_folder_counts(ops, result);
  str_copy_bounded(result->message, sizeof result->message, bulk->text);
  return result->status;
}

// ---------------------------------------------------------------------------
// Lists

int32_t job_run_lists_get(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_LISTS);
  JobResultLists* lists = &result->lists;
  if (ops->hyl_list_get == nullptr) {
    str_copy_bounded(lists->text, sizeof lists->text, TEXT_NO_LISTS);
    unavailable(result, TEXT_NO_LISTS);
    return result->status;
  }
  CoreCode code = ops->hyl_list_get(ops->state, lists->entries, JOB_RESULT_LIST_ENTRIES, &lists->count, lists->text,
                                    sizeof lists->text);
  if (code == CORE_CODE_DONE) lists->valid = 1;
  else str_copy_bounded(result->message, sizeof result->message, lists->text);
  result->status = code;
  return result->status;
}

int32_t job_run_lists_change(const CoreOps* ops, const ListChangeRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_LIST_CHANGE);
  JobResultLists* lists = &result->lists;
  uint32_t serial = static_cast<uint32_t>(request->serial_number);
  CoreCode code;
  if (request->operation == 1) {
    code = ops->hyl_list_remove != nullptr
               ? ops->hyl_list_remove(ops->state, request->class_code, serial, lists->text, sizeof lists->text)
               : CORE_CODE_UNAVAILABLE;
  } else {
    char word[sizeof request->list_word + 1];
    std::memcpy(word, request->list_word, sizeof request->list_word);
    word[sizeof request->list_word] = '\0';
    code = ops->hyl_list_set != nullptr
               ? ops->hyl_list_set(ops->state, request->class_code, serial, word, lists->text, sizeof lists->text)
               : CORE_CODE_UNAVAILABLE;
  }
  lists->change_done = 1;
  char discarded[JOB_RESULT_TEXT_SIZE];
  if (ops->hyl_list_get != nullptr &&
      ops->hyl_list_get(ops->state, lists->entries, JOB_RESULT_LIST_ENTRIES, &lists->count, discarded,
                        sizeof discarded) == CORE_CODE_DONE)
    lists->valid = 1;
  if (code != CORE_CODE_DONE) str_copy_bounded(result->message, sizeof result->message, lists->text);
  result->status = code;
  return result->status;
}

// ---------------------------------------------------------------------------
// Support

int32_t support_package_send(const CoreOps* ops, const ComposeRecord* compose, JobResult* result) {
  JobResultSupport* support = &result->support;
  support->done = 1;
  if (ops->support_bundle == nullptr) {
    str_copy_bounded(support->text, sizeof support->text, TEXT_NO_SUPPORT_ZIP);
    return CORE_CODE_UNAVAILABLE;
  }
  CoreCode code = ops->support_bundle(ops->state, support->zip_path, sizeof support->zip_path, support->text,
                                      sizeof support->text);
  if (code != CORE_CODE_DONE) return code;
  if (ops->send_message == nullptr) {
    str_copy_bounded(support->text, sizeof support->text, TEXT_ZIP_NO_SEND);
    return CORE_CODE_UNAVAILABLE;
  }
  std::unique_ptr<ComposeRecord> record(new (std::nothrow) ComposeRecord());
  if (!record) return CORE_CODE_NO_MEMORY;
  build_support_record(compose, support->zip_path, record.get());
  support->text[0] = '\0';
  code = ops->send_message(ops->state, record.get(), result->send.task_id, sizeof result->send.task_id, support->text,
                           sizeof support->text);
  if (code != CORE_CODE_DONE) return code;
  if (result->send.task_id[0] != '\0') {
    str_copy_bounded(support->text, sizeof support->text, TEXT_SUPPORT_QUEUED);
    return CORE_CODE_BUSY;
  }
  if (support->text[0] == '\0') str_copy_bounded(support->text, sizeof support->text, TEXT_SUPPORT_SENT);
  return CORE_CODE_DONE;
}

int32_t job_run_support_package(const CoreOps* ops, const ComposeRecord* compose, JobResult* result) {
  job_result_begin(result, JOB_KIND_SUPPORT_PACKAGE);
  JobResultSupport* support = &result->support;
  if (compose != nullptr && compose->attachment_count > kSupportAttachmentsMax) {
    support->done = 1;
    str_copy_bounded(support->text, sizeof support->text, TEXT_TOO_MANY_FILES);
    result->status = CORE_CODE_REFUSED;
  } else {
    result->status = support_package_send(ops, compose, result);
  }
  support->done = 1;
  str_copy_bounded(result->message, sizeof result->message, support->text);
  return result->status;
}

// ---------------------------------------------------------------------------
// Server operations

void server_op_request_fill(const ServerRequest* request, ServerOpRequest* op) {
  op->kind = request->kind;
  op->expected_revision = request->server_id;
  str_copy_bounded(op->server_key, sizeof op->server_key, request->key);
  str_copy_bounded(op->address, sizeof op->address, request->address);
  str_copy_bounded(op->host, sizeof op->host, request->host);
  op->port = request->port;
  op->select = request->put_in_use;
  if (request->kind >= 7) {
    // The hosting kinds carry the panel's block; the value before the folder,
    // the alternate address and the further text stay empty.
    const ServerHostingStatus& h = request->hosting;
    str_copy_bounded(op->storage_folder, sizeof op->storage_folder, h.storage_folder);
    op->hosting_port = h.port;
    op->access = h.public_access;
    op->hosting_value_a = h.flags[0];
    op->hosting_value_b = h.flags[1];
    op->advertise = h.flags[2];
    str_copy_bounded(op->public_ip_override, sizeof op->public_ip_override, h.public_address_override);
    return;
  }
  op->acknowledged = request->force;
  if (request->force) op->acknowledged_assessment = request->assessment;
}

int32_t job_run_server_op(const CoreOps* ops, const ServerRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_SERVER_OP);
  JobResultServer* server = &result->server;
  if (ops->server_handler == nullptr) {
    str_copy_bounded(server->text, sizeof server->text, TEXT_NO_SERVER_OPS);
    result->status = CORE_CODE_NOT_FOUND;
  } else {
    std::unique_ptr<ServerOpRequest> op(new (std::nothrow) ServerOpRequest());
    if (!op) {
      result->status = CORE_CODE_NO_MEMORY;
    } else {
      server_op_request_fill(request, op.get());
      CoreCode code = ops->server_handler(ops->server_context, op.get(), &server->reply);
      str_copy_bounded(server->text, sizeof server->text, server->reply.message);
      ServerOpReply* reply = &server->reply;
      bool counts_bad = reply->registry_count < 0 || reply->registry_count > CORE_MAX_SERVER_ROWS ||
                        reply->discovered_count < 0 || reply->discovered_count > CORE_MAX_SERVER_ROWS;
      if (counts_bad) {
        // No applier may read past the 64 rows the reply holds.
        reply->registry_count = 0;
        reply->discovered_count = 0;
        if (code == CORE_CODE_DONE) {
          code = CORE_CODE_FAILED;
          str_copy_bounded(server->text, sizeof server->text, TEXT_BAD_SERVER_LIST);
        }
      }
      result->status = code;
    }
  }
  server->request_id = request->id;
  server->operation = request->kind;
  server->status = result->status;
  str_copy_bounded(result->message, sizeof result->message, server->text);
  return result->status;
}
