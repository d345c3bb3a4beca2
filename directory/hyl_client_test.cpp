// Directory client over the real transport against the simulated nodes'
// directory: writes to every node, consensus reads with agreeing and
// disagreeing nodes, paged server reads, and the change feed the sync
// worker reads. Every test runs in its own process (ctest): the transport
// is process-wide.
#include "directory/hyl_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/executor.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "directory/server_test_support.h"
#include "testnet/directory_service.h"
#include "testing/gate_test_support.h"
#include "testing/net_test_support.h"
#include "testing/process_test_support.h"
#include "testnet/testnet.h"

namespace {

using server_test::make_key_coin;

// Fixture for the client tests. Each test gets its own simulated network with a directory service
// behind it, and three registered coins: identity_ owns the profile and the lists, key_ keys the
// type-1 requests, and pair_ keys the type-8 ones. Checks go two ways, through the client's
// results and log and directly into the service's store, so a wrong write can be told from a wrong
// read.
class HylClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The running program's wallet session is confirmed; node commands pass
    // the wallet write gate only then.
    wallet_gate_set_session_hooks(test_confirmed_session_hooks());
    SimNetConfig config;
    config.udp = false;
    ASSERT_EQ(sim_.start(config), RESULT_SUCCESS);
    net_ = sim_.net();
    ASSERT_EQ(directory_service_start(net_, &svc_), RESULT_SUCCESS);
    // The last argument varies the AN, not the coin's address: the same 2/4242 made with another
    // value is refused as the owner.
    identity_ = make_key_coin(2, 4242, 0x11);
    key_ = make_key_coin(1, 777, 0x55);
    // The pair's first coin is key_, not identity_. That suits the server reads, but
    // hyl_server_post requires the identity coin first, so tests that post a server build their
    // own pair.
    pair_.a = key_;
    pair_.b = make_key_coin(1, 778, 0x77);
    pair_.ready = 1;
    // The nodes must know a coin's AN before a request can be keyed with it or ownership proven by
    // it, so all three coins are registered before any test body runs.
    ASSERT_EQ(testnet_register_coin(net_, 2, 4242, identity_.an), RESULT_SUCCESS);
    ASSERT_EQ(testnet_register_coin(net_, 1, 777, key_.an), RESULT_SUCCESS);
    ASSERT_EQ(testnet_register_coin(net_, 1, 778, pair_.b.an), RESULT_SUCCESS);
  }
  void TearDown() override {
    sim_.stop();
    directory_service_stop(svc_);
    wallet_gate_set_session_hooks(nullptr);
  }

  // Starts from default knobs on each call, so a call replaces what an earlier one set on that
  // node instead of adding to it. The plain function pointer takes only lambdas without captures;
  // `arg` carries a loop's value into them. A failed assertion ends this helper, not the test that
  // called it.
  void set_knobs(int node, void (*change)(DirectoryServiceKnobs*, int), int arg = 0) {
    DirectoryServiceKnobs k;
    directory_service_knobs_init(&k);
    change(&k, arg);
    ASSERT_EQ(directory_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  }

  // Requires a pass from all 25 nodes, because the reads that follow may ask any of them; a node
  // without the profile would disagree for a reason the test did not set up.
  void post_profile() {
    HylNodeLog log;
    ASSERT_EQ(hyl_user_post(&identity_, 150000000, 3, 4, -2, "Ann", "Lee", "hello", &key_, &log), RESULT_SUCCESS);
    EXPECT_EQ(log.pass_count, 25);
    EXPECT_EQ(log.fail_count, 0);
  }

  // Reads the posted mailbox's (2/4242) profile by consensus; its `found`
  // (-1 when the read fails).
  int read_profile(HylUserRecord* rec, HylNodeLog* log) {
    int found = -1;
    EXPECT_EQ(hyl_user_get(2, 4242, &key_, rec, &found, log), RESULT_SUCCESS);
    return found;
  }

  // The options a consensus read gets from the client.
  void read_options(ExecutorOptions* o) {
    executor_options_init(o);
    o->timeout_ms = 10000;
    o->transport = sim_.ops();
    ASSERT_EQ(executor_options_set_coin_material(o, key_.denomination, key_.serial_number, key_.an, true), 0);
  }

  SimNet sim_;
  // Null until SetUp fills them in; GoogleTest runs TearDown even when an assertion in SetUp has
  // failed.
  Testnet* net_ = nullptr;
  DirectoryService* svc_ = nullptr;
  EncryptionKeyCoin identity_, key_;
  EncryptionKeyPair pair_;
};

