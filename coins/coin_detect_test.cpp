// Detect and DetectHash against 25 simulated nodes: issued coins, key
// verdicts, skipped and silent nodes, parse errors, the one-node path and the
// wallet session's providers.
#include "coins/coin_detect.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "core/coin_status.h"
#include "core/node_crypto.h"
#include "core/wire_codec.h"

namespace {

using namespace coin_test;

class Detect : public NetFixture {
 protected:
  EncKey keyed(const EncryptionKeyCoin* key) { return EncKey{key, ENC_TYPE_KEY_COIN, nullptr, 0}; }

  // A Detect keyed by `key` over all of `coins`: its answer, the summary, a
  // result per coin and, through detect_execute_ex, each node's status
  // (without: through detect_execute). The summary and statuses start
  // scrambled, so every field checked was written by the run.
  struct Keyed {
    CoreResult rc;
    DetectSummary summary;
    std::vector<DetectCoinResult> results;
    std::array<uint8_t, 25> statuses;
  };
  Keyed run_keyed(const EncryptionKeyCoin& key, const std::vector<CoinRecord>& coins, bool with_statuses = true) {
    Keyed k;
    memset(&k.summary, 0xA5, sizeof k.summary);
    k.statuses.fill(0xA5);
    k.results.resize(coins.size());
    EncKey enc = keyed(&key);
    const int n = static_cast<int>(coins.size());
    k.rc = with_statuses ? detect_execute_ex(&enc, coins.data(), n, &k.summary, k.results.data(), k.statuses.data())
                         : detect_execute(&enc, coins.data(), n, &k.summary, k.results.data());
    return k;
  }

  // Coins known to the nodes but written nowhere (for large batches).
  std::vector<CoinRecord> register_only(uint32_t first_serial, size_t count) {
    std::vector<CoinRecord> coins(count);
    for (size_t i = 0; i < count; ++i) {
      CoinRecord& c = coins[i];
      memset(&c, 0, sizeof c);
      c.denomination = 0;
      c.serial_number = first_serial + (uint32_t)i;
      crypto_random_fill(c.an, sizeof c.an);
      EXPECT_EQ(testnet_register_coin(net, 0, c.serial_number, c.an), RESULT_SUCCESS);
    }
    return coins;
  }

  // `count` coins issued from serial 1; coin `which` remembers earlier
  // verdicts, `earlier[i]` from node `first + i`.
  std::vector<CoinRecord> issue_with_verdicts(size_t count, size_t which, int first,
                                              std::initializer_list<uint8_t> earlier) {
    std::vector<CoinRecord> coins = issue(0, 1, count);
    int node = first;
    for (uint8_t status : earlier) coins[which].node_status[node++] = status;
    return coins;
  }

  // Node `node` forgets the coin's number (it holds another one).
  void spoil(const CoinRecord& coin, int node) {
    uint8_t other[16];
    memset(other, 0x5A, sizeof other);
    ASSERT_EQ(testnet_node_set_coin_an(net, node, coin.denomination, coin.serial_number, other), RESULT_SUCCESS);
  }
};

TEST_F(Detect, IssuedCoinsAreAllAuthentic) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 100);
  for (CoinRecord& c : coins) coin_node_status_clear(&c);  // nothing known yet
  LogCapture log;
  const auto [rc, summary, results, statuses] = run_keyed(key, coins);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(summary.coin_count, 100);
  EXPECT_EQ(summary.authentic, 100);
  EXPECT_EQ(summary.fracked + summary.counterfeit + summary.errors + summary.not_asked, 0);
  for (const DetectCoinResult& r : results) {
    EXPECT_EQ(r.passes, 25);
    EXPECT_EQ(r.fails + r.errors, 0);
    for (uint8_t s : r.node_status) EXPECT_EQ(s, COIN_NODE_STATUS_AUTHENTIC_SUCCESS);
  }
  for (uint8_t s : statuses) EXPECT_EQ(s, KALDU_STATUS_ALL_PASS);
  EXPECT_TRUE(log.contains("Detect complete: 100 authentic, 0 fracked, 0 counterfeit, 0 errors"));
  // The records are read, never changed.
  EXPECT_EQ(coins[0].node_status[0], COIN_NODE_STATUS_UNKNOWN_UNTRIED);
}

