/*
 * Exercises server deletion end to end, from a real send through the receipt and the transfer
 * manager to the objects in the object service. The first fixture sends a message, calls the
 * deletion and reads back receipt and Sent row; its tests cover success, an empty receipt, resumed
 * deletions and the refusals. The second fixture adds a content server that is selected for
 * uploads, so stripes lie on both kinds of store. Its tests compare the stores before and after,
 * and hold deletions unanswered to check how the wait ends. Runners, the idle bound, settings and
 * transport are shared beyond one test, so the teardowns put them back.
 */
#include "desktop_api/sent_object_deletion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core_settings.h"
#include "core/transport_slot.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/inproc_send.h"
#include "desktop_api/mail_actions.h"
#include "desktop_api/send_test_support.h"
#include "directory/server_registry.h"
#include "directory/server_test_support.h"
#include "mail/emails.h"
#include "mail/send_receipt.h"
#include "testnet/content_server.h"
#include "transfer/object_cmd.h"
#include "transfer/transfer_manager.h"
#include "transfer/upload_worker.h"

namespace {

// A deletion that stops paused.
CoreResult paused_delete(ObjectTransfer* record, const SourceDigest*) {
  // The text matters: wait_pass reads a paused record with an empty error as about to run again,
  // while this one counts as stopped once no worker holds it.
  transfer_finish(record, TRANSFER_STATE_PAUSED, RESULT_ERROR, 0, "held by the server");
  return RESULT_ERROR;
}

// Keeps the outputs of the latest remove() call in its fields, where the tests inspect them.
class SentDeletion : public sendtest::SendWorld {
 protected:
  void TearDown() override {
    // Runners and idle bound outlive the fixture object, so a test that replaced them would
    // otherwise affect the tests after it.
    transfer_manager_install_default_runners();
    sent_delete_test_set_idle_bound_ms(0);
    SendWorld::TearDown();
  }
  // Sends a small message to mailbox 0; its GUID.
  void send(uint8_t guid[16]) {
    // A named string, because the recipient keeps a bare pointer to its characters until the send
    // returns.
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
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
    // After a failure the caller gets the receipt as it was left by the load.
    EXPECT_EQ(RESULT_SUCCESS, ombrix_receipt_load(inproc_paths()->mail_wallet, guid, rec.get()));
    return rec;
  }
  // Returns copies, so a list taken before a deletion can be compared with one loaded later.
  static std::vector<SendReceiptStripe> stored(const SendReceipt& rec) {
    std::vector<SendReceiptStripe> out;
    for (int f = 0; f < rec.file_count; ++f)
      for (int s = 0; s < rec.files[f].stripe_count; ++s)
        if (rec.files[f].stripes[s].ok) out.push_back(rec.files[f].stripes[s]);
    return out;
  }
  bool sent_exists(const uint8_t guid[16]) {
    EmailRecord r;
    // Zeroed first, because the body is freed below whether or not the lookup succeeded.
    memset(&r, 0, sizeof r);
    const bool found = email_get(guid, &r) == RESULT_SUCCESS;
    email_record_free_body(&r);
    return found;
  }
  // Calls the variant without a lock check; the lock has its own call in the test of the refusals.
  DesktopApiCode remove(const uint8_t guid[16]) {
    return desktop_api_delete_sent_objects(&ctx_, guid, &deleted, &total, text, sizeof text, &result);
  }
  // The user's mail action deletes every stored stripe and then the message.
  void expect_deleted_through_the_action(const uint8_t guid[16]) {
    ApiMailAction action{};
    action.kind = MAIL_ACTION_DELETE_SERVER_OBJECTS;
    memcpy(action.guid, guid, 16);
    // This goes through the mail action, so the text and result fields are filled but the two
    // counters are not.
    ASSERT_EQ(DESKTOP_API_OK, desktop_api_mail_action(&ctx_, &action, text, sizeof text, &result)) << result.message;
    EXPECT_STREQ("Deleted from Ombrix servers and Sent", text);
    EXPECT_FALSE(sent_exists(guid));
    for (const SendReceiptStripe& s : stored(*receipt(guid))) EXPECT_EQ(1, s.deleted);
  }

