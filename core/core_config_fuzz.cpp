// libFuzzer target: configuration text through the line reader, the policy
// key parser and the desktop keys, then whole-record validation; plus the
// amount reader and writer on the first bytes. Traps on any broken invariant.
#include <cstdint>
#include <cstring>

#include "core/core_config.h"
#include "core/fuzz_test_support.h"
#include "core/log.h"
#include "core/timing_policy.h"
#include "core/units.h"

namespace {

using fuzz_scratch::check;

void check_config(const CoreConfig& c) {
  check(c.loaded == 1);
  check(memchr(c.error_text, 0, sizeof c.error_text) != nullptr);
  check(memchr(c.default_wallet, 0, sizeof c.default_wallet) != nullptr);
  check(memchr(c.payment_wallet, 0, sizeof c.payment_wallet) != nullptr);
  check(c.default_wallet[0] != 0 && c.payment_wallet[0] != 0);
  check(strcmp(c.payment_wallet, "Mail") != 0 && strcmp(c.payment_wallet, "mail") != 0);
  check(c.upload_fee_per_mb_units <= UNITS_MAX_AMOUNT);
  check(c.default_inbox_fee_units <= UNITS_MAX_AMOUNT);
  check(c.upload_welfare_bytes <= uint64_t{1048576} * UNITS_MIB);
  check(c.prebreak_dn1_target <= 100000 && c.prebreak_dn2_target <= 100000);
  check(c.hyl_sync_interval_minutes >= 1 && c.hyl_sync_interval_minutes <= 1440);
  check(c.send_log_enabled <= 1 && c.hyl_sync_enabled <= 1);
  check(c.policy_keys >= 0);
}

void check_amount(const uint8_t* data, size_t size) {
  char text[48];
  size_t n = size < sizeof text - 1 ? size : sizeof text - 1;
  memcpy(text, data, n);
  text[n] = 0;
  uint64_t amount = 0;
  if (units_parse(text, &amount) != RESULT_SUCCESS) return;
  check(amount <= UNITS_MAX_AMOUNT && amount % UNITS_TEXT_STEP == 0);
  char printed[32];
  units_format(amount, printed, sizeof printed);
  uint64_t again = 1;
  check(units_parse(printed, &again) == RESULT_SUCCESS && again == amount);
}

}  // namespace

// The parser logs what it refuses; with thousands of inputs a second that
// only buries the fuzzer's report.
extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TimingPolicy policy;
  policy_defaults(&policy);
  CoreConfig config;
  core_config_parse(reinterpret_cast<const char*>(data), size, &config, &policy);
  check_config(config);
  char message[CORE_CONFIG_ERROR_SIZE];
  if (policy_validate(&policy, message, sizeof message) == RESULT_SUCCESS) {
    check(message[0] == 0);
  } else {
    check(message[0] != 0);
  }
  check_amount(data, size);
  return 0;
}
