// Placeholder: the full platform layer replaces this file.
#include "core/platform.h"

#include <cstring>

int64_t platform_wall_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int64_t platform_monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

bool platform_localtime(const time_t* time, struct tm* out) {
  return time && out && localtime_r(time, out) != nullptr;
}

void str_copy_trunc(char* dst, const char* src, size_t size) {
  if (!dst || !src || size == 0) return;
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}
