// POWN and POWN SUM against 25 simulated nodes: ownership taken end to end
// (nodes, committed numbers, coin files, a fresh Detect), the sum form, key
// requirements, node answers that fail, repeats and the wallet write gate.
#include "coins/coin_pown.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coins/coin_detect.h"
#include "coins/coin_file_name.h"
#include "coins/coin_net_test_support.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/node_crypto.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"

namespace {

using namespace coin_test;

// Fixture for runs against 25 simulated nodes. Its helpers build options and read the nodes' own
// side (stored numbers, request counters), so a test can compare what a node holds with what the
// coin record claims.
class Pown : public NetFixture {
 protected:
  // The key is borrowed, not copied, so it must outlive every run that uses the returned options.
  // Fields not set here stay zero, which leaves the sum form off.
  PownOptions keyed(const EncryptionKeyCoin* key) {
    PownOptions o{};
    o.generate_pans = 1;
    o.key_coin = key;
    o.type = ENC_TYPE_KEY_COIN;
    return o;
  }
  // A null ad leaves ad_given at 0, so the run draws its own adjustment. The separate flag is what
  // lets a caller pass an all-zero adjustment on purpose.
  PownOptions sum_options(const uint8_t* ad) {
    PownOptions o{};
    o.generate_pans = 1;
    o.type = ENC_TYPE_KEY_COIN;  // ignored: the sum form is always plain
    o.sum_mode = 1;
    if (ad != nullptr) {
      memcpy(o.ad, ad, POWN_AD_SIZE);
      o.ad_given = 1;
    }
    return o;
  }
  bool node_holds(int node, const CoinRecord& coin, const uint8_t* an) {
    uint8_t held[16];
    // The lookup must come first: held is uninitialised, and the && keeps memcmp from reading it
    // when the node has no such coin.
    return testnet_node_coin_an(net, node, coin.denomination, coin.serial_number, held) && memcmp(held, an, 16) == 0;
  }
  // Adds both commands over all nodes, so a run that reaches every node once raises the sum by 25,
  // and an unchanged sum proves nothing was sent.
  uint32_t pown_requests() {
    uint32_t n = 0;
    for (int i = 0; i < 25; ++i) {
      TestnetCoinServiceStats s{};
      testnet_coin_service_stats(service, i, &s);
      n += s.pown + s.pown_sum;
    }
    return n;
  }
  // Node `node` holds another number for the coin.
  void spoil_on(const CoinRecord& coin, int node) {
    uint8_t other[16];
    memset(other, 0x5A, sizeof other);
    // ASSERT_EQ only compiles in a function returning void, and a failure here leaves this helper,
    // not the test that called it.
    ASSERT_EQ(testnet_node_set_coin_an(net, node, coin.denomination, coin.serial_number, other), RESULT_SUCCESS);
  }
  // The coin's file in Bank, by its standard name.
  std::string coin_path(const CoinRecord& coin) {
    char name[WALLET_FILE_NAME_SIZE];
    // EXPECT instead of ASSERT because this function returns a string.
    EXPECT_EQ(coin_file_name_for_coin(name, sizeof name, coin.denomination, coin.serial_number, nullptr),
              RESULT_SUCCESS);
    return bank(name);
  }
};

TEST_F(Pown, TakesCoinsIntoOwnershipEndToEnd) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 20);
  // A copy taken before the run, since the commit below overwrites the numbers and the last Detect
  // needs the old ones.
  std::vector<CoinRecord> before = coins;
  PownOptions o = keyed(&key);
  PownResult result;
  pown_result_init(&result);
  ASSERT_EQ(pown_execute(coins.data(), 20, &o, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.count, 20);
  EXPECT_EQ(result.bank, 20);
  EXPECT_EQ(result.fracked + result.counterfeit + result.limbo + result.not_asked, 0);
  EXPECT_EQ(result.coins[0].passes, 25);
  EXPECT_STREQ(result.coins[0].status_letters, "AAAAAAAAAAAAAAAAAAAAAAAAA");
  pown_result_free(&result);
  // Freeing also clears the pointer, so the same record can be handed to another run.
  EXPECT_EQ(result.coins, nullptr);

  for (CoinRecord& c : coins) {
    EXPECT_TRUE(coin_has_pans(&c));
    // Checked before the commit: the nodes already hold the PANs while the record's own numbers
    // are still the old ones. Nodes 0 and 24 cover both ends of the index range.
    EXPECT_TRUE(node_holds(0, c, c.pan[0]));
    EXPECT_TRUE(node_holds(24, c, c.pan[24]));
    EXPECT_NE(memcmp(c.pan[0], c.an[0], 16), 0);
    // The commit has to precede the save, otherwise the file would keep numbers the nodes no
    // longer accept.
    pown_commit_pans(&c);
    EXPECT_EQ(memcmp(c.an, c.pan, sizeof c.an), 0);
    ASSERT_EQ(coin_file_save(coin_path(c).c_str(), &c), RESULT_SUCCESS);
  }

  // The files hold the new numbers, and they pass everywhere.
  std::vector<CoinRecord> read(20);
  for (size_t i = 0; i < coins.size(); ++i) {
    ASSERT_EQ(coin_file_read(coin_path(coins[i]).c_str(), &read[i]), RESULT_SUCCESS);
    EXPECT_EQ(memcmp(read[i].an, coins[i].pan, sizeof read[i].an), 0);
  }
  EncKey enc = {&key, ENC_TYPE_KEY_COIN, nullptr, 0};
  DetectSummary summary;
  ASSERT_EQ(detect_execute(&enc, read.data(), 20, &summary, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(summary.errors, 0);
  std::vector<DetectCoinResult> results(20);
  ASSERT_EQ(detect_execute(&enc, read.data(), 20, &summary, results.data()), RESULT_SUCCESS);
  EXPECT_EQ(summary.authentic, 20);
  // The old numbers are worth nothing now.
  ASSERT_EQ(detect_execute(&enc, before.data(), 20, &summary, results.data()), RESULT_SUCCESS);
  EXPECT_EQ(summary.counterfeit, 20);
  EXPECT_EQ(results[0].fails, 25);
}

TEST_F(Pown, SumWithZeroAddendChangesNothing) {
  std::vector<CoinRecord> coins = issue(0, 1, 6);
  std::vector<CoinRecord> before = coins;
  // Number XOR 0 is the number itself, so each PAN equals its old number and the nodes store what
  // they already had.
  const uint8_t zero[POWN_AD_SIZE] = {0};
  PownOptions o = sum_options(zero);
  PownResult result;
  pown_result_init(&result);
  // Must exist before the run, or the log line would go by uncaptured.
  LogCapture log;
  ASSERT_EQ(pown_execute(coins.data(), 6, &o, &result), RESULT_SUCCESS);
  EXPECT_TRUE(log.contains("POWN SUM mode: using unencrypted protocol"));
  EXPECT_EQ(result.bank, 6);
  pown_result_free(&result);
  for (size_t i = 0; i < coins.size(); ++i) {
    EXPECT_EQ(memcmp(coins[i].pan, coins[i].an, sizeof coins[i].an), 0);
    for (int node = 0; node < 25; ++node) EXPECT_TRUE(node_holds(node, coins[i], before[i].an[node]));
    pown_commit_pans(&coins[i]);
    EXPECT_EQ(memcmp(coins[i].an, before[i].an, sizeof coins[i].an), 0);
  }
}

TEST_F(Pown, SumMovesEveryNumberByTheAdjustment) {
  std::vector<CoinRecord> coins = issue(3, 50, 4);
  set_knob(-1, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });  // no key is involved
  // A zeroed key pair, together with nodes that refuse key coins, leaves no usable key of either
  // type. Success therefore shows that the sum form consults none.
  EncryptionKeyPair unready{};
  PownOptions o = sum_options(nullptr);  // a fresh random AD
  o.type = ENC_TYPE_COIN_PAIR;
  o.key_pair = &unready;
  PownResult result;
  pown_result_init(&result);
  ASSERT_EQ(pown_run(coins.data(), 4, &o, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.bank, 4);
  pown_result_free(&result);
  uint8_t ad[16];
  // Since PAN = number XOR AD, XORing the two again gives the AD back: number 0x3C and AD 0x0F
  // make PAN 0x33, and 0x33 XOR 0x3C is 0x0F. One coin at one node is enough to recover it; the
  // loop below then holds every coin and node to that same value.
  for (int j = 0; j < 16; ++j) ad[j] = coins[0].pan[0][j] ^ coins[0].an[0][j];
  for (CoinRecord& c : coins) {
    for (int node = 0; node < 25; ++node) {
      for (int j = 0; j < 16; ++j) ASSERT_EQ(c.pan[node][j], c.an[node][j] ^ ad[j]);
      EXPECT_TRUE(node_holds(node, c, c.pan[node]));
    }
    // Detect reads the record's numbers, not its PANs, so each coin is committed before the check
    // that follows.
    pown_commit_pans(&c);
  }
  DetectSummary summary;
  ASSERT_EQ(detect_hash_execute(coins.data(), 4, &summary, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(summary.errors, 0);
}

TEST_F(Pown, RequiresAKeyOutsideTheSumForm) {
  std::vector<CoinRecord> coins = issue(0, 1, 2);
  EncryptionKeyCoin unfound{};
  // No key type at all, a key coin that was never filled in, and a key pair type without a pair.
  // The initialisers are positional, so they depend on the field order of PownOptions.
  const PownOptions cases[] = {
      {1, nullptr, ENC_TYPE_NONE, nullptr, 0, {0}, 0},
      {1, &unfound, ENC_TYPE_KEY_COIN, nullptr, 0, {0}, 0},
      {1, nullptr, ENC_TYPE_COIN_PAIR, nullptr, 0, {0}, 0},
  };
  PownResult result;
  pown_result_init(&result);
  LogCapture log;
  // The record is reused without a free between calls because a refusal allocates nothing.
  for (const PownOptions& o : cases) EXPECT_EQ(pown_execute(coins.data(), 2, &o, &result), RESULT_INVALID_PARAM);
  EXPECT_TRUE(log.contains("Encryption key is required for POWN"));
  EXPECT_EQ(pown_requests(), 0u);
  EXPECT_EQ(result.coins, nullptr);
  // The key check runs before PAN generation. Otherwise a refused call would leave the record
  // flagged with PANs that were never sent to any node.
  EXPECT_FALSE(coin_has_pans(&coins[0]));  // nothing generated either
  EXPECT_EQ(pown_execute(coins.data(), 0, &cases[0], &result), RESULT_INVALID_PARAM);
  EXPECT_EQ(pown_execute(nullptr, 1, &cases[0], &result), RESULT_INVALID_PARAM);

  core_set_transport(nullptr);
  // The sum form needs no key, so the missing transport is the only reason left for a refusal.
  PownOptions sum = sum_options(nullptr);
  EXPECT_EQ(pown_execute(coins.data(), 2, &sum, &result), RESULT_ERROR);
  EXPECT_TRUE(log.contains("POWN: no transport"));
}

// The deposit cuts its coins into batches of these sizes: the largest batch of
// each form must travel as one request every node accepts, one coin more must
// be refused before anything is sent.
TEST_F(Pown, TheLargestBatchOfEachFormIsOneRequestAndOneMoreIsRefused) {
  // Thirteen thousand coins per node take the simulated nodes a while on a
  // sanitizer build: wait for every answer.
  TimingPolicy p;
  // Starts from the defaults so that only the timeouts and the early finish differ from a normal
  // run.
  policy_defaults(&p);
  for (uint32_t& t : p.attempt_timeout_ms) t = 60000;
  p.executor_early_finish_count = 0;
  ASSERT_EQ(policy_install(&p), RESULT_SUCCESS);
  EncryptionKeyCoin key = key_coin();
  const struct {
    const char* name;
    bool sum;
    // Keyed: 1,770 coins of 37 bytes plus 18 make 65,508, and one more would make 65,545, past the
    // 65,535 limit. Sum: 13,097 coins of 5 bytes plus 18 and the 32-byte tail make exactly 65,535,
    // so not one byte is spare.
    int most;
  } forms[] = {{"keyed", false, POWN_MAX_COINS}, {"sum", true, POWN_SUM_MAX_COINS}};
  // Runs on across both forms so that no coin is registered twice: the keyed form uses 1,771
  // serial numbers and the sum form starts at 2,001,771.
  uint32_t serial = 2000000;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    std::vector<CoinRecord> coins((size_t)form.most + 1);
    for (CoinRecord& c : coins) {
      memset(&c, 0, sizeof c);
      c.denomination = 0;
      c.serial_number = serial++;
      ASSERT_EQ(crypto_random_bytes(c.an, sizeof c.an), RESULT_SUCCESS);
      ASSERT_EQ(testnet_register_coin(net, c.denomination, c.serial_number, c.an), RESULT_SUCCESS);
    }
    PownOptions o = form.sum ? sum_options(nullptr) : keyed(&key);
    PownResult result;
    pown_result_init(&result);
    const uint32_t before = pown_requests();
    // The oversized call goes first on the same coins, so the run after it also shows that a
    // refusal leaves them usable.
    EXPECT_EQ(pown_run(coins.data(), form.most + 1, &o, &result), RESULT_INVALID_PARAM);
    EXPECT_EQ(pown_requests(), before);
    ASSERT_EQ(pown_run(coins.data(), form.most, &o, &result), RESULT_SUCCESS);
    // Exactly one request per node: the batch was not split.
    EXPECT_EQ(pown_requests(), before + 25);
    EXPECT_EQ(result.bank, form.most);
    EXPECT_TRUE(node_holds(0, coins[0], coins[0].pan[0]));
    // The last coin at the last node shows that the end of the list was read as well as its start.
    EXPECT_TRUE(node_holds(24, coins[form.most - 1], coins[form.most - 1].pan[24]));
    pown_result_free(&result);
  }
}

// Node handler answering "mixed" with a 2-byte bitmap whatever the request.
void two_byte_bitmap(const TestnetCall*, TestnetReply* reply, void*) {
  // Two bytes cover only 16 coins. All bits say pass, so a reader that trusted a short bitmap
  // would wrongly mark coins authentic.
  const uint8_t bitmap[2] = {0xFF, 0xFF};
  reply->status = KALDU_STATUS_MIXED;
  testnet_reply_set_payload(reply, bitmap, sizeof bitmap);
}

TEST_F(Pown, FailingNodesRecordServerErrorsAndTimeouts) {
  EncryptionKeyCoin key = key_coin();
  // 17 is the smallest count that needs a third bitmap byte, (17 + 7) / 8 = 3, which makes the
  // two-byte answer short.
  std::vector<CoinRecord> coins = issue(0, 1, 17);
  ASSERT_EQ(testnet_set_handler(net, 3, POWN_GROUP, POWN_COMMAND, two_byte_bitmap, nullptr), RESULT_SUCCESS);
  set_knob(4, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  set_knob(5, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  // Unlike node 5, which is asked and stays silent, node 6 is never sent a request, so it alone
  // counts in not_asked.
  sim.set_unavailable(6, true);
  // Coin 16 sits in bit 0 of the third bitmap byte, so this also tests reading past the first 16
  // coins.
  spoil_on(coins[16], 7);
  PownOptions o = keyed(&key);
  PownResult result;
  pown_result_init(&result);
  ASSERT_EQ(pown_execute(coins.data(), 17, &o, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.not_asked, 1);
  for (const CoinRecord& c : coins) {
    EXPECT_EQ(c.node_status[3], COIN_NODE_STATUS_UNKNOWN_SERVER_ERROR);  // short bitmap
    EXPECT_EQ(c.node_status[4], COIN_NODE_STATUS_UNKNOWN_NET_ERROR);     // unproven refusal: not answered
    EXPECT_EQ(c.node_status[5], COIN_NODE_STATUS_UNKNOWN_TIMEOUT);
    EXPECT_EQ(c.node_status[6], COIN_NODE_STATUS_UNKNOWN_UNTRIED);  // reset, never asked
  }
  EXPECT_EQ(coins[16].node_status[7], COIN_NODE_STATUS_FAILED_SUCCESS);
  EXPECT_EQ(coins[0].node_status[7], COIN_NODE_STATUS_AUTHENTIC_SUCCESS);
  // Nodes 3 to 6 give no pass, which leaves 21 for coins 0 to 15 and 20 for coin 16. That is a
  // majority of 25 but not all, so every coin grades fracked.
  EXPECT_EQ(result.fracked, 17);
  EXPECT_EQ(result.coins[16].passes, 20);
  EXPECT_EQ(result.coins[16].fails, 1);
  // One letter per node in order: nodes 0 to 2 authentic, then server error, network error,
  // timeout, untried and failed.
  EXPECT_EQ(std::string(result.coins[16].status_letters).substr(0, 8), "AAAsnt.F");
  pown_result_free(&result);

  // Committing leaves the old number wherever the node did not take the PAN.
  CoinRecord c = coins[16];
  const CoinRecord original = c;
  pown_commit_pans(&c);
  EXPECT_EQ(memcmp(c.an[0], original.pan[0], 16), 0);
  for (int node : {3, 4, 5, 6, 7}) EXPECT_EQ(memcmp(c.an[node], original.an[node], 16), 0) << node;
}

TEST_F(Pown, RepeatProposesTheSamePansAndSucceedsAgain) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 2);
  // Only the first coin has PANs beforehand, so one run shows both that existing PANs are kept and
  // that missing ones are generated.
  pown_generate_random_pans(&coins[0]);
  const CoinRecord kept = coins[0];
  PownOptions o = keyed(&key);
  PownResult result;
  pown_result_init(&result);
  ASSERT_EQ(pown_execute(coins.data(), 2, &o, &result), RESULT_SUCCESS);
  pown_result_free(&result);
  EXPECT_EQ(memcmp(coins[0].pan, kept.pan, sizeof kept.pan), 0);  // had PANs: kept
  EXPECT_TRUE(coin_has_pans(&coins[1]));
  const CoinRecord first = coins[1];

  // Interrupted before the commit: the same call again.
  ASSERT_EQ(pown_execute(coins.data(), 2, &o, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.bank, 2);
  pown_result_free(&result);
  EXPECT_EQ(memcmp(coins[1].pan, first.pan, sizeof first.pan), 0);

  // The entry is copied out with its letters stored inline, so there is nothing to free.
  PownCoinResult one;
  ASSERT_EQ(pown_execute_one(&coins[1], &o, &one), RESULT_SUCCESS);
  EXPECT_EQ(one.passes, 25);
}

TEST_F(Pown, LockedGateSendsNothing) {
  EncryptionKeyCoin key = key_coin();
  std::vector<CoinRecord> coins = issue(0, 1, 1);
  PownOptions o = keyed(&key);
  PownResult result;
  pown_result_init(&result);
  ASSERT_EQ(wallet_gate_set_frozen(true), RESULT_SUCCESS);
  // EXPECT, so that a wrong answer still reaches the line that unfreezes the gate. pown_execute is
  // the form to test here, as pown_run leaves the gate to its caller.
  EXPECT_EQ(pown_execute(coins.data(), 1, &o, &result), RESULT_LOCKED);
  ASSERT_EQ(wallet_gate_set_frozen(false), RESULT_SUCCESS);
  EXPECT_EQ(pown_requests(), 0u);
}

TEST(PownPieces, CommitCopiesOnlyAuthenticNodes) {
  CoinRecord c = make_coin(5);
  for (int i = 0; i < 25; ++i) {
    // A different fill for each node, 0xC0 to 0xD8, so a PAN copied to the wrong node would show.
    memset(c.pan[i], 0xC0 + i, 16);
    // Nodes 0 to 19 alternate between two authentic statuses, because the commit must go by the
    // whole band and not by one value.
    c.node_status[i] = i < 20 ? (i % 2 ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_AUTHENTIC_NET_ERROR)
                              : COIN_NODE_STATUS_FAILED_SUCCESS;
  }
  const CoinRecord original = c;
  pown_commit_pans(&c);  // no has_pans: nothing
  EXPECT_EQ(memcmp(c.an, original.an, sizeof c.an), 0);
  c.flag |= COIN_FLAG_HAS_PANS;
  pown_commit_pans(&c);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(memcmp(c.an[i], i < 20 ? original.pan[i] : original.an[i], 16), 0) << i;
  EXPECT_TRUE(coin_has_pans(&c));
  pown_commit_pans(nullptr);
}

TEST(PownPieces, SumPackListsTheCoinsThenTheXorOfTheirNumbers) {
  CoinRecord coins[3] = {make_coin(7), make_coin(8), make_coin(9)};
  // A negative denomination travels as a signed byte, -8 as 0xF8, which is why the check below
  // casts back to int8_t.
  coins[1].denomination = -8;
  // 15 bytes of coins, 16 of sum and one guard byte: coin 2 starts at offset 10, the sum at 15,
  // and offset 31 must keep its 0xEE.
  uint8_t body[3 * POWN_SUM_COIN_SIZE + COIN_AN_SIZE + 1];
  memset(body, 0xEE, sizeof body);
  const uint8_t* end = pown_sum_pack(coins, 3, 4, body);
  ASSERT_EQ(end, body + 3 * POWN_SUM_COIN_SIZE + COIN_AN_SIZE);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ((int8_t)body[c * POWN_SUM_COIN_SIZE], coins[c].denomination);
    EXPECT_EQ(be_get32(body + c * POWN_SUM_COIN_SIZE + 1), coins[c].serial_number);
  }
  for (int j = 0; j < COIN_AN_SIZE; ++j)
    EXPECT_EQ(body[3 * POWN_SUM_COIN_SIZE + j], coins[0].an[4][j] ^ coins[1].an[4][j] ^ coins[2].an[4][j]) << j;
  EXPECT_EQ(body[sizeof body - 1], 0xEE);  // nothing past the sum
  uint8_t none[COIN_AN_SIZE];
  // With no coins the sum is 16 zero bytes. The buffer starts uninitialised, so the packer has to
  // write them itself.
  EXPECT_EQ(pown_sum_pack(coins, 0, 4, none), none + COIN_AN_SIZE);
  EXPECT_TRUE(bytes_all_zero(none, sizeof none));
}

TEST(PownPieces, SumPansAndTally) {
  CoinRecord coins[2] = {make_coin(1), make_coin(2)};
  uint8_t ad[16];
  // The bytes run 1, 4, 7 up to 46, all different and none zero, so a skipped or misplaced byte
  // would be noticed.
  for (int j = 0; j < 16; ++j) ad[j] = (uint8_t)(j * 3 + 1);
  pown_sum_generate_pans(coins, 2, ad);
  for (const CoinRecord& c : coins) {
    EXPECT_TRUE(coin_has_pans(&c));
    for (int j = 0; j < 16; ++j) EXPECT_EQ(c.pan[9][j], c.an[9][j] ^ ad[j]);
  }
  CoinRecord untouched = make_coin(3);
  pown_sum_generate_pans(&untouched, 0, ad);
  EXPECT_FALSE(coin_has_pans(&untouched));

  // Grades: 13 fails counterfeit; 25 passes bank; 13 passes fracked; 12/12/1 limbo.
  CoinRecord graded[4];
  for (int k = 0; k < 4; ++k) graded[k] = make_coin(10 + k);
  for (int i = 0; i < 25; ++i) {
    graded[0].node_status[i] = i < 13 ? COIN_NODE_STATUS_FAILED_SUCCESS : COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
    // A status in the authentic band counts as a pass even when it is not the plain success value,
    // so this coin reaches 25.
    graded[1].node_status[i] = COIN_NODE_STATUS_AUTHENTIC_SERVER_ERROR;
    graded[2].node_status[i] = i < 13 ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS : COIN_NODE_STATUS_FAILED_SUCCESS;
    graded[3].node_status[i] = i < 12 ? COIN_NODE_STATUS_AUTHENTIC_SUCCESS
                                      : (i < 24 ? COIN_NODE_STATUS_FAILED_SUCCESS : COIN_NODE_STATUS_UNKNOWN_TIMEOUT);
  }
  PownResult r;
  pown_result_init(&r);
  // The tally fills entries that must already exist, so the order is init, alloc, tally, free.
  ASSERT_EQ(pown_result_alloc(&r, 4), RESULT_SUCCESS);
  pown_result_tally(&r, graded, 4);
  EXPECT_EQ(r.counterfeit, 1);
  EXPECT_EQ(r.bank, 1);
  EXPECT_EQ(r.fracked, 1);
  EXPECT_EQ(r.limbo, 1);
  EXPECT_EQ(r.coins[3].passes, 12);
  EXPECT_EQ(r.coins[3].fails, 12);
  EXPECT_EQ(r.coins[3].status_letters[24], 't');
  pown_result_free(&r);
  // A count of 0 is refused and allocates nothing, so no second free is needed.
  EXPECT_EQ(pown_result_alloc(&r, 0), RESULT_INVALID_PARAM);
}

}  // namespace
