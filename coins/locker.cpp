/*
 * Speaks the locker commands to the nodes: peeking at what a locker holds and putting coins into
 * it. An operation derives one key per node from the locker code, sets the run options, chooses
 * the encryption, then lets executor_run call a body builder for each node and tallies the answers
 * into the caller's result. The encryption must be chosen after locker_run_options, which resets
 * the options. Puts go through wallet_gated, peeks do not. RESULT_SUCCESS says only that the run
 * took place; what the nodes decided is in the counts of the result. The last functions work on
 * files, moving a coin whose numbers are in doubt into Suspect.
 */
#include "coins/locker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "coins/coin_file_name.h"
#include "coins/coin_pown.h"
#include "coins/key_coin.h"
#include "coins/locker_download.h"
#include "coins/locker_run.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = LOCKER_NODE_COUNT;

}  // namespace

// The two statuses a peek takes as "here is the list". An empty locker has a status of its own,
// which callers must test separately.
bool locker_status_ok(uint8_t s) { return s == KALDU_STATUS_ALL_PASS || s == KALDU_STATUS_SUCCESS; }

// The code must not be null: locker_key_for_node then returns without writing, and the keys would
// stay uninitialised.
void locker_keys_derive(const char* code, LockerKeys* keys) {
  for (int n = 0; n < kNodes; ++n) locker_key_for_node(code, n, keys->k[n]);
}

// Starts from executor_options_init, so anything set in the options before this call is lost.
void locker_run_options(ExecutorOptions* o, const TransportOps* transport) {
  executor_options_init(o);
  o->transport = transport;
  o->timeout_ms = policy_timeout_ms(POLICY_OP_LOCKER);
  o->check_available = 1;
}

// Picks the first key source that applies: the caller's key, a key coin found in the wallets, for
// a put the first uploaded coin, and last the keys derived from the locker code. A download stops
// before that last step. A source that is found but refused ends the search with its error; there
// is no fall back to the next one. So a peek with no key given and no key coin runs as Type 2,
// while a put in the same wallet runs as Type 1 under its own coin.
CoreResult locker_encryption_setup(const char* label, ExecutorOptions* o, const KeyMaterial* key, LockerPurpose purpose,
                                   const CoinRecord* first_coin, const LockerKeys* keys) {
  if (key != nullptr) {
    log_info(LOG_CMD, "%s: Using provided Type 1 encryption key", label);
    CoreResult rc = executor_options_set_encryption_checked(o, key);
    if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
    return rc;
  }
  EncryptionKeyCoin* coin = new (std::nothrow) EncryptionKeyCoin;
  if (coin == nullptr) return RESULT_MEMORY_ERROR;
  // Any result but success, not just "nothing found", leads on to the fallbacks below.
  CoreResult rc = encryption_key_search_all(0, coin);
  if (rc == RESULT_SUCCESS) {
    log_info(LOG_CMD, "%s: Using Type 1 encryption (coin DN%d.%u)", label, coin->denomination, coin->serial_number);
    // The coin is cleared and freed before rc is looked at, so a refusal leaves no copy of its
    // numbers on the heap either.
    rc = executor_options_set_key_coin(o, coin);
    encryption_key_result_clear(coin);
    delete coin;
    if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
    return rc;
  }
  delete coin;
  // Lets a wallet without a key coin still put: the numbers of the coin being uploaded serve as
  // the key material.
  if (purpose == LockerPurpose::kPut && first_coin != nullptr) {
    log_info(LOG_CMD, "%s: Using Type 1 encryption (uploaded coin DN%d.%u)", label, first_coin->denomination,
             first_coin->serial_number);
    rc = executor_options_set_coin_material(o, first_coin->denomination, first_coin->serial_number, first_coin->an,
                                            true);
    if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
    return rc;
  }
  // Has to stand before the Type 2 set-up below, which would otherwise take the download as it
  // takes a peek.
  if (purpose == LockerPurpose::kDownload) {
    // The seeds would travel under keys the payer can derive from the code.
    log_error(LOG_CMD,
              "%s: no usable key coin in any wallet; download refused (a locker-derived key would expose the "
              "new coins' numbers to whoever knows the code)",
              label);
    executor_options_refuse_encryption(o);
    return RESULT_NOT_FOUND;
  }
  log_info(LOG_CMD, "%s: Using Type 2 encryption (locker-derived keys)", label);
  rc = executor_options_set_locker_keys(o, keys->k);
  if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
  return rc;
}

