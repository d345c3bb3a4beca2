/*
 * Picks the coin whose authenticity numbers key an encrypted request, and loads that choice into
 * executor options. Choices funnel through encryption_key_get into choose, which tries the
 * dedicated wallet first, then the caller's wallet and the registered ones; scan_folder filters
 * and ranks the coins of one folder and writes the current winner straight into the result. The
 * pair functions run that choice twice, and the mail functions add a fallback to the identity
 * coin. Callers initialise a query before changing its fields, and wipe results afterwards. The
 * bench and the mail key state outlive a call, guarded by a mutex and an atomic respectively.
 */
#include "coins/key_coin.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/node_crypto.h"
#include "core/node_list.h"
#include "core/platform.h"

namespace {

// Passes of a coin that is authentic on the full set of nodes. No coin can beat it, so a scan
// without random tie-break may end there.
constexpr int kFullPasses = COIN_NODE_COUNT;

// ---------------------------------------------------------------------------
// Helper bench

struct BenchSlot {
  int8_t denomination;
  uint32_t serial_number;
  int64_t expiry_ms;  // monotonic; 0 = empty
};

// Guards g_bench. The public bench functions take it themselves and it is not recursive, so none
// of them may call another while holding it.
std::mutex g_bench_mu;
// Static storage starts zeroed, so the slots begin empty. Expired entries are not removed; they
// merely stop counting as live and wait to be overwritten.
BenchSlot g_bench[HELPER_BENCH_SLOTS];

// The comparison is strict: an entry with expiry 5000 is live at 4999 and over at 5000. The caller
// reads the clock once and passes it in, so one pass over the bench judges its slots by the same
// instant.
bool slot_live(const BenchSlot& s, int64_t now) { return s.expiry_ms != 0 && s.expiry_ms > now; }

// Mail key state: 0, or (denomination << 32 | serial) + 1 of the identity coin.
std::atomic<uint64_t> g_mail_key_state{0};

// ---------------------------------------------------------------------------
// Choice

void copy_text(char* out, size_t size, const char* text) {
  if (size == 0) return;
  snprintf(out, size, "%s", text != nullptr ? text : "");
}

// Overwrites the earlier winner in full, so during a scan the result holds just the best coin so
// far. The authenticity numbers are copied along, which is why the result must be wiped later.
void take_coin(const CoinRecord& coin, const char* wallet, const char* file_name, EncryptionKeyCoin* out) {
  out->denomination = coin.denomination;
  out->serial_number = coin.serial_number;
  memcpy(out->an, coin.an, sizeof out->an);
  out->found = 1;
  copy_text(out->wallet_path, sizeof out->wallet_path, wallet);
  copy_text(out->file_name, sizeof out->file_name, file_name);
}

// The wallet's Changed listing, read once per choice and wallet.
struct ChangedListing {
  bool loaded = false;
  // Zeroed so that the destructor has a defined list to free even when no coin ever caused the
  // folder to be read.
  CoinFileList list{};
  ~ChangedListing() { coin_file_list_free(&list); }
};

// True when a single-coin file with this (serial number, denomination) lies
// in the wallet's Changed folder: a retired copy whose numbers the nodes no
// longer hold for the live one.
bool present_in_changed(const char* wallet, ChangedListing* changed, const CoinRecord& coin) {
  if (!changed->loaded) {
    // Set before the scan, so a scan that fails is not tried again for the next coin of the same
    // wallet.
    changed->loaded = true;
    wallet_scan_folder_lenient(wallet, WALLET_FOLDER_CHANGED, &changed->list);
  }
  for (size_t i = 0; i < changed->list.count; ++i) {
    const CoinFileEntry& e = changed->list.entries[i];
    // The serial number from the listing is a cheap filter that avoids opening most files. The
    // header read below then decides, since the denomination has to match too.
    if (e.is_multi || e.serial_number != coin.serial_number) continue;
    CoinFileHeader header;
    uint32_t sn = 0;
    int8_t dn = 0;
    if (coin_file_read_header(e.path, &header, &sn, &dn) == RESULT_SUCCESS && sn == coin.serial_number &&
        dn == coin.denomination)
      return true;
  }
  return false;
}

// The two lists differ in reach. A serial number in exclude rules out that number in any
// denomination, while an entry of excluded_coins rules out only the coin matching both parts. With
// exclude {7}, DN1.7 and DN2.7 both go; with excluded_coins {DN1.7}, DN2.7 stays eligible.
bool in_exclusions(const EncryptionKeyQuery& q, const CoinRecord& coin) {
  if (q.exclude != nullptr)
    for (size_t i = 0; i < q.exclude_count; ++i)
      if (q.exclude[i] != 0 && q.exclude[i] == coin.serial_number) return true;
  if (q.excluded_coins != nullptr)
    for (size_t i = 0; i < q.excluded_coin_count; ++i)
      if (q.excluded_coins[i].serial_number == coin.serial_number &&
          q.excluded_coins[i].denomination == coin.denomination)
        return true;
  return false;
}

// Running state of one choice across folders and wallets.
struct Choice {
  const EncryptionKeyQuery* query;
  EncryptionKeyCoin* out;
  // Starting below zero lets a coin with 0 passes be taken when min_passes is 0, because 0 is
  // greater than -1.
  int best = -1;  // passes of the coin taken; -1 none
  // Number of coins met so far that share the best pass count, including the one taken; it sets
  // the odds of the random tie-break.
  int ties = 0;
};

// Scans one folder of one wallet for candidates. Answers true when the scan
// may stop (a 25-pass coin taken without random tie-break).
bool scan_folder(const char* wallet, int folder, ChangedListing* changed, Choice* choice) {
  const EncryptionKeyQuery& q = *choice->query;
  CoinFileList list{};
  if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) return false;
  bool stop = false;
  CoinRecord coin;
  for (size_t i = 0; i < list.count && !stop; ++i) {
    const CoinFileEntry& e = list.entries[i];
    // Files with several coins are passed over; just single-coin files can supply a key.
    if (e.is_multi) continue;
    if (coin_file_read(e.path, &coin) != RESULT_SUCCESS) continue;
    if (q.required_coin != nullptr &&
        (coin.serial_number != q.required_coin->serial_number || coin.denomination != q.required_coin->denomination))
      continue;
    if (in_exclusions(q, coin)) continue;
    // A required coin is tried even while benched, because the caller asked for that coin and no
    // other could take its place.
    if (q.required_coin == nullptr && helper_bench_contains(coin.denomination, coin.serial_number)) {
      log_debug(LOG_CMD, "encryption_key_get: DN%d.%u benched as helper, skipped", coin.denomination,
                coin.serial_number);
      continue;
    }
    // Placed after the cheaper tests because it can open files in the Changed folder.
    if (present_in_changed(wallet, changed, coin)) {
      log_warn(LOG_CMD,
               "encryption_key: skipping DN%d.%u in %s — same (SN,denom) also present in Changed "
               "(retired-but-not-deleted); selector would have produced a stale key and an 0x22 cascade",
               coin.denomination, coin.serial_number, wallet);
      continue;
    }
    const int passes = coin_authentic_count(&coin);
    if (passes < q.min_passes || (q.full_only && passes != kFullPasses)) continue;

    bool take = false;
    // A strictly better coin restarts the tie count at 1. After two coins with 20 passes, one with
    // 24 is taken outright and the draw begins afresh among coins with 24.
    if (passes > choice->best) {  // also the first coin (best starts at -1)
      take = true;
      choice->ties = 1;
    } else if (passes == choice->best && q.random_tie_break) {
      // Draws among equals in one pass without storing them: the k-th equal coin replaces the
      // current one with chance 1/k. With three equals the first stays with chance 1/2 times 2/3,
      // the second wins with 1/2 times 2/3 and the third with 1/3, so each ends at one third.
      const int k = ++choice->ties;
      uint32_t r = 0;
      crypto_random_fill(&r, sizeof r);
      take = r % (uint32_t)k == 0;
    }
    if (take) {
      take_coin(coin, wallet, e.file_name, choice->out);
      choice->best = passes;
      // With a random draw the scan must go on, as later coins with full passes still deserve
      // their chance.
      if (passes == kFullPasses && !q.random_tie_break) stop = true;
    }
  }
  // The buffer holds the authenticity numbers of the last coin read, whether that coin was taken
  // or rejected.
  crypto_wipe(&coin, sizeof coin);
  coin_file_list_free(&list);
  return stop;
}

