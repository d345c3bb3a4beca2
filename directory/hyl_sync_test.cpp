// The directory sync worker against the simulated nodes' change feed, with a
// real key coin from a registered wallet, a real mirror file and real task
// files: a full fill over ten shards, shard moves and rebased cursors,
// resyncs, nodes that do not serve the directory, the two loop guards,
// kicks and stop. Each test runs in its own process (ctest); the worker,
// the mirror and the transport are process-wide.
#include "directory/hyl_sync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "core/platform.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "directory/hyl_local.h"
#include "testnet/directory_service.h"

namespace {

std::vector<int> g_healthy;
int healthy_fn(int* out, int capacity) {
  int n = 0;
  for (int node : g_healthy) {
    if (n < capacity) out[n++] = node;
  }
  return n;
}

using TaskEnd = TestTaskState;

class HylSync : public coin_test::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(directory_service_start(net, &dir_svc_), RESULT_SUCCESS);
    key_coin();  // the worker finds it in the registered wallet
    ASSERT_EQ(hyl_local_open(dir_.c_str()), RESULT_SUCCESS);
    g_healthy.clear();
    hyl_sync_set_healthy_nodes_fn(healthy_fn);
  }
  void TearDown() override {
    hyl_sync_stop();
    hyl_sync_test_hold_boot(false);
    hyl_local_close();
    hyl_sync_set_healthy_nodes_fn(nullptr);
    NetFixture::TearDown();
    directory_service_stop(dir_svc_);  // after the network stopped
  }

  // Seeds `count` users from serial number `first` on, the i-th updated at
  // `updated_at` + i.
  void seed(uint32_t count, int64_t updated_at, int8_t denomination = 1, uint32_t first = 1) {
    ASSERT_EQ(directory_service_seed_users_bulk(dir_svc_, denomination, first, count, updated_at), RESULT_SUCCESS);
  }
  void start(int shards, int page_size) {
    HylSyncSettings s = {1, 0, shards, page_size};  // kick-only
    ASSERT_EQ(hyl_sync_start(dir_.c_str(), &s), RESULT_SUCCESS);
  }
  std::string kick(bool full = false) {
    char id[HYL_SYNC_TASK_ID_SIZE] = {};
    EXPECT_EQ(hyl_sync_kick(full, id, sizeof id), RESULT_SUCCESS);
    return id;
  }
  // Waits (generously) until the task is no longer running.
  TaskEnd wait_task(const std::string& id) {
    TaskEnd end;
    for (int i = 0; i < 1200; i++) {
      if (test_task_read(id, &end) && end.status != TASK_STATUS_RUNNING) {
        HylSyncStatus st;
        hyl_sync_status_get(&st);
        if (!st.running) break;
      }
      platform_sleep_ms(50);
    }
    return end;
  }
  TaskEnd cycle(bool full = false) { return wait_task(kick(full)); }
  // Runs one cycle and checks how it ended.
  TaskEnd expect_cycle(const std::string& status, const std::string& message) {
    TaskEnd end = cycle();
    EXPECT_EQ(end.status, status);
    EXPECT_EQ(end.message, message);
    return end;
  }

  // Runs one cycle that must complete with these totals.
  TaskEnd expect_complete(int changes, int live, int tombstones, int local_live, int shards_ok, int shards) {
    const std::string message = "HYL sync complete: " + std::to_string(changes) + " changes (" + std::to_string(live) +
                                " live, " + std::to_string(tombstones) + " tombstones), local copy " +
                                std::to_string(local_live) + " live records, " + std::to_string(shards_ok) + "/" +
                                std::to_string(shards) + " shards ok";
    return expect_cycle(TASK_STATUS_SUCCESS, message);
  }

  void knobs(int node, void (*change)(DirectoryServiceKnobs*)) {
    DirectoryServiceKnobs k;
    directory_service_knobs_init(&k);
    change(&k);
    ASSERT_EQ(directory_service_set_knobs(dir_svc_, node, &k), RESULT_SUCCESS);
  }
  std::vector<DirectoryServiceChangesRequest> requests(int node) {
    std::vector<DirectoryServiceChangesRequest> out(256);
    out.resize(std::min<size_t>(256, directory_service_changes_requests(dir_svc_, node, out.data(), out.size())));
    return out;
  }
  int64_t live_rows() {
    int64_t live = -1, deleted = -1;
    EXPECT_EQ(hyl_local_counts(&live, &deleted), RESULT_SUCCESS);
    return live;
  }

  DirectoryService* dir_svc_ = nullptr;
};

