/*
 * Drives the wallet session through its public calls, against coin files in a temporary directory,
 * with the scan, the file readers and the nodes replaced by small predictable functions installed
 * as hooks. Coins are sealed with numbers that follow from their serial; a load scans them,
 * derives keys and reads a coin back through t10_key_for_salt, and the test nodes pass it only
 * when decryption gave those same numbers. A right or wrong password therefore turns into real
 * votes. The session, the wallet registry and the switches that steer the hooks are process-wide,
 * so the fixture puts them back before each test.
 */
#include "coins/t10_session.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/wallet_gate.h"
#include "testing/fs_test_support.h"

namespace {

// ---------------------------------------------------------------------------
// Stand-ins for the operations the session reaches through hooks: a keyless
// scan, the Type 10 salt and coin readers, and nodes that accept a coin only
// when its authenticity numbers are the real ones.

const char kPassword[] = "correct horse battery staple";

// The sealing side and the checking side both compute the numbers from the serial, so nothing has
// to be stored between them. Values wrap at a byte: serial 100, node 2, byte 3 gives 700 + 26 + 3
// = 729, stored as 217. Serials that differ by a multiple of 256 get identical numbers, so avoid
// such pairs where a test must tell two coins apart.
void expected_an(uint32_t serial, uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE]) {
  for (int n = 0; n < COIN_NODE_COUNT; ++n)
    for (int i = 0; i < COIN_AN_SIZE; ++i) an[n][i] = static_cast<uint8_t>(serial * 7 + n * 13 + i);
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

bool type10_valid(const std::vector<uint8_t>& b) {
  return b.size() == 612 && b[0] == 0x0A && crypto_crc32c(b.data(), 608) == be32(b.data() + 608);
}

// Builds a file that type10_valid accepts: serial at 2..5 (big endian), salt at 179..194, 12
// random bytes at 195..206, then 25 numbers of 16 bytes at 208..607. The readers below use the
// same offsets, so a layout change must be made in all of them.
std::vector<uint8_t> seal_type10(uint32_t serial, const uint8_t key[32], const uint8_t salt[16]) {
  std::vector<uint8_t> b(612, 0);
  b[0] = 0x0A;
  for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(serial >> (24 - 8 * i));
  b[9] = 5;
  b[28] = 0x09;
  // 25 entries of 6 bytes fill 29..178 and end right where the salt begins; only the last byte of
  // an entry is set, to its node index.
  for (int n = 0; n < 25; ++n) b[29 + n * 6 + 5] = static_cast<uint8_t>(n);
  memcpy(b.data() + 179, salt, 16);
  crypto_random_fill(b.data() + 195, 12);
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
  expected_an(serial, an);
  memcpy(b.data() + 208, an, 400);
  crypto_aes256_ctr_coin_block(key, b.data() + 195, b.data() + 208);
  // The checksum is taken after encryption because it covers the sealed bytes; computed earlier,
  // it would not match the finished file.
  uint32_t crc = crypto_crc32c(b.data(), 608);
  for (int i = 0; i < 4; ++i) b[608 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return b;
}

std::atomic<bool> g_scan_incomplete{false};
std::atomic<bool> g_nodes_reachable{true};
std::atomic<bool> g_logout_while_reading_salts{false};
std::atomic<int> g_confirm_calls{0};

// Stores counts only for plaintext, valid and corrupt Type 10 files; the other fields stay zero
// from the memset, so no check record is ever reported. `first` is not cleared here: it takes a
// path only while it is an empty string, which keeps the first hit and means the caller must pass
// it in empty.
CoreResult test_scan(const char* filter, T10ScanResult* result, char* first, size_t size) {
  memset(result, 0, sizeof *result);
  std::set<std::string> salts;
  WalletRegistrySnapshot wallets;
  wallet_registry_snapshot(&wallets);
  for (int w = 0; w < wallets.count; ++w) {
    // A null or empty filter selects every registered wallet; otherwise the path must match
    // exactly.
    if (filter != nullptr && filter[0] != '\0' && strcmp(filter, wallets.entries[w].path) != 0) continue;
    for (int f : kWalletScanFolders) {
      std::string folder = std::string(wallets.entries[w].path) + "/" + wallet_folder_name(f);
      DIR* dir = opendir(folder.c_str());
      if (dir == nullptr) continue;
      while (struct dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name[0] == '.' || name.size() < 4 || name.substr(name.size() - 4) != ".bin") continue;
        std::vector<uint8_t> b = test_read_bytes(folder + "/" + name);
        // The first byte alone separates plaintext from Type 10, so an empty file counts as
        // plaintext, while one that starts with 0x0A but fails the size or checksum test counts as
        // corrupt.
        if (b.empty() || b[0] != 0x0A) {
          ++result->plaintext_count;
        } else if (!type10_valid(b)) {
          ++result->corrupt_count;
        } else {
          ++result->type10_count;
          salts.insert(std::string(b.begin() + 179, b.begin() + 195));
          if (first != nullptr && size > 0 && first[0] == '\0')
            snprintf(first, size, "%s/%s", folder.c_str(), e->d_name);
        }
      }
      closedir(dir);
    }
  }
  wallet_registry_snapshot_free(&wallets);
  result->salt_count = static_cast<uint32_t>(salts.size());
  // Completeness comes from the test switch alone; a folder that does not open is skipped above
  // without affecting it.
  result->complete = !g_scan_incomplete.load();
  return RESULT_SUCCESS;
}

CoreResult test_read_salt(const char* path, uint8_t salt[16]) {
  // The exchange clears the switch as it reads it, so the logout strikes once, in the middle of a
  // load, and later salt reads behave normally.
  if (g_logout_while_reading_salts.exchange(false)) t10_logout();
  std::vector<uint8_t> b = test_read_bytes(path);
  if (!type10_valid(b)) return RESULT_CORRUPT_FILE;
  memcpy(salt, b.data() + 179, 16);
  return RESULT_SUCCESS;
}

// Succeeds with a wrong key too: the checksum says nothing about the key, so a bad password just
// yields wrong numbers, which test_confirm then votes down. Without any key for the file's salt it
// returns the lookup's error and leaves `coin` untouched.
CoreResult test_read_coin(const char* path, CoinRecord* coin) {
  std::vector<uint8_t> b = test_read_bytes(path);
  if (!type10_valid(b)) return RESULT_CORRUPT_FILE;
  uint8_t key[32];
  CoreResult rc = t10_key_for_salt(b.data() + 179, key);
  if (rc != RESULT_SUCCESS) return rc;
  memset(coin, 0, sizeof *coin);
  coin->serial_number = be32(b.data() + 2);
  memcpy(coin->an, b.data() + 208, 400);
  // Counter mode is its own inverse, so the call that sealed the numbers also opens them, in
  // place, given the same key and the same 12 bytes.
  crypto_aes256_ctr_coin_block(key, b.data() + 195, &coin->an[0][0]);
  crypto_wipe(key, sizeof key);
  return RESULT_SUCCESS;
}

// Serial numbers the nodes no longer hold (retired or re-owned coins).
std::set<uint32_t> g_unknown_serials;

// Unreachable nodes answer success with all counts zero, which the session takes as inconclusive
// rather than as a refusal. A serial in g_unknown_serials gets 25 fails whatever the key.
// Otherwise each node compares its own 16 bytes, giving 25 passes for the right key. Calls are
// counted in all three cases.
CoreResult test_confirm(const CoinRecord* coin, int* pass, int* fail, int* usable) {
  ++g_confirm_calls;
  *pass = *fail = *usable = 0;
  if (!g_nodes_reachable.load()) return RESULT_SUCCESS;
  if (g_unknown_serials.count(coin->serial_number) != 0) {
    *fail = *usable = COIN_NODE_COUNT;
    return RESULT_SUCCESS;
  }
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
  expected_an(coin->serial_number, an);
  for (int n = 0; n < COIN_NODE_COUNT; ++n) (memcmp(an[n], coin->an[n], 16) == 0 ? *pass : *fail) += 1;
  *usable = *pass + *fail;
  return RESULT_SUCCESS;
}

// The last member, confirm_key_locally, is null, so no local proof exists and only the votes of
// test_confirm can move a key out of CANDIDATE.
const T10SessionHooks kTestHooks = {test_scan, test_read_salt, test_read_coin, test_confirm, nullptr};

int g_post_confirm_runs = 0;
void count_post_confirm() { ++g_post_confirm_runs; }
// Adds 100 instead of 1 so that the final count shows which hook ran.
void other_post_confirm() { g_post_confirm_runs += 100; }

class T10Session : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    wallet_ = dir_ + "/Wallets/Default";
    ASSERT_EQ(wallet_create_folders(wallet_.c_str()), RESULT_SUCCESS);
    wallet_registry_clear();
    ASSERT_EQ(wallet_registry_add(wallet_.c_str(), 0), RESULT_SUCCESS);
    // The reset must precede the hook installation, since it removes installed hooks.
    t10_session_test_reset();
    t10_session_set_hooks(&kTestHooks);
    t10_session_install_gate_hooks();
    wallet_registry_install_gate_hooks();
    g_scan_incomplete = false;
    g_nodes_reachable = true;
    g_logout_while_reading_salts = false;
    g_confirm_calls = 0;
    g_unknown_serials.clear();
  }
  void TearDown() override {
    t10_session_test_reset();
    wallet_registry_clear();
  }

  // Seals `count` coins under the key of kPassword with `salt` into a folder.
  void put_coins(const uint8_t salt[16], int folder, uint32_t first_serial, int count) {
    uint8_t key[32];
    ASSERT_EQ(t10_derive_key(kPassword, strlen(kPassword), salt, T10_KEY_SCHEME, key), RESULT_SUCCESS);
    for (int i = 0; i < count; ++i) {
      uint32_t serial = first_serial + i;
      std::vector<uint8_t> b = seal_type10(serial, key, salt);
      std::ofstream out(wallet_ + "/" + wallet_folder_name(folder) + "/" + std::to_string(serial) + ".bin",
                        std::ios::binary);
      out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
  }
  // The content starts with 0x09, not 0x0A, which is what makes test_scan count the file as
  // plaintext.
  void put_plain(const char* name) {
    std::ofstream out(wallet_ + "/Bank/" + name, std::ios::binary);
    out << std::string(439, '\x09');
  }

  // Leaves Bank/100.bin behind, sealed under salt 0xA1; LeavingEncryption relies on that name. A
  // failed ASSERT in here ends only this helper, not the test that called it.
  void unlock_confirmed() {
    uint8_t salt[16];
    memset(salt, 0xA1, sizeof salt);
    put_coins(salt, WALLET_FOLDER_BANK, 100, 1);
    T10LoadResult result{};
    ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
    ASSERT_EQ(result.state, T10_CONFIRMED);
  }

  // Must stay declared before dir_, which is initialised from it; members are built in declaration
  // order.
  TestDir tmp_{"t10_session"};
  const std::string dir_ = tmp_.path();
  std::string wallet_;
};

