// Task files: how a long operation (deposit, upgrade, upload, send, sync...)
// reports its progress. One small JSON object per task in the `Tasks` folder
// of the data folder, named "<task id>.json"; the operation rewrites it as it
// goes and the user interface polls it for a progress bar, a message and
// result data. Every write replaces the whole file (fresh temporary file,
// synced, renamed over the target, folder synced), so a reader always sees a
// complete record.
//
// A record holds, in this order and one per line: "status" (running, success,
// failed, cancelled), "task_id", "progress" (0..100 by convention),
// "message" and "data" (an object of result members). A finished task
// (success or failed) is not set running again by a late progress report.
// A success keeps its outcome: a later task_fail or task_cancel leaves it as
// it is (only task_file_update rewrites it). A failure may still end in
// success: a recovery that finished the work later (a deposit waiting for
// the network) completes it.
// At start the core marks tasks a crash left running as failed.
//
// Ids are checked before they become a path: only [A-Za-z0-9_-], at most
// TASK_ID_MAX_LENGTH characters. Members given as text are JSON member text
// ("key": value, ...) and are parsed, never pasted, so the file stays valid
// JSON whatever a caller passes.
//
// Writers serialise on one process-wide mutex around their whole
// read-modify-write; readers take no lock. Other processes are not
// coordinated. All functions may be called from any thread.
//
// Results: RESULT_SUCCESS done; RESULT_INVALID_PARAM bad argument (id,
// status, member text); RESULT_MEMORY_ERROR no memory; RESULT_FILE_ERROR the
// file or folder cannot be read, written or created (no data folder counts
// as this); RESULT_NOT_FOUND no such task; RESULT_CORRUPT_FILE the file is
// not a task record; RESULT_BUSY task_create found the id taken;
// RESULT_DURABILITY_UNCERTAIN the file was replaced but the folder sync could
// not be confirmed. A failed write leaves the previous file as it was and
// removes its temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

// On disk: folder, extension, member names and status texts. The UI reads
// them; never change.
#define TASK_DIR_NAME "Tasks"
#define TASK_FILE_EXTENSION ".json"
#define TASK_STATUS_RUNNING "running"
#define TASK_STATUS_SUCCESS "success"
#define TASK_STATUS_FAILED "failed"
#define TASK_STATUS_CANCELLED "cancelled"

enum {
  TASK_ID_MAX_LENGTH = 58,                // "<id>.json" stays within the 63 characters the sweep reads
  TASK_ID_SIZE = 64,                      // a buffer that holds any valid id
  TASK_ID_GENERATED_LENGTH = 26,          // "Sep-15-26_02-51-44-pm-f03f"
  TASK_FILE_MAX_BYTES = 4 * 1024 * 1024,  // larger files are refused on reading
  TASK_MESSAGE_MAX = 2047,                // bytes of a message kept; longer ones are cut at a character boundary
  TASK_STRING_VALUE_MAX = 1023,           // bytes of a task_add_string value kept, likewise
  TASK_DATA_OBJECT_MAX = 4096,            // bytes of the object text task_complete accepts
  TASK_STATUS_SIZE = 32,
  TASK_MESSAGE_SIZE = TASK_MESSAGE_MAX + 1,
  TASK_MAX_DEPTH = 64,      // nesting of a whole record; deeper files are refused (13)
  TASK_MAX_MEMBERS = 4096,  // object members in a whole record, nested ones included
};

// Ids
// True for 1..TASK_ID_MAX_LENGTH characters of [A-Za-z0-9_-].
bool task_id_is_valid(const char* id);
// "Mon-DD-YY_hh-mm-ss-am-xxxx": local time on the 12-hour clock and two
// CSPRNG bytes in lower-case hex. RESULT_INVALID_PARAM when `size` <
// TASK_ID_GENERATED_LENGTH + 1; RESULT_ERROR when the local time cannot be
// had (out emptied).
CoreResult task_id_generate(char* out, size_t size);
// "<data folder>/Tasks/<id>.json". RESULT_INVALID_PARAM for an invalid id or
// a path that does not fit; RESULT_FILE_ERROR when no data folder is set.
CoreResult task_file_path(const char* id, char* out, size_t size);

// Creating. The record starts running at 0 with the message (default
// "Starting task...") and an empty data object. The Tasks folder is made
// (0700) when missing; the file gets 0600.
// A caller's id that already exists is refused with RESULT_BUSY and left as
// it was.
CoreResult task_create(const char* id, const char* message);
// Generates an id, creates its task and copies the id into `id_out`
// (at least TASK_ID_GENERATED_LENGTH + 1 bytes); a clash draws a new id.
CoreResult task_create_new(char* id_out, size_t id_size, const char* message);

