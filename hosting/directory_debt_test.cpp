/*
 * Drives the withdrawal debt end to end against a test network of 25 nodes and a real database
 * file in a temporary folder. The fixture builds a state that may be published; a test then spoils
 * one condition, switches nodes off or edits rows with SQL, and checks the return value, the exact
 * message, the table and the directory's entry count. The usual path is publish, clear
 * `advertise`, refresh so the row becomes owed, then retry or abandon. `db_` and `st_` are shared
 * by the fixture, the intent callback and the retries, while the listing and abandon functions get
 * only the folder and must find committed rows there.
 */
#include "hosting/directory_debt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/file_io.h"
#include "core/sql.h"
#include "hosting/directory_publish.h"
#include "hosting/hosting_test_support.h"
#include "hosting/state_load.h"

namespace {

using hosting_test::HostingIdentityNet;

// Bits 0..24 set, one for each of the 25 nodes; as a withdrawal mask it means that nothing is owed
// any more.
constexpr uint32_t kAll = 0x1FFFFFF;
constexpr int32_t kDn = 4;
constexpr uint32_t kSn = 5001;

// The registration intent as the tick records it: the row registered and
// the debt refreshed in one write unit, before anything is sent.
struct Intent {
  // Both pointers are borrowed from the fixture, which has to keep the database and the state
  // alive while a publish may call back.
  sqlite3* db;
  HostingState* state;
  // Counted before any database work, so a test can tell a publish refused early (0) from one that
  // reached the callback.
  int calls;
};
// Returns 1 only after the commit succeeded, since publishing goes on to the nodes only then. The
// row has to be on disk first: a crash after sending would otherwise leave a listed identity that
// nobody remembers to withdraw.
int record_intent(void* argument) {
  Intent* intent = static_cast<Intent*>(argument);
  intent->calls++;
  if (hosting_db_begin(intent->db) != SQLITE_OK) return 0;
  // Registration goes first so that the refresh already sees the new row; if either step fails,
  // the rollback drops both and the caller gets 0.
  if (!hosting_debt_record_registration(intent->db, intent->state) ||
      !hosting_debt_refresh(intent->db, intent->state)) {
    sql_exec(intent->db, "ROLLBACK");
    return 0;
  }
  return sql_exec(intent->db, "COMMIT") == SQLITE_OK;
}

// Fixture holding one identity, 4.5001, that is ready to publish. The tests depend on this
// starting point and change single fields of `st_` from it.
class DirectoryDebt : public HostingIdentityNet {
 protected:
  void SetUp() override {
    HostingIdentityNet::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // setup would carry on with a half-built network.
    if (HasFatalFailure()) return;
    // The identity coin. The listing test relies on 4.5001 being found here while 5002 and 5003
    // were never put anywhere.
    put_coin(mail_, WALLET_FOLDER_BANK, test_coin(kDn, kSn, 11), kAll);
    put_coin(wallet_, WALLET_FOLDER_BANK, test_coin(1, 7002, 31), kAll);
    ASSERT_EQ(hosting_db_open(root_.c_str(), 1, &db_), 0);
    // Bootstrap comes before the migration, which alters the `hosting` table, and both come before
    // the row is read into the state.
    ASSERT_EQ(hosting_db_bootstrap(db_), 1);
    ASSERT_EQ(hosting_schema_migrate(db_), 1);
    st_ = hosting_state_new();
    ASSERT_EQ(hosting_row_read(db_, st_.get()), 1);
    // From here on the fields are set in memory only; a test that needs them in the `hosting` row
    // must write it itself.
    st_->enabled = st_->advertise = st_->access = 1;
    st_->status = HOSTING_STATUS_RUNNING;
    st_->identity_active = 1;
    // The smallest count that is accepted: 13 of 25 is a majority, 12 is not.
    st_->provision_votes = 13;
    st_->port = 28091;
    st_->dn = kDn;
    st_->sn = kSn;
    snprintf(st_->public_host, sizeof st_->public_host, "%s", "11.22.33.44");
    snprintf(st_->wallets_root, sizeof st_->wallets_root, "%s", root_.c_str());
    snprintf(st_->folder, sizeof st_->folder, "%s/storage", root_.c_str());
    snprintf(st_->data_folder, sizeof st_->data_folder, "%s", root_.c_str());
    // Set last because it copies the raw pointers; replacing `st_` afterwards would leave the
    // callback with a dangling state.
    intent_ = {db_, st_.get(), 0};
  }
  void TearDown() override {
    // SQLite accepts a null handle here, so this also works when SetUp stopped before opening. The
    // file is closed before the base class tears down its part.
    sqlite3_close(db_);
    HostingIdentityNet::TearDown();
  }

