// The nodes' coin commands, driven by single-node requests through the real
// executor and transport, and the coin issuing helper.
#include "testnet/coin_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file.h"
#include "coins/gate_hooks.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/executor.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "testing/fs_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/locker_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Wrapping the 16 bytes in a struct lets a number be returned and copied by value, which a bare
// array cannot do.
struct An {
  uint8_t b[16];
};
// Builds a repeatable number from a seed: byte i is seed * 17 + i, cut to 8 bits, so an_of(2) runs
// 34, 35, 36 and so on. As 17 is odd, two different seeds differ from the first byte on, and a
// test can tell numbers apart by seed alone.
An an_of(uint8_t seed) {
  An a;
  for (int i = 0; i < 16; ++i) a.b[i] = (uint8_t)(seed * 17 + i);
  return a;
}

// Appends five bytes, the denomination and then the serial number in big-endian order: coin 7 of
// denomination 1 becomes 01 00 00 00 07.
void put_coin_entry(Bytes* body, int8_t dn, uint32_t sn) {
  body->push_back((uint8_t)dn);
  uint8_t s[4];
  be_put32(s, sn);
  body->insert(body->end(), s, s + 4);
}
void put_an(Bytes* body, const uint8_t* an) { body->insert(body->end(), an, an + 16); }

using Reply = TestExecutorReply;

// Gives each test its own data folder, a simulated network with the coin service on it, and one
// known coin. Tests build a body, send it with call() to a single node and then read that node's
// table back through node_an().
class CoinService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    platform_set_data_dir(dir.c_str());
    coins_install_gate_hooks();  // POWN passes the wallet write gate (no wallet is encrypted)
    SimNetConfig config;
    config.install_slot = false;
    ASSERT_EQ(sim.start(config), RESULT_SUCCESS);
    net = sim.net();
    ASSERT_EQ(testnet_coin_service_start(net, &service), RESULT_SUCCESS);
    // Coin 7 of denomination 1 with number an_of(node) on every node.
    uint8_t ans[25][16];
    // Node i holds an_of(i), so a number that is right for one node is wrong for the others. Tests
    // use this to get a mismatch without registering a second coin.
    for (int i = 0; i < 25; ++i) memcpy(ans[i], an_of((uint8_t)i).b, 16);
    ASSERT_EQ(testnet_register_coin(net, 1, 7, ans), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The network stops first because its nodes call into the service. The last test has already
    // stopped it when this runs, so here it is stopped a second time.
    sim.stop();
    testnet_coin_service_free(service);
  }

  // One request to one node, plain unless a key coin is given.
  Reply call(int node, uint8_t command, const Bytes& body, uint8_t shard = 3, const uint8_t (*key_ans)[16] = nullptr,
             ExecutorChallengeFn challenge = nullptr, void* challenge_user = nullptr) {
    // The shard travels in byte 3 of the request header. With key_ans, coin 7 of denomination 1 is
    // set as key material, using one number per node. The return code must be success even when
    // the node refuses, so tests judge a refusal by answered and status.
    ExecutorOptions o;
    executor_options_init(&o);
    o.transport = &ops;
    o.timeout_ms = 3000;
    o.header_byte3 = shard;
    o.challenge_callback = challenge;
    o.challenge_user = challenge_user;
    if (key_ans) {
      EXPECT_EQ(executor_options_set_coin_material(&o, 1, 7, key_ans, true), RESULT_SUCCESS);
    }
    Reply r = test_executor_call(node, 1, command, body, &o);
    EXPECT_EQ(r.rc, RESULT_SUCCESS);
    return r;
  }

  // Reads a number straight from the node's table, without a request. If the coin is missing the
  // expectation fails and the zeroed value is returned, so the test goes on with defined bytes.
  An node_an(int node, int8_t dn = 1, uint32_t sn = 7) {
    An a{};
    EXPECT_TRUE(testnet_node_coin_an(net, node, dn, sn, a.b));
    return a;
  }

  // Members are built in this order: dir needs tmp, and ops refers to an object obtained from sim.
  // Moving one above the member it uses would read it before it exists.
  TestDir tmp{"coin_service"};
  const std::string dir = tmp.path();
  SimNet sim;
  TransportOps& ops = *sim.ops();
  Testnet* net = nullptr;
  TestnetCoinService* service = nullptr;
};