// Resolved form of a wallet path, or the path as given when it cannot be resolved.
std::string resolved_path(const char* path) {
  char out[WALLET_REGISTRY_PATH_SIZE];
  if (wallet_registry_resolve(path, out, sizeof out) == RESULT_SUCCESS) return out;
  return path;
}

// Works in two stages with separate Choice states: the dedicated wallet alone, then the ordinary
// wallets together. The result is cleared first, and scan_folder writes to it only when it takes a
// coin, so found tells whether a stage succeeded.
CoreResult choose(const EncryptionKeyQuery* query, EncryptionKeyCoin* out) {
  encryption_key_result_clear(out);

  WalletRegistrySnapshot snap{};
  if (wallet_registry_snapshot(&snap) != RESULT_SUCCESS) return RESULT_MEMORY_ERROR;
  int dedicated = -1;
  for (int i = 0; i < snap.count; ++i) {
    // The first entry with the name counts, whatever its case; dedicated stays -1 when there is
    // none.
    if (strcasecmp(snap.entries[i].name, ENCRYPTION_KEYS_WALLET_NAME) == 0) {
      dedicated = i;
      break;
    }
  }

  CoreResult rc = RESULT_NOT_FOUND;
  // The snapshot is freed by hand, so allocation failures of the strings and vectors below are
  // caught here instead of leaving the function with it still held.
  try {
    // The dedicated wallet: any qualifying coin there wins, chosen at random.
    if (dedicated >= 0) {
      // A copy, because the forced random draw applies to the dedicated wallet only; the second
      // stage must see the caller's own setting. Exclusions, pass limits and the required coin
      // still hold here.
      EncryptionKeyQuery q = *query;
      q.random_tie_break = 1;
      Choice choice{&q, out};
      ChangedListing changed;
      const char* wallet = snap.entries[dedicated].path;
      scan_folder(wallet, WALLET_FOLDER_BANK, &changed, &choice);
      // Fracked is read only when Bank gave nothing, so a Bank coin with 15 passes is preferred to
      // a Fracked one with 24.
      if (!out->found && q.allow_fracked) scan_folder(wallet, WALLET_FOLDER_FRACKED, &changed, &choice);
      if (out->found) {
        log_info(LOG_CRYPT, "ENC-KEYS: key selected from encryption_keys wallet den=%d sn=%u", out->denomination,
                 out->serial_number);
        // This return skips the shared clean-up at the end, so the snapshot has to be released
        // here.
        wallet_registry_snapshot_free(&snap);
        return RESULT_SUCCESS;
      }
    }
    // Also reached when the dedicated wallet has coins but none of them qualifies.
    log_debug(LOG_CRYPT, "ENC-KEYS: encryption_keys wallet absent/empty, using legacy selection");

    // The wallets to search, in order.
    std::vector<std::string> wallets;
    const bool has_path = query->wallet_path != nullptr && query->wallet_path[0] != '\0';
    const std::string first = has_path ? resolved_path(query->wallet_path) : std::string();
    // The first stage has already searched the dedicated wallet, so it is left out even when the
    // caller names it. If search_other_wallets is off as well, the list stays empty and the answer
    // is RESULT_NOT_FOUND.
    const bool first_is_dedicated = has_path && dedicated >= 0 && first == snap.entries[dedicated].path;
    if (has_path && !first_is_dedicated) wallets.push_back(first);
    if (query->search_other_wallets) {
      for (int i = 0; i < snap.count; ++i) {
        if (i == dedicated) continue;
        // The caller's wallet is already at the front of the list; adding it again would give its
        // coins a second chance in the random draw.
        if (has_path && first == snap.entries[i].path) continue;
        wallets.emplace_back(snap.entries[i].path);
      }
    }
    if (wallets.empty()) {
      log_warn(LOG_CMD,
               "encryption_key_get: no wallets to search (wallet_path empty, search_other_wallets=%s, "
               "registry_count=%d)",
               query->search_other_wallets ? "true" : "false", snap.count);
      wallet_registry_snapshot_free(&snap);
      return RESULT_NOT_FOUND;
    }

    // One state for the whole list makes coins of different wallets compete. Without the random
    // draw, the earlier wallet keeps the choice on equal passes.
    Choice choice{query, out};
    // Built at its final size so that no ChangedListing is copied, since its destructor frees the
    // list it holds. The entries are reused by the Fracked round, which avoids reading the Changed
    // folders again.
    std::vector<ChangedListing> changed(wallets.size());
    for (size_t w = 0; w < wallets.size(); ++w) {
      scan_folder(wallets[w].c_str(), WALLET_FOLDER_BANK, &changed[w], &choice);
      // Checks the shared state instead of the scan's answer; a full coin from this wallet can't
      // be improved on by the next one.
      if (choice.best == kFullPasses && !query->random_tie_break) break;
    }
    // The Fracked round starts only after the Bank folders of the listed wallets gave no coin at
    // all, so best is still -1 here.
    if (!out->found && query->allow_fracked) {
      for (size_t w = 0; w < wallets.size(); ++w) {
        scan_folder(wallets[w].c_str(), WALLET_FOLDER_FRACKED, &changed[w], &choice);
        if (choice.best == kFullPasses && !query->random_tie_break) break;
      }
    }
    if (out->found) {
      log_debug(LOG_CMD, "encryption_key_get: selected DN%d.%u (%d/25) from %s", out->denomination, out->serial_number,
                choice.best, out->wallet_path);
      rc = RESULT_SUCCESS;
    } else {
      log_debug(LOG_CMD, "encryption_key_get: no candidate (wallets=%zu, exclude=%zu, min_passes=%d, allow_fracked=%s)",
                wallets.size(), query->exclude_count, query->min_passes, query->allow_fracked ? "true" : "false");
    }
  } catch (const std::bad_alloc&) {
    encryption_key_result_clear(out);
    rc = RESULT_MEMORY_ERROR;
  }
  wallet_registry_snapshot_free(&snap);
  return rc;
}

