/*
 * Formats through vsnprintf, which cuts to fit and writes the NUL.
 */
#include "core/str_format.h"

#include <cstdarg>
#include <cstdio>

void str_format_trunc(char* out, size_t size, const char* format, ...) {
  if (!out || size == 0) return;
  va_list args;
  va_start(args, format);
  vsnprintf(out, size, format, args);
  va_end(args);
}
