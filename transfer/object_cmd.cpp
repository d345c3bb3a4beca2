// The sending side of the object commands: one command to a node through the
// executor or to a content server over its journalled session, the reply
// checked against the request, and the session's journal names and lanes.
// The bodies themselves are transfer/object_codec.cpp's.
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
  // Bytes 0 to 7 stay zero. The identity follows: coin id in 8 and 9, denomination in 10, serial
  // in 11 to 14, mode in 15 and the 16-byte AN of the addressed node in 16 to 31. The encoded
  // request starts right after.
  NODE_PREFIX_SIZE = 32,
  NODE_PREFIX_COIN_ID = 8,  // 16-bit, the value 6
  NODE_PREFIX_DENOMINATION = 10,
  NODE_PREFIX_SERIAL = 11,  // 32-bit
  NODE_PREFIX_MODE = 15,
  NODE_PREFIX_AN = 16,
};
enum : uint16_t { NODE_PREFIX_COIN_ID_VALUE = 6 };

// Used as a printf format by the session path, which fills in the CoreResult; it must keep exactly
// one int conversion.
const char* const kUnresolvedText = "Type-9 request unresolved (%d); retain the durable transfer for recovery.";
const char* const kKeysUnregisteredText = "The Ombrix server's keys are not registered on the KALDU (JKX status 212).";

// Session path.
enum : int32_t { SESSION_DEFAULT_TIMEOUT_MS = 5000 };
enum : size_t {
  SESSION_PROBE_SIZE = 48,      // a TRANSFER_STATUS or INFO request
  SESSION_KEY_TEXT_SIZE = 160,  // journal names (at most 128 characters used)
  SESSION_OWNER_TEXT_SIZE = 80,
};

// Text longer than the error field is cut, not refused.
void set_error(ObjectCommandResult* result, const char* text) {
  str_copy_trunc(result->error, text, sizeof result->error);
}

