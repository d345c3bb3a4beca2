/*
 * Runs the send log against temporary folders: a test opens the log, writes lines through the
 * public calls, then reads the file back and compares the text after the time stamp, since the
 * stamp changes from run to run. The log is one process-wide object with no handle, so the fixture
 * closes it after each of its tests and clears the environment switch on both sides. The tests
 * outside the fixture cover failed starts, the switch itself, escaping and send ids.
 */
#include "mail/send_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "core/log_rotate.h"
#include "mail/product_hooks.h"
#include "testing/fs_test_support.h"
#include "testing/log_test_support.h"
#include "transfer/object_dispatch.h"

namespace {

// Counts only text that ends in a newline: "a\nb" gives one entry, "a". A half-written last line
// therefore shows up as a wrong line count.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::string text = test_read_file(path);
  size_t at = 0;
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(text.substr(at, nl - at));
  return out;
}

// The part of a line after its time stamp: {"ts":"YYYY-MM-DDTHH:MM:SSZ",...
std::string after_stamp(const std::string& line) {
  // The pattern begins at the stamp's closing quote, so adding 2 skips that quote and the comma
  // and the result starts at "send_id". A line without the pattern comes back whole, which makes
  // the failed comparison readable.
  const size_t cut = line.find("\",\"send_id\"");
  return cut == std::string::npos ? line : line.substr(cut + 2);
}

// One line of send id "id" and phase "P" with a format chosen at run time.
void write_with_format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Goes through the va_list entry point, so these tests cover it beside send_log_write.
  send_log_writev("id", "P", format, args);
  va_end(args);
}

class SendLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_quiet_log();
    // This variable can override the configured switch, as the SendLogSwitch test shows, so a
    // value inherited from the shell must not reach the test.
    unsetenv("OMBRIX_SEND_LOG");
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the log is closed while its
    // folder object still exists.
    send_log_close();
    unsetenv("OMBRIX_SEND_LOG");
  }
  std::string log_path() const { return dir_.file(SEND_LOG_FILE_NAME); }
  TestDir dir_{"sendlog"};
};

TEST_F(SendLogTest, WritesOneJsonLinePerCall) {
  ASSERT_EQ(send_log_init(dir_.path().c_str(), true), RESULT_SUCCESS);
  EXPECT_TRUE(send_log_is_active());
  send_log_write("s0123456789abcdef", "COMMIT", "\"kaldu_id\":%u,\"ok\":true", 7u);
  // A null id becomes an empty string, and a null or empty phase becomes UNKNOWN. A null format
  // adds no member.
  send_log_write(nullptr, nullptr, nullptr);
  send_log_write("x", "", nullptr);
  write_with_format("");  // an empty extra text adds no member
  send_log_write("x", "RANGE_SUM", "\"object_id\":\"%s\"", "secret-name.pdf");
  auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 5u);
  ASSERT_EQ(lines[0].rfind("{\"ts\":\"", 0), 0u);
  // The part up to the stamp's closing quote has a fixed width of 28 characters. The extra 1 is
  // the comma that after_stamp drops.
  EXPECT_EQ(lines[0].size(), std::string("{\"ts\":\"2026-01-01T00:00:00Z\"").size() +
                                 after_stamp(lines[0]).size() + 1);
  // In T00:00:00Z the T stands nine characters before the Z.
  EXPECT_EQ(lines[0][lines[0].find("Z\"") - 9], 'T');
  EXPECT_EQ(after_stamp(lines[0]), "\"send_id\":\"s0123456789abcdef\",\"phase\":\"COMMIT\",\"kaldu_id\":7,\"ok\":true}");
  EXPECT_EQ(after_stamp(lines[1]), "\"send_id\":\"\",\"phase\":\"UNKNOWN\"}");
  EXPECT_EQ(after_stamp(lines[2]), "\"send_id\":\"x\",\"phase\":\"UNKNOWN\"}");
  EXPECT_EQ(after_stamp(lines[3]), "\"send_id\":\"id\",\"phase\":\"P\"}");
  // String arguments never reach the file.
  EXPECT_EQ(after_stamp(lines[4]), "\"send_id\":\"x\",\"phase\":\"RANGE_SUM\",\"object_id\":\"[TEXT]\"}");
}

