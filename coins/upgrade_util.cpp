/*
 * Does the file work and the bookkeeping around a legacy conversion: it lists waiting files, cuts
 * oversized stacks into parts, files away finished sources and adds up batch results. A split
 * reads a stack into memory, plans parts by coin count and value, writes them beside the stack and
 * then removes the stack, syncing the folder before and after the removal. Moves into a target
 * folder share one routine that looks for a free name. With OMBRIX_FAILPOINTS the date and the
 * pauses can be overridden through process-wide hooks, which stay set until they are cleared.
 */
#include "coins/upgrade_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

#include "coins/wallet_folders.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wire_codec.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
// Year 0 means that no date is set and the real clock applies. The month is kept as 1 to 12 and
// turned into a count from 0 in today().
std::atomic<int> g_test_year{0};
std::atomic<int> g_test_month{0};
std::atomic<UpgradeSleepFn> g_test_sleep{nullptr};
#endif

// Today's local year and month counted from 0 for January.
void today(int* year, int* month0) {
#ifdef OMBRIX_FAILPOINTS
  if (g_test_year.load() != 0) {
    *year = g_test_year.load();
    *month0 = g_test_month.load() - 1;
    return;
  }
#endif
  const time_t now = time(nullptr);
  struct tm local;
  // If the local time cannot be had, the date falls back to January 1970. Coins with a later
  // expiry then count as unexpired, so a failing clock does not write them off.
  if (!platform_localtime(&now, &local)) {
    *year = 1970;
    *month0 = 0;
    return;
  }
  *year = local.tm_year + 1900;
  *month0 = local.tm_mon;
}

// Names that start with a dot are skipped, which covers "." and ".." as well as hidden files. An
// entry that vanished or a link without a target gives false. is_dir is set only when the result
// is true.
bool is_plain_entry(const char* folder, const char* name, bool* is_dir) {
  if (name[0] == '.') return false;
  const std::string path = std::string(folder) + "/" + name;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *is_dir = S_ISDIR(st.st_mode);
  return true;
}

// Ignores case and asks for something before the suffix, so "OLD.STACK" matches and a bare
// ".stack" does not.
bool ends_with_stack(const std::string& name) {
  const size_t n = strlen(".stack");
  return name.size() > n && strcasecmp(name.c_str() + name.size() - n, ".stack") == 0;
}

// ---------------------------------------------------------------------------
// Split-stack text

void append_coin_json(const LegacyCoin& c, bool first, std::string* out) {
  char head[48];
  // The longest text, a comma and a ten-digit serial number included, takes 26 characters and fits
  // the 48-byte buffer.
  snprintf(head, sizeof head, "%s{\"sn\":\"%u\",\"an\":[", first ? "" : ",", c.serial_number);
  out->append(head);
  char hex[2 * COIN_AN_SIZE + 1];
  for (int n = 0; n < COIN_NODE_COUNT; ++n) {
    hex_encode_lower(c.an[n], COIN_AN_SIZE, hex);
    out->append(n ? ",\"" : "\"").append(hex).append("\"");
  }
  // The buffer still holds the last AN in readable form, so it is cleared before the stack frame
  // is given up.
  crypto_wipe(hex, sizeof hex);
  out->append("]");
  // Year 0 stands for a coin without expiry, and the field is then left out. Otherwise the month
  // is written unpadded, for example "3-2027".
  if (c.expiry_year != 0) {
    char ed[32];
    snprintf(ed, sizeof ed, ",\"ed\":\"%u-%u\"", (unsigned)c.expiry_month, (unsigned)c.expiry_year);
    out->append(ed);
  }
  out->append("}");
}

