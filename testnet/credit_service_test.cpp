// The nodes' credit commands (10/176, 10/177, 10/178), driven one node at a
// time through the real executor and transport.
#include "testnet/credit_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coins/credit_wire.h"
#include "coins/gate_hooks.h"
#include "core/executor.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "testnet/convert_service_test_support.h"
#include "testing/fs_test_support.h"
#include "testnet/legacy_coins.h"
#include "testing/net_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
// One TK in the base units in which the nodes report a balance.
constexpr uint64_t TK = 100000000ULL;

// What a test sees of one call. value and bit follow the body layout the handlers write: the value
// in bytes 10 to 17, then the bitmap, lowest bit first, so bit(9) is bit 1 of byte 19.
struct Reply {
  bool answered = false;
  uint8_t status = 0;
  Bytes body;
  // A body too short for the value gives all ones, so a missing answer is not taken for a zero
  // balance.
  uint64_t value() const { return body.size() >= 18 ? be_get64(body.data() + 10) : ~0ull; }
  bool bit(int i) const { return body.size() > 18u + i / 8 && (body[18 + i / 8] >> (i % 8)) & 1; }
};

class CreditService : public ConvertNodesFixture {
 protected:
  CreditService() : ConvertNodesFixture("credit_service") {}

  void SetUp() override {
    ConvertNodesFixture::SetUp();
    ASSERT_EQ(testnet_credit_service_install(convert, &credit), RESULT_SUCCESS);
    // Each node gets an id of its own, 16 equal bytes: 0x14 for node 4, 0x28 for node 24.
    for (int n = 0; n < 25; ++n) memset(txn.ids[n], 0x10 + n, 16);
  }
  void TearDown() override {
    ConvertNodesFixture::TearDown();  // stops the network first
    // The installed handlers point to this object, so it must outlive the network. It can go after
    // the conversion service, since the free only deletes its own memory.
    testnet_credit_service_free(credit);
  }

  // Sends one command and folds a reply's status and an encryption refusal into one field. Status
  // 0 with answered false means that neither came.
  Reply call(int node, uint8_t command, const Bytes& body, uint8_t shard = 3) {
    TestExecutorReply r = call_node(node, CREDIT_GROUP, command, body, shard, 2000);
    Reply out;
    out.answered = r.answered;
    // Without an accepted reply: the node's encryption refusal, if it sent one.
    out.status = r.answered                                              ? r.status
                 : kaldu_status_is_enc_failure(r.unauthenticated_status) ? r.unauthenticated_status
                                                                         : 0;
    out.body = std::move(r.body);
    return out;
  }
  // The generation of the first coin goes into both the body and the header, so the coins of one
  // call must share it. An empty list makes the balance query.
  Reply authenticate(int node, const std::vector<LegacyCoin>& c) {
    Bytes b;
    EXPECT_EQ(credit_authenticate_body(&txn, node, c.data(), (int)c.size(), c.empty() ? 0 : c[0].generation, &b),
              RESULT_SUCCESS);
    return call(node, CREDIT_CMD_AUTHENTICATE, b, c.empty() ? 1 : c[0].generation);
  }
  Reply pickup(int node, const std::vector<CoinRecord>& t) {
    Bytes b;
    EXPECT_EQ(credit_pickup_body(&txn, node, t.data(), (int)t.size(), &b), RESULT_SUCCESS);
    return call(node, CREDIT_CMD_PICKUP, b);
  }
  // Fills the numbers with one repeated byte, so that tests can tell targets apart and check what
  // a node stored by its first byte.
  CoinRecord target(int8_t dn, uint32_t sn, uint8_t fill) {
    CoinRecord t;
    memset(&t, 0, sizeof t);
    t.denomination = dn;
    t.serial_number = sn;
    memset(t.an, fill, sizeof t.an);
    return t;
  }

  TestnetCreditService* credit = nullptr;
  CreditTxn txn;
};

