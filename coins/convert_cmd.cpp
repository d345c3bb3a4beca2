/*
 * Carries out the two node commands of a conversion: GetSNs finds serial numbers that the nodes
 * agree are available, and SwitchShardNoSum moves legacy coins onto them. GetSNs splits the amount
 * into denominations, asks the nodes in parallel, tallies their offers in a hash table and picks
 * numbers offered by all successful nodes. The resulting CoinRecord array goes into
 * SwitchShardNoSum, which sends each node its own body, reads the replies into a tally and
 * concludes from the counts. It also leaves a status per node in the new coins, and
 * convert_derive_new_ans must run after it because it fills numbers only for nodes marked
 * authentic.
 */
#include "coins/convert_cmd.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "coins/key_coin.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = CONVERT_NODE_COUNT;
constexpr int kDenoms = CONVERT_GET_SNS_DENOMINATIONS;

// Tally table: open addressing, 512 slots at first, doubled at 70% full.
constexpr size_t kTallyFirstSlots = 512;
// Offers one node may add: a reply of ranges could otherwise name billions
// of numbers. Room for more than a full range of 100,001 numbers.
constexpr uint32_t kMaxOffersPerNode = 131072;

constexpr uint32_t kRetryPauseMs = 2000;

// Both commands need the node transport; without one they answer
// RESULT_NETWORK_ERROR after saying so under their own name.
const TransportOps* installed_transport(const char* command) {
  const TransportOps* transport = core_transport();
  if (transport == nullptr) log_error(LOG_CMD, "%s: transport not initialized", command);
  return transport;
}

// GetSNs body (21 bytes).
constexpr size_t kGetSnsKindOffset = 4;
constexpr size_t kGetSnsFlagsOffset = 13;
constexpr uint8_t kGetSnsKindTkv1 = 3;
constexpr uint8_t kGetSnsKindOther = 4;

// SwitchShardNoSum body.
constexpr size_t kSwitchHead = 8;
// One kind byte, four serial number bytes and the coin's `an` for the node addressed.
constexpr size_t kLegacyEntry = 21;
constexpr size_t kNewEntry = 5;
constexpr size_t kValueKeyOffset = 5;  // new numbers use value bytes 5-15

// 243 is read like a success, with a count and a bitmap; 242 is a plain refusal whose body is not
// looked at.
constexpr uint8_t kStatusMixed = 243;
constexpr uint8_t kStatusAllFail = 242;

// The denomination is stored plus one so that no pair gives key 0, which marks a free slot.
// Denomination 0 with number 7 becomes 1 << 32 | 7; convert_get_sns_select takes the one off
// again.
uint64_t tally_key(uint8_t dn, uint32_t sn) { return ((uint64_t)dn + 1) << 32 | sn; }
// Mixes every key bit into the low bits. Ranges of neighbouring numbers in
// several denominations would otherwise fill one run of slots, and each
// probe would walk that run: a few hostile replies could stall the tally.
size_t tally_hash(uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ULL;
  key ^= key >> 33;
  return (size_t)key;
}

// The slot of `key`, or of the free slot where it would go.
size_t tally_find(const ConvertSnTally* t, uint64_t key) {
  // The mask works only because the table size is a power of two, 512 doubled. The table must not
  // be empty here, and the probe ends only because tally_offer keeps some slots free.
  const size_t mask = t->slots.size() - 1;
  const ConvertSnSlot* slots = t->slots.data();
  size_t i = tally_hash(key) & mask;
  while (slots[i].key != 0 && slots[i].key != key) i = (i + 1) & mask;
  return i;
}

