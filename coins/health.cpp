/*
 * Checks one wallet's coins against the nodes and repairs what it can, in a fixed order:
 * unprocessed deposits, detect, encryption repair, limbo, fracked, with Grade passes in between. A
 * check needs health_manager_start first and claims a single busy slot, so two checks do not
 * overlap; its time budget is tested between phases, not inside them. The phases report through a
 * HealthCheckResult, from which the check gathers its own counts. Three mutexes guard the
 * process-wide state: the manager's flags, the replaceable repair functions and the last key
 * alert. RESULT_DURABILITY_UNCERTAIN from detect or a repair phase ends the check early.
 */
#include "coins/health.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/deposit.h"
#include "coins/deposit_recovery.h"
#include "coins/find_limbo.h"
#include "coins/grading.h"
#include "coins/heal.h"
#include "coins/node_repair.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/wallet_gate.h"

namespace {

// Guards g_initialized, g_busy and g_skip_unprocessed. It is held while a flag is read or changed,
// not for the length of an operation: g_busy stands for the running operation, and g_manager_idle
// is signalled when that flag falls back to false.
std::mutex g_manager_mutex;
std::condition_variable g_manager_idle;
bool g_initialized = false;
bool g_busy = false;
bool g_skip_unprocessed = false;

std::mutex g_hooks_mutex;
HealthRepairHooks g_hooks{};

std::mutex g_alert_mutex;
KeyAlert g_alert{};

// Returns a copy, so a repair function runs without g_hooks_mutex held and may itself call
// health_set_repair_hooks. A phase works with the copy it took; a change made meanwhile reaches
// the next phase that asks.
HealthRepairHooks hooks() {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  return g_hooks;
}

void local_time_text(char* out, size_t size) {
  time_t now = time(nullptr);
  struct tm tm;
  // The text needs 19 characters and the terminator. strftime returns 0 and leaves the buffer
  // unspecified when the text does not fit, so that case gets the same "?" as a failed time
  // conversion.
  if (!platform_localtime(&now, &tm) || strftime(out, size, "%Y-%m-%d %H:%M:%S", &tm) == 0) snprintf(out, size, "?");
}

// Keeps the latest alert and counts the changes. A repeat is recognised by kind, denomination and
// serial number against the stored alert alone: coin A refused twice in a row counts 1, while A,
// B, A counts 3 because B has replaced A in between.
void raise_alert(int32_t kind, const EncryptionKeyCoin& key, const char* text) {
  std::lock_guard<std::mutex> lock(g_alert_mutex);
  if (g_alert.kind == kind && g_alert.denomination == (uint8_t)key.denomination &&
      g_alert.serial_number == key.serial_number)
    return;
  g_alert.kind = kind;
  g_alert.denomination = (uint8_t)key.denomination;
  g_alert.serial_number = key.serial_number;
  snprintf(g_alert.text, sizeof g_alert.text, "%s", text);
  ++g_alert.count;
}

// The result points into `path` and lives as long as it does: "/data/Wallets/Mail" gives "Mail". A
// path without a slash is returned whole, and one ending in a slash gives an empty name.
const char* wallet_name_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// One coin file as the scan found it. `folder` is the WALLET_FOLDER_ index at that moment; it
// later serves as the source of the move and tells whether the coin's grade calls for a move at
// all.
struct DetectFile {
  std::string path;
  std::string name;
  int folder;
};

// A key coin of the wallet (others allowed) that is none of `avoid`.
bool choose_key(const char* wallet, const std::vector<uint32_t>& avoid, EncryptionKeyCoin* out) {
  return encryption_key_get_excluding_sns(wallet, 0, avoid.data(), avoid.size(), out) == RESULT_SUCCESS;
}

// The caller's result, or `local` when it gave none; cleared either way.
HealthCheckResult* cleared_result(HealthCheckResult* result, HealthCheckResult* local) {
  HealthCheckResult* r = result != nullptr ? result : local;
  memset(r, 0, sizeof *r);
  return r;
}

// How many coin files a wallet folder holds (0 when the scan fails).
CoreResult folder_file_count(const char* wallet, int index, size_t* count) {
  CoinFileList list{};
  CoreResult rc = wallet_scan_folder_lenient(wallet, index, &list);
  *count = list.count;
  coin_file_list_free(&list);
  return rc;
}

}  // namespace

// Copies the table, so the caller need not keep it. Null zeroes the table, and a null entry makes
// its phase use the built-in repair; a table may therefore replace some repairs and leave the
// others alone.
void health_set_repair_hooks(const HealthRepairHooks* h) {
  std::lock_guard<std::mutex> lock(g_hooks_mutex);
  if (h != nullptr)
    g_hooks = *h;
  else
    memset(&g_hooks, 0, sizeof g_hooks);
}

// ---------------------------------------------------------------------------
// Manager

CoreResult health_manager_start() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  // A second start changes nothing. In particular it must not reach the reset of g_busy below,
  // which would free the slot under an operation that is still running.
  if (g_initialized) return RESULT_SUCCESS;
  g_initialized = true;
  g_busy = false;
  log_info(LOG_CMD, "Health manager initialized");
  return RESULT_SUCCESS;
}

// Blocks until the running operation has called health_manager_end. The wait releases the mutex,
// without which that call could not get in. The thread that holds the claim must not call this,
// since it would wait for itself.
void health_manager_stop() {
  std::unique_lock<std::mutex> lock(g_manager_mutex);
  if (!g_initialized) return;
  g_manager_idle.wait(lock, [] { return !g_busy; });
  g_initialized = false;
  log_info(LOG_CMD, "Health manager stopped");
}

bool health_manager_is_initialized() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  return g_initialized;
}

bool health_manager_is_busy() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  return g_busy;
}

// Claims the busy slot without waiting. A caller that gets true owes one health_manager_end on
// every way out, or later checks are skipped and health_manager_stop blocks. After false it must
// not call health_manager_end, which would release another operation's claim. The name serves the
// log lines.
bool health_manager_try_begin(const char* name) {
  const char* who = name != nullptr ? name : "?";
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  if (!g_initialized) {
    log_warn(LOG_CMD, "health_manager_try_begin(%s): Health manager not initialized", who);
    return false;
  }
  if (g_busy) {
    log_debug(LOG_CMD, "health_manager_try_begin(%s): Busy — another operation in progress", who);
    return false;
  }
  g_busy = true;
  log_debug(LOG_CMD, "health_manager_try_begin(%s): Claimed", who);
  return true;
}

