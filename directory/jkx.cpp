/*
 * Fetches key shares for a content server from the nodes in parallel, combines them and derives an
 * encryption key. A fetch zeroes the caller's JkxShareSet, checks the request, runs the executor
 * with a body callback, sorts the replies into shares and counters, then derives the key or
 * reports why it could not. Redeeming tickets and preloading node secrets use the same executor
 * but take transport and key material from the caller's options. A mutex-guarded, process-wide
 * table remembers servers whose keys were found unregistered, and a later fetch for one of them
 * returns before any request is sent. The body builders at the end allocate the buffers that the
 * callbacks hand to the executor.
 */
#include "directory/jkx.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

constexpr int kDefaultNeeded = JKX_MIN_SHARES;
// A share reply needs at least 32 bytes. The ticket is the four bytes after them, so it is read
// only from replies of 36 bytes or more. A reply of 32 to 35 bytes still counts as a share,
// without a ticket.
constexpr size_t kShareReplyMin = 32;
constexpr size_t kTicketReplyMin = 36;
constexpr size_t kTicketPartOffset = JKX_SHARE_BODY_LEN;  // ticket coin in the 67-byte body

// ---- Unregistered server keys ------------------------------------------------

struct UnregisteredSlot {
  // A slot is identified by cs_id and key_id together, so another key_id of the same server is
  // looked up and stored separately.
  uint8_t cs_id[JKX_CS_ID_LEN];
  uint8_t key_id;
  int64_t expires_ms;  // monotonic; free when not later than now
};

// Guards the table below, which all threads of the process share. Public functions take the lock;
// the helper with the _locked suffix expects it to be held already.
Mutex g_unregistered_mutex;
UnregisteredSlot g_unregistered[JKX_UNREGISTERED_SLOTS] OMBRIX_GUARDED_BY(g_unregistered_mutex);

// Compares identity only and ignores expiry. Lookups must test expires_ms themselves, while
// marking relies on this to find and renew an expired slot of the same key.
bool slot_matches(const UnregisteredSlot& s, const uint8_t* cs_id, uint8_t key_id) {
  return s.key_id == key_id && memcmp(s.cs_id, cs_id, JKX_CS_ID_LEN) == 0;
}

// An entry counts only while its expiry is later than now: one that expires at 5000 is found at
// 4999 and no longer at 5000. Zeroed slots are therefore free without a separate flag.
bool known_unregistered_locked(const uint8_t* cs_id, uint8_t key_id, int64_t now)
    OMBRIX_REQUIRES(g_unregistered_mutex) {
  for (const UnregisteredSlot& s : g_unregistered) {
    if (s.expires_ms > now && slot_matches(s, cs_id, key_id)) return true;
  }
  return false;
}

// Only the first five bytes of the id are shown in log lines: ten hex digits and the terminator
// fill the 11 characters.
void cs_id_text(const uint8_t* cs_id, char out[11]) { hex_encode_upper(cs_id, 5, out); }

// Packs a coin as one denomination byte followed by the serial number in big-endian order.
// Denomination 1 with serial number 258 becomes 01 00 00 01 02. A negative denomination keeps its
// two's complement bit pattern.
void coin_bytes_of(const CoinRecord* coin, uint8_t out[JKX_COIN_BYTES_LEN]) {
  out[0] = (uint8_t)coin->denomination;
  be_put32(out + 1, coin->serial_number);
}

