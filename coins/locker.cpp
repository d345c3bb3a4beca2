#include "coins/locker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_pown.h"
#include "coins/grading.h"
#include "coins/key_coin.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/failpoint.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = LOCKER_NODE_COUNT;
// On disk: the first payload byte of a download journal. Version 1: 8/8 may
// have gone out with its seeds. Version 2: written before the locker could
// be listed, and 8/8 never went out with its seeds (an older build reads it
// as damaged and parks it, which loses nothing). Version 3: as version 1,
// and a start whose every node answered left a coin split between the
// seeds and other numbers, which no answer can decide (reported; an older
// build parks it).
constexpr uint8_t kJournalVersion = 1;
constexpr uint8_t kJournalVersionUnsent = 2;
constexpr uint8_t kJournalVersionSplit = 3;
constexpr size_t kCodeMax = 1024;  // longest code a journal carries

FailpointHook g_failpoint;
void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

bool status_ok(uint8_t s) { return s == KALDU_STATUS_ALL_PASS || s == KALDU_STATUS_SUCCESS; }

struct Keys {
  uint8_t k[kNodes][LOCKER_KEY_SIZE];
  ~Keys() { crypto_wipe(k, sizeof k); }
};

void derive_keys(const char* code, Keys* keys) {
  for (int n = 0; n < kNodes; ++n) locker_key_for_node(code, n, keys->k[n]);
}

// The executor set-up every locker operation shares, and its run.
struct Run {
  ExecutorOptions options;
  ExecutorResults results;
  Run() { executor_results_init(&results); }
  ~Run() {
    executor_results_release(&results);
    executor_options_refuse_encryption(&options);
  }
};

void base_options(ExecutorOptions* o, const TransportOps* transport) {
  executor_options_init(o);
  o->transport = transport;
  o->timeout_ms = policy_timeout_ms(POLICY_OP_LOCKER);
  o->check_available = 1;
}

enum class Purpose { kPeek, kDownload, kPut };