void health_manager_end() {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  // Without a claim there is nothing to release and nobody to wake. The check happens under the
  // same lock as the change, so a waiting health_manager_stop sees the flag already cleared when
  // it wakes.
  if (!g_busy) return;
  g_busy = false;
  g_manager_idle.notify_all();
  log_debug(LOG_CMD, "health_manager_end: Released");
}

void health_set_skip_unprocessed(bool on) {
  std::lock_guard<std::mutex> lock(g_manager_mutex);
  g_skip_unprocessed = on;
}

void key_alert_copy(KeyAlert* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(g_alert_mutex);
  *out = g_alert;
}

// Keeps the count across the clear, so a reader that remembers the last count still notices the
// next alert: after 4 alerts and a clear, the next one is number 5. Zeroing the identity lets the
// same coin raise its alert again.
void key_alert_clear() {
  std::lock_guard<std::mutex> lock(g_alert_mutex);
  const int32_t count = g_alert.count;
  memset(&g_alert, 0, sizeof g_alert);
  g_alert.count = count;
}

// ---------------------------------------------------------------------------
// Phases

CoreResult health_run_grade(const char* wallet_path, HealthCheckResult* result) {
  if (wallet_path == nullptr) return RESULT_INVALID_PARAM;
  HealthCheckResult local;
  HealthCheckResult* r = cleared_result(result, &local);
  size_t count = 0;
  CoreResult rc = folder_file_count(wallet_path, WALLET_FOLDER_GRADE, &count);
  // A failed scan and an empty folder both end as RESULT_SUCCESS with `ok` left at 0. Callers that
  // need to know whether grading ran must look at `ok`, not at the return code.
  if (rc != RESULT_SUCCESS || count == 0) return RESULT_SUCCESS;
  log_debug(LOG_CMD, "health_run_grade: Found %d coins to grade", (int)count);
  GradeContext g;
  memset(&g, 0, sizeof g);
  g.wallet_path = wallet_path;
  g.keep_pending_for_limbo = 1;
  GradeCounts c;
  memset(&c, 0, sizeof c);
  rc = grade_folder(&g, &c);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "health_run_grade: grade_folder failed: %d", rc);
    return rc;
  }
  r->ok = 1;
  // The total covers all four destinations, while two of them are also reported singly: 3 bank, 1
  // fracked, 1 limbo and 1 counterfeit give graded 6, graded_bank 3 and graded_fracked 1.
  r->graded = c.bank + c.fracked + c.limbo + c.counterfeit;
  r->graded_bank = c.bank;
  r->graded_fracked = c.fracked;
  if (c.counterfeit > 0)
    log_warn(LOG_CMD,
             "health_run_grade: %d counterfeit coin(s) moved to Counterfeit (never authentic — not a withdrawal)",
             c.counterfeit);
  return RESULT_SUCCESS;
}

CoreResult health_run_fix_limbo(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result) {
  if (wallet_path == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  HealthCheckResult local;
  HealthCheckResult* r = cleared_result(result, &local);
  const HealthRepairHooks h = hooks();
  int processed = 0, fixed = 0;
  CoreResult rc;
  if (h.fix_limbo != nullptr) {
    rc = h.fix_limbo(wallet_path, transport, &processed, &fixed);
  } else {
    FindContext find;
    memset(&find, 0, sizeof find);
    find.wallet_path = wallet_path;
    find.use_pans = 1;
    FindSummary summary;
    memset(&summary, 0, sizeof summary);
    rc = find_limbo_coins_locked(&find, &summary);
    processed = summary.processed;
    // Coins found authentic or fracked both count as fixed, since their state is now known;
    // counterfeit ones count as processed alone. With 6 processed, of which 3 authentic, 2 fracked
    // and 1 counterfeit, limbo_fixed becomes 5.
    fixed = summary.authentic + summary.fracked;
    if (rc == RESULT_SUCCESS && processed > 0)
      log_info(LOG_CMD, "health_run_fix_limbo: Processed %d coins (%d authentic, %d fracked, %d counterfeit)",
               processed, summary.authentic, summary.fracked, summary.counterfeit);
  }
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "health_run_fix_limbo: find_limbo_coins failed: %d", rc);
    return rc;
  }
  r->ok = 1;
  r->limbo_processed = processed;
  r->limbo_fixed = fixed;
  return RESULT_SUCCESS;
}

CoreResult health_run_fix_fracked(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result) {
  if (wallet_path == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  HealthCheckResult local;
  HealthCheckResult* r = cleared_result(result, &local);
  size_t count = 0;
  CoreResult rc = folder_file_count(wallet_path, WALLET_FOLDER_FRACKED, &count);
  if (rc != RESULT_SUCCESS) return RESULT_SUCCESS;
  // Set before the repair, so the number found is reported even when the repair fails and returns
  // early. `ok` and fracked_fixed stay 0 in that case.
  r->fracked_found = (int32_t)count;
  if (count == 0) return RESULT_SUCCESS;
  log_debug(LOG_CMD, "health_run_fix_fracked: Found %d fracked coins", (int)count);
  const HealthRepairHooks h = hooks();
  int fixed = 0;
  if (h.fix_fracked != nullptr) {
    rc = h.fix_fracked(wallet_path, transport, &fixed);
  } else {
    HealTimeouts timeouts;
    timeouts.fix_timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_FIX);
    timeouts.heal_detect_timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_HEAL_DETECT);
    timeouts.get_ticket_timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_GET_TICKET);
    timeouts.fix2_timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_FIX2);
    timeouts.fix_encryption_timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_FIX_ENCRYPTION);
    rc = fix_fracked_wallet(wallet_path, transport, &timeouts, &fixed, nullptr);
  }
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "health_run_fix_fracked: fix_fracked_coins failed: %d", rc);
    return rc;
  }
  r->ok = 1;
  r->fracked_fixed = fixed;
  return RESULT_SUCCESS;
}

