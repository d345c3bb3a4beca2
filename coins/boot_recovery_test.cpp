#include "coins/boot_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_export.h"
#include "coins/coin_file.h"
#include "coins/coin_file_name.h"
#include "coins/coin_file_test_support.h"
#include "coins/coin_file_write.h"
#include "coins/coin_select.h"
#include "coins/locker.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"

namespace {

using coin_test::make_coin;
using coin_test::WalletFixture;

// The journals the source names: denomination and serial number pairs of one
// wallet, or a read failure.
struct FakeJournals {
  std::string wallet;
  std::vector<LockerToken> coins;
  CoreResult answer = RESULT_SUCCESS;
};
FakeJournals* g_journals = nullptr;

CoreResult fake_source(const char* wallet, BootRecoveryPutCoinFn each, void* user) {
  if (g_journals == nullptr) return RESULT_SUCCESS;
  if (g_journals->answer != RESULT_SUCCESS) return g_journals->answer;
  if (g_journals->wallet != wallet) return RESULT_SUCCESS;
  for (const LockerToken& t : g_journals->coins) each(user, t.denomination, t.serial_number);
  return RESULT_SUCCESS;
}

class BootRecoverySetAside : public WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    journals_.wallet = wallet_;
    g_journals = &journals_;
    coin_boot_recovery_set_put_journals(fake_source);
  }
  void TearDown() override {
    coin_boot_recovery_set_put_journals(nullptr);
    g_journals = nullptr;
    WalletFixture::TearDown();
  }
  void file(int index, uint32_t serial, int8_t dn = 0) {
    char name[WALLET_FILE_NAME_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, coin_file_name_for_coin(name, sizeof name, dn, serial, ""));
    const CoinRecord coin = make_coin(serial, dn);
    ASSERT_EQ(RESULT_SUCCESS, coin_file_save((folder(index) + "/" + name).c_str(), &coin));
  }
  size_t count(int index) const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder(index))) n += e.is_regular_file();
    return n;
  }
  bool set_aside(uint32_t serial, int8_t dn = 0) const {
    char path[WALLET_PATH_SIZE];
    return locker_set_aside_path(wallet_.c_str(), dn, serial, path, sizeof path) == RESULT_SUCCESS &&
           std::filesystem::is_regular_file(path);
  }

  FakeJournals journals_;
};

