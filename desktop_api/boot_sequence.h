// The boot work: what must happen once per start of the services. The
// discovery thread's first attempt (or the service start itself, when
// discovery does not run) triggers the boot sequence: tasks and receipts a
// killed earlier instance left are failed, object transfers resumed, the
// mailbox identity coin's authenticity numbers changed when the switch file
// asks for it, receiving started, and two threads started: boot recovery
// (coin files an interrupted deposit, conversion or import left) and the
// daily wallet health pass.
//
// Every step logs and goes on; nothing here fails the start. The boot POWN
// and the beacon starts run under the operation mutex.
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"

// Files in Client_Data (on disk).
#define DESKTOP_POWN_SWITCH_FILE "change_passwords_next_boot.txt"
#define DESKTOP_HEALTH_LAST_RUN_FILE "health_last_run.txt"

// Environment switches: a first character 0, f, F, n or N turns a step off.
#define DESKTOP_ENV_BOOT_POWN "OMBRIX_BOOT_POWN"
#define DESKTOP_ENV_BOOT_RECOVERY "OMBRIX_BOOT_RECOVERY"
#define DESKTOP_ENV_BOOT_HEALTH "OMBRIX_BOOT_HEALTH"

enum : uint32_t {
  DESKTOP_DISCOVERY_LONG_WAIT_S = 600,  // after the fourth retry
  DESKTOP_HEALTH_PERIOD_S = 86400,      // a complete health pass holds this long
  DESKTOP_HEALTH_MAX_DELAY_S = 60,      // random delay of the pass: 0 to this
};

// ---------------------------------------------------------------------------
// The sequence

// Runs the boot work once per start of the services (a claim taken by
// compare-and-swap, reset by the stop of the services).
void desktop_api_boot_sequence(DesktopApiContext* context);
// Fails the receipts and tasks of a killed earlier instance that no durable
// work still owns; the stripe upload tasks a kill left open under a settled
// send end with that send's outcome instead. Also removes what killed sends
// and task writes left behind (sent_archive_sweep_leftovers, the task
// sweep's temporary files).
void desktop_api_reconcile_orphans(DesktopApiContext* context);

// Sets aside the Default wallet's coins that an open journal may have
// changed (coin_boot_recovery_set_aside_open: make change, locker puts),
// before any request of the user can count or spend them; with nodes or
// none. When a journal cannot be read, the wallet's spends wait. Run where the services start,
// as soon as the mail database (which keeps those journals) is open.
void desktop_api_set_aside_interrupted_puts();

// ---------------------------------------------------------------------------
// Discovery

void desktop_api_discovery_start(DesktopApiContext* context);
void desktop_api_discovery_join(DesktopApiContext* context);
void* desktop_api_discovery_worker(void* argument);

// ---------------------------------------------------------------------------
// Boot POWN

// 1 true, 0 false, -1 unset.
int desktop_api_pown_switch_read(DesktopApiContext* context);
// Writes the switch file's four lines; false when it cannot be written
// (logged).
bool desktop_api_pown_switch_write(DesktopApiContext* context, bool on);
// Changes the identity coin's authenticity numbers (memo null: "POWN").
// 0; 3 "no identity coin in the Mail wallet"; 6 "identity coin could not be
// re-authenticated"; 2 "network transport is unavailable".
DesktopApiCode desktop_api_boot_pown(DesktopApiContext* context, const char* memo, DesktopApiResult* result);
// 1 "api is null"; 2 "Ombrix is locked"; else the boot POWN.
DesktopApiCode desktop_api_pown_request(DesktopApiContext* context, const char* memo, DesktopApiResult* result);

// ---------------------------------------------------------------------------
// Boot status

// The boot POWN's and the boot recovery's states and texts, copied as one.
struct DesktopBootStatus {
  uint32_t pown_state;  // DESKTOP_BOOT_POWN_*
  char pown_text[DESKTOP_BOOT_TEXT_SIZE];
  uint32_t recovery_state;  // DESKTOP_BOOT_RECOVERY_*
  char recovery_text[DESKTOP_BOOT_TEXT_SIZE];
  char locker_note[DESKTOP_LOCKER_NOTE_SIZE];  // interrupted locker uploads' coins found in their lockers
};
// Any thread: each state comes with the text written with it.
void desktop_api_boot_status(DesktopApiContext* context, DesktopBootStatus* out);

// ---------------------------------------------------------------------------
// Boot workers

void* desktop_api_boot_recovery_worker(void* argument);
// After the coin recovery (which settles the set-aside coins where nodes
// answer): closes the interrupted locker uploads whose coins are all
// decided and, when coins of one went into its locker, tells the user under
// which code (the boot recovery text and the note the status snapshot
// shows). Called by the recovery worker; exposed for tests.
void desktop_api_note_locker_uploads(DesktopApiContext* context);
// Add funds brought back the coins of locker `code`: the start's note of
// that locker goes (other lockers' lines stay).
void desktop_api_forget_locker_note(DesktopApiContext* context, const char* code);
void* desktop_api_boot_health_worker(void* argument);
void desktop_api_boot_recovery_join(DesktopApiContext* context);
void desktop_api_boot_health_join(DesktopApiContext* context);

// True when the environment variable turns its step off.
bool desktop_api_env_step_off(const char* name);
