#include "coins/find_limbo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/coin_pown.h"
#include "coins/deposit_journal.h"
#include "coins/grading.h"
#include "coins/key_coin.h"
#include "coins/ticket_batch.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = COIN_NODE_COUNT;
constexpr int kAuthenticAbove = 24;
constexpr int kCounterfeitBelow = 13;

struct Run {
  ExecutorOptions options;
  ExecutorResults results;
};

const char* verdict_name(int verdict) { return verdict == 1 ? "authentic" : verdict == 2 ? "fracked" : "counterfeit"; }

void set_all(FindCoinResult* results, int count, int node, int32_t value) {
  for (int c = 0; c < count; ++c) results[c].node_result[node] = value;
}

void take_pan(CoinRecord* coin, int node) {
  if (!(coin->flag & COIN_FLAG_HAS_PANS)) return;
  memcpy(coin->an[node], coin->pan[node], COIN_AN_SIZE);
  log_debug(LOG_CMD, "Find: Updated AN[%d] from PAN for SN %u", node, coin->serial_number);
}

}  // namespace

int find_verdict(const FindCoinResult* result) {
  const int matches = result->an_matches + result->pan_matches;
  if (matches > kAuthenticAbove) return 1;
  if (matches < kCounterfeitBelow) return 3;
  return 2;
}

CoreResult find_build_body(int node_index, uint8_t** body_out, size_t* length_out, void* context) {
  const FindBodyContext* ctx = static_cast<const FindBodyContext*>(context);
  if (body_out == nullptr || length_out == nullptr || ctx == nullptr || ctx->coins == nullptr || ctx->count < 1 ||
      node_index < 0 || node_index >= kNodes)
    return RESULT_INVALID_PARAM;
  *body_out = nullptr;
  *length_out = 0;
  const size_t length = (size_t)ctx->count * FIND_COIN_SIZE;
  uint8_t* body = static_cast<uint8_t*>(calloc(length, 1));
  if (body == nullptr) return RESULT_MEMORY_ERROR;
  uint8_t* p = body;
  for (int c = 0; c < ctx->count; ++c, p += FIND_COIN_SIZE) {
    const CoinRecord& coin = ctx->coins[c];
    p[0] = (uint8_t)coin.denomination;
    be_put32(p + 1, coin.serial_number);
    memcpy(p + 5, coin.an[node_index], COIN_AN_SIZE);
    if (ctx->use_pans && (coin.flag & COIN_FLAG_HAS_PANS)) memcpy(p + 21, coin.pan[node_index], COIN_AN_SIZE);
  }
  *body_out = body;
  *length_out = length;
  return RESULT_SUCCESS;
}

