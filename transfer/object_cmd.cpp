#include "transfer/object_cmd.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "directory/session_cache.h"

namespace {

// Node body: the identity prefix in front of every request sent to a node
// (wire).
enum {
  NODE_PREFIX_SIZE = 32,
  NODE_PREFIX_COIN_ID = 8,  // 16-bit, the value 6
  NODE_PREFIX_DENOMINATION = 10,
  NODE_PREFIX_SERIAL = 11,  // 32-bit
  NODE_PREFIX_MODE = 15,
  NODE_PREFIX_AN = 16,
};
enum : uint16_t { NODE_PREFIX_COIN_ID_VALUE = 6 };

const char* const kUnresolvedText = "Type-9 request unresolved (%d); retain the durable transfer for recovery.";
const char* const kKeysUnregisteredText = "The Ombrix server's keys are not registered on the KALDU (JKX status 212).";

// Session path.
enum : int32_t { SESSION_DEFAULT_TIMEOUT_MS = 5000 };
enum : size_t {
  SESSION_PROBE_SIZE = 48,      // a TRANSFER_STATUS or INFO request
  SESSION_KEY_TEXT_SIZE = 160,  // journal names (at most 128 characters used)
  SESSION_OWNER_TEXT_SIZE = 80,
};

struct CommandInfo {
  uint8_t code;
  const char* name;
  uint16_t request_length;
  uint16_t reply_length;
  bool journalled;
};

const CommandInfo kCommands[] = {
    {OBJECT_CMD_BEGIN, "OBJECT_BEGIN", OBJECT_BEGIN_REQUEST_SIZE, OBJECT_BEGIN_REPLY_SIZE, true},
    {OBJECT_CMD_PUT_RANGE, "OBJECT_PUT_RANGE", OBJECT_PUT_RANGE_REQUEST_SIZE, OBJECT_PUT_RANGE_REPLY_SIZE, true},
    {OBJECT_CMD_TRANSFER_STATUS, "OBJECT_TRANSFER_STATUS", OBJECT_STATUS_REQUEST_SIZE, OBJECT_STATUS_REPLY_SIZE, false},
    {OBJECT_CMD_COMMIT, "OBJECT_COMMIT", OBJECT_COMMIT_REQUEST_SIZE, OBJECT_COMMIT_REPLY_SIZE, true},
    {OBJECT_CMD_ABORT, "OBJECT_ABORT", OBJECT_ABORT_REQUEST_SIZE, OBJECT_ABORT_REPLY_SIZE, true},
    {OBJECT_CMD_INFO, "OBJECT_INFO", OBJECT_INFO_REQUEST_SIZE, OBJECT_INFO_REPLY_SIZE, false},
    {OBJECT_CMD_GET_RANGE, "OBJECT_GET_RANGE", OBJECT_GET_RANGE_REQUEST_SIZE, OBJECT_GET_RANGE_REPLY_SIZE, false},
    {OBJECT_CMD_CAPABILITIES, "OBJECT_CAPABILITIES", OBJECT_CAPS_REQUEST_SIZE, OBJECT_CAPS_REPLY_SIZE, false},
    {OBJECT_CMD_DELETE, "OBJECT_DELETE", OBJECT_DELETE_REQUEST_SIZE, OBJECT_DELETE_REPLY_SIZE, true},
};

const CommandInfo* command_info(uint8_t command) {
  if (command < OBJECT_CMD_BEGIN || command > OBJECT_CMD_DELETE) return nullptr;
  return &kCommands[command - OBJECT_CMD_BEGIN];
}

bool id_is_zero(const uint8_t id[16]) { return bytes_all_zero(id, 16); }

bool range_fits(uint64_t offset, uint32_t length) { return length != 0 && offset <= UINT64_MAX - length; }

// The field rules of a request; true when the request may be encoded.
bool request_valid(uint8_t command, const ObjectRequest* r) {
  if (r->flags != 0) return false;
  switch (command) {
    case OBJECT_CMD_BEGIN: {
      const ObjectBeginRequest& b = r->begin;
      if (id_is_zero(b.transfer_id) || b.hash_algorithm != OBJECT_HASH_SHA256) return false;
      if (b.operation > OBJECT_OPERATION_REPLACE || b.reserved > OBJECT_BEGIN_RESERVED_MAX) return false;
      if (b.total_size == 0 || b.target_generation == 0) return false;
      if (b.operation == OBJECT_OPERATION_CREATE && b.expected_generation != 0) return false;
      if (b.operation == OBJECT_OPERATION_REPLACE && b.expected_generation >= b.target_generation) return false;
      return true;
    }
    case OBJECT_CMD_PUT_RANGE: {
      const ObjectPutRangeRequest& p = r->put_range;
      return !id_is_zero(p.transfer_id) && p.hash_algorithm == OBJECT_HASH_SHA256 &&
             range_fits(p.range_offset, p.range_length);
    }
    case OBJECT_CMD_TRANSFER_STATUS: {
      const ObjectStatusRequest& s = r->status;
      return !id_is_zero(s.transfer_id) && s.list_kind <= OBJECT_LIST_RECEIVED && s.max_extents >= 1 &&
             s.max_extents <= OBJECT_STATUS_MAX_EXTENTS;
    }
    case OBJECT_CMD_COMMIT: {
      const ObjectCommitRequest& c = r->commit;
      return !id_is_zero(c.transfer_id) && c.total_size != 0 && c.hash_algorithm == OBJECT_HASH_SHA256 && c.async <= 1;
    }
    case OBJECT_CMD_ABORT:
      return !id_is_zero(r->abort.transfer_id);
    case OBJECT_CMD_INFO:
      return !id_is_zero(r->info.object_id);
    case OBJECT_CMD_GET_RANGE: {
      const ObjectGetRangeRequest& g = r->get_range;
      return !id_is_zero(g.object_id) && g.mode == 0 && range_fits(g.range_offset, g.range_length);
    }
    case OBJECT_CMD_CAPABILITIES:
      return true;
    case OBJECT_CMD_DELETE: {
      const ObjectDeleteRequest& d = r->del;
      return !id_is_zero(d.object_id) && d.tombstone_generation > d.expected_generation;
    }
  }
  return false;
}

// One field of a fixed body: its place on the wire and in the struct, and its
// width. Widths 1, 2, 4 and 8 are big-endian integers; 16 and 32 are bytes.
struct WireField {
  uint16_t wire;
  uint16_t member;
  uint16_t size;
};

// A run of body bytes that must be zero.
struct ZeroSpan {
  uint16_t offset;
  uint16_t length;
};

// The fields of one command's fixed body, the place of its member in the
// request or reply union, and the reserved bytes.
struct BodyLayout {
  const WireField* fields;
  size_t count;
  size_t member;
  ZeroSpan zero[2];
};

#define OBJECT_FIELD(Struct, name, wire) {(wire), (uint16_t)offsetof(Struct, name), (uint16_t)sizeof(Struct::name)}
#define OBJECT_LAYOUT(fields, Outer, name, ...) {fields, sizeof fields / sizeof fields[0], offsetof(Outer, name), __VA_ARGS__}

const WireField kBeginRequest[] = {
    OBJECT_FIELD(ObjectBeginRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectBeginRequest, object_id, 32),
    OBJECT_FIELD(ObjectBeginRequest, locker_code, 48),
    OBJECT_FIELD(ObjectBeginRequest, file_type, 64),
    OBJECT_FIELD(ObjectBeginRequest, requested_retention, 65),
    OBJECT_FIELD(ObjectBeginRequest, hash_algorithm, 73),
    OBJECT_FIELD(ObjectBeginRequest, operation, 74),
    OBJECT_FIELD(ObjectBeginRequest, requested_storage_class, 75),
    OBJECT_FIELD(ObjectBeginRequest, reserved, 77),
    OBJECT_FIELD(ObjectBeginRequest, preferred_chunk, 84),
    OBJECT_FIELD(ObjectBeginRequest, total_size, 88),
    OBJECT_FIELD(ObjectBeginRequest, expected_generation, 96),
    OBJECT_FIELD(ObjectBeginRequest, target_generation, 104),
    OBJECT_FIELD(ObjectBeginRequest, object_hash, 112),
};
const WireField kPutRangeRequest[] = {
    OBJECT_FIELD(ObjectPutRangeRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectPutRangeRequest, range_offset, 32),
    OBJECT_FIELD(ObjectPutRangeRequest, range_length, 40),
    OBJECT_FIELD(ObjectPutRangeRequest, hash_algorithm, 44),
    OBJECT_FIELD(ObjectPutRangeRequest, range_hash, 48),
};
const WireField kStatusRequest[] = {
    OBJECT_FIELD(ObjectStatusRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectStatusRequest, cursor, 32),
    OBJECT_FIELD(ObjectStatusRequest, list_kind, 40),
    OBJECT_FIELD(ObjectStatusRequest, max_extents, 42),
};
const WireField kCommitRequest[] = {
    OBJECT_FIELD(ObjectCommitRequest, transfer_id, 16),
    OBJECT_FIELD(ObjectCommitRequest, total_size, 32),
    OBJECT_FIELD(ObjectCommitRequest, hash_algorithm, 40),
    OBJECT_FIELD(ObjectCommitRequest, async, 41),
    OBJECT_FIELD(ObjectCommitRequest, object_hash, 48),
};
const WireField kAbortRequest[] = {
    OBJECT_FIELD(ObjectAbortRequest, transfer_id, 16),
};
const WireField kInfoRequest[] = {
    OBJECT_FIELD(ObjectInfoRequest, object_id, 16),
    OBJECT_FIELD(ObjectInfoRequest, file_type, 32),
    OBJECT_FIELD(ObjectInfoRequest, generation, 40),
};
const WireField kGetRangeRequest[] = {
    OBJECT_FIELD(ObjectGetRangeRequest, object_id, 16),
    OBJECT_FIELD(ObjectGetRangeRequest, file_type, 32),
    OBJECT_FIELD(ObjectGetRangeRequest, mode, 33),  // reserved for the server as well
    OBJECT_FIELD(ObjectGetRangeRequest, generation, 40),
    OBJECT_FIELD(ObjectGetRangeRequest, range_offset, 48),
    OBJECT_FIELD(ObjectGetRangeRequest, range_length, 56),
};
const WireField kDeleteRequest[] = {
    OBJECT_FIELD(ObjectDeleteRequest, object_id, 16),
    OBJECT_FIELD(ObjectDeleteRequest, file_type, 32),
    OBJECT_FIELD(ObjectDeleteRequest, expected_generation, 40),
    OBJECT_FIELD(ObjectDeleteRequest, tombstone_generation, 48),
};

// In command order, as kCommands. A request's zero spans are its reserved
// bytes (reported, not refused); CAPABILITIES has no fields.
const BodyLayout kRequestLayouts[] = {
    OBJECT_LAYOUT(kBeginRequest, ObjectRequest, begin, {{77, 7}}),
    OBJECT_LAYOUT(kPutRangeRequest, ObjectRequest, put_range, {{45, 3}}),
    OBJECT_LAYOUT(kStatusRequest, ObjectRequest, status, {{41, 1}, {44, 4}}),
    OBJECT_LAYOUT(kCommitRequest, ObjectRequest, commit, {{42, 6}}),
    OBJECT_LAYOUT(kAbortRequest, ObjectRequest, abort, {}),
    OBJECT_LAYOUT(kInfoRequest, ObjectRequest, info, {{33, 7}}),
    OBJECT_LAYOUT(kGetRangeRequest, ObjectRequest, get_range, {{33, 7}, {60, 4}}),
    {nullptr, 0, 0, {}},
    OBJECT_LAYOUT(kDeleteRequest, ObjectRequest, del, {{33, 7}}),
};

const WireField kBeginReply[] = {
    OBJECT_FIELD(ObjectBeginReply, transfer_id, 16),
    OBJECT_FIELD(ObjectBeginReply, accepted_chunk, 32),
    OBJECT_FIELD(ObjectBeginReply, max_parallel, 36),
    OBJECT_FIELD(ObjectBeginReply, storage_class, 38),
    OBJECT_FIELD(ObjectBeginReply, hash_algorithm, 40),
    OBJECT_FIELD(ObjectBeginReply, operation, 41),
    OBJECT_FIELD(ObjectBeginReply, expires_at, 42),
    OBJECT_FIELD(ObjectBeginReply, expected_generation, 50),
    OBJECT_FIELD(ObjectBeginReply, target_generation, 58),
    OBJECT_FIELD(ObjectBeginReply, accepted_retention, 66),
};
const WireField kPutRangeReply[] = {
    OBJECT_FIELD(ObjectPutRangeReply, transfer_id, 16),
    OBJECT_FIELD(ObjectPutRangeReply, range_offset, 32),
    OBJECT_FIELD(ObjectPutRangeReply, range_length, 40),
    OBJECT_FIELD(ObjectPutRangeReply, complete, 44),
    OBJECT_FIELD(ObjectPutRangeReply, received_bytes, 48),
};
const WireField kStatusReply[] = {
    OBJECT_FIELD(ObjectStatusReply, transfer_id, 16),
    OBJECT_FIELD(ObjectStatusReply, upload_state, 32),
    OBJECT_FIELD(ObjectStatusReply, list_kind, 33),
    OBJECT_FIELD(ObjectStatusReply, more, 34),
    OBJECT_FIELD(ObjectStatusReply, target_generation, 36),
    OBJECT_FIELD(ObjectStatusReply, total_size, 44),
    OBJECT_FIELD(ObjectStatusReply, received_bytes, 52),
    OBJECT_FIELD(ObjectStatusReply, next_cursor, 60),
    OBJECT_FIELD(ObjectStatusReply, count, 68),
};
const WireField kCommitReply[] = {
    OBJECT_FIELD(ObjectCommitReply, object_id, 16),
    OBJECT_FIELD(ObjectCommitReply, file_type, 32),
    OBJECT_FIELD(ObjectCommitReply, object_state, 33),
    OBJECT_FIELD(ObjectCommitReply, storage_class, 34),
    OBJECT_FIELD(ObjectCommitReply, generation, 36),
    OBJECT_FIELD(ObjectCommitReply, size, 44),
    OBJECT_FIELD(ObjectCommitReply, hash_algorithm, 52),
    OBJECT_FIELD(ObjectCommitReply, object_hash, 56),
    OBJECT_FIELD(ObjectCommitReply, commit_time, 88),
};
const WireField kAbortReply[] = {
    OBJECT_FIELD(ObjectAbortReply, transfer_id, 16),
    OBJECT_FIELD(ObjectAbortReply, upload_state, 32),
};
const WireField kInfoReply[] = {
    OBJECT_FIELD(ObjectInfoReply, object_id, 16),
    OBJECT_FIELD(ObjectInfoReply, file_type, 32),
    OBJECT_FIELD(ObjectInfoReply, object_state, 33),
    OBJECT_FIELD(ObjectInfoReply, storage_class, 34),
    OBJECT_FIELD(ObjectInfoReply, hash_algorithm, 36),
    OBJECT_FIELD(ObjectInfoReply, server_byte, 37),
    OBJECT_FIELD(ObjectInfoReply, server_flag, 38),
    OBJECT_FIELD(ObjectInfoReply, generation, 40),
    OBJECT_FIELD(ObjectInfoReply, size, 48),
    OBJECT_FIELD(ObjectInfoReply, max_range, 56),
    OBJECT_FIELD(ObjectInfoReply, commit_time, 64),
    OBJECT_FIELD(ObjectInfoReply, expires_at, 72),
    OBJECT_FIELD(ObjectInfoReply, object_hash, 80),
};
const WireField kGetRangeReply[] = {
    OBJECT_FIELD(ObjectGetRangeReply, object_id, 16),
    OBJECT_FIELD(ObjectGetRangeReply, file_type, 32),
    OBJECT_FIELD(ObjectGetRangeReply, mode, 33),
    OBJECT_FIELD(ObjectGetRangeReply, hash_algorithm, 34),
    OBJECT_FIELD(ObjectGetRangeReply, generation, 36),
    OBJECT_FIELD(ObjectGetRangeReply, range_offset, 44),
    OBJECT_FIELD(ObjectGetRangeReply, returned_length, 52),
    OBJECT_FIELD(ObjectGetRangeReply, max_range, 56),
    OBJECT_FIELD(ObjectGetRangeReply, object_size, 60),
    OBJECT_FIELD(ObjectGetRangeReply, object_hash, 68),
};
const WireField kCapsReply[] = {
    OBJECT_FIELD(ObjectCapsReply, first_value, 16),
    OBJECT_FIELD(ObjectCapsReply, protocol_min, 18),
    OBJECT_FIELD(ObjectCapsReply, protocol_max, 20),
    OBJECT_FIELD(ObjectCapsReply, offer, 22),
    OBJECT_FIELD(ObjectCapsReply, features, 24),
    OBJECT_FIELD(ObjectCapsReply, preferred_chunk_bytes, 28),
    OBJECT_FIELD(ObjectCapsReply, max_chunk_bytes, 32),
    OBJECT_FIELD(ObjectCapsReply, max_get_range, 36),
    OBJECT_FIELD(ObjectCapsReply, max_active_transfers, 40),
    OBJECT_FIELD(ObjectCapsReply, max_parallel, 44),
    OBJECT_FIELD(ObjectCapsReply, class_count, 46),
    OBJECT_FIELD(ObjectCapsReply, max_object_bytes, 48),
    OBJECT_FIELD(ObjectCapsReply, server_time, 56),
    OBJECT_FIELD(ObjectCapsReply, valid_until, 64),
    OBJECT_FIELD(ObjectCapsReply, payment_mode, 72),
};
const WireField kDeleteReply[] = {
    OBJECT_FIELD(ObjectDeleteReply, object_id, 16),
    OBJECT_FIELD(ObjectDeleteReply, file_type, 32),
    OBJECT_FIELD(ObjectDeleteReply, object_state, 33),
    OBJECT_FIELD(ObjectDeleteReply, generation, 40),
    OBJECT_FIELD(ObjectDeleteReply, deleted_at, 48),
};

// In command order, as kCommands. A reply's zero spans must be zero.
const BodyLayout kReplyLayouts[] = {
    OBJECT_LAYOUT(kBeginReply, ObjectReply, begin, {{74, 6}}),
    OBJECT_LAYOUT(kPutRangeReply, ObjectReply, put_range, {{56, 8}}),
    OBJECT_LAYOUT(kStatusReply, ObjectReply, status, {{70, 2}}),
    OBJECT_LAYOUT(kCommitReply, ObjectReply, commit, {{53, 3}}),
    OBJECT_LAYOUT(kAbortReply, ObjectReply, abort, {{33, 15}}),
    OBJECT_LAYOUT(kInfoReply, ObjectReply, info, {{60, 4}}),
    OBJECT_LAYOUT(kGetRangeReply, ObjectReply, get_range, {{35, 1}, {100, 4}}),
    OBJECT_LAYOUT(kCapsReply, ObjectReply, caps, {{74, 6}}),
    OBJECT_LAYOUT(kDeleteReply, ObjectReply, del, {{34, 6}, {56, 8}}),
};

#undef OBJECT_LAYOUT
#undef OBJECT_FIELD

static_assert(sizeof kRequestLayouts / sizeof kRequestLayouts[0] == sizeof kCommands / sizeof kCommands[0]);
static_assert(sizeof kReplyLayouts / sizeof kReplyLayouts[0] == sizeof kCommands / sizeof kCommands[0]);

// Writes the layout's fields from `from` (the request or reply) into a zeroed
// fixed part.
void layout_put(const BodyLayout& layout, const void* from, uint8_t* o) {
  const uint8_t* base = (const uint8_t*)from + layout.member;
  for (size_t i = 0; i < layout.count; i++) {
    const WireField& f = layout.fields[i];
    const uint8_t* m = base + f.member;
    uint8_t* w = o + f.wire;
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    switch (f.size) {
      case 1:
        *w = *m;
        break;
      case 2:
        memcpy(&v16, m, 2);
        be_put16(w, v16);
        break;
      case 4:
        memcpy(&v32, m, 4);
        be_put32(w, v32);
        break;
      case 8:
        memcpy(&v64, m, 8);
        be_put64(w, v64);
        break;
      default:
        memcpy(w, m, f.size);
        break;
    }
  }
}

// Reads the layout's fields from a body holding at least the fixed length.
void layout_get(const BodyLayout& layout, const uint8_t* b, void* to) {
  uint8_t* base = (uint8_t*)to + layout.member;
  for (size_t i = 0; i < layout.count; i++) {
    const WireField& f = layout.fields[i];
    uint8_t* m = base + f.member;
    const uint8_t* w = b + f.wire;
    uint16_t v16;
    uint32_t v32;
    uint64_t v64;
    switch (f.size) {
      case 1:
        *m = *w;
        break;
      case 2:
        v16 = be_get16(w);
        memcpy(m, &v16, 2);
        break;
      case 4:
        v32 = be_get32(w);
        memcpy(m, &v32, 4);
        break;
      case 8:
        v64 = be_get64(w);
        memcpy(m, &v64, 8);
        break;
      default:
        memcpy(m, w, f.size);
        break;
    }
  }
}

bool layout_zero_spans_clear(const BodyLayout& layout, const uint8_t* b) {
  for (const ZeroSpan& s : layout.zero) {
    if (!bytes_all_zero(b + s.offset, s.length)) return false;
  }
  return true;
}

void put_request_fields(uint8_t command, const ObjectRequest* r, uint8_t* o) {
  layout_put(kRequestLayouts[command - OBJECT_CMD_BEGIN], r, o);
}

// Reads the command's request fields (the body holds at least the fixed
// length) and tells whether a reserved byte is set.
bool read_request_fields(uint8_t command, const uint8_t* b, ObjectRequest* r) {
  const BodyLayout& layout = kRequestLayouts[command - OBJECT_CMD_BEGIN];
  layout_get(layout, b, r);
  return !layout_zero_spans_clear(layout, b);
}

// The trailing bytes the reply's own fields announce.
size_t reply_trailing_expected(uint8_t command, const ObjectReply* r) {
  switch (command) {
    case OBJECT_CMD_TRANSFER_STATUS:
      return (size_t)r->status.count * OBJECT_EXTENT_SIZE;
    case OBJECT_CMD_GET_RANGE:
      return r->get_range.returned_length;
    case OBJECT_CMD_CAPABILITIES:
      return (size_t)r->caps.class_count * OBJECT_CAPS_CLASS_SIZE;
    default:
      return 0;
  }
}

// The bounded values of a decoded reply.
bool reply_values_valid(uint8_t command, const ObjectReply* r) {
  switch (command) {
    case OBJECT_CMD_PUT_RANGE:
      return r->put_range.complete <= 1;
    case OBJECT_CMD_TRANSFER_STATUS:
      return r->status.more <= 1 && r->status.count <= OBJECT_STATUS_MAX_EXTENTS;
    case OBJECT_CMD_INFO:
      return r->info.server_flag <= 1;
    case OBJECT_CMD_GET_RANGE:
      return r->get_range.mode < OBJECT_GET_MODE_LIMIT;
    case OBJECT_CMD_CAPABILITIES:
      return r->caps.offer <= 1 && r->caps.features < OBJECT_CAPS_FEATURE_LIMIT &&
             r->caps.class_count <= OBJECT_CAPS_MAX_CLASSES;
    default:
      return true;
  }
}

// Reads the command's reply fields and checks its zero fields, bounded values
// and trailing data. `b` holds at least the fixed length; `trailing` is what
// follows it.
bool read_reply_fields(uint8_t command, const uint8_t* b, size_t trailing, ObjectReply* out) {
  const BodyLayout& layout = kReplyLayouts[command - OBJECT_CMD_BEGIN];
  layout_get(layout, b, out);
  return reply_values_valid(command, out) && layout_zero_spans_clear(layout, b) &&
         trailing == reply_trailing_expected(command, out);
}

// Writes the reply fields into a zeroed fixed part.
void put_reply_fields(uint8_t command, const ObjectReply* reply, uint8_t* o) {
  layout_put(kReplyLayouts[command - OBJECT_CMD_BEGIN], reply, o);
}

void set_error(ObjectCommandResult* result, const char* text) {
  str_copy_trunc(result->error, text, sizeof result->error);
}

void clear_result(ObjectCommandResult* result) {
  free(result->payload);
  memset(result, 0, sizeof *result);
  result->tag = OBJECT_RESULT_TAG;
}

// Trailing bytes a reply may carry, for the response limit.
uint64_t trailing_allowance(uint8_t command, const ObjectRequest* r) {
  switch (command) {
    case OBJECT_CMD_GET_RANGE:
      return r->get_range.range_length;
    case OBJECT_CMD_CAPABILITIES:
      return OBJECT_CAPS_TRAILING_LIMIT;
    case OBJECT_CMD_TRANSFER_STATUS:
      return (uint64_t)OBJECT_EXTENT_SIZE * r->status.max_extents;
    default:
      return 0;
  }
}

// The node path: one single-node executor request. Arguments are checked by
// the caller.
CoreResult send_to_node(const ObjectCommandContext* ctx, uint8_t command, const ObjectRequest* request,
                        const uint8_t* data, size_t data_length, int node, const TransportOps* transport,
                        ObjectCommandResult* result) {
  const CommandInfo* info = command_info(command);
  const char* name = info->name;
  const uint64_t limit =
      (uint64_t)info->reply_length + trailing_allowance(command, request) + OBJECT_REPLY_FRAME_OVERHEAD;
  if (limit > OBJECT_NODE_REPLY_MAX) return RESULT_INVALID_PARAM;

  const size_t body_length = NODE_PREFIX_SIZE + (size_t)info->request_length + data_length;
  // Only the prefix and the fixed request are zeroed: the range data is
  // copied over the rest.
  uint8_t* body = (uint8_t*)malloc(body_length);
  if (!body) return RESULT_MEMORY_ERROR;
  memset(body, 0, NODE_PREFIX_SIZE + (size_t)info->request_length);
  be_put16(body + NODE_PREFIX_COIN_ID, NODE_PREFIX_COIN_ID_VALUE);
  body[NODE_PREFIX_DENOMINATION] = (uint8_t)ctx->identity.denomination;
  be_put32(body + NODE_PREFIX_SERIAL, ctx->identity.serial_number);
  body[NODE_PREFIX_MODE] = ctx->mode_byte;
  memcpy(body + NODE_PREFIX_AN, ctx->identity.an[node], 16);
  if (object_request_encode(command, request, body + NODE_PREFIX_SIZE, info->request_length) != RESULT_SUCCESS) {
    crypto_wipe(body, body_length);
    free(body);
    return RESULT_INVALID_PARAM;
  }
  if (data_length) memcpy(body + NODE_PREFIX_SIZE + info->request_length, data, data_length);

  ExecutorOptions options;
  executor_options_init(&options);
  options.mode = EXECUTOR_MODE_SERIAL;
  options.header_version = 1;
  options.timeout_ms = ctx->timeout_ms ? ctx->timeout_ms : policy_timeout_ms(POLICY_OP_OMBRIX_TRANSFER);
  options.response_limit = limit;
  options.transport = transport;
  EncryptionKeyCoin key_copy;
  CoreResult rc = mail_encryption_key_apply(&ctx->key_coin, &options, &key_copy);
  encryption_key_result_clear(&key_copy);
  if (rc != RESULT_SUCCESS) {
    executor_options_refuse_encryption(&options);
    crypto_wipe(body, body_length);
    free(body);
    return RESULT_INVALID_PARAM;
  }

  log_debug(LOG_CMD, "Ombrix %s: sending command %u to KALDU %2u (%zu body bytes)", name, (unsigned)command,
            (unsigned)node, body_length);
  NodeResult nr;
  rc = executor_run_single_buffers(node, OBJECT_GROUP, command, &body, body_length, &options, &nr);
  executor_options_refuse_encryption(&options);  // wipes the per-node keys

  result->node_index = (uint8_t)node;
  result->sent = nr.sent;
  result->parsed = nr.parsed;
  result->success = nr.success;
  result->timed_out = nr.timed_out;
  result->status = nr.status;
  result->response_ms = nr.response_ms;
  result->answered = nr.answered;
  set_error(result, nr.error);

  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Ombrix %s: transport/protocol failure on KALDU %2u (%d)", name, (unsigned)node, rc);
    executor_result_release(&nr);
    return rc;
  }
  if (!nr.answered && !nr.unauthenticated_reply) {
    log_warn(LOG_CMD, "Ombrix %s: KALDU %2u returned no parseable response", name, (unsigned)node);
    executor_result_release(&nr);
    return RESULT_ERROR;
  }
  if (!nr.answered) {
    set_error(result, "KALDU response signature validation failed");
    log_error(LOG_CMD, "Ombrix %s: invalid response signature from KALDU %2u", name, (unsigned)node);
    executor_result_release(&nr);
    return RESULT_HELPER_REJECTED;
  }
  NodeResponse& resp = nr.response;