TEST_F(CoinService, DetectAnswersAllPassAllFailOrABitmap) {
  Bytes body;
  put_coin_entry(&body, 1, 7);
  put_an(&body, an_of(3).b);
  Reply r = call(3, 10, body);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 241);

  r = call(4, 10, body);  // node 4 holds another number
  EXPECT_EQ(r.status, 242);

  // Nine coins, passing 0, 2 and 8: bitmap 0x05 0x01.
  body.clear();
  for (int c = 0; c < 9; ++c) {
    const bool pass = c == 0 || c == 2 || c == 8;
    // The failing coins get serial numbers 1001 to 1007 without 1002, which are not registered, so
    // they fail as unknown coins. In the reply coin c is bit c % 8 of byte c / 8: coins 0 and 2
    // give 1 + 4 = 5, and coin 8 starts the second byte.
    put_coin_entry(&body, 1, pass ? 7 : 1000 + c);
    put_an(&body, an_of(5).b);
  }
  r = call(5, 10, body);
  EXPECT_EQ(r.status, 243);
  EXPECT_EQ(r.body, (Bytes{0x05, 0x01}));

  // A body that is not whole entries: a proven refusal, not a key failure.
  body.resize(22);
  r = call(5, 10, body);
  EXPECT_TRUE(r.answered);
  EXPECT_EQ(r.status, TESTNET_COIN_STATUS_BAD_LENGTH);

  TestnetCoinServiceStats stats{};
  ASSERT_EQ(testnet_coin_service_stats(service, 5, &stats), RESULT_SUCCESS);
  // Node 5 was asked twice, and the refused body counts as well. The calls to nodes 3 and 4 do not
  // show up here, as the counters are kept per node.
  EXPECT_EQ(stats.detect, 2u);
  EXPECT_EQ(stats.pown, 0u);
}

// Makes the executor use a challenge the test already knows, passed through user as 16 bytes.
// Without it the digest could not be computed before the request is sent.
CoreResult fixed_challenge(int, uint8_t challenge[16], void* user) {
  memcpy(challenge, user, 16);
  return RESULT_SUCCESS;
}

TEST_F(CoinService, DetectHashChecksTheDigestOverTheRequestChallenge) {
  uint8_t challenge[16];
  kaldu_frame_make_challenge(challenge);
  uint8_t other[16];
  kaldu_frame_make_challenge(other);
  auto digest_body = [&](const uint8_t* ch) {
    // The hashed input is 37 bytes: challenge 16, denomination 1, big-endian serial number 4, the
    // node's number 16. The body carries the coin and the 32-byte digest, never the number itself.
    uint8_t input[37];
    memcpy(input, ch, 16);
    input[16] = 1;
    be_put32(input + 17, 7);
    memcpy(input + 21, an_of(9).b, 16);
    uint8_t digest[32];
    EXPECT_EQ(crypto_sha256(input, sizeof input, digest), RESULT_SUCCESS);
    Bytes body;
    put_coin_entry(&body, 1, 7);
    body.insert(body.end(), digest, digest + 32);
    return body;
  };
  EXPECT_EQ(call(9, 12, digest_body(challenge), 3, nullptr, fixed_challenge, challenge).status, 241);
  // Coin and number are right here, but the digest covers another challenge than the one in the
  // request, so the node must fail it.
  EXPECT_EQ(call(9, 12, digest_body(other), 3, nullptr, fixed_challenge, challenge).status, 242);
}

TEST_F(CoinService, PownStoresTheProposedNumberOnce) {
  const An pan = an_of(200);
  // A POWN entry is the coin, its current number and the proposed one, 5 + 16 + 16 = 37 bytes.
  Bytes body;
  put_coin_entry(&body, 1, 7);
  put_an(&body, an_of(2).b);
  put_an(&body, pan.b);
  EXPECT_EQ(call(2, 20, body).status, 241);
  EXPECT_EQ(memcmp(node_an(2).b, pan.b, 16), 0);
  EXPECT_EQ(call(2, 20, body).status, 241);  // a repeat with the same PAN still succeeds

  // The wrong number changes nothing.
  Bytes wrong;
  put_coin_entry(&wrong, 1, 7);
  put_an(&wrong, an_of(99).b);
  put_an(&wrong, an_of(98).b);
  EXPECT_EQ(call(2, 20, wrong).status, 242);
  EXPECT_EQ(memcmp(node_an(2).b, pan.b, 16), 0);
}