TEST_F(CreditService, AuthenticateCreditsSpendsAndRepeatsUncharged) {
  std::vector<LegacyCoin> c(2);
  ASSERT_EQ(testnet_issue_legacy_coins(coins, 1, 100, 2, tmp.file("a.stack").c_str(), c.data()), RESULT_SUCCESS);
  EXPECT_EQ(authenticate(4, {}).status, CREDIT_STATUS_UNKNOWN_TXN);  // balance of an unknown id

  std::vector<LegacyCoin> one_bad = c;
  // Spoils the second coin for node 4 alone. It is neither credited nor spent, which is why the
  // intact pair below can still credit it.
  one_bad[1].an[4][0] ^= 1;
  Reply r = authenticate(4, one_bad);
  EXPECT_EQ(r.status, KALDU_STATUS_MIXED);
  EXPECT_EQ(r.value(), 1 * TK);
  EXPECT_TRUE(r.bit(0));
  EXPECT_FALSE(r.bit(1));
  r = authenticate(4, c);  // the first again (uncharged), the second now
  EXPECT_EQ(r.status, KALDU_STATUS_ALL_PASS);
  EXPECT_EQ(r.value(), 2 * TK);
  uint8_t an[16];
  EXPECT_FALSE(testnet_coin_service_an(coins, 4, 1, 0, c[0].serial_number, an));  // spent
  EXPECT_TRUE(testnet_coin_service_an(coins, 5, 1, 0, c[0].serial_number, an));   // not on another node
  r = authenticate(4, {});
  EXPECT_EQ(r.status, KALDU_STATUS_SUCCESS);
  EXPECT_EQ(r.value(), 2 * TK);
  // A count of 0 needs exactly the 35-byte head, so 36 bytes fail the length check.
  EXPECT_EQ(call(4, CREDIT_CMD_AUTHENTICATE, Bytes(36, 0)).status, 16);  // not a whole body
}

TEST_F(CreditService, PickupMintsOnlyWhatTheValueCoversAndRepeatsUncharged) {
  std::vector<LegacyCoin> c(2);
  ASSERT_EQ(testnet_issue_legacy_coins(coins, 1, 200, 2, tmp.file("b.stack").c_str(), c.data()), RESULT_SUCCESS);
  EXPECT_EQ(pickup(0, {target(0, 9001, 1)}).status, CREDIT_STATUS_UNKNOWN_TXN);
  ASSERT_EQ(authenticate(0, c).value(), 2 * TK);

  // Three targets cost 3 TK against a balance of 2 TK, so the request is refused before the first
  // mint.
  Reply r = pickup(0, {target(0, 9001, 1), target(0, 9002, 2), target(0, 9003, 3)});
  EXPECT_EQ(r.status, CREDIT_STATUS_INSUFFICIENT_DUE);
  EXPECT_EQ(r.value(), 2 * TK);
  uint8_t an[16];
  EXPECT_FALSE(testnet_node_coin_an(net, 0, 0, 9001, an));  // a 92 changes nothing

  r = pickup(0, {target(0, 9001, 1), target(0, 9002, 2)});
  EXPECT_EQ(r.status, KALDU_STATUS_ALL_PASS);
  EXPECT_EQ(r.value(), 0u);
  ASSERT_TRUE(testnet_node_coin_an(net, 0, 0, 9001, an));
  EXPECT_EQ(an[0], 1);
  // Both targets count as repeats and cost nothing, so a balance of 0 still covers the request.
  r = pickup(0, {target(0, 9001, 1), target(0, 9002, 2)});  // a drain after a crash
  EXPECT_EQ(r.status, KALDU_STATUS_ALL_PASS);
  EXPECT_EQ(r.value(), 0u);
  // A refused target adds no cost, so the answer is all failed and not insufficient.
  r = pickup(0, {target(0, 9001, 7)});  // other numbers: not this target
  EXPECT_EQ(r.status, KALDU_STATUS_ALL_FAIL);
  TestnetCreditNodeState st;
  ASSERT_EQ(testnet_credit_node_state(credit, 0, &st), RESULT_SUCCESS);
  // Two pickups passed both targets, but the repeats do not count as minted.
  EXPECT_EQ(st.minted, 2u);
  EXPECT_EQ(st.credited, 2u);
}

