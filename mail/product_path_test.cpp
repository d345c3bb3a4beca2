// The product path end to end on the simulated network, with only the
// product installers (coins_install_gate_hooks, mail_install_product_hooks):
// wallet A deposits coins; the transfer engine uploads a message body and an
// attachment as stripes to simulated nodes and to the content-server double;
// a tell with a revised manifest reaches B's beacons; B's beacon threads hand
// it to the receive pipeline, which stores the message in the Inbox through
// the installed object path and fetches the attachment on demand; a payment
// from A to B is claimed once into B's wallet by the beacon. Run with nodes
// that answer the since second itself and with nodes that do not.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_net_test_support.h"
#include "coins/deposit.h"
#include "coins/funding_lock.h"
#include "coins/gate_hooks.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_listing.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "directory/jkx.h"
#include "directory/mail_identity.h"
#include "directory/server_test_support.h"
#include "mail/attachment_fetch.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/mail_db.h"
#include "mail/mail_test_support.h"
#include "mail/payments.h"
#include "mail/product_hooks.h"
#include "mail/receive_test_support.h"
#include "mail/tell_payments.h"
#include "mail/tell_test_support.h"
#include "testnet/beacon_tell.h"
#include "testnet/content_server.h"
#include "testing/fs_test_support.h"
#include "testing/hash_test_support.h"
#include "testnet/jkx_service.h"
#include "testnet/locker_service.h"
#include "testnet/object_service.h"
#include "transfer/object_dispatch.h"
#include "transfer/object_receive.h"
#include "transfer/stripe.h"
#include "transfer/stripe_test_support.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"
#include "transfer/upload_worker.h"

namespace {

using namespace coin_test;

constexpr uint64_t k500Tk = 50000000000ull;
constexpr uint64_t k10Tk = 1000000000ull;

// Every path the durable file operations sync, from any thread.
struct SyncLog {
  std::mutex mutex;
  std::vector<std::string> paths;
  static void note(const char* path, void* self) {
    auto* log = static_cast<SyncLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->paths.emplace_back(path);
  }
  bool any_containing(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& p : paths)
      if (p.find(part) != std::string::npos) return true;
    return false;
  }
};

constexpr int kD = 2;  // data stripes per object, plus one parity stripe
constexpr int8_t kBoxDn = 1;
constexpr uint32_t kBoxSn = 777001;

using receivetest::wait_for;

std::vector<uint8_t> pattern(size_t n, uint32_t seed) { return test_pattern_bytes(n, seed); }

using stripe_test::make_stripes;

