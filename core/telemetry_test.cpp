/*
 * Exercises the telemetry functions from outside: synthetic node calls go in through
 * telemetry_record_call, and the results are read back from the CSV, the archive folder, the
 * counters and the captured log messages. The time-out report leaves only through the logger, so
 * the fixture installs a sink before each test and the report is compared as text lines. The
 * fixture closes the CSV afterwards but does not reset the statistics, so exact call totals depend
 * on a fresh process or an explicit telemetry_reset_stats. The hex, JSON and gzip tests need
 * neither fixture nor open telemetry and compare complete output or files.
 */
#include "core/telemetry.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"

// Each test runs in its own process (ctest), so the telemetry's process-wide
// statistics and file state start fresh.

namespace {

// Log records captured through the sink: "LEVEL message".
void capture_sink(const LogRecord* record, void* context) {
  // Only the message text is stored, without the level, so expected strings must not carry a level
  // prefix. The context pointer is the fixture's log_ vector, which must outlive the installed
  // sink.
  static_cast<std::vector<std::string>*>(context)->push_back(record->message);
}

TelemetryCall make_call(uint8_t group, uint8_t code, uint8_t node) {
  TelemetryCall c{};
  c.call_id = 0xA1B2C3D4u;
  c.cmd_group = group;
  c.cmd_code = code;
  c.transport = 1;
  c.encryption = 1;
  c.kaldu_id = node;
  std::snprintf(c.kaldu_endpoint, sizeof c.kaldu_endpoint, "127.0.0.%u:%u", node + 1u, 18000u + node);
  c.req_bytes = 64;
  c.coin_count = 3;
  c.timeout_ms = 2000;
  return c;
}

// The server time is derived from the round trip, so each has its own recognisable value in a row:
// 125 ms gives 12500 us.
TelemetryCall success(uint8_t group, uint8_t code, uint8_t node, uint32_t rtt) {
  TelemetryCall c = make_call(group, code, node);
  c.rtt_ms = rtt;
  c.server_us = rtt * 100;
  c.resp_bytes = 48;
  c.status = 250;
  c.success = 1;
  return c;
}

// The round trip equals the configured 2000 ms. Were time-outs sampled like successes, the
// report's percentiles and maximum would jump to 2000.
TelemetryCall timeout(uint8_t group, uint8_t code, uint8_t node) {
  TelemetryCall c = make_call(group, code, node);
  c.rtt_ms = 2000;
  c.timed_out = 1;
  c.fail_cause = TELEMETRY_CAUSE_TIMEOUT;
  return c;
}

// Uses cause 4, which the statistics count as a refusal, and leaves both success and timed_out at
// 0.
TelemetryCall refusal(uint8_t group, uint8_t code, uint8_t node) {
  TelemetryCall c = make_call(group, code, node);
  c.rtt_ms = 30;
  c.fail_cause = TELEMETRY_CAUSE_NETWORK;
  return c;
}

// Takes the call by value so that a helper's temporary can be passed directly; the parameter gives
// it an address for the duration of the call.
void record(TelemetryCall call) { telemetry_record_call(&call); }

class TelemetryTest : public ::testing::Test {
 protected:
  // The sink is installed before a test touches telemetry, so messages from telemetry_open are
  // captured too.
  void SetUp() override {
    dir_ = tmp_.path();
    log_init();
    log_set_sink(capture_sink, &log_);
  }
  // Telemetry closes first because it reports through the logger, which must still be running at
  // that point. This also closes the CSV when an ASSERT left the test early.
  void TearDown() override {
    telemetry_close();
    log_shutdown();
  }
  std::string csv() const { return dir_ + "/kaldu_telemetry.csv"; }
  std::string archive_dir() const { return dir_ + "/OldTelementry"; }
  // Matches a whole message, not a part of it. Expected messages carry the literal "[TEXT]" where
  // a path would stand.
  bool logged(const std::string& message) const { return std::find(log_.begin(), log_.end(), message) != log_.end(); }

