// Call telemetry and diagnostic dumps.
//
// Every node call of the executor can be recorded as one row of
// `kaldu_telemetry.csv` in the data folder and in in-memory statistics per
// command and node. At shut-down the statistics give the advisory "TIMEOUT
// HEALTH REPORT" (success, time-out and refusal counts, round-trip
// percentiles and a suggested time-out); it changes no setting. The CSV is
// archived as gzip into `OldTelementry` once it passes 1 MiB.
//
// Also here: the small writers the logger's reports use (hex table, JSON
// pretty-print) and the gzip file compressor.
//
// All telemetry calls may come from any thread; one telemetry mutex guards the
// statistics and the file. Telemetry never fails a call: file errors are
// logged and recording goes on. Lock order: telemetry mutex before the logger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// On-disk names in the data folder.
#define TELEMETRY_CSV_NAME "kaldu_telemetry.csv"
#define TELEMETRY_ARCHIVE_DIR "OldTelementry"

// The CSV header; on disk, read by analysis scripts.
#define TELEMETRY_CSV_HEADER                                                                                  \
  "timestamp,timestamp_ms,call_id,cmd_group,cmd_code,transport,encryption,kaldu_id,kaldu_endpoint,req_bytes," \
  "coin_count,timeout_ms,rtt_ms,server_us,resp_bytes,status,success,timed_out,cancelled,fail_cause"

enum {
  TELEMETRY_ENDPOINT_SIZE = 64,  // "host:port", terminated
  TELEMETRY_MAX_COMMANDS = 24,   // distinct commands summarised; later ones only reach the CSV
  TELEMETRY_MAX_SAMPLES = 256,   // round-trip samples kept per command and node
};

// Failure causes as the executor sets them. The statistics count 1 as a
// time-out and 3 and 4 as refusals; other non-zero causes as errors.
enum : uint8_t {
  TELEMETRY_CAUSE_NONE = 0,
  TELEMETRY_CAUSE_TIMEOUT = 1,
  TELEMETRY_CAUSE_CANCELLED = 2,
  TELEMETRY_CAUSE_REFUSED = 3,
  TELEMETRY_CAUSE_NETWORK = 4,
  TELEMETRY_CAUSE_BAD_REPLY = 5,
  TELEMETRY_CAUSE_OTHER = 7,
};

// One node call, as the executor reports it. Fields in CSV column order.
struct TelemetryCall {
  uint32_t call_id;
  uint8_t cmd_group;
  uint8_t cmd_code;
  uint32_t transport;
  uint32_t encryption;
  uint8_t kaldu_id;  // above 24: written to the CSV, not summarised
  char kaldu_endpoint[TELEMETRY_ENDPOINT_SIZE];
  uint32_t req_bytes;
  int32_t coin_count;
  uint32_t timeout_ms;
  uint32_t rtt_ms;
  uint32_t server_us;
  uint32_t resp_bytes;
  uint8_t status;
  uint8_t success;
  uint8_t timed_out;
  uint8_t cancelled;
  uint8_t fail_cause;
};

// Open and close
// Opens (or keeps open) `folder`/kaldu_telemetry.csv for appending, writing
// the header into a new or empty file, and archives it at once when already
// past 1 MiB. 0 when open, 1 when it cannot be opened, 4 for a missing folder
// or a path of 512 characters or more.
int telemetry_open(const char* folder);
bool telemetry_is_open();
// Flushes and closes the CSV. The statistics stay.
void telemetry_close();

// Recording
// Updates the statistics and, while the CSV is open, appends the row and
// archives the file when it passed 1 MiB (retried no sooner than 60 s after
// a failed attempt).
void telemetry_record_call(const TelemetryCall* call);

// Statistics
// Logs the TIMEOUT HEALTH REPORT at INFO in category NET.
void telemetry_timeout_report();
// Calls summarised so far and those that timed out.
void telemetry_counts(uint64_t* calls, uint64_t* timed_out);
void telemetry_reset_stats();

// Diagnostic writers. Each flushes `stream`; the caller serialises the stream.
// Offset/hex/character table of at most the first 32 bytes; title "Data" when
// none.
void log_hexdump_to(FILE* stream, const void* data, size_t size, const char* title);
// "  JSON Body:" and the text re-indented (strings copied as they stand).
void log_json_body_to(FILE* stream, const char* text);

// gzip (RFC 1952) of `source` into a new file `target` (created 0600, never
// replacing an existing file). On any failure the target this call created is
// removed and the answer is false.
bool gzip_file(const char* source, const char* target);
