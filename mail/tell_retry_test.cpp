/*
 * Drives retry passes by hand against the simulated beacon nodes 11 and 14 and checks what they
 * leave in the outbox row, its stored context blob and the receipt. The fixture leaves one refused
 * tell in the outbox; a test then edits the stored blob or sets a refusal, calls pass() and reads
 * the row again. Request counts taken before and after a pass show whether it reached a beacon or
 * ended locally. The last test instead starts, stops and joins the real worker thread together
 * with the durable send worker.
 */
#include "mail/tell_retry.h"

#include "mail/dsend_test_support.h"
#include "core/units.h"
#include "mail/locker_pool.h"
#include "coins/key_coin.h"
#include "coins/wallet_registry.h"

namespace {

constexpr uint8_t kRefuse = 200;  // a refusal that is neither final nor a payment request

// One recipient whose first tell was refused at both beacon nodes: its row
// is pending in the outbox for the retry worker.
class TellRetry : public dsendtest::Dsend {
 protected:
  // A fatal failure in the base SetUp returns only from that function, so it is checked before
  // this one builds on the fixture. The refusal is lifted again after the enqueue: a test that
  // sets none of its own sees both nodes accept.
  void SetUp() override {
    Dsend::SetUp();
    if (HasFatalFailure()) return;
    tell_retry_test_reset();
    boxes_.resize(1);
    refuse(kRefuse);
    EXPECT_EQ(enqueue(), RESULT_ERROR);  // not one notification accepted
    refuse(0);
    ASSERT_EQ(pending().size(), 1u);
    row_ = pending()[0];
    ASSERT_EQ(row_.retry_count, 0);
    wallet_ = dir_ + "/wallet";
  }
  void TearDown() override {
    tell_retry_test_reset();
    refuse(0);
    core_settings_test_set_locker_funding(false);
    Dsend::TearDown();
  }
  void refuse(uint8_t status) {
    beacon_tell_set_refusal(tells_, 11, status);
    beacon_tell_set_refusal(tells_, 14, status);
  }
  // With a null filter the list also holds rows that have become "sent" or "failed", so a settled
  // row is still found here. Rows of other files are dropped by their 16-byte GUID.
  std::vector<PendingTellRecord> pending() {
    PendingTellRecord* rows = nullptr;
    int count = 0;
    EXPECT_EQ(pending_tell_list(nullptr, &rows, &count), RESULT_SUCCESS);
    std::vector<PendingTellRecord> mine;
    for (int i = 0; i < count; i++)
      if (memcmp(rows[i].file_guid, guid_, 16) == 0) mine.push_back(rows[i]);
    free(rows);
    return mine;
  }
  // Reads the outbox again on each call, so it shows what the last pass wrote; at(0) throws when
  // the row is gone.
  PendingTellRecord row() { return pending().at(0); }
  std::vector<uint8_t> blob() {
    uint8_t* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(pending_tell_get_context(row_.id, &bytes, &size), RESULT_SUCCESS);
    std::vector<uint8_t> out(bytes, bytes + size);
    free(bytes);
    return out;
  }
  std::unique_ptr<TellContext> context() {
    auto c = std::make_unique<TellContext>();
    const std::vector<uint8_t> b = blob();
    EXPECT_EQ(tell_context_blob_load(b.data(), b.size(), c.get()), RESULT_SUCCESS);
    return c;
  }
  // Replaces the stored context but leaves the retry count alone, so an edited row still starts
  // its first pass at 0. A failed assertion here ends only this helper, not the calling test.
  void store(const TellContext& c) {
    std::vector<uint8_t> b(TELL_CONTEXT_BLOB_SIZE);
    size_t length = 0;
    ASSERT_EQ(tell_context_blob_store(&c, b.data(), b.size(), &length), RESULT_SUCCESS);
    ASSERT_EQ(pending_tell_keep_pending(row_.id, "edited", b.data(), length), RESULT_SUCCESS);
  }
  // The result is checked with EXPECT because a fatal assertion cannot return from a function with
  // a value, and leaving early would keep the dispatch mutex locked.
  TellRetryPassCounts pass() {
    TellRetryPassCounts counts{};
    tell_dispatch_lock();  // as the retry worker holds it
    EXPECT_EQ(tell_retry_pass(&ops_, wallet_.c_str(), &counts), RESULT_SUCCESS);
    tell_dispatch_unlock();
    return counts;
  }
  uint32_t requests() { return beacon_tell_requests(tells_, 11) + beacon_tell_requests(tells_, 14); }
  int32_t receipt_status() {
    auto receipt = std::make_unique<SendReceipt>();
    EXPECT_EQ(ombrix_receipt_load((dir_ + "/Wallets/Mail").c_str(), guid_, receipt.get()), RESULT_SUCCESS);
    return receipt->recipient_count > 0 ? receipt->recipients[0].status : -1;
  }

