/*
 * Checks the SQLite-backed registry from both sides: through its own calls and through Peek, which
 * reads the same database by path with plain SQL. The fixture starts with no registry open, so a
 * test can first plant a database file and then open it. Endpoints come from two small builders
 * and are written by insert(), which wraps a single row in a lock and a transaction. The tests at
 * the end need no database, since they only call the fingerprint and request id functions.
 */
#include "directory/server_registry_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/mail_address.h"
#include "core/platform.h"
#include "directory/registry_test_support.h"

namespace {

using registry_test::Peek;
using RegistryDb = registry_test::RegistryTest;

// The port follows the index, so index 2 listens on 50002 and two nodes never share a host and
// port pair. The cast holds up to index 15535, which gives 65535.
ServerEndpoint node_endpoint(int index) {
  ServerEndpoint e;
  endpoint_init_node(&e, index, "127.0.0.1", static_cast<uint16_t>(50000 + index));
  return e;
}

// Sets the numeric address by hand, so no host lookup takes place. A failed init is reported with
// its message but does not stop the helper: ASSERT macros need a void function, and this one
// returns a value.
ServerEndpoint server_endpoint(const char* address, const char* host, uint16_t port) {
  ServerEndpoint e;
  char message[128];
  EXPECT_EQ(endpoint_init_server(&e, address, host, port, message, sizeof message), RESULT_SUCCESS) << message;
  endpoint_set_resolved_address(&e, "127.0.0.1");
  return e;
}

// Takes the lock and runs its own transaction, so the tests call it outside their own lock scopes.
// The id starts at 0, which is no valid result here because a fresh registry hands out 1 first.
int64_t insert(const ServerEndpoint& e) {
  int64_t id = 0;
  {
    RegistryLock lock;
    EXPECT_EQ(registry_begin(), RESULT_SUCCESS);
    EXPECT_EQ(registry_server_insert(&e, false, 0, &id), RESULT_SUCCESS);
    EXPECT_EQ(registry_commit(), RESULT_SUCCESS);
  }
  return id;
}

TEST_F(RegistryDb, FreshFileIsPrivateCurrentAndEmpty) {
  open_registry();
  EXPECT_TRUE(registry_is_open());
  EXPECT_EQ(registry_open(dir_.c_str()), RESULT_SUCCESS);  // already open
  struct stat st;
  ASSERT_EQ(stat(db_path_.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  insert(node_endpoint(2));  // makes the WAL file exist
  ASSERT_EQ(stat((db_path_ + "-wal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(meta(REGISTRY_META_SCHEMA_VERSION), REGISTRY_SCHEMA_VERSION);
  // The counter holds the next id, not the last one: the single insert took 1, so 2 is stored.
  EXPECT_EQ(meta(REGISTRY_META_NEXT_SERVER_ID), 2);
  Peek p(db_path_);
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM pragma_table_info('servers') WHERE name LIKE 'reported_%'"), 7);
  EXPECT_EQ(p.dump("PRAGMA journal_mode"), "wal\n");
}

TEST_F(RegistryDb, OpenRefusesBadFolders) {
  EXPECT_EQ(registry_open(""), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_open(nullptr), RESULT_INVALID_PARAM);
  // This folder does not exist either, yet the answer is INVALID_PARAM and not the FILE_ERROR of
  // the missing folder below, so the length is judged on its own.
  std::string long_folder = dir_ + "/" + std::string(500, 'x');
  EXPECT_EQ(registry_open(long_folder.c_str()), RESULT_INVALID_PARAM);
  EXPECT_EQ(registry_open((dir_ + "/missing").c_str()), RESULT_FILE_ERROR);
  EXPECT_FALSE(registry_is_open());
  RegistryOutcome outcome;
  RegistryServerList list;
  EXPECT_EQ(registry_list_servers(false, &list, nullptr, &outcome), RESULT_ERROR);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_OPEN);
  EXPECT_EQ(outcome.retryable, 1);
  EXPECT_STREQ(outcome.message, "The server registry is not open.");
  // A closed registry reads as revision 0, the same number a fresh one counts from, so 0 alone
  // does not tell the two apart.
  EXPECT_EQ(registry_revision_get(), 0);
  EXPECT_EQ(registry_set_read_only(true), RESULT_ERROR);
}

TEST_F(RegistryDb, VersionTwoFileIsUpgradedOnceKeepingItsRows) {
  registry_test::load_sql_fixture(db_path_, "server_registry_v2.sql");
  // Opens the mode up on purpose, so that 0600 after opening can only come from the registry.
  chmod(db_path_.c_str(), 0644);
  open_registry();
  struct stat st;
  ASSERT_EQ(stat(db_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // an accepted file is made private
  EXPECT_EQ(meta(REGISTRY_META_SCHEMA_VERSION), 3);
  EXPECT_EQ(meta(REGISTRY_META_NEXT_SERVER_ID), 4);
  EXPECT_EQ(registry_revision_get(), 9);

  RegistryServer server;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_get_server(2, &server, &outcome), RESULT_SUCCESS);
  EXPECT_STREQ(server.endpoint.address, "1.44@kilo");
  EXPECT_EQ(server.endpoint.identity[0], 2);
  // 0x2C is 44, the number after the dot in 1.44@kilo.
  EXPECT_EQ(server.endpoint.cs_id[4], 0x2C);
  EXPECT_EQ(server.revision, 4);
  EXPECT_EQ(server.has_last_success, 1);
  EXPECT_STREQ(server.last_success.host, "localhost");
  EXPECT_EQ(server.last_success.port, 7000);
  // A row carried over from version 2 has no directory report: the flag reads 0 and the text is
  // empty.
  EXPECT_EQ(server.reported_present, 0);
  EXPECT_STREQ(server.reported_jurisdiction, "");

  RegistryRequestEntry entry;
  ASSERT_EQ(registry_request_lookup_locked("old-add-2", &entry), RESULT_SUCCESS);
  EXPECT_EQ(entry.found, 1);
  EXPECT_EQ(entry.server_id, 2);

  // The next server takes id 4: id 3 was used by a deleted row.
  EXPECT_EQ(insert(server_endpoint("9@byte", "127.0.0.1", 7100)), 4);
  registry_close();

  // A second open of the upgraded file writes nothing.
  const std::string before = test_read_file(db_path_);
  open_registry();
  // Closing comes before the comparison because in WAL mode new pages can wait in the -wal file;
  // closing the last connection moves them into the main file, where a stray write would show.
  registry_close();
  EXPECT_EQ(test_read_file(db_path_), before);
  Peek p(db_path_);
  EXPECT_EQ(p.integer("SELECT COUNT(*) FROM pragma_table_info('servers') WHERE name LIKE 'reported_%'"), 7);
}

TEST_F(RegistryDb, NewerOrForeignFilesAreRefusedUntouched) {
  struct Case {
    const char* name;
    std::string content;  // empty: the version 4 fixture
  };
  const Case cases[] = {
      {"version 4", ""},
      {"not a database", std::string("this is not a registry\n") + std::string(4096, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the file the case before it left behind.
    std::filesystem::remove(db_path_);
    if (c.content.empty()) {
      registry_test::load_sql_fixture(db_path_, "server_registry_v4.sql");
    } else {
      ASSERT_TRUE(test_write_file(db_path_, c.content));
    }
    chmod(db_path_.c_str(), 0644);
    const std::string before = test_read_file(db_path_);
    EXPECT_EQ(registry_open(dir_.c_str()), RESULT_FILE_ERROR);
    EXPECT_FALSE(registry_is_open());
    // Compares the whole content, so even a rewritten version number or header would fail the
    // test.
    EXPECT_EQ(test_read_file(db_path_), before);
    struct stat st;
    ASSERT_EQ(stat(db_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);  // not even its mode changed
  }
}

TEST_F(RegistryDb, IdsAreNeverReusedAndALaggingCounterIsSkipped) {
  open_registry();
  EXPECT_EQ(insert(node_endpoint(1)), 1);
  EXPECT_EQ(insert(node_endpoint(2)), 2);
  {
    RegistryLock lock;
    RegistryStatement s("DELETE FROM servers WHERE server_id=2");
    EXPECT_TRUE(s.step_done());
  }
  // The table's highest id is now 1, so counting on from the rows would give 2 again. Getting 3
  // shows that the stored counter decides.
  EXPECT_EQ(insert(node_endpoint(3)), 3);

  // An older file whose counter was lost: ids continue after the table's.
  {
    RegistryLock lock;
    EXPECT_EQ(registry_meta_set(REGISTRY_META_NEXT_SERVER_ID, 1), RESULT_SUCCESS);
  }
  EXPECT_EQ(insert(node_endpoint(4)), 4);
  // The insert also brings the counter forward: it was set back to 1, the highest row was 3, the
  // new row took 4, and 5 is stored.
  EXPECT_EQ(meta(REGISTRY_META_NEXT_SERVER_ID), 5);
}

TEST_F(RegistryDb, RetiredRowsDoNotBlockTheSameEndpoint) {
  open_registry();
  const ServerEndpoint e = server_endpoint("1.44@kilo", "localhost", 7000);
  int64_t first = insert(e);
  {
    RegistryLock lock;
    int64_t found = 0;
    EXPECT_EQ(registry_find_server(&e, &found), RESULT_SUCCESS);
    EXPECT_EQ(found, first);
    int64_t id = 0;
    ASSERT_EQ(registry_begin(), RESULT_SUCCESS);
    EXPECT_EQ(registry_server_insert(&e, false, 0, &id), RESULT_ERROR);  // live duplicate: unique index
    // The failed insert leaves the transaction open. Ending it here lets the UPDATE below commit
    // by itself and lets the later insert() begin its own transaction.
    registry_rollback();
    RegistryStatement s("UPDATE servers SET retired=1 WHERE server_id=?1");
    s.bind_int(1, first);
    EXPECT_TRUE(s.step_done());
    EXPECT_EQ(registry_find_server(&e, &found), RESULT_SUCCESS);
    // Finding nothing is a success with id 0, so callers must look at the id and not only at the
    // result code.
    EXPECT_EQ(found, 0);
  }

  int64_t second = insert(e);
  EXPECT_GT(second, first);

  RegistryServerList live, all;
  RegistryOutcome outcome;
  ASSERT_EQ(registry_list_servers(false, &live, nullptr, &outcome), RESULT_SUCCESS);
  ASSERT_EQ(registry_list_servers(true, &all, nullptr, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(live.count, 1);
  EXPECT_EQ(all.count, 2);
  // Rows come in id order, so the retired older row is first and its live replacement second.
  EXPECT_EQ(all.items[0].retired, 1);
  EXPECT_EQ(all.items[1].retired, 0);
  registry_server_list_free(&live);
  registry_server_list_free(&all);
}

TEST_F(RegistryDb, ListingStopsAt512RowsAndReportsTheTotal) {
  open_registry();
  {
    RegistryLock lock;
    ASSERT_EQ(registry_begin(), RESULT_SUCCESS);
    for (int i = 0; i < 600; i++) {
      char address[MAIL_ADDRESS_SIZE];
      // Host and port are the same for all 600 rows, so the number i + 1 in the address is what
      // keeps them clear of the unique index.
      mail_address_format(static_cast<uint32_t>(i + 1), 1, address);
      ServerEndpoint e = server_endpoint(address, "127.0.0.1", 7000);
      ASSERT_EQ(registry_server_insert(&e, false, 0, nullptr), RESULT_SUCCESS);
    }
    // Inserting a row does not raise the registry revision by itself: after 600 inserts and this
    // one call the list reports 1.
    ASSERT_EQ(registry_bump_revision(nullptr), RESULT_SUCCESS);
    ASSERT_EQ(registry_commit(), RESULT_SUCCESS);
  }

  RegistryServerList list;
  RegistryOutcome outcome;
  // Filled with 9 so that an expected 0 proves the byte was written and not just left alone.
  uint8_t capabilities[3] = {9, 9, 9};
  ASSERT_EQ(registry_list_servers(false, &list, capabilities, &outcome), RESULT_SUCCESS);
  EXPECT_EQ(list.count, 512);
  EXPECT_EQ(list.total, 600);
  EXPECT_EQ(list.registry_revision, 1);
  EXPECT_EQ(list.items[0].server_id, 1);
  EXPECT_EQ(list.items[511].server_id, 512);
  EXPECT_EQ(capabilities[0], 1);
  EXPECT_EQ(capabilities[1], 0);
  EXPECT_EQ(capabilities[2], 1);
  registry_server_list_free(&list);
  EXPECT_EQ(list.items, nullptr);
}

TEST_F(RegistryDb, ReadOnlyModeRefusesWrites) {
  open_registry();
  ASSERT_EQ(registry_set_read_only(true), RESULT_SUCCESS);
  {
    RegistryLock lock;
    // The same write is tried in both modes, so only the mode can account for the different
    // answers.
    EXPECT_EQ(registry_meta_set(REGISTRY_META_REGISTRY_REVISION, 5), RESULT_ERROR);
  }
  ASSERT_EQ(registry_set_read_only(false), RESULT_SUCCESS);
  {
    RegistryLock lock;
    EXPECT_EQ(registry_meta_set(REGISTRY_META_REGISTRY_REVISION, 5), RESULT_SUCCESS);
  }
  EXPECT_EQ(registry_revision_get(), 5);
}

TEST_F(RegistryDb, GetServerAnswersNotListedForUnknownIds) {
  open_registry();
  RegistryServer server;
  RegistryOutcome outcome;
  EXPECT_EQ(registry_get_server(77, &server, &outcome), RESULT_NOT_FOUND);
  EXPECT_EQ(outcome.reason, REGISTRY_REASON_NOT_LISTED);
  EXPECT_EQ(outcome.retryable, 0);
  EXPECT_STREQ(outcome.message, "That server is not in your list.");
}

TEST(RegistryFingerprint, EveryFieldAndItsOrderCounts) {
  // Each step takes the hash so far and returns the next one, starting from the operation number,
  // so both the values and their order shape the result.
  auto add = [](uint32_t op, const char* address, const char* host, uint64_t port) {
    uint64_t h = registry_fingerprint_start(op);
    h = registry_fingerprint_text(h, address);
    h = registry_fingerprint_text(h, host);
    return registry_fingerprint_u64(h, port);
  };
  const uint64_t base = add(1, "1@bit", "localhost", 7000);
  EXPECT_EQ(base, add(1, "1@bit", "localhost", 7000));
  EXPECT_NE(base, add(2, "1@bit", "localhost", 7000));
  EXPECT_NE(base, add(1, "2@bit", "localhost", 7000));
  EXPECT_NE(base, add(1, "1@bit", "localhosT", 7000));
  EXPECT_NE(base, add(1, "1@bit", "localhost", 7001));
  // 7000 is 0x1B58; shifted by 32 bits it keeps the same two bytes but in the upper half, so a
  // byte's position must count as well as its value.
  EXPECT_NE(base, add(1, "1@bit", "localhost", 7000ull << 32));
}

TEST(RegistryRequestId, OneTo63Bytes) {
  EXPECT_FALSE(registry_request_id_valid(nullptr));
  EXPECT_FALSE(registry_request_id_valid(""));
  EXPECT_TRUE(registry_request_id_valid("a"));
  EXPECT_TRUE(registry_request_id_valid(std::string(63, 'r').c_str()));
  // 63 bytes is the longest id accepted; one more is refused and not cut short.
  EXPECT_FALSE(registry_request_id_valid(std::string(64, 'r').c_str()));
}

}  // namespace
