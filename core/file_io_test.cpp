#include "core/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testnet/fs_test_support.h"

namespace {

class FileIoFolders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  TestDir tmp_{"file_io"};
  const std::string dir_ = tmp_.path();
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
