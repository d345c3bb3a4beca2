// The debt kinds of the in-process server handler (20 list, 21 abandon) on a
// real hosting.sqlite in a scratch data folder, with a registered Mail
// wallet where an identity's coin may turn up again. The core is not
// started: the debt needs only the data folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bindings/inproc_adapters.h"
#include "bindings/inproc_server.h"
#include "bindings/server_debt_test_support.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/sql.h"
#include "desktop_api/desktop_api_context.h"
#include "hosting/directory_debt.h"
#include "hosting/hosting_state.h"
#include "hosting/identity_keys.h"
#include "hosting/update_maintenance.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr char kNotAbandoned[] =
    "Debt was not abandoned: identity is not pending, storage failed, or a directory request is running. Refresh "
    "and retry.";
constexpr char kUnreadable[] = "The withdrawal records in hosting.sqlite could not be read.";
constexpr char kNoDataFolder[] = "The Ombrix data folder could not be found.";
constexpr int kChildWaitMs = 60000;

// Replaces the coin lookup and always answers -1, the value abandon_one turns into
// SERVER_DEBT_COIN_UNKNOWN.
int cannot_tell(const char*, int32_t, uint32_t) { return -1; }

// Holds the directory-job lock of the folder args[0] until the file args[1]
// appears (at most a minute).
TEST_CHILD(DebtLockHolder) {
  // The exit code tells the parent what went wrong: 2 for wrong arguments, 3 for a lock already
  // taken, 4 for no release in time, 0 for a clean run.
  if (args.size() != 2) return 2;
  const int lock = hosting_hyl_lock_try(args[0].c_str());
  if (lock == 0) {
    fprintf(stderr, "the lock of %s was not free\n", args[0].c_str());
    return 3;
  }
  // Signalled only once the lock is held, so the parent's request is certain to meet it.
  test_child_ready();
  bool released = false;
  // 60000 / 10 gives 6000 rounds of 10 ms, the minute the child waits at most.
  for (int i = 0; i < kChildWaitMs / 10 && !released; i++) {
    // An empty read means not yet released, so the parent has to write some content and not just
    // create the file.
    released = !test_read_file(args[1]).empty();
    if (!released) platform_sleep_ms(10);
  }
  hosting_hyl_lock_release(lock);
  if (!released) fprintf(stderr, "no release file %s within %d ms\n", args[1].c_str(), kChildWaitMs);
  return released ? 0 : 4;
}

// Drives the debt kinds through the installed server_handler, as a caller of the core operations
// would. The data folder, the desktop context and the SQL helpers come from ServerDebtFolder, and
// one reply object is reused by all calls of a test.
class InprocServerDebt : public ::testing::Test, protected ServerDebtFolder {
 protected:
  InprocServerDebt() : ServerDebtFolder("inproc_debt") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(debt_folder_make());
    // The null operations go in first and the handler is installed over them; in the other order
    // they would replace it.
    null_core_ops_init(&ops_);
    inproc_server_handler_install(&ops_, desktop_.get());
    ASSERT_NE(nullptr, ops_.server_handler);
    reply_ = std::make_unique<ServerOpReply>();
  }
  void TearDown() override { debt_folder_forget(); }

  // An owed withdrawal of dn.sn, nodes 0..2 confirmed, its wallets the data
  // folder.
  void owe(int32_t dn, uint32_t sn) {
    // cleared is a bit mask of confirmed nodes: 7 is binary 111, nodes 0, 1 and 2. The attempts,
    // retry time and error text are fixed here so that the list test can compare them.
    exec("INSERT INTO directory_debt(dn,sn,wallets,pending,cleared,attempts,retry,last_error) VALUES(" +
         std::to_string(dn) + "," + std::to_string(sn) + ",'" + data_ + "',1,7,3,1700000000,'node 4 timed out')");
  }

  CoreCode list() {
    ServerOpRequest request{};
    request.kind = SERVER_DEBT_KIND_LIST;
    return ops_.server_handler(ops_.server_context, &request, reply_.get());
  }
  // Sends one abandon request whose targets all name the data folder as the place to look for the
  // coin. The target array is filled without a bound check, so callers must stay within
  // SERVER_DEBT_ROWS_MAX.
  CoreCode abandon(const std::vector<std::pair<int32_t, uint32_t>>& targets) {
    auto request = std::make_unique<ServerOpRequest>();
    request->kind = SERVER_DEBT_KIND_ABANDON;
    for (const auto& [dn, sn] : targets) {
      ServerDebtTarget& t = request->debt_targets[request->debt_count++];
      t.dn = dn;
      t.sn = sn;
      snprintf(t.wallets, sizeof t.wallets, "%s", data_.c_str());
    }
    return ops_.server_handler(ops_.server_context, request.get(), reply_.get());
  }
  const ServerDebtSection& debt() { return reply_->debt; }

  CoreOps ops_{};
  std::unique_ptr<ServerOpReply> reply_;
};

