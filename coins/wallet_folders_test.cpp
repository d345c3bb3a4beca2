/*
 * Builds coin files byte by byte, puts them in a temporary wallet tree and checks folder naming,
 * tree creation, scans, totals and moves on the real file system. Two builders supply the input:
 * one makes plain files with one or more coins, the other a sealed 612-byte file, and tests damage
 * copies of these to reach the refusal paths. The creation, scan and total tests need only the
 * tree. The move tests also pass through the write gate, so their fixture registers the wallet and
 * gives the session a fake scan whose answer a global sets. Source and destination are both
 * checked after a move, because a refusal must leave the two as they were.
 */
#include "coins/wallet_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "coins/t10_session.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/wallet_gate.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// One TK is 10^8 units and a coin is worth 10^denomination TK, so denomination -2 gives 1,000,000
// units and denomination 2 gives 10^10.
const uint64_t kUnitsPerTk = 100000000ull;

// Appends one 407-byte coin: two zero bytes, the denomination, the serial number with its high
// byte first, then 400 filler bytes. A denomination of -2 is stored as 0xFE, and serial 4242 as 00
// 00 10 92.
void put_coin_header(std::vector<uint8_t>& bytes, int8_t denomination, uint32_t serial) {
  bytes.push_back(0);
  bytes.push_back(0);
  bytes.push_back(static_cast<uint8_t>(denomination));
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(serial >> shift));
  bytes.insert(bytes.end(), 400, 0x5A);
}

// TKv3 file: single (count 1, 439 bytes) or multi (32 + 407 * count bytes).
std::vector<uint8_t> tkv3_file(int8_t denomination, uint32_t first_serial, uint16_t count) {
  // The 32 header bytes start as zeros, so only the fields set below differ from zero. The length
  // follows from the count: 32 + 407 = 439 bytes for one coin, 32 + 40,700 = 40,732 for a hundred.
  std::vector<uint8_t> bytes(32, 0);
  bytes[0] = 0x09;
  bytes[1] = 0x01;
  bytes[3] = 0x06;
  // The coin count takes two bytes, high byte first: 300 coins would give 0x01 and 0x2C.
  bytes[6] = static_cast<uint8_t>(count >> 8);
  bytes[7] = static_cast<uint8_t>(count);
  if (count == 1) {
    bytes[28] = 0x09;  // status block marker
  } else {
    // The text is exactly 16 characters, so it fills offsets 16 to 31 with no terminator. It also
    // covers offset 28, which is why the marker of a single-coin file is set only in the other
    // branch.
    memcpy(bytes.data() + 16, "Live Free Or Die", 16);
  }
  // Coins get consecutive serial numbers and share one denomination, so the file's value is simply
  // the count times the value of one coin.
  for (uint16_t i = 0; i < count; ++i) put_coin_header(bytes, denomination, first_serial + i);
  return bytes;
}

// A valid Type 10 file (612 bytes) sealed under an all-0x11 key.
std::vector<uint8_t> type10_file(int8_t denomination, uint32_t serial) {
  // The regions must add up to 612: 25 slots of 6 bytes from 29 to 178, 16 bytes at 179, 12 bytes
  // at 195, one zero byte at 207, 400 sealed bytes at 208 and a 4-byte checksum at 608.
  std::vector<uint8_t> b(612, 0);
  b[0] = 0x0A;
  b[1] = static_cast<uint8_t>(denomination);
  for (int i = 0; i < 4; ++i) b[2 + i] = static_cast<uint8_t>(serial >> (24 - 8 * i));
  b[9] = 5;
  b[28] = 0x09;
  // The last byte of each slot holds its node number, 0 to 24, at offsets 34, 40 and so on up to
  // 178. The numbers must differ, as a file that repeats one is rejected.
  for (int n = 0; n < 25; ++n) b[29 + n * 6 + 5] = static_cast<uint8_t>(n);
  memset(b.data() + 179, 0x22, 16);
  memset(b.data() + 195, 0x33, 12);
  uint8_t key[32];
  memset(key, 0x11, sizeof key);
  memset(b.data() + 208, 0x44, 400);
  // The 400 bytes are encrypted in place, with the 12 bytes at 195 as input to the cipher, so
  // those must be set before this call.
  crypto_aes256_ctr_coin_block(key, b.data() + 195, b.data() + 208);
  // The checksum comes last because it covers the first 608 bytes as stored, sealed part included.
  // A reader can thus check the file without the key. It is written high byte first.
  uint32_t crc = crypto_crc32c(b.data(), 608);
  for (int i = 0; i < 4; ++i) b[608 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return b;
}

// Counts the entries whose name contains `part`; the move tests use it to look for leftover
// staging files. Opening the folder with an error code makes a missing folder count as 0 instead
// of throwing.
int count_in(const std::string& folder, const char* part) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  return n;
}

