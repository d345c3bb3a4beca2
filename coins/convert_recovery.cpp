#include "coins/convert_recovery.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_import.h"
#include "coins/convert_cmd.h"
#include "coins/convert_credit.h"
#include "coins/convert_journal.h"
#include "coins/credit_journal.h"
#include "coins/deposit.h"
#include "coins/grading.h"
#include "coins/key_coin.h"
#include "coins/recovery_pending.h"
#include "coins/session_check.h"
#include "coins/t10_session.h"
#include "coins/upgrade_util.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = CONVERT_NODE_COUNT;
constexpr int kMaxSources = (int)CONVERT_JOURNAL_MAX_LEGACY;
constexpr uint8_t kStatusMixed = 243;
constexpr size_t kFirstSerialRoom = 2048;
constexpr const char* kRecoveryFolder = "Recovery";
constexpr const char* kIncomplete = "Incomplete";
constexpr const char* kCreditTmp = CREDIT_JOURNAL_EXTENSION CREDIT_JOURNAL_TMP_SUFFIX;  // ".cjournal.tmp"

// ---------------------------------------------------------------------------
// Names and folders

std::string recovery_folder(const char* wallet) { return std::string(wallet) + "/" + kRecoveryFolder; }

// Entry names of a folder ("." and ".." left out), sorted for a stable order.
std::vector<std::string> list_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A conversion journal's name: at least four characters ending ".bin".
bool is_convert_journal(const std::string& name, bool any_case) {
  return name[0] != '.' && name.size() >= 4 &&
         (any_case ? str_ends_with_nocase : str_ends_with)(name.c_str(), CONVERT_JOURNAL_EXTENSION);
}

// Credit journals: "<id>.cjournal", or "<id>.cjournal.tmp" when no
// "<id>.cjournal" stands beside it (then it is the journal).
bool is_credit_journal(const std::string& folder, const std::string& name) {
  if (name.size() >= strlen(kCreditTmp) && str_ends_with_nocase(name.c_str(), kCreditTmp))
    return !file_io_exists((folder + "/" + name.substr(0, name.size() - strlen(CREDIT_JOURNAL_TMP_SUFFIX))).c_str());
  return name.size() >= strlen(CREDIT_JOURNAL_EXTENSION) &&
         str_ends_with_nocase(name.c_str(), CREDIT_JOURNAL_EXTENSION);
}

// The id a journal is named by: its name without ".bin", ".cjournal" or
// ".cjournal.tmp".
std::string journal_id(const std::string& name) {
  for (const char* ext : {kCreditTmp, CREDIT_JOURNAL_EXTENSION, CONVERT_JOURNAL_EXTENSION})
    if (str_ends_with_nocase(name.c_str(), ext)) return name.substr(0, name.size() - strlen(ext));
  return name;
}

// The first four bytes of a file, "" when it has fewer.
std::string file_magic(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  char magic[4];
  const size_t n = fread(magic, 1, sizeof magic, f);
  fclose(f);
  return n == sizeof magic ? std::string(magic, sizeof magic) : "";
}

bool is_credit_magic(const std::string& magic) {
  return magic == CREDIT_JOURNAL_MAGIC || magic == CREDIT_JOURNAL_SEALED_MAGIC;
}

// "<wallet>/Import/TKv<generation>/Incomplete/<id>".
std::string staged_folder(const char* wallet, int generation, const std::string& id) {
  char base[WALLET_PATH_SIZE];
  const int index = generation == 1 ? WALLET_FOLDER_IMPORT_TKV1 : WALLET_FOLDER_IMPORT_TKV2;
  if (wallet_folder_path(wallet, index, base, sizeof base) != RESULT_SUCCESS) return "";
  return std::string(base) + "/" + kIncomplete + "/" + id;
}

// Moves one consumed source file into Imported under its name (never over
// another file). True when it is there.
bool retire_source(const char* wallet, const std::string& path) {
  char imported[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_IMPORTED, imported, sizeof imported) != RESULT_SUCCESS) return false;
  file_io_make_dir(imported, true);
  const std::string to = std::string(imported) + "/" + fs_basename(path.c_str());
  const CoreResult rc = wallet_move_path(path.c_str(), to.c_str());
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_warn(LOG_CMD, "Convert recovery: could not retire source file %s (error %d); left in place", path.c_str(), rc);
    return false;
  }
  return true;
}

// Retires every entry of the staged folders of `id` (both generations) into
// Imported and removes the emptied folders. Answers the files moved.
int retire_staged_folders(const char* wallet, const std::string& id) {
  int total = 0;
  for (int generation = 1; generation <= 2; ++generation) {
    const std::string folder = staged_folder(wallet, generation, id);
    if (folder.empty() || !file_io_is_dir(folder.c_str())) continue;
    int moved = 0;
    for (const std::string& name : list_names(folder))
      if (name[0] != '.' && retire_source(wallet, folder + "/" + name)) ++moved;
    rmdir(folder.c_str());  // only when emptied
    if (moved > 0)
      log_info(LOG_CMD, "Convert recovery: retired %d consumed source file(s) from %s Incomplete/%s to Imported", moved,
               generation == 1 ? "TKv1" : "TKv2", id.c_str());
    total += moved;
  }
  return total;
}

// ---------------------------------------------------------------------------
// Journals and notes

