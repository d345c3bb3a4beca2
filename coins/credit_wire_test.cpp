/*
 * Checks the convert-credit wire functions against hand-built bytes, with no network involved. One
 * test builds request bodies and compares them field by field; two feed single bodies to the
 * readers, including truncated ones; the others hand 25 node results to the tallies and check the
 * counts and votes. Replies holds those results and owns the body bytes they point into, so it has
 * to outlive the tally call. The value_body and sns_body helpers write the layouts that the
 * readers take apart, so a layout change has to be made in both places.
 */
#include "coins/credit_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/coin_status.h"
#include "core/wire_codec.h"
#include "testing/log_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The start byte moves by 16 from node to node, so a builder that took the neighbouring node's id
// would fail the memcmp. With seed 1, node 3 starts at 1 + 48 = 49. The cast wraps at 256, so node
// 19 repeats node 3's bytes.
CreditTxn txn_of(uint8_t seed) {
  CreditTxn t;
  for (int n = 0; n < COIN_NODE_COUNT; ++n)
    for (int j = 0; j < CREDIT_TXN_ID_SIZE; ++j) t.ids[n][j] = (uint8_t)(seed + n * 16 + j);
  return t;
}

// The numbers are filled with 0x40 plus the node index: node 3's are sixteen bytes of 0x43. A body
// that carried another node's number is therefore caught by the comparison.
LegacyCoin legacy(uint32_t sn, uint8_t kind, uint8_t generation) {
  LegacyCoin c;
  memset(&c, 0, sizeof c);
  c.serial_number = sn;
  c.kind = kind;
  c.generation = generation;
  for (int n = 0; n < COIN_NODE_COUNT; ++n) memset(c.an[n], 0x40 + n, COIN_AN_SIZE);
  return c;
}

// 25 node results the tallies read; bodies live in the fixture.
class Replies {
 public:
  Replies() : r_(new ExecutorResults) {
    // A zeroed node result is what skip() produces too, so a node that a test leaves untouched
    // starts out in the same state apart from its index.
    memset(r_.get(), 0, sizeof *r_);
    for (int n = 0; n < 25; ++n) r_->nodes[n].node_index = (uint8_t)n;
  }
  // The body is stored first and the pointer taken from the stored copy. It stays valid until the
  // same node is answered again or the object is destroyed; an empty body gives length 0.
  void answer(int n, uint8_t status, Bytes body) {
    bodies_[n] = std::move(body);
    NodeResult& r = r_->nodes[n];
    r.sent = r.answered = r.parsed = r.authenticated = r.response_held = 1;
    r.timed_out = 0;
    r.status = status;
    r.response.status = status;
    r.response.body = bodies_[n].data();
    r.response.body_len = bodies_[n].size();
  }
  void timeout(int n) {
    NodeResult& r = r_->nodes[n];
    r.sent = r.timed_out = 1;
    r.answered = r.response_held = 0;
  }
  void skip(int n) { memset(&r_->nodes[n], 0, sizeof(NodeResult)); }
  const ExecutorResults* get() const { return r_.get(); }

 private:
  std::unique_ptr<ExecutorResults> r_;
  Bytes bodies_[25];
};

// A 176/177 body: value and bits for coins 0..count-1.
Bytes value_body(uint64_t value, const std::vector<int>& set, int count) {
  // Whole bytes, rounded up: 10 coins need 2 bitmap bytes, 20 in total, while count 0 leaves just
  // the 18 bytes up to and including the value.
  Bytes b(CREDIT_BITMAP_OFFSET + (count + 7) / 8, 0);
  be_put64(b.data() + CREDIT_VALUE_OFFSET, value);
  // The lowest bit comes first: coin 9 is bit 1 of the second bitmap byte, so byte 19 gets 0x02.
  for (int i : set) b[CREDIT_BITMAP_OFFSET + i / 8] |= (uint8_t)(1 << (i % 8));
  return b;
}

