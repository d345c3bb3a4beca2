#include "coins/grading.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/journal_holds.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/coin_record.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

// Trash never receives a file over another: a taken name gets " (n)" before
// its extension, n from 2 up to this.
constexpr int kTrashNameTries = 1000;

// Endings of files the durable-file machinery is writing right now (or left
// behind when killed). They hold coins; the clean-up leaves them alone.
const char* const kInFlightSuffixes[] = {".tmp", FS_PUBLISH_MARKER_SUFFIX, FS_MOVE_STAGING_SUFFIX};

// The four folders a graded coin can go to, in the order stale copies are
// removed.
const int kGradeFolders[] = {WALLET_FOLDER_BANK, WALLET_FOLDER_FRACKED, WALLET_FOLDER_LIMBO, WALLET_FOLDER_COUNTERFEIT};

#ifdef OMBRIX_FAILPOINTS
std::atomic<GradeTestHook> g_before_move{nullptr};
#endif

void before_move(const char* destination) {
#ifdef OMBRIX_FAILPOINTS
  GradeTestHook hook = g_before_move.load();
  if (hook != nullptr) hook(destination);
#else
  (void)destination;
#endif
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return lstat(a.c_str(), &sa) == 0 && lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool in_flight_name(const char* name) {
  for (const char* suffix : kInFlightSuffixes)
    if (str_ends_with(name, suffix)) return true;
  return false;
}

// "<wallet>/<folder>/<name>"; empty when it does not fit.
std::string folder_file(const char* wallet, int folder, const char* name) {
  char folder_path[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, folder, folder_path, sizeof folder_path) != RESULT_SUCCESS) return "";
  std::string path = std::string(folder_path) + "/" + name;
  return path.size() < WALLET_PATH_SIZE ? path : "";
}

// The read codes that mean "no key for this coin yet": the file stays.
bool read_needs_key(CoreResult rc) {
  return rc == RESULT_FORMAT_UNSUPPORTED || rc == RESULT_LOCKED || rc == RESULT_KEY_UNCONFIRMED;
}

// A plaintext coin file with more than one coin (the single-coin reader
// takes its first coin only).
bool is_multi_coin_file(const std::string& path) {
  CoinFileHeader header;
  return coin_file_read_header(path.c_str(), &header, nullptr, nullptr) == RESULT_SUCCESS &&
         header.kind == COIN_FILE_KIND_TKV3 && !header.single_coin;
}

// A link move to a new name that changed nothing (RESULT_FILE_ERROR): a file
// appeared at the target meanwhile (RESULT_BUSY), or this file system cannot
// link and an ordinary move takes the name. Other answers stand.
CoreResult after_refused_link(const std::string& from, const std::string& to, CoreResult rc) {
  if (rc != RESULT_FILE_ERROR) return rc;
  if (file_io_exists_nofollow(to.c_str())) return RESULT_BUSY;
  if (file_io_exists_nofollow(from.c_str())) return fs_move_file(from.c_str(), to.c_str());
  return rc;
}

// Moves a coin file into a grade folder. A file already there is replaced
// only while it still holds what it held when the move began; otherwise RESULT_BUSY
// and nothing moves. A new name is taken without replacing anything. The
// source goes only after the destination is in place.
CoreResult move_into_grade_folder(const std::string& from, const std::string& to) {
  ExactBytesToken expected;
  CoreResult rc = coin_file_dest_snapshot(to.c_str(), &expected);
  if (rc != RESULT_SUCCESS) return rc;
  rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  before_move(to.c_str());
  if (!coin_file_dest_unchanged(to.c_str(), &expected)) {
    rc = RESULT_BUSY;
  } else if (expected.valid) {
    rc = fs_move_file(from.c_str(), to.c_str());
  } else {
    rc = after_refused_link(from, to, fs_link_move_guarded(from.c_str(), to.c_str()));
  }
  wallet_gate_leave();
  return rc;
}