// `base` followed by `extra`, zeros and repeats dropped.
std::vector<uint32_t> merge_sns(const uint32_t* base, size_t base_count, const uint32_t* extra, size_t extra_count) {
  std::vector<uint32_t> out;
  auto add = [&out](uint32_t sn) {
    if (sn == 0) return;
    for (uint32_t have : out)
      if (have == sn) return;
    out.push_back(sn);
  };
  if (base != nullptr)
    for (size_t i = 0; i < base_count; ++i) add(base[i]);
  if (extra != nullptr)
    for (size_t i = 0; i < extra_count; ++i) add(extra[i]);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queries and results

void encryption_key_query_init(EncryptionKeyQuery* query) {
  if (query == nullptr) return;
  memset(query, 0, sizeof *query);
  query->search_other_wallets = true;
  query->allow_fracked = true;
}

void encryption_key_pair_query_init(EncryptionKeyPairQuery* query) {
  if (query == nullptr) return;
  encryption_key_query_init(&query->query);
  query->allow_duplicate = 1;
}

void encryption_key_settings_init(EncryptionKeySettings* settings) {
  if (settings == nullptr) return;
  settings->allow_fracked = true;
  settings->min_passes = 0;
}

// The wipe also resets found, which choose relies on when it tests whether a coin has been taken.
void encryption_key_result_clear(EncryptionKeyCoin* key) {
  if (key != nullptr) crypto_wipe(key, sizeof *key);
}

void encryption_key_pair_clear(EncryptionKeyPair* pair) {
  if (pair != nullptr) crypto_wipe(pair, sizeof *pair);
}

// ---------------------------------------------------------------------------
// Choice

CoreResult encryption_key_get(const EncryptionKeyQuery* query, EncryptionKeyCoin* out) {
  if (query == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  return choose(query, out);
}

// Coin B comes from a second full choice, dedicated wallet included, under the same limits. On a
// failure after coin A was found, A's numbers remain in the result with ready at 0, so the caller
// clears the pair in that case too.
CoreResult encryption_key_get_pair(const EncryptionKeyPairQuery* query, EncryptionKeyPair* out) {
  if (query == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  encryption_key_pair_clear(out);
  CoreResult rc = encryption_key_get(&query->query, &out->a);
  if (rc != RESULT_SUCCESS) return rc;

  try {
    std::vector<KeyCoinId> excluded;
    if (query->query.excluded_coins != nullptr)
      excluded.assign(query->query.excluded_coins, query->query.excluded_coins + query->query.excluded_coin_count);
    // Excludes A by serial number and denomination, so a coin with the same serial number in
    // another denomination can still become B.
    excluded.push_back({out->a.denomination, out->a.serial_number});
    EncryptionKeyQuery second = query->query;
    second.excluded_coins = excluded.data();
    second.excluded_coin_count = excluded.size();
    rc = encryption_key_get(&second, &out->b);
  } catch (const std::bad_alloc&) {
    rc = RESULT_MEMORY_ERROR;
  }
  // Only a plain lack of a second coin allows the duplicate; a memory error is passed on. With
  // required_coin set, B can't be found because its only candidate is A, so the pair is either a
  // duplicate or a failure.
  if (rc == RESULT_NOT_FOUND && query->allow_duplicate) {
    out->b = out->a;
    out->duplicate = 1;
    log_warn(LOG_CMD,
             "Type 8 duplicate-key compatibility mode: DN%d.%u used for both key components (effective key "
             "entropy is not 256 bits)",
             out->a.denomination, out->a.serial_number);
    rc = RESULT_SUCCESS;
  }
  if (rc != RESULT_SUCCESS) {
    out->ready = 0;
    return rc;
  }
  out->ready = out->a.found && out->b.found;
  return out->ready ? RESULT_SUCCESS : RESULT_NOT_FOUND;
}

namespace {

// The default query over `wallet` (null: every wallet) without one serial
// number (0: none); `none_found` is logged when no coin qualifies.
CoreResult key_excluding_one(const char* wallet, uint32_t exclude_serial_number, EncryptionKeyCoin* out,
                             const char* none_found) {
  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.wallet_path = wallet;
  // A local array suffices because the query borrows the pointer only until encryption_key_get
  // returns.
  uint32_t exclude[1] = {exclude_serial_number};
  if (exclude_serial_number != 0) {
    q.exclude = exclude;
    q.exclude_count = 1;
  }
  CoreResult rc = encryption_key_get(&q, out);
  if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "%s", none_found);
  return rc;
}

}  // namespace

CoreResult encryption_key_get_in_wallet(const char* wallet, uint32_t exclude_serial_number, EncryptionKeyCoin* out) {
  if (out == nullptr) return RESULT_INVALID_PARAM;
  return key_excluding_one(wallet, exclude_serial_number, out, "No suitable encryption key coin found in wallet");
}

CoreResult encryption_key_get_excluding_sns_min(const EncryptionKeySettings* settings, const char* wallet,
                                                uint32_t primary, const uint32_t* others, size_t count,
                                                EncryptionKeyCoin* out) {
  if (out == nullptr) return RESULT_INVALID_PARAM;
  EncryptionKeySettings s;
  encryption_key_settings_init(&s);
  if (settings != nullptr) s = *settings;
  try {
    // The primary number is passed as a list of one, so a primary of 0 is dropped like any other
    // zero. The vector must stay alive until the choice returns, as the query points into it.
    std::vector<uint32_t> exclude = merge_sns(&primary, 1, others, count);
    EncryptionKeyQuery q;
    encryption_key_query_init(&q);
    q.wallet_path = wallet;
    q.exclude = exclude.data();
    q.exclude_count = exclude.size();
    q.allow_fracked = s.allow_fracked;
    q.min_passes = s.min_passes;
    return encryption_key_get(&q, out);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

CoreResult encryption_key_get_excluding_sns(const char* wallet, uint32_t primary, const uint32_t* others, size_t count,
                                            EncryptionKeyCoin* out) {
  return encryption_key_get_excluding_sns_min(nullptr, wallet, primary, others, count, out);
}

CoreResult encryption_key_search_all(uint32_t exclude_serial_number, EncryptionKeyCoin* out) {
  if (out == nullptr) return RESULT_INVALID_PARAM;
  const int wallets = wallet_registry_count();
  log_info(LOG_CMD, "Encryption key search: %d wallets registered", wallets);
  if (wallets == 0) {
    log_warn(LOG_CMD, "No wallets registered - will use Type 2 encryption");
    // The choice is not run on this path, so the result is cleared here to keep the rule that a
    // failed search leaves no old key behind.
    encryption_key_result_clear(out);
    return RESULT_NOT_FOUND;
  }
  return key_excluding_one(nullptr, exclude_serial_number, out, "No encryption key coin found in any wallet");
}

CoreResult encryption_key_get_excluding_pair(const EncryptionKeyPairQuery* query, const EncryptionKeyPair* previous,
                                             const uint32_t* exclude_sns, size_t count, EncryptionKeyPair* out) {
  if (query == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  try {
    std::vector<KeyCoinId> excluded;
    if (query->query.excluded_coins != nullptr)
      excluded.assign(query->query.excluded_coins, query->query.excluded_coins + query->query.excluded_coin_count);
    // The identities are copied out before encryption_key_get_pair clears its result, so previous
    // and out may be the same object. A duplicate pair adds its coin once.
    if (previous != nullptr && previous->ready) {
      excluded.push_back({previous->a.denomination, previous->a.serial_number});
      if (!previous->duplicate) excluded.push_back({previous->b.denomination, previous->b.serial_number});
    }
    std::vector<uint32_t> exclude = merge_sns(query->query.exclude, query->query.exclude_count, exclude_sns, count);
    // A copy takes the merged lists, leaving the caller's query and its borrowed arrays unchanged.
    EncryptionKeyPairQuery q = *query;
    q.query.excluded_coins = excluded.data();
    q.query.excluded_coin_count = excluded.size();
    q.query.exclude = exclude.data();
    q.query.exclude_count = exclude.size();
    return encryption_key_get_pair(&q, out);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
}

CoreResult encryption_key_pair_for_each(const EncryptionKeyPair* pair, EncryptionKeyCoinFn fn, void* user,
                                        int* coin_count_out, int* failure_count_out) {
  // Set before the arguments are checked, so a refused call still reports zero visits and zero
  // failures.
  if (coin_count_out != nullptr) *coin_count_out = 0;
  if (failure_count_out != nullptr) *failure_count_out = 0;
  if (pair == nullptr || !pair->ready || fn == nullptr) return RESULT_INVALID_PARAM;
  const EncryptionKeyCoin* coins[2] = {&pair->a, pair->duplicate ? nullptr : &pair->b};
  CoreResult first = RESULT_SUCCESS;
  int visited = 0, failures = 0;
  // A failure does not end the loop. If fn fails for both coins, the failure count is 2 and the
  // answer is the code from coin A.
  for (const EncryptionKeyCoin* coin : coins) {
    if (coin == nullptr) continue;
    ++visited;
    CoreResult rc = fn(coin, user);
    if (rc != RESULT_SUCCESS) {
      ++failures;
      if (first == RESULT_SUCCESS) first = rc;
    }
  }
  if (coin_count_out != nullptr) *coin_count_out = visited;
  if (failure_count_out != nullptr) *failure_count_out = failures;
  return first;
}

// ---------------------------------------------------------------------------
// Helper bench

void helper_bench_add(int8_t denomination, uint32_t serial_number, uint32_t period_ms) {
  const int64_t now = platform_monotonic_ms();
  // The period is widened to 64 bits before the addition. A coin benched again gets this new
  // expiry even if it is earlier: one benched until 5000 and added at 1000 for 500 ms is free at
  // 1500.
  const int64_t expiry = now + (period_ms == 0 ? 1 : (int64_t)period_ms);
  std::lock_guard<std::mutex> lock(g_bench_mu);
  int slot = -1;
  for (int i = 0; i < HELPER_BENCH_SLOTS && slot < 0; ++i)
    if (slot_live(g_bench[i], now) && g_bench[i].denomination == denomination &&
        g_bench[i].serial_number == serial_number)
      slot = i;
  for (int i = 0; i < HELPER_BENCH_SLOTS && slot < 0; ++i)
    if (!slot_live(g_bench[i], now)) slot = i;
  if (slot < 0) {
    slot = 0;
    // Reached only when the 32 slots are all live with other coins; the coin with the least time
    // left is released early.
    for (int i = 1; i < HELPER_BENCH_SLOTS; ++i)
      if (g_bench[i].expiry_ms < g_bench[slot].expiry_ms) slot = i;
  }
  g_bench[slot] = {denomination, serial_number, expiry};
}

bool helper_bench_contains(int8_t denomination, uint32_t serial_number) {
  const int64_t now = platform_monotonic_ms();
  std::lock_guard<std::mutex> lock(g_bench_mu);
  for (const BenchSlot& s : g_bench)
    if (slot_live(s, now) && s.denomination == denomination && s.serial_number == serial_number) return true;
  return false;
}

int helper_bench_count() {
  const int64_t now = platform_monotonic_ms();
  std::lock_guard<std::mutex> lock(g_bench_mu);
  int n = 0;
  for (const BenchSlot& s : g_bench)
    if (slot_live(s, now)) ++n;
  return n;
}

void helper_bench_clear() {
  std::lock_guard<std::mutex> lock(g_bench_mu);
  memset(g_bench, 0, sizeof g_bench);
}

// ---------------------------------------------------------------------------
// Coin lookups

int coin_authentic_count(const CoinRecord* coin) { return coin_node_status_count_authentic(coin); }

// Only the serial number is compared, so if several denominations share it, the first readable one
// in Bank order wins. Health, the bench and the Changed folder play no part here, unlike in
// scan_folder.
CoreResult wallet_find_coin_by_sn(const char* wallet, uint32_t serial_number, EncryptionKeyCoin* out) {
  if (wallet == nullptr || out == nullptr || serial_number == 0) return RESULT_INVALID_PARAM;
  encryption_key_result_clear(out);
  const int folders[2] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED};
  CoinRecord coin;
  for (int folder : folders) {
    CoinFileList list{};
    if (wallet_scan_folder_lenient(wallet, folder, &list) != RESULT_SUCCESS) continue;
    for (size_t i = 0; i < list.count && !out->found; ++i) {
      const CoinFileEntry& e = list.entries[i];
      if (e.is_multi || e.serial_number != serial_number) continue;
      // The serial number in the listing only preselects; the number stored in the file must agree
      // before the coin is taken.
      if (coin_file_read(e.path, &coin) != RESULT_SUCCESS || coin.serial_number != serial_number) continue;
      take_coin(coin, wallet, e.file_name, out);
    }
    coin_file_list_free(&list);
    if (out->found) break;
  }
  crypto_wipe(&coin, sizeof coin);
  if (out->found) {
    log_debug(LOG_CMD, "Found coin by SN: DN%d.%u in %s", out->denomination, out->serial_number, wallet);
    return RESULT_SUCCESS;
  }
  log_debug(LOG_CMD, "Coin SN %u not found in wallet %s", serial_number, wallet);
  return RESULT_NOT_FOUND;
}

CoreResult wallet_find_coin_by_denom(const char* wallet, int folder_index, int8_t denomination, bool quorum,
                                     CoinRecord* coin_out, char* file_name_out) {
  if (wallet == nullptr || coin_out == nullptr) return RESULT_INVALID_PARAM;
  memset(coin_out, 0, sizeof *coin_out);
  if (file_name_out != nullptr) file_name_out[0] = '\0';
  CoinFileList list{};
  CoreResult rc = wallet_scan_folder_lenient(wallet, folder_index, &list);
  if (rc != RESULT_SUCCESS) return rc;
  rc = RESULT_NOT_FOUND;
  for (size_t i = 0; i < list.count; ++i) {
    const CoinFileEntry& e = list.entries[i];
    if (e.is_multi) continue;
    // The caller's record doubles as the read buffer, so coins that don't match pass through it.
    // That is why it is wiped below when the search ends without a match.
    if (coin_file_read(e.path, coin_out) != RESULT_SUCCESS) continue;
    if (coin_out->denomination == denomination && (!quorum || coin_authentic_count(coin_out) >= COIN_NODE_QUORUM)) {
      if (file_name_out != nullptr) copy_text(file_name_out, WALLET_FILE_NAME_SIZE, e.file_name);
      rc = RESULT_SUCCESS;
      break;
    }
  }
  if (rc != RESULT_SUCCESS) crypto_wipe(coin_out, sizeof *coin_out);
  coin_file_list_free(&list);
  return rc;
}

// ---------------------------------------------------------------------------
// Executor options

CoreResult executor_options_set_key_coin(ExecutorOptions* options, const EncryptionKeyCoin* key) {
  if (options == nullptr) return RESULT_INVALID_PARAM;
  if (key == nullptr) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  return executor_options_set_coin_material(options, key->denomination, key->serial_number, key->an, key->found != 0);
}

CoreResult executor_options_set_key_pair(ExecutorOptions* options, const EncryptionKeyPair* pair) {
  if (options == nullptr) return RESULT_INVALID_PARAM;
  if (pair == nullptr) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  // The pair's flag and both found flags are checked together, so a pair filled in by hand with
  // only ready set does not count as ready.
  const bool ready = pair->ready && pair->a.found && pair->b.found;
  return executor_options_set_pair_material(options, pair->a.denomination, pair->a.serial_number, pair->a.an,
                                            pair->b.denomination, pair->b.serial_number, pair->b.an, ready);
}

// Only the argument belonging to the type is used; the other may be null. An unknown type makes
// the options refuse rather than fall back to plain.
CoreResult executor_options_set_key_by_type(ExecutorOptions* options, int type, const EncryptionKeyCoin* key,
                                            const EncryptionKeyPair* pair) {
  if (options == nullptr) return RESULT_INVALID_PARAM;
  switch (type) {
    case ENC_TYPE_KEY_COIN:
      return executor_options_set_key_coin(options, key);
    case ENC_TYPE_COIN_PAIR:
      return executor_options_set_key_pair(options, pair);
    case ENC_TYPE_NONE:
      return executor_options_set_plain(options);
    default:
      executor_options_refuse_encryption(options);
      return RESULT_INVALID_PARAM;
  }
}

// ---------------------------------------------------------------------------
// Mail commands' key

CoreResult mail_encryption_key_select(const char* wallet, uint32_t identity_serial_number, ExecutorOptions* options,
                                      EncryptionKeyCoin* key_out) {
  if (options == nullptr || key_out == nullptr) return RESULT_INVALID_PARAM;
  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.wallet_path = wallet;
  q.search_other_wallets = true;
  q.allow_fracked = false;
  q.min_passes = kFullPasses;
  q.full_only = 1;
  q.random_tie_break = 1;
  // The exclusion goes by serial number alone, so a helper coin that shares the identity coin's
  // number in another denomination is passed over as well.
  uint32_t exclude[1] = {identity_serial_number};
  if (identity_serial_number != 0) {
    q.exclude = exclude;
    q.exclude_count = 1;
  }

  EncryptionKeyCoin key;
  CoreResult rc = encryption_key_get(&q, &key);
  if (rc == RESULT_SUCCESS) {
    // The exchange returns the old state and resets it in one step, so the return to a helper coin
    // is logged once per change, even with several threads.
    if (g_mail_key_state.exchange(0) != 0)
      log_info(LOG_CMD,
               "Ombrix encryption: a fully healthy helper coin is available again; no longer using the Mail ID coin "
               "as encryption key");
  } else if (identity_serial_number != 0) {
    // No healthy helper: the identity coin itself, wherever it is registered.
    WalletRegistrySnapshot snap{};
    rc = wallet_registry_snapshot(&snap) == RESULT_SUCCESS ? RESULT_NOT_FOUND : RESULT_MEMORY_ERROR;
    // Takes the first match in registry order, in Bank or Fracked and however few nodes find it
    // authentic, since at this point it is the last coin that can serve as key.
    for (int i = 0; i < snap.count && rc != RESULT_SUCCESS; ++i)
      rc = wallet_find_coin_by_sn(snap.entries[i].path, identity_serial_number, &key);
    wallet_registry_snapshot_free(&snap);
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Ombrix encryption: no encryption key available");
      encryption_key_result_clear(&key);
      return RESULT_NOT_FOUND;
    }
    // The cast to uint8_t stops a negative denomination from spreading its sign into the upper
    // bits: -1 becomes 255. Adding 1 keeps the value apart from 0, which means no identity coin.
    // DN1.5 gives 4294967296 + 5 + 1 = 4294967302.
    const uint64_t state = (((uint64_t)(uint8_t)key.denomination << 32) | key.serial_number) + 1;
    // The warning appears when the identity coin comes into use or changes; while the same coin
    // stays in use, later calls log at debug level.
    if (g_mail_key_state.exchange(state) != state)
      log_warn(LOG_CMD,
               "Ombrix encryption: using Mail ID coin DN%d.%u as encryption key (no fully healthy non-ID helper coin "
               "available)",
               key.denomination, key.serial_number);
    else
      log_debug(LOG_CMD,
                "Ombrix encryption: using Mail ID coin DN%d.%u as encryption key (no fully healthy non-ID helper coin "
                "available)",
                key.denomination, key.serial_number);
  } else {
    log_error(LOG_CMD, "Ombrix encryption: no encryption key available");
    encryption_key_result_clear(&key);
    return RESULT_NOT_FOUND;
  }

  log_debug(LOG_CMD, "Ombrix encryption: using key DN%d.%u", key.denomination, key.serial_number);
  rc = executor_options_set_key_coin(options, &key);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Ombrix encryption: key coin DN%d.%u refused by the setter", key.denomination,
              key.serial_number);
    executor_options_refuse_encryption(options);
    encryption_key_result_clear(&key);
    return rc;
  }
  *key_out = key;
  // The caller now has its own copy, so the local numbers are wiped before the stack frame is
  // given up.
  encryption_key_result_clear(&key);
  return RESULT_SUCCESS;
}

// copy_out is filled before the setter runs, so it holds the numbers even when the setter refuses,
// and the caller clears it in both cases.
CoreResult mail_encryption_key_apply(const EncryptionKeyCoin* key, ExecutorOptions* options,
                                     EncryptionKeyCoin* copy_out) {
  if (options == nullptr) return RESULT_INVALID_PARAM;
  if (key == nullptr || copy_out == nullptr || !key->found) {
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  *copy_out = *key;
  CoreResult rc = executor_options_set_key_coin(options, key);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Ombrix encryption: key coin DN%d.%u refused by the setter", key->denomination,
              key->serial_number);
    executor_options_refuse_encryption(options);
  }
  return rc;
}

CoreResult mail_encryption_key_pair_apply(const EncryptionKeyPair* pair, ExecutorOptions* options,
                                          EncryptionKeyPair* copy_out) {
  if (options == nullptr) return RESULT_INVALID_PARAM;
  bool ok = pair != nullptr && copy_out != nullptr && pair->ready && pair->a.found && pair->b.found;
  if (ok) {
    *copy_out = *pair;
    // The header version is raised only after the pair was accepted; the && skips that step
    // otherwise.
    ok = executor_options_set_key_pair(options, pair) == RESULT_SUCCESS &&
         executor_options_use_header_v2(options) == RESULT_SUCCESS;
  }
  if (!ok) {
    log_error(LOG_CMD, "Ombrix encryption: HV=2 EN=8 key pair refused by the setter");
    // Both fields are reset whichever step failed, so the options don't keep version 2 settings
    // without a usable pair.
    options->header_version = 1;
    options->hv2_key_mode = 0;
    executor_options_refuse_encryption(options);
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

uint64_t mail_key_state() { return g_mail_key_state.load(); }

// A null secret gives 16 zero bytes, without the 0xFF tail. The secret is read completely before
// key_out is written, so both may point to the same buffer.
void mail_node_key_derive(int node_index, const uint8_t secret[16], uint8_t key_out[16]) {
  if (key_out == nullptr) return;
  if (secret == nullptr) {
    memset(key_out, 0, 16);
    return;
  }
  // A decimal int takes at most 11 characters, so with 32 hex digits the text needs at most 43 of
  // the 49 bytes.
  char text[16 + 32 + 1];
  int n = snprintf(text, sizeof text, "%d", node_index);
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    // The first digit overwrites the terminator left by snprintf, and none is added later, so the
    // length is passed explicitly. For node 12 and a first secret byte of 0xAB, n is 2, the text
    // begins 12ab and 34 bytes are hashed.
    text[n + 2 * i] = kHex[secret[i] >> 4];
    text[n + 2 * i + 1] = kHex[secret[i] & 0x0F];
  }
  crypto_md5_raw(text, (size_t)n + 32, key_out);
  // The text spells out the secret in hex, so it is wiped as soon as the digest is made.
  crypto_wipe(text, sizeof text);
  memset(key_out + 12, 0xFF, 4);
}

void random_id16(uint8_t out[16]) { random_fill16(out); }

#ifdef OMBRIX_FAILPOINTS
void mail_key_state_reset() { g_mail_key_state.store(0); }
#endif
