// The key exchange against the simulated nodes (testnet/jkx_service): preload,
// share fetch and the content server's recomputation agreeing, the
// unregistered-key rule and its quiet retry, only authenticated replies
// counting, and ticket redemption feeding the consensus check. Pure parts
// (outcome rule, unregistered table, bodies) without a network. Every test
// runs in its own process (ctest): the transport and the table are
// process-wide.
#include "directory/jkx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "coins/gate_hooks.h"
#include "core/consensus_fetch.h"
#include "core/crypto.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"
#include "directory/server_test_support.h"
#include "testing/fs_test_support.h"
#include "testnet/jkx_service.h"
#include "testing/jkx_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

using server_test::coin_key;
using server_test::make_coin;

// Every network test starts with the four coins registered but no secrets on the nodes. A test
// then calls preload_all or sets secrets on chosen nodes, so it decides for itself how many shares
// can come back.
class JkxNet : public ::testing::Test {
 protected:
  void SetUp() override {
    coins_install_gate_hooks();  // no wallets: the write gate lets node commands through
    SimNetConfig config;
    config.udp = false;
    ASSERT_EQ(jkx_.start(config), RESULT_SUCCESS);
    net_ = jkx_.net();
    svc_ = jkx_.svc();
    // An entry left in the process-wide table would make a fetch of the same pair return
    // RESULT_KEYS_UNREGISTERED without asking a node.
    jkx_unregistered_clear();

    server_ = make_coin(2, 0x1234, 0x21);  // the content server's identity coin
    key_coin_ = make_coin(1, 777, 0x55);   // the client's key coin
    key_coin_b_ = make_coin(1, 778, 0x66);
    payer_ = make_coin(3, 90001, 0x77);  // pays with tickets
    for (const CoinRecord* c : {&server_, &key_coin_, &key_coin_b_, &payer_})
      ASSERT_EQ(testnet_register_coin(net_, c->denomination, c->serial_number, c->an), RESULT_SUCCESS);
    // The server id is built from the server_ coin: the denomination, then the serial big-endian,
    // then zeros. Serial 0x1234 gives 02 00 00 12 34 00 and so on. It must stay in step with
    // server_, because the nodes refuse a preload keyed by another coin.
    memset(cs_id_, 0, sizeof cs_id_);
    cs_id_[0] = (uint8_t)server_.denomination;
    cs_id_[1] = 0, cs_id_[2] = 0, cs_id_[3] = 0x12, cs_id_[4] = 0x34;
    // The 25 secrets all differ: nodes k apart differ by 17 * k modulo 256 in each byte, which is
    // never 0 for k from 1 to 24. Byte 0 is 1 for node 0, 18 for node 1 and 153 for node 24 (409 -
    // 256).
    for (int i = 0; i < JKX_NODE_COUNT; i++)
      for (int j = 0; j < JKX_SECRET_LEN; j++) secrets_[i][j] = (uint8_t)(i * 17 + j * 5 + 1);

    // Zeroing leaves key_ref null, so the key_provider set below is the only key source, as the
    // options require.
    memset(&call_, 0, sizeof call_);
    call_.transport = jkx_.sim().ops();
    call_.enc_type = ENC_TYPE_KEY_COIN;
    call_.key_provider = coin_key;
    call_.key_provider_user = &server_;
    call_.timeout_ms = 5000;
  }
  void TearDown() override { jkx_.stop(); }

  // The result borrows the fixture's coins and must not outlive it. Zeroing leaves shares_needed
  // at 0, which means the default of 13, and leaves the ticket coin out unless `tickets` is set.
  JkxShareRequest request(bool tickets = false) {
    JkxShareRequest r;
    memset(&r, 0, sizeof r);
    r.enc_type = ENC_TYPE_KEY_COIN;
    r.enc_key = &key_coin_;
    memcpy(r.cs_id, cs_id_, sizeof cs_id_);
    r.key_id = kKeyId;
    if (tickets) {
      r.ticket_coin = &payer_;
      r.tickets_wanted = 1;
    }
    return r;
  }

