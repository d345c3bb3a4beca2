/*
 * Takes coin files into a wallet and sees them through to a receipt. deposit_run moves the sources
 * to Import and hands over to deposit_process_import, which unpacks them, has the nodes replace
 * their numbers (POWN), grades the coins, fixes fracked ones, converts legacy files and closes the
 * task. Between phases the coins live on disk, in Suspect, Pending and Grade, and the deposit
 * journal lets a stopped run be finished later. The task id ties the phases together: it tags the
 * unpacked files and filters grading. Runs hold the wallet gate and one process-wide mutex, taken
 * in that order.
 */
#include "coins/deposit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/coin_import.h"
#include "coins/coin_pown.h"
#include "coins/deposit_journal.h"
#include "coins/grading.h"
#include "coins/heal.h"
#include "coins/key_coin.h"
#include "coins/locker_journal.h"
#include "coins/make_change.h"
#include "coins/upgrade.h"
#include "coins/upgrade_util.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/failpoint.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/timing_policy.h"
#include "core/tx_receipt.h"
#include "core/wallet_gate.h"

namespace {

// Not recursive: a thread that holds it must not lock it again. deposit_process_import therefore
// works out from the result's task id whether its caller already has it.
std::mutex g_pipeline;

FailpointHook g_failpoint;
#ifdef OMBRIX_FAILPOINTS
// Zero means no override, so the normal limits apply.
std::atomic<size_t> g_batch_limit{0};
#endif

void failpoint(const char* point) { failpoint_hook_pass(&g_failpoint, point); }

// Coins per POWN request: as many as one frame holds.
size_t pown_batch_limit(bool have_key) {
#ifdef OMBRIX_FAILPOINTS
  if (size_t n = g_batch_limit.load()) return n;
#endif
  // The two request forms have different limits: with a key the keyed POWN is sent, without one
  // the POWN SUM.
  return have_key ? (size_t)POWN_MAX_COINS : (size_t)POWN_SUM_MAX_COINS;
}

// Compares from the last dot, ignoring case, and ext includes the dot: "a.BIN" matches ".bin",
// "a.bin.tmp" does not, and a name without a dot matches nothing.
bool has_extension(const char* name, const char* ext) {
  const char* dot = strrchr(name, '.');
  return dot != nullptr && strcasecmp(dot, ext) == 0;
}

// Returns a pointer into path, so it lives as long as path does. A path that ends in a slash gives
// an empty name.
const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Lists the ".bin" names of a folder, in directory order and without checking the file type.
// *opened separates a folder that could not be opened from an empty one, since both give an empty
// list. It is used for Import as well as Suspect.
std::vector<std::string> suspect_coin_names(const char* folder, bool* opened) {
  std::vector<std::string> names;
  DIR* d = opendir(folder);
  *opened = d != nullptr;
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.' && has_extension(e->d_name, ".bin")) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

// Nodes that answered a POWN SUM and refused it. One coin whose number a
// node does not hold fails the whole sum there, which proves nothing against
// any other coin of the batch.
int sum_refusals(const std::vector<CoinRecord>& batch) {
  int refusals = 0;
  for (int n = 0; n < COIN_NODE_COUNT; ++n)
    for (const CoinRecord& coin : batch)
      if (coin_node_status_outcome(coin.node_status[n]) == COIN_OUTCOME_SUCCESS &&
          coin_node_status_verdict(coin.node_status[n]) != COIN_VERDICT_AUTHENTIC) {
        // One refused coin settles the node, so a batch of five refused by one node counts as 1
        // and not 5. Nodes that did not answer are passed over by the outcome test.
        ++refusals;
        break;
      }
  return refusals;
}

// One POWN batch: journal, send, commit, move to Grade. RESULT_DURABILITY_UNCERTAIN
// stops everything. *refused_out (set, never cleared): a POWN SUM of several
// coins refused by any node; its coins stay in Suspect with the journal, whose
// recovery asks about each coin on its own.
CoreResult pown_batch(const DepositRequest* context, std::vector<CoinRecord>& coins, std::vector<std::string>& names,
                      const EncryptionKeyCoin* key, const char* suspect, bool* refused_out) {
  const int count = (int)coins.size();
  PownOptions options;
  memset(&options, 0, sizeof options);
  options.type = 1;
  if (key != nullptr) {
    options.key_coin = key;
    // The proposed numbers must exist before the journal is written. Coins that already carry some
    // keep them.
    for (CoinRecord& c : coins)
      if (!coin_has_pans(&c)) pown_generate_random_pans(&c);
    log_info(LOG_CMD, "POWN phase: Pre-generated random PANs for %d coins", count);
  } else {
    log_info(LOG_CMD, "POWN phase: No encryption key available, using POWN SUM (unencrypted)");
    log_info(LOG_CMD, "POWN phase: Executing POWN SUM (first deposit mode, TCP)");
    options.sum_mode = 1;
    // The sum's numbers are derived from this value, so it is drawn here, stored in the journal
    // and passed on as given. A different value at sending time would not match the numbers in the
    // journal.
    platform_random_bytes(options.ad, POWN_AD_SIZE);
    pown_sum_generate_pans(coins.data(), count, options.ad);
    options.ad_given = 1;
    log_info(LOG_CMD, "POWN phase: Pre-generated AD and POWN SUM PANs for %d coins", count);
  }

  // The durable record before any node is asked: the snapshot in Suspect,
  // then the journal of the proposed numbers.
  // One sync pass for the whole batch (coin_file_write_batch).
  std::vector<std::string> paths;
  // Filled after paths is complete: a push_back can move the strings, and pointers taken earlier
  // would then dangle. The name pointers further down follow the same order.
  std::vector<const char*> path_ptrs;
  for (int i = 0; i < count; ++i) paths.push_back(std::string(suspect) + "/" + names[(size_t)i]);
  for (const std::string& p : paths) path_ptrs.push_back(p.c_str());
  // Preset to an error, so an entry that the batch write does not reach counts as not saved.
  std::vector<CoreResult> saved((size_t)count, RESULT_ERROR);
  CoreResult save_rc = coin_file_write_batch(path_ptrs.data(), coins.data(), (size_t)count, saved.data());
  if (save_rc != RESULT_SUCCESS) return save_rc;
  // Coins whose snapshot was saved go on. Both lists grow together, so index i means the same coin
  // in batch, batch_names and name_ptrs.
  std::vector<CoinRecord> batch;
  std::vector<std::string> batch_names;
  for (int i = 0; i < count; ++i) {
    CoreResult rc = saved[(size_t)i];
    // One unconfirmed write ends the batch here, before any request has gone out.
    if (rc == RESULT_DURABILITY_UNCERTAIN) return rc;
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD,
                "POWN phase: pre-POWN Suspect snapshot failed for %s (%d) — skipping coin (no remote AN rotation "
                "without durable local record)",
                names[(size_t)i].c_str(), rc);
      continue;
    }
    batch.push_back(coins[(size_t)i]);
    batch_names.push_back(names[(size_t)i]);
  }
  // The surviving coins now live in batch, so the caller's copies are cleared. The vector keeps
  // its length but holds zeros from here on, and must not be used for coin data.
  crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
  if (batch.empty()) {
    log_error(LOG_CMD, "POWN phase: no coins with durable pre-POWN snapshot — aborting POWN");
    return RESULT_ERROR;
  }
  log_info(LOG_CMD, "POWN phase: Wrote pre-POWN snapshot to Suspect for %d coin(s) (crash-safe point reached)",
           (int)batch.size());
  failpoint("after_snapshot");
  std::vector<const char*> name_ptrs;
  for (const std::string& s : batch_names) name_ptrs.push_back(s.c_str());
  CoreResult rc = deposit_journal_write(context->wallet, batch.data(), name_ptrs.data(), batch.size(), options.sum_mode,
                                        options.ad, nullptr);
  // Anything but plain success ends the batch, an unconfirmed write included. If the nodes took
  // numbers that no journal holds, a stop at that moment would leave recovery nothing to go by.
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "POWN phase: journal of the proposed numbers not durable (%d) — POWN not sent", rc);
    crypto_wipe(batch.data(), batch.size() * sizeof(CoinRecord));
    return rc;
  }
  failpoint("after_journal");

  // Taken before the request because committing the answers overwrites the numbers. The copy is
  // what a node gets back in the file when it did not confirm and the coin has too few passes.
  std::vector<CoinRecord> before = batch;  // the numbers as they were
  // The numbers sent have to be the journalled ones, so pown_execute must not draw fresh ones.
  options.generate_pans = 0;
  log_info(LOG_CMD, "POWN phase: Calling pown_execute with %d coins, coins=%p, transport=%p", (int)batch.size(),
           (void*)batch.data(), (const void*)context->transport);
  PownResult result;
  pown_result_init(&result);
  // Fills in the node status of the coins in batch, which the steps below judge. When the call
  // itself fails, nothing is committed and the files and journal stay as they were.
  rc = pown_execute(batch.data(), (int)batch.size(), &options, &result);
  failpoint("after_pown");
  CoreResult final_rc = rc;
  if (rc == RESULT_SUCCESS) {
    log_info(LOG_CMD, "POWN complete: %d pass, %d fracked, %d counterfeit, %d limbo", result.bank, result.fracked,
             result.counterfeit, result.limbo);
    for (size_t i = 0; i < batch.size(); ++i) {
      CoinRecord& coin = batch[i];
      pown_commit_pans(&coin);
      // Taken by 13 nodes, the coin is the wallet's: every node gets the
      // proposed number in the file. A node whose answer was lost may hold it
      // already (the next Detect finds out), and any fix then writes the
      // wallet's number there, never the giver's.
      int passes = 0;
      // With 13 passes the other 12 nodes get the proposed number in the file; with 12 passes the
      // other 13 get their old number back. The nodes that passed are not touched by this loop.
      coin_status_tally(coin.node_status, &passes, nullptr, nullptr);
      const bool owned = passes >= COIN_NODE_QUORUM;
      for (int n = 0; n < COIN_NODE_COUNT; ++n)
        if (coin_node_status_verdict(coin.node_status[n]) != COIN_VERDICT_AUTHENTIC)
          memcpy(coin.an[n], owned ? coin.pan[n] : before[i].an[n], COIN_AN_SIZE);
    }
    // Answers that decide nothing (too few nodes reached, or the giver's
    // number still standing) leave the coin where a kill would: in Suspect
    // with its journal, which the next start or health check finishes. Only
    // decided coins go on to Grade.
    // A sum refused by some nodes left every coin's old number standing
    // there, good coins too: each coin is settled on its own, whatever the
    // others did.
    const int refusals = options.sum_mode && batch.size() > 1 ? sum_refusals(batch) : 0;
    const bool refused = refusals > 0;
    if (refused) {
      log_warn(LOG_CMD, "POWN phase: POWN SUM of %d coins refused by %d node(s); each coin is asked on its own",
               (int)batch.size(), refusals);
      *refused_out = true;
    }
    // The decided coins and their names, index for index. The name pointers lead into batch_names,
    // which lives until the function returns.
    std::vector<CoinRecord> decided;
    std::vector<const char*> decided_names;
    int undecided = 0;
    for (size_t i = 0; i < batch.size(); ++i) {
      // After a refused sum the whole batch stays behind, even coins that would grade well, so the
      // list may be empty. Otherwise just the limbo coins stay.
      if (refused || coin_grade_from_status(batch[i].node_status) == COIN_GRADE_LIMBO) {
        ++undecided;
        continue;
      }
      decided.push_back(batch[i]);
      decided_names.push_back(name_ptrs[i]);
    }
    if (undecided > 0 && !refused)
      log_warn(LOG_CMD, "POWN phase: %d coin(s) not confirmed by 13 nodes; kept in Suspect with the journal, will retry",
               undecided);
    std::unique_ptr<bool[]> written(new bool[decided.size() + 1]);
    std::vector<CoreResult> moved(decided.size(), RESULT_ERROR);
    // The return value speaks for the batch as a whole, moved[i] for one coin, and written[i] says
    // whether the coin's file was saved before the move.
    CoreResult w = deposit_save_then_grade_batch(context->wallet, suspect, decided_names.data(), decided.data(),
                                                 decided.size(), moved.data(), written.get());
    crypto_wipe(decided.data(), decided.size() * sizeof(CoinRecord));
    // Unconfirmed: the coins not yet in Grade stay in Suspect with the journal.
    if (w == RESULT_DURABILITY_UNCERTAIN) final_rc = w;
    // Failures of single coins are logged and leave final_rc alone: the coin is still in Suspect,
    // where deposit_waiting_count finds it if it carries the task's tag.
    for (size_t i = 0; i < decided.size(); ++i) {
      const char* name = decided_names[i];
      w = moved[i];
      if (w == RESULT_SUCCESS || w == RESULT_DURABILITY_UNCERTAIN) continue;
      // Three cases: the file was saved but not moved, the write was refused by a lock or an
      // unconfirmed key, or the write itself failed. Just the last is logged as an error.
      if (written[i])
        log_warn(LOG_CMD, "POWN: move of %s to Grade failed (%d); kept in Suspect", name, w);
      else if (w == RESULT_LOCKED || w == RESULT_KEY_UNCONFIRMED)
        log_warn(LOG_CMD, "POWN: skip move %s — write refused (%d); leaving file in Suspect", name, w);
      else
        log_error(LOG_CMD, "POWN: Failed to write coin %s to Suspect (%d); not moving", name, w);
    }
    failpoint("after_commit");
  } else {
    log_error(LOG_CMD, "POWN phase: pown_execute failed (%d); coins stay journalled in Suspect", rc);
  }
  pown_result_free(&result);
  // Both vectors hold coin numbers, so they are cleared before their memory is released.
  crypto_wipe(batch.data(), batch.size() * sizeof(CoinRecord));
  crypto_wipe(before.data(), before.size() * sizeof(CoinRecord));
  return final_rc;
}

