#include "core/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class FileIoFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = getenv("OMBRIX_TEST_TMP");
    std::string root = base != nullptr && base[0] != '\0' ? base : "/tmp";
    mkdir(root.c_str(), 0700);
    std::string templ = root + "/file_io_XXXXXX";
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    ASSERT_NE(mkdtemp(buffer.data()), nullptr);
    dir_ = buffer.data();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(FileIoFolders, EnsureDirMakesPrivateParentsAndToleratesExisting) {
  for (auto ensure : {core_ensure_dir, core_ensure_dir_send}) {
    const std::string deep = dir_ + (ensure == core_ensure_dir ? "/a/b/c" : "/s/t/u");
    ASSERT_EQ(ensure(deep.c_str()), RESULT_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // not the 0755 callers once passed
    EXPECT_EQ(ensure(deep.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(ensure(nullptr), RESULT_INVALID_PARAM);
  }
  std::ofstream(dir_ + "/file") << "x";
  EXPECT_EQ(core_ensure_dir((dir_ + "/file/sub").c_str()), RESULT_FILE_ERROR);
  EXPECT_EQ(core_ensure_dir((dir_ + "/file").c_str()), RESULT_FILE_ERROR);
}

TEST_F(FileIoFolders, ExistsFollowsLinks) {
  EXPECT_TRUE(file_io_exists(dir_.c_str()));
  std::ofstream(dir_ + "/f") << "x";
  EXPECT_TRUE(file_io_exists((dir_ + "/f").c_str()));
  EXPECT_FALSE(file_io_exists((dir_ + "/missing").c_str()));
  EXPECT_FALSE(file_io_exists(nullptr));
  ASSERT_EQ(symlink((dir_ + "/missing").c_str(), (dir_ + "/dangling").c_str()), 0);
  EXPECT_FALSE(file_io_exists((dir_ + "/dangling").c_str()));
}

}  // namespace
