/*
 * Runs the report and upload-timing functions against a real log file and compares the text they
 * leave there. The fixture opens a fresh log, a test calls the functions, and finish() closes the
 * file and returns its contents with bracketed time stamps made constant. Most expectations are
 * the complete log text, so they also prove that calls meant to write nothing stayed silent.
 * Threshold, timing depth and disk count are shared state of the process or thread, which is why
 * the order of calls inside a test matters. The last test needs no logger and checks the counting
 * read and the throughput arithmetic.
 */
#include "core/log_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "testing/fs_test_support.h"
#include "testing/text_test_support.h"

// Each test runs in its own process (ctest): the logger and the thread's
// upload timing start fresh.

namespace {

class LogReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    log_init();
    // A failed open would send the lines to standard output and leave nothing to compare, so the
    // test stops here.
    ASSERT_TRUE(log_open_file(log_path().c_str()));
  }
  void TearDown() override { log_shutdown(); }

  std::string log_path() const { return dir_ + "/main.log"; }
  // Closes the log and answers its text with local time stamps as "[T]".
  std::string finish() {
    // Closing comes first so that buffered lines are in the file before it is read. A test that
    // wants to log more after this has to open the log again.
    log_open_file(nullptr);
    // Matches stamps in square brackets only; the "Time:" stamp of the task report stays and needs
    // its own pattern.
    return std::regex_replace(test_read_file(log_path()), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])"), "[T]");
  }

  TestDir tmp_{"log_report_test"};
  std::string dir_;
};

// ---- Command summary ---------------------------------------------------------

TEST_F(LogReportTest, CommandSummaryAtInfoMasksTitleAndRefusalList) {
  // 23 passes, node 5 refuses with status 34, node 9 times out.
  uint32_t times[25];
  uint8_t answered[25], timed_out[25] = {}, statuses[25];
  for (int i = 0; i < 25; ++i) {
    times[i] = 300 + i;
    answered[i] = 1;
    statuses[i] = 250;
  }
  statuses[5] = 34;
  // Unanswered and flagged, so node 9 must count once, as a timeout, and not also as an error.
  answered[9] = 0;
  timed_out[9] = 1;
  statuses[9] = 0;

  log_command_summary("Detect", times, answered, timed_out, nullptr, statuses, 25, 1840);
  // 25 nodes less one refusal and one timeout leave 23 passes. The second "[TEXT]" is the argument
  // for ", ...": it is empty with a single refusal, but the logger masks an empty string as well.
  // At INFO no node lines, chart or box follow.
  EXPECT_EQ(finish(),
            "[INFO/CMD  ] [TEXT]: 23/25 pass, 1 rejected, 0 errors, 1 timeouts (1840 ms)\n"
            "[INFO/CMD  ] [TEXT]: rejected by [TEXT][TEXT]\n");
}

TEST_F(LogReportTest, CommandSummaryClassifiesOnlyConsideredNodes) {
  uint32_t times[6] = {10, 20, 30, 40, 50, 60};
  uint8_t answered[6] = {1, 1, 0, 1, 1, 0};
  uint8_t statuses[6] = {0, 12, 0, 242, 241, 0};  // status 12 counts as a timeout
  // Of the four nodes left in, node 0 passes with status 0, node 1 is a timeout by its status
  // although it answered, node 2 gave no answer and is an error, and node 3 is refused with 242.
  // Nodes 4 and 5 must not be counted.
  uint8_t considered[6] = {1, 1, 1, 1, 0, 0};
  uint8_t none[6] = {};

  log_command_summary("Pown", times, answered, nullptr, considered, statuses, 6, 70);
  log_command_summary("Pown", times, answered, nullptr, none, statuses, 6, 70);  // nothing considered
  // From here on a missing title, a missing answer array and a count of 0 must each end the call
  // without a line.
  log_command_summary(nullptr, times, answered, nullptr, nullptr, statuses, 6, 70);
  log_command_summary("Pown", times, nullptr, nullptr, nullptr, statuses, 6, 70);
  log_command_summary("Pown", times, answered, nullptr, nullptr, statuses, 0, 70);
  EXPECT_EQ(finish(),
            "[INFO/CMD  ] [TEXT]: 1/4 pass, 1 rejected, 1 errors, 1 timeouts (70 ms)\n"
            "[INFO/CMD  ] [TEXT]: rejected by [TEXT][TEXT]\n");
}