TEST_F(HylSync, FillsTheMirrorFromAThousandUsersOverTenShards) {
  seed(1000, 1000000);
  for (uint32_t sn = 1; sn <= 10; sn++) {
    ASSERT_EQ(directory_service_seed_tombstone(dir_svc_, 1, sn * 7, 1002000 + sn), RESULT_SUCCESS);
  }
  g_healthy = {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22};
  start(10, 30);
  TaskEnd end = expect_complete(1000, 990, 10, 990, 10, 10);
  EXPECT_NE(end.data.find("\"phase\": \"done\""), std::string::npos) << end.data;
  EXPECT_NE(end.data.find("\"shards_failed\": 0"), std::string::npos) << end.data;

  int64_t live = 0, deleted = 0;
  ASSERT_EQ(hyl_local_counts(&live, &deleted), RESULT_SUCCESS);
  EXPECT_EQ(live, 990);
  EXPECT_EQ(deleted, 10);
  HylSearchFilter f;
  hyl_local_search_filter_init(&f);
  f.first_name = "F999";
  HylUserRecord rec[2];
  int count = 0;
  ASSERT_EQ(hyl_local_search(&f, rec, 2, &count, nullptr, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rec[0].serial_number, 999u);
  EXPECT_EQ(rec[0].inbox_fee, 999);
  EXPECT_STREQ(rec[0].last_name, "L999");

  // Shard g was read from healthy node g, four pages of up to 30, and its
  // end position is stored for that node.
  HylSyncStatus st;
  hyl_sync_status_get(&st);
  EXPECT_EQ(st.shard_count, 10);
  EXPECT_GT(st.last_sync_at, 0);
  for (int g = 0; g < 10; g++) {
    EXPECT_EQ(st.shards[g].done, 1) << g;
    EXPECT_EQ(st.shards[g].node_index, g_healthy[g]);
    auto seen = requests(g_healthy[g]);
    ASSERT_EQ(seen.size(), 4u) << g;
    EXPECT_EQ(seen[0].shard_count, 10);
    EXPECT_EQ(seen[0].shard_index, g);
    EXPECT_EQ(seen[0].page_size, 30);
    HylCursor c;
    ASSERT_EQ(hyl_local_get_cursor((uint8_t)g_healthy[g], 10, (uint8_t)g, &c), RESULT_SUCCESS);
    EXPECT_EQ(c.updated_at, st.shards[g].cursor_updated_at);
    EXPECT_GT(c.last_sync_at, 0);
  }
  EXPECT_TRUE(requests(g_healthy[10]).empty());

  // The next cycle rotates by one: shard 0 goes to the second healthy node,
  // which has no position of its own and starts an hour behind node 0's.
  HylCursor first;
  ASSERT_EQ(hyl_local_get_cursor(0, 10, 0, &first), RESULT_SUCCESS);
  end = cycle();
  EXPECT_EQ(end.status, TASK_STATUS_SUCCESS);
  hyl_sync_status_get(&st);
  EXPECT_EQ(st.shards[0].node_index, g_healthy[1]);
  auto seen = requests(g_healthy[1]);
  ASSERT_GT(seen.size(), 4u);
  EXPECT_EQ(seen[4].shard_index, 0);
  EXPECT_EQ(seen[4].cursor_updated_at, first.updated_at - 3600);
  EXPECT_EQ(live_rows(), 990);
}

TEST_F(HylSync, AShardMovedOffANodeRebasesItsCursor) {
  seed(30, 500000, 2, 100);
  g_healthy = {2, 5};
  // Node 2 serves one page and then says it does not serve the directory.
  knobs(2, [](DirectoryServiceKnobs* k) { k->changes_fail_after = 1; });
  start(1, 10);
  // 10 from node 2, then all 30 again from node 5 (rebased an hour back).
  expect_complete(40, 40, 0, 30, 1, 1);
  HylCursor on2;
  ASSERT_EQ(hyl_local_get_cursor(2, 1, 0, &on2), RESULT_SUCCESS);
  EXPECT_EQ(on2.updated_at, 500009);
  auto seen = requests(5);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].cursor_updated_at, 500009 - 3600);
  EXPECT_EQ(seen[0].cursor_denomination, 0);
  EXPECT_EQ(seen[0].cursor_serial_number, 0u);
  HylSyncStatus st;
  hyl_sync_status_get(&st);
  EXPECT_EQ(st.shards[0].node_index, 5);
  EXPECT_EQ(st.shards[0].done, 1);

  // A node reached 10,000 for a shard: another node starts at 6,400; when
  // the furthest is 1,000 it starts at 0.
  ASSERT_EQ(hyl_local_clear_cursors(), RESULT_SUCCESS);
  knobs(2, [](DirectoryServiceKnobs*) {});
  g_healthy = {7};
  HylCursor far = {10000, 0, 0, 0};
  ASSERT_EQ(hyl_local_save_cursor(3, 1, 0, &far), RESULT_SUCCESS);
  ASSERT_EQ(cycle().status, TASK_STATUS_SUCCESS);
  ASSERT_FALSE(requests(7).empty());
  EXPECT_EQ(requests(7)[0].cursor_updated_at, 6400);
  ASSERT_EQ(hyl_local_clear_cursors(), RESULT_SUCCESS);
  far.updated_at = 1000;
  ASSERT_EQ(hyl_local_save_cursor(3, 1, 0, &far), RESULT_SUCCESS);
  g_healthy = {8};
  ASSERT_EQ(cycle().status, TASK_STATUS_SUCCESS);
  ASSERT_FALSE(requests(8).empty());
  EXPECT_EQ(requests(8)[0].cursor_updated_at, 0);
}

