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
#include "directory/server_test_support.h"
#include "directory/session_cache.h"
#include "testnet/coin_service.h"
#include "testnet/content_server.h"
#include "testnet/hash_test_support.h"
#include "testnet/jkx_service.h"
#include "transfer/object_receive.h"
#include "transfer/range_runner.h"
#include "transfer/stripe.h"
#include "transfer/stripe_test_support.h"
#include "transfer/transfer_engine_test_support.h"

using namespace engine_test;

namespace {

constexpr int kD = 3;
// Ranges of 256 KiB over a 5 MiB object: seven ranges per stripe, as many as a
// 20 MiB object in 1 MiB ranges, at a quarter of the bytes.
constexpr uint32_t kChunk = 256 * 1024;

using stripe_test::make_stripes;

// Nodes plus the content-server double serving the object store's 26th store.
class StripedWithServer : public EngineFixture {
 protected:
  void SetUp() override {
    start(false);
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);
    jkx_unregistered_clear();
    server_.start(net_, &ops_, true, svc_);
    if (HasFatalFailure()) return;

    server_test::register_key_wallet(net_, dir_);
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the double listens on loopback
  }
  void TearDown() override {
    core_settings_set_allow_private_content_servers(false);
    transfer_manager_shutdown();
    server_.stop_server();
    wallet_registry_clear();
    core_set_transport(nullptr);
    EngineFixture::TearDown();
    server_.stop_exchange();
  }

  // PUT_RANGE requests the stripe's holder has answered (the double counts
  // decrypted requests, retransmissions excluded).
  uint32_t put_ranges(int holder) {
    if (holder == OBJECT_SERVICE_SERVER_STORE)
      return content_server_served(server_.server, OBJECT_GROUP, OBJECT_CMD_PUT_RANGE);
    return object_service_served(svc_, holder, OBJECT_CMD_PUT_RANGE);
  }

  server_test::TestContentServer server_;
};

TEST_F(StripedWithServer, UploadKilledMidRangeResumesWithoutResendingAndRebuilds) {
  // Stripes 0..2 on nodes, the parity stripe on the content server.
  const int holders[4] = {10, 11, 12, OBJECT_SERVICE_SERVER_STORE};
  auto data = pattern(5 * 1024 * 1024, 43);
  auto stripes = make_stripes(data, kD);
  uint8_t oid[16];
  crypto_random_fill(oid, 16);
  const std::vector<std::string> srcs = write_stripe_sources(stripes);
  if (HasFailure()) return;
  std::string ids_file = dir_ + "/ids.bin";

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: the server's stripe first (its lanes open their sessions),
    // then, once the server holds a range, the three node stripes; the
    // process dies by SIGKILL four ranges after they started (others in
    // flight).
    if (init_manager() != RESULT_SUCCESS) _exit(3);
    FILE* f = fopen(ids_file.c_str(), "wb");
    ObjectTransfer started[4];
    for (int i : {3, 0, 1, 2}) {
      UploadRequest q = upload_request(srcs[i], holders[i] == OBJECT_SERVICE_SERVER_STORE ? 0 : holders[i], oid);
      q.preferred_chunk = kChunk;
      if (holders[i] == OBJECT_SERVICE_SERVER_STORE) q.endpoint = &server_.ep;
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
  std::vector<uint8_t> ids;
  uint64_t ranges_total = 0, missing_ranges = 0;
  recover_after_kill(pid, ids_file, holders, stripes, kChunk, &ids, &missing_ranges, &ranges_total);
  if (HasFatalFailure()) return;
  uint32_t sent_before[4];
  for (int i = 0; i < 4; i++) sent_before[i] = put_ranges(holders[i]);
  EXPECT_GT(sent_before[3], 0u);            // the server had ranges before the kill
  ASSERT_GT(missing_ranges, 0u);            // killed before the end
  ASSERT_LT(missing_ranges, ranges_total);  // and after some ranges were held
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
    if (holders[i] == OBJECT_SERVICE_SERVER_STORE) dq.endpoint = &server_.ep;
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
  test_expect_file_sha256(out, data.size(), want);
}

}  // namespace