// Returns a set because a scan lists files in directory order, which is not predictable. Equal
// names would collapse into one, so compare list.count as well where duplicates matter.
std::set<std::string> names_of(const CoinFileList& list) {
  std::set<std::string> names;
  for (size_t i = 0; i < list.count; ++i) names.insert(list.entries[i].file_name);
  return names;
}

// Each test starts with a wallet named Default whose tree already exists below the test's own
// folder, so a test that needs a missing folder has to remove it first.
class WalletFolders : public coin_test::WalletTreeFixture {
 protected:
  WalletFolders() : WalletTreeFixture("wallet_folders", "/Wallets/Default") {}
};

// Lookup ignores case but must match the whole name: "Banks", the bare parent "Z" and a name with
// a trailing slash all give 38.
TEST(WalletFolderTable, NamesAndIndices) {
  struct {
    const char* name;
    int index;
  } cases[] = {
      {"bank", 0},           {"BANK", 0},   {"Bank", 0}, {"Import/tkv1", 35}, {"z/vault", 33},
      {"ExportPending", 37}, {"Banks", 38}, {"", 38},    {"Z", 38},           {"Import/TKv1/", 38},
  };
  for (const auto& c : cases) EXPECT_EQ(wallet_folder_index(c.name), c.index) << c.name;
  EXPECT_EQ(wallet_folder_index(nullptr), WALLET_FOLDER_UNKNOWN);
  // The round trip also proves that the 38 names differ even when case is ignored: if two were
  // equal, one of them would come back with the other's index.
  for (int i = 0; i < WALLET_FOLDER_COUNT; ++i) EXPECT_EQ(wallet_folder_index(wallet_folder_name(i)), i);
  EXPECT_STREQ(wallet_folder_name(31), "Trash");
  EXPECT_EQ(wallet_folder_name(38), nullptr);
  EXPECT_EQ(wallet_folder_name(-1), nullptr);

  // The scan order names 34 distinct coin folders and leaves out the other four.
  std::set<int> scanned(kWalletScanFolders, kWalletScanFolders + WALLET_SCAN_FOLDER_COUNT);
  // The set drops repeats, so a size of 34 means that no folder is scanned, and hence counted,
  // twice.
  EXPECT_EQ(scanned.size(), 34u);
  for (int left_out : {WALLET_FOLDER_EXPORT, WALLET_FOLDER_EXPORTED, WALLET_FOLDER_LOGS, WALLET_FOLDER_RECEIPTS})
    EXPECT_EQ(scanned.count(left_out), 0u);
}

// Index 33 shows that a folder name may itself contain a slash, so the resulting path can lie two
// levels below the wallet.
TEST(WalletFolderTable, FolderPath) {
  char out[64];
  EXPECT_EQ(wallet_folder_path("/w", 33, out, sizeof out), RESULT_SUCCESS);
  EXPECT_STREQ(out, "/w/Z/Vault");
  EXPECT_EQ(wallet_folder_path("/w", 38, out, sizeof out), RESULT_ERROR);
  EXPECT_EQ(wallet_folder_path("/w", 0, nullptr, 10), RESULT_ERROR);
  EXPECT_EQ(wallet_folder_path("/w", 0, out, 0), RESULT_ERROR);
  // A path that does not fit is refused, never cut into another folder's name.
  char small[6];
  // "/w/Bank" needs 8 bytes with its terminator and the buffer has 6. A cut path would read
  // "/w/Ba", so the buffer must come back empty.
  EXPECT_EQ(wallet_folder_path("/w", 0, small, sizeof small), RESULT_ERROR);
  EXPECT_STREQ(small, "");
}

