/*
 * Stores the server registry in one SQLite file and gives the registry operations their building
 * blocks: open and upgrade, transactions, counters, the request journal, server rows and
 * fingerprints. One connection, g_db, and one transaction state, g_tx, are shared by everything
 * here and guarded by g_lock. Some functions take that lock themselves, such as open, close, list
 * and get; the transaction, meta, journal and row functions expect the caller to hold it already.
 * A change is meant to run as registry_begin, then row, counter and journal writes, then
 * registry_commit, with registry_rollback when a step fails. Rows travel from SQLite through one
 * positional reader into RegistryServer, and refusals travel back in a RegistryOutcome.
 */
#include "directory/server_registry_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/thread_annotations.h"

namespace {

// Never destroyed: a thread still inside an operation when the registry
// closes must not meet a dead mutex.
Mutex g_lock;
// Null means the registry is closed; the functions below test this instead of keeping a separate
// flag.
sqlite3* g_db OMBRIX_GUARDED_BY(g_lock) = nullptr;
SqlTx g_tx OMBRIX_GUARDED_BY(g_lock);  // the write unit open on g_db

}  // namespace

// The annotation tells the thread-safety analysis that locking the returned reference is the same
// as locking g_lock, so callers elsewhere satisfy the guards on g_db and g_tx.
Mutex& registry_mutex() OMBRIX_RETURN_CAPABILITY(g_lock);

