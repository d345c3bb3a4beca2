/*
 * Exports coins out of a wallet into coin files, with a journal that lets an interrupted export be
 * finished later. A selection picks single-coin files adding up to the amount, making change when
 * they do not fit. Then export_one_file records sources, digests and target names in the journal,
 * and apply_steps moves the coins aside, writes and verifies the output, archives the coins and
 * turns the journal into a marker. The journal has one fixed name per wallet, so a leftover one is
 * carried out before a new export begins. The rest keeps the list of recent destinations and
 * builds names.
 */
#include "coins/coin_export.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "coins/backup.h"
#include "coins/boot_recovery.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_write.h"
#include "coins/make_change.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/atomic_file.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/file_line.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/units.h"
#include "core/wallet_gate.h"

namespace {

// Claimed and released in export_coins_guarded, and consulted nowhere else here. A direct call of
// export_coins is not held back by it.
std::atomic<bool> g_export_running{false};

#ifdef OMBRIX_FAILPOINTS
char g_failpoint[64];
ExportMakeChangeFn g_make_change_override = nullptr;
void failpoint(const char* name) {
  // SIGKILL cannot be caught, so no cleanup runs and the files stay exactly as they were at the
  // named step, which is what a resume has to cope with.
  if (g_failpoint[0] != '\0' && strcmp(g_failpoint, name) == 0) raise(SIGKILL);
}
#define EXPORT_FAILPOINT(name) failpoint(name)
#else
#define EXPORT_FAILPOINT(name) ((void)0)
#endif

// Reports through two channels: the returned code and the success flag. A caller has to look at
// both, as a successful code with a false flag still means no change was made.
CoreResult make_change(const char* wallet, int denomination, bool* success) {
#ifdef OMBRIX_FAILPOINTS
  if (g_make_change_override != nullptr) return g_make_change_override(wallet, denomination, success);
#endif
  return make_change_break_one(wallet, denomination, success);
}

// Returns false when the text did not fit, so that a cut path is not used as the name of another
// file. With size 8, an eight-character text gives n = 8, and 8 < 8 fails because the terminator
// has no room. The buffer still holds the cut text then.
bool fmt(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool fmt(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(out, size, format, args);
  va_end(args);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Stores the lowest byte first whatever the byte order of the machine: 0x0102 becomes 02 01 00 00.
// The journal bytes therefore do not depend on the host.
void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts it up, the exact reverse of put_u32: 02 01 00 00 gives
// 0x0102.
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Copies the path without its terminator and relies on the caller having zeroed the field. A path
// that would fill the field completely is refused, so at least one zero byte is left for get_path
// to find.
bool put_path(uint8_t* field, const char* path) {
  size_t n = strlen(path);
  if (n >= EXPORT_PATH_SIZE) return false;
  memcpy(field, path, n);
  return true;
}
// Rejects a field without a terminator, which would otherwise be read past its end. Bytes after
// the first zero are ignored, and out needs room for EXPORT_PATH_SIZE bytes.
bool get_path(const uint8_t* field, char* out) {
  const void* nul = memchr(field, 0, EXPORT_PATH_SIZE);
  if (nul == nullptr) return false;
  memcpy(out, field, static_cast<size_t>(static_cast<const uint8_t*>(nul) - field) + 1);
  return true;
}

// Identity of a coin as the export sees it: serial number, denomination and the whole an array.
// Differences in other fields of the record do not count.
bool same_numbers(const CoinRecord& a, const CoinRecord& b) {
  return a.serial_number == b.serial_number && a.denomination == b.denomination && memcmp(a.an, b.an, sizeof a.an) == 0;
}

// A file that cannot be read counts as not matching, so callers treat it like a changed one. The
// size is fetched but not compared, as the digest covers the content.
bool file_sha_equals(const char* path, const uint8_t expected[32]) {
  uint8_t digest[32];
  uint64_t size = 0;
  return sha256_file(path, digest, &size) == RESULT_SUCCESS && memcmp(digest, expected, 32) == 0;
}

// An empty result means the path did not fit. Callers test the first character before using it.
void journal_path_of(const char* wallet, char out[EXPORT_PATH_SIZE]) {
  if (!fmt(out, EXPORT_PATH_SIZE, "%s/" EXPORT_JOURNAL_NAME, wallet)) out[0] = '\0';
}

// Moves a coin file into or out of the wallet, never replacing a file. With
// an authority the move runs inside the session's commit fence and the
// source's digest is checked again there, so no session change or other
// writer comes between the check and the move.
CoreResult fenced_move(const T10Authority* authority, const char* from, const char* to, const uint8_t* sha) {
  if (authority != nullptr) {
    CoreResult rc = t10_commit_fence_enter(authority);
    if (rc != RESULT_SUCCESS) return rc;
  }
  CoreResult rc = RESULT_SUCCESS;
  // A mismatch means the file is no longer the one the journal describes; it stays where it is and
  // the caller gets RESULT_BUSY. From here to the end there is no early return, so a fence that
  // was entered is left again on failure too.
  if (sha != nullptr && !file_sha_equals(from, sha)) rc = RESULT_BUSY;
  if (rc == RESULT_SUCCESS) rc = fs_link_move_guarded(from, to);
  if (authority != nullptr) t10_commit_fence_leave();
  return rc;
}

// A file that is already gone counts as removed, which lets a resumed export repeat this step. The
// errno test has to follow the removal directly, before another call can change it.
CoreResult fenced_remove(const T10Authority* authority, const char* path) {
  if (authority != nullptr) {
    CoreResult rc = t10_commit_fence_enter(authority);
    if (rc != RESULT_SUCCESS) return rc;
  }
  CoreResult rc = fs_remove_guarded(path) == 0 || errno == ENOENT ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  if (authority != nullptr) t10_commit_fence_leave();
  return rc;
}

// Compares the coins of a multi-coin read with the journal and, when given,
// the coins in memory.
bool coins_match(const CoinRecord* read, size_t count, const ExportJournal* journal, const CoinRecord* expected) {
  // The comparison goes by position, so the output must hold its coins in the order of the journal
  // entries. The same coins in another order do not match.
  if (count != journal->header.entry_count) return false;
  for (size_t i = 0; i < count; ++i) {
    if (read[i].serial_number != journal->entries[i].serial_number ||
        read[i].denomination != journal->entries[i].denomination)
      return false;
    // Without the coins in memory only serial number and denomination are compared; with them the
    // an array has to agree as well.
    if (expected != nullptr && !same_numbers(read[i], expected[i])) return false;
  }
  return true;
}

// One coin file found in the wallet, with its value in units. The flag multi marks a file that
// does not hold exactly one coin; such files are not picked for an export.
struct Candidate {
  char path[EXPORT_PATH_SIZE];
  uint64_t value;
  int8_t denomination;
  bool multi;
};

// The scan lists only names ending in ".bin": a leftover ".bin.publish" or
// ".bin.ombrix-move" copy is a second copy of a coin that is still there.
void list_candidates(const char* wallet, int index, std::vector<Candidate>* out) {
  // A folder that cannot be scanned adds nothing and reports nothing, so its coins simply do not
  // count towards the funds. Hidden names and paths too long for the buffer are passed over the
  // same way.
  CoinFileList list{};
  if (wallet_scan_folder_lenient(wallet, index, &list) != RESULT_SUCCESS) return;
  for (size_t i = 0; i < list.count; ++i) {
    const CoinFileEntry& e = list.entries[i];
    if (e.file_name[0] == '.') continue;
    Candidate c{};
    if (!fmt(c.path, sizeof c.path, "%s", e.path)) continue;
    c.denomination = e.denomination;
    c.multi = e.token_count != 1;
    c.value = denom_units(c.denomination);
    out->push_back(c);
  }
  coin_file_list_free(&list);
}

// Goes further than export_selection_free by also resetting exact, change_needed and
// break_denomination. The selection must be zeroed or filled by an earlier call, since its
// pointers are freed first.
void clear_selection(ExportSelection* s) {
  export_selection_free(s);
  memset(s, 0, sizeof *s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Test hooks

#ifdef OMBRIX_FAILPOINTS
void export_test_arm_failpoint(const char* name) {
  // A null name disarms the failpoint, because the stored name is emptied first.
  g_failpoint[0] = '\0';
  if (name != nullptr) snprintf(g_failpoint, sizeof g_failpoint, "%s", name);
}
void export_test_set_make_change(ExportMakeChangeFn fn) { g_make_change_override = fn; }
#endif

// ---------------------------------------------------------------------------
// Journal codec

void export_journal_free(ExportJournal* journal) {
  // Releases the entries and leaves the header readable. Clearing the pointer makes a second call
  // harmless.
  if (journal == nullptr) return;
  free(journal->entries);
  journal->entries = nullptr;
}

// The count is widened before the multiplication, so the product is not computed in 32 bits where
// size_t is wider.
size_t export_journal_size(uint32_t entry_count) {
  return EXPORT_HEADER_SIZE + static_cast<size_t>(entry_count) * EXPORT_ENTRY_SIZE;
}

CoreResult export_journal_encode(const ExportJournal* journal, uint8_t* out, size_t out_size) {
  if (journal == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  const ExportJournalHeader& h = journal->header;
  // The count is checked before the size is derived from it. The buffer may be longer than needed,
  // but the journal on disk must have exactly export_journal_size bytes, since decoding refuses
  // extra ones.
  if (h.entry_count < 1 || h.entry_count > EXPORT_MAX_ENTRIES || journal->entries == nullptr ||
      out_size < export_journal_size(h.entry_count))
    return RESULT_INVALID_PARAM;
  // Zeroing supplies the path terminators that put_path leaves out, the two zero bytes after the
  // magic that decoding demands, and the unused space of the header and the entries.
  memset(out, 0, export_journal_size(h.entry_count));
  memcpy(out, EXPORT_JOURNAL_MAGIC, 6);
  put_u32(out + 8, h.entry_count);
  put_u32(out + 12, h.state);
  put_u64(out + 16, h.total_units);
  put_u64(out + 24, h.output_size);
  memcpy(out + 32, h.output_sha256, 32);
  if (!put_path(out + 64, h.destination) || !put_path(out + 576, h.staged_output) || !put_path(out + 1088, h.marker))
    return RESULT_INVALID_PARAM;
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    uint8_t* e = out + EXPORT_HEADER_SIZE + static_cast<size_t>(i) * EXPORT_ENTRY_SIZE;
    const ExportJournalEntry& entry = journal->entries[i];
    if (!put_path(e, entry.source) || !put_path(e + 512, entry.staged) || !put_path(e + 1024, entry.archive))
      return RESULT_INVALID_PARAM;
    memcpy(e + 1536, entry.sha256, 32);
    put_u32(e + 1568, entry.serial_number);
    // The sign survives the trip through an unsigned byte: -1 is stored as 0xFF and the cast in
    // export_journal_decode turns it back into -1.
    e[1572] = static_cast<uint8_t>(entry.denomination);
  }
  return RESULT_SUCCESS;
}

CoreResult export_journal_decode(const uint8_t* bytes, size_t size, ExportJournal* journal_out) {
  if (bytes == nullptr || journal_out == nullptr) return RESULT_INVALID_PARAM;
  // Overwrites the target without freeing it, so a journal that still owns entries must be
  // released first. On every failure the entries pointer stays null and the caller has nothing to
  // free, though header fields may already be filled.
  memset(journal_out, 0, sizeof *journal_out);
  if (size < EXPORT_HEADER_SIZE || memcmp(bytes, EXPORT_JOURNAL_MAGIC, 6) != 0 || bytes[6] != 0 || bytes[7] != 0)
    return RESULT_CORRUPT_FILE;
  ExportJournalHeader& h = journal_out->header;
  h.entry_count = get_u32(bytes + 8);
  h.state = get_u32(bytes + 12);
  // The count is bounded before it sizes the allocation and the loop. The length must match it
  // exactly, so a truncated journal and one with trailing bytes are both refused, and the reads
  // below stay inside the buffer.
  if (h.entry_count < 1 || h.entry_count > EXPORT_MAX_ENTRIES || h.state > EXPORT_STATE_OUTPUT_IN_PLACE ||
      size != export_journal_size(h.entry_count))
    return RESULT_CORRUPT_FILE;
  h.total_units = get_u64(bytes + 16);
  h.output_size = get_u64(bytes + 24);
  memcpy(h.output_sha256, bytes + 32, 32);
  if (!get_path(bytes + 64, h.destination) || !get_path(bytes + 576, h.staged_output) ||
      !get_path(bytes + 1088, h.marker))
    return RESULT_CORRUPT_FILE;
  auto* entries = static_cast<ExportJournalEntry*>(calloc(h.entry_count, sizeof(ExportJournalEntry)));
  if (entries == nullptr) return RESULT_MEMORY_ERROR;
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const uint8_t* e = bytes + EXPORT_HEADER_SIZE + static_cast<size_t>(i) * EXPORT_ENTRY_SIZE;
    ExportJournalEntry& entry = entries[i];
    if (!get_path(e, entry.source) || !get_path(e + 512, entry.staged) || !get_path(e + 1024, entry.archive)) {
      free(entries);
      return RESULT_CORRUPT_FILE;
    }
    memcpy(entry.sha256, e + 1536, 32);
    entry.serial_number = get_u32(e + 1568);
    entry.denomination = static_cast<int8_t>(e[1572]);
  }
  // Handed over only after the last entry was read, so a caller does not see a half-filled array.
  journal_out->entries = entries;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Results and selections

void export_result_free(ExportResult* result) {
  // The paths are strdup copies owned by the result, as is the array that holds them. The counters
  // are zeroed too, so read them before this call.
  if (result == nullptr) return;
  for (int32_t i = 0; i < result->path_count; ++i) free(result->paths[i]);
  free(result->paths);
  memset(result, 0, sizeof *result);
}

void export_selection_free(ExportSelection* selection) {
  if (selection == nullptr) return;
  if (selection->coins != nullptr) {
    // The records carry the an values, so they are wiped before the memory goes back to the heap.
    // The wipe depends on count, which is why count is reset afterwards and must cover the whole
    // array.
    crypto_wipe(selection->coins, sizeof(CoinRecord) * static_cast<size_t>(selection->count));
    free(selection->coins);
  }
  free(selection->paths);
  selection->coins = nullptr;
  selection->paths = nullptr;
  selection->count = 0;
  selection->total_units = 0;
}

static bool result_add_path(ExportResult* result, const char* path) {
  char** grown =
      static_cast<char**>(realloc(result->paths, sizeof(char*) * static_cast<size_t>(result->path_count + 1)));
  if (grown == nullptr) return false;
  // Stored at once, because realloc may have released the old array. If strdup then fails,
  // path_count is not raised, and export_result_free does not look at the new slot.
  result->paths = grown;
  result->paths[result->path_count] = strdup(path);
  if (result->paths[result->path_count] == nullptr) return false;
  ++result->path_count;
  return true;
}

// ---------------------------------------------------------------------------
// Selection

CoreResult export_select_coins(const char* wallet, uint64_t amount, ExportSelection* selection) {
  if (selection == nullptr) return RESULT_INVALID_PARAM;
  // Picks greedily, largest first, skipping a coin bigger than what is still missing. With coins
  // of 5, 5 and 1 units and an amount of 6, it takes a 5, skips the other and takes the 1. On
  // RESULT_EXACT_AMOUNT_UNAVAILABLE no coins are returned, just the denomination to break.
  clear_selection(selection);
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  std::vector<Candidate> candidates;
  list_candidates(wallet, WALLET_FOLDER_BANK, &candidates);
  list_candidates(wallet, WALLET_FOLDER_FRACKED, &candidates);
  // The stable sort keeps the scan order among equal values, so coins from the Bank folder are
  // taken before equal ones from the Fracked folder.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value > b.value; });
  uint64_t singles = 0;
  for (const Candidate& c : candidates)
    if (!c.multi) singles = singles > UINT64_MAX - c.value ? UINT64_MAX : singles + c.value;
  // Files with several coins are not counted, so a wallet rich in those alone reports insufficient
  // funds.
  if (singles < amount) return RESULT_INSUFFICIENT_FUNDS;

  // Holds pointers into candidates, so that vector must not grow or be sorted again from here on.
  std::vector<const Candidate*> taken;
  uint64_t remaining = amount;
  for (const Candidate& c : candidates) {
    if (remaining == 0) break;
    if (c.multi || c.value == 0 || c.value > remaining) continue;
    taken.push_back(&c);
    remaining -= c.value;
  }
  if (remaining > 0) {
    selection->change_needed = 1;
    // Walks from the smallest value up to find the cheapest coin worth breaking. With coins of 5
    // and 1 and an amount of 3, the 1 is taken, 2 remain, and the 5 is chosen. One is always
    // found: the singles cover the amount, so some coin was skipped for being larger than the
    // remainder of that moment, and the remainder does not grow.
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it)
      if (!it->multi && it->value > remaining) {
        selection->break_denomination = it->denomination;
        break;
      }
    return RESULT_EXACT_AMOUNT_UNAVAILABLE;
  }

  size_t n = taken.size();
  selection->coins = static_cast<CoinRecord*>(calloc(n, sizeof(CoinRecord)));
  selection->paths = static_cast<char(*)[EXPORT_PATH_SIZE]>(calloc(n, EXPORT_PATH_SIZE));
  if (selection->coins == nullptr || selection->paths == nullptr) {
    clear_selection(selection);
    return RESULT_MEMORY_ERROR;
  }
  // Set before the first read, so a read that fails halfway still has the whole array wiped by
  // clear_selection.
  selection->count = static_cast<int32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    CoreResult rc = coin_file_read(taken[i]->path, &selection->coins[i]);
    // One unreadable coin ends the selection, without trying a substitute. The locked cases differ
    // in the log text alone; the code itself goes back to the caller.
    if (rc != RESULT_SUCCESS) {
      if (rc == RESULT_LOCKED || rc == RESULT_KEY_UNCONFIRMED)
        log_error(LOG_CMD, "Export aborted: coins are encrypted/locked (%s): %s", core_result_name(rc), taken[i]->path);
      else
        log_error(LOG_CMD, "Export aborted: failed to read selected coin (%s): %s", core_result_name(rc),
                  taken[i]->path);
      clear_selection(selection);
      return rc;
    }
    snprintf(selection->paths[i], EXPORT_PATH_SIZE, "%s", taken[i]->path);
    selection->total_units += taken[i]->value;
  }
  selection->exact = 1;
  return RESULT_SUCCESS;
}

CoreResult export_select_coins_checked(const char* wallet, uint64_t amount, ExportSelection* selection) {
  // An amount of zero would select no coin at all, so it is refused here before the scan.
  if (wallet == nullptr || selection == nullptr || amount == 0) return RESULT_INVALID_PARAM;
  return export_select_coins(wallet, amount, selection);
}

CoreResult export_make_change_rounds(const char* wallet, uint64_t amount, bool allow_change,
                                     ExportSelection* selection) {
  // Each round breaks one coin and then selects again from a fresh scan, since the change has
  // altered the folders. Other results than RESULT_EXACT_AMOUNT_UNAVAILABLE, such as insufficient
  // funds, end the loop at once.
  CoreResult rc = export_select_coins(wallet, amount, selection);
  for (int round = 1; rc == RESULT_EXACT_AMOUNT_UNAVAILABLE && allow_change; ++round) {
    // The limit counts the coins broken: with a limit of 2, two are broken and three selections
    // are tried. The selection then still names the denomination that would be broken next.
    if (round > EXPORT_MAKE_CHANGE_ROUNDS) return RESULT_EXACT_AMOUNT_UNAVAILABLE;
    int denomination = selection->break_denomination;
    log_info(LOG_CMD, "Export: Making change round %d for denomination %d", round, denomination);
    bool success = false;
    CoreResult mc = make_change(wallet, denomination, &success);
    if (mc != RESULT_SUCCESS || !success) {
      log_error(LOG_CMD, "Export: Make change failed on round %d", round);
      clear_selection(selection);
      // A successful code with a false success flag becomes RESULT_ERROR, so the caller cannot
      // mistake it for a finished selection.
      return mc != RESULT_SUCCESS ? mc : RESULT_ERROR;
    }
    rc = export_select_coins(wallet, amount, selection);
  }
  return rc;
}

CoreResult export_make_change_rounds_checked(const char* wallet, uint64_t amount, bool allow_change,
                                             ExportSelection* selection) {
  if (wallet == nullptr || selection == nullptr || amount == 0) return RESULT_INVALID_PARAM;
  return export_make_change_rounds(wallet, amount, allow_change, selection);
}

// ---------------------------------------------------------------------------
// Journal writing, verification and carrying out

CoreResult export_write_tmp_exclusive(const char* journal_path, const ExportJournal* journal) {
  // Writes the complete journal under a temporary name and renames it over the old one, so a state
  // change does not pass through a half-written journal under the real name. It serves both the
  // first journal and the later state updates.
  if (journal_path == nullptr || journal == nullptr) return RESULT_INVALID_PARAM;
  std::vector<uint8_t> bytes(export_journal_size(journal->header.entry_count));
  CoreResult rc = export_journal_encode(journal, bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS) return rc;
  // The random part keeps a temporary left by a killed run from blocking the exclusive creation.
  uint8_t r[4];
  if (crypto_random_bytes(r, sizeof r) != RESULT_SUCCESS) return RESULT_ERROR;
  char tmp[EXPORT_PATH_SIZE + 16];
  if (!fmt(tmp, sizeof tmp, "%s.%02x%02x%02x%02x.tmp", journal_path, r[0], r[1], r[2], r[3])) return RESULT_FILE_ERROR;
  rc = fs_create_exclusive(tmp, bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS) return rc;
  rc = fs_rename_durable_guarded(tmp, journal_path);
  // An uncertain result leaves the temporary name alone and still goes back as a failure. The
  // callers here stop on it, and a later export_journal_read continues from the journal it finds
  // on disk.
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) unlink(tmp);
  return rc;
}

CoreResult export_verify_output(const char* path, const ExportJournal* journal) {
  if (path == nullptr || journal == nullptr) return RESULT_INVALID_PARAM;
  uint8_t digest[32];
  uint64_t size = 0;
  // Size and digest tie the file to the bytes recorded in the journal, so they are valid only once
  // the state has reached EXPORT_STATE_OUTPUT_WRITTEN. An unreadable file gives
  // RESULT_CORRUPT_FILE just like a changed one.
  if (sha256_file(path, digest, &size) != RESULT_SUCCESS || size != journal->header.output_size ||
      memcmp(digest, journal->header.output_sha256, 32) != 0)
    return RESULT_CORRUPT_FILE;
  CoinRecord* coins = nullptr;
  size_t count = 0;
  if (coin_file_read_multi(path, &coins, &count) != RESULT_SUCCESS) return RESULT_CORRUPT_FILE;
  bool ok = coins_match(coins, count, journal, nullptr);
  coin_records_free(coins);
  return ok ? RESULT_SUCCESS : RESULT_CORRUPT_FILE;
}

// Writes the staged output from the coins in memory (always plaintext) and
// reads it back.
static CoreResult write_staged_output(const ExportJournal* journal, const CoinRecord* coins) {
  const char* path = journal->header.staged_output;
  uint32_t n = journal->header.entry_count;
  // The plaintext mode encloses just the save and ends before the result is looked at, so a failed
  // write does not leave it switched on for later coin files.
  coin_write_plaintext_mode_begin();
  CoreResult rc = n == 1 ? coin_file_save(path, &coins[0]) : coin_file_save_multi(path, coins, n);
  coin_write_plaintext_mode_end();
  if (rc != RESULT_SUCCESS) return rc;
  CoinRecord* back = nullptr;
  size_t count = 0;
  rc = coin_file_read_multi(path, &back, &count);
  if (rc != RESULT_SUCCESS) return RESULT_CORRUPT_FILE;
  // Compared against the coins in memory, an values included, because the source files will later
  // be removed on the strength of this output.
  bool ok = coins_match(back, count, journal, coins);
  coin_records_free(back);
  return ok ? RESULT_SUCCESS : RESULT_CORRUPT_FILE;
}

// A writer killed while staging the output leaves its temporary (or publish
// marker) beside the destination: a complete plaintext copy of the coins.
// Their names carry the export id, so they are this export's alone; the
// staged output itself is written again or moved from its own name.
static void remove_stale_staging_copies(const char* staged_output) {
  // The folder keeps its trailing slash, so a name can be appended directly. For
  // "/a/x.bin.12.stage" the folder is "/a/" and the prefix "x.bin.12.stage."; the final dot keeps
  // the staged output itself from matching.
  const char* base = fs_basename(staged_output);
  std::string folder(staged_output, static_cast<size_t>(base - staged_output));
  if (folder.empty()) return;
  const std::string prefix = std::string(base) + ".";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are collected first and removed after the directory is closed, as deleting while readdir
  // is running may affect what it returns.
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    const bool leftover = name.size() > 4 && (name.compare(name.size() - 4, 4, ".tmp") == 0 ||
                                              name.find(FS_PUBLISH_MARKER_SUFFIX) != std::string::npos);
    if (name.compare(0, prefix.size(), prefix) == 0 && leftover) stale.push_back(folder + name);
  }
  closedir(dir);
  for (const std::string& path : stale) {
    // A copy that cannot be removed is logged and does not stop the export.
    if (fs_remove_guarded(path.c_str()) == 0)
      log_info(LOG_CMD, "Export: removed the stale staging copy %s", path.c_str());
    else if (errno != ENOENT)
      log_warn(LOG_CMD, "Export: cannot remove the stale staging copy %s (%s)", path.c_str(), strerror(errno));
  }
}

// Carries out the journal from whatever state it is in, and is used for a new export and a resumed
// one alike. Each step first looks at what is already on disk, so a repeat after a crash picks up
// where the last run ended. The coins array needs room for entry_count records; the caller wipes
// it.
static CoreResult apply_steps(const char* journal_path, ExportJournal* journal, CoinRecord* coins,
                              const T10Authority* authority) {
  ExportJournalHeader& h = journal->header;
  CoreResult rc;
  remove_stale_staging_copies(h.staged_output);
  // 1. Coins aside (state 0) and into memory.
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const ExportJournalEntry& e = journal->entries[i];
    // The source is considered in the first state only. Later the coin has left that name, and a
    // file found there is not this export's to move.
    if (h.state == EXPORT_STATE_STAGING && file_io_exists_nofollow(e.source)) {
      if (!file_sha_equals(e.source, e.sha256)) return RESULT_BUSY;
      // The digest goes along to be checked again inside fenced_move, as the file could change
      // after the check above.
      rc = fenced_move(authority, e.source, e.staged, e.sha256);
      if (rc != RESULT_SUCCESS) return rc;
    }
    const char* from = e.staged;
    if (file_io_exists_nofollow(e.staged)) {
      if (!file_sha_equals(e.staged, e.sha256)) return RESULT_BUSY;
    } else if (h.state == EXPORT_STATE_OUTPUT_IN_PLACE) {
      from = e.archive;
    } else {
      return RESULT_FILE_ERROR;
    }
    rc = coin_file_read(from, &coins[i]);
    if (rc != RESULT_SUCCESS) return rc;
    // The numbers are what tie an archived copy to its entry, since the recorded digest belongs to
    // the source file and the archive is written anew as plaintext.
    if (coins[i].serial_number != e.serial_number || coins[i].denomination != e.denomination) return RESULT_BUSY;
  }
  EXPORT_FAILPOINT("export.staged");

