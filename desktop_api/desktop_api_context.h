// The core context: the one process-wide record that holds the whole desktop
// core's state, the uniform result of every core operation and the operation
// mutex.
//
// The desktop program zeroes one DesktopApiContext before start-up and hands
// it to every call; start-up fills it, shut-down clears it, and the request
// functions read its state flags to refuse work while the core is not ready,
// is locked or is shutting down. The record stays plain (it may be zeroed with
// memset or `= {}`): the fields marked atomic are only ever touched through
// std::atomic_ref, every other flag is written by one thread and read by
// others.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/platform.h"
#include "core/thread_annotations.h"
#include "mail/mail_db.h"

struct BeaconConfig;
struct TaskEvent;

// ---------------------------------------------------------------------------
// Results

// The code of every core operation. The GUI and its bindings compare these
// numbers: never renumber.
typedef uint32_t DesktopApiCode;
enum : uint32_t {
  DESKTOP_API_OK = 0,
  DESKTOP_API_BAD_ARGUMENTS = 1,
  DESKTOP_API_NOT_READY = 2,  // not ready, locked or unavailable
  DESKTOP_API_NOT_FOUND = 3,
  DESKTOP_API_CONFLICT = 4,  // conflict or busy
  DESKTOP_API_CANCELLED = 5,
  DESKTOP_API_FAILED = 6,
  DESKTOP_API_RESOURCES = 7,  // out of memory or no network
};

// Room for a message of up to 255 characters and its terminator.
enum { DESKTOP_API_MESSAGE_SIZE = 256 };

struct DesktopApiResult {
  DesktopApiCode code;
  char message[DESKTOP_API_MESSAGE_SIZE];  // empty on success
};

// Code 0 and an empty message. A null result is ignored.
void desktop_api_result_clear(DesktopApiResult* result);
// Stores the code and the message (cut to 255 characters; null counts as
// empty). A null result is ignored. Returns the code.
DesktopApiCode desktop_api_result_set(DesktopApiResult* result, DesktopApiCode code, const char* message);

// ---------------------------------------------------------------------------
// The context record

// Text sizes of the guard fields, terminator included.
enum {
  DESKTOP_DATA_ROOT_SIZE = 1024,    // a data root of at most 1023 characters
  DESKTOP_CLIENT_DATA_SIZE = 1100,  // the Client_Data path
  DESKTOP_LOCK_PATH_SIZE = 1150,    // the .instance.lock path
  DESKTOP_EXPORT_PATH_SIZE = 1150,  // the interrupted-export paths
  DESKTOP_LOCKER_NOTE_SIZE = 1024,  // what a start found of interrupted locker uploads
  DESKTOP_MAIN_LOG_PATH_SIZE = 1150,
  DESKTOP_BOOT_TEXT_SIZE = 132,
  DESKTOP_SHUTDOWN_REASON_SIZE = 64,
};

// Discovery states (the status snapshot shows them).
enum : uint32_t {
  DESKTOP_DISCOVERY_NOT_STARTED = 0,
  DESKTOP_DISCOVERY_RUNNING = 1,
  DESKTOP_DISCOVERY_CONSENSUS = 2,
  DESKTOP_DISCOVERY_DEGRADED = 3,  // no consensus: cached or built-in node table
};

// Boot POWN states.
enum : uint32_t {
  DESKTOP_BOOT_POWN_NONE = 0,
  DESKTOP_BOOT_POWN_RUNNING = 1,
  DESKTOP_BOOT_POWN_CHANGED = 2,
  DESKTOP_BOOT_POWN_NOT_CHANGED = 3,
};

// Boot recovery states.
enum : uint32_t {
  DESKTOP_BOOT_RECOVERY_NOTHING = 0,
  DESKTOP_BOOT_RECOVERY_RUNNING = 1,
  DESKTOP_BOOT_RECOVERY_FINISHED = 2,
  DESKTOP_BOOT_RECOVERY_DEFERRED = 3,  // deferred or incomplete
};

// Called with the callback's user data and an event that lives for the call.
typedef void (*DesktopApiTaskEventFn)(void* user_data, const TaskEvent* event);
// Called from the beacon threads: the message GUID as 32 upper-case hex
// digits and the sender's serial number for a stored message, or a null GUID
// (and 0) when the mailbox changed otherwise.
typedef void (*DesktopApiMailFn)(void* context, const char* guid_hex, uint32_t sender_serial_number);

// Flags are 0 or 1 unless said otherwise. The order follows the start-up
// that fills them; the guard fields come first.
struct DesktopApiContext {
  // Data-folder guard (data_folder_guard.h)
  char data_root[DESKTOP_DATA_ROOT_SIZE];         // as given
  char data_root_in_use[DESKTOP_DATA_ROOT_SIZE];  // the path service claim and window check use this copy
  char client_data_path[DESKTOP_CLIENT_DATA_SIZE];
  char lock_path[DESKTOP_LOCK_PATH_SIZE];
  uint32_t identity_coin_present;
  uint32_t window_settings_present;
  uint32_t reserved_flag;  // stored for the caller, never read by the core
  int32_t lock_fd;         // -1 when no lock file is open
  uint32_t lock_held;
  uint32_t folder_claim_held;  // this context holds the path service's frozen overrides

