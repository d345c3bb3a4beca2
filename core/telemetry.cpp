// Call telemetry (CSV rows, per command and node statistics, the advisory
// time-out report) and the diagnostic writers: hex table, JSON pretty-print
// and the gzip compressor.
#include "core/telemetry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/fs_durable.h"
#include "core/log.h"
#include "core/log_rotate.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"

namespace {

// Size of the per-command node table, so node ids 0 to 24 have a place. A call with a higher id is
// still written to the CSV but gets no statistics.
constexpr int kNodeCount = 25;
constexpr size_t kPathSize = 512;                // CSV and archive paths, at most 511 characters
constexpr uint64_t kArchiveThreshold = 1048576;  // archive once the CSV is larger than this
constexpr int64_t kArchiveRetryMs = 60000;       // wait after a failed archive attempt
// Bounds the search for a free archive name; each try takes a new sequence number.
constexpr int kArchiveNameTries = 1000;
constexpr uint32_t kXorshiftSeed = 0x9E3779B9u;

// Report: suggested time-out = p99 x 4, at least 250 ms.
constexpr uint32_t kSuggestFactor = 4;
constexpr uint32_t kSuggestFloorMs = 250;
constexpr uint64_t kCheckSettingMinCalls = 20;  // "check this setting first" needs this many calls

// ---- Statistics -----------------------------------------------------------

struct NodeStats {
  // Entries up to sample_count are valid. Once the array is full, a new success may overwrite a
  // random entry, so the order says nothing about time and readers sort a copy.
  int32_t samples[TELEMETRY_MAX_SAMPLES];  // round-trip ms of successes (reservoir)
  uint32_t sample_count;
  uint64_t successes;
  uint64_t timeouts;
  uint64_t refusals;
  uint64_t errors;
  // Kept apart from the other outcomes: the report leaves cancellations out of its per-node call
  // count, so a node with nothing else is not listed.
  uint64_t cancellations;
  uint64_t rtt_sum;
  uint32_t rtt_max;
  uint32_t configured_timeout_ms;  // last non-zero timeout_ms seen
};

// A slot is claimed the first time its group and code pair is seen and stays with that pair until
// the statistics are reset. When the table is full, calls of further commands are just counted as
// not summarised.
struct CommandSlot {
  uint8_t group;
  uint8_t code;
  uint8_t in_use;
  NodeStats nodes[kNodeCount];
};

// Has to stay a plain aggregate: the reset clears it with memset and the report copies its slots
// by assignment. A member with a constructor, such as std::vector, would break the reset.
struct Stats {
  CommandSlot slots[TELEMETRY_MAX_COMMANDS];
  uint64_t calls;
  uint64_t timed_out;
  uint64_t not_summarised;
  uint32_t rng;
};

// ---- Process-wide state, all under g_mutex (g_open is also read without) --

std::mutex g_mutex;
Stats g_stats{{}, 0, 0, 0, kXorshiftSeed};

char g_csv_path[kPathSize];
char g_archive_dir[kPathSize];
FILE* g_csv = nullptr;
uint64_t g_size = 0;         // bytes in the CSV
int64_t g_retry_at_ms = 0;   // monotonic; no archive attempt before this
uint64_t g_archive_seq = 0;  // process-wide, part of archive names
// Set after g_csv is ready and cleared when the stream goes, so a caller can ask whether rows are
// being written without waiting for the mutex.
std::atomic<bool> g_open{false};

// A 32-bit xorshift step; the caller holds g_mutex because the state lives in g_stats. A state of
// zero would yield zeros for ever, hence the seed as a fallback.
uint32_t next_random() {
  uint32_t x = g_stats.rng;
  x ^= x << 13;
  x ^= x >> 17;
  uint32_t y = x ^ (x << 5);
  g_stats.rng = y ? y : kXorshiftSeed;
  return y;
}

// Caller holds g_mutex.
void summarise_locked(const TelemetryCall& call) {
  if (call.kaldu_id >= kNodeCount) {
    ++g_stats.not_summarised;
    return;
  }
  // Looks for an existing slot through the whole table before claiming a free one, so that a
  // command cannot end up with two slots.
  CommandSlot* slot = nullptr;
  for (CommandSlot& s : g_stats.slots) {
    if (s.in_use && s.group == call.cmd_group && s.code == call.cmd_code) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    for (CommandSlot& s : g_stats.slots) {
      if (!s.in_use) {
        s.in_use = 1;
        s.group = call.cmd_group;
        s.code = call.cmd_code;
        slot = &s;
        break;
      }
    }
  }
  if (!slot) {
    ++g_stats.not_summarised;
    return;
  }

  ++g_stats.calls;
  NodeStats& node = slot->nodes[call.kaldu_id];
  // Done before the outcome is looked at, so a cancelled or failed call also updates the setting
  // shown in the report. A zero means that none was given and leaves the last known value.
  if (call.timeout_ms != 0) node.configured_timeout_ms = call.timeout_ms;

  // The first match decides, and each call lands in one counter: a cancelled call counts as
  // cancelled even if its other flags are set, and a time-out is recognised by its cause or by its
  // flag.
  if (call.cancelled) {
    ++node.cancellations;
  } else if (call.success) {
    ++node.successes;
    node.rtt_sum += call.rtt_ms;
    if (call.rtt_ms > node.rtt_max) node.rtt_max = call.rtt_ms;
    if (node.sample_count < TELEMETRY_MAX_SAMPLES) {
      node.samples[node.sample_count++] = (int32_t)call.rtt_ms;
    } else {
      // Reservoir sampling: successes already includes this call, so it is kept with a chance of
      // TELEMETRY_MAX_SAMPLES in successes. After four times that many successes it is one in
      // four, which keeps the samples an even pick of the whole session instead of its first or
      // last part.
      uint64_t index = next_random() % node.successes;
      if (index < TELEMETRY_MAX_SAMPLES) node.samples[index] = (int32_t)call.rtt_ms;
    }
  } else if (call.fail_cause == TELEMETRY_CAUSE_TIMEOUT || call.timed_out) {
    ++node.timeouts;
    ++g_stats.timed_out;
  } else if (call.fail_cause == TELEMETRY_CAUSE_REFUSED || call.fail_cause == TELEMETRY_CAUSE_NETWORK) {
    ++node.refusals;
  } else {
    ++node.errors;
  }
}

// ---- File steps (caller holds g_mutex) ------------------------------------

// Opens the CSV for appending (0600), writing the header into a new or empty
// file; sets the size and the open flag. Leaves it closed on failure.
void telemetry_reopen() {
  // Expects g_csv to be null already. The flag goes down first and comes up at the very end, so
  // the early returns leave the module marked as closed.
  g_open.store(false);
  UniqueFd owned(::open(g_csv_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  // Until fdopen succeeds the descriptor belongs to UniqueFd, which closes it on the early return.
  // Ownership is released after that, since closing it from both sides could hit an unrelated file
  // that had been given the same number.
  FILE* f = owned ? ::fdopen(owned.get(), "a") : nullptr;
  if (!f) return;
  const int fd = owned.release();  // the stream closes it
  struct stat st;
  if (fstat(fd, &st) != 0) {
    std::fclose(f);
    return;
  }
  // Picks up the size left by an earlier session, so the archive threshold applies to the whole
  // file and not to what this process adds.
  uint64_t size = (uint64_t)st.st_size;
  if (size == 0) {
    static constexpr char kHeaderLine[] = TELEMETRY_CSV_HEADER "\n";
    if (std::fwrite(kHeaderLine, 1, sizeof kHeaderLine - 1, f) != sizeof kHeaderLine - 1 || std::fflush(f) != 0) {
      std::fclose(f);
      return;
    }
    size = sizeof kHeaderLine - 1;
  }
  g_csv = f;
  g_size = size;
  g_open.store(true);
}

void reopen_or_warn() {
  telemetry_reopen();
  if (!g_csv) log_warn(LOG_GEN, "Telemetry: cannot reopen %s", g_csv_path);
}

// Compresses the closed CSV into the archive folder and starts a new one; on
// failure keeps the CSV and waits before the next attempt.
void telemetry_archive() {
  if (os_mkdir_p(g_archive_dir) == 0) {
    for (int attempt = 0; attempt < kArchiveNameTries; ++attempt) {
      char name[kPathSize];
      int n = std::snprintf(name, sizeof name, "%s%skaldu_telemetry_%llu_%llu.csv.gz", g_archive_dir, "/",
                            (unsigned long long)platform_wall_ms(), (unsigned long long)g_archive_seq++);
      if (n < 0 || (size_t)n >= sizeof name) break;
      // A name already in use is passed over; the sequence number has moved on, so the next try
      // differs even within the same millisecond.
      if (platform_path_exists(name) || os_is_symlink(name)) continue;
      // The order matters: the CSV is removed after compression has reported success, and a
      // failure in either step leads to the retry path below with logging resumed.
      if (gzip_file_checked(g_csv_path, name) && fs_remove_guarded(g_csv_path) == 0) {
        g_size = 0;
        g_retry_at_ms = 0;
        log_info(LOG_GEN, "Telemetry: archived CSV to %s", name);
        reopen_or_warn();
        return;
      }
      break;
    }
  }
  // Without this wait each new row would start another compression of a file over 1 MiB, because
  // the size stays above the threshold while the CSV is retained.
  g_retry_at_ms = platform_monotonic_ms() + kArchiveRetryMs;
  log_warn(LOG_GEN, "Telemetry: archive failed; retaining %s", g_csv_path);
  reopen_or_warn();
}

void telemetry_rotate_if_large() {
  if (!g_csv || g_size <= kArchiveThreshold || platform_monotonic_ms() < g_retry_at_ms) return;
  // The stream is flushed and closed before the file is compressed, so that rows still in the
  // stdio buffer are in it. Both calls run in any case, since the stream has to be closed even if
  // the flush failed.
  bool flushed = std::fflush(g_csv) == 0;
  bool closed = std::fclose(g_csv) == 0;
  g_csv = nullptr;
  g_open.store(false);
  if (flushed && closed) {
    telemetry_archive();
    return;
  }
  reopen_or_warn();
  g_retry_at_ms = platform_monotonic_ms() + kArchiveRetryMs;
  log_warn(LOG_GEN, "Telemetry: flush/close failed before archive");
}

void append_row_locked(const TelemetryCall& call) {
  char endpoint[TELEMETRY_ENDPOINT_SIZE];
  // Bounded by the buffer, so an endpoint without a terminator within that length is cut and not
  // read past.
  size_t len = strnlen(call.kaldu_endpoint, sizeof endpoint - 1);
  std::memcpy(endpoint, call.kaldu_endpoint, len);
  endpoint[len] = '\0';

  int64_t now_ms = platform_wall_ms();
  char row[512];
  int n = std::snprintf(row, sizeof row, "%lu,%llu,%u,%u,%u,%u,%u,%u,%s,%u,%d,%u,%u,%u,%u,%u,%d,%d,%d,%u\n",
                        (unsigned long)(now_ms / 1000), (unsigned long long)now_ms, call.call_id, call.cmd_group,
                        call.cmd_code, call.transport, call.encryption, call.kaldu_id, endpoint, call.req_bytes,
                        call.coin_count, call.timeout_ms, call.rtt_ms, call.server_us, call.resp_bytes, call.status,
                        call.success, call.timed_out, call.cancelled, call.fail_cause);
  // A row that does not fit is dropped whole; a cut row would have no line break and would run
  // into the next one.
  if (n < 0 || (size_t)n >= sizeof row) return;
  // Flushed row by row, so that rows already recorded reach the kernel and survive a crash of this
  // process. The size grows after that, and the rotation check then sees the new total.
  if (std::fwrite(row, 1, (size_t)n, g_csv) != (size_t)n || std::fflush(g_csv) != 0) {
    log_warn(LOG_GEN, "Telemetry: CSV write failed at %s", g_csv_path);
    return;
  }
  g_size += (uint64_t)n;
  telemetry_rotate_if_large();
}

// ---- Report helpers -------------------------------------------------------

// The sample at floor(count x percent / 100), capped at the last; 0 without samples.
uint32_t percentile(const std::vector<int32_t>& sorted, uint32_t percent) {
  if (sorted.empty()) return 0;
  size_t index = sorted.size() * percent / 100;
  if (index >= sorted.size()) index = sorted.size() - 1;
  return (uint32_t)sorted[index];
}

// A p99 of 300 ms gives 1200 ms, while a p99 of 40 ms gives 160 and is raised to the floor of 250.
// Without samples the floor is the answer.
uint32_t suggestion(const std::vector<int32_t>& sorted) {
  if (sorted.empty()) return kSuggestFloorMs;
  uint32_t s = percentile(sorted, 99) * kSuggestFactor;
  return s < kSuggestFloorMs ? kSuggestFloorMs : s;
}

// Prints one line per node with calls, then a total for the command. It works on the caller's copy
// of the slot and so needs no lock while formatting.
void report_command(const CommandSlot& slot) {
  unsigned group = slot.group;
  unsigned code = slot.code;
  uint64_t total_n = 0, total_ok = 0, total_timeouts = 0, total_refusals = 0;
  uint32_t last_configured = 0;
  std::vector<int32_t> command_samples;
  command_samples.reserve(TELEMETRY_MAX_SAMPLES);

  for (int i = 0; i < kNodeCount; ++i) {
    const NodeStats& node = slot.nodes[i];
    unsigned long long n = node.successes + node.timeouts + node.refusals + node.errors;
    if (n == 0) continue;
    total_n += n;
    total_ok += node.successes;
    total_timeouts += node.timeouts;
    total_refusals += node.refusals;
    if (node.configured_timeout_ms != 0) last_configured = node.configured_timeout_ms;

    std::vector<int32_t> samples(node.samples, node.samples + node.sample_count);
    for (int32_t s : samples) {
      // The combined list is filled in node order and stops at the cap; it feeds just the p99 and
      // the suggestion on the total line.
      if (command_samples.size() < TELEMETRY_MAX_SAMPLES) command_samples.push_back(s);
    }
    std::sort(samples.begin(), samples.end());

    if (node.successes > 0) {
      // The suffix is part of the format: a string argument would be masked.
      unsigned long long ok = node.successes, timeouts = node.timeouts, refusals = node.refusals;
      uint32_t p50 = percentile(samples, 50), p95 = percentile(samples, 95), p99 = percentile(samples, 99);
      // More refusals than successes point to a server turning calls away, which a longer time-out
      // would not help, so the line says not to raise it.
      if (node.successes < node.refusals) {
        log_info(LOG_NET,
                 "%u/%-3u %5d %6llu %4llu %4llu %4llu %5u %5u %5u %5u %7u %8u  (mostly refusals: do not raise)", group,
                 code, i, n, ok, timeouts, refusals, p50, p95, p99, node.rtt_max, node.configured_timeout_ms,
                 suggestion(samples));
      } else {
        log_info(LOG_NET, "%u/%-3u %5d %6llu %4llu %4llu %4llu %5u %5u %5u %5u %7u %8u", group, code, i, n, ok,
                 timeouts, refusals, p50, p95, p99, node.rtt_max, node.configured_timeout_ms, suggestion(samples));
      }
    } else {
      log_info(
          LOG_NET,
          "%u/%-3u %5d %6llu %4llu %4llu %4llu     -     -     -     - %7u  (no successes -- server absent, not slow)",
          group, code, i, n, 0ull, (unsigned long long)node.timeouts, (unsigned long long)node.refusals,
          node.configured_timeout_ms);
    }
  }
  if (total_n == 0) return;

  std::sort(command_samples.begin(), command_samples.end());
  log_info(LOG_NET, "%u/%-3u   ALL %6llu %4llu %4llu %4llu     -     - %5u     - %7u %8u  <- command total", group,
           code, (unsigned long long)total_n, (unsigned long long)total_ok, (unsigned long long)total_timeouts,
           (unsigned long long)total_refusals, percentile(command_samples, 99), last_configured,
           suggestion(command_samples));
  // Needs at least 20 calls, half or more of them timed out: 10 of 20 prints the hint, 9 of 20
  // does not, and 5 of 5 is too few to judge.
  if (total_n >= kCheckSettingMinCalls && total_timeouts * 2 >= total_n) {
    log_info(LOG_NET, "  ** cmd %u/%u timed out on %llu of %llu calls -- check this setting first", group, code,
             (unsigned long long)total_timeouts, (unsigned long long)total_n);
  }
}

// ---- JSON pretty-print helpers --------------------------------------------

void json_newline(FILE* stream, int depth) {
  // The fixed two spaces match the margin printed before the body, so depth 1 is indented by four.
  std::fputc('\n', stream);
  for (int i = 0; i < 2 + 2 * depth; ++i) std::fputc(' ', stream);
}

}  // namespace

// ---- Open and close -------------------------------------------------------

int telemetry_open(const char* folder) {
  if (!folder || !folder[0]) return 4;
  char csv[kPathSize];
  char archive[kPathSize];
  // Both paths are built in local buffers first, so a folder name that is too long returns 4 and
  // leaves the module's own paths as they were.
  int a = std::snprintf(csv, sizeof csv, "%s/%s", folder, TELEMETRY_CSV_NAME);
  int b = std::snprintf(archive, sizeof archive, "%s/%s", folder, TELEMETRY_ARCHIVE_DIR);
  if (a < 0 || (size_t)a >= sizeof csv || b < 0 || (size_t)b >= sizeof archive) return 4;

  std::lock_guard<std::mutex> lock(g_mutex);
  // A second open while the CSV is in use succeeds without change, even for another folder; moving
  // the log takes a close first.
  if (g_csv) return 0;
  str_copy_trunc(g_csv_path, csv, sizeof g_csv_path);
  str_copy_trunc(g_archive_dir, archive, sizeof g_archive_dir);
  g_retry_at_ms = 0;

  // A missing archive folder is only warned about, because rows can be written without it and
  // telemetry_archive tries to create it again.
  if (os_mkdir_p(g_archive_dir) != 0) log_warn(LOG_GEN, "Telemetry: cannot create %s", g_archive_dir);
  telemetry_reopen();
  if (!g_csv) {
    log_warn(LOG_GEN, "Telemetry: cannot open %s", g_csv_path);
    return 1;
  }
  // A CSV that was already over the threshold from an earlier session is archived now and does not
  // wait for the first call.
  telemetry_rotate_if_large();
  log_info(LOG_GEN, "Telemetry: logging to %s", g_csv_path);
  return 0;
}

// The answer can be out of date as soon as it is given. Recording does not rely on it:
// telemetry_record_call tests g_csv under the lock.
bool telemetry_is_open() { return g_open.load(); }

void telemetry_close() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_csv) {
    std::fflush(g_csv);
    std::fclose(g_csv);
  }
  g_csv = nullptr;
  // Statistics and the archive sequence number are kept, so a report still works after closing and
  // a reopened log does not reuse earlier numbers.
  g_open.store(false);
  g_size = 0;
  g_retry_at_ms = 0;
}