  // 2. The output beside the destination.
  if (h.state == EXPORT_STATE_STAGING) {
    // An output already here comes from a run that stopped before the next state was saved. It is
    // compared with the coins in memory instead of being written again.
    if (!file_io_exists_nofollow(h.staged_output)) {
      rc = write_staged_output(journal, coins);
      if (rc != RESULT_SUCCESS) return rc;
    } else {
      CoinRecord* back = nullptr;
      size_t count = 0;
      if (coin_file_read_multi(h.staged_output, &back, &count) != RESULT_SUCCESS) return RESULT_CORRUPT_FILE;
      bool ok = coins_match(back, count, journal, coins);
      coin_records_free(back);
      if (!ok) return RESULT_CORRUPT_FILE;
    }
    // Digest and size must be in the journal on disk before the output moves, because step 3
    // recognises the file by them, under either name.
    rc = sha256_file(h.staged_output, h.output_sha256, &h.output_size);
    if (rc != RESULT_SUCCESS) return RESULT_FILE_ERROR;
    h.state = EXPORT_STATE_OUTPUT_WRITTEN;
    rc = export_write_tmp_exclusive(journal_path, journal);
    if (rc != RESULT_SUCCESS) return rc;
    EXPORT_FAILPOINT("export.state1");
  }

  // 3. The output into place.
  if (h.state == EXPORT_STATE_OUTPUT_WRITTEN) {
    // No staged file in this state means an earlier run moved it but did not save the new state.
    // The destination is then verified in its place, and the move is confirmed rather than
    // repeated.
    bool staged = file_io_exists_nofollow(h.staged_output);
    rc = export_verify_output(staged ? h.staged_output : h.destination, journal);
    if (rc != RESULT_SUCCESS) return rc;
    rc = staged ? fs_link_move_guarded(h.staged_output, h.destination)
                : fs_confirm_move_guarded(h.staged_output, h.destination);
    if (rc != RESULT_SUCCESS) return rc;
    EXPORT_FAILPOINT("export.moved");
    // Checked once more under its final name before the state is saved, because the next step
    // starts to remove the staged coins.
    rc = export_verify_output(h.destination, journal);
    if (rc != RESULT_SUCCESS) return rc;
    h.state = EXPORT_STATE_OUTPUT_IN_PLACE;
    rc = export_write_tmp_exclusive(journal_path, journal);
    if (rc != RESULT_SUCCESS) return rc;
  }

