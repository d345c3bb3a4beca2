// Runners of the mail kinds (refresh, page, fetch, draft, health), the send
// steps and the attachment download.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "gui/job_runners.h"
#include "gui/job_system.h"
#include "gui/mail_list.h"
#include "gui/send_tracking.h"
#include "gui/task_progress.h"

namespace {

// One number serves as page size, read size and capacity of the result's row array, and a read
// that returns fewer rows than this is taken as the end of a list that gives no total.
constexpr int32_t kPageRows = JOB_RESULT_PAGE_ROWS;
// Three reads with a 200 ms wait before the second and the third, so a missing task holds a poll
// for about 400 ms at most before it is judged.
constexpr int32_t kSendTaskNotFoundReads = 3;
constexpr int32_t kSendNotFoundWaitMs = 200;
constexpr int32_t kSendPendingWaitMs = 300;
// Polls after which a send the core lost is given up (durable state unknown,
// none).
constexpr int32_t kUnknownDurableGiveUpPolls = 58;
// Both limits are compared with a strict "greater than": 10 polls still wait and 11 give up here,
// 58 still wait and 59 give up above.
constexpr int32_t kNoDurableGiveUpPolls = 10;

// A three-way answer: none and unknown lead to different texts and limits in send_poll, so they
// must not be folded into one value.
constexpr int32_t kDurableNone = 0;
constexpr int32_t kDurableActive = 1;
constexpr int32_t kDurableUnknown = -1;
// The two end states of a task; any other state value counts as still running.
constexpr int32_t kTaskFinished = 1;
constexpr int32_t kTaskFailed = 2;
constexpr int32_t kSortDate = 0;
constexpr int32_t kDirectionAscending = 1;
constexpr uint8_t kChipRequired = 1;
constexpr uint8_t kChipExcluded = 2;

#define TEXT_IDENTITY_FAILED "identity failed"
#define TEXT_FOLDER_COUNTS_FAILED "folder counts failed"
#define TEXT_LIST_FAILED "message list failed"
#define TEXT_FETCH_FAILED "message fetch failed"
#define TEXT_NO_DRAFTS "This client cannot save drafts"
#define TEXT_DRAFT_FAILED "draft not saved"
#define TEXT_HEALTH_FAILED "health failed"
#define TEXT_NO_SEND "This client cannot send"
#define TEXT_SEND_REJECTED "send rejected by core"
#define TEXT_SEND_FAILED "Send failed"
#define TEXT_MAY_BE_SENT "This message may already have been sent - check Sent before sending again."
#define TEXT_LOST_TRACK "Ombrix lost track of this send before it was stored; it was not sent."
#define TEXT_RETRY_WAIT "Waiting for the current send operation before retrying."
#define TEXT_SEND_PENDING "Send is pending; waiting for core"
#define TEXT_ALREADY_DELIVERED "Already delivered"
#define TEXT_SENT "Sent"
// A printf format whose one %s takes the label, so it goes through snprintf and not through the
// plain bounded copy.
#define TEXT_SENT_SUBJECT "Sent: %s"
#define TEXT_CANNOT_CANCEL "This connection cannot cancel a send; it continues in the background"
#define TEXT_TOO_LATE "Too late to cancel: the message is already being uploaded"
#define TEXT_NO_DOWNLOAD "This client cannot download attachments"
#define TEXT_DOWNLOAD_FAILED "download failed"
#define TEXT_CANCELLED "Cancelled"
// Searched for inside a task's message, not shown. The search is case-sensitive and includes the
// colon, so the mark has to match the wording in the task's message exactly.
#define TEXT_RESTART_MARK "Interrupted by restart:"

// A later call replaces the status and text of an earlier one, so after several failures in one
// job the last one is reported. The null stands where other callers pass a text the core gave.
void set_failure(const CoreOps* ops, JobResult* result, const char* fixed, int32_t status) {
  job_failure_text(ops, nullptr, fixed, result->message, sizeof result->message);
  result->status = status;
}

// ---------------------------------------------------------------------------
// Trash merge

bool notices_excluded(const ListOptions* options) {
  // No options means no filter, so the notices stay in the list.
  if (options == nullptr) return false;
  // One of these five settings is enough to leave the notices out. The opposite settings do not:
  // starred as "excluded", for instance, keeps them in.
  return options->read == kChipExcluded || options->starred == kChipRequired ||
         options->has_attachments == kChipRequired || options->from_contact == kChipRequired ||
         options->has_fee == kChipRequired;
}

// One side of the merge, read 16 rows at a time.
template <typename Row>
struct MergeSource {
  Row rows[kPageRows];
  int32_t count = 0;     // rows held
  int32_t used = 0;      // rows of `rows` taken
  // Advances by the rows received, not by the rows asked for, so it is also the offset of the next
  // read.
  int32_t offset = 0;    // rows read so far
  int32_t total = -1;    // the source's total, -1 when it gave none
  bool exhausted = false;