// Chooses the encryption (first match wins). Answers 0 or the refusal.
CoreResult encryption_setup(const char* label, ExecutorOptions* o, const KeyMaterial* key, Purpose purpose,
                            const CoinRecord* first_coin, const Keys* keys) {
  if (key != nullptr) {
    log_info(LOG_CMD, "%s: Using provided Type 1 encryption key", label);
    CoreResult rc = executor_options_set_encryption_checked(o, key);
    if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
    return rc;
  }
  EncryptionKeyCoin* coin = new (std::nothrow) EncryptionKeyCoin;
  if (coin == nullptr) return RESULT_MEMORY_ERROR;
  CoreResult rc = encryption_key_search_all(0, coin);
  if (rc == RESULT_SUCCESS) {
    log_info(LOG_CMD, "%s: Using Type 1 encryption (coin DN%d.%u)", label, coin->denomination, coin->serial_number);
    rc = executor_options_set_key_coin(o, coin);
    encryption_key_result_clear(coin);
    delete coin;
    if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
    return rc;
  }
  delete coin;
  if (purpose == Purpose::kPut && first_coin != nullptr) {
    log_info(LOG_CMD, "%s: Using Type 1 encryption (uploaded coin DN%d.%u)", label, first_coin->denomination,
             first_coin->serial_number);
    rc = executor_options_set_coin_material(o, first_coin->denomination, first_coin->serial_number, first_coin->an,
                                            true);
    if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "%s: encryption setup refused (%d)", label, rc);
    return rc;
  }
  if (purpose == Purpose::kDownload) {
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

void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

void counts_from(const ExecutorResults& r, int32_t* errors, int32_t* timeouts, int32_t* not_asked) {
  *errors = r.error_count;
  *timeouts = r.timeout_count;
  *not_asked = r.not_asked_count;
}

// ---------------------------------------------------------------------------
// Bodies

struct KeyBody {
  const Keys* keys;
  const uint8_t (*seeds)[LOCKER_SEED_SIZE];  // download only
};

CoreResult key_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  const KeyBody* ctx = static_cast<const KeyBody*>(user);
  const size_t length = ctx->seeds ? 32 : 16;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  memcpy(body, ctx->keys->k[node], 16);
  if (ctx->seeds) memcpy(body + 16, ctx->seeds[node], 16);
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

struct PutBody {
  const CoinRecord* coins;
  int count;
  const Keys* keys;      // PutLocker and the one-locker 8/80
  const Keys* per_coin;  // batch: one key set per coin
  bool sum;
};

CoreResult put_body(int node, uint8_t** body_out, size_t* length_out, void* user) {
  const PutBody* ctx = static_cast<const PutBody*>(user);
  const size_t n = (size_t)ctx->count;
  const size_t length = ctx->sum ? n * LOCKER_TOKEN_SIZE + 32 : n * LOCKER_ENTRY_SIZE;
  uint8_t* body = static_cast<uint8_t*>(malloc(length));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  uint8_t* p = body;
  if (ctx->sum) {
    p = pown_sum_pack(ctx->coins, n, node, p);
    memcpy(p, ctx->keys->k[node], 16);
  } else {
    for (size_t c = 0; c < n; ++c, p += LOCKER_ENTRY_SIZE) {
      p[0] = (uint8_t)ctx->coins[c].denomination;
      be_put32(p + 1, ctx->coins[c].serial_number);
      memcpy(p + 5, ctx->coins[c].an[node], 16);
      memcpy(p + 21, ctx->per_coin ? ctx->per_coin[c].k[node] : ctx->keys->k[node], 16);
    }
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Peek

}  // namespace

void locker_peek_parse(const ExecutorResults* results, LockerPeekResult* result) {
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
    if (nr.status == LOCKER_STATUS_EMPTY) {
      e.success = 1;
      log_debug(LOG_CMD, "parse_peek_response: KALDU %2d locker is empty", n);
      continue;
    }
    if (!status_ok(nr.status)) {
      snprintf(e.message, sizeof e.message, "KALDU returned status %3d", nr.status);
      log_debug(LOG_CMD, "parse_peek_response: KALDU %2d unexpected status code %d", n, nr.status);
      continue;
    }
    e.success = 1;
    const size_t len = nr.response.body ? nr.response.body_len : 0;
    int count = (int)(len / LOCKER_TOKEN_SIZE);
    if (count > LOCKER_MAX_TOKENS) count = LOCKER_MAX_TOKENS;
    if (count > 0) {
      e.tokens = static_cast<LockerToken*>(calloc((size_t)count, sizeof(LockerToken)));
      if (e.tokens == nullptr) {
        e.success = 0;
        copy_text(e.message, sizeof e.message, "Memory allocation failed for tokens");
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
        consensus = 0;
        continue;
      }
      memcpy(result->consensus_tokens, e.tokens, sizeof(LockerToken) * (size_t)e.token_count);
    } else if (e.token_count != consensus) {
      log_info(LOG_CMD, "core_peek_locker: KALDU %2d token_count=%d disagrees with consensus=%d", n, e.token_count,
               consensus);
    }
  }
  result->consensus_count = consensus < 0 ? 0 : (result->consensus_tokens ? consensus : 0);
  log_info(LOG_CMD, "core_peek_locker: Completed - %d/%d KALDU successful, consensus_token_count=%d",
           result->success_count, kNodes, result->consensus_count);
}

namespace {

// Peek under already chosen options (copied: the run keeps its own). With
// `as_download` (cleared by the caller) the same answers are also read as a
// download's, for a download that ends at its peek.
CoreResult peek_with(const char* code, const ExecutorOptions* chosen, const Keys& keys, LockerPeekResult* result,
                     LockerDownloadResult* as_download = nullptr) {
  memset(result, 0, sizeof *result);
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) return RESULT_MEMORY_ERROR;
  run->options = *chosen;
  KeyBody body{&keys, nullptr};
  log_info(LOG_CMD, "core_peek_locker: Starting peek for locker key '%.4s...(%zu chars)'", code, strlen(code));
  CoreResult rc = executor_run(LOCKER_GROUP, LOCKER_PEEK_COMMAND, key_body, &body, &run->options, &run->results);
  if (rc != RESULT_SUCCESS) return rc;
  counts_from(run->results, &result->error_count, &result->timeout_count, &result->not_asked_count);
  locker_peek_parse(&run->results, result);
  if (as_download != nullptr) {
    std::vector<LockerToken> unused;
    int refused = 0;
    locker_download_tally(&run->results, as_download, &unused, &refused);
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Download journal

struct DlJournal {
  std::string code;
  uint8_t seeds[kNodes][LOCKER_SEED_SIZE];
  std::vector<LockerToken> tokens;  // coins whose fate under the seeds is still open
  std::vector<LockerToken> filed;   // coins taken and already written to the wallet
  bool may_be_sent = true;          // false: 8/8 never went out with these seeds
  bool split = false;               // a coin stands split; no answer decides it (reported)
  ~DlJournal() {
    crypto_wipe(seeds, sizeof seeds);
    if (!code.empty()) crypto_wipe(&code[0], code.size());
  }
};

void put_tokens(const std::vector<LockerToken>& tokens, std::vector<uint8_t>* out) {
  out->push_back((uint8_t)(tokens.size() >> 8));
  out->push_back((uint8_t)(tokens.size() & 0xFF));
  for (const LockerToken& t : tokens) {
    uint8_t b[5];
    b[0] = (uint8_t)t.denomination;
    be_put32(b + 1, t.serial_number);
    out->insert(out->end(), b, b + 5);
  }
}

// A token list at `*at`: count (BE16), tokens; false when it does not fit.
bool get_tokens(const std::vector<uint8_t>& in, size_t* at, std::vector<LockerToken>* tokens) {
  if (*at + 2 > in.size()) return false;
  const size_t count = ((size_t)in[*at] << 8) | in[*at + 1];
  *at += 2;
  if (count > LOCKER_MAX_TOKENS || *at + count * 5 > in.size()) return false;
  tokens->clear();
  for (size_t t = 0; t < count; ++t, *at += 5) tokens->push_back({(int8_t)in[*at], be_get32(&in[*at + 1])});
  return true;
}

// Payload (on disk): version, code length (BE16), code, 25 seeds, token
// count (BE16), tokens (dn, sn BE); then, only once coins were filed while
// others stayed open, the filed coins' count (BE16) and tokens. A journal
// without filed coins keeps the older layout byte for byte.
std::vector<uint8_t> dl_encode(const DlJournal& j) {
  std::vector<uint8_t> out;
  out.push_back(!j.may_be_sent ? kJournalVersionUnsent : j.split ? kJournalVersionSplit : kJournalVersion);
  out.push_back((uint8_t)(j.code.size() >> 8));
  out.push_back((uint8_t)(j.code.size() & 0xFF));
  out.insert(out.end(), j.code.begin(), j.code.end());
  const uint8_t* s = &j.seeds[0][0];
  out.insert(out.end(), s, s + sizeof j.seeds);
  put_tokens(j.tokens, &out);
  if (!j.filed.empty()) put_tokens(j.filed, &out);
  return out;
}

bool dl_decode(const std::vector<uint8_t>& in, DlJournal* j) {
  if (in.size() < 3 || in[0] < kJournalVersion || in[0] > kJournalVersionSplit) return false;
  j->may_be_sent = in[0] != kJournalVersionUnsent;
  j->split = in[0] == kJournalVersionSplit;
  const size_t code_len = ((size_t)in[1] << 8) | in[2];
  size_t at = 3;
  if (code_len == 0 || code_len > kCodeMax || at + code_len + sizeof j->seeds + 2 > in.size()) return false;
  j->code.assign((const char*)&in[at], code_len);
  at += code_len;
  memcpy(j->seeds, &in[at], sizeof j->seeds);
  at += sizeof j->seeds;
  if (!get_tokens(in, &at, &j->tokens)) return false;
  j->filed.clear();
  if (at < in.size() && (!get_tokens(in, &at, &j->filed) || j->filed.empty())) return false;
  return at == in.size();
}

// The receipt of a finished download: named by a digest of the locker code
// (the code itself is never stored), holding the units the download saved,
// so a claim finished by someone else (boot recovery, an earlier claim) is
// matched to its own locker.
std::string receipt_name(const char* code) {
  uint8_t digest[32];
  const std::string text = std::string("lockerdl:") + code;
  crypto_sha256(text.data(), text.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return std::string(hex) + LOCKER_RECEIPT_EXTENSION;
}

uint64_t units_of(const std::vector<LockerToken>& tokens) {
  uint64_t total = 0;
  for (const LockerToken& t : tokens) total += denom_units(t.denomination);
  return total;
}

// Written before the journal goes, so a stop between the two leaves both.
void receipt_write(const char* wallet, const char* code, uint64_t units) {
  uint8_t payload[8];
  be_put64(payload, units);
  const CoreResult rc = recovery_journal_write(wallet, receipt_name(code).c_str(), payload, sizeof payload);
  if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Download locker: receipt could not be written (%d)", rc);
}

bool has_token(const std::vector<LockerToken>& list, int8_t dn, uint32_t sn) {
  for (const LockerToken& t : list)
    if (t.denomination == dn && t.serial_number == sn) return true;
  return false;
}

// Coins the journal filed already leave its open list (a node that
// renumbers late lists them again).
void drop_filed(DlJournal* j) {
  std::vector<LockerToken> open;
  for (const LockerToken& t : j->tokens)
    if (!has_token(j->filed, t.denomination, t.serial_number)) open.push_back(t);
  j->tokens.swap(open);
}

// Coins any successful node of the peek lists that `tokens` lacks are
// appended (up to LOCKER_MAX_TOKENS).
void add_peeked(const LockerPeekResult& peek, std::vector<LockerToken>* tokens) {
  for (const LockerPeekNode& e : peek.nodes) {
    if (!e.success) continue;
    for (int t = 0; t < e.token_count && tokens->size() < LOCKER_MAX_TOKENS; ++t)
      if (!has_token(*tokens, e.tokens[t].denomination, e.tokens[t].serial_number)) tokens->push_back(e.tokens[t]);
  }
}

// What the locker holds, under already chosen options: true when 13 or more
// nodes answered the peek, every coin they list then added to `tokens`;
// false (nothing added) when what it holds is unknown. `answers` as for
// peek_with; `answered` gets the successful nodes.
bool list_locker(const char* code, const ExecutorOptions* chosen, const Keys& keys, std::vector<LockerToken>* tokens,
                 LockerDownloadResult* answers, int* answered) {
  LockerPeekResult peek;
  const CoreResult rc = peek_with(code, chosen, keys, &peek, answers);
  const bool known = rc == RESULT_SUCCESS && peek.success_count >= COIN_NODE_QUORUM;
  *answered = rc == RESULT_SUCCESS ? peek.success_count : 0;
  if (known) add_peeked(peek, tokens);
  locker_peek_result_free(&peek);
  return known;
}

// Wipes the chosen encryption when a run is done with it, on every path.
struct RefuseOnExit {
  ExecutorOptions* options;
  ~RefuseOnExit() { executor_options_refuse_encryption(options); }
};

}  // namespace

void locker_token_list_parse(const uint8_t* body, size_t length, std::vector<LockerToken>* out) {
  if (body == nullptr) return;
  size_t count = length / LOCKER_TOKEN_SIZE;
  if (count > LOCKER_MAX_TOKENS) count = LOCKER_MAX_TOKENS;
  for (size_t t = 0; t < count; ++t)
    out->push_back({(int8_t)body[t * LOCKER_TOKEN_SIZE], be_get32(body + t * LOCKER_TOKEN_SIZE + 1)});
}

bool locker_journal_payload_ok(const uint8_t* payload, size_t length) {
  if (payload == nullptr && length != 0) return false;
  std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
  return j && dl_decode(std::vector<uint8_t>(payload, payload + length), j.get());
}

void locker_download_tally(const ExecutorResults* results, LockerDownloadResult* result,
                           std::vector<LockerToken>* listed, int* failed_answers) {
  const ExecutorResults& r = *results;
  counts_from(r, &result->error_count, &result->timeout_count, &result->not_asked_count);
  int list_node = -1;
  *failed_answers = 0;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = r.nodes[n];
    LockerDownloadNode& e = result->nodes[n];
    e.node_index = (uint8_t)n;
    e.status = nr.answered ? nr.status : 0;
    if (nr.answered && status_ok(nr.status)) {
      e.success = 1;
      ++result->success_count;
      if (list_node < 0 && nr.response.body != nullptr && nr.response.body_len > 0) list_node = n;
    } else {
      if (nr.answered) ++*failed_answers;
      if (nr.timed_out)
        copy_text(e.message, sizeof e.message, "Timeout");
      else
        snprintf(e.message, sizeof e.message, "Status %d", nr.status);
    }
  }
  // The list from the first successful node with a body.
  if (list_node >= 0) {
    const NodeResponse& resp = r.nodes[list_node].response;
    locker_token_list_parse(resp.body, resp.body_len, listed);
  }
}

bool locker_answer_lists(const NodeResponse* response, int8_t denomination, uint32_t serial_number) {
  if (response->body == nullptr) return false;
  for (size_t t = 0; t + LOCKER_TOKEN_SIZE <= response->body_len; t += LOCKER_TOKEN_SIZE)
    if ((int8_t)response->body[t] == denomination && be_get32(response->body + t + 1) == serial_number) return true;
  return false;
}

void locker_download_merge_lists(const ExecutorResults* results, std::vector<LockerToken>* tokens, int* ok,
                                 int* refused) {
  *ok = *refused = 0;
  for (int n = 0; n < kNodes; ++n) {
    const NodeResult& nr = results->nodes[n];
    if (!nr.answered) continue;
    if (!status_ok(nr.status)) {
      ++*refused;
      continue;
    }
    ++*ok;
    if (nr.response.body == nullptr) continue;
    for (size_t t = 0; t + LOCKER_TOKEN_SIZE <= nr.response.body_len && tokens->size() < LOCKER_MAX_TOKENS;
         t += LOCKER_TOKEN_SIZE) {
      const int8_t dn = (int8_t)nr.response.body[t];
      const uint32_t sn = be_get32(nr.response.body + t + 1);
      if (!has_token(*tokens, dn, sn)) tokens->push_back({dn, sn});
    }
  }
}

void locker_put_tally(const ExecutorResults* results, LockerPutResult* result) {
  counts_from(*results, &result->error_count, &result->timeout_count, &result->not_asked_count);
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
      if (nr.response.body != nullptr && nr.response.body_len >= 16) memcpy(e.value, nr.response.body, 16);
    } else if (nr.status == LOCKER_STATUS_SUM_FAILED) {
      copy_text(e.message, sizeof e.message, "Sum verification failed - coin may be counterfeit (status 242)");
    } else {
      snprintf(e.message, sizeof e.message, "KALDU returned status %3d", nr.status);
    }
  }
}

