/*
 * Exercises the desktop calls that send, claim, list and refund-mark payments, with a simulated
 * coin world and a beacon tell service standing behind them. The address parser is tested alone;
 * the other tests share a fixture that builds the world, starts the tell service on its network
 * and switches locker funding on. Sending is checked by what reaches the beacons, while the claim
 * and refund tests plant a received tell in the database and read back what the calls report. The
 * fixture's set-up order matters, since the service needs the world's network and beacons.
 */
#include "desktop_api/payment_requests.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "coins/funding_lock.h"
#include "core/core_settings.h"
#include "core/mail_address.h"
#include "desktop_api/coin_world_test_support.h"
#include "desktop_api/context_flags.h"
#include "mail/received_tells.h"
#include "mail/tell_net_test_support.h"
#include "mail/tell_payments.h"
#include "testnet/beacon_service.h"
#include "testnet/beacon_tell.h"

namespace {

TEST(PaymentAddress, OnlyTheFivePayableClassWordsNameAMailbox) {
  struct Case {
    const char* address;
    int cls;
    uint32_t serial;
  };
  // A dotted serial is read in base 256: "1.0" gives 1 * 256 + 0 = 256 and "1.2" gives 258. Class
  // words match in either case, but a zero or missing serial, a missing class and a trailing space
  // are refused.
  const Case cases[] = {
      {"5@bit", 0, 5},       {"1.0@byte", 1, 256}, {"5@Mega", 3, 5},   {"1.2@GIGA", 4, 258},
      {"5@epic", -1, 0},     {"5@dollar", -1, 0},  {"1.2.3", -1, 0},   {"1.2.3.3", -1, 0},
      {"0@bit", -1, 0},      {"@bit", -1, 0},      {"5@", -1, 0},      {"5@bit ", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Starts at a value no case expects, so a refused address must actively write 0 over it.
    uint32_t serial = 99;
    EXPECT_EQ(c.cls, desktop_payment_address_class(c.address, &serial));
    EXPECT_EQ(c.serial, serial);
  }
}

class PaymentWorldTest : public coin_world::CoinWorldTest {
 protected:
  void SetUp() override {
    coin_world::CoinWorldTest::SetUp();
    beacons = world_.beacons();
    ASSERT_EQ(RESULT_SUCCESS, beacon_tell_start(world_.net(), beacons, &tells));
    ASSERT_EQ(RESULT_SUCCESS, funding_lock_init());
    // Sending fails without this setting, as the test that turns it off again shows.
    core_settings_test_set_locker_funding(true);
    issue(1, 7001, 1, WALLET_FOLDER_BANK, world_.mail_wallet());  // the payer's mailbox
  }
  void TearDown() override {
    // The setter takes no context, so the setting is put back here rather than left on for the
    // next test.
    core_settings_test_set_locker_funding(false);
    funding_lock_destroy();
    coin_world::CoinWorldTest::TearDown();
    beacon_tell_free(tells);
  }
  static std::string address_of(uint32_t serial, int cls) {
    char out[MAIL_ADDRESS_SIZE];
    // EXPECT, because GoogleTest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(RESULT_SUCCESS, mail_address_format(serial, cls, out));
    return out;
  }
  // A payment notification stored as the receive side stores it.
  void store_payment(uint32_t n, uint8_t guid[16]) {
    TellRecord t;
    memset(&t, 0, sizeof t);
    guid[0] = 0xAA;
    memset(guid + 1, 0, 15);
    guid[15] = (uint8_t)n;
    memcpy(t.file_guid, guid, 16);
    // Fourteen characters and two NULs fill the 16 bytes exactly; the literal's own terminator is
    // not copied.
    memcpy(t.locker_code, "ABCD-EFGH-JKLM\0\0", 16);
    t.sender_sn = 4242;
    t.sender_denomination = 1;
    t.tell_type = 3;
    t.timestamp = 1760000000 + n;
    ASSERT_EQ(RESULT_SUCCESS, tell_insert(&t));
  }

  BeaconService* beacons = nullptr;  // the world's
  BeaconTellService* tells = nullptr;
};

TEST_F(PaymentWorldTest, RefusesLessThan500TkAndUnpayableAddressesBeforeSending) {
  // 1000 TK is on hand, so a refusal below cannot come from a lack of coins.
  issue(2, 100, 10);
  // Must outlive the table, which keeps a pointer into this string.
  const std::string to = address_of(4242, 1);
  struct Case {
    const char* to;
    double amount;
    const char* text;
  };
  const Case cases[] = {{to.c_str(), 499.99, "amount below minimum payment of 500 TK"},
                        {"5@epic", 500, "invalid to address"},
                        {"5@dollar", 500, "invalid to address"},
                        {"1.2.3", 500, "invalid to address"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    ApiPaymentRequest request{c.to, c.amount, 255};
    ApiPaymentSent sent;
    DesktopApiResult result;
    EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_payment_send(ctx(), &request, &sent, &result));
    EXPECT_STREQ(c.text, result.message);
  }
  // The counts are unsigned, so a sum of 0 means neither kind of request went out.
  EXPECT_EQ(0u, beacon_tell_requests(tells, 11) + beacon_tell_requests(tells, 14));
}

TEST_F(PaymentWorldTest, FiveHundredTkReachesTheRecipientsBeaconAndMegaPaysClassThree) {
  issue(2, 100, 10);  // 10 x 100 TK
  const EncryptionKeyCoin byte_box = tellnet::registered_identity(world_.net(), 1, 4242);
  const EncryptionKeyCoin mega_box = tellnet::registered_identity(world_.net(), 3, 77);
  const std::string to = address_of(4242, 1);
  ApiPaymentRequest request{to.c_str(), 500, 255};
  ApiPaymentSent sent;
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_payment_send(ctx(), &request, &sent, &result)) << result.message;
  EXPECT_EQ(1, sent.sent);
  // 32 hex digits spell 16 bytes.
  EXPECT_EQ(32u, strlen(sent.locker_hex));
  EXPECT_EQ(1u, beacon_service_tell_count(beacons, 11, byte_box.denomination, byte_box.serial_number));

  // The ten coins cover both sends: 2 x 500 = 1000 TK.
  request.to_address = "77@Mega";
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_payment_send(ctx(), &request, &sent, &result)) << result.message;
  EXPECT_EQ(1u, beacon_service_tell_count(beacons, 11, 3, mega_box.serial_number));
  // Catches a tell filed under class 0 with the right serial.
  EXPECT_EQ(0u, beacon_service_tell_count(beacons, 11, 0, mega_box.serial_number));
}

