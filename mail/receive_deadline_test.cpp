/*
 * Checks the size-to-deadline table, the set, read and clear cycle on one thread, and that a bump
 * made on one thread empties the deadlines of two. The deadline tests clear at their end because
 * the value is thread-local and would otherwise reach the next test on the same thread.
 */
#include "mail/receive_deadline.h"

#include <gtest/gtest.h>

#include <thread>

TEST(ReceiveDeadline, ForSize) {
  struct Case {
    uint64_t size;
    uint32_t ms;
  } cases[] = {
      {0, 120000},
      {65535, 120000},
      {65536, 121000},
      {65536ull * 10 + 5, 130000},
      {65536ull * 1680, 1800000},  // exactly at the cap
      {65536ull * 1679, 1799000},
      {2ull << 30, 1800000},
      {UINT64_MAX, 1800000},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_deadline_for_size(c.size), c.ms) << c.size;
}

TEST(ReceiveDeadline, SetClearAndRemaining) {
  EXPECT_EQ(receive_deadline_remaining_ms(), RECEIVE_DEADLINE_NONE);
  receive_deadline_set(0);  // the 120 s default
  uint32_t left = receive_deadline_remaining_ms();
  // The lower bound leaves a slow machine 20 s between the set and the read.
  EXPECT_GT(left, 100000u);
  EXPECT_LE(left, 120000u);
  receive_deadline_set(1);
  // 20 ms is well past the 1 ms deadline; an expired deadline reads 0, not RECEIVE_DEADLINE_NONE.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(receive_deadline_remaining_ms(), 0u);
  receive_deadline_clear();
  EXPECT_EQ(receive_deadline_remaining_ms(), RECEIVE_DEADLINE_NONE);
}

TEST(ReceiveDeadline, BumpOnAnyThreadVoidsEveryDeadline) {
  receive_deadline_set(600000);
  uint32_t other_before = 0, other_after = 0, unset_other = 0;
  std::thread other([&] {
    unset_other = receive_deadline_remaining_ms();  // thread-local: this one has none
    receive_deadline_set(600000);
    other_before = receive_deadline_remaining_ms();
    receive_generation_bump();
    other_after = receive_deadline_remaining_ms();
  });
  other.join();
  EXPECT_EQ(unset_other, RECEIVE_DEADLINE_NONE);
  EXPECT_GT(other_before, 0u);
  EXPECT_EQ(other_after, 0u);
  EXPECT_EQ(receive_deadline_remaining_ms(), 0u);  // set before the bump
  receive_deadline_set(600000);                    // a new deadline follows the new generation
  EXPECT_GT(receive_deadline_remaining_ms(), 0u);
  receive_deadline_clear();
}