TEST_F(WalletFolders, CreationMakesPrivateTreeAndBothFiles) {
  for (int i = 0; i < WALLET_FOLDER_COUNT; ++i) {
    struct stat st;
    ASSERT_EQ(stat(folder(i).c_str(), &st), 0) << folder(i);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder(i);
  }
  struct stat st;
  // The folder above the wallet has to be private as well, not just the wallet and its
  // sub-folders.
  ASSERT_EQ(stat((dir_ + "/Wallets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(test_read_file(wallet_ + "/transactions.csv"),
            "Symbol,Task ID,Date & Time,Remarks,Deposit,Withdraw,Description,Balance\n");
  std::string config = test_read_file(wallet_ + "/config.csv");
  long created = 0;
  char name[64] = {};
  // The width 63 leaves room for the terminator in the 64-byte buffer. A result of 2 means that
  // both the name and the creation time were parsed.
  ASSERT_EQ(sscanf(config.c_str(), "wallet_name,%63[^\n]\ncreated,%ld\n", name, &created), 2) << config;
  EXPECT_STREQ(name, "Default");
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(time(nullptr)), 60.0);
  for (const char* file : {"/transactions.csv", "/config.csv"}) {
    ASSERT_EQ(stat((wallet_ + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
}

// Contents no creation would write stand in for user data, and one folder is removed. Creating the
// tree again has to restore the folder without touching either file, so the call can be repeated
// on a wallet in use.
TEST_F(WalletFolders, CreationAgainKeepsExistingFiles) {
  test_write_file(wallet_ + "/config.csv", std::vector<uint8_t>{'x', '\n'});
  test_write_file(wallet_ + "/transactions.csv", std::vector<uint8_t>{'y', '\n'});
  rmdir(folder(WALLET_FOLDER_VAULT).c_str());
  ASSERT_EQ(wallet_create_tree(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(wallet_ + "/config.csv"), "x\n");
  EXPECT_EQ(test_read_file(wallet_ + "/transactions.csv"), "y\n");
  struct stat st;
  EXPECT_EQ(stat(folder(WALLET_FOLDER_VAULT).c_str(), &st), 0);
}

// Covers three separate outcomes: unusable paths and names give RESULT_ERROR, a file in the way of
// a folder gives RESULT_FILE_ERROR, and an overlong wallet name is accepted but shortened in
// config.csv.
TEST_F(WalletFolders, CreationRefusalsAndLongNames) {
  EXPECT_EQ(wallet_create_tree(nullptr), RESULT_ERROR);
  EXPECT_EQ(wallet_create_tree(""), RESULT_ERROR);
  EXPECT_EQ(wallet_create_folders(""), RESULT_ERROR);
  for (const char* bad : {"", "..", ".", "a/b", "../escape"})
    EXPECT_EQ(wallet_create_named(dir_.c_str(), bad), RESULT_ERROR) << bad;
  struct stat st;
  EXPECT_NE(stat((dir_ + "/escape").c_str(), &st), 0);

  // A file standing where a folder must go.
  test_write_file(dir_ + "/Blocked", std::vector<uint8_t>{'x'});
  EXPECT_EQ(wallet_create_folders((dir_ + "/Blocked").c_str()), RESULT_FILE_ERROR);
  ASSERT_EQ(mkdir((dir_ + "/Half2").c_str(), 0700), 0);
  test_write_file(dir_ + "/Half2/Z", std::vector<uint8_t>{'x'});  // blocks every Z/ folder
  EXPECT_EQ(wallet_create_tree((dir_ + "/Half2").c_str()), RESULT_FILE_ERROR);

  // The folder keeps all 80 characters while config.csv holds 63. The compared prefix is 12 + 63 +
  // 1 = 76 characters, and the line break right after the 63rd letter proves the cut.
  std::string long_name(80, 'n');
  ASSERT_EQ(wallet_create_named(dir_.c_str(), long_name.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(dir_ + "/" + long_name + "/config.csv").substr(0, 12 + 63 + 1),
            "wallet_name," + std::string(63, 'n') + "\n");
}

// Every decoy holds a valid coin, so only its name can exclude it: ".bin" is shorter than five
// characters, "a.BIN" has the wrong case and "notes.txt" the wrong ending. The strict scan still
// succeeds, which shows that such names are ignored rather than treated as unreadable coins.
TEST_F(WalletFolders, ScanListsOnlyCoinFileNames) {
  std::string bank = folder(WALLET_FOLDER_BANK);
  test_write_file(bank + "/x.bin", tkv3_file(0, 7, 1));
  test_write_file(bank + "/.bin", tkv3_file(0, 8, 1));
  test_write_file(bank + "/a.BIN", tkv3_file(0, 9, 1));
  test_write_file(bank + "/notes.txt", tkv3_file(0, 10, 1));
  CoinFileList list{};
  ASSERT_EQ(wallet_scan_folder(wallet_.c_str(), WALLET_FOLDER_BANK, &list, true), RESULT_SUCCESS);
  ASSERT_EQ(list.count, 1u);
  EXPECT_STREQ(list.entries[0].file_name, "x.bin");
  EXPECT_EQ(std::string(list.entries[0].path), bank + "/x.bin");
  EXPECT_EQ(list.entries[0].serial_number, 7u);
  EXPECT_EQ(list.entries[0].value, kUnitsPerTk);
  EXPECT_FALSE(list.entries[0].is_multi);
  EXPECT_EQ(list.entries[0].token_count, 1);
  coin_file_list_free(&list);
  EXPECT_EQ(list.entries, nullptr);
  EXPECT_EQ(list.count, 0u);
}

TEST_F(WalletFolders, ScanValuesMultiAndEncryptedFiles) {
  std::string bank = folder(WALLET_FOLDER_BANK);
  // The first coin has serial 100, yet the entry must report 0, since one number cannot identify a
  // file of a hundred coins.
  test_write_file(bank + "/multi.bin", tkv3_file(0, 100, 100));
  // The scan is given no key; serial number and value have to come from the part of the file that
  // is not encrypted.
  test_write_file(bank + "/sealed.bin", type10_file(-2, 4242));
  test_write_file(bank + "/cent.bin", tkv3_file(-2, 55, 1));
  CoinFileList list{};
  ASSERT_EQ(wallet_scan_folder_strict(wallet_.c_str(), WALLET_FOLDER_BANK, &list), RESULT_SUCCESS);
  ASSERT_EQ(list.count, 3u);
  for (size_t i = 0; i < list.count; ++i) {
    const CoinFileEntry& e = list.entries[i];
    if (strcmp(e.file_name, "multi.bin") == 0) {
      EXPECT_TRUE(e.is_multi);
      EXPECT_EQ(e.serial_number, 0u);
      EXPECT_EQ(e.token_count, 100);
      EXPECT_EQ(e.value, 100 * kUnitsPerTk);
    } else if (strcmp(e.file_name, "sealed.bin") == 0) {
      EXPECT_FALSE(e.is_multi);
      EXPECT_EQ(e.serial_number, 4242u);
      EXPECT_EQ(e.value, kUnitsPerTk / 100);
    } else {
      EXPECT_EQ(e.serial_number, 55u);
    }
  }
  // 100 TK plus two coins of 0.01 TK make 100.02 TK, or 10,002,000,000 units. Plain and sealed
  // files count alike.
  EXPECT_EQ(list.total_value, 100 * kUnitsPerTk + 2 * (kUnitsPerTk / 100));
  coin_file_list_free(&list);
}

// Each damaged file breaks a different rule, and all are written under the same name in turn, so
// every round has one good and one bad file. The lenient scan must still report the good coin's 10
// TK, while the strict one must hand back no entries at all.
TEST_F(WalletFolders, UnreadableFilesSkippedWhenLenientRefusedWhenStrict) {
  std::string fracked = folder(WALLET_FOLDER_FRACKED);
  test_write_file(fracked + "/good.bin", tkv3_file(1, 1, 1));
  std::vector<uint8_t> flipped = type10_file(0, 2);
  // Offset 300 lies in the sealed bytes, so header fields stay intact and only the checksum can
  // reveal the change.
  flipped[300] ^= 0x01;  // CRC no longer matches
  std::vector<uint8_t> short_file = type10_file(0, 3);
  short_file.pop_back();
  std::vector<uint8_t> dup_slots = type10_file(0, 4);
  dup_slots[29 + 5] = 1;  // node slot 0 now equals slot 1
  // The checksum is computed again after the edit. Otherwise the file would be rejected for its
  // checksum and the duplicate slot rule would go untested.
  uint32_t crc = crypto_crc32c(dup_slots.data(), 608);
  for (int i = 0; i < 4; ++i) dup_slots[608 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  // 439 is the right length for a single-coin file, so this one has to be rejected for its
  // content.
  std::vector<uint8_t> not_coin(439, 0x07);

  for (const auto& bad : {flipped, short_file, dup_slots, not_coin}) {
    test_write_file(fracked + "/bad.bin", bad);
    CoinFileList list{};
    ASSERT_EQ(wallet_scan_folder_lenient(wallet_.c_str(), WALLET_FOLDER_FRACKED, &list), RESULT_SUCCESS);
    EXPECT_EQ(names_of(list), std::set<std::string>{"good.bin"});
    EXPECT_EQ(list.total_value, 10 * kUnitsPerTk);
    coin_file_list_free(&list);
    EXPECT_EQ(wallet_scan_folder_strict(wallet_.c_str(), WALLET_FOLDER_FRACKED, &list), RESULT_CORRUPT_FILE);
    EXPECT_EQ(list.entries, nullptr);
  }
}

// A missing folder is an empty list to a lenient scan and an error to a strict one. Leniency does
// not extend to bad arguments: index 38 and null pointers are refused either way.
TEST_F(WalletFolders, ScanMissingFolderAndBadArguments) {
  rmdir(folder(WALLET_FOLDER_LIMBO).c_str());
  CoinFileList list{};
  EXPECT_EQ(wallet_scan_folder_lenient(wallet_.c_str(), WALLET_FOLDER_LIMBO, &list), RESULT_SUCCESS);
  EXPECT_EQ(list.count, 0u);
  coin_file_list_free(&list);
  EXPECT_EQ(wallet_scan_folder_strict(wallet_.c_str(), WALLET_FOLDER_LIMBO, &list), RESULT_ERROR);
  EXPECT_EQ(wallet_scan_folder(wallet_.c_str(), 38, &list, false), RESULT_ERROR);
  EXPECT_EQ(wallet_scan_folder_lenient(nullptr, 0, &list), RESULT_ERROR);
  EXPECT_EQ(wallet_scan_folder_strict(wallet_.c_str(), 0, nullptr), RESULT_ERROR);
}

TEST_F(WalletFolders, ScanGrowsPastInitialCapacity) {
  std::string bank = folder(WALLET_FOLDER_BANK);
  // Denomination -1 is 0.1 TK, so 150 files total 15 TK.
  for (int i = 1; i <= 150; ++i) test_write_file(bank + "/c" + std::to_string(i) + ".bin", tkv3_file(-1, i, 1));
  CoinFileList list{};
  ASSERT_EQ(wallet_scan_folder_strict(wallet_.c_str(), WALLET_FOLDER_BANK, &list), RESULT_SUCCESS);
  EXPECT_EQ(list.count, 150u);
  EXPECT_GE(list.capacity, 150u);
  EXPECT_EQ(list.total_value, 15 * kUnitsPerTk);
  std::set<uint32_t> serials;
  for (size_t i = 0; i < list.count; ++i) serials.insert(list.entries[i].serial_number);
  // Count and total could still agree if growing the array lost one entry and repeated another;
  // 150 different serial numbers rule that out.
  EXPECT_EQ(serials.size(), 150u);
  coin_file_list_free(&list);
}

// Bank holds 100 + 3 = 103 TK, Fracked 10 TK and Limbo 1,000 TK. The spendable total of 113 TK
// therefore shows that Fracked is added and Limbo is not.
TEST_F(WalletFolders, TotalsSaturateAndSumBankAndFracked) {
  test_write_file(folder(WALLET_FOLDER_BANK) + "/a.bin", tkv3_file(2, 1, 1));
  test_write_file(folder(WALLET_FOLDER_BANK) + "/b.bin", tkv3_file(0, 2, 3));
  test_write_file(folder(WALLET_FOLDER_FRACKED) + "/c.bin", tkv3_file(1, 5, 1));
  test_write_file(folder(WALLET_FOLDER_LIMBO) + "/d.bin", tkv3_file(3, 6, 1));
  uint64_t total = 0;
  size_t count = 0;
  ASSERT_EQ(wallet_folder_total(wallet_.c_str(), WALLET_FOLDER_BANK, &total, &count), RESULT_SUCCESS);
  EXPECT_EQ(total, 103 * kUnitsPerTk);
  // The count is of files, not coins: Bank has four coins here in two files.
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(wallet_bank_total(wallet_.c_str(), &total), RESULT_SUCCESS);
  EXPECT_EQ(total, 103 * kUnitsPerTk);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), 113 * kUnitsPerTk);
  EXPECT_EQ(wallet_spendable_total(""), 0u);
  EXPECT_EQ(wallet_spendable_total(nullptr), 0u);
  EXPECT_EQ(wallet_spendable_total((dir_ + "/nowhere").c_str()), 0u);

  // 10^11 TK is 10^19 units: two such coins overflow 64 bits.
  test_write_file(folder(WALLET_FOLDER_VAULT) + "/big.bin", tkv3_file(11, 9, 2));
  // This file alone is worth 10^19 units, which still fits below 2^64, about 1.84 * 10^19. Added
  // to a file already at the maximum it would wrap round, so the sum over files has to saturate as
  // well as the product within one file.
  test_write_file(folder(WALLET_FOLDER_VAULT) + "/big2.bin", tkv3_file(11, 19, 1));
  CoinFileList list{};
  ASSERT_EQ(wallet_scan_folder_strict(wallet_.c_str(), WALLET_FOLDER_VAULT, &list), RESULT_SUCCESS);
  EXPECT_EQ(list.total_value, UINT64_MAX);
  for (size_t i = 0; i < list.count; ++i) {
    if (list.entries[i].is_multi) {
      EXPECT_EQ(list.entries[i].value, UINT64_MAX);
    }
  }
  coin_file_list_free(&list);
}

// Moves enter the write gate, which asks the session; a scan hook stands in
// for the wallet scan so the session can answer whether encrypted files exist.
uint32_t g_fake_type10_count = 0;

// Reports a finished scan that found the number of encrypted files set in the global, without
// reading a folder. The parameters carry nothing from the test, hence the global.
CoreResult fake_scan(const char*, T10ScanResult* result, char*, size_t) {
  memset(result, 0, sizeof *result);
  result->complete = true;
  result->type10_count = g_fake_type10_count;
  return RESULT_SUCCESS;
}

// Adds what the write gate needs to the wallet tree. The tree must exist before the wallet is
// registered, and the session is reset before its hooks are set. Teardown clears the registry and
// the session before the tree goes, so no later test meets a registered wallet whose folder is
// gone.
class WalletMoves : public WalletFolders {
 protected:
  void SetUp() override {
    WalletFolders::SetUp();
    t10_session_test_reset();
    T10SessionHooks hooks{};
    hooks.scan_wallet_files = fake_scan;
    t10_session_set_hooks(&hooks);
    t10_session_install_gate_hooks();
    wallet_registry_install_gate_hooks();
    ASSERT_EQ(wallet_registry_add(wallet_.c_str(), 0), RESULT_SUCCESS);
    // A test may leave the global raised, so each one starts again from a wallet without encrypted
    // files.
    g_fake_type10_count = 0;
  }
  void TearDown() override {
    wallet_registry_clear();
    t10_session_test_reset();
    WalletFolders::TearDown();
  }
};

// Follows one coin from Grade to Bank to Trash and then imports another from outside the wallet.
// Each step checks that the source name is gone, since a leftover would leave the coin in two
// places.
TEST_F(WalletMoves, MoveTrashAndImport) {
  std::string name = "1 Tavisk #7.bin";
  std::string grade = folder(WALLET_FOLDER_GRADE) + "/" + name;
  std::string bank = folder(WALLET_FOLDER_BANK) + "/" + name;
  test_write_file(grade, tkv3_file(0, 7, 1));
  ASSERT_EQ(wallet_move_coin_file(wallet_.c_str(), name.c_str(), WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK),
            RESULT_SUCCESS);
  EXPECT_FALSE(test_exists(grade));
  EXPECT_EQ(test_read_bytes(bank), tkv3_file(0, 7, 1));

  ASSERT_EQ(wallet_trash_coin_file(wallet_.c_str(), name.c_str(), WALLET_FOLDER_BANK), RESULT_SUCCESS);
  EXPECT_TRUE(test_exists(folder(WALLET_FOLDER_TRASH) + "/" + name));
  EXPECT_FALSE(test_exists(bank));

  test_write_file(dir_ + "/incoming.bin", tkv3_file(0, 8, 1));
  ASSERT_EQ(wallet_import_file(wallet_.c_str(), (dir_ + "/incoming.bin").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(folder(WALLET_FOLDER_IMPORT) + "/incoming.bin"), tkv3_file(0, 8, 1));
  EXPECT_FALSE(test_exists(dir_ + "/incoming.bin"));
  EXPECT_EQ(wallet_import_file(wallet_.c_str(), (dir_ + "/incoming.bin").c_str()), RESULT_FILE_ERROR);  // gone
}

// A move never replaces a coin file it did not read: whatever already sits at
// the destination stays, and so does the source.
TEST_F(WalletMoves, ExistingDifferentDestinationIsNeverReplaced) {
  const std::vector<uint8_t> incoming = tkv3_file(0, 7, 1);
  const struct {
    const char* what;
    std::vector<uint8_t> held;
  } cases[] = {
      {"older state of the same coin",
       [] {
         std::vector<uint8_t> b = tkv3_file(0, 7, 1);
         // The changed byte lies past the coin's serial number, so name, length, denomination and
         // serial all agree and only a comparison of the full contents tells the files apart.
         b[100] ^= 0xFF;
         return b;
       }()},
      {"another coin", tkv3_file(1, 9, 1)},
      {"an encrypted coin", type10_file(0, 7)},
      {"not a coin at all", {1, 2, 3}},
      {"an empty file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string grade = folder(WALLET_FOLDER_GRADE) + "/c.bin";
    for (int to : {WALLET_FOLDER_BANK, WALLET_FOLDER_TRASH}) {
      const std::string target = folder(to) + "/c.bin";
      test_write_file(grade, incoming);
      test_write_file(target, c.held);
      EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), "c.bin", WALLET_FOLDER_GRADE, to), RESULT_BUSY);
      EXPECT_EQ(test_read_bytes(grade), incoming);
      EXPECT_EQ(test_read_bytes(target), c.held);
      // A refused move must also clean up after itself; a staging file left behind would be one
      // more copy of the coin.
      EXPECT_EQ(count_in(folder(to), ".ombrix-move") + count_in(folder(to), ".tmp"), 0);
      unlink(target.c_str());
    }
    const std::string imported = folder(WALLET_FOLDER_IMPORT) + "/c.bin";
    test_write_file(dir_ + "/c.bin", incoming);
    test_write_file(imported, c.held);
    EXPECT_EQ(wallet_import_file(wallet_.c_str(), (dir_ + "/c.bin").c_str()), RESULT_BUSY);
    EXPECT_EQ(test_read_bytes(dir_ + "/c.bin"), incoming);
    EXPECT_EQ(test_read_bytes(imported), c.held);
    unlink(imported.c_str());
  }
}

// The same bytes already at the destination (a repeat after a crash, or the
// same file delivered twice): the move is done and only one copy remains.
TEST_F(WalletMoves, IdenticalDestinationCountsAsMoved) {
  const std::string grade = folder(WALLET_FOLDER_GRADE) + "/c.bin";
  const std::string bank = folder(WALLET_FOLDER_BANK) + "/c.bin";
  test_write_file(grade, type10_file(2, 77));
  test_write_file(bank, type10_file(2, 77));
  EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), "c.bin", WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK), RESULT_SUCCESS);
  EXPECT_FALSE(test_exists(grade));
  EXPECT_EQ(test_read_bytes(bank), type10_file(2, 77));

  // Killed between link and unlink: both names are the same file.
  test_write_file(grade, tkv3_file(0, 5, 1));
  // link fails when the new name already exists, so the Bank file has to go first.
  unlink(bank.c_str());
  ASSERT_EQ(link(grade.c_str(), bank.c_str()), 0);
  // POSIX rename does nothing and reports success when both names refer to the same file, so a
  // plain rename would leave the Grade name in place. The source has to be removed explicitly.
  EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), "c.bin", WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK), RESULT_SUCCESS);
  EXPECT_FALSE(test_exists(grade));
  EXPECT_EQ(test_read_bytes(bank), tkv3_file(0, 5, 1));

  // Moving a file onto itself is no move.
  EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), "c.bin", WALLET_FOLDER_BANK, WALLET_FOLDER_BANK),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(test_read_bytes(bank), tkv3_file(0, 5, 1));
}

