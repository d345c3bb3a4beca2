/*
 * Answers a core operations table from data held in a ScriptedCore, so that jobs can run against
 * results a test chose. scripted_core_fill points the table at the s_ functions; each of them goes
 * through enter, which logs the call, holds it while its slot is blocked and then picks the canned
 * answer, after which the function adds the slot's own data. The usual order for a test is to set
 * the data, fill the table, block a slot, start the job, wait until the call has entered, look at
 * the state and release. One mutex and one condition variable in the core carry both the arrivals
 * and the releases.
 */
#include "gui/scripted_core_test_support.h"

#include "gui/frame_test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/job_requests.h"
#include "gui/job_system.h"
#include "gui/ui_dispatch.h"

namespace {

// Valid only for the pointer that scripted_core_fill stored as the table's state or gave to the
// server handler.
ScriptedCore* core_of(void* state) { return static_cast<ScriptedCore*>(state); }

// Logs the call (and, through `record`, its request, so a test that saw the
// call entered also sees what it carried), then holds it while the slot is
// blocked. Answers the slot's canned answer, its text written to (text, size)
// when given; a failure also becomes the last error text.
ScriptedAnswer enter(void* state, const char* slot, char* text = nullptr, size_t size = 0,
                     const std::function<void(ScriptedCore*)>& record = nullptr) {
  ScriptedCore* core = core_of(state);
  ScriptedAnswer answer;
  {
    std::unique_lock<std::mutex> hold(core->lock);
    // Runs with the mutex held, so a recorder must not lock it again: std::mutex is not recursive.
    if (record) record(core);
    core->calls.push_back(slot);
    core->entered[slot]++;
    // Signalled before the wait below, so scripted_core_wait_entered can see a call that is still
    // held.
    core->changed.notify_all();
    // The wait gives up the mutex while it sleeps, which lets the test read the log and release
    // the slot. A slot that was never blocked gets a 0 entry from the lookup and passes at once.
    core->changed.wait(hold, [&] { return core->blocked[slot] == 0; });
    // Looked up after the hold, so the answer is the one in place at release, not at entry.
    // Without an entry the default stands: DONE and no text.
    auto it = core->answers.find(slot);
    if (it != core->answers.end()) answer = it->second;
  }
  // Done for every code, so a successful call can carry text too.
  if (text != nullptr && size > 0) str_copy_bounded(text, size, answer.text.c_str());
  return answer;
}

// Copies one page of rows starting at `offset`. With 5 rows, offset 3 and max 10 it copies 2; an
// offset at or past the end gives DONE with a count of 0. On a refusal `count` is left unwritten.
template <typename Row>
CoreCode copy_rows(const std::vector<Row>& source, size_t offset, Row* rows, int32_t max, int32_t* count) {
  if (rows == nullptr || count == nullptr || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  for (size_t i = offset; i < source.size() && *count < max; i++) rows[(*count)++] = source[i];
  return CORE_CODE_DONE;
}

// The answer to `slot`, with `*out` the core's `field` as it stands after the
// call was let through.
template <typename T>
CoreCode answer_with(void* state, const char* slot, char* text, size_t text_size, T* out, T ScriptedCore::*field) {
  // enter has dropped the mutex by the time it returns, so it is taken again to read the field.
  // The field is copied out for a failure code too.
  ScriptedAnswer a = enter(state, slot, text, text_size);
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  *out = core->*field;
  return a.code;
}

// Guards the index into the core's folders array: -1 and GUI_FOLDER_COUNT are both out of range.
bool folder_ok(int32_t folder) { return folder >= 0 && folder < GUI_FOLDER_COUNT; }

CoreCode s_status_summary(void* state, StatusSummary* out) {
  ScriptedAnswer a = enter(state, "status_summary");
  // The summary is all zero whatever the code, so a test can only steer the code.
  std::memset(out, 0, sizeof *out);
  return a.code;
}

CoreCode s_identity_get(void* state, IdentityInfo* out) {
  ScriptedAnswer a = enter(state, "identity_get");
  // On a failure the caller's record keeps what it held before.
  if (a.code == CORE_CODE_DONE) *out = core_of(state)->identity;
  return a.code;
}

CoreCode s_folder_counts(void* state, FolderCountRow* rows, int32_t max, int32_t* count) {
  ScriptedAnswer a = enter(state, "folder_counts");
  if (a.code != CORE_CODE_DONE) return a.code;
  return copy_rows(core_of(state)->folder_rows, 0, rows, max, count);
}

CoreCode s_messages_list(void* state, int32_t folder, MessageRow* rows, int32_t max, int32_t* count) {
  ScriptedAnswer a = enter(state, "messages_list");
  // A canned failure takes precedence over the refusal of a bad folder.
  if (a.code != CORE_CODE_DONE || !folder_ok(folder)) return a.code != CORE_CODE_DONE ? a.code : CORE_CODE_REFUSED;
  return copy_rows(core_of(state)->folders[folder], 0, rows, max, count);
}

// The unnamed sort argument is ignored: rows come in the order the test stored them.
CoreCode s_messages_list_sorted(void* state, int32_t folder, int32_t offset, int32_t, MessageRow* rows, int32_t max,
                                int32_t* count) {
  ScriptedAnswer a = enter(state, "messages_list_sorted");
  if (a.code != CORE_CODE_DONE) return a.code;
  if (!folder_ok(folder) || offset < 0) return CORE_CODE_REFUSED;
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);  // message_action may change the folder
  return copy_rows(core->folders[folder], static_cast<size_t>(offset), rows, max, count);
}

// Neither the filter nor the text narrows the rows; the text is only logged. A folder of 50 rows
// read at offset 40 with max 20 gives a count of 10 and a total of 50.
CoreCode s_messages_query(void* state, int32_t folder, int32_t offset, const MessageFilter*, const char* text,
                          MessageRow* rows, int32_t max, int32_t* count, int32_t* total) {
  // Set before the call can be held or fail, so -1 remains whenever no total was worked out.
  if (total != nullptr) *total = -1;
  // The text is copied into the log at entry, with null logged as an empty string, so a test can
  // check it while the call is still held.
  ScriptedAnswer a = enter(state, "messages_query", nullptr, 0,
                           [text](ScriptedCore* core) { core->list_texts.push_back(text != nullptr ? text : ""); });
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  if (a.code != CORE_CODE_DONE) return a.code;
  if (!folder_ok(folder) || offset < 0) return CORE_CODE_REFUSED;
  if (total != nullptr) *total = static_cast<int32_t>(core->folders[folder].size());
  return copy_rows(core->folders[folder], static_cast<size_t>(offset), rows, max, count);
}

CoreCode s_send_message(void* state, const ComposeRecord* form, char* task_id, size_t task_id_size, char* text,
                        size_t text_size) {
  // The whole form is copied at entry, before any hold, and failed sends are logged as well.
  ScriptedAnswer a =
      enter(state, "send_message", text, text_size, [form](ScriptedCore* core) { core->sent.push_back(*form); });
  ScriptedCore* core = core_of(state);
  // Only a send that was taken hands out the task id; otherwise the id is passed as empty.
  str_copy_bounded(task_id, task_id_size, a.code == CORE_CODE_DONE ? core->send_task_id.c_str() : "");
  return a.code;
}

CoreCode s_task_status(void* state, const char*, TaskStatus* out) {
  ScriptedAnswer a = enter(state, "task_status");
  if (a.code != CORE_CODE_DONE) return a.code;
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  // With nothing queued the task is unknown, even though the slot's own answer was DONE.
  if (core->task_reads.empty()) return CORE_CODE_NOT_FOUND;
  std::pair<CoreCode, TaskStatus> read = core->task_reads.front();
  // The last read stays in the queue and repeats: a queue of A, B answers A, B, B and so on.
  if (core->task_reads.size() > 1) core->task_reads.pop_front();
  *out = read.second;
  // The entry's own code is returned, and its status has been written even when that code is a
  // failure.
  return read.first;
}

CoreCode s_send_cancel(void* state, const char*, char* text, size_t text_size) {
  return enter(state, "send_cancel", text, text_size).code;
}

CoreCode s_send_task_state(void* state, const char*, int32_t* cancellable, int32_t* durable) {
  ScriptedAnswer a = enter(state, "send_task_state");
  *cancellable = core_of(state)->task_cancellable;
  *durable = core_of(state)->task_durable;
  return a.code;
}

// The unnamed outputs are never written, so a caller sees in them whatever it put there.
CoreCode s_send_pending_text(void* state, const char*, ComposeRecord* record, char* text, size_t text_size, char*,
                             int32_t*, int32_t*, int32_t*) {
  // Entered before the check below, so an unscripted call is still logged and counted.
  ScriptedAnswer a = enter(state, "send_pending_text", text, text_size);
  // Unscripted: the send has no durable record.
  if (!core_of(state)->answers.count("send_pending_text")) return CORE_CODE_NOT_FOUND;
  if (record != nullptr) *record = core_of(state)->pending_record;
  return a.code;
}

CoreCode s_send_error_text(void* state, const char*, char* text, size_t text_size) {
  return enter(state, "send_error_text", text, text_size).code;
}

CoreCode s_draft_save(void* state, const ComposeRecord*, uint64_t* draft_id, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "draft_save", text, text_size);
  // The same id for every save, also for one that fails.
  if (draft_id != nullptr) *draft_id = 77;
  return a.code;
}