TEST(CreditWire, RequestBodies) {
  const CreditTxn txn = txn_of(1);
  // The first serial number has four different bytes, so a swapped byte order cannot pass.
  const LegacyCoin coins[2] = {legacy(0x01020304, 0, 1), legacy(7000000, 2, 1)};
  Bytes b;
  ASSERT_EQ(credit_authenticate_body(&txn, 3, coins, 2, 1, &b), RESULT_SUCCESS);
  ASSERT_EQ(b.size(), 35u + 2 * 21);
  EXPECT_EQ(memcmp(b.data(), txn.ids[3], 16), 0);
  EXPECT_EQ(be_get16(b.data() + 16), 2);
  EXPECT_EQ(Bytes(b.begin() + 18, b.begin() + 34), Bytes(16, 0));
  EXPECT_EQ(b[34], 1);
  // The first entry takes bytes 35 to 55: kind at 35, serial number at 36 to 39, the node's number
  // at 40 to 55. The second therefore starts at 35 + 21 = 56.
  EXPECT_EQ(b[35], 0);
  EXPECT_EQ(be_get32(b.data() + 36), 0x01020304u);
  EXPECT_EQ(memcmp(b.data() + 40, coins[0].an[3], 16), 0);
  EXPECT_EQ(b[56], 2);
  // The balance query: no coins, generation 0.
  ASSERT_EQ(credit_authenticate_body(&txn, 0, nullptr, 0, 0, &b), RESULT_SUCCESS);
  EXPECT_EQ(b.size(), 35u);
  EXPECT_EQ(b[34], 0);
  // Both limits are tested one step past the edge: node 25 when the last index is 24, and 1412
  // coins when 1411 are allowed.
  EXPECT_EQ(credit_authenticate_body(&txn, 25, coins, 2, 1, &b), RESULT_INVALID_PARAM);
  EXPECT_EQ(credit_authenticate_body(&txn, 0, coins, 1412, 1, &b), RESULT_INVALID_PARAM);

  // The wanted values 1 and 5 both have to come out as 255, since the request byte marks a slot as
  // wanted and does not carry the caller's value.
  const uint8_t wanted[7] = {1, 0, 5, 0, 0, 0, 1};
  const uint32_t start[7] = {0, 0, 30001, 0, 0, 0, 0xA0B0C0D0};
  ASSERT_EQ(credit_get_sns_body(&txn, 24, wanted, start, &b), RESULT_SUCCESS);
  ASSERT_EQ(b.size(), 55u);
  EXPECT_EQ(memcmp(b.data(), txn.ids[24], 16), 0);
  EXPECT_EQ(Bytes(b.begin() + 16, b.begin() + 23), Bytes({255, 0, 255, 0, 0, 0, 255}));
  // Start numbers follow the seven request bytes at 23, four bytes per slot: slot 2 at 31 and slot
  // 6 at 47. They end at 51, and four zero bytes fill the body to 55.
  EXPECT_EQ(be_get32(b.data() + 23 + 8), 30001u);
  EXPECT_EQ(be_get32(b.data() + 23 + 24), 0xA0B0C0D0u);
  EXPECT_EQ(Bytes(b.begin() + 51, b.end()), Bytes(4, 0));

  CoinRecord t;
  memset(&t, 0, sizeof t);
  t.denomination = 6;
  t.serial_number = 123456;
  memset(t.an[9], 0x99, 16);
  ASSERT_EQ(credit_pickup_body(&txn, 9, &t, 1, &b), RESULT_SUCCESS);
  ASSERT_EQ(b.size(), 16u + 21);
  EXPECT_EQ(b[16], 6);
  EXPECT_EQ(be_get32(b.data() + 17), 123456u);
  EXPECT_EQ(Bytes(b.begin() + 21, b.end()), Bytes(16, 0x99));
  // Zero targets are refused here, whereas zero coins in the 176 body are the balance query.
  EXPECT_EQ(credit_pickup_body(&txn, 9, &t, 0, &b), RESULT_INVALID_PARAM);
}

TEST(CreditWire, ValueAndBitmapReader) {
  uint64_t value = 0;
  uint8_t bits[10];
  Bytes b = value_body(0x0102030405060708ull, {0, 9}, 10);
  ASSERT_TRUE(credit_read_value_bitmap(b.data(), b.size(), 10, &value, bits));
  EXPECT_EQ(value, 0x0102030405060708ull);  // big-endian
  EXPECT_EQ(bits[0], 1);
  EXPECT_EQ(bits[1], 0);
  EXPECT_EQ(bits[9], 1);
  // A bitmap cut short reads the missing bits as clear; under 18 bytes nothing is usable.
  b.resize(19);
  // Nineteen bytes keep the bitmap byte for coins 0 to 7 and lose the one for coins 8 and 9.
  ASSERT_TRUE(credit_read_value_bitmap(b.data(), b.size(), 10, &value, bits));
  EXPECT_EQ(bits[9], 0);
  EXPECT_FALSE(credit_read_value_bitmap(b.data(), 17, 10, &value, bits));
}

