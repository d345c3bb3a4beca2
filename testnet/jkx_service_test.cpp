// The simulated nodes' key-exchange service, driven with raw group-15 bodies
// over the real transport (TCP), independently of the client in directory/:
// shares equal the core derivation, "no secret", the plain-request refusal,
// who may preload and redeem, and the ticket rules.
#include "testnet/jkx_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/jkx_derive.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "testing/coin_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/jkx_test_support.h"
#include "testing/net_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Coin = CoinRecord;

using Answer = TestNodeAnswer;

// Each test gets a fresh simulated network and three registered coins: server_ is the coin that
// cs_id_ names, client_ keys the share requests, and payer_ is the coin put into tickets.
class JkxServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(jkx_.start(test_net_tcp_only()), RESULT_SUCCESS);
    net_ = jkx_.net();
    svc_ = jkx_.svc();
    server_ = test_coin(2, 0x1234, 0x21);
    client_ = test_coin(1, 6001, 0x63);
    payer_ = test_coin(3, 90001, 0x44);
    ASSERT_EQ(test_net_register_coins(net_, {&server_, &client_, &payer_}), RESULT_SUCCESS);
    memset(cs_id_, 0, sizeof cs_id_);
    // The first five bytes must match server_ (denomination 2, serial number 0x1234 big-endian),
    // or preload and redeem would be answered with 200.
    cs_id_[0] = 2;
    cs_id_[3] = 0x12;
    cs_id_[4] = 0x34;
    for (int i = 0; i < 32; i++) secret_[i] = (uint8_t)(0x80 + i);
    for (int i = 0; i < 16; i++) nonce_[i] = (uint8_t)(0x10 + i);
  }
  void TearDown() override {
    // The network stops before the service goes, because handlers running on its worker threads
    // use the service's state.
    jkx_.sim().stop();
    transport_shutdown();
    jkx_.stop();
  }

  // Sends `payload` as group 15 `command` to `node`, keyed by `who` (type 1),
  // or unencrypted when `who` is null.
  Answer call(int node, uint8_t command, const Bytes& payload, const Coin* who) {
    KeyMaterial key;
    if (who) key = test_coin_key_material(*who, node);
    return test_node_call(net_, node, 15, command, payload, who ? &key : nullptr);
  }

  Bytes preload_body(uint8_t key_id = kKeyId) {
    Bytes b(50, 0);
    memcpy(b.data(), cs_id_, 16);
    b[16] = 0x01;
    b[17] = key_id;
    memcpy(b.data() + 18, secret_, 32);
    return b;
  }
  // With coin5 null the exchange names no coin, and the expected share must be derived with a null
  // coin as well.
  Bytes share_body(const uint8_t* coin5 = nullptr) {
    Bytes b(46, 0);
    jkx_share_fields_put(b.data(), cs_id_, kKeyId, coin5, kTime, nonce_);
    return b;
  }
  // Command 3 paying with `payer` for node `node`.
  Bytes ticket_body(int node, const Coin& payer, bool same_coin = true) {
    // The payer's number for this particular node goes in at byte 51; sending the body to another
    // node makes it a wrong number. With same_coin false, bytes 17 to 21 no longer match bytes 46
    // to 50, which the node answers with 198.
    uint8_t coin[5] = {(uint8_t)payer.denomination};
    be_put32(coin + 1, payer.serial_number);
    Bytes b = share_body(same_coin ? coin : nullptr);
    b.resize(67, 0);
    memcpy(b.data() + 46, coin, 5);
    memcpy(b.data() + 51, payer.an[node], 16);
    return b;
  }
  Bytes redeem_body(uint32_t word, int8_t dn, uint32_t sn) {
    Bytes b(9, 0);
    be_put32(b.data(), word);
    b[4] = (uint8_t)dn;
    be_put32(b.data() + 5, sn);
    return b;
  }

  static constexpr uint8_t kKeyId = 4;
  static constexpr uint64_t kTime = 1700000123;
  JkxTestNet jkx_{"jkxsvc"};
  Testnet* net_ = nullptr;
  JkxService* svc_ = nullptr;
  Coin server_, client_, payer_;
  uint8_t cs_id_[16], secret_[32], nonce_[16];
};

