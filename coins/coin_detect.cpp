/*
 * Asks the nodes whether coins are genuine and turns their answers into per-coin statuses and
 * overall counts. Detect sends each node the coins' `an` bytes for that node under the chosen key,
 * while DetectHash sends SHA-256 digests bound to a per-node challenge and uses no key. Both hand
 * the executor a body builder that makes one body per node, then pass the results through
 * record_answers and tally. Detect first judges the key and returns without coin verdicts when too
 * many nodes refuse it. Executor results have to be released on every path after a run. The
 * providers near the end of the path adapt both commands to the wallet session, one coin at a
 * time.
 */
#include "coins/coin_detect.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "coins/t10_scan.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/log.h"
#include "core/node_crypto.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;

// These statuses speak of the key or the packet, not of the coins. detect_execute_ex counts them
// for its key verdict, and record_answers catches them before the reply is parsed for coin
// verdicts.
bool is_key_failure(uint8_t status) {
  return status == KALDU_STATUS_INVALID_PACKET_LENGTH || status == KALDU_STATUS_KEY_COIN_NOT_FOUND ||
         status == KALDU_STATUS_ENCRYPTION_FAILED || status == KALDU_STATUS_INVALID_CRC;
}

bool coin_usable(const EncryptionKeyCoin* coin) { return coin != nullptr && coin->found; }
bool pair_usable(const EncryptionKeyPair* pair) { return pair != nullptr && pair->ready && pair->a.found; }

// The type the run uses: the caller's, or a key in place of plain when one is given.
int effective_type(const EncKey* key) {
  // Only a plain request that allows plain is upgraded, with the key coin preferred to the pair.
  // For example, ENC_TYPE_NONE with allow_plain set and a found key coin runs as
  // ENC_TYPE_KEY_COIN; with neither key usable it stays plain. An explicit type is never swapped,
  // even when its key is unusable, and usable_as then refuses it.
  if (key->type == ENC_TYPE_NONE && key->allow_plain) {
    if (coin_usable(key->key_coin)) return ENC_TYPE_KEY_COIN;
    if (pair_usable(key->key_pair)) return ENC_TYPE_COIN_PAIR;
  }
  return key->type;
}

bool usable_as(const EncKey* key, int type) {
  switch (type) {
    case ENC_TYPE_KEY_COIN:
      return coin_usable(key->key_coin);
    case ENC_TYPE_COIN_PAIR:
      return pair_usable(key->key_pair);
    case ENC_TYPE_NONE:
      // Plain has to be allowed by the caller; asking for ENC_TYPE_NONE alone is not enough.
      return key->allow_plain != 0;
    default:
      return false;
  }
}

// The coin named in key-verdict lines.
const EncryptionKeyCoin* verdict_coin(const EncKey* key, int type) {
  // Called only for a keyed type that usable_as has accepted, so the pointer read here is not
  // null.
  return type == ENC_TYPE_COIN_PAIR ? &key->key_pair->a : key->key_coin;
}

// Results start as "nothing learnt": the coin's current statuses, no counts.
void results_reset(DetectCoinResult* results, const CoinRecord* coins, int count) {
  if (results == nullptr) return;
  for (int c = 0; c < count; ++c) {
    // Starting from the coin's current statuses means a node that is not asked keeps its earlier
    // status in the result.
    memcpy(results[c].node_status, coins[c].node_status, kNodes);
    results[c].passes = results[c].fails = results[c].errors = 0;
  }
}

void record_all(DetectCoinResult* results, const CoinRecord* coins, int count, int node, bool passed, int outcome) {
  if (results == nullptr) return;
  for (int c = 0; c < count; ++c) {
    // The new status is derived from the coin's stored one, not from what `results` holds, so the
    // input records stay unchanged.
    results[c].node_status[node] = coin_node_status_record(coins[c].node_status[node], passed, outcome);
    // Passes and fails move only on COIN_OUTCOME_SUCCESS; any other outcome is an error and says
    // nothing about the coin. A key failure therefore adds a fail to each coin under Detect's
    // style and an error under DetectHash's.
    if (outcome == COIN_OUTCOME_SUCCESS)
      ++(passed ? results[c].passes : results[c].fails);
    else
      ++results[c].errors;
  }
}