  if (!result->success) {
    if (resp.body_len > 0) {
      set_error(result, "Ombrix Object Transfer error response has a body");
      executor_result_release(&nr);
      return RESULT_ERROR;
    }
    executor_result_release(&nr);
    if (command == OBJECT_CMD_COMMIT && nr.status == OBJECT_STATUS_VERIFYING) {
      log_debug(LOG_CMD,
                "Ombrix %s: KALDU %2u accepted the commit and is still verifying it (246); polling transfer status",
                name, (unsigned)node);
      return RESULT_SUCCESS;
    }
    const int level =
        nr.status == OBJECT_STATUS_NOT_FOUND || nr.status == OBJECT_STATUS_NOT_COMMITTED ? LOG_DEBUG : LOG_WARN;
    log_write(level, LOG_CMD, "Ombrix %s: KALDU %2u rejected request (status=%u)", name, (unsigned)node,
              (unsigned)nr.status);
    return RESULT_SUCCESS;
  }

  rc = object_reply_decode(command, resp.body, resp.body_len, &result->reply);
  if (rc != RESULT_SUCCESS) {
    memset(&result->reply, 0, sizeof result->reply);
    set_error(result, "Ombrix Object Transfer response body is invalid");
    log_error(LOG_CMD, "Ombrix %s: invalid response body from KALDU %2u", name, (unsigned)node);
    executor_result_release(&nr);
    return rc;
  }
  if (result->reply.request_id != request->request_id) {
    memset(&result->reply, 0, sizeof result->reply);
    set_error(result, "Ombrix Object Transfer response request ID mismatch");
    log_error(LOG_CMD, "Ombrix %s: request ID mismatch from KALDU %2u", name, (unsigned)node);
    executor_result_release(&nr);
    return RESULT_ERROR;
  }
  if (result->reply.data_length > 0) {
    // The result takes the body over; the data views already point into it.
    result->payload = resp.body;
    result->payload_length = resp.body_len;
    result->data = result->reply.data;
    result->data_length = result->reply.data_length;
    resp.body = nullptr;
    resp.body_len = 0;
    executor_result_release(&nr);
  } else {
    result->reply.data = nullptr;
    executor_result_release(&nr);
  }
  log_debug(LOG_CMD, "Ombrix %s: KALDU %2u accepted request (status=%u, data=%zu)", name, (unsigned)node,
            (unsigned)result->status, result->data_length);
  return RESULT_SUCCESS;
}