// Last step of every body builder. Ownership of the heap buffer passes to the receiver here, and
// since the outputs are written nowhere else in the builders, a builder that fails leaves them
// untouched.
CoreResult hand_over(uint8_t* body, size_t length, uint8_t** body_out, size_t* length_out) {
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// ---- Share fetch ------------------------------------------------------------------

struct ShareBuild {
  // Borrowed pointers for the body callback. They must stay valid until executor_run returns,
  // which holds because the context and the request outlive that call.
  const JkxKeyContext* exchange;
  const CoinRecord* ticket_coin;
  bool ticket_command;
};

// Executor callback that builds one node's body. Every node gets the same time and nonce; only the
// ticket form depends on the node, because it carries the ticket coin's an entry for that node.
// The shared nonce matters later, as the key derivation uses it too.
CoreResult share_body(int node, uint8_t** body, size_t* length, void* user) {
  const ShareBuild* b = static_cast<const ShareBuild*>(user);
  const JkxKeyContext* x = b->exchange;
  if (b->ticket_command) {
    return jkx_build_share_ticket_request(x->cs_id, x->key_id, x->coin_bytes, x->time_s, x->nonce, b->ticket_coin, node,
                                          body, length);
  }
  return jkx_build_share_request(x->cs_id, x->key_id, x->coin_bytes, x->time_s, x->nonce, body, length);
}

// Separates nodes that were left out from nodes that failed. An unsent request counts as skipped
// only with an empty error or one of the two executor texts; with any other error text it goes on
// to be counted as a timeout or an error.
bool not_asked(const NodeResult& r) {
  return !r.sent && (r.error[0] == '\0' || strcmp(r.error, EXECUTOR_TEXT_UNAVAILABLE) == 0 ||
                     strcmp(r.error, EXECUTOR_TEXT_TOO_SLOW) == 0);
}

}  // namespace

// Sorts the replies into the set: each node ends up in exactly one of skipped, timed_out, errors
// or success. The counters and the mask are added to, not reset, so the set must be zeroed
// beforehand. Shares are copied out, which lets the caller release the results afterwards.
void jkx_collect_shares(const ExecutorResults* all, bool ticket_command, bool tickets_wanted, JkxShareSet* set) {
  const ExecutorResults& results = *all;
  JkxKeyContext* x = &set->exchange;
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    const NodeResult& r = results.nodes[i];
    if (not_asked(r)) {
      set->skipped++;
      continue;
    }
    if (!r.answered) {
      // Replies that failed their proof count for nothing, "no secret" included.
      if (r.timed_out) {
        set->timed_out++;
      } else {
        set->errors++;
      }
      continue;
    }
    // Both status values are accepted for a share. A good status with a missing or short body
    // falls through to the last branch and is counted as an error, without a log line.
    const bool ok_status = r.status == JKX_STATUS_OK || r.status == JKX_STATUS_SUCCESS;
    if (ok_status && r.response.body && r.response.body_len >= kShareReplyMin) {
      // The node index decides the position everywhere: node 3 fills shares[3] and sets bit 3
      // (0x8) of the mask. Combining depends on shares and mask agreeing.
      memcpy(x->shares[i], r.response.body, JKX_SECRET_LEN);
      x->received[i] = 1;
      x->share_mask |= 1u << i;
      x->share_count++;
      set->success++;
      if (ticket_command && tickets_wanted && r.response.body_len >= kTicketReplyMin) {
        x->tickets[i] = be_get32(r.response.body + 32);
        // A ticket value of zero means no ticket, so it is not counted, and redeeming later skips
        // that node.
        if (x->tickets[i] != 0) x->ticket_count++;
      }
    } else if (r.status == JKX_STATUS_SECRET_NOT_FOUND) {
      set->errors++;
      // Counted in errors as well, so not_found_count is a subset of errors and must not be added
      // to it. It is what lets the outcome tell an unregistered key from an ordinary failure.
      set->not_found_count++;
      log_debug(LOG_CMD, "JKX: KALDU %d status 212 (secret not found)", i);
    } else {
      set->errors++;
      if (!ok_status) log_info(LOG_CMD, "JKX: KALDU %d status %u", i, (unsigned)r.status);
    }
  }
}