void record_flags(DetectCoinResult* results, const CoinRecord* coins, int count, int node, const uint8_t* flags,
                  int* pass_out, int* fail_out) {
  int pass = 0, fail = 0;
  for (int c = 0; c < count; ++c) {
    if (flags[c])
      ++pass;
    else
      ++fail;
    // The pass and fail totals are counted even without `results`, because the node's log line
    // needs them.
    if (results == nullptr) continue;
    results[c].node_status[node] =
        coin_node_status_record(coins[c].node_status[node], flags[c] != 0, COIN_OUTCOME_SUCCESS);
    ++(flags[c] ? results[c].passes : results[c].fails);
  }
  *pass_out = pass;
  *fail_out = fail;
}

void tally(DetectSummary* summary, const DetectCoinResult* results, int count) {
  if (results == nullptr) return;
  for (int c = 0; c < count; ++c) {
    // Every node has to pass for "authentic", so a single time-out already moves a coin down to
    // "fracked". Below COIN_NODE_QUORUM passes it is counted as counterfeit, whether the rest were
    // fails or errors. Without `results` the three counts stay 0.
    if (results[c].passes >= kNodes)
      ++summary->authentic;
    else if (results[c].passes >= COIN_NODE_QUORUM)
      ++summary->fracked;
    else
      ++summary->counterfeit;
  }
}

void summary_reset(DetectSummary* summary, int count) {
  memset(summary, 0, sizeof *summary);
  summary->coin_count = count;
}

// The executor's options common to both commands.
void base_options(ExecutorOptions* options, const TransportOps* transport, int count) {
  // Leaves the key open: Detect and detect_single set it by type afterwards, DetectHash sets
  // plain.
  executor_options_init(options);
  options->timeout_ms = policy_timeout_ms(POLICY_OP_DETECT);
  options->transport = transport;
  options->check_available = 1;
  options->coin_count = (uint32_t)count;
}

struct Run {
  ExecutorOptions options;
  ExecutorResults results;
};

std::unique_ptr<Run> new_run() {
  // A failed allocation gives null, which the callers turn into RESULT_MEMORY_ERROR. The results
  // are initialised here, before anything can run on them or release them.
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (run) executor_results_init(&run->results);
  return run;
}

const char* not_answered_text(const NodeResult& r, bool hash) {
  // A time-out is named first, even if other flags are set, and only DetectHash tells
  // unauthenticated replies apart.
  if (r.timed_out) return "timeout";
  if (hash && r.unauthenticated_reply) return "unauthenticated reply";
  return "network error";
}

// How one command reads its nodes' answers: what a key failure counts as,
// whether unauthenticated replies are told apart, and its log lines.
struct AnswerStyle {
  // Passed to record_all with passed = false, so this value decides whether a key failure counts
  // as a fail or as an error of each coin.
  int key_failure_outcome;
  bool hash;
  // These strings go to the log as formats, so each must take exactly the arguments listed beside
  // it, in that order.
  const char* key_failure_log;  // node, status
  const char* parse_error_log;  // node, status
  const char* verdicts_log;     // node, status, passes, fails
  const char* silent_log;       // node, why, response time
  const char* complete_log;     // authentic, fracked, counterfeit, errors
};

const AnswerStyle kDetectStyle = {
    COIN_OUTCOME_SUCCESS,
    false,
    "Detect KALDU %2d: status=0x%02X, encryption failure",
    "Detect KALDU %2d: parse error (status=0x%02X)",
    "Detect KALDU %2d: status=0x%02X, %d pass, %d fail",
    "Detect KALDU %2d: %s (response_time=%ums)",
    "Detect complete: %d authentic, %d fracked, %d counterfeit, %d errors",
};

const AnswerStyle kDetectHashStyle = {
    COIN_OUTCOME_SERVER_ERROR,
    true,
    "DetectHash KALDU %2d: status=0x%02X, encryption failure",
    "DetectHash KALDU %2d: parse error (status=0x%02X)",
    "DetectHash KALDU %2d: status=0x%02X, %d pass, %d fail",
    "DetectHash KALDU %2d: %s (response_time=%ums)",
    "DetectHash complete: %d authentic, %d fracked, %d counterfeit, %d errors",
};