// Import files whose coins a stopped unpack had written before the files
// could move on: each coin of the file waits in Suspect with the very
// numbers the file holds, as the unpack wrote it. The file goes to Imported,
// where the unpack would have put it, instead of being read again as copies
// of the wallet's own coins (Duplicates). Runs before any POWN phase gives
// those coins new numbers. A file with any other coin, or whose name
// Imported holds, stays for the unpack. The caller is inside the gate.
void finish_killed_unpack(const char* wallet) {
  char import[WALLET_PATH_SIZE], imported[WALLET_PATH_SIZE], suspect[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_IMPORT, import, sizeof import) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_IMPORTED, imported, sizeof imported) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS)
    return;
  bool opened = false;
  // Lists ".bin" names alone, so a ".stack" file in Import is left to the unpack.
  const std::vector<std::string> files = suspect_coin_names(import, &opened);
  if (files.empty()) return;
  const std::vector<std::string> waiting = suspect_coin_names(suspect, &opened);
  std::vector<CoinRecord> suspect_coins;
  suspect_coins.reserve(waiting.size());  // no copy of the numbers left behind by a reallocation
  for (const std::string& n : waiting) {
    CoinRecord c;
    if (coin_file_read((std::string(suspect) + "/" + n).c_str(), &c) == RESULT_SUCCESS) suspect_coins.push_back(c);
    crypto_wipe(&c, sizeof c);
  }
  int finished = 0;
  for (const std::string& name : files) {
    const std::string path = std::string(import) + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link in Import is left where it is, as is a
    // folder with a coin-like name.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const ImportFileKind kind = import_classify_file(path.c_str());
    if (kind != IMPORT_KIND_SINGLE && kind != IMPORT_KIND_MULTI) continue;
    CoinRecord* coins = nullptr;
    size_t count = 0;
    if (coin_file_read_multi(path.c_str(), &coins, &count) != RESULT_SUCCESS) continue;
    // An empty file must not pass as fully written, hence the start from count > 0.
    bool own = count > 0;
    // For each coin, own drops to false and comes back if a Suspect coin has the same
    // denomination, serial number and numbers for all nodes. The loop ends at the first coin
    // without a match: with three coins of which two wait in Suspect, the file stays in Import.
    for (size_t i = 0; i < count && own; ++i) {
      own = false;
      for (const CoinRecord& c : suspect_coins)
        own = own || (c.denomination == coins[i].denomination && c.serial_number == coins[i].serial_number &&
                      memcmp(c.an, coins[i].an, sizeof c.an) == 0);
    }
    coin_records_free(coins);
    if (!own) continue;
    file_io_make_dir(imported, false);
    // Does not replace an existing file, so a name that Imported already holds leaves the source
    // in place. A rename whose durability is unconfirmed is still counted as moved.
    const CoreResult rc = fs_rename_noreplace_guarded(path.c_str(), (std::string(imported) + "/" + name).c_str());
    if (rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN) ++finished;
  }
  crypto_wipe(suspect_coins.data(), suspect_coins.size() * sizeof(CoinRecord));
  if (finished > 0)
    log_info(LOG_CMD, "Deposit: %d Import file(s) whose coins a stopped unpack had written moved to Imported",
             finished);
}

