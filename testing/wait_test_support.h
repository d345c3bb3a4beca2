// Test support: waiting for a state another thread or process brings about.
// Every wait has a limit; the caller's failure message names what it awaited.
#pragma once

#include <functional>

// Polls `done` every `poll_ms` until it holds (true) or `timeout_ms` has
// passed (false).
bool test_wait_until(const std::function<bool()>& done, int timeout_ms, int poll_ms = 5);

// A wait's limit on this machine: `floor_ms` when idle, up to six times that
// as the load per core grows (a busy machine needs longer for the same state).
int test_load_scaled_ms(int floor_ms);