class ProductPath : public NetFixture, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(ombrix_db_open(dir_.c_str(), nullptr, 0), RESULT_SUCCESS);
    ASSERT_EQ(funding_lock_init(), RESULT_SUCCESS);
    core_settings_test_set_locker_funding(true);
    ASSERT_EQ(testnet_locker_service_start(net, &lockers_), RESULT_SUCCESS);
    BeaconServiceKnobs knobs;
    beacon_service_knobs_init(&knobs);
    knobs.ping_window_ms = 120000;  // a Ping ended without mail idles the poller for ten minutes
    knobs.since_mode = GetParam();
    ASSERT_EQ(beacon_service_start(net, &knobs, &beacons_), RESULT_SUCCESS);
    ASSERT_EQ(beacon_tell_start(net, beacons_, &tells_), RESULT_SUCCESS);
    ASSERT_EQ(object_service_start(net, (dir_ + "/nodes").c_str(), &objects_), RESULT_SUCCESS);
    start_content_server();
    if (HasFatalFailure()) return;

    coins_install_gate_hooks();
    mail_identity_test_reset();
    // A's mailbox identity and paying wallet; B's mailbox; B's claims go to
    // the Default wallet (wallet_), which holds the key coin of its download.
    mail_ = dir_ + "/Wallets/Mail";
    payer_ = dir_ + "/Wallets/Payer";
    box_ = dir_ + "/Wallets/BoxB";
    for (const std::string* w : {&mail_, &payer_, &box_}) {
      ASSERT_EQ(wallet_create_folders(w->c_str()), RESULT_SUCCESS);
      ASSERT_EQ(wallet_registry_add(w->c_str(), 0), RESULT_SUCCESS);
    }
    ASSERT_EQ(testnet_issue_coins(net, 2, 4242, 1, bank(mail_).c_str(), nullptr), RESULT_SUCCESS);
    ASSERT_EQ(testnet_issue_coins(net, kBoxDn, kBoxSn, 1, bank(box_).c_str(), nullptr), RESULT_SUCCESS);
    key_coin(900001);
    EncryptionKeyQuery q;
    encryption_key_query_init(&q);
    KeyCoinId id = {kBoxDn, kBoxSn};
    q.required_coin = &id;
    q.wallet_path = box_.c_str();
    ASSERT_EQ(encryption_key_get(&q, &box_identity_), RESULT_SUCCESS);

    transfer_manager_install_default_runners();
    ASSERT_EQ(transfer_manager_init((dir_ + "/" MAIL_DB_FILE_NAME).c_str(), &ops), RESULT_SUCCESS);
    mail_install_product_hooks();
  }

  void TearDown() override {
    if (beacon_ != nullptr) {
      beacon_stop_request(beacon_);
      beacon_join_threads();
      beacon_config_free(beacon_);
      side_.beacon = nullptr;
    }
    beacon_queue_clear();
    transfer_manager_shutdown();
    receive_set_object_fetcher(nullptr);
    transfer_set_locker_pool_hooks(nullptr);
    core_settings_set_allow_private_content_servers(false);
    core_settings_test_set_locker_funding(false);
    server_.stop_server();
    if (beacons_ != nullptr) beacon_service_shutdown(beacons_);
    encryption_key_result_clear(&box_identity_);
    mail_identity_test_reset();
    funding_lock_destroy();
    ombrix_db_close();
    NetFixture::TearDown();
    if (objects_ != nullptr) object_service_stop(objects_);
    server_.stop_exchange();
    beacon_tell_free(tells_);
    beacon_service_free(beacons_);
    testnet_locker_service_free(lockers_);
  }

  static std::string bank(const std::string& wallet) {
    char out[WALLET_PATH_SIZE];
    EXPECT_EQ(wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, out, sizeof out), RESULT_SUCCESS);
    return out;
  }

  // The double, its key registered on the nodes' key exchange, tickets
  // redeemed against the nodes, its object store the object service's.
  void start_content_server() {
    server_.start(net, &ops, true, objects_);
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the double listens on loopback
  }

  // Uploads one object as stripes 0 (node 3), 1 (the content server) and the
  // parity (node 6) through the transfer engine; answers its manifest entry
  // and, once, the tell's server entries.
  ObjectManifestEntry upload_object(uint8_t file_type, uint8_t flags, const std::vector<uint8_t>& bytes) {
    ObjectManifestEntry e{};
    e.file_type = file_type;
    e.flags = flags;
    e.storage_protocol = 1;
    e.hash_algorithm = 1;
    crypto_random_fill(e.object_id, 16);
    e.generation = 1;
    e.size_bytes = bytes.size();
    EXPECT_EQ(crypto_sha256(bytes.data(), bytes.size(), e.object_hash), RESULT_SUCCESS);
    auto stripes = make_stripes(bytes, kD);
    std::vector<ObjectTransfer> started(stripes.size());
    for (size_t i = 0; i < stripes.size(); i++) {
      const std::string src = dir_ + "/stripe-" + std::to_string(file_type) + "-" + std::to_string(i);
      EXPECT_TRUE(test_write_file(src, stripes[i]));
      UploadRequest q{};
      q.source_path = src.c_str();
      q.wallet_path = payer_.c_str();
      q.kaldu_id = (uint8_t)holder_node(i);
      q.file_type = file_type;
      q.object_id = e.object_id;
      q.locker_key = "E2E-LOCKER-0001";  // the send pipeline's pool locker (the nodes do not check it)
      q.preferred_chunk = 1024 * 1024;
      if (i == 1) q.endpoint = &server_.ep;
      EXPECT_EQ(transfer_start_upload(&q, &started[i]), RESULT_SUCCESS);
    }
    for (auto& s : started) {
      ObjectTransfer r{};
      EXPECT_TRUE(
          wait_for([&] { return !transfer_is_active(s.operation_id) && transfer_get(s.operation_id, &r) == 0; }, 60));
      EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
    }
    return e;
  }
  static int holder_node(size_t stripe) { return stripe == 0 ? 3 : 6; }

  std::vector<std::vector<uint8_t>> server_entries() {
    std::vector<std::vector<uint8_t>> out;
    out.push_back(telltest::node_entry(0, 0, (uint8_t)holder_node(0)));
    EndpointKeyRef ref;
    EXPECT_EQ(endpoint_key_ref(&server_.ep, 1, 0, &ref), RESULT_SUCCESS);
    TellServerEntryDecoded p{};
    p.stripe_index = ref.bytes[0];
    p.stripe_type = ref.bytes[1];
    p.server = ref.bytes[2];
    p.kind = ref.bytes[3];
    memcpy(p.identity, ref.bytes + 4, 4);
    p.byte8 = ref.bytes[8];
    p.key_id_low = ref.bytes[9];
    unsigned a, b, c, d;
    EXPECT_EQ(sscanf(content_server_address(server_.server), "%u.%u.%u.%u", &a, &b, &c, &d), 4);
    const uint8_t ipv4[4] = {(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
    std::vector<uint8_t> entry(TELL_SERVER_ENTRY_SIZE);
    EXPECT_EQ(tell_server_entry_encode(&p, ipv4, content_server_port(server_.server), entry.data()), RESULT_SUCCESS);
    out.push_back(entry);
    out.push_back(telltest::node_entry(kD, 1, (uint8_t)holder_node(kD)));
    return out;
  }

  TestnetLockerService* lockers_ = nullptr;
  BeaconService* beacons_ = nullptr;
  BeaconTellService* tells_ = nullptr;
  ObjectService* objects_ = nullptr;
  server_test::TestContentServer server_;
  std::string mail_, payer_, box_;
  EncryptionKeyCoin box_identity_{};
  receivetest::Harness side_;  // only its download callback (the facade's)
  BeaconConfig* beacon_ = nullptr;
};

TEST_P(ProductPath, UploadTellReceiveAttachmentAndPaymentWithProductInstallersOnly) {
  // A deposits 5 x 100 TK and a 10 TK coin through the deposit pipeline.
  const std::string source = dir_ + "/to-deposit";
  std::filesystem::create_directories(source);
  ASSERT_EQ(testnet_issue_coins(net, 2, 100, 5, source.c_str(), nullptr), RESULT_SUCCESS);
  ASSERT_EQ(testnet_issue_coins(net, 1, 5000, 1, source.c_str(), nullptr), RESULT_SUCCESS);
  DepositRequest dr{};
  dr.source_folder = source.c_str();
  dr.wallet = payer_.c_str();
  dr.transport = &ops;
  dr.mode = 1;
  DepositResult deposited;
  ASSERT_EQ(deposit_run(&dr, nullptr, nullptr, &deposited), RESULT_SUCCESS);
  ASSERT_EQ(deposited.bank, 6u);
  ASSERT_EQ(wallet_spendable_total(payer_.c_str()), k500Tk + k10Tk);

  // A's message: body and attachment uploaded by the transfer engine.
  receivetest::OutMessage m;
  crypto_random_fill(m.guid, 16);
  m.timestamp = (uint32_t)time(nullptr);
  m.to = {{kBoxSn, kBoxDn}};
  const auto attachment = pattern(300000, 7);
  m.attachments.push_back({"figures.bin", attachment});
  const auto body = receivetest::Harness::container(m);
  ASSERT_FALSE(body.empty());
  const ObjectManifestEntry entries[2] = {upload_object(TELL_FILE_TYPE_BODY, TELL_ENTRY_FLAG_BODY, body),
                                          upload_object(10, 0, attachment)};
  ASSERT_FALSE(HasFailure());
  EXPECT_GT(content_server_served(server_.server, OBJECT_GROUP, OBJECT_CMD_PUT_RANGE), 0u);

  // The tell (revised manifest) on B's beacons.
  telltest::WireTell t;
  memcpy(t.guid, m.guid, 16);
  t.sender_dn = 2;
  t.sender_sn = 4242;
  t.timestamp = m.timestamp;
  t.size = (uint32_t)(body.size() + attachment.size());
  t.manifest_version = TELL_MANIFEST_V1;
  t.files = 2;
  t.entry_size = TELL_LONG_ENTRY_SIZE;
  t.purpose = TELL_PURPOSE_NONE;
  t.servers = server_entries();
  for (const auto& e : entries) {
    uint8_t out[OBJECT_MANIFEST_ENTRY_SIZE];
    ASSERT_EQ(object_manifest_entry_encode(&e, out), RESULT_SUCCESS);
    t.manifest.insert(t.manifest.end(), out, out + OBJECT_MANIFEST_ENTRY_SIZE);
  }
  const auto wire = telltest::encode_tell(t);
  for (int node : {BEACON_PRIMARY_NODE, BEACON_SECONDARY_NODE})
    ASSERT_EQ(beacon_service_post(beacons_, node, kBoxDn, kBoxSn, wire.data(), wire.size()), RESULT_SUCCESS);

  // B's receive pipeline as the product starts it. The rebuilt body is read
  // back and removed at once: nothing syncs it or its folder.
  static SyncLog syncs;  // outlives any thread that may still report
  syncs.paths.clear();
  fs_test_observe_syncs(&SyncLog::note, &syncs);
  struct StopObserving {
    ~StopObserving() { fs_test_observe_syncs(nullptr, nullptr); }
  } stop_observing;
  side_.ops = ops;
  side_.identity = box_identity_;
  beacon_ = side_.make_beacon();
  ASSERT_NE(beacon_, nullptr);
  ASSERT_STREQ(beacon_->mail_wallet_path, box_identity_.wallet_path);
  ASSERT_EQ(beacon_start_threads(beacon_), RESULT_SUCCESS);
  ASSERT_TRUE(wait_for([&] { return side_.received.load() + side_.failed.load() + side_.unavailable.load() > 0; }, 60));
  ASSERT_EQ(side_.received.load(), 1) << "last code " << side_.last_code.load();
  EXPECT_FALSE(syncs.any_containing("/Reconstructed"));
  EmailRecord e{};
  ASSERT_EQ(email_get(m.guid, &e), RESULT_SUCCESS);
  EXPECT_EQ(e.folder, 0);
  email_record_free_body(&e);

  // The attachment, on demand.
  std::vector<AttachmentRecord> rows;
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows), RESULT_SUCCESS);
  ASSERT_EQ(rows.size(), 1u);
  const int64_t attachment_id = rows[0].attachment_id;
  const uint8_t file_type = rows[0].file_type;
  char message[256] = "";
  ASSERT_EQ(receive_attachment_task_manual(m.guid, file_type, &ops, box_.c_str(), &box_identity_, attachment_id,
                                           message, sizeof message),
            RESULT_SUCCESS)
      << message;
  ASSERT_EQ(mailtest::attachment_rows(m.guid, &rows), RESULT_SUCCESS);
  ASSERT_EQ(rows.size(), 1u);
  const std::string saved = rows[0].file_path;
  ASSERT_TRUE(file_io_is_file(saved.c_str())) << saved;
  // The attachment file is kept: its folder was synced.
  EXPECT_TRUE(syncs.any_containing("/Ombrix_Attachments")) << saved;
  EXPECT_EQ(test_read_file(saved), std::string(attachment.begin(), attachment.end()));

  // A pays B 500 TK; B's beacon claims it into the Default wallet once.
  const uint64_t before = wallet_spendable_total(wallet_.c_str());
  PaymentSendResult sent;
  ASSERT_EQ(ombrix_payment_send(payer_.c_str(), kBoxDn, kBoxSn, k500Tk, 7, &sent), RESULT_SUCCESS) << sent.message;
  ASSERT_EQ(sent.sent, 1);
  int32_t status = -1;
  EXPECT_TRUE(wait_for(
      [&] {
        return tell_get_payment_status(sent.payment_guid, nullptr, &status) == RESULT_SUCCESS &&
               status == TELL_PAYMENT_CLAIMED;
      },
      60));
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), before + k500Tk);
  PaymentClaimResult again;
  ASSERT_EQ(ombrix_payment_claim(wallet_.c_str(), sent.payment_guid, &again), RESULT_SUCCESS);
  EXPECT_EQ(again.already_claimed, 1);
  EXPECT_EQ(again.download_attempted, 0);
  EXPECT_EQ(wallet_spendable_total(wallet_.c_str()), before + k500Tk);
  EXPECT_EQ(side_.received.load(), 1);  // the payment tell never went to the download callback
  EXPECT_EQ(side_.failed.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SinceModes, ProductPath, ::testing::Values(BEACON_SINCE_INCLUSIVE, BEACON_SINCE_EXCLUSIVE),
                         [](const ::testing::TestParamInfo<uint8_t>& param_info) {
                           return param_info.param == BEACON_SINCE_INCLUSIVE ? "Inclusive" : "Exclusive";
                         });

}  // namespace