CoreCode s_message_get(void* state, uint64_t id, MessageDetail* out) {
  ScriptedAnswer a = enter(state, "message_get");
  std::memset(out, 0, sizeof *out);
  out->id = id;
  // Message 12 reads "message 12" here but "subject 12" in a row from scripted_message, so a test
  // can tell the loaded detail from the list row.
  std::snprintf(out->subject, sizeof out->subject, "message %llu", static_cast<unsigned long long>(id));
  return a.code;
}

CoreCode s_attachment_download(void* state, uint64_t, int64_t, const char*, const char*,
                               CoreAttachmentProgressFn progress, void* user, char* path, size_t path_size,
                               char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "attachment_download", text, text_size);
  // Reports progress once, at 50 of 100. A callback that returns 0 stops the download with
  // NOT_FOUND before the path is written, and this wins over the canned code.
  if (progress != nullptr && progress(user, 50, 100) == 0) return CORE_CODE_NOT_FOUND;
  // Only a name is handed out; no file is created here.
  str_copy_bounded(path, path_size, "/tmp/scripted-attachment");
  return a.code;
}

CoreCode s_message_action(void* state, const MessageActionRequest* request, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "message_action", text, text_size,
                           [request](ScriptedCore* core) { core->actions.push_back(*request); });
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  if (a.code != CORE_CODE_DONE) return a.code;
  // Counts every logged action, including those that a canned failure turned away: with 3, the
  // 3rd, 6th and 9th fail. It comes before the mailbox is touched, so the message of a failed
  // action stays as it was.
  if (core->bulk_fail_every > 0 && core->actions.size() % static_cast<size_t>(core->bulk_fail_every) == 0)
    return CORE_CODE_FAILED;
  // A moved message just leaves its folder; it is not added to another one.
  bool removes = request->action == MESSAGE_ACTION_DELETE || request->action == MESSAGE_ACTION_TRASH ||
                 request->action == MESSAGE_ACTION_MOVE;
  // The first row with the id ends the search. Returning right after the erase also keeps the loop
  // from going on with shifted indexes.
  for (auto& folder : core->folders) {
    for (size_t i = 0; i < folder.size(); i++) {
      if (folder[i].id != request->message_id) continue;
      // A nonzero value marks the message read and 0 marks it unread again.
      if (request->action == MESSAGE_ACTION_READ) folder[i].unread = request->value ? 0 : 1;
      if (removes) folder.erase(folder.begin() + static_cast<long>(i));
      return CORE_CODE_DONE;
    }
  }
  // Reached only when no folder holds the id, so a message wins over a notice with the same id.
  auto& notices = core->trashed;
  for (size_t i = 0; i < notices.size(); i++) {
    if (notices[i].id == request->message_id && removes) {
      notices.erase(notices.begin() + static_cast<long>(i));
      return CORE_CODE_DONE;
    }
  }
  // An id found nowhere still counts as done, and so does a notice with an action that removes
  // nothing.
  return CORE_CODE_DONE;
}

