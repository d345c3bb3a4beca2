/*
 * Keeps uploads, downloads and deletions in an SQLite file, with their byte ranges and parent task
 * links, so that unfinished transfers can be picked up after a restart. A typical operation checks
 * its arguments, takes g_mutex, confirms that g_db is open and runs a Stmt, which borrows a
 * prepared statement from g_prepared and returns it on leaving scope. Changes that span several
 * rows or tables share one SqlTx, so ranges and progress totals move together. transfer_store_open
 * must succeed before records can be read or written. Listings are heap arrays that the caller
 * releases through the matching free function.
 */
#include "transfer/transfer_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/failpoint.h"
#include "core/fs_durable.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/sql_checkpoint.h"
#include "core/thread_annotations.h"
#include "core/wire_codec.h"
#include "transfer/speed_history.h"

namespace {

Mutex g_mutex;  // the store mutex: every operation, for its whole run
// Null means the store is closed. Operations test it after taking the mutex, because a test made
// earlier could be overtaken by transfer_store_close on another thread.
sqlite3* g_db OMBRIX_GUARDED_BY(g_mutex) = nullptr;
// The file's checkpoint helper (shared with the mail database's connection
// on the same file), from open to close.
SqlCheckpointer* g_checkpointer OMBRIX_GUARDED_BY(g_mutex) = nullptr;

#ifdef OMBRIX_FAILPOINTS
Failpoint g_failpoint(TRANSFER_STORE_FAILPOINT_EXIT);
#define STORE_FAILPOINT(name) failpoint_pass(&g_failpoint, name)
#else
// The argument is dropped by the preprocessor, so nothing may depend on its being evaluated.
#define STORE_FAILPOINT(name) ((void)0)
#endif

// Column list of ombrix_object_transfers in table order: the order of every
// SELECT and INSERT of a whole row.
#define TRANSFER_COLUMNS                                                                                    \
  "operation_id,direction,state,kaldu_id,transfer_id,object_id,locker_code,locker_key,file_type,operation," \
  "requested_storage_class,storage_class,requested_retention,accepted_retention,expected_generation,"       \
  "target_generation,generation,total_size,completed_bytes,preferred_chunk,accepted_chunk,requested_range," \
  "recommended_range,max_parallel,expires_at,object_hash,source_path,destination_path,temporary_path,"      \
  "wallet_path,task_id,cancel_requested,locker_consumed,begin_request_frozen,retry_count,last_result,"      \
  "last_status,error_message,created_at,updated_at,source_path_kind,destination_path_kind,"                 \
  "temporary_path_kind,wallet_path_kind,pause_requested,endpoint"

const char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;"
    "CREATE TABLE IF NOT EXISTS ombrix_object_transfers("
    "operation_id BLOB PRIMARY KEY,"
    "direction INTEGER NOT NULL,"
    "state INTEGER NOT NULL,"
    "kaldu_id INTEGER NOT NULL,"
    "transfer_id BLOB,"
    "object_id BLOB NOT NULL,"
    "locker_code BLOB,"
    "locker_key TEXT,"
    "file_type INTEGER NOT NULL,"
    "operation INTEGER DEFAULT 0,"
    "requested_storage_class INTEGER DEFAULT 0,"
    "storage_class INTEGER DEFAULT 0,"
    "requested_retention TEXT DEFAULT '0',"
    "accepted_retention TEXT DEFAULT '0',"
    "expected_generation TEXT DEFAULT '0',"
    "target_generation TEXT DEFAULT '0',"
    "generation TEXT DEFAULT '0',"
    "total_size TEXT DEFAULT '0',"
    "completed_bytes TEXT DEFAULT '0',"
    "preferred_chunk INTEGER DEFAULT 0,"
    "accepted_chunk INTEGER DEFAULT 0,"
    "requested_range INTEGER DEFAULT 0,"
    "recommended_range INTEGER DEFAULT 0,"
    "max_parallel INTEGER DEFAULT 1,"
    "expires_at TEXT DEFAULT '0',"
    "object_hash BLOB,"
    "source_path TEXT,"
    "destination_path TEXT,"
    "temporary_path TEXT,"
    "wallet_path TEXT,"
    "task_id TEXT,"
    "cancel_requested INTEGER DEFAULT 0,"
    "locker_consumed INTEGER DEFAULT 0,"
    "begin_request_frozen INTEGER DEFAULT 0,"
    "retry_count INTEGER DEFAULT 0,"
    "last_result INTEGER DEFAULT 0,"
    "last_status INTEGER DEFAULT 0,"
    "error_message TEXT,"
    "created_at INTEGER,"
    "updated_at INTEGER,"
    "source_path_kind INTEGER DEFAULT 0,"
    "destination_path_kind INTEGER DEFAULT 0,"
    "temporary_path_kind INTEGER DEFAULT 0,"
    "wallet_path_kind INTEGER DEFAULT 0,"
    "pause_requested INTEGER NOT NULL DEFAULT 0,"
    "endpoint BLOB);"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_object_transfers_state ON ombrix_object_transfers(state,updated_at);"
    "CREATE TABLE IF NOT EXISTS ombrix_object_transfer_ranges("
    "operation_id BLOB NOT NULL,"
    "range_offset TEXT NOT NULL,"
    "range_length TEXT NOT NULL,"
    "state INTEGER NOT NULL DEFAULT 0,"
    "retries INTEGER NOT NULL DEFAULT 0,"
    "last_error TEXT,"
    "updated_at INTEGER,"
    "PRIMARY KEY(operation_id,range_offset),"
    "FOREIGN KEY(operation_id) REFERENCES ombrix_object_transfers(operation_id) ON DELETE CASCADE);"
    "CREATE TABLE IF NOT EXISTS ombrix_object_transfer_parents("
    "operation_id BLOB PRIMARY KEY NOT NULL,"
    "parent_task_id TEXT NOT NULL,"
    "FOREIGN KEY(operation_id) REFERENCES ombrix_object_transfers(operation_id) ON DELETE CASCADE);"
    "CREATE INDEX IF NOT EXISTS idx_ombrix_transfer_parent ON ombrix_object_transfer_parents(parent_task_id);";

// Prepared statements of the connection, by their text, kept between calls
// (under the store mutex): the store runs the same few statements over and
// over, and preparing them cost more than running them. A statement in use
// is out of the cache.
std::unordered_map<std::string, sqlite3_stmt*> g_prepared OMBRIX_GUARDED_BY(g_mutex);

// Has to run before sqlite3_close, which answers SQLITE_BUSY and leaves the connection open while
// prepared statements remain.
void drop_prepared() OMBRIX_REQUIRES(g_mutex) {
  for (auto& entry : g_prepared) sqlite3_finalize(entry.second);
  g_prepared.clear();
}

// A statement on the store's connection whose binds go in order; the first
// failing prepare or bind makes every later step answer SQLITE_ERROR. It
// goes back to the cache reset when it leaves scope.
struct Stmt : SqlStmt {
  // SQLite numbers parameters from 1, so the binders increment before use. Callers must bind in
  // the order of the question marks in the text.
  int bind_index = 0;
  // Also tells the destructor whether the statement may go back to the cache.
  bool ok = true;
  std::string sql;
  // Needs the mutex held and the store open. The statement is taken out of the cache, so a second
  // Stmt with the same text, alive at the same time, prepares its own instead of disturbing this
  // one halfway through its rows.
  explicit Stmt(const char* text) : sql(text) {
    auto found = g_prepared.find(sql);
    if (found != g_prepared.end()) {
      stmt = found->second;
      g_prepared.erase(found);
    } else {
      ok = prepare(g_db, text) == SQLITE_OK;
    }
  }
  ~Stmt() {
    if (stmt == nullptr || !ok) return;  // the base finalises a failed one
    // A SELECT left unreset would keep its read transaction open, which in WAL mode holds
    // checkpoints back.
    sqlite3_reset(stmt);
    // sqlite3_reset keeps bound values. Clearing them frees SQLite's copies and turns a forgotten
    // bind in a later use into NULL instead of the previous caller's value.
    sqlite3_clear_bindings(stmt);
    // Once the cache owns the statement, the null keeps the base from finalising it. If the same
    // text is already cached, because two such statements were alive together, emplace changes
    // nothing and the base finalises this one.
    if (g_prepared.emplace(sql, stmt).second) stmt = nullptr;
  }
  void blob(const void* p, size_t n) {
    if (ok) ok = sql_bind_blob(stmt, ++bind_index, p, n) == SQLITE_OK;
  }
  void guid(const uint8_t id[16]) {
    if (ok) ok = sql_bind_guid(stmt, ++bind_index, id) == SQLITE_OK;
  }
  void text(const char* t) {
    if (ok) ok = sql_bind_text(stmt, ++bind_index, t) == SQLITE_OK;
  }
  // Binds `t` cut to what a field of `size` bytes holds.
  void text_cut(const char* t, size_t size) {
    // Reads at most size - 1 bytes, so a field without a terminator is not overrun: with a size of
    // 8, up to 7 bytes are bound. SQLITE_TRANSIENT makes SQLite take its own copy.
    if (ok) ok = sqlite3_bind_text(stmt, ++bind_index, t, (int)strnlen(t, size - 1), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // Writes plain decimal without padding, so a number has one spelling. Lookups by range_offset
  // compare text and rely on that: 4096 is stored as "4096" and would not match "04096". The
  // largest value has 20 digits and fits the buffer with its terminator.
  void u64text(uint64_t v) {
    char b[24];
    snprintf(b, sizeof b, "%llu", (unsigned long long)v);
    text(b);
  }
  void i64(int64_t v) {
    if (ok) ok = sql_bind_int64(stmt, ++bind_index, v) == SQLITE_OK;
  }
  void null() {
    if (ok) ok = sqlite3_bind_null(stmt, ++bind_index) == SQLITE_OK;
  }
  int step() { return ok ? sqlite3_step(stmt) : SQLITE_ERROR; }
  // For statements that return no rows. An UPDATE or DELETE that matches nothing also ends in
  // SQLITE_DONE, so a caller that needs a row to have changed must check that separately, as
  // changed_one does.
  bool done() { return step() == SQLITE_DONE; }
};

bool exec(const char* sql) OMBRIX_REQUIRES(g_mutex) { return sql_exec(g_db, sql) == SQLITE_OK; }

// Whole seconds of wall clock time, rounded down: 1999 ms gives 1. The value can go backwards when
// the system clock is set.
int64_t now_s() { return platform_wall_ms() / 1000; }

// Inverse of Stmt::u64text. Null, empty, overflowing or partly numeric text reads as 0, so "12x"
// and "18446744073709551616" both give 0, and a caller cannot tell these from a stored zero.
uint64_t parse_u64(const unsigned char* t) {
  if (!t || !*t) return 0;
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so a leftover value would
  // make a valid number read as 0.
  errno = 0;
  const unsigned long long v = strtoull((const char*)t, &end, 10);
  // The minus sign needs its own test because strtoull accepts "-1" and returns
  // 18446744073709551615.
  if (errno || !end || *end || t[0] == '-') return 0;
  return v;
}

void copy_blob(uint8_t* out, size_t size, sqlite3_stmt* s, int col) {
  // Zeroing first gives NULL or short blobs a defined tail; a longer blob is cut to `size`.
  memset(out, 0, size);
  const void* p = sqlite3_column_blob(s, col);
  const int n = sqlite3_column_bytes(s, col);
  if (p && n > 0) memcpy(out, p, (size_t)n < size ? (size_t)n : size);
}

// Expects a non-null string. Accepts 1 to TRANSFER_PARENT_ID_MAX ASCII letters, digits, hyphens
// and underscores: "task-7_a" passes, "task 7" fails on the space.
bool parent_id_valid(const char* id) {
  const size_t n = strlen(id);
  if (n == 0 || n > TRANSFER_PARENT_ID_MAX) return false;
  for (size_t i = 0; i < n; i++) {
    const char c = id[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The four paths of a record in stored form.
struct StoredPaths {
  // Indexes 0 to 3 are source, destination, temporary and wallet. That is their order in
  // TRANSFER_COLUMNS, and bind_fields loops over them relying on it.
  char p[4][TRANSFER_PATH_SIZE];
};

// An empty path is stored as empty text without asking the path service, so a record need not fill
// all four paths.
CoreResult to_stored(const char* path, uint32_t kind, char* out) {
  out[0] = '\0';
  if (!path[0]) return RESULT_SUCCESS;
  return fs_path_to_stored(path, (int)kind, out, TRANSFER_PATH_SIZE);
}

// Stops at the first path that cannot be converted and returns its code. Later entries of `sp` are
// then unset, so callers use it only after RESULT_SUCCESS.
CoreResult store_paths(const ObjectTransfer* r, StoredPaths* sp) {
  CoreResult rc = to_stored(r->source_path, r->source_path_kind, sp->p[0]);
  if (rc == RESULT_SUCCESS) rc = to_stored(r->destination_path, r->destination_path_kind, sp->p[1]);
  if (rc == RESULT_SUCCESS) rc = to_stored(r->temporary_path, r->temporary_path_kind, sp->p[2]);
  if (rc == RESULT_SUCCESS) rc = to_stored(r->wallet_path, r->wallet_path_kind, sp->p[3]);
  return rc;
}

// Binds the columns direction .. wallet_path_kind (table columns 2 to 44) in
// table order; `cancel` is bound in the place of cancel_requested.
void bind_fields(Stmt& st, const ObjectTransfer* r, const StoredPaths& sp) {
  // The binds are positional and serve two statements: the INSERT in insert_row and the SET list
  // in transfer_store_update. A column added, removed or moved here must change at the same
  // position in both, or the values after it land in the wrong columns. pause_requested and
  // endpoint are bound by insert_row itself because the update leaves them alone.
  st.i64(r->direction);
  st.i64(r->state);
  st.i64(r->kaldu_id);
  st.guid(r->transfer_id);
  st.guid(r->object_id);
  st.guid(r->locker_code);
  st.text_cut(r->locker_key, TRANSFER_LOCKER_KEY_SIZE);
  st.i64(r->file_type);
  st.i64(r->operation);
  st.i64(r->requested_storage_class);
  st.i64(r->storage_class);
  st.u64text(r->requested_retention);
  st.u64text(r->accepted_retention);
  st.u64text(r->expected_generation);
  st.u64text(r->target_generation);
  st.u64text(r->generation);
  st.u64text(r->total_size);
  st.u64text(r->completed_bytes);
  st.i64(r->preferred_chunk);
  st.i64(r->accepted_chunk);
  st.i64(r->requested_range);
  st.i64(r->recommended_range);
  st.i64(r->max_parallel);
  st.u64text(r->expires_at);
  st.blob(r->object_hash, 32);
  for (int i = 0; i < 4; i++) st.text(sp.p[i]);
  st.text_cut(r->task_id, TRANSFER_TASK_ID_SIZE);
  // Flags are reduced to 0 or 1. For this one the update takes the MAX of the stored and the bound
  // value, so both sides need the same scale.
  st.i64(r->cancel_requested ? 1 : 0);
  st.i64(r->locker_consumed ? 1 : 0);
  st.i64(r->begin_request_frozen ? 1 : 0);
  st.i64(r->retry_count);
  st.i64(r->last_result);
  st.i64(r->last_status);
  st.text_cut(r->error_message, TRANSFER_ERROR_SIZE);
  st.i64(r->created_at);
  st.i64(r->updated_at);
  st.i64(r->source_path_kind);
  st.i64(r->destination_path_kind);
  st.i64(r->temporary_path_kind);
  st.i64(r->wallet_path_kind);
}

// Inserts the whole row; the caller holds the mutex.
CoreResult insert_row(const ObjectTransfer* r) {
  // Paths and endpoint are converted before the statement is built, so a record that cannot be
  // represented is refused without touching the table.
  StoredPaths sp;
  CoreResult rc = store_paths(r, &sp);
  if (rc != RESULT_SUCCESS) return rc;
  uint8_t ep[ENDPOINT_RECORD_SIZE];
  if (r->has_endpoint && endpoint_serialize(&r->endpoint, ep) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  Stmt st("INSERT INTO ombrix_object_transfers(" TRANSFER_COLUMNS
          ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  st.guid(r->operation_id);
  bind_fields(st, r, sp);
  st.i64(r->pause_requested ? 1 : 0);
  if (r->has_endpoint) {
    st.blob(ep, ENDPOINT_RECORD_SIZE);
  } else {
    // NULL records that there is no endpoint; read_row turns it back into has_endpoint 0.
    st.null();
  }
  // An operation_id that is already stored violates the primary key and comes back as
  // RESULT_ERROR.
  return st.done() ? RESULT_SUCCESS : RESULT_ERROR;
}

// Reverses to_stored. `kind` must be the value stored beside the path, since the path service
// needs both to rebuild it.
CoreResult from_stored(sqlite3_stmt* s, int col, uint32_t kind, char* out) {
  char stored[TRANSFER_PATH_SIZE];
  sql_column_text(s, col, stored, sizeof stored);
  out[0] = '\0';
  if (!stored[0]) return RESULT_SUCCESS;
  return fs_path_from_stored(stored, (int)kind, out, TRANSFER_PATH_SIZE);
}

// Reads a whole row selected with TRANSFER_COLUMNS: RESULT_SUCCESS,
// RESULT_CORRUPT_FILE for a bad endpoint, or the path service's code.
CoreResult read_row(sqlite3_stmt* s, ObjectTransfer* r) {
  // Clears whatever an earlier use or a fresh allocation left in the record, and leaves
  // has_endpoint at 0 for rows whose endpoint is NULL.
  memset(r, 0, sizeof *r);
  sql_column_guid(s, 0, r->operation_id);
  r->direction = sqlite3_column_int(s, 1);
  r->state = sqlite3_column_int(s, 2);
  r->kaldu_id = (uint8_t)sqlite3_column_int(s, 3);
  sql_column_guid(s, 4, r->transfer_id);
  sql_column_guid(s, 5, r->object_id);
  sql_column_guid(s, 6, r->locker_code);
  sql_column_text(s, 7, r->locker_key, sizeof r->locker_key);
  r->file_type = (uint8_t)sqlite3_column_int(s, 8);
  r->operation = (uint8_t)sqlite3_column_int(s, 9);
  r->requested_storage_class = (uint16_t)sqlite3_column_int(s, 10);
  r->storage_class = (uint16_t)sqlite3_column_int(s, 11);
  r->requested_retention = parse_u64(sqlite3_column_text(s, 12));
  r->accepted_retention = parse_u64(sqlite3_column_text(s, 13));
  r->expected_generation = parse_u64(sqlite3_column_text(s, 14));
  r->target_generation = parse_u64(sqlite3_column_text(s, 15));
  r->generation = parse_u64(sqlite3_column_text(s, 16));
  r->total_size = parse_u64(sqlite3_column_text(s, 17));
  r->completed_bytes = parse_u64(sqlite3_column_text(s, 18));
  r->preferred_chunk = (uint32_t)sqlite3_column_int64(s, 19);
  r->accepted_chunk = (uint32_t)sqlite3_column_int64(s, 20);
  r->requested_range = (uint32_t)sqlite3_column_int64(s, 21);
  r->recommended_range = (uint32_t)sqlite3_column_int64(s, 22);
  r->max_parallel = (uint16_t)sqlite3_column_int(s, 23);
  r->expires_at = parse_u64(sqlite3_column_text(s, 24));
  copy_blob(r->object_hash, 32, s, 25);
  sql_column_text(s, 30, r->task_id, sizeof r->task_id);
  r->cancel_requested = sqlite3_column_int64(s, 31) ? 1 : 0;
  r->locker_consumed = sqlite3_column_int64(s, 32) ? 1 : 0;
  r->begin_request_frozen = sqlite3_column_int64(s, 33) ? 1 : 0;
  r->retry_count = sqlite3_column_int(s, 34);
  r->last_result = sqlite3_column_int(s, 35);
  r->last_status = (uint8_t)sqlite3_column_int(s, 36);
  sql_column_text(s, 37, r->error_message, sizeof r->error_message);
  r->created_at = sqlite3_column_int64(s, 38);
  r->updated_at = sqlite3_column_int64(s, 39);
  r->source_path_kind = (uint32_t)sqlite3_column_int(s, 40);
  r->destination_path_kind = (uint32_t)sqlite3_column_int(s, 41);
  r->temporary_path_kind = (uint32_t)sqlite3_column_int(s, 42);
  r->wallet_path_kind = (uint32_t)sqlite3_column_int(s, 43);
  r->pause_requested = sqlite3_column_int64(s, 44) ? 1 : 0;
  if (sqlite3_column_type(s, 45) != SQLITE_NULL) {
    // The length is checked first because endpoint_deserialize receives a bare pointer and has no
    // means of noticing a short blob.
    if (sqlite3_column_bytes(s, 45) != ENDPOINT_RECORD_SIZE) return RESULT_CORRUPT_FILE;
    const uint8_t* ep = (const uint8_t*)sqlite3_column_blob(s, 45);
    if (!ep || endpoint_deserialize(ep, &r->endpoint) != RESULT_SUCCESS) return RESULT_CORRUPT_FILE;
    r->has_endpoint = 1;
  }
  // Paths come last because each conversion needs its kind column. When one fails, the other
  // columns, the operation id among them, have already been read.
  CoreResult rc = from_stored(s, 26, r->source_path_kind, r->source_path);
  if (rc == RESULT_SUCCESS) rc = from_stored(s, 27, r->destination_path_kind, r->destination_path);
  if (rc == RESULT_SUCCESS) rc = from_stored(s, 28, r->temporary_path_kind, r->temporary_path);
  if (rc == RESULT_SUCCESS) rc = from_stored(s, 29, r->wallet_path_kind, r->wallet_path);
  return rc;
}

// A growing array handed to the caller.
// A record is about 17 KiB (four paths): record listings start small, since
// most hold one or two, rather than allocating (and mapping) 140 KiB each.
constexpr size_t kFirstRecords = 2;

// Capacity doubles from first_capacity: 2, 4, 8 and so on for records. realloc moves items as raw
// bytes, so T must be trivially copyable, and a pointer returned by add() is stale after the next
// add() that grows the array. There is no destructor that frees the items: a list that has grown
// must end in hand_over or release.
template <typename T>
struct List {
  T* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  size_t first_capacity;
  explicit List(size_t first) : first_capacity(first) {}
  T* add() {
    if (count == capacity) {
      const size_t n = capacity ? capacity * 2 : first_capacity;
      // The result goes to a separate variable because realloc leaves the old block in place on
      // failure, and `items` must still point to it for release().
      T* grown = (T*)realloc(items, n * sizeof(T));
      if (!grown) return nullptr;
      items = grown;
      capacity = n;
    }
    // The new item is uninitialised memory; the caller has to fill it or take the count back.
    return &items[count++];
  }
  void release() {
    free(items);
    items = nullptr;
    count = 0;
  }
};

// On success the array passes to the caller, who frees it. A listing without rows succeeds with a
// null pointer and a count of 0. On failure the rows gathered so far are freed, so a partial list
// is not handed out.
template <typename T>
CoreResult hand_over(List<T>& list, CoreResult rc, T** out, size_t* count) {
  if (rc != RESULT_SUCCESS) {
    list.release();
    *out = nullptr;
    *count = 0;
    return rc;
  }
  *out = list.items;
  *count = list.count;
  return RESULT_SUCCESS;
}

// Runs a record listing; `skip` decides what an unreadable row does (true:
// skip it, false: fail the listing with its code). 0, or the failure.
template <typename Check>
CoreResult collect(Stmt& st, List<ObjectTransfer>& list, bool skip, Check check) {
  if (!st.ok) return RESULT_ERROR;
  for (;;) {
    const int step = st.step();
    if (step == SQLITE_DONE) return RESULT_SUCCESS;
    if (step != SQLITE_ROW) return RESULT_ERROR;
    // Runs before the row takes a slot. A failure here ends the listing even when `skip` is true,
    // which covers only rows that read_row cannot read.
    CoreResult rc = check(st);
    if (rc != RESULT_SUCCESS) return rc;
    ObjectTransfer* r = list.add();
    if (!r) return RESULT_MEMORY_ERROR;
    rc = read_row(st, r);
    if (rc != RESULT_SUCCESS) {
      // Gives the slot back, so the next row overwrites it: of three rows with an unreadable
      // second one, a skipping listing returns two.
      list.count--;
      if (!skip) return rc;
    }
  }
}

// RESULT_SUCCESS when the statement changed its row, RESULT_NOT_FOUND when
// no row matched.
CoreResult changed_one(Stmt& st) OMBRIX_REQUIRES(g_mutex) {
  // A failed prepare or bind is caught here because the statement is passed on without its `ok`
  // flag.
  if (!st.ok) return RESULT_ERROR;
  return sql_change_one_row(g_db, st);
}

// Steps a statement that selects one row: RESULT_SUCCESS on the row,
// RESULT_NOT_FOUND when there is none.
CoreResult step_one(Stmt& st) {
  const int step = st.step();
  if (step == SQLITE_DONE) return RESULT_NOT_FOUND;
  return step == SQLITE_ROW ? RESULT_SUCCESS : RESULT_ERROR;
}

// Empties a listing's outputs; false when one is missing.
template <typename T>
bool start_listing(T** out, size_t* count) {
  // Clearing the outputs before anything else can fail lets a caller free the result after a later
  // failure, since free accepts null.
  if (!out || !count) return false;
  *out = nullptr;
  *count = 0;
  return true;
}

// Commits the caller's write unit when `ok`, else (or when the commit
// fails) rolls it back.
CoreResult end_tx(SqlTx* tx, bool ok) OMBRIX_REQUIRES(g_mutex) {
  // A failed commit falls through to the rollback, so the connection, which later callers share,
  // is not left inside a transaction.
  if (ok && sql_tx_commit(g_db, tx) == SQLITE_OK) return RESULT_SUCCESS;
  sql_tx_rollback(g_db, tx);
  return RESULT_ERROR;
}

// Sets a record's completed_bytes inside the caller's write unit.
bool set_completed_bytes(const uint8_t operation_id[16], uint64_t completed_bytes, int64_t now) {
  // Kept inside the caller's transaction so that a crash cannot leave the total out of step with
  // the range rows it counts.
  Stmt st("UPDATE ombrix_object_transfers SET completed_bytes=?,updated_at=? WHERE operation_id=?");
  st.u64text(completed_bytes);
  st.i64(now);
  st.guid(operation_id);
  return st.done();
}

// Changes one record: `sql` is an UPDATE binding `value`, the time now and
// the operation id, in that order.
CoreResult update_one(const uint8_t operation_id[16], const char* sql, int64_t value) {
  // The state conditions sit in the WHERE clause of `sql`, so testing and changing are one atomic
  // statement. A record that exists in an excluded state therefore reports RESULT_NOT_FOUND, just
  // like a missing one.
  if (!operation_id) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st(sql);
  st.i64(value);
  st.i64(now_s());
  st.guid(operation_id);
  return changed_one(st);
}

// Older files gain the later columns: each addition fails harmlessly when
// the column is there, so `probe` tells whether they all are.
bool add_columns(std::initializer_list<const char*> additions, const char* probe) OMBRIX_REQUIRES(g_mutex) {
  // ALTER TABLE appends, so the column order of an upgraded file differs from that of a new one.
  // That is why whole rows are read through the named TRANSFER_COLUMNS and not with SELECT *. The
  // probes use LIMIT 0: they compile against the table but return no rows.
  for (const char* sql : additions) exec(sql);
  return exec(probe);
}

}  // namespace

// Open and close ------------------------------------------------------------------

CoreResult transfer_store_open(const char* path) {
  if (!path) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  // Opening an open store succeeds and keeps the current connection; `path` is not compared with
  // the one in use.
  if (g_db) return RESULT_SUCCESS;
  sqlite3* db = nullptr;
  if (sql_open_create(path, "Transfer DB", &db) != RESULT_SUCCESS) return RESULT_FILE_ERROR;
  // Another connection works on the same file. SQLite waits up to 5 seconds for its lock before
  // giving up with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // Set before the schema runs because exec and add_columns work on g_db. The mutex, held until
  // the function returns, keeps other threads from using the store half opened.
  g_db = db;
  // Takes the opening steps back: statements first, then the checkpoint helper, then the
  // connection. g_db ends up null, so the open can be tried again.
  auto fail = [db](CoreResult rc) {
    g_mutex.assert_held();  // called under the lock above
    drop_prepared();
    sql_checkpointer_leave(g_checkpointer, db);
    g_checkpointer = nullptr;
    sqlite3_close(db);
    g_db = nullptr;
    return rc;
  };
  // Commits never checkpoint inline: the file's helper does, under the same
  // policy as the mail database's connection.
  g_checkpointer = sql_checkpointer_join(db);
  if (!exec(kSchema) || !server_speed_schema(db)) {
    // The message belongs to the connection, so it has to be logged before fail() closes it.
    const char* m = sqlite3_errmsg(db);
    log_error(LOG_GEN, "Transfer DB schema failed: %s", m ? m : "unknown");
    return fail(RESULT_ERROR);
  }
  if (!add_columns({"ALTER TABLE ombrix_object_transfers ADD COLUMN begin_request_frozen INTEGER DEFAULT 0",
                    "ALTER TABLE ombrix_object_transfers ADD COLUMN requested_storage_class INTEGER DEFAULT 0",
                    "ALTER TABLE ombrix_object_transfers ADD COLUMN endpoint BLOB"},
                   "SELECT endpoint FROM ombrix_object_transfers LIMIT 0")) {
    return fail(RESULT_FILE_ERROR);
  }
  if (!add_columns({"ALTER TABLE ombrix_object_transfers ADD COLUMN source_path_kind INTEGER DEFAULT 0",
                    "ALTER TABLE ombrix_object_transfers ADD COLUMN destination_path_kind INTEGER DEFAULT 0",
                    "ALTER TABLE ombrix_object_transfers ADD COLUMN temporary_path_kind INTEGER DEFAULT 0",
                    "ALTER TABLE ombrix_object_transfers ADD COLUMN wallet_path_kind INTEGER DEFAULT 0",
                    "ALTER TABLE ombrix_object_transfers ADD COLUMN pause_requested INTEGER NOT NULL DEFAULT 0"},
                   "SELECT pause_requested FROM ombrix_object_transfers LIMIT 0")) {
    return fail(RESULT_ERROR);
  }
  // Whatever was in flight when the process stopped is interrupted now.
  exec("UPDATE ombrix_object_transfer_ranges SET state=3 WHERE state=1");
  return RESULT_SUCCESS;
}

// Taking the mutex lets a running operation finish first. Later operations find g_db null and
// report failure until the store is opened again.
void transfer_store_close() {
  MutexLock lock(g_mutex);
  drop_prepared();
  sql_checkpointer_leave(g_checkpointer, g_db);
  g_checkpointer = nullptr;
  if (g_db) sqlite3_close(g_db);
  g_db = nullptr;
}

// A snapshot: another thread may open or close the store as soon as the mutex is released, so
// operations repeat the test themselves.
bool transfer_store_is_open() {
  MutexLock lock(g_mutex);
  return g_db != nullptr;
}

// Records --------------------------------------------------------------------------

CoreResult transfer_store_insert(const ObjectTransfer* record) { return transfer_store_insert_owned(record, nullptr); }

CoreResult transfer_store_insert_owned(const ObjectTransfer* record, const char* parent_task_id) {
  if (!record) return RESULT_INVALID_PARAM;
  // Null and an empty string both mean that the transfer has no parent.
  const bool linked = parent_task_id && parent_task_id[0];
  // Only uploads may be linked. transfer_store_list_by_parent fails its whole listing on a linked
  // record of another direction, so the rule is enforced before anything is written.
  if (linked && (!parent_id_valid(parent_task_id) || record->direction != TRANSFER_DIRECTION_UPLOAD)) {
    return RESULT_INVALID_PARAM;
  }
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  SqlTx tx;
  // The record and its parent link are stored together or not at all. The record goes in first
  // because the link's foreign key refers to it.
  if (sql_tx_begin(g_db, &tx, "insert_owned_transfer") != SQLITE_OK) return RESULT_ERROR;
  CoreResult rc = insert_row(record);
  if (rc == RESULT_SUCCESS && linked) {
    Stmt st("INSERT INTO ombrix_object_transfer_parents(operation_id,parent_task_id) VALUES(?,?)");
    st.guid(record->operation_id);
    st.text(parent_task_id);
    if (!st.done()) rc = RESULT_ERROR;
  }
  if (rc == RESULT_SUCCESS && sql_tx_commit(g_db, &tx) == SQLITE_OK) return RESULT_SUCCESS;
  sql_tx_rollback(g_db, &tx);
  // Keeps the specific code from insert_row, such as a path error. When only the commit failed, rc
  // is still RESULT_SUCCESS and RESULT_ERROR is returned.
  return rc != RESULT_SUCCESS ? rc : RESULT_ERROR;
}

CoreResult transfer_store_load(const uint8_t operation_id[16], ObjectTransfer* out) {
  if (!operation_id || !out) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st("SELECT " TRANSFER_COLUMNS " FROM ombrix_object_transfers WHERE operation_id=?");
  st.guid(operation_id);
  const CoreResult rc = step_one(st);
  // If read_row fails, `out` may be partly filled and should not be used.
  return rc == RESULT_SUCCESS ? read_row(st, out) : rc;
}

// Writes the caller's copy over the stored row, except for pause_requested and endpoint, which
// keep their stored values. A pause requested while a worker holds an older copy therefore
// survives that worker's next update. updated_at comes from the record and not from the clock, so
// the caller has to set it.
CoreResult transfer_store_update(const ObjectTransfer* record) {
  if (!record) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  StoredPaths sp;
  CoreResult rc = store_paths(record, &sp);
  if (rc != RESULT_SUCCESS) return rc;
  // MAX makes cancel_requested one-way: with 1 stored and 0 in a copy loaded before the request,
  // the result is 1. Writing the bound value directly would lose the cancellation.
  Stmt st(
      "UPDATE ombrix_object_transfers SET direction=?,state=?,kaldu_id=?,transfer_id=?,object_id=?,locker_code=?,"
      "locker_key=?,file_type=?,operation=?,requested_storage_class=?,storage_class=?,requested_retention=?,"
      "accepted_retention=?,expected_generation=?,target_generation=?,generation=?,total_size=?,completed_bytes=?,"
      "preferred_chunk=?,accepted_chunk=?,requested_range=?,recommended_range=?,max_parallel=?,expires_at=?,"
      "object_hash=?,source_path=?,destination_path=?,temporary_path=?,wallet_path=?,task_id=?,"
      "cancel_requested=MAX(cancel_requested,?),locker_consumed=?,begin_request_frozen=?,retry_count=?,"
      "last_result=?,last_status=?,error_message=?,created_at=?,updated_at=?,source_path_kind=?,"
      "destination_path_kind=?,temporary_path_kind=?,wallet_path_kind=? WHERE operation_id=?");
  bind_fields(st, record, sp);
  st.guid(record->operation_id);
  return changed_one(st);
}

// Sets the flag and the state in one statement. States 8, 11 and 12 are completed, cancelled and
// failed; such records stay as they are and give RESULT_NOT_FOUND. Repeating the request on a
// record that is already cancelling succeeds.
CoreResult transfer_store_request_cancel(const uint8_t operation_id[16]) {
  return update_one(operation_id,
                    "UPDATE ombrix_object_transfers SET cancel_requested=1, state=?,updated_at=? WHERE operation_id=? "
                    "AND state NOT IN (8,11,12)",
                    TRANSFER_STATE_CANCELLING);
}

// Changes the request flag and leaves `state` as it is. Besides the finished states 8, 11 and 12
// it refuses state 10, cancelling, and a record with cancel_requested set, so a cancellation
// cannot be paused. Paused records, state 9, are accepted, which lets the flag be cleared again.
CoreResult transfer_store_set_pause(const uint8_t operation_id[16], bool pause) {
  return update_one(operation_id,
                    "UPDATE ombrix_object_transfers SET pause_requested=?,updated_at=? WHERE operation_id=? AND "
                    "cancel_requested=0 AND state NOT IN (8,10,11,12)",
                    pause ? 1 : 0);
}

// Parents --------------------------------------------------------------------------

CoreResult transfer_store_parent_of(const uint8_t operation_id[16], char out[TRANSFER_TASK_ID_SIZE]) {
  if (!operation_id || !out) return RESULT_INVALID_PARAM;
  out[0] = '\0';
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st("SELECT parent_task_id FROM ombrix_object_transfer_parents WHERE operation_id=?");
  st.guid(operation_id);
  const CoreResult rc = step_one(st);
  if (rc != RESULT_SUCCESS) return rc;
  const unsigned char* t = sqlite3_column_text(st, 0);
  // An id too long for the buffer is an error: a shortened one could name a different parent.
  // After this test the copy below cannot truncate.
  if (!t || strlen((const char*)t) >= TRANSFER_TASK_ID_SIZE) return RESULT_ERROR;
  str_copy_trunc(out, (const char*)t, TRANSFER_TASK_ID_SIZE);
  return RESULT_SUCCESS;
}

// A missing link, a failed query and a closed store all read as false. Where the difference
// matters, transfer_store_parent_of returns a code.
bool transfer_store_has_parent(const uint8_t operation_id[16]) {
  if (!operation_id) return false;
  MutexLock lock(g_mutex);
  if (!g_db) return false;
  Stmt st("SELECT 1 FROM ombrix_object_transfer_parents WHERE operation_id=? LIMIT 1");
  st.guid(operation_id);
  return st.step() == SQLITE_ROW;
}

// Listings -------------------------------------------------------------------------

CoreResult transfer_store_list_by_parent(const char* parent_task_id, ObjectTransfer** out, size_t* count) {
  if (!parent_task_id || !start_listing(out, count)) return RESULT_INVALID_PARAM;
  const size_t n = strlen(parent_task_id);
  if (n == 0 || n > TRANSFER_PARENT_ID_MAX) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  // The LEFT JOIN keeps a link whose transfer row is missing. Its direction is then NULL, the
  // check below rejects it and the listing fails; an inner join would drop the row and return a
  // list that looks complete. operation_id breaks ties between records created in the same second.
  Stmt st("SELECT " TRANSFER_COLUMNS
          " FROM ombrix_object_transfer_parents LEFT JOIN ombrix_object_transfers USING(operation_id) "
          "WHERE parent_task_id=? ORDER BY created_at,operation_id");
  st.text(parent_task_id);
  List<ObjectTransfer> list(kFirstRecords);
  // With `skip` false, one unreadable or mismatched row fails the whole listing, so the caller
  // does not take part of a parent's uploads for all of them.
  CoreResult rc = collect(st, list, false, [](sqlite3_stmt* s) {
    const bool id_ok = sqlite3_column_type(s, 0) == SQLITE_BLOB && sqlite3_column_bytes(s, 0) == 16;
    const bool upload = sqlite3_column_type(s, 1) == SQLITE_INTEGER && sqlite3_column_int(s, 1) == 1;
    return id_ok && upload ? RESULT_SUCCESS : RESULT_ERROR;
  });
  return hand_over(list, rc, out, count);
}

CoreResult transfer_store_list_by_object(const uint8_t object_id[16], int32_t direction, ObjectTransfer** out,
                                         size_t* count) {
  if (!object_id || !start_listing(out, count)) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st("SELECT " TRANSFER_COLUMNS
          " FROM ombrix_object_transfers WHERE object_id=? AND direction=? ORDER BY created_at");
  st.guid(object_id);
  st.i64(direction);
  List<ObjectTransfer> list(kFirstRecords);
  // Unlike the listing by parent, this one leaves unreadable rows out and returns the rest.
  CoreResult rc = collect(st, list, true, [](sqlite3_stmt*) { return RESULT_SUCCESS; });
  return hand_over(list, rc, out, count);
}

// Leaves out completed, cancelled and failed records (8, 11, 12). Paused and cancelling ones are
// included, so the caller must look at the state and the request flags before starting work.
CoreResult transfer_store_list_resumable(ObjectTransfer** out, size_t* count) {
  if (!start_listing(out, count)) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  // Spelled as comparisons: a NOT IN list builds a temporary b-tree on every run.
  Stmt st("SELECT " TRANSFER_COLUMNS
          " FROM ombrix_object_transfers WHERE state!=8 AND state!=11 AND state!=12 ORDER BY created_at");
  List<ObjectTransfer> list(kFirstRecords);
  // Starts as a failure, so leaving the loop on an unexpected step result reports an error without
  // further assignment.
  CoreResult rc = RESULT_ERROR;
  if (st.ok) {
    for (;;) {
      const int step = st.step();
      if (step == SQLITE_DONE) {
        rc = RESULT_SUCCESS;
        break;
      }
      if (step != SQLITE_ROW) break;
      ObjectTransfer* r = list.add();
      if (!r) {
        rc = RESULT_MEMORY_ERROR;
        break;
      }
      const CoreResult row = read_row(st, r);
      if (row != RESULT_SUCCESS) {
        // An unreadable record is logged and dropped, so it does not keep the others from being
        // resumed.
        list.count--;
        uint8_t id[16];
        char hex[33];
        sql_column_guid(st, 0, id);
        hex_encode_lower(id, 16, hex);
        log_error(LOG_GEN, "TRANSFER-STORE skipping resumable transfer %s: stored path could not be resolved (%d)", hex,
                  row);
      }
    }
  }
  // Memory shortage reads as a failed listing too: nothing partial is handed out.
  return hand_over(list, rc == RESULT_SUCCESS ? rc : RESULT_ERROR, out, count);
}

CoreResult transfer_store_find_download_by_destination(const char* path, ObjectTransfer* out) {
  if (!path || !path[0] || !out) return RESULT_INVALID_PARAM;
  char normalised[TRANSFER_PATH_SIZE];
  int kind = 0;
  // The search compares stored text, so the path goes through the same conversion that insert_row
  // applies. This happens before the mutex is taken, so path work does not hold up other
  // operations.
  CoreResult rc = fs_normalize_in_data_root(path, normalised, sizeof normalised, &kind);
  if (rc != RESULT_SUCCESS) return rc;
  char stored[TRANSFER_PATH_SIZE];
  rc = fs_path_to_stored(normalised, kind, stored, sizeof stored);
  if (rc != RESULT_SUCCESS) return rc;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  // Several downloads may have had the same destination; the one created last is returned. The
  // kind is part of the match because stored text has a meaning only together with its kind.
  // Direction 2 is download.
  Stmt st("SELECT " TRANSFER_COLUMNS
          " FROM ombrix_object_transfers WHERE direction=2 AND destination_path=? AND destination_path_kind=? "
          "ORDER BY created_at DESC LIMIT 1");
  st.text(stored);
  st.i64(kind);
  rc = step_one(st);
  return rc == RESULT_SUCCESS ? read_row(st, out) : rc;
}

void transfer_store_free_list(ObjectTransfer* list) { free(list); }

// Ranges ---------------------------------------------------------------------------

CoreResult transfer_store_ranges_replace(const uint8_t operation_id[16], const TransferRangeEntry* entries,
                                         size_t count, uint64_t completed_bytes) {
  // A count of 0 with null entries is valid and clears the transfer's ranges.
  if (!operation_id || (count > 0 && !entries)) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  SqlTx tx;
  if (sql_tx_begin(g_db, &tx, "ranges_replace") != SQLITE_OK) return RESULT_ERROR;
  const int64_t now = now_s();
  bool ok;
  {
    // The old rows must go before the inserts, since a new range that reuses an offset would
    // violate the primary key. The inner scope resets the statement before the next ones run.
    Stmt del("DELETE FROM ombrix_object_transfer_ranges WHERE operation_id=?");
    del.guid(operation_id);
    ok = del.done();
  }
  for (size_t i = 0; ok && i < count; i++) {
    // New rows start with 0 retries and no error text whatever the entry holds; offset, length and
    // state come from the entry. A failing insert, for example on a repeated offset, rolls back
    // the delete as well, so the previous ranges remain.
    Stmt ins(
        "INSERT INTO ombrix_object_transfer_ranges(operation_id,range_offset,range_length,state,retries,"
        "last_error,updated_at) VALUES(?,?,?,?,0,'',?)");
    ins.guid(operation_id);
    ins.u64text(entries[i].offset);
    ins.u64text(entries[i].length);
    ins.i64(entries[i].state);
    ins.i64(now);
    ok = ins.done();
  }
  // The total is taken from the caller, not summed from the entries. It has to agree with the
  // ranges passed in as done, because complete_in_tx later adds to it.
  if (ok) ok = set_completed_bytes(operation_id, completed_bytes, now);
  STORE_FAILPOINT("ranges_replace.before_commit");
  return end_tx(&tx, ok);
}

namespace {

// With `as_pending` the entries are reported as pending with 0 retries whatever the table holds.
// Columns 2 and 3 are not read in that case, so such a query need select only offset and length.
CoreResult read_ranges(Stmt& st, List<TransferRangeEntry>& list, bool as_pending) {
  if (!st.ok) return RESULT_ERROR;
  for (;;) {
    const int step = st.step();
    if (step == SQLITE_DONE) return RESULT_SUCCESS;
    if (step != SQLITE_ROW) return RESULT_ERROR;
    TransferRangeEntry* e = list.add();
    if (!e) return RESULT_MEMORY_ERROR;
    e->offset = parse_u64(sqlite3_column_text(st, 0));
    e->length = parse_u64(sqlite3_column_text(st, 1));
    e->state = as_pending ? TRANSFER_RANGE_PENDING : sqlite3_column_int(st, 2);
    e->retries = as_pending ? 0 : sqlite3_column_int(st, 3);
  }
}

// Lists the ranges of one operation that `sql` (bound to the operation id)
// selects; see read_ranges for `as_pending`.
CoreResult list_ranges(const uint8_t operation_id[16], const char* sql, size_t first_capacity, bool as_pending,
                       TransferRangeEntry** out, size_t* count) {
  if (!operation_id || !start_listing(out, count)) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st(sql);
  st.guid(operation_id);
  List<TransferRangeEntry> list(first_capacity);
  CoreResult rc = read_ranges(st, list, as_pending);
  return hand_over(list, rc, out, count);
}

// Runs `step(range, now)` on every range in one write unit named `name`,
// stopping at the first that fails; the failpoint `before_commit` (null:
// none) comes just before the commit.
template <typename Step>
CoreResult ranges_in_tx(const uint8_t operation_id[16], const TransferRangeEntry* ranges, size_t count,
                        const char* name, const char* before_commit, Step step) {
  if (!operation_id || (!ranges && count)) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  SqlTx tx;
  if (sql_tx_begin(g_db, &tx, name) != SQLITE_OK) return RESULT_ERROR;
  // One timestamp serves the whole batch, so its rows share the same updated_at.
  const int64_t now = now_s();
  bool ok = true;
  // An empty batch runs no step and still succeeds if the commit does.
  for (size_t i = 0; i < count && ok; i++) ok = step(ranges[i], now);
  if (before_commit) STORE_FAILPOINT(before_commit);
  return end_tx(&tx, ok);
}

}  // namespace

CoreResult transfer_store_ranges_interrupted(const uint8_t operation_id[16], TransferRangeEntry** out, size_t* count) {
  // Offsets are decimal text: ordered by their value, not their spelling.
  return list_ranges(operation_id,
                     "SELECT range_offset,range_length FROM ombrix_object_transfer_ranges WHERE operation_id=? AND "
                     "state IN (1,3) ORDER BY CAST(range_offset AS INTEGER)",
                     16, true, out, count);
}

// Lists what is not done: waiting, in flight and interrupted ranges (0, 1 and 3). rowid order is
// the order in which transfer_store_ranges_replace inserted them, which need not be the order of
// their offsets.
CoreResult transfer_store_ranges_unfinished(const uint8_t operation_id[16], TransferRangeEntry** out, size_t* count) {
  const CoreResult rc = list_ranges(operation_id,
                                    "SELECT range_offset,range_length,state,retries FROM ombrix_object_transfer_ranges "
                                    "WHERE operation_id=? AND state!=2 ORDER BY rowid",
                                    64, false, out, count);
  return rc == RESULT_MEMORY_ERROR ? RESULT_ERROR : rc;
}

// The claim looks ranges up by offset alone, so the length can be left at 0.
CoreResult transfer_store_range_claim(const uint8_t operation_id[16], uint64_t offset) {
  const TransferRangeEntry one = {offset, 0, TRANSFER_RANGE_IN_FLIGHT, 0};
  return transfer_store_ranges_claim(operation_id, &one, 1);
}

CoreResult transfer_store_ranges_claim(const uint8_t operation_id[16], const TransferRangeEntry* ranges, size_t count) {
  return ranges_in_tx(operation_id, ranges, count, "range_claim", nullptr,
                      [operation_id](const TransferRangeEntry& range, int64_t now) {
                        // A claim starts the range afresh, with no retries and no error text. The
                        // result tells whether the statement ran, not whether a row had that
                        // offset.
                        Stmt st(
                            "UPDATE ombrix_object_transfer_ranges SET state=1,retries=0,last_error='',updated_at=? "
                            "WHERE operation_id=? AND range_offset=?");
                        st.i64(now);
                        st.guid(operation_id);
                        st.u64text(range.offset);
                        return st.done();
                      });
}

// Puts a range back to state 0 and keeps the caller's retry count and error text; a later claim
// clears both. A null error text is stored as an empty string. As with a claim, success means that
// the statement ran.
CoreResult transfer_store_range_release(const uint8_t operation_id[16], uint64_t offset, int32_t retries,
                                        const char* error_text) {
  if (!operation_id) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st(
      "UPDATE ombrix_object_transfer_ranges SET state=0,retries=?,last_error=?,updated_at=? WHERE "
      "operation_id=? AND range_offset=?");
  st.i64(retries);
  st.text(error_text ? error_text : "");
  st.i64(now_s());
  st.guid(operation_id);
  st.u64text(offset);
  return st.done() ? RESULT_SUCCESS : RESULT_ERROR;
}

namespace {

// Marks one range done inside the caller's transaction and adds its length
// to completed_bytes (capped at the total size) the first time only. False
// for a range that does not exist or a failing statement.
bool complete_in_tx(const uint8_t operation_id[16], uint64_t offset, uint64_t length, int64_t now)
    OMBRIX_REQUIRES(g_mutex) {
  // -1 stands for a range that does not exist and -2 for a failed query. Both end in false before
  // anything is changed, and the caller's transaction is rolled back.
  int state = -1;
  {
    Stmt st("SELECT state FROM ombrix_object_transfer_ranges WHERE operation_id=? AND range_offset=?");
    st.guid(operation_id);
    st.u64text(offset);
    const int step = st.step();
    if (step == SQLITE_ROW) state = sqlite3_column_int(st, 0);
    if (step != SQLITE_ROW && step != SQLITE_DONE) state = -2;
  }
  if (state < 0) return false;
  if (state == TRANSFER_RANGE_DONE) return true;  // reported done again: it already counted
  bool ok;
  {
    Stmt st(
        "UPDATE ombrix_object_transfer_ranges SET state=2,last_error='',updated_at=? WHERE operation_id=? AND "
        "range_offset=? AND state!=2");
    st.i64(now);
    st.guid(operation_id);
    st.u64text(offset);
    // sqlite3_changes reports on the latest write of the connection, so it is read at once, before
    // set_completed_bytes runs another UPDATE.
    ok = st.done() && sqlite3_changes(g_db) == 1;
  }
  uint64_t completed = 0, total = 0;
  if (ok) {
    Stmt st("SELECT completed_bytes,total_size FROM ombrix_object_transfers WHERE operation_id=?");
    st.guid(operation_id);
    ok = st.step() == SQLITE_ROW;
    if (ok) {
      completed = parse_u64(sqlite3_column_text(st, 0));
      total = parse_u64(sqlite3_column_text(st, 1));
    }
  }
  if (ok) {
    // Capping the stored value first keeps total - c from wrapping below zero in the next line.
    const uint64_t c = completed < total ? completed : total;
    // Compares with the remaining space instead of adding first, so the sum cannot overflow. With
    // a total of 100 and 90 completed, a length of 20 exceeds the remaining 10 and gives 100,
    // while a length of 5 gives 95.
    ok = set_completed_bytes(operation_id, length > total - c ? total : c + length, now);
  }
  return ok;
}

}  // namespace

CoreResult transfer_store_range_complete(const uint8_t operation_id[16], uint64_t offset, uint64_t length) {
  const TransferRangeEntry one = {offset, length, TRANSFER_RANGE_DONE, 0};
  return transfer_store_ranges_complete(operation_id, &one, 1);
}

CoreResult transfer_store_ranges_complete(const uint8_t operation_id[16], const TransferRangeEntry* ranges,
                                          size_t count) {
  // One failing range rolls back the whole batch, including ranges already counted in it. A range
  // listed twice counts once, because the second pass sees the state written by the first within
  // the same transaction.
  return ranges_in_tx(operation_id, ranges, count, "range_complete", "range_complete.before_commit",
                      [operation_id](const TransferRangeEntry& range, int64_t now) {
                        g_mutex.assert_held();  // ranges_in_tx calls it under the lock
                        return complete_in_tx(operation_id, range.offset, range.length, now);
                      });
}

// Returns the in-flight ranges of one transfer to state 0 and keeps their retries.
// transfer_store_open instead marks the in-flight ranges of all transfers as interrupted, state 3,
// which is what transfer_store_ranges_interrupted looks for.
CoreResult transfer_store_ranges_reset_inflight(const uint8_t operation_id[16]) {
  if (!operation_id) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  Stmt st("UPDATE ombrix_object_transfer_ranges SET state=0 WHERE operation_id=? AND state=1");
  st.guid(operation_id);
  return st.done() ? RESULT_SUCCESS : RESULT_ERROR;
}

void transfer_store_free_ranges(TransferRangeEntry* list) { free(list); }

// Maintenance ----------------------------------------------------------------------

CoreResult transfer_store_prune(int64_t now, int64_t cutoff, const char* const* keep_parents, size_t keep_count,
                                bool keep_every_owned, int* removed_out) {
  // Works in two phases under one lock: collect the ids to remove, then delete them in a single
  // transaction. `removed_out` stays 0 unless that transaction commits.
  if (!removed_out || (keep_count > 0 && !keep_parents)) return RESULT_INVALID_PARAM;
  *removed_out = 0;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  struct Doomed {
    uint8_t id[16];
  };
  List<Doomed> doomed(8);
  {
    // Two groups qualify: completed uploads and deletions (directions 1 and 3) whose expiry is set
    // and has passed, and cancelled or failed records last updated before `cutoff` whose expiry is
    // unset or has passed. With now = 100, a completed upload with expiry 100 goes and one with
    // 101 stays. Completed downloads are not selected. The casts make the text columns compare as
    // numbers, since as text "9" sorts after "10".
    Stmt st(
        "SELECT t.operation_id, p.parent_task_id FROM ombrix_object_transfers t LEFT JOIN "
        "ombrix_object_transfer_parents p USING(operation_id) WHERE (t.state=8 AND t.direction IN (1,3) AND "
        "CAST(t.expires_at AS INTEGER) > 0  AND CAST(t.expires_at AS INTEGER) <= CAST(?1 AS INTEGER)) OR "
        "(t.state IN (11,12) AND t.updated_at < ?2  AND (t.expires_at IS NULL OR CAST(t.expires_at AS "
        "INTEGER) <= 0       OR CAST(t.expires_at AS INTEGER) <= CAST(?1 AS INTEGER)))");
    // A negative time counts as 0, so no positive expiry has passed and the first group is empty.
    st.u64text(now < 0 ? 0 : (uint64_t)now);
    st.i64(cutoff);
    if (!st.ok) return RESULT_ERROR;
    for (;;) {
      const int step = st.step();
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) {
        doomed.release();
        return RESULT_ERROR;
      }
      // The id is copied as exactly 16 bytes below, so a row with any other key is left in place.
      if (sqlite3_column_type(st, 0) != SQLITE_BLOB || sqlite3_column_bytes(st, 0) != 16) continue;
      const unsigned char* parent = sqlite3_column_text(st, 1);
      if (parent) {
        // Records with a parent link stay when the caller asks to keep all owned ones, or when the
        // parent is named in keep_parents. Null entries in that array are ignored, and the
        // comparison is case sensitive.
        if (keep_every_owned) continue;
        bool keep = false;
        for (size_t i = 0; i < keep_count && !keep; i++) {
          keep = keep_parents[i] && strcmp(keep_parents[i], (const char*)parent) == 0;
        }
        if (keep) continue;
      }
      Doomed* d = doomed.add();
      if (!d) {
        doomed.release();
        return RESULT_MEMORY_ERROR;
      }
      memcpy(d->id, sqlite3_column_blob(st, 0), 16);
    }
  }
  // Returns before a write transaction is opened when there is nothing to remove.
  if (doomed.count == 0) return RESULT_SUCCESS;
  SqlTx tx;
  bool ok = sql_tx_begin(g_db, &tx, "prune") == SQLITE_OK;
  // Ranges and parent links go before the transfer row that their foreign keys refer to.
  const char* const kDeletes[] = {
      "DELETE FROM ombrix_object_transfer_ranges WHERE operation_id=?",
      "DELETE FROM ombrix_object_transfer_parents WHERE operation_id=?",
      "DELETE FROM ombrix_object_transfers WHERE operation_id=?",
  };
  for (size_t i = 0; ok && i < doomed.count; i++) {
    for (const char* sql : kDeletes) {
      Stmt st(sql);
      st.guid(doomed.items[i].id);
      if (!st.done()) {
        ok = false;
        break;
      }
    }
  }
  // Saved here because release() sets the count to 0.
  const int removed = (int)doomed.count;
  doomed.release();
  if (ok && sql_tx_commit(g_db, &tx) == SQLITE_OK) {
    *removed_out = removed;
    return RESULT_SUCCESS;
  }
  sql_tx_rollback(g_db, &tx);
  return RESULT_ERROR;
}

// Restarts a parent's upload under a new transfer id and generation. In one transaction it copies
// the old attempt to a retired record, links that copy to the same parent, resets the original row
// and drops its ranges. Any failing step rolls everything back and leaves the stored rows and
// `record` unchanged.
CoreResult transfer_store_replace_generation(ObjectTransfer* record, const uint8_t new_transfer_id[16],
                                             const uint8_t retired_operation_id[16], uint64_t expected_generation,
                                             uint64_t target_generation) {
  if (!record || !new_transfer_id || !retired_operation_id) return RESULT_INVALID_PARAM;
  // The generation has to move forward: with record->target_generation at 5, an expected 5 and
  // target 6 pass, while a target of 5 is refused.
  if (expected_generation >= target_generation || record->target_generation >= target_generation) {
    return RESULT_INVALID_PARAM;
  }
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  SqlTx tx;
  if (sql_tx_begin(g_db, &tx, "replace_generation") != SQLITE_OK) return RESULT_ERROR;
  // The previous attempt survives as a retired record.
  ObjectTransfer* retired = (ObjectTransfer*)malloc(sizeof *retired);
  bool ok = retired != nullptr;
  if (ok) {
    // The copy keeps all fields of the old attempt except those set below. A completed attempt
    // stays completed; one in any other state becomes cancelled, so transfer_store_list_resumable
    // does not return it.
    memcpy(retired, record, sizeof *retired);
    memcpy(retired->operation_id, retired_operation_id, 16);
    retired->state = record->state == TRANSFER_STATE_COMPLETED ? TRANSFER_STATE_COMPLETED : TRANSFER_STATE_CANCELLED;
    retired->pause_requested = 1;
    str_copy_trunc(retired->error_message, "Retired for parent retry", sizeof retired->error_message);
    // The retired row has to exist before the next statement links it to the parent, or the
    // foreign key would reject the link.
    ok = insert_row(retired) == RESULT_SUCCESS;
    free(retired);
  }
  if (ok) {
    Stmt st(
        "INSERT INTO ombrix_object_transfer_parents SELECT ?,parent_task_id FROM ombrix_object_transfer_parents "
        "WHERE operation_id=?");
    st.guid(retired_operation_id);
    st.guid(record->operation_id);
    // Requires that the original has a parent link. Without one the SELECT yields no row, nothing
    // is inserted and the whole replacement is rolled back.
    ok = st.done() && sqlite3_changes(g_db) == 1;
  }
  // Follows the operation values of an upload: 1 replaces an existing object, 0 creates one, which
  // is the case when no earlier generation is expected.
  const uint8_t operation = expected_generation != 0 ? 1 : 0;
  if (ok) {
    // The WHERE clause also compares the transfer id and target generation in the caller's copy.
    // If the stored row has moved on since that copy was loaded, no row matches and the call fails
    // instead of overwriting newer state.
    Stmt st(
        "UPDATE ombrix_object_transfers SET transfer_id=?,operation=?,expected_generation=?,target_generation=?,"
        "generation='0',completed_bytes='0',accepted_chunk=0,expires_at='0',state=2,last_status=0,retry_count=0 "
        "WHERE operation_id=? AND transfer_id=? AND target_generation=?");
    st.guid(new_transfer_id);
    st.i64(operation);
    st.u64text(expected_generation);
    st.u64text(target_generation);
    st.guid(record->operation_id);
    st.guid(record->transfer_id);
    st.u64text(record->target_generation);
    ok = st.done() && sqlite3_changes(g_db) == 1;
  }
  if (ok) {
    // The old ranges describe progress of the previous transfer id, and completed_bytes was just
    // reset to 0, so they must not survive.
    Stmt st("DELETE FROM ombrix_object_transfer_ranges WHERE operation_id=?");
    st.guid(record->operation_id);
    ok = st.done();
  }
  if (ok && sql_tx_commit(g_db, &tx) == SQLITE_OK) {
    // The caller's record is changed only after the commit, with the same values as the UPDATE, so
    // both agree on success and a failure leaves the record as it was.
    memcpy(record->transfer_id, new_transfer_id, 16);
    record->operation = operation;
    record->expected_generation = expected_generation;
    record->target_generation = target_generation;
    record->generation = 0;
    record->completed_bytes = 0;
    record->accepted_chunk = 0;
    record->expires_at = 0;
    record->state = TRANSFER_STATE_BEGINNING;
    record->last_status = 0;
    record->retry_count = 0;
    return RESULT_SUCCESS;
  }
  sql_tx_rollback(g_db, &tx);
  return RESULT_ERROR;
}

// Speed history --------------------------------------------------------------------

CoreResult transfer_store_speed_record(const ObjectTransfer* record, int64_t bytes, int64_t duration_ms,
                                       int32_t retries) {
  if (!record) return RESULT_INVALID_PARAM;
  // Speed is kept for uploads and downloads; deletions are refused.
  if (record->direction != TRANSFER_DIRECTION_UPLOAD && record->direction != TRANSFER_DIRECTION_DOWNLOAD) {
    return RESULT_INVALID_PARAM;
  }
  uint8_t key[SERVER_SPEED_KEY_SIZE];
  // The key is derived from the record alone, so this is done before taking the mutex.
  if (server_speed_key_for(record, key) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  MutexLock lock(g_mutex);
  if (!g_db) return RESULT_INVALID_PARAM;
  return server_speed_record(g_db, key, record->direction == TRANSFER_DIRECTION_UPLOAD ? 1 : 0, bytes, duration_ms,
                             retries);
}

// Names ----------------------------------------------------------------------------

const char* transfer_state_name(int32_t state) {
  // The position is the numeric state value saved in the database, and the SQL above uses the same
  // numbers: 8 completed, 9 paused, 10 cancelling, 11 cancelled, 12 failed. Reordering would
  // mislabel stored records, and a new name also needs the upper bound below raised.
  static const char* const kNames[] = {"created",    "hashing",     "beginning", "uploading", "committing",
                                       "querying",   "downloading", "verifying", "completed", "paused",
                                       "cancelling", "cancelled",   "failed"};
  return state >= 0 && state <= 12 ? kNames[state] : "unknown";
}

const char* transfer_direction_name(int32_t direction) {
  static const char* const kNames[] = {"upload", "download", "delete"};  // directions 1 to 3
  return direction >= TRANSFER_DIRECTION_UPLOAD && direction <= TRANSFER_DIRECTION_DELETE ? kNames[direction - 1]
                                                                                          : "unknown";
}

#ifdef OMBRIX_FAILPOINTS
void transfer_store_failpoint_arm(const char* name, int hit) { failpoint_arm(&g_failpoint, name, hit); }
#endif
