/*
 * Tests the upgrade helpers against real files in scratch folders, checking both what a call
 * returns and what it leaves on disk. Expiry runs on a faked date, while listing, filing and
 * splitting build a folder, call the helper and read the folder back. The splitting tests write a
 * legacy stack, cut it and parse or compare the parts, so they also depend on the stack writer and
 * reader agreeing. The tally tests touch no coin files: they fill a credit result by hand and
 * check the counters. The faked date is process-wide state, which the fixture resets after each of
 * its tests.
 */
#include "coins/upgrade_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "core/file_io.h"
#include "testing/fs_test_support.h"
#include "testnet/legacy_coins.h"
#include "testing/log_test_support.h"

namespace {

namespace fs = std::filesystem;

using coin_test::legacy_coin;

// Serials are expected to run upward from `first`, so a test can work out the serial of a given
// coin: with first = 7, coin 1411 has serial 1418.
std::vector<LegacyCoin> stack_of(size_t count, uint32_t first = 100) { return coin_test::legacy_stack(count, first); }

// Copies the reader's array into a vector and frees the array here, so callers have nothing to
// release. A failed read is recorded with the path but does not stop the test, so callers should
// check the size before indexing into the result.
std::vector<LegacyCoin> read_stack(const std::string& path) {
  LegacyCoin* coins = nullptr;
  size_t count = 0;
  EXPECT_EQ(import_read_stack_file(path.c_str(), &coins, &count), RESULT_SUCCESS) << path;
  std::vector<LegacyCoin> out(coins, coins + count);
  legacy_coins_free(coins, count);
  return out;
}

class UpgradeUtil : public ::testing::Test {
 protected:
  // Year 0 brings back the real clock. Doing it here rather than at the end of a test means it
  // also happens when a fatal assertion leaves the test early; otherwise later tests in the
  // process would see the faked date.
  void TearDown() override { upgrade_test_set_today(0, 0); }
  TestDir dir_{"upgrade_util"};
};

// ---------------------------------------------------------------------------
// Expiry

TEST_F(UpgradeUtil, ExpiryComparesMonthAndYearOfTheLocalDate) {
  struct Case {
    int year, month;       // today (month 1..12)
    uint8_t expiry_month;  // coin
    uint16_t expiry_year;
    bool expired;
  };
  // The cases sit on both sides of each boundary. A coin of 3-2026 is good in March 2026 and
  // expired in April. The 12-2026 coin seen in January 2027 fails any check that compares months
  // without looking at the year first, since 1 is less than 12.
  const Case cases[] = {
      {2026, 3, 3, 2026, false},                              // during its month it still counts
      {2026, 4, 3, 2026, true},                               // from April on
      {2027, 1, 12, 2026, true},                              // an earlier year
      {2025, 12, 3, 2026, false}, {2026, 1, 0, 2026, false},  // month 0 counts as January
      {2026, 2, 0, 2026, true},   {2099, 12, 0, 0, false},    // no expiry year: never
  };
  for (const Case& c : cases) {
    upgrade_test_set_today(c.year, c.month);
    const LegacyCoin coin = legacy_coin(5, 1, c.expiry_month, c.expiry_year);
    EXPECT_EQ(legacy_coin_is_expired(&coin), c.expired)
        << c.expiry_month << "-" << c.expiry_year << " on " << c.month << "-" << c.year;
  }
}

// ---------------------------------------------------------------------------
// Listings

TEST_F(UpgradeUtil, ListingsSkipDotEntriesAndFolders) {
  const std::string folder = dir_.file("TKv1");
  // Incomplete serves two checks: as a folder it must be left out of the file listing, and its own
  // entries are what upgrade_count_incomplete counts. Of b001 and .hidden only the first counts,
  // giving 1.
  ASSERT_EQ(file_io_make_dir((folder + "/Incomplete/b001").c_str(), true), RESULT_SUCCESS);
  ASSERT_EQ(file_io_make_dir((folder + "/Incomplete/.hidden").c_str(), true), RESULT_SUCCESS);
  // Written out of alphabetical order so that the expected list can only come from sorting. Of the
  // four names .partial is dropped, which leaves 3.
  for (const char* name : {"b.stack", "a.stack", ".partial", "c.bin"})
    ASSERT_TRUE(test_write_file(folder + "/" + name, std::string("x")));

  EXPECT_EQ(folder_count_files(folder.c_str()), 3);
  // The leftover entry shows that the list is cleared first, not appended to.
  std::vector<std::string> names{"stale"};
  ASSERT_EQ(folder_list_files(folder.c_str(), &names), RESULT_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"a.stack", "b.stack", "c.bin"}));
  EXPECT_EQ(upgrade_count_incomplete(folder.c_str()), 1);

  const std::string missing = dir_.file("missing");
  EXPECT_EQ(folder_count_files(missing.c_str()), 0);
  // `names` still holds the three entries of the earlier call, so an empty list here proves that a
  // missing folder clears it too.
  ASSERT_EQ(folder_list_files(missing.c_str(), &names), RESULT_SUCCESS);
  EXPECT_TRUE(names.empty());
  EXPECT_EQ(upgrade_count_incomplete(missing.c_str()), 0);
  EXPECT_EQ(upgrade_count_incomplete(""), 0);
  EXPECT_EQ(folder_list_files(folder.c_str(), nullptr), RESULT_INVALID_PARAM);
}

