// The object probe: the 30-per-60-seconds window per address, the 64 slots
// and who loses one, and the 26-byte answer for each state an object can be
// in, on a real store.
#include "server/object_probe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "core/wire_codec.h"
#include "server/object_store.h"
#include "testing/fs_test_support.h"

namespace {

constexpr uint32_t kAddress = 0x7F000105;  // 127.0.1.5

// Time is passed in by hand, so the window's edges can be hit to the second without waiting.
TEST(ProbeLimiter, ThirtyProbesPerWindowFromTheWindowsFirstProbe) {
  ProbeLimiter limiter;
  probe_limiter_init(&limiter, 0, 0);  // the server's 30 and 60
  {
    MutexLock held(limiter.lock);
    EXPECT_EQ(limiter.limit, 30u);
    EXPECT_EQ(limiter.window_sec, 60u);
  }
  // Probes at 1000..1029 use up the limit; the window began with the first one, at 1000.
  for (int i = 0; i < 30; i++) EXPECT_TRUE(probe_limiter_allow(&limiter, kAddress, 1000 + i)) << i;
  EXPECT_FALSE(probe_limiter_allow(&limiter, kAddress, 1030)) << "the 31st";
  // 1059 - 1000 = 59, one second short of the window's length, so the count still stands.
  EXPECT_FALSE(probe_limiter_allow(&limiter, kAddress, 1059));
  EXPECT_TRUE(probe_limiter_allow(&limiter, kAddress + 1, 1059)) << "another address has its own window";
  EXPECT_TRUE(probe_limiter_allow(&limiter, kAddress, 1060)) << "60 s after the first: a new window";
  // The probe at 1060 was the first of the new window, so 29 more fill it.
  for (int i = 1; i < 30; i++) EXPECT_TRUE(probe_limiter_allow(&limiter, kAddress, 1061));
  // 1119 - 1060 = 59: the second window is measured from 1060, not from a multiple of 60.
  EXPECT_FALSE(probe_limiter_allow(&limiter, kAddress, 1119));
  probe_limiter_destroy(&limiter);
  EXPECT_TRUE(probe_limiter_allow(nullptr, kAddress, 0));
}

// A window of 1000 seconds keeps all slots running for the whole test, so a new address can only
// get in by eviction.
TEST(ProbeLimiter, SixtyFifthAddressTakesTheOldestWindow) {
  ProbeLimiter limiter;
  probe_limiter_init(&limiter, 2, 1000);
  // 64 addresses with windows begun at 100..163, all still running.
  for (uint32_t i = 0; i < 64; i++) {
    // Two probes exhaust the limit of 2, so a later success for one of these addresses shows that
    // its count was lost.
    ASSERT_TRUE(probe_limiter_allow(&limiter, i, 100 + i));
    ASSERT_TRUE(probe_limiter_allow(&limiter, i, 100 + i));
  }
  EXPECT_FALSE(probe_limiter_allow(&limiter, 0, 170));
  // Key 1000 starts its search at slot 40, yet it takes slot 0: the choice goes by the earliest
  // window start, 100, and not by position.
  EXPECT_TRUE(probe_limiter_allow(&limiter, 1000, 175)) << "the 65th evicts address 0";
  EXPECT_FALSE(probe_limiter_allow(&limiter, 1, 175)) << "others keep their counts";
  // Address 0 has no slot now, so it evicts address 1, whose start of 101 is the earliest left.
  EXPECT_TRUE(probe_limiter_allow(&limiter, 0, 176)) << "the evicted address starts from zero";
  EXPECT_TRUE(probe_limiter_allow(&limiter, 0, 176));
  EXPECT_FALSE(probe_limiter_allow(&limiter, 0, 176));
  probe_limiter_destroy(&limiter);
}

class ObjectProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0); }
  void TearDown() override { object_store_close(&store_); }

  // Puts an entry straight into the store's list and writes no files; that is enough because a
  // probe reads only the entry in memory. The file type is fixed at 2, which the "other file type"
  // case relies on.
  void hold(uint8_t id, uint8_t state, uint64_t generation, uint8_t payment, uint64_t expires_at) {
    StoredObject o{};
    memset(o.object_id, id, 16);
    o.file_type = 2;
    o.state = state;
    o.generation = generation;
    o.payment = payment;
    o.expires_at = expires_at;
    {
      RecursiveMutexLock held(store_.lock);
      store_.objects.push_front(o);
    }
  }
  // The challenge bytes run 0xE0..0xEF, all different, so a shifted or reordered echo would show.
  std::vector<uint8_t> payload(uint8_t id, uint8_t file_type) {
    std::vector<uint8_t> p(OBJECT_PROBE_PAYLOAD_SIZE);
    memset(p.data(), id, 16);
    p[16] = file_type;
    for (int i = 0; i < 16; i++) p[17 + i] = (uint8_t)(0xE0 + i);
    return p;
  }

  // Declared before store_, so it is destroyed after it.
  TestDir dir_{"object_probe"};
  ObjectStore store_;
};

