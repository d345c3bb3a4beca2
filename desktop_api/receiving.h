// Receiving mail: when the mail store's beacon runs and what it is given.
// Starting receiving checks that the mail database and the transport are
// there, takes a machine-wide lock per mailbox identity so that two processes
// never receive for one mailbox, fills the beacon's configuration
// and starts its threads and the download-retry worker. The beacon's threads
// call back into the three callbacks here, which download and store a
// message, give up on a tell or report a batch, each ending in the context's
// new-mail callback. Two stop routines end it all: one for the exit of the
// desktop program, one for the stop of the services.
//
// Threads: start and the stops run on the caller's thread (main, GUI job,
// discovery or boot recovery thread), one at a time; the callbacks run on
// the beacon's threads at the same time and touch only the mail store and
// the new-mail callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/transport.h"
#include "desktop_api/desktop_api_context.h"

struct TellRecord;

// The identity receiver lock: one file per identity coin (denomination,
// serial number) in the machine-wide temporary folder (on disk), whatever
// network the process reaches, so that two receivers of one mailbox on one
// machine never both poll. The holder writes its process id at the start of
// the file. Older builds named the lock with 16 hex digits of their node
// list as well; such a lock still held refuses a start too.
#define DESKTOP_IDENTITY_LOCK_FORMAT "%s/ombrix-identity-%d-%u.lock"
#define DESKTOP_IDENTITY_OLDER_LOCK_FORMAT "%s/ombrix-identity-%d-%u-%016llx.lock"
#define DESKTOP_IDENTITY_LOCK_DIR "/tmp"
// Test builds: the lock folder when set (the programs a test starts).
#define DESKTOP_TEST_IDENTITY_LOCK_DIR_ENV "OMBRIX_TEST_IDENTITY_LOCK_DIR"

// Timestamps file of the beacon in Client_Data (on disk).
#define DESKTOP_BEACON_TS_FILE "ombrix_beacon_ts.dat"

enum : uint32_t {
  DESKTOP_RETRY_FIRST_WAIT_S = 120,  // before the first download-retry pass
  DESKTOP_RETRY_PASS_WAIT_S = 30,    // between later passes
  DESKTOP_GIVE_UP_ATTEMPTS = 8,      // failed downloads before a tell is given up
  DESKTOP_GIVE_UP_AGE_S = 86400,     // or a tell this old
};

// The lock file of an identity in `folder`; false when it does not fit.
bool desktop_identity_lock_path(char* out, size_t size, const char* folder, int denomination, uint32_t serial);

// ---------------------------------------------------------------------------
// Start and stop

// Starts receiving. DESKTOP_API_OK (also when already receiving);
// 1 "api is null"; 2 "database or transport not ready"; 3 "no identity coin";
// 4 "another Ombrix already receives for this identity" (identity_busy set);
// 2 "transport adapter not available"; 7 "out of memory" or "beacon threads
// could not start"; 2 "receiving is stopping" when a stop was asked before
// the start finished (or the core shuts down): the stop wins, nothing of the
// start keeps running. Every failure after the lock was taken releases it.
// Starts and stops are serialised; a stop waits for a start in progress.
DesktopApiCode desktop_api_beacon_start(DesktopApiContext* context, DesktopApiResult* result);
// 2 "Ombrix is locked" while locked or offline-unconfirmed; else beacon start.
DesktopApiCode desktop_api_beacon_request(DesktopApiContext* context, DesktopApiResult* result);
// The desktop program's exit: sets shutting_down (it stays set), stops and
// frees everything of receiving and clears the new-mail callback pair.
void desktop_api_beacon_stop(DesktopApiContext* context);
// The stop of the services: stops receiving and frees the beacon, without
// touching shutting_down or the callback. 0, or the close's failure.
int desktop_api_beacon_release(DesktopApiContext* context);
// Hands a tell to the running beacon's download queue at once: beacon_download_now's
// answer, or 5 (refused) when receiving does not run. A stop waits for it.
int desktop_api_beacon_download_now(DesktopApiContext* context, const TellRecord* tell);
// Sets the worker's stop flag, joins it.
void desktop_api_download_retry_stop(DesktopApiContext* context);
// Asks the running beacon's loops to end and cuts its requests in flight,
// without waiting for them (the stop of the services, before its joins).
void desktop_api_beacon_stop_request(DesktopApiContext* context);

// ---------------------------------------------------------------------------
// Beacon callbacks (the beacon's threads); `user` is the context.

void beacon_on_tell_download(const TellRecord* tell, void* user);
void beacon_on_tell_give_up(const TellRecord* tell, void* user);
void beacon_on_batch_status(int new_count, void* user);

// The download-retry worker's thread entry; `argument` is the context.
void* desktop_api_download_retry_worker(void* argument);

#ifdef OMBRIX_FAILPOINTS
// Test builds: a function called at each named point (null removes it).
#define RECEIVING_FAILPOINT_BEACON_MADE "receiving.beacon_made"  // the start filled its beacon object
#define RECEIVING_FAILPOINT_STOP_WAITS "receiving.stop_waits"    // a stop was asked, before it waits for a start
void receiving_test_set_failpoint(void (*hook)(const char* point));
// Test builds: the folder of the identity receiver locks (null restores the
// machine-wide one), so parallel tests holding coins of one serial number
// do not meet.
void desktop_api_test_set_identity_lock_dir(const char* folder);
#endif