  TestDir tmp_{"telemetry_test"};
  std::string dir_;
  std::vector<std::string> log_;
};

// Holds the header without its line end; comparisons with whole file contents add the newline
// themselves.
const std::string kHeader = TELEMETRY_CSV_HEADER;

// ---- CSV --------------------------------------------------------------------

TEST_F(TelemetryTest, CsvGetsHeaderOnceAndOneRowPerCall) {
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  EXPECT_TRUE(telemetry_is_open());
  // A second open on the same folder must succeed without adding another header, which the line
  // count below would reveal.
  EXPECT_EQ(telemetry_open(dir_.c_str()), 0);  // already open
  EXPECT_TRUE(logged("Telemetry: logging to [TEXT]"));

  record(success(2, 40, 7, 125));
  TelemetryCall t = timeout(2, 40, 30);  // not summarised, still written
  telemetry_record_call(&t);
  telemetry_close();
  EXPECT_FALSE(telemetry_is_open());

  // Reopening an existing file appends without a second header.
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  record(refusal(1, 10, 0));
  telemetry_close();

  std::vector<std::string> lines = test_split_lines(test_read_file(csv()));
  // One header and three rows, written across two openings of the same file.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kHeader);
  // 19 commas separate 20 columns; the threading test uses the same count to recognise a whole
  // row.
  EXPECT_EQ(std::count(kHeader.begin(), kHeader.end(), ','), 19);
  // Splits off the two clock columns, which change from run to run, so that the remaining 18 can
  // be compared exactly.
  std::regex row(R"((\d+),(\d+),(.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, row)) << lines[1];
  // The first column is the second one in whole seconds, rounded down: 1999 ms would give 1. Both
  // must therefore come from a single clock reading.
  EXPECT_EQ(std::stoull(m[1]), std::stoull(m[2]) / 1000);
  EXPECT_EQ(m[3], "2712847316,2,40,1,1,7,127.0.0.8:18007,64,3,2000,125,12500,48,250,1,0,0,0");
  ASSERT_TRUE(std::regex_match(lines[2], m, row));
  // The tail reads timeout 2000, round trip 2000, then zeros for server time, reply bytes, status
  // and success, then timed_out 1, cancelled 0 and cause 1.
  EXPECT_EQ(m[3], "2712847316,2,40,1,1,30,127.0.0.31:18030,64,3,2000,2000,0,0,0,0,1,0,1");
  ASSERT_TRUE(std::regex_match(lines[3], m, row));
  EXPECT_EQ(m[3], "2712847316,1,10,1,1,0,127.0.0.1:18000,64,3,2000,30,0,0,0,0,0,0,4");

  struct stat st;
  ASSERT_EQ(stat(csv().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The archive folder already exists although nothing has been archived, so opening creates it.
  ASSERT_EQ(stat(archive_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  uint64_t calls = 0, timed_out = 0;
  telemetry_counts(&calls, &timed_out);
  EXPECT_EQ(calls, 2u);  // node 30 is not summarised
  // Zero although a time-out was recorded: that call was for node 30, and calls for nodes above 24
  // stay out of both counters.
  EXPECT_EQ(timed_out, 0u);
}

TEST_F(TelemetryTest, OpenRefusesBadFoldersAndStaysOffWhenTheFileCannotBeOpened) {
  EXPECT_EQ(telemetry_open(nullptr), 4);
  EXPECT_EQ(telemetry_open(""), 4);
  // The path limit applies to the joined path: 500 characters plus "/kaldu_telemetry.csv" make
  // 520, past the 511 that are allowed.
  EXPECT_EQ(telemetry_open(std::string(500, 'a').c_str()), 4);

  test_write_file(dir_ + "/plain", "x");
  // A regular file stands where the folder should be, so the path is well formed but the open
  // fails: 1 rather than 4.
  EXPECT_EQ(telemetry_open((dir_ + "/plain").c_str()), 1);
  EXPECT_FALSE(telemetry_is_open());
  EXPECT_TRUE(logged("Telemetry: cannot open [TEXT]"));
  record(success(0, 0, 1, 10));  // statistics only
  uint64_t calls = 0;
  // Either output pointer may be null when the caller wants just one number.
  telemetry_counts(&calls, nullptr);
  EXPECT_EQ(calls, 1u);
}

TEST_F(TelemetryTest, RecordingFromManyThreadsKeepsEveryRowWhole) {
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  constexpr int kThreads = 4, kCalls = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread covers five nodes of its own, 0 to 19 in total, so every call is within the
      // summarised range. The 2000 rows of roughly 100 bytes stay far below 1 MiB; an archive in
      // mid-test would move rows out of the file that is counted below.
      for (int i = 0; i < kCalls; ++i) record(success(1, 10, (uint8_t)(t * 5 + i % 5), 10 + i));
    });
  }
  for (auto& th : threads) th.join();
  telemetry_close();

  std::vector<std::string> lines = test_split_lines(test_read_file(csv()));
  ASSERT_EQ(lines.size(), 1u + kThreads * kCalls);
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 19) << lines[i];
  }
  uint64_t calls = 0;
  telemetry_counts(&calls, nullptr);
  EXPECT_EQ(calls, (uint64_t)kThreads * kCalls);
}

// ---- Archiving -----------------------------------------------------------------

// A CSV of exactly `size` bytes: the header and filler rows.
std::string csv_of_size(size_t size) {
  // `size` must be at least the header plus its newline; a smaller value returns just that line,
  // longer than asked.
  std::string text = kHeader + "\n";
  while (text.size() < size) {
    std::string row = "1,1000,1,0,0,1,0,0,,0,0,0,0,0,0,0,1,0,0,0\n";
    // Trims the last row to land exactly on `size`. With 10 bytes left it becomes nine digits and
    // a newline. The loop condition leaves at least one byte here, so the subtraction cannot wrap;
    // a single byte left yields just the newline.
    if (text.size() + row.size() > size) row = std::string(size - text.size() - 1, '9') + "\n";
    text += row;
  }
  return text;
}

TEST_F(TelemetryTest, CsvPastOneMebibyteIsArchivedAsGzipAtTheNextCall) {
  // 1048576 bytes is exactly 1 MiB. The limit is exceeded only by a larger file, so opening must
  // leave this one alone and the next appended row tips it over.
  std::string before = csv_of_size(1048576);  // at the limit, not past it
  test_write_file(csv(), before);
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  EXPECT_TRUE(test_list_dir(archive_dir()).empty());

  record(success(1, 10, 2, 77));
  std::vector<std::string> archives = test_list_dir(archive_dir());
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(std::regex_match(archives[0], std::regex(R"(kaldu_telemetry_\d+_0\.csv\.gz)"))) << archives[0];
  std::string unpacked;
  ASSERT_TRUE(test_gunzip(archive_dir() + "/" + archives[0], &unpacked));
  // The row that crossed the limit belongs to the archive: it is appended first, and the size is
  // checked afterwards.
  ASSERT_GT(unpacked.size(), before.size());
  EXPECT_EQ(unpacked.substr(0, before.size()), before);
  EXPECT_NE(unpacked.find(",1,10,1,1,2,127.0.0.3:18002,"), std::string::npos);
  // Checks the archive with the system's gzip tool as well, independently of the unpacking helper.
  EXPECT_EQ(std::system(("gzip -t '" + archive_dir() + "/" + archives[0] + "'").c_str()), 0);
  EXPECT_TRUE(logged("Telemetry: archived CSV to [TEXT]"));

  // A fresh CSV with its header carries on.
  EXPECT_TRUE(telemetry_is_open());
  record(success(1, 10, 2, 78));
  std::vector<std::string> lines = test_split_lines(test_read_file(csv()));
  // The CSV is read while telemetry still has it open, so a row must have reached the file by the
  // time the record call returns.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kHeader);
}

TEST_F(TelemetryTest, OversizedCsvIsArchivedAtOpen) {
  // One byte past the limit, the smallest size that has to be archived during the open itself.
  test_write_file(csv(), csv_of_size(1048577));
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  EXPECT_EQ(test_list_dir(archive_dir()).size(), 1u);
  EXPECT_EQ(test_read_file(csv()), kHeader + "\n");
}

TEST_F(TelemetryTest, FailedArchiveKeepsTheCsvAndWaitsBeforeTryingAgain) {
  test_write_file(csv(), csv_of_size(1048576));
  ASSERT_EQ(telemetry_open(dir_.c_str()), 0);
  // The archive folder cannot be made: a file sits in its place.
  ASSERT_EQ(rmdir(archive_dir().c_str()), 0);
  test_write_file(archive_dir(), "blocker");

  record(success(1, 10, 2, 77));
  EXPECT_TRUE(logged("Telemetry: archive failed; retaining [TEXT]"));
  EXPECT_TRUE(telemetry_is_open());
  // The file is now past the limit and was kept, row included. Its size is the baseline for
  // showing that later rows are still appended.
  size_t size_after_failure = test_read_file(csv()).size();
  EXPECT_GT(size_after_failure, 1048576u);

  // Even once the folder could be made, the next attempt waits its 60 s.
  ASSERT_EQ(unlink(archive_dir().c_str()), 0);
  record(success(1, 10, 2, 78));
  EXPECT_TRUE(test_list_dir(archive_dir()).empty());
  EXPECT_GT(test_read_file(csv()).size(), size_after_failure);
  // A second failure message would mean that the second call had tried again within the waiting
  // time.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "Telemetry: archive failed; retaining [TEXT]"), 1);
}

// ---- Time-out report --------------------------------------------------------------

std::vector<std::string> report_lines(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  // Once set, the flag stays set, so the title and everything logged after it are returned. Call
  // this before anything else is logged.
  bool in = false;
  for (const std::string& line : log) {
    if (line.find("TIMEOUT HEALTH REPORT") != std::string::npos) in = true;
    if (in) out.push_back(line);
  }
  return out;
}

TEST_F(TelemetryTest, ReportWithoutCallsSaysSo) {
  telemetry_timeout_report();
  // Exactly one record: the report title is not logged either, and telemetry was never opened
  // here, so no opening message precedes it.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "TIMEOUT-REPORT: no KALDU calls recorded this session");
}

TEST_F(TelemetryTest, ReportGivesPercentilesSuggestionsAndWarnings) {
  // Samples arrive unsorted on purpose. Sorted they are 100, 200, 300, giving p50 200 and p99 300,
  // hence a suggestion of 300 x 4 = 1200.
  for (uint32_t ms : {300u, 100u, 200u}) record(success(1, 10, 0, ms));
  // p99 is 60, and 60 x 4 = 240 falls below the floor, so 250 is suggested.
  for (uint32_t ms : {40u, 60u, 50u}) record(success(1, 10, 1, ms));
  // Five refusals against one success of 80 ms: the suggestion is still computed as 320, but the
  // row carries the refusal warning.
  for (int i = 0; i < 5; ++i) record(refusal(1, 10, 2));
  record(success(1, 10, 2, 80));
  for (int i = 0; i < 4; ++i) record(timeout(1, 10, 3));
  // This call does count in the headline: 3 + 3 + 6 + 4 + 1 = 17 observed, while the ALL row shows
  // 16. Its timed_out flag is set as well, yet the time-outs remain 4, so cancellation takes
  // precedence. 4 of 17 gives 23.5%.
  TelemetryCall cancelled = timeout(1, 10, 4);  // counted nowhere in the table
  cancelled.cancelled = 1;
  cancelled.fail_cause = TELEMETRY_CAUSE_CANCELLED;
  telemetry_record_call(&cancelled);

  telemetry_timeout_report();
  std::vector<std::string> r = report_lines(log_);
  std::vector<std::string> expected = {
      "================ TIMEOUT HEALTH REPORT ================",
      "Observed 17 KALDU calls this session, 4 timed out (23.5%). Advisory only: nothing below changes any setting.",
      "cmd     KALDU    n   ok  t/o refu   p50   p95   p99   max  cfg_ms  suggest",
      "1/10      0      3    3    0    0   200   300   300   300    2000     1200",
      "1/10      1      3    3    0    0    50    60    60    60    2000      250",
      "1/10      2      6    1    0    5    80    80    80    80    2000      320  (mostly refusals: do not raise)",
      "1/10      3      4    0    4    0     -     -     -     -    2000  (no successes -- server absent, not slow)",
      "1/10    ALL     16    7    4    5     -     -   300     -    2000     1200  <- command total",
      "suggest = p99 x 4, floor 250 ms, from at most 256 retained samples per server. Advisory only.",
      "=======================================================",
  };
  // Compares the complete report, so column widths and the order of rows are fixed here too. The
  // ALL row suggests 1200, equal to the highest suggestion among its nodes.
  EXPECT_EQ(r, expected);
}

TEST_F(TelemetryTest, ReportFlagsCommandsThatMostlyTimeOutAndCountsUnsummarisedOnes) {
  // Commands 2/40 and 2/50 take two of the 24 table places, and the loop over group 9 below fills
  // the other 22.
  for (int i = 0; i < 10; ++i) record(success(2, 40, (uint8_t)i, 100));
  for (int i = 0; i < 10; ++i) record(timeout(2, 40, (uint8_t)i));
  for (int i = 0; i < 19; ++i) record(timeout(2, 50, (uint8_t)i));
  // 24 distinct commands fill the table; the 25th is only counted.
  for (int code = 0; code < 22; ++code) record(success(9, (uint8_t)code, 0, 10));
  record(success(9, 99, 0, 10));
  record(success(9, 99, 1, 10));

  telemetry_timeout_report();
  std::vector<std::string> r = report_lines(log_);
  auto has = [&](const std::string& line) { return std::find(r.begin(), r.end(), line) != r.end(); };
  EXPECT_TRUE(has("  ** cmd 2/40 timed out on 10 of 20 calls -- check this setting first"));
  // No warning despite every call timing out; the per-node rows are where such a command shows up.
  EXPECT_FALSE(has("  ** cmd 2/50 timed out on 19 of 19 calls -- check this setting first"));
  EXPECT_TRUE(has("  (2 calls from more than 24 distinct commands were not summarised)"));
  // The headline leaves out the two calls of 9/99: 20 + 19 + 22 = 61. The time-outs are 10 + 19 =
  // 29, and 29 of 61 is 47.5%.
  EXPECT_TRUE(
      has("Observed 61 KALDU calls this session, 29 timed out (47.5%). Advisory only: nothing below changes any "
          "setting."));
  bool any_99 = false;
  // rfind with position 0 tests whether the line starts with "9/99".
  for (const std::string& line : r) any_99 = any_99 || line.rfind("9/99", 0) == 0;
  EXPECT_FALSE(any_99);

  telemetry_reset_stats();
  // Starting from 1 shows that the zeros below were really written by the call.
  uint64_t calls = 1, timed_out = 1;
  telemetry_counts(&calls, &timed_out);
  EXPECT_EQ(calls, 0u);
  EXPECT_EQ(timed_out, 0u);
}

TEST_F(TelemetryTest, ReservoirKeepsARepresentativeSampleOfManySuccesses) {
  // Values rise steadily, so keeping just the first 256 would put the median near 128, and keeping
  // just the last 256 would put it near 3870. Both miss the window checked below.
  for (uint32_t ms = 1; ms <= 4000; ++ms) record(success(1, 11, 5, ms));
  telemetry_timeout_report();
  std::vector<std::string> r = report_lines(log_);
  ASSERT_GE(r.size(), 4u);
  unsigned group, code, p50, p95, p99, max, cfg, suggest;
  int node;
  unsigned long long n, ok, to, refu;
  // Title, headline and column names come first, so index 3 is the row of node 5. All 13 fields
  // parse as numbers because a node with successes has no "-" entries.
  ASSERT_EQ(std::sscanf(r[3].c_str(), "%u/%u %d %llu %llu %llu %llu %u %u %u %u %u %u", &group, &code, &node, &n, &ok,
                        &to, &refu, &p50, &p95, &p99, &max, &cfg, &suggest),
            13)
      << r[3];
  EXPECT_EQ(n, 4000u);
  // The maximum must be exact although only 256 of the 4000 values are retained, so it cannot be
  // taken from the samples.
  EXPECT_EQ(max, 4000u);
  // A uniform sample of 256 out of 1..4000: far from the first 256 values.
  EXPECT_GT(p50, 1400u);
  EXPECT_LT(p50, 2600u);
  EXPECT_GT(p95, 3400u);
  // The floor plays no part here, since p99 is at least p95 and that is above 3400.
  EXPECT_EQ(suggest, p99 * 4);
}

// ---- Diagnostic writers ---------------------------------------------------------------

std::string capture(void (*write)(FILE*, const void*), const void* arg) {
  // The writer is a plain function pointer, so the lambdas passed in cannot capture anything; data
  // travels through `arg`, and sizes and titles are written out in each lambda.
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  write(stream, arg);
  // open_memstream guarantees buffer and size only after a flush or close, so the stream is closed
  // before they are read. The buffer then belongs to the caller and is freed once copied.
  std::fclose(stream);
  std::string out(buffer, size);
  std::free(buffer);
  return out;
}

TEST(TelemetryDump, HexTableShowsAtMostTwoRowsOfSixteen) {
  std::vector<uint8_t> data(100);
  // Values start at 60, the character '<', so both shown rows are printable: the second starts at
  // 60 + 16 = 76, hex 4C, 'L'.
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i + 60);
  std::string out = capture(
      [](FILE* s, const void* d) { log_hexdump_to(s, d, 100, "KALDU  3 FAILED (status  34) - Request header"); },
      data.data());
  EXPECT_EQ(out,
            "\n  KALDU  3 FAILED (status  34) - Request header (100 bytes, showing first 32):\n"
            "  +--------------------------------------------------+------------------+\n"
            "  | Offset  Hex Values                              | ASCII            |\n"
            "  +--------------------------------------------------+------------------+\n"
            "  | 0000    3C 3D 3E 3F 40 41 42 43  44 45 46 47 48 49 4A 4B | <=>?@ABCDEFGHIJK |\n"
            "  | 0010    4C 4D 4E 4F 50 51 52 53  54 55 56 57 58 59 5A 5B | LMNOPQRSTUVWXYZ[ |\n"
            "  +--------------------------------------------------+------------------+\n"
            "\n");