TEST_F(Detect, MixedAnswersGradeEachCoin) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(2, 10, 9);
  for (int node = 0; node < 5; ++node) spoil(coins[1], node);   // 20 passes: fracked
  for (int node = 0; node < 13; ++node) spoil(coins[2], node);  // 12 passes: counterfeit
  auto [rc, summary, results, statuses] = run_keyed(key, coins);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic, 7);
  EXPECT_EQ(summary.fracked, 1);
  EXPECT_EQ(summary.counterfeit, 1);
  EXPECT_EQ(results[1].passes, 20);
  EXPECT_EQ(results[1].fails, 5);
  EXPECT_EQ(results[1].node_status[0], COIN_NODE_STATUS_FAILED_SUCCESS);
  EXPECT_EQ(results[2].passes, 12);
  EXPECT_EQ(statuses[0], KALDU_STATUS_MIXED);
  EXPECT_EQ(statuses[24], KALDU_STATUS_ALL_PASS);

  // Without results only the node counts are filled.
  EncKey enc = keyed(&key);
  ASSERT_EQ(detect_execute(&enc, coins.data(), 9, &summary, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic + summary.fracked + summary.counterfeit, 0);
  EXPECT_EQ(summary.errors, 0);
}

TEST_F(Detect, ThirteenRefusalsRejectTheHelper) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 3);
  for (int node = 0; node < 13; ++node) set_knob(node, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  LogCapture log;
  const auto [rc, summary, results, statuses] = run_keyed(key, coins);
  EXPECT_EQ(rc, RESULT_HELPER_REJECTED);
  EXPECT_EQ(summary.errors, 13);
  EXPECT_EQ(summary.authentic + summary.fracked + summary.counterfeit, 0);
  for (const DetectCoinResult& r : results) {
    EXPECT_EQ(r.passes + r.fails + r.errors, 0);
    EXPECT_EQ(memcmp(r.node_status, coins[0].node_status, 25), 0);  // no verdict: what the coin held
  }
  EXPECT_EQ(statuses[0], KALDU_STATUS_ENCRYPTION_FAILED);
  EXPECT_EQ(statuses[20], KALDU_STATUS_ALL_PASS);
  EXPECT_TRUE(
      log.contains("Detect: helper rejected — 13/25 KALDUs returned status 34 for key DN1.900000 (threshold 13)"));
}

TEST_F(Detect, RefusalThresholdCountsOnlyAskedNodes) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 1);
  for (int node = 20; node < 25; ++node) sim.set_unavailable(node, true);
  for (int node = 0; node < 11; ++node) set_knob(node, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  EncKey enc = keyed(&key);
  DetectSummary summary;
  EXPECT_EQ(detect_execute(&enc, coins.data(), 1, &summary, nullptr), RESULT_HELPER_REJECTED);
  EXPECT_EQ(summary.errors, 11);
  EXPECT_EQ(requests(22), 0u);
}

TEST_F(Detect, UnknownKeyOnThirteenNodesIsABadKey) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 2);
  for (int node = 0; node < 13; ++node) ASSERT_EQ(testnet_node_remove_coin(net, node, 1, 900000), RESULT_SUCCESS);
  LogCapture log;
  const auto [rc, summary, results, statuses] = run_keyed(key, coins, false);
  EXPECT_EQ(rc, RESULT_BAD_KEY);
  EXPECT_EQ(summary.errors, 13);
  EXPECT_EQ(summary.key_refusal_authenticated, 0);  // refusals never carry a proof
  EXPECT_EQ(results[0].passes + results[0].fails, 0);
  EXPECT_TRUE(log.contains("BAD ENCRYPTION KEY: 13/25 KALDUs returned encryption failure — key coin DN1.900000"));
}

