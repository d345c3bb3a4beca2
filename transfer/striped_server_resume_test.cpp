// A striped upload killed mid-range and resumed, with one of its four stripes
// on an independent content server (the double, reached through Type 9
// sessions opened the product's way) and the other three on simulated nodes.
// The counters of the nodes and of the server show that only the ranges in
// flight at the kill go out twice; the stripes downloaded back rebuild the
// file with its SHA-256.
#include <sys/wait.h>

#include <csignal>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/endpoint.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/session_cache.h"
#include "testnet/coin_service.h"
#include "testnet/content_server.h"
#include "testnet/jkx_service.h"
#include "transfer/object_receive.h"
#include "transfer/range_runner.h"
#include "transfer/stripe.h"
#include "transfer/transfer_engine_test_util.h"

using namespace engine_test;

namespace {

constexpr int kD = 3;
// Ranges of 256 KiB over a 5 MiB object: seven ranges per stripe, as many as a
// 20 MiB object in 1 MiB ranges, at a quarter of the bytes.
constexpr uint32_t kChunk = 256 * 1024;
constexpr uint8_t kKeyId = 2;
constexpr uint8_t kNodeId = 7;

std::vector<std::vector<uint8_t>> make_stripes(const std::vector<uint8_t>& data, int d) {
  std::vector<std::vector<uint8_t>> out(d + 1);
  size_t block = (size_t)d * OBJECT_STRIPE_BLOCK;
  for (size_t off = 0; off < data.size(); off += block) {
    size_t len = std::min(block, data.size() - off);
    uint8_t* s[24] = {};
    size_t l[24] = {};
    EXPECT_EQ(stripe_split(data.data() + off, len, d, s, l), RESULT_SUCCESS);
    uint8_t* p = nullptr;
    size_t pl = 0;
    EXPECT_EQ(stripe_parity_build(s, l, d, &p, &pl), RESULT_SUCCESS);
    for (int i = 0; i < d; i++) {
      out[i].insert(out[i].end(), s[i], s[i] + l[i]);
      stripe_buffer_free(s[i]);
    }
    out[d].insert(out[d].end(), p, p + pl);
    stripe_buffer_free(p);
  }
  return out;
}

CoinRecord coin_record(int8_t denomination, uint32_t serial, uint8_t salt) {
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = denomination;
  c.serial_number = serial;
  for (int i = 0; i < COIN_NODE_COUNT; i++)
    for (int j = 0; j < COIN_AN_SIZE; j++) c.an[i][j] = (uint8_t)(salt + i * 7 + j * 13);
  return c;
}

CoreResult server_coin_key(int node, KeyMaterial* out, void* user) {
  const CoinRecord* c = static_cast<const CoinRecord*>(user);
  memset(out, 0, sizeof *out);
  out->kind = ENC_TYPE_KEY_COIN;
  out->denomination_a = c->denomination;
  out->serial_a = c->serial_number;
  memcpy(out->key_a, c->an[node], 16);
  return RESULT_SUCCESS;
}

// Nodes plus the content-server double serving the object store's 26th store.
class StripedWithServer : public EngineFixture {
 protected:
  void SetUp() override {
    start(false);
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);
    jkx_unregistered_clear();
    ASSERT_EQ(jkx_service_start(net_, &jkx_), RESULT_SUCCESS);
    server_coin_ = coin_record(2, 0x1234, 0x21);
    ASSERT_EQ(testnet_register_coin(net_, server_coin_.denomination, server_coin_.serial_number, server_coin_.an),
              RESULT_SUCCESS);

    ContentServerOptions so;
    content_server_options_init(&so);
    str_copy_trunc(so.address, testnet_address(net_), sizeof so.address);
    ASSERT_EQ(server_identity_pack((uint8_t)server_coin_.denomination, server_coin_.serial_number, so.cs_id),
              RESULT_SUCCESS);
    so.key_id = kKeyId;
    so.node_id = kNodeId;
    for (int i = 0; i < JKX_NODE_COUNT; i++)
      for (int j = 0; j < JKX_SECRET_LEN; j++) so.secrets[i][j] = (uint8_t)(i * 31 + j * 3 + 9);
    for (int i = 0; i < JKX_NODE_COUNT; i++)
      ASSERT_EQ(jkx_service_set_secret(jkx_, i, so.cs_id, kKeyId, so.secrets[i]), RESULT_SUCCESS);
    memset(&call_, 0, sizeof call_);
    call_.transport = &ops_;
    call_.enc_type = ENC_TYPE_KEY_COIN;
    call_.key_provider = server_coin_key;
    call_.key_provider_user = &server_coin_;
    call_.timeout_ms = 5000;
    so.redeem = redeem;
    so.redeem_user = this;
    ASSERT_EQ(content_server_start(&so, &double_), RESULT_SUCCESS);
    ASSERT_EQ(object_service_attach(svc_, double_), RESULT_SUCCESS);

