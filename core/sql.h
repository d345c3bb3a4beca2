// SQLite helpers every database of this program uses: a statement guard,
// binding and reading GUIDs, texts and integers, stepping with a retry while
// the database is busy, write units, and "change one row by key".
//
// Every helper works on the connection or statement it is given and keeps no
// state. Functions answering `int` give SQLite's own code; functions
// answering CoreResult give this program's results.
//
// A closed database: a module whose connection is not open answers
// RESULT_INVALID_PARAM from every operation, the same answer as for a
// missing argument.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/result.h"

enum { SQL_GUID_SIZE = 16 };
// How long a step or a BEGIN keeps retrying a busy database by default.
enum { SQL_BUSY_RETRY_MS = 5000 };

// Finalises its statement when it leaves scope.
struct SqlStmt {
  sqlite3_stmt* stmt = nullptr;
  SqlStmt() = default;
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;
  ~SqlStmt();
  // SQLite's answer of sqlite3_prepare_v2; the old statement is finalised
  // first. SQLITE_MISUSE without a connection.
  int prepare(sqlite3* db, const char* sql);
  void finalize();
  operator sqlite3_stmt*() const { return stmt; }
};

// Binding. A GUID is a 16-byte blob. Text is bound as text of its length; a
// missing text binds the empty text, or NULL with the _or_null form (which
// also binds NULL for an empty text).
int sql_bind_guid(sqlite3_stmt* stmt, int index, const uint8_t guid[SQL_GUID_SIZE]);
int sql_bind_text(sqlite3_stmt* stmt, int index, const char* text);
int sql_bind_text_or_null(sqlite3_stmt* stmt, int index, const char* text);
int sql_bind_int64(sqlite3_stmt* stmt, int index, int64_t value);
int sql_bind_blob(sqlite3_stmt* stmt, int index, const void* data, size_t length);

// Binding a whole row: parameters 1, 2, ... in the order given. Integers
// (and enums) bind as 64-bit integers, doubles as reals, texts as
// sql_bind_text, and the wrappers below as their forms. SQLite's first
// failing answer, or SQLITE_OK.
struct SqlGuid {
  const uint8_t* bytes;
};
struct SqlBlob {
  const void* data;
  size_t length;
};
struct SqlTextOrNull {
  const char* text;
};
struct SqlNull {};

inline int sql_bind_one(sqlite3_stmt* s, int i, const char* v) { return sql_bind_text(s, i, v); }
inline int sql_bind_one(sqlite3_stmt* s, int i, SqlGuid v) { return sql_bind_guid(s, i, v.bytes); }
inline int sql_bind_one(sqlite3_stmt* s, int i, SqlBlob v) { return sql_bind_blob(s, i, v.data, v.length); }
inline int sql_bind_one(sqlite3_stmt* s, int i, SqlTextOrNull v) { return sql_bind_text_or_null(s, i, v.text); }
inline int sql_bind_one(sqlite3_stmt* s, int i, SqlNull) { return sqlite3_bind_null(s, i); }
inline int sql_bind_one(sqlite3_stmt* s, int i, double v) { return sqlite3_bind_double(s, i, v); }
template <typename T>
requires(std::is_integral_v<T> || std::is_enum_v<T>) inline int sql_bind_one(sqlite3_stmt* s, int i, T v) {
  return sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(v));
}

template <typename... Args>
int sql_bind_row(sqlite3_stmt* stmt, const Args&... args) {
  (void)stmt;  // a row of no values binds nothing
  int rc = SQLITE_OK;
  int index = 0;
  ((rc = rc == SQLITE_OK ? sql_bind_one(stmt, ++index, args) : rc), ...);
  return rc;
}

// Prepares `sql` into `stmt` and binds `args` as sql_bind_row does. SQLite's
// first failing answer, or SQLITE_OK.
template <typename... Args>
int sql_prepare_bound(sqlite3* db, SqlStmt* stmt, const char* sql, const Args&... args) {
  int rc = stmt->prepare(db, sql);
  return rc == SQLITE_OK ? sql_bind_row(stmt->stmt, args...) : rc;
}

// Runs `sql` once with `args` bound: RESULT_SUCCESS when it finishes, else
// RESULT_ERROR.
template <typename... Args>
CoreResult sql_run_bound(sqlite3* db, const char* sql, const Args&... args) {
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, sql, args...) != SQLITE_OK) return RESULT_ERROR;
  return sqlite3_step(stmt) == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

// The first column of the first row `sql` (with `args` bound) reads, as a
// count; 0 when the database is closed, the statement fails or gives no row.
template <typename... Args>
int sql_count(sqlite3* db, const char* sql, const Args&... args) {
  SqlStmt stmt;
  if (!db || sql_prepare_bound(db, &stmt, sql, args...) != SQLITE_OK || sqlite3_step(stmt) != SQLITE_ROW) return 0;
  return sqlite3_column_int(stmt, 0);
}

// Reading. A GUID copies min(16, length) bytes of the column, the rest zero.
// Text is cut to size - 1 characters and terminated; NULL gives "".
void sql_column_guid(sqlite3_stmt* stmt, int column, uint8_t out[SQL_GUID_SIZE]);
void sql_column_text(sqlite3_stmt* stmt, int column, char* out, size_t size);
int64_t sql_column_int64(sqlite3_stmt* stmt, int column);

// Opens (creating it if needed) a database for reading and writing from any
// thread; a failure is logged as "<what> open failed: <reason>" and answers
// RESULT_FILE_ERROR with *out null.
CoreResult sql_open_create(const char* path, const char* what, sqlite3** out);

// Runs one statement or a batch with sqlite3_exec; SQLite's answer
// (SQLITE_MISUSE without a connection).
int sql_exec(sqlite3* db, const char* sql);
// True for SQLITE_BUSY and SQLITE_LOCKED (primary or extended codes).
bool sql_is_busy(int rc);
// Steps, and while the answer is busy resets and steps again with a growing
// pause (2 ms doubling to 64 ms) until `retry_ms` have passed. SQLite's answer.
int sql_step_retry(sqlite3_stmt* stmt, int64_t retry_ms = SQL_BUSY_RETRY_MS);

// A write unit: BEGIN IMMEDIATE when no transaction is open on the
// connection (retried while busy, as sql_step_retry), else a named savepoint
// inside the caller's transaction. The caller keeps the connection to
// itself for the unit's whole life. The name must be an SQL identifier.
struct SqlTx {
  const char* name = nullptr;
  bool outer = false;
  bool open = false;
  int64_t retry_ms = SQL_BUSY_RETRY_MS;
};
int sql_tx_begin(sqlite3* db, SqlTx* tx, const char* name);
// Commits (or releases) the unit; on failure rolls it back. SQLite's answer.
int sql_tx_commit(sqlite3* db, SqlTx* tx);
// Rolls the unit back (ROLLBACK, or ROLLBACK TO and RELEASE). Safe to call on
// a unit that is no longer open.
void sql_tx_rollback(sqlite3* db, SqlTx* tx);

// Steps a bound UPDATE or DELETE that names one row by its key (retried while
// busy). RESULT_SUCCESS when it changed a row; RESULT_NOT_FOUND when no row
// matched; RESULT_BUSY when the database stayed busy; RESULT_ERROR for any
// other failure.
CoreResult sql_change_one_row(sqlite3* db, sqlite3_stmt* stmt, int64_t retry_ms = SQL_BUSY_RETRY_MS);