  // A failed ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  void preload_all() {
    JkxPreloadResult pr;
    ASSERT_EQ(jkx_preload(cs_id_, kKeyId, secrets_, &call_, &pr), RESULT_SUCCESS);
    ASSERT_EQ(pr.success_count, 25u);
    ASSERT_EQ(pr.success_mask, JKX_NODE_MASK_ALL);
  }

  // The content server's side, from its vault and the clear fields.
  void expect_server_agrees(const JkxShareSet& set) {
    // The recomputation takes the full secrets, the mask and the clear fields, but never x.shares
    // or x.key. The mask has to come from the exchange, since only the shares of those nodes went
    // into the client's key.
    const JkxKeyContext& x = set.exchange;
    ASSERT_EQ(x.key_ready, 1);
    uint8_t server_key[32];
    ASSERT_EQ(
        jkx_server_derive_key(secrets_, x.share_mask, x.cs_id, x.key_id, x.coin_bytes, x.time_s, x.nonce, server_key),
        0);
    EXPECT_EQ(0, memcmp(server_key, x.key, 32));
  }

  // Sums one command's counter over all nodes, so a round that reaches every node once adds 25.
  uint32_t served(uint8_t command) {
    uint32_t n = 0;
    for (int i = 0; i < JKX_NODE_COUNT; i++) n += jkx_service_served(svc_, i, command);
    return n;
  }

  // `set` is a plain function pointer, so a lambda passed here cannot capture anything; values
  // have to be written inside its body.
  void knobs(int node, void (*set)(TestnetNodeKnobs*)) {
    ASSERT_EQ(jkx_.sim().change_knobs(node, set), RESULT_SUCCESS);
  }

  // Must not be 0, which is refused as a key id. The tests also use kKeyId + 1 as a key that no
  // node holds.
  static constexpr uint8_t kKeyId = 3;
  JkxTestNet jkx_{"jkx"};
  Testnet* net_ = nullptr;
  JkxService* svc_ = nullptr;
  CoinRecord server_, key_coin_, key_coin_b_, payer_;
  uint8_t cs_id_[16];
  uint8_t secrets_[JKX_NODE_COUNT][JKX_SECRET_LEN];
  JkxCallOptions call_;
};

TEST_F(JkxNet, PreloadedNodesGiveTheKeyTheServerRecomputes) {
  preload_all();
  uint8_t held[32];
  // Node 24 is the last index, and all secrets differ, so a secret handed to the wrong node would
  // show here.
  ASSERT_TRUE(jkx_service_get_secret(svc_, 24, cs_id_, kKeyId, held));
  EXPECT_EQ(0, memcmp(held, secrets_[24], 32));

  JkxShareRequest r = request();
  JkxShareSet set;
  ASSERT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_SUCCESS);
  EXPECT_EQ(set.success, 25u);
  EXPECT_EQ(set.exchange.share_count, 25);
  EXPECT_EQ(set.exchange.share_mask, JKX_NODE_MASK_ALL);
  EXPECT_EQ(set.exchange.ticket_count, 0);
  expect_server_agrees(set);

  // A second fetch has a fresh nonce and so another key, which the server
  // still recomputes.
  JkxShareSet again;
  // The request has no field for time or nonce; the fetch draws them itself, so reusing r
  // unchanged still starts a new exchange.
  ASSERT_EQ(jkx_fetch_key_shares(&r, &again), RESULT_SUCCESS);
  EXPECT_NE(0, memcmp(again.exchange.nonce, set.exchange.nonce, 16));
  EXPECT_NE(0, memcmp(again.exchange.key, set.exchange.key, 32));
  expect_server_agrees(again);
  jkx_share_set_wipe(&set);
  jkx_share_set_wipe(&again);
}

TEST_F(JkxNet, PairKeyedFetchWithNodesMissing) {
  preload_all();
  // Two kinds of loss: node 3 is down, while node 11 replies with a status that is neither a
  // success nor 212.
  knobs(3, [](TestnetNodeKnobs* k) { k->down = 1; });
  knobs(11, [](TestnetNodeKnobs* k) { k->status_override = 252; });
  JkxShareRequest r = request();
  r.enc_type = ENC_TYPE_COIN_PAIR;
  // Clearing the single key coin shows that type 8 works from the pair alone.
  r.enc_key = nullptr;
  r.enc_pair_a = &key_coin_;
  r.enc_pair_b = &key_coin_b_;
  JkxShareSet set;
  ASSERT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_SUCCESS);
  EXPECT_EQ(set.exchange.share_count, 23);
  EXPECT_EQ(set.exchange.share_mask, JKX_NODE_MASK_ALL & ~((1u << 3) | (1u << 11)));
  // Only the sum is checked, which leaves open whether the down node counts as an error, a timeout
  // or skipped.
  EXPECT_EQ(set.errors + set.timed_out + set.skipped, 2u);
  expect_server_agrees(set);
  jkx_share_set_wipe(&set);
}

