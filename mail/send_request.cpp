/*
 * Turns the request of a mail send into one checkpoint payload and back, so that the send can be
 * resumed from its record. Encoding checks the input, makes sure each file lies in the send's
 * snapshots folder, and appends identity, settings, texts, recipients and file references in a
 * fixed order. Decoding reads the same order through a Decode state shared by the read steps,
 * stops at the first defect, and can hash the files again to prove them unchanged. The payload
 * carries no field names, so a change on one side must be made at the same place on the other.
 */
#include "mail/send_request.h"

#include <cstdlib>
#include <cstring>

#include "core/crypto.h"
#include "core/fs_durable.h"
#include "mail/checkpoint_payload.h"
#include "mail/parent_jobs.h"
#include "mail/sent_archive.h"

namespace {

// A decode step that found a defect; the decoder answers RESULT_FILE_ERROR
// (RESULT_MEMORY_ERROR when memory ran out).
struct Decode {
  PayloadReader reader;
  // Set when a string could not be allocated, so that the caller hears of a memory shortage and
  // not of a damaged record.
  bool memory = false;
  bool defect = false;
  // Returns false so that a step can record the defect and leave in one statement, which also ends
  // the && chain in the decoder.
  bool refuse() {
    defect = true;
    return false;
  }
};

// Takes the full 64-bit value, so the check happens before any cast: 2^32 + 1 would otherwise
// shrink to 1 and pass as a valid kind.
bool valid_path_kind(uint64_t kind) { return kind == SEND_PATH_KIND_DATA_ROOT || kind == SEND_PATH_KIND_ABSOLUTE; }

// The stored form of a path: kind 1 inside the data root, else 2.
CoreResult store_path(const char* path, char* stored, size_t size, uint32_t* kind_out) {
  char normal[SEND_REQUEST_PATH_SIZE];
  int kind = 0;
  // Normalising decides the kind, and the kind then decides how the path is stored, so the order
  // cannot be swapped. The kind is handed out only when both steps succeed.
  CoreResult r = fs_normalize_in_data_root(path, normal, sizeof normal, &kind);
  if (r != RESULT_SUCCESS) return r;
  r = fs_path_to_stored(normal, kind, stored, size);
  if (r != RESULT_SUCCESS) return r;
  *kind_out = static_cast<uint32_t>(kind);
  return RESULT_SUCCESS;
}

// The memchr makes sure the address ends inside its array, because the encoder passes it on as
// plain text without a length.
bool recipient_valid(const SendRequestRecipient& p) {
  return p.serial_number >= 1 && p.serial_number <= SEND_REQUEST_MAX_SERIAL &&
         p.denomination <= SEND_REQUEST_MAX_DENOMINATION && p.kind <= SEND_REQUEST_MAX_RECIPIENT_KIND &&
         p.primary_beacon <= SEND_REQUEST_MAX_NODE && p.secondary_beacon <= SEND_REQUEST_MAX_NODE &&
         memchr(p.address, '\0', sizeof p.address) != nullptr;
}

// A lifetime of 0 is let through, since the encoder replaces it with the default; the reader in
// turn refuses 0. Source paths are optional and not checked here, and a null body is fine when its
// length is 0.
bool input_valid(const SendRequestInput* in) {
  if (!in->guid || !in->task_id || !mail_task_id_valid(in->task_id) || !in->wallet_path || !in->wallet_path[0])
    return false;
  if (in->sender_serial < 1 || in->sender_serial > SEND_REQUEST_MAX_SERIAL) return false;
  if (in->sender_denomination > SEND_REQUEST_MAX_DENOMINATION) return false;
  if (in->lifetime_days > SEND_REQUEST_MAX_LIFETIME || in->lifetime_weeks > SEND_REQUEST_MAX_LIFETIME) return false;
  if (in->fee_flag > 1) return false;
  if (!in->document || in->document_length == 0 || in->document_length > SEND_REQUEST_MAX_DOCUMENT) return false;
  if (in->body_length > 0 && !in->body) return false;
  if (in->recipient_count < 1 || in->recipient_count > SEND_REQUEST_MAX_RECIPIENTS || !in->recipients) return false;
  for (int i = 0; i < in->recipient_count; i++)
    if (!recipient_valid(in->recipients[i])) return false;
  if (in->file_count < 0 || in->file_count > SEND_REQUEST_MAX_FILES) return false;
  if (in->file_count > 0 && !in->snapshot_paths) return false;
  for (int i = 0; i < in->file_count; i++)
    if (!in->snapshot_paths[i] || !in->snapshot_paths[i][0]) return false;
  return true;
}

// Reads in the order the encoder appends. The numbers stay 64 bits wide until their ranges are
// checked, because a denomination of 256 would become 0 if it were narrowed first.
bool read_recipient(Decode* d, SendRequestRecipient* p) {
  PayloadReader* r = &d->reader;
  const uint64_t serial = payload_read_u64(r);
  const uint64_t denomination = payload_read_u64(r);
  const uint64_t kind = payload_read_u64(r);
  const uint64_t primary = payload_read_u64(r);
  const uint64_t secondary = payload_read_u64(r);
  if (!payload_read_text(r, p->address, sizeof p->address)) return d->refuse();
  if (serial < 1 || serial > SEND_REQUEST_MAX_SERIAL || denomination > SEND_REQUEST_MAX_DENOMINATION ||
      kind > SEND_REQUEST_MAX_RECIPIENT_KIND || primary > SEND_REQUEST_MAX_NODE || secondary > SEND_REQUEST_MAX_NODE)
    return d->refuse();
  p->serial_number = static_cast<uint32_t>(serial);
  p->denomination = static_cast<uint8_t>(denomination);
  p->kind = static_cast<uint8_t>(kind);
  p->primary_beacon = static_cast<uint8_t>(primary);
  p->secondary_beacon = static_cast<uint8_t>(secondary);
  return true;
}

// One file reference: kind, stored path, size, hash; the path resolved into
// `resolved` (fewer than SEND_REQUEST_FILE_PATH_SIZE characters).
bool read_file_ref(Decode* d, SendFileRef* ref, char resolved[SEND_REQUEST_FILE_PATH_SIZE]) {
  PayloadReader* r = &d->reader;
  const uint64_t kind = payload_read_u64(r);
  // The kind is checked first because it decides how the stored path is resolved below.
  if (!valid_path_kind(kind) || !payload_read_text(r, ref->stored_path, sizeof ref->stored_path)) return d->refuse();
  ref->path_kind = static_cast<uint32_t>(kind);
  ref->size = payload_read_u64(r);
  if (!payload_read_bytes(r, ref->sha256, sizeof ref->sha256)) return d->refuse();
  // The longest path accepted has SEND_REQUEST_FILE_PATH_SIZE - 2 characters, one fewer than the
  // buffer could hold.
  if (fs_path_from_stored(ref->stored_path, static_cast<int>(kind), resolved, SEND_REQUEST_FILE_PATH_SIZE) !=
          RESULT_SUCCESS ||
      strlen(resolved) >= SEND_REQUEST_FILE_PATH_SIZE - 1)
    return d->refuse();
  return true;
}

// The file at `path` still has the size and hash of its reference, and lies
// in the send's snapshots folder.
bool file_matches(const uint8_t guid[16], const char* path, const SendFileRef* ref) {
  uint8_t digest[32];
  uint64_t size = 0;
  // Reads the whole file, so verification costs time in proportion to the attachments. A file that
  // cannot be read counts as not matching.
  if (sha256_file(path, digest, &size) != RESULT_SUCCESS) return false;
  return size == ref->size && memcmp(digest, ref->sha256, 32) == 0 && sent_snapshot_path_check(guid, path);
}

// The caller owns the allocated string. On failure the pointer is null, so a partly filled request
// can still be freed.
bool read_string_field(Decode* d, char** out, size_t* length) {
  bool memory = false;
  *out = reinterpret_cast<char*>(payload_read_string(&d->reader, length, &memory));
  if (!*out) {
    d->memory = memory;
    return d->refuse();
  }
  return true;
}

// A record written for another send or another task is refused even if it is well formed: GUID and
// task id must equal those the caller asked for.
bool read_head(Decode* d, const uint8_t guid[16], const char* task_id, SendRequest* q) {
  PayloadReader* r = &d->reader;
  if (!payload_read_head(r, SEND_REQUEST_KIND)) return d->refuse();
  if (!payload_read_bytes(r, q->guid, 16) || memcmp(q->guid, guid, 16) != 0) return d->refuse();
  if (!payload_read_text(r, q->task_id, sizeof q->task_id) || strcmp(q->task_id, task_id) != 0) return d->refuse();
  const uint64_t wallet_kind = payload_read_u64(r);
  char stored[SEND_REQUEST_PATH_SIZE];
  if (!valid_path_kind(wallet_kind) || !payload_read_text(r, stored, sizeof stored)) return d->refuse();
  if (fs_path_from_stored(stored, static_cast<int>(wallet_kind), q->wallet_path, sizeof q->wallet_path) !=
      RESULT_SUCCESS)
    return d->refuse();
  const uint64_t serial = payload_read_u64(r);
  const uint64_t denomination = payload_read_u64(r);
  const uint64_t days = payload_read_u64(r);
  const uint64_t weeks = payload_read_u64(r);
  const uint64_t fee_flag = payload_read_u64(r);
  q->inbox_fee_units = payload_read_u64(r);
  // The fee has no range of its own, so the reader's ok flag is the only check that it was really
  // read.
  if (!r->ok || serial < 1 || serial > SEND_REQUEST_MAX_SERIAL || denomination > SEND_REQUEST_MAX_DENOMINATION ||
      days < 1 || days > SEND_REQUEST_MAX_LIFETIME || weeks < 1 || weeks > SEND_REQUEST_MAX_LIFETIME || fee_flag > 1)
    return d->refuse();
  q->sender_serial = static_cast<uint32_t>(serial);
  q->sender_denomination = static_cast<uint8_t>(denomination);
  q->lifetime_days = static_cast<uint32_t>(days);
  q->lifetime_weeks = static_cast<uint32_t>(weeks);
  q->fee_flag = static_cast<uint8_t>(fee_flag);
  return true;
}

bool read_texts(Decode* d, SendRequest* q) {
  if (!read_string_field(d, &q->subject, &q->subject_length)) return false;
  // The encoder takes the subject as a C string, so a NUL inside can only come from a damaged
  // record, and it would cut the subject short for later users. Body and document carry their
  // length and may contain NULs.
  if (memchr(q->subject, '\0', q->subject_length) != nullptr) return d->refuse();
  if (!read_string_field(d, &q->body, &q->body_length)) return false;
  char* document = nullptr;
  if (!read_string_field(d, &document, &q->document_length)) return false;
  // Stored in the request before the length test, so that an empty document that is refused is
  // still released with the request.
  q->document = reinterpret_cast<uint8_t*>(document);
  return q->document_length > 0 || d->refuse();
}

bool read_recipients(Decode* d, SendRequest* q) {
  const uint64_t count = payload_read_u64(&d->reader);
  // The count is checked before it is used as a loop limit, because the rows go into an array of
  // fixed size inside the request.
  if (count < 1 || count > SEND_REQUEST_MAX_RECIPIENTS) return d->refuse();
  q->recipient_count = static_cast<int32_t>(count);
  for (int i = 0; i < q->recipient_count; i++)
    if (!read_recipient(d, &q->recipients[i])) return false;
  return true;
}

// Each file has two references, snapshot then source. Both paths are kept, but of the sizes only
// the snapshot's; the other size and the hashes serve the verification alone.
bool read_files(Decode* d, SendRequest* q, bool verify) {
  const uint64_t count = payload_read_u64(&d->reader);
  // Zero files is a legal count, so the range test alone would not reveal a failed read.
  if (!d->reader.ok || count > SEND_REQUEST_MAX_FILES) return d->refuse();
  q->file_count = static_cast<int32_t>(count);
  for (int i = 0; i < q->file_count; i++) {
    SendRequestFile* f = &q->files[i];
    SendFileRef snapshot, source;
    if (!read_file_ref(d, &snapshot, f->snapshot_path) || !read_file_ref(d, &source, f->source_path)) return false;
    f->snapshot_size = snapshot.size;
    // Without verify the paths are still resolved but no file is opened, so changed or vanished
    // files go unnoticed at this point.
    if (verify &&
        (!file_matches(q->guid, f->snapshot_path, &snapshot) || !file_matches(q->guid, f->source_path, &source)))
      return d->refuse();
  }
  return true;
}

}  // namespace

