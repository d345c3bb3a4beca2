// Log rotation and the exit trace.
//
// Rotation: each log of the desktop program (`main.log`, `skerro.log`,
// `send.log`) is moved whole into an `OldLogs` folder beside it when it is
// opened again, under "<kind>-<UTC time>-<seq>.log", and old archives are
// pruned (10 of main/skerro/send together, 1 "electron-main", 1 "migration").
// Rotation never deletes or truncates the current log: it moves it or leaves
// it where it is.
//
// Exit trace: one descriptor on `main.log`, opened at start and independent of
// the logger, so the last line ("Ombrix exiting (...)") is written even after
// the logger shut down or when the program ends through exit() early. The
// line is written at most once per process.
#pragma once

// On-disk names: archives are found and pruned by them.
#define LOG_ROTATE_ARCHIVE_DIR "OldLogs"
#define LOG_ROTATE_MAIN_LOG "main.log"
#define LOG_ROTATE_GUI_LOG "skerro.log"
#define LOG_ROTATE_SEND_LOG "send.log"

// Rotation
// Moves the log at `path` into its folder's OldLogs and prunes. 1 when there
// was nothing to do (no file, or an empty one) or the log was moved and
// pruning finished; 0 otherwise (bad or over-long path, a link, a folder, a
// name that is none of the three logs, OldLogs unusable, no free name, the
// move or the pruning failed). Call while the log is closed.
int log_rotate(const char* path);

// When `folder`/main.log holds at least 1 MiB, compresses it into
// OldLogs/main_<local time>.log.gz and removes it; when compression fails,
// moves it to OldLogs/main_<local time>.log instead. True when there was
// nothing to do or the log left its place.
bool log_archive_main_if_large(const char* folder);

// gzip_file (telemetry.h) with both paths required; false for a missing one.
bool gzip_file_checked(const char* source, const char* destination);

// Exit trace
// Opens `folder`/main.log for appending (created 0600) and registers the
// at-exit writer. 0 on success, -1 when the path does not fit or the open
// fails. A second call replaces the descriptor.
int exit_trace_open(const char* folder);
// Records the reason the exit line will name. Kept by reference: pass a text
// that lives for the whole process (a literal).
void exit_trace_set_reason(const char* text);
// Writes "Ombrix exiting (<reason>)" now, once per process: the recorded
// reason, else `reason`, else "normal return". Safe from any thread.
void exit_trace_write(const char* reason);
// The at-exit writer: as exit_trace_write with "normal return or startup
// failure" when no reason was recorded.
void exit_trace_atexit();
