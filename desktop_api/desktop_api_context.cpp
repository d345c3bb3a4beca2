/*
 * Fills and clears result records, and wraps one process-wide mutex whose one-time set-up is kept
 * apart from locking.
 */
#include "desktop_api/desktop_api_context.h"

#include <mutex>

void desktop_api_result_clear(DesktopApiResult* result) {
  if (result == nullptr) return;
  result->code = DESKTOP_API_OK;
  // Ending the text at its first byte is enough to empty it; later bytes keep their old contents.
  result->message[0] = '\0';
}

DesktopApiCode desktop_api_result_set(DesktopApiResult* result, DesktopApiCode code, const char* message) {
  if (result == nullptr) return code;
  result->code = code;
  str_copy_trunc(result->message, message != nullptr ? message : "", sizeof result->message);
  return code;
}

namespace {

PlatformMutex g_operation_mutex;  // initialised flag 0 until set up
std::once_flag g_operation_mutex_once;

}  // namespace

void desktop_api_lock_setup() {
  // Callers that race here wait until the first has finished initialising, so no caller returns to
  // a half-built mutex.
  std::call_once(g_operation_mutex_once, [] { platform_mutex_init(&g_operation_mutex); });
}

DesktopApiOperationMutex desktop_api_operation_mutex;

// The analysis cannot see that the PlatformMutex is the named capability.
void desktop_api_lock() OMBRIX_NO_THREAD_SAFETY_ANALYSIS { platform_mutex_lock(&g_operation_mutex); }

void desktop_api_unlock() OMBRIX_NO_THREAD_SAFETY_ANALYSIS { platform_mutex_unlock(&g_operation_mutex); }