// Writes a new part exclusively (0600), flushed and synced. False on failure
// (a partly written part is left for the caller to remove).
bool write_part(const std::string& path, const LegacyCoin* coins, size_t count) {
  std::string text;
  if (!legacy_stack_text(coins, count, &text)) return false;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_IO_FILE_MODE);
  bool ok = fd >= 0 && file_io_write_all(fd, text.data(), text.size()) && fs_fsync_retry(fd) == 0;
  // An error may surface as late as close, so a failed close also counts as a failed part.
  // Otherwise the full stack could be removed while a part is damaged.
  if (fd >= 0 && close(fd) != 0) ok = false;
  // The text holds the ANs of all coins in the part and is wiped whether or not the write
  // succeeded.
  crypto_wipe(text.data(), text.size());
  return ok;
}

// Cuts [0, count) into parts of at most UPGRADE_BATCH_MAX_COINS coins and
// UPGRADE_BATCH_MAX_UNITS of value; a part takes at least one coin.
std::vector<std::pair<size_t, size_t>> plan_parts(const LegacyCoin* coins, size_t count) {
  std::vector<std::pair<size_t, size_t>> parts;
  size_t start = 0;
  while (start < count) {
    size_t end = start;
    uint64_t value = 0;
    while (end < count && end - start < (size_t)UPGRADE_BATCH_MAX_COINS) {
      const uint64_t v = legacy_coin_value_units(&coins[end], 1);
      // The value limit is not applied to a part's first coin. A single coin above the limit thus
      // gets a part to itself; without this exception the part would stay empty and the outer loop
      // would never advance.
      if (end > start && value + v > UPGRADE_BATCH_MAX_UNITS) break;
      value += v;
      ++end;
    }
    // The pair is half open: (0, 3) covers coins 0, 1 and 2, and the next part starts at 3.
    parts.emplace_back(start, end);
    start = end;
  }
  return parts;
}

void split_one(const char* folder, const std::string& name) {
  const std::string path = std::string(folder) + "/" + name;
  LegacyCoin* coins = nullptr;
  size_t count = 0;
  if (import_read_stack_file(path.c_str(), &coins, &count) != RESULT_SUCCESS || count == 0) return;
  uint64_t value = 0;
  for (size_t i = 0; i < count; ++i) value += legacy_coin_value_units(&coins[i], 1);
  // Both limits have to hold for the stack to stay whole. A few coins of high value can call for a
  // split just as many small ones can.
  if (count <= (size_t)UPGRADE_BATCH_MAX_COINS && value <= UPGRADE_BATCH_MAX_UNITS) {
    legacy_coins_free(coins, count);
    return;
  }
  std::vector<std::pair<size_t, size_t>> parts;
  std::vector<std::string> written;
  bool ok = true;
  // Planning allocates memory and may throw. Catching it here lets the function go on to free the
  // coins and report the failure.
  try {
    parts = plan_parts(coins, count);
  } catch (...) {
    ok = false;
  }
  for (size_t p = 0; ok && p < parts.size(); ++p) {
    char part[FS_PATH_SIZE];
    const int n = snprintf(part, sizeof part, UPGRADE_SPLIT_FORMAT, folder, "/", name.c_str(), (int)p);
    // Part numbers stop at 99, so a stack that needs more than 100 parts is given up as a whole,
    // as is one whose part name would be too long.
    if (n < 0 || (size_t)n >= sizeof part || p > 99) {
      ok = false;
      break;
    }
    if (file_io_exists(part)) {  // never replace another file
      ok = false;
      break;
    }
    written.emplace_back(part);
    ok = write_part(part, coins + parts[p].first, parts[p].second - parts[p].first);
  }
  legacy_coins_free(coins, count);
  if (!ok) {
    for (const std::string& w : written) unlink(w.c_str());
    log_error(LOG_CMD, "UPGRADE: could not split oversized stack '%s' \xE2\x80\x94 it will be skipped this run",
              name.c_str());
    return;
  }
  // The parts' names must be on disk before the stack goes. In the reverse order a power failure
  // could lose the stack and the parts together.
  fs_fsync_folder_shared(folder);
  if (fs_remove_guarded(path.c_str()) != 0) {
    // Both the parts and the stack would be read: take the parts back.
    for (const std::string& w : written) unlink(w.c_str());
    log_error(LOG_CMD, "UPGRADE: could not split oversized stack '%s' \xE2\x80\x94 it will be skipped this run",
              name.c_str());
    return;
  }
  fs_fsync_folder_shared(folder);
  log_info(LOG_CMD, "UPGRADE: split oversized stack '%s' (%d coins) into %d batch-sized parts", name.c_str(),
           (int)count, (int)parts.size());
}

