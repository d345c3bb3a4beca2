// The simulated beacon nodes and their Tell command, asked with hand-built
// requests over the real executor and transport (the client in mail/ is
// tested against them there).
#include "testnet/beacon_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "core/executor.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"
#include "testing/gate_test_support.h"
#include "testnet/beacon_tell.h"
#include "testing/net_test_support.h"

namespace {

constexpr int8_t kDn = 2;
constexpr uint32_t kSn = 9001;
constexpr int kNode = 14;

// Builds a 64-byte tell with the id in byte 0 and the big-endian timestamp in bytes 24 to 27. The
// other bytes stay zero, so a test can tell entries apart by these two fields alone.
std::vector<uint8_t> tell_bytes(uint8_t id, uint32_t timestamp) {
  std::vector<uint8_t> t(64, 0);
  t[0] = id;
  be_put32(&t[24], timestamp);
  return t;
}

class Beacon : public ::testing::Test {
 protected:
  void SetUp() override {
    wallet_gate_set_session_hooks(&kTestOpenWallets);
    ASSERT_EQ(sim_.start(test_net_tcp_only()), RESULT_SUCCESS);
    net_ = sim_.net();
    BeaconServiceKnobs k;
    beacon_service_knobs_init(&k);
    // Keeps a Ping that finds nothing from holding up the test for longer than a short window.
    k.ping_window_ms = 300;
    ASSERT_EQ(beacon_service_start(net_, &k, &svc_), RESULT_SUCCESS);
    ASSERT_EQ(beacon_tell_start(net_, svc_, &tells_), RESULT_SUCCESS);
    // Neighbouring nodes get numbers that differ in every byte: node 14 starts with 0x3e, node 15
    // with 0x3f. A number taken from the wrong node therefore cannot match by chance.
    for (int n = 0; n < TRANSPORT_NODE_COUNT; n++)
      for (int b = 0; b < 16; b++) ans_[n][b] = static_cast<uint8_t>(0x30 + n + b);
    ASSERT_EQ(testnet_register_coin(net_, kDn, kSn, ans_), RESULT_SUCCESS);
    // The second coin has the same numbers as the first and differs only in its serial. A request
    // that mixes the two can thus fail only on identity, not on the AN.
    ASSERT_EQ(testnet_register_coin(net_, kDn, kSn + 1, ans_), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The services are freed only after the network has stopped, because handlers running on its
    // workers still use them until then.
    beacon_service_shutdown(svc_);
    sim_.stop();
    beacon_tell_free(tells_);
    beacon_service_free(svc_);
  }

  // Builds the 36-byte Peek or Ping body: denomination in byte 10, serial in 11 to 14, the coin's
  // AN for kNode in 16 to 31 and the since time in 32 to 35. Because the AN is the one for kNode,
  // the body passes the AN check on that node only.
  std::vector<uint8_t> body(uint32_t since, uint32_t serial = kSn) {
    std::vector<uint8_t> b(36, 0);
    b[9] = 6;
    b[10] = static_cast<uint8_t>(kDn);
    be_put32(&b[11], serial);
    b[15] = 1;
    memcpy(&b[16], ans_[kNode], 16);
    be_put32(&b[32], since);
    return b;
  }

  // Sends one request keyed by coin (kDn, key_serial); fills status and body.
  void ask(uint8_t command, const std::vector<uint8_t>& request, uint8_t* status, std::vector<uint8_t>* reply,
           uint32_t key_serial = kSn) {
    // The coin that keys the request is chosen apart from the coin named in the body, so a test
    // can make them disagree. A failed ASSERT leaves only this helper: the caller goes on with the
    // status and reply it had before.
    ExecutorOptions o;
    ASSERT_EQ(test_coin_keyed_options(&o, &ops_, 5000, kDn, key_serial, ans_), RESULT_SUCCESS);
    o.mode = EXECUTOR_MODE_SERIAL;
    TestExecutorReply r = test_executor_call(kNode, 6, command, request, &o);
    executor_options_refuse_encryption(&o);
    ASSERT_EQ(r.rc, RESULT_SUCCESS);
    *status = r.answered ? r.status : r.unauthenticated_status;
    *reply = r.body;
  }

  // A Tell from the key coin (kDn, kSn) to `recipients` (denomination,
  // serial), without servers or manifest.
  std::vector<uint8_t> tell_body(const std::vector<std::pair<int8_t, uint32_t>>& recipients) {
    const size_t n = recipients.size();
    // 144 is the 80 bytes before the recipients plus the 64-byte tell head after them. With two
    // recipients the body has 208 bytes and the head starts at 144.
    std::vector<uint8_t> b(144 + 32 * n, 0);
    b[9] = 6;
    b[10] = static_cast<uint8_t>(kDn);
    be_put32(&b[11], kSn);
    b[15] = 1;
    memcpy(&b[16], ans_[kNode], 16);
    // The recipient count travels in a single byte, so this helper can describe at most 255
    // recipients.
    b[61] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; i++) {
      uint8_t* r = &b[80 + 32 * i];
      r[2] = 6;
      r[3] = static_cast<uint8_t>(recipients[i].first);
      be_put32(r + 4, recipients[i].second);
    }
    const std::vector<uint8_t> head = tell_bytes(7, 500);
    memcpy(&b[80 + 32 * n], head.data(), head.size());
    return b;
  }