TEST_F(SendLogTest, RedactsFieldsThatNameContent) {
  ASSERT_EQ(send_log_init(dir_.path().c_str(), true), RESULT_SUCCESS);
  // A match replaces the whole extra text, not just the named member: the row with "n":1 loses n
  // as well. The rows also show that case is ignored, quotes are optional, white space may precede
  // the separator, and both ':' and '=' count.
  struct Case {
    const char* format;
    const char* members;  // what the line carries after the phase
  } cases[] = {
      {"\"Subject\" : 5", "\"redacted\":\"[SUBJECT]\""},
      {"\"n\":1,\"BODY\":2", "\"redacted\":\"[CONTENT]\""},
      {"filename\t=3", "\"redacted\":\"[CONTENT]\""},
      {"attachment_name = 2", "\"redacted\":\"[CONTENT]\""},
      {"'preview':4", "\"redacted\":\"[CONTENT]\""},
      {"\"file_name\":1", "\"file_name\":1"},      // not one of the words
      {"mysubject=1", "mysubject=1"},              // not at a word start
      {"\"subject_len\":9", "\"subject_len\":9"},  // the word goes on
      {"\"body\"\"\":1", "\"body\"\"\":1"},         // two quotes
      {"subject x:1", "subject x:1"},              // something between word and colon
  };
  // None of these formats has a conversion, so the trailing 0 is a spare argument.
  for (const Case& c : cases) write_with_format(c.format, 0);
  auto lines = lines_of(log_path());
  // Asserted before the loop, because a missing line would make lines[i] read out of range.
  ASSERT_EQ(lines.size(), sizeof cases / sizeof cases[0]);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++)
    EXPECT_EQ(after_stamp(lines[i]),
              std::string("\"send_id\":\"id\",\"phase\":\"P\",") + cases[i].members + "}")
        << cases[i].format;
}

TEST_F(SendLogTest, OffDropsLinesAndSwitchesBackOn) {
  ASSERT_EQ(send_log_init(dir_.path().c_str(), false), RESULT_SUCCESS);
  EXPECT_FALSE(send_log_is_active());
  send_log_write("a", "COMMIT", nullptr);
  // Starting while switched off succeeds and creates no file. Line "a" is dropped rather than held
  // back, so it does not turn up after the log is switched on.
  EXPECT_FALSE(file_io_exists(log_path().c_str()));
  ASSERT_EQ(send_log_set_enabled(true), RESULT_SUCCESS);
  send_log_write("b", "COMMIT", nullptr);
  ASSERT_EQ(send_log_set_enabled(false), RESULT_SUCCESS);
  send_log_write("c", "COMMIT", nullptr);
  auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"send_id\":\"b\""), std::string::npos);
}

TEST(SendLogStart, RefusesWithoutFolderAndWhenTheFileCannotBeOpened) {
  test_quiet_log();
  EXPECT_EQ(send_log_init(nullptr, true), RESULT_INVALID_PARAM);
  EXPECT_EQ(send_log_init("", true), RESULT_INVALID_PARAM);
  // The overlong name answers as a bad parameter, unlike the paths below, which fail as file
  // errors.
  EXPECT_EQ(send_log_init(std::string(600, 'a').c_str(), true), RESULT_INVALID_PARAM);
  TestDir dir("sendlog_bad");
  // A folder where the log should be: it can be neither set aside nor opened.
  ASSERT_EQ(mkdir(dir.file(SEND_LOG_FILE_NAME).c_str(), 0700), 0);
  EXPECT_EQ(send_log_init(dir.path().c_str(), true), RESULT_FILE_ERROR);
  EXPECT_FALSE(send_log_is_active());
  TestDir missing_parent("sendlog_gone");
  const std::string gone = missing_parent.file("no/such/folder");
  EXPECT_EQ(send_log_init(gone.c_str(), true), RESULT_FILE_ERROR);
  EXPECT_FALSE(send_log_is_active());
  send_log_write("x", "COMMIT", nullptr);  // dropped, no crash
  // Closing after a failed start must work too, as no log was ever opened here.
  send_log_close();
}

