// The core logger: one line per record in `main.log` (or standard output while
// no file is open), each with a level and a category. Built so the log can be
// handed to support: string arguments never reach the file (each becomes
// "[TEXT]"), a message naming a subject/body/filename/attachment/preview field
// is replaced whole, and network names and time units are normalised.
// All calls may come from any thread; after log_init one mutex serialises
// whole records.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Levels; on disk as their names.
enum : int { LOG_DEBUG = 0, LOG_INFO = 1, LOG_WARN = 2, LOG_ERROR = 3 };

// Categories; on disk as their names.
enum : int { LOG_NET = 0, LOG_PROTO = 1, LOG_CMD = 2, LOG_CRYPT = 3, LOG_GEN = 4, LOG_HTTP = 5 };

// A record handed to a sink instead of the file. `message` and `tag` live only
// for the duration of the callback.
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
bool log_open_file(const char* path);
void log_shutdown();

// Writing records
void log_write(int level, int category, const char* format, ...) __attribute__((format(printf, 3, 4)));
void log_writev(int level, int category, const char* format, va_list args);
void log_debug(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_info(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_warn(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_error(int category, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Thresholds and per-thread state
void log_set_level(int level);
int log_get_level();
void log_set_thread_level(int level);
void log_clear_thread_level();
bool log_set_thread_tag(const char* tag);
void log_clear_thread_tag();
void log_thread_mark_set(uint8_t mark);
uint8_t log_thread_mark_get();
void log_thread_mark_clear();

// Output shape
void log_set_sink(LogSinkFn callback, void* context);
void log_set_timestamps(bool on);
void log_set_categories(bool on);

// Names
const char* log_level_name(int level);
const char* log_category_name(int category);

// The diagnostic formatter shared with the GUI log and the send log: returns
// the length written, or -1 for a missing output, format or zero size.
int log_format_masked(char* out, size_t size, const char* format, va_list args);
