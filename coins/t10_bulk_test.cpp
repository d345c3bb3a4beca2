// Bulk encryption and decryption over a real registered wallet with the real
// session: first encryption, re-encryption, removal of the password (and of
// the session check record with it), files changed under the writer, refusals
// (also while a recovery journal is pending), the authority lost mid-run and
// a run killed at a failpoint in a child process; on the simulated nodes,
// unlocks after a restart, also of wallets whose coins were all spent.
#include "coins/t10_bulk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "coins/coin_child_test_support.h"
#include "coins/coin_detect.h"
#include "coins/coin_export.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_test_support.h"
#include "coins/coin_net_test_support.h"
#include "coins/convert_recovery.h"
#include "coins/deposit.h"
#include "coins/locker_journal.h"
#include "coins/make_change.h"
#include "coins/session_check.h"
#include "core/coin_status.h"
#include "core/fs_durable.h"
#include "core/units.h"
#include "testing/process_test_support.h"

namespace {

using namespace coin_test;

// The nodes vote for the candidate key (the unlock after a restart).
CoreResult all_pass(const CoinRecord*, int, T10DetectReport* report) {
  memset(report, 0, sizeof *report);
  memset(report->node_status, 241, sizeof report->node_status);
  return RESULT_SUCCESS;
}

// Where a wallet keeps its session check record.
std::string check_record(const std::string& wallet) {
  std::string path;
  EXPECT_EQ(recovery_journal_path(wallet.c_str(), SESSION_CHECK_NAME, &path), RESULT_SUCCESS);
  return path;
}

struct Progress {
  std::vector<uint32_t> at;
  std::string user_data;
  bool logout_at_25 = false;
};

void on_progress(const char* user_data, const T10BulkCounts* counts, void* user) {
  auto* p = static_cast<Progress*>(user);
  p->at.push_back(counts->processed);
  p->user_data = user_data != nullptr ? user_data : "";
  if (p->logout_at_25 && counts->processed == 25) t10_logout();
}

class T10Bulk : public WalletFixture {
 protected:
  std::string in(int index, const std::string& name) const { return folder(index) + "/" + name; }

  // n plaintext coins into a folder; remembers their bytes by path.
  void fill(int index, uint32_t first_sn, int n) {
    for (int i = 0; i < n; ++i) {
      CoinRecord coin = make_coin(first_sn + i, static_cast<int8_t>(i % 3));
      char name[WALLET_FILE_NAME_SIZE];
      ASSERT_EQ(coin_file_name_for_coin(name, sizeof name, coin.denomination, coin.serial_number, nullptr),
                RESULT_SUCCESS);
      std::string path = in(index, name);
      test_write_file(path, tkv3(coin));
      originals_[path] = test_read_bytes(path);
      coins_[path] = coin;
    }
  }

  // A derived key for the plaintext wallet, then ESTABLISHING and its token
  // in `auth`.
  void establish(const char* password) {
    T10LoadResult load{};
    ASSERT_EQ(t10_load_password(password, &load), RESULT_SUCCESS);
    ASSERT_TRUE(t10_session_is_establishing_ready());
    ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
    ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
    ASSERT_NE(auth.op_id, 0u);
  }

  // The first encryption of every file, confirmed; `auth` is left wiped.
  void encrypt_all(const char* password) {
    establish(password);
    T10BulkCounts counts;
    ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
    ASSERT_EQ(t10_confirm_established(&auth), RESULT_SUCCESS);
    t10_authority_wipe(&auth);
  }

  // The restart after a crash: unlock with the password, the nodes agree;
  // the confirmed token in `auth`.
  void unlock(const char* password) {
    t10_set_detect_hash_provider(all_pass);
    T10LoadResult load{};
    ASSERT_EQ(t10_load_password(password, &load), RESULT_SUCCESS);
    ASSERT_EQ(load.state, T10_CONFIRMED);
    ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
    ASSERT_EQ(auth.op_id, 0u);
  }

  int count_kind(uint8_t first_byte) const {
    int n = 0;
    for (const auto& [path, bytes] : originals_) {
      Bytes now = test_read_bytes(path);
      if (!now.empty() && now[0] == first_byte) ++n;
    }
    return n;
  }

  // Every coin is still in its file, in one form or the other.
  void expect_every_coin_readable() const {
    for (const auto& [path, coin] : coins_) {
      CoinRecord read;
      ASSERT_EQ(coin_file_read(path.c_str(), &read), RESULT_SUCCESS) << path;
      EXPECT_TRUE(coin_record_same_stored(&read, &coin)) << path;
    }
  }

