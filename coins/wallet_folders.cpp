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

#include "core/atomic_file.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

const char* const kFolderNames[WALLET_FOLDER_COUNT] = {
    "Bank",          "Z/BillPay",        "Changed",        "Corrupted",         "Counterfeit",
    "Duplicates",    "Ombrix/EmailIn",   "Ombrix/EmailOut", "Z/Encryption_Failed", "Z/Errored",
    "Export",        "Exported",         "Fracked",        "Z/Gallery",         "Grade",
    "Import",        "Imported",         "Limbo",          "Locker",            "Z/Logs",
    "Z/Mind",        "Z/NeedsDecryption", "Z/PayForward",  "Z/Payments",        "Pending",
    "Receipts",      "Z/Requests",       "Z/RequestResponses", "Z/Sent",        "Suspect",
    "Z/Temp",        "Trash",            "Z/TrustedTransfer", "Z/Vault",        "Withdrawn",
    "Import/TKv1",   "Import/TKv2",      "ExportPending",
};

// Coin file layouts (on disk), as far as the header probe needs them.
enum : int {
  TKV3_FILE_TYPE = 0x09,
  TKV3_HEADER_SIZE = 32,
  TKV3_COIN_HEADER_SIZE = 7,
  TYPE10_FILE_TYPE = 0x0A,
  TYPE10_FILE_SIZE = 612,
  TYPE10_CRC_OFFSET = 608,
  TYPE10_KEY_SCHEME_OFFSET = 9,
  TYPE10_STATUS_OFFSET = 16,
  TYPE10_SLOT_OFFSET = 29,
  TYPE10_SLOT_SIZE = 6,
  STATUS_BLOCK_SIZE = 13,
  STATUS_MARKER = 9,
  COIN_ID = 0x0006,
};

std::atomic<int> g_activity{0};

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