  // 4. The coins into the archive, the journal to its marker.
  if (file_io_exists_nofollow(h.destination)) {
    rc = export_verify_output(h.destination, journal);
    if (rc != RESULT_SUCCESS) return rc;
  }
  for (uint32_t i = 0; i < h.entry_count; ++i) {
    const ExportJournalEntry& e = journal->entries[i];
    // The archive is complete before the staged file goes, so a crash between the two leaves two
    // copies of the coin and not none. An archive found on a repeat must hold the same coin,
    // otherwise both files stay.
    if (file_io_exists_nofollow(e.archive)) {
      CoinRecord archived;
      rc = coin_file_read(e.archive, &archived);
      bool same = rc == RESULT_SUCCESS && same_numbers(archived, coins[i]);
      crypto_wipe(&archived, sizeof archived);
      if (!same) return RESULT_BUSY;
    } else {
      rc = coin_file_save_plaintext_tok(e.archive, &coins[i], authority);
      if (rc != RESULT_SUCCESS) return rc;
    }
    if (file_io_exists_nofollow(e.staged)) {
      rc = fenced_remove(authority, e.staged);
      if (rc != RESULT_SUCCESS) return rc;
    }
  }
  EXPORT_FAILPOINT("export.archived");
  // Has to be the last step: while the journal keeps its name, export_journal_read finds it and
  // resumes. Under the marker name the export counts as finished.
  return fs_link_move_guarded(journal_path, h.marker);
}