CoreCode s_trashed_tells_list(void* state, int32_t offset, CoreNotificationRow* rows, int32_t max, int32_t* count,
                              int32_t* total) {
  if (total != nullptr) *total = -1;
  ScriptedAnswer a = enter(state, "trashed_tells_list");
  if (a.code != CORE_CODE_DONE) return a.code;
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  if (total != nullptr) *total = static_cast<int32_t>(core->trashed.size());
  // A negative offset is read as 0 here, while the message lists refuse it.
  return copy_rows(core->trashed, static_cast<size_t>(std::max(offset, 0)), rows, max, count);
}

CoreCode s_trashed_tells_list_ex(void* state, int32_t offset, int32_t oldest_first, CoreNotificationRow* rows,
                                 int32_t max, int32_t* count, int32_t* total) {
  if (total != nullptr) *total = -1;
  ScriptedAnswer a = enter(state, "trashed_tells_list_ex");
  if (a.code != CORE_CODE_DONE) return a.code;
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  // A copy is reversed, so the stored list stays newest first for later calls. The offset applies
  // after the reversal: for stored notices 3, 2, 1, oldest first from offset 1 gives 2, 3.
  std::vector<CoreNotificationRow> order = core->trashed;
  if (oldest_first) std::reverse(order.begin(), order.end());
  if (total != nullptr) *total = static_cast<int32_t>(order.size());
  return copy_rows(order, static_cast<size_t>(std::max(offset, 0)), rows, max, count);
}

