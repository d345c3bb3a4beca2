// Key-coin choice over real wallet folders: the dedicated wallet, folder and
// wallet order, the Changed guard, exclusions, the bench, pairs, the mail key
// and the executor setters. Coins are written as plaintext files with chosen
// statuses; no node is asked.
#include "coins/key_coin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "coins/coin_file_test_support.h"
#include "core/coin_status.h"
#include "core/node_crypto.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "testing/coin_test_support.h"

namespace {

using namespace coin_test;

// A coin authentic on `passes` nodes and failed on the rest.
CoinRecord coin_with(uint32_t sn, int passes, int8_t dn = 1) {
  // The failed count is the remainder, so no node is left untried. `passes` must lie between 0 and
  // COIN_NODE_COUNT, or that remainder goes negative.
  CoinRecord c = make_coin(sn, dn);
  test_coin_set_statuses(&c, passes, COIN_NODE_COUNT - passes);
  return c;
}

// The bench and the mail key state are reached without any wallet or handle, so they outlive one
// test's folders. Clearing them on both sides keeps a benched serial number from hiding a coin of
// the next test.
class KeyCoin : public WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    helper_bench_clear();
    mail_key_state_reset();
  }
  void TearDown() override {
    helper_bench_clear();
    mail_key_state_reset();
    WalletFixture::TearDown();
  }

  // Writes the coin as "<sn>.bin" into a folder of a wallet.
  void put(const std::string& wallet, int folder, const CoinRecord& coin) {
    char path[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_folder_path(wallet.c_str(), folder, path, sizeof path), RESULT_SUCCESS);
    test_write_file(std::string(path) + "/" + std::to_string(coin.serial_number) + ".bin", tkv3(coin));
  }
  void put(int folder, const CoinRecord& coin) { put(wallet_, folder, coin); }

  // Returns the path as the registry resolves it, not as it was built here, since a chosen key
  // reports its wallet in that form. The checks are EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  std::string add_wallet(const char* name) {
    std::string w = dir_ + "/Wallets/" + name;
    EXPECT_EQ(wallet_create_folders(w.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(wallet_registry_add(w.c_str(), 0), RESULT_SUCCESS);
    char resolved[WALLET_PATH_SIZE];
    EXPECT_EQ(wallet_registry_resolve(w.c_str(), resolved, sizeof resolved), RESULT_SUCCESS);
    return resolved;
  }

  // Folds every failure into 0, so a refused query and an empty search look alike here. That works
  // because no coin in these tests has serial number 0; a test that cares about the code calls
  // encryption_key_get itself.
  uint32_t pick(const EncryptionKeyQuery& q) {
    EncryptionKeyCoin key;
    CoreResult rc = encryption_key_get(&q, &key);
    return rc == RESULT_SUCCESS ? key.serial_number : 0;
  }
  uint32_t pick_default() {
    EncryptionKeyQuery q;
    encryption_key_query_init(&q);
    return pick(q);
  }
};