namespace {

// ---- Preload and redeem -------------------------------------------------------------

// The executor's options and results of one call, both heap-held (they are
// large) and freed at the end of the scope.
struct ExecutorCall {
  // Allocated without initialising the contents, and with nothrow, so allocated() has to be
  // checked first and the executor's init functions must run before either object is used.
  std::unique_ptr<ExecutorOptions> options{new (std::nothrow) ExecutorOptions};
  std::unique_ptr<ExecutorResults> results{new (std::nothrow) ExecutorResults};
  bool allocated() const { return options && results; }
};

// Checks the caller's options and turns them into executor options for preload and redeem. A
// sending transport, one of three encryption types and either a key reference or a key provider
// are required. A timeout of zero or less selects the default.
CoreResult call_options(const JkxCallOptions* in, ExecutorOptions* out) {
  if (!in || !in->transport || !in->transport->send_node) return RESULT_INVALID_PARAM;
  // Preload carries node secrets and redeem spends tickets: never in the clear.
  if (in->enc_type != ENC_TYPE_KEY_COIN && in->enc_type != ENC_TYPE_LOCKER && in->enc_type != ENC_TYPE_COIN_PAIR)
    return RESULT_INVALID_PARAM;
  if (!in->key_ref && !in->key_provider) return RESULT_INVALID_PARAM;
  executor_options_init(out);
  out->mode = EXECUTOR_MODE_PARALLEL;
  out->header_version = 1;
  out->transport = in->transport;
  out->timeout_ms = in->timeout_ms > 0 ? (uint32_t)in->timeout_ms : JKX_CALL_DEFAULT_TIMEOUT_MS;
  out->early_finish_count = 0;
  return executor_options_set_layer(out, in->enc_type, in->key_ref, in->key_provider, in->key_provider_user, nullptr);
}

// State for the redeem callback. The first builder failure is kept here because executor_run can
// return success for the whole call although one node's body could not be built; the caller
// returns it at the end.
struct RedeemBuild {
  const uint32_t* tickets;
  int8_t denomination;
  uint32_t serial_number;
  CoreResult first_failure;
};

CoreResult redeem_body(int node, uint8_t** body, size_t* length, void* user) {
  RedeemBuild* b = static_cast<RedeemBuild*>(user);
  CoreResult rc = jkx_build_redeem_request(b->tickets[node], b->denomination, b->serial_number, body, length);
  if (rc != RESULT_SUCCESS && b->first_failure == RESULT_SUCCESS) b->first_failure = rc;
  return rc;
}

struct PreloadBuild {
  const uint8_t* cs_id;
  uint8_t key_id;
  // Points to an array with one secret per node, indexed by node number, so each node is sent its
  // own secret and no other.
  const uint8_t (*secrets)[JKX_SECRET_LEN];
  CoreResult first_failure;
};

CoreResult preload_body(int node, uint8_t** body, size_t* length, void* user) {
  PreloadBuild* b = static_cast<PreloadBuild*>(user);
  CoreResult rc = jkx_build_preload_request(b->cs_id, b->key_id, node, b->secrets[node], body, length);
  if (rc != RESULT_SUCCESS && b->first_failure == RESULT_SUCCESS) b->first_failure = rc;
  return rc;
}

// Status for reporting only. It gives the authenticated status if there is one, else the status of
// a reply that failed authentication, else -1. Since an unauthenticated reply may show a success
// status here, the callers also test r.answered before counting a success.
int32_t reply_status(const NodeResult& r) {
  if (r.answered) return r.status;
  if (r.unauthenticated_reply) return r.unauthenticated_status;
  return -1;
}

}  // namespace

// ---- Unregistered table --------------------------------------------------------------

bool jkx_is_known_unregistered(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id) {
  if (!cs_id) return false;
  MutexLock lock(g_unregistered_mutex);
  return known_unregistered_locked(cs_id, key_id, platform_monotonic_ms());
}

// Picks a slot in three passes: the one already holding this key, then an expired one, then the
// one closest to expiry. Looking for the same key first keeps each key in at most one slot;
// otherwise a renewed entry could sit beside a stale copy.
void jkx_mark_unregistered(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, uint32_t ttl_ms) {
  if (!cs_id) return;
  const int64_t now = platform_monotonic_ms();
  // A lifetime of zero is raised to 1 ms, so the entry is briefly valid instead of being born
  // expired. At now = 1000 it expires at 1001.
  const int64_t expires = now + (ttl_ms == 0 ? 1 : (int64_t)ttl_ms);
  MutexLock lock(g_unregistered_mutex);
  int chosen = -1;
  for (int i = 0; i < (int)JKX_UNREGISTERED_SLOTS && chosen < 0; i++) {
    if (slot_matches(g_unregistered[i], cs_id, key_id)) chosen = i;
  }
  for (int i = 0; i < (int)JKX_UNREGISTERED_SLOTS && chosen < 0; i++) {
    if (g_unregistered[i].expires_ms <= now) chosen = i;
  }
  if (chosen < 0) {
    chosen = 0;
    // With the table full of live entries, the one with the least time left is overwritten. For
    // expiries 900, 400 and 700 that is the second slot. The lost entry only costs another round
    // of requests.
    for (int i = 1; i < (int)JKX_UNREGISTERED_SLOTS; i++) {
      if (g_unregistered[i].expires_ms < g_unregistered[chosen].expires_ms) chosen = i;
    }
  }
  UnregisteredSlot& s = g_unregistered[chosen];
  memcpy(s.cs_id, cs_id, JKX_CS_ID_LEN);
  s.key_id = key_id;
  s.expires_ms = expires;
}

