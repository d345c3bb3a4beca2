/*
 * Checks a tell context, builds its request body and sends it to one beacon node, or to the pair
 * 11 and 14 until one accepts or a verdict rules out the other. tell_send_to_beacon puts the
 * node's authenticity number into the context and calls tell_request_send, which validates the
 * context and runs the executor for that single node. The executor calls back tell_request_build
 * with the same context, so the number must be in place before the run. A return code tells
 * whether a request ran; whether the beacon took the tell stands only in the verdict.
 */
#include "mail/tell_send.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "core/executor.h"
#include "core/log.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "mail/mailreq_check.h"
#include "transfer/object_cmd.h"

namespace {

// Records the validation code next to the message. Code 1 means the context itself is unusable,
// code 2 that only a locker is missing, which funding can supply; tell_send_to_beacon treats just
// code 1 as permanent.
CoreResult refuse(const char* label, const char* message, int code, char* buf, size_t size, int* validation_out) {
  if (validation_out) *validation_out = code;
  return mailreq_fail(label, message, buf, size);
}

// The fixed shape of a payment tell: one recipient of kind 0, no servers, no file and no manifest.
// The locker code must be set and repeated in header bytes 30 to 45, while the beacon payment
// locker must be empty. As tell_context_validate refuses an empty beacon payment locker when
// lockers are required, a payment tell passes only with an inbox fee of 0.
bool payment_contract(const TellContext* c) {
  const uint8_t* h = c->header;
  if (c->recipient_count != 1 || c->recipients[0].kind != 0 || c->server_count != 0) return false;
  if (!bytes_all_zero(c->beacon_payment_locker, 16) || bytes_all_zero(c->locker_code, 16)) return false;
  if (memcmp(c->locker_code, h + 30, 16) != 0 || c->file_size != 0) return false;
  if (h[28] != TELL_TYPE_PAYMENT || h[29] != 0 || !bytes_all_zero(h + 46, 4) || h[50] != 2) return false;
  if (!bytes_all_zero(h + 51, 8) || !bytes_all_zero(h + 60, 4)) return false;
  return c->manifest_length == 0;
}

}  // namespace

bool tell_manifest_entry_size_ok(uint8_t entry_size) {
  return entry_size == TELL_MANIFEST_SHORT_ENTRY || entry_size == TELL_MANIFEST_REVISED_ENTRY;
}

// Status 0 counts as success, and it is also the value a verdict holds when no reply came. Callers
// must therefore know that the node answered before they trust this result.
bool tell_status_success(uint8_t status) { return status == 0 || status == 241 || status == 250; }

// 236 and 237 are final for any tell, even without a context. The second group is final only for
// payment tells: a mail tell refused with 168 can be sent again with another locker. 8 and 40 are
// final only with a single recipient; with several, the other node is still tried.
bool tell_status_permanent(uint8_t status, const TellContext* c) {
  if (status == 236 || status == 237) return true;
  if (c && c->tell_type == TELL_TYPE_PAYMENT &&
      (status == 153 || status == 168 || status == 169 || status == 179 || status == 182))
    return true;
  return c && c->recipient_count == 1 && (status == 8 || status == 40);
}