// Records every node's answer into the results and the summary, then tallies the coins.
// node_statuses (optional) receives each node's status byte.
void record_answers(const ExecutorResults& res, const AnswerStyle& style, const CoinRecord* coins, int count,
                    uint8_t* flags, DetectSummary* summary, DetectCoinResult* results, uint8_t* node_statuses) {
  for (int i = 0; i < kNodes; ++i) {
    const NodeResult& r = res.nodes[i];
    if (!r.sent) {
      // A node that was not asked is neither an error nor a verdict: coin statuses stay as
      // results_reset left them and its entry in node_statuses is not written.
      ++summary->not_asked;
      continue;
    }
    if (r.answered && r.response_held) {
      if (node_statuses != nullptr) node_statuses[i] = r.status;
      // Tested before parsing, because detect_parse_response would take such a status for an
      // unexpected one and the style's own outcome would be lost.
      if (is_key_failure(r.status)) {
        log_debug(LOG_CMD, style.key_failure_log, i, r.status);
        record_all(results, coins, count, i, false, style.key_failure_outcome);
        // Counts nodes, not coins: one failing node in a run of 10 coins adds 1 here, while each
        // of the 10 coins gets its own fail or error.
        ++summary->errors;
      } else if (detect_parse_response(&r.response, count, flags) != RESULT_SUCCESS) {
        log_debug(LOG_CMD, style.parse_error_log, i, r.status);
        // An unreadable reply is recorded as a server error, so the zeroed flags that the parser
        // leaves behind are not taken for failed coins.
        record_all(results, coins, count, i, false, COIN_OUTCOME_SERVER_ERROR);
        ++summary->errors;
      } else {
        int pass = 0, fail = 0;
        record_flags(results, coins, count, i, flags, &pass, &fail);
        log_debug(LOG_CMD, style.verdicts_log, i, r.status, pass, fail);
      }
    } else {
      // Without a held reply there is no status byte to copy, so the executor's own reading of the
      // failure stands in.
      if (node_statuses != nullptr) node_statuses[i] = executor_result_enc_status(&r);
      log_debug(LOG_CMD, style.silent_log, i, not_answered_text(r, style.hash), r.response_ms);
      record_all(results, coins, count, i, false, COIN_OUTCOME_NET_ERROR);
      ++summary->errors;
    }
  }
  // Has to follow the loop, since a coin's class depends on its passes over all nodes.
  tally(summary, results, count);
  log_info(LOG_CMD, style.complete_log, summary->authentic, summary->fracked, summary->counterfeit, summary->errors);
}

// ---------------------------------------------------------------------------
// Session providers

void fill_report(const DetectCoinResult& result, const uint8_t node_statuses[kNodes], T10DetectReport* report) {
  // Two different views: node_status holds the raw status byte of each node's reply, coin_status
  // the coin's recorded status after this run.
  memcpy(report->node_status, node_statuses, kNodes);
  memcpy(report->coin_status, result.node_status, kNodes);
  report->fail_count = result.fails;
  report->error_count = result.errors;
}

CoreResult provider_detect_hash(const CoinRecord* coins, int count, T10DetectReport* report) {
  // The report has room for one coin, so any other count is refused. It is written only on
  // success; on failure the caller's report stays as it was.
  if (coins == nullptr || count != 1 || report == nullptr) return RESULT_INVALID_PARAM;
  DetectSummary summary;
  DetectCoinResult result;
  uint8_t statuses[kNodes];
  CoreResult rc = detect_hash_execute(coins, 1, &summary, &result, statuses);
  if (rc == RESULT_SUCCESS) fill_report(result, statuses, report);
  return rc;
}

