#include "mail/upload_send.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coins/funding_lock.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/task_file_test_support.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/node_list.h"
#include "core/transport_slot.h"
#include "core/units.h"
#include "directory/jkx.h"
#include "directory/server_registry.h"
#include "directory/server_registry_db.h"
#include "directory/server_test_support.h"
#include "kwix/kwix_outgoing.h"
#include "mail/locker_pool.h"
#include "mail/send_progress.h"
#include "mail/upload_servers.h"
#include "mail/upload_test_support.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "testing/wait_test_support.h"

namespace {

using uploadtest::kTask;

constexpr int8_t kIdentityDn = 2;  // the fixture's Mail wallet coin
constexpr uint32_t kIdentitySn = 4242;
constexpr int kPoolLockers = 25;

// The process-wide funding of the sends here (also in a child program):
// lockers paid from the pool, every stripe set costing one fee step.
CoreResult set_up_funding() {
  const CoreResult rc = funding_lock_init();
  core_settings_test_set_locker_funding(true);
  core_settings_set(0, 1, 0, 0, 0, 0);
  return rc;
}

// A durable send of the parent `guid` paid from `wallet`, by the fixture's
// identity; the message is the caller's.
void fill_request(SendUploadRequest* q, const char* wallet, const uint8_t* guid) {
  memset(q, 0, sizeof *q);
  q->wallet_path = wallet;
  q->parent_guid = guid;
  q->task_id = kTask;
  q->durable = 1;
  q->inbox_fee_known = 1;
  q->identity_serial = kIdentitySn;
  q->identity_denomination = kIdentityDn;
}

// A send on the simulated nodes. The nodes refuse uploads without a storage
// locker, so the send pays a fee of one fee step per server from lockers
// put in the pool beforehand.
class UploadSend : public uploadtest::UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(set_up_funding(), RESULT_SUCCESS);
    for (int i = 0; i < kPoolLockers; i++) {
      char code[32];
      snprintf(code, sizeof code, "POOL%010d", i);
      ASSERT_EQ(locker_pool_insert(code, 0, 0, UNITS_FEE_STEP, LOCKER_POOL_AVAILABLE), RESULT_SUCCESS);
    }
    fill_request(&q_, wallet_.c_str(), guid_);
    set_message("Hello, this is the body of a stored message.", 0);
  }
  void TearDown() override {
    core_settings_test_set_locker_funding(false);
    core_settings_set(0, 0, 0, 0, 0, 0);
    registry_close();
    funding_lock_destroy();
    UploadFixture::TearDown();
  }
  std::string receipt_path() {
    char hex[33];
    hex_encode_lower(guid_, 16, hex);
    return dir_ + "/Wallets/Mail/Receipts/" + hex + ".json";
  }
  // The plan's node of each slot.
  std::vector<uint8_t> plan_nodes() {
    ServerEndpoint plan[25];
    int n = 0;
    EXPECT_EQ(send_plan_read_endpoints(guid_, plan, &n, nullptr), RESULT_SUCCESS);
    std::vector<uint8_t> nodes;
    for (int s = 0; s < n; s++) nodes.push_back(uint8_t(endpoint_node_index(&plan[s])));
    return nodes;
  }

  // The mail-capable nodes, in node-list order (at least `wanted`).
  std::vector<uint8_t> mail_nodes(int wanted) {
    uint8_t indexes[25];
    int count = 0;
    mail_servers_copy_indexes(indexes, &count);
    EXPECT_GE(count, wanted);
    return std::vector<uint8_t>(indexes, indexes + count);
  }
  // The registry seeded with the mail nodes, only the first `keep` of them
  // selected for uploads (fewer servers, a quicker first run).
  void keep_registry_servers(int keep) { uploadtest::keep_registry_servers(dir_, keep); }
  // The request's container: a message with `body` and `attachments`
  // attachment names.
  void set_message(const std::string& body, int attachments) {
    KwixOutgoingMessage m = mailtest::outgoing_message(guid_, "Upload", body.c_str(), kIdentityDn, kIdentitySn);
    std::vector<const char*> names(size_t(attachments), "a.bin");
    m.attachment_count = attachments;
    m.attachment_names = names.empty() ? nullptr : names.data();
    m.attachment_name_count = attachments;
    container_ = uploadtest::wire_body(m);
    ASSERT_FALSE(container_.empty());
    q_.email_data = container_.data();
    q_.email_length = container_.size();
  }
  // Plans the first three of `wanted` mail nodes and `server`.
  void preplan_first_three(int wanted, const ServerEndpoint* server = nullptr) {
    const std::vector<uint8_t> mail = mail_nodes(wanted);
    if (HasFailure()) return;
    preplan({mail[0], mail[1], mail[2]}, server);
  }
  // Records a plan of the given nodes before the first run, as an earlier
  // run of the send would have (file sizes from the request).
  void preplan(const std::vector<uint8_t>& nodes, const ServerEndpoint* server = nullptr) {
    preplan(nodes, server ? std::vector<ServerEndpoint>{*server} : std::vector<ServerEndpoint>{});
  }
  void preplan(const std::vector<uint8_t>& nodes, const std::vector<ServerEndpoint>& servers) {
    ServerEndpoint plan[25];
    for (size_t s = 0; s < nodes.size(); s++) {
      NodeEndpoint node;
      ASSERT_EQ(transport_node_get_endpoint(nodes[s], &node), RESULT_SUCCESS);
      ASSERT_EQ(endpoint_init_node(&plan[s], nodes[s], node.host, node.port), RESULT_SUCCESS);
    }
    const size_t n = nodes.size() + servers.size();
    for (size_t i = 0; i < servers.size(); i++) plan[nodes.size() + i] = servers[i];
    const uint8_t *meta = nullptr, *body = nullptr;
    size_t meta_len = 0, body_len = 0;
    ASSERT_EQ(kwix_document_split(q_.email_data, q_.email_length, &meta, &meta_len, &body, &body_len), RESULT_SUCCESS);
    std::vector<uint64_t> sizes = {meta_len, body_len};
    for (uint32_t i = 0; i < q_.attachment_count; i++) {
      uint64_t size = 0;
      ASSERT_TRUE(fs_file_size(q_.attachment_paths[i], &size));
      sizes.push_back(size);
    }
    std::vector<uint64_t> fees(n, UNITS_FEE_STEP);
    uint64_t inbox = 0;
    ASSERT_EQ(send_plan_record_endpoints(guid_, plan, int(n), uint8_t(kIdentityDn), kIdentitySn, sizes.data(),
                                         int(sizes.size()), fees.data(), &inbox),
              RESULT_SUCCESS);
  }

  std::vector<uint8_t> container_;
  SendUploadRequest q_;
  std::unique_ptr<UploadResult> res_ = std::make_unique<UploadResult>();
};

