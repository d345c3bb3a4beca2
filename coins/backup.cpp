/*
 * Copies a wallet tree and checks the copy with one walker, tree_copy, run twice over the same
 * source: once to write, once with verify set to read both sides back. wallet_plaintext_backup
 * wraps both passes in path checks, which come before the staging folder is made, and ends with
 * the rename that publishes the result. A failure after staging exists returns at once and leaves
 * that folder where it is. The recursive delete is separate and shares only the path helper and
 * buffer size. The gated forms add the wallet gate around the plain ones.
 */
#include "coins/backup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "coins/coin_file.h"
#include "coins/coin_file_write.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_gated.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/wallet_gate.h"

namespace {

// False when the joined path was cut: snprintf returns the length it wanted, so with a 512-byte
// buffer 511 characters fit and 512 do not.
bool join(char* out, size_t size, const char* a, const char* b) {
  int n = snprintf(out, size, "%s/%s", a, b);
  return n >= 0 && static_cast<size_t>(n) < size;
}

// Whether `path` equals `base` or continues it after a separator.
bool inside(const char* path, const char* base) {
  // Purely textual, so both paths must be resolved first. Testing the character after the prefix
  // keeps "/w/Mail2" out of "/w/Mail" while "/w/Mail/x" counts as inside.
  size_t n = strlen(base);
  return strncmp(path, base, n) == 0 && (path[n] == '\0' || path[n] == '/' || path[n] == '\\');
}

// Syncs the folder's own entries: on POSIX, syncing a file does not by itself make its name in the
// folder durable.
CoreResult sync_folder(const char* path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return RESULT_FILE_ERROR;
  int rc = fsync(fd);
  close(fd);
  return rc == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

// Creates a small text file that must not exist yet, synced.
CoreResult write_new_text(const char* path, const char* text) { return fs_create_exclusive(path, text, strlen(text)); }

// Order matters: the same coins stored in another order count as different.
bool same_coins(const CoinRecord* a, size_t na, const CoinRecord* b, size_t nb) {
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (a[i].serial_number != b[i].serial_number || a[i].denomination != b[i].denomination ||
        memcmp(a[i].an, b[i].an, sizeof a[i].an) != 0)
      return false;
  return true;
}

CoreResult copy_file(const char* name, const char* from, const char* to) {
  FILE* f = fopen(from, "rb");
  if (f == nullptr) return RESULT_FILE_ERROR;
  int first = fgetc(f);
  fclose(f);
  struct stat st;
  // lstat sees a dangling link as occupied too, and the check serves both ways of copying below.
  if (lstat(to, &st) == 0) return RESULT_BUSY;
  if (str_ends_with(name, ".bin") && first == COIN_FILE_KIND_TYPE10) {
    T10Authority authority;
    CoreResult rc = t10_authority_capture(&authority);
    if (rc != RESULT_SUCCESS) return rc;
    CoinRecord coin;
    rc = coin_file_read(from, &coin);
    if (rc == RESULT_SUCCESS) rc = coin_file_write_plaintext_atomic_tok(to, &coin, nullptr, nullptr);
    // Wiped whether or not the read and write succeeded, so no decrypted coin stays on the stack.
    crypto_wipe(&coin, sizeof coin);
    t10_authority_wipe(&authority);
    return rc;
  }
  // An existing target comes back through the flag with a success code, so it is turned into
  // RESULT_BUSY here.
  bool existed = false;
  CoreResult rc = fs_copy_file_noreplace(from, to, &existed);
  if (rc != RESULT_SUCCESS) return rc;
  return existed ? RESULT_BUSY : RESULT_SUCCESS;
}

// Coin files are compared as records because a sealed source and its plaintext copy differ in
// bytes. The count grows only after a match.
CoreResult verify_file(const char* name, const char* from, const char* to, uint64_t* coin_count) {
  if (!str_ends_with(name, ".bin")) {
    return coin_file_same_bytes(from, to) ? RESULT_SUCCESS : RESULT_CORRUPT_FILE;
  }
  CoinFileHeader header;
  CoreResult rc = coin_file_read_header(from, &header, nullptr, nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  CoinRecord* source = nullptr;
  size_t source_count = 0;
  CoinRecord single;
  memset(&single, 0, sizeof single);
  if (header.kind == COIN_FILE_KIND_TYPE10) {
    rc = coin_file_read(from, &single);
    source_count = 1;
  } else {
    rc = coin_file_read_multi(from, &source, &source_count);
  }
  if (rc != RESULT_SUCCESS) {
    crypto_wipe(&single, sizeof single);
    return rc;
  }
  CoinRecord* copy = nullptr;
  size_t copy_count = 0;
  // `source` stays null for a Type 10 file, which selects `single` with a count of 1. The copy is
  // plaintext in either case, so the multi reader serves for it.
  bool same = coin_file_read_multi(to, &copy, &copy_count) == RESULT_SUCCESS &&
              same_coins(source != nullptr ? source : &single, source_count, copy, copy_count);
  crypto_wipe(&single, sizeof single);
  coin_records_free(source);
  coin_records_free(copy);
  if (!same) return RESULT_CORRUPT_FILE;
  if (coin_count != nullptr) *coin_count += source_count;
  return RESULT_SUCCESS;
}

// The folders whose coins the balance counts.
bool spendable_folder(const char* name) {
  const WalletFolder folder = wallet_folder_index(name);
  return folder == WALLET_FOLDER_BANK || folder == WALLET_FOLDER_FRACKED;
}

// Declared early because the public wallet_tree_copy, outside the unnamed namespace, calls it
// before its definition.
CoreResult tree_copy(const char* source, const char* destination, bool verify, uint64_t* coin_count,
                     uint64_t* spendable_count, int depth);

}  // namespace

CoreResult wallet_tree_copy(const char* source, const char* destination, bool verify, uint64_t* coin_count) {
  return tree_copy(source, destination, verify, coin_count, nullptr, 0);
}

namespace {

// wallet_tree_copy, telling the coins of the wallet's top-level spendable
// folders (depth 0 is the wallet) into `spendable_count` as well.
CoreResult tree_copy(const char* source, const char* destination, bool verify, uint64_t* coin_count,
                     uint64_t* spendable_count, int depth) {
  if (source == nullptr || destination == nullptr) return RESULT_INVALID_PARAM;
  DIR* dir = opendir(source);
  if (dir == nullptr) return RESULT_FILE_ERROR;
  CoreResult rc = RESULT_SUCCESS;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared again after each entry, since the calls in the loop may set it.
  errno = 0;
  struct dirent* e;
  while ((e = readdir(dir)) != nullptr) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    char from[BACKUP_PATH_SIZE], to[BACKUP_PATH_SIZE];
    // A path that does not fit ends the walk; skipping the entry would leave a coin out of the
    // backup unnoticed.
    if (!join(from, sizeof from, source, e->d_name) || !join(to, sizeof to, destination, e->d_name)) {
      rc = RESULT_ERROR;
      break;
    }
    struct stat st;
    if (lstat(from, &st) != 0 || S_ISLNK(st.st_mode)) {
      log_error(LOG_GEN, "Backup: cannot copy %s (link or unreadable)", from);
      rc = RESULT_FILE_ERROR;
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!file_io_is_dir(to) && (rc = file_io_make_dir(to, true)) != RESULT_SUCCESS) break;
      // Only folders directly under the wallet qualify, so a "Bank" nested deeper is not counted
      // as spendable. With 2 coins in Bank and Fracked and 3 elsewhere, the total is 5 and the
      // spendable count 2.
      const bool spendable = depth == 0 && spendable_count != nullptr && spendable_folder(e->d_name);
      uint64_t inner = 0;
      rc = tree_copy(from, to, verify, &inner, nullptr, depth + 1);
      if (coin_count != nullptr) *coin_count += inner;
      if (spendable) *spendable_count += inner;
    } else if (!S_ISREG(st.st_mode)) {
      // Pipes, sockets and devices are refused; opening a pipe for reading could block the backup.
      rc = RESULT_FILE_ERROR;
    } else {
      rc = verify ? verify_file(e->d_name, from, to, coin_count) : copy_file(e->d_name, from, to);
    }
    if (rc != RESULT_SUCCESS) break;
    errno = 0;
  }
  // Worked out before closedir, which may change errno.
  bool read_failed = e == nullptr && errno != 0 && rc == RESULT_SUCCESS;
  closedir(dir);
  if (rc != RESULT_SUCCESS) return rc;
  if (read_failed) return RESULT_FILE_ERROR;
  return sync_folder(destination);
}

}  // namespace