void task_counts(const char* id, const DepositResult* r) {
  task_add_counts(id, r->bank, r->fracked, r->counterfeit, r->limbo, r->duplicates, (uint32_t)r->errors);
}

}  // namespace

// ---------------------------------------------------------------------------

void coin_pipeline_lock() { g_pipeline.lock(); }
// Has to run on the thread that called coin_pipeline_lock, as std::mutex demands.
void coin_pipeline_unlock() { g_pipeline.unlock(); }

#ifdef OMBRIX_FAILPOINTS
void deposit_test_set_failpoint(DepositFailpointFn fn) { failpoint_hook_set(&g_failpoint, fn); }
void deposit_test_set_pown_batch_limit(size_t coins) { g_batch_limit.store(coins); }
#endif

// Decides what the move phase picks up. It is wider than the Suspect listing, which takes ".bin"
// alone, because a ".stack" file still has to be unpacked.
bool deposit_is_coin_file(const char* name) {
  return name != nullptr && (has_extension(name, ".bin") || has_extension(name, ".stack"));
}

void deposit_waiting_text(int waiting, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  snprintf(out, size,
           "Deposit waiting: %d coin(s) not yet confirmed by the network. They stay in the wallet and are "
           "retried automatically at the next start or health check.",
           waiting);
}

