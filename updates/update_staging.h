// Component selection and staging: one component update is a transaction
// that decides which of the three components (client, server, themes) it
// installs, downloads their published files into a fresh staging folder
// "Updates/obu-<ms>-<attempt>" of the data folder, checks every file against
// the manifest's size and SHA-256, and keeps the component records saying
// where the transaction stands ("downloading", then "update_available" or
// "failed"). The install plan (updates/install_plan.h) takes it from there.
//
// A staged file is always the manifest's bytes: a size or SHA-256 difference
// fails the staging in both variants, and the manifest copy is never
// rewritten with downloaded values. The server component is the two programs
// `ombrix-server` and `ombrix-host-supervisor`; the manifest's control
// program is neither downloaded nor counted.
//
// Staging runs on the caller's thread and keeps no state of its own; the
// operations table reaches whatever the caller shares (progress, cancel).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/http_client.h"
#include "updates/component_record.h"
#include "updates/update_manifest.h"

// ---------------------------------------------------------------------------
// Stable values

// Selection flags: bit = 1 << ComponentKind (written into "install-plan.json").
enum : uint32_t {
  UPDATE_SELECT_CLIENT = 1u << COMPONENT_CLIENT,
  UPDATE_SELECT_SERVER = 1u << COMPONENT_SERVER,
  UPDATE_SELECT_THEMES = 1u << COMPONENT_THEMES,
};

// Selection modes of update_txn_select.
enum : int {
  UPDATE_SELECT_AUTOMATIC = -1,
  UPDATE_SELECT_MODE_CLIENT = 0,
  UPDATE_SELECT_MODE_SERVER = 1,
  UPDATE_SELECT_MODE_THEMES = 2,
};

enum : uint64_t {
  UPDATE_STAGING_FREE_SPACE_FACTOR = 3,  // free space needed: 3 x total + the margin
  UPDATE_STAGING_FREE_SPACE_MARGIN = 1048576,
  UPDATE_STAGING_FILE_TIMEOUT_MS = 7200000,  // two hours per file
};
enum : size_t {
  UPDATE_STAGING_URL_MAX = 600,  // a download URL must be shorter
  UPDATE_STAGING_ATTEMPTS = 100,
  UPDATE_TXN_NAME_SIZE = 64,
  UPDATE_TXN_PATH_SIZE = 4096,
  UPDATE_TXN_ERROR_SIZE = 256,
};
enum : int64_t {
  UPDATE_DOWNLOAD_TIMEOUT_S = 7200,
  UPDATE_DOWNLOAD_CONNECT_TIMEOUT_S = 15,
};

#define UPDATE_FOLDER_NAME "Updates"
#define UPDATE_TXN_NAME_FORMAT "obu-%llu-%u"
// The records' last error after a failed staging.
#define UPDATE_STAGING_FAILED_ERROR "Staging failed or cancelled; installed bytes preserved"

// ---------------------------------------------------------------------------
// The transaction and the operations it uses

// Zeroed by update_txn_select. About 270 KB: keep it on the heap.
struct UpdateTransaction {
  uint32_t flags;                   // UPDATE_SELECT_* sum
  uint64_t total;                   // bytes of every selected component's staged files
  char name[UPDATE_TXN_NAME_SIZE];  // staging folder name, also the transaction id
  char path[UPDATE_TXN_PATH_SIZE];  // "<data>/Updates/<name>"
  UpdateManifest manifest;
  ComponentRecord records[COMPONENT_KIND_COUNT];  // as read before the transaction
  uint32_t unverified;                            // set only for a local build
  char last_error[UPDATE_TXN_ERROR_SIZE];
};

// Every operation gets `user` first. `download` answers nonzero when the
// whole body was delivered (the write function may stop it by answering 0);
// `now` is wall time in milliseconds; `free_space` answers the free bytes
// for a folder. `cancelled` and `progress` may be null.
struct UpdateOps {
  void* user;
  int (*download)(void* user, const char* url, HttpWriteFn write, void* context);
  int64_t (*now)(void* user);
  uint64_t (*free_space)(void* user, const char* folder);
  int (*cancelled)(void* user);
  void (*progress)(void* user, uint32_t kind, uint64_t done, uint64_t total);
};

// One file a component stages: the manifest entry and the name it is staged
// and installed under (the manifest's logical name, or a server program).
struct UpdateStagedFile {
  const ManifestFile* file;
  const char* name;
};

// ---------------------------------------------------------------------------
// Selection

// Fills `txn` from the manifest and the three records (client, server,
// themes) by mode (UPDATE_SELECT_AUTOMATIC or a UPDATE_SELECT_MODE_*). 1 on
// success, also when nothing needs an update (`flags` 0); 0 for a missing
// argument, a mode out of range, a client downgrade, or a selected component
// without files.
int update_txn_select(const UpdateManifest* manifest, const ComponentRecord records[COMPONENT_KIND_COUNT], int mode,
                      UpdateTransaction* txn);
// The files a component of the transaction stages, in order (at most 3; the
// server gives its two programs). The count; `out` points into `txn`.
size_t update_txn_component_files(const UpdateTransaction* txn, uint32_t kind, UpdateStagedFile out[3]);

// ---------------------------------------------------------------------------
// Staging

// Downloads every selected component's files into a fresh staging folder and
// writes the records. 1 done; 0 refused or failed (records "failed" once any
// were written; `last_error` says why for a mismatch). The two variants are
// one and the same: neither keeps a file that differs from the manifest.
int update_txn_stage_lenient(UpdateTransaction* txn, const char* data_folder, const UpdateOps* ops);
int update_txn_stage_strict(UpdateTransaction* txn, const char* data_folder, const UpdateOps* ops);
// Creates a fresh folder "<updates>/obu-<now_ms>-<attempt>" for attempts 0
// to 99; the first that did not exist is used. True with its name and path
// (either output may be null).
bool update_staging_folder_make(const char* updates, int64_t now_ms, char* name, size_t name_size, char* path,
                                size_t path_size);
// Rewrites the records of the selected components with `state` (a
// ComponentState) and `error` (null: none). 1 when every one was written.
int update_txn_write_records(const UpdateTransaction* txn, const char* data_folder, uint32_t state, const char* error);

// ---------------------------------------------------------------------------
// The standard operations

// Streams an allowed download URL (update_url_allowed) over HTTPS with the
// updater's time-outs; 1 when the whole body arrived with status 200.
int update_ops_download(void* user, const char* url, HttpWriteFn write, void* context);
int64_t update_ops_now_ms(void* user);
