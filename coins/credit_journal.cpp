/*
 * Turns a transaction's ids and its target coins into one flat byte image and back, and keeps that
 * image on disk either plain or encrypted with AES-256-GCM. A write runs encode, seal if needed,
 * temporary file, rename; a read runs the same path backwards and tries the temporary file when
 * the live one is absent. The first four bytes tell the two forms apart, so a reader needs no
 * other hint. Sealing and unsealing files on disk both need a confirmed session and otherwise give
 * RESULT_LOCKED.
 */
#include "coins/credit_journal.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "coins/t10_session.h"
#include "coins/wallet_gated.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/wire_codec.h"

namespace {

// Both blocks are copied whole with memcpy, so the order of ids and an in memory is also their
// order on disk.
constexpr size_t kIdsSize = (size_t)COIN_NODE_COUNT * CREDIT_TXN_ID_SIZE;
constexpr size_t kAnBlock = (size_t)COIN_NODE_COUNT * COIN_AN_SIZE;
// In a sealed file the salt fills bytes 4 to 19 and the nonce bytes 20 to 31, right after the
// magic.
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
// The largest journal a reader accepts: a full sealed one.
constexpr size_t kMaxFileSize = CREDIT_JOURNAL_HEADER_SIZE +
                                (size_t)CREDIT_JOURNAL_MAX_TARGETS * CREDIT_JOURNAL_RECORD_SIZE +
                                CREDIT_JOURNAL_SEAL_OVERHEAD;

// The path without a final ".tmp" (any case); false when it does not fit.
bool live_path(const char* path, char out[FS_PATH_SIZE]) {
  size_t n = strlen(path);
  const size_t suffix = strlen(CREDIT_JOURNAL_TMP_SUFFIX);
  // The strict comparison leaves a path that is nothing but the suffix as it stands, rather than
  // cutting it to an empty name.
  if (n > suffix && strcasecmp(path + n - suffix, CREDIT_JOURNAL_TMP_SUFFIX) == 0) n -= suffix;
  // Room for the suffix is demanded even though it was just cut off, so the temporary name built
  // from this path stays within FS_PATH_SIZE too, terminator included.
  if (n == 0 || n + suffix >= FS_PATH_SIZE) return false;
  memcpy(out, path, n);
  out[n] = '\0';
  return true;
}

// The temporary file sits in the journal's own folder, which lets a plain rename replace the
// journal in one step.
std::string tmp_of(const char* live) { return std::string(live) + CREDIT_JOURNAL_TMP_SUFFIX; }

std::string parent_of(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash == nullptr ? std::string(".") : std::string(path, (size_t)(slash - path));
}

// Seals the plain bytes under the session's key (CONFIRMED only); the
// authority stays captured for the rename.
CoreResult seal_for_session(const std::vector<uint8_t>& plain, T10Authority* auth, std::vector<uint8_t>* out) {
  // The captured authority supplies the key and salt here and is checked again by the commit fence
  // in publish, after the file has been written.
  if (t10_authority_capture(auth) != RESULT_SUCCESS || !t10_session_is_confirmed()) {
    log_warn(LOG_CMD, "credit journal: wallets are encrypted and not unlocked; nothing written");
    return RESULT_LOCKED;
  }
  // GCM must not see the same nonce twice under one key, so every write draws a new one, even for
  // unchanged content.
  uint8_t nonce[kNonceSize];
  CoreResult rc = crypto_random_bytes(nonce, sizeof nonce);
  if (rc != RESULT_SUCCESS) return rc;
  return credit_journal_seal(plain, auth->key, auth->salt, nonce, out);
}

// Writes, syncs and closes the temporary file; removes it on failure.
CoreResult write_tmp(const std::string& tmp, const std::vector<uint8_t>& bytes) {
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, FILE_IO_FILE_MODE);
  if (fd < 0) {
    log_error(LOG_CMD, "credit journal: cannot open tmp");
    return RESULT_FILE_ERROR;
  }
  // The mode given to open applies only to a newly created file and is cut by the umask; fchmod
  // also corrects a leftover temporary file.
  bool ok = fchmod(fd, FILE_IO_FILE_MODE) == 0 && file_io_write_all(fd, bytes.data(), bytes.size()) &&
            fs_fsync_retry(fd) == 0;
  // close stands first in the condition so the descriptor is released even when an earlier step
  // failed.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    log_error(LOG_CMD, "credit journal: write failed");
    unlink(tmp.c_str());
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// Renames the temporary file over the journal (the rename syncs the file and
// the folder); inside the commit fence when an authority is given.
CoreResult publish(const std::string& tmp, const char* live, const T10Authority* auth) {
  // If the fence refuses, only the temporary file is removed and the existing journal stays as it
  // was.
  if (auth != nullptr) {
    CoreResult rc = t10_commit_fence_enter(auth);
    if (rc != RESULT_SUCCESS) {
      unlink(tmp.c_str());
      return rc;
    }
  }
  CoreResult rc = fs_rename_durable(tmp.c_str(), live);
  if (auth != nullptr) t10_commit_fence_leave();
  // An uncertain sync is passed on unchanged and without cleanup, so the caller can tell it from a
  // failed rename.
  if (rc == RESULT_SUCCESS || rc == RESULT_DURABILITY_UNCERTAIN) return rc;
  log_error(LOG_CMD, "credit journal: rename failed");
  unlink(tmp.c_str());
  return rc == RESULT_LOCKED || rc == RESULT_CANCELLED ? rc : RESULT_FILE_ERROR;
}

}  // namespace

