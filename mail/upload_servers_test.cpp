/*
 * Exercises server choice, flags, slot texts, placement recovery, the identity coin and the pool
 * refill through their public calls. The first groups work on process-wide node statistics and key
 * marks, which they clear so that no test sees another's. The recovery tests share a fixture with
 * a stored plan of three nodes: each adds transfers in chosen states, runs placement_recover and
 * reads the plan and transfers back, so it checks what was stored and not just the returned array.
 * The last two use a test network and a temporary data directory.
 */
#include "mail/upload_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "coins/wallet_folders.h"
#include "core/mail_address.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/transport.h"
#include "directory/jkx.h"
#include "directory/mail_identity.h"
#include "mail/mail_test_support.h"
#include "mail/parent_jobs.h"
#include "mail/send_progress.h"
#include "testnet/coin_service.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

namespace {

using mailtest::guid_of;

// Far longer than a test takes, so a failure recorded at its start still counts as recent at its
// end.
constexpr uint32_t kCooldownMs = 60000;

ServerEndpoint node_endpoint(int index) {
  ServerEndpoint e;
  // The fatal ASSERT forms work only in functions returning void, so helpers that return a value
  // use EXPECT.
  EXPECT_EQ(endpoint_init_node(&e, index, "127.0.0.1", uint16_t(50000 + index)), RESULT_SUCCESS);
  return e;
}

ServerEndpoint server_endpoint(uint32_t serial, const char* host, uint16_t port) {
  ServerEndpoint e;
  char message[256];
  char address[MAIL_ADDRESS_SIZE];
  mail_address_format(serial, 3, address);
  EXPECT_EQ(endpoint_init_server(&e, address, host, port, message, sizeof message), RESULT_SUCCESS) << message;
  EXPECT_EQ(endpoint_set_resolved_address(&e, host), RESULT_SUCCESS);
  return e;
}

// ---- Cooldown skipping ------------------------------------------------------

class ServerChoice : public ::testing::Test {
 protected:
  // Node statistics outlive a test; without the reset the failed nodes would be skipped in the
  // next one too.
  void TearDown() override { transport_node_stats_reset_all(); }
  // Marks the nodes as failed by their last call (the failure is recorded
  // now, well inside the 60 s cooldown, as one 10 s old would be).
  static void fail_nodes(std::initializer_list<int> nodes) {
    for (int n : nodes) transport_node_record_result(n, 0, false, true);
  }
  // Takes the list by value because the call rewrites it in place, and cuts it to the returned
  // count to hide the leftovers behind it.
  static std::vector<uint8_t> choose(std::vector<uint8_t> nodes, int needed, uint32_t cooldown) {
    int count = upload_choose_servers(nodes.data(), int(nodes.size()), needed, cooldown);
    nodes.resize(size_t(count));
    return nodes;
  }
};

TEST_F(ServerChoice, RecentlyFailedNodesAreSkippedWhileEnoughRemain) {
  // Three of the six nodes fail. Needing 5, skipping node 4 leaves 5, but skipping 8 would leave
  // 4, so 8 and 12 are probed at the end. Needing 3, the nodes left are 5, 4 and 3, never too few,
  // so all three go.
  fail_nodes({4, 8, 12});
  struct Case {
    const char* what;
    int needed;
    uint32_t cooldown;
    std::vector<uint8_t> expected;
    int skipped, probed;
  } cases[] = {
      {"4 needed: two skipped, the third probed last", 4, kCooldownMs, {2, 6, 10, 12}, 2, 1},
      {"5 needed: the first skipped, two probed", 5, kCooldownMs, {2, 6, 10, 8, 12}, 1, 2},
      {"3 needed: all three skipped", 3, kCooldownMs, {2, 6, 10}, 3, 0},
      {"a cooldown of 0 skips nothing", 4, 0, {2, 4, 6, 8, 10, 12}, 0, 0},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the log counts from adding up across cases.
    LogCapture log;
    EXPECT_EQ(choose({2, 4, 6, 8, 10, 12}, c.needed, c.cooldown), c.expected) << c.what;
    EXPECT_EQ(log.count("Ombrix Upload: skipping KALDU", LOG_WARN), c.skipped) << c.what;
    EXPECT_EQ(log.count("Ombrix Upload: probing KALDU", LOG_INFO), c.probed) << c.what;
  }
  // Node 4 is still marked as failed here, yet a list of one is returned as it is.
  EXPECT_EQ(choose({4}, 1, kCooldownMs), std::vector<uint8_t>{4});  // fewer than 2 nodes
}

TEST_F(ServerChoice, MailNodesTopUpTheListInNodeListOrder) {
  uint8_t mail[25];
  int mail_count = 0;
  mail_servers_copy_indexes(mail, &mail_count);
  // The checks below read the first four mail nodes.
  ASSERT_GE(mail_count, 4);
  // Starts with the second mail node, so the result shows both that it is not added twice and that
  // the others follow in list order.
  uint8_t nodes[25] = {mail[1]};
  int count = upload_add_mail_nodes(nodes, 1, 4);
  ASSERT_EQ(count, 4);
  EXPECT_EQ(nodes[0], mail[1]);
  EXPECT_EQ(nodes[1], mail[0]);
  EXPECT_EQ(nodes[2], mail[2]);
  EXPECT_EQ(nodes[3], mail[3]);
  // The four nodes present are all mail nodes, so filling up adds just the remaining ones and ends
  // at their number.
  EXPECT_EQ(upload_add_mail_nodes(nodes, count, 40), mail_count);  // at most 25
}

// ---- Flags, dropping and texts -----------------------------------------------

TEST(ServerFlags, UnregisteredServersAndDownNodesAreFlagged) {
  // The marks are process-wide, so they are cleared both before and after the test.
  jkx_unregistered_clear();
  ServerEndpoint e[4] = {node_endpoint(3), node_endpoint(5), server_endpoint(700, "127.0.0.9", 9000),
                         server_endpoint(701, "127.0.0.10", 9001)};
  jkx_mark_unregistered(e[2].cs_id, e[2].key_id, 60000);
  const uint8_t preferred[] = {3};
  uint8_t flags[25];
  // Node 3 is preferred and node 5 is not, so only node 5 is down. Slot 3 stays usable without
  // being preferred, because the echo does not judge independent servers.
  upload_server_flags(e, nullptr, 4, preferred, 1, true, flags);
  EXPECT_EQ(std::vector<uint8_t>(flags, flags + 4), (std::vector<uint8_t>{0, 1, 2, 0}));
  upload_server_flags(e, nullptr, 4, preferred, 1, false, flags);  // no healthy node known: no node is down
  EXPECT_EQ(std::vector<uint8_t>(flags, flags + 4), (std::vector<uint8_t>{0, 0, 2, 0}));
  // Without endpoints the node indexes come from this list, and node 9 is the one not preferred.
  const uint8_t nodes[] = {3, 9};
  upload_server_flags(nullptr, nodes, 2, preferred, 1, true, flags);
  EXPECT_EQ(std::vector<uint8_t>(flags, flags + 2), (std::vector<uint8_t>{0, 1}));
  jkx_unregistered_clear();
}

TEST(ServerFlags, DroppingTakesUnregisteredFirstAndKeepsWhatIsNeeded) {
  struct Case {
    const char* what;
    int needed;
    std::vector<int> kept;  // original slots left, in order
  } cases[] = {
      {"7 servers, 6 needed: only the unregistered goes", 6, {0, 1, 2, 3, 5, 6}},
      {"5 needed: both go", 5, {0, 1, 3, 5, 6}},
      {"7 needed: nothing goes", 7, {0, 1, 2, 3, 4, 5, 6}},
  };
  // Needing 6 of 7 leaves a budget of one, which goes to slot 4 although the down slot 2 comes
  // earlier. Needing 5 allows both, and needing 7 allows none.
  for (const Case& c : cases) {
    ServerEndpoint e[7];
    for (int i = 0; i < 7; i++) e[i] = node_endpoint(i);
    e[4] = server_endpoint(702, "127.0.0.11", 9002);
    uint8_t flags[25] = {0, 0, 1, 0, 2, 0, 0};  // slot 2 down, slot 4 unregistered
    LogCapture log;
    int n = upload_drop_flagged_servers(e, flags, 7, c.needed);
    ASSERT_EQ(n, int(c.kept.size())) << c.what;
    for (int i = 0; i < n; i++) {
      // Rebuilds the endpoint that stood in the original slot, so the check covers which servers
      // were kept and their order, not just how many.
      ServerEndpoint original = c.kept[i] == 4 ? server_endpoint(702, "127.0.0.11", 9002) : node_endpoint(c.kept[i]);
      EXPECT_TRUE(endpoint_same_target(&e[i], &original)) << c.what << " slot " << i;
    }
    // With one server dropped, only the message for unregistered keys may appear.
    if (c.needed == 6) {
      EXPECT_TRUE(log.contains("keys are not registered on the KALDU", LOG_WARN));
      EXPECT_FALSE(log.contains("the last echo found it down"));
    }
  }
}

TEST(ServerFlags, LabelsAndMissingCommits) {
  ServerEndpoint e[3] = {node_endpoint(7), server_endpoint(703, "127.0.0.12", 9003), node_endpoint(9)};
  // These numbers differ from the node indexes in e, so a label shows which of the two lists it
  // was taken from.
  const uint8_t slots[] = {4, 5, 6};
  struct Case {
    const ServerEndpoint* endpoints;
    const uint8_t* slot_list;
    int slot;
    const char* label;
  } cases[] = {{e, nullptr, 0, "KALDU 7"},     {e, slots, 1, "127.0.0.12:9003"}, {nullptr, slots, 2, "KALDU 6"},
               {nullptr, nullptr, 1, "slot 1"}, {e, slots, 25, "slot 25"}};
  for (const Case& c : cases) {
    char label[64];
    upload_server_label(c.endpoints, c.slot_list, c.slot, label, sizeof label);
    EXPECT_STREQ(label, c.label);
  }
  // make_unique zeroes the status: nothing is committed and no answer is recorded until a line
  // below sets it.
  auto status = std::make_unique<FileUploadStatus>();
  status->committed[0] = 1;
  status->keys_unregistered[1] = 1;
  char text[256];
  upload_missing_commits_text(e, nullptr, status.get(), 3, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.12:9003 (server keys not registered on the KALDU), KALDU 9 (no response)");
  // Missing keys take precedence over a status number, so the mark has to go before the 212 can
  // show.
  status->keys_unregistered[1] = 0;
  status->last_status[1] = 212;
  upload_missing_commits_text(e, nullptr, status.get(), 3, text, sizeof text);
  EXPECT_STREQ(text, "127.0.0.12:9003 (status 212), KALDU 9 (no response)");
  // Of 45 bytes 44 hold text. The first entry has 28 characters and " and 1 more" 11, so 39 fit;
  // both entries together need 51.
  upload_missing_commits_text(e, nullptr, status.get(), 3, text, 45);  // whole entries, then the count of the rest
  EXPECT_STREQ(text, "127.0.0.12:9003 (status 212) and 1 more");
  // Room for 29 characters holds the first entry's 28 but not its tail as well, so only the count
  // is given.
  upload_missing_commits_text(e, nullptr, status.get(), 3, text, 30);
  EXPECT_STREQ(text, "2 servers");
}

// With every one of 12 servers missing, the list fits the room it is given
// with whole names, and counts those it leaves out.
TEST(ServerFlags, MissingCommitsOfManyServersNameAFewAndCountTheRest) {
  uint8_t slots[12];
  for (uint8_t i = 0; i < 12; i++) slots[i] = (uint8_t)(i + 13);
  auto status = std::make_unique<FileUploadStatus>();
  // The large buffer yields the complete list, the reference for the shorter results below.
  const std::string all = [&] {
    char text[1024];
    upload_missing_commits_text(nullptr, slots, status.get(), 12, text, sizeof text);
    return std::string(text);
  }();
  EXPECT_EQ(all.rfind("KALDU 13 (no response), KALDU 14 (no response), ", 0), 0u) << all;
  EXPECT_EQ(all.find(" more"), std::string::npos) << all;
  // An entry has 22 characters, so k of them take 24k - 2. With 60 bytes two names and " and 10
  // more" make 58. With 200 bytes eight names alone would fit with 190, but not with their tail of
  // 11, so seven are named. The last size is the exact fit of 286 characters and the terminator.
  for (size_t room : {size_t(60), size_t(100), size_t(183), size_t(200), all.size() + 1}) {
    SCOPED_TRACE(room);
    std::vector<char> text(room);
    upload_missing_commits_text(nullptr, slots, status.get(), 12, text.data(), room);
    const std::string got = text.data();
    ASSERT_LT(got.size(), room);
    if (room == all.size() + 1) {
      EXPECT_EQ(got, all);
      continue;
    }
    // "KALDU 13 (no response), ..., KALDU k (no response) and N more": whole
    // names in slot order, and N the rest.
    const size_t and_at = got.rfind(" and ");
    ASSERT_NE(and_at, std::string::npos) << got;
    const std::string named = got.substr(0, and_at);
    // Finding ", " right after the named part in the full list proves that it ends at a whole
    // entry.
    EXPECT_EQ(all.rfind(named + ", ", 0), 0u) << got;
    // Each entry has exactly one opening bracket, so counting them counts the names.
    const int shown = (int)std::count(named.begin(), named.end(), '(');
    EXPECT_EQ(got.substr(and_at), " and " + std::to_string(12 - shown) + " more") << got;
  }
}

// ---- Placement recovery ------------------------------------------------------

constexpr const char* kTask = "Jan-01-26_01-02-03-pm-plac";

class PlacementRecovery : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    ASSERT_EQ(mailtest::parent_of(77, kTask, guid_), RESULT_SUCCESS);
    // Zeroed callbacks are enough, since the tests only store, read and retire records and never
    // ask for a transfer to start.
    TransportOps ops{};
    ASSERT_EQ(transfer_manager_init(db_path().c_str(), &ops), RESULT_SUCCESS);
    uint64_t fees[3] = {0, 0, 0}, inbox = 0;
    const uint8_t nodes[3] = {1, 2, 3};
    const uint64_t sizes[2] = {100, 200};
    // Stored as a node plan, so recovery takes the node branch of read_plan. Slot u holds node u +
    // 1, which the tests below rely on.
    ASSERT_EQ(send_plan_record_nodes(guid_, nodes, 3, 1, 4660, sizes, 2, fees, &inbox), RESULT_SUCCESS);
    for (int i = 0; i < 3; i++) plan_[i] = node_endpoint(nodes[i]);
  }
  void TearDown() override {
    // The manager was started on the fixture's database file, so it stops before the base class
    // tears down.
    transfer_manager_shutdown();
    MailDbTest::TearDown();
  }
  // Puts a record straight into the store under the test's task, so any state can be set up
  // without running a transfer. The id fixes the operation id, from which transfer() finds the
  // record again.
  void add_transfer(int id, int node, int32_t state, int32_t last_result, int32_t retries = 0,
                    const char* spent_locker = nullptr) {
    auto t = std::make_unique<ObjectTransfer>();
    memset(t.get(), 0, sizeof *t);
    for (int i = 0; i < 16; i++) t->operation_id[i] = uint8_t(id * 16 + i + 1);
    memcpy(t->object_id, guid_, 16);
    t->direction = TRANSFER_DIRECTION_UPLOAD;
    t->state = state;
    // No endpoint is set, so recovery matches the record to its slot by this node index.
    t->kaldu_id = uint8_t(node);
    t->max_parallel = 1;
    t->retry_count = retries;
    t->last_result = last_result;
    // No completed bytes are recorded, so data is always left to send and a slot counts as alive
    // only through its state or a paid locker.
    t->total_size = 50;
    t->created_at = t->updated_at = 1000;
    // Null leaves the locker fields zero; any text given is stored and marked as consumed.
    if (spent_locker) {
      snprintf(t->locker_key, sizeof t->locker_key, "%s", spent_locker);
      t->locker_consumed = 1;
    }
    ASSERT_EQ(transfer_store_insert_owned(t.get(), kTask), RESULT_SUCCESS);
  }
  ObjectTransfer transfer(int id) {
    uint8_t op[16];
    for (int i = 0; i < 16; i++) op[i] = uint8_t(id * 16 + i + 1);
    ObjectTransfer t{};
    EXPECT_EQ(transfer_get(op, &t), RESULT_SUCCESS);
    return t;
  }
  // Reads the nodes in force with revisions applied, and also refreshes next_slot_, so tests look
  // at next_slot_ only after calling this.
  std::vector<uint8_t> current_nodes() {
    uint8_t nodes[25];
    int n = 0;
    EXPECT_EQ(send_plan_read_nodes(guid_, nodes, &n, &next_slot_), RESULT_SUCCESS);
    return std::vector<uint8_t>(nodes, nodes + n);
  }
  uint8_t guid_[16];
  // Passed to placement_recover as the caller's plan and overwritten with the plan in force when
  // it succeeds.
  ServerEndpoint plan_[25];
  int next_slot_ = 0;
};

