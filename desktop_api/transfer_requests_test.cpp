// Attachment downloads and object transfers over a started-looking core with
// the transfer manager on the mail database and the simulated nodes' object
// service: the upload defaults, node-index and id checks, capabilities, and
// the progress poll of an attachment download (its cancel reaches every
// stripe download once; without the manager no callback is made).
#include "desktop_api/transfer_requests.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "coins/wallet_folders.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/desktop_api_test_support.h"
#include "desktop_api/facade_values.h"
#include "desktop_api/inproc_context.h"
#include "directory/mail_identity.h"
#include "mail/attachments.h"
#include "mail/receive_test_support.h"
#include "testing/coin_test_support.h"
#include "testnet/coin_service.h"
#include "testnet/object_service.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"
#include "transfer/upload_worker.h"

namespace {

// These 32 hex digits make 16 bytes. The text serves as a message guid and, in the id checks, as a
// well-formed operation id that no transfer has.
constexpr const char* kGuid = "00112233445566778899aabbccddeeff";

// Runs the requests against a transfer manager on a database file, with simulated coin and object
// services on the network. The running flag is set by hand because the requests read it from the
// context. Stripe rows go straight into the store, so a test picks the exact byte counts and
// states that the progress and cancel calls will meet.
class TransferRequests : public DesktopApiTest {
 protected:
  void SetUp() override {
    // The base goes first, since the steps below take the network, wallets and paths from world_.
    DesktopApiTest::SetUp();
    ASSERT_EQ(testnet_coin_service_start(world_.net(), &coins_), RESULT_SUCCESS);
    ASSERT_EQ(object_service_start(world_.net(), (world_.data_root() + "/nodes").c_str(), &objects_), RESULT_SUCCESS);
    mail_identity_test_reset();
    issue(world_.mail_wallet(), 2, 4242);    // the mailbox identity coin
    issue(world_.default_wallet(), 1, 777);  // keys the node requests
    // The runners are installed before the manager starts, so no transfer can be taken up without
    // one.
    transfer_manager_install_default_runners();
    ASSERT_EQ(transfer_manager_init((world_.client_data() + "/ombrix.db").c_str(), world_.transport()), RESULT_SUCCESS);
    ctx()->transfer_manager_running = 1;
  }
  void TearDown() override {
    // The manager stops while the network and both services still stand, so none of its work is
    // left calling a service that is gone.
    transfer_manager_shutdown();
    mail_identity_test_reset();
    DesktopApiTest::TearDown();  // the network stops before its services go
    object_service_stop(objects_);
    testnet_coin_service_free(coins_);
  }
  // Puts one coin into the wallet's Bank folder; dn and serial choose which coin it is.
  void issue(const std::string& wallet, int8_t dn, uint32_t serial) {
    std::string bank = wallet + "/" + wallet_folder_name(WALLET_FOLDER_BANK);
    ASSERT_EQ(testnet_issue_coins(world_.net(), dn, serial, 1, bank.c_str(), nullptr), RESULT_SUCCESS);
  }
  // A stripe download of the message kGuid, as a receive leaves it running.
  void stripe_download(uint8_t first_byte, uint64_t total, uint64_t done, int32_t state) {
    // The operation id is first_byte repeated 16 times, so a test can rebuild it later without
    // keeping it. The object id is the message guid, which ties several stripes to one message.
    ObjectTransfer t{};
    memset(t.operation_id, first_byte, sizeof t.operation_id);
    ASSERT_TRUE(guid_from_hex(kGuid, t.object_id));
    t.direction = TRANSFER_DIRECTION_DOWNLOAD;
    t.state = state;
    // The remainder keeps the node index within 0 to 24 whatever byte is given.
    t.kaldu_id = first_byte % 25;
    t.file_type = 2;
    t.total_size = total;
    t.completed_bytes = done;
    snprintf(t.destination_path, sizeof t.destination_path, "%s/stripe-%u", world_.data_root().c_str(), first_byte);
    snprintf(t.wallet_path, sizeof t.wallet_path, "%s", world_.default_wallet().c_str());
    ASSERT_EQ(transfer_store_insert(&t), RESULT_SUCCESS);
  }