CoreResult export_apply_journal(const char* wallet, const char* journal_path, ExportJournal* journal) {
  if (wallet == nullptr || journal_path == nullptr || journal == nullptr || journal->entries == nullptr)
    return RESULT_INVALID_PARAM;
  // One authority is captured for the whole run, so each fenced move is tied to the session that
  // was active at the start. A wallet without encrypted files passes null and the moves run
  // unfenced.
  T10Authority authority{};
  bool encrypted = t10_wallet_has_encrypted_files();
  if (encrypted) {
    CoreResult rc = t10_authority_capture(&authority);
    if (rc != RESULT_SUCCESS) return rc;
  }
  auto* coins = static_cast<CoinRecord*>(calloc(journal->header.entry_count, sizeof(CoinRecord)));
  if (coins == nullptr) {
    t10_authority_wipe(&authority);
    return RESULT_MEMORY_ERROR;
  }
  CoreResult rc = apply_steps(journal_path, journal, coins, encrypted ? &authority : nullptr);
  // Reached on success and failure alike, so the coin records do not outlive the call. The
  // authority is wiped for the same reason.
  crypto_wipe(coins, sizeof(CoinRecord) * journal->header.entry_count);
  free(coins);
  t10_authority_wipe(&authority);
  return rc;
}

static CoreResult read_journal_file(const char* path, ExportJournal* journal, bool* present) {
  *present = false;
  struct stat st;
  // A missing journal is a success with present left false. The call does not follow links, so
  // even a dangling one counts as present, and the caller will not start a new export over it.
  if (lstat(path, &st) != 0) return errno == ENOENT ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  *present = true;
  FILE* f = fopen(path, "rb");
  if (f == nullptr) return RESULT_FILE_ERROR;
  std::vector<uint8_t> bytes;
  uint8_t buffer[8192];
  size_t n;
  // The largest valid journal plus one byte is enough to tell it is too long.
  const size_t limit = export_journal_size(EXPORT_MAX_ENTRIES) + 1;
  // Reading stops soon after the limit is passed, so a huge file does not fill the memory. The
  // surplus makes the size differ from what the count demands, and decoding refuses it.
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0 && bytes.size() < limit)
    bytes.insert(bytes.end(), buffer, buffer + n);
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed) return RESULT_FILE_ERROR;
  return export_journal_decode(bytes.data(), bytes.size(), journal);
}