  void expect_plaintext_restored() const {
    for (const auto& [path, bytes] : originals_) EXPECT_EQ(test_read_bytes(path), bytes) << path;
  }

  T10Authority auth{};  // the run's authority
  std::map<std::string, Bytes> originals_;
  std::map<std::string, CoinRecord> coins_;
};

TEST_F(T10Bulk, EncryptThenDecryptGivesBackTheSameFiles) {
  fill(WALLET_FOLDER_BANK, 1000, 50);
  fill(WALLET_FOLDER_FRACKED, 2000, 10);
  establish("correct horse");

  Progress progress;
  T10BulkCounts counts;
  ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, "task-1", on_progress, &progress), RESULT_SUCCESS);
  EXPECT_EQ(counts.total, 60);
  EXPECT_EQ(counts.processed, 60u);
  EXPECT_EQ(counts.encrypted, 60u);
  EXPECT_EQ(counts.errors + counts.skipped + counts.already + counts.busy, 0u);
  EXPECT_EQ(progress.at, (std::vector<uint32_t>{25, 50}));
  EXPECT_EQ(progress.user_data, "task-1");
  EXPECT_EQ(count_kind(TYPE10_FILE_TYPE), 60);
  for (const auto& [path, bytes] : originals_) EXPECT_EQ(test_read_bytes(path).size(), 612u);
  ASSERT_EQ(t10_confirm_established(&auth), RESULT_SUCCESS);
  t10_authority_wipe(&auth);
  expect_every_coin_readable();

  // Every file opens with the session's key.
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  std::map<int, int> states;
  uint32_t visited = 0, errors = 9;
  bool truncated = true;
  auto count_state = [](const char*, int state, void* user) {
    ++(*static_cast<std::map<int, int>*>(user))[state];
    return 0;
  };
  ASSERT_EQ(t10_wallet_file_states(wallet_.c_str(), 0, count_state, &states, &visited, &truncated, &errors),
            RESULT_SUCCESS);
  EXPECT_EQ(visited, 60u);
  EXPECT_FALSE(truncated);
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(states[T10_FILE_READABLE], 60);

  // Again with the confirmed key: nothing left to do.
  ASSERT_EQ(t10_bulk_encrypt(wallet_.c_str(), &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(counts.already, 60u);
  EXPECT_EQ(counts.encrypted, 0u);

  // Removing the password.
  ASSERT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(counts.decrypted, 60u);
  EXPECT_EQ(counts.errors, 0u);
  t10_authority_wipe(&auth);
  t10_after_full_decrypt();
  expect_plaintext_restored();
  T10ScanResult scan;
  ASSERT_EQ(t10_scan_counts(&scan), RESULT_SUCCESS);
  EXPECT_EQ(scan.type10_count, 0u);
  EXPECT_EQ(scan.plaintext_count, 60u);
}

TEST_F(T10Bulk, MultiCoinAndOlderEncryptionStayPlaintext) {
  fill(WALLET_FOLDER_BANK, 100, 10);
  std::vector<CoinRecord> several = {make_coin(200), make_coin(201)};
  ASSERT_EQ(coin_file_write_multi(bank("2 Tavisk.bin").c_str(), several.data(), 2), RESULT_SUCCESS);
  Bytes multi = test_read_bytes(bank("2 Tavisk.bin"));
  Bytes interim = tkv3(make_coin(300));
  interim[5] = 1;
  test_write_file(in(WALLET_FOLDER_LIMBO, "1 Tavisk #300.bin"), interim);

  establish("pw");
  LogCapture log;
  T10BulkCounts counts;
  ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(counts.encrypted, 10u);
  EXPECT_EQ(counts.multi_coin, 1u);
  EXPECT_EQ(counts.skipped, 2u);
  EXPECT_EQ(counts.errors, 0u);
  EXPECT_EQ(counts.total, 12);
  EXPECT_EQ(test_read_bytes(bank("2 Tavisk.bin")), multi);
  EXPECT_EQ(test_read_bytes(in(WALLET_FOLDER_LIMBO, "1 Tavisk #300.bin")), interim);
  EXPECT_TRUE(log.contains("T10-BULK-ENCRYPT: skipping multi-coin "));
  t10_authority_wipe(&auth);
}

std::string g_changed_path;
void change_under_writer(const char* destination) {
  if (g_changed_path == destination) test_write_file(destination, tkv3(make_coin(4242)));
}

TEST_F(T10Bulk, FileChangedUnderTheWriterIsLeftAndStopsAfterItsFolder) {
  fill(WALLET_FOLDER_BANK, 10, 5);
  fill(WALLET_FOLDER_FRACKED, 20, 3);
  g_changed_path = originals_.begin()->first;  // a Bank file
  ASSERT_NE(g_changed_path.find("/Bank/"), std::string::npos);
  coin_file_test_set_before_commit(change_under_writer);
  establish("pw");
  T10BulkCounts counts;
  EXPECT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_ERROR);
  coin_file_test_set_before_commit(nullptr);
  EXPECT_EQ(counts.busy, 1u);
  EXPECT_EQ(counts.errors, 1u);
  EXPECT_EQ(counts.encrypted, 4u);
  EXPECT_EQ(counts.processed, 5u);  // Fracked was not reached
  EXPECT_EQ(test_read_bytes(g_changed_path), tkv3(make_coin(4242)));
  for (const auto& [path, bytes] : originals_) {
    if (path.find("/Fracked/") != std::string::npos) {
      EXPECT_EQ(test_read_bytes(path), bytes);
    }
  }
  t10_authority_wipe(&auth);
}