// The coins an open put journal names leave Bank and Fracked for Suspect,
// nodes or none; a coin of the same serial number but another denomination,
// and the wallet's other coins, stay where they are.
TEST_F(BootRecoverySetAside, TheJournalsCoinsLeaveBankAndFrackedAndNothingElseMoves) {
  file(WALLET_FOLDER_BANK, 501);
  file(WALLET_FOLDER_FRACKED, 502);
  file(WALLET_FOLDER_BANK, 503, 1);  // the journal names 503 of denomination 0
  file(WALLET_FOLDER_BANK, 504);
  journals_.coins = {{0, 501}, {0, 502}, {0, 503}, {0, 599}};
  int moved = -1;
  ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  EXPECT_EQ(2, moved);
  EXPECT_TRUE(set_aside(501));
  EXPECT_TRUE(set_aside(502));
  EXPECT_FALSE(set_aside(503));
  EXPECT_EQ(2u, count(WALLET_FOLDER_BANK));
  EXPECT_EQ(0u, count(WALLET_FOLDER_FRACKED));
  // A second start finds nothing more to move.
  ASSERT_EQ(RESULT_SUCCESS, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  EXPECT_EQ(0, moved);
}

// Journals that cannot be read may name any coin of Bank and Fracked: every
// one is set aside, and the failure is answered. A file filed there after
// that (fresh numbers from the nodes) stays at the next failed read until
// one succeeds. Without a source (a program with no such journals) nothing
// moves.
TEST_F(BootRecoverySetAside, AnUnreadableJournalSetsAsideEveryCoinAndNoSourceMovesNothing) {
  file(WALLET_FOLDER_BANK, 601);
  file(WALLET_FOLDER_FRACKED, 602);
  journals_.coins = {{0, 601}};
  journals_.answer = RESULT_ERROR;
  int moved = -1;
  EXPECT_EQ(RESULT_ERROR, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  EXPECT_EQ(2, moved);
  EXPECT_TRUE(set_aside(601));
  EXPECT_TRUE(set_aside(602));
  EXPECT_EQ(0u, count(WALLET_FOLDER_BANK));
  EXPECT_EQ(0u, count(WALLET_FOLDER_FRACKED));
  file(WALLET_FOLDER_BANK, 603);
  EXPECT_EQ(RESULT_ERROR, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  EXPECT_EQ(0, moved);
  EXPECT_EQ(1u, count(WALLET_FOLDER_BANK));
  // A read that succeeds ends that: the next failed one sets aside again.
  journals_.answer = RESULT_SUCCESS;
  EXPECT_EQ(RESULT_SUCCESS, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  journals_.answer = RESULT_ERROR;
  EXPECT_EQ(RESULT_ERROR, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  EXPECT_EQ(1, moved);
  EXPECT_TRUE(set_aside(603));
  coin_boot_recovery_set_put_journals(nullptr);
  file(WALLET_FOLDER_BANK, 604);
  EXPECT_EQ(RESULT_SUCCESS, coin_boot_recovery_set_aside_puts(wallet_.c_str(), &moved));
  EXPECT_EQ(0, moved);
  EXPECT_EQ(1u, count(WALLET_FOLDER_BANK));
}

// A journal store that cannot be read at a start (the put journals' source
// failing, a make-change journal that does not read) counts as "may have
// sent": nothing is spent, exported, moved or chosen, with a clear reason,
// while a coin it may name can still be counted. An unreadable put store
// sets every Bank and Fracked coin aside; once that is done nothing there is
// an open put's, and a spend of the coins the nodes file since goes ahead
// though the store still does not read (its coins wait in Suspect). A
// damaged make-change journal holds until it reads or is put away.
TEST_F(BootRecoverySetAside, AnUnreadableJournalStoreHoldsSpendsUntilItsCoinsAreSetAside) {
  const struct {
    const char* name;
    bool put_source_fails;  // else a damaged make-change journal
  } cases[] = {{"put journals unreadable", true}, {"make-change journal damaged", false}};
  uint32_t serial = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t named = serial++, other = serial++;
    file(WALLET_FOLDER_BANK, named);
    file(WALLET_FOLDER_BANK, other);
    journals_.coins = {{0, named}};
    const std::string damaged = recovery_journal_new_name(MAKE_CHANGE_JOURNAL_EXTENSION);
    char blocked[WALLET_PATH_SIZE];
    ASSERT_EQ(RESULT_SUCCESS, locker_set_aside_path(wallet_.c_str(), 0, other, blocked, sizeof blocked));
    if (c.put_source_fails) {
      journals_.answer = RESULT_ERROR;
      // The whole set-aside cannot move the other coin yet.
      std::filesystem::create_directories(blocked);
    } else {
      const uint8_t junk[3] = {9, 9, 9};
      ASSERT_EQ(RESULT_SUCCESS, recovery_journal_write(wallet_.c_str(), damaged.c_str(), junk, sizeof junk));
    }
    int moved = -1;
    EXPECT_NE(RESULT_SUCCESS, coin_boot_recovery_set_aside_open(wallet_.c_str(), &moved));
    EXPECT_EQ(RESULT_RECOVERY_PENDING, coin_boot_recovery_spend_check(wallet_.c_str(), false));
    // Every spend refuses while a coin the store may name stays counted.
    const std::string out = dir_ + "/out-" + std::to_string(named);
    ExportRequest r{};
    r.wallet = wallet_.c_str();
    r.destination = out.c_str();
    r.amount = denom_units(0);
    r.file_count = 1;
    r.one_file = 1;
    ExportResult exported{};
    EXPECT_EQ(RESULT_RECOVERY_PENDING, export_coins_guarded(&r, &exported));
    export_result_free(&exported);
    EXPECT_FALSE(std::filesystem::exists(out));
    CoinRecord chosen[1];
    EXPECT_EQ(0, ombrix_select_coins_for_units(wallet_.c_str(), denom_units(0), chosen, 1, nullptr, 0));
    EXPECT_EQ(1u, count(WALLET_FOLDER_BANK));
    EXPECT_TRUE(set_aside(named));
    EXPECT_FALSE(set_aside(other));
    uint32_t spendable = other;
    if (c.put_source_fails) {
      // The other coin moves too: the store still does not read (and says
      // so), but nothing left in Bank is an open put's.
      std::filesystem::remove(blocked);
      EXPECT_EQ(RESULT_ERROR, coin_boot_recovery_set_aside_open(wallet_.c_str(), &moved));
      EXPECT_EQ(1, moved);
      EXPECT_EQ(RESULT_SUCCESS, coin_boot_recovery_spend_check(wallet_.c_str(), false));
      EXPECT_TRUE(set_aside(other));
      EXPECT_EQ(0u, count(WALLET_FOLDER_BANK));
      spendable = serial++;
      file(WALLET_FOLDER_BANK, spendable);  // filed by the nodes since, with fresh numbers
    } else {
      // Readable again: the next spend sets the named coin aside first and
      // goes ahead with what Bank holds.
      recovery_journal_remove(wallet_.c_str(), damaged.c_str());
    }
    exported = {};
    EXPECT_EQ(RESULT_SUCCESS, export_coins_guarded(&r, &exported));
    EXPECT_EQ(1, exported.coins_exported);
    export_result_free(&exported);
    std::vector<uint32_t> handed;
    for (const auto& e : std::filesystem::directory_iterator(out)) {
      CoinRecord coin{};
      if (coin_file_read(e.path().c_str(), &coin) == RESULT_SUCCESS) handed.push_back(coin.serial_number);
    }
    EXPECT_EQ(std::vector<uint32_t>{spendable}, handed) << "a coin of the unreadable journal was handed over";
    EXPECT_TRUE(set_aside(named));
    EXPECT_EQ(0u, count(WALLET_FOLDER_BANK));
    EXPECT_EQ(RESULT_SUCCESS, coin_boot_recovery_spend_check(wallet_.c_str(), false));
    journals_.answer = RESULT_SUCCESS;
    EXPECT_EQ(RESULT_SUCCESS, coin_boot_recovery_set_aside_open(wallet_.c_str(), &moved));
  }
}

}  // namespace