TEST_F(ObjectProbeTest, AnswersPresenceGenerationAndPaymentAndEchoesTheChallenge) {
  const uint64_t later = (uint64_t)time(nullptr) + 86400;
  hold(1, OBJECT_COMMITTED, 7, PAYMENT_PAID, 0);
  // Eight different bytes in the generation reveal a wrong byte order in the answer.
  hold(2, OBJECT_COMMITTED, 0x0102030405060708ull, PAYMENT_UNPAID, later);
  hold(3, OBJECT_DELETED, 9, PAYMENT_UNPAID, 0);
  hold(4, OBJECT_COMMITTED, 9, PAYMENT_PAID, 1000);  // expired long ago
  struct Case {
    const char* what;
    uint8_t id;
    uint8_t file_type;
    uint8_t present;
    uint64_t generation;
    uint8_t payment;
  } cases[] = {
      {"paid, never expires", 1, 2, 1, 7, PAYMENT_PAID},
      {"locker found empty", 2, 2, 1, 0x0102030405060708ull, PAYMENT_UNPAID},
      {"deleted", 3, 2, 0, 0, 0},
      {"expired", 4, 2, 0, 0, 0},
      {"unknown", 5, 2, 0, 0, 0},
      {"other file type", 1, 3, 0, 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> p = payload(c.id, c.file_type);
    uint8_t answer[OBJECT_PROBE_ANSWER_SIZE];
    // Filled with a non-zero pattern, so the zeros expected for absent objects must have been
    // written by the call.
    memset(answer, 0x55, sizeof answer);
    ASSERT_EQ(object_probe_answer(&store_, p.data(), p.size(), answer), 0) << c.what;
    EXPECT_EQ(answer[0], c.present) << c.what;
    EXPECT_EQ(be_get64(answer + 1), c.generation) << c.what;
    EXPECT_EQ(answer[9], c.payment) << c.what;
    EXPECT_EQ(memcmp(answer + 10, p.data() + 17, 16), 0) << c.what;
  }
}

TEST_F(ObjectProbeTest, RefusesPayloadsOfAnotherLength) {
  std::vector<uint8_t> p = payload(1, 2);
  // The buffer really holds 34 bytes, so the longer length passed below stays inside it.
  p.push_back(0);
  uint8_t answer[OBJECT_PROBE_ANSWER_SIZE];
  EXPECT_EQ(object_probe_answer(&store_, p.data(), 34, answer), -1);
  EXPECT_EQ(object_probe_answer(&store_, p.data(), 32, answer), -1);
  // The length is right here, so the missing store alone causes the refusal.
  EXPECT_EQ(object_probe_answer(nullptr, p.data(), 33, answer), -1);
  EXPECT_EQ(object_probe_answer(&store_, nullptr, 33, answer), -1);
}

}  // namespace