// Across file systems no hard link can be made: the staged copy is renamed
// onto the target only where no file is.
TEST_F(WalletMoves, ImportFromAnotherFileSystem) {
  char templ[] = "/dev/shm/wallet_moves_XXXXXX";
  struct stat shm, here;
  // The devices are compared before mkdtemp runs, so a skipped test leaves no folder behind.
  if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      mkdtemp(templ) == nullptr)
    GTEST_SKIP() << "no second file system to move from";
  const std::string other = templ;
  const std::string imported = folder(WALLET_FOLDER_IMPORT) + "/x.bin";

  test_write_file(other + "/x.bin", tkv3_file(0, 3, 1));
  test_write_file(imported, tkv3_file(0, 4, 1));
  EXPECT_EQ(wallet_import_file(wallet_.c_str(), (other + "/x.bin").c_str()), RESULT_BUSY);
  EXPECT_EQ(test_read_bytes(imported), tkv3_file(0, 4, 1));
  EXPECT_TRUE(test_exists(other + "/x.bin"));
  EXPECT_EQ(count_in(folder(WALLET_FOLDER_IMPORT), ".ombrix-move"), 0);

  // A staging copy left by a killed run is replaced by a fresh one.
  unlink(imported.c_str());
  // The staging name is the target path plus this suffix. The two junk bytes show that old staging
  // content is neither kept nor allowed to block the import.
  test_write_file(imported + ".ombrix-move", std::vector<uint8_t>{9, 9});
  EXPECT_EQ(wallet_import_file(wallet_.c_str(), (other + "/x.bin").c_str()), RESULT_SUCCESS);
  EXPECT_EQ(test_read_bytes(imported), tkv3_file(0, 3, 1));
  EXPECT_FALSE(test_exists(other + "/x.bin"));
  EXPECT_FALSE(test_exists(imported + ".ombrix-move"));

  test_write_file(other + "/x.bin", tkv3_file(0, 3, 1));  // the same file again
  EXPECT_EQ(wallet_import_file(wallet_.c_str(), (other + "/x.bin").c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(test_exists(other + "/x.bin"));
  std::error_code ec;
  // This folder lies outside the test's own, so it is removed here. The checks above use EXPECT,
  // which lets a failing test still reach this point.
  std::filesystem::remove_all(other, ec);
}

TEST_F(WalletMoves, RefusedMovesTouchNothing) {
  test_write_file(folder(WALLET_FOLDER_GRADE) + "/c.bin", tkv3_file(0, 7, 1));
  // An index without a name gives RESULT_ERROR, whereas an unusable file name or source path gives
  // RESULT_INVALID_PARAM.
  EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), "c.bin", WALLET_FOLDER_GRADE, 38), RESULT_ERROR);
  for (const char* bad : {"../c.bin", "x/c.bin", "..", ""})
    EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), bad, WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK),
              RESULT_INVALID_PARAM)
        << bad;
  // A path that ends in a slash has an empty last component, which leaves no file name to import
  // under.
  EXPECT_EQ(wallet_import_file(wallet_.c_str(), (dir_ + "/").c_str()), RESULT_INVALID_PARAM);

  // Encrypted coin files exist and no key is confirmed: the gate refuses.
  g_fake_type10_count = 1;
  // An answer remembered from when the count was 0 could otherwise let the move through.
  t10_encrypted_cache_invalidate();
  EXPECT_EQ(wallet_move_coin_file(wallet_.c_str(), "c.bin", WALLET_FOLDER_GRADE, WALLET_FOLDER_BANK), RESULT_LOCKED);
  struct stat st;
  EXPECT_EQ(stat((folder(WALLET_FOLDER_GRADE) + "/c.bin").c_str(), &st), 0);
  EXPECT_NE(stat((folder(WALLET_FOLDER_BANK) + "/c.bin").c_str(), &st), 0);
}

// The state is a count and not a flag: after two begins, one end must still report activity. The
// first check relies on every earlier operation in the process having ended what it began.
TEST(WalletActivity, CountsNestedOperations) {
  EXPECT_FALSE(wallet_activity_in_progress());
  wallet_activity_begin();
  wallet_activity_begin();
  EXPECT_TRUE(wallet_activity_in_progress());
  wallet_activity_end();
  EXPECT_TRUE(wallet_activity_in_progress());
  wallet_activity_end();
  EXPECT_FALSE(wallet_activity_in_progress());
}

}  // namespace
