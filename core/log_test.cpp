/*
 * Checks the logger at both ends. The masking formatter is called directly through small variadic
 * fronts, while the logging calls are observed through a capturing sink, a log file or a
 * redirected standard output. A fixture starts the logger, provides a temporary folder and shuts
 * the logger down afterwards. Sink tests register a local vector, log, and then compare the
 * collected records; file tests make the logger let go of the file before reading it back. A test
 * that controls the normalisation variable sets or unsets it before its first message, because the
 * value is read once.
 */
#include "core/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log_detail.h"
#include "core/platform.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

// Every test runs in its own process (ctest), so the logger's process-wide
// state, including the once-read normalisation switch, starts fresh.

namespace {

// Formats through log_format_masked with a variadic front (no printf
// attribute, so unusual formats compile without warnings).
std::string fmt(const char* format, ...) {
  // Holds up to 255 characters plus the terminator, so a longer expected text would come back cut.
  char out[256];
  va_list args;
  va_start(args, format);
  int n = log_format_masked(out, sizeof out, format, args);
  va_end(args);
  // Checked on every call: the return value is the length actually stored, not the untruncated
  // length that vsnprintf would report.
  EXPECT_EQ(n, (int)std::strlen(out));
  return out;
}

// Leaves buffer, size and result to the caller, so truncation, a null buffer and a zero size can
// be tested; fmt can reach none of these.
int fmt_into(char* out, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = log_format_masked(out, size, format, args);
  va_end(args);
  return n;
}

// Owns copies of the record's strings, so a test can compare them long after the sink call has
// returned.
struct Captured {
  int level;
  int category;
  std::string message;
  std::string tag;
  // Keeps "no tag" apart from an empty tag, since a null tag is stored as an empty string.
  bool has_tag;
  int64_t wall_ms;
};

// The context is the vector given to log_set_sink, which must outlive the registration. The vector
// has no lock of its own, so a test that logs from another thread has to join it before reading.
void capture_sink(const LogRecord* record, void* context) {
  auto* records = static_cast<std::vector<Captured>*>(context);
  records->push_back({record->level, record->category, record->message, record->tag ? record->tag : "",
                      record->tag != nullptr, record->wall_ms});
}

// A message written at INFO and the text its record must carry.
struct LogRow {
  // Used as the format itself, so a percent sign in a row would start a conversion.
  const char* message;
  const char* expected;
};

// Writes each row's message as a format text (the extra argument keeps the
// compiler quiet) into `category`; each captured record must read as the
// row expects. `records` is emptied first.
void expect_written_as(std::vector<Captured>& records, int category, const std::vector<LogRow>& rows) {
  records.clear();
  for (const LogRow& row : rows) log_write(LOG_INFO, category, row.message, 0);
  // Guards the indexing below: rows and records are matched by position, so one dropped message
  // would shift every later pair. A fatal failure leaves only this helper, and the calling test
  // carries on.
  ASSERT_EQ(records.size(), rows.size());
  for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].message, rows[i].expected) << rows[i].message;
}

// Redirects file descriptor 1 into a file for the lifetime of the object.
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& dir) : path_(dir + "/stdout.txt") {
    // Text still buffered belongs to the old destination; without the flush it would end up in the
    // capture file.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 1 now refers to the file, so the extra descriptor can be closed without ending
    // the redirection.
    dup2(fd, 1);
    close(fd);
  }
  // Restores descriptor 1 and returns the captured text. It may be called repeatedly: saved_ drops
  // to -1 after the first restore, and later calls only read the file again.
  std::string finish() {
    if (saved_ >= 0) {
      // Must come before the restore, or lines still in the stdio buffer would go to the real
      // standard output and be missing from the file.
      std::fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    return test_read_file(path_);
  }
  // Covers a test that leaves early through a failed ASSERT; otherwise the rest of the output
  // would stay redirected.
  ~StdoutCapture() { finish(); }

 private:
  std::string path_;
  int saved_ = -1;
};

// Pairs log_init with log_shutdown around each test. The temporary folder is a member, so it
// outlives TearDown and still exists while the logger shuts down.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    log_init();
  }
  void TearDown() override { log_shutdown(); }

  std::string log_path() const { return dir_ + "/main.log"; }

  TestDir tmp_{"log_test"};
  std::string dir_;
};

// ---- The diagnostic formatter ---------------------------------------------