TEST_F(HylSync, ResyncRestartsTheShardAndFullKickClearsPositions) {
  seed(12, 700000);
  g_healthy = {4};
  start(3, 200);  // one healthy node: K = 1
  ASSERT_EQ(cycle().status, TASK_STATUS_SUCCESS);
  HylCursor c;
  ASSERT_EQ(hyl_local_get_cursor(4, 1, 0, &c), RESULT_SUCCESS);
  EXPECT_EQ(c.updated_at, 700011);

  // The node asks for a resync once: the shard starts again from zero on it.
  knobs(4, [](DirectoryServiceKnobs* k) { k->resync_once = 1; });
  const size_t before = requests(4).size();
  TaskEnd end = expect_complete(12, 12, 0, 12, 1, 1);
  auto seen = requests(4);
  ASSERT_EQ(seen.size(), before + 2);
  EXPECT_EQ(seen[before].cursor_updated_at, 700011);
  EXPECT_EQ(seen[before + 1].cursor_updated_at, 0);

  // A full kick forgets the positions: from zero again.
  ASSERT_EQ(hyl_local_get_cursor(4, 1, 0, &c), RESULT_SUCCESS);
  end = cycle(true);
  EXPECT_EQ(end.status, TASK_STATUS_SUCCESS);
  EXPECT_NE(end.message.find("12 changes"), std::string::npos) << end.message;
  seen = requests(4);
  EXPECT_EQ(seen.back().cursor_updated_at, 0);
}

TEST_F(HylSync, LoopingNodesFailTheirShardInsteadOfHoldingTheWorker) {
  seed(40, 800000);
  g_healthy = {6, 7, 9};
  knobs(6, [](DirectoryServiceKnobs* k) { k->resync_always = 1; });
  knobs(7, [](DirectoryServiceKnobs* k) { k->stuck_has_more = 1; });
  start(3, 5);
  TaskEnd end = cycle();
  EXPECT_EQ(end.status, TASK_STATUS_SUCCESS);
  // Shard 2 (node 9) completes; shard 0 failed on the second resync, shard 1
  // when the page after its first came back with the same cursor.
  EXPECT_NE(end.message.find("1/3 shards ok"), std::string::npos) << end.message;
  EXPECT_NE(end.data.find("\"shards_failed\": 2"), std::string::npos) << end.data;
  EXPECT_EQ(requests(6).size(), 2u);
  EXPECT_EQ(requests(7).size(), 2u);
  // Neither failed shard was moved on to another node.
  for (const auto& r : requests(9)) EXPECT_EQ(r.shard_index, 2);
  // What the stuck node served once stays applied: its first page.
  HylSearchFilter f;
  hyl_local_search_filter_init(&f);
  HylUserRecord rec[64];
  int count = 0;
  int64_t total = 0;
  ASSERT_EQ(hyl_local_search(&f, rec, 64, &count, &total, nullptr), RESULT_SUCCESS);
  const int shard2 = 13;  // serials 2, 5, ..., 38 (serial mod 3 == 2)
  EXPECT_EQ(total, 5 + shard2);

  // With every node looping, the cycle fails and says so.
  g_healthy = {6};
  end = expect_cycle(TASK_STATUS_FAILED, "All 1 shards failed (records applied: 0)");
}