void locker_put_coins_tally(const ExecutorResults* results, const CoinRecord* coins, bool log_nodes,
                            LockerPutCoinsResult* result) {
  counts_from(*results, &result->error_count, &result->timeout_count, &result->not_asked_count);
  const int count = result->coin_count;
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
      if (nr.response.body == nullptr || nr.response.body_len < need) continue;
      bitmap = nr.response.body;
    } else if (nr.status != KALDU_STATUS_ALL_PASS && nr.status != KALDU_STATUS_ALL_FAIL) {
      continue;
    }
    ++result->verdict_nodes;
    for (int c = 0; c < count; ++c) {
      const bool pass = bitmap ? ((bitmap[c / 8] >> (c % 8)) & 1) : nr.status == KALDU_STATUS_ALL_PASS;
      if (!pass) continue;
      ++result->pass_counts[c];
      result->node_mask[c * kNodes + n] = 1;
    }
  }
  for (int c = 0; c < count; ++c)
    if (result->pass_counts[c] >= COIN_NODE_QUORUM) {
      ++result->accepted_count;
      result->accepted_units += denom_units(coins[c].denomination);
    }
}

namespace {

CoreResult dl_write(const char* wallet, const std::string& name, const DlJournal& j) {
  std::vector<uint8_t> payload = dl_encode(j);
  CoreResult rc = recovery_journal_write(wallet, name.c_str(), payload.data(), payload.size());
  crypto_wipe(payload.data(), payload.size());
  return rc;
}

// Node n's new number of a coin: MD5(dn, sn BE, seed of node n).
void derive_an(int8_t dn, uint32_t sn, const uint8_t seed[LOCKER_SEED_SIZE], uint8_t out[COIN_AN_SIZE]) {
  uint8_t input[21];
  input[0] = (uint8_t)dn;
  be_put32(input + 1, sn);
  memcpy(input + 5, seed, LOCKER_SEED_SIZE);
  crypto_md5_raw(input, sizeof input, out);
  crypto_wipe(input, sizeof input);
}

// The wallet's other files of each coin that 13 or more nodes now pass under
// its new numbers go to Trash: once the download renumbered it there, their
// numbers are dead, and a second spendable file would count the coin twice.
// The file the download itself writes (its name) is left for grading to
// replace. Runs before the new files are written, while the journal is kept.
void retire_older_files(const char* wallet, const CoinRecord* coins, int count) {
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) continue;
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi) continue;
      for (int c = 0; c < count; ++c) {
        const CoinRecord& coin = coins[c];
        if (coin.serial_number != entry.serial_number || coin.denomination != entry.denomination) continue;
        int passes = 0;
        coin_status_tally(coin.node_status, &passes, nullptr, nullptr);
        char own[WALLET_FILE_NAME_SIZE];
        if (passes >= COIN_NODE_QUORUM &&
            coin_file_name_for_coin(own, sizeof own, coin.denomination, coin.serial_number, LOCKER_DOWNLOAD_TAG) ==
                RESULT_SUCCESS &&
            strcmp(own, entry.file_name) != 0) {
          const CoreResult rc = wallet_trash_coin_file(wallet, entry.file_name, folder);
          if (rc == RESULT_SUCCESS)
            log_info(LOG_CMD, "Download locker: DN%d.%u replaces its older file in %s", coin.denomination,
                     coin.serial_number, wallet_folder_name(folder));
          else
            log_warn(LOG_CMD, "Download locker: older file of DN%d.%u in %s could not go to Trash (%d)",
                     coin.denomination, coin.serial_number, wallet_folder_name(folder), rc);
        }
        break;
      }
    }
    coin_file_list_free(&list);
  }
}

// Saves coins into the wallet's Grade folder (the caller holds the gate):
// 0 when all were written.
CoreResult save_coins(const char* wallet, const CoinRecord* coins, int count) {
  if (count == 0) return RESULT_SUCCESS;
  wallet_create_tree(wallet);
  retire_older_files(wallet, coins, count);
  GradeTarget target{wallet, LOCKER_DOWNLOAD_TAG};
  return grade_write_new_coins(coins, count, &target);
}

void grade_downloaded(const char* wallet) {
  GradeContext ctx{wallet, 1, LOCKER_DOWNLOAD_TAG};
  GradeCounts counts{};
  CoreResult rc = grade_folder(&ctx, &counts);
  log_info(LOG_CMD, "Download locker: graded %d bank, %d fracked, %d limbo, %d counterfeit (%d)", counts.bank,
           counts.fracked, counts.limbo, counts.counterfeit, rc);
}

