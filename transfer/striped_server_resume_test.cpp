// A striped upload killed mid-range and resumed, with one of its four stripes
// on an independent content server (the real ombrix-server as a child
// process, reached through Type 9 sessions opened the product's way, run
// without a payment engine so the stripe goes up prepaid with an empty key)
// and the other three on simulated nodes.
// The counters of the nodes and of the server show that only the ranges in
// flight at the kill go out twice; the stripes downloaded back rebuild the
// file with its SHA-256.
#include <csignal>

#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/endpoint.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/real_server_test_support.h"
#include "directory/server_test_support.h"
#include "directory/session_cache.h"
#include "testing/log_test_support.h"
#include "testnet/coin_service.h"
#include "testing/hash_test_support.h"
#include "testnet/jkx_service.h"
#include "transfer/object_dispatch.h"
#include "transfer/object_receive.h"
#include "transfer/range_runner.h"
#include "transfer/stripe.h"
#include "transfer/striped_test_support.h"
#include "transfer/transfer_engine_test_support.h"

using namespace engine_test;
using namespace striped_test;

namespace {

// The four stripe uploads, the server's first, set up as StripedWithServer
// sets up the test (args: child_args(), then the file for the operation ids,
// the object id, the server's host and port, the server stripe's size, and
// each stripe's source and holder): once the server holds a range the three
// node stripes start, and the process dies by SIGKILL four ranges after they
// started (others in flight).
TEST_CHILD(ServerStripeUploadKilled) {
  if (args.size() != kChildSetupArgs + 13) return 2;
  SimNet attached;
  const CoreResult rc = child_setup(args, &attached);
  if (rc != RESULT_SUCCESS) {
    printf("child set-up failed (%d)\n", (int)rc);
    return 3;
  }
  core_set_transport(attached.ops());
  core_settings_set_allow_private_content_servers(true);  // the server listens on loopback
  const std::string* more = &args[kChildSetupArgs];
  const std::string wallet = args[0] + "/wallet";
  const std::vector<uint8_t> oid = bytes_of(more[1]);
  const ServerEndpoint ep = server_test::server_endpoint(
      3, server_test::RealContentServer::kSerial, more[2].c_str(), (uint16_t)atoi(more[3].c_str()),
      server_test::RealContentServer::kKeyId, server_test::RealContentServer::kNodeId);
  FILE* f = fopen(more[0].c_str(), "wb");
  if (f == nullptr) return 4;
  ObjectTransfer started[4];
  for (int i : {3, 0, 1, 2}) {
    const int holder = atoi(more[6 + 2 * i].c_str());
    const bool server = holder == OBJECT_SERVICE_SERVER_STORE;
    UploadRequest q = upload_request_for(wallet.c_str(), more[5 + 2 * i].c_str(), server ? 0 : holder, oid.data());
    q.preferred_chunk = kChunk;
    if (server) {
      q.endpoint = &ep;
      q.locker_key = "";
      q.prepaid = 1;
    }
    if (transfer_start_upload(&q, &started[i]) != RESULT_SUCCESS) {
      printf("upload %d did not start\n", i);
      return 4;
    }
    if (i == 3) {
      ObjectTransfer cur;
      memset(&cur, 0, sizeof cur);
      const int64_t start = platform_monotonic_ms();
      while (cur.completed_bytes == 0 && platform_monotonic_ms() - start < kChildWaitMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (transfer_get(started[3].operation_id, &cur) != RESULT_SUCCESS) return 6;
      }
      if (cur.completed_bytes == 0 || cur.completed_bytes >= strtoull(more[4].c_str(), nullptr, 10)) {
        printf("the server's stripe had %llu bytes after %d s: not some of them\n",
               (unsigned long long)cur.completed_bytes, kChildWaitMs / 1000);
        return 7;
      }
    }
  }
  for (int i = 0; i < 4; i++) fwrite(started[i].operation_id, 1, 16, f);
  fclose(f);
  transfer_range_test_kill_after(4);
  return await_range_kill();
}

// Nodes plus the real server holding the object store's 26th store.
class StripedWithServer : public StripedFixture {
 protected:
  void SetUp() override {
    start(false);
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);
    jkx_unregistered_clear();
    server_.start(net_, dir_);
    if (HasFatalFailure()) return;

