#include "mail/send_cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

std::string id_of(int n) { return "task-" + std::to_string(n); }

// Frees every entry the test took, so tests do not share table state.
class SendCancelTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int n = 0; n < 40; n++) send_cancel_unregister(id_of(n).c_str());
  }
};

TEST_F(SendCancelTest, SixteenEntriesAndTheSeventeenthIsNotCancellable) {
  send_cancel_register(id_of(0).c_str());
  send_cancel_register(id_of(0).c_str());  // the same id uses one entry
  for (int n = 1; n < 16; n++) send_cancel_register(id_of(n).c_str());
  for (int n = 0; n < 16; n++) EXPECT_TRUE(send_cancel_is_registered(id_of(n).c_str())) << n;
  send_cancel_register(id_of(16).c_str());
  EXPECT_FALSE(send_cancel_is_registered(id_of(16).c_str()));
  EXPECT_EQ(send_cancel_request(id_of(16).c_str()), SEND_CANCEL_UNKNOWN);
  EXPECT_FALSE(send_cancel_check(id_of(16).c_str(), true));
  // A freed entry is taken by the next id.
  send_cancel_unregister(id_of(3).c_str());
  EXPECT_FALSE(send_cancel_is_registered(id_of(3).c_str()));
  send_cancel_register(id_of(16).c_str());
  EXPECT_TRUE(send_cancel_is_registered(id_of(16).c_str()));
  EXPECT_EQ(send_cancel_request(id_of(16).c_str()), SEND_CANCEL_RECORDED);
}

TEST_F(SendCancelTest, TheWindowClosesWithTheMarkingCheck) {
  const char* id = "task-1";
  send_cancel_register(id);
  EXPECT_FALSE(send_cancel_check(id, false));  // the early probe leaves the window open
  EXPECT_FALSE(send_cancel_check(id, true));
  EXPECT_EQ(send_cancel_request(id), SEND_CANCEL_TOO_LATE);
  EXPECT_FALSE(send_cancel_check(id, true));

  // Registering again clears both flags.
  send_cancel_register(id);
  EXPECT_EQ(send_cancel_request(id), SEND_CANCEL_RECORDED);
  EXPECT_TRUE(send_cancel_check(id, true));
  // A requested cancel does not mark the upload as started.
  EXPECT_EQ(send_cancel_request(id), SEND_CANCEL_RECORDED);
  EXPECT_TRUE(send_cancel_check(id, false));

  send_cancel_unregister(id);
  EXPECT_EQ(send_cancel_request(id), SEND_CANCEL_UNKNOWN);
  EXPECT_FALSE(send_cancel_check(id, true));
}

TEST_F(SendCancelTest, IdsOutsideTheBoundsAreUnknown) {
  const std::string too_long(SEND_CANCEL_TASK_ID_SIZE, 'x');
  const std::string longest(SEND_CANCEL_TASK_ID_SIZE - 1, 'y');
  for (const char* id : {static_cast<const char*>(nullptr), "", too_long.c_str()}) {
    send_cancel_register(id);
    EXPECT_FALSE(send_cancel_is_registered(id));
    EXPECT_EQ(send_cancel_request(id), SEND_CANCEL_UNKNOWN);
    EXPECT_FALSE(send_cancel_check(id, true));
    send_cancel_unregister(id);
  }
  // The 64-byte id is not confused with its 63-byte prefix either.
  const std::string prefix(too_long, 0, SEND_CANCEL_TASK_ID_SIZE - 1);
  send_cancel_register(prefix.c_str());
  EXPECT_FALSE(send_cancel_is_registered(too_long.c_str()));
  send_cancel_unregister(prefix.c_str());
  send_cancel_register(longest.c_str());
  EXPECT_TRUE(send_cancel_is_registered(longest.c_str()));
  send_cancel_unregister(longest.c_str());
}

// A cancel request and the check that closes the window, started together:
// exactly one of them wins every time.
TEST_F(SendCancelTest, CancelAndClosingCheckRacingExactlyOneWins) {
  const char* id = "task-2";
  int cancels_won = 0, checks_won = 0;
  for (int round = 0; round < 300; round++) {
    send_cancel_register(id);
    std::atomic<int> ready{0};
    int request = -1;
    bool cancelled = false;
    std::thread canceller([&] {
      ready++;
      while (ready.load() < 2) {
      }
      request = send_cancel_request(id);
    });
    ready++;
    while (ready.load() < 2) {
    }
    cancelled = send_cancel_check(id, true);
    canceller.join();
    ASSERT_TRUE(request == SEND_CANCEL_RECORDED || request == SEND_CANCEL_TOO_LATE) << request;
    // The cancel won exactly when the check saw it.
    ASSERT_EQ(request == SEND_CANCEL_RECORDED, cancelled) << "round " << round;
    (cancelled ? cancels_won : checks_won)++;
  }
  EXPECT_EQ(cancels_won + checks_won, 300);
}

}  // namespace
