/*
 * Carries out the object commands of a content server: uploads are opened, filled range by range,
 * asked about, then committed or aborted, and stored objects are described, read or deleted. Both
 * entry points use one runner, which empties the result, checks store, command and client, decodes
 * the body and calls a handler from a table. Handlers work on the shared store under its lock and
 * leave a status, with a malloc'd reply body on success. An upload becomes complete once its
 * counted bytes reach its size, and only then can it be committed. The caller releases the result
 * with the free function at the end.
 */
#include "server/object_command.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"
#include "server/payment_collector.h"
#include "server/payment_ledger.h"

namespace {

// Reply values this server always announces (wire).
enum : uint16_t { SERVER_MAX_PARALLEL_RANGES = 1, SERVER_PROTOCOL_VERSION = 1 };
enum : uint32_t { SERVER_CAPS_FEATURES = 1 };
// Added to the server's time in the capabilities reply: an answer given at second 1000 is valid
// until 1060.
constexpr uint64_t kCapsValidSeconds = 60;

using Guard = RecursiveMutexLock;

uint64_t now_seconds() { return (uint64_t)time(nullptr); }

// Records success as well as refusals, because has_status is what tells an answered command from
// one the listener must refuse. It does not touch a body, so a caller that holds one frees it or
// hands it over itself.
void refuse(ServerObjectResult* result, uint8_t status) {
  result->status = status;
  result->has_status = 1;
}

// Commands that work on the client's own uploads or objects.
bool needs_client(uint8_t command) {
  // These three run with a null client, and their handlers ignore the owner argument. The others
  // look up or compare by owner.
  return command != OBJECT_CMD_INFO && command != OBJECT_CMD_GET_RANGE && command != OBJECT_CMD_CAPABILITIES;
}

// Encodes `reply` into `body` (malloc'd with room for the fixed part and the
// data; null: allocated here) and hands it to the result. Memory exhaustion
// gives RESULT 254 after the command's effect.
void send_reply(ServerObjectResult* result, uint8_t command, const ObjectReply* reply, uint8_t* body = nullptr) {
  // A body passed in must be at least this large, because the encoder is given this capacity
  // whoever allocated it.
  const size_t capacity = (size_t)object_reply_length(command) + reply->data_length;
  if (!body) body = (uint8_t*)malloc(capacity);
  if (!body) return refuse(result, OBJECT_STATUS_MEMORY);
  size_t length = 0;
  if (object_reply_encode(command, reply, body, capacity, &length) != RESULT_SUCCESS) {
    // Ownership of the body came in with the call, so a failed encoding has to free it here;
    // callers do not look at it again.
    free(body);
    return refuse(result, OBJECT_STATUS_MEMORY);
  }
  refuse(result, OBJECT_STATUS_SUCCESS);
  // From here the result owns the body, until object_command_result_free.
  result->body = body;
  result->body_length = length;
}

// ---------------------------------------------------------------------------
// OBJECT_BEGIN

void begin_reply(ServerObjectResult* result, const ObjectRequest* request, const UploadTransfer* t) {
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_BEGIN_REPLY_SIZE, request);
  ObjectBeginReply& r = reply.begin;
  memcpy(r.transfer_id, t->transfer_id, 16);
  // This can be smaller than the chunk the client asked for, and cmd_put_range refuses a range
  // longer than it.
  r.accepted_chunk = t->chunk_bytes;
  r.max_parallel = SERVER_MAX_PARALLEL_RANGES;
  r.storage_class = t->storage_class;
  r.hash_algorithm = OBJECT_HASH_SHA256;
  r.operation = t->replace;
  r.expires_at = t->expires_at;
  r.expected_generation = t->replace ? t->generation - 1 : 0;
  r.target_generation = t->generation;
  r.accepted_retention = t->retention_sec;
  send_reply(result, OBJECT_CMD_BEGIN, &reply);
}

// The generation rules of a new upload against the stored object; 0 when
// they hold, else the refusal.
uint8_t begin_generation_check(ObjectStore* store, const ObjectOwner* client, const ObjectBeginRequest& b)
    OMBRIX_REQUIRES(store->lock) {
  const StoredObject* o = object_store_find_object(store, b.object_id, b.file_type);
  if (b.operation == OBJECT_OPERATION_REPLACE) {
    if (!o || o->state != OBJECT_COMMITTED) return OBJECT_STATUS_INVALID_OBJECT_STATE;
    if (!object_owner_matches(&o->owner, client)) return OBJECT_STATUS_NOT_OWNER;
    // A replacement names the current generation exactly and moves above it. With generation 4
    // stored, expected 4 with target 5 or 9 passes, while expected 3 or target 4 is a conflict.
    if (b.expected_generation != o->generation || b.target_generation <= o->generation)
      return OBJECT_STATUS_GENERATION_CONFLICT;
    return 0;
  }
  // Target 0 is refused because readers use generation 0 to ask for the current one, so no object
  // may carry it.
  if (b.expected_generation != 0 || b.target_generation == 0) return OBJECT_STATUS_GENERATION_CONFLICT;
  // A tombstone blocks its id and type as a live object does, so a deleted object cannot be
  // created anew. An entry in another state is no obstacle.
  if (o && (o->state == OBJECT_COMMITTED || o->state == OBJECT_DELETED)) return OBJECT_STATUS_INVALID_OBJECT_STATE;
  return 0;
}