CoreResult find_run(const FindContext* context, CoinRecord* coins, int count, FindSummary* summary,
                    FindCoinResult* results) {
  if (context == nullptr || coins == nullptr || count < 1 || summary == nullptr || results == nullptr)
    return RESULT_INVALID_PARAM;
  if (context->wallet_path == nullptr || context->wallet_path[0] == '\0') {
    log_error(LOG_CMD, "Find: wallet_path required");
    return RESULT_INVALID_PARAM;
  }
  const TransportOps* transport = core_transport();
  if (transport == nullptr) {
    log_error(LOG_CMD, "Find: no transport");
    return RESULT_ERROR;
  }
  if ((size_t)count * FIND_COIN_SIZE > KALDU_HV1_MAX_BODY - (size_t)KALDU_BODY_OVERHEAD) return RESULT_INVALID_PARAM;
  memset(summary, 0, sizeof *summary);
  for (int c = 0; c < count; ++c) {
    memset(&results[c], 0, sizeof results[c]);
    results[c].serial_number = coins[c].serial_number;
    results[c].denomination = (uint8_t)coins[c].denomination;
  }
  log_info(LOG_CMD, "Find: Processing %d coins", count);

  EncryptionKeyCoin key;
  CoreResult rc = encryption_key_get_in_wallet(context->wallet_path, 0, &key);
  if (rc != RESULT_SUCCESS || !key.found) rc = encryption_key_search_all(0, &key);
  if (rc != RESULT_SUCCESS || !key.found) {
    encryption_key_result_clear(&key);
    log_error(LOG_CMD, "Find: No encryption key available");
    return RESULT_ERROR;
  }
  log_debug(LOG_CMD, "Find: Using encryption key DN%d.%u", key.denomination, key.serial_number);

  std::unique_ptr<Run> run(new (std::nothrow) Run);
  if (!run) {
    encryption_key_result_clear(&key);
    return RESULT_MEMORY_ERROR;
  }
  executor_results_init(&run->results);
  ExecutorOptions& options = run->options;
  repair_options_init(&options, FIND_COMMAND, count, transport, nullptr, 0);
  rc = executor_options_set_key_coin(&options, &key);
  encryption_key_result_clear(&key);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Find: encryption setup refused");
    return rc;
  }
  FindBodyContext ctx = {coins, count, context->use_pans};
  ExecutorResults& res = run->results;
  rc = executor_run(REPAIR_GROUP, FIND_COMMAND, find_build_body, &ctx, &options, &res);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Find: executor_run failed: %d", rc);
    executor_results_release(&res);
    return rc;
  }

  for (int j = 0; j < kNodes; ++j) {
    const NodeResult& r = res.nodes[j];
    if (!r.sent) {
      ++summary->not_asked;
      continue;
    }
    if (!r.answered || !r.response_held) {
      set_all(results, count, j, FIND_NODE_ERROR);
      log_debug(LOG_CMD, "Find KALDU %2d: request failed", j);
      continue;
    }
    log_debug(LOG_CMD, "Find KALDU %2d: status=%3d", j, r.status);
    switch (r.status) {
      case FIND_STATUS_AN:
        set_all(results, count, j, FIND_NODE_AN);
        break;
      case FIND_STATUS_NEITHER:
        set_all(results, count, j, FIND_NODE_NEITHER);
        break;
      case FIND_STATUS_PAN:
        set_all(results, count, j, FIND_NODE_PAN);
        for (int c = 0; c < count; ++c) take_pan(&coins[c], j);
        break;
      case FIND_STATUS_MIXED: {
        const size_t got = r.response.body != nullptr ? r.response.body_len : 0;
        if (got < (size_t)count) {
          log_warn(LOG_CMD, "Find KALDU %2d: mixed response body too short (%zu < %d)", j, got, count);
          set_all(results, count, j, FIND_NODE_ERROR);
          break;
        }
        for (int c = 0; c < count; ++c) {
          const uint8_t b = r.response.body[c];
          results[c].node_result[j] = b == 1 ? FIND_NODE_AN : b == 2 ? FIND_NODE_PAN : FIND_NODE_NEITHER;
          if (b == 2) take_pan(&coins[c], j);
        }
        break;
      }
      default:
        log_warn(LOG_CMD, "Find KALDU %2d: unknown status %3d", j, r.status);
        set_all(results, count, j, FIND_NODE_ERROR);
        break;
    }
  }
  executor_results_release(&res);

  for (int c = 0; c < count; ++c) {
    FindCoinResult& fr = results[c];
    for (int j = 0; j < kNodes; ++j) {
      switch (fr.node_result[j]) {
        case FIND_NODE_AN:
          ++fr.an_matches;
          break;
        case FIND_NODE_PAN:
          ++fr.pan_matches;
          break;
        case FIND_NODE_NEITHER:
          ++fr.neither;
          break;
        case FIND_NODE_ERROR:
          ++fr.errors;
          break;
        default:
          break;
      }
    }
    const int verdict = find_verdict(&fr);
    if (verdict == 1) {
      ++summary->authentic;
    } else if (verdict == 2) {
      ++summary->fracked;
      fr.fracked = 1;
    } else {
      ++summary->counterfeit;
      fr.counterfeit = 1;
    }
    if (fr.pan_matches > 0) ++summary->with_pan_matches;
    if (fr.errors > 0) ++summary->with_errors;
    ++summary->processed;
    log_info(LOG_CMD, "Find: SN %u - AN:%d PAN:%d Neither:%d Err:%d -> %s", fr.serial_number, fr.an_matches,
             fr.pan_matches, fr.neither, fr.errors, verdict_name(verdict));
  }
  log_info(LOG_CMD, "Find complete: %d processed, %d authentic, %d fracked, %d counterfeit", summary->processed,
           summary->authentic, summary->fracked, summary->counterfeit);
  return RESULT_SUCCESS;
}

CoreResult find_execute(const FindContext* context, CoinRecord* coins, int count, FindSummary* summary,
                        FindCoinResult* results) {
  return wallet_gated([&] { return find_run(context, coins, count, summary, results); });
}

// ---------------------------------------------------------------------------
// Limbo recovery

