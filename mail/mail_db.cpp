/*
 * Takes the process's one mail connection from open to close. Opening makes the file private,
 * publishes the handle, joins the checkpoint helper and runs the schema, column additions and
 * migrations in a fixed order; a refusal undoes the publishing and joining. Callers fetch the
 * handle, group their statements under the recursive connection mutex and reuse kept statements
 * that live until close. Background threads are counted in and out: close turns newcomers away,
 * waits for the count to reach zero, then finalises, syncs and closes. Where locks nest, the order
 * is open mutex, connection mutex, user count.
 */
#include "mail/mail_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/sql_checkpoint.h"
#include "core/thread_annotations.h"
#include "mail/kwix_recovery.h"
#include "mail/mail_db_migrate.h"

// Multi-statement units.
RecursiveMutex mail_db_connection_mutex;

namespace {

// Written under g_open_mutex but read without it by ombrix_db_handle and ombrix_db_is_open, hence
// atomic. It is already set while the open sequence is still running, so a non-null value alone
// does not mean that the schema is ready; the connection mutex gives that.
std::atomic<sqlite3*> g_db{nullptr};
// Open, close and sync, one at a time.
Mutex g_open_mutex OMBRIX_ACQUIRED_BEFORE(mail_db_connection_mutex);
Mutex g_users_mutex OMBRIX_ACQUIRED_AFTER(g_open_mutex, mail_db_connection_mutex);
// Background threads between ombrix_db_enter and ombrix_db_leave. Close withdraws the handle once
// this is zero.
int g_users OMBRIX_GUARDED_BY(g_users_mutex) = 0;
// True from the start of a close to its end. It shares a mutex with the count, so a thread either
// is counted before close looks or is refused.
bool g_closing OMBRIX_GUARDED_BY(g_users_mutex) = false;
void (*g_close_hook)() OMBRIX_GUARDED_BY(g_users_mutex) = nullptr;
// Reset at the start of an open, on a refused open and at close, so the answer belongs to the
// current connection and not to an earlier one.
std::atomic<bool> g_dismissed_ready{false};
std::atomic<int> g_busy_timeout_ms{MAIL_DB_BUSY_TIMEOUT_MS};
std::atomic<int> g_retry_window_ms{MAIL_DB_STEP_RETRY_MS};
// Kept statements of the open connection, by SQL text; finalised before the
// connection closes.
std::unordered_map<std::string, sqlite3_stmt*> g_kept OMBRIX_GUARDED_BY(mail_db_connection_mutex);

// Statements must be finalised before sqlite3_close_v2, which otherwise leaves the connection
// alive in the background until its last statement is gone. The pointers held by MailDbKeptStmt
// guards dangle afterwards, so no guard may outlive the call.
void finalize_kept() OMBRIX_REQUIRES(mail_db_connection_mutex) {
  for (auto& [sql, stmt] : g_kept) sqlite3_finalize(stmt);
  g_kept.clear();
}

// The log's checkpoints run off the writers' path (core/sql_checkpoint.h);
// the helper serves this connection from open to close.
SqlCheckpointer* g_checkpointer OMBRIX_GUARDED_BY(g_open_mutex) = nullptr;

// Commits run with synchronous=NORMAL: a crash of the process keeps them,
// a power cut keeps only what the log held at its last sync. Syncs the log
// (or, outside WAL mode, the database file) under the connection's own
// mutex, so that no statement of another thread touches the file meanwhile.
CoreResult sync_log(sqlite3* db) {
  sqlite3_mutex* connection = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(connection);
  sqlite3_file* file = nullptr;
  // In WAL mode the journal pointer is the write-ahead log, otherwise the rollback journal. A file
  // object that is not open has null pMethods, and calling xSync through it would crash; the next
  // test therefore turns to the database file.
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file);
  if (rc == SQLITE_OK && (file == nullptr || file->pMethods == nullptr))
    rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file);
  // If neither file is open, rc stays SQLITE_OK and the function answers success, with nothing
  // synced.
  if (rc == SQLITE_OK && file != nullptr && file->pMethods != nullptr)
    rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  // Released before the result is looked at, so that logging does not hold up other threads'
  // statements.
  sqlite3_mutex_leave(connection);
  if (rc == SQLITE_OK) return RESULT_SUCCESS;
  log_error(LOG_GEN, "Ombrix DB: sync failed: %s", sqlite3_errstr(rc));
  return RESULT_FILE_ERROR;
}

// The pragmas at the head of the schema; the busy time-out and the cache
// size are filled in.
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA foreign_keys=ON;"
    "PRAGMA busy_timeout=%d;"
    "PRAGMA cache_size=-%d;";