  Testnet* net_ = nullptr;
  BeaconService* svc_ = nullptr;
  BeaconTellService* tells_ = nullptr;
  // Must stay declared before ops_, which is initialised from it; members are initialised in the
  // order of their declaration.
  SimNet sim_;
  TransportOps& ops_ = *sim_.ops();
  uint8_t ans_[TRANSPORT_NODE_COUNT][16];
};

}  // namespace

// Node 25 is one past the last node and 63 bytes is one short of a tell head, so both posts are
// refused. Node -1 posts to all nodes at once, which is checked on the first and the last one,
// while the neighbouring serial's mailbox stays empty.
TEST_F(Beacon, PostValidatesAndCounts) {
  auto t = tell_bytes(1, 100);
  EXPECT_EQ(beacon_service_post(svc_, 25, kDn, kSn, t.data(), t.size()), RESULT_INVALID_PARAM);
  EXPECT_EQ(beacon_service_post(svc_, kNode, kDn, kSn, t.data(), 63), RESULT_INVALID_PARAM);
  ASSERT_EQ(beacon_service_post(svc_, -1, kDn, kSn, t.data(), t.size()), RESULT_SUCCESS);
  EXPECT_EQ(beacon_service_tell_count(svc_, 0, kDn, kSn), 1u);
  EXPECT_EQ(beacon_service_tell_count(svc_, 24, kDn, kSn), 1u);
  EXPECT_EQ(beacon_service_tell_count(svc_, 24, kDn, kSn + 1), 0u);
  BeaconServiceKnobs k;
  beacon_service_knobs_init(&k);
  k.since_mode = 2;
  EXPECT_EQ(beacon_service_set_knobs(svc_, &k), RESULT_INVALID_PARAM);
}

// With tells at 100, 200, 200 and 300, asking since 200 returns three when the bound is inclusive
// and one when it is exclusive. The two tells with equal times show that neither is dropped as a
// duplicate.
TEST_F(Beacon, SinceInclusiveAndExclusive) {
  for (uint32_t ts : {100u, 200u, 200u, 300u}) {
    auto t = tell_bytes(static_cast<uint8_t>(ts / 100), ts);
    ASSERT_EQ(beacon_service_post(svc_, kNode, kDn, kSn, t.data(), t.size()), RESULT_SUCCESS);
  }
  uint8_t status = 0;
  std::vector<uint8_t> reply;
  ask(73, body(200), &status, &reply);
  EXPECT_EQ(status, TESTNET_STATUS_SUCCESS);
  ASSERT_EQ(reply.size(), 8u + 3 * 64);
  EXPECT_EQ(reply[0], 3);
  // Tells start after an 8-byte header and take 64 bytes each, so the first timestamp is at offset
  // 32 and the third at 160. Seeing 200 first and 300 last also checks that the oldest comes
  // first.
  EXPECT_EQ(be_get32(&reply[8 + 24]), 200u);
  EXPECT_EQ(be_get32(&reply[8 + 2 * 64 + 24]), 300u);

  BeaconServiceKnobs k;
  beacon_service_knobs_init(&k);
  k.since_mode = BEACON_SINCE_EXCLUSIVE;
  // The knobs are built afresh from the defaults, so the short window has to be given again along
  // with the new mode.
  k.ping_window_ms = 300;
  ASSERT_EQ(beacon_service_set_knobs(svc_, &k), RESULT_SUCCESS);
  ask(73, body(200), &status, &reply);
  ASSERT_EQ(reply.size(), 8u + 64);
  EXPECT_EQ(reply[0], 1);
  ask(73, body(300), &status, &reply);  // Peek with nothing newer: zero tells
  EXPECT_EQ(status, TESTNET_STATUS_SUCCESS);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(reply[0], 0);
  ask(72, body(300), &status, &reply);  // Ping: the window ends
  EXPECT_EQ(status, BEACON_STATUS_WINDOW_ENDED);
}