namespace {

struct Pair {
  CoinRecord coin;   // the Pending copy, PANs = the Limbo copy's numbers; for a
                     // journalled coin the journal's old and proposed numbers
  CoinRecord limbo;  // the Limbo copy as read
  std::string name;
  bool journalled = false;
};

// True when a coin of this denomination and serial number still lies in the
// folder (it was not filed out of Limbo and Grade).
bool folder_holds(const char* wallet, int index, int8_t dn, uint32_t sn) {
  CoinFileList list;
  memset(&list, 0, sizeof list);
  if (wallet_scan_folder_lenient(wallet, index, &list) != RESULT_SUCCESS) return true;  // unknown: keep
  bool found = false;
  for (size_t i = 0; i < list.count && !found; ++i) {
    if (list.entries[i].is_multi || list.entries[i].serial_number != sn) continue;
    CoinFileHeader h;
    uint32_t file_sn = 0;
    int8_t file_dn = 0;
    found = coin_file_read_header(list.entries[i].path, &h, &file_sn, &file_dn) != RESULT_SUCCESS ||
            (file_sn == sn && file_dn == dn);
  }
  coin_file_list_free(&list);
  return found;
}

void add_summary(FindSummary* total, const FindSummary& part) {
  total->processed += part.processed;
  total->authentic += part.authentic;
  total->fracked += part.fracked;
  total->counterfeit += part.counterfeit;
  total->with_pan_matches += part.with_pan_matches;
  total->with_errors += part.with_errors;
  total->not_asked += part.not_asked;
}

std::string join(const char* folder, const std::string& name) { return std::string(folder) + "/" + name; }

#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_failing_removals{0};
#endif

// Removes a file of a coin filed to Grade (its Limbo file, or the Grade copy
// taken back): 0, or -1 with errno.
int remove_filed(const char* path) {
#ifdef OMBRIX_FAILPOINTS
  for (int left = g_failing_removals.load(); left > 0;) {
    if (g_failing_removals.compare_exchange_weak(left, left - 1)) {
      errno = EACCES;
      return -1;
    }
  }
#endif
  return fs_remove_guarded(path);
}

// Wipes the numbers of every pair when leaving scope.
struct PairsWipe {
  std::vector<Pair>& p;
  ~PairsWipe() {
    for (Pair& x : p) {
      crypto_wipe(&x.coin, sizeof x.coin);
      crypto_wipe(&x.limbo, sizeof x.limbo);
    }
  }
};

// Pairs each readable Limbo coin with what it held before the change: the
// POWN journal's old and proposed numbers, else its Pending copy. Coins with
// neither stay in Limbo (counted unpaired). RESULT_SUCCESS (also for an empty
// Limbo), the scan's failure, or RESULT_MEMORY_ERROR.
CoreResult load_limbo_pairs(const char* wallet, const char* pending, bool have_pending, FindSummary* summary,
                            std::vector<Pair>* pairs) {
  CoinFileList list;
  memset(&list, 0, sizeof list);
  CoreResult rc = wallet_scan_folder_lenient(wallet, WALLET_FOLDER_LIMBO, &list);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "find_limbo_coins: Failed to scan Limbo folder");
    return rc;
  }
  if (list.count == 0) {
    log_debug(LOG_CMD, "find_limbo_coins: No coins in Limbo folder");
    coin_file_list_free(&list);
    return RESULT_SUCCESS;
  }
  log_info(LOG_CMD, "find_limbo_coins: Found %zu limbo coins", list.count);
  if (!have_pending) log_warn(LOG_CMD, "find_limbo_coins: Failed to get Pending path");
  try {
    for (size_t i = 0; i < list.count; ++i) {
      const CoinFileEntry& e = list.entries[i];
      if (e.is_multi) continue;  // Limbo coins are single-coin files
      Pair pair;
      memset(&pair.coin, 0, sizeof pair.coin);
      if (coin_file_read(e.path, &pair.limbo) != RESULT_SUCCESS) {
        crypto_wipe(&pair.limbo, sizeof pair.limbo);
        log_warn(LOG_CMD, "find_limbo_coins: Failed to read %s", e.path);
        continue;
      }
      uint8_t pans[kNodes][COIN_AN_SIZE], olds[kNodes][COIN_AN_SIZE];
      if (deposit_journal_lookup(wallet, pair.limbo.denomination, pair.limbo.serial_number, pans, olds) ==
          RESULT_SUCCESS) {
        // The POWN journal knows both numbers: ask for them, whatever the
        // Pending copy holds.
        pair.coin = pair.limbo;
        memcpy(pair.coin.an, olds, sizeof pair.coin.an);
        memcpy(pair.coin.pan, pans, sizeof pair.coin.pan);
        crypto_wipe(pans, sizeof pans);
        crypto_wipe(olds, sizeof olds);
        pair.coin.flag |= COIN_FLAG_HAS_PANS;
        pair.name = e.file_name;
        pair.journalled = true;
        pairs->push_back(pair);
        crypto_wipe(&pair.coin, sizeof pair.coin);
        crypto_wipe(&pair.limbo, sizeof pair.limbo);
        continue;
      }
      if (!have_pending || coin_file_read(join(pending, e.file_name).c_str(), &pair.coin) != RESULT_SUCCESS ||
          pair.coin.serial_number != pair.limbo.serial_number || pair.coin.denomination != pair.limbo.denomination) {
        // Without the copy from before the change nothing can be resolved;
        // the coin stays in Limbo for the user or a later run.
        log_warn(LOG_CMD, "find_limbo_coins: %s has no Pending copy — left in Limbo (unpaired)", e.file_name);
        ++summary->unpaired;
        crypto_wipe(&pair.coin, sizeof pair.coin);
        crypto_wipe(&pair.limbo, sizeof pair.limbo);
        continue;
      }
      memcpy(pair.coin.pan, pair.limbo.an, sizeof pair.coin.pan);
      pair.coin.flag |= COIN_FLAG_HAS_PANS;
      pair.name = e.file_name;
      pairs->push_back(pair);
      crypto_wipe(&pair.coin, sizeof pair.coin);
      crypto_wipe(&pair.limbo, sizeof pair.limbo);
    }
  } catch (const std::bad_alloc&) {
    log_error(LOG_CMD, "find_limbo_coins: strdup failed");
    rc = RESULT_MEMORY_ERROR;
  }
  coin_file_list_free(&list);
  return rc;
}