TEST(UploadSendPieces, SplitFindsTheMetaPartAndRefusesBrokenContainers) {
  uint8_t guid[16] = {1, 2, 3};
  KwixOutgoingMessage m{};
  m.guid = guid;
  m.subject = "S";
  m.body = "Body text";
  uint8_t* bytes = nullptr;
  size_t length = 0;
  ASSERT_EQ(kwix_encode_wire_body(&m, &bytes, &length), RESULT_SUCCESS);
  const uint8_t *meta = nullptr, *body = nullptr;
  size_t meta_len = 0, body_len = 0;
  ASSERT_EQ(kwix_document_split(bytes, length, &meta, &meta_len, &body, &body_len), RESULT_SUCCESS);
  EXPECT_EQ(meta, bytes);
  EXPECT_EQ(body[0], 0x1C);
  EXPECT_EQ(meta_len + body_len, length);
  EXPECT_EQ(kwix_document_split(bytes, meta_len, &meta, &meta_len, &body, &body_len), RESULT_INVALID_PARAM);
  bytes[0] = 0xFF;  // more pairs than the container holds
  EXPECT_EQ(kwix_document_split(bytes, length, &meta, &meta_len, &body, &body_len), RESULT_INVALID_PARAM);
  free(bytes);
}

TEST(UploadSendPieces, PlanAddressesMustBeNumericIpv4) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"127.4.17.3", true}, {"255.255.255.255", true}, {"256.1.1.1", false},
               {"1.2.3", false},     {"1.2.3.4x", false},       {"+1.2.3.4", false},
               {" 1.2.3.4", false},  {"mail.example", false},   {"1.2.3.4.5", false},
               {"", false}};
  for (const auto& c : cases) {
    ServerEndpoint e;
    endpoint_clear(&e);
    snprintf(e.host, sizeof e.host, "%s", c.text);
    EXPECT_EQ(upload_endpoint_ipv4(&e, nullptr), c.ok) << c.text;
  }
  ServerEndpoint e;
  endpoint_clear(&e);
  snprintf(e.host, sizeof e.host, "name.invalid");
  snprintf(e.literal, sizeof e.literal, "10.1.2.3");  // the resolved address wins
  uint8_t quad[4] = {};
  ASSERT_TRUE(upload_endpoint_ipv4(&e, quad));
  EXPECT_EQ(quad[0], 10);
  EXPECT_EQ(quad[3], 3);
}

TEST(UploadSendPieces, ManifestEntryLayout) {
  uint8_t e[16];
  manifest_entry_encode(e, 0, 0x0102030405060708ull, 0xA1B2C3D4u);
  const uint8_t expected[16] = {0, 4, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xA1, 0xB2, 0xC3, 0xD4};
  EXPECT_EQ(memcmp(e, expected, 16), 0);
  const struct { uint8_t type, kind; } kinds[] = {{0, 4}, {1, 1}, {2, 0}, {9, 0}, {10, 2}, {255, 2}};
  for (const auto& k : kinds) {
    manifest_entry_encode(e, k.type, 1, 0);
    EXPECT_EQ(e[1], k.kind) << int(k.type);
  }
}

TEST(UploadSendPieces, ReceiptTakesTheUploadFacts) {
  auto res = std::make_unique<UploadResult>();
  memset(res.get(), 0, sizeof *res);
  res->sender_serial = 4242;
  res->sender_denomination = 2;
  res->tell_server_count = 3;
  res->stripes_missed = 1;
  res->total_bytes = 5000;
  res->manifest_version = 1;
  res->manifest_entry_size = 16;
  res->manifest_length = 32;
  res->manifest_flags = 3;
  res->file_count = 2;
  res->manifest[0] = 0xEE;
  res->has_inbox_locker = 1;
  snprintf(res->inbox_locker_code, sizeof res->inbox_locker_code, "INBOXLOCKER12345");
  auto rc = std::make_unique<SendReceipt>();
  memset(rc.get(), 0, sizeof *rc);
  send_receipt_fill_upload(rc.get(), res.get(), true);
  EXPECT_STREQ(rc->upload_status, "success");
  EXPECT_EQ(rc->servers_total, 4);
  EXPECT_EQ(rc->manifest_short[0], 0xEE);
  EXPECT_EQ(rc->total_group_size, 5000u);
  EXPECT_STREQ(rc->inbox_fee_locker, "INBOXLOCKER1234");  // the first 15 characters
  EXPECT_GT(rc->upload_finished_at, 0);
}

