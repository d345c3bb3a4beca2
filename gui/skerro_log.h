// The GUI log: one line per event of the desktop program's GUI side, each
// "[YYYY-MM-DD HH:MM:SS] message", the message at most 1,023 bytes with CR
// and LF shown as blanks and every text argument masked (log_format_masked:
// string arguments become "[TEXT]", so no address, path or secret reaches
// the file). Lines go to the open log file and to standard output unless
// quiet. Any thread; one lock, held only while a line is written.
#pragma once

#include <cstdarg>
#include <cstddef>

enum : int { SKERRO_LOG_MESSAGE_MAX = 1023 };

// Appends to `path` from now on (null closes the file); false when it cannot
// be opened.
bool skerro_log_open(const char* path);
void skerro_log_close();
void skerro_log_set_quiet(bool quiet);

void skerro_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