void jkx_unregistered_clear() {
  MutexLock lock(g_unregistered_mutex);
  memset(g_unregistered, 0, sizeof g_unregistered);
}

// ---- Share fetch ---------------------------------------------------------------------

CoreResult jkx_share_outcome(int not_found_count, int share_count, int shares_needed) {
  const int needed = shares_needed <= 0 ? kDefaultNeeded : shares_needed;
  if (share_count >= needed) return RESULT_SUCCESS;
  // Without the first test, a need above the node count would make the difference negative, and
  // even zero "not found" answers would report the key as unregistered.
  if (needed <= JKX_NODE_COUNT && not_found_count > JKX_NODE_COUNT - needed) return RESULT_KEYS_UNREGISTERED;
  return RESULT_ERROR;
}

// Combines the received shares and derives the key from the result together with cs_id, key_id and
// nonce. These must be the values sent in the request. Usable on any set filled by
// jkx_collect_shares whose exchange fields are set.
CoreResult jkx_derive_key_from_shares(JkxShareSet* set) {
  if (!set) return RESULT_INVALID_PARAM;
  JkxKeyContext* x = &set->exchange;
  const uint8_t* shares[JKX_NODE_COUNT] = {};
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    // Nodes without a share keep a null pointer, in step with their cleared bit in share_mask.
    if (x->received[i]) shares[i] = x->shares[i];
  }
  uint8_t combined[JKX_SECRET_LEN];
  const int count = jkx_combine_shares(shares, x->share_mask, combined);
  if (count < 0) {
    log_error(LOG_CMD, "JKX: combine failed (mask=0x%x)", x->share_mask);
    return RESULT_ERROR;
  }
  const int rc = jkx_derive_encryption_key(combined, x->cs_id, x->key_id, x->nonce, x->key);
  // Wiped before the result is checked, so the combined secret is cleared whether or not the
  // derivation succeeded.
  crypto_wipe(combined, sizeof combined);
  if (rc != 0) {
    log_error(LOG_CMD, "JKX: K_jkx derive failed");
    return RESULT_ERROR;
  }
  x->share_count = count;
  // Set only after the key has been derived; on the failure paths above it keeps its earlier
  // value, zero after a fetch has cleared the set.
  x->key_ready = 1;
  return RESULT_SUCCESS;
}