// The first failed check decides the message and the code, so the order matters. The locker checks
// come before those of recipients, servers and manifest: code 2 does not say that the rest of the
// context is valid.
CoreResult tell_context_validate(const char* label, const TellContext* c, bool lockers_required, char* msg, size_t size,
                                 int* validation_out) {
  if (validation_out) *validation_out = TELL_VALID;
  if (!c) return refuse(label, "context is null", 1, msg, size, validation_out);
  if (!c->enc_key) return refuse(label, "encryption key is required", 1, msg, size, validation_out);
  // A fee of 0 is a valid decision, so the amount alone cannot show whether the fee was ever
  // looked up; this flag does.
  if (!c->inbox_fee_known) return refuse(label, "required inbox fee decision is missing", 1, msg, size, validation_out);
  if (c->sender_denomination < -8 || c->sender_denomination > 11)
    return refuse(label, "invalid denomination", 1, msg, size, validation_out);
  if (c->sender_serial_number == 0) return refuse(label, "invalid serial number", 1, msg, size, validation_out);
  if (bytes_all_zero(c->file_guid, 16)) return refuse(label, "file_guid is empty", 1, msg, size, validation_out);
  if (lockers_required) {
    if (bytes_all_zero(c->locker_code, 16)) return refuse(label, "locker_code is empty", 2, msg, size, validation_out);
    if (bytes_all_zero(c->beacon_payment_locker, 16))
      return refuse(label, "beacon_payment_locker is empty", 2, msg, size, validation_out);
  }
  if (c->recipient_count < 1 || c->recipient_count > TELL_MAX_RECIPIENTS)
    return refuse(label, "recipient_count out of range", 1, msg, size, validation_out);
  if (c->tell_type != TELL_TYPE_PAYMENT) {
    if (c->server_count < 1 || c->server_count > TELL_MAX_SERVERS)
      return refuse(label, "server_count out of range", 1, msg, size, validation_out);
  } else {
    if (c->server_count > TELL_MAX_SERVERS)
      return refuse(label, "server_count out of range", 1, msg, size, validation_out);
    if (!payment_contract(c)) return refuse(label, "payment tell contract mismatch", 1, msg, size, validation_out);
  }
  // The range check on recipient_count above keeps this loop inside the recipients array.
  for (int i = 0; i < c->recipient_count; i++) {
    const TellRecipient& r = c->recipients[i];
    if (r.denomination < -8 || r.denomination > 11)
      return refuse(label, "recipient denomination is invalid", 1, msg, size, validation_out);
    if (r.serial_number == 0) return refuse(label, "recipient serial number is invalid", 1, msg, size, validation_out);
    if (r.kind > 4) return refuse(label, "recipient type is invalid", 1, msg, size, validation_out);
  }
  if (c->manifest_length > TELL_MANIFEST_MAX)
    return refuse(label, "notification manifest is too large", 1, msg, size, validation_out);
  // An empty manifest is allowed, and its version, entry size and file count are then not looked
  // at.
  if (c->manifest_length != 0) {
    if (c->manifest_version != 1 || !tell_manifest_entry_size_ok(c->manifest_entry_size))
      return refuse(label, "notification manifest format is invalid", 1, msg, size, validation_out);
    if (c->manifest_file_count < 1 || c->manifest_file_count > 246)
      return refuse(label, "notification file_count is invalid", 1, msg, size, validation_out);
    // The largest product, 246 entries of 72 bytes, is 17712 and fits 16 bits, so the cast cannot
    // make a wrong length match. Two short entries must give exactly 32.
    if (c->manifest_length != (uint16_t)(c->manifest_file_count * c->manifest_entry_size))
      return refuse(label, "notification manifest length mismatch", 1, msg, size, validation_out);
  }
  return RESULT_SUCCESS;
}

// Lays out 80 fixed bytes, 32 per recipient, the 64-byte header, 32 per server and then the
// manifest. One recipient, three servers and two short entries give 144 + 32 + 96 + 32 = 304
// bytes. On success the caller owns the body and releases it with free(); on failure the outputs
// are left untouched.
CoreResult tell_request_build(int node_index, uint8_t** body_out, size_t* length_out, void* user) {
  (void)node_index;
  const auto* c = static_cast<const TellContext*>(user);
  if (!c || !body_out || !length_out) return RESULT_INVALID_PARAM;
  const int n = c->recipient_count, s = c->server_count;
  const size_t manifest = c->manifest_length;
  // The counts are checked again here because they size the allocation and drive the copies below,
  // and this function can be called without tell_context_validate.
  if (n < 1 || n > TELL_MAX_RECIPIENTS || s < 0 || s > TELL_MAX_SERVERS || manifest > TELL_BUILD_MANIFEST_MAX)
    return RESULT_INVALID_PARAM;
  if (c->tell_type == TELL_TYPE_PAYMENT && (s != 0 || manifest != 0)) return RESULT_INVALID_PARAM;
  if (manifest && (c->manifest_version != 1 || !tell_manifest_entry_size_ok(c->manifest_entry_size) ||
                   c->manifest_file_count > 246 || manifest != (size_t)c->manifest_file_count * c->manifest_entry_size))
    return RESULT_INVALID_PARAM;
  const size_t length = TELL_BODY_FIXED + 32u * n + 32u * s + manifest;
  // The zero fill matters: bytes 0 to 7, 52 to 55 and 79, and the last 8 bytes of each recipient
  // entry, are never written below.
  auto* b = static_cast<uint8_t*>(calloc(1, length));
  if (!b) return RESULT_MEMORY_ERROR;
  // Taken once per body, so the fixed part and the header carry the same time. Only the copied
  // header is stamped; the context stays unchanged, and a later attempt gets its own time.
  const uint32_t now = (uint32_t)time(nullptr);
  be_put16(b + 8, 6);
  // A negative denomination goes out as its two's complement byte, for example -8 as 0xF8.
  b[10] = (uint8_t)c->sender_denomination;
  be_put32(b + 11, c->sender_serial_number);
  b[15] = c->request_flag;
  memcpy(b + 16, c->sender_an, 16);
  memcpy(b + 32, c->file_guid, 16);
  be_put32(b + 48, c->file_size);
  be_put32(b + 56, now);
  b[60] = c->tell_type;
  b[61] = (uint8_t)n;
  b[62] = (uint8_t)s;
  memcpy(b + 63, c->beacon_payment_locker, 16);
  for (int i = 0; i < n; i++) {
    uint8_t* r = b + 80 + 32 * i;
    r[0] = c->recipients[i].kind;
    be_put16(r + 1, 6);
    r[3] = (uint8_t)c->recipients[i].denomination;
    be_put32(r + 4, c->recipients[i].serial_number);
    // All recipients get the same locker code; the context holds just one.
    memcpy(r + 8, c->locker_code, 16);
  }
  uint8_t* head = b + 80 + 32 * n;
  memcpy(head, c->header, TELL_HEADER_SIZE);
  be_put32(head + TELL_HEADER_TIME_OFFSET, now);
  // Skips the first 10 bytes of each server item and sends the next 32. The source is
  // servers_copy, so a change to servers alone does not reach the wire.
  for (int j = 0; j < s; j++) memcpy(head + TELL_HEADER_SIZE + 32 * j, c->servers_copy[j].bytes + 10, 32);
  if (manifest) memcpy(head + TELL_HEADER_SIZE + 32 * s, c->manifest, manifest);
  *body_out = b;
  *length_out = length;
  return RESULT_SUCCESS;
}