TEST_F(PlacementRecovery, UnregisteredSlotGetsANewServerAndFinishedSlotKeepsItsOwn) {
  add_transfer(1, 1, TRANSFER_STATE_UPLOADING, 0);
  add_transfer(2, 2, TRANSFER_STATE_PAUSED, RESULT_KEYS_UNREGISTERED);  // slot 1: keys not registered
  add_transfer(3, 3, TRANSFER_STATE_COMPLETED, 0);                      // slot 2: flagged down but finished
  const uint8_t flags[3] = {0, 0, 1};
  // Nodes 2 and 1 are both in use by the plan, so the search has to pass over them and reach 8.
  ServerEndpoint candidates[3] = {node_endpoint(2), node_endpoint(1), node_endpoint(8)};
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 3), RESULT_SUCCESS);
  EXPECT_EQ(plan_[0].node_index, 1);
  EXPECT_EQ(plan_[1].node_index, 8);
  EXPECT_EQ(plan_[2].node_index, 3);
  // Read back from the database, which shows that the move was stored and not only returned.
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 8, 3}));
  EXPECT_EQ(next_slot_, 12);  // the revision went into slot 11
  ObjectTransfer retired = transfer(2);
  EXPECT_EQ(retired.state, TRANSFER_STATE_CANCELLED);
  EXPECT_STREQ(retired.error_message, "Retired for parent relocation");
  EXPECT_EQ(transfer(3).state, TRANSFER_STATE_COMPLETED);

  // Nothing bad is left: a second run changes nothing and writes no revision.
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 3), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 8, 3}));
  EXPECT_EQ(next_slot_, 12);
}

