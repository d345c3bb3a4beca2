/*
 * Runs the identity code against real coin files in a temporary Wallets/Mail tree. The cache, the
 * contact hook and the wallet registry are process-wide, so the fixture resets them around each
 * test. Tests write coins with put_coin, resolve or ask for the key, and then check the cached
 * record, the key coin or the captured log lines. Within a test the steps often build on the cache
 * left by the step before, so their order matters.
 */
#include "directory/mail_identity.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "coins/coin_file_name.h"
#include "coins/coin_file_test_support.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/log.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"

namespace {

using coin_test::make_coin;
using coin_test::tkv3;

// Records every log line, debug lines included, while alive.
class LevelCapture : public LogCapture {
 public:
  // The initialiser saves the old level before the body changes it, and the destructor puts it
  // back for the tests that follow.
  LevelCapture() : saved_level_(log_get_level()) { log_set_level(LOG_DEBUG); }
  ~LevelCapture() { log_set_level(saved_level_); }

 private:
  int saved_level_;
};

// A data folder with Wallets/Mail (full tree), nothing registered.
class MailIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // State left by an earlier test in the same process would otherwise decide which wallet, coin
    // or log level this one sees.
    mail_identity_test_reset();
    t10_session_test_reset();
    wallet_registry_clear();
    dir_ = test_make_temp_dir("mail_identity");
    wallets_ = dir_ + "/Wallets";
    mail_ = wallets_ + "/Mail";
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // folders.
    ASSERT_EQ(wallet_create_folders(mail_.c_str()), RESULT_SUCCESS);
  }
  void TearDown() override {
    // Also removes the contact hook, which would otherwise stay installed for later tests.
    mail_identity_test_reset();
    wallet_registry_clear();
    test_remove_tree(dir_);
  }

  // Writes a single-coin file named as the writers name it; answers its path.
  std::string put_coin(uint32_t serial, int8_t denomination, int folder = WALLET_FOLDER_BANK) {
    char name[WALLET_FILE_NAME_SIZE];
    // Only the name replaces a negative denomination by 0; the file content keeps the value given.
    // EXPECT is used because ASSERT macros cannot stand in a function that returns a value.
    EXPECT_EQ(coin_file_name_for_coin(name, sizeof name, denomination < 0 ? 0 : denomination, serial, nullptr),
              RESULT_SUCCESS);
    char folder_path[WALLET_PATH_SIZE];
    EXPECT_EQ(wallet_folder_path(mail_.c_str(), folder, folder_path, sizeof folder_path), RESULT_SUCCESS);
    const std::string path = std::string(folder_path) + "/" + name;
    // The denomination is written unchecked, which lets a test create a coin that the resolution
    // must refuse.
    test_write_file(path, tkv3(make_coin(serial, denomination)));
    return path;
  }

  std::string dir_, wallets_, mail_;
};

// The registry is empty for the first half, so the results there come from the `wallets` text
// alone.
TEST_F(MailIdentityTest, MailWalletPathForms) {
  char out[MAIL_IDENTITY_PATH_SIZE];
  struct Case {
    std::string wallets;
    std::string expected;
  };
  const Case cases[] = {
      {"/d/Wallets", "/d/Wallets/Mail"},
      {"/d/x/Mail/", "/d/x/Mail/"},  // the folder itself, as given
      {"/d/mail", "/d/mail/Mail"},   // the name test is case-sensitive
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mail_wallet_path(c.wallets.c_str(), out, sizeof out), RESULT_SUCCESS) << c.wallets;
    EXPECT_EQ(std::string(out), c.expected);
  }
  EXPECT_EQ(mail_wallet_path("", out, sizeof out), RESULT_NOT_FOUND);
  EXPECT_EQ(mail_wallet_path(nullptr, out, sizeof out), RESULT_NOT_FOUND);
  EXPECT_EQ(mail_wallet_path("/d", nullptr, 10), RESULT_INVALID_PARAM);
  // Filled beforehand to show that a path that does not fit (15 characters here) leaves an empty
  // string, not old or cut-off text.
  char tiny[8] = "junk";
  EXPECT_EQ(mail_wallet_path("/d/Wallets", tiny, sizeof tiny), RESULT_ERROR);
  EXPECT_STREQ(tiny, "");

  // A registered wallet named Mail wins over the folder given.
  ASSERT_EQ(wallet_registry_add(mail_.c_str(), 0), RESULT_SUCCESS);
  // The expected text is read back from the registry, so the test does not depend on how the
  // registry spells the path.
  char registered[MAIL_IDENTITY_PATH_SIZE];
  ASSERT_TRUE(wallet_registry_path_at(0, registered, sizeof registered));
  EXPECT_EQ(mail_wallet_path("/elsewhere", out, sizeof out), RESULT_SUCCESS);
  EXPECT_STREQ(out, registered);
  // With a registered Mail wallet the folder argument is not needed; the same call returned
  // RESULT_NOT_FOUND above.
  EXPECT_EQ(mail_wallet_path("", out, sizeof out), RESULT_SUCCESS);
}