TEST_F(InprocServerDebt, ListShowsSixteenOfSeventeenWithTheirLocks) {
  // Seventeen is one more than the list shows. read_debt asks for up to 17 rows, gets them all,
  // and so sets truncated and cuts the count to 16.
  for (uint32_t sn = 1; sn <= 17; sn++) owe(4, 1000 + sn);
  // Serials 1002 and 1003 land in rows 1 and 2, since the rows are expected in serial order; the
  // first row stays free of both marks.
  current_identity(4, 1002);
  coin_to_mail(4, 1003);

  ASSERT_EQ(CORE_CODE_DONE, list()) << reply_->message;
  EXPECT_EQ(1, debt().present);
  EXPECT_EQ(0, debt().read_failed);
  EXPECT_EQ(1, debt().truncated);
  ASSERT_EQ(16, debt().count);
  EXPECT_EQ(0, debt().outcome_count);
  const ServerDebtRow& first = debt().rows[0];
  EXPECT_EQ(4, first.dn);
  EXPECT_EQ(1001u, first.sn);
  // The 3 nodes set in the mask 7 are confirmed, which leaves 22 of 25 still owing.
  EXPECT_EQ(22, first.nodes_pending);
  EXPECT_EQ(3, first.attempts);
  EXPECT_EQ(1700000000, first.retry_at);
  EXPECT_STREQ(data_.c_str(), first.wallets);
  EXPECT_STREQ("node 4 timed out", first.last_error);
  EXPECT_EQ(0, first.is_current);
  EXPECT_EQ(0, first.coin_present);
  EXPECT_EQ(1, debt().rows[1].is_current);
  EXPECT_EQ(1, debt().rows[2].coin_present);
  // Serial 1017 is the row cut off.
  EXPECT_EQ(1016u, debt().rows[15].sn);
  EXPECT_EQ(0, debt().audit_count);
  // The core was never started: the debt needs only the data folder.
  EXPECT_EQ(0u, desktop_->ready);
}

// Every way an abandonment ends, in one request, then the list as it now
// stands.
TEST_F(InprocServerDebt, AbandonSaysWhatBecameOfEachIdentity) {
  owe(3, 11);  // abandoned
  owe(3, 12);  // its coin came back
  owe(3, 13);  // stays owed; 3.99 owes nothing, which the hosting side refuses
  coin_to_mail(3, 12);

  // CORE_CODE_DONE although two of the three targets are not abandoned: the result of each target
  // is in its own outcome, in the order of the request.
  ASSERT_EQ(CORE_CODE_DONE, abandon({{3, 11}, {3, 12}, {3, 99}})) << reply_->message;
  ASSERT_EQ(3, debt().outcome_count);
  EXPECT_EQ(SERVER_DEBT_ABANDONED, debt().outcomes[0].outcome);
  EXPECT_EQ(11u, debt().outcomes[0].sn);
  EXPECT_EQ(SERVER_DEBT_COIN_PRESENT, debt().outcomes[1].outcome);
  // 3.99 has no coin in the wallet, so it passes the coin check and the refusal comes from
  // hosting_debt_abandon.
  EXPECT_EQ(SERVER_DEBT_REFUSED, debt().outcomes[2].outcome);
  EXPECT_STREQ(kNotAbandoned, debt().outcomes[2].message);
  EXPECT_EQ(0, scalar("SELECT count(*) FROM directory_debt WHERE sn=11"));
  // A coin that is present ends abandon_one before the hosting call, so the debt row survives.
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt WHERE sn=12"));
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_abandon_audit WHERE dn=3 AND sn=11 AND origin='GUI'"));
  // The list after the abandonment.
  ASSERT_EQ(2, debt().count);
  // The list is read after the targets are handled, so 3.11 is already gone from it.
  EXPECT_EQ(12u, debt().rows[0].sn);
  EXPECT_EQ(13u, debt().rows[1].sn);
  ASSERT_EQ(1, debt().audit_count);
  EXPECT_EQ(11u, debt().audit[0].sn);
  EXPECT_STREQ("GUI", debt().audit[0].origin);

  // A wallet that cannot be checked is no proof of a lost coin.
  hosting_identity_coin_present_hook_set(cannot_tell);
  // The code is stored and checked only after the hook is removed; an assertion that returned
  // early would leave the hook set for later tests.
  const CoreCode unknown = abandon({{3, 13}});
  hosting_identity_coin_present_hook_set(nullptr);
  ASSERT_EQ(CORE_CODE_DONE, unknown);
  ASSERT_EQ(1, debt().outcome_count);
  EXPECT_EQ(SERVER_DEBT_COIN_UNKNOWN, debt().outcomes[0].outcome);
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt WHERE sn=13"));

  // No targets: only the list.
  ASSERT_EQ(CORE_CODE_DONE, abandon({}));
  EXPECT_EQ(0, debt().outcome_count);
  EXPECT_EQ(2, debt().count);
}

