// The legacy conversion commands: the amount split, the GetSNs reply reader
// and consensus, the SwitchShardNoSum verdict, the new numbers, and both
// commands end to end on the 25 simulated nodes.
#include "coins/convert_cmd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/wire_codec.h"
#include "testnet/convert_service.h"
#include "testnet/legacy_coins.h"
#include "testing/log_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends `v` to `b` as four big-endian bytes, the order the GetSNs reply uses for serial numbers.
void put32(Bytes* b, uint32_t v) {
  uint8_t s[4];
  be_put32(s, v);
  b->insert(b->end(), s, s + 4);
}

// One GetSNs group: ranges (first, last) then singles.
Bytes group(uint8_t dn, std::vector<std::pair<uint32_t, uint32_t>> ranges, std::vector<uint32_t> singles) {
  // The header is denomination, number of ranges, number of singles, one byte each, so a group
  // holds at most 255 of either; a longer list would wrap its count. A range takes 8 bytes and a
  // single 4: one range and one single give 3 + 8 + 4 = 15 bytes.
  Bytes b = {dn, (uint8_t)ranges.size(), (uint8_t)singles.size()};
  for (auto r : ranges) {
    put32(&b, r.first);
    put32(&b, r.second);
  }
  for (uint32_t s : singles) put32(&b, s);
  return b;
}

