// Runners of the setup, message action, search, notice, sync, update, bulk,
// list, support and server kinds.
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

// 600 polls one second apart follow a download for about ten minutes, plus the time the reads
// themselves take.
constexpr int32_t kUpdatePollWaitMs = 1000;
constexpr int32_t kUpdatePollsMax = 600;
constexpr int32_t kTaskFinished = 1;
constexpr int32_t kTaskFailed = 2;
// The limit for one collection, which is 64 full folder pages of 16 rows. Larger folders are
// worked off in several passes.
constexpr int32_t kBulkKeysMax = 1024;
// A backstop: in practice the passes end when a collection is not full or nothing could be
// changed.
constexpr int32_t kBulkPassesMax = 10000;
constexpr int32_t kBulkPageRows = 16;
constexpr int32_t kTrashedNoticeRows = 64;
// The size of the whole joined text, its terminator included.
constexpr size_t kJoinTextSize = 256 * 1024;
// The text for too many files names this number as well, so the two have to change together.
constexpr int32_t kSupportAttachmentsMax = 3;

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
#define TEXT_BAD_DEBT_LIST "Invalid withdrawal list from backend."
#define TEXT_DEBT_FAILED "The withdrawal records could not be read."

}  // namespace

// Refreshes the folder counts as an extra to another job. A missing or failing call is passed
// over, so it does not spoil the outcome of the main action, and the row count then keeps its
// value.
void folder_counts_read(const CoreOps* ops, JobResult* result) {
  int32_t count = 0;
  if (ops->folder_counts != nullptr &&
      ops->folder_counts(ops->state, result->folders.rows, CORE_FOLDER_ROWS_MAX, &count) == CORE_CODE_DONE)
    result->folders.row_count = count;
}

// ---------------------------------------------------------------------------
// Setup, message actions, search, notices, sync

int32_t job_run_setup_status(const CoreOps* ops, JobResult* result) {
  // The core writes its text straight into the job's message; only a failure runs it through
  // job_failure_text.
  job_result_begin(result, JOB_KIND_SETUP_STATUS);
  if (ops->status_snapshot == nullptr) {
    job_result_unavailable(result, TEXT_NO_SETUP_STATUS);
    return result->status;
  }
  CoreCode code = ops->status_snapshot(ops->state, &result->setup_status.status, result->message, sizeof result->message);
  if (code == CORE_CODE_DONE) result->setup_status.valid = 1;
  else job_failure_text(ops, result->message, TEXT_SETUP_STATUS_FAILED, result->message, sizeof result->message);
  result->status = code;
  return result->status;
}

// Performs a setup action and then reads the setup status, so that the receiver gets the outcome
// and the resulting state together.
int32_t job_run_setup_action(const CoreOps* ops, const SetupActionRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_SETUP_ACTION);
  JobResultSetupAction* action = &result->setup_action;
  // Recorded first, so a failed result also tells which action it answers.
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
  // The text of the status read goes into a throwaway buffer, or it would replace the text of the
  // action. The read is made after a failed action too.
  char discarded[JOB_RESULT_TEXT_SIZE];
  if (ops->status_snapshot != nullptr &&
      ops->status_snapshot(ops->state, &result->setup_status.status, discarded, sizeof discarded) == CORE_CODE_DONE)
    result->setup_status.valid = 1;
  // On success the message stays empty and the text is found in the action's section; a failure
  // puts it in both places.
  if (code == CORE_CODE_DONE) result->message[0] = '\0';
  else str_copy_bounded(result->message, sizeof result->message, action->text);
  result->status = code;
  return result->status;
}

int32_t job_run_message_action(const CoreOps* ops, const MessageAction* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_MESSAGE_ACTION);
  JobResultMessageAction* action = &result->message_action;
  // The full request travels back with the result, so the receiver can tell which message and
  // folder it concerns without keeping its own copy.
  action->request = *request;
  result->page.folder = request->current_gui_folder;
  CoreCode code;
  if (ops->message_action == nullptr) {
    str_copy_bounded(action->text, sizeof action->text, TEXT_NO_MESSAGE_ACTIONS);
    code = CORE_CODE_UNAVAILABLE;
  } else {
    // The action's text buffer receives the core's words, and on failure the same buffer takes the
    // final text.
    code = ops->message_action(ops->state, request, action->text, sizeof action->text);
    if (code != CORE_CODE_DONE)
      job_failure_text(ops, action->text, TEXT_MESSAGE_ACTION_FAILED, action->text, sizeof action->text);
  }
  action->done = 1;
  // Read whether or not the action worked; it has no influence on the status.
  folder_counts_read(ops, result);
  if (code != CORE_CODE_DONE) str_copy_bounded(result->message, sizeof result->message, action->text);
  result->status = code;
  return result->status;
}