TEST(LogFormat, StringArgumentsAreMaskedWhateverWidthOrPrecision) {
  // The mask replaces the argument completely: width does not pad it and precision does not
  // shorten it, so neither reveals anything about the text. Even a precision of 0 and a null
  // pointer give the same mask.
  const char* secret = "alice@example";
  EXPECT_EQ(fmt("Client_Data: %s", secret), "Client_Data: [TEXT]");
  EXPECT_EQ(fmt("[%20s]", secret), "[[TEXT]]");
  EXPECT_EQ(fmt("[%-20s]", secret), "[[TEXT]]");
  EXPECT_EQ(fmt("[%.2s]", secret), "[[TEXT]]");
  EXPECT_EQ(fmt("[%.0s]", secret), "[[TEXT]]");
  EXPECT_EQ(fmt("%S", L"wide"), "[TEXT]");
  EXPECT_EQ(fmt("%ls", L"wide"), "[TEXT]");
  EXPECT_EQ(fmt("%s", (const char*)nullptr), "[TEXT]");
  // Star arguments are consumed so the following arguments stay aligned.
  EXPECT_EQ(fmt("%*s=%d", 30, secret, 42), "[TEXT]=42");
  EXPECT_EQ(fmt("%.*s=%d", 3, secret, 42), "[TEXT]=42");
  // Both stars take an int before the string is consumed. If either were skipped, the second
  // string and the 7 would be read from the wrong argument positions.
  EXPECT_EQ(fmt("%*.*s|%s|%u", 8, 2, secret, secret, 7u), "[TEXT]|[TEXT]|7");
}

TEST(LogFormat, NumbersCharactersAndPointersAreFormatted) {
  EXPECT_EQ(fmt("plain 100%% done"), "plain 100% done");
  EXPECT_EQ(fmt("%d|%i|%u", -5, 17, 4000000000u), "-5|17|4000000000");
  EXPECT_EQ(fmt("%05d|%-4d|%+d|% d", 42, 7, 3, 9), "00042|7   |+3| 9");
  EXPECT_EQ(fmt("%x|%#X|%o", 255u, 255u, 8u), "ff|0XFF|10");
  // The length modifiers narrow the value: 300 - 256 = 44 for a char, and 70000 - 65536 = 4464 for
  // an unsigned short.
  EXPECT_EQ(fmt("%hhd|%hu", 300, 70000), "44|4464");
  EXPECT_EQ(fmt("%ld|%lu", -1234567890123L, 1234567890123UL), "-1234567890123|1234567890123");
  EXPECT_EQ(fmt("%lld|%llx", -9000000000000000000LL, 0xdeadbeefcafeULL), "-9000000000000000000|deadbeefcafe");
  EXPECT_EQ(fmt("%zu|%td|%jd", (size_t)99, (ptrdiff_t)-3, (intmax_t)-77), "99|-3|-77");
  // I64 and I32 are the Microsoft size prefixes. Five thousand million does not fit in 32 bits, so
  // reading the argument at the wrong size would show up here.
  EXPECT_EQ(fmt("%I64d|%I64u|%I32d", -5000000000LL, 5000000000ULL, -8), "-5000000000|5000000000|-8");
  EXPECT_EQ(fmt("%'d", 1234567), "1234567");  // C locale: no grouping
  EXPECT_EQ(fmt("%*d|%-*d|", 4, 7, 3, 1), "   7|1  |");
  EXPECT_EQ(fmt("%*d|", -4, 7), "7   |");       // negative star width reads as '-'
  EXPECT_EQ(fmt("%.*f", -1, 1.5), "1.500000");  // negative star precision: none
  EXPECT_EQ(fmt("%.2f|%e|%g", 3.14159, 1500.0, 0.5), "3.14|1.500000e+03|0.5");
  // 2.25 is exact in binary and lies midway between 2.2 and 2.3, so the tie goes to the even digit
  // and gives 2.2.
  EXPECT_EQ(fmt("%.1Lf|%LG", (long double)2.25, (long double)1e20), "2.2|1E+20");
  EXPECT_EQ(fmt("%a", 1.0), "0x1p+0");
  EXPECT_EQ(fmt("%c%c|%lc", 'o', 'k', (wint_t)'w'), "ok|w");
  // This is how glibc prints a null pointer; other C libraries use different text.
  EXPECT_EQ(fmt("%p", (void*)nullptr), "(nil)");
  EXPECT_EQ(fmt("%llf", 2.5), "2.500000");  // only L selects long double
}

