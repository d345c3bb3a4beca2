#include "gui/shell/start_clock.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

double clock_ms(clockid_t id) {
  timespec now{};
  if (clock_gettime(id, &now) != 0) return -1;
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The process's start in milliseconds since boot; -1 when unknown. Read once:
// it does not change.
double process_start_ms() {
  static double start = [] {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1.0;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return -1.0;
    text[n] = '\0';
    uint64_t ticks = 0;
    const long hz = sysconf(_SC_CLK_TCK);
    if (!start_clock_parse_stat(text, &ticks) || hz <= 0) return -1.0;
    return static_cast<double>(ticks) * 1e3 / static_cast<double>(hz);
  }();
  return start;
}

}  // namespace

double start_clock_monotonic_ms() { return clock_ms(CLOCK_MONOTONIC); }

double start_clock_since_process_ms() {
  const double start = process_start_ms();
  // The kernel counts a process's start on the boot clock.
  const double now = clock_ms(CLOCK_BOOTTIME);
  if (start < 0 || now < start) return -1;
  return now - start;
}

bool start_clock_parse_stat(const char* text, uint64_t* ticks) {
  if (!text || !ticks) return false;
  // The command name in parentheses may hold blanks and ')': fields count
  // from the last ')'. After it come field 3 (state) ... field 22 (start).
  const char* p = std::strrchr(text, ')');
  if (!p) return false;
  p++;
  for (int field = 3; field <= 22; field++) {
    while (*p == ' ') p++;
    if (*p == '\0') return false;
    if (field == 22) {
      char* end = nullptr;
      const unsigned long long value = std::strtoull(p, &end, 10);
      if (end == p || (*end != ' ' && *end != '\0' && *end != '\n')) return false;
      *ticks = value;
      return true;
    }
    while (*p && *p != ' ') p++;
  }
  return false;
}