// Follows one coin the whole way: file, cached record, then key coin.
TEST_F(MailIdentityTest, ResolvesTheMailWalletCoin) {
  const std::string path = put_coin(5000, 1);  // 5000 = 19 * 256 + 136
  EXPECT_EQ(mail_wallet_identity_coin_path(wallets_.c_str()), 1);
  ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);

  MailIdentity id;
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.valid, 1);
  EXPECT_EQ(id.status, MAIL_IDENTITY_OK);
  EXPECT_EQ(id.serial_number, 5000u);
  EXPECT_EQ(id.denomination, 1);
  EXPECT_STREQ(id.address, "19.136@byte");
  EXPECT_STREQ(id.class_name, "byte");
  // No contact hook is installed, so these are the default beacons.
  EXPECT_EQ(id.primary_beacon, 11);
  EXPECT_EQ(id.secondary_beacon, 14);
  EXPECT_EQ(std::string(id.identity_coin_path), path);
  // The two paths agree only after a completed resolution; a failure can leave the first one
  // filled alone.
  EXPECT_EQ(std::string(id.resolved_coin_path), path);
  EXPECT_STREQ(id.first_name, "");

  EncryptionKeyCoin key;
  MailIdentity copy;
  // The cache already holds serial number 5000, so this call goes straight to the wallet lookup
  // without resolving again.
  ASSERT_EQ(mail_identity_get(wallets_.c_str(), &key, &copy), RESULT_SUCCESS);
  EXPECT_EQ(key.found, 1);
  EXPECT_EQ(key.serial_number, 5000u);
  EXPECT_EQ(key.denomination, 1);
  const CoinRecord coin = make_coin(5000, 1);
  // Compares the secret part with a freshly made coin of the same serial number and denomination,
  // which shows that the key came from the file.
  EXPECT_EQ(memcmp(key.an, coin.an, sizeof key.an), 0);
  EXPECT_STREQ(copy.address, "19.136@byte");
  encryption_key_result_clear(&key);
}

TEST_F(MailIdentityTest, SeveralCoinsGiveTheSameIdentityEveryRun) {
  // Written in an order unlike the sorted one.
  put_coin(300, 2);
  put_coin(7, 0);
  const std::string first = put_coin(12, 0);  // "1 Tavisk #12.bin" sorts before "1 Tavisk #7.bin"
  put_coin(99, 3);
  for (int run = 0; run < 5; ++run) {
    // Each run starts from the zeroed cache, as a new process would.
    mail_identity_test_reset();
    ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);
    MailIdentity id;
    mail_identity_get_cached(&id);
    EXPECT_EQ(std::string(id.identity_coin_path), first);
    EXPECT_EQ(id.serial_number, 12u);
    // Below 256 the serial number gives a single part, hence "12" with no dot.
    EXPECT_STREQ(id.address, "12@bit");
  }
}

TEST_F(MailIdentityTest, EmptyWalletWarnsOnce) {
  LevelCapture log;
  // This check neither reads nor writes the cache, so the first resolution below still sees status
  // 0 as the previous one.
  EXPECT_EQ(mail_wallet_identity_coin_path(wallets_.c_str()), 0);
  EXPECT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_NOT_FOUND);
  MailIdentity id;
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.status, MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET);
  EXPECT_EQ(id.valid, 0);
  EXPECT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_NOT_FOUND);
  // The first resolution changes the status from 0 to 1 and warns; the second finds 1 already
  // there and stays silent.
  EXPECT_EQ(log.count("Identity: no .bin in", LOG_WARN), 1);

  EncryptionKeyCoin key;
  // Set beforehand so that the check below proves that the key is cleared on failure.
  key.found = 1;
  EXPECT_EQ(mail_identity_get(wallets_.c_str(), &key, nullptr), RESULT_NOT_FOUND);
  EXPECT_EQ(key.found, 0);
  EXPECT_EQ(key.serial_number, 0u);
}