  // After a read of `count` rows: exhausted when it gave none, reached the
  // total, or (without a total) came back short.
  void took(int32_t read_count, int32_t read_total) {
    count = read_count;
    // The new rows overwrite the buffer from its start, so a read may only happen once the held
    // rows are used up; refill sees to that.
    used = 0;
    offset += read_count;
    total = read_total;
    // With a total of 20, a first read of 16 leaves the offset at 16 and the source open, and a
    // second read of 4 brings it to 20 and closes it. Without a total, 16 full rows keep it open,
    // and a following read of 0 rows closes it.
    exhausted = read_count == 0 || (total >= 0 ? offset >= total : read_count < kPageRows);
  }
};

// Both sides start with no rows held and not exhausted, so the first round of the merge reads from
// each of them once.
struct TrashMerge {
  MergeSource<MessageRow> messages;
  MergeSource<NoticeRow> notices;
};

// Reads the next block of trashed messages at the source's own offset. Having neither listing call
// gives "not found", which ends the whole merge.
CoreCode read_messages(const CoreOps* ops, const ListOptions* options, MergeSource<MessageRow>* source) {
  // The sorted listing has no output for a total, so this -1 stays and took() falls back to the
  // short-read test.
  int32_t count = 0, total = -1;
  CoreCode code;
  if (options != nullptr && ops->messages_query != nullptr) {
    // The search text is empty because job_list_messages does not merge while a search is on.
    code = ops->messages_query(ops->state, GUI_FOLDER_TRASH, source->offset, options, "", source->rows, kPageRows,
                               &count, &total);
  } else if (ops->messages_list_sorted != nullptr) {
    code = ops->messages_list_sorted(ops->state, GUI_FOLDER_TRASH, source->offset, 0, source->rows, kPageRows, &count);
  } else {
    return CORE_CODE_NOT_FOUND;
  }
  // A failed read leaves the source as it was, with neither its counters nor its exhausted flag
  // moved.
  if (code == CORE_CODE_DONE) source->took(count, total);
  return code;
}

// Reads the next block of trashed notices, in the direction of the message listing when the core
// can do that.
CoreCode read_notices(const CoreOps* ops, const ListOptions* options, MergeSource<NoticeRow>* source) {
  int32_t count = 0, total = -1;
  CoreCode code;
  if (ops->trashed_tells_list_ex != nullptr) {
    // The merge compares the front rows of both sides, so both must run the same way. Oldest first
    // is asked for only with a date sort in ascending direction; null options or another sort give
    // 0.
    int32_t oldest_first = options != nullptr && options->sort == kSortDate && options->direction == kDirectionAscending;
    code = ops->trashed_tells_list_ex(ops->state, source->offset, oldest_first, source->rows, kPageRows, &count, &total);
  } else {
    // This call takes no direction. It is not tested for null here because job_list_messages
    // requires it before it starts a merge.
    code = ops->trashed_tells_list(ops->state, source->offset, source->rows, kPageRows, &count, &total);
  }
  if (code == CORE_CODE_DONE) source->took(count, total);
  return code;
}

// Makes sure each source that is not exhausted holds an unused row.
template <typename Row, typename Read>
CoreCode refill(MergeSource<Row>* source, Read read) {
  // Rows still held are not overwritten, and an exhausted source is not read again. In that last
  // case used equals count on return, which is how merge_trash sees that the side has run out.
  if (source->used < source->count || source->exhausted) return CORE_CODE_DONE;
  return read(source);
}

// Builds one page of Trash from two separately paged lists. A place in the merged order cannot be
// turned into an offset for each list, so every call merges from the first row and skips up to the
// offset: page 3 walks 32 rows before it stores one. Messages and notices land in separate arrays,
// each in its own order, and share the limit of 16 rows.
int32_t merge_trash(const CoreOps* ops, int32_t offset, const ListOptions* options, JobResult* result) {
  // The nothrow form turns a failed allocation into a status code, which the job can report, in
  // place of an exception.
  std::unique_ptr<TrashMerge> merge(new (std::nothrow) TrashMerge());
  if (!merge) return CORE_CODE_NO_MEMORY;
  // The two lambdas hide the calls and options from refill, so one template serves both row types.
  auto read_m = [&](MergeSource<MessageRow>* s) { return read_messages(ops, options, s); };
  auto read_n = [&](MergeSource<NoticeRow>* s) { return read_notices(ops, options, s); };
  // Position counts every row of the merged order, skipped ones included, while taken counts only
  // the rows stored for this page.
  int32_t position = 0;
  int32_t taken = 0;
  while (taken < kPageRows) {
    CoreCode code = refill(&merge->messages, read_m);
    // Both sides must be filled before the comparison. If one were empty merely because its next
    // block had not been read, the other side's row would be taken too early.
    if (code == CORE_CODE_DONE) code = refill(&merge->notices, read_n);
    // Rows stored before a failed read remain in the result, but page.valid is not set, so that
    // flag decides whether they count.
    if (code != CORE_CODE_DONE) return code;
    bool have_message = merge->messages.used < merge->messages.count;
    bool have_notice = merge->notices.used < merge->notices.count;
    // After a successful refill, no row on either side means both lists are exhausted; the page
    // then ends with fewer than 16 rows.
    if (!have_message && !have_notice) break;
    // The order of the tests matters: the comparison reads a front row of each side, so it may run
    // only when both have one. With one side empty the other is taken without comparing.
    bool take_notice = have_notice && (!have_message || mail_list_notice_first(&merge->notices.rows[merge->notices.used],
                                                                               &merge->messages.rows[merge->messages.used],
                                                                               options));
    if (take_notice) {
      const NoticeRow& row = merge->notices.rows[merge->notices.used++];
      // The old position is compared and then advanced. With an offset of 16, positions 0 to 15
      // are passed over and position 16 is the first row stored.
      if (position++ >= offset) {
        result->trash.rows[result->trash.count++] = row;
        taken++;
      }
    } else {
      const MessageRow& row = merge->messages.rows[merge->messages.used++];
      if (position++ >= offset) {
        result->page.rows[result->page.row_count++] = row;
        taken++;
      }
    }
  }
  int32_t message_total = merge->messages.total;
  int32_t notice_total = merge->notices.total >= 0 ? merge->notices.total : 0;
  // 40 messages and 5 notices give 45. An unknown message total makes the whole sum unknown (-1),
  // while an unknown notice total just adds nothing.
  result->page.list_total = message_total >= 0 ? message_total + notice_total : -1;
  result->page.valid = 1;
  return CORE_CODE_DONE;
}

// Lists one folder from a single source, using the most capable call the core offers. On failure
// it leaves page.valid unset, and the empty row count and unknown total set by job_list_messages
// stand.
int32_t plain_listing(const CoreOps* ops, int32_t folder, int32_t page, int32_t offset, int32_t sort,
                      const ListOptions* options, const char* text, JobResult* result) {
  int32_t count = 0, total = -1;
  CoreCode code;
  if (options != nullptr && ops->messages_query != nullptr) {
    // The search text and the filters reach the core only through this call, and it is also the
    // only one of the three that gives a total. A null text is sent as an empty one.
    code = ops->messages_query(ops->state, folder, offset, options, text != nullptr ? text : "", result->page.rows,
                               kPageRows, &count, &total);
  } else if (ops->messages_list_sorted != nullptr) {
    code = ops->messages_list_sorted(ops->state, folder, offset, sort, result->page.rows, kPageRows, &count);
  } else if (ops->messages_list != nullptr && page == 1) {
    // This call knows no offset, so it can answer for the first page alone; a later page falls
    // through to "not found".
    code = ops->messages_list(ops->state, folder, result->page.rows, kPageRows, &count);
  } else {
    return CORE_CODE_NOT_FOUND;
  }
  if (code != CORE_CODE_DONE) return code;
  result->page.valid = 1;
  // The count comes from the core and later bounds reads of the row array, so it is held within 0
  // to 16: -1 becomes 0 and 20 becomes 16.
  result->page.row_count = count < 0 ? 0 : (count > kPageRows ? kPageRows : count);
  result->page.list_total = total;
  return CORE_CODE_DONE;
}

// ---------------------------------------------------------------------------
// Mail kinds

void run_refresh(const CoreOps* ops, int32_t folder, int32_t page, int32_t sort, const ListOptions* options,
                 const char* text, JobResult* result) {
  // The parts of a refresh are independent: one that fails does not stop the next, and each marks
  // its own section as filled. A call the core does not have is skipped without an error.
  if (ops->identity_get != nullptr) {
    if (ops->identity_get(ops->state, &result->identity.identity) == CORE_CODE_DONE) result->identity.valid = 1;
    else set_failure(ops, result, TEXT_IDENTITY_FAILED, CORE_CODE_FAILED);
  }
  // Failure here leaves the section unmarked but sets no status, unlike run_health, where the same
  // call is the whole job.
  if (ops->status_summary != nullptr &&
      ops->status_summary(ops->state, &result->status_section.summary) == CORE_CODE_DONE)
    result->status_section.valid = 1;
  if (ops->folder_counts != nullptr) {
    // The count goes through a local variable so that a failed call cannot change the row count in
    // the result.
    int32_t count = 0;
    if (ops->folder_counts(ops->state, result->folders.rows, CORE_FOLDER_ROWS_MAX, &count) == CORE_CODE_DONE)
      result->folders.row_count = count;
    else set_failure(ops, result, TEXT_FOLDER_COUNTS_FAILED, CORE_CODE_FAILED);
  }
  // The listing comes last, so its failure text replaces one left by the identity or the folder
  // counts.
  if (job_list_messages(ops, folder, page, sort, options, text, result) != CORE_CODE_DONE)
    set_failure(ops, result, TEXT_LIST_FAILED, CORE_CODE_FAILED);
}

// The folder is recorded before the read, so a failed fetch still tells which folder it was for. A
// core without message_get ends in the same failure as a read that went wrong.
void run_fetch(const CoreOps* ops, int32_t folder, uint64_t key, JobResult* result) {
  result->page.folder = folder;
  if (ops->message_get != nullptr && ops->message_get(ops->state, key, &result->fetched.message) == CORE_CODE_DONE) {
    result->fetched.valid = 1;
    // The requested key is written over whatever id the core filled in, so the result can be
    // matched with the request.
    result->fetched.message.id = key;
    return;
  }
  set_failure(ops, result, TEXT_FETCH_FAILED, CORE_CODE_FAILED);
}

// Saves the record as a draft and, on success, brings back fresh folder counts and the first page
// of Drafts, so one job is enough to redraw both. The outcome text is kept in send_text and copied
// to the job's message.
void run_draft_save(const CoreOps* ops, int32_t sort, const ComposeRecord* compose, JobResult* result) {
  JobResultSend* send = &result->send;
  // Without a record there is nothing to save: the job is refused and no text is set.
  if (compose == nullptr) {
    result->status = CORE_CODE_REFUSED;
    return;
  }
  if (ops->draft_save == nullptr) {
    str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_NO_DRAFTS);
    result->status = CORE_CODE_UNAVAILABLE;
  } else {
    // Set before the call, so it says that a save was tried, not that it worked.
    send->submitted = 1;
    CoreCode code = ops->draft_save(ops->state, compose, &send->draft_id, send->send_text, sizeof send->send_text);
    if (code == CORE_CODE_DONE) {
      int32_t count = 0;
      if (ops->folder_counts != nullptr &&
          ops->folder_counts(ops->state, result->folders.rows, CORE_FOLDER_ROWS_MAX, &count) == CORE_CODE_DONE)
        result->folders.row_count = count;
      // The result of this listing is not looked at: the draft is stored by now, and a failed list
      // must not turn the save into a failure. Null options and text ask for the unfiltered
      // folder.
      job_list_messages(ops, GUI_FOLDER_DRAFTS, 1, sort, nullptr, nullptr, result);
      result->status = CORE_CODE_DONE;
    } else {
      // The same buffer goes in as the core's text and comes out as the final one.
      job_failure_text(ops, send->send_text, TEXT_DRAFT_FAILED, send->send_text, sizeof send->send_text);
      result->status = code;
    }
  }
  str_copy_bounded(result->message, sizeof result->message, send->send_text);
}

