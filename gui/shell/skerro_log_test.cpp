/*
 * Writes through the real log functions and reads the files, or the captured standard output,
 * back. A helper removes the stamps and fails on bytes outside whole stamped lines, so tests can
 * compare plain messages. The open file, its path and the quiet flag belong to the process, not to
 * a test, so each test must leave the file closed and the flag clear for the next. Covered are
 * masking, cutting, opening, both kinds of rotation and writing from several threads.
 */
#include "gui/shell/skerro_log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// One data folder per test with the log at its fixed name (log_rotate only
// rotates the program's own logs), written quietly and closed at the end.
class SkerroLog : public ::testing::Test {
 protected:
  // The log is not opened here, so a test can first put an earlier log in place or write lines
  // without a file.
  void SetUp() override {
    skerro_log_set_quiet(true);
    log_path_ = dir_.file("skerro.log");
  }
  // Runs even when a failed ASSERT leaves the test early, so the next test does not inherit an
  // open file or the quiet flag.
  void TearDown() override {
    skerro_log_close();
    skerro_log_set_quiet(false);
  }

  // The messages of the file's lines, stamps checked and removed.
  static std::vector<std::string> messages(const std::string& text) {
    static const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] ([^\n]*)\n)");
    std::vector<std::string> out;
    size_t consumed = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
      // The iterator searches ahead and would silently skip bytes that do not match; a match that
      // does not start where the last one ended exposes them. The check after the loop does the
      // same for the end of the text.
      EXPECT_EQ((size_t)it->position(), consumed) << "stray bytes before a line";
      consumed = it->position() + it->length();
      out.push_back((*it)[1]);
    }
    EXPECT_EQ(consumed, text.size()) << "a line without its stamp or line end";
    return out;
  }

  std::vector<std::string> archives() const { return test_list_dir(dir_.file("OldLogs")); }

  TestDir dir_{"skerro_log"};
  std::string log_path_;
};

