// Small helpers shared by the mail database's operations: a statement guard,
// GUID and text binding and reading, write units, the wall clock in seconds.
// Internal to the mail module (the send pipeline in this module uses them
// too); every helper works on the statement or connection it is given and
// keeps no state.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

enum { MAIL_GUID_SIZE = 16 };

// Finalises its statement when it leaves scope.
struct MailStmt {
  sqlite3_stmt* stmt = nullptr;
  MailStmt() = default;
  MailStmt(const MailStmt&) = delete;
  MailStmt& operator=(const MailStmt&) = delete;
  ~MailStmt();
  // SQLite's answer of sqlite3_prepare_v2; the old statement is finalised first.
  int prepare(sqlite3* db, const char* sql);
  void finalize();
  operator sqlite3_stmt*() const { return stmt; }
};

// Binding. A GUID is a 16-byte blob. Text is bound as text of its length;
// a missing text binds the empty text, or NULL with the _or_null form (which
// also binds NULL for an empty text).
int mail_sql_bind_guid(sqlite3_stmt* stmt, int index, const uint8_t guid[MAIL_GUID_SIZE]);
int mail_sql_bind_text(sqlite3_stmt* stmt, int index, const char* text);
int mail_sql_bind_text_or_null(sqlite3_stmt* stmt, int index, const char* text);

// Reading. A GUID copies min(16, length) bytes of the column, the rest zero.
// Text is cut to size - 1 characters and terminated; NULL gives "".
void mail_sql_column_guid(sqlite3_stmt* stmt, int column, uint8_t out[MAIL_GUID_SIZE]);
void mail_sql_column_text(sqlite3_stmt* stmt, int column, char* out, size_t size);

// Runs one statement or a batch with sqlite3_exec; SQLite's answer.
int mail_sql_exec(sqlite3* db, const char* sql);
// True for SQLITE_BUSY and SQLITE_LOCKED (primary or extended codes).
bool mail_sql_is_busy(int rc);

// A write unit: BEGIN IMMEDIATE when no transaction is open on the
// connection (the begin is retried while busy, as ombrix_db_step_retry
// does), else a named savepoint inside the caller's transaction. The caller
// holds the connection mutex for the unit's whole life. SQLite's answer.
struct MailTx {
  const char* name = nullptr;
  bool outer = false;
  bool open = false;
};
int mail_tx_begin(sqlite3* db, MailTx* tx, const char* name);
// Commits (or releases) the unit; on failure rolls it back. SQLite's answer.
int mail_tx_commit(sqlite3* db, MailTx* tx);
// Rolls the unit back (ROLLBACK, or ROLLBACK TO and RELEASE). Safe to call
// on a unit that is no longer open.
void mail_tx_rollback(sqlite3* db, MailTx* tx);

// Wall clock, Unix seconds.
int64_t mail_now_seconds();
// A task id: 1 to 63 ASCII letters, digits, '-' and '_'.
bool mail_task_id_valid(const char* text);
