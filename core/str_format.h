// printf into a caller's fixed buffer, for messages and error texts.
//
// Re-entrant, no allocation, no lock.
#pragma once

#include <cstddef>

// Formats into out[size], cut short to fit and always ended with a NUL; a
// null out or size 0 is left alone.
void str_format_trunc(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
