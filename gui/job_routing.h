// Routing of finished jobs (UI event 14) to the result appliers, and the
// release of a requester whose result is dropped or missing. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct UiEvent;

#define JOB_TEXT_DOWNLOAD_FAILED "Download failed"

// 1 for the job kinds the request table counts in jobs_in_flight.
int32_t job_kind_counted(int32_t kind);
// Handles one UI event 14.
void job_done_route(AppState* state, const UiEvent* event);
// Frees whatever a job of `kind` (sequence `sequence`) holds busy, as its
// applier does on failure, storing nothing else. `missing`: the job ended
// without a result (not merely dropped).
void job_requester_release(AppState* state, int32_t kind, int64_t sequence, int32_t missing);
// Frees the wallet action's busy state; a wizard import waiting on it ends as
// a failed one.
void release_wallet_action(AppState* state);
