// The shared sections of a job result (identity, core status, folder counts,
// a message page with its Trash notices, a fetched message, the error banner)
// applied to AppState the same way whatever job brought them. Runs after the
// applier of the result's kind. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

enum : int32_t {
  HEALTH_COUNTDOWN_UNCONFIRMED_MS = 30000,
  HEALTH_COUNTDOWN_LOCATING_MS = 5000,
  // While another Ombrix receives for this mailbox: the status comes again
  // soon, so the window's banner goes once receiving here has started.
  HEALTH_COUNTDOWN_RECEIVER_REFUSED_MS = 30000,
  HEALTH_COUNTDOWN_MS = 900000,
  CORE_NOTICE_TOAST_MS = 12000,
};

#define REFRESH_TEXT_LOCATING_SERVERS "Ombrix locating servers"
#define REFRESH_TEXT_NO_ANSWER "Core did not answer"

// Applies every section whose flag is set; nothing when either is missing.
void refresh_result_apply(AppState* state, const JobResult* result);
