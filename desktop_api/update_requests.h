// Four small requests of the facade: the status of a background task (a task
// file, or an object transfer named by its 32-digit operation id), the update
// check and the client update download (thin wrappers over
// updates/update_check.h), and the support bundle: one text file in
// "ZippedLogs" that gathers the core log and the GUI log for the user to send.
//
// They follow the request rules (desktop_request_rules.h) and refuse only
// while locked or not ready. GUI job thread, one at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "desktop_api/desktop_api_context.h"
#include "updates/update_check.h"

// On disk in the data folder.
#define SUPPORT_BUNDLE_FOLDER "ZippedLogs"
#define SUPPORT_BUNDLE_NAME_FORMAT "%s%sForSupport.%04d-%02d-%02d_%02d-%02d-%02d.txt"
#define SUPPORT_BUNDLE_FALLBACK_NAME "ForSupport.txt"
#define SUPPORT_MAIN_LOG "main.log"
#define SUPPORT_GUI_LOG "skerro.log"

// Task statuses the GUI compares (never renumber).
enum : int32_t {
  API_TASK_RUNNING = 0,
  API_TASK_SUCCESS = 1,
  API_TASK_FAILED = 2,  // failed or cancelled
};

struct ApiTaskStatus {
  int32_t status;  // API_TASK_*
  int32_t progress;
  char message[256];
  char data[7424];  // the text of the task's "data" object
};

// 1 "task status args"; 3 "task not found".
DesktopApiCode desktop_api_task_status(DesktopApiContext* ctx, const char* task_id, ApiTaskStatus* out,
                                       DesktopApiResult* result);
// 1 "update status args"; otherwise the check's code.
DesktopApiCode desktop_api_update_check(DesktopApiContext* ctx, UpdateStatus* status, DesktopApiResult* result);
// Empties both buffers; the path stays empty (the staged package is in the
// update record). `text` gets the download's own text, or the failure's, or
// "update download failed". 1 "update download args"; else the download's
// code.
DesktopApiCode desktop_api_update_download(DesktopApiContext* ctx, char* path, size_t path_size, char* text,
                                           size_t text_size, DesktopApiResult* result);
// Writes the bundle and puts its path in `path`. 1 "support zip args"; 6
// "could not create support bundle".
DesktopApiCode desktop_api_support_bundle(DesktopApiContext* ctx, char* path, size_t path_size,
                                          DesktopApiResult* result);