struct LoadedJournal {
  CoinRecord* notes = nullptr;
  int note_count = 0;
  uint8_t values[kNodes][CONVERT_VALUE_SIZE] = {};
  LegacyCoin* sources = nullptr;
  int source_count = 0;
  uint8_t generation = 0;

  ~LoadedJournal() {
    convert_new_coins_free(notes, note_count);
    legacy_coins_free(sources, (size_t)source_count);
    crypto_wipe(values, sizeof values);
  }
  CoreResult load(const std::string& path) {
    return convert_journal_load(path.c_str(), &notes, &note_count, values, &sources, &source_count, &generation);
  }
};

// The notes' numbers from the journal's values: every node counted authentic
// for the derivation, statuses cleared afterwards for the nodes to fill.
void derive_notes(LoadedJournal* j) {
  for (int i = 0; i < j->note_count; ++i)
    memset(j->notes[i].node_status, COIN_NODE_STATUS_AUTHENTIC_UNTRIED, sizeof j->notes[i].node_status);
  convert_derive_new_ans(j->notes, j->note_count, j->values);
  for (int i = 0; i < j->note_count; ++i) coin_node_status_clear(&j->notes[i]);
}

// Asks the nodes after the notes: Detect under the wallet's key coin, else
// DetectHash (no number leaves the wallet). Each note's statuses become the
// run's. `no_key_line` (optional) is logged when there is no key coin.
CoreResult detect_notes(const char* wallet, CoinRecord* notes, int count, const char* no_key_line, bool* keyed_out,
                        DetectSummary* total) {
  memset(total, 0, sizeof *total);
  EncryptionKeyCoin key;
  const CoreResult key_rc = encryption_key_get_in_wallet(wallet, 0, &key);
  const bool keyed = key_rc == RESULT_SUCCESS && key.found;
  *keyed_out = keyed;
  if (!keyed && no_key_line != nullptr) log_info(LOG_CMD, "%s", no_key_line);
  const EncKey enc = {&key, 1, nullptr, 0};
  const int chunk = keyed ? DETECT_MAX_COINS : DETECT_HASH_MAX_COINS;
  std::vector<DetectCoinResult> results;
  CoreResult rc = RESULT_SUCCESS;
  try {
    results.resize((size_t)std::min(count, chunk));
  } catch (const std::bad_alloc&) {
    rc = RESULT_MEMORY_ERROR;
  }
  for (int at = 0; rc == RESULT_SUCCESS && at < count; at += chunk) {
    const int n = std::min(chunk, count - at);
    DetectSummary part;
    memset(&part, 0, sizeof part);
    rc = keyed ? detect_execute(&enc, notes + at, n, &part, results.data())
               : detect_hash_execute(notes + at, n, &part, results.data(), nullptr);
    if (rc != RESULT_SUCCESS) break;
    for (int i = 0; i < n; ++i) memcpy(notes[at + i].node_status, results[(size_t)i].node_status, kNodes);
    total->coin_count += part.coin_count;
    total->authentic += part.authentic;
    total->fracked += part.fracked;
    total->counterfeit += part.counterfeit;
    total->errors = std::max(total->errors, part.errors);
  }
  encryption_key_result_clear(&key);
  return rc;
}

int nodes_holding(const CoinRecord& note) {
  int n = 0;
  for (int i = 0; i < kNodes; ++i) n += note.node_status[i] == COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
  return n;
}

// The fewest nodes holding any one note (0 without notes).
int weakest_note(const CoinRecord* notes, int count) {
  if (count <= 0) return 0;
  int weakest = kNodes;
  for (int i = 0; i < count; ++i) weakest = std::min(weakest, nodes_holding(notes[i]));
  return weakest;
}

// A node answered for every note (authentic or failed, not an error).
bool node_definite(const CoinRecord* notes, int count, int node) {
  for (int i = 0; i < count; ++i) {
    const uint8_t s = notes[i].node_status[node];
    if (s != COIN_NODE_STATUS_AUTHENTIC_SUCCESS && s != COIN_NODE_STATUS_FAILED_SUCCESS) return false;
  }
  return count > 0;
}

int definite_nodes(const CoinRecord* notes, int count) {
  int n = 0;
  for (int i = 0; i < kNodes; ++i) n += node_definite(notes, count, i);
  return n;
}

bool node_holds_all(const CoinRecord* notes, int count, int node) {
  for (int i = 0; i < count; ++i)
    if (notes[i].node_status[node] != COIN_NODE_STATUS_AUTHENTIC_SUCCESS) return false;
  return count > 0;
}

// Grades the wallet's Grade folder, Limbo coins keeping their Pending copy.
CoreResult grade_wallet(const char* wallet, GradeCounts* counts) {
  GradeContext g;
  memset(&g, 0, sizeof g);
  g.wallet_path = wallet;
  g.keep_pending_for_limbo = 1;
  memset(counts, 0, sizeof *counts);
  return grade_folder(&g, counts);
}

// Journal `id`'s notes written to Grade (answered: the write's result) and,
// once written, the wallet graded into *counts (*grade_rc: that result).
CoreResult write_notes_and_grade(const char* wallet, const std::string& id, const LoadedJournal& j, GradeCounts* counts,
                                 CoreResult* grade_rc) {
  const GradeTarget target = {wallet, id.c_str()};
  const CoreResult rc = grade_write_new_coins_gated(j.notes, j.note_count, &target);
  if (rc == RESULT_SUCCESS) *grade_rc = grade_wallet(wallet, counts);
  return rc;
}