TEST_F(T10Session, KeyHolder) {
  uint8_t key[32], salt[16], got_key[32], got_salt[16];
  memset(key, 7, sizeof key);
  memset(salt, 9, sizeof salt);
  EXPECT_FALSE(t10_key_is_held());
  EXPECT_EQ(t10_key_get(got_key, got_salt), RESULT_NOT_FOUND);
  EXPECT_EQ(t10_key_set(nullptr, salt), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_key_get(nullptr, got_salt), RESULT_INVALID_PARAM);
  ASSERT_EQ(t10_key_set(key, salt), RESULT_SUCCESS);
  ASSERT_EQ(t10_key_get(got_key, got_salt), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(key, got_key, 32), 0);
  EXPECT_EQ(memcmp(salt, got_salt, 16), 0);
  // The held key answers for its own salt even outside a session.
  EXPECT_EQ(t10_key_for_salt(salt, got_key), RESULT_SUCCESS);
  t10_key_clear();
  EXPECT_FALSE(t10_key_is_held());
  // With the holder cleared and the state NO_KEY there is no cached key to fall back on, so the
  // salt that worked a moment ago is refused.
  EXPECT_EQ(t10_key_for_salt(salt, got_key), RESULT_LOCKED);
  t10_key_destroy();
  EXPECT_EQ(t10_key_set(key, salt), RESULT_SUCCESS);
}