TEST_F(InprocServerDebt, AbandonWhileAnotherProcessHoldsTheDirectoryLockIsRefused) {
  // The debt itself could be abandoned and its coin is absent, so the held lock is what causes the
  // refusal.
  owe(4, 21);
  TestDir child_dir("debt_lock_child");
  const std::string release = child_dir.file("release");
  int ready_fd = -1;
  // The lock is held by a separate process, started with the data folder and the release file as
  // its two arguments.
  const pid_t child =
      test_child_start_signalling("DebtLockHolder", {data_, release}, child_dir.file("child.log"), &ready_fd);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(test_child_wait_ready(child, ready_fd, kChildWaitMs))
      << "the lock holder never said it held the lock: " << test_read_file(child_dir.file("child.log"));

  // The result is checked only after the child has been released and waited for, so a wrong code
  // does not end the test with the child still holding the lock.
  const CoreCode code = abandon({{4, 21}});
  ASSERT_TRUE(test_write_file(release, std::string("go\n")));
  const int ended = test_program_wait(child, kChildWaitMs);
  EXPECT_EQ(0, ended) << test_child_result_text(ended, kChildWaitMs) << "\n"
                      << test_read_file(child_dir.file("child.log"));

  ASSERT_EQ(CORE_CODE_DONE, code);
  ASSERT_EQ(1, debt().outcome_count);
  EXPECT_EQ(SERVER_DEBT_REFUSED, debt().outcomes[0].outcome);
  EXPECT_STREQ(kNotAbandoned, debt().outcomes[0].message);
  EXPECT_EQ(1, debt().count);
  // A refused abandonment leaves no audit row, and the debt stays in place.
  EXPECT_EQ(0, debt().audit_count);
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt"));
}

TEST_F(InprocServerDebt, MaintenanceIsReportedAndRefusesTheAbandonment) {
  owe(4, 31);
  char updates[PATHS_MAX + 1];
  ASSERT_EQ(0, paths_updates_dir(updates, sizeof updates));
  ASSERT_EQ(0, os_mkdir_p(updates));
  ASSERT_TRUE(test_write_file(std::string(updates) + "/" HOSTING_MAINTENANCE_FILE, std::string("1\n")));
  // Confirms that the marker file is really seen; otherwise the expectations below would fail for
  // an unrelated reason.
  ASSERT_EQ(1, hosting_update_maintenance_active());

  ASSERT_EQ(CORE_CODE_DONE, list());
  // Maintenance blocks abandoning but not reading: the list succeeds and carries the flag.
  EXPECT_EQ(1, debt().maintenance);
  ASSERT_EQ(CORE_CODE_DONE, abandon({{4, 31}}));
  EXPECT_EQ(SERVER_DEBT_REFUSED, debt().outcomes[0].outcome);
  EXPECT_STREQ("Debt cannot be abandoned during update or migration maintenance.", debt().outcomes[0].message);
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt"));
}

