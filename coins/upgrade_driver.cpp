/*
 * Upgrades the legacy coin files of one folder by repeating a cycle: read whole files into memory,
 * split the coins by generation, cut each list into batches, convert a batch and file its source
 * files by the outcome. upgrade_convert_legacy prepares a Run, which carries the file list, the
 * streaks, the pause and the totals from step to step. run_batch stages a batch's files before
 * converting it, then hands the result to finish_judged or finish_uncertain, which update that
 * state. Coins point to their files by index, so run.files must not be reordered once reading has
 * begun.
 */
#include "coins/upgrade_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "coins/convert_credit.h"
#include "coins/credit_journal.h"
#include "coins/upgrade_util.h"
#include "coins/wallet_folders.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/task_file.h"

namespace {

constexpr int kInfrastructureStop = 2;  // consecutive infrastructure failures that stop the run
constexpr int kHalfLandedStop = 3;      // more than this many half-landed batches in a row stop it
constexpr int kLandedFewNodes = 14;     // a batch that landed on 1..14 nodes backs the next one off
constexpr int kProgressEveryFiles = 50;
constexpr int kKeptExamples = 3;
constexpr const char* kExpiredDir = "Expired";
constexpr const char* kRecoveryDir = "Recovery";

#ifdef OMBRIX_FAILPOINTS
std::atomic<UpgradeConvertFn> g_test_convert{nullptr};
#endif

// The hook is loaded once into fn, so a concurrent change cannot turn it null between the test and
// the call.
CoreResult run_convert(const LegacyCoin* coins, int count, const ConvertContext* context,
                       ConvertCreditResult* result) {
#ifdef OMBRIX_FAILPOINTS
  if (UpgradeConvertFn fn = g_test_convert.load()) return fn(coins, count, context, result);
#endif
  return convert_credit_run_gated(coins, count, context, result);
}

// One source file, for the whole run.
struct SourceFile {
  std::string name;
  int coins = 0;     // usable coins taken into a chunk
  int judged = 0;    // of those, judged by a conversion
  int rejected = 0;  // of those, judged counterfeit
  // Set once the file needs nothing more in this run, whether it was filed, skipped, parked or
  // returned. settle_chunk_files reads it to find the files no batch took up.
  bool done = false;
  bool kept = false;  // left (or put back) in the source folder for a later run
};

// Lives for one call of upgrade_convert_legacy and borrows the caller's arguments through args.
// The streaks and the pause are kept here, so they carry over from one shard and chunk to the
// next.
struct Run {
  const UpgradeDriverArgs* args = nullptr;
  std::string folder, incomplete, imported, counterfeit, corrupted, expired;
  char task_id[DEPOSIT_TASK_ID_SIZE] = {0};
  std::vector<SourceFile> files;
  // Indexed like files and sized with it; file_judged_batch and park_batch copy the entries into
  // SourceFile before deciding where a file goes.
  std::vector<int> judged, rejected;  // per file, as upgrade_tally_batch fills them
  int next_file = 0;

  // The chunk: coins and the index of each coin's file.
  std::vector<LegacyCoin> chunk;
  // Entry i names the file of chunk[i], so the two vectors must grow and be cleared together.
  std::vector<int> chunk_files;
  // chunk_first and chunk_last are inclusive indexes into files. chunk_handled counts coins whose
  // batch has ended, judged or not.
  int chunk_first = 0, chunk_last = 0, chunk_handled = 0;

  // batch_number is the last number tried for an id and can run ahead of batches_run, because
  // numbers still in use are skipped.
  int batch_number = 0, batches_run = 0, parked = 0;
  int64_t pause_ms = 0;
  int infrastructure_streak = 0, half_landed_streak = 0;
  int32_t converted = 0, expired_coins = 0, counterfeit_coins = 0;
  int moved_imported = 0, moved_counterfeit = 0, move_failures = 0;
  bool stopped = false;
  CoreResult result = RESULT_SUCCESS;
};

// Overwrites the held coins first, then swaps with an empty vector to release the memory, which
// clear() would keep.
void wipe_coins(std::vector<LegacyCoin>* coins) {
  if (!coins->empty()) crypto_wipe(coins->data(), coins->size() * sizeof(LegacyCoin));
  std::vector<LegacyCoin>().swap(*coins);
}

int clamp_percent(int percent) { return std::max(0, std::min(100, percent)); }

void report(const Run& run, int percent, const char* message) {
  upgrade_report_phase(run.task_id, clamp_percent(percent), "CONVERT", message, run.args->callback, run.args->user);
}

// Repeated calls starting from 0 give 5000, 10000, 20000, 40000, 80000 and then 120000 ms, where
// the value stays.
int64_t next_pause(int64_t pause_ms) {
  return pause_ms <= 0 ? (int64_t)UPGRADE_BACKOFF_START_MS : std::min<int64_t>(pause_ms * 2, UPGRADE_BACKOFF_MAX_MS);
}

std::string path_in(const std::string& folder, const std::string& name) { return folder + "/" + name; }

// ---------------------------------------------------------------------------
// Preparation

CoreResult resolve_folders(Run* run) {
  const UpgradeDriverArgs* a = run->args;
  char path[WALLET_PATH_SIZE];
  CoreResult rc = wallet_folder_path(a->wallet, WALLET_FOLDER_IMPORTED, path, sizeof path);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "UPGRADE: cannot get Imported folder path");
    return rc;
  }
  run->imported = path;
  // Corrupted is the one optional folder: if it cannot be resolved, run->corrupted stays empty and
  // read_file leaves unparseable files in place.
  if (wallet_folder_path(a->wallet, WALLET_FOLDER_CORRUPTED, path, sizeof path) == RESULT_SUCCESS)
    run->corrupted = path;
  rc = wallet_folder_path(a->wallet, WALLET_FOLDER_COUNTERFEIT, path, sizeof path);
  if (rc != RESULT_SUCCESS) return rc;
  file_io_make_dir(path, true);
  run->counterfeit = path_in(path, a->generation == 1 ? "TKv1" : "TKv2");
  file_io_make_dir(run->counterfeit.c_str(), true);
  run->folder = a->source_folder;
  run->incomplete = path_in(run->folder, UPGRADE_INCOMPLETE_DIR);
  run->expired = path_in(a->wallet, kExpiredDir);
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Batch ids: "<task>-bNNN", skipping every number a parked or staged batch
// still uses (its credit journal, the journal's ".tmp", a conversion journal
// or a staging folder under either generation's Incomplete).

