/*
 * Moves a caller-owned task handle through running, complete and cancelled, and reports each
 * accepted step to the context's callback on the calling thread. A start has to come first: it
 * gives the handle the nonzero number by which the other calls recognise a started task. A cancel
 * leaves a flag in the handle that progress and completion test before they change anything, so
 * both keep answering "cancelled" until the handle is started anew. No list of tasks is kept; the
 * context supplies only the next number and the callback.
 */
#include "desktop_api/desktop_task.h"

#include <cstring>

// The fields take 8 + 3 * 4 = 20 bytes and reserved the other 260. A new field has to be taken out
// of reserved to keep the size.
static_assert(sizeof(TaskHandle) == DESKTOP_TASK_HANDLE_SIZE);

namespace {

// The event is a local that borrows name, so a callback has to copy what it wants to keep. Callers
// update the handle first, so the event matches it.
void task_event(const DesktopApiContext* ctx, uint64_t number, const char* name, int32_t progress, int32_t state) {
  if (ctx->task_event_callback == nullptr) return;
  const TaskEvent event{number, name, progress, state};
  ctx->task_event_callback(ctx->task_event_user_data, &event);
}

// Leaves progress at the last accepted value and sends a further cancelled event for each call
// made after the cancel.
DesktopApiCode task_cancelled(const DesktopApiContext* ctx, TaskHandle* handle, DesktopApiResult* result) {
  handle->state = DESKTOP_TASK_CANCELLED;
  task_event(ctx, handle->task_number, DESKTOP_TASK_EVENT_CANCELLED, int32_t(handle->progress),
             DESKTOP_TASK_CANCELLED);
  return desktop_api_result_set(result, DESKTOP_API_CANCELLED, "task cancellation requested");
}

bool task_valid(const DesktopApiContext* ctx, const TaskHandle* handle) {
  return ctx != nullptr && handle != nullptr && handle->task_number != 0;
}

}  // namespace

DesktopApiCode desktop_api_task_start(DesktopApiContext* ctx, const char* name, TaskHandle* handle,
                                      DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (ctx == nullptr || name == nullptr || name[0] == '\0' || handle == nullptr) {
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "task argument is invalid");
  }
  if (ctx->ready == 0) return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "desktop api is not ready");
  // Also clears cancel_requested, so a cancelled handle can be used for a new task.
  memset(handle, 0, sizeof *handle);
  // Taken after the checks, so a refused start uses up no number. The counter has to begin above
  // 0, since task_valid takes 0 for "not started".
  handle->task_number = ctx->next_task_number++;
  handle->state = DESKTOP_TASK_RUNNING;
  task_event(ctx, handle->task_number, name, 0, DESKTOP_TASK_RUNNING);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_task_progress(DesktopApiContext* ctx, TaskHandle* handle, uint32_t percent,
                                         DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!task_valid(ctx, handle) || percent > 100) {
    return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "task progress is invalid");
  }
  // Tested before percent is stored: after a cancel at 40, a report of 50 leaves the handle at 40.
  if (handle->cancel_requested != 0) return task_cancelled(ctx, handle, result);
  handle->progress = percent;
  task_event(ctx, handle->task_number, DESKTOP_TASK_EVENT_PROGRESS, int32_t(percent), int32_t(handle->state));
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_task_complete(DesktopApiContext* ctx, TaskHandle* handle, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!task_valid(ctx, handle)) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "task is invalid");
  // A cancel wins over completion, even when the work was finished by then.
  if (handle->cancel_requested != 0) return task_cancelled(ctx, handle, result);
  handle->state = DESKTOP_TASK_COMPLETE;
  handle->progress = 100;
  task_event(ctx, handle->task_number, DESKTOP_TASK_EVENT_COMPLETE, 100, DESKTOP_TASK_COMPLETE);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_task_cancel(DesktopApiContext* ctx, TaskHandle* handle, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!task_valid(ctx, handle)) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "task is invalid");
  // The flag, not the state, is what later progress and complete calls test. This call itself
  // answers OK; they answer DESKTOP_API_CANCELLED.
  handle->cancel_requested = 1;
  handle->state = DESKTOP_TASK_CANCELLED;
  task_event(ctx, handle->task_number, DESKTOP_TASK_EVENT_CANCELLED, int32_t(handle->progress),
             DESKTOP_TASK_CANCELLED);
  return DESKTOP_API_OK;
}