// Asks the nodes, in batches, which number of each pair they hold; nothing
// is written. Every pair carries the newer numbers as PANs: without them a
// node that took the change could only answer "neither" and its number would
// be lost.
CoreResult find_pairs(const FindContext* context, std::vector<CoinRecord>& coins, std::vector<FindCoinResult>* results,
                      FindSummary* summary) {
  FindContext with_pans = *context;
  with_pans.use_pans = 1;
  const int total = (int)coins.size();
  for (int first = 0; first < total;) {
    const int count = total - first < FIND_BATCH_MAX ? total - first : FIND_BATCH_MAX;
    FindSummary part;
    CoreResult rc = find_execute(&with_pans, coins.data() + first, count, &part, results->data() + first);
    first += count;
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "find_limbo_coins: find_execute failed: %d", rc);
      return rc;
    }
    add_summary(summary, part);
  }
  return RESULT_SUCCESS;
}

// The coin as the nodes' answers leave it: a pass where a node holds the
// newer number. A node still holding the older number could let its former
// owner spend the coin there, so it is no pass: it is recorded failed under
// the newer number, for Fix to move it on. Where a node did not answer, the
// Limbo copy's number and verdict, so the newer number is not lost (the
// Pending copy keeps the older one for a later run). False when some node did
// not answer.
bool settle_from_answers(CoinRecord* coin, const CoinRecord& limbo_copy, const FindCoinResult& fr) {
  bool every_node_answered = true;
  for (int j = 0; j < kNodes; ++j) {
    switch (fr.node_result[j]) {
      case FIND_NODE_AN:
        memcpy(coin->an[j], coin->pan[j], COIN_AN_SIZE);
        coin->node_status[j] = coin_node_status_record(coin->node_status[j], false, COIN_OUTCOME_SUCCESS);
        break;
      case FIND_NODE_PAN:
        coin->node_status[j] = coin_node_status_record(coin->node_status[j], true, COIN_OUTCOME_SUCCESS);
        break;
      case FIND_NODE_NEITHER:
        coin->node_status[j] = coin_node_status_record(coin->node_status[j], false, COIN_OUTCOME_SUCCESS);
        break;
      default:
        every_node_answered = false;
        memcpy(coin->an[j], limbo_copy.an[j], COIN_AN_SIZE);
        coin->node_status[j] = coin_node_status_record(limbo_copy.node_status[j], false, COIN_OUTCOME_NET_ERROR);
        break;
    }
  }
  crypto_wipe(coin->pan, sizeof coin->pan);
  coin->flag &= (uint8_t)~COIN_FLAG_HAS_PANS;
  return every_node_answered;
}