// ---------------------------------------------------------------------------
// Completion steps

// The legacy coins of one journalled batch and the files they came from.
struct SourceBatch {
  std::vector<LegacyCoin> coins;
  std::vector<std::string> files;
  std::string folder;
  uint8_t shard = 0;

  ~SourceBatch() {
    if (!coins.empty()) crypto_wipe(coins.data(), coins.size() * sizeof(LegacyCoin));
  }
};

bool folder_has_files(const std::string& folder) {
  for (const std::string& name : list_names(folder))
    if (name[0] != '.') return true;
  return false;
}

// Reads the staged folder of the journal (TKv2's when it holds any file,
// else TKv1's). RESULT_NOT_FOUND nothing there; RESULT_INVALID_PARAM more than
// one batch or mixed shards; a reader's code for a file it cannot parse.
CoreResult read_staged_batch(const char* wallet, const std::string& id, SourceBatch* out) {
  out->folder = staged_folder(wallet, 2, id);
  if (out->folder.empty() || !folder_has_files(out->folder)) out->folder = staged_folder(wallet, 1, id);
  if (out->folder.empty()) return RESULT_NOT_FOUND;
  for (const std::string& name : list_names(out->folder)) {
    const size_t dot = name.rfind('.');
    if (name[0] == '.' || dot == std::string::npos) continue;
    const std::string path = out->folder + "/" + name;
    const char* ext = name.c_str() + dot;
    LegacyCoin* coins = nullptr;
    size_t count = 0;
    CoreResult rc;
    if (strcasecmp(ext, ".bin") == 0)
      rc = import_read_tkv2_file(path.c_str(), &coins, &count);
    else if (strcasecmp(ext, ".stack") == 0)
      rc = import_read_stack_file(path.c_str(), &coins, &count);
    else
      continue;
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Completion: cannot parse source file %s (error %d)", path.c_str(), rc);
      return rc;
    }
    const bool fits = out->coins.size() + count <= (size_t)kMaxSources;
    if (fits) out->coins.insert(out->coins.end(), coins, coins + count);
    const size_t total = out->coins.size() + (fits ? 0 : count);
    legacy_coins_free(coins, count);
    if (!fits) {
      log_error(LOG_CMD,
                "Completion: source folder %s exceeds one batch (%d coins > %d) \xE2\x80\x94 it must hold exactly "
                "one journalled batch",
                out->folder.c_str(), (int)total, kMaxSources);
      return RESULT_INVALID_PARAM;
    }
    out->files.push_back(path);
  }
  if (out->coins.empty()) return RESULT_NOT_FOUND;
  out->shard = out->coins[0].generation;
  for (size_t i = 1; i < out->coins.size(); ++i)
    if (out->coins[i].generation != out->shard) {
      log_error(LOG_CMD, "Completion: mixed shards in %s (coin %d shard %d vs %d)", out->folder.c_str(), (int)i,
                out->coins[i].generation, out->shard);
      return RESULT_INVALID_PARAM;
    }
  return RESULT_SUCCESS;
}

// The sources of the switch: the staged batch, else the ones the journal
// embeds. The staged batch's error when neither is usable.
CoreResult choose_sources(const char* wallet, const std::string& id, const LoadedJournal& j, SourceBatch* batch) {
  const CoreResult rc = read_staged_batch(wallet, id, batch);
  if (rc == RESULT_SUCCESS) return rc;
  batch->coins.clear();
  batch->files.clear();
  if (j.source_count > 0) {
    log_info(
        LOG_CMD,
        "Completion: no staged folder (%s, error %d) \xE2\x80\x94 using %d source coins embedded in the v2 journal",
        batch->folder.c_str(), rc, j.source_count);
    batch->coins.assign(j.sources, j.sources + j.source_count);
    batch->shard = j.generation;
    return RESULT_SUCCESS;
  }
  log_error(LOG_CMD, "Completion: no usable source batch in %s (error %d) \xE2\x80\x94 journal retained",
            batch->folder.c_str(), rc);
  return rc;
}

void set_node(CoinRecord* notes, int count, int node, uint8_t status) {
  for (int i = 0; i < count; ++i) notes[i].node_status[node] = status;
}

// One node's answer to the re-sent switch, written into the notes' statuses.
void judge_completion_reply(int node, const NodeResult& r, int source_count, CoinRecord* notes, int note_count) {
  if (!r.answered) {
    log_warn(LOG_CMD, "Completion KALDU %2d: transport failed", node);
    set_node(notes, note_count, node, COIN_NODE_STATUS_UNKNOWN_NET_ERROR);
    return;
  }
  const uint8_t* body = r.response_held ? r.response.body : nullptr;
  const size_t len = body != nullptr ? r.response.body_len : 0;
  const size_t expected = 2 + ((size_t)source_count + 7) / 8;
  if (!(kaldu_status_is_success(r.status) || r.status == kStatusMixed) || len < expected) {
    log_warn(LOG_CMD, "Completion KALDU %2d: refused with status %d (%s)", node, r.status, kaldu_status_name(r.status));
    set_node(notes, note_count, node, COIN_NODE_STATUS_FAILED_SUCCESS);
    return;
  }
  const int minted = be_get16(body);
  if (minted > note_count) {
    log_info(LOG_CMD, "Completion KALDU %2d: status %d, %d of %d targets minted%s", node, r.status, 0, note_count, "");
    set_node(notes, note_count, node, COIN_NODE_STATUS_FAILED_SUCCESS);
    return;
  }
  log_info(LOG_CMD, "Completion KALDU %2d: status %d, %d of %d targets minted%s", node, r.status, minted, note_count,
           "");
  for (int i = 0; i < note_count; ++i)
    notes[i].node_status[node] = i < minted ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
}