// Null text becomes an empty string; text longer than the buffer is cut and still terminated.
void locker_copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

void locker_counts_from(const ExecutorResults& r, int32_t* errors, int32_t* timeouts, int32_t* not_asked) {
  *errors = r.error_count;
  *timeouts = r.timeout_count;
  *not_asked = r.not_asked_count;
}

// ---------------------------------------------------------------------------
// Bodies

CoreResult locker_key_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  // Builds the body for one node: its 16-byte locker key alone, or 32 bytes with that node's seed
  // in bytes 16 to 31 when seeds are given. The buffer is handed over through body_out and not
  // freed here; on a failed allocation the outputs stay untouched.
  const LockerKeyBody* ctx = static_cast<const LockerKeyBody*>(user);
  const size_t length = ctx->seeds ? 32 : 16;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  memcpy(body, ctx->keys->k[node], 16);
  if (ctx->seeds) memcpy(body + 16, ctx->seeds[node], 16);
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// What put_body needs for each node. The pointers are borrowed, so coins and keys must live until
// executor_run returns. The sum form reads keys and ignores per_coin; without the sum, per_coin
// wins when it is set.
struct PutBody {
  const CoinRecord* coins;
  int count;
  const LockerKeys* keys;      // PutLocker and the one-locker 8/80
  const LockerKeys* per_coin;  // batch: one key set per coin
  // Chooses the layout: coin tokens, sum and one key when true, a full entry per coin when false.
  bool sum;
};

