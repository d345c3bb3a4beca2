/*
 * Checks the file helpers against a real file system, using temporary folders, links and
 * descriptors. Several tests are tables of paths with the expected outcome, and others write
 * through one helper and read back through another. Modes are read with stat rather than taken
 * from the call's result, since private permissions are part of what the helpers promise.
 */
#include "core/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/fs_test_support.h"

namespace {

// Masks with 07777 so that set-id and sticky bits would show up as a mismatch too. A failed stat
// gives 0, which matches no mode expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileIo, MakeDirGivesEveryNewFolderThePrivateMode) {
  TestDir dir("file_io");
  // The trailing slash is deliberate: it has to be stripped for "c" to count as the last component
  // and be reported as created.
  std::string deep = dir.file("a/b/c/");
  bool created = false;
  ASSERT_EQ(file_io_make_dir(deep.c_str(), true, &created), RESULT_SUCCESS);
  EXPECT_TRUE(created);
  for (const char* sub : {"a", "a/b", "a/b/c"}) EXPECT_EQ(ModeOf(dir.file(sub)), 0700u) << sub;

  // Again: already there is success, but not "created".
  ASSERT_EQ(file_io_make_dir(deep.c_str(), true, &created), RESULT_SUCCESS);
  EXPECT_FALSE(created);
}

TEST(FileIo, MakeDirRefusesWhatCannotBecomeAFolder) {
  TestDir dir("file_io");
  ASSERT_TRUE(test_write_file(dir.file("plain"), std::string("x")));
  // The 5000-character path is longer than PATH_MAX (4096 on Linux), so it is refused before mkdir
  // is tried; the last three rows reach the file system and fail there.
  struct Case {
    std::string path;
    bool parents;
    CoreResult want;
  } cases[] = {
      {"", true, RESULT_INVALID_PARAM},
      {std::string(5000, 'a'), true, RESULT_INVALID_PARAM},
      {dir.file("plain"), false, RESULT_FILE_ERROR},        // a file is in the way
      {dir.file("plain/sub"), true, RESULT_FILE_ERROR},     // a file as a parent
      {dir.file("missing/sub"), false, RESULT_FILE_ERROR},  // parent missing, parents not asked
  };
  // Prints at most 80 characters of the path, which keeps the over-long case readable in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(file_io_make_dir(c.path.c_str(), c.parents), c.want) << c.path.substr(0, 80);
  EXPECT_EQ(file_io_make_dir(nullptr, true), RESULT_INVALID_PARAM);
  // The refused call without parents must not have made the missing parent on its way.
  EXPECT_FALSE(file_io_exists(dir.file("missing").c_str()));
}

TEST(FileIo, ReadFileHonoursItsLimitAndTellsMissingFromUnreadable) {
  TestDir dir("file_io");
  std::string path = dir.file("f");
  ASSERT_EQ(file_io_write_file(path.c_str(), "hello", 5), RESULT_SUCCESS);
  EXPECT_EQ(ModeOf(path), 0600u);

  std::string text;
  // A limit equal to the length is accepted: 5 bytes with limit 5 pass, while limit 4 below is
  // refused.
  ASSERT_EQ(file_io_read_file(path.c_str(), &text, 5), RESULT_SUCCESS);
  EXPECT_EQ(text, "hello");
  // Filled beforehand so that the empty check proves the refused read cleared the old contents.
  std::vector<uint8_t> bytes{1, 2, 3};
  EXPECT_EQ(file_io_read_file(path.c_str(), &bytes, 4), RESULT_CORRUPT_FILE);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(file_io_read_file(dir.file("nothing").c_str(), &text, 100), RESULT_NOT_FOUND);
  EXPECT_EQ(file_io_read_file(dir.path().c_str(), &text, 100), RESULT_FILE_ERROR);  // a folder

  ASSERT_EQ(file_io_write_file(path.c_str(), "", 0), RESULT_SUCCESS);  // truncates
  // A limit of 0 still accepts an empty file; the read asks for one byte and gets none.
  ASSERT_EQ(file_io_read_file(path.c_str(), &text, 0), RESULT_SUCCESS);
  EXPECT_TRUE(text.empty());
}