int32_t job_run_search(const CoreOps* ops, const char* text, JobResult* result) {
  job_result_begin(result, JOB_KIND_SEARCH);
  // The bounded copy is what gets searched below, so the query in the result matches the rows even
  // if a long text was cut.
  str_copy_bounded(result->search.query, sizeof result->search.query, text);
  if (ops->messages_search == nullptr) {
    job_result_unavailable(result, TEXT_NO_SEARCH);
    return result->status;
  }
  int32_t count = 0;
  CoreCode code = ops->messages_search(ops->state, result->search.query, result->page.rows, JOB_RESULT_PAGE_ROWS, &count);
  if (code == CORE_CODE_DONE) {
    result->search.valid = 1;
    // The search rows share the array of the page listing; the count is taken over only on
    // success.
    result->page.row_count = count;
  } else {
    job_result_fail(ops, result, nullptr, TEXT_SEARCH_FAILED, code);
  }
  result->status = code;
  return result->status;
}

int32_t job_run_pending_list(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_PENDING_NOTICES);
  // A core without notices is not an error: the status from job_result_begin is returned, and the
  // unset valid flag shows that no list was read.
  if (ops->notifications_list == nullptr) return result->status;
  CoreCode code = ops->notifications_list(ops->state, result->pending.rows, JOB_RESULT_NOTICE_ROWS, &result->pending.count);
  if (code == CORE_CODE_DONE) result->pending.valid = 1;
  else job_result_fail(ops, result, nullptr, TEXT_PENDING_FAILED, code);
  result->status = code;
  return result->status;
}

int32_t job_run_inbox_sync(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_INBOX_SYNC);
  // A core without a sync call makes this job an empty step, not a failure.
  if (ops->sync_now == nullptr) return result->status;
  // The number of new messages goes directly into the result.
  CoreCode code = ops->sync_now(ops->state, &result->inbox_new_messages);
  if (code != CORE_CODE_DONE) job_result_fail(ops, result, nullptr, TEXT_SYNC_FAILED, code);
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
    // Information and text come from the same call, but the information counts only when
    // check_valid is set.
    CoreCode code = ops->update_check(ops->state, &update->info, update->text, sizeof update->text);
    if (code == CORE_CODE_DONE) update->check_valid = 1;
    else job_failure_text(ops, update->text, TEXT_UPDATE_CHECK_FAILED, update->text, sizeof update->text);
    result->status = code;
  }
  // The text is copied on success as well, so the message also carries good news.
  str_copy_bounded(result->message, sizeof result->message, update->text);
  return result->status;
}

