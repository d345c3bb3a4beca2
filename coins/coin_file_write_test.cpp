// Coin file writers against a real registered wallet, the real wallet write
// gate and the real encryption session.
#include "coins/coin_file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "coins/coin_file_test_support.h"

namespace {

using namespace coin_test;

class CoinWrite : public WalletFixture {
 protected:
  ino_t inode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  int leftovers() {
    return count_files_containing(folder(WALLET_FOLDER_BANK), ".tmp") +
           count_files_containing(folder(WALLET_FOLDER_BANK), ".publish");
  }
};

// The destination a before-commit hook changes, and how.
std::string g_target;
Bytes g_replacement;
void replace_target(const char*) { test_write_file(g_target, g_replacement); }
void create_target(const char*) { test_write_file(g_target, g_replacement); }
void logout_now(const char*) { t10_logout(); }

// Changes one node's status so the record differs from what is on disk.
void bump(CoinRecord& coin, int node) {
  coin.node_status[node] = static_cast<uint8_t>((coin.node_status[node] + 1) % 16);
}

// ---------------------------------------------------------------------------
// Plaintext

TEST_F(CoinWrite, PlaintextWriteReplaceAndUnchanged) {
  const std::string path = bank("1 Tavisk #7.bin");
  CoinRecord coin = make_coin(7);
  ASSERT_EQ(coin_file_save(path.c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), tkv3(coin));

  // The same coin again: the file is left as it is.
  ino_t before = inode(path);
  ASSERT_EQ(coin_file_save(path.c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(inode(path), before);

  // A changed coin replaces it.
  bump(coin, 4);
  ASSERT_EQ(coin_file_save(path.c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), tkv3(coin));
  EXPECT_NE(inode(path), before);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(leftovers(), 0);

  CoinRecord invalid = coin;
  invalid.serial_number = 0;
  EXPECT_EQ(coin_file_save(path.c_str(), &invalid), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_file_save(nullptr, &coin), RESULT_INVALID_PARAM);
}

TEST_F(CoinWrite, DestinationChangedBeforeCommitIsNeverOverwritten) {
  const std::string path = bank("1 Tavisk #8.bin");
  CoinRecord old_coin = make_coin(8);
  ASSERT_EQ(coin_file_save(path.c_str(), &old_coin), RESULT_SUCCESS);

  // Another writer replaces the file between our read and our rename.
  g_target = path;
  g_replacement = tkv3(make_coin(8, 1));
  coin_file_test_set_before_commit(replace_target);
  CoinRecord new_coin = make_coin(8);
  bump(new_coin, 0);
  EXPECT_EQ(coin_file_save(path.c_str(), &new_coin), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(path), g_replacement);

  // A file that appears where we meant to create one.
  const std::string fresh = bank("1 Tavisk #9.bin");
  g_target = fresh;
  g_replacement = tkv3(make_coin(9, 1));
  coin_file_test_set_before_commit(create_target);
  CoinRecord coin9 = make_coin(9);
  EXPECT_EQ(coin_file_save(fresh.c_str(), &coin9), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(fresh), g_replacement);

  // The multi-coin writer likewise.
  const std::string multi = bank("2 Tavisk.bin");
  std::vector<CoinRecord> coins = {make_coin(10), make_coin(11)};
  g_target = multi;
  g_replacement = {1, 2, 3};
  EXPECT_EQ(coin_file_save_multi(multi.c_str(), coins.data(), coins.size()), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(multi), g_replacement);
  coin_file_test_set_before_commit(nullptr);
  EXPECT_EQ(leftovers(), 0);
}

// The batch writer reads each existing destination once for both questions:
// does it hold the coin already (left alone), and what must it still hold
// at the rename (anything else meanwhile is never overwritten).
TEST_F(CoinWrite, BatchWriterKeepsReplacesOrRefusesEachDestination) {
  struct Case {
    const char* what;
    Bytes on_disk;        // empty: no file
    bool changed_meanwhile;
    CoreResult expected;
    bool same_inode;      // the file there was left as it was
  };
  const CoinRecord coin = make_coin(40);
  CoinRecord other = coin;
  bump(other, 3);
  const Case cases[] = {
      {"absent", {}, false, RESULT_SUCCESS, false},
      {"holds this coin", tkv3(coin), false, RESULT_SUCCESS, true},
      {"holds other numbers", tkv3(other), false, RESULT_SUCCESS, false},
      {"not a coin file", {1, 2, 3}, false, RESULT_SUCCESS, false},
      {"replaced before the rename", tkv3(other), true, RESULT_BUSY, false},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = bank("1 Tavisk #" + std::to_string(40 + n++) + ".bin");
    if (!c.on_disk.empty()) test_write_file(path, c.on_disk);
    const ino_t before = inode(path);
    g_target = path;
    g_replacement = tkv3(make_coin(40, 1));
    coin_file_test_set_before_commit(c.changed_meanwhile ? replace_target : nullptr);
    const char* paths[] = {path.c_str()};
    CoreResult result = RESULT_ERROR;
    ASSERT_EQ(coin_file_write_batch(paths, &coin, 1, &result), RESULT_SUCCESS);
    coin_file_test_set_before_commit(nullptr);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(test_read_bytes(path), c.changed_meanwhile ? g_replacement : tkv3(coin));
    if (c.same_inode) {
      EXPECT_EQ(inode(path), before);
    }
  }
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(CoinWrite, PlaintextTokenWriter) {
  const std::string path = bank("1 Tavisk #20.bin");
  CoinRecord coin = make_coin(20);
  // Without a token it only creates.
  ASSERT_EQ(coin_file_save_plaintext_tok(path.c_str(), &coin, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), tkv3(coin));
  EXPECT_EQ(coin_file_save_plaintext_tok(path.c_str(), &coin, nullptr), RESULT_SUCCESS);  // holds it already
  CoinRecord changed = coin;
  bump(changed, 1);
  {
    LogCapture log;
    EXPECT_EQ(coin_file_save_plaintext_tok(path.c_str(), &changed, nullptr), RESULT_BUSY);
    EXPECT_TRUE(log.contains("destination exists without exact-original-bytes token"));
  }

  // With the token of the bytes on disk it replaces them; a stale one does not.
  ExactBytesToken token;
  ASSERT_EQ(coin_file_token_from_file(path.c_str(), &token), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_replace_plaintext_tok(path.c_str(), &changed, nullptr, &token), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), tkv3(changed));
  EXPECT_EQ(coin_file_replace_plaintext_tok(path.c_str(), &coin, nullptr, &token), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(path), tkv3(changed));

  ExactBytesToken empty;
  ASSERT_EQ(coin_file_token_from_bytes("", 0, &empty), RESULT_SUCCESS);
  EXPECT_EQ(coin_file_replace_plaintext_tok(path.c_str(), &coin, nullptr, &empty), RESULT_BUSY);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(CoinWrite, SaveToFolderNames) {
  CoinRecord coin = make_coin(7, 0);
  ASSERT_EQ(coin_file_save_to_folder(folder(WALLET_FOLDER_BANK).c_str(), &coin, 1, nullptr), RESULT_SUCCESS);
  EXPECT_TRUE(exists(bank("1 Tavisk #7.bin")));

  std::vector<CoinRecord> coins = {make_coin(1, 0), make_coin(2, 0), make_coin(3, 1)};
  ASSERT_EQ(coin_file_save_to_folder(folder(WALLET_FOLDER_BANK).c_str(), coins.data(), 3, "gift"), RESULT_SUCCESS);
  CoinRecord* read = nullptr;
  size_t count = 0;
  ASSERT_EQ(coin_file_read_multi(bank("12 Tavisk 'gift'.bin").c_str(), &read, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 3u);
  coin_records_free(read);

  // Outside the state folders the name gets a random suffix.
  const std::string vault = folder(WALLET_FOLDER_VAULT);
  ASSERT_EQ(coin_file_save_to_folder(vault.c_str(), &coin, 1, nullptr), RESULT_SUCCESS);
  int matched = 0;
  for (const auto& e : std::filesystem::directory_iterator(vault))
    if (std::regex_match(e.path().filename().string(), std::regex("1 Tavisk #7 [0-9a-f]{8}\\.bin"))) ++matched;
  EXPECT_EQ(matched, 1);
}

// ---------------------------------------------------------------------------
// Type 10

TEST_F(CoinWrite, EncryptedWalletWritesType10UnderConfirmedSession) {
  const CoinRecord first = make_coin(100);
  confirm_session("correct horse", first, "1 Tavisk #100.bin");

  const std::string path = bank("1 Tavisk #101.bin");
  CoinRecord coin = make_coin(101);
  coin.carried_value = 0x123456;
  ASSERT_EQ(coin_file_save(path.c_str(), &coin), RESULT_SUCCESS);
  const Bytes written = test_read_bytes(path);
  ASSERT_EQ(written.size(), 612u);
  EXPECT_EQ(written[0], 0x0A);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Read back (the atomic writer drew its own nonce).
  CoinRecord back;
  ASSERT_EQ(coin_file_read(path.c_str(), &back), RESULT_SUCCESS);
  EXPECT_TRUE(coin_record_same_stored(&back, &coin));

  // The same coin again: untouched (a rewrite would carry a new nonce).
  ASSERT_EQ(coin_file_save(path.c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(path), written);

  // A plaintext straggler is replaced by its Type 10 form.
  const std::string straggler = bank("1 Tavisk #102.bin");
  CoinRecord plain = make_coin(102);
  test_write_file(straggler, tkv3(plain));
  ASSERT_EQ(coin_file_save(straggler.c_str(), &plain), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(straggler).size(), 612u);

  // Plaintext mode writes plaintext whatever the wallets hold.
  const std::string export_path = dir_ + "/exported.bin";
  coin_write_plaintext_mode_begin();
  EXPECT_TRUE(coin_write_plaintext_mode_is_on());
  ASSERT_EQ(coin_file_write_atomic(export_path.c_str(), &plain), RESULT_SUCCESS);
  coin_write_plaintext_mode_end();
  EXPECT_FALSE(coin_write_plaintext_mode_is_on());
  EXPECT_EQ(test_read_bytes(export_path), tkv3(plain));

  // Too large a carried value is refused before anything is written.
  CoinRecord too_big = make_coin(103);
  too_big.carried_value = 0x1000000;
  EXPECT_EQ(coin_file_save(bank("x.bin").c_str(), &too_big), RESULT_INVALID_PARAM);
  EXPECT_FALSE(exists(bank("x.bin")));
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(CoinWrite, LogoutBetweenCaptureAndCommitFailsTheWrite) {
  confirm_session("pw", make_coin(200), "1 Tavisk #200.bin");

  // Through the deciding writer: the logout lands after it captured its
  // authority and wrote its temporary file.
  const std::string created = bank("1 Tavisk #201.bin");
  CoinRecord coin = make_coin(201);
  coin_file_test_set_before_commit(logout_now);
  {
    LogCapture log;
    EXPECT_EQ(coin_file_save(created.c_str(), &coin), RESULT_CANCELLED);
    EXPECT_TRUE(log.contains("authority invalidated at commit fence"));
  }
  coin_file_test_set_before_commit(nullptr);
  EXPECT_FALSE(exists(created));
  EXPECT_EQ(leftovers(), 0);
  EXPECT_EQ(t10_session_state(), T10_NO_KEY);
}

TEST_F(CoinWrite, StaleAuthorityAndLockedSessionWriteNothing) {
  const std::string existing = bank("1 Tavisk #300.bin");
  confirm_session("pw", make_coin(300), "1 Tavisk #300.bin");
  const Bytes before = test_read_bytes(existing);

  T10Authority auth;
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  t10_logout();
  CoinRecord coin = make_coin(300);
  bump(coin, 2);
  // The gate refuses the stale token.
  EXPECT_EQ(coin_file_save_type10(existing.c_str(), &coin, auth.key, auth.salt, &auth, nullptr), RESULT_CANCELLED);
  // Written directly (a caller that holds the gate): the fence refuses.
  ASSERT_EQ(wallet_gate_enter_exclusive_unchecked(), RESULT_SUCCESS);
  EXPECT_EQ(coin_file_write_type10_atomic(existing.c_str(), &coin, auth.key, auth.salt, &auth, nullptr),
            RESULT_CANCELLED);
  // Without an authority there is none to capture in NO_KEY.
  EXPECT_EQ(coin_file_write_type10_atomic(existing.c_str(), &coin, auth.key, auth.salt, nullptr, nullptr),
            RESULT_LOCKED);
  // The deciding writer: encrypted wallet, session not confirmed.
  EXPECT_EQ(coin_file_write_atomic(bank("1 Tavisk #301.bin").c_str(), &coin), RESULT_LOCKED);
  wallet_gate_leave();
  t10_authority_wipe(&auth);

  EXPECT_EQ(coin_file_save(bank("1 Tavisk #301.bin").c_str(), &coin), RESULT_LOCKED);
  EXPECT_EQ(test_read_bytes(existing), before);
  EXPECT_FALSE(exists(bank("1 Tavisk #301.bin")));
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(CoinWrite, Type10ReplaceRules) {
  confirm_session("pw", make_coin(400), "1 Tavisk #400.bin");
  T10Authority auth;
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);

  // Reserved bytes of the file being replaced survive the rewrite.
  const std::string path = bank("1 Tavisk #401.bin");
  CoinRecord coin = make_coin(401);
  Bytes old(612);
  ASSERT_EQ(coin_type10_seal(old.data(), &coin, auth.key, auth.salt, golden_nonce(), golden_carried()), RESULT_SUCCESS);
  test_write_file(path, old);
  CoinRecord changed = coin;
  bump(changed, 9);
  ASSERT_EQ(coin_file_save_type10(path.c_str(), &changed, auth.key, auth.salt, &auth, nullptr), RESULT_SUCCESS);
  Bytes now = test_read_bytes(path);
  EXPECT_TRUE(std::equal(now.begin() + 10, now.begin() + 16, golden_carried()));
  EXPECT_EQ(now[207], 0x77);
  EXPECT_NE(memcmp(now.data() + 195, golden_nonce(), 12), 0);

  // Unchanged coin: 22 from the Type 10 writer, nothing written.
  EXPECT_EQ(coin_file_save_type10(path.c_str(), &changed, auth.key, auth.salt, &auth, nullptr), RESULT_NO_CHANGE);
  EXPECT_EQ(test_read_bytes(path), now);

  // A file sealed under another salt is not replaced.
  const std::string foreign = bank("1 Tavisk #402.bin");
  uint8_t other_salt[16];
  memset(other_salt, 0x5C, sizeof other_salt);
  test_write_file(foreign, seal(make_coin(402), auth.key, other_salt));
  const Bytes foreign_before = test_read_bytes(foreign);
  CoinRecord coin402 = make_coin(402);
  EXPECT_EQ(coin_file_save_type10(foreign.c_str(), &coin402, auth.key, auth.salt, &auth, nullptr),
            RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(test_read_bytes(foreign), foreign_before);

  // With a token: the destination must hold exactly those bytes.
  ExactBytesToken stale;
  ASSERT_EQ(coin_file_token_from_bytes(old.data(), old.size(), &stale), RESULT_SUCCESS);
  bump(changed, 10);
  EXPECT_EQ(coin_file_save_type10(path.c_str(), &changed, auth.key, auth.salt, &auth, &stale), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(path), now);
  ExactBytesToken current;
  ASSERT_EQ(coin_file_token_from_file(path.c_str(), &current), RESULT_SUCCESS);
  EXPECT_EQ(coin_file_save_type10(path.c_str(), &changed, auth.key, auth.salt, &auth, &current), RESULT_SUCCESS);
  EXPECT_EQ(coin_file_save_type10(bank("absent.bin").c_str(), &changed, auth.key, auth.salt, &auth, &current),
            RESULT_BUSY);

  // A Type 10 file replaced by another writer meanwhile: 16, theirs stays.
  g_target = path;
  g_replacement = seal(make_coin(401, 3), auth.key, auth.salt);
  coin_file_test_set_before_commit(replace_target);
  bump(changed, 11);
  EXPECT_EQ(coin_file_save_type10(path.c_str(), &changed, auth.key, auth.salt, &auth, nullptr), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(path), g_replacement);
  coin_file_test_set_before_commit(nullptr);

  t10_authority_wipe(&auth);
  EXPECT_EQ(leftovers(), 0);
}

TEST_F(CoinWrite, EstablishingWritesOnlyWithItsToken) {
  T10LoadResult load{};
  ASSERT_EQ(t10_load_password("pw", &load), RESULT_SUCCESS);
  ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
  CoinRecord coin = make_coin(500);
  // No token: the gate refuses while establishing.
  EXPECT_EQ(coin_file_save(bank("a.bin").c_str(), &coin), RESULT_LOCKED);
  T10Authority auth;
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  EXPECT_NE(auth.op_id, 0u);
  ASSERT_EQ(coin_file_save_type10(bank("a.bin").c_str(), &coin, auth.key, auth.salt, &auth, nullptr), RESULT_SUCCESS);
  // A plaintext rewrite with the establishing token (bulk decrypt's form).
  ExactBytesToken token;
  ASSERT_EQ(coin_file_token_from_file(bank("a.bin").c_str(), &token), RESULT_SUCCESS);
  ASSERT_EQ(coin_file_replace_plaintext_tok(bank("a.bin").c_str(), &coin, &auth, &token), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(bank("a.bin")), tkv3(coin));
  ASSERT_EQ(t10_rollback_establish(&auth), RESULT_SUCCESS);
  EXPECT_EQ(coin_file_save_plaintext_tok(bank("b.bin").c_str(), &coin, &auth), RESULT_CANCELLED);
  t10_authority_wipe(&auth);
}

}  // namespace
