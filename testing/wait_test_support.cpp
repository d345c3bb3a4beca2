#include "testing/wait_test_support.h"

#include <chrono>
#include <thread>

bool test_wait_until(const std::function<bool()>& done, int timeout_ms, int poll_ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
  }
}
