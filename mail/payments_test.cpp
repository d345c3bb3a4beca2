// Payments against 25 simulated nodes with beacon nodes 11 and 14: a payment
// puts the coins into a locker, tells node 11 (14 only when 11 refuses) and
// records the sent payment; the recipient peeks its beacon, stores the tell
// and claims the coins into its wallet once, also when the first node to
// answer refused one of the coins at put time. Also the minimum amount and
// the product switch off.
#include "mail/payments.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "coins/funding_lock.h"
#include "coins/locker.h"
#include "coins/locker_download.h"
#include "coins/locker_journal.h"
#include "coins/wallet_folders.h"
#include "core/core_settings.h"
#include "core/transport_slot.h"
#include "mail/locker_pool.h"
#include "mail/mail_db.h"
#include "mail/peek_ping.h"
#include "mail/received_tells.h"
#include "mail/tell_net_test_support.h"
#include "mail/tell_payments.h"
#include "testnet/beacon_service.h"
#include "testnet/beacon_tell.h"
#include "testnet/locker_service.h"

namespace {

using namespace coin_test;

constexpr uint64_t k500Tk = 50000000000ull;

class Payments : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    ASSERT_EQ(testnet_locker_service_start(net, &lockers), RESULT_SUCCESS);
    tellnet::start_beacon_tells(net, &beacons, &tells);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
    core_settings_test_set_locker_funding(true);
    // The sender's mailbox: the identity coin in the Mail wallet beside it.
    mail_ = dir_ + "/Wallets/Mail";
    ASSERT_EQ(wallet_create_folders(mail_.c_str()), RESULT_SUCCESS);
    mail_bank_ = folder_of(mail_, WALLET_FOLDER_BANK);
    CoinRecord id{};
    ASSERT_EQ(testnet_issue_coins(net, 1, 7001, 1, mail_bank_.c_str(), &id), RESULT_SUCCESS);
    recipient_ = identity(1, 4242);
  }
  void TearDown() override {
    core_settings_test_set_locker_funding(false);
    funding_lock_destroy();
    ombrix_db_close();
    beacon_service_shutdown(beacons);
    NetFixture::TearDown();
    beacon_tell_free(tells);
    beacon_service_free(beacons);
    testnet_locker_service_free(lockers);
  }
  static std::string folder_of(const std::string& wallet, int index) {
    char out[WALLET_PATH_SIZE];
    EXPECT_EQ(wallet_folder_path(wallet.c_str(), index, out, sizeof out), RESULT_SUCCESS);
    return out;
  }
  EncryptionKeyCoin identity(int8_t dn, uint32_t sn) { return tellnet::registered_identity(net, dn, sn); }
  // The recipient peeks node `node` and stores what it finds.
  int receive(int node) {
    PeekPingResult got;
    EXPECT_EQ(tellnet::peek_box(recipient_, node, &got), RESULT_SUCCESS);
    for (int i = 0; i < got.parsed_count; i++) EXPECT_EQ(tell_insert(&got.tells[i]), RESULT_SUCCESS);
    const int n = got.parsed_count;
    peek_ping_result_free(&got);
    return n;
  }
  // Pays the recipient from `wallet`.
  CoreResult pay(const std::string& wallet, uint64_t units, uint8_t purpose, PaymentSendResult* sent) {
    return ombrix_payment_send(wallet.c_str(), recipient_.denomination, recipient_.serial_number, units, purpose, sent);
  }
  // Empties the Bank, so what arrives is clearly the payment, and gives the
  // claim's download its key coin.
  void empty_bank_with_key_coin() {
    std::filesystem::remove_all(folder(WALLET_FOLDER_BANK));
    std::filesystem::create_directories(folder(WALLET_FOLDER_BANK));
    key_coin(900001);
  }
  // The payment's stored status (-1 when it cannot be read).
  static int32_t payment_status(const uint8_t guid[16]) {
    int32_t status = -1;
    EXPECT_EQ(tell_get_payment_status(guid, nullptr, &status), RESULT_SUCCESS);
    return status;
  }
  void claim_finished_by_next_attempt(bool block_writes, int last_up_node, int answered);
  void claim_with_first_node_refusing(bool later);
  TestnetLockerService* lockers = nullptr;
  BeaconService* beacons = nullptr;
  BeaconTellService* tells = nullptr;
  EncryptionKeyCoin recipient_{};
  std::string mail_, mail_bank_;
};