  // The row as SetUp found it. Only its id stays valid for later calls; status, count and error go
  // stale with the first pass, so tests read them through row().
  PendingTellRecord row_{};
};

TEST_F(TellRetry, APendingTellIsSentAndItsReceiptRowSettled) {
  EXPECT_EQ(receipt_status(), RECEIPT_RECIPIENT_RETRY_QUEUED);
  const TellRetryPassCounts counts = pass();
  EXPECT_EQ(counts.sent, 1);
  EXPECT_EQ(pending().size(), 1u);
  EXPECT_STREQ(row().status, "sent");
  EXPECT_EQ(beacon_tell_accepted(tells_, boxes_[0].denomination, boxes_[0].serial_number), 1u);
  EXPECT_EQ(receipt_status(), RECEIPT_RECIPIENT_SENT);
}

// The product's data folder holds a Default wallet whose key coin is found
// before the identity coin: the retry still goes out under the identity coin
// the tell body names, as the first attempt did.
TEST_F(TellRetry, ARetryGoesOutUnderTheSendersIdentityCoinWhateverOtherWalletsHold) {
  wallet_registry_clear();
  issue_wallet(dir_ + "/Wallets/Default", 1, 778);
  ASSERT_EQ(wallet_registry_add((dir_ + "/Wallets/Mail").c_str(), 0), RESULT_SUCCESS);
  // Checks the premise of the test: a search over all wallets must find a coin other than the
  // sender's 4242. Otherwise the pass would succeed whichever way the coin is chosen and prove
  // nothing.
  EncryptionKeyCoin any{};
  ASSERT_EQ(encryption_key_search_all(0, &any), RESULT_SUCCESS);
  ASSERT_NE(any.serial_number, 4242u);  // the case of the product
  encryption_key_result_clear(&any);
  const TellRetryPassCounts counts = pass();
  EXPECT_EQ(counts.sent, 1);
  EXPECT_STREQ(row().status, "sent");
  EXPECT_EQ(beacon_tell_accepted(tells_, boxes_[0].denomination, boxes_[0].serial_number), 1u);
}

TEST_F(TellRetry, AFifthRetryEndsTheRowWithoutARequest) {
  // Each write of "pending" counts as one failed attempt, so five of them bring the row to the
  // limit without any request. The pass then has to end the row before it sends.
  for (int i = 0; i < 5; i++) ASSERT_EQ(pending_tell_set_status(row_.id, "pending", "failed again"), RESULT_SUCCESS);
  const uint32_t before = requests();
  const TellRetryPassCounts counts = pass();
  EXPECT_EQ(counts.permanently_failed, 1);
  EXPECT_EQ(requests(), before);
  EXPECT_STREQ(row().status, "failed");
  EXPECT_STREQ(row().last_error, "Max retries exceeded");
}

TEST_F(TellRetry, ALegacyBlobIsRewrittenInTheVersionedForm) {
  const std::unique_ptr<TellContext> c = context();
  std::vector<uint8_t> legacy(TELL_CONTEXT_LEGACY_SIZE, 0);
  // The first 24320 bytes are taken over from the current context; the rest of the 24328-byte
  // legacy blob stays zero except for the flag set below. The refusal later in the test keeps the
  // row pending, so the rewritten blob of 24344 bytes can be read back.
  memcpy(legacy.data(), c.get(), 24320);
  legacy[24324] = 1;  // fee decided: 0 TK
  ASSERT_EQ(pending_tell_keep_pending(row_.id, "legacy", legacy.data(), legacy.size()), RESULT_SUCCESS);
  ASSERT_EQ(blob().size(), 24328u);
  refuse(kRefuse);
  pass();
  EXPECT_EQ(blob().size(), 24344u);
  EXPECT_EQ(row().retry_count, 1);
}

TEST_F(TellRetry, AnotherSenderIsDeferredEveryPassAndKeepsItsCount) {
  std::unique_ptr<TellContext> c = context();
  // No coin in the Mail wallet has this serial number, so the pass cannot send as the original
  // sender. The second round shows that a deferral repeats without using up retries.
  c->sender_serial_number = 9999;
  store(*c);
  const uint32_t before = requests();
  for (int i = 0; i < 2; i++) {
    const TellRetryPassCounts counts = pass();
    EXPECT_EQ(counts.deferred, 1);
    EXPECT_EQ(row().retry_count, 0);
    EXPECT_STREQ(row().status, "pending");
    EXPECT_STREQ(row().last_error, TELL_RETRY_SENDER_TEXT);
  }
  EXPECT_EQ(requests(), before);
}

// With locker funding off no locker can cure a payment refusal: it counts as
// an attempt, and a beacon that keeps asking ends the row after five.
TEST_F(TellRetry, APaymentRefusalWithFundingOffCountsUntilMaxRetries) {
  // 168 is 0xA8, the status the stored error must name. It is final only for payment tells
  // (tell_status_permanent), so this row stays pending after each refusal.
  refuse(168);
  for (int i = 1; i <= 5; i++) {
    pass();
    EXPECT_EQ(row().retry_count, i);
    EXPECT_STREQ(row().status, "pending");
  }
  EXPECT_EQ(receipt_status(), RECEIPT_RECIPIENT_RETRY_QUEUED);
  EXPECT_NE(std::string(row().last_error).find("status 0xA8"), std::string::npos) << row().last_error;
  // The fifth refusal leaves the row pending with count 5; it is this sixth pass that finds the
  // limit reached and marks it failed.
  pass();
  EXPECT_STREQ(row().status, "failed");
  EXPECT_STREQ(row().last_error, "Max retries exceeded");
}

TEST_F(TellRetry, AFeeWithoutALockerWithFundingOffCountsWithoutARequest) {
  std::unique_ptr<TellContext> c = context();
  // A decided fee above 0 makes both lockers mandatory, and both are cleared below. The local
  // check therefore stops the tell before a request is made, yet the attempt still counts.
  c->inbox_fee_units = UNITS_FEE_STEP;
  c->inbox_fee_known = 1;
  memset(c->locker_code, 0, 16);
  memset(c->beacon_payment_locker, 0, 16);
  store(*c);
  const uint32_t before = requests();
  pass();
  EXPECT_EQ(requests(), before);
  EXPECT_EQ(row().retry_count, 1);
  EXPECT_STREQ(row().status, "pending");
  EXPECT_EQ(std::string(row().last_error).rfind("Retry local validation failed: ", 0), 0u) << row().last_error;
}

TEST_F(TellRetry, WithFundingOnAPaymentRefusalGetsAFreshInboxLockerAndADeferral) {
  core_settings_test_set_locker_funding(true);
  // The pool holds one available inbox locker worth exactly the fee, so the pass can replace the
  // refused one. Getting a new locker defers the row instead of counting a retry.
  ASSERT_EQ(locker_pool_insert("INBOXFRESH00001", 1, 0, UNITS_FEE_STEP, LOCKER_POOL_AVAILABLE), RESULT_SUCCESS);
  std::unique_ptr<TellContext> c = context();
  c->inbox_fee_units = UNITS_FEE_STEP;
  c->inbox_fee_known = 1;
  memcpy(c->locker_code, "INBOXOLD00000001", 16);
  memcpy(c->beacon_payment_locker, "INBOXOLD00000001", 16);
  store(*c);
  refuse(168);
  const TellRetryPassCounts counts = pass();
  EXPECT_EQ(counts.deferred, 1);
  EXPECT_EQ(row().retry_count, 0);
  EXPECT_STREQ(row().last_error, "deferred: refreshed inbox-fee locker after payment rejection 0xA8");
  const std::unique_ptr<TellContext> after = context();
  // The fresh code has 15 characters, so the 16 bytes compared include its closing zero. That also
  // proves no byte of the 16-character old code is left at the end.
  EXPECT_EQ(memcmp(after->locker_code, "INBOXFRESH00001", 16), 0);
  EXPECT_EQ(memcmp(after->beacon_payment_locker, "INBOXFRESH00001", 16), 0);
}

}  // namespace

