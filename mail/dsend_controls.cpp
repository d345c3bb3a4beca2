/*
 * Stops or retries a queued mail send and reports its subject and status, each addressed by task
 * id. The id is first resolved to the job's GUID, under which the state records are kept. Stop and
 * retry request a change by writing a record with the next revision and waking the worker; the
 * public functions take the locks and the _locked helpers decide. Status combines the stored
 * request, the server counts and the state record into one structure, whose body the caller
 * releases with dsend_status_free.
 */
#include "mail/dsend_controls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/crypto.h"
#include "core/task_file.h"
#include "mail/dsend_queue.h"
#include "mail/mail_sql.h"
#include "mail/parent_jobs.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_progress.h"
#include "mail/send_publish.h"
#include "mail/send_retry.h"
#include "mail/send_state_record.h"

namespace {

// One second short of 7 days (604800), so a time exactly a week back gets a date instead of the
// name of today's weekday.
constexpr int64_t kWeekSeconds = 604799;  // older than this shows month and day
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The job is zeroed first, so after a failed lookup its task id is empty.
CoreResult open_job(const char* task_id, ParentJobRef* job) {
  memset(job, 0, sizeof *job);
  CoreResult rc = parent_job_find_by_task(task_id, job->guid);
  if (rc != RESULT_SUCCESS) return rc;
  snprintf(job->task_id, sizeof job->task_id, "%s", task_id);
  return RESULT_SUCCESS;
}

// The open job of the task and its request, decoded without re-hashing.
CoreResult open_request(const char* task_id, ParentJobRef* job, SendRequest** request) {
  CoreResult rc = open_job(task_id, job);
  if (rc != RESULT_SUCCESS) return rc;
  return send_request_decode(job, request, false);
}

// The state text without the closing " Send the message again.".
void state_text_trimmed(const char* text, char* out, size_t size) {
  snprintf(out, size, "%s", text);
  const size_t length = strlen(out), suffix = strlen(DSEND_SEND_AGAIN_SUFFIX);
  // The length check keeps the pointer from going before the buffer when the text is shorter than
  // the suffix. A suffix cut off by the copy above no longer matches and stays.
  if (length >= suffix && strcmp(out + length - suffix, DSEND_SEND_AGAIN_SUFFIX) == 0) out[length - suffix] = 0;
}

// The caller holds both mutexes from the check for a sent intent to the write of the stop. Success
// with *delivered set means the stop came too late; success without it means the job is stopped or
// stopping.
CoreResult stop_locked(const char* task_id, bool* delivered) OMBRIX_REQUIRES(dsend_current_mutex, tell_dispatch_mutex) {
  ParentJobRef job;
  CoreResult rc = open_job(task_id, &job);
  // Without an open job the task may still be known as a send that has an owner; that counts as
  // delivered. Only a task unknown in both places is not found.
  if (rc == RESULT_NOT_FOUND) {
    bool owned = false;
    rc = send_task_owner_exists(task_id, &owned);
    if (rc != RESULT_SUCCESS) return rc;
    if (!owned) return RESULT_NOT_FOUND;
    *delivered = true;
    return RESULT_SUCCESS;
  }
  if (rc != RESULT_SUCCESS) return rc;
  bool exists = false;
  rc = sent_intent_exists(job.guid, &exists);
  if (rc != RESULT_SUCCESS) return rc;
  // Once the sent intent exists the message can't be held back, so the job is marked handed off
  // instead of stopped.
  if (exists) {
    *delivered = true;
    return parent_job_mark_handed_off(job.guid);
  }
  SendStateRecord state;
  rc = send_state_record_read(job.guid, &state);
  if (rc != RESULT_SUCCESS) return rc;
  // A repeated stop succeeds without a new record, which also keeps the token drawn by the first
  // one.
  if (state.state == SEND_STATE_STOPPED || state.state == SEND_STATE_STOPPED_DRAFT) return RESULT_SUCCESS;
  SendStateRecord next;
  memset(&next, 0, sizeof next);
  next.revision = state.revision + 1;
  next.state = SEND_STATE_STOPPED;
  crypto_random_fill(next.token, sizeof next.token);  // the future draft's message id
  return send_state_record_write(job.guid, &next);
}

// The revision is the one the caller last saw, which makes a retry repeatable. With revision 4
// stored, a call with 4 writes 5 as queued; the same call again finds 5 stored, sees that it was
// queued and succeeds without writing another.
CoreResult retry_locked(const char* task_id, int32_t revision) OMBRIX_REQUIRES(dsend_send_mutex) {
  ParentJobRef job;
  CoreResult rc = open_job(task_id, &job);
  if (rc != RESULT_SUCCESS) return rc;
  bool exists = false;
  rc = sent_intent_exists(job.guid, &exists);
  if (rc != RESULT_SUCCESS) return rc;
  if (exists) return RESULT_BUSY;
  SendStateRecord state;
  rc = send_state_record_read(job.guid, &state);
  if (rc != RESULT_SUCCESS) return rc;
  // A stop is final here: a retry can't revive the job.
  if (state.state == SEND_STATE_STOPPED || state.state == SEND_STATE_STOPPED_DRAFT) return RESULT_BUSY;
  // A revision not yet stored can't have been seen by the caller.
  if (revision > state.revision) return RESULT_BUSY;
  if (revision == state.revision) {
    SendStateRecord next;
    memset(&next, 0, sizeof next);
    next.revision = state.revision + 1;
    next.state = SEND_STATE_QUEUED;
    rc = send_state_record_write(job.guid, &next);
    if (rc != RESULT_SUCCESS) return rc;
  } else {
    // The caller's revision is outdated. Success is right only if the record that directly
    // followed it was a retry; otherwise something else changed the state in between.
    SendStateRecord following;
    rc = send_state_record_read_revision(job.guid, revision + 1, &following);
    if (rc != RESULT_SUCCESS) return rc;
    if (following.state != SEND_STATE_QUEUED) return RESULT_INVALID_PARAM;
  }
  // Both paths drop the remembered retry and wake the worker, so a repeated call still prompts it.
  send_retry_forget(job.guid);
  dsend_worker_wake();
  return RESULT_SUCCESS;
}

bool same_day(const struct tm& a, const struct tm& b) { return a.tm_year == b.tm_year && a.tm_yday == b.tm_yday; }

// The creation time of slot 356, or of the task id's own time stamp.
bool creation_time(const ParentJobRef* job, int64_t now, int64_t* then) {
  uint8_t* payload = nullptr;
  size_t length = 0;
  // The stored slot takes precedence; the task id is parsed only when the slot can't be read.
  if (parent_checkpoint_read(job->guid, PARENT_SLOT_CREATED, &payload, &length) == RESULT_SUCCESS) {
    char text[32] = "";
    // The slot holds decimal text with its closing zero, so "1700000000" takes 11 bytes. The limit
    // of 31 keeps the copy inside text.
    bool ok = length >= 2 && length <= 31 && payload[length - 1] == 0;
    if (ok) memcpy(text, payload, length);
    free(payload);
    char* end = nullptr;
    const long long value = ok ? strtoll(text, &end, 10) : 0;
    // The number must reach up to the closing zero and be positive; trailing characters void it.
    if (ok && end && *end == 0 && value > 0) {
      *then = value;
      return true;
    }
    return false;
  }
  char month[4] = "", half[3] = "";
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // All seven fields must be read. "Mar-05-25_03-07-09-PM" gives March 5, 2025, 15:07:09 local
  // time.
  if (sscanf(job->task_id, "%3[A-Za-z]-%d-%d_%d-%d-%d-%2[A-Za-z]", month, &day, &year, &hour, &minute, &second,
             half) != 7)
    return false;
  int m = -1;
  for (int i = 0; i < 12; i++)
    if (strcasecmp(month, kMonths[i]) == 0) m = i;
  if (m < 0 || day < 1 || day > 31 || hour < 1 || hour > 12) return false;
  struct tm t;
  memset(&t, 0, sizeof t);
  // tm_year counts from 1900, so the two-digit year 25 becomes 125, that is 2025.
  t.tm_year = 100 + year;
  t.tm_mon = m;
  t.tm_mday = day;
  // The remainder turns 12 into 0 before the afternoon is added: 12 am is 0, 12 pm is 12 and 3 pm
  // is 15.
  t.tm_hour = hour % 12 + (strcasecmp(half, "pm") == 0 ? 12 : 0);
  t.tm_min = minute;
  t.tm_sec = second;
  // Lets mktime work out whether daylight saving time applied at that moment.
  t.tm_isdst = -1;
  const time_t value = mktime(&t);
  // A stamp later than now is rejected, leaving the job without a creation time.
  if (value == (time_t)-1 || value > now) return false;
  *then = value;
  return true;
}

// Picks the one status line and sets the draft or stuck flag. The server counts in out must be
// filled in before the call, since the upload text is built from them.
void status_text(const ParentJobRef* job, const SendStateRecord* state, int64_t now, DurableSendStatus* out) {
  char text[SEND_STATE_TEXT_SIZE];
  state_text_trimmed(state->text, text, sizeof text);
  char uploading[DSEND_STATUS_TEXT_SIZE];
  if (out->server_count > 0)
    snprintf(uploading, sizeof uploading, "Uploading: %d of %d servers", out->servers_completed, out->server_count);
  else
    snprintf(uploading, sizeof uploading, "%s", DSEND_STATUS_WAITING_TEXT);
  char* s = out->status_text;
  const size_t n = sizeof out->status_text;
  // Revision 0 skips the switch: the text then comes from the give-up checkpoint, the retry timer
  // or the task's own status.
  if (state->revision != 0) {
    dsend_current_lock();
    const bool current = dsend_is_current_locked(job->guid);
    dsend_current_unlock();
    switch (state->state) {
      case SEND_STATE_STOPPED_DRAFT:
        snprintf(s, n, "%s", DSEND_STATUS_DRAFT_TEXT);
        out->draft = 1;
        return;
      case SEND_STATE_GIVEN_UP:
        snprintf(s, n, "Stuck: %s", text);
        out->stuck = 1;
        return;
      case SEND_STATE_QUEUED: snprintf(s, n, "%s", DSEND_STATUS_RETRY_REQUESTED_TEXT); return;
      case SEND_STATE_STOPPED: snprintf(s, n, "%s", DSEND_STATUS_STOPPING_TEXT); return;
      case SEND_STATE_WAITING:
        // A job being sent right now shows its upload progress even if its due time still lies
        // ahead.
        if (!current && state->due_time > now) {
          // Rounds up, so 61 seconds show as 2 minutes and the last second still as 1, never 0.
          const unsigned long long minutes = (unsigned long long)(state->due_time - now + 59) / 60;
          snprintf(s, n, "Waiting to retry in %llu min: %s", minutes, text);
          return;
        }
        snprintf(s, n, "%s", uploading);
        return;
      default: snprintf(s, n, "%s", uploading); return;
    }
  }
  uint8_t* give_up = nullptr;
  size_t length = 0;
  if (parent_checkpoint_read(job->guid, PARENT_SLOT_GIVE_UP_TEXT, &give_up, &length) == RESULT_SUCCESS) {
    char trimmed[SEND_STATE_TEXT_SIZE] = "";
    // Only text with its closing zero is used as a string; otherwise the reason stays empty, but
    // the job still counts as stuck.
    if (length > 0 && give_up[length - 1] == 0) state_text_trimmed((const char*)give_up, trimmed, sizeof trimmed);
    free(give_up);
    snprintf(s, n, "Stuck: %s", trimmed);
    out->stuck = 1;
    return;
  }
  if (send_retry_is_due(job->guid, uint64_t(dsend_monotonic_ms()))) {
    snprintf(s, n, "%s", uploading);
    return;
  }
  // The 20 bytes held back make room for "Waiting to retry: ", which is 18 characters long.
  char message[DSEND_STATUS_TEXT_SIZE - 20] = "";
  task_read_status(job->task_id, nullptr, 0, nullptr, message, sizeof message);
  snprintf(s, n, "Waiting to retry: %s", message);
}

}  // namespace

