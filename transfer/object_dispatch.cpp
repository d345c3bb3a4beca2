/*
 * Turns a transfer record into signed object commands and sorts the replies.
 * transfer_context_build copies the record, picks the coins and sets the limits; transfer_send
 * then issues commands on that context, and the reply predicates split the outcome into success,
 * node refusal and repairable rejection. A repairable rejection leads to transfer_helper_repair,
 * which repairs the key coin and rebuilds the context before the caller sends again. The
 * capability probe runs this cycle by itself, and its cached form shares results between threads
 * through one mutex-guarded slot per node.
 */
#include "transfer/object_dispatch.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "coins/health.h"
#include "coins/wallet_registry.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "directory/mail_identity.h"
#include "transfer/transfer_manager.h"

namespace {

// Times are platform_monotonic_ms values. A zeroed slot is neither valid nor held back, so the
// first lookup probes.
struct CapSlot {
  int64_t valid_until = 0;
  ObjectCapabilities caps{};
  // Set by the one thread that probes this node; others wait for it to clear instead of sending
  // their own probe.
  bool probing = false;
  // End of the back-off after a failed probe; until then lookups fail without sending.
  int64_t not_before = 0;
};
// Held just to read or write a slot, not during a probe or a sleep, so a slow node doesn't block
// lookups of the others.
Mutex g_cap_mutex;
CapSlot g_caps[TRANSPORT_NODE_COUNT] OMBRIX_GUARDED_BY(g_cap_mutex);

}  // namespace

uint64_t transfer_next_request_id() {
  // Fresh from the platform's random source, so ids never repeat across runs
  // or processes; 0 is kept for "no request".
  for (;;) {
    uint64_t id = 0;
    platform_random_bytes(&id, sizeof id);
    if (id != 0) return id;
  }
}

// The wallet folder whose key coins sign node requests: the record's own, or,
// for a path stored unchanged that no longer exists, the registered wallet of
// the same name.
static void transfer_key_wallet(const ObjectTransfer* record, char* out, size_t size) {
  str_copy_trunc(out, record->wallet_path, size);
  // The record's path is already in `out`, so this return and a failed snapshot below both leave
  // it as the answer.
  if (record->wallet_path_kind != 0 || record->wallet_path[0] == '\0' || platform_path_exists(record->wallet_path))
    return;
  // Reduces the path to its last component: "/old/place/Mail/" loses its trailing slash, then
  // everything up to the last slash, leaving "Mail". Without the trimming the name would come out
  // empty.
  std::string name(record->wallet_path);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  WalletRegistrySnapshot snap{};
  if (wallet_registry_snapshot(&snap) != RESULT_SUCCESS) return;
  for (int i = 0; i < snap.count; i++) {
    std::string path(snap.entries[i].path);
    const size_t cut = path.rfind('/');
    if ((cut == std::string::npos ? path : path.substr(cut + 1)) == name) {
      str_copy_trunc(out, snap.entries[i].path, size);
      // The first registered wallet with that name wins. Leaving by break rather than return lets
      // the snapshot be freed.
      break;
    }
  }
  wallet_registry_snapshot_free(&snap);
}

// The mailbox identity coin and, for a node target, the key coin of the
// record's wallet (a fully healthy helper, else the identity coin).
static CoreResult transfer_context_coins(const ObjectTransfer* record, TransferCommandContext* out) {
  MailIdentity identity{};
  CoreResult rc = mail_identity_get(nullptr, &out->request.identity, &identity);
  // Any failure to load the identity, and a serial number of 0, is reported as RESULT_NOT_FOUND,
  // whatever code mail_identity_get gave.
  if (rc != RESULT_SUCCESS || !out->request.identity.found || identity.serial_number == 0) return RESULT_NOT_FOUND;
  // A server target needs no key coin; key_coin keeps the zeroes from transfer_context_build, so
  // its `found` stays false.
  if (record->has_endpoint && record->endpoint.kind == ENDPOINT_KIND_SERVER) return RESULT_SUCCESS;
  char wallet[TRANSFER_PATH_SIZE];
  transfer_key_wallet(record, wallet, sizeof wallet);
  ExecutorOptions options;
  executor_options_init(&options);
  rc = mail_encryption_key_select(wallet, out->request.identity.serial_number, &options, &out->request.key_coin);
  executor_options_refuse_encryption(&options);  // only the chosen coin is kept
  return rc;
}

