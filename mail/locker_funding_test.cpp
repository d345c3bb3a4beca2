// Locker funding against 25 simulated nodes: codes, a batch of three
// inbox-fee lockers funded into the pool, the send acquisition reserving from
// the pool, funding what is missing (switch on) and doing nothing with the
// product switch off, and the error texts after a failed funding.
#include "mail/locker_funding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "coins/funding_lock.h"
#include "core/core_settings.h"
#include "core/log.h"
#include "mail/funding_intents.h"
#include "mail/locker_test_support.h"
#include "mail/mail_db.h"
#include "testnet/locker_service.h"
#include "testing/log_test_support.h"

namespace {

using namespace coin_test;

// Checks the funding calls by what they leave behind: pool row counts per type and status, open
// journal intents, reservation fields and log lines. A test usually issues coins into the wallet,
// calls one funding function and then reads these back. The wallet, pool database and simulated
// nodes come from the base fixture, while the log capture lives strictly inside that fixture's
// lifetime, created after its set-up and dropped before its tear-down. The funding switch and the
// core settings are changed through global calls, so a test that alters the settings sets them
// back to zero at its end.
class LockerFunding : public locker_test::LockerNet {
 protected:
  void SetUp() override {
    LockerNet::SetUp();
    log_ = std::make_unique<::LogCapture>();
  }
  void TearDown() override {
    log_.reset();
    LockerNet::TearDown();
  }
  bool logged(const std::string& needle) { return log_->contains(needle); }

  std::unique_ptr<::LogCapture> log_;
};

TEST(LockerCode, Shape) {
  char code[16];
  locker_code_generate(code, sizeof code);
  ASSERT_EQ(strlen(code), 14u);
  // Three groups of four with dashes between them put the dashes at 4 and 9, and 4+1+4+1+4 gives
  // the 14 characters.
  for (int i = 0; i < 14; i++) {
    if (i == 4 || i == 9)
      EXPECT_EQ(code[i], '-');
    else
      EXPECT_TRUE(isupper((unsigned char)code[i]) || isdigit((unsigned char)code[i])) << code;
  }
  char other[16];
  locker_code_generate(other, sizeof other);
  EXPECT_STRNE(code, other);
  // Fifteen bytes would just hold 14 characters and the terminator, yet the generator wants 16.
  // The buffer starts as "x" so that an empty text proves it was written to, not left alone.
  char small[15] = "x";
  locker_code_generate(small, sizeof small);
  EXPECT_STREQ(small, "");
}

TEST_F(LockerFunding, BatchFundsThreeInboxFeeLockersIntoThePool) {
  issue(0, 100, 4);
  // Four coins of 1 TK (100000000 units each) cover three lockers with one to spare. Pool mode
  // hands no codes back, hence the null output; reserve mode would need the array.
  EXPECT_EQ(locker_pool_fund_batch(wallet_.c_str(), 3, 100000000, 1, LOCKER_FUND_MODE_POOL, nullptr), 3);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 3);
  EXPECT_EQ(locker_pool_sum_units(1, LOCKER_POOL_AVAILABLE), 300000000u);
  // Their coin files stay in the wallet's Locker folder.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(wallet_ + "/Locker")) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
  std::vector<FundingIntent> open;
  // An intent still open here would block the wallet's next funding, as
  // ErrorTextNamesPendingFunding shows.
  ASSERT_EQ(funding_intents_list(wallet_.c_str(), nullptr, &open), RESULT_SUCCESS);
  EXPECT_TRUE(open.empty());

  // A send takes one of them; the rest stay available.
  LockerReservation r;
  // With no servers the amounts may be null, so this send asks for the inbox locker alone.
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 0, nullptr, 100000000, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.has_inbox, 1);
  // Zero shows that the locker came from the pool and no coins were spent for it.
  EXPECT_EQ(r.funded_now, 0);
  EXPECT_EQ(strlen(r.inbox_code), 14u);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 2);
  // Releasing turns the reserved row back to available, so the count goes from 2 to 3 again.
  locker_reservation_release(&r);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 3);
}