TEST_F(KeyCoin, DedicatedWalletWinsOverAPerfectCoinElsewhere) {
  put(WALLET_FOLDER_BANK, coin_with(100, 25));
  std::string keys = add_wallet("Encryption_Keys");  // compared without case
  // With 20 passes this coin loses to the 25 of sn 100 on health, so its selection can only come
  // from the wallet it lies in.
  put(keys, WALLET_FOLDER_BANK, coin_with(200, 20));

  EncryptionKeyCoin key;
  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.wallet_path = wallet_.c_str();
  LogCapture log;
  ASSERT_EQ(encryption_key_get(&q, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 200u);
  EXPECT_EQ(key.denomination, 1);
  EXPECT_EQ(key.found, 1);
  EXPECT_EQ(std::string(key.wallet_path), keys);
  EXPECT_EQ(std::string(key.file_name), "200.bin");
  // Built a second time instead of kept, which relies on make_coin giving the same numbers for the
  // same serial number.
  CoinRecord expected = coin_with(200, 20);
  EXPECT_EQ(memcmp(key.an, expected.an, sizeof key.an), 0);
  EXPECT_TRUE(log.contains("ENC-KEYS: key selected from encryption_keys wallet den=1 sn=200"));

  // A dedicated wallet whose coins are all excluded falls through to the others.
  uint32_t excluded = 200;
  // The query stores a pointer to the list, so `excluded` has to stay alive until the last pick.
  q.exclude = &excluded;
  q.exclude_count = 1;
  EXPECT_EQ(pick(q), 100u);
}

TEST_F(KeyCoin, MostPassesWinsBankBeforeFrackedAcrossWallets) {
  std::string other = add_wallet("Other");
  put(WALLET_FOLDER_BANK, coin_with(1, 14));
  put(other, WALLET_FOLDER_BANK, coin_with(2, 22));
  put(WALLET_FOLDER_FRACKED, coin_with(3, 24));  // Fracked is searched only when Bank has nothing
  // 22 passes beat 14 across the two Banks, and the 24 in Fracked does not count while a Bank coin
  // qualifies.
  EXPECT_EQ(pick_default(), 2u);

  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.wallet_path = wallet_.c_str();
  q.search_other_wallets = false;
  EXPECT_EQ(pick(q), 1u);
  // The 14 passes of sn 1 fall short of 15, so Bank yields nothing and sn 3 with 24 is taken. With
  // allow_fracked off the same search ends empty.
  q.min_passes = 15;  // nothing in Bank qualifies: Fracked
  EXPECT_EQ(pick(q), 3u);
  q.allow_fracked = false;
  EXPECT_EQ(pick(q), 0u);
  q.allow_fracked = true;
  q.min_passes = 25;  // only fracked coins left: none
  EXPECT_EQ(pick(q), 0u);
  // The minimum goes back to 0 so that full_only alone rejects both remaining candidates, at 14
  // and 24 passes.
  q.min_passes = 0;
  q.full_only = 1;
  EXPECT_EQ(pick(q), 0u);

  // The given wallet comes first even when unregistered paths are given in another spelling.
  q = EncryptionKeyQuery{};
  encryption_key_query_init(&q);
  // Held in a named string because wallet_path keeps only the pointer; a temporary would be gone
  // before pick reads it.
  std::string spelled = other + "/../Other/";
  q.wallet_path = spelled.c_str();
  q.search_other_wallets = false;
  EXPECT_EQ(pick(q), 2u);
}

TEST_F(KeyCoin, TiesTakeTheFirstOrAreDrawnFairly) {
  put(WALLET_FOLDER_BANK, coin_with(11, 25));
  put(WALLET_FOLDER_BANK, coin_with(12, 25));
  // Directory order is not fixed, so the expected winner is read from a scan of the same folder
  // instead of being assumed to be sn 11.
  CoinFileList list{};
  ASSERT_EQ(wallet_scan_folder_lenient(wallet_.c_str(), WALLET_FOLDER_BANK, &list), RESULT_SUCCESS);
  ASSERT_EQ(list.count, 2u);
  // Copied out before the list is freed, as the entries belong to the list.
  const uint32_t first = list.entries[0].serial_number;
  coin_file_list_free(&list);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pick_default(), first);

  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.random_tie_break = 1;
  int counts[2] = {0, 0};
  for (int i = 0; i < 200; ++i) {
    uint32_t sn = pick(q);
    ASSERT_TRUE(sn == 11 || sn == 12);
    // Maps sn 11 to slot 0 and sn 12 to slot 1; the ASSERT before it keeps the index inside the
    // array.
    ++counts[sn - 11];
  }
  // A fair draw gives about 100 each with a standard deviation near 7, so a bound of 50 lies some
  // seven deviations away and chance will practically not fail the test.
  EXPECT_GT(counts[0], 50);
  EXPECT_GT(counts[1], 50);
}