TEST_F(UploadSend, MessageWithoutAttachmentsIsStoredAndRebuilds) {
  keep_registry_servers(4);
  if (HasFatalFailure()) return;
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  const std::vector<uint8_t> nodes = plan_nodes();
  const int n = int(nodes.size());
  ASSERT_EQ(n, 4);  // every selected server, d = n - 1
  EXPECT_EQ(res_->file_count, 2);
  EXPECT_GE(res_->tell_server_count, n - 1);
  EXPECT_EQ(res_->total_bytes, container_.size());
  EXPECT_EQ(res_->has_sender, 1);
  EXPECT_EQ(res_->sender_serial, kIdentitySn);
  // Staged as ObjectTransfers/<GUID>/prep-<hex>/f000-s00.bin and so on.
  EXPECT_EQ(staging_folders(), 2);
  // Both parts rebuild byte for byte from the nodes, also without a data stripe.
  const uint8_t *meta = nullptr, *body = nullptr;
  size_t meta_len = 0, body_len = 0;
  ASSERT_EQ(kwix_document_split(container_.data(), container_.size(), &meta, &meta_len, &body, &body_len),
            RESULT_SUCCESS);
  EXPECT_EQ(rebuild_from_nodes(nodes.data(), n, 0, meta_len, 0), std::vector<uint8_t>(meta, meta + meta_len));
  EXPECT_EQ(rebuild_from_nodes(nodes.data(), n, 1, body_len, n - 1), std::vector<uint8_t>(body, body + body_len));
  // The revised manifest names both parts by the send GUID with their SHA-256,
  // which a recipient checks before it keeps anything.
  EXPECT_EQ(res_->manifest_entry_size, OBJECT_MANIFEST_ENTRY_SIZE);
  EXPECT_EQ(res_->manifest_length, 2 * OBJECT_MANIFEST_ENTRY_SIZE);
  const std::vector<uint8_t> parts[2] = {{meta, meta + meta_len}, {body, body + body_len}};
  for (int f = 0; f < 2; f++) {
    ObjectManifestEntry entry;
    ASSERT_EQ(object_manifest_entry_decode(res_->manifest + f * OBJECT_MANIFEST_ENTRY_SIZE, &entry), RESULT_SUCCESS);
    EXPECT_EQ(entry.file_type, f);
    EXPECT_EQ(entry.flags, f == 0 ? 4 : 1);  // the meta part, the body part
    EXPECT_EQ(memcmp(entry.object_id, res_->file_guid, 16), 0);
    EXPECT_EQ(entry.generation, 1u);
    EXPECT_EQ(entry.size_bytes, parts[f].size());
    uint8_t digest[32];
    ASSERT_EQ(sha256(parts[f].data(), parts[f].size(), digest), RESULT_SUCCESS);
    EXPECT_EQ(memcmp(entry.object_hash, digest, 32), 0);
  }
  // The receipt lists every stripe of both files.
  std::string receipt;
  ASSERT_EQ(file_io_read_file(receipt_path().c_str(), &receipt, 4 << 20), RESULT_SUCCESS);
  EXPECT_NE(receipt.find("\"role\":\"meta\""), std::string::npos);
  EXPECT_NE(receipt.find("\"role\":\"body\""), std::string::npos);
  EXPECT_NE(receipt.find("\"status\":\"success\""), std::string::npos);
  EXPECT_NE(receipt.find("\"stripe_type\":\"parity\""), std::string::npos);
}

// The product's send: with locker funding off the queue stores no fee flag
// (inbox_fee_known 0), so every fee is 0 and no locker is taken; the nodes
// store it all the same.
TEST_F(UploadSend, WithLockerFundingOffTheSendTakesNoLockerAndIsStored) {
  core_settings_test_set_locker_funding(false);
  q_.inbox_fee_known = 0;
  keep_registry_servers(3);
  if (HasFatalFailure()) return;
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_AVAILABLE), kPoolLockers);
  const std::vector<uint8_t> nodes = plan_nodes();
  ASSERT_EQ(nodes.size(), 3u);
  const uint8_t *meta = nullptr, *body = nullptr;
  size_t meta_len = 0, body_len = 0;
  ASSERT_EQ(kwix_document_split(container_.data(), container_.size(), &meta, &meta_len, &body, &body_len),
            RESULT_SUCCESS);
  EXPECT_EQ(rebuild_from_nodes(nodes.data(), 3, 1, body_len, 0), std::vector<uint8_t>(body, body + body_len));
}

TEST_F(UploadSend, AnotherStoredIdentityFailsBeforeAnyLockerIsTaken) {
  q_.identity_serial = kIdentitySn + 1;
  EXPECT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_KEY_UNCONFIRMED);
  EXPECT_STREQ(res_->error_text, "Original parent sender identity is unavailable");
  EXPECT_EQ(locker_pool_count(0, LOCKER_POOL_AVAILABLE), kPoolLockers);
  EXPECT_EQ(put_ranges_total(), 0u);
}

