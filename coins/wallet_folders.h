// Wallet folders: a wallet is a folder with a fixed tree of 38 sub-folders,
// and the folder a coin file sits in is its state (Bank, Fracked, Limbo,
// Grade, ...). This file owns the folder table, the creation of a wallet's
// tree with its two CSV files, the scan of one folder into a list of coin
// files with their values, the balance helpers and the process-wide count of
// running coin-moving operations.
//
// Scans and balances read only file headers (never decrypt), so they work
// while the wallet is locked, and take no lock. All functions may be called
// from any thread.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// Folder table. The indices and names are on disk (folder names) and in
// journals (indices): never renumber or rename.
enum : int {
  WALLET_FOLDER_BANK = 0,
  WALLET_FOLDER_BILLPAY = 1,
  WALLET_FOLDER_CHANGED = 2,
  WALLET_FOLDER_CORRUPTED = 3,
  WALLET_FOLDER_COUNTERFEIT = 4,
  WALLET_FOLDER_DUPLICATES = 5,
  WALLET_FOLDER_EMAIL_IN = 6,
  WALLET_FOLDER_EMAIL_OUT = 7,
  WALLET_FOLDER_ENCRYPTION_FAILED = 8,
  WALLET_FOLDER_ERRORED = 9,
  WALLET_FOLDER_EXPORT = 10,
  WALLET_FOLDER_EXPORTED = 11,
  WALLET_FOLDER_FRACKED = 12,
  WALLET_FOLDER_GALLERY = 13,
  WALLET_FOLDER_GRADE = 14,
  WALLET_FOLDER_IMPORT = 15,
  WALLET_FOLDER_IMPORTED = 16,
  WALLET_FOLDER_LIMBO = 17,
  WALLET_FOLDER_LOCKER = 18,
  WALLET_FOLDER_LOGS = 19,
  WALLET_FOLDER_MIND = 20,
  WALLET_FOLDER_NEEDS_DECRYPTION = 21,
  WALLET_FOLDER_PAY_FORWARD = 22,
  WALLET_FOLDER_PAYMENTS = 23,
  WALLET_FOLDER_PENDING = 24,
  WALLET_FOLDER_RECEIPTS = 25,
  WALLET_FOLDER_REQUESTS = 26,
  WALLET_FOLDER_REQUEST_RESPONSES = 27,
  WALLET_FOLDER_SENT = 28,
  WALLET_FOLDER_SUSPECT = 29,
  WALLET_FOLDER_TEMP = 30,
  WALLET_FOLDER_TRASH = 31,
  WALLET_FOLDER_TRUSTED_TRANSFER = 32,
  WALLET_FOLDER_VAULT = 33,
  WALLET_FOLDER_WITHDRAWN = 34,
  WALLET_FOLDER_IMPORT_TKV1 = 35,
  WALLET_FOLDER_IMPORT_TKV2 = 36,
  WALLET_FOLDER_EXPORT_PENDING = 37,
  WALLET_FOLDER_COUNT = 38,
  WALLET_FOLDER_UNKNOWN = 38,
};
typedef int WalletFolder;

// The 34 folders that hold coins, in the order the session scans walk them
// (Export, Exported, Z/Logs and Receipts are left out).
enum { WALLET_SCAN_FOLDER_COUNT = 34 };
extern const WalletFolder kWalletScanFolders[WALLET_SCAN_FOLDER_COUNT];

// Top-level wallet files (names on disk).
#define WALLET_TRANSACTIONS_FILE "transactions.csv"
#define WALLET_CONFIG_FILE "config.csv"
#define WALLET_TRANSACTIONS_HEADER "Symbol,Task ID,Date & Time,Remarks,Deposit,Withdraw,Description,Balance\n"
enum { WALLET_NAME_MAX = 63 };  // characters of the wallet name in config.csv

// Path buffers: at most 511 characters plus the terminator.
enum { WALLET_PATH_SIZE = 512, WALLET_FILE_NAME_SIZE = 256 };

// Folder table
const char* wallet_folder_name(int index);           // nullptr above 37 or below 0
WalletFolder wallet_folder_index(const char* name);  // case-insensitive; 38 when none matches
// "<wallet>/<folder name>"; RESULT_ERROR for a bad index, a missing buffer, a zero size or a path
// that does not fit (out emptied).
CoreResult wallet_folder_path(const char* wallet, int index, char* out, size_t size);

// Tree creation. Every folder created gets mode 0700; existing folders and files are left as they
// are (the CSV files are written only when missing). RESULT_SUCCESS done; RESULT_ERROR empty or
// null path (or, for wallet_create_named, a name that is not a single folder name);
// RESULT_FILE_ERROR a folder cannot be created.
CoreResult wallet_create_tree(const char* wallet);
CoreResult wallet_create_folders(const char* wallet);  // the wallet folder and its parents, then the tree
CoreResult wallet_create_named(const char* root, const char* name);