TEST_F(SendLogTest, StartSetsAnOldLogAside) {
  ASSERT_TRUE(test_write_file(log_path(), std::string("old line\n")));
  ASSERT_EQ(send_log_init(dir_.path().c_str(), true), RESULT_SUCCESS);
  send_log_write("n", "COMMIT", nullptr);
  // Appending to the old file would give two lines; one line shows the start began a fresh log.
  EXPECT_EQ(lines_of(log_path()).size(), 1u);
  EXPECT_TRUE(file_io_is_dir(dir_.file(LOG_ROTATE_ARCHIVE_DIR).c_str()));
}

// The size rotation runs each time the file is opened: a log of 10 MiB
// becomes generation 1 (older generations move up, the fifth is dropped); one
// byte less is appended to.
TEST_F(SendLogTest, SizeRotationAtOpening) {
  // The start comes first and leaves the log off, because a start sets an existing log aside and
  // would take away the files prepared below.
  ASSERT_EQ(send_log_init(dir_.path().c_str(), false), RESULT_SUCCESS);
  for (int g = 1; g <= 5; g++)
    ASSERT_TRUE(test_write_file(log_path() + "." + std::to_string(g), "gen" + std::to_string(g)));
  ASSERT_TRUE(test_write_file(log_path(), std::string()));
  // Growing an empty file with truncate gives it exactly the limit size without writing 10 MiB of
  // lines.
  ASSERT_EQ(truncate(log_path().c_str(), SEND_LOG_ROTATE_BYTES), 0);
  ASSERT_EQ(send_log_set_enabled(true), RESULT_SUCCESS);
  send_log_write("n", "COMMIT", nullptr);
  struct stat st {};
  ASSERT_EQ(stat((log_path() + ".1").c_str(), &st), 0);
  EXPECT_EQ((uint64_t)st.st_size, SEND_LOG_ROTATE_BYTES);
  EXPECT_EQ(test_read_file(log_path() + ".2"), "gen1");
  // With gen4 in place 5 and no place 6, gen5 is the generation that was dropped.
  EXPECT_EQ(test_read_file(log_path() + ".5"), "gen4");
  EXPECT_FALSE(file_io_exists((log_path() + ".6").c_str()));
  EXPECT_EQ(lines_of(log_path()).size(), 1u);

  ASSERT_EQ(send_log_set_enabled(false), RESULT_SUCCESS);
  // Switched off first, then the one-line log is stretched to one byte under the limit, the
  // largest size that is still appended to.
  ASSERT_EQ(truncate(log_path().c_str(), SEND_LOG_ROTATE_BYTES - 1), 0);
  ASSERT_EQ(send_log_set_enabled(true), RESULT_SUCCESS);
  send_log_write("m", "COMMIT", nullptr);
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);
  EXPECT_GT((uint64_t)st.st_size, SEND_LOG_ROTATE_BYTES - 1);
  EXPECT_EQ(test_read_file(log_path() + ".2"), "gen1");  // nothing moved
}

TEST_F(SendLogTest, ConcurrentWritersNeverInterleave) {
  ASSERT_EQ(send_log_init(dir_.path().c_str(), true), RESULT_SUCCESS);
  std::vector<std::thread> threads;
  // Four threads with 200 lines each give the 800 lines expected below. The lambda takes t by
  // value, since the loop changes it while the threads run.
  for (int t = 0; t < 4; t++)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; i++) send_log_write("w", "RANGE_SUM", "\"thread\":%d,\"i\":%d", t, i);
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
    // A second brace inside a line would mean that two records ran together.
    EXPECT_EQ(line.find('{', 1), std::string::npos);
  }
}

