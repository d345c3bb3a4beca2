#include "core/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "core/fork_local.h"
#include "core/log.h"

namespace {

struct Job {
  PlatformThreadFn entry;
  void* argument;
};

// `idle` counts parked threads not yet handed a job; each job in `handed`
// belongs to exactly one parked thread, so a parked thread that wakes to an
// empty list owes nobody and may end.
struct Pool {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> handed;
  int idle = 0;
};

// Parked threads wait on it until the process ends; a forked child has none.
Pool* pool() { return ForkLocal<Pool>::get(); }

struct Start {
  Pool* pool;
  Job job;
};

void* pool_thread(void* argument) {
  Start* start = static_cast<Start*>(argument);
  Pool* p = start->pool;
  Job job = start->job;
  delete start;
  for (;;) {
    job.entry(job.argument);
    // The next job starts with the thread state a fresh thread would have.
    log_clear_thread_level();
    log_clear_thread_tag();
    log_thread_mark_clear();
    std::unique_lock<std::mutex> lock(p->mutex);
    p->idle++;
    while (p->handed.empty()) {
      if (p->cv.wait_for(lock, std::chrono::milliseconds(WORKER_POOL_IDLE_MS)) == std::cv_status::timeout &&
          p->handed.empty()) {
        p->idle--;
        return nullptr;
      }
    }
    job = p->handed.front();
    p->handed.pop_front();
  }
}

}  // namespace

CoreResult worker_pool_run(PlatformThreadFn entry, void* argument) {
  if (!entry) return RESULT_INVALID_PARAM;
  Pool* p = pool();
  if (!p) return RESULT_MEMORY_ERROR;
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    if (p->idle > 0) {
      p->idle--;
      p->handed.push_back(Job{entry, argument});
      handed = true;
    }
  }
  if (handed) {
    // Outside the lock, so the woken thread does not wait for it.
    p->cv.notify_one();
    return RESULT_SUCCESS;
  }
  Start* start = new (std::nothrow) Start{p, Job{entry, argument}};
  if (!start) return RESULT_MEMORY_ERROR;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) {
    delete start;
    return RESULT_MEMORY_ERROR;
  }
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t handle;
  const int rc = pthread_create(&handle, &attr, pool_thread, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return RESULT_MEMORY_ERROR;
  }
  return RESULT_SUCCESS;
}

int worker_pool_idle_count() {
  Pool* p = ForkLocal<Pool>::peek();
  if (!p) return 0;
  std::lock_guard<std::mutex> lock(p->mutex);
  return p->idle;
}
