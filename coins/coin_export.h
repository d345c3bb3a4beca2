// Coin export: takes coins of an exact amount out of a wallet and writes them
// as plaintext coin files into a folder the user chose. A coin must never be
// both in the wallet and in an exported file (spent twice) nor in neither
// (lost), so every export file is made under a journal in the wallet,
// ".export-journal": the coin files are first moved aside into ExportPending,
// the output is written beside the destination and verified, moved into
// place, and only then are the coins archived in Exported and the journal
// moved to its completion marker. An interrupted export is resumed from the
// journal (at the next start or the next export) or parked for review.
//
// One export runs at a time in the process (a flag taken by compare and
// swap), inside the wallet write gate (shared). In wallets that hold Type 10
// files every move into or out of the wallet runs inside the wallet session's
// commit fence. The journal holds paths, digests, serial numbers and
// denominations, never authenticity numbers. The export locations file is
// not locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/coin_record.h"
#include "core/result.h"

// ---------------------------------------------------------------------------
// On-disk names and layout of the journal (host byte order, little-endian;
// paths NUL-terminated within their field). Never change.

#define EXPORT_JOURNAL_NAME ".export-journal"
#define EXPORT_JOURNAL_MAGIC "OBEXP2"
#define EXPORT_COMPLETE_PREFIX ".export-complete-"
#define EXPORT_REVIEW_PREFIX ".export-review"
#define EXPORT_LOCATIONS_FILE "export-locations.csv"
#define EXPORT_RANDOM_TAG "random"

enum : int {
  EXPORT_PATH_SIZE = 512,
  EXPORT_HEADER_SIZE = 1600,
  EXPORT_ENTRY_SIZE = 1576,
  EXPORT_MAX_ENTRIES = 1000,
  EXPORT_MAX_FILES = 1000,
  EXPORT_ID_HEX = 16,
  EXPORT_WALLET_PATH_MAX = 441,  // characters of the normalised wallet path
  EXPORT_OUTPUT_PATH_MAX = 479,  // characters of the normalised output path
  EXPORT_TAG_MAX = 100,
  EXPORT_RANDOM_NAME_SIZE = 37,  // 32 hexadecimal digits need this buffer
  EXPORT_LOCATIONS_MAX = 20,
  EXPORT_MAKE_CHANGE_ROUNDS = 3,
};
// Largest amount in units: 1,000,000 TK.
constexpr uint64_t EXPORT_MAX_UNITS = 100000000000000ULL;

// Journal states (on disk).
enum : uint32_t { EXPORT_STATE_STAGING = 0, EXPORT_STATE_OUTPUT_WRITTEN = 1, EXPORT_STATE_OUTPUT_IN_PLACE = 2 };

struct ExportJournalHeader {
  uint32_t entry_count;  // 1 to 1000
  uint32_t state;        // EXPORT_STATE_*
  uint64_t total_units;
  uint64_t output_size;                  // set on entering state 1
  uint8_t output_sha256[32];             // set on entering state 1
  char destination[EXPORT_PATH_SIZE];    // the output file
  char staged_output[EXPORT_PATH_SIZE];  // "<destination>.<id>.stage"
  char marker[EXPORT_PATH_SIZE];         // "<wallet>/.export-complete-<id>"
};
struct ExportJournalEntry {
  char source[EXPORT_PATH_SIZE];   // in Bank or Fracked
  char staged[EXPORT_PATH_SIZE];   // "<wallet>/ExportPending/<id>-<n>.bin"
  char archive[EXPORT_PATH_SIZE];  // "<wallet>/Exported/<id>-<n>.bin"
  uint8_t sha256[32];              // of the source coin file
  uint32_t serial_number;
  int8_t denomination;
};
// A journal in memory; `entries` holds header.entry_count entries and is
// owned (release with export_journal_free).
struct ExportJournal {
  ExportJournalHeader header;
  ExportJournalEntry* entries;
};
void export_journal_free(ExportJournal* journal);

// Byte codec. Encode: out holds 1600 + 1576 x count bytes; RESULT_INVALID_PARAM bad arguments.
// Decode: RESULT_CORRUPT_FILE for anything but a whole valid journal (magic and two zero bytes,
// count 1 to 1000, state at most 2, NUL-terminated paths, exactly count entries);
// RESULT_MEMORY_ERROR no memory.
size_t export_journal_size(uint32_t entry_count);
CoreResult export_journal_encode(const ExportJournal* journal, uint8_t* out, size_t out_size);
CoreResult export_journal_decode(const uint8_t* bytes, size_t size, ExportJournal* journal_out);

// ---------------------------------------------------------------------------
// Requests and results

struct ExportRequest {
  const char* wallet;
  const char* destination;  // folder; created with its parents (0755)
  const char* tag;          // may be null; "random" (any case): 32 random hex digits
  uint64_t amount;          // units, 1 to EXPORT_MAX_UNITS
  int32_t file_count;       // taken as 1 to 1000
  uint8_t allow_change;     // make change when the exact amount is not in the wallet
  uint8_t one_file;         // all selected coins in one multi-coin file
};

// Owned by the caller once filled; release with export_result_free.
struct ExportResult {
  int32_t files_created;
  int32_t coins_exported;
  uint64_t value_units;
  char** paths;  // the created files
  int32_t path_count;
};
void export_result_free(ExportResult* result);

// Chosen coins with their file paths (owned; records wiped on release).
struct ExportSelection {
  CoinRecord* coins;
  char (*paths)[EXPORT_PATH_SIZE];
  int32_t count;
  uint64_t total_units;
  uint8_t exact;
  uint8_t change_needed;
  int8_t break_denomination;  // when change is needed
};
void export_selection_free(ExportSelection* selection);

