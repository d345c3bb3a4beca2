#include "coins/leftover_sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/credit_journal.h"
#include "coins/locker_journal.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"

namespace {

constexpr int kTrashNameTries = 1000;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool all_of(const std::string& s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!pred(c)) return false;
  return true;
}

// Splits "<target>.<a>.<b>[.<c>]" off a temporary's name (".tmp" already
// cut): the fs_unique_tmp_name forms (pid, milliseconds, counter) and the
// random-hex forms of the atomic writers (8 or 32 hex digits). Candidates,
// longest target first; the caller takes the first whose file exists, else
// the first.
std::vector<std::string> tmp_targets(const std::string& stem) {
  std::vector<std::string> parts;
  std::string rest = stem;
  std::vector<std::string> out;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.rfind('.');
    if (dot == std::string::npos || dot == 0) break;
    parts.push_back(rest.substr(dot + 1));
    rest.resize(dot);
    const std::string& last = parts.back();
    if (i == 0 && (last.size() == 8 || last.size() == 32) && all_of(last, isxdigit)) out.push_back(rest);
    if (!all_of(last, isdigit)) break;
    if (i >= 1) out.push_back(rest);  // ".<pid>.<ms>" or ".<pid>.<ms>.<n>"
  }
  return out;
}

// Every coin of a coin file. 0; a reader's code otherwise.
CoreResult read_coins(const std::string& path, std::vector<CoinRecord>* coins) {
  coins->clear();
  CoinFileHeader header;
  CoreResult rc = coin_file_read_header(path.c_str(), &header, nullptr, nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  if (header.kind == COIN_FILE_KIND_TYPE10) {
    CoinRecord coin;
    rc = coin_file_read(path.c_str(), &coin);
    if (rc == RESULT_SUCCESS) coins->push_back(coin);
    crypto_wipe(&coin, sizeof coin);
    return rc;
  }
  CoinRecord* records = nullptr;
  size_t count = 0;
  rc = coin_file_read_multi(path.c_str(), &records, &count);
  if (rc == RESULT_SUCCESS) coins->assign(records, records + count);
  coin_records_free(records);
  if (rc == RESULT_SUCCESS && count == 0) return RESULT_CORRUPT_FILE;
  return rc;
}

void wipe(std::vector<CoinRecord>* coins) {
  if (!coins->empty()) crypto_wipe(coins->data(), coins->size() * sizeof(CoinRecord));
  coins->clear();
}

bool needs_key(CoreResult rc) {
  return rc == RESULT_LOCKED || rc == RESULT_KEY_UNCONFIRMED || rc == RESULT_FORMAT_UNSUPPORTED;
}

bool same_coins(const std::vector<CoinRecord>& a, const std::vector<CoinRecord>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].serial_number != b[i].serial_number || a[i].denomination != b[i].denomination ||
        memcmp(a[i].an, b[i].an, sizeof a[i].an) != 0)
      return false;
  return true;
}

bool remove_leftover(const std::string& path, const char* why, LeftoverSweepCounts* counts) {
  if (fs_remove_guarded(path.c_str()) != 0 && errno != ENOENT) {
    log_warn(LOG_CMD, "Leftover sweep: cannot remove %s (%s)", path.c_str(), strerror(errno));
    ++counts->kept;
    return false;
  }
  log_info(LOG_CMD, "Leftover sweep: removed %s (%s)", path.c_str(), why);
  ++counts->removed;
  return true;
}