// A coin's fate under a journal's seeds, from nodes that renumbered it and
// nodes that carried out an 8/8 with those seeds without it (no 8/8 with
// them is still to land there). Taken on 13 renumbered. Not taken when no
// node holds it under the seeds and 13 deny it: the seeds took nothing of
// it. A coin renumbered on 1 to 12 nodes stands split: whoever held it lost
// those nodes, and a put of it still queued on the others can bring it into
// the locker there, where only these seeds' 8/8 makes it whole; so it stays
// undecided (unless the wallet's own numbers stand on 13, see below).
enum class CoinFate { kTaken, kNotTaken, kUndecided };
CoinFate coin_fate(int renumbered, int denied) {
  if (renumbered >= COIN_NODE_QUORUM) return CoinFate::kTaken;
  if (renumbered == 0 && denied >= COIN_NODE_QUORUM) return CoinFate::kNotTaken;
  return CoinFate::kUndecided;
}

// Sends 8/8 with the given seeds under `chosen` options.
CoreResult download_send(const ExecutorOptions* chosen, const Keys& keys, const uint8_t (*seeds)[LOCKER_SEED_SIZE],
                         Run* run) {
  run->options = *chosen;
  KeyBody body{&keys, seeds};
  return executor_run(LOCKER_GROUP, LOCKER_DOWNLOAD_COMMAND, key_body, &body, &run->options, &run->results);
}

// An open journal of the same locker (codes that share their keys) whose
// 8/8 may have gone out while coins it names are undecided: a second
// download with fresh seeds would renumber those coins on nodes that still
// hold them in the locker, splitting them between two sets of seeds so that
// neither reaches 13. Its name, or empty.
std::string undecided_journal_of(const char* wallet, const char* code) {
  uint8_t key[LOCKER_KEY_SIZE], other[LOCKER_KEY_SIZE];
  locker_key_for_node(code, 0, key);
  std::string found;
  for (const std::string& name : recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION)) {
    std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
    if (!j) break;
    std::vector<uint8_t> payload;
    const bool read =
        recovery_journal_read(wallet, name.c_str(), &payload) == RESULT_SUCCESS && dl_decode(payload, j.get());
    crypto_wipe(payload.data(), payload.size());
    if (!read || !j->may_be_sent || j->tokens.empty()) continue;
    locker_key_for_node(j->code.c_str(), 0, other);
    if (memcmp(key, other, sizeof key) == 0) {
      found = name;
      break;
    }
  }
  crypto_wipe(key, sizeof key);
  crypto_wipe(other, sizeof other);
  return found;
}

CoreResult download_run(const TransportOps* transport, const char* wallet, const char* code, const KeyMaterial* key,
                        LockerDownloadResult* result) {
  const char* label = "Download locker";
  if (transport == nullptr) {
    log_error(LOG_CMD, "%s: no transport", label);
    return RESULT_ERROR;
  }
  if (strlen(code) > kCodeMax) return RESULT_INVALID_PARAM;
  const std::string earlier = undecided_journal_of(wallet, code);
  if (!earlier.empty()) {
    log_error(LOG_CMD,
              "%s: an earlier download of this locker (journal %s) has coins still undecided; nothing sent until its "
              "recovery decides them",
              label, earlier.c_str());
    return RESULT_ERROR;
  }
  std::unique_ptr<Keys> keys(new (std::nothrow) Keys);
  std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  std::unique_ptr<ExecutorOptions> chosen(new (std::nothrow) ExecutorOptions);
  if (!keys || !j || !run || !chosen) return RESULT_MEMORY_ERROR;
  derive_keys(code, keys.get());
  base_options(chosen.get(), transport);
  CoreResult rc = encryption_setup(label, chosen.get(), key, Purpose::kDownload, nullptr, keys.get());
  if (rc != RESULT_SUCCESS) return rc;

  // 8/8 goes out only once the journal names what the locker holds: the
  // coins of a download whose answers are all lost are found again from it.
  j->code = code;
  platform_random_bytes(j->seeds, sizeof j->seeds);
  std::unique_ptr<LockerDownloadResult> peeked(new (std::nothrow) LockerDownloadResult());
  if (!peeked) {
    executor_options_refuse_encryption(chosen.get());
    return RESULT_MEMORY_ERROR;
  }
  int answered = 0;
  const bool known = list_locker(code, chosen.get(), *keys, &j->tokens, peeked.get(), &answered);
  if (known && j->tokens.empty()) {
    executor_options_refuse_encryption(chosen.get());
    *result = *peeked;  // what 8/8 would have answered: an empty locker
    log_info(LOG_CMD, "%s: the locker is empty (%d/25 KALDU answered); nothing sent", label, answered);
    return RESULT_SUCCESS;
  }
  j->may_be_sent = known;
  const std::string journal = recovery_journal_new_name(LOCKER_JOURNAL_EXTENSION);
  rc = dl_write(wallet, journal, *j);
  if (rc != RESULT_SUCCESS) {
    executor_options_refuse_encryption(chosen.get());
    log_error(LOG_CMD, "%s: recovery journal could not be written (%d); nothing sent", label, rc);
    return rc;
  }
  if (!known) {
    // The journal keeps the code and the seeds: recovery lists the locker
    // and downloads it once 13 nodes answer.
    executor_options_refuse_encryption(chosen.get());
    *result = *peeked;
    log_error(LOG_CMD, "%s: only %d/25 KALDU listed the locker; nothing sent, journal kept for recovery", label,
              answered);
    return RESULT_ERROR;
  }
  failpoint("after_journal");
  rc = download_send(chosen.get(), *keys, j->seeds, run.get());
  executor_options_refuse_encryption(chosen.get());
  if (rc != RESULT_SUCCESS) {
    recovery_journal_remove(wallet, journal.c_str());  // nothing was sent
    return rc;
  }
  failpoint("after_nodes");
  const ExecutorResults& r = run->results;
  std::vector<LockerToken> first_list;  // one node's list: lockers differ between nodes, so it decides nothing
  int failed_answers = 0;
  locker_download_tally(&r, result, &first_list, &failed_answers);
  // Every answering node's list joins the journal first: a put answers per
  // coin, so a coin one node lacks may stand on 13 others under the seeds.
  const size_t journalled = j->tokens.size();
  int ok = 0, refused = 0;
  locker_download_merge_lists(&r, &j->tokens, &ok, &refused);
  if (j->tokens.size() != journalled && (rc = dl_write(wallet, journal, *j)) != RESULT_SUCCESS)
    log_error(LOG_CMD, "%s: journal update failed (%d)", label, rc);

  result->refused_count = failed_answers;
  if (result->success_count < COIN_NODE_QUORUM) {
    if (result->success_count == 0 && failed_answers == kNodes) {
      // Every node refused: nothing was renumbered anywhere.
      recovery_journal_remove(wallet, journal.c_str());
      log_warn(LOG_CMD, "%s: no node released the locker (%d refused); nothing downloaded", label, failed_answers);
      return RESULT_ERROR;
    }
    if (result->success_count == 0 && failed_answers >= COIN_NODE_QUORUM) {
      // A majority still holds the locker, but a node without an answer may
      // have renumbered under the seeds: the journal keeps them.
      log_warn(LOG_CMD,
               "%s: no node released the locker (%d refused, %d without an answer); nothing downloaded, "
               "journal kept for recovery",
               label, failed_answers, kNodes - failed_answers);
      return RESULT_ERROR;
    }
    log_error(LOG_CMD, "%s: only %d/25 KALDU answered; journal kept for recovery", label, result->success_count);
    return RESULT_ERROR;
  }

  // Each coin by its own answers: taken where 13 or more nodes renumbered it.
  std::vector<CoinRecord> taken;
  std::vector<LockerToken> open;
  int not_taken = 0, split = 0;
  for (const LockerToken& t : j->tokens) {
    CoinRecord coin;
    memset(&coin, 0, sizeof coin);
    coin.denomination = t.denomination;
    coin.serial_number = t.serial_number;
    int renumbered = 0, denied = 0;
    for (int n = 0; n < kNodes; ++n) {
      derive_an(t.denomination, t.serial_number, j->seeds[n], coin.an[n]);
      if (!r.nodes[n].answered) continue;  // untried: a late 8/8 may still renumber it there
      // A node that carried out (or refused) this 8/8 without listing the
      // coin never holds it under these seeds: no other 8/8 has them.
      const bool lists =
          result->nodes[n].success && locker_answer_lists(&r.nodes[n].response, t.denomination, t.serial_number);
      coin.node_status[n] = lists ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
      ++(lists ? renumbered : denied);
    }
    switch (coin_fate(renumbered, denied)) {
      case CoinFate::kTaken:
        taken.push_back(coin);
        break;
      case CoinFate::kNotTaken:
        ++not_taken;
        break;
      case CoinFate::kUndecided:
        open.push_back(t);
        if (renumbered + denied == kNodes) ++split;
        log_warn(LOG_CMD, "%s: DN%d.%u renumbered by %d nodes, not by %d, %d without an answer; undecided", label,
                 t.denomination, t.serial_number, renumbered, denied, kNodes - renumbered - denied);
        break;
    }
    crypto_wipe(&coin, sizeof coin);
  }

  const int count = (int)taken.size();
  if (count > 0) {
    result->coins = static_cast<LockerDownloadedCoin*>(calloc((size_t)count, sizeof(LockerDownloadedCoin)));
    result->node_mask = static_cast<uint8_t*>(calloc((size_t)count * kNodes, 1));
    if (result->coins == nullptr || result->node_mask == nullptr) {
      crypto_wipe(taken.data(), sizeof(CoinRecord) * taken.size());
      log_error(LOG_CMD, "Failed to allocate downloaded_tokens");
      locker_download_result_free(result);
      return RESULT_MEMORY_ERROR;  // the journal stays
    }
  }
  result->coin_count = count;
  uint64_t taken_units = 0;
  for (int c = 0; c < count; ++c) {
    LockerDownloadedCoin& d = result->coins[c];
    d.denomination = taken[c].denomination;
    d.serial_number = taken[c].serial_number;
    memcpy(d.an, taken[c].an, sizeof d.an);
    for (int n = 0; n < kNodes; ++n)
      result->node_mask[c * kNodes + n] = taken[c].node_status[n] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS ? 1 : 0;
    taken_units += denom_units(d.denomination);
  }
  rc = save_coins(wallet, taken.data(), count);
  crypto_wipe(taken.data(), sizeof(CoinRecord) * taken.size());
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "%s: %d coins could not all be saved (%d); journal kept for recovery", label, count, rc);
    return rc == RESULT_DURABILITY_UNCERTAIN ? rc : RESULT_ERROR;
  }
  result->saved_count = count;
  failpoint("after_coins");
  if (!open.empty()) {
    // The coins taken are filed; the journal keeps the seeds of the others
    // and no longer names these, so no recovery writes them twice.
    for (int c = 0; c < count; ++c) j->filed.push_back({result->coins[c].denomination, result->coins[c].serial_number});
    j->tokens = open;
    j->split = split == (int)open.size();  // every node answered: no answer decides them
    if ((rc = dl_write(wallet, journal, *j)) != RESULT_SUCCESS)
      log_warn(LOG_CMD, "%s: journal update failed (%d); it still names the coins filed", label, rc);
    grade_downloaded(wallet);
    log_error(LOG_CMD, "%s: %d coins downloaded, %d undecided; journal kept for recovery (%d/25 KALDU)", label, count,
              (int)open.size(), result->success_count);
    return RESULT_ERROR;
  }
  receipt_write(wallet, code, taken_units);
  recovery_journal_remove(wallet, journal.c_str());
  grade_downloaded(wallet);
  log_info(LOG_CMD, "%s: %d coins downloaded, %d not taken, %d/25 KALDU", label, count, not_taken,
           result->success_count);
  return RESULT_SUCCESS;
}