// Writes each settled coin to Grade, then removes its Limbo file and, once
// every node answered, its Pending copy. A Limbo file that cannot be removed
// takes its Grade copy back and sets *failed. RESULT_SUCCESS,
// RESULT_INVALID_PARAM (no folder path), RESULT_DURABILITY_UNCERTAIN, or
// RESULT_FILE_ERROR when a coin is left in both Limbo and Grade (the run must
// not grade then).
CoreResult file_settled_coins(const char* wallet, const char* pending, bool have_pending, std::vector<Pair>& pairs,
                              std::vector<CoinRecord>& coins, const std::vector<FindCoinResult>& results,
                              bool* failed) {
  char grade[WALLET_PATH_SIZE], limbo[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_GRADE, grade, sizeof grade) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "find_limbo_coins: Failed to get Grade path");
    return RESULT_INVALID_PARAM;
  }
  if (wallet_folder_path(wallet, WALLET_FOLDER_LIMBO, limbo, sizeof limbo) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "find_limbo_coins: Failed to get Limbo path");
    return RESULT_INVALID_PARAM;
  }
  file_io_make_dir(grade, true);
  for (size_t i = 0; i < coins.size(); ++i) {
    int news = 0, olds = 0;
    for (int j = 0; j < kNodes; ++j) {
      news += results[i].node_result[j] == FIND_NODE_PAN;
      olds += results[i].node_result[j] == FIND_NODE_AN;
    }
    if (olds > 0 && news < COIN_NODE_QUORUM) {
      // The older number still stands and the newer one is not held by 13:
      // not ours yet. The coin stays in Limbo (and its journal entry, for a
      // repeat of the change).
      log_warn(LOG_CMD, "find_limbo_coins: %s not settled (%d new, %d old); left in Limbo", pairs[i].name.c_str(),
               news, olds);
      continue;
    }
    const bool every_node_answered = settle_from_answers(&coins[i], pairs[i].limbo, results[i]);
    const std::string& name = pairs[i].name;
    CoreResult rc = coin_file_save(join(grade, name).c_str(), &coins[i]);
    if (rc == RESULT_DURABILITY_UNCERTAIN) {
      log_error(LOG_CMD, "find_limbo_coins: Failed to write %s to Grade", name.c_str());
      return rc;
    }
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "find_limbo_coins: Failed to write %s to Grade", name.c_str());
      continue;
    }
    if (remove_filed(join(limbo, name).c_str()) != 0 && errno != ENOENT) {
      log_warn(LOG_CMD, "find_limbo_coins: Failed to remove Limbo file %s: %s", name.c_str(), strerror(errno));
      // The coin must not stay under two names: take the Grade copy back, so
      // it waits in Limbo (with its Pending copy) for the next run.
      const std::string filed = join(grade, name);
      if (remove_filed(filed.c_str()) != 0 && errno != ENOENT) {
        log_error(LOG_CMD, "find_limbo_coins: %s is in Limbo and Grade (%s); stopping before grading", name.c_str(),
                  strerror(errno));
        return RESULT_FILE_ERROR;
      }
      log_warn(LOG_CMD, "find_limbo_coins: %s left in Limbo (its Grade copy was taken back)", name.c_str());
      *failed = true;
      continue;
    }
    if (!every_node_answered) {
      log_info(LOG_CMD, "find_limbo_coins: keeping Pending copy of %s (not every KALDU answered Find)", name.c_str());
    } else if (have_pending && fs_remove_guarded(join(pending, name).c_str()) != 0 && errno != ENOENT) {
      log_warn(LOG_CMD, "find_limbo_coins: Failed to remove Pending file %s: %s", name.c_str(), strerror(errno));
    }
    log_debug(LOG_CMD, "find_limbo_coins: Moved %s to Grade", name.c_str());
  }
  return RESULT_SUCCESS;
}