// One coin file found by a folder scan.
struct CoinFileEntry {
  char path[WALLET_PATH_SIZE];  // "<folder path>/<file name>"
  char file_name[WALLET_FILE_NAME_SIZE];
  uint32_t serial_number;  // 0 for multi-coin files
  uint64_t value;          // units: denomination value times coin count, saturating
  bool is_multi;           // more than one coin
  int8_t denomination;     // of the first coin
  uint16_t token_count;    // coins in the file
};

// The ".bin" files of one folder, in directory order. The list owns its
// entries: release them with coin_file_list_free. A zeroed list is empty.
struct CoinFileList {
  CoinFileEntry* entries;
  size_t count;
  size_t capacity;
  uint64_t total_value;  // units, saturating
};

// Scanning. `list` must be zeroed or hold an earlier scan's entries, which are released first.
// Considers names of five or more characters ending in ".bin" (exact case) and reads only their
// headers. A file whose header cannot be read is skipped with a warning when lenient; a strict scan
// then frees the list and answers 13 so callers that must see every coin can refuse. A missing
// folder is an empty list when lenient and 1 when strict. RESULT_ERROR bad index or null argument;
// RESULT_MEMORY_ERROR no memory (list freed); RESULT_FILE_ERROR the folder exists but cannot be
// read.
CoreResult wallet_scan_folder(const char* wallet, int index, CoinFileList* list, bool strict);
CoreResult wallet_scan_folder_lenient(const char* wallet, int index, CoinFileList* list);
CoreResult wallet_scan_folder_strict(const char* wallet, int index, CoinFileList* list);
void coin_file_list_free(CoinFileList* list);

// Balances (units, saturating)
CoreResult wallet_folder_total(const char* wallet, int index, uint64_t* total_out, size_t* count_out);
CoreResult wallet_bank_total(const char* wallet, uint64_t* total_out);
// Bank plus Fracked; 0 for a null or empty path; a folder that fails to scan
// contributes nothing.
uint64_t wallet_spendable_total(const char* wallet);

// Moves, each inside the wallet write gate entered shared (no token). A move never replaces another
// file: when the destination already holds exactly the source's bytes the move counts as done (the
// source is removed once the destination is known to be on disk); any other file there answers 16
// and both stay as they are. The source is never removed before the new copy is on disk.
// `file_name` is a plain file name (no folder part, not "." or ".."). Answers: RESULT_SUCCESS
// moved; RESULT_FILE_ERROR nothing changed (source missing, copy or link failed); RESULT_BUSY the
// destination holds another file; RESULT_DURABILITY_UNCERTAIN the new copy is in place but its sync
// (or the removal of the source) could not be confirmed: keep every copy; RESULT_LOCKED or
// RESULT_CANCELLED the gate's refusal; RESULT_ERROR for a folder index without a name;
// RESULT_INVALID_PARAM for a missing argument, an unusable name or the same folder on both sides.
CoreResult wallet_move_coin_file(const char* wallet, const char* file_name, int from_index, int to_index);
CoreResult wallet_trash_coin_file(const char* wallet, const char* file_name, int from_index);
// Moves one coin file from any path to any other with the same rules
// (both plain paths; the destination's folder must exist).
CoreResult wallet_move_path(const char* from, const char* to);
// Moves `source_path` into the wallet's Import folder under its last
// component, with the same rules (the source may lie on another file system).
CoreResult wallet_import_file(const char* wallet, const char* source_path);

// Export's copy, inside the gate (shared, no token): copies Bank/<file_name> to Export/<file_name>
// (an identical copy already there is fine; another file there answers 16 and is kept); then, still
// inside the gate, calls then(bank_path, user) when given and answers its result. Answers the first
// failure: RESULT_INVALID_PARAM bad arguments, the gate's, the copy's or then's result.
// (wallet_export_coin_file in coins/wallet_export.h builds on it.)
typedef CoreResult (*WalletExportThen)(const char* bank_path, void* user);
CoreResult wallet_copy_to_export(const char* wallet, const char* file_name, WalletExportThen then, void* user);

// Activity: the number of coin-moving wallet operations running in the
// process. Callers bracket such operations with begin and end.
void wallet_activity_begin();
void wallet_activity_end();
bool wallet_activity_in_progress();

// Calls callback with each entry name of `folder` ("." and ".." left out)
// until it answers false. A folder that cannot be opened lists nothing.
typedef bool (*WalletNameFn)(const char* name, void* user);
void wallet_list_names(const char* folder, WalletNameFn callback, void* user);

// A file name that stays inside the folder it is joined to: not empty, no
// slash or backslash, not "." or "..", shorter than WALLET_FILE_NAME_SIZE.
bool wallet_is_plain_file_name(const char* name);

// The next entry of a folder opened with opendir: null at its end, with
// *failed set when reading broke off instead of ending.
struct dirent* wallet_dir_next(DIR* dir, bool* failed);

#ifdef OMBRIX_FAILPOINTS
// Test builds: every scan of folder `index` (any wallet) fails as a broken
// directory read does (RESULT_FILE_ERROR), where permissions would not stop
// a reader running as root. -1 turns it off.
void wallet_scan_test_fail_folder(int index);
#endif