CoreResult wallet_plaintext_backup(const char* wallet, const char* destination) {
  if (wallet == nullptr || destination == nullptr || wallet[0] == '\0' || destination[0] == '\0')
    return RESULT_INVALID_PARAM;
  char wallet_real[BACKUP_PATH_SIZE], dest[BACKUP_PATH_SIZE];
  if (!fs_realpath_into(wallet, wallet_real, sizeof wallet_real)) return RESULT_FILE_ERROR;
  if (fs_path_normalize(destination, dest, sizeof dest) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  struct stat st;
  if (lstat(dest, &st) == 0) return RESULT_BUSY;

  std::string parent = dest;
  // "/home/b/first" is cut at 7, giving "/home/b"; "/first" is cut at 0, where one character is
  // kept so that the parent is "/" and not empty.
  size_t cut = parent.find_last_of("/\\");
  if (cut == std::string::npos) return RESULT_FILE_ERROR;
  parent.resize(cut == 0 ? 1 : cut);
  // Tested before the parent is made, so a refused destination leaves no new folders in the data
  // folder.
  if (fs_path_in_data_root(parent.c_str())) return RESULT_PERMISSION_DENIED;
  if (file_io_make_dir(parent.c_str(), true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  char parent_real[BACKUP_PATH_SIZE];
  if (!fs_realpath_into(parent.c_str(), parent_real, sizeof parent_real)) return RESULT_FILE_ERROR;
  // Tested again on the resolved parent, which must exist to be resolved: only now does a link
  // leading into the wallet or data folder show. Staging and destination both sit directly in this
  // parent, so one test covers them.
  if (inside(parent_real, wallet_real) || fs_path_in_data_root(parent_real)) return RESULT_PERMISSION_DENIED;

  // Eight random bytes become 16 hex digits, so a retry does not run into the staging folder a
  // failed attempt left.
  uint8_t r[8];
  if (crypto_random_bytes(r, sizeof r) != RESULT_SUCCESS) return RESULT_ERROR;
  char staging[BACKUP_PATH_SIZE];
  int n = snprintf(staging, sizeof staging, "%s" BACKUP_STAGING_INFIX "%02x%02x%02x%02x%02x%02x%02x%02x", dest, r[0],
                   r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  if (n < 0 || static_cast<size_t>(n) >= sizeof staging) return RESULT_FILE_ERROR;
  // A fresh folder only: never copy into one that was already there.
  bool created = false;
  if (file_io_make_dir(staging, false, &created) != RESULT_SUCCESS || !created) return RESULT_FILE_ERROR;

  char path[BACKUP_PATH_SIZE];
  if (!join(path, sizeof path, staging, BACKUP_README_NAME)) return RESULT_FILE_ERROR;
  // Written before any coin, so even an interrupted copy carries the warning.
  CoreResult rc = write_new_text(path, BACKUP_README_TEXT);
  if (rc != RESULT_SUCCESS) return rc;

  rc = wallet_tree_copy(wallet_real, staging, false, nullptr);
  if (rc != RESULT_SUCCESS) return rc;
  uint64_t coins = 0, spendable = 0;
  // The walk follows the wallet's entries, so the extra README in staging does not count as a
  // difference.
  rc = tree_copy(wallet_real, staging, true, &coins, &spendable, 0);
  if (rc != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Backup: verification failed (%s)", core_result_name(rc));
    return rc;
  }

  // The count covers every coin file kept, also those not spendable: it says
  // which are which.
  char complete[256];
  // The subtraction cannot wrap, since tree_copy adds every spendable coin to the total as well.
  snprintf(complete, sizeof complete, BACKUP_COMPLETE_FORMAT BACKUP_SPENDABLE_FORMAT,
           static_cast<unsigned long long>(coins), static_cast<unsigned long long>(spendable),
           static_cast<unsigned long long>(coins - spendable));
  if (!join(path, sizeof path, staging, BACKUP_COMPLETE_NAME)) return RESULT_FILE_ERROR;
  rc = write_new_text(path, complete);
  if (rc != RESULT_SUCCESS) return rc;

  rc = fs_rename_noreplace_guarded(staging, dest);
  // RESULT_DURABILITY_UNCERTAIN is handed on to the caller as it is, while every other rename
  // failure, a destination taken meanwhile included, becomes RESULT_FILE_ERROR.
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) return RESULT_FILE_ERROR;
  log_info(LOG_GEN, "Backup: %llu coins verified", static_cast<unsigned long long>(coins));
  return rc;
}

CoreResult wallet_plaintext_backup_gated(const char* wallet, const char* destination, char* message, size_t size) {
  // Emptied first, so the caller reads an empty text on success.
  if (message != nullptr && size > 0) message[0] = '\0';
  CoreResult rc = wallet_gate_enter_exclusive(nullptr);
  if (rc == RESULT_SUCCESS) {
    rc = wallet_plaintext_backup(wallet, destination);
    wallet_gate_leave();
  }
  if (rc != RESULT_SUCCESS && message != nullptr && size > 0)
    snprintf(message, size, "%s",
             rc == RESULT_PERMISSION_DENIED ? BACKUP_MESSAGE_INSIDE_DATA
             : rc == RESULT_BUSY            ? BACKUP_MESSAGE_EXISTS
                                            : BACKUP_MESSAGE_FAILED);
  return rc;
}

CoreResult folder_delete_tree(const char* path) {
  if (path == nullptr || path[0] == '\0') return RESULT_INVALID_PARAM;
  if (strlen(path) >= BACKUP_PATH_SIZE) return RESULT_ERROR;
  struct stat st;
  // A link in place of the folder goes itself; what it points to stays.
  if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode))
    return fs_remove_guarded(path) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
  // O_NOFOLLOW makes the open fail if a link took the folder's place after the lstat above, so its
  // target is never listed.
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  // A successful fdopendir takes over the descriptor and closedir closes it; only when it fails is
  // the close due here.
  if (dir == nullptr && fd >= 0) close(fd);
  if (dir != nullptr) {
    CoreResult rc = RESULT_SUCCESS;
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      char child[BACKUP_PATH_SIZE];
      if (!join(child, sizeof child, path, e->d_name)) {
        rc = RESULT_ERROR;
        break;
      }
      if (lstat(child, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (fs_remove_guarded(child) != 0) rc = RESULT_FILE_ERROR;
      } else {
        rc = folder_delete_tree(child);
      }
      if (rc != RESULT_SUCCESS) break;
    }
    closedir(dir);
    // After a failure the folder itself stays, with whatever was not yet removed. A folder that
    // could not be opened skips the walk, and the removal below decides the result.
    if (rc != RESULT_SUCCESS) return rc;
  }
  return fs_remove_guarded(path) == 0 ? RESULT_SUCCESS : RESULT_FILE_ERROR;
}

CoreResult folder_delete_tree_gated(const char* path) {
  if (path == nullptr) return RESULT_INVALID_PARAM;
  // The gate is taken once around the whole walk; the recursion uses the plain form and does not
  // enter it again.
  return wallet_gated([&] { return folder_delete_tree(path); });
}