TEST_F(UploadSend, WithoutARegisteredMailWalletItSucceedsWithoutAReceipt) {
  preplan_first_three(3);
  if (HasFailure()) return;
  ASSERT_EQ(wallet_registry_remove((dir_ + "/Wallets/Mail").c_str()), RESULT_SUCCESS);
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  EXPECT_FALSE(file_io_exists(receipt_path().c_str()));
}

TEST_F(UploadSend, RefusesBadRequestsWithTheirTexts) {
  SendUploadRequest q = q_;
  q.email_data = nullptr;
  EXPECT_EQ(upload_send_run(&q, &ops_, res_.get()), RESULT_INVALID_PARAM);
  EXPECT_STREQ(res_->error_text, "Missing required fields: email_file or email_data");
  q = q_;
  q.wallet_path = "";
  EXPECT_EQ(upload_send_run(&q, &ops_, res_.get()), RESULT_INVALID_PARAM);
  EXPECT_STREQ(res_->error_text, "Missing required field: wallet_path");
  q = q_;
  q.attachment_count = 245;
  std::vector<const char*> paths(245, "x");
  q.attachment_paths = paths.data();
  EXPECT_EQ(upload_send_run(&q, &ops_, res_.get()), RESULT_INVALID_PARAM);
  EXPECT_STREQ(res_->error_text, "Too many attachments: maximum is 244");
  q = q_;
  q.attachment_count = 1;
  const char* missing[] = {"/nonexistent/file.bin"};
  q.attachment_paths = missing;
  EXPECT_EQ(upload_send_run(&q, &ops_, res_.get()), RESULT_FILE_ERROR);
  EXPECT_STREQ(res_->error_text, "File not found or not readable: /nonexistent/file.bin");
  EXPECT_EQ(upload_send_run(&q_, nullptr, res_.get()), RESULT_INVALID_PARAM);
}

// The meta part fits every node; the body's stripes are too large for one
// node of the plan, so the body and every later file stay on the others.
TEST_F(UploadSend, AFileStoredOnDOfNServersNarrowsTheRestAndTheTellList) {
  const std::vector<uint8_t> mail = mail_nodes(4);
  if (HasFailure()) return;
  const int small_node = mail[1];
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.max_object_bytes = 64;  // meta stripes are a few bytes, body stripes hundreds
  ASSERT_EQ(object_service_set_knobs(svc_, small_node, &k), RESULT_SUCCESS);

  set_message(std::string(6000, 'b'), 1);
  const std::string attachment = file("a.bin");
  ASSERT_TRUE(test_write_file(attachment, engine_test::pattern(3000, 5)));
  const char* paths[] = {attachment.c_str()};
  q_.attachment_paths = paths;
  q_.attachment_count = 1;
  preplan({mail[0], mail[1], mail[2], mail[3]});
  if (HasFatalFailure()) return;

  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  const std::vector<uint8_t> nodes = plan_nodes();
  ASSERT_EQ(nodes.size(), 4u);
  const int n = int(nodes.size());
  int excluded = -1;
  for (int s = 0; s < n; s++)
    if (nodes[s] == small_node) excluded = s;
  ASSERT_GE(excluded, 0);
  EXPECT_EQ(res_->tell_server_count, n - 1);
  for (int i = 0; i < res_->tell_server_count; i++) EXPECT_NE(res_->tell_servers[i].bytes[0], excluded);
  // The attachment (file type 10) never went to the excluded node.
  ObjectTransfer* list = nullptr;
  size_t listed = 0;
  ASSERT_EQ(transfer_store_list_by_parent(kTask, &list, &listed), RESULT_SUCCESS);
  int attachment_uploads = 0;
  for (size_t i = 0; i < listed; i++)
    if (list[i].file_type == 10) {
      attachment_uploads++;
      EXPECT_NE(list[i].kaldu_id, small_node);
      EXPECT_FALSE(list[i].has_endpoint && endpoint_node_index(&list[i].endpoint) == small_node);
    }
  transfer_store_free_list(list);
  EXPECT_EQ(attachment_uploads, n - 1);
  // The meta stripe it did store is outside the common set.
  std::string receipt;
  ASSERT_EQ(file_io_read_file(receipt_path().c_str(), &receipt, 4 << 20), RESULT_SUCCESS);
  EXPECT_NE(receipt.find("Excluded from the common Tell server set"), std::string::npos);
  EXPECT_NE(receipt.find("\"role\":\"attachment\""), std::string::npos);
}

// Uploads of the send's part `file_type` (to `node` only, when given).
int count_type(uint8_t file_type, int node = -1) {
  ObjectTransfer* list = nullptr;
  size_t listed = 0;
  if (transfer_store_list_by_parent(kTask, &list, &listed) != RESULT_SUCCESS) return -1;
  int count = 0;
  for (size_t i = 0; i < listed; i++)
    if (list[i].file_type == file_type && (node < 0 || list[i].kaldu_id == node)) count++;
  transfer_store_free_list(list);
  return count;
}

// The sending process of KilledUpload: the send of the parent args[2] (GUID
// in hex) with the message in the file args[3], run until it is killed.
TEST_CHILD(KilledUploadSend) {
  uploadtest::MailChild child;
  if (!child.attach(args) || args.size() < 4) return uploadtest::kChildSetUpFailed;
  if (set_up_funding() != RESULT_SUCCESS) return uploadtest::kChildSetUpFailed;
  const std::string wallet = child.dir() + "/wallet", bytes = test_read_file(args[3]);
  uint8_t guid[16];
  hex_decode(args[2].c_str(), guid, 16);
  SendUploadRequest q;
  fill_request(&q, wallet.c_str(), guid);
  q.email_data = reinterpret_cast<const uint8_t*>(bytes.data());
  q.email_length = bytes.size();
  auto res = std::make_unique<UploadResult>();
  const CoreResult rc = upload_send_run(&q, child.ops(), res.get());
  printf("the send ran to its end before its kill: result %d (%s)\n", int(rc), res->error_text);
  return 0;
}