TEST_F(LogReportTest, CommandSummaryAtDebugAddsNodeLinesChartAndBox) {
  log_set_level(LOG_DEBUG);
  // Chosen so the bars can be checked by hand: the scale is 900, so 100 ms gives 5 characters, 200
  // ms gives 11 and 900 ms the full 50. The average is 1300 / 4 = 325, and 900 lies above the
  // limit of 650.
  uint32_t times[5] = {100, 200, 100, 900, 0};
  uint8_t answered[5] = {1, 1, 1, 1, 0};
  uint8_t timed_out[5] = {0, 0, 0, 0, 1};
  // 250 and 241 both count as success and 34 as a refusal. Node 2 therefore appears under Errors
  // in the box, yet its time is valid in the chart, which makes 4/5 there. Node 4 has a time of 0,
  // so the chart prints the elapsed 1840 ms for it.
  uint8_t statuses[5] = {250, 250, 34, 241, 0};
  log_command_summary("Detect", times, answered, timed_out, nullptr, statuses, 5, 1840);

  const std::string frame = "  +---------------------------------------------------------------------+\n";
  const std::string edge = "+----------------------------------------------------------------------+\n";
  std::string expected =
      "[INFO/CMD  ] [TEXT]: 3/5 pass, 1 rejected, 0 errors, 1 timeouts (1840 ms)\n"
      "[INFO/CMD  ] [TEXT]: rejected by [TEXT][TEXT]\n"
      "[DEBUG/CMD  ] [TEXT]: KALDU  0 status=250 (0xFA, [TEXT]) 100 ms\n"
      "[DEBUG/CMD  ] [TEXT]: KALDU  1 status=250 (0xFA, [TEXT]) 200 ms\n"
      "[DEBUG/CMD  ] [TEXT]: KALDU  2 status= 34 (0x22, [TEXT]) 100 ms\n"
      "[DEBUG/CMD  ] [TEXT]: KALDU  3 status=241 (0xF1, [TEXT]) 900 ms\n"
      "[DEBUG/CMD  ] [TEXT]: KALDU  4 status=  0 (0x00, [TEXT]) 0 ms FAILED\n"
      "\n"
      "[T] Detect Server Response Times (ms)\n" +
      frame + "  | S00 " + std::string(5, '#') + " 100 ms\n" + "  | S01 " + std::string(11, '#') + " 200 ms\n" +
      "  | S02 " + std::string(5, '#') + " 100 ms\n" + "  | S03 " + std::string(50, '!') + " 900 ms (OUTLIER)\n" +
      "  | S04 [TIMEOUT/ERROR] 1840 ms\n" + frame +
      "  Min: 100 ms  |  Max: 900 ms  |  Avg: 325 ms  |  Valid: 4/5  |  Total: 1840 ms\n"
      "\n"
      "\n" +
      edge + "|                        Server Response Summary                       |\n" + edge +
      "| Ready:                                                              3 |\n"
      "| Errors:                                                             1 |\n"
      "| Timeouts/No Reply:                                                  1 |\n" +
      edge + "| Total Servers:                                                      5 |\n" + edge + "\n";
  // The whole text is compared, which also fixes the order: summary, refusals, node lines, chart,
  // box.
  EXPECT_EQ(finish(), expected);
}

TEST_F(LogReportTest, ResponseTimesChartOnlyAtDebugAndWithoutValidAnswers) {
  uint32_t times[3] = {0, 0, 0};
  uint8_t answered[3] = {0, 0, 0};
  log_response_times("Echo", times, answered, nullptr, 3, 5000, 5000);  // INFO: nothing
  log_set_level(LOG_DEBUG);
  // All three nodes failed, so one sentence replaces the chart and no average is computed.
  log_response_times("Echo", times, answered, nullptr, 3, 5000, 5000);
  times[1] = 40;
  answered[1] = 1;
  // Leaves node 1 alone in the chart, which makes the count 1/1 and not 1/3. The null title in the
  // next call must drop the name from the heading.
  uint8_t considered[3] = {0, 1, 0};
  log_response_times(nullptr, times, answered, considered, 3, 5000, 40);
  EXPECT_EQ(finish(),
            "\n[T] No valid responses for timing chart (3 attempted)\n"
            "\n[T] Server Response Times (ms)\n"
            "  +---------------------------------------------------------------------+\n"
            "  | S01 " +
                std::string(20, '#') +
                " 40 ms\n"  // scale is at least 100 ms
                "  +---------------------------------------------------------------------+\n"
                "  Min: 40 ms  |  Max: 40 ms  |  Avg: 40 ms  |  Valid: 1/1  |  Total: 40 ms\n"
                "\n");
}