CoreResult health_run_fix_encryption(const char* wallet_path, const TransportOps* transport,
                                     HealthCheckResult* result) {
  if (wallet_path == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  HealthCheckResult local;
  HealthCheckResult* r = cleared_result(result, &local);
  log_info(LOG_CMD, "HealthRunFixEncryption: checking if any KALDU need encryption fix");
  std::vector<std::string> wallets;
  for (int i = 0; i < wallet_registry_count(); ++i) {
    char w[WALLET_PATH_SIZE];
    if (wallet_registry_path_at(i, w, sizeof w)) wallets.emplace_back(w);
  }
  if (wallets.empty()) {
    log_info(LOG_CMD, "HealthRunFixEncryption: no coins found in any Fracked folder");
    r->ok = 1;
    return RESULT_SUCCESS;
  }
  // One Bank coin in one registered wallet is taken as proof that encryption works, and the whole
  // phase ends there. The search therefore covers the registry and not just wallet_path. A folder
  // that cannot be scanned counts as holding no proof.
  for (const std::string& w : wallets) {
    CoinFileList bank{};
    if (wallet_scan_folder_lenient(w.c_str(), WALLET_FOLDER_BANK, &bank) == RESULT_SUCCESS && bank.count > 0) {
      log_info(LOG_CMD, "HealthRunFixEncryption: found %d coins in Bank of '%s' - encryption is working, skipping fix",
               (int)bank.count, wallet_name_of(w.c_str()));
      coin_file_list_free(&bank);
      r->ok = 1;
      return RESULT_SUCCESS;
    }
    coin_file_list_free(&bank);
  }
  bool helper[COIN_NODE_COUNT] = {};
  CoinRecord target;
  memset(&target, 0, sizeof target);
  std::string target_path, target_wallet;
  int best = -1;
  for (const std::string& w : wallets) {
    CoinFileList fr{};
    if (wallet_scan_folder_lenient(w.c_str(), WALLET_FOLDER_FRACKED, &fr) != RESULT_SUCCESS) continue;
    for (size_t i = 0; i < fr.count; ++i) {
      CoinRecord c;
      if (fr.entries[i].is_multi || coin_file_read(fr.entries[i].path, &c) != RESULT_SUCCESS) continue;
      // Collects, over the readable single-coin files of the wallets' Fracked folders, the nodes
      // that pass at least one coin. If one coin passes on nodes 0 to 19 and another on 18 to 22,
      // nodes 0 to 22 become helpers and 23 and 24 are the broken ones.
      for (int n = 0; n < COIN_NODE_COUNT; ++n)
        if (coin_node_status_verdict(c.node_status[n]) == COIN_VERDICT_AUTHENTIC) helper[n] = true;
      const int passes = coin_node_status_count_authentic(&c);
      // The coin with the most authentic nodes becomes the repair target; on a tie the first one
      // found stays. Because `best` starts at -1, a coin that passes nowhere is still accepted,
      // and a `best` below 0 later means that no coin could be read.
      if (passes > best) {
        best = passes;
        target = c;
        target_path = fr.entries[i].path;
        target_wallet = w;
      }
      crypto_wipe(&c, sizeof c);
    }
    coin_file_list_free(&fr);
  }
  if (best < 0) {
    log_info(LOG_CMD, "HealthRunFixEncryption: no coins found in any Fracked folder");
    r->ok = 1;
    return RESULT_SUCCESS;
  }
  uint8_t helpers[COIN_NODE_COUNT], broken[COIN_NODE_COUNT];
  int nh = 0, nb = 0;
  // Splits the nodes into two disjoint lists that together cover COIN_NODE_COUNT, so nh + nb
  // equals that count. From here on `target` holds a coin record, and the exits below wipe it.
  for (int n = 0; n < COIN_NODE_COUNT; ++n) {
    if (helper[n])
      helpers[nh++] = (uint8_t)n;
    else
      broken[nb++] = (uint8_t)n;
  }
  if (nb == 0) {
    log_info(LOG_CMD, "HealthRunFixEncryption: all KALDU have at least one authentic coin - no fix needed");
    r->ok = 1;
    crypto_wipe(&target, sizeof target);
    return RESULT_SUCCESS;
  }
  if (nh < 2) {
    log_error(LOG_CMD, "HealthRunFixEncryption: only %d helper KALDU available, need at least 2", nh);
    crypto_wipe(&target, sizeof target);
    return RESULT_ERROR;
  }
  log_info(LOG_CMD, "HealthRunFixEncryption: %d KALDU broken (no shared secret), %d helpers available", nb, nh);
  log_info(LOG_CMD, "HealthRunFixEncryption: using coin DN%d.%u (%d/25 passing) as fix target", target.denomination,
           target.serial_number, best);
  EncryptionKeyCoin key;
  memset(&key, 0, sizeof key);
  // The wallet being checked is asked first, then the other wallets. The target coin may itself
  // come from another wallet, so the key's wallet and target_wallet need not be the same.
  if (encryption_key_get_in_wallet(wallet_path, 0, &key) != RESULT_SUCCESS &&
      encryption_key_search_all(0, &key) != RESULT_SUCCESS) {
    log_error(LOG_CMD, "HealthRunFixEncryption: no encryption key available");
    crypto_wipe(&target, sizeof target);
    return RESULT_ERROR;
  }
  const HealthRepairHooks h = hooks();
  int fixed = 0;
  CoreResult rc;
  if (h.fix_all_encryption != nullptr) {
    // The replacement function gets target.node_status as an argument of its own. `target` is also
    // the record saved to Grade further down, so statuses written there end up in that file.
    rc = h.fix_all_encryption(&target, helpers, nh, broken, nb, &key, transport, target.node_status, &fixed);
  } else {
    FixEncryptionContext fix;
    memset(&fix, 0, sizeof fix);
    fix.transport = transport;
    fix.timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_FIX_ENCRYPTION);
    fix.enc_key = &key;
    rc = fix_all_encryption(&fix, &target, helpers, nh, broken, nb, &fixed);
  }
  encryption_key_result_clear(&key);
  // Here `ok` says that the repair was attempted, not that it helped: a repair that failed or
  // fixed no node still returns RESULT_SUCCESS, with enc_fixed showing the outcome. A failed save
  // to Grade sets it back to 0.
  r->ok = 1;
  r->enc_broken = nb;
  r->enc_fixed = fixed;
  if (rc != RESULT_SUCCESS || fixed == 0) {
    if (rc == RESULT_SUCCESS) log_warn(LOG_CMD, "HealthRunFixEncryption: failed to fix any of %d broken KALDU", nb);
    crypto_wipe(&target, sizeof target);
    return RESULT_SUCCESS;
  }
  log_info(LOG_CMD, "HealthRunFixEncryption: fixed %d/%d KALDU, moving coin to Grade for grading", fixed, nb);
  char grade[WALLET_PATH_SIZE];
  wallet_folder_path(target_wallet.c_str(), WALLET_FOLDER_GRADE, grade, sizeof grade);
  // The new file is written before the old one is removed, so an interruption between the two
  // leaves the coin twice and not lost. For the same reason the Fracked file stays where it is on
  // any save result other than RESULT_SUCCESS, an uncertain one included.
  rc = coin_file_save_to_folder(grade, &target, 1, "FixEnc");
  if (rc == RESULT_SUCCESS) {
    if (fs_remove_guarded(target_path.c_str()) != 0)
      log_warn(LOG_CMD, "HealthRunFixEncryption: failed to remove %s: %s", target_path.c_str(), strerror(errno));
    log_info(LOG_CMD, "HealthRunFixEncryption: coin DN%d.%u moved to Grade", target.denomination, target.serial_number);
    // Grades the wallet the coin came from, which health_check_wallet's own Grade passes do not
    // cover when it differs from the wallet being checked. The counts of this pass are dropped.
    health_run_grade_locked(target_wallet.c_str(), nullptr);
    log_info(LOG_CMD, "HealthRunFixEncryption: grade complete - coin should now be in Bank");
  } else {
    if (rc == RESULT_DURABILITY_UNCERTAIN)
      log_warn(LOG_CMD,
               "HealthRunFixEncryption: Grade save uncertain / needs re-check (destination_verified=%d); "
               "Fracked source retained",
               0);
    r->ok = 0;
  }
  crypto_wipe(&target, sizeof target);
  return rc;
}

