/*
 * Finishes coins left behind in a wallet's Suspect folder when a deposit stopped partway. A scan
 * groups tagged Suspect files into tasks in one shared status record and moves unowned files to
 * Trash; the recovery run then takes each task through POWN and GRADE and writes its outcome back
 * to that record. The scan must come first, because the run works from the tasks it left and
 * returns at once when there are none. Separate entry points finish one wallet's leftovers without
 * the record, and rebuild a task's totals from where its coins now lie.
 */
#include "coins/deposit_recovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/deposit_journal.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/make_change.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/log.h"
#include "core/task_file.h"
#include "core/wallet_gate.h"

namespace {

// Guards g_status. Scans hold it from start to finish, while a recovery run takes it just for
// short reads and updates, so status can be polled during the slow POWN and GRADE phases.
std::mutex g_status_mutex;
DepositRecoveryStatus g_status;

// Case matters here: "x.bin" matches and "x.BIN" does not. Only the text from the last dot counts,
// so "x.bin.tmp" fails too.
bool ends_with_bin_exact(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot != nullptr && strcmp(dot, ".bin") == 0;
}
// Same test on the last extension but ignoring case, so "x.BIN" matches. The scan and the totals
// use this wider form.
bool ends_with_bin_any(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot != nullptr && strcasecmp(dot, ".bin") == 0;
}

// The text between the first single quote and the next, at most 63 characters.
std::string tag_of(const char* name) {
  // For "a'job7'b.bin" the result is "job7". A name with no quote, a single quote or an empty pair
  // gives an empty string, which the scan treats as untagged.
  const char* a = strchr(name, '\'');
  if (a == nullptr) return "";
  const char* b = strchr(a + 1, '\'');
  if (b == nullptr) return "";
  std::string t(a + 1, (size_t)(b - a - 1));
  if (t.size() > 63) t.resize(63);
  return t;
}

// Scans one wallet's Suspect under the status lock (held by the caller).
void scan_wallet(const char* wallet) {
  // Sorts each Suspect coin file one of four ways: left to another recovery, added to a task, left
  // in place, or moved to Trash. A folder that cannot be resolved or opened contributes nothing
  // and raises no error.
  char suspect[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS) return;
  DIR* d = opendir(suspect);
  if (d == nullptr) return;
  // Names are gathered before any is handled because the loop below moves files out of this
  // folder, and readdir makes no firm promise about entries that change while it is reading.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.' && ends_with_bin_any(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  const char* slash = strrchr(wallet, '/');
  const char* wallet_name = slash != nullptr ? slash + 1 : wallet;
  for (const std::string& name : names) {
    const std::string tag = tag_of(name.c_str());
    if (tag == MAKE_CHANGE_TAG || tag == MAKE_CHANGE_RENUMBER_TAG || tag == LOCKER_DOWNLOAD_TAG ||
        tag == LOCKER_PUT_ASIDE_TAG) {
      // Coins of a make-change run or a locker download: their journal's
      // recovery finishes them; coins set aside after a locker put: the
      // next POWN phase does. They are no deposit task.
      log_info(LOG_CMD, "Deposit recovery: leaving %s coin to its own recovery: %s", tag.c_str(), name.c_str());
      continue;
    }
    // A tag makes the coin part of a deposit task, so it is counted and stays where it is. Only
    // untagged names go on to the Trash decision below.
    if (!tag.empty()) {
      RecoveryTask* found = nullptr;
      // A task is identified by tag and wallet path together. The same tag in two wallets makes
      // two tasks, since each run of the phases works on one wallet.
      for (int i = 0; i < g_status.task_count; ++i)
        if (tag == g_status.tasks[i].task_id && strcmp(wallet, g_status.tasks[i].wallet_path) == 0)
          found = &g_status.tasks[i];
      if (found == nullptr) {
        // With the table full, a coin with a new tag is neither counted nor moved and stays in
        // Suspect. Coins of tasks already in the table are still counted.
        if (g_status.task_count >= RECOVERY_MAX_TASKS) {
          log_warn(LOG_CMD, "Maximum recovery tasks reached (%d)", RECOVERY_MAX_TASKS);
          continue;
        }
        found = &g_status.tasks[g_status.task_count++];
        memset(found, 0, sizeof *found);
        snprintf(found->task_id, sizeof found->task_id, "%s", tag.c_str());
        snprintf(found->wallet_path, sizeof found->wallet_path, "%s", wallet);
        snprintf(found->wallet_name, sizeof found->wallet_name, "%s", wallet_name);
        found->state = RECOVERY_TASK_PENDING;
        snprintf(found->phase, sizeof found->phase, "pending");
      }
      ++found->coins;
      ++g_status.unprocessed_coins;
      continue;
    }
    const std::string path = std::string(suspect) + "/" + name;
    CoinFileHeader h;
    const bool type10 =
        coin_file_read_header(path.c_str(), &h, nullptr, nullptr) == RESULT_SUCCESS && h.kind == COIN_FILE_KIND_TYPE10;
    if (type10) {
      log_info(LOG_CMD, "Deposit recovery: leaving Type 10 coin in place: %s", name.c_str());
      continue;
    }
    // A journalled coin holds numbers only this wallet knows: never Trash.
    if (deposit_journal_covers(wallet, name.c_str())) {
      log_info(LOG_CMD, "Deposit recovery: leaving journalled coin in place: %s", name.c_str());
      continue;
    }
    // Reached only by an untagged coin that is not recognised as Type 10 and that no journal
    // covers. A failed move is just logged, and orphans_moved counts successful moves alone.
    if (wallet_trash_coin_file(wallet, name.c_str(), WALLET_FOLDER_SUSPECT) == RESULT_SUCCESS) {
      ++g_status.orphans_moved;
      log_info(LOG_CMD, "Moved orphan coin to Trash: %s", name.c_str());
    } else {
      log_warn(LOG_CMD, "Failed to move orphan coin to Trash: %s", name.c_str());
    }
  }
}

// Needs the status lock held by the caller. Tasks take precedence in the message: three coins
// tagged A and two tagged B in one wallet give "Found 5 unprocessed coins across 2 tasks", even if
// orphans were moved as well.
void finish_scan() {
  g_status.scanned = 1;
  if (g_status.task_count > 0) {
    snprintf(g_status.message, sizeof g_status.message,
             "Found %d unprocessed coins across %d tasks, finishing processing...", g_status.unprocessed_coins,
             g_status.task_count);
    log_info(LOG_CMD, "%s", g_status.message);
  } else if (g_status.orphans_moved > 0) {
    snprintf(g_status.message, sizeof g_status.message, "Cleaned up %d orphan coins (moved to Trash)",
             g_status.orphans_moved);
    log_info(LOG_CMD, "%s", g_status.message);
  } else {
    snprintf(g_status.message, sizeof g_status.message, "No unprocessed coins found");
  }
}

// Updates only what is given: a negative state or a null string leaves that field as it was. It
// takes the status mutex itself, and that mutex is not recursive, so a caller must not already
// hold it.
void set_task(int i, int32_t state, const char* phase, const char* message) {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  RecoveryTask& t = g_status.tasks[i];
  if (state >= 0) t.state = state;
  if (phase != nullptr) snprintf(t.phase, sizeof t.phase, "%s", phase);
  if (message != nullptr) snprintf(t.message, sizeof t.message, "%s", message);
}

// Marks task i failed after one of its phases answered rc. log_format takes
// the task id and rc (the phase is written into it: string arguments are
// masked in the log).
void fail_phase(int i, const char* task_id, const char* phase, const char* log_format, CoreResult rc) {
  char message[128];
  snprintf(message, sizeof message, "%s failed with error %d", phase, rc);
  // The null phase keeps the one set before the failing step, so the status still shows where the
  // task stopped.
  set_task(i, RECOVERY_TASK_FAILED, nullptr, message);
  log_error(LOG_CMD, log_format, task_id, rc);
  task_fail(task_id, message);
}

}  // namespace

