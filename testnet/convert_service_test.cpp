// The nodes' conversion commands (group 10), driven by single-node requests
// through the real executor and transport, and the legacy coin issuing.
#include "testnet/convert_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "coins/coin_import.h"
#include "coins/gate_hooks.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "testnet/convert_service_test_support.h"
#include "testing/fs_test_support.h"
#include "testnet/legacy_coins.h"
#include "testing/net_test_support.h"
#include "testnet/node_request.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What one request came back with. The defaults describe a node that gave no answer, so a test
// that expects an answer checks answered before it reads status or body.
struct Reply {
  bool answered = false;
  uint8_t status = 0;
  Bytes body;
};

// A coin asked for in a SwitchShardNoSum request. Its number is not sent: the node derives it from
// dn, sn and the request's value bytes.
struct NewCoin {
  uint8_t dn;
  uint32_t sn;
};

// A fixed 16-byte value that differs from node to node, so a number computed with another node's
// value does not match. Sums wrap to a byte; for node 4, byte 5 is 4 * 31 + 5 * 7 + 1 = 160.
Bytes value_of(int node) {
  Bytes v(16);
  for (int i = 0; i < 16; ++i) v[i] = (uint8_t)(node * 31 + i * 7 + 1);
  return v;
}

// Builds the body in wire order: 8 header bytes with the legacy count at 6-7, 21 bytes per legacy
// coin, the 16 value bytes, the new count, then 5 bytes per new coin. Three legacy and four new
// coins give 26 + 63 + 20 = 109 bytes. A coin has a separate number for each node, so a body built
// for one node does not prove the coins on another.
Bytes switch_body(int node, uint8_t shard, const std::vector<LegacyCoin>& legacy, const std::vector<NewCoin>& fresh) {
  Bytes b(8, 0);
  b[4] = shard;
  be_put16(&b[6], (uint16_t)legacy.size());
  for (const LegacyCoin& c : legacy) {
    b.push_back(c.kind);
    uint8_t s[4];
    be_put32(s, c.serial_number);
    b.insert(b.end(), s, s + 4);
    b.insert(b.end(), c.an[node], c.an[node] + 16);
  }
  const Bytes v = value_of(node);
  b.insert(b.end(), v.begin(), v.end());
  uint8_t n[2];
  be_put16(n, (uint16_t)fresh.size());
  b.insert(b.end(), n, n + 2);
  for (const NewCoin& c : fresh) {
    b.push_back(c.dn);
    uint8_t s[4];
    be_put32(s, c.sn);
    b.insert(b.end(), s, s + 4);
  }
  return b;
}

// The flags start at byte 13, after the session id, the 3 and eight zero bytes, so denomination 2
// sets byte 15. Entries must be 0-5: the two bytes after the flags have to stay zero.
Bytes get_sns_body(std::initializer_list<int> denominations) {
  Bytes b(21, 0);
  b[4] = 3;
  for (int d : denominations) b[13 + d] = 1;
  return b;
}

// Adds the conversion requests and legacy coin helpers to the running nodes of the shared fixture.
class ConvertService : public ConvertNodesFixture {
 protected:
  ConvertService() : ConvertNodesFixture("convert_service") {}

  // The shard travels in the request itself, apart from the body. For a switch it selects the
  // legacy shard, so callers pass 1 or 2 there, the same value they give switch_body; the default
  // 3 serves the other commands.
  Reply call(int node, uint8_t command, const Bytes& body, uint8_t shard = 3) {
    // A silent node times out the call: answered stays 0.
    TestExecutorReply r = call_node(node, TESTNET_CONVERT_GROUP, command, body, shard, 1000);
    Reply out;
    out.answered = r.answered;
    out.status = r.status;
    out.body = std::move(r.body);
    return out;
  }

