// The GUI log, "skerro.log" in the data folder: one line per event of the
// desktop program's GUI side, "[YYYY-MM-DD HH:MM:SS] message". Built so the
// log can be handed to support: every string argument prints as "[TEXT]"
// (log_format_masked), a message that names a subject, body, filename,
// attachment_name or preview field is replaced whole ("[SUBJECT]" or
// "[CONTENT]"), and CR and LF show as blanks, so each call is one line of at
// most 1,023 message bytes. Lines go to standard output and, while a file is
// open, to the file; past 1,048,575 bytes the file is rotated into OldLogs.
// Any thread; one lock, held only while a line is written.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

enum : int { SKERRO_LOG_MESSAGE_MAX = 1023, SKERRO_LOG_PATH_MAX = 255 };
// The file is rotated once it holds more than this many bytes.
enum : uint64_t { SKERRO_LOG_ROTATE_BYTES = 1048575 };

// Closes an open file, rotates an existing log at `path` into its OldLogs
// (log_rotate) and appends to `path` from now on (created 0600). Nothing is
// reported: when the path is null, empty or longer than SKERRO_LOG_PATH_MAX,
// the rotation fails or the file cannot be opened, lines go to standard
// output only.
void skerro_log_open(const char* path);
// Closes the file; lines go to standard output only until the next open.
void skerro_log_close();
// Keeps lines off standard output (tests); the program leaves it clear.
void skerro_log_set_quiet(bool quiet);

void skerro_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
