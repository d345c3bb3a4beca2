// The hosting tick: one unit of background supervision of one data folder.
// The supervisor program runs it once a second, the desktop program now and
// then; both may run it at once against one hosting.sqlite, serialised by
// BEGIN IMMEDIATE. A tick loads the state, decides whether the content
// server is restarted (with back-off, only while a quorum of nodes holds its
// keys), left alone or stopped, commits that decision, releases a server it
// launched, then runs at most one slow follow-up (connectivity test, address
// detection, key provisioning, directory work) outside the transaction and
// merges its results back only when nothing changed meanwhile.
//
// Also the follow-up steps themselves, which the hosting commands run too.
// Every function runs on the caller's thread.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

// Returns 1 when `folder` is locked by this process (newly or already), 0
// when the lock was refused.
typedef int (*HostingLockCallback)(void* argument, const char* folder);

// Follow-up actions of a tick.
enum : int32_t {
  HOSTING_FOLLOW_NONE = 0,
  HOSTING_FOLLOW_CONNECTIVITY = 1,
  HOSTING_FOLLOW_ADDRESS = 2,
  HOSTING_FOLLOW_PROVISION = 3,
  HOSTING_FOLLOW_DIRECTORY = 4,
};

// Timing (seconds).
enum : int64_t {
  HOSTING_LAUNCH_GRACE_S = 5,        // no restart this soon after a launch
  HOSTING_BACKOFF_BASE_S = 5,        // doubled per recorded restart
  HOSTING_BACKOFF_MAX_SHIFT = 6,     // up to 5 * 2^6 = 320 s
  HOSTING_UPTIME_RESET_S = 300,      // a launch up this long resets the count
  HOSTING_PROVISION_FAIL_S = 300,    // provisioning retry after a failure
  HOSTING_PROVISION_SHORT_S = 3600,  // ... after a success short of all nodes
  HOSTING_DIRECTORY_FAIL_S = 300,
  HOSTING_DIRECTORY_REFRESH_S = 3600,
  HOSTING_NETWORK_FAIL_S = 60,  // address detection or test failed
  HOSTING_NETWORK_OK_S = 900,
};
enum : int32_t {
  HOSTING_ALL_NODES = 25,
};

#define HOSTING_MSG_DEFERRED "Restart deferred: master keys are not provisioned to a quorum."
#define HOSTING_MSG_RESTARTING "Restarting server (automatic recovery)"

// ---------------------------------------------------------------------------
// Tick

// One tick. 1 while something is left to supervise or the tick could not
// complete; 0 when hosting is off with no server running and nothing owed,
// or when the lock callback refused the storage folder.
int hosting_tick(const char* data_folder, int first_run, HostingLockCallback lock, void* lock_argument);
#ifdef OMBRIX_FAILPOINTS
// Test builds: how often a tick opened hosting.sqlite (it stays open across ticks).
uint64_t hosting_tick_test_db_opens();
#endif

// ---------------------------------------------------------------------------
// Follow-up steps (on a work state, outside any transaction)

void hosting_provision_step(HostingState* state);
void hosting_connectivity_step(HostingState* state);
void hosting_address_step(HostingState* state, char* text, size_t size);
void hosting_directory_step(HostingState* state, sqlite3* db);
// The commit hook of directory publishing; `argument` is a
// HostingRegistrationArg. 1 stored, 0 not stored.
struct HostingRegistrationArg {
  HostingState* state;
  sqlite3* db;
};
int hosting_registration_commit(void* argument);
// The directory group of a follow-up merged back (as hosting_result_merge).
void hosting_result_copy_directory(HostingState* to, const HostingState* from);
