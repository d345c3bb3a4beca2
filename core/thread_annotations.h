// Locks the compiler can check. Clang's thread-safety analysis
// (-Wthread-safety) needs annotated lock types; libstdc++'s std::mutex has
// none, so the modules with threads lock a `Mutex` through a `MutexLock` and
// mark each shared field with the lock that guards it:
//
//   Mutex mu;
//   int pending OMBRIX_GUARDED_BY(mu);
//   void drain() OMBRIX_REQUIRES(mu);
//
// Other compilers see plain std::mutex and std::unique_lock; the macros
// vanish.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#if defined(__clang__)
#define OMBRIX_THREAD_ATTR(x) __attribute__((x))
#else
#define OMBRIX_THREAD_ATTR(x)
#endif

#define OMBRIX_CAPABILITY(x) OMBRIX_THREAD_ATTR(capability(x))
#define OMBRIX_SCOPED_CAPABILITY OMBRIX_THREAD_ATTR(scoped_lockable)
#define OMBRIX_GUARDED_BY(x) OMBRIX_THREAD_ATTR(guarded_by(x))
#define OMBRIX_PT_GUARDED_BY(x) OMBRIX_THREAD_ATTR(pt_guarded_by(x))
#define OMBRIX_ACQUIRED_BEFORE(...) OMBRIX_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define OMBRIX_ACQUIRED_AFTER(...) OMBRIX_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define OMBRIX_REQUIRES(...) OMBRIX_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define OMBRIX_ACQUIRE(...) OMBRIX_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define OMBRIX_RELEASE(...) OMBRIX_THREAD_ATTR(release_capability(__VA_ARGS__))
#define OMBRIX_TRY_ACQUIRE(...) OMBRIX_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define OMBRIX_EXCLUDES(...) OMBRIX_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define OMBRIX_ASSERT_CAPABILITY(x) OMBRIX_THREAD_ATTR(assert_capability(x))
#define OMBRIX_RETURN_CAPABILITY(x) OMBRIX_THREAD_ATTR(lock_returned(x))
#define OMBRIX_NO_THREAD_SAFETY_ANALYSIS OMBRIX_THREAD_ATTR(no_thread_safety_analysis)

// Debug builds record, per thread, the locks it holds, so assert_held() checks
// at run time what the analysis takes on trust. A condition-variable wait gives
// the lock back and takes it again without touching the record, which stays
// right: the waiting thread holds the lock again before it runs on.
#ifndef NDEBUG
namespace thread_annotations_detail {
struct HeldLocks {
  static constexpr int kCapacity = 32;
  const void* held[kCapacity];
  int count;
  bool overflow;  // more held at once than recorded: checks stop trusting the record
};
inline thread_local HeldLocks t_held_locks{};
inline void note_locked(const void* mu) {
  HeldLocks& h = t_held_locks;
  if (h.count < HeldLocks::kCapacity) h.held[h.count++] = mu;
  else h.overflow = true;
}
inline void note_unlocked(const void* mu) {
  HeldLocks& h = t_held_locks;
  for (int i = h.count - 1; i >= 0; i--) {
    if (h.held[i] != mu) continue;
    for (int j = i; j + 1 < h.count; j++) h.held[j] = h.held[j + 1];
    h.count--;
    return;
  }
}
inline void check_held(const void* mu) {
  const HeldLocks& h = t_held_locks;
  for (int i = 0; i < h.count; i++)
    if (h.held[i] == mu) return;
  if (h.overflow) return;
  std::fprintf(stderr, "assert_held: lock %p is not held by this thread\n", mu);
  std::abort();
}
}  // namespace thread_annotations_detail
#define OMBRIX_NOTE_LOCKED(mu) thread_annotations_detail::note_locked(mu)
#define OMBRIX_NOTE_UNLOCKED(mu) thread_annotations_detail::note_unlocked(mu)
#define OMBRIX_CHECK_HELD(mu) thread_annotations_detail::check_held(mu)
#else
#define OMBRIX_NOTE_LOCKED(mu) ((void)(mu))
#define OMBRIX_NOTE_UNLOCKED(mu) ((void)(mu))
#define OMBRIX_CHECK_HELD(mu) ((void)(mu))
#endif

// A standard mutex the analysis knows, with the debug-build record of its
// holders: BasicMutex<std::mutex> is Mutex, BasicMutex<std::recursive_mutex>
// is RecursiveMutex. Lockable, so std::lock_guard works too, but the scoped
// guards below are the form the analysis follows through a scope.
template <class Std>
class OMBRIX_CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() OMBRIX_ACQUIRE() {
    m_.lock();
    OMBRIX_NOTE_LOCKED(this);
  }
  void unlock() OMBRIX_RELEASE() {
    OMBRIX_NOTE_UNLOCKED(this);
    m_.unlock();
  }
  bool try_lock() OMBRIX_TRY_ACQUIRE(true) {
    if (!m_.try_lock()) return false;
    OMBRIX_NOTE_LOCKED(this);
    return true;
  }
  // Tells the analysis the caller holds the lock (a callback run under it);
  // debug builds abort when this thread does not.
  void assert_held() const OMBRIX_ASSERT_CAPABILITY(this) { OMBRIX_CHECK_HELD(this); }

 private:
  friend class MutexLock;
  Std m_;
};

// A std::mutex the analysis knows.
using Mutex = BasicMutex<std::mutex>;

// Holds a Mutex for a scope. unlock()/lock() let a scope step out and back in;
// native() is the std::unique_lock a std::condition_variable waits on (the
// wait gives the lock back before it returns, so the analysis' view holds).
class OMBRIX_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) OMBRIX_ACQUIRE(mu) : mu_(mu), lock_(mu.m_) { OMBRIX_NOTE_LOCKED(&mu_); }
  ~MutexLock() OMBRIX_RELEASE() {
    if (lock_.owns_lock()) OMBRIX_NOTE_UNLOCKED(&mu_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() OMBRIX_RELEASE() {
    OMBRIX_NOTE_UNLOCKED(&mu_);
    lock_.unlock();
  }
  void lock() OMBRIX_ACQUIRE() {
    lock_.lock();
    OMBRIX_NOTE_LOCKED(&mu_);
  }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  Mutex& mu_;
  std::unique_lock<std::mutex> lock_;
};

// A std::recursive_mutex the analysis knows, for the stores whose calls nest
// (a public call made from another that already holds the lock). The analysis
// cannot count holds: a scope that takes it twice itself is reported, a call
// that takes it again is not.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a RecursiveMutex for a scope.
class OMBRIX_SCOPED_CAPABILITY RecursiveMutexLock {
 public:
  explicit RecursiveMutexLock(RecursiveMutex& mu) OMBRIX_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~RecursiveMutexLock() OMBRIX_RELEASE() { mu_.unlock(); }
  RecursiveMutexLock(const RecursiveMutexLock&) = delete;
  RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

 private:
  RecursiveMutex& mu_;
};
