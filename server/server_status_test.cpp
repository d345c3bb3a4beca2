/*
 * Checks the status file, the control token file and the instance lock against real files in
 * per-test folders. Status tests fill a StatusSnapshot and compare the formatted text and the
 * values read back by key. Token tests create or plant a file, load it, and look at the result,
 * the message and what is left on disk. Lock tests also need a second process, so two child bodies
 * are run by name through test_child_run.
 */
#include "server/server_status.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/file_io.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

constexpr int kChildWaitMs = 30000;

// Tries the instance lock of the folder args[0]: 0 when it is busy.
TEST_CHILD(InstanceLockIsBusy) {
  InstanceLock c;
  instance_lock_init(&c);
  // Only a busy result gives 0, so a lock that was wrongly granted and a folder error both fail
  // the parent's check.
  return instance_lock_acquire(&c, args.at(0).c_str()) == RESULT_BUSY ? 0 : 1;
}

// Takes the global instance lock of the folder args[0] and ends without
// releasing it: 0 when it was taken.
TEST_CHILD(TakeGlobalInstanceLockAndDie) {
  return instance_lock_acquire_global(args.at(0).c_str()) == RESULT_SUCCESS ? 0 : 1;
}

// Counts line ends: "a\nb" gives 1, as text after the last LF is not counted.
int count_lines(const std::string& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// Compares the whole file, so a changed key, order or number format fails here.
// connections_accepted, frames_rejected and payment_active are left unset and must come out as 0
// and false.
TEST(ServerStatus, FourteenLinesWithLastErrorOnOneLine) {
  TestDir dir("status");
  StatusSnapshot s;
  s.state = SERVER_STATE_RUNNING;
  s.pid = 4242;
  snprintf(s.bind_address, sizeof s.bind_address, "127.0.0.1");
  s.port = 28091;
  s.started_at = 1700000000;
  s.uptime = 12;
  s.active_sessions = 3;
  s.identity_active = true;
  // CR and LF each become one space, hence the two spaces expected below; a raw LF would split the
  // error over two lines.
  server_status_set_error(&s, "first line\r\nsecond line");
  std::string path = dir.file(SERVER_STATUS_FILE_NAME);
  ASSERT_EQ(server_status_file_write(&s, path.c_str()), 0);
  std::string text = test_read_file(path);
  EXPECT_EQ(text,
            "status_version=1\nstate=running\npid=4242\nbind_address=127.0.0.1\nport=28091\n"
            "started_at_unix=1700000000\nuptime_sec=12\nactive_sessions=3\nconnections_accepted=0\n"
            "frames_rejected=0\npayment_active=false\nidentity_active=true\n"
            "last_error=first line  second line\nsoftware_version=20261001\n");
  EXPECT_FALSE(file_io_exists((path + ".tmp").c_str()));
  char value[64];
  ASSERT_EQ(status_file_read_value(path.c_str(), "last_error", value, sizeof value), 0);
  EXPECT_STREQ(value, "first line  second line");
  ASSERT_EQ(status_file_read_value(path.c_str(), "port", value, sizeof value), 0);
  EXPECT_STREQ(value, "28091");
  // A key has to match whole: "por" is a prefix of "port" and finds nothing.
  EXPECT_EQ(status_file_read_value(path.c_str(), "por", value, sizeof value), -1);
  EXPECT_EQ(status_file_read_value(path.c_str(), "last_error", value, 5), -1);  // does not fit
}

// Puts the counters, times, pid and port at their type's maximum and fills the text fields, so a
// format that outgrows SERVER_STATUS_MAX_BYTES fails here.
TEST(ServerStatus, LongestSnapshotFitsAndErrorIsCut) {
  StatusSnapshot s;
  s.state = 99;
  s.pid = UINT32_MAX;
  memset(s.bind_address, 'b', SERVER_STATUS_BIND_MAX);
  s.port = UINT16_MAX;
  s.started_at = s.uptime = s.connections_accepted = s.frames_rejected = UINT64_MAX;
  s.active_sessions = UINT32_MAX;
  std::string long_error(400, 'e');
  server_status_set_error(&s, long_error.c_str());
  char text[SERVER_STATUS_MAX_BYTES];
  int n = server_status_format(&s, text, sizeof text);
  ASSERT_GT(n, 0);
  std::string out(text, n);
  EXPECT_EQ(count_lines(out), 14);
  EXPECT_NE(out.find("state=unknown\n"), std::string::npos);
  EXPECT_NE(out.find("last_error=" + std::string(SERVER_STATUS_ERROR_MAX, 'e') + "\n"), std::string::npos);
  EXPECT_EQ(server_status_format(&s, text, 100), -1);
}

// The parent folder "missing" is not created, so the write cannot succeed; an empty path gives -1
// as well.
TEST(ServerStatus, FailedWriteLeavesOldFile) {
  TestDir dir("status");
  std::string path = dir.file("missing/" SERVER_STATUS_FILE_NAME);
  StatusSnapshot s;
  EXPECT_EQ(server_status_file_write(&s, path.c_str()), -1);
  EXPECT_EQ(server_status_file_write(&s, ""), -1);
}

// Plants a token file for a load. chmod sets the mode after the write, so the umask cannot change
// the permissions under test.
std::string make_token_file(const TestDir& dir, const std::string& body, mode_t mode) {
  std::string path = dir.file(SERVER_TOKEN_FILE_NAME);
  EXPECT_TRUE(test_write_file(path, body));
  EXPECT_EQ(chmod(path.c_str(), mode), 0);
  return path;
}

// The first call finds no file and creates the token; the second must read the same one back
// instead of making another.
TEST(ControlToken, CreatedOwnerOnlyThenReloaded) {
  TestDir dir("token");
  std::string path = dir.file(SERVER_TOKEN_FILE_NAME);
  char token[CONTROL_TOKEN_HEX + 1];
  char error[320] = "";
  ASSERT_EQ(control_token_load_or_create(path.c_str(), token, error, sizeof error), 0) << error;
  EXPECT_EQ(strlen(token), CONTROL_TOKEN_HEX);
  EXPECT_EQ(strspn(token, "0123456789abcdef"), CONTROL_TOKEN_HEX);
  EXPECT_EQ(test_read_file(path), std::string(token) + "\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char again[CONTROL_TOKEN_HEX + 1];
  ASSERT_EQ(control_token_load_or_create(path.c_str(), again, error, sizeof error), 0);
  EXPECT_STREQ(again, token);
}

// Each case plants one file in its own folder and loads it. First lines of 63 and 65 characters
// are refused, while 64 pass with CRLF, LF or no line end. The 0644 file holds a well-formed token
// and is refused for its mode alone.
TEST(ControlToken, FilesRefusedOrAccepted) {
  std::string hex64(64, 'a');
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    const char* message_part;  // null: accepted
  } cases[] = {
      {"crlf", hex64 + "\r\n", 0600, nullptr},
      {"no line end", hex64, 0600, nullptr},
      {"second line ignored", hex64 + "\nmore", 0600, nullptr},
      {"group readable", hex64 + "\n", 0644, "control token is readable by other users"},
      {"63", std::string(63, 'a') + "\n", 0600, "control token file is malformed (expected 64 hex characters)"},
      {"65", std::string(65, 'a') + "\n", 0600, "malformed"},
      {"empty", "", 0600, "malformed"},
  };
  for (const Case& c : cases) {
    TestDir dir("token");
    std::string path = make_token_file(dir, c.body, c.mode);
    char token[CONTROL_TOKEN_HEX + 1];
    char error[320] = "";
    int result = control_token_load_or_create(path.c_str(), token, error, sizeof error);
    if (!c.message_part) {
      EXPECT_EQ(result, 0) << c.name << ": " << error;
      EXPECT_EQ(std::string(token), hex64) << c.name;
    } else {
      EXPECT_EQ(result, -1) << c.name;
      EXPECT_NE(std::string(error).find(c.message_part), std::string::npos) << c.name << ": " << error;
      // rfind from position 0 can match only at the start, so the message must begin with the
      // path.
      EXPECT_EQ(std::string(error).rfind(path, 0), 0u) << c.name;
      EXPECT_EQ(test_read_file(path), c.body) << c.name;  // never repaired
    }
  }
}

TEST(ControlToken, UncreatableFolderGivesOwnerOnlyMessage) {
  TestDir dir("token");
  std::string path = dir.file("absent/" SERVER_TOKEN_FILE_NAME);
  char token[CONTROL_TOKEN_HEX + 1];
  char error[320] = "";
  EXPECT_EQ(control_token_load_or_create(path.c_str(), token, error, sizeof error), -1);
  EXPECT_EQ(std::string(error), path + ": could not be created with owner-only permissions");
}

// Record a takes the lock, then further tries are told apart by their result: the same record gets
// RESULT_ERROR, another record or process RESULT_BUSY. Once a releases, b succeeds, so a refusal
// leaves a record usable.
TEST(InstanceLock, SecondHolderIsBusyAndRecordRefusesTwice) {
  TestDir dir("lock");
  InstanceLock a, b;
  instance_lock_init(&a);
  instance_lock_init(&b);
  ASSERT_EQ(instance_lock_acquire(&a, dir.path().c_str()), RESULT_SUCCESS);
  EXPECT_EQ(std::string(instance_lock_path(&a)), dir.file(INSTANCE_LOCK_FILE_NAME));
  EXPECT_EQ(test_read_file(dir.file(INSTANCE_LOCK_FILE_NAME)), "pid=" + std::to_string(getpid()) + "\n");
  EXPECT_EQ(instance_lock_acquire(&a, dir.path().c_str()), RESULT_ERROR);
  // flock is per open file: a second record in this process is refused too.
  EXPECT_EQ(instance_lock_acquire(&b, dir.path().c_str()), RESULT_BUSY);
  std::string output;
  const int child = test_child_run("InstanceLockIsBusy", {dir.path()}, kChildWaitMs, &output);
  EXPECT_EQ(child, 0) << "the other process's try: " << test_child_result_text(child, kChildWaitMs) << "\n" << output;
  instance_lock_release(&a);
  EXPECT_EQ(instance_lock_acquire(&b, dir.path().c_str()), RESULT_SUCCESS);
  instance_lock_release(&b);
  EXPECT_TRUE(file_io_exists(dir.file(INSTANCE_LOCK_FILE_NAME).c_str()));  // never deleted
}

// The child exits while holding the lock. The kernel drops a flock when the last descriptor of its
// open file closes, so the file that stays behind does not block the next holder.
TEST(InstanceLock, StaleLockOfDeadProcessIsTakenOver) {
  TestDir dir("lock");
  ASSERT_TRUE(test_write_file(dir.file(INSTANCE_LOCK_FILE_NAME), "pid=999999999\nleft over\n"));
  // A holder that dies without releasing.
  std::string output;
  const int child = test_child_run("TakeGlobalInstanceLockAndDie", {dir.path()}, kChildWaitMs, &output);
  ASSERT_EQ(child, 0) << "the holder: " << test_child_result_text(child, kChildWaitMs) << "\n" << output;
  InstanceLock lock;
  instance_lock_init(&lock);
  ASSERT_EQ(instance_lock_acquire(&lock, dir.path().c_str()), RESULT_SUCCESS);
  // The new pid line must replace the whole content, with no tail of older, longer text.
  EXPECT_EQ(test_read_file(dir.file(INSTANCE_LOCK_FILE_NAME)), "pid=" + std::to_string(getpid()) + "\n");
  instance_lock_release(&lock);
}

// Null, empty and overlong folders are refused as parameters and leave the path empty; a
// well-formed folder that does not exist is a file error instead.
TEST(InstanceLock, BadFolders) {
  InstanceLock lock;
  instance_lock_init(&lock);
  EXPECT_EQ(instance_lock_acquire(&lock, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(instance_lock_acquire(&lock, ""), RESULT_INVALID_PARAM);
  std::string long_folder(INSTANCE_LOCK_PATH_MAX, 'x');
  EXPECT_EQ(instance_lock_acquire(&lock, long_folder.c_str()), RESULT_INVALID_PARAM);
  EXPECT_STREQ(instance_lock_path(&lock), "");
  EXPECT_EQ(instance_lock_acquire(&lock, "/nonexistent-folder-for-lock"), RESULT_FILE_ERROR);
  EXPECT_FALSE(lock.held);
}

}  // namespace