namespace {

// Any fixed value other than the standard FNV-1a offset basis; journal
// entries only match retries made by a build with the same value.
constexpr uint64_t kFingerprintOffset = 0x5a1e0c3f9d27b4e1ull;
// The 64-bit FNV prime. The products wrap modulo 2^64, which unsigned arithmetic defines, so a
// fingerprint is the same on each platform.
constexpr uint64_t kFingerprintPrime = 0x100000001B3ull;

constexpr const char* kNotOpen = "The server registry is not open.";

// The creating script. The report columns are added by the version 3 upgrade,
// for new and old files alike.
constexpr const char* kSchemaTables =
    "CREATE TABLE IF NOT EXISTS registry_meta(key TEXT PRIMARY KEY,value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS servers("
    "server_id INTEGER PRIMARY KEY,"
    "revision INTEGER NOT NULL DEFAULT 1,"
    "kind INTEGER NOT NULL,"
    "kaldu_index INTEGER NOT NULL DEFAULT 255,"
    "address TEXT NOT NULL DEFAULT '',"
    "identity BLOB,"
    "cs_id BLOB,"
    "has_identity INTEGER NOT NULL DEFAULT 0,"
    "host TEXT NOT NULL DEFAULT '',"
    "literal TEXT NOT NULL DEFAULT '',"
    "port INTEGER NOT NULL,"
    "key_id INTEGER NOT NULL DEFAULT 1,"
    "node_id INTEGER NOT NULL DEFAULT 0,"
    "profile INTEGER NOT NULL DEFAULT 0,"
    "source INTEGER NOT NULL DEFAULT 1,"
    "selected_for_upload INTEGER NOT NULL DEFAULT 0,"
    "resolved_at INTEGER NOT NULL DEFAULT 0,"
    "last_attempt_at INTEGER NOT NULL DEFAULT 0,"
    "last_success_at INTEGER NOT NULL DEFAULT 0,"
    "has_last_success INTEGER NOT NULL DEFAULT 0,"
    "ls_host TEXT NOT NULL DEFAULT '',"
    "ls_literal TEXT NOT NULL DEFAULT '',"
    "ls_port INTEGER NOT NULL DEFAULT 0,"
    "ls_key_id INTEGER NOT NULL DEFAULT 0,"
    "ls_profile INTEGER NOT NULL DEFAULT 0,"
    "connection_state INTEGER NOT NULL DEFAULT 0,"
    "last_error_code INTEGER NOT NULL DEFAULT 0,"
    "last_error_message TEXT NOT NULL DEFAULT '',"
    "retired INTEGER NOT NULL DEFAULT 0,"
    "created_at INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_servers_endpoint ON servers(kind,kaldu_index,address,host,port) "
    "WHERE retired=0;"
    "CREATE INDEX IF NOT EXISTS idx_servers_selected ON servers(selected_for_upload);"
    "CREATE TABLE IF NOT EXISTS registry_requests("
    "request_id TEXT PRIMARY KEY,"
    "operation INTEGER NOT NULL,"
    "fingerprint INTEGER NOT NULL,"
    "outcome INTEGER NOT NULL,"
    "reason INTEGER NOT NULL DEFAULT 0,"
    "server_id INTEGER NOT NULL DEFAULT 0,"
    "revision INTEGER NOT NULL DEFAULT 0,"
    "created_at INTEGER NOT NULL DEFAULT 0);";

// Columns the version 3 upgrade adds, in order. Constant text, never input.
struct ReportColumn {
  // Compared with the names SQLite reports for the table and then pasted into the ALTER statement,
  // since identifiers cannot be bound as parameters.
  const char* name;
  // Needs its non-null default: SQLite refuses to add a NOT NULL column without one, and rows
  // already in the table take that default.
  const char* type;
};
constexpr ReportColumn kReportColumns[] = {
    {"reported_present", "INTEGER NOT NULL DEFAULT 0"},      {"reported_upload_bps", "INTEGER NOT NULL DEFAULT 0"},
    {"reported_download_bps", "INTEGER NOT NULL DEFAULT 0"}, {"reported_storage_bytes", "INTEGER NOT NULL DEFAULT 0"},
    {"reported_jurisdiction", "TEXT NOT NULL DEFAULT ''"},   {"reported_at", "INTEGER NOT NULL DEFAULT 0"},
    {"reported_version", "INTEGER NOT NULL DEFAULT 0"},
};

// The row as registry_row_read expects it, column by column.
#define SERVER_COLUMNS                                                                                       \
  "server_id,revision,kind,kaldu_index,address,identity,cs_id,has_identity,host,literal,port,key_id,"        \
  "node_id,profile,source,selected_for_upload,resolved_at,last_attempt_at,last_success_at,has_last_success," \
  "ls_host,ls_literal,ls_port,ls_key_id,ls_profile,connection_state,last_error_code,last_error_message,"     \
  "retired,created_at,updated_at,reported_present,reported_upload_bps,reported_download_bps,"                \
  "reported_storage_bytes,reported_jurisdiction,reported_at,reported_version"

// The text belongs to the connection, so it has to be logged before close_handle; later calls on
// the same handle may also replace it.
const char* db_message(sqlite3* db) {
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  return m ? m : "unknown";
}

// An out-of-range value becomes 0, not the nearest limit: 255 stays 255, while 256 and -1 both
// give 0.
uint8_t clamp_u8(int64_t v) { return v >= 0 && v <= 255 ? static_cast<uint8_t>(v) : 0; }
// Same rule for 16 bits: 65535 is kept and 65536 gives 0, so a damaged port column never wraps
// into some other valid port.
uint16_t clamp_u16(int64_t v) { return v >= 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0; }

// Reads purely by position: c walks SERVER_COLUMNS from 0 (server_id) to 37 (reported_version).
// Adding, dropping or moving a column there needs the same change here, or each later field takes
// its neighbour's value.
void registry_row_read(sqlite3_stmt* s, RegistryServer* out) {
  memset(out, 0, sizeof *out);
  int c = 0;
  out->server_id = sqlite3_column_int64(s, c++);
  out->revision = sqlite3_column_int64(s, c++);
  ServerEndpoint* e = &out->endpoint;
  endpoint_clear(e);
  // Set anew on each read and not taken from a column, so it says nothing about the stored row.
  e->instance_seq = endpoint_next_sequence();
  e->kind = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
  e->node_index = clamp_u8(sqlite3_column_int64(s, c++));
  sql_column_text(s, c++, e->address, sizeof e->address);
  // A blob is copied only at its exact size. Anything else, including the NULL stored for a server
  // without identity, leaves the field as endpoint_clear left it. The index moves on outside the
  // test, so a skipped blob does not shift the columns after it.
  if (sqlite3_column_bytes(s, c) == SERVER_IDENTITY_SIZE && sqlite3_column_type(s, c) == SQLITE_BLOB) {
    memcpy(e->identity, sqlite3_column_blob(s, c), SERVER_IDENTITY_SIZE);
  }
  c++;
  if (sqlite3_column_bytes(s, c) == SERVER_IDENTITY_FORM16_SIZE && sqlite3_column_type(s, c) == SQLITE_BLOB) {
    memcpy(e->cs_id, sqlite3_column_blob(s, c), SERVER_IDENTITY_FORM16_SIZE);
  }
  c++;
  e->has_identity = sqlite3_column_int64(s, c++) ? 1 : 0;
  sql_column_text(s, c++, e->host, sizeof e->host);
  sql_column_text(s, c++, e->literal, sizeof e->literal);
  e->port = clamp_u16(sqlite3_column_int64(s, c++));
  e->key_id = clamp_u8(sqlite3_column_int64(s, c++));
  e->node_id = clamp_u8(sqlite3_column_int64(s, c++));
  e->profile = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
  out->source = static_cast<int32_t>(sqlite3_column_int64(s, c++));
  // One column feeds both the row's source and the endpoint's, so the two agree after a read.
  e->source = static_cast<uint32_t>(out->source);
  out->selected_for_upload = sqlite3_column_int64(s, c++) ? 1 : 0;
  out->resolved_at = sqlite3_column_int64(s, c++);
  out->last_attempt_at = sqlite3_column_int64(s, c++);
  out->last_success_at = sqlite3_column_int64(s, c++);
  out->has_last_success = sqlite3_column_int64(s, c++) ? 1 : 0;
  // The last successful endpoint starts as a copy of the current one, and the five ls_ columns
  // then replace host, literal, port, key_id and profile. Address, identity and node fields are
  // therefore those of the row as it is now.
  if (out->has_last_success) {
    ServerEndpoint* ls = &out->last_success;
    *ls = *e;
    sql_column_text(s, c, ls->host, sizeof ls->host);
    sql_column_text(s, c + 1, ls->literal, sizeof ls->literal);
    ls->port = clamp_u16(sqlite3_column_int64(s, c + 2));
    ls->key_id = clamp_u8(sqlite3_column_int64(s, c + 3));
    ls->profile = static_cast<uint32_t>(sqlite3_column_int64(s, c + 4));
  }
  // Skips the five ls_ columns whether or not they were used: c is 20 at ls_host and must be 25 at
  // connection_state. The block above reads with offsets and leaves c alone for this reason.
  c += 5;
  out->connection_state = static_cast<int32_t>(sqlite3_column_int64(s, c++));
  out->last_error_code = static_cast<int32_t>(sqlite3_column_int64(s, c++));
  sql_column_text(s, c++, out->last_error_message, sizeof out->last_error_message);
  out->retired = sqlite3_column_int64(s, c++) ? 1 : 0;
  out->created_at = sqlite3_column_int64(s, c++);
  out->updated_at = sqlite3_column_int64(s, c++);
  out->reported_present = static_cast<int32_t>(sqlite3_column_int64(s, c++));
  out->reported_upload_bps = sqlite3_column_int64(s, c++);
  out->reported_download_bps = sqlite3_column_int64(s, c++);
  out->reported_storage_bytes = sqlite3_column_int64(s, c++);
  sql_column_text(s, c++, out->reported_jurisdiction, sizeof out->reported_jurisdiction);
  out->reported_at = sqlite3_column_int64(s, c++);
  out->reported_version = static_cast<uint32_t>(sqlite3_column_int64(s, c++));
}

bool exec(const char* sql) OMBRIX_REQUIRES(g_lock) { return sql_exec(g_db, sql) == SQLITE_OK; }

// Also resets g_tx, so transaction state of the old connection cannot leak into the next open.
// sqlite3_close_v2 accepts a handle with unfinished statements and delays the real close until
// they are finalized.
void close_handle() OMBRIX_REQUIRES(g_lock) {
  if (g_db) sqlite3_close_v2(g_db);
  g_db = nullptr;
  g_tx = SqlTx{};
}

// Reads schema_version without writing anything: RESULT_SUCCESS with *found
// false when the meta table or key is missing, RESULT_ERROR when the file
// cannot be read.
CoreResult read_schema_version(int64_t* version, bool* found) OMBRIX_REQUIRES(g_lock) {
  *version = 0;
  *found = false;
  {
    // Asks for the table first, because preparing a SELECT on a missing table fails just like an
    // unreadable file would, and a new empty file has to count as "no version yet".
    RegistryStatement s("SELECT 1 FROM sqlite_master WHERE type='table' AND name='registry_meta'");
    if (!s.ok()) return RESULT_ERROR;
    int rc = s.step();
    if (rc == SQLITE_DONE) return RESULT_SUCCESS;
    if (rc != SQLITE_ROW) return RESULT_ERROR;
  }
  RegistryStatement s("SELECT value FROM registry_meta WHERE key=?1");
  s.bind_text(1, REGISTRY_META_SCHEMA_VERSION);
  // A failed prepare needs no check of its own: step then answers SQLITE_MISUSE, which is neither
  // a row nor the end and so becomes RESULT_ERROR.
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    *version = sqlite3_column_int64(s.stmt, 0);
    *found = true;
    return RESULT_SUCCESS;
  }
  return rc == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult column_exists(const char* name, bool* exists) OMBRIX_REQUIRES(g_lock) {
  *exists = false;
  RegistryStatement s("PRAGMA table_info(servers)");
  if (!s.ok()) return RESULT_ERROR;
  int rc;
  // Keeps stepping after a match, so that only a listing read to its end counts as an answer.
  // Column 1 of table_info is the column name.
  while ((rc = s.step()) == SQLITE_ROW) {
    const unsigned char* column = sqlite3_column_text(s.stmt, 1);
    if (column && strcmp(reinterpret_cast<const char*>(column), name) == 0) *exists = true;
  }
  return rc == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

// Adds the report columns and stores version 3, all or nothing.
bool upgrade_to_v3() OMBRIX_REQUIRES(g_lock) {
  // Each false return below may leave the transaction open; registry_open rolls it back after
  // logging the message.
  if (registry_begin() != RESULT_SUCCESS) return false;
  for (const ReportColumn& column : kReportColumns) {
    bool exists = false;
    if (column_exists(column.name, &exists) != RESULT_SUCCESS) return false;
    // SQLite rejects adding a column twice. A file that already has two of the seven columns gets
    // the other five.
    if (exists) continue;
    // The longest statement, the one for reported_storage_bytes, takes 80 characters plus the
    // terminator.
    char sql[160];
    snprintf(sql, sizeof sql, "ALTER TABLE servers ADD COLUMN %s %s", column.name, column.type);
    if (!exec(sql)) return false;
  }
  // Written in the same transaction as the columns, so a file cannot carry the new version while
  // lacking one of them.
  if (registry_meta_set(REGISTRY_META_SCHEMA_VERSION, REGISTRY_SCHEMA_VERSION) != RESULT_SUCCESS) return false;
  return registry_commit() == RESULT_SUCCESS;
}

// Creates the file 0600 when missing, so the database library (which gives
// its journal and WAL files the database file's mode) never widens it.
bool ensure_private_file(const char* path) {
  // O_EXCL makes creation and the mode one step, and a file that appeared in the meantime is left
  // as it is: EEXIST counts as success below. The empty file is a valid new database to SQLite.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, REGISTRY_FILE_MODE);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  return errno == EEXIST;
}

}  // namespace

// ---- statements --------------------------------------------------------

RegistryStatement::RegistryStatement(const char* sql) {
  // With the registry closed nothing is prepared. The bind functions then do nothing and step
  // answers SQLITE_MISUSE, so callers can go straight to checking the result.
  if (g_db) prepare(g_db, sql);
}

void RegistryStatement::bind_int(int index, int64_t value) {
  if (stmt) sql_bind_int64(stmt, index, value);
}

void RegistryStatement::bind_text(int index, const char* text) {
  if (stmt) sql_bind_text(stmt, index, text);
}

// Null data is bound as SQL NULL, whatever size says; registry_server_insert uses this for
// endpoints without an identity.
void RegistryStatement::bind_blob(int index, const void* data, size_t size) {
  if (!stmt) return;
  if (data) {
    sql_bind_blob(stmt, index, data, size);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

int RegistryStatement::step() { return stmt ? sqlite3_step(stmt) : SQLITE_MISUSE; }

// For statements that return no rows; a row, a constraint violation and a busy database all count
// as failure.
bool RegistryStatement::step_done() { return step() == SQLITE_DONE; }

// sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
// again is NULL on the next run and not a leftover.
void RegistryStatement::reset() {
  if (stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
}

// Counts the rows of the latest finished INSERT, UPDATE or DELETE on the connection, so read it
// before running another write.
int registry_changes() { return g_db ? sqlite3_changes(g_db) : 0; }

// ---- lock and handle -----------------------------------------------------

Mutex& registry_mutex() { return g_lock; }
// For callers that hold the lock across several steps, such as a whole transaction; each call
// needs its registry_unlock on every path out.
void registry_lock() { g_lock.lock(); }
void registry_unlock() { g_lock.unlock(); }
// Takes no lock. The pointer is null when closed and can be relied on only while the caller holds
// the lock, since registry_close may close it at any other time.
sqlite3* registry_db() { return g_db; }

// ---- open and close ------------------------------------------------------

CoreResult registry_open(const char* data_folder) {
  if (!data_folder || data_folder[0] == '\0') return RESULT_INVALID_PARAM;
  MutexLock guard(g_lock);
  // Opening an open registry succeeds without looking at data_folder, so another folder takes
  // effect only after registry_close.
  if (g_db) return RESULT_SUCCESS;

  char path[REGISTRY_PATH_SIZE];
  // snprintf returns the length the full path would need, so a result equal to the buffer size
  // already means a cut-off path. A folder that ends in a slash gives a double slash, which POSIX
  // paths treat as one.
  int n = snprintf(path, sizeof path, "%s%s" REGISTRY_DB_FILE_NAME, data_folder, "/");
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    log_error(LOG_GEN, "REGISTRY init path too long");
    return RESULT_INVALID_PARAM;
  }
  bool existed = platform_path_exists(path);
  if (!existed && !ensure_private_file(path)) {
    log_error(LOG_GEN, "REGISTRY open failed: %s", "the file could not be created");
    return RESULT_FILE_ERROR;
  }
  // Opened without SQLITE_OPEN_CREATE, so SQLite cannot create the file itself with a wider mode.
  // A failed open can still leave a handle behind, which supplies the message and must be closed.
  if (sqlite3_open_v2(path, &g_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, os_sqlite_vfs_name()) != SQLITE_OK) {
    log_error(LOG_GEN, "REGISTRY open failed: %s", db_message(g_db));
    close_handle();
    return RESULT_FILE_ERROR;
  }
  // Set before the first read, so a lock held by another connection is waited for and does not
  // fail the open at once.
  sqlite3_busy_timeout(g_db, REGISTRY_BUSY_TIMEOUT_MS);

  // A newer file is refused before anything writes to it: the journal-mode
  // switch and the creating script would otherwise change its bytes.
  int64_t version = 0;
  bool found = false;
  // A newly created file passes here with found false, since its sqlite_master has no rows.
  if (read_schema_version(&version, &found) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "REGISTRY schema failed (file preserved): %s", db_message(g_db));
    close_handle();
    return RESULT_FILE_ERROR;
  }
  if (found && version > REGISTRY_SCHEMA_VERSION) {
    log_error(LOG_GEN, "REGISTRY schema version %lld is newer than this build (%d)", static_cast<long long>(version),
              REGISTRY_SCHEMA_VERSION);
    close_handle();
    return RESULT_FILE_ERROR;
  }
  // Narrows a file that already existed, and does so before WAL is switched on, because the WAL
  // files take their mode from the database file. A failure is only logged and the open goes on.
  if (chmod(path, REGISTRY_FILE_MODE) != 0) {
    log_warn(LOG_GEN, "REGISTRY could not restrict the file mode");
  }

  // Must stay outside the transaction below, as SQLite cannot switch to or from WAL while one is
  // active.
  bool schema_ok = exec("PRAGMA journal_mode=WAL");
  if (schema_ok) {
    // The script creates only what is missing, so running it on each open leaves existing tables
    // and rows alone. The chain stops at the first failure, and nothing runs outside the
    // transaction if it could not begin.
    schema_ok = registry_begin() == RESULT_SUCCESS && exec(kSchemaTables) && registry_commit() == RESULT_SUCCESS;
    if (!schema_ok) {
      // Logged before the rollback, which could replace the connection's error message.
      log_error(LOG_GEN, "REGISTRY schema failed (file preserved): %s", db_message(g_db));
      registry_rollback();
    }
  } else {
    log_error(LOG_GEN, "REGISTRY schema failed (file preserved): %s", db_message(g_db));
  }
  if (!schema_ok) {
    close_handle();
    return RESULT_FILE_ERROR;
  }

  // Read again now that registry_meta surely exists. The script stores no version, so a new file
  // still reports found false and takes the upgrade path like an old one.
  if (read_schema_version(&version, &found) != RESULT_SUCCESS) {
    log_error(LOG_GEN, "REGISTRY schema failed (file preserved): %s", db_message(g_db));
    close_handle();
    return RESULT_FILE_ERROR;
  }
  if (!found || version < REGISTRY_SCHEMA_VERSION) {
    if (!upgrade_to_v3()) {
      log_error(LOG_GEN, "REGISTRY report migration failed: %s", db_message(g_db));
      registry_rollback();
      close_handle();
      return RESULT_FILE_ERROR;
    }
  }

  int64_t next_id = 0;
  // A missing key reads as 0 and is seeded with 1. The result of the write is not needed, because
  // registry_server_insert also treats a missing or non-positive counter as 1.
  if (registry_meta_get(REGISTRY_META_NEXT_SERVER_ID, &next_id, 0) == RESULT_SUCCESS && next_id <= 0) {
    registry_meta_set(REGISTRY_META_NEXT_SERVER_ID, 1);
  }
  return RESULT_SUCCESS;
}

// Closing a closed registry does nothing. Waiting for the lock lets an operation that holds it
// finish first.
void registry_close() {
  MutexLock guard(g_lock);
  close_handle();
}

// A snapshot: another thread may open or close the registry as soon as the lock is released, so
// operations test g_db again under their own lock.
bool registry_is_open() {
  MutexLock guard(g_lock);
  return g_db != nullptr;
}

CoreResult registry_set_read_only(bool on) {
  MutexLock guard(g_lock);
  if (!g_db) return RESULT_ERROR;
  // query_only belongs to the connection and is not stored in the file, so closing and reopening
  // makes the registry writable again.
  return exec(on ? "PRAGMA query_only=ON" : "PRAGMA query_only=OFF") ? RESULT_SUCCESS : RESULT_ERROR;
}

// ---- meta, transactions, counters ---------------------------------------

CoreResult registry_meta_get(const char* key, int64_t* value, int64_t default_value) {
  // A missing key is a success that yields default_value; only a failed read is an error. The
  // caller holds the lock.
  if (!key || !value) return RESULT_ERROR;
  *value = default_value;
  RegistryStatement s("SELECT value FROM registry_meta WHERE key=?1");
  if (!s.ok()) return RESULT_ERROR;
  s.bind_text(1, key);
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    *value = sqlite3_column_int64(s.stmt, 0);
    return RESULT_SUCCESS;
  }
  return rc == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult registry_meta_set(const char* key, int64_t value) {
  if (!key) return RESULT_ERROR;
  RegistryStatement s(
      "INSERT INTO registry_meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  s.bind_text(1, key);
  s.bind_int(2, value);
  return s.step_done() ? RESULT_SUCCESS : RESULT_ERROR;
}

// The lock must stay held until registry_commit or registry_rollback, because g_tx describes the
// one transaction of the shared connection and other threads would otherwise write into it.
CoreResult registry_begin() {
  return g_db && sql_tx_begin(g_db, &g_tx, "registry") == SQLITE_OK ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult registry_commit() { return g_db && sql_tx_commit(g_db, &g_tx) == SQLITE_OK ? RESULT_SUCCESS : RESULT_ERROR; }

// Returns nothing, since callers are already on a failure path; registry_open calls it even when
// registry_begin was the step that failed.
void registry_rollback() {
  if (g_db) sql_tx_rollback(g_db, &g_tx);
}

CoreResult registry_bump_meta(const char* key, int64_t* new_value) {
  // A read followed by a write, so it depends on the caller's lock and transaction to lose no
  // update. A missing counter counts as 0 and becomes 1. new_value is set only when the write
  // succeeded.
  int64_t value = 0;
  if (registry_meta_get(key, &value, 0) != RESULT_SUCCESS) return RESULT_ERROR;
  if (registry_meta_set(key, value + 1) != RESULT_SUCCESS) return RESULT_ERROR;
  if (new_value) *new_value = value + 1;
  return RESULT_SUCCESS;
}

// registry_server_insert does not do this itself; the caller bumps within the same transaction, so
// that the revision and the rows change together.
CoreResult registry_bump_revision(int64_t* new_value) {
  return registry_bump_meta(REGISTRY_META_REGISTRY_REVISION, new_value);
}

// Answers 0 when the registry is closed, when the revision was never bumped and when the read
// failed, so 0 does not prove an empty registry.
int64_t registry_revision_get() {
  MutexLock guard(g_lock);
  if (!g_db) return 0;
  int64_t value = 0;
  registry_meta_get(REGISTRY_META_REGISTRY_REVISION, &value, 0);
  return value;
}

// ---- journal -------------------------------------------------------------

CoreResult registry_request_lookup(const char* request_id, RegistryRequestEntry* entry) {
  if (!entry) return RESULT_ERROR;
  memset(entry, 0, sizeof *entry);
  // An empty id is a success with found 0, the same answer as an unknown id, so callers must look
  // at found and not only at the result code.
  if (!request_id || request_id[0] == '\0') return RESULT_SUCCESS;
  RegistryStatement s(
      "SELECT operation,fingerprint,outcome,reason,server_id,revision FROM registry_requests WHERE request_id=?1");
  if (!s.ok()) return RESULT_ERROR;
  s.bind_text(1, request_id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return RESULT_SUCCESS;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  entry->found = 1;
  entry->operation = static_cast<uint32_t>(sqlite3_column_int64(s.stmt, 0));
  entry->fingerprint = static_cast<uint64_t>(sqlite3_column_int64(s.stmt, 1));
  entry->outcome = static_cast<int32_t>(sqlite3_column_int64(s.stmt, 2));
  entry->reason = static_cast<uint32_t>(sqlite3_column_int64(s.stmt, 3));
  entry->server_id = sqlite3_column_int64(s.stmt, 4);
  entry->revision = sqlite3_column_int64(s.stmt, 5);
  return RESULT_SUCCESS;
}

// For callers that do not hold the lock; those already inside a transaction use
// registry_request_lookup.
CoreResult registry_request_lookup_locked(const char* request_id, RegistryRequestEntry* entry) {
  MutexLock guard(g_lock);
  if (!g_db) return RESULT_ERROR;
  return registry_request_lookup(request_id, entry);
}

CoreResult registry_request_record(const char* request_id, uint32_t operation, uint64_t fingerprint, int32_t outcome,
                                   uint32_t reason, int64_t server_id, int64_t revision) {
  // A plain INSERT on purpose of the primary key: an id already recorded makes it fail, so the
  // first result is never overwritten. Recorded in the transaction of the change it describes, the
  // entry exists exactly when the change does.
  RegistryStatement s(
      "INSERT INTO registry_requests(request_id,operation,fingerprint,outcome,reason,server_id,revision,created_at) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)");
  s.bind_text(1, request_id);
  s.bind_int(2, operation);
  // SQLite integers are signed. The bits survive the round trip: a fingerprint of all ones is
  // stored as -1, and registry_request_lookup casts it back to the same value.
  s.bind_int(3, static_cast<int64_t>(fingerprint));
  s.bind_int(4, outcome);
  s.bind_int(5, reason);
  s.bind_int(6, server_id);
  s.bind_int(7, revision);
  s.bind_int(8, registry_now());
  return s.step_done() ? RESULT_SUCCESS : RESULT_ERROR;
}

// ---- rows ----------------------------------------------------------------

CoreResult registry_server_get(int64_t server_id, RegistryServer* out, bool* retired_out) {
  // Retired rows are returned as well, so callers that want only live servers must check
  // retired_out or out->retired. out is written only on success.
  if (!out) return RESULT_ERROR;
  RegistryStatement s("SELECT " SERVER_COLUMNS " FROM servers WHERE server_id=?1");
  if (!s.ok()) return RESULT_ERROR;
  s.bind_int(1, server_id);
  int rc = s.step();
  if (rc == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (rc != SQLITE_ROW) return RESULT_ERROR;
  registry_row_read(s.stmt, out);
  if (retired_out) *retired_out = out->retired != 0;
  return RESULT_SUCCESS;
}

CoreResult registry_find_server(const ServerEndpoint* endpoint, int64_t* server_id_out) {
  // Success with id 0 means no match; inserted ids start at 1. The five compared fields are those
  // of the unique index on live rows, so at most one row can match. Text is compared byte by byte,
  // so hosts that differ in letter case are different servers.
  if (!endpoint || !server_id_out) return RESULT_ERROR;
  *server_id_out = 0;
  RegistryStatement s(
      "SELECT server_id FROM servers WHERE retired=0 AND kind=?1 AND kaldu_index=?2 AND address=?3 AND host=?4 "
      "AND port=?5 ORDER BY server_id LIMIT 1");
  if (!s.ok()) return RESULT_ERROR;
  s.bind_int(1, endpoint->kind);
  s.bind_int(2, endpoint->node_index);
  s.bind_text(3, endpoint->address);
  s.bind_text(4, endpoint->host);
  s.bind_int(5, endpoint->port);
  int rc = s.step();
  if (rc == SQLITE_ROW) {
    *server_id_out = sqlite3_column_int64(s.stmt, 0);
    return RESULT_SUCCESS;
  }
  return rc == SQLITE_DONE ? RESULT_SUCCESS : RESULT_ERROR;
}

CoreResult registry_server_insert(const ServerEndpoint* endpoint, bool selected, int64_t resolved_at,
                                  int64_t* server_id_out) {
  // Run inside a transaction: the counter is advanced before the row is written, and a live row
  // with the same endpoint makes the INSERT fail, so only a rollback undoes both.
  if (!endpoint) return RESULT_ERROR;
  int64_t next_id = 0;
  if (registry_meta_get(REGISTRY_META_NEXT_SERVER_ID, &next_id, 1) != RESULT_SUCCESS) return RESULT_ERROR;
  if (next_id <= 0) next_id = 1;
  // A counter that lags the table (lost or reset in an older file) must not
  // make every insert collide with an existing id.
  {
    // With the counter at 5 and the highest id at 9, the new id is 10 and 11 is stored; with the
    // counter at 12, the id is 12 and 13 is stored. An empty table gives 0, which leaves the
    // counter in charge. Because the counter runs ahead, the id of a deleted row is not handed out
    // again.
    RegistryStatement s("SELECT COALESCE(MAX(server_id),0) FROM servers");
    if (s.step() != SQLITE_ROW) return RESULT_ERROR;
    int64_t max_id = sqlite3_column_int64(s.stmt, 0);
    if (max_id >= next_id) next_id = max_id + 1;
  }
  if (registry_meta_set(REGISTRY_META_NEXT_SERVER_ID, next_id + 1) != RESULT_SUCCESS) return RESULT_ERROR;

  const int64_t now = registry_now();
  RegistryStatement s(
      "INSERT INTO servers(server_id,revision,kind,kaldu_index,address,identity,cs_id,has_identity,host,literal,"
      "port,key_id,node_id,profile,source,selected_for_upload,resolved_at,created_at,updated_at) "
      "VALUES(?1,1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?17)");
  s.bind_int(1, next_id);
  s.bind_int(2, endpoint->kind);
  s.bind_int(3, endpoint->node_index);
  s.bind_text(4, endpoint->address);
  // Without an identity both blobs are stored as NULL, whatever bytes the endpoint holds.
  s.bind_blob(5, endpoint->has_identity ? endpoint->identity : nullptr, SERVER_IDENTITY_SIZE);
  s.bind_blob(6, endpoint->has_identity ? endpoint->cs_id : nullptr, SERVER_IDENTITY_FORM16_SIZE);
  s.bind_int(7, endpoint->has_identity ? 1 : 0);
  s.bind_text(8, endpoint->host);
  s.bind_text(9, endpoint->literal);
  s.bind_int(10, endpoint->port);
  s.bind_int(11, endpoint->key_id);
  s.bind_int(12, endpoint->node_id);
  s.bind_int(13, endpoint->profile);
  s.bind_int(14, endpoint->source);
  s.bind_int(15, selected ? 1 : 0);
  s.bind_int(16, resolved_at);
  // Parameter 17 appears twice in the statement, so created_at and updated_at start equal. Columns
  // the statement does not name take their defaults, which makes the row live and without a last
  // success.
  s.bind_int(17, now);
  if (!s.step_done()) return RESULT_ERROR;
  if (server_id_out) *server_id_out = next_id;
  return RESULT_SUCCESS;
}

// ---- listing and reading -------------------------------------------------

CoreResult registry_list_servers(bool include_retired, RegistryServerList* list, uint8_t* capabilities,
                                 RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (!list) return RESULT_INVALID_PARAM;
  memset(list, 0, sizeof *list);
  // The array needs room for three bytes. It is filled before the open check, so it is valid even
  // when the answer is REGISTRY_REASON_NOT_OPEN.
  if (capabilities) {
    capabilities[0] = 1;
    capabilities[1] = 0;
    capabilities[2] = 1;
  }
  // Held to the end, so no other user of this connection can change the registry between reading
  // the revision, the count and the rows.
  MutexLock guard(g_lock);
  if (!g_db) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
    return RESULT_ERROR;
  }
  int64_t revision = 0;
  int64_t total = 0;
  bool ok = registry_meta_get(REGISTRY_META_REGISTRY_REVISION, &revision, 0) == RESULT_SUCCESS;
  if (ok) {
    RegistryStatement s(include_retired ? "SELECT COUNT(*) FROM servers"
                                        : "SELECT COUNT(*) FROM servers WHERE retired=0");
    ok = s.step() == SQLITE_ROW;
    if (ok) total = sqlite3_column_int64(s.stmt, 0);
  }
  if (!ok) {
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "Could not read the registry.");
    return RESULT_ERROR;
  }
  const int64_t list_max = REGISTRY_LIST_MAX;
  // When there are more rows than the limit, count stops at the limit while total still gives the
  // full number, which lets the caller notice the cut.
  const int64_t capacity = total < list_max ? total : list_max;
  RegistryServer* items = nullptr;
  // An empty table skips the allocation, because calloc of zero items may return null and would
  // look like running out of memory. items then stays null with count 0.
  if (capacity > 0) {
    items = static_cast<RegistryServer*>(calloc(static_cast<size_t>(capacity), sizeof(RegistryServer)));
    if (!items) {
      registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "Out of memory reading the registry.");
      return RESULT_MEMORY_ERROR;
    }
  }
  int32_t count = 0;
  {
    RegistryStatement s(include_retired ? "SELECT " SERVER_COLUMNS " FROM servers ORDER BY server_id LIMIT ?1"
                                        : "SELECT " SERVER_COLUMNS
                                          " FROM servers WHERE retired=0 ORDER BY server_id LIMIT ?1");
    s.bind_int(1, capacity);
    int rc = SQLITE_DONE;
    while (count < capacity && (rc = s.step()) == SQLITE_ROW) registry_row_read(s.stmt, &items[count++]);
    // A full array ends the loop through the count test with rc still at SQLITE_ROW, so rc is
    // judged only when fewer rows came than expected.
    if (count < capacity && rc != SQLITE_DONE) ok = false;
    // With a capacity of 0 the loop never steps, so a failed prepare would show only here.
    if (!s.ok()) ok = false;
  }
  if (!ok) {
    free(items);
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "Could not read the registry.");
    return RESULT_ERROR;
  }
  // The list is filled only at this point; on each earlier failure it stays zeroed and owns
  // nothing. On success the caller owns items and returns them through registry_server_list_free.
  list->registry_revision = revision;
  list->count = count;
  list->total = static_cast<int32_t>(total);
  list->items = items;
  return RESULT_SUCCESS;
}

// Releases the rows but not the list structure, which is the caller's. Zeroing it makes a second
// call harmless.
void registry_server_list_free(RegistryServerList* list) {
  if (!list) return;
  free(list->items);
  memset(list, 0, sizeof *list);
}

CoreResult registry_get_server(int64_t server_id, RegistryServer* out, RegistryOutcome* outcome) {
  registry_outcome_clear(outcome);
  if (!out) return RESULT_INVALID_PARAM;
  MutexLock guard(g_lock);
  if (!g_db) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_OPEN, 0, 0, "%s", kNotOpen);
    return RESULT_ERROR;
  }
  // A retired server is found too, since the lookup does not filter on that flag.
  CoreResult rc = registry_server_get(server_id, out, nullptr);
  if (rc == RESULT_NOT_FOUND) {
    registry_outcome_set(outcome, REGISTRY_REASON_NOT_LISTED, 0, 0, "That server is not in your list.");
  } else if (rc != RESULT_SUCCESS) {
    registry_outcome_set(outcome, REGISTRY_REASON_STORAGE, 0, 0, "Could not read the registry.");
  }
  return rc;
}