// Shared body of the 8/80 forms.
CoreResult put_coins_run(const char* label, const CoinRecord* coins, int count, const Keys* keys, const Keys* per_coin,
                         LockerPutCoinsResult* result) {
  if (core_transport() == nullptr) return RESULT_ERROR;
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) return RESULT_MEMORY_ERROR;
  base_options(&run->options, core_transport());
  CoreResult rc = encryption_setup(label, &run->options, nullptr, Purpose::kPut, &coins[0], keys ? keys : per_coin);
  if (rc != RESULT_SUCCESS) return rc;
  result->pass_counts = static_cast<uint8_t*>(calloc((size_t)count, 1));
  result->node_mask = static_cast<uint8_t*>(calloc((size_t)count * kNodes, 1));
  if (result->pass_counts == nullptr || result->node_mask == nullptr) {
    locker_put_result_free(result);
    return RESULT_MEMORY_ERROR;
  }
  result->coin_count = count;
  PutBody body{coins, count, keys, per_coin, false};
  rc = executor_run(LOCKER_GROUP, LOCKER_PUT_NOSUM_COMMAND, put_body, &body, &run->options, &run->results);
  if (rc != RESULT_SUCCESS) {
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
    const size_t total = std::to_string(node).size() + (size_t)(dash - code) + 1 + second_len;
    built = n >= 0 && total <= LOCKER_KEY_INPUT_MAX;
  }
  if (!built) snprintf(input, sizeof input, "%d%s", node, code);  // cut to 63 characters
  crypto_md5_raw(input, strlen(input), key_out);
  memset(key_out + 12, 0xFF, 4);
  crypto_wipe(input, sizeof input);
}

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
  memset(result, 0, sizeof *result);
  if (transport == nullptr) return RESULT_ERROR;
  std::unique_ptr<Keys> keys(new (std::nothrow) Keys);
  std::unique_ptr<ExecutorOptions> o(new (std::nothrow) ExecutorOptions);
  if (!keys || !o) return RESULT_MEMORY_ERROR;
  derive_keys(code, keys.get());
  base_options(o.get(), transport);
  CoreResult rc = encryption_setup("Peek locker", o.get(), key, Purpose::kPeek, nullptr, keys.get());
  if (rc != RESULT_SUCCESS) return rc;
  rc = peek_with(code, o.get(), *keys, result);
  executor_options_refuse_encryption(o.get());
  return rc;
}

CoreResult core_peek_locker(const char* code, const KeyMaterial* key, LockerPeekResult* result) {
  return core_peek_locker_on(core_transport(), code, key, result);
}

CoreResult locker_download_on(const TransportOps* transport, const char* wallet, const char* code,
                              const KeyMaterial* key, LockerDownloadResult* result) {
  if (code == nullptr || result == nullptr || wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&] { return download_run(transport, wallet, code, key, result); });
}

CoreResult locker_download(const char* wallet, const char* code, const KeyMaterial* key, LockerDownloadResult* result) {
  return locker_download_on(core_transport(), wallet, code, key, result);
}

