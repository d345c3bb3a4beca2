// Locker funding against 25 simulated nodes: codes, a batch of three
// inbox-fee lockers funded into the pool, the send acquisition reserving from
// the pool, funding what is missing (switch on) and doing nothing with the
// product switch off, and the error texts after a failed funding.
#include "mail/locker_funding.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "coins/coin_net_test_util.h"
#include "coins/funding_lock.h"
#include "core/core_settings.h"
#include "core/log.h"
#include "mail/funding_intents.h"
#include "mail/mail_db.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

std::mutex g_log_mutex;
std::vector<std::string> g_log;
void capture(const LogRecord* r, void*) {
  std::lock_guard<std::mutex> l(g_log_mutex);
  g_log.push_back(r->message);
}
bool logged(const std::string& needle) {
  std::lock_guard<std::mutex> l(g_log_mutex);
  for (const std::string& s : g_log)
    if (s.find(needle) != std::string::npos) return true;
  return false;
}

class LockerFunding : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
    core_settings_test_set_locker_funding(true);
    log_set_sink(capture, nullptr);
  }
  void TearDown() override {
    log_set_sink(nullptr, nullptr);
    core_settings_test_set_locker_funding(false);
    funding_lock_destroy();
    ombrix_db_close();
    NetFixture::TearDown();
    testnet_locker_service_free(lockers);
  }
  TestnetLockerService* lockers = nullptr;
};

TEST(LockerCode, Shape) {
  char code[16];
  locker_code_generate(code, sizeof code);
  ASSERT_EQ(strlen(code), 14u);
  for (int i = 0; i < 14; i++) {
    if (i == 4 || i == 9) EXPECT_EQ(code[i], '-');
    else EXPECT_TRUE(isupper((unsigned char)code[i]) || isdigit((unsigned char)code[i])) << code;
  }
  char other[16];
  locker_code_generate(other, sizeof other);
  EXPECT_STRNE(code, other);
  char small[15] = "x";
  locker_code_generate(small, sizeof small);
  EXPECT_STREQ(small, "");
}

TEST_F(LockerFunding, BatchFundsThreeInboxFeeLockersIntoThePool) {
  issue(0, 100, 4);
  EXPECT_EQ(locker_pool_fund_batch(wallet_.c_str(), 3, 100000000, 1, LOCKER_FUND_MODE_POOL, nullptr), 3);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 3);
  EXPECT_EQ(locker_pool_sum_units(1, LOCKER_POOL_AVAILABLE), 300000000u);
  // Their coin files stay in the wallet's Locker folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(wallet_ + "/Locker")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  std::vector<FundingIntent> open;
  ASSERT_EQ(funding_intents_list(wallet_.c_str(), nullptr, &open), RESULT_SUCCESS);
  EXPECT_TRUE(open.empty());

  // A send takes one of them; the rest stay available.
  LockerReservation r;
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 0, nullptr, 100000000, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.has_inbox, 1);
  EXPECT_EQ(r.funded_now, 0);
  EXPECT_EQ(strlen(r.inbox_code), 14u);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 2);
  locker_reservation_release(&r);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 3);
}

TEST_F(LockerFunding, AcquisitionFundsWhatThePoolLacks) {
  issue(0, 200, 2);
  const uint64_t amounts[2] = {100000000, 0};
  LockerReservation r;
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 2, amounts, 0, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.slot_count, 2);
  EXPECT_EQ(strlen(r.upload_codes[0]), 14u);
  EXPECT_STREQ(r.upload_codes[1], "");
  EXPECT_EQ(r.funded_now, 1);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_RESERVED), 1);
  // Not enough coins for an inbox fee of 5 TK: a clear failure, uploads released.
  const uint64_t one[1] = {100000000};
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 1, one, 500000000, &r), RESULT_ERROR);
  EXPECT_STREQ(r.error_code, "LOCKER_FUNDING_FAILED");
  EXPECT_NE(std::string(r.message).find("inbox fee"), std::string::npos);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_RESERVED), 1);  // the first send's only
}

