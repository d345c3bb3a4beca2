#include "desktop_api/sent_object_deletion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktop_api/inproc_send.h"
#include "desktop_api/mail_actions.h"
#include "desktop_api/send_test_support.h"
#include "mail/emails.h"
#include "mail/send_receipt.h"
#include "transfer/transfer_manager.h"
#include "transfer/upload_worker.h"

namespace {

// A deletion that never finishes: the record is left cancelling, as a
// deletion held by its server and cancelled while idle stays.
CoreResult held_delete(ObjectTransfer* record, const SourceDigest*) {
  transfer_set_state(record, TRANSFER_STATE_CANCELLING, RESULT_SUCCESS, 0, "held");
  return RESULT_SUCCESS;
}
// A deletion that stops paused.
CoreResult paused_delete(ObjectTransfer* record, const SourceDigest*) {
  transfer_finish(record, TRANSFER_STATE_PAUSED, RESULT_ERROR, 0, "held by the server");
  return RESULT_ERROR;
}

class SentDeletion : public sendtest::SendWorld {
 protected:
  void TearDown() override {
    transfer_manager_install_default_runners();
    sent_delete_test_set_idle_bound_ms(0);
    SendWorld::TearDown();
  }
  // Sends a small message to mailbox 0; its GUID.
  void send(uint8_t guid[16]) {
    const std::string to = address(0);
    CoreSendRecipient recipient{to.c_str(), INPROC_SEND_TO};
    CoreSendRequest r{};
    r.recipients = &recipient;
    r.recipient_count = 1;
    r.subject = "To be deleted";
    r.body = "Short lived.";
    r.compression_mode = 2;
    r.task_id = dsendtest::kTask;
    std::unique_ptr<CoreSendResult> sent = std::make_unique<CoreSendResult>();
    ASSERT_EQ(INPROC_OK, inproc_send_timed(&r, sent.get())) << sent->message;
    memcpy(guid, sent->send_guid, 16);
  }
  std::unique_ptr<SendReceipt> receipt(const uint8_t guid[16]) {
    std::unique_ptr<SendReceipt> rec = std::make_unique<SendReceipt>();
    EXPECT_EQ(RESULT_SUCCESS, ombrix_receipt_load(inproc_paths()->mail_wallet, guid, rec.get()));
    return rec;
  }
  static std::vector<SendReceiptStripe> stored(const SendReceipt& rec) {
    std::vector<SendReceiptStripe> out;
    for (int f = 0; f < rec.file_count; ++f)
      for (int s = 0; s < rec.files[f].stripe_count; ++s)
        if (rec.files[f].stripes[s].ok) out.push_back(rec.files[f].stripes[s]);
    return out;
  }
  bool sent_exists(const uint8_t guid[16]) {
    EmailRecord r;
    memset(&r, 0, sizeof r);
    const bool found = email_get(guid, &r) == RESULT_SUCCESS;
    email_record_free_body(&r);
    return found;
  }
  DesktopApiCode remove(const uint8_t guid[16]) {
    return desktop_api_delete_sent_objects(&ctx_, guid, &deleted, &total, text, sizeof text, &result);
  }

  int32_t deleted = -1, total = -1;
  char text[256] = {};
  DesktopApiResult result{};
};

TEST_F(SentDeletion, DeletesEveryStoredStripeFromTheNodesThenTheSentMessage) {
  uint8_t guid[16];
  send(guid);
  const std::vector<SendReceiptStripe> before = stored(*receipt(guid));
  ASSERT_FALSE(before.empty());
  ApiMailAction action{};
  action.kind = MAIL_ACTION_DELETE_SERVER_OBJECTS;
  memcpy(action.guid, guid, 16);
  ASSERT_EQ(DESKTOP_API_OK, desktop_api_mail_action(&ctx_, &action, text, sizeof text, &result)) << result.message;
  EXPECT_STREQ("Deleted from Ombrix servers and Sent", text);
  EXPECT_FALSE(sent_exists(guid));
  for (const SendReceiptStripe& s : stored(*receipt(guid))) EXPECT_EQ(1, s.deleted);
  for (const SendReceiptStripe& s : before) {
    ObjectTransfer up{};
    ASSERT_EQ(RESULT_SUCCESS, transfer_get(s.operation_id, &up));
    ObjectServiceObject o{};
    ASSERT_EQ(RESULT_SUCCESS, object_service_object(svc_, up.kaldu_id, up.object_id, up.file_type, &o));
    EXPECT_TRUE(!o.found || o.state == 2) << "node " << (int)up.kaldu_id;
  }
}

TEST_F(SentDeletion, AReceiptWithoutStoredStripesKeepsTheMessage) {
  uint8_t guid[16];
  send(guid);
  std::unique_ptr<SendReceipt> rec = receipt(guid);
  for (int f = 0; f < rec->file_count; ++f) rec->files[f].stripe_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_receipt_save(rec.get()));
  EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
  EXPECT_STREQ("0 of 0 server objects deleted", text);
  EXPECT_STREQ("0 of 0 server objects deleted", result.message);
  EXPECT_TRUE(sent_exists(guid));
}

TEST_F(SentDeletion, AnEarlierRequestsPausedDeletionsAreResumedNotStartedAgain) {
  uint8_t guid[16];
  send(guid);
  const TransferRunners pausing{nullptr, nullptr, paused_delete};
  transfer_manager_set_runners(&pausing);
  EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
  EXPECT_EQ(0, deleted);
  EXPECT_TRUE(sent_exists(guid));
  const std::vector<SendReceiptStripe> first = stored(*receipt(guid));
  for (const SendReceiptStripe& s : first) EXPECT_STREQ("held by the server", s.delete_error);

  transfer_manager_install_default_runners();
  ASSERT_EQ(DESKTOP_API_OK, remove(guid)) << result.message;
  EXPECT_EQ(total, deleted);
  const std::vector<SendReceiptStripe> second = stored(*receipt(guid));
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(0, memcmp(first[i].delete_operation_id, second[i].delete_operation_id, 16));
}

TEST_F(SentDeletion, ADeletionThatNeverMovesEndsTheWaitAfterTheBoundEveryTime) {
  uint8_t guid[16];
  send(guid);
  const TransferRunners holding{nullptr, nullptr, held_delete};
  transfer_manager_set_runners(&holding);
  sent_delete_test_set_idle_bound_ms(300);
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
    char expected[128];
    snprintf(expected, sizeof expected, "0 of %d server objects deleted; deletion still pending", (int)total);
    EXPECT_STREQ(expected, text);
    EXPECT_GT(total, 0);
    EXPECT_TRUE(sent_exists(guid));
  }
}

TEST_F(SentDeletion, OnlySentMessagesAndAReadyCore) {
  uint8_t guid[16];
  send(guid);
  ASSERT_EQ(RESULT_SUCCESS, email_move(guid, MAIL_FOLDER_ARCHIVE));
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, remove(guid));
  EXPECT_STREQ("server objects can only be deleted from Sent", result.message);
  ctx_.transfer_manager_running = 0;
  EXPECT_EQ(DESKTOP_API_NOT_READY, remove(guid));
  EXPECT_STREQ("object deletion is not ready", result.message);
  ctx_.transfer_manager_running = 1;
  ctx_.locked = 1;
  EXPECT_EQ(DESKTOP_API_NOT_READY,
            desktop_api_delete_sent_objects_guarded(&ctx_, guid, &deleted, &total, text, sizeof text, &result));
  EXPECT_STREQ("Ombrix is locked", result.message);
}

}  // namespace