  // Issues count coins with consecutive serial numbers from first and writes them to a file under
  // the temporary directory. The check is a non-fatal EXPECT because a fatal gtest assertion
  // cannot be used in a function that returns a value; after a failure the test goes on.
  std::vector<LegacyCoin> issue(uint8_t generation, uint32_t first, size_t count, const std::string& name) {
    std::vector<LegacyCoin> c(count);
    EXPECT_EQ(testnet_issue_legacy_coins(coins, generation, first, count, tmp.file(name).c_str(), c.data()),
              RESULT_SUCCESS);
    return c;
  }

  // Tells whether the node still has the coin at all, with the generation as the shard. The number
  // read into an is dropped, so a true result says nothing about whether c.an matches.
  bool legacy_held(int node, const LegacyCoin& c) {
    uint8_t an[16];
    return testnet_coin_service_an(coins, node, c.generation, (int8_t)c.kind, c.serial_number, an);
  }
};

// Reads one group of a GetSNs body: the serial numbers it offers.
std::vector<uint32_t> group_sns(const Bytes& body, size_t* at, uint8_t* dn) {
  // Starts at *at and leaves it on the next group, which lets a caller walk a reply group by
  // group. The group must be complete in body. It takes 3 + 8 * ranges + 4 * singles bytes, so one
  // range and one single make 15.
  std::vector<uint32_t> out;
  *dn = body[*at];
  const uint8_t ranges = body[*at + 1], singles = body[*at + 2];
  size_t p = *at + 3;
  for (int r = 0; r < ranges; ++r, p += 8)
    for (uint32_t sn = be_get32(&body[p]); sn <= be_get32(&body[p + 4]); ++sn) out.push_back(sn);
  // Singles come after all ranges on the wire even when their numbers are lower, hence the sort
  // below: callers compare the first entries with the lowest free numbers.
  for (int s = 0; s < singles; ++s, p += 4) out.push_back(be_get32(&body[p]));
  *at = p;
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ConvertService, LegacyFilesReadBackWithTheImportReaders) {
  // The batch is placed across a change of kind: 6291455 and 6291456 are kind 0, 6291457 is kind
  // 2.
  const auto v1 = issue(TESTNET_LEGACY_TKV1, 6291455, 3, "a.stack");  // kinds 0, 0, 2
  LegacyCoin* read = nullptr;
  size_t count = 0;
  ASSERT_EQ(import_read_stack_file(tmp.file("a.stack").c_str(), &read, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(read[i].serial_number, v1[i].serial_number);
    EXPECT_EQ(read[i].kind, v1[i].kind);
    // Compares the whole an array, so the numbers for all nodes must survive the file, not just
    // one node's.
    EXPECT_EQ(memcmp(read[i].an, v1[i].an, sizeof read[i].an), 0);
    EXPECT_TRUE(legacy_held(24, v1[i]));
  }
  EXPECT_EQ(v1[2].kind, 2);
  // Released here because read is pointed at the second file's coins next, and the first array
  // would then be lost.
  legacy_coins_free(read, count);

  const auto v2 = issue(TESTNET_LEGACY_TKV2, 500, 2, "sub/b.bin");
  ASSERT_EQ(import_detect_file_kind(tmp.file("sub/b.bin").c_str()), 2);
  ASSERT_EQ(import_read_tkv2_file(tmp.file("sub/b.bin").c_str(), &read, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(read[1].serial_number, 501u);
  EXPECT_EQ(memcmp(read[1].an, v2[1].an, sizeof read[1].an), 0);
  legacy_coins_free(read, count);

  // Issued twice: the nodes know it already, nothing issued.
  EXPECT_EQ(testnet_issue_legacy_coins(coins, TESTNET_LEGACY_TKV2, 501, 1, tmp.file("c.bin").c_str(), nullptr),
            RESULT_BUSY);
  // This batch would run from 16777216 (2 to the 24th) to 16777217. It is refused as a bad
  // parameter, unlike the repeated coin above, which is busy.
  EXPECT_EQ(testnet_issue_legacy_coins(coins, TESTNET_LEGACY_TKV1, 16777216, 2, tmp.file("d.stack").c_str(), nullptr),
            RESULT_INVALID_PARAM);
}

TEST_F(ConvertService, GetSnsOffersFreeNumbersSharedWithTheMakeChangeAllocator) {
  // Reserves 3000002 and 3000003 for denomination 0. Denomination 2 is not affected and still
  // offers 3000002 below.
  ASSERT_EQ(testnet_make_change_reserve(lockers, 0, TESTNET_CONVERT_FIRST_SERIAL + 1, 2), RESULT_SUCCESS);
  TestnetConvertKnobs k;
  testnet_convert_knobs_init(&k);
  k.taken_denomination = 2;
  k.taken_serial = TESTNET_CONVERT_FIRST_SERIAL;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 7, TESTNET_CONVERT_GET_SNS, &k), RESULT_SUCCESS);

  Reply r = call(7, TESTNET_CONVERT_GET_SNS, get_sns_body({0, 2}));
  ASSERT_TRUE(r.answered);
  ASSERT_EQ(r.status, 241);
  size_t at = 0;
  uint8_t dn = 0;
  std::vector<uint32_t> d0 = group_sns(r.body, &at, &dn);
  EXPECT_EQ(dn, 0);
  // Numbers that are not free are skipped, not deducted: the offer still holds 200, here 3000001
  // and then 3000004 to 3000202.
  ASSERT_EQ(d0.size(), TESTNET_CONVERT_OFFER);
  EXPECT_EQ(d0[0], TESTNET_CONVERT_FIRST_SERIAL);  // a single, then the range after the reserved two
  EXPECT_EQ(d0[1], TESTNET_CONVERT_FIRST_SERIAL + 3);
  std::vector<uint32_t> d2 = group_sns(r.body, &at, &dn);
  EXPECT_EQ(dn, 2);
  EXPECT_EQ(d2[0], TESTNET_CONVERT_FIRST_SERIAL + 1);  // taken on node 7 only
  // Two denominations were wanted, so after two groups the position must be at the very end, with
  // no extra group or trailing bytes.
  EXPECT_EQ(at, r.body.size());
  r = call(8, TESTNET_CONVERT_GET_SNS, get_sns_body({2}));
  at = 0;
  EXPECT_EQ(group_sns(r.body, &at, &dn)[0], TESTNET_CONVERT_FIRST_SERIAL);  // node 8 offers it

  // One byte short of the 21 the command requires.
  EXPECT_EQ(call(7, TESTNET_CONVERT_GET_SNS, Bytes(20, 0)).status, TESTNET_STATUS_INVALID_LENGTH);
}

TEST_F(ConvertService, SwitchSpendsAuthenticCoinsAndAllocatesTheMatchingPrefix) {
  const auto legacy = issue(TESTNET_LEGACY_TKV1, 10, 3, "s.stack");  // 3 TK
  const uint32_t base = TESTNET_CONVERT_FIRST_SERIAL;
  // Four coins of 1 TK against 3 TK of legacy coins: the first three already match, so the fourth
  // must be left unallocated.
  const std::vector<NewCoin> fresh = {{0, base}, {0, base + 1}, {0, base + 2}, {0, base + 3}};
  const int node = 4;

  // A prefix that cannot match (10 TK first): 91, nothing changed.
  Reply r = call(node, TESTNET_CONVERT_SWITCH, switch_body(node, 1, legacy, {{1, base}, {0, base + 1}}), 1);
  EXPECT_EQ(r.status, TESTNET_CONVERT_STATUS_NO_PREFIX);
  // A count of 0 as two bytes, then the bitmap. 0x07 has bits 0-2 set: all three legacy coins were
  // found authentic even though nothing was spent.
  EXPECT_EQ(r.body, (Bytes{0, 0, 0x07}));
  EXPECT_TRUE(legacy_held(node, legacy[0]));

  r = call(node, TESTNET_CONVERT_SWITCH, switch_body(node, 1, legacy, fresh), 1);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 241);
  EXPECT_EQ(r.body, (Bytes{0, 3, 0x07}));
  for (const LegacyCoin& c : legacy) EXPECT_FALSE(legacy_held(node, c));
  // Each node is asked separately, so the neighbour that got no request still holds the coin.
  EXPECT_TRUE(legacy_held(node + 1, legacy[0]));
  // The new numbers: MD5(dn, sn, value bytes 5-15).
  uint8_t input[16] = {0};
  // Byte 0 stays zero as the denomination, the serial number fills bytes 1-4 and the last 11 value
  // bytes fill 5-15, which makes exactly 16 bytes of input.
  be_put32(input + 1, base + 1);
  const Bytes v = value_of(node);
  memcpy(input + 5, v.data() + 5, 11);
  uint8_t want[16], held[16];
  crypto_md5_raw(input, sizeof input, want);
  ASSERT_TRUE(testnet_node_coin_an(net, node, 0, base + 1, held));
  EXPECT_EQ(memcmp(held, want, 16), 0);
  EXPECT_FALSE(testnet_node_coin_an(net, node, 0, base + 3, held));
  // A repeat finds the sources spent.
  EXPECT_EQ(call(node, TESTNET_CONVERT_SWITCH, switch_body(node, 1, legacy, fresh), 1).status, 242);
}