TEST_F(LockerFunding, AcquisitionFundsWhatThePoolLacks) {
  issue(0, 200, 2);
  // The zero amount still counts as a server slot: slot_count is 2, but slot 1 keeps an empty code
  // and a single locker is funded.
  const uint64_t amounts[2] = {100000000, 0};
  LockerReservation r;
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 2, amounts, 0, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.slot_count, 2);
  EXPECT_EQ(strlen(r.upload_codes[0]), 14u);
  EXPECT_STREQ(r.upload_codes[1], "");
  EXPECT_EQ(r.funded_now, 1);
  // A locker funded for a send goes straight to reserved, so another send cannot pick it up in
  // between.
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_RESERVED), 1);
  // Not enough coins for an inbox fee of 5 TK: a clear failure, uploads released.
  const uint64_t one[1] = {100000000};
  // One 1 TK coin is left, which can pay the upload but not the 5 TK fee. The call overwrites r
  // without a release, so the first send's locker stays reserved and is the one counted below.
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 1, one, 500000000, &r), RESULT_ERROR);
  EXPECT_STREQ(r.error_code, "LOCKER_FUNDING_FAILED");
  EXPECT_NE(std::string(r.message).find("inbox fee"), std::string::npos);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_RESERVED), 1);  // the first send's only
}

TEST_F(LockerFunding, SwitchedOffAcquisitionReturnsNoLockers) {
  core_settings_test_set_locker_funding(false);
  // The wallet holds coins here, so the empty result comes from the switch and not from a lack of
  // funds.
  issue(0, 300, 2);
  const uint64_t amounts[2] = {100000000, 100000000};
  LockerReservation r;
  // A paused acquisition is a success with empty codes, not an error; callers must look at the
  // codes to know whether anything is paid.
  ASSERT_EQ(ombrix_pool_acquire_for_send(wallet_.c_str(), 2, amounts, 100000000, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.slot_count, 2);
  EXPECT_STREQ(r.upload_codes[0], "");
  EXPECT_STREQ(r.upload_codes[1], "");
  EXPECT_EQ(r.has_inbox, 0);
  EXPECT_EQ(r.funded_now, 0);
  EXPECT_TRUE(logged("ombrix_pool_acquire_for_send: locker funding PAUSED (all-zero lockers, server_count=2)"));
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_AVAILABLE) + locker_pool_count(1, LOCKER_POOL_AVAILABLE), 0);
  // The folder may be missing or empty. Existence is tested first because is_empty throws on a
  // path that does not exist.
  EXPECT_FALSE(std::filesystem::exists(wallet_ + "/Locker") && !std::filesystem::is_empty(wallet_ + "/Locker"));
}

TEST_F(LockerFunding, SendReadinessTexts) {
  issue(2, 700, 1);  // 100 TK
  const uint64_t amounts[2] = {100000000, 300000000};
  SendReadiness r;
  // The readiness of the two amounts with `inbox_fee`: false unless it was
  // answered; its verdict, code and (when given) message checked.
  auto verdict = [&](uint64_t inbox_fee, int ready, const char* code, const char* message) {
    // A failed call returns false for the caller's ASSERT_TRUE to stop the test, since a fatal
    // assertion cannot be used in a lambda that returns a value.
    if (ombrix_send_readiness_text(wallet_.c_str(), 2, amounts, inbox_fee, &r) != RESULT_SUCCESS) return false;
    EXPECT_EQ(r.ready, ready) << code;
    EXPECT_STREQ(r.code, code);
    if (message) {
      EXPECT_STREQ(r.message, message);
    }
    return true;
  };
  // The uploads cost 1 + 3 = 4 TK and the inbox fee is 500 TK, which gives the 504 TK in the
  // message against the single 100 TK coin.
  ASSERT_TRUE(verdict(50000000000ull, 0, "NO_SEND_FUNDS",
                      "You do not have enough Tavisks to send mail. It needs 504 TK but your wallet total is "
                      "100 TK. Add funds, then try again."));
  // The total of 4 TK is divided by two servers, so this is an average of 2 TK and neither
  // server's own amount.
  EXPECT_EQ(r.upload_fee_per_server, 200000000u);
  EXPECT_EQ(r.needed_units, 50400000000u);
  // A 10 TK fee brings the need to 14 TK, well within the 100 TK held.
  ASSERT_TRUE(verdict(1000000000ull, 1, "OK", nullptr));

  core_settings_test_set_locker_funding(false);
  // The same 504 TK that was refused above is now ready, because a paused send charges nothing.
  // The balance is still reported in full.
  ASSERT_TRUE(verdict(50000000000ull, 1, "FUNDING_PAUSED",
                      "Ready to send mail. Storage and inbox locker funding is paused, so this send will not charge "
                      "your wallet."));
  EXPECT_EQ(r.funding_paused, 1);
  EXPECT_EQ(r.spendable_units, 10000000000u);

  const std::string mail = dir_ + "/Wallets/Mail";
  // For the Mail wallet the call itself succeeds and the refusal is in the code and ready fields,
  // unlike the funding calls, which return RESULT_INVALID_PARAM.
  ASSERT_EQ(ombrix_send_readiness_text(mail.c_str(), 0, nullptr, 1, &r), RESULT_SUCCESS);
  EXPECT_STREQ(r.code, "MAIL_WALLET_NOT_ALLOWED");
  EXPECT_EQ(r.ready, 0);
  EXPECT_EQ(ombrix_send_readiness_text(nullptr, 0, nullptr, 0, &r), RESULT_INVALID_PARAM);
  ombrix_db_close();
  EXPECT_EQ(ombrix_send_readiness_text(wallet_.c_str(), 0, nullptr, 0, &r), RESULT_ERROR);
  // Reopens the database so that the test leaves it open, as it found it.
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
}