// Frees the payload of an earlier command, so data pointers taken from that result end here. The
// tag is set again because object_command_send refuses a result without it and object_result_free
// would not free its payload.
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
      // Widened to 64 bits before multiplying, so a large max_extents cannot wrap and yield too
      // small a limit.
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
  const char* name = object_command_name(command);
  const uint16_t request_length = object_request_length(command);
  // The largest reply this request can draw: fixed part, trailing bytes and frame. A GET_RANGE of
  // 1048576 bytes allows that many on top of the other two. A request whose answer could exceed
  // the maximum is refused before anything is allocated or sent.
  const uint64_t limit =
      (uint64_t)object_reply_length(command) + trailing_allowance(command, request) + OBJECT_REPLY_FRAME_OVERHEAD;
  if (limit > OBJECT_NODE_REPLY_MAX) return RESULT_INVALID_PARAM;

  // Identity prefix, fixed request and range data are sent as one block, in that order.
  const size_t body_length = NODE_PREFIX_SIZE + (size_t)request_length + data_length;
  // Only the prefix and the fixed request are zeroed: the range data is
  // copied over the rest.
  uint8_t* body = (uint8_t*)malloc(body_length);
  if (!body) return RESULT_MEMORY_ERROR;
  memset(body, 0, NODE_PREFIX_SIZE + (size_t)request_length);
  be_put16(body + NODE_PREFIX_COIN_ID, NODE_PREFIX_COIN_ID_VALUE);
  body[NODE_PREFIX_DENOMINATION] = (uint8_t)ctx->identity.denomination;
  be_put32(body + NODE_PREFIX_SERIAL, ctx->identity.serial_number);
  body[NODE_PREFIX_MODE] = ctx->mode_byte;
  // Only the AN belonging to this node is put in. Since the body now holds it, the early exits
  // below wipe the buffer before freeing it.
  memcpy(body + NODE_PREFIX_AN, ctx->identity.an[node], 16);
  if (object_request_encode(command, request, body + NODE_PREFIX_SIZE, request_length) != RESULT_SUCCESS) {
    crypto_wipe(body, body_length);
    free(body);
    return RESULT_INVALID_PARAM;
  }
  if (data_length) memcpy(body + NODE_PREFIX_SIZE + request_length, data, data_length);

  ExecutorOptions options;
  executor_options_init(&options);
  options.mode = EXECUTOR_MODE_SERIAL;
  options.header_version = 1;
  // A context timeout of 0 selects the policy's value for object transfers.
  options.timeout_ms = ctx->timeout_ms ? ctx->timeout_ms : policy_timeout_ms(POLICY_OP_OMBRIX_TRANSFER);
  options.response_limit = limit;
  options.transport = transport;
  EncryptionKeyCoin key_copy;
  CoreResult rc = mail_encryption_key_apply(&ctx->key_coin, &options, &key_copy);
  encryption_key_result_clear(&key_copy);
  // When the key cannot be applied the command is not sent at all, and the caller gets
  // RESULT_INVALID_PARAM whatever the cause was.
  if (rc != RESULT_SUCCESS) {
    executor_options_refuse_encryption(&options);
    crypto_wipe(body, body_length);
    free(body);
    return RESULT_INVALID_PARAM;
  }

  log_debug(LOG_CMD, "Ombrix %s: sending command %u to KALDU %2u (%zu body bytes)", name, (unsigned)command,
            (unsigned)node, body_length);
  NodeResult nr;
  // The body is passed by address, and this function neither reads nor frees it afterwards,
  // whatever the outcome.
  rc = executor_run_single_buffers(node, OBJECT_GROUP, command, &body, body_length, &options, &nr);
  executor_options_refuse_encryption(&options);  // wipes the per-node keys

  // Copied before `rc` is looked at, so the caller can see whether the request was sent, timed out
  // or got a status even when the call fails. It must also come before `nr` is released.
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
  // Two kinds of missing answer are kept apart: here nothing usable came back, while below a reply
  // did arrive but failed its signature check and gives RESULT_HELPER_REJECTED.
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

  // A rejection is a completed exchange: the function returns RESULT_SUCCESS with `success` false,
  // and the caller has to look at `status`. A rejection that carries a body breaks the protocol
  // and is an error.
  if (!result->success) {
    if (resp.body_len > 0) {
      set_error(result, "Ombrix Object Transfer error response has a body");
      executor_result_release(&nr);
      return RESULT_ERROR;
    }
    executor_result_release(&nr);
    // A commit still being verified is an expected answer, so it is logged quietly. `success`
    // stays false, which tells the caller that the upload is not finished.
    if (command == OBJECT_CMD_COMMIT && nr.status == OBJECT_STATUS_VERIFYING) {
      log_debug(LOG_CMD,
                "Ombrix %s: KALDU %2u accepted the commit and is still verifying it (246); polling transfer status",
                name, (unsigned)node);
      return RESULT_SUCCESS;
    }
    // Absent or uncommitted objects are ordinary answers to a query, so they do not raise a
    // warning.
    const int level =
        nr.status == OBJECT_STATUS_NOT_FOUND || nr.status == OBJECT_STATUS_NOT_COMMITTED ? LOG_DEBUG : LOG_WARN;
    log_write(level, LOG_CMD, "Ombrix %s: KALDU %2u rejected request (status=%u)", name, (unsigned)node,
              (unsigned)nr.status);
    return RESULT_SUCCESS;
  }

  rc = object_reply_decode(command, resp.body, resp.body_len, &result->reply);
  if (rc != RESULT_SUCCESS) {
    // Clears fields a failed decode may have filled, so the caller does not take them for an
    // answer.
    memset(&result->reply, 0, sizeof result->reply);
    set_error(result, "Ombrix Object Transfer response body is invalid");
    log_error(LOG_CMD, "Ombrix %s: invalid response body from KALDU %2u", name, (unsigned)node);
    executor_result_release(&nr);
    return rc;
  }
  // Ties the answer to this very request. The decoded reply is cleared because its data pointer
  // leads into a body that is about to be released.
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
    // Without this the release below would free the bytes that result->data points to.
    resp.body = nullptr;
    resp.body_len = 0;
    executor_result_release(&nr);
  } else {
    // With no data the body is released, so a pointer into it must not be left behind.
    result->reply.data = nullptr;
    executor_result_release(&nr);
  }
  log_debug(LOG_CMD, "Ombrix %s: KALDU %2u accepted request (status=%u, data=%zu)", name, (unsigned)node,
            (unsigned)result->status, result->data_length);
  return RESULT_SUCCESS;
}