CoreCode s_notifications_list(void* state, CoreNotificationRow* rows, int32_t max, int32_t* count) {
  ScriptedAnswer a = enter(state, "notifications_list");
  if (a.code != CORE_CODE_DONE) return a.code;
  return copy_rows(core_of(state)->pending_notices, 0, rows, max, count);
}

// Hits: the Inbox rows whose subject holds the query.
CoreCode s_messages_search(void* state, const char* query, MessageRow* rows, int32_t max, int32_t* count) {
  // Turns a null query into an empty one, which strstr finds in every subject, so all Inbox rows
  // are hits. The match is case sensitive.
  const std::string text = query != nullptr ? query : "";
  ScriptedAnswer a =
      enter(state, "messages_search", nullptr, 0, [&text](ScriptedCore* core) { core->search_texts.push_back(text); });
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  if (a.code != CORE_CODE_DONE) return a.code;
  std::vector<MessageRow> hits;
  for (const MessageRow& row : core->folders[GUI_FOLDER_INBOX])
    if (std::strstr(row.subject, text.c_str()) != nullptr) hits.push_back(row);
  return copy_rows(hits, 0, rows, max, count);
}

CoreCode s_draft_create(void* state, const char*, const char*, char* text, size_t text_size) {
  return enter(state, "draft_create", text, text_size).code;
}

CoreCode s_contacts_list(void* state, int32_t, ContactRow* rows, int32_t max, int32_t* count) {
  ScriptedAnswer a = enter(state, "contacts_list");
  // Bad arguments are refused after the call was logged, and ahead of the canned code. A valid
  // call finds no contacts.
  if (rows == nullptr || count == nullptr || max < 1) return CORE_CODE_REFUSED;
  *count = 0;
  return a.code;
}

// On success the caller gets a calloc block of 4 zeroed entries and becomes its owner, since no
// pointer to it is kept here. On a failure it gets null and 0.
CoreCode s_contacts_index(void* state, ContactIndexEntry** entries, int32_t* count) {
  ScriptedAnswer a = enter(state, "contacts_index");
  *entries = nullptr;
  *count = 0;
  if (a.code != CORE_CODE_DONE) return a.code;
  *entries = static_cast<ContactIndexEntry*>(std::calloc(4, sizeof(ContactIndexEntry)));
  *count = 4;
  return CORE_CODE_DONE;
}

CoreCode s_contact_create(void* state, const ContactInput*, char* text, size_t text_size) {
  return enter(state, "contact_create", text, text_size).code;
}

CoreCode s_contact_delete(void* state, uint32_t, char* text, size_t text_size) {
  return enter(state, "contact_delete", text, text_size).code;
}

CoreCode s_contact_favorite(void* state, uint32_t, int32_t, char* text, size_t text_size) {
  return enter(state, "contact_favorite", text, text_size).code;
}

CoreCode s_address_never_ask(void* state, const AddressRef*, char* text, size_t text_size) {
  return enter(state, "address_never_ask", text, text_size).code;
}

CoreCode s_wallets_list(void* state, WalletRow* rows, int32_t max, int32_t* count) {
  ScriptedAnswer a = enter(state, "wallets_list");
  if (a.code != CORE_CODE_DONE) return a.code;
  return copy_rows(core_of(state)->wallets, 0, rows, max, count);
}

