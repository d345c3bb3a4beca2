#include "mail/mail_sql.h"

#include <cstdio>
#include <cstring>

#include "core/platform.h"
#include "mail/mail_db.h"

MailStmt::~MailStmt() { finalize(); }

int MailStmt::prepare(sqlite3* db, const char* sql) {
  finalize();
  if (!db) return SQLITE_MISUSE;
  return sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
}

void MailStmt::finalize() {
  if (stmt) sqlite3_finalize(stmt);
  stmt = nullptr;
}

int mail_sql_bind_guid(sqlite3_stmt* stmt, int index, const uint8_t guid[MAIL_GUID_SIZE]) {
  return sqlite3_bind_blob(stmt, index, guid, MAIL_GUID_SIZE, SQLITE_TRANSIENT);
}

int mail_sql_bind_text(sqlite3_stmt* stmt, int index, const char* text) {
  return sqlite3_bind_text(stmt, index, text ? text : "", -1, SQLITE_TRANSIENT);
}

int mail_sql_bind_text_or_null(sqlite3_stmt* stmt, int index, const char* text) {
  if (!text || !text[0]) return sqlite3_bind_null(stmt, index);
  return sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
}

void mail_sql_column_guid(sqlite3_stmt* stmt, int column, uint8_t out[MAIL_GUID_SIZE]) {
  memset(out, 0, MAIL_GUID_SIZE);
  const void* blob = sqlite3_column_blob(stmt, column);
  int length = sqlite3_column_bytes(stmt, column);
  if (blob && length > 0) memcpy(out, blob, length < MAIL_GUID_SIZE ? static_cast<size_t>(length) : size_t{MAIL_GUID_SIZE});
}

void mail_sql_column_text(sqlite3_stmt* stmt, int column, char* out, size_t size) {
  if (!out || size == 0) return;
  const unsigned char* text = sqlite3_column_text(stmt, column);
  str_copy_trunc(out, text ? reinterpret_cast<const char*>(text) : "", size);
}

int mail_sql_exec(sqlite3* db, const char* sql) {
  if (!db) return SQLITE_MISUSE;
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool mail_sql_is_busy(int rc) {
  int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

int run_retried(sqlite3* db, const char* sql) {
  MailStmt stmt;
  int rc = stmt.prepare(db, sql);
  if (rc != SQLITE_OK) return rc;
  rc = ombrix_db_step_retry(stmt);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int mail_tx_begin(sqlite3* db, MailTx* tx, const char* name) {
  if (!db || !tx || !name) return SQLITE_MISUSE;
  tx->name = name;
  tx->open = false;
  tx->outer = sqlite3_get_autocommit(db) != 0;
  int rc;
  if (tx->outer) {
    rc = run_retried(db, "BEGIN IMMEDIATE");
  } else {
    char sql[96];
    snprintf(sql, sizeof sql, "SAVEPOINT %s", name);
    rc = mail_sql_exec(db, sql);
  }
  tx->open = rc == SQLITE_OK;
  return rc;
}

int mail_tx_commit(sqlite3* db, MailTx* tx) {
  if (!tx || !tx->open) return SQLITE_MISUSE;
  int rc;
  if (tx->outer) {
    rc = run_retried(db, "COMMIT");
  } else {
    char sql[96];
    snprintf(sql, sizeof sql, "RELEASE %s", tx->name);
    rc = mail_sql_exec(db, sql);
  }
  if (rc != SQLITE_OK) {
    mail_tx_rollback(db, tx);
    return rc;
  }
  tx->open = false;
  return SQLITE_OK;
}

void mail_tx_rollback(sqlite3* db, MailTx* tx) {
  if (!tx || !tx->open) return;
  tx->open = false;
  if (tx->outer) {
    // A failed statement may already have ended the transaction.
    if (!sqlite3_get_autocommit(db)) mail_sql_exec(db, "ROLLBACK");
    return;
  }
  char sql[160];
  snprintf(sql, sizeof sql, "ROLLBACK TO %s; RELEASE %s", tx->name, tx->name);
  mail_sql_exec(db, sql);
}

int64_t mail_now_seconds() { return platform_wall_ms() / 1000; }

bool mail_task_id_valid(const char* text) {
  if (!text) return false;
  size_t n = 0;
  for (; text[n]; n++) {
    char c = text[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || n >= 63) return false;
  }
  return n >= 1;
}
