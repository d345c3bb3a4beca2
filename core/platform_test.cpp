/*
 * Checks the platform layer against the real operating system: threads, locks, random bytes,
 * descriptors, clocks, folders, bounded strings and file wrappers. The thread tests hand a record
 * on the test's own stack to small entry functions, so the threads have to be joined before that
 * record goes away. Failure cases check what is left behind as well as the result code, often by
 * filling a buffer or flag with a wrong value first. The data folder, its override and the
 * failpoint switches outlast a single call, so tests that change them in this process put them
 * back before the next test runs.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/paths.h"
#include "testing/fs_test_support.h"

namespace fs = std::filesystem;

namespace {

// --- Threads ---------------------------------------------------------------

struct Gate {
  // Set by the test thread while wait_for_gate polls it from another thread, hence atomic.
  std::atomic<bool> release{false};
  // Counts entries into the thread functions. Several threads may raise it at once, so a plain int
  // could lose increments.
  std::atomic<int> runs{0};
};

// Keeps its thread alive for as long as the test needs. It counts the run first, then checks
// release about once a millisecond, so it ends only after the test sets that flag.
void* wait_for_gate(void* arg) {
  Gate* gate = static_cast<Gate*>(arg);
  gate->runs++;
  while (!gate->release.load()) platform_sleep_ms(1);
  return nullptr;
}

// Ends by itself after one increment. The count shows that the entry function ran and received the
// pointer given at creation.
void* count_once(void* arg) {
  static_cast<Gate*>(arg)->runs++;
  return nullptr;
}

TEST(PlatformThread, JoinClearsStartedAndRefusesSecondJoin) {
  // A zeroed record that no successful create has touched. The same record goes through every
  // refused call, and started must still be false at the end, or a later join would wait for a
  // thread that does not exist.
  PlatformThread never{};
  EXPECT_EQ(platform_thread_join(&never), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_thread_join(nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_thread_join_timeout(&never, 10), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_thread_create(nullptr, count_once, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_thread_create(&never, nullptr, nullptr), RESULT_INVALID_PARAM);
  EXPECT_FALSE(never.started);

  Gate gate;
  PlatformThread t{};
  ASSERT_EQ(platform_thread_create(&t, count_once, &gate), RESULT_SUCCESS);
  EXPECT_TRUE(t.started);
  EXPECT_EQ(platform_thread_join(&t), RESULT_SUCCESS);
  EXPECT_FALSE(t.started);
  // Exact only because the join has returned: by then count_once has finished its increment.
  EXPECT_EQ(gate.runs.load(), 1);
  // The first join cleared started, so the record is now treated like one that never ran.
  EXPECT_EQ(platform_thread_join(&t), RESULT_INVALID_PARAM);
}

TEST(PlatformThread, TimedJoinTimesOutThenJoins) {
  Gate gate;
  PlatformThread t{};
  ASSERT_EQ(platform_thread_create(&t, wait_for_gate, &gate), RESULT_SUCCESS);

  // A timeout of 0 works as a poll. The thread cannot have ended, because release is still false,
  // so the answer has to be a timeout.
  EXPECT_EQ(platform_thread_join_timeout(&t, 0), RESULT_TIMEOUT);
  // A timeout does not use up the join: started stays true and the same record can be joined again
  // later.
  EXPECT_TRUE(t.started);
  EXPECT_EQ(platform_thread_join_timeout(&t, 30), RESULT_TIMEOUT);
  EXPECT_TRUE(t.started);
  EXPECT_TRUE(platform_thread_alive(&t));

  // Has to come before the long join, since wait_for_gate loops until it sees this flag.
  gate.release = true;
  // The 30000 ms is an upper limit, not a delay; the thread leaves its loop the next time it
  // checks release.
  EXPECT_EQ(platform_thread_join_timeout(&t, 30000), RESULT_SUCCESS);
  EXPECT_FALSE(t.started);
  EXPECT_FALSE(platform_thread_alive(&t));
  // With nothing left to join, even a zero timeout gives the parameter error, so callers can tell
  // a joined record from a running thread.
  EXPECT_EQ(platform_thread_join_timeout(&t, 0), RESULT_INVALID_PARAM);
}

TEST(PlatformThread, AliveTurnsFalseWhenEntryReturnsBeforeJoin) {
  Gate gate;
  PlatformThread t{};
  ASSERT_EQ(platform_thread_create(&t, count_once, &gate), RESULT_SUCCESS);
  // Bounded to 30000 rounds of 1 ms, so the loop ends even if the thread is never reported as
  // finished, and the next line then fails.
  for (int i = 0; i < 30000 && platform_thread_alive(&t); i++) platform_sleep_ms(1);
  EXPECT_FALSE(platform_thread_alive(&t));
  EXPECT_TRUE(t.started);  // finished, still waiting for its join
  EXPECT_EQ(platform_thread_join(&t), RESULT_SUCCESS);
}

TEST(PlatformThread, JoinAllSkipsUnstartedRecords) {
  Gate gate;
  // Index 1 is never started. The call below still passes 4, so it has to step over the gap and
  // reach indexes 2 and 3, which gives 3 runs.
  PlatformThread threads[4] = {};
  ASSERT_EQ(platform_thread_create(&threads[0], count_once, &gate), RESULT_SUCCESS);
  ASSERT_EQ(platform_thread_create(&threads[2], count_once, &gate), RESULT_SUCCESS);
  ASSERT_EQ(platform_thread_create(&threads[3], count_once, &gate), RESULT_SUCCESS);
  EXPECT_EQ(platform_thread_join_all(threads, 4), RESULT_SUCCESS);
  EXPECT_EQ(gate.runs.load(), 3);
  for (const PlatformThread& t : threads) EXPECT_FALSE(t.started);
  // An empty array is a parameter error here, not a success with nothing to do.
  EXPECT_EQ(platform_thread_join_all(threads, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_thread_join_all(nullptr, 4), RESULT_INVALID_PARAM);
}

// --- Mutexes ---------------------------------------------------------------

TEST(PlatformMutex, InertRecordNeverBlocks) {
  PlatformMutex inert{};  // as left by a failed set-up
  platform_mutex_lock(&inert);
  platform_mutex_lock(&inert);  // would deadlock if it were a real lock
  platform_mutex_unlock(&inert);
  platform_mutex_lock(nullptr);
  platform_mutex_unlock(nullptr);
  // Destroying a record that was never set up has to be harmless, so clean-up code can call it
  // without knowing whether init succeeded.
  platform_mutex_destroy(&inert);
  EXPECT_EQ(platform_mutex_init(nullptr), RESULT_INVALID_PARAM);

  PlatformMutex m{};
  ASSERT_EQ(platform_mutex_init(&m), RESULT_SUCCESS);
  // This field tells a real lock from an inert one: 1 after init, 0 again after destroy.
  EXPECT_EQ(m.initialised, 1);
  platform_mutex_destroy(&m);
  EXPECT_EQ(m.initialised, 0);
  platform_mutex_lock(&m);  // destroyed: inert again
  platform_mutex_lock(&m);
  platform_mutex_unlock(&m);
}

// Shared by all adding threads. The value is a plain long, so while they run it may only be
// touched with the mutex held.
struct Counter {
  PlatformMutex mutex;
  long value;
};

// The increment is a read, an add and a write. Without the lock two threads could read the same
// old value and one addition would be lost.
void* add_many(void* arg) {
  Counter* c = static_cast<Counter*>(arg);
  for (int i = 0; i < 20000; i++) {
    platform_mutex_lock(&c->mutex);
    c->value++;
    platform_mutex_unlock(&c->mutex);
  }
  return nullptr;
}

TEST(PlatformMutex, InitialisedRecordExcludes) {
  // Zeroing leaves the mutex inert, so init must succeed before the first thread starts; an inert
  // lock would let the increments race.
  Counter c{};
  ASSERT_EQ(platform_mutex_init(&c.mutex), RESULT_SUCCESS);
  PlatformThread threads[4] = {};
  for (PlatformThread& t : threads) ASSERT_EQ(platform_thread_create(&t, add_many, &c), RESULT_SUCCESS);
  EXPECT_EQ(platform_thread_join_all(threads, 4), RESULT_SUCCESS);
  // Four threads add 20000 each, so 80000 in all. Reading without the lock is fine because the
  // join has ended every writer.
  EXPECT_EQ(c.value, 4 * 20000);
  platform_mutex_destroy(&c.mutex);
}

// --- Random bytes ----------------------------------------------------------

TEST(PlatformRandom, FillsAndDiffers) {
  uint8_t a[64] = {}, b[64] = {}, zero[64] = {};
  platform_random_bytes(a, sizeof a);
  ASSERT_EQ(platform_urandom_bytes(b, sizeof b), RESULT_SUCCESS);
  // A filled buffer would be all zero with odds of 1 in 2^512, so a match means that nothing was
  // written.
  EXPECT_NE(memcmp(a, zero, sizeof a), 0);
  EXPECT_NE(memcmp(b, zero, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  platform_random_bytes(nullptr, 8);  // empty requests do nothing
  platform_random_bytes(a, 0);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST(PlatformRandom, StrictFormRefusesEmptyAndZeroesOnFailure) {
  uint8_t buf[32];
  // The pattern makes both outcomes visible: a refused request leaves 0xAB in place, while a
  // failed source has to replace it with zeros.
  memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(platform_urandom_bytes(buf, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_urandom_bytes(nullptr, 8), RESULT_INVALID_PARAM);
  for (uint8_t byte : buf) EXPECT_EQ(byte, 0xAB);  // untouched

  // The switch stays on until it is turned off, so it is cleared right after the one call that
  // needs it; otherwise later tests would get no random bytes.
  platform_test_set_random_unavailable(true);
  EXPECT_EQ(platform_urandom_bytes(buf, sizeof buf), RESULT_ENCRYPTION_ERROR);
  platform_test_set_random_unavailable(false);
  // Clearing on failure keeps old buffer contents from being taken for fresh random output.
  for (uint8_t byte : buf) EXPECT_EQ(byte, 0);
}
#endif  // OMBRIX_FAILPOINTS

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST(PlatformRandomDeathTest, NeverFailingFormAbortsWithoutKernelSource) {
  // This style runs the test program again for the child instead of only forking, which matters in
  // a process that may already have started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buf[8];
  // The switch is set inside the statement, so it changes only the child process and the parent
  // needs no reset. The text is matched against the child's error output.
  EXPECT_DEATH(
      {
        platform_test_set_random_unavailable(true);
        platform_random_bytes(buf, sizeof buf);
      },
      "no kernel random source");
}
#endif  // OMBRIX_FAILPOINTS

// --- Descriptors -----------------------------------------------------------

TEST(PlatformDescriptors, NonblockingToggleAndErrnoClasses) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // This function returns true on failure, so EXPECT_FALSE means that the mode was changed.
  EXPECT_FALSE(platform_set_nonblocking(fds[0], true));
  EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  char c;
  // The pipe is empty but its write end is still open, so the read fails at once. With fds[1]
  // closed it would return 0 for end of file.
  EXPECT_EQ(read(fds[0], &c, 1), -1);
  EXPECT_TRUE(platform_errno_would_block(platform_errno()));
  EXPECT_FALSE(platform_set_nonblocking(fds[0], false));
  EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
  platform_close(fds[0]);
  platform_close(fds[1]);
  EXPECT_TRUE(platform_set_nonblocking(fds[0], true));  // closed descriptor

  // The in-progress class is the wider one: it accepts EAGAIN as well as EINPROGRESS, while the
  // would-block class rejects EINPROGRESS. A refused connection is a real failure and belongs to
  // neither idea of waiting.
  EXPECT_TRUE(platform_errno_in_progress(EINPROGRESS));
  EXPECT_TRUE(platform_errno_in_progress(EAGAIN));
  EXPECT_FALSE(platform_errno_would_block(EINPROGRESS));
  EXPECT_FALSE(platform_errno_in_progress(ECONNREFUSED));
}

// --- Clocks ----------------------------------------------------------------

TEST(PlatformClock, MonotonicAdvancesAcrossSleepAndWallIsEpoch) {
  int64_t start = platform_monotonic_ms();
  platform_sleep_ms(20);
  // Only a lower bound is checked, because the scheduler may wake the thread later than asked.
  EXPECT_GE(platform_monotonic_ms() - start, 20);
  // The bound also checks the unit: the same time in seconds would be about 1.7 billion, far below
  // it.
  EXPECT_GT(platform_wall_ms(), 1600000000000LL);  // after 2020

  time_t t = 0;
  struct tm out;
  // Only the return value is checked, since the broken-down fields depend on the machine's time
  // zone.
  EXPECT_TRUE(platform_localtime(&t, &out));
  EXPECT_FALSE(platform_localtime(nullptr, &out));
  EXPECT_FALSE(platform_localtime(&t, nullptr));
}

// --- Folders ---------------------------------------------------------------

std::string exe_folder() { return fs::read_symlink("/proc/self/exe").parent_path().string(); }

TEST(PlatformFolders, ExeDirIsTheTestProgramsFolder) {
  char out[4096];
  ASSERT_EQ(platform_exe_dir(out, sizeof out), RESULT_SUCCESS);
  EXPECT_EQ(std::string(out), exe_folder());
  EXPECT_EQ(platform_exe_dir(nullptr, 10), RESULT_INVALID_PARAM);
  EXPECT_EQ(platform_exe_dir(out, 0), RESULT_INVALID_PARAM);
  // Starts with text so that clearing shows. The buffer has room for 3 characters and a NUL, too
  // few for the folder; that is RESULT_ERROR, while a size of 0 is a parameter error.
  char tiny[4] = "xyz";
  EXPECT_EQ(platform_exe_dir(tiny, sizeof tiny), RESULT_ERROR);  // never a cut path
  EXPECT_STREQ(tiny, "");
}

TEST(PlatformFolders, DataDirRefusesOverLongPathsAndFallsBack) {
  char out[PLATFORM_DATA_DIR_SIZE];
  std::string expected_default = exe_folder() + "/Client_Data";

  // A path cut to 511 characters would name another folder: refused, and the
  // folder in force stays.
  ASSERT_EQ(platform_set_data_dir("/srv/before"), RESULT_SUCCESS);
  // 512 is the first length that does not fit, as the NUL would make it 513 bytes; 600 is well
  // past the limit.
  for (size_t length : {512u, 600u}) {
    std::string long_path(length, 'd');
    long_path[0] = '/';
    EXPECT_EQ(platform_set_data_dir(long_path.c_str()), RESULT_INVALID_PARAM) << length;
    platform_data_dir(out);
    EXPECT_STREQ(out, "/srv/before") << length;
  }
  // The longest accepted path: 511 characters plus the NUL fill the 512 bytes exactly.
  std::string longest(511, 'd');
  longest[0] = '/';
  EXPECT_EQ(platform_set_data_dir(longest.c_str()), RESULT_SUCCESS);
  platform_data_dir(out);
  EXPECT_EQ(std::string(out), longest);

  platform_set_data_dir("");
  platform_data_dir(out);
  // With no folder set, the answer is Client_Data next to the test program.
  EXPECT_EQ(std::string(out), expected_default);

  platform_set_data_dir("/srv/ombrix");
  platform_data_dir(out);
  EXPECT_STREQ(out, "/srv/ombrix");
  // Drops the explicit folder, which would otherwise hide the fallback tested next.
  platform_set_data_dir(nullptr);

  // The fallback follows the path service's override...
  ASSERT_EQ(paths_data_dir_override("/var/lib/ombrix/"), 0);
  platform_data_dir(out);
  // The override was given with a trailing slash, which the answer leaves out.
  EXPECT_STREQ(out, "/var/lib/ombrix");
  // ...and answers "" when that folder does not fit the 512-byte buffer.
  ASSERT_EQ(paths_data_dir_override(("/" + std::string(700, 'x')).c_str()), 0);
  // Filled with a visible letter so that a buffer the call never wrote cannot pass for an empty
  // answer.
  memset(out, 'z', sizeof out);
  platform_data_dir(out);
  EXPECT_STREQ(out, "");
  ASSERT_EQ(paths_data_dir_override(nullptr), 0);
}

TEST(PlatformFolders, PathExists) {
  TestDir dir{"platform"};
  EXPECT_TRUE(platform_path_exists(dir.path().c_str()));
  EXPECT_FALSE(platform_path_exists((dir.file("missing")).c_str()));
  EXPECT_FALSE(platform_path_exists(nullptr));
}

// --- Bounded strings -------------------------------------------------------

TEST(PlatformStrings, CopyAppendAndBoundedCopy) {
  // Room for 7 characters and the NUL, so the 10-letter source below is cut after "g".
  char buf[8];
  str_copy_trunc(buf, "abcdefghij", sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");
  str_copy_trunc(buf, "ab", sizeof buf);
  // The size is that of the whole buffer, not the space left. After "ab" there is room for 5 more
  // characters, so "cdefg" is added and "hij" is dropped.
  str_append_trunc(buf, "cdefghij", sizeof buf);
  EXPECT_STREQ(buf, "abcdefg");
  str_append_trunc(buf, "z", sizeof buf);  // already full
  EXPECT_STREQ(buf, "abcdefg");
  str_copy_trunc(buf, "", sizeof buf);
  str_append_trunc(buf, "xy", sizeof buf);
  EXPECT_STREQ(buf, "xy");
  str_copy_trunc(buf, "keep", 0);  // size 0 touches nothing
  EXPECT_STREQ(buf, "xy");

  // Takes the source first, unlike str_copy_trunc. Seven characters and the NUL fill the 8 bytes
  // exactly.
  EXPECT_EQ(os_strcpy_bounded("1234567", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "1234567");
  // Eight characters need 9 bytes. This copy refuses instead of cutting, and empties the buffer so
  // the old "1234567" cannot be mistaken for the result.
  EXPECT_EQ(os_strcpy_bounded("12345678", buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(os_strcpy_bounded("ok", buf, sizeof buf), 0);
  EXPECT_EQ(os_strcpy_bounded(nullptr, buf, sizeof buf), -1);
  EXPECT_STREQ(buf, "");
}

TEST(PlatformStrings, EndsWith) {
  struct Case {
    const char* text;
    const char* suffix;
    // Expected answers of str_ends_with and str_ends_with_nocase; only the "coin.BIN" row tells
    // them apart. The "bin" row has a suffix longer than the text, which must be false without
    // reading before the text's start.
    bool exact, any_case;
  } cases[] = {
      {"coin.bin", ".bin", true, true},       {"coin.BIN", ".bin", false, true}, {".bin", ".bin", true, true},
      {"bin", ".bin", false, false},          {"coin.bin", "", true, true},      {"", "", true, true},
      {"coin.bin.tmp", ".bin", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.suffix);
    EXPECT_EQ(c.exact, str_ends_with(c.text, c.suffix));
    EXPECT_EQ(c.any_case, str_ends_with_nocase(c.text, c.suffix));
  }
  EXPECT_FALSE(str_ends_with(nullptr, ""));
  EXPECT_FALSE(str_ends_with_nocase("x", nullptr));
}

TEST(PlatformStrings, DupBytesKeepsEveryByteAndEndsWithANul) {
  // Three bytes with a NUL in the middle and none at the end: a copy that relied on strlen would
  // stop after "a".
  const char bytes[] = {'a', '\0', 'b'};
  char* copy = str_dup_bytes(bytes, sizeof bytes);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(0, memcmp(copy, bytes, sizeof bytes));
  EXPECT_EQ('\0', copy[sizeof bytes]);
  // The copy belongs to the caller and is released with free.
  free(copy);
  // Null with length 0 still gives an allocated string to free; null with a length above 0 gives
  // nullptr.
  char* empty = str_dup_bytes(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ("", empty);
  free(empty);
  EXPECT_EQ(nullptr, str_dup_bytes(nullptr, 3));
}

// --- File-system wrappers --------------------------------------------------

TEST(PlatformFs, MkdirVariants) {
  TestDir dir{"platform"};
  std::string file = dir.file("file");
  test_write_file(file, "x");
  std::string sub = dir.file("sub");

  EXPECT_EQ(os_mkdir(sub.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  // Only the owner may enter, list or change a new folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(os_mkdir(sub.c_str()), -1);
  // The tolerant form accepts a name that is already taken only if it is a folder; the regular
  // file on the next line still fails.
  EXPECT_EQ(os_mkdir_tolerant(sub.c_str()), 0);
  EXPECT_EQ(os_mkdir_tolerant(file.c_str()), -1);
  EXPECT_EQ(test_read_file(file), "x");

  // The doubled and the trailing slash must not count as empty names: the result is a/b/c/d.
  std::string deep = dir.file("a/b//c/d/");
  EXPECT_EQ(os_mkdir_p(deep.c_str()), 0);
  bool is_dir = false;
  EXPECT_TRUE(os_stat_exists((dir.file("a/b/c/d")).c_str(), &is_dir));
  EXPECT_TRUE(is_dir);
  EXPECT_EQ(os_mkdir_p(deep.c_str()), 0);  // all there already
  EXPECT_EQ(os_mkdir_p((dir.file("file/under")).c_str()), -1);
  EXPECT_EQ(os_mkdir_p(file.c_str()), -1);
  // With the slash and the NUL this path takes 4098 bytes, beyond the 4096 that Linux accepts.
  EXPECT_EQ(os_mkdir_p(("/" + std::string(4096, 'p')).c_str()), -1);

  // Preset to the wrong answer, so the call has to write the flag itself, also for the missing
  // path below.
  is_dir = true;
  EXPECT_TRUE(os_stat_exists(file.c_str(), &is_dir));
  EXPECT_FALSE(is_dir);
  is_dir = true;
  EXPECT_FALSE(os_stat_exists((dir.file("missing")).c_str(), &is_dir));
  EXPECT_FALSE(is_dir);

  EXPECT_EQ(os_rmdir((dir.file("a")).c_str()), -1);  // not empty
  EXPECT_EQ(os_rmdir((dir.file("a/b/c/d")).c_str()), 0);
  EXPECT_EQ(os_unlink(file.c_str()), 0);
  EXPECT_EQ(os_unlink(file.c_str()), -1);
}

TEST(PlatformFs, SymlinkRealpathAndFsync) {
  TestDir dir{"platform"};
  std::string target = dir.file("target");
  std::string link = dir.file("link");
  FILE* f = os_fopen(target.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("data", f);
  // Flushes and syncs but leaves the stream open; closing it is still up to the caller.
  EXPECT_EQ(os_fflush_fsync(f), 0);
  fclose(f);
  EXPECT_EQ(os_fflush_fsync(nullptr), -1);
  EXPECT_EQ(test_read_file(target), "data");

  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(os_is_symlink(link.c_str()));
  EXPECT_FALSE(os_is_symlink(target.c_str()));
  EXPECT_FALSE(os_is_symlink(nullptr));

  char out[4096];
  ASSERT_EQ(os_realpath(link.c_str(), out, sizeof out), 0);
  // Compared with the canonical path, not with target itself, because the temporary folder's own
  // path may contain links.
  EXPECT_EQ(std::string(out), fs::canonical(target).string());
  char tiny[4];
  EXPECT_EQ(os_realpath(link.c_str(), tiny, sizeof tiny), -1);
  EXPECT_STREQ(tiny, "");
  // The buffer still holds the path from the successful call, so the empty string afterwards shows
  // that a failure clears it.
  EXPECT_EQ(os_realpath((dir.file("missing")).c_str(), out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  // SQLite takes a null VFS name as a request for its default one.
  EXPECT_EQ(os_sqlite_vfs_name(), nullptr);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
// Both the kernel's no-replace rename and the link/mkdir fallback.
class RenameNoReplace : public ::testing::TestWithParam<bool> {
 protected:
  // False leaves the kernel's rename in use and true forces the fallback, so both have to meet the
  // same expectations.
  void SetUp() override { platform_test_force_noreplace_fallback(GetParam()); }
  // GoogleTest runs this even when an ASSERT ends the test body early, so the forced mode cannot
  // leak into later tests.
  void TearDown() override { platform_test_force_noreplace_fallback(false); }
};

TEST_P(RenameNoReplace, NeverReplacesAndMovesWhenFree) {
  TestDir dir{"platform"};
  std::string a = dir.file("a"), b = dir.file("b"), c = dir.file("c");
  test_write_file(a, "alpha");
  test_write_file(b, "beta");

  EXPECT_EQ(os_rename_noreplace(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(test_read_file(a), "alpha");
  EXPECT_EQ(test_read_file(b), "beta");

  ASSERT_EQ(symlink("nowhere", c.c_str()), 0);  // dangling link still blocks
  // The link points at a name that does not exist, so a check that follows links would find the
  // target free. The link itself has to count as taken.
  EXPECT_EQ(os_rename_noreplace(a.c_str(), c.c_str()), -1);
  EXPECT_TRUE(os_is_symlink(c.c_str()));
  EXPECT_EQ(test_read_file(a), "alpha");

  std::string moved = dir.file("moved");
  EXPECT_EQ(os_rename_noreplace(a.c_str(), moved.c_str()), 0);
  // A move made by linking gives the file two names for a moment, so the old one must be gone once
  // the call succeeds.
  EXPECT_FALSE(platform_path_exists(a.c_str()));
  EXPECT_EQ(test_read_file(moved), "alpha");

  EXPECT_EQ(os_rename_noreplace((dir.file("missing")).c_str(), (dir.file("x")).c_str()), -1);
  // A failed move must not leave a placeholder under the target name.
  EXPECT_FALSE(platform_path_exists((dir.file("x")).c_str()));
  EXPECT_EQ(os_rename_noreplace(nullptr, b.c_str()), -1);
}

TEST_P(RenameNoReplace, FoldersNeverReplaceAndCleanUp) {
  TestDir dir{"platform"};
  std::string src = dir.file("src"), dst = dir.file("dst");
  ASSERT_EQ(os_mkdir(src.c_str()), 0);
  test_write_file(src + "/inside", "in");
  ASSERT_EQ(os_mkdir(dst.c_str()), 0);  // an empty folder is still in the way

  // A plain POSIX rename may replace an empty folder, so this is the case where the no-replace
  // rule makes a difference for folders.
  EXPECT_EQ(os_rename_noreplace(src.c_str(), dst.c_str()), -1);
  EXPECT_EQ(test_read_file(src + "/inside"), "in");
  EXPECT_TRUE(fs::is_empty(dst));

  // A folder cannot move into itself; the fallback's temporary target goes.
  EXPECT_EQ(os_rename_noreplace(src.c_str(), (src + "/self").c_str()), -1);
  // A leftover here would lie inside src and travel along with the move to fresh.
  EXPECT_FALSE(platform_path_exists((src + "/self").c_str()));

  std::string fresh = dir.file("fresh");
  EXPECT_EQ(os_rename_noreplace(src.c_str(), fresh.c_str()), 0);
  EXPECT_EQ(test_read_file(fresh + "/inside"), "in");
  EXPECT_FALSE(platform_path_exists(src.c_str()));

  // The name is free again after the move, so it can now hold a regular file.
  test_write_file(src, "file");  // a file onto a folder
  EXPECT_EQ(os_rename_noreplace(src.c_str(), fresh.c_str()), -1);
  EXPECT_EQ(test_read_file(src), "file");
}

INSTANTIATE_TEST_SUITE_P(KernelAndFallback, RenameNoReplace, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           // Names the two runs, as in
                           // KernelAndFallback/RenameNoReplace.NeverReplacesAndMovesWhenFree/Fallback.
                           return param_info.param ? std::string("Fallback") : std::string("Kernel");
                         });
#endif  // OMBRIX_FAILPOINTS

}  // namespace