TEST_F(HylClient, PostedProfileReadsBackByConsensus) {
  post_profile();
  int64_t fee = 0;
  ASSERT_TRUE(directory_service_user_fee(svc_, 2, 4242, &fee));
  EXPECT_EQ(fee, 150000000);

  HylUserRecord rec;
  HylNodeLog log;
  ASSERT_EQ(read_profile(&rec, &log), 1);
  EXPECT_EQ(rec.inbox_fee, 150000000);
  EXPECT_EQ(rec.first_symbol, 3);
  EXPECT_EQ(rec.second_symbol, 4);
  EXPECT_EQ(rec.class_rejection, -2);
  EXPECT_STREQ(rec.first_name, "Ann");
  EXPECT_STREQ(rec.last_name, "Lee");
  EXPECT_STREQ(rec.description, "hello");
  // Two is the guaranteed minimum: agreement needs two equal replies, and the first round may
  // finish as soon as two nodes have answered.
  EXPECT_GE(log.pass_count, 2);

  // No profile: the nodes agree on 193.
  int found = -1;
  // Status 193 is not among the passing ones in the log (0, 241 and 250), yet two nodes agreeing
  // on it make the read a success with found 0.
  ASSERT_EQ(hyl_user_get(2, 9999, &key_, &rec, &found, &log), RESULT_SUCCESS);
  EXPECT_EQ(found, 0);

  // Delete, and it is gone.
  ASSERT_EQ(hyl_user_delete(&identity_, &key_, &log), RESULT_SUCCESS);
  EXPECT_EQ(log.pass_count, 25);
  EXPECT_FALSE(directory_service_has_user(svc_, 2, 4242));
}

TEST_F(HylClient, WrongOwnerProofIsRefusedByEveryNode) {
  EncryptionKeyCoin impostor = make_key_coin(2, 4242, 0x99);
  HylNodeLog log;
  // The write returns RESULT_SUCCESS though every node refuses it: the result says only that the
  // requests were carried out, and the log's counts hold the outcome. The null description goes
  // out as an empty one.
  ASSERT_EQ(hyl_user_post(&impostor, 1, 0, 0, 0, "Eve", "X", nullptr, &key_, &log), RESULT_SUCCESS);
  EXPECT_EQ(log.pass_count, 0);
  EXPECT_EQ(log.fail_count, 25);
  EXPECT_STREQ(log.nodes[0].text, "Invalid AN");
  EXPECT_FALSE(directory_service_has_user(svc_, 2, 4242));
}