TEST_F(Payments, PaidToBeaconElevenAndClaimedOnce) {
  issue(2, 100, 5);  // 5 x 100 TK
  key_coin();        // the recipient's download needs a key coin
  PaymentSendResult sent;
  ASSERT_EQ(pay(wallet_, k500Tk, 7, &sent), RESULT_SUCCESS) << sent.message;
  EXPECT_EQ(sent.sent, 1);
  EXPECT_EQ(sent.beacon, 11);
  EXPECT_EQ(beacon_service_tell_count(beacons, 11, recipient_.denomination, recipient_.serial_number), 1u);
  EXPECT_EQ(beacon_tell_requests(tells, 14), 0u);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_CONSUMED), 1);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(ombrix_db_handle(), "SELECT COUNT(*) FROM ombrix_sent_payments", -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);

  // The recipient finds the tell and claims it into its wallet.
  ASSERT_EQ(receive(11), 1);
  TellRecord told;
  ASSERT_EQ(tell_get_by_guid(sent.payment_guid, &told), RESULT_SUCCESS);
  EXPECT_EQ(told.sender_sn, 7001u);  // the Mail wallet's identity coin
  EXPECT_EQ(told.sender_denomination, 1);
  empty_bank_with_key_coin();
  PaymentClaimResult claim;
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &claim), RESULT_SUCCESS);
  EXPECT_EQ(claim.status_recorded, 1);
  EXPECT_EQ(claim.already_claimed, 0);
  EXPECT_EQ(claim.coins_downloaded, 5);
  EXPECT_EQ(claim.coins_saved, 5);
  EXPECT_EQ(claim.total_units, k500Tk);
  EXPECT_EQ(payment_status(sent.payment_guid), TELL_PAYMENT_CLAIMED);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), k500Tk + 1000000000ull);  // + the 10 TK key coin

  PaymentClaimResult again;
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &again), RESULT_SUCCESS);
  EXPECT_EQ(again.already_claimed, 1);
  EXPECT_EQ(again.download_attempted, 0);
}

TEST_F(Payments, FallsBackToFourteenOnlyWhenElevenRefuses) {
  issue(2, 200, 5);
  beacon_tell_set_refusal(tells, 11, 200);  // refused, not for good
  PaymentSendResult sent;
  ASSERT_EQ(pay(wallet_, k500Tk, 0, &sent), RESULT_SUCCESS);
  EXPECT_EQ(sent.beacon, 14);
  EXPECT_EQ(beacon_service_tell_count(beacons, 14, recipient_.denomination, recipient_.serial_number), 1u);
  EXPECT_EQ(beacon_service_tell_count(beacons, 11, recipient_.denomination, recipient_.serial_number), 0u);

  // A permanent refusal at 11 stops there, and the locker goes back to the pool.
  issue(2, 300, 5);
  beacon_tell_set_refusal(tells, 11, 236);
  const uint32_t before14 = beacon_tell_requests(tells, 14);
  ASSERT_EQ(pay(wallet_, k500Tk, 0, &sent), RESULT_ERROR);
  EXPECT_EQ(sent.sent, 0);
  EXPECT_EQ(sent.queued, 0);
  EXPECT_EQ(beacon_tell_requests(tells, 14), before14);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 1);
}

TEST_F(Payments, MinimumAndSwitchedOff) {
  PaymentSendResult sent;
  EXPECT_EQ(ombrix_payment_send(wallet_.c_str(), 1, 4242, k500Tk - 1, 0, &sent), RESULT_INVALID_PARAM);
  EXPECT_STREQ(sent.message, "Payment amount is below the minimum of 500 TK");
  core_settings_test_set_locker_funding(false);
  issue(2, 400, 5);
  EXPECT_EQ(ombrix_payment_send(wallet_.c_str(), 1, 4242, k500Tk, 0, &sent), RESULT_ERROR);
  EXPECT_STREQ(sent.message, "Could not fund payment locker");
  EXPECT_EQ(beacon_tell_requests(tells, 11), 0u);
}

// Blocks every coin file write: a directory takes the file's place.
std::vector<std::string> g_blocked;
void block_coin_write(const char* destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  g_blocked.push_back(destination);
}

// A claim that cannot save its coins, or that only 12 nodes answer, is not
// recorded and keeps its download journal; the next claim finishes it.
void Payments::claim_finished_by_next_attempt(bool block_writes, int last_up_node, int answered) {
  issue(2, 1000, 5);
  PaymentSendResult sent;
  ASSERT_EQ(pay(wallet_, k500Tk, 1, &sent), RESULT_SUCCESS) << sent.message;
  ASSERT_EQ(receive(11), 1);
  empty_bank_with_key_coin();
  const uint64_t start = wallet_spendable_total(wallet_.c_str());

  g_blocked.clear();
  if (block_writes) coin_file_test_set_before_commit(block_coin_write);
  for (int n = last_up_node + 1; n < 25; n++) sim.set_unavailable(n, true);
  PaymentClaimResult claim;
  EXPECT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &claim), RESULT_ERROR);
  coin_file_test_set_before_commit(nullptr);
  for (int n = 0; n < 25; n++) sim.set_unavailable(n, false);
  for (const std::string& blocked : g_blocked) std::filesystem::remove_all(blocked);
  if (block_writes) {
    EXPECT_FALSE(g_blocked.empty());
  }
  EXPECT_EQ(claim.status_recorded, 0);
  EXPECT_EQ(claim.nodes_answered, answered);
  EXPECT_EQ(claim.coins_saved, 0);
  EXPECT_EQ(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).size(), 1u);
  EXPECT_NE(payment_status(sent.payment_guid), TELL_PAYMENT_CLAIMED);

  PaymentClaimResult again;
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &again), RESULT_SUCCESS);
  EXPECT_EQ(again.status_recorded, 1);
  EXPECT_EQ(again.total_units, k500Tk);
  EXPECT_EQ(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).size(), 0u);
  EXPECT_EQ(payment_status(sent.payment_guid), TELL_PAYMENT_CLAIMED);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), start + k500Tk);
}