// Moves a file of a wallet folder into Trash without replacing anything
// there: a taken name gets " (n)" before its extension.
CoreResult move_to_trash(const char* wallet, const char* name, int from_folder) {
  std::string from = folder_file(wallet, from_folder, name);
  if (from.empty()) return RESULT_INVALID_PARAM;
  std::string base = folder_file(wallet, WALLET_FOLDER_TRASH, name);
  if (base.empty()) return RESULT_INVALID_PARAM;
  const char* dot = strrchr(name, '.');
  const size_t stem = dot != nullptr && dot != name ? static_cast<size_t>(dot - name) : strlen(name);
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  rc = RESULT_FILE_ERROR;
  for (int n = 1; n <= kTrashNameTries; ++n) {
    std::string to = base;
    if (n > 1) {
      std::string renamed = std::string(name, stem) + " (" + std::to_string(n) + ")" + (name + stem);
      to = folder_file(wallet, WALLET_FOLDER_TRASH, renamed.c_str());
      if (to.empty()) break;
    }
    // A name held by this very file is a killed earlier attempt: the link
    // move finishes it instead of leaving a second name in Trash.
    if (file_io_exists_nofollow(to.c_str()) && !same_file(from, to)) continue;
    rc = fs_link_move_guarded(from.c_str(), to.c_str());
    if (rc != RESULT_FILE_ERROR) break;
    if (file_io_exists_nofollow(to.c_str())) continue;  // taken meanwhile
    // No hard links here: an ordinary move to the name just found free.
    if (file_io_exists_nofollow(from.c_str())) rc = fs_move_file(from.c_str(), to.c_str());
    break;
  }
  wallet_gate_leave();
  return rc;
}

// Everything grading one file found out.
struct Outcome {
  CoinGrade grade;
  int8_t denomination;
  bool trashed;          // went to Trash instead of a grade folder
  bool left;             // stayed in Grade
  bool unpaired;         // a Limbo coin without a Pending copy
  CoreResult uncertain;  // 28 when a move could not be confirmed, else 0
};

void remove_stale_copies(const char* wallet, const char* name, int destination) {
  for (int folder : kGradeFolders) {
    if (folder == destination) continue;
    std::string path = folder_file(wallet, folder, name);
    // Most coins have no other copy: the guarded removal (which resolves the
    // path) only runs for a name that is there.
    if (path.empty() || !file_io_exists_nofollow(path.c_str())) continue;
    if (fs_remove_guarded(path.c_str()) == 0) {
      log_info(LOG_CMD, "Removed duplicate coin from %s: %s", wallet_folder_name(folder), name);
    } else if (errno != ENOENT) {
      log_warn(LOG_CMD, "Failed to remove duplicate %s from %s: %s", name, wallet_folder_name(folder), strerror(errno));
    }
  }
}

// `gate_checked`: the caller entered the gate for the whole batch, so the
// copy goes without a per-file check (which resolves the path each time).
void settle_pending(const char* wallet, const char* name, const GradeContext* context, bool gate_checked,
                    Outcome* out) {
  std::string pending = folder_file(wallet, WALLET_FOLDER_PENDING, name);
  if (pending.empty()) return;
  if (out->grade == COIN_GRADE_LIMBO) {
    // Limbo recovery needs the copy from before the change of ownership.
    if (file_io_exists_nofollow(pending.c_str())) {
      log_debug(LOG_CMD, "Keeping Pending copy for Limbo coin: %s", name);
    } else {
      out->unpaired = true;
      log_warn(LOG_CMD, "Grade: Limbo coin %s has no Pending copy — left in Limbo (unpaired)", name);
    }
    return;
  }
  if (context == nullptr) return;
  const int removed = gate_checked ? remove(pending.c_str()) : fs_remove_guarded(pending.c_str());
  if (removed != 0 && errno != ENOENT)
    log_warn(LOG_CMD, "grade: Failed to remove Pending file %s: %s", name, strerror(errno));
}

// Sends a file of Grade to Trash in place of a grade folder.
void trash_from_grade(const char* wallet, const char* name, Outcome* out) {
  CoreResult rc = move_to_trash(wallet, name, WALLET_FOLDER_GRADE);
  out->trashed = rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN;
  out->left = !out->trashed;
  if (rc == RESULT_DURABILITY_UNCERTAIN) out->uncertain = rc;
}

