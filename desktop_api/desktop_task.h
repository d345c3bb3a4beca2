// The facade's in-memory task API: a caller starts a task, reports progress,
// completes or cancels it, and each step reaches the task-event callback that
// desktop_api_init was given. The handle belongs to its caller; nothing here
// keeps a lock (the next task number is taken without one: the request
// functions run one at a time on the GUI job thread).
#pragma once

#include <cstdint>

#include "desktop_api/desktop_api_context.h"

// Event names the callback receives; a start event carries the caller's name.
#define DESKTOP_TASK_EVENT_PROGRESS "task.progress"
#define DESKTOP_TASK_EVENT_COMPLETE "task.complete"
#define DESKTOP_TASK_EVENT_CANCELLED "task.cancelled"

// Handle states.
enum : uint32_t {
  DESKTOP_TASK_RUNNING = 1,
  DESKTOP_TASK_COMPLETE = 2,
  DESKTOP_TASK_CANCELLED = 4,
};

enum { DESKTOP_TASK_HANDLE_SIZE = 280 };

// Owned by the caller; start clears the whole record.
struct TaskHandle {
  uint64_t task_number;  // never 0 once started
  uint32_t state;        // DESKTOP_TASK_*
  uint32_t progress;     // 0..100
  uint32_t cancel_requested;
  uint8_t reserved[DESKTOP_TASK_HANDLE_SIZE - 20];
};

// Lives for the duration of the callback.
struct TaskEvent {
  uint64_t task_number;
  const char* name;
  int32_t progress;
  int32_t state;
};

// Each clears the result first and returns the code it stores.
// 1 "task argument is invalid" without context, name or handle; 2 "desktop
// api is not ready". The handle takes the context's next task number.
DesktopApiCode desktop_api_task_start(DesktopApiContext* ctx, const char* name, TaskHandle* handle,
                                      DesktopApiResult* result);
// 1 "task progress is invalid" for a percent above 100 or an unstarted
// handle; 5 "task cancellation requested" once a cancel was asked for.
DesktopApiCode desktop_api_task_progress(DesktopApiContext* ctx, TaskHandle* handle, uint32_t percent,
                                         DesktopApiResult* result);
// 1 "task is invalid"; 5 as for progress.
DesktopApiCode desktop_api_task_complete(DesktopApiContext* ctx, TaskHandle* handle, DesktopApiResult* result);
DesktopApiCode desktop_api_task_cancel(DesktopApiContext* ctx, TaskHandle* handle, DesktopApiResult* result);
