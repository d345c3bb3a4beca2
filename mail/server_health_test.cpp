// Server health tracker and download-retry schedule, on injected clocks.
#include "mail/server_health.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/node_list.h"
#include "mail/beacon_poller.h"
#include "mail/mail_test_support.h"
#include "mail/received_tells.h"
#include "mail/tell_test_support.h"

namespace {

// Fake time in seconds for the wall clock and in milliseconds for the monotonic one. Nothing
// resets them between tests, so a test that depends on a value sets it itself.
int64_t g_wall = 1000;
int64_t g_mono = 5000;
int64_t test_wall() { return g_wall; }
int64_t test_mono() { return g_mono; }

class HealthTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake clocks go in before init and come out after shutdown, so the tracker never runs on
    // the platform clocks during a test.
    health_tracker_set_clock(&test_wall, &test_mono);
    health_tracker_init();
  }
  void TearDown() override {
    health_tracker_shutdown();
    health_tracker_set_clock(nullptr, nullptr);
  }
  // Every node answers except the listed ones.
  static void echo(const std::vector<int>& down, int count = 25) {
    // All 25 entries are filled whatever the count, so echo({}, 10) shows that the tracker stops
    // at the count and leaves nodes 10 to 24 untouched.
    uint8_t reached[25], no_reply[25] = {};
    int32_t latency[25];
    for (int i = 0; i < 25; i++) {
      reached[i] = 1;
      latency[i] = 10 + i;
    }
    for (int n : down) reached[n] = 0;
    health_update_from_echo(count, reached, no_reply, latency);
  }
};

}  // namespace

TEST_F(HealthTracker, RecoveryIsCountedOnlyAfterAKnownOutage) {
  uint32_t counters[25];
  echo({3});  // first sighting: node 3 down, nobody "recovers"
  health_recovery_snapshot(counters);
  EXPECT_EQ(counters[3], 0u);
  EXPECT_EQ(health_recovery_events(), 0u);
  EXPECT_EQ(health_node_reachable(3), 0);
  EXPECT_EQ(health_node_reachable(4), 1);

  // Node 3 goes down, up, down, down, up. Only the two changes from down to up count; the repeated
  // outage adds nothing, so its counter ends at 2.
  echo({});  // node 3 back
  echo({3});
  echo({3});
  echo({});  // back again
  health_recovery_snapshot(counters);
  EXPECT_EQ(counters[3], 2u);
  EXPECT_EQ(counters[4], 0u);
  EXPECT_EQ(health_recovery_events(), 2u);

  // A no-reply flag counts as unreachable even when "reached" is set.
  uint8_t reached[25], no_reply[25] = {};
  int32_t latency[25] = {};
  memset(reached, 1, sizeof reached);
  no_reply[7] = 1;
  health_update_from_echo(25, reached, no_reply, latency);
  EXPECT_EQ(health_node_reachable(7), 0);
  // One past the last node and a negative index both read as unreachable.
  EXPECT_EQ(health_node_reachable(25), 0);
  EXPECT_EQ(health_node_reachable(-1), 0);
}

TEST_F(HealthTracker, NeverUpdatedNodeAnsweringIsNoRecovery) {
  echo({}, 10);  // nodes 10..24 never updated
  // Nodes 10 to 24 are first heard of here. Without an earlier outage on record their answer must
  // not raise a counter, or every first full echo would look like a mass recovery.
  echo({}, 25);
  EXPECT_EQ(health_recovery_events(), 0u);
  EXPECT_EQ(health_entry(20).last_update, g_wall);
}