// Health consists of this one read, so both a missing call and a failing one are reported as a
// failure.
void run_health(const CoreOps* ops, JobResult* result) {
  if (ops->status_summary != nullptr &&
      ops->status_summary(ops->state, &result->status_section.summary) == CORE_CODE_DONE) {
    result->status_section.valid = 1;
    return;
  }
  set_failure(ops, result, TEXT_HEALTH_FAILED, CORE_CODE_FAILED);
}

// ---------------------------------------------------------------------------
// Send steps

const char* task_id_of(const ComposeRecord* compose) { return compose->gui_tag; }
// The control word is a set of bits, so several requests can come in one step; job_send_steps
// tests them in the order stop, retry, acknowledge, cancel.
bool control(const ComposeRecord* compose, int32_t bit) { return (compose->gui_words[SEND_WORD_CONTROL] & bit) != 0; }

// Ends a step whose send is not decided yet. A text set earlier in the step is kept, and the sleep
// holds the calling thread for 300 ms so that repeated polls do not run flat out.
int32_t send_pending(JobResultSend* send) {
  if (send->send_text[0] == '\0') str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_SEND_PENDING);
  job_sleep(kSendPendingWaitMs);
  return CORE_CODE_BUSY;
}

// The task read and its judgement, once the send has a task id.
int32_t send_poll(const CoreOps* ops, const ComposeRecord* compose, JobProgress* progress, JobResult* result) {
  JobResultSend* send = &result->send;
  // Without a way to read tasks the end of the send cannot be seen, so the answer stays "busy".
  if (ops->task_status == nullptr) return send_pending(send);
  std::unique_ptr<TaskStatus> task(new (std::nothrow) TaskStatus());
  if (!task) return CORE_CODE_NO_MEMORY;
  CoreCode read = CORE_CODE_NOT_FOUND;
  // Only "not found" is worth another read; a success or a different error ends the loop at once.
  for (int32_t attempt = 0; attempt < kSendTaskNotFoundReads; attempt++) {
    if (attempt > 0) job_sleep(kSendNotFoundWaitMs);
    read = ops->task_status(ops->state, send->task_id, task.get());
    if (read != CORE_CODE_NOT_FOUND) break;
  }
  int32_t cancellable = 0, durable = kDurableUnknown;
  if (ops->send_task_state != nullptr &&
      ops->send_task_state(ops->state, send->task_id, &cancellable, &durable) != CORE_CODE_DONE) {
    // A failed call may have written part of its outputs, so both are put back to the cautious
    // values: not cancellable, durable state unknown.
    cancellable = 0;
    durable = kDurableUnknown;
  }
  // An active durable state means the send is stored in the core. A missing task does not count as
  // lost then, and the send is past cancelling once the core says it cannot be cancelled.
  if (durable == kDurableActive) {
    if (!cancellable) send->past_cancelling = 1;
  } else {
    send->past_cancelling = 0;
    // Nothing shows that the send still exists: no task, no cancel possible and no active durable
    // state. It is marked as lost at once but given up only after the poll limits below.
    if (read == CORE_CODE_NOT_FOUND && !cancellable) {
      send->lost_track = 1;
      // Only read here: the caller has to count the polls in the compose record, or neither limit
      // is reached.
      int32_t polls = compose->gui_words[SEND_WORD_POLLS];
      // With the durable state unknown the message may have gone out, so the text warns against
      // sending again. This case waits longer than the one below, where the core states that
      // nothing was stored.
      if (durable == kDurableUnknown && polls > kUnknownDurableGiveUpPolls) {
        send->may_already_be_sent = 1;
        str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_MAY_BE_SENT);
        return CORE_CODE_FAILED;
      }
      if (durable == kDurableNone && polls > kNoDurableGiveUpPolls) {
        str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_LOST_TRACK);
        return CORE_CODE_FAILED;
      }
      return send_pending(send);
    }
  }
  // Other read errors are treated as passing and polled again. A task not found while the durable
  // state is active or the send can be cancelled ends here too.
  if (read != CORE_CODE_DONE) return send_pending(send);

  if (task->message[0] != '\0') {
    // Picks the wording if the message carries the restart mark. A running task counts as still
    // sending while it can be cancelled or is durably active; a failed one does so only under the
    // acknowledge control.
    int still_sending = task->state == kTaskFailed ? control(compose, SEND_CONTROL_ACKNOWLEDGE)
                                                   : (cancellable || durable == kDurableActive);
    send_restart_notice_text(task->message, send->label, still_sending, send->send_text, sizeof send->send_text);
  }
  if (progress != nullptr) {
    // Stored before the state is judged, so a task that has just finished or failed also leaves
    // its last progress behind.
    SendProgress parsed;
    task_parse_send_progress(task->result, task->state, task->message, &parsed);
    job_progress_store_send(progress, &parsed);
  }
  if (task->state == kTaskFinished) return CORE_CODE_DONE;
  if (task->state == kTaskFailed) {
    // The task failed but the send itself lives on in the core, so this is not the end of it. This
    // return does not sleep.
    if (cancellable || durable == kDurableActive) return CORE_CODE_BUSY;
    task_refused_recipients(task->result, send->refused_to, sizeof send->refused_to);
    // The task failed and the core could not tell whether the send was stored, so the result warns
    // that the message may have gone out.
    if (durable == kDurableUnknown) send->may_already_be_sent = 1;
    // A message from the task, copied above, is kept in preference to this general text.
    if (send->send_text[0] == '\0') str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_SEND_FAILED);
    return CORE_CODE_FAILED;
  }
  return send_pending(send);
}

