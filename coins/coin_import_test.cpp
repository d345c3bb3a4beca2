// Coin import: classification, unpack into Suspect with the duplicate check,
// checked writes, and the two legacy readers.
#include "coins/coin_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "coins/coin_file_write.h"

using namespace coin_test;
namespace fs = std::filesystem;

namespace {

// Gives the inside of a JSON array: quoted copies of `value` with commas between them and no
// brackets, so a case can put the brackets where it wants or leave one out. A count of 2 and "00"
// give "00","00".
std::string an_list(int count, const char* value) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::string(i ? "," : "") + "\"" + value + "\"";
  return s;
}

// One stack text with the answer expected for it; `serials` lists the surviving coins in file
// order and is empty where the parse is refused.
struct StackCase {
  const char* name;
  std::string text;
  CoreResult rc;
  std::vector<uint32_t> serials;
};

// A damaged coin is dropped alone while its neighbours are still read; the text as a whole is
// refused only when no usable coin remains.
TEST(CoinImportStack, TolerantScannerTakesOnlyWholeCoins) {
  const std::string an = an_list(25, "00112233445566778899aabbccddeeff");
  const std::vector<StackCase> cases = {
      {"two coins",
       "{\"tavisk\":[{\"sn\":\"5\",\"an\":[" + an + "]},{\"sn\":7000000,\"an\":[" + an + "]}]}",
       0,
       {5, 7000000}},
      {"no an, sn 0 and 16777217 dropped",
       "{\"tavisk\":[{\"sn\":1},{\"sn\":0,\"an\":[" + an + "]},{\"sn\":16777217,\"an\":[" + an +
           "]},{\"sn\":9,\"an\":[" + an + "],\"extra\":{\"a\":[1,{\"b\":\"]\"}]}}]}",
       0,
       {9}},
      {"tk key", "{\"tk\": [ {\"sn\": \"12\", \"an\": [" + an + "], \"ed\": \"11-2031\"} ]}", 0, {12}},
      {"no array", "{\"coins\":[]}", RESULT_CORRUPT_FILE, {}},
      {"an closed by a brace", "{\"tavisk\":[{\"sn\":3,\"an\":[}]}", RESULT_CORRUPT_FILE, {}},
      {"cut off an", "{\"tavisk\":[{\"sn\":3,\"an\":[\"00", RESULT_CORRUPT_FILE, {}},
      {"non-string an", "{\"tavisk\":[{\"sn\":3,\"an\":[1,2]},{\"sn\":4,\"an\":[" + an + "]}]}", 0, {4}},
  };
  for (const StackCase& c : cases) {
    LegacyCoin* coins = nullptr;
    size_t count = 0;
    EXPECT_EQ(import_parse_stack(c.text.data(), c.text.size(), &coins, &count), c.rc) << c.name;
    // Has to stop the test on a mismatch, because the loop below indexes `serials` by `count`.
    ASSERT_EQ(count, c.serials.size()) << c.name;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(coins[i].serial_number, c.serials[i]) << c.name;
      // The sample number ends in "ff", so the last byte of the 25th entry shows that the whole
      // list was decoded, not just its start.
      EXPECT_EQ(coins[i].an[24][15], 0xff) << c.name;
      EXPECT_EQ(coins[i].kind, c.serials[i] <= 6291456 ? 0 : 2) << c.name;
    }
    legacy_coins_free(coins, count);
  }
  // Index 2 is the "tk key" case, the one with an "ed" field ("11-2031", month before year). A
  // case inserted ahead of it must move this index.
  const std::string ed = cases[2].text;
  LegacyCoin* coins = nullptr;
  size_t count = 0;
  ASSERT_EQ(import_parse_stack(ed.data(), ed.size(), &coins, &count), RESULT_SUCCESS);
  EXPECT_EQ(coins[0].expiry_month, 11);
  EXPECT_EQ(coins[0].expiry_year, 2031);
  legacy_coins_free(coins, count);
}

