// The update-recovery script and its launch. A staged update cannot replace
// the running desktop program, so at exit the program writes
// "recover-ombrix.ps1" into "Updates" (a header of single-quoted values
// followed by the installer body the program carries) and hands it to the
// platform's script host; at the next start, traces of an unfinished
// install ("journal.txt" or "maintenance") make it start the same script in
// recovery mode. The script owns the journal and the maintenance marker;
// this side only tests for them.
//
// On this platform both launch hooks refuse: the script is written and
// never started. Any thread; nothing here keeps state (the test recorder of
// test builds excepted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "updates/update_staging.h"

// Files in "Updates" (the script reads and writes the last three).
#define RECOVERY_SCRIPT_FILE "recover-ombrix.ps1"
#define RECOVERY_SCRIPT_TMP_FILE "recover-ombrix.ps1.tmp"
#define RECOVERY_JOURNAL_FILE "journal.txt"
#define RECOVERY_MAINTENANCE_FILE "maintenance"
#define RECOVERY_LOG_FILE "installer.log"

enum : size_t {
  RECOVERY_SCRIPT_MAX = 65536,   // the whole script text must be shorter
  RECOVERY_COMMAND_MAX = 25000,  // a launch command must be shorter
  // Longest value each single-quoted literal may carry, quotes and doubling
  // included.
  RECOVERY_PATH_LITERAL_MAX = 517,
  RECOVERY_SHA_LITERAL_MAX = 77,
  RECOVERY_ARGS_LITERAL_MAX = 2053,
  RECOVERY_FOLDER_LITERAL_MAX = 8197,
  RECOVERY_RECOVER_ARGS_LITERAL_MAX = 8297,
};

// Filled by the desktop program at exit.
struct RecoveryScriptParams {
  int32_t bundle;           // the server programs are part of the update
  char package[256];        // the staged package (UpdateStatus.package_path)
  char target[256];         // the file the package replaces
  char sha256[72];          // the package's SHA-256
  char log[256];            // "installer.log" in "Updates"
  char program[256];        // the desktop program (app_exe_path)
  char program_args[1024];  // its own arguments, each in double quotes
  int64_t parent_pid;       // app_process_id
};

// ---------------------------------------------------------------------------
// The running program

int64_t app_process_id();
// The running program's own path; its length, or -1 (output emptied) when it
// cannot be read or does not fit.
int app_exe_path(char* out, size_t size);

// ---------------------------------------------------------------------------
// Script and launch

// Writes the script text (without the byte-order mark); its length, or 0
// with an empty output when it does not fit or a value is longer than its
// literal allows (a path is never shortened).
size_t update_recovery_script_build(const RecoveryScriptParams* params, char* out, size_t size);
// Builds the launch command and hands it to platform_launch_update_helper;
// 1 when that started it, else 0 (also for a value above its literal's
// limit: nothing is started).
int update_recovery_launch(const char* script_path, bool recover);
// Start-up: 1 recovery started, 0 nothing to do, -1 traces exist but the
// recovery could not be started.
int update_recovery_resume();
// Exit: writes the script and starts it; 1 when started, else 0.
int update_recovery_script_install(const RecoveryScriptParams* params);
// What the start-up shows on -1 (the "Updates" folder twice).
#define RECOVERY_NOTICE_FORMAT                                                                                   \
  "Ombrix update recovery could not finish.\nManual recovery: %s/recover-ombrix.ps1\nLog: %s/installer.log\n\n" \
  "Continue starting Ombrix?"

// ---------------------------------------------------------------------------
// Platform hooks

// Starts the PowerShell command text detached; >= 0 when started. Here: -1.
int platform_launch_update_helper(const char* command, uint32_t flags);
// Starts the installer of a staged component transaction; nonzero when
// started. Here: 0.
int platform_launch_component_installer(const UpdateTransaction* txn, const char* data_folder,
                                        const char* client_program_path, const char* working_folder, uint32_t flags);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the launch hooks record what they were given (process-wide).
// The last command text handed to platform_launch_update_helper ("" when
// none since the reset) and the number of installer launches.
void platform_launch_test_reset();
void platform_launch_test_last_command(char* out, size_t size);
uint32_t platform_launch_test_update_helper_count();
uint32_t platform_launch_test_installer_count();
#endif