// With funding off (the product) every upload carries the empty locker key,
// marked spent: it paid nothing, so its unregistered server is moved. A
// locker really spent on the server keeps the slot where it is.
TEST_F(PlacementRecovery, AnUnfundedUploadIsMovedAndAPaidOneKept) {
  add_transfer(1, 1, TRANSFER_STATE_PAUSED, RESULT_KEYS_UNREGISTERED, 0, "");
  add_transfer(2, 2, TRANSFER_STATE_PAUSED, RESULT_KEYS_UNREGISTERED, 0, "PAIDLOCKER00001");
  // With no flags set, only the transfers can make a slot bad. Both are refused alike, so the
  // locker alone decides.
  const uint8_t flags[3] = {0, 0, 0};
  // The second candidate would be free for slot 1, so that slot stays because of its payment and
  // not for want of a server.
  ServerEndpoint candidates[2] = {node_endpoint(8), node_endpoint(9)};
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 2), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{8, 2, 3}));
  EXPECT_EQ(transfer(1).state, TRANSFER_STATE_CANCELLED);
  EXPECT_EQ(transfer(2).state, TRANSFER_STATE_PAUSED);
}

TEST_F(PlacementRecovery, DownOnlyAfterFourStartsAndOnlyWithACandidate) {
  add_transfer(1, 1, TRANSFER_STATE_FAILED, RESULT_TIMEOUT, 3);  // three starts: not yet down
  const uint8_t flags[3] = {0, 0, 0};
  ServerEndpoint candidates[1] = {node_endpoint(9)};
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 1), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 2, 3}));
  ObjectTransfer t = transfer(1);
  // Raises the count in the stored record, since each recovery lists the transfers from the store
  // again.
  t.retry_count = 4;
  ASSERT_EQ(transfer_store_update(&t), RESULT_SUCCESS);
  // A bad slot without a replacement is no error. Its transfer is not retired either, so the next
  // call with a candidate can still move it.
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, nullptr, 0), RESULT_SUCCESS);  // no candidate
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 1), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{9, 2, 3}));
}