TEST(FileIo, DescriptorCallsMoveEveryByteOrSayTheyDidNot) {
  TestDir dir("file_io");
  std::string path = dir.file("d");
  std::vector<uint8_t> data(300000);
  // The cast keeps the value modulo 256, so index 37 holds 259 - 256 = 3. Neighbouring bytes
  // differ, which makes a misplaced chunk likely to show up in the comparison.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(file_io_write_all(fd, data.data(), data.size()));
  // Patches two bytes inside the written data; the expected copy gets the same change at indexes
  // 10 and 11 below.
  ASSERT_TRUE(file_io_pwrite_all(fd, "\xAA\xBB", 2, 10));

  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(file_io_pread_exact(fd, back.data(), back.size(), 0));
  data[10] = 0xAA;
  data[11] = 0xBB;
  EXPECT_EQ(back, data);
  // Only one byte is left at that offset: the first pread returns 1, the next returns 0, and the
  // call fails.
  EXPECT_FALSE(file_io_pread_exact(fd, back.data(), 2, data.size() - 1));  // past the end

  // The sequential write left the position at the end and the offset calls did not move it, so it
  // must be rewound before reading.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  std::vector<uint8_t> more(data.size() + 50);
  // The buffer is 50 bytes larger than the file, so a correct read stops at the end and reports
  // the file's size. The exact read below treats the same shortfall as a failure.
  EXPECT_EQ(file_io_read_upto(fd, more.data(), more.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  EXPECT_FALSE(file_io_read_exact(fd, more.data(), more.size()));
  close(fd);
  // The number no longer names an open descriptor, so read fails with an error instead of
  // reporting an end of file.
  EXPECT_EQ(file_io_read_upto(fd, more.data(), 1), -1);  // closed descriptor
  EXPECT_FALSE(file_io_write_all(fd, "x", 1));
}

TEST(FileIo, PathTestsFollowLinks) {
  TestDir dir("file_io");
  ASSERT_TRUE(test_write_file(dir.file("f"), std::string("x")));
  ASSERT_EQ(symlink(dir.path().c_str(), dir.file("to_dir").c_str()), 0);
  // The link's target is never created, so following the link finds nothing although the link
  // itself is there.
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  EXPECT_TRUE(file_io_is_file(dir.file("f").c_str()));
  EXPECT_FALSE(file_io_is_dir(dir.file("f").c_str()));
  EXPECT_TRUE(file_io_is_dir(dir.file("to_dir").c_str()));
  EXPECT_FALSE(file_io_exists(dir.file("dangling").c_str()));
  EXPECT_FALSE(file_io_exists(""));
  EXPECT_FALSE(file_io_exists(nullptr));
  // A link to a folder counts as the folder for making it.
  EXPECT_EQ(file_io_make_dir(dir.file("to_dir").c_str(), false), RESULT_SUCCESS);
}

TEST(FileIo, NofollowPathTestsLookAtTheLinkItself) {
  TestDir dir("file_io");
  ASSERT_TRUE(test_write_file(dir.file("f"), std::string("x")));
  ASSERT_EQ(symlink(dir.file("f").c_str(), dir.file("to_f").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()), 0);
  // The rows for "to_f" and "dangling" tell lstat from stat: both links exist, yet neither is a
  // regular file.
  struct Case {
    const char* name;
    bool exists, is_file;
  } cases[] = {{"f", true, true}, {"to_f", true, false}, {"dangling", true, false}, {"missing", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.exists, file_io_exists_nofollow(dir.file(c.name).c_str()));
    EXPECT_EQ(c.is_file, file_io_is_file_nofollow(dir.file(c.name).c_str()));
  }
  EXPECT_FALSE(file_io_is_file_nofollow(dir.path().c_str()));
  EXPECT_FALSE(file_io_exists_nofollow(""));
  EXPECT_FALSE(file_io_exists_nofollow(nullptr));
  EXPECT_FALSE(file_io_is_file_nofollow(nullptr));
}

class FileIoFolders : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  // Declared before dir_, which is initialised from it.
  TestDir tmp_{"file_io"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileIoFolders, EnsureDirMakesPrivateParentsAndToleratesExisting) {
  for (auto ensure : {core_ensure_dir, core_ensure_dir_send}) {
    // Each function gets its own tree, so the second also has to make its parents instead of
    // finding them.
    const std::string deep = dir_ + (ensure == core_ensure_dir ? "/a/b/c" : "/s/t/u");
    ASSERT_EQ(ensure(deep.c_str()), RESULT_SUCCESS);
    struct stat st;
    ASSERT_EQ(stat(deep.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);  // not the 0755 callers once passed
    EXPECT_EQ(ensure(deep.c_str()), RESULT_SUCCESS);
    EXPECT_EQ(ensure(nullptr), RESULT_INVALID_PARAM);
  }
  // The temporary stream is destroyed at the end of the statement, so the file is written and
  // closed before the next call.
  std::ofstream(dir_ + "/file") << "x";
  // Here the file stands in for a parent; in the next call it is the last component, where mkdir
  // reports EEXIST but no folder is found.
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