// The 25 nodes split into 14 bodies, 4 errors, 2 timeouts and 5 skipped. The unknown-transaction
// and legacy-database replies are also counted as errors, next to the short body and the other
// status, so the subtotals must not be added on top.
TEST(CreditWire, AuthenticateTallyCreditsOnThirteenAndClassifiesEveryNode) {
  Replies r;
  // Coin 0: 13 nodes; coin 1: 12 nodes; coin 2: none.
  for (int n = 0; n < 13; ++n) r.answer(n, 243, value_body(100, n < 12 ? std::vector<int>{0, 1} : std::vector<int>{0}, 3));
  r.answer(13, 242, value_body(0, {}, 3));
  r.answer(14, 93, {});
  r.answer(15, 54, {});
  r.answer(16, 250, Bytes(17, 0));  // short body
  r.answer(17, 16, {});             // other status
  r.timeout(18);
  r.timeout(19);
  for (int n = 20; n < 25; ++n) r.skip(n);
  auto a = std::make_unique<AuthenticateResult>();
  LogCapture log;
  credit_authenticate_tally(r.get(), 3, a.get());
  EXPECT_EQ(a->bodies, 14);
  EXPECT_EQ(a->unknown_txn, 1);
  EXPECT_EQ(a->legacy_db, 1);
  EXPECT_EQ(a->errors, 4);
  EXPECT_EQ(a->timeouts, 2);
  EXPECT_EQ(a->skipped, 5);
  EXPECT_EQ(a->accepts[0], 13);
  EXPECT_EQ(a->accepts[1], 12);
  EXPECT_EQ(a->credited[0], 1);
  EXPECT_EQ(a->credited[1], 0);
  EXPECT_EQ(a->credited_count, 1);
  EXPECT_EQ(a->node_value[0], 100u);
  EXPECT_EQ(a->node_body[13], 1);
  EXPECT_EQ(a->node_body[14], 0);
  EXPECT_TRUE(log.contains("176 authenticate: 14 bodies, 2 timeout, 4 error (1 unknown-txn, 1 legacy-db), 5 skipped; "
                           "1/3 coins credited on >=13 KALDU"));
}

// The 25 nodes split into 13 successes, 1 insufficient due, 3 errors, 1 timeout and 7 skipped. The
// errors are nodes 14, 15 and 17, so the unknown-transaction reply counts in two fields.
TEST(CreditWire, PickupTallySetsEveryNodesStatus) {
  CoinRecord targets[2];
  memset(targets, 0, sizeof targets);
  targets[0].serial_number = 11;
  targets[1].serial_number = 12;
  targets[0].node_status[0] = 7;  // cleared first
  Replies r;
  for (int n = 0; n < 13; ++n) r.answer(n, 243, value_body(5, {0}, 2));
  // A refusal with status 92 still brings the node's value, which has to reach node_value although
  // no bitmap follows it.
  r.answer(13, 92, value_body(77, {}, 0));
  r.answer(14, 93, {});
  r.answer(15, 241, Bytes(5, 0));
  r.timeout(16);
  r.answer(17, 9, {});
  for (int n = 18; n < 25; ++n) r.skip(n);
  PickupResult p;
  credit_pickup_tally(r.get(), targets, 2, &p);
  ASSERT_EQ(p.count, 2);
  EXPECT_EQ(p.minted[0], 1);
  EXPECT_EQ(p.minted[1], 0);
  EXPECT_EQ(p.minted_count, 1);
  EXPECT_EQ(p.success, 13);
  EXPECT_EQ(p.insufficient_due, 1);
  EXPECT_EQ(p.unknown_txn, 1);
  EXPECT_EQ(p.timeouts, 1);
  EXPECT_EQ(p.errors, 3);
  EXPECT_EQ(p.skipped, 7);
  EXPECT_EQ(p.node_value[13], 77u);
  // Expected status of both targets at one node of each sort. Node 0 set the bit of the first
  // target but not of the second, giving 10 and 15; node 13 refused both, giving 15 twice.
  const struct {
    int node;
    uint8_t t0, t1;
  } want[] = {{0, 10, 15}, {13, 15, 15}, {14, 2, 2}, {15, 2, 2}, {16, 3, 3}, {17, 1, 1}, {20, 0, 0}};
  for (const auto& w : want) {
    EXPECT_EQ(p.targets[0].node_status[w.node], w.t0) << w.node;
    EXPECT_EQ(p.targets[1].node_status[w.node], w.t1) << w.node;
  }
}

// A 178 body: kinds, then per slot its data.
Bytes sns_body(const uint8_t kinds[7], const std::vector<std::vector<uint32_t>>& lists) {
  // Seven kind bytes and one zero byte form the head. A range slot adds nothing after it, so its
  // answer is the kind byte alone.
  Bytes b(8, 0);
  memcpy(b.data(), kinds, 7);
  for (int s = 0; s < 7; ++s) {
    if (kinds[s] == 1) {
      std::vector<uint32_t> l = lists[(size_t)s];
      // A list is padded with zeros to 1020 entries, 4080 bytes, however few numbers it names. The
      // tally must not take the padding for a serial number: the list case below expects three
      // numbers, not four.
      l.resize(1020, 0);
      for (uint32_t sn : l) {
        uint8_t x[4];
        be_put32(x, sn);
        b.insert(b.end(), x, x + 4);
      }
    } else if (kinds[s] == 2) {
      b.insert(b.end(), 8, 0);
    }
  }
  return b;
}

