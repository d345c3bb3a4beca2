/*
 * Exercises archiving and pruning in real temporary folders, and the exit trace in child programs.
 * The rotation tests write a log under one of its known names, call the rotation and then judge
 * the result from what is on disk: names, contents and permissions. The exit trace keeps its state
 * for the whole process and its last writer runs during exit, so those cases start ExitTraceChild
 * through run_child and read main.log once the child has ended. Only the refused opens are tried
 * in the test process itself, which must never have opened a trace.
 */
#include "core/log_rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/process_test_support.h"

namespace {

// dir_ is the folder that path() and old_logs() currently refer to, while dirs_ owns every folder
// made so far. Assigning dir_ anew moves the helpers to another folder without removing the
// earlier one.
class LogRotateTest : public ::testing::Test {
 protected:
  // A fresh folder for the test, or for each case of one; all of them go at
  // its end.
  void SetUp() override { dir_ = fresh_dir(); }
  // Does not touch dir_: a caller that wants to switch folders assigns the result, and one that
  // needs a second folder beside the current one just keeps it.
  std::string fresh_dir() { return dirs_.emplace_back("log_rotate_test").path(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string old_logs() const { return dir_ + "/OldLogs"; }
  // A list never relocates its elements, so adding a folder neither moves nor destroys the TestDir
  // objects already there.
  std::list<TestDir> dirs_;
  std::string dir_;
};

// ---- Rotation --------------------------------------------------------------

TEST_F(LogRotateTest, ArchiveKindFollowsNameAndContent) {
  std::string early_marker = "VIVU Roda starting\n";
  // The 4096 filler bytes take up the whole search window, so the marker begins at offset 4096,
  // the first byte that is not read. In the early case below it begins at offset 6.
  std::string late_marker = std::string(4096, 'x') + "VIVU Roda starting\n";
  struct Case {
    const char* file;
    std::string content;
    const char* kind;
  } cases[] = {
      {"main.log", "core line\n", "main"},
      {"main.log", "first\n" + early_marker, "electron-main"},
      {"main.log", late_marker, "main"},  // only the first 4096 bytes count
      {"skerro.log", "gui line\nstep migration: done\n", "migration"},
      {"skerro.log", "gui line\nmigration done\n", "skerro"},
      {"send.log", "migration: VIVU Roda starting\n", "send"},
  };
  // The two skerro.log cases differ by the colon: "migration done" lacks the marker "migration:".
  // The send.log case carries both markers and still gives "send", since that kind follows from
  // the name alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.kind);
    // A folder of its own for each case leaves exactly one archive to find and makes its sequence
    // number 000, even when several cases run within one second.
    dir_ = fresh_dir();
    test_write_file(path(c.file), c.content);
    ASSERT_EQ(log_rotate(path(c.file).c_str()), 1);
    EXPECT_FALSE(test_exists(path(c.file)));
    std::vector<std::string> archives = test_list_dir(old_logs());
    ASSERT_EQ(archives.size(), 1u);
    // The whole name has to match, so an "electron-main-" archive cannot pass for the kind "main".
    EXPECT_TRUE(std::regex_match(archives[0], std::regex(std::string(c.kind) + R"(-\d{8}-\d{6}-000\.log)")))
        << archives[0];
    EXPECT_EQ(test_read_file(old_logs() + "/" + archives[0]), c.content);
  }
  struct stat st;
  // old_logs() follows dir_, so this looks at the OldLogs of the last case.
  ASSERT_EQ(stat(old_logs().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogRotateTest, AnswersAndLeavesTheLogWhereRotationCannotOrNeedNotRun) {
  test_write_file(path("main.log"), "");
  test_write_file(path("other.log"), "not one of ours\n");
  test_write_file(path("target.log"), "x\n");
  // The link leads to a regular, non-empty file, so the refusal comes from looking at the link
  // itself. Following it would find a log that could be rotated.
  ASSERT_EQ(symlink(path("target.log").c_str(), path("send.log").c_str()), 0);
  ASSERT_EQ(mkdir(path("skerro.log").c_str(), 0700), 0);
  std::string too_long = dir_ + "/" + std::string(4100, 'a') + "/main.log";

  struct Case {
    const char* what;
    std::string log;
    int expected;
  } cases[] = {
      {"missing file", path("nothing/main.log"), 1},
      {"empty file", path("main.log"), 1},
      {"unknown name", path("other.log"), 0},
      {"symbolic link", path("send.log"), 0},
      {"folder", path("skerro.log"), 0},
      {"empty path", "", 0},
      {"over-long path", too_long, 0},
  };
  // A missing parent folder also reports ENOENT, so the first case counts as nothing to do and
  // gives 1, as the empty file does.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(log_rotate(c.log.c_str()), c.expected);
  }
  // Stands apart from the table because the std::string in Case cannot hold a null pointer.
  EXPECT_EQ(log_rotate(nullptr), 0);
  EXPECT_TRUE(test_exists(path("main.log")));
  EXPECT_EQ(test_read_file(path("other.log")), "not one of ours\n");
  EXPECT_EQ(test_read_file(path("target.log")), "x\n");
  // Each case returns before the step that creates OldLogs, so a refused log leaves no empty
  // archive folder behind.
  EXPECT_TRUE(test_list_dir(old_logs()).empty());
}

TEST_F(LogRotateTest, OldLogsAsSymbolicLinkKeepsTheLogAndTheLoggerOnStandardOutput) {
  // A second folder, with dir_ left as it was: an archive that followed the link would turn up
  // here.
  std::string elsewhere = fresh_dir();
  ASSERT_EQ(symlink(elsewhere.c_str(), old_logs().c_str()), 0);
  test_write_file(path("main.log"), "previous run\n");

  EXPECT_EQ(log_rotate(path("main.log").c_str()), 0);
  EXPECT_EQ(test_read_file(path("main.log")), "previous run\n");
  EXPECT_FALSE(log_open_file(path("main.log").c_str()));  // no file opened: lines stay on stdout
  EXPECT_EQ(test_read_file(path("main.log")), "previous run\n");
  EXPECT_TRUE(test_list_dir(elsewhere).empty());
  log_shutdown();
}

TEST_F(LogRotateTest, PruningKeepsTenOfMainGuiAndSendTogetherAndOneOfEachOtherKind) {
  ASSERT_EQ(mkdir(old_logs().c_str(), 0700), 0);
  // Ten "main-" archives from 2020 (day 10..19) and one "send-" from 2021.
  for (int day = 10; day < 20; ++day) {
    // The day completes the date, so day 10 gives main-20200110-120000-000.log. Age is read from
    // this text after the prefix, not from the file's time.
    test_write_file(old_logs() + "/main-202001" + std::to_string(day) + "-120000-000.log", "m");
  }
  test_write_file(old_logs() + "/send-20210101-120000-000.log", "s");
  // Not of family 0: kept whatever their age.
  test_write_file(old_logs() + "/electron-main-20190101-000000-000.log", "e");
  test_write_file(old_logs() + "/migration-20190101-000000-000.log", "g");
  test_write_file(old_logs() + "/notes.txt", "n");
  // A link with a family name is not counted and not removed.
  ASSERT_EQ(symlink("nowhere", (old_logs() + "/main-19990101-000000-000.log").c_str()), 0);

  // The new archive brings the first family to 10 + 1 + 1 = 12, so pruning removes two, January 10
  // and 11. The other two families hold one each, which is their limit, and lose nothing yet.
  test_write_file(path("main.log"), "current\n");
  ASSERT_EQ(log_rotate(path("main.log").c_str()), 1);

  std::vector<std::string> names = test_list_dir(old_logs());
  int family0 = 0;
  for (const std::string& n : names) {
    // rfind with position 0 matches only at the start of the name, so "electron-main-" is not
    // taken for "main-". The 1999 link is left out because pruning skips whatever is not a regular
    // file; counted, it would have been the first to go.
    if ((n.rfind("main-", 0) == 0 || n.rfind("send-", 0) == 0 || n.rfind("skerro-", 0) == 0) &&
        n != "main-19990101-000000-000.log") {
      ++family0;
    }
  }
  EXPECT_EQ(family0, 10);
  EXPECT_FALSE(test_exists(old_logs() + "/main-20200110-120000-000.log"));  // the two oldest went
  EXPECT_FALSE(test_exists(old_logs() + "/main-20200111-120000-000.log"));
  EXPECT_TRUE(test_exists(old_logs() + "/main-20200112-120000-000.log"));
  EXPECT_TRUE(test_exists(old_logs() + "/send-20210101-120000-000.log"));
  EXPECT_TRUE(test_exists(old_logs() + "/electron-main-20190101-000000-000.log"));
  EXPECT_TRUE(test_exists(old_logs() + "/migration-20190101-000000-000.log"));
  EXPECT_TRUE(test_exists(old_logs() + "/notes.txt"));
  EXPECT_TRUE(test_exists(old_logs() + "/main-19990101-000000-000.log"));

  // A new "electron-main" archive replaces the older one; so does "migration".
  test_write_file(path("main.log"), "VIVU Roda starting\n");
  // The start marker makes this an "electron-main" archive. It joins the one from 2019, the family
  // then holds two with a limit of one, and the older stamp goes.
  ASSERT_EQ(log_rotate(path("main.log").c_str()), 1);
  test_write_file(path("skerro.log"), "migration: step 2\n");
  ASSERT_EQ(log_rotate(path("skerro.log").c_str()), 1);
  EXPECT_FALSE(test_exists(old_logs() + "/electron-main-20190101-000000-000.log"));
  EXPECT_FALSE(test_exists(old_logs() + "/migration-20190101-000000-000.log"));
  int electron = 0, migration = 0;
  for (const std::string& n : test_list_dir(old_logs())) {
    if (n.rfind("electron-main-", 0) == 0) {
      ++electron;
      EXPECT_EQ(test_read_file(old_logs() + "/" + n), "VIVU Roda starting\n");
    }
    if (n.rfind("migration-", 0) == 0) ++migration;
  }
  EXPECT_EQ(electron, 1);
  EXPECT_EQ(migration, 1);
}

TEST_F(LogRotateTest, RotationsWithinOneSecondTakeTheNextSequenceNumber) {
  for (int i = 0; i < 3; ++i) {
    test_write_file(path("send.log"), "run " + std::to_string(i) + "\n");
    ASSERT_EQ(log_rotate(path("send.log").c_str()), 1);
  }
  std::vector<std::string> names = test_list_dir(old_logs());
  ASSERT_EQ(names.size(), 3u);
  std::string all;
  for (const std::string& n : names) all += test_read_file(old_logs() + "/" + n);
  // Each run writes 6 bytes ("run 0" and a newline), so three intact archives add up to 18.
  EXPECT_EQ(all.size(), 18u);  // nothing overwritten
  // Archives of the same second differ only in the sequence number.
  if (names[0].substr(0, 21) == names[1].substr(0, 21)) {
    EXPECT_EQ(names[0].substr(21), "000.log");
    EXPECT_EQ(names[1].substr(21), "001.log");
  }
}

TEST_F(LogRotateTest, LargeMainLogIsArchivedAsValidGzip) {
  std::string content;
  // Stops with the first line that reaches 1048576 bytes, so the log is at the limit or less than
  // one line above it.
  for (int i = 0; content.size() < 1048576; ++i) content += "line " + std::to_string(i) + " of the core log\n";
  test_write_file(path("main.log"), content);
  ASSERT_EQ(chmod(path("main.log").c_str(), 0644), 0);  // a readable log: the archive is private all the same

  ASSERT_TRUE(log_archive_main_if_large(dir_.c_str()));
  EXPECT_FALSE(test_exists(path("main.log")));
  std::vector<std::string> names = test_list_dir(old_logs());
  ASSERT_EQ(names.size(), 1u);
  // These names use underscores and local time, unlike those of log_rotate. "main_" does not match
  // the pruning prefix "main-", so log_rotate neither counts nor removes such archives.
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(main_\d{8}_\d{6}\.log\.gz)"))) << names[0];
  std::string unpacked;
  ASSERT_TRUE(test_gunzip(old_logs() + "/" + names[0], &unpacked));
  EXPECT_EQ(unpacked, content);
  struct stat st;
  ASSERT_EQ(stat((old_logs() + "/" + names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Below the limit nothing happens.
  test_write_file(path("main.log"), std::string(1048575, 'x'));
  // One byte short of the limit. True here means there was nothing to do, so the file's presence
  // and the unchanged archive count have to show that it stayed.
  EXPECT_TRUE(log_archive_main_if_large(dir_.c_str()));
  EXPECT_TRUE(test_exists(path("main.log")));
  EXPECT_EQ(test_list_dir(old_logs()).size(), 1u);
}

TEST_F(LogRotateTest, LargeMainLogIsMovedWhenItCannotBeCompressed) {
  // Exactly the limit, the smallest size that is archived, since only a smaller log is left alone.
  std::string content(1048576, 'y');
  test_write_file(path("main.log"), content);
  // Compression never replaces an archive: occupy the names of this second
  // and the next so gzip_file fails and the plain move takes over.
  ASSERT_EQ(mkdir(old_logs().c_str(), 0700), 0);
  std::vector<std::string> taken;
  time_t now = time(nullptr);
  // The archiving call reads the clock itself, possibly a second later than this loop. The names
  // are therefore built with the same local time pattern for both seconds.
  for (time_t t = now; t <= now + 1; ++t) {
    struct tm local;
    char stamp[32];
    localtime_r(&t, &local);
    strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    taken.push_back(std::string("main_") + stamp + ".log.gz");
    test_write_file(old_logs() + "/" + taken.back(), "older archive");
  }

  ASSERT_TRUE(log_archive_main_if_large(dir_.c_str()));
  EXPECT_FALSE(test_exists(path("main.log")));
  std::vector<std::string> names = test_list_dir(old_logs());
  // The two occupied names plus the moved log. The plain .log name was free, which the move
  // requires, as it refuses an existing target.
  ASSERT_EQ(names.size(), 3u);
  for (const std::string& gz : taken) EXPECT_EQ(test_read_file(old_logs() + "/" + gz), "older archive");
  std::string moved;
  for (const std::string& n : names) {
    // Matches the whole name, so the occupied ".log.gz" names are passed over.
    if (std::regex_match(n, std::regex(R"(main_\d{8}_\d{6}\.log)"))) moved = n;
  }
  ASSERT_FALSE(moved.empty());
  EXPECT_EQ(test_read_file(old_logs() + "/" + moved), content);
}

// ---- Exit trace --------------------------------------------------------------
// Each case runs in a child program, since the trace is written once per
// process and at exit.

// args: the folder, then how the child ends: exit-early, reason-then-exit,
// write-twice, logger-then-shutdown (which finds a main.log of an earlier run
// and rotates it away after the trace opened it) or overlong-reason.
TEST_CHILD(ExitTraceChild) {
  const std::string& dir = args.at(0);
  const std::string& end = args.at(1);
  if (exit_trace_open(dir.c_str()) != 0) return 90;
  // std::exit runs the registered at-exit writer, which supplies its own text because no reason
  // was recorded; the exit code stays 3.
  if (end == "exit-early") std::exit(3);  // a start that failed before the orderly shut-down
  if (end == "reason-then-exit") {
    // A recorded reason takes precedence over the text the at-exit writer passes.
    exit_trace_set_reason("window close or quit event");
    std::exit(0);
  }
  if (end == "write-twice") {
    exit_trace_write("user request");
    exit_trace_write("desktop error");
    std::exit(0);
  }
  if (end == "logger-then-shutdown") {
    log_init();
    // Must come after exit_trace_open: the rotation here leaves the trace's descriptor on the
    // archived file. The later write notices that main.log is now a different file and reopens it
    // by path.
    log_open_file((dir + "/main.log").c_str());
    log_info(LOG_GEN, "running");
    log_shutdown();
    // Follows log_shutdown so that the exit line lands below the logger's last line. Null with no
    // recorded reason gives "normal return", and the at-exit writer, whose text differs, then
    // finds the line already written.
    exit_trace_write(nullptr);
    std::exit(0);
  }
  if (end == "overlong-reason") {
    // With the 18 fixed characters the line would be 318 long, over the 256 limit. The once-only
    // flag is set before the length is checked, so the at-exit writer adds nothing either.
    static const std::string reason(300, 'r');
    exit_trace_write(reason.c_str());
    std::exit(0);
  }
  // Reached only for an ending that is not handled above. 90 and 91 differ from the codes the
  // cases expect, so a broken set-up cannot pass for a result.
  return 91;
}

void run_child(const std::string& dir, const char* end, int expected_code) {
  const int kLimitMs = 60000;
  std::string output;
  const int status = test_child_run("ExitTraceChild", {dir, end}, kLimitMs, &output);
  // A failed ASSERT leaves only this function, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(status, expected_code) << "the " << end << " child: " << test_child_result_text(status, kLimitMs)
                                   << (status == 90 ? " (exit_trace_open failed)" : "") << "\n"
                                   << output;
}

TEST_F(LogRotateTest, ExitTraceLineNamesHowTheProcessEnded) {
  struct Case {
    const char* end;
    int code;
    const char* expected;
  } cases[] = {
      {"exit-early", 3, "Ombrix exiting (normal return or startup failure)\n"},
      {"reason-then-exit", 0, "Ombrix exiting (window close or quit event)\n"},
      {"write-twice", 0, "Ombrix exiting (user request)\n"},  // once, and not again at exit
      {"logger-then-shutdown", 0, "[INFO/GEN  ] running\nOmbrix exiting (normal return)\n"},
      {"overlong-reason", 0, ""},  // too long to write; the at-exit writer stays silent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    dir_ = fresh_dir();
    const bool logger = std::string(c.end) == "logger-then-shutdown";
    // The text must not be empty, since rotation leaves an empty log in place and the descriptor
    // would still fit.
    if (logger) test_write_file(path("main.log"), "earlier run\n");
    ASSERT_NO_FATAL_FAILURE(run_child(dir_, c.end, c.code));
    // Compares the whole file, so a second exit line would fail too. For the overlong reason the
    // file exists but is empty, because opening the trace creates it.
    EXPECT_EQ(test_read_file(path("main.log")), c.expected);
    if (logger) {
      std::vector<std::string> archives = test_list_dir(old_logs());
      ASSERT_EQ(archives.size(), 1u);
      // The archive holds the earlier run alone, which shows that the exit line did not go through
      // the old descriptor.
      EXPECT_EQ(test_read_file(old_logs() + "/" + archives[0]), "earlier run\n");
    }
  }
  struct stat st;
  // The main.log of the last case, which exit_trace_open itself created.
  ASSERT_EQ(stat(path("main.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogRotateTest, ExitTraceOpenRefusesPathsThatCannotWork) {
  EXPECT_EQ(exit_trace_open(nullptr), -1);
  // Opening may create main.log but not the folder that should hold it.
  EXPECT_EQ(exit_trace_open((dir_ + "/missing").c_str()), -1);
  // 4090 characters, a slash and the 8 of "main.log" make 4099, too long for the 4096-byte path
  // buffer.
  EXPECT_EQ(exit_trace_open(std::string(4090, 'a').c_str()), -1);
  // The failed opens return before a descriptor is stored, so it is still -1 and the write returns
  // at once.
  exit_trace_write("user request");  // no descriptor: nothing, no crash
  EXPECT_FALSE(test_exists(path("main.log")));
}

}  // namespace
