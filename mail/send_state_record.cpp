#include "mail/send_state_record.h"

#include <cstring>

#include "core/crypto.h"
#include "core/sql.h"
#include "mail/mail_db.h"

namespace {

// Stored form (big-endian): magic, kind 6, revision, state, due time, text
// length L, L text bytes, 16-byte token.
constexpr uint8_t kMagic[8] = {0x00, 0x00, 0x00, 'O', 'B', 'P', 'S', 0x01};
constexpr uint64_t kKind = 6;

uint64_t be64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

CoreResult send_state_record_read(const uint8_t guid[16], SendStateRecord* out) {
  if (out) memset(out, 0, sizeof *out);
  sqlite3* db = ombrix_db_handle();
  if (!db || !guid || !out) return RESULT_INVALID_PARAM;
  MailDbLock hold;
  SqlStmt stmt;
  if (stmt.prepare(db,
                   "SELECT slot, payload, sha256 FROM ombrix_parent_checkpoints WHERE guid = ? AND slot >= ? "
                   "ORDER BY slot DESC LIMIT 1") != SQLITE_OK)
    return RESULT_ERROR;
  sql_bind_guid(stmt, 1, guid);
  sqlite3_bind_int(stmt, 2, SEND_STATE_FIRST_SLOT);
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return RESULT_SUCCESS;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  int64_t slot = sqlite3_column_int64(stmt, 0);
  const auto* payload = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, 1));
  size_t length = static_cast<size_t>(sqlite3_column_bytes(stmt, 1));
  const void* digest = sqlite3_column_blob(stmt, 2);
  uint8_t actual[32];
  if (!payload || !digest || sqlite3_column_bytes(stmt, 2) != 32 ||
      crypto_sha256(payload, length, actual) != RESULT_SUCCESS || memcmp(actual, digest, 32) != 0)
    return RESULT_CORRUPT_FILE;
  if (length < 64 || memcmp(payload, kMagic, 8) != 0 || be64(payload + 8) != kKind) return RESULT_CORRUPT_FILE;
  uint64_t revision = be64(payload + 16);
  uint64_t state = be64(payload + 24);
  uint64_t text_length = be64(payload + 40);
  if (static_cast<int64_t>(revision) != slot - 999 || state < 1 || state > 6 || text_length > 511 ||
      length != 64 + text_length)
    return RESULT_CORRUPT_FILE;
  if (memchr(payload + 48, 0, text_length) != nullptr) return RESULT_CORRUPT_FILE;
  out->revision = static_cast<int32_t>(revision);
  out->state = static_cast<int32_t>(state);
  out->due_time = static_cast<int64_t>(be64(payload + 32));
  memcpy(out->text, payload + 48, text_length);
  out->text[text_length] = '\0';
  memcpy(out->token, payload + 48 + text_length, 16);
  return RESULT_SUCCESS;
}
