/*
 * Carries the outcome of a send from its durable owner row into its task file. The three entry
 * points that take the send-recovery mutex pick the rows (the unpublished ones, one by task id, or
 * published ones whose task runs again) and hand them to send_task_publish_one, which first brings
 * the task back and then reports the send as settled or still pending. A settled send also closes
 * its leftover stripe upload tasks before its row is marked published. The tell dispatch mutex
 * lives here too, behind three plain functions.
 */
#include "mail/send_publish.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/log.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "transfer/transfer_manager.h"

Mutex tell_dispatch_mutex;  // one tell dispatch at a time

namespace {

// One recovery pass at a time.
Mutex g_send_recovery OMBRIX_ACQUIRED_AFTER(tell_dispatch_mutex) OMBRIX_ACQUIRED_BEFORE(mail_db_connection_mutex);

// With the widest 32-bit counts the members take under 200 characters, so MEMBERS_SIZE cuts
// nothing. An incomplete line is at most 255 + 15 + 1535 = 1805 characters, so
// SEND_PUBLISH_LINE_SIZE (2048) adds no cut of its own.
enum { MEMBERS_SIZE = 512, MESSAGE_SIZE = 256, REFUSED_SIZE = 1536 };

// A missing task file is made again; a failed one runs again (progress kept),
// since the send it reports on is still being finished.
CoreResult bring_task_back(const char* task_id) {
  char status[TASK_STATUS_SIZE];
  CoreResult r = task_read_status(task_id, status, sizeof status, nullptr, nullptr, 0);
  if (r == RESULT_NOT_FOUND) return task_create(task_id, SEND_PUBLISH_RECOVERING_TEXT);
  if (r != RESULT_SUCCESS) return r;
  if (strcmp(status, TASK_STATUS_FAILED) == 0) return task_force_running(task_id, -1, SEND_PUBLISH_RECOVERING_TEXT);
  return RESULT_SUCCESS;
}

// The members come without braces: publish_settled wraps them itself for task_complete, while
// task_fail_with_data and task_update_running are given them bare.
void owner_members(const SendTaskOwnerRecord* owner, char* out, size_t size) {
  char guid_hex[33];
  hex_encode_upper(owner->guid, sizeof owner->guid, guid_hex);
  snprintf(out, size,
           "\"file_guid\":\"%s\",\"recipient_count\":%d,\"accepted_recipients\":%d,\"failed_recipients\":%d,"
           "\"pending_recipients\":%d,\"sent_finalized\":%s",
           guid_hex, owner->recipient_count, owner->sent, owner->failed, owner->pending,
           owner->done ? "true" : "false");
}

// The order lets a failed pass be repeated: the task record is written first, and if that fails
// the row is not marked, so the next pass lists it again.
CoreResult publish_settled(const SendTaskOwnerRecord* owner, const char* members) {
  char message[MESSAGE_SIZE];
  CoreResult r;
  if (owner->failed > 0) {
    // The line names who was not reached and why; the data lists them alone,
    // so that sending again goes only to them.
    char refused[REFUSED_SIZE], reasons[REFUSED_SIZE];
    send_refused_recipients(owner->guid, refused, sizeof refused, reasons, sizeof reasons);
    char line[SEND_PUBLISH_LINE_SIZE];
    snprintf(message, sizeof message, SEND_PUBLISH_INCOMPLETE_FORMAT, owner->sent, owner->recipient_count);
    if (reasons[0] != '\0') snprintf(line, sizeof line, "%s. " SEND_PUBLISH_NOT_REACHED_FORMAT, message, reasons);
    else snprintf(line, sizeof line, "%s", message);
    std::string data = members;
    // Without refused addresses the member is left out instead of being written empty.
    if (refused[0] != '\0') data += std::string(",\"" SEND_PUBLISH_REFUSED_MEMBER "\":\"") + refused + "\"";
    r = task_fail_with_data(owner->task_id, line, data.c_str());
  } else {
    // Two more bytes for the braces; MEMBERS_SIZE already counts the terminator.
    char data[MEMBERS_SIZE + 2];
    snprintf(data, sizeof data, "{%s}", members);
    snprintf(message, sizeof message, SEND_PUBLISH_SENT_FORMAT, owner->sent, owner->recipient_count);
    r = task_complete(owner->task_id, message, data);
  }
  if (r != RESULT_SUCCESS) return r;
  // Must follow the task write: the call reads this task's status back and does nothing until it
  // is final.
  send_stripe_tasks_end_as_final(owner->task_id, false, nullptr, 0);
  if (owner->published) return r;
  return send_task_owner_publish(owner->task_id);
}

// A finalised send waits on its notifications, any other on its Sent copy: with 2 of 3 accepted
// and done set, the text ends in "notification retries queued".
CoreResult publish_still_pending(const SendTaskOwnerRecord* owner, const char* members) {
  char message[MESSAGE_SIZE];
  snprintf(message, sizeof message, SEND_PUBLISH_PENDING_FORMAT, owner->sent, owner->recipient_count,
           owner->done ? SEND_PUBLISH_RETRIES_QUEUED_TEXT : SEND_PUBLISH_FINALIZATION_QUEUED_TEXT);
  return task_update_running(owner->task_id, SEND_PUBLISH_PENDING_PROGRESS, message, members);
}

// Null entries are passed over, and a count of 0 allows a null list, as publish_settled passes.
bool listed(const char* const* ids, size_t count, const char* id) {
  for (size_t i = 0; i < count; i++)
    if (ids[i] && strcmp(ids[i], id) == 0) return true;
  return false;
}

bool task_final(const char* status) {
  return strcmp(status, TASK_STATUS_SUCCESS) == 0 || strcmp(status, TASK_STATUS_FAILED) == 0 ||
         strcmp(status, TASK_STATUS_CANCELLED) == 0;
}

}  // namespace

