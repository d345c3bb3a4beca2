/*
 * Builds, seals, reads back, parks and removes the small files of a wallet's Recovery folder. Each
 * operation on a single journal turns wallet and name into a path through recovery_journal_path
 * first, so name and length rules sit in one place. The write picks the plain or the sealed
 * layout, and the read follows the format byte it finds in the file. No state is kept between
 * calls: the folder itself is the record, and a journal's state shows in its file name's ending.
 */
#include "coins/locker_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "coins/t10_session.h"
#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"

namespace {

// With the five leading bytes these add up to RECOVERY_JOURNAL_SEAL_HEAD (5 + 16 + 12 + 16 = 49).
// The write appends the fields in this order and the read steps through them by the same sizes, so
// a change here makes existing sealed journals unreadable.
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// Refusing a leading dot rules out "." and ".." as well as hidden names, which the listing would
// skip; refusing a slash keeps the path directly inside the folder.
bool plain_name(const char* name) {
  return name != nullptr && name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
}

CoreResult recovery_folder(const char* wallet, std::string* out) {
  if (wallet == nullptr || wallet[0] == '\0') return RESULT_INVALID_PARAM;
  *out = std::string(wallet) + "/" RECOVERY_FOLDER_NAME;
  // Strictly less, which leaves room for the terminating null in a buffer of FS_PATH_SIZE bytes.
  return out->size() < FS_PATH_SIZE ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
}

// Journals are small; a longer file is not one of ours.
constexpr size_t kJournalMaxBytes = 1u << 20;

}  // namespace

CoreResult recovery_journal_path(const char* wallet, const char* name, std::string* out) {
  if (out == nullptr || !plain_name(name)) return RESULT_INVALID_PARAM;
  std::string folder;
  CoreResult rc = recovery_folder(wallet, &folder);
  if (rc != RESULT_SUCCESS) return rc;
  *out = folder + "/" + name;
  return out->size() < FS_PATH_SIZE ? RESULT_SUCCESS : RESULT_INVALID_PARAM;
}

CoreResult recovery_journal_write(const char* wallet, const char* name, const uint8_t* payload, size_t length) {
  if (payload == nullptr && length != 0) return RESULT_INVALID_PARAM;
  std::string folder, path;
  CoreResult rc = recovery_journal_path(wallet, name, &path);
  if (rc != RESULT_SUCCESS) return rc;
  recovery_folder(wallet, &folder);
  if (file_io_make_dir(folder.c_str(), true) != RESULT_SUCCESS) return RESULT_FILE_ERROR;

  std::vector<uint8_t> bytes(RECOVERY_JOURNAL_MAGIC, &RECOVERY_JOURNAL_MAGIC[4]);
  // When encrypted files exist but no key can be had, the write refuses with RESULT_LOCKED; it
  // does not fall back to the plain format.
  if (t10_wallet_has_encrypted_files()) {
    T10Authority auth;
    if (t10_authority_capture(&auth) != RESULT_SUCCESS) {
      t10_authority_wipe(&auth);
      log_warn(LOG_CMD, "Recovery journal: wallets are encrypted and locked; journal not written");
      return RESULT_LOCKED;
    }
    bytes.push_back(RECOVERY_JOURNAL_SEALED);
    bytes.insert(bytes.end(), auth.salt, auth.salt + kSaltSize);
    uint8_t nonce[kNonceSize];
    crypto_random_fill(nonce, sizeof nonce);
    bytes.insert(bytes.end(), nonce, nonce + kNonceSize);
    // The tag is stored ahead of the payload but known only after sealing, so its place is
    // reserved: offset 33, payload from 49, 149 bytes in all for a payload of 100. The buffer must
    // reach its full size before the call below takes pointers into it, and the payload is sealed
    // in place.
    const size_t tag_at = bytes.size();
    bytes.resize(tag_at + kTagSize + length);
    if (length) memcpy(bytes.data() + tag_at + kTagSize, payload, length);
    rc = crypto_aes256_gcm_encrypt(auth.key, nonce, bytes.data(), RECOVERY_JOURNAL_HEAD,
                                   bytes.data() + tag_at + kTagSize, length, bytes.data() + tag_at);
    t10_authority_wipe(&auth);
    if (rc != RESULT_SUCCESS) {
      crypto_wipe(bytes.data(), bytes.size());
      return RESULT_ENCRYPTION_ERROR;
    }
  } else {
    bytes.push_back(RECOVERY_JOURNAL_PLAIN);
    bytes.insert(bytes.end(), payload, payload + length);
  }
  char message[256];
  rc = atomic_file_write(path.c_str(), bytes.data(), bytes.size(), 0600, message, sizeof message);
  // Runs whether or not the write succeeded, since a plain journal's buffer holds the payload in
  // the clear.
  crypto_wipe(bytes.data(), bytes.size());
  if (rc != RESULT_SUCCESS) log_error(LOG_CMD, "Recovery journal write failed (%d)", rc);
  return rc;
}