void dsend_time_label(int64_t then, int64_t now, char* out, size_t size) {
  if (!out || size == 0) return;
  const time_t a = (time_t)then, b = (time_t)now;
  struct tm t, n;
  if (!localtime_r(&a, &t) || !localtime_r(&b, &n)) {
    out[0] = 0;
    return;
  }
  // The same day is tested first, so a time later today still shows as a clock time; a later day
  // shows month and day.
  if (same_day(t, n))
    strftime(out, size, "%H:%M", &t);
  else if (t.tm_year == n.tm_year && t.tm_yday == n.tm_yday - 1)
    snprintf(out, size, "Yesterday");
  else if (then > now || now - then > kWeekSeconds)
    snprintf(out, size, "%s %d", kMonths[t.tm_mon], t.tm_mday);
  else
    strftime(out, size, "%A", &t);
}

// The current-send lock is taken before the dispatch lock and released after it. The worker is
// woken and pending tasks are published once both are released.
CoreResult dsend_stop(const char* task_id, bool* delivered_out) {
  if (!task_id || !task_id[0] || !delivered_out) return RESULT_INVALID_PARAM;
  *delivered_out = false;
  dsend_current_lock();
  tell_dispatch_lock();
  const CoreResult rc = stop_locked(task_id, delivered_out);
  tell_dispatch_unlock();
  dsend_current_unlock();
  if (rc == RESULT_SUCCESS) dsend_worker_wake();
  if (rc == RESULT_SUCCESS && *delivered_out) send_task_publish_pending();
  return rc;
}

