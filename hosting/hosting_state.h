// The hosting state of one data folder: the SQLite file "hosting.sqlite" in
// that folder, whose table `hosting` holds one row (id 1) that the desktop
// program and the supervisor program read and change, each on its own
// connection, always inside BEGIN IMMEDIATE. In memory the row is a
// HostingState, which also carries values that are never stored (the
// server's status, the configuration flags, the launched child) and the work
// fields of one tick or command.
//
// Two rules keep concurrent writers safe: `revision` grows whenever the
// user's settings change (a command carrying an older revision is refused),
// and a slow action's results are merged back under a fresh BEGIN IMMEDIATE
// only when the row's revision, identity and configuration digest are still
// those the action started from (hosting_result_merge).
//
// The row functions never begin or end a transaction: callers wrap them.
// Every function works on the connection it is given; a connection belongs
// to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// File name in the data folder (on disk).
#define HOSTING_DB_FILE_NAME "hosting.sqlite"

enum : int {
  HOSTING_DB_PATH_MAX = 4200,  // "<folder>/hosting.sqlite" must stay shorter
  HOSTING_DB_BUSY_MS = 2000,   // busy time-out of every connection
  HOSTING_MESSAGE_SIZE = 256,
  HOSTING_LONG_MESSAGE_SIZE = 320,
  HOSTING_HOST_SIZE = 64,
  HOSTING_FOLDER_SIZE = 256,
  HOSTING_PATH_SIZE = 4096,
  HOSTING_WALLETS_ROOT_SIZE = 512,
  HOSTING_RESULT_SIZE = 768,
};

// HostingServerStatus: derived from the status file on every load.
enum : int32_t {
  HOSTING_STATUS_FOREIGN = 0,
  HOSTING_STATUS_STOPPED = 1,
  HOSTING_STATUS_STARTING = 2,
  HOSTING_STATUS_RUNNING = 3,
  HOSTING_STATUS_STOPPING = 4,
  HOSTING_STATUS_FAILED = 5,
};

// One child started behind a start gate (hosting/child_process.h). The
// content server's is recorded in the row (`pid`, `born`, `exe`); `gate_fd`
// lives only in memory while the child still waits.
struct ChildProcess {
  int32_t pid;          // 0: no child recorded
  uint64_t start_time;  // field 22 of the process's stat file; 0 unknown
  char exe_path[HOSTING_PATH_SIZE];  // the program path exactly as spawned
  int32_t gate_fd;      // parent end of the gate; 0 once released or aborted
};

// The fields of row 1 that the control panel shows as they are stored: the
// state holds them, and so does the status view of a command's reply.
struct HostingVisible {
  char folder[HOSTING_FOLDER_SIZE];
  int32_t port, access, uptime, ack;
  int32_t status;
  char status_text[HOSTING_MESSAGE_SIZE];
  char bind_address[HOSTING_HOST_SIZE];
  int32_t reported_port;
  uint64_t uptime_sec;
  int32_t active_sessions;
  int32_t identity_active, payment_active;
  int32_t identity_ok;
  int32_t enabled, autostart, restart_crash, advertise;
  int32_t reply_withdraw_pending, reply_registration_live;
  int32_t provision_votes, directory_votes;
  int32_t storage_ok;
  uint64_t storage_free_bytes;
  char public_host[HOSTING_HOST_SIZE];
  char service_message[HOSTING_MESSAGE_SIZE];
  char test_service[HOSTING_MESSAGE_SIZE];
  int32_t external_reachable;  // -1 unknown, 0 not reachable, 1 reachable
  int32_t bandwidth_known;
  int32_t node_id;
  int64_t upload_bps, download_bps;  // bits per second
  char public_ip_override[HOSTING_HOST_SIZE];
  char detected_public_host[HOSTING_HOST_SIZE];
  int64_t connectivity_tested_at;
  char connectivity_result[HOSTING_RESULT_SIZE];
  char public_ip_result[HOSTING_MESSAGE_SIZE];
  char lan_address[HOSTING_HOST_SIZE];
  int32_t connectivity_on_start, random_port;
};