// Runs the whole exchange for one server key. On success the set holds shares, tickets and the
// key. If too few shares arrive, the counters and any shares received stay in it for the caller to
// inspect, so it should be wiped with jkx_share_set_wipe after use.
CoreResult jkx_fetch_key_shares(const JkxShareRequest* request, JkxShareSet* out) {
  if (!out) return RESULT_INVALID_PARAM;
  // Cleared before any other check, so even a rejected request leaves zero counters and key_ready
  // at 0. Collecting the replies depends on this as well.
  memset(out, 0, sizeof *out);
  if (!request) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (!transport || !transport->send_node) {
    log_error(LOG_CMD, "JKX: no transport");
    return RESULT_ERROR;
  }
  if (request->enc_type == (int32_t)ENC_TYPE_COIN_PAIR) {
    if (!request->enc_pair_a || !request->enc_pair_b) {
      log_error(LOG_CMD, "JKX: Type 8 requires enc_pair");
      return RESULT_INVALID_PARAM;
    }
  } else if (request->enc_type == (int32_t)ENC_TYPE_KEY_COIN) {
    if (!request->enc_key) {
      log_error(LOG_CMD, "JKX: Type 1 requires enc_key");
      return RESULT_INVALID_PARAM;
    }
  } else {
    return RESULT_INVALID_PARAM;
  }
  if (bytes_all_zero(request->cs_id, JKX_CS_ID_LEN) || request->key_id == 0) {
    log_error(LOG_CMD, "JKX: cs_id/key_id required");
    return RESULT_INVALID_PARAM;
  }
  if (request->shares_needed > JKX_NODE_COUNT) return RESULT_INVALID_PARAM;
  char cs_text[11];
  cs_id_text(request->cs_id, cs_text);
  // Asked after validation but before the nonce, the allocations and the network, so a repeated
  // request for an unregistered key costs one table lookup.
  if (jkx_is_known_unregistered(request->cs_id, request->key_id)) {
    log_debug(LOG_CMD, "JKX: cs_id %s key_id %u is known to be unregistered; not asking again", cs_text,
              (unsigned)request->key_id);
    return RESULT_KEYS_UNREGISTERED;
  }

  JkxKeyContext* x = &out->exchange;
  memcpy(x->cs_id, request->cs_id, JKX_CS_ID_LEN);
  x->key_id = request->key_id;
  x->time_s = (uint64_t)(platform_wall_ms() / 1000);
  crypto_random_fill(x->nonce, sizeof x->nonce);
  // Without a ticket coin these bytes stay zero from the clearing above.
  if (request->ticket_coin) coin_bytes_of(request->ticket_coin, x->coin_bytes);

  ExecutorCall call;
  if (!call.allocated()) return RESULT_MEMORY_ERROR;
  ExecutorOptions* options = call.options.get();
  ExecutorResults* results = call.results.get();
  executor_options_init(options);
  options->mode = EXECUTOR_MODE_PARALLEL;
  options->header_version = 1;
  options->transport = transport;
  options->timeout_ms = policy_timeout_ms(POLICY_OP_JKX);
  options->check_available = 1;
  CoreResult rc;
  if (request->enc_type == (int32_t)ENC_TYPE_COIN_PAIR) {
    const CoinRecord* a = request->enc_pair_a;
    const CoinRecord* b = request->enc_pair_b;
    rc = executor_options_set_pair_material(options, a->denomination, a->serial_number, a->an, b->denomination,
                                            b->serial_number, b->an, true);
  } else {
    const CoinRecord* k = request->enc_key;
    rc = executor_options_set_coin_material(options, k->denomination, k->serial_number, k->an, true);
  }
  // Any failure to set the key material is reported as an invalid parameter, and no request is
  // sent.
  if (rc != RESULT_SUCCESS) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }

  const bool ticket_command = request->tickets_wanted != 0;
  ShareBuild build = {x, request->ticket_coin, ticket_command};
  executor_results_init(results);
  rc = executor_run(JKX_GROUP, ticket_command ? JKX_CMD_SHARE_TICKET : JKX_CMD_SHARE, share_body, &build, options,
                    results);
  executor_options_refuse_encryption(options);  // wipes the options' copies of the key coins
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "JKX: executor_run failed (%d)", rc);
    executor_results_release(results);
    return rc;
  }
  // Everything needed is taken from the results before the release, because the reply bodies
  // belong to them.
  out->elapsed_ms = results->elapsed_ms;
  jkx_collect_shares(results, ticket_command, request->tickets_wanted != 0, out);
  executor_results_release(results);

  const int needed = request->shares_needed <= 0 ? kDefaultNeeded : request->shares_needed;
  // Decides on the shares collected. A failed derivation is returned as it is and does not mark
  // the key as unregistered; only the "not found" majority does that.
  const CoreResult outcome = jkx_share_outcome(out->not_found_count, x->share_count, needed);
  if (outcome == RESULT_SUCCESS) {
    rc = jkx_derive_key_from_shares(out);
    if (rc == RESULT_SUCCESS) {
      log_info(LOG_CMD, "JKX: %d success, %d timeout, %d error, %d skipped (%ums) shares=%d tickets=%d mask=0x%x",
               (int)out->success, (int)out->timed_out, (int)out->errors, (int)out->skipped, out->elapsed_ms,
               x->share_count, x->ticket_count, x->share_mask);
    }
    return rc;
  }
  if (outcome == RESULT_KEYS_UNREGISTERED) {
    jkx_mark_unregistered(request->cs_id, request->key_id, JKX_UNREGISTERED_TTL_MS);
    log_warn(LOG_CMD,
             "JKX: the KALDU holds no keys for Content Server cs_id %s key_id %u (%d KALDUs answered 212 secret "
             "not found, %d shares, need %d); the server's keys are not registered. Not retrying for %u s.",
             cs_text, (unsigned)request->key_id, out->not_found_count, x->share_count, needed,
             (unsigned)(JKX_UNREGISTERED_TTL_MS / 1000));
    return RESULT_KEYS_UNREGISTERED;
  }
  log_error(LOG_CMD, "JKX: only %d shares (need %d) for cs_id %s key_id %u (%d timeout, %d error, %d skipped)",
            x->share_count, needed, cs_text, (unsigned)request->key_id, (int)out->timed_out, (int)out->errors,
            (int)out->skipped);
  return RESULT_ERROR;
}