// Of three records the middle one stays all zero, so its serial number is 0 and it is skipped: two
// coins come back, and the third record becomes index 1. The serial bytes run from high to low, so
// a 1 at record offset 1 means 256.
TEST(CoinImportTkv2, RecordsAndSizes) {
  std::vector<uint8_t> file(32 + 416 * 3, 0);
  file[32 + 2] = 9;            // serial 9
  file[32 + 416 * 2 + 1] = 1;  // serial 256
  file[32 + 416 * 2 + 16] = 0xAB;
  LegacyCoin* coins = nullptr;
  size_t count = 0;
  ASSERT_EQ(import_parse_tkv2(file.data(), file.size(), &coins, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(coins[0].serial_number, 9u);
  EXPECT_EQ(coins[1].serial_number, 256u);
  EXPECT_EQ(coins[1].an[0][0], 0xAB);
  EXPECT_EQ(legacy_coin_value_units(&coins[0], 2), 8512500000ull);
  legacy_coins_free(coins, count);
  // At 447 bytes the file is one short of the header plus a single record (32 + 416), so no whole
  // record exists although its bytes are non-zero.
  std::vector<uint8_t> short_file(32 + 415, 1);
  EXPECT_EQ(import_parse_tkv2(short_file.data(), short_file.size(), &coins, &count), RESULT_CORRUPT_FILE);
  EXPECT_EQ(legacy_coin_value_from_sn(2097152), 1u);
  // 16777216 is the last valid legacy serial number; the next one has no kind and gives -1.
  EXPECT_EQ(legacy_coin_value_from_sn(16777216), 250u);
  EXPECT_EQ(legacy_coin_kind_from_sn(16777217), -1);
}

class CoinImportTest : public WalletFixture {
 protected:
  std::string import_dir() const { return folder(WALLET_FOLDER_IMPORT); }
  // The file name is independent of the coin, so a test can drop the same coin twice under two
  // names. A failed ASSERT leaves only this helper, not the calling test.
  void put_coin(const std::string& name, int8_t dn, uint32_t sn) {
    CoinRecord c = golden_coin(dn, sn, (int)sn, false);
    ASSERT_EQ(coin_file_write_tkv3((import_dir() + "/" + name).c_str(), &c), RESULT_SUCCESS);
  }
  // Runs the import with the duplicate check on. The check of the result is an EXPECT because
  // ASSERT needs a function returning void.
  UnpackResult unpack(const char* tag = "t1") {
    ImportContext ic;
    memset(&ic, 0, sizeof ic);
    ic.wallet_path = wallet_.c_str();
    ic.tag = tag;
    ic.check_duplicates = 1;
    UnpackResult r;
    EXPECT_EQ(import_unpack(&ic, &r), RESULT_SUCCESS);
    return r;
  }
};

// Each dropped file meets a different fate, and the dot file is passed over and stays in Import.
// Which of the two equal coins is unpacked depends on folder order, so only the totals are tested.
TEST_F(CoinImportTest, ClassifiesAndSetsFilesAside) {
  put_coin("a.BIN", 1, 10);
  put_coin("b.bin", 1, 10);  // the same coin again: a duplicate
  put_coin(".hidden.bin", 1, 11);
  test_write_file(import_dir() + "/x.zip", Bytes{1, 2, 3});
  test_write_file(import_dir() + "/x.txt", Bytes{1});
  // Taken for a TKv2 file because it starts with 0 and has at least 4 bytes; its contents are not
  // parsed here.
  test_write_file(import_dir() + "/legacy.bin", Bytes{0, 1, 2, 3, 4});
  const UnpackResult r = unpack();
  EXPECT_EQ(r.coins_unpacked, 1);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(r.corrupted, 2);  // zip and txt
  EXPECT_EQ(r.tkv2_parked, 1);
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(count_files_containing(folder(WALLET_FOLDER_SUSPECT), "'t1'"), 1);
  EXPECT_EQ(count_files_containing(folder(WALLET_FOLDER_DUPLICATES), ".bin"), 1);
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_CORRUPTED) + "/x.zip"));
  EXPECT_TRUE(exists(folder(WALLET_FOLDER_IMPORT_TKV2) + "/legacy.bin"));
  EXPECT_TRUE(exists(import_dir() + "/.hidden.bin"));
}

// Bank holds denomination 2 with serial 10. The incoming 1/10 shares only the serial and is
// unpacked, while 2/10 matches on both and is the duplicate.
TEST_F(CoinImportTest, SameSerialOtherDenominationIsNotADuplicate) {
  CoinRecord bank_coin = golden_coin(2, 10, 1, true);
  ASSERT_EQ(coin_file_save_to_folder(folder(WALLET_FOLDER_BANK).c_str(), &bank_coin, 1, nullptr), RESULT_SUCCESS);
  put_coin("c.bin", 1, 10);
  put_coin("d.bin", 2, 10);
  const UnpackResult r = unpack();
  EXPECT_EQ(r.coins_unpacked, 1);
  EXPECT_EQ(r.duplicates, 1);
  EXPECT_EQ(import_sn_in_wallet(wallet_.c_str(), 2, 10), 1);
  EXPECT_EQ(import_sn_in_wallet(wallet_.c_str(), 3, 10), 0);
}

TEST_F(CoinImportTest, FailedWriteKeepsTheSourceInImport) {
  put_coin("e.bin", 1, 20);
  // Another file takes the destination just before the rename: the write fails.
  coin_file_test_set_before_commit([](const char* destination) {
    // Limited to Suspect so that writes to other folders go through undisturbed.
    std::string d(destination);
    if (d.find("/Suspect/") != std::string::npos) test_write_file(d, Bytes{9});
  });
  const UnpackResult r = unpack();
  // The hook stays installed until cleared; left in place, it would make the second unpack fail
  // too.
  coin_file_test_set_before_commit(nullptr);
  EXPECT_EQ(r.coins_unpacked, 0);
  EXPECT_EQ(r.errors, 1);
  EXPECT_TRUE(exists(import_dir() + "/e.bin"));
  // Removes the planted file, so that the retry finds the destination name free.
  for (const auto& e : fs::directory_iterator(folder(WALLET_FOLDER_SUSPECT))) fs::remove(e.path());
  const UnpackResult again = unpack();
  EXPECT_EQ(again.coins_unpacked, 1);
  EXPECT_FALSE(exists(import_dir() + "/e.bin"));
}

}  // namespace