// The transfer manager's lines reach send.log through the product hooks.
TEST_F(SendLogTest, TransferLinesGoThroughTheInstalledHook) {
  ASSERT_EQ(send_log_init(dir_.path().c_str(), true), RESULT_SUCCESS);
  // Without a hook the transfer line is dropped, even though the log itself is open.
  transfer_set_send_log_hook(nullptr);
  transfer_send_log_write("COMMIT", "\"kaldu_id\":%u", 3u);
  EXPECT_TRUE(lines_of(log_path()).empty());
  mail_install_product_hooks();
  // The transfer call takes no send id, so the line carries an empty one. The text argument is
  // replaced on this path as well.
  transfer_send_log_write("COMMIT", "\"object_id\":\"%s\",\"kaldu_id\":%u", "abc", 3u);
  auto lines = lines_of(log_path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_stamp(lines[0]), "\"send_id\":\"\",\"phase\":\"COMMIT\",\"object_id\":\"[TEXT]\",\"kaldu_id\":3}");
}

TEST(SendLogSwitch, EnvironmentOverridesTheConfiguration) {
  struct Case {
    const char* env;  // null: unset
    bool config;
    bool on;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", false, false}, {"1", false, true},
      {"T", false, true},    {"yes", false, true},    {"Y", false, true}, {"0", true, false},
      {"false", true, false}, {"on", true, false},
  };
  // In the rows with a non-empty value the configuration is the opposite of the expected result,
  // so only the environment can produce it. Note that "on" counts as off.
  for (const Case& c : cases) {
    if (c.env)
      setenv("OMBRIX_SEND_LOG", c.env, 1);
    else
      unsetenv("OMBRIX_SEND_LOG");
    EXPECT_EQ(send_log_enabled_at_start(c.config), c.on) << (c.env ? c.env : "(unset)") << " " << c.config;
  }
  unsetenv("OMBRIX_SEND_LOG");
}

TEST(SendLogText, JsonEscape) {
  char out[64];
  // The g after \x01 is not a hex digit, so it ends the escape in the source text.
  send_log_json_escape("a\tb\nc\rd\"e\\f\x01g", out, sizeof out);
  EXPECT_STREQ(out, "a\\tb\\nc\\rd\\\"e\\\\f\\u0001g");
  // It stops once fewer than 8 bytes of room remain.
  char small[10];
  // With 10 bytes, a, b and c are written while 10, 9 and 8 remain; at 7 it stops.
  send_log_json_escape("abcdefgh", small, sizeof small);
  EXPECT_STREQ(small, "abc");
  char tiny[1] = {'x'};
  send_log_json_escape("abc", tiny, sizeof tiny);
  // One byte of room holds just the terminator.
  EXPECT_EQ(tiny[0], '\0');
  send_log_json_escape(nullptr, out, sizeof out);
  EXPECT_STREQ(out, "");
}

TEST(SendLogText, SendIds) {
  char a[SEND_LOG_SEND_ID_SIZE], b[SEND_LOG_SEND_ID_SIZE];
  send_log_new_send_id(a);
  send_log_new_send_id(b);
  // The id is an 's' followed by 16 lowercase hex digits.
  EXPECT_EQ(strlen(a), 17u);
  EXPECT_EQ(a[0], 's');
  for (int i = 1; i < 17; i++) EXPECT_TRUE(isdigit((unsigned char)a[i]) || (a[i] >= 'a' && a[i] <= 'f')) << a;
  EXPECT_STRNE(a, b);
  char s[SEND_ID_SHORT_SIZE];
  send_id_short(a, s);
  // The short form is the first 8 characters; a shorter id is copied whole and null gives an empty
  // string.
  EXPECT_EQ(std::string(s), std::string(a, 8));
  send_id_short("abc", s);
  EXPECT_STREQ(s, "abc");
  send_id_short(nullptr, s);
  EXPECT_STREQ(s, "");
}

}  // namespace