TEST_F(T10Session, RightPasswordConfirms) {
  uint8_t salt[16];
  memset(salt, 0xA1, sizeof salt);
  put_coins(salt, WALLET_FOLDER_BANK, 100, 2);
  uint64_t before = t10_session_generation();
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CONFIRMED);
  EXPECT_EQ(result.pass, 25);
  EXPECT_EQ(result.fail, 0);
  EXPECT_EQ(result.usable, 25);
  EXPECT_TRUE(t10_session_is_confirmed());
  EXPECT_GE(t10_session_generation(), before + 2);  // CANDIDATE, then CONFIRMED
  EXPECT_TRUE(t10_key_is_held());
  EXPECT_TRUE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(t10_salt_count(), 1);

  T10Authority token;
  ASSERT_EQ(t10_authority_capture(&token), RESULT_SUCCESS);
  // An op id belongs to an establishment only; a token captured in CONFIRMED carries 0.
  EXPECT_EQ(token.op_id, 0u);
  EXPECT_TRUE(t10_authority_check(&token));
  t10_authority_wipe(&token);
  EXPECT_FALSE(t10_authority_check(&token));
}

TEST_F(T10Session, WrongPasswordNeverConfirms) {
  uint8_t salt[16];
  memset(salt, 0xA1, sizeof salt);
  put_coins(salt, WALLET_FOLDER_BANK, 100, 1);

  // Nodes reachable: they reject the coin, the session drops the key.
  T10LoadResult result{};
  EXPECT_EQ(t10_load_password("wrong password", &result), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(result.state, T10_NO_KEY);
  // All 25 test nodes reject the coin; the test asks only for a majority, 13 or more.
  EXPECT_GT(result.fail, 12);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_key_is_held());
  uint8_t key[32];
  EXPECT_EQ(t10_key_for_salt(salt, key), RESULT_LOCKED);
  T10Authority token;
  EXPECT_EQ(t10_authority_capture(&token), RESULT_LOCKED);
  // The token was never initialised, so this holds only because capture clears it before refusing.
  EXPECT_FALSE(token.valid);

  // Nodes unreachable: inconclusive, the session stays CANDIDATE and nothing
  // may be written; a later re-confirmation rejects the key.
  g_nodes_reachable = false;
  ASSERT_EQ(t10_load_password("wrong password", &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CANDIDATE);
  EXPECT_EQ(t10_authority_capture(&token), RESULT_LOCKED);
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  g_nodes_reachable = true;
  // The coin is read again with the key still held from the wrong password, now gets 25 fails, and
  // the session drops the key.
  EXPECT_EQ(t10_reconfirm_candidate(&result), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(result.state, T10_NO_KEY);
  EXPECT_FALSE(t10_session_is_confirmed());
  EXPECT_EQ(t10_reconfirm_candidate(&result), RESULT_KEY_UNCONFIRMED);  // not CANDIDATE any more
}

TEST_F(T10Session, UnreachableNodesLeaveCandidateUntilReconfirmed) {
  uint8_t salt[16];
  memset(salt, 0xA1, sizeof salt);
  put_coins(salt, WALLET_FOLDER_BANK, 100, 1);
  g_nodes_reachable = false;
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CANDIDATE);
  EXPECT_EQ(result.usable, 0);
  // Coins can be read, none written.
  CoinRecord coin;
  EXPECT_EQ(test_read_coin((wallet_ + "/Bank/100.bin").c_str(), &coin), RESULT_SUCCESS);
  // A refused entry does not put the thread inside the gate, so there is no matching leave here,
  // unlike after the successful entry below.
  EXPECT_EQ(wallet_gate_enter_shared(nullptr), RESULT_LOCKED);

  g_nodes_reachable = true;
  ASSERT_EQ(t10_reconfirm_candidate(&result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CONFIRMED);
  EXPECT_EQ(result.pass, 25);
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  wallet_gate_leave();
}

// The key is asked about on a coin the nodes should know, Bank first, even
// when a coin the nodes no longer know comes first in scan order (another
// wallet's Counterfeit, Suspect or Limbo).
TEST_F(T10Session, ConfirmsOnBankNeverOnRetiredCoins) {
  uint8_t salt[16];
  memset(salt, 0xA1, sizeof salt);
  const std::string first_wallet = wallet_;
  // put_coins writes to `wallet_`, so it is pointed at the second wallet for one coin and then
  // restored. The wallet registered first ends up holding only coins that the nodes reject.
  wallet_ = dir_ + "/Wallets/Another";
  ASSERT_EQ(wallet_create_folders(wallet_.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(wallet_.c_str(), 0), RESULT_SUCCESS);
  put_coins(salt, WALLET_FOLDER_BANK, 100, 1);  // the second wallet's Bank
  wallet_ = first_wallet;
  put_coins(salt, WALLET_FOLDER_COUNTERFEIT, 200, 1);
  put_coins(salt, WALLET_FOLDER_SUSPECT, 201, 1);
  put_coins(salt, WALLET_FOLDER_LIMBO, 202, 1);
  g_unknown_serials = {200, 201, 202};
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CONFIRMED);
  EXPECT_EQ(result.pass, 25);
  // Exactly one call shows that the Bank coin was the first one asked about; a vote on 200, 201 or
  // 202 before it would raise the count.
  EXPECT_EQ(g_confirm_calls.load(), 1);
}

TEST_F(T10Session, WithoutConfirmationProviderStaysCandidate) {
  uint8_t salt[16];
  memset(salt, 0xA1, sizeof salt);
  put_coins(salt, WALLET_FOLDER_BANK, 100, 1);
  // The session copies the table, so changing and passing a local one is enough. With the node
  // hook and the local proof both null, nothing can decide about the key.
  T10SessionHooks hooks = kTestHooks;
  hooks.confirm_candidate_key = nullptr;
  t10_session_set_hooks(&hooks);
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CANDIDATE);
}

TEST_F(T10Session, OneDerivationPerDistinctSalt) {
  uint8_t salts[3][16];
  for (int s = 0; s < 3; ++s) memset(salts[s], 0x30 + s, 16);
  put_coins(salts[0], WALLET_FOLDER_BANK, 100, 4);
  put_coins(salts[1], WALLET_FOLDER_FRACKED, 200, 3);
  put_coins(salts[2], WALLET_FOLDER_LIMBO, 300, 2);
  // Reuses the salt of the Fracked coins: four groups of files but three distinct salts, hence
  // three derivations, not four and not one per file.
  put_coins(salts[1], WALLET_FOLDER_VAULT, 400, 2);
  put_plain("plain.bin");

  uint64_t before = t10_session_test_derive_count();
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CONFIRMED);
  EXPECT_EQ(t10_session_test_derive_count() - before, 3u);

  // Every file of every salt reads with the cached keys, with no derivation.
  before = t10_session_test_derive_count();
  for (const char* path : {"/Bank/101.bin", "/Fracked/202.bin", "/Limbo/301.bin", "/Z/Vault/400.bin"}) {
    CoinRecord coin;
    ASSERT_EQ(test_read_coin((wallet_ + path).c_str(), &coin), RESULT_SUCCESS) << path;
    uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
    expected_an(coin.serial_number, an);
    EXPECT_EQ(memcmp(an, coin.an, sizeof an), 0) << path;
  }
  EXPECT_EQ(t10_session_test_derive_count(), before);
  uint8_t unknown[16], key[32];
  memset(unknown, 0x99, sizeof unknown);
  // The session is CONFIRMED here, yet an unseen salt is still refused: the password is not kept,
  // so no further key can be derived on demand.
  EXPECT_EQ(t10_key_for_salt(unknown, key), RESULT_LOCKED);
}