TEST_F(LockerFunding, SwitchedOffAcquisitionReturnsNoLockers) {
  core_settings_test_set_locker_funding(false);
  issue(0, 300, 2);
  const uint64_t amounts[2] = {100000000, 100000000};
  LockerReservation r;
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 2, amounts, 100000000, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.slot_count, 2);
  EXPECT_STREQ(r.upload_codes[0], "");
  EXPECT_STREQ(r.upload_codes[1], "");
  EXPECT_EQ(r.has_inbox, 0);
  EXPECT_EQ(r.funded_now, 0);
  EXPECT_TRUE(logged("ombrix_pool_acquire_for_send: locker funding PAUSED (all-zero lockers, server_count=2)"));
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_AVAILABLE) + locker_pool_count(1, LOCKER_POOL_AVAILABLE), 0);
  EXPECT_FALSE(std::filesystem::exists(wallet_ + "/Locker") &&
               !std::filesystem::is_empty(wallet_ + "/Locker"));
}

TEST_F(LockerFunding, SendReadinessTexts) {
  issue(2, 700, 1);  // 100 TK
  const uint64_t amounts[2] = {100000000, 300000000};
  SendReadiness r;
  ASSERT_EQ(ombrix_send_readiness_text(wallet_.c_str(), 2, amounts, 50000000000ull, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.ready, 0);
  EXPECT_STREQ(r.code, "NO_SEND_FUNDS");
  EXPECT_STREQ(r.message, "You do not have enough Tavisks to send mail. It needs 504 TK but your wallet total is "
                          "100 TK. Add funds, then try again.");
  EXPECT_EQ(r.upload_fee_per_server, 200000000u);
  EXPECT_EQ(r.needed_units, 50400000000u);
  ASSERT_EQ(ombrix_send_readiness_text(wallet_.c_str(), 2, amounts, 1000000000ull, &r), RESULT_SUCCESS);
  EXPECT_STREQ(r.code, "OK");
  EXPECT_EQ(r.ready, 1);

  core_settings_test_set_locker_funding(false);
  ASSERT_EQ(ombrix_send_readiness_text(wallet_.c_str(), 2, amounts, 50000000000ull, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.ready, 1);
  EXPECT_STREQ(r.code, "FUNDING_PAUSED");
  EXPECT_STREQ(r.message,
               "Ready to send mail. Storage and inbox locker funding is paused, so this send will not charge your "
               "wallet.");
  EXPECT_EQ(r.funding_paused, 1);
  EXPECT_EQ(r.spendable_units, 10000000000u);

  const std::string mail = dir_ + "/Wallets/Mail";
  ASSERT_EQ(ombrix_send_readiness_text(mail.c_str(), 0, nullptr, 1, &r), RESULT_SUCCESS);
  EXPECT_STREQ(r.code, "MAIL_WALLET_NOT_ALLOWED");
  EXPECT_EQ(r.ready, 0);
  EXPECT_EQ(ombrix_send_readiness_text(nullptr, 0, nullptr, 0, &r), RESULT_INVALID_PARAM);
  ombrix_db_close();
  EXPECT_EQ(ombrix_send_readiness_text(wallet_.c_str(), 0, nullptr, 0, &r), RESULT_ERROR);
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
}

TEST_F(LockerFunding, ErrorTextNamesPendingFunding) {
  LockerReservation r{};
  ombrix_pool_error_text(wallet_.c_str(), &r, "given");
  EXPECT_STREQ(r.error_code, "LOCKER_FUNDING_FAILED");
  EXPECT_STREQ(r.message, "given");
  FundingIntent in;
  memset(&in, 0, sizeof in);
  strcpy(in.code, "PEND-0000-0000");
  in.pool_type = 1;
  in.coins[in.coin_count++] = {0, 5};
  in.units = 100000000;
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &in), RESULT_SUCCESS);
  ombrix_pool_error_text(wallet_.c_str(), &r, "given");
  EXPECT_STREQ(r.error_code, "FUNDING_RECONCILIATION_PENDING");
  // With an unfinished intent no new funding starts.
  issue(0, 400, 1);
  EXPECT_EQ(locker_pool_fund_batch(wallet_.c_str(), 1, 100000000, 1, LOCKER_FUND_MODE_POOL, nullptr), 0);
  EXPECT_TRUE(logged("OMBRIX funding blocked pending journal reconciliation"));
}

}  // namespace