// A stored send's progress as its task tells it (stage, upload, servers),
// under the stored send's own line when that says it waits to retry.
void send_progress_read(const CoreOps* ops, const JobResultSend* send, JobProgress* progress) {
  // Progress is optional. This and a failed task read leave the shown progress as it was, with no
  // effect on the outcome of the step.
  if (progress == nullptr || ops->task_status == nullptr) return;
  std::unique_ptr<TaskStatus> task(new (std::nothrow) TaskStatus());
  if (!task || ops->task_status(ops->state, send->task_id, task.get()) != CORE_CODE_DONE) return;
  SendProgress parsed;
  task_parse_send_progress(task->result, task->state, task->message, &parsed);
  // Done after the parse, which fills the text as well; only the text is replaced, while the stage
  // and the numbers from the task stay.
  if (text_contains_nocase(send->send_text, SEND_WAITING_TEXT))
    str_copy_bounded(parsed.text, sizeof parsed.text, send->send_text);
  job_progress_store_send(progress, &parsed);
}

// Asks the core to cancel and records the answer in fields of its own, apart from the send's
// state. It does not end the step: job_send_steps polls the task next, and that poll decides the
// status.
void send_cancel_step(const CoreOps* ops, JobResultSend* send) {
  if (ops->send_cancel == nullptr) {
    send->cancel_result = SEND_CANCEL_UNSUPPORTED;
    str_copy_bounded(send->cancel_text, sizeof send->cancel_text, TEXT_CANNOT_CANCEL);
    return;
  }
  if (ops->send_cancel(ops->state, send->task_id, send->cancel_text, sizeof send->cancel_text) == CORE_CODE_DONE) {
    send->cancel_result = SEND_CANCEL_DONE;
    return;
  }
  // A refusal for whatever reason is recorded as too late; the core's explanation, if it gave one,
  // is kept over the fixed text.
  send->cancel_result = SEND_CANCEL_TOO_LATE;
  if (send->cancel_text[0] == '\0') str_copy_bounded(send->cancel_text, sizeof send->cancel_text, TEXT_TOO_LATE);
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t job_list_messages(const CoreOps* ops, int32_t folder, int32_t page, int32_t sort, const ListOptions* options,
                          const char* text, JobResult* result) {
  result->page.folder = folder;
  // A page below 1 is read as page 1, which keeps the offset below from going negative.
  result->page.page = page < 1 ? 1 : page;
  // Cleared before the read, so a listing that fails shows no rows and an unknown total, even when
  // the result was filled before.
  result->page.row_count = 0;
  result->page.list_total = -1;
  result->trash.count = 0;
  // Pages count from 1 and offsets from 0, so page 3 starts at row 32.
  int32_t offset = (result->page.page - 1) * kPageRows;
  if (folder == GUI_FOLDER_TRASH) {
    // Set for Trash even if the notices are then left out, so a notice count of 0 is an answer and
    // not a gap.
    result->trash.valid = 1;  // merged
    bool searching = text != nullptr && text[0] != '\0';
    // A search, or a filter that leaves notices out, lists the messages alone and so takes the
    // plain path, as does a core without notices.
    if (ops->trashed_tells_list != nullptr && !searching && !notices_excluded(options))
      return merge_trash(ops, offset, options, result);
  }
  // The corrected page is passed on, not the argument: plain_listing compares it with 1 before it
  // uses the simplest call.
  return plain_listing(ops, folder, result->page.page, offset, sort, options, text, result);
}

// Runs one mail job and returns its status. A refresh, page, fetch or health read that succeeds
// does not touch the status, so the value left by job_result_begin is returned. The pointer is
// used as the message key by a fetch alone.
int32_t job_run_mail(const CoreOps* ops, int32_t kind, int32_t folder, int32_t page, uint64_t pointer, int32_t sort,
                     const ListOptions* options, const char* text, const ComposeRecord* compose, JobResult* result) {
  job_result_begin(result, kind);
  // Marks the total as unknown for the kinds that list nothing, since 0 would read as an empty
  // folder.
  result->page.list_total = -1;
  switch (kind) {
    case JOB_KIND_REFRESH: run_refresh(ops, folder, page, sort, options, text, result); break;
    case JOB_KIND_PAGE:
      if (job_list_messages(ops, folder, page, sort, options, text, result) != CORE_CODE_DONE)
        set_failure(ops, result, TEXT_LIST_FAILED, CORE_CODE_FAILED);
      break;
    case JOB_KIND_FETCH: run_fetch(ops, folder, pointer, result); break;
    case JOB_KIND_DRAFT_SAVE: run_draft_save(ops, sort, compose, result); break;
    case JOB_KIND_HEALTH: run_health(ops, result); break;
    // Kinds with runners of their own, such as send or download, are refused here.
    default: result->status = CORE_CODE_REFUSED; break;
  }
  return result->status;
}

// Has the same signature and behaviour as job_run_mail, so kinds outside the mail group come back
// as refused.
int32_t job_run_default(const CoreOps* ops, int32_t kind, int32_t folder, int32_t page, uint64_t pointer, int32_t sort,
                        const ListOptions* options, const char* text, const ComposeRecord* compose, JobResult* result) {
  return job_run_mail(ops, kind, folder, page, pointer, sort, options, text, compose, result);
}

// The text of a finished send: "Sent: <label>", or "Sent" without a label.
static void sent_text_set(JobResultSend* send) {
  // A label too long for the buffer is cut by snprintf, which still ends the text with a
  // terminator.
  if (send->label[0] == '\0') str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_SENT);
  else std::snprintf(send->send_text, sizeof send->send_text, TEXT_SENT_SUBJECT, send->label);
}

