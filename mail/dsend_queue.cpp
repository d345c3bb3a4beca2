/*
 * Stores a mail send as a durable parent job and drives it through upload and tell until a sent
 * intent exists, the user stops it or it is given up. Enqueueing prepares the input, stores the
 * request under the current-send lock and then tries one run itself; the worker's passes clean up
 * stopped sends, finish given-up ones and run at most one eligible send. Both ways run under the
 * send lock and end in the same retry scheduling. What happens to a send next is decided by its
 * newest state record, which is read again after the upload because a stop may be written
 * meanwhile.
 */
#include "mail/dsend_queue.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "coins/key_coin.h"
#include "core/fs_durable.h"
#include "core/crypto.h"
#include "core/wire_codec.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/log_report.h"
#include "core/core_settings.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"
#include "directory/mail_identity.h"
#include "mail/attachments.h"
#include "mail/drafts.h"
#include "mail/emails.h"
#include "mail/file_upload.h"
#include "mail/locker_pool.h"
#include "mail/mail_db.h"
#include "mail/parent_jobs.h"
#include "mail/recipient_list.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_progress.h"
#include "mail/send_publish.h"
#include "mail/send_request.h"
#include "mail/send_retry.h"
#include "mail/send_state_record.h"
#include "mail/sent_archive.h"
#include "mail/tell_recipients.h"
#include "mail/upload_send.h"
#include "transfer/download_worker.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

// Held for a whole run or pass. It is taken by try_lock here, so a caller that finds it held gets
// an answer at once instead of waiting for an upload.
Mutex dsend_send_mutex;
// Guards g_current and makes the duplicate check and the creation of a parent one step.
// set_current takes it while the send lock is held, so a holder of this lock must not wait for the
// send lock.
Mutex dsend_current_mutex;

namespace {

// The guid of the send in progress, zeros between runs. A reader needs the lock for as long as it
// relies on the answer.
uint8_t g_current[16] OMBRIX_GUARDED_BY(dsend_current_mutex);
// Besides ending the worker's loop, this keeps dsend_run_job from starting an upload or going on
// to the tell, also in a run made by dsend_enqueue.
std::atomic<bool> g_stop{false};
// Stays set until the worker's wait consumes it, so a wake that arrives during a pass is not lost.
std::atomic<bool> g_wake{false};
Mutex g_worker_mutex;  // start, join
// Holds a joinable thread while g_started is true.
pthread_t g_thread OMBRIX_GUARDED_BY(g_worker_mutex);
bool g_started OMBRIX_GUARDED_BY(g_worker_mutex) = false;
// Borrowed from the caller of dsend_worker_start, so it must outlive the worker. It is written
// before the thread is created, which is why the worker may read it without a lock.
const TransportOps* g_transport = nullptr;

int64_t real_wall() { return (int64_t)time(nullptr); }
// Two clocks: wall time for the due times stored in state records, which must mean something after
// a restart, and monotonic time for the retry registry and for measuring phases.
int64_t (*g_wall)() = real_wall;
int64_t (*g_mono)() = platform_monotonic_ms;
#ifdef OMBRIX_FAILPOINTS
void (*g_after_upload)(const uint8_t guid[16]) = nullptr;
void (*g_after_tell)(const uint8_t guid[16]) = nullptr;
#endif

const uint8_t kZeroGuid[16] = {};

// Null marks that no send is running.
void set_current(const uint8_t guid[16]) {
  MutexLock lock(dsend_current_mutex);
  memcpy(g_current, guid ? guid : kZeroGuid, 16);
}

// The result says whether the lookup worked, and `exists` holds the answer. Callers must test
// both, or a failed read would pass for a send without an intent.
bool sent_intent_now(const uint8_t guid[16], bool* exists) {
  *exists = false;
  return sent_intent_exists(guid, exists) == RESULT_SUCCESS;
}

// Created when missing, else set back to running (progress kept) when not running.
void task_ensure_running(const char* task_id, const char* message) {
  if (task_create(task_id, message) == RESULT_SUCCESS) return;
  char status[TASK_STATUS_SIZE] = "";
  if (task_read_status(task_id, status, sizeof status, nullptr, nullptr, 0) == RESULT_SUCCESS &&
      strcmp(status, "running") == 0)
    return;
  task_force_running(task_id, -1, message);
}

// ---------------------------------------------------------------------------
// Queueing input

struct Prepared {
  uint8_t guid[16];
  // Owns the text that `sources`, and perhaps `snapshots`, point into. It must not change once
  // those pointers are taken, and a copied Prepared would still point into the first one.
  std::vector<std::string> split_sources;  // from the attachment text
  std::vector<const char*> sources;
  std::vector<const char*> snapshots;
  int32_t attachment_count = 0;
  std::vector<RecipientEntry> recipients;
  // Points either at the caller's memory or into document_bytes, so both must last until the
  // request is encoded.
  const uint8_t* document = nullptr;
  size_t document_length = 0;
  std::vector<uint8_t> document_bytes;  // read from the job's document path
  char task_id[PARENT_TASK_ID_SIZE] = "";
};

// Splits at ',' and ';', skipping blanks at the start of each piece. False
// for an empty piece or too many pieces.
bool split_list(const char* text, size_t max_pieces, std::vector<std::string>* out) {
  // "a; b" gives "a" and "b". Blanks before a separator stay in the piece, so "a ;b" gives "a "
  // and "b".
  out->clear();
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    const char* end = p;
    while (*end && *end != ',' && *end != ';') end++;
    // Refuses "a,,b", a separator at the end such as "a,", and a text that is empty or blank.
    if (end == p) return false;
    if (out->size() >= max_pieces) return false;
    out->emplace_back(p, size_t(end - p));
    if (!*end) return true;
    p = end + 1;
  }
}

CoreResult prepare_attachments(const DsendJob* job, const DsendMessage* message, Prepared* p) {
  // The caller's count is taken unchecked here and judged later by inputs_valid. The copy loops
  // stop at one above the limit, so an oversized count cannot make them run on through the array.
  p->attachment_count = job->attachment_count;
  if (job->attachment_paths)
    for (int32_t i = 0; i < job->attachment_count && i < DSEND_MAX_ATTACHMENTS + 1; i++)
      p->sources.push_back(job->attachment_paths[i]);
  // The text form counts when no path array is used. Giving both is refused in inputs_valid.
  if (job->attachment_count == 0 && job->attachment_text && job->attachment_text[0]) {
    if (!split_list(job->attachment_text, DSEND_MAX_ATTACHMENTS, &p->split_sources)) return RESULT_INVALID_PARAM;
    p->sources.clear();
    // Pointers are taken after the split is complete, because a vector that still grows moves its
    // strings and would leave them dangling.
    for (const std::string& s : p->split_sources) p->sources.push_back(s.c_str());
    p->attachment_count = int32_t(p->sources.size());
    // When the message brings no snapshots of its own, the typed paths serve both as upload
    // sources and as snapshots.
    if (message->attachment_count == 0 && !message->attachment_paths) p->snapshots = p->sources;
  }
  if (p->snapshots.empty() && message->attachment_paths)
    for (int32_t i = 0; i < message->attachment_count && i < DSEND_MAX_ATTACHMENTS + 1; i++)
      p->snapshots.push_back(message->attachment_paths[i]);
  return RESULT_SUCCESS;
}

