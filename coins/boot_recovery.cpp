#include "coins/boot_recovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "coins/coin_export.h"
#include "coins/coin_file_name.h"
#include "coins/convert_recovery.h"
#include "coins/deposit.h"
#include "coins/deposit_journal.h"
#include "coins/deposit_recovery.h"
#include "coins/grading.h"
#include "coins/leftover_sweep.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/make_change.h"
#include "coins/tx_list.h"
#include "coins/upgrade.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "coins/wallet_registry.h"
#include "core/core_config.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/thread_annotations.h"

namespace {

std::vector<std::string> registered_wallets() {
  std::vector<std::string> out;
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    if (wallet_registry_path_at(i, wallet, sizeof wallet)) out.emplace_back(wallet);
  }
  return out;
}

// Regular files in the wallet's Import folder (counting stops at `limit`).
int import_file_count(const char* wallet, int limit) {
  char folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_IMPORT, folder, sizeof folder) != RESULT_SUCCESS) return 0;
  DIR* d = opendir(folder);
  if (d == nullptr) return 0;
  int count = 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = std::string(folder) + "/" + e->d_name;
    struct stat st;
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ++count >= limit) break;
  }
  closedir(d);
  return count;
}

bool import_has_files(const char* wallet) { return import_file_count(wallet, 1) > 0; }

void report_step(const BootRecoveryOptions* options, BootRecoveryStep step, const char* wallet) {
  if (options != nullptr && options->progress != nullptr) options->progress(options->user, step, wallet);
}

// Step: the convert-journal count. Conversion and credit journals of every
// registered wallet.
int step_count_convert_journals(const std::vector<std::string>& wallets) {
  int count = 0;
  int orphans = 0;
  for (const std::string& w : wallets) {
    count += convert_recovery_journal_count(w.c_str());
    orphans += convert_recovery_orphan_count(w.c_str());
  }
  if (count > 0) log_info(LOG_CMD, "Boot recovery: %d conversion journal(s) pending", count);
  if (orphans > 0) log_info(LOG_CMD, "Boot recovery: %d conversion staging folder(s) without a journal", orphans);
  return count + orphans;
}

// The data folder's Wallets, resolved.
std::string wallets_root() {
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  char root[FS_PATH_SIZE];
  const std::string given = std::string(data) + "/" CORE_WALLETS_DIR_NAME;
  if (!fs_realpath_into(given.c_str(), root, sizeof root)) snprintf(root, sizeof root, "%s", given.c_str());
  return root;
}

// Step: the conversion recovery. The wallets of the data folder's Wallets,
// then any registered wallet that lives elsewhere.
void step_recover_conversions(const std::string& root, const std::vector<std::string>& wallets) {
  convert_recover_root_gated(root.c_str());
  const std::string prefix = root + "/";
  for (const std::string& w : wallets) {
    const bool under = w.compare(0, prefix.size(), prefix) == 0 && w.find('/', prefix.size()) == std::string::npos;
    if (under) continue;
    coin_pipeline_lock();
    convert_recover_wallet_gated(w.c_str());
    coin_pipeline_unlock();
  }
}

std::atomic<BootRecoveryPutJournalsFn> g_put_journals{nullptr};

void add_put_coin(void* user, int8_t denomination, uint32_t serial_number) {
  auto* coins = static_cast<std::vector<LockerToken>*>(user);
  try {
    coins->push_back({denomination, serial_number});
  } catch (...) {
    // A coin missed here stays where it is; the locker's recovery still settles it.
  }
}

bool names_coin(const std::vector<LockerToken>& coins, const CoinFileEntry& entry) {
  for (const LockerToken& t : coins)
    if (t.serial_number == entry.serial_number && t.denomination == entry.denomination) return true;
  return false;
}

}  // namespace

void coin_boot_recovery_set_put_journals(BootRecoveryPutJournalsFn source) { g_put_journals.store(source); }