TEST_F(LockerFunding, ErrorTextNamesPendingFunding) {
  LockerReservation r{};
  // With no open intent the general failure code is used and the caller's message is kept.
  ombrix_pool_error_text(wallet_.c_str(), &r, "given");
  EXPECT_STREQ(r.error_code, "LOCKER_FUNDING_FAILED");
  EXPECT_STREQ(r.message, "given");
  FundingIntent in;
  memset(&in, 0, sizeof in);
  strcpy(in.code, "PEND-0000-0000");
  in.pool_type = 1;
  // The old count is the index and the increment makes it 1, so the coin lands in entry 0 and the
  // count matches.
  in.coins[in.coin_count++] = {0, 5};
  in.units = 100000000;
  ASSERT_EQ(funding_prepare_unowned(wallet_.c_str(), &in), RESULT_SUCCESS);
  // The arguments are unchanged; the open intent in the wallet's journal alone switches the error
  // code.
  ombrix_pool_error_text(wallet_.c_str(), &r, "given");
  EXPECT_STREQ(r.error_code, "FUNDING_RECONCILIATION_PENDING");
  // With an unfinished intent no new funding starts.
  issue(0, 400, 1);
  // The new coin is exactly enough for this locker, so the 0 comes from the unfinished intent and
  // not from the balance.
  EXPECT_EQ(locker_pool_fund_batch(wallet_.c_str(), 1, 100000000, 1, LOCKER_FUND_MODE_POOL, nullptr), 0);
  EXPECT_TRUE(logged("OMBRIX funding blocked pending journal reconciliation"));
}

TEST_F(LockerFunding, PoolInitMovesReservedToLimbo) {
  // A row still reserved at start-up belongs to a send whose outcome is unknown after the restart.
  // Limbo keeps it from being offered again as available.
  ASSERT_EQ(locker_pool_insert("RSVD-0000-0001", 0, 1, 100000000, LOCKER_POOL_RESERVED), RESULT_SUCCESS);
  ASSERT_EQ(locker_pool_insert("AVLB-0000-0001", 1, 1, 100000000, LOCKER_POOL_AVAILABLE), RESULT_SUCCESS);
  // Below the 2 TK threshold the refill is skipped, so the counts checked here come from the limbo
  // move alone.
  issue(0, 100, 1);  // 1 TK: too little to refill
  EXPECT_EQ(ombrix_pool_init(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_TRUE(funding_lock_is_ready());
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_LIMBO), 1);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_RESERVED), 0);
  EXPECT_TRUE(logged("Locker pool init: moved 1 reserved locker(s) to limbo after restart"));
  EXPECT_TRUE(logged("Locker pool init: 0 upload, 1 inbox-fee available"));
  EXPECT_TRUE(logged("Locker pool init: wallet balance too low ("));
  // The code of the moved locker must not appear in any captured line; the log gives counts
  // instead.
  for (const std::string& s : log_->all()) EXPECT_EQ(s.find("RSVD-0000-0001"), std::string::npos) << s;

  const std::string mail = dir_ + "/Wallets/Mail";
  EXPECT_EQ(ombrix_pool_init(mail.c_str()), RESULT_INVALID_PARAM);
  ombrix_db_close();
  EXPECT_EQ(ombrix_pool_init(wallet_.c_str()), RESULT_ERROR);
  ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
}

