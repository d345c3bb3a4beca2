// Test support for the call-cancel tests: sends started on threads under a
// call id, a wait until their sockets are registered, and the checks that a
// cancel cut them (test builds with the transport's registration hook).
#pragma once

#include <cstdint>

#include "core/result.h"
#include "core/transport.h"

#ifdef OMBRIX_FAILPOINTS

// One send a test started on a thread, and its answer.
struct TestCallOutcome {
  CoreResult rc = -1;
  TransportResult result;
};

// Waits (about 10 s at most) until `call` has `count` sockets registered and
// `other` has `other_count` (0: no other call to wait for).
void test_wait_registered(uint32_t call, int count, uint32_t other, int other_count);

// The first `count` outcomes were cut by the cancel, not timed out: none
// succeeded or received anything, and the first `closed_count` (TCP sends,
// which saw their socket closed) are not marked timed out.
void test_expect_cut(const TestCallOutcome* outcomes, int count, int closed_count);

#endif  // OMBRIX_FAILPOINTS