// One exchange on the session cache, as session_cache_exchange reports it.
struct SessionOutcome {
  CoreResult code;
  int32_t pending;
  int32_t status;
  uint8_t* reply;
  size_t reply_length;
};

void outcome_init(SessionOutcome* o) {
  o->code = RESULT_SUCCESS;
  o->pending = SESSION_PENDING_NOT_SENT;
  o->status = -1;
  o->reply = nullptr;
  o->reply_length = 0;
}

void outcome_release(SessionOutcome* o) {
  if (o->reply) {
    crypto_wipe(o->reply, o->reply_length);
    free(o->reply);
  }
  outcome_init(o);
}

void session_exchange(SessionCache* cache, const ServerEndpoint* endpoint, const char* name, bool resume_only,
                      uint8_t command, const uint8_t* request, size_t length, int32_t timeout, SessionOutcome* out) {
  outcome_release(out);
  out->code = session_cache_exchange(cache, endpoint, name, resume_only, OBJECT_GROUP, command, request, length,
                                     timeout, &out->pending, &out->status, &out->reply, &out->reply_length);
}

// A status probe: the encoded 48-byte request, its journal name and the
// outcome of sending it.
struct SessionProbe {
  uint8_t command;
  ObjectRequest request;
  uint8_t bytes[SESSION_PROBE_SIZE];
  char name[SESSION_KEY_TEXT_SIZE];
  SessionOutcome outcome;
};