// Does more than read: a journal that decodes is carried out to its end. It enters no wallet gate
// itself; export_journal_recover wraps it in wallet_gated, and export_coins_guarded enters the
// gate beforehand.
CoreResult export_journal_read(const char* wallet, bool* present_out) {
  if (present_out != nullptr) *present_out = false;
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  char path[EXPORT_PATH_SIZE];
  journal_path_of(wallet, path);
  if (path[0] == '\0') return RESULT_ERROR;
  ExportJournal journal{};
  bool present = false;
  CoreResult rc = read_journal_file(path, &journal, &present);
  // Set before the error return, so a damaged journal is reported as present together with its
  // error.
  if (present_out != nullptr) *present_out = present;
  if (rc != RESULT_SUCCESS || !present) return rc;
  log_info(LOG_CMD, "Export: resuming an interrupted export in state %u", journal.header.state);
  rc = export_apply_journal(wallet, path, &journal);
  export_journal_free(&journal);
  return rc;
}

// Asks for the name alone and does not look inside, so a damaged journal counts too.
bool export_journal_exists(const char* wallet) {
  if (wallet == nullptr) return false;
  char path[EXPORT_PATH_SIZE];
  journal_path_of(wallet, path);
  return path[0] != '\0' && file_io_exists_nofollow(path);
}

CoreResult export_journal_recover(const char* wallet) {
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  return wallet_gated([&] { return export_journal_read(wallet, nullptr); });
}

// Returns 1 when the journal cannot simply be resumed: it is damaged, or its output has vanished.
// It changes nothing on disk. The text receives the destination once the header has proved
// readable, and is empty otherwise.
int export_journal_check_interrupted(const char* wallet, CoreResult last_error, char* text, size_t size) {
  if (text != nullptr && size > 0) text[0] = '\0';
  if (last_error == RESULT_CORRUPT_FILE) return 1;
  if (wallet == nullptr) return 0;
  char path[EXPORT_PATH_SIZE];
  journal_path_of(wallet, path);
  FILE* f = path[0] != '\0' ? fopen(path, "rb") : nullptr;
  if (f == nullptr) return 0;
  uint8_t header[EXPORT_HEADER_SIZE];
  size_t n = fread(header, 1, sizeof header, f);
  fclose(f);
  // Just the header is read here, so damage in the entries goes unnoticed unless last_error
  // already reported it.
  if (n != sizeof header || memcmp(header, EXPORT_JOURNAL_MAGIC, 6) != 0 || header[6] != 0 || header[7] != 0) return 1;
  uint32_t count = get_u32(header + 8), state = get_u32(header + 12);
  char destination[EXPORT_PATH_SIZE], staged[EXPORT_PATH_SIZE], marker[EXPORT_PATH_SIZE];
  if (count < 1 || count > EXPORT_MAX_ENTRIES || state > EXPORT_STATE_OUTPUT_IN_PLACE ||
      !get_path(header + 64, destination) || !get_path(header + 576, staged) || !get_path(header + 1088, marker))
    return 1;
  if (text != nullptr && size > 0) snprintf(text, size, "%s", destination);
  // In this one state the output must exist under one of the two names. In the first state it can
  // still be written, and in the last the destination may be gone.
  if (state != EXPORT_STATE_OUTPUT_WRITTEN || file_io_exists_nofollow(staged) || file_io_exists_nofollow(destination))
    return 0;
  std::string folder = destination;
  size_t cut = folder.find_last_of("/\\");
  if (cut == std::string::npos) return 0;
  // The root keeps its slash: "/x.bin" gives "/", while "/out/x.bin" gives "/out". If the folder
  // itself is missing, as with a drive that is not mounted, the answer is 0, since the output may
  // still be there when it returns.
  folder.resize(cut == 0 ? 1 : cut);
  return file_io_is_dir(folder.c_str()) ? 1 : 0;
}