// Moves a coin that is no provable copy into Trash under the name it was
// written for, " (n)" before the extension when that is taken.
void keep_in_trash(const char* wallet, const std::string& path, const std::string& target,
                   LeftoverSweepCounts* counts) {
  char trash[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_TRASH, trash, sizeof trash) != RESULT_SUCCESS) {
    ++counts->kept;
    return;
  }
  std::string name = fs_basename(target.c_str());
  const size_t dot = name.rfind('.');
  const size_t stem = dot != std::string::npos && dot > 0 ? dot : name.size();
  for (int n = 1; n <= kTrashNameTries; ++n) {
    std::string candidate = n == 1 ? name : name.substr(0, stem) + " (" + std::to_string(n) + ")" + name.substr(stem);
    std::string to = std::string(trash) + "/" + candidate;
    if (to.size() >= WALLET_PATH_SIZE) break;
    if (exists(to)) continue;
    CoreResult rc = wallet_move_path(path.c_str(), to.c_str());
    if (rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN) {
      log_warn(LOG_CMD, "Leftover sweep: %s holds a coin that is not a copy of %s — kept in Trash as %s", path.c_str(),
               target.c_str(), candidate.c_str());
      ++counts->trashed;
      return;
    }
    if (!exists(to)) break;
  }
  log_warn(LOG_CMD, "Leftover sweep: %s could not be moved to Trash; kept", path.c_str());
  ++counts->kept;
}

void sweep_tmp(const char* wallet, const std::string& path, const std::string& target, LeftoverSweepCounts* counts) {
  std::vector<CoinRecord> held;
  CoreResult rc = read_coins(path, &held);
  if (needs_key(rc)) {
    log_info(LOG_CMD, "Leftover sweep: %s cannot be read yet (%d); kept for a later start", path.c_str(), rc);
    ++counts->kept;
    return;
  }
  if (rc != RESULT_SUCCESS) {
    // No whole coin in it: a torn write, or the temporary of a journal or
    // list that was never put in place.
    remove_leftover(path, "holds no whole coin", counts);
    return;
  }
  std::vector<CoinRecord> there;
  rc = file_io_is_file_nofollow(target.c_str()) ? read_coins(target, &there) : RESULT_NOT_FOUND;
  const bool copy = rc == RESULT_SUCCESS && same_coins(held, there);
  wipe(&held);
  wipe(&there);
  if (copy) {
    remove_leftover(path, "a copy of the file beside it", counts);
  } else if (needs_key(rc)) {
    log_info(LOG_CMD, "Leftover sweep: %s cannot be read yet (%d); %s kept", target.c_str(), rc, path.c_str());
    ++counts->kept;
  } else {
    keep_in_trash(wallet, path, target, counts);
  }
}

void sweep_entry(const char* wallet, const std::string& folder, const std::string& name, LeftoverSweepCounts* counts) {
  const std::string path = folder + "/" + name;
  if (!file_io_is_file_nofollow(path.c_str())) return;
  if (str_ends_with(name.c_str(), FS_MOVE_STAGING_SUFFIX)) {
    // Its source is removed only after it was renamed into place.
    remove_leftover(path, "staging copy of an interrupted move", counts);
    return;
  }
  std::string stem = name;
  if (str_ends_with(stem.c_str(), FS_PUBLISH_MARKER_SUFFIX)) {
    stem.resize(stem.size() - strlen(FS_PUBLISH_MARKER_SUFFIX));
    if (file_io_is_file_nofollow((folder + "/" + stem).c_str())) {
      remove_leftover(path, "publish marker beside its source", counts);
      return;
    }
  }
  if (!str_ends_with(stem.c_str(), ".tmp")) return;
  stem.resize(stem.size() - 4);
  if (str_ends_with(stem.c_str(), CREDIT_JOURNAL_EXTENSION)) {
    // A credit journal's rewrite killed before its rename: the journal beside
    // it is the one in force. Alone it is the journal itself and stays.
    if (file_io_is_file_nofollow((folder + "/" + stem).c_str()))
      remove_leftover(path, "stale temporary of a credit journal", counts);
    return;
  }
  const std::vector<std::string> targets = tmp_targets(stem);
  if (targets.empty()) return;
  std::string target = folder + "/" + targets.front();
  for (const std::string& t : targets)
    if (exists(folder + "/" + t)) {
      target = folder + "/" + t;
      break;
    }
  sweep_tmp(wallet, path, target, counts);
}

