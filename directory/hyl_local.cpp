/*
 * Keeps a local SQLite copy of user records, keyed by denomination and serial number, plus sync
 * cursors per shard, and answers filtered, sorted, paged searches over it. hyl_local_open creates
 * or upgrades the file and sets the shared connection; while it is unset, record and cursor calls
 * are refused with RESULT_INVALID_PARAM. Work on that connection runs under one recursive mutex,
 * which a batch holds from call to call, so other threads wait until it ends. Record writes are
 * ordered by updated_at, not by arrival: an upsert or tombstone older than the stored row changes
 * nothing. A search builds one WHERE text with its values and uses it for both total and page.
 */
#include "directory/hyl_local.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/thread_annotations.h"

namespace {

// Never destroyed: a thread still inside an operation when the mirror
// closes must not meet a dead mutex. Recursive because a batch keeps one
// level held from its begin to its end while its operations take their own.
RecursiveMutex g_mutex;
sqlite3* g_db OMBRIX_GUARDED_BY(g_mutex) = nullptr;
int g_depth OMBRIX_GUARDED_BY(g_mutex) = 0;  // batch depth; > 0 only while its thread holds g_mutex
// Written under g_mutex right after g_db changes, but read without it, so a reader is not held up
// by another thread's batch.
std::atomic<bool> g_open{false};  // mirrors g_db != nullptr for lock-free readers

// Totals of recent searches, valid while the file is unchanged: paging
// through one result set asks for the same total on every page.
struct TotalEntry {
  // Holds no sort, limit or offset, so different pages and orders of one filter share an entry.
  std::string key;  // the count statement and its values
  // Both counters must equal the present ones for the total to be reused; a mismatch on either
  // side means rows may have changed since the count.
  int64_t data_version;
  int64_t own_changes;
  int64_t total;
};
// When the list is full the entry added first goes out. A hit does not move an entry, so this is
// order of insertion, not of last use.
constexpr size_t kTotalsKept = 8;
std::vector<TotalEntry> g_totals OMBRIX_GUARDED_BY(g_mutex);  // newest last

// On disk: the schema, run at every open.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS hyl_users("
    "denomination INTEGER NOT NULL,"
    "serial_number INTEGER NOT NULL,"
    "inbox_fee INTEGER NOT NULL DEFAULT 0,"
    "first_symbol INTEGER NOT NULL DEFAULT 0,"
    "second_symbol INTEGER NOT NULL DEFAULT 0,"
    "class_rejection INTEGER NOT NULL DEFAULT 0,"
    "created_at INTEGER NOT NULL DEFAULT 0,"
    "updated_at INTEGER NOT NULL DEFAULT 0,"
    "first_name TEXT NOT NULL DEFAULT '',"
    "last_name TEXT NOT NULL DEFAULT '',"
    "description TEXT NOT NULL DEFAULT '',"
    "deleted INTEGER NOT NULL DEFAULT 0,"
    "synced_at INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(denomination, serial_number));"
    "CREATE INDEX IF NOT EXISTS idx_hyl_users_updated ON hyl_users(updated_at);"
    "CREATE INDEX IF NOT EXISTS idx_hyl_users_created ON hyl_users(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_hyl_users_class ON hyl_users(denomination);"
    "CREATE INDEX IF NOT EXISTS idx_hyl_users_sym1 ON hyl_users(first_symbol);"
    "CREATE INDEX IF NOT EXISTS idx_hyl_users_sym2 ON hyl_users(second_symbol);"
    "CREATE TABLE IF NOT EXISTS hyl_sync_state("
    "kaldu_id INTEGER NOT NULL,"
    "shard_count INTEGER NOT NULL,"
    "shard_index INTEGER NOT NULL,"
    "cursor_updated_at INTEGER NOT NULL DEFAULT 0,"
    "cursor_denomination INTEGER NOT NULL DEFAULT 0,"
    "cursor_serial INTEGER NOT NULL DEFAULT 0,"
    "last_sync_at INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(kaldu_id, shard_count, shard_index));";

// On disk: the schema version in PRAGMA user_version.
constexpr int kSchemaVersion = 1;

// Version 1, run once in one transaction on a file below it: the name order
// index holds the whole browse order and the live flag, so a deep page skips
// rows in the index alone; the trigram index over descriptions finds
// substrings without reading every row (rebuilt from the stored rows).
constexpr const char* kUpgradeV1 =
    "DROP INDEX IF EXISTS idx_hyl_users_name;"
    "CREATE INDEX IF NOT EXISTS idx_hyl_users_name_order ON hyl_users("
    "last_name COLLATE NOCASE, first_name COLLATE NOCASE, denomination, serial_number, deleted);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS hyl_users_desc USING fts5("
    "description, content='hyl_users', content_rowid='rowid', tokenize='trigram');"
    "CREATE TRIGGER IF NOT EXISTS hyl_users_desc_ai AFTER INSERT ON hyl_users BEGIN "
    "INSERT INTO hyl_users_desc(rowid, description) VALUES (new.rowid, new.description); END;"
    "CREATE TRIGGER IF NOT EXISTS hyl_users_desc_ad AFTER DELETE ON hyl_users BEGIN "
    "INSERT INTO hyl_users_desc(hyl_users_desc, rowid, description) VALUES ('delete', old.rowid, old.description); "
    "END;"
    "CREATE TRIGGER IF NOT EXISTS hyl_users_desc_au AFTER UPDATE OF description ON hyl_users "
    "WHEN old.description IS NOT new.description BEGIN "
    "INSERT INTO hyl_users_desc(hyl_users_desc, rowid, description) VALUES ('delete', old.rowid, old.description); "
    "INSERT INTO hyl_users_desc(rowid, description) VALUES (new.rowid, new.description); END;"
    "INSERT INTO hyl_users_desc(hyl_users_desc) VALUES ('rebuild');"
    "PRAGMA user_version=1;";

// Placeholders 1-11 follow the column list, deleted is the literal 0, and placeholder 12 is
// synced_at. The final WHERE drops stale data: with 200 stored, a record at 150 leaves the row
// alone, while one at 200 or later replaces it. Replacing also sets deleted=0, so a newer record
// brings a tombstoned row back.
constexpr const char* kUpsert =
    "INSERT INTO hyl_users(denomination, serial_number, inbox_fee, first_symbol, second_symbol, class_rejection, "
    "created_at, updated_at, first_name, last_name, description, deleted, synced_at) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,0,?) "
    "ON CONFLICT(denomination, serial_number) DO UPDATE SET "
    "inbox_fee=excluded.inbox_fee, first_symbol=excluded.first_symbol, second_symbol=excluded.second_symbol, "
    "class_rejection=excluded.class_rejection, created_at=excluded.created_at, updated_at=excluded.updated_at, "
    "first_name=excluded.first_name, last_name=excluded.last_name, description=excluded.description, "
    "deleted=0, synced_at=excluded.synced_at "
    "WHERE excluded.updated_at >= hyl_users.updated_at";

// Inserts a row even when the address is unknown, with the other columns at their defaults. That
// row keeps the deletion time, so an upsert with an earlier updated_at that arrives afterwards
// cannot bring the user back.
constexpr const char* kTombstone =
    "INSERT INTO hyl_users(denomination, serial_number, updated_at, deleted, synced_at) VALUES(?,?,?,1,?) "
    "ON CONFLICT(denomination, serial_number) DO UPDATE SET "
    "deleted=1, updated_at=excluded.updated_at, synced_at=excluded.synced_at "
    "WHERE excluded.updated_at >= hyl_users.updated_at";

// hyl_local_search reads these by position, 0 to 11, so a change of order or a new column here
// must be matched there.
constexpr const char* kColumns =
    "denomination, serial_number, inbox_fee, first_symbol, second_symbol, class_rejection, created_at, updated_at, "
    "first_name, last_name, description, deleted";

// The selected columns are read by position in hyl_local_get_cursor, and the three key
// placeholders are the ones prepare_shard binds.
constexpr const char* kGetCursor =
    "SELECT cursor_updated_at, cursor_denomination, cursor_serial, last_sync_at FROM hyl_sync_state "
    "WHERE kaldu_id=? AND shard_count=? AND shard_index=?";

// Has no guard on updated_at, unlike the record statements: the last save wins, so a cursor can
// also be moved back. Placeholders 1-3 are the shard key, 4-7 the position and sync time.
constexpr const char* kSaveCursor =
    "INSERT INTO hyl_sync_state(kaldu_id, shard_count, shard_index, cursor_updated_at, cursor_denomination, "
    "cursor_serial, last_sync_at) VALUES(?,?,?,?,?,?,?) "
    "ON CONFLICT(kaldu_id, shard_count, shard_index) DO UPDATE SET "
    "cursor_updated_at=excluded.cursor_updated_at, cursor_denomination=excluded.cursor_denomination, "
    "cursor_serial=excluded.cursor_serial, last_sync_at=excluded.last_sync_at";

// Whole seconds, the fraction cut off; used for synced_at, which is local time of writing and
// plays no part in deciding which record is newer.
int64_t now_seconds() { return platform_wall_ms() / 1000; }

// Reports a failed prepare or step under its name: RESULT_BUSY when busy,
// RESULT_ERROR otherwise.
CoreResult sql_fail(const char* what, int rc) OMBRIX_REQUIRES(g_mutex) {
  // The message belongs to the connection and is replaced by later calls on it, so it has to be
  // read before g_mutex is let go.
  const char* msg = g_db ? sqlite3_errmsg(g_db) : "no db";
  // Busy is kept apart from other failures so that a caller can tell a lock held by another
  // connection, which may clear, from a real error.
  if (sql_is_busy(rc)) {
    log_error(LOG_GEN, "HYL-LOCAL %s busy: %s", what, msg);
    return RESULT_BUSY;
  }
  log_error(LOG_GEN, "HYL-LOCAL %s failed rc=%d: %s", what, rc, msg);
  return RESULT_ERROR;
}

// RESULT_INVALID_PARAM while the store is closed.
CoreResult prepare(const char* sql, SqlStmt* st, const char* what) OMBRIX_REQUIRES(g_mutex) {
  // This check is what refuses work on a closed store for callers that do not test g_db
  // themselves, such as hyl_local_upsert and hyl_local_counts.
  if (!g_db) return RESULT_INVALID_PARAM;
  const int rc = st->prepare(g_db, sql);
  return rc == SQLITE_OK ? RESULT_SUCCESS : sql_fail(what, rc);
}

// Prepares a statement about one node's shard of the sync state and binds
// that key as parameters 1-3.
CoreResult prepare_shard(const char* sql, uint8_t node, uint8_t shard_count, uint8_t shard_index, SqlStmt* st,
                         const char* what) OMBRIX_REQUIRES(g_mutex) {
  CoreResult rc = prepare(sql, st, what);
  if (rc != RESULT_SUCCESS) return rc;
  // The key takes the first three placeholders, so any further values of a statement start at 4,
  // as in hyl_local_save_cursor.
  sqlite3_bind_int(*st, 1, node);
  sqlite3_bind_int(*st, 2, shard_count);
  sqlite3_bind_int(*st, 3, shard_index);
  return RESULT_SUCCESS;
}

// Runs a statement without parameters or rows, and uses its text as the name in the log. The
// caller must have checked that g_db is set.
CoreResult exec_plain(const char* sql) OMBRIX_REQUIRES(g_mutex) {
  const int rc = sql_exec(g_db, sql);
  return rc == SQLITE_OK ? RESULT_SUCCESS : sql_fail(sql, rc);
}

// Ends the batch held by the calling thread: every level its begins took.
void release_batch_levels() OMBRIX_NO_THREAD_SAFETY_ANALYSIS {
  // The caller must hold one more level of its own through its scoped lock. That level remains
  // after the loop, so resetting g_depth and whatever the caller does next are still protected.
  // With two open begins, three levels are held on entry and one is left.
  for (int i = 0; i < g_depth; i++) g_mutex.unlock();
  g_depth = 0;
}

// One bound value of a search.
struct Bound {
  // Tells which member is in use: text when true, value when false. The other is left empty or 0.
  bool is_text;
  std::string text;
  int64_t value;
};

// Null and empty text both mean that the filter field is not set.
bool text_set(const char* t) { return t && t[0]; }

// Every '%', '_' and '\' preceded by '\'.
std::string like_escape(const char* t) {
  // The clauses name '\' as their ESCAPE character, so user text matches literally: a%b_c becomes
  // a\%b\_c. Without this a lone % would match every name.
  std::string out;
  for (const char* p = t; *p; p++) {
    if (*p == '%' || *p == '_' || *p == '\\') out.push_back('\\');
    out.push_back(*p);
  }
  return out;
}

// Characters of a UTF-8 text (bytes that do not continue a sequence).
size_t utf8_chars(const char* t) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them. The bytes
  // 6E C3 A9 count as 2 characters, since A9 continues C3.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(t); *p; p++)
    if ((*p & 0xC0) != 0x80) n++;
  return n;
}