  // Mixes printable bytes with 0x00, 0x7F and 0xFF, which must appear as dots. The short row is
  // padded so the character column stays aligned, and the title has no "showing first" part
  // because nothing is cut.
  const uint8_t short_data[5] = {0x00, 'O', 'k', 0x7F, 0xFF};
  out = capture([](FILE* s, const void* d) { log_hexdump_to(s, d, 5, nullptr); }, short_data);
  EXPECT_EQ(out,
            "\n  Data (5 bytes):\n"
            "  +--------------------------------------------------+------------------+\n"
            "  | Offset  Hex Values                              | ASCII            |\n"
            "  +--------------------------------------------------+------------------+\n"
            "  | 0000    00 4F 6B 7F FF                                   | .Ok..            |\n"
            "  +--------------------------------------------------+------------------+\n"
            "\n");

  // Size zero still prints the frame, with no rows inside.
  out = capture([](FILE* s, const void* d) { log_hexdump_to(s, d, 0, "Empty"); }, short_data);
  EXPECT_EQ(out,
            "\n  Empty (0 bytes):\n"
            "  +--------------------------------------------------+------------------+\n"
            "  | Offset  Hex Values                              | ASCII            |\n"
            "  +--------------------------------------------------+------------------+\n"
            "  +--------------------------------------------------+------------------+\n"
            "\n");
}