bool batch_id_in_use(const Run& run, const char* id) {
  char journal[FS_PATH_SIZE];
  if (credit_journal_path(run.args->wallet, id, journal, sizeof journal) != RESULT_SUCCESS) return true;
  if (file_io_exists(journal) || file_io_exists((std::string(journal) + CREDIT_JOURNAL_TMP_SUFFIX).c_str()))
    return true;
  const std::string recovery = path_in(run.args->wallet, kRecoveryDir);
  if (file_io_exists(path_in(recovery, std::string(id) + ".bin").c_str())) return true;
  for (int index : {WALLET_FOLDER_IMPORT_TKV1, WALLET_FOLDER_IMPORT_TKV2}) {
    char base[WALLET_PATH_SIZE];
    if (wallet_folder_path(run.args->wallet, index, base, sizeof base) != RESULT_SUCCESS) continue;
    if (file_io_exists(path_in(path_in(base, UPGRADE_INCOMPLETE_DIR), id).c_str())) return true;
  }
  // source_folder is the caller's text and need not be either of the two folders checked above, so
  // its own Incomplete is tested as well.
  return file_io_exists(path_in(run.incomplete, id).c_str());
}

std::string next_batch_id(Run* run) {
  char id[DEPOSIT_TASK_ID_SIZE + 16];
  do {
    // Counting up before the test means no number is used twice in a run, even after its staging
    // folder has been removed. With task id "T" and a leftover journal for T-b001, the first batch
    // becomes T-b002.
    ++run->batch_number;
    snprintf(id, sizeof id, "%s-b%03d", run->task_id, run->batch_number);
  } while (batch_id_in_use(*run, id));
  return id;
}

// ---------------------------------------------------------------------------
// Reading files into the chunk

bool wanted_kind(int generation, int kind) {
  if (generation == 1) return kind == 1;
  if (generation == 2) return kind == 2;
  // Any other generation value accepts both kinds. A kind outside 1 and 2 is refused in all three
  // cases, which lets read_file choose between just two readers.
  return kind == 1 || kind == 2;
}

// The line argument is used as the log format and must hold exactly one %s, which receives the
// file name.
bool move_aside(Run* run, SourceFile* file, const std::string& folder, const char* line) {
  file_io_make_dir(folder.c_str(), true);
  if (upgrade_move_into_folder(path_in(run->folder, file->name).c_str(), folder.c_str(), file->name.c_str()) ==
      RESULT_SUCCESS) {
    log_info(LOG_CMD, line, file->name.c_str());
    return true;
  }
  log_warn(LOG_CMD, "UPGRADE: could not move '%s' out of %s; left in place", file->name.c_str(), run->folder.c_str());
  return false;
}

// A file named like a legacy one that does not read as one (a current coin
// file named ".stack", say) may hold live coins: the user is told which file
// went where.
void note_unreadable(Run* run, const SourceFile& file, const std::string& where) {
  LegacyConversionStats* s = run->args->stats;
  if (s == nullptr) return;
  // Counted before the text is touched, so the number goes on rising after the list of lines has
  // been cut off.
  s->unreadable_files++;
  const std::string line = file.name + " -> " + where + "\n";
  const size_t used = strnlen(s->unreadable_lines, sizeof s->unreadable_lines);
  const char* more = "...\n";
  // A marker at the end means an earlier line did not fit, so shorter ones that follow are not
  // added after it.
  if (used >= 4 && strcmp(s->unreadable_lines + used - 4, more) == 0) return;
  // Each accepted line must leave room for the marker and its terminator. In a 100-byte buffer
  // with 60 bytes used, a 35-byte line passes (60 + 35 + 4 = 99) and leaves exactly the 5 bytes
  // that "...\n" and the zero need.
  if (used + line.size() + strlen(more) < sizeof s->unreadable_lines)
    memcpy(s->unreadable_lines + used, line.c_str(), line.size() + 1);
  else
    memcpy(s->unreadable_lines + used, more, strlen(more) + 1);
}