// ---- outcomes, fingerprints, helpers -------------------------------------

void registry_outcome_clear(RegistryOutcome* outcome) {
  if (outcome) memset(outcome, 0, sizeof *outcome);
}

// A null outcome is accepted, so callers need no check. Text that varies belongs in the arguments
// and not in format, and a message longer than the buffer is cut but still terminated. Whether a
// retry makes sense is derived from the reason alone.
void registry_outcome_set(RegistryOutcome* outcome, uint32_t reason, uint32_t field, uint64_t value, const char* format,
                          ...) {
  if (!outcome) return;
  outcome->reason = reason;
  outcome->field = field;
  outcome->value = value;
  outcome->retryable = (reason == REGISTRY_REASON_HOST_UNRESOLVED || reason == REGISTRY_REASON_STORAGE ||
                        reason == REGISTRY_REASON_NOT_OPEN || reason == 12)
                           ? 1
                           : 0;
  va_list args;
  va_start(args, format);
  vsnprintf(outcome->message, sizeof outcome->message, format, args);
  va_end(args);
}

// Mixing in the operation first makes the same request fields give different fingerprints under
// different operations.
uint64_t registry_fingerprint_start(uint32_t operation) {
  return registry_fingerprint_u64(kFingerprintOffset, operation);
}

// Takes eight bytes, lowest first, by shifting, so the result does not depend on the machine's
// byte order. A value of 0x0102 feeds 0x02, 0x01 and then six zero bytes.
uint64_t registry_fingerprint_u64(uint64_t hash, uint64_t value) {
  for (int i = 0; i < 8; i++) {
    hash ^= (value >> (8 * i)) & 0xFF;
    hash *= kFingerprintPrime;
  }
  return hash;
}

uint64_t registry_fingerprint_text(uint64_t hash, const char* text) {
  if (!text) return hash;
  // Read as unsigned bytes: where char is signed, 0xE9 would be sign-extended and flip the upper
  // 56 bits of the hash, so results would differ between platforms.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    hash ^= *p;
    hash *= kFingerprintPrime;
  }
  return hash;
}

bool registry_request_id_valid(const char* request_id) {
  if (!request_id || request_id[0] == '\0') return false;
  // strnlen stops one byte past the limit, so an overlong id is refused without reading all of it;
  // an id of exactly the maximum length passes.
  return strnlen(request_id, REGISTRY_REQUEST_ID_MAX + 1) <= REGISTRY_REQUEST_ID_MAX;
}

// Whole seconds, rounded down: 1999 ms gives 1. Changes within the same second get equal times, so
// use revisions and not times to tell which came first.
int64_t registry_now() { return platform_wall_ms() / 1000; }
