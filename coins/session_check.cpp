#include "coins/session_check.h"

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
#include "core/log.h"

namespace {

// What the record holds; its worth is the seal, not the bytes.
constexpr char kCheckText[] = "ombrix session check 1";

// A sealed record (the plain form proves nothing).
bool sealed_on_disk(const std::string& path) {
  uint8_t head[RECOVERY_JOURNAL_HEAD] = {0};
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  const size_t got = fread(head, 1, sizeof head, f);
  fclose(f);
  return got == sizeof head && memcmp(head, RECOVERY_JOURNAL_MAGIC, 4) == 0 && head[4] == RECOVERY_JOURNAL_SEALED;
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
  const int n = wallet_registry_count();
  for (int i = 0; i < n; ++i) {
    char wallet[WALLET_PATH_SIZE];
    std::string path;
    if (!wallet_registry_path_at(i, wallet, sizeof wallet) ||
        recovery_journal_path(wallet, SESSION_CHECK_NAME, &path) != RESULT_SUCCESS || !sealed_on_disk(path))
      continue;
    std::vector<uint8_t> payload;
    const CoreResult rc = recovery_journal_read(wallet, SESSION_CHECK_NAME, &payload);
    const bool opened = rc == RESULT_SUCCESS && payload.size() == sizeof kCheckText &&
                        memcmp(payload.data(), kCheckText, sizeof kCheckText) == 0;
    crypto_wipe(payload.data(), payload.size());
    if (opened) return RESULT_SUCCESS;
    if (rc == RESULT_CORRUPT_FILE) answer = RESULT_ENCRYPTION_ERROR;
  }
  return answer;
}