namespace {

// What one detect run keeps between its batches.
struct DetectRun {
  const char* wallet;
  const TransportOps* transport;
  HealthCheckResult* result;
  EncryptionKeyCoin key;
  std::vector<DetectFile> files;
  // Becomes RESULT_DURABILITY_UNCERTAIN once a save or move reports it, and is not reset by later
  // successes. The run still goes through its remaining batches and returns this code at the end.
  CoreResult final_rc = RESULT_SUCCESS;
  int relocated = 0;
  int unauth_verdicts = 0;
  // Offset of the batch that last got another helper after a rejection; -1 matches no batch. A
  // second rejection at the same offset is thus told apart from the first one of a new batch.
  long retried_offset = -1;
  // Limits the encryption repair to one try per run. Unlike retried_offset it is not tied to a
  // batch, so later batches can still change helpers but cannot start another repair.
  bool repair_attempted = false;
};

// What the run does after a batch that detect did not finish.
enum class DetectNext { kRetryBatch, kNextBatch, kStop };

// The single-coin files of Bank and Fracked, in that order.
CoreResult collect_detect_files(DetectRun* run, int* in_bank, int* in_fracked) {
  // The list is complete before the first batch runs. A coin that a batch moves from Bank to
  // Fracked is therefore not picked up a second time under its new place.
  for (int index : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED}) {
    CoinFileList list{};
    CoreResult rc = wallet_scan_folder_lenient(run->wallet, index, &list);
    if (rc != RESULT_SUCCESS) return rc;
    for (size_t i = 0; i < list.count; ++i) {
      if (list.entries[i].is_multi) continue;
      run->files.push_back({list.entries[i].path, list.entries[i].file_name, index});
      ++(index == WALLET_FOLDER_BANK ? *in_bank : *in_fracked);
    }
    coin_file_list_free(&list);
  }
  return RESULT_SUCCESS;
}

// Takes the helper key from `other` (which is cleared).
void take_key(DetectRun* run, EncryptionKeyCoin* other) {
  // The record is copied by value, so clearing `other` afterwards leaves the run's key intact and
  // just one copy of the key remains. `other` must not be the run's own key: the first line would
  // clear it before the copy.
  encryption_key_result_clear(&run->key);
  run->key = *other;
  encryption_key_result_clear(other);
}

// A helper key may not authenticate a batch it is part of: another one
// outside the batch, or false when there is none.
bool reseat_key_outside_batch(DetectRun* run, const std::vector<uint32_t>& batch_sns, size_t offset) {
  // The new helper stays in use for the following batches. It may be a member of a later one,
  // which is why detect_batch asks again before every detect, retries included.
  bool key_in_batch = false;
  for (uint32_t sn : batch_sns) key_in_batch |= sn == run->key.serial_number;
  if (!key_in_batch) return true;
  EncryptionKeyCoin other;
  memset(&other, 0, sizeof other);
  if (choose_key(run->wallet, batch_sns, &other)) {
    log_info(LOG_CMD, "health_run_detect: helper SN %u was in active batch; reseated to DN%d.%u",
             run->key.serial_number, other.denomination, other.serial_number);
    take_key(run, &other);
    return true;
  }
  log_warn(LOG_CMD,
           "health_run_detect: no helper available outside active batch containing SN %u; skipping batch at "
           "offset %d",
           run->key.serial_number, (int)offset);
  return false;
}

// Saves each answered coin's statuses and moves it to the folder of its grade.
void store_detect_results(DetectRun* run, std::vector<CoinRecord>& coins, const std::vector<size_t>& which,
                          const std::vector<DetectCoinResult>& results) {
  HealthCheckResult* r = run->result;
  for (size_t k = 0; k < coins.size(); ++k) {
    CoinRecord& c = coins[k];
    // `which` translates a position in `coins` into one in run->files. The two differ once a file
    // could not be read: with file 2 of 0 to 4 unreadable, `which` is {0, 1, 3, 4} and coin 2
    // belongs to file 3.
    const DetectFile& f = run->files[which[k]];
    memcpy(c.node_status, results[k].node_status, sizeof c.node_status);
    log_info(LOG_CMD, "health_run_detect: DN%d.%u pass=%d fail=%d", c.denomination, c.serial_number, results[k].passes,
             results[k].fails);
    // No node passed or failed this coin, so there is no verdict to keep. Skipping here leaves the
    // file with its earlier statuses; the copy above changed the record in memory alone.
    if (results[k].passes + results[k].fails == 0) continue;
    const CoinGrade grade = coin_grade_from_status(c.node_status);
    const int folder = coin_grade_folder_index(grade);
    if (grade == COIN_GRADE_FRACKED) ++r->detect_fracked;
    // The statuses are saved under the old path before the move, so the file arrives in its new
    // folder with the statuses that justify the place. If the order were reversed, f.path would no
    // longer name the coin's file.
    const CoreResult w = coin_file_save(f.path.c_str(), &c);
    // With the write in doubt the file is not moved, and the code is kept for the end of the run.
    // The other coins of the batch are still stored.
    if (w == RESULT_DURABILITY_UNCERTAIN) {
      run->final_rc = w;
      continue;
    }
    if (folder == f.folder) {
      if (w != RESULT_SUCCESS)
        log_error(LOG_CMD, "health_run_detect: Failed to write pown_status for DN%d.%u", c.denomination,
                  c.serial_number);
      continue;
    }
    if (w == RESULT_LOCKED || w == RESULT_KEY_UNCONFIRMED) {
      log_warn(LOG_CMD, "health_run_detect: skip move DN%d.%u — write refused (%d); leaving file in place",
               c.denomination, c.serial_number, w);
      continue;
    }
    if (w != RESULT_SUCCESS) {
      log_error(LOG_CMD, "health_run_detect: Failed to write pown_status for DN%d.%u", c.denomination, c.serial_number);
      continue;
    }
    const CoreResult m = wallet_move_coin_file(run->wallet, f.name.c_str(), f.folder, folder);
    if (m == RESULT_SUCCESS) {
      ++run->relocated;
      log_info(LOG_CMD, "health_run_detect: Moved DN%d.%u to %s", c.denomination, c.serial_number,
               wallet_folder_name(folder));
    } else {
      if (m == RESULT_DURABILITY_UNCERTAIN) run->final_rc = m;
      log_error(LOG_CMD, "health_run_detect: Failed to move DN%d.%u to %s", c.denomination, c.serial_number,
                wallet_folder_name(folder));
    }
  }
}