// The schema script (on disk). Every object IF NOT EXISTS, in table order;
// columns that older files gain later are added by the open sequence, which
// also rebuilds an older file's participants table (a rowid table with a
// key index) in the clustered layout below.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS ombrix_contacts (
  serial_number INTEGER PRIMARY KEY, denomination INTEGER, custom_sn INTEGER,
  first_name TEXT, last_name TEXT, auto_address TEXT UNIQUE, description TEXT, class_name TEXT,
  beacon_kaldu INTEGER DEFAULT 11, secondary_beacon_kaldu INTEGER DEFAULT 14,
  inbox_fee INTEGER DEFAULT 0, inbox_fee_units INTEGER NOT NULL DEFAULT 0,
  is_favorite INTEGER DEFAULT 0, trust_level INTEGER DEFAULT 0, user_notes TEXT,
  send_count INTEGER DEFAULT 0, last_sent_at INTEGER DEFAULT 0,
  suppress_name_prompt INTEGER NOT NULL DEFAULT 0, created_at INTEGER, updated_at INTEGER);
CREATE TABLE IF NOT EXISTS ombrix_emails (
  email_id BLOB PRIMARY KEY, subject TEXT, body TEXT, received_timestamp INTEGER, sent_timestamp INTEGER,
  is_read INTEGER DEFAULT 0, is_starred INTEGER DEFAULT 0, is_trashed INTEGER DEFAULT 0,
  trashed_at INTEGER DEFAULT 0, folder INTEGER DEFAULT 0, sender_sn INTEGER DEFAULT 0,
  sender_denomination INTEGER DEFAULT 2, inbox_fee INTEGER DEFAULT 0,
  inbox_fee_units INTEGER NOT NULL DEFAULT 0);
CREATE VIRTUAL TABLE IF NOT EXISTS ombrix_emails_fts USING fts5(
  subject, body, content='ombrix_emails', content_rowid='rowid');
CREATE TRIGGER IF NOT EXISTS ombrix_emails_ai AFTER INSERT ON ombrix_emails BEGIN
  INSERT INTO ombrix_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body);
END;
CREATE TRIGGER IF NOT EXISTS ombrix_emails_ad AFTER DELETE ON ombrix_emails BEGIN
  INSERT INTO ombrix_emails_fts(ombrix_emails_fts, rowid, subject, body)
    VALUES ('delete', old.rowid, old.subject, old.body);
END;
CREATE TRIGGER IF NOT EXISTS ombrix_emails_au AFTER UPDATE OF subject, body ON ombrix_emails BEGIN
  INSERT INTO ombrix_emails_fts(ombrix_emails_fts, rowid, subject, body)
    VALUES ('delete', old.rowid, old.subject, old.body);
  INSERT INTO ombrix_emails_fts(rowid, subject, body) VALUES (new.rowid, new.subject, new.body);
