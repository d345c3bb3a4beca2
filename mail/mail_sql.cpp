#include "mail/mail_sql.h"

#include <cstddef>

#include "core/platform.h"

int64_t mail_now_seconds() { return platform_wall_ms() / 1000; }

bool mail_task_id_valid(const char* text) {
  if (!text) return false;
  size_t n = 0;
  for (; text[n]; n++) {
    char c = text[n];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok || n >= 63) return false;
  }
  return n >= 1;
}