namespace {

bool put_args_ok(const CoinRecord* coins, int count, const char* code, const void* result) {
  return coins != nullptr && code != nullptr && result != nullptr && count >= 1 && count <= LOCKER_PUT_MAX;
}

// The put with its sum check, inside the gate.
CoreResult put_with_sum(const CoinRecord* coins, int count, const char* code, const KeyMaterial* key,
                        LockerPutResult* result) {
  std::unique_ptr<Keys> keys(new (std::nothrow) Keys);
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!keys || !run) return RESULT_MEMORY_ERROR;
  if (core_transport() == nullptr) return RESULT_ERROR;
  derive_keys(code, keys.get());
  memcpy(result->node0_key, keys->k[0], LOCKER_KEY_SIZE);
  result->coin_count = count;
  base_options(&run->options, core_transport());
  CoreResult rc = encryption_setup("Put locker", &run->options, key, Purpose::kPut, &coins[0], keys.get());
  if (rc == RESULT_SUCCESS) {
    PutBody body{coins, count, keys.get(), nullptr, true};
    rc = executor_run(LOCKER_GROUP, LOCKER_PUT_COMMAND, put_body, &body, &run->options, &run->results);
  }
  if (rc != RESULT_SUCCESS) return rc;
  locker_put_tally(&run->results, result);
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult locker_put(const CoinRecord* coins, int count, const char* code, const KeyMaterial* key,
                      LockerPutResult* result) {
  if (!put_args_ok(coins, count, code, result)) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&] { return put_with_sum(coins, count, code, key, result); });
}

CoreResult locker_put_nosum(const CoinRecord* coins, int count, const char* code, LockerPutCoinsResult* result) {
  if (!put_args_ok(coins, count, code, result)) return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&]() -> CoreResult {
    std::unique_ptr<Keys> keys(new (std::nothrow) Keys);
    if (!keys) return RESULT_MEMORY_ERROR;
    derive_keys(code, keys.get());
    return put_coins_run("Put locker no-sum", coins, count, keys.get(), nullptr, result);
  });
}

CoreResult locker_put_batch(const CoinRecord* coins, const char* const* codes, int count,
                            LockerPutCoinsResult* result) {
  if (coins == nullptr || codes == nullptr || result == nullptr || count < 1 || count > LOCKER_BATCH_MAX)
    return RESULT_INVALID_PARAM;
  for (int i = 0; i < count; ++i)
    if (codes[i] == nullptr || codes[i][0] == '\0') return RESULT_INVALID_PARAM;
  memset(result, 0, sizeof *result);
  return wallet_gated([&]() -> CoreResult {
    std::unique_ptr<Keys[]> keys(new (std::nothrow) Keys[(size_t)count]);
    if (!keys) return RESULT_MEMORY_ERROR;
    for (int i = 0; i < count; ++i) derive_keys(codes[i], &keys[i]);
    return put_coins_run("Put locker batch", coins, count, nullptr, keys.get(), result);
  });
}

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

void locker_download_result_free(LockerDownloadResult* result) {
  if (result == nullptr) return;
  if (result->coins != nullptr) crypto_wipe(result->coins, sizeof(LockerDownloadedCoin) * (size_t)result->coin_count);
  free(result->coins);
  free(result->node_mask);
  result->coins = nullptr;
  result->node_mask = nullptr;
  result->coin_count = 0;
}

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
  return n > 0 && (size_t)n < size ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
}

CoreResult locker_set_aside_coin_file(const char* wallet, int folder, const char* file_name, int8_t denomination,
                                      uint32_t serial_number) {
  if (wallet == nullptr || wallet[0] == '\0' || file_name == nullptr || file_name[0] == '\0' ||
      strchr(file_name, '/') != nullptr)
    return RESULT_INVALID_PARAM;
  char from[WALLET_PATH_SIZE], aside[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, folder, from, sizeof from) != RESULT_SUCCESS ||
      locker_set_aside_path(wallet, denomination, serial_number, aside, sizeof aside) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  wallet_create_tree(wallet);
  const CoreResult rc = wallet_move_path((std::string(from) + "/" + file_name).c_str(), aside);
  if (rc == RESULT_SUCCESS)
    log_info(LOG_CMD, "Locker: DN%d.%u set aside in Suspect until the nodes settle its numbers", denomination,
             serial_number);
  else
    log_error(LOG_CMD, "Locker: DN%d.%u could not be set aside in Suspect (%d)", denomination, serial_number, rc);
  return rc;
}

// ---------------------------------------------------------------------------
// Recovery

namespace {

// What a recovery found of a journal's open coins under its seeds.
struct SeededCheck {
  std::vector<CoinRecord> good;  // pass on 13 or more nodes (statuses set): taken
  std::vector<size_t> open;      // indexes into the journal's tokens: still undecided
  std::vector<size_t> split;     // of those, split with every node answering: no answer decides them
  int not_taken = 0;             // denied by 13 nodes that carried out the repeated 8/8
};

// Checks the journal's coins with DetectHash. `carried_out[n]`: node n
// answered the repeated 8/8 (so no 8/8 with these seeds is still to land
// there, a node carrying out its requests in order); only such a node's
// failure denies a coin. Silence decides nothing.
CoreResult check_seeded_coins(const DlJournal& j, const bool carried_out[kNodes], SeededCheck* out) {
  const int count = (int)j.tokens.size();
  if (count == 0) return RESULT_SUCCESS;
  std::vector<CoinRecord> coins((size_t)count);
  memset(coins.data(), 0, sizeof(CoinRecord) * coins.size());
  for (int c = 0; c < count; ++c) {
    coins[c].denomination = j.tokens[c].denomination;
    coins[c].serial_number = j.tokens[c].serial_number;
    for (int n = 0; n < kNodes; ++n)
      derive_an(coins[c].denomination, coins[c].serial_number, j.seeds[n], coins[c].an[n]);
  }
  DetectSummary summary{};
  std::vector<DetectCoinResult> results((size_t)count);
  const CoreResult rc = detect_hash_execute(coins.data(), count, &summary, results.data(), nullptr);
  if (rc == RESULT_SUCCESS) {
    for (int c = 0; c < count; ++c) {
      memcpy(coins[c].node_status, results[c].node_status, kNodes);
      int denied = 0;
      for (int n = 0; n < kNodes; ++n)
        if (carried_out[n] && results[c].node_status[n] == COIN_NODE_STATUS_FAILED_SUCCESS) ++denied;
      switch (coin_fate(results[c].passes, denied)) {
        case CoinFate::kTaken:
          out->good.push_back(coins[c]);
          break;
        case CoinFate::kNotTaken:
          ++out->not_taken;
          break;
        case CoinFate::kUndecided:
          out->open.push_back((size_t)c);
          if (results[c].passes + denied == kNodes) out->split.push_back((size_t)c);
          log_warn(LOG_CMD,
                   "Download locker recovery: DN%d.%u stands on %d nodes under the seeds, %d deny it, %d without a "
                   "definite answer; undecided",
                   coins[c].denomination, coins[c].serial_number, results[c].passes, denied,
                   kNodes - results[c].passes - denied);
          break;
      }
    }
  }
  crypto_wipe(coins.data(), sizeof(CoinRecord) * coins.size());
  return rc;
}

// The wallet's one spendable file (Bank or Fracked) of a coin, read into
// *out; false when there is none, more than one, or a folder is unreadable.
bool spendable_file_of(const char* wallet, int8_t dn, uint32_t sn, CoinRecord* out) {
  int found = 0;
  bool readable = true;
  for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) {
      readable = false;
      continue;
    }
    for (size_t e = 0; e < list.count; ++e) {
      const CoinFileEntry& entry = list.entries[e];
      if (entry.is_multi || entry.serial_number != sn || entry.denomination != dn) continue;
      if (found++ == 0 && coin_file_read(entry.path, out) != RESULT_SUCCESS) readable = false;
    }
    coin_file_list_free(&list);
  }
  if (readable && found == 1) return true;
  crypto_wipe(out, sizeof *out);
  return false;
}

