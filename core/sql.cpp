/*
 * Wraps SQLite calls in small helpers that pass on its codes or map them to the program's results.
 * Write units build on the others: an outermost unit steps its BEGIN and COMMIT with a retry while
 * the database is busy, whereas a nested unit runs its savepoint statements once through
 * sqlite3_exec. A unit goes from begin to commit or rollback, and its open flag makes a later
 * rollback do nothing.
 */
#include "core/sql.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/platform.h"

SqlStmt::~SqlStmt() { finalize(); }

int SqlStmt::prepare(sqlite3* db, const char* sql) {
  finalize();
  if (!db) return SQLITE_MISUSE;
  return sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
}

void SqlStmt::finalize() {
  if (stmt) sqlite3_finalize(stmt);
  stmt = nullptr;
}

int sql_bind_guid(sqlite3_stmt* stmt, int index, const uint8_t guid[SQL_GUID_SIZE]) {
  // SQLite takes its own copy, so the caller's bytes need not last until the step.
  return sqlite3_bind_blob(stmt, index, guid, SQL_GUID_SIZE, SQLITE_TRANSIENT);
}

int sql_bind_text(sqlite3_stmt* stmt, int index, const char* text) {
  return sqlite3_bind_text(stmt, index, text ? text : "", -1, SQLITE_TRANSIENT);
}

int sql_bind_text_or_null(sqlite3_stmt* stmt, int index, const char* text) {
  if (!text || !text[0]) return sqlite3_bind_null(stmt, index);
  return sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT);
}

int sql_bind_int64(sqlite3_stmt* stmt, int index, int64_t value) { return sqlite3_bind_int64(stmt, index, value); }

int sql_bind_blob(sqlite3_stmt* stmt, int index, const void* data, size_t length) {
  // A zero-length blob still binds a blob, not NULL.
  static const uint8_t kEmpty = 0;
  // SQLite binds NULL for a null pointer whatever the length, so an empty blob needs some real
  // address.
  return sqlite3_bind_blob64(stmt, index, length ? data : &kEmpty, length, SQLITE_TRANSIENT);
}

void sql_column_guid(sqlite3_stmt* stmt, int column, uint8_t out[SQL_GUID_SIZE]) {
  memset(out, 0, SQL_GUID_SIZE);
  const void* blob = sqlite3_column_blob(stmt, column);
  // Asked after the blob, because reading the column as a blob may convert the value and so settle
  // its length.
  int length = sqlite3_column_bytes(stmt, column);
  if (blob && length > 0)
    memcpy(out, blob, length < SQL_GUID_SIZE ? static_cast<size_t>(length) : size_t{SQL_GUID_SIZE});
}

void sql_column_text(sqlite3_stmt* stmt, int column, char* out, size_t size) {
  if (!out || size == 0) return;
  const unsigned char* text = sqlite3_column_text(stmt, column);
  str_copy_trunc(out, text ? reinterpret_cast<const char*>(text) : "", size);
}

int64_t sql_column_int64(sqlite3_stmt* stmt, int column) { return sqlite3_column_int64(stmt, column); }

int sql_exec(sqlite3* db, const char* sql) {
  if (!db) return SQLITE_MISUSE;
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

bool sql_is_busy(int rc) {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_RECOVERY, 261, gives 5,
  // which is SQLITE_BUSY.
  int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

int sql_step_retry(sqlite3_stmt* stmt, int64_t retry_ms) {
  int64_t start = platform_monotonic_ms();
  int64_t delay = 2;
  int rc = sqlite3_step(stmt);
  // The time is checked before each pause, so the last pause and step may run past the limit. With
  // a retry_ms of 0 the first step is the only one.
  while (sql_is_busy(rc) && platform_monotonic_ms() - start <= retry_ms - 1) {
    // A reset keeps the bindings, so the next step runs with the same values.
    sqlite3_reset(stmt);
    platform_sleep_ms(delay);
    if (delay < 64) delay *= 2;
    rc = sqlite3_step(stmt);
  }
  return rc;
}

namespace {

int run_retried(sqlite3* db, const char* sql, int64_t retry_ms) {
  SqlStmt stmt;
  int rc = stmt.prepare(db, sql);
  if (rc != SQLITE_OK) return rc;
  rc = sql_step_retry(stmt, retry_ms);
  // DONE becomes OK, so that callers test for the same success code as from sql_exec.
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

int sql_tx_begin(sqlite3* db, SqlTx* tx, const char* name) {
  if (!db || !tx || !name) return SQLITE_MISUSE;
  // Only the pointer is kept, and a nested unit's commit or rollback builds its SQL from it, so
  // the text must outlive the unit.
  tx->name = name;
  tx->open = false;
  // Autocommit is off while a transaction is open, which makes this unit a nested one.
  tx->outer = sqlite3_get_autocommit(db) != 0;
  int rc;
  if (tx->outer) {
    rc = run_retried(db, "BEGIN IMMEDIATE", tx->retry_ms);
  } else {
    char sql[96];
    snprintf(sql, sizeof sql, "SAVEPOINT %s", name);
    rc = sql_exec(db, sql);
  }
  tx->open = rc == SQLITE_OK;
  return rc;
}

int sql_tx_commit(sqlite3* db, SqlTx* tx) {
  if (!tx || !tx->open) return SQLITE_MISUSE;
  int rc;
  if (tx->outer) {
    rc = run_retried(db, "COMMIT", tx->retry_ms);
  } else {
    char sql[96];
    snprintf(sql, sizeof sql, "RELEASE %s", tx->name);
    rc = sql_exec(db, sql);
  }
  if (rc != SQLITE_OK) {
    // A COMMIT that stayed busy leaves the transaction open, so it has to be ended here.
    sql_tx_rollback(db, tx);
    return rc;
  }
  tx->open = false;
  return SQLITE_OK;
}

void sql_tx_rollback(sqlite3* db, SqlTx* tx) {
  if (!tx || !tx->open) return;
  tx->open = false;
  if (tx->outer) {
    // A failed statement may already have ended the transaction.
    if (!sqlite3_get_autocommit(db)) sql_exec(db, "ROLLBACK");
    return;
  }
  char sql[160];
  // ROLLBACK TO undoes the changes but leaves the savepoint in place; RELEASE then removes it.
  snprintf(sql, sizeof sql, "ROLLBACK TO %s; RELEASE %s", tx->name, tx->name);
  sql_exec(db, sql);
}

CoreResult sql_change_one_row(sqlite3* db, sqlite3_stmt* stmt, int64_t retry_ms) {
  if (!db || !stmt) return RESULT_INVALID_PARAM;
  int rc = sql_step_retry(stmt, retry_ms);
  // An UPDATE that writes the values a row already had still counts as a change.
  if (rc == SQLITE_DONE) return sqlite3_changes(db) > 0 ? RESULT_SUCCESS : RESULT_NOT_FOUND;
  return sql_is_busy(rc) ? RESULT_BUSY : RESULT_ERROR;
}

CoreResult sql_open_create(const char* path, const char* what, sqlite3** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "%s open failed: %s", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    // A failed open can still hand back a connection, which must be closed after its message is
    // read; closing null does nothing.
    sqlite3_close(db);
    return RESULT_FILE_ERROR;
  }
  *out = db;
  return RESULT_SUCCESS;
}