namespace {

CoreResult put_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  const PutBody* ctx = static_cast<const PutBody*>(user);
  const size_t n = (size_t)ctx->count;
  // Both layouts are sized up front because nothing below checks bounds. In the sum form the extra
  // 32 bytes are 16 for the sum and 16 for the locker key.
  const size_t length = ctx->sum ? n * LOCKER_TOKEN_SIZE + 32 : n * LOCKER_ENTRY_SIZE;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  uint8_t* p = body;
  if (ctx->sum) {
    // The packer returns the place just behind what it wrote, and the key has to follow there
    // directly.
    p = pown_sum_pack(ctx->coins, n, node, p);
    memcpy(p, ctx->keys->k[node], 16);
  } else {
    // One entry is the denomination in byte 0, the serial number big-endian in bytes 1 to 4, the
    // coin's number for this node in 5 to 20 and the locker key in 21 to 36, 37 bytes in all. A
    // node is sent only its own number of the coin, never those of the other nodes.
    for (size_t c = 0; c < n; ++c, p += LOCKER_ENTRY_SIZE) {
      p[0] = (uint8_t)ctx->coins[c].denomination;
      be_put32(p + 1, ctx->coins[c].serial_number);
      memcpy(p + 5, ctx->coins[c].an[node], 16);
      // In a batch coin c goes into its own locker, so its key comes from key set c; otherwise all
      // coins share one.
      memcpy(p + 21, ctx->per_coin ? ctx->per_coin[c].k[node] : ctx->keys->k[node], 16);
    }
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Peek

void locker_peek_parse(const ExecutorResults* results, LockerPeekResult* result) {
  // Expects a zeroed result: success flags, messages and success_count are only set or raised
  // here, never cleared. The first loop decodes each node's answer by itself, the second counts
  // the successes and picks the consensus list.
  const ExecutorResults& r = *results;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = r.nodes[n];
    LockerPeekNode& e = result->nodes[n];
    e.node_index = (uint8_t)n;
    if (!nr.answered) {
      snprintf(e.message, sizeof e.message, "Execution failed: %.200s", nr.error);
      log_debug(LOG_CMD, "parse_peek_response: KALDU %2d execution failed: %s", n, nr.error);
      continue;
    }
    e.status = nr.status;
    // An empty locker is a full answer with no tokens, so the node counts as a success although
    // locker_status_ok does not name this status.
    if (nr.status == LOCKER_STATUS_EMPTY) {
      e.success = 1;
      log_debug(LOG_CMD, "parse_peek_response: KALDU %2d locker is empty", n);
      continue;
    }
    if (!locker_status_ok(nr.status)) {
      snprintf(e.message, sizeof e.message, "KALDU returned status %3d", nr.status);
      log_debug(LOG_CMD, "parse_peek_response: KALDU %2d unexpected status code %d", n, nr.status);
      continue;
    }
    e.success = 1;
    const size_t len = nr.response.body ? nr.response.body_len : 0;
    // The division drops an incomplete token at the end: a 12-byte body of 5-byte tokens gives 2.
    // The cap bounds the allocation whatever length a node sends.
    int count = (int)(len / LOCKER_TOKEN_SIZE);
    if (count > LOCKER_MAX_TOKENS) count = LOCKER_MAX_TOKENS;
    if (count > 0) {
      e.tokens = static_cast<LockerToken*>(calloc((size_t)count, sizeof(LockerToken)));
      if (e.tokens == nullptr) {
        // Takes the success back, so the second loop skips this node instead of reading it as an
        // empty locker.
        e.success = 0;
        locker_copy_text(e.message, sizeof e.message, "Memory allocation failed for tokens");
        log_error(LOG_CMD, "parse_peek_response: KALDU %2d memory allocation failed for %d tokens", n, count);
        continue;
      }
      for (int t = 0; t < count; ++t) {
        e.tokens[t].denomination = (int8_t)nr.response.body[t * LOCKER_TOKEN_SIZE];
        e.tokens[t].serial_number = be_get32(nr.response.body + t * LOCKER_TOKEN_SIZE + 1);
      }
      e.token_count = count;
    }
    log_debug(LOG_CMD, "parse_peek_response: KALDU %2d parsed %d tokens", n, count);
  }
  // The consensus is the list of the first successful node, in node order, that names any token;
  // it is not a vote. Later lists are compared by length only, and a difference is just logged.
  // With token counts 0, 2, 3, 2 for nodes 0 to 3, node 1 supplies the list and node 2 is logged.
  // Here -1 means no list seen yet.
  int consensus = -1;
  for (int n = 0; n < kNodes; ++n) {
    const LockerPeekNode& e = result->nodes[n];
    if (!e.success) {
      log_debug(LOG_CMD, "core_peek_locker: KALDU %2d failed, status=%3d, error='%s'", n, e.status, e.message);
      continue;
    }
    ++result->success_count;
    log_debug(LOG_CMD, "core_peek_locker: KALDU %2d success, token_count=%d", n, e.token_count);
    if (e.token_count == 0) continue;
    if (consensus < 0) {
      consensus = e.token_count;
      result->consensus_tokens = static_cast<LockerToken*>(malloc(sizeof(LockerToken) * (size_t)e.token_count));
      if (result->consensus_tokens == nullptr) {
        log_error(LOG_CMD, "Failed to allocate consensus_tokens");
        // Zero rather than -1, so that no later node is tried as the source of the list.
        consensus = 0;
        continue;
      }
      memcpy(result->consensus_tokens, e.tokens, sizeof(LockerToken) * (size_t)e.token_count);
    } else if (e.token_count != consensus) {
      log_info(LOG_CMD, "core_peek_locker: KALDU %2d token_count=%d disagrees with consensus=%d", n, e.token_count,
               consensus);
    }
  }
  // The count is above zero only when the list was really allocated, so callers may index the list
  // by it.
  result->consensus_count = consensus < 0 ? 0 : (result->consensus_tokens ? consensus : 0);
  log_info(LOG_CMD, "core_peek_locker: Completed - %d/%d KALDU successful, consensus_token_count=%d",
           result->success_count, kNodes, result->consensus_count);
}

CoreResult locker_peek_with(const char* code, const ExecutorOptions* chosen, const LockerKeys& keys,
                            LockerPeekResult* result, LockerDownloadResult* as_download) {
  // Clears without freeing: lists left in the result by an earlier peek must be freed before this
  // call.
  memset(result, 0, sizeof *result);
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  if (!run) return RESULT_MEMORY_ERROR;
  // Works on a copy, so the caller's options are not altered by the run and the caller remains the
  // one to finish with them.
  run->options = *chosen;
  LockerKeyBody body{&keys, nullptr};
  // The keys are derived from the code, so the log gets at most its first four characters and its
  // length.
  log_info(LOG_CMD, "core_peek_locker: Starting peek for locker key '%.4s...(%zu chars)'", code, strlen(code));
  CoreResult rc = executor_run(LOCKER_GROUP, LOCKER_PEEK_COMMAND, locker_key_body, &body, &run->options, &run->results);
  if (rc != RESULT_SUCCESS) return rc;
  locker_counts_from(run->results, &result->error_count, &result->timeout_count, &result->not_asked_count);
  locker_peek_parse(&run->results, result);
  // Reads the same answers a second time as a download would, which saves asking the nodes again.
  // Only as_download is wanted; the token list and the refused count are dropped.
  if (as_download != nullptr) {
    std::vector<LockerToken> unused;
    int refused = 0;
    locker_download_tally(&run->results, as_download, &unused, &refused);
  }
  return RESULT_SUCCESS;
}

// Expects a zeroed result. Only KALDU_STATUS_ALL_PASS counts as a success here, a narrower test
// than locker_status_ok. A node that did not answer gets status 0, and its message tells it apart.
void locker_put_tally(const ExecutorResults* results, LockerPutResult* result) {
  locker_counts_from(*results, &result->error_count, &result->timeout_count, &result->not_asked_count);
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = results->nodes[n];
    LockerPutNode& e = result->nodes[n];
    e.node_index = (uint8_t)n;
    e.status = nr.answered ? nr.status : 0;
    if (!nr.answered) {
      snprintf(e.message, sizeof e.message, "Execution failed: %.200s", nr.error);
    } else if (nr.status == KALDU_STATUS_ALL_PASS) {
      e.success = 1;
      ++result->success_count;
      // A shorter body leaves the value at zero and the node still counts, since the status alone
      // decides.
      if (nr.response.body != nullptr && nr.response.body_len >= 16) memcpy(e.value, nr.response.body, 16);
    } else if (nr.status == LOCKER_STATUS_SUM_FAILED) {
      locker_copy_text(e.message, sizeof e.message, "Sum verification failed - coin may be counterfeit (status 242)");
    } else {
      snprintf(e.message, sizeof e.message, "KALDU returned status %3d", nr.status);
    }
  }
}