// Describes a file by its copy in the send's snapshots folder. A path already there is used as it
// is; any other file is copied there first.
CoreResult send_file_ref_capture(const uint8_t guid[16], const char* path, SendFileRef* out) {
  if (!guid || !path || !path[0] || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  // Declared outside the branch because path may point into it until the hash is taken.
  char snapshot[SENT_PATH_SIZE];
  if (!sent_snapshot_path_check(guid, path)) {
    CoreResult r = sent_snapshot_capture(guid, path, snapshot);
    if (r != RESULT_SUCCESS) return r;
    // From here on the stored path, size and hash all describe the copy, so later edits to the
    // user's own file do not invalidate the record.
    path = snapshot;
  }
  CoreResult r = store_path(path, out->stored_path, sizeof out->stored_path, &out->path_kind);
  if (r != RESULT_SUCCESS) return r;
  return sha256_file(path, out->sha256, &out->size);
}

// The order must stay the one read_file_ref expects.
void send_file_ref_append(PayloadBuilder* builder, const SendFileRef* ref) {
  payload_append_u64(builder, ref->path_kind);
  payload_append_text(builder, ref->stored_path);
  payload_append_u64(builder, ref->size);
  payload_append_bytes(builder, ref->sha256, sizeof ref->sha256);
}

// The outputs are cleared first, so after a failure the caller finds null and 0. On success the
// payload belongs to the caller.
CoreResult send_request_encode(const SendRequestInput* in, uint8_t** payload_out, size_t* length_out) {
  if (!payload_out || !length_out) return RESULT_INVALID_PARAM;
  *payload_out = nullptr;
  *length_out = 0;
  if (!in || !input_valid(in)) return RESULT_INVALID_PARAM;
  char wallet[SEND_REQUEST_PATH_SIZE];
  uint32_t wallet_kind = 0;
  CoreResult r = store_path(in->wallet_path, wallet, sizeof wallet, &wallet_kind);
  // Whatever kept the wallet path from being stored is reported as a bad parameter.
  if (r != RESULT_SUCCESS) return RESULT_INVALID_PARAM;

  // The appends are not checked one by one; the builder's ok flag is looked at once, after the
  // last of them.
  PayloadBuilder b;
  payload_builder_init(&b);
  payload_append_head(&b, SEND_REQUEST_KIND);
  payload_append_bytes(&b, in->guid, 16);
  payload_append_text(&b, in->task_id);
  payload_append_u64(&b, wallet_kind);
  payload_append_text(&b, wallet);
  payload_append_u64(&b, in->sender_serial);
  payload_append_u64(&b, in->sender_denomination);
  // A lifetime of 0 is stored as the default, so the record states the real value: 0 days becomes
  // SEND_REQUEST_DEFAULT_DAYS, while 7 stays 7.
  payload_append_u64(
      &b, static_cast<uint64_t>(in->lifetime_days < 1 ? int64_t{SEND_REQUEST_DEFAULT_DAYS} : in->lifetime_days));
  payload_append_u64(
      &b, static_cast<uint64_t>(in->lifetime_weeks < 1 ? int64_t{SEND_REQUEST_DEFAULT_WEEKS} : in->lifetime_weeks));
  payload_append_u64(&b, in->fee_flag);
  payload_append_u64(&b, in->inbox_fee_units);
  // Written as text but read back with payload_read_string, so both forms must keep the same
  // layout.
  payload_append_text(&b, in->subject);
  payload_append_string(&b, in->body, in->body_length);
  payload_append_string(&b, in->document, in->document_length);
  payload_append_u64(&b, static_cast<uint64_t>(in->recipient_count));
  // The address comes last in each row, as read_recipient expects.
  for (int i = 0; i < in->recipient_count; i++) {
    const SendRequestRecipient& p = in->recipients[i];
    payload_append_u64(&b, p.serial_number);
    payload_append_u64(&b, p.denomination);
    payload_append_u64(&b, p.kind);
    payload_append_u64(&b, p.primary_beacon);
    payload_append_u64(&b, p.secondary_beacon);
    payload_append_text(&b, p.address);
  }
  payload_append_u64(&b, static_cast<uint64_t>(in->file_count));
  for (int i = 0; i < in->file_count; i++) {
    const char* snapshot_path = in->snapshot_paths[i];
    // Without a source path the snapshot stands in for it, so the record still holds two
    // references per file.
    const char* source_path = in->source_paths && in->source_paths[i] ? in->source_paths[i] : snapshot_path;
    SendFileRef snapshot, source;
    r = send_file_ref_capture(in->guid, snapshot_path, &snapshot);
    // Equal paths reuse the first reference, which saves a second pass over the file. The else
    // branch also runs when the first capture failed, but then the copy is dropped by the check
    // below.
    if (r == RESULT_SUCCESS && strcmp(source_path, snapshot_path) != 0)
      r = send_file_ref_capture(in->guid, source_path, &source);
    else
      source = snapshot;
    if (r != RESULT_SUCCESS) {
      payload_builder_free(&b);
      return r;
    }
    send_file_ref_append(&b, &snapshot);
    send_file_ref_append(&b, &source);
  }
  if (!b.ok) {
    payload_builder_free(&b);
    return RESULT_MEMORY_ERROR;
  }
  *payload_out = b.data;
  *length_out = b.length;
  // No payload_builder_free here: the builder's buffer has just been handed to the caller.
  return RESULT_SUCCESS;
}

// Tells two failures apart: a record that is damaged or does not match gives RESULT_FILE_ERROR,
// lack of memory gives RESULT_MEMORY_ERROR. In both cases the output stays null.
CoreResult send_request_decode_payload(const uint8_t guid[16], const char* task_id, const uint8_t* payload,
                                       size_t length, SendRequest** out, bool verify) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  if (!guid || !task_id || (!payload && length > 0)) return RESULT_INVALID_PARAM;
  // Zeroed memory matters: send_request_free may run after any step, and strings not yet read must
  // be null by then.
  auto* q = static_cast<SendRequest*>(calloc(1, sizeof(SendRequest)));
  if (!q) return RESULT_MEMORY_ERROR;
  Decode d;
  payload_reader_init(&d.reader, payload, length);
  // The steps run in payload order and each starts where the one before stopped. The last term
  // asks the reader whether the payload is used up properly.
  bool ok = read_head(&d, guid, task_id, q) && read_texts(&d, q) && read_recipients(&d, q) &&
            read_files(&d, q, verify) && payload_reader_done(&d.reader);
  if (!ok) {
    send_request_free(q);
    return d.memory ? RESULT_MEMORY_ERROR : RESULT_FILE_ERROR;
  }
  *out = q;
  return RESULT_SUCCESS;
}

// Takes the expected GUID and task id from the job, so the checkpoint has to belong to that very
// job.
CoreResult send_request_decode(const ParentJobRef* job, SendRequest** out, bool verify) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  if (!job) return RESULT_INVALID_PARAM;
  uint8_t* payload = nullptr;
  size_t length = 0;
  CoreResult r = parent_checkpoint_read(job->guid, PARENT_SLOT_REQUEST, &payload, &length);
  // A failed checkpoint read is passed on unchanged, apart from the decoder's own codes.
  if (r != RESULT_SUCCESS) return r;
  r = send_request_decode_payload(job->guid, job->task_id, payload, length, out, verify);
  // The request keeps its own copies of the strings, so the payload can go whether decoding
  // succeeded or not.
  free(payload);
  return r;
}

// Only the three texts are separate allocations; recipients and files lie inside the request
// itself. A partly decoded request is fine, since free ignores null.
void send_request_free(SendRequest* request) {
  if (!request) return;
  free(request->subject);
  free(request->body);
  free(request->document);
  free(request);
}