// A server whose replies failed their proof on every retry moves like a
// silent one; the send never moves a slot back to a server it moved it away
// from, even once the new one fails too.
TEST_F(PlacementRecovery, AWronglyAnsweringServerMovesAndIsNoCandidateAgain) {
  add_transfer(1, 1, TRANSFER_STATE_PAUSED, RESULT_HELPER_REJECTED, 3);  // retries left
  const uint8_t flags[3] = {0, 0, 0};
  ServerEndpoint candidates[3] = {node_endpoint(1), node_endpoint(9), node_endpoint(8)};
  // Offers node 9 alone, so the unchanged plan is due to the retries left and not to a missing
  // candidate.
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates + 1, 1), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 2, 3}));
  ObjectTransfer t = transfer(1);
  t.retry_count = 4;
  ASSERT_EQ(transfer_store_update(&t), RESULT_SUCCESS);
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates + 1, 1), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{9, 2, 3}));
  EXPECT_STREQ(transfer(1).error_message, "Retired for parent relocation");

  // Now the replacement, node 9, fails too, while node 1 is known only through its retired
  // transfer.
  add_transfer(2, 9, TRANSFER_STATE_PAUSED, RESULT_TIMEOUT, 4);
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 1), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{9, 2, 3}));  // not back to node 1
  // Node 1 was moved away from and node 9 is in the plan, which leaves node 8.
  ASSERT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 3), RESULT_SUCCESS);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{8, 2, 3}));
}