// Variant for callers that need just the exchange. The full set lives on the heap for the duration
// of the call and is wiped before it is deleted, on failure too. The output is filled only on
// success and is all zero otherwise.
CoreResult jkx_fetch_key_context(const JkxShareRequest* request, JkxKeyContext* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  JkxShareSet* set = new (std::nothrow) JkxShareSet;
  if (!set) return RESULT_MEMORY_ERROR;
  const CoreResult rc = jkx_fetch_key_shares(request, set);
  if (rc == RESULT_SUCCESS) *out = set->exchange;
  jkx_share_set_wipe(set);
  delete set;
  return rc;
}

void jkx_share_set_wipe(JkxShareSet* set) {
  if (set) crypto_wipe(set, sizeof *set);
}

// Writes four big-endian bytes per node, so node 2's ticket starts at offset 8. Nodes without a
// ticket give four zero bytes, which keeps the positions fixed.
void jkx_tickets_to_be(const JkxKeyContext* exchange, uint8_t out[JKX_NODE_COUNT * 4]) {
  if (!exchange || !out) return;
  for (int i = 0; i < JKX_NODE_COUNT; i++) be_put32(out + 4 * i, exchange->tickets[i]);
}

// ---- Redeem ------------------------------------------------------------------------

CoreResult jkx_redeem_tickets(const uint32_t tickets[JKX_NODE_COUNT], int8_t denomination, uint32_t serial_number,
                              const JkxCallOptions* options, JkxRedeemResult* out,
                              JkxRedeemNode nodes_out[JKX_NODE_COUNT]) {
  JkxRedeemNode nodes[JKX_NODE_COUNT] = {};
  // -1 stands for "no status received". It is set and copied out before the parameters are
  // checked, so early returns also leave nodes_out in a defined state.
  for (JkxRedeemNode& n : nodes) n.status = -1;
  if (out) memset(out, 0, sizeof *out);
  if (nodes_out) memcpy(nodes_out, nodes, sizeof nodes);
  if (!tickets || !out) return RESULT_INVALID_PARAM;
  ExecutorOptions* eo = new (std::nothrow) ExecutorOptions;
  if (!eo) return RESULT_MEMORY_ERROR;
  CoreResult rc = call_options(options, eo);
  if (rc != RESULT_SUCCESS) {
    executor_options_refuse_encryption(eo);
    delete eo;
    return rc;
  }
  // Only nodes holding a ticket are asked.
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    if (tickets[i] != 0) eo->node_filter[eo->node_filter_count++] = (uint8_t)i;
  }
  RedeemBuild build = {tickets, denomination, serial_number, RESULT_SUCCESS};
  ExecutorResults* results = nullptr;
  // With no tickets at all the executor is not run. The call then returns success with every node
  // counted as skipped.
  if (eo->node_filter_count > 0) {
    results = new (std::nothrow) ExecutorResults;
    if (!results) {
      executor_options_refuse_encryption(eo);
      delete eo;
      return RESULT_MEMORY_ERROR;
    }
    executor_results_init(results);
    rc = executor_run(JKX_GROUP, JKX_CMD_REDEEM, redeem_body, &build, eo, results);
  }
  executor_options_refuse_encryption(eo);
  delete eo;

  bool have_coin = false;
  out->coin_agreed = 0;
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    JkxRedeemNode& n = nodes[i];
    if (tickets[i] == 0) {
      out->skipped_count++;
      log_info(LOG_CMD, "JKX-REDEEM KALDU %d: status=-1 skipped ticket=0", i);
      continue;
    }
    // If the run itself failed, no reply is read: nodes with a ticket keep status -1 and are
    // counted as failed below.
    if (results && rc == RESULT_SUCCESS) {
      const NodeResult& r = results->nodes[i];
      n.sent = r.sent;
      n.elapsed_ms = r.response_ms;
      n.status = reply_status(r);
      if (r.answered && r.status == JKX_STATUS_SUCCESS &&
          jkx_parse_redeem_reply(r.response.body, r.response.body_len, &n.denomination, &n.serial_number) ==
              RESULT_SUCCESS) {
        n.success = 1;
      }
    }
    log_info(LOG_CMD, "JKX-REDEEM KALDU %d: status=%d success=%u den=%d sn=%u elapsed=%.0fms", i, n.status,
             (unsigned)n.success, (int)n.denomination, n.serial_number, n.elapsed_ms);
    if (!n.success) {
      out->failed_count++;
      continue;
    }
    out->success_count++;
    out->success_bitmap |= 1u << i;
    // The first successful node sets the coin the others are compared with. One differing reply
    // clears coin_agreed for good: serial numbers 7, 9, 7 end with 0 although the third matches
    // the first. The agreed_ fields still hold the first coin then, so read coin_agreed before
    // using them.
    if (!have_coin) {
      have_coin = true;
      out->coin_agreed = 1;
      out->agreed_denomination = n.denomination;
      out->agreed_serial_number = n.serial_number;
    } else if (n.denomination != out->agreed_denomination || n.serial_number != out->agreed_serial_number) {
      out->coin_agreed = 0;
    }
  }
  if (results) {
    executor_results_release(results);
    delete results;
  }
  if (nodes_out) memcpy(nodes_out, nodes, sizeof nodes);
  // A failed run takes precedence, then the first body that could not be built. The counts and
  // node entries are filled in either case, so an error here can come with successful nodes.
  return rc != RESULT_SUCCESS ? rc : build.first_failure;
}