// A node that mints part of a request: the first target is minted and
// charged, the second answered not minted with its value kept; the repeat
// finds the first minted already and mints the second.
TEST_F(CreditService, PickupWithAMintLimitMintsAPartAndKeepsTheRestsValue) {
  std::vector<LegacyCoin> c(2);
  ASSERT_EQ(testnet_issue_legacy_coins(coins, 1, 400, 2, tmp.file("d.stack").c_str(), c.data()), RESULT_SUCCESS);
  ASSERT_EQ(authenticate(1, c).value(), 2 * TK);
  TestnetConvertKnobs k;
  testnet_convert_knobs_init(&k);
  k.mint_limit = 1;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 1, CREDIT_CMD_PICKUP, &k), RESULT_SUCCESS);

  const std::vector<CoinRecord> targets = {target(0, 9101, 1), target(0, 9102, 2)};
  Reply r = pickup(1, targets);
  EXPECT_EQ(r.status, KALDU_STATUS_MIXED);
  // The cost check needed the full 2 TK; just the minted target was charged.
  EXPECT_EQ(r.value(), 1 * TK);
  EXPECT_TRUE(r.bit(0));
  EXPECT_FALSE(r.bit(1));
  uint8_t an[16];
  EXPECT_TRUE(testnet_node_coin_an(net, 1, 0, 9101, an));
  EXPECT_FALSE(testnet_node_coin_an(net, 1, 0, 9102, an));

  // The first target is now a repeat, so it neither costs anything nor uses up the limit of 1, and
  // the remaining 1 TK pays for the second.
  r = pickup(1, targets);
  EXPECT_EQ(r.status, KALDU_STATUS_ALL_PASS);
  EXPECT_EQ(r.value(), 0u);
  EXPECT_TRUE(testnet_node_coin_an(net, 1, 0, 9102, an));
  TestnetCreditNodeState st;
  ASSERT_EQ(testnet_credit_node_state(credit, 1, &st), RESULT_SUCCESS);
  EXPECT_EQ(st.minted, 2u);
}

TEST_F(CreditService, GetSnsRangesListsAndHasNone) {
  std::vector<LegacyCoin> c(1);
  ASSERT_EQ(testnet_issue_legacy_coins(coins, 1, 300, 1, tmp.file("c.stack").c_str(), c.data()), RESULT_SUCCESS);
  const uint8_t wanted[7] = {1, 1, 0, 0, 0, 0, 1};
  const uint32_t start[7] = {50000, 0, 0, 0, 0, 0, 0};
  Bytes b;
  ASSERT_EQ(credit_get_sns_body(&txn, 2, wanted, start, &b), RESULT_SUCCESS);
  // get_sns only looks the id up, so the same body is answered once authenticate has created the
  // transaction.
  EXPECT_EQ(call(2, CREDIT_CMD_GET_SNS, b).status, CREDIT_STATUS_UNKNOWN_TXN);
  ASSERT_EQ(authenticate(2, c).status, KALDU_STATUS_ALL_PASS);

  TestnetConvertKnobs k;
  testnet_convert_knobs_init(&k);
  k.has_none_slots = 1u << 6;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 2, CREDIT_CMD_GET_SNS, &k), RESULT_SUCCESS);
  Reply r = call(2, CREDIT_CMD_GET_SNS, b);
  ASSERT_EQ(r.status, KALDU_STATUS_SUCCESS);
  CreditSnsAnswer a;
  // A list carries no count of its own, so the reader is given the request bytes; 255 means 4 *
  // 255 = 1020 serial numbers.
  const uint8_t request[7] = {255, 255, 0, 0, 0, 0, 255};
  ASSERT_TRUE(credit_read_sns_answer(r.body.data(), r.body.size(), request, &a));
  EXPECT_EQ(a.kind[0], CREDIT_SLOT_KIND_RANGE);  // the whole range from 50,000 is free
  EXPECT_EQ(a.kind[1], CREDIT_SLOT_KIND_LIST);
  // Start 0 yields a list even if the numbers are all free in a row.
  EXPECT_EQ(be_get32(a.list[1]), (uint32_t)TESTNET_CONVERT_FIRST_SERIAL);
  EXPECT_EQ(a.kind[6], CREDIT_SLOT_KIND_NONE);
  EXPECT_TRUE(a.read[6] && a.none_zero[6]);
  // The length is checked before the id, hence 16 and not an unknown transaction.
  EXPECT_EQ(call(2, CREDIT_CMD_GET_SNS, Bytes(54, 0)).status, 16);
}

}  // namespace