// Makes one step of a send; "busy" means the caller should come back. The order is stop, retry,
// then acknowledge, follow or submit, then cancel or the stored record, and last the poll. The
// task id in the compose record separates following from submitting: an empty one submits the
// message, so the id returned by the first step has to be in the record for the next.
int32_t job_send_steps(const CoreOps* ops, const ComposeRecord* compose, JobProgress* progress, JobResult* result) {
  JobResultSend* send = &result->send;
  const char* task_id = task_id_of(compose);

  if (control(compose, SEND_CONTROL_STOP)) {
    // Put into the result before the first return, so the caller can tell which send the answer
    // belongs to.
    str_copy_bounded(send->task_id, sizeof send->task_id, task_id);
    int32_t delivered = 0;
    CoreCode code = ops->send_stop != nullptr ? ops->send_stop(ops->state, task_id, &delivered) : CORE_CODE_UNAVAILABLE;
    if (code == CORE_CODE_BUSY) return CORE_CODE_BUSY;
    send->stop_result = code == CORE_CODE_DONE ? SEND_ASK_OK : SEND_ASK_FAILED;
    // The stop came after delivery, which ends the send as done. In the other cases the step goes
    // on, and the code below reports what state the send is in.
    if (code == CORE_CODE_DONE && delivered) {
      str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_ALREADY_DELIVERED);
      return CORE_CODE_DONE;
    }
  }
  if (control(compose, SEND_CONTROL_RETRY_NOW)) {
    CoreCode code = ops->send_retry_now != nullptr
                        ? ops->send_retry_now(ops->state, task_id, compose->gui_words[SEND_WORD_REVISION])
                        : CORE_CODE_UNAVAILABLE;
    // Another operation on this send is running; nothing has been recorded as failed, so the retry
    // can be asked again.
    if (code == CORE_CODE_BUSY) {
      str_copy_bounded(send->task_id, sizeof send->task_id, task_id);
      str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_RETRY_WAIT);
      return CORE_CODE_BUSY;
    }
    // A retry the core turned down is noted but does not end the step: the state of the send is
    // still read below.
    send->retry_result = code == CORE_CODE_DONE ? SEND_ASK_OK : SEND_ASK_FAILED;
  }
  if (control(compose, SEND_CONTROL_ACKNOWLEDGE)) {
    str_copy_bounded(send->task_id, sizeof send->task_id, task_id);
    send->acknowledged = 1;
    // With this call the acknowledgement is the whole step. Without it, the code goes on and reads
    // the send like one being followed.
    if (ops->send_task_ack_done != nullptr) return ops->send_task_ack_done(ops->state, task_id);
  } else if (task_id[0] != '\0') {
    // A known task is followed and not sent a second time.
    str_copy_bounded(send->task_id, sizeof send->task_id, task_id);
    send->submitted = 1;
  } else {
    if (ops->send_message == nullptr) {
      str_copy_bounded(send->send_text, sizeof send->send_text, TEXT_NO_SEND);
      return CORE_CODE_UNAVAILABLE;
    }
    // Set before the call, so a message the core rejects also counts as submitted.
    send->submitted = 1;
    CoreCode code = ops->send_message(ops->state, compose, send->task_id, sizeof send->task_id, send->send_text,
                                      sizeof send->send_text);
    if (code != CORE_CODE_DONE) {
      job_failure_text(ops, send->send_text, TEXT_SEND_REJECTED, send->send_text, sizeof send->send_text);
      return code;
    }
  }
  // The core accepted the send without naming a task, so there is nothing to follow and the step
  // is done.
  if (send->task_id[0] == '\0') return CORE_CODE_DONE;

  // The subject names the send in later texts. When it is empty, as it may be for a send picked up
  // by its id alone, the core is asked for a label.
  if (compose->subject[0] != '\0') str_copy_bounded(send->label, sizeof send->label, compose->subject);
  else if (ops->send_error_text != nullptr) ops->send_error_text(ops->state, send->task_id, send->label, sizeof send->label);

  if (control(compose, SEND_CONTROL_CANCEL)) {
    send_cancel_step(ops, send);
  } else if (ops->send_pending_text != nullptr &&
             ops->send_pending_text(ops->state, send->task_id, &send->restored, send->send_text, sizeof send->send_text,
                                    send->pending_time, &send->pending_values[0], &send->pending_values[1],
                                    &send->pending_values[2]) == CORE_CODE_DONE) {
    // A record read here means the core has stored the send. It is past cancelling, and the
    // record, not the task, decides the outcome.
    send->pending_record_read = 1;
    send->past_cancelling = 1;
    send->restored_state = send->restored.send_flag;
    // A delivered send's record is empty: the label it had stands.
    if (send->restored.subject[0] != '\0' || send->restored.delivered == 0)
      str_copy_bounded(send->label, sizeof send->label, send->restored.subject);
    // The core says "Already delivered" for any delivered task; a send that
    // simply finished, with no stop asked, says it was sent.
    if (send->restored.delivered != 0 && !control(compose, SEND_CONTROL_STOP)) sent_text_set(send);
    // Either a non-zero state or a delivery ends the following with "done". Done therefore does
    // not prove delivery, which is why sent_draft_remove looks at the record again.
    if (send->restored_state != 0 || send->restored.delivered != 0) return CORE_CODE_DONE;
    // The send is stored but not settled: the task is read only for its progress, and the step
    // returns "busy" without a sleep.
    send_progress_read(ops, send, progress);
    return CORE_CODE_BUSY;
  }
  // Reached after a cancel request, or when the core has no stored record for this task.
  return send_poll(ops, compose, progress, result);
}