// ---- Preload ------------------------------------------------------------------------

CoreResult jkx_preload(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id,
                       const uint8_t secrets[JKX_NODE_COUNT][JKX_SECRET_LEN], const JkxCallOptions* options,
                       JkxPreloadResult* out) {
  if (!out) return RESULT_INVALID_PARAM;
  memset(out, 0, sizeof *out);
  for (JkxPreloadNode& n : out->nodes) n.status = -1;
  if (!cs_id || bytes_all_zero(cs_id, JKX_CS_ID_LEN) || key_id == 0 || !secrets) return RESULT_INVALID_PARAM;
  ExecutorCall call;
  if (!call.allocated()) return RESULT_MEMORY_ERROR;
  ExecutorOptions* eo = call.options.get();
  ExecutorResults* results = call.results.get();
  CoreResult rc = call_options(options, eo);
  // Results are initialised and released only inside this branch; if the options were refused they
  // are never touched.
  if (rc == RESULT_SUCCESS) {
    PreloadBuild build = {cs_id, key_id, secrets, RESULT_SUCCESS};
    executor_results_init(results);
    rc = executor_run(JKX_GROUP, JKX_CMD_PRELOAD, preload_body, &build, eo, results);
    if (rc == RESULT_SUCCESS) {
      for (int i = 0; i < JKX_NODE_COUNT; i++) {
        const NodeResult& r = results->nodes[i];
        JkxPreloadNode& n = out->nodes[i];
        n.sent = r.sent;
        n.elapsed_ms = r.response_ms;
        n.status = reply_status(r);
        // Preload succeeds only on an authenticated success status with an empty body; a success
        // status with any payload is treated as a failure.
        n.success = r.answered && r.status == JKX_STATUS_SUCCESS && r.response.body_len == 0;
        log_info(LOG_CMD, "JKX-PRELOAD KALDU %d: status=%d success=%u elapsed=%.0fms", i, n.status, (unsigned)n.success,
                 n.elapsed_ms);
        if (n.success) {
          out->success_count++;
          out->success_mask |= 1u << i;
        } else if (n.sent) {
          out->failed_count++;
        }
      }
      rc = build.first_failure;
    }
    executor_results_release(results);
  }
  executor_options_refuse_encryption(eo);
  return rc;
}

// ---- Bodies ---------------------------------------------------------------------------