// Sends 10/175 to every node that does not hold all notes yet, under the
// wallet's key coin. RESULT_NOT_FOUND without one (nothing sent).
CoreResult resend_switch(const char* wallet, const SourceBatch& batch, LoadedJournal* j, const bool done[kNodes],
                         bool keyed) {
  bool any = false;
  for (int n = 0; n < kNodes; ++n) any |= !done[n];
  if (!any) return RESULT_SUCCESS;
  if (!keyed) {
    log_warn(LOG_CMD, "Completion: no encryption key \xE2\x80\x94 nothing sent, journal retained");
    return RESULT_NOT_FOUND;
  }
  uint32_t session_id = 0;
  while (session_id == 0) {
    const CoreResult rc = crypto_random_bytes(&session_id, sizeof session_id);
    if (rc != RESULT_SUCCESS) return rc;
  }
  ExecutorOptions options;
  executor_options_init(&options);
  options.header_version = 1;
  options.header_byte3 = batch.shard;
  options.transport = core_transport();
  options.timeout_ms = convert_switch_timeout_ms((int)batch.coins.size());
  const ConvertContext context = {wallet, "", 0, nullptr};
  CoreResult rc = conversion_encryption_setup(&context, &options, "Completion");
  if (rc != RESULT_SUCCESS) return rc;
  if (options.transport == nullptr) {
    executor_options_refuse_encryption(&options);
    log_error(LOG_CMD, "Completion: transport not initialized");
    return RESULT_NETWORK_ERROR;
  }
  ConvertSwitchBody body = {
      batch.coins.data(), (int)batch.coins.size(), j->notes, j->note_count, batch.shard, session_id, j->values};
  for (int n = 0; n < kNodes; ++n) {
    if (done[n]) continue;
    uint8_t* buffer = nullptr;
    size_t length = 0;
    if (switch_shard_build_body(n, &buffer, &length, &body) != RESULT_SUCCESS) break;
    NodeResult result;
    executor_result_init(&result);
    executor_run_single_buffers(n, CONVERT_GROUP, CONVERT_CMD_SWITCH, &buffer, length, &options, &result);
    free(buffer);  // kept only when the run refused it
    judge_completion_reply(n, result, (int)batch.coins.size(), j->notes, j->note_count);
    executor_result_release(&result);
  }
  executor_options_refuse_encryption(&options);  // wipes the key copies
  return RESULT_SUCCESS;
}

CoreResult completion(const char* wallet, const char* journal_path) {
  if (wallet == nullptr || journal_path == nullptr || !file_io_is_dir(wallet) || !file_io_is_file(journal_path))
    return RESULT_INVALID_PARAM;
  const std::string id = journal_id(fs_basename(journal_path));
  LoadedJournal j;
  CoreResult rc = j.load(journal_path);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Completion: unreadable journal %s (error %d)", journal_path, rc);
    return rc;
  }
  derive_notes(&j);
  bool keyed = false;
  DetectSummary summary;
  rc = detect_notes(wallet, j.notes, j.note_count, nullptr, &keyed, &summary);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Completion: detect failed (error %d) for %s \xE2\x80\x94 nothing sent, journal retained", rc,
             journal_path);
    return rc;
  }
  // Which nodes lack the notes is known only from 13 definite answers.
  const int definite = definite_nodes(j.notes, j.note_count);
  if (definite < COIN_NODE_QUORUM) {
    log_warn(
        LOG_CMD,
        "Completion: only %d KALDU answered for %s (< %d) \xE2\x80\x94 nothing sent, journal and sources RETAINED; "
        "will retry",
        definite, journal_path, (int)COIN_NODE_QUORUM);
    return RESULT_RECOVERY_PENDING;
  }
  bool done[kNodes];
  for (int n = 0; n < kNodes; ++n) done[n] = node_holds_all(j.notes, j.note_count, n);

  SourceBatch batch;
  rc = choose_sources(wallet, id, j, &batch);
  if (rc != RESULT_SUCCESS) return rc;
  log_info(LOG_CMD, "Completion: journal %s \xE2\x80\x94 %d notes, %d source coins (shard %d), %s mode", id.c_str(),
           j.note_count, (int)batch.coins.size(), batch.shard, "live");
  rc = resend_switch(wallet, batch, &j, done, keyed);
  if (rc != RESULT_SUCCESS) return rc;

  const int weakest = weakest_note(j.notes, j.note_count);
  if (weakest < COIN_NODE_QUORUM) {
    log_warn(LOG_CMD,
             "Completion: weakest note at %d/25 (< %d) \xE2\x80\x94 journal and sources RETAINED; run again after the "
             "refusing KALDU recover, or escalate",
             weakest, (int)COIN_NODE_QUORUM);
    return RESULT_RECOVERY_PENDING;
  }
  GradeCounts counts;
  CoreResult graded = RESULT_SUCCESS;
  rc = write_notes_and_grade(wallet, id, j, &counts, &graded);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Completion: switch landed but writing notes failed (error %d) \xE2\x80\x94 journal RETAINED",
              rc);
    return rc;
  }
  if (graded != RESULT_SUCCESS) log_warn(LOG_CMD, "Completion: grade failed (error %d); notes are in Grade/", graded);
  int moved = 0;
  for (const std::string& file : batch.files) moved += retire_source(wallet, file);
  if (!batch.files.empty()) rmdir(batch.folder.c_str());  // only when emptied
  log_info(LOG_CMD, "Completion: moved %d of %d consumed source files to Imported", moved, (int)batch.files.size());
  convert_journal_delete(wallet, id.c_str());
  log_info(LOG_CMD, "Completion: switch landed \xE2\x80\x94 weakest note %d/25, %d notes graded, journal %s deleted",
           weakest, j.note_count, id.c_str());
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Recovery pass steps