TEST_F(CoinService, PownSumAppliesTheAdjustmentWhenTheSumMatches) {
  uint8_t ans8[25][16];
  for (int i = 0; i < 25; ++i) memcpy(ans8[i], an_of((uint8_t)(100 + i)).b, 16);
  ASSERT_EQ(testnet_register_coin(net, 1, 8, ans8), RESULT_SUCCESS);
  const int node = 6;
  uint8_t sum[16], ad[16];
  for (int j = 0; j < 16; ++j) {
    // The sum is the XOR of both coins' numbers on this node. For byte 0 that is 0x66 ^ 0x0A =
    // 0x6C. The adjustment 0x30 is then XORed into each coin, leaving 0x56 and 0x3A.
    sum[j] = an_of(node).b[j] ^ ans8[node][j];
    ad[j] = (uint8_t)(0x30 + j);
  }
  auto sum_body = [&](const uint8_t* s, bool repeat) {
    Bytes body;
    put_coin_entry(&body, 1, 7);
    put_coin_entry(&body, 1, repeat ? 7 : 8);
    put_an(&body, s);
    put_an(&body, ad);
    return body;
  };
  uint8_t wrong[16] = {0};
  EXPECT_EQ(call(node, 21, sum_body(wrong, false)).status, 242);
  EXPECT_EQ(memcmp(node_an(node).b, an_of(node).b, 16), 0);
  // Naming one coin twice is refused as a bad parameter, not as a mismatch. XORing a number with
  // itself gives zero whatever the number is, so such a sum would prove nothing about the coin.
  EXPECT_EQ(call(node, 21, sum_body(sum, true)).status, TESTNET_COIN_STATUS_INVALID_PARAMETER);

  EXPECT_EQ(call(node, 21, sum_body(sum, false)).status, 241);
  for (int j = 0; j < 16; ++j) {
    EXPECT_EQ(node_an(node, 1, 7).b[j], an_of(node).b[j] ^ ad[j]);
    EXPECT_EQ(node_an(node, 1, 8).b[j], ans8[node][j] ^ ad[j]);
  }

  // A coin the node does not know fails the whole sum.
  Bytes unknown;
  put_coin_entry(&unknown, 1, 4242);
  put_an(&unknown, wrong);
  put_an(&unknown, ad);
  EXPECT_EQ(call(node, 21, unknown).status, 242);
}

TEST_F(CoinService, LegacyShardsKeepTheirOwnNumbers) {
  uint8_t ans[25][16];
  for (int i = 0; i < 25; ++i) memcpy(ans[i], an_of((uint8_t)(50 + i)).b, 16);
  // Registers the coin in shard 1 only. The lookups below show that neither shard 3 nor the
  // network's own table sees it, while coin 7, registered through the network, is visible as shard
  // 3.
  ASSERT_EQ(testnet_coin_service_register(service, 1, 2, 77, ans), RESULT_SUCCESS);
  uint8_t got[16];
  EXPECT_TRUE(testnet_coin_service_an(service, 4, 1, 2, 77, got));
  EXPECT_FALSE(testnet_coin_service_an(service, 4, 3, 2, 77, got));
  EXPECT_FALSE(testnet_node_coin_an(net, 4, 2, 77, got));
  EXPECT_TRUE(testnet_coin_service_an(service, 4, 3, 1, 7, got));  // shard 3 is the network's table

  Bytes body;
  put_coin_entry(&body, 2, 77);
  put_an(&body, ans[4]);
  // The same body passes or fails by header byte 3 alone, since that byte picks the table the node
  // searches.
  EXPECT_EQ(call(4, 10, body, 1).status, 241);
  EXPECT_EQ(call(4, 10, body, 3).status, 242);
  // Shard 4 and node 25 are both out of range; nodes are numbered 0 to 24.
  EXPECT_EQ(testnet_coin_service_register(service, 4, 2, 77, ans), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_coin_service_set_an(service, 25, 1, 2, 77, ans[0]), RESULT_INVALID_PARAM);
}