CoreResult dsend_retry_now(const char* task_id, int32_t revision) {
  if (!task_id || !task_id[0] || revision < 0) return RESULT_INVALID_PARAM;
  // Does not wait for a send in progress: the caller gets RESULT_BUSY at once and may try again.
  if (!dsend_send_trylock()) return RESULT_BUSY;
  const CoreResult rc = retry_locked(task_id, revision);
  dsend_send_unlock();
  return rc;
}

CoreResult dsend_subject_get(const char* task_id, char* out, size_t size) {
  if (!task_id || !out || size == 0 || !task_id_is_valid(task_id)) return RESULT_INVALID_PARAM;
  ParentJobRef job;
  SendRequest* request = nullptr;
  const CoreResult rc = open_request(task_id, &job, &request);
  if (rc != RESULT_SUCCESS) return rc;
  snprintf(out, size, "%s", request->subject);
  send_request_free(request);
  return RESULT_SUCCESS;
}

CoreResult dsend_status_get(const char* task_id, DurableSendStatus* out) {
  if (!task_id || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  ParentJobRef job;
  SendRequest* request = nullptr;
  CoreResult rc = open_request(task_id, &job, &request);
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(out->guid, job.guid, 16);
  snprintf(out->subject, sizeof out->subject, "%s", request->subject);
  out->body = request->body;  // taken over
  out->body_length = request->body_length;
  // Clearing the pointer keeps send_request_free from releasing the body that out now owns.
  request->body = nullptr;
  out->sender_serial = request->sender_serial;
  out->sender_denomination = request->sender_denomination;
  out->recipient_count = request->recipient_count;
  for (int32_t i = 0; i < request->recipient_count; i++) {
    out->recipients[i].serial_number = request->recipients[i].serial_number;
    out->recipients[i].denomination = request->recipients[i].denomination;
    out->recipients[i].kind = request->recipients[i].kind;
  }
  out->fee_flag = request->fee_flag;
  send_request_free(request);

  const int64_t now = dsend_now();
  int64_t then = 0;
  // A missing creation time is no error; the label just stays empty.
  if (creation_time(&job, now, &then)) dsend_time_label(then, now, out->time_label, sizeof out->time_label);
  SendPlacementStatus placement;
  memset(&placement, 0, sizeof placement);
  // If the counts can't be read they stay 0, and the waiting text stands in for upload progress.
  if (send_placement_status_get(job.guid, job.task_id, -1, &placement) == RESULT_SUCCESS) {
    out->servers_completed = placement.servers_completed;
    out->server_count = placement.server_count;
  }
  SendStateRecord state;
  rc = send_state_record_read(job.guid, &state);
  if (rc != RESULT_SUCCESS) {
    // The body already belongs to out, so it is released here and a failed call leaves the caller
    // nothing to free.
    dsend_status_free(out);
    return rc;
  }
  out->revision = state.revision;
  status_text(&job, &state, now, out);
  return RESULT_SUCCESS;
}

void dsend_status_free(DurableSendStatus* status) {
  if (status) mail_buffer_free(&status->body, &status->body_length);
}