TEST_F(JkxNet, ThirteenNoSecretAnswersMarkTheKeyUnregistered) {
  // Nodes 0 to 11 hold the secret and 12 to 24 do not. With the default need of 13 the limit is 25
  // - 13 = 12 answers of 212, and 13 is above it.
  for (int i = 0; i < 12; i++) ASSERT_EQ(jkx_service_set_secret(svc_, i, cs_id_, kKeyId, secrets_[i]), RESULT_SUCCESS);
  JkxShareRequest r = request();
  JkxShareSet set;
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_KEYS_UNREGISTERED);
  EXPECT_EQ(set.not_found_count, 13);
  EXPECT_EQ(set.exchange.share_count, 12);
  EXPECT_EQ(set.exchange.key_ready, 0);
  EXPECT_TRUE(jkx_is_known_unregistered(cs_id_, kKeyId));
  EXPECT_FALSE(jkx_is_known_unregistered(cs_id_, kKeyId + 1));
  EXPECT_EQ(served(JKX_CMD_SHARE), 25u);

  // Within the window the next try sends nothing at all.
  TestnetNodeStats before[JKX_NODE_COUNT];
  // The snapshot takes each node's total requests, not just the share counter, so that a request
  // of another kind would be noticed too.
  for (int i = 0; i < JKX_NODE_COUNT; i++) testnet_node_stats(net_, i, &before[i]);
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_KEYS_UNREGISTERED);
  // `set` still held the first fetch's counts; the zeros show that it is cleared even when the
  // table answers.
  EXPECT_EQ(set.success + set.errors + set.timed_out, 0u);
  EXPECT_EQ(served(JKX_CMD_SHARE), 25u);
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    TestnetNodeStats now;
    testnet_node_stats(net_, i, &now);
    EXPECT_EQ(now.requests, before[i].requests) << "node " << i;
  }
  // Another key id of the same server is still asked.
  r.key_id = kKeyId + 1;
  // No node holds this key id either, so it takes a second full round to find out, and the counter
  // goes from 25 to 50.
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_KEYS_UNREGISTERED);
  EXPECT_EQ(served(JKX_CMD_SHARE), 50u);
}

TEST_F(JkxNet, TwelveNoSecretAnswersAreOnlyTooFewShares) {
  for (int i = 0; i < 12; i++) ASSERT_EQ(jkx_service_set_secret(svc_, i, cs_id_, kKeyId, secrets_[i]), RESULT_SUCCESS);
  // Twelve nodes give shares, nodes 12 to 23 answer 212 and node 24 stays silent. 12 is not above
  // the limit of 12: the silent node might hold the thirteenth share, so the key must not be
  // marked.
  knobs(24, [](TestnetNodeKnobs* k) { k->down = 1; });
  JkxShareRequest r = request();
  JkxShareSet set;
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_ERROR);
  EXPECT_EQ(set.not_found_count, 12);
  EXPECT_FALSE(jkx_is_known_unregistered(cs_id_, kKeyId));
}

TEST_F(JkxNet, UnauthenticatedRepliesCountForNothing) {
  // 12 honest shares and 13 nodes whose replies fail their proof: no key,
  // and their "no secret" answers do not mark the server unregistered.
  preload_all();
  for (int i = 12; i < 25; i++) knobs(i, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  JkxShareRequest r = request();
  JkxShareSet set;
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_ERROR);
  EXPECT_EQ(set.exchange.share_count, 12);
  EXPECT_EQ(set.errors, 13u);

  for (int i = 12; i < 25; i++)
    knobs(i, [](TestnetNodeKnobs* k) {
      // Thirteen answers of 212 would cross the limit if they were counted; the failed proof has
      // to be checked before the status is believed.
      k->wrong_proof = 1;
      k->status_override = 212;
    });
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_ERROR);
  EXPECT_EQ(set.not_found_count, 0);
  EXPECT_FALSE(jkx_is_known_unregistered(cs_id_, kKeyId));
}