// Copies the request into a new upload record. Fields not set here, such as the received count and
// the ranges, keep what the caller's empty initialisation gave them.
void fill_new_upload(const ObjectStore* store, const ObjectOwner* client, const ObjectBeginRequest& b, uint64_t now,
                     UploadTransfer* t) {
  memcpy(t->transfer_id, b.transfer_id, 16);
  memcpy(t->object_id, b.object_id, 16);
  t->file_type = b.file_type;
  t->owner = *client;
  memcpy(t->locker_key, b.locker_code, 16);
  memcpy(t->sha256, b.object_hash, 32);
  // A wish of 0 takes the store's preferred chunk, and either value is cut to the maximum. With a
  // maximum of 1000, a wish of 5000 gives 1000 and a wish of 300 stays 300.
  const uint32_t chunk = b.preferred_chunk ? b.preferred_chunk : store->preferred_chunk_bytes;
  t->chunk_bytes = std::min(chunk, store->max_chunk_bytes);
  t->storage_class = b.requested_storage_class;
  t->replace = b.operation;
  t->size = b.total_size;
  t->generation = b.target_generation;
  t->retention_sec = b.requested_retention;
  // No handler here moves this deadline later, so arriving ranges do not prolong an upload.
  t->expires_at = now + store->transfer_ttl_sec;
  t->state = TRANSFER_RECEIVING;
  t->payment = PAYMENT_PENDING;
}

// Opens an upload. The payment is asked for only after the repeat check, the generation rules and
// the room in the table, so a begin refused by one of those has not handed its locker value to the
// ledger.
void cmd_begin(ObjectStore* store, const ObjectOwner* client, const ObjectRequest* request,
               const ObjectRequestExtra* extra, ServerObjectResult* result) {
  const ObjectBeginRequest& b = request->begin;
  // All-zero ids count as missing. A size of 0 is refused too, so an upload has at least one byte
  // to receive and the commit never allocates or hashes an empty file.
  if (bytes_all_zero(b.transfer_id, 16) || bytes_all_zero(b.object_id, 16) || b.hash_algorithm != OBJECT_HASH_SHA256 ||
      b.operation > OBJECT_OPERATION_REPLACE || extra->reserved_set || b.total_size == 0)
    return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);

  // Held to the end of the handler, so the room found in the table, the payment and the new entry
  // belong together.
  Guard guard(store->lock);
  const uint64_t now = now_seconds();
  // Also drops the oldest finished uploads when the table is full, so only
  // uploads still open can keep a new one out.
  object_store_purge_transfers(store, now);
  if (b.total_size > store->max_object_bytes) return refuse(result, OBJECT_STATUS_TOO_LARGE);

  // A repeat (the first reply was lost) gets that reply again; nothing is
  // paid or created twice, whatever locker the repeat names.
  if (const UploadTransfer* held = object_store_find_transfer(store, client, b.transfer_id)) {
    // A transfer id may come back only for the same object, type and size. Other fields are not
    // compared; the reply carries the values held from the first begin.
    if (memcmp(held->object_id, b.object_id, 16) != 0 || held->file_type != b.file_type ||
        held->size != b.total_size)
      return refuse(result, OBJECT_STATUS_TRANSFER_CONFLICT);
    return begin_reply(result, request, held);
  }
  if (uint8_t refusal = begin_generation_check(store, client, b)) return refuse(result, refusal);
  // Comes after the search for a repeat, so a repeated begin is answered even when the table is
  // full.
  if (store->transfers.size() >= store->max_transfers) return refuse(result, OBJECT_STATUS_INVALID_OBJECT_STATE);

  UploadTransfer t{};
  fill_new_upload(store, client, b, now, &t);
  PaymentDescriptor d{};
  memcpy(d.object_id, t.object_id, 16);
  d.file_type = t.file_type;
  d.size = t.size;
  d.generation = t.generation;
  d.owner_denomination = client->denomination;
  d.owner_serial = client->serial;
  const int payment = store_payment_accept(store, t.locker_key, t.transfer_id, &d);
  if (payment == PAYMENT_ACCEPT_REFUSED) {
    // The upload record is a local that ends with this return; without the wipe its locker value
    // would stay behind in stack memory.
    crypto_wipe(t.locker_key, sizeof t.locker_key);
    return refuse(result, OBJECT_STATUS_PAYMENT_REQUIRED);
  }
  // An answer that is neither refused nor paid leaves the payment pending. Whether ranges may come
  // in meanwhile is asked again at each range.
  t.payment = payment == PAYMENT_ACCEPT_PAID ? PAYMENT_PAID : PAYMENT_PENDING;
  if (upload_part_create(store, &t) != 0) {
    crypto_wipe(t.locker_key, sizeof t.locker_key);
    return refuse(result, OBJECT_STATUS_FILESYSTEM);
  }
  try {
    store->transfers.push_front(std::move(t));
  } catch (const std::bad_alloc&) {
    // Without an entry in the table no later command could reach the part file, so it goes now.
    unlink(t.part_path.c_str());
    crypto_wipe(t.locker_key, sizeof t.locker_key);
    return refuse(result, OBJECT_STATUS_MEMORY);
  }
  begin_reply(result, request, &store->transfers.front());
}

// ---------------------------------------------------------------------------
// OBJECT_PUT_RANGE

bool ranges_overlap(const ReceivedRange& r, uint64_t offset, uint64_t length) {
  // Ranges are half-open: a held range at 100 of length 100 overlaps a new one starting at 199 but
  // not one starting at 200, so neighbours do not count. The caller has already checked the new
  // range against the upload's size, which keeps the sums from wrapping.
  return r.offset < offset + length && offset < r.offset + r.length;
}

