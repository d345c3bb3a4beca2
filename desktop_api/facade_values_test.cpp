/*
 * The tests pin the value helpers at their edges: id text in both directions, buffers too small
 * for their source, and staged files in folders that do or do not become empty. The last test
 * works on real files in a temporary folder, which it removes at the end.
 */
#include "desktop_api/facade_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "mail/attachments.h"
#include "testing/fs_test_support.h"

namespace {

TEST(FacadeValues, GuidTexts) {
  const uint8_t guid[16] = {0x00, 0x11, 'A', 0x7f, 0x20, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0f};
  char hex[33];
  guid_to_hex(guid, hex);
  EXPECT_STREQ("0011417f20ff0000000000000000000f", hex);
  uint8_t back[16];
  // Upper-case digits must give the same bytes as the lower-case form above.
  EXPECT_TRUE(guid_from_hex("0011417F20FF0000000000000000000F", back));
  EXPECT_EQ(0, memcmp(guid, back, 16));
  // One digit short (31), then one too many (33): both lengths are refused.
  EXPECT_FALSE(guid_from_hex("0011417f20ff0000000000000000000", back));
  EXPECT_FALSE(guid_from_hex("0011417f20ff0000000000000000000f0", back));
  char printable[17];
  guid_printable(guid, printable);
  // 0x7f is 127, one past the printable range, so it becomes a dot, while 0x20 stays a space. The
  // comparison covers the first 15 characters.
  EXPECT_STREQ("..A. ..........", std::string(printable).substr(0, 15).c_str());
  EXPECT_TRUE(guid_is_set(guid));
  const uint8_t zero[16] = {};
  EXPECT_FALSE(guid_is_set(zero));
}

TEST(FacadeValues, BoundedCopies) {
  char out[4] = "xyz";
  text_copy_bounded(out, sizeof out, "abcdef");
  EXPECT_STREQ("abc", out);
  // Size 1 has room for the NUL alone.
  text_copy_bounded(out, 1, "abc");
  EXPECT_STREQ("", out);
  text_copy_bounded(out, sizeof out, nullptr);
  EXPECT_STREQ("", out);
  bytes_copy_bounded(out, sizeof out, "ab", 2);
  EXPECT_STREQ("ab", out);
  bytes_copy_bounded(out, sizeof out, "abcdef", 6);
  EXPECT_STREQ("abc", out);
  bytes_copy_bounded(out, sizeof out, nullptr, 3);
  EXPECT_STREQ("", out);
}

TEST(FacadeValues, DefaultWalletPathAndStagedFiles) {
  DesktopApiContext ctx{};
  snprintf(ctx.client_data_path, sizeof ctx.client_data_path, "/data/Client_Data");
  char path[256];
  default_wallet_path(&ctx, path, sizeof path);
  EXPECT_STREQ("/data/Client_Data/Wallets/Default", path);

  const std::string dir = test_make_temp_dir("staged");
  ASSERT_EQ(0, mkdir((dir + "/one").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir + "/two").c_str(), 0700));
  ASSERT_TRUE(test_write_file(dir + "/one/a.txt", "a"));
  ASSERT_TRUE(test_write_file(dir + "/two/b.txt", "b"));
  ASSERT_TRUE(test_write_file(dir + "/two/keep.txt", "k"));
  // Row 1 keeps its zeroed, empty path, so the removal has to skip it and still reach row 2.
  AttachmentRecord rows[3] = {};
  snprintf(rows[0].file_path, sizeof rows[0].file_path, "%s/one/a.txt", dir.c_str());
  snprintf(rows[2].file_path, sizeof rows[2].file_path, "%s/two/b.txt", dir.c_str());
  staged_files_remove(rows, 3);
  struct stat st;
  EXPECT_NE(0, stat((dir + "/one").c_str(), &st));  // emptied folder removed
  EXPECT_NE(0, stat((dir + "/two/b.txt").c_str(), &st));
  EXPECT_EQ(0, stat((dir + "/two/keep.txt").c_str(), &st));  // a folder with other files stays
  test_remove_tree(dir);
}

}  // namespace
