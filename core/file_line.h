// Reading text files a line at a time, whatever a line's length: a line
// longer than the caller's buffer stays one line (its tail is never read as
// a line of its own, as with fgets) and a NUL inside it is reported rather
// than hidden, so a reader can refuse such a line whole.
//
// No state; any thread, one FILE per thread.
#pragma once

#include <cstddef>
#include <cstdio>

// What file_line_read saw of one line.
struct FileLine {
  size_t length;  // characters without the line feed and a CR just before it
  bool nul;       // a NUL byte among them
};

// Reads up to and past the next line feed, keeping in `line` (NUL-ended) at
// most `size - 1` characters of the part before the first CR; false at the
// end of the file. The caller refuses a line with `length >= size` or `nul`.
// `size` >= 1.
bool file_line_read(FILE* file, char* line, size_t size, FileLine* read);
