#include "core/thread_annotations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

namespace {

// A lock checked by assert_held in the ways the modules take it: a scope, a
// scope that steps out and back in, a condition-variable wait another thread
// ran under, and a recursive lock taken twice.
TEST(ThreadAnnotations, AssertHeldPassesWhereverTheLockIsHeld) {
  Mutex mu;
  {
    MutexLock lock(mu);
    mu.assert_held();
    lock.unlock();
    lock.lock();
    mu.assert_held();
  }
  mu.lock();
  mu.assert_held();
  mu.unlock();

  std::condition_variable cv;
  bool other_ran = false;
  {
    MutexLock lock(mu);
    std::thread other([&] {
      MutexLock inner(mu);
      mu.assert_held();
      other_ran = true;
      cv.notify_all();
    });
    // The other thread takes and gives back the lock while this one waits.
    const bool woke = cv.wait_for(lock.native(), std::chrono::seconds(60), [&] { return other_ran; });
    mu.assert_held();
    lock.unlock();
    other.join();
    ASSERT_TRUE(woke) << "the other thread never took the lock in 60 s";
  }

  RecursiveMutex rm;
  // Taken again by a call, as the stores do: the analysis cannot count holds
  // within one scope.
  auto take_again = [&rm] {
    RecursiveMutexLock inner(rm);
    rm.assert_held();
  };
  {
    RecursiveMutexLock outer(rm);
    take_again();
    rm.assert_held();
  }
}

#ifndef NDEBUG
// Runs in the death test's child: another thread takes `mu` and keeps it
// while this one asserts it holds it.
void assert_held_while_another_thread_holds(Mutex& mu) {
  // Static: the holder outlives this call.
  static std::mutex ready_mu;
  static std::condition_variable ready;
  static bool locked = false;
  std::thread holder([&mu] {
    MutexLock lock(mu);
    std::unique_lock<std::mutex> r(ready_mu);
    locked = true;
    ready.notify_all();
    ready.wait(r, [] { return false; });  // kept until the process ends
  });
  holder.detach();
  std::unique_lock<std::mutex> r(ready_mu);
  ready.wait(r, [] { return locked; });
  mu.assert_held();
}

TEST(ThreadAnnotationsDeathTest, AssertHeldAbortsWhereTheLockIsNotHeld) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Mutex mu;
  EXPECT_DEATH(mu.assert_held(), "not held by this thread");
  RecursiveMutex rm;
  EXPECT_DEATH(
      {
        rm.lock();
        rm.unlock();
        rm.assert_held();
      },
      "not held by this thread");
  // Held by another thread is not held by this one.
  EXPECT_DEATH(assert_held_while_another_thread_holds(mu), "not held by this thread");
}
#endif

}  // namespace