// Drives hyl_read_consensus directly, since hyl_user_get does not report the accepted node, its
// position or the parts that differed during a read that succeeded. Node 0 gives the fee as
// 150000007, the others as 150000000.
TEST_F(HylClient, FirstTwoDisagreeingAcceptedAtTheThird) {
  post_profile();
  set_knobs(0, [](DirectoryServiceKnobs* k, int) { k->fee_offset = 7; });
  ExecutorOptions o;
  read_options(&o);
  uint8_t body[HYL_ADDRESS_SIZE];
  hyl_address_put(body, 2, 4242);
  struct Fixed {
    const uint8_t* d;
    size_t n;
  } fixed = {body, sizeof body};
  // A lambda without captures converts to the executor's function pointer, so the request body
  // arrives through `user`. Each call hands out a fresh malloc copy that the builder does not
  // free; `fixed` may live on the stack because the read blocks until its requests end.
  auto builder = [](int, uint8_t** out, size_t* len, void* user) -> CoreResult {
    auto* f = static_cast<Fixed*>(user);
    *out = static_cast<uint8_t*>(malloc(f->n));
    memcpy(*out, f->d, f->n);
    *len = f->n;
    return 0;
  };
  // Not a search, so the comparator is also given the address that was asked for, 2/4242.
  HylUsersCompare cmp = {0, 2, 4242};
  ExecutorResults* results = static_cast<ExecutorResults*>(calloc(1, sizeof(ExecutorResults)));
  executor_results_init(results);
  int accepted = -1, position = 0;
  HylDiffers differs;
  ASSERT_EQ(hyl_read_consensus(HYL_CMD_GET_USER, builder, &fixed, &o, hyl_users_compare, &cmp, "test", results,
                               &accepted, &differs, &position),
            RESULT_SUCCESS);
  // Nodes 0 and 1 disagree; node 2 agrees with node 1. Should the early
  // finish cut node 2 off, node 3 is asked next and agrees instead.
  EXPECT_TRUE(accepted == 2 || accepted == 3) << accepted;
  // With equal health the nodes are asked in index order, and positions count from 1: node 2 is
  // third, node 3 fourth.
  EXPECT_EQ(position, accepted + 1);
  // A part is named once per read however many comparisons found it, so the text holds a single
  // name even when node 0 is compared with more than one other node.
  EXPECT_STREQ(differs.text, "inbox_fee");
  // The results belong to this test: release what they hold first, then free the block itself.
  executor_results_release(results);
  free(results);

  // The operation merges only agreeing replies: the true fee.
  HylUserRecord rec;
  HylNodeLog log;
  ASSERT_EQ(read_profile(&rec, &log), 1);
  EXPECT_EQ(rec.inbox_fee, 150000000);
}

TEST_F(HylClient, AllDifferingRepliesAreRefusedWithTheirParts) {
  post_profile();
  // Fees become 150000001 to 150000006 on nodes 0 to 5, so no two of the six nodes a read may ask
  // (HYL_CONSENSUS_PICK) can agree.
  for (int i = 0; i < 6; i++)
    set_knobs(
        i, [](DirectoryServiceKnobs* k, int n) { k->fee_offset = n + 1; }, i);
  HylUserRecord rec;
  // Starts at 1 to show that a failed read sets it back to 0.
  int found = 1;
  HylNodeLog log;
  EXPECT_EQ(hyl_user_get(2, 4242, &key_, &rec, &found, &log), RESULT_ERROR);
  EXPECT_EQ(found, 0);
  EXPECT_STREQ(log.differing, "inbox_fee");
  // Each picked node is asked exactly once, and the read stops at six: node 6 would have given the
  // true fee but is never reached.
  for (int i = 0; i < 6; i++) EXPECT_EQ(directory_service_served(svc_, i, HYL_CMD_GET_USER), 1u) << i;
  EXPECT_EQ(directory_service_served(svc_, 6, HYL_CMD_GET_USER), 0u);
}

TEST_F(HylClient, UnauthenticatedRepliesDoNotCount) {
  post_profile();
  // Nodes 0 and 1 answer with a proof that does not verify; nodes 2 and 3
  // agree.
  TestnetNodeKnobs k;
  testnet_knobs_init(&k);
  k.wrong_proof = 1;
  ASSERT_EQ(testnet_set_knobs(net_, 0, &k), RESULT_SUCCESS);
  ASSERT_EQ(testnet_set_knobs(net_, 1, &k), RESULT_SUCCESS);
  HylUserRecord rec;
  int found = 0;
  HylNodeLog log;
  ASSERT_EQ(hyl_user_get(2, 4242, &key_, &rec, &found, &log), RESULT_SUCCESS);
  EXPECT_EQ(found, 1);
  // Success alone would not show whose replies were counted. Nodes 0 and 1 are logged as not
  // answered, so of the first round only node 2 counts, and node 3, asked next, completes the
  // agreement.
  EXPECT_EQ(log.nodes[0].answered, 0);
  EXPECT_EQ(log.nodes[1].answered, 0);
  EXPECT_EQ(log.nodes[3].passed, 1);
}