TEST(LogFormat, UnsupportedConversionsReplaceTheWholeOutput) {
  const std::string unsupported = "[Unsupported diagnostic format]";
  int n = 0;
  EXPECT_EQ(fmt("count %d then %n", 3, &n), unsupported);
  // The conversion is refused without touching its argument: a working %n would have stored the
  // number of characters written so far.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(fmt("errno %m"), unsupported);
  // Only the capital form is refused; the wide character written as %lc is formatted in the test
  // above.
  EXPECT_EQ(fmt("%C", 'x'), unsupported);
  EXPECT_EQ(fmt("%q", 1), unsupported);
  EXPECT_EQ(fmt("%b", 1), unsupported);
  // A format that ends inside a conversion is refused as well, whether or not a width has been
  // read.
  EXPECT_EQ(fmt("trailing %"), unsupported);
  EXPECT_EQ(fmt("trailing %5"), unsupported);
  EXPECT_EQ(fmt("%99999999999d", 1), unsupported);  // the library refuses the width

  // A conversion text of 80 characters is refused; 79 are formatted.
  std::string f79 = "%" + std::string(77, '0') + "d";
  std::string f80 = "%" + std::string(78, '0') + "d";
  EXPECT_EQ(fmt(f79.c_str(), 5), "5");
  EXPECT_EQ(fmt(f80.c_str(), 5), unsupported);
}

TEST(LogFormat, OutputIsTruncatedAndTerminated) {
  char out[8];
  // Filling the buffer with a visible character proves that the terminator comes from the
  // formatter and not from memory that happened to be zero.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(fmt_into(out, sizeof out, "abcdefghij"), 7);
  EXPECT_STREQ(out, "abcdefg");
  // Size 5 leaves room for four characters, so the number is cut in the middle: "ab" plus "12"
  // from 12345.
  EXPECT_EQ(fmt_into(out, 5, "ab%d", 12345), 4);
  EXPECT_STREQ(out, "ab12");
  // The mask is cut like any other text, and the second string adds nothing once the buffer is
  // full.
  EXPECT_EQ(fmt_into(out, 4, "%s%s", "a", "b"), 3);
  EXPECT_STREQ(out, "[TE");
  // With size 1 there is room for the terminator only, which counts as success with length 0,
  // unlike the size of 0 refused below.
  EXPECT_EQ(fmt_into(out, 1, "abc"), 0);
  EXPECT_STREQ(out, "");
  // Once full, a later unsupported conversion still wins.
  EXPECT_EQ(fmt_into(out, sizeof out, "abcdefghij%n", (int*)nullptr), 7);
  // The replacement text is itself cut to the seven characters that fit.
  EXPECT_STREQ(out, "[Unsupp");

  // A null buffer, a zero size and a null format are reported as -1, which cannot be confused with
  // an empty result.
  EXPECT_EQ(fmt_into(nullptr, 8, "x"), -1);
  EXPECT_EQ(fmt_into(out, 0, "x"), -1);
  EXPECT_EQ(fmt_into(out, sizeof out, nullptr), -1);
}

// ---- Redaction and normalisation (through the sink) -----------------------