// The last slot takes the whole quotient, not a digit: 1,234,567 leaves 7, 6, 5, 4, 3 for
// denominations 0 to 4 and 1,234,567 / 100,000 = 12 for denomination 5. The row for 100,000 checks
// the step from digits to quotient.
TEST(ConvertSplit, AmountDigitsGiveCoinsPerDenomination) {
  struct Case {
    uint64_t amount;
    uint32_t want[6];
  } cases[] = {
      {1234567, {7, 6, 5, 4, 3, 12}},
      {25, {5, 2, 0, 0, 0, 0}},
      {100000, {0, 0, 0, 0, 0, 1}},
      {0, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    uint32_t got[6];
    convert_split_amount(c.amount, got);
    for (int d = 0; d < 6; ++d) EXPECT_EQ(got[d], c.want[d]) << c.amount << " denomination " << d;
  }
}

TEST(ConvertGetSns, OfferedByEverySuccessfulNodeIsTaken) {
  // 24 successful nodes: 500 and 501 from all, 502 from 23 of them.
  ConvertSnTally tally;
  for (int n = 0; n < 24; ++n) {
    // Node 5 alone leaves out 502, which puts that number one offer short of the 24 that the
    // selection below demands.
    Bytes body = group(0, {{500, 501}}, n == 5 ? std::vector<uint32_t>{} : std::vector<uint32_t>{502});
    ASSERT_EQ(convert_get_sns_parse_body(n, body.data(), body.size(), &tally), RESULT_SUCCESS);
  }
  EXPECT_EQ(convert_sn_tally_count(&tally, 0, 501), 24u);
  EXPECT_EQ(convert_sn_tally_count(&tally, 0, 502), 23u);
  // Two wanted coins are covered by 500 and 501. A third could only be 502 with its 23 offers, and
  // it must be refused even though 23 is far above a majority, because a number has to be offered
  // by every successful node.
  struct Case {
    uint32_t wanted;
    CoreResult rc;
  } cases[] = {{2, RESULT_SUCCESS}, {3, RESULT_NETWORK_ERROR}};
  for (const Case& c : cases) {
    const uint32_t counts[6] = {c.wanted, 0, 0, 0, 0, 0};
    CoinRecord* coins = nullptr;
    int count = 0;
    EXPECT_EQ(convert_get_sns_select(&tally, 24, counts, &coins, &count), c.rc);
    if (c.rc == RESULT_SUCCESS) {
      ASSERT_EQ(count, 2);
      EXPECT_EQ(coins[0].serial_number, 500u);
      EXPECT_EQ(coins[1].serial_number, 501u);
      EXPECT_EQ(coins[1].denomination, 0);
    }
    // Runs for the failing row too, where `coins` can still be null; the free function ignores
    // that.
    convert_new_coins_free(coins, count);
  }
}

TEST(ConvertGetSns, BodyReaderTable) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::pair<uint8_t, uint32_t>> offered;  // spot checks: offered once
    std::vector<std::pair<uint8_t, uint32_t>> absent;
    // Expected size of the whole tally. It catches stray pairs that the spot checks in `offered`
    // and `absent` don't name.
    size_t distinct;
  };
  Bytes cut = group(1, {{10, 11}, {20, 21}}, {99});
  // Keeps 15 of the 23 bytes: the header, the range 10 to 11, and the first number of the second
  // range. Those last 4 bytes are too few for a range but enough for a single, so 20 is offered
  // while 21 and 99 are not.
  cut.resize(3 + 8 + 4);  // the second range runs past the end: read as a single (20)
  Bytes two = group(0, {}, {7});
  Bytes second = group(2, {}, {8, 9});
  two.insert(two.end(), second.begin(), second.end());
  two.push_back(0);  // fewer than 3 bytes left: no further group
  // Skipping a bad range must still step over its 8 bytes: in the reversed row the single 3 behind
  // the range 9 to 8 is read correctly. In the limit row the second range is cut off inside, not
  // dropped: 131,072 - 100,001 = 31,071 numbers, so the last one taken is 200,001 + 31,070 =
  // 231,071, and the single 400,000 that follows gets no place.
  Case cases[] = {
      // The largest range read: its last number 100,000 above its first
      // (100,001 numbers), all offered; a range one number longer is
      // skipped whole.
      {"range of 100,001", group(0, {{1, 100001}}, {}), {{0, 1}, {0, 100001}}, {}, 100001},
      {"range of 100,002", group(0, {{1, 100002}}, {}), {}, {{0, 1}}, 0},
      {"reversed range", group(0, {{9, 8}}, {3}), {{0, 3}}, {{0, 8}}, 1},
      {"cut range", cut, {{1, 10}, {1, 11}, {1, 20}}, {{1, 21}}, 3},
      {"two groups", two, {{0, 7}, {2, 8}, {2, 9}}, {}, 3},
      {"short", Bytes{1, 2}, {}, {}, 0},
      {"twice in one reply", group(0, {{5, 6}}, {6}), {{0, 5}, {0, 6}}, {}, 2},
      // One node's offers stop at 131,072: 100,001 from the first range,
      // 31,071 from the second.
      {"past the offer limit",
       group(0, {{1, 100001}, {200001, 300001}}, {400000}),
       {{0, 100001}, {0, 231071}},
       {{0, 231072}, {0, 400000}},
       131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_quiet_log();
    // A new tally for each row, since `distinct` is compared with everything the tally holds.
    ConvertSnTally tally;
    ASSERT_EQ(convert_get_sns_parse_body(4, c.body.data(), c.body.size(), &tally), RESULT_SUCCESS);
    for (auto p : c.offered) EXPECT_EQ(convert_sn_tally_count(&tally, p.first, p.second), 1u) << p.second;
    for (auto p : c.absent) EXPECT_EQ(convert_sn_tally_count(&tally, p.first, p.second), 0u) << p.second;
    EXPECT_EQ(tally.order.size(), c.distinct);
  }
}

// Full ranges in every denomination from six nodes: neighbouring numbers of
// different denominations must not pile into one run of table slots, or
// each offer walks that run and the tally never ends (the test's time-out).
TEST(ConvertGetSns, ManyDenominationsOfNeighbouringNumbersStayQuick) {
  test_quiet_log();
  ConvertSnTally tally;
  for (int n = 0; n < 6; ++n) {
    // Each node sends 100,001 numbers of its own denomination and 31,071 of the next, exactly the
    // 131,072 offers one node may make; one more would be dropped and the size check below would
    // fail. Denomination d is thus filled by nodes d and d - 1 (node 5 for denomination 0), with
    // no pair offered twice.
    Bytes body = group((uint8_t)n, {{1, 100001}}, {});
    Bytes next = group((uint8_t)((n + 1) % 6), {{100002, 131072}}, {});
    body.insert(body.end(), next.begin(), next.end());
    ASSERT_EQ(convert_get_sns_parse_body(n, body.data(), body.size(), &tally), RESULT_SUCCESS);
  }
  EXPECT_EQ(tally.order.size(), 6u * 131072);
  // Number 1 and number 131,072 of a denomination come from different nodes, so both halves are
  // checked, and 131,073 shows that nothing lies past the end.
  for (uint8_t dn = 0; dn < 6; ++dn) {
    EXPECT_EQ(convert_sn_tally_count(&tally, dn, 1), 1u);
    EXPECT_EQ(convert_sn_tally_count(&tally, dn, 131072), 1u);
    EXPECT_EQ(convert_sn_tally_count(&tally, dn, 131073), 0u);
  }
}

