/*
 * Drives the settings through their setters and reads them back through the getters. The values
 * are process-wide, so one test's settings would reach the next without a reset, which the fixture
 * takes from core_settings_test_reset. That hook exists only with OMBRIX_FAILPOINTS, hence the
 * guard around all the tests.
 */
#include "core/core_settings.h"

#include <gtest/gtest.h>

#include "core/core_test_support.h"

// Every test here drives a test-only hook.
#ifdef OMBRIX_FAILPOINTS
namespace {

class CoreSettings : public ResetEachTest<core_settings_test_reset> {};

TEST_F(CoreSettings, ZeroBeforeSetExceptTheAttachmentLimit) {
  EXPECT_EQ(core_settings_inbox_fee(), 0u);
  EXPECT_EQ(core_settings_upload_fee_per_mb(), 0);
  EXPECT_EQ(core_settings_upload_welfare(), 0u);
  EXPECT_EQ(core_settings_prebreak_dn1_target(), 0);
  EXPECT_EQ(core_settings_prebreak_dn2_target(), 0);
  // Written out as a number, 165 * 1024^3, so an accidental change of the constant fails here.
  EXPECT_EQ(core_settings_max_attachment_bytes(), 177167400960u);
}

TEST_F(CoreSettings, SetStoresAllSixAtOnce) {
  // Six different values, so two swapped fields would show.
  core_settings_set(50000000u, 1000000, 1048576u, 20, 7, 4096u);
  EXPECT_EQ(core_settings_inbox_fee(), 50000000u);
  EXPECT_EQ(core_settings_upload_fee_per_mb(), 1000000u);
  EXPECT_EQ(core_settings_upload_welfare(), 1048576u);
  EXPECT_EQ(core_settings_prebreak_dn1_target(), 20);
  EXPECT_EQ(core_settings_prebreak_dn2_target(), 7);
  EXPECT_EQ(core_settings_max_attachment_bytes(), 4096u);

  // Full widths survive; a stored 0 limit reads as the built-in one again.
  core_settings_set(UINT64_MAX, INT64_MIN, UINT64_MAX, INT32_MIN, INT32_MAX, 0);
  EXPECT_EQ(core_settings_inbox_fee(), UINT64_MAX);
  // The parameter is unsigned: INT64_MIN is stored as 2^63, and the comparison converts the
  // expected value the same way.
  EXPECT_EQ(core_settings_upload_fee_per_mb(), INT64_MIN);
  EXPECT_EQ(core_settings_upload_welfare(), UINT64_MAX);
  EXPECT_EQ(core_settings_prebreak_dn1_target(), INT32_MIN);
  EXPECT_EQ(core_settings_prebreak_dn2_target(), INT32_MAX);
  EXPECT_EQ(core_settings_max_attachment_bytes(), CORE_SETTINGS_DEFAULT_MAX_ATTACHMENT_BYTES);
}

TEST_F(CoreSettings, FixedValuesAndTheTestOnlyFundingSwitch) {
  core_settings_set(1, 2, 3, 4, 5, 6);
  EXPECT_EQ(core_settings_upload_locker_fee(), 0u);
  EXPECT_FALSE(core_locker_funding_enabled());
  core_settings_test_set_locker_funding(true);
  EXPECT_TRUE(core_locker_funding_enabled());
  core_settings_test_reset();
  EXPECT_FALSE(core_locker_funding_enabled());
  // The fee was set to 1 above, so 0 shows that the reset clears stored values as well as the
  // funding switch.
  EXPECT_EQ(core_settings_inbox_fee(), 0u);
}

}  // namespace
#endif  // OMBRIX_FAILPOINTS
