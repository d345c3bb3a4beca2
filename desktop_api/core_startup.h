// The life of the core: desktop_api_init (data-folder guard, log,
// configuration, wallets, session, transport), the start of the background
// services (at once, or once the coin password is confirmed), their orderly
// stop, and desktop_api_shutdown. All of it works on the DesktopApiContext
// (desktop_api_context.h) and reports through its DesktopApiResult.
//
// The desktop program calls desktop_api_init once at start,
// desktop_api_set_mail_callback after it, desktop_api_beacon_stop
// (receiving.h) before it joins its job thread, then writes the shutdown
// reason into the context and calls desktop_api_shutdown last. Init, unlock,
// the stops and shut-down run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core_config.h"
#include "desktop_api/desktop_api_context.h"

// The running version (main.log's start line and the version marker).
#define DESKTOP_API_VERSION "10.01.2026"
// Files in Client_Data (on disk).
#define DESKTOP_MAIN_LOG_FILE "main.log"
#define DESKTOP_VERSION_MARKER_FILE ".last-ombrix-version"
// The two reasons the desktop program writes before shut-down.
#define DESKTOP_SHUTDOWN_USER_REQUEST "at user's request"
#define DESKTOP_SHUTDOWN_ERROR_PREFIX "after an error (rc="

// Life cycle. Init answers 0 also when the core stays locked or has no
// transport; only a missing context (1 "api is null") and a failed guard
// fail it.
DesktopApiCode desktop_api_init(DesktopApiContext* context, const char* data_root, int reserved,
                                DesktopApiTaskEventFn task_event_callback, void* task_event_user_data,
                                DesktopApiResult* result);
// Completes the start once the coin password is confirmed: 2 "desktop api is
// not ready"; 0 when already running; 6 when the wallet registry cannot be
// saved; else the service start's answer.
DesktopApiCode desktop_api_unlock_start(DesktopApiContext* context, DesktopApiResult* result);
// 2 "Unlock and confirm the coin password first" while coin files await a
// password the session has not confirmed; else 0.
DesktopApiCode desktop_api_start_services(DesktopApiContext* context, DesktopApiResult* result);
// Stops every service and worker; leaves the context locked.
void desktop_api_stop_services(DesktopApiContext* context);
// Stops everything and releases the data folder. Null is ignored.
void desktop_api_shutdown(DesktopApiContext* context);
// Stores the new-mail callback pair (kept across desktop_api_init). Any
// thread: the pair is published under a lock the beacon's threads read it by.
void desktop_api_set_mail_callback(DesktopApiContext* context, DesktopApiMailFn callback, void* callback_context);
// Calls the new-mail callback, when one is set, with a copy of the pair
// taken under that lock (the call itself runs outside it).
void desktop_api_mail_notify(DesktopApiContext* context, const char* guid_hex, uint32_t sender_serial_number);
// Makes sure the wallets "Default" and "Mail" exist and are registered.
void desktop_api_ensure_wallets(DesktopApiContext* context);

// The version marker: 1 with the warning in `message` when an older build
// ran on this Client_Data after a newer one, else 0. Rewrites
// ".last-ombrix-version" with `running` every time. `log_path` is the log
// whose "starting" lines are read.
int desktop_api_version_marker(const char* client_data, const char* log_path, const char* running, char* message,
                               size_t size);
// The log the marker reads at start: the newest "main-" archive in OldLogs
// (the previous run's main.log, moved aside when the log opened), else
// main.log itself. False when no path fits.
bool desktop_api_version_marker_log(const char* client_data, char* out, size_t size);

// The configuration loaded by the last init (its payment wallet always
// "Default").
const CoreConfig* desktop_api_config();