CoreResult prepare_recipients(const DsendMessage* message, Prepared* p) {
  // A ready-made list wins over the three address texts, which are then not looked at.
  if (message->recipients && message->recipient_count > 0) {
    if (message->recipient_count > DSEND_MAX_RECIPIENTS) return RESULT_INVALID_PARAM;
    p->recipients.assign(message->recipients, message->recipients + message->recipient_count);
    // The count returned is the number of entries left once repeated mailboxes are dropped, and
    // the tail is cut to it.
    p->recipients.resize(size_t(recipient_entries_unique(p->recipients.data(), int(p->recipients.size()))));
    return RESULT_SUCCESS;
  }
  const char* texts[3] = {message->to, message->cc, message->bcc};
  // The index doubles as the recipient kind given to the parser: 0 for to, 1 for cc, 2 for bcc.
  for (int kind = 0; kind < 3; kind++) {
    if (!texts[kind] || !texts[kind][0]) continue;
    std::vector<std::string> pieces;
    if (!split_list(texts[kind], DSEND_MAX_RECIPIENTS, &pieces)) return RESULT_INVALID_PARAM;
    for (const std::string& piece : pieces) {
      // Room for two entries lets a piece that parses into more than one recipient be noticed and
      // refused.
      RecipientEntry entries[2];
      if (recipient_list_parse(piece.c_str(), kind, entries, 2) != 1) return RESULT_INVALID_PARAM;
      // The limit is checked before duplicates are merged, so a list one over it is refused even
      // if two of its entries name the same mailbox.
      if (p->recipients.size() >= DSEND_MAX_RECIPIENTS) return RESULT_INVALID_PARAM;
      p->recipients.push_back(entries[0]);
    }
  }
  // One mailbox named twice is told once, as its first kind.
  p->recipients.resize(size_t(recipient_entries_unique(p->recipients.data(), int(p->recipients.size()))));
  return RESULT_SUCCESS;
}