// Row 1 and the values derived around it: the shown fields, then up to
// `launch_sn` the rest that a command's reply copies, then the hosting-only
// fields, then the work fields of one tick or command (never stored). All
// start zeroed.
struct HostingState : HostingVisible {
  int64_t revision;
  char config_path[HOSTING_PATH_SIZE];
  int32_t config_exists, config_valid;
  char config_message[HOSTING_LONG_MESSAGE_SIZE];
  char wallets_root[HOSTING_WALLETS_ROOT_SIZE];
  int32_t vault_ok;
  int32_t launch_dn;
  uint32_t launch_sn;

  int32_t dn;
  uint32_t sn;
  int64_t launched;
  ChildProcess child;
  int64_t retry_at;
  int32_t restarts;
  int64_t directory_retry_at;
  int32_t withdraw_pending, registration_live, registration_dn;
  uint32_t registration_sn;
  char registration_wallets[HOSTING_PATH_SIZE];
  int64_t ip_retry_at, provision_retry_at;
  uint32_t software_version;

  // Work fields.
  char data_folder[HOSTING_PATH_SIZE];
  char config_digest[65];  // SHA-256 hex of ombrix-server.conf as last read
  int32_t key_id;
  int32_t map_file_configured, wallets_root_configured, config_identity_set;
  char migration_message[HOSTING_LONG_MESSAGE_SIZE];
};

// A HostingState on the heap (it is large), zeroed; freed with free().
struct HostingStateFree {
  void operator()(HostingState* s) const { free(s); }
};
using HostingStatePtr = std::unique_ptr<HostingState, HostingStateFree>;
// Null when out of memory.
HostingStatePtr hosting_state_new();

// ---------------------------------------------------------------------------
// Open and schema

// Opens "<data folder>/hosting.sqlite" read-write (created when `create` is
// non-zero) with the busy time-out set; runs no script. 0 with *out, or -1
// (path too long, open failed; nothing left open).
int hosting_db_open(const char* data_folder, int create, sqlite3** out);
// The bootstrap script: synchronous=FULL, the table with its first twelve
// columns and row 1. 1 on success, 0 otherwise.
int hosting_db_bootstrap(sqlite3* db);
// Adds every later column (an existing one is left alone), seeds
// `public_ip_override` from `public_host` when that column is new, then the
// directory-debt schema. 1 on success, 0 when the seeding or the debt schema
// fails.
int hosting_schema_migrate(sqlite3* db);
// BEGIN IMMEDIATE under the connection's busy time-out; SQLite's answer
// (SQLITE_BUSY when another connection holds the write lock too long).
int hosting_db_begin(sqlite3* db);

// ---------------------------------------------------------------------------
// Row

// Fills the stored fields from row 1: `ack` always reads 1, and
// `test_service` reads as the built-in address (the configuration reload
// sets the configured one). 1, or 0 on any failure.
int hosting_row_read(sqlite3* db, HostingState* state);
// Writes the stored fields back; a group of columns whose values all equal
// the row is not touched. 1, or 0 at the first failing statement.
int hosting_row_write(sqlite3* db, const HostingState* state);

// ---------------------------------------------------------------------------
// Merging a slow action's results

typedef void (*HostingCopyFn)(HostingState* to, const HostingState* from);
// Stores the copy group of `work` into the row when the row still has the
// snapshot's revision and identity and, with a `config_path`, the
// configuration still has `work`'s digest; then `work` takes the stored
// revision. 0, or -1 (rolled back, nothing stored).
int hosting_result_merge(HostingState* work, sqlite3* db, const HostingState* snapshot, HostingCopyFn copy);
// Provisioning: votes, retry time, message.
void hosting_result_copy_provision(HostingState* to, const HostingState* from);
// Address detection and connectivity test results.
void hosting_result_copy_network(HostingState* to, const HostingState* from);

// ---------------------------------------------------------------------------
// Restart back-off

// Lets the next tick restart at once after the user accepted the server
// components: when hosting is on and the last restart failed on unverified
// components. 0 when the statement completed (also when nothing matched),
// -1 otherwise. Never creates the file.
int hosting_restart_retry_reset(const char* data_folder);