// A draft whose send reached every recipient leaves Drafts: the Sent copy is
// that message now. A send that failed, was stopped or only acknowledged
// keeps its draft.
static void sent_draft_remove(const CoreOps* ops, const ComposeRecord* compose, JobResult* result) {
  const JobResultSend& send = result->send;
  // A draft id of 0 means that the message did not come from a draft. A status of "busy" keeps the
  // draft until a later step ends the send.
  if (compose->draft_id == 0 || result->status != CORE_CODE_DONE || send.acknowledged || ops->message_action == nullptr)
    return;
  // A stored send can end as done without delivery, or may itself have been saved as a draft; in
  // both cases the draft has to stay.
  if (send.pending_record_read && (send.restored.delivered == 0 || send.restored.saved_as_draft)) return;
  MessageActionRequest request{};
  request.action = MESSAGE_ACTION_DELETE;
  request.message_id = compose->draft_id;
  request.current_gui_folder = GUI_FOLDER_DRAFTS;
  request.target_gui_folder = GUI_FOLDER_DRAFTS;
  char text[JOB_RESULT_TEXT_SIZE];
  // A draft that could not be deleted just stays in Drafts: the send's own status and text are
  // left alone.
  if (ops->message_action(ops->state, &request, text, sizeof text) != CORE_CODE_DONE) return;
  // Filled only after the deletion, so the receiver learns which draft is gone; the counts are
  // then read again because Drafts has shrunk.
  result->send.draft_id = compose->draft_id;
  folder_counts_read(ops, result);
}