// Records newly written bytes. A run that touches a held one joins it, so
// the range limit counts disjoint runs and an upload sent in order needs one
// entry. False when a new entry is needed and the table is full (or memory
// is short).
bool record_range(UploadTransfer* t, uint32_t max_ranges, uint64_t offset, uint64_t length) {
  // The caller passes only bytes that overlap no held run. So at most one run can end where the
  // new bytes start, and at most one can start where they end.
  auto before = t->ranges.end();
  auto after = t->ranges.end();
  for (auto it = t->ranges.begin(); it != t->ranges.end(); ++it) {
    if (it->offset + it->length == offset) before = it;
    if (it->offset == offset + length) after = it;
  }
  // New bytes may close a hole. With 0 to 99 and 200 to 299 held, bytes 100 to 199 lengthen the
  // first run to 200, and then it takes in the second: one run of 300 is left and an entry is
  // freed.
  if (before != t->ranges.end()) {
    before->length += length;
    if (after != t->ranges.end()) {
      before->length += after->length;
      t->ranges.erase(after);
    }
    return true;
  }
  // Only a following run touches, so its start moves back: held offset 200 length 100 with new
  // offset 100 length 100 becomes offset 100 length 200.
  if (after != t->ranges.end()) {
    after->offset = offset;
    after->length += length;
    return true;
  }
  // Tested last, so a full table still takes bytes that touch a held run.
  if (t->ranges.size() >= max_ranges) return false;
  try {
    t->ranges.push_front(ReceivedRange{offset, length});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Answers new and repeated ranges alike. Offset and length come from the request, completeness and
// the byte count from the upload, so a repeat also learns the present progress.
void put_range_reply(ServerObjectResult* result, const ObjectRequest* request, const UploadTransfer* t) {
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_PUT_RANGE_REPLY_SIZE, request);
  ObjectPutRangeReply& r = reply.put_range;
  memcpy(r.transfer_id, t->transfer_id, 16);
  r.range_offset = request->put_range.range_offset;
  r.range_length = request->put_range.range_length;
  r.complete = t->state == TRANSFER_COMPLETE ? 1 : 0;
  r.received_bytes = t->received;
  send_reply(result, OBJECT_CMD_PUT_RANGE, &reply);
}

// Bytes that land on received ones must be the same bytes: 0 for a repeat,
// else the refusal.
uint8_t compare_with_received(UploadTransfer* t, uint64_t offset, const uint8_t* bytes, size_t length) {
  uint8_t* held = (uint8_t*)malloc(length);
  if (!held) return OBJECT_STATUS_MEMORY;
  // A failed read counts as a difference, so a part file that cannot be read gives a conflict and
  // is not mistaken for a repeat.
  const bool same = upload_part_read(t, offset, held, length) == 0 && memcmp(held, bytes, length) == 0;
  // The copy holds the client's data, and free alone would leave it in the heap.
  crypto_wipe(held, length);
  free(held);
  return same ? 0 : OBJECT_STATUS_TRANSFER_CONFLICT;
}

void cmd_put_range(ObjectStore* store, const ObjectOwner* client, const ObjectRequest* request,
                   const ObjectRequestExtra* extra, ServerObjectResult* result) {
  const ObjectPutRangeRequest& p = request->put_range;
  // The stated length and the number of bytes that came must agree, because the bounds checks
  // below use the first and the file access uses the second.
  if (p.range_length == 0 || extra->data_length != p.range_length || p.hash_algorithm != OBJECT_HASH_SHA256 ||
      extra->reserved_set)
    return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);
  // Hashed before the lock: the costly part of a range holds nobody up.
  uint8_t hash[32];
  if (crypto_sha256(extra->data, extra->data_length, hash) != RESULT_SUCCESS)
    return refuse(result, OBJECT_STATUS_MEMORY);
  // A range damaged on its way stops here, before the store is touched, so the client can send it
  // again.
  if (memcmp(hash, p.range_hash, 32) != 0) return refuse(result, OBJECT_STATUS_HASH_MISMATCH);

  Guard guard(store->lock);
  object_store_purge_transfers(store, now_seconds());
  UploadTransfer* t = object_store_find_transfer(store, client, p.transfer_id);
  if (!t) return refuse(result, OBJECT_STATUS_TRANSFER_NOT_FOUND);
  if (!store_payment_allows_ranges(store, t)) return refuse(result, OBJECT_STATUS_PAYMENT_REQUIRED);
  // A complete upload is let through on purpose: a repeat of its last range then ends in the
  // comparison below and gets its reply again.
  if (t->state == TRANSFER_COMMITTED || t->state == TRANSFER_ABORTED)
    return refuse(result, OBJECT_STATUS_INVALID_OBJECT_STATE);
  if (p.range_length > t->chunk_bytes) return refuse(result, OBJECT_STATUS_RANGE_TOO_LARGE);
  // The offset is checked first and the length against what remains, so that no sum can wrap. With
  // size 1000 and offset 900, length 100 passes and 101 does not.
  if (p.range_offset > t->size || p.range_length > t->size - p.range_offset)
    return refuse(result, OBJECT_STATUS_INVALID_RANGE);

  const bool overlaps = std::any_of(t->ranges.begin(), t->ranges.end(), [&](const ReceivedRange& r) {
    return ranges_overlap(r, p.range_offset, p.range_length);
  });
  if (overlaps) {
    if (uint8_t refusal = compare_with_received(t, p.range_offset, extra->data, extra->data_length))
      return refuse(result, refusal);
    return put_range_reply(result, request, t);  // a repeat: nothing written or counted
  }
  // Written before it is recorded: a run enters the list only after its bytes went to the part
  // file, and a failed write leaves the count as it was.
  if (upload_part_write(t, p.range_offset, extra->data, extra->data_length) != 0)
    return refuse(result, OBJECT_STATUS_FILESYSTEM);
  // With the table full the bytes stay written but uncounted.
  if (!record_range(t, store->max_ranges, p.range_offset, p.range_length))
    return refuse(result, OBJECT_STATUS_RANGE_TOO_LARGE);
  // Only bytes not received before get this far, so the count is the sum of the runs and reaches
  // the size just when nothing is missing.
  t->received += p.range_length;
  if (t->received >= t->size) t->state = TRANSFER_COMPLETE;
  put_range_reply(result, request, t);
}

