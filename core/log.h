// The core logger: one line per record in `main.log` (or standard output while
// no file is open), each with a level and a category. Built so the log can be
// handed to support: string arguments never reach the file (each becomes
// "[TEXT]"), a message naming a subject/body/filename/attachment/preview field
// is replaced whole, and network names and time units are normalised.
// All calls may come from any thread; one mutex serialises whole records, from
// the first record to process exit (also before log_init and after
// log_shutdown). Nothing on the logging path allocates; a record below the
// thread's threshold costs one comparison.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Levels; on disk as their names.
enum : int { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

// Categories; on disk as their names.
enum : int { LOG_NET = 0, LOG_PROTO = 1, LOG_CMD = 2, LOG_CRYPT = 3, LOG_GEN = 4, LOG_HTTP = 5 };

// A record handed to a sink instead of the file. `message` and `tag` live only
// for the duration of the callback. The sink runs under the logger mutex: it
// must not call the logger.
struct LogRecord {
  int level;
  int category;
  const char* message;
  const char* tag;  // nullptr when the thread has none
  int64_t wall_ms;
};
typedef void (*LogSinkFn)(const LogRecord* record, void* context);

// Set-up and tear-down
void log_init();
// Closes the current log file, rotates an existing log at `path` into OldLogs
// (log_rotate), then opens `path` for appending (created 0600). False, with
// lines going to standard output, when the rotation fails or the file cannot
// be opened. A null path only closes and answers true.
bool log_open_file(const char* path);
// Closes the file, removes the sink, and restores threshold INFO, timestamps
// off and categories on. Per-thread overrides and tags are left as they are.
void log_shutdown();

// Writing records
void log_write(int level, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_writev(int level, int category, const char* format, va_list args);
void log_debug(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_info(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_warn(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_error(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Thresholds and per-thread state. A record passes when its level is at least
// the thread's override, or without one the global threshold (INFO at start).
// The tag (first 15 characters; empty or null clears) joins the line prefix.
void log_set_level(int level);
int log_get_level();
void log_set_thread_level(int level);
void log_clear_thread_level();
bool log_set_thread_tag(const char* tag);
void log_clear_thread_tag();
void log_thread_mark_set(uint8_t mark);
uint8_t log_thread_mark_get();
void log_thread_mark_clear();

// Output shape. A sink receives records instead of the file; timestamps are
// local time, off at start; categories are on at start.
void log_set_sink(LogSinkFn callback, void* context);
void log_set_timestamps(bool on);
void log_set_categories(bool on);

// Reports and dumps written straight to the log stream (no prefix, no
// masking). log_report_begin takes the logger mutex and answers the stream
// (the log file, or standard output); records the same thread writes before
// log_report_end land inside the report, other threads wait. Every begin
// needs its end on the same thread.
FILE* log_report_begin();
void log_report_end();
// The offset/hex/character table of at most the first 32 bytes (nothing for
// empty data); the _debug form only while the thread's threshold is DEBUG.
void log_hexdump(const void* data, size_t size, const char* title);
void log_hexdump_debug(const void* data, size_t size, const char* title);

// Names; "UNKNOWN" and "???" outside the enums. Static texts.
const char* log_level_name(int level);
const char* log_category_name(int category);

// The diagnostic formatter shared with the GUI log and the send log: string
// arguments become "[TEXT]" (never read), numbers, characters and pointers are
// formatted as printf would; any other conversion (%n among them) makes the
// whole output "[Unsupported diagnostic format]". Output is truncated to
// `size` and always terminated. Returns the length written, or -1 for a
// missing output, format or zero size. `args` is left unconsumed.
int log_format_masked(char* out, size_t size, const char* format, va_list args);
// The replacement text ("[SUBJECT]" or "[CONTENT]") for a formatted message
// that names a content field, as the logger applies it, or nullptr (also for
// a null message). Shared with the GUI log.
const char* log_redaction_for(const char* message);
