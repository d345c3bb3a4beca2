/*
 * Keeps a bounded log of transfer timings in SQLite, grouped by a six-byte server key. A transfer
 * record is first turned into a key without range checks; the recording step then validates that
 * key before it touches the database. The insert and the trim after it share one savepoint, so a
 * failure in either undoes both. The table must already exist on the connection, or recording
 * fails.
 */
#include "transfer/speed_history.h"

#include <sqlite3.h>

#include <cstring>

#include "core/endpoint.h"
#include "core/wire_codec.h"
#include "transfer/transfer_store.h"

namespace {

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS ombrix_server_speed(id INTEGER PRIMARY KEY,server BLOB NOT NULL,"
    "upload INTEGER NOT NULL,bytes INTEGER NOT NULL,duration_ms INTEGER NOT NULL,retries INTEGER NOT NULL,"
    "observed_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ombrix_server_speed_recent ON ombrix_server_speed(server,id)";

bool key_valid(const uint8_t* key) {
  if (key[0] == SERVER_SPEED_KIND_NODE) {
    if (key[1] >= ENDPOINT_NODE_COUNT) return false;
    // Rows are matched on the whole blob, so a stray byte here would give one node a second
    // history.
    for (int i = 2; i < SERVER_SPEED_KEY_SIZE; i++) {
      if (key[i]) return false;
    }
    return true;
  }
  if (key[0] == SERVER_SPEED_KIND_SERVER) {
    return key[1] >= SERVER_SPEED_MIN_SERVER_CLASS && key[1] <= SERVER_SPEED_MAX_SERVER_CLASS && be_get32(key + 2) != 0;
  }
  return false;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Runs one statement with the key bound to every parameter and the numbers
// after it; true when it completed.
bool run(sqlite3* db, const char* sql, const uint8_t* key, const int64_t* numbers, int count) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  bool ok = sqlite3_bind_blob(st, 1, key, SERVER_SPEED_KEY_SIZE, SQLITE_TRANSIENT) == SQLITE_OK;
  // ?1 is the key, so numbers[0] goes to ?2; the first failed bind ends the loop and skips the
  // step.
  for (int i = 0; ok && i < count; i++) ok = sqlite3_bind_int64(st, 2 + i, numbers[i]) == SQLITE_OK;
  ok = ok && sqlite3_step(st) == SQLITE_DONE;
  sqlite3_finalize(st);
  return ok;
}

}  // namespace

bool server_speed_schema(sqlite3* db) { return db && exec(db, kSchema); }

CoreResult server_speed_key_for(const ObjectTransfer* record, uint8_t key[SERVER_SPEED_KEY_SIZE]) {
  if (!record || !key) return RESULT_INVALID_PARAM;
  memset(key, 0, SERVER_SPEED_KEY_SIZE);
  if (!record->has_endpoint) {
    key[0] = SERVER_SPEED_KIND_NODE;
    // Copied unchecked: an index of 25 still yields a key here, and server_speed_record refuses
    // it.
    key[1] = record->kaldu_id;
    return RESULT_SUCCESS;
  }
  EndpointTarget t;
  if (endpoint_target_get(&record->endpoint, &t) != RESULT_SUCCESS) return RESULT_INVALID_PARAM;
  if (t.kind == ENDPOINT_KIND_NODE) {
    key[0] = SERVER_SPEED_KIND_NODE;
    key[1] = t.node_index;
  } else {
    key[0] = SERVER_SPEED_KIND_SERVER;
    memcpy(key + 1, t.identity, SERVER_IDENTITY_SIZE);  // class byte, serial big-endian
  }
  return RESULT_SUCCESS;
}

CoreResult server_speed_record(sqlite3* db, const uint8_t key[SERVER_SPEED_KEY_SIZE], int upload, int64_t bytes,
                               int64_t duration_ms, int32_t retries) {
  if (!db || !key || !key_valid(key) || upload < 0 || upload > 1 || bytes <= 0 || duration_ms <= 0) {
    return RESULT_INVALID_PARAM;
  }
  // A savepoint also nests inside a transaction the caller has open, where BEGIN would fail.
  if (!exec(db, "SAVEPOINT server_speed")) return RESULT_ERROR;
  const int64_t values[] = {upload, bytes, duration_ms, retries};
  bool ok = run(db,
                "INSERT INTO ombrix_server_speed(server,upload,bytes,duration_ms,retries,observed_at) "
                "VALUES(?1,?2,?3,?4,?5,strftime('%s','now'))",
                key, values, 4);
  // With 50 rows stored, the insert makes 51 and this deletes the one with the lowest id.
  ok = ok && run(db,
                 "DELETE FROM ombrix_server_speed WHERE server=?1 AND id NOT IN "
                 "(SELECT id FROM ombrix_server_speed WHERE server=?1 ORDER BY id DESC LIMIT 50)",
                 key, nullptr, 0);
  if (ok) return exec(db, "RELEASE server_speed") ? RESULT_SUCCESS : RESULT_ERROR;
  // ROLLBACK TO undoes the changes but keeps the savepoint open; the RELEASE after it removes it,
  // so no transaction lingers.
  exec(db, "ROLLBACK TO server_speed");
  exec(db, "RELEASE server_speed");
  return RESULT_ERROR;
}
