#include "gui/shell/skerro_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "core/log_rotate.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"

namespace {

// Guards everything below and the standard-output copy, so lines from the
// main thread, the job thread and the theme workers never interleave.
Mutex log_lock;
FILE* log_file OMBRIX_GUARDED_BY(log_lock) = nullptr;
char log_path[SKERRO_LOG_PATH_MAX + 1] OMBRIX_GUARDED_BY(log_lock);
uint64_t log_size OMBRIX_GUARDED_BY(log_lock) = 0;
bool log_quiet OMBRIX_GUARDED_BY(log_lock) = false;

// Opens log_path for appending; the log may name the user's folders, so it
// is private to the user like the core's main.log.
void open_file_locked() OMBRIX_REQUIRES(log_lock) {
  UniqueFd owned(::open(log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!owned) return;
  log_file = fdopen(owned.get(), "ab");
  if (!log_file) return;
  const int fd = owned.release();  // the stream closes it
  struct stat st {};
  log_size = fstat(fd, &st) == 0 && st.st_size > 0 ? (uint64_t)st.st_size : 0;
}

void close_file_locked() OMBRIX_REQUIRES(log_lock) {
  if (log_file) std::fclose(log_file);
  log_file = nullptr;
}

}  // namespace

void skerro_log_open(const char* path) {
  MutexLock hold(log_lock);
  close_file_locked();
  log_path[0] = '\0';
  log_size = 0;
  if (!path || !path[0] || std::strlen(path) > SKERRO_LOG_PATH_MAX) return;
  // 0 from log_rotate means an old log is still in the way: never append to it.
  if (log_rotate(path) == 0) return;
  std::memcpy(log_path, path, std::strlen(path) + 1);
  open_file_locked();
}

void skerro_log_close() {
  MutexLock hold(log_lock);
  close_file_locked();
}

void skerro_log_set_quiet(bool quiet) {
  MutexLock hold(log_lock);
  log_quiet = quiet;
}

void skerro_log(const char* format, ...) {
  if (!format) return;
  char formatted[SKERRO_LOG_MESSAGE_MAX + 1];
  va_list args;
  va_start(args, format);
  const int written = log_format_masked(formatted, sizeof formatted, format, args);
  va_end(args);
  if (written < 0) return;

  const char* redacted = log_redaction_for(formatted);
  char message[SKERRO_LOG_MESSAGE_MAX + 1];
  std::snprintf(message, sizeof message, "%s", redacted ? redacted : formatted);
  for (char* p = message; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';

  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  char line[sizeof stamp + sizeof message + 8];
  const int length = std::snprintf(line, sizeof line, "[%s] %s\n", stamp, message);
  if (length <= 0) return;

  MutexLock hold(log_lock);
  if (!log_quiet) {
    std::fwrite(line, 1, (size_t)length, stdout);
    std::fflush(stdout);
  }
  if (!log_file) return;
  log_size += std::fwrite(line, 1, (size_t)length, log_file);
  std::fflush(log_file);
  if (log_size <= SKERRO_LOG_ROTATE_BYTES) return;
  // The line that crossed the limit ends this file; the next starts a new one.
  // When the old file cannot be moved away, logging to the file stops until
  // the next skerro_log_open rather than growing it without bound.
  close_file_locked();
  log_size = 0;
  if (log_rotate(log_path) != 0) open_file_locked();
}
