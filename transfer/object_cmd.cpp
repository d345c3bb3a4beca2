#include "transfer/object_cmd.h"

#include <arpa/inet.h>
#include <sys/socket.h>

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

bool id_is_zero(const uint8_t id[16]) {
  for (int i = 0; i < 16; i++) {
    if (id[i]) return false;
  }
  return true;
}

bool zero_bytes(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i]) return false;
  }
  return true;
}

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

void put_request_fields(uint8_t command, const ObjectRequest* r, uint8_t* o) {
  switch (command) {
    case OBJECT_CMD_BEGIN: {
      const ObjectBeginRequest& b = r->begin;
      memcpy(o + 16, b.transfer_id, 16);
      memcpy(o + 32, b.object_id, 16);
      memcpy(o + 48, b.locker_code, 16);
      o[64] = b.file_type;
      be_put64(o + 65, b.requested_retention);
      o[73] = b.hash_algorithm;
      o[74] = b.operation;
      be_put16(o + 75, b.requested_storage_class);
      o[77] = b.reserved;
      be_put32(o + 84, b.preferred_chunk);
      be_put64(o + 88, b.total_size);
      be_put64(o + 96, b.expected_generation);
      be_put64(o + 104, b.target_generation);
      memcpy(o + 112, b.object_hash, 32);
      break;
    }
    case OBJECT_CMD_PUT_RANGE: {
      const ObjectPutRangeRequest& p = r->put_range;
      memcpy(o + 16, p.transfer_id, 16);
      be_put64(o + 32, p.range_offset);
      be_put32(o + 40, p.range_length);
      o[44] = p.hash_algorithm;
      memcpy(o + 48, p.range_hash, 32);
      break;
    }
    case OBJECT_CMD_TRANSFER_STATUS: {
      const ObjectStatusRequest& s = r->status;
      memcpy(o + 16, s.transfer_id, 16);
      be_put64(o + 32, s.cursor);
      o[40] = s.list_kind;
      be_put16(o + 42, s.max_extents);
      break;
    }
    case OBJECT_CMD_COMMIT: {
      const ObjectCommitRequest& c = r->commit;
      memcpy(o + 16, c.transfer_id, 16);
      be_put64(o + 32, c.total_size);
      o[40] = c.hash_algorithm;
      o[41] = c.async;
      memcpy(o + 48, c.object_hash, 32);
      break;
    }
    case OBJECT_CMD_ABORT:
      memcpy(o + 16, r->abort.transfer_id, 16);
      break;
    case OBJECT_CMD_INFO:
      memcpy(o + 16, r->info.object_id, 16);
      o[32] = r->info.file_type;
      be_put64(o + 40, r->info.generation);
      break;
    case OBJECT_CMD_GET_RANGE: {
      const ObjectGetRangeRequest& g = r->get_range;
      memcpy(o + 16, g.object_id, 16);
      o[32] = g.file_type;
      o[33] = g.mode;
      be_put64(o + 40, g.generation);
      be_put64(o + 48, g.range_offset);
      be_put32(o + 56, g.range_length);
      break;
    }
    case OBJECT_CMD_DELETE: {
      const ObjectDeleteRequest& d = r->del;
      memcpy(o + 16, d.object_id, 16);
      o[32] = d.file_type;
      be_put64(o + 40, d.expected_generation);
      be_put64(o + 48, d.tombstone_generation);
      break;
    }
    default:
      break;
  }
}