// ---------------------------------------------------------------------------
// Bytes

CoreResult credit_journal_encode(const CreditTxn* txn, const CoinRecord* targets, int count, std::vector<uint8_t>* out) {
  // A count of 0 is valid, with targets null or not, and yields a header with no records.
  if (txn == nullptr || out == nullptr || count < 0 || count > CREDIT_JOURNAL_MAX_TARGETS ||
      (count > 0 && targets == nullptr))
    return RESULT_INVALID_PARAM;
  out->assign(CREDIT_JOURNAL_HEADER_SIZE + (size_t)count * CREDIT_JOURNAL_RECORD_SIZE, 0);
  uint8_t* p = out->data();
  memcpy(p, CREDIT_JOURNAL_MAGIC, 4);
  memcpy(p + 4, txn->ids, kIdsSize);
  const uint32_t n = (uint32_t)count;
  // The serial numbers below are big-endian, unlike this count; decode reads each the same way, so
  // the two must change together.
  memcpy(p + CREDIT_JOURNAL_COUNT_OFFSET, &n, sizeof n);  // native order, as the layout says
  p += CREDIT_JOURNAL_HEADER_SIZE;
  for (int i = 0; i < count; ++i, p += CREDIT_JOURNAL_RECORD_SIZE) {
    p[0] = (uint8_t)targets[i].denomination;
    be_put32(p + 1, targets[i].serial_number);
    memcpy(p + 5, targets[i].an, kAnBlock);
  }
  return RESULT_SUCCESS;
}

CoreResult credit_journal_seal(const std::vector<uint8_t>& plain, const uint8_t key[32], const uint8_t salt[16],
                               const uint8_t nonce[12], std::vector<uint8_t>* out) {
  if (key == nullptr || salt == nullptr || nonce == nullptr || out == nullptr ||
      plain.size() < CREDIT_JOURNAL_HEADER_SIZE || memcmp(plain.data(), CREDIT_JOURNAL_MAGIC, 4) != 0)
    return RESULT_INVALID_PARAM;
  // The plain magic is not encrypted but replaced by the sealed one: 104 plain bytes give a body
  // of 100.
  const size_t body = plain.size() - 4;
  out->assign(CREDIT_JOURNAL_SEAL_HEAD + body + CREDIT_JOURNAL_TAG_SIZE, 0);
  uint8_t* p = out->data();
  memcpy(p, CREDIT_JOURNAL_SEALED_MAGIC, 4);
  memcpy(p + 4, salt, kSaltSize);
  memcpy(p + 4 + kSaltSize, nonce, kNonceSize);
  memcpy(p + CREDIT_JOURNAL_SEAL_HEAD, plain.data() + 4, body);
  // The head goes in as additional authenticated data: it stays readable, yet a change to its
  // magic, salt or nonce makes the tag check fail. The body is encrypted in place.
  CoreResult rc = crypto_aes256_gcm_encrypt(key, nonce, p, CREDIT_JOURNAL_SEAL_HEAD, p + CREDIT_JOURNAL_SEAL_HEAD, body,
                                            p + CREDIT_JOURNAL_SEAL_HEAD + body);
  if (rc != RESULT_SUCCESS) {
    // The buffer was filled with plain bytes before the call, so it is wiped before being emptied.
    crypto_wipe(out->data(), out->size());
    out->clear();
  }
  return rc;
}