TEST_F(PlacementRecovery, ToldSendNeverChangesItsPlan) {
  // This slot would be moved if the send were still open, so the refusal below comes from the sent
  // record alone.
  add_transfer(2, 2, TRANSFER_STATE_PAUSED, RESULT_KEYS_UNREGISTERED);
  const uint8_t flags[3] = {0, 0, 0};
  ServerEndpoint candidates[1] = {node_endpoint(8)};
  // Two digits for each of the 16 bytes and a terminator, for the blob literal in the SQL text.
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02X", guid_[i]);
  exec(std::string("INSERT INTO ombrix_sent_intents (guid, subject, recipients, preview, body, timestamp, "
                   "recipient_count) VALUES (x'") +
       hex + "', 's', 'r', 'p', 'b', 1, 1)");
  EXPECT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 1), RESULT_BUSY);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 2, 3}));
  // The refusal comes before any transfer is touched, so the upload is not retired.
  EXPECT_EQ(transfer(2).state, TRANSFER_STATE_PAUSED);
}

TEST_F(PlacementRecovery, BadArgumentsAndForeignTransfers) {
  const uint8_t flags[3] = {0, 0, 0};
  // A plan needs 2 to 25 slots and at most 25 candidates are taken. The counts are checked before
  // any entry is read, so the 25-entry plan_ can stand in for a list of 26.
  EXPECT_EQ(placement_recover(guid_, kTask, plan_, 1, flags, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(placement_recover(guid_, kTask, plan_, 26, flags, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, plan_, 26), RESULT_INVALID_PARAM);
  EXPECT_EQ(placement_recover(guid_, kTask, plan_, 4, flags, nullptr, 0), RESULT_CORRUPT_FILE);  // plan has 3
  // Slot 1 would be relocated, but slot 2 holds an upload of another
  // object: nothing is retired and no revision is written.
  add_transfer(2, 2, TRANSFER_STATE_PAUSED, RESULT_KEYS_UNREGISTERED);
  add_transfer(5, 3, TRANSFER_STATE_UPLOADING, 0);
  ObjectTransfer t = transfer(5);
  // add_transfer always writes the send's own object id, so one bit is flipped afterwards to make
  // the upload belong to another object.
  t.object_id[5] ^= 1;
  ASSERT_EQ(transfer_store_update(&t), RESULT_SUCCESS);
  ServerEndpoint candidates[1] = {node_endpoint(8)};
  // Slot 1 comes first and has a usable candidate. It stays untouched only because every slot is
  // examined before the first one is moved.
  EXPECT_EQ(placement_recover(guid_, kTask, plan_, 3, flags, candidates, 1), RESULT_CORRUPT_FILE);
  EXPECT_EQ(transfer(2).state, TRANSFER_STATE_PAUSED);
  EXPECT_EQ(current_nodes(), (std::vector<uint8_t>{1, 2, 3}));
}

// ---- Identity coin and pool refill ---------------------------------------------

class UploadIdentity : public coin_test::NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // Reset before and after each test, so identity state does not pass from one to another.
    mail_identity_test_reset();
  }
  void TearDown() override {
    mail_identity_test_reset();
    NetFixture::TearDown();
  }
};