struct PassCounts {
  int journals = 0;
  int resolved = 0;
  int returned = 0;
};

// Step a: an encrypted wallet waits for a confirmed session.
bool wallet_ready(const char* wallet) {
  bool type10 = false;
  if (wallet_has_type10_files(wallet, &type10) != RESULT_SUCCESS) return false;
  if (type10 && !t10_session_is_confirmed()) {
    log_info(LOG_CMD, "Convert recovery: encrypted wallet deferred until unlock");
    return false;
  }
  return true;
}

// Step c: a plain journal is sealed once the session can.
bool seal_plain_journal(const char* wallet, const std::string& id, const std::string& path, const LoadedJournal& j) {
  if (file_magic(path) == CONVERT_JOURNAL_SEALED_MAGIC || !t10_session_is_confirmed()) return true;
  const CoreResult rc = convert_journal_save(j.notes, j.note_count, j.values, wallet, id.c_str(), j.sources,
                                             j.source_count, j.generation);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Convert recovery: could not seal plain journal %s (error %d) \xE2\x80\x94 left in place",
             id.c_str(), rc);
    return false;
  }
  return true;
}

// Step f: the switch landed. Notes to Grade, graded, sources retired,
// journal deleted.
bool finish_landed(const char* wallet, const std::string& id, const LoadedJournal& j, PassCounts* counts) {
  GradeCounts graded;
  CoreResult rc = RESULT_SUCCESS;
  const CoreResult written = write_notes_and_grade(wallet, id, j, &graded, &rc);
  if (written != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Convert recovery: could not write recovered coins (error %d) \xE2\x80\x94 journal RETAINED",
              written);
    return false;
  }
  if (rc == RESULT_SUCCESS) {
    log_info(LOG_CMD, "Convert recovery: graded bank=%d fracked=%d limbo=%d counterfeit=%d", graded.bank,
             graded.fracked, graded.limbo, graded.counterfeit);
    counts->returned += graded.bank + graded.fracked;
  } else {
    log_warn(LOG_CMD, "Convert recovery: grade failed (error %d); coins are in Grade/", rc);
  }
  retire_staged_folders(wallet, id);
  convert_journal_delete(wallet, id.c_str());
  return true;
}

// Steps a to g for one conversion journal. True when resolved.
bool recover_convert_journal(const char* wallet, const std::string& name, PassCounts* counts) {
  const std::string id = journal_id(name);
  const std::string path = recovery_folder(wallet) + "/" + name;
  if (!wallet_ready(wallet)) return false;
  LoadedJournal j;
  CoreResult rc = j.load(path);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Convert recovery: unreadable journal %s (error %d) \xE2\x80\x94 left in place", name.c_str(),
              rc);
    return false;
  }
  if (!seal_plain_journal(wallet, id, path, j)) return false;
  derive_notes(&j);
  bool keyed = false;
  DetectSummary summary;
  rc = detect_notes(wallet, j.notes, j.note_count, "Convert recovery: no encryption key, detecting unencrypted", &keyed,
                    &summary);
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD,
             "Convert recovery: detect failed (error %d) for %s \xE2\x80\x94 journal RETAINED for a later attempt", rc,
             name.c_str());
    return false;
  }
  log_info(LOG_CMD,
           "Convert recovery: detect on %d coins \xE2\x80\x94 authentic=%d fracked=%d counterfeit=%d errors=%d",
           summary.coin_count, summary.authentic, summary.fracked, summary.counterfeit, summary.errors);
  const int definite = definite_nodes(j.notes, j.note_count);
  if (definite < COIN_NODE_QUORUM) {
    log_warn(LOG_CMD,
             "Convert recovery: only %d KALDU answered for journal %s (< %d) \xE2\x80\x94 journal RETAINED; will retry",
             definite, name.c_str(), (int)COIN_NODE_QUORUM);
    return false;
  }
  const int weakest = weakest_note(j.notes, j.note_count);
  if (weakest >= COIN_NODE_QUORUM) return finish_landed(wallet, id, j, counts);

  log_warn(LOG_CMD,
           "Convert recovery: journal %s has a note at only %d/25 authentic (< %d quorum) \xE2\x80\x94 switch did not "
           "fully land; attempting completion",
           name.c_str(), weakest, (int)COIN_NODE_QUORUM);
  rc = convert_completion_gated(wallet, path.c_str());
  if (rc == RESULT_SUCCESS) return true;
  log_warn(LOG_CMD, "Convert recovery: completion did not land (error %d) \xE2\x80\x94 journal RETAINED", rc);
  return false;
}