namespace {

TEST_F(TellRetry, StartsOnceWithTheDurableSendWorkerAndStopsWithIt) {
  EXPECT_EQ(tell_retry_start(nullptr, wallet_.c_str()), RESULT_INVALID_PARAM);
  EXPECT_EQ(tell_retry_start(&ops_, ""), RESULT_INVALID_PARAM);
  // 512 characters is the shortest path that is too long, as the limit leaves room for the closing
  // zero. The successful start that follows shows that a refused start leaves nothing running.
  EXPECT_EQ(tell_retry_start(&ops_, std::string(512, 'w').c_str()), RESULT_INVALID_PARAM);
  ASSERT_EQ(tell_retry_start(&ops_, wallet_.c_str()), RESULT_SUCCESS);
  EXPECT_EQ(tell_retry_start(&ops_, wallet_.c_str()), RESULT_BUSY);
  EXPECT_EQ(dsend_worker_start(&ops_), RESULT_BUSY);  // started with it
  tell_retry_stop_request();
  EXPECT_TRUE(dsend_stop_requested());
  tell_retry_join();
  ASSERT_EQ(tell_retry_start_default(&ops_), RESULT_SUCCESS);  // joined: it can start again
  tell_retry_stop_request();
  tell_retry_join();
}

}  // namespace