// Moves the journal to a review name, which frees the fixed name so that a new export can begin.
// The coins it lists are not touched. The new path is written to out on success alone.
CoreResult export_journal_park_for_review(const char* wallet, char* out, size_t size) {
  if (wallet == nullptr) return RESULT_INVALID_PARAM;
  if (out != nullptr && size > 0) out[0] = '\0';
  char journal[EXPORT_PATH_SIZE];
  journal_path_of(wallet, journal);
  if (journal[0] == '\0') return RESULT_ERROR;
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  CoreResult last = RESULT_FILE_ERROR;
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint8_t r[8];
    if (crypto_random_bytes(r, sizeof r) != RESULT_SUCCESS) break;
    char review[EXPORT_PATH_SIZE];
    // The milliseconds are padded to 13 digits, so sorting the names as text sorts them by time,
    // which export_review_find_latest depends on. The random part separates two names made in the
    // same millisecond.
    if (!fmt(review, sizeof review, "%s/" EXPORT_REVIEW_PREFIX "-%013lld-%02x%02x%02x%02x%02x%02x%02x%02x", wallet,
             static_cast<long long>(platform_wall_ms()), r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]))
      break;
    if (file_io_exists_nofollow(review)) continue;
    last = fs_link_move_guarded(journal, review);
    // Another attempt makes sense only if the name was taken between the check and the move. If
    // the move failed and the review name is still free, a new name would not help.
    if (last == RESULT_SUCCESS || !file_io_exists_nofollow(review)) {
      if (last == RESULT_SUCCESS && out != nullptr && size > 0) snprintf(out, size, "%s", review);
      break;
    }
  }
  wallet_gate_leave();
  return last;
}