// The uploading process is killed while the body's stripes travel; the next
// run stages nothing again and starts no upload for the stored meta part.
// A send whose uploading process was SIGKILLed once the meta part was
// stored on every node and the body staged, but before the body was stored.
class KilledUpload : public UploadSend {
 protected:
  void kill_mid_file() {
    const std::vector<uint8_t> mail = mail_nodes(4);
    if (HasFailure()) return;
    nodes_ = {mail[0], mail[1], mail[2], mail[3]};
    set_message(std::string(20000, 'r'), 0);
    preplan(nodes_);
    if (HasFatalFailure()) return;
    for (uint8_t node : nodes_) set_node(node, 150, false);  // slow enough to be caught mid-file

    const std::string container = dir_ + "/files/container.bin";
    ASSERT_TRUE(test_write_file(container, container_));
    char guid[33];
    hex_encode_lower(guid_, 16, guid);
    const pid_t pid = start_child("KilledUploadSend", {guid, container});
    ASSERT_GT(pid, 0);
    bool meta_stored = false;
    for (int i = 0; i < 600 && !meta_stored; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      meta_stored = staging_folders() == 2;
      for (uint8_t node : nodes_) {
        ObjectServiceObject o;
        memset(&o, 0, sizeof o);
        meta_stored = meta_stored && object_service_object(svc_, node, guid_, 0, &o) == RESULT_SUCCESS && o.found;
      }
    }
    const int rc = test_program_kill(pid);
    ASSERT_TRUE(meta_stored) << "the meta part stored on every node and the body staged, within 30 s; the child: "
                             << test_child_result_text(rc, 0) << "\n"
                             << child_printed("KilledUploadSend");
    ASSERT_EQ(rc, 128 + SIGKILL) << "the sending child ended before its kill: " << test_child_result_text(rc, 0)
                                 << "\n"
                                 << child_printed("KilledUploadSend");
    ObjectServiceObject body_object;
    memset(&body_object, 0, sizeof body_object);
    object_service_object(svc_, nodes_[3], guid_, 1, &body_object);
    EXPECT_FALSE(body_object.found);  // killed before the body was stored

    reopen_mail();
  }
  // The rerun with the nodes up: nothing sent again for the stored part, the
  // body's uploads adopted, nothing staged again, the body on the nodes. A
  // slot whose part the run left to finish in the background (its tail ran
  // out on a busy machine) may carry no body: the body is rebuilt without it.
  void expect_finished_once(int meta_uploads) {
    for (uint8_t node : nodes_) set_node(node, 0, false);
    ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
    EXPECT_EQ(count_type(0), meta_uploads);  // nothing sent again for the stored part
    int without_body = 0;
    for (int s = 0; s < 4; s++) {
      const int uploads = count_type(1, nodes_[s]);
      EXPECT_LE(uploads, 1) << "the body's upload to node " << int(nodes_[s]) << " started twice";
      if (uploads == 0) without_body = s;
    }
    EXPECT_GE(count_type(1), 3);      // stored on d servers at least
    EXPECT_EQ(staging_folders(), 2);  // nothing staged again
    const uint8_t *meta = nullptr, *body_part = nullptr;
    size_t meta_len = 0, body_len = 0;
    ASSERT_EQ(kwix_document_split(container_.data(), container_.size(), &meta, &meta_len, &body_part, &body_len),
              RESULT_SUCCESS);
    EXPECT_EQ(rebuild_from_nodes(nodes_.data(), 4, 1, body_len, without_body),
              std::vector<uint8_t>(body_part, body_part + body_len));
  }
  std::vector<uint8_t> nodes_;
};

TEST_F(KilledUpload, RunAfterAKillMidFileResumesWithoutRestagingOrResending) {
  kill_mid_file();
  if (HasFatalFailure()) return;
  const int meta_uploads = count_type(0);
  EXPECT_EQ(meta_uploads, 4);
  expect_finished_once(meta_uploads);
}

// The offline twin: the first rerun finds every node down and fails without
// losing the staged stripes or the stored part; with the nodes back the next
// run asks them again (the down pass left every upload failed past its
// fourth retry, which is no refusal) and finishes exactly as above. That run
// is a later attempt in the same process, as the send queue makes one
// minutes later: by then the workers' own retries have run out.
TEST_F(KilledUpload, RunWithTheNodesDownKeepsEverythingForTheNextRun) {
  kill_mid_file();
  if (HasFatalFailure()) return;
  const int meta_uploads = count_type(0);
  for (uint8_t node : nodes_) set_node(node, 0, true);
  EXPECT_NE(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS);
  EXPECT_EQ(res_->undeliverable, 0) << res_->error_text;
  EXPECT_EQ(staging_folders(), 2);
  for (uint8_t node : nodes_) {
    ObjectServiceObject o;
    memset(&o, 0, sizeof o);
    EXPECT_EQ(object_service_object(svc_, node, guid_, 0, &o), RESULT_SUCCESS);
    EXPECT_TRUE(o.found) << int(node);
  }
  wait_no_transfer_worker();  // the nodes still down
  if (HasFatalFailure()) return;
  expect_finished_once(meta_uploads);
}