// ---------------------------------------------------------------------------
// Export

// Inside the gate (shared) and the process-wide export flag: RESULT_BUSY when another export holds
// the flag, the gate's refusal unchanged.
CoreResult export_coins_guarded(const ExportRequest* request, ExportResult* result);
// Answers: RESULT_SUCCESS at least one file created; RESULT_INVALID_PARAM bad request, an amount
// above 1,000,000 TK, more than 1000 coins or paths too long; RESULT_KEY_UNCONFIRMED encrypted
// wallets without a confirmed session; RESULT_BUSY a journal or the output already exists, or the
// disk does not match the journal; RESULT_CORRUPT_FILE an output or journal that fails its checks;
// RESULT_DURABILITY_UNCERTAIN an uncertain durable move (the journal stays);
// RESULT_INSUFFICIENT_FUNDS / RESULT_EXACT_AMOUNT_UNAVAILABLE no coins for the amount; a journal
// found pending is resumed and its outcome answered instead of a new export. With the one-file flag
// off every coin goes into its own file under its own journal, one after the other; the result
// counts only the files written.
CoreResult export_coins(const ExportRequest* request, ExportResult* result);

// Selection over Bank then Fracked: RESULT_SUCCESS exact (coins read); RESULT_INSUFFICIENT_FUNDS
// the single-coin files do not add up to the amount; RESULT_EXACT_AMOUNT_UNAVAILABLE change needed
// (break_denomination set); a read failure's code. The selection is cleared first.
CoreResult export_select_coins(const char* wallet, uint64_t amount, ExportSelection* selection);
CoreResult export_select_coins_checked(const char* wallet, uint64_t amount, ExportSelection* selection);
// Selection with up to three make-change rounds when change is allowed.
CoreResult export_make_change_rounds(const char* wallet, uint64_t amount, bool allow_change,
                                     ExportSelection* selection);
CoreResult export_make_change_rounds_checked(const char* wallet, uint64_t amount, bool allow_change,
                                             ExportSelection* selection);

// ---------------------------------------------------------------------------
// Journal operations (the caller holds the wallet gate unless noted)

// Writes the journal to "<path>.<8 hex>.tmp" exclusively, syncs it and renames it durably over
// `journal_path`. RESULT_ERROR random failure; RESULT_FILE_ERROR create or write failure; the
// rename's code.
CoreResult export_write_tmp_exclusive(const char* journal_path, const ExportJournal* journal);
// Size, SHA-256 and the coins of an output file against the journal: RESULT_SUCCESS or
// RESULT_CORRUPT_FILE.
CoreResult export_verify_output(const char* path, const ExportJournal* journal);
// Carries a journal through its remaining states (idempotent from any state).
CoreResult export_apply_journal(const char* wallet, const char* journal_path, ExportJournal* journal);
// Reads and carries out the wallet's journal. *present_out (optional) tells whether one was there:
// RESULT_SUCCESS when none; RESULT_FILE_ERROR cannot open; RESULT_CORRUPT_FILE malformed.
CoreResult export_journal_read(const char* wallet, bool* present_out);

bool export_journal_exists(const char* wallet);
// Enters the gate (shared) and resumes a pending export; RESULT_SUCCESS when none.
CoreResult export_journal_recover(const char* wallet);
// RESULT_ERROR when an interrupted export needs the user's review, else RESULT_SUCCESS; copies the
// journal's destination into `text` when the header is valid.
int export_journal_check_interrupted(const char* wallet, CoreResult last_error, char* text, size_t size);
// Enters the gate (shared) and moves the journal to
// "<wallet>/.export-review-<13-digit ms>-<16 hex>"; its path into out.
CoreResult export_journal_park_for_review(const char* wallet, char* out, size_t size);
// 1 and "<folder>/<name>" of the review file with the greatest name, else 0.
int export_review_find_latest(const char* folder, char* out, size_t size);

// ---------------------------------------------------------------------------
// Export locations: recently used destination folders, most recent first,
// kept in "export-locations.csv" in the data folder.

struct ExportLocation {
  char path[EXPORT_PATH_SIZE];
  int64_t last_used;  // Unix seconds
};
struct ExportLocations {
  ExportLocation items[EXPORT_LOCATIONS_MAX];
  int count;
};
CoreResult export_locations_load(ExportLocations* locations);  // 6 without a data folder
CoreResult export_locations_save(const ExportLocations* locations);
CoreResult export_location_record(ExportLocations* locations, const char* path);  // 4 missing or empty path
CoreResult export_locations_json(const ExportLocations* locations, char* buffer, size_t size);

// ---------------------------------------------------------------------------
// Names

// 32 random hexadecimal digits; RESULT_INVALID_PARAM when the buffer is under 37 bytes.
CoreResult export_random_name(char* buffer, size_t size);
// Replaces / \ : * ? " < > | with '_' in place.
void export_sanitize_filename(char* text);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the process kills itself (SIGKILL) when it reaches the named
// point: "export.staged" (coins moved aside, output not written),
// "export.state1" (output written and recorded), "export.moved" (output in
// place, state 1 still on disk), "export.archived" (coins archived, journal
// not yet moved). Null disarms.
void export_test_arm_failpoint(const char* name);
// Replaces the make-change step (null restores the real one).
typedef CoreResult (*ExportMakeChangeFn)(const char* wallet, int denomination, bool* success);
void export_test_set_make_change(ExportMakeChangeFn fn);
#endif