// ---------------------------------------------------------------------------
// Filing processed files

class UpgradeFiling : public coin_test::WalletFixture {
 protected:
  void SetUp() override {
    WalletFixture::SetUp();
    imported_ = folder(WALLET_FOLDER_IMPORTED);
    counterfeit_ = folder(WALLET_FOLDER_COUNTERFEIT) + "/TKv1";
    source_ = folder(WALLET_FOLDER_IMPORT_TKV1);
    // The standard wallet tree has Counterfeit but no TKv1 folder below it, so the move target has
    // to be made here.
    ASSERT_EQ(file_io_make_dir(counterfeit_.c_str(), true), RESULT_SUCCESS);
  }
  std::string imported_, counterfeit_, source_;
};

TEST_F(UpgradeFiling, AFileGoesToCounterfeitOnlyWhenEveryCoinWasCounterfeit) {
  struct Case {
    int coins, counterfeit;
    bool counterfeit_folder_given;
    int want;
  };
  // The {0, 0} case matters because 0 counterfeit coins is "no fewer" than 0 coins; only the
  // demand for at least one counterfeit coin keeps an empty file out of the counterfeit folder.
  // The last case would qualify as counterfeit, but without that folder it falls back to Imported.
  const Case cases[] = {
      {3, 3, true, UPGRADE_MOVED_COUNTERFEIT}, {3, 2, true, UPGRADE_MOVED_IMPORTED},
      {3, 0, true, UPGRADE_MOVED_IMPORTED},    {0, 0, true, UPGRADE_MOVED_IMPORTED},
      {3, 3, false, UPGRADE_MOVED_IMPORTED},
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string name = "f" + std::to_string(i++) + ".stack";
    // Each file holds its own name as content, so reading it back shows that the right file
    // arrived.
    ASSERT_TRUE(test_write_file(source_ + "/" + name, name));
    const int got = upgrade_move_processed_file((source_ + "/" + name).c_str(), name.c_str(), imported_.c_str(),
                                                c.counterfeit_folder_given ? counterfeit_.c_str() : nullptr, c.coins,
                                                c.counterfeit);
    EXPECT_EQ(got, c.want) << name;
    const std::string& to = got == UPGRADE_MOVED_COUNTERFEIT ? counterfeit_ : imported_;
    EXPECT_EQ(test_read_file(to + "/" + name), name);
    EXPECT_FALSE(coin_test::exists(source_ + "/" + name));
  }
}

// A second file of a name Imported already holds is filed beside it, never
// over it and never left behind in the source folder.
TEST_F(UpgradeFiling, ANameTakenInImportedGetsAFreeName) {
  ASSERT_TRUE(test_write_file(imported_ + "/coins.stack", std::string("earlier")));
  ASSERT_TRUE(test_write_file(source_ + "/coins.stack", std::string("later")));
  EXPECT_EQ(upgrade_move_processed_file((source_ + "/coins.stack").c_str(), "coins.stack", imported_.c_str(),
                                        counterfeit_.c_str(), 2, 0),
            UPGRADE_MOVED_IMPORTED);
  EXPECT_EQ(test_read_file(imported_ + "/coins.stack"), "earlier");
  EXPECT_EQ(test_read_file(imported_ + "/coins.stack.1"), "later");
  EXPECT_FALSE(coin_test::exists(source_ + "/coins.stack"));
}

TEST_F(UpgradeFiling, AMissingSourceIsAFailedMove) {
  // The capture has to exist before the call, or the warning would be missed.
  LogCapture log;
  EXPECT_EQ(upgrade_move_processed_file((source_ + "/gone.stack").c_str(), "gone.stack", imported_.c_str(),
                                        counterfeit_.c_str(), 1, 0),
            UPGRADE_MOVE_FAILED);
  EXPECT_TRUE(log.contains("UPGRADE: failed to move '"));
}

// ---------------------------------------------------------------------------
// Splitting oversized stacks