TEST_F(HylClient, LatestUpdatedAtWins) {
  post_profile();
  // Any two of the first three nodes include one that is 100 s newer.
  set_knobs(0, [](DirectoryServiceKnobs* k, int) { k->updated_at_offset = 100; });
  set_knobs(1, [](DirectoryServiceKnobs* k, int) { k->updated_at_offset = 100; });
  HylUserRecord plain, rec;
  int found = 0;
  HylNodeLog log;
  set_knobs(3, [](DirectoryServiceKnobs* k, int) { k->not_hyl = 1; });
  ASSERT_EQ(hyl_user_get(2, 4242, &key_, &rec, &found, &log), RESULT_SUCCESS);
  // Index -1 addresses every node, and a change that does nothing leaves the defaults, so this
  // clears all the knobs set above.
  set_knobs(-1, [](DirectoryServiceKnobs*, int) {});
  ASSERT_EQ(hyl_user_get(2, 4242, &key_, &plain, &found, &log), RESULT_SUCCESS);
  // The nodes choose the time stamp at the post, so the test cannot know it; the second read,
  // without offsets, supplies the base for the comparison.
  EXPECT_EQ(rec.updated_at, plain.updated_at + 100);
}

TEST_F(HylClient, SearchMergesByAddressIntoTheCallersBuffer) {
  ASSERT_EQ(directory_service_seed_user(svc_, 1, 10, 5, "Alma", "Berg", "", 0), 0);
  ASSERT_EQ(directory_service_seed_user(svc_, 1, 11, 6, "Alba", "Cruz", "", 0), 0);
  ASSERT_EQ(directory_service_seed_user(svc_, 1, 12, 7, "Bo", "Alden", "", 0), 0);
  HylUserRecord out[4];
  int count = 0;
  HylNodeLog log;
  // Matches Alma and Alba, ignoring case. Bo Alden stays out because the text is matched against
  // the first name only; an empty last name does not filter.
  ASSERT_EQ(hyl_user_search("al", "", 10, &key_, out, 4, &count, &log), RESULT_SUCCESS);
  EXPECT_EQ(count, 2);
  // A null name counts as empty. Two records match but the buffer holds one, and `count` reports
  // the records stored, not those found.
  ASSERT_EQ(hyl_user_search("al", nullptr, 10, &key_, out, 1, &count, &log), RESULT_SUCCESS);
  EXPECT_EQ(count, 1);

  // 63 bytes is the longest name accepted: the search is sent, matches nobody and succeeds with a
  // count of 0. One byte more is refused before anything is sent.
  EXPECT_EQ(hyl_user_search(std::string(63, 'a').c_str(), "", 10, &key_, out, 4, &count, &log), RESULT_SUCCESS);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(hyl_user_search("", "", 10, &key_, out, 4, &count, &log), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_user_search(std::string(64, 'a').c_str(), "", 10, &key_, out, 4, &count, &log), RESULT_INVALID_PARAM);
}

TEST_F(HylClient, ListsSetReadAndRemove) {
  HylListEntry entries[2] = {{1, 50, HYL_LIST_WHITE}, {3, 60, HYL_LIST_BLACK}};
  HylNodeLog log;
  ASSERT_EQ(hyl_list_set(&identity_, entries, 2, &key_, &log), RESULT_SUCCESS);
  EXPECT_EQ(log.pass_count, 25);
  set_knobs(0, [](DirectoryServiceKnobs* k, int) { k->extra_list_entry = 1; });  // a disagreeing node
  HylListEntry out[4];
  int count = 0;
  ASSERT_EQ(hyl_list_get(&identity_, &key_, out, 4, &count, &log), RESULT_SUCCESS);
  // Node 0 would give three entries; the two that agreeing nodes share are what comes back.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(out[0].serial_number, 50u);
  EXPECT_EQ(out[1].list_type, HYL_LIST_BLACK);
  // Removal names only the address; the list type is not part of the key.
  HylAddress gone = {1, 50};
  ASSERT_EQ(hyl_list_remove(&identity_, &gone, 1, &key_, &log), RESULT_SUCCESS);
  ASSERT_EQ(hyl_list_get(&identity_, &key_, out, 4, &count, &log), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out[0].serial_number, 60u);
  entries[0].list_type = 2;
  EXPECT_EQ(hyl_list_set(&identity_, entries, 2, &key_, &log), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_list_set(&identity_, entries, 0, &key_, &log), RESULT_INVALID_PARAM);
}

