/*
 * Polls the transport's socket counts before a cancel and checks the outcomes after it, in builds
 * that define OMBRIX_FAILPOINTS.
 */
#include "testing/cancel_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#ifdef OMBRIX_FAILPOINTS

void test_wait_registered(uint32_t call, int count, uint32_t other, int other_count) {
  // Both counts must be reached. After 1000 sleeps the function returns anyway, without telling
  // the caller that the wait ran out.
  for (int i = 0; i < 1000 && (transport_test_registered_count(call) < count ||
                               transport_test_registered_count(other) < other_count);
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void test_expect_cut(const TestCallOutcome* outcomes, int count, int closed_count) {
  for (int i = 0; i < count; i++) {
    EXPECT_NE(outcomes[i].rc, RESULT_SUCCESS) << i;
    EXPECT_EQ(outcomes[i].result.received, 0) << i;
    if (i < closed_count) {
      EXPECT_EQ(outcomes[i].result.timed_out, 0) << i;
    }
  }
}

#endif  // OMBRIX_FAILPOINTS
