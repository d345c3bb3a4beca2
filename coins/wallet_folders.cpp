#include "coins/wallet_folders.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "coins/coin_file.h"
#include "coins/wallet_gated.h"
#include "coins/wallet_registry.h"
#include "core/atomic_file.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_scan_fail_folder{-1};
#endif

bool scan_fails_here(int index) {
#ifdef OMBRIX_FAILPOINTS
  return g_scan_fail_folder.load() == index;
#else
  (void)index;
  return false;
#endif
}

const char* const kFolderNames[WALLET_FOLDER_COUNT] = {
    "Bank",
    "Z/BillPay",
    "Changed",
    "Corrupted",
    "Counterfeit",
    "Duplicates",
    "Ombrix/EmailIn",
    "Ombrix/EmailOut",
    "Z/Encryption_Failed",
    "Z/Errored",
    "Export",
    "Exported",
    "Fracked",
    "Z/Gallery",
    "Grade",
    "Import",
    "Imported",
    "Limbo",
    "Locker",
    "Z/Logs",
    "Z/Mind",
    "Z/NeedsDecryption",
    "Z/PayForward",
    "Z/Payments",
    "Pending",
    "Receipts",
    "Z/Requests",
    "Z/RequestResponses",
    "Z/Sent",
    "Suspect",
    "Z/Temp",
    "Trash",
    "Z/TrustedTransfer",
    "Z/Vault",
    "Withdrawn",
    "Import/TKv1",
    "Import/TKv2",
    "ExportPending",
};

std::atomic<int> g_activity{0};

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool is_coin_file_name(const char* name) {
  size_t length = strlen(name);
  return length >= 5 && strcmp(name + length - 4, ".bin") == 0;
}