// Runs one step of a send and then tidies up after it. The draft is handled after the status is
// set, because its removal depends on that status.
int32_t job_run_send(const CoreOps* ops, const ComposeRecord* compose, JobProgress* progress, JobResult* result) {
  job_result_begin(result, JOB_KIND_SEND);
  result->status = compose != nullptr ? job_send_steps(ops, compose, progress, result) : CORE_CODE_REFUSED;
  if (compose != nullptr) sent_draft_remove(ops, compose, result);
  // The send's own text comes first; the answer to a cancel request is shown only if the send has
  // nothing to say.
  const char* text = result->send.send_text[0] != '\0' ? result->send.send_text : result->send.cancel_text;
  str_copy_bounded(result->message, sizeof result->message, text);
  return result->status;
}

void send_restart_notice_text(const char* task_message, const char* label, int still_sending, char* out,
                              size_t size) {
  // Without room for even a terminator nothing can be written.
  if (out == nullptr || size == 0) return;
  // Messages without the restart mark pass through as they are; the marked ones are replaced by a
  // sentence that tells the user what happens next.
  if (task_message == nullptr || std::strstr(task_message, TEXT_RESTART_MARK) == nullptr) {
    str_copy_bounded(out, size, task_message);
    return;
  }
  if (label != nullptr && label[0] != '\0') {
    // The label is put in quotes: "Lunch" with still_sending set begins with "Lunch" was still
    // sending. A long label can cut off the end of the sentence but does not overrun the buffer.
    std::snprintf(out, size,
                  still_sending ? "\"%s\" was still sending when Ombrix closed. Ombrix will keep trying to send it."
                                : "\"%s\" was not sent because Ombrix closed during sending. Open Send failed to send "
                                  "it again.",
                  label);
    return;
  }
  str_copy_bounded(out, size,
                   still_sending ? "A message was still sending when Ombrix closed. Ombrix will keep trying to send it."
                                 : "A message was not sent because Ombrix closed during sending. Open Send failed to "
                                   "send it again.");
}