// Turns the answers into verdicts per coin. Before the call coin_count must be set, and
// pass_counts and node_mask must be allocated for that many coins and zeroed, as passes are only
// added.
void locker_put_coins_tally(const ExecutorResults* results, const CoinRecord* coins, bool log_nodes,
                            LockerPutCoinsResult* result) {
  locker_counts_from(*results, &result->error_count, &result->timeout_count, &result->not_asked_count);
  const int count = result->coin_count;
  // One bit per coin, rounded up to whole bytes: 8 coins need 1 byte, 9 need 2.
  const size_t need = ((size_t)count + 7) / 8;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = results->nodes[n];
    if (!nr.answered) {
      if (log_nodes) log_info(LOG_CMD, "CMD80-BATCH KALDU %d: transport failed", n);
      continue;
    }
    if (log_nodes) log_info(LOG_CMD, "CMD80-BATCH KALDU %d: status=%u (0x%02X)", n, nr.status, nr.status);
    const uint8_t* bitmap = nullptr;
    if (nr.status == KALDU_STATUS_MIXED) {
      // A bitmap too short for all the coins is no verdict at all; the node is left out of
      // verdict_nodes rather than read in part.
      if (nr.response.body == nullptr || nr.response.body_len < need) continue;
      bitmap = nr.response.body;
    } else if (nr.status != KALDU_STATUS_ALL_PASS && nr.status != KALDU_STATUS_ALL_FAIL) {
      continue;
    }
    ++result->verdict_nodes;
    for (int c = 0; c < count; ++c) {
      // Bits run from the lowest up, so coin 10 is bit 2 of byte 1. Without a bitmap the node's
      // status holds for every coin alike.
      const bool pass = bitmap ? ((bitmap[c / 8] >> (c % 8)) & 1) : nr.status == KALDU_STATUS_ALL_PASS;
      if (!pass) continue;
      ++result->pass_counts[c];
      // The mask has one row of kNodes bytes per coin: with 25 nodes, coin 2 at node 3 is byte 53.
      result->node_mask[c * kNodes + n] = 1;
    }
  }
  // A coin is accepted on its own count of passes, so one batch can end with some coins accepted
  // and others not.
  for (int c = 0; c < count; ++c)
    if (result->pass_counts[c] >= COIN_NODE_QUORUM) {
      ++result->accepted_count;
      result->accepted_units += denom_units(coins[c].denomination);
    }
}

