/*
 * Reads one line up to its newline or the end of the file, consuming bytes that do not fit, so the
 * next call starts on a new line.
 */
#include "core/file_line.h"

bool file_line_read(FILE* file, char* line, size_t size, FileLine* read) {
  read->length = 0;
  read->nul = false;
  size_t kept = 0;
  bool any = false;
  bool cr = false;
  bool last_cr = false;
  int ch;
  while ((ch = fgetc(file)) != EOF && ch != '\n') {
    any = true;
    read->length++;
    last_cr = ch == '\r';
    if (ch == '\0') read->nul = true;
    if (ch == '\r') cr = true;
    if (!cr && kept + 1 < size) line[kept++] = static_cast<char>(ch);
  }
  // A final CR is not counted: "ab\r\n" gives length 2.
  if (last_cr) read->length--;
  line[kept] = '\0';
  return any || ch == '\n';
}