TEST_F(T10Session, ManySaltsFillTheOverflowList) {
  // The fixed table fills from Bank (scanned first); the salt in Fracked is
  // one more than the table holds and lands in the overflow list. Only that
  // file is sealed under the real key: the others just carry their salts.
  uint8_t dummy_key[32];
  memset(dummy_key, 0xEE, sizeof dummy_key);
  for (int s = 0; s < T10_KEY_CACHE_TABLE; ++s) {
    uint8_t salt[16];
    // The first byte is s * 17 modulo 256, which differs for every s in the table, so all salts
    // are distinct. Their bytes also count upwards, so none can equal the constant salt used for
    // the Fracked file.
    for (int i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(s * 17 + i);
    std::vector<uint8_t> b = seal_type10(1000 + s, dummy_key, salt);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the load reads it.
    std::ofstream(wallet_ + "/Bank/" + std::to_string(1000 + s) + ".bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  uint8_t last_salt[16];
  memset(last_salt, 0xF0, sizeof last_salt);
  put_coins(last_salt, WALLET_FOLDER_FRACKED, 2000, 1);

  // Reachable nodes would also break the setup: the Bank coins are sealed under the dummy key, so
  // the first vote would reject the right password and drop every key.
  g_nodes_reachable = false;  // CANDIDATE is enough to look keys up
  uint64_t before = t10_session_test_derive_count();
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  ASSERT_EQ(result.state, T10_CANDIDATE);
  EXPECT_EQ(t10_session_test_derive_count() - before, uint64_t{T10_KEY_CACHE_TABLE} + 1);

  CoinRecord coin;
  ASSERT_EQ(test_read_coin((wallet_ + "/Fracked/2000.bin").c_str(), &coin), RESULT_SUCCESS);
  uint8_t an[COIN_NODE_COUNT][COIN_AN_SIZE];
  expected_an(coin.serial_number, an);
  EXPECT_EQ(memcmp(an, coin.an, sizeof an), 0);
  uint8_t key[32];
  EXPECT_EQ(t10_key_for_salt(last_salt, key), RESULT_SUCCESS);
  t10_logout();
  EXPECT_EQ(t10_key_for_salt(last_salt, key), RESULT_LOCKED);
}

TEST_F(T10Session, LogoutBetweenCaptureAndCommitFailsTheWrite) {
  unlock_confirmed();
  T10Authority token;
  ASSERT_EQ(t10_authority_capture(&token), RESULT_SUCCESS);
  ASSERT_TRUE(t10_authority_check(&token));
  t10_logout();
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_authority_check(&token));
  // A token that was valid but went stale gives RESULT_CANCELLED, while a null or wiped one gives
  // RESULT_INVALID_PARAM, as checked at the end. None of these refusals enters the fence, so no
  // leave follows.
  EXPECT_EQ(t10_commit_fence_enter(&token), RESULT_CANCELLED);
  EXPECT_EQ(wallet_gate_enter_shared(&token), RESULT_CANCELLED);
  // A later unlock does not bring the old token back.
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  ASSERT_EQ(result.state, T10_CONFIRMED);
  // The state is CONFIRMED again and the password is the same, but the generation has moved on
  // since the capture, and the token must match it exactly.
  EXPECT_FALSE(t10_authority_check(&token));
  EXPECT_EQ(t10_commit_fence_enter(nullptr), RESULT_INVALID_PARAM);
  t10_authority_wipe(&token);
  EXPECT_EQ(t10_commit_fence_enter(&token), RESULT_INVALID_PARAM);
}

TEST_F(T10Session, CommitFenceHoldsOffTransitions) {
  unlock_confirmed();
  T10Authority token;
  ASSERT_EQ(t10_authority_capture(&token), RESULT_SUCCESS);
  ASSERT_EQ(t10_commit_fence_enter(&token), RESULT_SUCCESS);
  // Inside the fence the writer's own session calls and nested gate entries
  // go through without waiting on itself.
  EXPECT_TRUE(t10_authority_is_valid(&token));
  EXPECT_EQ(t10_session_state(), T10_CONFIRMED);
  ASSERT_EQ(wallet_gate_enter_shared(nullptr), RESULT_SUCCESS);
  wallet_gate_leave();

  std::atomic<bool> logged_out{false};
  std::thread other([&]() {
    t10_logout();
    logged_out = true;
  });
  // Gives the other thread time to reach the session mutex. If it is scheduled late the check
  // below still passes, so a slow machine cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(logged_out.load());  // waits for the commit
  // The leave must come before the join: the logout waits for the session mutex this thread holds,
  // and joining first would deadlock.
  t10_commit_fence_leave();
  other.join();
  EXPECT_TRUE(logged_out.load());
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_authority_check(&token));
  t10_commit_fence_leave();  // a stray leave does nothing
}

TEST_F(T10Session, LogoutDuringDerivationCancelsTheLoad) {
  uint8_t salts[2][16];
  memset(salts[0], 0x51, 16);
  memset(salts[1], 0x52, 16);
  put_coins(salts[0], WALLET_FOLDER_BANK, 100, 1);
  put_coins(salts[1], WALLET_FOLDER_FRACKED, 200, 1);
  g_logout_while_reading_salts = true;  // fires after the primary key was derived
  T10LoadResult result{};
  EXPECT_EQ(t10_load_password(kPassword, &result), RESULT_CANCELLED);
  EXPECT_EQ(result.state, T10_NO_KEY);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_key_is_held());
  uint8_t key[32];
  // The key for this salt had already been derived when the logout came; the cancelled load must
  // not leave it findable.
  EXPECT_EQ(t10_key_for_salt(salts[0], key), RESULT_LOCKED);
}