// ---- Recording ------------------------------------------------------------

void telemetry_record_call(const TelemetryCall* call) {
  if (!call) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Statistics are kept whether or not the CSV is open. Both steps share one lock, which also
  // means that a call whose row triggers archiving holds up other recorders until the compression
  // is done.
  summarise_locked(*call);
  if (g_csv) append_row_locked(*call);
}

// ---- Statistics -----------------------------------------------------------

void telemetry_counts(uint64_t* calls, uint64_t* timed_out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (calls) *calls = g_stats.calls;
  if (timed_out) *timed_out = g_stats.timed_out;
}

void telemetry_reset_stats() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::memset(&g_stats, 0, sizeof g_stats);
  // The memset also cleared the generator's state, which must not be zero for xorshift.
  g_stats.rng = kXorshiftSeed;
}

void telemetry_timeout_report() {
  uint64_t calls, timed_out, not_summarised;
  {
    // The three totals are copied together and so agree with each other. The slots are read later,
    // and calls recorded in between can make the rows add up to more than the heading says.
    std::lock_guard<std::mutex> lock(g_mutex);
    calls = g_stats.calls;
    timed_out = g_stats.timed_out;
    not_summarised = g_stats.not_summarised;
  }
  // Also keeps the percentage below from dividing by zero.
  if (calls == 0) {
    log_info(LOG_NET, "TIMEOUT-REPORT: no KALDU calls recorded this session");
    return;
  }
  log_info(LOG_NET, "================ TIMEOUT HEALTH REPORT ================");
  log_info(LOG_NET,
           "Observed %llu KALDU calls this session, %llu timed out (%.1f%%). Advisory only: nothing below changes any "
           "setting.",
           (unsigned long long)calls, (unsigned long long)timed_out, (double)timed_out * 100.0 / (double)calls);
  if (not_summarised > 0) {
    log_info(LOG_NET, "  (%llu calls from more than %d distinct commands were not summarised)",
             (unsigned long long)not_summarised, TELEMETRY_MAX_COMMANDS);
  }
  log_info(LOG_NET, "cmd     kaldu    n   ok  t/o refu   p50   p95   p99   max  cfg_ms  suggest");

  // One slot at a time is copied under the lock and formatted without it.
  auto copy = std::make_unique<CommandSlot>();
  for (int s = 0; s < TELEMETRY_MAX_COMMANDS; ++s) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      *copy = g_stats.slots[s];
    }
    if (copy->in_use) report_command(*copy);
  }
  log_info(LOG_NET, "suggest = p99 x %d, floor %u ms, from at most %d retained samples per server. Advisory only.",
           (int)kSuggestFactor, kSuggestFloorMs, (int)TELEMETRY_MAX_SAMPLES);
  log_info(LOG_NET, "=======================================================");
}