bool join_path(char* out, size_t size, const char* a, const char* b) {
  int n = snprintf(out, size, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 || errno != ENOENT;
}

// Writes a top-level wallet file only when no file of that name exists, so
// an existing (possibly unreadable) file is never replaced.
void create_wallet_file(const char* wallet, const char* name, const char* content) {
  char path[WALLET_PATH_SIZE];
  if (!join_path(path, sizeof path, wallet, name)) {
    log_error(LOG_GEN, "Wallet: failed to create %s: %s", name, "path too long");
    return;
  }
  if (path_exists(path)) return;
  char message[CORE_MESSAGE_SIZE];
  if (atomic_file_write(path, content, strlen(content), 0600, message, sizeof message) != RESULT_SUCCESS)
    log_error(LOG_GEN, "Wallet: failed to create %s: %s", name, message);
}

// Syncs a file's content; false when it cannot be opened or synced.
bool sync_file(const char* path) {
  int fd = file_io_open_read(path);
  if (fd < 0) return false;
  int rc = fs_fsync_retry(fd);
  close(fd);
  return rc == 0;
}

// Syncs the parent folders of a path that may no longer exist.
bool sync_parents_of(const char* path) {
  char normalised[FS_PATH_SIZE];
  return fs_path_normalize(path, normalised, sizeof normalised) == RESULT_SUCCESS &&
         fs_fsync_parents(normalised) == RESULT_SUCCESS;
}

// The destination of a move exists already. Holding the source's exact bytes
// it counts as the finished move (a repeat after a crash, or the same file
// delivered twice): once it is known to be on disk the source goes. Anything
// else is another coin file that nobody read: it is never replaced (16) and
// the source stays.
CoreResult settle_existing_destination(const char* from, const char* to) {
  if (!coin_file_same_bytes(from, to)) {
    log_warn(LOG_GEN, "Wallet move: %s already exists with other content; %s stays", to, from);
    return RESULT_BUSY;
  }
  if (!sync_file(to) || !sync_parents_of(to)) return RESULT_FILE_ERROR;
  log_info(LOG_GEN, "Wallet move: %s already holds the same bytes; removing the source %s", to, from);
  if (fs_remove_guarded(from) != 0 && errno != ENOENT) return RESULT_FILE_ERROR;
  return sync_parents_of(from) ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
}

// The move when no hard link can be made (another file system, or one
// without links): a synced copy staged beside the target, renamed onto the
// target only where no file is, then the source removed.
CoreResult staged_move_noreplace(const char* from, const char* to) {
  char staging[FS_PATH_SIZE];
  int n = snprintf(staging, sizeof staging, "%s" FS_MOVE_STAGING_SUFFIX, to);
  if (n < 0 || static_cast<size_t>(n) >= sizeof staging) return RESULT_FILE_ERROR;
  // A staging file of a killed run is only a copy of the source, which is
  // still there.
  if (path_exists(staging) && fs_remove_guarded(staging) != 0 && errno != ENOENT) return RESULT_FILE_ERROR;
  bool existed = false;
  CoreResult rc = fs_copy_file_noreplace(from, staging, &existed);
  if (rc != RESULT_SUCCESS) return rc;
  if (existed) return RESULT_FILE_ERROR;
  rc = fs_rename_noreplace_guarded(staging, to);
  if (rc == RESULT_DURABILITY_UNCERTAIN) return rc;  // the target is in place; the source is kept
  if (rc != RESULT_SUCCESS) {
    fs_remove_guarded(staging);
    return path_exists(to) ? settle_existing_destination(from, to) : rc;
  }
  if (fs_remove_guarded(from) != 0) return RESULT_DURABILITY_UNCERTAIN;
  return sync_parents_of(from) ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
}

// Moves a coin file without ever replacing another file: the target is
// created by a hard link (or a no-replace rename of a staged copy), and the
// source is removed only once the target is on disk. The caller holds the
// wallet write gate.
CoreResult move_noreplace(const char* from, const char* to) {
  struct stat source;
  if (lstat(from, &source) != 0 || !S_ISREG(source.st_mode)) return RESULT_FILE_ERROR;
  struct stat target;
  // The same file under both names: an earlier attempt got as far as the
  // link, and the link move completes it.
  if (lstat(to, &target) == 0 && (target.st_dev != source.st_dev || target.st_ino != source.st_ino))
    return settle_existing_destination(from, to);
  CoreResult rc = fs_link_move_durable(from, to);
  if (rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN || rc == RESULT_INVALID_PARAM) return rc;
  // Refused before anything changed: a file may have appeared at the target
  // meanwhile, or the file system cannot link.
  if (lstat(to, &target) == 0) return settle_existing_destination(from, to);
  if (lstat(from, &source) != 0) return rc;
  return staged_move_noreplace(from, to);
}

CoreResult move_gated(const char* from, const char* to) {
  return wallet_gated([&] { return move_noreplace(from, to); });
}

void strip_trailing_slashes(char* path) {
  size_t length = strlen(path);
  while (length > 1 && (path[length - 1] == '/' || path[length - 1] == '\\')) path[--length] = '\0';
}

}  // namespace

const WalletFolder kWalletScanFolders[WALLET_SCAN_FOLDER_COUNT] = {
    0, 12, 17, 29, 14, 24, 15, 16, 5,  2,  3,  4,  31, 33, 8,  21, 1,
    6, 7,  9,  13, 18, 20, 22, 23, 26, 27, 28, 30, 32, 34, 35, 36, 37,
};

const char* wallet_folder_name(int index) {
  if (index < 0 || index >= WALLET_FOLDER_COUNT) return nullptr;
  return kFolderNames[index];
}

WalletFolder wallet_folder_index(const char* name) {
  if (name == nullptr) return WALLET_FOLDER_UNKNOWN;
  for (int i = 0; i < WALLET_FOLDER_COUNT; ++i)
    if (strcasecmp(name, kFolderNames[i]) == 0) return i;
  return WALLET_FOLDER_UNKNOWN;
}

