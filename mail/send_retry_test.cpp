/*
 * Checks the backoff kept per 16-byte guid: how the pause grows with recorded failures, when a
 * send falls due again, and what a missing guid yields. Times are passed in as plain numbers, so
 * nothing waits on a clock. The records outlive a single test, which is why the fixture clears
 * them before and after.
 */
#include "mail/send_retry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

class SendRetryTest : public ::testing::Test {
 protected:
  void SetUp() override { send_retry_clear_all(); }
  void TearDown() override { send_retry_clear_all(); }
  uint8_t guid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
};

TEST_F(SendRetryTest, PauseGrowsAndCapsAtThirtyMinutes) {
  const struct {
    int failures;
    uint64_t pause;
  } cases[] = {{1, 60000}, {2, 120000}, {3, 240000}, {4, 480000}, {5, 960000}, {6, 1800000}, {7, 1800000}};
  // The pause is 60000 * 2^(failures - 1) up to the cap: five failures give 960000, a sixth would
  // give 1920000 and is held at 1800000.
  for (const auto& c : cases) {
    send_retry_clear_all();
    uint64_t pause = 0;
    for (int i = 0; i < c.failures; i++) ASSERT_EQ(send_retry_record_failure(guid, 1000, &pause), RESULT_SUCCESS);
    EXPECT_EQ(pause, c.pause) << c.failures << " failures";
  }
}

TEST_F(SendRetryTest, CounterStopsAtThirtyTwo) {
  uint64_t pause = 0;
  for (int i = 0; i < 40; i++) send_retry_record_failure(guid, 5, &pause);
  EXPECT_EQ(send_retry_attempts(guid), 32);
  EXPECT_EQ(pause, 1800000u);
}

TEST_F(SendRetryTest, DueExactlyAtTimePlusPause) {
  const uint64_t t = 7000000;
  EXPECT_TRUE(send_retry_is_due(guid, t));  // never failed
  uint64_t pause = 0;
  send_retry_record_failure(guid, t, &pause);
  EXPECT_FALSE(send_retry_is_due(guid, t + pause - 1));
  EXPECT_TRUE(send_retry_is_due(guid, t + pause));
  send_retry_forget(guid);
  EXPECT_TRUE(send_retry_is_due(guid, t));
  EXPECT_EQ(send_retry_attempts(guid), 0);
}

TEST_F(SendRetryTest, SendsAreKeptApartAndMissingGuidRecordsNothing) {
  uint8_t other[16];
  memcpy(other, guid, 16);
  // Differs in the last byte alone, so comparing fewer than 16 bytes would mix the two sends up.
  other[15] ^= 0xFF;
  send_retry_record_failure(guid, 0, nullptr);
  EXPECT_TRUE(send_retry_is_due(other, 0));
  EXPECT_FALSE(send_retry_is_due(guid, 0));
  uint64_t pause = 99;
  EXPECT_EQ(send_retry_record_failure(nullptr, 0, &pause), RESULT_SUCCESS);
  EXPECT_EQ(pause, 0u);
  EXPECT_FALSE(send_retry_is_due(nullptr, 0));
}

}  // namespace
