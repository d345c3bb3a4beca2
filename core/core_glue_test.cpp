/*
 * Runs the glue functions against a real file system. Each CoreGlue test gets its own folder from
 * mkdtemp, builds files and links below it, and has the whole tree removed in TearDown. The
 * receipt test touches no disk and needs no fixture.
 */
#include "core/core_glue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class CoreGlue : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("OMBRIX_TEST_TMP");
    std::string root = base != nullptr && base[0] != '\0' ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    std::string templ = root + "/core_glue_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of
    // TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(CoreGlue, EnsureDirMakesPrivateParentsAndToleratesExisting) {
  for (auto ensure : {core_ensure_dir, core_ensure_dir_send}) {
    // Separate trees, so the second function can't pass on folders the first one made.
    const std::string deep = dir_ + (ensure == core_ensure_dir ? "/a/b/c" : "/s/t/u");
    ASSERT_EQ(ensure(deep.c_str()), RESULT_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // not the 0755 callers once passed
    EXPECT_EQ(ensure(deep.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(ensure(nullptr), RESULT_INVALID_PARAM);
  }
  // A regular file blocks the path, first as a parent and then as the folder itself.
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(core_ensure_dir((dir_ + "/file/sub").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(core_ensure_dir((dir_ + "/file").c_str()), RESULT_FILE_ERROR);
}

TEST_F(CoreGlue, PathAccessible) {
  EXPECT_TRUE(fs_path_accessible(dir_.c_str()));
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_TRUE(fs_path_accessible((dir_ + "/f").c_str()));
  EXPECT_FALSE(fs_path_accessible((dir_ + "/missing").c_str()));
  EXPECT_FALSE(fs_path_accessible(nullptr));
  // The link itself exists, but access() follows it to a missing target.
  ASSERT_EQ(symlink((dir_ + "/missing").c_str(), (dir_ + "/dangling").c_str()), 0);
  EXPECT_FALSE(fs_path_accessible((dir_ + "/dangling").c_str()));
}

TEST(CoreReceiptHook, WritesNothingAndAnswers18) {
  // Starts non-empty so that the check below proves the hook cleared it.
  char path[64] = "stale";
  EXPECT_EQ(core_receipt_write_unavailable("/w", "Upgrade", "Upgraded legacy coins to TKv3", path, sizeof path),
            RESULT_NOT_SUPPORTED);
  EXPECT_STREQ(path, "");
  EXPECT_EQ(core_receipt_write_unavailable("/w", "Upgrade", "t", nullptr, 0), RESULT_NOT_SUPPORTED);
}

}  // namespace
