// Layout migration: brings an older installation into the current data-folder
// layout once. Older builds kept the two server programs (the helpers) beside
// the desktop program and left a port file and a backup list in Client_Data.
//
// layout_migration_run runs at every start of the desktop program, before the
// core is initialised, under an exclusive lock on "migration.lock": the
// "settings" step carries an older settings file into Client_Data, the
// "helpers" step copies the helpers into Client_Data/Server as verified
// copies, records them as the server component and removes the originals
// (never while the running program lives in that folder: a build or install
// folder keeps its own programs). Every finished event is a synced line of
// the journal (migration_journal.h), so a killed run resumes where it stopped
// and a finished step is never repeated.
//
// layout_migration_archive_legacy runs later in the same start, without the
// lock, and moves the earlier desktop build's leftover files into an archive
// folder under Client_Data/Legacy.
//
// Neither stops the start-up: the caller logs the outcome and goes on. Both
// run on the caller's thread; one migration per data folder at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// On-disk names in Client_Data.
#define MIGRATION_LOCK_FILE_NAME "migration.lock"
#define MIGRATION_STAGING_SUFFIX ".migrating"
#define MIGRATION_LEGACY_DIR_NAME "Legacy"
#define MIGRATION_COMPONENT_FILE_NAME "component.txt"  // in Server
#define MIGRATION_LEGACY_PORT_FILE "core.port"
#define MIGRATION_LEGACY_BACKUP_FILE "BackupPlaces.txt"

// Every path is formed in a buffer of this size; one that does not fit fails
// the step that needs it.
enum { MIGRATION_PATH_SIZE = 4096, MIGRATION_MESSAGE_SIZE = 512 };

// Asked to stop a running helper before it is moved: the helper's path and
// the request's stop_context. A negative answer on failure, else the number
// of processes stopped.
typedef int (*MigrationStopHelperFn)(const char* helper_path, void* stop_context);

// The texts stay the caller's for the call.
struct MigrationRequest {
  const char* program_dir;            // folder of the running desktop program; required
  const char* data_dir;               // Client_Data under the data root; required
  const char* old_settings_path;      // an older settings file to carry into settings.txt, or null
  MigrationStopHelperFn stop_helper;  // or null
  void* stop_context;
};

// Cleared at entry of layout_migration_run.
struct MigrationOutcome {
  int32_t settings_copied;     // 1 when the settings step copied a file
  int32_t helpers_published;   // helpers copied into Server in this run
  int32_t helpers_removed;     // helpers marked removed in this run
  int32_t helpers_stopped;     // sum of what stop_helper answered
  int32_t steps_completed;     // steps run and journalled in this run (0..2)
  int32_t steps_already_done;  // steps skipped because the journal marks them done
  // The first failure: "<reason>: <path>", or the reason alone. A later
  // failure never overwrites it.
  char message[MIGRATION_MESSAGE_SIZE];
};

// 0 on success, -1 on failure (reason in the outcome). `outcome` may be null.
int layout_migration_run(const MigrationRequest* request, MigrationOutcome* outcome);

// Moves "core.port" and "BackupPlaces.txt" from `data_dir` into
// Legacy/electron-<UTC date>[-NNN]. The number of files moved (1 or 2), 0
// when there is nothing to move (no folder is made), -1 on failure (files
// already moved stay moved). `archive_dir_out` receives the archive folder's
// path, empty until one is chosen. All arguments are required.
int layout_migration_archive_legacy(const char* data_dir, char* archive_dir_out, size_t size);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: `hook` is called with the name of each point below as
// the run passes it (null removes it). Process-wide.
void layout_migration_test_set_failpoint(void (*hook)(const char* point));
// After the journal line that marks a helper published (each helper).
#define MIGRATION_FAILPOINT_AFTER_PUBLISHED "migration.after_published"
// After the journal line that marks the component record written.
#define MIGRATION_FAILPOINT_AFTER_COMPONENT "migration.after_component"
// After the journal line that marks a helper removed (each helper).
#define MIGRATION_FAILPOINT_AFTER_REMOVED "migration.after_removed"
#endif
