// The thread pool: jobs run at once (never queued behind a busy one), a
// finished job's thread parks and takes the next job, per-thread log state
// does not leak from one job into the next, and a forked child gets a pool
// of its own.
#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "testing/process_test_support.h"

namespace {

// A job that signals its end and notes the thread it ran on.
struct Done {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  pthread_t thread{};
  int mark_seen = -1;  // 1: the job found a log mark already set

  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(30), [this] { return done; });
  }
};

void* note_thread(void* argument) {
  Done* d = static_cast<Done*>(argument);
  d->thread = pthread_self();
  d->finish();
  return nullptr;
}

// Waits until every parked thread counted by the pool is back (a job's end
// is signalled before its thread parks).
bool wait_parked(int at_least) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (worker_pool_idle_count() < at_least) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs `job` on the pool, waits for its end and for at least `parked`
// threads to be parked again.
void run_to_end(void* (*job)(void*), Done* done, int parked = 1) {
  ASSERT_EQ(worker_pool_run(job, done), RESULT_SUCCESS);
  ASSERT_TRUE(done->wait()) << "the job did not end within 30 s";
  ASSERT_TRUE(wait_parked(parked)) << "fewer than " << parked << " threads parked again within 30 s";
}

TEST(WorkerPool, AFinishedJobsThreadTakesTheNextJob) {
  Done first;
  ASSERT_NO_FATAL_FAILURE(run_to_end(note_thread, &first));
  const int parked = worker_pool_idle_count();
  Done second;
  // No new thread was started for the second job: it ran on a parked one.
  ASSERT_NO_FATAL_FAILURE(run_to_end(note_thread, &second, parked));
  EXPECT_EQ(worker_pool_idle_count(), parked);
  EXPECT_EQ(worker_pool_run(nullptr, nullptr), RESULT_INVALID_PARAM);
}

// A job that waits for another job submitted after it: with a queue behind
// busy threads this would hang.
struct Chain {
  Done inner;
  Done outer;
};

void* inner_job(void* argument) {
  static_cast<Done*>(argument)->finish();
  return nullptr;
}

void* outer_job(void* argument) {
  Chain* c = static_cast<Chain*>(argument);
  if (worker_pool_run(inner_job, &c->inner) == RESULT_SUCCESS && c->inner.wait()) c->outer.finish();
  return nullptr;
}

TEST(WorkerPool, AJobMayWaitForAJobItStarts) {
  Chain chains[8];
  for (Chain& c : chains) ASSERT_EQ(worker_pool_run(outer_job, &c), RESULT_SUCCESS);
  for (Chain& c : chains) EXPECT_TRUE(c.outer.wait()) << "an outer job did not end within 30 s";
}

void* look_for_mark(void* argument) {
  Done* d = static_cast<Done*>(argument);
  d->mark_seen = log_thread_mark_get() != 0 ? 1 : 0;
  d->finish();
  return nullptr;
}

void* set_mark(void* argument) {
  log_thread_mark_set(7);
  static_cast<Done*>(argument)->finish();
  return nullptr;
}

TEST(WorkerPool, PerThreadLogStateDoesNotReachTheNextJob) {
  Done marked;
  ASSERT_NO_FATAL_FAILURE(run_to_end(set_mark, &marked));
  // Every parked thread gets a job at once, so one of them is the one that
  // set the mark; none may still carry it.
  const int parked = worker_pool_idle_count();
  std::vector<Done> looks(static_cast<size_t>(parked));
  for (Done& d : looks) ASSERT_EQ(worker_pool_run(look_for_mark, &d), RESULT_SUCCESS);
  for (Done& d : looks) {
    ASSERT_TRUE(d.wait()) << "a mark-reading job did not end within 30 s";
    EXPECT_EQ(d.mark_seen, 0);
  }
}

// The fork happens in a fresh program of its own, where the only threads
// are the main one and the pool's parked one: no other thread of a test
// process can hold a lock into the forked child.
TEST_CHILD(ForkWithAWarmPool) {
  Done warm;
  if (worker_pool_run(note_thread, &warm) != RESULT_SUCCESS || !warm.wait() || !wait_parked(1)) {
    fprintf(stderr, "the pool's first job did not end with its thread parked\n");
    return 2;
  }
  const int threads = test_thread_count();
  if (threads != 1 + worker_pool_idle_count()) {
    fprintf(stderr, "%d threads before the fork, not the main one and %d parked\n", threads, worker_pool_idle_count());
    return 3;
  }
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    // The parent's parked threads do not exist here; a job handed to one of
    // them would never run.
    Done job;
    const bool ran = worker_pool_run(note_thread, &job) == RESULT_SUCCESS && job.wait();
    _exit(ran ? 0 : 1);
  }
  const int forked = test_program_wait(pid, 60000);
  if (forked != 0) fprintf(stderr, "the forked child: %s\n", test_child_result_text(forked, 60000).c_str());
  return forked == 0 ? 0 : 5;
}

TEST(WorkerPool, AForkedChildRunsJobsOnItsOwnThreads) {
  // The forked child starts threads after a fork of a process with threads,
  // which the sanitizer refuses (it dies there: die_after_fork).
  if (OMBRIX_TEST_UNDER_TSAN) GTEST_SKIP() << "left out under ThreadSanitizer: threads started after a threaded fork";
  const int kLimitMs = 120000;
  std::string output;
  const int rc = test_child_run("ForkWithAWarmPool", {}, kLimitMs, &output);
  EXPECT_EQ(rc, 0) << "the forking program: " << test_child_result_text(rc, kLimitMs) << "\n" << output;
}

}  // namespace
