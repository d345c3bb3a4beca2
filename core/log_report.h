// Fixed-layout reports in the core log, and the per-thread upload timing.
//
// Reports: the outcome of one command sent to the nodes (summary line, the
// refusing nodes and, at DEBUG only, per-node lines, a response-time chart
// and a summary box), separators and banners, HTTP request/response lines and
// the full report of one multi-node task. Charts and boxes are written
// straight to the log stream (no prefix, no masking) and hold only numbers
// and the caller's constant titles; lines that go through log_write follow
// the logger's masking (string arguments appear as "[TEXT]"). Each report
// holds the logger mutex for its whole output.
//
// Upload timing: per-thread counters that the send side fills while it
// uploads one mail; the outermost end logs one summary line. The thread's
// disk-read count is fed by upload_timing_fread, which the hash and copy
// functions read through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- Command reports -------------------------------------------------------
// Per-node arrays of one command, indexed by node, `count` entries each.
// `timed_out` and `considered` may be null (none timed out; all considered).
// A node is a timeout when flagged or its status is 12; else, when answered,
// a pass with a success status and a refusal otherwise; else an error.
void log_command_summary(const char* title, const uint32_t* times_ms, const uint8_t* answered, const uint8_t* timed_out,
                         const uint8_t* considered, const uint8_t* statuses, int count, uint32_t elapsed_ms);
// The response-time chart; written only while the threshold is DEBUG.
// `fallback_ms` stands in for a failed node's time of 0.
void log_response_times(const char* title, const uint32_t* times_ms, const uint8_t* answered, const uint8_t* considered,
                        int count, uint32_t fallback_ms, uint32_t total_ms);
void log_response_summary(int ready, int errors, int timeouts, int total);

// ---- Separators and banners --------------------------------------------------
void log_separator();
void log_banner(const char* title);

// One node of a task report. The header bytes are borrowed for the call.
struct LogTaskNode {
  uint32_t response_ms;
  uint8_t answered;  // an authenticated reply was accepted
  uint8_t timed_out;
  uint8_t status;                 // of the accepted reply
  const uint8_t* request_header;  // may be null
  size_t request_header_length;
  const uint8_t* response_header;  // first response bytes; null when none came
  size_t response_header_length;
};

enum { LOG_TASK_MAX_NODES = 25 };

// The full report of one multi-node request. Texts are borrowed for the call.
struct LogTaskReport {
  const char* name;         // command or task name
  const char* id;           // task id
  int64_t started_wall_ms;  // 0: now
  uint8_t encrypted;        // "AES-128-CTR" or "None"
  uint8_t udp;              // "UDP" or "TCP"
  uint8_t parallel;         // "Parallel" or "Serial"
  uint32_t timeout_ms;
  uint32_t duration_ms;
  int node_count;  // 1..25
  LogTaskNode nodes[LOG_TASK_MAX_NODES];
};
// Written when `forced` or while the threshold is DEBUG.
void log_task_banner(const LogTaskReport* task, bool forced);

// ---- HTTP lines ----------------------------------------------------------------
void log_http_request(const char* method, const char* path, const char* query);
// The status line and a line for the body; the body is a masked string
// argument like every other logged text, so its content never reaches the
// log (only its presence and, when cut, its size).
void log_http_response(int status, const char* body, size_t size);

// ---- Upload timing (per calling thread) -----------------------------------------
// Phases; their order is the order of the summary's fields.
enum : int {
  UPLOAD_PHASE_SNAPSHOT = 0,
  UPLOAD_PHASE_COMPRESSION = 1,
  UPLOAD_PHASE_PREPARATION = 2,
  UPLOAD_PHASE_FILES_WALL = 3,
  UPLOAD_PHASE_TELL = 4,
  UPLOAD_PHASE_COUNT = 5,
};

// Starts or nests the thread's timing; the outermost begin clears the phases
// and notes the start time and the disk-read count.
void upload_timing_begin();
// Adds to a phase while timing runs; other phases and calls outside are ignored.
void upload_timing_add_phase(int phase, uint64_t ms);
// Ends one level; the outermost end logs the summary line.
void upload_timing_end(const char* task_id, int result);

// The thread's count of bytes read from disk (never reset).
uint64_t upload_timing_disk_bytes();
void upload_timing_add_disk_bytes(uint64_t bytes);
// fread that adds the bytes read to the thread's count.
size_t upload_timing_fread(void* buffer, size_t size, size_t count, FILE* stream);

// Decimal megabytes per second; 0 for 0 ms.
double throughput_mb_per_s(uint64_t bytes, uint64_t ms);