// Builds and sends a TRANSFER_STATUS of `transfer_id` or an INFO of
// (`object_id`, `file_type`) with a fresh request id.
void send_probe(SessionCache* cache, const ServerEndpoint* endpoint, uint8_t command, const uint8_t* id16,
                uint8_t file_type, int32_t timeout, SessionProbe* probe) {
  probe->command = command;
  memset(&probe->request, 0, sizeof probe->request);
  do {
    crypto_random_fill(&probe->request.request_id, sizeof probe->request.request_id);
  } while (probe->request.request_id == 0);
  if (command == OBJECT_CMD_TRANSFER_STATUS) {
    memcpy(probe->request.status.transfer_id, id16, 16);
    probe->request.status.list_kind = OBJECT_LIST_MISSING;
    probe->request.status.max_extents = 1;
  } else {
    memcpy(probe->request.info.object_id, id16, 16);
    probe->request.info.file_type = file_type;
  }
  snprintf(probe->name, sizeof probe->name, "reconcile:%016llx", (unsigned long long)probe->request.request_id);
  if (object_request_encode(command, &probe->request, probe->bytes, sizeof probe->bytes) != RESULT_SUCCESS) {
    probe->outcome.code = RESULT_INVALID_PARAM;
    return;
  }
  session_exchange(cache, endpoint, probe->name, false, command, probe->bytes, sizeof probe->bytes, timeout,
                   &probe->outcome);
}