    server_test::register_key_wallet(net_, dir_);
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the server listens on loopback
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

  // PUT_RANGE requests the stripe's holder has answered (retransmissions
  // excluded).
  uint32_t put_ranges(int holder) override {
    if (holder == OBJECT_SERVICE_SERVER_STORE) return (uint32_t)server_.served(OBJECT_GROUP, OBJECT_CMD_PUT_RANGE);
    return StripedFixture::put_ranges(holder);
  }
  // The server's received bytes, asked the product's way: TRANSFER_STATUS
  // under the upload's identity on a lane of its own (the upload's lane may
  // still be busy with the request the kill left in flight).
  uint64_t held_bytes(int holder, const ObjectTransfer& r) override {
    if (holder != OBJECT_SERVICE_SERVER_STORE) return StripedFixture::held_bytes(holder, r);
    TransferCommandContext ctx;
    EXPECT_EQ(transfer_context_build(&r, &ctx), RESULT_SUCCESS);
    str_copy_trunc(ctx.request.owner, "5354415455532D50524F42452D303031", sizeof ctx.request.owner);
    ctx.request.recovering = 0;
    ObjectRequest q;
    memset(&q, 0, sizeof q);
    memcpy(q.status.transfer_id, r.transfer_id, 16);
    q.status.list_kind = OBJECT_LIST_MISSING;
    q.status.max_extents = 16;
    ObjectCommandResult res;
    object_result_init(&res);
    const CoreResult rc = transfer_send(&ctx, OBJECT_CMD_TRANSFER_STATUS, &q, nullptr, 0, &res);
    EXPECT_EQ(rc, RESULT_SUCCESS) << res.error;
    const uint64_t held = rc == RESULT_SUCCESS && res.status == OBJECT_STATUS_SUCCESS ? res.reply.status.received_bytes : 0;
    object_result_free(&res);
    encryption_key_result_clear(&ctx.request.identity);
    encryption_key_result_clear(&ctx.request.key_coin);
    return held;
  }

  server_test::RealContentServer server_;
};

TEST_F(StripedWithServer, UploadKilledMidRangeResumesWithoutResendingAndRebuilds) {
  // Stripes 0..2 on nodes, the parity stripe on the content server.
  const int holders[4] = {10, 11, 12, OBJECT_SERVICE_SERVER_STORE};
  StripedObject o;
  make_object(5 * 1024 * 1024, 43, &o);
  if (HasFailure()) return;

  std::vector<std::string> more = {o.ids_file, hex_of(o.oid, 16), server_.ep.literal, std::to_string(server_.ep.port),
                                   std::to_string(o.stripes[3].size())};
  for (int i = 0; i < 4; i++) more.insert(more.end(), {o.srcs[i], std::to_string(holders[i])});
  const pid_t pid = test_child_start("ServerStripeUploadKilled", child_args(more), child_output());
  ASSERT_GT(pid, 0) << "the uploading child did not start";
  ResumeCounts counts;
  ASSERT_NO_FATAL_FAILURE(resume_after_kill(pid, o, holders, &counts));
  EXPECT_GT(counts.sent_before[3], 0u);  // the server had ranges before the kill
  RecordProperty("ranges_total", (int)counts.ranges_total);
  RecordProperty("ranges_missing_at_kill", (int)counts.missing_ranges);
  RecordProperty("ranges_sent_after_resume", (int)counts.sent_after);
  RecordProperty("server_ranges_before_kill", (int)counts.sent_before[3]);
  uint8_t parity_hash[32];
  ASSERT_EQ(crypto_sha256(o.stripes[3].data(), o.stripes[3].size(), parity_hash), RESULT_SUCCESS);
  EXPECT_NE(server_.stored_file(o.stripes[3].size(), parity_hash), "");

  // Download the stripes back (the parity one over sessions), lose data
  // stripe 1, rebuild it from parity and check the file's SHA-256.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; i++) {
    got[i] = file(("back" + std::to_string(i) + ".bin").c_str());
    DownloadRequest dq = download_request(got[i], holders[i] == OBJECT_SERVICE_SERVER_STORE ? 0 : holders[i], o.oid);
    if (holders[i] == OBJECT_SERVICE_SERVER_STORE) dq.endpoint = &server_.ep;
    ObjectTransfer d;
    ASSERT_EQ(transfer_start_download(&dq, &d), RESULT_SUCCESS);
    d = wait_settled(d.operation_id);
    ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << i << ": " << d.error_message;
    EXPECT_EQ(read_file(got[i]), o.stripes[i]) << i;
  }
  uint8_t want[32];
  ASSERT_EQ(crypto_sha256(o.data.data(), o.data.size(), want), RESULT_SUCCESS);
  const char* paths[25] = {};
  paths[0] = got[0].c_str();
  paths[2] = got[2].c_str();
  paths[3] = got[3].c_str();
  std::string out = file("rebuilt.bin");
  uint32_t rebuilt = 0;
  char err[256] = "";
  ASSERT_EQ(stripe_files_rebuild(paths, kD, kD, o.data.size(), want, out.c_str(), &rebuilt, err, sizeof err),
            RESULT_SUCCESS)
      << err;
  EXPECT_EQ(rebuilt, 1u);
  test_expect_file_sha256(out, o.data.size(), want);
}