// Reads one file into the chunk. RESULT_SUCCESS (whatever became of the
// file) or RESULT_MEMORY_ERROR.
CoreResult read_file(Run* run, int index) {
  SourceFile* file = &run->files[(size_t)index];
  const std::string path = path_in(run->folder, file->name);
  const int kind = import_detect_file_kind(path.c_str());
  if (!wanted_kind(run->args->generation, kind)) {
    // An unwanted file stays in the folder untouched. kept remains false, so the summary does not
    // list it as waiting for a retry.
    file->done = true;
    return RESULT_SUCCESS;
  }
  LegacyCoin* coins = nullptr;
  size_t count = 0;
  CoreResult rc = kind == 1 ? import_read_stack_file(path.c_str(), &coins, &count)
                            : import_read_tkv2_file(path.c_str(), &coins, &count);
  // Must be tested before the general failure below, or a shortage of memory would send a readable
  // file to Corrupted.
  if (rc == RESULT_MEMORY_ERROR) return rc;
  if (rc != RESULT_SUCCESS || count == 0) {
    // A file that yields no coins is treated like a parse failure, and an array returned with it
    // still has to be freed.
    if (coins != nullptr) legacy_coins_free(coins, count);
    const bool moved = !run->corrupted.empty() &&
                       move_aside(run, file, run->corrupted, "UPGRADE: unparseable legacy file moved to Corrupted: %s");
    note_unreadable(run, *file, moved ? run->corrupted : run->folder + " (left in place)");
    file->done = true;
    return RESULT_SUCCESS;
  }
  int usable = 0, expired = 0;
  uint64_t value = 0;
  // This pass only measures, so the file is accepted or refused as a whole before a coin of it
  // enters the chunk. Expired coins count towards neither limit.
  for (size_t i = 0; i < count; ++i) {
    if (legacy_coin_is_expired(&coins[i])) {
      ++expired;
      continue;
    }
    ++usable;
    value += legacy_coin_value_units(&coins[i], coins[i].generation);
  }
  // Batches stage whole files, so a file has to fit into one batch; exactly reaching a limit still
  // passes. The expired coins of a refused file are not added to the run's total.
  if (usable > UPGRADE_BATCH_MAX_COINS || value > UPGRADE_BATCH_MAX_UNITS) {
    log_warn(LOG_CMD, "UPGRADE: '%s' exceeds one batch (%d coins) and could not be split \xE2\x80\x94 left in place, skipped",
             file->name.c_str(), usable);
    legacy_coins_free(coins, count);
    file->done = true;
    return RESULT_SUCCESS;
  }
  // If a push throws, the two vectors may differ in length. That does no harm because the error
  // ends the run: run_chunks leaves its loop before run_shard could read them.
  try {
    for (size_t i = 0; i < count; ++i) {
      if (legacy_coin_is_expired(&coins[i])) continue;
      run->chunk.push_back(coins[i]);
      run->chunk_files.push_back(index);
    }
  } catch (...) {
    legacy_coins_free(coins, count);
    return RESULT_MEMORY_ERROR;
  }
  legacy_coins_free(coins, count);
  run->expired_coins += expired;
  // Only usable coins are recorded. The judged count is later compared with this number, so
  // expired coins in a mixed file do not keep it from being filed.
  file->coins = usable;
  // Such a file adds nothing to the chunk, so no batch would ever take it up; it has to be filed
  // here.
  if (usable == 0) {
    move_aside(run, file, run->expired, "UPGRADE: moved fully expired file '%s' to Expired/");
    file->done = true;
  }
  return RESULT_SUCCESS;
}