// One exchange on the session cache, as session_cache_exchange reports it.
struct SessionOutcome {
  // `code` tells how the call went and `pending` whether an answer came; `status` counts only when
  // `pending` is SESSION_PENDING_ANSWERED. The outcome owns `reply`.
  CoreResult code;
  int32_t pending;
  int32_t status;
  uint8_t* reply;
  size_t reply_length;
};

// Must run on fresh memory before session_exchange or outcome_release, since both free `reply`.
// The status of -1 lies outside the byte range of a server's status.
void outcome_init(SessionOutcome* o) {
  o->code = RESULT_SUCCESS;
  o->pending = SESSION_PENDING_NOT_SENT;
  o->status = -1;
  o->reply = nullptr;
  o->reply_length = 0;
}

// Wipes the reply before freeing it, then returns to the initial state, so a second release does
// nothing and the outcome can be used again.
void outcome_release(SessionOutcome* o) {
  if (o->reply) {
    crypto_wipe(o->reply, o->reply_length);
    free(o->reply);
  }
  outcome_init(o);
}

void session_exchange(SessionCache* cache, const ServerEndpoint* endpoint, const char* name, bool resume_only,
                      uint8_t command, const uint8_t* request, size_t length, int32_t timeout, SessionOutcome* out) {
  // The previous outcome is dropped first, which lets session_reconcile send a request again into
  // the outcome it already holds. `out` must not supply the request bytes, as its reply is freed
  // before the sending.
  outcome_release(out);
  out->code = session_cache_exchange(cache, endpoint, name, resume_only, OBJECT_GROUP, command, request, length,
                                     timeout, &out->pending, &out->status, &out->reply, &out->reply_length);
}