TEST_F(JkxNet, TicketsRedeemOnceWithConsensus) {
  preload_all();
  // The ticket coin payer_ is not the key coin that encrypts the request, so a mix-up of the two
  // would show in coin_bytes below.
  JkxShareRequest r = request(true);
  JkxShareSet set;
  ASSERT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_SUCCESS);
  EXPECT_EQ(set.exchange.ticket_count, 25);
  const uint8_t coin[5] = {3, 0, 1, 0x5f, 0x91};  // payer DN3, serial 90001
  EXPECT_EQ(0, memcmp(set.exchange.coin_bytes, coin, 5));
  expect_server_agrees(set);
  uint8_t be[100];
  jkx_tickets_to_be(&set.exchange, be);
  // Each word takes 4 bytes, so node 7's ticket is at bytes 28 to 31.
  EXPECT_EQ(be_get32(be + 4 * 7), set.exchange.tickets[7]);

  JkxRedeemResult tally;
  JkxRedeemNode nodes[JKX_NODE_COUNT];
  ASSERT_EQ(jkx_redeem_tickets(set.exchange.tickets, payer_.denomination, payer_.serial_number, &call_, &tally, nodes),
            RESULT_SUCCESS);
  EXPECT_EQ(tally.success_count, 25);
  EXPECT_EQ(tally.failed_count, 0);
  EXPECT_EQ(tally.skipped_count, 0);
  EXPECT_EQ(tally.success_bitmap, JKX_NODE_MASK_ALL);
  EXPECT_EQ(tally.coin_agreed, 1u);
  EXPECT_EQ(tally.agreed_denomination, 3);
  EXPECT_EQ(tally.agreed_serial_number, 90001u);
  EXPECT_EQ(nodes[4].status, 250);
  EXPECT_TRUE(jkx_redeem_has_consensus(&tally));

  // Spent tickets redeem no more.
  ASSERT_EQ(jkx_redeem_tickets(set.exchange.tickets, payer_.denomination, payer_.serial_number, &call_, &tally, nodes),
            RESULT_SUCCESS);
  // The call still returns RESULT_SUCCESS because the node round itself ran; the refusals show
  // only in the tally and the node statuses.
  EXPECT_EQ(tally.success_count, 0);
  EXPECT_EQ(tally.failed_count, 25);
  EXPECT_EQ(nodes[0].status, JKX_SERVICE_STATUS_NO_ENTRY);
  EXPECT_FALSE(jkx_redeem_has_consensus(&tally));
  jkx_share_set_wipe(&set);
}

TEST_F(JkxNet, RedeemSkipsNodesWithoutTicketsAndSeesDisagreement) {
  uint32_t tickets[JKX_NODE_COUNT] = {};
  // Only nodes 0 to 9 get a ticket. The words of the other 15 stay 0, which means no ticket, so
  // those nodes are skipped and not counted as failed.
  for (int i = 0; i < 10; i++) {
    // Node 6 issued its ticket for another coin.
    const uint32_t serial = i == 6 ? 90002 : 90001;
    ASSERT_EQ(jkx_service_issue_ticket(svc_, i, cs_id_, 3, serial, &tickets[i]), RESULT_SUCCESS);
  }
  JkxRedeemResult tally;
  JkxRedeemNode nodes[JKX_NODE_COUNT];
  // The request names denomination 0 and serial 0, yet all ten tickets redeem; the coins compared
  // for agreement are those named in the replies.
  ASSERT_EQ(jkx_redeem_tickets(tickets, 0, 0, &call_, &tally, nodes), RESULT_SUCCESS);
  EXPECT_EQ(served(JKX_CMD_REDEEM), 10u);
  EXPECT_EQ(tally.skipped_count, 15);
  // Node 6 still counts as a success; its different coin only clears coin_agreed.
  EXPECT_EQ(tally.success_count, 10);
  EXPECT_EQ(tally.coin_agreed, 0u);
  EXPECT_EQ(nodes[12].sent, 0);
  // The status is -1 and not 0, because 0 is a status a node can really send (JKX_STATUS_OK).
  EXPECT_EQ(nodes[12].status, -1);
  EXPECT_FALSE(jkx_redeem_has_consensus(&tally));
}

