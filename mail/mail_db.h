// The mail database: one SQLite file, "ombrix.db" in the data folder, that
// holds contacts, messages with their full-text index, attachments,
// received and dismissed tells, the send pipeline's bookkeeping, the locker
// pool and the funding journal. This file owns the one process-wide
// connection, its lifecycle, the schema with the column additions that bring
// older files up to date, and the retry rule for a busy step. The transfer
// store opens a second connection to the same file for its own tables.
//
// Threads: the connection is shared by every core thread (SQLite serialised
// mode). Any operation that runs several statements as one unit holds the
// connection's recursive mutex (ombrix_db_lock / MailDbLock) for the whole
// unit, so no other thread's statement falls inside it. Detached background
// threads announce themselves with ombrix_db_enter / ombrix_db_leave and
// close waits for them (no time limit). Lock order: the send queue's, the
// tell dispatch's and the desktop operation locks come before the connection
// mutex (they are held across units, and no unit takes a lock); the
// user-count mutex is a leaf. The clang build checks the order wherever one
// function takes two of them.
//
// Files: ombrix.db and its write-ahead log files are kept at mode 0600. The
// log is checkpointed by a helper thread from open to close and stays within
// a hard limit (core/sql_checkpoint.h); the transfer store's connection
// follows the same policy with the same helper.
//
// Durability: commits run with synchronous=NORMAL, so a crash of the process
// keeps them at once but a power cut only once the log was synced
// (ombrix_db_sync, close, or a checkpoint that copies them). Whoever records elsewhere that a
// commit happened (the beacon's timestamps file) syncs first.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "core/result.h"
#include "core/sql.h"
#include "core/thread_annotations.h"
#include "mail/mail_sql.h"

// On disk.
#define MAIL_DB_FILE_NAME "ombrix.db"
enum { MAIL_DB_PATH_SIZE = 512 };  // full path, at most 511 characters

// Page cache of the connection in KiB. Each stored message touches a
// random leaf of the message-key index and of the participants table; at
// 100,000 messages the two hold about 6 MB, which the default 2 MB cache
// reads back from the files on nearly every store.
enum { MAIL_DB_CACHE_KIB = 8192 };

// Busy handling: the connection's own busy time-out, and the window in
// which ombrix_db_step_retry steps again, both in milliseconds.
enum { MAIL_DB_BUSY_TIMEOUT_MS = 5000, MAIL_DB_STEP_RETRY_MS = 5000 };

// MailFolder: the value of ombrix_emails.folder (on disk). 4 is never a
// stored folder: listings read it as the Starred view (starred, not trashed).
enum : int {
  MAIL_FOLDER_INBOX = 0,
  MAIL_FOLDER_SENT = 1,
  MAIL_FOLDER_DRAFTS = 2,
  MAIL_FOLDER_TRASH = 3,
  MAIL_FOLDER_STARRED = 4,
  MAIL_FOLDER_ARCHIVE = 5,
};

// The connection mutex, named here so the thread-safety analysis follows it
// into every caller (lock order included). Taken through MailDbLock.
extern RecursiveMutex mail_db_connection_mutex;

// Open and close
// Opens "<folder>/ombrix.db" (one '/' added unless the folder ends in '/' or
// '\') and runs the open sequence. When path_out is given the full path is
// copied into it first (a path as long as path_size or longer gives 4).
// 0 when open afterwards (also when it already was: logged, nothing else
// done); 4 for an empty folder or a path over 511 characters; 6 when SQLite
// cannot open the file; 1 when the open sequence refuses it (schema script,
// claim-release probe or units migration failed).
CoreResult ombrix_db_open(const char* folder, char* path_out, size_t path_size)
    OMBRIX_EXCLUDES(mail_db_connection_mutex);
// The same for a full path (no joining, no copy-out); RESULT_INVALID_PARAM for a missing path.
CoreResult ombrix_db_open_path(const char* path) OMBRIX_EXCLUDES(mail_db_connection_mutex);
// Waits until every announced user has left, then closes. Always succeeds.
void ombrix_db_close() OMBRIX_EXCLUDES(mail_db_connection_mutex);
bool ombrix_db_is_open();