  // Task events, from desktop_api_init
  DesktopApiTaskEventFn task_event_callback;
  void* task_event_user_data;
  uint64_t next_task_number;  // 1 after init; each task start takes one

  uint32_t ready;
  uint32_t offline_unconfirmed;  // opened offline while the coin password is only a candidate

  // Security operation
  uint64_t security_busy;              // atomic: taken by compare-and-swap 0 -> 1
  uint64_t security_cancel_requested;  // atomic: set by exchange
  uint64_t security_percent;           // atomic: 0..99
  int64_t next_offline_recheck;        // Unix seconds

  uint64_t locked;  // atomic: coin files await the password, or a registry repair could not be saved

  // The last interrupted coin export found at service start
  char export_review_path[DESKTOP_EXPORT_PATH_SIZE];
  char export_waiting_path[DESKTOP_EXPORT_PATH_SIZE];
  char export_journal_path[DESKTOP_EXPORT_PATH_SIZE];

  // Services
  int64_t started_at;  // UNIX seconds of desktop_api_init: older leftovers are an earlier instance's
  uint32_t services_started;
  uint32_t mail_db_open;
  uint32_t transport_installed;
  uint32_t transfer_manager_running;
  uint32_t main_log_open;
  char main_log_path[DESKTOP_MAIN_LOG_PATH_SIZE];  // empty while the log is not open
  uint32_t config_loaded;
  uint32_t timeout_policy_loaded;
  uint32_t registry_paths_rebased;  // count of wallet-registry paths moved onto this data folder
  uint32_t registry_save_failed;

  uint64_t discovery_state;  // atomic: DESKTOP_DISCOVERY_*
  PlatformThread discovery_thread;

  // New-mail callback; kept across desktop_api_init. Written and read only
  // through desktop_api_set_mail_callback and desktop_api_mail_notify
  // (core_startup.h), under their lock.
  DesktopApiMailFn mail_callback;
  void* mail_callback_context;

  // Receiving: started and stopped one at a time (receiving.h)
  BeaconConfig* beacon;                // owned
  uint64_t receiving;                  // atomic: the beacon runs
  uint64_t receiving_stop_asked;       // atomic: stops waiting for a start in progress
  uint64_t identity_lock_fd_plus_one;  // 0 when no identity receiver lock is open
  uint64_t identity_busy;              // atomic: another process on this machine receives for the identity

  // Boot work
  uint64_t boot_claimed;          // atomic: compare-and-swap 0 -> 1
  uint64_t boot_receiving_tried;  // atomic: the boot sequence's receiving step has run
  PlatformThread download_retry_thread;
  PlatformThread boot_health_thread;
  // The boot steps' states and texts: written and read in pairs under the
  // boot status lock (desktop_api_boot_status, boot_sequence.h).
  uint32_t boot_pown_state;  // DESKTOP_BOOT_POWN_*
  char boot_pown_text[DESKTOP_BOOT_TEXT_SIZE];
  PlatformThread boot_recovery_thread;
  uint32_t boot_recovery_state;  // DESKTOP_BOOT_RECOVERY_*
  char boot_recovery_text[DESKTOP_BOOT_TEXT_SIZE];
  // Where the coins of interrupted locker uploads went (with their codes),
  // as the last start found; empty when it found none.
  char boot_locker_note[DESKTOP_LOCKER_NOTE_SIZE];
  uint64_t download_retry_stop;  // atomic
  uint32_t tell_retry_started;

  // Shut-down
  uint64_t shutting_down;  // atomic
  // Written by the desktop program before desktop_api_shutdown: "at user's
  // request" or "after an error (rc=%d)".
  char shutdown_reason[DESKTOP_SHUTDOWN_REASON_SIZE];
  uint64_t download_retry_running;  // atomic
};

// ---------------------------------------------------------------------------
// The operation mutex
//
// Serialises the identity steps: boot POWN and beacon start, the boot
// recovery's beacon start, identity refresh and beacon restart requests, and
// clearing the cached identity at stop. Plain and non-recursive: none of
// those paths calls another that takes it. Lock order: after the placement
// lock, before the mail database connection mutex.

// The name the thread-safety analysis knows the operation mutex by: the
// lock itself is a PlatformMutex, which the analysis cannot see into.
class OMBRIX_CAPABILITY("mutex") DesktopApiOperationMutex {};
extern DesktopApiOperationMutex desktop_api_operation_mutex OMBRIX_ACQUIRED_BEFORE(mail_db_connection_mutex);

// Sets the mutex up once per process (the first desktop_api_init calls it);
// later calls do nothing.
void desktop_api_lock_setup();
// Both do nothing while the mutex has not been set up.
void desktop_api_lock() OMBRIX_ACQUIRE(desktop_api_operation_mutex);
void desktop_api_unlock() OMBRIX_RELEASE(desktop_api_operation_mutex);