CoreCode s_wallet_transactions(void* state, const WalletRow* wallet, int32_t, TransactionRow* rows, int32_t max,
                               int32_t* count) {
  ScriptedAnswer a = enter(state, "wallet_transactions");
  if (a.code != CORE_CODE_DONE) return a.code;
  // Only rows whose wallet_name equals the wallet's name exactly are kept; the unnamed int32_t
  // argument plays no part.
  std::vector<TransactionRow> mine;
  for (const TransactionRow& row : core_of(state)->transactions)
    if (std::strcmp(row.wallet_name, wallet->name) == 0) mine.push_back(row);
  return copy_rows(mine, 0, rows, max, count);
}

CoreCode s_receipts_list(void* state, const char*, CoreReceiptName*, int32_t, int32_t* count) {
  ScriptedAnswer a = enter(state, "receipts_list");
  *count = 0;
  return a.code;
}

CoreCode s_receipt_get(void* state, const char*, const char*, char* content, size_t content_size, char* text,
                       size_t text_size) {
  ScriptedAnswer a = enter(state, "receipt_get", text, text_size);
  // The content is the same for each receipt and is written for a failure too, so only the code
  // tells them apart.
  str_copy_bounded(content, content_size, "{}");
  return a.code;
}

CoreCode s_wallet_balance(void* state, const char* path, BalanceInfo* out) {
  ScriptedAnswer a = enter(state, "wallet_balance");
  // Cleared first, so that nothing but the path asked for and the fixed total is set, whatever the
  // code.
  std::memset(out, 0, sizeof *out);
  str_copy_bounded(out->wallet_path, sizeof out->wallet_path, path);
  out->total_value = 1240;
  return a.code;
}

CoreCode s_wallet_show_coins(void* state, const char*, BalanceInfo* out) {
  ScriptedAnswer a = enter(state, "wallet_show_coins");
  // Changes just this field, unlike wallet_balance, which clears the record; a balance the caller
  // already holds in `out` survives.
  out->breakdown.line_count = 1;
  return a.code;
}

CoreCode s_wallet_action(void* state, const WalletActionRequest* request, WalletActionResult* out) {
  ScriptedAnswer a =
      enter(state, "wallet_action", nullptr, 0, [request](ScriptedCore* core) { core->wallet_requests.push_back(*request); });
  std::memset(out, 0, sizeof *out);
  out->action = static_cast<int32_t>(request->action);
  // The slot has no text buffer, so a failure's canned text travels as the headline. A success
  // puts send_task_id in the path, the same string that send_message hands out.
  if (a.code == CORE_CODE_DONE) str_copy_bounded(out->path, sizeof out->path, core_of(state)->send_task_id.c_str());
  else str_copy_bounded(out->headline, sizeof out->headline, a.text.c_str());
  return a.code;
}

CoreCode s_legacy_wallet_scan(void* state, LegacyWalletRow* rows, int32_t max, int32_t* count, int32_t* programs,
                              int32_t* further) {
  ScriptedAnswer a = enter(state, "legacy_wallet_scan");
  ScriptedCore* core = core_of(state);
  *count = 0;
  // The programs seen are reported even when the scan fails, while the rows are copied only on
  // success.
  if (programs) *programs = core->legacy_programs;
  if (further) *further = 0;
  if (a.code != CORE_CODE_DONE) return a.code;
  return copy_rows(core->legacy_rows, 0, rows, max, count);
}

CoreCode s_directory_user_get(void* state, int32_t, uint64_t, DirectoryUser* out, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "directory_user_get", text, text_size);
  *out = core_of(state)->directory_user;
  return a.code;
}

// Shares its record with directory_user_get, so a test can give the two slots different codes but
// not different users.
CoreCode s_directory_local_lookup(void* state, int32_t, uint64_t, DirectoryUser* out) {
  ScriptedAnswer a = enter(state, "directory_local_lookup");
  *out = core_of(state)->directory_user;
  return a.code;
}

CoreCode s_directory_profile_post(void* state, const DirectoryProfile*, int32_t* nodes, char* text,
                                  size_t text_size) {
  // The node count is written after the hold and whatever the code, so a failed post can still
  // report stored nodes.
  ScriptedAnswer a = enter(state, "directory_profile_post", text, text_size);
  *nodes = core_of(state)->nodes_stored;
  return a.code;
}

CoreCode s_directory_search(void* state, const char*, const char*, DirectorySearchRow*, int32_t, int32_t* count,
                            char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "directory_search", text, text_size);
  *count = 0;
  return a.code;
}