TEST(TelemetryDump, JsonBodyIsReindentedWithStringsUntouched) {
  // The first string holds a comma, braces, a colon and escaped quotes, none of which may trigger
  // a line break. It ends in an escaped backslash, so the quote after it closes the string;
  // treating that quote as escaped would swallow the rest of the text. Spaces outside strings are
  // dropped, and the empty object still gets an indented blank line.
  const char* body = R"( {"name" : "a, {b}: \"c\" \\", "list":[1, 2,{"x":null}],"e":{}} )";
  std::string out = capture([](FILE* s, const void* d) { log_json_body_to(s, (const char*)d); }, body);
  EXPECT_EQ(out,
            "  JSON Body:\n"
            "  {\n"
            "    \"name\": \"a, {b}: \\\"c\\\" \\\\\",\n"
            "    \"list\": [\n"
            "      1,\n"
            "      2,\n"
            "      {\n"
            "        \"x\": null\n"
            "      }\n"
            "    ],\n"
            "    \"e\": {\n"
            "      \n"
            "    }\n"
            "  }\n");
}

// ---- gzip -------------------------------------------------------------------------------

TEST(TelemetryGzip, OutputIsValidGzipForEmptySmallAndMultiBlockInputs) {
  TestDir tmp("telemetry_test");
  const std::string dir = tmp.path();
  std::string random_bytes(100000, '\0');
  uint32_t x = 12345;
  for (char& c : random_bytes) {
    // A linear congruential generator with a fixed seed gives the same bytes in every run. The top
    // byte is used because the low bits of such a generator repeat after short periods.
    x = x * 1103515245u + 12345u;
    c = (char)(x >> 24);
  }
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"small", "timestamp,call\n1,2\n"},
      {"exactly two blocks", std::string(65536, 'z')},
      {"incompressible", random_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string src = dir + "/" + c.name;
    std::string dst = src + ".gz";
    test_write_file(src, c.content);
    ASSERT_EQ(chmod(src.c_str(), 0644), 0);  // a readable source: the archive is private all the same
    ASSERT_TRUE(gzip_file(src.c_str(), dst.c_str()));
    std::string raw = test_read_file(dst);
    // A gzip member has a 10-byte header and an 8-byte trailer, so even an empty input gives at
    // least 18 bytes.
    ASSERT_GE(raw.size(), 18u);
    // The explicit length is needed because the header contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(raw.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\xFF", 10));
    std::string unpacked;
    ASSERT_TRUE(test_gunzip(dst, &unpacked));
    EXPECT_EQ(unpacked, c.content);
    // The quotes keep the path as one shell argument, since some case names contain spaces.
    EXPECT_EQ(std::system(("gzip -t '" + dst + "'").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(dst.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(TelemetryGzip, FailuresLeaveNoTargetAndNeverReplaceOne) {
  TestDir tmp("telemetry_test");
  const std::string dir = tmp.path();
  EXPECT_FALSE(gzip_file((dir + "/missing").c_str(), (dir + "/out.gz").c_str()));
  // Opening the target for reading serves as the existence test.
  EXPECT_FALSE(std::ifstream(dir + "/out.gz").good());

  test_write_file(dir + "/src", "data");
  test_write_file(dir + "/taken.gz", "earlier archive");
  EXPECT_FALSE(gzip_file((dir + "/src").c_str(), (dir + "/taken.gz").c_str()));
  EXPECT_EQ(test_read_file(dir + "/taken.gz"), "earlier archive");

  // A source that cannot be read (a folder) removes the half-made target.
  EXPECT_FALSE(gzip_file(dir.c_str(), (dir + "/folder.gz").c_str()));
  EXPECT_FALSE(std::ifstream(dir + "/folder.gz").good());
  EXPECT_FALSE(gzip_file(nullptr, (dir + "/x.gz").c_str()));
}

}  // namespace
