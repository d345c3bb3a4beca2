// Loading the hosting state for one tick or command: row 1 of
// hosting.sqlite, made to agree with "ombrix-server.conf" (the user's
// settings live there; a difference is copied into the row and raises
// `revision`), the vault check, and the server's status derived afresh from
// the recorded child, the status file "ombrix-server.status" the content
// server writes, and the clock. Nothing derived from the status file is
// stored except the uptime figure.
//
// The load runs on the caller's connection inside its BEGIN IMMEDIATE; on
// failure the caller rolls back. The clock is process-wide.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

// File names (on disk).
#define HOSTING_STATUS_FILE "ombrix-server.status"
#define HOSTING_DAEMON_CONFIG_FILE "ombrix-hosting-daemon.conf"
#define HOSTING_VAULT_FILE "cs_vault.bin"

enum : size_t {
  HOSTING_STATUS_READ_MAX = 8191,  // a longer status file is invalid
  HOSTING_KV_NUMBER_SIZE = 40,
};
enum : uint32_t { HOSTING_STATUS_VERSION = 1 };  // the status file's version (on disk)

#define HOSTING_STATUS_INVALID_MESSAGE "The daemon status is incomplete or uses an unsupported version."

// ---------------------------------------------------------------------------
// Clock

// Unix seconds as every tick, command and load sees them.
int64_t hosting_now();
#ifdef OMBRIX_FAILPOINTS
// Tests: a fixed clock (0 restores the system clock).
void hosting_test_set_now(int64_t now);
#endif

// ---------------------------------------------------------------------------
// Key-value text

// The value of the first line "key=value" (LF ends a line, a CR before it
// is dropped). 1 found and copied, 0 not found or too long for the buffer.
int kv_text_get(const char* text, const char* key, char* out, size_t size);
// The same, as a whole unsigned decimal number starting with a digit.
int kv_text_get_u64(const char* text, const char* key, uint64_t* out);

// A server that died without a stop leaves its status file saying it runs:
// when the recorded child is gone and its file still says starting,
// running or stopping, the file is rewritten as failed with a last error.
// 1 rewritten, 0 nothing to do, -1 when the rewrite failed.
int hosting_status_mark_ended(const HostingState* state);

// ---------------------------------------------------------------------------
// Load

// Loads the state (work fields and `data_folder` set by the caller) and
// writes row 1. The request identity (dn, sn with sn non-zero) fills an
// empty identity. 0, or -1 with a message (possibly none: the caller's
// fallback text applies).
int hosting_state_load(HostingState* state, sqlite3* db, int32_t request_dn, uint32_t request_sn, char* message,
                       size_t size);
// Reloads the configuration into the state; never fails (problems show in
// `config_exists`, `config_valid` and `config_message`).
void hosting_config_apply(HostingState* state);
// Sets `vault_ok` and raises `provision_votes` to the vault's record.
void hosting_vault_check(HostingState* state);
// Sets `migration_message` while the older daemon configuration still has
// to be merged.
void hosting_migration_gate(HostingState* state);