TEST_F(CoinService, KeyCoinRequestsFollowTheNodesCurrentNumber) {
  uint8_t ans[25][16];
  for (int i = 0; i < 25; ++i) memcpy(ans[i], an_of((uint8_t)i).b, 16);
  Bytes body;
  put_coin_entry(&body, 1, 7);
  put_an(&body, ans[0]);
  Reply r = call(0, 10, body, 3, ans);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.status, 241);

  // After POWN moves coin 7 on node 0, its old number no longer keys requests there.
  Bytes pown;
  put_coin_entry(&pown, 1, 7);
  put_an(&pown, ans[0]);
  put_an(&pown, an_of(201).b);
  // The POWN is itself keyed by the old number and still gets its 241. The change shows from the
  // next request on, which comes back with an unauthenticated status instead of a proven answer.
  EXPECT_EQ(call(0, 20, pown, 3, ans).status, 241);
  r = call(0, 10, body, 3, ans);
  EXPECT_FALSE(r.answered);
  EXPECT_EQ(r.unauthenticated_status, 34);
}

TEST_F(CoinService, IssuedCoinsAreOnTheNodesAndInTheFolder) {
  const std::string folder = dir + "/Downloads/new coins";
  std::vector<CoinRecord> coins(5);
  ASSERT_EQ(testnet_issue_coins(net, 0, 1000, 5, folder.c_str(), coins.data()), RESULT_SUCCESS);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    ++files;
    CoinRecord read;
    ASSERT_EQ(coin_file_read(e.path().c_str(), &read), RESULT_SUCCESS);
    ASSERT_GE(read.serial_number, 1000u);
    ASSERT_LE(read.serial_number, 1004u);
    // Directory order is unspecified, so the serial number in the file, checked to be 1000 to 1004
    // just above, picks the record to compare with.
    const CoinRecord& issued = coins[read.serial_number - 1000];
    EXPECT_EQ(read.denomination, 0);
    EXPECT_EQ(memcmp(read.an, issued.an, sizeof read.an), 0);
    EXPECT_EQ(coin_node_status_count_authentic(&read), 25);
    for (int node : {0, 12, 24}) {
      uint8_t an[16];
      ASSERT_TRUE(testnet_node_coin_an(net, node, 0, read.serial_number, an));
      EXPECT_EQ(memcmp(an, read.an[node], 16), 0);
    }
  }
  EXPECT_EQ(files, 5);
  EXPECT_NE(memcmp(coins[0].an[0], coins[0].an[1], 16), 0);
  EXPECT_NE(memcmp(coins[0].an[0], coins[1].an[0], 16), 0);

  // A serial number already out there issues nothing.
  EXPECT_EQ(testnet_issue_coins(net, 0, 1004, 2, folder.c_str(), nullptr), RESULT_BUSY);
  uint8_t an[16];
  EXPECT_FALSE(testnet_node_coin_an(net, 0, 0, 1005, an));
  EXPECT_EQ(testnet_issue_coins(net, 12, 1, 1, folder.c_str(), nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_issue_coins(net, 0, 0, 1, folder.c_str(), nullptr), RESULT_INVALID_PARAM);
  // Two coins from 0xFFFFFFFF would run past the largest 32-bit serial number. The neighbouring
  // calls cover a bad denomination, serial number 0 and a count of 0.
  EXPECT_EQ(testnet_issue_coins(net, 0, 0xFFFFFFFF, 2, folder.c_str(), nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_issue_coins(net, 0, 1, 0, folder.c_str(), nullptr), RESULT_INVALID_PARAM);
}

// A node carries out a POWN and a MakeChange of one coin one after the
// other, never both: whichever comes second finds the coin's numbers gone.
// The two handlers run side by side on one node, many coins a round, so a
// POWN that changed a coin between its compare and its write would bring
// back a coin the MakeChange had just broken into ten.
TEST_F(CoinService, PownAndMakeChangeOfOneCoinNeverBothTakeEffect) {
  TestnetLockerService* lockers = nullptr;
  ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
  TestnetHandlerFn pown = nullptr, change = nullptr;
  void* pown_user = nullptr;
  void* change_user = nullptr;
  ASSERT_EQ(testnet_get_handler(net, 0, 1, 20, &pown, &pown_user), RESULT_SUCCESS);
  ASSERT_EQ(testnet_get_handler(net, 0, 9, 90, &change, &change_user), RESULT_SUCCESS);
  // Calls a handler directly, without executor or transport, so that the two threads meet inside
  // the handlers. The reply payload belongs to the caller and is freed here.
  auto run = [this](TestnetHandlerFn fn, void* user, uint8_t group, uint8_t command, const Bytes& body) {
    TestnetCall call{net, 0, group, command, 3, 0, 0, 0, nullptr, nullptr, body.data(), body.size(), nullptr};
    TestnetReply reply{};
    fn(&call, &reply, user);
    free(reply.payload);
  };
  constexpr int kRounds = 200;
  constexpr uint32_t kCoins = 16;
  int both = 0;
  for (int round = 0; round < kRounds && both == 0; ++round) {
    // Each round uses fresh serial numbers: round 0 takes 1000 to 1015, round 1 starts at 1016,
    // and the last ends at 4199, far below the change coins, which start at 500000 and take ten
    // per coin.
    const uint32_t first = 1000 + (uint32_t)round * kCoins;
    const uint32_t children = 500000 + (uint32_t)round * kCoins * 10;
    Bytes pown_body;
    std::vector<Bytes> change_bodies(kCoins);
    for (uint32_t i = 0; i < kCoins; ++i) {
      const An old_an = an_of((uint8_t)(i + 1)), new_an = an_of((uint8_t)(i + 101));
      ASSERT_EQ(testnet_node_set_coin_an(net, 0, 2, first + i, old_an.b), RESULT_SUCCESS);
      put_coin_entry(&pown_body, 2, first + i);
      put_an(&pown_body, old_an.b);
      put_an(&pown_body, new_an.b);
      Bytes& c = change_bodies[i];
      put_coin_entry(&c, 2, first + i);
      put_an(&c, old_an.b);
      // A MakeChange body is the coin, its number, the first serial number of the change and ten
      // new numbers, 5 + 16 + 4 + 160 = 185 bytes.
      uint8_t start[4];
      be_put32(start, children + i * 10);
      c.insert(c.end(), start, start + 4);
      for (int k = 0; k < 10; ++k) put_an(&c, an_of((uint8_t)(k + 50)).b);
    }
    // Both start at once and walk the coins from opposite ends, so they meet.
    std::atomic<int> ready{0};
    // A start line for two threads: each one counts itself in and yields until both have arrived,
    // so thread start-up time does not let one finish before the other begins.
    auto wait_for_both = [&ready] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread powner([&] {
      wait_for_both();
      run(pown, pown_user, 1, 20, pown_body);
    });
    std::thread changer([&] {
      wait_for_both();
      // Testing i before the decrement walks 15 down to 0 without wrapping the unsigned counter.
      // The POWN takes the coins upwards in one body, while here each coin is its own call.
      for (uint32_t i = kCoins; i-- > 0;) run(change, change_user, 9, 90, change_bodies[i]);
    });
    powner.join();
    changer.join();
    for (uint32_t i = 0; i < kCoins; ++i) {
      uint8_t an[16];
      const bool coin_live = testnet_node_coin_an(net, 0, 2, first + i, an);
      // The first of the ten change coins stands for all of them. Either one alone being live is a
      // valid outcome; only the pair counts against the node.
      const bool change_live = testnet_node_coin_an(net, 0, 1, children + i * 10, an);
      both += coin_live && change_live;
    }
  }
  EXPECT_EQ(both, 0) << "a broken coin and its change both stand on the node";
  sim.stop();  // before the service it serves is freed
  testnet_locker_service_free(lockers);
}

}  // namespace