// Writers. `message` null takes the default shown; `percent` < 0 keeps the
// current progress where noted. Member texts are JSON object members without
// the braces (`"phase": "grading", "n": 3`); a member replaces the one of the
// same key in place of adding a second, the others keep their order.
CoreResult task_progress(const char* id, int percent, const char* message);  // "Processing..."
// Success at 100 ("Task complete"), merging the members of `data_json`, one
// JSON object shorter than TASK_DATA_OBJECT_MAX + 1 bytes. A null, malformed
// or oversized object completes the task without new data (logged).
CoreResult task_complete(const char* id, const char* message, const char* data_json);
CoreResult task_complete_plain(const char* id, const char* message);
CoreResult task_fail(const char* id, const char* message);  // "Task failed", progress kept
// As task_fail, merging `members`; malformed members are dropped (logged)
// and the task still fails.
CoreResult task_fail_with_data(const char* id, const char* message, const char* members);
CoreResult task_fail_quiet(const char* id, const char* message);  // logged at DEBUG only
CoreResult task_cancel(const char* id, const char* message);      // "Background task stopped"
// Running at `percent`, also after the task finished. Null message keeps it.
CoreResult task_force_running(const char* id, int percent, const char* message);
// Running (unless finished) at `percent`; null message or members keep them.
CoreResult task_update_running(const char* id, int percent, const char* message, const char* members);
// Data only: status, progress and message are kept.
CoreResult task_add_string(const char* id, const char* key, const char* value);
CoreResult task_add_counts(const char* id, uint32_t bank, uint32_t fracked, uint32_t counterfeit, uint32_t limbo,
                           uint32_t duplicate, uint32_t error);
CoreResult task_add_data(const char* id, const char* members);
// The rewrite behind every writer: status null keeps it (it must otherwise be
// one of the four), progress -1 keeps it, message null keeps it, members
// null adds none. A finished task given "running" is left as it is (0).
CoreResult task_file_update(const char* id, const char* status, int progress, const char* message, const char* members);

// Reading
// The whole file as NUL-terminated text in a malloc'd buffer the caller
// frees; `length_out` (optional) excludes the terminator. 6 also for a file
// larger than TASK_FILE_MAX_BYTES.
CoreResult task_file_read(const char* id, char** text_out, size_t* length_out);
// Status, progress and message, each optional, cut to their buffer sizes;
// a missing member reads as "" or 0.
CoreResult task_read_status(const char* id, char* status, size_t status_size, int* progress, char* message,
                            size_t message_size);
// The "data" object with its braces as the file shows it ("{ ... }", "{}"),
// "" when there is none; cut to size - 1 bytes.
CoreResult task_read_data(const char* id, char* out, size_t size);

// Start-up recovery
// A running task becomes failed with a message naming what was interrupted
// (progress and data kept), or cancelled when it is a directory sync. True
// only for the first.
bool task_recover_interrupted(const char* id);
// Whether a task's status and message are those task_recover_interrupted
// writes: failed as interrupted by a close, whatever the activity.
bool task_failed_as_interrupted(const char* status, const char* message);
// Runs task_recover_interrupted on every "<id>.json" in the Tasks folder
// except the `keep_count` ids in `keep_ids` (the tasks the caller resumes
// itself; null or empty entries are ignored), after removing the temporary
// files ("<id>.json.<32 hex>.tmp") of writes a killed process left (under the
// task mutex, so no write of this process is cut). Answers the number of
// tasks failed; 0 without a Tasks folder; -1 when it cannot be listed.
int task_sweep_at_start(const char* const* keep_ids, int keep_count);

// Record text: the parser and the rewrite on their own, without files.
struct TaskRecordFields {
  char status[TASK_STATUS_SIZE];    // "" when missing
  int progress;                     // 0 when missing
  char message[TASK_MESSAGE_SIZE];  // "" when missing
  bool has_data;                    // a "data" object is present
};
// RESULT_SUCCESS and the fields of a record; RESULT_CORRUPT_FILE when the
// text is not one JSON object within the limits above; RESULT_INVALID_PARAM
// missing argument.
CoreResult task_record_parse(const char* text, size_t length, TaskRecordFields* out);
// Applies one update (as task_file_update, plus `force_running`) to a
// record for task `id` and answers the new text, malloc'd, NUL-terminated,
// freed by the caller. RESULT_NO_CHANGE when the update leaves a finished
// task as it is (no text is made); RESULT_CORRUPT_FILE when `text` is not a
// record; RESULT_INVALID_PARAM bad update.
CoreResult task_record_apply(const char* id, const char* text, size_t length, const char* status, int progress,
                             const char* message, const char* members, bool force_running, char** out,
                             size_t* out_length);

// Named points of the writers, for crash tests (test builds only; nothing
// is called elsewhere).
#define TASK_FAILPOINT_TEMP_WRITTEN "task.temp_written"  // a rewrite's temporary file synced, not yet renamed
#define TASK_FAILPOINT_FINISHING "task.finishing"        // a write that ends a task, before the task mutex

#ifdef OMBRIX_FAILPOINTS
// Test builds: calls `hook` at each named point above (null clears).
void task_test_set_failpoint(void (*hook)(const char* point));
// Test builds: the next `count` ids task_id_generate answers are taken from
// `ids` in order (copied); then generation returns to the clock and the
// random source. Null or 0 clears.
void task_test_script_ids(const char* const* ids, int count);
#endif