TEST_F(T10Session, FailedLoadEndsAConfirmedSession) {
  unlock_confirmed();
  // The new load fails on its scan, before any key is tested, and still the earlier CONFIRMED
  // session does not survive it.
  g_scan_incomplete = true;
  T10LoadResult result{};
  EXPECT_EQ(t10_load_password(kPassword, &result), RESULT_ERROR);
  EXPECT_EQ(result.state, T10_NO_KEY);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_key_is_held());
}

TEST_F(T10Session, CorruptEncryptedFilesOnlyAreRefused) {
  // 1 + 610 = 611 bytes, one short of a Type 10 file, so the scan counts it as corrupt. Treating
  // such a wallet as plaintext would offer a fresh first key beside files sealed under another
  // one.
  std::ofstream(wallet_ + "/Bank/bad.bin", std::ios::binary) << std::string(1, '\x0A') + std::string(610, 'x');
  T10LoadResult result{};
  EXPECT_EQ(t10_load_password(kPassword, &result), RESULT_CORRUPT_FILE);
  EXPECT_EQ(result.state, T10_NO_KEY);
  EXPECT_FALSE(t10_session_is_establishing_ready());
}

TEST_F(T10Session, PasswordBounds) {
  T10LoadResult result{};
  EXPECT_EQ(t10_load_password(nullptr, &result), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_load_password("", &result), RESULT_INVALID_PARAM);
  std::string too_long(T10_PASSWORD_MAX + 1, 'p');
  EXPECT_EQ(t10_load_password(too_long.c_str(), &result), RESULT_INVALID_PARAM);
  std::string longest(T10_PASSWORD_MAX, 'p');
  EXPECT_EQ(t10_load_password(longest.c_str(), &result), RESULT_SUCCESS);  // plaintext wallet: key made ready
  EXPECT_TRUE(t10_session_is_establishing_ready());
}