// The helper was rejected: first another helper, then (once per run) the
// encryption repair of the nodes that rejected it.
DetectNext after_helper_rejected(DetectRun* run, const std::vector<uint32_t>& batch_sns, size_t offset,
                                 uint8_t node_statuses[DETECT_NODE_STATUS_COUNT]) {
  // Escalates step by step for one batch. The first rejection changes the helper and retries; the
  // second at the same offset runs the encryption repair and retries if a node was fixed; a third
  // finds repair_attempted set and gives the batch up. The next batch starts again with a change
  // of helper.
  if (run->retried_offset == (long)offset) {
    log_error(LOG_CMD, "health_run_detect: helper SN %u also rejected after reseat; batch at offset %d",
              run->key.serial_number, (int)offset);
    if (run->repair_attempted) {
      log_warn(LOG_CMD, "FixEncryptionEscalate: already attempted this run, skipping");
      return DetectNext::kNextBatch;
    }
    run->repair_attempted = true;
    const HealthRepairHooks h = hooks();
    int fixed = 0;
    CoreResult er;
    if (h.fix_encryption_escalate != nullptr) {
      er = h.fix_encryption_escalate(run->transport, &run->key, node_statuses, &fixed);
    } else {
      FixEncryptionContext fix;
      memset(&fix, 0, sizeof fix);
      fix.transport = run->transport;
      fix.timeout_ms = policy_timeout_ms(POLICY_OP_HEALTH_FIX_ENCRYPTION);
      // The repair works on the helper that was just refused, and that same key then serves the
      // retry. node_statuses comes from the failed detect and tells the repair how the nodes
      // answered.
      fix.enc_key = &run->key;
      er = fix_encryption_escalate_locked(&fix, node_statuses, &fixed);
    }
    if (er == RESULT_SUCCESS && fixed > 0) {
      log_info(LOG_CMD, "health_run_detect: fix_encryption fixed %d KALDUs; retrying batch at offset %d", fixed,
               (int)offset);
      return DetectNext::kRetryBatch;
    }
    return DetectNext::kNextBatch;
  }
  log_warn(LOG_CMD,
           "health_run_detect: helper SN %u rejected (status-34 majority); reseating + retrying batch at "
           "offset %d",
           run->key.serial_number, (int)offset);
  std::vector<uint32_t> avoid = batch_sns;
  avoid.push_back(run->key.serial_number);
  EncryptionKeyCoin other;
  memset(&other, 0, sizeof other);
  // The serial number is compared again although it is in `avoid`: retrying with the refused coin
  // would use up this batch's one change of helper for nothing. Without another helper the run
  // stops, since later batches would have to use the same refused key.
  if (choose_key(run->wallet, avoid, &other) && other.serial_number != run->key.serial_number) {
    log_info(LOG_CMD, "health_run_detect: reseated to DN%d.%u; retrying batch", other.denomination,
             other.serial_number);
    take_key(run, &other);
    run->retried_offset = (long)offset;
    return DetectNext::kRetryBatch;
  }
  log_warn(LOG_CMD, "health_run_detect: no alternate helper available after rejection, stopping detect");
  return DetectNext::kStop;
}

// Benches a refused helper and alerts the user; `subject` names the coin in
// the alert text.
void bench_refused_helper(DetectRun* run, int32_t alert_kind, const char* subject, const char* alert, int refusals) {
  const EncryptionKeyCoin& key = run->key;
  // Needed besides the avoid list, which holds the current batch and the latest refused key but
  // not helpers refused earlier in the run.
  helper_bench_add(key.denomination, key.serial_number, HELPER_BENCH_REFUSED_PERIOD_MS);
  char text[HEALTH_ALERT_TEXT_SIZE];
  snprintf(text, sizeof text,
           "Key coin DN%d.%u was refused by %d KALDU servers (%s); it was not moved and will not be used as a "
           "helper for an hour.",
           key.denomination, key.serial_number, refusals, subject);
  // Two texts are in use: the short one goes to the process-wide alert, the detailed one into this
  // run's result. If several helpers are refused, the result keeps the last text while
  // key_refusals counts them.
  raise_alert(alert_kind, key, alert);
  ++run->result->key_refusals;
  snprintf(run->result->alert_text, sizeof run->result->alert_text, "%s", text);
}

// Moves a key coin that authenticated refusals proved bad to Counterfeit.
void quarantine_bad_key(const EncryptionKeyCoin& key, int refusals) {
  log_error(LOG_CMD, "health_run_detect: BAD ENCRYPTION KEY DN%d.%u (authenticated refusals) — quarantining",
            key.denomination, key.serial_number);
  // Without a wallet path and a file name there is no file to move, so the verdict is logged and
  // nothing else happens.
  if (key.wallet_path[0] == '\0' || key.file_name[0] == '\0') return;
  const CoreResult m =
      wallet_move_coin_file(key.wallet_path, key.file_name, WALLET_FOLDER_BANK, WALLET_FOLDER_COUNTERFEIT);
  if (m != RESULT_SUCCESS)
    log_error(LOG_CMD, "health_run_detect: Failed to move bad key DN%d.%u to Counterfeit (err=%d)", key.denomination,
              key.serial_number, m);
  else
    log_warn(LOG_CMD,
             "health_run_detect: quarantined counterfeit key coin DN%d.%u (face value %.2f, never authentic — "
             "not a withdrawal) — %d KALDUs reported encryption failure",
             key.denomination, key.serial_number, (double)denom_units(key.denomination) / (double)UNITS_PER_TK,
             refusals);
}

