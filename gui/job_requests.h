// The request table: once a frame, after the UI events were dispatched and
// the delivered jobs reaped, the frame loop turns every raised request flag of
// AppState into a job submission. Each row names its job kind, the parameters
// it copies from AppState, whether the job counts in jobs_in_flight, and what
// happens to the request when all 16 slots are busy (dropped, kept for the
// next frame, or its busy mark cleared).
//
// Group 1 runs right after job_reap_delivered (refresh to setup status),
// group 2 after the frame loop's direct core calls (setup action to the
// wallet cancel). GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobSystem;
struct UiEvent;

enum : int32_t {
  JOB_REQUESTS_GROUP_FIRST = 1,
  JOB_REQUESTS_GROUP_SECOND = 2,
};

#define JOB_TEXT_DOWNLOAD_QUEUE_FULL "Download queue is full"
#define JOB_TEXT_DIRECTORY_QUEUE_FULL "Directory request queue is full. Retry."
#define JOB_TEXT_SERVER_QUEUE_FULL "Unable to queue server request. Please retry."

// Submits the raised requests of one group. Without a job system group 1
// clears only the refresh, page and fetch requests and nothing is submitted.
void job_requests_submit(AppState* state, JobSystem* system, int32_t group);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: where the own lookup's local answer (UI event 14) is
// dispatched; null restores ui_event_dispatch.
typedef void (*JobRequestsDispatch)(AppState* state, const UiEvent* event);
void job_requests_set_dispatch(JobRequestsDispatch dispatch);
#endif
