// The tell request and the two-node beacon send: the request body's layout
// and size, and the verdicts against the simulated beacon nodes 11 and 14.
#include "mail/tell_send.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/wire_codec.h"
#include "mail/tell_net_test_support.h"

namespace {

using tellnet::kSenderSn;

// A mail tell for `recipients` mailboxes (serials 5001...), three servers and
// two manifest entries, as the tell step builds it.
std::unique_ptr<TellContext> mail_context(const UploadResult& u, const EncryptionKeyCoin* key, int recipients) {
  auto c = std::make_unique<TellContext>();
  memset(c.get(), 0, sizeof *c);
  memcpy(c->file_guid, u.file_guid, 16);
  memcpy(c->locker_code, u.locker_codes[0], 16);
  c->file_size = uint32_t(u.total_bytes);
  c->sender_denomination = u.sender_denomination;
  c->sender_serial_number = u.sender_serial;
  c->request_flag = 1;
  c->recipient_count = recipients;
  for (int i = 0; i < recipients; i++) c->recipients[i] = {5001u + uint32_t(i), 1, 0, 0x0E0B};
  c->server_count = u.tell_server_count;
  for (int s = 0; s < u.tell_server_count; s++) {
    // Both arrays are filled, but the request builder reads only servers_copy.
    memcpy(c->servers[s].bytes, u.tell_servers[s].bytes, TELL_SERVER_ITEM_SIZE);
    memcpy(c->servers_copy[s].bytes, u.tell_servers[s].bytes, TELL_SERVER_ITEM_SIZE);
  }
  memcpy(c->header, u.file_guid, 16);
  c->header[28] = TELL_TYPE_MAIL;
  c->header[29] = uint8_t(u.tell_server_count);
  c->header[50] = 2;
  // Two entries of 16 bytes make the length of 32; the builder refuses any other combination of
  // count, size and length.
  c->manifest_version = 1;
  c->manifest_file_count = 2;
  c->manifest_entry_size = 16;
  c->manifest_length = 32;
  c->manifest_flags = 3;
  memcpy(c->manifest, u.manifest, 32);
  // The fee is decided as 0, so no lockers are required and the empty beacon payment locker passes
  // validation.
  c->inbox_fee_known = 1;
  // Only the pointer is kept, so the key must outlive the context; the fixture passes its own
  // sender_.
  c->enc_key = key;
  return c;
}

// Holds a one-recipient context for mailbox 5001 and a second mailbox, 5002, for the test with two
// recipients. send() refills v_ on each call, so a test can send several times and read the latest
// verdict.
class TellSend : public tellnet::TellNetFixture {
 protected:
  void SetUp() override {
    TellNetFixture::SetUp();
    if (HasFatalFailure()) return;
    box_ = identity(1, 5001);
    box2_ = identity(1, 5002);
    ctx_ = mail_context(*upload_, &sender_, 1);
  }
  CoreResult send(int first, const volatile bool* stop = nullptr) {
    return tell_send_to_beacon(ctx_.get(), first, sender_.an, core_transport(), stop, &v_);
  }
  EncryptionKeyCoin box_{}, box2_{};
  std::unique_ptr<TellContext> ctx_;
  TellVerdict v_{};
};

TEST_F(TellSend, BodyForOneRecipientThreeServersTwoManifestEntriesIs304Bytes) {
  // tell_send_to_beacon normally fills this field for each node; the builder is called directly
  // here, so the test sets it.
  memset(ctx_->sender_an, 0x5A, 16);
  uint8_t* body = nullptr;
  size_t length = 0;
  ASSERT_EQ(tell_request_build(11, &body, &length, ctx_.get()), RESULT_SUCCESS);
  ASSERT_EQ(length, 304u);
  EXPECT_EQ(be_get16(body + 8), 6);
  EXPECT_EQ(body[10], uint8_t(tellnet::kSenderDn));
  EXPECT_EQ(be_get32(body + 11), kSenderSn);
  EXPECT_EQ(body[15], 1);
  EXPECT_EQ(body[16], 0x5A);  // the sender's AN for the node
  EXPECT_EQ(memcmp(body + 32, guid_, 16), 0);
  EXPECT_EQ(be_get32(body + 48), 4321u);
  EXPECT_EQ(body[61], 1);
  EXPECT_EQ(body[62], 3);
  // Recipient 0 starts at offset 80, with its serial number 4 bytes in and its locker code 8 bytes
  // in. The header follows at 112, the servers at 112 + 64 = 176 and the manifest at 176 + 3 * 32
  // = 272.
  EXPECT_EQ(be_get32(body + 84), 5001u);  // recipient 0
  EXPECT_EQ(memcmp(body + 88, "STORE-LOCKER-0", 14), 0);
  EXPECT_EQ(memcmp(body + 112, guid_, 16), 0);                         // the header after 1 recipient
  EXPECT_EQ(memcmp(body + 176, upload_->tell_servers[0].bytes + 10, 32), 0);  // server 0 from the copy
  EXPECT_EQ(memcmp(body + 272, upload_->manifest, 32), 0);             // the manifest last
  free(body);
  // The refusals of the builder.
  ctx_->manifest_length = 40;
  // 40 is not 2 * 16, so the builder stops before it allocates; body still holds the freed pointer
  // and must not be freed again.
  EXPECT_EQ(tell_request_build(11, &body, &length, ctx_.get()), RESULT_INVALID_PARAM);
}

TEST_F(TellSend, NodeElevenDownTheTellLandsOnFourteen) {
  set_down(11, true);
  EXPECT_EQ(send(11), RESULT_SUCCESS);
  EXPECT_TRUE(v_.accepted);
  EXPECT_EQ(v_.node, 14);
  EXPECT_EQ(v_.attempts, 2);
  // Node 11 has to be up again before the mailboxes are read, as the test also asks it for its
  // count.
  set_down(11, false);
  EXPECT_EQ(peek(box_, 14), 1);
  EXPECT_EQ(peek(box_, 11), 0);
  EXPECT_EQ(beacon_tell_accepted(tells, 1, 5001), 1u);
}

TEST_F(TellSend, BlacklistedAtElevenIsPermanentAndFourteenIsNotTried) {
  beacon_tell_set_refusal(tells, 11, 236);
  // The return code is a success although the beacon refused; only the verdict shows the refusal.
  EXPECT_EQ(send(11), RESULT_SUCCESS);  // the request itself ran
  EXPECT_FALSE(v_.accepted);
  EXPECT_TRUE(v_.permanent);
  EXPECT_EQ(v_.status, 236);
  EXPECT_EQ(v_.attempts, 1);
  EXPECT_EQ(beacon_tell_requests(tells, 14), 0u);
}

TEST_F(TellSend, ThePairStartsAtFourteenOnlyWhenAskedTo) {
  beacon_tell_set_refusal(tells, 14, 200);  // refused, not for good
  EXPECT_EQ(send(14), RESULT_SUCCESS);
  EXPECT_TRUE(v_.accepted);
  EXPECT_EQ(v_.node, 11);
  EXPECT_EQ(v_.attempts, 2);
  beacon_tell_set_refusal(tells, 14, 0);
  beacon_tell_set_refusal(tells, 11, 200);
  EXPECT_EQ(send(7), RESULT_SUCCESS);  // any other node: 11 first
  EXPECT_EQ(v_.node, 14);
  // Node 11 was asked once as the fallback of the first send and once as the first node of the
  // second.
  EXPECT_EQ(beacon_tell_requests(tells, 11), 2u);
}

TEST_F(TellSend, CoinNotFoundIsPermanentOnlyForOneRecipient) {
  beacon_tell_set_refusal(tells, 11, 8);
  send(11);
  EXPECT_TRUE(v_.permanent);
  EXPECT_EQ(v_.attempts, 1);
  // The refusal with status 8 at node 11 is still set. With two recipients it is no longer final,
  // so the send goes on to node 14.
  ctx_ = mail_context(*upload_, &sender_, 2);
  send(11);
  EXPECT_FALSE(v_.permanent);
  EXPECT_TRUE(v_.accepted);  // 14 took it for both
  EXPECT_EQ(v_.node, 14);
  EXPECT_EQ(peek(box2_, 14), 1);
}

TEST_F(TellSend, AStopAlreadySetMakesNoAttempt) {
  volatile bool stop = true;
  EXPECT_EQ(send(11, &stop), RESULT_ERROR);
  // The stop flag is read before the first request, so nothing is counted; the verdict still names
  // node 11 as the one that would have come first.
  EXPECT_EQ(v_.attempts, 0);
  EXPECT_EQ(v_.node, 11);
  EXPECT_EQ(beacon_tell_requests(tells, 11) + beacon_tell_requests(tells, 14), 0u);
}

TEST_F(TellSend, AnInboxFeeWithoutLockersFailsLocallyAndFundingMayCureIt) {
  memset(ctx_->locker_code, 0, 16);
  char message[256];
  int validation = -1;
  EXPECT_EQ(tell_context_validate("Tell", ctx_.get(), ctx_->inbox_fee_units != 0, message, sizeof message, &validation),
            RESULT_SUCCESS);
  // Any fee above 0 makes both lockers mandatory. Both are empty here, and the locker code is
  // checked first, so the detail names that one.
  ctx_->inbox_fee_units = 1;
  EXPECT_EQ(send(11), RESULT_INVALID_PARAM);
  EXPECT_EQ(v_.validation, TELL_NEEDS_LOCKER);
  EXPECT_FALSE(v_.permanent);
  EXPECT_STREQ(v_.detail, "local validation failed: locker_code is empty");
  // The attempt is counted although the local check ended it before the executor ran, which is why
  // both request counts stay 0.
  EXPECT_EQ(v_.attempts, 1);  // the fallback is not tried after a validation verdict
  EXPECT_EQ(beacon_tell_requests(tells, 11) + beacon_tell_requests(tells, 14), 0u);
}

}  // namespace