CoreResult prepare_document(const DsendJob* job, Prepared* p) {
  // A document already in memory is borrowed, not copied, and takes precedence over the path.
  if (job->document) {
    p->document = job->document;
    p->document_length = job->document_length;
    return RESULT_SUCCESS;
  }
  if (!job->document_path) return RESULT_SUCCESS;  // refused by the checks
  CoreResult rc = file_io_read_file(job->document_path, &p->document_bytes, DSEND_MAX_DOCUMENT);
  if (rc == RESULT_CORRUPT_FILE) return RESULT_INVALID_PARAM;  // longer than a document may be
  if (rc != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  if (p->document_bytes.empty()) return RESULT_INVALID_PARAM;
  p->document = p->document_bytes.data();
  p->document_length = p->document_bytes.size();
  return RESULT_SUCCESS;
}

// Judges the prepared input as a whole, after all three prepare steps. create_parent relies on it:
// it indexes sources and snapshots by attachment_count without checking their sizes again.
bool inputs_valid(const DsendJob* job, const DsendMessage* message, const Prepared* p) {
  if (!job->wallet_path || !job->wallet_path[0] || !p->document) return false;
  if (p->document_length < 1 || p->document_length > DSEND_MAX_DOCUMENT) return false;
  if (p->recipients.empty() || p->recipients.size() > DSEND_MAX_RECIPIENTS) return false;
  if (job->attachment_count != 0 && job->attachment_text && job->attachment_text[0]) return false;
  const int32_t count = p->attachment_count;
  if (count < 0 || count > DSEND_MAX_ATTACHMENTS) return false;
  // With typed paths the message's own count is not compared, but the snapshot check below still
  // applies. Text "a,b" beside a message with one snapshot path gives count 2 against 1 snapshot
  // and is refused.
  const int32_t message_count = p->split_sources.empty() ? message->attachment_count : count;
  if (message_count != count) return false;
  if (count != 0 && (int32_t(p->sources.size()) != count || int32_t(p->snapshots.size()) != count)) return false;
  if (message->body_length > 0 && !message->body) return false;
  return true;
}

CoreResult choose_task_id(const DsendJob* job, const DsendMessage* message, Prepared* p) {
  // The job's id comes first, then the message's, and two different ids are refused. With neither,
  // the 16 guid bytes written as 32 hex digits become the id.
  const char* id = nullptr;
  if (job->task_id && job->task_id[0]) {
    if (!task_id_is_valid(job->task_id)) return RESULT_INVALID_PARAM;
    if (message->task_id && message->task_id[0] && strcmp(message->task_id, job->task_id) != 0)
      return RESULT_INVALID_PARAM;
    id = job->task_id;
  } else if (message->task_id && message->task_id[0]) {
    id = message->task_id;
  }
  if (id) {
    // The length check keeps snprintf from cutting the id, since a shortened id would name another
    // task.
    if (!task_id_is_valid(id) || strlen(id) >= sizeof p->task_id) return RESULT_INVALID_PARAM;
    snprintf(p->task_id, sizeof p->task_id, "%s", id);
  } else {
    hex_encode_lower(p->guid, 16, p->task_id);
  }
  return RESULT_SUCCESS;
}

CoreResult check_not_queued(const uint8_t guid[16]) {
  // A send counts as queued once it has a request checkpoint or a sent intent. The payload itself
  // is not needed, just whether it can be read; an error other than "not found" is returned, so
  // doubt does not end in a second send under the same guid.
  uint8_t* payload = nullptr;
  size_t length = 0;
  CoreResult rc = parent_checkpoint_read(guid, PARENT_SLOT_REQUEST, &payload, &length);
  free(payload);
  if (rc == RESULT_SUCCESS) return RESULT_BUSY;
  if (rc != RESULT_NOT_FOUND) return rc;
  bool exists = false;
  rc = sent_intent_exists(guid, &exists);
  if (rc != RESULT_SUCCESS) return rc;
  return exists ? RESULT_BUSY : RESULT_SUCCESS;
}

bool recipients_valid(const std::vector<RecipientEntry>& recipients) {
  for (const RecipientEntry& r : recipients) {
    // The pair keeps the primary beacon in its low byte and the secondary in its high byte: 0x0503
    // means primary 3 and secondary 5.
    const uint8_t primary = uint8_t(r.beacon_pair & 0xFF), secondary = uint8_t(r.beacon_pair >> 8);
    if (r.serial_number < 1 || r.serial_number > SEND_REQUEST_MAX_SERIAL) return false;
    if (r.denomination > SEND_REQUEST_MAX_DENOMINATION || r.kind > SEND_REQUEST_MAX_RECIPIENT_KIND) return false;
    if (primary > SEND_REQUEST_MAX_NODE || secondary > SEND_REQUEST_MAX_NODE) return false;
    // The text must hold its terminator, because create_parent copies it with "%s", which reads
    // until it finds one.
    if (!memchr(r.text, 0, sizeof r.text)) return false;
  }
  return true;
}

// Builds and stores the request; the current-send lock is held.
CoreResult create_parent(const DsendJob* job, const DsendMessage* message, Prepared* p) {
  CoreResult rc = choose_task_id(job, message, p);
  if (rc != RESULT_SUCCESS) return rc;
  // This check and parent_create below run under one hold of the lock, so two enqueues of the same
  // guid cannot both find it free.
  rc = check_not_queued(p->guid);
  if (rc != RESULT_SUCCESS) return rc;
  EncryptionKeyCoin key;
  MailIdentity identity;
  memset(&identity, 0, sizeof identity);
  rc = mail_identity_get(nullptr, &key, &identity);
  const bool have_identity = rc == RESULT_SUCCESS && key.found;
  // The sender's numbers are copied out first, because the key coin is cleared right after, before
  // any of the returns below.
  const uint32_t sender_serial = key.serial_number;
  const int8_t sender_denomination = key.denomination;
  encryption_key_result_clear(&key);
  if (!have_identity) return RESULT_NOT_FOUND;
  if (!recipients_valid(p->recipients)) return RESULT_INVALID_PARAM;

  // The same recipients in two forms: one for the fee lookup, the other to be stored in the
  // request.
  std::vector<TellRecipient> tell(p->recipients.size());
  std::vector<SendRequestRecipient> stored(p->recipients.size());
  for (size_t i = 0; i < p->recipients.size(); i++) {
    const RecipientEntry& r = p->recipients[i];
    memset(&tell[i], 0, sizeof tell[i]);
    tell[i].serial_number = r.serial_number;
    tell[i].denomination = int8_t(r.denomination);
    tell[i].kind = r.kind;
    tell[i].beacon_pair = r.beacon_pair;
    memset(&stored[i], 0, sizeof stored[i]);
    stored[i].serial_number = r.serial_number;
    stored[i].denomination = r.denomination;
    stored[i].kind = r.kind;
    stored[i].primary_beacon = uint8_t(r.beacon_pair & 0xFF);
    stored[i].secondary_beacon = uint8_t(r.beacon_pair >> 8);
    snprintf(stored[i].address, sizeof stored[i].address, "%s", r.text);
  }
  uint64_t fee = 0;
  rc = ombrix_inbox_fee_lookup(tell.data(), int(tell.size()), &fee);
  if (rc != RESULT_SUCCESS) return rc;
  // Empty or null paths are refused before anything is stored, so they cannot come back as a
  // failure in each retry.
  for (int32_t i = 0; i < p->attachment_count; i++)
    if (!p->snapshots[size_t(i)] || !p->snapshots[size_t(i)][0] || !p->sources[size_t(i)] ||
        !p->sources[size_t(i)][0])
      return RESULT_INVALID_PARAM;

  // The input borrows everything it points to and is needed just until the encoder has built the
  // payload.
  SendRequestInput input;
  memset(&input, 0, sizeof input);
  input.guid = p->guid;
  input.task_id = p->task_id;
  input.wallet_path = job->wallet_path;
  input.sender_serial = sender_serial;
  // Stored as an unsigned byte; dsend_run_job casts it back to int8_t.
  input.sender_denomination = uint8_t(sender_denomination);
  input.lifetime_days = job->lifetime_days;
  input.lifetime_weeks = job->lifetime_weeks;
  // Without locker funding no fee is paid, so the request carries no fee flag.
  input.fee_flag = core_locker_funding_enabled() ? 1 : 0;
  input.inbox_fee_units = fee;
  input.subject = message->subject ? message->subject : "";
  input.body = message->body ? message->body : "";
  input.body_length = message->body ? message->body_length : 0;
  input.document = p->document;
  input.document_length = p->document_length;
  input.recipients = stored.data();
  input.recipient_count = int32_t(stored.size());
  input.snapshot_paths = p->attachment_count ? p->snapshots.data() : nullptr;
  input.source_paths = p->attachment_count ? p->sources.data() : nullptr;
  input.file_count = p->attachment_count;
  uint8_t* payload = nullptr;
  size_t length = 0;
  rc = send_request_encode(&input, &payload, &length);
  if (rc != RESULT_SUCCESS) return rc;
  // From here on the send is durable, and a later failure leads to a retry rather than a lost
  // message. The task is set up afterwards, so a request that could not be stored leaves no
  // running task behind.
  rc = parent_create(p->guid, p->task_id, payload, length);
  free(payload);
  if (rc != RESULT_SUCCESS) return rc;
  task_ensure_running(p->task_id, DSEND_QUEUED_TEXT);
  return RESULT_SUCCESS;
}

void ensure_result_text(TellSendResult* result, const UploadResult* run) {
  // Keeps a text that is already there, then takes the upload's, then a general one, so the caller
  // has something to show.
  if (result->error_text[0]) return;
  if (run->error_text[0])
    snprintf(result->error_text, sizeof result->error_text, "%s", run->error_text);
  else
    snprintf(result->error_text, sizeof result->error_text, "%s", DSEND_UNAVAILABLE_TEXT);
}

// One run under the send lock, with its bookkeeping.
CoreResult run_and_schedule(const ParentJobRef* job, const TransportOps* transport, UploadResult* run,
                            TellSendResult* result, bool take_result_text) OMBRIX_REQUIRES(dsend_send_mutex) {
  // If the attempt cannot be recorded the run is skipped, but the error still goes through the
  // scheduling below like that of a failed run.
  CoreResult rc = parent_job_touch_attempt(job->guid);
  if (rc == RESULT_SUCCESS) {
    upload_timing_begin();
    // Marks the send as current for exactly as long as the run lasts, so code holding the
    // current-send lock can ask whether this send is in progress.
    set_current(job->guid);
    rc = dsend_run_job(job, transport, run, result);
    set_current(nullptr);
    upload_timing_end(job->task_id, rc);
  }
  if (rc == RESULT_SUCCESS) {
    // A delivered send needs no back-off any more.
    send_retry_forget(job->guid);
    return rc;
  }
  bool exists = false;
  // A retry is scheduled when it is certain that no sent intent exists. With an intent the message
  // has already been handed over, and if the lookup fails the state is left as it is for a later
  // pass.
  if (sent_intent_now(job->guid, &exists) && !exists) {
    const char* text = run->error_text;
    // The worker's pass lets the tell's own text explain the failure; dsend_enqueue does not, and
    // falls back to the text for the result code.
    if (!text[0] && take_result_text) text = result->error_text;
    dsend_schedule_retry_or_give_up(job, rc, text[0] ? text : nullptr, run->undeliverable != 0);
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Locks and clocks

bool dsend_send_trylock() { return dsend_send_mutex.try_lock(); }
void dsend_send_unlock() { dsend_send_mutex.unlock(); }
void dsend_current_lock() { dsend_current_mutex.lock(); }
void dsend_current_unlock() { dsend_current_mutex.unlock(); }
// The caller must hold the current-send lock, and the answer holds until it is released.
bool dsend_is_current_locked(const uint8_t guid[16]) { return memcmp(g_current, guid, 16) == 0; }
int64_t dsend_now() { return g_wall(); }
int64_t dsend_monotonic_ms() { return g_mono(); }

#ifdef OMBRIX_FAILPOINTS
// Null for either clock restores the real one.
void dsend_test_set_clock(int64_t (*wall_seconds)(), int64_t (*monotonic_ms)()) {
  g_wall = wall_seconds ? wall_seconds : real_wall;
  g_mono = monotonic_ms ? monotonic_ms : platform_monotonic_ms;
}
void dsend_test_set_after_upload(void (*hook)(const uint8_t guid[16])) { g_after_upload = hook; }
void dsend_test_set_after_tell(void (*hook)(const uint8_t guid[16])) { g_after_tell = hook; }
// Brings the stop and wake flags back to their initial values between tests, so that a stopped
// worker does not make later runs answer busy.
void dsend_test_reset_flags() {
  g_stop.store(false);
  g_wake.store(false);
  send_worker_stop_set(false);
}
#endif

void dsend_failure_text(CoreResult code, char* out, size_t size) {
  // Codes without a case below keep this general text, and the appended number tells them apart.
  const char* text = "the upload did not complete";
  switch (code) {
    case RESULT_TIMEOUT: text = "the Ombrix servers did not answer in time"; break;
    case RESULT_NETWORK_ERROR: text = "the Ombrix servers could not be reached"; break;
    case RESULT_INVALID_PARAM: text = "the saved send request was rejected as invalid"; break;
    case RESULT_MEMORY_ERROR: text = "out of memory"; break;
    case RESULT_FILE_ERROR: text = "a staged file of the send could not be read or written"; break;
    case RESULT_NOT_FOUND: text = "the send's identity or staged data was not found"; break;
    default: break;
  }
  // Writes at most DSEND_FAILURE_TEXT_SIZE bytes, even into a larger buffer.
  snprintf(out, size < size_t(DSEND_FAILURE_TEXT_SIZE) ? size : size_t(DSEND_FAILURE_TEXT_SIZE), "%s (code %d)", text, code);
}

// ---------------------------------------------------------------------------
// Queueing

CoreResult dsend_enqueue(const DsendJob* job, const DsendMessage* message, const TransportOps* transport,
                         UploadResult* run, TellSendResult* result) {
  if (!job || !message || !transport || !run || !result) return RESULT_INVALID_PARAM;
  // Both results are cleared first because their error texts are tested for emptiness on every
  // later path.
  memset(run, 0, sizeof *run);
  memset(result, 0, sizeof *result);
  Prepared p;
  // A guid from the caller makes a repeated enqueue recognisable: the second one is found by
  // check_not_queued. Without one, each call is a new send.
  if (job->guid)
    memcpy(p.guid, job->guid, 16);
  else
    crypto_random_fill(p.guid, 16);

  CoreResult rc = prepare_attachments(job, message, &p);
  if (rc == RESULT_SUCCESS) rc = prepare_recipients(message, &p);
  if (rc == RESULT_SUCCESS) rc = prepare_document(job, &p);
  if (rc == RESULT_SUCCESS) {
    // The document has been read from disk by now, so a running send that needs this lock in
    // set_current does not wait for that.
    MutexLock lock(dsend_current_mutex);
    rc = inputs_valid(job, message, &p) ? create_parent(job, message, &p) : RESULT_INVALID_PARAM;
    // Tells the caller that the send was stored and under which guid, also when the answer below
    // is busy.
    if (rc == RESULT_SUCCESS) memcpy(run->file_guid, p.guid, 16);
  }
  if (rc != RESULT_SUCCESS) {
    ensure_result_text(result, run);
    return rc;
  }
  // Busy here means queued: the send is stored and a later pass will run it. A guid that was
  // queued before also gives RESULT_BUSY, but from the return above, without the pending text and
  // with file_guid left zero.
  if (!dsend_send_trylock()) {
    snprintf(result->error_text, sizeof result->error_text, "%s", DSEND_PENDING_TEXT);
    return RESULT_BUSY;
  }
  ParentJobRef ref;
  memcpy(ref.guid, p.guid, 16);
  snprintf(ref.task_id, sizeof ref.task_id, "%s", p.task_id);
  // Failures are already scheduled for retry inside, so an error returned from here does not mean
  // that the send is over.
  rc = run_and_schedule(&ref, transport, run, result, false);
  dsend_send_unlock();
  dsend_worker_wake();  // a send queued behind this run need not wait for the worker's minute
  if (rc != RESULT_SUCCESS) ensure_result_text(result, run);
  return rc;
}

CoreResult dsend_enqueue_job(const DsendJob* job, const DsendMessage* message, const TransportOps* transport,
                             UploadResult* run, TellSendResult* result) {
  upload_timing_begin();
  CoreResult rc = dsend_enqueue(job, message, transport, run, result);
  // The job may be null here, as dsend_enqueue refuses it and the timing is closed all the same.
  upload_timing_end(job ? job->task_id : nullptr, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Run

namespace {

// The send was handed to its sent intent (maybe by a run that was killed
// before it said so): the task reports the send's durable outcome, also when
// its owner was published before and this run set the task running again.
CoreResult hand_off(const ParentJobRef* job) {
  // The job is marked before anything is published. Both publish calls are made even if the first
  // fails, and its error is the one reported. "Not found" for the send's own task is accepted as
  // success.
  CoreResult rc = parent_job_mark_handed_off(job->guid);
  if (rc != RESULT_SUCCESS) return rc;
  const CoreResult pending = send_task_publish_pending();
  const CoreResult own = send_task_publish_task(job->task_id);
  if (pending != RESULT_SUCCESS) return pending;
  return own == RESULT_NOT_FOUND ? RESULT_SUCCESS : own;
}

// Body preview: at most 255 bytes, never cutting a UTF-8 sequence.
size_t preview_length(const char* body, size_t length) {
  size_t n = length < size_t(DSEND_PREVIEW_MAX) ? length : size_t(DSEND_PREVIEW_MAX);
  // If the byte after the cut is a continuation byte (10xxxxxx), the cut moves back to the start
  // of that character. With a limit of 255 and a three-byte character at offsets 254 to 256, the
  // preview ends after 254 bytes. A body that fits is not touched, so body[n] stays inside the
  // text.
  if (n < length)
    while (n > 0 && (uint8_t(body[n]) & 0xC0) == 0x80) n--;
  return n;
}

}  // namespace

// Resumes a send from what its records say, so it can be called again after a failure or a
// restart. The order is fixed: look for a sent intent, check the state, upload, check the state
// again, tell, hand off. RESULT_BUSY means that the run did not go ahead, and the scheduler does
// not count it as a failure.
CoreResult dsend_run_job(const ParentJobRef* job, const TransportOps* transport, UploadResult* run,
                         TellSendResult* result) {
  if (!job || !transport || !run || !result) return RESULT_INVALID_PARAM;
  bool exists = false;
  CoreResult rc = sent_intent_exists(job->guid, &exists);
  if (rc != RESULT_SUCCESS) return rc;
  // The intent is looked up before the state, because a send that has one must not be uploaded or
  // told a second time.
  if (exists) return hand_off(job);

  SendStateRecord state;
  rc = send_state_record_read(job->guid, &state);
  if (rc != RESULT_SUCCESS) return rc;
  // These states end the send for runs. Answering busy keeps the caller from writing a waiting
  // record over them.
  if (state.state == SEND_STATE_GIVEN_UP || state.state == SEND_STATE_STOPPED ||
      state.state == SEND_STATE_STOPPED_DRAFT)
    return RESULT_BUSY;
  // A queued state is a requested retry. The transfers are rearmed before the running record is
  // written, so a run killed in between still finds the send queued and rearms them again.
  if (state.state == SEND_STATE_QUEUED) {
    ObjectTransfer* transfers = nullptr;
    size_t count = 0;
    if (transfer_list_by_parent(job->task_id, &transfers, &count) == RESULT_SUCCESS)
      for (size_t i = 0; i < count; i++) transfer_rearm_owned(transfers[i].operation_id);
    free(transfers);
    SendStateRecord next;
    memset(&next, 0, sizeof next);
    // The next revision goes on top of the one just read. If the write is refused, for instance
    // because a stop was stored first, the run ends here.
    next.revision = state.revision + 1;
    next.state = SEND_STATE_RUNNING;
    rc = send_state_record_write(job->guid, &next);
    if (rc != RESULT_SUCCESS) return rc;
    send_retry_forget(job->guid);
  }

  SendRequest* request = nullptr;
  rc = send_request_decode(job, &request, true);
  if (rc != RESULT_SUCCESS) return rc;
  std::vector<const char*> sources, snapshots;
  // These pointers reach into the request, which therefore has to live until the tell is done. The
  // sources are uploaded, while the snapshots are what the tell is given.
  for (int32_t i = 0; i < request->file_count; i++) {
    sources.push_back(request->files[i].source_path);
    snapshots.push_back(request->files[i].snapshot_path);
  }
  SendUploadRequest upload;
  memset(&upload, 0, sizeof upload);
  upload.durable = 1;
  upload.parent_guid = job->guid;
  upload.task_id = job->task_id;
  upload.wallet_path = request->wallet_path;
  upload.email_data = request->document;
  upload.email_length = request->document_length;
  upload.attachment_paths = sources.empty() ? nullptr : (const char* const*)sources.data();
  upload.attachment_count = uint32_t(request->file_count);
  upload.retention_days = int32_t(request->lifetime_days);
  upload.retention_weeks = int32_t(request->lifetime_weeks);
  upload.inbox_fee_units = request->inbox_fee_units;
  upload.inbox_fee_known = request->fee_flag;
  upload.identity_serial = request->sender_serial;
  upload.identity_denomination = int8_t(request->sender_denomination);

  // Last look at the stop flag before the long upload. The state stays as it is, so the send is
  // picked up at the next start.
  if (g_stop.load()) {
    send_request_free(request);
    return RESULT_BUSY;
  }
  const int64_t upload_start = dsend_monotonic_ms();
  CoreResult upload_rc = upload_send_run(&upload, transport, run);
  upload_timing_add_phase(UPLOAD_PHASE_FILES_WALL, uint64_t(dsend_monotonic_ms() - upload_start));
#ifdef OMBRIX_FAILPOINTS
  if (g_after_upload) g_after_upload(job->guid);
#endif
  // A stop can be written while the upload runs, so the earlier copy of the state is out of date.
  // The checks are ordered: an unreadable record, then the user's stop, then the worker's stop,
  // then the upload's own error. Even a complete upload goes no further if either stop is in
  // force.
  rc = send_state_record_read(job->guid, &state);
  // A worker being stopped cut the upload short: no failure to count, the
  // send resumes at the next start.
  if (rc == RESULT_SUCCESS && (state.state == SEND_STATE_STOPPED || state.state == SEND_STATE_STOPPED_DRAFT))
    rc = RESULT_BUSY;
  else if (rc == RESULT_SUCCESS && g_stop.load())
    rc = RESULT_BUSY;
  else if (rc == RESULT_SUCCESS && upload_rc != RESULT_SUCCESS)
    rc = upload_rc;
  if (rc != RESULT_SUCCESS) {
    send_request_free(request);
    return rc;
  }

  std::vector<RecipientEntry> recipients(size_t(request->recipient_count));
  for (int32_t i = 0; i < request->recipient_count; i++) {
    const SendRequestRecipient& r = request->recipients[i];
    RecipientEntry& e = recipients[size_t(i)];
    memset(&e, 0, sizeof e);
    e.serial_number = r.serial_number;
    e.denomination = r.denomination;
    e.kind = r.kind;
    // Rebuilds the packed pair from the two stored bytes: primary 3 and secondary 5 give 0x0503,
    // the reverse of the split in create_parent.
    e.beacon_pair = uint16_t(r.primary_beacon | (r.secondary_beacon << 8));
    snprintf(e.text, sizeof e.text, "%s", r.address);
  }
  // A named string, because the tell job keeps a pointer to its characters until tell_send_run
  // returns.
  std::string preview(request->body, preview_length(request->body, request->body_length));
  TellSendJob tell;
  memset(&tell, 0, sizeof tell);
  tell.upload = run;
  tell.recipients = recipients.data();
  tell.recipient_count = request->recipient_count;
  tell.subject = request->subject;
  tell.preview = preview.c_str();
  tell.body = request->body;
  tell.body_length = request->body_length;
  tell.document = request->document;
  tell.document_length = request->document_length;
  tell.attachment_paths = snapshots.empty() ? nullptr : snapshots.data();
  tell.attachment_count = request->file_count;
  tell.wallet_path = request->wallet_path;
  tell.task_id = job->task_id;
  // The recipients are told from here on: a cancel can no longer keep the
  // message from them.
  task_add_data(job->task_id, "\"cancellable\":false");
  const int64_t tell_start = dsend_monotonic_ms();
  rc = tell_send_run(&tell, transport, result);
  upload_timing_add_phase(UPLOAD_PHASE_TELL, uint64_t(dsend_monotonic_ms() - tell_start));
  // Freed after the tell, whose job borrowed the subject, body, document and paths from it.
  send_request_free(request);
#ifdef OMBRIX_FAILPOINTS
  if (g_after_tell) g_after_tell(job->guid);
#endif

  // The intent decides the hand-over, not the tell's result. If the tell failed after writing one,
  // its error is still returned, but run_and_schedule finds the intent and schedules no retry.
  if (sent_intent_exists(job->guid, &exists) == RESULT_SUCCESS && exists) {
    CoreResult handed = parent_job_mark_handed_off(job->guid);
    if (handed != RESULT_SUCCESS) return handed;
    send_task_publish_pending();
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Retry scheduling and give-up

namespace {

// The failures of a send since it was queued or last retried by the user,
// as its state records tell them: the waiting revisions on top of the
// series (each failed run writes one). Counted up to the registry's limit.
int32_t stored_failures(const uint8_t guid[16]) {
  SendStateRecord state;
  if (send_state_record_read(guid, &state) != RESULT_SUCCESS) return 0;
  int32_t count = 0;
  // Counts back from the newest record to the first that is not waiting. With waiting, queued,
  // running, waiting, waiting as revisions 1 to 5, it counts 5 and 4, stops at 3 and returns 2.
  for (int32_t revision = state.revision; revision >= 1 && count < SEND_RETRY_MAX_ATTEMPTS; revision--) {
    // The newest revision is already loaded, so reading by number starts with the one before it.
    if (revision != state.revision && send_state_record_read_revision(guid, revision, &state) != RESULT_SUCCESS)
      break;
    if (state.state != SEND_STATE_WAITING) break;
    count++;
  }
  return count;
}

}  // namespace

CoreResult dsend_schedule_retry_or_give_up(const ParentJobRef* job, CoreResult code, const char* text,
                                           bool undeliverable) {
  if (!job) return RESULT_INVALID_PARAM;
  // Busy stands for a stop or a run that did not take place, so it costs no attempt and changes no
  // state.
  if (code == RESULT_BUSY) return RESULT_SUCCESS;
  char failure[DSEND_FAILURE_TEXT_SIZE];
  if (!text || !text[0]) {
    dsend_failure_text(code, failure, sizeof failure);
    text = failure;
  }
  int markers = 0;
  // Recorded apart from the state records; the number that comes back is used in the give-up log
  // line.
  CoreResult rc = parent_failed_attempts_record(job->guid, true, &markers);
  if (rc != RESULT_SUCCESS) return rc;
  uint64_t delay_ms = 0;
  // A count of zero means that the registry knows of no failures, as after a restart, so it is
  // seeded from the stored records and the delay does not begin anew. This has to come before the
  // new waiting record is written, or the present failure would be counted twice.
  if (send_retry_attempts(job->guid) == 0) send_retry_resume(job->guid, stored_failures(job->guid));
  send_retry_record_failure(job->guid, uint64_t(dsend_monotonic_ms()), &delay_ms);

  bool give_up = false;
  SendPlacementStatus placement;
  memset(&placement, 0, sizeof placement);
  // The run's flag alone does not end a send: the placement status must say undeliverable too. If
  // it cannot be read, the send is retried.
  if (undeliverable && send_placement_status_get(job->guid, job->task_id, -1, &placement) == RESULT_SUCCESS)
    give_up = placement.undeliverable != 0;

  SendStateRecord state;
  // Read as late as possible, so that a stop stored in the meantime is seen and no retry is put on
  // top of it.
  rc = send_state_record_read(job->guid, &state);
  if (rc != RESULT_SUCCESS) return rc;
  if (state.state == SEND_STATE_STOPPED || state.state == SEND_STATE_STOPPED_DRAFT) return RESULT_SUCCESS;

  // Revision 0 means that the send has no state record yet. The reason is then kept in the give-up
  // slot, and dsend_restore_failed does the rest from there; as the text is stored first, a pass
  // after a restart can finish the job.
  if (give_up && state.revision == 0) {
    // The length includes the terminator, which dsend_restore_failed checks for: "abc" is stored
    // as 4 bytes.
    const size_t length = strnlen(placement.message, sizeof placement.message - 1) + 1;
    rc = parent_checkpoint_write(job->guid, PARENT_SLOT_GIVE_UP_TEXT, placement.message, length);
    if (rc != RESULT_SUCCESS) return rc;
    log_error(LOG_GEN, "Durable send %s given up after %d attempts: %s", job->task_id, markers,
              placement.message);
    dsend_restore_failed(job);
    return RESULT_SUCCESS;
  }
  SendStateRecord next;
  memset(&next, 0, sizeof next);
  next.revision = state.revision + 1;
  if (give_up) {
    next.state = SEND_STATE_GIVEN_UP;
    snprintf(next.text, sizeof next.text, "%s", placement.message);
    rc = send_state_record_write(job->guid, &next);
    // The stripe tasks are ended once the parent task has taken the failure, and the record is
    // stored before both.
    if (rc == RESULT_SUCCESS && task_fail_quiet(job->task_id, next.text) == RESULT_SUCCESS)
      send_stripe_tasks_end_as_final(job->task_id, false, nullptr, 0);
    return rc;
  }
  next.state = SEND_STATE_WAITING;
  // Rounds up to whole seconds so that the stored time is not earlier than the delay: 60500 ms
  // becomes 61 s.
  next.due_time = dsend_now() + int64_t((delay_ms + 999) / 1000);
  snprintf(next.text, sizeof next.text, "%s", text);
  rc = send_state_record_write(job->guid, &next);
  if (rc == RESULT_SUCCESS) {
    char message[TASK_MESSAGE_SIZE];
    // Whole minutes, rounded down: a delay of 90000 ms reads as 1 min.
    snprintf(message, sizeof message, "Send pending: %s. Retrying in %u min.", text, unsigned(delay_ms / 60000));
    task_force_running(job->task_id, -1, message);
  }
  return rc;
}

void dsend_restore_failed(const ParentJobRef* job) {
  if (!job) return;
  SendStateRecord state;
  if (send_state_record_read(job->guid, &state) != RESULT_SUCCESS) return;
  // With a state record, that record is the authority and the give-up slot is not read. For any
  // state but given up there is nothing to restore.
  if (state.revision != 0) {
    if (state.state == SEND_STATE_GIVEN_UP && task_fail_quiet(job->task_id, state.text) == RESULT_SUCCESS)
      send_stripe_tasks_end_as_final(job->task_id, false, nullptr, 0);
    return;
  }
  uint8_t* text = nullptr;
  size_t length = 0;
  if (parent_checkpoint_read(job->guid, PARENT_SLOT_GIVE_UP_TEXT, &text, &length) != RESULT_SUCCESS) return;
  // The bytes are used as a C string below, so a missing terminator or a length out of range ends
  // the work here.
  if (length < 1 || length > PARENT_GIVE_UP_TEXT_MAX || text[length - 1] != 0) {
    free(text);
    return;
  }
  // The task may be missing or already ended; it is made to run first so that the failure has a
  // task to land on.
  task_ensure_running(job->task_id, DSEND_RESTORING_TEXT);
  const bool failed = task_fail(job->task_id, (const char*)text) == RESULT_SUCCESS;
  free(text);
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  // Unfinished transfers are paused so that they do not go on uploading for a send that has
  // failed.
  if (transfer_list_by_parent(job->task_id, &transfers, &count) == RESULT_SUCCESS)
    for (size_t i = 0; i < count; i++)
      if (transfers[i].state != TRANSFER_STATE_COMPLETED) transfer_pause(transfers[i].operation_id);
  free(transfers);
  if (failed) {
    send_stripe_tasks_end_as_final(job->task_id, false, nullptr, 0);
    // Written last and just when the task took the failure, so the send is not marked done while
    // its task still shows something else.
    parent_checkpoint_write(job->guid, PARENT_SLOT_DONE, PARENT_MARKER_DONE, strlen(PARENT_MARKER_DONE));
  }
}

void dsend_startup_task_sync() {
  // Runs before the job list is read, so the loop below works on repaired records.
  drafts_repair_stopped();
  ParentJobRef* jobs = nullptr;
  size_t count = 0;
  if (parent_jobs_list_resumable(&jobs, &count) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < count; i++) {
    bool given_up = false;
    if (parent_job_task_is_given_up(jobs[i].task_id, &given_up) != RESULT_SUCCESS || !given_up) continue;
    SendStateRecord state;
    if (send_state_record_read(jobs[i].guid, &state) != RESULT_SUCCESS) continue;
    // Same rule as in dsend_restore_failed: with a state record its text counts, otherwise the
    // give-up slot's.
    if (state.revision != 0) {
      task_fail_quiet(jobs[i].task_id, state.text);
      continue;
    }
    uint8_t* text = nullptr;
    size_t length = 0;
    if (parent_checkpoint_read(jobs[i].guid, PARENT_SLOT_GIVE_UP_TEXT, &text, &length) != RESULT_SUCCESS) continue;
    // At least 2 bytes means one character and the terminator, so an empty reason does not replace
    // the task's message.
    if (length >= 2 && length <= PARENT_GIVE_UP_TEXT_MAX && text[length - 1] == 0) {
      char status[TASK_STATUS_SIZE] = "", message[TASK_MESSAGE_SIZE] = "";
      task_read_status(jobs[i].task_id, status, sizeof status, nullptr, message, sizeof message);
      // A task that already shows this failure and text is left alone.
      if (strcmp(status, "failed") != 0 || strcmp(message, (const char*)text) != 0)
        task_fail_quiet(jobs[i].task_id, (const char*)text);
    }
    free(text);
  }
  free(jobs);
}

// ---------------------------------------------------------------------------
// Pass

namespace {

bool transfers_settled(const char* task_id) {
  // Does more than ask: it pauses unfinished transfers on the way. If the list cannot be read the
  // answer is false, which puts the cleanup off to a later pass.
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  if (transfer_list_by_parent(task_id, &transfers, &count) != RESULT_SUCCESS) return false;
  bool settled = true;
  for (size_t i = 0; i < count && settled; i++) {
    const int32_t s = transfers[i].state;
    if (s == TRANSFER_STATE_COMPLETED || s == TRANSFER_STATE_CANCELLED) continue;
    if (s != TRANSFER_STATE_PAUSED && s != TRANSFER_STATE_FAILED &&
        transfer_pause(transfers[i].operation_id) != RESULT_SUCCESS)
      settled = false;
    // A paused transfer may still be held by its worker, so being active counts as unsettled
    // whatever its state. The loop ends at the first such transfer.
    if (transfer_is_active(transfers[i].operation_id)) settled = false;
  }
  free(transfers);
  return settled;
}

CoreResult register_cleanup(const ParentJobRef* job) {
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  CoreResult rc = transfer_list_by_parent(job->task_id, &transfers, &count);
  // Stops at the first error. The caller deletes nothing unless all transfers of the send were
  // registered, so a deletion cut short can be continued from those entries.
  for (size_t i = 0; rc == RESULT_SUCCESS && i < count; i++)
    rc = parent_cleanup_register(job->guid, transfers[i].operation_id);
  free(transfers);
  return rc;
}

// The attachment's name as the user gave it: its snapshot is
// "file-<cleaned name>" (the upload source may be a compressed copy).
void attachment_name(const SendRequestFile& file, char out[SENT_NAME_SIZE]) {
  sent_file_name_sanitize(fs_basename(file.snapshot_path), out);
  // "file-report.pdf" becomes "report.pdf": 15 - 5 + 1 = 11 bytes are moved, terminator included.
  // A name that is nothing but the prefix is kept, as it would end up empty.
  const size_t prefix = strlen(SENT_SNAPSHOT_PREFIX);
  if (strncmp(out, SENT_SNAPSHOT_PREFIX, prefix) == 0 && out[prefix] != '\0')
    memmove(out, out + prefix, strlen(out) - prefix + 1);
}

// The stopped message becomes a draft that reads as one Compose saved: its
// time, the document Compose edits (the send's wire document is not one),
// and the attachments in files of its own under their names.
CoreResult save_stopped_draft(const ParentJobRef* job, const SendStateRecord* state) {
  SendRequest* request = nullptr;
  CoreResult rc = send_request_decode(job, &request, false);
  if (rc != RESULT_SUCCESS) return rc;
  EmailRecord message;
  memset(&message, 0, sizeof message);
  // The draft's id comes from the stop's record, so a pass that repeats the work after a failure
  // writes under the same id.
  memcpy(message.email_id, state->token, MAIL_GUID_SIZE);
  snprintf(message.subject, sizeof message.subject, "%s", request->subject);
  // Borrowed from the request, which is therefore freed after stopped_draft has run.
  message.body = request->body;
  message.body_length = request->body_length;
  message.sender_sn = request->sender_serial;
  message.sender_denomination = request->sender_denomination;
  message.sent_timestamp = message.received_timestamp = dsend_now();
  // Recipients beyond the contact limit of an email record are left out of the draft.
  for (int32_t i = 0; i < request->recipient_count && i < EMAIL_MAX_CONTACTS; i++) {
    message.contacts[i].serial_number = request->recipients[i].serial_number;
    message.contacts[i].denomination = request->recipients[i].denomination;
    message.contacts[i].user_type = request->recipients[i].kind;
    message.contact_count = i + 1;
  }
  std::vector<AttachmentRecord> rows(size_t(request->file_count));
  for (int32_t i = 0; rc == RESULT_SUCCESS && i < request->file_count; i++) {
    char name[SENT_NAME_SIZE];
    attachment_name(request->files[i], name);
    rc = draft_attachment_stage(state->token, i, request->files[i].snapshot_path, name, &rows[size_t(i)]);
  }
  // A body too long for Compose keeps no document: the draft opens on its
  // plain body.
  if (rc == RESULT_SUCCESS &&
      draft_document_store_plain(state->token, request->subject, request->body) != RESULT_SUCCESS)
    log_warn(LOG_GEN, "save_stopped_draft: the draft keeps its plain body only");
  // A copy of the stop's record, so the token carries over while the state and revision move on.
  // It is handed to stopped_draft together with the message.
  SendStateRecord draft = *state;
  draft.state = SEND_STATE_STOPPED_DRAFT;
  draft.revision = state->revision + 1;
  if (rc == RESULT_SUCCESS)
    rc = stopped_draft(job->guid, &message, rows.empty() ? nullptr : rows.data(), int(rows.size()), &draft);
  send_request_free(request);
  // The user's stop is the send's outcome now, also over a given-up send's
  // failure: the plain rewrite, as the ending writers keep a first outcome.
  if (rc == RESULT_SUCCESS) task_file_update(job->task_id, TASK_STATUS_SUCCESS, 100, DSEND_STOPPED_DRAFT_TEXT, nullptr);
  return rc;
}

void delete_remote_objects(const ParentJobRef* job) {
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  if (transfer_list_by_parent(job->task_id, &transfers, &count) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < count; i++) {
    bool confirmed = false;
    // Copies already confirmed as deleted are skipped. One whose deletion fails or is not
    // confirmed stays open and is tried again in a later pass.
    if (parent_cleanup_is_confirmed(job->guid, transfers[i].operation_id, &confirmed) != RESULT_SUCCESS ||
        confirmed)
      continue;
    // The variable is used again for the outcome of the deletion, so it must not keep the lookup's
    // answer.
    confirmed = false;
    if (transfer_delete_remote_object(&transfers[i], &confirmed) == RESULT_SUCCESS && confirmed)
      parent_cleanup_confirm(job->guid, transfers[i].operation_id);
  }
  free(transfers);
}

void clean_stopped_sends() {
  ParentJobRef* jobs = nullptr;
  size_t count = 0;
  if (parent_jobs_list_open(&jobs, &count) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < count; i++) {
    SendStateRecord state;
    if (send_state_record_read(jobs[i].guid, &state) != RESULT_SUCCESS) continue;
    // A send whose draft already exists comes through here again, skips the saving and goes on
    // with its remote copies.
    if (state.state != SEND_STATE_STOPPED && state.state != SEND_STATE_STOPPED_DRAFT) continue;
    // The draft does not wait for a stripe still held by its worker (one
    // waiting out a back-off while every node is down): the user's stop
    // takes effect now, the servers' copies go once the stripes settle.
    if (state.state == SEND_STATE_STOPPED && save_stopped_draft(&jobs[i], &state) != RESULT_SUCCESS) continue;
    if (!transfers_settled(jobs[i].task_id)) continue;
    // Reached once no transfer is active, so nothing new is being uploaded while the copies are
    // deleted.
    if (register_cleanup(&jobs[i]) != RESULT_SUCCESS) continue;
    delete_remote_objects(&jobs[i]);
  }
  free(jobs);
}

void restore_given_up_sends() {
  ParentJobRef* jobs = nullptr;
  size_t count = 0;
  if (parent_jobs_list_given_up(&jobs, &count) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < count; i++) dsend_restore_failed(&jobs[i]);
  free(jobs);
}

bool eligible(const ParentJobRef* job, uint64_t now_ms) {
  SendStateRecord state;
  if (send_state_record_read(job->guid, &state) != RESULT_SUCCESS) return false;
  // A requested retry runs at once, without regard to any back-off.
  if (state.state == SEND_STATE_QUEUED) return true;
  if (!send_retry_is_due(job->guid, now_ms)) return false;
  // A waiting send must be due by both clocks: the registry's monotonic delay above and the wall
  // time in its record, which still holds it back when the registry is empty after a restart.
  if (state.state == SEND_STATE_WAITING) return state.due_time <= dsend_now();
  // No record yet, or one left at running by a run that was cut short: both may run again. Stopped
  // and given-up sends get false.
  return state.state == SEND_STATE_NONE || state.state == SEND_STATE_RUNNING;
}

// At most one run. `again` is set when a send ran and is not due again
// now (it was delivered, or its failure scheduled a later retry): another
// send may wait behind it, so the worker looks again at once.
CoreResult run_one(const TransportOps* transport, bool* again) OMBRIX_REQUIRES(dsend_send_mutex) {
  ParentJobRef* jobs = nullptr;
  size_t count = 0;
  CoreResult rc = parent_jobs_list_active(&jobs, &count);
  if (rc != RESULT_SUCCESS) return rc;
  const uint64_t now_ms = uint64_t(dsend_monotonic_ms());
  const ParentJobRef* chosen = nullptr;
  // Takes the first eligible send in the order of the list.
  for (size_t i = 0; i < count && !chosen; i++)
    if (eligible(&jobs[i], now_ms)) chosen = &jobs[i];
  if (!chosen || g_stop.load()) {
    free(jobs);
    return RESULT_SUCCESS;
  }
  // Zeroed because run_and_schedule reads the error texts even when the run failed before the
  // upload filled them.
  UploadResult* run = (UploadResult*)calloc(1, sizeof(UploadResult));
  TellSendResult* result = (TellSendResult*)calloc(1, sizeof(TellSendResult));
  if (!run || !result) {
    free(run);
    free(result);
    free(jobs);
    return RESULT_MEMORY_ERROR;
  }
  task_ensure_running(chosen->task_id, DSEND_RECOVERING_TEXT);
  rc = run_and_schedule(chosen, transport, run, result, true);
  *again = rc == RESULT_SUCCESS || !send_retry_is_due(chosen->guid, uint64_t(dsend_monotonic_ms()));
  free(run);
  free(result);
  // Freed last, since `chosen` points into this list.
  free(jobs);
  return rc;
}

// The caller has taken the send lock, and this function releases it on every path. Without a
// transport the stopped and given-up sends are still looked after, and just the run is refused.
CoreResult process_pass(const TransportOps* transport, bool* again) OMBRIX_RELEASE(dsend_send_mutex) {
  *again = false;
  clean_stopped_sends();
  restore_given_up_sends();
  CoreResult rc = transport ? run_one(transport, again) : RESULT_INVALID_PARAM;
  dsend_send_unlock();
  return rc;
}

}  // namespace

// Call it with the send lock held; the lock is released on return.
CoreResult dsend_process_pass(const TransportOps* transport) {
  bool again = false;
  return process_pass(transport, &again);
}

CoreResult dsend_process_now(const TransportOps* transport) {
  if (!transport) return RESULT_INVALID_PARAM;
  // No unlock follows, because the pass gives the lock back itself.
  if (!dsend_send_trylock()) return RESULT_BUSY;
  return dsend_process_pass(transport);
}

// ---------------------------------------------------------------------------
// Worker

namespace {

void* worker_main(void*) {
  // The flag is tested before each pass, so after a stop the worker finishes the pass it is in and
  // then leaves.
  while (!g_stop.load()) {
    bool again = false;
    // With the database closed or the send lock held elsewhere, the pass is skipped and tried
    // again after the wait.
    if (ombrix_db_is_open() && g_transport && dsend_send_trylock()) process_pass(g_transport, &again);
    if (again) continue;  // a send just ran: the next one need not wait a minute
    // The wait is cut into one-second sleeps so that a stop or a wake is noticed within about a
    // second.
    for (int i = 0; i < DSEND_WAIT_SLICES; i++) {
      // The exchange clears the wake as it reads it, so one wake ends one wait. If it was set
      // during the pass, the wait ends before the first sleep.
      if (g_stop.load() || g_wake.exchange(false)) break;
      platform_sleep_ms(1000);
    }
  }
  return nullptr;
}

}  // namespace

CoreResult dsend_worker_start(const TransportOps* transport) {
  if (!transport) return RESULT_INVALID_PARAM;
  MutexLock lock(g_worker_mutex);
  // Stays busy after a stop until dsend_worker_join has run, even if the thread has already ended.
  if (g_started) return RESULT_BUSY;
  // Both stop flags are cleared before the thread exists; left set from an earlier stop, they
  // would end its loop at once.
  g_stop.store(false);
  send_worker_stop_set(false);
  g_transport = transport;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return RESULT_ERROR;
  pthread_attr_setstacksize(&attr, DSEND_STACK_SIZE);
  const int err = pthread_create(&g_thread, &attr, worker_main, nullptr);
  pthread_attr_destroy(&attr);
  if (err != 0) return RESULT_ERROR;
  // Set after the thread was created, so dsend_worker_join does not touch a handle that was never
  // filled.
  g_started = true;
  return RESULT_SUCCESS;
}

// The upload's own stop flag too: a run waiting on its stripes leaves its
// watch at once and the send resumes at the next start.
void dsend_worker_stop() {
  // Returns at once; dsend_worker_join waits for the thread to end.
  g_stop.store(true);
  send_worker_stop_set(true);
}

void dsend_worker_join() {
  MutexLock lock(g_worker_mutex);
  // Call dsend_worker_stop first: the loop ends on the stop flag alone, and this waits with the
  // worker mutex held, which would block a start as well. Without a started worker it does
  // nothing.
  if (g_started) pthread_join(g_thread, nullptr);
  g_started = false;
}

bool dsend_stop_requested() { return g_stop.load(); }

// Sets a flag and signals nothing, so the worker sees it at the next slice of its wait.
void dsend_worker_wake() { g_wake.store(true); }