// Counts the regular files in Suspect whose name carries the task's tag: coins of this deposit
// that did not reach Grade. Without a task id, or when the folder path cannot be built, it returns
// 0, which then does not mean that nothing waits.
int deposit_waiting_count(const char* wallet, const char* task_id) {
  char suspect[WALLET_PATH_SIZE];
  if (wallet == nullptr || task_id == nullptr || task_id[0] == '\0' ||
      wallet_folder_path(wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect) != RESULT_SUCCESS)
    return 0;
  bool opened = false;
  int n = 0;
  for (const std::string& name : suspect_coin_names(suspect, &opened)) {
    struct stat st;
    if (coin_file_name_has_tag(name.c_str(), task_id) &&
        lstat((std::string(suspect) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
      ++n;
  }
  return n;
}

// Writes the progress to the task file when there is a task id, and calls the callback with or
// without one. The phase goes into a JSON member unescaped, so quotes and backslashes become
// underscores and the text is cut to 31 characters; the callback gets the phase as passed in.
void deposit_report_phase(const char* task_id, int percent, const char* phase, const char* message,
                          CoinOpProgressFn callback, void* user) {
  if (task_id != nullptr && task_id[0] != '\0') {
    // Large enough for the longest result: 31 characters of phase plus 11 of JSON around them.
    char members[128];
    char phase_text[32];
    snprintf(phase_text, sizeof phase_text, "%s", phase != nullptr ? phase : "");
    for (char* p = phase_text; *p; ++p)
      if (*p == '"' || *p == '\\') *p = '_';
    snprintf(members, sizeof members, "\"phase\": \"%s\"", phase_text);
    task_update_running(task_id, percent, message, members);
  }
  if (callback != nullptr) callback(task_id, percent, phase, message, user);
}

// Runs the fix over the wallet with the policy's timeouts. The three counts may be null and are
// written even when the fix fails; the summary starts at zero, so a call that stops early reports
// zeros.
CoreResult deposit_fix_fracked(const char* wallet, const TransportOps* transport, int* fixed, int* failed,
                               int* processed) {
  FixFrackedRequest request;
  memset(&request, 0, sizeof request);
  request.wallet_path = wallet;
  request.transport = transport;
  request.timeouts.fix_timeout_ms = policy_timeout_ms(POLICY_OP_FIX);
  request.timeouts.fix2_timeout_ms = policy_timeout_ms(POLICY_OP_FIX2);
  FixFrackedSummary summary;
  memset(&summary, 0, sizeof summary);
  const CoreResult rc = fix_fracked_coins(&request, &summary);
  if (fixed != nullptr) *fixed = summary.fixed;
  if (failed != nullptr) *failed = summary.failed;
  if (processed != nullptr) *processed = summary.processed;
  return rc;
}

// Gathers source paths, from the explicit list if there is one and otherwise from the folder, and
// brings them into Import in two passes: one batch rename, then single moves for what is left.
// Files that fail are counted in *failed and do not change the return value. A source folder that
// cannot be opened counts as having no files.
CoreResult deposit_phase_move(const DepositRequest* request, CoinOpProgressFn callback, void* user, int* moved,
                              int* failed) {
  if (request == nullptr || request->wallet == nullptr) return RESULT_INVALID_PARAM;
  int ok = 0, bad = 0;
  char import[WALLET_PATH_SIZE];
  CoreResult rc = wallet_folder_path(request->wallet, WALLET_FOLDER_IMPORT, import, sizeof import);
  if (rc != RESULT_SUCCESS) return rc;
  file_io_make_dir(import, false);
  std::vector<std::string> sources;
  if (request->files != nullptr && request->file_count > 0) {
    for (int i = 0; i < request->file_count; ++i) {
      const char* path = request->files[i];
      // Null entries and files with other extensions are passed over and do not count as failures.
      if (path == nullptr) continue;
      const char* name = base_name(path);
      if (!deposit_is_coin_file(name)) {
        log_debug(LOG_CMD, "Skipping non-coin file: %s", name);
        continue;
      }
      sources.emplace_back(path);
    }
  } else if (request->source_folder != nullptr) {
    DIR* d = opendir(request->source_folder);
    if (d != nullptr) {
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.' || !deposit_is_coin_file(e->d_name)) continue;
        std::string p = std::string(request->source_folder) + "/" + e->d_name;
        struct stat st;
        // Links and other non-regular entries of the folder are left out. Paths from the explicit
        // list do not go through this test.
        if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        sources.push_back(p);
      }
      closedir(d);
    }
  }
  // One rename pass for the files whose name is free in Import; the others
  // (a taken name, another file system) take the one-file move.
  std::vector<std::string> targets(sources.size());
  // The pointers lead into sources and targets, whose sizes are fixed by now, so they stay valid.
  // batched maps a batch position back to its source: if source 1 of three has a taken name,
  // batched is {0, 2} and renamed[1] belongs to source 2.
  std::vector<const char*> from, to;
  std::vector<size_t> batched;
  for (size_t i = 0; i < sources.size(); ++i) {
    const char* name = base_name(sources[i].c_str());
    struct stat st;
    // A source rejected here or by the next test is not lost: its done flag stays false and the
    // single-file move below takes it.
    if (!wallet_is_plain_file_name(name)) continue;
    targets[i] = std::string(import) + "/" + name;
    if (targets[i].size() >= FS_PATH_SIZE || lstat(targets[i].c_str(), &st) == 0) continue;
    from.push_back(sources[i].c_str());
    to.push_back(targets[i].c_str());
    batched.push_back(i);
  }
  std::vector<CoreResult> renamed(batched.size(), RESULT_ERROR);
  std::vector<CoreResult> outcome(sources.size(), RESULT_ERROR);
  std::vector<bool> done(sources.size(), false);
  fs_rename_noreplace_batch(from.data(), to.data(), from.size(), renamed.data());
  for (size_t k = 0; k < batched.size(); ++k) {
    // These two codes send the file to the single-file move. Any other code is taken as final, so
    // a rename that may have happened is not tried a second time.
    if (renamed[k] == RESULT_FILE_ERROR || renamed[k] == RESULT_INVALID_PARAM) continue;
    outcome[batched[k]] = renamed[k];
    done[batched[k]] = true;
  }
  for (size_t i = 0; i < sources.size(); ++i) {
    if (!done[i]) outcome[i] = wallet_import_file(request->wallet, sources[i].c_str());
    // Plain success alone counts as moved; any other code is logged and counted as failed.
    if (outcome[i] == RESULT_SUCCESS) {
      ++ok;
    } else {
      log_error(LOG_CMD, "Failed to move: %s", sources[i].c_str());
      ++bad;
    }
  }
  if (moved != nullptr) *moved = ok;
  if (failed != nullptr) *failed = bad;
  log_info(LOG_CMD, "MOVE phase: moved %d files, %d failed", ok, bad);
  char message[96];
  if (bad > 0)
    snprintf(message, sizeof message, "Moved %d files to Import (%d failed)", ok, bad);
  else
    snprintf(message, sizeof message, "Moved %d files to Import", ok);
  deposit_report_phase(request->task_id, 10, "MOVE", message, callback, user);
  return RESULT_SUCCESS;
}

// Unpacks Import by way of import_unpack and copies its counts out, also when it fails; each
// output may be null. Coins that could not be written show up in *write_errors, which a caller has
// to check besides the return code.
CoreResult deposit_phase_unpack(const DepositRequest* context, CoinOpProgressFn callback, void* user, int* unpacked,
                                int* tkv1_parked, int* tkv2_parked, int* duplicates, int* corrupted,
                                int* write_errors) {
  if (context == nullptr || context->wallet == nullptr) return RESULT_INVALID_PARAM;
  ImportContext ic;
  memset(&ic, 0, sizeof ic);
  ic.wallet_path = context->wallet;
  memcpy(ic.option, context->import_option, sizeof ic.option);
  // The task id becomes the tag of the unpacked coins. Grading filters on it, and the waiting
  // count looks for it in the file names, so the same id has to be used through the whole run.
  ic.tag = context->task_id;
  ic.check_duplicates = 1;
  UnpackResult r;
  memset(&r, 0, sizeof r);
  CoreResult rc = import_unpack(&ic, &r);
  if (unpacked != nullptr) *unpacked = r.coins_unpacked;
  if (tkv1_parked != nullptr) *tkv1_parked = r.tkv1_parked;
  if (tkv2_parked != nullptr) *tkv2_parked = r.tkv2_parked;
  if (duplicates != nullptr) *duplicates = r.duplicates;
  if (corrupted != nullptr) *corrupted = r.corrupted;
  if (write_errors != nullptr) *write_errors = r.errors;
  log_info(LOG_CMD, "UNPACK phase: %d coins, %d duplicates, %d corrupted", r.coins_unpacked, r.duplicates, r.corrupted);
  if (r.errors > 0)
    log_error(LOG_CMD, "UNPACK phase: %d coin(s) could not be written; their files stay in Import", r.errors);
  char message[64];
  snprintf(message, sizeof message, "Unpacked %d coins", r.coins_unpacked);
  deposit_report_phase(context->task_id, 25, "UNPACK", message, callback, user);
  failpoint("after_unpack");
  return rc;
}

// Has the nodes replace the numbers of the coins in Suspect. Old business comes first: a stopped
// unpack, then journalled coins. What remains is filtered, read, copied to Pending and sent in
// batches through pown_batch, and refused sums are settled at the end through the journal. The
// gate is held throughout, so every return after entering it has to leave it.
CoreResult deposit_phase_pown(const DepositRequest* context, CoinOpProgressFn callback, void* user) {
  if (context == nullptr || context->wallet == nullptr || context->transport == nullptr) return RESULT_INVALID_PARAM;
  char suspect[WALLET_PATH_SIZE], pending[WALLET_PATH_SIZE];
  CoreResult rc = wallet_folder_path(context->wallet, WALLET_FOLDER_SUSPECT, suspect, sizeof suspect);
  if (rc != RESULT_SUCCESS) return rc;
  if (wallet_folder_path(context->wallet, WALLET_FOLDER_PENDING, pending, sizeof pending) != RESULT_SUCCESS)
    return RESULT_ERROR;
  CoreResult gate = wallet_gate_enter_shared(nullptr);
  if (gate != RESULT_SUCCESS) return gate;

  // Has to come first: it recognises coins by the numbers in the import file, and both the
  // recovery and the batches below can change those.
  finish_killed_unpack(context->wallet);
  // Coins a journal names are finished from the journal, never re-sent with
  // fresh numbers.
  int recovered = 0;
  rc = deposit_journal_recover(context->wallet, &recovered);
  // Other recovery failures do not stop the phase, because new coins can still go out. The code
  // stays in rc and is returned below if there turn out to be no coins to send.
  if (rc == RESULT_DURABILITY_UNCERTAIN) {
    wallet_gate_leave();
    return rc;
  }
  bool opened = false;
  std::vector<std::string> names = suspect_coin_names(suspect, &opened);
  if (!opened) {
    log_error(LOG_CMD, "Failed to open Suspect folder: %s", suspect);
    wallet_gate_leave();
    return RESULT_FILE_ERROR;
  }
  // Journalled files the probe could not finish stay for a later attempt.
  // The new coins of an unfinished make change wait for its recovery, which
  // first retires the broken coin (a key the nodes no longer know); so does
  // a coin it set aside, which only that recovery gives fresh numbers (it
  // judges the coin by the numbers its change carried). Only the coins of a
  // change still open wait: a change that succeeded beside it takes its own
  // coins in now.
  std::vector<std::string> fresh;
  // With no journal in the wallet, the per-file lookup below is saved.
  const bool journals = deposit_journal_count(context->wallet) > 0;
  std::vector<std::string> held;
  const bool changing = !recovery_journal_list(context->wallet, MAKE_CHANGE_JOURNAL_EXTENSION).empty();
  // When the names held by open changes cannot be listed, every tagged coin waits, as it is
  // unknown which of them belong to a change still open.
  const bool hold_all = changing && !make_change_held_names(context->wallet, &held);
  // A coin waits if it has a tag that counts and its name is on the held list, or hold_all is set.
  // With take_set_aside the renumber tag no longer counts, so a set-aside coin goes through unless
  // it also has the change tag. Untagged coins are not held here.
  const auto held_back = [&](const std::string& n) {
    const bool tagged = coin_file_name_has_tag(n.c_str(), MAKE_CHANGE_TAG) ||
                        (!context->take_set_aside && coin_file_name_has_tag(n.c_str(), MAKE_CHANGE_RENUMBER_TAG));
    return tagged && (hold_all || std::find(held.begin(), held.end(), n) != held.end());
  };
  for (const std::string& n : names)
    if ((!journals || !deposit_journal_covers(context->wallet, n.c_str())) && !held_back(n)) fresh.push_back(n);
  // An empty Suspect folder is a success. If there are files but they all wait, the caller gets
  // the recovery's code, which tells whether their journal could be worked off.
  if (fresh.empty()) {
    log_info(LOG_CMD, "POWN phase: no coins to process");
    deposit_report_phase(context->task_id, 50, "POWN", "No coins to authenticate", callback, user);
    wallet_gate_leave();
    return names.empty() ? RESULT_SUCCESS : rc;
  }
  std::vector<CoinRecord> coins;
  std::vector<std::string> loaded;
  std::vector<std::string> backups;
  // Room for all coins at once, so the vector does not reallocate and leave copies of the numbers
  // in freed memory.
  coins.reserve(fresh.size());
  file_io_make_dir(pending, false);
  // The copies pass the gate's check once for the whole batch (the thread is
  // inside already), not once per file with each path resolved.
  const bool copy_gate = wallet_gate_enter_shared(nullptr) == RESULT_SUCCESS;
  for (const std::string& n : fresh) {
    std::string path = std::string(suspect) + "/" + n;
    CoinRecord c;
    memset(&c, 0, sizeof c);
    // An unreadable file stays in Suspect and is left out of both coins and loaded, which keeps
    // the two lists in step.
    if (coin_file_read(path.c_str(), &c) != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Failed to read coin file: %s", n.c_str());
      continue;
    }
    std::string backup = std::string(pending) + "/" + n;
    // A missing backup is just a warning. The records that must be on disk before a node is asked
    // are the Suspect snapshot and the journal, and pown_batch sees to both.
    if (!copy_gate || fs_copy_file(path.c_str(), backup.c_str()) != RESULT_SUCCESS)
      log_warn(LOG_CMD, "Failed to copy coin to Pending: %s", n.c_str());
    else
      backups.push_back(backup);
    coins.push_back(c);
    crypto_wipe(&c, sizeof c);
    loaded.push_back(n);
  }
  // Pairs with the second entry made for the copies; the first one still holds the gate for the
  // rest of the phase.
  if (copy_gate) wallet_gate_leave();
  // The backups on disk, in one pass, before any node is asked.
  std::vector<const char*> backup_ptrs;
  for (const std::string& b : backups) backup_ptrs.push_back(b.c_str());
  if (fs_sync_batch(backup_ptrs.data(), backup_ptrs.size()) != RESULT_SUCCESS)
    log_warn(LOG_CMD, "POWN phase: the Pending copies could not be synced");
  // Unreadable files alone do not fail the deposit; each has been logged above.
  if (coins.empty()) {
    log_info(LOG_CMD, "POWN phase: no valid coins loaded");
    wallet_gate_leave();
    return RESULT_SUCCESS;
  }
  deposit_report_phase(context->task_id, 30, "POWN", "Authenticating coins with KALDU...", callback, user);

  EncryptionKeyCoin key;
  memset(&key, 0, sizeof key);
  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.wallet_path = context->wallet;
  q.search_other_wallets = false;
  // The target wallet's own key is preferred, and the other wallets are searched after that. If
  // neither has one, the batches go out as unencrypted sums, as on a first deposit.
  bool have_key = encryption_key_get(&q, &key) == RESULT_SUCCESS;
  if (!have_key) {
    log_info(LOG_CMD, "POWN phase: No encryption key in target wallet, checking other wallets");
    have_key = encryption_key_search_all(0, &key) == RESULT_SUCCESS;
  }
  if (have_key) log_info(LOG_CMD, "POWN phase: Using encryption key coin SN %u", key.serial_number);

  const size_t limit = pown_batch_limit(have_key);
  CoreResult final_rc = RESULT_SUCCESS;
  const int total = (int)coins.size();
  bool refused = false;
  // Cuts coins and names at the same places. With a limit of 100 and 250 coins the batches have
  // 100, 100 and 50.
  for (size_t start = 0; start < coins.size(); start += limit) {
    const size_t n = coins.size() - start < limit ? coins.size() - start : limit;
    std::vector<CoinRecord> batch(coins.begin() + (long)start, coins.begin() + (long)(start + n));
    std::vector<std::string> batch_names(loaded.begin() + (long)start, loaded.begin() + (long)(start + n));
    rc = pown_batch(context, batch, batch_names, have_key ? &key : nullptr, suspect, &refused);
    // Unconfirmed durability stops the run, and the coins of later batches stay in Suspect unsent.
    // After any other failure the next batch is still tried, and the first failure is the one
    // returned.
    if (rc == RESULT_DURABILITY_UNCERTAIN) {
      final_rc = rc;
      break;
    }
    if (rc != RESULT_SUCCESS && final_rc == RESULT_SUCCESS) final_rc = rc;
  }
  // A refused sum: the journal's recovery asks the nodes about every coin on
  // its own (DetectHash) and repeats POWN SUM, with the journalled numbers,
  // on each node over the coins whose old number still stands there; every
  // coin is then graded on the answers about it alone.
  if (refused && final_rc != RESULT_DURABILITY_UNCERTAIN) {
    int settled = 0;
    // Runs after the loop, so one pass settles the refused sums of all batches. Just an
    // unconfirmed write changes the outcome here; coins left undecided stay in Suspect and are
    // found by the waiting count.
    if (deposit_journal_recover(context->wallet, &settled) == RESULT_DURABILITY_UNCERTAIN)
      final_rc = RESULT_DURABILITY_UNCERTAIN;
    log_info(LOG_CMD, "POWN phase: %d coin(s) of refused sums settled one by one", settled);
  }
  // The batches worked on copies, so the loaded numbers and the key are still in memory and are
  // cleared before the return.
  crypto_wipe(coins.data(), coins.size() * sizeof(CoinRecord));
  encryption_key_result_clear(&key);
  wallet_gate_leave();
  // The caller ends the deposit on this code, so no progress is reported for the phase.
  if (final_rc == RESULT_DURABILITY_UNCERTAIN) return final_rc;
  char message[64];
  snprintf(message, sizeof message, "Authenticated %d coins", total);
  deposit_report_phase(context->task_id, 60, "POWN", message, callback, user);
  return final_rc;
}

// Files the coins from Grade and turns the counts into the result. The coin counts and values are
// set and not added, so this has to run before deposit_legacy_step, which adds its own on top.
CoreResult deposit_phase_grade(const DepositRequest* context, CoinOpProgressFn callback, void* user,
                               DepositResult* result) {
  if (context == nullptr || context->wallet == nullptr || result == nullptr) return RESULT_INVALID_PARAM;
  GradeContext g;
  memset(&g, 0, sizeof g);
  g.wallet_path = context->wallet;
  g.keep_pending_for_limbo = 1;
  // Limits grading to this task's coins. Without an id there is no filter, and the whole Grade
  // folder is taken.
  g.tag_filter = context->task_id != nullptr && context->task_id[0] != '\0' ? context->task_id : nullptr;
  GradeCounts counts;
  memset(&counts, 0, sizeof counts);
  CoreResult rc = grade_folder(&g, &counts);
  if (rc == RESULT_SUCCESS) {
    result->bank = (uint32_t)counts.bank;
    result->fracked = (uint32_t)counts.fracked;
    result->counterfeit = (uint32_t)counts.counterfeit;
    result->limbo = (uint32_t)counts.limbo;
    // Added, unlike its neighbours, because the field already holds the coins that the unpack
    // could not write.
    result->errors += counts.errors;
    result->bank_value = counts.bank_value;
    result->fracked_value = counts.fracked_value;
    result->limbo_value = counts.limbo_value;
    result->counterfeit_value = counts.counterfeit_value;
    // Bank and fracked coins make up the deposited value; limbo and counterfeit are reported
    // apart.
    result->value = counts.bank_value + counts.fracked_value;
    // Reached after a successful grading alone; if grading fails, the journal is left for a later
    // run.
    deposit_journal_settle(context->wallet);
  } else {
    // Clears partial counts, so the progress message does not show figures that the result lacks.
    memset(&counts, 0, sizeof counts);
  }
  char message[96];
  snprintf(message, sizeof message, "Graded: %d bank, %d fracked, %d counterfeit", counts.bank, counts.fracked,
           counts.counterfeit);
  deposit_report_phase(context->task_id, 80, "GRADE", message, callback, user);
  failpoint("after_grade");
  return rc;
}

// Fixes the wallet's fracked coins and reports the outcome. Skipping by request and a fix that is
// not supported both count as success. Other failures are returned, and deposit_process_import
// lets just an unconfirmed write among them fail the deposit.
CoreResult deposit_phase_fix(const DepositRequest* context, CoinOpProgressFn callback, void* user) {
  if (context == nullptr || context->wallet == nullptr) return RESULT_INVALID_PARAM;
  if (context->skip_fix) {
    deposit_report_phase(context->task_id, 90, "FIX", "Skipped", callback, user);
    return RESULT_SUCCESS;
  }
  int fixed = 0, failed = 0;
  CoreResult rc = deposit_fix_fracked(context->wallet, context->transport, &fixed, &failed);
  if (rc == RESULT_NOT_SUPPORTED) {
    deposit_report_phase(context->task_id, 90, "FIX", "Skipped", callback, user);
    return RESULT_SUCCESS;
  }
  deposit_report_phase(context->task_id, 90, "FIX", "Fixing fracked coins...", callback, user);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "DEPOSIT: Fix Fracked failed (error %d) — notes stay in Fracked", rc);
    deposit_report_phase(context->task_id, 92, "FIX", "Fix failed; notes remain in Fracked", callback, user);
    return rc;
  }
  char message[96];
  snprintf(message, sizeof message, "Fix complete (%d fixed, %d failed)", fixed, failed);
  deposit_report_phase(context->task_id, 92, "FIX", message, callback, user);
  failpoint("after_fix");
  return RESULT_SUCCESS;
}

