// A process-wide object made on first use and never freed (threads parked on
// it may outlive every caller). A forked child starts without one: the
// parent's may hold threads and state that do not exist in the child, so the
// child leaks it and makes its own on first use.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <new>

template <typename T>
class ForkLocal {
 public:
  // The object, made on first use; nullptr when memory runs out.
  static T* get() {
    T* current = slot().load(std::memory_order_acquire);
    if (current != nullptr) return current;
    static std::once_flag atfork;
    std::call_once(atfork, [] { pthread_atfork(nullptr, nullptr, [] { slot().store(nullptr); }); });
    T* fresh = new (std::nothrow) T;
    if (fresh == nullptr) return nullptr;
    if (slot().compare_exchange_strong(current, fresh, std::memory_order_acq_rel)) return fresh;
    delete fresh;
    return current;  // another thread's won
  }
  // The object when this process made one already, else nullptr.
  static T* peek() { return slot().load(std::memory_order_acquire); }

 private:
  static std::atomic<T*>& slot() {
    static std::atomic<T*> instance{nullptr};
    return instance;
  }
};