void sweep_folder(const char* wallet, const std::string& folder, LeftoverSweepCounts* counts) {
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (str_ends_with(name.c_str(), ".tmp") || str_ends_with(name.c_str(), FS_PUBLISH_MARKER_SUFFIX) ||
        str_ends_with(name.c_str(), FS_MOVE_STAGING_SUFFIX))
      names.push_back(name);
  }
  closedir(d);
  // Markers first: a marker's source may be a temporary of this folder.
  std::stable_partition(names.begin(), names.end(),
                        [](const std::string& n) { return !str_ends_with(n.c_str(), ".tmp"); });
  for (const std::string& name : names) sweep_entry(wallet, folder, name, counts);
}

}  // namespace

namespace {

// Every coin file of a folder, read (files that cannot be read are skipped).
struct FolderFile {
  std::string path;
  std::vector<CoinRecord> coins;
  bool plaintext = false;
};
std::vector<FolderFile> read_folder(const char* wallet, int index) {
  std::vector<FolderFile> out;
  char folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, index, folder, sizeof folder) != RESULT_SUCCESS) return out;
  DIR* d = opendir(folder);
  if (d == nullptr) return out;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.' && coin_file_name_is_bin(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& name : names) {
    FolderFile f;
    f.path = std::string(folder) + "/" + name;
    if (!file_io_is_file_nofollow(f.path.c_str())) continue;
    CoinFileHeader header;
    if (coin_file_read_header(f.path.c_str(), &header, nullptr, nullptr) != RESULT_SUCCESS) continue;
    f.plaintext = header.kind != COIN_FILE_KIND_TYPE10;
    if (read_coins(f.path, &f.coins) == RESULT_SUCCESS) out.push_back(std::move(f));
  }
  return out;
}

void wipe_files(std::vector<FolderFile>* files) {
  for (FolderFile& f : *files) wipe(&f.coins);
}

// The wallet holds this coin (denomination and serial number) in one of
// `files` under numbers that differ from the coin's.
bool held_with_other_numbers(const CoinRecord& coin, const std::vector<FolderFile>& files) {
  for (const FolderFile& f : files)
    for (const CoinRecord& h : f.coins)
      if (h.serial_number == coin.serial_number && h.denomination == coin.denomination &&
          memcmp(h.an, coin.an, sizeof h.an) != 0)
        return true;
  return false;
}

// Asks the nodes (DetectHash: no number travels) about each file's one coin:
// true where 13 or more nodes answered that they hold other numbers for it.
// Nodes that did not answer are no answer; a failed run decides nothing.
std::vector<bool> dead_on_the_nodes(const std::vector<FolderFile*>& files) {
  std::vector<bool> dead(files.size(), false);
  if (files.empty()) return dead;
  std::vector<CoinRecord> records(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    memset(&records[i], 0, sizeof records[i]);  // every status untried: this run alone counts
    records[i].denomination = files[i]->coins[0].denomination;
    records[i].serial_number = files[i]->coins[0].serial_number;
    memcpy(records[i].an, files[i]->coins[0].an, sizeof records[i].an);
  }
  std::vector<DetectCoinResult> results(files.size());
  for (size_t start = 0; start < files.size(); start += DETECT_HASH_MAX_COINS) {
    const size_t n = std::min(files.size() - start, (size_t)DETECT_HASH_MAX_COINS);
    DetectSummary summary;
    const CoreResult rc = detect_hash_execute(records.data() + start, (int)n, &summary, results.data() + start, nullptr);
    if (rc != RESULT_SUCCESS) {
      log_warn(LOG_CMD, "Leftover sweep: cannot ask the nodes about %zu Trash copies (%d); kept", n, rc);
      continue;
    }
    for (size_t i = start; i < start + n; ++i) {
      int refused = 0;
      for (int node = 0; node < COIN_NODE_COUNT; ++node) {
        const uint8_t st = results[i].node_status[node];
        refused += coin_node_status_outcome(st) == COIN_OUTCOME_SUCCESS &&
                   coin_node_status_verdict(st) == COIN_VERDICT_FAILED;
      }
      dead[i] = refused >= COIN_NODE_QUORUM;  // definite refusals: the numbers are dead
    }
  }
  crypto_wipe(records.data(), records.size() * sizeof(CoinRecord));
  return dead;
}

}  // namespace