TEST_F(HealthTracker, SnapshotAgesOnTheMonotonicClock) {
  NodeHealthEntry snap[25];
  // Even when it answers false the provider fills the entries, which is why known can be read
  // below.
  EXPECT_FALSE(health_snapshot_provider(snap));  // nothing observed yet
  EXPECT_EQ(snap[0].known, 0);
  g_mono = 10000;
  echo({5});
  g_mono = 12500;
  ASSERT_TRUE(health_snapshot_provider(snap));
  EXPECT_EQ(snap[0].known, 1);
  EXPECT_EQ(snap[0].answering, 1);
  EXPECT_EQ(snap[0].age_ms, 2500u);
  EXPECT_EQ(snap[5].answering, 0);
  // echo gives node i a latency of 10 + i, so node 11 must show 21; a mixed-up index would show
  // another value.
  EXPECT_EQ(snap[11].latency_ms, 21u);
  g_mono = 9000;  // clock behind the observation
  ASSERT_TRUE(health_snapshot_provider(snap));
  // 9000 - 10000 is -1000 ms, which must come out as an age of 0.
  EXPECT_EQ(snap[0].age_ms, 0u);
  // The node client uses it: node 5 is down.
  EXPECT_FALSE(health_node_usable(5));
  EXPECT_TRUE(health_node_usable(6));
}

TEST_F(HealthTracker, HealthyServersFollowTheNodeList) {
  uint8_t mail[25];
  int mail_count = 0;
  mail_servers_copy_indexes(mail, &mail_count);
  ASSERT_GT(mail_count, 0);
  int out[25];
  EXPECT_EQ(health_healthy_servers(out, 25), mail_count);  // no echo yet: all of them
  EXPECT_EQ(health_healthy_servers(nullptr, 25), 0);
  EXPECT_EQ(health_healthy_servers(out, 0), 0);

  std::vector<int> down;
  for (int i = 0; i < 25; i++)
    if (i != 3 && i != 7) down.push_back(i);
  echo(down);
  // The expectation is built by walking the node list, so it checks the order too and holds
  // whether or not nodes 3 and 7 are mail-capable.
  std::vector<int> expect;
  for (int i = 0; i < mail_count; i++)
    if (mail[i] == 3 || mail[i] == 7) expect.push_back(mail[i]);
  int n = health_healthy_servers(out, 25);
  EXPECT_EQ(std::vector<int>(out, out + n), expect);

  // TearDown shuts the tracker down a second time, so shutdown must accept an inactive one.
  health_tracker_shutdown();  // inactive: all candidates again
  EXPECT_EQ(health_healthy_servers(out, 25), mail_count);
  EXPECT_EQ(health_recovery_events(), 0u);
}

// ---- Download-retry schedule ------------------------------------------------------

namespace {

void guid(int n, uint8_t out[16]) { telltest::guid_from(static_cast<uint32_t>(n), out); }

}  // namespace

TEST(DownloadRetry, BackoffTable) {
  const int64_t expect[] = {0, 60, 120, 300, 900, 3600, 3600, 3600};
  for (int a = 0; a < 8; a++) EXPECT_EQ(dlretry_backoff_seconds(a), expect[a]) << a;
  EXPECT_EQ(dlretry_backoff_seconds(-3), 0);

  // The schedule holds its 512 slots inline, so the tests keep it on the heap.
  auto s = std::make_unique<DownloadRetrySchedule>();
  dlretry_init(s.get());
  uint8_t g[16];
  guid(1, g);
  int64_t now = 100000;
  EXPECT_TRUE(dlretry_is_due(s.get(), g, now));  // unknown tell, free slots
  for (int attempt = 1; attempt <= 6; attempt++) {
    dlretry_record_attempt(s.get(), g, 0, now);
    const int64_t wait = dlretry_backoff_seconds(attempt);
    // The due time is inclusive: attempt 1 at 100000 is still held at 100059 and due at 100060.
    // The next attempt is then made at exactly that moment and waits 120 s, until 100180.
    EXPECT_FALSE(dlretry_is_due(s.get(), g, now + wait - 1)) << attempt;
    EXPECT_TRUE(dlretry_is_due(s.get(), g, now + wait)) << attempt;
    now += wait;
  }
  EXPECT_EQ(s->slots[0].attempts, 6);
}

