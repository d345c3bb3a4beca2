// The simulated directory over the real transport, with bodies written by
// hand: what it answers, and what its knobs change. The client side is
// tested against it in directory/.
#include "testnet/directory_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/executor.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"
#include "testing/gate_test_support.h"
#include "testing/net_test_support.h"

namespace {

class DirectoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet_gate_set_session_hooks(&kTestOpenWallets);
    ASSERT_EQ(sim_.start(test_net_tcp_only()), RESULT_SUCCESS);
    ASSERT_EQ(directory_service_start(sim_.net(), &svc_), RESULT_SUCCESS);
    ASSERT_EQ(test_register_patterned_coin(sim_.net(), 1, 777, 3, ans_), RESULT_SUCCESS);
  }
  void TearDown() override {
    sim_.stop();
    directory_service_stop(svc_);
    wallet_gate_set_session_hooks(nullptr);
  }

  // One command to one node; the reply status, and its body in *body.
  int ask(int node, uint8_t command, const std::vector<uint8_t>& request, std::vector<uint8_t>* body) {
    ExecutorOptions o;
    EXPECT_EQ(test_coin_keyed_options(&o, &ops_, 10000, 1, 777, ans_), 0);
    TestExecutorReply r = test_executor_call(node, 16, command, request, &o);
    EXPECT_EQ(r.rc, 0);
    *body = r.body;
    return r.answered ? r.status : -1;
  }

  DirectoryService* svc_ = nullptr;
  SimNet sim_;
  TransportOps& ops_ = *sim_.ops();
  uint8_t ans_[TESTNET_NODE_COUNT][16];
};

TEST_F(DirectoryServiceTest, AnswersAndKnobs) {
  ASSERT_EQ(directory_service_seed_user(svc_, 1, 10, 42, "Ann", "Lee", "", 500), 0);
  std::vector<uint8_t> body;
  EXPECT_EQ(ask(0, 141, {1, 0, 0, 0, 10}, &body), 250);
  ASSERT_EQ(body.size(), 36u + 3 + 3);
  EXPECT_EQ(be_get64(&body[5]), 42u);
  EXPECT_EQ(be_get64(&body[24]), 500u);
  EXPECT_EQ(ask(0, 141, {1, 0, 0, 0, 11}, &body), 193);

  DirectoryServiceKnobs k;
  directory_service_knobs_init(&k);
  k.fee_offset = 5;
  ASSERT_EQ(directory_service_set_knobs(svc_, 1, &k), 0);
  EXPECT_EQ(ask(1, 141, {1, 0, 0, 0, 10}, &body), 250);
  EXPECT_EQ(be_get64(&body[5]), 47u);
  k.not_hyl = 1;
  ASSERT_EQ(directory_service_set_knobs(svc_, 1, &k), 0);
  EXPECT_EQ(ask(1, 141, {1, 0, 0, 0, 10}, &body), 89);
  EXPECT_EQ(ask(2, 141, {1, 0, 0, 0, 10}, &body), 250);  // only node 1 changed

  // CHANGES: a bad shard is refused; a good one lists the record.
  std::vector<uint8_t> changes(42, 0);
  changes[0] = 2;
  changes[1] = 2;
  EXPECT_EQ(ask(0, 147, changes, &body), 198);
  changes[1] = 0;  // serial 10 is even: shard 0 of 2
  changes[25] = 10;
  EXPECT_EQ(ask(0, 147, changes, &body), 250);
  ASSERT_GE(body.size(), 3u);
  EXPECT_EQ(body[0], 0);
  EXPECT_EQ(be_get16(&body[1]), 1u);

  // A write with an owner proof the node does not know: status 200.
  std::vector<uint8_t> del(21, 0);
  del[0] = 1;
  del[4] = 10;
  EXPECT_EQ(ask(0, 143, del, &body), 200);
  EXPECT_TRUE(directory_service_has_user(svc_, 1, 10));
  EXPECT_EQ(directory_service_served(svc_, 0, 141), 2u);
  EXPECT_EQ(directory_service_set_knobs(svc_, 25, &k), RESULT_INVALID_PARAM);
}

