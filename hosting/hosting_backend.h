// The desktop program's side of hosting: the backend request that turns a
// hosting request of the server control panel (kinds 7..19) into a hosting
// command or a server-component action and answers the visible hosting
// state with the state of the server components, and the supervisor
// watchdog, a thread that keeps one supervisor program running for the data
// folder while hosting needs supervision. Stopping the watchdog leaves the
// supervisor running: supervision outlives the window.
//
// Threads: a backend request may run on the GUI's job thread and on the
// watchdog thread at once; each call has its own context and reply and the
// commands serialise through "hosting.sqlite". The hook table is read
// without a lock; the watchdog's stop flag is the only datum it shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hosting/hosting_state.h"

struct HostingReply;

// The server components as the control panel shows them.
struct ComponentStatus {
  int32_t state;  // the component record's state: 0 none, 1 installing, 2 and 3 installed, 4 failed
  char version[32];
  char status[160];
  int32_t progress_percent;  // only while installing
  int32_t check_failed;
  int32_t unverified;  // a local build, or files accepted without verification
};

// The hosting part of the server handler's reply: the shown state of a
// HostingReply (its status only 1..5, else 0) with its revision, config
// fields and `vault_ok`, the mailbox address of the launch identity and the
// component status.
struct HostingStatusView : HostingVisible {
  int64_t revision;
  char address[64];  // empty without a launch identity
  char config_path[1024];  // cut to 1023 characters
  int32_t config_exists, config_valid;
  char config_message[HOSTING_LONG_MESSAGE_SIZE];
  int32_t vault_ok;
  ComponentStatus component;
};

// Request kinds of the server handler that reach hosting.
enum : int32_t {
  HOSTING_KIND_STATUS = 7,         // 7..16: hosting commands 1..10
  HOSTING_KIND_DETECT_ADDRESS = 16,
  HOSTING_KIND_INSTALL_VERIFIED = 17,
  HOSTING_KIND_INSTALL_LOCAL = 18,
  HOSTING_KIND_ACCEPT_PRESENT = 19,
};

// The hosting fields of a server handler request, in its record order.
struct HostingBackendRequest {
  int32_t kind;
  int64_t revision;
  int32_t flag;  // passed to the command's field before `folder`
  char folder[HOSTING_FOLDER_SIZE];
  int32_t port;
  int32_t access;
  int32_t values[2];
  int32_t advertise;
  char public_ip_alternate[HOSTING_HOST_SIZE];
  char text[256];
  char public_ip_override[HOSTING_HOST_SIZE];
};

// The hosting fields of a server handler reply.
struct HostingBackendReply {
  int32_t hosting_present;  // 1 once the status part is filled
  int32_t header_a;         // 1
  int32_t header_b;         // 3
  HostingStatusView view;
  char message[256];
};

#define HOSTING_BACKEND_UNSUPPORTED "Unsupported hosting operation."
#define HOSTING_BACKEND_NOT_SAVED "Hosting settings could not be saved."
#define HOSTING_BACKEND_NO_PROFILE "The profile folder could not be resolved."
#define HOSTING_BACKEND_NOT_DOWNLOADED "The server components could not be downloaded."
#define HOSTING_BACKEND_NO_UNVERIFIED "Unverified installation is unavailable from this backend."
#define HOSTING_BACKEND_ALREADY_ACCEPTED \
  "The server files are already verified or accepted. Refresh their status before trying again."
#define HOSTING_COMPONENT_CHECK_FAILED "Server component check failed"

// ---------------------------------------------------------------------------
// Hooks (process-wide; the programs keep the defaults)

typedef int (*HostingComponentCheckFn)(void* user, const char* data_folder, ComponentStatus* out);
typedef int (*HostingInstallFn)(void* user, const char* data_folder, char* message, size_t size);

struct HostingBackendHooks {
  HostingComponentCheckFn component_check;  // empty: hosting_component_check
  HostingInstallFn install_verified;        // empty: hosting_hook_install_verified
  void* user;
  HostingInstallFn install_allow_local_build;  // empty: unverified installs are refused
};

// A copy of `hooks`, or the defaults when null.
void hosting_backend_hooks_set(const HostingBackendHooks* hooks);

int hosting_component_check(void* user, const char* data_folder, ComponentStatus* out);  // always 0
int hosting_hook_install_verified(void* user, const char* data_folder, char* message, size_t size);
int hosting_hook_install_allow_local_build(void* user, const char* data_folder, char* message, size_t size);

// Entry points over the hook table.
int hosting_backend_component_check(const char* data_folder, ComponentStatus* out);
int hosting_backend_install_verified(const char* data_folder, char* message, size_t size);
int hosting_backend_install_unverified(const char* data_folder, char* message, size_t size);
int hosting_backend_maintenance_active();
// One hosting tick for the folder; 0 when no context could be made.
int hosting_backend_tick_once(const char* data_folder, int first_run);

// ---------------------------------------------------------------------------
// Backend request

// The status view of a command's reply (launch identity as an address).
void hosting_status_view_fill(const HostingReply* reply, HostingStatusView* view);
// 0 when the request succeeded and left no message, else 1 with the reply's
// message saying why (1 without a message when an argument is missing).
int hosting_backend_request(const char* data_folder, const HostingBackendRequest* request, HostingBackendReply* reply);

// ---------------------------------------------------------------------------
// Supervisor watchdog

enum : int64_t {
  SUPERVISOR_WATCH_FIRST_BACKOFF_MS = 10000,
  SUPERVISOR_WATCH_MAX_BACKOFF_MS = 300000,
  SUPERVISOR_WATCH_HEALTHY_MS = 300000,  // a supervisor alive this long clears the back-off
  SUPERVISOR_WATCH_BUSY_WAIT_MS = 10000, // after "another supervisor holds the folder"
};

// The watchdog's memory between steps (monotonic milliseconds).
struct SupervisorWatch {
  int32_t pid;  // the supervisor this watchdog launched, 0 when none
  int64_t next_launch_ms;
  int64_t launched_ms;
  int64_t backoff_ms;  // 0: none accumulated
  int32_t probe_failure_reported;
};

// -1 when already started, the folder is missing or longer than 4095
// bytes, or the thread cannot start; else 0.
int host_supervisor_watch_start(const char* data_folder);
// Stops and joins the thread; the supervisor it launched keeps running.
void host_supervisor_watch_stop();
// One step at `now_ms`; 1 when it launched a supervisor, else 0.
int host_supervisor_watch_step(SupervisorWatch* watch, const char* data_folder, int needed, int64_t now_ms);
// Forgets the tracked pid (the process is left running).
void host_supervisor_watch_release(SupervisorWatch* watch);