CoreResult wallet_folder_path(const char* wallet, int index, char* out, size_t size) {
  if (out == nullptr || size == 0) return RESULT_ERROR;
  out[0] = '\0';
  const char* name = wallet_folder_name(index);
  if (wallet == nullptr || name == nullptr) return RESULT_ERROR;
  if (!join_path(out, size, wallet, name)) {
    out[0] = '\0';
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Tree creation

CoreResult wallet_create_tree(const char* wallet) {
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_ERROR;
  char root[WALLET_PATH_SIZE];
  if (strlen(wallet) >= sizeof root) return RESULT_FILE_ERROR;
  str_copy_trunc(root, wallet, sizeof root);
  for (char* c = root; *c; ++c)
    if (*c == '\\') *c = '/';
  strip_trailing_slashes(root);

  for (int i = 0; i < WALLET_FOLDER_COUNT; ++i) {
    char folder[WALLET_PATH_SIZE];
    if (!join_path(folder, sizeof folder, root, kFolderNames[i])) return RESULT_FILE_ERROR;
    if (file_io_make_dir(folder, true) != RESULT_SUCCESS) {
      log_error(LOG_GEN, "Wallet: cannot create folder %s (errno %d)", folder, errno);
      return RESULT_FILE_ERROR;
    }
  }

  create_wallet_file(root, WALLET_TRANSACTIONS_FILE, WALLET_TRANSACTIONS_HEADER);

  const char* slash = strrchr(root, '/');
  const char* last = slash != nullptr && slash[1] != '\0' ? slash + 1 : root;
  char name[WALLET_NAME_MAX + 1];
  str_copy_trunc(name, last, sizeof name);
  char config[WALLET_NAME_MAX + 64];
  snprintf(config, sizeof config, "wallet_name,%s\ncreated,%ld\n", name, static_cast<long>(time(nullptr)));
  create_wallet_file(root, WALLET_CONFIG_FILE, config);
  return RESULT_SUCCESS;
}

CoreResult wallet_create_folders(const char* wallet) {
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_ERROR;
  if (file_io_make_dir(wallet, true) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Wallet: cannot create folder %s (errno %d)", wallet, errno);
    return RESULT_FILE_ERROR;
  }
  return wallet_create_tree(wallet);
}

CoreResult wallet_create_named(const char* root, const char* name) {
  if (root == nullptr || root[0] == '\0' || name == nullptr || name[0] == '\0') return RESULT_ERROR;
  // The name is one folder inside the root, never a path out of it.
  if (strchr(name, '/') != nullptr || strchr(name, '\\') != nullptr || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0)
    return RESULT_ERROR;
  char wallet[WALLET_PATH_SIZE];
  if (!join_path(wallet, sizeof wallet, root, name)) return RESULT_FILE_ERROR;
  return wallet_create_folders(wallet);
}

// ---------------------------------------------------------------------------
// Scanning

void coin_file_list_free(CoinFileList* list) {
  if (list == nullptr) return;
  free(list->entries);
  list->entries = nullptr;
  list->count = 0;
  list->capacity = 0;
  list->total_value = 0;
}

CoreResult wallet_scan_folder(const char* wallet, int index, CoinFileList* list, bool strict) {
  if (list == nullptr) return RESULT_ERROR;
  coin_file_list_free(list);
  char folder[WALLET_PATH_SIZE];
  if (wallet == nullptr || wallet_folder_path(wallet, index, folder, sizeof folder) != RESULT_SUCCESS)
    return RESULT_ERROR;

  list->entries = static_cast<CoinFileEntry*>(malloc(64 * sizeof(CoinFileEntry)));
  if (list->entries == nullptr) return RESULT_MEMORY_ERROR;
  list->capacity = 64;

  DIR* dir = opendir(folder);
  if (dir == nullptr) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      if (!strict) return RESULT_SUCCESS;
      coin_file_list_free(list);
      return RESULT_ERROR;
    }
    coin_file_list_free(list);
    return RESULT_FILE_ERROR;
  }

  CoreResult rc = RESULT_SUCCESS;
  bool failed = false;
  while (struct dirent* entry = wallet_dir_next(dir, &failed)) {
    if (!is_coin_file_name(entry->d_name)) continue;

    char path[WALLET_PATH_SIZE];
    CoinFileHeader header;
    uint32_t serial_number = 0;
    int8_t denomination = 0;
    CoreResult probed =
        strlen(entry->d_name) < WALLET_FILE_NAME_SIZE && join_path(path, sizeof path, folder, entry->d_name)
            ? coin_file_read_header(path, &header, &serial_number, &denomination)
            : RESULT_FILE_ERROR;
    if (probed != RESULT_SUCCESS) {
      if (strict) {
        rc = RESULT_CORRUPT_FILE;
        break;
      }
      log_warn(LOG_GEN, "wallet_scan_folder: skipping unreadable %s", entry->d_name);
      continue;
    }

    if (list->count == list->capacity) {
      size_t capacity = list->capacity * 2;
      void* grown = realloc(list->entries, capacity * sizeof(CoinFileEntry));
      if (grown == nullptr) {
        rc = RESULT_MEMORY_ERROR;
        break;
      }
      list->entries = static_cast<CoinFileEntry*>(grown);
      list->capacity = capacity;
    }
    CoinFileEntry* out = &list->entries[list->count++];
    memset(out, 0, sizeof *out);
    str_copy_trunc(out->path, path, sizeof out->path);
    str_copy_trunc(out->file_name, entry->d_name, sizeof out->file_name);
    out->token_count = header.coin_count;
    out->is_multi = header.coin_count > 1;
    out->serial_number = out->is_multi ? 0 : serial_number;
    out->denomination = denomination;
    out->value = mul_saturating(denom_units(denomination), header.coin_count);
    list->total_value = add_saturating(list->total_value, out->value);
  }
  if (failed || scan_fails_here(index)) rc = RESULT_FILE_ERROR;
  closedir(dir);
  if (rc != RESULT_SUCCESS) coin_file_list_free(list);
  return rc;
}

