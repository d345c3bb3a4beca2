// Component records: one small JSON file per separately updatable component
// (the client program, the server programs in "Server", the theme packs in
// "Themes") saying which version is installed, which files belong to it with
// their size and SHA-256, what update is staged and what went wrong last.
// The update check compares them with the manifest, the install plan carries
// new ones to the installer, and hosting reads the server record and lets the
// user accept the server programs that are present.
//
// Owns the record format and its reader and writers, the path and link rules
// for installed files, the update-maintenance test, and the accept of the
// current server programs. Installed files are checked through the hooks of
// updates/platform_file.h.
//
// Readers and writers keep no state; any thread. Two writers of one record
// race only as "last rename wins".
#pragma once

#include <cstddef>
#include <cstdint>

#include "updates/update_manifest.h"

// ---------------------------------------------------------------------------
// Stable values (on disk)

// States, stored by name; never renumber.
enum ComponentState : uint32_t {
  COMPONENT_STATE_ABSENT = 0,            // "absent"
  COMPONENT_STATE_DOWNLOADING = 1,       // "downloading"
  COMPONENT_STATE_READY = 2,             // "ready"
  COMPONENT_STATE_UPDATE_AVAILABLE = 3,  // "update_available"
  COMPONENT_STATE_FAILED = 4,            // "failed"
};

enum : size_t {
  COMPONENT_MAX_FILES = 256,
  COMPONENT_RECORD_MAX_BYTES = 131072,  // a longer record file is refused
  COMPONENT_PATH_MAX = 4095,            // longest path the rules accept
};
enum : int64_t { COMPONENT_MAINTENANCE_WINDOW_S = 600 };

// Record files under the data folder, per kind.
#define COMPONENT_RECORD_FILE_CLIENT "component.txt"
#define COMPONENT_RECORD_FILE_SERVER "Server/component.txt"
#define COMPONENT_RECORD_FILE_THEMES "Themes/component.txt"
#define COMPONENT_RECORD_PENDING_SUFFIX ".pending"

// The server component: these two programs in the data folder's "Server",
// in this order (slots 0 and 1 of a server record).
#define COMPONENT_SERVER_PROGRAM "ombrix-server"
#define COMPONENT_SUPERVISOR_PROGRAM "ombrix-host-supervisor"
enum : size_t { COMPONENT_SERVER_FILE_COUNT = 2 };

// Installed versions with a meaning of their own.
#define COMPONENT_VERSION_LOCAL_BUILD "local-build (not verified)"
#define COMPONENT_VERSION_ACCEPTED_CURRENT "accepted-current"
#define COMPONENT_VERSION_LEGACY "legacy"

// Written by the installer script while a transaction runs.
#define COMPONENT_MAINTENANCE_FILE "Updates/maintenance"
#define COMPONENT_MAINTENANCE_JOURNAL "Updates/journal.txt"

// Texts a caller shows.
#define COMPONENT_VERIFY_FAILED_ERROR "Component record or installed bytes failed verification"
#define COMPONENT_ACCEPT_FAILED_MESSAGE \
  "The current server files could not be recorded. Check that both programs are present and try again."

// ---------------------------------------------------------------------------
// The record

struct InstalledFile {
  char relative_path[256];
  char sha256[65];
  uint64_t size;  // bytes
};

// Zeroed before use. About 86 KB: keep it off small stacks.
struct ComponentRecord {
  uint32_t kind;   // ComponentKind
  uint32_t state;  // ComponentState
  char installed_version[32];
  char candidate_version[32];
  char transaction_id[64];  // staging folder of the last update transaction
  char last_error[256];
  uint32_t unverified;  // the installed bytes were never checked against a manifest
  uint64_t file_count;  // at most COMPONENT_MAX_FILES
  InstalledFile files[COMPONENT_MAX_FILES];
};

// ---------------------------------------------------------------------------
// Paths and rules

// The record path of a kind below `data_folder`; false for a kind above 2 or
// a path that does not fit.
bool component_record_path(const char* data_folder, uint32_t kind, char* out, size_t size);
// Where an installed file of a kind lives: the client's only file
// ("Ombrix.exe") is `client_program_path`; a server file is one of the two
// programs in "Server"; a themes file lies under "Themes". False when the
// relative path is no valid update name, is not one the kind allows, the
// result does not fit, or a link lies on it.
bool component_installed_path(const char* data_folder, const char* client_program_path, uint32_t kind,
                              const char* relative_path, char* out, size_t size);
// At most COMPONENT_PATH_MAX bytes, and neither the path nor any folder on
// it is a symbolic link (checked without following links).
bool path_free_of_links(const char* path);
// The file at `path` is the entry's: free of links, verified by
// platform_file_verify and of the entry's size.
bool component_installed_file_ok(const char* path, const InstalledFile* file);
bool component_is_local_build(const ComponentRecord* record);
// 1 while an installer transaction may be running (a journal, or a
// maintenance file at most COMPONENT_MAINTENANCE_WINDOW_S seconds old, or
// either cannot be examined), else 0.
int update_maintenance_active(const char* data_folder);

// ---------------------------------------------------------------------------
// Read

// Reads and verifies the record of `kind`. 1 on success, also for a missing
// file (state "absent", the rest zero). 0 on failure: a file that is not JSON
// leaves the record zeroed (kind set); one that fails verification after
// parsing gets state "failed" and COMPONENT_VERIFY_FAILED_ERROR. While
// maintenance is active a record read reports "downloading". An older-form
// server record (text lines) is read, checked and rewritten as JSON.
// `client_program_path` is needed for a client record with a file.
int component_record_read(const char* data_folder, const char* client_program_path, uint32_t kind,
                          ComponentRecord* record);

// ---------------------------------------------------------------------------
// Write

// Writes the record as compact JSON to "<path>.pending", syncs it and renames
// it over `path`. 1 or 0 (the temporary file removed).
int component_record_write(const char* path, const ComponentRecord* record);
// Checks every installed file on disk against its entry (path rules, the
// verify hook, the whole file read to its recorded size), then writes the
// record to its kind's path. 1 or 0.
int component_record_write_checked(const char* data_folder, const char* client_program_path,
                                   const ComponentRecord* record);
// Refuses more than COMPONENT_MAX_FILES files and a "ready" record without
// an installed version or without files; else component_record_write_checked.
int component_record_store(const char* data_folder, const char* client_program_path, const ComponentRecord* record);

// Records the two server programs now in "Server" as the accepted server
// component ("ready", "accepted-current", unverified). 0 done; -1 with
// COMPONENT_ACCEPT_FAILED_MESSAGE in `message` (when given) otherwise, also
// while maintenance is active.
int component_server_accept_current(const char* data_folder, char* message, size_t message_size);