// Open journal coins whose spendable file in the wallet stands on 13 or
// more nodes under its own numbers (not the seeds'): those nodes hold
// numbers only the wallet changes, so no put with older numbers and no
// download with these seeds can reach them, and the seeds never reach 13.
// Such a coin is settled for this journal (nodes still under the seeds are
// fixed by the heal with the wallet's numbers) and leaves `open`. False when
// the nodes could not be asked (`open` then as it was).
bool drop_held_by_wallet(const char* wallet, const DlJournal& j, std::vector<size_t>* open) {
  std::vector<CoinRecord> files;
  std::vector<size_t> token_of;
  if (wallet_gate_enter_shared(nullptr) != RESULT_SUCCESS) return false;
  for (size_t t : *open) {
    const LockerToken& tok = j.tokens[t];
    CoinRecord file;
    memset(&file, 0, sizeof file);
    if (spendable_file_of(wallet, tok.denomination, tok.serial_number, &file)) {
      coin_node_status_clear(&file);  // only answers given now count
      files.push_back(file);
      token_of.push_back(t);
    }
    crypto_wipe(&file, sizeof file);
  }
  wallet_gate_leave();
  if (files.empty()) return true;
  DetectSummary summary{};
  std::vector<DetectCoinResult> results(files.size());
  const CoreResult rc = detect_hash_execute(files.data(), (int)files.size(), &summary, results.data(), nullptr);
  std::vector<size_t> held;
  for (size_t f = 0; f < files.size() && rc == RESULT_SUCCESS; ++f) {
    const LockerToken& tok = j.tokens[token_of[f]];
    int own = 0;
    for (int n = 0; n < kNodes; ++n) {
      uint8_t seeded[COIN_AN_SIZE];
      derive_an(tok.denomination, tok.serial_number, j.seeds[n], seeded);
      const bool theirs = memcmp(seeded, files[f].an[n], COIN_AN_SIZE) == 0;
      crypto_wipe(seeded, sizeof seeded);
      if (!theirs && results[f].node_status[n] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS) ++own;  // answered now
    }
    if (own >= COIN_NODE_QUORUM) {
      log_info(LOG_CMD,
               "Download locker recovery: DN%d.%u stands on %d nodes under the wallet's own numbers; its seeds "
               "can no longer reach 13",
               tok.denomination, tok.serial_number, own);
      held.push_back(token_of[f]);
    }
  }
  crypto_wipe(files.data(), sizeof(CoinRecord) * files.size());
  if (rc != RESULT_SUCCESS) return false;
  std::vector<size_t> still;
  for (size_t t : *open)
    if (std::find(held.begin(), held.end(), t) == held.end()) still.push_back(t);
  open->swap(still);
  return true;
}

// Files the coins that passed (inside the wallet gate). With nothing left
// open the journal goes, after the receipt of every coin it filed; else it
// is rewritten to name only the open coins (`open`), the others filed.
CoreResult file_recovered(const char* wallet, const std::string& name, DlJournal* j, std::vector<CoinRecord>* good,
                          const std::vector<size_t>& open, int* resolved) {
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(good->data(), sizeof(CoinRecord) * good->size());
    return rc;
  }
  rc = save_coins(wallet, good->data(), (int)good->size());
  if (rc == RESULT_SUCCESS) failpoint("recover_after_coins");
  std::vector<LockerToken> still;
  for (size_t t : open) still.push_back(j->tokens[t]);
  if (rc == RESULT_SUCCESS)
    for (const CoinRecord& c : *good) j->filed.push_back({c.denomination, c.serial_number});
  crypto_wipe(good->data(), sizeof(CoinRecord) * good->size());
  if (rc == RESULT_SUCCESS && still.empty()) {
    if (!j->filed.empty()) receipt_write(wallet, j->code.c_str(), units_of(j->filed));
    recovery_journal_remove(wallet, name.c_str());
    if (!good->empty()) grade_downloaded(wallet);
    ++*resolved;
  } else {
    if (rc == RESULT_SUCCESS) {
      j->tokens = still;
      const CoreResult w = dl_write(wallet, name, *j);
      if (w != RESULT_SUCCESS) log_warn(LOG_CMD, "Download locker recovery: journal update failed (%d)", w);
      if (!good->empty()) grade_downloaded(wallet);
    }
    log_error(LOG_CMD, "Download locker recovery: %d coins filed, %d undecided; journal kept",
              rc == RESULT_SUCCESS ? (int)good->size() : 0, (int)still.size());
    rc = rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
  }
  wallet_gate_leave();
  return rc;
}

// Names the open coins of a journal kept for a later start (the log is
// where a user or support finds what a pending journal still waits for).
void report_open(const std::string& name, const DlJournal& j) {
  std::string coins;
  for (const LockerToken& t : j.tokens) {
    char one[32];
    snprintf(one, sizeof one, "%sDN%d.%u", coins.empty() ? "" : ", ", t.denomination, t.serial_number);
    coins += one;
  }
  log_warn(LOG_CMD, "Download locker recovery: journal %s kept; %d coin(s) undecided: %s", name.c_str(),
           (int)j.tokens.size(), coins.c_str());
}

// A journal whose open coins stand split with every node answering.
void report_split(const std::string& name, const DlJournal& j, const std::vector<size_t>& open) {
  std::string coins;
  for (size_t t : open) {
    char one[32];
    snprintf(one, sizeof one, "%sDN%d.%u", coins.empty() ? "" : ", ", j.tokens[t].denomination,
             j.tokens[t].serial_number);
    coins += one;
  }
  log_error(LOG_CMD,
            "Download locker recovery: journal %s: %s stand split between its seeds and other numbers on every node; "
            "no answer can decide them while a put of them may still land. Kept, and checked at every start",
            name.c_str(), coins.c_str());
}