TEST_F(Payments, ClaimWhoseCoinCannotBeWrittenIsFinishedNextTime) { claim_finished_by_next_attempt(true, 24, 25); }

TEST_F(Payments, ClaimAnsweredByTwelveNodesFailsAndKeepsTheJournal) { claim_finished_by_next_attempt(false, 11, 12); }

// A claim whose download another claim finished (its journal recovered on
// the way) is still recorded, with its own amount: journals are matched by
// their locker code, never by the wallet's rise.
TEST_F(Payments, ClaimFinishedByAnotherClaimIsRecordedWithItsOwnAmount) {
  issue(2, 1100, 5);
  issue(2, 1200, 6);
  PaymentSendResult p1, p2;
  ASSERT_EQ(pay(wallet_, k500Tk, 1, &p1), RESULT_SUCCESS) << p1.message;
  ASSERT_EQ(pay(wallet_, k500Tk + 10000000000ull, 1, &p2), RESULT_SUCCESS) << p2.message;
  ASSERT_EQ(receive(11), 2);
  empty_bank_with_key_coin();
  const uint64_t start = wallet_spendable_total(wallet_.c_str());

  // P1's claim cannot write its coins: not recorded, journal kept.
  g_blocked.clear();
  coin_file_test_set_before_commit(block_coin_write);
  PaymentClaimResult claim;
  EXPECT_EQ(ombrix_payment_claim(wallet_.c_str(), p1.payment_guid, &claim), RESULT_ERROR);
  coin_file_test_set_before_commit(nullptr);
  for (const std::string& blocked : g_blocked) std::filesystem::remove_all(blocked);
  ASSERT_EQ(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).size(), 1u);

  // P2's claim finishes P1's journal on the way and records only its own amount.
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), p2.payment_guid, &claim), RESULT_SUCCESS);
  EXPECT_EQ(claim.status_recorded, 1);
  EXPECT_EQ(claim.total_units, k500Tk + 10000000000ull);
  EXPECT_EQ(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).size(), 0u);

  // P1 is recorded with P1's amount, without another download.
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), p1.payment_guid, &claim), RESULT_SUCCESS);
  EXPECT_EQ(claim.status_recorded, 1);
  EXPECT_EQ(claim.download_attempted, 0);
  EXPECT_EQ(claim.total_units, k500Tk);
  EXPECT_EQ(payment_status(p1.payment_guid), TELL_PAYMENT_CLAIMED);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), start + 2 * k500Tk + 10000000000ull);
  EXPECT_TRUE(recovery_journal_list(wallet_.c_str(), LOCKER_RECEIPT_EXTENSION).empty());
}

// Node 0 (the first to answer) refuses one of the payer's five coins at put
// time; the other 24 nodes hold it. The claim takes all five, and so does a
// claim answered by 12 nodes and finished by a later one, also when the
// attempt between them finds every node down.
void Payments::claim_with_first_node_refusing(bool later) {
  const uint32_t first = 1400;
  issue(2, first, 5);
  ASSERT_EQ(testnet_locker_put_refuse_on(lockers, 0, 2, first + 2), RESULT_SUCCESS);
  PaymentSendResult sent;
  ASSERT_EQ(pay(wallet_, k500Tk, 1, &sent), RESULT_SUCCESS) << sent.message;
  ASSERT_EQ(receive(11), 1);
  empty_bank_with_key_coin();
  const uint64_t start = wallet_spendable_total(wallet_.c_str());
  PaymentClaimResult claim;
  if (later) {
    for (const int up : {12, 0}) {
      SCOPED_TRACE(std::to_string(up) + " nodes up");
      for (int n = 0; n < 25; n++) sim.set_unavailable(n, n >= up);
      EXPECT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &claim), RESULT_ERROR);
      EXPECT_EQ(claim.status_recorded, 0);
      EXPECT_NE(payment_status(sent.payment_guid), TELL_PAYMENT_CLAIMED);
      EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), start);
    }
    for (int n = 0; n < 25; n++) sim.set_unavailable(n, false);
  }
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &claim), RESULT_SUCCESS);
  EXPECT_EQ(claim.status_recorded, 1);
  EXPECT_EQ(claim.total_units, k500Tk);
  if (!later) {
    EXPECT_EQ(claim.coins_downloaded, 5);
    EXPECT_EQ(claim.coins_saved, 5);
  }
  EXPECT_EQ(payment_status(sent.payment_guid), TELL_PAYMENT_CLAIMED);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), start + k500Tk) << "a coin of the payment was lost";
  EXPECT_TRUE(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).empty());
  EXPECT_EQ(recovery_journal_parked_count(wallet_.c_str()), 0);
}

