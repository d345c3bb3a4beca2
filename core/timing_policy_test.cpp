/*
 * Checks the timing policy through its public calls: the built-in defaults, the range rules with
 * their exact messages, the whole-record install and read, the key parser, and reads that race
 * with installs. A typical test fills a TimingPolicy with policy_defaults, changes a few fields
 * and compares either the message or the bytes of the record. The policy in force is shared by the
 * whole process, so the fixture is given policy_test_reset and a test may assume that no record is
 * installed when it starts.
 */
#include "core/timing_policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/core_test_support.h"

// Every test here drives a test-only hook.
#ifdef OMBRIX_FAILPOINTS
namespace {

// The policy in force outlives a test body: the install test leaves generation 7 behind, while the
// defaults test demands that nothing is installed. New tests that install a record need this
// fixture too, or their outcome depends on the order they run in.
class TimingPolicyTest : public ResetEachTest<policy_test_reset> {};

TEST_F(TimingPolicyTest, DefaultsAreValidAndInForceBeforeAnyInstall) {
  TimingPolicy d, current;
  policy_defaults(&d);
  policy_get(&current);
  EXPECT_EQ(0, memcmp(&d, &current, sizeof d));
  EXPECT_FALSE(policy_installed());
  // The buffer starts with text so that the empty string expected below shows policy_validate
  // clearing it on success.
  char msg[128] = "x";
  EXPECT_EQ(RESULT_SUCCESS, policy_validate(&d, msg, sizeof msg));
  EXPECT_STREQ("", msg);
  EXPECT_EQ(1u, d.policy_schema_version);
  EXPECT_EQ(23u, d.executor_early_finish_count);
  EXPECT_EQ(500u, d.executor_early_finish_grace_ms);
  EXPECT_EQ(50u, d.executor_poll_interval_ms);
  EXPECT_EQ(600000u, d.attempt_timeout_ms[POLICY_OP_OMBRIX_PING]);
  EXPECT_EQ(7000u, d.attempt_timeout_ms[POLICY_OP_HEALTH_FIX2]);
}

// Indexes outside 0..POLICY_OP_TOTAL-1 read as the default operation instead of running past the
// array: POLICY_OP_TOTAL and -1 both give 5000, and 31 and -5 both give the default key name.
TEST_F(TimingPolicyTest, TimeoutLookupFallsBackToDefaultIndex) {
  EXPECT_EQ(5000u, policy_timeout_ms(POLICY_OP_TOTAL));
  EXPECT_EQ(5000u, policy_timeout_ms(-1));
  EXPECT_EQ(2000u, policy_timeout_ms(POLICY_OP_ECHO));
  EXPECT_STREQ("jkx_attempt_timeout_ms", policy_timeout_key_name(POLICY_OP_JKX));
  EXPECT_STREQ("ombrix_ping_attempt_timeout_ms", policy_timeout_key_name(16));
  EXPECT_STREQ("kaldu_default_attempt_timeout_ms", policy_timeout_key_name(31));
  EXPECT_STREQ("kaldu_default_attempt_timeout_ms", policy_timeout_key_name(-5));
  uint32_t lo = 0, hi = 0;
  // Index 16 is the ping operation, which has an upper bound of its own, 900000 ms. Its neighbour
  // 15 has 120000, so a bound applied one index off shows up here.
  policy_timeout_bounds(16, &lo, &hi);
  EXPECT_EQ(50u, lo);
  EXPECT_EQ(900000u, hi);
  policy_timeout_bounds(15, &lo, &hi);
  EXPECT_EQ(120000u, hi);
}

// Each row damages a fresh copy of the defaults, so the expected message can come from that row's
// change alone. The texts are compared in full: a reworded message or a moved limit in the policy
// needs its row changed as well.
TEST_F(TimingPolicyTest, ValidationRejectsEachRuleWithItsMessage) {
  struct Case {
    const char* name;
    std::function<void(TimingPolicy&)> spoil;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"schema", [](TimingPolicy& p) { p.policy_schema_version = 2; }, "unsupported policy schema version"},
      {"timeout low", [](TimingPolicy& p) { p.attempt_timeout_ms[POLICY_OP_ECHO] = 49; },
       "kaldu_echo_attempt_timeout_ms must be between 50 and 120000 ms"},
      {"timeout high", [](TimingPolicy& p) { p.attempt_timeout_ms[POLICY_OP_JKX] = 120001; },
       "jkx_attempt_timeout_ms must be between 50 and 120000 ms"},
      {"ping high", [](TimingPolicy& p) { p.attempt_timeout_ms[POLICY_OP_OMBRIX_PING] = 900001; },
       "ombrix_ping_attempt_timeout_ms must be between 50 and 900000 ms"},
      {"first timeout wins",
       [](TimingPolicy& p) {
         // Three fields are out of range, yet one message is expected and it names a time-out key:
         // the time-outs are checked ahead of the boot deadline, and the check ends at the first
         // failure.
         p.attempt_timeout_ms[3] = 0;
         p.attempt_timeout_ms[2] = 0;
         p.health_boot_deadline_ms = 0;
       },
       "kaldu_count_attempt_timeout_ms must be between 50 and 120000 ms"},
      {"boot low", [](TimingPolicy& p) { p.health_boot_deadline_ms = 999; },
       "health_boot_deadline_ms must be between 1000 and 300000"},
      {"boot high", [](TimingPolicy& p) { p.health_boot_deadline_ms = 300001; },
       "health_boot_deadline_ms must be between 1000 and 300000"},
      {"count", [](TimingPolicy& p) { p.executor_early_finish_count = 26; },
       "executor_early_finish_count must be between 0 and 25"},
      {"grace", [](TimingPolicy& p) { p.executor_early_finish_grace_ms = 30001; },
       "executor_early_finish_grace_ms must be <= 30000"},
      {"make change grace", [](TimingPolicy& p) { p.make_change_early_finish_grace_ms = 30001; },
       "command early-finish grace must be <= 30000"},
      {"upload grace", [](TimingPolicy& p) { p.ombrix_upload_early_finish_grace_ms = 30001; },
       "command early-finish grace must be <= 30000"},
      {"cooldown", [](TimingPolicy& p) { p.kaldu_unavailable_cooldown_ms = 300001; },
       "kaldu_unavailable_cooldown_ms must be <= 300000"},
      {"send deadline", [](TimingPolicy& p) { p.ombrix_send_object_deadline_ms = 4999; },
       "ombrix_send_object_deadline_ms must be between 5000 and 3600000"},
      {"stripes", [](TimingPolicy& p) { p.ombrix_upload_background_stripes = 9; },
       "ombrix_upload_background_stripes must be between 0 and 8"},
      {"chunk small", [](TimingPolicy& p) { p.ombrix_upload_chunk_bytes = 1000; },
       "ombrix_upload_chunk_bytes must be 0 (auto) or between 65536 and 67108864"},
      {"chunk big", [](TimingPolicy& p) { p.ombrix_upload_chunk_bytes = 67108865; },
       "ombrix_upload_chunk_bytes must be 0 (auto) or between 65536 and 67108864"},
      {"lease", [](TimingPolicy& p) { p.ombrix_receive_lease_ms = 59999; },
       "ombrix_receive_lease_ms must be between 60000 and 3600000"},
      {"poll zero", [](TimingPolicy& p) { p.executor_poll_interval_ms = 0; },
       "executor_poll_interval_ms must be between 1 and 1000"},
      {"poll high", [](TimingPolicy& p) { p.executor_poll_interval_ms = 1001; },
       "executor_poll_interval_ms must be between 1 and 1000"},
      {"convert base", [](TimingPolicy& p) { p.convert_base_timeout_ms = 49; }, "invalid convert timeout policy"},
      {"convert cap below base",
       [](TimingPolicy& p) {
         // 5999 lies within the cap's own range of 50..120000, so this row fails solely because
         // the cap is below the base of 6000.
         p.convert_base_timeout_ms = 6000;
         p.convert_timeout_cap_ms = 5999;
       },
       "invalid convert timeout policy"},
      {"convert cap high", [](TimingPolicy& p) { p.convert_timeout_cap_ms = 120001; },
       "invalid convert timeout policy"},
      {"convert per coin", [](TimingPolicy& p) { p.convert_tk2_per_coin_ms = 1001; }, "invalid convert timeout policy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimingPolicy p;
    policy_defaults(&p);
    c.spoil(p);
    char msg[128] = "";
    EXPECT_EQ(RESULT_INVALID_PARAM, policy_validate(&p, msg, sizeof msg));
    EXPECT_STREQ(c.message, msg);
    // Installing validates again: a record that policy_validate refuses must be refused here with
    // the same code, whether or not the caller validated it first.
    EXPECT_EQ(RESULT_INVALID_PARAM, policy_install(&p));
  }
  char msg[64];
  EXPECT_EQ(RESULT_INVALID_PARAM, policy_validate(nullptr, msg, sizeof msg));
  EXPECT_STREQ("policy is null", msg);
  EXPECT_EQ(RESULT_INVALID_PARAM, policy_install(nullptr));
  // Nothing above reached the record in force.
  EXPECT_FALSE(policy_installed());
  EXPECT_EQ(2000u, policy_timeout_ms(POLICY_OP_ECHO));
}

// The accepted side of the limits in the rejection test: 900000 passes where 900001 fails, 50
// passes where 49 fails, 65536 is the smallest chunk size other than 0, and a cap equal to the
// base passes where one below it fails.
TEST_F(TimingPolicyTest, BoundaryValuesAreAccepted) {
  TimingPolicy p;
  policy_defaults(&p);
  p.executor_early_finish_count = 0;  // early finish off
  p.attempt_timeout_ms[POLICY_OP_OMBRIX_PING] = 900000;
  p.attempt_timeout_ms[POLICY_OP_ECHO] = 50;
  p.ombrix_upload_chunk_bytes = 65536;
  p.convert_timeout_cap_ms = p.convert_base_timeout_ms;
  p.generation = 0;  // no bounds
  // A null message buffer of size 0 is allowed, for a caller that wants the result code alone.
  EXPECT_EQ(RESULT_SUCCESS, policy_validate(&p, nullptr, 0));
}

TEST_F(TimingPolicyTest, InstallReplacesTheRecordAsAWhole) {
  TimingPolicy p;
  policy_defaults(&p);
  p.generation = 7;
  p.attempt_timeout_ms[POLICY_OP_DETECT] = 8000;
  p.executor_early_finish_count = 20;
  ASSERT_EQ(RESULT_SUCCESS, policy_install(&p));
  EXPECT_TRUE(policy_installed());
  EXPECT_EQ(8000u, policy_timeout_ms(POLICY_OP_DETECT));
  TimingPolicy got;
  policy_get(&got);
  EXPECT_EQ(0, memcmp(&p, &got, sizeof p));
}

TEST_F(TimingPolicyTest, ParseKeyStoresOrRefusesWithMessage) {
  // The field accepted is the expected return of policy_parse_key, which has three outcomes: 1 for
  // a stored value, 0 with a message for a known key with a bad value, and 0 with the message
  // untouched for a key it does not take, such as generation or a key in the wrong letter case.
  struct Case {
    const char* key;
    const char* value;
    int accepted;
    const char* message;  // nullptr: message untouched
  };
  const Case cases[] = {
      {"kaldu_echo_attempt_timeout_ms", "49", 0, "invalid kaldu_echo_attempt_timeout_ms=49 (expected 50..120000)"},
      {"kaldu_echo_attempt_timeout_ms", "50", 1, ""},
      {"ombrix_ping_attempt_timeout_ms", "900000", 1, ""},
      {"ombrix_ping_attempt_timeout_ms", "900001", 0,
       "invalid ombrix_ping_attempt_timeout_ms=900001 (expected 50..900000)"},
      {"executor_early_finish_count", "0", 1, ""},
      {"executor_early_finish_count", "26", 0, "invalid executor_early_finish_count=26 (expected 0..25)"},
      {"ombrix_upload_chunk_bytes", "1000", 1, ""},  // caught by policy_validate
      {"policy_schema_version", "2", 0, "invalid policy_schema_version=2 (expected 1..1)"},
      {"convert_timeout_cap_ms", "49", 0, "invalid convert_timeout_cap_ms=49 (expected 50..120000)"},
      {"health_boot_deadline_ms", "10 ", 0, "invalid health_boot_deadline_ms=10  (expected 1000..300000)"},
      {"kaldu_detect_attempt_timeout_ms", "5000 ", 0,
       "invalid kaldu_detect_attempt_timeout_ms=5000  (expected 50..120000)"},
      {"kaldu_detect_attempt_timeout_ms", "-100", 0,
       "invalid kaldu_detect_attempt_timeout_ms=-100 (expected 50..120000)"},
      {"kaldu_detect_attempt_timeout_ms", "+100", 0,
       "invalid kaldu_detect_attempt_timeout_ms=+100 (expected 50..120000)"},
      {"kaldu_detect_attempt_timeout_ms", "", 0, "invalid kaldu_detect_attempt_timeout_ms= (expected 50..120000)"},
      {"kaldu_detect_attempt_timeout_ms", "99999999999999999999", 0,
       "invalid kaldu_detect_attempt_timeout_ms=99999999999999999999 (expected 50..120000)"},
      {"kaldu_detect_attempt_timeout_ms", "4294967346", 0,  // 2^32 + 50 must not wrap into range
       "invalid kaldu_detect_attempt_timeout_ms=4294967346 (expected 50..120000)"},
      {"generation", "5", 0, nullptr},
      {"default_wallet", "Savings", 0, nullptr},
      {"Kaldu_echo_attempt_timeout_ms", "100", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TimingPolicy p, before;
    policy_defaults(&p);
    before = p;
    char msg[160] = "untouched";
    // An accepted row expects an empty message. Emptying the buffer first makes that hold whether
    // the parser clears it or leaves it alone, while refused rows keep the marker text that tells
    // the two kinds of refusal apart.
    if (c.accepted) msg[0] = 0;
    EXPECT_EQ(c.accepted, policy_parse_key(&p, c.key, c.value, msg, sizeof msg));
    EXPECT_STREQ(c.message ? c.message : "untouched", msg);
    if (!c.accepted) {
      EXPECT_EQ(0, memcmp(&p, &before, sizeof p));
    }
  }
}

TEST_F(TimingPolicyTest, ParseKeyReachesTheRightField) {
  TimingPolicy p;
  policy_defaults(&p);
  char msg[128];
  EXPECT_EQ(1, policy_parse_key(&p, "default_timeout_ms", "7000", msg, sizeof msg));
  EXPECT_EQ(7000u, p.attempt_timeout_ms[POLICY_OP_DEFAULT]);
  EXPECT_EQ(1, policy_parse_key(&p, "jkx_attempt_timeout_ms", "777", msg, sizeof msg));
  EXPECT_EQ(777u, p.attempt_timeout_ms[POLICY_OP_JKX]);
  EXPECT_EQ(1, policy_parse_key(&p, "convert_tk2_per_coin_ms", "9", msg, sizeof msg));
  EXPECT_EQ(9u, p.convert_tk2_per_coin_ms);
  EXPECT_EQ(1, policy_parse_key(&p, "executor_early_finish_count", "17", msg, sizeof msg));
  EXPECT_EQ(17u, p.executor_early_finish_count);
  EXPECT_EQ(1, policy_parse_key(&p, "ombrix_receive_lease_ms", "3600000", msg, sizeof msg));
  EXPECT_EQ(3600000u, p.ombrix_receive_lease_ms);
  // The fields around the ones written are as they were.
  TimingPolicy d;
  policy_defaults(&d);
  EXPECT_EQ(d.convert_tk1_per_coin_ms, p.convert_tk1_per_coin_ms);
  EXPECT_EQ(d.convert_timeout_cap_ms, p.convert_timeout_cap_ms);
  EXPECT_EQ(d.kaldu_unavailable_cooldown_ms, p.kaldu_unavailable_cooldown_ms);
  EXPECT_EQ(0, policy_parse_key(nullptr, "jkx_attempt_timeout_ms", "777", msg, sizeof msg));
  EXPECT_EQ(0, policy_parse_key(&p, "jkx_attempt_timeout_ms", nullptr, msg, sizeof msg));
  EXPECT_STREQ("invalid jkx_attempt_timeout_ms= (expected 50..120000)", msg);
}

TEST_F(TimingPolicyTest, ConcurrentReadersSeeWholeRecords) {
  // Two valid records that differ in every time-out; a reader must never see
  // a mixture of them.
  TimingPolicy a, b;
  policy_defaults(&a);
  policy_defaults(&b);
  for (int i = 0; i < POLICY_OP_TOTAL; i++) {
    // Both 1000 and 2000 lie within the 50..120000 limits, so policy_install takes either record.
    a.attempt_timeout_ms[i] = 1000;
    b.attempt_timeout_ms[i] = 2000;
  }
  a.generation = 1;
  b.generation = 2;
  // Installed before any thread starts: a reader that still saw the defaults would find time-outs
  // other than 1000 and 2000 and report a tear that did not happen.
  ASSERT_EQ(RESULT_SUCCESS, policy_install(&a));
  std::atomic<bool> torn{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) policy_install(i % 2 ? &a : &b);
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        TimingPolicy got;
        policy_get(&got);
        // The generation tells which record was copied, and every time-out in the copy must then
        // belong to it. Generation 1 with a single 2000 among the 1000s is a tear.
        uint32_t want = got.generation == 1 ? 1000 : 2000;
        for (uint32_t v : got.attempt_timeout_ms) {
          if (v != want) torn = true;
        }
        // A single look-up carries no generation, and the writer may install between policy_get
        // above and this call, so either value is right here.
        uint32_t one = policy_timeout_ms(i % POLICY_OP_TOTAL);
        if (one != 1000 && one != 2000) torn = true;
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_FALSE(torn.load());
}

}  // namespace
#endif  // OMBRIX_FAILPOINTS