// A minimal content server record for the denomination-2 coin with this serial number. Optional
// fields count as given only when their bit is set in `present`, so whoever fills another one must
// set its bit too, as the withdrawal below does.
HylServerRecord content_server(uint32_t serial) {
  HylServerRecord r;
  hyl_server_record_init(&r);
  r.role = 1;
  r.denomination = 2;
  r.serial_number = serial;
  strcpy(r.name, "Lisbon");
  strcpy(r.ipv4, "127.0.0.1");
  strcpy(r.session_types, "9");
  r.port = 9000;
  r.key_id = 1;
  r.present = HYL_HAS_PORT | HYL_HAS_KEY_ID;
  return r;
}

TEST_F(HylClient, ServerPostsAndPagedReads) {
  // Three content servers, posted by their own identity coins.
  const uint32_t serials[3] = {4242, 300, 5000};
  std::vector<EncryptionKeyCoin> ids;
  for (uint32_t sn : serials) {
    EncryptionKeyCoin id = make_key_coin(2, sn, (uint8_t)sn);
    // For 2/4242 this replaces the AN that SetUp registered, so from here on ids[0], not
    // identity_, proves that coin. The low bytes of the three serial numbers (0x92, 0x2C, 0x88)
    // give each coin a different AN.
    ASSERT_EQ(testnet_register_coin(net_, 2, sn, id.an), RESULT_SUCCESS);
    HylServerRecord r = content_server(sn);
    HylNodeLog log;
    EXPECT_EQ(hyl_server_post(&id, &r, &pair_, &log), RESULT_INVALID_PARAM);  // pair of another coin
    // The identity coin must come first, as it is the one the request frame names; the second coin
    // can be another registered one.
    EncryptionKeyPair own = {id, key_, 0, 1};
    ASSERT_EQ(hyl_server_post(&id, &r, &own, &log), RESULT_SUCCESS);
    EXPECT_EQ(log.pass_count, 25) << log.nodes[0].text;
    ids.push_back(id);
  }
  EXPECT_EQ(directory_service_server_count(svc_), 3u);

  // Every role-1 server by consensus; the per-node values differ and do not matter.
  set_knobs(1, [](DirectoryServiceKnobs* k, int) { k->revision_offset = 9; });
  HylServerRecord out[4];
  int count = 0;
  HylNodeLog log;
  ASSERT_EQ(hyl_server_get(1, HYL_SELECT_ROLE, 0, 0, 0, &pair_, out, 4, &count, &log), RESULT_SUCCESS);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(out[0].name, "Lisbon");
  EXPECT_EQ(out[0].port, 9000u);
  EXPECT_STREQ(out[0].ipv4, "127.0.0.1");
  ASSERT_EQ(hyl_server_get(1, HYL_SELECT_IDENTITY, 2, 300, 0, &pair_, out, 4, &count, &log), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out[0].serial_number, 300u);

  // Pages of two from one node, in (denomination, serial number) order.
  std::vector<uint32_t> seen;
  HylServerPage page;
  uint8_t flag = 0;
  int8_t den = 0;
  uint32_t sn = 0;
  // Three servers in pages of two need two rounds: 300 and 4242, then 5000. The first request goes
  // out with flag 0 to start at the beginning, later ones with the cursor of the page before. The
  // limit of five rounds ends the test should has_more never clear.
  for (int round = 0; round < 5; round++) {
    ASSERT_EQ(hyl_server_get_from_node(4, 1, flag, den, sn, 2, &pair_, out, &page), RESULT_SUCCESS);
    EXPECT_EQ(page.responded, 1u);
    EXPECT_EQ(page.status, 250u);
    for (uint32_t i = 0; i < page.count; i++) seen.push_back(out[i].serial_number);
    if (!page.has_more) break;
    flag = 1;
    den = page.next_denomination;
    sn = page.next_serial_number;
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{300, 4242, 5000}));

  // A withdrawal removes the server.
  HylServerRecord w = content_server(300);
  w.withdraw = 1;
  w.present |= HYL_HAS_WITHDRAW;
  // ids[1] is the coin of serial number 300: a server is withdrawn by its own identity.
  EncryptionKeyPair own = {ids[1], key_, 0, 1};
  ASSERT_EQ(hyl_server_post(&ids[1], &w, &own, &log), RESULT_SUCCESS);
  EXPECT_EQ(directory_service_server_count(svc_), 2u);

  // A node that disagrees on a name is outvoted.
  set_knobs(0, [](DirectoryServiceKnobs* k, int) { k->server_name_suffix = 'x'; });
  ASSERT_EQ(hyl_server_get(1, HYL_SELECT_ROLE, 0, 0, 0, &pair_, out, 4, &count, &log), RESULT_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_STREQ(out[0].name, "Lisbon");
}