namespace {

// Shared body of the 8/80 forms.
CoreResult put_coins_run(const char* label, const CoinRecord* coins, int count, const LockerKeys* keys,
                         const LockerKeys* per_coin, LockerPutCoinsResult* result) {
  // Exactly one of keys and per_coin is set, and count is at least 1 because coins[0] is read. The
  // callers have cleared the result and run this inside wallet_gated.
  if (core_transport() == nullptr) return RESULT_ERROR;
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  if (!run) return RESULT_MEMORY_ERROR;
  locker_run_options(&run->options, core_transport());
  // The first coin is always given, so the set-up returns before its Type 2 branch and the key set
  // passed last goes unused; the locker keys travel in the body.
  CoreResult rc =
      locker_encryption_setup(label, &run->options, nullptr, LockerPurpose::kPut, &coins[0], keys ? keys : per_coin);
  if (rc != RESULT_SUCCESS) return rc;
  result->pass_counts = static_cast<uint8_t*>(calloc((size_t)count, 1));
  result->node_mask = static_cast<uint8_t*>(calloc((size_t)count * kNodes, 1));
  if (result->pass_counts == nullptr || result->node_mask == nullptr) {
    locker_put_result_free(result);
    return RESULT_MEMORY_ERROR;
  }
  // Must come before the tally, which takes the number of coins from here.
  result->coin_count = count;
  PutBody body{coins, count, keys, per_coin, false};
  rc = executor_run(LOCKER_GROUP, LOCKER_PUT_NOSUM_COMMAND, put_body, &body, &run->options, &run->results);
  if (rc != RESULT_SUCCESS) {
    // After a failure the caller has nothing to free: both arrays are gone and their pointers
    // null.
    locker_put_result_free(result);
    return rc;
  }
  locker_put_coins_tally(&run->results, coins, per_coin != nullptr, result);
  return RESULT_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

void locker_key_for_node(const char* code, int node, uint8_t key_out[LOCKER_KEY_SIZE]) {
  // The key is the MD5 of the node number followed by the first two dash-separated parts of the
  // code, with its last 4 bytes overwritten. For node 7 "ABC-1234-X" gives "7ABC-1234"; a third
  // part plays no role. The result must stay the same byte for byte, or a locker filled earlier
  // can no longer be reached with its code.
  if (code == nullptr || key_out == nullptr) return;
  if (code[0] == '\0') {
    memset(key_out, 0, LOCKER_KEY_SIZE);
    return;
  }
  char input[LOCKER_KEY_INPUT_MAX + 1];
  const char* dash = strchr(code, '-');
  bool built = false;
  if (dash != nullptr) {
    const char* second = dash + 1;
    const char* end = strchr(second, '-');
    const size_t second_len = end ? (size_t)(end - second) : strlen(second);
    const int n = snprintf(input, sizeof input, "%d%.*s-%.*s", node, (int)(dash - code), code, (int)second_len, second);
    // Adds up the real lengths, so that a text cut by snprintf is noticed: "7ABC-1234" is 1 + 3 +
    // 1 + 4 = 9 characters.
    const size_t total = std::to_string(node).size() + (size_t)(dash - code) + 1 + second_len;
    built = n >= 0 && total <= LOCKER_KEY_INPUT_MAX;
  }
  // Taken when the code has no dash or its two parts do not fit. The whole code follows the node
  // number, so for a long code the cut depends on the node: 62 characters of it remain for node 7,
  // 61 for node 12.
  if (!built) snprintf(input, sizeof input, "%d%s", node, code);  // cut to 63 characters
  crypto_md5_raw(input, strlen(input), key_out);
  memset(key_out + 12, 0xFF, 4);
  // The buffer holds the locker code in clear text.
  crypto_wipe(input, sizeof input);
}

// Unlike locker_key_for_node, this writes the key buffer for a null code or a node out of range
// too, so the caller never reads uninitialised bytes.
void locker_key_for_node_checked(const char* code, int node, uint8_t key_out[LOCKER_KEY_SIZE]) {
  if (key_out == nullptr) return;
  if (code == nullptr || code[0] == '\0' || node < 0 || node >= kNodes) {
    memset(key_out, 0, LOCKER_KEY_SIZE);
    return;
  }
  locker_key_for_node(code, node, key_out);
}

// ---------------------------------------------------------------------------
// Operations

CoreResult core_peek_locker_on(const TransportOps* transport, const char* code, const KeyMaterial* key,
                               LockerPeekResult* result) {
  if (code == nullptr || result == nullptr) {
    log_error(LOG_CMD, "core_peek_locker: Invalid parameters (key=%p, results=%p)", (const void*)code, (void*)result);
    return RESULT_INVALID_PARAM;
  }
  // Cleared before the first step that can fail, so after any later error the result can still go
  // to locker_peek_result_free.
  memset(result, 0, sizeof *result);
  if (transport == nullptr) return RESULT_ERROR;
  std::unique_ptr<LockerKeys> keys(new (std::nothrow) LockerKeys);
  std::unique_ptr<ExecutorOptions> o(new (std::nothrow) ExecutorOptions);
  if (!keys || !o) return RESULT_MEMORY_ERROR;
  locker_keys_derive(code, keys.get());
  locker_run_options(o.get(), transport);
  CoreResult rc = locker_encryption_setup("Peek locker", o.get(), key, LockerPurpose::kPeek, nullptr, keys.get());
  if (rc != RESULT_SUCCESS) return rc;
  rc = locker_peek_with(code, o.get(), *keys, result);
  // Done whether the peek worked or not, hence before rc is returned.
  executor_options_refuse_encryption(o.get());
  return rc;
}

CoreResult core_peek_locker(const char* code, const KeyMaterial* key, LockerPeekResult* result) {
  return core_peek_locker_on(core_transport(), code, key, result);
}

// Counts for each coin how many nodes name it in the locker. answered_out counts the nodes with a
// usable answer, empty lockers included, so a caller can tell a coin that nodes do not list from
// nodes that said nothing.
CoreResult locker_count_listers(const char* code, const CoinRecord* coins, int count, int* listed_out,
                                int* answered_out) {
  if (code == nullptr || coins == nullptr || count < 0 || listed_out == nullptr || answered_out == nullptr)
    return RESULT_INVALID_PARAM;
  // From here on every error return leaves zero counts behind. A count of 0 is allowed.
  memset(listed_out, 0, sizeof(int) * (size_t)count);
  *answered_out = 0;
  const TransportOps* transport = core_transport();
  if (transport == nullptr) return RESULT_ERROR;
  std::unique_ptr<LockerKeys> keys(new (std::nothrow) LockerKeys);
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  if (!keys || !run) return RESULT_MEMORY_ERROR;
  locker_keys_derive(code, keys.get());
  locker_run_options(&run->options, transport);
  CoreResult rc = locker_encryption_setup("Peek locker", &run->options, nullptr, LockerPurpose::kPeek, nullptr,
                                          keys.get());
  if (rc != RESULT_SUCCESS) return rc;
  LockerKeyBody body{keys.get(), nullptr};
  log_info(LOG_CMD, "core_peek_locker: Starting peek for locker key '%.4s...(%zu chars)'", code, strlen(code));
  rc = executor_run(LOCKER_GROUP, LOCKER_PEEK_COMMAND, locker_key_body, &body, &run->options, &run->results);
  if (rc != RESULT_SUCCESS) return rc;
  // The key is the denomination byte above the 32-bit serial number. The cast to uint8_t keeps a
  // negative denomination equal to its byte on the wire: -1 becomes 0xFF in both. emplace keeps
  // the first index, so of a coin given twice only the first entry is counted.
  std::unordered_map<uint64_t, int> index;
  for (int c = 0; c < count; ++c)
    index.emplace(((uint64_t)(uint8_t)coins[c].denomination << 32) | coins[c].serial_number, c);
  // Marks the coins the current node has already named; it is cleared per node, so a node that
  // repeats a coin adds 1 and listed_out stays within answered_out.
  std::vector<uint8_t> named((size_t)count);
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = run->results.nodes[n];
    if (!nr.answered || (nr.status != LOCKER_STATUS_EMPTY && !locker_status_ok(nr.status))) continue;
    ++*answered_out;
    if (nr.status == LOCKER_STATUS_EMPTY || nr.response.body == nullptr) continue;
    std::fill(named.begin(), named.end(), 0);
    // Stops before an incomplete token at the end of the body.
    for (size_t t = 0; t + LOCKER_TOKEN_SIZE <= nr.response.body_len; t += LOCKER_TOKEN_SIZE) {
      const auto found = index.find(((uint64_t)nr.response.body[t] << 32) | be_get32(nr.response.body + t + 1));
      if (found != index.end() && !named[(size_t)found->second]) {
        named[(size_t)found->second] = 1;
        ++listed_out[found->second];
      }
    }
  }
  return RESULT_SUCCESS;
}

namespace {

// At least one coin is required because the encryption set-up reads coins[0].
bool put_args_ok(const CoinRecord* coins, int count, const char* code, const void* result) {
  return coins != nullptr && code != nullptr && result != nullptr && count >= 1 && count <= LOCKER_PUT_MAX;
}

// The put with its sum check, inside the gate.
CoreResult put_with_sum(const CoinRecord* coins, int count, const char* code, const KeyMaterial* key,
                        LockerPutResult* result) {
  std::unique_ptr<LockerKeys> keys(new (std::nothrow) LockerKeys);
  std::unique_ptr<LockerRun> run(new (std::nothrow) LockerRun);
  if (!keys || !run) return RESULT_MEMORY_ERROR;
  if (core_transport() == nullptr) return RESULT_ERROR;
  locker_keys_derive(code, keys.get());
  // The key and the coin count are filled in before anything is sent, so the caller has them even
  // when the set-up or the run fails.
  memcpy(result->node0_key, keys->k[0], LOCKER_KEY_SIZE);
  result->coin_count = count;
  locker_run_options(&run->options, core_transport());
  CoreResult rc = locker_encryption_setup("Put locker", &run->options, key, LockerPurpose::kPut, &coins[0], keys.get());
  if (rc == RESULT_SUCCESS) {
    PutBody body{coins, count, keys.get(), nullptr, true};
    rc = executor_run(LOCKER_GROUP, LOCKER_PUT_COMMAND, put_body, &body, &run->options, &run->results);
  }
  if (rc != RESULT_SUCCESS) return rc;
  locker_put_tally(&run->results, result);
  return RESULT_SUCCESS;
}

}  // namespace

// Arguments are checked and the result cleared before the gate; the key coin search and the whole
// run happen inside it.
CoreResult locker_put(const CoinRecord* coins, int count, const char* code, const KeyMaterial* key,
                      LockerPutResult* result) {
  if (!put_args_ok(coins, count, code, result)) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&] { return put_with_sum(coins, count, code, key, result); });
}