// Starts a download in the core and follows its task until it ends or the polls run out.
// Afterwards the update information is read again, so the result shows the state after the
// download.
int32_t job_run_update_download(const CoreOps* ops, JobResult* result) {
  job_result_begin(result, JOB_KIND_UPDATE_DOWNLOAD);
  JobResultUpdate* update = &result->update;
  // Starts as true, so each path that ends well has to clear it; a path that forgets shows its
  // text as the job's message.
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
      // The core accepted the download but gave nothing that can be followed, so this counts as
      // success.
      failed = false;
    } else {
      std::unique_ptr<TaskStatus> task(new (std::nothrow) TaskStatus());
      bool ended = false;
      // If no task record could be allocated the loop does not run at all, and the job ends like
      // one whose polls ran out.
      for (int32_t poll = 0; task && poll < kUpdatePollsMax && !ended; poll++) {
        // A failed read uses up one poll and is otherwise ignored, so a short disturbance does not
        // end the following.
        if (ops->task_status(ops->state, task_id, task.get()) == CORE_CODE_DONE) {
          // Each non-empty message replaces the one before, so the last words of the task are what
          // remains at the end.
          if (task->message[0] != '\0') str_copy_bounded(update->text, sizeof update->text, task->message);
          if (task->state == kTaskFinished) {
            ended = true;
            failed = false;
            // Leaves before the sleep, so an ended task is reported without another second of
            // delay.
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
      // Giving up ends this job, not the download: the core may still be working on it, as the
      // text says.
      if (!ended) {
        result->status = CORE_CODE_FAILED;
        str_copy_bounded(update->text, sizeof update->text, TEXT_UPDATE_STILL_RUNNING);
      }
    }
  }
  update->download_done = 1;
  // The job's message serves as the text buffer of this second check and is emptied when the check
  // succeeds.
  if (ops->update_check != nullptr &&
      ops->update_check(ops->state, &update->info, result->message, sizeof result->message) == CORE_CODE_DONE) {
    update->check_valid = 1;
    result->message[0] = '\0';
  }
  // Must stay after the check, which writes to the same message; a failed download would otherwise
  // lose its text.
  if (failed) str_copy_bounded(result->message, sizeof result->message, update->text);
  return result->status;
}

// ---------------------------------------------------------------------------
// Bulk

namespace {

// What is done to a single message. Many operations differ only in how their messages are chosen,
// so they share one of these.
enum BulkAction { BULK_ACT_NONE, BULK_ACT_DELETE, BULK_ACT_TRASH, BULK_ACT_READ, BULK_ACT_UNREAD, BULK_ACT_INBOX,
                  BULK_ACT_ARCHIVE };

// Joining has no entry and gives "none"; bulk_passes handles it before it looks at the action.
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

// First word of the closing text. "Changed" is also what a join reports, since it maps to no
// action.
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

// A range test, so it relies on the numbering of the operations: a new one placed between these
// two would be repeated as well.
bool bulk_repeats(int32_t operation) {
  return operation >= BULK_EMPTY_TRASH && operation <= BULK_SENDER_ARCHIVE;
}

// Relies on the numbering in the same way; the picked operations take their keys from the request
// and not from a folder.
bool bulk_picked(int32_t operation) { return operation >= BULK_PICKED_TRASH && operation <= BULK_PICKED_RESTORE; }

// The keys of one pass. They take 8 KiB, and job_run_bulk keeps them on the heap and reuses them
// from pass to pass.
struct BulkKeys {
  uint64_t keys[kBulkKeysMax];
  int32_t count = 0;
  bool add(uint64_t key) {
    // A full list drops the key and says so, which the notice loop uses as its signal to stop.
    if (count >= kBulkKeysMax) return false;
    keys[count++] = key;
    return true;
  }
};

// Collects the pass's keys: the picked keys, or the folder read page after
// page until 1,024 keys are held or the folder ends (plus the trashed
// notices for the Trash operations).
CoreCode bulk_collect(const CoreOps* ops, const BulkRequest* request, BulkKeys* keys) {
  // The same list is used again for the next pass, so the keys of the last one have to go first.
  keys->count = 0;
  int32_t operation = request->operation;
  if (bulk_picked(operation)) {
    // The count comes with the request and bounds a read of its key array, so it is held between 0
    // and the array's size.
    int32_t count = request->key_count < 0 ? 0 : (request->key_count > APP_BULK_KEYS ? APP_BULK_KEYS : request->key_count);
    for (int32_t i = 0; i < count; i++)
      if (request->keys[i] != 0) keys->add(request->keys[i]);
    return CORE_CODE_DONE;
  }
  // Told by number, from the first sender operation up to the value 11, so these operations have
  // to stay next to each other.
  bool by_sender = operation >= BULK_SENDER_TO_TRASH && operation <= 11;
  // Skipping messages already read saves work and lets the passes move on: without it, the next
  // pass would collect the same messages that the last one marked.
  bool unread_only = operation == BULK_FOLDER_READ || operation == BULK_SENDER_READ;
  MessageRow rows[kBulkPageRows];
  // Collecting changes nothing in the folder, so the offsets stay valid from page to page: page 2
  // starts at row 32. The changes are made after the whole collection.
  for (int32_t page = 0; keys->count < kBulkKeysMax; page++) {
    int32_t count = 0;
    CoreCode code = ops->messages_list_sorted(ops->state, request->folder, page * kBulkPageRows, 0, rows,
                                              kBulkPageRows, &count);
    // Ends the collection with the core's code; bulk_passes then reports the failure and does not
    // act on the keys gathered so far.
    if (code != CORE_CODE_DONE) return code;
    for (int32_t i = 0; i < count && keys->count < kBulkKeysMax; i++) {
      const MessageRow& row = rows[i];
      // Drafts are left out of operations on a folder or sender. Picked keys do not pass through
      // this test.
      if (row.draft) continue;
      // The comparison is exact, upper and lower case included, so the request must hold the
      // address as the rows do.
      if (by_sender && std::strcmp(row.sender_address, request->sender_address) != 0) continue;
      if (unread_only && !row.unread) continue;
      keys->add(row.id);
    }
    // A short page is the end of the folder. If the folder holds an exact multiple of 16 rows, one
    // more read returns 0 rows and ends the loop.
    if (count < kBulkPageRows) break;
  }
  // Trash also shows notices, so emptying or restoring it has to include them. They get the room
  // the messages left in this pass; the rest waits for a later one.
  if ((operation == BULK_EMPTY_TRASH || operation == BULK_RESTORE_TRASH) && ops->trashed_tells_list != nullptr) {
    std::unique_ptr<NoticeRow[]> notices(new (std::nothrow) NoticeRow[kTrashedNoticeRows]);
    if (!notices) return CORE_CODE_NO_MEMORY;
    int32_t offset = 0;
    // A notice read that fails or gives no rows just ends the collection, and the keys already
    // held are still worked on.
    while (keys->count < kBulkKeysMax) {
      int32_t count = 0, total = -1;
      if (ops->trashed_tells_list(ops->state, offset, notices.get(), kTrashedNoticeRows, &count, &total) !=
              CORE_CODE_DONE ||
          count <= 0)
        break;
      // The work is done in the condition: each key is added there, and the loop stops at the last
      // row or when the list is full.
      for (int32_t i = 0; i < count && keys->add(notices[i].id); i++) {}
      offset += count;
      if (total >= 0 && offset >= total) break;
    }
  }
  return CORE_CODE_DONE;
}

MessageActionRequest bulk_message_action(int32_t operation, int32_t folder, uint64_t key) {
  // Value-initialised, so fields that an action does not need, such as the target folder of a
  // delete, are zero.
  MessageActionRequest action{};
  action.message_id = key;
  action.current_gui_folder = folder;
  switch (bulk_action_of(operation)) {
    case BULK_ACT_DELETE: action.action = MESSAGE_ACTION_DELETE; break;
    case BULK_ACT_TRASH: action.action = MESSAGE_ACTION_TRASH; action.target_gui_folder = GUI_FOLDER_TRASH; break;
    // Read and unread are the same request to the core and differ only in this value.
    case BULK_ACT_READ: action.action = MESSAGE_ACTION_READ; action.value = 1; break;
    case BULK_ACT_UNREAD: action.action = MESSAGE_ACTION_READ; action.value = 0; break;
    case BULK_ACT_INBOX: action.action = MESSAGE_ACTION_MOVE; action.target_gui_folder = GUI_FOLDER_INBOX; break;
    case BULK_ACT_ARCHIVE: action.action = MESSAGE_ACTION_MOVE; action.target_gui_folder = GUI_FOLDER_ARCHIVE; break;
    default: break;
  }
  return action;
}

// Sets the closing text and the status of a bulk job. One failure is enough for the status
// "failed", even if other messages were changed.
void bulk_done_text(JobResult* result, int32_t operation, int32_t done, int32_t failed) {
  JobResultBulk* bulk = &result->bulk;
  if (failed > 0) {
    std::snprintf(bulk->text, sizeof bulk->text, "%d done, %d failed", done, failed);
    result->status = CORE_CODE_FAILED;
    return;
  }
  // A text already present is kept. 1 message moved gives "Moved 1 message to Trash", 5 deleted
  // give "Deleted 5 messages", and none gives "Deleted 0 messages".
  if (bulk->text[0] == '\0') {
    bool to_trash = bulk_action_of(operation) == BULK_ACT_TRASH;
    std::snprintf(bulk->text, sizeof bulk->text, "%s %d message%s%s", bulk_verb(operation), done,
                  done == 1 ? "" : "s", to_trash ? " to Trash" : "");
  }
  result->status = CORE_CODE_DONE;
}

// Builds one draft from the bodies of the collected messages, each under a header line, and then
// moves messages to Trash. The draft comes first, so a failure to create it leaves the folder as
// it was.
void bulk_join(const CoreOps* ops, const BulkRequest* request, const BulkKeys& keys, JobResult* result) {
  JobResultBulk* bulk = &result->bulk;
  std::unique_ptr<char[]> text(new (std::nothrow) char[kJoinTextSize]);
  std::unique_ptr<MessageDetail> detail(new (std::nothrow) MessageDetail());
  // The two buffers are checked together with the calls, so lack of memory gives the same answer
  // as a client that cannot join.
  if (ops->message_get == nullptr || ops->draft_create == nullptr || !text || !detail) {
    str_copy_bounded(bulk->text, sizeof bulk->text, TEXT_NO_JOIN);
    result->status = CORE_CODE_UNAVAILABLE;
    return;
  }
  text[0] = '\0';
  size_t used = 0;
  int32_t joined = 0, failed = 0;
  for (int32_t i = 0; i < keys.count; i++) {
    // A message that cannot be read is counted as failed, and the loop goes on with the next one.
    if (ops->message_get(ops->state, keys.keys[i], detail.get()) != CORE_CODE_DONE) {
      failed++;
      continue;
    }
    std::string piece = "=== " + std::string(detail->from) + " <" + detail->sender_address + "> | " +
                        detail->time_label + " | " + detail->subject + " ===\n" + detail->body + "\n\n";
    if (used + piece.size() + 1 > kJoinTextSize) break;
    // The terminator is copied along but not counted in used, so the next piece overwrites it and
    // the text is a valid string at each point. With 100 characters used, a piece of 50 needs room
    // for 151 and leaves used at 150.
    std::memcpy(text.get() + used, piece.c_str(), piece.size() + 1);
    used += piece.size();
    joined++;
  }
  if (joined == 0) {
    result->status = CORE_CODE_NOT_FOUND;
    // The text separates two cases that share a status: no message matched, or none of them went
    // into the joined text.
    str_copy_bounded(bulk->text, sizeof bulk->text, keys.count > 0 ? TEXT_BULK_FAILED : TEXT_NOTHING_TO_DO);
    return;
  }
  char subject[256];
  // The sender's name is preferred and the address stands in for an empty one; snprintf cuts a
  // subject that is too long.
  std::snprintf(subject, sizeof subject, "Joined mail from %s (%d messages)",
                request->sender_name[0] != '\0' ? request->sender_name : request->sender_address, joined);
  CoreCode code = ops->draft_create(ops->state, subject, text.get(), bulk->text, sizeof bulk->text);
  if (code != CORE_CODE_DONE) {
    result->status = code;
    if (bulk->text[0] == '\0') str_copy_bounded(bulk->text, sizeof bulk->text, TEXT_BULK_FAILED);
    return;
  }
  // Whatever the core wrote about the draft is cleared, since bulk_done_text fills the text only
  // when it is empty.
  bulk->text[0] = '\0';
  for (int32_t i = 0; i < keys.count; i++) {
    MessageActionRequest action = bulk_message_action(BULK_SENDER_TO_TRASH, request->folder, keys.keys[i]);
    char discarded[JOB_RESULT_TEXT_SIZE];
    if (ops->message_action(ops->state, &action, discarded, sizeof discarded) != CORE_CODE_DONE) failed++;
  }
  bulk->messages_done = joined;
  // Failed reads and failed moves are added up in one number; if it is 0, three joined messages
  // read "Changed 3 messages".
  bulk_done_text(result, BULK_SENDER_JOIN, joined, failed);
}

// Collects keys and acts on them until the work is done. Each pass starts again at the top of the
// folder, because the handled messages no longer match. If every delete succeeds, emptying 2,500
// messages takes passes of 1,024, 1,024 and 452, and the last, not being full, ends the loop.
void bulk_passes(const CoreOps* ops, const BulkRequest* request, BulkKeys* keys, JobResult* result) {
  JobResultBulk* bulk = &result->bulk;
  int32_t operation = request->operation;
  // Done adds up over all passes, while failures are taken from the last one: a message that
  // failed is collected again, and adding it up would count it several times.
  int32_t done = 0, failed = 0;
  for (int32_t pass = 0; pass < kBulkPassesMax; pass++) {
    CoreCode code = bulk_collect(ops, request, keys);
    if (code != CORE_CODE_DONE) {
      result->status = code;
      job_result_fail(ops, result, nullptr, TEXT_BULK_FAILED, code);
      // job_run_bulk copies the bulk text over the job's message at the end, so the failure has to
      // be in the bulk text to survive.
      str_copy_bounded(bulk->text, sizeof bulk->text, result->message);
      return;
    }
    // A join runs once, with the keys of a single collection, and sets its own status and text.
    if (operation == BULK_SENDER_JOIN) {
      bulk_join(ops, request, *keys, result);
      return;
    }
    // Nothing left to do is a normal end, after the first pass as well; the count then tells how
    // much was changed.
    if (keys->count == 0 || bulk_action_of(operation) == BULK_ACT_NONE) break;
    // Counts this pass alone. If it stays at 0 the same messages would come back in the next pass,
    // so the loop has to stop.
    int32_t acted = 0;
    failed = 0;  // failures are counted afresh in each pass
    for (int32_t i = 0; i < keys->count; i++) {
      MessageActionRequest action = bulk_message_action(operation, request->folder, keys->keys[i]);
      // Texts about single messages are not kept; only their number reaches the user.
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

}  // namespace

// Checks what a bulk job needs, runs the passes and refreshes the folder counts. The result
// carries a copy of the request, so the receiver knows what was asked.
int32_t job_run_bulk(const CoreOps* ops, const BulkRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_BULK);
  JobResultBulk* bulk = &result->bulk;
  bulk->request = *request;
  result->page.folder = request->folder;
  // Both calls are required up front, even for picked keys, which need no listing; the code below
  // uses them without further tests.
  if (ops->messages_list_sorted == nullptr || ops->message_action == nullptr) {
    bulk->done = 1;
    // The text goes into the bulk section here and into the job's message by the next call, since
    // this return skips the copy at the end.
    str_copy_bounded(bulk->text, sizeof bulk->text, TEXT_NO_BULK);
    job_result_unavailable(result, TEXT_NO_BULK);
    return result->status;
  }
  // The key list is made once and lent to all passes; it is released when the job returns.
  std::unique_ptr<BulkKeys> keys(new (std::nothrow) BulkKeys());
  if (!keys) {
    result->status = CORE_CODE_NO_MEMORY;
    return result->status;
  }
  bulk_passes(ops, request, keys.get(), result);
  bulk->done = 1;
  folder_counts_read(ops, result);
  // The bulk text is the one source for the message, so each path through bulk_passes has to leave
  // its outcome there.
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
    job_result_unavailable(result, TEXT_NO_LISTS);
    return result->status;
  }
  // Entries and count are written straight into the result, and valid tells whether they may be
  // used.
  CoreCode code = ops->hyl_list_get(ops->state, lists->entries, JOB_RESULT_LIST_ENTRIES, &lists->count, lists->text,
                                    sizeof lists->text);
  if (code == CORE_CODE_DONE) lists->valid = 1;
  else str_copy_bounded(result->message, sizeof result->message, lists->text);
  result->status = code;
  return result->status;
}

// Sets or removes one list entry and then reads the whole list again, so the receiver can replace
// its copy and need not apply the change itself.
int32_t job_run_lists_change(const CoreOps* ops, const ListChangeRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_LIST_CHANGE);
  JobResultLists* lists = &result->lists;
  uint32_t serial = static_cast<uint32_t>(request->serial_number);
  CoreCode code;
  // Operation 1 removes an entry; every other value sets one.
  if (request->operation == 1) {
    code = ops->hyl_list_remove != nullptr
               ? ops->hyl_list_remove(ops->state, request->class_code, serial, lists->text, sizeof lists->text)
               : CORE_CODE_UNAVAILABLE;
  } else {
    // The word in the request may fill its field without a terminator. The copy is one byte longer
    // and closed by hand, so the core gets a proper string.
    char word[sizeof request->list_word + 1];
    std::memcpy(word, request->list_word, sizeof request->list_word);
    word[sizeof request->list_word] = '\0';
    code = ops->hyl_list_set != nullptr
               ? ops->hyl_list_set(ops->state, request->class_code, serial, word, lists->text, sizeof lists->text)
               : CORE_CODE_UNAVAILABLE;
  }
  // Set after a failed change too; the status tells whether it worked.
  lists->change_done = 1;
  // The second read has its own text buffer, so it cannot replace the answer to the change.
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

namespace {

void build_support_record(const ComposeRecord* form, const char* zip_path, ComposeRecord* out) {
  // Clears the whole record, so nothing is set beyond the address, subject, body and files given
  // below.
  std::memset(out, 0, sizeof *out);
  str_copy_bounded(out->to, sizeof out->to, SUPPORT_MAILBOX_ADDRESS);
  str_copy_bounded(out->subject, sizeof out->subject, TEXT_SUPPORT_SUBJECT);
  // A form without a body still gives a message with some text in it.
  bool has_body = form != nullptr && form->body[0] != '\0';
  str_copy_bounded(out->body, sizeof out->body, has_body ? form->body : TEXT_SUPPORT_BODY);
  int32_t count = 0;
  if (form != nullptr) {
    // One place is kept free for the ZIP, so the form's files may take at most one less than the
    // record holds.
    for (int32_t i = 0; i < form->attachment_count && i < CORE_MAX_ATTACHMENTS - 1; i++)
      str_copy_bounded(out->attachment_paths[count++], sizeof out->attachment_paths[0], form->attachment_paths[i]);
  }
  // The ZIP goes after the user's files: with two of them it gets index 2 and the count becomes 3.
  str_copy_bounded(out->attachment_paths[count++], sizeof out->attachment_paths[0], zip_path);
  out->attachment_count = count;
}

}  // namespace

// Has the core build the support ZIP, mails it to the support address and returns the status, with
// the words for the user in the support text. "Busy" means that the mail is queued under a task,
// so it is neither a failure nor the end.
int32_t support_package_send(const CoreOps* ops, const ComposeRecord* compose, JobResult* result) {
  JobResultSupport* support = &result->support;
  support->done = 1;
  if (ops->support_bundle == nullptr) {
    str_copy_bounded(support->text, sizeof support->text, TEXT_NO_SUPPORT_ZIP);
    return CORE_CODE_UNAVAILABLE;
  }
  // The path of the ZIP stays in the result if a later step fails, so the user can still be shown
  // the file.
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
  // The text about the ZIP is dropped before sending, or the test for an empty text at the end
  // would take it for the answer of the send.
  support->text[0] = '\0';
  code = ops->send_message(ops->state, record.get(), result->send.task_id, sizeof result->send.task_id, support->text,
                           sizeof support->text);
  if (code != CORE_CODE_DONE) return code;
  // The task id was written to the send section, where the receiver can find it to follow the
  // message.
  if (result->send.task_id[0] != '\0') {
    str_copy_bounded(support->text, sizeof support->text, TEXT_SUPPORT_QUEUED);
    return CORE_CODE_BUSY;
  }
  // No task and no words from the core mean that the message went out at once, so a fixed text
  // says so.
  if (support->text[0] == '\0') str_copy_bounded(support->text, sizeof support->text, TEXT_SUPPORT_SENT);
  return CORE_CODE_DONE;
}

int32_t job_run_support_package(const CoreOps* ops, const ComposeRecord* compose, JobResult* result) {
  job_result_begin(result, JOB_KIND_SUPPORT_PACKAGE);
  JobResultSupport* support = &result->support;
  // Tested before the ZIP is built, so a refused request leaves no file behind. A missing form is
  // allowed and sends the package with the standard text.
  if (compose != nullptr && compose->attachment_count > kSupportAttachmentsMax) {
    support->done = 1;
    str_copy_bounded(support->text, sizeof support->text, TEXT_TOO_MANY_FILES);
    result->status = CORE_CODE_REFUSED;
  } else {
    result->status = support_package_send(ops, compose, result);
  }
  // The job's message is taken from the support text on each path, the refusal included.
  support->done = 1;
  str_copy_bounded(result->message, sizeof result->message, support->text);
  return result->status;
}

// ---------------------------------------------------------------------------
// Server operations

void server_op_request_fill(const ServerRequest* request, ServerOpRequest* op) {
  // Copies a request from the window into the form the core expects. Fields that do not belong to
  // the kind are left untouched, so the target has to be freshly made.
  op->kind = request->kind;
  // The number called server_id in the request is handed on as the expected revision.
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
    // The three flags are known only by their position, so their order in the hosting block must
    // not change.
    op->hosting_value_a = h.flags[0];
    op->hosting_value_b = h.flags[1];
    op->advertise = h.flags[2];
    str_copy_bounded(op->public_ip_override, sizeof op->public_ip_override, h.public_address_override);
    // The hosting kinds stop here, so force and assessment are not passed on for them.
    return;
  }
  op->acknowledged = request->force;
  // The assessment is sent only together with the acknowledgement; without force it keeps its
  // initial value.
  if (request->force) op->acknowledged_assessment = request->assessment;
}

int32_t job_run_server_op(const CoreOps* ops, const ServerRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_SERVER_OP);
  JobResultServer* server = &result->server;
  if (ops->server_handler == nullptr) {
    str_copy_bounded(server->text, sizeof server->text, TEXT_NO_SERVER_OPS);
    // A missing handler gives "not found" here, whereas job_run_withdrawal_debt goes through
    // job_result_unavailable for the same case.
    result->status = CORE_CODE_NOT_FOUND;
  } else {
    std::unique_ptr<ServerOpRequest> op(new (std::nothrow) ServerOpRequest());
    if (!op) {
      result->status = CORE_CODE_NO_MEMORY;
    } else {
      server_op_request_fill(request, op.get());
      // The handler has a context of its own and does not get the state that the other calls use.
      CoreCode code = ops->server_handler(ops->server_context, op.get(), &server->reply);
      str_copy_bounded(server->text, sizeof server->text, server->reply.message);
      ServerOpReply* reply = &server->reply;
      // Both counts come from the handler and later bound reads of the row arrays, so a negative
      // or too large one makes the reply unusable.
      bool counts_bad = reply->registry_count < 0 || reply->registry_count > CORE_MAX_SERVER_ROWS ||
                        reply->discovered_count < 0 || reply->discovered_count > CORE_MAX_SERVER_ROWS;
      if (counts_bad) {
        // No applier may read past the 64 rows the reply holds.
        reply->registry_count = 0;
        // One bad count discards both lists, as the reply as a whole cannot be relied on any more.
        reply->discovered_count = 0;
        // If the handler failed by itself, its code and text say more than the bad count does, so
        // they stay.
        if (code == CORE_CODE_DONE) {
          code = CORE_CODE_FAILED;
          str_copy_bounded(server->text, sizeof server->text, TEXT_BAD_SERVER_LIST);
        }
      }
      result->status = code;
    }
  }
  // Filled on each path, failures included, so the receiver can match the answer to the request
  // and its kind.
  server->request_id = request->id;
  server->operation = request->kind;
  server->status = result->status;
  str_copy_bounded(result->message, sizeof result->message, server->text);
  return result->status;
}