// ---------------------------------------------------------------------------
// OBJECT_TRANSFER_STATUS

// The received ranges sorted by offset with touching and overlapping ones
// merged (kind OBJECT_LIST_RECEIVED), or the gaps between them up to the
// size (OBJECT_LIST_MISSING).
std::vector<ReceivedRange> status_entries(const UploadTransfer* t, uint8_t list_kind) {
  // The held runs stand in no order of offset, so a sorted copy is made and the upload itself
  // stays unchanged.
  std::vector<ReceivedRange> sorted(t->ranges.begin(), t->ranges.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const ReceivedRange& a, const ReceivedRange& b) { return a.offset < b.offset; });
  std::vector<ReceivedRange> merged;
  for (const ReceivedRange& r : sorted) {
    if (!merged.empty() && r.offset <= merged.back().offset + merged.back().length) {
      ReceivedRange& m = merged.back();
      // The farther end wins: after offset 0 length 100, a range at 50 of length 30 leaves the
      // length at 100, while one at 50 of length 100 makes it 150.
      m.length = std::max(m.offset + m.length, r.offset + r.length) - m.offset;
    } else {
      merged.push_back(r);
    }
  }
  if (list_kind == OBJECT_LIST_RECEIVED) return merged;
  std::vector<ReceivedRange> gaps;
  // Marks the end of what is covered so far. With size 1000 and received ranges at 100 of length
  // 100 and at 500 of length 500, the gaps are offset 0 length 100 and offset 200 length 300; the
  // last range ends at the size, so no closing gap is added.
  uint64_t at = 0;
  for (const ReceivedRange& m : merged) {
    if (m.offset > at) gaps.push_back({at, m.offset - at});
    at = m.offset + m.length;
  }
  if (at < t->size) gaps.push_back({at, t->size - at});
  return gaps;
}

// Lists an upload's received or missing ranges page by page. The cursor is an index into that
// list, which is built anew for each request, and not a byte offset.
void cmd_transfer_status(ObjectStore* store, const ObjectOwner* client, const ObjectRequest* request,
                         const ObjectRequestExtra* extra, ServerObjectResult* result) {
  const ObjectStatusRequest& s = request->status;
  // At least one entry must be asked for; a page of none could report more to come without the
  // cursor ever advancing.
  if (s.max_extents < 1 || s.max_extents > OBJECT_STATUS_MAX_EXTENTS || s.list_kind > OBJECT_LIST_RECEIVED ||
      extra->reserved_set)
    return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);

  Guard guard(store->lock);
  object_store_purge_transfers(store, now_seconds());
  const UploadTransfer* t = object_store_find_transfer(store, client, s.transfer_id);
  if (!t) return refuse(result, OBJECT_STATUS_TRANSFER_NOT_FOUND);
  std::vector<ReceivedRange> entries;
  try {
    entries = status_entries(t, s.list_kind);
  } catch (const std::bad_alloc&) {
    return refuse(result, OBJECT_STATUS_MEMORY);
  }
  // Must come before the subtraction below, which would wrap for a cursor past the end. A cursor
  // equal to the count is allowed and gives an empty page.
  if (s.cursor > entries.size()) return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);
  // With 10 entries and 4 asked for, cursor 0 gives 4 entries, more to come and next cursor 4;
  // cursor 8 gives the last 2 and nothing more.
  const size_t n = std::min<size_t>(s.max_extents, entries.size() - s.cursor);
  const bool more = s.cursor + n < entries.size();

  uint8_t* body = (uint8_t*)malloc(OBJECT_STATUS_REPLY_SIZE + n * OBJECT_EXTENT_SIZE);
  if (!body) return refuse(result, OBJECT_STATUS_MEMORY);
  // The entries are laid down first, behind the room left for the fixed part, so one buffer serves
  // as the whole reply.
  uint8_t* e = body + OBJECT_STATUS_REPLY_SIZE;
  for (size_t i = 0; i < n; i++, e += OBJECT_EXTENT_SIZE) {
    be_put64(e, entries[s.cursor + i].offset);
    be_put64(e + 8, entries[s.cursor + i].length);
  }
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_STATUS_REPLY_SIZE, request);
  ObjectStatusReply& r = reply.status;
  memcpy(r.transfer_id, t->transfer_id, 16);
  r.upload_state = t->state;
  r.list_kind = s.list_kind;
  r.more = more ? 1 : 0;
  r.target_generation = t->generation;
  r.total_size = t->size;
  r.received_bytes = t->received;
  // A next cursor of 0 goes with `more` 0 and means the end of the list, not a new start.
  r.next_cursor = more ? s.cursor + n : 0;
  r.count = (uint16_t)n;
  reply.data = body + OBJECT_STATUS_REPLY_SIZE;
  reply.data_length = n * OBJECT_EXTENT_SIZE;
  send_reply(result, OBJECT_CMD_TRANSFER_STATUS, &reply, body);
}

// ---------------------------------------------------------------------------
// OBJECT_COMMIT

void object_reply_from(ServerObjectResult* result, const ObjectRequest* request, const StoredObject* o) {
  // First and repeated commits both answer from the stored entry as it is now, not from the
  // upload.
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_COMMIT_REPLY_SIZE, request);
  ObjectCommitReply& r = reply.commit;
  memcpy(r.object_id, o->object_id, 16);
  r.file_type = o->file_type;
  r.object_state = o->state;
  r.storage_class = o->storage_class;
  r.generation = o->generation;
  r.size = o->size;
  r.hash_algorithm = OBJECT_HASH_SHA256;
  memcpy(r.object_hash, o->sha256, 32);
  r.commit_time = o->committed_at;
  send_reply(result, OBJECT_CMD_COMMIT, &reply);
}