TEST(DownloadRetry, RecoveredNodePullsItsSlotsForward) {
  auto s = std::make_unique<DownloadRetrySchedule>();
  dlretry_init(s.get());
  uint32_t counters[25] = {};
  dlretry_on_node_health(s.get(), counters);  // first pass: only stored
  uint8_t on14[16], elsewhere[16], soon[16];
  guid(1, on14);
  guid(2, elsewhere);
  guid(3, soon);
  const int64_t t = 50000;
  for (int i = 0; i < 4; i++) {  // attempt 4: due in 900 s
    dlretry_record_attempt(s.get(), on14, 1u << 14 | 1u << 11, t);
    dlretry_record_attempt(s.get(), elsewhere, 1u << 3, t);
  }
  dlretry_record_attempt(s.get(), soon, 1u << 14, t);  // due in 60 s
  // Recording an attempt also marks the slot as seen, so all three survive this sweep. A forgotten
  // tell would count as unknown and be due at once.
  dlretry_sweep_unseen(s.get());

  // Node 14 is one of the two nodes in on14's mask, and one match is enough: its due time drops
  // from t + 900 to t + 60, counted from the last attempt. The other tell sits on node 3 only and
  // keeps t + 900.
  counters[14] = 1;
  dlretry_on_node_health(s.get(), counters);
  EXPECT_TRUE(dlretry_is_due(s.get(), on14, t + 60));
  EXPECT_FALSE(dlretry_is_due(s.get(), on14, t + 59));
  EXPECT_FALSE(dlretry_is_due(s.get(), elsewhere, t + 899));
  EXPECT_TRUE(dlretry_is_due(s.get(), soon, t + 60));  // never later than its due time
  dlretry_sweep_unseen(s.get());

  // Unchanged counters move nothing.
  dlretry_record_attempt(s.get(), on14, 1u << 14, t + 100);  // attempt 5: 3600 s
  // The counter for node 14 is still 1, as stored by the previous pass, so the tell stays due at t
  // + 3700 instead of moving to t + 160.
  dlretry_on_node_health(s.get(), counters);
  EXPECT_FALSE(dlretry_is_due(s.get(), on14, t + 100 + 60));

  // A slot with an empty node mask follows any recovery.
  uint8_t unknown[16];
  guid(4, unknown);
  // Three attempts put the due time at t + 300. The recovery of node 2 then pulls it to t + 60,
  // although no stripe location is known.
  for (int i = 0; i < 3; i++) dlretry_record_attempt(s.get(), unknown, 0, t);
  counters[2] = 5;
  dlretry_on_node_health(s.get(), counters);
  EXPECT_TRUE(dlretry_is_due(s.get(), unknown, t + 60));
}

TEST(DownloadRetry, FullScheduleHoldsNewTellsAndSweepFreesSlots) {
  auto s = std::make_unique<DownloadRetrySchedule>();
  dlretry_init(s.get());
  const int64_t t = 70000;
  dlretry_on_node_health(s.get(), nullptr);
  uint8_t g[16];
  for (int i = 0; i < DLRETRY_SLOTS; i++) {
    guid(i, g);
    ASSERT_TRUE(dlretry_is_due(s.get(), g, t));
    dlretry_record_attempt(s.get(), g, 0, t);
  }
  uint8_t extra[16];
  guid(9999, extra);
  EXPECT_TRUE(dlretry_is_due(s.get(), extra, t));  // pause_until still 0
  dlretry_record_attempt(s.get(), extra, 0, t);    // not recorded
  // The pause is only noted at 70120 here and takes effect at the sweep, so pause_until does not
  // change in the middle of a pass.
  EXPECT_EQ(s->pending_pause, t + DLRETRY_FULL_PAUSE_S);
  dlretry_sweep_unseen(s.get());
  EXPECT_EQ(s->pause_until, t + DLRETRY_FULL_PAUSE_S);
  dlretry_on_node_health(s.get(), nullptr);
  // Every slot must be met again in this pass, or it is swept.
  for (int i = 0; i < DLRETRY_SLOTS; i++) {
    guid(i, g);
    // The answer does not matter; asking is what marks the slot as seen.
    dlretry_is_due(s.get(), g, t + 10);
  }
  EXPECT_FALSE(dlretry_is_due(s.get(), extra, t + 119));
  // The pause ends at t + 120 sharp, and the new tell is due then even though all slots are still
  // taken.
  EXPECT_TRUE(dlretry_is_due(s.get(), extra, t + 120));
  dlretry_sweep_unseen(s.get());

  // Next pass: tell 0 was downloaded and is no longer pending.
  dlretry_on_node_health(s.get(), nullptr);
  for (int i = 1; i < DLRETRY_SLOTS; i++) {
    guid(i, g);
    dlretry_is_due(s.get(), g, t + 20);
  }
  dlretry_sweep_unseen(s.get());
  guid(0, g);
  int used = 0;
  // used is 0 or 1, so the sum is the number of occupied slots.
  for (const auto& slot : s->slots) used += slot.used;
  EXPECT_EQ(used, DLRETRY_SLOTS - 1);
  EXPECT_TRUE(dlretry_is_due(s.get(), g, t + 20));  // a free slot again
  // Without a schedule nothing is held back.
  EXPECT_TRUE(dlretry_is_due(nullptr, g, 0));
}