// Reads the withdrawal records through the same handler as the server operations. The request is
// already in the handler's form, so nothing is converted.
int32_t job_run_withdrawal_debt(const CoreOps* ops, const ServerOpRequest* request, JobResult* result) {
  job_result_begin(result, JOB_KIND_WITHDRAWAL_DEBT);
  JobResultServer* server = &result->server;
  server->operation = request->kind;
  if (ops->server_handler == nullptr) {
    job_result_unavailable(result, TEXT_NO_SERVER_OPS);
  } else {
    result->status = ops->server_handler(ops->server_context, request, &server->reply);
    ServerDebtSection* debt = &server->reply.debt;
    // Three counts bound three sets of rows. One outside its range is enough to have the whole
    // section cleared.
    const bool counts_bad = debt->count < 0 || debt->count > SERVER_DEBT_ROWS_MAX || debt->audit_count < 0 ||
                            debt->audit_count > SERVER_DEBT_AUDIT_MAX || debt->outcome_count < 0 ||
                            debt->outcome_count > SERVER_DEBT_ROWS_MAX;
    if (counts_bad) {
      // No applier may read past the rows the section holds.
      memset(debt, 0, sizeof *debt);
      // An error the handler reported itself keeps its code; only a "done" is turned into a
      // failure.
      if (result->status == CORE_CODE_DONE) result->status = CORE_CODE_FAILED;
      // Written into the reply's message because the next step takes its text from there. Unlike
      // in job_run_server_op, it replaces the handler's own text after a failure too.
      str_copy_bounded(server->reply.message, sizeof server->reply.message, TEXT_BAD_DEBT_LIST);
    }
    // The job's message is filled on failure alone; after a success the reply's section speaks for
    // itself.
    if (result->status != CORE_CODE_DONE)
      job_failure_text(ops, server->reply.message, TEXT_DEBT_FAILED, result->message, sizeof result->message);
  }
  server->status = result->status;
  // Copied from the message to the server's text, the other way round than in job_run_server_op,
  // so both places hold the same words.
  str_copy_bounded(server->text, sizeof server->text, result->message);
  return result->status;
}