TEST_F(HylClient, ServerArgumentChecks) {
  HylServerRecord r = content_server(1);
  HylNodeLog log;
  r.port = 0;
  EXPECT_EQ(hyl_server_post(&identity_, &r, &pair_, &log), RESULT_INVALID_PARAM);
  r = content_server(1);
  r.role = 2;
  EXPECT_EQ(hyl_server_post(&identity_, &r, &pair_, &log), RESULT_INVALID_PARAM);
  r = content_server(1);
  r.endpoint_enabled = 1;  // without a URL
  EXPECT_EQ(hyl_server_post(&identity_, &r, &pair_, &log), RESULT_INVALID_PARAM);
  strcpy(r.endpoint_url, "http://plain.invalid/");
  EXPECT_EQ(hyl_server_post(&identity_, &r, &pair_, &log), RESULT_INVALID_PARAM);
  HylServerRecord out[1];
  HylServerPage page;
  // The page sizes 0 and 101 lie just outside the accepted range.
  EXPECT_EQ(hyl_server_get_from_node(0, 1, 0, 0, 0, 0, &pair_, out, &page), RESULT_INVALID_PARAM);
  EXPECT_EQ(hyl_server_get_from_node(0, 1, 0, 0, 0, 101, &pair_, out, &page), RESULT_INVALID_PARAM);
  EncryptionKeyPair not_ready = pair_;
  not_ready.ready = 0;
  int count = 0;
  EXPECT_EQ(hyl_server_get(1, 0, 0, 0, 0, &not_ready, out, 1, &count, &log), RESULT_INVALID_PARAM);
  // Selecting by node is allowed only with role 0, and this asks for role 1.
  EXPECT_EQ(hyl_server_get(1, HYL_SELECT_NODE, 0, 0, 3, &pair_, out, 1, &count, &log), RESULT_INVALID_PARAM);

  // Done last because it removes the transport for the whole process. The arguments are valid, so
  // the result is RESULT_ERROR and not RESULT_INVALID_PARAM.
  core_set_transport(nullptr);
  EXPECT_EQ(hyl_server_get(1, 0, 0, 0, 0, &pair_, out, 1, &count, &log), RESULT_ERROR);
}