// The text as one full-text phrase: in double quotes, each '"' doubled.
std::string fts_phrase(const char* t) {
  // Quoting keeps words and signs that have a meaning in FTS5 query syntax, such as OR or *, as
  // plain text. The input a"b becomes "a""b".
  std::string out = "\"";
  for (const char* p = t; *p; p++) {
    if (*p == '"') out.push_back('"');
    out.push_back(*p);
  }
  out.push_back('"');
  return out;
}

// Builds the WHERE text and its values; false on overflow.
bool build_where(const HylSearchFilter* f, std::string* where, std::vector<Bound>* binds) {
  *where = " WHERE 1=1";
  // The 1=1 lets each later clause start with AND, whichever filters are set. An oversized text
  // only clears this flag; building goes on and the function reports the failure at its end.
  bool ok = true;
  auto add_text = [&](const char* clause, const char* value, int times) {
    std::string e = like_escape(value);
    // The limit applies to the escaped form, so a text full of % or _ reaches it at half the
    // length.
    if (e.size() > HYL_LOCAL_ESCAPED_TEXT_MAX) ok = false;
    *where += clause;
    // A clause that has the value in several places needs it bound once for each placeholder,
    // because values are matched to placeholders purely by position.
    for (int i = 0; i < times; i++) binds->push_back(Bound{true, e, 0});
  };
  auto add_num = [&](const char* clause, int64_t value, int times) {
    *where += clause;
    for (int i = 0; i < times; i++) binds->push_back(Bound{false, std::string(), value});
  };
  if (!f->include_deleted) *where += " AND deleted=0";
  // Names match by their beginning, without regard to ASCII case: "an" finds "Anna" but not
  // "Joanna".
  if (text_set(f->first_name)) add_text(" AND first_name LIKE ? || '%' ESCAPE '\\' COLLATE NOCASE", f->first_name, 1);
  if (text_set(f->last_name)) add_text(" AND last_name LIKE ? || '%' ESCAPE '\\' COLLATE NOCASE", f->last_name, 1);
  if (text_set(f->either_name))
    add_text(
        " AND (first_name LIKE ? || '%' ESCAPE '\\' COLLATE NOCASE OR last_name LIKE ? || '%' ESCAPE '\\' "
        "COLLATE NOCASE)",
        f->either_name, 2);
  if (text_set(f->description)) {
    add_text(" AND description LIKE '%' || ? || '%' ESCAPE '\\' COLLATE NOCASE", f->description, 1);
    // The trigram index narrows the rows to those holding the text without
    // regard to case; the LIKE above keeps the exact rule. Texts under three
    // characters have no trigram and scan.
    if (utf8_chars(f->description) >= 3) {
      *where += " AND rowid IN (SELECT rowid FROM hyl_users_desc WHERE hyl_users_desc MATCH ?)";
      // Pushed after the LIKE value because its placeholder comes second in the text. It takes the
      // unescaped input: for 50% the LIKE gets 50\% and the MATCH gets "50%".
      binds->push_back(Bound{true, fts_phrase(f->description), 0});
    }
  }
  // The values compared against here are the unset marks from hyl_local_search_filter_init. A
  // filter that was merely zeroed would ask for denomination 0, symbol 0 and so on, so it has to
  // go through that function first.
  if (f->denomination != -100) add_num(" AND denomination=?", f->denomination, 1);
  if (f->denomination_min != -100) add_num(" AND denomination>=?", f->denomination_min, 1);
  if (f->denomination_max != -100) add_num(" AND denomination<=?", f->denomination_max, 1);
  // symbol_a and symbol_b ignore position: a=3 with b=7 finds rows holding (3,7) as well as (7,3).
  // first_symbol and second_symbol below are tied to their column.
  if (f->symbol_a != -1) add_num(" AND (first_symbol=? OR second_symbol=?)", f->symbol_a, 2);
  if (f->symbol_b != -1) add_num(" AND (first_symbol=? OR second_symbol=?)", f->symbol_b, 2);
  if (f->first_symbol != -1) add_num(" AND first_symbol=?", f->first_symbol, 1);
  if (f->second_symbol != -1) add_num(" AND second_symbol=?", f->second_symbol, 1);
  if (f->class_rejection != -100) add_num(" AND class_rejection=?", f->class_rejection, 1);
  if (f->class_rejection_min != -100) add_num(" AND class_rejection>=?", f->class_rejection_min, 1);
  if (f->class_rejection_max != -100) add_num(" AND class_rejection<=?", f->class_rejection_max, 1);
  if (f->inbox_fee_min != -1) add_num(" AND inbox_fee>=?", f->inbox_fee_min, 1);
  if (f->inbox_fee_max != -1) add_num(" AND inbox_fee<=?", f->inbox_fee_max, 1);
  if (f->serial_number != -1) add_num(" AND serial_number=?", f->serial_number, 1);
  if (f->serial_min != -1) add_num(" AND serial_number>=?", f->serial_min, 1);
  if (f->serial_max != -1) add_num(" AND serial_number<=?", f->serial_max, 1);
  // Time bounds are exclusive, while the min and max bounds above include their value:
  // created_after=100 skips a row created at 100. As 0 means unset, 0 itself cannot be asked for
  // as a bound.
  if (f->created_after != 0) add_num(" AND created_at>?", f->created_after, 1);
  if (f->created_before != 0) add_num(" AND created_at<?", f->created_before, 1);
  if (f->updated_after != 0) add_num(" AND updated_at>?", f->updated_after, 1);
  if (f->updated_before != 0) add_num(" AND updated_at<?", f->updated_before, 1);
  return ok && where->size() <= HYL_LOCAL_WHERE_MAX && binds->size() <= HYL_LOCAL_BIND_MAX;
}