// ---- Separators, banners, task report ----------------------------------------------

TEST_F(LogReportTest, SeparatorAndBanner) {
  log_separator();
  log_banner("Desktop core started");
  // A null title keeps the frame and leaves a line holding just the two spaces of indentation.
  log_banner(nullptr);
  std::string eq(80, '=');
  EXPECT_EQ(finish(), eq + "\n\n" + eq + "\n  Desktop core started\n" + eq + "\n\n" + eq + "\n  \n" + eq + "\n");
}

// Builds 25 nodes with 18 successes, five error replies, one timeout and one node without an
// answer, which together reach each branch of the per-node output.
LogTaskReport sample_task() {
  // Static because the task keeps bare pointers to these bytes, which must stay valid after the
  // function returns.
  static const uint8_t request[32] = {0x01, 0x02, 0x03};
  static const uint8_t response[32] = {0xAA, 0xBB};
  // Zeroing the struct leaves `timed_out` at 0 for the nodes that are not changed below.
  LogTaskReport task{};
  task.name = "Detect";
  task.id = "T-42";
  task.encrypted = 1;
  task.udp = 0;
  task.parallel = 1;
  task.timeout_ms = 5000;
  task.duration_ms = 1234;
  task.node_count = 25;
  for (int i = 0; i < 25; ++i) {
    LogTaskNode& n = task.nodes[i];
    n.response_ms = 100 + i;
    n.answered = 1;
    n.status = 250;
    n.request_header = request;
    n.request_header_length = sizeof request;
    n.response_header = response;
    n.response_header_length = sizeof response;
  }
  // Errors with statuses 34, 34, 16, 37, 40: dumps for 34, 16 and 37 only.
  const int error_nodes[] = {2, 4, 6, 8, 10};
  const uint8_t error_statuses[] = {34, 34, 16, 37, 40};
  for (int k = 0; k < 5; ++k) task.nodes[error_nodes[k]].status = error_statuses[k];
  // Status 37 is the third and last one dumped, so the report must show its request followed by
  // the "no response received" line.
  task.nodes[8].response_header = nullptr;  // no response bytes for status 37
  task.nodes[12].answered = 0;
  task.nodes[12].timed_out = 1;
  // Its status field still holds 250; being unanswered must be enough to make it an error. It
  // follows the three dumped statuses, so it gets no dump.
  task.nodes[13].answered = 0;  // network error
  return task;
}

TEST_F(LogReportTest, TaskBannerWhenForcedOrAtDebug) {
  LogTaskReport task = sample_task();
  log_task_banner(&task, false);  // INFO and not forced: nothing
  log_task_banner(nullptr, true);
  // Closes the log, so the forced report below needs a new open.
  EXPECT_EQ(finish(), "");

  // Opening the same path moves the existing log away first, so the next finish() returns the
  // forced report alone.
  ASSERT_TRUE(log_open_file(log_path().c_str()));
  log_task_banner(&task, true);
  std::string out = finish();
  // Counts occurrences by searching again one character after each hit.
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) ++n;
    return n;
  };
  // This stamp is not in brackets and finish() left it as it was, so the digits are matched by
  // shape.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(TASK: Detect Request\nID: T-42 \| Time: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n)")));
  // The figures follow from sample_task: 25 nodes less five error replies, one timeout and one
  // silent node make 18 ready, and the five replies plus the silent node make 6 errors. Node 12
  // shows 112 ms because times are 100 plus the index.
  EXPECT_TRUE(test_text_has(
      out, {"    * Encryption: AES-128-CTR\n    * Transport: TCP\n    * Mode: Parallel\n"
            "    * Timeout: 5000 ms\n",
            "  | K02 [ERROR] status= 34 (0x22, ", "  | K12 [TIMEOUT] 112 ms\n", "  | K13 [NETWORK ERROR]\n",
            "|                        KALDU Response Summary                        |\n",
            "| Ready:                                                             18 |\n",
            "| Errors:                                                             6 |\n",
            "| Total KALDUs:                                                      25 |\n",
            "  [KALDU  0] OK status=250 (0xFA) 100 ms\n", "  [KALDU 12] TIMEOUT 112 ms\n"}));
  // Three distinct statuses are dumped, so there are three request headers; two have response
  // bytes and the third has the sentence checked below.
  EXPECT_EQ(count("REQUEST HEADER (32 bytes)"), 3u);
  EXPECT_EQ(count("RESPONSE HEADER (32 bytes)"), 2u);
  EXPECT_EQ(count("  RESPONSE: (no response received)\n\n"), 1u);
  // 18 of 25 is 72.0 percent. Nodes 0 and 24 succeeded, so they set the minimum of 100 and the
  // maximum of 124.
  EXPECT_TRUE(test_text_has(out, {"  Results: 18/25 ready (72.0%)  |  Consensus: Yes\n  Duration: 1.234 s\n",
                                  "  Min: 100 ms  |  Max: 124 ms  |  Avg: "}));
}