// The nodes refused the helper key: the Mail identity coin is only benched
// and reported, a key proved bad by authenticated refusals is quarantined,
// any other is benched; then another helper, unless three were refused by
// unauthenticated quorums this run.
DetectNext after_key_verdict(DetectRun* run, const std::vector<uint32_t>& batch_sns, const DetectSummary& summary) {
  // A reference to the run's own key, not a copy: take_key at the end overwrites what it refers
  // to. Uses of the refused key's number, such as the avoid list and the comparison, must come
  // before that call.
  const EncryptionKeyCoin& key = run->key;
  const int refusals = summary.errors;
  const bool authenticated = summary.key_refusal_authenticated != 0;
  const bool mail = strcmp(wallet_name_of(key.wallet_path), HEALTH_MAIL_WALLET_NAME) == 0;
  bool counted = false;
  // Tested before the authentication, so the Mail coin is not moved even when the refusals are
  // authenticated.
  if (mail) {
    bench_refused_helper(run, KEY_ALERT_MAIL_ID, "the Mail identity coin",
                         "The KALDU reported a key problem with your Mail ID coin; it was not moved. Details in "
                         "main.log.",
                         refusals);
    run->result->alert = 1;
    log_error(LOG_CMD,
              "health_run_detect: key verdict against the Mail identity coin DN%d.%u (%s, %d refusals) — NOT "
              "moved; benched as helper; the user is alerted",
              key.denomination, key.serial_number, authenticated ? "authenticated" : "unauthenticated", refusals);
    counted = true;
  } else if (authenticated) {
    quarantine_bad_key(key, refusals);
  } else {
    bench_refused_helper(run, KEY_ALERT_HELPER, "unverified replies",
                         "The KALDU refused a helper key coin (unverified); it was not moved. Details in main.log.",
                         refusals);
    log_warn(LOG_CMD,
             "health_run_detect: key DN%d.%u refused by an UNAUTHENTICATED KALDU quorum (%d) — not moved; not "
             "used as helper for %u min; picking another helper",
             key.denomination, key.serial_number, refusals, (unsigned)(HELPER_BENCH_REFUSED_PERIOD_MS / 60000));
    counted = true;
  }
  // Counts the Mail and the unauthenticated verdicts over the whole run, not per batch; a
  // quarantined key is not counted. Two such verdicts lead to another helper, the third ends the
  // run, so a set of nodes that refuses whatever it is shown cannot bench one helper after
  // another.
  if (counted && ++run->unauth_verdicts >= 3) {
    log_warn(LOG_CMD,
             "health_run_detect: %d helpers refused by unauthenticated quorums this run; stopping detect instead "
             "of trying more",
             run->unauth_verdicts);
    return DetectNext::kStop;
  }
  std::vector<uint32_t> avoid = batch_sns;
  avoid.push_back(key.serial_number);
  EncryptionKeyCoin other;
  memset(&other, 0, sizeof other);
  if (choose_key(run->wallet, avoid, &other) && other.serial_number != key.serial_number) {
    log_info(LOG_CMD, "health_run_detect: Selected new key DN%d.%u, retrying batch", other.denomination,
             other.serial_number);
    take_key(run, &other);
    return DetectNext::kRetryBatch;
  }
  log_warn(LOG_CMD,
           "health_run_detect: No replacement key available outside active batch after the key verdict, stopping "
           "detect");
  return DetectNext::kStop;
}

// Detects the coins of files [offset, end): their statuses are stored and
// they move to their grade folders when the nodes answered; otherwise what
// the run does next.
DetectNext detect_batch(DetectRun* run, size_t offset, size_t end) {
  std::vector<CoinRecord> coins;
  std::vector<size_t> which;
  for (size_t i = offset; i < end; ++i) {
    CoinRecord c;
    // An unreadable file is left out and does not fail the batch. This also covers a file that has
    // left its folder since the scan, for example a key coin quarantined by an earlier batch.
    if (coin_file_read(run->files[i].path.c_str(), &c) != RESULT_SUCCESS) continue;
    coins.push_back(c);
    which.push_back(i);
    crypto_wipe(&c, sizeof c);
  }
  if (coins.empty()) return DetectNext::kNextBatch;
  std::vector<uint32_t> batch_sns;
  for (const CoinRecord& c : coins) batch_sns.push_back(c.serial_number);
  if (!reseat_key_outside_batch(run, batch_sns, offset)) {
    crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
    return DetectNext::kNextBatch;
  }
  EncKey ek;
  memset(&ek, 0, sizeof ek);
  // Borrows the run's key and does not copy it, so the helper must be settled before this point
  // and stay unchanged until detect returns.
  ek.key_coin = &run->key;
  ek.type = 1;
  DetectSummary summary;
  memset(&summary, 0, sizeof summary);
  std::vector<DetectCoinResult> results(coins.size());
  uint8_t node_statuses[DETECT_NODE_STATUS_COUNT] = {0};
  const CoreResult drc =
      detect_execute_ex(&ek, coins.data(), (int)coins.size(), &summary, results.data(), node_statuses);
  if (drc == RESULT_SUCCESS) {
    // Files are changed on this path alone. A retry follows only a detect that did not succeed, so
    // it finds the batch's coins still at the paths that were collected.
    store_detect_results(run, coins, which, results);
    run->result->detected += (int32_t)coins.size();
    crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
    return DetectNext::kNextBatch;
  }
  // Wiped before the handlers run, because they need no coin records: the serial numbers are
  // already in batch_sns, and a retry reads the files anew.
  crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
  if (drc == RESULT_HELPER_REJECTED) return after_helper_rejected(run, batch_sns, offset, node_statuses);
  if (drc == RESULT_BAD_KEY) return after_key_verdict(run, batch_sns, summary);
  log_error(LOG_CMD, "health_run_detect: detect_execute failed: %d", drc);
  return DetectNext::kNextBatch;
}

}  // namespace