// RESULT_SUCCESS means only that the request ran: a refusal or a missing answer also returns it,
// with v->accepted false. v->accepted is written on that path alone, so the caller passes a zeroed
// verdict, as tell_send_to_beacon does.
CoreResult tell_request_send(TellContext* c, int node, const TransportOps* transport, TellVerdict* v) {
  if (!c || !v) return RESULT_INVALID_PARAM;
  v->status = 0;
  v->detail[0] = 0;
  v->node = (uint8_t)node;
  // The node later indexes the executor's results, so a bad one must be turned away before
  // anything else.
  if (node < 0 || node > MAILREQ_NODE_MAX) {
    v->validation = TELL_INVALID;
    mailreq_check_kaldu_id("Tell", (uint8_t)(node < 0 ? 255 : node));
    send_text_copy(v->detail, sizeof v->detail, "target KALDU id out of range");
    return RESULT_INVALID_PARAM;
  }
  if (!mailreq_check_recipient_count(c->recipient_count)) {
    v->validation = TELL_INVALID;
    send_text_copy(v->detail, sizeof v->detail, "recipient_count out of range");
    return RESULT_INVALID_PARAM;
  }
  char msg[256] = "";
  int validation = 0;
  // Lockers are demanded only when the decided fee is not 0; a free inbox passes with both locker
  // fields empty.
  if (tell_context_validate("Tell", c, c->inbox_fee_units != 0, msg, sizeof msg, &validation) != RESULT_SUCCESS) {
    v->validation = validation;
    snprintf(v->detail, sizeof v->detail, "local validation failed: %.200s", msg[0] ? msg : "unknown reason");
    return RESULT_INVALID_PARAM;
  }
  v->validation = TELL_VALID;
  log_debug(LOG_CMD, "Tell: target KALDU %2d, %d recipients, file_size=%u", node, c->recipient_count, c->file_size);
  ExecutorOptions options;
  executor_options_init(&options);
  options.mode = EXECUTOR_MODE_SERIAL;
  options.header_version = 1;
  options.timeout_ms = policy_timeout_ms(POLICY_OP_OMBRIX_TELL);
  options.transport = transport;
  options.node_filter[0] = (uint8_t)node;
  options.node_filter_count = 1;
  const auto* key = static_cast<const EncryptionKeyCoin*>(c->enc_key);
  // When the coin is refused, the validation code stays TELL_VALID and the status 0, so
  // tell_send_to_beacon still goes on to the second node.
  if (executor_options_set_coin_material(&options, key->denomination, key->serial_number, key->an, key->found != 0) !=
      RESULT_SUCCESS) {
    executor_options_refuse_encryption(&options);
    return RESULT_INVALID_PARAM;
  }
  auto results = std::make_unique<ExecutorResults>();
  executor_results_init(results.get());
  CoreResult rc = executor_run(TELL_GROUP, TELL_COMMAND, &tell_request_build, c, &options, results.get());
  executor_options_refuse_encryption(&options);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Tell KALDU %2d: failed (res=%d, success=%d)", node, rc, 0);
    executor_results_release(results.get());
    return rc;
  }
  const NodeResult& r = results->nodes[node];
  send_text_copy(v->detail, sizeof v->detail, r.error);
  // The executor can succeed as a whole and still have skipped the only node; this case must not
  // look like a request that got no answer.
  if (!r.sent) {
    log_error(LOG_CMD, "Tell KALDU %2d: not attempted — target skipped by executor (%s)", node,
              r.error[0] ? r.error : "no reason given");
    snprintf(v->detail, sizeof v->detail, "beacon %u not attempted (skipped by executor)", (unsigned)node);
    executor_results_release(results.get());
    return RESULT_ERROR;
  }
  if (!r.answered) {
    log_warn(LOG_CMD, "Tell KALDU %2d: failed (res=%d, success=%d)", node, rc, 0);
  } else {
    v->status = r.status;
    if (tell_status_success(r.status))
      log_debug(LOG_CMD, "Tell KALDU %2d: accepted (status=0x%02X)", node, r.status);
    else
      log_warn(LOG_CMD, "Tell KALDU %2d: rejected (status=0x%02X)", node, r.status);
  }
  // The answered test is needed because an unanswered request keeps status 0, which
  // tell_status_success accepts.
  v->accepted = r.answered && tell_status_success(r.status);
  executor_results_release(results.get());
  return RESULT_SUCCESS;
}