namespace {

// Sets aside (locker_set_aside_coin_file) every single-coin file in Bank or
// Fracked of `wallet` whose coin `coins` names (every one when `coins` is
// null), but for files whose name carries `keep_tag`; *moved counts the
// files. `pipeline`: takes the coin pipeline lock (false from inside a coin
// operation, which holds the gate and may hold the lock). The first failed
// scan or move (the others are still done).
CoreResult set_aside_named(const char* wallet, const std::vector<LockerToken>* coins, const char* what, int* moved,
                           const char* keep_tag = nullptr, bool pipeline = true) {
  *moved = 0;
  if (coins != nullptr && coins->empty()) return RESULT_SUCCESS;
  const CoreResult rc = wallet_gated([&]() {
    std::optional<CoinPipelineHold> hold;
    if (pipeline) hold.emplace();
    CoreResult first = RESULT_SUCCESS;
    for (int folder : {(int)WALLET_FOLDER_BANK, (int)WALLET_FOLDER_FRACKED}) {
      CoinFileList list{};
      const CoreResult scanned = wallet_scan_folder_lenient(wallet, folder, &list);
      if (scanned != RESULT_SUCCESS) {
        if (first == RESULT_SUCCESS) first = scanned;
        continue;
      }
      for (size_t e = 0; e < list.count; ++e) {
        const CoinFileEntry& entry = list.entries[e];
        if (entry.is_multi || entry.token_count > 1 || (coins != nullptr && !names_coin(*coins, entry)) ||
            (keep_tag != nullptr && coin_file_name_has_tag(entry.file_name, keep_tag)))
          continue;
        const CoreResult aside =
            locker_set_aside_coin_file(wallet, folder, entry.file_name, entry.denomination, entry.serial_number);
        if (aside == RESULT_SUCCESS)
          ++*moved;
        else if (first == RESULT_SUCCESS)
          first = aside;
      }
      coin_file_list_free(&list);
    }
    return first;
  });
  if (*moved > 0) log_info(LOG_CMD, "%d coin file(s) of %s set aside until the nodes settle them", *moved, what);
  return rc;
}

// The wallet's own files of the coins its open download journals name (their
// 8/8 renumbers every coin the locker holds); the files a download wrote (its
// tag) carry the new numbers and are its recovery's to settle.
// RESULT_RECOVERY_PENDING when a journal cannot be read.
CoreResult set_aside_downloaded(const char* wallet, const char* what, bool pipeline, int* moved) {
  *moved = 0;
  std::vector<LockerToken> downloaded;
  if (!locker_download_journal_coins(wallet, &downloaded)) {
    log_error(LOG_CMD, "The locker-download journals of %s could not all be read; spends wait", wallet);
    return RESULT_RECOVERY_PENDING;
  }
  return set_aside_named(wallet, &downloaded, what, moved, LOCKER_DOWNLOAD_TAG, pipeline);
}

// Wallets (resolved paths) whose last set-aside step failed: their spends
// wait. And wallets whose Bank and Fracked were set aside whole because their
// put journals could not be read: a file there since came from the nodes
// with fresh numbers or from another wallet, never from an open put, so a
// later failed read leaves it in place.
Mutex g_held_mu;
std::set<std::string> g_held OMBRIX_GUARDED_BY(g_held_mu);
std::set<std::string> g_aside_whole OMBRIX_GUARDED_BY(g_held_mu);

std::string resolved_wallet(const char* wallet) {
  char path[FS_PATH_SIZE];
  if (!fs_realpath_into(wallet, path, sizeof path)) return wallet;
  return path;
}

void mark(std::set<std::string>& wallets, const std::string& key, bool on) OMBRIX_REQUIRES(g_held_mu) {
  try {
    if (on)
      wallets.insert(key);
    else
      wallets.erase(key);
  } catch (...) {
    // Out of memory: the wallet's state stays as it was.
  }
}

void set_held(const char* wallet, bool held) {
  const std::string key = resolved_wallet(wallet);
  MutexLock lock(g_held_mu);
  mark(g_held, key, held);
}

bool is_held(const char* wallet) {
  const std::string key = resolved_wallet(wallet);
  MutexLock lock(g_held_mu);
  return g_held.count(key) > 0;
}

void set_aside_whole(const char* wallet, bool whole) {
  const std::string key = resolved_wallet(wallet);
  MutexLock lock(g_held_mu);
  mark(g_aside_whole, key, whole);
}

bool was_set_aside_whole(const char* wallet) {
  const std::string key = resolved_wallet(wallet);
  MutexLock lock(g_held_mu);
  return g_aside_whole.count(key) > 0;
}

}  // namespace