// A content-server double whose keys the nodes do not know: the key
// exchange answers "secret not found", so its uploads end with
// RESULT_KEYS_UNREGISTERED.
class UnregisteredServer : public UploadSend {
 protected:
  void SetUp() override {
    UploadSend::SetUp();
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);
    jkx_unregistered_clear();
    core_settings_set_allow_private_content_servers(true);  // the double listens on loopback
    ASSERT_EQ(jkx_service_start(net_, &jkx_), RESULT_SUCCESS);
    start_double(0x5151, &server_, &ep_);
    if (HasFatalFailure()) return;
    // Sessions are keyed by the Default wallet's coins; keep the others registered.
    server_test::register_key_wallet(net_, dir_);
    if (HasFatalFailure()) return;
    ASSERT_EQ(wallet_registry_add((dir_ + "/Wallets/Mail").c_str(), 0), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(wallet_.c_str(), 0), RESULT_SUCCESS);
  }
  // A content-server double of the made-up coin `serial`, attached to the
  // object service, and its endpoint.
  void start_double(uint32_t serial, ContentServerDouble** server, ServerEndpoint* ep) {
    const CoinRecord coin = testnet_made_up_coin(3, serial, 0x33);
    ASSERT_EQ(testnet_register_coin(net_, coin.denomination, coin.serial_number, coin.an), RESULT_SUCCESS);
    ContentServerOptions so;
    ASSERT_EQ(content_server_options_for_coin(&so, testnet_address(net_), coin.denomination, coin.serial_number, 2),
              RESULT_SUCCESS);
    so.node_id = 7;
    ASSERT_EQ(content_server_start(&so, server), RESULT_SUCCESS);
    ASSERT_EQ(object_service_attach(svc_, *server), RESULT_SUCCESS);
    endpoint_clear(ep);
    ep->kind = ENDPOINT_KIND_SERVER;
    ep->profile = ENDPOINT_PROFILE_SERVER;
    ep->source = ENDPOINT_SOURCE_USER;
    ep->node_index = ENDPOINT_NO_NODE;
    ASSERT_EQ(endpoint_set_identity(ep, uint8_t(coin.denomination), coin.serial_number), RESULT_SUCCESS);
    snprintf(ep->host, sizeof ep->host, "%s", content_server_address(*server));
    snprintf(ep->literal, sizeof ep->literal, "%s", content_server_address(*server));
    ep->port = content_server_port(*server);
    ep->key_id = 2;
    ep->node_id = 7;
  }
  void TearDown() override {
    transfer_manager_shutdown();
    if (server_) content_server_stop(server_);
    if (second_) content_server_stop(second_);
    core_settings_set_allow_private_content_servers(false);
    core_set_transport(nullptr);
    jkx_unregistered_clear();
    UploadSend::TearDown();
    if (jkx_) jkx_service_stop(jkx_);
  }
  // The uploads to the double, once they ended for want of keys.
  std::vector<std::vector<uint8_t>> settle_server_uploads() {
    ObjectTransfer* list = nullptr;
    size_t listed = 0;
    std::vector<std::vector<uint8_t>> ids;
    EXPECT_EQ(transfer_store_list_by_parent(kTask, &list, &listed), RESULT_SUCCESS);
    for (size_t i = 0; i < listed; i++)
      if (list[i].has_endpoint && list[i].endpoint.kind == ENDPOINT_KIND_SERVER)
        ids.emplace_back(list[i].operation_id, list[i].operation_id + 16);
    transfer_store_free_list(list);
    EXPECT_FALSE(ids.empty());
    // Not running is not yet ended: an upload may still wait for a worker
    // while the nodes' uploads hold them.
    for (const auto& id : ids) {
      ObjectTransfer r = engine_test::wait_settled(id.data());
      for (int waited = 0; waited < 120000 && r.state != TRANSFER_STATE_FAILED; waited += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        r = engine_test::wait_settled(id.data());
      }
      EXPECT_EQ(r.last_result, RESULT_KEYS_UNREGISTERED) << r.error_message;
    }
    return ids;
  }

  void expect_next_run_relocates();

  JkxService* jkx_ = nullptr;
  ContentServerDouble* server_ = nullptr;
  ContentServerDouble* second_ = nullptr;
  ServerEndpoint ep_{};
};