TEST_F(T10Session, UnlockWipesTheCallersPassword) {
  unlock_confirmed();
  t10_logout();
  char password[sizeof kPassword];
  memcpy(password, kPassword, sizeof password);
  T10LoadResult result{};
  ASSERT_EQ(t10_unlock_with_password(password, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_CONFIRMED);
  // Covers the whole array of 29 bytes, the 28 characters and the terminator.
  for (char c : password) EXPECT_EQ(c, '\0');
}

TEST_F(T10Session, FirstEncryptionEstablishesThenConfirms) {
  put_plain("plain.bin");
  T10LoadResult result{};
  ASSERT_EQ(t10_load_password(kPassword, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.state, T10_NO_KEY);
  EXPECT_TRUE(t10_session_is_establishing_ready());
  // The ready key waits apart from the key holder until t10_begin_establish, so readers and
  // writers cannot pick it up yet.
  EXPECT_FALSE(t10_key_is_held());
  // Plaintext wallet without a confirmed key: plain writes still allowed.
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);

  ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
  EXPECT_EQ(t10_session_state(), T10_ESTABLISHING);
  EXPECT_EQ(t10_begin_establish(), RESULT_INVALID_PARAM);  // not NO_KEY any more
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);           // only token holders write now
  T10Authority token;
  ASSERT_EQ(t10_authority_capture(&token), RESULT_SUCCESS);
  EXPECT_NE(token.op_id, 0u);
  EXPECT_TRUE(t10_authority_check(&token));
  ASSERT_EQ(wallet_gate_enter_shared(&token), RESULT_SUCCESS);
  wallet_gate_leave();

  // The bulk encryption would now seal the wallet with the token's key.
  put_coins(token.salt, WALLET_FOLDER_BANK, 100, 1);
  ASSERT_EQ(t10_confirm_established(&token), RESULT_SUCCESS);
  EXPECT_EQ(t10_session_state(), T10_CONFIRMED);
  EXPECT_FALSE(t10_authority_check(&token));  // generation moved
  EXPECT_TRUE(t10_encrypted_cache_is_valid());
  EXPECT_TRUE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(t10_confirm_established(&token), RESULT_CANCELLED);
}