CoreResult deposit_write_receipt(const char* wallet, const DepositResult* result, const char* memo, const char* task_id,
                                 char* path_out, size_t path_size) {
  return deposit_write_receipt_as(RECEIPT_DEPOSIT, wallet, result, memo, task_id, path_out, path_size);
}

// Copies the result into a receipt of the given type and writes it. An empty task_id falls back on
// the one in the result. An unconfirmed write is returned but not logged as a failure, since the
// receipt may well be there.
CoreResult deposit_write_receipt_as(int32_t type, const char* wallet, const DepositResult* result, const char* memo,
                                    const char* task_id, char* path_out, size_t path_size) {
  if (wallet == nullptr || result == nullptr) return RESULT_INVALID_PARAM;
  const char* id = task_id != nullptr && task_id[0] != '\0' ? task_id : result->task_id;
  TransactionReceipt r;
  receipt_init(&r);
  r.type = type;
  r.wallet = wallet;
  r.task_id = id;
  r.memo = memo;
  r.bank = result->bank;
  r.fracked = result->fracked;
  r.limbo = result->limbo;
  r.counterfeit = result->counterfeit;
  r.duplicate = result->duplicates;
  r.errors = (uint32_t)result->errors;
  r.corrupted = result->corrupted;
  r.set_aside = result->legacy.unreadable_lines;
  r.tkv1_converted = result->legacy.tkv1_converted;
  r.tkv1_counterfeit = result->legacy.tkv1_counterfeit;
  r.tkv1_converted_value = result->legacy.tkv1_converted_value;
  r.tkv1_counterfeit_value = result->legacy.tkv1_counterfeit_value;
  r.tkv2_converted = result->legacy.tkv2_converted;
  r.tkv2_counterfeit = result->legacy.tkv2_counterfeit;
  r.tkv2_converted_value = result->legacy.tkv2_converted_value;
  r.tkv2_counterfeit_value = result->legacy.tkv2_counterfeit_value;
  // A negative count is written as 0; a direct cast would turn -1 into 4294967295.
  r.tkv3_minted = (uint32_t)(result->legacy.tkv3_minted < 0 ? 0 : result->legacy.tkv3_minted);
  r.tkv3_minted_value = result->legacy.tkv3_minted_value;
  r.converted = result->converted;
  r.expired = result->expired;
  r.legacy_counterfeit = result->legacy_counterfeit;
  r.move_failures = result->move_failures;
  r.bank_value = result->bank_value;
  r.fracked_value = result->fracked_value;
  r.limbo_value = result->limbo_value;
  r.counterfeit_value = result->counterfeit_value;
  r.total_value = result->value;
  CoreResult rc = receipt_write(&r, path_out, path_size);
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN)
    log_error(LOG_CMD, "%s: receipt_write failed (%d) for task %s", type == RECEIPT_UPGRADE ? "Upgrade" : "Deposit", rc,
              id != nullptr && id[0] ? id : "(none)");
  return rc;
}