CoreResult recovery_journal_read(const char* wallet, const char* name, std::vector<uint8_t>* payload) {
  if (payload == nullptr) return RESULT_INVALID_PARAM;
  std::string path;
  CoreResult rc = recovery_journal_path(wallet, name, &path);
  if (rc != RESULT_SUCCESS) return rc;
  std::vector<uint8_t> bytes;
  rc = file_io_read_file(path.c_str(), &bytes, kJournalMaxBytes);
  if (rc != RESULT_SUCCESS) return rc;
  // The size test comes first, as the magic and then bytes[4] are read without further checks.
  if (bytes.size() < RECOVERY_JOURNAL_HEAD || memcmp(bytes.data(), RECOVERY_JOURNAL_MAGIC, 4) != 0)
    return RESULT_CORRUPT_FILE;
  payload->clear();
  if (bytes[4] == RECOVERY_JOURNAL_PLAIN) {
    payload->assign(bytes.begin() + RECOVERY_JOURNAL_HEAD, bytes.end());
    crypto_wipe(bytes.data(), bytes.size());
    return RESULT_SUCCESS;
  }
  // Guarantees that salt, nonce and tag lie inside the buffer; exactly 49 bytes is a sealed
  // journal with an empty payload.
  if (bytes[4] != RECOVERY_JOURNAL_SEALED || bytes.size() < RECOVERY_JOURNAL_SEAL_HEAD) return RESULT_CORRUPT_FILE;
  const uint8_t* salt = bytes.data() + RECOVERY_JOURNAL_HEAD;
  const uint8_t* nonce = salt + kSaltSize;
  const uint8_t* tag = nonce + kNonceSize;
  uint8_t key[32];
  // The key follows the salt stored in the file. RESULT_LOCKED stays distinct from
  // RESULT_CORRUPT_FILE so that recovery_journal_park_if_damaged leaves such a journal in place.
  if (t10_key_for_salt(salt, key) != RESULT_SUCCESS) return RESULT_LOCKED;
  const size_t length = bytes.size() - RECOVERY_JOURNAL_SEAL_HEAD;
  payload->assign(bytes.begin() + RECOVERY_JOURNAL_SEAL_HEAD, bytes.end());
  rc = crypto_aes256_gcm_decrypt(key, nonce, bytes.data(), RECOVERY_JOURNAL_HEAD, payload->data(), length, tag);
  crypto_wipe(key, sizeof key);
  // Output that failed authentication must not reach the caller, so it is dropped.
  if (rc != RESULT_SUCCESS) {
    payload->clear();
    return RESULT_CORRUPT_FILE;
  }
  return RESULT_SUCCESS;
}