// The stored object the upload is about to create or replace must allow it:
// 0, else the refusal.
uint8_t commit_object_check(ObjectStore* store, const ObjectOwner* client, const UploadTransfer* t)
    OMBRIX_REQUIRES(store->lock) {
  // The begin rules are checked again in part, because the lock was released between begin and
  // commit and another upload or a delete may have changed the object since.
  const StoredObject* o = object_store_find_object(store, t->object_id, t->file_type);
  if (t->replace) {
    if (!o || o->state != OBJECT_COMMITTED) return OBJECT_STATUS_INVALID_OBJECT_STATE;
    if (!object_owner_matches(&o->owner, client)) return OBJECT_STATUS_NOT_OWNER;
    // The stored generation only has to be below the target, not the one named at begin. With
    // target 7, a stored 4 or 5 passes and a stored 7 is a conflict.
    if (o->generation >= t->generation) return OBJECT_STATUS_GENERATION_CONFLICT;
    return 0;
  }
  if (o && (o->state == OBJECT_COMMITTED || o->state == OBJECT_DELETED)) return OBJECT_STATUS_INVALID_OBJECT_STATE;
  // A new object needs room. Checked before the ledger is told, so a full
  // store never starts collecting a locker for an object it refused.
  if (object_store_committed_count(store) >= store->max_objects) return OBJECT_STATUS_INVALID_OBJECT_STATE;
  return 0;
}

// The whole part file must hash to the upload's hash: 0, else the refusal.
uint8_t commit_verify(UploadTransfer* t) {
  // The ranges were hashed one by one as they came; this reads the file back and checks it as a
  // whole. The entire upload is in memory meanwhile, and cmd_commit holds the store's lock.
  uint8_t* all = (uint8_t*)malloc(t->size);
  if (!all) return OBJECT_STATUS_MEMORY;
  uint8_t hash[32];
  bool ok = upload_part_read(t, 0, all, t->size) == 0 && crypto_sha256(all, t->size, hash) == RESULT_SUCCESS;
  crypto_wipe(all, t->size);
  free(all);
  // A failed read and a hash that could not be computed end alike; only a hash that was computed
  // and differs is a mismatch.
  if (!ok) return OBJECT_STATUS_FILESYSTEM;
  return memcmp(hash, t->sha256, 32) == 0 ? 0 : OBJECT_STATUS_HASH_MISMATCH;
}

// Puts the verified upload in place: 0 with `stored_out` the object's entry,
// else the refusal (the new files are gone again).
uint8_t commit_store(ObjectStore* store, UploadTransfer* t, uint64_t now, StoredObject** stored_out)
    OMBRIX_REQUIRES(store->lock) {
  // Set first, because the upload record is what the writing of the files is given to work from.
  t->commit_time = now;
  StoredObject record;
  if (object_commit_files(store, t, &record) != 0) return OBJECT_STATUS_FILESYSTEM;
  // For a replacement this relies on commit_object_check having found the entry under the same
  // lock; the entry is read below without a null test.
  StoredObject* o = object_store_find_object(store, t->object_id, t->file_type);
  if (t->replace) {
    // The entry keeps its place in the list; the old generation's files go.
    const StoredObject previous = *o;
    *o = record;
    // The copy made above is needed here, since the entry already describes the new generation and
    // no longer names the old files.
    object_files_remove(store, &previous);
  } else {
    try {
      store->objects.push_front(record);
    } catch (const std::bad_alloc&) {
      // With no entry in the list the new files would belong to no object, so they are removed
      // again.
      object_files_remove(store, &record);
      return OBJECT_STATUS_MEMORY;
    }
    o = &store->objects.front();
  }
  // Collection starts only for an object that is stored; a changed payment
  // state is written to its record (the collector rewrites it again later).
  t->payment = store_payment_on_commit(store, t, t->payment);
  if (o->payment != t->payment) {
    o->payment = t->payment;
    object_record_write(store, o);
  }
  // The refusals above return before this line, so after one of them the upload is still complete
  // and a later commit is not turned away for its state.
  t->state = TRANSFER_COMMITTED;
  unlink(t->part_path.c_str());
  // An empty path stands for no part file; cmd_abort tests for it.
  t->part_path.clear();
  *stored_out = o;
  return 0;
}