// A credit journal may be drained now: encrypted wallets only while the
// session is CONFIRMED, and a plain one there is sealed first.
bool credit_journal_ready(const std::string& path, const std::string& magic) {
  const bool encrypted = credit_journal_sealed_now();
  if ((magic == CREDIT_JOURNAL_SEALED_MAGIC || encrypted) && !t10_session_is_confirmed()) {
    log_info(LOG_CMD, "Convert recovery: encrypted wallet deferred until unlock");
    return false;
  }
  if (magic != CREDIT_JOURNAL_MAGIC || !encrypted) return true;
  CreditTxn txn;
  std::vector<CoinRecord> targets;
  CoreResult rc = credit_journal_read(path.c_str(), &txn, &targets);
  if (rc == RESULT_SUCCESS) rc = credit_journal_save(&txn, path.c_str(), targets.data(), (int)targets.size());
  crypto_wipe(&txn, sizeof txn);
  if (!targets.empty()) crypto_wipe(targets.data(), targets.size() * sizeof(CoinRecord));
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_CMD, "Convert recovery: could not seal plain credit journal %s (error %d) \xE2\x80\x94 left in place",
             path.c_str(), rc);
    return false;
  }
  return true;
}

// True when it is gone.
bool remove_gated(const std::string& path) {
  return wallet_gated([&] {
           return fs_remove_guarded(path.c_str()) == 0 || errno == ENOENT ? RESULT_SUCCESS : RESULT_FILE_ERROR;
         }) == RESULT_SUCCESS;
}

// Puts the staged files of `id` (both generations) back into their legacy
// folder for a later conversion and removes the emptied staging folders.
int return_staged_folders(const char* wallet, const std::string& id) {
  int total = 0;
  for (int generation = 1; generation <= 2; ++generation) {
    const std::string folder = staged_folder(wallet, generation, id);
    if (folder.empty() || !file_io_is_dir(folder.c_str())) continue;
    const std::string source = folder.substr(0, folder.size() - id.size() - strlen(kIncomplete) - 2);
    int moved = 0;
    for (const std::string& name : list_names(folder)) {
      if (name[0] == '.') continue;
      if (upgrade_move_into_folder((folder + "/" + name).c_str(), source.c_str(), name.c_str()) == RESULT_SUCCESS)
        ++moved;
      else
        log_warn(LOG_CMD, "Convert recovery: could not return a staged file of Incomplete/%s; left in place",
                 id.c_str());
    }
    rmdir(folder.c_str());  // only when emptied
    if (moved > 0)
      log_info(LOG_CMD, "Convert recovery: returned %d unconverted source file(s) from %s Incomplete/%s for a later run",
               moved, generation == 1 ? "TKv1" : "TKv2", id.c_str());
    total += moved;
  }
  return total;
}

// "<id>.cjournal.tmp" with no "<id>.cjournal" beside it.
bool is_lone_credit_tmp(const std::string& folder, const std::string& name) {
  return str_ends_with_nocase(name.c_str(), kCreditTmp) && is_credit_journal(folder, name);
}

// A lone ".tmp" that cannot be read as a journal: the first write of a
// session died before its rename. The session publishes its journal (rename
// and folder sync) before its first request, so no node ever saw these ids
// and nothing of the batch happened: the copy goes and the staged files go
// back to their legacy folder for a later run (never to Imported, their coins
// were not converted). Left for the next pass when the copy cannot be removed.
void settle_torn_credit_tmp(const char* wallet, const std::string& folder, const std::string& name) {
  if (!remove_gated(folder + "/" + name)) {
    log_warn(LOG_CMD, "Convert recovery: could not remove a torn credit journal copy; will retry");
    return;
  }
  log_info(LOG_CMD, "Convert recovery: torn credit journal copy of %s removed (never published, nothing sent)",
           journal_id(name).c_str());
  return_staged_folders(wallet, journal_id(name));
}

void remove_obsolete_credit_journal(const char* wallet, const std::string& folder, const std::string& name) {
  const bool lone_tmp = is_lone_credit_tmp(folder, name);
  if (!remove_gated(folder + "/" + name)) return;
  log_info(LOG_CMD, "CONVERT: deleted obsolete convert journal (not CJ3)");
  if (lone_tmp) return_staged_folders(wallet, journal_id(name));
}

// The unexpired coins of a credit session's staged files, both generations.
// False when a staged file cannot be read (its coins may be the session's).
bool read_credit_staged(const char* wallet, const std::string& id, std::vector<LegacyCoin>* out) {
  bool whole = true;
  for (int generation = 1; generation <= 2; ++generation) {
    const std::string folder = staged_folder(wallet, generation, id);
    if (folder.empty() || !file_io_is_dir(folder.c_str())) continue;
    for (const std::string& name : list_names(folder)) {
      if (name[0] == '.') continue;
      const std::string path = folder + "/" + name;
      const int kind = import_detect_file_kind(path.c_str());
      LegacyCoin* coins = nullptr;
      size_t count = 0;
      const CoreResult rc = kind == 1   ? import_read_stack_file(path.c_str(), &coins, &count)
                            : kind == 2 ? import_read_tkv2_file(path.c_str(), &coins, &count)
                                        : RESULT_CORRUPT_FILE;
      if (rc != RESULT_SUCCESS) {
        log_warn(LOG_CMD, "Convert recovery: cannot read staged file %s (error %d)", path.c_str(), rc);
        whole = false;
      }
      for (size_t i = 0; rc == RESULT_SUCCESS && i < count; ++i)
        if (!legacy_coin_is_expired(&coins[i])) out->push_back(coins[i]);
      if (coins != nullptr) legacy_coins_free(coins, count);
    }
  }
  return whole;
}

