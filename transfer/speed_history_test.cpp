// The server speed history, through the transfer store (as the workers record
// it) and directly on a connection.
#include "transfer/speed_history.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/platform.h"
#include "testing/fs_test_support.h"
#include "transfer/transfer_store.h"

namespace {

class Speed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    ASSERT_EQ(transfer_store_open(db_.c_str()), RESULT_SUCCESS);
  }
  void TearDown() override { transfer_store_close(); }
  // Rows of a server key, oldest first: bytes of each.
  std::vector<int64_t> bytes_of(const uint8_t key[6]) {
    sqlite3* db = nullptr;
    sqlite3_open(db_.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::vector<int64_t> out;
    sqlite3_prepare_v2(db, "SELECT bytes FROM ombrix_server_speed WHERE server=? ORDER BY id", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, key, 6, SQLITE_STATIC);
    while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  TestDir tmp_{"speed"};  // removed after TearDown
  const std::string db_ = tmp_.file("ombrix.db");
};

std::unique_ptr<ObjectTransfer> record(int32_t direction, uint8_t node) {
  auto r = std::make_unique<ObjectTransfer>();
  memset(r.get(), 0, sizeof *r);
  r->direction = direction;
  r->kaldu_id = node;
  return r;
}

TEST_F(Speed, KeepsTheFiftyNewestPerServer) {
  auto a = record(TRANSFER_DIRECTION_UPLOAD, 3);
  auto b = record(TRANSFER_DIRECTION_DOWNLOAD, 4);
  ASSERT_EQ(transfer_store_speed_record(b.get(), 7, 1, 0), RESULT_SUCCESS);
  for (int i = 1; i <= 51; i++) {
    // Uploads and downloads of one server count together.
    a->direction = i % 2 ? TRANSFER_DIRECTION_UPLOAD : TRANSFER_DIRECTION_DOWNLOAD;
    ASSERT_EQ(transfer_store_speed_record(a.get(), i, 10, 0), RESULT_SUCCESS);
  }
  const uint8_t key_a[6] = {0, 3, 0, 0, 0, 0};
  const std::vector<int64_t> kept = bytes_of(key_a);
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), 2);  // the first observation went
  EXPECT_EQ(kept.back(), 51);
  const uint8_t key_b[6] = {0, 4, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(key_b), std::vector<int64_t>{7});  // other servers untouched
}

TEST_F(Speed, KeysAndRefusals) {
  // A download without endpoint counts under its node; a deletion is refused.
  auto d = record(TRANSFER_DIRECTION_DOWNLOAD, 24);
  ASSERT_EQ(transfer_store_speed_record(d.get(), 100, 20, 1), RESULT_SUCCESS);
  const uint8_t node24[6] = {0, 24, 0, 0, 0, 0};
  EXPECT_EQ(bytes_of(node24), std::vector<int64_t>{100});
  auto del = record(TRANSFER_DIRECTION_DELETE, 1);
  EXPECT_EQ(transfer_store_speed_record(del.get(), 100, 20, 0), RESULT_INVALID_PARAM);
  auto far = record(TRANSFER_DIRECTION_UPLOAD, 25);
  EXPECT_EQ(transfer_store_speed_record(far.get(), 100, 20, 0), RESULT_INVALID_PARAM);

  // An independent server: its class byte and serial. Class 5 is recorded.
  auto s = record(TRANSFER_DIRECTION_UPLOAD, 255);
  s->has_endpoint = 1;
  char msg[128];
  ASSERT_EQ(endpoint_init_server(&s->endpoint, "1.2.3@epic", "cs.test", 9000, msg, sizeof msg), RESULT_SUCCESS);
  ASSERT_EQ(endpoint_set_resolved_address(&s->endpoint, "127.0.0.2"), RESULT_SUCCESS);
  uint8_t key[6];
  ASSERT_EQ(server_speed_key_for(s.get(), key), RESULT_SUCCESS);
  EXPECT_EQ(key[0], 1);
  EXPECT_EQ(key[1], 5);
  EXPECT_EQ((uint32_t)key[2] << 24 | (uint32_t)key[3] << 16 | (uint32_t)key[4] << 8 | key[5], 0x010203u);
  ASSERT_EQ(transfer_store_speed_record(s.get(), 4096, 8, 0), RESULT_SUCCESS);
  EXPECT_EQ(bytes_of(key), std::vector<int64_t>{4096});
  // The same server of class 2 cannot be recorded; nor 0 bytes or 0 ms.
  ASSERT_EQ(endpoint_set_identity(&s->endpoint, 2, 0x010203), RESULT_SUCCESS);
  EXPECT_EQ(transfer_store_speed_record(s.get(), 4096, 8, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(transfer_store_speed_record(d.get(), 0, 8, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(transfer_store_speed_record(d.get(), 8, 0, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(bytes_of(node24), std::vector<int64_t>{100});  // nothing written
}

TEST(SpeedDirect, RulesOnAPlainConnection) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  ASSERT_TRUE(server_speed_schema(db));
  ASSERT_TRUE(server_speed_schema(db));  // idempotent
  const uint8_t node[6] = {0, 0, 0, 0, 0, 0};
  const uint8_t server[6] = {1, 3, 0, 0, 0, 9};
  const uint8_t bad[][6] = {{2, 0, 0, 0, 0, 0}, {0, 25, 0, 0, 0, 0}, {0, 1, 0, 0, 0, 1},
                            {1, 2, 0, 0, 0, 9}, {1, 6, 0, 0, 0, 9},  {1, 4, 0, 0, 0, 0}};
  EXPECT_EQ(server_speed_record(db, node, 1, 10, 10, 0), RESULT_SUCCESS);
  EXPECT_EQ(server_speed_record(db, server, 0, 10, 10, 3), RESULT_SUCCESS);
  for (const auto& k : bad) EXPECT_EQ(server_speed_record(db, k, 1, 10, 10, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(server_speed_record(db, node, 2, 10, 10, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(server_speed_record(db, node, 1, -1, 10, 0), RESULT_INVALID_PARAM);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*), MIN(observed_at) > 0 FROM ombrix_server_speed", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 2);
  EXPECT_EQ(sqlite3_column_int(st, 1), 1);  // the database stamps the time
  sqlite3_finalize(st);
  // A broken database: the record fails whole and leaves no savepoint behind.
  sqlite3_exec(db, "DROP TABLE ombrix_server_speed", nullptr, nullptr, nullptr);
  EXPECT_EQ(server_speed_record(db, node, 1, 10, 10, 0), RESULT_ERROR);
  EXPECT_TRUE(sqlite3_get_autocommit(db));
  sqlite3_close(db);
}

}  // namespace