// Each step replaces the record of the step before, so every status is read right after its own
// resolution.
TEST_F(MailIdentityTest, FailuresSetTheirStatus) {
  EXPECT_EQ(mail_identity_resolve(""), RESULT_INVALID_PARAM);
  MailIdentity id;
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.status, MAIL_IDENTITY_NO_WALLETS_PATH);

  // Denomination 6 has no class.
  put_coin(40, 6);
  EXPECT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_INVALID_PARAM);
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.status, MAIL_IDENTITY_BAD_DENOMINATION);
  EXPECT_EQ(id.valid, 0);
  // Takes the denomination 6 coin away so that sealed.bin is the only file to pick; the tree is
  // then made again because the next file goes into Bank.
  std::filesystem::remove_all(mail_ + "/Bank");
  ASSERT_EQ(wallet_create_tree(mail_.c_str()), RESULT_SUCCESS);

  // A sealed coin file with no wallet session to open it.
  test_write_file(mail_ + "/Bank/sealed.bin",
                  coin_test::seal(make_coin(41, 1), coin_test::golden_key(), coin_test::golden_salt()));
  // The coin reader's own code comes back unchanged, while the cached status is the general one
  // for a bad file.
  EXPECT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_LOCKED);
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.status, MAIL_IDENTITY_BAD_COIN_FILE);
  // Nothing read from a failed coin reaches the record, but the path of the file does.
  EXPECT_EQ(id.serial_number, 0u);
  EXPECT_EQ(std::string(id.identity_coin_path), mail_ + "/Bank/sealed.bin");
}

TEST_F(MailIdentityTest, CoinOnlyInFrackedIsTaken) {
  // Bank exists but is empty, so the scan moves on to Fracked. 66051 = 1 * 65536 + 2 * 256 + 3,
  // which gives "1.2.3".
  put_coin(66051, 2, WALLET_FOLDER_FRACKED);
  ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);
  MailIdentity id;
  mail_identity_get_cached(&id);
  EXPECT_STREQ(id.address, "1.2.3@kilo");
  EncryptionKeyCoin key;
  // The key lookup must find coins in Fracked as well, or this identity would resolve but have no
  // key.
  EXPECT_EQ(mail_identity_get(wallets_.c_str(), &key, nullptr), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 66051u);
  encryption_key_result_clear(&key);
}

// Globals, because the hook is a plain function pointer with no argument for test data.
MailIdentityContact g_contact;
bool g_contact_present = false;
CoreResult contact_stub(uint32_t serial, MailIdentityContact* out) {
  // Knows only serial number 5, so a lookup with a wrong number would show up as missing names.
  if (!g_contact_present || serial != 5) return RESULT_NOT_FOUND;
  *out = g_contact;
  return RESULT_SUCCESS;
}

TEST_F(MailIdentityTest, ContactRowSuppliesNamesAndAddress) {
  put_coin(5, 0);
  mail_identity_set_contact_lookup(contact_stub);
  // Leaves address and class name empty, which the first half of this test depends on.
  memset(&g_contact, 0, sizeof g_contact);
  strcpy(g_contact.first_name, "Ada");
  strcpy(g_contact.last_name, "Lovelace");
  strcpy(g_contact.description, "me");
  // The contact's beacons replace the defaults, so they must be set here; the log check at the end
  // expects 11.
  g_contact.primary_beacon = 11;
  g_contact.secondary_beacon = 14;
  g_contact_present = true;

  // Stored address empty: canonical text, class name from it.
  ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);
  MailIdentity id;
  mail_identity_get_cached(&id);
  EXPECT_STREQ(id.address, "5@bit");
  EXPECT_STREQ(id.class_name, "bit");
  EXPECT_STREQ(id.first_name, "Ada");
  EXPECT_STREQ(id.last_name, "Lovelace");
  EXPECT_STREQ(id.description, "me");

  // A stored address is used as it stands.
  strcpy(g_contact.address, "0.5@bit");
  // With a stored address the class name is not derived from it, so the contact has to supply one.
  strcpy(g_contact.class_name, "bit");
  ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);
  mail_identity_get_cached(&id);
  EXPECT_STREQ(id.address, "0.5@bit");

  // The same coin and contact again: both identity lines at DEBUG only.
  LevelCapture log;
  // Compared with the record cached by the previous resolution; a reset in between would raise
  // both lines to INFO.
  ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(log.count("Identity: Mail wallet coin SN=5", LOG_DEBUG), 1);
  EXPECT_EQ(log.count("beacon=KALDU11 (db_hit=1)", LOG_DEBUG), 1);
  EXPECT_EQ(log.count("Identity:", LOG_INFO), 0);
  // The fixture does not reset this flag, so the test does it itself.
  g_contact_present = false;
}