// The first run stores every file on d = 3 nodes while the double refuses for
// want of keys; the next run moves the double's slot to a node of the
// registry and retires the refused uploads.
void UnregisteredServer::expect_next_run_relocates() {
  preplan_first_three(5, &ep_);
  if (HasFailure()) return;

  // First run: d = 3 nodes store every file; the double refuses for want of keys.
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  EXPECT_EQ(res_->tell_server_count, 3);
  const std::vector<std::vector<uint8_t>> old_ops = settle_server_uploads();
  if (HasFatalFailure()) return;
  uint8_t* revision = nullptr;
  size_t revision_length = 0;
  EXPECT_EQ(parent_checkpoint_read(guid_, SEND_REVISION_FIRST_SLOT, &revision, &revision_length), RESULT_NOT_FOUND);

  // Next run: the slot gets a node of the registry instead.
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  ASSERT_EQ(parent_checkpoint_read(guid_, SEND_REVISION_FIRST_SLOT, &revision, &revision_length), RESULT_SUCCESS);
  free(revision);
  const std::vector<uint8_t> nodes = plan_nodes();
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_NE(nodes[3], 255);  // a node now
  for (const auto& id : old_ops) {
    ObjectTransfer r;
    ASSERT_EQ(transfer_get(id.data(), &r), RESULT_SUCCESS);
    EXPECT_EQ(r.state, TRANSFER_STATE_CANCELLED);
    EXPECT_STREQ(r.error_message, "Retired for parent relocation");
  }
  // The three nodes already hold every file, so the run may tell before the
  // moved slot's uploads commit (they go on in the background); they commit.
  EXPECT_GE(res_->tell_server_count, 3);
  ObjectTransfer* list = nullptr;
  size_t listed = 0;
  ASSERT_EQ(transfer_store_list_by_parent(kTask, &list, &listed), RESULT_SUCCESS);
  int moved = 0;
  for (size_t i = 0; i < listed; i++) {
    const int node = list[i].has_endpoint ? endpoint_node_index(&list[i].endpoint) : list[i].kaldu_id;
    if (node != nodes[3]) continue;
    moved++;
    const ObjectTransfer r = engine_test::wait_settled(list[i].operation_id);
    EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
  }
  transfer_store_free_list(list);
  EXPECT_EQ(moved, 2);  // meta and body
}

TEST_F(UnregisteredServer, NextRunRelocatesTheSlotAndRetiresItsUpload) { expect_next_run_relocates(); }

// As the product runs, without locker funding: the empty key the uploads
// carry paid nothing, so the slot still moves rather than the send ending
// undeliverable.
TEST_F(UnregisteredServer, WithFundingOffTheNextRunStillRelocatesTheSlot) {
  core_settings_test_set_locker_funding(false);
  expect_next_run_relocates();
}

// Refusals are definite: with two of three servers refusing for want of
// keys and no other server to move to, the run that heard them ends with the
// send undeliverable, and the next run finds it so before it asks anyone.
TEST_F(UnregisteredServer, TwoRefusingServersOfThreeMakeTheNextRunUndeliverable) {
  const std::vector<uint8_t> mail = mail_nodes(1);
  if (HasFailure()) return;
  keep_registry_servers(1);  // the plan's node: nothing to move a slot to
  if (HasFatalFailure()) return;
  ServerEndpoint second{};
  start_double(0x6161, &second_, &second);
  if (HasFatalFailure()) return;
  preplan({mail[0]}, std::vector<ServerEndpoint>{ep_, second});
  if (HasFatalFailure()) return;

  EXPECT_NE(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS);
  settle_server_uploads();
  if (HasFatalFailure()) return;
  if (!res_->undeliverable) {
    // The refusals came after the run stopped watching: the run that
    // follows hears them at once.
    EXPECT_NE(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS);
  }
  EXPECT_EQ(res_->undeliverable, 1) << res_->error_text;
  EXPECT_NE(strstr(res_->error_text, "Could not deliver: 2 of 3 storage servers are unavailable ("), nullptr)
      << res_->error_text;

  EXPECT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_ERROR);
  EXPECT_EQ(res_->undeliverable, 1);
  EXPECT_NE(strstr(res_->error_text, "Could not deliver: 2 of 3 storage servers are unavailable ("), nullptr)
      << res_->error_text;
  EXPECT_NE(strstr(res_->error_text, " not registered, "), nullptr) << res_->error_text;
}

