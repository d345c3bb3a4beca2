// Test support: waiting for a state another thread or process brings about.
// Every wait has a limit; the caller's failure message names what it awaited.
#pragma once

#include <functional>

// Polls `done` every `poll_ms` until it holds (true) or `timeout_ms` has
// passed (false).
bool test_wait_until(const std::function<bool()>& done, int timeout_ms, int poll_ms = 5);