// The probe's decoded reply when it was answered with 250 and echoes its id.
bool probe_reply(const SessionProbe* probe, ObjectReply* reply) {
  const SessionOutcome& o = probe->outcome;
  if (o.code != RESULT_SUCCESS || o.pending != SESSION_PENDING_ANSWERED || o.status != OBJECT_STATUS_SUCCESS ||
      !o.reply) {
    return false;
  }
  return object_reply_decode(probe->command, o.reply, o.reply_length, reply) == RESULT_SUCCESS &&
         reply->request_id == probe->request.request_id;
}

// Asks the server whether a journalled request whose outcome is unknown may
// be sent again, and when it may, turns its journal entry retry-allowed and
// sends it once more (the new outcome replaces `first`).
void session_reconcile(SessionCache* cache, const ServerEndpoint* endpoint, uint8_t command,
                       const ObjectRequest* request, const char* name, const uint8_t* bytes, size_t length,
                       int32_t timeout, SessionOutcome* first) {
  SessionProbe* probe = (SessionProbe*)calloc(2, sizeof(SessionProbe));
  if (!probe) return;
  outcome_init(&probe[0].outcome);
  outcome_init(&probe[1].outcome);
  const SessionProbe* proof = nullptr;
  ObjectReply reply;
  if (command == OBJECT_CMD_DELETE) {
    const ObjectDeleteRequest& d = request->del;
    send_probe(cache, endpoint, OBJECT_CMD_INFO, d.object_id, d.file_type, timeout, &probe[0]);
    if (probe_reply(&probe[0], &reply) && memcmp(reply.info.object_id, d.object_id, 16) == 0 &&
        reply.info.file_type == d.file_type && reply.info.object_state == OBJECT_STATE_STORED &&
        d.expected_generation != 0 && reply.info.generation == d.expected_generation) {
      proof = &probe[0];
    }
  } else {
    // Every other journalled command names its transfer at offset 16.
    const uint8_t* transfer_id = bytes + OBJECT_HEAD_SIZE;
    send_probe(cache, endpoint, OBJECT_CMD_TRANSFER_STATUS, transfer_id, 0, timeout, &probe[0]);
    const SessionOutcome& o = probe[0].outcome;
    if (probe_reply(&probe[0], &reply) && memcmp(reply.status.transfer_id, transfer_id, 16) == 0 &&
        reply.status.upload_state <= OBJECT_UPLOAD_COMMITTED) {
      proof = &probe[0];
    } else if (command == OBJECT_CMD_BEGIN && request->begin.operation == OBJECT_OPERATION_CREATE &&
               o.code == RESULT_SUCCESS && o.pending == SESSION_PENDING_ANSWERED &&
               o.status == OBJECT_STATUS_TRANSFER_NOT_FOUND) {
      // No such upload: a create may begin again when the object does not
      // exist either.
      send_probe(cache, endpoint, OBJECT_CMD_INFO, request->begin.object_id, request->begin.file_type, timeout,
                 &probe[1]);
      const SessionOutcome& i = probe[1].outcome;
      if (i.code == RESULT_SUCCESS && i.pending == SESSION_PENDING_ANSWERED && i.status == OBJECT_STATUS_NOT_FOUND &&
          i.reply_length == 0) {
        proof = &probe[1];
      }
    }
  }
  if (proof && session_cache_allow_retry(cache, endpoint, name, proof->name, proof->command, proof->bytes,
                                         sizeof proof->bytes) == RESULT_SUCCESS) {
    session_exchange(cache, endpoint, name, false, command, bytes, length, timeout, first);
  }
  outcome_release(&probe[0].outcome);
  outcome_release(&probe[1].outcome);
  crypto_wipe(probe, 2 * sizeof(SessionProbe));
  free(probe);
}