// Turns a complete upload into a stored object. Comparing the request with the upload comes first,
// then the answer to a repeat, then the object's rules and the hash over the whole file; files,
// entry and payment change only when all of that has passed.
void cmd_commit(ObjectStore* store, const ObjectOwner* client, const ObjectRequest* request,
                const ObjectRequestExtra* extra, ServerObjectResult* result) {
  const ObjectCommitRequest& c = request->commit;
  // The async wish may be 0 or 1, but it changes nothing further: the commit is finished before
  // the reply either way.
  if (c.hash_algorithm != OBJECT_HASH_SHA256 || c.async > 1 || extra->reserved_set)
    return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);

  Guard guard(store->lock);
  const uint64_t now = now_seconds();
  object_store_purge_transfers(store, now);
  UploadTransfer* t = object_store_find_transfer(store, client, c.transfer_id);
  if (!t) return refuse(result, OBJECT_STATUS_TRANSFER_NOT_FOUND);
  // The client states the size and hash it gave at begin once more. A difference changes nothing
  // in the upload, so a correct commit can still follow.
  if (c.total_size != t->size || memcmp(c.object_hash, t->sha256, 32) != 0)
    return refuse(result, OBJECT_STATUS_TRANSFER_CONFLICT);
  // An aborted upload is answered like one still receiving, since neither has a full part file to
  // commit.
  if (t->state == TRANSFER_RECEIVING || t->state == TRANSFER_ABORTED)
    return refuse(result, OBJECT_STATUS_TRANSFER_INCOMPLETE);
  if (t->state == TRANSFER_COMMITTED) {
    // A repeat: the stored object again, without hashing anything.
    const StoredObject* o = object_store_find_object(store, t->object_id, t->file_type);
    // The upload can outlast the object's entry. A deleted object whose entry is still there is
    // answered with its deleted state.
    if (!o) return refuse(result, OBJECT_STATUS_NOT_FOUND);
    return object_reply_from(result, request, o);
  }
  // Comes before the hash, so an upload that may not be stored is not read in full first.
  if (uint8_t refusal = commit_object_check(store, client, t)) return refuse(result, refusal);
  if (uint8_t refusal = commit_verify(t)) return refuse(result, refusal);
  StoredObject* stored = nullptr;
  if (uint8_t refusal = commit_store(store, t, now, &stored)) return refuse(result, refusal);
  object_reply_from(result, request, stored);
}

// ---------------------------------------------------------------------------
// OBJECT_ABORT

void cmd_abort(ObjectStore* store, const ObjectOwner* client, const ObjectRequest* request,
               const ObjectRequestExtra*, ServerObjectResult* result) {
  Guard guard(store->lock);
  UploadTransfer* t = object_store_find_transfer(store, client, request->abort.transfer_id);
  if (!t) return refuse(result, OBJECT_STATUS_TRANSFER_NOT_FOUND);
  // A committed upload has become an object, which is removed by the delete command instead.
  if (t->state == TRANSFER_COMMITTED) return refuse(result, OBJECT_STATUS_INVALID_OBJECT_STATE);
  // A repeated abort skips the file and gets the same reply as the first.
  if (t->state != TRANSFER_ABORTED && !t->part_path.empty()) {
    // A part file already gone is as good as removed.
    if (unlink(t->part_path.c_str()) != 0 && errno != ENOENT) return refuse(result, OBJECT_STATUS_FILESYSTEM);
  }
  // Set only after the part file is gone: a failed unlink returns above with state and path
  // unchanged, so the abort can be tried again.
  t->state = TRANSFER_ABORTED;
  t->part_path.clear();
  // Never collected: the locker value leaves memory and the ledger file.
  crypto_wipe(t->locker_key, sizeof t->locker_key);
  store_payment_on_drop(store, t);

  ObjectReply reply;
  object_reply_init(&reply, OBJECT_ABORT_REPLY_SIZE, request);
  memcpy(reply.abort.transfer_id, t->transfer_id, 16);
  reply.abort.upload_state = OBJECT_UPLOAD_ABORTED;
  send_reply(result, OBJECT_CMD_ABORT, &reply);
}

// ---------------------------------------------------------------------------
// Reading: OBJECT_INFO, OBJECT_GET_RANGE, OBJECT_CAPABILITIES

// The readable object of that id, type and generation (0: the current one).
const StoredObject* readable_object(ObjectStore* store, const uint8_t object_id[16], uint8_t file_type,
                                    uint64_t generation) OMBRIX_REQUIRES(store->lock) {
  const StoredObject* o = object_store_find_object(store, object_id, file_type);
  // This also receives the null of a failed lookup and has to answer no to it, because the next
  // line reads through the pointer.
  if (!object_is_readable(o, now_seconds())) return nullptr;
  // Only the current generation can be read: with 5 stored, asking for 0 or 5 finds it and asking
  // for 4 finds nothing.
  if (generation != 0 && o->generation != generation) return nullptr;
  return o;
}

void cmd_info(ObjectStore* store, const ObjectOwner*, const ObjectRequest* request, const ObjectRequestExtra* extra,
              ServerObjectResult* result) {
  const ObjectInfoRequest& q = request->info;
  if (extra->reserved_set) return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);
  Guard guard(store->lock);
  const StoredObject* o = readable_object(store, q.object_id, q.file_type, q.generation);
  if (!o) return refuse(result, OBJECT_STATUS_NOT_FOUND);
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_INFO_REPLY_SIZE, request);
  ObjectInfoReply& r = reply.info;
  memcpy(r.object_id, o->object_id, 16);
  r.file_type = o->file_type;
  // A constant will do, because readable_object has already turned away objects that may not be
  // read.
  r.object_state = OBJECT_STATE_STORED;
  r.storage_class = o->storage_class;
  r.hash_algorithm = OBJECT_HASH_SHA256;
  r.server_byte = o->record_flag;
  // 1 only for a paid object; one whose payment is in another state is described all the same,
  // with 0.
  r.server_flag = o->payment == PAYMENT_PAID ? 1 : 0;
  r.generation = o->generation;
  r.size = o->size;
  // Tells the client the longest range to ask for; cmd_get_range refuses a longer one and does not
  // shorten it.
  r.max_range = store->max_read_bytes;
  r.commit_time = o->committed_at;
  r.expires_at = o->expires_at;
  memcpy(r.object_hash, o->sha256, 32);
  send_reply(result, OBJECT_CMD_INFO, &reply);
}