// Drains every credit journal of the wallet (after its conversion journals);
// a drained one retires its staged folder.
void recover_credit_journals(const char* wallet) {
  const std::string folder = recovery_folder(wallet);
  int found = 0, drained = 0;
  for (const std::string& name : list_names(folder)) {
    const std::string path = folder + "/" + name;
    if (!is_credit_journal(folder, name) || !file_io_is_file_nofollow(path.c_str())) continue;
    const std::string magic = file_magic(path);
    if (!is_credit_magic(magic)) {
      remove_obsolete_credit_journal(wallet, folder, name);
      continue;
    }
    ++found;
    if (!credit_journal_ready(path, magic)) continue;
    const std::string id = journal_id(name);
    const bool lone_tmp = is_lone_credit_tmp(folder, name);
    // Only a transaction the nodes knew consumed its coins: one they never
    // knew gives its staged files back for a later conversion.
    struct Staged {
      const char* wallet;
      const std::string* id;
    } staged{wallet, &id};
    const CreditSettleFn settle = [](void* user, bool never_known) {
      const Staged* s = static_cast<const Staged*>(user);
      if (never_known)
        return_staged_folders(s->wallet, *s->id);
      else
        retire_staged_folders(s->wallet, *s->id);
    };
    // The coins the session handed over, should the nodes not know it.
    std::vector<LegacyCoin> live;
    CreditStagedCoins coins;
    coins.unread = !read_credit_staged(wallet, id, &live);
    coins.coins = live.data();
    coins.count = (int)live.size();
    const CoreResult rc = convert_credit_recover_gated(wallet, path.c_str(), id.c_str(), settle, &staged, &coins);
    if (!live.empty()) crypto_wipe(live.data(), live.size() * sizeof(LegacyCoin));
    if (rc == RESULT_FILE_ERROR && lone_tmp) settle_torn_credit_tmp(wallet, folder, name);
    if (rc != RESULT_SUCCESS) continue;
    ++drained;
  }
  if (found > 0) log_info(LOG_CMD, "Credit convert recovery: %d journal(s) found, %d drained", found, drained);
}

// Ids of the staging folders (both generations) that no conversion or credit
// journal names.
std::vector<std::string> orphan_staged_ids(const char* wallet) {
  std::vector<std::string> ids;
  const std::string journals = recovery_folder(wallet);
  std::vector<std::string> named;
  for (const std::string& name : list_names(journals))
    if (is_convert_journal(name, true) || is_credit_journal(journals, name) ||
        str_ends_with_nocase(name.c_str(), kCreditTmp))
      named.push_back(journal_id(name));
  for (int generation = 1; generation <= 2; ++generation) {
    const std::string folder = staged_folder(wallet, generation, "");
    if (folder.empty() || !file_io_is_dir(folder.c_str())) continue;
    for (const std::string& id : list_names(folder))
      if (id[0] != '.' && file_io_is_dir((folder + id).c_str()) &&
          std::find(named.begin(), named.end(), id) == named.end() &&
          std::find(ids.begin(), ids.end(), id) == ids.end())
        ids.push_back(id);
  }
  return ids;
}

// A conversion stopped after staging its files and before its journal was
// published: no node saw the batch, so the files go back to their legacy
// folder for a later run. Callers hold the pipeline lock, which every
// conversion holds from staging to journal.
void return_orphan_staged_folders(const char* wallet) {
  for (const std::string& id : orphan_staged_ids(wallet)) {
    log_info(LOG_CMD, "Convert recovery: staging folder Incomplete/%s has no journal; returning its files",
             id.c_str());
    return_staged_folders(wallet, id);
  }
}

// Each wallet folder of a root: sub-folders not beginning with ".".
std::vector<std::string> wallets_under(const char* root) {
  std::vector<std::string> out;
  for (const std::string& name : list_names(root)) {
    const std::string path = std::string(root) + "/" + name;
    if (name[0] != '.' && file_io_is_dir(path.c_str())) out.push_back(path);
  }
  return out;
}

// One wallet under the pipeline lock, inside the gate when `gated`.
void recover_locked(const char* wallet, bool gated) {
  coin_pipeline_lock();
  const CoreResult rc = gated ? convert_recover_wallet_gated(wallet) : convert_recover_wallet(wallet);
  if (rc == RESULT_LOCKED || rc == RESULT_CANCELLED)
    log_info(LOG_CMD, "Convert recovery: wallet %s skipped (gate refused, error %d)", wallet, rc);
  coin_pipeline_unlock();
}

}  // namespace

// ---------------------------------------------------------------------------

void convert_recovery_install_hook() {
  // Once confirmed: the check record that confirms this password later without a coin, then the
  // conversions the lock held back.
  t10_set_post_confirm_hook([] {
    session_check_write_all();
    convert_recover_all_wallets();
  });
}