    endpoint_clear(&ep_);
    ep_.kind = ENDPOINT_KIND_SERVER;
    ep_.profile = ENDPOINT_PROFILE_SERVER;
    ep_.source = ENDPOINT_SOURCE_USER;
    ep_.node_index = ENDPOINT_NO_NODE;
    ASSERT_EQ(endpoint_set_identity(&ep_, (uint8_t)server_coin_.denomination, server_coin_.serial_number),
              RESULT_SUCCESS);
    str_copy_trunc(ep_.host, content_server_address(double_), sizeof ep_.host);
    str_copy_trunc(ep_.literal, content_server_address(double_), sizeof ep_.literal);
    ep_.port = content_server_port(double_);
    ep_.key_id = kKeyId;
    ep_.node_id = kNodeId;

    // The registered wallet whose coins key the sessions' key exchange.
    wallet_registry_clear();
    const std::string wallet = dir_ + "/Wallets/Default";
    ASSERT_EQ(wallet_create_folders(wallet.c_str()), RESULT_SUCCESS);
    ASSERT_EQ(wallet_registry_add(wallet.c_str(), 0), RESULT_SUCCESS);
    char bank[WALLET_PATH_SIZE];
    ASSERT_EQ(wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank), RESULT_SUCCESS);
    ASSERT_EQ(testnet_issue_coins(net_, 1, 3000, 2, bank, nullptr), RESULT_SUCCESS);
    core_settings_set_allow_private_content_servers(true);  // the double listens on loopback
  }
  void TearDown() override {
    core_settings_set_allow_private_content_servers(false);
    transfer_manager_shutdown();
    if (double_) content_server_stop(double_);
    double_ = nullptr;
    wallet_registry_clear();
    core_set_transport(nullptr);
    EngineFixture::TearDown();
    if (jkx_) jkx_service_stop(jkx_);
  }

  static int redeem(const uint32_t tickets[25], int8_t den, uint32_t sn, void* user, CsdRedeemNode nodes[25]) {
    auto* t = static_cast<StripedWithServer*>(user);
    JkxRedeemResult tally;
    JkxRedeemNode n[JKX_NODE_COUNT];
    if (jkx_redeem_tickets(tickets, den, sn, &t->call_, &tally, n) != RESULT_SUCCESS) return 1;
    for (int i = 0; i < 25; i++) {
      nodes[i].answered = n[i].status >= 0;
      nodes[i].success = n[i].success;
      nodes[i].denomination = n[i].denomination;
      nodes[i].serial_number = n[i].serial_number;
    }
    return 0;
  }

  // PUT_RANGE requests the stripe's holder has answered (the double counts
  // decrypted requests, retransmissions excluded).
  uint32_t put_ranges(int holder) {
    if (holder == OBJECT_SERVICE_SERVER_STORE) return content_server_served(double_, OBJECT_GROUP, OBJECT_CMD_PUT_RANGE);
    return object_service_served(svc_, holder, OBJECT_CMD_PUT_RANGE);
  }

  JkxService* jkx_ = nullptr;
  ContentServerDouble* double_ = nullptr;
  CoinRecord server_coin_;
  JkxCallOptions call_;
  ServerEndpoint ep_;
};