void tell_dispatch_lock() { tell_dispatch_mutex.lock(); }
bool tell_dispatch_trylock() { return tell_dispatch_mutex.try_lock(); }
void tell_dispatch_unlock() { tell_dispatch_mutex.unlock(); }

// Takes no lock itself; the callers here hold g_send_recovery around it.
CoreResult send_task_publish_one(const SendTaskOwnerRecord* owner) {
  if (!owner || !task_id_is_valid(owner->task_id)) return RESULT_INVALID_PARAM;
  // Comes before either report, so that the report finds a task file that exists and is not marked
  // failed.
  CoreResult r = bring_task_back(owner->task_id);
  if (r != RESULT_SUCCESS) return r;
  char members[MEMBERS_SIZE];
  owner_members(owner, members, sizeof members);
  if (owner->done && owner->pending == 0) return publish_settled(owner, members);
  return publish_still_pending(owner, members);
}

CoreResult send_task_publish_pending() {
  MutexLock hold(g_send_recovery);
  // A failure here does not stop the pass, as rows already finalised can still be published; the
  // code is kept for the return value.
  CoreResult last = sent_intents_finish_all();
  if (last != RESULT_SUCCESS) log_warn(LOG_GEN, "Send recovery: finishing sent intents answered %d", last);
  SendTaskOwnerRecord* owners = nullptr;
  int count = 0;
  CoreResult r = send_task_owner_list(&owners, &count);
  if (r != RESULT_SUCCESS) return r;
  for (int i = 0; i < count; i++) {
    // One failing row does not hold up the rest; a later failure replaces an earlier code.
    r = send_task_publish_one(&owners[i]);
    if (r != RESULT_SUCCESS) {
      log_warn(LOG_GEN, "Send recovery: publishing task %s answered %d", owners[i].task_id, r);
      last = r;
    }
  }
  free(owners);
  return last;
}

CoreResult send_task_publish_task(const char* task_id) {
  if (!task_id_is_valid(task_id)) return RESULT_INVALID_PARAM;
  MutexLock hold(g_send_recovery);
  // The answer is not needed: the row read next says whether this send is finalised, and if it is
  // not, the task reports pending.
  sent_intents_finish_all();
  SendTaskOwnerRecord owner;
  const CoreResult r = send_task_owner_get(task_id, &owner);
  if (r != RESULT_SUCCESS) return r;
  return send_task_publish_one(&owner);
}

int send_task_republish_running() {
  MutexLock hold(g_send_recovery);
  SendTaskOwnerRecord* owners = nullptr;
  int count = 0;
  if (send_task_owner_list_published(&owners, &count) != RESULT_SUCCESS) return -1;
  int mended = 0;
  for (int i = 0; i < count; i++) {
    char status[TASK_STATUS_SIZE];
    // Rows whose task is missing, unreadable or not running are passed over, so a deleted task
    // file is not recreated here.
    if (task_read_status(owners[i].task_id, status, sizeof status, nullptr, nullptr, 0) != RESULT_SUCCESS ||
        strcmp(status, TASK_STATUS_RUNNING) != 0)
      continue;
    if (send_task_publish_one(&owners[i]) == RESULT_SUCCESS) {
      log_info(LOG_GEN, "Send recovery: task %s reports its settled send again", owners[i].task_id);
      mended++;
    }
  }
  free(owners);
  return mended;
}

int send_stripe_tasks_end(const char* send_task, bool left_open, const char* status, int progress,
                          const char* message, const char* const* keep_ids, size_t keep_count) {
  if (!send_task || !status || !message) return 0;
  ObjectTransfer* stripes = nullptr;
  size_t count = 0;
  if (transfer_list_by_parent(send_task, &stripes, &count) != RESULT_SUCCESS) return 0;
  int ended = 0;
  for (size_t i = 0; i < count; i++) {
    const ObjectTransfer& stripe = stripes[i];
    const bool over = stripe.state == TRANSFER_STATE_COMPLETED || stripe.state == TRANSFER_STATE_CANCELLED ||
                      stripe.state == TRANSFER_STATE_FAILED;
    if (!over || !stripe.task_id[0] || listed(keep_ids, keep_count, stripe.task_id)) continue;
    char stripe_status[TASK_STATUS_SIZE], stripe_message[TASK_MESSAGE_SIZE];
    if (task_read_status(stripe.task_id, stripe_status, sizeof stripe_status, nullptr, stripe_message,
                         sizeof stripe_message) != RESULT_SUCCESS)
      continue;
    // Without left_open a running stripe task is left alone; with it, the task is ended like an
    // interrupted one. A task that failed for a reason of its own keeps its message either way.
    const bool open = left_open && strcmp(stripe_status, TASK_STATUS_RUNNING) == 0;
    if (!open && !task_failed_as_interrupted(stripe_status, stripe_message)) continue;
    if (task_file_update(stripe.task_id, status, progress, message, nullptr) == RESULT_SUCCESS) ended++;
  }
  free(stripes);
  return ended;
}

int send_stripe_tasks_end_as_final(const char* send_task, bool left_open, const char* const* keep_ids,
                                   size_t keep_count) {
  if (!send_task) return 0;
  char status[TASK_STATUS_SIZE], message[TASK_MESSAGE_SIZE];
  if (task_read_status(send_task, status, sizeof status, nullptr, message, sizeof message) != RESULT_SUCCESS ||
      !task_final(status))
    return 0;
  // A failed or cancelled send passes -1, so a stripe stopped at 40 keeps its 40.
  const bool success = strcmp(status, TASK_STATUS_SUCCESS) == 0;
  return send_stripe_tasks_end(send_task, left_open, status, success ? 100 : -1, message, keep_ids, keep_count);
}