TEST_F(ConvertService, SwitchAnswersTable) {
  const auto legacy = issue(TESTNET_LEGACY_TKV2, 20, 2, "t.bin");  // 170.25 TK: 170 whole TK
  const uint32_t b = TESTNET_CONVERT_FIRST_SERIAL;
  std::vector<LegacyCoin> one_bad = legacy;
  // Spoils the first coin's number for node 5 alone, so this list is a counterfeit case only when
  // it is sent to that node.
  one_bad[0].an[5][0] ^= 1;
  std::vector<LegacyCoin> twice = {legacy[0], legacy[0]};
  // One request and its expected answer. Each case has a node of its own, because a successful
  // switch spends the coins there and would change the result of a later case. In the exact case
  // 100 + 7 * 10 = 170 TK is reached after 8 coins and the ninth is left over. With one coin
  // counterfeit, 85.125 TK counts as 85: 8 * 10 + 5 * 1, 13 coins.
  struct Case {
    const char* name;
    int node;
    const std::vector<LegacyCoin>* coins;
    std::vector<NewCoin> fresh;
    uint8_t force_91, taken;
    uint8_t status;
    Bytes body;
    bool spent;
  } cases[] = {
      {"exact",
       1,
       &legacy,
       {{2, b}, {1, b}, {1, b + 1}, {1, b + 2}, {1, b + 3}, {1, b + 4}, {1, b + 5}, {1, b + 6}, {0, b + 7}},
       0,
       0,
       241,
       {0, 8, 0x03},
       true},
      {"one counterfeit: 85 TK",
       5,
       &one_bad,
       {{1, b},
        {1, b + 1},
        {1, b + 2},
        {1, b + 3},
        {1, b + 4},
        {1, b + 5},
        {1, b + 6},
        {1, b + 7},
        {0, b},
        {0, b + 1},
        {0, b + 2},
        {0, b + 3},
        {0, b + 4}},
       0,
       0,
       243,
       {0, 13, 0x02},
       true},
      {"forced 91",
       2,
       &legacy,
       {{2, b}, {1, b}, {1, b + 1}, {1, b + 2}, {1, b + 3}, {1, b + 4}, {1, b + 5}, {1, b + 6}},
       1,
       0,
       91,
       {0, 0, 0x03},
       false},
      {"too little", 3, &legacy, {{2, b}}, 0, 0, 91, {0, 0, 0x03}, false},
      {"taken serial",
       6,
       &legacy,
       {{2, b}, {1, b}, {1, b + 1}, {1, b + 2}, {1, b + 3}, {1, b + 4}, {1, b + 5}, {1, b + 6}},
       0,
       1,
       91,
       {0, 0, 0x03},
       false},
      {"coin twice", 7, &twice, {{2, b}}, 0, 0, 198, {}, false},
      {"denomination 7", 8, &legacy, {{7, b}}, 0, 0, 198, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestnetConvertKnobs k;
    testnet_convert_knobs_init(&k);
    k.force_91 = c.force_91;
    // Serial b + 3 of denomination 1 lies inside the prefix that would match: the 100 and the
    // three tens before it make only 130 of 170 TK. The node therefore cannot allocate the prefix
    // and must refuse the whole switch.
    if (c.taken) {
      k.taken_denomination = 1;
      k.taken_serial = b + 3;
    }
    ASSERT_EQ(testnet_convert_set_knobs(convert, c.node, TESTNET_CONVERT_SWITCH, &k), RESULT_SUCCESS);
    Reply r = call(c.node, TESTNET_CONVERT_SWITCH, switch_body(c.node, 2, *c.coins, c.fresh), 2);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Looks at the second coin because the first is the counterfeit one in the 243 case, and a
    // coin that failed the check is not spent.
    EXPECT_EQ(!legacy_held(c.node, legacy[1]), c.spent);
  }
  Bytes cut = switch_body(0, 2, legacy, {{0, b}});
  // The new-coin count still says 1, but its 5-byte record is now a byte short: 72 bytes where 26
  // + 42 + 5 = 73 are due.
  cut.pop_back();
  EXPECT_EQ(call(0, TESTNET_CONVERT_SWITCH, cut, 2).status, TESTNET_STATUS_INVALID_LENGTH);
}

TEST_F(ConvertService, SilentBeforeOrAfterActing) {
  const auto legacy = issue(TESTNET_LEGACY_TKV1, 30, 1, "q.stack");
  const std::vector<NewCoin> fresh = {{0, TESTNET_CONVERT_FIRST_SERIAL}};
  TestnetConvertKnobs k;
  testnet_convert_knobs_init(&k);
  k.silence = TESTNET_CONVERT_SILENT_BEFORE;
  k.silent_count = 1;
  // Node -1 sets every node, so node 9's own knobs have to be set after this call or they would be
  // overwritten.
  ASSERT_EQ(testnet_convert_set_knobs(convert, -1, TESTNET_CONVERT_SWITCH, &k), RESULT_SUCCESS);
  k.silence = TESTNET_CONVERT_SILENT_AFTER;
  // Zero means no limit: node 9 stays silent for each switch while silence is set, whereas the
  // other nodes miss one request and then answer.
  k.silent_count = 0;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 9, TESTNET_CONVERT_SWITCH, &k), RESULT_SUCCESS);

  EXPECT_FALSE(call(3, TESTNET_CONVERT_SWITCH, switch_body(3, 1, legacy, fresh), 1).answered);
  EXPECT_TRUE(legacy_held(3, legacy[0]));                                                       // nothing done
  EXPECT_EQ(call(3, TESTNET_CONVERT_SWITCH, switch_body(3, 1, legacy, fresh), 1).status, 241);  // once only

  EXPECT_FALSE(call(9, TESTNET_CONVERT_SWITCH, switch_body(9, 1, legacy, fresh), 1).answered);
  EXPECT_FALSE(legacy_held(9, legacy[0]));                                    // acted on, answer lost
  EXPECT_TRUE(call(9, TESTNET_CONVERT_GET_SNS, get_sns_body({0})).answered);  // other commands answer
  // The lost answer still counts as a received request, and the GetSNs call just made is counted
  // under its own command.
  EXPECT_EQ(testnet_convert_requests(convert, 9, TESTNET_CONVERT_SWITCH), 1u);
}

