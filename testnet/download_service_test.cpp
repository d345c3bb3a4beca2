// The Download stand-in read from the wire: bodies written here byte by byte,
// sent over the real transport with a key coin, and the node's answers
// checked (pages, the empty page past the end, refusals and knobs).
#include "testnet/download_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/executor.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a network with one coin known to its nodes and one stripe seeded on node 6 only, so any
// other node can stand for one that lacks the file.
class DownloadServiceNet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sim_.start(test_net_tcp_only()), RESULT_SUCCESS);
    ASSERT_EQ(download_service_start(sim_.net(), &svc_), RESULT_SUCCESS);
    ASSERT_EQ(test_register_patterned_coin(sim_.net(), 3, 123456, 9, ans_), RESULT_SUCCESS);
    for (int i = 0; i < 16; i++) {
      guid_[i] = (uint8_t)(0xE0 + i);
      locker_[i] = (uint8_t)(0x0A + i);
    }
    // One full page and 1000 bytes more: page 0 is full, page 1 is short and page 2 is empty.
    stripe_.resize(DOWNLOAD_SERVICE_PAGE_BYTES + 1000);
    for (size_t i = 0; i < stripe_.size(); i++) stripe_[i] = (uint8_t)(i * 7 + 3);
    ASSERT_EQ(download_service_put_stripe(svc_, 6, guid_, locker_, 2, stripe_.data(), stripe_.size()), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The network stops first because its handlers use the service until then.
    sim_.stop();
    download_service_stop(svc_);
  }

  // Builds a request that node `node` accepts. The offsets are written out as plain numbers, so a
  // changed offset in the service shows up as a failing test.
  Bytes body(int node, uint16_t page, uint8_t file_type = 2) {
    Bytes b(69, 0);
    b[9] = 6;
    b[10] = 3;
    be_put32(&b[11], 123456);
    b[15] = 1;
    memcpy(&b[16], ans_[node], 16);
    memcpy(&b[32], guid_, 16);
    memcpy(&b[48], locker_, 16);
    b[64] = file_type;
    be_put16(&b[67], page);
    return b;
  }
  // Sends `b` to `node`; the reply status, and its body in *reply.
  int send(int node, const Bytes& b, Bytes* reply = nullptr) {
    ExecutorOptions o;
    EXPECT_EQ(test_coin_keyed_options(&o, &ops_, 5000, 3, 123456, ans_), RESULT_SUCCESS);
    TestExecutorReply r = test_executor_call(node, 6, 74, b, &o, false);
    if (reply != nullptr) *reply = r.body;
    executor_options_refuse_encryption(&o);
    // -1 matches no status byte, so a missing answer cannot pass for a refusal.
    return r.answered ? r.status : -1;
  }

  DownloadService* svc_ = nullptr;
  SimNet sim_;
  // Must stay below sim_, since members are initialised in the order they are declared and this
  // one calls sim_.ops().
  TransportOps& ops_ = *sim_.ops();
  uint8_t ans_[TRANSPORT_NODE_COUNT][16];
  uint8_t guid_[16];
  uint8_t locker_[16];
  Bytes stripe_;
};

TEST_F(DownloadServiceNet, PagesOfTheSeededStripe) {
  Bytes reply;
  ASSERT_EQ(send(6, body(6, 0), &reply), 250);
  ASSERT_EQ(reply.size(), 8u + DOWNLOAD_SERVICE_PAGE_BYTES);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()),
            Bytes(stripe_.begin(), stripe_.begin() + DOWNLOAD_SERVICE_PAGE_BYTES));
  ASSERT_EQ(send(6, body(6, 1), &reply), 250);
  EXPECT_EQ(Bytes(reply.begin() + 8, reply.end()), Bytes(stripe_.begin() + DOWNLOAD_SERVICE_PAGE_BYTES, stripe_.end()));
  ASSERT_EQ(send(6, body(6, 2), &reply), 250);
  EXPECT_EQ(reply.size(), 8u);  // past the end: the head alone
  EXPECT_EQ(download_service_served(svc_, 6), 3u);
}

TEST_F(DownloadServiceNet, RefusalsAndKnobs) {
  // At 68 bytes the body fails the length check, which comes before any field is read.
  Bytes short_body = body(6, 0);
  short_body.pop_back();
  // The wrong AN case sends node 6 a body with node 5's number for the coin.
  struct Case {
    const char* name;
    int node;
    Bytes b;
    int status;
  } cases[] = {
      {"other node holds nothing", 7, body(7, 0), 202},
      {"other file type", 6, body(6, 0, 3), 202},
      {"wrong AN", 6, body(5, 0), 200},
      {"short body", 6, short_body, 198},
  };
  for (Case& c : cases) EXPECT_EQ(send(c.node, c.b), c.status) << c.name;
  Bytes wrong_locker = body(6, 0);
  // Byte 50 lies inside the locker code (48 to 63), so the stripe is found by GUID and type and
  // then refused on the locker.
  wrong_locker[50] ^= 1;
  EXPECT_EQ(send(6, wrong_locker), 202);

  DownloadServiceKnobs k{};
  k.absent = 1;
  ASSERT_EQ(download_service_set_knobs(svc_, 6, &k), RESULT_SUCCESS);
  EXPECT_EQ(send(6, body(6, 0)), 202);
  // Clears absent, which would otherwise answer 202 before the page is looked at.
  k = DownloadServiceKnobs{};
  k.fail_from_page = 1;
  ASSERT_EQ(download_service_set_knobs(svc_, 6, &k), RESULT_SUCCESS);
  EXPECT_EQ(send(6, body(6, 0)), 250);
  EXPECT_EQ(send(6, body(6, 1)), 194);
  // Node 25 is outside the index range, and -1 is the one value that means all nodes.
  EXPECT_EQ(download_service_set_knobs(svc_, 25, &k), RESULT_INVALID_PARAM);
}

}  // namespace