// ---- Diagnostic writers ---------------------------------------------------

void log_hexdump_to(FILE* stream, const void* data, size_t size, const char* title) {
  if (!stream) return;
  // The text "showing first 32" is fixed, so it has to be changed together with this limit. The
  // title line still gives the full size.
  static constexpr size_t kShown = 32;
  static constexpr size_t kRow = 16;
  static constexpr char kFrame[] = "  +--------------------------------------------------+------------------+\n";
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (!bytes) size = 0;

  std::fprintf(stream, "\n  %s (%u bytes", title ? title : "Data", (unsigned)size);
  if (size > kShown) std::fputs(", showing first 32", stream);
  std::fputs("):\n", stream);
  std::fputs(kFrame, stream);
  std::fputs("  | Offset  Hex Values                              | ASCII            |\n", stream);
  std::fputs(kFrame, stream);

  size_t shown = size < kShown ? size : kShown;
  for (size_t row = 0; row < shown; row += kRow) {
    std::fprintf(stream, "  | %04x    ", (unsigned)row);
    for (size_t i = 0; i < kRow; ++i) {
      // Missing bytes are padded with blanks so that the ASCII column stays aligned: 20 bytes make
      // a full row and one with 4 values and 12 gaps.
      if (row + i < shown) {
        std::fprintf(stream, "%02X ", bytes[row + i]);
      } else {
        std::fputs("   ", stream);
      }
      if (i == 7) std::fputc(' ', stream);
    }
    std::fputs("| ", stream);
    for (size_t i = 0; i < kRow; ++i) {
      if (row + i < shown) {
        // Bytes outside printable ASCII become dots, so control characters in the data cannot
        // disturb the terminal or the table.
        uint8_t c = bytes[row + i];
        std::fputc(c >= 32 && c <= 126 ? (int)c : '.', stream);
      } else {
        std::fputc(' ', stream);
      }
    }
    std::fputs(" |\n", stream);
  }
  std::fputs(kFrame, stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Lays the text out in one pass without checking that it is valid JSON. {"a":1} becomes an opening
// brace, then "a": 1 on a line indented by four, then the closing brace indented by two. Null text
// prints the heading alone.
void log_json_body_to(FILE* stream, const char* text) {
  if (!stream) return;
  std::fputs("  JSON Body:\n  ", stream);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    char c = *p;
    if (in_string) {
      std::fputc(c, stream);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      case '"':
        in_string = true;
        std::fputc(c, stream);
        break;
      case ',':
        std::fputc(c, stream);
        json_newline(stream, depth);
        break;
      case ':':
        std::fputs(": ", stream);
        break;
      case '{':
      case '[':
        std::fputc(c, stream);
        json_newline(stream, ++depth);
        break;
      case '}':
      case ']':
        // Stops at zero, so surplus closing brackets in malformed text cannot make the depth
        // negative.
        if (depth > 0) --depth;
        json_newline(stream, depth);
        std::fputc(c, stream);
        break;
      default:
        std::fputc(c, stream);
    }
  }
  std::fputc('\n', stream);
  std::fflush(stream);
}

bool gzip_file(const char* source, const char* target) {
  if (!source || !target) return false;
  // gzip framing (RFC 1952): magic, deflate, no flags, mtime 0, no extra
  // flags, OS unknown; on disk.
  static constexpr uint8_t kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF};
  static constexpr size_t kBlock = 32768;

  FILE* in = std::fopen(source, "rb");
  if (!in) return false;
  // O_EXCL refuses a target that already exists. The unlink calls further down therefore remove a
  // file this call created and not an earlier archive.
  UniqueFd fd(::open(target, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  FILE* out = fd ? ::fdopen(fd.get(), "wb") : nullptr;
  if (!out) {
    if (fd) {
      fd.reset();
      os_unlink(target);
    }
    std::fclose(in);
    return false;
  }
  fd.release();  // the stream closes it

  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  // The negative window size asks zlib for raw deflate data, because the gzip header and trailer
  // are written by hand here.
  bool ok = deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  // Remembered separately, since ok may turn false later while the zlib state still has to be
  // released.
  bool zs_ready = ok;
  ok = ok && std::fwrite(kHeader, 1, sizeof kHeader, out) == sizeof kHeader;

  std::vector<uint8_t> in_buf(kBlock), out_buf(kBlock);
  uint32_t crc = crc32_table_init();
  uint32_t length = 0;  // modulo 2^32, as the trailer holds it
  bool finished = false;
  while (ok && !finished) {
    size_t n = std::fread(in_buf.data(), 1, kBlock, in);
    // A short read means either the end of the file or an error; without this test a read error
    // would produce a complete-looking archive of part of the source.
    if (n < kBlock && std::ferror(in)) {
      ok = false;
      break;
    }
    // A source of exactly 32768 bytes fills the first read, so the end is noticed on a second read
    // of 0 bytes, which then finishes the stream. An empty source takes the same path in one
    // round.
    bool last = n < kBlock;
    crc = crc32_update(crc, in_buf.data(), n);
    length += (uint32_t)n;
    zs.next_in = in_buf.data();
    zs.avail_in = (uInt)n;
    int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int zrc;
    // A completely filled output buffer can mean that more is waiting, so deflate is called again
    // until it leaves room. Moving on earlier would replace next_in while input was still unread.
    do {
      zs.next_out = out_buf.data();
      zs.avail_out = (uInt)kBlock;
      zrc = deflate(&zs, flush);
      if (zrc == Z_STREAM_ERROR) {
        ok = false;
        break;
      }
      size_t produced = kBlock - zs.avail_out;
      if (produced && std::fwrite(out_buf.data(), 1, produced, out) != produced) {
        ok = false;
        break;
      }
    } while (zs.avail_out == 0);
    // Z_STREAM_END is the proof that the compressed data is complete; any other result on the last
    // block counts as failure, since the archive could not be unpacked.
    if (ok && last) finished = zrc == Z_STREAM_END;
    if (ok && last && !finished) ok = false;
  }
  if (zs_ready) deflateEnd(&zs);

  if (ok) {
    crc = crc32_finish(crc);
    uint8_t trailer[8];
    // Checksum first, then the uncompressed length, both with the low byte first. A length of
    // 40000 is 0x9C40 and is stored as 40 9C 00 00.
    for (int i = 0; i < 4; ++i) {
      trailer[i] = (uint8_t)(crc >> (8 * i));
      trailer[4 + i] = (uint8_t)(length >> (8 * i));
    }
    ok = std::fwrite(trailer, 1, sizeof trailer, out) == sizeof trailer;
  }
  // Synced: callers remove the source once this answers true.
  ok = ok && os_fflush_fsync(out) == 0;
  // fclose stands first in the condition so that it runs even after a failure, and its result
  // counts because closing can still report a write error.
  ok = (std::fclose(out) == 0) && ok;
  std::fclose(in);
  if (!ok) os_unlink(target);
  return ok;
}