TEST_F(LogTest, MessagesNamingContentFieldsAreReplacedWhole) {
  // Runs after log_init in SetUp but before the first message, so the switch must not be read
  // during initialisation.
  unsetenv("VIVURODA_LOG_NORMALIZE");
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  // A field name counts when no letter, digit or underscore precedes it and a colon or equals sign
  // follows, with at most one quote and then blanks between. So "x.filename=a" matches, while
  // "my_body: x", "subject'': x" and "body \": x" do not. In "sent subject line, then body=5" the
  // first name has no separator after it, so the search goes on and body decides the replacement.
  const std::vector<LogRow> rows = {
      {"Subject: hello", "[SUBJECT]"},
      {"SUBJECT=x", "[SUBJECT]"},
      {"preview = x", "[CONTENT]"},
      {"{\"subject\": \"hi\"}", "[SUBJECT]"},
      {"subject' \t= x", "[SUBJECT]"},
      {"body: x", "[CONTENT]"},
      {"Body\t:x", "[CONTENT]"},
      {"x.filename=a", "[CONTENT]"},
      {"attachment_name: a", "[CONTENT]"},
      {"sent subject line, then body=5", "[CONTENT]"},
      {"subjects: 3", "subjects: 3"},
      {"my_body: x", "my_body: x"},
      {"nobody: x", "nobody: x"},
      {"2body: x", "2body: x"},
      {"body x: y", "body x: y"},
      {"subject'': x", "subject'': x"},
      {"body \": x", "body \": x"},
      {"the body", "the body"},
      {"attachment name: x", "attachment name: x"},
  };
  expect_written_as(records, LOG_GEN, rows);

  // A masked argument still leaves the field name in the format text.
  records.clear();
  // The string would already be masked, yet the whole message is replaced because the field name
  // stands in the format; the numeric size in the next call disappears with it.
  log_info(LOG_CMD, "Subject: %s", "Quarterly figures");
  log_info(LOG_CMD, "filename=%s size=%d", "secret.pdf", 12);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "[SUBJECT]");
  EXPECT_EQ(records[1].message, "[CONTENT]");
}

// The reason a download failed reaches the log as it stands after the
// masked format; the format's own strings stay masked, the rules on content
// fields and the threshold still apply, and the detail is cut and kept
// printable.
TEST_F(LogTest, APlainDetailFollowsTheMaskedFormat) {
  unsetenv("VIVURODA_LOG_NORMALIZE");
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  log_write_detail(LOG_WARN, LOG_GEN, "stripe 2 on kaldu 7 returned 1024 bytes, expected 2048",
                   "Beacon: download failed guid=%s: ", "0123ABCD");
  // Each byte outside printable ASCII becomes one question mark, so the two-byte UTF-8 letter at
  // the end turns into two.
  log_write_detail(LOG_WARN, LOG_GEN, "line\nbreak\x01 and \xC3\xA9", "Why: ");
  // The field name arrives only through the detail, which shows that the content rules look at the
  // joined message and not just at the format.
  log_write_detail(LOG_WARN, LOG_GEN, "filename: secret.pdf", "Why %d: ", 3);
  // The limit of 255 characters applies to the detail alone; the "Long: " prefix comes on top of
  // it.
  log_write_detail(LOG_WARN, LOG_GEN, std::string(300, 'x').c_str(), "Long: ");
  // A null detail is allowed and leaves just the formatted text.
  log_write_detail(LOG_WARN, LOG_GEN, nullptr, "No detail %d", 4);
  log_write_detail(LOG_DEBUG, LOG_GEN, "below the threshold", "Debug: ");
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].message,
            "Beacon: download failed guid=[TEXT]: stripe 2 on KALDU 7 returned 1024 bytes, expected 2048");
  EXPECT_EQ(records[0].level, LOG_WARN);
  EXPECT_EQ(records[1].message, "Why: line?break? and ??");
  EXPECT_EQ(records[2].message, "[CONTENT]");
  EXPECT_EQ(records[3].message, "Long: " + std::string(255, 'x'));
  EXPECT_EQ(records[4].message, "No detail 4");
}

TEST_F(LogTest, NetworkNameAndTimeUnitsAreNormalised) {
  unsetenv("VIVURODA_LOG_NORMALIZE");
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  // The network name is matched as a whole word in any letter case, with underscores and digits
  // counting as part of a word. A unit is split off only when lower-case s or ms directly follows
  // a digit and ends the word: "x5s" changes, while "5sec" and "5MS" stay as they are.
  const std::vector<LogRow> rows = {
      {"kaldu 7", "KALDU 7"},
      {"Kaldu", "KALDU"},
      {"(kAlDu)", "(KALDU)"},
      {"kaldu_x kaldus kaldu1 mykaldu", "kaldu_x kaldus kaldu1 mykaldu"},
      {"took 250ms", "took 250 ms"},
      {"took 250ms.", "took 250 ms."},
      {"5s later", "5 s later"},
      {"x5s", "x5 s"},
      {"5sec 5msg msg ms s", "5sec 5msg msg ms s"},
      {"5 s 250 ms", "5 s 250 ms"},
      {"5MS 5S", "5MS 5S"},
  };
  expect_written_as(records, LOG_NET, rows);

  // Numbers from arguments are normalised too.
  records.clear();
  // The format has no digit in front of "ms", so the split can only happen after the arguments
  // have been filled in.
  log_info(LOG_NET, "kaldu %d answered in %lldms", 12, 250LL);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "KALDU 12 answered in 250 ms");
}