void cmd_get_range(ObjectStore* store, const ObjectOwner*, const ObjectRequest* request,
                   const ObjectRequestExtra* extra, ServerObjectResult* result) {
  const ObjectGetRangeRequest& g = request->get_range;
  if (extra->reserved_set || g.range_length == 0) return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);
  Guard guard(store->lock);
  if (g.range_length > store->max_read_bytes) return refuse(result, OBJECT_STATUS_RANGE_TOO_LARGE);
  const StoredObject* o = readable_object(store, g.object_id, g.file_type, g.generation);
  if (!o) return refuse(result, OBJECT_STATUS_NOT_FOUND);
  // An offset at the very end is refused too, so at least one byte is returned below.
  if (g.range_offset >= o->size) return refuse(result, OBJECT_STATUS_INVALID_RANGE);
  // A range running past the end is cut: an object of 1000 bytes read at 900 for 500 gives 100,
  // which the reply states as the returned length.
  const size_t n = (size_t)std::min<uint64_t>(g.range_length, o->size - g.range_offset);

  // Streamed: the file is opened here, under the lock, and read while the
  // reply goes out. Else the bytes are read straight into their place in
  // the reply body.
  const bool streamed = result->streamed;
  // The flag comes in as a wish and goes out as a fact, so it stays cleared until the file is
  // really open.
  result->streamed = 0;
  uint8_t* body = (uint8_t*)malloc(OBJECT_GET_RANGE_REPLY_SIZE + (streamed ? 0 : n));
  if (!body) return refuse(result, OBJECT_STATUS_MEMORY);
  if (streamed) {
    if (object_data_open(store, o, &result->data_fd, &result->data_path) != 0) {
      free(body);
      return refuse(result, OBJECT_STATUS_FILESYSTEM);
    }
    // From here the result owns the descriptor and the path, and object_command_result_free gives
    // both back.
    result->streamed = 1;
    result->data_offset = g.range_offset;
    result->data_length = n;
  } else if (object_data_read(store, o, g.range_offset, n, body + OBJECT_GET_RANGE_REPLY_SIZE) != 0) {
    free(body);
    return refuse(result, OBJECT_STATUS_FILESYSTEM);
  }
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_GET_RANGE_REPLY_SIZE, request);
  ObjectGetRangeReply& r = reply.get_range;
  memcpy(r.object_id, o->object_id, 16);
  r.file_type = o->file_type;
  r.mode = 0;
  r.hash_algorithm = OBJECT_HASH_SHA256;
  r.generation = o->generation;
  r.range_offset = g.range_offset;
  r.returned_length = (uint32_t)n;
  r.max_range = store->max_read_bytes;
  r.object_size = o->size;
  memcpy(r.object_hash, o->sha256, 32);
  if (streamed) {
    // The fixed part alone; the range's bytes follow it on the wire.
    size_t length = 0;
    if (object_reply_encode_head(OBJECT_CMD_GET_RANGE, &reply, body, OBJECT_GET_RANGE_REPLY_SIZE, &length) !=
        RESULT_SUCCESS) {
      // The body has not been handed to the result yet, so it is freed separately; the call after
      // it closes the file opened above.
      free(body);
      object_command_result_free(result);
      return refuse(result, OBJECT_STATUS_MEMORY);
    }
    refuse(result, OBJECT_STATUS_SUCCESS);
    result->body = body;
    result->body_length = length;
    return;
  }
  // The bytes already lie in the same body, behind the fixed part, and send_reply takes that body
  // over.
  reply.data = body + OBJECT_GET_RANGE_REPLY_SIZE;
  reply.data_length = n;
  send_reply(result, OBJECT_CMD_GET_RANGE, &reply, body);
}

void cmd_capabilities(ObjectStore* store, const ObjectOwner*, const ObjectRequest* request,
                      const ObjectRequestExtra*, ServerObjectResult* result) {
  Guard guard(store->lock);
  const uint64_t now = now_seconds();
  ObjectReply reply;
  object_reply_init(&reply, OBJECT_CAPS_REPLY_SIZE, request);
  ObjectCapsReply& r = reply.caps;
  r.first_value = SERVER_PROTOCOL_VERSION;
  r.protocol_min = SERVER_PROTOCOL_VERSION;
  r.protocol_max = SERVER_PROTOCOL_VERSION;
  r.offer = 1;
  r.features = SERVER_CAPS_FEATURES;
  // These are the limits the other handlers enforce, so a client can choose its chunk and range
  // sizes before it starts.
  r.preferred_chunk_bytes = store->preferred_chunk_bytes;
  r.max_chunk_bytes = store->max_chunk_bytes;
  r.max_get_range = store->max_read_bytes;
  r.max_active_transfers = store->max_transfers;
  r.max_parallel = SERVER_MAX_PARALLEL_RANGES;
  r.class_count = 0;
  r.max_object_bytes = store->max_object_bytes;
  r.server_time = now;
  r.valid_until = now + kCapsValidSeconds;
  send_reply(result, OBJECT_CMD_CAPABILITIES, &reply);
}

// ---------------------------------------------------------------------------
// OBJECT_DELETE

