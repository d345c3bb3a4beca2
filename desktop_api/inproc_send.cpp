/*
 * Carries one outgoing mail from a caller's request to the durable send queue, within the calling
 * process. inproc_send_timed supplies the name and snapshot slots and brackets the call with
 * timing, inproc_send_core owns the working state, and send_steps runs the stages in a fixed
 * order, ending at the first result other than INPROC_OK. The stages share one SendWork: the
 * checks fill in sizes, identity, recipients and fee, then the snapshots and the compression
 * replace the upload paths, and the encoder and the queue read what the earlier stages left there.
 * Cancellation is polled between stages, and the queue's report is copied into the caller's result
 * last.
 */
#include "desktop_api/inproc_send.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "coins/key_coin.h"
#include "core/core_settings.h"
#include "core/failpoint.h"
#include "core/file_compress.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/log_report.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/units.h"
#include "core/wire_codec.h"
#include "directory/mail_identity.h"
#include "kwix/kwix_outgoing.h"
#include "mail/dsend_queue.h"
#include "mail/locker_pool.h"
#include "mail/recipient_list.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_cancel.h"
#include "mail/send_publish.h"
#include "mail/sent_archive.h"
#include "mail/sent_projection.h"
#include "mail/stripe_plan.h"
#include "mail/tell_recipients.h"
#include "mail/upload_send.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// While set, takes the place of dsend_enqueue_job with the same arguments; null selects the real
// queue.
InprocSendQueueFn g_queue = nullptr;
#endif
FailpointHook g_failpoint;
void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

CoreResult queue_enqueue(const DsendJob* job, const DsendMessage* message, const TransportOps* transport,
                         UploadResult* run, TellSendResult* report) {
#ifdef OMBRIX_FAILPOINTS
  if (g_queue != nullptr) return g_queue(job, message, transport, run, report);
#endif
  return dsend_enqueue_job(job, message, transport, run, report);
}

// Everything one send works on, for the length of the call.
struct SendWork {
  // Both pointers stay the caller's. request may still be null here, so request_fits must accept
  // it before a stage reads through it.
  const CoreSendRequest* request = nullptr;
  CoreSendResult* result = nullptr;
  char* names = nullptr;      // the caller's 244 name slots
  char* snapshots = nullptr;  // the caller's 244 snapshot slots
  int count = 0;              // attachments

  // What gets uploaded for each attachment: first the caller's path, then its snapshot, then the
  // temporary file if compression produced one. The pointers are borrowed, so temp_paths must stay
  // allocated until the queue call has returned.
  const char* upload_paths[INPROC_SEND_MAX_ATTACHMENTS] = {};
  // Computed again whenever the upload path moves to a snapshot or a compressed file, so the page
  // data in the document describes the bytes that are uploaded.
  SendSizePlan plans[INPROC_SEND_MAX_ATTACHMENTS] = {};
  // Length of the source, later of its snapshot. Compression leaves it alone and reports its own
  // length in stored_bytes.
  uint64_t sizes[INPROC_SEND_MAX_ATTACHMENTS] = {};
  uint8_t compressed[INPROC_SEND_MAX_ATTACHMENTS] = {};
  uint64_t uncompressed_bytes[INPROC_SEND_MAX_ATTACHMENTS] = {};
  uint64_t stored_bytes[INPROC_SEND_MAX_ATTACHMENTS] = {};
  char* temp_paths = nullptr;  // heap, INPROC_SEND_PATH_SIZE bytes per attachment

  const TransportOps* transport = nullptr;
  MailIdentity identity{};

  // Entry i belongs to request->recipients[i]; result_fill relies on the two orders being the
  // same.
  RecipientEntry entries[INPROC_SEND_MAX_RECIPIENTS] = {};
  // The encoder takes the To and Cc references. Bcc has no array here: such a recipient appears in
  // entries and lists, but is not passed to the encoder as an addressee.
  KwixRecipientRef to[INPROC_SEND_MAX_RECIPIENTS] = {};
  uint32_t to_count = 0;
  KwixRecipientRef cc[INPROC_SEND_MAX_RECIPIENTS] = {};
  uint32_t cc_count = 0;
  // Indexed directly by the recipient's kind, so a kind above INPROC_SEND_BCC has to be refused
  // before it is used here.
  char lists[3][INPROC_SEND_LIST_MAX + 1] = {};  // To, Cc, Bcc joined by ';'

  uint64_t fee_units = 0;
  const char* wallet = nullptr;
  uint8_t guid[16] = {};
  // Heap memory from the encoder, owned by this struct. queue_hand_over frees it and sets it to
  // null; if the send stops earlier, inproc_send_core frees it.
  uint8_t* message_bytes = nullptr;
  size_t message_length = 0;
};