// A status probe: the encoded 48-byte request, its journal name and the
// outcome of sending it.
struct SessionProbe {
  // Bytes and name are kept after sending because session_cache_allow_retry takes them as the
  // evidence for a retry.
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
  // The caller must have initialised probe->outcome. The request is zeroed first, so fields the
  // chosen command does not set go out as 0.
  probe->command = command;
  memset(&probe->request, 0, sizeof probe->request);
  // A random id of 0 is drawn again, so a probe's id differs from a field left unset.
  do {
    crypto_random_fill(&probe->request.request_id, sizeof probe->request.request_id);
  } while (probe->request.request_id == 0);
  if (command == OBJECT_CMD_TRANSFER_STATUS) {
    memcpy(probe->request.status.transfer_id, id16, 16);
    probe->request.status.list_kind = OBJECT_LIST_MISSING;
    // The upload's state is what matters here, so a single extent is enough.
    probe->request.status.max_extents = 1;
  } else {
    memcpy(probe->request.info.object_id, id16, 16);
    probe->request.info.file_type = file_type;
  }
  // The name follows the random id, which keeps a new probe from being matched with the journal
  // entry of an older one: id 0x2a gives "reconcile:000000000000002a".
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
  // Decoding alone is not enough: an answer that repeats another request id is refused, so it
  // cannot count as proof for a retry.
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
  // If memory runs out, `first` is left as it was and the caller reports that outcome. Both
  // outcomes are initialised at once because both are released at the end, even when the second
  // probe is never sent.
  SessionProbe* probe = (SessionProbe*)calloc(2, sizeof(SessionProbe));
  if (!probe) return;
  outcome_init(&probe[0].outcome);
  outcome_init(&probe[1].outcome);
  // Points to the probe whose answer permits a retry. While it is null nothing is sent again.
  const SessionProbe* proof = nullptr;
  ObjectReply reply;
  if (command == OBJECT_CMD_DELETE) {
    const ObjectDeleteRequest& d = request->del;
    send_probe(cache, endpoint, OBJECT_CMD_INFO, d.object_id, d.file_type, timeout, &probe[0]);
    // The object still stored at the expected generation shows that the delete has not taken
    // place. With an expected generation of 7, an INFO reporting 7 permits the retry and one
    // reporting 8 does not. An expected generation of 0 gives nothing to compare and is refused.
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
    // A readable status of this same transfer is proof enough, provided its state does not go
    // beyond OBJECT_UPLOAD_COMMITTED.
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
      // Two answers are needed for this case: the transfer is unknown and the object is absent. A
      // not-found status that carries a body is not accepted.
      if (i.code == RESULT_SUCCESS && i.pending == SESSION_PENDING_ANSWERED && i.status == OBJECT_STATUS_NOT_FOUND &&
          i.reply_length == 0) {
        proof = &probe[1];
      }
    }
  }
  // The request goes out again only after the cache has accepted the proof for this journal name.
  // It uses the same bytes and name, so the server sees the same request id as before.
  if (proof && session_cache_allow_retry(cache, endpoint, name, proof->name, proof->command, proof->bytes,
                                         sizeof proof->bytes) == RESULT_SUCCESS) {
    session_exchange(cache, endpoint, name, false, command, bytes, length, timeout, first);
  }
  outcome_release(&probe[0].outcome);
  outcome_release(&probe[1].outcome);
  // The outcomes are released first, since the wipe would erase the pointers to their replies.
  crypto_wipe(probe, 2 * sizeof(SessionProbe));
  free(probe);
}

// The session cache of one lane (`owner_text`), keyed by the context's
// identity coin. The caller closes it.
CoreResult open_session_cache(const ObjectCommandContext* ctx, const char* owner_text, SessionCache** out) {
  // The cache wants a CoinRecord, so a temporary one is filled with the identity and all its ANs.
  // It is wiped as soon as the cache has been opened or refused.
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
  const uint16_t request_length = object_request_length(command);
  const ServerEndpoint* endpoint = ctx->endpoint;
  const bool journalled = object_command_journalled(command);
  // Marks the result as coming from a content server, with no node behind it.
  result->node_index = ENDPOINT_NO_NODE;

  // A tell names servers chosen by its sender: keep those off this
  // machine's and the local network's addresses unless the user allowed it.
  if (!object_session_endpoint_allowed(endpoint)) {
    snprintf(result->error, sizeof result->error, kUnresolvedText, (int)RESULT_PERMISSION_DENIED);
    return RESULT_PERMISSION_DENIED;
  }

  // Unlike the node path there is no identity prefix: the body is the fixed request followed by
  // the range data.
  const size_t length = (size_t)request_length + data_length;
  uint8_t* bytes = (uint8_t*)malloc(length);
  if (!bytes) return RESULT_MEMORY_ERROR;
  if (object_request_encode(command, request, bytes, request_length) != RESULT_SUCCESS) {
    free(bytes);
    return RESULT_INVALID_PARAM;
  }
  if (data_length) memcpy(bytes + request_length, data, data_length);

  uint8_t digest[32];
  char name[SESSION_KEY_TEXT_SIZE];
  char owner_text[SESSION_OWNER_TEXT_SIZE];
  // Runs before sending because it may rewrite the request id inside `bytes`. The journal name and
  // the lane both follow from the digest, so repeating a journalled request leads back to the same
  // entry in the same cache.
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
    // Exchanges the lane left open are recovered first. If that fails, this request is not sent
    // and the recovery's code becomes the result.
    outcome.code = session_cache_recover(cache, endpoint, timeout);
    if (outcome.code == RESULT_SUCCESS) {
      // While recovering, a journalled command may only resume what its journal holds; commands
      // that are not journalled are simply sent.
      session_exchange(cache, endpoint, name, journalled && ctx->recovering, command, bytes, length, timeout, &outcome);
    }
    // The outcome is open in two cases: nothing was there to resume, or an answer came with a
    // status other than OBJECT_STATUS_SUCCESS. For journalled commands the server is then asked
    // what really happened.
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
  // The request id has been read out above, so the buffer can go before the reply is checked.
  crypto_wipe(bytes, length);
  free(bytes);
  if (cache) session_cache_close(cache);

  // `answered` needs both a successful call and a reply; without them the result's status is 0
  // instead of the outcome's -1 squeezed into a byte.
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
    // A foreign request id gives RESULT_CORRUPT_FILE here, while the node path reports the same
    // mismatch as RESULT_ERROR. Callers that compare codes must allow for both.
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
      // Also removes data pointers into the reply, which is released just below.
      memset(&result->reply, 0, sizeof result->reply);
    }
  } else if (rc == RESULT_SUCCESS && outcome.reply_length > 0) {
    rc = RESULT_CORRUPT_FILE;  // a rejection carries no body
  }
  // A reply handed over to the result has been set to null above, so this frees only what nobody
  // took.
  outcome_release(&outcome);
  if (rc == RESULT_KEYS_UNREGISTERED) {
    set_error(result, kKeysUnregisteredText);
  } else if (rc != RESULT_SUCCESS) {
    snprintf(result->error, sizeof result->error, kUnresolvedText, (int)rc);
  }
  return rc;
}

}  // namespace