CoreResult wallet_scan_folder_lenient(const char* wallet, int index, CoinFileList* list) {
  if (wallet == nullptr || list == nullptr) return RESULT_ERROR;
  return wallet_scan_folder(wallet, index, list, false);
}

CoreResult wallet_scan_folder_strict(const char* wallet, int index, CoinFileList* list) {
  if (wallet == nullptr || list == nullptr) return RESULT_ERROR;
  return wallet_scan_folder(wallet, index, list, true);
}

// ---------------------------------------------------------------------------
// Balances

CoreResult wallet_folder_total(const char* wallet, int index, uint64_t* total_out, size_t* count_out) {
  if (total_out != nullptr) *total_out = 0;
  if (count_out != nullptr) *count_out = 0;
  CoinFileList list{};
  CoreResult rc = wallet_scan_folder_lenient(wallet, index, &list);
  if (rc != RESULT_SUCCESS) return rc;
  if (total_out != nullptr) *total_out = list.total_value;
  if (count_out != nullptr) *count_out = list.count;
  coin_file_list_free(&list);
  return RESULT_SUCCESS;
}

CoreResult wallet_bank_total(const char* wallet, uint64_t* total_out) {
  return wallet_folder_total(wallet, WALLET_FOLDER_BANK, total_out, nullptr);
}

uint64_t wallet_spendable_total(const char* wallet) {
  if (wallet == nullptr || wallet[0] == '\0') return 0;
  uint64_t bank = 0;
  uint64_t fracked = 0;
  if (wallet_folder_total(wallet, WALLET_FOLDER_BANK, &bank, nullptr) != RESULT_SUCCESS) bank = 0;
  if (wallet_folder_total(wallet, WALLET_FOLDER_FRACKED, &fracked, nullptr) != RESULT_SUCCESS) fracked = 0;
  return add_saturating(bank, fracked);
}

// ---------------------------------------------------------------------------
// Moves

namespace {

// Where file_name stands in one of the wallet's folders; false when the path
// cannot be made.
bool path_in_folder(const char* wallet, int folder_index, const char* file_name, char out[WALLET_PATH_SIZE]) {
  char folder[WALLET_PATH_SIZE];
  return wallet_folder_path(wallet, folder_index, folder, sizeof folder) == RESULT_SUCCESS &&
         join_path(out, WALLET_PATH_SIZE, folder, file_name);
}

}  // namespace