END;
CREATE TABLE IF NOT EXISTS ombrix_email_contacts (
  email_id BLOB, serial_number INTEGER, user_type INTEGER, denomination INTEGER DEFAULT -1,
  PRIMARY KEY (email_id, serial_number, user_type)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS ombrix_email_servers (
  email_id BLOB, server_kaldu_index INTEGER, stripe_index INTEGER);
CREATE TABLE IF NOT EXISTS ombrix_attachments (
  attachment_id INTEGER PRIMARY KEY AUTOINCREMENT, email_id BLOB, file_type INTEGER DEFAULT 0,
  name TEXT, extension TEXT, storage_mode INTEGER, data_blob BLOB, file_path TEXT,
  path_kind INTEGER DEFAULT 0, size_bytes INTEGER, comp_algo INTEGER DEFAULT 0,
  comp_original_size INTEGER DEFAULT 0);
CREATE INDEX IF NOT EXISTS idx_ombrix_attachments_email_id ON ombrix_attachments(email_id);
CREATE TABLE IF NOT EXISTS ombrix_received_tells (
  id INTEGER PRIMARY KEY AUTOINCREMENT, file_guid BLOB UNIQUE, locker_code BLOB, sender_sn INTEGER,
  sender_denomination INTEGER DEFAULT 2, tell_type INTEGER, server_list_json TEXT,
  total_file_size INTEGER DEFAULT 0, manifest_version INTEGER DEFAULT 0,
  manifest_file_count INTEGER DEFAULT 0, manifest_entry_size INTEGER DEFAULT 0,
  manifest_len INTEGER DEFAULT 0, manifest_flags INTEGER DEFAULT 0, manifest_blob BLOB,
  downloaded INTEGER DEFAULT 0, is_trashed INTEGER DEFAULT 0, trashed_at INTEGER DEFAULT 0,
  read_status INTEGER DEFAULT 0, payment_status INTEGER DEFAULT 0, purpose INTEGER DEFAULT 255,
  payment_amount_units INTEGER DEFAULT -1, download_attempts INTEGER DEFAULT 0,
  download_failed INTEGER DEFAULT 0, first_attempt_at INTEGER DEFAULT 0,
  download_state INTEGER DEFAULT 0, download_claim_token BLOB, download_claimed_at INTEGER DEFAULT 0,
  download_claim_expires_at INTEGER DEFAULT 0, timestamp INTEGER);
CREATE TABLE IF NOT EXISTS ombrix_sent_emails (
  id INTEGER PRIMARY KEY AUTOINCREMENT, file_guid BLOB UNIQUE, subject TEXT, recipients TEXT,
  body_preview TEXT, timestamp INTEGER);
CREATE TABLE IF NOT EXISTS ombrix_sent_payments (
  payment_guid BLOB PRIMARY KEY, recipient_sn INTEGER NOT NULL, recipient_denomination INTEGER NOT NULL,
  amount_units INTEGER NOT NULL, purpose INTEGER NOT NULL DEFAULT 255, locker_key BLOB NOT NULL,
  tell_status INTEGER NOT NULL, timestamp INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ombrix_pending_tells (
  id INTEGER PRIMARY KEY AUTOINCREMENT, file_guid BLOB, recipient_sn INTEGER,
  recipient_denomination INTEGER, beacon_kaldu INTEGER, tell_context_blob BLOB,
  status TEXT DEFAULT 'pending', retry_count INTEGER DEFAULT 0, last_error TEXT,
  created_at INTEGER, last_attempt INTEGER);
CREATE TABLE IF NOT EXISTS ombrix_tell_outbox_keys (
  intent_key TEXT PRIMARY KEY NOT NULL, tell_id INTEGER UNIQUE NOT NULL);
CREATE TABLE IF NOT EXISTS ombrix_sent_intents (
  guid BLOB PRIMARY KEY NOT NULL, subject TEXT NOT NULL, recipients TEXT NOT NULL, preview TEXT NOT NULL,
  body TEXT NOT NULL, timestamp INTEGER NOT NULL, recipient_count INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ombrix_sent_intent_tells (
  guid BLOB NOT NULL, tell_id INTEGER NOT NULL, PRIMARY KEY (guid, tell_id));
CREATE TABLE IF NOT EXISTS ombrix_send_task_owners (
  guid BLOB PRIMARY KEY NOT NULL, task_id TEXT UNIQUE NOT NULL, published INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ombrix_funding_intents (
  locker_key TEXT PRIMARY KEY NOT NULL, wallet_path TEXT NOT NULL, wallet_kind INTEGER NOT NULL,
  pool_type INTEGER NOT NULL, pool_status INTEGER NOT NULL, units INTEGER NOT NULL,
  coin_count INTEGER NOT NULL, dispatched INTEGER NOT NULL DEFAULT 0, done INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ombrix_parent_jobs (
  guid BLOB PRIMARY KEY NOT NULL, task_id TEXT UNIQUE NOT NULL, handed_off INTEGER NOT NULL DEFAULT 0,
  last_attempt INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ombrix_parent_cleanup (
  guid BLOB NOT NULL, operation_id BLOB NOT NULL, confirmed INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT 'not confirmed', PRIMARY KEY (guid, operation_id));
CREATE TABLE IF NOT EXISTS ombrix_parent_checkpoints (
  guid BLOB NOT NULL, slot INTEGER NOT NULL, payload BLOB NOT NULL, sha256 BLOB NOT NULL,
  PRIMARY KEY (guid, slot));
CREATE TABLE IF NOT EXISTS ombrix_funding_coins (
  locker_key TEXT NOT NULL, sn INTEGER NOT NULL, dn INTEGER NOT NULL, PRIMARY KEY (locker_key, sn, dn));
CREATE TABLE IF NOT EXISTS ombrix_funding_owners (
  parent_guid BLOB NOT NULL, pool_type INTEGER NOT NULL, slot INTEGER NOT NULL,
  locker_key TEXT UNIQUE NOT NULL, PRIMARY KEY (parent_guid, pool_type, slot));
CREATE TABLE IF NOT EXISTS ombrix_funding_path_jobs (
  locker_key TEXT PRIMARY KEY NOT NULL, last_attempt INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS ombrix_funding_paths (
  locker_key TEXT NOT NULL, sn INTEGER NOT NULL, dn INTEGER NOT NULL, source TEXT NOT NULL,
  quarantine TEXT NOT NULL, sha256 BLOB NOT NULL, size INTEGER NOT NULL, moved INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (locker_key, sn, dn));
CREATE TABLE IF NOT EXISTS ombrix_funding_reservations (
  locker_key TEXT PRIMARY KEY NOT NULL, pool_id INTEGER UNIQUE NOT NULL, wallet_path TEXT NOT NULL,
  wallet_kind INTEGER NOT NULL, required_units INTEGER NOT NULL, funded_units INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ombrix_pending_attachment_downloads (
  attachment_id INTEGER PRIMARY KEY, file_guid BLOB NOT NULL, file_type INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ombrix_wallet_export_journals (
  id INTEGER PRIMARY KEY AUTOINCREMENT, locker_code TEXT NOT NULL, state INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS ombrix_wallet_export_journal_coins (
  journal_id INTEGER NOT NULL, serial_number INTEGER NOT NULL, denomination INTEGER NOT NULL,
  ordinal INTEGER NOT NULL, PRIMARY KEY (journal_id, ordinal),
  FOREIGN KEY (journal_id) REFERENCES ombrix_wallet_export_journals(id) ON DELETE CASCADE);
CREATE INDEX IF NOT EXISTS idx_wallet_export_journal_coins ON ombrix_wallet_export_journal_coins(journal_id);
CREATE TABLE IF NOT EXISTS ombrix_servers (
  server_id INTEGER PRIMARY KEY, kaldu_index INTEGER UNIQUE, ip_address TEXT, port INTEGER,
  is_available INTEGER DEFAULT 1);
CREATE TABLE IF NOT EXISTS ombrix_locker_pool (
  id INTEGER PRIMARY KEY AUTOINCREMENT, locker_key TEXT NOT NULL, pool_type INTEGER NOT NULL,
  funded_amount INTEGER NOT NULL, funded_units INTEGER NOT NULL DEFAULT 0, status INTEGER DEFAULT 0,
  created_at INTEGER, consumed_at INTEGER, file_guid BLOB);
CREATE INDEX IF NOT EXISTS idx_locker_pool_avail ON ombrix_locker_pool(status, pool_type, funded_amount);
)SQL";

// Column additions whose failure (usually: the column exists) is ignored.
struct Addition {
  const char* table;
  // The column name with its type and default, pasted as it stands after ADD COLUMN. SQLite
  // accepts NOT NULL here only with a default that is not null, and refuses PRIMARY KEY and
  // UNIQUE, so a new entry has to keep to that.
  const char* column;
};

// The schema script creates this table without these four columns, so new files get them here too,
// not just older ones. They must be in place before kClaimReleaseProbe, which names all four.
constexpr Addition kGroupA[] = {
    {"ombrix_pending_attachment_downloads", "retry_count INTEGER NOT NULL DEFAULT 0"},
    {"ombrix_pending_attachment_downloads", "next_attempt INTEGER NOT NULL DEFAULT 0"},
    {"ombrix_pending_attachment_downloads", "in_flight INTEGER NOT NULL DEFAULT 0"},
    {"ombrix_pending_attachment_downloads", "last_error TEXT NOT NULL DEFAULT ''"},
};

// Must run before kNormaliseBeacons, which reads secondary_beacon_kaldu and user_notes; an older
// file may have neither until this group has run.
constexpr Addition kGroupB[] = {
    {"ombrix_contacts", "beacon_kaldu INTEGER DEFAULT 11"},
    {"ombrix_attachments", "comp_algo INTEGER DEFAULT 0"},
    {"ombrix_attachments", "comp_original_size INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "is_trashed INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "read_status INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "payment_status INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "purpose INTEGER DEFAULT 255"},
    {"ombrix_received_tells", "payment_amount_units INTEGER DEFAULT -1"},
    {"ombrix_received_tells", "sender_denomination INTEGER DEFAULT 2"},
    {"ombrix_contacts", "secondary_beacon_kaldu INTEGER DEFAULT 14"},
    {"ombrix_contacts", "inbox_fee INTEGER DEFAULT 0"},
    {"ombrix_emails", "sender_sn INTEGER DEFAULT 0"},
    {"ombrix_emails", "sender_denomination INTEGER DEFAULT 2"},
    {"ombrix_emails", "inbox_fee INTEGER DEFAULT 0"},
    {"ombrix_contacts", "trust_level INTEGER DEFAULT 0"},
    {"ombrix_contacts", "user_notes TEXT"},
};

// Added before the units migration, while the groups that follow it wait until that has succeeded.
constexpr Addition kGroupSend[] = {
    {"ombrix_contacts", "send_count INTEGER DEFAULT 0"},
    {"ombrix_contacts", "last_sent_at INTEGER DEFAULT 0"},
    {"ombrix_locker_pool", "file_guid BLOB"},
};

// The unavailable column is not in the schema script, so this group supplies it on new files as
// well. The download columns must exist before kBackfillDownloadState sets download_state.
constexpr Addition kGroupC[] = {
    {"ombrix_contacts", "suppress_name_prompt INTEGER NOT NULL DEFAULT 0"},
    {"ombrix_emails", "trashed_at INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "trashed_at INTEGER DEFAULT 0"},
    {"ombrix_attachments", "file_type INTEGER DEFAULT 0"},
    {"ombrix_attachments", "path_kind INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "manifest_version INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "manifest_file_count INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "manifest_entry_size INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "manifest_len INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "manifest_flags INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "manifest_blob BLOB"},
    {"ombrix_received_tells", "download_attempts INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "unavailable INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "download_failed INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "first_attempt_at INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "download_state INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "download_claim_token BLOB"},
    {"ombrix_received_tells", "download_claimed_at INTEGER DEFAULT 0"},
    {"ombrix_received_tells", "download_claim_expires_at INTEGER DEFAULT 0"},
};

constexpr Addition kGroupParticipants[] = {
    {"ombrix_email_contacts", "denomination INTEGER DEFAULT -1"},
};

// Two jobs in one script. The update frees downloads still marked in flight by an earlier run,
// which nobody would finish now. The select returns no rows because of LIMIT 0, but it fails to
// prepare if one of its columns is missing, and that makes the open sequence refuse the file.
constexpr const char* kClaimReleaseProbe =
    "UPDATE ombrix_pending_attachment_downloads SET in_flight=0;"
    "SELECT retry_count,next_attempt,last_error FROM ombrix_pending_attachment_downloads LIMIT 0";

// Moves contacts off primary beacon 14 when nothing suggests that a person edited them. For
// example 14 with a null secondary and no notes or description becomes 11 and 14, while 14 with
// secondary 20 stays. A changed row no longer matches, so running this at each open is harmless.
constexpr const char* kNormaliseBeacons =
    "UPDATE ombrix_contacts SET beacon_kaldu = 11, secondary_beacon_kaldu = 14 "
    "WHERE beacon_kaldu = 14 AND (secondary_beacon_kaldu IS NULL OR secondary_beacon_kaldu = 14) "
    "AND (user_notes IS NULL OR user_notes = '') AND (description IS NULL OR description = '')";

// The first matching branch wins: a row with downloaded 1 and download_failed 1 gets state 2, not
// 3. A row with both at zero keeps its state, so repeating this at each open does not disturb
// downloads that are still pending.
constexpr const char* kBackfillDownloadState =
    "UPDATE ombrix_received_tells SET download_state = CASE WHEN downloaded <> 0 THEN 2 "
    "WHEN download_failed <> 0 THEN 3 ELSE download_state END";

// Dismissed tells: a message that arrives after the user dismissed its tell
// lands in Trash, and dismissing a tell trashes a stored message.
constexpr const char* kDismissedTells = R"SQL(
SAVEPOINT dismissed_tells;
CREATE TABLE IF NOT EXISTS ombrix_dismissed_tells (
  file_guid BLOB PRIMARY KEY NOT NULL, dismissed_at INTEGER NOT NULL DEFAULT 0);
DROP TRIGGER IF EXISTS ombrix_dismissed_email_insert;
DROP TRIGGER IF EXISTS ombrix_dismissed_tell_insert;
CREATE TRIGGER ombrix_dismissed_email_insert AFTER INSERT ON ombrix_emails
WHEN EXISTS (SELECT 1 FROM ombrix_dismissed_tells d WHERE d.file_guid = new.email_id) BEGIN
  UPDATE ombrix_emails SET is_trashed = 1, folder = 3,
    trashed_at = COALESCE((SELECT d.dismissed_at FROM ombrix_dismissed_tells d WHERE d.file_guid = new.email_id), 0)
  WHERE email_id = new.email_id;
END;
CREATE TRIGGER ombrix_dismissed_tell_insert AFTER INSERT ON ombrix_dismissed_tells BEGIN
  UPDATE ombrix_emails SET is_trashed = 1, folder = 3, trashed_at = new.dismissed_at
  WHERE email_id = new.file_guid;
END;
INSERT OR IGNORE INTO ombrix_dismissed_tells (file_guid, dismissed_at)
  SELECT file_guid, 0 FROM ombrix_received_tells
  WHERE is_trashed = 1 AND downloaded = 0 AND file_guid IS NOT NULL;
RELEASE dismissed_tells;
)SQL";

// Runs each addition as its own statement, so a column that already exists does not stop the ones
// after it. No result is passed on; a step that depends on a column has to find out for itself, as
// the claim-release probe does.
void run_additions(sqlite3* db, const Addition* additions, size_t count) {
  for (size_t i = 0; i < count; i++) {
    char sql[256];
    // Gives, for example, "ALTER TABLE ombrix_contacts ADD COLUMN user_notes TEXT". Nothing is
    // quoted or escaped, so the parts must be constants from the tables above, and the whole text
    // must fit in 255 characters.
    snprintf(sql, sizeof sql, "ALTER TABLE %s ADD COLUMN %s", additions[i].table, additions[i].column);
    sql_exec(db, sql);
  }
}

// Takes the count from the array type, so an entry added to a group is picked up without a length
// to update.
template <size_t N>
void run_additions(sqlite3* db, const Addition (&additions)[N]) {
  run_additions(db, additions, N);
}

// Runs the script as one savepoint, so the table, both triggers and the first fill appear together
// or not at all. The triggers are dropped and created again at each open, which brings a changed
// definition into existing files. Failure does not refuse the file; it only leaves the ready flag
// false.
void dismissed_tells_step(sqlite3* db) {
  char* error = nullptr;
  int rc = sqlite3_exec(db, kDismissedTells, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    g_dismissed_ready = true;
    return;
  }
  char text[256];
  // The message is copied first, because the sql_exec below runs on the same connection and
  // replaces SQLite's last error text.
  str_copy_trunc(text, error ? error : sqlite3_errmsg(db), sizeof text);
  sqlite3_free(error);
  // sqlite3_exec stops at the failing statement with the savepoint still open. ROLLBACK TO undoes
  // the work but keeps the savepoint on the stack; without the RELEASE, later statements would run
  // inside a transaction that nobody commits.
  sql_exec(db, "ROLLBACK TO dismissed_tells; RELEASE dismissed_tells;");
  log_warn(LOG_GEN,
           "Ombrix DB: dismissed-notifications table not ready (%s); deleting on-server messages still works, "
           "retrying on the next start",
           text);
  g_dismissed_ready = false;
}

// Keeps the database and its log files private to the user. The write-ahead
// log files take the database file's mode when SQLite creates them.
void restrict_file_modes(const char* path) {
  // Creating the file here, before SQLite does, means a new database starts out with mode 0600.
  // The fchmod then narrows a file that already existed with wider permissions, which the mode
  // given to open does not touch.
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    fchmod(fd, 0600);
    close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    // A path of 511 characters plus "-journal" and the terminator needs 520 bytes, within the 528
    // here.
    char side[MAIL_DB_PATH_SIZE + 16];
    snprintf(side, sizeof side, "%s%s", path, suffix);
    // Fails for a side file that does not exist, which is normal, so the result is ignored.
    chmod(side, 0600);
  }
}

// The open sequence after SQLite opened the file. False refuses the file.
bool object_exists(sqlite3* db, const char* name) {
  // Looks in sqlite_master, which lists tables, indexes and triggers alike, so the name has to be
  // unambiguous. A failure to prepare or step also reads as absent.
  SqlStmt stmt;
  if (stmt.prepare(db, "SELECT 1 FROM sqlite_master WHERE name = ?") != SQLITE_OK) return false;
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(stmt) == SQLITE_ROW;
}

bool open_sequence(sqlite3* db) OMBRIX_REQUIRES(mail_db_connection_mutex) {
  // A file that has messages but no full-text index yet gets its index
  // built from the stored messages, so that later deletes stay consistent.
  bool index_missing = object_exists(db, "ombrix_emails") && !object_exists(db, "ombrix_emails_fts");
  char pragmas[256];
  snprintf(pragmas, sizeof pragmas, kPragmas, g_busy_timeout_ms.load(), static_cast<int>(MAIL_DB_CACHE_KIB));
  sqlite3_busy_timeout(db, g_busy_timeout_ms.load());
  char* error = nullptr;
  int rc = sqlite3_exec(db, pragmas, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    sqlite3_free(error);
    error = nullptr;
    rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &error);
  }
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "Ombrix DB schema creation failed: %s", error ? error : sqlite3_errmsg(db));
    sqlite3_free(error);
    return false;
  }
  sqlite3_free(error);
  // Must follow the schema script, which creates the index table empty. Rebuild reads subject and
  // body back from ombrix_emails, which the index uses as its content table.
  if (index_missing) sql_exec(db, "INSERT INTO ombrix_emails_fts(ombrix_emails_fts) VALUES ('rebuild')");

  run_additions(db, kGroupA);
  if (sql_exec(db, kClaimReleaseProbe) != SQLITE_OK) return false;
  run_additions(db, kGroupB);
  sql_exec(db, kNormaliseBeacons);
  run_additions(db, kGroupSend);
  if (units_migration_v1(db) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "Ombrix DB open refused: units schema migration failed");
    return false;
  }
  units_schema_check(db);
  run_additions(db, kGroupC);
  sql_exec(db, kBackfillDownloadState);
  // Comes before migrate_participants_clustered_v1, so that an older participants table has its
  // denomination column by the time it is rebuilt.
  run_additions(db, kGroupParticipants);
  dismissed_tells_step(db);
  mail_db_sent_backfills(db);
  migrate_draft_recipient_class_v1(db);
  migrate_draft_exact_identity_v1(db);
  migrate_participants_clustered_v1(db);
  migrate_list_indexes(db);
  // Takes no handle and runs last, when the tables, columns and migrations above have had their
  // turn.
  kwix_recovery_run();
  return true;
}

CoreResult open_at(const char* path) {
  MutexLock open_guard(g_open_mutex);
  // The path is not compared: opening a second file while one is open answers success and leaves
  // the first connection in place. Close first to switch files.
  if (g_db.load()) {
    log_warn(LOG_GEN, "Ombrix DB already open");
    return RESULT_SUCCESS;
  }
  restrict_file_modes(path);
  sqlite3* db = nullptr;
  if (sql_open_create(path, "Ombrix DB", &db) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  // Taken before the handle is published. A thread that fetches the handle early and then locks
  // for its unit waits here until the open sequence is over.
  RecursiveMutexLock connection_guard(mail_db_connection_mutex);
  g_dismissed_ready = false;
  {
    MutexLock users_guard(g_users_mutex);
    g_closing = false;
  }
  // Published before the open sequence so that code called from it without a handle can get the
  // connection through ombrix_db_handle. The mutex is recursive, so such code may also lock it
  // again on this thread.
  g_db = db;
  g_checkpointer = sql_checkpointer_join(db);
  if (!open_sequence(db)) {
    // Undoes the opening in reverse: the handle is withdrawn first so that new callers see a
    // closed database, and the checkpoint helper leaves before the connection it serves is closed.
    g_db = nullptr;
    g_dismissed_ready = false;
    sql_checkpointer_leave(g_checkpointer, db);
    g_checkpointer = nullptr;
    sqlite3_close_v2(db);
    return RESULT_ERROR;
  }
  restrict_file_modes(path);
  log_info(LOG_GEN, "Ombrix DB opened: %s", path);
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult ombrix_db_open(const char* folder, char* path_out, size_t path_size) {
  if (!folder || !folder[0]) return RESULT_INVALID_PARAM;
  size_t length = strlen(folder);
  // Both "data" and "data/" give "data/ombrix.db". A trailing backslash also counts as a separator
  // and is kept as it is.
  bool has_separator = folder[length - 1] == '/' || folder[length - 1] == '\\';
  char path[MAIL_DB_PATH_SIZE];
  int n = snprintf(path, sizeof path, "%s%s%s", folder, has_separator ? "" : "/", MAIL_DB_FILE_NAME);
  // snprintf returns the length the full path would have had, so 512 or more means it was cut off.
  // Opening a cut path would create a database under the wrong name.
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return RESULT_INVALID_PARAM;
  if (path_out) {
    // Checked before anything is opened. A path of 20 characters needs a path_size of at least 21
    // for the terminator. Once copied, the path stays in path_out even if the open then fails.
    if (static_cast<size_t>(n) >= path_size) return RESULT_INVALID_PARAM;
    memcpy(path_out, path, static_cast<size_t>(n) + 1);
  }
  return open_at(path);
}

CoreResult ombrix_db_open_path(const char* path) {
  if (!path || !path[0] || strlen(path) >= MAIL_DB_PATH_SIZE) return RESULT_INVALID_PARAM;
  return open_at(path);
}

// Holds the open mutex to the end, so an open or sync on another thread waits for the whole close.
// A thread must not call this between its own enter and leave: the count would not reach zero and
// the wait has no limit.
void ombrix_db_close() {
  MutexLock open_guard(g_open_mutex);
  g_dismissed_ready = false;
  MutexLock users_lock(g_users_mutex);
  // From here ombrix_db_enter refuses, so the count can only fall. The handle stays published
  // during the wait, so that counted threads can finish their work on it.
  g_closing = true;
  if (g_users > 0) {
    void (*hook)() = g_close_hook;
    // The hook and the users need this mutex to be free: ombrix_db_leave takes it, so keeping it
    // here would block the very threads being waited for.
    users_lock.unlock();
    if (hook) hook();
    for (;;) {
      platform_sleep_ms(1);
      users_lock.lock();
      // Leaves the loop with the mutex held, just as when there were no users to begin with, so
      // the handle below is withdrawn under it on both paths.
      if (g_users <= 0) break;
      users_lock.unlock();
    }
  }
  // Exchanged under the users mutex, so ombrix_db_enter cannot see the old handle and count itself
  // in after the wait has ended.
  sqlite3* db = g_db.exchange(nullptr);
  users_lock.unlock();
  if (db) {
    {
      // No unit of another thread may still be running on the handle.
      RecursiveMutexLock connection_guard(mail_db_connection_mutex);
      finalize_kept();
      // Another connection (the transfer store's) may keep the log open
      // past this close, unsynced: closed means durable.
      sync_log(db);
      // The helper leaves while the handle is still valid; closing first would leave it with a
      // connection that is gone.
      sql_checkpointer_leave(g_checkpointer, db);
      g_checkpointer = nullptr;
      sqlite3_close_v2(db);
    }
    log_info(LOG_GEN, "Ombrix DB closed");
  }
  users_lock.lock();
  g_closing = false;
}

bool ombrix_db_is_open() { return g_db.load() != nullptr; }

// Each true answer needs exactly one ombrix_db_leave, a false one none. Entering only holds close
// back; it does not lock the connection, so units of several statements still need MailDbLock.
bool ombrix_db_enter() {
  MutexLock guard(g_users_mutex);
  if (g_closing || !g_db.load()) return false;
  g_users++;
  return true;
}

void ombrix_db_leave() {
  MutexLock guard(g_users_mutex);
  // The floor catches a stray leave only at zero. With other threads inside, an unmatched leave
  // takes away one of their counts and lets close go ahead too early.
  if (g_users > 0) g_users--;
}

void ombrix_db_set_close_hook(void (*hook)()) {
  MutexLock guard(g_users_mutex);
  g_close_hook = hook;
}

// Fetching the handle does not hold close back. A background thread enters first and fetches the
// handle afterwards, so that it stays valid until the thread leaves.
sqlite3* ombrix_db_handle() { return g_db.load(); }

CoreResult ombrix_db_sync() {
  // A close under way has synced by the time it lets go of the open mutex.
  MutexLock open_guard(g_open_mutex);
  sqlite3* db = g_db.load();
  return db != nullptr ? sync_log(db) : RESULT_SUCCESS;
}

void ombrix_db_lock() { mail_db_connection_mutex.lock(); }

void ombrix_db_unlock() { mail_db_connection_mutex.unlock(); }

bool ombrix_db_dismissed_tells_ready() { return g_dismissed_ready.load(); }

// Looks the text up among the kept statements and prepares it on first use. The exact text is the
// key, so a difference in spacing makes a second entry. Two live guards with the same text share
// one statement, and the recursive mutex does not prevent that on one thread, so such uses must
// not nest.
MailDbKeptStmt::MailDbKeptStmt(const char* sql) {
  sqlite3* db = g_db.load();
  if (!db || !sql) return;
  auto it = g_kept.find(sql);
  if (it != g_kept.end()) {
    stmt = it->second;
    return;
  }
  // The persistent flag tells SQLite that the statement will be kept for long, so it avoids taking
  // its memory from the small lookaside pool.
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    stmt = nullptr;
    return;
  }
  // The map copies the text, so the caller's string need not outlive the guard.
  g_kept.emplace(sql, stmt);
}

MailDbKeptStmt::~MailDbKeptStmt() {
  if (!stmt) return;
  // An unreset select keeps its read transaction open, which stops a checkpoint from completing
  // and the log from starting over. The reset repeats the error of a failed step, which the user
  // of the guard has already seen, so it is ignored.
  sqlite3_reset(stmt);
  // Clearing drops pointers to the caller's buffers and keeps this use's values from slipping into
  // the next one, where an unbound parameter reads as null.
  sqlite3_clear_bindings(stmt);
}

int64_t ombrix_db_retry_window_ms() { return g_retry_window_ms.load(); }

int ombrix_db_step_retry(sqlite3_stmt* stmt) { return sql_step_retry(stmt, ombrix_db_retry_window_ms()); }

int ombrix_db_tx_begin(sqlite3* db, SqlTx* tx, const char* name) {
  // Must be set before sql_tx_begin for the BEGIN itself to use the mail window.
  if (tx) tx->retry_ms = ombrix_db_retry_window_ms();
  return sql_tx_begin(db, tx, name);
}

CoreResult ombrix_db_change_one_row(sqlite3* db, sqlite3_stmt* stmt, const char* what) {
  CoreResult r = sql_change_one_row(db, stmt, ombrix_db_retry_window_ms());
  // A missing row is an ordinary answer here and is not logged; the caller decides whether it
  // matters.
  if (what && r != RESULT_SUCCESS && r != RESULT_NOT_FOUND) log_error(LOG_GEN, "%s step: %s", what, sqlite3_errmsg(db));
  return r;
}

#ifdef OMBRIX_FAILPOINTS
// Zero restores a default: the values 50 and 0 give a 50 ms connection time-out and the normal
// 5000 ms retry window. The time-out also reaches a connection that is already open, through the
// call at the end.
void ombrix_db_test_set_busy_times(int connection_timeout_ms, int retry_window_ms) {
  g_busy_timeout_ms = connection_timeout_ms > 0 ? connection_timeout_ms : MAIL_DB_BUSY_TIMEOUT_MS;
  g_retry_window_ms = retry_window_ms > 0 ? retry_window_ms : MAIL_DB_STEP_RETRY_MS;
  sqlite3* db = g_db.load();
  if (db) sqlite3_busy_timeout(db, g_busy_timeout_ms.load());
}
#endif