// Clears the journal of an upload the server has lost. The server is asked first, and entries are
// dropped only when it answers OBJECT_STATUS_TRANSFER_NOT_FOUND; another answer gives RESULT_BUSY
// and leaves the journal alone. The context needs a server endpoint and an owner, because the
// owner begins the journal names.
CoreResult object_session_forget_lost_upload(const ObjectCommandContext* ctx, const uint8_t transfer_id[16]) {
  if (!ctx || !transfer_id || !ctx->endpoint || ctx->endpoint->kind != ENDPOINT_KIND_SERVER || !ctx->owner[0])
    return RESULT_INVALID_PARAM;
  char owner_text[SESSION_OWNER_TEXT_SIZE];
  SessionCache* cache = nullptr;
  // Lane 0 serves twice: the probe travels over it, and the loop below begins with its journal.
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
  // The range 0 to 16 mirrors object_session_lane and has to change with it. The first failure
  // ends the loop; entries already forgotten in earlier lanes stay forgotten.
  for (int lane = 0; lane <= 16 && rc == RESULT_SUCCESS; lane++) {
    if (lane > 0) {
      session_cache_close(cache);
      // Cleared so that a failure before the next cache is open does not close the old one a
      // second time.
      cache = nullptr;
      rc = object_session_owner(ctx->endpoint, lane, owner_text, sizeof owner_text);
      if (rc == RESULT_SUCCESS) rc = open_session_cache(ctx, owner_text, &cache);
      if (rc != RESULT_SUCCESS) break;
    }
    // This is the beginning of the names made by object_session_journal_key, without the digest,
    // so it covers the command's requests whatever their content. The final colon keeps command 1
    // from matching 12.
    snprintf(prefix, sizeof prefix, "%s:%u:", ctx->owner, (unsigned)(lane == 0 ? OBJECT_CMD_BEGIN : OBJECT_CMD_PUT_RANGE));
    rc = session_cache_forget_accepted(cache, prefix);
  }
  if (cache) session_cache_close(cache);
  return rc;
}

