// The update check and the client download: what is installed, what the
// nodes publish ("ombrix_client_manifest", "ombrix_client_version", fetched
// by consensus), and whether a verified client update waits in the data
// folder's "Updates". The download stages a legacy client package with the
// two server programs beside "server-update.txt", or hands a component
// manifest to component staging. Three small files in "Updates" carry a
// staged update to the installer script: "current_update.txt" (written
// here), "failed_updates.txt" (written by the installer when it rolled back)
// and the staging folder's "server-update.txt".
//
// Also here: the process-wide download progress that the GUI polls and
// cancels through, under one mutex.
//
// The check and the download run one at a time on the caller's thread; the
// progress functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updates/update_manifest.h"
#include "updates/update_staging.h"

// ---------------------------------------------------------------------------
// Stable values

// Result codes of the check and the download (the facade passes them on).
enum : int32_t {
  UPDATE_RESULT_OK = 0,
  UPDATE_RESULT_ARGS = 1,
  UPDATE_RESULT_NOTHING = 3,
  UPDATE_RESULT_FAILED = 6,
};

// Files in "Updates" (on disk; the installer script reads them).
#define UPDATE_CURRENT_FILE "current_update.txt"
#define UPDATE_FAILED_FILE "failed_updates.txt"
#define UPDATE_SERVER_RECEIPT_FILE "server-update.txt"
#define UPDATE_PROGRAM_NAME "Ombrix"

enum : size_t {
  UPDATE_FILE_PATH_MAX = 511,         // longest path of a file in "Updates"
  UPDATE_PUBLICATION_MAX_BYTES = 65536,  // the version publication, whole
  UPDATE_MESSAGE_SIZE = 256,
};

// ---------------------------------------------------------------------------
// Records

// Filled for the GUI; zeroed at the start of every check.
struct UpdateStatus {
  uint32_t success;  // the check reached a conclusion
  char program[64];
  char current_version[32];
  char latest_version[32];
  uint32_t update_available;
  char message[UPDATE_MESSAGE_SIZE];
  uint32_t staged_update_available;  // a verified client update is staged and usable
  char staged_version[32];
  char package_path[512];
  char sha256[72];
  uint64_t size_bytes;
};

// Code (UPDATE_RESULT_*) and the text a caller shows.
struct UpdateResult {
  int32_t code;
  char message[UPDATE_MESSAGE_SIZE];
};

// ---------------------------------------------------------------------------
// Download progress (process-wide)

// Request < 0 resets (answers 0), > 0 asks to cancel, 0 only reads. Answers
// bit 1 while a component downloads and bit 2 while cancellation is asked;
// the outputs (each optional) get the current values.
int update_progress_poll(int request, int32_t* component, uint64_t* done, uint64_t* total);
// The `cancelled` and `progress` operations of the standard UpdateOps.
int update_progress_cancelled(void* user);
void update_progress_set(void* user, uint32_t component, uint64_t done, uint64_t total);
// Counts the resumable object transfers that the transfer manager runs now
// into `count`: 1 when none run, 0 when some do, -1 with the store's result
// name in `message` when the list fails.
int update_pending_transfers_count(int* count, char* message, size_t message_size);
// The standard operations: HTTPS download, wall clock, the free-space hook
// and the progress above.
UpdateOps update_standard_ops();

// ---------------------------------------------------------------------------
// Published texts

// Validator of "ombrix_client_version": a first line, then a JSON object
// whose only member "linux-tar-gz" is a date "YYYY-MM-DD"; at most
// UPDATE_PUBLICATION_MAX_BYTES. On 1 the text is replaced in place by the
// date; on 0 it is untouched. `text` holds `length` bytes and one more for
// the NUL.
int update_version_publication_check(char* text, size_t length);

// ---------------------------------------------------------------------------
// The files in "Updates"

// Writes "current_update.txt" through a ".tmp" file; 1 or 0.
// `component_plan` adds the line "component_plan=2".
int current_update_write(const char* data_folder, const char* version, const char* package_path,
                         const char* sha256, uint64_t size, bool component_plan);
// Reads "current_update.txt" into the status's staged fields and sets
// `staged_update_available` when the staged update is usable.
void current_update_read(const char* data_folder, UpdateStatus* status);
// 1 when a valid line of "failed_updates.txt" has `version` (and `sha256`
// when given, case ignored); with `out`, the last valid line's version is
// copied there. 0 for a missing file or no match.
int failed_updates_lookup(const char* data_folder, const char* version, const char* sha256, char* out,
                          size_t out_size);

// Downloads one allowed URL into `path` with a byte limit (the expected
// size, or UPDATE_FILE_SIZE_MAX when 0) and checks its SHA-256. 1 with the
// size, else 0 and no file.
int update_download_verified_file(const char* url, const HttpTimeouts* timeouts, const char* path,
                                  const char* expected_sha256, uint64_t expected_size, uint64_t* size_out);

// ---------------------------------------------------------------------------
// The check and the download

// Fills the status. RESULT 0, or UPDATE_RESULT_ARGS "update status args"
// for a missing data folder or status.
int update_check(const char* data_folder, UpdateStatus* status, UpdateResult* result);
// Downloads and stages the published update (UPDATE_RESULT_* with the
// result's message; on success the status's message is the text to show).
int update_client_download(const char* data_folder, UpdateStatus* status, UpdateResult* result);

// Validates a component manifest, reads the three records and selects
// automatically into `txn`. 1 on success.
int update_components_evaluate(const char* manifest_text, size_t length, const char* data_folder,
                               UpdateTransaction* txn);
// The component path of the download.
int update_components_stage(const char* manifest_text, size_t length, const char* data_folder, UpdateStatus* status,
                            UpdateResult* result);

// "Ombrix.exe" in the running program's folder: where the client component
// is installed. False when it cannot be resolved or does not fit.
bool update_client_program_path(char* out, size_t size);