TEST_F(HylSync, ABackwardsCursorEndsTheShardsPass) {
  // Node 7 serves pages 1 and 2, then page 1 again: its cursor goes back,
  // and following it would alternate between the pages for ever.
  seed(40, 800000);
  g_healthy = {7};
  knobs(7, [](DirectoryServiceKnobs* k) { k->rewind_every = 3; });
  start(1, 5);
  expect_cycle(TASK_STATUS_FAILED, "All 1 shards failed (records applied: 10)");
  EXPECT_EQ(requests(7).size(), 3u);  // pages 1 and 2, then the one that went back
  EXPECT_EQ(live_rows(), 10);
}

TEST_F(HylSync, NodesOutsideTheDirectoryAreSkippedForTheCycle) {
  seed(20, 900000);
  g_healthy = {2, 5};
  knobs(2, [](DirectoryServiceKnobs* k) { k->not_hyl = 1; });
  knobs(5, [](DirectoryServiceKnobs* k) {
    k->not_hyl = 1;
    k->not_hyl_status = 6;
  });
  start(2, 50);
  TaskEnd end = expect_cycle(TASK_STATUS_FAILED, "All 2 shards failed (records applied: 0)");
  // Shard 0 tried node 2, then node 5; shard 1 asked nobody again.
  EXPECT_EQ(directory_service_served(dir_svc_, 2, HYL_CMD_CHANGES), 1u);
  EXPECT_EQ(directory_service_served(dir_svc_, 5, HYL_CMD_CHANGES), 1u);

  // Next cycle: node 5 serves again and takes both shards.
  knobs(5, [](DirectoryServiceKnobs*) {});
  end = expect_complete(20, 20, 0, 20, 2, 2);
}