CoreResult coin_boot_recovery_set_aside_puts(const char* wallet, int* set_aside_out) {
  if (set_aside_out != nullptr) *set_aside_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  const BootRecoveryPutJournalsFn source = g_put_journals.load();
  if (source == nullptr) return RESULT_SUCCESS;
  std::vector<LockerToken> coins;
  CoreResult rc = source(wallet, add_put_coin, &coins);
  if (rc != RESULT_SUCCESS) {
    // Any coin in Bank or Fracked may be one an open put sent: none is
    // counted until the journals read or the nodes give it fresh numbers.
    log_error(LOG_CMD,
              "Boot recovery: the locker-put journals of %s could not be read (%s); every coin they may name is "
              "set aside",
              wallet, core_result_name(rc));
    if (!was_set_aside_whole(wallet)) {
      int moved = 0;
      if (set_aside_named(wallet, nullptr, "an interrupted locker put (journals unreadable)", &moved) == RESULT_SUCCESS)
        set_aside_whole(wallet, true);
      if (set_aside_out != nullptr) *set_aside_out = moved;
    }
    return rc;
  }
  set_aside_whole(wallet, false);
  int moved = 0;
  rc = set_aside_named(wallet, &coins, "an interrupted locker put", &moved);
  if (set_aside_out != nullptr) *set_aside_out = moved;
  return rc;
}

CoreResult coin_boot_recovery_set_aside_open(const char* wallet, int* set_aside_out) {
  if (set_aside_out != nullptr) *set_aside_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  int changes = 0, puts = 0;
  const CoreResult change = make_change_set_aside_open(wallet, &changes);
  if (change != RESULT_SUCCESS)
    log_error(LOG_CMD,
              "Boot recovery: the broken coins of open make-change journals of %s could not all be set "
              "aside (%s); spends wait",
              wallet, core_result_name(change));
  const CoreResult put = coin_boot_recovery_set_aside_puts(wallet, &puts);
  int downloads = 0;
  const CoreResult download = set_aside_downloaded(wallet, "an interrupted locker download", true, &downloads);
  // Once an unreadable put store had every Bank and Fracked coin set aside,
  // nothing there can be an open put's: what Bank holds since came from the
  // nodes with fresh numbers or from elsewhere. The read failure is still
  // answered.
  const bool put_held = put != RESULT_SUCCESS && !was_set_aside_whole(wallet);
  set_held(wallet, change != RESULT_SUCCESS || put_held || download != RESULT_SUCCESS);
  if (set_aside_out != nullptr) *set_aside_out = changes + puts + downloads;
  return change != RESULT_SUCCESS ? change : put != RESULT_SUCCESS ? put : download;
}

CoreResult coin_boot_recovery_set_aside_downloads(const char* wallet, int* set_aside_out) {
  if (set_aside_out != nullptr) *set_aside_out = 0;
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  int moved = 0;
  const CoreResult rc = set_aside_downloaded(wallet, "an open locker download", false, &moved);
  // Which coins may be dead is unknown: spends wait until a set-aside step
  // succeeds for the wallet.
  if (rc != RESULT_SUCCESS) set_held(wallet, true);
  if (set_aside_out != nullptr) *set_aside_out = moved;
  return rc;
}

CoreResult coin_boot_recovery_spend_check(const char* wallet, bool retry) {
  if (wallet == nullptr || wallet[0] == '\0' || !is_held(wallet)) return RESULT_SUCCESS;
  if (retry) coin_boot_recovery_set_aside_open(wallet, nullptr);
  if (retry && !is_held(wallet)) {
    log_info(LOG_CMD, "Coins of open journals of %s set aside; spends go ahead", wallet);
    return RESULT_SUCCESS;
  }
  log_warn(LOG_CMD, "Spend refused: %s", BOOT_RECOVERY_SPEND_HELD_TEXT);
  return RESULT_RECOVERY_PENDING;
}

CoreResult coin_boot_recovery(const TransportOps* transport, BootRecoveryReport* report) {
  return coin_boot_recovery_run(transport, nullptr, report);
}

