// Plaintext backup, tree copy and the recursive delete, on real folders with a
// registered wallet and the real session.
#include "coins/backup.h"

#include <gtest/gtest.h>

#include <string>

#include "coins/coin_file_test_support.h"
#include "core/file_io.h"
#include "core/platform.h"

namespace {

using namespace coin_test;

// Built from the byte range, so a NUL in the file does not cut the text and comparisons cover the
// whole content.
std::string text_of(const std::string& path) {
  Bytes b = test_read_bytes(path);
  return std::string(b.begin(), b.end());
}

class Backup : public DataWalletFixture {};

TEST_F(Backup, CopiesDecryptsVerifiesAndPublishesUnderTheFinalName) {
  // Five coins in three folders: one sealed in Bank, one plaintext in Fracked, and three in a
  // single vault file. This covers the decrypting copy, the byte copy and the multi-coin
  // comparison in one run.
  const CoinRecord sealed = make_coin(5, 1);
  confirm_session("pw", sealed, "10 Tavisk #5.bin");
  test_write_file(folder(WALLET_FOLDER_FRACKED) + "/f.bin", tkv3(make_coin(6, 0)));
  std::vector<CoinRecord> multi = {make_coin(7), make_coin(8), make_coin(9)};
  Bytes m(coin_tkv3_multi_size(3));
  ASSERT_EQ(coin_tkv3_multi_encode(multi.data(), 3, m.data(), m.size()), RESULT_SUCCESS);
  test_write_file(folder(WALLET_FOLDER_VAULT) + "/m.bin", m);

  const std::string dest = dir_ + "/backups/first";
  char message[128];
  ASSERT_EQ(wallet_plaintext_backup_gated(wallet_.c_str(), dest.c_str(), message, sizeof message), RESULT_SUCCESS);
  // The buffer starts uninitialized, so an empty text shows that the gated form clears it on
  // success too.
  EXPECT_STREQ(message, "");
  // Every coin is counted, and the count says which are spendable: the Bank
  // and Fracked coins, not the vault's three.
  EXPECT_EQ(text_of(dest + "/" BACKUP_COMPLETE_NAME),
            "Verified coin count: 5\nSpendable coins (Bank and Fracked): 2\nCoins in other folders (not spendable): "
            "3\n");
  const std::string readme = text_of(dest + "/" BACKUP_README_NAME);
  // The literal size pins the README text: the comparison on the next line uses the macro itself
  // and would follow any edit to it.
  EXPECT_EQ(readme.size(), 195u);
  EXPECT_EQ(readme, BACKUP_README_TEXT);
  // The Type 10 coin is a plaintext coin file of the same name in the copy.
  EXPECT_EQ(test_read_bytes(dest + "/Bank/10 Tavisk #5.bin"), tkv3(sealed));
  EXPECT_EQ(test_read_bytes(dest + "/Bank/10 Tavisk #5.bin").size(), 439u);
  // 612 bytes sealed against 439 in plaintext: the backup decrypts into the copy and does not
  // rewrite the wallet's own file.
  EXPECT_EQ(test_read_bytes(bank("10 Tavisk #5.bin")).size(), 612u);  // the wallet keeps its sealed file
  // The vault lies one level down, under Z, so its coins reach the total through two nested calls
  // and never the spendable count.
  EXPECT_EQ(test_read_bytes(dest + "/Z/Vault/m.bin"), m);
  EXPECT_EQ(text_of(dest + "/" WALLET_TRANSACTIONS_FILE), text_of(wallet_ + "/" WALLET_TRANSACTIONS_FILE));
  // The rename used up the staging name, so no incomplete folder stays beside the finished one.
  EXPECT_EQ(count_files_containing(dir_ + "/backups", BACKUP_STAGING_INFIX), 0);

  // The destination now exists, and the refusal says so.
  EXPECT_EQ(wallet_plaintext_backup(wallet_.c_str(), dest.c_str()), RESULT_BUSY);
  EXPECT_EQ(wallet_plaintext_backup_gated(wallet_.c_str(), dest.c_str(), message, sizeof message), RESULT_BUSY);
  EXPECT_STREQ(message, BACKUP_MESSAGE_EXISTS);
}

TEST_F(Backup, DestinationInsideTheDataFolderOrTheWalletIsRefusedBeforeAnythingIsMade) {
  char message[128];
  const std::string inside_data = data_ + "/sub/backup";
  EXPECT_EQ(wallet_plaintext_backup_gated(wallet_.c_str(), inside_data.c_str(), message, sizeof message),
            RESULT_PERMISSION_DENIED);
  EXPECT_STREQ(message, BACKUP_MESSAGE_INSIDE_DATA);
  // Even the missing parent "sub" must not appear, which holds only while the first data folder
  // test runs before the parent is made.
  EXPECT_FALSE(exists(data_ + "/sub"));

  // The parent is a folder within the wallet in the first call and the wallet itself in the
  // second; both must be refused.
  EXPECT_EQ(wallet_plaintext_backup(wallet_.c_str(), (wallet_ + "/Bank/backup").c_str()), RESULT_PERMISSION_DENIED);
  EXPECT_EQ(wallet_plaintext_backup(wallet_.c_str(), (wallet_ + "/backup").c_str()), RESULT_PERMISSION_DENIED);
  // A link outside that leads into the data folder is seen through.
  ASSERT_EQ(symlink(data_.c_str(), (dir_ + "/sneaky").c_str()), 0);
  EXPECT_EQ(wallet_plaintext_backup(wallet_.c_str(), (dir_ + "/sneaky/backup").c_str()), RESULT_PERMISSION_DENIED);
  EXPECT_EQ(count_files_containing(data_, BACKUP_STAGING_INFIX), 0);

  EXPECT_EQ(wallet_plaintext_backup(nullptr, "/tmp/x"), RESULT_INVALID_PARAM);
  // A missing wallet fails when its path is resolved, before the destination is looked at.
  EXPECT_EQ(wallet_plaintext_backup((dir_ + "/no-wallet").c_str(), (dir_ + "/b").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(wallet_plaintext_backup_gated(wallet_.c_str(), "", message, sizeof message), RESULT_INVALID_PARAM);
  // Only the inside-data and already-exists refusals have texts of their own; an empty destination
  // gets the general one.
  EXPECT_STREQ(message, BACKUP_MESSAGE_FAILED);
}

// The link sits in the vault, so the refusal has to travel up from a nested folder. The README is
// there because it is written before the copy, and the completion file is not, because it waits
// for the verification.
TEST_F(Backup, SymbolicLinkInTheWalletFailsAndLeavesAnIncompleteStagingFolder) {
  test_write_file(bank("a.bin"), tkv3(make_coin(1)));
  ASSERT_EQ(symlink("/etc", (folder(WALLET_FOLDER_VAULT) + "/link").c_str()), 0);
  const std::string dest = dir_ + "/backups/linked";
  EXPECT_EQ(wallet_plaintext_backup(wallet_.c_str(), dest.c_str()), RESULT_FILE_ERROR);
  EXPECT_FALSE(exists(dest));
  ASSERT_EQ(count_files_containing(dir_ + "/backups", "linked" BACKUP_STAGING_INFIX), 1);
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/backups")) {
    EXPECT_TRUE(exists(e.path().string() + "/" BACKUP_README_NAME));
    EXPECT_FALSE(exists(e.path().string() + "/" BACKUP_COMPLETE_NAME));
  }
}

TEST_F(Backup, VerifyCatchesACopyThatDiffers) {
  const std::string src = dir_ + "/src", dst = dir_ + "/dst";
  ASSERT_EQ(file_io_make_dir((src + "/Bank").c_str(), true), RESULT_SUCCESS);
  test_write_file(src + "/Bank/a.bin", tkv3(make_coin(1)));
  test_write_file(src + "/notes.txt", Bytes{'h', 'i'});
  ASSERT_EQ(file_io_make_dir(dst.c_str(), true), RESULT_SUCCESS);
  ASSERT_EQ(wallet_tree_copy(src.c_str(), dst.c_str(), false, nullptr), RESULT_SUCCESS);
  uint64_t coins = 0;
  ASSERT_EQ(wallet_tree_copy(src.c_str(), dst.c_str(), true, &coins), RESULT_SUCCESS);
  // Only the coin file adds to the count; notes.txt is compared but holds no coins.
  EXPECT_EQ(coins, 1u);
  // Copying again never replaces.
  EXPECT_EQ(wallet_tree_copy(src.c_str(), dst.c_str(), false, nullptr), RESULT_BUSY);

  CoinRecord other = make_coin(1);
  // Flips a single bit of one authenticity number. Serial number and denomination still match, so
  // only the comparison of those numbers can notice.
  other.an[24][15] ^= 1;
  test_write_file(dst + "/Bank/a.bin", tkv3(other));
  EXPECT_EQ(wallet_tree_copy(src.c_str(), dst.c_str(), true, &coins), RESULT_CORRUPT_FILE);
  // The coin file is put right first, so the next failure can only come from notes.txt. "hi" and
  // "ho" have the same length, which means the content has to be compared and not just the size.
  test_write_file(dst + "/Bank/a.bin", tkv3(make_coin(1)));
  test_write_file(dst + "/notes.txt", Bytes{'h', 'o'});
  EXPECT_EQ(wallet_tree_copy(src.c_str(), dst.c_str(), true, &coins), RESULT_CORRUPT_FILE);
}

TEST_F(Backup, MakeDirCreatesEveryMissingFolder) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_EQ(file_io_make_dir(deep.c_str(), true), RESULT_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Making a folder that is already there succeeds, which lets tree_copy and the backup ask for a
  // parent without checking first.
  EXPECT_EQ(file_io_make_dir(deep.c_str(), true), RESULT_SUCCESS);
  EXPECT_EQ(file_io_make_dir("", true), RESULT_INVALID_PARAM);
  test_write_file(dir_ + "/file", Bytes{1});
  // A regular file in the middle of the path cannot become a folder, so this must fail and not
  // replace it.
  EXPECT_EQ(file_io_make_dir((dir_ + "/file/x").c_str(), true), RESULT_FILE_ERROR);
}

// One link points to a folder and sits below the top level, the other points to a file and sits at
// the top. Following either would harm "precious", whose bytes are compared afterwards.
TEST_F(Backup, DeleteTreeRemovesLinksWithoutFollowingThem) {
  const std::string keep = dir_ + "/keep";
  ASSERT_EQ(file_io_make_dir(keep.c_str(), true), RESULT_SUCCESS);
  test_write_file(keep + "/precious", Bytes{1, 2, 3});
  const std::string tree = dir_ + "/tree";
  ASSERT_EQ(file_io_make_dir((tree + "/a/b").c_str(), true), RESULT_SUCCESS);
  test_write_file(tree + "/a/b/f", Bytes{1});
  test_write_file(tree + "/g", Bytes{2});
  ASSERT_EQ(symlink(keep.c_str(), (tree + "/a/to-keep").c_str()), 0);
  ASSERT_EQ(symlink((keep + "/precious").c_str(), (tree + "/file-link").c_str()), 0);

  ASSERT_EQ(folder_delete_tree_gated(tree.c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(tree));
  EXPECT_EQ(test_read_bytes(keep + "/precious"), (Bytes{1, 2, 3}));

  // A link given as the folder itself goes; its target stays.
  ASSERT_EQ(symlink(keep.c_str(), (dir_ + "/top-link").c_str()), 0);
  ASSERT_EQ(folder_delete_tree((dir_ + "/top-link").c_str()), RESULT_SUCCESS);
  EXPECT_FALSE(exists(dir_ + "/top-link"));
  EXPECT_TRUE(exists(keep + "/precious"));

  // A missing folder is an error, not a delete that had nothing to do: the walk is skipped and the
  // final removal fails.
  EXPECT_EQ(folder_delete_tree((dir_ + "/missing").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(folder_delete_tree_gated(nullptr), RESULT_INVALID_PARAM);
  // 600 characters exceed the 512-byte path buffer, so the call is refused before the file system
  // is touched.
  EXPECT_EQ(folder_delete_tree(std::string(600, 'x').c_str()), RESULT_ERROR);
}

}  // namespace