TEST(DownloadRetry, NodeMaskFromServerList) {
  TellRecord tell{};
  tell.server_count = 4;
  tell.servers[0].kind = TELL_ENTRY_KIND_NODE;
  tell.servers[0].server = 11;
  tell.servers[1].kind = TELL_ENTRY_KIND_SERVER;
  tell.servers[1].server = 3;
  tell.servers[2].kind = TELL_ENTRY_KIND_NODE;
  tell.servers[2].server = 30;
  tell.servers[3].kind = TELL_ENTRY_KIND_NODE;
  tell.servers[3].server = 0;
  // Entry 0 sets bit 11 and entry 3 sets bit 0. Entry 1 is skipped for its kind, and entry 2
  // because node 30 lies outside the 25 nodes.
  EXPECT_EQ(dlretry_tell_node_mask(&tell), (1u << 11) | 1u);
  EXPECT_EQ(dlretry_tell_node_mask(nullptr), 0u);
}

namespace {

class RetryPass : public mailtest::MailDbTest {};

}  // namespace

TEST_F(RetryPass, DueTellsAreOfferedOnScheduleAndForgottenOnceDownloaded) {
  TransportOps ops{};
  BeaconConfig* beacon = beacon_config_new(&ops, nullptr);
  ASSERT_NE(beacon, nullptr);
  auto s = std::make_unique<DownloadRetrySchedule>();
  dlretry_init(s.get());
  TellRecord tells[2] = {};
  for (int i = 0; i < 2; i++) {
    mailtest::guid_of(300 + i, tells[i].file_guid);
    tells[i].sender_sn = 8;
    tells[i].timestamp = 100;
    ASSERT_EQ(tell_insert(&tells[i]), RESULT_SUCCESS);
  }
  // Only the starting point is real time; later passes are handed t plus an offset, so the test
  // never waits.
  const int64_t t = time(nullptr);
  EXPECT_EQ(dlretry_run_pass(s.get(), beacon, t), 2);
  EXPECT_EQ(beacon_queue_count(), 2);
  beacon_queue_clear();
  EXPECT_EQ(dlretry_run_pass(s.get(), beacon, t + 59), 0);  // first back-off: 60 s
  // This second attempt is recorded at t + 60 and backs off 120 s, which is why the last pass runs
  // at t + 180.
  EXPECT_EQ(dlretry_run_pass(s.get(), beacon, t + 60), 2);
  beacon_queue_clear();
  ASSERT_EQ(tell_mark_downloaded(tells[0].file_guid), RESULT_SUCCESS);
  // The downloaded tell is no longer pending, so this pass does not meet it and its sweep frees
  // the slot, leaving one in use.
  EXPECT_EQ(dlretry_run_pass(s.get(), beacon, t + 60 + 120), 1);
  int used = 0;
  for (const auto& slot : s->slots) used += slot.used;
  EXPECT_EQ(used, 1);
  beacon_queue_clear();
  beacon_config_free(beacon);
}