// Takes all of one wallet's leftovers through POWN and GRADE without touching the shared status.
// count_out is the number of ".bin" files found in Suspect beforehand; it stays 0 on failure, and
// also when only a journal gave a reason to run.
CoreResult deposit_finish_unprocessed(const char* wallet, const TransportOps* transport, int* count_out) {
  if (count_out != nullptr) *count_out = 0;
  if (wallet == nullptr || transport == nullptr) return RESULT_INVALID_PARAM;
  // The gate is entered before the pipeline lock, and every return after this point must leave it.
  // When entering fails there is nothing to leave.
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  char suspect[WALLET_PATH_SIZE];
  int count = 0;
  if (wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) == RESULT_SUCCESS) {
    if (DIR* d = opendir(suspect)) {
      while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.' && ends_with_bin_exact(e->d_name)) ++count;
      closedir(d);
    }
  }
  // A journal may name coins an earlier grading put in Limbo: its recovery
  // takes them back.
  if (count == 0 && deposit_journal_count(wallet) == 0) {
    wallet_gate_leave();
    return RESULT_SUCCESS;
  }
  log_info(LOG_CMD, "Found %d unprocessed coin file(s) in %s — finishing them now", count, suspect);
  coin_pipeline_lock();
  DepositRequest ctx;
  // Zeroing leaves task_id null, so this run names no single task, unlike the per-task run further
  // down.
  memset(&ctx, 0, sizeof ctx);
  ctx.wallet = wallet;
  ctx.transport = transport;
  ctx.skip_fix = 1;
  // The pipeline lock is held from here through grading, so no other holder of it can act on the
  // coins between the two phases. If POWN fails, grading is skipped.
  rc = deposit_phase_pown(&ctx, nullptr, nullptr);
  if (rc != RESULT_SUCCESS) {
    coin_pipeline_unlock();
    log_warn(LOG_CMD,
             "Finishing unprocessed coins: POWN failed (error %d); %d file(s) remain in Suspect for a later attempt",
             rc, count);
    wallet_gate_leave();
    return rc;
  }
  DepositResult result;
  memset(&result, 0, sizeof result);
  rc = deposit_phase_grade(&ctx, nullptr, nullptr, &result);
  coin_pipeline_unlock();
  wallet_gate_leave();
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Finishing unprocessed coins: GRADE failed (error %d)", rc);
    return rc;
  }
  if (count_out != nullptr) *count_out = count;
  log_info(LOG_CMD, "Finished %d unprocessed coin file(s): %d bank, %d fracked, %d counterfeit, %d limbo", count,
           result.bank, result.fracked, result.counterfeit, result.limbo);
  return RESULT_SUCCESS;
}

