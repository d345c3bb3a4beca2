// libFuzzer target: the transfer store's row readers on a damaged database.
// The store holds one transfer and two ranges; the input rewrites their
// columns before they are read back. Input: a run of edits, each one byte
// choosing the column (mod the columns of both tables), one byte choosing the
// kind (mod 4: NULL, integer, text, blob), one length byte, then that many
// bytes. The store lives in a private scratch folder.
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

sqlite3* g_raw = nullptr;
std::vector<Column> g_columns;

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

// A fresh, valid transfer with two ranges.
void reset_rows() {
  static sqlite3_stmt* const clear_ranges = prepared("DELETE FROM ombrix_object_transfer_ranges");
  static sqlite3_stmt* const clear_transfers = prepared("DELETE FROM ombrix_object_transfers");
  run(clear_ranges);
  run(clear_transfers);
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
    const std::string sql = "UPDATE " + c.table + " SET \"" + c.name + "\"=?";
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
  sqlite3_step(st);  // a NOT NULL or type refusal leaves the row as it was
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_logs();
  const std::string path = fuzz_scratch::path("transfers.db");
  if (transfer_store_open(path.c_str()) != RESULT_SUCCESS) abort();
  if (sqlite3_open(path.c_str(), &g_raw) != SQLITE_OK) abort();
  sqlite3_busy_timeout(g_raw, 5000);
  sqlite3_exec(g_raw, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);  // the damage needs no durability
  list_columns("ombrix_object_transfers");
  list_columns("ombrix_object_transfer_ranges");
  if (g_columns.empty()) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reset_rows();
  // All edits in one write: a refused edit undoes only itself.
  static sqlite3_stmt* const begin = prepared("BEGIN");
  static sqlite3_stmt* const commit = prepared("COMMIT");
  run(begin);
  size_t at = 0;
  while (at + 3 <= size) {
    Column& c = g_columns[data[at] % g_columns.size()];
    const uint8_t kind = data[at + 1];
    const size_t length = std::min<size_t>(data[at + 2], size - at - 3);
    apply_edit(c, kind, data + at + 3, length);
    at += 3 + length;
  }
  run(commit);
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