  // The deletion sets both counters to 0 on entry, so a remaining -1 would show that they were
  // never written.
  int32_t deleted = -1, total = -1;
  char text[256] = {};
  DesktopApiResult result{};
};

TEST_F(SentDeletion, DeletesEveryStoredStripeFromTheNodesThenTheSentMessage) {
  uint8_t guid[16];
  send(guid);
  const std::vector<SendReceiptStripe> before = stored(*receipt(guid));
  ASSERT_FALSE(before.empty());
  expect_deleted_through_the_action(guid);
  // A fatal assertion in a helper leaves only that helper, so the test has to stop itself.
  if (HasFatalFailure()) return;
  for (const SendReceiptStripe& s : before) {
    ObjectTransfer up{};
    ASSERT_EQ(RESULT_SUCCESS, transfer_get(s.operation_id, &up));
    ObjectServiceObject o{};
    ASSERT_EQ(RESULT_SUCCESS, object_service_object(svc_, up.kaldu_id, up.object_id, up.file_type, &o));
    // Accepts an object that is no longer found or one still listed in state 2. The second fixture
    // counts found objects in state 1 as still stored.
    EXPECT_TRUE(!o.found || o.state == 2) << "node " << (int)up.kaldu_id;
  }
}

TEST_F(SentDeletion, AReceiptWithoutStoredStripesKeepsTheMessage) {
  uint8_t guid[16];
  send(guid);
  std::unique_ptr<SendReceipt> rec = receipt(guid);
  // The files stay and their stripe counts become 0, which gives the deletion a loadable receipt
  // with nothing to delete.
  for (int f = 0; f < rec->file_count; ++f) rec->files[f].stripe_count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_receipt_save(rec.get()));
  EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
  // There is no semicolon part, because no stripe failed and no first error was recorded.
  EXPECT_STREQ("0 of 0 server objects deleted", text);
  EXPECT_STREQ("0 of 0 server objects deleted", result.message);
  EXPECT_TRUE(sent_exists(guid));
}

TEST_F(SentDeletion, AnEarlierRequestsPausedDeletionsAreResumedNotStartedAgain) {
  uint8_t guid[16];
  send(guid);
  // Set after the send, so the message's uploads do not run with this table; the deletions started
  // next meet the pausing runner.
  const TransferRunners pausing{nullptr, nullptr, paused_delete};
  transfer_manager_set_runners(&pausing);
  EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
  EXPECT_EQ(0, deleted);
  EXPECT_TRUE(sent_exists(guid));
  const std::vector<SendReceiptStripe> first = stored(*receipt(guid));
  // The runner's text travels from the transfer record through wait_pass into each stripe of the
  // saved receipt.
  for (const SendReceiptStripe& s : first) EXPECT_STREQ("held by the server", s.delete_error);

  transfer_manager_install_default_runners();
  // The same request now finds paused records, resumes them and waits for them to complete.
  ASSERT_EQ(DESKTOP_API_OK, remove(guid)) << result.message;
  EXPECT_EQ(total, deleted);
  const std::vector<SendReceiptStripe> second = stored(*receipt(guid));
  ASSERT_EQ(first.size(), second.size());
  // Equal ids prove that the second request followed the recorded transfers; a new deletion would
  // have overwritten them.
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_EQ(0, memcmp(first[i].delete_operation_id, second[i].delete_operation_id, 16));
}

TEST_F(SentDeletion, OnlySentMessagesAndAReadyCore) {
  uint8_t guid[16];
  send(guid);
  ASSERT_EQ(RESULT_SUCCESS, email_move(guid, MAIL_FOLDER_ARCHIVE));
  EXPECT_EQ(DESKTOP_API_BAD_ARGUMENTS, remove(guid));
  EXPECT_STREQ("server objects can only be deleted from Sent", result.message);
  // The message is still in Archive, so getting the not-ready text here also shows that readiness
  // is checked before the folder.
  ctx_.transfer_manager_running = 0;
  EXPECT_EQ(DESKTOP_API_NOT_READY, remove(guid));
  EXPECT_STREQ("object deletion is not ready", result.message);
  ctx_.transfer_manager_running = 1;
  // The manager flag is back to 1 and the code is the same as before, so the message text is what
  // tells the lock refusal from the readiness one.
  context_flag_store(ctx_.locked, 1);
  EXPECT_EQ(DESKTOP_API_NOT_READY,
            desktop_api_delete_sent_objects_guarded(&ctx_, guid, &deleted, &total, text, sizeof text, &result));
  EXPECT_STREQ("Ombrix is locked", result.message);
}

