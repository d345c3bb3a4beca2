// The funding lock: one holder per wallet (waiters queue, the non-waiting
// form refuses), sixteen wallets at most with a seventeenth failing closed
// after the (shortened) limit or taking a slot that frees up, set-up rollback,
// and refusal of paths outside the data root or before set-up.
#include "coins/funding_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "core/log.h"
#include "core/platform.h"
#include "testing/wait_test_support.h"

namespace {

class FundingLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test_make_temp_dir("funding_lock");
    platform_set_data_dir(root_.c_str());
  }
  void TearDown() override {
    funding_lock_destroy();
    funding_lock_test_set_full_limit_ms(0);
    funding_lock_test_fail_slot_init(-1);
    platform_set_data_dir(nullptr);
    std::filesystem::remove_all(root_);
  }
  std::string wallet(int i) {
    std::string p = root_ + "/Wallets/W" + std::to_string(i);
    std::filesystem::create_directories(p);
    return p;
  }
  std::string root_;
};

TEST_F(FundingLock, RefusesBeforeInitAndBadPaths) {
  const std::string w = wallet(0);
  EXPECT_EQ(funding_lock_acquire(w.c_str()), -1);
  ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
  EXPECT_EQ(funding_lock_init(), RESULT_SUCCESS);  // second call: nothing to do
  EXPECT_TRUE(funding_lock_is_ready());
  EXPECT_EQ(funding_lock_acquire(nullptr), -1);
  EXPECT_EQ(funding_lock_try(""), -1);
  const std::string outside = test_make_temp_dir("funding_lock_out");
  EXPECT_EQ(funding_lock_acquire(outside.c_str()), -1);
  std::filesystem::remove_all(outside);
  // The same wallet spelled differently is the same slot.
  int s = funding_lock_acquire(w.c_str());
  ASSERT_GE(s, 0);
  EXPECT_EQ(funding_lock_try((root_ + "/Wallets/./W0/").c_str()), -1);
  funding_lock_release(s, w.c_str());
  s = funding_lock_try(w.c_str());
  EXPECT_GE(s, 0);
  funding_lock_release(s, nullptr);
  funding_lock_destroy();
  EXPECT_FALSE(funding_lock_is_ready());
  EXPECT_EQ(funding_lock_try(w.c_str()), -1);
}

TEST_F(FundingLock, SecondThreadWaitsForTheHolder) {
  ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
  const std::string w = wallet(1);
  const int held = funding_lock_acquire(w.c_str());
  ASSERT_GE(held, 0);
  EXPECT_EQ(funding_lock_try(w.c_str()), -1);
  // The waiter holds what it gets until told to let go: a slot is released
  // by the thread that holds it.
  std::atomic<int> got{-2};
  std::atomic<bool> let_go{false};
  std::thread waiter([&] {
    const int slot = funding_lock_acquire(w.c_str());
    got = slot;
    while (!let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    funding_lock_release(slot, nullptr);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(got.load(), -2);  // still waiting
  funding_lock_release(held, w.c_str());
  EXPECT_TRUE(test_wait_until([&] { return got.load() != -2; }, 30000)) << "the waiter's acquire";
  EXPECT_EQ(got.load(), held);  // same slot, kept alive by the waiter's count
  // Another wallet is not held up by it.
  const int other = funding_lock_try(wallet(2).c_str());
  EXPECT_GE(other, 0);
  EXPECT_NE(other, held);
  funding_lock_release(other, nullptr);
  let_go = true;
  waiter.join();
  // Both freed: all 16 slots can be had again.
  std::vector<int> slots;
  for (int i = 0; i < FUNDING_LOCK_SLOTS; i++) slots.push_back(funding_lock_try(wallet(10 + i).c_str()));
  for (int s : slots) EXPECT_GE(s, 0);
  for (int s : slots) funding_lock_release(s, nullptr);
}

TEST_F(FundingLock, SeventeenthWalletFailsClosedOrTakesAFreedSlot) {
  ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
  funding_lock_test_set_full_limit_ms(300);
  std::vector<int> slots;
  for (int i = 0; i < FUNDING_LOCK_SLOTS; i++) {
    slots.push_back(funding_lock_acquire(wallet(i).c_str()));
    ASSERT_GE(slots.back(), 0);
  }
  const std::string seventeenth = wallet(16);
  EXPECT_EQ(funding_lock_try(seventeenth.c_str()), -1);
  EXPECT_EQ(funding_lock_acquire(seventeenth.c_str()), -1);  // gives up after the full-table limit

  // With a slot freed while it polls, the seventeenth gets it.
  funding_lock_test_set_full_limit_ms(30000);
  std::atomic<int> got{-2};
  std::thread waiter([&] {
    got = funding_lock_acquire(seventeenth.c_str());
    funding_lock_release(got.load(), nullptr);  // by the thread that holds it
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  funding_lock_release(slots[5], nullptr);
  waiter.join();
  EXPECT_EQ(got.load(), slots[5]);
  for (int i = 0; i < FUNDING_LOCK_SLOTS; i++)
    if (i != 5) funding_lock_release(slots[i], nullptr);
}

TEST_F(FundingLock, FailedSetUpRollsBack) {
  funding_lock_test_fail_slot_init(7);
  EXPECT_EQ(funding_lock_init(), RESULT_ERROR);
  EXPECT_FALSE(funding_lock_is_ready());
  EXPECT_EQ(funding_lock_acquire(wallet(0).c_str()), -1);
  funding_lock_test_fail_slot_init(-1);
  ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
  const int s = funding_lock_acquire(wallet(0).c_str());
  EXPECT_GE(s, 0);
  funding_lock_release(s, nullptr);
}

}  // namespace

namespace {
std::atomic<int> g_init_lines{0};
void count_init(const LogRecord* record, void*) {
  if (record->message && strstr(record->message, "FUNDING-LOCK: initialized")) g_init_lines++;
}
}  // namespace

// Many threads asking for the lock's set-up at once set it up exactly once.
TEST_F(FundingLock, ConcurrentFirstInitSetsUpOnce) {
  log_set_sink(count_init, nullptr);
  int rounds_with_one = 0;
  for (int round = 0; round < 50; round++) {
    g_init_lines = 0;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++)
      threads.emplace_back([&] {
        ready++;
        while (ready.load() < 8) std::this_thread::yield();
        EXPECT_EQ(funding_lock_init(), RESULT_SUCCESS);
      });
    for (auto& t : threads) t.join();
    if (g_init_lines.load() == 1) rounds_with_one++;
    funding_lock_destroy();
  }
  log_set_sink(nullptr, nullptr);
  EXPECT_EQ(rounds_with_one, 50);
}