TEST_F(T10Bulk, Refusals) {
  fill(WALLET_FOLDER_BANK, 10, 3);
  T10BulkCounts counts;
  EXPECT_EQ(t10_bulk_encrypt(nullptr, nullptr, &counts, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  T10Authority empty{};
  EXPECT_EQ(t10_bulk_encrypt(nullptr, &empty, &counts, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);

  establish("pw");
  EXPECT_EQ(t10_bulk_encrypt(nullptr, &auth, nullptr, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  {
    LogCapture log;
    EXPECT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_LOCKED);
    EXPECT_TRUE(log.contains("T10-BULK-DECRYPT: refused — requires CONFIRMED authority (state=2 op_id="));
  }
  // A Type 10 file of another key in the middle of a first encryption.
  uint8_t other_salt[16];
  memset(other_salt, 0x33, sizeof other_salt);
  test_write_file(in(WALLET_FOLDER_FRACKED, "1 Tavisk #77.bin"), seal(make_coin(77), golden_key(), other_salt));
  {
    LogCapture log;
    EXPECT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_ERROR);
    EXPECT_EQ(counts.errors, 1u);
    EXPECT_EQ(counts.encrypted, 3u);  // Bank comes first
    EXPECT_TRUE(log.contains("T10-BULK-ENCRYPT: Type 10 encountered mid-ESTABLISHING — aborting: "));
  }
  ASSERT_EQ(t10_rollback_establish(&auth), RESULT_SUCCESS);
  // A token of a session that moved on.
  EXPECT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_CANCELLED);
  EXPECT_EQ(t10_bulk_encrypt_folder(wallet_.c_str(), 99, &auth, &counts, nullptr, nullptr, nullptr),
            RESULT_INVALID_PARAM);
  t10_authority_wipe(&auth);

  int state = -1;
  EXPECT_EQ(t10_file_state(nullptr, &state), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_file_state((dir_ + "/missing.bin").c_str(), &state), RESULT_FILE_ERROR);
  EXPECT_EQ(t10_wallet_file_states(
                nullptr, 0, [](const char*, int, void*) { return 0; }, nullptr, nullptr, nullptr, nullptr),
            RESULT_INVALID_PARAM);
}

TEST_F(T10Bulk, APendingRecoveryJournalHoldsBackBothDirections) {
  fill(WALLET_FOLDER_BANK, 10, 3);
  T10ScanResult scan;
  ASSERT_EQ(t10_scan_counts(&scan), RESULT_SUCCESS);
  const uint8_t payload[4] = {1, 2, 3, 4};
  const std::string journal = recovery_journal_new_name(MAKE_CHANGE_JOURNAL_EXTENSION);
  ASSERT_EQ(recovery_journal_write(wallet_.c_str(), journal.c_str(), payload, sizeof payload), RESULT_SUCCESS);

  establish("pw");
  T10BulkCounts counts;
  {
    LogCapture log;
    EXPECT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_RECOVERY_PENDING);
    EXPECT_EQ(t10_bulk_encrypt_folder(wallet_.c_str(), WALLET_FOLDER_BANK, &auth, &counts, nullptr, nullptr, nullptr),
              RESULT_RECOVERY_PENDING);
    EXPECT_TRUE(log.contains("T10-BULK-ENCRYPT: refused — 1 recovery journal(s) pending"));
  }
  EXPECT_EQ(count_kind(TYPE10_FILE_TYPE), 0);

  // Finished: the encryption runs; a new journal then holds back decryption.
  ASSERT_EQ(recovery_journal_remove(wallet_.c_str(), journal.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(t10_confirm_established(&auth), RESULT_SUCCESS);
  t10_authority_wipe(&auth);
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  ASSERT_EQ(recovery_journal_write(wallet_.c_str(), journal.c_str(), payload, sizeof payload), RESULT_SUCCESS);
  {
    LogCapture log;
    EXPECT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_RECOVERY_PENDING);
    EXPECT_TRUE(log.contains("T10-BULK-DECRYPT: refused — 1 recovery journal(s) pending"));
  }
  EXPECT_EQ(t10_bulk_decrypt_folder(wallet_.c_str(), WALLET_FOLDER_BANK, &auth, &counts, nullptr, nullptr, nullptr),
            RESULT_RECOVERY_PENDING);
  EXPECT_EQ(count_kind(TYPE10_FILE_TYPE), 3);
  ASSERT_EQ(recovery_journal_remove(wallet_.c_str(), journal.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(counts.decrypted, 3u);
  t10_authority_wipe(&auth);
}

TEST_F(T10Bulk, LogoutEndsTheRunAfterTheCurrentFile) {
  fill(WALLET_FOLDER_BANK, 500, 40);
  establish("pw");
  Progress progress;
  progress.logout_at_25 = true;
  T10BulkCounts counts;
  EXPECT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, on_progress, &progress), RESULT_CANCELLED);
  EXPECT_EQ(counts.processed, 25u);
  EXPECT_EQ(counts.encrypted, 24u);
  EXPECT_EQ(count_kind(TYPE10_FILE_TYPE), 24);
  EXPECT_EQ(count_kind(TKV3_FILE_TYPE), 16);
  t10_authority_wipe(&auth);
}

TEST_F(T10Bulk, FolderFormsAndFileStates) {
  fill(WALLET_FOLDER_BANK, 10, 2);
  fill(WALLET_FOLDER_LIMBO, 20, 3);
  establish("pw");
  T10BulkCounts counts;
  ASSERT_EQ(t10_bulk_encrypt_folder(wallet_.c_str(), WALLET_FOLDER_LIMBO, &auth, &counts, nullptr, nullptr, nullptr),
            RESULT_SUCCESS);
  EXPECT_EQ(counts.total, 3);
  EXPECT_EQ(counts.encrypted, 3u);
  int32_t total = 0;
  ASSERT_EQ(t10_count_wallet_files(nullptr, &total), RESULT_SUCCESS);
  EXPECT_EQ(total, 5);
  EXPECT_EQ(t10_count_wallet_files(nullptr, nullptr), RESULT_INVALID_PARAM);

  uint8_t other_salt[16];
  memset(other_salt, 0x44, sizeof other_salt);
  test_write_file(bank("other.bin"), seal(make_coin(30), golden_key(), other_salt));
  Bytes broken = seal(make_coin(31), auth.key, auth.salt);
  broken[100] ^= 1;  // CRC no longer matches
  test_write_file(bank("broken.bin"), broken);
  test_write_file(bank("short.bin"), Bytes(611, TYPE10_FILE_TYPE));
  struct Case {
    std::string path;
    int state;
  } cases[] = {
      {originals_.begin()->first, T10_FILE_NOT_TYPE10},
      {bank("other.bin"), T10_FILE_OTHER_SALT},
      {bank("broken.bin"), T10_FILE_CORRUPT},
      {bank("short.bin"), T10_FILE_NOT_TYPE10},
  };
  for (const Case& c : cases) {
    int state = -1;
    ASSERT_EQ(t10_file_state(c.path.c_str(), &state), RESULT_SUCCESS) << c.path;
    EXPECT_EQ(state, c.state) << c.path;
  }
  for (const auto& [path, bytes] : originals_) {
    if (path.find("/Limbo/") == std::string::npos) continue;
    int state = -1;
    ASSERT_EQ(t10_file_state(path.c_str(), &state), RESULT_SUCCESS);
    EXPECT_EQ(state, T10_FILE_READABLE);
  }
  // Without a key a Type 10 file is locked.
  t10_logout();
  int state = -1;
  std::string limbo_file;
  for (const auto& [path, bytes] : originals_)
    if (path.find("/Limbo/") != std::string::npos) limbo_file = path;
  ASSERT_EQ(t10_file_state(limbo_file.c_str(), &state), RESULT_SUCCESS);
  EXPECT_EQ(state, T10_FILE_LOCKED);

  // The walk stops at the limit.
  uint32_t visited = 0, errors = 0;
  bool truncated = false;
  ASSERT_EQ(t10_wallet_file_states(
                wallet_.c_str(), 4, [](const char*, int, void*) { return 0; }, nullptr, &visited, &truncated, &errors),
            RESULT_SUCCESS);
  EXPECT_EQ(visited, 4u);
  EXPECT_TRUE(truncated);
  t10_authority_wipe(&auth);
}

// Removing the password removes the wallet's check record once no Type 10
// file (valid or damaged) is left, so after a restart the wallet is a
// plaintext one again; a decryption that leaves one keeps the record.
TEST_F(T10Bulk, AFullDecryptionRemovesTheCheckRecord) {
  fill(WALLET_FOLDER_BANK, 600, 3);
  encrypt_all("pw");
  session_check_write_all();  // as the start does once confirmed
  const std::string record = check_record(wallet_);
  ASSERT_TRUE(exists(record));

  const std::string damaged = in(WALLET_FOLDER_FRACKED, "1 Tavisk #700.bin");
  test_write_file(damaged, Bytes(611, TYPE10_FILE_TYPE));
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  T10BulkCounts counts;
  t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr);
  EXPECT_EQ(count_kind(TKV3_FILE_TYPE), 3);
  EXPECT_TRUE(exists(record));

  std::filesystem::remove(damaged);
  ASSERT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_FALSE(exists(record));
  t10_authority_wipe(&auth);
  t10_after_full_decrypt();
  expect_plaintext_restored();

  // The restart: no password is asked for, plaintext coins are written.
  t10_logout();
  EXPECT_FALSE(t10_boot_scan());
  EXPECT_FALSE(t10_wallet_has_encrypted_files());
  CoinRecord coin = make_coin(701);
  ASSERT_EQ(coin_file_save(bank("1 Tavisk #701.bin").c_str(), &coin), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(bank("1 Tavisk #701.bin"))[0], TKV3_FILE_TYPE);
  T10LoadResult load{};
  ASSERT_EQ(t10_load_password("pw", &load), RESULT_SUCCESS);
  EXPECT_TRUE(t10_session_is_establishing_ready());
}

// ---------------------------------------------------------------------------
// A run killed part way

// The bulk run in a child ended at the durable-file failpoint "point" (its
// "hit"th pass): with "encrypt=1" the first encryption of the plaintext
// wallet under the password "key" (the child derives the key and establishes it),
// else the decryption of the wallet encrypted under it (unlocked, the nodes
// agreeing).
TEST_CHILD(T10BulkEndedAtFilePoint) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const bool encrypt = a.get("encrypt") == "1";
  const std::string password = a.get("key"), point = a.get("point");
  T10LoadResult load{};
  if (encrypt) {
    if (t10_load_password(password.c_str(), &load) != RESULT_SUCCESS || t10_begin_establish() != RESULT_SUCCESS)
      return kCoinChildSetUpFailed;
  } else {
    t10_set_detect_hash_provider(all_pass);
    if (t10_load_password(password.c_str(), &load) != RESULT_SUCCESS || load.state != T10_CONFIRMED)
      return kCoinChildSetUpFailed;
  }
  T10Authority auth{};
  if (t10_authority_capture(&auth) != RESULT_SUCCESS) return kCoinChildSetUpFailed;
  fs_failpoint_arm(point.c_str(), a.number("hit"));
  T10BulkCounts counts;
  const CoreResult rc = encrypt ? t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr)
                                : t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr);
  printf("the bulk run ran to its end: result %d\n", (int)rc);
  return 0;
}