TEST_F(T10Session, RollbackWithAnOlderTokenLeavesTheNewerEstablishment) {
  put_plain("plain.bin");
  ASSERT_EQ(t10_load_password(kPassword, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
  T10Authority first;
  ASSERT_EQ(t10_authority_capture(&first), RESULT_SUCCESS);
  ASSERT_EQ(t10_rollback_establish(&first), RESULT_SUCCESS);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_key_is_held());
  EXPECT_TRUE(t10_session_is_establishing_ready());  // the ready key stays

  ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
  T10Authority second;
  ASSERT_EQ(t10_authority_capture(&second), RESULT_SUCCESS);
  EXPECT_NE(second.op_id, first.op_id);
  // Both tokens hold the same key, so only the generation and the op id can tell them apart. That
  // is what makes the late rollback of `first` fail without disturbing `second`.
  EXPECT_EQ(memcmp(second.key, first.key, 32), 0);  // same ready key
  EXPECT_EQ(t10_rollback_establish(&first), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(t10_session_state(), T10_ESTABLISHING);
  EXPECT_TRUE(t10_authority_check(&second));
  EXPECT_EQ(t10_rollback_establish(nullptr), RESULT_INVALID_PARAM);
  ASSERT_EQ(t10_confirm_established(&second), RESULT_SUCCESS);
}

TEST_F(T10Session, EstablishRefusals) {
  EXPECT_EQ(t10_begin_establish(), RESULT_LOCKED);  // no ready key
  put_plain("plain.bin");
  ASSERT_EQ(t10_load_password(kPassword, nullptr), RESULT_SUCCESS);
  // Encrypted files appeared meanwhile.
  uint8_t salt[16];
  memset(salt, 0x61, 16);
  put_coins(salt, WALLET_FOLDER_FRACKED, 500, 1);
  // The load saw only plaintext, so this refusal shows that begin looks at the wallets again
  // instead of relying on the earlier scan.
  EXPECT_EQ(t10_begin_establish(), RESULT_INVALID_PARAM);
  g_scan_incomplete = true;
  EXPECT_EQ(t10_begin_establish(), RESULT_ERROR);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
}

TEST_F(T10Session, OpIdWrapsPastZero) {
  put_plain("plain.bin");
  ASSERT_EQ(t10_load_password(kPassword, nullptr), RESULT_SUCCESS);
  t10_session_test_set_next_op_id(UINT64_MAX);
  T10Authority token;
  // After UINT64_MAX the counter would wrap to 0, which means "no establishment" in a token, so
  // the next id is 1. Rollback keeps the ready key, so each round can begin again without loading
  // the password.
  for (uint64_t expected : {UINT64_MAX, uint64_t{1}, uint64_t{2}}) {
    ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
    ASSERT_EQ(t10_authority_capture(&token), RESULT_SUCCESS);
    EXPECT_EQ(token.op_id, expected);
    ASSERT_EQ(t10_rollback_establish(&token), RESULT_SUCCESS);
  }
}

TEST_F(T10Session, LeavingEncryption) {
  unlock_confirmed();
  EXPECT_EQ(t10_salt_count(), 1);
  // The bulk decryption replaced every Type 10 file.
  std::filesystem::remove(wallet_ + "/Bank/100.bin");
  put_plain("100.bin");
  uint64_t before = t10_session_generation();
  t10_after_full_decrypt();
  EXPECT_GT(t10_session_generation(), before);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
  EXPECT_FALSE(t10_key_is_held());
  EXPECT_EQ(t10_salt_count(), 0);
  EXPECT_TRUE(t10_encrypted_cache_is_valid());
  EXPECT_FALSE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(wallet_gate_check(), RESULT_SUCCESS);
}

TEST_F(T10Session, EncryptedFilesCacheFailsClosed) {
  EXPECT_FALSE(t10_encrypted_cache_is_valid());
  EXPECT_TRUE(t10_wallet_has_encrypted_files());  // unknown counts as yes
  T10ScanResult scan{};
  scan.complete = false;
  t10_encrypted_cache_store(&scan);
  EXPECT_FALSE(t10_encrypted_cache_is_valid());
  scan.complete = true;
  scan.salt_count = 2;
  // An artificial mix, no Type 10 file but two salts, shows that the yes/no answer comes from the
  // file count and not from the salt count.
  scan.type10_count = 0;
  t10_encrypted_cache_store(&scan);
  EXPECT_TRUE(t10_encrypted_cache_is_valid());
  EXPECT_FALSE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(t10_salt_count(), 2);
  t10_encrypted_cache_invalidate();
  EXPECT_TRUE(t10_wallet_has_encrypted_files());

  // A scan that cannot see everything forces the answer to yes.
  g_scan_incomplete = true;
  EXPECT_EQ(t10_refresh_encrypted_cache(), RESULT_ERROR);
  // The cache is valid although the scan failed: the forced answer is "encrypted files exist", so
  // with no confirmed key the gate refuses plain writes.
  EXPECT_TRUE(t10_encrypted_cache_is_valid());
  EXPECT_TRUE(t10_wallet_has_encrypted_files());
  EXPECT_EQ(wallet_gate_check(), RESULT_LOCKED);
  t10_session_set_hooks(nullptr);
  EXPECT_EQ(t10_refresh_encrypted_cache(), RESULT_ERROR);
  EXPECT_TRUE(t10_wallet_has_encrypted_files());
}

TEST_F(T10Session, PostConfirmHookFirstInstallWins) {
  g_post_confirm_runs = 0;
  // A null installation must not use up the single slot, or count_post_confirm below would be
  // ignored.
  t10_set_post_confirm_hook(nullptr);
  t10_set_post_confirm_hook(count_post_confirm);
  t10_set_post_confirm_hook(other_post_confirm);
  t10_run_post_confirm_hook();
  EXPECT_EQ(g_post_confirm_runs, 0);  // not CONFIRMED
  unlock_confirmed();
  t10_run_post_confirm_hook();
  // Exactly 1: the explicit call ran the first hook, the second installation was ignored, and the
  // unlock itself did not run the hook.
  EXPECT_EQ(g_post_confirm_runs, 1);
}

}  // namespace