// Puts all coins into one locker without the sum, which gives a verdict for each coin instead of
// one per node.
CoreResult locker_put_nosum(const CoinRecord* coins, int count, const char* code, LockerPutCoinsResult* result) {
  if (!put_args_ok(coins, count, code, result)) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&]() -> CoreResult {
    std::unique_ptr<LockerKeys> keys(new (std::nothrow) LockerKeys);
    if (!keys) return RESULT_MEMORY_ERROR;
    locker_keys_derive(code, keys.get());
    return put_coins_run("Put locker no-sum", coins, count, keys.get(), nullptr, result);
  });
}

CoreResult locker_put_batch(const CoinRecord* coins, const char* const* codes, int count,
                            LockerPutCoinsResult* result) {
  if (coins == nullptr || codes == nullptr || result == nullptr || count < 1 || count > LOCKER_BATCH_MAX)
    return RESULT_INVALID_PARAM;
  // All codes are checked before any key is derived, so one missing code refuses the batch with
  // nothing sent.
  for (int i = 0; i < count; ++i)
    if (codes[i] == nullptr || codes[i][0] == '\0') return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&]() -> CoreResult {
    std::unique_ptr<LockerKeys[]> keys(new (std::nothrow) LockerKeys[(size_t)count]);
    if (!keys) return RESULT_MEMORY_ERROR;
    // Key set i belongs to coin i; put_body relies on the two arrays having the same order.
    for (int i = 0; i < count; ++i) locker_keys_derive(codes[i], &keys[i]);
    return put_coins_run("Put locker batch", coins, count, nullptr, keys.get(), result);
  });
}