// Runs the bulk operation over `wallet` in a child (see above) that ends at
// the failpoint; the check that it ended there.
::testing::AssertionResult run_killed(const std::string& wallet, bool encrypt, const char* password,
                                      const char* failpoint, int hit) {
  std::vector<std::string> args = coin_child_args(wallet);
  args.push_back(coin_child_arg("encrypt", encrypt ? "1" : "0"));
  args.push_back(coin_child_arg("key", password));  // not "password": the child unlocks its own way
  args.push_back(coin_child_arg("point", failpoint));
  args.push_back(coin_child_arg("hit", std::to_string(hit)));
  return coin_child_ran("T10BulkEndedAtFilePoint", args, FS_FAILPOINT_EXIT_CODE,
                        std::string(encrypt ? "an encryption" : "a decryption") + " ended at " + failpoint + " #" +
                            std::to_string(hit));
}

TEST_F(T10Bulk, KilledEncryptionLosesNoCoinAndARerunFinishes) {
  const struct {
    const char* failpoint;
    int hit;
  } cases[] = {{"rename_durable.after_rename", 7}, {"copy_noreplace.done", 12}, {"publish.before_remove_source", 3}};
  constexpr int kCoins = 16;  // more than the last kill point, so every kill is part way
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failpoint);
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directory(folder(WALLET_FOLDER_BANK));
    originals_.clear();
    coins_.clear();
    t10_session_test_reset();
    t10_scan_test_reset();
    coins_install_gate_hooks();
    fill(WALLET_FOLDER_BANK, 3000, kCoins);

    // The child derives the first key and establishes it.
    ASSERT_TRUE(run_killed(wallet_, true, "pw", c.failpoint, c.hit));
    const int sealed = count_kind(TYPE10_FILE_TYPE);
    EXPECT_GE(sealed, c.hit - 1);
    EXPECT_LE(sealed, c.hit);
    EXPECT_EQ(sealed + count_kind(TKV3_FILE_TYPE), kCoins);

    // The restart: the key is gone, the user unlocks, the job is finished.
    t10_logout();
    unlock("pw");
    expect_every_coin_readable();
    T10BulkCounts counts;
    ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(counts.already, static_cast<uint32_t>(sealed));
    EXPECT_EQ(counts.encrypted, static_cast<uint32_t>(kCoins - sealed));
    EXPECT_EQ(count_kind(TYPE10_FILE_TYPE), kCoins);
    expect_every_coin_readable();

    ASSERT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(counts.decrypted, static_cast<uint32_t>(kCoins));
    expect_plaintext_restored();
    t10_authority_wipe(&auth);
    t10_after_full_decrypt();
  }
}