// Reads files from run->next_file until the chunk is full or the files end.
CoreResult fill_chunk(Run* run) {
  wipe_coins(&run->chunk);
  run->chunk_files.clear();
  run->chunk_handled = 0;
  run->chunk_first = run->next_file;
  const int total = (int)run->files.size();
  try {
    run->chunk.reserve(4096);
    run->chunk_files.reserve(4096);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  // The size is tested before a file is read and files enter whole, so the last one can carry the
  // chunk past UPGRADE_CHUNK_COINS by less than one file's coins.
  while (run->next_file < total && (int)run->chunk.size() < UPGRADE_CHUNK_COINS) {
    CoreResult rc = read_file(run, run->next_file);
    if (rc != RESULT_SUCCESS) return rc;
    ++run->next_file;
    if (run->next_file % kProgressEveryFiles == 0) {
      char message[96];
      snprintf(message, sizeof message, "Reading legacy coin files (%d of %d)...", run->next_file, total);
      report(*run, run->args->base_percent, message);
    }
  }
  // run_chunks calls this only while files remain, so at least one was read and chunk_last is not
  // below chunk_first, even if the chunk stayed empty.
  run->chunk_last = run->next_file - 1;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// One batch: staging, conversion, filing

struct Batch {
  std::string id, staging;
  int generation = 0;
  int first = 0, count = 0;   // into the shard list
  std::vector<int> files;     // distinct source files, in order
};

// Moves a staged file back into the source folder (kept for a later run).
void return_to_source(Run* run, const Batch& batch, int file_index) {
  SourceFile* file = &run->files[(size_t)file_index];
  const std::string staged = path_in(batch.staging, file->name);
  if (upgrade_move_into_folder(staged.c_str(), run->folder.c_str(), file->name.c_str()) != RESULT_SUCCESS)
    log_warn(LOG_CMD, "UPGRADE: could not return '%s' from %s to %s", file->name.c_str(), batch.staging.c_str(),
             run->folder.c_str());
  // Marked kept even when the move failed, so the summary still counts the file as unfinished; the
  // warning above says where it was left.
  file->done = true;
  file->kept = true;
}

// Moves every file of the batch into its staging folder; on a failure the
// files already moved go back. False when the batch could not be staged.
bool stage(Run* run, const Batch& batch) {
  bool created = false;
  // An already existing staging folder is refused too, since it could hold another batch's files.
  // No source file has been moved at this point.
  if (file_io_make_dir(run->incomplete.c_str(), true) != RESULT_SUCCESS ||
      file_io_make_dir(batch.staging.c_str(), false, &created) != RESULT_SUCCESS || !created) {
    log_error(LOG_CMD, "UPGRADE: could not stage batch %s \xE2\x80\x94 aborting (files back in place, nothing sent)",
              batch.id.c_str());
    return false;
  }
  size_t moved = 0;
  for (; moved < batch.files.size(); ++moved) {
    const std::string& name = run->files[(size_t)batch.files[moved]].name;
    const std::string to = path_in(batch.staging, name);
    const CoreResult rc = wallet_move_path(path_in(run->folder, name).c_str(), to.c_str());
    // An uncertain durability result counts as moved. Breaking on it would leave that file out of
    // the rollback below, which covers only the entries before the failing one.
    if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) break;
  }
  if (moved == batch.files.size()) return true;
  // With three files and a failure on the third, moved is 2 and entries 0 and 1 go back. The rmdir
  // afterwards removes only an empty folder, so a file that could not be moved back is not lost
  // with it.
  for (size_t i = 0; i < moved; ++i) {
    const std::string& name = run->files[(size_t)batch.files[i]].name;
    wallet_move_path(path_in(batch.staging, name).c_str(), path_in(run->folder, name).c_str());
  }
  rmdir(batch.staging.c_str());
  log_error(LOG_CMD, "UPGRADE: could not stage batch %s \xE2\x80\x94 aborting (files back in place, nothing sent)",
            batch.id.c_str());
  return false;
}

// Files the staged files of a judged batch: to Imported or Counterfeit when
// every coin of the file was judged, else back to the source folder.
void file_judged_batch(Run* run, const Batch& batch) {
  for (int index : batch.files) {
    SourceFile* file = &run->files[(size_t)index];
    file->judged = run->judged[(size_t)index];
    file->rejected = run->rejected[(size_t)index];
    // One missing verdict sends the whole file back: with 200 usable coins and 199 judged, it
    // returns to the source folder.
    if (file->judged < file->coins) {
      return_to_source(run, batch, index);
      continue;
    }
    const int moved = upgrade_move_processed_file(path_in(batch.staging, file->name).c_str(), file->name.c_str(),
                                                  run->imported.c_str(), run->counterfeit.c_str(), file->coins,
                                                  file->rejected);
    if (moved == UPGRADE_MOVED_IMPORTED) ++run->moved_imported;
    if (moved == UPGRADE_MOVED_COUNTERFEIT) ++run->moved_counterfeit;
    if (moved == UPGRADE_MOVE_FAILED) ++run->move_failures;
    file->done = true;
  }
  rmdir(batch.staging.c_str());
}

// A parked batch: files whose every coin was refused go to Counterfeit now;
// the rest stay staged with the journal for the conversion recovery, those
// holding an unjudged coin too (its 176 may still land late on the nodes, and
// the recovery settles it by sending the staged coins again).
int park_batch(Run* run, const Batch& batch) {
  int staying = 0;
  for (int index : batch.files) {
    SourceFile* file = &run->files[(size_t)index];
    file->judged = run->judged[(size_t)index];
    file->rejected = run->rejected[(size_t)index];
    file->done = true;
    // For a file of 10 coins: 10 judged and 10 rejected goes to Counterfeit; 10 judged and 9
    // rejected stays staged, as does 9 judged, whatever the rejected count.
    if (file->judged < file->coins) {
      ++staying;
    } else if (file->rejected > 0 && file->rejected >= file->coins) {
      // No Imported folder is passed, because a file whose coins were all refused belongs in
      // Counterfeit only. Any other answer is counted as a failed move and the file as staying.
      const int moved = upgrade_move_processed_file(path_in(batch.staging, file->name).c_str(), file->name.c_str(),
                                                    nullptr, run->counterfeit.c_str(), file->coins, file->rejected);
      if (moved == UPGRADE_MOVED_COUNTERFEIT) {
        ++run->moved_counterfeit;
      } else {
        ++run->move_failures;
        ++staying;
      }
    } else {
      ++staying;
    }
  }
  rmdir(batch.staging.c_str());  // only when nothing stayed
  return staying;
}

// finish_uncertain uses this to choose between parking and returning. A journal that exists only
// under its temporary name also keeps the batch parked.
bool journal_exists(const Run& run, const Batch& batch) {
  char journal[FS_PATH_SIZE];
  if (credit_journal_path(run.args->wallet, batch.id.c_str(), journal, sizeof journal) != RESULT_SUCCESS) return false;
  return file_io_exists(journal) || file_io_exists((std::string(journal) + CREDIT_JOURNAL_TMP_SUFFIX).c_str());
}

void report_batch_progress(Run* run) {
  // The lower bound of 1 here and on the next line keeps the divisions below defined.
  const int total = std::max(1, (int)run->files.size());
  const int chunk_coins = std::max(1, (int)run->chunk.size());
  const int chunk_files = run->chunk_last - run->chunk_first + 1;
  // Files before the chunk count in full, the chunk's own files in proportion to the coins
  // handled. With 100 files, a chunk of files 0 to 49, 500 of 1000 coins handled, base 10 and span
  // 80, behind is 25 and the percent is 10 + 80 * 25 / 100 = 30.
  const double behind =
      run->chunk_first + (double)chunk_files * (double)run->chunk_handled / (double)chunk_coins;
  const int span = std::max(0, run->args->span_percent);
  const int percent = std::min(run->args->base_percent + span,
                               run->args->base_percent + (int)((double)span * behind / (double)total));
  char message[160];
  snprintf(message, sizeof message, "Converting legacy coins: %d of %d in this pass, %d accepted so far",
           run->chunk_handled, (int)run->chunk.size(), (int)run->converted);
  report(*run, percent, message);
}

// Outcome 0 or 1 (the batch was judged).
void finish_judged(Run* run, const Batch& batch, const ConvertCreditResult& r, bool all_counterfeit,
                   const std::vector<LegacyCoin>& coins, const std::vector<int>& shard_files) {
  if (!all_counterfeit) {
    upgrade_tally_batch(batch.generation, batch.first, batch.count, &r, shard_files.data(), run->judged.data(),
                        run->rejected.data(), &run->converted, &run->counterfeit_coins, run->args->stats);
    if (r.rejected > 0)
      log_info(LOG_CMD, "UPGRADE: batch partial (%d legacy accepted, %d counterfeit, shard %d)",
               batch.count - (int)r.rejected, (int)r.rejected, batch.generation);
    // One to 14 responding nodes lengthen the pause; 15 or more, or a count of 0, clear it. The
    // all-counterfeit branch leaves the pause as it was.
    if (r.responding_nodes >= 1 && r.responding_nodes <= kLandedFewNodes) {
      run->pause_ms = next_pause(run->pause_ms);
      log_warn(LOG_CMD, "UPGRADE: batch landed at %d/25 \xE2\x80\x94 backing off to %dms before the next batch",
               r.responding_nodes, (int)run->pause_ms);
    } else {
      run->pause_ms = 0;
    }
  } else {
    uint64_t value = 0;
    for (int i = 0; i < batch.count; ++i) {
      // coins starts at the batch's first coin while shard_files covers the whole shard, so only
      // the second index adds batch.first.
      const LegacyCoin& c = coins[(size_t)i];
      value += legacy_coin_value_units(&c, c.generation);
      const int file = shard_files[(size_t)(batch.first + i)];
      run->judged[(size_t)file] += 1;
      run->rejected[(size_t)file] += 1;
    }
    run->counterfeit_coins += batch.count;
    if (LegacyConversionStats* s = run->args->stats) {
      if (batch.generation == 1) {
        s->tkv1_counterfeit += (uint32_t)batch.count;
        s->tkv1_counterfeit_value += value;
      } else {
        s->tkv2_counterfeit += (uint32_t)batch.count;
        s->tkv2_counterfeit_value += value;
      }
    }
    log_warn(LOG_CMD, "UPGRADE: batch ALL counterfeit (%d coins, shard %d)", batch.count, batch.generation);
  }
  // Has to follow the tallying, because the files are sorted by the judged and rejected counts
  // written above.
  file_judged_batch(run, batch);
  run->chunk_handled += batch.count;
  report_batch_progress(run);
  // Only unbroken rows of failures count, so a judged batch, even an all-counterfeit one, starts
  // both streaks over.
  run->infrastructure_streak = 0;
  run->half_landed_streak = 0;
}

// Any other outcome: parked with its journal, or returned when none survived.
void finish_uncertain(Run* run, const Batch& batch, CoreResult rc, const ConvertCreditResult& r,
                      const std::vector<int>& shard_files) {
  // Each kind of failure clears the other's streak, so an error, a half-landed batch and another
  // error leave the infrastructure streak at 1. A half-landed batch that wrote at least one note
  // resets its own streak too.
  if (rc == RESULT_CONVERT_INCOMPLETE) {
    run->infrastructure_streak = 0;
    run->half_landed_streak = r.notes_written == 0 ? run->half_landed_streak + 1 : 0;
  } else {
    run->infrastructure_streak += 1;
    run->half_landed_streak = 0;
  }
  run->pause_ms = next_pause(run->pause_ms);
  run->chunk_handled += batch.count;

  // The journal, not the error code, decides where the files go: with one they stay staged for the
  // recovery, without one they return to the source folder.
  if (journal_exists(*run, batch)) {
    // Per-file verdicts always; the totals only when the batch judged or made anything.
    const bool counts = r.notes_written > 0 || r.accepted_units > 0 || r.rejected > 0;
    // Must run before park_batch, which reads the per-file verdicts to pick out the fully refused
    // files.
    upgrade_tally_batch(batch.generation, batch.first, batch.count, &r, shard_files.data(), run->judged.data(),
                        run->rejected.data(), counts ? &run->converted : nullptr,
                        counts ? &run->counterfeit_coins : nullptr, counts ? run->args->stats : nullptr);
    const int staying = park_batch(run, batch);
    ++run->parked;
    log_warn(LOG_CMD,
             "UPGRADE: batch %s (error %d, shard %d) \xE2\x80\x94 batch %s PARKED (%d files in Incomplete + journal); "
             "continuing with remaining coins (next pause %dms)",
             rc == RESULT_CONVERT_INCOMPLETE ? "HALF-LANDED" : "error", (int)rc, batch.generation, batch.id.c_str(),
             staying, (int)run->pause_ms);
  } else {
    int returned = 0;
    for (int index : batch.files) {
      return_to_source(run, batch, index);
      // Looks at the source folder itself, since return_to_source only logs a failed move and
      // reports nothing back.
      returned += file_io_exists(path_in(run->folder, run->files[(size_t)index].name).c_str());
    }
    rmdir(batch.staging.c_str());
    log_warn(LOG_CMD,
             "UPGRADE: batch error %d (shard %d) with no surviving journal \xE2\x80\x94 nothing landed; %d of %d staged "
             "files returned to Import for a later run (next pause %dms)",
             (int)rc, batch.generation, returned, (int)batch.files.size(), (int)run->pause_ms);
  }

  // The two tests differ: the second infrastructure failure in a row stops the run, but only the
  // fourth half-landed batch does, because that limit has to be exceeded.
  if (run->infrastructure_streak >= kInfrastructureStop) {
    log_error(LOG_CMD,
              "UPGRADE: %d consecutive infrastructure failures \xE2\x80\x94 stopping the run; unprocessed files retained",
              run->infrastructure_streak);
    run->stopped = true;
  } else if (run->half_landed_streak > kHalfLandedStop) {
    log_error(LOG_CMD,
              "UPGRADE: %d consecutive half-landed batches \xE2\x80\x94 the array looks sub-quorum; stopping the run "
              "before parking more (parked batches resolve via boot recovery)",
              run->half_landed_streak);
    run->stopped = true;
  }
  // Only the batch that stops the run sets the result. Earlier failures leave it alone, and
  // log_summary accounts for the parked ones.
  if (run->stopped) run->result = rc;
}

// Sizes the batch starting at `offset`: within the value and coin limits, cut
// back to the last change of source file when the next coin continues the
// batch's last file. 0 when the first coin alone exceeds the value limit.
int size_batch(const Run& run, const std::vector<int>& shard, const std::vector<int>& shard_files, int offset) {
  const int n = (int)shard.size();
  int end = offset;
  uint64_t value = 0;
  while (end < n && end - offset < UPGRADE_BATCH_MAX_COINS) {
    const LegacyCoin& c = run.chunk[(size_t)shard[(size_t)end]];
    const uint64_t v = legacy_coin_value_units(&c, c.generation);
    // Tested before adding, so a batch may reach the value limit exactly but not pass it.
    if (value + v > UPGRADE_BATCH_MAX_UNITS) break;
    value += v;
    ++end;
  }
  // read_file refuses files worth more than one batch, so its coins do not lead here. The 0 still
  // matters to run_shard, whose loop would otherwise never advance.
  if (end == offset) return 0;
  // With a limit of 1411 coins, file A of 1000 and file B of 800, end stops at 1411 inside B. k
  // walks back to 1000, the first coin of B, so this batch takes A alone and the next one starts
  // with all of B.
  if (end < n && shard_files[(size_t)end] == shard_files[(size_t)(end - 1)]) {
    int k = end - 1;
    while (k > offset && shard_files[(size_t)(k - 1)] == shard_files[(size_t)(end - 1)]) --k;
    // k equal to offset means that a single file fills the batch; there is no earlier boundary, so
    // end stays where the limits put it.
    if (k > offset) end = k;
  }
  return end - offset;
}

// Runs one batch of the shard list. False when the run must stop.
bool run_batch(Run* run, Batch* batch, const std::vector<int>& shard, const std::vector<int>& shard_files) {
  // Waiting before a batch rather than after the failure spares the run a useless pause once its
  // last batch is done.
  if (run->batches_run > 0 && run->pause_ms > 0) {
    log_info(LOG_CMD, "UPGRADE: pausing %dms before next batch", (int)run->pause_ms);
    upgrade_sleep_ms(run->pause_ms);
  }
  ++run->batches_run;
  batch->id = next_batch_id(run);
  batch->staging = path_in(run->incomplete, batch->id);
  for (int i = 0; i < batch->count; ++i) {
    const int file = shard_files[(size_t)(batch->first + i)];
    // Comparing with the last entry is enough to drop duplicates, because a file's coins lie next
    // to each other in the shard list: 3, 3, 3, 5, 5 gives files 3 and 5.
    if (batch->files.empty() || batch->files.back() != file) batch->files.push_back(file);
  }
  // Staging comes before the conversion so that a later run listing the source folder does not
  // send the same coins again while this batch's outcome is open.
  if (!stage(run, *batch)) {
    run->result = RESULT_FILE_ERROR;
    run->stopped = true;
    return false;
  }

  std::vector<LegacyCoin> coins;
  std::unique_ptr<ConvertCreditResult> r(new (std::nothrow) ConvertCreditResult());
  try {
    coins.resize((size_t)batch->count);
  } catch (...) {
    // A failed resize drops the result object as well, so both allocation failures meet in the
    // single test below.
    r.reset();
  }
  if (!r) {
    // Nothing sent: the staged files go back.
    for (int index : batch->files) return_to_source(run, *batch, index);
    rmdir(batch->staging.c_str());
    run->result = RESULT_MEMORY_ERROR;
    run->stopped = true;
    return false;
  }
  // shard holds positions in the chunk, so a coin is found in two steps: from batch position to
  // shard entry, and from there to the chunk.
  for (int i = 0; i < batch->count; ++i) coins[(size_t)i] = run->chunk[(size_t)shard[(size_t)(batch->first + i)]];
  convert_credit_result_clear(r.get());
  // The batch id handed over here is the one journal_exists looks up if the outcome is uncertain.
  ConvertContext context{run->args->wallet, run->task_id, run->args->unencrypted, batch->id.c_str()};
  const CoreResult rc = run_convert(coins.data(), batch->count, &context, r.get());

  // RESULT_ERROR alone is no verdict. It means all counterfeit only when the rejected count equals
  // the batch's count; with 100 coins and 99 rejected, the batch is handled as uncertain.
  if (rc == RESULT_SUCCESS) {
    finish_judged(run, *batch, *r, false, coins, shard_files);
  } else if (rc == RESULT_ERROR && (int)r->rejected == batch->count) {
    finish_judged(run, *batch, *r, true, coins, shard_files);
  } else {
    finish_uncertain(run, *batch, rc, *r, shard_files);
  }
  // The batch has its own copy of the coins, so it needs wiping separately from the chunk.
  wipe_coins(&coins);
  return !run->stopped;
}

// The batch loop over the chunk's coins of one shard.
void run_shard(Run* run, int shard_id) {
  std::vector<int> shard, shard_files;
  try {
    // Chunk order is kept, so coins of one file stay adjacent; size_batch and run_batch depend on
    // that.
    for (size_t i = 0; i < run->chunk.size(); ++i)
      if (run->chunk[i].generation == shard_id) {
        shard.push_back((int)i);
        shard_files.push_back(run->chunk_files[i]);
      }
  } catch (...) {
    run->result = RESULT_MEMORY_ERROR;
    run->stopped = true;
    return;
  }
  if (shard.empty()) return;
  log_info(LOG_CMD, "UPGRADE: processing %d coins for shard %d", (int)shard.size(), shard_id);
  int offset = 0;
  while (offset < (int)shard.size() && !run->stopped) {
    Batch batch;
    batch.generation = shard_id;
    batch.first = offset;
    batch.count = size_batch(*run, shard, shard_files, offset);
    if (batch.count == 0) {
      log_error(LOG_CMD, "UPGRADE: batch sizing stalled at offset %d \xE2\x80\x94 aborting shard", offset);
      run->result = RESULT_ERROR;
      run->stopped = true;
      return;
    }
    if (!run_batch(run, &batch, shard, shard_files)) return;
    offset += batch.count;
  }
}

// Files of the chunk still in the source folder stay there for a later run.
void settle_chunk_files(Run* run) {
  for (int i = run->chunk_first; i <= run->chunk_last; ++i) {
    SourceFile* file = &run->files[(size_t)i];
    // What is not done by now was in no started batch, for instance because the run stopped
    // earlier in the chunk. These files were never moved, so marking them kept is enough.
    if (file->done) continue;
    file->done = true;
    file->kept = true;
  }
}

// ---------------------------------------------------------------------------
// End of the run

void log_summary(Run* run) {
  const char* folder = run->folder.c_str();
  if (run->moved_imported + run->moved_counterfeit + run->move_failures > 0) {
    log_info(LOG_CMD, "UPGRADE: moved %d files to Imported, %d to Counterfeit from %s", run->moved_imported,
             run->moved_counterfeit, folder);
    if (run->move_failures > 0)
      log_warn(LOG_CMD, "UPGRADE: %d files could not be moved and remain in %s (each logged above)",
               run->move_failures, folder);
  }
  int kept = 0, unprocessed = 0, kept_coins = 0;
  std::string examples;
  for (const SourceFile& f : run->files) {
    if (!f.kept) continue;
    ++kept;
    kept_coins += f.coins;
    // Stays at the full coin count for files returned without a surviving journal, since their
    // judged field is not updated.
    unprocessed += std::max(0, f.coins - f.judged);
    if (kept <= kKeptExamples) examples += (kept > 1 ? ", '" : "'") + f.name + "'";
  }
  // Five kept files named a to e give 'a', 'b', 'c', ... (2 more).
  if (kept > kKeptExamples) examples += ", ... (" + std::to_string(kept - kKeptExamples) + " more)";
  if (kept > 0)
    log_warn(LOG_CMD, "UPGRADE: kept %d of %d files in %s for retry \xE2\x80\x94 %d of %d coins in them still unprocessed. "
             "Examples: %s",
             kept, (int)run->files.size(), folder, unprocessed, kept_coins, examples.c_str());
  if (run->parked > 0) {
    log_warn(LOG_CMD,
             "UPGRADE: %d batch(es) PARKED in %s%sIncomplete with retained journals \xE2\x80\x94 boot recovery or "
             "/api/wallets/complete-conversion resolves them; they were NOT judged counterfeit",
             run->parked, folder, "/");
    // Replaces only a success, so the code of a run that stopped early is not hidden by its parked
    // batches.
    if (run->result == RESULT_SUCCESS) run->result = RESULT_CONVERT_INCOMPLETE;
  }
}

void add_counters(Run* run) {
  const UpgradeDriverArgs* a = run->args;
  if (a->converted != nullptr) *a->converted += run->converted;
  if (a->expired != nullptr) *a->expired += run->expired_coins;
  if (a->counterfeit != nullptr) *a->counterfeit += run->counterfeit_coins;
  log_info(LOG_CMD, "UPGRADE: %d legacy converted, %d counterfeit, %d expired from %s", (int)run->converted,
           (int)run->counterfeit_coins, (int)run->expired_coins, run->folder.c_str());
}

CoreResult run_chunks(Run* run) {
  const int total = (int)run->files.size();
  while (run->next_file < total && !run->stopped) {
    CoreResult rc = fill_chunk(run);
    // Nothing of this chunk has been converted yet, and what was already read is wiped after the
    // loop.
    if (rc != RESULT_SUCCESS) {
      run->result = rc;
      break;
    }
    // The chunk is empty when the files just read were all skipped or fully expired; the loop then
    // goes on with the next files.
    if (!run->chunk.empty()) {
      log_info(LOG_CMD, "UPGRADE: chunk of %d legacy coins from files %d-%d", (int)run->chunk.size(),
               run->chunk_first + 1, run->chunk_last + 1);
      char message[160];
      snprintf(message, sizeof message, "Converting legacy coins: 0 of %d in this pass, %d accepted so far",
               (int)run->chunk.size(), (int)run->converted);
      report(*run, run->args->base_percent + run->args->span_percent * run->chunk_first / std::max(1, total),
             message);
      for (int shard_id = 1; shard_id <= 2 && !run->stopped; ++shard_id) run_shard(run, shard_id);
    }
    // Has to wait until both shards are through, since a file not yet done after the first may
    // still be taken up by the second.
    settle_chunk_files(run);
  }
  wipe_coins(&run->chunk);
  return run->result;
}

}  // namespace