// Durability
// Makes every commit made so far durable against a power cut: syncs the
// write-ahead log. RESULT_SUCCESS also while closed (close syncs first);
// RESULT_FILE_ERROR, logged, when the sync fails. Waits for an open or close
// under way; never call it holding the connection mutex.
CoreResult ombrix_db_sync() OMBRIX_EXCLUDES(mail_db_connection_mutex);

// Background users
// False (nothing counted) while closing or closed; else counts one user.
bool ombrix_db_enter();
void ombrix_db_leave();  // never below zero
// Called once by close when users are still inside (none in this system).
void ombrix_db_set_close_hook(void (*hook)());

// The connection
// The open connection, or nullptr. Valid until ombrix_db_close; callers run
// their statements on it under the rules above.
sqlite3* ombrix_db_handle();
void ombrix_db_lock() OMBRIX_ACQUIRE(mail_db_connection_mutex);
void ombrix_db_unlock() OMBRIX_RELEASE(mail_db_connection_mutex);
class OMBRIX_SCOPED_CAPABILITY MailDbLock {
 public:
  MailDbLock() OMBRIX_ACQUIRE(mail_db_connection_mutex) { ombrix_db_lock(); }
  ~MailDbLock() OMBRIX_RELEASE() { ombrix_db_unlock(); }
  MailDbLock(const MailDbLock&) = delete;
  MailDbLock& operator=(const MailDbLock&) = delete;
};
// True once this open created the dismissed-tells table and its triggers.
bool ombrix_db_dismissed_tells_ready();

// Kept statements: a statement of a hot path prepared once per open and
// kept until close (schema changes re-prepare it inside SQLite). Only under
// the connection mutex, which the holder keeps until the guard resets the
// statement; null when closed or the statement cannot be prepared.
struct MailDbKeptStmt {
  sqlite3_stmt* stmt = nullptr;
  explicit MailDbKeptStmt(const char* sql) OMBRIX_REQUIRES(mail_db_connection_mutex);
  ~MailDbKeptStmt();  // resets and clears the bindings
  MailDbKeptStmt(const MailDbKeptStmt&) = delete;
  MailDbKeptStmt& operator=(const MailDbKeptStmt&) = delete;
  operator sqlite3_stmt*() const { return stmt; }
};

// Busy step: steps; while SQLITE_BUSY or SQLITE_LOCKED and the retry window
// has not passed, resets, sleeps (2, 4, ... 64, 64 ms) and steps again.
// Answers the last step result. Comes on top of the connection's own busy
// time-out.
int ombrix_db_step_retry(sqlite3_stmt* stmt);
// The window above in milliseconds (MAIL_DB_STEP_RETRY_MS unless a test
// changed it).
int64_t ombrix_db_retry_window_ms();
// sql_tx_begin with the unit's busy retry set to the mail window, so a unit's
// BEGIN and COMMIT retry as long as ombrix_db_step_retry does. The unit ends
// with sql_tx_commit or sql_tx_rollback. SQLite's answer.
int ombrix_db_tx_begin(sqlite3* db, SqlTx* tx, const char* name);
// Steps a bound UPDATE or DELETE that names one row by its key, retried in
// the window above (sql_change_one_row): RESULT_SUCCESS when it changed a
// row, RESULT_NOT_FOUND when none matched, RESULT_BUSY or RESULT_ERROR. When
// `what` is given a failure is logged as "<what> step: <SQLite's message>".
CoreResult ombrix_db_change_one_row(sqlite3* db, sqlite3_stmt* stmt, const char* what = nullptr);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Replaces the connection busy time-out (applied at the
// next open) and the step-retry window; 0 or less restores the defaults.
void ombrix_db_test_set_busy_times(int connection_timeout_ms, int retry_window_ms);
#endif