// A journalled coin filed out of Limbo and Grade is done with its journal;
// one still in Limbo keeps its entry for the next run.
void forget_settled_journal_entries(const char* wallet, const std::vector<Pair>& pairs, int journalled) {
  for (int i = 0; i < journalled; ++i) {
    const int8_t dn = pairs[i].limbo.denomination;
    const uint32_t sn = pairs[i].limbo.serial_number;
    if (folder_holds(wallet, WALLET_FOLDER_LIMBO, dn, sn) || folder_holds(wallet, WALLET_FOLDER_GRADE, dn, sn))
      continue;
    if (deposit_journal_forget(wallet, dn, sn) != RESULT_SUCCESS)
      log_warn(LOG_CMD, "find_limbo_coins: journal entry of %s kept (rewrite failed)", pairs[i].name.c_str());
  }
}

}  // namespace

CoreResult find_limbo_coins(const FindContext* context, FindSummary* summary) {
  if (context == nullptr || summary == nullptr) return RESULT_INVALID_PARAM;
  if (context->wallet_path == nullptr || context->wallet_path[0] == '\0') {
    log_error(LOG_CMD, "find_limbo_coins: wallet_path required");
    return RESULT_INVALID_PARAM;
  }
  memset(summary, 0, sizeof *summary);
  const char* wallet = context->wallet_path;
  char pending[WALLET_PATH_SIZE];
  const bool have_pending =
      wallet_folder_path(wallet, WALLET_FOLDER_PENDING, pending, sizeof pending) == RESULT_SUCCESS;
  std::vector<Pair> pairs;
  PairsWipe wipe{pairs};
  CoreResult rc = load_limbo_pairs(wallet, pending, have_pending, summary, &pairs);
  if (rc != RESULT_SUCCESS) return rc;
  if (summary->unpaired > 0)
    log_info(LOG_CMD, "find_limbo_coins: %d coins without a Pending copy left in Limbo", summary->unpaired);
  if (pairs.empty()) {
    log_info(LOG_CMD, "find_limbo_coins: No paired coins to process");
    return RESULT_SUCCESS;
  }
  log_info(LOG_CMD, "find_limbo_coins: Loaded %zu paired coins", pairs.size());

  // Journalled coins first (their journal entries are settled below).
  std::stable_partition(pairs.begin(), pairs.end(), [](const Pair& p) { return p.journalled; });
  const int journalled = (int)std::count_if(pairs.begin(), pairs.end(), [](const Pair& p) { return p.journalled; });

  std::vector<CoinRecord> coins;
  std::vector<FindCoinResult> results;
  try {
    coins.resize(pairs.size());
    results.resize(pairs.size());
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  struct WipeCoins {
    std::vector<CoinRecord>& c;
    ~WipeCoins() { crypto_wipe(c.data(), c.size() * sizeof(CoinRecord)); }
  } wipe_coins{coins};
  for (size_t i = 0; i < pairs.size(); ++i) coins[i] = pairs[i].coin;
  rc = find_pairs(context, coins, &results, summary);
  if (rc != RESULT_SUCCESS) return rc;
  bool kept_in_limbo = false;
  rc = file_settled_coins(wallet, pending, have_pending, pairs, coins, results, &kept_in_limbo);
  if (rc != RESULT_SUCCESS) return rc;

  log_info(LOG_CMD, "find_limbo_coins: Running grade on Grade folder");
  GradeContext grading = {wallet, 1, nullptr};
  GradeCounts counts;
  rc = grade_folder(&grading, &counts);
  if (rc != RESULT_SUCCESS)
    log_warn(LOG_CMD, "find_limbo_coins: grade_folder failed: %d", rc);
  else
    log_info(LOG_CMD, "find_limbo_coins: Graded %d bank, %d fracked, %d counterfeit, %d limbo", counts.bank,
             counts.fracked, counts.counterfeit, counts.limbo);
  forget_settled_journal_entries(wallet, pairs, journalled);
  return kept_in_limbo ? RESULT_FILE_ERROR : RESULT_SUCCESS;
}

#ifdef OMBRIX_FAILPOINTS
void find_limbo_test_fail_removals(int count) { g_failing_removals.store(count > 0 ? count : 0); }
#endif

CoreResult find_limbo_coins_locked(const FindContext* context, FindSummary* summary) {
  return wallet_gated([&] { return find_limbo_coins(context, summary); });
}

CoreResult cmd_find(const FindContext* context, FindSummary* summary) {
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  if (context == nullptr || context->wallet_path == nullptr || context->wallet_path[0] == '\0') {
    log_warn(LOG_CMD, "cmd_find: wallet_path required");
    wallet_gate_leave();
    return RESULT_INVALID_PARAM;
  }
  rc = find_limbo_coins(context, summary);
  wallet_gate_leave();
  return rc;
}
