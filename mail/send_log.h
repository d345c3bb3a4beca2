// The send log: "send.log" in the data folder, one JSON object per line for
// each notable step of an object transfer. It lives apart from main.log so a
// record of every send survives that log's rotation, and its lines never carry
// a subject, a body, a file name or a preview: string arguments are masked by
// the core log's formatter and any extra text naming such a field is replaced
// whole.
//
// One process-wide instance under its own mutex; every call may come from any
// thread. Lines are written and flushed whole, so concurrent writers (the
// transfer manager's worker and range threads) never interleave.
//
// Start and stop belong to the facade: send_log_init at start with the switch
// from send_log_enabled_at_start, send_log_close at shut-down. A failure of the
// send log never fails a send: the log is simply off and lines are dropped.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/result.h"

// On disk: the log's name in the data folder, and its size rotation (the
// file is rotated when it holds at least SEND_LOG_ROTATE_BYTES when opened,
// into "send.log.1" .. "send.log.5").
#define SEND_LOG_FILE_NAME "send.log"
enum : uint64_t { SEND_LOG_ROTATE_BYTES = 10485760 };
enum : int { SEND_LOG_GENERATIONS = 5 };

// Bounds of the stored folder and path (bytes, with the terminator), and of
// the formatted extra members of one line.
enum : size_t { SEND_LOG_PATH_SIZE = 512, SEND_LOG_EXTRA_SIZE = 4096 };
// Sizes of the outputs of send_log_new_send_id and send_id_short.
enum : size_t { SEND_LOG_SEND_ID_SIZE = 18, SEND_ID_SHORT_SIZE = 9 };

// Open and close
// Stores the folder, moves an existing non-empty log into OldLogs
// (log_rotate) and, when `enabled`, opens the log (size rotation first).
// RESULT_SUCCESS; RESULT_INVALID_PARAM without a folder or when the path does
// not fit; RESULT_FILE_ERROR when the old log cannot be set aside or the new
// one cannot be opened (the log then stays off).
CoreResult send_log_init(const char* data_folder, bool enabled);
// Closes the file and switches the log off.
void send_log_close();
// Switches the log on (opening the file as at start: RESULT_INVALID_PARAM
// before any send_log_init, RESULT_FILE_ERROR when it cannot be opened) or
// off (closing it).
CoreResult send_log_set_enabled(bool on);
// On and open.
bool send_log_is_active();
// The start-up switch: the configuration key's value, overridden by a
// non-empty OMBRIX_SEND_LOG (on for a first character 1, T, t, Y or y).
bool send_log_enabled_at_start(bool config_enabled);

// Writing
// Appends one line while the log is on. `send_id` may be null (written as
// ""), `phase` null or empty (written as "UNKNOWN"); `format` with its
// arguments gives extra JSON members (none for a null or empty result).
void send_log_write(const char* send_id, const char* phase, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void send_log_writev(const char* send_id, const char* phase, const char* format, va_list args);

// Helpers for the texts of a line
// Copies `text` for use inside a JSON string (\t \n \r \" \\, \u00XX for other
// control bytes); stops when fewer than 8 bytes of room remain and always
// terminates an output of non-zero size.
void send_log_json_escape(const char* text, char* out, size_t size);
// "s" and 16 lower-case hex digits (random bytes mixed with the wall clock).
void send_log_new_send_id(char out[SEND_LOG_SEND_ID_SIZE]);
// The first 8 characters of `text` (all of it when shorter, "" for null).
void send_id_short(const char* text, char out[SEND_ID_SHORT_SIZE]);