// The session cache of one lane (`owner_text`), keyed by the context's
// identity coin. The caller closes it.
CoreResult open_session_cache(const ObjectCommandContext* ctx, const char* owner_text, SessionCache** out) {
  CoinRecord owner;
  memset(&owner, 0, sizeof owner);
  owner.denomination = ctx->identity.denomination;
  owner.serial_number = ctx->identity.serial_number;
  memcpy(owner.an, ctx->identity.an, sizeof owner.an);
  char data_dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data_dir);
  const CoreResult rc = session_cache_open(data_dir, &owner, true, owner_text, out);
  crypto_wipe(&owner, sizeof owner);
  return rc;
}

// The session path. Arguments are checked by the caller; the result is clear.
CoreResult send_to_server(const ObjectCommandContext* ctx, uint8_t command, const ObjectRequest* request,
                          const uint8_t* data, size_t data_length, ObjectCommandResult* result) {
  const CommandInfo* info = command_info(command);
  const ServerEndpoint* endpoint = ctx->endpoint;
  const bool journalled = info->journalled;
  result->node_index = ENDPOINT_NO_NODE;

  // A tell names servers chosen by its sender: keep those off this
  // machine's and the local network's addresses unless the user allowed it.
  if (!object_session_endpoint_allowed(endpoint)) {
    snprintf(result->error, sizeof result->error, kUnresolvedText, (int)RESULT_PERMISSION_DENIED);
    return RESULT_PERMISSION_DENIED;
  }

  const size_t length = (size_t)info->request_length + data_length;
  uint8_t* bytes = (uint8_t*)malloc(length);
  if (!bytes) return RESULT_MEMORY_ERROR;
  if (object_request_encode(command, request, bytes, info->request_length) != RESULT_SUCCESS) {
    free(bytes);
    return RESULT_INVALID_PARAM;
  }
  if (data_length) memcpy(bytes + info->request_length, data, data_length);

  uint8_t digest[32];
  char name[SESSION_KEY_TEXT_SIZE];
  char owner_text[SESSION_OWNER_TEXT_SIZE];
  CoreResult rc = object_session_request_identity(command, bytes, length, digest);
  if (rc == RESULT_SUCCESS) rc = object_session_journal_key(ctx->owner, command, digest, name, sizeof name);
  if (rc == RESULT_SUCCESS) {
    rc = object_session_owner(endpoint, object_session_lane(command, digest), owner_text, sizeof owner_text);
  }

  SessionCache* cache = nullptr;
  if (rc == RESULT_SUCCESS) rc = open_session_cache(ctx, owner_text, &cache);

  SessionOutcome outcome;
  outcome_init(&outcome);
  if (rc == RESULT_SUCCESS) {
    const int32_t timeout = ctx->timeout_ms ? (int32_t)ctx->timeout_ms : SESSION_DEFAULT_TIMEOUT_MS;
    outcome.code = session_cache_recover(cache, endpoint, timeout);
    if (outcome.code == RESULT_SUCCESS) {
      session_exchange(cache, endpoint, name, journalled && ctx->recovering, command, bytes, length, timeout, &outcome);
    }
    const bool unknown = (outcome.code == RESULT_NOT_FOUND && outcome.pending == SESSION_PENDING_NOT_SENT) ||
                         (outcome.code == RESULT_SUCCESS && outcome.pending == SESSION_PENDING_ANSWERED &&
                          outcome.status != OBJECT_STATUS_SUCCESS);
    if (journalled && unknown) {
      session_reconcile(cache, endpoint, command, request, name, bytes, length, timeout, &outcome);
    }
    rc = outcome.code;
  }
  // Journalled requests carry the id made from their digest: the reply echoes that.
  const uint64_t sent_id = be_get64(bytes + 8);
  crypto_wipe(bytes, length);
  free(bytes);
  if (cache) session_cache_close(cache);

  const bool answered = rc == RESULT_SUCCESS && outcome.pending == SESSION_PENDING_ANSWERED;
  result->sent = 1;
  result->parsed = rc == RESULT_SUCCESS;
  result->timed_out = rc == RESULT_TIMEOUT;
  result->answered = answered;
  result->status = answered ? (uint8_t)outcome.status : 0;
  result->success = answered && outcome.status == OBJECT_STATUS_SUCCESS;

  if (rc == RESULT_SUCCESS && !answered) rc = RESULT_ERROR;  // neither a reply nor a failure
  if (rc == RESULT_SUCCESS && outcome.status == OBJECT_STATUS_SUCCESS) {
    rc = outcome.reply ? object_reply_decode(command, outcome.reply, outcome.reply_length, &result->reply)
                       : RESULT_ERROR;
    if (rc == RESULT_SUCCESS && result->reply.request_id != sent_id) rc = RESULT_CORRUPT_FILE;
    if (rc == RESULT_SUCCESS) {
      if (result->reply.data_length > 0) {
        // The result takes the reply over; the data views point into it.
        result->payload = outcome.reply;
        result->payload_length = outcome.reply_length;
        result->data = result->reply.data;
        result->data_length = result->reply.data_length;
        outcome.reply = nullptr;
        outcome.reply_length = 0;
      } else {
        result->reply.data = nullptr;
      }
    } else {
      memset(&result->reply, 0, sizeof result->reply);
    }
  } else if (rc == RESULT_SUCCESS && outcome.reply_length > 0) {
    rc = RESULT_CORRUPT_FILE;  // a rejection carries no body
  }
  outcome_release(&outcome);
  if (rc == RESULT_KEYS_UNREGISTERED) {
    set_error(result, kKeysUnregisteredText);
  } else if (rc != RESULT_SUCCESS) {
    snprintf(result->error, sizeof result->error, kUnresolvedText, (int)rc);
  }
  return rc;
}

}  // namespace

CoreResult object_session_forget_lost_upload(const ObjectCommandContext* ctx, const uint8_t transfer_id[16]) {
  if (!ctx || !transfer_id || !ctx->endpoint || ctx->endpoint->kind != ENDPOINT_KIND_SERVER || !ctx->owner[0])
    return RESULT_INVALID_PARAM;
  char owner_text[SESSION_OWNER_TEXT_SIZE];
  SessionCache* cache = nullptr;
  CoreResult rc = object_session_owner(ctx->endpoint, 0, owner_text, sizeof owner_text);
  if (rc == RESULT_SUCCESS) rc = open_session_cache(ctx, owner_text, &cache);
  if (rc != RESULT_SUCCESS) return rc;
  SessionProbe* probe = (SessionProbe*)calloc(1, sizeof(SessionProbe));
  if (!probe) {
    session_cache_close(cache);
    return RESULT_MEMORY_ERROR;
  }
  outcome_init(&probe->outcome);
  const int32_t timeout = ctx->timeout_ms ? (int32_t)ctx->timeout_ms : SESSION_DEFAULT_TIMEOUT_MS;
  send_probe(cache, ctx->endpoint, OBJECT_CMD_TRANSFER_STATUS, transfer_id, 0, timeout, probe);
  const SessionOutcome& o = probe->outcome;
  if (o.code != RESULT_SUCCESS)
    rc = o.code;
  else if (o.pending != SESSION_PENDING_ANSWERED || o.status != OBJECT_STATUS_TRANSFER_NOT_FOUND)
    rc = RESULT_BUSY;  // the server still knows the upload, or did not say
  outcome_release(&probe->outcome);
  free(probe);
  // Its BEGIN was journalled on lane 0, its ranges on lanes 1 to 16.
  char prefix[SESSION_KEY_TEXT_SIZE];
  for (int lane = 0; lane <= 16 && rc == RESULT_SUCCESS; lane++) {
    if (lane > 0) {
      session_cache_close(cache);
      cache = nullptr;
      rc = object_session_owner(ctx->endpoint, lane, owner_text, sizeof owner_text);
      if (rc == RESULT_SUCCESS) rc = open_session_cache(ctx, owner_text, &cache);
      if (rc != RESULT_SUCCESS) break;
    }
    snprintf(prefix, sizeof prefix, "%s:%u:", ctx->owner, (unsigned)(lane == 0 ? OBJECT_CMD_BEGIN : OBJECT_CMD_PUT_RANGE));
    rc = session_cache_forget_accepted(cache, prefix);
  }
  if (cache) session_cache_close(cache);
  return rc;
}

