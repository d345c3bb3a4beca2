/*
 * Presents a batch of coins to every node, proposes new numbers (`pan`) for the current ones
 * (`an`), and sorts the coins by the answers. pown_execute runs pown_run inside the wallet gate;
 * pown_run prepares the PANs, clears the node statuses, lets the executor call build_body for the
 * nodes, records the replies in `node_status` and tallies them. Sum mode sends one XOR of all ANs
 * and a shared AD instead of a number pair for each coin. A run never changes the ANs: the caller
 * does that afterwards with pown_commit_pans, which relies on the statuses the run left. The
 * result owns its coin array until pown_result_free.
 */
#include "coins/coin_pown.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "coins/wallet_gated.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/node_crypto.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;

// What the body builder reaches.
struct PownBodyContext {
  // Borrowed from the caller of pown_run, and read while the requests are built, so the PANs must
  // be complete before the executor starts.
  const CoinRecord* coins;
  int count;
  bool sum_mode;
  // Filled in sum mode only.
  uint8_t ad[POWN_AD_SIZE];
};

// Builds the request for one node, which sees only its own slot of each coin's numbers. The
// malloc'd body passes to the executor through `body_out`; both outputs are cleared first, so a
// failed allocation leaves null and 0.
CoreResult build_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  const PownBodyContext* ctx = static_cast<const PownBodyContext*>(user);
  if (ctx == nullptr || body_out == nullptr || length_out == nullptr || node < 0 || node >= kNodes)
    return RESULT_INVALID_PARAM;
  *body_out = nullptr;
  *length_out = 0;
  const size_t n = (size_t)ctx->count;
  const size_t length = ctx->sum_mode ? n * POWN_SUM_COIN_SIZE + POWN_SUM_TAIL_SIZE : n * POWN_COIN_SIZE;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  uint8_t* p = body;
  if (ctx->sum_mode) {
    p = pown_sum_pack(ctx->coins, n, node, p);
    // pown_sum_pack returns the position just after the sum, which is where the AD belongs.
    memcpy(p, ctx->ad, POWN_AD_SIZE);
  } else {
    for (size_t c = 0; c < n; ++c, p += POWN_COIN_SIZE) {
      const CoinRecord& coin = ctx->coins[c];
      // Layout of a coin: denomination in byte 0, serial number big-endian in bytes 1 to 4, the
      // current number from byte 5, the proposed one from byte 21. Serial 258 is sent as 00 00 01
      // 02.
      p[0] = (uint8_t)coin.denomination;
      be_put32(p + 1, coin.serial_number);
      memcpy(p + 5, coin.an[node], COIN_AN_SIZE);
      memcpy(p + 21, coin.pan[node], COIN_AN_SIZE);
    }
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// Gives every coin the same entry for one node, for replies or failures that concern the whole
// request.
void record_all(CoinRecord* coins, int count, int node, bool passed, int outcome) {
  for (int c = 0; c < count; ++c)
    coins[c].node_status[node] = coin_node_status_record(coins[c].node_status[node], passed, outcome);
}

// Any type other than these two counts as having no key, so pown_run refuses it outside sum mode.
bool key_present(const PownOptions* o) {
  if (o->type == ENC_TYPE_KEY_COIN) return o->key_coin != nullptr && o->key_coin->found;
  if (o->type == ENC_TYPE_COIN_PAIR) return o->key_pair != nullptr && o->key_pair->ready && o->key_pair->a.found;
  return false;
}

// Kept on the heap for one run. The destructor wipes the context on every way out of pown_run,
// because the AD together with an old number yields the new one. It does not release the executor
// results; pown_run does.
struct Run {
  ExecutorOptions options;
  ExecutorResults results;
  PownBodyContext ctx;
  ~Run() { crypto_wipe(&ctx, sizeof ctx); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Answers

void pown_apply_answer(CoinRecord* coins, int count, int node, const NodeResponse* reply) {
  // With a bad argument the statuses stay as they were.
  if (coins == nullptr || reply == nullptr || count < 1 || node < 0 || node >= kNodes) return;
  const NodeResponse& response = *reply;
  switch (response.status) {
    case KALDU_STATUS_ALL_PASS:
      record_all(coins, count, node, true, COIN_OUTCOME_SUCCESS);
      return;
    case KALDU_STATUS_ALL_FAIL:
      // The outcome is still a success: the node did answer, and it is the coins that failed.
      record_all(coins, count, node, false, COIN_OUTCOME_SUCCESS);
      return;
    case KALDU_STATUS_MIXED: {
      // One bit for each coin, rounded up to whole bytes: 9 coins need (9 + 7) / 8 = 2 bytes.
      const size_t need = ((size_t)count + 7) / 8;
      if (response.body == nullptr || response.body_len < need) {
        log_debug(LOG_CMD, "POWN KALDU %2d: mixed response too short: need %zu, got %zu", node, need,
                  response.body != nullptr ? response.body_len : (size_t)0);
        // A short bitmap is rejected whole, so that no coin gets a verdict from bits that were not
        // received.
        record_all(coins, count, node, false, COIN_OUTCOME_SERVER_ERROR);
        return;
      }
      for (int c = 0; c < count; ++c) {
        // The lowest bit comes first: coin 10 is bit 2 of byte 1.
        const bool passed = (response.body[c / 8] >> (c % 8)) & 1;
        coins[c].node_status[node] = coin_node_status_record(coins[c].node_status[node], passed, COIN_OUTCOME_SUCCESS);
      }
      return;
    }
    default:
      log_debug(LOG_CMD, "POWN KALDU %2d: status=%3d, server error for every coin", node, response.status);
      record_all(coins, count, node, false, COIN_OUTCOME_SERVER_ERROR);
      return;
  }
}

// ---------------------------------------------------------------------------
// Numbers

bool coin_has_pans(const CoinRecord* coin) { return coin != nullptr && (coin->flag & COIN_FLAG_HAS_PANS) != 0; }

// Call this after a run and before the next one, which clears the statuses it depends on.
void pown_commit_pans(CoinRecord* coin) {
  if (coin == nullptr) {
    log_info(LOG_CMD, "pown_commit_pans: coin is NULL");
    return;
  }
  if (!coin_has_pans(coin)) {
    log_info(LOG_CMD, "pown_commit_pans: coin SN %u has_pans=false, skipping", coin->serial_number);
    return;
  }
  int copied = 0;
  for (int i = 0; i < kNodes; ++i) {
    // Works slot by slot. A node that did not pass the coin is not known to have taken the new
    // number, so its old one must be kept. With 23 authentic slots, 23 numbers change and the
    // other slots stay.
    if (coin_node_status_verdict(coin->node_status[i]) != COIN_VERDICT_AUTHENTIC) continue;
    memcpy(coin->an[i], coin->pan[i], COIN_AN_SIZE);
    ++copied;
  }
  log_debug(LOG_CMD, "pown_commit_pans: coin SN %u copied %d/%d PANs to ANs (AUTHENTIC slots only)",
            coin->serial_number, copied, kNodes);
}

// Gives each node slot its own random number and overwrites any PANs already there; pown_run
// therefore tests the flag before calling it.
void pown_generate_random_pans(CoinRecord* coin) {
  if (coin == nullptr) return;
  platform_random_bytes(coin->pan, sizeof coin->pan);
  coin->flag |= COIN_FLAG_HAS_PANS;
}

// Writes the coin list and then the XOR of this node's ANs over all coins, and returns the end of
// what it wrote. Bytes 0x0F and 0x3C from two coins give 0x33. `out` needs room for `count`
// entries plus one number.
uint8_t* pown_sum_pack(const CoinRecord* coins, size_t count, int node, uint8_t* out) {
  uint8_t sum[COIN_AN_SIZE] = {0};
  for (size_t c = 0; c < count; ++c, out += POWN_SUM_COIN_SIZE) {
    out[0] = (uint8_t)coins[c].denomination;
    be_put32(out + 1, coins[c].serial_number);
    for (int j = 0; j < COIN_AN_SIZE; ++j) sum[j] ^= coins[c].an[node][j];
  }
  memcpy(out, sum, COIN_AN_SIZE);
  // With a single coin the sum is that coin's number itself, so it must not linger on the stack.
  crypto_wipe(sum, sizeof sum);
  return out + COIN_AN_SIZE;
}

// Derives every PAN as AN XOR AD, with the same AD for all coins and nodes: 0x5A with AD byte 0x0F
// gives 0x55. That is why the sum request can carry the AD alone. PANs already present are
// replaced.
void pown_sum_generate_pans(CoinRecord* coins, int coin_count, const uint8_t ad[POWN_AD_SIZE]) {
  if (coins == nullptr || coin_count <= 0 || ad == nullptr) {
    log_error(LOG_CMD, "pown_sum_generate_pans: invalid params coins=%p, coin_count=%d", (void*)coins, coin_count);
    return;
  }
  for (int c = 0; c < coin_count; ++c) {
    for (int i = 0; i < kNodes; ++i)
      for (int j = 0; j < COIN_AN_SIZE; ++j) coins[c].pan[i][j] = coins[c].an[i][j] ^ ad[j];
    coins[c].flag |= COIN_FLAG_HAS_PANS;
  }
}

// ---------------------------------------------------------------------------
// Results

void pown_result_init(PownResult* result) {
  // Drops the `coins` pointer without freeing it, so a result that holds an array must go through
  // pown_result_free first.
  if (result != nullptr) memset(result, 0, sizeof *result);
}

CoreResult pown_result_alloc(PownResult* result, int count) {
  if (result == nullptr || count < 1) return RESULT_INVALID_PARAM;
  result->coins = static_cast<PownCoinResult*>(calloc((size_t)count, sizeof(PownCoinResult)));
  if (result->coins == nullptr) return RESULT_MEMORY_ERROR;
  result->count = count;
  return RESULT_SUCCESS;
}

void pown_result_tally(PownResult* result, const CoinRecord* coins, int count) {
  if (result == nullptr || coins == nullptr) return;
  // Reset here, so a second tally of the same result does not add to the first.
  result->bank = result->fracked = result->counterfeit = result->limbo = 0;
  // The smaller count keeps the index inside both arrays.
  const int n = count < result->count ? count : result->count;
  for (int c = 0; c < n; ++c) {
    PownCoinResult& r = result->coins[c];
    r.passes = coin_node_status_count_authentic(&coins[c]);
    r.fails = coin_node_status_count_failed(&coins[c]);
    for (int i = 0; i < kNodes; ++i) r.status_letters[i] = coin_node_status_letter(coins[c].node_status[i]);
    r.status_letters[kNodes] = '\0';
    // The order decides. A quorum of fails outweighs everything else, and the test for all nodes
    // must precede the quorum of passes, or a fully passed coin would count as fracked. Limbo is
    // what reaches neither quorum.
    if (r.fails >= COIN_NODE_QUORUM)
      ++result->counterfeit;
    else if (r.passes == kNodes)
      ++result->bank;
    else if (r.passes >= COIN_NODE_QUORUM)
      ++result->fracked;
    else
      ++result->limbo;
  }
}

void pown_result_free(PownResult* result) {
  if (result == nullptr) return;
  free(result->coins);
  // Cleared so that a second free does nothing; the tallied totals are left alone.
  result->coins = nullptr;
  result->count = 0;
}

// ---------------------------------------------------------------------------
// Running

CoreResult pown_run(CoinRecord* coins, int count, const PownOptions* options, PownResult* result) {
  // The refusals from here down to the key check leave `result` untouched, so a caller that frees
  // it regardless must have initialised it.
  if (coins == nullptr || count < 1 || options == nullptr || result == nullptr) return RESULT_INVALID_PARAM;
  const bool sum = options->sum_mode != 0;
  if (count > (sum ? POWN_SUM_MAX_COINS : POWN_MAX_COINS)) {
    log_error(LOG_CMD, "POWN: %d coins do not fit one request (at most %d)", count,
              sum ? POWN_SUM_MAX_COINS : POWN_MAX_COINS);
    return RESULT_INVALID_PARAM;
  }
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    log_error(LOG_CMD, "POWN: no transport");
    return RESULT_ERROR;
  }
  // Sum mode goes out in plain and so never looks at the key.
  if (sum) {
    log_info(LOG_CMD, "POWN SUM mode: using unencrypted protocol");
  } else if (key_present(options)) {
    const EncryptionKeyCoin* key = options->type == ENC_TYPE_COIN_PAIR ? &options->key_pair->a : options->key_coin;
    log_debug(LOG_CMD, "POWN using encryption key: DN%d.%u", key->denomination, key->serial_number);
  } else {
    log_error(LOG_CMD, "Encryption key is required for POWN");
    return RESULT_INVALID_PARAM;
  }

  // Overwrites whatever `result` held; an array from an earlier run has to be freed before the
  // call.
  pown_result_init(result);
  if (pown_result_alloc(result, count) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "POWN: Failed to allocate results");
    return RESULT_MEMORY_ERROR;
  }
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) {
    pown_result_free(result);
    log_error(LOG_CMD, "POWN: Failed to allocate results");
    return RESULT_MEMORY_ERROR;
  }
  executor_results_init(&run->results);
  run->ctx.coins = coins;
  run->ctx.count = count;
  run->ctx.sum_mode = sum;

  // PANs.
  if (sum) {
    // A caller that brings its own PANs must also pass the AD they were made with: the request
    // carries only the AD, and a fresh one would not match them.
    if (options->ad_given) {
      log_debug(LOG_CMD, "POWN SUM: Step 3 - Using pre-generated AD");
      memcpy(run->ctx.ad, options->ad, POWN_AD_SIZE);
    } else {
      log_debug(LOG_CMD, "POWN SUM: Step 3 - Generating AD");
      platform_random_bytes(run->ctx.ad, POWN_AD_SIZE);
    }
    if (options->generate_pans) {
      log_debug(LOG_CMD, "POWN SUM: Step 4 - Generating PANs for %d coins", count);
      pown_sum_generate_pans(coins, count, run->ctx.ad);
      log_debug(LOG_CMD, "POWN SUM: Step 5 - Generated AD and computed PANs");
    } else {
      log_debug(LOG_CMD, "POWN SUM: PANs already generated by caller");
    }
  } else if (options->generate_pans) {
    // A coin that already has PANs keeps them, so a repeated POWN proposes the same ones.
    for (int c = 0; c < count; ++c)
      if (!coin_has_pans(&coins[c])) pown_generate_random_pans(&coins[c]);
  }

  // Statuses reflect this run alone.
  for (int c = 0; c < count; ++c) coin_node_status_clear(&coins[c]);

  ExecutorOptions& o = run->options;
  executor_options_init(&o);
  o.timeout_ms = policy_timeout_ms(POLICY_OP_POWN);
  o.transport = transport;
  o.check_available = 1;
  o.coin_count = (uint32_t)count;
  const CoreResult layer =
      sum ? executor_options_set_plain(&o)
          : executor_options_set_key_by_type(&o, options->type, options->key_coin, options->key_pair);
  // From this point a failure returns with the statuses cleared and any new PANs in place, while
  // the ANs are unchanged.
  if (layer != RESULT_SUCCESS) {
    pown_result_free(result);
    return RESULT_INVALID_PARAM;
  }

  log_info(LOG_CMD, "POWN: Starting parallel execution (%s mode)", sum ? "POWN_SUM" : "POWN");
  const int64_t start = platform_monotonic_ms();
  CoreResult rc =
      executor_run(POWN_GROUP, sum ? POWN_SUM_COMMAND : POWN_COMMAND, build_body, &run->ctx, &o, &run->results);
  const int64_t elapsed = platform_monotonic_ms() - start;
  result->elapsed_ms = elapsed < 0 ? 0 : (uint32_t)elapsed;
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "POWN: executor_run failed: %d", rc);
    executor_results_release(&run->results);
    pown_result_free(result);
    return rc;
  }

  for (int i = 0; i < kNodes; ++i) {
    const NodeResult& r = run->results.nodes[i];
    // A node that was not asked keeps its cleared status and is only counted. The others get an
    // entry for every coin: the reply if one is held, else a time-out, else a network error.
    if (!r.sent) {
      ++result->not_asked;
    } else if (r.answered && r.response_held) {
      pown_apply_answer(coins, count, i, &r.response);
    } else if (r.timed_out) {
      record_all(coins, count, i, false, COIN_OUTCOME_TIMEOUT);
    } else {
      record_all(coins, count, i, false, COIN_OUTCOME_NET_ERROR);
    }
  }
  // Needs all nodes recorded first, since it classifies each coin across its whole row of
  // statuses.
  pown_result_tally(result, coins, count);
  executor_results_release(&run->results);
  return RESULT_SUCCESS;
}

CoreResult pown_execute(CoinRecord* coins, int count, const PownOptions* options, PownResult* result) {
  return wallet_gated([&] { return pown_run(coins, count, options, result); });
}

CoreResult pown_execute_one(CoinRecord* coin, const PownOptions* options, PownCoinResult* coin_result) {
  if (coin == nullptr || options == nullptr || coin_result == nullptr) return RESULT_INVALID_PARAM;
  PownResult result;
  // Required before the call, because pown_run can return early without setting up the result, and
  // it is freed below in any case.
  pown_result_init(&result);
  CoreResult rc = pown_execute(coin, 1, options, &result);
  // Copied out before the array is freed; on failure `coin_result` keeps its former content.
  if (rc == RESULT_SUCCESS && result.count == 1) *coin_result = result.coins[0];
  pown_result_free(&result);
  return rc;
}