static std::atomic<TransferSendLogHook> g_send_log_hook{nullptr};

void transfer_set_send_log_hook(TransferSendLogHook hook) { g_send_log_hook = hook; }
TransferSendLogHook transfer_send_log_hook() { return g_send_log_hook.load(); }

void transfer_send_log_write(const char* phase, const char* format, ...) {
  // Loaded once, so the null check and the call use the same pointer even if another thread swaps
  // the hook in between.
  const TransferSendLogHook hook = g_send_log_hook.load();
  if (!hook) return;
  va_list ap;
  va_start(ap, format);
  hook(nullptr, phase, format, ap);  // the transfer manager has no send id
  va_end(ap);
}

// `record` must not point into `*out`: the memset would wipe it before it is copied. The memset
// also resets the statistics, which a caller rebuilding a context has to save first.
CoreResult transfer_context_build(const ObjectTransfer* record, TransferCommandContext* out) {
  const TransportOps* t = transfer_manager_transport();
  if (!t || !record || !out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  out->record = *record;
  out->transport = t;
  CoreResult rc = transfer_context_coins(record, out);
  if (rc != RESULT_SUCCESS) {
    // The identity coin may already be loaded when the key coin selection fails, so both are
    // cleared.
    encryption_key_result_clear(&out->request.identity);
    encryption_key_result_clear(&out->request.key_coin);
    return rc;
  }
  out->request.mode_byte = 1;
  out->request.timeout_ms = policy_timeout_ms(POLICY_OP_OMBRIX_TRANSFER);
  // Points at the copy inside this context, not at the caller's record, which may go away sooner.
  if (record->has_endpoint) out->request.endpoint = &out->record.endpoint;
  if (record->has_endpoint && record->endpoint.kind == ENDPOINT_KIND_SERVER) {
    // The 16 id bytes become 32 hex digits that name the owner to the server.
    hex_encode_upper(record->operation_id, 16, out->request.owner);
    out->request.recovering = record->begin_request_frozen || record->direction == TRANSFER_DIRECTION_DELETE;
  }
  return RESULT_SUCCESS;
}

int transfer_context_node(const TransferCommandContext* c) {
  if (c->record.has_endpoint) {
    if (c->record.endpoint.kind != ENDPOINT_KIND_NODE) return ENDPOINT_NO_NODE;
    return c->record.endpoint.node_index;
  }
  return c->record.kaldu_id;
}

CoreResult transfer_send(TransferCommandContext* c, uint8_t command, ObjectRequest* request, const uint8_t* data,
                         size_t data_length, ObjectCommandResult* result) {
  // The endpoint pointer must name this context's own copy. The range threads
  // send on one context at once, so it is only read here: a context that was
  // moved sends through a copy that points at its own endpoint.
  const ObjectCommandContext* send_context = &c->request;
  // Lives on this thread's stack until the send returns, which is why it is declared outside the
  // if block.
  ObjectCommandContext moved;
  if (c->record.has_endpoint && c->request.endpoint != &c->record.endpoint) {
    moved = c->request;
    moved.endpoint = &c->record.endpoint;
    send_context = &moved;
  }
  // Written into the caller's request, so threads sending at once each need their own
  // ObjectRequest. Sending the same request again gives it a new id.
  request->request_id = transfer_next_request_id();
  return object_command_send(send_context, command, request, data, data_length, transfer_context_node(c), c->transport,
                             result);
}

CoreResult transfer_send_info(TransferCommandContext* c, const ObjectTransfer* record, uint64_t generation,
                              ObjectCommandResult* result) {
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  memcpy(q.info.object_id, record->object_id, 16);
  q.info.file_type = record->file_type;
  q.info.generation = generation;
  return transfer_send(c, OBJECT_CMD_INFO, &q, nullptr, 0, result);
}

bool transfer_reply_ok(CoreResult rc, const ObjectCommandResult* r) {
  return rc == RESULT_SUCCESS && r->answered && r->parsed && r->status == OBJECT_STATUS_SUCCESS;
}

// For a reply that was answered and parsed under RESULT_SUCCESS, exactly one of this and
// transfer_reply_ok holds; for anything else both are false.
bool transfer_reply_node_error(CoreResult rc, const ObjectCommandResult* r) {
  return rc == RESULT_SUCCESS && r->answered && r->parsed && r->status != OBJECT_STATUS_SUCCESS;
}

bool transfer_reply_repairable(CoreResult rc, const ObjectCommandResult* r) {
  // Decided before the reply is looked at, since this result alone calls for a repair. Other
  // failed results, such as RESULT_NETWORK_ERROR, are not repairable.
  if (rc == RESULT_HELPER_REJECTED) return true;
  if (rc != RESULT_SUCCESS || !r->answered || !r->parsed || r->success) return false;
  return r->status == 25 || r->status == 34 || r->status == 37 || r->status == 200;
}

bool transfer_status_missing(uint8_t status) {
  return status == OBJECT_STATUS_NOT_FOUND || status == OBJECT_STATUS_NOT_COMMITTED;
}

int32_t transfer_pause_or_fail_state(uint8_t status) {
  return transfer_status_retryable(status) ? TRANSFER_STATE_PAUSED : TRANSFER_STATE_FAILED;
}

void transfer_reply_error_text(char* buf, size_t size, CoreResult rc, const ObjectCommandResult* r, const char* name) {
  if (!buf || size == 0) return;
  // The most specific cause wins: a nonzero status, then the reply's error text, then the name of
  // the result code. `r` may be null, which leaves the last form.
  if (r && r->status)
    snprintf(buf, size, "%s rejected by KALDU %u (status %u)", name, (unsigned)r->node_index, (unsigned)r->status);
  else if (r && r->error[0])
    snprintf(buf, size, "%s failed: %s", name, r->error);
  else
    snprintf(buf, size, "%s failed (%s)", name, core_result_name(rc));
}

void transfer_missing_object_message(char* buf, size_t size, const char* name, unsigned node, unsigned status) {
  if (!buf || size == 0) return;
  if (!name) name = "Object transfer";
  // Any status other than OBJECT_STATUS_NOT_COMMITTED gets the text that advises deleting the
  // message, so call this for statuses that transfer_status_missing accepts.
  if (status == OBJECT_STATUS_NOT_COMMITTED)
    snprintf(buf, size,
             "%s: the message or attachment is not committed yet on Ombrix servers (KALDU %u status %u); it will be "
             "retried.",
             name, node, status);
  else
    snprintf(buf, size,
             "%s could not find the message or attachment on Ombrix servers (KALDU %u status %u). It is not stored "
             "there; delete the message.",
             name, node, status);
}

// Version 1 must lie in the node's range: 1 to 3 passes, 2 to 3 does not. Feature bit 0 is
// required too, so features 7 passes and 6 fails.
bool transfer_capabilities_usable(const ObjectCapabilities* c) {
  return c->header.protocol_min <= 1 && c->header.protocol_max != 0 && c->header.offer == 1 &&
         (c->header.features & 1u) != 0;
}

CoreResult transfer_helper_repair(const ObjectTransfer* record, TransferCommandContext* context, int node_index,
                                  const char* name) {
  // A context for a server has no key coin, so it is refused here.
  if (!record || !context || !context->request.key_coin.found) return RESULT_INVALID_PARAM;
  log_warn(LOG_CMD, "Ombrix %s: helper DN%d.%u rejected by KALDU %u; running synchronous health repair before retry",
           name ? name : "object transfer", (int)context->request.key_coin.denomination,
           (unsigned)context->request.key_coin.serial_number, (unsigned)node_index);
  const int nodes[1] = {node_index};
  CoreResult rc =
      health_helper_repair_locked(&context->request.key_coin, nodes, 1, transfer_manager_transport(), nullptr);
  // RESULT_NOT_FOUND from the repair is not final: the rebuild below still selects a key coin
  // afresh.
  if (rc != RESULT_SUCCESS && rc != RESULT_NOT_FOUND) return rc;
  if (!transfer_manager_transport()) return RESULT_INVALID_PARAM;
  // The rebuild zeroes the context, so the run's counters are carried across it, even when it
  // fails.
  TransferRunStats keep = context->stats;
  rc = transfer_context_build(record, context);
  context->stats = keep;
  return rc;
}

CoreResult transfer_probe_capabilities(const char* wallet_path, int node_index, ObjectCapabilities* out,
                                       const ObjectTransfer* record, uint32_t timeout_ms) {
  if (!out) return RESULT_INVALID_PARAM;
  // Leaves refused_status at 0 on the paths where no node status was received.
  memset(out, 0, sizeof *out);
  ObjectTransfer* work = new ObjectTransfer();
  if (record)
    *work = *record;
  else
    work->kaldu_id = (uint8_t)node_index;
  // The wallet path argument replaces the one in a given record; null becomes an empty path.
  str_copy_trunc(work->wallet_path, wallet_path ? wallet_path : "", sizeof work->wallet_path);
  TransferCommandContext* ctx = new TransferCommandContext();
  ObjectCommandResult res;
  object_result_init(&res);
  CoreResult rc = RESULT_ERROR;
  // Allows three repairs and so at most four sends. Exits are breaks, not returns, so the cleanup
  // after the loop runs.
  for (int repairs = 0;; repairs++) {
    if (!transfer_manager_transport()) {
      rc = RESULT_INVALID_PARAM;
      break;
    }
    rc = transfer_context_build(work, ctx);
    if (rc != RESULT_SUCCESS) break;
    // Can shorten the policy timeout but not extend it; 0 keeps it. Applied on each round because
    // the rebuild sets the policy value again.
    if (timeout_ms && timeout_ms < ctx->request.timeout_ms) ctx->request.timeout_ms = timeout_ms;
    ObjectRequest q;
    memset(&q, 0, sizeof q);
    rc = transfer_send(ctx, OBJECT_CMD_CAPABILITIES, &q, nullptr, 0, &res);
    // RESULT_HELPER_REJECTED passes through to the repair step further down.
    if (rc != RESULT_SUCCESS && rc != RESULT_HELPER_REJECTED) break;
    if (rc == RESULT_SUCCESS && (!res.answered || !res.parsed)) {
      rc = RESULT_ERROR;
      break;
    }
    if (transfer_reply_ok(rc, &res)) {
      out->header = res.reply.caps;
      // The count comes from the reply and must fit the fixed `classes` array before the loop
      // writes to it.
      if (out->header.class_count > OBJECT_CAPS_MAX_CLASSES) {
        rc = RESULT_ERROR;
        break;
      }
      for (uint16_t i = 0; i < out->header.class_count && rc == RESULT_SUCCESS; i++)
        rc = object_caps_class_get(res.data, res.data_length, i, &out->classes[i]);
      break;
    }
    if (!transfer_reply_repairable(rc, &res) || repairs >= 3) {
      // The send itself succeeded but the node refused, so the status is kept for the caller and
      // the result becomes an error.
      if (transfer_reply_node_error(rc, &res)) out->refused_status = res.status;
      if (rc == RESULT_SUCCESS) rc = RESULT_ERROR;
      break;
    }
    int rejecting = work->kaldu_id < TRANSPORT_NODE_COUNT ? work->kaldu_id : node_index;
    rc = transfer_helper_repair(work, ctx, rejecting, "OBJECT_CAPABILITIES");
    if (rc != RESULT_SUCCESS) break;
  }
  object_result_free(&res);
  delete ctx;
  delete work;
  return rc;
}

CoreResult transfer_probe_capabilities_cached(const char* wallet_path, int node_index, ObjectCapabilities* out,
                                              const ObjectTransfer* record) {
  if (!transfer_manager_initialised() || !out) return RESULT_INVALID_PARAM;
  // The cache has slots for nodes only, so a server is asked directly. This comes before the range
  // check because a server's node_index need not name a slot.
  if (record && record->has_endpoint && record->endpoint.kind == ENDPOINT_KIND_SERVER)
    return transfer_probe_capabilities(wallet_path, node_index, out, record, 0);
  if (node_index < 0 || node_index >= TRANSPORT_NODE_COUNT) return RESULT_INVALID_PARAM;
  if (!transport_node_is_available(node_index)) return RESULT_NETWORK_ERROR;
  int64_t start = platform_monotonic_ms();
  for (;;) {
    int64_t now = platform_monotonic_ms();
    {
      MutexLock g(g_cap_mutex);
      CapSlot& s = g_caps[node_index];
      // A stored reply is served first; then a free slot is claimed, a back-off fails at once, and
      // what remains is waiting for another thread's probe.
      if (now < s.valid_until) {
        *out = s.caps;
        return RESULT_SUCCESS;
      }
      if (now >= s.not_before && !s.probing) {
        // Claimed under the same lock as the test, so two threads can't both start. The break
        // leaves the outer loop and releases the mutex before the probe.
        s.probing = true;
        break;
      }
      if (now < s.not_before) return RESULT_NETWORK_ERROR;
    }
    // The wait outlasts one 5000 ms send timeout. A probe that takes longer, for instance through
    // repairs, leaves the waiters with RESULT_NETWORK_ERROR.
    if (now - start >= 6000) return RESULT_NETWORK_ERROR;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  CoreResult rc = transfer_probe_capabilities(wallet_path, node_index, out, record, 5000);
  MutexLock g(g_cap_mutex);
  CapSlot& s = g_caps[node_index];
  // Cleared on success and failure alike; a flag left set would make later callers wait 6 seconds
  // and fail.
  s.probing = false;
  int64_t now = platform_monotonic_ms();
  if (rc != RESULT_SUCCESS) {
    // These three codes start no back-off, so the next caller may probe at once. RESULT_NOT_FOUND,
    // for one, is what a missing mailbox identity gives, which says nothing about the node.
    if (rc != RESULT_INVALID_PARAM && rc != RESULT_NOT_FOUND && rc != RESULT_BUSY) {
      s.not_before = now + 60000;
      log_warn(LOG_CMD, "Ombrix OBJECT_CAPABILITIES: KALDU %u failed (%d); not probing it again for %u s",
               (unsigned)node_index, (int)rc, 60u);
    }
    return rc;
  }
  s.not_before = 0;
  s.caps = *out;
  // Five minutes from the end of the probe: a reply stored at 1000000 is served until 1300000.
  s.valid_until = now + 300000;
  return RESULT_SUCCESS;
}

// Neither reads nor fills the cache and ignores its back-off, so it asks the node afresh with the
// policy timeout.
CoreResult transfer_query_node_capabilities(const char* wallet_path, int node_index, ObjectCapabilities* out) {
  if (!transfer_manager_initialised() || !out || node_index < 0 || node_index >= TRANSPORT_NODE_COUNT)
    return RESULT_INVALID_PARAM;
  return transfer_probe_capabilities(wallet_path, node_index, out, nullptr, 0);
}

void transfer_capability_cache_clear() {
  MutexLock g(g_cap_mutex);
  // Resets back-off times along with stored replies, so a node that failed a moment ago can be
  // probed again at once.
  for (auto& s : g_caps) s = CapSlot{};
}
