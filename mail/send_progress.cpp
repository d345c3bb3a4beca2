/*
 * Keeps the durable records of a send in numbered checkpoint slots under its 16-byte guid, and
 * works out from them how far its uploads have come. The plan is written once and later calls are
 * verified against it; revisions in later slots replace its server list in turn, and staging
 * records say how a file was split. Placement status loads the plan, applies the revisions,
 * matches stored upload transfers to the resulting slots and decides whether enough servers are
 * left. The counts then go to the task's data and the log.
 */
#include "mail/send_progress.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/log.h"
#include "core/task_file.h"
#include "mail/checkpoint_payload.h"
#include "mail/mail_sql.h"
#include "mail/parent_jobs.h"
#include "transfer/object_cmd.h"
#include "transfer/stripe.h"
#include "transfer/transfer_store.h"

namespace {

// The start of a record's decoding: the record cleared and `r` opened on the
// payload; false when the payload does not start with `kind`.
template <typename T>
bool decode_begin(T* out, PayloadReader* r, const uint8_t* payload, size_t length, uint64_t kind) {
  // Clearing comes before the open, so a refused payload leaves zeros instead of old values. T
  // must be a plain record, as it is cleared by bytes.
  memset(out, 0, sizeof *out);
  return payload_reader_open(r, payload, length, kind);
}

// Transfer facts the placement status reads (stored by the transfer engine).
constexpr uint8_t kStatusKeysNotRegistered = 212;  // node status: server keys not registered
// Searched for inside a transfer's error_message by send_transfer_unreached, so the wording here
// and in that message must agree.
constexpr const char* kCouldNotStart = "could not start";
// The quotes belong to the search text, so a longer key that merely contains these words does not
// match.
constexpr const char* kTaskFileTypeKey = "\"storage_file_type\"";

// The plan's current server list.
struct ServerList {
  SendPlanHead plan;
  // The servers after all revisions, while plan.endpoints keeps the list the plan was created
  // with. Comparisons and labels must use this one.
  ServerEndpoint current[SEND_PLAN_MAX_SLOTS];
  // The serialized form of the same slots. For a node plan these bytes stay zero until a revision
  // supplies them, so node slots are compared by node index instead.
  uint8_t current_stored[SEND_PLAN_MAX_SLOTS][ENDPOINT_RECORD_SIZE];
  // The first unused revision slot, or one past the last when all are taken.
  int next_revision_slot;
};

// The list is value-initialized, so plan.kind is zero until a head has been parsed;
// read_endpoint_list relies on that. Failed allocation gives null, which callers turn into
// RESULT_MEMORY_ERROR.
std::unique_ptr<ServerList> new_list() { return std::unique_ptr<ServerList>(new (std::nothrow) ServerList()); }

// Compares each entry with the ones before it, so each pair is checked once. Lists of zero or one
// entry pass.
bool distinct_targets(const ServerEndpoint* endpoints, int n) {
  for (int i = 0; i < n; i++)
    for (int j = 0; j < i; j++)
      if (endpoint_same_target(&endpoints[i], &endpoints[j])) return false;
  return true;
}

// Reads and parses slot 1. RESULT_NOT_FOUND without one; RESULT_CORRUPT_FILE
// for a head that does not parse; other read codes as they come. On success
// the payload is handed over when `payload_out` is given.
CoreResult load_plan(const uint8_t guid[16], ServerList* list, uint8_t** payload_out, size_t* length_out) {
  uint8_t* payload = nullptr;
  size_t length = 0;
  CoreResult r = parent_checkpoint_read(guid, SEND_PLAN_SLOT, &payload, &length);
  if (r != RESULT_SUCCESS) return r;
  r = send_plan_head_parse(payload, length, &list->plan);
  // Ownership moves to the caller only on success; otherwise the payload is freed here and the
  // caller's pointers stay as they were. The parsed kind remains in the list even after a failed
  // parse.
  if (r == RESULT_SUCCESS && payload_out) {
    *payload_out = payload;
    *length_out = length;
  } else {
    free(payload);
  }
  return r;
}

// Applies the revisions of slots 11.. to the plan's own list.
// RESULT_CORRUPT_FILE for a malformed revision, or one naming a server that
// is not a node when `nodes_only`; other read failures' codes.
CoreResult apply_revisions(const uint8_t guid[16], ServerList* list, bool nodes_only) {
  const int n = list->plan.n;
  // Needs a loaded plan. Each revision replaces the whole list, so the last one wins: with slots
  // 11 and 12 filled, the list of 12 is current and 13 is the next slot.
  memcpy(list->current, list->plan.endpoints, sizeof list->current);
  memcpy(list->current_stored, list->plan.stored, sizeof list->current_stored);
  list->next_revision_slot = SEND_REVISION_FIRST_SLOT;
  for (int slot = SEND_REVISION_FIRST_SLOT; slot <= SEND_REVISION_LAST_SLOT; slot++) {
    uint8_t* payload = nullptr;
    size_t length = 0;
    CoreResult r = parent_checkpoint_read(guid, slot, &payload, &length);
    // The first empty slot ends the chain, so revisions must be written without gaps; one behind a
    // gap would not be read.
    if (r == RESULT_NOT_FOUND) return RESULT_SUCCESS;
    if (r != RESULT_SUCCESS) return r;
    r = send_server_list_revision_parse(payload, length, n, list->current, list->current_stored);
    free(payload);
    if (r != RESULT_SUCCESS) return RESULT_CORRUPT_FILE;
    // Node callers later narrow the index to a byte or compare it with a node number, so an
    // independent server cannot be let through here.
    if (nodes_only)
      for (int i = 0; i < n; i++)
        if (endpoint_node_index(&list->current[i]) < 0) return RESULT_CORRUPT_FILE;
    list->next_revision_slot = slot + 1;
  }
  return RESULT_SUCCESS;
}

// Node reader codes: a plan that is missing keeps its read code, one that is
// not a well-formed kind-1 plan answers RESULT_ERROR.
CoreResult read_node_list(const uint8_t guid[16], ServerList* list, uint8_t** payload, size_t* length) {
  CoreResult r = load_plan(guid, list, payload, length);
  if (r == RESULT_SUCCESS && list->plan.kind != SEND_PLAN_KIND_NODES) r = RESULT_ERROR;
  // Must stand before apply_revisions: a damaged plan becomes RESULT_ERROR, while a damaged
  // revision keeps RESULT_CORRUPT_FILE.
  if (r == RESULT_CORRUPT_FILE) r = RESULT_ERROR;
  if (r == RESULT_SUCCESS) r = apply_revisions(guid, list, true);
  // After a failure the caller owns nothing. The caller's pointer must be null on entry, because
  // load_plan leaves it untouched when it fails and it would be freed here.
  if (r != RESULT_SUCCESS && payload && *payload) {
    free(*payload);
    *payload = nullptr;
  }
  return r;
}

// Endpoint reader codes: RESULT_NOT_FOUND unless slot 1 holds a kind-4
// plan; RESULT_CORRUPT_FILE for a malformed one or a malformed revision.
CoreResult read_endpoint_list(const uint8_t guid[16], ServerList* list, uint8_t** payload, size_t* length) {
  CoreResult r = load_plan(guid, list, payload, length);
  // The kind is read even when parsing failed, because the head parser sets it before its other
  // checks. A damaged endpoint plan thus answers RESULT_CORRUPT_FILE, while a node plan or an
  // unknown kind answers RESULT_NOT_FOUND.
  const bool endpoint_plan = list->plan.kind == SEND_PLAN_KIND_ENDPOINTS;
  if (r == RESULT_CORRUPT_FILE || (r == RESULT_SUCCESS && !endpoint_plan))
    r = endpoint_plan ? RESULT_CORRUPT_FILE : RESULT_NOT_FOUND;
  // Plain read failures of a revision are folded into RESULT_CORRUPT_FILE here too, whereas the
  // node reader passes their own codes on.
  if (r == RESULT_SUCCESS && apply_revisions(guid, list, false) != RESULT_SUCCESS) r = RESULT_CORRUPT_FILE;
  if (r != RESULT_SUCCESS && payload && *payload) {
    free(*payload);
    *payload = nullptr;
  }
  return r;
}

// The plan's tail against the caller's; on a match the stored fees and inbox
// fee are handed back.
bool tail_matches(const uint8_t* payload, size_t length, size_t offset, uint8_t denomination, uint32_t serial,
                  const uint64_t* sizes, int m, int n, uint64_t* fees, uint64_t* inbox_fee) {
  PayloadReader r;
  payload_reader_init(&r, payload, length);
  // The tail starts where the head parser stopped. Its fields are the denomination, the serial,
  // the file count, the sizes, n fees and the inbox fee, in the order append_tail writes them.
  r.position = offset;
  if (payload_read_u64(&r) != denomination || payload_read_u64(&r) != serial) return false;
  if (payload_read_u64(&r) != uint64_t(m)) return false;
  for (int i = 0; i < m; i++)
    if (payload_read_u64(&r) != sizes[i]) return false;
  uint64_t stored_fees[SEND_PLAN_MAX_SLOTS];
  // Stored fees are not compared with the caller's. They go to a local array first, so a tail that
  // turns out short or too long leaves the caller's values alone.
  for (int i = 0; i < n; i++) stored_fees[i] = payload_read_u64(&r);
  const uint64_t stored_inbox = payload_read_u64(&r);
  if (!payload_reader_done(&r)) return false;
  memcpy(fees, stored_fees, sizeof(uint64_t) * size_t(n));
  *inbox_fee = stored_inbox;
  return true;
}

// The field order must stay in step with tail_matches, or a plan would no longer match its own
// repeat call.
void append_tail(PayloadBuilder* b, uint8_t denomination, uint32_t serial, const uint64_t* sizes, int m,
                 const uint64_t* fees, int n, uint64_t inbox_fee) {
  payload_append_u64(b, denomination);
  payload_append_u64(b, serial);
  payload_append_u64(b, uint64_t(m));
  for (int i = 0; i < m; i++) payload_append_u64(b, sizes[i]);
  for (int i = 0; i < n; i++) payload_append_u64(b, fees[i]);
  payload_append_u64(b, inbox_fee);
}

CoreResult write_built(const uint8_t guid[16], int64_t slot, PayloadBuilder* b) {
  // Append failures collect in b->ok, so callers need not test each append. Nothing is written
  // from an incomplete builder, and the builder is freed here on both paths, so callers must not
  // free it again.
  CoreResult r = b->ok ? parent_checkpoint_write(guid, slot, b->data, b->length) : RESULT_MEMORY_ERROR;
  payload_builder_free(b);
  return r;
}

// Create-or-verify of both plan kinds: a node plan compares node indexes, an
// endpoint plan the caller's n stored endpoints.
CoreResult plan_record(const uint8_t guid[16], uint64_t kind, const uint8_t* nodes,
                       const uint8_t (*stored)[ENDPOINT_RECORD_SIZE], int n, uint8_t denomination, uint32_t serial,
                       const uint64_t* sizes, int m, uint64_t* fees, uint64_t* inbox_fee) {
  // Each kind reports a differing plan with the code its own reader uses for a bad one.
  const CoreResult mismatch = kind == SEND_PLAN_KIND_NODES ? RESULT_ERROR : RESULT_CORRUPT_FILE;
  auto list = new_list();
  if (!list) return RESULT_MEMORY_ERROR;
  uint8_t* payload = nullptr;
  size_t length = 0;
  // This read only tells whether a plan exists. An existing one is read again below through the
  // reader of its kind, which also checks it and applies the revisions.
  CoreResult r = parent_checkpoint_read(guid, SEND_PLAN_SLOT, &payload, &length);
  // Only a missing plan is created; any other read failure is returned, so a plan that could not
  // be read is never overwritten.
  if (r == RESULT_NOT_FOUND) {
    PayloadBuilder b;
    payload_builder_init(&b);
    payload_append_head(&b, kind);
    payload_append_u64(&b, uint64_t(n));
    if (kind == SEND_PLAN_KIND_NODES)
      payload_append_bytes(&b, nodes, size_t(n));
    else
      for (int i = 0; i < n; i++) payload_append_bytes(&b, stored[i], ENDPOINT_RECORD_SIZE);
    append_tail(&b, denomination, serial, sizes, m, fees, n, *inbox_fee);
    return write_built(guid, SEND_PLAN_SLOT, &b);
  }
  if (r != RESULT_SUCCESS) return r;
  free(payload);
  payload = nullptr;
  r = kind == SEND_PLAN_KIND_NODES ? read_node_list(guid, list.get(), &payload, &length)
                                   : read_endpoint_list(guid, list.get(), &payload, &length);
  // The caller's list is compared with the current one, after revisions, and in order: nodes 3, 5
  // do not match a plan of 5, 3. A reader failure also ends as a mismatch.
  bool same = r == RESULT_SUCCESS && list->plan.n == n;
  for (int i = 0; same && i < n; i++)
    same = kind == SEND_PLAN_KIND_NODES ? endpoint_node_index(&list->current[i]) == nodes[i]
                                        : memcmp(list->current_stored[i], stored[i], ENDPOINT_RECORD_SIZE) == 0;
  if (same)
    same = tail_matches(payload, length, list->plan.tail_offset, denomination, serial, sizes, m, n, fees, inbox_fee);
  // The payload is null after a failed read, which free accepts.
  free(payload);
  if (same) return RESULT_SUCCESS;
  // A refused call hands back zero fees, so neither the caller's amounts nor the stored ones can
  // be used by mistake.
  memset(fees, 0, sizeof(uint64_t) * size_t(n));
  *inbox_fee = 0;
  return mismatch;
}

// ---------------------------------------------------------------------------
// Placement

struct SlotFlags {
  // These collect over all transfers of a slot and are never reset, so one success is enough.
  // file_status lets completed win over the other two.
  bool completed, not_registered, down;
  char answer[64];  // what the server of a slot that is down last answered
};

// The slot of the plan a transfer belongs to, or -1.
int transfer_slot(const ServerList* list, const ObjectTransfer* t) {
  const int n = list->plan.n;
  if (list->plan.kind == SEND_PLAN_KIND_ENDPOINTS) {
    if (!t->has_endpoint) return -1;
    // The transfer's endpoint is serialized so that it can be compared byte for byte with the
    // stored slots. A transfer to a server that a revision replaced matches no slot and no longer
    // counts.
    uint8_t stored[ENDPOINT_RECORD_SIZE];
    if (endpoint_serialize(&t->endpoint, stored) != RESULT_SUCCESS) return -1;
    for (int i = 0; i < n; i++)
      if (memcmp(list->current_stored[i], stored, ENDPOINT_RECORD_SIZE) == 0) return i;
    return -1;
  }
  // Under a node plan, a transfer that carries its own endpoint belongs to no slot, whatever its
  // kaldu_id says.
  if (t->has_endpoint) return -1;
  for (int i = 0; i < n; i++)
    if (endpoint_node_index(&list->current[i]) == t->kaldu_id) return i;
  return -1;
}

// Which failures count a slot unavailable besides refusals.
enum class Evidence {
  kRefusals,  // none
  kAnswers,   // answers that failed the upload for good, not silence
  kAll,       // also servers that did not answer through their retries
};

void flag_transfer(const ObjectTransfer* t, int64_t now, Evidence evidence, SlotFlags* f) {
  // A stored file counts only while it has not expired; one that expires at exactly this second no
  // longer does.
  if (t->state == TRANSFER_STATE_COMPLETED && t->expires_at > uint64_t(now)) f->completed = true;
  // Refusals are noted under each kind of evidence, outside the filter below.
  if (send_transfer_refused(t)) f->not_registered = true;
  // A slow, unreachable or wrongly answering server counts as down only
  // after a few retries.
  const bool counted = evidence == Evidence::kAll || (evidence == Evidence::kAnswers && !send_transfer_unreached(t));
  if (counted && send_transfer_counts_down(t)) {
    f->down = true;
    // If several transfers count the slot as down, the text of the last one is kept.
    if (send_transfer_unreached(t))
      snprintf(f->answer, sizeof f->answer, "down");
    else
      send_transfer_answer_text(t, f->answer, sizeof f->answer);
  }
}

// "KALDU <n>" for a node, the mailbox address for an independent server.
void slot_label(const ServerEndpoint* e, char* out, size_t size) {
  const int node = endpoint_node_index(e);
  if (node >= 0)
    snprintf(out, size, "KALDU %u", unsigned(node));
  else
    snprintf(out, size, "%s", e->address);
}

// The staging record's d, or n - 1 without one. RESULT_ERROR for a
// malformed record; other read codes as they come.
CoreResult needed_for(const uint8_t guid[16], int file_type, int n, int* needed) {
  uint8_t* payload = nullptr;
  size_t length = 0;
  CoreResult r = parent_checkpoint_read(guid, SEND_STAGING_FIRST_SLOT + file_type, &payload, &length);
  // No record is a normal case, not an error: with 5 servers, 4 are then taken as needed.
  if (r == RESULT_NOT_FOUND) {
    *needed = n - 1;
    return RESULT_SUCCESS;
  }
  if (r != RESULT_SUCCESS) return r;
  r = send_staging_stripes_parse(payload, length, file_type, n, needed);
  free(payload);
  return r;
}

CoreResult file_status(const uint8_t guid[16], const ServerList* list, const ObjectTransfer* transfers, size_t count,
                       int file_type, int64_t now, Evidence evidence, SendPlacementStatus* out) {
  memset(out, 0, sizeof *out);
  const int n = list->plan.n;
  out->server_count = n;
  out->storage_file_type = file_type;
  CoreResult r = needed_for(guid, file_type, n, &out->needed);
  if (r != RESULT_SUCCESS) return r;
  SlotFlags flags[SEND_PLAN_MAX_SLOTS] = {};
  for (size_t i = 0; i < count; i++) {
    const ObjectTransfer* t = &transfers[i];
    // Downloads, other file types and transfers of other objects are left out, since the store
    // lists everything under the task.
    if (t->direction != TRANSFER_DIRECTION_UPLOAD || t->file_type != file_type || memcmp(t->object_id, guid, 16) != 0)
      continue;
    const int slot = transfer_slot(list, t);
    if (slot >= 0) flag_transfer(t, now, evidence, &flags[slot]);
  }
  std::string unavailable;
  for (int i = 0; i < n; i++) {
    // A server that already holds the file is never listed as unavailable, even if another
    // transfer to it failed.
    if (flags[i].completed) {
      out->completed[i] = 1;
      out->servers_completed++;
      continue;
    }
    // A slot that is neither stored nor failed is still pending and counts on neither side.
    if (!flags[i].not_registered && !flags[i].down) continue;
    out->unavailable_count++;
    char label[ENDPOINT_ADDRESS_SIZE + 16];
    slot_label(&list->current[i], label, sizeof label);
    if (!unavailable.empty()) unavailable += ", ";
    unavailable += label;
    unavailable += " ";
    unavailable += flags[i].not_registered ? "not registered" : flags[i].answer;
  }
  // Bounds the text by bytes, so the last entry may be cut short. The counts in the message stay
  // complete.
  if (unavailable.size() > SEND_PLACEMENT_LIST_MAX) unavailable.resize(SEND_PLACEMENT_LIST_MAX);
  // Servers not known to be unavailable are assumed still reachable. With 5 servers and 4 needed,
  // one unavailable leaves 4 and passes; two leave 3 and the file is undeliverable.
  if (out->server_count - out->unavailable_count < out->needed) {
    out->undeliverable = 1;
    snprintf(out->message, sizeof out->message,
             "Could not deliver: %d of %d storage servers are unavailable (%s). Send the message again.",
             out->unavailable_count, out->server_count, unavailable.c_str());
  }
  return RESULT_SUCCESS;
}

// A later file's status replaces the kept one when the kept one is still
// deliverable and the later one is not, or holds fewer servers.
bool worse(const SendPlacementStatus* kept, const SendPlacementStatus* later) {
  // Once the kept status is undeliverable it stays, so the first such file is the one reported.
  // Equal counts keep the earlier file too.
  return !kept->undeliverable && (later->undeliverable || later->servers_completed < kept->servers_completed);
}

// The current server list for the placement: endpoints first, nodes when
// there is no endpoint plan.
CoreResult current_list(const uint8_t guid[16], ServerList* list) {
  CoreResult r = read_endpoint_list(guid, list, nullptr, nullptr);
  // Only RESULT_NOT_FOUND leads on to the node reader; a damaged endpoint plan is reported as it
  // is.
  if (r == RESULT_NOT_FOUND) r = read_node_list(guid, list, nullptr, nullptr);
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Record readers

CoreResult send_plan_head_parse(const uint8_t* payload, size_t length, SendPlanHead* out) {
  if (!payload || !out) return RESULT_INVALID_PARAM;
  PayloadReader r;
  // The node kind is tried first, which also clears the record. The second open reuses the reader
  // and needs no further clearing.
  const bool nodes = decode_begin(out, &r, payload, length, SEND_PLAN_KIND_NODES);
  if (!nodes && !payload_reader_open(&r, payload, length, SEND_PLAN_KIND_ENDPOINTS)) return RESULT_CORRUPT_FILE;
  out->kind = nodes ? SEND_PLAN_KIND_NODES : SEND_PLAN_KIND_ENDPOINTS;  // kept when the rest fails
  const uint64_t n = payload_read_u64(&r);
  const uint64_t min = nodes ? SEND_PLAN_MIN_SLOTS : SEND_PLAN_MIN_ENDPOINT_SLOTS;
  // The count is checked at full width before it is narrowed, and before it sizes any read into
  // the fixed arrays.
  if (!r.ok || n < min || n > SEND_PLAN_MAX_SLOTS) return RESULT_CORRUPT_FILE;
  out->n = int(n);
  if (nodes) {
    if (!payload_read_bytes(&r, out->nodes, size_t(n))) return RESULT_CORRUPT_FILE;
    bool seen[ENDPOINT_NODE_COUNT] = {};
    for (int i = 0; i < out->n; i++) {
      // The range test must come first, because the node number indexes seen.
      if (out->nodes[i] >= ENDPOINT_NODE_COUNT || seen[out->nodes[i]]) return RESULT_CORRUPT_FILE;
      seen[out->nodes[i]] = true;
      if (endpoint_init_node(&out->endpoints[i], out->nodes[i], "", 0) != RESULT_SUCCESS) return RESULT_CORRUPT_FILE;
    }
  } else {
    for (int i = 0; i < out->n; i++) {
      if (!payload_read_bytes(&r, out->stored[i], ENDPOINT_RECORD_SIZE) ||
          endpoint_deserialize(out->stored[i], &out->endpoints[i]) != RESULT_SUCCESS)
        return RESULT_CORRUPT_FILE;
    }
    // Two slots with the same target would count one server twice in the placement.
    if (!distinct_targets(out->endpoints, out->n)) return RESULT_CORRUPT_FILE;
  }
  // The tail is not examined here, so success vouches for the head alone; tail_matches carries on
  // from this offset.
  out->tail_offset = r.position;
  return RESULT_SUCCESS;
}

CoreResult send_server_list_revision_parse(const uint8_t* payload, size_t length, int n, ServerEndpoint* endpoints,
                                           uint8_t (*stored)[ENDPOINT_RECORD_SIZE]) {
  if (!payload || !endpoints || !stored || n < 1 || n > SEND_PLAN_MAX_SLOTS) return RESULT_INVALID_PARAM;
  PayloadReader r;
  // The server count is fixed by the plan: a revision can swap servers but cannot add or drop one.
  if (!payload_reader_open(&r, payload, length, SEND_REVISION_KIND) || payload_read_u64(&r) != uint64_t(n))
    return RESULT_CORRUPT_FILE;
  // Parsed into local arrays and copied only after the last check, so a malformed revision leaves
  // the caller's list untouched.
  ServerEndpoint parsed[SEND_PLAN_MAX_SLOTS];
  uint8_t bytes[SEND_PLAN_MAX_SLOTS][ENDPOINT_RECORD_SIZE];
  for (int i = 0; i < n; i++)
    if (!payload_read_bytes(&r, bytes[i], ENDPOINT_RECORD_SIZE) ||
        endpoint_deserialize(bytes[i], &parsed[i]) != RESULT_SUCCESS)
      return RESULT_CORRUPT_FILE;
  if (!payload_reader_done(&r) || !distinct_targets(parsed, n)) return RESULT_CORRUPT_FILE;
  memcpy(endpoints, parsed, sizeof(ServerEndpoint) * size_t(n));
  memcpy(stored, bytes, sizeof bytes[0] * size_t(n));
  return RESULT_SUCCESS;
}

CoreResult send_staging_stripes_parse(const uint8_t* payload, size_t length, int file_type, int n, int* d_out) {
  if (!payload || !d_out) return RESULT_INVALID_PARAM;
  PayloadReader r;
  // The stored file type must equal the requested one, although the slot number already implies
  // it.
  if (!payload_reader_open(&r, payload, length, SEND_STAGING_KIND) || payload_read_u64(&r) != uint64_t(file_type))
    return RESULT_ERROR;
  // The two values are not used, but they must be read to reach the counts behind them.
  payload_read_u64(&r);  // retention
  payload_read_u64(&r);  // storage class
  const uint64_t stored_n = payload_read_u64(&r);
  const uint64_t d = payload_read_u64(&r);
  // The reader is tested once for the whole run of reads. d must be below the server count, so 4
  // of 5 passes and 5 of 5 does not.
  if (!r.ok || stored_n != uint64_t(n) || d < 1 || d >= stored_n) return RESULT_ERROR;
  *d_out = int(d);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// File staging record

namespace {

bool staging_slot_valid(const FileStagingSlot& slot, uint64_t stripe_size) {
  // The text fields must contain a terminator within their arrays, because they are later handled
  // as C strings. An empty path is refused, an empty locker code is accepted.
  return (slot.path_kind == 1 || slot.path_kind == 2) && slot.stored_path[0] &&
         memchr(slot.stored_path, 0, sizeof slot.stored_path) != nullptr &&
         memchr(slot.locker_code, 0, sizeof slot.locker_code) != nullptr && slot.stripe_size == stripe_size;
}

bool staging_valid(const FileStagingRecord* r) {
  // The expected stripe size is recomputed from the file size and d, and each slot must carry
  // exactly that size. The range checks run first, which keeps the slot loop inside the array.
  uint64_t stripe_size = 0;
  if (r->n < SEND_PLAN_MIN_SLOTS || r->n > SEND_PLAN_MAX_SLOTS || r->d < 1 || r->d >= r->n ||
      stripe_size_for(r->file_size, r->d, &stripe_size) != RESULT_SUCCESS)
    return false;
  for (int i = 0; i < r->n; i++)
    if (!staging_slot_valid(r->slots[i], stripe_size)) return false;
  return true;
}

}  // namespace

CoreResult file_staging_record_decode(const uint8_t* payload, size_t length, FileStagingRecord* out) {
  if (!payload || !out) return RESULT_INVALID_PARAM;
  PayloadReader r;
  // Every malformed payload gives RESULT_FILE_ERROR. The record may be partly filled by then, so
  // callers must not use it after a failure.
  if (!decode_begin(out, &r, payload, length, SEND_STAGING_KIND)) return RESULT_FILE_ERROR;
  const uint64_t file_type = payload_read_u64(&r);
  out->retention_seconds = payload_read_u64(&r);
  out->storage_class = payload_read_u64(&r);
  const uint64_t n = payload_read_u64(&r);
  const uint64_t d = payload_read_u64(&r);
  // These checks precede the narrowing casts and the use of n as a byte count for slot_list.
  if (!r.ok || file_type > 255 || out->storage_class < 1 || n < SEND_PLAN_MIN_SLOTS || n > SEND_PLAN_MAX_SLOTS ||
      d < 1 || d >= n)
    return RESULT_FILE_ERROR;
  out->file_type = uint8_t(file_type);
  out->n = int(n);
  out->d = int(d);
  payload_read_bytes(&r, out->slot_list, size_t(n));
  out->file_size = payload_read_u64(&r);
  const uint64_t crc = payload_read_u64(&r);
  // The checksum is stored as a 64-bit number; a value that does not fit in 32 bits is refused
  // rather than cut.
  if (crc > UINT32_MAX) return RESULT_FILE_ERROR;
  out->file_crc32 = uint32_t(crc);
  payload_read_bytes(&r, out->file_sha256, 32);
  for (int i = 0; i < out->n; i++) {
    FileStagingSlot* slot = &out->slots[i];
    slot->path_kind = uint32_t(payload_read_u64(&r));
    if (!payload_read_text(&r, slot->stored_path, sizeof slot->stored_path)) return RESULT_FILE_ERROR;
    slot->stripe_size = payload_read_u64(&r);
    payload_read_bytes(&r, slot->stripe_sha256, 32);
    if (!payload_read_text(&r, slot->locker_code, sizeof slot->locker_code)) return RESULT_FILE_ERROR;
  }
  // Leftover bytes are an error as well, and the finished record must meet the same rules that the
  // writer applies.
  return payload_reader_done(&r) && staging_valid(out) ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

CoreResult file_staging_record_put(const uint8_t guid[16], const FileStagingRecord* record) {
  // An inconsistent record is refused before a builder exists, so there is nothing to free on this
  // path.
  if (!guid || !record || !staging_valid(record)) return RESULT_INVALID_PARAM;
  PayloadBuilder b;
  payload_builder_init(&b);
  // The fields must follow in the order file_staging_record_decode reads them.
  payload_append_head(&b, SEND_STAGING_KIND);
  payload_append_u64(&b, record->file_type);
  payload_append_u64(&b, record->retention_seconds);
  // A class of 0 is written as 1, because the decoder refuses anything below 1 and the record
  // could not be read back.
  payload_append_u64(&b, record->storage_class ? record->storage_class : 1);
  payload_append_u64(&b, uint64_t(record->n));
  payload_append_u64(&b, uint64_t(record->d));
  payload_append_bytes(&b, record->slot_list, size_t(record->n));
  payload_append_u64(&b, record->file_size);
  payload_append_u64(&b, record->file_crc32);
  payload_append_bytes(&b, record->file_sha256, 32);
  for (int i = 0; i < record->n; i++) {
    const FileStagingSlot& slot = record->slots[i];
    payload_append_u64(&b, slot.path_kind);
    payload_append_text(&b, slot.stored_path);
    payload_append_u64(&b, slot.stripe_size);
    payload_append_bytes(&b, slot.stripe_sha256, 32);
    payload_append_text(&b, slot.locker_code);
  }
  // Each file type has its own slot: type 3 goes to the first staging slot plus 3.
  return write_built(guid, SEND_STAGING_FIRST_SLOT + record->file_type, &b);
}

CoreResult file_staging_record_get(const uint8_t guid[16], int file_type, FileStagingRecord* out) {
  if (!guid || !out || file_type < 0 || file_type > 255) return RESULT_INVALID_PARAM;
  uint8_t* payload = nullptr;
  size_t length = 0;
  CoreResult r = parent_checkpoint_read(guid, SEND_STAGING_FIRST_SLOT + file_type, &payload, &length);
  if (r != RESULT_SUCCESS) return r;
  r = file_staging_record_decode(payload, length, out);
  free(payload);
  // Catches a record stored under another type's slot. The output is already filled at this point,
  // so the return code must be checked.
  if (r == RESULT_SUCCESS && out->file_type != file_type) r = RESULT_FILE_ERROR;
  return r;
}

// ---------------------------------------------------------------------------
// Plan

CoreResult send_plan_record_nodes(const uint8_t guid[16], const uint8_t* nodes, int n, uint8_t denomination,
                                  uint32_t serial, const uint64_t* file_sizes, int m, uint64_t* fees,
                                  uint64_t* inbox_fee) {
  if (!guid || !nodes || !file_sizes || !fees || !inbox_fee) return RESULT_INVALID_PARAM;
  if (n < SEND_PLAN_MIN_SLOTS || n > SEND_PLAN_MAX_SLOTS || m < SEND_PLAN_MIN_FILES || m > SEND_PLAN_MAX_FILES)
    return RESULT_INVALID_PARAM;
  bool seen[ENDPOINT_NODE_COUNT] = {};
  for (int i = 0; i < n; i++) {
    // Refuses duplicates and out-of-range nodes up front, with the rule the head parser applies on
    // reading, so a plan that could not be read back is never written.
    if (nodes[i] >= ENDPOINT_NODE_COUNT || seen[nodes[i]]) return RESULT_INVALID_PARAM;
    seen[nodes[i]] = true;
  }
  // The fees go both ways: the first call stores the caller's values, a matching repeat replaces
  // them with the stored ones, and a mismatch sets them to zero.
  return plan_record(guid, SEND_PLAN_KIND_NODES, nodes, nullptr, n, denomination, serial, file_sizes, m, fees,
                     inbox_fee);
}

CoreResult send_plan_record_endpoints(const uint8_t guid[16], const ServerEndpoint* endpoints, int n,
                                      uint8_t denomination, uint32_t serial, const uint64_t* file_sizes, int m,
                                      uint64_t* fees, uint64_t* inbox_fee) {
  if (!guid || !endpoints || !file_sizes || !fees || !inbox_fee) return RESULT_INVALID_PARAM;
  if (n < SEND_PLAN_MIN_ENDPOINT_SLOTS || n > SEND_PLAN_MAX_SLOTS || m < SEND_PLAN_MIN_FILES || m > SEND_PLAN_MAX_FILES)
    return RESULT_INVALID_PARAM;
  uint8_t stored[SEND_PLAN_MAX_SLOTS][ENDPOINT_RECORD_SIZE];
  // Serializing also validates the endpoints, and the resulting bytes are what later calls are
  // compared with.
  for (int i = 0; i < n; i++)
    if (endpoint_serialize(&endpoints[i], stored[i]) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  if (!distinct_targets(endpoints, n)) return RESULT_INVALID_PARAM;
  return plan_record(guid, SEND_PLAN_KIND_ENDPOINTS, nullptr, stored, n, denomination, serial, file_sizes, m, fees,
                     inbox_fee);
}

// The array needs room for the plan's full count, up to SEND_PLAN_MAX_SLOTS. The count is 0 after
// any failure past the argument check.
CoreResult send_plan_read_nodes(const uint8_t guid[16], uint8_t* nodes, int* n_out, int* next_revision_slot) {
  if (!guid || !nodes || !n_out) return RESULT_INVALID_PARAM;
  *n_out = 0;
  auto list = new_list();
  if (!list) return RESULT_MEMORY_ERROR;
  CoreResult r = read_node_list(guid, list.get(), nullptr, nullptr);
  if (r != RESULT_SUCCESS) return r;
  // The cast is sound because read_node_list has refused lists with a negative node index.
  for (int i = 0; i < list->plan.n; i++) nodes[i] = uint8_t(endpoint_node_index(&list->current[i]));
  *n_out = list->plan.n;
  if (next_revision_slot) *next_revision_slot = list->next_revision_slot;
  return RESULT_SUCCESS;
}

CoreResult send_plan_read_endpoints(const uint8_t guid[16], ServerEndpoint* endpoints, int* n_out,
                                    int* next_revision_slot) {
  if (!guid || !endpoints || !n_out) return RESULT_INVALID_PARAM;
  *n_out = 0;
  auto list = new_list();
  if (!list) return RESULT_MEMORY_ERROR;
  CoreResult r = read_endpoint_list(guid, list.get(), nullptr, nullptr);
  if (r != RESULT_SUCCESS) return r;
  // Copies only the slots in use; entries behind the count keep whatever the caller had there.
  memcpy(endpoints, list->current, sizeof(ServerEndpoint) * size_t(list->plan.n));
  *n_out = list->plan.n;
  if (next_revision_slot) *next_revision_slot = list->next_revision_slot;
  return RESULT_SUCCESS;
}

CoreResult send_server_list_revision_write(const uint8_t guid[16], const ServerEndpoint* endpoints, int n) {
  if (!guid || !endpoints) return RESULT_INVALID_PARAM;
  auto list = new_list();
  if (!list) return RESULT_MEMORY_ERROR;
  // Loading the current list first gives the plan's kind and count as well as the slot to write
  // to, so there can be no revision without a plan.
  CoreResult r = current_list(guid, list.get());
  if (r != RESULT_SUCCESS) return r;
  // The count is compared first, so distinct_targets runs over a length already known to be within
  // the plan's limits.
  if (n != list->plan.n || !distinct_targets(endpoints, n)) return RESULT_INVALID_PARAM;
  // Revision slots are never reused; when the last one is taken the answer is RESULT_BUSY.
  if (list->next_revision_slot > SEND_REVISION_LAST_SLOT) return RESULT_BUSY;
  PayloadBuilder b;
  payload_builder_init(&b);
  payload_append_head(&b, SEND_REVISION_KIND);
  payload_append_u64(&b, uint64_t(n));
  for (int i = 0; i < n; i++) {
    uint8_t stored[ENDPOINT_RECORD_SIZE];
    // A node plan accepts only nodes, because its reader treats any other server in a revision as
    // corruption, and the plan could then no longer be read.
    if ((list->plan.kind == SEND_PLAN_KIND_NODES && endpoint_node_index(&endpoints[i]) < 0) ||
        endpoint_serialize(&endpoints[i], stored) != RESULT_SUCCESS) {
      // write_built is not reached on this path, so the builder is freed here.
      payload_builder_free(&b);
      return RESULT_INVALID_PARAM;
    }
    payload_append_bytes(&b, stored, sizeof stored);
  }
  return write_built(guid, list->next_revision_slot, &b);
}

// ---------------------------------------------------------------------------
// Placement status

// The status of one file type or the worst file, counting as down the
// servers the evidence names.
static CoreResult placement_status(const uint8_t guid[16], const char* task_id, int file_type, Evidence evidence,
                                   SendPlacementStatus* out) {
  if (!out) return RESULT_INVALID_PARAM;
  // Cleared before the other checks, so the caller sees zeros after any failure.
  memset(out, 0, sizeof *out);
  if (!guid || !task_id || file_type < -1 || file_type > 255) return RESULT_INVALID_PARAM;
  auto list = new_list();
  if (!list) return RESULT_MEMORY_ERROR;
  CoreResult r = current_list(guid, list.get());
  if (r != RESULT_SUCCESS) return r;
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  r = transfer_store_list_by_parent(task_id, &transfers, &count);
  if (r != RESULT_SUCCESS) return r;
  int first = file_type, last = file_type;
  // A file type of -1 asks for the worst file. The sweep starts at type 0 and ends at the highest
  // type among the transfers; without transfers only type 0 is looked at.
  if (file_type < 0) {
    first = 0;
    last = 0;
    for (size_t i = 0; i < count; i++)
      if (transfers[i].file_type > last) last = transfers[i].file_type;
  }
  // One clock reading serves all files, so expiry is judged at the same moment for each.
  const int64_t now = mail_now_seconds();
  for (int t = first; t <= last && r == RESULT_SUCCESS; t++) {
    SendPlacementStatus status;
    r = file_status(guid, list.get(), transfers, count, t, now, evidence, &status);
    // The first status is taken unconditionally: the cleared output has 0 servers completed, and
    // no deliverable status could be worse than that.
    if (r == RESULT_SUCCESS && (t == first || worse(out, &status))) *out = status;
  }
  transfer_store_free_list(transfers);
  // An error part way drops the worst status found so far, so no partial answer is returned.
  if (r != RESULT_SUCCESS) memset(out, 0, sizeof *out);
  return r;
}

CoreResult send_placement_status_get(const uint8_t guid[16], const char* task_id, int file_type,
                                     SendPlacementStatus* out) {
  // The broadest reading: refusals, wrong answers and servers that stayed silent through their
  // retries.
  return placement_status(guid, task_id, file_type, Evidence::kAll, out);
}

CoreResult send_placement_status_refused(const uint8_t guid[16], const char* task_id, int file_type,
                                         SendPlacementStatus* out) {
  // Counts refusals alone, so a server that times out here is still treated as possibly available.
  return placement_status(guid, task_id, file_type, Evidence::kRefusals, out);
}

CoreResult send_placement_status_answered(const uint8_t guid[16], const char* task_id, int file_type,
                                          SendPlacementStatus* out) {
  // Adds servers whose answers failed the upload, but leaves silent ones out, since they may still
  // recover.
  return placement_status(guid, task_id, file_type, Evidence::kAnswers, out);
}

bool send_transfer_refused(const ObjectTransfer* t) {
  // A refusal can show up as the local result code or as the server's status; either is enough.
  return t->last_result == RESULT_KEYS_UNREGISTERED || t->last_status == kStatusKeysNotRegistered;
}

bool send_transfer_unreached(const ObjectTransfer* t) {
  // The text test also catches transfers that never got going and carry some other result code.
  return t->last_result == RESULT_TIMEOUT || t->last_result == RESULT_NETWORK_ERROR ||
         strstr(t->error_message, kCouldNotStart) != nullptr;
}

bool send_transfer_answered_wrongly(const ObjectTransfer* t) {
  if (send_transfer_refused(t) || send_transfer_unreached(t)) return false;
  // A re-armed transfer keeps no outcome: nothing was answered since.
  if (t->last_result == RESULT_SUCCESS && !t->error_message[0]) return false;
  // A status of 0 is taken as none received. An error status settles the matter before the result
  // code is looked at.
  if (t->last_status != 0 && t->last_status != OBJECT_STATUS_SUCCESS) return true;
  switch (t->last_result) {
    case RESULT_ERROR:             // an error reply, or one the command could not use
    case RESULT_HELPER_REJECTED:   // a reply whose proof failed
    case RESULT_ENCRYPTION_ERROR:  // a reply that did not decrypt
    case RESULT_CRC_ERROR:
    case RESULT_CORRUPT_FILE:
    case RESULT_MALFORMED_FRAME:
      return true;
    default:
      return false;  // the transfer's own failures (files, memory, pauses) say nothing of the server
  }
}

bool send_transfer_counts_down(const ObjectTransfer* t) {
  if (t->state == TRANSFER_STATE_COMPLETED || t->state == TRANSFER_STATE_CANCELLED) return false;
  // Silence has to last: below the retry limit an unreached server is not yet counted as down.
  const bool retries_spent = t->retry_count >= SEND_PLACEMENT_DOWN_RETRIES;
  if (send_transfer_unreached(t)) return retries_spent;
  // A refusal not also marked unreached stops here as well; flag_transfer records it through its
  // own flag.
  if (!send_transfer_answered_wrongly(t)) return false;
  // A wrong answer counts at once when the transfer has failed, but a paused one must first use up
  // its retries. In any other state it may still succeed.
  return t->state == TRANSFER_STATE_FAILED || (t->state == TRANSFER_STATE_PAUSED && retries_spent);
}

void send_transfer_answer_text(const ObjectTransfer* t, char* out, size_t size) {
  if (!out || size == 0) return;
  // The tests run from most to least specific, so a refusal is named even when a status is also
  // present. A null transfer reads as no response.
  if (!t)
    snprintf(out, size, "no response");
  else if (send_transfer_refused(t))
    snprintf(out, size, "server keys not registered on the KALDU");
  else if (send_transfer_unreached(t))
    snprintf(out, size, "no response");
  else if (t->last_status != 0 && t->last_status != OBJECT_STATUS_SUCCESS)
    snprintf(out, size, "status %u", unsigned(t->last_status));
  else if (t->last_result == RESULT_HELPER_REJECTED)
    snprintf(out, size, "reply failed its proof");
  else if (t->last_result == RESULT_ENCRYPTION_ERROR || t->last_result == RESULT_CRC_ERROR ||
           t->last_result == RESULT_CORRUPT_FILE || t->last_result == RESULT_MALFORMED_FRAME)
    snprintf(out, size, "unreadable reply");
  else if (t->error_message[0])
    snprintf(out, size, "%s", t->error_message);
  else
    snprintf(out, size, "no response");
}

CoreResult send_upload_status_for_task(const uint8_t guid[16], const char* task_id, SendPlacementStatus* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  if (!guid || !task_id) return RESULT_INVALID_PARAM;
  char data[TASK_DATA_OBJECT_MAX + 1];
  // Stays -1, meaning the worst file, when the task's data cannot be read or holds no usable type;
  // neither case is an error.
  int file_type = -1;
  if (task_read_data(task_id, data, sizeof data) == RESULT_SUCCESS) {
    const char* at = strstr(data, kTaskFileTypeKey);
    int value = 0;
    // The spaces in the format allow white space around the colon. A value of 3 selects type 3,
    // while 300 is out of range and leaves -1.
    if (at && sscanf(at + strlen(kTaskFileTypeKey), " : %d", &value) == 1 && value >= 0 && value <= 255)
      file_type = value;
  }
  return send_placement_status_get(guid, task_id, file_type, out);
}

CoreResult send_progress_json(const char* task_id, const SendPlacementStatus* status) {
  if (!task_id || !status) return RESULT_INVALID_PARAM;
  char members[128];
  // The members carry no outer braces, as they are added to the task's existing data. The fixed
  // text takes 57 characters and three ints at most 33, so 128 bytes suffice.
  snprintf(members, sizeof members, "\"servers_completed\":%d,\"server_count\":%d,\"storage_file_type\":%d",
           status->servers_completed, status->server_count, status->storage_file_type);
  return task_add_data(task_id, members);
}

CoreResult send_progress_report(const char* task_id, const SendPlacementStatus* status, int newly_stored) {
  CoreResult r = send_progress_json(task_id, status);
  // A null status has already produced RESULT_INVALID_PARAM above; leaving here keeps the log call
  // from reading it.
  if (!status) return r;
  // The line is logged even if the task's data could not be updated, and the update's code is
  // still what the caller gets.
  log_info(LOG_GEN,
           "Ombrix Upload: file type=0x%02X committed on %d/%d object-transfer servers (durable total; need %d; "
           "%d newly stored this attempt)",
           unsigned(status->storage_file_type) & 0xFFu, status->servers_completed, status->server_count, status->needed,
           newly_stored);
  return r;
}
