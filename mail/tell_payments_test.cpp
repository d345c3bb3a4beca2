/*
 * Takes one received payment from unclaimed to claimed in a test database, then writes a sent
 * payment twice. The steps build on each other, so their order matters.
 */
#include "mail/tell_payments.h"

#include <gtest/gtest.h>

#include <cstring>

#include "mail/mail_test_support.h"

namespace {

using TellPayments = mailtest::MailDbTest;

TEST_F(TellPayments, ClaimOnceAndRecordSentPayments) {
  // The locker code has only 5 of 16 bytes, so the read below must fill the rest with zeros.
  exec(
      "INSERT INTO ombrix_received_tells (file_guid, locker_code, tell_type) VALUES "
      "(x'A5000000000000000000000000000001', x'0102030405', 3)");
  uint8_t g[16];
  mailtest::guid_of(1, g);
  uint8_t locker[16];
  // Starts at -1 because an output left untouched at 0 would look like TELL_PAYMENT_UNCLAIMED.
  int32_t status = -1;
  ASSERT_EQ(tell_get_payment_status(g, locker, &status), RESULT_SUCCESS);
  EXPECT_EQ(status, TELL_PAYMENT_UNCLAIMED);
  EXPECT_EQ(locker[4], 5);
  EXPECT_EQ(locker[5], 0);
  EXPECT_EQ(tell_set_payment(g, -1), RESULT_INVALID_PARAM);
  ASSERT_EQ(tell_set_payment(g, 250), RESULT_SUCCESS);
  EXPECT_EQ(tell_set_payment(g, 250), RESULT_NOT_FOUND);  // already claimed
  ASSERT_EQ(tell_get_payment_status(g, nullptr, &status), RESULT_SUCCESS);
  EXPECT_EQ(status, TELL_PAYMENT_CLAIMED);
  EXPECT_EQ(scalar("SELECT payment_amount_units FROM ombrix_received_tells"), 250);
  uint8_t unknown[16];
  mailtest::guid_of(2, unknown);
  EXPECT_EQ(tell_get_payment_status(unknown, nullptr, nullptr), RESULT_NOT_FOUND);

  uint8_t key[16] = {9};
  ASSERT_EQ(sent_payment_insert(g, 77, 5, 1000, 2, key, 1, 1234), RESULT_SUCCESS);
  // The same GUID again must replace the row, so the amount read back is 2000.
  ASSERT_EQ(sent_payment_insert(g, 77, 5, 2000, 2, key, 1, 1235), RESULT_SUCCESS);
  EXPECT_EQ(scalar("SELECT amount_units FROM ombrix_sent_payments"), 2000);
  EXPECT_EQ(sent_payment_insert(g, 77, 5, -1, 2, key, 1, 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(sent_payment_insert(g, 77, 5, 1, 2, nullptr, 1, 1), RESULT_INVALID_PARAM);
}

}  // namespace
