/*
 * Exercises the atomic writer on real files, with a temporary folder for each test. Besides the
 * result code, the tests check content, mode and the folder listing, which would reveal a
 * forgotten temporary file. The crash case needs a child process, because the failpoint ends
 * whichever process runs the write; the parent then inspects what was left on disk.
 */
#include "core/atomic_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

class AtomicFile : public ::testing::Test {
 protected:
  // With an empty dir_, path("a") would be "/a" in the root folder, so the test stops before using
  // it.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string path(const char* name) const { return dir_ + "/" + name; }

  std::vector<std::string> entries() const { return test_list_dir(dir_); }

  // Must stay declared before dir_: members are initialised in declaration order, and dir_ takes
  // its value from tmp_.
  TestDir tmp_{"atomic_file"};
  const std::string dir_ = tmp_.path();
};

TEST_F(AtomicFile, CreatesThenReplacesWithExactModeAndNoLeftovers) {
  const std::string target = path("list.csv");
  // This umask would narrow 0644 to 0600 at open, so the mode check below passes only if the
  // writer sets the mode again afterwards.
  mode_t old_mask = umask(077);
  ASSERT_EQ(atomic_file_write(target.c_str(), "first\n", 6, 0644, nullptr, 0), RESULT_SUCCESS);
  umask(old_mask);
  EXPECT_EQ(test_read_file(target), "first\n");
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Starts non-empty to show that success clears the message.
  char message[128] = "stale";
  ASSERT_EQ(atomic_file_write(target.c_str(), "second", 6, 0600, message, sizeof message), RESULT_SUCCESS);
  EXPECT_STREQ(message, "");
  EXPECT_EQ(test_read_file(target), "second");
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Null data is allowed with length 0 and replaces the file with an empty one.
  ASSERT_EQ(atomic_file_write(target.c_str(), nullptr, 0, 0600, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(target), "");
  // One entry after three writes: each temporary file was renamed away.
  EXPECT_EQ(entries(), std::vector<std::string>{"list.csv"});
}

TEST_F(AtomicFile, FailuresLeaveTheTargetAndNoTemporary) {
  char message[256];
  EXPECT_EQ(atomic_file_write(nullptr, "x", 1, 0600, message, sizeof message), RESULT_INVALID_PARAM);
  EXPECT_EQ(atomic_file_write(path("a").c_str(), nullptr, 1, 0600, message, sizeof message), RESULT_INVALID_PARAM);

  // Missing folder.
  EXPECT_EQ(atomic_file_write(path("none/a.csv").c_str(), "x", 1, 0600, message, sizeof message), RESULT_FILE_ERROR);
  EXPECT_NE(std::string(message).find("cannot create"), std::string::npos) << message;

  // A folder in the target's place is not replaced.
  ASSERT_EQ(mkdir(path("busy").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("busy/inner").c_str(), 0700), 0);
  // Creating and writing the temporary file succeeds here and only the rename fails, so the
  // listing below proves that the cleanup after a failed rename works.
  EXPECT_EQ(atomic_file_write(path("busy").c_str(), "x", 1, 0600, message, sizeof message), RESULT_FILE_ERROR);
  EXPECT_NE(std::string(message).find("cannot replace"), std::string::npos) << message;
  EXPECT_EQ(entries(), std::vector<std::string>{"busy"});
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
// args: the target. Ends with 42 just before the rename.
TEST_CHILD(AtomicWriteExitingBeforeRename) {
  atomic_file_test_exit_before_rename(42);
  atomic_file_write(args.at(0).c_str(), "new content", 11, 0600, nullptr, 0);
  // Reached only when the failpoint did not fire; the return value 1 keeps this apart from the
  // expected 42.
  fprintf(stderr, "the write ended without reaching its rename\n");
  return 1;
}

TEST_F(AtomicFile, CrashBeforeRenameKeepsTheOldContent) {
  const std::string target = path("settings.conf");
  // The failpoint is not set in this process, so this write completes and provides the old
  // content.
  ASSERT_EQ(atomic_file_write(target.c_str(), "old", 3, 0600, nullptr, 0), RESULT_SUCCESS);
  const int kLimitMs = 60000;
  std::string output;
  const int rc = test_child_run("AtomicWriteExitingBeforeRename", {target}, kLimitMs, &output);
  ASSERT_EQ(rc, 42) << "the writing child: " << test_child_result_text(rc, kLimitMs) << "\n" << output;
  EXPECT_EQ(test_read_file(target), "old");
  // The synced temporary is left beside the target under its own name.
  int temps = 0;
  for (const std::string& n : entries()) {
    if (n != "settings.conf") {
      EXPECT_EQ(n.rfind("settings.conf.", 0), 0u) << n;
      // The suffix after the dot is eight hex digits from four random bytes, then the four
      // characters of ".tmp".
      EXPECT_EQ(n.size(), std::string("settings.conf.").size() + 8 + 4) << n;
      // Complete content in the leftover shows that the child ended after writing, not halfway
      // through.
      EXPECT_EQ(test_read_file(path(n.c_str())), "new content");
      temps++;
    }
  }
  EXPECT_EQ(temps, 1);
}
#endif  // OMBRIX_FAILPOINTS

}  // namespace