// No secret, then a preload, then a share, all on node 5; node 6 is checked to show that a preload
// changes only the node it reached.
TEST_F(JkxServiceTest, PreloadThenShareEqualsTheDerivation) {
  EXPECT_EQ(call(5, 2, share_body(), &client_).status, JKX_SERVICE_STATUS_SECRET_NOT_FOUND);
  Answer p = call(5, 1, preload_body(), &server_);
  ASSERT_EQ(p.rc, RESULT_SUCCESS);
  EXPECT_EQ(p.status, JKX_SERVICE_STATUS_SUCCESS);
  EXPECT_TRUE(p.body.empty());
  uint8_t held[32];
  ASSERT_TRUE(jkx_service_get_secret(svc_, 5, cs_id_, kKeyId, held));
  EXPECT_EQ(0, memcmp(held, secret_, 32));
  EXPECT_FALSE(jkx_service_get_secret(svc_, 6, cs_id_, kKeyId, held));

  Answer s = call(5, 2, share_body(), &client_);
  ASSERT_EQ(s.status, JKX_SERVICE_STATUS_SUCCESS);
  ASSERT_EQ(s.body.size(), 32u);
  uint8_t want[32];
  ASSERT_EQ(jkx_derive_node_share(secret_, cs_id_, kKeyId, nullptr, kTime, nonce_, want), 0);
  EXPECT_EQ(0, memcmp(s.body.data(), want, 32));
  // Two share requests: the first was refused for want of a secret but still counted.
  EXPECT_EQ(jkx_service_served(svc_, 5, 2), 2u);
  EXPECT_EQ(jkx_service_served(svc_, 5, 1), 1u);
}

TEST_F(JkxServiceTest, RefusedRequests) {
  // Every node gets the secret, so no expected refusal can be masked by status 212.
  ASSERT_EQ(jkx_service_set_secret(svc_, -1, cs_id_, kKeyId, secret_), RESULT_SUCCESS);
  Bytes short_share = share_body();
  short_share.pop_back();
  Bytes zero_key = preload_body(0);
  Bytes bad_marker = preload_body();
  bad_marker[16] = 2;
  struct Case {
    const char* name;
    uint8_t command;
    Bytes body;
    const Coin* who;
    uint8_t status;
  };
  // The wrong-number case carries the number meant for node 7 but goes to node 2. The next case
  // carries node 2's own number, so only the mismatch with the exchange's coin bytes can refuse
  // it. Ticket 12345 is unknown because none has been issued.
  const Case cases[] = {
      {"plain share", 2, share_body(), nullptr, JKX_SERVICE_STATUS_PLAIN_REFUSED},
      {"plain preload", 1, preload_body(), nullptr, JKX_SERVICE_STATUS_PLAIN_REFUSED},
      {"plain redeem", 4, redeem_body(1, 0, 0), nullptr, JKX_SERVICE_STATUS_PLAIN_REFUSED},
      {"short share", 2, short_share, &client_, JKX_SERVICE_STATUS_INVALID_PARAMETER},
      {"preload key id 0", 1, zero_key, &server_, JKX_SERVICE_STATUS_INVALID_PARAMETER},
      {"preload marker", 1, bad_marker, &server_, JKX_SERVICE_STATUS_INVALID_PARAMETER},
      {"preload by a client", 1, preload_body(), &client_, JKX_SERVICE_STATUS_INVALID_AN},
      {"ticket with a wrong AN", 3, ticket_body(7, payer_), &client_, JKX_SERVICE_STATUS_INVALID_AN},
      {"ticket coin not the exchange's", 3, ticket_body(2, payer_, false), &client_,
       JKX_SERVICE_STATUS_INVALID_PARAMETER},
      {"redeem ticket 0", 4, redeem_body(0, 0, 0), &server_, JKX_SERVICE_STATUS_INVALID_PARAMETER},
      {"redeem unknown ticket", 4, redeem_body(12345, 0, 0), &server_, JKX_SERVICE_STATUS_NO_ENTRY},
  };
  for (const Case& c : cases) {
    const int node = 2;
    Answer a = call(node, c.command, c.body, c.who);
    ASSERT_EQ(a.rc, RESULT_SUCCESS) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
  }
  // No refused command 3 may leave a ticket behind.
  EXPECT_EQ(jkx_service_ticket_count(svc_, 2), 0u);
}