CoreResult convert_recover_wallet(const char* wallet_path) {
  convert_recovery_install_hook();
  if (wallet_path == nullptr || wallet_path[0] == '\0' || !file_io_is_dir(wallet_path)) return RESULT_INVALID_PARAM;
  const std::string folder = recovery_folder(wallet_path);
  if (!file_io_is_dir(folder.c_str())) {
    return_orphan_staged_folders(wallet_path);
    return RESULT_SUCCESS;
  }
  PassCounts counts;
  for (const std::string& name : list_names(folder)) {
    if (!is_convert_journal(name, false) || !file_io_is_file_nofollow((folder + "/" + name).c_str())) continue;
    ++counts.journals;
    if (recover_convert_journal(wallet_path, name, &counts)) ++counts.resolved;
  }
  if (counts.journals > 0)
    log_info(LOG_CMD, "Convert recovery: %d journal(s) found, %d resolved, %d coin(s) returned to Bank/Fracked",
             counts.journals, counts.resolved, counts.returned);
  recover_credit_journals(wallet_path);
  return_orphan_staged_folders(wallet_path);
  return RESULT_SUCCESS;
}

CoreResult convert_recover_wallet_gated(const char* wallet_path) {
  return wallet_gated([&] { return convert_recover_wallet(wallet_path); });
}

void convert_recover_all_wallets() {
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    if (wallet_registry_path_at(i, wallet, sizeof wallet)) recover_locked(wallet, true);
  }
}

CoreResult convert_recover_wallets_under(const char* root) {
  convert_recovery_install_hook();
  if (root == nullptr || root[0] == '\0') return RESULT_INVALID_PARAM;
  for (const std::string& wallet : wallets_under(root)) recover_locked(wallet.c_str(), false);
  return RESULT_SUCCESS;
}

CoreResult convert_recover_root_gated(const char* root) {
  convert_recovery_install_hook();
  if (root == nullptr || root[0] == '\0') return RESULT_INVALID_PARAM;
  // The pipeline lock comes before the gate: each wallet enters it in turn.
  for (const std::string& wallet : wallets_under(root)) recover_locked(wallet.c_str(), true);
  return RESULT_SUCCESS;
}

int convert_recovery_count_under(const char* root) {
  convert_recovery_install_hook();
  if (root == nullptr || root[0] == '\0') return 0;
  int total = 0;
  for (const std::string& wallet : wallets_under(root)) {
    const int c = wallet_recovery_pending_in(wallet.c_str());
    if (c < 0) return -1;
    total += c;
  }
  return total;
}

int convert_recovery_journal_count(const char* wallet_path) {
  if (wallet_path == nullptr || wallet_path[0] == '\0') return 0;
  const std::string folder = recovery_folder(wallet_path);
  int count = 0;
  for (const std::string& name : list_names(folder))
    if ((is_convert_journal(name, false) || is_credit_journal(folder, name)) &&
        file_io_is_file_nofollow((folder + "/" + name).c_str()))
      ++count;
  return count;
}

int convert_recovery_orphan_count(const char* wallet_path) {
  if (wallet_path == nullptr || wallet_path[0] == '\0') return 0;
  return (int)orphan_staged_ids(wallet_path).size();
}

int convert_recovery_pending_in_wallet(const char* wallet_path) {
  if (wallet_path == nullptr || wallet_path[0] == '\0') return 0;
  const std::string folder = recovery_folder(wallet_path);
  int count = 0;
  for (const std::string& name : list_names(folder)) {
    const std::string path = folder + "/" + name;
    if (!file_io_is_file_nofollow(path.c_str())) continue;
    if (is_convert_journal(name, true)) {
      ++count;
    } else if (is_credit_journal(folder, name)) {
      if (is_credit_magic(file_magic(path)))
        ++count;
      else
        remove_obsolete_credit_journal(wallet_path, folder, name);
    }
  }
  return count;
}

CoreResult convert_completion(const char* wallet_path, const char* journal_path) {
  return completion(wallet_path, journal_path);
}

CoreResult convert_completion_gated(const char* wallet_path, const char* journal_path) {
  return wallet_gated([&] { return completion(wallet_path, journal_path); });
}

int convert_journal_source_serials(const char* wallet_path, uint32_t** serials_out) {
  if (serials_out == nullptr) return 0;
  *serials_out = nullptr;
  if (wallet_path == nullptr) return 0;
  const std::string folder = recovery_folder(wallet_path);
  if (!file_io_is_dir(folder.c_str())) return 0;
  uint32_t* serials = nullptr;
  size_t count = 0, room = 0;
  for (const std::string& name : list_names(folder)) {
    if (!is_convert_journal(name, false)) continue;
    LoadedJournal j;
    if (j.load(folder + "/" + name) != RESULT_SUCCESS) continue;
    for (int i = 0; i < j.source_count; ++i) {
      if (count == room) {
        const size_t grown = room == 0 ? kFirstSerialRoom : room * 2;
        uint32_t* bigger = static_cast<uint32_t*>(realloc(serials, grown * sizeof *serials));
        if (bigger == nullptr) break;
        serials = bigger;
        room = grown;
      }
      serials[count++] = j.sources[i].serial_number;
    }
  }
  if (count == 0) {
    free(serials);
    return 0;
  }
  *serials_out = serials;
  return (int)count;
}