CoreResult provider_detect(const T10HelperKey* helper, const CoinRecord* coins, int count, T10DetectReport* report) {
  if (helper == nullptr || coins == nullptr || count != 1 || report == nullptr) return RESULT_INVALID_PARAM;
  EncryptionKeyCoin key;
  memset(&key, 0, sizeof key);
  key.denomination = helper->denomination;
  key.serial_number = helper->serial_number;
  memcpy(key.an, helper->an, sizeof key.an);
  // Carried over so that a helper that was not found is refused by usable_as with
  // RESULT_INVALID_PARAM. The type is fixed to a key coin, so the run cannot turn plain.
  key.found = helper->found;
  EncKey enc = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  DetectSummary summary;
  DetectCoinResult result;
  uint8_t statuses[kNodes];
  CoreResult rc = detect_execute_ex(&enc, coins, 1, &summary, &result, statuses);
  // The local key is a copy of the helper's `an` bytes, so it is cleared whether or not the run
  // succeeded.
  encryption_key_result_clear(&key);
  if (rc == RESULT_SUCCESS) fill_report(result, statuses, report);
  return rc;
}

CoreResult provider_key_search(uint32_t exclude_serial_number, T10HelperKey* out) {
  if (out == nullptr) return RESULT_INVALID_PARAM;
  EncryptionKeyCoin key;
  CoreResult rc = encryption_key_search_all(exclude_serial_number, &key);
  // Cleared before the result is looked at, so after a failed search the caller finds an empty key
  // instead of old contents.
  memset(out, 0, sizeof *out);
  if (rc == RESULT_SUCCESS) {
    out->denomination = key.denomination;
    out->serial_number = key.serial_number;
    memcpy(out->an, key.an, sizeof out->an);
    out->found = key.found;
  }
  encryption_key_result_clear(&key);
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Key choice

bool enc_key_usable(const EncKey* key) { return key != nullptr && usable_as(key, effective_type(key)); }

// ---------------------------------------------------------------------------
// Pieces

CoreResult detect_parse_response(const NodeResponse* response, int count, uint8_t* pass_flags) {
  if (response == nullptr || pass_flags == nullptr || count < 1) return RESULT_INVALID_PARAM;
  switch (response->status) {
    case KALDU_STATUS_ALL_PASS:
      // A uniform verdict is given by the status alone; the body is not looked at and each coin
      // gets the same flag.
      memset(pass_flags, 1, (size_t)count);
      return RESULT_SUCCESS;
    case KALDU_STATUS_ALL_FAIL:
      memset(pass_flags, 0, (size_t)count);
      return RESULT_SUCCESS;
    case KALDU_STATUS_MIXED: {
      // One bit per coin, rounded up to whole bytes: 10 coins need (10 + 7) / 8 = 2 bytes. A
      // missing body counts as 0 bytes, and a longer one is accepted.
      const size_t need = ((size_t)count + 7) / 8;
      const size_t got = response->body != nullptr ? response->body_len : 0;
      if (got < need) {
        log_error(LOG_CMD, "Detect mixed response too short: need %zu, got %zu", need, got);
        memset(pass_flags, 0, (size_t)count);
        return RESULT_ERROR;
      }
      // The lowest bit comes first: coin 10 is byte 10 / 8 = 1, bit 10 % 8 = 2.
      for (int i = 0; i < count; ++i) pass_flags[i] = (response->body[i / 8] >> (i % 8)) & 1;
      return RESULT_SUCCESS;
    }
    default:
      log_warn(LOG_CMD, "Detect got unexpected status: %3d", response->status);
      // Key failures also end here when the caller did not filter them, as in detect_single. The
      // flags are cleared so that a caller ignoring the error sees no passes.
      memset(pass_flags, 0, (size_t)count);
      return RESULT_ERROR;
  }
}

CoreResult detect_hash_digest(const uint8_t challenge[KALDU_CHALLENGE_LEN], int8_t denomination, uint32_t serial_number,
                              const uint8_t an[COIN_AN_SIZE], uint8_t digest[32]) {
  if (challenge == nullptr || an == nullptr || digest == nullptr) return RESULT_INVALID_PARAM;
  uint8_t input[DETECT_HASH_INPUT_SIZE];
  // The hashed layout is the challenge in bytes 0 to 15, the denomination at 16, the serial number
  // big-endian in 17 to 20 and the `an` bytes from 21. The fixed offsets rest on a 16-byte
  // challenge, and any change to order or width gives a different digest.
  memcpy(input, challenge, KALDU_CHALLENGE_LEN);
  input[16] = (uint8_t)denomination;
  be_put32(input + 17, serial_number);
  memcpy(input + 21, an, COIN_AN_SIZE);
  CoreResult rc = crypto_sha256(input, sizeof input, digest);
  // The buffer holds the coin's `an` bytes, so it is wiped before the hash result is returned,
  // failure included.
  crypto_wipe(input, sizeof input);
  return rc;
}

namespace {

// Checks a body builder's arguments and allocates a body of `count` coins of
// `coin_size` bytes each, every coin starting with its denomination and
// serial number (the caller fills the rest). RESULT_SUCCESS,
// RESULT_INVALID_PARAM or RESULT_MEMORY_ERROR; the outputs are cleared first.
CoreResult start_coin_body(const CoinRecord* coins, int count, int node_index, size_t coin_size, uint8_t** body_out,
                           size_t* length_out) {
  if (body_out == nullptr || length_out == nullptr || coins == nullptr || count < 1 || node_index < 0 ||
      node_index >= kNodes)
    return RESULT_INVALID_PARAM;
  *body_out = nullptr;
  *length_out = 0;
  const size_t length = (size_t)count * coin_size;
  // Allocated with malloc because the owners release it with free. On success the caller owns the
  // body.
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  for (int c = 0; c < count; ++c) {
    // Each coin's slot has the denomination in byte 0 and the big-endian serial number in bytes 1
    // to 4. The payload starts at byte 5, where both builders write.
    body[(size_t)c * coin_size] = (uint8_t)coins[c].denomination;
    be_put32(body + (size_t)c * coin_size + 1, coins[c].serial_number);
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult detect_build_body(int node_index, uint8_t** body_out, size_t* length_out, void* context) {
  const DetectBodyContext* ctx = static_cast<const DetectBodyContext*>(context);
  if (ctx == nullptr) return RESULT_INVALID_PARAM;
  CoreResult rc = start_coin_body(ctx->coins, ctx->count, node_index, DETECT_COIN_SIZE, body_out, length_out);
  if (rc != RESULT_SUCCESS) return rc;
  // Takes only the `an` entry of this node, so no node is sent the bytes that belong to another.
  for (int c = 0; c < ctx->count; ++c)
    memcpy(*body_out + (size_t)c * DETECT_COIN_SIZE + 5, ctx->coins[c].an[node_index], COIN_AN_SIZE);
  return RESULT_SUCCESS;
}

CoreResult detect_hash_build_body(int node_index, uint8_t** body_out, size_t* length_out, void* context) {
  const DetectHashBodyContext* ctx = static_cast<const DetectHashBodyContext*>(context);
  if (ctx == nullptr) return RESULT_INVALID_PARAM;
  CoreResult rc = start_coin_body(ctx->coins, ctx->count, node_index, DETECT_HASH_COIN_SIZE, body_out, length_out);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t* p = *body_out;
  for (int c = 0; c < ctx->count; ++c, p += DETECT_HASH_COIN_SIZE) {
    const CoinRecord& coin = ctx->coins[c];
    // Uses the challenge of this node, which hand_challenge also gives to the request. The digest
    // takes 32 bytes from offset 5, so a slot needs at least 37.
    rc = detect_hash_digest(ctx->challenges[node_index], coin.denomination, coin.serial_number, coin.an[node_index],
                            p + 5);
    // One failed digest drops the whole body, so the executor gets null and no partly filled
    // request.
    if (rc != RESULT_SUCCESS) {
      free(*body_out);
      *body_out = nullptr;
      *length_out = 0;
      return rc;
    }
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Detect

CoreResult detect_execute_ex(const EncKey* enc_key, const CoinRecord* coins, int count, DetectSummary* summary,
                             DetectCoinResult* results, uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]) {
  if (enc_key == nullptr || coins == nullptr || summary == nullptr || count < 1) return RESULT_INVALID_PARAM;
  if (node_statuses != nullptr) memset(node_statuses, 0, kNodes);
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    log_error(LOG_CMD, "Detect: no transport");
    return RESULT_ERROR;
  }
  const int type = effective_type(enc_key);
  if (!usable_as(enc_key, type)) {
    log_error(LOG_CMD, "Detect: Encryption key required");
    return RESULT_INVALID_PARAM;
  }
  if (count > DETECT_MAX_COINS) {
    log_error(LOG_CMD, "Detect: %d coins do not fit one request (at most %d)", count, DETECT_MAX_COINS);
    return RESULT_INVALID_PARAM;
  }
  // Reset only after the argument, transport and key checks, so those early failures leave the
  // caller's summary and results untouched.
  summary_reset(summary, count);
  results_reset(results, coins, count);

  std::unique_ptr<Run> run = new_run();
  if (!run) return RESULT_MEMORY_ERROR;
  base_options(&run->options, transport, count);
  if (executor_options_set_key_by_type(&run->options, type, enc_key->key_coin, enc_key->key_pair) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;

  DetectBodyContext ctx = {coins, count};
  executor_run(DETECT_GROUP, DETECT_COMMAND, detect_build_body, &ctx, &run->options, &run->results);
  ExecutorResults& res = run->results;

  // Key verdict over the nodes that were sent.
  int asked = 0, key_failures = 0, refusals = 0, authenticated_failures = 0;
  for (int i = 0; i < kNodes; ++i) {
    const NodeResult& r = res.nodes[i];
    // Filled for all nodes before the key is judged, so the caller has the statuses even when the
    // run ends as a rejected helper or a bad key.
    if (node_statuses != nullptr)
      node_statuses[i] = (r.answered && r.response_held) ? r.status : executor_result_enc_status(&r);
    if (!r.sent) continue;
    ++asked;
    const uint8_t enc_status = executor_result_enc_status(&r);
    if (!is_key_failure(enc_status)) continue;
    ++key_failures;
    // Refusals are the subset of key failures with this one status. The next count is another
    // subset: failures read from a reply that was answered and held.
    if (enc_status == KALDU_STATUS_ENCRYPTION_FAILED) ++refusals;
    if (r.answered && r.response_held) ++authenticated_failures;
  }
  if (type != ENC_TYPE_NONE) {
    const EncryptionKeyCoin* key = verdict_coin(enc_key, type);
    // A majority of the nodes actually asked: 10 asked gives 10 / 2 + 1 = 6. The bad-key test
    // further down uses the fixed COIN_NODE_QUORUM and all key failures together.
    const int threshold = asked > 0 ? asked / 2 + 1 : COIN_NODE_QUORUM;
    // Tested before the bad-key case, so a run that meets both limits ends as
    // RESULT_HELPER_REJECTED. Coin results keep their reset state, with no fails counted against
    // the coins.
    if (refusals >= threshold) {
      log_warn(LOG_CMD,
               "Detect: helper rejected — %d/%d KALDUs returned status 34 for key DN%d.%u (threshold %d). "
               "Signalling RESULT_HELPER_REJECTED; caller should reseat helper.",
               refusals, asked, key->denomination, key->serial_number, threshold);
      summary->errors = refusals;
      executor_results_release(&res);
      return RESULT_HELPER_REJECTED;
    }
    if (key_failures >= COIN_NODE_QUORUM) {  // a bad key
      log_error(LOG_CMD,
                "BAD ENCRYPTION KEY: %d/%d KALDUs returned encryption failure — key coin DN%d.%u is likely "
                "counterfeit",
                key_failures, kNodes, key->denomination, key->serial_number);
      summary->errors = key_failures;
      // Set only when a quorum of the failures came in held replies, which lets the caller tell
      // them from failures the executor worked out without one.
      summary->key_refusal_authenticated = authenticated_failures >= COIN_NODE_QUORUM;
      executor_results_release(&res);
      return RESULT_BAD_KEY;
    }
    // Below both limits the run goes on, and record_answers then counts each of these nodes as a
    // fail for every coin.
    if (key_failures > 0)
      log_warn(LOG_CMD,
               "Detect: %d/%d KALDUs returned encryption failure (status-34: %d) for key DN%d.%u (below "
               "thresholds, continuing)",
               key_failures, asked, refusals, key->denomination, key->serial_number);
  }

  std::vector<uint8_t> flags;
  // Turns a failed allocation into a result code, so that the executor's results are still
  // released before returning.
  try {
    flags.resize((size_t)count);
  } catch (const std::bad_alloc&) {
    results_reset(results, coins, count);
    executor_results_release(&res);
    return RESULT_MEMORY_ERROR;
  }
  // The node statuses were already filled in the loop above, hence the null.
  record_answers(res, kDetectStyle, coins, count, flags.data(), summary, results, nullptr);
  executor_results_release(&res);
  return RESULT_SUCCESS;
}

CoreResult detect_execute(const EncKey* enc_key, const CoinRecord* coins, int count, DetectSummary* summary,
                          DetectCoinResult* results) {
  return detect_execute_ex(enc_key, coins, count, summary, results, nullptr);
}

// ---------------------------------------------------------------------------
// DetectHash

namespace {

CoreResult hand_challenge(int node_index, uint8_t challenge[KALDU_CHALLENGE_LEN], void* user) {
  const DetectHashBodyContext* ctx = static_cast<const DetectHashBodyContext*>(user);
  if (ctx == nullptr || node_index < 0 || node_index >= kNodes) return RESULT_INVALID_PARAM;
  // Gives the request the very challenge that detect_hash_build_body hashed for this node; with
  // another one the digests would not match the frame.
  memcpy(challenge, ctx->challenges[node_index], KALDU_CHALLENGE_LEN);
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult detect_hash_execute(const CoinRecord* coins, int count, DetectSummary* summary, DetectCoinResult* results,
                               uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]) {
  return detect_hash_execute_on(core_transport(), coins, count, summary, results, node_statuses);
}

CoreResult detect_hash_execute_all(const CoinRecord* coins, int count, DetectSummary* summary,
                                   DetectCoinResult* results) {
  // Unlike the single-request call, `results` is required here, since each chunk writes at an
  // offset into it.
  if (coins == nullptr || summary == nullptr || results == nullptr || count < 1) return RESULT_INVALID_PARAM;
  DetectSummary total{};
  CoreResult rc = RESULT_SUCCESS;
  // Splits the coins into requests of at most N = DETECT_HASH_MAX_COINS: 2N + 5 coins run as N, N
  // and 5. The first failing chunk ends the loop, and the results of later chunks are not written.
  for (int first = 0; first < count && rc == RESULT_SUCCESS; first += DETECT_HASH_MAX_COINS) {
    const int n = count - first < DETECT_HASH_MAX_COINS ? count - first : (int)DETECT_HASH_MAX_COINS;
    DetectSummary one{};
    rc = detect_hash_execute(coins + first, n, &one, results + first, nullptr);
    total.coin_count += one.coin_count;
    total.authentic += one.authentic;
    total.fracked += one.fracked;
    total.counterfeit += one.counterfeit;
    // Errors and unasked nodes are counts of nodes, so the latest chunk's value replaces the
    // former one. Summing would count the same node once per chunk, while the coin counts above do
    // add up.
    total.errors = one.errors;
    total.not_asked = one.not_asked;
  }
  *summary = total;
  // The summary is written on failure too, with the counts gathered up to the chunk that failed.
  return rc;
}

CoreResult detect_hash_execute_on(const TransportOps* transport, const CoinRecord* coins, int count,
                                  DetectSummary* summary, DetectCoinResult* results,
                                  uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]) {
  if (coins == nullptr || summary == nullptr || count < 1 || count > DETECT_HASH_MAX_COINS) return RESULT_INVALID_PARAM;
  if (node_statuses != nullptr) memset(node_statuses, 0, kNodes);
  if (transport == nullptr) {
    log_error(LOG_CMD, "DetectHash: no transport");
    return RESULT_ERROR;
  }
  summary_reset(summary, count);
  results_reset(results, coins, count);

  std::unique_ptr<Run> run = new_run();
  std::unique_ptr<DetectHashBodyContext> ctx(new (std::nothrow) DetectHashBodyContext);
  if (!run || !ctx) return RESULT_MEMORY_ERROR;
  ctx->coins = coins;
  ctx->count = count;
  // All challenges are made before the run, because the body builder and hand_challenge both read
  // them and must see the same bytes. The context therefore has to live until executor_run
  // returns.
  for (int i = 0; i < kNodes; ++i) kaldu_frame_make_challenge(ctx->challenges[i]);

  base_options(&run->options, transport, count);
  executor_options_set_plain(&run->options);
  run->options.challenge_callback = hand_challenge;
  run->options.challenge_user = ctx.get();

  ExecutorResults& res = run->results;
  CoreResult rc =
      executor_run(DETECT_GROUP, DETECT_HASH_COMMAND, detect_hash_build_body, ctx.get(), &run->options, &res);
  // Ends with the results still in their reset state, so a failed run changes no coin status.
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "DetectHash: executor_run failed (%d)", rc);
    executor_results_release(&res);
    return rc;
  }

  std::vector<uint8_t> flags;
  try {
    flags.resize((size_t)count);
  } catch (const std::bad_alloc&) {
    executor_results_release(&res);
    return RESULT_MEMORY_ERROR;
  }
  // Passes node_statuses on, as there is no key verdict loop to fill them; nodes that were not
  // asked keep the 0 written at the start.
  record_answers(res, kDetectHashStyle, coins, count, flags.data(), summary, results, node_statuses);
  executor_results_release(&res);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// One node

CoreResult detect_single(const EncKey* enc_key, const CoinRecord* coins, int count, int node_index,
                         uint8_t* pass_flags) {
  if (enc_key == nullptr || coins == nullptr || count < 1 || count > DETECT_MAX_COINS || pass_flags == nullptr ||
      node_index < 0 || node_index >= kNodes)
    return RESULT_INVALID_PARAM;
  const int type = effective_type(enc_key);
  if (!usable_as(enc_key, type)) return RESULT_INVALID_PARAM;
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    log_error(LOG_CMD, "Detect single: no transport");
    return RESULT_ERROR;
  }
  std::unique_ptr<ExecutorOptions> options(new (std::nothrow) ExecutorOptions);
  std::unique_ptr<NodeResult> result(new (std::nothrow) NodeResult);
  if (!options || !result) return RESULT_MEMORY_ERROR;
  base_options(options.get(), transport, count);
  if (executor_options_set_key_by_type(options.get(), type, enc_key->key_coin, enc_key->key_pair) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;

  DetectBodyContext ctx = {coins, count};
  uint8_t* body = nullptr;
  size_t length = 0;
  CoreResult rc = detect_build_body(node_index, &body, &length, &ctx);
  if (rc != RESULT_SUCCESS) return rc;
  // Initialised before the run so that the release at the end works on a valid result whatever the
  // outcome.
  executor_result_init(result.get());
  // The body goes in by address because the request may take it over and leave null behind. If the
  // pointer is still set afterwards, this function remains the owner.
  rc =
      executor_run_single_buffers(node_index, DETECT_GROUP, DETECT_COMMAND, &body, length, options.get(), result.get());
  if (body != nullptr) {  // the request did not adopt it
    // The body carries the coins' `an` bytes, so it is wiped before it is freed.
    crypto_wipe(body, length);
    free(body);
  }
  if (rc == RESULT_SUCCESS) {
    // Without a held reply the call fails and pass_flags stays unwritten. With one, the parser
    // decides, and a key failure status gives RESULT_ERROR with all flags 0.
    rc = (result->answered && result->response_held) ? detect_parse_response(&result->response, count, pass_flags)
                                                     : RESULT_ERROR;
  }
  executor_result_release(result.get());
  return rc;
}

// ---------------------------------------------------------------------------
// Wallet session providers

void coin_detect_install_session_providers() {
  // Connects the wallet session to this code through function pointers. coin_child_setup makes
  // this call before it unlocks a wallet, so that the session has its providers by then.
  t10_set_detect_hash_provider(provider_detect_hash);
  t10_set_detect_provider(provider_detect);
  t10_set_helper_key_search(provider_key_search);
}