CoreResult health_run_detect(const char* wallet_path, const TransportOps* transport, HealthCheckResult* result) {
  if (wallet_path == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  HealthCheckResult local;
  HealthCheckResult* r = cleared_result(result, &local);
  DetectRun run;
  run.wallet = wallet_path;
  run.transport = transport;
  run.result = r;
  int in_bank = 0, in_fracked = 0;
  CoreResult rc = collect_detect_files(&run, &in_bank, &in_fracked);
  if (rc != RESULT_SUCCESS) return rc;
  if (run.files.empty()) return RESULT_SUCCESS;
  log_info(LOG_CMD, "health_run_detect: Found %d coins (Bank=%d, Fracked=%d), authenticating", (int)run.files.size(),
           in_bank, in_fracked);
  // DetectRun has no initial value for the key, so it is zeroed before the lookups. A missing key
  // is no error: the phase returns RESULT_SUCCESS with `ok` at 0. The key found may belong to a
  // coin of the first batch; detect_batch sorts that out.
  memset(&run.key, 0, sizeof run.key);
  if (encryption_key_get_in_wallet(wallet_path, 0, &run.key) != RESULT_SUCCESS &&
      encryption_key_search_all(0, &run.key) != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "health_run_detect: No encryption key available, skipping");
    return RESULT_SUCCESS;
  }
  size_t offset = 0;
  // A retry leaves `offset` alone and takes the same files again, by then with another helper or
  // repaired nodes. The last batch ends at the list's size and may be shorter. Leaving the loop by
  // kStop keeps what earlier batches stored.
  while (offset < run.files.size()) {
    const size_t end =
        offset + HEALTH_DETECT_BATCH < run.files.size() ? offset + HEALTH_DETECT_BATCH : run.files.size();
    const DetectNext next = detect_batch(&run, offset, end);
    if (next == DetectNext::kStop) break;
    if (next == DetectNext::kNextBatch) offset = end;
  }
  encryption_key_result_clear(&run.key);
  r->ok = run.final_rc == RESULT_SUCCESS ? 1 : 0;
  log_info(LOG_CMD, "health_run_detect: Detected %d coins, %d relocated, %d fracked", r->detected, run.relocated,
           r->detect_fracked);
  return run.final_rc;
}

// This and the four wrappers after it run a phase inside the wallet gate and hand back its code.
// health_check_wallet calls these, so without an outer gate each phase enters and leaves it by
// itself; under health_check_wallet_locked the gate is entered again by the same thread, which
// requires it to be re-entrant.
CoreResult health_run_grade_locked(const char* w, HealthCheckResult* r) {
  return wallet_gated([&] { return health_run_grade(w, r); });
}
CoreResult health_run_fix_limbo_locked(const char* w, const TransportOps* t, HealthCheckResult* r) {
  return wallet_gated([&] { return health_run_fix_limbo(w, t, r); });
}
CoreResult health_run_fix_fracked_locked(const char* w, const TransportOps* t, HealthCheckResult* r) {
  return wallet_gated([&] { return health_run_fix_fracked(w, t, r); });
}
CoreResult health_run_fix_encryption_locked(const char* w, const TransportOps* t, HealthCheckResult* r) {
  return wallet_gated([&] { return health_run_fix_encryption(w, t, r); });
}
CoreResult health_run_detect_locked(const char* w, const TransportOps* t, HealthCheckResult* r) {
  return wallet_gated([&] { return health_run_detect(w, t, r); });
}

// ---------------------------------------------------------------------------
// The check

CoreResult health_check_wallet(const char* wallet_path, const TransportOps* transport, bool skip_detect,
                               HealthCheckResult* result) {
  HealthCheckResult local;
  HealthCheckResult* r = cleared_result(result, &local);
  if (wallet_path == nullptr) {
    log_error(LOG_CMD, "health_check_wallet: No wallet path");
    return RESULT_INVALID_PARAM;
  }
  // A check before health_manager_start is skipped, not failed: RESULT_SUCCESS with `ok` at 0. The
  // same pair is returned below when another operation holds the slot.
  if (!health_manager_is_initialized()) {
    log_warn(LOG_CMD, "health_check_wallet: Health manager not initialized, skipping");
    return RESULT_SUCCESS;
  }
  bool skip_unprocessed;
  {
    std::lock_guard<std::mutex> lock(g_manager_mutex);
    skip_unprocessed = g_skip_unprocessed;
  }
  // Runs before the busy slot is claimed and before the time budget starts, so its duration is not
  // charged to the phases. An ordinary failure is logged and the check goes on; an uncertain write
  // returns at once, which needs no release because nothing is claimed yet.
  if (transport != nullptr && !skip_unprocessed) {
    int finished = 0;
    CoreResult rc = deposit_finish_unprocessed(wallet_path, transport, &finished);
    if (rc == RESULT_DURABILITY_UNCERTAIN) return rc;
    if (rc != RESULT_SUCCESS)
      log_warn(LOG_CMD,
               "Health check: could not finish unprocessed coins (error %d); continuing with the rest of the check",
               rc);
    else if (finished > 0)
      log_info(LOG_CMD, "Health check: finished %d previously unprocessed coin file(s) before checking %s", finished,
               wallet_path);
  }
  if (!health_manager_try_begin("health_check_wallet")) {
    log_debug(LOG_CMD, "health_check_wallet: Skipped - already in progress");
    return RESULT_SUCCESS;
  }
  TimingPolicy policy;
  policy_get(&policy);
  const uint32_t budget = policy.health_boot_deadline_ms;
  const int64_t start = platform_monotonic_ms();
  // Computed in 64 bits from the monotonic clock, so changes of the wall clock do not matter. With
  // a start of 5000 and a budget of 60000 ms, a test at 64999 lets the next phase begin and one at
  // 65000 does not.
  const int64_t deadline = start + budget;
  char when[32];
  local_time_text(when, sizeof when);
  log_info(LOG_CMD, "Health check STARTED at %s for %s", when, wallet_path);

  CoreResult final_rc = RESULT_SUCCESS;
  HealthCheckResult phase;
  auto add_grade = [&]() {
    HealthCheckResult g;
    if (health_run_grade_locked(wallet_path, &g) == RESULT_SUCCESS) {
      r->graded += g.graded;
      r->graded_bank += g.graded_bank;
      r->graded_fracked += g.graded_fracked;
    }
  };
  auto out_of_time = [&]() {
    if (platform_monotonic_ms() < deadline) return false;
    log_warn(LOG_CMD, "Health check deadline %u ms exhausted; remaining phases skipped", budget);
    return true;
  };
  // One repair phase (only with a transport), then a grade pass. False when the phase left
  // durability uncertain: the check stops there and returns that code.
  auto run_phase = [&](CoreResult (*fn)(const char*, const TransportOps*, HealthCheckResult*), auto copy_counts) {
    if (transport != nullptr) {
      CoreResult rc = fn(wallet_path, transport, &phase);
      if (rc == RESULT_DURABILITY_UNCERTAIN) {
        final_rc = rc;
        return false;
      }
      // Counts are taken over even from a phase that failed with another code. The fracked phase,
      // for instance, may have found 7 coins before its repair failed, and the closing log line
      // then shows 0/7.
      copy_counts();
    }
    add_grade();
    return true;
  };
  // The block is left by `break`, not by `return`: the slot has been claimed, and the shared
  // ending below fills in the duration and releases it. An added phase must leave the same way.
  do {
    if (!skip_detect && transport != nullptr) {
      CoreResult rc = health_run_detect_locked(wallet_path, transport, &phase);
      if (rc == RESULT_DURABILITY_UNCERTAIN) {
        final_rc = rc;
        break;
      }
      r->detected = phase.detected;
      r->detect_fracked = phase.detect_fracked;
      r->key_refusals = phase.key_refusals;
      r->alert = phase.alert;
      memcpy(r->alert_text, phase.alert_text, sizeof r->alert_text);
      add_grade();
    } else if (skip_detect) {
      log_info(LOG_CMD, "Health check: skipping Detect (coins already authenticated)");
    }
    // First test of the budget, after detect: even a tiny budget lets detect run once. The phases
    // after it are ordered so that coins detect or the limbo pass found fracked already lie in
    // Fracked when the last phase repairs that folder.
    if (out_of_time()) break;
    if (!run_phase(health_run_fix_encryption_locked, [&] {
          r->enc_broken = phase.enc_broken;
          r->enc_fixed = phase.enc_fixed;
        }))
      break;
    if (out_of_time()) break;
    if (!run_phase(health_run_fix_limbo_locked, [&] {
          r->limbo_processed = phase.limbo_processed;
          r->limbo_fixed = phase.limbo_fixed;
        }))
      break;
    if (out_of_time()) break;
    if (!run_phase(health_run_fix_fracked_locked, [&] {
          r->fracked_found = phase.fracked_found;
          r->fracked_fixed = phase.fracked_fixed;
        }))
      break;
    // Reached when the sequence ran to its end. When the time ran out, `ok` stays 0 although the
    // check returns RESULT_SUCCESS, so the two together tell a shortened check from a full one.
    // Without a transport the sequence consists of Grade passes.
    r->ok = 1;
  } while (false);
  const int64_t elapsed = platform_monotonic_ms() - start;
  // A negative difference becomes 0, since the conversion to unsigned would turn it into a huge
  // duration. The log splits the value into seconds and milliseconds: 5007 ms prints as 5.007.
  r->duration_ms = elapsed < 0 ? 0 : (uint32_t)elapsed;
  local_time_text(when, sizeof when);
  log_info(LOG_CMD,
           "Health check COMPLETED at %s (duration: %u.%03u sec) - detect=%d(fracked=%d), enc_fixed=%d/%d, "
           "limbo_fixed=%d/%d, fracked_fixed=%d/%d, graded=%d",
           when, r->duration_ms / 1000, r->duration_ms % 1000, r->detected, r->detect_fracked, r->enc_fixed,
           r->enc_broken, r->limbo_fixed, r->limbo_processed, r->fracked_fixed, r->fracked_found, r->graded);
  health_manager_end();
  return final_rc;
}