// Reads the command's reply fields and checks its zero fields, bounded values
// and trailing data. `b` holds at least the fixed length; `trailing` is what
// follows it.
bool read_reply_fields(uint8_t command, const uint8_t* b, size_t trailing, ObjectReply* out) {
  switch (command) {
    case OBJECT_CMD_BEGIN: {
      ObjectBeginReply& r = out->begin;
      memcpy(r.transfer_id, b + 16, 16);
      r.accepted_chunk = be_get32(b + 32);
      r.max_parallel = be_get16(b + 36);
      r.storage_class = be_get16(b + 38);
      r.hash_algorithm = b[40];
      r.operation = b[41];
      r.expires_at = be_get64(b + 42);
      r.expected_generation = be_get64(b + 50);
      r.target_generation = be_get64(b + 58);
      r.accepted_retention = be_get64(b + 66);
      return zero_bytes(b + 74, 6) && trailing == 0;
    }
    case OBJECT_CMD_PUT_RANGE: {
      ObjectPutRangeReply& r = out->put_range;
      memcpy(r.transfer_id, b + 16, 16);
      r.range_offset = be_get64(b + 32);
      r.range_length = be_get32(b + 40);
      r.complete = be_get32(b + 44);
      r.received_bytes = be_get64(b + 48);
      return r.complete <= 1 && zero_bytes(b + 56, 8) && trailing == 0;
    }
    case OBJECT_CMD_TRANSFER_STATUS: {
      ObjectStatusReply& r = out->status;
      memcpy(r.transfer_id, b + 16, 16);
      r.upload_state = b[32];
      r.list_kind = b[33];
      r.more = be_get16(b + 34);
      r.target_generation = be_get64(b + 36);
      r.total_size = be_get64(b + 44);
      r.received_bytes = be_get64(b + 52);
      r.next_cursor = be_get64(b + 60);
      r.count = be_get16(b + 68);
      return r.more <= 1 && r.count <= OBJECT_STATUS_MAX_EXTENTS && zero_bytes(b + 70, 2) &&
             trailing == (size_t)r.count * OBJECT_EXTENT_SIZE;
    }
    case OBJECT_CMD_COMMIT: {
      ObjectCommitReply& r = out->commit;
      memcpy(r.object_id, b + 16, 16);
      r.file_type = b[32];
      r.object_state = b[33];
      r.storage_class = be_get16(b + 34);
      r.generation = be_get64(b + 36);
      r.size = be_get64(b + 44);
      r.hash_algorithm = b[52];
      memcpy(r.object_hash, b + 56, 32);
      r.commit_time = be_get64(b + 88);
      return zero_bytes(b + 53, 3) && trailing == 0;
    }
    case OBJECT_CMD_ABORT: {
      memcpy(out->abort.transfer_id, b + 16, 16);
      out->abort.upload_state = b[32];
      return zero_bytes(b + 33, 15) && trailing == 0;
    }
    case OBJECT_CMD_INFO: {
      ObjectInfoReply& r = out->info;
      memcpy(r.object_id, b + 16, 16);
      r.file_type = b[32];
      r.object_state = b[33];
      r.storage_class = be_get16(b + 34);
      r.hash_algorithm = b[36];
      r.server_byte = b[37];
      r.server_flag = be_get16(b + 38);
      r.generation = be_get64(b + 40);
      r.size = be_get64(b + 48);
      r.max_range = be_get32(b + 56);
      r.commit_time = be_get64(b + 64);
      r.expires_at = be_get64(b + 72);
      memcpy(r.object_hash, b + 80, 32);
      return r.server_flag <= 1 && zero_bytes(b + 60, 4) && trailing == 0;
    }
    case OBJECT_CMD_GET_RANGE: {
      ObjectGetRangeReply& r = out->get_range;
      memcpy(r.object_id, b + 16, 16);
      r.file_type = b[32];
      r.mode = b[33];
      r.hash_algorithm = b[34];
      r.generation = be_get64(b + 36);
      r.range_offset = be_get64(b + 44);
      r.returned_length = be_get32(b + 52);
      r.max_range = be_get32(b + 56);
      r.object_size = be_get64(b + 60);
      memcpy(r.object_hash, b + 68, 32);
      return r.mode < OBJECT_GET_MODE_LIMIT && b[35] == 0 && zero_bytes(b + 100, 4) && trailing == r.returned_length;
    }
    case OBJECT_CMD_CAPABILITIES: {
      ObjectCapsReply& r = out->caps;
      r.first_value = be_get16(b + 16);
      r.protocol_min = be_get16(b + 18);
      r.protocol_max = be_get16(b + 20);
      r.offer = be_get16(b + 22);
      r.features = be_get32(b + 24);
      r.preferred_chunk_bytes = be_get32(b + 28);
      r.max_chunk_bytes = be_get32(b + 32);
      r.max_get_range = be_get32(b + 36);
      r.max_active_transfers = be_get32(b + 40);
      r.max_parallel = be_get16(b + 44);
      r.class_count = be_get16(b + 46);
      r.max_object_bytes = be_get64(b + 48);
      r.server_time = be_get64(b + 56);
      r.valid_until = be_get64(b + 64);
      r.payment_mode = be_get16(b + 72);
      return r.offer <= 1 && r.features < OBJECT_CAPS_FEATURE_LIMIT && r.class_count <= OBJECT_CAPS_MAX_CLASSES &&
             zero_bytes(b + 74, 6) && trailing == (size_t)r.class_count * OBJECT_CAPS_CLASS_SIZE;
    }
    case OBJECT_CMD_DELETE: {
      ObjectDeleteReply& r = out->del;
      memcpy(r.object_id, b + 16, 16);
      r.file_type = b[32];
      r.object_state = b[33];
      r.generation = be_get64(b + 40);
      r.deleted_at = be_get64(b + 48);
      return zero_bytes(b + 34, 6) && zero_bytes(b + 56, 8) && trailing == 0;
    }
  }
  return false;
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
  if (rc == RESULT_SUCCESS) {
    CoinRecord owner;
    memset(&owner, 0, sizeof owner);
    owner.denomination = ctx->identity.denomination;
    owner.serial_number = ctx->identity.serial_number;
    memcpy(owner.an, ctx->identity.an, sizeof owner.an);
    char data_dir[PLATFORM_DATA_DIR_SIZE];
    platform_data_dir(data_dir);
    rc = session_cache_open(data_dir, &owner, true, owner_text, &cache);
    crypto_wipe(&owner, sizeof owner);
  }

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

namespace {

// Reads the command's request fields (the body holds at least the fixed
// length) and tells whether a reserved byte is set.
bool read_request_fields(uint8_t command, const uint8_t* b, ObjectRequest* r) {
  switch (command) {
    case OBJECT_CMD_BEGIN: {
      ObjectBeginRequest& o = r->begin;
      memcpy(o.transfer_id, b + 16, 16);
      memcpy(o.object_id, b + 32, 16);
      memcpy(o.locker_code, b + 48, 16);
      o.file_type = b[64];
      o.requested_retention = be_get64(b + 65);
      o.hash_algorithm = b[73];
      o.operation = b[74];
      o.requested_storage_class = be_get16(b + 75);
      o.reserved = b[77];
      o.preferred_chunk = be_get32(b + 84);
      o.total_size = be_get64(b + 88);
      o.expected_generation = be_get64(b + 96);
      o.target_generation = be_get64(b + 104);
      memcpy(o.object_hash, b + 112, 32);
      return !zero_bytes(b + 77, 7);
    }
    case OBJECT_CMD_PUT_RANGE: {
      ObjectPutRangeRequest& o = r->put_range;
      memcpy(o.transfer_id, b + 16, 16);
      o.range_offset = be_get64(b + 32);
      o.range_length = be_get32(b + 40);
      o.hash_algorithm = b[44];
      memcpy(o.range_hash, b + 48, 32);
      return !zero_bytes(b + 45, 3);
    }
    case OBJECT_CMD_TRANSFER_STATUS: {
      ObjectStatusRequest& o = r->status;
      memcpy(o.transfer_id, b + 16, 16);
      o.cursor = be_get64(b + 32);
      o.list_kind = b[40];
      o.max_extents = be_get16(b + 42);
      return b[41] != 0 || !zero_bytes(b + 44, 4);
    }
    case OBJECT_CMD_COMMIT: {
      ObjectCommitRequest& o = r->commit;
      memcpy(o.transfer_id, b + 16, 16);
      o.total_size = be_get64(b + 32);
      o.hash_algorithm = b[40];
      o.async = b[41];
      memcpy(o.object_hash, b + 48, 32);
      return !zero_bytes(b + 42, 6);
    }
    case OBJECT_CMD_ABORT:
      memcpy(r->abort.transfer_id, b + 16, 16);
      return false;
    case OBJECT_CMD_INFO:
      memcpy(r->info.object_id, b + 16, 16);
      r->info.file_type = b[32];
      r->info.generation = be_get64(b + 40);
      return !zero_bytes(b + 33, 7);
    case OBJECT_CMD_GET_RANGE: {
      ObjectGetRangeRequest& o = r->get_range;
      memcpy(o.object_id, b + 16, 16);
      o.file_type = b[32];
      o.mode = b[33];  // reserved for the server as well
      o.generation = be_get64(b + 40);
      o.range_offset = be_get64(b + 48);
      o.range_length = be_get32(b + 56);
      return !zero_bytes(b + 33, 7) || !zero_bytes(b + 60, 4);
    }
    case OBJECT_CMD_DELETE: {
      ObjectDeleteRequest& o = r->del;
      memcpy(o.object_id, b + 16, 16);
      o.file_type = b[32];
      o.expected_generation = be_get64(b + 40);
      o.tombstone_generation = be_get64(b + 48);
      return !zero_bytes(b + 33, 7);
    }
    default:
      return false;
  }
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

// Writes the reply fields into a zeroed fixed part.
void put_reply_fields(uint8_t command, const ObjectReply* reply, uint8_t* o) {
  switch (command) {
    case OBJECT_CMD_BEGIN: {
      const ObjectBeginReply& r = reply->begin;
      memcpy(o + 16, r.transfer_id, 16);
      be_put32(o + 32, r.accepted_chunk);
      be_put16(o + 36, r.max_parallel);
      be_put16(o + 38, r.storage_class);
      o[40] = r.hash_algorithm;
      o[41] = r.operation;
      be_put64(o + 42, r.expires_at);
      be_put64(o + 50, r.expected_generation);
      be_put64(o + 58, r.target_generation);
      be_put64(o + 66, r.accepted_retention);
      break;
    }
    case OBJECT_CMD_PUT_RANGE: {
      const ObjectPutRangeReply& r = reply->put_range;
      memcpy(o + 16, r.transfer_id, 16);
      be_put64(o + 32, r.range_offset);
      be_put32(o + 40, r.range_length);
      be_put32(o + 44, r.complete);
      be_put64(o + 48, r.received_bytes);
      break;
    }
    case OBJECT_CMD_TRANSFER_STATUS: {
      const ObjectStatusReply& r = reply->status;
      memcpy(o + 16, r.transfer_id, 16);
      o[32] = r.upload_state;
      o[33] = r.list_kind;
      be_put16(o + 34, r.more);
      be_put64(o + 36, r.target_generation);
      be_put64(o + 44, r.total_size);
      be_put64(o + 52, r.received_bytes);
      be_put64(o + 60, r.next_cursor);
      be_put16(o + 68, r.count);
      break;
    }
    case OBJECT_CMD_COMMIT: {
      const ObjectCommitReply& r = reply->commit;
      memcpy(o + 16, r.object_id, 16);
      o[32] = r.file_type;
      o[33] = r.object_state;
      be_put16(o + 34, r.storage_class);
      be_put64(o + 36, r.generation);
      be_put64(o + 44, r.size);
      o[52] = r.hash_algorithm;
      memcpy(o + 56, r.object_hash, 32);
      be_put64(o + 88, r.commit_time);
      break;
    }
    case OBJECT_CMD_ABORT:
      memcpy(o + 16, reply->abort.transfer_id, 16);
      o[32] = reply->abort.upload_state;
      break;
    case OBJECT_CMD_INFO: {
      const ObjectInfoReply& r = reply->info;
      memcpy(o + 16, r.object_id, 16);
      o[32] = r.file_type;
      o[33] = r.object_state;
      be_put16(o + 34, r.storage_class);
      o[36] = r.hash_algorithm;
      o[37] = r.server_byte;
      be_put16(o + 38, r.server_flag);
      be_put64(o + 40, r.generation);
      be_put64(o + 48, r.size);
      be_put32(o + 56, r.max_range);
      be_put64(o + 64, r.commit_time);
      be_put64(o + 72, r.expires_at);
      memcpy(o + 80, r.object_hash, 32);
      break;
    }
    case OBJECT_CMD_GET_RANGE: {
      const ObjectGetRangeReply& r = reply->get_range;
      memcpy(o + 16, r.object_id, 16);
      o[32] = r.file_type;
      o[33] = r.mode;
      o[34] = r.hash_algorithm;
      be_put64(o + 36, r.generation);
      be_put64(o + 44, r.range_offset);
      be_put32(o + 52, r.returned_length);
      be_put32(o + 56, r.max_range);
      be_put64(o + 60, r.object_size);
      memcpy(o + 68, r.object_hash, 32);
      break;
    }
    case OBJECT_CMD_CAPABILITIES: {
      const ObjectCapsReply& r = reply->caps;
      be_put16(o + 16, r.first_value);
      be_put16(o + 18, r.protocol_min);
      be_put16(o + 20, r.protocol_max);
      be_put16(o + 22, r.offer);
      be_put32(o + 24, r.features);
      be_put32(o + 28, r.preferred_chunk_bytes);
      be_put32(o + 32, r.max_chunk_bytes);
      be_put32(o + 36, r.max_get_range);
      be_put32(o + 40, r.max_active_transfers);
      be_put16(o + 44, r.max_parallel);
      be_put16(o + 46, r.class_count);
      be_put64(o + 48, r.max_object_bytes);
      be_put64(o + 56, r.server_time);
      be_put64(o + 64, r.valid_until);
      be_put16(o + 72, r.payment_mode);
      break;
    }
    case OBJECT_CMD_DELETE: {
      const ObjectDeleteReply& r = reply->del;
      memcpy(o + 16, r.object_id, 16);
      o[32] = r.file_type;
      o[33] = r.object_state;
      be_put64(o + 40, r.generation);
      be_put64(o + 48, r.deleted_at);
      break;
    }
    default:
      break;
  }
}

}  // namespace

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
  if (out->flag > 1 || !zero_bytes(e + 40, 24)) return RESULT_ERROR;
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
      !zero_bytes(in + 68, 4)) {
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
  if (zero_bytes(request + 8, 8)) request[15] = 1;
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
  if (zero_bytes(v6, 15) && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;             // fe80::/10
  if ((v6[0] & 0xFE) == 0xFC) return true;                              // fc00::/7
  return false;
}