void leftover_settle_trash(const char* wallet, LeftoverSweepCounts* counts) {
  LeftoverSweepCounts local{};
  LeftoverSweepCounts* c = counts != nullptr ? counts : &local;
  if (wallet == nullptr || wallet[0] == '\0') return;
  std::vector<FolderFile> trash = read_folder(wallet, WALLET_FOLDER_TRASH);
  if (trash.empty()) return;
  // Where the wallet holds its coins, and the archive of the coins it
  // exported (their output file holds them).
  std::vector<FolderFile> owned, exported;
  for (int index : {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_GRADE}) {
    std::vector<FolderFile> part = read_folder(wallet, index);
    for (FolderFile& f : part) owned.push_back(std::move(f));
  }
  exported = read_folder(wallet, WALLET_FOLDER_EXPORTED);
  std::vector<FolderFile*> rest, others;
  for (FolderFile& t : trash) {
    bool twin = false;
    for (const std::vector<FolderFile>* set : {&owned, &exported})
      for (const FolderFile& h : *set) twin = twin || same_coins(t.coins, h.coins);
    if (twin) {
      remove_leftover(t.path, "a copy of a coin the wallet holds or exported", c);
    } else if (t.coins.size() == 1 && held_with_other_numbers(t.coins[0], owned)) {
      others.push_back(&t);
    } else {
      rest.push_back(&t);
    }
  }
  // A copy of a coin the wallet holds under other numbers is dead once 13
  // nodes say its numbers are not theirs; short of that it stays.
  const std::vector<bool> dead = dead_on_the_nodes(others);
  for (size_t i = 0; i < others.size(); ++i) {
    if (dead[i])
      remove_leftover(others[i]->path, "a dead copy of a coin the wallet holds under other numbers", c);
    else
      rest.push_back(others[i]);
  }
  // Sealing needs the session; without it plaintext coins wait for a later start.
  if (t10_wallet_has_encrypted_files() && t10_session_is_confirmed())
    for (FolderFile* t : rest) {
      if (!t->plaintext || t->coins.size() != 1) continue;
      const CoreResult rc = coin_file_save(t->path.c_str(), &t->coins[0]);
      if (rc == RESULT_SUCCESS) {
        log_info(LOG_CMD, "Leftover sweep: sealed plaintext Trash coin %s", t->path.c_str());
      } else {
        log_warn(LOG_CMD, "Leftover sweep: could not seal Trash coin %s (%d); kept", t->path.c_str(), rc);
        ++c->kept;
      }
    }
  wipe_files(&trash);
  wipe_files(&owned);
  wipe_files(&exported);
}

void leftover_sweep_wallet(const char* wallet, LeftoverSweepCounts* counts) {
  LeftoverSweepCounts local{};
  LeftoverSweepCounts* c = counts != nullptr ? counts : &local;
  if (wallet == nullptr || wallet[0] == '\0') return;
  sweep_folder(wallet, wallet, c);
  sweep_folder(wallet, std::string(wallet) + "/" RECOVERY_FOLDER_NAME, c);
  for (int i = 0; i < WALLET_FOLDER_COUNT; ++i) {
    // Import holds what the user put there, under names of the user's choice.
    if (i == WALLET_FOLDER_IMPORT || i == WALLET_FOLDER_IMPORT_TKV1 || i == WALLET_FOLDER_IMPORT_TKV2) continue;
    char folder[WALLET_PATH_SIZE];
    if (wallet_folder_path(wallet, i, folder, sizeof folder) == RESULT_SUCCESS) sweep_folder(wallet, folder, c);
  }
}