uint64_t mul_saturating(uint64_t a, uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

bool read_full(int fd, uint8_t* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// What a folder scan needs from a coin file's header, with the same checks
// the coin-file reader makes: a Type 10 file is checked whole (CRC, key
// scheme, denomination, status marker, distinct node slots), a TKv3 file by
// its type byte and coin id. 6 cannot open or size, 8 CRC, 13 corrupt,
// 19 unsupported key scheme.
struct HeaderProbe {
  uint16_t coin_count;
  uint32_t serial_number;
  int8_t denomination;
};

CoreResult probe_type10(const uint8_t* bytes, HeaderProbe* out) {
  uint32_t stored = (uint32_t(bytes[TYPE10_CRC_OFFSET]) << 24) | (uint32_t(bytes[TYPE10_CRC_OFFSET + 1]) << 16) |
                    (uint32_t(bytes[TYPE10_CRC_OFFSET + 2]) << 8) | uint32_t(bytes[TYPE10_CRC_OFFSET + 3]);
  if (crypto_crc32c(bytes, TYPE10_CRC_OFFSET) != stored) return RESULT_CRC_ERROR;
  if (bytes[TYPE10_KEY_SCHEME_OFFSET] != T10_KEY_SCHEME) return RESULT_FORMAT_UNSUPPORTED;
  int8_t denomination = static_cast<int8_t>(bytes[1]);
  if (!denom_is_valid(denomination)) return RESULT_CORRUPT_FILE;
  if ((bytes[TYPE10_STATUS_OFFSET + STATUS_BLOCK_SIZE - 1] & 0x0F) != STATUS_MARKER) return RESULT_CORRUPT_FILE;
  for (int i = 0; i < 25; ++i) {
    for (int j = i + 1; j < 25; ++j) {
      if (memcmp(bytes + TYPE10_SLOT_OFFSET + i * TYPE10_SLOT_SIZE, bytes + TYPE10_SLOT_OFFSET + j * TYPE10_SLOT_SIZE,
                 TYPE10_SLOT_SIZE) == 0)
        return RESULT_CORRUPT_FILE;
    }
  }
  out->coin_count = 1;
  out->serial_number =
      (uint32_t(bytes[2]) << 24) | (uint32_t(bytes[3]) << 16) | (uint32_t(bytes[4]) << 8) | uint32_t(bytes[5]);
  out->denomination = denomination;
  return RESULT_SUCCESS;
}

CoreResult probe_header(const char* path, HeaderProbe* out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return RESULT_FILE_ERROR;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return RESULT_FILE_ERROR;
  }
  uint8_t bytes[TYPE10_FILE_SIZE];
  CoreResult rc = RESULT_CORRUPT_FILE;
  if (st.st_size >= 1 && read_full(fd, bytes, 1)) {
    if (bytes[0] == TYPE10_FILE_TYPE) {
      if (st.st_size == TYPE10_FILE_SIZE && read_full(fd, bytes + 1, TYPE10_FILE_SIZE - 1)) rc = probe_type10(bytes, out);
    } else if (read_full(fd, bytes + 1, TKV3_HEADER_SIZE + TKV3_COIN_HEADER_SIZE - 1)) {
      if (bytes[0] == TKV3_FILE_TYPE && ((bytes[2] << 8) | bytes[3]) == COIN_ID) {
        out->coin_count = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
        const uint8_t* coin = bytes + TKV3_HEADER_SIZE;
        out->denomination = static_cast<int8_t>(coin[2]);
        out->serial_number =
            (uint32_t(coin[3]) << 24) | (uint32_t(coin[4]) << 16) | (uint32_t(coin[5]) << 8) | uint32_t(coin[6]);
        rc = RESULT_SUCCESS;
      }
    }
  }
  close(fd);
  return rc;
}

bool is_coin_file_name(const char* name) {
  size_t length = strlen(name);
  return length >= 5 && strcmp(name + length - 4, ".bin") == 0;
}

bool join_path(char* out, size_t size, const char* a, const char* b) {
  int n = snprintf(out, size, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < size;
}

bool is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool path_exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0 || errno != ENOENT;
}

// Creates `path` and its missing parents, each with mode 0700.
CoreResult make_folders(const char* path) {
  if (is_directory(path)) return RESULT_SUCCESS;
  return os_mkdir_p(path) == 0 && is_directory(path) ? RESULT_SUCCESS : RESULT_FILE_ERROR;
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

// A name that stays inside the folder it is joined to.
bool is_plain_file_name(const char* name) {
  return name != nullptr && name[0] != '\0' && strchr(name, '/') == nullptr && strchr(name, '\\') == nullptr &&
         strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strlen(name) < WALLET_FILE_NAME_SIZE;
}

CoreResult move_gated(const char* from, const char* to) {
  CoreResult rc = wallet_gate_enter_shared(nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  rc = fs_move_file(from, to);
  wallet_gate_leave();
  return rc;
}

void strip_trailing_slashes(char* path) {
  size_t length = strlen(path);
  while (length > 1 && (path[length - 1] == '/' || path[length - 1] == '\\')) path[--length] = '\0';
}

}  // namespace

const WalletFolder kWalletScanFolders[WALLET_SCAN_FOLDER_COUNT] = {
    0, 12, 17, 29, 14, 24, 15, 16, 5, 2, 3, 4, 31, 33, 8, 21, 1,
    6, 7, 9, 13, 18, 20, 22, 23, 26, 27, 28, 30, 32, 34, 35, 36, 37,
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
    if (make_folders(folder) != RESULT_SUCCESS) {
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
  if (make_folders(wallet) != RESULT_SUCCESS) {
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
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) rc = RESULT_FILE_ERROR;
      break;
    }
    if (!is_coin_file_name(entry->d_name)) continue;

    char path[WALLET_PATH_SIZE];
    HeaderProbe probe{};
    CoreResult probed = strlen(entry->d_name) < WALLET_FILE_NAME_SIZE && join_path(path, sizeof path, folder, entry->d_name)
                            ? probe_header(path, &probe)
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
    out->token_count = probe.coin_count;
    out->is_multi = probe.coin_count > 1;
    out->serial_number = out->is_multi ? 0 : probe.serial_number;
    out->value = mul_saturating(denom_units(probe.denomination), probe.coin_count);
    list->total_value = add_saturating(list->total_value, out->value);
  }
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

CoreResult wallet_move_coin_file(const char* wallet, const char* file_name, int from_index, int to_index) {
  if (wallet == nullptr || wallet[0] == '\0' || file_name == nullptr) return RESULT_INVALID_PARAM;
  if (wallet_folder_name(from_index) == nullptr || wallet_folder_name(to_index) == nullptr) return RESULT_ERROR;
  if (!is_plain_file_name(file_name)) return RESULT_INVALID_PARAM;
  char from_folder[WALLET_PATH_SIZE], to_folder[WALLET_PATH_SIZE];
  char from[WALLET_PATH_SIZE], to[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, from_index, from_folder, sizeof from_folder) != RESULT_SUCCESS ||
      wallet_folder_path(wallet, to_index, to_folder, sizeof to_folder) != RESULT_SUCCESS ||
      !join_path(from, sizeof from, from_folder, file_name) || !join_path(to, sizeof to, to_folder, file_name))
    return RESULT_INVALID_PARAM;
  return move_gated(from, to);
}

CoreResult wallet_trash_coin_file(const char* wallet, const char* file_name, int from_index) {
  return wallet_move_coin_file(wallet, file_name, from_index, WALLET_FOLDER_TRASH);
}

CoreResult wallet_import_file(const char* wallet, const char* source_path) {
  if (wallet == nullptr || wallet[0] == '\0' || source_path == nullptr) return RESULT_INVALID_PARAM;
  const char* slash = strrchr(source_path, '/');
  const char* name = slash != nullptr ? slash + 1 : source_path;
  if (!is_plain_file_name(name)) return RESULT_INVALID_PARAM;
  char folder[WALLET_PATH_SIZE], to[WALLET_PATH_SIZE];
  if (wallet_folder_path(wallet, WALLET_FOLDER_IMPORT, folder, sizeof folder) != RESULT_SUCCESS ||
      !join_path(to, sizeof to, folder, name))
    return RESULT_INVALID_PARAM;
  return move_gated(source_path, to);
}

// ---------------------------------------------------------------------------
// Activity

void wallet_activity_begin() { g_activity.fetch_add(1); }

void wallet_activity_end() { g_activity.fetch_sub(1); }

bool wallet_activity_in_progress() { return g_activity.load() > 0; }