// A coin of Grade read and graded, waiting for its move.
struct GradeMove {
  std::string name, from, to;
  CoinGrade grade;
  int destination;
};

// Grading one file up to its move: false when it is done with (left in
// Grade or sent to Trash; `out` says which), else true with the move to make.
bool grade_prepare(const char* wallet, const char* name, const JournalHolds& holds, Outcome* out, GradeMove* move) {
  memset(out, 0, sizeof *out);
  std::string from = folder_file(wallet, WALLET_FOLDER_GRADE, name);
  if (from.empty()) {
    out->left = true;
    return false;
  }
  if (is_multi_coin_file(from)) {
    // Its name says nothing about which coin it is, so a file of that name
    // in a grade folder is no copy of it: nothing there is replaced or
    // removed. It goes to Trash whole, like any file that is not one coin.
    log_error(LOG_CMD, "Grade: %s holds several coins, not one — moving to Trash", name);
    trash_from_grade(wallet, name, out);
    return false;
  }
  CoinRecord coin;
  CoreResult rc = coin_file_read(from.c_str(), &coin);
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(&coin, sizeof coin);
    if (read_needs_key(rc)) {
      log_warn(LOG_CMD, "Grade: skipping %s (locked/unconfirmed/unsupported) — leaving file in place", name);
      out->left = true;
      return false;
    }
    log_error(LOG_CMD, "Failed to read coin %s — moving to Trash", name);
    trash_from_grade(wallet, name, out);
    return false;
  }
  out->denomination = coin.denomination;
  if (journal_holds_coin(holds, name, coin.denomination, coin.serial_number)) {
    // Its journal's recovery files it; a copy filed now could be spent and
    // then filed again.
    log_info(LOG_CMD, "Grade: %s waits in Grade while an open journal settles its coin", name);
    crypto_wipe(&coin, sizeof coin);
    out->left = true;
    return false;
  }
  move->grade = coin_grade_from_status(coin.node_status);
  crypto_wipe(&coin, sizeof coin);
  move->destination = coin_grade_folder_index(move->grade);
  move->name = name;
  move->from = from;
  move->to = folder_file(wallet, move->destination, name);
  return true;
}

// Grading one file after its move answered `rc`.
void grade_finish(const char* wallet, const GradeMove& move, CoreResult rc, const GradeContext* context,
                  bool gate_checked, Outcome* out) {
  const char* name = move.name.c_str();
  const CoinGrade grade = move.grade;
  const int destination = move.destination;
  if (rc == RESULT_BUSY || rc == RESULT_LOCKED || rc == RESULT_CANCELLED) {
    // Someone else's file there, or the gate refused: try again next pass.
    log_warn(LOG_CMD, "Grade: %s not moved to %s (%d) — leaving file in place", name, coin_grade_name(grade), rc);
    out->left = true;
    return;
  }
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_error(LOG_CMD, "Failed to move coin %s to %s — moving to Trash", name, wallet_folder_name(destination));
    trash_from_grade(wallet, name, out);
    return;
  }
  out->grade = grade;
  if (rc == RESULT_DURABILITY_UNCERTAIN) {
    // The coin is in its folder but not known to be on disk: keep every
    // other copy for recovery.
    out->uncertain = rc;
    return;
  }
  remove_stale_copies(wallet, name, destination);
  settle_pending(wallet, name, context, gate_checked, out);
}

void grade_one(const char* wallet, const char* name, const GradeContext* context, Outcome* out) {
  GradeMove move;
  if (!grade_prepare(wallet, name, journal_holds_read(wallet), out, &move)) return;
  CoreResult rc = move.to.empty() ? RESULT_INVALID_PARAM : move_into_grade_folder(move.from, move.to);
  grade_finish(wallet, move, rc, context, false, out);
}