// Returns the code it was given, so a stage can set the text and leave in one statement. A null
// text keeps the message already in the result.
InprocResult fail(SendWork* w, InprocResult code, const char* text) {
  if (text != nullptr) str_copy_trunc(w->result->message, text, sizeof w->result->message);
  return code;
}

// The slots lie back to back in one block: attachment 2 starts 2 * INPROC_SEND_NAME_SIZE bytes in.
// The index must be below the attachment count.
char* name_slot(SendWork* w, int i) { return w->names + size_t(i) * INPROC_SEND_NAME_SIZE; }
char* snapshot_slot(SendWork* w, int i) { return w->snapshots + size_t(i) * INPROC_SEND_PATH_SIZE; }
char* temp_slot(SendWork* w, int i) { return w->temp_paths + size_t(i) * INPROC_SEND_PATH_SIZE; }

// Bounds the counts before anything is indexed: the fixed arrays in SendWork hold exactly the
// maxima tested here. A missing subject is accepted, a missing body is not.
bool request_fits(const CoreSendRequest* r) {
  if (r == nullptr || r->recipients == nullptr) return false;
  if (r->recipient_count < 1 || r->recipient_count > INPROC_SEND_MAX_RECIPIENTS) return false;
  if (r->body == nullptr) return false;
  if (r->attachment_count < 0 || r->attachment_count > INPROC_SEND_MAX_ATTACHMENTS) return false;
  if (r->attachment_count > 0 && r->attachments == nullptr) return false;
  // Looks at one byte more than the limit at most, which is enough to tell a text that fits from
  // one that is too long without walking the rest of it.
  if (strnlen(r->body, size_t(INPROC_SEND_MAX_BODY) + 1) > size_t(INPROC_SEND_MAX_BODY)) return false;
  if (r->subject != nullptr && strnlen(r->subject, INPROC_SEND_MAX_SUBJECT + 1) > INPROC_SEND_MAX_SUBJECT) {
    return false;
  }
  return true;
}