// Finishes one journal: RESULT_SUCCESS when it was resolved (*resolved
// raised) or parked (*parked raised), else why it stays.
CoreResult recover_journal(const char* wallet, const std::string& name, int* resolved, int* parked) {
  std::unique_ptr<DlJournal> j(new (std::nothrow) DlJournal);
  std::unique_ptr<Keys> keys(new (std::nothrow) Keys);
  std::unique_ptr<Run> run(new (std::nothrow) Run);
  std::unique_ptr<ExecutorOptions> chosen(new (std::nothrow) ExecutorOptions);
  if (!j || !keys || !run || !chosen) return RESULT_MEMORY_ERROR;

  // Read.
  std::vector<uint8_t> payload;
  CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
  if (rc == RESULT_SUCCESS && !dl_decode(payload, j.get())) rc = RESULT_CORRUPT_FILE;
  crypto_wipe(payload.data(), payload.size());
  if (rc != RESULT_SUCCESS) {
    if (recovery_journal_park_if_damaged(wallet, name.c_str(), rc)) {
      ++*parked;
      return RESULT_SUCCESS;
    }
    log_warn(LOG_CMD, "Download locker recovery: journal unreadable (%d); kept", rc);
    return rc;
  }
  if (j->may_be_sent && j->tokens.empty() && j->filed.empty()) {
    // An older build sent 8/8 before the locker was listed: the seeds may
    // hold coins that no file names and no answer will name.
    log_warn(LOG_CMD, "Download locker recovery: journal %s names no coins and its download may have gone out; kept",
             name.c_str());
    return RESULT_ERROR;
  }

  // List the locker and journal what it holds before 8/8 goes out again.
  if (core_transport() == nullptr) return RESULT_ERROR;
  derive_keys(j->code.c_str(), keys.get());
  base_options(chosen.get(), core_transport());
  rc = encryption_setup("Download locker", chosen.get(), nullptr, Purpose::kDownload, nullptr, keys.get());
  if (rc != RESULT_SUCCESS) return rc;
  RefuseOnExit refuse{chosen.get()};
  int answered = 0;
  const size_t journalled = j->tokens.size();
  const bool known = list_locker(j->code.c_str(), chosen.get(), *keys, &j->tokens, nullptr, &answered);
  drop_filed(j.get());
  if (j->tokens.empty() && j->filed.empty()) {
    if (known) {
      // 8/8 never went out with these seeds and the locker is empty.
      log_info(LOG_CMD, "Download locker recovery: the locker is empty and was never downloaded; journal removed");
      recovery_journal_remove(wallet, name.c_str());
      ++*resolved;
      return RESULT_SUCCESS;
    }
    log_warn(LOG_CMD, "Download locker recovery: locker not listed (%d/25 answered); journal kept, will retry",
             answered);
    return RESULT_ERROR;
  }

  // Again with the same seeds: finishes nodes that missed it and repeats the
  // list of nodes that answered before. Not without a list from 13 nodes.
  bool carried_out[kNodes] = {};
  if (known) {
    if (!j->may_be_sent || j->tokens.size() != journalled) {
      j->may_be_sent = true;
      rc = dl_write(wallet, name, *j);
    }
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Download locker recovery: journal update failed (%d); download not repeated", rc);
      return rc;
    }
    rc = download_send(chosen.get(), *keys, j->seeds, run.get());
    if (rc != RESULT_SUCCESS) return rc;
    failpoint("recover_after_nodes");
    const size_t before = j->tokens.size();
    int ok = 0, refused = 0;
    locker_download_merge_lists(&run->results, &j->tokens, &ok, &refused);
    drop_filed(j.get());
    if (j->tokens.size() != before) dl_write(wallet, name, *j);  // keeps what the nodes listed
    for (int n = 0; n < kNodes; ++n) carried_out[n] = run->results.nodes[n].answered != 0;
  } else {
    log_info(LOG_CMD, "Download locker recovery: locker not listed (%d/25 answered); download not repeated", answered);
  }

  // Which coins stand under the seeds.
  SeededCheck check;
  rc = check_seeded_coins(*j, carried_out, &check);
  if (rc != RESULT_SUCCESS) {
    report_open(name, *j);
    return rc;
  }
  log_info(LOG_CMD, "Download locker recovery: %d of %d coins pass, %d not taken, %d undecided", (int)check.good.size(),
           (int)j->tokens.size(), check.not_taken, (int)check.open.size());
  if (!check.open.empty()) drop_held_by_wallet(wallet, *j, &check.open);
  // Every open coin split while every node answered: no later start's
  // answers decide it. Kept (a queued put may still bring it into the
  // locker, where the repeated 8/8 takes it), and reported by its coins.
  bool split = !check.open.empty();
  for (size_t t : check.open) split &= std::find(check.split.begin(), check.split.end(), t) != check.split.end();
  if (split != j->split) {
    j->split = split;
    if (check.good.empty()) dl_write(wallet, name, *j);  // else rewritten when the coins are filed
  }
  if (split) report_split(name, *j, check.open);
  if (check.good.empty() && check.open.empty()) {
    log_info(LOG_CMD, "Download locker recovery: every coin of journal %s is filed or settled; journal removed",
             name.c_str());
    if (!j->filed.empty()) receipt_write(wallet, j->code.c_str(), units_of(j->filed));
    recovery_journal_remove(wallet, name.c_str());
    ++*resolved;
    return RESULT_SUCCESS;
  }
  rc = file_recovered(wallet, name, j.get(), &check.good, check.open, resolved);
  if (rc != RESULT_SUCCESS && !j->split) report_open(name, *j);
  return rc;
}

}  // namespace

CoreResult locker_download_recover(const char* wallet, int* resolved_out, int* parked_out) {
  if (resolved_out != nullptr) *resolved_out = 0;
  if (parked_out != nullptr) *parked_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  CoreResult first = RESULT_SUCCESS;
  int resolved = 0, parked = 0;
  for (const std::string& name : recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION)) {
    const CoreResult rc = recover_journal(wallet, name, &resolved, &parked);
    if (rc == RESULT_MEMORY_ERROR) {
      first = rc;
      break;
    }
    if (rc != RESULT_SUCCESS && first == RESULT_SUCCESS) first = rc;
  }
  if (resolved_out != nullptr) *resolved_out = resolved;
  if (parked_out != nullptr) *parked_out = parked;
  return first;
}

namespace {

// Calls `use(name, journal)` for each download journal of the wallet that
// reads whole; what was read is wiped when each call returns. Out of memory
// ends the walk.
template <typename Use>
void each_download_journal(const char* wallet, Use use) {
  if (wallet == nullptr || wallet[0] == '\0') return;
  try {
    for (const std::string& name : recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION)) {
      std::unique_ptr<DlJournal> j(new DlJournal);  // wipes what it read when it goes
      std::vector<uint8_t> payload;
      const CoreResult rc = recovery_journal_read(wallet, name.c_str(), &payload);
      const bool read = rc == RESULT_SUCCESS && dl_decode(payload, j.get());
      crypto_wipe(payload.data(), payload.size());
      if (read) use(name, *j);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace

bool locker_download_journal_coins(const char* wallet, std::vector<LockerToken>* coins) {
  if (coins == nullptr) return false;
  coins->clear();
  size_t read = 0;
  each_download_journal(wallet, [&](const std::string&, const DlJournal& j) {
    ++read;
    if (j.may_be_sent) coins->insert(coins->end(), j.tokens.begin(), j.tokens.end());
  });
  return read == recovery_journal_list(wallet, LOCKER_JOURNAL_EXTENSION).size();
}

std::vector<std::string> locker_download_undecidable(const char* wallet) {
  std::vector<std::string> out;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (j.may_be_sent && j.tokens.empty() && j.filed.empty()) out.push_back(name);
  });
  return out;
}

CoreResult locker_download_settle_held(const char* wallet, int* closed_out) {
  if (closed_out != nullptr) *closed_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  int closed = 0;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (!j.may_be_sent || j.tokens.empty()) return;  // nothing renumbered, or nothing open: recovery's
    std::vector<size_t> open;
    for (size_t t = 0; t < j.tokens.size(); ++t) open.push_back(t);
    if (!drop_held_by_wallet(wallet, j, &open) || !open.empty()) return;
    if (!j.filed.empty()) receipt_write(wallet, j.code.c_str(), units_of(j.filed));
    if (recovery_journal_remove(wallet, name.c_str()) != RESULT_SUCCESS) return;
    log_info(LOG_CMD,
             "Download locker recovery: every open coin of journal %s stands under the wallet's own numbers; "
             "journal removed",
             name.c_str());
    ++closed;
  });
  if (closed_out != nullptr) *closed_out = closed;
  return RESULT_SUCCESS;
}

std::vector<LockerSplitJournal> locker_download_split(const char* wallet) {
  std::vector<LockerSplitJournal> out;
  each_download_journal(wallet, [&](const std::string& name, const DlJournal& j) {
    if (!j.split) return;
    LockerSplitJournal entry;
    entry.name = name;
    for (const LockerToken& t : j.tokens) {
      char one[32];
      snprintf(one, sizeof one, "%sDN%d.%u", entry.coins.empty() ? "" : ", ", t.denomination, t.serial_number);
      entry.coins += one;
    }
    out.push_back(entry);
  });
  return out;
}

CoreResult locker_download_receipt_read(const char* wallet, const char* code, uint64_t* units_out) {
  if (units_out != nullptr) *units_out = 0;
  if (wallet == nullptr || wallet[0] == '\0' || code == nullptr || code[0] == '\0' || units_out == nullptr)
    return RESULT_INVALID_PARAM;
  std::vector<uint8_t> payload;
  const CoreResult rc = recovery_journal_read(wallet, receipt_name(code).c_str(), &payload);
  if (rc != RESULT_SUCCESS) return rc;
  if (payload.size() != 8) return RESULT_CORRUPT_FILE;
  *units_out = be_get64(payload.data());
  return RESULT_SUCCESS;
}

CoreResult locker_download_receipt_remove(const char* wallet, const char* code) {
  if (wallet == nullptr || wallet[0] == '\0' || code == nullptr || code[0] == '\0') return RESULT_INVALID_PARAM;
  return recovery_journal_remove(wallet, receipt_name(code).c_str());
}

#ifdef OMBRIX_FAILPOINTS
void locker_test_set_failpoint(LockerFailpointFn fn) { failpoint_hook_set(&g_failpoint, fn); }
#endif
