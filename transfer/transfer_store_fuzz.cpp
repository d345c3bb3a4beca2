// libFuzzer target: the transfer store's row readers on a damaged database.
// The store holds one transfer and two ranges; the input rewrites their
// columns before they are read back. Input: a run of edits, each one byte
// choosing the column (mod the columns of both tables), one byte choosing the
// kind (mod 4: NULL, integer, text, blob), one length byte, then that many
// bytes. The store lives in a private scratch folder; the edits go through
// the store's own connection (a second connection's writes would make the
// store drop and reload its page cache on every input).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fuzz_test_support.h"
#include "transfer/transfer_store.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

const uint8_t kOperation[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

struct Column {
  std::string table;
  std::string name;
  sqlite3_stmt* update = nullptr;  // prepared once: a prepare per edit cost more than the reads
};

sqlite3* g_raw = nullptr;  // the store's connection, caught as it opens
std::vector<Column> g_columns;

// Runs for every connection opened while registered: keeps the last one.
int catch_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  g_raw = db;
  return SQLITE_OK;
}

void list_columns(const char* table) {
  sqlite3_stmt* st = nullptr;
  const std::string sql = std::string("PRAGMA table_info(") + table + ")";
  if (sqlite3_prepare_v2(g_raw, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) abort();
  while (sqlite3_step(st) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
    if (name != "operation_id") g_columns.push_back({table, name});
  }
  sqlite3_finalize(st);
}

sqlite3_stmt* prepared(const char* sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(g_raw, sql, -1, &st, nullptr) != SQLITE_OK) abort();
  return st;
}

void run(sqlite3_stmt* st) {
  sqlite3_step(st);
  sqlite3_reset(st);
}

sqlite3_stmt* begin_statement() {
  static sqlite3_stmt* const st = prepared("BEGIN");
  return st;
}

sqlite3_stmt* commit_statement() {
  static sqlite3_stmt* const st = prepared("COMMIT");
  return st;
}

// A fresh, valid transfer with two ranges.
void reset_rows() {
  static sqlite3_stmt* const clear_ranges = prepared("DELETE FROM ombrix_object_transfer_ranges");
  static sqlite3_stmt* const clear_transfers = prepared("DELETE FROM ombrix_object_transfers");
  run(begin_statement());  // one write for both
  run(clear_ranges);
  run(clear_transfers);
  run(commit_statement());
  ObjectTransfer t;
  memset(&t, 0, sizeof t);
  memcpy(t.operation_id, kOperation, 16);
  t.direction = TRANSFER_DIRECTION_DOWNLOAD;
  t.state = TRANSFER_STATE_DOWNLOADING;
  t.kaldu_id = 3;
  t.object_id[0] = 9;
  t.total_size = 4096;
  t.max_parallel = 2;
  check(transfer_store_insert(&t) == RESULT_SUCCESS);
  const TransferRangeEntry ranges[2] = {{0, 2048, 0, 0}, {2048, 2048, 0, 0}};
  check(transfer_store_ranges_replace(kOperation, ranges, 2, 0) == RESULT_SUCCESS);
}

void apply_edit(Column& c, uint8_t kind, const uint8_t* bytes, size_t length) {
  if (c.update == nullptr) {
    // OR IGNORE: a row the value breaks a rule of keeps its old value, and
    // SQLite needs no statement journal (a 64 KiB buffer per edit) to undo
    // the other rows of the statement.
    const std::string sql = "UPDATE OR IGNORE " + c.table + " SET \"" + c.name + "\"=?";
    if (sqlite3_prepare_v2(g_raw, sql.c_str(), -1, &c.update, nullptr) != SQLITE_OK) return;
  }
  sqlite3_stmt* st = c.update;
  switch (kind % 4) {
    case 0:
      sqlite3_bind_null(st, 1);
      break;
    case 1: {
      int64_t v = 0;
      for (size_t i = 0; i < length && i < 8; i++) v = (int64_t)(((uint64_t)v << 8) | bytes[i]);
      sqlite3_bind_int64(st, 1, v);
      break;
    }
    case 2:
      sqlite3_bind_text(st, 1, reinterpret_cast<const char*>(bytes), (int)length, SQLITE_TRANSIENT);
      break;
    default:
      sqlite3_bind_blob(st, 1, length ? bytes : reinterpret_cast<const uint8_t*>(""), (int)length, SQLITE_TRANSIENT);
      break;
  }
  sqlite3_step(st);  // a refused value leaves the row as it was
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

}  // namespace

// A 32 MiB quarantine rather than 256 MiB: an input allocates and frees
// about 100 KiB inside SQLite, so with the default the first ~2,500 inputs
// of a run each fault in fresh pages, which cost more than the input itself.
// 32 MiB still keeps the frees of the last few hundred inputs poisoned. An
// ASAN_OPTIONS setting overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=32"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_logs();
  const std::string path = fuzz_scratch::path("transfers.db");
  using Entry = void (*)();
  sqlite3_auto_extension(reinterpret_cast<Entry>(catch_connection));
  if (transfer_store_open(path.c_str()) != RESULT_SUCCESS) abort();
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(catch_connection));
  const char* opened = g_raw != nullptr ? sqlite3_db_filename(g_raw, "main") : nullptr;
  if (opened == nullptr || std::string(opened).find("transfers.db") == std::string::npos) abort();
  list_columns("ombrix_object_transfers");
  list_columns("ombrix_object_transfer_ranges");
  if (g_columns.empty()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_rows();
  // All edits in one write: a refused edit leaves its rows as they were.
  run(begin_statement());
  size_t at = 0;
  while (at + 3 <= size) {
    Column& c = g_columns[data[at] % g_columns.size()];
    const uint8_t kind = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    apply_edit(c, kind, data + at + 3, length);
    at += 3 + length;
  }
  run(commit_statement());
  ObjectTransfer t;
  if (transfer_store_load(kOperation, &t) == RESULT_SUCCESS) {
    check(memchr(t.locker_key, 0, sizeof t.locker_key) != nullptr);
    check(memchr(t.task_id, 0, sizeof t.task_id) != nullptr);
    check(memchr(t.error_message, 0, sizeof t.error_message) != nullptr);
    check(memchr(t.source_path, 0, sizeof t.source_path) != nullptr);
  }
  ObjectTransfer* list = nullptr;
  size_t count = 0;
  if (transfer_store_list_resumable(&list, &count) == RESULT_SUCCESS) check(count <= 1);
  transfer_store_free_list(list);
  TransferRangeEntry* ranges = nullptr;
  count = 0;
  transfer_store_ranges_unfinished(kOperation, &ranges, &count);
  check(count <= 2);
  transfer_store_free_ranges(ranges);
  ranges = nullptr;
  count = 0;
  transfer_store_ranges_interrupted(kOperation, &ranges, &count);
  check(count <= 2);
  transfer_store_free_ranges(ranges);
  return 0;
}