// Moves `from` into `folder` under `name`, or "<name>.<n>" when another file
// holds that name. RESULT_SUCCESS (also when the move's sync is uncertain:
// the new copy is in place) or the move's failure.
CoreResult move_into(const char* from, const char* folder, const char* name) {
  CoreResult rc = RESULT_FILE_ERROR;
  // Tries up to 100 names: "old.stack", then "old.stack.1" up to "old.stack.99". RESULT_BUSY moves
  // on to the next name, while another failure ends the search at once. With all names taken,
  // RESULT_BUSY is returned.
  for (int n = 0; n < 100; ++n) {
    char to[FS_PATH_SIZE];
    const int len = n == 0 ? snprintf(to, sizeof to, "%s/%s", folder, name)
                           : snprintf(to, sizeof to, "%s/%s.%d", folder, name, n);
    if (len < 0 || (size_t)len >= sizeof to) return RESULT_INVALID_PARAM;
    rc = wallet_move_path(from, to);
    if (rc == RESULT_DURABILITY_UNCERTAIN) return RESULT_SUCCESS;
    if (rc != RESULT_BUSY) return rc;
  }
  return rc;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock and pauses

bool legacy_stack_text(const LegacyCoin* coins, size_t count, std::string* out) {
  if (out == nullptr) return false;
  try {
    out->clear();
    // Reserving first keeps the text from growing step by step. Each reallocation would leave a
    // copy of the ANs in freed memory, where a later wipe of the string does not reach.
    out->reserve(count * 960 + 16);
    out->assign("{\"tavisk\":[");
    // A null coin array or a count of 0 gives {"tavisk":[]} and still succeeds.
    for (size_t i = 0; coins != nullptr && i < count; ++i) append_coin_json(coins[i], i == 0, out);
    out->append("]}");
  } catch (...) {
    // What was written so far contains ANs, so it is wiped before the swap releases the memory.
    // The caller is left with an empty string.
    crypto_wipe(out->data(), out->size());
    std::string().swap(*out);
    return false;
  }
  return true;
}

bool legacy_coin_is_expired(const LegacyCoin* coin) {
  if (coin == nullptr || coin->expiry_year == 0) return false;
  int year = 0, month0 = 0;
  today(&year, &month0);
  // A date with a year but no month is read as January of that year.
  const int month = coin->expiry_month == 0 ? 1 : coin->expiry_month;
  if (coin->expiry_year < year) return true;
  // The current month counts from 0 and the expiry month from 1, so the coin stays good through
  // its expiry month. For 11-2026, November gives 10 >= 11, not expired, and December gives 11 >=
  // 11, expired.
  return coin->expiry_year == year && month0 >= month;
}

void upgrade_sleep_ms(int64_t ms) {
#ifdef OMBRIX_FAILPOINTS
  if (UpgradeSleepFn fn = g_test_sleep.load()) {
    fn(ms);
    return;
  }
#endif
  platform_sleep_ms(ms);
}

// ---------------------------------------------------------------------------
// Folder listings

int folder_count_files(const char* folder) {
  // Zero also stands for a folder that is missing or cannot be opened, so the count alone does not
  // prove that a folder exists and is empty.
  if (folder == nullptr || folder[0] == '\0') return 0;
  DIR* d = opendir(folder);
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    bool dir = false;
    if (is_plain_entry(folder, e->d_name, &dir) && !dir) ++n;
  }
  closedir(d);
  return n;
}

