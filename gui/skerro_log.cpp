/*
 * Writes stamped, masked log lines to an optional file and to standard output. The file handle and
 * the quiet flag are shared by all threads and touched only under one mutex, while each line is
 * formatted on the caller's stack before the lock is taken.
 */
#include "gui/skerro_log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/log.h"

namespace {

std::mutex log_lock;
FILE* log_file = nullptr;
bool log_quiet = false;

}  // namespace

bool skerro_log_open(const char* path) {
  std::lock_guard<std::mutex> hold(log_lock);
  // The old file is closed before the new one is tried, so after a failed open no file is logged
  // to.
  if (log_file) std::fclose(log_file);
  log_file = path ? std::fopen(path, "a") : nullptr;
  return path == nullptr || log_file != nullptr;
}

void skerro_log_close() { skerro_log_open(nullptr); }

void skerro_log_set_quiet(bool quiet) {
  std::lock_guard<std::mutex> hold(log_lock);
  log_quiet = quiet;
}

void skerro_log(const char* format, ...) {
  if (!format) return;
  char message[SKERRO_LOG_MESSAGE_MAX + 1];
  va_list args;
  va_start(args, format);
  const int written = log_format_masked(message, sizeof message, format, args);
  va_end(args);
  if (written < 0) return;
  // Line breaks become blanks after masking, which keeps one call to one line.
  for (char* p = message; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';

  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  std::lock_guard<std::mutex> hold(log_lock);
  if (log_file) {
    std::fprintf(log_file, "[%s] %s\n", stamp, message);
    std::fflush(log_file);
  }
  if (!log_quiet) {
    std::fprintf(stdout, "[%s] %s\n", stamp, message);
    std::fflush(stdout);
  }
}