CoreResult recovery_journal_park(const char* wallet, const char* name, const char* why) {
  std::string path;
  CoreResult rc = recovery_journal_path(wallet, name, &path);
  if (rc != RESULT_SUCCESS) return rc;
  const std::string parked = path + RECOVERY_JOURNAL_PARKED_SUFFIX;
  rc = fs_rename_noreplace_guarded(path.c_str(), parked.c_str());
  // An uncertain sync still counts as parked, because the file already bears its new name.
  if (rc != RESULT_SUCCESS && rc != RESULT_DURABILITY_UNCERTAIN) {
    log_warn(LOG_CMD, "Recovery journal %s could not be parked (%d); left in place", name, rc);
    return rc;
  }
  log_error(LOG_CMD, "Recovery journal %s can never settle (%s): parked as %s%s, bytes kept", name, why, name,
            RECOVERY_JOURNAL_PARKED_SUFFIX);
  return RESULT_SUCCESS;
}

int recovery_journal_parked_count(const char* wallet) {
  return (int)recovery_journal_list(wallet, RECOVERY_JOURNAL_PARKED_SUFFIX).size();
}

void recovery_journal_parked_text(int count, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  snprintf(out, size,
           "%d interrupted coin operation(s) could never finish: set aside for review, kept in the wallet's "
           "Recovery folder",
           count);
}

bool recovery_journal_park_if_damaged(const char* wallet, const char* name, CoreResult rc) {
  std::string path;
  if (rc != RESULT_CORRUPT_FILE || recovery_journal_path(wallet, name, &path) != RESULT_SUCCESS) return false;
  if (!t10_session_is_confirmed()) {
    // Without a confirmed session a sealed journal may only be waiting for its key.
    uint8_t head[RECOVERY_JOURNAL_HEAD] = {0};
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    const size_t got = fread(head, 1, sizeof head, f);
    fclose(f);
    // Only a complete, well-formed sealed head holds parking back; a file of 3 bytes or one with a
    // wrong magic is damaged whatever the key, and falls through.
    if (got == sizeof head && memcmp(head, RECOVERY_JOURNAL_MAGIC, 4) == 0 && head[4] == RECOVERY_JOURNAL_SEALED)
      return false;
  }
  return recovery_journal_park(wallet, name, "damaged or truncated") == RESULT_SUCCESS;
}

CoreResult recovery_journal_remove(const char* wallet, const char* name) {
  std::string path;
  CoreResult rc = recovery_journal_path(wallet, name, &path);
  if (rc != RESULT_SUCCESS) return rc;
  // An absent file goes on to the folder sync, so repeating a removal whose sync failed can still
  // make it durable.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return RESULT_FILE_ERROR;
  return fs_fsync_parents(path.c_str()) == RESULT_SUCCESS ? RESULT_SUCCESS : RESULT_DURABILITY_UNCERTAIN;
}

std::vector<std::string> recovery_journal_list(const char* wallet, const char* extension) {
  std::vector<std::string> names;
  std::string folder;
  if (extension == nullptr || recovery_folder(wallet, &folder) != RESULT_SUCCESS) return names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  const size_t ext = strlen(extension);
  while (dirent* e = readdir(dir)) {
    const size_t n = strlen(e->d_name);
    // The length test keeps the offset n - ext from wrapping and demands at least one character
    // before the extension: "a.mchange" (9 against 8) is compared from index 1.
    if (e->d_name[0] == '.' || n <= ext || strcmp(e->d_name + n - ext, extension) != 0) continue;
    names.emplace_back(e->d_name);
  }
  closedir(dir);
  // readdir promises no order; sorting gives callers the same sequence for the same files.
  std::sort(names.begin(), names.end());
  return names;
}

std::string recovery_journal_new_name(const char* extension) {
  uint8_t id[8];
  crypto_random_fill(id, sizeof id);
  char hex[17];
  // Each call writes two digits and a null that the next one overwrites; the last null lands in
  // hex[16], hence 17 bytes.
  for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", id[i]);
  return std::string(hex) + (extension ? extension : "");
}