TEST_F(HylSync, UnauthenticatedPagesAreRetriedThenTheShardMoves) {
  seed(8, 600000);
  g_healthy = {9, 10};
  set_knob(9, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  start(1, 50);
  expect_complete(8, 8, 0, 8, 1, 1);
  EXPECT_EQ(directory_service_served(dir_svc_, 9, HYL_CMD_CHANGES), 3u);  // three tries, none counted
  HylCursor c;
  EXPECT_EQ(hyl_local_get_cursor(9, 1, 0, &c), RESULT_NOT_FOUND);
  HylSyncStatus st;
  hyl_sync_status_get(&st);
  EXPECT_EQ(st.shards[0].node_index, 10);
}

TEST_F(HylSync, KicksQueueOneTaskAndStopCancelsARunningCycle) {
  seed(5, 100000);
  char id[HYL_SYNC_TASK_ID_SIZE];
  EXPECT_EQ(hyl_sync_kick(false, id, sizeof id), RESULT_ERROR);  // not started
  g_healthy = {3};
  hyl_sync_test_hold_boot(true);
  start(1, 50);
  EXPECT_EQ(hyl_sync_kick(false, id, 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_sync_kick(false, nullptr, 8), RESULT_INVALID_PARAM);
  const std::string a = kick(false);
  const std::string b = kick(true);  // same task, now full
  EXPECT_EQ(a, b);
  TaskEnd queued;
  ASSERT_TRUE(test_task_read(a, &queued));
  EXPECT_EQ(queued.message, "HYL sync queued...");
  // A position past every change: only the full kick's clearing lets the
  // cycle read the users.
  HylCursor far = {200000, 0, 0, 0};
  ASSERT_EQ(hyl_local_save_cursor(3, 1, 0, &far), RESULT_SUCCESS);
  hyl_sync_test_hold_boot(false);
  TaskEnd end = wait_task(a);
  EXPECT_EQ(end.status, TASK_STATUS_SUCCESS);
  EXPECT_NE(end.data.find("\"full\": true"), std::string::npos) << end.data;  // the position was cleared
  EXPECT_EQ(live_rows(), 5);

  // A node that never authenticates keeps the shard in its retry waits; a
  // stop ends the cycle promptly and cancels its task.
  set_knob(3, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  const std::string c = kick();
  platform_sleep_ms(300);
  hyl_sync_stop();
  TaskEnd cancelled;
  ASSERT_TRUE(test_task_read(c, &cancelled));
  EXPECT_EQ(cancelled.status, TASK_STATUS_CANCELLED);
  EXPECT_EQ(cancelled.message, "Background directory sync stopped when Ombrix closed");
  EXPECT_EQ(hyl_sync_kick(false, id, sizeof id), RESULT_ERROR);
}

TEST_F(HylSync, PeriodicWorkerRunsAtOnceAndAKickEndsItsSleep) {
  seed(6, 100000);
  g_healthy = {1, 2};
  HylSyncSettings s = {1, 60, 10, 100};
  ASSERT_EQ(hyl_sync_start(dir_.c_str(), &s), RESULT_SUCCESS);
  ASSERT_EQ(hyl_sync_start(dir_.c_str(), &s), RESULT_SUCCESS);  // already running
  // The kick ends the boot delay; the cycle it reports runs at once.
  TaskEnd end = cycle();
  EXPECT_EQ(end.status, TASK_STATUS_SUCCESS);
  EXPECT_NE(end.message.find("2/2 shards ok"), std::string::npos) << end.message;
  // The worker now sleeps 60 minutes; a kick wakes it for the next cycle.
  directory_service_seed_user(dir_svc_, 1, 50, 9, "Late", "Comer", "", 200000);
  end = cycle();
  EXPECT_EQ(end.status, TASK_STATUS_SUCCESS);
  EXPECT_EQ(live_rows(), 7);
}

TEST_F(HylSync, CyclesThatCannotRunSaySoInTheirTask) {
  start(2, 50);
  // No healthy node: skipped, and the task completes.
  TaskEnd end = expect_cycle(TASK_STATUS_SUCCESS, "Skipped: no healthy servers");
  EXPECT_NE(end.data.find("\"reason\": \"no_healthy_servers\""), std::string::npos) << end.data;

  g_healthy = {1};
  core_set_transport(nullptr);
  end = expect_cycle(TASK_STATUS_FAILED, "Transport not initialized");
  core_set_transport(&ops);

  hyl_local_close();
  end = expect_cycle(TASK_STATUS_FAILED, "HYL local store not open");
  ASSERT_EQ(hyl_local_open(dir_.c_str()), RESULT_SUCCESS);

  // No key coin in any wallet.
  wallet_registry_clear();
  end = expect_cycle(TASK_STATUS_FAILED, "No encryption key available");
}

TEST(HylSyncSettingsTest, ClampAndDisabledStart) {
  struct Row {
    HylSyncSettings in;
    HylSyncSettings out;
  } rows[] = {
      {{1, 3, 0, 0}, {1, 5, 1, 1}},         {{1, 2000, 40, 500}, {1, 1440, 25, 200}},
      {{1, 0, -3, -1}, {1, 0, 1, 1}},  // kick-only
      {{0, -10, 25, 200}, {0, 0, 25, 200}}, {{1, 60, 10, 200}, {1, 60, 10, 200}},
  };
  for (const Row& r : rows) {
    HylSyncSettings got = hyl_sync_settings_clamp(r.in);
    EXPECT_EQ(got.enabled, r.out.enabled);
    EXPECT_EQ(got.interval_minutes, r.out.interval_minutes);
    EXPECT_EQ(got.shards, r.out.shards);
    EXPECT_EQ(got.page_size, r.out.page_size);
  }
  HylSyncSettings d = hyl_sync_settings_default();
  EXPECT_EQ(d.enabled, 1);
  EXPECT_EQ(d.interval_minutes, 60);
  EXPECT_EQ(d.shards, 10);
  EXPECT_EQ(d.page_size, 200);

  HylSyncSettings off = {0, 2, 40, 0};
  EXPECT_EQ(hyl_sync_start("", &off), RESULT_SUCCESS);
  HylSyncSettings cur = hyl_sync_settings_current();
  EXPECT_EQ(cur.interval_minutes, 5);
  EXPECT_EQ(cur.shards, 25);
  EXPECT_EQ(cur.page_size, 1);
  char id[HYL_SYNC_TASK_ID_SIZE];
  EXPECT_EQ(hyl_sync_kick(false, id, sizeof id), RESULT_ERROR);  // no worker
  hyl_sync_stop();                                               // harmless
}

}  // namespace