  // Registers with 0 and withdraws with 1. A withdrawal passes no intent callback, so it adds no
  // row and does not change `calls`. The outcome text lands in `message_`.
  int publish(int withdraw, uint32_t* mask = nullptr) {
    return hosting_directory_publish(kDn, kSn, st_.get(), 7, withdraw, withdraw ? nullptr : record_intent, &intent_,
                                     mask, message_, sizeof message_);
  }
  // First column of the first row, or -999 when the statement fails or finds no row. An expected 0
  // therefore also proves that the row exists.
  int64_t scalar(const std::string& sql) {
    SqlStmt s;
    if (s.prepare(db_, sql.c_str()) != SQLITE_OK || sqlite3_step(s.stmt) != SQLITE_ROW) return -999;
    return sqlite3_column_int64(s, 0);
  }
  static void set_down(TestnetNodeKnobs* k) { k->down = 1; }
  static void set_up(TestnetNodeKnobs* k) { k->down = 0; }

  sqlite3* db_ = nullptr;
  HostingStatePtr st_;
  Intent intent_{};
  char message_[HOSTING_MESSAGE_SIZE] = "";
};

TEST_F(DirectoryDebt, RegistrationNeedsAQuorumOfProvisionedNodes) {
  // One vote short: the refusal must come before the callback and before any node is contacted,
  // hence zero calls and zero entries.
  st_->provision_votes = 12;
  EXPECT_EQ(publish(0), 0);
  EXPECT_STREQ(message_,
               "Enable directory registration and public access, provision keys, and start hosting before "
               "publishing.");
  EXPECT_EQ(intent_.calls, 0);
  EXPECT_EQ(directory_service_server_count(directory_), 0u);

  st_->provision_votes = 13;
  ASSERT_EQ(publish(0), 1) << message_;
  EXPECT_STREQ(message_, "Directory registration acknowledged by 25/25; errored: none; unreachable/offline: none");
  EXPECT_EQ(st_->directory_votes, 25);
  EXPECT_EQ(intent_.calls, 1);
  EXPECT_EQ(directory_service_server_count(directory_), 1u);
  EXPECT_EQ(scalar("SELECT pending FROM directory_debt WHERE dn=4 AND sn=5001"), 0);
  EXPECT_NE(test_read_file(root_ + "/main.log").find("[INFO/HOST ] " + std::string(message_)), std::string::npos);
}

TEST_F(DirectoryDebt, SixteenCharacterPublicHostGetsTheRouterMessage) {
  snprintf(st_->public_host, sizeof st_->public_host, "%s", "111.122.133.1444");
  ASSERT_EQ(strlen(st_->public_host), 16u);
  EXPECT_EQ(publish(0), 0);
  EXPECT_STREQ(message_, "Set the router's public IPv4 address before publishing.");
  st_->public_host[0] = '\0';
  EXPECT_EQ(publish(0), 0);
  EXPECT_STREQ(message_, "Set the router's public IPv4 address before publishing.");
  EXPECT_EQ(intent_.calls, 0);
}

TEST_F(DirectoryDebt, RefusedIntentSendsNothing) {
  // The callback answers 0 as if saving had failed, with every other condition met, so the empty
  // directory can only come from the refused intent.
  EXPECT_EQ(hosting_directory_publish(
                kDn, kSn, st_.get(), 7, 0, [](void*) { return 0; }, nullptr, nullptr, message_, sizeof message_),
            0);
  EXPECT_STREQ(message_, "Registration intent could not be saved or settings changed.");
  EXPECT_EQ(directory_service_server_count(directory_), 0u);
}

TEST_F(DirectoryDebt, RegistrationOffMakesTheRowOwedAtOnce) {
  ASSERT_EQ(publish(0), 1) << message_;
  // Clearing the wish to be listed is enough; the refresh compares the rows with the state and
  // turns the registered row into an owed one.
  st_->advertise = 0;
  ASSERT_EQ(hosting_debt_refresh(db_, st_.get()), 1);
  EXPECT_EQ(scalar("SELECT pending FROM directory_debt WHERE dn=4 AND sn=5001"), 1);
  // A retry time of 0 lies in the past, so the first attempt is due without any delay.
  EXPECT_EQ(scalar("SELECT retry FROM directory_debt WHERE dn=4 AND sn=5001"), 0);
  EXPECT_EQ(st_->withdraw_pending, 1);
  EXPECT_EQ(st_->reply_withdraw_pending, 1);
  // Still live although withdrawal is pending, because no node has confirmed yet and the entry may
  // still be listed.
  EXPECT_EQ(st_->reply_registration_live, 1);
  EXPECT_STREQ(st_->service_message,
               "Withdrawal of 4.5001 pending on 25 nodes; withdrawal awaiting acknowledgment Retry with backoff up "
               "to 24 hours. Abandon only if the coin is permanently lost.");
  EXPECT_EQ(hosting_debt_due(db_), 1);
}

TEST_F(DirectoryDebt, WithdrawalConfirmedInTwoRoundsDeletesTheRow) {
  ASSERT_EQ(publish(0), 1) << message_;
  st_->advertise = 0;
  ASSERT_EQ(hosting_debt_refresh(db_, st_.get()), 1);
  // Nodes 20..24 stay silent, so the first round can confirm bits 0..19 only: 2^20 - 1 = 0xFFFFF.
  for (int node = 20; node < 25; node++) knobs(node, set_down);

  hosting_debt_retry_one(db_, st_.get());
  EXPECT_EQ(scalar("SELECT cleared FROM directory_debt WHERE dn=4 AND sn=5001"), 0xFFFFF);
  EXPECT_EQ(scalar("SELECT attempts FROM directory_debt WHERE dn=4 AND sn=5001"), 1);
  EXPECT_STREQ(st_->service_message,
               "Directory withdrawal acknowledged by 20/25; errored: none; unreachable/offline: 20,21,22,23,24. "
               "Retry.");
  EXPECT_EQ(hosting_debt_due(db_), 0);  // waits an hour now

  for (int node = 20; node < 25; node++) knobs(node, set_up);
  // Pulls the retry time back instead of waiting an hour; the row would not be picked otherwise.
  ASSERT_EQ(sql_exec(db_, "UPDATE directory_debt SET retry=0"), SQLITE_OK);
  hosting_debt_retry_one(db_, st_.get());
  // Nodes 0..19 no longer hold the entry and answer 193, which confirms too.
  EXPECT_EQ(scalar("SELECT count(*) FROM directory_debt"), 0);
  EXPECT_STREQ(st_->service_message,
               "Directory withdrawal acknowledged by 25/25; errored: none; unreachable/offline: none");
  EXPECT_EQ(directory_service_server_count(directory_), 0u);
  const std::string log = test_read_file(root_ + "/main.log");
  EXPECT_NE(log.find("[INFO/HOST ] Directory withdrawal acknowledged by 20/25"), std::string::npos);
  EXPECT_NE(log.find("[INFO/HOST ] Directory withdrawal acknowledged by 25/25"), std::string::npos);

  // The retry works on the table; this refresh brings the state's summary in line with the now
  // empty table.
  ASSERT_EQ(hosting_debt_refresh(db_, st_.get()), 1);
  EXPECT_EQ(st_->withdraw_pending, 0);
  EXPECT_EQ(st_->registration_live, 0);
}

TEST_F(DirectoryDebt, OtherStatusesAreListedAsErrored) {
  ASSERT_EQ(publish(0), 1) << message_;
  // A node that answers, but with a status that is no confirmation, is reported as node=status and
  // not as offline.
  knobs(7, [](TestnetNodeKnobs* k) { k->status_override = 197; });
  uint32_t mask = 0;
  // 24 confirmations still count as failure, unlike registration's majority of votes: withdrawal
  // needs all 25. The mask tells which node is left, here 0x1FFFFFF without bit 7, or 0x1FFFF7F.
  EXPECT_EQ(publish(1, &mask), 0);
  EXPECT_EQ(mask, kAll & ~(1u << 7));
  EXPECT_STREQ(message_,
               "Directory withdrawal acknowledged by 24/25; errored: 7=197; unreachable/offline: none. Retry.");
}

TEST_F(DirectoryDebt, AttemptDelaysDoubleUpToADay) {
  // Attempts read, delay in seconds, attempts stored afterwards. The delay is 3600 * 2^n: n = 2
  // gives 14400, n = 5 would give 115200 and is capped at 86400. From 9 the count goes to 10 and
  // then stays there.
  const int64_t expected[][3] = {{0, 3600, 1},  {1, 7200, 2},   {2, 14400, 3},
                                 {5, 86400, 6}, {9, 86400, 10}, {10, 86400, 10}};
  for (const auto& c : expected) EXPECT_EQ(hosting_debt_retry_delay((int32_t)c[0]), c[1]) << c[0];
  // Through an attempt with every node down: nothing confirmed, the claim kept.
  for (int node = 0; node < 25; node++) knobs(node, set_down);
  for (const auto& c : expected) {
    // Leaves exactly one row per case, which is why the queries below need no WHERE.
    ASSERT_EQ(sql_exec(db_, "DELETE FROM directory_debt"), SQLITE_OK);
    ASSERT_EQ(sql_exec(db_, ("INSERT INTO directory_debt(dn,sn,wallets,pending,attempts,retry) VALUES(4,5001,'" +
                             root_ + "',1," + std::to_string(c[0]) + ",0)")
                                .c_str()),
              SQLITE_OK);
    // The retry time is taken from the clock somewhere inside the call, so it is checked against a
    // window from both sides instead of one exact second.
    const int64_t before = time(nullptr);
    hosting_debt_retry_one(db_, st_.get());
    const int64_t after = time(nullptr);
    const int64_t retry = scalar("SELECT retry FROM directory_debt");
    EXPECT_GE(retry, before + c[1]) << c[0];
    EXPECT_LE(retry, after + c[1]) << c[0];
    EXPECT_EQ(scalar("SELECT attempts FROM directory_debt"), c[2]) << c[0];
    EXPECT_EQ(scalar("SELECT cleared FROM directory_debt"), 0);
  }
}

TEST_F(DirectoryDebt, AbandonChecksConfirmationOriginAndOwedState) {
  const std::string folder = root_;
  char msg[HOSTING_MESSAGE_SIZE];
  const char* confirm =
      "Confirm that this identity coin is permanently lost. Abandonment stops retries; remote entries may remain.";
  // A confirmation other than exactly 1, a denomination that is not accepted and serial number 0.
  // No debt exists yet, but the message asks for confirmation, so the arguments are judged before
  // the table.
  const struct {
    int32_t dn;
    uint32_t sn;
    int confirmation;
  } refused[] = {{kDn, kSn, 2}, {6, kSn, 1}, {kDn, 0, 1}};
  for (const auto& c : refused) {
    EXPECT_EQ(hosting_debt_abandon(folder.c_str(), c.dn, c.sn, c.confirmation, "GUI", msg, sizeof msg), -1);
    EXPECT_STREQ(msg, confirm);
  }
  // Old text is put in first to show that an unknown origin empties the buffer; "gui" fails
  // because the origin is matched with its case.
  snprintf(msg, sizeof msg, "%s", "old");
  EXPECT_EQ(hosting_debt_abandon(folder.c_str(), kDn, kSn, 1, "gui", msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "");

  // A registered row is not owed: it cannot be abandoned.
  ASSERT_EQ(publish(0), 1) << message_;
  EXPECT_EQ(hosting_debt_abandon(folder.c_str(), kDn, kSn, 1, "CLI", msg, sizeof msg), -1);
  EXPECT_STREQ(msg,
               "Debt was not abandoned: identity is not pending, storage failed, or a directory request is running. "
               "Refresh and retry.");

  // A directory job holding the lock keeps the abandonment out.
  st_->advertise = 0;
  ASSERT_EQ(hosting_debt_refresh(db_, st_.get()), 1);
  // Takes the lock as a directory job would. The row is owed by now, so the held lock is the only
  // reason left for the refusal.
  int lock = hosting_hyl_lock_try(folder.c_str());
  ASSERT_NE(lock, 0);
  EXPECT_EQ(hosting_debt_abandon(folder.c_str(), kDn, kSn, 1, "CLI", msg, sizeof msg), -1);
  hosting_hyl_lock_release(lock);

  // An older daemon configuration that cannot be merged holds the migration gate shut.
  const std::string daemon = folder + "/" HOSTING_DAEMON_CONFIG_FILE;
  ASSERT_TRUE(test_write_file(daemon, "port = not a port\n"));
  EXPECT_EQ(hosting_debt_abandon(folder.c_str(), kDn, kSn, 1, "CLI", msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "Debt cannot be abandoned during update or migration maintenance.");
  // With the file gone the gate opens again, and the same call that was just refused succeeds.
  ASSERT_EQ(unlink(daemon.c_str()), 0);

  ASSERT_EQ(hosting_debt_abandon(folder.c_str(), kDn, kSn, 1, "CLI", msg, sizeof msg), 0) << msg;
  EXPECT_EQ(scalar("SELECT count(*) FROM directory_debt"), 0);
  DirectoryAbandonAuditRow audit[2];
  // One row despite room for two: the refused attempts above left no audit entry.
  ASSERT_EQ(hosting_debt_audit_list(folder.c_str(), audit, 2), 1);
  EXPECT_EQ(audit[0].dn, kDn);
  EXPECT_EQ(audit[0].sn, kSn);
  EXPECT_STREQ(audit[0].origin, "CLI");
  // Read into a fresh state because the abandonment was given only the folder; `st_` would not
  // show what it stored in the `hosting` row.
  HostingStatePtr back = hosting_state_new();
  ASSERT_EQ(hosting_row_read(db_, back.get()), 1);
  EXPECT_STREQ(back->service_message,
               "Abandoned local withdrawal debt for 4.5001: coin permanently lost. Remote directory entries may "
               "remain.");
}

TEST_F(DirectoryDebt, ListingNeverCreatesTheFileAndFillsPresence) {
  TestDir empty("debt_list");
  DirectoryDebtRow rows[3];
  EXPECT_EQ(hosting_debt_list(empty.path().c_str(), rows, 3), 0);
  // A null array is fine with capacity 0, and a missing file counts as nothing recorded.
  EXPECT_EQ(hosting_debt_audit_list(empty.path().c_str(), nullptr, 0), 0);
  EXPECT_FALSE(file_io_exists(empty.file(HOSTING_DB_FILE_NAME).c_str()));
  // The negative capacity is an error even though the file is missing, which would otherwise give
  // 0.
  EXPECT_EQ(hosting_debt_list(empty.path().c_str(), rows, -1), -1);

  // A cleared mask of 7 means nodes 0..2 have confirmed, leaving 25 - 3 = 22 owing.
  for (uint32_t sn : {kSn, 5002u, 5003u})
    ASSERT_EQ(sql_exec(db_, ("INSERT INTO directory_debt(dn,sn,wallets,pending,cleared) VALUES(4," +
                             std::to_string(sn) + ",'" + root_ + "',1,7)")
                                .c_str()),
              SQLITE_OK);
  // The listing reads the current identity from the file, so the in-memory dn and sn must be
  // stored before `is_current` can be 1.
  ASSERT_EQ(hosting_row_write(db_, st_.get()), 1);
  ASSERT_EQ(hosting_debt_list(root_.c_str(), rows, 1), 1);
  EXPECT_EQ(rows[0].sn, kSn);
  EXPECT_EQ(rows[0].nodes_owing, 22);
  EXPECT_EQ(rows[0].is_current, 1);
  EXPECT_EQ(rows[0].coin_present, 1);
  // The inserts gave no error text, so this is what a row shows before its first attempt.
  EXPECT_STREQ(rows[0].last_error, "withdrawal awaiting acknowledgment");
  ASSERT_EQ(hosting_debt_list(root_.c_str(), rows, 3), 3);
  EXPECT_EQ(rows[2].coin_present, 0);
  EXPECT_EQ(rows[2].is_current, 0);

  int32_t dn = 0;
  uint32_t sn = 0;
  ASSERT_EQ(hosting_debt_first_pending(root_.c_str(), &dn, &sn), 1);
  EXPECT_EQ(sn, kSn);
  // The position goes in by value, so the same variables can take the result; repeating this walks
  // the rows in order.
  ASSERT_EQ(hosting_debt_next_pending(root_.c_str(), dn, sn, &dn, &sn), 1);
  EXPECT_EQ(sn, 5002u);
  // 5003 is the last row, so the walk ends with 0 and not with an error.
  ASSERT_EQ(hosting_debt_next_pending(root_.c_str(), dn, 5003u, &dn, &sn), 0);
}

// A file that is there but is no database is a read failure, never "nothing owed".
TEST_F(DirectoryDebt, ListingAFileThatIsNoDatabaseFails) {
  TestDir dir("debt_not_db");
  // SQLite checks the header only when it first reads the file, so opening alone may succeed and
  // the failure has to be carried through from the query.
  ASSERT_TRUE(test_write_file(dir.file(HOSTING_DB_FILE_NAME), std::string(4096, 'x')));
  DirectoryDebtRow rows[2];
  DirectoryAbandonAuditRow audit[2];
  EXPECT_EQ(hosting_debt_list(dir.path().c_str(), rows, 2), -1);
  EXPECT_EQ(hosting_debt_audit_list(dir.path().c_str(), audit, 2), -1);
}

TEST_F(DirectoryDebt, OldSingleRegistrationIsCopiedOnce) {
  TestDir dir("debt_migrate");
  sqlite3* db = nullptr;
  ASSERT_EQ(hosting_db_open(dir.path().c_str(), 1, &db), 0);
  ASSERT_EQ(hosting_db_bootstrap(db), 1);
  // An older file: the hosting row knew one registration, owed a withdrawal.
  for (const char* column :
       {"directory_votes INTEGER NOT NULL DEFAULT 0", "withdraw_pending INTEGER NOT NULL DEFAULT 0",
        "registration_live INTEGER NOT NULL DEFAULT 0", "registration_dn INTEGER NOT NULL DEFAULT 0",
        "registration_sn INTEGER NOT NULL DEFAULT 0", "registration_wallets TEXT NOT NULL DEFAULT ''",
        "wallets_root TEXT NOT NULL DEFAULT ''"})
    ASSERT_EQ(sql_exec(db, (std::string("ALTER TABLE hosting ADD COLUMN ") + column).c_str()), SQLITE_OK);
  // `withdraw_pending` is set, so the copied row has to arrive as owed; the listing below would
  // not show a merely registered one.
  ASSERT_EQ(sql_exec(db,
                     "UPDATE hosting SET registration_live=1,registration_dn=5,registration_sn=42,registration_wallets="
                     "'/w',withdraw_pending=1 WHERE id=1"),
            SQLITE_OK);
  ASSERT_EQ(hosting_schema_migrate(db), 1);
  sqlite3_close(db);
  DirectoryDebtRow rows[2];
  ASSERT_EQ(hosting_debt_list(dir.path().c_str(), rows, 2), 1);
  EXPECT_EQ(rows[0].dn, 5);
  EXPECT_EQ(rows[0].sn, 42u);
  EXPECT_STREQ(rows[0].wallets, "/w");
  ASSERT_EQ(hosting_db_open(dir.path().c_str(), 0, &db), 0);
  // The `hosting` row still holds the registration of 5.42, so a second migration that copied
  // again would bring a settled debt back.
  ASSERT_EQ(sql_exec(db, "DELETE FROM directory_debt"), SQLITE_OK);
  ASSERT_EQ(hosting_schema_migrate(db), 1);  // copied once only
  sqlite3_close(db);
  EXPECT_EQ(hosting_debt_list(dir.path().c_str(), rows, 2), 0);
}

}  // namespace