// Where a stored stripe lies: a node's store or the content server's.
struct Holder {
  // Either a node's number or OBJECT_SERVICE_SERVER_STORE, the value the object service takes as
  // its store argument.
  int store;
  uint8_t object_id[16];
  uint8_t file_type;
};

// The world with the content-server double selected for uploads beside the
// three nodes (its keys on the nodes' key exchange, its tickets redeemed
// against them, its objects in the object service's server store), so a send
// places a stripe of every file on it.
class SentDeletionWithServer : public SentDeletion {
 protected:
  void SetUp() override {
    SentDeletion::SetUp();
    if (HasFatalFailure()) return;
    // The server has to run before the import below, which needs its address, port and key.
    server_.start(net_, &ops_, true, svc_);
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the double listens on loopback
    core_set_transport(&ops_);                                // the key exchange's node calls
    EndpointKeyRef ref;
    ASSERT_EQ(RESULT_SUCCESS, endpoint_key_ref(&server_.ep, 0, 0, &ref));
    RegistryServer added, selected;
    RegistryOutcome outcome;
    ASSERT_EQ(RESULT_SUCCESS, registry_import_server(ref.bytes, content_server_address(server_.server),
                                                     content_server_port(server_.server), &added, &outcome))
        << outcome.message;
    // Selection names the server by the id and revision that the import returned, so the import
    // has to come first.
    const RegistrySelectRequest select{"select-double", uint64_t(added.server_id), uint64_t(added.revision), 1};
    ASSERT_EQ(RESULT_SUCCESS, registry_select_upload(&select, &selected, nullptr, &outcome)) << outcome.message;
  }
  void TearDown() override {
    // The server stops before the base teardown and the key exchange after it, so the exchange
    // outlasts the rest of the world being taken down.
    server_.stop_server();
    core_settings_set_allow_private_content_servers(false);
    core_set_transport(nullptr);
    SentDeletion::TearDown();
    server_.stop_exchange();
  }

  std::vector<Holder> holders(const uint8_t guid[16]) {
    std::vector<Holder> out;
    for (const SendReceiptStripe& s : stored(*receipt(guid))) {
      ObjectTransfer up{};
      EXPECT_EQ(RESULT_SUCCESS, transfer_get(s.operation_id, &up));
      Holder h{};
      h.store = up.has_endpoint && up.endpoint.kind == ENDPOINT_KIND_SERVER ? int(OBJECT_SERVICE_SERVER_STORE)
                                                                           : int(up.kaldu_id);
      memcpy(h.object_id, up.object_id, 16);
      h.file_type = up.file_type;
      out.push_back(h);
    }
    return out;
  }
  static size_t on_server(const std::vector<Holder>& list) {
    size_t n = 0;
    // The comparison adds 1 for a stripe on the server and 0 for one on a node.
    for (const Holder& h : list) n += h.store == OBJECT_SERVICE_SERVER_STORE;
    return n;
  }
  bool still_stored(const Holder& h) {
    ObjectServiceObject o{};
    EXPECT_EQ(RESULT_SUCCESS, object_service_object(svc_, h.store, h.object_id, h.file_type, &o));
    return o.found && o.state == 1;
  }
  // The deletion transfers the receipt records for the server's stripes.
  std::vector<std::vector<uint8_t>> server_deletions(const uint8_t guid[16]) {
    // Ids are copied into vectors so that two lists can be compared by content and not by address.
    std::vector<std::vector<uint8_t>> out;
    for (const SendReceiptStripe& s : stored(*receipt(guid))) {
      ObjectTransfer up{};
      if (transfer_get(s.operation_id, &up) == RESULT_SUCCESS && up.has_endpoint &&
          up.endpoint.kind == ENDPOINT_KIND_SERVER)
        out.emplace_back(s.delete_operation_id, s.delete_operation_id + 16);
    }
    return out;
  }
  static int32_t state_of(const std::vector<uint8_t>& id) {
    ObjectTransfer r{};
    return transfer_get(id.data(), &r) == RESULT_SUCCESS ? r.state : -1;
  }