TEST_F(LockerFunding, PoolInitWithFundingPausedFundsNothing) {
  core_settings_test_set_locker_funding(false);
  core_settings_set(100000000, 0, 0, 20, 20, 0);
  // Three coins pass the 2 TK threshold, so init does reach the refill and the pause is what stops
  // it.
  issue(0, 100, 3);  // 3 TK: init refills, which is paused
  EXPECT_EQ(ombrix_pool_init(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_TRUE(logged("ombrix_pool_replenish: locker funding PAUSED; skipping DN-1/DN-2 denomination float"));
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 0);
  core_settings_set(0, 0, 0, 0, 0, 0);
}

TEST_F(LockerFunding, FundExactPaysOneSlotOnce) {
  issue(0, 100, 3);
  const uint8_t parent[16] = {1, 2, 3};
  char code[LOCKER_POOL_CODE_SIZE];
  // A slot is identified by parent, pool type and slot number; the amount must then stay the same
  // for every later request.
  ASSERT_EQ(locker_fund_exact(wallet_.c_str(), parent, 0, 0, 100000000, code), RESULT_SUCCESS);
  ASSERT_EQ(strlen(code), 14u);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_CONSUMED), 1);  // the slot's own, never available
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_AVAILABLE), 0);
  // Asking again answers the same locker and spends nothing more.
  char again[LOCKER_POOL_CODE_SIZE];
  ASSERT_EQ(locker_fund_exact(wallet_.c_str(), parent, 0, 0, 100000000, again), RESULT_SUCCESS);
  EXPECT_STREQ(again, code);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_CONSUMED), 1);
  for (const std::string& s : log_->all()) EXPECT_EQ(s.find(code), std::string::npos) << s;
  // The same slot for another amount is refused.
  EXPECT_NE(locker_fund_exact(wallet_.c_str(), parent, 0, 0, 200000000, again), RESULT_SUCCESS);
  EXPECT_EQ(locker_fund_exact(wallet_.c_str(), nullptr, 0, 0, 100000000, again), RESULT_INVALID_PARAM);
  // Pool types are 0 for upload and 1 for inbox fee, so 2 is out of range.
  EXPECT_EQ(locker_fund_exact(wallet_.c_str(), parent, 2, 0, 100000000, again), RESULT_INVALID_PARAM);

  // Paused: a slot without a locker is not funded.
  core_settings_test_set_locker_funding(false);
  // Slot 1 is used because slot 0 already has its locker. Coins remain, so RESULT_BUSY is due to
  // the pause, and the output is emptied on this refusal.
  EXPECT_EQ(locker_fund_exact(wallet_.c_str(), parent, 0, 1, 100000000, again), RESULT_BUSY);
  EXPECT_STREQ(again, "");
}

// A direct call takes the wallet's funding lock for its whole run: another
// funding of the wallet finds it held meanwhile.
TEST_F(LockerFunding, FundExactHoldsTheWalletsFundingLock) {
  issue(0, 100, 3);
  const uint8_t parent[16] = {4, 4};
  std::atomic<bool> done{false};
  char code[LOCKER_POOL_CODE_SIZE] = {};
  CoreResult rc = RESULT_ERROR;
  std::thread funder([&] {
    rc = locker_fund_exact(wallet_.c_str(), parent, 0, 0, 100000000, code);
    done = true;
  });
  bool seen_held = false;
  while (!done.load()) {
    // A negative result means the lock is held elsewhere. When the try succeeds the slot is given
    // back at once, as keeping it would shut the funder out.
    const int slot = funding_lock_try(wallet_.c_str());
    if (slot < 0)
      seen_held = true;
    else
      funding_lock_release(slot, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The join must come before rc and code are used, because the other thread writes them without a
  // lock.
  funder.join();
  EXPECT_EQ(rc, RESULT_SUCCESS);
  EXPECT_TRUE(seen_held);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_CONSUMED), 1);
}