TEST_F(LogTest, NormalisationOffWhenSwitchIsExactlyZero) {
  // Has to precede the first log_info, which fixes the setting for the rest of the process.
  setenv("VIVURODA_LOG_NORMALIZE", "0", 1);
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  log_info(LOG_GEN, "5s later");
  log_info(LOG_GEN, "kaldu 7");
  // Read once: changing the variable afterwards has no effect.
  setenv("VIVURODA_LOG_NORMALIZE", "1", 1);
  log_info(LOG_GEN, "5s later");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "5s later");
  EXPECT_EQ(records[1].message, "kaldu 7");
  EXPECT_EQ(records[2].message, "5s later");
}

TEST_F(LogTest, NormalisationOnForAnyOtherValue) {
  // Starts with a zero but is not exactly "0", so a prefix or numeric comparison would wrongly
  // switch normalisation off.
  setenv("VIVURODA_LOG_NORMALIZE", "00", 1);
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  log_info(LOG_GEN, "5s later");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "5 s later");
}

// ---- Thresholds, thread state and the sink --------------------------------

TEST_F(LogTest, SinkReceivesRecordsAndDebugIsSuppressedAtInfo) {
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  EXPECT_EQ(log_get_level(), LOG_INFO);
  // The record's own clock: time() reads a coarser one that can lag it past a
  // second's edge.
  int64_t before = (int64_t)platform_wall_ms() - 1000;
  log_debug(LOG_CMD, "not written %d", 1);
  log_write(-1, LOG_CMD, "below debug");
  log_info(LOG_CMD, "written %d", 2);
  log_warn(LOG_NET, "warned");
  log_error(LOG_HTTP, "failed");
  // An unknown level is compared as a plain number, so 9 passes the INFO threshold, and both odd
  // values reach the sink unchanged.
  log_write(9, 42, "odd level");
  // A null format produces no record even at ERROR, which is why four are expected and not five.
  log_write(LOG_ERROR, LOG_GEN, nullptr);
  int64_t after = (int64_t)platform_wall_ms() + 1000;

  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].level, LOG_INFO);
  EXPECT_EQ(records[0].category, LOG_CMD);
  EXPECT_EQ(records[0].message, "written 2");
  EXPECT_FALSE(records[0].has_tag);
  EXPECT_GE(records[0].wall_ms, before);
  EXPECT_LE(records[0].wall_ms, after);
  EXPECT_EQ(records[1].level, LOG_WARN);
  EXPECT_EQ(records[2].level, LOG_ERROR);
  EXPECT_EQ(records[3].level, 9);
  EXPECT_EQ(records[3].category, 42);

  // Raising the threshold drops lower records; removing the sink stops delivery to it.
  log_set_level(LOG_ERROR);
  log_warn(LOG_NET, "dropped");
  EXPECT_EQ(records.size(), 4u);
  // Without a sink or an open file, lines fall back to standard output, so the capture must be in
  // place before the next message.
  log_set_sink(nullptr, nullptr);
  StdoutCapture capture(dir_);
  log_error(LOG_NET, "to stdout");
  EXPECT_EQ(capture.finish(), "[ERROR/NET  ] to stdout\n");
  EXPECT_EQ(records.size(), 4u);
}

TEST_F(LogTest, ThreadOverrideAndTagApplyOnlyToTheirThread) {
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);

  std::thread worker([] {
    log_set_thread_level(LOG_DEBUG);
    EXPECT_EQ(log_get_level(), LOG_DEBUG);
    // Succeeds although the tag is too long; the stored tag is shortened, as the comparison at the
    // end shows.
    EXPECT_TRUE(log_set_thread_tag("worker-with-a-long-name"));
    log_debug(LOG_CMD, "debug on worker");
    log_thread_mark_set(7);
    EXPECT_EQ(log_thread_mark_get(), 7);
    log_thread_mark_clear();
    EXPECT_EQ(log_thread_mark_get(), 0);
    log_clear_thread_level();
    log_debug(LOG_CMD, "dropped after clear");
    // An empty tag returns false and also removes the current one, so the next record carries no
    // tag.
    EXPECT_FALSE(log_set_thread_tag(""));
    log_info(LOG_CMD, "untagged again");
  });
  // The join makes the worker's records visible here and ends its use of the vector before this
  // thread logs.
  worker.join();
  log_debug(LOG_CMD, "dropped on main");
  EXPECT_EQ(log_get_level(), LOG_INFO);

  // An override can also raise the bar for one thread.
  log_set_thread_level(LOG_ERROR);
  log_warn(LOG_CMD, "dropped by override");
  log_clear_thread_level();

  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "debug on worker");
  EXPECT_EQ(records[0].level, LOG_DEBUG);
  ASSERT_TRUE(records[0].has_tag);
  EXPECT_EQ(records[0].tag, "worker-with-a-l");  // first 15 characters
  EXPECT_EQ(records[1].message, "untagged again");
  EXPECT_FALSE(records[1].has_tag);
}