// Needed before the first send: object_command_send refuses a result whose tag is not set.
void object_result_init(ObjectCommandResult* result) {
  if (!result) return;
  memset(result, 0, sizeof *result);
  result->tag = OBJECT_RESULT_TAG;
}

// The payload is freed only when the tag shows that the structure was initialised; otherwise the
// pointer could be stray memory. The tag is erased too, so object_result_init must run again
// before the result is reused.
void object_result_free(ObjectCommandResult* result) {
  if (!result) return;
  if (result->tag == OBJECT_RESULT_TAG) free(result->payload);
  memset(result, 0, sizeof *result);
}

// Checks the arguments, then picks the path: a server endpoint goes over the session, where node
// index, transport and key coin are not used, and the rest goes to one node. The result is cleared
// only after the checks, so a refused call leaves the previous answer intact. RESULT_SUCCESS can
// still mean a rejection, which shows in `success` and `status`.
CoreResult object_command_send(const ObjectCommandContext* context, uint8_t command, const ObjectRequest* request,
                               const uint8_t* data, size_t data_length, int node_index, const TransportOps* transport,
                               ObjectCommandResult* result) {
  if (!context || !request || !result || !object_command_known(command) || result->tag != OBJECT_RESULT_TAG)
    return RESULT_INVALID_PARAM;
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
    // The owner is required because the journal names of this transfer begin with it.
    if (context->owner[0] == '\0' || !endpoint_is_sendable(context->endpoint)) return RESULT_INVALID_PARAM;
    if ((uint64_t)object_request_length(command) + data_length > OBJECT_SESSION_REQUEST_MAX)
      return RESULT_INVALID_PARAM;
    if (!object_request_valid(command, request)) return RESULT_INVALID_PARAM;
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

// This and the wrappers after it only fix the command, so the checks and result rules of
// object_command_send hold for them.
CoreResult object_cmd_begin(const ObjectCommandContext* c, const ObjectRequest* r, int node, const TransportOps* t,
                            ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_BEGIN, r, nullptr, 0, node, t, out);
}

// The one wrapper that passes data: data_length must equal the request's range_length, or the call
// is refused.
CoreResult object_cmd_put_range(const ObjectCommandContext* c, const ObjectRequest* r, const uint8_t* data,
                                size_t data_length, int node, const TransportOps* t, ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_PUT_RANGE, r, data, data_length, node, t, out);
}

CoreResult object_cmd_transfer_status(const ObjectCommandContext* c, const ObjectRequest* r, int node,
                                      const TransportOps* t, ObjectCommandResult* out) {
  return object_command_send(c, OBJECT_CMD_TRANSFER_STATUS, r, nullptr, 0, node, t, out);
}

// Sent to a node, RESULT_SUCCESS with OBJECT_STATUS_VERIFYING means the commit was taken but is
// not done; ask again with object_cmd_transfer_status.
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

// The bytes arrive in out->data, which points into a payload owned by `out`. They last until `out`
// is used for another command or freed.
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

// Makes a journalled request recognisable by its content: the id in bytes 8 to 15 is zeroed, the
// whole request is hashed, and the first 8 digest bytes become the id. The caller's id therefore
// has no influence, and equal content yields equal ids. Other commands keep their id, which then
// counts in the digest. `request` is changed in place, so it must be called before the bytes are
// sent.
CoreResult object_session_request_identity(uint8_t command, uint8_t* request, size_t length, uint8_t digest_out[32]) {
  if (!object_command_known(command) || !request || !digest_out || length < OBJECT_HEAD_SIZE)
    return RESULT_INVALID_PARAM;
  if (!object_command_journalled(command)) return crypto_sha256(request, length, digest_out);
  memset(request + 8, 0, 8);
  CoreResult rc = crypto_sha256(request, length, digest_out);
  if (rc != RESULT_SUCCESS) return rc;
  memcpy(request + 8, digest_out, 8);
  // An id of 0 is avoided: if the first 8 digest bytes are all zero, the last one is set and the
  // id reads as 1.
  if (bytes_all_zero(request + 8, 8)) request[15] = 1;
  return RESULT_SUCCESS;
}