// A node other than 14 as first_node gives the order 11, 14. A stop before the first request
// returns RESULT_ERROR with 0 attempts; a stop between the two leaves the first node's verdict in
// place. The result can be RESULT_SUCCESS although both nodes refused, so callers must read
// v->accepted.
CoreResult tell_send_to_beacon(TellContext* c, int first_node, const uint8_t sender_ans[25][16],
                               const TransportOps* transport, const volatile bool* stop, TellVerdict* v) {
  if (!c || !sender_ans || !v) return RESULT_INVALID_PARAM;
  memset(v, 0, sizeof *v);
  const int pair[2] = {first_node == TELL_BEACON_SECONDARY ? TELL_BEACON_SECONDARY : TELL_BEACON_PRIMARY,
                       first_node == TELL_BEACON_SECONDARY ? TELL_BEACON_PRIMARY : TELL_BEACON_SECONDARY};
  CoreResult last = RESULT_ERROR;
  v->node = (uint8_t)pair[0];
  for (int k = 0; k < 2; k++) {
    if (stop && *stop) break;
    const int node = pair[k];
    // Each node has its own authenticity number. The context holds it only while that node's
    // request runs and is wiped right after, whatever the outcome.
    memcpy(c->sender_an, sender_ans[node], 16);
    TellVerdict one{};
    last = tell_request_send(c, node, transport, &one);
    memset(c->sender_an, 0, 16);
    v->attempts++;
    v->node = (uint8_t)node;
    v->status = one.status;
    v->result = last;
    v->validation = one.validation;
    memcpy(v->detail, one.detail, sizeof v->detail);
    v->accepted = last == RESULT_SUCCESS && one.accepted;
    // A missing locker (code 2) is not permanent, as funding can cure it. Status 0 is left out
    // because it can stand for no reply.
    v->permanent =
        one.validation == TELL_INVALID || (one.status != 0 && !one.accepted && tell_status_permanent(one.status, c));
    log_info(LOG_CMD,
             "TELL to beacon KALDU %2d (%d/%d, type=%u, recipients=%d): %s status=0x%02X validation=%d permanent=%d%s",
             node, k + 1, 2, c->tell_type, c->recipient_count, v->accepted ? "ACCEPTED" : core_result_name(last),
             v->status, v->validation, v->permanent, v->detail[0] ? " " : "");
    if (!v->accepted && v->detail[0]) log_info(LOG_CMD, "TELL detail: %s", v->detail);
    // A validation verdict depends on the context alone, so the other node could not change it. No
    // answer, or a status such as 200, goes on to the second node.
    if (v->accepted || v->permanent || v->validation != 0) {
      if (k == 0 && !v->accepted)
        log_info(LOG_CMD, "TELL: not trying fallback beacon KALDU %2d (%s)", pair[1],
                 v->permanent && v->validation == 0 ? "permanent rejection" : "validation verdict");
      break;
    }
  }
  return v->accepted ? RESULT_SUCCESS : last;
}