CoreResult folder_list_files(const char* folder, std::vector<std::string>* names) {
  if (folder == nullptr || names == nullptr) return RESULT_INVALID_PARAM;
  names->clear();
  DIR* d = opendir(folder);
  // A folder that cannot be opened counts as having no files: success with an empty list.
  if (d == nullptr) return RESULT_SUCCESS;
  CoreResult rc = RESULT_SUCCESS;
  try {
    while (struct dirent* e = readdir(d)) {
      bool dir = false;
      if (is_plain_entry(folder, e->d_name, &dir) && !dir) names->emplace_back(e->d_name);
    }
    // readdir promises no order. Sorting makes the order in which files are taken, and so their
    // batch numbers, repeatable.
    std::sort(names->begin(), names->end());
  } catch (...) {
    // A list cut short by lack of memory is dropped entirely, so no caller can mistake it for the
    // full folder.
    std::vector<std::string>().swap(*names);
    rc = RESULT_MEMORY_ERROR;
  }
  closedir(d);
  return rc;
}

int upgrade_count_incomplete(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return 0;
  const std::string incomplete = std::string(folder) + "/" + UPGRADE_INCOMPLETE_DIR;
  DIR* d = opendir(incomplete.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  // Folders are counted here too, unlike in folder_count_files, because a parked batch is a
  // subfolder of its own.
  while (struct dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// ---------------------------------------------------------------------------
// Filing processed source files

int upgrade_move_processed_file(const char* source_path, const char* file_name, const char* imported_folder,
                                const char* counterfeit_folder, int coins, int counterfeit_coins) {
  if (source_path == nullptr || file_name == nullptr) return UPGRADE_MOVE_FAILED;
  // The file counts as counterfeit only if all its coins were refused: 3 of 3 go to Counterfeit, 2
  // of 3 to Imported. Without a Counterfeit folder it goes to Imported in either case.
  const bool counterfeit = counterfeit_coins > 0 && counterfeit_coins >= coins && counterfeit_folder != nullptr &&
                           counterfeit_folder[0] != '\0';
  if (counterfeit) {
    if (move_into(source_path, counterfeit_folder, file_name) == RESULT_SUCCESS) return UPGRADE_MOVED_COUNTERFEIT;
    log_warn(LOG_CMD, "UPGRADE: failed to move '%s' to Counterfeit", file_name);
    // There is no second attempt with Imported, since that would file refused coins among the good
    // ones.
    return UPGRADE_MOVE_FAILED;
  }
  if (imported_folder != nullptr && imported_folder[0] != '\0' &&
      move_into(source_path, imported_folder, file_name) == RESULT_SUCCESS)
    return UPGRADE_MOVED_IMPORTED;
  log_warn(LOG_CMD, "UPGRADE: failed to move '%s' to Imported", file_name);
  return UPGRADE_MOVE_FAILED;
}

CoreResult upgrade_move_into_folder(const char* from, const char* folder, const char* name) {
  if (from == nullptr || folder == nullptr || name == nullptr) return RESULT_INVALID_PARAM;
  return move_into(from, folder, name);
}

// ---------------------------------------------------------------------------
// Splitting oversized stacks

void upgrade_export_stack(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') return;
  std::vector<std::string> names;
  // The names are collected before the first split, so the parts written meanwhile do not disturb
  // the listing and are not looked at again.
  if (folder_list_files(folder, &names) != RESULT_SUCCESS) return;
  for (const std::string& name : names) {
    const std::string path = std::string(folder) + "/" + name;
    if (!ends_with_stack(name) || import_detect_file_kind(path.c_str()) != 1) continue;
    split_one(folder, name);
  }
}

// ---------------------------------------------------------------------------
// Tallies

void upgrade_tally_batch(int generation, int first, int count, const ConvertCreditResult* result,
                         const int* coin_files, int* judged_per_file, int* rejected_per_file,
                         int32_t* converted_total, int32_t* counterfeit_total, LegacyConversionStats* stats) {
  if (result == nullptr || count <= 0) return;
  // Of 1000 coins with 3 refused and 7 unjudged, 990 count as converted. The 64-bit signed
  // arithmetic lets a difference below zero show as negative, and it is then raised to 0.
  const int64_t converted = std::max<int64_t>(0, (int64_t)count - result->rejected - result->unjudged);
  if (converted_total != nullptr) *converted_total += (int32_t)converted;
  if (counterfeit_total != nullptr) *counterfeit_total += (int32_t)result->rejected;
  if (stats != nullptr) {
    if (generation == 1) {
      stats->tkv1_converted += (uint32_t)converted;
      stats->tkv1_counterfeit += result->rejected;
      stats->tkv1_converted_value += result->accepted_units;
      stats->tkv1_counterfeit_value += result->rejected_units;
    } else {
      stats->tkv2_converted += (uint32_t)converted;
      stats->tkv2_counterfeit += result->rejected;
      stats->tkv2_converted_value += result->accepted_units;
      stats->tkv2_counterfeit_value += result->rejected_units;
    }
    stats->tkv3_minted += (int32_t)result->notes_written;
    stats->tkv3_minted_value += result->minted_units;
  }
  if (coin_files == nullptr) return;
  // The extended flags are used only if both lists cover the whole batch. Otherwise the fixed
  // arrays serve, and they end at CREDIT_MAX_COINS.
  const bool ext = result->accepted_ext.size() >= (size_t)count && result->unjudged_ext.size() >= (size_t)count;
  // The per-coin flags tell refused coins only when they agree with the
  // result's own count; else every coin not credited is taken as unjudged.
  int flagged_refused = 0;
  for (int i = 0; i < count; ++i) {
    if (!ext && i >= CREDIT_MAX_COINS) break;
    const bool accepted = ext ? result->accepted_ext[(size_t)i] : result->accepted[i];
    const bool unjudged = ext ? result->unjudged_ext[(size_t)i] : result->unjudged_flags[i];
    flagged_refused += !accepted && !unjudged;
  }
  // If the result reports 2 refused but the flags show 5, the flags are not believed: the coins
  // not accepted then count as unjudged, and no file is charged with a refusal.
  const bool flags_agree = flagged_refused == (int)result->rejected && (ext || count <= CREDIT_MAX_COINS);
  for (int i = 0; i < count; ++i) {
    // The file table is indexed over the whole run and the flags within the batch, hence first + i
    // here and i alone below. A negative entry means the coin has no file to charge.
    const int file = coin_files[first + i];
    if (file < 0) continue;
    const bool in_flags = ext || i < CREDIT_MAX_COINS;
    const bool accepted = in_flags && (ext ? result->accepted_ext[(size_t)i] : result->accepted[i]);
    const bool unjudged =
        !accepted && (!flags_agree || (ext ? result->unjudged_ext[(size_t)i] : result->unjudged_flags[i]));
    // An unjudged coin adds to neither tally, so its file's judged count stays below its number of
    // coins.
    if (unjudged) continue;
    if (judged_per_file != nullptr) judged_per_file[file] += 1;
    if (!accepted && rejected_per_file != nullptr) rejected_per_file[file] += 1;
  }
}

// ---------------------------------------------------------------------------
// Progress

void upgrade_report_phase(const char* task_id, int percent, const char* phase, const char* message,
                          CoinOpProgressFn callback, void* user) {
  deposit_report_phase(task_id, percent, phase, message, callback, user);
}

#ifdef OMBRIX_FAILPOINTS
void upgrade_test_set_today(int year, int month) {
  // The month is stored before the year because today() checks the year first. A thread that sees
  // a newly set year then also finds its month.
  g_test_month.store(month);
  g_test_year.store(year);
}
void upgrade_test_set_sleep(UpgradeSleepFn fn) { g_test_sleep.store(fn); }
#endif