TEST_F(HylClient, ChangesPagesFromTheStandIn) {
  // Shard 0 of 1 holds everything: five profiles and a tombstone.
  for (uint32_t i = 0; i < 5; i++) {
    ASSERT_EQ(directory_service_seed_user(svc_, 1, 100 + i, i, "N", "M", "", 1000 + i), 0);
  }
  ASSERT_EQ(directory_service_seed_tombstone(svc_, 2, 7, 2000), 0);
  HylChangesPage page;
  // One page struct is passed to every fetch and freed once at the end; zeroing it gives the first
  // fetch an empty one.
  memset(&page, 0, sizeof page);
  HylChangesCursor cursor = {0, 0, 0};
  std::vector<int64_t> times;
  int tombstones = 0;
  for (int round = 0; round < 10; round++) {
    ASSERT_EQ(hyl_changes_fetch(5, 1, 0, &cursor, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), 0);
    ASSERT_EQ(page.responded, 1);
    ASSERT_EQ(page.status, 250);
    for (int i = 0; i < page.count; i++) {
      // A tombstone carries its time in deleted_at, a profile in user.updated_at. The feed orders
      // both on one time line, so the tombstone at 2000 follows the profiles at 1000 to 1004.
      times.push_back(page.entries[i].is_tombstone ? page.entries[i].deleted_at : page.entries[i].user.updated_at);
      tombstones += page.entries[i].is_tombstone;
    }
    cursor = page.next_cursor;
    if (!page.has_more) break;
  }
  EXPECT_EQ(times, (std::vector<int64_t>{1000, 1001, 1002, 1003, 1004, 2000}));
  EXPECT_EQ(tombstones, 1);
  // The cursor ends on the last entry delivered, here the tombstone of 2/7, so the next fetch
  // would resume after it.
  EXPECT_EQ(cursor.updated_at, 2000);
  EXPECT_EQ(cursor.denomination, 2);
  EXPECT_EQ(cursor.serial_number, 7u);

  // Shards split by serial number: shard 1 of 2 holds the odd ones.
  HylChangesCursor zero = {0, 0, 0};
  ASSERT_EQ(hyl_changes_fetch(5, 2, 1, &zero, 0, 0, 50, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), 0);
  EXPECT_EQ(page.count, 3);  // 101, 103, 7

  // A resync answer: no entries, the flag, the cursor kept for the caller to zero.
  set_knobs(5, [](DirectoryServiceKnobs* k, int) { k->resync_once = 1; });
  ASSERT_EQ(hyl_changes_fetch(5, 1, 0, &cursor, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), 0);
  EXPECT_EQ(page.resync_required, 1);
  EXPECT_EQ(page.count, 0);
  EXPECT_EQ(page.next_cursor.updated_at, 2000);

  // A node that answers has_more without moving on: the same page again.
  set_knobs(5, [](DirectoryServiceKnobs* k, int) { k->stuck_has_more = 1; });
  // The request continues from 2000, yet the node returns the first page again (1000 and 1001), so
  // the next cursor falls back to 1001. The fetch still succeeds: a caller that loops on has_more
  // must check for itself that the cursor moves forward.
  ASSERT_EQ(hyl_changes_fetch(5, 1, 0, &cursor, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), 0);
  EXPECT_EQ(page.has_more, 1);
  EXPECT_EQ(page.next_cursor.updated_at, 1001);

  // A node that does not serve the directory: answered, status 89.
  set_knobs(5, [](DirectoryServiceKnobs* k, int) { k->not_hyl = 1; });
  // The return value says that the node answered; whether it served the request is told by the
  // status alone.
  ASSERT_EQ(hyl_changes_fetch(5, 1, 0, &cursor, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), 0);
  EXPECT_EQ(page.responded, 1);
  EXPECT_EQ(page.status, 89);
  EXPECT_TRUE(hyl_status_is_non_hyl(page.status));

  // A node that stops serving after one page (the shard moves elsewhere).
  set_knobs(6, [](DirectoryServiceKnobs* k, int) { k->changes_fail_after = 1; });
  ASSERT_EQ(hyl_changes_fetch(6, 1, 0, &zero, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), 0);
  EXPECT_EQ(page.status, 250);
  // The cursor passed in lies inside the page being filled, so hyl_changes_fetch must take its
  // value before it resets the page.
  ASSERT_EQ(hyl_changes_fetch(6, 1, 0, &page.next_cursor, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page),
            0);
  EXPECT_EQ(page.status, 89);

  // A node that is down: no answer.
  TestnetNodeKnobs down;
  testnet_knobs_init(&down);
  down.down = 1;
  // Being down is a knob of the node itself, not of its directory service: nothing comes back at
  // all, so responded stays 0, unlike the answered status 89 above.
  ASSERT_EQ(testnet_set_knobs(net_, 7, &down), RESULT_SUCCESS);
  EXPECT_EQ(hyl_changes_fetch(7, 1, 0, &zero, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page), RESULT_ERROR);
  EXPECT_EQ(page.responded, 0);

  // Shard indexes run from 0 to count - 1, so index 3 of 3 is out of range.
  EXPECT_EQ(hyl_changes_fetch(5, 3, 3, &zero, 0, 0, 2, &key_, sim_.ops(), EXECUTOR_MODE_PARALLEL, &page),
            RESULT_INVALID_PARAM);
  // Here the transport is an argument, so its absence is an invalid parameter and not the
  // RESULT_ERROR of operations that find no process-wide transport.
  EXPECT_EQ(hyl_changes_fetch(5, 1, 0, &zero, 0, 0, 2, &key_, nullptr, EXECUTOR_MODE_PARALLEL, &page),
            RESULT_INVALID_PARAM);
  hyl_changes_page_free(&page);
}