TEST_F(SkerroLog, RedactionAndMaskingTable) {
  // Redaction looks at the text after masking: "subject=hello" is first "subject=[TEXT]" and then
  // replaced whole by "[SUBJECT]".
  const struct {
    // Held as a function because the table is built before the log is opened.
    std::function<void()> write;
    const char* expected;
  } cases[] = {
      {[] { skerro_log("subject=%s", "hello"); }, "[SUBJECT]"},
      {[] { skerro_log("saving Attachment_Name :%d", 2); }, "[CONTENT]"},
      {[] { skerro_log("field 'filename' = %d", 1); }, "[CONTENT]"},
      {[] { skerro_log("reply.body\": %d bytes", 10); }, "[CONTENT]"},
      {[] { skerro_log("PREVIEW\t= %s", "text"); }, "[CONTENT]"},
      // Not at a word start, or not followed by ':' or '=': left alone.
      {[] { skerro_log("nobody: %d", 3); }, "nobody: 3"},
      {[] { skerro_log("previewer: %d", 4); }, "previewer: 4"},
      {[] { skerro_log("body_count: %d", 5); }, "body_count: 5"},
      {[] { skerro_log("subject line is %d", 6); }, "subject line is 6"},
      // Every string argument is masked; numbers print.
      {[] { skerro_log("skerro %s starting (--core=inproc, data dir %s)", "10.01.2026", "/home/u/Client_Data"); },
       "skerro [TEXT] starting (--core=inproc, data dir [TEXT])"},
      {[] { skerro_log("sent %d of %u to %s at %.1f", -3, 7u, "a@b", 2.5); }, "sent -3 of 7 to [TEXT] at 2.5"},
      // One line, whatever the message holds.
      {[] { skerro_log("first\nsecond\r\nthird%c", '\n'); }, "first second  third "},
  };
  skerro_log_open(log_path_.c_str());
  for (const auto& c : cases) c.write();
  skerro_log_close();

  const std::vector<std::string> got = messages(test_read_file(log_path_));
  // Equal counts show one line per call, also for the message with line breaks, where CR and LF
  // each became a blank.
  ASSERT_EQ(std::size(cases), got.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(cases[i].expected, got[i]) << "case " << i;
}

TEST_F(SkerroLog, LongMessageIsCutTo1023Bytes) {
  skerro_log_open(log_path_.c_str());
  skerro_log("%01500d", 7);
  skerro_log_close();
  const std::vector<std::string> got = messages(test_read_file(log_path_));
  ASSERT_EQ(1u, got.size());
  // The number prints as 1,499 zeros and a 7; the cut keeps the first 1,023 bytes, so the 7 is
  // gone.
  EXPECT_EQ(std::string(1023, '0'), got[0]);
}

TEST_F(SkerroLog, BeforeOpenAndAfterCloseOnlyStandardOutput) {
  // SetUp silenced standard output, so it has to be turned on again before capturing.
  skerro_log_set_quiet(false);
  testing::internal::CaptureStdout();
  skerro_log("before open %d", 1);
  skerro_log_open(log_path_.c_str());
  skerro_log("while open %d", 2);
  skerro_log_close();
  skerro_log("after close %d", 3);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ((std::vector<std::string>{"before open 1", "while open 2", "after close 3"}), messages(out));
  EXPECT_EQ(std::vector<std::string>{"while open 2"}, messages(test_read_file(log_path_)));
  struct stat st {};
  ASSERT_EQ(0, stat(log_path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(SkerroLog, OpenMovesThePreviousLogToOldLogs) {
  ASSERT_TRUE(test_write_file(log_path_, "[2026-01-01 00:00:00] last run\n"));
  skerro_log_open(log_path_.c_str());
  skerro_log("this run");
  skerro_log_close();

  EXPECT_EQ(std::vector<std::string>{"this run"}, messages(test_read_file(log_path_)));
  const std::vector<std::string> old = archives();
  ASSERT_EQ(1u, old.size());
  // The bytes must arrive unchanged; the archive is found by listing the folder, so its name is
  // not assumed.
  EXPECT_EQ("[2026-01-01 00:00:00] last run\n", test_read_file(dir_.file("OldLogs/" + old[0])));
}

TEST_F(SkerroLog, OpenWithoutAUsableRotationWritesNoFile) {
  // A log at a name rotation does not know is never appended to.
  const std::string other = dir_.file("other.log");
  ASSERT_TRUE(test_write_file(other, "kept\n"));
  skerro_log_open(other.c_str());
  skerro_log("to standard output only");
  skerro_log_close();
  EXPECT_EQ("kept\n", test_read_file(other));
}

TEST_F(SkerroLog, LineCrossingTheLimitEndsTheOldFile) {
  skerro_log_open(log_path_.c_str());
  // Lines of 1,024 bytes: "[stamp] " (22) + "%06d " (7) + 994 digits + "\n".
  int written = 0;
  while (archives().empty() && written < 2000) skerro_log("%06d %0994d", written++, 0);
  ASSERT_EQ(1u, archives().size()) << "no rotation after " << written << " lines";
  skerro_log("%06d next", written);
  skerro_log_close();

  const std::string old_text = test_read_file(dir_.file("OldLogs/" + archives()[0]));
  const std::vector<std::string> old_lines = messages(old_text);
  // The line that crossed the limit was written before the rotation, so the old file holds them
  // all.
  ASSERT_EQ((size_t)written, old_lines.size());
  EXPECT_GT(old_text.size(), (size_t)SKERRO_LOG_ROTATE_BYTES);
  // Without its last line the file was still within the limit, so the rotation came at the first
  // chance.
  EXPECT_LE(old_text.size() - 1024, (size_t)SKERRO_LOG_ROTATE_BYTES) << "the file went on past the limit";
  char last[16];
  std::snprintf(last, sizeof last, "%06d ", written - 1);
  EXPECT_EQ(0u, old_lines.back().rfind(last, 0)) << old_lines.back().substr(0, 8);

  char first[16];
  std::snprintf(first, sizeof first, "%06d next", written);
  // The new file starts with the very next number: no line was lost or doubled between the two.
  EXPECT_EQ(std::vector<std::string>{first}, messages(test_read_file(log_path_)));
}

// Does not use the fixture, so it sets and clears the quiet flag and closes the file itself.
TEST(SkerroLogConcurrency, LinesFromManyThreadsNeverInterleave) {
  TestDir dir("skerro_log_threads");
  const std::string path = dir.file("skerro.log");
  skerro_log_set_quiet(true);
  skerro_log_open(path.c_str());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) skerro_log("thread %d line %03d %0200d", t, i, 0);
    });
  // All threads must end before the close, or their late lines would miss the file.
  for (std::thread& th : threads) th.join();
  skerro_log_close();
  skerro_log_set_quiet(false);

  const std::string text = test_read_file(path);
  const std::regex line(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] thread [0-3] line \d{3} 0{200}\n)");
  size_t count = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) count++;
  EXPECT_EQ(800u, count);
  EXPECT_EQ(800u * (22 + 18 + 200 + 1), text.size());
}

}  // namespace