TEST_F(JkxNet, PreloadAndRedeemAreNeverSentPlain) {
  JkxPreloadResult pr;
  JkxRedeemResult tally;
  uint32_t tickets[JKX_NODE_COUNT];
  // Every node gets a non-zero ticket, so a redeem that sends nothing was stopped by its options
  // and not by a lack of tickets.
  for (uint32_t& t : tickets) t = 1;
  JkxCallOptions plain = call_;
  plain.enc_type = ENC_TYPE_NONE;
  plain.key_provider = nullptr;
  plain.key_provider_user = nullptr;
  EXPECT_EQ(jkx_preload(cs_id_, kKeyId, secrets_, &plain, &pr), RESULT_INVALID_PARAM);
  EXPECT_EQ(jkx_redeem_tickets(tickets, 0, 0, &plain, &tally, nullptr), RESULT_INVALID_PARAM);
  // `pr` was never initialized here, so these values show that the result is filled in even when
  // the call is refused.
  EXPECT_EQ(pr.success_count, 0u);
  EXPECT_EQ(pr.nodes[0].status, -1);

  struct Case {
    const char* name;
    JkxCallOptions options;
  };
  // Each variant changes one field of the working options, so a refusal can have only that cause.
  JkxCallOptions no_key = call_;
  no_key.key_provider = nullptr;
  JkxCallOptions odd_type = call_;
  odd_type.enc_type = 9;
  JkxCallOptions no_transport = call_;
  no_transport.transport = nullptr;
  for (const Case& c : {Case{"no key", no_key}, Case{"type 9", odd_type}, Case{"no transport", no_transport}}) {
    EXPECT_EQ(jkx_preload(cs_id_, kKeyId, secrets_, &c.options, &pr), RESULT_INVALID_PARAM) << c.name;
    EXPECT_EQ(jkx_redeem_tickets(tickets, 0, 0, &c.options, &tally, nullptr), RESULT_INVALID_PARAM) << c.name;
  }
  const uint8_t zero[16] = {};
  EXPECT_EQ(jkx_preload(zero, kKeyId, secrets_, &call_, &pr), RESULT_INVALID_PARAM);
  EXPECT_EQ(jkx_preload(cs_id_, 0, secrets_, &call_, &pr), RESULT_INVALID_PARAM);
  // The counters stay at 0, so all the refusals came before anything was sent.
  EXPECT_EQ(served(JKX_CMD_PRELOAD) + served(JKX_CMD_REDEEM), 0u);
}

TEST_F(JkxNet, PreloadKeyedByAnotherCoinIsRefused) {
  JkxCallOptions other = call_;
  // key_coin_ is registered with the nodes, so they refuse it because it is not the coin the
  // server id names, not because it is unknown.
  other.key_provider_user = &key_coin_;
  JkxPreloadResult pr;
  ASSERT_EQ(jkx_preload(cs_id_, kKeyId, secrets_, &other, &pr), RESULT_SUCCESS);
  EXPECT_EQ(pr.success_count, 0u);
  EXPECT_EQ(pr.failed_count, 25u);
  EXPECT_EQ(pr.nodes[9].status, JKX_SERVICE_STATUS_INVALID_AN);
  uint8_t held[32];
  EXPECT_FALSE(jkx_service_get_secret(svc_, 9, cs_id_, kKeyId, held));
}