// Names of the regular files in a folder, in directory order. False when the
// folder exists but cannot be read; a missing folder is an empty list.
bool list_folder(const std::string& folder, std::vector<std::string>* names, bool* missing) {
  *missing = false;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    *missing = errno == ENOENT;
    return *missing;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    if (entry->d_name[0] == '.') continue;
    if (!file_io_is_file_nofollow((folder + "/" + entry->d_name).c_str())) continue;
    names->push_back(entry->d_name);
  }
  closedir(dir);
  return ok;
}

// One more coin of the grade, and its value (held at the top, never wrapped).
void add_coin(int32_t* count, uint64_t* total, int8_t denomination) {
  ++*count;
  uint64_t units = denom_units(denomination);
  *total = *total > UINT64_MAX - units ? UINT64_MAX : *total + units;
}

void tally_outcome(const Outcome& outcome, GradeCounts* counts) {
  switch (outcome.grade) {
    case COIN_GRADE_BANK:
      add_coin(&counts->bank, &counts->bank_value, outcome.denomination);
      break;
    case COIN_GRADE_FRACKED:
      add_coin(&counts->fracked, &counts->fracked_value, outcome.denomination);
      break;
    case COIN_GRADE_LIMBO:
      add_coin(&counts->limbo, &counts->limbo_value, outcome.denomination);
      break;
    case COIN_GRADE_COUNTERFEIT:
      add_coin(&counts->counterfeit, &counts->counterfeit_value, outcome.denomination);
      break;
    default:
      if (outcome.trashed) ++counts->errors;
      if (outcome.left) ++counts->left_in_grade;
      break;
  }
  if (outcome.unpaired) ++counts->limbo_unpaired;
}

// Moves to Trash what is left in Grade and is not a coin waiting for a key or
// for another task. 28 when a move could not be confirmed.
CoreResult clean_up_grade(const char* wallet, const std::string& grade_folder) {
  std::vector<std::string> names;
  bool missing = false;
  list_folder(grade_folder, &names, &missing);
  int moved = 0;
  CoreResult result = RESULT_SUCCESS;
  for (const std::string& name : names) {
    if (in_flight_name(name.c_str())) continue;
    CoinRecord coin;
    CoreResult rc = coin_file_read((grade_folder + "/" + name).c_str(), &coin);
    crypto_wipe(&coin, sizeof coin);
    if (rc == RESULT_SUCCESS || read_needs_key(rc)) continue;
    rc = move_to_trash(wallet, name.c_str(), WALLET_FOLDER_GRADE);
    if (rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN) ++moved;
    if (rc == RESULT_DURABILITY_UNCERTAIN) {
      result = rc;
      break;
    }
  }
  if (moved > 0) log_warn(LOG_CMD, "Grade cleanup: moved %d residual files from Grade to Trash", moved);
  return result;
}