// Builds "owner:command:digest" with 64 hex digits. With a three-digit command that is 69
// characters besides the owner, so a 160-byte buffer takes owners of up to 90 characters.
CoreResult object_session_journal_key(const char* owner, uint8_t command, const uint8_t digest[32], char* out,
                                      size_t size) {
  if (!owner || !digest || !out || size == 0) return RESULT_INVALID_PARAM;
  char hex[65];
  // Each step writes two digits and a terminator, which the next step overwrites; the last
  // terminator lands in hex[64].
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  const int n = snprintf(out, size, "%s:%u:%s", owner, (unsigned)command, hex);
  // A name that does not fit is refused, not cut: shortened names could make different requests
  // share one journal entry.
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// Spreads range commands over lanes 1 to 16 by the low four bits of the digest and leaves the rest
// on lane 0. A first byte of 0x3A gives 10 + 1, lane 11. The same request always gets the same
// lane, which is how its journal entry is found again.
int object_session_lane(uint8_t command, const uint8_t digest[32]) {
  if (!digest) return 0;
  if (command == OBJECT_CMD_PUT_RANGE || command == OBJECT_CMD_GET_RANGE) return (digest[0] & 0x0F) + 1;
  return 0;
}

// The address check concerns only endpoints of source ENDPOINT_SOURCE_STORED_TARGET, and the
// user's setting lifts it. A null endpoint is refused.
bool object_session_endpoint_allowed(const ServerEndpoint* endpoint) {
  if (!endpoint) return false;
  if (endpoint->source != ENDPOINT_SOURCE_STORED_TARGET || core_settings_allow_private_content_servers()) return true;
  return !object_address_is_private(endpoint->literal);
}

// Names a session cache by the SHA-256 of the server's id, address, port and key id, followed by
// the lane. A change in one of them leads to another cache, as does another lane. The text takes
// 64 digits, a colon and the lane, so lanes up to 16 fit in 80 bytes.
CoreResult object_session_owner(const ServerEndpoint* endpoint, int lane, char* out, size_t size) {
  if (!endpoint || !out || size == 0 || lane < 0) return RESULT_INVALID_PARAM;
  // Fixed layout: id in bytes 0 to 15, address text in 16 to 79, port in 80 and 81, key id in 82
  // and 83. Changing it would rename the caches and leave existing journals unfound.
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
  // For 172.16/12 the mask keeps the upper four bits of the second byte: 31 & 0xF0 is 16 and
  // matches, 32 & 0xF0 is 32 and does not.
  return a[0] == 127 || a[0] == 10 || a[0] == 0 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
         (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254);
}

// Whether a content server at this numeric address may be reached when it
// came from a tell. Anything that is not a numeric address is refused too.
bool object_address_is_private(const char* literal) {
  if (literal == nullptr) return true;
  uint8_t v4[4];
  // IPv4 is tried first. Text that neither family can parse, such as a host name, ends as private
  // and is thereby refused.
  if (inet_pton(AF_INET, literal, v4) == 1) return ipv4_private(v4);
  uint8_t v6[16];
  if (inet_pton(AF_INET6, literal, v6) != 1) return true;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(v6, kMapped, 12) == 0) return ipv4_private(v6 + 12);       // ::ffff:a.b.c.d
  if (bytes_all_zero(v6, 15) && (v6[15] == 0 || v6[15] == 1)) return true;  // :: and ::1
  // The mask compares ten bits, so second bytes from 0x80 to 0xBF match: fe9a:: is link-local,
  // fec0:: is not caught here.
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return true;             // fe80::/10
  if ((v6[0] & 0xFE) == 0xFC) return true;                              // fc00::/7
  return false;
}