void cmd_delete(ObjectStore* store, const ObjectOwner* client, const ObjectRequest* request,
                const ObjectRequestExtra* extra, ServerObjectResult* result) {
  const ObjectDeleteRequest& d = request->del;
  if (extra->reserved_set) return refuse(result, OBJECT_STATUS_INVALID_PARAMETER);
  Guard guard(store->lock);
  StoredObject* o = object_store_find_object(store, d.object_id, d.file_type);
  // A tombstone counts as not found, so a repeated delete is answered differently from the first.
  if (!o || o->state != OBJECT_COMMITTED) return refuse(result, OBJECT_STATUS_NOT_FOUND);
  if (!object_owner_matches(&o->owner, client)) return refuse(result, OBJECT_STATUS_NOT_OWNER);
  // An expected generation of 0 skips this check and deletes whichever generation is current.
  if (d.expected_generation != 0 && d.expected_generation != o->generation)
    return refuse(result, OBJECT_STATUS_GENERATION_CONFLICT);
  // The tombstone's generation is above the deleted one: generations only
  // grow, and under the deleted generation's own name its record would go
  // with that generation's files. The last generation has no successor.
  if (d.tombstone_generation == 0 && o->generation == UINT64_MAX) {
    return refuse(result, OBJECT_STATUS_GENERATION_CONFLICT);
  }
  // Generation 5 with no wish becomes 6, and a wish of 9 is taken as it is; a wish of 5 or less
  // fails on the next line. The addition cannot wrap, because the last generation was turned away
  // above.
  const uint64_t generation = d.tombstone_generation != 0 ? d.tombstone_generation : o->generation + 1;
  if (generation <= o->generation) return refuse(result, OBJECT_STATUS_GENERATION_CONFLICT);

  // Kept for two uses: to restore the entry when its record cannot be written, and to name the old
  // files for removal afterwards.
  const StoredObject previous = *o;
  // The entry stays in the list as a tombstone, which is what keeps begin and commit from creating
  // the same id and type again.
  o->state = OBJECT_DELETED;
  o->generation = generation;
  o->size = 0;
  memset(o->sha256, 0, sizeof o->sha256);
  // For a tombstone this field holds the time of deletion, which the reply sends as deleted_at.
  o->committed_at = now_seconds();
  // The tombstone's record is written before the old files go. The other way round, a failed write
  // would bring back an entry whose files are gone.
  if (object_record_write(store, o) != 0) {
    *o = previous;
    return refuse(result, OBJECT_STATUS_FILESYSTEM);
  }
  object_files_remove(store, &previous);

  ObjectReply reply;
  object_reply_init(&reply, OBJECT_DELETE_REPLY_SIZE, request);
  ObjectDeleteReply& r = reply.del;
  memcpy(r.object_id, o->object_id, 16);
  r.file_type = o->file_type;
  r.object_state = OBJECT_STATE_DELETED;
  r.generation = o->generation;
  r.deleted_at = o->committed_at;
  send_reply(result, OBJECT_CMD_DELETE, &reply);
}

// One signature for all handlers lets the table call them alike; a handler that does not need the
// owner or the extra part leaves that parameter unnamed.
typedef void (*CommandFn)(ObjectStore*, const ObjectOwner*, const ObjectRequest*, const ObjectRequestExtra*,
                          ServerObjectResult*);

// Indexed by command - OBJECT_CMD_BEGIN.
const CommandFn kCommands[] = {cmd_begin,  cmd_put_range, cmd_transfer_status, cmd_commit,      cmd_abort,
                               cmd_info,   cmd_get_range, cmd_capabilities,    cmd_delete};

void run_checked(ObjectStore* store, uint8_t command, const ObjectOwner* client, const uint8_t* body, size_t length,
                 ServerObjectResult* result) {
  // A store that is not writable refuses every command, reading included, before the command code
  // is even looked at.
  if (!store || store->writable != 1 || !body) return refuse(result, OBJECT_STATUS_FILESYSTEM);
  if (!object_command_known(command)) return;  // has_status 0: the listener refuses it
  // Tested here once, because handlers such as cmd_begin read through the client pointer without a
  // check of their own.
  if (needs_client(command) && !client) return refuse(result, OBJECT_STATUS_NOT_OWNER);
  ObjectRequest request;
  ObjectRequestExtra extra;
  if (object_request_decode(command, body, length, &request, &extra) != RESULT_SUCCESS)
    return refuse(result, OBJECT_STATUS_MALFORMED);
  // The test for a known command above keeps this index inside the table, so a new command needs
  // its handler at the matching place there.
  kCommands[command - OBJECT_CMD_BEGIN](store, client, &request, &extra, result);
}

void run_command(ObjectStore* store, uint8_t command, const ObjectOwner* client, const uint8_t* body, size_t length,
                 bool stream, ServerObjectResult* result) {
  if (!result) return;
  // Overwrites the result without freeing what it held, so one used before must go through
  // object_command_result_free first.
  memset(result, 0, sizeof *result);
  // 0 is a valid descriptor, so the zeroed field needs -1 to mean that no file is open.
  result->data_fd = -1;
  result->streamed = stream ? 1 : 0;  // asked for; set again by the range read
  run_checked(store, command, client, body, length, result);
  // Other commands and refusals before the range read leave the wish standing. Clearing it here
  // means the flag is set only together with an open descriptor.
  if (result->data_fd < 0) result->streamed = 0;
}

}  // namespace

// Answers with the whole reply in memory, the bytes of a range included.
void server_object_command(ObjectStore* store, uint8_t command, const ObjectOwner* client, const uint8_t* body,
                           size_t length, ServerObjectResult* result) {
  run_command(store, command, client, body, length, false, result);
}

// Differs only for a range read that succeeds: the body then holds just the fixed part, and the
// caller sends data_length bytes from data_offset of data_fd after it.
void server_object_command_streamed(ObjectStore* store, uint8_t command, const ObjectOwner* client, const uint8_t* body,
                                    size_t length, ServerObjectResult* result) {
  run_command(store, command, client, body, length, true, result);
}

void object_command_result_free(ServerObjectResult* result) {
  if (!result) return;
  free(result->body);
  // The fields go back to their empty values, so a second call does nothing. The status stays as
  // it is.
  result->body = nullptr;
  result->body_length = 0;
  // Both tests count: a result that is merely zeroed has descriptor 0 with streamed 0, and
  // descriptor 0 must not be closed for it.
  if (result->streamed && result->data_fd >= 0) close(result->data_fd);
  result->data_fd = -1;
  free(result->data_path);
  result->data_path = nullptr;
  result->streamed = 0;
  result->data_offset = 0;
  result->data_length = 0;
}