TEST_F(KeyCoin, StaleCopyInChangedIsNeverChosen) {
  CoinRecord live = coin_with(300, 25);
  put(WALLET_FOLDER_BANK, live);
  put(WALLET_FOLDER_CHANGED, live);
  LogCapture log;
  // The copy in Bank has full passes, so nothing but its twin in Changed can rule it out.
  EXPECT_EQ(pick_default(), 0u);
  EXPECT_TRUE(log.contains("also present in Changed"));

  // Only the same denomination counts as the same coin.
  std::filesystem::remove(folder(WALLET_FOLDER_CHANGED) + "/300.bin");
  put(WALLET_FOLDER_CHANGED, coin_with(300, 25, 2));
  EXPECT_EQ(pick_default(), 300u);
}

TEST_F(KeyCoin, ExclusionsAndRequiredCoin) {
  put(WALLET_FOLDER_BANK, coin_with(21, 25));
  put(WALLET_FOLDER_BANK, coin_with(22, 24));
  put(WALLET_FOLDER_BANK, coin_with(23, 23, 2));

  EncryptionKeyCoin key;
  // The list holds a 0 and repeats the 21 already passed as its own argument; neither may disturb
  // the search. With 21 and 22 gone, sn 23 is left although its denomination differs.
  const uint32_t others[] = {0, 21, 22};
  ASSERT_EQ(encryption_key_get_excluding_sns(wallet_.c_str(), 21, others, 3, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 23u);
  ASSERT_EQ(encryption_key_get_in_wallet(wallet_.c_str(), 21, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 22u);

  EncryptionKeySettings settings;
  encryption_key_settings_init(&settings);
  // sn 22 has exactly 24 passes, so this also pins the minimum as inclusive.
  settings.min_passes = 24;
  EXPECT_EQ(encryption_key_get_excluding_sns_min(&settings, wallet_.c_str(), 21, nullptr, 0, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 22u);

  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  KeyCoinId excluded[] = {{1, 21}, {2, 22}};  // (2, 22) is no coin: 22 stays a candidate
  q.excluded_coins = excluded;
  q.excluded_coin_count = 2;
  EXPECT_EQ(pick(q), 22u);

  q = EncryptionKeyQuery{};
  encryption_key_query_init(&q);
  KeyCoinId required = {2, 23};
  q.required_coin = &required;
  EXPECT_EQ(pick(q), 23u);
  // The query points at `required`, so changing it in place is enough. Denomination and serial
  // number must both match, and a miss does not fall back to another coin, not even to the healthy
  // sn 21.
  required = {1, 23};
  EXPECT_EQ(pick(q), 0u);
}

TEST_F(KeyCoin, BenchedCoinIsSkippedForItsPeriodYetFoundAsRequired) {
  put(WALLET_FOLDER_BANK, coin_with(31, 25));
  put(WALLET_FOLDER_BANK, coin_with(32, 20));
  helper_bench_add(1, 31, 60000);
  EXPECT_TRUE(helper_bench_contains(1, 31));
  EXPECT_FALSE(helper_bench_contains(2, 31));
  EXPECT_EQ(helper_bench_count(), 1);
  // The benched coin has 25 passes and the other 20, so the bench outranks health.
  EXPECT_EQ(pick_default(), 32u);

  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  KeyCoinId required = {1, 31};
  q.required_coin = &required;
  EXPECT_EQ(pick(q), 31u);

  // A short period runs out.
  helper_bench_add(1, 31, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(helper_bench_contains(1, 31));
  EXPECT_EQ(pick_default(), 31u);

  helper_bench_add(1, 32, 60000);
  helper_bench_clear();
  EXPECT_EQ(helper_bench_count(), 0);
}

TEST_F(KeyCoin, BenchKeepsThirtyTwoAndRefreshesInPlace) {
  // Periods grow with the serial number, from 61000 for sn 1 to 92000 for sn 32, which makes sn 1
  // the first to expire.
  for (uint32_t sn = 1; sn <= 32; ++sn) helper_bench_add(0, sn, 60000 + sn * 1000);
  EXPECT_EQ(helper_bench_count(), 32);
  helper_bench_add(0, 5, 500000);  // refresh: no new slot
  EXPECT_EQ(helper_bench_count(), 32);
  // Its own period of 60000 is shorter than any on the bench, yet it gets in: the one to go is
  // picked among the entries already there.
  helper_bench_add(0, 99, 60000);  // full: the earliest expiry (sn 1) makes room
  EXPECT_EQ(helper_bench_count(), 32);
  EXPECT_FALSE(helper_bench_contains(0, 1));
  EXPECT_TRUE(helper_bench_contains(0, 99));
  EXPECT_TRUE(helper_bench_contains(0, 5));
}

TEST_F(KeyCoin, UnreadableAndMultiCoinFilesAreSkipped) {
  test_write_file(bank("junk.bin"), Bytes(100, 0x09));
  // Both coins have full passes, so the file is passed over for holding two coins and not for
  // their health.
  std::vector<CoinRecord> multi = {coin_with(41, 25), coin_with(42, 25)};
  ASSERT_EQ(coin_file_write_multi(bank("multi.bin").c_str(), multi.data(), multi.size()), RESULT_SUCCESS);
  EXPECT_EQ(pick_default(), 0u);
  // Three passes are enough under the default query once no better coin exists.
  put(WALLET_FOLDER_BANK, coin_with(43, 3));
  EXPECT_EQ(pick_default(), 43u);
}

TEST_F(KeyCoin, NoWalletToSearch) {
  wallet_registry_clear();
  EncryptionKeyCoin key;
  LogCapture log;
  EXPECT_EQ(encryption_key_search_all(0, &key), RESULT_NOT_FOUND);
  EXPECT_TRUE(log.contains("No wallets registered - will use Type 2 encryption"));
  // `key` was not initialised, so this holds only because a failed search writes the result too.
  EXPECT_EQ(key.found, 0);
  EncryptionKeyQuery q;
  encryption_key_query_init(&q);
  q.search_other_wallets = false;
  EXPECT_EQ(encryption_key_get(&q, &key), RESULT_NOT_FOUND);
  EXPECT_TRUE(log.contains("encryption_key_get: no wallets to search"));
  EXPECT_EQ(encryption_key_get(nullptr, &key), RESULT_INVALID_PARAM);
}

TEST_F(KeyCoin, PairsTakeTwoCoinsOrOneTwiceWhenAllowed) {
  put(WALLET_FOLDER_BANK, coin_with(51, 25));
  EncryptionKeyPairQuery q;
  encryption_key_pair_query_init(&q);
  EncryptionKeyPair pair;
  LogCapture log;
  ASSERT_EQ(encryption_key_get_pair(&q, &pair), RESULT_SUCCESS);
  EXPECT_TRUE(pair.ready);
  EXPECT_TRUE(pair.duplicate);
  EXPECT_EQ(pair.b.serial_number, 51u);
  EXPECT_TRUE(log.contains("Type 8 duplicate-key compatibility mode: DN1.51"));
  q.allow_duplicate = 0;
  EXPECT_EQ(encryption_key_get_pair(&q, &pair), RESULT_NOT_FOUND);
  // The previous call left `ready` set; a failed one has to clear it, or a caller could go on with
  // the old pair.
  EXPECT_FALSE(pair.ready);

  put(WALLET_FOLDER_BANK, coin_with(52, 24));
  ASSERT_EQ(encryption_key_get_pair(&q, &pair), RESULT_SUCCESS);
  EXPECT_EQ(pair.a.serial_number, 51u);
  EXPECT_EQ(pair.b.serial_number, 52u);
  EXPECT_FALSE(pair.duplicate);

  int coins = 0, failures = 0;
  // Captures nothing, so it converts to a plain function pointer; the unused second parameter
  // receives the context pointer, null here.
  auto fail_on_52 = [](const EncryptionKeyCoin* c, void*) -> CoreResult {
    return c->serial_number == 52 ? RESULT_BUSY : RESULT_SUCCESS;
  };
  EXPECT_EQ(encryption_key_pair_for_each(&pair, fail_on_52, nullptr, &coins, &failures), RESULT_BUSY);
  EXPECT_EQ(coins, 2);
  EXPECT_EQ(failures, 1);

  // Excluding the previous pair leaves a third coin and then the duplicate fallback.
  put(WALLET_FOLDER_BANK, coin_with(53, 20));
  EncryptionKeyPair next;
  // Starting over turns allow_duplicate back on, which the next call needs: without 51 and 52 only
  // sn 53 is left to fill both places.
  encryption_key_pair_query_init(&q);
  ASSERT_EQ(encryption_key_get_excluding_pair(&q, &pair, nullptr, 0, &next), RESULT_SUCCESS);
  EXPECT_EQ(next.a.serial_number, 53u);
  EXPECT_TRUE(next.duplicate);
  EXPECT_EQ(encryption_key_pair_for_each(&next, fail_on_52, nullptr, &coins, &failures), RESULT_SUCCESS);
  // A duplicate pair is visited once, since both halves are the same coin.
  EXPECT_EQ(coins, 1);
  const uint32_t all[] = {53};
  EXPECT_EQ(encryption_key_get_excluding_pair(&q, &pair, all, 1, &next), RESULT_NOT_FOUND);
}

TEST_F(KeyCoin, CoinLookups) {
  put(WALLET_FOLDER_BANK, coin_with(61, 10, 0));
  put(WALLET_FOLDER_FRACKED, coin_with(62, 13, 0));
  EncryptionKeyCoin key;
  ASSERT_EQ(wallet_find_coin_by_sn(wallet_.c_str(), 62, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.denomination, 0);
  EXPECT_EQ(wallet_find_coin_by_sn(wallet_.c_str(), 63, &key), RESULT_NOT_FOUND);
  EXPECT_EQ(wallet_find_coin_by_sn(wallet_.c_str(), 0, &key), RESULT_INVALID_PARAM);

  CoinRecord coin;
  char name[WALLET_FILE_NAME_SIZE];
  ASSERT_EQ(wallet_find_coin_by_denom(wallet_.c_str(), WALLET_FOLDER_BANK, 0, false, &coin, name), RESULT_SUCCESS);
  EXPECT_EQ(coin.serial_number, 61u);
  EXPECT_EQ(std::string(name), "61.bin");
  // With the flag set, 10 passes are too few, while the 13 of sn 62 below are enough.
  EXPECT_EQ(wallet_find_coin_by_denom(wallet_.c_str(), WALLET_FOLDER_BANK, 0, true, &coin, name), RESULT_NOT_FOUND);
  ASSERT_EQ(wallet_find_coin_by_denom(wallet_.c_str(), WALLET_FOLDER_FRACKED, 0, true, &coin, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(coin.serial_number, 62u);
  EXPECT_EQ(wallet_find_coin_by_denom(wallet_.c_str(), WALLET_FOLDER_LIMBO, 0, false, &coin, nullptr),
            RESULT_NOT_FOUND);

  CoinRecord none;
  // Zeroed so that the two statuses set below are the only ones that could count. The first counts
  // for its authentic verdict despite the network error; the second does not, although its
  // exchange succeeded.
  memset(&none, 0, sizeof none);
  EXPECT_EQ(coin_authentic_count(nullptr), 0);
  none.node_status[3] = COIN_NODE_STATUS_AUTHENTIC_NET_ERROR;
  none.node_status[4] = COIN_NODE_STATUS_FAILED_SUCCESS;
  EXPECT_EQ(coin_authentic_count(&none), 1);
}

TEST_F(KeyCoin, ExecutorSettersTakeOnlyUsableKeys) {
  CoinRecord c = coin_with(71, 25);
  EncryptionKeyCoin key{};
  key.denomination = 1;
  key.serial_number = 71;
  memcpy(key.an, c.an, sizeof key.an);

  ExecutorOptions o;
  executor_options_init(&o);
  EXPECT_EQ(executor_options_set_key_coin(&o, &key), RESULT_INVALID_PARAM);  // not found
  EXPECT_TRUE(o.encryption_refused);

  key.found = 1;
  executor_options_init(&o);
  ASSERT_EQ(executor_options_set_key_coin(&o, &key), RESULT_SUCCESS);
  EXPECT_EQ(o.enc_type, (uint32_t)ENC_TYPE_KEY_COIN);
  EXPECT_TRUE(o.per_node_keys);
  // Each node gets its own authenticity number, so one index other than 0 shows that the copy is
  // not just the first number repeated.
  EXPECT_EQ(memcmp(o.node_keys[7].key_a, c.an[7], 16), 0);
  EXPECT_EQ(o.node_keys[7].serial_a, 71u);

  EncryptionKeyPair pair{};
  pair.a = key;
  pair.b = key;
  executor_options_init(&o);
  EXPECT_EQ(executor_options_set_key_pair(&o, &pair), RESULT_INVALID_PARAM);  // not ready
  pair.ready = 1;
  pair.duplicate = 1;
  executor_options_init(&o);
  ASSERT_EQ(executor_options_set_key_pair(&o, &pair), RESULT_SUCCESS);
  EXPECT_EQ(o.enc_type, (uint32_t)ENC_TYPE_COIN_PAIR);

  struct Case {
    int type;
    CoreResult rc;
    uint32_t enc;
  } cases[] = {{0, RESULT_SUCCESS, ENC_TYPE_NONE},
               {1, RESULT_SUCCESS, ENC_TYPE_KEY_COIN},
               {8, RESULT_SUCCESS, ENC_TYPE_COIN_PAIR},
               {2, RESULT_INVALID_PARAM, ENC_TYPE_NONE},
               {9, RESULT_INVALID_PARAM, ENC_TYPE_NONE}};
  for (const Case& k : cases) {
    // Fresh options for each case, or the type or refusal left by the case before could satisfy
    // the check.
    executor_options_init(&o);
    EXPECT_EQ(executor_options_set_key_by_type(&o, k.type, &key, &pair), k.rc) << k.type;
    if (k.rc == RESULT_SUCCESS)
      EXPECT_EQ(o.enc_type, k.enc) << k.type;
    else
      EXPECT_TRUE(o.encryption_refused) << k.type;
  }
}

TEST_F(KeyCoin, MailKeyFallsBackToTheIdentityCoinAndBack) {
  put(WALLET_FOLDER_BANK, coin_with(81, 25));  // the identity coin
  put(WALLET_FOLDER_BANK, coin_with(82, 24));  // not fully healthy
  ExecutorOptions o;
  executor_options_init(&o);
  EncryptionKeyCoin key;
  LogCapture log;
  // sn 81 is left out as a helper because it is the identity, and 82 with 24 passes is not full,
  // so the search ends empty and the identity coin steps in.
  ASSERT_EQ(mail_encryption_key_select(wallet_.c_str(), 81, &o, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 81u);
  EXPECT_EQ(o.enc_type, (uint32_t)ENC_TYPE_KEY_COIN);
  // Denomination in the high half, serial number in the low half, plus 1: here 4294967296 + 81 + 1
  // = 4294967378. The added 1 keeps a real coin apart from 0, the state without a fallback. The
  // cast must come before the shift, which would overflow an int.
  EXPECT_EQ(mail_key_state(), ((uint64_t)1 << 32 | 81) + 1);
  EXPECT_TRUE(log.contains("using Mail ID coin DN1.81 as encryption key"));

  put(WALLET_FOLDER_BANK, coin_with(83, 25));
  ASSERT_EQ(mail_encryption_key_select(wallet_.c_str(), 81, &o, &key), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 83u);
  EXPECT_EQ(mail_key_state(), 0u);
  EXPECT_TRUE(log.contains("a fully healthy helper coin is available again"));

  // No helper and no identity number: nothing, and the options are left alone.
  std::filesystem::remove(bank("83.bin"));
  std::filesystem::remove(bank("81.bin"));
  executor_options_init(&o);
  // Serial number 0 leaves no identity to fall back on; in the next call 81 is named but its file
  // is gone. sn 82 is still in Bank and is not taken either time.
  EXPECT_EQ(mail_encryption_key_select(wallet_.c_str(), 0, &o, &key), RESULT_NOT_FOUND);
  EXPECT_EQ(mail_encryption_key_select(wallet_.c_str(), 81, &o, &key), RESULT_NOT_FOUND);
  EXPECT_TRUE(log.contains("Ombrix encryption: no encryption key available"));
}

TEST_F(KeyCoin, MailKeyApplyAndPairApply) {
  EncryptionKeyCoin key{};
  key.denomination = 2;
  key.serial_number = 91;
  ExecutorOptions o;
  executor_options_init(&o);
  EncryptionKeyCoin copy;
  EXPECT_EQ(mail_encryption_key_apply(&key, &o, &copy), RESULT_INVALID_PARAM);
  EXPECT_TRUE(o.encryption_refused);
  key.found = 1;
  executor_options_init(&o);
  ASSERT_EQ(mail_encryption_key_apply(&key, &o, &copy), RESULT_SUCCESS);
  EXPECT_EQ(copy.serial_number, 91u);

  EncryptionKeyPair pair{};
  pair.a = key;
  pair.b = key;
  // Given its own serial number so that the copy check further down can tell the second half from
  // the first.
  pair.b.serial_number = 92;
  EncryptionKeyPair pair_copy;
  executor_options_init(&o);
  LogCapture log;
  EXPECT_EQ(mail_encryption_key_pair_apply(&pair, &o, &pair_copy), RESULT_INVALID_PARAM);
  // A refused pair leaves the header at version 1; the accepted one below raises it to 2.
  EXPECT_EQ(o.header_version, 1);
  EXPECT_EQ(o.hv2_key_mode, 0);
  EXPECT_TRUE(o.encryption_refused);
  EXPECT_TRUE(log.contains("Ombrix encryption: HV=2 EN=8 key pair refused by the setter"));
  pair.ready = 1;
  executor_options_init(&o);
  ASSERT_EQ(mail_encryption_key_pair_apply(&pair, &o, &pair_copy), RESULT_SUCCESS);
  EXPECT_EQ(o.header_version, 2);
  EXPECT_EQ(o.enc_type, (uint32_t)ENC_TYPE_COIN_PAIR);
  EXPECT_EQ(pair_copy.b.serial_number, 92u);
}

TEST(KeyCoinPure, MailNodeKeyDerive) {
  uint8_t secret[16] = {0};
  uint8_t key[16];
  mail_node_key_derive(7, secret, key);
  // MD5("7" followed by 32 zero digits), last four bytes 0xFF.
  uint8_t expected[16];
  hex_decode("d5948369c2892a05d4269268ffffffff", expected, 16);
  EXPECT_EQ(memcmp(key, expected, 16), 0);

  uint8_t a[16], b[16];
  // Two independent 16-byte draws; a match by chance is too unlikely to matter.
  random_id16(a);
  random_id16(b);
  EXPECT_NE(memcmp(a, b, 16), 0);
}

#ifdef OMBRIX_FAILPOINTS
TEST(KeyCoinPure, RandomIdIsNeverAllZero) {
  static const uint8_t kZero[16] = {0};
  uint8_t id[16];
  platform_test_zero_random_draws(3);  // the next three draws come out all zero
  random_id16(id);
  EXPECT_NE(memcmp(id, kZero, 16), 0);
  // Cancels forced draws that may remain, so later tests in this process get real random bytes.
  platform_test_zero_random_draws(0);
}
#endif

}  // namespace