// A node naming a number twice must not stand in for a node that did not
// offer it.
TEST(ConvertGetSns, RepeatedOfferCountsOnce) {
  ConvertSnTally tally;
  // If both mentions of 42 counted, it would reach 2 offers, equal to the 2 successful nodes
  // passed to the selection, and would be handed out although node 1 never named it.
  Bytes twice = group(0, {}, {42, 42});
  Bytes none = group(0, {}, {43});
  ASSERT_EQ(convert_get_sns_parse_body(0, twice.data(), twice.size(), &tally), RESULT_SUCCESS);
  ASSERT_EQ(convert_get_sns_parse_body(1, none.data(), none.size(), &tally), RESULT_SUCCESS);
  const uint32_t counts[6] = {1, 0, 0, 0, 0, 0};
  CoinRecord* coins = nullptr;
  int count = 0;
  test_quiet_log();
  EXPECT_EQ(convert_get_sns_select(&tally, 2, counts, &coins, &count), RESULT_NETWORK_ERROR);
  EXPECT_EQ(coins, nullptr);
}

// ---------------------------------------------------------------------------
// SwitchShardNoSum verdict

NodeResult answer(uint8_t status, const Bytes& body) {
  // The result points into `body` and copies nothing, so a body with bytes in it must outlive the
  // result; the table below keeps its bodies in named constants for that. Fields not set here stay
  // zero.
  NodeResult r;
  memset(&r, 0, sizeof r);
  r.sent = r.answered = 1;
  r.status = status;
  r.response.body = const_cast<uint8_t*>(body.data());
  r.response.body_len = body.size();
  r.response_held = !body.empty();
  return r;
}

// Body of a switch answer: the number of new coins allocated as a big-endian u16, then the bitmap
// of authentic legacy coins, where bit 0 of the first byte is coin 0.
Bytes switch_reply(uint16_t allocated, std::initializer_list<uint8_t> bitmap) {
  Bytes b(2);
  be_put16(b.data(), allocated);
  b.insert(b.end(), bitmap);
  return b;
}