// Builds the larger table completely before swapping it in, so a failed allocation leaves the old
// one usable. Slots are placed anew because the mask has changed; `order` and `used` stay as they
// are, since the set of keys is the same.
bool tally_grow(ConvertSnTally* t) {
  const size_t size = t->slots.empty() ? kTallyFirstSlots : t->slots.size() * 2;
  ConvertSnTally bigger;
  try {
    bigger.slots.resize(size);  // zeroed: every slot free
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (const ConvertSnSlot& s : t->slots)
    if (s.key != 0) bigger.slots[tally_find(&bigger, s.key)] = s;
  t->slots.swap(bigger.slots);
  return true;
}

// Counts one node's offer of a pair once, however often the node names it.
CoreResult tally_offer(ConvertSnTally* t, int node, uint8_t dn, uint32_t sn) {
  // Grows before the lookup, as growing would invalidate the slot reference taken below. With 512
  // slots the limit is 3584, so 358 pairs fit and the next offer (359 * 10 = 3590) doubles the
  // table.
  if (t->slots.empty() || (t->used + 1) * 10 > t->slots.size() * 7) {
    if (!tally_grow(t)) return RESULT_MEMORY_ERROR;
  }
  const uint64_t key = tally_key(dn, sn);
  ConvertSnSlot& s = t->slots[tally_find(t, key)];
  if (s.key == 0) {
    try {
      // The key enters `order` before the slot is filled. If the push fails, the slot is still
      // free and table and order agree.
      t->order.push_back(key);
    } catch (const std::bad_alloc&) {
      return RESULT_MEMORY_ERROR;
    }
    s = ConvertSnSlot{key, 0, -1};
    ++t->used;
  }
  // Remembering just the last node is enough because replies are parsed one whole node at a time;
  // interleaving nodes would count repeats again. A negative node skips this check, so each such
  // call counts.
  if (node >= 0 && s.last_node == node) return RESULT_SUCCESS;
  s.last_node = node;
  ++s.count;
  return RESULT_SUCCESS;
}

// Gives the decimal digit for `dn`, except that the top denomination takes all that remains.
// 1,234,567 gives 7, 6, 5, 4 and 3 coins from the lowest denomination up, then 12 of 100,000: 37
// coins.
uint64_t whole_tk_count(uint64_t amount, int dn) {
  if (dn == kDenoms - 1) return amount / 100000;
  uint64_t div = 1;
  for (int i = 0; i < dn; ++i) div *= 10;
  return (amount / div) % 10;
}

void log_transport_failure(const char* command, int node, const NodeResult& r) {
  log_info(LOG_CMD, "%s KALDU %2d: transport failed (timed_out=%d err=%s)", command, node, r.timed_out,
           r.error[0] ? r.error : "none");
}

void dump_exchange(const char* command, int node, const NodeResult& r) {
  char title[96];
  if (r.request_header_length > 0) {
    snprintf(title, sizeof title, "%s KALDU %2d (status %3d) - Request", command, node, r.status);
    log_hexdump(r.request_header, r.request_header_length, title);
  }
  if (r.response_head_present) {
    snprintf(title, sizeof title, "%s KALDU %2d (status %3d) - Response", command, node, r.status);
    log_hexdump(r.response_head, r.response_head_length, title);
  }
}

// Fills the executor options shared by both commands. False means the encryption setup failed and
// *rc holds the reason; the command must then return without sending.
bool options_for(const ConvertContext* context, uint8_t shard, uint32_t timeout_ms, const char* label,
                 const TransportOps* transport, ExecutorOptions* o, CoreResult* rc) {
  executor_options_init(o);
  o->mode = EXECUTOR_MODE_PARALLEL;
  o->header_version = 1;
  o->header_byte3 = shard;
  o->transport = transport;
  o->check_available = 1;
  o->timeout_ms = timeout_ms;
  *rc = conversion_encryption_setup(context, o, label);
  return *rc == RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// GetSNs steps

CoreResult get_sns_body(int, uint8_t** body_out, size_t* length_out, void* user) {
  // Hands over a separate malloc'd copy for each call, since all nodes get the same GetSNs request
  // but a body is passed on as its own allocation.
  const uint8_t* prepared = static_cast<const uint8_t*>(user);
  uint8_t* b = static_cast<uint8_t*>(malloc(CONVERT_GET_SNS_BODY_SIZE));
  if (b == nullptr) return RESULT_MEMORY_ERROR;
  memcpy(b, prepared, CONVERT_GET_SNS_BODY_SIZE);
  *body_out = b;
  *length_out = CONVERT_GET_SNS_BODY_SIZE;
  return RESULT_SUCCESS;
}

// Only a yes or no flag per denomination is sent, not how many coins are wanted. Cutting the
// offers down to the wanted count happens later in convert_get_sns_select. Bytes not set here stay
// zero.
void prepare_get_sns_body(uint32_t session_id, uint8_t shard, const uint32_t counts[kDenoms],
                          uint8_t body[CONVERT_GET_SNS_BODY_SIZE]) {
  memset(body, 0, CONVERT_GET_SNS_BODY_SIZE);
  be_put32(body, session_id);
  body[kGetSnsKindOffset] = shard == 1 ? kGetSnsKindTkv1 : kGetSnsKindOther;
  for (int d = 0; d < kDenoms; ++d) body[kGetSnsFlagsOffset + d] = counts[d] > 0 ? 1 : 0;
}

// Tallies the successful nodes' offers; *successful gets their number.
CoreResult tally_get_sns_replies(const ExecutorResults& res, ConvertSnTally* tally, int* successful, int* answered) {
  *successful = 0;
  *answered = 0;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& r = res.nodes[n];
    if (!r.answered) {
      // A node that was not asked is passed over silently; only a request that went out and got no
      // answer is logged as a transport failure.
      if (r.sent) log_transport_failure("GetSNs", n, r);
      continue;
    }
    ++*answered;
    const size_t body_len = r.response_held && r.response.body ? r.response.body_len : 0;
    log_info(LOG_CMD, "GetSNs KALDU %2d: status %3d (%s), body_len=%zu", n, r.status, kaldu_status_name(r.status),
             body_len);
    // A success status with two bytes or fewer holds no offer group, whose head alone is three
    // bytes. Counting such a node as successful would make unanimity impossible, because it
    // offered nothing.
    if (!kaldu_status_is_success(r.status) || body_len <= 2) continue;
    ++*successful;
    CoreResult rc = convert_get_sns_parse_body(n, r.response.body, body_len, tally);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// SwitchShardNoSum steps

void set_node_status(CoinRecord* fresh, int new_count, int node, uint8_t status) {
  for (int c = 0; c < new_count; ++c) fresh[c].node_status[node] = status;
}

// Translates one node's reply into that node's status on the new coins. A passing node creates a
// prefix of the proposed list: with 2 allocated out of 3, coins 0 and 1 become authentic for it
// and coin 2 failed. An unusable reply is recorded as a network error rather than a refusal,
// because the node's state is then unknown.
void record_switch_outcome(const ConvertSwitchReply& reply, int node, CoinRecord* fresh, int new_count) {
  switch (reply.outcome) {
    case CONVERT_SWITCH_PASS:
      for (int c = 0; c < new_count; ++c)
        fresh[c].node_status[node] =
            c < reply.allocated ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
      break;
    case CONVERT_SWITCH_FAIL:
    case CONVERT_SWITCH_NO_PREFIX:
      set_node_status(fresh, new_count, node, COIN_NODE_STATUS_FAILED_SUCCESS);
      break;
    default:
      set_node_status(fresh, new_count, node, COIN_NODE_STATUS_UNKNOWN_NET_ERROR);
      break;
  }
}

void dump_failed_switch_nodes(const ExecutorResults& res, const ConvertSwitchReply* replies) {
  int dumped = 0;
  for (int n = 0; n < kNodes && dumped < EXECUTOR_DUMP_MAX; ++n) {
    // Nodes that were not asked have no exchange to show, and they do not use up the dump limit.
    if (!res.nodes[n].sent || replies[n].outcome == CONVERT_SWITCH_PASS) continue;
    dump_exchange("SwitchShardNoSum", n, res.nodes[n]);
    ++dumped;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// GetSNs

void convert_split_amount(uint64_t amount, uint32_t counts[CONVERT_GET_SNS_DENOMINATIONS]) {
  for (int d = 0; d < kDenoms; ++d) {
    const uint64_t c = whole_tk_count(amount, d);
    counts[d] = c > UINT32_MAX ? UINT32_MAX : (uint32_t)c;
  }
}

CoreResult convert_sn_tally_add(ConvertSnTally* tally, uint8_t denomination, uint32_t serial_number) {
  if (tally == nullptr) return RESULT_INVALID_PARAM;
  // Node -1 turns off the once-per-node rule, so adding the same pair twice gives a count of 2.
  return tally_offer(tally, -1, denomination, serial_number);
}

uint32_t convert_sn_tally_count(const ConvertSnTally* tally, uint8_t denomination, uint32_t serial_number) {
  // An empty table must be caught here, because tally_find would compute its mask from size 0.
  if (tally == nullptr || tally->slots.empty()) return 0;
  const ConvertSnSlot& s = tally->slots[tally_find(tally, tally_key(denomination, serial_number))];
  return s.key == 0 ? 0 : s.count;
}

// Reads groups of a denomination, a range count and a single count, followed by that many 8-byte
// ranges and 4-byte numbers, all big endian. Offers read before a cut-off end still count, and an
// invalid range is skipped without rejecting the rest. The only failure after the argument check
// is running out of memory.
CoreResult convert_get_sns_parse_body(int node, const uint8_t* body, size_t length, ConvertSnTally* tally) {
  if (tally == nullptr || (body == nullptr && length > 0)) return RESULT_INVALID_PARAM;
  uint32_t offers = 0;
  size_t p = 0;
  auto offer = [&](uint8_t dn, uint32_t sn) -> CoreResult {
    // Offers over the limit are dropped but reported as success, so one oversized reply does not
    // fail the whole scan. The warning appears once, on the last offer that is still accepted.
    if (offers >= kMaxOffersPerNode) return RESULT_SUCCESS;
    if (++offers == kMaxOffersPerNode) log_warn(LOG_CMD, "KALDU %2d: offers too many SNs; the rest is ignored", node);
    return tally_offer(tally, node, dn, sn);
  };
  // p never passes length, because each advance follows a check of the bytes left; the unsigned
  // subtraction therefore cannot wrap.
  while (length - p >= 3) {
    const uint8_t dn = body[p];
    const int ranges = body[p + 1];
    const int singles = body[p + 2];
    p += 3;
    for (int r = 0; r < ranges && length - p >= 8; ++r) {
      const uint32_t first = be_get32(body + p);
      const uint32_t last = be_get32(body + p + 4);
      p += 8;
      if (last < first || last - first > (uint32_t)CONVERT_SN_RANGE_MAX_SPAN) {
        log_warn(LOG_CMD, "KALDU %2d: skipping invalid SN range %u-%u", node, first, last);
        continue;
      }
      // The counter is 64 bits wide so that a range ending at 4294967295 ends; a 32-bit counter
      // would wrap to 0 and go on.
      for (uint64_t sn = first; sn <= last && offers < kMaxOffersPerNode; ++sn) {
        CoreResult rc = offer(dn, (uint32_t)sn);
        if (rc != RESULT_SUCCESS) return rc;
      }
    }
    for (int s = 0; s < singles && length - p >= 4; ++s, p += 4) {
      CoreResult rc = offer(dn, be_get32(body + p));
      if (rc != RESULT_SUCCESS) return rc;
    }
  }
  return RESULT_SUCCESS;
}

// Picks counts[d] numbers per denomination from those offered by all successful nodes, taking the
// earliest offered first. On success the caller owns the array and releases it with
// convert_new_coins_free; on any failure no array is handed out.
CoreResult convert_get_sns_select(const ConvertSnTally* tally, int successful,
                                  const uint32_t counts[CONVERT_GET_SNS_DENOMINATIONS], CoinRecord** coins_out,
                                  int* count_out) {
  if (tally == nullptr || counts == nullptr || coins_out == nullptr || count_out == nullptr)
    return RESULT_INVALID_PARAM;
  *coins_out = nullptr;
  *count_out = 0;
  std::vector<uint32_t> lists[kDenoms];
  uint64_t total = 0;
  try {
    // Walking `order` instead of the slots makes the choice follow the order of the replies, not
    // the hash layout or the table size.
    for (uint64_t key : tally->order) {
      const int dn = (int)(key >> 32) - 1;
      // A node can name any denomination byte, so ones outside the list are dropped before they
      // are used as an index.
      if (dn < 0 || dn >= kDenoms) continue;
      // Unanimity is required, not just a quorum: with 20 successful nodes, a number offered by 19
      // is passed over.
      if ((int64_t)convert_sn_tally_count(tally, (uint8_t)dn, (uint32_t)key) != successful) continue;
      if (lists[dn].size() < counts[dn]) lists[dn].push_back((uint32_t)key);
    }
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  for (int d = 0; d < kDenoms; ++d) {
    if (lists[d].size() < counts[d]) {
      log_warn(LOG_CMD,
               "GetSNs: not enough consensus SNs for denom %d (need %u, got %zu) \xE2\x80\x94 retryable, no coin "
               "verdict",
               d, counts[d], lists[d].size());
      return RESULT_NETWORK_ERROR;
    }
    total += counts[d];
  }
  // Zero is refused as well as too many, so a successful result has at least one coin.
  if (total == 0 || total > CONVERT_MAX_COINS) return RESULT_INVALID_PARAM;
  CoinRecord* coins = static_cast<CoinRecord*>(calloc(total, sizeof(CoinRecord)));
  if (coins == nullptr) return RESULT_MEMORY_ERROR;
  int k = 0;
  for (int d = 0; d < kDenoms; ++d) {
    for (uint32_t i = 0; i < counts[d]; ++i, ++k) {
      // Coins come out grouped by rising denomination. The order matters later, since a node that
      // creates fewer coins than proposed is taken to have created the first ones of this list.
      coins[k].denomination = (int8_t)d;
      coins[k].serial_number = lists[d][i];
    }
  }
  *coins_out = coins;
  *count_out = k;
  return RESULT_SUCCESS;
}

void convert_new_coins_free(CoinRecord* coins, int count) {
  if (coins == nullptr) return;
  // The records can hold the numbers written by convert_derive_new_ans, so they are wiped before
  // the memory goes back. `count` must be the allocated count, or the wipe covers the wrong
  // length.
  if (count > 0) crypto_wipe(coins, (size_t)count * sizeof(CoinRecord));
  free(coins);
}

// `amount` is in whole TK. RESULT_NETWORK_ERROR covers a missing transport, too few successful
// nodes and too few agreed numbers, and get_sns_with_retry repeats the call for all three. Once
// the arguments are accepted, a failure leaves *coins_out null and *count_out 0.
CoreResult GetSNs(uint8_t shard, uint64_t amount, uint32_t session_id, const ConvertContext* context,
                  CoinRecord** coins_out, int* count_out) {
  if (context == nullptr || coins_out == nullptr || count_out == nullptr) return RESULT_INVALID_PARAM;
  *coins_out = nullptr;
  *count_out = 0;
  uint32_t counts[kDenoms];
  convert_split_amount(amount, counts);
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;
  // The split is checked before any request is sent. An amount of 0 gives no coins, and a huge one
  // gives a clamped count far above the limit.
  if (total == 0 || total > CONVERT_MAX_COINS) return RESULT_INVALID_PARAM;
  const TransportOps* transport = installed_transport("GetSNs");
  if (transport == nullptr) return RESULT_NETWORK_ERROR;

  struct Run {
    ExecutorOptions options;
    ExecutorResults results;
  };
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) return RESULT_MEMORY_ERROR;
  CoreResult rc;
  if (!options_for(context, shard, policy_timeout_ms(POLICY_OP_GET_SNS), "GetSNs", transport, &run->options, &rc))
    return rc;
  uint8_t body[CONVERT_GET_SNS_BODY_SIZE];
  prepare_get_sns_body(session_id, shard, counts, body);
  executor_results_init(&run->results);
  rc = executor_run(CONVERT_GROUP, CONVERT_CMD_GET_SNS, get_sns_body, body, &run->options, &run->results);
  executor_options_refuse_encryption(&run->options);  // wipes the key copies
  if (rc != RESULT_SUCCESS) {
    executor_results_release(&run->results);
    return rc;
  }

  ConvertSnTally tally;
  int successful = 0, answered = 0;
  rc = tally_get_sns_replies(run->results, &tally, &successful, &answered);
  if (rc == RESULT_SUCCESS) {
    log_info(LOG_CMD, "GetSNs: %d/%d KALDU succeeded (%d transport OK)", successful, kNodes, answered);
    // Unanimity among a handful of nodes would say little, so a quorum must have answered before
    // the offers are compared at all.
    if (successful < COIN_NODE_QUORUM) {
      int dumped = 0;
      for (int n = 0; n < kNodes && dumped < EXECUTOR_DUMP_MAX; ++n) {
        const NodeResult& r = run->results.nodes[n];
        const size_t len = r.response_held && r.response.body ? r.response.body_len : 0;
        // Repeats the success test of tally_get_sns_replies, so that the dump shows the nodes that
        // were not counted. The two conditions have to change together.
        if (!r.sent || (r.answered && kaldu_status_is_success(r.status) && len > 2)) continue;
        dump_exchange("GetSNs", n, r);
        ++dumped;
      }
      log_warn(LOG_CMD, "GetSNs: only %d KALDU responded successfully (need %d)", successful, COIN_NODE_QUORUM);
      rc = RESULT_NETWORK_ERROR;
    }
  }
  // The dumps above read the held responses, so the release comes after them. The tally has its
  // own copies of the numbers and stays valid for the selection below.
  executor_results_release(&run->results);
  if (rc != RESULT_SUCCESS) return rc;
  rc = convert_get_sns_select(&tally, successful, counts, coins_out, count_out);
  if (rc == RESULT_SUCCESS) log_info(LOG_CMD, "GetSNs: obtained %d new TKv3 serial numbers", *count_out);
  return rc;
}

CoreResult get_sns_with_retry(uint8_t shard, uint64_t amount, uint32_t session_id, const ConvertContext* context,
                              CoinRecord** coins_out, int* count_out) {
  CoreResult rc = GetSNs(shard, amount, session_id, context, coins_out, count_out);
  // Only a network error is worth a second scan; bad arguments, memory or key failures would come
  // back the same. No array can be lost by calling again, because that error leaves none behind.
  if (rc != RESULT_NETWORK_ERROR) return rc;
  log_info(LOG_CMD, "GetSNs: no unanimous target set on the first scan \xE2\x80\x94 retrying once after a short pause");
  platform_sleep_ms(kRetryPauseMs);
  return GetSNs(shard, amount, session_id, context, coins_out, count_out);
}

// ---------------------------------------------------------------------------
// SwitchShardNoSum

CoreResult switch_shard_build_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  // Builds the request for one node: an 8-byte head, the legacy entries, that node's value, the
  // new count and the new entries. With 12 legacy and 3 new coins that is 8 + 252 + 2 + 15 = 277
  // bytes plus the value.
  const ConvertSwitchBody* s = static_cast<const ConvertSwitchBody*>(user);
  if (s == nullptr || body_out == nullptr || length_out == nullptr || node < 0 || node >= kNodes ||
      s->legacy_count < 0 || s->new_count < 0 || s->legacy_count > CONVERT_MAX_COINS ||
      s->new_count > CONVERT_MAX_COINS || s->values == nullptr)
    return RESULT_INVALID_PARAM;
  const size_t L = (size_t)s->legacy_count, N = (size_t)s->new_count;
  const size_t size = kSwitchHead + kLegacyEntry * L + CONVERT_VALUE_SIZE + 2 + kNewEntry * N;
  // calloc matters for byte 5, which nothing below writes and which must not carry stray memory to
  // the node.
  uint8_t* b = static_cast<uint8_t*>(calloc(1, size));
  if (b == nullptr) return RESULT_MEMORY_ERROR;
  be_put32(b, s->session_id);
  b[4] = s->shard;
  // The check against CONVERT_MAX_COINS above keeps both counts within their 16-bit fields.
  be_put16(b + 6, (uint16_t)L);
  uint8_t* p = b + kSwitchHead;
  for (size_t i = 0; i < L; ++i, p += kLegacyEntry) {
    p[0] = s->legacy[i].kind;
    be_put32(p + 1, s->legacy[i].serial_number);
    // Only the `an` and the value belonging to this node go into its body, which is why the body
    // is built per node and cannot be shared as in GetSNs.
    memcpy(p + 5, s->legacy[i].an[node], COIN_AN_SIZE);
  }
  memcpy(p, s->values[node], CONVERT_VALUE_SIZE);
  p += CONVERT_VALUE_SIZE;
  be_put16(p, (uint16_t)N);
  p += 2;
  for (size_t i = 0; i < N; ++i, p += kNewEntry) {
    p[0] = (uint8_t)s->fresh[i].denomination;
    be_put32(p + 1, s->fresh[i].serial_number);
  }
  if (node == 0)
    log_info(LOG_CMD, "SwitchShardNoSum body: size=%zu shard=%d legacy=%d new=%d sessionID=%08x", size, s->shard,
             s->legacy_count, s->new_count, s->session_id);
  *body_out = b;
  *length_out = size;
  return RESULT_SUCCESS;
}

// Turns one node's answer into an outcome, a count of coins created and a bitmap of passing legacy
// coins. The outcome starts as an error, so every early return for a missing, short or
// inconsistent reply counts as an infrastructure error and not as a vote against the coins.
void convert_switch_read_reply(int node, const NodeResult* r, int legacy_count, int new_count,
                               ConvertSwitchReply* out) {
  out->outcome = CONVERT_SWITCH_ERROR;
  out->allocated = 0;
  out->bitmap = nullptr;
  if (r == nullptr || !r->answered) {
    log_error(LOG_CMD, "SwitchShardNoSum KALDU %2d: transport failed %ums", node, r ? r->response_ms : 0u);
    return;
  }
  // Two count bytes and one bit per legacy coin, rounded up: 12 coins need 2 + 2 = 4 bytes, 17
  // coins need 5.
  const size_t expected = ((size_t)std::max(legacy_count, 0) + 7) / 8 + 2;
  const uint8_t* body = r->response_held ? r->response.body : nullptr;
  const size_t len = body != nullptr ? r->response.body_len : 0;
  const int status = r->status;
  if (kaldu_status_is_success(status) || status == kStatusMixed) {
    if (len < expected) {
      log_error(LOG_CMD, "SwitchShardNoSum KALDU %2d: short response body (%zu, expected %zu)", node, len, expected);
      return;
    }
    const int actual = be_get16(body);
    // A node cannot create more coins than were proposed. Accepting a larger number would distort
    // the allocation quorum, so the whole reply is discarded.
    if (actual > new_count) {
      log_error(LOG_CMD, "SwitchShardNoSum KALDU %2d: invalid actual_new=%d (requested %d)", node, actual, new_count);
      return;
    }
    log_info(LOG_CMD, "SwitchShardNoSum KALDU %2d: status %d (%s) actual_new=%d %ums", node, status,
             kaldu_status_name(status), actual, r->response_ms);
    out->outcome = CONVERT_SWITCH_PASS;
    out->allocated = actual;
    // Points into the held response and owns nothing. It must be used before
    // executor_results_release.
    out->bitmap = body + 2;
    return;
  }
  if (status == CONVERT_STATUS_NO_PREFIX) {
    if (len < expected) {
      log_error(LOG_CMD, "SwitchShardNoSum KALDU %2d: status 91 with short body (%zu, expected %zu)", node, len,
                expected);
      return;
    }
    log_info(LOG_CMD,
             "SwitchShardNoSum KALDU %2d: no exact target prefix (status 91) \xE2\x80\x94 sources untouched, bitmap "
             "harvested %ums",
             node, r->response_ms);
    out->outcome = CONVERT_SWITCH_NO_PREFIX;
    // `allocated` stays 0 because no coin was created, but the bitmap still tells which coins this
    // node would pass, and that is what a resize needs.
    out->bitmap = body + 2;
    return;
  }
  if (status == kStatusAllFail) {
    log_info(LOG_CMD, "SwitchShardNoSum KALDU %2d: ALL_FAIL (status %d) %ums", node, status, r->response_ms);
    out->outcome = CONVERT_SWITCH_FAIL;
    return;
  }
  log_error(LOG_CMD, "SwitchShardNoSum KALDU %2d: unexpected status %d (%s) %ums", node, status,
            kaldu_status_name(status), r->response_ms);
}

CoreResult convert_switch_tally_init(ConvertSwitchTally* tally, int legacy_count, int new_count) {
  if (tally == nullptr || legacy_count < 0 || new_count < 0) return RESULT_INVALID_PARAM;
  *tally = ConvertSwitchTally();
  tally->legacy_count = legacy_count;
  tally->new_count = new_count;
  try {
    tally->pass_count.assign((size_t)legacy_count, 0);
    tally->no_prefix_count.assign((size_t)legacy_count, 0);
    // Room is reserved up front so that convert_switch_tally_add, which reports no errors, need
    // not allocate while adding up to one reply per node.
    tally->allocated.reserve(kNodes);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  return RESULT_SUCCESS;
}

// Adds one reply. Bitmaps of passing and of no-prefix nodes are counted apart, because only passes
// make a legacy coin authentic while both kinds count towards unanimity.
void convert_switch_tally_add(ConvertSwitchTally* t, const ConvertSwitchReply* reply) {
  std::vector<int>* bits = nullptr;
  switch (reply->outcome) {
    case CONVERT_SWITCH_PASS:
      ++t->pass;
      t->allocated.push_back(reply->allocated);  // reserved for 25 nodes
      bits = &t->pass_count;
      break;
    case CONVERT_SWITCH_NO_PREFIX:
      ++t->no_prefix;
      bits = &t->no_prefix_count;
      break;
    case CONVERT_SWITCH_FAIL:
      ++t->fail;
      return;
    default:
      ++t->error;
      return;
  }
  if (reply->bitmap == nullptr) return;
  // Bits run from the lowest upwards within each byte, so coin 10 is bit 2 of byte 1. The bitmap
  // length was checked against the same legacy count when the reply was read.
  for (int i = 0; i < t->legacy_count; ++i)
    if (reply->bitmap[i / 8] & (1u << (i % 8))) ++(*bits)[(size_t)i];
}

// Draws the verdict, and the order of the tests is the rule. A pass quorum wins; below it, even a
// single pass means coins may have moved, so neither a resize nor a counterfeit verdict may
// follow. Only with no pass at all is a no-prefix answer looked at, and only with neither are
// refusals counted. quorum_out and authentic_out are written solely on a pass quorum.
CoreResult convert_switch_conclude(const ConvertSwitchTally* t, int32_t* quorum_out, uint8_t* authentic_out,
                                   uint8_t* unanimous_out) {
  if (unanimous_out != nullptr) {
    memset(unanimous_out, 0, (size_t)t->legacy_count);
    // Only nodes that returned a bitmap vote here; refusals and errors have none. With 25
    // no-prefix replies a coin needs all 25 bits, and with no voters all flags stay 0. This is
    // filled before the verdict so that a resize can tell which coins to keep.
    const int voters = t->pass + t->no_prefix;
    if (voters > 0)
      for (int i = 0; i < t->legacy_count; ++i)
        unanimous_out[i] = t->pass_count[(size_t)i] + t->no_prefix_count[(size_t)i] == voters;
  }
  if (t->pass >= COIN_NODE_QUORUM) {
    int authentic = 0;
    for (int i = 0; i < t->legacy_count; ++i) {
      // Each coin needs its own quorum of passing bits, so the batch can succeed while some of its
      // coins are counterfeit.
      const bool ok = t->pass_count[(size_t)i] >= COIN_NODE_QUORUM;
      if (authentic_out != nullptr) authentic_out[i] = ok;
      authentic += ok;
    }
    log_info(LOG_CMD, "SwitchShardNoSum legacy verdicts: %d authentic, %d counterfeit", authentic,
             t->legacy_count - authentic);
    int32_t quorum = 0;
    // Looks for the largest k that a quorum of nodes reached. If a bare quorum passed with 3 coins
    // each except one node with 2, then k = 3 is one node short and the result is 2. It stays 0
    // when not even the first coin has a quorum.
    for (int k = t->new_count; k > 0; --k) {
      int nodes = 0;
      for (int a : t->allocated) nodes += a >= k;
      if (nodes >= COIN_NODE_QUORUM) {
        quorum = k;
        break;
      }
    }
    if (quorum_out != nullptr) *quorum_out = quorum;
    log_info(LOG_CMD, "SwitchShardNoSum TKv3 allocation quorum: %d of %d proposed notes", quorum, t->new_count);
    return RESULT_SUCCESS;
  }
  if (t->pass > 0) {
    log_error(LOG_CMD,
              "SwitchShardNoSum: HALF-LANDED (%d pass, %d fail, %d error, %d no-prefix) \xE2\x80\x94 journal RETAINED "
              "for completion; do not retry these coins as a new convert",
              t->pass, t->fail, t->error, t->no_prefix);
    return RESULT_CONVERT_INCOMPLETE;
  }
  // One no-prefix reply is enough to ask for a resize, even beside refusals, since no node passed.
  if (t->no_prefix > 0) {
    log_warn(LOG_CMD,
             "SwitchShardNoSum: %d KALDU refused for no exact target prefix (0 minted) \xE2\x80\x94 sources untouched; "
             "drop failed coins and resize",
             t->no_prefix);
    return RESULT_CONVERT_RESIZE;
  }
  // Missing answers must not condemn coins: without a quorum of explicit refusals the failure is
  // blamed on the network and the coins get no verdict.
  if (t->fail < COIN_NODE_QUORUM) {
    log_error(LOG_CMD,
              "SwitchShardNoSum: no verdict quorum (%d pass, %d fail, %d error) \xE2\x80\x94 infrastructure error",
              t->pass, t->fail, t->error);
    return RESULT_NETWORK_ERROR;
  }
  log_error(LOG_CMD,
            "SwitchShardNoSum: %d ALL_FAIL responses form a counterfeit quorum (0 pass, %d infrastructure errors)",
            t->fail, t->error);
  return RESULT_ERROR;
}

uint32_t convert_switch_timeout_ms(int legacy_count) {
  TimingPolicy p;
  policy_get(&p);
  // Computed in 64 bits, so that a large batch times the per-coin allowance cannot wrap to a short
  // timeout before the cap is applied.
  const uint64_t t = (uint64_t)std::max(legacy_count, 0) * p.convert_tk2_per_coin_ms + p.convert_base_timeout_ms;
  return (uint32_t)std::min<uint64_t>(p.convert_timeout_cap_ms, t);
}

// Sends the switch once and does not retry, since a repeat could meet nodes that already moved the
// coins. `fresh` gets a status for each node whose reply is read. quorum_out, authentic_out and
// the statuses are to be used only after RESULT_SUCCESS; pass_count_out tells how many nodes took
// the switch even when the verdict is a failure.
CoreResult SwitchShardNoSum(const LegacyCoin* legacy, int legacy_count, CoinRecord* fresh, int new_count, uint8_t shard,
                            uint32_t session_id, const ConvertContext* context,
                            const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE], int32_t* quorum_out,
                            uint8_t* authentic_out, uint8_t* unanimous_out, int* pass_count_out) {
  if (legacy == nullptr || fresh == nullptr || context == nullptr || values == nullptr || quorum_out == nullptr ||
      authentic_out == nullptr || legacy_count <= 0 || new_count <= 0 || legacy_count > CONVERT_MAX_COINS ||
      new_count > CONVERT_MAX_COINS)
    return RESULT_INVALID_PARAM;
  *quorum_out = new_count;
  // The outputs get defined values before anything can fail. quorum_out holds the full proposed
  // count until a pass quorum replaces it, so it proves nothing after an error.
  memset(authentic_out, 0, (size_t)legacy_count);
  if (pass_count_out != nullptr) *pass_count_out = 0;
  const TransportOps* transport = installed_transport("SwitchShardNoSum");
  if (transport == nullptr) return RESULT_NETWORK_ERROR;
  struct Run {
    ExecutorOptions options;
    ExecutorResults results;
    ConvertSwitchReply replies[kNodes];
  };
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) return RESULT_MEMORY_ERROR;
  CoreResult rc;
  if (!options_for(context, shard, convert_switch_timeout_ms(legacy_count), "SwitchShardNoSum", transport, &run->options, &rc))
    return rc;
  ConvertSwitchTally tally;
  rc = convert_switch_tally_init(&tally, legacy_count, new_count);
  if (rc != RESULT_SUCCESS) return rc;

  ConvertSwitchBody body = {legacy, legacy_count, fresh, new_count, shard, session_id, values};
  executor_results_init(&run->results);
  rc = executor_run(CONVERT_GROUP, CONVERT_CMD_SWITCH, switch_shard_build_body, &body, &run->options, &run->results);
  executor_options_refuse_encryption(&run->options);
  if (rc != RESULT_SUCCESS) {
    executor_results_release(&run->results);
    return rc;
  }
  for (int n = 0; n < kNodes; ++n) {
    // These three steps belong together and in this order: the reply is read, its outcome is
    // recorded on the new coins, and its bitmap is counted while the response is still held.
    convert_switch_read_reply(n, &run->results.nodes[n], legacy_count, new_count, &run->replies[n]);
    record_switch_outcome(run->replies[n], n, fresh, new_count);
    convert_switch_tally_add(&tally, &run->replies[n]);
  }
  log_info(LOG_CMD, "SwitchShardNoSum: %d pass, %d fail, %d error, %d no-prefix", tally.pass, tally.fail, tally.error,
           tally.no_prefix);
  if (pass_count_out != nullptr) *pass_count_out = tally.pass;
  if (tally.pass < COIN_NODE_QUORUM) dump_failed_switch_nodes(run->results, run->replies);
  // From here on the bitmaps in `replies` point to released memory. The conclusion works from the
  // counts in the tally alone.
  executor_results_release(&run->results);
  return convert_switch_conclude(&tally, quorum_out, authentic_out, unanimous_out);
}

CoreResult switch_shard_no_sum_guarded(const LegacyCoin* legacy, int legacy_count, CoinRecord* fresh, int new_count,
                                       uint8_t shard, uint32_t session_id, const ConvertContext* context,
                                       const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE],
                                       int32_t* quorum_out, uint8_t* authentic_out, uint8_t* unanimous_out,
                                       int* pass_count_out) {
  // Passes arguments and result through unchanged; the whole call, including the wait for the
  // nodes, runs inside wallet_gated.
  return wallet_gated([&] {
    return SwitchShardNoSum(legacy, legacy_count, fresh, new_count, shard, session_id, context, values, quorum_out,
                            authentic_out, unanimous_out, pass_count_out);
  });
}

// ---------------------------------------------------------------------------
// New numbers and encryption

void convert_derive_new_ans(CoinRecord* coins, int count,
                            const uint8_t values[CONVERT_NODE_COUNT][CONVERT_VALUE_SIZE]) {
  if (coins == nullptr || values == nullptr) return;
  // One hash input per coin and node: the denomination, the big endian serial number and the tail
  // of that node's value. The layout must not change, because the same coin and value have to give
  // the same number again when a conversion is completed later.
  uint8_t input[kNewEntry + CONVERT_VALUE_SIZE - kValueKeyOffset];
  for (int c = 0; c < count; ++c) {
    input[0] = (uint8_t)coins[c].denomination;
    be_put32(input + 1, coins[c].serial_number);
    for (int n = 0; n < kNodes; ++n) {
      // A node that did not create this coin gets no number, and its `an` keeps what it held. The
      // statuses must therefore be set by the switch beforehand.
      if (coin_node_status_verdict((NodeCoinStatus)coins[c].node_status[n]) != COIN_VERDICT_AUTHENTIC) continue;
      memcpy(input + kNewEntry, values[n] + kValueKeyOffset, CONVERT_VALUE_SIZE - kValueKeyOffset);
      crypto_md5_raw(input, sizeof input, coins[c].an[n]);
    }
  }
  // The buffer still holds part of the last value used, from which new numbers can be computed.
  crypto_wipe(input, sizeof input);
}

// Chooses between plain requests, when the context asks for them, and encryption with a key coin
// from the wallet. A missing key is an error and does not fall back to plain requests.
CoreResult conversion_encryption_setup(const ConvertContext* context, ExecutorOptions* options, const char* label) {
  if (context == nullptr || options == nullptr) return RESULT_INVALID_PARAM;
  if (context->unencrypted) return executor_options_set_plain(options);
  EncryptionKeyCoin key;
  CoreResult rc = encryption_key_get_in_wallet(context->wallet, 0, &key);
  if (rc != RESULT_SUCCESS || !key.found) {
    encryption_key_result_clear(&key);
    // The lookup can succeed without finding a key, so that case is turned into a failure;
    // otherwise the caller would see RESULT_SUCCESS and go on to send.
    if (rc == RESULT_SUCCESS) rc = RESULT_NOT_FOUND;
    log_error(LOG_CMD, "No encryption key available for %s", label != nullptr ? label : "");
    executor_options_refuse_encryption(options);
    return rc;
  }
  rc = executor_options_set_key_coin(options, &key);
  // The local key is cleared whether or not the options accepted it. The result code was saved
  // first and is not affected.
  encryption_key_result_clear(&key);
  return rc;
}