std::string order_by(int32_t sort, bool descending) {
  const char* dir = descending ? " DESC" : " ASC";
  // Denomination and serial number form the primary key, so ending with them leaves no ties.
  // Without that, rows with equal sort values could change places between pages and be shown twice
  // or missed. They stay ascending even when the main key descends.
  const char* tail = ", denomination ASC, serial_number ASC";
  switch (sort) {
    case HYL_SORT_CREATED:
      return std::string(" ORDER BY created_at") + dir + tail;
    case HYL_SORT_UPDATED:
      return std::string(" ORDER BY updated_at") + dir + tail;
    case HYL_SORT_FEE:
      return std::string(" ORDER BY inbox_fee") + dir + tail;
    // The denomination is already the main key here, so only the serial number is needed to break
    // ties.
    case HYL_SORT_ADDRESS:
      return std::string(" ORDER BY denomination") + dir + ", serial_number ASC";
    // A sort value that none of the cases covers falls back to the name order.
    default:
      return std::string(" ORDER BY last_name COLLATE NOCASE") + dir + ", first_name COLLATE NOCASE" + dir + tail;
  }
}

void bind_all(sqlite3_stmt* s, const std::vector<Bound>& binds) {
  // SQLite numbers parameters from 1. The values fill 1 to binds.size(), and hyl_local_search puts
  // limit and offset after them.
  int i = 1;
  for (const Bound& b : binds) {
    if (b.is_text) {
      // SQLITE_TRANSIENT has SQLite make its own copy, so the binding does not depend on how long
      // the vector lives.
      sqlite3_bind_text(s, i++, b.text.c_str(), (int)b.text.size(), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_int64(s, i++, b.value);
    }
  }
}

// Reads one aggregate (or value) of a one-row statement; RESULT_NOT_FOUND for
// no row or NULL.
CoreResult single_int64(const char* sql, const char* prep_name, const char* step_name,
                        void (*bind)(sqlite3_stmt*, const void*), const void* bind_user, int64_t* out)
    OMBRIX_REQUIRES(g_mutex) {
  SqlStmt st;
  CoreResult rc = prepare(sql, &st, prep_name);
  if (rc != RESULT_SUCCESS) return rc;
  if (bind) bind(st, bind_user);
  const int step = sqlite3_step(st);
  if (step == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (step != SQLITE_ROW) return sql_fail(step_name, step);
  // MAX over no rows still returns one row, holding NULL. Without this check an empty table would
  // be reported as the value 0 instead of RESULT_NOT_FOUND.
  if (sqlite3_column_type(st, 0) == SQLITE_NULL) return RESULT_NOT_FOUND;
  *out = sqlite3_column_int64(st, 0);
  return RESULT_SUCCESS;
}

// Brings a file below kSchemaVersion up to it in one transaction; a failed
// step leaves the file as it was. False when the upgrade failed.
bool upgrade_schema(sqlite3* db) {
  int version = 0;
  {
    // The inner block ends the statement before the transaction starts. If the version cannot be
    // read it stays 0, and the upgrade is attempted.
    SqlStmt st;
    if (st.prepare(db, "PRAGMA user_version") == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      version = sqlite3_column_int(st, 0);
  }
  if (version >= kSchemaVersion) return true;
  char* err = nullptr;
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through the upgrade. Each later step runs only if the one before succeeded, so err
  // holds at most one message.
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, &err);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, kUpgradeV1, nullptr, nullptr, &err);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "HYL-LOCAL schema upgrade to %d failed: %s", kSchemaVersion, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    // The version number is set inside the same transaction, so rolling back also restores it and
    // the next open tries again. If BEGIN itself failed there is nothing to roll back, and the
    // result is ignored.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  log_info(LOG_GEN, "HYL-LOCAL schema upgraded from %d to %d", version, kSchemaVersion);
  return true;
}

}  // namespace