TEST_F(DirectoryServiceTest, BulkFeedAndRecordedChangesRequests) {
  ASSERT_EQ(directory_service_seed_users_bulk(svc_, 1, 1, 1000, 5000), 0);
  EXPECT_EQ(directory_service_user_count(svc_), 1000u);
  int64_t fee = 0;
  ASSERT_TRUE(directory_service_user_fee(svc_, 1, 777, &fee));
  EXPECT_EQ(fee, 777);

  // Shard 3 of 10 holds serials 3, 13, ..., 993: 100 entries in feed order.
  std::vector<uint8_t> req(42, 0);
  req[0] = 10;
  req[1] = 3;
  req[25] = 200;
  std::vector<uint8_t> body;
  ASSERT_EQ(ask(4, 147, req, &body), 250);
  EXPECT_EQ(body[0], 0);  // no more
  EXPECT_EQ(be_get16(&body[1]), 100u);
  // After the cursor of serial 983 (updated_at 5982) only 993 is left.
  req[2 + 6] = (uint8_t)(5982 >> 8);
  req[2 + 7] = (uint8_t)(5982 & 0xFF);
  req[10] = 1;
  req[13] = (uint8_t)(983 >> 8);
  req[14] = (uint8_t)(983 & 0xFF);
  ASSERT_EQ(ask(4, 147, req, &body), 250);
  EXPECT_EQ(be_get16(&body[1]), 1u);

  DirectoryServiceChangesRequest seen[4];
  ASSERT_EQ(directory_service_changes_requests(svc_, 4, seen, 4), 2u);
  EXPECT_EQ(seen[0].shard_count, 10);
  EXPECT_EQ(seen[0].shard_index, 3);
  EXPECT_EQ(seen[0].page_size, 200);
  EXPECT_EQ(seen[0].cursor_updated_at, 0);
  EXPECT_EQ(seen[1].cursor_updated_at, 5982);
  EXPECT_EQ(seen[1].cursor_denomination, 1);
  EXPECT_EQ(directory_service_changes_requests(svc_, 5, seen, 4), 0u);
}

}  // namespace

namespace {

// SERVER-POST bodies of coin 1.777 for `node`: a content-server entry with
// no fields, or its withdrawal.
std::vector<uint8_t> server_body(const uint8_t an[16], bool withdraw) {
  std::vector<uint8_t> b(35, 0);
  b[10] = 1;
  be_put32(&b[11], 777);
  memcpy(&b[16], an, 16);
  b[32] = 1;  // content server
  if (withdraw) {
    be_put16(&b[33], 0x8001);
    b.insert(b.end(), {67, 0, 1, 1});
  }
  return b;
}

TEST_F(DirectoryServiceTest, WithdrawingAnEntryTheNodeDoesNotHoldIsNoSuchEntry) {
  std::vector<uint8_t> body;
  EXPECT_EQ(ask(0, 149, server_body(ans_[0], false), &body), 250);
  EXPECT_EQ(ask(1, 149, server_body(ans_[1], false), &body), 250);
  EXPECT_EQ(directory_service_server_count(svc_), 1u);
  EXPECT_EQ(ask(2, 149, server_body(ans_[2], true), &body), 193);  // never stored there
  EXPECT_EQ(ask(0, 149, server_body(ans_[0], true), &body), 250);
  EXPECT_EQ(ask(0, 149, server_body(ans_[0], true), &body), 193);  // withdrawn already
  EXPECT_EQ(directory_service_server_count(svc_), 1u);             // node 1 still holds it
  EXPECT_EQ(ask(1, 149, server_body(ans_[1], true), &body), 250);
  EXPECT_EQ(directory_service_server_count(svc_), 0u);
}

}  // namespace