// The UPGRADE step: converts the legacy files, grades the new coins of this
// task into the result and fixes the fracked ones. Answers the conversion's
// code, or the grading's when the conversion succeeded and the grading failed.
static CoreResult deposit_legacy_step(const DepositRequest* ctx, int tkv1, int tkv2, CoinOpProgressFn callback,
                                      void* user, DepositResult* result) {
  const char* id = ctx->task_id;
  log_info(LOG_CMD, "Legacy coins detected: %d TKv1, %d TKv2 — running upgrade pipeline", tkv1, tkv2);
  deposit_report_phase(id, 82, "UPGRADE", "Converting legacy coins...", callback, user);
  // The unencrypted conversion is taken on the caller's explicit wish alone; a failed encrypted
  // one does not fall back to it.
  const bool plain = ctx->force_unencrypted != 0;
  CoreResult rc = upgrade_convert(ctx->wallet, ctx->transport, UPGRADE_MODE_BOTH, plain, id, callback, user,
                                  &result->converted, &result->expired, &result->legacy_counterfeit, &result->legacy,
                                  82, 7);
  // Type 0 only by request: minted serial numbers and transaction ids would
  // travel readable.
  if (plain)
    log_warn(LOG_CMD, "UPGRADE: used ENC_TYPE_NONE by request (error %d, converted=%u)", rc, result->converted);
  else
    log_info(LOG_CMD, "UPGRADE: used encrypted mode (error %d, converted=%u)", rc, result->converted);
  // An incomplete conversion is not an error: its leftover is parked and finished later, and the
  // caller words its message accordingly.
  if (rc != RESULT_SUCCESS && rc != RESULT_CONVERT_INCOMPLETE) result->errors += 1;
  result->corrupted += result->legacy.unreadable_files;
  log_info(LOG_CMD, "UPGRADE: converted=%u expired=%u counterfeit=%u", result->converted, result->expired,
           result->legacy_counterfeit);
  // With nothing converted or minted there are no new coins to grade, so the conversion's code
  // stands.
  if (result->converted == 0 && result->legacy.tkv3_minted <= 0) return rc;

  deposit_report_phase(id, 90, "GRADE", "Grading converted coins...", callback, user);
  GradeContext g;
  memset(&g, 0, sizeof g);
  g.wallet_path = ctx->wallet;
  g.keep_pending_for_limbo = 1;
  g.tag_filter = id;
  GradeCounts fresh;
  memset(&fresh, 0, sizeof fresh);
  CoreResult graded = grade_folder(&g, &fresh);
  // The failure is counted and returned when the conversion itself succeeded; otherwise the
  // conversion's code is kept as the more important one. The counts are zeroed, so the additions
  // below change nothing.
  if (graded != RESULT_SUCCESS) {
    memset(&fresh, 0, sizeof fresh);
    if (rc == RESULT_SUCCESS) {
      result->errors += 1;
      rc = graded;
    }
  }
  // Added to what the grading phase stored, so the receipt covers ordinary and converted coins
  // together.
  result->bank += (uint32_t)fresh.bank;
  result->fracked += (uint32_t)fresh.fracked;
  result->counterfeit += (uint32_t)fresh.counterfeit;
  result->limbo += (uint32_t)fresh.limbo;
  result->bank_value += fresh.bank_value;
  result->fracked_value += fresh.fracked_value;
  result->limbo_value += fresh.limbo_value;
  result->counterfeit_value += fresh.counterfeit_value;
  // Either the minted value or the graded value is added, not both, as they describe the same
  // coins. With 100 minted and 75 graded as bank or fracked, the total grows by 100.
  result->value += result->legacy.tkv3_minted_value != 0 ? result->legacy.tkv3_minted_value
                                                          : fresh.bank_value + fresh.fracked_value;
  if (fresh.fracked > 0) upgrade_fix_fracked(ctx->wallet, ctx->transport, id, callback, user);
  // Coins an earlier conversion left in Grade are filed too, outside this
  // receipt.
  g.tag_filter = nullptr;
  // A second count keeps the older coins out of the result: they are filed and logged but do not
  // appear in this task's totals.
  GradeCounts leftover;
  memset(&leftover, 0, sizeof leftover);
  if (grade_folder(&g, &leftover) == RESULT_SUCCESS && leftover.bank + leftover.fracked > 0)
    log_info(LOG_CMD, "Deposit: filed %d leftover Grade/ note(s) from an earlier convert (not this receipt)",
             leftover.bank + leftover.fracked);
  return rc;
}