TEST_F(T10Bulk, KilledDecryptionLosesNoCoinAndARerunFinishes) {
  fill(WALLET_FOLDER_BANK, 4000, 30);
  encrypt_all("pw");
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);

  ASSERT_TRUE(run_killed(wallet_, false, "pw", "rename_durable.after_rename", 9));
  const int clear = count_kind(TKV3_FILE_TYPE);
  EXPECT_GE(clear, 8);
  EXPECT_LE(clear, 9);
  EXPECT_EQ(clear + count_kind(TYPE10_FILE_TYPE), 30);
  expect_every_coin_readable();

  T10BulkCounts counts;
  ASSERT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(counts.already, static_cast<uint32_t>(clear));
  EXPECT_EQ(counts.decrypted, static_cast<uint32_t>(30 - clear));
  expect_plaintext_restored();
  t10_authority_wipe(&auth);
}

// ---------------------------------------------------------------------------
// The whole road against the simulated nodes: coins issued on the network,
// the first encryption, a restart, and unlocks confirmed (or not) by the
// nodes through the real Detect providers.

class T10BulkNet : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    source_ = dir_ + "/source";
    std::filesystem::create_directories(source_);
    coin_detect_install_session_providers();
    convert_recovery_install_hook();
  }

  // The first encryption as the desktop runs it: establish, encrypt every
  // file, confirm, then what the start runs once confirmed (which writes the
  // session check record).
  void encrypt_everything(const char* password) {
    T10LoadResult load{};
    ASSERT_EQ(t10_load_password(password, &load), RESULT_SUCCESS);
    ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
    T10Authority auth;
    ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
    T10BulkCounts counts;
    ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
    ASSERT_EQ(t10_confirm_established(&auth), RESULT_SUCCESS);
    t10_authority_wipe(&auth);
    t10_run_post_confirm_hook();
    ASSERT_TRUE(exists(check_record(wallet_)));
  }

  // The ordinary spend of every coin: an export of all `units` the wallet
  // holds, which leaves no coin file in its scanned folders.
  void export_everything(uint64_t units) {
    const std::string out = dir_ + "/exported";
    ExportRequest r{};
    r.wallet = wallet_.c_str();
    r.destination = out.c_str();
    r.tag = "spent";
    r.amount = units;
    r.file_count = 1;
    r.one_file = 1;
    ExportResult result{};
    ASSERT_EQ(export_coins_guarded(&r, &result), RESULT_SUCCESS);
    export_result_free(&result);
    T10ScanResult scan;
    ASSERT_EQ(t10_scan_wallet_files(nullptr, &scan, nullptr, 0), RESULT_SUCCESS);
    ASSERT_EQ(scan.type10_count + scan.plaintext_count + scan.corrupt_count, 0u);
  }

  // Nodes 0 .. up-1 answer, the others are down.
  void nodes_up(int up) {
    for (int n = 0; n < 25; ++n)
      set_knob(
          n, n < up ? [](TestnetNodeKnobs* k) { k->down = 0; } : [](TestnetNodeKnobs* k) { k->down = 1; });
  }

  // The names of the coin files (".bin") of a wallet folder.
  std::vector<std::string> coin_files(int folder_index) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder(folder_index), ec))
      if (e.path().extension() == ".bin") names.push_back(e.path().filename().string());
    return names;
  }

  std::string source_;

  std::map<std::string, Bytes> bank_files() {
    std::map<std::string, Bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(folder(WALLET_FOLDER_BANK)))
      files[e.path().string()] = test_read_bytes(e.path().string());
    return files;
  }
  CoreResult unlock(const char* password, T10LoadResult* load) {
    std::string copy = password;
    return t10_unlock_with_password(copy.data(), load);
  }
};