TEST_F(JkxNet, RequestRefusals) {
  JkxShareSet set;
  struct Case {
    const char* name;
    void (*edit)(JkxShareRequest*);
    CoreResult want;
  };
  // Each row spoils one field of a valid request. The type 8 row leaves enc_key set, which shows
  // that a single key coin does not stand in for the pair. A need of 26 is more than the 25 nodes
  // can give.
  const Case cases[] = {
      {"type 1 without coin", [](JkxShareRequest* r) { r->enc_key = nullptr; }, RESULT_INVALID_PARAM},
      {"type 8 without pair", [](JkxShareRequest* r) { r->enc_type = ENC_TYPE_COIN_PAIR; }, RESULT_INVALID_PARAM},
      {"type 0", [](JkxShareRequest* r) { r->enc_type = ENC_TYPE_NONE; }, RESULT_INVALID_PARAM},
      {"zero cs_id", [](JkxShareRequest* r) { memset(r->cs_id, 0, 16); }, RESULT_INVALID_PARAM},
      {"key id 0", [](JkxShareRequest* r) { r->key_id = 0; }, RESULT_INVALID_PARAM},
      {"need 26", [](JkxShareRequest* r) { r->shares_needed = 26; }, RESULT_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    JkxShareRequest r = request();
    c.edit(&r);
    EXPECT_EQ(jkx_fetch_key_shares(&r, &set), c.want) << c.name;
  }
  EXPECT_EQ(served(JKX_CMD_SHARE), 0u);
  // Comes last because the transport is process-wide and every later fetch would fail. The request
  // is valid, so RESULT_ERROR can come only from the missing transport.
  core_set_transport(nullptr);
  JkxShareRequest r = request();
  EXPECT_EQ(jkx_fetch_key_shares(&r, &set), RESULT_ERROR);
}

// ---- Without a network ---------------------------------------------------------

TEST(JkxRules, ShareOutcome) {
  struct Case {
    int not_found, shares, needed;
    CoreResult want;
  };
  // A need of 0 or -5 becomes 13. With a need of 20 the limit is 25 - 20 = 5, so 6 answers of 212
  // mean unregistered and 5 do not. In the last row the bare formula gives 25 - 26 = -1, which 0
  // exceeds, yet the wanted result is RESULT_ERROR.
  const Case cases[] = {
      {0, 13, 0, RESULT_SUCCESS},  {13, 12, 0, RESULT_KEYS_UNREGISTERED}, {12, 12, 0, RESULT_ERROR},
      {0, 12, -5, RESULT_ERROR},   {6, 19, 20, RESULT_KEYS_UNREGISTERED}, {5, 19, 20, RESULT_ERROR},
      {0, 20, 20, RESULT_SUCCESS}, {25, 0, 25, RESULT_KEYS_UNREGISTERED}, {0, 24, 26, RESULT_ERROR},
  };
  for (const Case& c : cases)
    EXPECT_EQ(jkx_share_outcome(c.not_found, c.shares, c.needed), c.want)
        << c.not_found << "/" << c.shares << "/" << c.needed;
}

TEST(JkxRules, UnregisteredTableReplacesTheEarliestExpiry) {
  jkx_unregistered_clear();
  uint8_t ids[9][16] = {};
  for (int i = 0; i < 9; i++) ids[i][0] = (uint8_t)(i + 1);
  // Slot i expires after (i + 2) minutes, slot 4 first of all.
  for (int i = 0; i < 8; i++) jkx_mark_unregistered(ids[i], 1, i == 4 ? 60000 : 120000 + 60000u * i);
  for (int i = 0; i < 8; i++) EXPECT_TRUE(jkx_is_known_unregistered(ids[i], 1)) << i;
  // All 8 slots are taken, so the ninth pair must push one out. ids[4] expires first, after 60 s;
  // the next is ids[0] after 120 s.
  jkx_mark_unregistered(ids[8], 1, 600000);
  EXPECT_TRUE(jkx_is_known_unregistered(ids[8], 1));
  EXPECT_FALSE(jkx_is_known_unregistered(ids[4], 1));
  for (int i = 0; i < 8; i++) {
    if (i == 4) continue;
    EXPECT_TRUE(jkx_is_known_unregistered(ids[i], 1)) << i;
  }

  // Refreshing keeps one slot; a ttl of 0 lapses at once; key ids differ.
  jkx_mark_unregistered(ids[0], 1, 0);
  // A ttl of 0 counts as 1 ms, so 3 ms is enough to pass the expiry.
  platform_sleep_ms(3);
  // ids[0] had about two minutes left, so the refresh replaces the expiry even when the new one is
  // earlier.
  EXPECT_FALSE(jkx_is_known_unregistered(ids[0], 1));
  EXPECT_FALSE(jkx_is_known_unregistered(ids[1], 2));
  jkx_unregistered_clear();
  EXPECT_FALSE(jkx_is_known_unregistered(ids[8], 1));
}

TEST(JkxBodies, GoldenLayouts) {
  uint8_t cs_id[16] = {2, 0, 0, 0x12, 0x34};
  uint8_t nonce[16];
  for (int i = 0; i < 16; i++) nonce[i] = (uint8_t)(0xA0 + i);
  const uint8_t coin[5] = {3, 0, 1, 0x5f, 0x91};
  uint8_t* body = nullptr;
  size_t n = 0;

  // The eight time bytes all differ, so a wrong byte order would show. The body is 16 id + 1 key
  // id + 5 coin + 8 time + 16 nonce = 46 bytes.
  ASSERT_EQ(jkx_build_share_request(cs_id, 7, coin, 0x0102030405060708ull, nonce, &body, &n), RESULT_SUCCESS);
  ASSERT_EQ(n, 46u);
  Bytes want(46, 0);
  memcpy(want.data(), cs_id, 16);
  want[16] = 7;
  memcpy(want.data() + 17, coin, 5);
  for (int i = 0; i < 8; i++) want[22 + i] = (uint8_t)(i + 1);
  memcpy(want.data() + 30, nonce, 16);
  EXPECT_EQ(Bytes(body, body + n), want);
  // The share info is the label followed by this very body.
  uint8_t info[63];
  // The label is 17 bytes, and 17 + 46 = 63 fills the buffer exactly.
  ASSERT_EQ(jkx_build_share_info(cs_id, 7, coin, 0x0102030405060708ull, nonce, info, sizeof info), 63u);
  EXPECT_EQ(0, memcmp(info + 17, body, 46));
  free(body);

  CoinRecord payer = make_coin(3, 90001, 0x77);
  ASSERT_EQ(jkx_build_share_ticket_request(cs_id, 7, coin, 0x0102030405060708ull, nonce, &payer, 5, &body, &n),
            RESULT_SUCCESS);
  ASSERT_EQ(n, 67u);
  EXPECT_EQ(0, memcmp(body, want.data(), 46));
  EXPECT_EQ(0, memcmp(body + 46, coin, 5));
  // The ticket part is 5 coin bytes and the 16-byte authenticity number of the node asked, here
  // index 5; 46 + 5 + 16 = 67.
  EXPECT_EQ(0, memcmp(body + 51, payer.an[5], 16));
  free(body);
  ASSERT_EQ(jkx_build_share_ticket_request(cs_id, 7, nullptr, 9, nonce, nullptr, 0, &body, &n), RESULT_SUCCESS);
  EXPECT_EQ(Bytes(body + 46, body + 67), Bytes(21, 0));
  free(body);

  ASSERT_EQ(jkx_build_redeem_request(0xA1B2C3D4u, -2, 0x01020304u, &body, &n), RESULT_SUCCESS);
  // The ticket and the serial are big-endian, and the signed denomination -2 travels as the byte
  // 0xFE; 4 + 1 + 4 = 9 bytes.
  EXPECT_EQ(Bytes(body, body + n), (Bytes{0xA1, 0xB2, 0xC3, 0xD4, 0xFE, 1, 2, 3, 4}));
  free(body);

  uint8_t secret[32];
  for (int i = 0; i < 32; i++) secret[i] = (uint8_t)(0xC0 + i);
  ASSERT_EQ(jkx_build_preload_request(cs_id, 7, 24, secret, &body, &n), RESULT_SUCCESS);
  ASSERT_EQ(n, 50u);
  EXPECT_EQ(0, memcmp(body, cs_id, 16));
  EXPECT_EQ(body[16], 0x01);
  EXPECT_EQ(body[17], 7);
  EXPECT_EQ(0, memcmp(body + 18, secret, 32));
  free(body);
  // Node 24 was accepted above, so 25 is the first index out of range.
  EXPECT_EQ(jkx_build_preload_request(cs_id, 7, 25, secret, &body, &n), RESULT_INVALID_PARAM);
  EXPECT_EQ(jkx_build_preload_request(cs_id, 0, 1, secret, &body, &n), RESULT_INVALID_PARAM);
  EXPECT_EQ(jkx_build_redeem_request(1, 0, 0, nullptr, &n), RESULT_INVALID_PARAM);

  int8_t dn = 0;
  uint32_t sn = 0;
  // 0xFD read as a signed byte is 253 - 256 = -3, and 0x3039 is 12345. The sixth byte is there
  // only for the overlong case below.
  const uint8_t reply[6] = {0xFD, 0, 0, 0x30, 0x39, 0};
  EXPECT_EQ(jkx_parse_redeem_reply(reply, 5, &dn, &sn), RESULT_SUCCESS);
  EXPECT_EQ(dn, -3);
  EXPECT_EQ(sn, 12345u);
  EXPECT_EQ(jkx_parse_redeem_reply(reply, 4, &dn, &sn), RESULT_INVALID_PARAM);
  // A longer reply is refused outright; its first 5 bytes are not read as if they were the whole.
  EXPECT_EQ(jkx_parse_redeem_reply(reply, 6, &dn, &sn), RESULT_INVALID_PARAM);
}

}  // namespace