int export_review_find_latest(const char* folder, char* out, size_t size) {
  if (folder == nullptr) return 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return 0;
  std::string best;
  const size_t prefix = strlen(EXPORT_REVIEW_PREFIX);
  while (struct dirent* e = readdir(dir)) {
    const char* name = e->d_name;
    // Accepts the bare prefix or the prefix followed by a dash, so a longer word that merely
    // begins the same is left out. The bare name is shorter and therefore loses against a dated
    // one.
    bool match = strcmp(name, EXPORT_REVIEW_PREFIX) == 0 ||
                 (strncmp(name, EXPORT_REVIEW_PREFIX, prefix) == 0 && name[prefix] == '-');
    if (match && (best.empty() || strcmp(name, best.c_str()) > 0)) best = name;
  }
  closedir(dir);
  if (best.empty()) return 0;
  // A buffer too small for the path gives 0, as if nothing had been found. With a null buffer the
  // call just tells whether such a file exists.
  if (out != nullptr && size > 0 && !fmt(out, size, "%s/%s", folder, best.c_str())) return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Export locations

static bool locations_path(char out[EXPORT_PATH_SIZE]) {
  // Fails when no data folder is set, so the list does not end up relative to the root.
  char data[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(data);
  return data[0] != '\0' && fmt(out, EXPORT_PATH_SIZE, "%s/" EXPORT_LOCATIONS_FILE, data);
}

CoreResult export_locations_load(ExportLocations* locations) {
  if (locations == nullptr) return RESULT_INVALID_PARAM;
  memset(locations, 0, sizeof *locations);
  char path[EXPORT_PATH_SIZE];
  if (!locations_path(path)) return RESULT_FILE_ERROR;
  FILE* f = fopen(path, "rb");
  // A missing list is normal and gives success with a count of zero.
  if (f == nullptr) {
    log_info(LOG_GEN, "Export locations file not found: %s", path);
    return RESULT_SUCCESS;
  }
  char line[EXPORT_PATH_SIZE + 64];
  bool first = true;
  FileLine read;
  // The count is tested before the read, so a full list takes no further line.
  while (locations->count < EXPORT_LOCATIONS_MAX && file_line_read(f, line, sizeof line, &read)) {
    const bool whole = read.length < sizeof line && !read.nul;
    if (first) {
      first = false;
      // The heading is skipped by its content and not by its position, so a list without one keeps
      // its first line.
      if (whole && strstr(line, "path") != nullptr) continue;
    }
    // A line too long for a location (or with a NUL) is left out whole:
    // taken in pieces, its tail would become a location of its own.
    if (!whole || line[0] == '\0') continue;
    ExportLocation& loc = locations->items[locations->count];
    // Splits at the last comma, so commas inside the path survive: "/a,b,17" gives the path "/a,b"
    // and the time 17. A line with no comma is taken as a path with time 0.
    char* comma = strrchr(line, ',');
    if (comma != nullptr) *comma = '\0';
    if (strlen(line) >= sizeof loc.path) continue;  // cut short it would name another folder
    loc.last_used = comma != nullptr ? strtoll(comma + 1, nullptr, 10) : 0;
    memcpy(loc.path, line, strlen(line) + 1);
    ++locations->count;
  }
  fclose(f);
  log_info(LOG_GEN, "Loaded %d export locations", locations->count);
  return RESULT_SUCCESS;
}

CoreResult export_locations_save(const ExportLocations* locations) {
  if (locations == nullptr) return RESULT_INVALID_PARAM;
  char path[EXPORT_PATH_SIZE];
  if (!locations_path(path)) return RESULT_FILE_ERROR;
  // Paths are written without quoting. That works because loading splits at the last comma, and
  // export_location_record refuses paths with line breaks.
  std::string text = "path,last_used\n";
  for (int i = 0; i < locations->count && i < EXPORT_LOCATIONS_MAX; ++i) {
    text += locations->items[i].path;
    text += ',';
    text += std::to_string(locations->items[i].last_used);
    text += '\n';
  }
  CoreResult rc = atomic_file_write(path, text.data(), text.size(), 0600, nullptr, 0);
  // An uncertain result still counts as saved here, unlike in the export journal: no coin depends
  // on this list.
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_error(LOG_GEN, "Failed to open export locations for writing: %s", path);
    return RESULT_FILE_ERROR;
  }
  log_info(LOG_GEN, "Saved %d export locations", locations->count);
  return RESULT_SUCCESS;
}

CoreResult export_location_record(ExportLocations* locations, const char* path) {
  if (locations == nullptr || path == nullptr || path[0] == '\0' || strlen(path) >= EXPORT_PATH_SIZE)
    return RESULT_INVALID_PARAM;
  // Line breaks would split the stored line.
  if (strpbrk(path, "\r\n") != nullptr) return RESULT_INVALID_PARAM;
  int found = -1;
  for (int i = 0; i < locations->count; ++i)
    if (strcmp(locations->items[i].path, path) == 0) found = i;
  // Position whose old content is dropped by the shift. For a known path at index 2, items 0 and 1
  // move to 1 and 2. For a new path in a full list it is the last index, so the entry used longest
  // ago falls out.
  int last = found >= 0 ? found : std::min(locations->count, EXPORT_LOCATIONS_MAX - 1);
  memmove(&locations->items[1], &locations->items[0], sizeof(ExportLocation) * static_cast<size_t>(last));
  // The shift has already run, so path must not point into the list itself.
  snprintf(locations->items[0].path, EXPORT_PATH_SIZE, "%s", path);
  locations->items[0].last_used = static_cast<int64_t>(time(nullptr));
  if (found < 0 && locations->count < EXPORT_LOCATIONS_MAX) ++locations->count;
  return RESULT_SUCCESS;
}

CoreResult export_locations_json(const ExportLocations* locations, char* buffer, size_t size) {
  // Three bytes are the least that can hold "[]" and its terminator.
  if (locations == nullptr || buffer == nullptr || size < 3) return RESULT_INVALID_PARAM;
  std::string out = "[";
  for (int i = 0; i < locations->count; ++i) {
    std::string item = i > 0 ? ",{\"path\":\"" : "{\"path\":\"";
    for (const char* p = locations->items[i].path; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\') {
        item += '\\';
        item += static_cast<char>(c);
      } else if (c < 0x20) {
        char esc[8];
        snprintf(esc, sizeof esc, "\\u%04x", c);
        item += esc;
      } else {
        item += static_cast<char>(c);
      }
    }
    item += "\",\"last_used\":" + std::to_string(locations->items[i].last_used) + "}";
    // An item that does not fit is dropped whole, along with those after it. The text stays valid
    // JSON and the call still succeeds, so a short buffer shows just as a shorter list.
    if (out.size() + item.size() + 1 >= size) break;  // room for "]" and the terminator
    out += item;
  }
  out += "]";
  snprintf(buffer, size, "%s", out.c_str());
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Names

CoreResult export_random_name(char* buffer, size_t size) {
  if (buffer == nullptr || size < EXPORT_RANDOM_NAME_SIZE) return RESULT_INVALID_PARAM;
  uint8_t r[16];
  if (crypto_random_bytes(r, sizeof r) != RESULT_SUCCESS) return RESULT_ERROR;
  // Sixteen bytes become 32 hex digits. Each write puts a terminator where the next one begins,
  // and the last terminator ends the name.
  for (int i = 0; i < 16; ++i) snprintf(buffer + 2 * i, 3, "%02x", r[i]);
  return RESULT_SUCCESS;
}

void export_sanitize_filename(char* text) {
  if (text == nullptr) return;
  // Replaces in place, one character for one, so the length is unchanged: "a/b:c" becomes "a_b_c".
  // This keeps a tag from naming another folder.
  for (char* p = text; *p; ++p)
    if (strchr("/\\:*?\"<>|", *p) != nullptr) *p = '_';
}

// ---------------------------------------------------------------------------
// Export

// One output file for `count` coins of a selection, under its own journal.
static CoreResult export_one_file(const char* wallet, const char* destination, const char* tag,
                                  const ExportSelection* selection, int first, int count, ExportResult* result) {
  // Prepares the complete journal before a single coin file is moved. Up to the write of the
  // journal a failure leaves the coins where they were; after it the journal stays behind for a
  // resume. The range first to first + count - 1 must lie inside the selection.
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) total += denom_units(selection->coins[first + i].denomination);
  char name[EXPORT_PATH_SIZE], output[EXPORT_PATH_SIZE * 2];
  CoreResult rc = coin_file_name_format(name, sizeof name, total, static_cast<uint32_t>(count),
                                        selection->coins[first].serial_number, tag);
  if (rc != RESULT_SUCCESS || !fmt(output, sizeof output, "%s/%s", destination, name)) return RESULT_INVALID_PARAM;
  char output_norm[EXPORT_PATH_SIZE], wallet_norm[EXPORT_PATH_SIZE];
  if (fs_path_normalize(wallet, wallet_norm, sizeof wallet_norm) != RESULT_SUCCESS ||
      fs_path_normalize(output, output_norm, sizeof output_norm) != RESULT_SUCCESS ||
      strlen(wallet_norm) > EXPORT_WALLET_PATH_MAX || strlen(output_norm) > EXPORT_OUTPUT_PATH_MAX)
    return RESULT_INVALID_PARAM;

  uint8_t id_bytes[8];
  if (crypto_random_bytes(id_bytes, sizeof id_bytes) != RESULT_SUCCESS) return RESULT_ERROR;
  char id[EXPORT_ID_HEX + 1];
  for (int i = 0; i < 8; ++i) snprintf(id + 2 * i, 3, "%02x", id_bytes[i]);

  char journal_path[EXPORT_PATH_SIZE];
  journal_path_of(wallet_norm, journal_path);
  if (journal_path[0] == '\0') return RESULT_INVALID_PARAM;
  // The wallet has one journal name, so an open export blocks the next. An existing output is
  // refused here, before coins are set aside for it.
  if (file_io_exists_nofollow(journal_path) || file_io_exists_nofollow(output_norm)) return RESULT_BUSY;
  char pending[EXPORT_PATH_SIZE];
  if (!fmt(pending, sizeof pending, "%s/ExportPending", wallet_norm)) return RESULT_INVALID_PARAM;
  if (file_io_make_dir(pending, true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;

  ExportJournal journal{};
  ExportJournalHeader& h = journal.header;
  h.entry_count = static_cast<uint32_t>(count);
  h.state = EXPORT_STATE_STAGING;
  h.total_units = total;
  snprintf(h.destination, sizeof h.destination, "%s", output_norm);
  // The staged output lies in the same folder as the destination, so moving it into place stays
  // within one file system. The id in the name keeps it apart from other exports.
  if (!fmt(h.staged_output, sizeof h.staged_output, "%s.%s.stage", output_norm, id) ||
      !fmt(h.marker, sizeof h.marker, "%s/" EXPORT_COMPLETE_PREFIX "%s", wallet_norm, id))
    return RESULT_INVALID_PARAM;
  journal.entries = static_cast<ExportJournalEntry*>(calloc(static_cast<size_t>(count), sizeof(ExportJournalEntry)));
  if (journal.entries == nullptr) return RESULT_MEMORY_ERROR;

  rc = RESULT_SUCCESS;
  for (int i = 0; i < count && rc == RESULT_SUCCESS; ++i) {
    ExportJournalEntry& e = journal.entries[i];
    const CoinRecord& coin = selection->coins[first + i];
    // The index makes the names distinct within one export: for the third coin both end in
    // "-2.bin". The random id separates one export from another.
    if (fs_path_normalize(selection->paths[first + i], e.source, sizeof e.source) != RESULT_SUCCESS ||
        !fmt(e.staged, sizeof e.staged, "%s/%s-%d.bin", pending, id, i) ||
        !fmt(e.archive, sizeof e.archive, "%s/Exported/%s-%d.bin", wallet_norm, id, i)) {
      rc = RESULT_INVALID_PARAM;
      break;
    }
    e.serial_number = coin.serial_number;
    e.denomination = coin.denomination;
    uint64_t size = 0;
    // The digest is taken before the coin is read again. A file changed after that point no longer
    // matches when apply_steps checks it ahead of the move, so a different coin cannot slip in
    // between.
    if (sha256_file(e.source, e.sha256, &size) != RESULT_SUCCESS) {
      rc = RESULT_FILE_ERROR;
      break;
    }
    // The file must still hold the coin that was selected.
    CoinRecord again;
    rc = coin_file_read(e.source, &again);
    if (rc == RESULT_SUCCESS && !same_numbers(again, coin)) rc = RESULT_BUSY;
    crypto_wipe(&again, sizeof again);
  }
  // The journal has to be on disk before the first coin moves, since it is the only record that
  // links the staged names to their sources.
  if (rc == RESULT_SUCCESS) rc = export_write_tmp_exclusive(journal_path, &journal);
  if (rc == RESULT_SUCCESS) rc = export_apply_journal(wallet_norm, journal_path, &journal);
  export_journal_free(&journal);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_CMD, "Export: Failed to write %s: %s", output_norm, core_result_name(rc));
    return rc;
  }
  // Counted once the journal has been carried out completely. If adding the path then fails for
  // lack of memory, the file exists and is counted, but it is not in the list.
  result->files_created += 1;
  result->coins_exported += count;
  result->value_units += total;
  if (!result_add_path(result, output_norm)) return RESULT_MEMORY_ERROR;
  log_info(LOG_CMD, "Export: Created %s (%d coins, %.2f value)", output_norm, count,
           static_cast<double>(total) / static_cast<double>(UNITS_PER_TK));
  return RESULT_SUCCESS;
}