TEST_F(T10BulkNet, UnlockIsDecidedByTheNodesAndNeverOnTransportTrouble) {
  std::vector<CoinRecord> coins = issue(0, 7000, 6);
  const std::map<std::string, Bytes> plaintext = bank_files();
  ASSERT_EQ(plaintext.size(), 6u);

  // First encryption.
  T10LoadResult load{};
  ASSERT_EQ(t10_load_password("right", &load), RESULT_SUCCESS);
  ASSERT_EQ(t10_begin_establish(), RESULT_SUCCESS);
  T10Authority auth;
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  T10BulkCounts counts;
  ASSERT_EQ(t10_bulk_encrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  ASSERT_EQ(counts.encrypted, 6u);
  ASSERT_EQ(t10_confirm_established(&auth), RESULT_SUCCESS);
  t10_authority_wipe(&auth);

  // The restart: keys gone, the core boots locked.
  t10_logout();
  EXPECT_TRUE(t10_boot_scan());
  coin_detect_install_session_providers();
  const std::string some_file = plaintext.begin()->first;
  CoinRecord read;
  EXPECT_EQ(coin_file_read(some_file.c_str(), &read), RESULT_LOCKED);

  // A wrong password decrypts numbers the nodes reject: no key.
  EXPECT_EQ(unlock("wrong", &load), RESULT_KEY_UNCONFIRMED);
  EXPECT_EQ(load.state, T10_NO_KEY);
  EXPECT_GT(load.fail, 12);
  EXPECT_EQ(coin_file_read(some_file.c_str(), &read), RESULT_LOCKED);
  EXPECT_EQ(coin_file_save(some_file.c_str(), &coins[0]), RESULT_LOCKED);

  // The network down: the right key stays a candidate that reads but never
  // writes.
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 1; });
  ASSERT_EQ(unlock("right", &load), RESULT_SUCCESS);
  EXPECT_EQ(load.state, T10_CANDIDATE);
  EXPECT_EQ(load.usable, 0);
  ASSERT_EQ(coin_file_read(some_file.c_str(), &read), RESULT_SUCCESS);
  CoinRecord changed = read;
  changed.node_status[3] = COIN_NODE_STATUS_AUTHENTIC_NET_ERROR;
  EXPECT_EQ(coin_file_save(some_file.c_str(), &changed), RESULT_LOCKED);
  EXPECT_EQ(t10_authority_capture(&auth), RESULT_LOCKED);  // no bulk run either
  EXPECT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
  for (const auto& [path, bytes] : plaintext) EXPECT_EQ(test_read_bytes(path).size(), 612u);

  // The network back: the candidate is confirmed and the password removed.
  set_knob(-1, [](TestnetNodeKnobs* k) { k->down = 0; });
  ASSERT_EQ(t10_reconfirm_candidate(&load), RESULT_SUCCESS);
  EXPECT_EQ(load.state, T10_CONFIRMED);
  EXPECT_GT(load.pass, 12);
  ASSERT_EQ(t10_authority_capture(&auth), RESULT_SUCCESS);
  ASSERT_EQ(t10_bulk_decrypt(nullptr, &auth, &counts, nullptr, nullptr, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(counts.decrypted, 6u);
  t10_authority_wipe(&auth);
  t10_after_full_decrypt();
  EXPECT_EQ(bank_files(), plaintext);
  EXPECT_FALSE(t10_boot_scan());
  for (CoinRecord& c : coins) crypto_wipe(&c, sizeof c);
}

// An encrypted wallet whose coins were all exported stays encrypted after a
// restart: its check record still asks for the password and refuses a wrong
// one, with the nodes down, 12 up or all up (the record needs none); while
// locked a deposit writes nothing, and once unlocked the next deposit's coins
// are sealed.
TEST_F(T10BulkNet, AWalletEmptiedByAnExportStaysEncryptedAfterARestart) {
  issue(0, 7100, 3);
  encrypt_everything("right");
  export_everything(3 * UNITS_PER_TK);
  ASSERT_EQ(testnet_issue_coins(net, 0, 7200, 2, source_.c_str(), nullptr), RESULT_SUCCESS);
  DepositRequest request = deposit_request(source_, "after the restart");
  DepositResult deposited;

  for (int up : {0, 12, 25}) {
    SCOPED_TRACE(up);
    nodes_up(up);
    t10_logout();  // the restart
    EXPECT_TRUE(t10_boot_scan());
    EXPECT_TRUE(t10_wallet_has_encrypted_files());
    T10LoadResult load{};
    EXPECT_EQ(unlock("wrong", &load), RESULT_KEY_UNCONFIRMED);
    EXPECT_EQ(load.state, T10_NO_KEY);
    EXPECT_EQ(deposit_run(&request, nullptr, nullptr, &deposited), RESULT_LOCKED);
    EXPECT_EQ(coin_files(WALLET_FOLDER_IMPORT).size() + coin_files(WALLET_FOLDER_BANK).size(), 0u);
    EXPECT_EQ(unlock("right", &load), RESULT_SUCCESS);
    EXPECT_EQ(load.state, T10_CONFIRMED);
  }
  t10_boot_locked_clear();

  ASSERT_EQ(deposit_run(&request, nullptr, nullptr, &deposited), RESULT_SUCCESS);
  const std::vector<std::string> bank = coin_files(WALLET_FOLDER_BANK);
  ASSERT_EQ(bank.size(), 2u);
  std::vector<CoinRecord> coins;
  for (const std::string& name : bank) {
    const Bytes bytes = test_read_bytes(folder(WALLET_FOLDER_BANK) + "/" + name);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(TYPE10_FILE_SIZE)) << name;
    EXPECT_EQ(bytes[0], TYPE10_FILE_TYPE) << name;
    CoinRecord coin;
    ASSERT_EQ(coin_file_read((folder(WALLET_FOLDER_BANK) + "/" + name).c_str(), &coin), RESULT_SUCCESS);
    coins.push_back(coin);
  }
  expect_authentic_everywhere(coins);
  for (CoinRecord& c : coins) crypto_wipe(&c, sizeof c);
}