// A server list's count comes from the reply: one that names 65,535 records
// over a five-byte body is refused without an allocation sized by the count
// (65,535 records would be about 60 MB per reply). The sanitizer's allocation
// hook sees every allocation's size.
#if OMBRIX_TEST_UNDER_ASAN
}  // namespace

// From the sanitizer runtime (its header is not installed with every compiler).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {

// Atomic because the hook runs on whichever thread allocates.
std::atomic<bool> g_watch_allocations{false};
std::atomic<size_t> g_largest_allocation{0};

// Runs inside the allocator, so it must not allocate itself, or it would call itself again. The
// loop raises the maximum without a lock: when another thread gets in first, the exchange fails
// and reloads `seen`. With size 300 and seen 100, a rival's 500 ends the loop and stays.
void note_allocation(const volatile void*, size_t size) {
  if (!g_watch_allocations.load()) return;
  size_t seen = g_largest_allocation.load();
  while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size)) {
  }
}
// The runtime takes the hooks as a pair; frees do not matter to this check.
void note_free(const volatile void*) {}

TEST(HylCompare, ServerCountDoesNotSizeAnAllocation) {
  // Static, so a repeated run of the test in the same process does not install the hooks again;
  // the runtime returns 0 when it cannot install them.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(note_allocation, note_free) != 0;
  ASSERT_TRUE(installed);
  // The count 0xFFFF reads as 65,535 in either byte order, and the three bytes after it cannot
  // hold even one record.
  uint8_t body[5] = {0xFF, 0xFF, 1, 2, 3};
  std::unique_ptr<NodeResult[]> nodes(new NodeResult[2]());
  for (int i = 0; i < 2; i++) {
    nodes[i].answered = nodes[i].response_held = 1;
    nodes[i].status = 250;
    // Both replies borrow the same stack buffer, so these results must not go through a release
    // that would free the body.
    nodes[i].response.body = body;
    nodes[i].response.body_len = sizeof body;
  }
  HylDiffers differs;
  memset(&differs, 0, sizeof differs);
  g_largest_allocation = 0;
  // Watching covers the comparison alone, so allocations by the test's own setup and by GoogleTest
  // are not measured.
  g_watch_allocations = true;
  const bool same = hyl_servers_compare(&nodes[0], &nodes[1], nullptr, &differs);
  g_watch_allocations = false;
  // The two replies are byte for byte the same and still do not count as equal: malformed replies
  // can never form an agreement.
  EXPECT_FALSE(same);
  EXPECT_NE(strstr(differs.text, "framing"), nullptr);
  // The limit of 1 MiB leaves room for small working buffers but lies far below the 60 MB that an
  // allocation sized by the count would take.
  EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
}
#endif

}  // namespace