  TestnetCoinService* coins_ = nullptr;
  ObjectService* objects_ = nullptr;
  DesktopApiResult result_{};
};

TEST_F(TransferRequests, UploadDefaultsFileTypeAndRetention) {
  std::string source = world_.data_root() + "/payload.bin";
  ASSERT_TRUE(test_write_file(source, std::string(3000, 'p')));
  // Node 4, then a file type of 0, a storage class of -3 and a retention of -5, each of which must
  // fall back to its default: 2, 0 and 0.
  ApiUploadRequest request = {source.c_str(), 4, 0, -3, -5};
  ApiTransferStatus status;
  ASSERT_EQ(desktop_api_ot_upload(ctx(), &request, &status, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(status.file_type, 2);
  EXPECT_EQ(status.kaldu_id, 4);
  EXPECT_STREQ(status.direction, transfer_direction_name(TRANSFER_DIRECTION_UPLOAD));
  EXPECT_EQ(std::string(status.path), source);
  // The API status has no field for retention or storage class, so those two defaults can only be
  // checked on the manager's own record.
  uint8_t id[16];
  ASSERT_TRUE(guid_from_hex(status.operation_id, id));
  ObjectTransfer record{};
  ASSERT_EQ(transfer_get(id, &record), RESULT_SUCCESS);
  EXPECT_EQ(record.file_type, 2);
  EXPECT_EQ(record.requested_retention, 0u);
  EXPECT_EQ(record.requested_storage_class, 0u);

  ApiTransferStatus again;
  ASSERT_EQ(desktop_api_ot_status(ctx(), status.operation_id, &again, &result_), DESKTOP_API_OK);
  EXPECT_STREQ(again.operation_id, status.operation_id);
  ASSERT_EQ(desktop_api_ot_cancel(ctx(), status.operation_id, &again, &result_), DESKTOP_API_OK);
  // The cancel is checked by its request flag and not by the state, which the worker may change at
  // its own pace.
  EXPECT_EQ(again.cancel_requested, 1);
}

TEST_F(TransferRequests, NodeIndexAndIdsAreChecked) {
  ApiTransferCapabilities caps;
  // 25 is the first index past API_KALDU_MAX, which is 24.
  EXPECT_EQ(desktop_api_ot_capabilities(ctx(), 25, &caps, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "kaldu_id out of range");
  ApiUploadRequest up = {"/etc/hostname", 25, 0, 0, 0};
  ApiTransferStatus status;
  EXPECT_EQ(desktop_api_ot_upload(ctx(), &up, &status, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "kaldu_id out of range");
  // The destination and node index are valid here, so only the object id can cause the refusal.
  ApiDownloadRequest down = {"not-hex", "/tmp/x", 1, 0, 0};
  EXPECT_EQ(desktop_api_ot_download(ctx(), &down, &status, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "invalid object_id");
  // "0011" is proper hex but has 4 digits instead of 32, so this case tests the length.
  EXPECT_EQ(desktop_api_ot_status(ctx(), "0011", &status, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "invalid operation_id");
  // A well-formed id passes the format check and fails at the lookup, hence NOT_FOUND and not
  // BAD_ARGUMENTS.
  EXPECT_EQ(desktop_api_ot_resume(ctx(), kGuid, &status, &result_), DESKTOP_API_NOT_FOUND);
  EXPECT_STREQ(result_.message, "transfer not found");

  // Node 3 is in range, so the refusal comes from the flag alone. The manager itself still runs,
  // and TearDown shuts it down as usual.
  ctx()->transfer_manager_running = 0;
  EXPECT_EQ(desktop_api_ot_capabilities(ctx(), 3, &caps, &result_), DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "object transfer manager is not ready");
}

TEST_F(TransferRequests, CapabilitiesOfANode) {
  ApiTransferCapabilities caps;
  ASSERT_EQ(desktop_api_ot_capabilities(ctx(), 3, &caps, &result_), DESKTOP_API_OK) << result_.message;
  EXPECT_EQ(caps.kaldu_id, 3);
  EXPECT_GT(caps.max_chunk_bytes, 0u);
  EXPECT_LE(caps.class_count, API_TRANSFER_CLASSES_MAX);
}

// Shared between the test and the poll thread. The count is atomic; the plain byte fields rely on
// the poll thread ending before the download call returns, and the test reads them only after
// that.
struct Calls {
  std::atomic<int> count{0};
  int answer = 1;
  uint64_t done = 0, total = 0;
};

// Notes the latest byte counts and returns the chosen answer: 1 lets the download go on, 0 asks to
// cancel it.
int count_call(void* user, uint64_t done, uint64_t total, uint64_t reserved) {
  auto* calls = static_cast<Calls*>(user);
  EXPECT_EQ(reserved, 0u);
  calls->done = done;
  calls->total = total;
  ++calls->count;
  return calls->answer;
}

// Three stripes give a total of 1000 + 1000 + 500 = 2500 and 200 + 1000 + 50 = 1250 bytes done.
// The paused stripe counts as active and the completed one does not, so 2 are active.
TEST_F(TransferRequests, ACallbackAnsweringZeroCancelsEveryStripeDownloadOnce) {
  stripe_download(1, 1000, 200, TRANSFER_STATE_DOWNLOADING);
  stripe_download(2, 1000, 1000, TRANSFER_STATE_COMPLETED);
  stripe_download(3, 500, 50, TRANSFER_STATE_PAUSED);
  uint64_t done = 0, total = 0;
  int32_t active = 0;
  ASSERT_EQ(desktop_api_attachment_progress(ctx(), kGuid, &done, &total, &active, &result_), DESKTOP_API_OK);
  EXPECT_EQ(total, 2500u);
  EXPECT_EQ(done, 1250u);
  EXPECT_EQ(active, 2);

  Calls calls;
  calls.answer = 0;
  ApiSavedAttachment saved;
  std::string destination = world_.data_root() + "/saved.pdf";
  // The test stores no attachment for this guid, yet the expected code is CANCELLED: the
  // callback's 0 decides the answer, however the download itself ends.
  EXPECT_EQ(desktop_api_download_attachment_with_progress(ctx(), kGuid, 1, destination.c_str(), count_call, &calls,
                                                          &saved, &result_),
            DESKTOP_API_CANCELLED);
  EXPECT_STREQ(result_.message, "Download cancelled");
  // After the first 0 the callback must not be asked again, so the count stays at 1.
  EXPECT_EQ(calls.count.load(), 1);
  EXPECT_EQ(calls.total, 2500u);
  // Stripes 1 and 3 were unfinished, one downloading and one paused, and both must carry the
  // cancel request.
  for (uint8_t b : {1, 3}) {
    uint8_t id[16];
    memset(id, b, sizeof id);
    ObjectTransfer t{};
    ASSERT_EQ(transfer_get(id, &t), RESULT_SUCCESS);
    EXPECT_EQ(t.cancel_requested, 1) << int(b);
  }
  // Stripe 2 had completed before the call, so the cancel must pass it by.
  uint8_t finished[16];
  memset(finished, 2, sizeof finished);
  ObjectTransfer t{};
  ASSERT_EQ(transfer_get(finished, &t), RESULT_SUCCESS);
  EXPECT_EQ(t.cancel_requested, 0);
}

TEST_F(TransferRequests, NoTransfersNoManagerOrARelativeDestinationMakeNoCallback) {
  Calls calls;
  ApiSavedAttachment saved;
  // All three start at 1, so zeros afterwards prove that the call wrote them even though the
  // message has no transfers.
  uint64_t done = 1, total = 1;
  int32_t active = 1;
  ASSERT_EQ(desktop_api_attachment_progress(ctx(), kGuid, &done, &total, &active, &result_), DESKTOP_API_OK);
  EXPECT_EQ(done + total + static_cast<uint64_t>(active), 0u);
  // A relative destination is refused with the callback never called.
  EXPECT_EQ(desktop_api_download_attachment_with_progress(ctx(), kGuid, 1, "relative/path.pdf", count_call, &calls,
                                                          &saved, &result_),
            DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "download attachment failed");
  EXPECT_EQ(calls.count.load(), 0);

  // Now there is a running stripe to report, so the count can stay at 0 only because the manager
  // flag is down.
  stripe_download(1, 1000, 200, TRANSFER_STATE_DOWNLOADING);
  ctx()->transfer_manager_running = 0;
  EXPECT_EQ(desktop_api_download_attachment_with_progress(ctx(), kGuid, 1, "/nonexistent/dir/x.pdf", count_call, &calls,
                                                          &saved, &result_),
            DESKTOP_API_NOT_FOUND);
  EXPECT_EQ(calls.count.load(), 0);
  // An attachment id of 0 counts as not given.
  EXPECT_EQ(desktop_api_download_attachment(ctx(), kGuid, 0, "/tmp/x", &saved, &result_), DESKTOP_API_BAD_ARGUMENTS);
  EXPECT_STREQ(result_.message, "attachment_id required");
  // The lock is tested through the guarded form, because the plain form does not look at it.
  context_flag_store(ctx()->locked, 1);
  EXPECT_EQ(desktop_api_download_attachment_guarded(ctx(), kGuid, 1, "/tmp/x", &saved, &result_),
            DESKTOP_API_NOT_READY);
  EXPECT_STREQ(result_.message, "Ombrix is locked");
}

// A received message whose attachment is still on the servers, the facade
// pointed at the receive harness's world.
class RemoteAttachment : public ::testing::Test {
 protected:
  // The context is filled in by hand with just the flags this download needs;
  // transfer_manager_running keeps its zero.
  void SetUp() override {
    ASSERT_TRUE(h_.start()) << h_.error;
    // The mailbox identity coin in the Mail wallet, as the facade finds it.
    const std::string mail = h_.dir + "/Wallets/Mail";
    ASSERT_EQ(wallet_create_folders(mail.c_str()), RESULT_SUCCESS);
    // The coin takes its serial, denomination and secrets from the harness identity, so the facade
    // reads the mail as the same mailbox the message is sent to.
    CoinRecord coin{};
    coin.serial_number = receivetest::Harness::kIdentitySn;
    coin.denomination = receivetest::Harness::kIdentityDn;
    memcpy(coin.an, h_.identity.an, sizeof coin.an);
    ASSERT_TRUE(test_write_file(mail + "/Bank/identity.bin", test_coin_tkv3(coin)));
    ASSERT_EQ(inproc_set_paths(h_.dir.c_str(), &h_.ops), INPROC_OK);
    ctx_.ready = 1;
    ctx_.mail_db_open = 1;
    ctx_.transport_installed = 1;
    // Zero is a valid file descriptor, so the zeroed context needs -1 here to say that no lock
    // file is held.
    ctx_.lock_fd = -1;
  }
  void TearDown() override {
    // The facade's paths and ops belong to h_, so they are cleared before the harness stops.
    inproc_set_paths(nullptr, nullptr);
    h_.stop();
  }

  receivetest::Harness h_;
  DesktopApiContext ctx_{};
  DesktopApiResult result_{};
};

// Sends a message, receives it without its attachment, then downloads the attachment through the
// API and compares it byte for byte with what was sent.
TEST_F(RemoteAttachment, IsFetchedFromTheServersAndSaved) {
  receivetest::OutMessage m;
  std::vector<uint8_t> bytes(150000);
  // Neighbouring bytes differ and the pattern repeats only after 256: it starts 7, 38, 69, and
  // index 9 gives 286, stored as 30. A lost or shifted piece would show unless it moved by a
  // multiple of 256.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
  m.attachments = {{"figures.pdf", bytes}};
  receivetest::Harness::guid_of(m.timestamp, m.guid);
  receivetest::Harness::locker_of(3, m.locker);
  TellRecord tell{};
  ASSERT_TRUE(receivetest::Harness::parse(h_.send(m), &tell));
  ReceiveResult received{};
  ASSERT_EQ(receive_durable_download(&tell, &h_.ops, nullptr, &h_.identity, &received), RESULT_SUCCESS)
      << received.message;
  receive_result_free(&received);
  AttachmentRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(attachment_list(m.guid, &rows, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 1);
  // The id is copied out because the rows are freed before the download.
  const int64_t id = rows[0].attachment_id;
  // Without this check the test could pass by copying a file already on disk, and the fetch would
  // go untested.
  EXPECT_EQ(rows[0].storage_mode, 2);  // still on the servers
  attachment_list_free(rows, count);

  char guid_hex[33];
  guid_to_hex(m.guid, guid_hex);
  Calls calls;
  ApiSavedAttachment saved;
  const std::string destination = h_.dir + "/saved-figures.pdf";
  ASSERT_EQ(desktop_api_download_attachment_with_progress(&ctx_, guid_hex, id, destination.c_str(), count_call, &calls,
                                                          &saved, &result_),
            DESKTOP_API_OK)
      << result_.message;
  EXPECT_EQ(saved.attachment_id, id);
  EXPECT_EQ(saved.bytes_written, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(std::string(saved.saved_path), destination);
  EXPECT_EQ(test_read_bytes(destination), bytes);
}

}  // namespace