#ifdef OMBRIX_FAILPOINTS
// One upload to the server whose range threads stop after two ranges, so the
// server can be killed in the middle of the transfer.
class ServerRestartMidUpload : public StripedWithServer {
 protected:
  void start_held_upload() {
    data_ = engine_test::pattern(1024 * 1024, 47);
    const std::string src = file("restart.bin");
    ASSERT_TRUE(test_write_file(src, std::string(data_.begin(), data_.end())));
    crypto_random_fill(oid_, 16);
    UploadRequest q = upload_request(src, 0, oid_);
    q.preferred_chunk = kChunk;
    q.endpoint = &server_.ep;
    q.locker_key = "";
    q.prepaid = 1;
    start_manager();
    if (HasFatalFailure()) return;
    transfer_range_test_hold_after(2);
    ASSERT_EQ(transfer_start_upload(&q, &started_), RESULT_SUCCESS);
    for (int i = 0; i < 6000 && transfer_range_test_held() == 0; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(transfer_range_test_held(), 0);
  }
  void TearDown() override {
    transfer_range_test_release();
    StripedWithServer::TearDown();
  }
  // Completed under its first transfer id, and the server holds the bytes.
  void expect_stored(const ObjectTransfer& r) {
    ASSERT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
    EXPECT_EQ(memcmp(r.transfer_id, started_.transfer_id, 16), 0);
    EXPECT_EQ(r.completed_bytes, data_.size());
    uint8_t hash[32];
    ASSERT_EQ(crypto_sha256(data_.data(), data_.size(), hash), RESULT_SUCCESS);
    EXPECT_NE(server_.stored_file(data_.size(), hash), "");
  }

  std::vector<uint8_t> data_;
  uint8_t oid_[16];
  ObjectTransfer started_;
};

// The server forgets the open upload when it restarts; the same run begins
// it again (same transfer id, same locker) and completes.
TEST_F(ServerRestartMidUpload, TheRunBeginsTheUploadAgainAndCompletes) {
  start_held_upload();
  if (HasFatalFailure()) return;
  LogCapture log;
  server_.kill_server();
  server_.start_again();
  transfer_range_test_release();
  if (HasFatalFailure()) return;
  expect_stored(engine_test::wait_settled(started_.operation_id));
  EXPECT_TRUE(log.contains("beginning it again"));
}

// The offline twin: the server stays down, so the run pauses; once it is
// back the resumed upload begins again and completes.
TEST_F(ServerRestartMidUpload, APausedUploadResumedAfterTheRestartCompletes) {
  start_held_upload();
  if (HasFatalFailure()) return;
  server_.kill_server();
  transfer_range_test_release();
  if (HasFatalFailure()) return;
  const ObjectTransfer paused = engine_test::wait_settled(started_.operation_id);
  ASSERT_EQ(paused.state, TRANSFER_STATE_PAUSED) << paused.error_message;
  server_.start_again();
  if (HasFatalFailure()) return;
  ASSERT_EQ(transfer_resume(started_.operation_id), RESULT_SUCCESS);
  expect_stored(engine_test::wait_settled(started_.operation_id));
}
#endif

}  // namespace
