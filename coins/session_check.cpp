#include "coins/session_check.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "coins/deposit_journal.h"
#include "coins/locker_journal.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/log.h"
#include "core/unique_fd.h"

namespace {

// What the record holds; its worth is the seal, not the bytes.
constexpr char kCheckText[] = "ombrix session check 1";
// A whole sealed record: head, salt, nonce, tag and the sealed text.
constexpr size_t kRecordSize = RECOVERY_JOURNAL_SEAL_HEAD + sizeof kCheckText;
static_assert(T10_SALT_SIZE == 16, "salt size of the record");

// The start of the record at `path`: RESULT_SUCCESS with its salt and size when it is a sealed
// record; RESULT_NOT_FOUND when there is none or the file is not one; RESULT_FILE_ERROR when it
// cannot be read. Non-blocking and regular files only: a stray FIFO never stalls the scan.
CoreResult read_head(const std::string& path, uint8_t salt_out[T10_SALT_SIZE], off_t* size_out) {
  UniqueFd fd;
  do {
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? RESULT_NOT_FOUND : RESULT_FILE_ERROR;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return RESULT_FILE_ERROR;
  if (!S_ISREG(st.st_mode)) return RESULT_NOT_FOUND;
  uint8_t head[static_cast<size_t>(RECOVERY_JOURNAL_HEAD) + T10_SALT_SIZE];
  const ssize_t got = file_io_read_upto(fd.get(), head, sizeof head);
  fd.reset();
  if (got < 0) return RESULT_FILE_ERROR;
  if (static_cast<size_t>(got) < sizeof head || memcmp(head, RECOVERY_JOURNAL_MAGIC, 4) != 0 ||
      head[4] != RECOVERY_JOURNAL_SEALED)
    return RESULT_NOT_FOUND;
  memcpy(salt_out, head + RECOVERY_JOURNAL_HEAD, T10_SALT_SIZE);
  if (size_out != nullptr) *size_out = st.st_size;
  return RESULT_SUCCESS;
}

// What the wallet's record says of the session's key.
enum class RecordAnswer { kNone, kOpened, kRefused, kUnknown };

RecordAnswer try_record(const char* wallet) {
  std::string path;
  if (recovery_journal_path(wallet, SESSION_CHECK_NAME, &path) != RESULT_SUCCESS) return RecordAnswer::kNone;
  uint8_t salt[T10_SALT_SIZE];
  off_t size = 0;
  if (read_head(path, salt, &size) != RESULT_SUCCESS) return RecordAnswer::kNone;
  // Only a key derived for the record's salt can be judged by it.
  uint8_t key[T10_KEY_SIZE];
  const bool keyed = t10_key_for_salt(salt, key) == RESULT_SUCCESS;
  crypto_wipe(key, sizeof key);
  std::vector<uint8_t> payload;
  const CoreResult rc = recovery_journal_read(wallet, SESSION_CHECK_NAME, &payload);
  const bool opened = rc == RESULT_SUCCESS && payload.size() == sizeof kCheckText &&
                      memcmp(payload.data(), kCheckText, sizeof kCheckText) == 0;
  crypto_wipe(payload.data(), payload.size());
  if (opened) return RecordAnswer::kOpened;
  // A whole record (written atomically) whose tag fails under a key for its own salt: the
  // password that key came from is not the wallet's.
  if (keyed && rc == RESULT_CORRUPT_FILE && size == static_cast<off_t>(kRecordSize)) return RecordAnswer::kRefused;
  return RecordAnswer::kUnknown;
}

}  // namespace

void session_check_write_all() {
  if (!t10_session_is_confirmed() || !t10_wallet_has_encrypted_files()) return;
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    if (!wallet_registry_path_at(i, wallet, sizeof wallet)) continue;
    const CoreResult rc = recovery_journal_write(wallet, SESSION_CHECK_NAME,
                                                 reinterpret_cast<const uint8_t*>(kCheckText), sizeof kCheckText);
    if (rc != RESULT_SUCCESS) log_warn(LOG_CMD, "Session check: record not written for %s (%d)", wallet, rc);
  }
}

CoreResult session_check_key_proof() {
  CoreResult answer = deposit_journal_key_proof();
  if (answer == RESULT_SUCCESS) return answer;
  bool refused = false;
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    if (!wallet_registry_path_at(i, wallet, sizeof wallet)) continue;
    switch (try_record(wallet)) {
      case RecordAnswer::kOpened:
        return RESULT_SUCCESS;
      case RecordAnswer::kRefused:
        refused = true;
        break;
      case RecordAnswer::kUnknown:
        answer = RESULT_ENCRYPTION_ERROR;
        break;
      case RecordAnswer::kNone:
        break;
    }
  }
  return refused ? RESULT_KEY_UNCONFIRMED : answer;
}

CoreResult session_check_salt(const char* wallet, uint8_t salt_out[16]) {
  if (wallet == nullptr || salt_out == nullptr) return RESULT_INVALID_PARAM;
  std::string path;
  if (recovery_journal_path(wallet, SESSION_CHECK_NAME, &path) != RESULT_SUCCESS) return RESULT_NOT_FOUND;
  return read_head(path, salt_out, nullptr);
}

CoreResult session_check_remove(const char* wallet) {
  std::string path;
  struct stat st;
  if (recovery_journal_path(wallet, SESSION_CHECK_NAME, &path) != RESULT_SUCCESS ||
      (lstat(path.c_str(), &st) != 0 && errno == ENOENT))
    return RESULT_SUCCESS;
  const CoreResult rc = recovery_journal_remove(wallet, SESSION_CHECK_NAME);
  if (rc == RESULT_SUCCESS)
    log_info(LOG_CMD, "Session check: record removed for %s (coins decrypted)", wallet);
  else
    log_warn(LOG_CMD, "Session check: record not removed for %s (%d)", wallet, rc);
  return rc;
}