TEST_F(StripedWithServer, UploadKilledMidRangeResumesWithoutResendingAndRebuilds) {
  // Stripes 0..2 on nodes, the parity stripe on the content server.
  const int holders[4] = {10, 11, 12, OBJECT_SERVICE_SERVER_STORE};
  auto data = pattern(5 * 1024 * 1024, 43);
  auto stripes = make_stripes(data, kD);
  uint8_t oid[16];
  crypto_random_fill(oid, 16);
  std::vector<std::string> srcs;
  for (int i = 0; i < 4; i++) {
    srcs.push_back(file(("stripe" + std::to_string(i) + ".bin").c_str()));
    write_file(srcs[i], stripes[i]);
  }
  std::string ids_file = dir_ + "/ids.bin";

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: the server's stripe first (its lanes open their sessions),
    // then, once the server holds a range, the three node stripes; the
    // process dies by SIGKILL four ranges after they started (others in
    // flight).
    transfer_manager_test_set_retry_base_ms(20);
    transfer_manager_install_default_runners();
    if (transfer_manager_init(db().c_str(), &ops_) != RESULT_SUCCESS) _exit(3);
    FILE* f = fopen(ids_file.c_str(), "wb");
    ObjectTransfer started[4];
    for (int i : {3, 0, 1, 2}) {
      UploadRequest q = upload_request(srcs[i], holders[i] == OBJECT_SERVICE_SERVER_STORE ? 0 : holders[i], oid);
      q.preferred_chunk = kChunk;
      if (holders[i] == OBJECT_SERVICE_SERVER_STORE) q.endpoint = &ep_;
      if (transfer_start_upload(&q, &started[i]) != RESULT_SUCCESS) _exit(4);
      if (i == 3) {
        ObjectTransfer cur;
        memset(&cur, 0, sizeof cur);
        for (int w = 0; w < 6000 && cur.completed_bytes == 0; w++) {
          usleep(10000);
          if (transfer_get(started[3].operation_id, &cur) != RESULT_SUCCESS) _exit(6);
        }
        if (cur.completed_bytes == 0 || cur.completed_bytes >= stripes[3].size()) _exit(7);
      }
    }
    for (int i = 0; i < 4; i++) fwrite(started[i].operation_id, 1, 16, f);
    fclose(f);
    transfer_range_test_kill_after(4);
    for (int i = 0; i < 6000; i++) usleep(10000);
    _exit(5);  // never killed: the test fails below
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  auto ids = read_file(ids_file);
  ASSERT_EQ(ids.size(), 64u);
  start_manager();  // recovery selection only; nothing runs yet
  uint64_t ranges_total = 0, missing_ranges = 0;
  uint32_t sent_before[4];
  for (int i = 0; i < 4; i++) {
    ObjectTransfer r;
    ASSERT_EQ(transfer_get(&ids[i * 16], &r), RESULT_SUCCESS);
    ObjectServiceUpload u;
    memset(&u, 0, sizeof u);
    object_service_upload(svc_, holders[i], r.transfer_id, &u);
    uint64_t held = u.found ? u.received_bytes : 0;
    ASSERT_LE(held, stripes[i].size());
    missing_ranges += (stripes[i].size() - held + kChunk - 1) / kChunk;
    ranges_total += (stripes[i].size() + kChunk - 1) / kChunk;
    sent_before[i] = put_ranges(holders[i]);
  }
  EXPECT_GT(sent_before[3], 0u);             // the server had ranges before the kill
  ASSERT_GT(missing_ranges, 0u);             // killed before the end
  ASSERT_LT(missing_ranges, ranges_total);   // and after some ranges were held
  EXPECT_EQ(transfer_manager_resume_all(), RESULT_SUCCESS);
  uint64_t sent_after = 0;
  std::vector<ObjectTransfer> done(4);
  for (int i = 0; i < 4; i++) {
    done[i] = wait_settled(&ids[i * 16]);
    ASSERT_EQ(done[i].state, TRANSFER_STATE_COMPLETED) << i << ": " << done[i].error_message;
    sent_after += put_ranges(holders[i]) - sent_before[i];
  }
  // What the holders lacked went out once; beyond that only the ranges that
  // were in flight at the kill (at most four threads per upload) again.
  EXPECT_GE(sent_after, missing_ranges);
  EXPECT_LE(sent_after, missing_ranges + 4 * 4);
  RecordProperty("ranges_total", (int)ranges_total);
  RecordProperty("ranges_missing_at_kill", (int)missing_ranges);
  RecordProperty("ranges_sent_after_resume", (int)sent_after);
  RecordProperty("server_ranges_before_kill", (int)sent_before[3]);
  ObjectServiceObject stored;
  ASSERT_EQ(object_service_object(svc_, OBJECT_SERVICE_SERVER_STORE, oid, 1, &stored), RESULT_SUCCESS);
  EXPECT_EQ(stored.size, stripes[3].size());

  // Download the stripes back (the parity one over sessions), lose data
  // stripe 1, rebuild it from parity and check the file's SHA-256.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; i++) {
    got[i] = file(("back" + std::to_string(i) + ".bin").c_str());
    DownloadRequest dq = download_request(got[i], holders[i] == OBJECT_SERVICE_SERVER_STORE ? 0 : holders[i], oid);
    if (holders[i] == OBJECT_SERVICE_SERVER_STORE) dq.endpoint = &ep_;
    ObjectTransfer d;
    ASSERT_EQ(transfer_start_download(&dq, &d), RESULT_SUCCESS);
    d = wait_settled(d.operation_id);
    ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << i << ": " << d.error_message;
    EXPECT_EQ(read_file(got[i]), stripes[i]) << i;
  }
  uint8_t want[32];
  ASSERT_EQ(crypto_sha256(data.data(), data.size(), want), RESULT_SUCCESS);
  const char* paths[25] = {};
  paths[0] = got[0].c_str();
  paths[2] = got[2].c_str();
  paths[3] = got[3].c_str();
  std::string out = file("rebuilt.bin");
  uint32_t rebuilt = 0;
  char err[256] = "";
  ASSERT_EQ(stripe_files_rebuild(paths, kD, kD, data.size(), want, out.c_str(), &rebuilt, err, sizeof err),
            RESULT_SUCCESS)
      << err;
  EXPECT_EQ(rebuilt, 1u);
  uint8_t digest[32];
  uint64_t size = 0;
  ASSERT_EQ(sha256_file(out.c_str(), digest, &size), RESULT_SUCCESS);
  EXPECT_EQ(size, data.size());
  EXPECT_EQ(memcmp(digest, want, 32), 0);
}

}  // namespace