// Treats each visible directory under the root as a wallet; stat follows links, so a link to a
// directory counts too. Returns the number of tasks found.
int deposit_cleanup_orphans(const char* wallets_root) {
  if (wallets_root == nullptr || wallets_root[0] == '\0') {
    log_error(LOG_CMD, "Invalid wallets directory");
    return 0;
  }
  std::lock_guard<std::mutex> lock(g_status_mutex);
  // The previous scan's result is dropped before the root is opened. If the root cannot be opened,
  // the status stays empty with scanned at 0, which differs from a scan that found nothing.
  memset(&g_status, 0, sizeof g_status);
  DIR* d = opendir(wallets_root);
  if (d == nullptr) return 0;
  std::vector<std::string> wallets;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string p = std::string(wallets_root) + "/" + e->d_name;
    struct stat st;
    if (stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) wallets.push_back(p);
  }
  closedir(d);
  for (const std::string& w : wallets) scan_wallet(w.c_str());
  finish_scan();
  return g_status.task_count;
}

// Same scan over the wallets in the registry instead of a directory listing. It too replaces the
// whole status, so results of the two scans never add up.
int deposit_cleanup_orphans_registered() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  memset(&g_status, 0, sizeof g_status);
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    if (wallet_registry_path_at(i, wallet, sizeof wallet)) scan_wallet(wallet);
  }
  finish_scan();
  return g_status.task_count;
}