// A deposit of "source" into the unlocked wallet ("password"), stopped once
// its files were moved into Import.
TEST_CHILD(T10DepositStoppedAfterMove) {
  const CoinChildArgs a(args);
  if (!coin_child_setup(a)) return kCoinChildSetUpFailed;
  const std::string source = a.get("source"), wallet = a.get("wallet");
  test_child_stop_at(deposit_test_set_failpoint, "after_move");
  DepositRequest r = test_deposit_request(source.c_str(), wallet.c_str(), coin_child_transport(), "killed");
  DepositResult result;
  const CoreResult rc = deposit_run(&r, nullptr, nullptr, &result);
  printf("the deposit ran to its end without stopping: result %d\n", (int)rc);
  return 0;
}

// An encrypted wallet whose coins were all exported and whose only coin waits
// in Import (a deposit killed after its move): no coin can be asked about, so
// the check record decides. A wrong password is refused as incorrect (21,
// NO_KEY) with the nodes down, 12 up or all up, and the right one opens it.
TEST_F(T10BulkNet, AWrongPasswordIsRefusedWhenTheOnlyCoinWaitsInImport) {
  issue(0, 7300, 2);
  encrypt_everything("right");
  export_everything(2 * UNITS_PER_TK);
  ASSERT_EQ(testnet_issue_coins(net, 0, 7400, 1, source_.c_str(), nullptr), RESULT_SUCCESS);
  std::vector<std::string> args = coin_child_args(wallet_, dir_, &sim);
  args.push_back(coin_child_arg("source", source_));
  args.push_back(coin_child_arg("password", "right"));
  ASSERT_TRUE(
      coin_child_ran("T10DepositStoppedAfterMove", args, TEST_CHILD_STOPPED, "a deposit stopped after its move"));
  ASSERT_EQ(coin_files(WALLET_FOLDER_IMPORT).size(), 1u);
  ASSERT_EQ(coin_files(WALLET_FOLDER_BANK).size(), 0u);

  for (int up : {0, 12, 25}) {
    SCOPED_TRACE(up);
    nodes_up(up);
    t10_logout();  // the restart
    EXPECT_TRUE(t10_boot_scan());
    T10LoadResult load{};
    {
      LogCapture log;
      EXPECT_EQ(unlock("wrong", &load), RESULT_KEY_UNCONFIRMED);
      EXPECT_TRUE(log.contains("session check record does not open with this key → NO_KEY (bad password)"));
    }
    EXPECT_EQ(load.state, T10_NO_KEY);
    EXPECT_FALSE(t10_key_is_held());
    EXPECT_EQ(unlock("right", &load), RESULT_SUCCESS);
    EXPECT_EQ(load.state, T10_CONFIRMED);
  }
  EXPECT_EQ(coin_files(WALLET_FOLDER_IMPORT).size(), 1u);  // the coin waits for recovery, untouched
}

}  // namespace