TEST_F(MailIdentityTest, GetResolvesAgainWhenTheCoinLeft) {
  const std::string old_path = put_coin(100, 1);
  ASSERT_EQ(mail_identity_resolve(wallets_.c_str()), RESULT_SUCCESS);

  // The cached coin goes, another takes its place.
  std::filesystem::remove(old_path);
  put_coin(200, 1);
  EncryptionKeyCoin key;
  MailIdentity id;
  // The cache still names serial number 100. The lookup for it fails, the second resolution picks
  // 200, and both the key and the record must be the new ones.
  ASSERT_EQ(mail_identity_get(wallets_.c_str(), &key, &id), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 200u);
  EXPECT_EQ(id.serial_number, 200u);
  EXPECT_STREQ(id.address, "200@byte");

  // And then none at all.
  std::filesystem::remove_all(mail_ + "/Bank");
  ASSERT_EQ(wallet_create_tree(mail_.c_str()), RESULT_SUCCESS);
  // The key still holds coin 200 from the call above, so the checks below show that it is cleared
  // and not left over.
  EXPECT_EQ(mail_identity_get(wallets_.c_str(), &key, &id), RESULT_NOT_FOUND);
  EXPECT_EQ(key.found, 0);
  EXPECT_EQ(key.serial_number, 0u);
  EXPECT_EQ(id.status, MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET);

  EXPECT_EQ(mail_identity_get(wallets_.c_str(), nullptr, &id), RESULT_INVALID_PARAM);
}

// The fixture leaves serial number 0 in the cache, so the key request itself has to resolve first.
TEST_F(MailIdentityTest, GetResolvesAnEmptyCacheFirst) {
  put_coin(77, 4);
  EncryptionKeyCoin key;
  MailIdentity id;
  ASSERT_EQ(mail_identity_get(wallets_.c_str(), &key, &id), RESULT_SUCCESS);
  EXPECT_EQ(key.serial_number, 77u);
  EXPECT_STREQ(id.address, "77@giga");
  encryption_key_result_clear(&key);
}

TEST_F(MailIdentityTest, SetCachedAndStatusNames) {
  MailIdentity record{};
  strcpy(record.address, "9@bit");
  record.serial_number = 9;
  // A failure status, and `valid` 0 from the initialiser, to show that storing the record
  // overrides both.
  record.status = MAIL_IDENTITY_BAD_COIN_FILE;
  mail_identity_set_cached(&record);
  MailIdentity id;
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.valid, 1);
  EXPECT_EQ(id.status, MAIL_IDENTITY_OK);
  EXPECT_EQ(id.serial_number, 9u);

  mail_identity_set_cached(nullptr);
  mail_identity_get_cached(&id);
  EXPECT_EQ(id.valid, 0);
  EXPECT_EQ(id.serial_number, 0u);
  EXPECT_EQ(id.status, MAIL_IDENTITY_NO_COIN_IN_MAIL_WALLET);
  // A null output must simply return.
  mail_identity_get_cached(nullptr);

  EXPECT_STREQ(mail_identity_status_name(0), "OK");
  EXPECT_STREQ(mail_identity_status_name(1), "NO_COIN_IN_MAIL_WALLET");
  EXPECT_STREQ(mail_identity_status_name(2), "BAD_COIN_FILE");
  EXPECT_STREQ(mail_identity_status_name(3), "BAD_DENOMINATION");
  EXPECT_STREQ(mail_identity_status_name(4), "NO_WALLETS_PATH");
  // 5 and -1 lie just outside the known values on either side.
  EXPECT_STREQ(mail_identity_status_name(5), "UNKNOWN");
  EXPECT_STREQ(mail_identity_status_name(-1), "UNKNOWN");
}

}  // namespace
