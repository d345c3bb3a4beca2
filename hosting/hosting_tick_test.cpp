/*
 * Runs hosting_tick with an injected clock against a hosting.sqlite on disk and checks what each
 * tick leaves in the row, the status file and the running processes. A test usually sets the scene
 * with ready_to_host, overwrites single columns through set_row, ticks at chosen times and reads
 * the outcome back with row(). The recorded server is either pid 999999, which counts as dead, or
 * a real child process. State carries over from one tick to the next, so the order of the ticks
 * and their times is part of what is tested.
 */
#include "hosting/hosting_tick.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include "hosting/hosting_run_test_support.h"
#include "hosting/identity_keys.h"

using hosting_run_test::g_pushes;
using hosting_run_test::HostingRun;
using hosting_run_test::MailSealing;
using hosting_run_test::seal_mail_wallet;
using hosting_run_test::sealing_name;
using hosting_run_test::wait_exit;

namespace {

// Ticks are given as offsets from this, so expected times are plain sums that do not depend on the
// real clock.
constexpr int64_t T = 2000000000;  // the injected clock's launch time

class HostingTick : public HostingRun {
 protected:
  void TearDown() override {
    // A server a tick launched: stop it and reap it.
    auto st = row();
    // Pid 999999 is what the tests record for a dead server, so it is never signalled here. The
    // row has to be read before the base class tears down.
    if (st->child.pid > 0 && st->child.pid != 999999 && process_alive(&st->child)) {
      kill(st->child.pid, SIGKILL);
      wait_exit(st->child.pid);
    }
    if (held_.pid) process_spawn_abort(&held_);
    HostingRun::TearDown();
  }
  int tick(int64_t now, int first_run = 0) {
    // hosting_tick takes no time argument, so the clock must be set first. Without a lock callback
    // no refusal can occur; the refused-lock test calls hosting_tick itself.
    hosting_test_set_now(now);
    return hosting_tick(data_.c_str(), first_run, nullptr, nullptr);
  }
  // A dead server recorded as launched at T.
  void dead_server_launched_at_t() {
    set_row("UPDATE hosting SET pid=999999,born='1',exe='/nowhere',launched=" + std::to_string(T) + " WHERE id=1");
  }
  // A live process recorded as the server (a gated child that waits).
  void live_server() {
    // The child is never released, so it stays waiting at its gate until TearDown ends it.
    ASSERT_EQ(process_spawn_gated("/bin/sleep", "x", &held_), 0);
    record_child(held_);
  }
  void make_updates(const char* name, int64_t age_s) {
    std::string updates = data_ + "/Updates";
    mkdir(updates.c_str(), 0700);
    std::string path = updates + "/" + name;
    ASSERT_TRUE(test_write_file(path, "x"));
    struct timeval times[2];
    gettimeofday(&times[0], nullptr);
    // Backdating the file lets a test present a marker of any age without waiting.
    times[0].tv_sec -= age_s;
    times[1] = times[0];
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  }
  ChildProcess held_ = {};
};

TEST_F(HostingTick, UpdateMaintenanceKeepsTheDatabaseClosed) {
  // The ages bracket the limit: a maintenance marker 590 s old still pauses the tick, one 610 s
  // old does not. At 700 s it is the fresh journal that keeps the pause.
  struct Case {
    int64_t maintenance_age;
    bool journal;
    bool paused;
  } cases[] = {{0, false, true}, {590, false, true}, {700, true, true}, {610, false, false}};
  for (const Case& c : cases) {
    // Each case starts with neither markers nor database, so a database file found after the tick
    // was created by that tick.
    test_remove_tree(data_ + "/Updates");
    unlink((data_ + "/hosting.sqlite").c_str());
    make_updates("maintenance", c.maintenance_age);
    if (c.journal) make_updates("journal.txt", 0);
    // Called directly rather than through tick(), because the marker ages are set against the real
    // clock. A paused tick returns 1 to be called again; an unpaused one finds hosting off and
    // returns 0.
    EXPECT_EQ(hosting_tick(data_.c_str(), 0, nullptr, nullptr), c.paused ? 1 : 0) << c.maintenance_age;
    EXPECT_EQ(access((data_ + "/hosting.sqlite").c_str(), F_OK) == 0, !c.paused) << c.maintenance_age;
  }
}

TEST_F(HostingTick, IdleTicksKeepTheDatabaseOpenUntilItIsReplaced) {
  EXPECT_EQ(tick(T), 0);
  // The count is compared with this baseline, taken after the first tick, so opens made by earlier
  // tests do not matter.
  const uint64_t opened = hosting_tick_test_db_opens();
  for (int i = 1; i <= 3; i++) EXPECT_EQ(tick(T + i), 0);
  EXPECT_EQ(hosting_tick_test_db_opens(), opened);
  // A replaced file is opened afresh, and the tick still finds its row.
  const std::string db = data_ + "/" HOSTING_DB_FILE_NAME;
  // The open handle follows the renamed file, while the copy written next is a different file
  // under the old name. The tick has to notice this, or it would go on using the renamed one.
  ASSERT_EQ(rename(db.c_str(), (db + ".old").c_str()), 0);
  ASSERT_TRUE(test_write_file(db, test_read_file(db + ".old")));
  EXPECT_EQ(tick(T + 4), 0);
  EXPECT_EQ(hosting_tick_test_db_opens(), opened + 1);
  EXPECT_NE(row(), nullptr);
}

TEST_F(HostingTick, DeadServerWaitsFiveSecondsAfterLaunchThenFirstTickLaunches) {
  ready_to_host(true);
  dead_server_launched_at_t();
  // Three seconds is inside the 5 s launch grace, so nothing changes; at T + 5 the grace is over.
  // With first_run set, the launch then happens at once instead of first scheduling a back-off
  // wait.
  EXPECT_EQ(tick(T + 3, 1), 1);
  EXPECT_EQ(row()->child.pid, 999999);
  EXPECT_EQ(row()->restarts, 0);
  EXPECT_EQ(tick(T + 5, 1), 1);
  auto st = row();
  EXPECT_NE(st->child.pid, 999999);
  EXPECT_EQ(st->launched, T + 5);
  EXPECT_EQ(st->restarts, 1);
  EXPECT_STREQ(st->service_message, HOSTING_MSG_RESTARTING);
  // The launched server was released: it comes up as the recorded process.
  bool alive = false;
  for (int i = 0; i < 3000 && !(alive = process_alive(&st->child)); i++) usleep(10000);
  EXPECT_TRUE(alive) << "the launched server did not come up as the recorded process within 30 s";
}

// The supervisor's tick starts the server only on coins it can read: a Mail
// wallet encrypted after hosting was turned on is refused with the message
// turning hosting on gives, and nothing is launched; decrypted, it launches.
TEST_F(HostingTick, ARestartRefusesAMailWalletEncryptedAfterTurnOn) {
  ready_to_host(true);
  for (MailSealing how : {MailSealing::kType10Coin, MailSealing::kCheckRecord}) {
    SCOPED_TRACE(sealing_name(how));
    CoinRecord coin;
    const std::string mail = mail_wallet(&coin);
    seal_mail_wallet(mail, coin, how);
    // A failed ASSERT inside the helper only leaves the helper, so the test has to stop itself.
    if (HasFatalFailure()) return;
    dead_server_launched_at_t();
    // Clears the back-off left by the previous round, which could otherwise hold back this
    // attempt.
    set_row("UPDATE hosting SET restarts=0,retry_at=0 WHERE id=1");
    EXPECT_EQ(tick(T + 10, 1), 1);
    auto st = row();
    EXPECT_EQ(st->child.pid, 999999);  // nothing was launched
    EXPECT_EQ(std::string(st->service_message), std::string("Restart failed: ") + HOSTING_ENCRYPTED_WALLET_MESSAGE);
  }

  mail_wallet();
  set_row("UPDATE hosting SET restarts=0,retry_at=0 WHERE id=1");
  EXPECT_EQ(tick(T + 20, 1), 1);
  auto st = row();
  EXPECT_NE(st->child.pid, 999999);
  EXPECT_STREQ(st->service_message, HOSTING_MSG_RESTARTING);
}

TEST_F(HostingTick, BackOffFollowsRestarts) {
  // Keys on 12 nodes: every attempt is deferred, so only the waits show.
  ready_to_host(true, 12);
  dead_server_launched_at_t();
  // Provisioning is not due during the test.
  set_row("UPDATE hosting SET provision_retry_at=" + std::to_string(T + 100000) + " WHERE id=1");
  // The wait is 5 * 2^restarts with the exponent capped at 6: 5, 10, 20 and so on up to 320, which
  // then repeats.
  const int64_t waits[] = {5, 10, 20, 40, 80, 160, 320, 320};
  int64_t now = T + 10;
  // Round 0 starts at T + 10 and sets retry_at to T + 15; the tick at T + 14 changes nothing, and
  // the one at T + 15 makes the attempt, counts it and clears retry_at. Round 1 begins at that
  // same second and schedules T + 25.
  for (int r = 0; r < 8; r++) {
    ASSERT_EQ(tick(now), 1);
    ASSERT_EQ(row()->retry_at, now + waits[r]) << "restarts " << r;
    ASSERT_EQ(tick(now + waits[r] - 1), 1);
    ASSERT_EQ(row()->restarts, r < 6 ? r : 6);
    ASSERT_EQ(tick(now + waits[r]), 1);
    auto st = row();
    EXPECT_EQ(st->restarts, r + 1 < 6 ? r + 1 : 6);
    EXPECT_EQ(st->retry_at, 0);
    EXPECT_STREQ(st->service_message, HOSTING_MSG_DEFERRED);
    now += waits[r];
  }
  EXPECT_EQ(row()->child.pid, 999999);  // nothing was launched
}

TEST_F(HostingTick, KeysShortOfQuorumDeferAndScheduleProvisioning) {
  ready_to_host(true, 12);
  dead_server_launched_at_t();
  set_row("UPDATE hosting SET provision_retry_at=0 WHERE id=1");
  // g_pushes is a running count, so only its growth is checked.
  int pushes = g_pushes;
  EXPECT_EQ(tick(T + 10, 1), 1);
  auto st = row();
  EXPECT_EQ(st->child.pid, 999999);
  EXPECT_EQ(g_pushes, pushes + 1);  // provisioning ran as the follow-up
  EXPECT_EQ(st->provision_votes, 12);
  EXPECT_EQ(st->provision_retry_at, T + 10 + 300);  // short of a quorum: a failure
}

TEST_F(HostingTick, RunningOverFiveMinutesResetsRestarts) {
  ready_to_host(true);
  live_server();
  set_row("UPDATE hosting SET restarts=4,retry_at=5,launched=" + std::to_string(T) + " WHERE id=1");
  // An uptime of exactly 300 s keeps the count; the reset needs more than that, so it shows at T +
  // 301.
  EXPECT_EQ(tick(T + 300), 1);
  EXPECT_EQ(row()->restarts, 4);
  EXPECT_EQ(tick(T + 301), 1);
  EXPECT_EQ(row()->restarts, 0);
  EXPECT_EQ(row()->retry_at, 0);
}

TEST_F(HostingTick, TheRestartLineEndsOnceTheServerRuns) {
  ready_to_host(true);
  live_server();
  set_row(std::string("UPDATE hosting SET launched=") + std::to_string(T) + ",service_message='" +
          HOSTING_MSG_RESTARTING + "' WHERE id=1");
  // The pid and start time match the recorded server, so the status is read as that server's own
  // report.
  write_status("status_version=1\npid=" + std::to_string(held_.pid) + "\nstarted_at_unix=" + std::to_string(T) +
               "\nstate=starting\n");
  EXPECT_EQ(tick(T + 1), 1);
  EXPECT_STREQ(row()->service_message, HOSTING_MSG_RESTARTING);  // still coming up
  write_status("status_version=1\npid=" + std::to_string(held_.pid) + "\nstarted_at_unix=" + std::to_string(T) +
               "\nstate=running\n");
  EXPECT_EQ(tick(T + 2), 1);
  EXPECT_STREQ(row()->service_message, "");
}

TEST_F(HostingTick, ADeadServersStatusFileStopsSayingItRuns) {
  ready_to_host(true);
  dead_server_launched_at_t();
  write_status("status_version=1\npid=999999\nstarted_at_unix=" + std::to_string(T) +
               "\nstate=running\nlast_error=\nport=40001\n");
  EXPECT_EQ(tick(T + 3, 1), 1);  // inside the launch grace: no restart yet
  const std::string status = test_read_file(storage_ + "/" HOSTING_STATUS_FILE);
  EXPECT_NE(status.find("\nstate=failed\n"), std::string::npos) << status;
  EXPECT_EQ(status.find("state=running"), std::string::npos) << status;
  EXPECT_NE(status.find("last_error=The server process ended without stopping (pid 999999).\n"), std::string::npos)
      << status;
  // Only the state and error are rewritten; other lines, such as the port, survive.
  EXPECT_NE(status.find("\nport=40001\n"), std::string::npos) << status;
}

TEST_F(HostingTick, HostingOffSignalsUntilTheServerIsGone) {
  ready_to_host(false);
  // A server that survives SIGTERM and counts it.
  TestDir dir("tick");
  std::string count = dir.file("terms");
  std::string script = dir.file("stubborn");
  // The .up file is written after the trap is set, so once it exists a SIGTERM is counted instead
  // of ending the script.
  ASSERT_TRUE(test_write_file(script, "#!/bin/sh\ntrap 'echo t >> " + count +
                                          "' TERM\necho up > " + count + ".up\nwhile :; do sleep 0.05; done\n"));
  chmod(script.c_str(), 0700);
  ChildProcess child = {};
  ASSERT_EQ(process_spawn_gated(script.c_str(), "x", &child), 0);
  hosting_run_test::ChildEnd server(child.pid);
  ASSERT_EQ(process_spawn_release(&child), 0);
  for (int i = 0; i < 6000 && test_read_file(count + ".up").empty(); i++) usleep(5000);
  ASSERT_FALSE(test_read_file(count + ".up").empty()) << "the stubborn server did not start within 30 s";
  child.start_time = process_start_time(child.pid, nullptr);
  record_child(child);
  // Each signal is awaited before the next tick, so none merges with another.
  EXPECT_EQ(tick(T), 1);
  // Each signal appends "t" and a newline, two bytes, so sizes 2 and 4 mean one and two signals.
  for (int i = 0; i < 6000 && test_read_file(count).size() < 2; i++) usleep(5000);
  ASSERT_EQ(test_read_file(count), "t\n") << "the first SIGTERM was not seen within 30 s";
  EXPECT_EQ(tick(T + 1), 1);
  for (int i = 0; i < 6000 && test_read_file(count).size() < 4; i++) usleep(5000);
  EXPECT_EQ(test_read_file(count), "t\nt\n") << "the second SIGTERM was not seen within 30 s";
  server.end();
  EXPECT_EQ(tick(T + 2), 0);
}

int refuse_lock(void*, const char*) { return 0; }

TEST_F(HostingTick, RefusedStorageLockEndsSupervisionWithoutChanges) {
  ready_to_host(true);
  dead_server_launched_at_t();
  int64_t revision = row()->revision;
  // At T + 100 the launch grace is long over, so only the refusal holds the restart back. An
  // unchanged revision shows that nothing was committed.
  hosting_test_set_now(T + 100);
  EXPECT_EQ(hosting_tick(data_.c_str(), 1, refuse_lock, nullptr), 0);
  EXPECT_EQ(row()->child.pid, 999999);
  EXPECT_EQ(row()->revision, revision);
}

}  // namespace