CoreResult upgrade_convert_legacy(const UpgradeDriverArgs* args) {
  if (args == nullptr || args->source_folder == nullptr || args->source_folder[0] == '\0' || args->wallet == nullptr ||
      args->wallet[0] == '\0')
    return RESULT_INVALID_PARAM;
  Run run;
  run.args = args;
  CoreResult rc = resolve_folders(&run);
  if (rc != RESULT_SUCCESS) return rc;
  if (args->task_id != nullptr && args->task_id[0] != '\0') {
    snprintf(run.task_id, sizeof run.task_id, "%s", args->task_id);
  } else if ((rc = task_id_generate(run.task_id, sizeof run.task_id)) != RESULT_SUCCESS) {
    return rc;
  }

  // Runs before the listing, so whatever it puts into the folder is part of this run.
  if (args->generation != 2) upgrade_export_stack(run.folder.c_str());
  std::vector<std::string> names;
  rc = folder_list_files(run.folder.c_str(), &names);
  if (rc != RESULT_SUCCESS) return rc;
  // An empty folder is a success that leaves the caller's counters untouched and does not create
  // Imported.
  if (names.empty()) return RESULT_SUCCESS;
  file_io_make_dir(run.imported.c_str(), true);
  try {
    // The three vectors get the same length here and keep it, which makes a file index valid in
    // each of them.
    run.files.resize(names.size());
    run.judged.assign(names.size(), 0);
    run.rejected.assign(names.size(), 0);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  for (size_t i = 0; i < names.size(); ++i) run.files[i].name = std::move(names[i]);

  log_info(LOG_CMD, "UPGRADE: %d files in %s, processing in chunks of up to %d coins", (int)run.files.size(),
           run.folder.c_str(), (int)UPGRADE_CHUNK_COINS);
  report(run, args->base_percent, "Converting legacy coins...");

  // The return value is not used, because log_summary may still turn a success into
  // RESULT_CONVERT_INCOMPLETE; run.result is read after it.
  run_chunks(&run);
  log_summary(&run);
  add_counters(&run);
  return run.result;
}

#ifdef OMBRIX_FAILPOINTS
// run_convert loads the hook for each batch, so a change also takes effect in the middle of a run.
void upgrade_driver_test_set_convert(UpgradeConvertFn fn) { g_test_convert.store(fn); }
#endif