// Grades many files with their moves batched: the coins whose destination
// is free are linked there together, every new name synced before any
// Grade name goes (fs_link_move_batch); the others move one by one. Each
// outcome is tallied in order; a move that could not be confirmed stops the
// tally there (the files not yet counted stay where the moves left them,
// every copy kept).
CoreResult grade_many(const char* wallet, const std::vector<std::string>& names, const GradeContext* context,
                      GradeCounts* counts) {
  std::vector<GradeMove> moves;
  std::vector<Outcome> outcomes;
  const JournalHolds holds = names.empty() ? JournalHolds{} : journal_holds_read(wallet);
  for (const std::string& name : names) {
    Outcome outcome;
    GradeMove move;
    if (grade_prepare(wallet, name.c_str(), holds, &outcome, &move)) {
      moves.push_back(move);
      outcomes.push_back(outcome);
      continue;
    }
    tally_outcome(outcome, counts);
    if (outcome.uncertain != RESULT_SUCCESS) return outcome.uncertain;
  }
  if (moves.empty()) return RESULT_SUCCESS;

  // Answers of the batched moves; the others are made below, one by one.
  std::vector<CoreResult> rcs(moves.size(), RESULT_FILE_ERROR);
  std::vector<bool> in_batch(moves.size(), false);
  CoreResult gate = wallet_gate_enter_shared(nullptr);
  if (gate == RESULT_SUCCESS) {
    std::vector<const char*> from, to;
    std::vector<size_t> batched;
    for (size_t i = 0; i < moves.size(); ++i) {
      if (moves[i].to.empty() || file_io_exists_nofollow(moves[i].to.c_str())) continue;
      before_move(moves[i].to.c_str());
      from.push_back(moves[i].from.c_str());
      to.push_back(moves[i].to.c_str());
      batched.push_back(i);
    }
    std::vector<CoreResult> linked(batched.size(), RESULT_FILE_ERROR);
    fs_link_move_batch(from.data(), to.data(), from.size(), linked.data());
    for (size_t k = 0; k < batched.size(); ++k) {
      const size_t i = batched[k];
      rcs[i] = after_refused_link(moves[i].from, moves[i].to, linked[k]);
      in_batch[i] = true;
    }
    wallet_gate_leave();
  }
  // One check of the gate for the batch's Pending removals; refused, each
  // removal asks on its own (and is refused the same way).
  const bool gate_checked = wallet_gate_enter_shared(nullptr) == RESULT_SUCCESS;
  CoreResult result = RESULT_SUCCESS;
  for (size_t i = 0; i < moves.size(); ++i) {
    CoreResult rc = rcs[i];
    if (!in_batch[i])
      rc = moves[i].to.empty() ? RESULT_INVALID_PARAM : move_into_grade_folder(moves[i].from, moves[i].to);
    grade_finish(wallet, moves[i], rc, context, gate_checked, &outcomes[i]);
    tally_outcome(outcomes[i], counts);
    if (outcomes[i].uncertain != RESULT_SUCCESS) {
      result = outcomes[i].uncertain;
      break;
    }
  }
  if (gate_checked) wallet_gate_leave();
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// The grade rule

void coin_status_tally(const uint8_t* statuses, int* passes_out, int* fails_out, int* unknowns_out) {
  int passes = 0, fails = 0, unknowns = 0;
  if (statuses == nullptr) {
    unknowns = COIN_NODE_COUNT;
  } else {
    for (int i = 0; i < COIN_NODE_COUNT; ++i) {
      switch (coin_node_status_verdict(statuses[i])) {
        case COIN_VERDICT_FAILED:
          ++fails;
          break;
        case COIN_VERDICT_AUTHENTIC:
          ++passes;
          break;
        default:
          ++unknowns;
          break;
      }
    }
  }
  if (passes_out != nullptr) *passes_out = passes;
  if (fails_out != nullptr) *fails_out = fails;
  if (unknowns_out != nullptr) *unknowns_out = unknowns;
}

CoinGrade coin_grade_from_status(const uint8_t* statuses) {
  if (statuses == nullptr) return COIN_GRADE_LIMBO;
  int passes, fails;
  coin_status_tally(statuses, &passes, &fails, nullptr);
  if (fails >= COIN_NODE_QUORUM) return COIN_GRADE_COUNTERFEIT;
  if (passes == COIN_NODE_COUNT) return COIN_GRADE_BANK;
  if (passes >= COIN_NODE_QUORUM) return COIN_GRADE_FRACKED;
  return COIN_GRADE_LIMBO;
}

int coin_grade_folder_index(int grade) {
  switch (grade) {
    case COIN_GRADE_BANK:
      return WALLET_FOLDER_BANK;
    case COIN_GRADE_FRACKED:
      return WALLET_FOLDER_FRACKED;
    case COIN_GRADE_LIMBO:
      return WALLET_FOLDER_LIMBO;
    case COIN_GRADE_COUNTERFEIT:
      return WALLET_FOLDER_COUNTERFEIT;
    default:
      return WALLET_FOLDER_GRADE;
  }
}

const char* coin_grade_name(int grade) {
  switch (grade) {
    case COIN_GRADE_BANK:
      return "Bank";
    case COIN_GRADE_FRACKED:
      return "Fracked";
    case COIN_GRADE_LIMBO:
      return "Limbo";
    case COIN_GRADE_COUNTERFEIT:
      return "Counterfeit";
    default:
      return "Unknown";
  }
}

// ---------------------------------------------------------------------------
// Grading

CoinGrade grade_coin_file(const char* wallet_path, const char* file_name, const GradeContext* context,
                          int8_t* denomination_out) {
  if (denomination_out != nullptr) *denomination_out = 0;
  if (wallet_path == nullptr || wallet_path[0] == '\0' || file_name == nullptr || file_name[0] == '\0' ||
      strchr(file_name, '/') != nullptr)
    return COIN_GRADE_NONE;
  Outcome outcome;
  grade_one(wallet_path, file_name, context, &outcome);
  if (denomination_out != nullptr) *denomination_out = outcome.denomination;
  return outcome.grade;
}

CoreResult grade_folder_unlocked(const GradeContext* context, GradeCounts* counts) {
  if (context == nullptr || context->wallet_path == nullptr || context->wallet_path[0] == '\0' || counts == nullptr)
    return RESULT_INVALID_PARAM;
  memset(counts, 0, sizeof *counts);
  const char* wallet = context->wallet_path;
  char grade_folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_GRADE, grade_folder, sizeof grade_folder) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;

  std::vector<std::string> names;
  bool missing = false;
  if (!list_folder(grade_folder, &names, &missing)) {
    log_error(LOG_CMD, "Grade: cannot read the Grade folder of %s", wallet);
    return RESULT_FILE_ERROR;
  }
  if (missing) return RESULT_SUCCESS;

  const bool filtered = context->tag_filter != nullptr && context->tag_filter[0] != '\0';
  std::vector<std::string> chosen;
  for (const std::string& name : names) {
    if (!coin_file_name_is_bin(name.c_str())) continue;
    if (filtered && !coin_file_name_has_tag(name.c_str(), context->tag_filter)) continue;
    chosen.push_back(name);
  }
  const CoreResult result = grade_many(wallet, chosen, context, counts);
  log_info(LOG_CMD, "Graded: %d bank, %d fracked, %d limbo, %d counterfeit, %d errors", counts->bank, counts->fracked,
           counts->limbo, counts->counterfeit, counts->errors);
  if (result != RESULT_SUCCESS) return result;
  return clean_up_grade(wallet, grade_folder);
}