const char* object_command_name(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info ? info->name : "OBJECT_UNKNOWN";
}

bool object_command_known(uint8_t command) { return command_info(command) != nullptr; }

uint16_t object_request_length(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info ? info->request_length : 0;
}

uint16_t object_reply_length(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info ? info->reply_length : 0;
}

bool object_command_journalled(uint8_t command) {
  const CommandInfo* info = command_info(command);
  return info && info->journalled;
}

CoreResult object_request_encode(uint8_t command, const ObjectRequest* request, uint8_t* out, size_t capacity) {
  const CommandInfo* info = command_info(command);
  if (!info || !request || !out || capacity < info->request_length) return RESULT_INVALID_PARAM;
  if (!request_valid(command, request)) return RESULT_INVALID_PARAM;
  memset(out, 0, info->request_length);
  be_put16(out, OBJECT_BODY_VERSION);
  be_put16(out + 2, info->request_length);
  be_put32(out + 4, request->flags);
  be_put64(out + 8, request->request_id);
  put_request_fields(command, request, out);
  return RESULT_SUCCESS;
}

CoreResult object_reply_decode(uint8_t command, const uint8_t* body, size_t length, ObjectReply* out) {
  const CommandInfo* info = command_info(command);
  if (!info || !body || !out || length < OBJECT_HEAD_SIZE) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  out->version = be_get16(body);
  out->length = be_get16(body + 2);
  out->flags = be_get32(body + 4);
  out->request_id = be_get64(body + 8);
  if (out->version != OBJECT_BODY_VERSION || out->length != info->reply_length || out->length > length ||
      out->flags != 0) {
    return RESULT_ERROR;
  }
  const size_t trailing = length - info->reply_length;
  if (!read_reply_fields(command, body, trailing, out)) return RESULT_ERROR;
  out->data = trailing ? body + info->reply_length : nullptr;
  out->data_length = trailing;
  return RESULT_SUCCESS;
}

