// Fixed-layout log reports and the per-thread upload timing.
#include "core/log_report.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/coin_record.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/telemetry.h"
#include "core/wire_codec.h"

namespace {

constexpr uint8_t kStatusTimeout = 12;  // node status byte that means the node timed out
constexpr int kMaxListedRefusals = 6;   // refusing nodes named in the summary
constexpr size_t kRefusalListSize = 256;
constexpr int kBarWidth = 50;  // chart bar at the slowest time
// Floor of the chart scale, so that quick commands draw short bars: with a slowest time of 40 ms
// the bar is 40 x 50 / 100 = 20 characters, not the full 50. It also keeps the divisor in
// write_bar above zero when the slowest time is 0.
constexpr uint32_t kMinChartScaleMs = 100;
constexpr int kDumpedErrorStatuses = 3;  // task report: distinct error statuses dumped
constexpr size_t kInfoBodyLimit = 512;   // body size logged whole at INFO
constexpr size_t kDefaultDebugBodyCap = 16384;
constexpr char kDebugBodyCapEnv[] = "VIVURODA_DEBUG_MAX_BODY";

constexpr char kChartFrame[] = "  +---------------------------------------------------------------------+\n";
constexpr char kBoxEdge[] = "+----------------------------------------------------------------------+\n";
constexpr char kSeparator[] =
    "================================================================================\n";  // 80 '='

// Text printed straight to the stream does not pass the threshold test of log_write, so the charts
// and reports have to ask here before they print.
bool debug_enabled() { return log_get_level() <= LOG_DEBUG; }

// "%Y-%m-%d %H:%M:%S" local time of `wall_ms` (now when 0).
void local_stamp(char out[32], int64_t wall_ms) {
  // Integer division drops the milliseconds. Because 0 selects the current time, the epoch itself
  // cannot be printed.
  time_t t = (time_t)((wall_ms ? wall_ms : platform_wall_ms()) / 1000);
  struct tm local;
  // strftime answers 0 when the text does not fit and then leaves the buffer contents unspecified,
  // so that case needs the placeholder as much as a failed conversion does. The placeholder has
  // the same 19-character shape as a real stamp.
  if (!platform_localtime(&t, &local) || std::strftime(out, 32, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    str_copy_trunc(out, "0000-00-00 00:00:00", 32);
  }
}

// A bar of time x 50 / scale characters (1..50): '!' above the outlier
// limit, else '#'.
void write_bar(FILE* s, uint32_t ms, uint32_t scale, uint32_t outlier_limit) {
  // The 64-bit product keeps ms x 50 from wrapping for times above about 85 million ms. Example:
  // 200 ms at scale 900 gives 10000 / 900 = 11 characters.
  uint64_t length = (uint64_t)ms * kBarWidth / scale;
  // A time that rounds down to nothing still gets one character, so an answered node is visible in
  // the chart.
  if (length < 1) length = 1;
  if (length > (uint64_t)kBarWidth) length = kBarWidth;
  char c = ms > outlier_limit ? '!' : '#';
  for (uint64_t i = 0; i < length; ++i) std::fputc(c, s);
  std::fprintf(s, " %u ms", ms);
  if (ms > outlier_limit) std::fputs(" (OUTLIER)", s);
  std::fputc('\n', s);
}

// The summary box with a title row (70 columns between the bars).
void write_box(FILE* s, const char* title_row, int ready, int errors, int timeouts, const char* total_label,
               int total) {
  std::fputc('\n', s);
  std::fputs(kBoxEdge, s);
  std::fputs(title_row, s);
  std::fputs(kBoxEdge, s);
  std::fprintf(s, "| %-30s %38d |\n", "Ready:", ready);
  std::fprintf(s, "| %-30s %38d |\n", "Errors:", errors);
  std::fprintf(s, "| %-30s %38d |\n", "Timeouts/No Reply:", timeouts);
  std::fputs(kBoxEdge, s);
  std::fprintf(s, "| %-30s %38d |\n", total_label, total);
  std::fputs(kBoxEdge, s);
  std::fputc('\n', s);
}

// The environment is read once, on the first call in the process; later changes to the variable
// have no effect. Text without a leading number and values below 1 give the default of 16384,
// while trailing text is ignored, so "8k" means 8.
size_t debug_body_cap() {
  static const size_t cap = [] {
    const char* text = std::getenv(kDebugBodyCapEnv);
    if (!text) return kDefaultDebugBodyCap;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    return (end == text || value < 1) ? kDefaultDebugBodyCap : (size_t)value;
  }();
  return cap;
}

// ---- Upload timing state (per thread) ---------------------------------------

struct UploadTiming {
  // Number of begins still open on this thread; 0 means timing is not running and added phases are
  // dropped.
  int depth;
  int64_t start_ms;
  // Value of t_disk_bytes at the outermost begin; the summary reports the difference from it.
  uint64_t disk_at_start;
  uint64_t phase_ms[UPLOAD_PHASE_COUNT];
};
// One per thread, so uploads on different threads need no lock and do not mix. Phase times added
// on a helper thread do not reach the thread that called begin.
thread_local UploadTiming t_upload{};
// Kept outside UploadTiming because begin resets that struct, while this count has to keep growing
// for differences taken from it to hold.
thread_local uint64_t t_disk_bytes = 0;

}  // namespace

// ---- Command reports ----------------------------------------------------------

void log_command_summary(const char* title, const uint32_t* times_ms, const uint8_t* answered, const uint8_t* timed_out,
                         const uint8_t* considered, const uint8_t* statuses, int count, uint32_t elapsed_ms) {
  // The two optional arrays are tested where they are used; the arrays named here are required,
  // and a call without one of them, without a title or with no nodes writes nothing.
  if (!title || !times_ms || !answered || !statuses || count < 1) return;

  int considered_count = 0, passes = 0, refusals = 0, errors = 0, timeouts = 0;
  char refusal_list[kRefusalListSize] = "";
  int listed = 0;
  for (int i = 0; i < count; ++i) {
    if (considered && !considered[i]) continue;
    ++considered_count;
    // Tested before `answered`, so a node that answered with status 12 counts as a timeout and not
    // as a refusal.
    if ((timed_out && timed_out[i]) || statuses[i] == kStatusTimeout) {
      ++timeouts;
    } else if (answered[i]) {
      if (kaldu_status_is_success(statuses[i])) {
        ++passes;
      } else {
        ++refusals;
        // Refusals past the sixth are counted but not listed; the summary then ends its list with
        // ", ...".
        if (listed < kMaxListedRefusals) {
          char item[96];
          std::snprintf(item, sizeof item, "%sKALDU %d status %d (%s)", listed ? ", " : "", i, statuses[i],
                        kaldu_status_name(statuses[i]));
          str_append_trunc(refusal_list, item, sizeof refusal_list);
          ++listed;
        }
      }
    } else {
      ++errors;
    }
  }
  // A mask that selects no node writes nothing, instead of a "0/0 pass" line. Without a mask
  // considered_count equals count, which is at least 1.
  if (considered && considered_count == 0) return;

  // Held across all the lines below, so records of other threads cannot land between the summary,
  // the node lines and the chart.
  log_report_begin();
  log_info(LOG_CMD, "%s: %d/%d pass, %d rejected, %d errors, %d timeouts (%u ms)", title, passes, considered_count,
           refusals, errors, timeouts, elapsed_ms);
  if (refusals > 0) {
    log_info(LOG_CMD, "%s: rejected by %s%s", title, refusal_list, refusals > listed ? ", ..." : "");
  }
  if (debug_enabled()) {
    for (int i = 0; i < count; ++i) {
      if (considered && !considered[i]) continue;
      // The split here is on `answered` alone, not on the classes counted above: a refusal gets
      // the plain line, and FAILED marks a node that gave no answer.
      if (answered[i]) {
        log_debug(LOG_CMD, "%s: KALDU %2d status=%3d (0x%02X, %s) %u ms", title, i, statuses[i], statuses[i],
                  kaldu_status_name(statuses[i]), times_ms[i]);
      } else {
        log_debug(LOG_CMD, "%s: KALDU %2d status=%3d (0x%02X, %s) %u ms FAILED", title, i, statuses[i], statuses[i],
                  kaldu_status_name(statuses[i]), times_ms[i]);
      }
    }
    log_response_times(title, times_ms, answered, considered, count, elapsed_ms, elapsed_ms);
    // The box has no row for refusals, so they are added to the errors: 3 passes, 1 refusal, 0
    // errors and 1 timeout show as 3, 1 and 1 of 5.
    log_response_summary(passes, refusals + errors, timeouts, considered_count);
  }
  log_report_end();
}

// Works in two passes: the first gathers the extremes and the sum of the answered nodes, because
// the scale and the outlier limit must be known before the first bar is drawn. A null title is
// allowed and gives a heading without a name.
void log_response_times(const char* title, const uint32_t* times_ms, const uint8_t* answered, const uint8_t* considered,
                        int count, uint32_t fallback_ms, uint32_t total_ms) {
  if (!times_ms || !answered || count < 1 || !debug_enabled()) return;

  int attempted = 0, valid = 0;
  uint64_t sum = 0;
  uint32_t min_ms = UINT32_MAX, max_ms = 0;
  for (int i = 0; i < count; ++i) {
    if (considered && !considered[i]) continue;
    ++attempted;
    // A node without an answer counts as attempted but stays out of minimum, maximum and average.
    // A refusing node did answer, so its time is included.
    if (!answered[i]) continue;
    ++valid;
    sum += times_ms[i];
    if (times_ms[i] < min_ms) min_ms = times_ms[i];
    if (times_ms[i] > max_ms) max_ms = times_ms[i];
  }

  char stamp[32];
  local_stamp(stamp, 0);
  FILE* s = log_report_begin();
  // Must come before the average, which divides by `valid`; min_ms would also still hold its start
  // value of UINT32_MAX. This path needs its own log_report_end before returning.
  if (valid == 0) {
    std::fprintf(s, "\n[%s] No valid responses for timing chart (%d attempted)\n", stamp, attempted);
    log_report_end();
    return;
  }
  uint32_t average = (uint32_t)(sum / (uint64_t)valid);
  // Twice the rounded-down average: times of 100, 200, 100 and 900 average 325, so the limit is
  // 650 and 900 is marked. A single answer can never exceed its own limit.
  uint32_t outlier_limit = average * 2;
  uint32_t scale = max_ms > kMinChartScaleMs ? max_ms : kMinChartScaleMs;

  std::fputc('\n', s);
  if (title) {
    std::fprintf(s, "[%s] %s Server Response Times (ms)\n", stamp, title);
  } else {
    std::fprintf(s, "[%s] Server Response Times (ms)\n", stamp);
  }
  std::fputs(kChartFrame, s);
  for (int i = 0; i < count; ++i) {
    if (considered && !considered[i]) continue;
    std::fprintf(s, "  | S%02d ", i);
    if (!answered[i]) {
      std::fprintf(s, "[TIMEOUT/ERROR] %u ms\n", times_ms[i] ? times_ms[i] : fallback_ms);
    } else {
      write_bar(s, times_ms[i], scale, outlier_limit);
    }
  }
  std::fputs(kChartFrame, s);
  std::fprintf(s, "  Min: %u ms  |  Max: %u ms  |  Avg: %u ms  |  Valid: %d/%d  |  Total: %u ms\n", min_ms, max_ms,
               average, valid, attempted, total_ms);
  std::fputc('\n', s);
  log_report_end();
}

void log_response_summary(int ready, int errors, int timeouts, int total) {
  FILE* s = log_report_begin();
  write_box(s, "|                        Server Response Summary                       |\n", ready, errors, timeouts,
            "Total Servers:", total);
  log_report_end();
}

// ---- Separators and banners ------------------------------------------------------

void log_separator() {
  // Even one line goes through begin and end: begin supplies the stream, and the mutex keeps the
  // line out of another thread's report.
  FILE* s = log_report_begin();
  std::fputs(kSeparator, s);
  log_report_end();
}

// Written at any threshold, since it bypasses log_write. The title is printed unmasked, so it must
// be a text that may appear in the log; null leaves the title line blank.
void log_banner(const char* title) {
  FILE* s = log_report_begin();
  std::fputc('\n', s);
  std::fputs(kSeparator, s);
  std::fprintf(s, "  %s\n", title ? title : "");
  std::fputs(kSeparator, s);
  log_report_end();
}

// Walks the nodes three times: for the statistics, for the chart and for the per-node lines. A
// timeout is decided by the `timed_out` flag alone; unlike in log_command_summary, status 12 in an
// answer without the flag is an error here.
void log_task_banner(const LogTaskReport* task, bool forced) {
  if (!task || (!forced && !debug_enabled())) return;
  int count = task->node_count;
  if (count < 1) return;
  // Keeps the loops inside the fixed `nodes` array; the report then gives 25 as the total.
  if (count > LOG_TASK_MAX_NODES) count = LOG_TASK_MAX_NODES;

  int ready = 0, timeouts = 0, valid = 0;
  uint64_t sum = 0;
  uint32_t min_ms = UINT32_MAX, max_ms = 0;
  for (int i = 0; i < count; ++i) {
    const LogTaskNode& n = task->nodes[i];
    if (n.timed_out) {
      ++timeouts;
    } else if (n.answered && kaldu_status_is_success(n.status)) {
      ++ready;
      ++valid;
      sum += n.response_ms;
      if (n.response_ms < min_ms) min_ms = n.response_ms;
      if (n.response_ms > max_ms) max_ms = n.response_ms;
    }
  }
  // What is left covers both error replies and nodes that never answered: 25 nodes with 18 ready
  // and 1 timeout leave 6.
  int errors = count - ready - timeouts;

  char stamp[32];
  local_stamp(stamp, task->started_wall_ms);
  FILE* s = log_report_begin();

  std::fputc('\n', s);
  std::fputs(kSeparator, s);
  std::fprintf(s, "TASK: %s Request\n", task->name ? task->name : "");
  std::fprintf(s, "ID: %s | Time: %s\n", task->id ? task->id : "", stamp);
  std::fputs(kSeparator, s);
  std::fputs("  KALDU Communication:\n", s);
  std::fprintf(s, "    * Encryption: %s\n", task->encrypted ? "AES-128-CTR" : "None");
  std::fprintf(s, "    * Transport: %s\n", task->udp ? "UDP" : "TCP");
  std::fprintf(s, "    * Mode: %s\n", task->parallel ? "Parallel" : "Serial");
  std::fprintf(s, "    * Timeout: %u ms\n\n", task->timeout_ms);

  // Response-time table.
  uint32_t average = valid ? (uint32_t)(sum / (uint64_t)valid) : 0;
  // With no valid node this is 0, but then no bar is drawn, because write_bar is reached for
  // successful nodes only.
  uint32_t outlier_limit = average * 2;
  uint32_t scale = max_ms > kMinChartScaleMs ? max_ms : kMinChartScaleMs;
  std::fputs(kChartFrame, s);
  for (int i = 0; i < count; ++i) {
    const LogTaskNode& n = task->nodes[i];
    std::fprintf(s, "  | K%02d ", i);
    if (n.timed_out) {
      std::fprintf(s, "[TIMEOUT] %u ms\n", n.response_ms);
    } else if (n.answered && kaldu_status_is_success(n.status)) {
      write_bar(s, n.response_ms, scale, outlier_limit);
    } else if (n.answered) {
      std::fprintf(s, "[ERROR] status=%3d (0x%02X, %s)\n", n.status, n.status, kaldu_status_name(n.status));
    } else {
      std::fputs("[NETWORK ERROR]\n", s);
    }
  }
  std::fputs(kChartFrame, s);
  // Without a valid node the minimum would print as UINT32_MAX, so a plain sentence replaces the
  // statistics.
  if (valid) {
    std::fprintf(s, "  Min: %u ms  |  Max: %u ms  |  Avg: %u ms  |  Valid: %d/%d\n\n", min_ms, max_ms, average, valid,
                 count);
  } else {
    std::fprintf(s, "  No valid responses for statistics (%d attempted)\n\n", count);
  }

  write_box(s, "|                        KALDU Response Summary                        |\n", ready, errors, timeouts,
            "Total KALDUs:", count);

  // Per node, with header dumps for the first few distinct error statuses.
  int dumped[kDumpedErrorStatuses];
  int dumped_count = 0;
  for (int i = 0; i < count; ++i) {
    const LogTaskNode& n = task->nodes[i];
    std::fprintf(s, "  [KALDU %2d] ", i);
    if (n.timed_out) {
      std::fprintf(s, "TIMEOUT %u ms\n", n.response_ms);
      continue;
    }
    if (n.answered && kaldu_status_is_success(n.status)) {
      std::fprintf(s, "OK status=%3d (0x%02X) %u ms\n", n.status, n.status, n.response_ms);
      continue;
    }
    std::fprintf(s, "ERROR status=%3d (0x%02X, %s) %u ms\n", n.status, n.status, kaldu_status_name(n.status),
                 n.response_ms);
    bool seen = false;
    // Looks the status up among those already dumped. Error statuses 34, 34, 16, 37, 40 in node
    // order give dumps for 34, 16 and 37: the second 34 is a repeat and 40 exceeds the limit.
    // Nodes without an answer take part with whatever their status field holds.
    for (int d = 0; d < dumped_count; ++d) seen = seen || dumped[d] == n.status;
    if (seen || dumped_count >= kDumpedErrorStatuses) continue;
    dumped[dumped_count++] = n.status;
    // A null header is passed with length 0, so a stated length is never used without bytes behind
    // it.
    log_hexdump_to(s, n.request_header, n.request_header ? n.request_header_length : 0, "REQUEST HEADER");
    if (n.response_header && n.response_header_length > 0) {
      log_hexdump_to(s, n.response_header, n.response_header_length, "RESPONSE HEADER");
    } else {
      std::fputs("  RESPONSE: (no response received)\n\n", s);
    }
  }

  // The division is defined because count is at least 1 here. Consensus compares the number of
  // ready nodes with the quorum; it does not compare the replies with each other.
  std::fprintf(s, "  Results: %d/%d ready (%.1f%%)  |  Consensus: %s\n", ready, count, ready * 100.0 / count,
               ready >= COIN_NODE_QUORUM ? "Yes" : "No");
  std::fprintf(s, "  Duration: %.3f s\n", task->duration_ms / 1000.0);
  std::fputs(kSeparator, s);
  log_report_end();
}

// ---- HTTP lines ------------------------------------------------------------------

void log_http_request(const char* method, const char* path, const char* query) {
  // A null or empty query leaves out the question mark too, so its presence in the log tells that
  // there was a query.
  if (query && query[0]) {
    log_info(LOG_HTTP, "HttpRequest: %s %s ?%s", method ? method : "???", path ? path : "/", query);
  } else {
    log_info(LOG_HTTP, "HttpRequest: %s %s", method ? method : "???", path ? path : "/");
  }
}

void log_http_response(int status, const char* body, size_t size) {
  if (!body || size == 0) {
    log_info(LOG_HTTP, "HttpResponse: status=%d (empty)", status);
    return;
  }
  // The body is a string argument, so the logger writes it as "[TEXT]": the
  // shape of the report stays, its content never reaches the log.
  log_report_begin();
  log_info(LOG_HTTP, "HttpResponse: status=%d", status);
  if (!debug_enabled()) {
    if (size <= kInfoBodyLimit) {
      // The word "Body" makes the logger replace this whole record with "[CONTENT]". The
      // longer-body line below names no content field, so its "[TRUNCATED]" text survives around
      // the masked argument.
      log_info(LOG_HTTP, "JSON Body: %s", body);
    } else {
      log_info(LOG_HTTP, "[TRUNCATED] %s...", body);
    }
  } else {
    size_t cap = debug_body_cap();
    log_info(LOG_HTTP, "JSON Body: %s", body);
    // The cap decides only whether this size line appears. With a cap of 8, a body of 20 bytes
    // gets it and one of exactly 8 does not.
    if (size > cap) log_info(LOG_HTTP, "[... TRUNCATED %zu of %zu bytes, cap=%zu ...]", cap, size, cap);
  }
  log_report_end();
}

// ---- Upload timing ---------------------------------------------------------------

void upload_timing_begin() {
  // A nested begin only raises the depth, so inner phases add to the outermost timing and its
  // start time stays.
  if (t_upload.depth > 0) {
    ++t_upload.depth;
    return;
  }
  t_upload = UploadTiming{};
  t_upload.depth = 1;
  t_upload.start_ms = platform_monotonic_ms();
  t_upload.disk_at_start = t_disk_bytes;
}

void upload_timing_add_phase(int phase, uint64_t ms) {
  // Besides ignoring calls outside timing, this keeps the index inside phase_ms: -1 and
  // UPLOAD_PHASE_COUNT are both dropped.
  if (t_upload.depth <= 0 || phase < 0 || phase >= UPLOAD_PHASE_COUNT) return;
  t_upload.phase_ms[phase] += ms;
}

void upload_timing_end(const char* task_id, int result) {
  // An end without a begin stops here, so the depth cannot fall below 0 and swallow a later begin.
  if (t_upload.depth <= 0) return;
  // At depth 2 this leaves 1 and returns, dropping the inner task id and result; at depth 1 it
  // leaves 0 and the summary is written with the values of this call.
  if (--t_upload.depth > 0) return;
  int64_t elapsed = platform_monotonic_ms() - t_upload.start_ms;
  // A negative difference is cut to 0 first, because the cast would turn it into a huge number.
  unsigned long long total = elapsed > 0 ? (unsigned long long)elapsed : 0;
  const uint64_t* p = t_upload.phase_ms;
  log_info(LOG_CMD,
           "Ombrix upload timing summary task=%s result=%d total_ms=%llu snapshot_ms=%llu compression_ms=%llu "
           "preparation_ms=%llu files_wall_ms=%llu tell_ms=%llu coordinator_disk_read_bytes=%llu (phase times "
           "overlap; per-server upload/commit and reads logged separately)",
           task_id ? task_id : "", result, total, (unsigned long long)p[UPLOAD_PHASE_SNAPSHOT],
           (unsigned long long)p[UPLOAD_PHASE_COMPRESSION], (unsigned long long)p[UPLOAD_PHASE_PREPARATION],
           (unsigned long long)p[UPLOAD_PHASE_FILES_WALL], (unsigned long long)p[UPLOAD_PHASE_TELL],
           (unsigned long long)(t_disk_bytes - t_upload.disk_at_start));
}

uint64_t upload_timing_disk_bytes() { return t_disk_bytes; }

void upload_timing_add_disk_bytes(uint64_t bytes) { t_disk_bytes += bytes; }

size_t upload_timing_fread(void* buffer, size_t size, size_t count, FILE* stream) {
  size_t n = std::fread(buffer, size, count, stream);
  // fread answers whole items, not bytes, so 3 items of 100 add 300. A partial item at the end of
  // the file is not counted.
  t_disk_bytes += (uint64_t)n * size;
  return n;
}

double throughput_mb_per_s(uint64_t bytes, uint64_t ms) {
  if (ms == 0) return 0.0;
  // Bytes per ms divided by 1000 equals millions of bytes per second: 1500000 bytes in 500 ms give
  // 3.0.
  return (double)bytes / ((double)ms * 1000.0);
}