// Creates the task under the caller's id, or under a new one if none is given. A given id must be
// valid and fit id_out with its terminator. The wallet path is recorded in the task once it
// exists.
CoreResult deposit_start_task(const DepositRequest* request, const char* message, char* id_out, size_t id_size) {
  if (request == nullptr || message == nullptr || id_out == nullptr || id_size == 0) return RESULT_INVALID_PARAM;
  CoreResult rc;
  if (request->task_id != nullptr && request->task_id[0] != '\0') {
    if (!task_id_is_valid(request->task_id) || strlen(request->task_id) >= id_size) return RESULT_INVALID_PARAM;
    snprintf(id_out, id_size, "%s", request->task_id);
    rc = task_create(id_out, message);
  } else {
    rc = task_create_new(id_out, id_size, message);
  }
  if (rc != RESULT_SUCCESS) {
    // An empty id is how deposit_process_import recognises that no task is running, so a failed
    // creation must not leave one behind.
    id_out[0] = '\0';
    return rc;
  }
  if (request->wallet != nullptr) task_add_string(id_out, "wallet_path", request->wallet);
  return RESULT_SUCCESS;
}

static CoreResult start_task(const DepositRequest* request, DepositResult* result) {
  return deposit_start_task(request, "Starting deposit...", result->task_id, sizeof result->task_id);
}