// ---- Line shape in the file and on standard output ------------------------

TEST_F(LogTest, LineShapeFollowsCategoriesTagsAndTimestamps) {
  ASSERT_TRUE(log_open_file(log_path().c_str()));
  // With categories on, the category is padded to five characters and the level is not. With
  // categories off, the level takes the padding, unless a tag follows it.
  struct Row {
    bool categories;
    const char* tag;  // nullptr: none
    int level;
    int category;
    const char* expected;
  } rows[] = {
      {true, nullptr, LOG_INFO, LOG_CMD, "[INFO/CMD  ] Client_Data: [TEXT]"},
      {true, nullptr, LOG_ERROR, LOG_CRYPT, "[ERROR/CRYPT] Client_Data: [TEXT]"},
      {true, "w1", LOG_WARN, LOG_NET, "[WARN/NET  /w1] Client_Data: [TEXT]"},
      {true, nullptr, 7, 99, "[UNKNOWN/???  ] Client_Data: [TEXT]"},
      {false, nullptr, LOG_INFO, LOG_CMD, "[INFO ] Client_Data: [TEXT]"},
      {false, nullptr, LOG_ERROR, LOG_HTTP, "[ERROR] Client_Data: [TEXT]"},
      {false, "w1", LOG_INFO, LOG_PROTO, "[INFO/w1] Client_Data: [TEXT]"},
  };
  for (const Row& row : rows) {
    log_set_categories(row.categories);
    if (row.tag) {
      log_set_thread_tag(row.tag);
    } else {
      // The tag stays with the thread until it is cleared, so without this the "w1" rows would
      // leak into the rows after them.
      log_clear_thread_tag();
    }
    log_write(row.level, row.category, "Client_Data: %s", "/home/user/wallets");
  }
  log_clear_thread_tag();
  log_set_categories(true);
  log_set_timestamps(true);
  log_info(LOG_CMD, "Client_Data: %s", "/home/user/wallets");
  // A null path closes the current file and counts as success; the file is then complete and can
  // be read.
  ASSERT_TRUE(log_open_file(nullptr));

  std::vector<std::string> lines = test_split_lines(test_read_file(log_path()));
  // One line for each row plus the timestamped line written after the loop.
  ASSERT_EQ(lines.size(), sizeof rows / sizeof rows[0] + 1);
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) EXPECT_EQ(lines[i], rows[i].expected);
  EXPECT_TRUE(std::regex_match(
      lines.back(), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[INFO/CMD  \] Client_Data: \[TEXT\])")))
      << lines.back();
  EXPECT_EQ(test_read_file(log_path()).find("wallets"), std::string::npos);
}

TEST_F(LogTest, LinesGoToStandardOutputWhenNoFileIsOpen) {
  StdoutCapture capture(dir_);
  log_info(LOG_CMD, "Client_Data: %s", "/home/user");
  log_set_timestamps(true);
  log_warn(LOG_NET, "slow kaldu %d", 3);
  std::string out = capture.finish();
  std::vector<std::string> lines = test_split_lines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_EQ(lines[0], "[INFO/CMD  ] Client_Data: [TEXT]");
  // A timestamp such as 2000-01-02 03:04:05 has 19 characters; only its length and character set
  // are checked here.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[-0-9 :]{19}\] \[WARN/NET  \] slow KALDU 3)"))) << lines[1];
}