// No debt, no database, a broken one, no data folder.
TEST_F(InprocServerDebt, EmptyMissingAndUnreadableRecords) {
  const std::string file = data_ + "/hosting.sqlite";
  enum Setup { kEmpty, kNoFile, kNotADatabase, kWrongTable, kNoFolder };
  const struct {
    const char* name;
    Setup setup;
    CoreCode code;
    int32_t present, read_failed;
    const char* message;
  } cases[] = {
      {"nothing owed", kEmpty, CORE_CODE_DONE, 1, 0, ""},
      {"no hosting.sqlite", kNoFile, CORE_CODE_DONE, 1, 0, ""},
      {"hosting.sqlite is no database", kNotADatabase, CORE_CODE_FAILED, 1, 1, kUnreadable},
      {"a debt table without its columns", kWrongTable, CORE_CODE_FAILED, 1, 1, kUnreadable},
      {"no data folder", kNoFolder, CORE_CODE_FAILED, 0, 0, kNoDataFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no database of an earlier case is found.
    TestDir folder("inproc_debt_case");
    const std::string case_file = folder.file("hosting.sqlite");
    if (c.setup == kEmpty || c.setup == kWrongTable) {
      sqlite3* db = nullptr;
      ASSERT_EQ(0, hosting_db_open(folder.path().c_str(), 1, &db));
      ASSERT_EQ(1, hosting_db_bootstrap(db));
      ASSERT_EQ(1, hosting_schema_migrate(db));
      // The file is a valid database here but the query cannot find its columns, a different way
      // to fail than a file that is no database at all.
      if (c.setup == kWrongTable) {
        EXPECT_EQ(SQLITE_OK, sql_exec(db, "DROP TABLE directory_debt"));
        EXPECT_EQ(SQLITE_OK, sql_exec(db, "CREATE TABLE directory_debt(x INTEGER)"));
      }
      sqlite3_close(db);
    }
    if (c.setup == kNotADatabase) {
      ASSERT_TRUE(test_write_file(case_file, std::string(4096, 'x')));
    }
    // An empty path makes data_folder_of return null, which is how the handler sees a missing data
    // folder.
    snprintf(desktop_->client_data_path, sizeof desktop_->client_data_path, "%s",
             c.setup == kNoFolder ? "" : folder.path().c_str());
    // An abandon request without targets goes straight to the same read as the list, so both kinds
    // must give the same result.
    for (int32_t kind : {SERVER_DEBT_KIND_LIST, SERVER_DEBT_KIND_ABANDON}) {
      SCOPED_TRACE(kind);
      ServerOpRequest request{};
      request.kind = kind;
      EXPECT_EQ(c.code, ops_.server_handler(ops_.server_context, &request, reply_.get()));
      // The section is marked present before the database is read, so an unreadable one gives
      // present 1 with read_failed 1, while a missing folder fails earlier and gives 0 for both.
      // As the reply is reused, the zeros also show that nothing remains from the call before.
      EXPECT_EQ(c.present, debt().present);
      EXPECT_EQ(c.read_failed, debt().read_failed);
      EXPECT_EQ(0, debt().count);
      EXPECT_EQ(0, debt().outcome_count);
      EXPECT_STREQ(c.message, reply_->message);
    }
    // Reading never makes the file.
    if (c.setup == kNoFile) {
      EXPECT_TRUE(test_read_file(case_file).empty());
    }
  }
}

TEST_F(InprocServerDebt, MoreThanSixteenTargetsAreRefusedWhole) {
  owe(4, 41);
  auto request = std::make_unique<ServerOpRequest>();
  request->kind = SERVER_DEBT_KIND_ABANDON;
  // One above the limit, with the targets left blank: the count is checked before a target is
  // looked at.
  request->debt_count = SERVER_DEBT_ROWS_MAX + 1;
  EXPECT_EQ(CORE_CODE_FAILED, ops_.server_handler(ops_.server_context, request.get(), reply_.get()));
  // The refusal comes before the section is marked present, so the reply carries just the message
  // and no list.
  EXPECT_EQ(0, debt().present);
  EXPECT_EQ(1, scalar("SELECT count(*) FROM directory_debt"));
}

}  // namespace