TEST_F(LogReportTest, HexDumpGoesToTheLogAndTheDebugFormOnlyAtDebug) {
  // One printable byte and three that are not, so the character column must read "K...".
  const uint8_t header[4] = {'K', 0x00, 0x06, 0xFF};
  log_hexdump(header, 0, "empty");
  log_hexdump(nullptr, 4, "missing");
  log_hexdump_debug(header, sizeof header, "debug only");
  log_hexdump(header, sizeof header, "Request header");
  // Lowers the threshold for this thread alone; the debug form has to follow the override although
  // the global level is still INFO.
  log_set_thread_level(LOG_DEBUG);
  log_hexdump_debug(header, sizeof header, "now at debug");
  std::string out = finish();
  EXPECT_TRUE(test_text_lacks(out, {"empty", "missing", "debug only"}));
  EXPECT_TRUE(test_text_has(out, {"\n  Request header (4 bytes):\n", "  | 0000    4B 00 06 FF ",
                                  "| K...             |\n", "\n  now at debug (4 bytes):\n"}));
}

// ---- HTTP lines ------------------------------------------------------------------

TEST_F(LogReportTest, HttpLinesNeverCarryPathsQueriesOrBodies) {
  log_http_request("GET", "/service/kaldu_servers", "token=abc123");
  // Null method and path take their defaults, which are masked like real values; the empty query
  // must leave no question mark.
  log_http_request(nullptr, nullptr, "");
  log_http_response(404, nullptr, 0);
  std::string small = R"({"session":"secret-token-1","ok":true})";
  log_http_response(200, small.c_str(), small.size());
  // 600 bytes is above the 512-byte limit for a whole body at INFO, so this takes the
  // "[TRUNCATED]" line, while the small body above takes the "JSON Body" line that becomes
  // "[CONTENT]".
  std::string large(600, 'q');
  log_http_response(200, large.c_str(), large.size());
  std::string out = finish();
  EXPECT_EQ(out,
            "[INFO/HTTP ] HttpRequest: [TEXT] [TEXT] ?[TEXT]\n"
            "[INFO/HTTP ] HttpRequest: [TEXT] [TEXT]\n"
            "[INFO/HTTP ] HttpResponse: status=404 (empty)\n"
            "[INFO/HTTP ] HttpResponse: status=200\n"
            "[INFO/HTTP ] [CONTENT]\n"
            "[INFO/HTTP ] HttpResponse: status=200\n"
            "[INFO/HTTP ] [TRUNCATED] [TEXT]...\n");
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

TEST_F(LogReportTest, HttpBodyAtDebugReportsTheCapButNotTheContent) {
  // Must be set before the first body logged at DEBUG, because the cap is read once and then kept
  // for the life of the process.
  setenv("VIVURODA_DEBUG_MAX_BODY", "8", 1);
  log_set_level(LOG_DEBUG);
  std::string body = R"({"k":"secret-value"})";
  log_http_response(201, body.c_str(), body.size());
  // The same text with a stated size equal to the cap: only a larger size adds the truncation
  // line, so this call must end after "[CONTENT]".
  log_http_response(201, body.c_str(), 8);
  EXPECT_EQ(finish(),
            "[INFO/HTTP ] HttpResponse: status=201\n"
            "[INFO/HTTP ] [CONTENT]\n"
            "[INFO/HTTP ] [... TRUNCATED 8 of 20 bytes, cap=8 ...]\n"
            "[INFO/HTTP ] HttpResponse: status=201\n"
            "[INFO/HTTP ] [CONTENT]\n");
}

// ---- Upload timing ---------------------------------------------------------------

TEST_F(LogReportTest, NestedUploadTimingWritesOneSummaryWithPhasesAndDiskReads) {
  std::string file = dir_ + "/attachment.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(300000, 'a');
  }
  upload_timing_add_phase(UPLOAD_PHASE_SNAPSHOT, 999);  // outside timing: ignored
  upload_timing_end("none", 0);                         // depth 0: nothing
  // Raises the thread's count to 5 before timing starts; begin notes that value, so the summary
  // must leave it out.
  upload_timing_add_disk_bytes(5);                      // before the start: not in the summary

  upload_timing_begin();
  upload_timing_add_phase(UPLOAD_PHASE_SNAPSHOT, 3);
  upload_timing_begin();
  upload_timing_add_phase(UPLOAD_PHASE_COMPRESSION, 10);
  upload_timing_add_phase(UPLOAD_PHASE_COMPRESSION, 5);
  upload_timing_add_phase(UPLOAD_PHASE_TELL, 7);
  // 5 equals UPLOAD_PHASE_COUNT, the first index past the array. Neither this nor -1 may change a
  // phase.
  upload_timing_add_phase(5, 1000);  // unknown phase
  upload_timing_add_phase(-1, 1000);
  uint8_t digest[32];
  uint64_t size = 0;
  // Hashing the file must add its 300000 bytes to this thread's count without an explicit call
  // from the test.
  ASSERT_EQ(sha256_file(file.c_str(), digest, &size), 0);
  EXPECT_EQ(size, 300000u);
  // Another thread's reads are its own.
  std::thread([&] {
    uint8_t d[32];
    sha256_file(file.c_str(), d, nullptr);
    // The new thread's count started at 0, so it holds exactly its own read. The total checked
    // after the outer end shows that these bytes did not reach the main thread.
    EXPECT_EQ(upload_timing_disk_bytes(), 300000u);
  }).join();
  upload_timing_end("inner", 1);  // not the outermost: nothing yet
  // The inner end left the timing running, so phases added now still belong to the summary.
  upload_timing_add_phase(UPLOAD_PHASE_FILES_WALL, 20);
  upload_timing_add_phase(UPLOAD_PHASE_PREPARATION, 2);
  upload_timing_add_disk_bytes(100);
  upload_timing_end("outer", 0);
  // 5 before the start, 300000 hashed and 100 added by hand; ending the timing does not reset the
  // count. The summary shows 300100, which is this total less the first 5.
  EXPECT_EQ(upload_timing_disk_bytes(), 300105u);

  std::string out = finish();
  // The total time depends on the clock and is matched as digits; the phases are exact sums, such
  // as 10 + 5 = 15 for compression.
  std::regex line(R"(\[INFO/CMD  \] Ombrix upload timing summary task=\[TEXT\] result=0 total_ms=\d+ snapshot_ms=3 )"
                  R"(compression_ms=15 preparation_ms=2 files_wall_ms=20 tell_ms=7 coordinator_disk_read_bytes=300100 )"
                  R"(\(phase times overlap; per-server upload/commit and reads logged separately\)\n)");
  // regex_match must cover the entire log, so this also proves that the ends named "none" and
  // "inner" wrote nothing.
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(LogReportUpload, FreadCountsBytesAndThroughputIsDecimalMegabytes) {
  TestDir tmp("log_report_test");
  const std::string dir = tmp.path();
  std::string file = dir + "/data";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(1000, 'x');
  }
  FILE* f = std::fopen(file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[300];
  // Comparing with the count before the reads keeps the check independent of what the thread read
  // earlier.
  uint64_t before = upload_timing_disk_bytes();
  // Three items of 100 bytes: the answer is 3, but the count must rise by 300. With the later
  // reads of 300, 300 and 100 this makes the 1000 checked below.
  EXPECT_EQ(upload_timing_fread(buf, 100, 3, f), 3u);
  EXPECT_EQ(upload_timing_fread(buf, 1, sizeof buf, f), 300u);
  EXPECT_EQ(upload_timing_fread(buf, 1, sizeof buf, f), 300u);
  EXPECT_EQ(upload_timing_fread(buf, 1, sizeof buf, f), 100u);  // short read at the end
  std::fclose(f);
  EXPECT_EQ(upload_timing_disk_bytes() - before, 1000u);

  EXPECT_DOUBLE_EQ(throughput_mb_per_s(10000000, 1000), 10.0);
  EXPECT_DOUBLE_EQ(throughput_mb_per_s(1500000, 500), 3.0);
  // A duration of 0 must give 0 rather than an infinite rate.
  EXPECT_DOUBLE_EQ(throughput_mb_per_s(123, 0), 0.0);
}

}  // namespace
