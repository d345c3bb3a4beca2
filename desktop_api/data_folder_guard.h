// The data-folder guard: one desktop process owns one data folder, and one
// data folder is owned by one process. Before the core opens any file,
// desktop_api_init takes the guard: it resolves Client_Data under the data
// root, proves the folder can be written, makes Tasks, takes an exclusive
// non-blocking lock on ".instance.lock" (opened close-on-exec, so programs
// the desktop starts later never inherit it), claims and freezes the path
// service's folder overrides for this data root and notes whether a mailbox
// identity coin is present. desktop_api_shutdown releases both.
//
// Earlier still, the desktop start-up runs the one-time layout migration
// through desktop_run_migration.
//
// The guard fields live in DesktopApiContext (desktop_api_context.h). The
// lock file is never deleted and holds nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"
#include "updates/layout_migration.h"

// On-disk names.
#define DATA_FOLDER_LOCK_FILE ".instance.lock"
#define DATA_FOLDER_WRITE_TEST_FILE ".write-test.tmp"
#define DATA_FOLDER_TASKS_DIR "Tasks"
#define DATA_FOLDER_WINDOW_SETTINGS_FILE "ombrix-window-settings.json"  // in the data root

// Guard answers; desktop_api_init turns them into a DesktopApiCode.
typedef int DataFolderGuardCode;
enum : int {
  DATA_FOLDER_GUARD_OK = 0,
  DATA_FOLDER_GUARD_NO_CONTEXT = 1,
  DATA_FOLDER_GUARD_BAD_PATH = 2,      // root missing or too long; a fixed path does not fit; no Tasks
  DATA_FOLDER_GUARD_IN_USE = 3,        // another process holds the lock
  DATA_FOLDER_GUARD_LOCK_OPEN = 4,     // the lock file cannot be opened
  DATA_FOLDER_GUARD_NOT_WRITABLE = 5,  // Client_Data cannot be made or written
  DATA_FOLDER_GUARD_OTHER_ROOT = 6,    // this process already claimed another data root
};

// ---------------------------------------------------------------------------
// Take and release

// Fills the guard fields of `context` for `data_root` (at most 1023
// characters) and stores `reserved` as 0 or 1. On any answer but
// DATA_FOLDER_GUARD_OK nothing stays locked or claimed.
DataFolderGuardCode data_folder_guard_acquire(DesktopApiContext* context, const char* data_root, int reserved);
// Unlocks and closes the lock file and gives the folder claim back
// (unfreezing the path service) when held. Safe on a context that holds
// nothing, and on null.
void data_folder_guard_release(DesktopApiContext* context);
// The fixed text of a code ("desktop startup failed" for an unknown one).
const char* data_folder_guard_text(DataFolderGuardCode code);
// The DesktopApiCode desktop_api_init reports for a failed guard.
DesktopApiCode data_folder_guard_api_code(DataFolderGuardCode code);

// ---------------------------------------------------------------------------
// Identity and folder checks

// A file in Wallets/Mail/Bank of `client_data`, or failing that in
// Wallets/Mail/Fracked (folder_has_file). False for a missing path.
bool identity_coin_present(const char* client_data);
// The folder or a folder below it holds a regular file whose lower-cased name
// is not ".", "..", "thumbs.db", "desktop.ini", ".ds_store" or ".gitkeep".
// A folder reached through a symbolic link is not searched (a link to a
// regular file counts as a file), so link cycles cannot stall the scan.
bool folder_has_file(const char* folder);
// Creates and removes ".write-test.tmp" in the folder; true when both worked.
bool folder_write_test(const char* folder);
bool path_is_file(const char* path);  // exists and is not a folder
bool path_is_dir(const char* path);   // exists and is a folder

// ---------------------------------------------------------------------------
// Layout migration at start

// Runs layout_migration_run for the running program's folder and the
// Client_Data of `data_root` (the program's folder when null or empty). 0 on
// success, -1 with the reason in the outcome. `outcome` may be null.
int desktop_run_migration(const char* data_root, MigrationOutcome* outcome);