CoreResult health_check_wallet_locked(const char* wallet_path, const TransportOps* transport, bool skip_detect,
                                      HealthCheckResult* result) {
  return wallet_gated([&] { return health_check_wallet(wallet_path, transport, skip_detect, result); });
}

// ---------------------------------------------------------------------------
// Helper-coin repair

CoreResult health_helper_repair(const EncryptionKeyCoin* key, const int* nodes, int node_count,
                                const TransportOps* transport, HealthCheckResult* result) {
  // Cleared before the parameters are checked, so the caller reads zeros after each early return
  // and not the values of a previous call.
  if (result != nullptr) memset(result, 0, sizeof *result);
  if (key == nullptr || !key->found || key->wallet_path[0] == '\0' || key->file_name[0] == '\0' || nodes == nullptr ||
      node_count <= 0 || transport == nullptr)
    return RESULT_INVALID_PARAM;
  const char* wallet = key->wallet_path;
  int folder = -1;
  char path[WALLET_PATH_SIZE];
  // Bank is searched before Fracked, and the first folder that holds the file wins. `path` keeps
  // the name that was found and is used for both the read and the save below.
  for (int candidate : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
    char dir[WALLET_PATH_SIZE];
    if (wallet_folder_path(wallet, candidate, dir, sizeof dir) != RESULT_SUCCESS) continue;
    // snprintf returns the length it would have needed, so a value of at least the buffer size
    // means the path was cut off. Such a path could name a different file and is skipped.
    if (snprintf(path, sizeof path, "%s/%s", dir, key->file_name) >= (int)sizeof path) continue;
    if (platform_path_exists(path)) {
      folder = candidate;
      break;
    }
  }
  if (folder < 0) {
    log_warn(LOG_CMD, "Health helper repair: key DN%d.%u file %s not found", key->denomination, key->serial_number,
             key->file_name);
    return RESULT_NOT_FOUND;
  }
  CoinRecord coin;
  CoreResult rc = coin_file_read(path, &coin);
  if (rc != RESULT_SUCCESS) return rc;
  int failures = 0;
  for (int i = 0; i < node_count; i++) {
    // Node numbers outside 0 to COIN_NODE_COUNT - 1 would write past the status array and are
    // ignored. `failures` counts accepted entries for the log line, so {3, 3, 30} marks node 3 and
    // counts 2.
    if (nodes[i] < 0 || nodes[i] >= COIN_NODE_COUNT) continue;
    coin.node_status[nodes[i]] = COIN_NODE_STATUS_FAILED_SUCCESS;
    ++failures;
  }
  rc = coin_file_save(path, &coin);
  crypto_wipe(&coin, sizeof coin);
  if (rc != RESULT_SUCCESS) return rc;
  // The marks are saved before the move, so the coin reaches Fracked with the failures that put it
  // there. A coin already in Fracked stays, and a failed save or move returns before the check
  // starts.
  if (folder == WALLET_FOLDER_BANK) {
    rc = wallet_move_coin_file(wallet, key->file_name, WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED);
    if (rc != RESULT_SUCCESS) return rc;
    log_warn(LOG_CMD, "Health helper repair: moved helper DN%d.%u to Fracked after %d KALDU signature failure(s)",
             key->denomination, key->serial_number, failures);
  }
  // Detect is not skipped: it reads Fracked as well, so the nodes are asked about this coin again,
  // and their answers replace the marks set above. `wallet` points into `key`, which must
  // therefore stay valid until the check returns.
  return health_check_wallet_locked(wallet, transport, false, result);
}

CoreResult health_helper_repair_locked(const EncryptionKeyCoin* key, const int* nodes, int node_count,
                                       const TransportOps* transport, HealthCheckResult* result) {
  return wallet_gated([&] { return health_helper_repair(key, nodes, node_count, transport, result); });
}