CoreResult wallet_move_coin_file(const char* wallet, const char* file_name, int from_index, int to_index) {
  if (wallet == nullptr || wallet[0] == '\0' || file_name == nullptr) return RESULT_INVALID_PARAM;
  if (wallet_folder_name(from_index) == nullptr || wallet_folder_name(to_index) == nullptr) return RESULT_ERROR;
  if (!wallet_is_plain_file_name(file_name)) return RESULT_INVALID_PARAM;
  char from[WALLET_PATH_SIZE], to[WALLET_PATH_SIZE];
  if (!path_in_folder(wallet, from_index, file_name, from) || !path_in_folder(wallet, to_index, file_name, to))
    return RESULT_INVALID_PARAM;
  return move_gated(from, to);
}

CoreResult wallet_move_path(const char* from, const char* to) {
  if (from == nullptr || to == nullptr || from[0] == '\0' || to[0] == '\0') return RESULT_INVALID_PARAM;
  return move_gated(from, to);
}

CoreResult wallet_trash_coin_file(const char* wallet, const char* file_name, int from_index) {
  return wallet_move_coin_file(wallet, file_name, from_index, WALLET_FOLDER_TRASH);
}

CoreResult wallet_import_file(const char* wallet, const char* source_path) {
  if (wallet == nullptr || wallet[0] == '\0' || source_path == nullptr) return RESULT_INVALID_PARAM;
  const char* slash = strrchr(source_path, '/');
  const char* name = slash != nullptr ? slash + 1 : source_path;
  if (!wallet_is_plain_file_name(name)) return RESULT_INVALID_PARAM;
  char to[WALLET_PATH_SIZE];
  if (!path_in_folder(wallet, WALLET_FOLDER_IMPORT, name, to)) return RESULT_INVALID_PARAM;
  // No journal names a source outside the wallets, and only the Import name
  // is ever picked up again: one kernel rename never leaves the coin under
  // both names, as a link move killed before its unlink would. Another file
  // system, a kernel without no-replace renames or a taken name: the
  // ordinary move.
  return wallet_gated([&]() -> CoreResult {
    CoreResult rc = path_exists(to) ? RESULT_FILE_ERROR : fs_rename_noreplace_guarded(source_path, to);
    return rc == RESULT_FILE_ERROR ? move_noreplace(source_path, to) : rc;
  });
}

CoreResult wallet_copy_to_export(const char* wallet, const char* file_name, WalletExportThen then, void* user) {
  if (wallet == nullptr || wallet[0] == '\0' || file_name == nullptr || !wallet_is_plain_file_name(file_name))
    return RESULT_INVALID_PARAM;
  char source[WALLET_PATH_SIZE], copy[WALLET_PATH_SIZE];
  if (!path_in_folder(wallet, WALLET_FOLDER_BANK, file_name, source) ||
      !path_in_folder(wallet, WALLET_FOLDER_EXPORT, file_name, copy))
    return RESULT_INVALID_PARAM;

  return wallet_gated([&]() -> CoreResult {
    bool existed = false;
    CoreResult rc = fs_copy_file_noreplace(source, copy, &existed);
    if (rc == RESULT_SUCCESS && existed && !coin_file_same_bytes(source, copy)) {
      log_warn(LOG_GEN, "Wallet export: %s already exists with other content; not replaced", copy);
      rc = RESULT_BUSY;
    }
    if (rc == RESULT_SUCCESS && then != nullptr) rc = then(source, user);
    return rc;
  });
}

// ---------------------------------------------------------------------------
// Activity

void wallet_activity_begin() { g_activity.fetch_add(1); }

void wallet_activity_end() { g_activity.fetch_sub(1); }

bool wallet_activity_in_progress() { return g_activity.load() > 0; }

void wallet_list_names(const char* folder, WalletNameFn callback, void* user) {
  DIR* dir = opendir(folder);
  if (dir == nullptr) return;
  while (struct dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    if (!callback(e->d_name, user)) break;
  }
  closedir(dir);
}

bool wallet_is_plain_file_name(const char* name) {
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strlen(name) < WALLET_FILE_NAME_SIZE;
}

#ifdef OMBRIX_FAILPOINTS
void wallet_scan_test_fail_folder(int index) { g_scan_fail_folder.store(index); }
#endif

struct dirent* wallet_dir_next(DIR* dir, bool* failed) {
  errno = 0;
  struct dirent* entry = readdir(dir);
  *failed = entry == nullptr && errno != 0;
  return entry;
}