// The given display name, else the path's last part, else "attachment".
InprocResult attachment_name(const CoreSendAttachment* a, char out[INPROC_SEND_NAME_SIZE]) {
  if (a->display_name != nullptr && a->display_name[0] != '\0') {
    // A name chosen by the caller is refused when too long, whereas one derived from the path
    // below is cut to fit.
    if (strlen(a->display_name) > INPROC_SEND_NAME_SIZE - 1) return INPROC_BAD_ARGUMENT;
    str_copy_trunc(out, a->display_name, INPROC_SEND_NAME_SIZE);
    return INPROC_OK;
  }
  const char* last = a->path;
  for (const char* p = a->path; *p != '\0'; p++) {
    // Both separators count, so "/tmp/a\b.txt" yields "b.txt". A path ending in a separator leaves
    // an empty last part, and the fallback name is used.
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  str_copy_trunc(out, last[0] != '\0' ? last : "attachment", INPROC_SEND_NAME_SIZE);
  return INPROC_OK;
}

// An attachment the send cannot read: the user is told which and why.
InprocResult unreadable(SendWork* w, int i, int error) {
  char name[INPROC_SEND_NAME_SIZE];
  // The name may itself be the thing that is refused, so a neutral word takes its place and the
  // user still gets a message.
  if (attachment_name(&w->request->attachments[i], name) != INPROC_OK) str_copy_trunc(name, "attachment", sizeof name);
  // A long name and reason are cut to the message's size.
  if (snprintf(w->result->message, sizeof w->result->message, INPROC_SEND_UNREADABLE_FORMAT, name, strerror(error)) < 0)
    str_copy_trunc(w->result->message, "Cannot read an attachment", sizeof w->result->message);
  return INPROC_SEND_PREPARE_FAILED;
}

// An attachment past the limit: the user is told which and the limit, the
// log keeps the sizes (not the name).
InprocResult too_large(SendWork* w, int i, uint64_t limit, InprocResult code) {
  char name[INPROC_SEND_NAME_SIZE];
  if (attachment_name(&w->request->attachments[i], name) != INPROC_OK) str_copy_trunc(name, "attachment", sizeof name);
  core_attachment_limit_text(name, limit, w->result->message, sizeof w->result->message);
  log_warn(LOG_GEN, "Send refused: attachment %d holds %llu bytes, past the attachment limit of %llu bytes", i + 1,
           (unsigned long long)w->sizes[i], (unsigned long long)limit);
  return code;
}

// Runs before any copy is made, so a relative path, an unreadable file or an oversized one ends
// the send while there is nothing to undo. The sizes are provisional: snapshots_capture measures
// again on its copies, since a source can change in between.
InprocResult attachments_check(SendWork* w) {
  const uint64_t max_bytes = core_settings_max_attachment_bytes();
  for (int i = 0; i < w->count; i++) {
    const CoreSendAttachment* a = &w->request->attachments[i];
    if (!path_is_absolute(a->path)) return INPROC_BAD_ARGUMENT;
    if (strlen(a->path) > INPROC_SEND_PATH_SIZE - 1) return INPROC_BAD_ARGUMENT;
    // Opened only to learn whether reading is permitted and, if not, to get the errno for the
    // user's message; the descriptor is closed straight away.
    const int fd = open(a->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unreadable(w, i, errno);
    close(fd);
    if (send_file_size_plan(a->path, &w->plans[i], &w->sizes[i]) != RESULT_SUCCESS) return unreadable(w, i, errno);
    // A file of exactly max_bytes still passes.
    if (w->sizes[i] > max_bytes) return too_large(w, i, max_bytes, INPROC_BAD_ARGUMENT);
    const InprocResult named = attachment_name(a, name_slot(w, i));
    if (named != INPROC_OK) return named;
    w->upload_paths[i] = a->path;
  }
  w->result->attachment_count = w->count;
  return INPROC_OK;
}

// Succeeds only if the lookup worked, the key has a serial number and the identity is marked
// valid. The key serves this test alone and is cleared on both outcomes; the identity stays in
// SendWork, where document_encode takes the sender from it.
InprocResult identity_check(SendWork* w) {
  const InprocPaths* paths = inproc_paths();
  EncryptionKeyCoin key{};
  encryption_key_result_clear(&key);
  const CoreResult got = mail_identity_get(paths->wallets[0] != '\0' ? paths->wallets : nullptr, &key, &w->identity);
  const bool found = got == RESULT_SUCCESS && key.serial_number != 0 && w->identity.valid != 0;
  encryption_key_result_clear(&key);
  return found ? INPROC_OK : fail(w, INPROC_NO_IDENTITY, INPROC_SEND_NO_IDENTITY_TEXT);
}

// Between the long steps of the preparation: a cancel asked meanwhile ends
// the send before anything is queued or uploaded. (Once queued, the durable
// send's staging and upload look at it: file_upload.h.)
InprocResult cancel_check(SendWork* w) {
  const char* task = w->request->task_id != nullptr ? w->request->task_id : "";
  return send_cancel_check(task, false) ? fail(w, INPROC_SEND_CANCELLED, INPROC_SEND_CANCELLED_TEXT) : INPROC_OK;
}

// The preparation's progress in the task, as attachment `copied` (0-based)
// is copied and `file_percent` of it is: the share of the attachments
// already copied.
void preparation_progress(SendWork* w, int copied, int file_percent = 0) {
  const char* task = w->request->task_id;
  // Without a task there is nowhere to report to, and a count of 0 would divide by zero below.
  if (task == nullptr || task[0] == '\0' || w->count == 0) return;
  char message[64];
  snprintf(message, sizeof message, INPROC_SEND_PREPARING_FORMAT, copied + 1, w->count);
  char members[160];
  // With 4 attachments, copied = 1 and file_percent = 50, the stage is (100 + 50) / 4 = 37
  // percent. file_index counts from 0, while the message text counts from 1.
  snprintf(members, sizeof members,
           "\"phase\": \"preparing\", \"stage_percent\": %d, \"file_index\": %d, \"file_count\": %d, "
           "\"upload_percent\": 0, \"servers\": []",
           (copied * 100 + file_percent) / w->count, copied, w->count);
  task_update_running(task, 1, message, members);
}

// Follows one attachment's copy: its percent in the task as it changes, and
// the user's cancel between chunks (a large file stops within a chunk).
struct CopyFollow {
  SendWork* work;
  int index;
  int percent;
  // Tells snapshots_capture that the copy ended because of the user's cancel and not for some
  // other reason.
  bool cancelled;
};

// Called by the snapshot copy with the bytes done so far; returning false asks it to stop. The
// context is the CopyFollow on the stack of snapshots_capture, valid only during that copy.
bool copy_chunk_seen(void* context, uint64_t done, uint64_t total) {
  CopyFollow* f = static_cast<CopyFollow*>(context);
  const char* task = f->work->request->task_id != nullptr ? f->work->request->task_id : "";
  // An empty file has total 0 and counts as 100, which also avoids the division.
  const int percent = total > 0 && done < total ? int(done * 100 / total) : 100;
  // The task is written only when the whole percent changes: 3 and 3.5 MB of 200 MB both give 1,
  // so the second causes no write. 100 is left out because the next attachment starts at the same
  // share: (0 * 100 + 100) / n equals (1 * 100) / n.
  if (percent != f->percent && percent < 100) {
    f->percent = percent;
    preparation_progress(f->work, f->index, percent);
  }
  failpoint(INPROC_SEND_FAILPOINT_COPY_CHUNK);
  if (send_cancel_check(task, false)) {
    f->cancelled = true;
    return false;
  }
  return true;
}

// Puts the offending address in the message. A null address is replaced by a word, since passing
// null for %s is undefined.
InprocResult bad_recipient(SendWork* w, const char* address) {
  snprintf(w->result->message, sizeof w->result->message, INPROC_SEND_BAD_RECIPIENT_FORMAT,
           address != nullptr ? address : "(null)");
  return INPROC_BAD_RECIPIENT;
}

// Appends with a ';' between entries, or refuses and leaves the list as it was. Adding "cd" to
// "ab": used is 2, extra is 3, the ';' goes to index 2 and "cd" with its terminator to index 3.
// The list buffer needs INPROC_SEND_LIST_MAX + 1 bytes, the last one for the terminator.
bool list_append(char* list, const char* address) {
  const size_t used = strlen(list);
  const size_t extra = (used > 0 ? 1 : 0) + strlen(address);
  if (used + extra > INPROC_SEND_LIST_MAX) return false;
  if (used > 0) list[used] = ';';
  memcpy(list + used + (used > 0 ? 1 : 0), address, strlen(address) + 1);
  return true;
}

// Turns each address into the forms later stages need: an entry for the fee lookup and the queue,
// a joined list for the message, and a reference for the document. The first address that does not
// resolve ends the whole send. Repeated addresses are not merged.
InprocResult recipients_resolve(SendWork* w) {
  for (int i = 0; i < w->request->recipient_count; i++) {
    const CoreSendRecipient* r = &w->request->recipients[i];
    if (r->address == nullptr || r->address[0] == '\0' || r->kind > INPROC_SEND_BCC) {
      return bad_recipient(w, r->address);
    }
    ContactRecord contact{};
    if (recipient_resolve_contact_checked(r->address, &contact) != RESULT_SUCCESS) return bad_recipient(w, r->address);
    RecipientEntry* e = &w->entries[i];
    e->serial_number = contact.serial_number;
    e->denomination = uint8_t(contact.denomination);
    e->kind = uint8_t(r->kind);
    // Primary beacon in the low byte, secondary in the high byte: 5 and 9 become 0x0905.
    // result_fill takes the primary back out with a mask of 0xff.
    e->beacon_pair = uint16_t(contact.beacon | (contact.secondary_beacon << 8));
    // The separating space appears only when both names are present; with neither, the address
    // serves as the display text.
    if (contact.first_name[0] != '\0' || contact.last_name[0] != '\0') {
      snprintf(e->text, sizeof e->text, "%s%s%s", contact.first_name,
               contact.first_name[0] != '\0' && contact.last_name[0] != '\0' ? " " : "", contact.last_name);
    } else {
      str_copy_trunc(e->text, r->address, sizeof e->text);
    }
    if (!list_append(w->lists[r->kind], r->address)) return INPROC_BAD_ARGUMENT;
    const KwixRecipientRef ref{e->serial_number, e->denomination};
    if (r->kind == INPROC_SEND_TO) w->to[w->to_count++] = ref;
    if (r->kind == INPROC_SEND_CC) w->cc[w->cc_count++] = ref;
  }
  return INPROC_OK;
}

// Asks for the total inbox fee of all recipients and compares it with the wallet's balance, so a
// shortage shows up before files are copied. If the fee cannot be determined the send stops
// instead of going on as though it were zero.
InprocResult fee_check(SendWork* w) {
  TellRecipient tell[INPROC_SEND_MAX_RECIPIENTS] = {};
  for (int i = 0; i < w->request->recipient_count; i++) {
    tell[i].serial_number = w->entries[i].serial_number;
    tell[i].denomination = int8_t(w->entries[i].denomination);
    tell[i].kind = w->entries[i].kind;
    tell[i].beacon_pair = w->entries[i].beacon_pair;
  }
  if (ombrix_inbox_fee_lookup(tell, w->request->recipient_count, &w->fee_units) != RESULT_SUCCESS) {
    return fail(w, INPROC_STORAGE_FAILED, INPROC_SEND_FEE_UNKNOWN_TEXT);
  }
  const char* given = w->request->payment_wallet;
  // Set even when there is no fee, because the queue job takes its wallet path from here. An
  // absent or empty choice falls back to the default wallet.
  w->wallet = given != nullptr && given[0] != '\0' ? given : inproc_paths()->default_wallet;
  // The balance is read only when something is due, and a balance equal to the fee is enough.
  if (w->fee_units > 0 && ombrix_pool_status(w->wallet) < w->fee_units) {
    char amount[32];
    units_format(w->fee_units, amount, sizeof amount);
    snprintf(w->result->message, sizeof w->result->message, INPROC_SEND_FEE_FUNDS_FORMAT, amount);
    return INPROC_INBOX_FEE_FUNDS;
  }
  return INPROC_OK;
}


// Stops a send whose guid already has a recorded intent, which is how a retry with the caller's
// own send_guid is recognised. If the record cannot be read, the answer is a storage failure and
// not "new", since guessing wrong would send the mail twice.
InprocResult intent_check(SendWork* w) {
  bool exists = false;
  if (sent_intent_exists(w->guid, &exists) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  if (!exists) return INPROC_OK;
  // Handed over before: say where that send stands instead of sending twice.
  send_task_publish_pending();
  return fail(w, INPROC_SEND_JOB_EXISTS, INPROC_SEND_JOB_EXISTS_TEXT);
}

// Copies each attachment and points the upload path at the copy, so later edits to the user's file
// cannot change what is compressed, archived or uploaded. The guid must be settled beforehand, as
// the copies are captured under it.
InprocResult snapshots_capture(SendWork* w) {
  const uint64_t max_bytes = core_settings_max_attachment_bytes();
  const char* task = w->request->task_id != nullptr ? w->request->task_id : "";
  for (int i = 0; i < w->count; i++) {
    preparation_progress(w, i);
    const int64_t started = platform_monotonic_ms();
    const uint64_t read_before = upload_timing_disk_bytes();
    CopyFollow follow{w, i, 0, false};
    const FsCopyWatch watch{copy_chunk_seen, &follow};
    const CoreResult copied = sent_snapshot_capture(w->guid, w->request->attachments[i].path, snapshot_slot(w, i), &watch);
    // Both conditions are needed: the copy must report a cancel and the callback must have seen
    // the user's request. Any other combination is reported as a failed snapshot.
    if (copied == RESULT_CANCELLED && follow.cancelled) return fail(w, INPROC_SEND_CANCELLED, INPROC_SEND_CANCELLED_TEXT);
    if (copied != RESULT_SUCCESS) {
      snprintf(w->result->message, sizeof w->result->message, INPROC_SEND_SNAPSHOT_FORMAT, i + 1);
      return INPROC_SEND_PREPARE_FAILED;
    }
    const uint64_t elapsed = uint64_t(platform_monotonic_ms() - started);
    upload_timing_add_phase(UPLOAD_PHASE_SNAPSHOT, elapsed);
    w->upload_paths[i] = snapshot_slot(w, i);
    // The plan and the limit are taken again from the copy, because the source may have grown
    // since attachments_check looked at it.
    if (send_file_size_plan(snapshot_slot(w, i), &w->plans[i], &w->sizes[i]) != RESULT_SUCCESS) {
      return INPROC_SEND_PREPARE_FAILED;
    }
    if (w->sizes[i] > max_bytes) return too_large(w, i, max_bytes, INPROC_SEND_PREPARE_FAILED);
    log_info(LOG_GEN, "Ombrix upload timing task=%s attachment=%d snapshot_ms=%llu file_bytes=%llu disk_read_bytes=%llu",
             task, i, (unsigned long long)elapsed, (unsigned long long)w->sizes[i],
             (unsigned long long)(upload_timing_disk_bytes() - read_before));
    failpoint(INPROC_SEND_FAILPOINT_SNAPSHOT);
    // Catches a cancel that arrived after the last chunk of this copy, before the next attachment
    // is begun.
    const InprocResult cancelled = cancel_check(w);
    if (cancelled != INPROC_OK) return cancelled;
  }
  return INPROC_OK;
}

// Records the snapshot paths under the guid; the other two inputs are passed as null with length
// 0. It has to follow snapshots_capture, which fills the slots read here.
InprocResult archive_record(SendWork* w) {
  const char* paths[INPROC_SEND_MAX_ATTACHMENTS];
  for (int i = 0; i < w->count; i++) paths[i] = snapshot_slot(w, i);
  if (sent_archive(w->guid, nullptr, 0, nullptr, 0, paths, w->count) != RESULT_SUCCESS) return INPROC_STORAGE_FAILED;
  return INPROC_OK;
}

// A failed or useless compression is no failure: the attachment then goes
// out from its snapshot as it is.
InprocResult attachments_compress(SendWork* w) {
  if (w->count == 0) return INPROC_OK;
  // Zeroed memory makes every unused slot an empty string, which send_temp_files_remove skips if
  // the loop ends early.
  w->temp_paths = static_cast<char*>(calloc(size_t(w->count), INPROC_SEND_PATH_SIZE));
  if (w->temp_paths == nullptr) return INPROC_SEND_PREPARE_FAILED;
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  // 16 bytes give 32 hex digits, plus the terminator.
  char guid_hex[33];
  hex_encode_upper(w->guid, 16, guid_hex);
  const char* task = w->request->task_id != nullptr ? w->request->task_id : "";
  for (int i = 0; i < w->count; i++) {
    char* temp = temp_slot(w, i);
    // The guid separates one send from another and the index separates attachments within it, so
    // the names end in _0.tmp, _1.tmp and so on.
    const int length =
        snprintf(temp, INPROC_SEND_PATH_SIZE, "%s%s" INPROC_SEND_TEMP_PREFIX "%s_%d.tmp", data_dir, "/", guid_hex, i);
    if (length < 0 || length >= INPROC_SEND_PATH_SIZE) return INPROC_SEND_PREPARE_FAILED;  // a cut path names another file
    const int64_t started = platform_monotonic_ms();
    const uint64_t read_before = upload_timing_disk_bytes();
    int compressed = 0;
    uint64_t uncompressed = 0, stored = 0;
    const CoreResult rc = file_compress(snapshot_slot(w, i), temp, w->request->compression_mode, name_slot(w, i),
                                        &compressed, &uncompressed, &stored);
    const uint64_t elapsed = uint64_t(platform_monotonic_ms() - started);
    upload_timing_add_phase(UPLOAD_PHASE_COMPRESSION, elapsed);
    log_info(LOG_GEN,
             "Ombrix upload timing task=%s attachment=%d compression_ms=%llu file_bytes=%llu disk_read_bytes=%llu "
             "stored_bytes=%llu result=%d",
             task, i, (unsigned long long)elapsed, (unsigned long long)uncompressed,
             (unsigned long long)(upload_timing_disk_bytes() - read_before), (unsigned long long)stored, int(rc));
    // The sizes are kept even if the file was not compressed, because the encoder receives them
    // for all attachments alike.
    if (rc == RESULT_SUCCESS) {
      w->compressed[i] = uint8_t(compressed != 0);
      w->stored_bytes[i] = stored;
      w->uncompressed_bytes[i] = uncompressed;
    }
    // Only a file that really was compressed replaces the snapshot as upload source. Its plan then
    // follows the stored length, not the original one.
    if (rc == RESULT_SUCCESS && compressed != 0) {
      w->upload_paths[i] = temp;
      send_size_plan_for_length(stored, &w->plans[i]);
    } else {
      unlink(temp);  // a failed compression leaves nothing, but a stale name from a crash might
      // An empty slot means there is nothing left to delete for this attachment.
      temp[0] = '\0';
    }
    const InprocResult cancelled = cancel_check(w);
    if (cancelled != INPROC_OK) return cancelled;
  }
  return INPROC_OK;
}

// Describes the message to the encoder and keeps the bytes it returns. It must come after
// attachments_compress, since the page flags, sizes and compression marks have to match the files
// that will be uploaded.
InprocResult document_encode(SendWork* w) {
  const CoreSendRequest* r = w->request;
  const char* names[INPROC_SEND_MAX_ATTACHMENTS];
  uint8_t paged[INPROC_SEND_MAX_ATTACHMENTS];
  int16_t mib[INPROC_SEND_MAX_ATTACHMENTS];
  for (int i = 0; i < w->count; i++) {
    names[i] = name_slot(w, i);
    paged[i] = w->plans[i].paged;
    mib[i] = int16_t(w->plans[i].size_mib);
  }
  KwixOutgoingMessage m{};
  m.guid = w->guid;
  m.subject = r->subject;
  m.body = r->body;
  m.document = r->document;
  m.document_length = r->document_length;
  m.body_format = 1;
  m.has_file_type = 1;
  m.file_type = 0;
  m.attachment_count = w->count;
  m.attachment_names = names;
  m.attachment_name_count = w->count;
  m.paged_flags = paged;
  m.page_counts = mib;
  m.page_entry_count = w->count;
  m.compression_algorithms = w->compressed;
  m.uncompressed_sizes = w->uncompressed_bytes;
  m.stored_sizes = w->stored_bytes;
  m.storage_entry_count = w->count;
  m.shared_secret = 0;
  m.from_denomination = w->identity.denomination;
  m.from_serial = w->identity.serial_number;
  m.to = w->to;
  m.to_count = w->to_count;
  m.copy_to = w->cc;
  m.copy_to_count = w->cc_count;
  // A document past the size limit has already been allocated at this point; it stays in SendWork
  // and inproc_send_core frees it.
  if (kwix_build_outgoing_document(&m, &w->message_bytes, &w->message_length) != RESULT_SUCCESS ||
      w->message_length > INPROC_SEND_MAX_DOCUMENT) {
    return fail(w, INPROC_BAD_ARGUMENT, INPROC_SEND_ENCODING_TEXT);
  }
  return INPROC_OK;
}

// Builds two views of the same mail: the job says what to upload and for how long, the message
// says what to tell and record. Both point into SendWork, the request and this stack frame, so
// they are valid only until queue_enqueue returns.
InprocResult queue_hand_over(SendWork* w, TellSendResult* report) {
  const CoreSendRequest* r = w->request;
  // Zero and negative values mean that the caller expressed no wish.
  const int32_t days = r->storage_days < 1 ? INPROC_SEND_DEFAULT_DAYS : r->storage_days;
  DsendJob job{};
  job.wallet_path = w->wallet;
  job.document = w->message_bytes;
  job.document_length = w->message_length;
  job.attachment_paths = w->count > 0 ? w->upload_paths : nullptr;
  job.attachment_count = w->count;
  job.guid = w->guid;
  // Rounds up to whole weeks: 7 days give 13 / 7 = 1, 8 days give 14 / 7 = 2.
  job.lifetime_weeks = (days + 6) / 7;
  job.lifetime_days = days;
  job.task_id = r->task_id;

  // The message gets the snapshots, while the job gets the upload paths, which may be compressed
  // temporary files.
  const char* snapshots[INPROC_SEND_MAX_ATTACHMENTS];
  for (int i = 0; i < w->count; i++) snapshots[i] = snapshot_slot(w, i);
  char preview[DSEND_PREVIEW_MAX + 1];
  utf8_truncate_copy(r->body, strlen(r->body), preview, sizeof preview);
  DsendMessage message{};
  message.recipients = w->entries;
  message.recipient_count = r->recipient_count;
  message.to = w->lists[0][0] != '\0' ? w->lists[0] : nullptr;
  message.cc = w->lists[1][0] != '\0' ? w->lists[1] : nullptr;
  message.bcc = w->lists[2][0] != '\0' ? w->lists[2] : nullptr;
  message.subject = r->subject;
  message.preview = preview;
  message.body = r->body;
  message.body_length = strlen(r->body);
  message.attachment_paths = w->count > 0 ? snapshots : nullptr;
  message.attachment_count = w->count;
  message.task_id = r->task_id;

  UploadResult run{};
  failpoint(INPROC_SEND_FAILPOINT_BEFORE_QUEUE);
  const CoreResult rc = queue_enqueue(&job, &message, w->transport, &run, report);
  failpoint(INPROC_SEND_FAILPOINT_AFTER_QUEUE);
  // A queued send keeps its own copies among its snapshots: the temporary
  // files served only this call (a kill before here leaves them to the
  // start-up sweep).
  send_temp_files_remove(w->temp_paths, w->count);
  // The block was just freed, so the pointer is cleared to keep inproc_send_core from freeing it
  // again. Upload paths that pointed into it must not be read from here on.
  w->temp_paths = nullptr;
  // Copied before the result is examined, so a failed hand-over reports its stripe counts too.
  w->result->stripes_committed = run.stripes_committed;
  w->result->stripes_missed = run.stripes_missed;
  free(w->message_bytes);
  w->message_bytes = nullptr;
  if (rc != RESULT_SUCCESS) {
    // The report's own text is preferred as the more specific; the general one is used when the
    // report has none.
    return fail(w, INPROC_SEND_JOB_EXISTS, report->error_text[0] != '\0' ? report->error_text
                                                                         : INPROC_SEND_TELL_FAILED_TEXT);
  }
  return INPROC_OK;
}

// Spreads the per-beacon report over the recipients: everyone with the same primary beacon gets
// the same status and text. A recipient whose beacon is not in the report keeps the zeros set at
// the start of the call.
void result_fill(SendWork* w, const TellSendResult* report) {
  CoreSendResult* out = w->result;
  out->recipient_count = w->request->recipient_count;
  out->tell_ok_count = report->fully_accepted;
  out->tell_incomplete_count = report->incomplete;
  out->tell_pending_count = report->retry_beacons;
  out->all_told = report->all_accepted;
  for (int i = 0; i < w->request->recipient_count; i++) {
    CoreSendRecipientResult* rr = &out->recipients[i];
    str_copy_trunc(rr->address, w->request->recipients[i].address, sizeof rr->address);
    rr->kind = w->request->recipients[i].kind;
    rr->beacon = uint8_t(w->entries[i].beacon_pair & 0xff);
    for (int b = 0; b < report->unique_beacons && b < TELL_SEND_MAX_BEACONS; b++) {
      if (report->beacons[b].node != rr->beacon) continue;
      rr->told = report->beacons[b].complete;
      rr->tell_status = report->beacons[b].last_status;
      str_copy_trunc(rr->tell_text, report->beacons[b].text, sizeof rr->tell_text);
      break;
    }
  }
  int64_t rowid = 0;
  // The mail is already queued, so a failed lookup does not fail the send; sent_row_id simply
  // stays 0.
  if (email_sent_rowid(w->guid, &rowid) == RESULT_SUCCESS && rowid > 0) out->sent_row_id = uint64_t(rowid);
}

// Cheap checks come first, then the intent check, and only then the steps that write files. The
// order also carries data: the guid is needed from intent_check onwards, the snapshots before
// compression, and the final plans before encoding.
InprocResult send_steps(SendWork* w) {
  const CoreSendRequest* r = w->request;
  if (!request_fits(r)) return INPROC_BAD_ARGUMENT;
  // Set only once the count is known to be within range, since the loops and the clean-up trust
  // it.
  w->count = r->attachment_count;
  InprocResult rc = attachments_check(w);
  if (rc != INPROC_OK) return rc;
  w->transport = r->transport != nullptr ? r->transport : inproc_paths()->transport;
  if (w->transport == nullptr) return INPROC_BAD_ARGUMENT;
  if ((rc = identity_check(w)) != INPROC_OK) return rc;
  if ((rc = cancel_check(w)) != INPROC_OK) return rc;
  if ((rc = recipients_resolve(w)) != INPROC_OK) return rc;
  if ((rc = fee_check(w)) != INPROC_OK) return rc;
  if ((rc = cancel_check(w)) != INPROC_OK) return rc;
  // A caller that supplies its own guid can repeat a send and have intent_check recognise it; a
  // random one makes each call a new send.
  if (r->send_guid != nullptr) {
    memcpy(w->guid, r->send_guid, sizeof w->guid);
  } else {
    random_id16(w->guid);
  }
  // Given to the caller before the remaining steps, so a later failure can still be matched to
  // this send.
  memcpy(w->result->send_guid, w->guid, sizeof w->guid);
  if ((rc = intent_check(w)) != INPROC_OK) return rc;
  if ((rc = snapshots_capture(w)) != INPROC_OK) return rc;
  if ((rc = archive_record(w)) != INPROC_OK) return rc;
  failpoint(INPROC_SEND_FAILPOINT_ARCHIVED);
  if ((rc = attachments_compress(w)) != INPROC_OK) return rc;
  if ((rc = document_encode(w)) != INPROC_OK) return rc;
  if ((rc = cancel_check(w)) != INPROC_OK) return rc;
  TellSendResult report{};
  if ((rc = queue_hand_over(w, &report)) != INPROC_OK) return rc;
  result_fill(w, &report);
  return INPROC_OK;
}

}  // namespace

#ifdef OMBRIX_FAILPOINTS
void inproc_send_test_set_queue(InprocSendQueueFn queue) { g_queue = queue; }
void inproc_send_test_set_failpoint(void (*hook)(const char* point)) { failpoint_hook_set(&g_failpoint, hook); }
#endif

// Accepts null and answers false, which lets attachments_check measure the path right after this
// test.
bool path_is_absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Deletes the files named in the slots and frees the block itself, so the caller must drop its
// pointer afterwards. count must not exceed the number of slots allocated; a null block is
// ignored.
void send_temp_files_remove(char* paths, int count) {
  if (paths == nullptr) return;
  for (int i = 0; i < count; i++) {
    const char* path = paths + size_t(i) * INPROC_SEND_PATH_SIZE;
    if (path[0] != '\0') unlink(path);
  }
  free(paths);
}

InprocResult inproc_send_core(const CoreSendRequest* request, CoreSendResult* result, char* names, char* snapshots) {
  if (result == nullptr) return INPROC_BAD_ARGUMENT;
  // Cleared before any other test, so each later failure leaves a result without remnants of an
  // earlier call.
  memset(result, 0, sizeof *result);
  if (names == nullptr || snapshots == nullptr) return INPROC_BAD_ARGUMENT;
  // Kept on the heap because the struct holds fixed arrays for the largest allowed number of
  // attachments and recipients. The nothrow form turns lack of memory into a return code.
  std::unique_ptr<SendWork> work(new (std::nothrow) SendWork());
  if (!work) return INPROC_STORAGE_FAILED;
  work->request = request;
  work->result = result;
  work->names = names;
  work->snapshots = snapshots;
  const InprocResult rc = send_steps(work.get());
  // Temporary files never outlive the call, whatever step failed.
  send_temp_files_remove(work->temp_paths, work->count);
  // Null after a completed hand-over, and free ignores null.
  free(work->message_bytes);
  return rc;
}

// Wraps inproc_send_core for callers that do not need the names and snapshot paths themselves:
// both blocks are allocated here and freed on return.
InprocResult inproc_send_timed(const CoreSendRequest* request, CoreSendResult* result) {
  char* names = static_cast<char*>(calloc(INPROC_SEND_MAX_ATTACHMENTS, INPROC_SEND_NAME_SIZE));
  char* snapshots = static_cast<char*>(calloc(INPROC_SEND_MAX_ATTACHMENTS, INPROC_SEND_PATH_SIZE));
  if (names == nullptr || snapshots == nullptr) {
    free(names);
    free(snapshots);
    // inproc_send_core, which normally clears the result, is not reached on this path.
    if (result != nullptr) memset(result, 0, sizeof *result);
    return INPROC_STORAGE_FAILED;
  }
  upload_timing_begin();
  const InprocResult rc = inproc_send_core(request, result, names, snapshots);
  // Closes the timing on success and failure alike. The request is tested because a null one is
  // refused further down, not here.
  upload_timing_end(request != nullptr ? request->task_id : nullptr, rc);
  free(names);
  free(snapshots);
  return rc;
}