CoreResult object_request_decode(uint8_t command, const uint8_t* body, size_t length, ObjectRequest* out,
                                 ObjectRequestExtra* extra) {
  const CommandInfo* info = command_info(command);
  if (!info || !body || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  if (extra) memset(extra, 0, sizeof *extra);
  if (length < OBJECT_HEAD_SIZE) return RESULT_ERROR;
  const uint16_t version = be_get16(body);
  const uint16_t header_length = be_get16(body + 2);
  out->flags = be_get32(body + 4);
  out->request_id = be_get64(body + 8);
  const bool length_ok =
      command == OBJECT_CMD_PUT_RANGE ? length >= info->request_length : length == info->request_length;
  if (version != OBJECT_BODY_VERSION || header_length != info->request_length || out->flags != 0 || !length_ok) {
    return RESULT_ERROR;
  }
  const bool reserved = read_request_fields(command, body, out);
  if (extra) {
    extra->reserved_set = reserved ? 1 : 0;
    extra->data_length = length - info->request_length;
    extra->data = extra->data_length ? body + info->request_length : nullptr;
  }
  return RESULT_SUCCESS;
}

void object_reply_init(ObjectReply* reply, uint16_t header_length, const ObjectRequest* request) {
  if (!reply) return;
  memset(reply, 0, sizeof *reply);
  reply->version = OBJECT_BODY_VERSION;
  reply->length = header_length;
  reply->request_id = request ? request->request_id : 0;
}

CoreResult object_reply_encode(uint8_t command, const ObjectReply* reply, uint8_t* out, size_t capacity,
                               size_t* length_out) {
  const CommandInfo* info = command_info(command);
  if (!info || !reply || !out || !length_out || (reply->data_length && !reply->data)) return RESULT_INVALID_PARAM;
  if (reply->data_length != reply_trailing_expected(command, reply)) return RESULT_INVALID_PARAM;
  const size_t fixed = info->reply_length;
  if (capacity < fixed || capacity - fixed < reply->data_length) return RESULT_INVALID_PARAM;
  // The data first: it may be waiting in place right after the fixed part.
  if (reply->data_length && reply->data != out + fixed) memmove(out + fixed, reply->data, reply->data_length);
  memset(out, 0, fixed);
  be_put16(out, OBJECT_BODY_VERSION);
  be_put16(out + 2, info->reply_length);
  be_put32(out + 4, reply->flags);
  be_put64(out + 8, reply->request_id);
  put_reply_fields(command, reply, out);
  *length_out = fixed + reply->data_length;
  return RESULT_SUCCESS;
}

CoreResult object_status_extent_get(const uint8_t* data, size_t length, size_t index, uint64_t* offset_out,
                                    uint64_t* length_out) {
  if (!data || !offset_out || !length_out) return RESULT_INVALID_PARAM;
  if (index >= length / OBJECT_EXTENT_SIZE) return RESULT_INVALID_PARAM;
  const uint8_t* e = data + index * OBJECT_EXTENT_SIZE;
  *offset_out = be_get64(e);
  *length_out = be_get64(e + 8);
  return RESULT_SUCCESS;
}

CoreResult object_caps_class_get(const uint8_t* data, size_t length, size_t index, ObjectCapsClass* out) {
  if (!data || !out) return RESULT_INVALID_PARAM;
  if (index >= length / OBJECT_CAPS_CLASS_SIZE) return RESULT_INVALID_PARAM;
  const uint8_t* e = data + index * OBJECT_CAPS_CLASS_SIZE;
  memset(out, 0, sizeof *out);
  out->class_id = be_get16(e);
  out->media_type = e[2];
  out->flag = e[3];
  out->max_object_bytes = be_get64(e + 4);
  out->count_12 = be_get64(e + 12);
  out->available_bytes = be_get64(e + 20);
  out->count_28 = be_get64(e + 28);
  out->value_36 = be_get32(e + 36);
  if (out->flag > 1 || !bytes_all_zero(e + 40, 24)) return RESULT_ERROR;
  return RESULT_SUCCESS;
}

CoreResult object_manifest_entry_encode(const ObjectManifestEntry* entry, uint8_t out[OBJECT_MANIFEST_ENTRY_SIZE]) {
  if (!entry || !out) return RESULT_INVALID_PARAM;
  if (entry->flags > OBJECT_MANIFEST_FLAGS_MAX || entry->storage_protocol != OBJECT_STORAGE_PROTOCOL ||
      entry->hash_algorithm != OBJECT_HASH_SHA256 || id_is_zero(entry->object_id)) {
    return RESULT_INVALID_PARAM;
  }
  memset(out, 0, OBJECT_MANIFEST_ENTRY_SIZE);
  out[0] = entry->file_type;
  out[1] = entry->flags;
  out[2] = entry->storage_protocol;
  out[3] = entry->hash_algorithm;
  memcpy(out + 4, entry->object_id, 16);
  be_put64(out + 20, entry->generation);
  be_put64(out + 28, entry->size_bytes);
  memcpy(out + 36, entry->object_hash, 32);
  return RESULT_SUCCESS;
}

CoreResult object_manifest_entry_decode(const uint8_t in[OBJECT_MANIFEST_ENTRY_SIZE], ObjectManifestEntry* out) {
  if (!in || !out) return RESULT_INVALID_PARAM;
  if (in[1] > OBJECT_MANIFEST_FLAGS_MAX || in[2] != OBJECT_STORAGE_PROTOCOL || in[3] != OBJECT_HASH_SHA256 ||
      !bytes_all_zero(in + 68, 4)) {
    return RESULT_INVALID_PARAM;
  }
  memset(out, 0, sizeof *out);
  out->file_type = in[0];
  out->flags = in[1];
  out->storage_protocol = in[2];
  out->hash_algorithm = in[3];
  memcpy(out->object_id, in + 4, 16);
  out->generation = be_get64(in + 20);
  out->size_bytes = be_get64(in + 28);
  memcpy(out->object_hash, in + 36, 32);
  return RESULT_SUCCESS;
}

void object_result_init(ObjectCommandResult* result) {
  if (!result) return;
  memset(result, 0, sizeof *result);
  result->tag = OBJECT_RESULT_TAG;
}

void object_result_free(ObjectCommandResult* result) {
  if (!result) return;
  if (result->tag == OBJECT_RESULT_TAG) free(result->payload);
  memset(result, 0, sizeof *result);
}

CoreResult object_command_send(const ObjectCommandContext* context, uint8_t command, const ObjectRequest* request,
                               const uint8_t* data, size_t data_length, int node_index, const TransportOps* transport,
                               ObjectCommandResult* result) {
  const CommandInfo* info = command_info(command);
  if (!context || !request || !result || !info || result->tag != OBJECT_RESULT_TAG) return RESULT_INVALID_PARAM;
  if (data_length && !data) return RESULT_INVALID_PARAM;
  // Data goes only with PUT_RANGE, and exactly the announced length of it.
  if (command == OBJECT_CMD_PUT_RANGE) {
    if (data_length != request->put_range.range_length) return RESULT_INVALID_PARAM;
  } else if (data_length) {
    return RESULT_INVALID_PARAM;
  }
  if (!context->identity.found) return RESULT_INVALID_PARAM;

  const bool server = context->endpoint && context->endpoint->kind == ENDPOINT_KIND_SERVER;
  if (server) {
    if (context->owner[0] == '\0' || !endpoint_is_sendable(context->endpoint)) return RESULT_INVALID_PARAM;
    if ((uint64_t)info->request_length + data_length > OBJECT_SESSION_REQUEST_MAX) return RESULT_INVALID_PARAM;
    if (!request_valid(command, request)) return RESULT_INVALID_PARAM;
    clear_result(result);
    return send_to_server(context, command, request, data, data_length, result);
  }
  if (!transport || !transport->send_node || node_index < 0 || node_index >= TRANSPORT_NODE_COUNT ||
      !context->key_coin.found) {
    return RESULT_INVALID_PARAM;
  }
  clear_result(result);
  return send_to_node(context, command, request, data, data_length, node_index, transport, result);
}

CoreResult object_cmd_begin(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                            ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_BEGIN, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_put_range(const ObjectCommandContext* c, const ObjectRequest* r, const uint8_t* data,
                                size_t data_length, int node, const TransportOps* t, ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_PUT_RANGE, r, data, data_length, node, t, out);
}

CoreResult object_cmd_transfer_status(const ObjectCommandContext* c, const ObjectRequest* r, int node,
                                      const TransportOps* t, ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_TRANSFER_STATUS, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_commit(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                             ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_COMMIT, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_abort(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                            ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_ABORT, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_info(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                           ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_INFO, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_get_range(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                                ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_GET_RANGE, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_capabilities(const ObjectCommandContext* c, const ObjectRequest* r, int node,
                                   const TransportOps* t, ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_CAPABILITIES, r, nullptr, 0, node, t, out);
}

CoreResult object_cmd_delete(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                             ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_DELETE, r, nullptr, 0, node, t, out);
}

CoreResult object_session_request_identity(uint8_t command, uint8_t* request, size_t length, uint8_t digest_out[32]) {
  if (!command_info(command) || !request || !digest_out || length < OBJECT_HEAD_SIZE) return RESULT_INVALID_PARAM;
  if (!object_command_journalled(command)) return crypto_sha256(request, length, digest_out);
  memset(request + 8, 0, 8);
  CoreResult rc = crypto_sha256(request, length, digest_out);
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(request + 8, digest_out, 8);
  if (bytes_all_zero(request + 8, 8)) request[15] = 1;
  return RESULT_SUCCESS;
}

CoreResult object_session_journal_key(const char* owner, uint8_t command, const uint8_t digest[32], char* out,
                                      size_t size) {
  if (!owner || !digest || !out || size == 0) return RESULT_INVALID_PARAM;
  char hex[65];
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  const int n = snprintf(out, size, "%s:%u:%s", owner, (unsigned)command, hex);
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

int object_session_lane(uint8_t command, const uint8_t digest[32]) {
  if (!digest) return 0;
  if (command == OBJECT_CMD_PUT_RANGE || command == OBJECT_CMD_GET_RANGE) return (digest[0] & 0x0F) + 1;
  return 0;
}

bool object_session_endpoint_allowed(const ServerEndpoint* endpoint) {
  if (!endpoint) return false;
  if (endpoint->source != ENDPOINT_SOURCE_STORED_TARGET || core_settings_allow_private_content_servers()) return true;
  return !object_address_is_private(endpoint->literal);
}

CoreResult object_session_owner(const ServerEndpoint* endpoint, int lane, char* out, size_t size) {
  if (!endpoint || !out || size == 0 || lane < 0) return RESULT_INVALID_PARAM;
  uint8_t block[84];
  memset(block, 0, sizeof block);
  memcpy(block, endpoint->cs_id, 16);
  // At most 63 bytes: the block is zeroed, so the text stays terminated.
  memcpy(block + 16, endpoint->literal, strnlen(endpoint->literal, 63));
  be_put16(block + 80, endpoint->port);
  be_put16(block + 82, endpoint->key_id);
  char hex[65];
  CoreResult rc = sha256_hex(block, sizeof block, hex);
  if (rc != RESULT_SUCCESS) return rc;
  const int n = snprintf(out, size, "%s:%d", hex, lane);
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// True for an IPv4 address in 127/8, 10/8, 172.16/12, 192.168/16, 169.254/16
// or 0/8 (network order bytes).
static bool ipv4_private(const uint8_t a[4]) {
  return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// Whether a content server at this numeric address may be reached when it
// came from a tell. Anything that is not a numeric address is refused too.
bool object_address_is_private(const char* literal) {
  if (literal == nullptr) return true;
  uint8_t v4[4];
  if (inet_pton(AF_INET, literal, v4) == 1) return ipv4_private(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, literal, v6) != 1) return true;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(v6, kMapped, 12) == 0) return ipv4_private(v6 + 12);       // ::ffff:a.b.c.d
  if (bytes_all_zero(v6, 15) && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;             // fe80::/10
  if ((v6[0] & 0xFE) == 0xFC) return true;                              // fc00::/7
  return false;
}