TEST_F(LogTest, OpenRotatesThePreviousLogAndFailureFallsBackToStandardOutput) {
  {
    // The inner block closes the stream, so the old content is on disk before the logger moves the
    // file.
    std::ofstream pre(log_path());
    pre << "earlier line\n";
  }
  ASSERT_TRUE(log_open_file(log_path().c_str()));
  log_info(LOG_GEN, "appended");
  struct stat st;
  ASSERT_EQ(stat(log_path().c_str(), &st), 0);

  // A path that cannot be opened closes the old file and leaves stdout.
  std::string bad = dir_ + "/missing/folder/main.log";
  StdoutCapture capture(dir_);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(log_open_file(bad.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  log_info(LOG_GEN, "after failure");
  EXPECT_EQ(capture.finish(), "[INFO/GEN  ] after failure\n");
  EXPECT_EQ(err, "[LOG] Error: Failed to open log file: " + bad + "\n");
  // The earlier log was moved whole into OldLogs before the new one opened.
  EXPECT_EQ(test_read_file(log_path()), "[INFO/GEN  ] appended\n");
  DIR* old_logs = opendir((dir_ + "/OldLogs").c_str());
  ASSERT_NE(old_logs, nullptr);
  std::string archived;
  while (struct dirent* e = readdir(old_logs)) {
    // The archive's name is left open here, so the loop takes whatever entry is not hidden;
    // exactly one log has been rotated at this point.
    if (e->d_name[0] != '.') archived = dir_ + "/OldLogs/" + e->d_name;
  }
  closedir(old_logs);
  EXPECT_EQ(test_read_file(archived), "earlier line\n");

  // A fresh file is private to the user.
  std::string fresh = dir_ + "/fresh.log";
  ASSERT_TRUE(log_open_file(fresh.c_str()));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogTest, ShutdownRestoresDefaults) {
  ASSERT_TRUE(log_open_file(log_path().c_str()));
  std::vector<Captured> records;
  log_set_sink(capture_sink, &records);
  log_set_level(LOG_ERROR);
  log_set_timestamps(true);
  log_set_categories(false);
  // TearDown calls log_shutdown again, so a second shutdown in a row has to be harmless.
  log_shutdown();

  EXPECT_EQ(log_get_level(), LOG_INFO);
  StdoutCapture capture(dir_);
  log_info(LOG_HTTP, "after shutdown");
  // One line proves several resets together: it reaches standard output, so file and sink are
  // gone, and it shows a category but no timestamp.
  EXPECT_EQ(capture.finish(), "[INFO/HTTP ] after shutdown\n");
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(test_read_file(log_path()), "");
}

TEST_F(LogTest, ConcurrentRecordsNeverInterleave) {
  ASSERT_TRUE(log_open_file(log_path().c_str()));
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      char tag[8];
      std::snprintf(tag, sizeof tag, "t%d", t);
      log_set_thread_tag(tag);
      // The zero-padded width adds 200 characters to each line, giving interleaved writes more
      // chance to show.
      for (int i = 0; i < kLines; ++i) log_info(LOG_NET, "line %d of thread %d with padding %0200d", i, t, 0);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(log_open_file(nullptr));

  std::vector<std::string> lines = test_split_lines(test_read_file(log_path()));
  ASSERT_EQ(lines.size(), (size_t)(kThreads * kLines));
  std::regex shape(R"(\[INFO/NET  /t(\d)\] line \d+ of thread (\d) with padding 0{200})");
  for (const std::string& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    // The tag comes from the thread's own state and the other digit from the message, so a
    // mismatch would mean that one thread's line carried another's tag.
    EXPECT_EQ(m[1], m[2]);
  }
}

TEST(LogNames, LevelAndCategoryNames) {
  EXPECT_STREQ(log_level_name(LOG_DEBUG), "DEBUG");
  EXPECT_STREQ(log_level_name(LOG_ERROR), "ERROR");
  // 4 and -1 lie just outside the known levels, as 6 and -1 do for the categories below; both
  // lookups must return a placeholder and not read past their names.
  EXPECT_STREQ(log_level_name(4), "UNKNOWN");
  EXPECT_STREQ(log_level_name(-1), "UNKNOWN");
  EXPECT_STREQ(log_category_name(LOG_NET), "NET");
  EXPECT_STREQ(log_category_name(LOG_HTTP), "HTTP");
  EXPECT_STREQ(log_category_name(6), "???");
  EXPECT_STREQ(log_category_name(-1), "???");
}

}  // namespace
