// The abandon-withdrawal dialog's work: the owed directory withdrawals are
// read, and the checked ones abandoned, by a job (kind 37) that asks the
// binding's server handler (debt kinds 20 and 21); the dialog shows
// "Reading the withdrawal records..." until the job's result lands. The
// dialog's open, check, run and close clicks are the server panel
// controller's (SERVER 81..84); they raise `reload_requested` and
// `abandoning`, which the job requests turn into one job at a time.
//
// Threads: every function here runs on the GUI thread.
#pragma once

#include <cstdint>

#include "bindings/core_ops_records.h"

struct JobResult;
struct JobSystem;
struct ServerPanelState;

// ---------------------------------------------------------------------------
// Submission (once a frame, from the job requests)

// 1 with `out` filled when a load or an abandonment is wanted and no debt job
// is in flight: kind 21 with the checked, unlocked rows while `abandoning`,
// else kind 20. 0 otherwise.
int32_t abandon_withdrawal_request(const ServerPanelState* panel, ServerOpRequest* out);
// Queues the wanted request as a job and marks it in flight; answers the
// job's sequence, or 0 when nothing was wanted or the queue was full (the
// request stays raised and is tried again at the next frame).
int64_t abandon_withdrawal_submit(ServerPanelState* panel, JobSystem* system);
// Marks the job `sequence` (0: not queued) of the request just built.
void abandon_withdrawal_submitted(ServerPanelState* panel, int64_t sequence);

// ---------------------------------------------------------------------------
// Results

// The result of the debt job `sequence`: the outcomes of an abandonment, then
// the list (checks kept for rows that stay unlocked), or the failure. A
// result of a job the dialog no longer waits for (it was closed and opened
// again) changes nothing.
void abandon_withdrawal_result_apply(ServerPanelState* panel, int64_t sequence, const JobResult* result);
// The debt job `sequence` ended without a result.
void abandon_withdrawal_job_lost(ServerPanelState* panel, int64_t sequence);