TEST_F(UpgradeUtil, AStackOf1411CoinsStaysWhole) {
  const std::string folder = dir_.path();
  // Exactly UPGRADE_BATCH_MAX_COINS: the limit is inclusive, so only a larger count triggers a
  // split.
  const std::vector<LegacyCoin> coins = stack_of(1411);
  ASSERT_EQ(testnet_legacy_write_file((folder + "/full.stack").c_str(), 1, coins.data(), coins.size()), RESULT_SUCCESS);
  upgrade_export_stack(folder.c_str());
  std::vector<std::string> names;
  ASSERT_EQ(folder_list_files(folder.c_str(), &names), RESULT_SUCCESS);
  EXPECT_EQ(names, std::vector<std::string>{"full.stack"});
}

TEST_F(UpgradeUtil, AStackOf1412CoinsIsSplitInOrderInto1411AndOne) {
  LogCapture log;
  const std::string folder = dir_.path();
  std::vector<LegacyCoin> coins = stack_of(1412);
  // Only the last coin gets an expiry. It lands alone in the second part, which shows that the
  // split carries the expiry over.
  coins[1411].expiry_month = 3;
  coins[1411].expiry_year = 2026;
  ASSERT_EQ(testnet_legacy_write_file((folder + "/big.stack").c_str(), 1, coins.data(), coins.size()), RESULT_SUCCESS);
  // Not a ".stack" name, so the split must pass over it. The explicit length makes the content
  // exactly four bytes.
  ASSERT_TRUE(test_write_file(folder + "/other.bin", std::string("\x01xyz", 4)));

  upgrade_export_stack(folder.c_str());

  std::vector<std::string> names;
  ASSERT_EQ(folder_list_files(folder.c_str(), &names), RESULT_SUCCESS);
  // The part suffix is added to the full stack name, numbered from 00, and big.stack itself is
  // gone once both parts exist.
  EXPECT_EQ(names, (std::vector<std::string>{"big.stack.p00.stack", "big.stack.p01.stack", "other.bin"}));
  const std::vector<LegacyCoin> first = read_stack(folder + "/big.stack.p00.stack");
  const std::vector<LegacyCoin> second = read_stack(folder + "/big.stack.p01.stack");
  ASSERT_EQ(first.size(), 1411u);
  ASSERT_EQ(second.size(), 1u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].serial_number, coins[i].serial_number);
    EXPECT_EQ(memcmp(first[i].an, coins[i].an, sizeof coins[i].an), 0);
  }
  EXPECT_EQ(second[0].serial_number, coins[1411].serial_number);
  EXPECT_EQ(second[0].expiry_month, 3);
  EXPECT_EQ(second[0].expiry_year, 2026);
  struct stat st;
  ASSERT_EQ(stat((folder + "/big.stack.p01.stack").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions: only the owner may read or write
  // a part.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.contains("(1412 coins) into 2 batch-sized parts"));
}

// The split part's text is the exact layout: decimal serial as text,
// lowercase numbers, "ed" only with an expiry year, no blanks.
TEST_F(UpgradeUtil, SplitPartsUseTheCompactLayout) {
  const std::string folder = dir_.path();
  std::vector<LegacyCoin> coins = stack_of(1412, 7);
  for (LegacyCoin& c : coins) memset(c.an, 0xAB, sizeof c.an);
  coins[1411].expiry_month = 3;
  coins[1411].expiry_year = 2026;
  ASSERT_EQ(testnet_legacy_write_file((folder + "/s.stack").c_str(), 1, coins.data(), coins.size()), RESULT_SUCCESS);
  upgrade_export_stack(folder.c_str());
  std::string an = "[";
  std::string one;
  // 16 bytes of 0xAB become 32 hex digits, and the next loop joins 25 such numbers, with a comma
  // before each but the first.
  for (int b = 0; b < 16; ++b) one += "ab";
  for (int n = 0; n < 25; ++n) an += std::string(n ? "," : "") + "\"" + one + "\"";
  an += "]";
  const std::string expected = "{\"tavisk\":[{\"sn\":\"1418\",\"an\":" + an + ",\"ed\":\"3-2026\"}]}";
  // The second part holds a single coin, so its whole text can be compared byte for byte. Its
  // serial is 7 + 1411 = 1418.
  EXPECT_EQ(test_read_file(folder + "/s.stack.p01.stack"), expected);
  EXPECT_EQ(test_read_file(folder + "/s.stack.p00.stack").find(' '), std::string::npos);
}

// A part that cannot be written leaves the stack whole and no part behind.
TEST_F(UpgradeUtil, AFailedPartKeepsTheStackAndRemovesEveryPart) {
  LogCapture log;
  const std::string folder = dir_.path();
  const std::vector<LegacyCoin> coins = stack_of(1412);
  ASSERT_EQ(testnet_legacy_write_file((folder + "/big.stack").c_str(), 1, coins.data(), coins.size()), RESULT_SUCCESS);
  // The second part's name is taken by a folder.
  ASSERT_EQ(file_io_make_dir((folder + "/big.stack.p01.stack").c_str(), false), RESULT_SUCCESS);
  upgrade_export_stack(folder.c_str());
  EXPECT_TRUE(coin_test::exists(folder + "/big.stack"));
  EXPECT_FALSE(coin_test::exists(folder + "/big.stack.p00.stack"));
  EXPECT_EQ(read_stack(folder + "/big.stack").size(), 1412u);
  EXPECT_TRUE(log.contains("UPGRADE: could not split oversized stack"));
}

// ---------------------------------------------------------------------------
// Tallies

// Coins 0-1 from file 0, 2-4 from file 1 (first coin of the batch at list
// index 2): one credited, one refused, one unjudged per file as flagged.
TEST_F(UpgradeUtil, TallyCountsUnjudgedCoinsNeitherConvertedNorCounterfeit) {
  auto r = std::make_unique<ConvertCreditResult>();
  convert_credit_result_clear(r.get());
  // Batch of 5 coins: accepted, refused, accepted, unjudged, accepted.
  const uint8_t accepted[5] = {1, 0, 1, 0, 1};
  const uint8_t unjudged[5] = {0, 0, 0, 1, 0};
  memcpy(r->accepted, accepted, 5);
  memcpy(r->unjudged_flags, unjudged, 5);
  r->rejected = 1;
  r->unjudged = 1;
  r->accepted_units = 3 * 100000000ull;
  r->rejected_units = 100000000ull;
  r->notes_written = 3;
  r->minted_units = 3 * 100000000ull;
  // The batch starts at index 2. The two leading 9s belong to coins outside it; a tally that
  // forgot to add `first` would use 9 as an index into the two-entry arrays below.
  const int coin_files[] = {9, 9, 0, 0, 1, 1, 1};
  int judged[2] = {0, 0}, rejected[2] = {0, 0};
  // Starting above zero shows that the totals are added to, not overwritten: 10 + (5 - 1 refused -
  // 1 unjudged) = 13, and 1 + 1 = 2.
  int32_t converted = 10, counterfeit = 1;
  LegacyConversionStats stats{};
  upgrade_tally_batch(1, 2, 5, r.get(), coin_files, judged, rejected, &converted, &counterfeit, &stats);
  EXPECT_EQ(converted, 13);
  EXPECT_EQ(counterfeit, 2);
  // File 0 supplied one accepted and one refused coin, and both count as judged.
  EXPECT_EQ(judged[0], 2);
  EXPECT_EQ(rejected[0], 1);
  EXPECT_EQ(judged[1], 2);  // the unjudged coin leaves file 1 short
  EXPECT_EQ(rejected[1], 0);
  EXPECT_EQ(stats.tkv1_converted, 3u);
  EXPECT_EQ(stats.tkv1_counterfeit, 1u);
  EXPECT_EQ(stats.tkv1_converted_value, 3 * 100000000ull);
  EXPECT_EQ(stats.tkv1_counterfeit_value, 100000000ull);
  EXPECT_EQ(stats.tkv2_converted, 0u);
  EXPECT_EQ(stats.tkv3_minted, 3);
  EXPECT_EQ(stats.tkv3_minted_value, 3 * 100000000ull);

  LegacyConversionStats v2{};
  // The same batch as generation 2 must fill the TKv2 fields only. The null arguments show that
  // the per-file arrays and running totals may be left out when only the stats are wanted.
  upgrade_tally_batch(2, 2, 5, r.get(), coin_files, nullptr, nullptr, nullptr, nullptr, &v2);
  EXPECT_EQ(v2.tkv2_converted, 3u);
  EXPECT_EQ(v2.tkv1_converted, 0u);
}

// Per-coin flags that do not add up to the refused count judge no coin
// counterfeit: a file is never filed as counterfeit on flags alone.
TEST_F(UpgradeUtil, TallyTrustsNoRefusalWhenFlagsDisagreeWithTheCount) {
  auto r = std::make_unique<ConvertCreditResult>();
  convert_credit_result_clear(r.get());
  r->accepted[0] = 1;  // coins 1 and 2 carry neither flag, but nothing was refused
  const int coin_files[] = {0, 0, 0};
  int judged[1] = {0}, rejected[1] = {0};
  int32_t converted = 0, counterfeit = 0;
  upgrade_tally_batch(1, 0, 3, r.get(), coin_files, judged, rejected, &converted, &counterfeit, nullptr);
  // Only the coin flagged as accepted counts as judged; the two without a flag add to neither
  // per-file counter.
  EXPECT_EQ(judged[0], 1);
  EXPECT_EQ(rejected[0], 0);
  EXPECT_EQ(counterfeit, 0);
}

}  // namespace