TEST_F(Detect, FewKeyFailuresKeepEarlierVerdictsOnThoseNodes) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue_with_verdicts(2, 0, 0, {COIN_NODE_STATUS_FAILED_SUCCESS});
  for (int node = 0; node < 12; ++node) set_knob(node, [](TestnetNodeKnobs* k) { k->status_override = 16; });
  LogCapture log;
  const auto [rc, summary, results, statuses] = run_keyed(key, coins);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("12/25 KALDUs returned encryption failure (status-34: 0)"));
  EXPECT_EQ(summary.errors, 12);
  EXPECT_EQ(summary.fracked, 2);
  EXPECT_EQ(results[1].passes, 13);
  EXPECT_EQ(results[1].errors, 12);
  EXPECT_EQ(statuses[3], 16);
  // The refusal came unproven, so the nodes' earlier verdicts stay, marked with the failed attempt.
  EXPECT_EQ(results[0].node_status[0], COIN_NODE_STATUS_FAILED_NET_ERROR);
  EXPECT_EQ(results[1].node_status[0], COIN_NODE_STATUS_AUTHENTIC_NET_ERROR);
}

TEST_F(Detect, UnusableKeysSendNothing) {
  std::vector<CoinRecord> coins = issue(0, 1, 1);
  EncryptionKeyCoin unfound{};
  EncryptionKeyPair unready{};
  unready.a.found = 1;
  const EncKey cases[] = {
      {nullptr, ENC_TYPE_NONE, nullptr, 0},       // plain not allowed
      {&unfound, ENC_TYPE_KEY_COIN, nullptr, 0},  // key coin not found
      {nullptr, ENC_TYPE_KEY_COIN, nullptr, 0},
      {nullptr, ENC_TYPE_COIN_PAIR, &unready, 0},  // pair not ready
      {nullptr, 2, nullptr, 1},                    // a type no coin command takes
  };
  DetectSummary summary;
  LogCapture log;
  for (const EncKey& k : cases) {
    EXPECT_FALSE(enc_key_usable(&k));
    EXPECT_EQ(detect_execute(&k, coins.data(), 1, &summary, nullptr), RESULT_INVALID_PARAM);
  }
  EXPECT_TRUE(log.contains("Detect: Encryption key required"));
  EXPECT_EQ(total_requests(), 0u);
  EncKey plain = {nullptr, ENC_TYPE_NONE, nullptr, 1};
  EXPECT_EQ(detect_execute(&plain, coins.data(), 0, &summary, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(detect_execute(&plain, coins.data(), DETECT_MAX_COINS + 1, &summary, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(total_requests(), 0u);

  core_set_transport(nullptr);
  EXPECT_EQ(detect_execute(&plain, coins.data(), 1, &summary, nullptr), RESULT_ERROR);
  EXPECT_TRUE(log.contains("Detect: no transport"));
}

TEST_F(Detect, PlainAllowedStillUsesAKeyWhenOneIsGiven) {
  std::vector<CoinRecord> coins = issue(0, 1, 4);
  EncKey plain = {nullptr, ENC_TYPE_NONE, nullptr, 1};
  DetectSummary summary;
  ASSERT_EQ(detect_execute(&plain, coins.data(), 4, &summary, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(summary.errors, 0);

  // With a key coin in the record the run is keyed: refusing nodes show it.
  EncryptionKeyCoin key = key_coin();
  plain.key_coin = &key;
  set_knob(-1, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  EXPECT_EQ(detect_execute(&plain, coins.data(), 4, &summary, nullptr), RESULT_HELPER_REJECTED);
}

TEST_F(Detect, KeyPairKeysTheRun) {
  issue(1, 900001, 1);
  issue(1, 900002, 1);
  EncryptionKeyPairQuery q;
  encryption_key_pair_query_init(&q);
  EncryptionKeyPair pair;
  ASSERT_EQ(encryption_key_get_pair(&q, &pair), RESULT_SUCCESS);
  ASSERT_FALSE(pair.duplicate);
  std::vector<CoinRecord> coins = issue(0, 1, 5);
  EncKey enc = {nullptr, ENC_TYPE_COIN_PAIR, &pair, 0};
  DetectSummary summary;
  ASSERT_EQ(detect_execute(&enc, coins.data(), 5, &summary, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(summary.errors, 0);
}

TEST_F(Detect, SkippedNodesKeepTheCoinsStatus) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins =
      issue_with_verdicts(1, 0, 3, {COIN_NODE_STATUS_FAILED_SUCCESS, COIN_NODE_STATUS_AUTHENTIC_SUCCESS});
  sim.set_unavailable(3, true);
  sim.set_unavailable(4, true);
  const auto [rc, summary, results, statuses] = run_keyed(key, coins, false);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(summary.not_asked, 2);
  EXPECT_EQ(summary.errors, 0);
  EXPECT_EQ(results[0].node_status[3], COIN_NODE_STATUS_FAILED_SUCCESS);
  EXPECT_EQ(results[0].node_status[4], COIN_NODE_STATUS_AUTHENTIC_SUCCESS);
  EXPECT_EQ(results[0].passes, 23);
  EXPECT_EQ(summary.fracked, 1);
}

TEST_F(Detect, SilentNetworkKeepsVerdictsAsNetworkErrors) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins =
      issue_with_verdicts(2, 1, 0, {COIN_NODE_STATUS_FAILED_SUCCESS, COIN_NODE_STATUS_UNKNOWN_UNTRIED});
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  const auto [rc, summary, results, statuses] = run_keyed(key, coins, false);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(summary.errors, 25);
  EXPECT_EQ(summary.counterfeit, 2);  // no node judged them
  EXPECT_EQ(results[0].node_status[5], COIN_NODE_STATUS_AUTHENTIC_NET_ERROR);
  EXPECT_EQ(results[1].node_status[0], COIN_NODE_STATUS_FAILED_NET_ERROR);
  EXPECT_EQ(results[1].node_status[1], COIN_NODE_STATUS_UNKNOWN_NET_ERROR);
  EXPECT_EQ(results[0].errors, 25);
}

// Node handler that answers "mixed" with the bitmap given in `user` (1 or 2 bytes).
void mixed_reply(const TestnetCall*, TestnetReply* reply, void* user) {
  const Bytes* bitmap = static_cast<const Bytes*>(user);
  reply->status = KALDU_STATUS_MIXED;
  testnet_reply_set_payload(reply, bitmap->data(), bitmap->size());
}

TEST_F(Detect, ShortBitmapIsAParseErrorOfThatNode) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 9);
  Bytes short_bitmap = {0xFF};
  Bytes good_bitmap = {0x05, 0x01};
  ASSERT_EQ(testnet_set_handler(net, 4, DETECT_GROUP, DETECT_COMMAND, mixed_reply, &short_bitmap), RESULT_SUCCESS);
  ASSERT_EQ(testnet_set_handler(net, 5, DETECT_GROUP, DETECT_COMMAND, mixed_reply, &good_bitmap), RESULT_SUCCESS);
  const auto [rc, summary, results, statuses] = run_keyed(key, coins, false);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  EXPECT_EQ(summary.errors, 1);
  for (int c = 0; c < 9; ++c) {
    EXPECT_EQ(results[c].node_status[4], COIN_NODE_STATUS_AUTHENTIC_SERVER_ERROR) << c;
    EXPECT_EQ(results[c].errors, 1) << c;
    const bool pass5 = c == 0 || c == 2 || c == 8;
    EXPECT_EQ(results[c].node_status[5], pass5 ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS)
        << c;
  }
}

TEST(DetectPieces, ParseResponse) {
  uint8_t body[2] = {0x05, 0x01};
  struct Case {
    uint8_t status;
    size_t body_len;
    int count;
    CoreResult rc;
    const char* flags;
  } cases[] = {
      {241, 0, 3, RESULT_SUCCESS, "111"},       {242, 0, 3, RESULT_SUCCESS, "000"},
      {243, 2, 9, RESULT_SUCCESS, "101000001"}, {243, 1, 9, RESULT_ERROR, "000000000"},  // bitmap too short
      {243, 1, 8, RESULT_SUCCESS, "10100000"},  {250, 2, 3, RESULT_ERROR, "000"},        // unexpected status
  };
  for (const Case& k : cases) {
    NodeResponse r{};
    r.status = k.status;
    r.body = k.body_len ? body : nullptr;
    r.body_len = k.body_len;
    uint8_t flags[9];
    memset(flags, 7, sizeof flags);
    EXPECT_EQ(detect_parse_response(&r, k.count, flags), k.rc) << (int)k.status;
    for (int i = 0; i < k.count; ++i) EXPECT_EQ(flags[i], k.flags[i] - '0') << (int)k.status << " coin " << i;
  }
  NodeResponse r{};
  uint8_t flags[1];
  EXPECT_EQ(detect_parse_response(&r, 0, flags), RESULT_INVALID_PARAM);
  EXPECT_EQ(detect_parse_response(nullptr, 1, flags), RESULT_INVALID_PARAM);
}

TEST(DetectPieces, HashDigestGoldenVector) {
  uint8_t challenge[16], an[16], digest[32], expected[32];
  for (int i = 0; i < 16; ++i) {
    challenge[i] = (uint8_t)i;
    an[i] = (uint8_t)(0xA0 + i);
  }
  ASSERT_EQ(detect_hash_digest(challenge, -2, 123456789, an, digest), RESULT_SUCCESS);
  hex_decode("d8e1e400770c9c639c3d0100fa5425867b405c50ad215c2766caa1b65ce6a7a5", expected, 32);
  EXPECT_EQ(memcmp(digest, expected, 32), 0);
}

TEST(DetectPieces, BodiesCarryEachNodesNumbers) {
  CoinRecord coins[2] = {make_coin(0x01020304, -3), make_coin(7, 11)};
  DetectBodyContext ctx = {coins, 2};
  Bytes body;
  ASSERT_EQ(node_body(detect_build_body, 6, &ctx, &body), RESULT_SUCCESS);
  ASSERT_EQ(body.size(), 42u);
  EXPECT_EQ(body[0], 0xFD);
  EXPECT_EQ(be_get32(body.data() + 1), 0x01020304u);
  EXPECT_EQ(memcmp(body.data() + 5, coins[0].an[6], 16), 0);
  EXPECT_EQ(body[21], 11);
  EXPECT_EQ(memcmp(body.data() + 26, coins[1].an[6], 16), 0);
  EXPECT_EQ(node_body(detect_build_body, 25, &ctx, &body), RESULT_INVALID_PARAM);

  DetectHashBodyContext hctx{};
  hctx.coins = coins;
  hctx.count = 2;
  memset(hctx.challenges[3], 0x11, 16);
  ASSERT_EQ(node_body(detect_hash_build_body, 3, &hctx, &body), RESULT_SUCCESS);
  ASSERT_EQ(body.size(), 74u);
  uint8_t digest[32];
  ASSERT_EQ(detect_hash_digest(hctx.challenges[3], 11, 7, coins[1].an[3], digest), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(body.data() + 37 + 5, digest, 32), 0);
}

TEST_F(Detect, HashTakesAFullRequestWithoutEncryption) {
  std::vector<CoinRecord> coins = register_only(1, DETECT_HASH_MAX_COINS + 1);
  set_knob(-1, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });  // no key is involved
  DetectSummary summary;
  std::vector<DetectCoinResult> results(DETECT_HASH_MAX_COINS);
  uint8_t statuses[25];
  ASSERT_EQ(detect_hash_execute(coins.data(), DETECT_HASH_MAX_COINS, &summary, results.data(), statuses),
            RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic, DETECT_HASH_MAX_COINS);
  EXPECT_EQ(summary.errors, 0);
  EXPECT_EQ(statuses[7], KALDU_STATUS_ALL_PASS);
  TestnetCoinServiceStats stats{};
  ASSERT_EQ(testnet_coin_service_stats(service, 7, &stats), RESULT_SUCCESS);
  EXPECT_EQ(stats.detect_hash, 1u);

  const uint32_t before = total_requests();
  EXPECT_EQ(detect_hash_execute(coins.data(), DETECT_HASH_MAX_COINS + 1, &summary, nullptr, statuses),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(total_requests(), before);
}

TEST_F(Detect, HashKeepsVerdictsWhereNodesFail) {
  std::vector<CoinRecord> coins = issue(0, 1, 3);
  spoil(coins[0], 9);
  set_knob(2, [](TestnetNodeKnobs* k) { k->status_override = 34; });
  sim.set_unavailable(1, true);
  DetectSummary summary;
  std::vector<DetectCoinResult> results(3);
  uint8_t statuses[25];
  ASSERT_EQ(detect_hash_execute(coins.data(), 3, &summary, results.data(), statuses), RESULT_SUCCESS);
  EXPECT_EQ(summary.not_asked, 1);
  EXPECT_EQ(summary.errors, 1);
  EXPECT_EQ(statuses[2], 34);
  EXPECT_EQ(statuses[1], 0);
  EXPECT_EQ(statuses[9], KALDU_STATUS_MIXED);
  EXPECT_EQ(results[0].node_status[2], COIN_NODE_STATUS_AUTHENTIC_NET_ERROR);
  EXPECT_EQ(results[0].node_status[1], COIN_NODE_STATUS_AUTHENTIC_SUCCESS);  // skipped: kept
  EXPECT_EQ(results[0].node_status[9], COIN_NODE_STATUS_FAILED_SUCCESS);
  EXPECT_EQ(results[0].passes, 22);
  EXPECT_EQ(results[1].passes, 23);
}

TEST_F(Detect, SingleNode) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 3);
  spoil(coins[1], 5);
  EncKey enc = keyed(&key);
  uint8_t flags[3];
  ASSERT_EQ(detect_single(&enc, coins.data(), 3, 5, flags), RESULT_SUCCESS);
  EXPECT_EQ(flags[0], 1);
  EXPECT_EQ(flags[1], 0);
  EXPECT_EQ(flags[2], 1);
  EXPECT_EQ(detect_single(&enc, coins.data(), 3, 25, flags), RESULT_INVALID_PARAM);
  set_knob(5, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  EXPECT_EQ(detect_single(&enc, coins.data(), 3, 5, flags), RESULT_ERROR);  // no accepted answer
  core_set_transport(nullptr);
  EXPECT_EQ(detect_single(&enc, coins.data(), 3, 6, flags), RESULT_ERROR);
}

TEST_F(Detect, SessionProvidersConfirmACandidateKey) {
  coin_detect_install_session_providers();
  std::vector<CoinRecord> coins = issue(0, 1, 1);
  int pass = 0, fail = 0, usable = 0;
  LogCapture log;
  ASSERT_EQ(t10_confirm_candidate_key(&coins[0], &pass, &fail, &usable), RESULT_SUCCESS);
  EXPECT_EQ(pass, 25);
  EXPECT_TRUE(log.contains("T10-SESSION: confirm detect_hash pass=25 fail=0 usable=25"));

  // Numbers a wrong key would give fail everywhere.
  CoinRecord wrong = coins[0];
  memset(wrong.an, 0x42, sizeof wrong.an);
  ASSERT_EQ(t10_confirm_candidate_key(&wrong, &pass, &fail, &usable), RESULT_SUCCESS);
  EXPECT_EQ(fail, 25);

  // DetectHash inconclusive (the nodes do not serve it): the keyed Detect with a helper coin decides.
  for (int node = 0; node < 25; ++node)
    testnet_set_handler(net, node, DETECT_GROUP, DETECT_HASH_COMMAND, nullptr, nullptr);
  issue(1, 700, 1);  // a helper other than the coin itself
  ASSERT_EQ(t10_confirm_candidate_key(&coins[0], &pass, &fail, &usable), RESULT_SUCCESS);
  EXPECT_EQ(pass, 25);
  EXPECT_TRUE(log.contains("T10-SESSION: confirm detect pass=25 fail=0 usable=25"));
}

}  // namespace