TEST(CreditWire, GetSnsTallyCases) {
  const uint8_t want01[7] = {1, 1, 0, 0, 0, 0, 0};
  const uint32_t start[7] = {500, 0, 0, 0, 0, 0, 0};
  const uint8_t range[7] = {0, 0, 0, 0, 0, 0, 0};
  const uint8_t lists[7] = {1, 1, 0, 0, 0, 0, 0};
  const uint8_t none1[7] = {0, 2, 0, 0, 0, 0, 0};
  const uint8_t bad[7] = {9, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    int nodes;
    const uint8_t* kinds;
    int slot;
    int count;
    uint32_t first;
    bool has_none;
  };
  const Case cases[] = {
      {"every responder a range: the whole range", 13, range, 0, 1020, 500, false},
      {"12 responders decide nothing", 12, range, 0, 0, 0, false},
      {"lists: numbers on 13 nodes, most votes first", 25, lists, 0, 3, 42, false},
      {"13 have-none answers", 13, none1, 1, 0, 0, true},
      {"a bad kind ends the reply", 25, bad, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    Replies r;
    for (int n = 0; n < 25; ++n) {
      if (n >= c.nodes) {
        r.timeout(n);
        continue;
      }
      // 42 on every node, 43 and 44 on 13 and 20 nodes, 45 on 12.
      std::vector<uint32_t> l = {42};
      if (n < 13) l.push_back(43);
      if (n < 20) l.push_back(44);
      if (n < 12) l.push_back(45);
      r.answer(n, 250, sns_body(c.kinds, {l, l, {}, {}, {}, {}, {}}));
    }
    auto o = std::make_unique<SerialNumberOffer>();
    credit_get_sns_tally(r.get(), want01, start, o.get());
    EXPECT_EQ(o->sn_count[c.slot], c.count) << c.what;
    if (c.count > 0) {
      EXPECT_EQ(o->sns[c.slot][0], c.first) << c.what;
    }
    EXPECT_EQ(o->has_none[c.slot], c.has_none) << c.what;
    // Votes are 25 for 42, 20 for 44 and 13 for 43, which fixes the order; 45 has 12 votes and is
    // left out.
    if (c.kinds == lists) {
      EXPECT_EQ(o->sns[0][1], 44u);
      EXPECT_EQ(o->sns[0][2], 43u);
    }
    if (c.kinds == range && c.count > 0) {
      EXPECT_EQ(o->sns[0][1019], 500u + 1019);
    }
  }
}

TEST(CreditWire, ANodeNamingANumberManyTimesVotesForItOnce) {
  const uint8_t want0[7] = {1, 0, 0, 0, 0, 0, 0};
  const uint32_t start[7] = {0, 0, 0, 0, 0, 0, 0};
  const uint8_t lists[7] = {1, 0, 0, 0, 0, 0, 0};
  Replies r;
  for (int n = 0; n < 25; ++n) {
    // Node 0 repeats 99 thirteen times; 42 is on every node, 77 on twelve.
    std::vector<uint32_t> l = {42};
    if (n == 0) l.insert(l.end(), 13, 99);
    // Twelve nodes name 77 twice. Counting repeats would give it 24 votes and let it in; counting
    // nodes gives 12, one too few.
    if (n >= 1 && n <= 12) l.push_back(77);
    if (n >= 1 && n <= 12) l.push_back(77);
    r.answer(n, 250, sns_body(lists, {l, {}, {}, {}, {}, {}, {}}));
  }
  auto o = std::make_unique<SerialNumberOffer>();
  credit_get_sns_tally(r.get(), want0, start, o.get());
  ASSERT_EQ(o->sn_count[0], 1);
  EXPECT_EQ(o->sns[0][0], 42u);
}

TEST(CreditWire, ShortSlotDataEndsTheReading) {
  const uint8_t kinds[7] = {2, 1, 0, 0, 0, 0, 0};
  const uint8_t request[7] = {255, 255, 0, 0, 0, 0, 0};
  Bytes b = sns_body(kinds, {{}, {7}, {}, {}, {}, {}, {}});
  CreditSnsAnswer a;
  ASSERT_TRUE(credit_read_sns_answer(b.data(), b.size(), request, &a));
  EXPECT_TRUE(a.read[0] && a.none_zero[0] && a.read[1]);
  EXPECT_EQ(be_get32(a.list[1]), 7u);
  // The full body is 8 + 8 + 4080 = 4096 bytes. One byte less leaves slot 0 readable and slot 1
  // too short, and the call still succeeds.
  ASSERT_TRUE(credit_read_sns_answer(b.data(), b.size() - 1, request, &a));
  EXPECT_TRUE(a.read[0]);
  EXPECT_FALSE(a.read[1]);
  EXPECT_FALSE(credit_read_sns_answer(b.data(), 7, request, &a));
}

}  // namespace