CoreResult credit_journal_unseal(const uint8_t* bytes, size_t length, const uint8_t key[32],
                                 std::vector<uint8_t>* plain) {
  if (bytes == nullptr || key == nullptr || plain == nullptr) return RESULT_INVALID_PARAM;
  // The length test must come before the subtraction below, which would wrap around for a short
  // input.
  if (length < CREDIT_JOURNAL_SEAL_HEAD + CREDIT_JOURNAL_TAG_SIZE || memcmp(bytes, CREDIT_JOURNAL_SEALED_MAGIC, 4) != 0)
    return RESULT_FILE_ERROR;
  const size_t body = length - CREDIT_JOURNAL_SEAL_HEAD - CREDIT_JOURNAL_TAG_SIZE;
  plain->assign(4 + body, 0);
  // The plain magic is put back so the result can go straight to credit_journal_decode.
  memcpy(plain->data(), CREDIT_JOURNAL_MAGIC, 4);
  memcpy(plain->data() + 4, bytes + CREDIT_JOURNAL_SEAL_HEAD, body);
  // A wrong key and a damaged file both fail the tag check and give the same error.
  if (crypto_aes256_gcm_decrypt(key, bytes + 4 + kSaltSize, bytes, CREDIT_JOURNAL_SEAL_HEAD, plain->data() + 4, body,
                                bytes + CREDIT_JOURNAL_SEAL_HEAD + body) != RESULT_SUCCESS) {
    plain->clear();
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult credit_journal_decode(const uint8_t* bytes, size_t length, CreditTxn* txn,
                                 std::vector<CoinRecord>* targets) {
  if (bytes == nullptr || txn == nullptr || targets == nullptr) return RESULT_INVALID_PARAM;
  // Both outputs are reset before the bytes are examined, so a rejected journal leaves no targets
  // or ids from an earlier call.
  targets->clear();
  memset(txn, 0, sizeof *txn);
  if (length < CREDIT_JOURNAL_HEADER_SIZE || memcmp(bytes, CREDIT_JOURNAL_MAGIC, 4) != 0) return RESULT_FILE_ERROR;
  uint32_t count;
  memcpy(&count, bytes + CREDIT_JOURNAL_COUNT_OFFSET, sizeof count);
  if (count > (uint32_t)CREDIT_JOURNAL_MAX_TARGETS) return RESULT_FILE_ERROR;
  // Only a lower bound: bytes after the last record are accepted and ignored. The count was capped
  // first, which keeps this product small.
  if (length < CREDIT_JOURNAL_HEADER_SIZE + (size_t)count * CREDIT_JOURNAL_RECORD_SIZE) return RESULT_FILE_ERROR;
  try {
    targets->resize(count);
  } catch (...) {
    return RESULT_MEMORY_ERROR;
  }
  memcpy(txn->ids, bytes + 4, kIdsSize);
  const uint8_t* p = bytes + CREDIT_JOURNAL_HEADER_SIZE;
  for (uint32_t i = 0; i < count; ++i, p += CREDIT_JOURNAL_RECORD_SIZE) {
    CoinRecord& t = (*targets)[i];
    // Record fields the journal does not store start at zero.
    memset(&t, 0, sizeof t);
    t.denomination = (int8_t)p[0];
    t.serial_number = be_get32(p + 1);
    memcpy(t.an, p + 5, kAnBlock);
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Files

CoreResult credit_journal_path(const char* wallet, const char* id, char* out, size_t size) {
  if (out == nullptr || size == 0) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  // Refusing a slash or a leading dot keeps the id a single visible name inside Recovery; "../x"
  // fails on both counts.
  if (wallet == nullptr || wallet[0] == '\0' || id == nullptr || id[0] == '\0' || id[0] == '.' ||
      strchr(id, '/') != nullptr)
    return RESULT_INVALID_PARAM;
  int n = snprintf(out, size, "%s/Recovery/%s%s", wallet, id, CREDIT_JOURNAL_EXTENSION);
  // A path cut short by snprintf could name another file, so it is emptied instead of returned.
  if (n < 0 || (size_t)n >= size) {
    out[0] = '\0';
    return RESULT_INVALID_PARAM;
  }
  return RESULT_SUCCESS;
}

// The second test matters while no key is held: encrypted wallets then make the write fail as
// locked rather than leave a plain journal.
bool credit_journal_sealed_now() { return t10_key_is_held() || t10_wallet_has_encrypted_files(); }

CoreResult credit_journal_write(const CreditTxn* txn, const char* path, const CoinRecord* targets, int count) {
  char live[FS_PATH_SIZE];
  if (txn == nullptr || path == nullptr || !live_path(path, live)) return RESULT_INVALID_PARAM;
  std::vector<uint8_t> plain;
  CoreResult rc = credit_journal_encode(txn, targets, count, &plain);
  if (rc != RESULT_SUCCESS) return rc;
  if (file_io_make_dir(parent_of(live).c_str(), true) != RESULT_SUCCESS) {
    crypto_wipe(plain.data(), plain.size());
    log_error(LOG_CMD, "credit journal: cannot open tmp");
    return RESULT_FILE_ERROR;
  }

  T10Authority auth;
  memset(&auth, 0, sizeof auth);
  // Asked once and kept, so the choice of bytes and the use of the fence in publish cannot
  // disagree.
  const bool sealed = credit_journal_sealed_now();
  std::vector<uint8_t> sealed_bytes;
  if (sealed) rc = seal_for_session(plain, &auth, &sealed_bytes);
  if (rc == RESULT_SUCCESS) {
    const std::string tmp = tmp_of(live);
    rc = write_tmp(tmp, sealed ? sealed_bytes : plain);
    if (rc == RESULT_SUCCESS) rc = publish(tmp, live, sealed ? &auth : nullptr);
  }
  // Reached on success and on failure alike, so the coin secrets, key and sealed copy do not
  // linger in memory.
  crypto_wipe(plain.data(), plain.size());
  if (!sealed_bytes.empty()) crypto_wipe(sealed_bytes.data(), sealed_bytes.size());
  t10_authority_wipe(&auth);
  if (rc == RESULT_SUCCESS) log_info(LOG_CMD, "credit journal: %d outstanding targets", count);
  return rc;
}

// Runs the write inside wallet_gated; calling credit_journal_write directly bypasses that gate.
CoreResult credit_journal_save(const CreditTxn* txn, const char* path, const CoinRecord* targets, int count) {
  return wallet_gated([&] { return credit_journal_write(txn, path, targets, count); });
}

CoreResult credit_journal_read(const char* path, CreditTxn* txn, std::vector<CoinRecord>* targets) {
  char live[FS_PATH_SIZE];
  if (path == nullptr || txn == nullptr || targets == nullptr || !live_path(path, live)) return RESULT_INVALID_PARAM;
  std::vector<uint8_t> bytes;
  CoreResult rc = file_io_read_file(live, &bytes, kMaxFileSize);
  // Only a missing live file leads to the temporary one; an unreadable or oversized one is
  // reported as an error.
  if (rc == RESULT_NOT_FOUND) {
    const std::string tmp = tmp_of(live);
    if (!file_io_exists(tmp.c_str())) return RESULT_NOT_FOUND;
    log_warn(LOG_CMD, "credit journal: live file missing, reading tmp");
    rc = file_io_read_file(tmp.c_str(), &bytes, kMaxFileSize);
  }
  if (rc == RESULT_NOT_FOUND) return RESULT_NOT_FOUND;
  if (rc != RESULT_SUCCESS) return RESULT_FILE_ERROR;

  if (bytes.size() >= 4 && memcmp(bytes.data(), CREDIT_JOURNAL_SEALED_MAGIC, 4) == 0) {
    // Sealed: only a confirmed session opens it; a locked one touches nothing.
    if (!t10_session_is_confirmed()) return RESULT_LOCKED;
    if (bytes.size() < CREDIT_JOURNAL_SEAL_HEAD + CREDIT_JOURNAL_TAG_SIZE) return RESULT_FILE_ERROR;
    uint8_t key[32];
    // The key is looked up by the salt stored in the file, which need not be the one the session
    // would seal with now.
    if (t10_key_for_salt(bytes.data() + 4, key) != RESULT_SUCCESS) return RESULT_LOCKED;
    std::vector<uint8_t> plain;
    rc = credit_journal_unseal(bytes.data(), bytes.size(), key, &plain);
    crypto_wipe(key, sizeof key);
    if (rc == RESULT_SUCCESS) rc = credit_journal_decode(plain.data(), plain.size(), txn, targets);
    crypto_wipe(plain.data(), plain.size());
    return rc;
  }
  rc = credit_journal_decode(bytes.data(), bytes.size(), txn, targets);
  crypto_wipe(bytes.data(), bytes.size());
  return rc;
}

CoreResult credit_journal_delete(const char* path) {
  char live[FS_PATH_SIZE];
  if (path == nullptr || !live_path(path, live)) return RESULT_INVALID_PARAM;
  bool stays = false;
  // A file that is already gone counts as deleted, so repeating the call succeeds.
  if (fs_remove_guarded(live) == 0)
    log_info(LOG_CMD, "credit journal: deleted");
  else
    stays |= errno != ENOENT;
  // The temporary file must go too, or credit_journal_read would fall back to it and bring the
  // deleted journal back.
  const std::string tmp = tmp_of(live);
  if (fs_remove_guarded(tmp.c_str()) != 0) stays |= errno != ENOENT;
  fs_fsync_parents(live);
  return stays ? RESULT_FILE_ERROR : RESULT_SUCCESS;
}