CoreResult jkx_build_share_request(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5,
                                   uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN], uint8_t** body_out,
                                   size_t* length_out) {
  if (!cs_id || !nonce || !body_out || !length_out) return RESULT_INVALID_PARAM;
  uint8_t* body = static_cast<uint8_t*>(malloc(JKX_SHARE_BODY_LEN));
  if (!body) return RESULT_MEMORY_ERROR;
  jkx_share_fields_put(body, cs_id, key_id, coin5, time_s, nonce);
  return hand_over(body, JKX_SHARE_BODY_LEN, body_out, length_out);
}

CoreResult jkx_build_share_ticket_request(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, const uint8_t* coin5,
                                          uint64_t time_s, const uint8_t nonce[JKX_NONCE_LEN],
                                          const CoinRecord* ticket_coin, int node, uint8_t** body_out,
                                          size_t* length_out) {
  if (!cs_id || !nonce || !body_out || !length_out) return RESULT_INVALID_PARAM;
  // The node number matters only with a ticket coin, where it indexes the coin's an array, so it
  // is not checked otherwise.
  if (ticket_coin && (node < 0 || node >= JKX_NODE_COUNT)) return RESULT_INVALID_PARAM;
  // Zero-filled so that the ticket part is all zero, not leftover memory, when there is no ticket
  // coin. The body keeps its full length either way.
  uint8_t* body = static_cast<uint8_t*>(calloc(1, JKX_SHARE_TICKET_BODY_LEN));
  if (!body) return RESULT_MEMORY_ERROR;
  jkx_share_fields_put(body, cs_id, key_id, coin5, time_s, nonce);
  if (ticket_coin) {
    coin_bytes_of(ticket_coin, body + kTicketPartOffset);
    memcpy(body + kTicketPartOffset + JKX_COIN_BYTES_LEN, ticket_coin->an[node], COIN_AN_SIZE);
  }
  return hand_over(body, JKX_SHARE_TICKET_BODY_LEN, body_out, length_out);
}

CoreResult jkx_build_redeem_request(uint32_t ticket, int8_t denomination, uint32_t serial_number, uint8_t** body_out,
                                    size_t* length_out) {
  if (!body_out || !length_out) return RESULT_INVALID_PARAM;
  uint8_t* body = static_cast<uint8_t*>(malloc(JKX_REDEEM_BODY_LEN));
  if (!body) return RESULT_MEMORY_ERROR;
  // Layout: ticket in bytes 0 to 3, denomination in byte 4, serial number in bytes 5 to 8, both
  // numbers big-endian.
  be_put32(body, ticket);
  body[4] = (uint8_t)denomination;
  be_put32(body + 5, serial_number);
  return hand_over(body, JKX_REDEEM_BODY_LEN, body_out, length_out);
}

CoreResult jkx_build_preload_request(const uint8_t cs_id[JKX_CS_ID_LEN], uint8_t key_id, int node,
                                     const uint8_t secret[JKX_SECRET_LEN], uint8_t** body_out, size_t* length_out) {
  if (!cs_id || !secret || !body_out || !length_out || key_id == 0 || node < 0 || node >= JKX_NODE_COUNT)
    return RESULT_INVALID_PARAM;
  uint8_t* body = static_cast<uint8_t*>(malloc(JKX_PRELOAD_BODY_LEN));
  if (!body) return RESULT_MEMORY_ERROR;
  // The fixed offsets that follow presume a 16-byte cs_id: marker at 16, key_id at 17, and the
  // node's secret from 18 on.
  memcpy(body, cs_id, JKX_CS_ID_LEN);
  body[16] = JKX_PRELOAD_MARKER;
  body[17] = key_id;
  memcpy(body + 18, secret, JKX_SECRET_LEN);
  return hand_over(body, JKX_PRELOAD_BODY_LEN, body_out, length_out);
}

// Requires the exact reply length, so a longer body is refused as well as a shorter one. On
// failure the outputs are not written, and a redeem node entry keeps its zero coin.
CoreResult jkx_parse_redeem_reply(const uint8_t* body, size_t length, int8_t* denomination, uint32_t* serial_number) {
  if (!body || length != JKX_REDEEM_REPLY_LEN || !denomination || !serial_number) return RESULT_INVALID_PARAM;
  *denomination = (int8_t)body[0];
  *serial_number = be_get32(body + 1);
  return RESULT_SUCCESS;
}