// Runs the tasks of the last scan one after another. A failed task is recorded and the loop moves
// on, so RESULT_SUCCESS means the run took place, not that every task completed; the outcomes are
// in the status.
CoreResult deposit_recover_interrupted(const TransportOps* transport) {
  if (transport == nullptr) return RESULT_INVALID_PARAM;
  int count;
  {
    std::lock_guard<std::mutex> lock(g_status_mutex);
    count = g_status.task_count;
    if (count == 0) return RESULT_SUCCESS;
    g_status.running = 1;
  }
  log_info(LOG_CMD, "Starting recovery of %d interrupted deposit tasks", count);
  coin_pipeline_lock();
  for (int i = 0; i < count; ++i) {
    RecoveryTask t;
    {
      std::lock_guard<std::mutex> lock(g_status_mutex);
      // A private copy lets ctx point at the wallet path and task id through both phases without
      // holding the status mutex.
      t = g_status.tasks[i];
    }
    char message[128];
    snprintf(message, sizeof message, "Recovering %d coins...", t.coins);
    set_task(i, RECOVERY_TASK_RUNNING, "POWN", message);
    log_info(LOG_CMD, "Recovering task %s: %d coins in wallet %s", t.task_id, t.coins, t.wallet_name);
    DepositRequest ctx;
    memset(&ctx, 0, sizeof ctx);
    ctx.wallet = t.wallet_path;
    ctx.transport = transport;
    ctx.task_id = t.task_id;
    ctx.skip_fix = 1;
    CoreResult rc = deposit_phase_pown(&ctx, nullptr, nullptr);
    if (rc != RESULT_SUCCESS) {
      fail_phase(i, t.task_id, "POWN", "Recovery task %s POWN failed with error %d", rc);
      continue;
    }
    // The -1 keeps the state at running while the phase and message change.
    set_task(i, -1, "GRADE", "Grading coins...");
    DepositResult result;
    memset(&result, 0, sizeof result);
    rc = deposit_phase_grade(&ctx, nullptr, nullptr, &result);
    if (rc != RESULT_SUCCESS) {
      fail_phase(i, t.task_id, "GRADE", "Recovery task %s GRADE failed with error %d", rc);
      continue;
    }
    // Both phases can succeed while coins still wait in Suspect, so this is checked before the
    // task may be marked complete.
    const int waiting = deposit_waiting_count(t.wallet_path, t.task_id);
    if (waiting > 0) {
      // Coins the nodes could not confirm stay in Suspect with their journal;
      // the next start or health check tries them again.
      snprintf(message, sizeof message, "%d coin(s) not yet confirmed by the nodes; will retry", waiting);
      // The task goes back to pending rather than failed, and its task record is moved to 50
      // instead of being completed.
      set_task(i, RECOVERY_TASK_PENDING, "POWN", message);
      log_warn(LOG_CMD, "Recovery task %s: %s", t.task_id, message);
      task_progress(t.task_id, 50, message);
      continue;
    }
    snprintf(message, sizeof message, "Complete: %d bank, %d fracked, %d counterfeit, %d limbo", result.bank,
             result.fracked, result.counterfeit, result.limbo);
    set_task(i, RECOVERY_TASK_COMPLETE, nullptr, message);
    log_info(LOG_CMD, "Recovery task %s complete: %s", t.task_id, message);
    task_add_counts(t.task_id, result.bank, result.fracked, result.counterfeit, result.limbo, result.duplicates,
                    (uint32_t)result.errors);
    task_add_string(t.task_id, "receipt_id", "Recovered");
    // The record may be missing (a crash before it was made): recreate it.
    if (task_complete_plain(t.task_id, "Recovered") == RESULT_NOT_FOUND) {
      if (task_create(t.task_id, "Recovered") == RESULT_SUCCESS) task_complete_plain(t.task_id, "Recovered");
    }
  }
  coin_pipeline_unlock();
  // Held to the end of the function, so clearing the running flag and writing the closing message
  // appear to readers as one change.
  std::lock_guard<std::mutex> lock(g_status_mutex);
  g_status.running = 0;
  // Tasks still pending fall in neither number: with one completed, one failed and one waiting,
  // the message reads "1 completed, 1 failed".
  int done = 0, failed = 0;
  for (int i = 0; i < g_status.task_count; ++i) {
    if (g_status.tasks[i].state == RECOVERY_TASK_COMPLETE) ++done;
    if (g_status.tasks[i].state == RECOVERY_TASK_FAILED) ++failed;
  }
  if (failed > 0)
    snprintf(g_status.message, sizeof g_status.message, "Recovery finished: %d completed, %d failed", done, failed);
  else
    snprintf(g_status.message, sizeof g_status.message, "Recovery complete: %d tasks processed", done);
  log_info(LOG_CMD, "%s", g_status.message);
  return RESULT_SUCCESS;
}