// May be called twice or on a zeroed result, as freed pointers are set to null, but not on one
// never initialised. Statuses and success_count are kept.
void locker_peek_result_free(LockerPeekResult* result) {
  if (result == nullptr) return;
  for (LockerPeekNode& e : result->nodes) {
    free(e.tokens);
    e.tokens = nullptr;
    e.token_count = 0;
  }
  free(result->consensus_tokens);
  result->consensus_tokens = nullptr;
  result->consensus_count = 0;
}

// Only the two arrays go; coin_count and the totals keep their values, so they do not show whether
// the arrays are still there.
void locker_put_result_free(LockerPutCoinsResult* result) {
  if (result == nullptr) return;
  free(result->pass_counts);
  free(result->node_mask);
  result->pass_counts = nullptr;
  result->node_mask = nullptr;
}

// ---------------------------------------------------------------------------
// Files whose numbers may be dead

CoreResult locker_set_aside_path(const char* wallet, int8_t denomination, uint32_t serial_number, char* out,
                                 size_t size) {
  char suspect[WALLET_PATH_SIZE], name[WALLET_FILE_NAME_SIZE];
  if (wallet == nullptr || wallet[0] == '\0' || out == nullptr ||
      wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS ||
      coin_file_name_for_coin(name, sizeof name, denomination, serial_number, LOCKER_PUT_ASIDE_TAG) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  const int n = snprintf(out, size, "%s/%s", suspect, name);
  // snprintf returns the full length it needed, so n equal to size already means a cut path: 10
  // characters do not fit in 10 bytes with the terminator.
  return n > 0 && (size_t)n < size ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
}

CoreResult locker_set_aside_coin_file(const char* wallet, int folder, const char* file_name, int8_t denomination,
                                      uint32_t serial_number) {
  // A name with a slash is refused, so the source is always an entry directly in the given folder.
  if (wallet == nullptr || wallet[0] == '\0' || file_name == nullptr || file_name[0] == '\0' ||
      strchr(file_name, '/') != nullptr)
    return RESULT_INVALID_PARAM;
  char from[WALLET_PATH_SIZE], aside[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, folder, from, sizeof from) != RESULT_SUCCESS ||
      locker_set_aside_path(wallet, denomination, serial_number, aside, sizeof aside) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  // Makes the wallet's folders before the move, which needs its target folder; the result of the
  // move is the one reported.
  wallet_create_tree(wallet);
  const CoreResult rc = wallet_move_path((std::string(from) + "/" + file_name).c_str(), aside);
  if (rc == RESULT_SUCCESS)
    log_info(LOG_CMD, "Locker: DN%d.%u set aside in Suspect until the nodes settle its numbers", denomination,
             serial_number);
  else
    log_error(LOG_CMD, "Locker: DN%d.%u could not be set aside in Suspect (%d)", denomination, serial_number, rc);
  return rc;
}
