/*
 * Stores the hosting state as a single row (id 1) of a SQLite table and moves it between that row
 * and a HostingState. A connection is opened, then the table is created, then later columns are
 * added; only after that can the row be read or written whole. Reading and writing go through
 * several statements, one per group of columns, and start no transaction themselves, so a caller
 * that needs the groups to agree begins one first. Work that ran without holding the database
 * brings its result back through a merge, which re-reads the row under the write lock and changes
 * only the fields chosen by a copy function.
 */
#include "hosting/hosting_state.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/sql.h"
#include "hosting/directory_debt.h"
#include "hosting/server_config.h"

namespace {

// Null text becomes "", and text longer than the field is cut but still terminated. `text` must
// not overlap `out`, since snprintf does not allow it.
void copy_text(char* out, size_t size, const char* text) { snprintf(out, size, "%s", text ? text : ""); }

// Columns added after the first twelve, in the order they were introduced
// (on disk: never reorder, only append).
const char* const kColumns[] = {
    "launched INTEGER NOT NULL DEFAULT 0",
    "enabled INTEGER NOT NULL DEFAULT 0",
    "autostart INTEGER NOT NULL DEFAULT 0",
    "restart_crash INTEGER NOT NULL DEFAULT 0",
    "advertise INTEGER NOT NULL DEFAULT 0",
    "public_host TEXT NOT NULL DEFAULT ''",
    "provision_votes INTEGER NOT NULL DEFAULT 0",
    "directory_votes INTEGER NOT NULL DEFAULT 0",
    "service_message TEXT NOT NULL DEFAULT ''",
    "retry_at INTEGER NOT NULL DEFAULT 0",
    "restarts INTEGER NOT NULL DEFAULT 0",
    "test_service TEXT NOT NULL DEFAULT ''",
    "external_reachable INTEGER NOT NULL DEFAULT -1",
    "bandwidth_known INTEGER NOT NULL DEFAULT 0",
    "upload_bps INTEGER NOT NULL DEFAULT 0",
    "download_bps INTEGER NOT NULL DEFAULT 0",
    "directory_retry_at INTEGER NOT NULL DEFAULT 0",
    "withdraw_pending INTEGER NOT NULL DEFAULT 0",
    "registration_live INTEGER NOT NULL DEFAULT 0",
    "registration_dn INTEGER NOT NULL DEFAULT 0",
    "registration_sn INTEGER NOT NULL DEFAULT 0",
    "registration_wallets TEXT NOT NULL DEFAULT ''",
};
// Kept apart from kColumns because public_ip_override is added between the two lists. Each
// definition needs a non-null default: SQLite refuses to add a NOT NULL column without one, and
// the existing row takes that default.
const char* const kLaterColumns[] = {
    "detected_public_host TEXT NOT NULL DEFAULT ''",
    "ip_retry_at INTEGER NOT NULL DEFAULT 0",
    "connectivity_tested_at INTEGER NOT NULL DEFAULT 0",
    "connectivity_result TEXT NOT NULL DEFAULT ''",
    "public_ip_result TEXT NOT NULL DEFAULT ''",
    "connectivity_on_start INTEGER NOT NULL DEFAULT 0",
    "random_port INTEGER NOT NULL DEFAULT 0",
    "config_path TEXT NOT NULL DEFAULT ''",
    "provision_retry_at INTEGER NOT NULL DEFAULT 0",
    "wallets_root TEXT NOT NULL DEFAULT ''",
};

// An existing column makes the ALTER fail; that is the expected case.
void add_column(sqlite3* db, const char* column) {
  // The fixed part of the statement takes 31 characters, which leaves 128 for the column
  // definition before it would be cut.
  char sql[160];
  snprintf(sql, sizeof sql, "ALTER TABLE hosting ADD COLUMN %s", column);
  // The result is dropped, so a failure for another reason is not reported here. It shows later,
  // when a SELECT in hosting_row_read names the missing column and cannot be prepared.
  sql_exec(db, sql);
}

// Prepares, binds, steps one row; false when no row came back.
template <typename... Args>
bool select_row(sqlite3* db, SqlStmt* stmt, const char* sql, const Args&... args) {
  // On success the statement stays on its row, so the caller reads the columns from it before
  // using it for the next query.
  if (sql_prepare_bound(db, stmt, sql, args...) != SQLITE_OK) return false;
  return sqlite3_step(stmt->stmt) == SQLITE_ROW;
}
// Chosen over the template when there is nothing to bind, because a non-template overload wins
// when both match equally.
bool select_row(sqlite3* db, SqlStmt* stmt, const char* sql) {
  return stmt->prepare(db, sql) == SQLITE_OK && sqlite3_step(stmt->stmt) == SQLITE_ROW;
}

// A NULL column reads as 0 here and in col64. This one keeps only the low 32 bits of a larger
// value, so times, byte rates and unsigned serials go through col64.
int32_t col32(sqlite3_stmt* s, int i) { return sqlite3_column_int(s, i); }
int64_t col64(sqlite3_stmt* s, int i) { return sqlite3_column_int64(s, i); }

// Text bound as text; sql_bind_row binds integers as 64-bit, which compares
// equal to the 32-bit values SQLite stores.
template <typename... Args>
bool update_group(sqlite3* db, const char* sql, const Args&... args) {
  // True means that the statement ran, not that it changed a row: an UPDATE that matches nothing
  // also ends in SQLITE_DONE.
  SqlStmt stmt;
  if (sql_prepare_bound(db, &stmt, sql, args...) != SQLITE_OK) return false;
  return sqlite3_step(stmt.stmt) == SQLITE_DONE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Open and schema

HostingStatePtr hosting_state_new() { return HostingStatePtr(static_cast<HostingState*>(calloc(1, sizeof(HostingState)))); }

// Returns 0 with an open connection that the caller must close, or -1 with `*out` null. With
// `create` 0 a missing database file is a failure and no file is made.
int hosting_db_open(const char* data_folder, int create, sqlite3** out) {
  if (!out) return -1;
  *out = nullptr;
  if (!data_folder) return -1;
  char path[HOSTING_DB_PATH_MAX];
  int n = snprintf(path, sizeof path, "%s/%s", data_folder, HOSTING_DB_FILE_NAME);
  // snprintf returns the length it needed, so a result of `sizeof path` or more means the path was
  // cut and would name another file.
  if (n < 0 || (size_t)n >= sizeof path) return -1;
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a connection even when the open fails, and it must still be
    // closed; closing null does nothing.
    sqlite3_close(db);
    return -1;
  }
  // A lock held by another connection is waited for up to this long instead of failing at once
  // with SQLITE_BUSY.
  sqlite3_busy_timeout(db, HOSTING_DB_BUSY_MS);
  *out = db;
  return 0;
}

// Can be run on every open: an existing table and row 1 are left as they are. The synchronous
// setting belongs to the connection, not the file, and SQLite refuses to change it inside a
// transaction, so this runs before hosting_db_begin. Returns 1 on success and 0 on failure.
int hosting_db_bootstrap(sqlite3* db) {
  return sql_exec(db,
                  "PRAGMA synchronous=FULL;"
                  "CREATE TABLE IF NOT EXISTS hosting(id INTEGER PRIMARY KEY,revision INTEGER,folder TEXT,port "
                  "INTEGER,access INTEGER,uptime INTEGER,ack INTEGER,dn INTEGER,sn INTEGER,pid INTEGER,born TEXT,exe "
                  "TEXT);"
                  "INSERT OR IGNORE INTO hosting(id,revision,folder,port,access,uptime,ack,dn,sn,pid,born,exe) "
                  "VALUES(1,1,'',0,0,0,0,0,0,0,'0','');") == SQLITE_OK
             ? 1
             : 0;
}

// Needs the table made by hosting_db_bootstrap and can be run on every open. The first list goes
// in first because it brings public_host, from which the override is seeded. If public_host holds
// "a" when the override column is new, the override becomes "a"; on the next run the ALTER fails,
// the UPDATE is skipped, and an override changed to "b" stays "b".
int hosting_schema_migrate(sqlite3* db) {
  if (!db) return 0;
  for (const char* column : kColumns) add_column(db, column);
  // The override column is seeded once, when it is new.
  if (sql_exec(db, "ALTER TABLE hosting ADD COLUMN public_ip_override TEXT NOT NULL DEFAULT ''") == SQLITE_OK &&
      sql_exec(db, "UPDATE hosting SET public_ip_override=public_host") != SQLITE_OK)
    return 0;
  for (const char* column : kLaterColumns) add_column(db, column);
  return hosting_debt_schema(db);
}

// IMMEDIATE takes the write lock at the start, so no other connection can change the row between a
// read and the write that depends on it. Returns an SQLite code, where 0 is success, unlike the
// functions here that return 1.
int hosting_db_begin(sqlite3* db) { return sql_exec(db, "BEGIN IMMEDIATE"); }

// ---------------------------------------------------------------------------
// Row

int hosting_row_read(sqlite3* db, HostingState* st) {
  // Returns 1 when every group was read. On 0 the groups before the failing one are already stored
  // in `st`, so its contents are a mix and should not be used. Fields without a column, such as
  // node_id, keep what they held.
  if (!db || !st) return 0;
  SqlStmt s;
  if (!select_row(db, &s,
                  "SELECT revision,folder,port,access,uptime,ack,dn,sn,pid,born,exe,launched FROM hosting "
                  "WHERE id=1"))
    return 0;
  st->revision = col64(s, 0);
  sql_column_text(s, 1, st->folder, sizeof st->folder);
  st->port = col32(s, 2);
  st->access = col32(s, 3);
  st->uptime = col32(s, 4);
  st->ack = 1;  // the stored value is never trusted
  st->dn = col32(s, 6);
  // Serials are unsigned 32-bit values stored as positive integers, so 3000000000 is read at full
  // width and then narrowed without loss.
  st->sn = (uint32_t)col64(s, 7);
  st->child.pid = (int32_t)col64(s, 8);
  char born[32];
  sql_column_text(s, 9, born, sizeof born);
  // A text that is not a number reads as 0: the child then counts as not running.
  char* end = nullptr;
  unsigned long long start = strtoull(born, &end, 10);
  // The whole text must be a number: "812345" gives 812345, while "", "12x" and "-5" give 0. The
  // minus sign is checked apart because strtoull accepts it and wraps the value to a huge positive
  // one.
  st->child.start_time = (end != born && *end == '\0' && born[0] != '-') ? (uint64_t)start : 0;
  sql_column_text(s, 10, st->child.exe_path, sizeof st->child.exe_path);
  st->launched = col64(s, 11);

  if (!select_row(db, &s,
                  "SELECT enabled,autostart,restart_crash,advertise,public_host,provision_votes,directory_votes,"
                  "service_message,retry_at,restarts FROM hosting WHERE id=1"))
    return 0;
  st->enabled = col32(s, 0);
  st->autostart = col32(s, 1);
  st->restart_crash = col32(s, 2);
  st->advertise = col32(s, 3);
  sql_column_text(s, 4, st->public_host, sizeof st->public_host);
  st->provision_votes = col32(s, 5);
  st->directory_votes = col32(s, 6);
  sql_column_text(s, 7, st->service_message, sizeof st->service_message);
  st->retry_at = col64(s, 8);
  st->restarts = col32(s, 9);

  if (!select_row(db, &s,
                  "SELECT test_service,external_reachable,bandwidth_known,upload_bps,download_bps FROM hosting WHERE "
                  "id=1"))
    return 0;
  // The stored address is replaced by the built-in one until the
  // configuration reload names the configured service.
  copy_text(st->test_service, sizeof st->test_service, server_config_connectivity_default());
  // The column defaults to -1, so a new row reads as -1 here, whereas a state fresh from
  // hosting_state_new holds 0.
  st->external_reachable = col32(s, 1);
  st->bandwidth_known = col32(s, 2);
  st->upload_bps = col64(s, 3);
  st->download_bps = col64(s, 4);

  if (!select_row(db, &s, "SELECT directory_retry_at,withdraw_pending FROM hosting WHERE id=1")) return 0;
  st->directory_retry_at = col64(s, 0);
  st->withdraw_pending = col32(s, 1);

  if (!select_row(db, &s, "SELECT public_ip_override,detected_public_host,ip_retry_at FROM hosting WHERE id=1"))
    return 0;
  sql_column_text(s, 0, st->public_ip_override, sizeof st->public_ip_override);
  sql_column_text(s, 1, st->detected_public_host, sizeof st->detected_public_host);
  st->ip_retry_at = col64(s, 2);

  if (!select_row(db, &s,
                  "SELECT connectivity_tested_at,connectivity_result,public_ip_result,connectivity_on_start,"
                  "random_port FROM hosting WHERE id=1"))
    return 0;
  st->connectivity_tested_at = col64(s, 0);
  sql_column_text(s, 1, st->connectivity_result, sizeof st->connectivity_result);
  sql_column_text(s, 2, st->public_ip_result, sizeof st->public_ip_result);
  st->connectivity_on_start = col32(s, 3);
  st->random_port = col32(s, 4);

  if (!select_row(db, &s, "SELECT config_path,provision_retry_at,wallets_root FROM hosting WHERE id=1")) return 0;
  sql_column_text(s, 0, st->config_path, sizeof st->config_path);
  st->provision_retry_at = col64(s, 1);
  sql_column_text(s, 2, st->wallets_root, sizeof st->wallets_root);

  if (!select_row(db, &s,
                  "SELECT registration_live,registration_dn,registration_sn,registration_wallets FROM hosting WHERE "
                  "id=1"))
    return 0;
  st->registration_live = col32(s, 0);
  st->registration_dn = col32(s, 1);
  st->registration_sn = (uint32_t)col64(s, 2);
  sql_column_text(s, 3, st->registration_wallets, sizeof st->registration_wallets);
  return 1;
}

// Returns 1 when every group was stored. A failure part way leaves the earlier groups written
// unless the caller rolls back its transaction. The revision is stored as given; raising it is up
// to the caller.
int hosting_row_write(sqlite3* db, const HostingState* st) {
  if (!db || !st) return 0;
  // The start time is a uint64, which can exceed SQLite's signed 64-bit integers, so it is stored
  // as decimal text. Its 20 digits at most fit with room to spare.
  char born[32];
  snprintf(born, sizeof born, "%llu", (unsigned long long)st->child.start_time);
  // Each statement leaves the row alone when every value is already stored,
  // so an unchanged state costs no write.
  if (!update_group(db,
                    "UPDATE hosting SET revision=?,folder=?,port=?,access=?,uptime=?,ack=?,dn=?,sn=?,pid=?,born=?,"
                    "exe=?,launched=? WHERE id=1 AND NOT (revision IS ?1 AND folder IS ?2 AND port IS ?3 AND access "
                    "IS ?4 AND uptime IS ?5 AND ack IS ?6 AND dn IS ?7 AND sn IS ?8 AND pid IS ?9 AND born IS ?10 AND "
                    "exe IS ?11 AND launched IS ?12)",
                    st->revision, (const char*)st->folder, st->port, st->access, st->uptime, st->ack, st->dn,
                    (int64_t)st->sn, (int64_t)st->child.pid, (const char*)born, (const char*)st->child.exe_path,
                    st->launched))
    return 0;
  // A plain ? takes the next number, so the first is also ?1 and each value is bound once but used
  // twice. The comparison uses IS because the first twelve columns may hold NULL: with =, a NULL
  // would make the condition NULL, and the row could be skipped although the value differs.
  if (!update_group(db,
                    "UPDATE hosting SET enabled=?,autostart=?,restart_crash=?,advertise=?,public_host=?,"
                    "provision_votes=?,directory_votes=?,service_message=?,retry_at=?,restarts=? WHERE id=1 AND NOT "
                    "(enabled IS ?1 AND autostart IS ?2 AND restart_crash IS ?3 AND advertise IS ?4 AND public_host "
                    "IS ?5 AND provision_votes IS ?6 AND directory_votes IS ?7 AND service_message IS ?8 AND "
                    "retry_at IS ?9 AND restarts IS ?10)",
                    st->enabled, st->autostart, st->restart_crash, st->advertise, (const char*)st->public_host,
                    st->provision_votes, st->directory_votes, (const char*)st->service_message, st->retry_at,
                    st->restarts))
    return 0;
  // hosting_row_read puts the built-in address in test_service, so a read followed by a write, as
  // in hosting_result_merge with either copy function below, stores the built-in one.
  if (!update_group(db,
                    "UPDATE hosting SET test_service=?,external_reachable=?,bandwidth_known=?,upload_bps=?,"
                    "download_bps=? WHERE id=1 AND NOT (test_service IS ?1 AND external_reachable IS ?2 AND "
                    "bandwidth_known IS ?3 AND upload_bps IS ?4 AND download_bps IS ?5)",
                    (const char*)st->test_service, st->external_reachable, st->bandwidth_known, st->upload_bps,
                    st->download_bps))
    return 0;
  if (!update_group(db,
                    "UPDATE hosting SET directory_retry_at=?,withdraw_pending=? WHERE id=1 AND NOT "
                    "(directory_retry_at IS ?1 AND withdraw_pending IS ?2)",
                    st->directory_retry_at, st->withdraw_pending))
    return 0;
  if (!update_group(db,
                    "UPDATE hosting SET public_ip_override=?,detected_public_host=?,ip_retry_at=? WHERE id=1 AND "
                    "NOT (public_ip_override IS ?1 AND detected_public_host IS ?2 AND ip_retry_at IS ?3)",
                    (const char*)st->public_ip_override, (const char*)st->detected_public_host, st->ip_retry_at))
    return 0;
  if (!update_group(db,
                    "UPDATE hosting SET connectivity_tested_at=?,connectivity_result=?,public_ip_result=?,"
                    "connectivity_on_start=?,random_port=? WHERE id=1 AND NOT (connectivity_tested_at IS ?1 AND "
                    "connectivity_result IS ?2 AND public_ip_result IS ?3 AND connectivity_on_start IS ?4 AND "
                    "random_port IS ?5)",
                    st->connectivity_tested_at, (const char*)st->connectivity_result, (const char*)st->public_ip_result,
                    st->connectivity_on_start, st->random_port))
    return 0;
  if (!update_group(db,
                    "UPDATE hosting SET config_path=?,provision_retry_at=?,wallets_root=? WHERE id=1 AND NOT "
                    "(config_path IS ?1 AND provision_retry_at IS ?2 AND wallets_root IS ?3)",
                    (const char*)st->config_path, st->provision_retry_at, (const char*)st->wallets_root))
    return 0;
  // The unsigned serial is widened to 64 bits so that values above 2147483647 are stored as
  // positive numbers.
  if (!update_group(db,
                    "UPDATE hosting SET registration_live=?,registration_dn=?,registration_sn=?,"
                    "registration_wallets=? WHERE id=1 AND NOT (registration_live IS ?1 AND registration_dn IS ?2 "
                    "AND registration_sn IS ?3 AND registration_wallets IS ?4)",
                    st->registration_live, st->registration_dn, (int64_t)st->registration_sn,
                    (const char*)st->registration_wallets))
    return 0;
  return 1;
}

// ---------------------------------------------------------------------------
// Merge

static bool config_digest_unchanged(const HostingState* work) {
  // Compares the configuration file as it is now with the digest that `work` holds. A file that
  // cannot be read counts as changed, so the merge is refused.
  ConfigDocument doc;
  memset(&doc, 0, sizeof doc);
  char err[SERVER_CONFIG_ERROR_SIZE];
  bool same =
      config_doc_read(work->config_path, &doc, err, sizeof err) == 0 && strcmp(doc.hash, work->config_digest) == 0;
  // Runs after a failed read too; zeroing `doc` beforehand gives this call defined contents in
  // that case.
  config_doc_free(&doc);
  return same;
}

// `snapshot` is the state as it was when the work began, and `work` holds the result. If the row
// had revision 7 then and has 8 now, or names another identity, or the configuration file has
// changed, nothing is stored and -1 is returned. An empty config_path skips the file check.
int hosting_result_merge(HostingState* work, sqlite3* db, const HostingState* snapshot, HostingCopyFn copy) {
  if (!work || !db || !snapshot || !copy) return -1;
  if (hosting_db_begin(db) != SQLITE_OK) return -1;
  HostingState* fresh = static_cast<HostingState*>(calloc(1, sizeof(HostingState)));
  // The order matters: the allocation is tested before use, and the row is read before its fields
  // are compared. All of it happens under the write lock, so what is checked here still holds at
  // the write below.
  bool ok = fresh && hosting_row_read(db, fresh) && fresh->revision == snapshot->revision &&
            fresh->dn == snapshot->dn && fresh->sn == snapshot->sn &&
            (work->config_path[0] == '\0' || config_digest_unchanged(work));
  if (ok) {
    // The copy goes from the result into the row just read, so every field the function leaves out
    // keeps its stored value instead of the older one in `work`.
    copy(fresh, work);
    ok = hosting_row_write(db, fresh) && sql_exec(db, "COMMIT") == SQLITE_OK;
  }
  if (!ok) {
    // Also covers a failed COMMIT, which can leave the transaction open; without this the
    // connection would keep its lock and could not begin again.
    sql_exec(db, "ROLLBACK");
  } else {
    // Neither copy function below changes the revision, so two results from the same snapshot can
    // both be merged, each with its own fields.
    work->revision = fresh->revision;
  }
  free(fresh);
  return ok ? 0 : -1;
}

// As the copy step of a merge, this carries only the provisioning outcome. It shares
// service_message with hosting_result_copy_network, so the later merge of the two decides the
// text.
void hosting_result_copy_provision(HostingState* to, const HostingState* from) {
  to->provision_votes = from->provision_votes;
  to->provision_retry_at = from->provision_retry_at;
  copy_text(to->service_message, sizeof to->service_message, from->service_message);
}

// As the copy step of a merge, this leaves out public_ip_override and the on/off settings such as
// enabled and advertise, so those keep the values in the row.
void hosting_result_copy_network(HostingState* to, const HostingState* from) {
  to->connectivity_tested_at = from->connectivity_tested_at;
  copy_text(to->connectivity_result, sizeof to->connectivity_result, from->connectivity_result);
  to->external_reachable = from->external_reachable;
  to->bandwidth_known = from->bandwidth_known;
  to->upload_bps = from->upload_bps;
  to->download_bps = from->download_bps;
  copy_text(to->detected_public_host, sizeof to->detected_public_host, from->detected_public_host);
  copy_text(to->public_host, sizeof to->public_host, from->public_host);
  copy_text(to->public_ip_result, sizeof to->public_ip_result, from->public_ip_result);
  copy_text(to->service_message, sizeof to->service_message, from->service_message);
  to->connectivity_on_start = from->connectivity_on_start;
  to->ip_retry_at = from->ip_retry_at;
  to->directory_retry_at = from->directory_retry_at;
  // node_id has no column in the row, so this value reaches only the state passed as `to`, not the
  // database.
  to->node_id = from->node_id;
}

// ---------------------------------------------------------------------------
// Restart back-off

int hosting_restart_retry_reset(const char* data_folder) {
  // Opened without the create flag, so a folder that has no database yet gives -1 and stays
  // without one.
  sqlite3* db = nullptr;
  if (hosting_db_open(data_folder, 0, &db) != 0) return -1;
  SqlStmt stmt;
  // Touches the row only while hosting is enabled and the last message starts with this text; the
  // % accepts any ending. The retry time becomes now and the restart count 0. The revision is left
  // alone, so a merge under way still passes its check, and neither copy function overwrites these
  // two columns.
  int rc = sql_prepare_bound(db, &stmt,
                             "UPDATE hosting SET retry_at=?,restarts=0 WHERE id=1 AND enabled=1 AND service_message "
                             "LIKE 'Restart failed: Server components are unverified%'",
                             (int64_t)time(nullptr));
  // A failed prepare keeps its own code in `rc`, which is never SQLITE_DONE, and so ends in -1. A
  // row that does not match still gives SQLITE_DONE and returns 0.
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt.stmt);
  // Finalized before the close, because sqlite3_close refuses with SQLITE_BUSY while a statement
  // is open and the connection would stay open.
  stmt.finalize();
  sqlite3_close(db);
  return rc == SQLITE_DONE ? 0 : -1;
}