void deposit_recovery_status_copy(DepositRecoveryStatus* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lock(g_status_mutex);
  *out = g_status;
}

bool deposit_recovery_is_running() {
  std::lock_guard<std::mutex> lock(g_status_mutex);
  return g_status.running != 0;
}

// The pointers returned point into the caller's status copy and last only as long as it does.
// ids_out needs room for up to RECOVERY_MAX_TASKS entries.
int deposit_recovery_task_ids(const DepositRecoveryStatus* status, const char** ids_out) {
  if (status == nullptr || ids_out == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < status->task_count && i < RECOVERY_MAX_TASKS; ++i) ids_out[n++] = status->tasks[i].task_id;
  return n;
}

// Rebuilds a task's totals from the wallet folders alone, by matching the tag in file names; no
// node is asked and no file is moved. Counts are cleared first, so they are zero with the task id
// filled in when RESULT_NOT_FOUND is returned.
CoreResult deposit_recover_task(const char* wallet, const char* task_id, DepositResult* counts) {
  if (wallet == nullptr || task_id == nullptr || counts == nullptr) return RESULT_INVALID_PARAM;
  memset(counts, 0, sizeof *counts);
  snprintf(counts->task_id, sizeof counts->task_id, "%s", task_id);
  int found = 0;
  for (int index : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_LIMBO, WALLET_FOLDER_COUNTERFEIT,
                    WALLET_FOLDER_SUSPECT, WALLET_FOLDER_GRADE, WALLET_FOLDER_PENDING}) {
    char folder[WALLET_PATH_SIZE];
    if (wallet_folder_path(wallet, index, folder, sizeof folder) != RESULT_SUCCESS) continue;
    DIR* d = opendir(folder);
    if (d == nullptr) continue;
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || !ends_with_bin_any(e->d_name) || !coin_file_name_has_tag(e->d_name, task_id)) continue;
      std::string p = std::string(folder) + "/" + e->d_name;
      CoinFileHeader h;
      int8_t dn = 0;
      // The denomination comes from the file's header, so a file whose header cannot be read is
      // left out of the totals and does not count as found.
      if (coin_file_read_header(p.c_str(), &h, nullptr, &dn) != RESULT_SUCCESS) continue;
      const uint64_t v = denom_units(dn);
      ++found;
      // Only Bank and Fracked add to the overall value. A Bank coin of 5 units and a Limbo coin of
      // 1 give value 5, bank_value 5 and limbo_value 1.
      switch (index) {
        case WALLET_FOLDER_BANK:
          ++counts->bank;
          counts->value += v;
          counts->bank_value += v;
          break;
        case WALLET_FOLDER_FRACKED:
          ++counts->fracked;
          counts->value += v;
          counts->fracked_value += v;
          break;
        case WALLET_FOLDER_LIMBO:
          ++counts->limbo;
          counts->limbo_value += v;
          break;
        case WALLET_FOLDER_COUNTERFEIT:
          ++counts->counterfeit;
          counts->counterfeit_value += v;
          break;
        default:
          // Suspect, Grade and Pending land here: errors holds coins not yet filed, which the log
          // line below reports as still pending, and their value is not added anywhere.
          ++counts->errors;
          break;
      }
    }
    closedir(d);
  }
  if (found == 0) return RESULT_NOT_FOUND;
  log_info(LOG_CMD, "Recovered task %s: %d bank, %d fracked, %d limbo, %d counterfeit, %d still pending", task_id,
           counts->bank, counts->fracked, counts->limbo, counts->counterfeit, counts->errors);
  return RESULT_SUCCESS;
}