  server_test::TestContentServer server_;
};

TEST_F(SentDeletionWithServer, RemovesTheObjectsFromTheNodesAndTheContentServerThenTheSentMessage) {
  uint8_t guid[16];
  send(guid);
  const std::vector<Holder> before = holders(guid);
  // With the next line this requires at least one stripe on the server and one on a node;
  // otherwise the test could pass with one kind of store untouched.
  ASSERT_GT(on_server(before), 0u);
  ASSERT_GT(before.size(), on_server(before));
  for (const Holder& h : before) ASSERT_TRUE(still_stored(h)) << "store " << h.store;

  expect_deleted_through_the_action(guid);
  if (HasFatalFailure()) return;
  for (const Holder& h : before) EXPECT_FALSE(still_stored(h)) << "store " << h.store;
  // Equality also rules out repeated requests: the server has served exactly one deletion for each
  // of its stripes.
  EXPECT_EQ(on_server(before), content_server_served(server_.server, OBJECT_GROUP, OBJECT_CMD_DELETE));
}

// The server holds every deletion unanswered: the wait ends after the bound.
// Paused, and cancelled once no worker runs it, the deletion stays cancelling
// (state 10) until the next start; every later request follows the same
// deletion and ends after the bound again, keeping the message.
TEST_F(SentDeletionWithServer, ADeletionHeldPausedAndCancelledWhileIdleEndsEveryWaitAfterTheBound) {
  uint8_t guid[16];
  send(guid);
  const std::vector<Holder> before = holders(guid);
  const size_t held = on_server(before);
  ASSERT_GT(held, 0u);
  // Set before the request, so no deletion can be answered in the meantime.
  content_server_hold_requests(server_.server, OBJECT_GROUP, OBJECT_CMD_DELETE);
  // Three polling intervals of 100 ms, which keeps the three waits in this test short.
  sent_delete_test_set_idle_bound_ms(300);
  char expected[128];
  // Stripes on nodes complete and those on the server stay pending. With 4 stripes and 1 of them
  // on the server, the text begins with 3 of 4.
  snprintf(expected, sizeof expected, "%d of %d server objects deleted; deletion still pending",
           int(before.size() - held), int(before.size()));

  EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
  EXPECT_STREQ(expected, text);
  EXPECT_EQ(int32_t(before.size()), total);
  // One held request is enough here, as the stripes need not all have reached the server when the
  // wait ends.
  EXPECT_GE(content_server_held_count(server_.server), 1u);
  const std::vector<std::vector<uint8_t>> deletions = server_deletions(guid);
  ASSERT_EQ(held, deletions.size());

  for (const auto& id : deletions) ASSERT_EQ(RESULT_SUCCESS, transfer_pause(id.data()));
  server_.stop_server();  // the held connections close unanswered
  for (const auto& id : deletions) {
    // The cancel request must meet a deletion that no worker runs, so each one has to settle as
    // paused first.
    const ObjectTransfer r = engine_test::wait_settled(id.data());
    ASSERT_EQ(TRANSFER_STATE_PAUSED, r.state) << r.error_message;
    ASSERT_EQ(RESULT_SUCCESS, transfer_mark_cancel_requested(id.data()));
    ASSERT_EQ(TRANSFER_STATE_CANCELLING, state_of(id));
  }

  // start_pass leaves a cancelling transfer alone and wait_pass treats it as pending, so both
  // rounds end at the bound. Stripes already deleted are counted again, which keeps the expected
  // text the same.
  for (int request = 0; request < 2; ++request) {
    SCOPED_TRACE(request);
    EXPECT_EQ(DESKTOP_API_FAILED, remove(guid));
    EXPECT_STREQ(expected, text);
    EXPECT_STREQ(expected, result.message);
    EXPECT_TRUE(sent_exists(guid));
    EXPECT_EQ(deletions, server_deletions(guid));  // followed, not started again
    for (const auto& id : deletions) EXPECT_EQ(TRANSFER_STATE_CANCELLING, state_of(id));
  }
  // The content server's objects must still be there and the nodes' objects gone, matching the
  // counts reported above.
  for (const Holder& h : before)
    EXPECT_EQ(h.store == OBJECT_SERVICE_SERVER_STORE, still_stored(h)) << "store " << h.store;
}

}  // namespace