TEST(ConvertSwitch, ReplyReaderTable) {
  test_quiet_log();
  // Judged against 3 legacy and 5 new coins: `ok` allocates 3 and marks coins 0 and 2, `big`
  // claims 6 of the 5 requested, and `shortb` lacks the one bitmap byte that 3 coins need. Status
  // 91 with `ok` must still report 0 allocated, as that count is only meaningful for a pass.
  const Bytes ok = switch_reply(3, {0x05}), big = switch_reply(6, {0x01}), shortb = switch_reply(3, {});
  struct Case {
    const char* name;
    NodeResult r;
    int outcome, allocated;
  } cases[] = {
      {"241", answer(241, ok), CONVERT_SWITCH_PASS, 3},
      {"243", answer(243, ok), CONVERT_SWITCH_PASS, 3},
      {"250 short", answer(250, shortb), CONVERT_SWITCH_ERROR, 0},
      {"actual above requested", answer(241, big), CONVERT_SWITCH_ERROR, 0},
      {"91", answer(91, ok), CONVERT_SWITCH_NO_PREFIX, 0},
      {"91 short", answer(91, shortb), CONVERT_SWITCH_ERROR, 0},
      {"242", answer(242, {}), CONVERT_SWITCH_FAIL, 0},
      {"other", answer(198, ok), CONVERT_SWITCH_ERROR, 0},
      {"silent", NodeResult{}, CONVERT_SWITCH_ERROR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertSwitchReply out;
    convert_switch_read_reply(2, &c.r, 3, 5, &out);
    EXPECT_EQ(out.outcome, c.outcome);
    EXPECT_EQ(out.allocated, c.allocated);
  }
}

TEST(ConvertSwitch, VerdictTable) {
  test_quiet_log();
  // A number of nodes that all give the same answer; the groups of a case add up to at most 25.
  struct Group {
    int nodes;
    int outcome;
    int allocated;
    uint8_t bitmap;
  };
  // In the first row 13 nodes pass, and the quorum is the count that at least 13 of them reached:
  // twelve 5s and one 3 give 3. Coin 0 has 13 votes and is authentic, coin 1 has 12 and is not.
  // Rows without success expect quorum 5 and authentic 0, the values set before the call.
  // `unanimous0` looks only at nodes that sent a bitmap, so it is 1 in the 12 pass, 13 fail row
  // and 0 where no node sent one.
  struct Case {
    const char* name;
    std::vector<Group> groups;
    CoreResult rc;
    int32_t quorum;
    uint8_t authentic0, authentic1, unanimous0;
  } cases[] = {
      {"12 allocate 5, one 3: quorum 3",
       {{12, CONVERT_SWITCH_PASS, 5, 0x03}, {1, CONVERT_SWITCH_PASS, 3, 0x01}, {12, CONVERT_SWITCH_ERROR, 0, 0}},
       RESULT_SUCCESS,
       3,
       1,
       0,
       1},
      {"12 pass, 13 fail: half landed",
       {{12, CONVERT_SWITCH_PASS, 5, 0x03}, {13, CONVERT_SWITCH_FAIL, 0, 0}},
       RESULT_CONVERT_INCOMPLETE,
       5,
       0,
       0,
       1},
      {"91 only",
       {{20, CONVERT_SWITCH_NO_PREFIX, 0, 0x01}, {5, CONVERT_SWITCH_ERROR, 0, 0}},
       RESULT_CONVERT_RESIZE,
       5,
       0,
       0,
       1},
      {"13 ALL_FAIL", {{13, CONVERT_SWITCH_FAIL, 0, 0}, {12, CONVERT_SWITCH_ERROR, 0, 0}}, RESULT_ERROR, 5, 0, 0, 0},
      {"12 ALL_FAIL",
       {{12, CONVERT_SWITCH_FAIL, 0, 0}, {13, CONVERT_SWITCH_ERROR, 0, 0}},
       RESULT_NETWORK_ERROR,
       5,
       0,
       0,
       0},
      {"pass and 91 agree",
       {{13, CONVERT_SWITCH_PASS, 5, 0x01}, {12, CONVERT_SWITCH_NO_PREFIX, 0, 0x01}},
       RESULT_SUCCESS,
       5,
       1,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConvertSwitchTally t;
    ASSERT_EQ(convert_switch_tally_init(&t, 2, 5), RESULT_SUCCESS);
    for (const Group& g : c.groups) {
      for (int i = 0; i < g.nodes; ++i) {
        // The bitmap pointer is borrowed from the group; the tally keeps only counts, so it need
        // not live longer than the add.
        ConvertSwitchReply r = {g.outcome, g.allocated, &g.bitmap};
        convert_switch_tally_add(&t, &r);
      }
    }
    int32_t quorum = 5;
    // The 9s make a `unanimous` flag that was never written fail the comparison, also in the rows
    // that end in an error.
    uint8_t authentic[2] = {0, 0}, unanimous[2] = {9, 9};
    EXPECT_EQ(convert_switch_conclude(&t, &quorum, authentic, unanimous), c.rc);
    EXPECT_EQ(quorum, c.quorum);
    EXPECT_EQ(authentic[0], c.authentic0);
    EXPECT_EQ(authentic[1], c.authentic1);
    EXPECT_EQ(unanimous[0], c.unanimous0);
  }
}

TEST(ConvertSwitch, NewNumbersOnlyWhereTheNodeAllocated) {
  uint8_t values[25][16];
  for (int n = 0; n < 25; ++n)
    for (int i = 0; i < 16; ++i) values[n][i] = (uint8_t)(n + i * 3);
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = 2;
  c.serial_number = 0x01020304;
  memset(c.an, 0xEE, sizeof c.an);
  // Both authentic statuses, on nodes 0 and 2, call for a new number. Node 1 (failed) and node 3
  // (status left zero) must keep the 0xEE filler.
  c.node_status[0] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
  c.node_status[1] = COIN_NODE_STATUS_FAILED_SUCCESS;
  c.node_status[2] = COIN_NODE_STATUS_AUTHENTIC_UNTRIED;
  convert_derive_new_ans(&c, 1, values);
  // Hash input of 16 bytes: denomination 2, the serial number 01 02 03 04, then bytes 5 to 15 of
  // node 2's value. The first five bytes of the value are not used.
  uint8_t input[16] = {2, 1, 2, 3, 4};
  memcpy(input + 5, values[2] + 5, 11);
  uint8_t want[16];
  crypto_md5_raw(input, sizeof input, want);
  EXPECT_EQ(memcmp(c.an[2], want, 16), 0);
  EXPECT_NE(memcmp(c.an[0], c.an[2], 16), 0);
  EXPECT_EQ(c.an[1][0], 0xEE);
  EXPECT_EQ(c.an[3][15], 0xEE);
}

// ---------------------------------------------------------------------------
// End to end on the simulated nodes

class ConvertNet : public coin_test::LockerNetFixture {
 protected:
  // The base set-up has to come first, since the conversion service is started on its net, service
  // and lockers. The context asks for encrypted requests (0), so without the key coin the commands
  // would stop before sending. It borrows the text of `wallet_`, which must stay unchanged during
  // a test, and its null batch id means the journal goes by the task id.
  void SetUp() override {
    LockerNetFixture::SetUp();
    ASSERT_EQ(testnet_convert_service_start(net, service, lockers, &converts), RESULT_SUCCESS);
    key_coin();  // requests go under the wallet's key coin
    context = {wallet_.c_str(), "task", 0, nullptr};
    for (int n = 0; n < 25; ++n) ASSERT_EQ(crypto_random_bytes(values[n], 16), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The conversion service is freed last, so it still exists while the base tear-down runs.
    LockerNetFixture::TearDown();
    testnet_convert_service_free(converts);
  }
  // Node -1 sets all nodes at once. A failed ASSERT in here leaves only this helper; the calling
  // test is marked failed but goes on.
  void set_switch_knobs(int node, const TestnetConvertKnobs& k) {
    ASSERT_EQ(testnet_convert_set_knobs(converts, node, TESTNET_CONVERT_SWITCH, &k), RESULT_SUCCESS);
  }

  TestnetConvertService* converts = nullptr;
  ConvertContext context{};
  uint8_t values[25][16];
};

TEST_F(ConvertNet, GetSnsThenSwitchMovesTheCoinsOntoOwnedNewCoins) {
  std::vector<LegacyCoin> legacy(12);
  ASSERT_EQ(testnet_issue_legacy_coins(service, 1, 100, 12, (dir_ + "/l.stack").c_str(), legacy.data()),
            RESULT_SUCCESS);
  CoinRecord* fresh = nullptr;
  int count = 0;
  // An amount of 12 has the digits 2 and 1, hence three coins, lowest denomination first: indexes
  // 0 and 1 are ones and index 2 is the ten.
  ASSERT_EQ(get_sns_with_retry(1, 12, 77, &context, &fresh, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3);  // 2 x 1 TK, 1 x 10 TK
  EXPECT_EQ(fresh[0].denomination, 0);
  EXPECT_EQ(fresh[2].denomination, 1);

  int32_t quorum = 0;
  uint8_t authentic[12], unanimous[12];
  int passes = 0;
  ASSERT_EQ(switch_shard_no_sum_guarded(legacy.data(), 12, fresh, count, 1, 77, &context, values, &quorum, authentic,
                                        unanimous, &passes),
            RESULT_SUCCESS);
  EXPECT_EQ(quorum, 3);
  EXPECT_EQ(passes, 25);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(authentic[i] && unanimous[i]);
  // Must follow the switch, which writes the node statuses that decide where a number is derived,
  // and must use the same `values` that were sent, or the nodes would hold different numbers from
  // the coins checked next.
  convert_derive_new_ans(fresh, count, values);
  expect_authentic(std::vector<CoinRecord>(fresh, fresh + count));
  convert_new_coins_free(fresh, count);
}

TEST_F(ConvertNet, SwitchOutcomesOnTheNetwork) {
  std::vector<LegacyCoin> legacy(2);
  ASSERT_EQ(testnet_issue_legacy_coins(service, 2, 40, 2, (dir_ + "/l.bin").c_str(), legacy.data()), RESULT_SUCCESS);
  // 170 whole TK: 1 x 100 + 7 x 10.
  std::vector<CoinRecord> fresh(8);
  // Serial numbers are set by hand here instead of coming from GetSNs; the zeroed records carry no
  // numbers or statuses until the switch fills in the statuses.
  for (int i = 0; i < 8; ++i) {
    memset(&fresh[i], 0, sizeof fresh[i]);
    fresh[i].denomination = i == 0 ? 2 : 1;
    fresh[i].serial_number = TESTNET_CONVERT_FIRST_SERIAL + (uint32_t)i;
  }
  test_quiet_log();
  int32_t quorum = 0;
  uint8_t authentic[2];

  // Every node refuses for no prefix: nothing moved.
  TestnetConvertKnobs k;
  testnet_convert_knobs_init(&k);
  k.force_91 = 1;
  set_switch_knobs(-1, k);
  EXPECT_EQ(
      SwitchShardNoSum(legacy.data(), 2, fresh.data(), 8, 2, 1, &context, values, &quorum, authentic, nullptr, nullptr),
      RESULT_CONVERT_RESIZE);
  // A 91 is recorded as a failure on the new coin, so no number would be derived for that node.
  EXPECT_EQ(fresh[0].node_status[0], COIN_NODE_STATUS_FAILED_SUCCESS);

  // Lands on 12 nodes, 13 silent: half landed.
  testnet_convert_knobs_init(&k);
  // Nodes 0 to 11 get fresh knobs to clear the forced 91 set on all nodes above. Twelve passes are
  // one short of the 13 needed, which is why the result is incomplete and not a success.
  for (int n = 0; n < 12; ++n) set_switch_knobs(n, k);
  k.silence = TESTNET_CONVERT_SILENT_BEFORE;
  for (int n = 12; n < 25; ++n) set_switch_knobs(n, k);
  EXPECT_EQ(
      SwitchShardNoSum(legacy.data(), 2, fresh.data(), 8, 2, 1, &context, values, &quorum, authentic, nullptr, nullptr),
      RESULT_CONVERT_INCOMPLETE);
  EXPECT_EQ(fresh[7].node_status[3], COIN_NODE_STATUS_AUTHENTIC_SUCCESS);
  EXPECT_EQ(fresh[7].node_status[20], COIN_NODE_STATUS_UNKNOWN_NET_ERROR);

  // The other 13 complete it; the first 12 find the sources spent.
  testnet_convert_knobs_init(&k);
  // The same coins, session id and values are presented again. Only nodes 12 to 24 can still pass,
  // and those 13 are just enough: all of them allocate the 8 coins, so the quorum is 8.
  for (int n = 12; n < 25; ++n) set_switch_knobs(n, k);
  int passes = 0;
  EXPECT_EQ(
      SwitchShardNoSum(legacy.data(), 2, fresh.data(), 8, 2, 1, &context, values, &quorum, authentic, nullptr, &passes),
      RESULT_SUCCESS);
  EXPECT_EQ(passes, 13);
  EXPECT_EQ(quorum, 8);
}

TEST_F(ConvertNet, NoKeyCoinNothingSent) {
  LogCapture log;
  const std::string nothing = dir_ + "/Wallets/Nothing";
  ConvertContext elsewhere = {nothing.c_str(), "t", 0, nullptr};
  wallet_registry_clear();
  CoinRecord* fresh = nullptr;
  int count = 0;
  // Taken right before the call, so that requests made during set-up don't count. The context
  // wants encryption but its wallet offers no key coin, and the command must give up at that step,
  // before any node is contacted.
  const uint32_t before = total_requests();
  EXPECT_NE(GetSNs(1, 3, 1, &elsewhere, &fresh, &count), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("No encryption key available for"));
  EXPECT_EQ(total_requests(), before);
}

}  // namespace
