// The three small files in the content server's storage folder that let the
// outside world see and guard a running server:
//   ombrix-server.status  - the server's state, replaced whole on every change
//                           and about once a second while serving; the hosting
//                           code of the desktop program and the supervisor
//                           reads it.
//   ombrix-server.token   - the control token, 64 lower-case hex characters,
//                           owner-only. Nothing in the delivered programs
//                           reads it beyond the start's check.
//   .instance.lock        - the single-instance lock: only the exclusive
//                           flock on it counts; the file is never deleted.
//
// Everything here is free of the server's context: the program fills a
// StatusSnapshot under its own state mutex and hands a copy to the writer.
// No function keeps state except the process-wide lock record of the
// *_global calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// ---------------------------------------------------------------------------
// File names and limits (on disk; readers in other programs rely on them)

#define SERVER_STATUS_FILE_NAME "ombrix-server.status"
#define SERVER_TOKEN_FILE_NAME "ombrix-server.token"
#define INSTANCE_LOCK_FILE_NAME ".instance.lock"

enum : int { SERVER_STATUS_VERSION = 1 };                   // status_version= line
enum : unsigned { SERVER_SOFTWARE_VERSION = 20261001 };      // software_version= line
enum : size_t {
  SERVER_STATUS_MAX_BYTES = 1344,        // a longer text is not written
  SERVER_STATUS_BIND_MAX = 45,           // characters of the bind address
  SERVER_STATUS_ERROR_MAX = 319,         // characters of last_error
  SERVER_STATUS_TMP_PATH_MAX = 519,      // the ".tmp" beside the status file
  STATUS_FILE_LINE_MAX = 1023,           // lines the value reader looks at
  CONTROL_TOKEN_BYTES = 32,
  CONTROL_TOKEN_HEX = 64,                // characters in the token file
  CONTROL_TOKEN_LINE_MAX = 71,           // the first line read when loading
  INSTANCE_LOCK_PATH_MAX = 4159,
};

// ---------------------------------------------------------------------------
// Status

// Values on disk through their names.
enum ServerState : int32_t {
  SERVER_STATE_STARTING = 0,
  SERVER_STATE_RUNNING = 1,
  SERVER_STATE_STOPPING = 2,
  SERVER_STATE_STOPPED = 3,
  SERVER_STATE_FAILED = 4,
};

struct StatusSnapshot {
  int32_t state = SERVER_STATE_STARTING;
  char bind_address[SERVER_STATUS_BIND_MAX + 1] = {};
  uint16_t port = 0;                 // bound port, or the configured one before
  uint64_t started_at = 0;           // Unix seconds when the start completed
  uint64_t uptime = 0;               // seconds
  uint32_t active_sessions = 0;
  uint64_t connections_accepted = 0;  // nothing fills it; the line stays
  uint64_t frames_rejected = 0;       // nothing fills it; the line stays
  char last_error[SERVER_STATUS_ERROR_MAX + 1] = {};
  uint32_t pid = 0;
  bool payment_active = false;       // the payment ledger is open
  bool identity_active = false;      // ticket redemption is configured
};

// "starting", "running", "stopping", "stopped", "failed", else "unknown".
const char* server_state_name(int32_t state);

// Copies `text` into the snapshot's last error (cut to fit); null clears it.
void server_status_set_error(StatusSnapshot* snapshot, const char* text);

// The 14-line text into `buffer`; CR and LF in the last error become
// blanks. The length, or -1 when it does not fit `size`.
int server_status_format(const StatusSnapshot* snapshot, char* buffer, size_t size);

// Formats into a SERVER_STATUS_MAX_BYTES buffer and replaces the file at
// `status_path` through "<path>.tmp" and a rename (no sync: readers only
// need old-or-new). 0, or -1 with nothing changed on disk.
int server_status_file_write(const StatusSnapshot* snapshot, const char* status_path);

// The value of the first line that begins with `key` and "=", without its
// line end. 0, or -1 when absent, unreadable or longer than `size` - 1.
int status_file_read_value(const char* path, const char* key, char* out, size_t size);

// ---------------------------------------------------------------------------
// Control token

// Loads the owner-only token at `path`, or creates one from the checked
// random source when no file is there. On 0 `token_out` holds the 64
// characters and a NUL; on -1 it is wiped and `error` (of `error_size`
// bytes, may be null) says why. The caller wipes `token_out` when done.
int control_token_load_or_create(const char* path, char token_out[CONTROL_TOKEN_HEX + 1], char* error,
                                 size_t error_size);

// ---------------------------------------------------------------------------
// Instance lock

struct InstanceLock {
  bool held = false;
  int fd = -1;
  char path[INSTANCE_LOCK_PATH_MAX + 1] = {};
};

void instance_lock_init(InstanceLock* lock);
// Takes the exclusive lock on "<folder>/.instance.lock" and writes
// "pid=<pid>" into it. RESULT_SUCCESS; RESULT_ERROR when this record already
// holds a lock; RESULT_INVALID_PARAM for a missing, empty or over-long
// folder; RESULT_FILE_ERROR when the file cannot be opened or locked;
// RESULT_BUSY when another holder has it.
CoreResult instance_lock_acquire(InstanceLock* lock, const char* folder);
void instance_lock_release(InstanceLock* lock);
// The lock file's path ("" without a record).
const char* instance_lock_path(const InstanceLock* lock);

// The same on one process-wide record.
CoreResult instance_lock_acquire_global(const char* folder);
void instance_lock_release_global();
const char* instance_lock_path_global();