// Progress callback for both downloads and draft copies. The user pointer must be a JobProgress
// and not null, so the callers install the callback only when they have one.
int32_t attachment_download_progress(void* user, int64_t done, int64_t total) {
  JobProgress* progress = static_cast<JobProgress*>(user);
  progress->bytes_done.store(done);
  progress->bytes_total.store(total);
  // 3 of 4 bytes give 75. A total of 0 or less means the size is unknown and gives 0, which also
  // avoids a division by zero.
  int64_t percent = total <= 0 ? 0 : done * 100 / total;
  // More bytes than announced, such as 5 of 4, would give 125 and is held at 100.
  progress->percent.store(static_cast<int32_t>(percent > 100 ? 100 : percent));
  // Returns 0 once cancelling has been asked for and 1 otherwise, so a cancel is noticed at the
  // next progress report.
  return progress->cancel_mirror.load() == 0 ? 1 : 0;
}

// Unlike the draft case in job_run_mail, this runner can report progress. It writes to the
// caller's compose record for that, so the record is not const.
int32_t job_run_draft_save(const CoreOps* ops, int32_t sort, ComposeRecord* compose, JobProgress* progress,
                           JobResult* result) {
  job_result_begin(result, JOB_KIND_DRAFT_SAVE);
  result->page.list_total = -1;
  if (compose != nullptr && progress != nullptr) {
    // The callback and its pointer belong together: the callback uses the pointer without a null
    // check.
    compose->draft_copy_progress = attachment_download_progress;
    compose->draft_copy_user = progress;
  }
  run_draft_save(ops, sort, compose, result);
  if (compose != nullptr) {
    // Cleared after the save whatever its outcome, so the record keeps no pointer to a progress
    // object that may be gone before the record is.
    compose->draft_copy_progress = nullptr;
    compose->draft_copy_user = nullptr;
  }
  return result->status;
}

// Downloads one attachment to the requested folder. The request must not be null; the progress may
// be.
int32_t job_run_attachment_download(const CoreOps* ops, const DownloadRequest* request, JobProgress* progress,
                                    JobResult* result) {
  job_result_begin(result, JOB_KIND_DOWNLOAD);
  JobResultDownload* download = &result->download;
  // Copied before the download, so a failed one also tells which attachment it was about.
  download->message_key = static_cast<uint64_t>(request->message_key);
  download->attachment_index = request->attachment_index;
  if (ops->attachment_download == nullptr) {
    str_copy_bounded(result->message, sizeof result->message, TEXT_NO_DOWNLOAD);
    result->status = CORE_CODE_UNAVAILABLE;
  } else {
    CoreCode code = ops->attachment_download(
        ops->state, static_cast<uint64_t>(request->message_key), request->attachment_id, request->name,
        request->folder, progress != nullptr ? attachment_download_progress : nullptr, progress, download->saved_path,
        sizeof download->saved_path, result->message, sizeof result->message);
    // The core wrote its text straight into the job's message, so the buffer is both input and
    // output here.
    if (code != CORE_CODE_DONE)
      job_failure_text(ops, result->message, TEXT_DOWNLOAD_FAILED, result->message, sizeof result->message);
    // Tested after the failure text, so a cancelled download reads "Cancelled" and not as an
    // error. The status stays the code the core returned.
    if (progress != nullptr && progress->cancel_mirror.load() != 0) {
      download->cancelled = 1;
      str_copy_bounded(result->message, sizeof result->message, TEXT_CANCELLED);
    }
    result->status = code;
  }
  // Means that the job has ended, not that it worked; the status tells that.
  download->done = 1;
  return result->status;
}