TEST_F(Payments, ClaimKeepsTheCoinTheFirstNodeRefusedAtPutTime) { claim_with_first_node_refusing(false); }

TEST_F(Payments, ClaimOfTheCoinTheFirstNodeRefusedFinishedByALaterClaim) { claim_with_first_node_refusing(true); }

// The payer adds two uploads (250 and 50 coins) to the payment's locker: the
// claim takes every coin and records all of them, not the first 250.
TEST_F(Payments, ClaimOfALockerHoldingMoreThanOneUploadTakesEveryCoin) {
  issue(2, 1500, 5);
  PaymentSendResult sent;
  ASSERT_EQ(pay(wallet_, k500Tk, 1, &sent), RESULT_SUCCESS) << sent.message;
  ASSERT_EQ(receive(11), 1);
  const std::string outside = dir_ + "/outside";
  std::filesystem::create_directories(outside);
  std::vector<CoinRecord> more(300);
  ASSERT_EQ(testnet_issue_coins(net, 0, 20000, more.size(), outside.c_str(), more.data()), RESULT_SUCCESS);
  for (const auto& [from, count] : {std::pair<size_t, int>{0, 250}, {250, 50}}) {
    LockerPutCoinsResult put;
    ASSERT_EQ(locker_put_nosum(&more[from], count, sent.locker_code, &put), RESULT_SUCCESS);
    EXPECT_EQ(put.accepted_count, count);
    locker_put_result_free(&put);
  }
  empty_bank_with_key_coin();
  const uint64_t start = wallet_spendable_total(wallet_.c_str());
  PaymentClaimResult claim;
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &claim), RESULT_SUCCESS);
  EXPECT_EQ(claim.coins_downloaded, 305);
  EXPECT_EQ(claim.coins_saved, 305);
  const uint64_t added = k500Tk + 300 * denom_units(0);
  EXPECT_EQ(claim.total_units, added);
  EXPECT_EQ(payment_status(sent.payment_guid), TELL_PAYMENT_CLAIMED);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), start + added) << "coins past the 250th were lost";
  EXPECT_TRUE(recovery_journal_list(wallet_.c_str(), LOCKER_JOURNAL_EXTENSION).empty());
}

// The payer's wallet may be registered anywhere: the identity is the
// registered Mail wallet's.
TEST_F(Payments, PayerWalletOutsideTheWalletsFolder) {
  const std::string payer = dir_ + "/Elsewhere/Payer";
  ASSERT_EQ(wallet_create_folders(payer.c_str()), RESULT_SUCCESS);
  ASSERT_EQ(wallet_registry_add(payer.c_str(), 0), RESULT_SUCCESS);
  ASSERT_EQ(testnet_issue_coins(net, 2, 1300, 5, folder_of(payer, WALLET_FOLDER_BANK).c_str(), nullptr),
            RESULT_SUCCESS);
  PaymentSendResult sent;
  ASSERT_EQ(pay(payer, k500Tk, 0, &sent), RESULT_SUCCESS) << sent.message;
  ASSERT_EQ(receive(11), 1);
  TellRecord told;
  ASSERT_EQ(tell_get_by_guid(sent.payment_guid, &told), RESULT_SUCCESS);
  EXPECT_EQ(told.sender_sn, 7001u);
}

TEST_F(Payments, NoIdentityCoinInMailWallet) {
  std::filesystem::remove_all(mail_bank_);
  std::filesystem::create_directories(mail_bank_);
  issue(2, 500, 5);
  PaymentSendResult sent;
  EXPECT_EQ(pay(wallet_, k500Tk, 0, &sent), RESULT_NOT_FOUND);
  EXPECT_STREQ(sent.message, "Mailbox identity unavailable");
  EXPECT_EQ(beacon_tell_requests(tells, 11), 0u);
  EXPECT_EQ(locker_pool_count(1, LOCKER_POOL_AVAILABLE), 1);  // the locker went back
}

}  // namespace
