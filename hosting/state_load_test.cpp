/*
 * Checks the key=value reader by itself, then the whole state load against a real row,
 * configuration file and status file. The load tests prepare those sources through the fixture's
 * helpers, call `load()`, and compare the returned state, in places the stored row too, with what
 * the sources imply. Where a server is recorded, it is either an identity that fits no live
 * process or a real child of the test, because the same status file gives a different status in
 * the two cases.
 */
#include "hosting/state_load.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "hosting/directory_debt.h"
#include "hosting/hosting_run_test_support.h"

using hosting_run_test::HostingRun;

namespace {

// Owns at most one live child, kept in `live_` until TearDown or the test itself aborts it.
class StateLoad : public HostingRun {
 protected:
  // A live child of ours with exactly the identity a recorded server has.
  void record_live_child() {
    ChildProcess child = {};
    ASSERT_EQ(process_spawn_gated("/bin/sleep", "x", &child), 0);
    // The gate is never released: the child waits, alive, under its path.
    live_ = child;
    // `live_` is filled before this call, so TearDown still ends the child if recording it fails.
    record_child(child);
  }
  void TearDown() override {
    // A zero pid means that the test started no child or has already aborted it.
    if (live_.pid) process_spawn_abort(&live_);
    HostingRun::TearDown();
  }
  ChildProcess live_ = {};
};

// The reader must skip "pidx", drop the CR and take 42 from the first of two "pid" lines. A value
// of 12 characters does not fit the 8-byte buffer and counts as not found, as does a key without
// "=".
TEST(KvText, FirstWholeKeyLineAndNumbers) {
  char v[8];
  EXPECT_EQ(kv_text_get("pidx=1\npid=42\r\npid=7\n", "pid", v, sizeof v), 1);
  EXPECT_STREQ(v, "42");
  EXPECT_EQ(kv_text_get("state=toolongvalue", "state", v, sizeof v), 0);
  EXPECT_EQ(kv_text_get("state", "state", v, sizeof v), 0);
  uint64_t n = 0;
  EXPECT_EQ(kv_text_get_u64("a=12", "a", &n), 1);
  EXPECT_EQ(n, 12u);
  for (const char* bad : {"a=1x", "a=-1", "a= 1", "a="}) EXPECT_EQ(kv_text_get_u64(bad, "a", &n), 0) << bad;
}

// Port 0 in the row asks for a random port from 49152 to 65535. It has to be written back, or the
// next load would choose another one.
TEST_F(StateLoad, PortZeroGetsAHighRandomPort) {
  write_row(false);
  set_row("UPDATE hosting SET port=0,random_port=0 WHERE id=1");
  int rc = -1;
  auto st = load(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_GE(st->port, 49152);
  EXPECT_LE(st->port, 65535);
  EXPECT_EQ(st->random_port, st->port);
  EXPECT_EQ(row()->port, st->port);
}

// The second argument of `write_config` drives `advertise`. Turning it off between two loads must
// raise the revision by exactly one, and the third load must find row and file in agreement again.
TEST_F(StateLoad, HylSwitchedOffByHandRaisesRevisionAndSchedulesWithdrawal) {
  write_config(false, true);
  write_row(false);
  auto first = load();
  ASSERT_EQ(first->advertise, 1);
  ASSERT_EQ(first->config_valid, 1) << first->config_message;
  // The identity is registered on the nodes (as publishing records it).
  sqlite3* db = open_db();
  ASSERT_EQ(hosting_debt_record_registration(db, first.get()), 1);
  sqlite3_close(db);
  write_config(false, false);
  auto second = load();
  EXPECT_EQ(second->advertise, 0);
  EXPECT_EQ(second->revision, first->revision + 1);
  EXPECT_EQ(second->withdraw_pending, 1);
  EXPECT_EQ(row()->revision, second->revision);
  // Nothing changed since: the revision stays.
  EXPECT_EQ(load()->revision, second->revision);
}

// The first load copies the service into the row, so the comparison starts from its revision and
// not from the one `write_row` stored.
TEST_F(StateLoad, AConfiguredTestServiceCountsAsAChangeOnlyOnce) {
  write_config(false, false, "connectivity_service", "https://127.0.0.2:44300/service/ombrix-server-test");
  write_row(false);
  auto first = load();
  ASSERT_EQ(first->config_valid, 1) << first->config_message;
  EXPECT_STREQ(first->test_service, "https://127.0.0.2:44300/service/ombrix-server-test");
  // Later loads see the same service: the revision stays, so a command
  // carrying it is not refused as stale.
  EXPECT_EQ(load()->revision, first->revision);
  EXPECT_EQ(load()->revision, first->revision);
  EXPECT_EQ(row()->revision, first->revision);
}

// The file names pid 12345, which is neither recorded server. With the recorded child gone this is
// reported as foreign; with a live child the stray file is ignored and the server counts as still
// starting.
TEST_F(StateLoad, ForeignStatusPid) {
  write_config(true);
  write_row(true);
  set_row("UPDATE hosting SET pid=999999,born='1',exe='/nowhere' WHERE id=1");
  write_status("status_version=1\npid=12345\nstate=running\n");
  int rc = -1;
  auto dead = load(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(dead->status, HOSTING_STATUS_FOREIGN);
  EXPECT_NE(std::string(dead->status_text).find("not launched by this desktop"), std::string::npos);
  record_live_child();
  auto alive = load(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(alive->status, HOSTING_STATUS_STARTING);
}

TEST_F(StateLoad, StatusOfAnEarlierRun) {
  write_config(true);
  write_row(true);
  record_live_child();
  // The pid in the file matches, so only the times can tell the runs apart: started at 1999999999,
  // one second before the recorded launch at 2000000000.
  set_row("UPDATE hosting SET launched=2000000000 WHERE id=1");
  write_status("status_version=1\npid=" + std::to_string(live_.pid) +
               "\nstarted_at_unix=1999999999\nstate=running\n");
  EXPECT_EQ(load()->status, HOSTING_STATUS_STARTING);
  process_spawn_abort(&live_);
  // Cleared so that TearDown does not abort the same child a second time.
  live_ = {};
  auto gone = load();
  EXPECT_EQ(gone->status, HOSTING_STATUS_FAILED);
  EXPECT_NE(std::string(gone->status_text).find("belongs to an earlier run"), std::string::npos);
}

TEST_F(StateLoad, InvalidStatusKeepsTheLoadGoing) {
  write_config(true);
  write_row(true);
  // The status texts below name this same pid, so a failure comes from the invalid file and not
  // from a foreign pid.
  set_row("UPDATE hosting SET pid=999999,born='1',exe='/nowhere' WHERE id=1");
  // Three ways to be invalid: a version that is not a whole number, an unsupported version 2, and
  // a file whose 8200 filler bytes alone exceed the 8191 that may be read.
  for (const std::string& text : {std::string("status_version=1x\npid=999999\nstate=running\n"),
                                  std::string("status_version=2\npid=999999\nstate=running\n"),
                                  std::string("status_version=1\npid=999999\nstate=running\n") +
                                      std::string(8200, '#')}) {
    write_status(text);
    int rc = -1;
    std::string message;
    auto st = load(&rc, &message);
    ASSERT_EQ(rc, 0) << message;
    EXPECT_EQ(st->status, HOSTING_STATUS_FAILED);
    EXPECT_STREQ(st->status_text, HOSTING_STATUS_INVALID_MESSAGE);
  }
  record_live_child();
  write_status("status_version=1x\n");
  EXPECT_EQ(load()->status, HOSTING_STATUS_STARTING);
  // Hosting off: a live server with an unusable file is stopping.
  write_config(false);
  EXPECT_EQ(load()->status, HOSTING_STATUS_STOPPING);
}

TEST_F(StateLoad, RunningStatusFields) {
  write_config(true);
  write_row(true);
  record_live_child();
  // Bad fields do not spoil the good ones: port 70000 is above 65535 and "yes" is no number, so
  // both read as 0, while version 7 and the payment flag are kept.
  write_status("status_version=1\npid=" + std::to_string(live_.pid) +
               "\nstate=running\nport=70000\nsoftware_version=7\nidentity_active=yes\npayment_active=1\n");
  auto st = load();
  EXPECT_EQ(st->status, HOSTING_STATUS_RUNNING);
  EXPECT_EQ(st->reported_port, 0);
  EXPECT_EQ(st->software_version, 7u);
  EXPECT_EQ(st->identity_active, 0);
  EXPECT_STREQ(st->status_text, "Server is running. Ticket redemption: inactive; payment engine: active.");
}

}  // namespace