void hyl_local_search_filter_init(HylSearchFilter* f) {
  if (!f) return;
  // Zero already means unset for texts and times, hides deleted rows, and makes the search use its
  // default limit from offset 0. The fields set below need other marks because 0 is a usable value
  // for them.
  memset(f, 0, sizeof *f);
  // Denomination and class_rejection are signed, so the mark is -100 and not -1, which stays
  // available as a value to filter by.
  f->denomination = f->denomination_min = f->denomination_max = -100;
  f->symbol_a = f->symbol_b = f->first_symbol = f->second_symbol = -1;
  f->class_rejection = f->class_rejection_min = f->class_rejection_max = -100;
  f->inbox_fee_min = f->inbox_fee_max = -1;
  f->serial_number = f->serial_min = f->serial_max = -1;
}

CoreResult hyl_local_open(const char* data_dir) {
  RecursiveMutexLock lock(g_mutex);
  // Opening twice succeeds and keeps the first connection; data_dir is not looked at then, even if
  // it names another directory.
  if (g_db) return RESULT_SUCCESS;
  if (!data_dir || !data_dir[0]) return RESULT_INVALID_PARAM;
  char path[HYL_LOCAL_PATH_MAX + 2];
  const int n = snprintf(path, sizeof path, "%s/%s", data_dir, HYL_LOCAL_FILE_NAME);
  // snprintf returns the length the full path would have had, so a path that was cut short is
  // caught here instead of opening a file with a truncated name.
  if (n < 0 || n > HYL_LOCAL_PATH_MAX) {
    log_error(LOG_GEN, "HYL-LOCAL init path too long");
    return RESULT_INVALID_PARAM;
  }
  log_info(LOG_GEN, "HYL-LOCAL init path=%s", path);
  sqlite3* db = nullptr;
  if (sql_open_create(path, "HYL-LOCAL", &db) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  sqlite3_busy_timeout(db, HYL_LOCAL_BUSY_TIMEOUT_MS);
  char* err = nullptr;
  // Runs outside a transaction because SQLite cannot switch to WAL inside one. The IF NOT EXISTS
  // clauses make it harmless to repeat on an existing file.
  int rc = sqlite3_exec(db, kSchema, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "HYL-LOCAL schema failed: %s", err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    sqlite3_close(db);
    return RESULT_ERROR;
  }
  if (!upgrade_schema(db)) {
    sqlite3_close(db);
    return RESULT_ERROR;
  }
  // Published only once schema and upgrade have succeeded, so other operations do not meet a
  // half-prepared file. On the failures above, the local handle is closed and g_db stays null.
  g_db = db;
  g_depth = 0;
  g_open.store(true);
  return RESULT_SUCCESS;
}

void hyl_local_close() {
  RecursiveMutexLock lock(g_mutex);
  if (!g_db) return;
  if (g_depth > 0) {
    // Only the batch's own thread can get here with a batch open.
    sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Gives back the levels taken by the batch's begins; the scoped lock above still protects the
    // rest of the close.
    release_batch_levels();
  }
  sqlite3_close_v2(g_db);
  g_db = nullptr;
  // The change counters in the entries belong to this connection and start afresh on the next one,
  // so a kept total could seem valid after a reopen.
  g_totals.clear();
  g_open.store(false);
}

// The answer can be out of date as soon as it is returned; operations therefore check g_db again
// under the lock.
bool hyl_local_is_open() { return g_open.load(); }

// The level taken here stays held until the matching commit or the rollback.
CoreResult hyl_local_begin_batch() OMBRIX_NO_THREAD_SAFETY_ANALYSIS {
  g_mutex.lock();
  if (!g_db) {
    g_mutex.unlock();
    return RESULT_INVALID_PARAM;
  }
  // Only the outermost begin starts a transaction; inner ones just add a level. For begin, begin,
  // commit, commit, the COMMIT runs at the fourth call. A failed begin keeps no level, so it must
  // not be paired with a commit.
  if (g_depth == 0) {
    CoreResult rc = exec_plain("BEGIN IMMEDIATE");
    if (rc != RESULT_SUCCESS) {
      g_mutex.unlock();
      return rc;
    }
    log_debug(LOG_GEN, "HYL-LOCAL batch begin");
  }
  g_depth++;  // this level stays held until the matching commit or the rollback
  return RESULT_SUCCESS;
}

CoreResult hyl_local_commit_batch() {
  RecursiveMutexLock lock(g_mutex);
  // Another thread's call waits at the lock until the batch is over and then finds depth 0, so it
  // cannot commit a batch that is not its own.
  if (!g_db || g_depth == 0) return RESULT_INVALID_PARAM;
  g_depth--;
  CoreResult rc = RESULT_SUCCESS;
  if (g_depth == 0) {
    rc = exec_plain("COMMIT");
    if (rc != RESULT_SUCCESS) {
      // A failed COMMIT can leave the transaction open, which would make the next begin fail. The
      // batch is over either way: its changes are dropped, its level is released below, and a
      // rollback call afterwards gets RESULT_INVALID_PARAM.
      sqlite3_exec(g_db, "ROLLBACK", nullptr, nullptr, nullptr);
    } else {
      log_debug(LOG_GEN, "HYL-LOCAL batch commit");
    }
  }
  g_mutex.unlock();  // the level the matching begin took
  return rc;
}

CoreResult hyl_local_rollback_batch() {
  RecursiveMutexLock lock(g_mutex);
  if (!g_db || g_depth == 0) return RESULT_INVALID_PARAM;
  // Ends the whole batch whatever the depth, so commits still due from outer begins return
  // RESULT_INVALID_PARAM. The scoped lock keeps other threads out until the ROLLBACK has run.
  release_batch_levels();
  log_debug(LOG_GEN, "HYL-LOCAL batch rollback");
  return exec_plain("ROLLBACK");
}

CoreResult hyl_local_upsert(const HylUserRecord* r) {
  if (!r) return RESULT_INVALID_PARAM;
  RecursiveMutexLock lock(g_mutex);
  SqlStmt st;
  CoreResult rc = prepare(kUpsert, &st, "upsert prepare");
  if (rc != RESULT_SUCCESS) return rc;
  // Parameters 1..8 in kUpsert's column order.
  const int64_t numbers[] = {r->denomination,  (int64_t)r->serial_number, r->inbox_fee,  r->first_symbol,
                             r->second_symbol, r->class_rejection,        r->created_at, r->updated_at};
  for (int i = 0; i < 8; i++) sql_bind_int64(st, i + 1, numbers[i]);
  sql_bind_text(st, 9, r->first_name);
  sql_bind_text(st, 10, r->last_name);
  sql_bind_text(st, 11, r->description);
  sql_bind_int64(st, 12, now_seconds());
  const int step = sqlite3_step(st);
  // SQLITE_DONE also comes back when the stored row was newer and nothing changed, so
  // RESULT_SUCCESS does not prove that the record was written.
  if (step != SQLITE_DONE) return sql_fail("upsert step", step);
  log_debug(LOG_GEN, "HYL-LOCAL upsert den=%d sn=%u updated_at=%lld", r->denomination, r->serial_number,
            (long long)r->updated_at);
  return RESULT_SUCCESS;
}

CoreResult hyl_local_tombstone(int8_t denomination, uint32_t serial_number, int64_t deleted_at) {
  RecursiveMutexLock lock(g_mutex);
  SqlStmt st;
  CoreResult rc = prepare(kTombstone, &st, "tombstone prepare");
  if (rc != RESULT_SUCCESS) return rc;
  // deleted_at goes into updated_at, which is what lets deletions and updates of one user be
  // compared by time.
  sql_bind_row(st, denomination, (int64_t)serial_number, deleted_at, now_seconds());
  const int step = sqlite3_step(st);
  if (step != SQLITE_DONE) return sql_fail("tombstone step", step);
  log_debug(LOG_GEN, "HYL-LOCAL tombstone den=%d sn=%u deleted_at=%lld", denomination, serial_number,
            (long long)deleted_at);
  return RESULT_SUCCESS;
}

CoreResult hyl_local_search(const HylSearchFilter* filter, HylUserRecord* records, int capacity, int* count,
                            int64_t* total, uint8_t* deleted_flags) {
  if (!filter || !records || capacity < 1 || !count) return RESULT_INVALID_PARAM;
  std::string where;
  std::vector<Bound> binds;
  if (!build_where(filter, &where, &binds)) {
    log_error(LOG_GEN, "HYL-LOCAL search WHERE overflow");
    return RESULT_INVALID_PARAM;
  }
  // The limit ends up no larger than the caller's array: a request for 50 rows with room for 20
  // reads at most 20. Zero or a negative limit means the default.
  int limit = filter->limit;
  if (limit < 1) limit = HYL_LOCAL_SEARCH_LIMIT_DEFAULT;
  if (limit > HYL_LOCAL_SEARCH_LIMIT_MAX) limit = HYL_LOCAL_SEARCH_LIMIT_MAX;
  if (limit > capacity) limit = capacity;
  const int offset = filter->offset < 0 ? 0 : filter->offset;
  log_debug(LOG_GEN, "HYL-LOCAL search limit=%d offset=%d sort=%d", limit, offset, filter->sort);
  const std::string count_sql = "SELECT COUNT(*) FROM hyl_users" + where;
  const std::string main_sql = std::string("SELECT ") + kColumns + " FROM hyl_users" + where +
                               order_by(filter->sort, filter->descending != 0) + " LIMIT ? OFFSET ?";
  if (count_sql.size() > HYL_LOCAL_SQL_MAX || main_sql.size() > HYL_LOCAL_SQL_MAX) return RESULT_ERROR;

  // Taken only now, since the SQL text is built from the caller's filter and locals; that work
  // does not hold up other threads.
  RecursiveMutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  *count = 0;
  if (total) {
    // Another connection's commit moves data_version; this connection's
    // writes move its change count.
    int64_t data_version = -1;
    // Inside a batch a rollback could undo counted rows: no kept totals.
    if (sqlite3_get_autocommit(g_db) && single_int64("PRAGMA data_version", "data_version prepare", "data_version step",
                                                     nullptr, nullptr, &data_version) != RESULT_SUCCESS)
      data_version = -1;
    const int64_t own_changes = sqlite3_total_changes64(g_db);
    // The values are part of the key because the SQL text has only placeholders. A zero byte and a
    // type letter come before each, so neighbouring values cannot run together: "ab","c" differs
    // from "a","bc".
    std::string key = count_sql;
    for (const Bound& b : binds) {
      key.push_back('\0');
      key.push_back(b.is_text ? 't' : 'n');
      key += b.is_text ? b.text : std::to_string(b.value);
    }
    bool found = false;
    for (const TotalEntry& e : g_totals) {
      // A negative data_version means that it could not be read or a batch is open; then nothing
      // is reused here or stored below, and the rows are counted afresh.
      if (data_version >= 0 && e.key == key && e.data_version == data_version && e.own_changes == own_changes) {
        *total = e.total;
        found = true;
        break;
      }
    }
    if (!found) {
      SqlStmt st;
      CoreResult rc = prepare(count_sql.c_str(), &st, "search count prepare");
      if (rc != RESULT_SUCCESS) return rc;
      bind_all(st, binds);
      const int step = sqlite3_step(st);
      if (step != SQLITE_ROW) return sql_fail("search count step", step);
      *total = sqlite3_column_int64(st, 0);
      if (data_version >= 0) {
        if (g_totals.size() >= kTotalsKept) g_totals.erase(g_totals.begin());
        g_totals.push_back(TotalEntry{std::move(key), data_version, own_changes, *total});
      }
    }
  }
  SqlStmt st;
  CoreResult rc = prepare(main_sql.c_str(), &st, "search prepare");
  if (rc != RESULT_SUCCESS) return rc;
  bind_all(st, binds);
  // These two placeholders follow the filter's values: with three of those, limit is parameter 4
  // and offset is 5.
  sqlite3_bind_int(st, (int)binds.size() + 1, limit);
  sqlite3_bind_int(st, (int)binds.size() + 2, offset);
  for (;;) {
    const int step = sqlite3_step(st);
    if (step == SQLITE_DONE) break;
    // On a failure midway, *count holds the number of records already filled in.
    if (step != SQLITE_ROW) return sql_fail("search step", step);
    if (*count >= limit) break;
    HylUserRecord* r = &records[*count];
    // Cleared first so that nothing from an earlier use of the caller's array remains in the
    // record.
    hyl_user_record_clear(r);
    r->denomination = (int8_t)sqlite3_column_int(st, 0);
    r->serial_number = (uint32_t)sqlite3_column_int64(st, 1);
    r->inbox_fee = sqlite3_column_int64(st, 2);
    r->first_symbol = (uint8_t)sqlite3_column_int(st, 3);
    r->second_symbol = (uint8_t)sqlite3_column_int(st, 4);
    r->class_rejection = (int8_t)sqlite3_column_int(st, 5);
    r->created_at = sqlite3_column_int64(st, 6);
    r->updated_at = sqlite3_column_int64(st, 7);
    sql_column_text(st, 8, r->first_name, sizeof r->first_name);
    sql_column_text(st, 9, r->last_name, sizeof r->last_name);
    sql_column_text(st, 10, r->description, sizeof r->description);
    if (deleted_flags) deleted_flags[*count] = sqlite3_column_int(st, 11) != 0 ? 1 : 0;
    (*count)++;
  }
  return RESULT_SUCCESS;
}

CoreResult hyl_local_counts(int64_t* live, int64_t* deleted) {
  if (!live || !deleted) return RESULT_INVALID_PARAM;
  RecursiveMutexLock lock(g_mutex);
  SqlStmt st;
  // Each comparison yields 1 or 0, so the sums count rows in a single pass. SUM over an empty
  // table is NULL, which COALESCE turns into 0.
  CoreResult rc =
      prepare("SELECT COALESCE(SUM(deleted=0),0), COALESCE(SUM(deleted=1),0) FROM hyl_users", &st, "counts prepare");
  if (rc != RESULT_SUCCESS) return rc;
  const int step = sqlite3_step(st);
  if (step != SQLITE_ROW) return sql_fail("counts step", step);
  *live = sqlite3_column_int64(st, 0);
  *deleted = sqlite3_column_int64(st, 1);
  return RESULT_SUCCESS;
}

CoreResult hyl_local_get_cursor(uint8_t node, uint8_t shard_count, uint8_t shard_index, HylCursor* out) {
  if (!out) return RESULT_INVALID_PARAM;
  RecursiveMutexLock lock(g_mutex);
  SqlStmt st;
  CoreResult rc = prepare_shard(kGetCursor, node, shard_count, shard_index, &st, "get_cursor prepare");
  if (rc != RESULT_SUCCESS) return rc;
  const int step = sqlite3_step(st);
  // No saved row for this shard gives RESULT_NOT_FOUND and leaves *out untouched, so a caller can
  // tell a first sync from a cursor at 0.
  if (step == SQLITE_DONE) return RESULT_NOT_FOUND;
  if (step != SQLITE_ROW) return sql_fail("get_cursor step", step);
  out->updated_at = sqlite3_column_int64(st, 0);
  out->denomination = (int8_t)sqlite3_column_int(st, 1);
  out->serial_number = (uint32_t)sqlite3_column_int64(st, 2);
  out->last_sync_at = sqlite3_column_int64(st, 3);
  return RESULT_SUCCESS;
}

CoreResult hyl_local_save_cursor(uint8_t node, uint8_t shard_count, uint8_t shard_index, const HylCursor* c) {
  if (!c) return RESULT_INVALID_PARAM;
  RecursiveMutexLock lock(g_mutex);
  SqlStmt st;
  CoreResult rc = prepare_shard(kSaveCursor, node, shard_count, shard_index, &st, "save_cursor prepare");
  if (rc != RESULT_SUCCESS) return rc;
  sqlite3_bind_int64(st, 4, c->updated_at);
  sqlite3_bind_int(st, 5, c->denomination);
  sqlite3_bind_int64(st, 6, (int64_t)c->serial_number);
  sqlite3_bind_int64(st, 7, c->last_sync_at);
  const int step = sqlite3_step(st);
  if (step != SQLITE_DONE) return sql_fail("save_cursor step", step);
  log_debug(LOG_GEN, "HYL-LOCAL save_cursor kaldu=%u shard=%u/%u cur=%lld", node, shard_index, shard_count,
            (long long)c->updated_at);
  return RESULT_SUCCESS;
}

CoreResult hyl_local_max_cursor(uint8_t shard_count, uint8_t shard_index, int64_t* updated_at_out) {
  if (!updated_at_out) return RESULT_INVALID_PARAM;
  RecursiveMutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  // Widened to int for the binder, which has no captures and gets the array through its void
  // pointer. The query leaves out kaldu_id, so the result is the furthest cursor of any node for
  // this shard.
  const int pair[2] = {shard_count, shard_index};
  return single_int64(
      "SELECT MAX(cursor_updated_at) FROM hyl_sync_state WHERE shard_count=? AND shard_index=?", "max_cursor prepare",
      "max_cursor step",
      [](sqlite3_stmt* s, const void* user) {
        const int* p = static_cast<const int*>(user);
        sql_bind_row(s, p[0], p[1]);
      },
      pair, updated_at_out);
}

CoreResult hyl_local_clear_cursors() {
  RecursiveMutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  log_debug(LOG_GEN, "HYL-LOCAL clear_cursors");
  char* err = nullptr;
  // Removes cursors but no user rows; afterwards hyl_local_get_cursor returns RESULT_NOT_FOUND
  // until a new save. Inside a batch the deletion is undone by a rollback.
  const int rc = sqlite3_exec(g_db, "DELETE FROM hyl_sync_state", nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    log_error(LOG_GEN, "HYL-LOCAL clear_cursors failed: %s", err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

CoreResult hyl_local_last_sync_at(int64_t* out) {
  if (!out) return RESULT_INVALID_PARAM;
  RecursiveMutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  // Takes the latest time over all nodes and shards; with no saved cursor it returns
  // RESULT_NOT_FOUND and does not write *out.
  return single_int64("SELECT MAX(last_sync_at) FROM hyl_sync_state", "last_sync_at prepare", "last_sync_at step",
                      nullptr, nullptr, out);
}