TEST_F(LockerFunding, FundParentFundsEverySlot) {
  // Three coins match the three lockers needed: two uploads of 1 TK and the 1 TK inbox fee. Server
  // 1 has a zero amount and gets none.
  issue(0, 100, 3);
  const uint8_t parent[16] = {9, 9};
  const uint64_t amounts[3] = {100000000, 0, 100000000};
  LockerReservation r;
  ASSERT_EQ(ombrix_pool_fund_parent(wallet_.c_str(), parent, 3, amounts, 100000000, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.slot_count, 3);
  EXPECT_EQ(strlen(r.upload_codes[0]), 14u);
  EXPECT_STREQ(r.upload_codes[1], "");
  EXPECT_EQ(strlen(r.upload_codes[2]), 14u);
  EXPECT_EQ(r.has_inbox, 1);
  EXPECT_EQ(strlen(r.inbox_code), 14u);
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_CONSUMED), 2);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_CONSUMED), 1);
  // A second run for the same parent finds the same lockers.
  LockerReservation again;
  // The first run used up the coins, so success here means that the parent's existing lockers were
  // found and nothing was funded twice.
  ASSERT_EQ(ombrix_pool_fund_parent(wallet_.c_str(), parent, 3, amounts, 100000000, &again), RESULT_SUCCESS);
  EXPECT_STREQ(again.upload_codes[0], r.upload_codes[0]);
  EXPECT_STREQ(again.inbox_code, r.inbox_code);

  // A durable send needs at least 2 servers.
  EXPECT_EQ(ombrix_pool_fund_parent(wallet_.c_str(), parent, 1, amounts, 0, &r), RESULT_INVALID_PARAM);
  const std::string mail = dir_ + "/Wallets/Mail";
  EXPECT_EQ(ombrix_pool_fund_parent(mail.c_str(), parent, 2, amounts, 0, &r), RESULT_INVALID_PARAM);
  const uint64_t zero[2] = {0, 0};
  // With zero amounts and no fee there is nothing to fund, which counts as success.
  ASSERT_EQ(ombrix_pool_fund_parent(wallet_.c_str(), parent, 2, zero, 0, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.slot_count, 2);

  // Paused: a new parent gets nothing and keeps its slots for later.
  core_settings_test_set_locker_funding(false);
  // A new parent has no lockers to find, so the paused switch is met and the call answers
  // RESULT_BUSY.
  const uint8_t other[16] = {7};
  EXPECT_EQ(ombrix_pool_fund_parent(wallet_.c_str(), other, 2, amounts, 0, &r), RESULT_BUSY);
  EXPECT_STREQ(r.error_code, "PARENT_FUNDING_PENDING");
  EXPECT_STREQ(r.message,
               "Parent funding is pending verification or available coins; original funding slots are retained.");
}

TEST_F(LockerFunding, ReplenishTopsUpInboxFeeLockers) {
  core_settings_set(100000000, 0, 0, 0, 0, 0);  // 1 TK default fee, no float
  // Nine available lockers leave the pool one short of LOCKER_POOL_INBOX_TARGET, so one of the two
  // coins is used and the other remains for the second run.
  for (int i = 0; i < 9; i++) {
    char code[16];
    snprintf(code, sizeof code, "FULL-0000-000%d", i);
    ASSERT_EQ(locker_pool_insert(code, 1, 1, 100000000, LOCKER_POOL_AVAILABLE), RESULT_SUCCESS);
  }
  issue(0, 100, 2);
  ASSERT_EQ(ombrix_pool_replenish(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 10);
  EXPECT_TRUE(logged("Locker pool: replenished 1 inbox-fee lockers at "));
  // With ten nothing more is funded.
  ASSERT_EQ(ombrix_pool_replenish(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 10);

  const std::string mail = dir_ + "/Wallets/Mail";
  EXPECT_EQ(ombrix_pool_replenish(mail.c_str()), RESULT_INVALID_PARAM);
  // A missing wallet gives RESULT_ERROR, while the Mail wallet gives RESULT_INVALID_PARAM.
  EXPECT_EQ(ombrix_pool_replenish(nullptr), RESULT_ERROR);

  // Paused: nothing is funded even below ten.
  core_settings_test_set_locker_funding(false);
  // Limbo takes one of the ten out of the available count. The 9 that remain would call for a
  // refill if funding were on.
  ASSERT_EQ(locker_pool_mark_limbo("FULL-0000-0000"), RESULT_SUCCESS);
  ASSERT_EQ(ombrix_pool_replenish(wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 9);
  EXPECT_TRUE(logged("ombrix_pool_replenish: locker funding PAUSED; skipping DN-1/DN-2 denomination float"));
  // Clears the default fee so that later tests do not inherit it.
  core_settings_set(0, 0, 0, 0, 0, 0);
}

}  // namespace