void coin_boot_recovery_scan(BootRecoveryScan* out, char (*task_ids)[BOOT_RECOVERY_TASK_ID_SIZE]) {
  if (out == nullptr) return;
  memset(out, 0, sizeof *out);
  const std::vector<std::string> wallets = registered_wallets();
  out->suspect_tasks = deposit_cleanup_orphans_registered();
  out->legacy_files = upgrade_scan_wallets(wallets_root().c_str());
  for (const std::string& w : wallets) out->convert_journals += convert_recovery_journal_count(w.c_str());
  for (const std::string& w : wallets) out->import_files += import_file_count(w.c_str(), 1 << 20);
  if (task_ids == nullptr) return;
  DepositRecoveryStatus status;
  deposit_recovery_status_copy(&status);
  const char* ids[RECOVERY_MAX_TASKS];
  const int n = deposit_recovery_task_ids(&status, ids);
  for (int i = 0; i < n && i < RECOVERY_MAX_TASKS; ++i) {
    if (ids[i] == nullptr || ids[i][0] == '\0') continue;
    snprintf(task_ids[out->task_id_count++], BOOT_RECOVERY_TASK_ID_SIZE, "%s", ids[i]);
  }
}

CoreResult coin_boot_recovery_run(const TransportOps* transport, const BootRecoveryOptions* options,
                                  BootRecoveryReport* report) {
  BootRecoveryReport local;
  BootRecoveryReport* r = report != nullptr ? report : &local;
  memset(r, 0, sizeof *r);
  if (transport == nullptr) return RESULT_INVALID_PARAM;
  log_info(LOG_CMD, "Coin boot recovery started");
  const std::vector<std::string> wallets = registered_wallets();

  int parked_before = 0;
  for (const std::string& w : wallets) parked_before += recovery_journal_parked_count(w.c_str());

  // Copies killed writers left: before anything reads the folders.
  LeftoverSweepCounts sweep{};
  for (const std::string& w : wallets) leftover_sweep_wallet(w.c_str(), &sweep);
  r->leftovers_removed = sweep.removed;
  r->leftovers_trashed = sweep.trashed;
  // Coins a killed operation may have changed on the nodes: out of reach
  // before any step below (or a user) counts or spends them.
  for (const std::string& w : wallets) {
    int aside = 0;
    if (coin_boot_recovery_set_aside_open(w.c_str(), &aside) != RESULT_SUCCESS) ++r->errors;
    r->puts_set_aside += aside;
  }

  r->interrupted_tasks = deposit_cleanup_orphans_registered();
  const std::string root = wallets_root();
  r->legacy_files = upgrade_scan_wallets(root.c_str());
  DepositRecoveryStatus status;
  deposit_recovery_status_copy(&status);
  r->orphans_moved = status.orphans_moved;
  r->convert_journals = step_count_convert_journals(wallets);

  std::vector<const char*> keep(RECOVERY_MAX_TASKS);
  const int own = deposit_recovery_task_ids(&status, keep.data());
  keep.resize(own < 0 ? 0 : own);
  if (options != nullptr)
    for (int i = 0; i < options->keep_count; ++i) keep.push_back(options->keep_ids[i]);
  if (options == nullptr || options->keep_all_tasks == 0) {
    const int swept = task_sweep_at_start(keep.data(), (int)keep.size());
    r->tasks_swept = swept < 0 ? 0 : swept;
    if (swept < 0) ++r->errors;
  }

  // Each journal's own recovery comes before the deposit recovery, which
  // takes whatever is left in Suspect. Interrupted make-change runs and
  // locker downloads stage their coins and grade them themselves, taking the
  // pipeline lock inside.
  std::vector<std::string> downloads_open;  // counted as errors if still open at the end
  for (const std::string& w : wallets) {
    if (wallet_move_recover(w.c_str(), nullptr) != RESULT_SUCCESS) ++r->errors;
    if (export_journal_recover(w.c_str()) != RESULT_SUCCESS) ++r->errors;
    if (make_change_recover_journals(w.c_str(), nullptr) != RESULT_SUCCESS) ++r->errors;
    if (locker_download_recover(w.c_str(), nullptr) != RESULT_SUCCESS) downloads_open.push_back(w);
  }

  if (r->interrupted_tasks > 0) report_step(options, BOOT_RECOVERY_STEP_DEPOSITS, nullptr);
  if (deposit_recover_interrupted(transport) != RESULT_SUCCESS) ++r->errors;
  deposit_recovery_status_copy(&status);
  for (int i = 0; i < status.task_count; ++i)
    if (status.tasks[i].state == RECOVERY_TASK_FAILED) ++r->errors;
  if (r->convert_journals > 0) {
    report_step(options, BOOT_RECOVERY_STEP_CONVERSIONS, nullptr);
    step_recover_conversions(root, wallets);
    // Files the conversion recovery gave back wait for the legacy pass.
    r->legacy_files = upgrade_scan_wallets(root.c_str());
  }
  // Legacy files waiting for conversion; the pass takes the pipeline lock
  // per wallet.
  if (r->legacy_files > 0) {
    report_step(options, BOOT_RECOVERY_STEP_LEGACY, nullptr);
    if (upgrade_all_wallets_boot(root.c_str(), transport) != RESULT_SUCCESS) ++r->errors;
  }

  for (const std::string& w : wallets) {
    int finished = 0;
    if (deposit_finish_unprocessed(w.c_str(), transport, &finished) != RESULT_SUCCESS) ++r->errors;
    r->unprocessed += finished;
  }
  for (const std::string& w : wallets) {
    if (!import_has_files(w.c_str())) continue;
    report_step(options, BOOT_RECOVERY_STEP_IMPORT, w.c_str());
    const DepositRequest request = deposit_request_folder(nullptr, w.c_str(), transport, nullptr);
    DepositResult result;
    memset(&result, 0, sizeof result);
    log_info(LOG_CMD, "Boot recovery: depositing files left in Import of %s", w.c_str());
    if (deposit_process_import(&request, nullptr, nullptr, &result) != RESULT_SUCCESS) ++r->errors;
    ++r->imports;
  }
  for (const std::string& w : wallets) {
    coin_pipeline_lock();
    GradeContext g;
    memset(&g, 0, sizeof g);
    g.wallet_path = w.c_str();
    g.keep_pending_for_limbo = 1;
    GradeCounts counts;
    memset(&counts, 0, sizeof counts);
    if (grade_folder(&g, &counts) == RESULT_SUCCESS)
      r->graded += counts.bank + counts.fracked + counts.limbo + counts.counterfeit;
    else
      ++r->errors;
    deposit_journal_settle(w.c_str());
    // Copies a killed rewrite left in Trash of coins the recoveries filed.
    leftover_settle_trash(w.c_str(), &sweep);
    coin_pipeline_unlock();
  }
  // A download journal kept above because the wallet's file of a coin still
  // waited in Suspect: the steps since may have filed it on 13 nodes under
  // the wallet's own numbers, and then its outcome can no longer change.
  for (const std::string& w : downloads_open) {
    locker_download_settle_held(w.c_str());
    if (!recovery_journal_list(w.c_str(), LOCKER_JOURNAL_EXTENSION).empty()) ++r->errors;
  }
  // A wallet whose journals could not all be read at step 1 (a damaged one
  // is parked above) is looked at again, so that its spends wait no longer
  // than they must.
  for (const std::string& w : wallets)
    if (is_held(w.c_str()) && coin_boot_recovery_set_aside_open(w.c_str(), nullptr) != RESULT_SUCCESS) ++r->errors;
  r->leftovers_removed = sweep.removed;
  int parked_after = 0;
  for (const std::string& w : wallets) parked_after += recovery_journal_parked_count(w.c_str());
  r->journals_parked = parked_after > parked_before ? parked_after - parked_before : 0;
  if (r->journals_parked > 0)
    log_error(LOG_CMD, "Coin boot recovery: %d journal(s) could never settle and were parked under \"%s\"; "
              "their bytes are kept", r->journals_parked, RECOVERY_JOURNAL_PARKED_SUFFIX);
  log_info(LOG_CMD,
           "Coin boot recovery finished: %d leftover(s) removed, %d kept in Trash, %d interrupted task(s), %d "
           "orphan(s) trashed, %d conversion journal(s), %d task(s) swept, %d unprocessed, %d import(s), %d graded, "
           "%d legacy file(s), %d error(s)",
           r->leftovers_removed, r->leftovers_trashed, r->interrupted_tasks, r->orphans_moved, r->convert_journals,
           r->tasks_swept,
           r->unprocessed, r->imports, r->graded, r->legacy_files, r->errors);
  return RESULT_SUCCESS;
}