CoreResult export_coins(const ExportRequest* request, ExportResult* result) {
  if (request == nullptr || result == nullptr || request->wallet == nullptr || request->destination == nullptr ||
      request->wallet[0] == '\0' || request->destination[0] == '\0' || request->amount == 0)
    return RESULT_INVALID_PARAM;
  if (request->amount > EXPORT_MAX_UNITS) {
    log_error(LOG_CMD, "Export: Amount exceeds maximum (1M Tavisk)");
    return RESULT_INVALID_PARAM;
  }
  // Clears without freeing, so paths of an earlier result must be released first. The parameter
  // errors above return before this and leave the result as it was.
  memset(result, 0, sizeof *result);
  if (t10_wallet_has_encrypted_files() && !t10_session_is_confirmed()) return RESULT_KEY_UNCONFIRMED;

  bool present = false;
  CoreResult rc = export_journal_read(request->wallet, &present);
  // A leftover journal is all this call deals with: its outcome is returned and no new export
  // starts. Success with files_created at 0 therefore means the earlier export was finished.
  if (present) return rc;

  // A file count of zero or less means one file. Each file is worth the full amount, so three
  // files of 5 units export 15.
  int files = std::clamp<int32_t>(request->file_count, 1, EXPORT_MAX_FILES);
  char exported[EXPORT_PATH_SIZE];
  if (file_io_make_dir(request->destination, true) != RESULT_SUCCESS ||
      wallet_folder_path(request->wallet, WALLET_FOLDER_EXPORTED, exported, sizeof exported) != RESULT_SUCCESS ||
      file_io_make_dir(exported, true) != RESULT_SUCCESS)
    return RESULT_FILE_ERROR;
  ExportLocations locations;
  // Remembering the destination is a convenience, so failures here do not stop the export.
  if (export_locations_load(&locations) == RESULT_SUCCESS &&
      export_location_record(&locations, request->destination) == RESULT_SUCCESS)
    export_locations_save(&locations);

  // The first selection failure. It is returned only if no file was created at all; otherwise the
  // call succeeds, and the caller has to compare files_created with the number requested.
  CoreResult kept = RESULT_SUCCESS;
  for (int file = 1; file <= files; ++file) {
    char tag[EXPORT_TAG_MAX + 1] = "";
    if (request->tag != nullptr && strcasecmp(request->tag, EXPORT_RANDOM_TAG) == 0) {
      // Drawn inside the loop, so each file gets its own random tag, while a fixed tag is the same
      // for all of them.
      if (export_random_name(tag, sizeof tag) != RESULT_SUCCESS) return RESULT_ERROR;
    } else if (request->tag != nullptr) {
      snprintf(tag, sizeof tag, "%s", request->tag);
      export_sanitize_filename(tag);
    }
    ExportSelection selection{};
    rc = export_make_change_rounds(request->wallet, request->amount, request->allow_change != 0, &selection);
    if (rc != RESULT_SUCCESS) {
      log_error(LOG_CMD, "Export: Failed to select coins for iteration %d: %s", file, core_result_name(rc));
      if (kept == RESULT_SUCCESS) kept = rc;
      export_selection_free(&selection);
      continue;
    }
    if (selection.count == 0) {
      if (kept == RESULT_SUCCESS) kept = RESULT_INSUFFICIENT_FUNDS;
      export_selection_free(&selection);
      continue;
    }
    // The journal cannot hold more entries than this. The limit applies before the choice between
    // one file and separate files, so it holds for both.
    if (selection.count > EXPORT_MAX_ENTRIES) {
      log_error(LOG_CMD, "Export: Selected %d coins exceeds max %d", selection.count, EXPORT_MAX_ENTRIES);
      export_selection_free(&selection);
      return RESULT_INVALID_PARAM;
    }
    if (request->one_file) {
      rc = export_one_file(request->wallet, request->destination, tag, &selection, 0, selection.count, result);
    } else {
      // One file per coin, each under its own journal, one after the other.
      rc = RESULT_SUCCESS;
      // Stops at the first coin that fails. Files finished before it stay in place and in the
      // result.
      for (int i = 0; i < selection.count && rc == RESULT_SUCCESS; ++i)
        rc = export_one_file(request->wallet, request->destination, tag, &selection, i, 1, result);
    }
    export_selection_free(&selection);
    // A failed write ends the whole call, unlike a failed selection, because it may have left a
    // journal that must be carried out first.
    if (rc != RESULT_SUCCESS) return rc;
  }
  return result->files_created > 0 ? RESULT_SUCCESS : kept;
}

CoreResult export_coins_guarded(const ExportRequest* request, ExportResult* result) {
  // Coins an open journal may have changed are handed over by nothing.
  CoreResult rc =
      request != nullptr && request->wallet != nullptr ? coin_boot_recovery_spend_check(request->wallet, true) : 0;
  // A null request or wallet skips the check and reaches export_coins, which rejects it as an
  // invalid parameter.
  if (rc != RESULT_SUCCESS) return rc;
  rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  bool expected = false;
  // A second export running at the same time is turned away with RESULT_BUSY instead of waiting.
  // The gate was entered just before, so it has to be left on this path as well.
  if (!g_export_running.compare_exchange_strong(expected, true)) {
    wallet_gate_leave();
    return RESULT_BUSY;
  }
  rc = export_coins(request, result);
  // Cleared before the gate is left, in the reverse order of taking them. A new return between the
  // claim and this line would keep later exports busy for as long as the process runs.
  g_export_running.store(false);
  wallet_gate_leave();
  return rc;
}