// The credit commands' handlers come from outside; the knobs wrap them.
TEST_F(ConvertService, InstalledCreditHandlersUnderTheKnobs) {
  EXPECT_EQ(call(0, TESTNET_CONVERT_AUTHENTICATE, Bytes(35, 0)).status, TESTNET_STATUS_INVALID_COMMAND);
  // Filled in by the handler through its user pointer, so it has to outlive every request the
  // handler can get.
  struct Seen {
    int calls = 0;
    uint8_t has_none = 0;
  } seen;
  // Captures nothing, which lets it convert to the plain function pointer the service takes; its
  // state comes in through user.
  auto fn = [](TestnetConvertService*, const TestnetCall*, const TestnetConvertKnobs* k, TestnetReply* reply,
               void* user) {
    Seen* s = static_cast<Seen*>(user);
    s->calls++;
    s->has_none = k->has_none_slots;
    uint8_t value[18] = {0};
    // Puts the balance in bytes 10-17 of the 18-byte payload, where the test reads it back with
    // be_get64.
    be_put64(value + 10, 300000000ULL);
    reply->status = 241;
    testnet_reply_set_payload(reply, value, sizeof value);
  };
  for (uint8_t c : {TESTNET_CONVERT_AUTHENTICATE, TESTNET_CONVERT_PICKUP, TESTNET_CONVERT_CREDIT_GET_SNS})
    ASSERT_EQ(testnet_convert_service_set_handler(convert, c, fn, &seen), RESULT_SUCCESS);
  EXPECT_EQ(testnet_convert_service_set_handler(convert, 90, fn, &seen), RESULT_INVALID_PARAM);

  TestnetConvertKnobs k;
  testnet_convert_knobs_init(&k);
  k.silence = TESTNET_CONVERT_SILENT_BEFORE;
  k.silent_coins_only = 1;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 2, TESTNET_CONVERT_AUTHENTICATE, &k), RESULT_SUCCESS);
  // The second body has room for one 21-byte coin and byte 17 set, so the knob treats it as
  // carrying coins and keeps silent; the all-zero one is a balance query and is answered.
  Bytes balance(35, 0), with_coins(35 + 21, 0);
  with_coins[17] = 1;
  Reply r = call(2, TESTNET_CONVERT_AUTHENTICATE, balance);
  EXPECT_EQ(r.status, 241);
  EXPECT_EQ(be_get64(&r.body[10]), 300000000ULL);
  EXPECT_FALSE(call(2, TESTNET_CONVERT_AUTHENTICATE, with_coins).answered);

  testnet_convert_knobs_init(&k);
  // Bits 0 and 6, thus slots 0 and 6. The service only hands the mask to the handler, which
  // records it here.
  k.has_none_slots = 0x41;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 2, TESTNET_CONVERT_CREDIT_GET_SNS, &k), RESULT_SUCCESS);
  EXPECT_EQ(call(2, TESTNET_CONVERT_CREDIT_GET_SNS, Bytes(55, 0)).status, 241);
  EXPECT_EQ(seen.has_none, 0x41);
  // Two so far, the balance query and the credit GetSNs: the request silenced before acting did
  // not reach the handler.
  const int calls = seen.calls;

  k.forget_txn = 1;
  ASSERT_EQ(testnet_convert_set_knobs(convert, 2, TESTNET_CONVERT_PICKUP, &k), RESULT_SUCCESS);
  EXPECT_EQ(call(2, TESTNET_CONVERT_PICKUP, Bytes(37, 0)).status, TESTNET_CONVERT_STATUS_UNKNOWN_TXN);
  EXPECT_EQ(seen.calls, calls);  // not called

  // A null handler removes the installed one. These commands have no built-in to fall back on, so
  // the answer is again the one seen at the start of the test.
  ASSERT_EQ(testnet_convert_service_set_handler(convert, TESTNET_CONVERT_AUTHENTICATE, nullptr, nullptr),
            RESULT_SUCCESS);
  EXPECT_EQ(call(3, TESTNET_CONVERT_AUTHENTICATE, balance).status, TESTNET_STATUS_INVALID_COMMAND);
}

}  // namespace
