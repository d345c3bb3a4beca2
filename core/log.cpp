// Placeholder: the full logger replaces this file.
#include "core/log.h"

#include <cstdio>

void log_writev(int level, int category, const char* format, va_list args) {
  (void)level;
  (void)category;
  if (!format) return;
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
}

void log_write(int level, int category, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  log_writev(level, category, format, ap);
  va_end(ap);
}

#define LOG_SHORTHAND(fn, lvl)                       \
  void fn(int category, const char* format, ...) {   \
    va_list ap;                                      \
    va_start(ap, format);                            \
    log_writev(lvl, category, format, ap);           \
    va_end(ap);                                      \
  }
LOG_SHORTHAND(log_debug, LOG_DEBUG)
LOG_SHORTHAND(log_info, LOG_INFO)
LOG_SHORTHAND(log_warn, LOG_WARN)
LOG_SHORTHAND(log_error, LOG_ERROR)