CoreResult grade_folder(const GradeContext* context, GradeCounts* counts) {
  if (context == nullptr || context->wallet_path == nullptr || context->wallet_path[0] == '\0' || counts == nullptr)
    return RESULT_INVALID_PARAM;
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) {
    memset(counts, 0, sizeof *counts);
    return rc;
  }
  rc = grade_folder_unlocked(context, counts);
  wallet_gate_leave();
  return rc;
}

CoreResult grade_write_new_coins(const CoinRecord* coins, int count, const GradeTarget* target) {
  if (count < 1) {
    log_info(LOG_CMD, "Wrote %d of %d new TKv3 coins to Grade", 0, count);
    return RESULT_FILE_ERROR;
  }
  if (coins == nullptr || target == nullptr || target->wallet_path == nullptr || target->wallet_path[0] == '\0')
    return RESULT_INVALID_PARAM;
  char grade_folder[WALLET_PATH_SIZE];
  if (wallet_folder_path(target->wallet_path, WALLET_FOLDER_GRADE, grade_folder, sizeof grade_folder) != RESULT_SUCCESS)
    return RESULT_INVALID_PARAM;
  int written = 0;
  for (int i = 0; i < count; ++i) {
    CoreResult rc = coin_file_save_to_folder(grade_folder, &coins[i], 1, target->tag);
    if (rc == RESULT_SUCCESS) {
      ++written;
      continue;
    }
    log_error(LOG_CMD, "Failed to write new coin SN %u", coins[i].serial_number);
    if (rc == RESULT_DURABILITY_UNCERTAIN) return rc;
  }
  log_info(LOG_CMD, "Wrote %d of %d new TKv3 coins to Grade", written, count);
  return written == count ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

#ifdef OMBRIX_FAILPOINTS
void grade_test_set_before_move(GradeTestHook hook) { g_before_move.store(hook); }
#endif

CoreResult grade_write_new_coins_gated(const CoinRecord* coins, int count, const GradeTarget* target) {
  return wallet_gated([&] { return grade_write_new_coins(coins, count, target); });
}