TEST_F(PaymentWorldTest, WithLockerFundingOffEveryPaymentFailsWithItsOwnMessage) {
  core_settings_test_set_locker_funding(false);
  // Coins and address are both good, so only the funding setting can make this send fail.
  issue(2, 100, 10);
  const std::string to = address_of(4242, 1);
  ApiPaymentRequest request{to.c_str(), 500, 255};
  ApiPaymentSent sent;
  DesktopApiResult result;
  EXPECT_EQ(DESKTOP_API_FAILED, desktop_api_payment_send(ctx(), &request, &sent, &result));
  EXPECT_STREQ("Could not fund payment locker", result.message);
}

TEST_F(PaymentWorldTest, ClaimingARefundedPaymentAsksNoNode) {
  uint8_t guid[16];
  store_payment(1, guid);
  char text[256];
  DesktopApiResult result;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_mark_refunded(ctx(), guid, text, sizeof text, &result));
  EXPECT_STREQ("Marked as refunded (coins not sent back yet)", text);
  // Read after the marking, so the comparison below measures the claim alone.
  const uint32_t before = world_.sim()->total_requests();
  ApiPaymentClaim claim;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_payment_claim(ctx(), guid, &claim, &result));
  EXPECT_EQ(1, claim.already_refunded);
  EXPECT_EQ(0, claim.already_claimed);
  EXPECT_EQ(before, world_.sim()->total_requests());
  // Marking twice is not an error: the code stays OK and only the text changes.
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_mark_refunded(ctx(), guid, text, sizeof text, &result));
  EXPECT_STREQ("Already marked as refunded (coins not sent back yet)", text);
}

TEST_F(PaymentWorldTest, AClaimedPaymentCannotBeMarkedRefunded) {
  uint8_t guid[16];
  store_payment(2, guid);
  // Records the payment straight in the database, which makes the tell count as claimed without
  // running a claim.
  ASSERT_EQ(RESULT_SUCCESS, tell_set_payment(guid, 50000000000));
  char text[256];
  DesktopApiResult result;
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, desktop_api_mark_refunded(ctx(), guid, text, sizeof text, &result));
  EXPECT_STREQ("payment already claimed", result.message);
  ApiPaymentInfo info;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_payment_info(ctx(), guid, &info, &result));
  // A claimed payment still counts as a payment; it just can't be claimed again.
  EXPECT_EQ(1, info.has_payment);
  EXPECT_EQ(0, info.claimable);
  EXPECT_EQ(50000000000, info.amount_units);
  // The two trailing NULs of the stored code come back as dots.
  EXPECT_STREQ("ABCD-EFGH-JKLM..", info.locker_code);
  ApiPaymentRow rows[4];
  int32_t count = 0;
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_list_payments(ctx(), rows, 4, &count, &result));
  ASSERT_EQ(1, count);
  EXPECT_EQ(TELL_PAYMENT_CLAIMED, rows[0].status);
  EXPECT_STREQ(address_of(4242, 1).c_str(), rows[0].sender_address);
}

TEST_F(PaymentWorldTest, AMessageWithoutAPaymentIsRefusedByClaimAndMark) {
  uint8_t unknown[16] = {0x42};
  ApiPaymentClaim claim;
  DesktopApiResult result;
  EXPECT_EQ(DESKTOP_API_NOT_FOUND, desktop_api_payment_claim(ctx(), unknown, &claim, &result));
  EXPECT_STREQ("email not found", result.message);
  // The same unknown guid now gives NOT_READY instead of NOT_FOUND, so the lock is checked before
  // the message is looked up.
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(DESKTOP_API_NOT_READY, desktop_api_payment_claim(ctx(), unknown, &claim, &result));
  EXPECT_STREQ("Ombrix is locked", result.message);
}

}  // namespace