// Once the recipients were told, a later run keeps the plan as it is and
// defers instead of moving the unregistered server's slot.
TEST_F(UnregisteredServer, AToldSendNeverChangesItsPlan) {
  preplan_first_three(5, &ep_);
  if (HasFailure()) return;
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  settle_server_uploads();  // without the sent intent the next run would now move the slot
  char hex[33];
  hex_encode_upper(guid_, 16, hex);
  const std::string sql = std::string(
                              "INSERT INTO ombrix_sent_intents (guid, subject, recipients, preview, body, "
                              "timestamp, recipient_count) VALUES (x'") +
                          hex + "', 's', 'r', 'p', 'b', 1, 1)";
  ASSERT_EQ(sqlite3_exec(ombrix_db_handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_BUSY);
  EXPECT_STREQ(res_->error_text, "Placement recovery deferred (16)");
  uint8_t* revision = nullptr;
  size_t revision_length = 0;
  EXPECT_EQ(parent_checkpoint_read(guid_, SEND_REVISION_FIRST_SLOT, &revision, &revision_length), RESULT_NOT_FOUND);
  EXPECT_EQ(plan_nodes().back(), 255);  // still the content server
}

// A node of the plan answers every request with status 17: the file is stored
// on the others, and its upload there, which the send no longer needs, ends
// with its task instead of staying paused under a running task.
TEST_F(UploadSend, AnUploadTheSendNoLongerNeedsIsEndedWithItsTask) {
  const std::vector<uint8_t> mail = mail_nodes(4);
  if (HasFailure()) return;
  const int refusing = mail[1];
  preplan({mail[0], mail[1], mail[2], mail[3]});
  if (HasFatalFailure()) return;
  TestnetNodeKnobs k = plain_knobs();
  k.status_override = 17;
  ASSERT_EQ(testnet_set_knobs(net_, refusing, &k), RESULT_SUCCESS);

  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  EXPECT_EQ(res_->tell_server_count, 3);
  ObjectTransfer* list = nullptr;
  size_t listed = 0;
  ASSERT_EQ(transfer_store_list_by_parent(kTask, &list, &listed), RESULT_SUCCESS);
  int refused = 0;
  for (size_t i = 0; i < listed; i++) {
    const ObjectTransfer r = engine_test::wait_settled(list[i].operation_id);
    if (r.kaldu_id != refusing) {
      EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << int(r.kaldu_id) << ": " << r.error_message;
      continue;
    }
    refused++;
    EXPECT_EQ(r.state, TRANSFER_STATE_CANCELLED) << r.error_message;
    TestTaskState task;
    ASSERT_TRUE(r.task_id[0] && test_task_read(r.task_id, &task));
    EXPECT_NE(task.status, "running") << task.message;
  }
  transfer_store_free_list(list);
  EXPECT_GT(refused, 0);
}

// A node of the plan is away when the send is stored: its upload waits to try
// again. That is the stripe the send leaves to finish, not one to cancel:
// once the node is back it is stored.
TEST_F(UploadSend, AnUploadWaitingToTryAgainWhenTheSendIsStoredIsStoredOnceItsServerIsBack) {
  const std::vector<uint8_t> mail = mail_nodes(4);
  if (HasFailure()) return;
  const int away = mail[1];
  preplan({mail[0], mail[1], mail[2], mail[3]});
  if (HasFatalFailure()) return;
  TestnetNodeKnobs k = plain_knobs();
  k.down = 1;
  ASSERT_EQ(testnet_set_knobs(net_, away, &k), RESULT_SUCCESS);
  transfer_manager_test_hold_retries(true);
  struct LiftHold {
    ~LiftHold() { transfer_manager_test_hold_retries(false); }
  } lift;

  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  EXPECT_EQ(res_->tell_server_count, 3);
  ObjectTransfer* list = nullptr;
  size_t listed = 0;
  ASSERT_EQ(transfer_store_list_by_parent(kTask, &list, &listed), RESULT_SUCCESS);
  std::vector<std::vector<uint8_t>> waiting;
  for (size_t i = 0; i < listed; i++)
    if (list[i].kaldu_id == away) waiting.emplace_back(list[i].operation_id, list[i].operation_id + 16);
  transfer_store_free_list(list);
  ASSERT_FALSE(waiting.empty());
  ASSERT_TRUE(test_wait_until([&] { return transfer_manager_test_retries_held() == int(waiting.size()); },
                              test_load_scaled_ms(10000)))
      << "the uploads to the away node waiting to try again: " << transfer_manager_test_retries_held();

  k.down = 0;
  ASSERT_EQ(testnet_set_knobs(net_, away, &k), RESULT_SUCCESS);
  transfer_manager_test_hold_retries(false);
  for (const auto& id : waiting) {
    const ObjectTransfer r = engine_test::wait_settled(id.data());
    EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
  }
}

// A send retried once the nodes' upload sessions ended: its stored stripes
// keep the nodes' expiry (commit time plus the accepted retention, not the
// session limit), so the retry sends nothing again.
TEST_F(UploadSend, ARetryAfterTheUploadSessionsEndedSendsNothingAgain) {
  constexpr uint32_t kSessionS = 2;
  constexpr uint64_t kRetentionS = 7 * 86400;
  const std::vector<uint8_t> mail = mail_nodes(3);
  if (HasFailure()) return;
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.upload_ttl_s = kSessionS;
  k.retention_s = kRetentionS;
  for (uint8_t node : mail) ASSERT_EQ(object_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  preplan_first_three(3);
  if (HasFailure()) return;

  const uint64_t before = uint64_t(transfer_now());
  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  const uint64_t after = uint64_t(transfer_now());
  const uint32_t ranges = put_ranges_total();
  while (uint64_t(transfer_now()) <= after + kSessionS) std::this_thread::sleep_for(std::chrono::milliseconds(100));

  ASSERT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_SUCCESS) << res_->error_text;
  EXPECT_EQ(put_ranges_total(), ranges);
  ObjectTransfer* list = nullptr;
  size_t listed = 0;
  ASSERT_EQ(transfer_store_list_by_parent(kTask, &list, &listed), RESULT_SUCCESS);
  EXPECT_EQ(listed, 6u);  // meta and body on three nodes, each uploaded once
  for (size_t i = 0; i < listed; i++) {
    EXPECT_EQ(list[i].state, TRANSFER_STATE_COMPLETED) << list[i].error_message;
    EXPECT_GT(list[i].accepted_retention, kSessionS);
    EXPECT_GE(list[i].expires_at, before + list[i].accepted_retention);
    EXPECT_LE(list[i].expires_at, after + list[i].accepted_retention);
  }
  transfer_store_free_list(list);
}

// Server deletion needs the receipt, so a receipt that cannot be saved fails
// the run (which a retry resumes without sending anything again).
TEST_F(UploadSend, AReceiptThatCannotBeSavedFailsTheRun) {
  preplan_first_three(3);
  if (HasFailure()) return;
  const std::string in_the_way = dir_ + "/Wallets/Mail/Receipts";  // a file where the folder would go
  test_remove_tree(in_the_way);
  ASSERT_EQ(file_io_write_file(in_the_way.c_str(), "x", 1), RESULT_SUCCESS);
  EXPECT_EQ(upload_send_run(&q_, &ops_, res_.get()), RESULT_FILE_ERROR);
  EXPECT_STREQ(res_->error_text, "Upload reached the servers, but its success receipt could not be persisted");
}

}  // namespace