CoreCode s_status_snapshot(void* state, SetupStatus* out, char* text, size_t text_size) {
  // Goes through answer_with for its locked read, because setup_action may change setup_status
  // from another call.
  return answer_with(state, "status_snapshot", text, text_size, out, &ScriptedCore::setup_status);
}

CoreCode s_setup_action(void* state, const SetupActionRequest* request, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "setup_action", text, text_size,
                           [request](ScriptedCore* core) { core->setup_requests.push_back(*request); });
  ScriptedCore* core = core_of(state);
  std::lock_guard<std::mutex> hold(core->lock);
  // Only a lock that succeeded shows in the next status_snapshot; other actions are logged without
  // changing the status.
  if (a.code == CORE_CODE_DONE && request->action == SETUP_ACTION_LOCK_NOW) core->setup_status.login_required = 1;
  return a.code;
}

CoreCode s_sync_now(void* state, int32_t* downloaded) {
  ScriptedAnswer a = enter(state, "sync_now");
  // The count is the same at every call and is reported for a failed sync too.
  if (downloaded != nullptr) *downloaded = core_of(state)->sync_new_messages;
  return a.code;
}

CoreCode s_update_check(void* state, UpdateInfo* out, char* text, size_t text_size) {
  return answer_with(state, "update_check", text, text_size, out, &ScriptedCore::update_info);
}

CoreCode s_update_download(void* state, char* task_id, size_t task_id_size, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "update_download", text, text_size);
  // Unlike send_message, this hands out the task id even when the answer is a failure.
  str_copy_bounded(task_id, task_id_size, core_of(state)->send_task_id.c_str());
  return a.code;
}

CoreCode s_hyl_list_get(void* state, CoreHylListEntry*, int32_t, int32_t* count, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "hyl_list_get", text, text_size);
  *count = 0;
  return a.code;
}

CoreCode s_hyl_list_set(void* state, int32_t, uint32_t, const char*, char* text, size_t text_size) {
  return enter(state, "hyl_list_set", text, text_size).code;
}

CoreCode s_hyl_list_remove(void* state, int32_t, uint32_t, char* text, size_t text_size) {
  return enter(state, "hyl_list_remove", text, text_size).code;
}

CoreCode s_support_bundle(void* state, char* path, size_t path_size, char* text, size_t text_size) {
  ScriptedAnswer a = enter(state, "support_bundle", text, text_size);
  // A fixed path; no archive is written there.
  str_copy_bounded(path, path_size, "/tmp/scripted-support.zip");
  return a.code;
}

CoreCode s_server_handler(void* context, const ServerOpRequest*, ServerOpReply* reply) {
  // `context` is the core given at registration, so server calls share the log, blocks and answers
  // of the other slots under the name "server_handler".
  ScriptedAnswer a = enter(context, "server_handler");
  *reply = core_of(context)->server_reply;
  return a.code;
}

}  // namespace

void scripted_core_fill(ScriptedCore* core, CoreOps* ops) {
  // Must come first: it makes every slot not assigned below null, and it would wipe anything set
  // earlier.
  std::memset(ops, 0, sizeof *ops);
  ops->state = core;
  ops->status_summary = s_status_summary;
  ops->identity_get = s_identity_get;
  ops->folder_counts = s_folder_counts;
  ops->messages_list = s_messages_list;
  ops->messages_list_sorted = s_messages_list_sorted;
  ops->messages_query = s_messages_query;
  ops->send_message = s_send_message;
  ops->task_status = s_task_status;
  ops->send_cancel = s_send_cancel;
  ops->send_task_state = s_send_task_state;
  ops->send_pending_text = s_send_pending_text;
  ops->send_error_text = s_send_error_text;
  ops->draft_save = s_draft_save;
  ops->message_get = s_message_get;
  ops->attachment_download = s_attachment_download;
  ops->contacts_list = s_contacts_list;
  ops->contacts_index = s_contacts_index;
  ops->contact_create = s_contact_create;
  ops->contact_delete = s_contact_delete;
  ops->contact_favorite = s_contact_favorite;
  ops->address_never_ask = s_address_never_ask;
  ops->wallets_list = s_wallets_list;
  ops->wallet_transactions = s_wallet_transactions;
  ops->receipts_list = s_receipts_list;
  ops->receipt_get = s_receipt_get;
  ops->wallet_balance = s_wallet_balance;
  ops->wallet_show_coins = s_wallet_show_coins;
  ops->wallet_action = s_wallet_action;
  ops->legacy_wallet_scan = s_legacy_wallet_scan;
  ops->directory_user_get = s_directory_user_get;
  ops->directory_local_lookup = s_directory_local_lookup;
  ops->directory_profile_post = s_directory_profile_post;
  ops->directory_search = s_directory_search;
  ops->status_snapshot = s_status_snapshot;
  ops->setup_action = s_setup_action;
  ops->message_action = s_message_action;
  ops->messages_search = s_messages_search;
  ops->notifications_list = s_notifications_list;
  ops->sync_now = s_sync_now;
  ops->draft_create = s_draft_create;
  ops->update_check = s_update_check;
  ops->update_download = s_update_download;
  ops->hyl_list_get = s_hyl_list_get;
  ops->hyl_list_set = s_hyl_list_set;
  ops->hyl_list_remove = s_hyl_list_remove;
  ops->support_bundle = s_support_bundle;
  // The flag is read once, here, so a test has to set it before filling the table.
  if (core->server_handler_set) core_ops_set_server_handler(ops, s_server_handler, core);
  ops->trashed_tells_list = s_trashed_tells_list;
  ops->trashed_tells_list_ex = s_trashed_tells_list_ex;
}