// Runs the phases from unpack to receipt on what lies in Import and closes the task on each path
// that got one. It can be called by deposit_run or on its own, and result->task_id tells the two
// apart, so a direct caller has to pass a zeroed result. The phases find each other's coins on
// disk; the counts gather in result.
CoreResult deposit_process_import(const DepositRequest* request, CoinOpProgressFn callback, void* user,
                                  DepositResult* result) {
  if (request == nullptr || request->wallet == nullptr || request->transport == nullptr || result == nullptr)
    return RESULT_INVALID_PARAM;
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  // An id in the result means that deposit_run has started the task and holds the mutex, and
  // locking again would block the thread on itself. An empty id means that both are still to be
  // done here, and undone here.
  const bool own_lock = result->task_id[0] == '\0';
  if (own_lock) {
    coin_pipeline_lock();
    rc = start_task(request, result);
    if (rc != RESULT_SUCCESS) {
      coin_pipeline_unlock();
      wallet_gate_leave();
      return rc;
    }
  }
  const char* id = result->task_id;
  // A copy of the request with the running task's id, so that the phases tag and filter by it even
  // when the caller gave none.
  DepositRequest ctx = *request;
  ctx.task_id = id;

  int unpacked = 0, tkv1 = 0, tkv2 = 0, dups = 0, corrupt = 0, unwritten = 0;
  rc = deposit_phase_unpack(&ctx, callback, user, &unpacked, &tkv1, &tkv2, &dups, &corrupt, &unwritten);
  result->duplicates += (uint32_t)dups;
  result->corrupted += (uint32_t)corrupt;
  result->errors += unwritten;
  // Set by the first phase that fails, which makes the later ones fall through to the common exit
  // below. Unwritten coins do not set it: the rest of the deposit goes on and the task is failed
  // at the end.
  const char* fail_text = nullptr;
  if (rc != RESULT_SUCCESS) fail_text = "UNPACK phase failed";
  if (fail_text == nullptr) {
    rc = deposit_phase_pown(&ctx, callback, user);
    if (rc != RESULT_SUCCESS) fail_text = "POWN phase failed";
  }
  if (fail_text == nullptr) {
    rc = deposit_phase_grade(&ctx, callback, user, result);
    if (rc != RESULT_SUCCESS) fail_text = "GRADE phase failed";
  }
  // Fixing comes after the coins are already in the wallet, so an ordinary failure is a warning
  // and they stay in Fracked. An unconfirmed write does fail the task, because what is on disk is
  // then unclear.
  if (fail_text == nullptr && !ctx.skip_fix && result->fracked > 0) {
    CoreResult f = deposit_phase_fix(&ctx, callback, user);
    if (f == RESULT_DURABILITY_UNCERTAIN) {
      rc = f;
      fail_text = "Coin publication uncertain; recovery data retained";
    } else if (f != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "DEPOSIT: post-grade Fix failed (error %d)", f);
    }
  }
  // A failed phase ends here without a receipt. The mutex is released if it was taken here, and
  // the gate after it.
  if (fail_text != nullptr) {
    task_fail(id, fail_text);
    if (callback != nullptr) callback(id, 100, "ERROR", fail_text, user);
    if (own_lock) coin_pipeline_unlock();
    wallet_gate_leave();
    return rc;
  }

  // Legacy files, those of this deposit and any an earlier run left.
  char folder[WALLET_PATH_SIZE];
  // Looks at the folder if this unpack parked none, so that files an earlier run left are
  // converted too.
  if (tkv1 == 0 && wallet_folder_path(request->wallet, WALLET_FOLDER_IMPORT_TKV1, folder, sizeof folder) == 0) {
    tkv1 = folder_count_files(folder);
    if (tkv1 > 0) log_info(LOG_CMD, "Found %d pre-existing TKv1 files in Import/TKv1/", tkv1);
  }
  if (tkv2 == 0 && wallet_folder_path(request->wallet, WALLET_FOLDER_IMPORT_TKV2, folder, sizeof folder) == 0) {
    tkv2 = folder_count_files(folder);
    if (tkv2 > 0) log_info(LOG_CMD, "Found %d pre-existing TKv2 files in Import/TKv2/", tkv2);
  }
  CoreResult legacy_rc = RESULT_SUCCESS;
  if (tkv1 > 0 || tkv2 > 0) legacy_rc = deposit_legacy_step(&ctx, tkv1, tkv2, callback, user, result);

  // A run that found nothing writes no receipt. A failed move, a duplicate or a corrupted file is
  // enough to get one, so the user can see what happened to it.
  const bool nothing = unpacked == 0 && result->bank == 0 && result->fracked == 0 && result->counterfeit == 0 &&
                       result->limbo == 0 && result->duplicates == 0 && result->errors == 0 && result->converted == 0 &&
                       result->expired == 0 && result->legacy_counterfeit == 0 && result->move_failures == 0 &&
                       result->corrupted == 0 &&
                       result->value == 0;
  if (nothing) {
    log_info(LOG_CMD, "Deposit task %s: no files found and no coins processed — skipping receipt", id);
    task_counts(id, result);
  } else {
    CoreResult w = deposit_write_receipt(request->wallet, result, request->memo, id, result->receipt_path,
                                         sizeof result->receipt_path);
    // Without a receipt on disk the path is emptied, and the task then records an empty receipt_id
    // and not a missing file.
    if (w != RESULT_SUCCESS && w != RESULT_DURABILITY_UNCERTAIN) result->receipt_path[0] = '\0';
    task_counts(id, result);
    task_add_string(id, "receipt_id", result->receipt_path);
  }
  // Coins that could not be written are not deposited: the task fails and
  // says so, though the rest of the deposit went through.
  rc = RESULT_SUCCESS;
  char message[512];
  // The first matching case decides the answer: failed conversion, unwritten coins, coins still
  // waiting for the nodes, incomplete conversion, then success. With both unwritten and waiting
  // coins, the message speaks of the unwritten ones.
  if (legacy_rc != RESULT_SUCCESS && legacy_rc != RESULT_CONVERT_INCOMPLETE) {
    rc = legacy_rc;
    snprintf(message, sizeof message,
             "Deposit incomplete: %s Legacy files are still in Import (unchanged). Converted this run: %u.",
             core_result_explain(rc), result->converted);
    if (callback != nullptr) callback(id, 100, "ERROR", message, user);
    task_fail(id, message);
  } else if (unwritten > 0) {
    rc = RESULT_FILE_ERROR;
    snprintf(message, sizeof message,
             "Deposit incomplete: %d coin(s) could not be written into the wallet. Their files are still in "
             "Import and are taken up again by the next deposit.",
             unwritten);
    if (callback != nullptr) callback(id, 100, "ERROR", message, user);
    task_fail(id, message);
  } else if (const int waiting = deposit_waiting_count(request->wallet, id); waiting > 0) {
    // Not the user's yet: the nodes have not confirmed the change of owner.
    rc = RESULT_RECOVERY_PENDING;
    // The task is failed but marked as pending recovery, which tells a reader that the coins are
    // in the wallet and will be retried. The receipt has been written before this point.
    result->waiting = static_cast<uint32_t>(waiting);
    deposit_waiting_text(waiting, message, sizeof message);
    if (callback != nullptr) callback(id, 100, "ERROR", message, user);
    task_fail_with_data(id, message, "\"recovery_pending\": \"true\"");
  } else if (legacy_rc == RESULT_CONVERT_INCOMPLETE) {
    // The task itself completes, while the caller still gets the incomplete code. The message says
    // not to retry the parked files, as their completion runs by itself.
    rc = legacy_rc;
    task_add_data(id, "\"recovery_pending\": \"true\"");
    const char* parked = result->legacy.tkv3_minted >= 1 || result->converted >= 1
                             ? "Deposit added converted coins. Some leftover is parked for automatic completion. Do "
                               "not retry the parked files."
                             : "Deposit finished with legacy batches parked for automatic completion. Do not retry "
                               "those files as a new conversion.";
    if (callback != nullptr) callback(id, 100, "COMPLETE", parked, user);
    task_complete(id, parked, nullptr);
  } else {
    if (callback != nullptr) callback(id, 100, "COMPLETE", "Deposit finished", user);
    task_complete(id, "Deposit complete", nullptr);
  }
  log_info(LOG_CMD,
           "Deposit %s: bank=%d fracked=%d counterfeit=%d limbo=%d legacy_counterfeit=%d converted=%d "
           "expired=%d value=%llu",
           rc == RESULT_SUCCESS ? "complete" : "incomplete", result->bank, result->fracked, result->counterfeit,
           result->limbo, result->legacy_counterfeit, result->converted, result->expired,
           (unsigned long long)result->value);
  // Released here just when it was taken here; under deposit_run it stays locked until that
  // function returns.
  if (own_lock) coin_pipeline_unlock();
  wallet_gate_leave();
  return rc;
}

// A request for one source folder, with the other fields zero: no file list, so the folder is
// used, fixing on and conversion encrypted. The strings are not copied and must outlive the
// request.
DepositRequest deposit_request_folder(const char* source_folder, const char* wallet, const TransportOps* transport,
                                      const char* memo) {
  DepositRequest r;
  memset(&r, 0, sizeof r);
  r.source_folder = source_folder;
  r.wallet = wallet;
  r.transport = transport;
  r.mode = 1;
  r.memo = memo;
  return r;
}

// The whole deposit: takes the gate and the mutex, starts the task, moves the sources to Import
// and leaves the rest to deposit_process_import. The result is cleared here, so request->task_id
// must not point into it. Starting the task fills result->task_id, which tells the inner call that
// the mutex is held.
CoreResult deposit_run(const DepositRequest* request, CoinOpProgressFn callback, void* user, DepositResult* result) {
  if (request == nullptr || request->wallet == nullptr || request->transport == nullptr || result == nullptr)
    return RESULT_INVALID_PARAM;
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  coin_pipeline_lock();
  memset(result, 0, sizeof *result);
  rc = start_task(request, result);
  if (rc == RESULT_SUCCESS) {
    DepositRequest ctx = *request;
    ctx.task_id = result->task_id;
    deposit_report_phase(result->task_id, 5, "MOVE", "Moving files to Import folder...", callback, user);
    int moved = 0, failed = 0;
    rc = deposit_phase_move(&ctx, callback, user, &moved, &failed);
    // Here the task has to be failed by hand; once deposit_process_import runs, it closes the task
    // itself. Single files that could not be moved do not lead here but are recorded as
    // move_failures.
    if (rc != RESULT_SUCCESS) {
      task_fail(result->task_id, "MOVE phase failed");
    } else {
      result->move_failures = (uint32_t)failed;
      failpoint("after_move");
      rc = deposit_process_import(&ctx, callback, user, result);
    }
  }
  coin_pipeline_unlock();
  wallet_gate_leave();
  return rc;
}