// Each request here has one thing wrong, so each status points to a single check. The tell posted
// first gives the mailbox something that a refusal must not hand out.
TEST_F(Beacon, RefusesForeignOrMalformedRequests) {
  auto t = tell_bytes(1, 100);
  ASSERT_EQ(beacon_service_post(svc_, kNode, kDn, kSn, t.data(), t.size()), RESULT_SUCCESS);
  uint8_t status = 0;
  std::vector<uint8_t> reply;
  auto short_body = body(0);
  short_body.pop_back();
  ask(73, short_body, &status, &reply);
  EXPECT_EQ(status, BEACON_STATUS_BAD_LENGTH);
  EXPECT_TRUE(reply.empty());
  ask(73, body(0), &status, &reply, kSn + 1);  // another coin asks for this mailbox
  EXPECT_EQ(status, BEACON_STATUS_BAD_IDENTITY);
  EXPECT_TRUE(reply.empty());
  auto wrong_an = body(0);
  // Byte 20 lies inside the AN, which starts at 16. Coin and key still agree, so the identity
  // check passes and only the AN comparison can fail.
  wrong_an[20] ^= 1;
  ask(73, wrong_an, &status, &reply);
  EXPECT_EQ(status, BEACON_STATUS_BAD_AN);
  EXPECT_TRUE(reply.empty());
}

// A tell is kept only when the node knows every recipient coin; a mailbox
// that does not exist answers "Coin not found", as the network's nodes do,
// and keeps nothing for anyone. A refusal set for the node still wins.
TEST_F(Beacon, TellIsKeptOnlyForRecipientsTheNodeKnows) {
  constexpr int8_t kUnknownDn = 9;
  constexpr uint32_t kUnknownSn = 909;
  struct Case {
    const char* name;
    std::vector<std::pair<int8_t, uint32_t>> recipients;
    uint8_t refusal;
    uint8_t status;
  };
  const Case cases[] = {
      {"known recipient", {{kDn, kSn + 1}}, 0, BEACON_TELL_ACCEPTED},
      {"unknown recipient", {{kUnknownDn, kUnknownSn}}, 0, BEACON_TELL_COIN_NOT_FOUND},
      {"known and unknown", {{kDn, kSn + 1}, {kUnknownDn, kUnknownSn}}, 0, BEACON_TELL_COIN_NOT_FOUND},
      {"refusal set", {{kUnknownDn, kUnknownSn}}, 236, 236},
  };
  // The fixture lives through all the cases, so counts add up: the first case brings this to 1,
  // and it must still be 1 after each refused one.
  uint32_t kept = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beacon_tell_set_refusal(tells_, kNode, c.refusal);
    uint8_t status = 0;
    std::vector<uint8_t> reply;
    ask(71, tell_body(c.recipients), &status, &reply);
    EXPECT_EQ(status, c.status);
    if (c.status == BEACON_TELL_ACCEPTED) kept++;
    EXPECT_EQ(beacon_service_tell_count(svc_, kNode, kDn, kSn + 1), kept);
    EXPECT_EQ(beacon_tell_accepted(tells_, kDn, kSn + 1), kept);
    EXPECT_EQ(beacon_service_tell_count(svc_, kNode, kUnknownDn, kUnknownSn), 0u);
    EXPECT_EQ(beacon_tell_accepted(tells_, kUnknownDn, kUnknownSn), 0u);
  }
  // All four requests count, the refused ones too, since the handler counts before it checks
  // anything.
  EXPECT_EQ(beacon_tell_requests(tells_, kNode), 4u);
}