// Takes no lock, so call it before jobs run. The finished status goes to the back of task_reads:
// reads that are already queued are answered before it, and as the last entry it then repeats.
void scripted_core_send_finishes(ScriptedCore* core, const char* task_id) {
  core->send_task_id = task_id;
  core->sync_new_messages = 0;
  TaskStatus finished{};
  finished.state = 1;
  core->task_reads.push_back({CORE_CODE_DONE, finished});
}

// Holds calls that enter from now on; a call already past its wait in enter is not stopped.
void scripted_core_block(ScriptedCore* core, const std::string& slot) {
  std::lock_guard<std::mutex> hold(core->lock);
  core->blocked[slot] = 1;
}

void scripted_core_release(ScriptedCore* core, const std::string& slot) {
  std::lock_guard<std::mutex> hold(core->lock);
  core->blocked[slot] = 0;
  // Wakes everyone because callers of all slots and waiting tests share one condition variable;
  // those whose own condition is still false go back to sleep.
  core->changed.notify_all();
}

// `count` is the total since the core was made, not since the last block. After one earlier call,
// waiting for the next one needs 2.
bool scripted_core_wait_entered(ScriptedCore* core, const std::string& slot, int count) {
  std::unique_lock<std::mutex> hold(core->lock);
  return core->changed.wait_for(hold, std::chrono::seconds(20), [&] { return core->entered[slot] >= count; });
}

int scripted_core_calls(ScriptedCore* core, const std::string& slot) {
  std::lock_guard<std::mutex> hold(core->lock);
  // Includes calls that are still held, so a count of 1 does not mean that the call has returned.
  return core->entered[slot];
}

// Returns a copy, which the test can walk without the lock while jobs go on adding calls.
std::vector<std::string> scripted_core_log(ScriptedCore* core) {
  std::lock_guard<std::mutex> hold(core->lock);
  return core->calls;
}

// Sent and sort time are the same. Id 7 gives "subject 7", which is also what messages_search
// looks through, so a search for "subject 1" finds message 10 as well.
MessageRow scripted_message(uint64_t id, int32_t folder, int64_t sort_time, int32_t unread) {
  MessageRow row{};
  row.id = id;
  std::snprintf(row.subject, sizeof row.subject, "subject %llu", static_cast<unsigned long long>(id));
  row.sort_time = sort_time;
  row.sent_time = sort_time;
  row.unread = unread;
  row.gui_folder = folder;
  return row;
}

// Up to 20000 sleeps of at least 1 ms each, so it gives up after 20 seconds or more. The condition
// runs without the core's mutex held, so it may itself call scripted_core_calls or
// scripted_core_log.
bool scripted_eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last look, for a change that came during the final sleep.
  return done();
}

void scripted_frame(AppState* state, JobSystem* system, int32_t tick_ms) {
  frame_test_run(state, system, tick_ms);
}

// A slot in any state but FREE counts as busy, whatever stage its job has reached. The slots are
// read one after another, so the answer can be out of date if another thread submits meanwhile.
bool scripted_jobs_idle(JobSystem* system) {
  for (const JobSlot& slot : system->slots)
    if (slot.state.load() != JOB_STATE_FREE) return false;
  return true;
}
