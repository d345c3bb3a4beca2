/*
 * Reads a long from text and range-checks it before storing it.
 */
#include "core/number_text.h"

#include <errno.h>

#include <cstdlib>

bool number_text_parse_long(const char* text, long low, long high, long* out) {
  if (!text || !out) return false;
  char* end = nullptr;
  // strtol leaves errno alone on success, so a stale value would refuse good text.
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}
