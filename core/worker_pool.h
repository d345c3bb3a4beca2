// A process-wide pool of parked threads for short jobs that would otherwise
// start a thread each: the executor's node calls and the simulated nodes'
// connection workers. Starting and ending a thread costs a stack mapping and
// its unmapping (a TLB shoot-down on every core); a 25-node round started 50
// of them. A job goes to a parked thread when one is idle, else to a new one;
// a thread parked longer than WORKER_POOL_IDLE_MS ends.
//
// The pool never queues a job behind another: every job runs at once, so a
// job may wait for another job (nested runs) without deadlock.
//
// Ownership: the caller owns `argument` and learns of the job's end through
// its own signal; the pool keeps no record of a job. A job must leave the
// thread as it found it: the core's per-thread log level, tag and mark are
// cleared after every job; other per-thread state a job sets it clears.
//
// Threads: any thread may submit. After fork() the child starts with an
// empty pool (the parent's parked threads do not exist there).
#pragma once

#include "core/platform.h"
#include "core/result.h"

enum : uint32_t {
  WORKER_POOL_IDLE_MS = 10000,  // a parked thread ends after this long unused
};

// Runs entry(argument) on a pooled thread. RESULT_SUCCESS when the job was
// handed over; RESULT_MEMORY_ERROR when no thread was idle and none could be
// started (the job did not run and never will).
CoreResult worker_pool_run(PlatformThreadFn entry, void* argument);

// Threads parked now (for tests and benchmarks).
int worker_pool_idle_count();