TEST_F(UploadIdentity, TheMailWalletsIdentityCoinSignsTheSend) {
  int8_t dn = -1;
  uint32_t sn = 0;
  auto coin = std::make_unique<CoinRecord>();
  auto key = std::make_unique<EncryptionKeyCoin>();
  {
    LogCapture log;
    // No Mail wallet has been set up by this test yet, so the lookup must fail with a warning.
    EXPECT_EQ(upload_identity_coin(&dn, &sn, coin.get(), key.get()), RESULT_NOT_FOUND);
    EXPECT_TRUE(log.contains("mailbox identity coin not found in Mail wallet", LOG_WARN));
  }
  std::string mail = dir_ + "/Wallets/Mail";
  ASSERT_EQ(wallet_create_folders(mail.c_str()), RESULT_SUCCESS);
  char bank[WALLET_PATH_SIZE];
  ASSERT_EQ(wallet_folder_path(mail.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
  CoinRecord issued{};
  ASSERT_EQ(testnet_issue_coins(net, 1, 7001, 1, bank, &issued), RESULT_SUCCESS);
  // Clears what the failed lookup may have left, so the second one starts fresh with the coin just
  // issued.
  mail_identity_test_reset();
  ASSERT_EQ(upload_identity_coin(&dn, &sn, coin.get(), key.get()), RESULT_SUCCESS);
  EXPECT_EQ(dn, 1);
  EXPECT_EQ(sn, 7001u);
  EXPECT_EQ(coin->serial_number, 7001u);
  // The function wipes its own copy before it returns, so matching authenticity numbers show that
  // both outputs were filled before that.
  EXPECT_EQ(memcmp(coin->an, issued.an, sizeof coin->an), 0);
  EXPECT_EQ(key->serial_number, 7001u);
  EXPECT_EQ(memcmp(key->an, issued.an, sizeof key->an), 0);
}

// Atomic because the refill thread raises it while the test polls it.
std::atomic<int> g_hook_calls{0};
std::string g_hook_wallet;
void count_hook(const char* wallet) {
  // The plain string is written before the count is raised. The test reads it only after seeing
  // the count, so the two threads do not touch it at once.
  g_hook_wallet = wallet;
  g_hook_calls++;
}

TEST(PoolRefill, RunsTheHookAndLeavesItsDatabaseSection) {
  std::string dir = test_make_temp_dir("refill");
  platform_set_data_dir(dir.c_str());
  pool_replenish_set_hook(count_hook);
  g_hook_calls = 0;
  // Neither this call nor the one with a null path may start a thread; the count of exactly 1
  // further down covers both.
  pool_replenish_start_background((dir + "/Wallets/Default").c_str());  // database closed: nothing starts
  pool_replenish_start_background(nullptr);
  ASSERT_EQ(ombrix_db_open(dir.c_str(), nullptr, 0), RESULT_SUCCESS);
  pool_replenish_start_background((dir + "/Wallets/Default").c_str());
  // Waits at most 5 seconds, 500 rounds of 10 ms, because the detached thread cannot be joined.
  for (int i = 0; i < 500 && g_hook_calls.load() == 0; i++) platform_sleep_ms(10);
  EXPECT_EQ(g_hook_calls.load(), 1);
  EXPECT_EQ(g_hook_wallet, dir + "/Wallets/Default");
  ombrix_db_close();  // waits for the refill's database section
  // Removed only after the close has waited for the refill, so that no later test runs this hook.
  pool_replenish_set_hook(nullptr);
  platform_set_data_dir(nullptr);
  test_remove_tree(dir);
}

}  // namespace