// The order matters: the three failing redeems must leave the ticket in place, or the good one
// after them could not succeed.
TEST_F(JkxServiceTest, TicketsAreIssuedForTheExchangeAndRedeemedOnceByTheServer) {
  ASSERT_EQ(jkx_service_set_secret(svc_, -1, cs_id_, kKeyId, secret_), RESULT_SUCCESS);
  Answer t = call(9, 3, ticket_body(9, payer_), &client_);
  ASSERT_EQ(t.status, JKX_SERVICE_STATUS_SUCCESS);
  ASSERT_EQ(t.body.size(), 36u);
  // Denomination 3 and serial number 90001, which is 0x00015F91, in big-endian bytes.
  uint8_t coin[5] = {3, 0, 1, 0x5f, 0x91};
  uint8_t want[32];
  ASSERT_EQ(jkx_derive_node_share(secret_, cs_id_, kKeyId, coin, kTime, nonce_, want), 0);
  EXPECT_EQ(0, memcmp(t.body.data(), want, 32));
  const uint32_t word = be_get32(t.body.data() + 32);
  EXPECT_NE(word, 0u);
  EXPECT_EQ(jkx_service_ticket_count(svc_, 9), 1u);

  // Command 3 without a ticket coin: a share and no ticket.
  Bytes no_ticket = share_body();
  // Growing 46 bytes to 67 with zeros leaves the ticket part all zero, which means no ticket is
  // wanted.
  no_ticket.resize(67, 0);
  Answer n = call(9, 3, no_ticket, &client_);
  ASSERT_EQ(n.body.size(), 36u);
  EXPECT_EQ(be_get32(n.body.data() + 32), 0u);

  // Only the server may redeem, for the right coin, and only once.
  EXPECT_EQ(call(9, 4, redeem_body(word, 3, 90001), &client_).status, JKX_SERVICE_STATUS_INVALID_AN);
  // A wrong serial number is answered like an unknown ticket, with the same status as a spent one.
  EXPECT_EQ(call(9, 4, redeem_body(word, 3, 90002), &server_).status, JKX_SERVICE_STATUS_NO_ENTRY);
  // Node 8 keeps its own ticket table, so node 9's word is not found there.
  EXPECT_EQ(call(8, 4, redeem_body(word, 3, 90001), &server_).status, JKX_SERVICE_STATUS_NO_ENTRY);
  Answer r = call(9, 4, redeem_body(word, 3, 90001), &server_);
  ASSERT_EQ(r.status, JKX_SERVICE_STATUS_SUCCESS);
  EXPECT_EQ(r.body, (Bytes{3, 0, 1, 0x5f, 0x91}));
  EXPECT_EQ(call(9, 4, redeem_body(word, 3, 90001), &server_).status, JKX_SERVICE_STATUS_NO_ENTRY);
  EXPECT_EQ(jkx_service_ticket_count(svc_, 9), 0u);

  // Serial 0 redeems whatever coin the ticket was issued for.
  uint32_t other = 0;
  // This coin was not registered by the fixture; issuing directly skips the node's coin check.
  ASSERT_EQ(jkx_service_issue_ticket(svc_, 9, cs_id_, -1, 42, &other), RESULT_SUCCESS);
  Answer any = call(9, 4, redeem_body(other, 0, 0), &server_);
  ASSERT_EQ(any.status, JKX_SERVICE_STATUS_SUCCESS);
  // Denomination -1 travels as 0xFF; the 0 sent in the request is ignored because the serial
  // number is 0.
  EXPECT_EQ(any.body, (Bytes{0xFF, 0, 0, 0, 42}));
}

}  // namespace
