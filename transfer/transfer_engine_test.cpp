// Transfer engine against the simulated nodes' object store: uploads and
// downloads end to end, the commit paths (poll on 246, synchronous retry on
// 198, repeated 226), download verification, the worker limit, pause and
// cancel, and a crash in the middle of the ranges followed by a resume.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "coins/health.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "transfer/range_runner.h"
#include "transfer/transfer_engine_test_support.h"

using namespace engine_test;

namespace {

struct Wrap {
  TestnetHandlerFn inner = nullptr;
  void* inner_user = nullptr;
  std::atomic<int> mode{0};  // 0 forward; 1 refuse async commits with 198; 2 answer 226 to commits
  std::atomic<int> refused{0};
  std::atomic<int> sync_commits{0};
};

void commit_wrap(const TestnetCall* call, TestnetReply* reply, void* user) {
  Wrap* w = (Wrap*)user;
  const uint8_t* q = call->payload + 32;
  bool async = call->payload_len > 32 + 41 && q[41] == 1;
  if (w->mode == 1 && async) {
    w->refused++;
    reply->status = 198;
    return;
  }
  if (w->mode == 2) {
    w->refused++;
    reply->status = 226;
    return;
  }
  if (!async) w->sync_commits++;
  w->inner(call, reply, w->inner_user);
}

class Engine : public EngineFixture {
 protected:
  void SetUp() override { start(); }

  void wrap_commit(int node, Wrap* w) {
    ASSERT_EQ(testnet_get_handler(net_, node, OBJECT_GROUP, OBJECT_CMD_COMMIT, &w->inner, &w->inner_user),
              RESULT_SUCCESS);
    ASSERT_EQ(testnet_set_handler(net_, node, OBJECT_GROUP, OBJECT_CMD_COMMIT, commit_wrap, w), RESULT_SUCCESS);
  }

  ObjectTransfer upload(const std::vector<uint8_t>& data, int node, uint8_t object_id[16]) {
    crypto_random_fill(object_id, 16);
    std::string src = file("src.bin");
    EXPECT_TRUE(test_write_file(src, data));
    UploadRequest q = upload_request(src, node, object_id);
    ObjectTransfer out;
    EXPECT_EQ(transfer_start_upload(&q, &out), RESULT_SUCCESS);
    return wait_settled(out.operation_id);
  }

  // Uploads `data` to `node` with its commits answered as `mode` says (see Wrap).
  ObjectTransfer upload_wrapped(const std::vector<uint8_t>& data, int node, int mode, Wrap* w) {
    w->mode = mode;
    wrap_commit(node, w);
    uint8_t oid[16];
    return upload(data, node, oid);
  }
};

TEST_F(Engine, UploadThenDownloadRoundTripsTheBytes) {
  const int node = 3;
  auto data = pattern(5 * 1024 * 1024 + 12345, 1);
  uint8_t oid[16];
  ObjectTransfer up = upload(data, node, oid);
  ASSERT_EQ(up.state, TRANSFER_STATE_COMPLETED) << up.error_message;
  EXPECT_EQ(up.completed_bytes, data.size());
  EXPECT_EQ(up.generation, 1u);
  ObjectServiceObject stored;
  ASSERT_EQ(object_service_object(svc_, node, oid, 1, &stored), RESULT_SUCCESS);
  EXPECT_EQ(stored.size, data.size());
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_PUT_RANGE), 6u);

  DownloadRequest dq = download_request(file("out.bin"), node, oid);
  ObjectTransfer d;
  ASSERT_EQ(transfer_start_download(&dq, &d), RESULT_SUCCESS);
  // The temporary file is the destination, the first 8 hex digits of the id and ".ombrix.part".
  char hex[33];
  hex_encode_upper(d.operation_id, 16, hex);
  EXPECT_EQ(std::string(d.temporary_path),
            std::string(d.destination_path) + "." + std::string(hex, 8) + ".ombrix.part");
  d = wait_settled(d.operation_id);
  ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << d.error_message;
  EXPECT_EQ(read_file(file("out.bin")), data);
  EXPECT_NE(access(d.temporary_path, F_OK), 0);
}

TEST_F(Engine, AsynchronousCommitIsPolledThenConfirmed) {
  const int node = 5;
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.async_commit = 1;
  k.verify_delay_ms = 1200;
  ASSERT_EQ(object_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  uint8_t oid[16];
  ObjectTransfer up = upload(pattern(300000, 2), node, oid);
  ASSERT_EQ(up.state, TRANSFER_STATE_COMPLETED) << up.error_message;
  // Coverage once, then at least one poll while verifying; two COMMITs (246, then the confirmation).
  EXPECT_GE(object_service_served(svc_, node, OBJECT_CMD_TRANSFER_STATUS), 2u);
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_COMMIT), 2u);
}

// The expiry kept for an uploaded object is the server's: commit time plus
// the accepted retention, not the upload session's limit from OBJECT_BEGIN.
TEST_F(Engine, AnUploadedObjectExpiresAtCommitPlusRetentionNotTheSessionLimit) {
  const int node = 4;
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.upload_ttl_s = 3600;
  k.retention_s = 9 * 86400;
  ASSERT_EQ(object_service_set_knobs(svc_, node, &k), RESULT_SUCCESS);
  const uint64_t before = uint64_t(time(nullptr));
  uint8_t oid[16];
  ObjectTransfer up = upload(pattern(100000, 4), node, oid);
  const uint64_t after = uint64_t(time(nullptr));
  ASSERT_EQ(up.state, TRANSFER_STATE_COMPLETED) << up.error_message;
  EXPECT_EQ(up.accepted_retention, k.retention_s);
  EXPECT_GE(up.expires_at, before + k.retention_s);
  EXPECT_LE(up.expires_at, after + k.retention_s);
  ObjectTransfer stored;
  ASSERT_EQ(transfer_get(up.operation_id, &stored), RESULT_SUCCESS);
  EXPECT_EQ(stored.expires_at, up.expires_at);
}

TEST_F(Engine, AsyncFlagRefusedWith198FallsBackToSynchronousCommit) {
  const int node = 6;
  Wrap w;
  ObjectTransfer up = upload_wrapped(pattern(200000, 3), node, 1, &w);
  ASSERT_EQ(up.state, TRANSFER_STATE_COMPLETED) << up.error_message;
  EXPECT_EQ(w.refused.load(), 1);
  EXPECT_EQ(w.sync_commits.load(), 1);
}

TEST_F(Engine, RepeatedHashMismatchResendsOnceThenFails) {
  const int node = 7;
  Wrap w;
  ObjectTransfer up = upload_wrapped(pattern(3 * 1024 * 1024, 4), node, 2, &w);
  EXPECT_EQ(up.state, TRANSFER_STATE_FAILED);
  EXPECT_EQ(up.last_status, 226);
  EXPECT_EQ(w.refused.load(), 2);  // 226 is final for one attempt; the whole object once, then again
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_PUT_RANGE), 6u);
  EXPECT_NE(strstr(up.error_message, "OBJECT_COMMIT rejected by KALDU 7 (status 226)"), nullptr) << up.error_message;
}

TEST_F(Engine, CorruptedDownloadIsDiscardedAndFetchedAgain) {
  const int node = 8;
  auto data = pattern(2 * 1024 * 1024 + 7, 5);
  uint8_t oid[16];
  ASSERT_EQ(upload(data, node, oid).state, TRANSFER_STATE_COMPLETED);
  // Flip one byte of the node's stored copy: the ranges then disagree with the
  // advertised hash at verification.
  ObjectServiceObject stored;
  ASSERT_EQ(object_service_object(svc_, node, oid, 1, &stored), RESULT_SUCCESS);
  auto bytes = read_file(stored.path);
  bytes[1000] ^= 0xFF;
  ASSERT_TRUE(test_write_file(stored.path, bytes));
  DownloadRequest dq = download_request(file("bad.bin"), node, oid);
  ObjectTransfer d;
  ASSERT_EQ(transfer_start_download(&dq, &d), RESULT_SUCCESS);
  // Wait for the first verification failure, then repair the node's copy so
  // the automatic retry succeeds.
  int64_t start = platform_monotonic_ms();
  ObjectTransfer cur;
  bool saw_retry = false;
  while (platform_monotonic_ms() - start < 60000) {
    ASSERT_EQ(transfer_get(d.operation_id, &cur), RESULT_SUCCESS);
    if (strstr(cur.error_message, "failed SHA-256 verification") || cur.retry_count > 0) {
      saw_retry = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(saw_retry);
  bytes[1000] ^= 0xFF;
  ASSERT_TRUE(test_write_file(stored.path, bytes));
  d = wait_settled(d.operation_id);
  ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << d.error_message;
  EXPECT_EQ(read_file(file("bad.bin")), data);
  EXPECT_GE(object_service_served(svc_, node, OBJECT_CMD_GET_RANGE), 2u);  // the whole object twice
}

TEST_F(Engine, UploadWithoutLockerIsRefusedWhileFundingIsPaused) {
  std::string src = file("nolocker.bin");
  ASSERT_TRUE(test_write_file(src, pattern(1000, 6)));
  UploadRequest q = upload_request(src, 1, nullptr);
  q.locker_key = nullptr;
  EXPECT_EQ(transfer_start_upload(&q, nullptr), RESULT_ERROR);
  q.locker_key = "12345678901234567";
  EXPECT_EQ(transfer_start_upload(&q, nullptr), RESULT_INVALID_PARAM);
  q.locker_key = "";
  q.prepaid = 1;
  ObjectTransfer r;
  EXPECT_EQ(transfer_start_upload(&q, &r), RESULT_SUCCESS);
  wait_settled(r.operation_id);
}

TEST_F(Engine, TargetGenerationRules) {
  std::string src = file("gen.bin");
  ASSERT_TRUE(test_write_file(src, pattern(10, 7)));
  uint8_t oid[16] = {1};
  UploadRequest q = upload_request(src, 1, oid);
  q.operation = 1;
  q.expected_generation = UINT64_MAX;
  EXPECT_EQ(transfer_start_upload(&q, nullptr), RESULT_INVALID_PARAM);
  q.expected_generation = 5;
  q.target_generation = 5;
  EXPECT_EQ(transfer_start_upload(&q, nullptr), RESULT_INVALID_PARAM);
  q.operation = 0;
  EXPECT_EQ(transfer_start_upload(&q, nullptr), RESULT_INVALID_PARAM);  // new object with an expected generation
}

// Runners that hold their claim until released, to fill the table.
std::atomic<bool> g_hold{true};
CoreResult holding_runner(ObjectTransfer* r, const SourceDigest*) {
  while (g_hold.load() && !transfer_manager_stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  transfer_finish(r, TRANSFER_STATE_COMPLETED, RESULT_SUCCESS, 250, "held");
  return RESULT_SUCCESS;
}

TEST_F(Engine, The65thStartWaitsPausedWithTheWorkerText) {
  TransferRunners runners{holding_runner, holding_runner, holding_runner};
  transfer_manager_set_runners(&runners);
  g_hold = true;
  std::string src = file("many.bin");
  ASSERT_TRUE(test_write_file(src, pattern(10, 8)));
  std::vector<ObjectTransfer> started(65);
  for (int i = 0; i < 65; i++) {
    UploadRequest q = upload_request(src, i % 25, nullptr);
    ASSERT_EQ(transfer_start_upload(&q, &started[i]), RESULT_SUCCESS) << i;
  }
  ObjectTransfer last;
  ASSERT_EQ(transfer_get(started[64].operation_id, &last), RESULT_SUCCESS);
  EXPECT_EQ(last.state, TRANSFER_STATE_PAUSED);
  EXPECT_STREQ(last.error_message, "Transfer worker could not start");
  g_hold = false;
  for (int i = 0; i < 64; i++) EXPECT_EQ(wait_settled(started[i].operation_id).state, TRANSFER_STATE_COMPLETED);
  // A resume runs it now that there is room.
  ASSERT_EQ(transfer_resume(started[64].operation_id), RESULT_SUCCESS);
  EXPECT_EQ(wait_settled(started[64].operation_id).state, TRANSFER_STATE_COMPLETED);
}

TEST_F(Engine, PauseOfARunningWorkerEndsPausedWithoutRetry) {
  TransferRunners runners{holding_runner, holding_runner, holding_runner};
  g_hold = true;
  // The pause is seen at the worker's next check: use the real upload with a
  // slow node instead of the holding runner.
  (void)runners;
  TestnetNodeKnobs k;
  testnet_knobs_init(&k);
  k.delay_ms = 150;
  ASSERT_EQ(testnet_set_knobs(net_, 9, &k), RESULT_SUCCESS);
  std::string src = file("pause.bin");
  ASSERT_TRUE(test_write_file(src, pattern(8 * 1024 * 1024, 9)));
  UploadRequest q = upload_request(src, 9, nullptr);
  ObjectTransfer r;
  ASSERT_EQ(transfer_start_upload(&q, &r), RESULT_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(transfer_pause(r.operation_id), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  EXPECT_EQ(r.state, TRANSFER_STATE_PAUSED);
  EXPECT_STREQ(r.error_message, "Transfer paused; resume retains its server ID");
  EXPECT_EQ(r.retry_count, 0);
  // Resume finishes it; cancel of a finished one is refused.
  k.delay_ms = 0;
  ASSERT_EQ(testnet_set_knobs(net_, 9, &k), RESULT_SUCCESS);
  ASSERT_EQ(transfer_resume(r.operation_id), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
  EXPECT_EQ(transfer_mark_cancel_requested(r.operation_id), RESULT_NOT_FOUND);
}

// A node that keeps refusing: every run of an upload ends paused, as after
// a reply whose proof failed.
std::atomic<int> g_refused_runs{0};
CoreResult refused_runner(ObjectTransfer* r, const SourceDigest*) {
  g_refused_runs++;
  return transfer_finish(r, TRANSFER_STATE_PAUSED, RESULT_HELPER_REJECTED, 0,
                         "Object Transfer capability query failed");
}

// An upload of a send keeps the retries it spent: resumed or re-armed by a
// later attempt of its send it runs once more, not another four times, so
// its send can tell a server that keeps failing from one that failed once.
// A count set back to 0 would give the server a fresh round on every
// attempt, and its send would wait for it for ever.
TEST_F(Engine, ASendsUploadKeepsTheRetriesItSpentAcrossAttempts) {
  TransferRunners runners{refused_runner, refused_runner, refused_runner};
  transfer_manager_set_runners(&runners);
  g_refused_runs = 0;
  const std::string src = file("stripe.bin");
  ASSERT_TRUE(test_write_file(src, pattern(100, 4)));
  UploadRequest q = upload_request(src, 3, nullptr);
  q.parent_task_id = "Dec-14-26_09-30-00-am-tm01";
  ObjectTransfer r;
  ASSERT_EQ(transfer_start_upload(&q, &r), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  EXPECT_EQ(r.state, TRANSFER_STATE_PAUSED);
  EXPECT_EQ(r.retry_count, TRANSFER_MAX_RETRIES);
  EXPECT_EQ(g_refused_runs.load(), 1 + TRANSFER_MAX_RETRIES);

  ASSERT_EQ(transfer_resume(r.operation_id), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  EXPECT_EQ(r.retry_count, TRANSFER_MAX_RETRIES);
  EXPECT_EQ(g_refused_runs.load(), 2 + TRANSFER_MAX_RETRIES);

  ASSERT_EQ(transfer_rearm_owned(r.operation_id), RESULT_SUCCESS);
  ASSERT_EQ(transfer_get(r.operation_id, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.state, TRANSFER_STATE_PAUSED);
  EXPECT_EQ(r.retry_count, TRANSFER_MAX_RETRIES);
  EXPECT_EQ(r.last_result, RESULT_SUCCESS);
  ASSERT_EQ(transfer_resume(r.operation_id), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  EXPECT_EQ(r.retry_count, TRANSFER_MAX_RETRIES);
  EXPECT_EQ(g_refused_runs.load(), 3 + TRANSFER_MAX_RETRIES);

  // An upload of no send is resumed with a fresh round, as before.
  g_refused_runs = 0;
  UploadRequest own = upload_request(src, 4, nullptr);
  ASSERT_EQ(transfer_start_upload(&own, &r), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  ASSERT_EQ(transfer_resume(r.operation_id), RESULT_SUCCESS);
  r = wait_settled(r.operation_id);
  EXPECT_EQ(g_refused_runs.load(), 2 * (1 + TRANSFER_MAX_RETRIES));
}

TEST_F(Engine, ProgressPercentBounds) {
  ObjectTransfer r;
  memset(&r, 0, sizeof r);
  ASSERT_EQ(task_create_new(r.task_id, sizeof r.task_id, "x"), RESULT_SUCCESS);
  r.total_size = 0;
  r.completed_bytes = 5;
  ASSERT_EQ(transfer_progress_json(&r, nullptr), RESULT_SUCCESS);
  TestTaskState task;
  ASSERT_TRUE(test_task_read(r.task_id, &task));
  EXPECT_EQ(task.progress, 0);
  r.total_size = 4;
  ASSERT_EQ(transfer_progress_json(&r, nullptr), RESULT_SUCCESS);
  ASSERT_TRUE(test_task_read(r.task_id, &task));
  EXPECT_EQ(task.progress, 100);
  EXPECT_EQ(task.message, "Transferring object");
}

}  // namespace

// The signing coins come from the registered wallets, and a node that
// rejects the helper coin gets it repaired: the coin is marked failed there
// and fracked, and the retry is signed with the next choice of key coin.
TEST_F(Engine, RejectedHelperCoinIsRepairedFromTheWalletAndTheProbeSucceeds) {
  ASSERT_EQ(health_manager_start(), RESULT_SUCCESS);
  const uint8_t wrong[16] = {7, 7, 7};
  ASSERT_EQ(testnet_node_set_coin_an(net_, 3, 1, 777, wrong), RESULT_SUCCESS);
  ObjectCapabilities caps;
  EXPECT_EQ(transfer_query_node_capabilities((dir_ + "/wallet").c_str(), 3, &caps), RESULT_SUCCESS);
  EXPECT_TRUE(transfer_capabilities_usable(&caps));
  // The helper left Bank: only the identity coin keys node requests now.
  EncryptionKeyCoin bank;
  CoinRecord record;
  EXPECT_EQ(wallet_find_coin_by_denom((dir_ + "/wallet").c_str(), WALLET_FOLDER_BANK, 1, false, &record, nullptr),
            RESULT_NOT_FOUND);
  ASSERT_EQ(wallet_find_coin_by_sn((dir_ + "/wallet").c_str(), 777, &bank), RESULT_SUCCESS);
  encryption_key_result_clear(&bank);
  health_manager_stop();
}

TEST(TransferRequestId, FreshRandomNonZeroValues) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; i++) {
    const uint64_t id = transfer_next_request_id();
    EXPECT_NE(id, 0u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
  // Not a counter: consecutive ids differ in more than their low bits.
  int spread = 0;
  for (int i = 0; i < 16; i++) spread += (transfer_next_request_id() >> 32) != (transfer_next_request_id() >> 32);
  EXPECT_GE(spread, 12);
}

namespace {
std::mutex g_pool_mutex;
std::vector<std::string> g_pool_calls;
CoreResult record_consume(const char* key) {
  std::lock_guard<std::mutex> g(g_pool_mutex);
  g_pool_calls.push_back(std::string("consume ") + key);
  return RESULT_SUCCESS;
}
CoreResult record_release(const char* key) {
  std::lock_guard<std::mutex> g(g_pool_mutex);
  g_pool_calls.push_back(std::string("release ") + key);
  return RESULT_SUCCESS;
}
}  // namespace

// The storage locker of an upload is spent through the pool once the server
// accepts the upload, and handed back when the upload fails before that.
TEST_F(Engine, StorageLockerIsConsumedOrReleasedThroughThePool) {
  const TransferLockerPoolHooks hooks = {record_consume, record_release};
  transfer_set_locker_pool_hooks(&hooks);
  g_pool_calls.clear();
  uint8_t oid[16];
  ObjectTransfer up = upload(pattern(100000, 9), 4, oid);
  EXPECT_EQ(up.state, TRANSFER_STATE_COMPLETED) << up.error_message;
  EXPECT_EQ(up.locker_consumed, 1);
  EXPECT_EQ(g_pool_calls, std::vector<std::string>{"consume LOCKER-KEY-0001"});

  g_pool_calls.clear();
  ObjectServiceKnobs k;
  object_service_knobs_init(&k);
  k.max_object_bytes = 50000;  // the node's limit refuses the object before any upload is accepted
  object_service_set_knobs(svc_, 6, &k);
  up = upload(pattern(100000, 10), 6, oid);
  EXPECT_EQ(up.state, TRANSFER_STATE_FAILED) << up.error_message;
  EXPECT_EQ(up.locker_consumed, 0);
  EXPECT_EQ(g_pool_calls, std::vector<std::string>{"release LOCKER-KEY-0001"});
  transfer_set_locker_pool_hooks(nullptr);
}

namespace {

// A download (args: child_args(), then the file for its operation id, the
// destination, node, object id, range size, sync batch in bytes, and the
// ranges after which the process dies by SIGKILL).
TEST_CHILD(DownloadKilled) {
  if (args.size() != kChildSetupArgs + 7) return 2;
  SimNet attached;
  const CoreResult rc = child_setup(args, &attached);
  if (rc != RESULT_SUCCESS) {
    printf("child set-up failed (%d)\n", (int)rc);
    return 3;
  }
  const std::string* more = &args[kChildSetupArgs];
  const std::string wallet = args[0] + "/wallet";
  const std::vector<uint8_t> oid = bytes_of(more[3]);
  transfer_range_test_sync_batch(strtoull(more[5].c_str(), nullptr, 10));
  transfer_range_test_kill_after(atoi(more[6].c_str()));
  DownloadRequest dq = download_request_for(wallet.c_str(), more[1].c_str(), atoi(more[2].c_str()), oid.data());
  dq.requested_range = (uint32_t)strtoul(more[4].c_str(), nullptr, 10);
  ObjectTransfer d;
  if (transfer_start_download(&dq, &d) != RESULT_SUCCESS) {
    printf("the download did not start\n");
    return 4;
  }
  FILE* f = fopen(more[0].c_str(), "wb");
  if (f == nullptr) return 4;
  fwrite(d.operation_id, 1, 16, f);
  fclose(f);
  return await_range_kill();
}

// A download killed between two syncs of its temporary file: the ranges
// recorded done hold their bytes, the ranges written since the last sync were
// never recorded and are fetched again, each exactly once.
class DownloadKill : public EngineFixture {
 protected:
  static constexpr uint32_t kRange = 64 * 1024;
  static constexpr int kRanges = 32;
  static constexpr int kKillAfter = 20;  // past the first batch of 16 ranges, short of the second

  void SetUp() override { start(); }

  // Uploads the object, then a child process downloads it, syncing every
  // 16 ranges, and dies by SIGKILL after kKillAfter ranges. The manager is
  // started again on the child's store (nothing resumed yet).
  void download_killed(const std::vector<uint8_t>& data, int node, uint8_t oid[16], uint8_t op[16]) {
    crypto_random_fill(oid, 16);
    ASSERT_TRUE(test_write_file(file("src.bin"), data));
    ObjectTransfer up;
    UploadRequest uq = upload_request(file("src.bin"), node, oid);
    ASSERT_EQ(transfer_start_upload(&uq, &up), RESULT_SUCCESS);
    ASSERT_EQ(wait_settled(up.operation_id).state, TRANSFER_STATE_COMPLETED);
    transfer_manager_shutdown();
    const std::string ids_file = dir_ + "/op.bin";
    const pid_t pid =
        test_child_start("DownloadKilled",
                         child_args({ids_file, file("out.bin"), std::to_string(node), hex_of(oid, 16),
                                     std::to_string(kRange), std::to_string(16 * kRange), std::to_string(kKillAfter)}),
                         child_output());
    ASSERT_GT(pid, 0) << "the downloading child did not start";
    expect_killed(pid, child_output());
    if (HasFatalFailure()) return;
    const std::vector<uint8_t> id = read_file(ids_file);
    ASSERT_EQ(id.size(), 16u) << "the operation id the child wrote before its kill\n" << test_read_file(child_output());
    memcpy(op, id.data(), 16);
    start_manager();
  }

  // The ranges not recorded done; every range recorded done holds its bytes
  // in the temporary file.
  size_t check_recorded(const uint8_t op[16], const std::vector<uint8_t>& data) {
    ObjectTransfer r;
    EXPECT_EQ(transfer_get(op, &r), RESULT_SUCCESS);
    TransferRangeEntry* left = nullptr;
    size_t count = 0;
    EXPECT_EQ(transfer_store_ranges_unfinished(op, &left, &count), RESULT_SUCCESS);
    std::set<uint64_t> open;
    for (size_t i = 0; i < count; i++) open.insert(left[i].offset);
    transfer_store_free_ranges(left);
    const std::vector<uint8_t> temp = read_file(r.temporary_path);
    EXPECT_EQ(r.completed_bytes, (uint64_t)(kRanges - count) * kRange);
    for (uint64_t off = 0; off < data.size(); off += kRange) {
      if (open.count(off)) continue;
      EXPECT_GE(temp.size(), off + kRange);
      if (temp.size() < off + kRange) break;
      EXPECT_EQ(memcmp(temp.data() + off, data.data() + off, kRange), 0) << off;
    }
    return count;
  }

  // A download of a fresh pattern, killed between syncs.
  struct Killed {
    std::vector<uint8_t> data;
    uint8_t op[16];
    size_t left = 0;  // the ranges not recorded done
  };

  // Kills a download of pattern `seed` from `node` and checks what it recorded.
  void kill_and_check(int node, uint32_t seed, Killed* killed) {
    killed->data = pattern((size_t)kRanges * kRange, seed);
    uint8_t oid[16];
    download_killed(killed->data, node, oid, killed->op);
    if (HasFatalFailure()) return;
    killed->left = check_recorded(killed->op, killed->data);
  }
};

TEST_F(DownloadKill, KilledBetweenSyncsFetchesTheUnrecordedRangesOnce) {
  const int node = 13;
  Killed killed;
  ASSERT_NO_FATAL_FAILURE(kill_and_check(node, 51, &killed));
  EXPECT_GE(killed.left, (size_t)(kRanges - kKillAfter + 1));  // the ranges written after the last sync too
  EXPECT_LE(killed.left, (size_t)(kRanges - 16));              // the first batch was recorded
  const uint32_t served = object_service_served(svc_, node, OBJECT_CMD_GET_RANGE);
  ASSERT_EQ(transfer_manager_resume_all(), RESULT_SUCCESS);
  ObjectTransfer d = wait_settled(killed.op);
  ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << d.error_message;
  EXPECT_EQ(read_file(file("out.bin")), killed.data);
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_GET_RANGE) - served, killed.left);
}

// The resumed run hashes the ranges of the killed run from the file, not
// from its own bytes only: a byte damaged there after the kill fails the
// verification, and the whole object is fetched again.
TEST_F(DownloadKill, RangesOfTheKilledRunDamagedOnDiskFailVerification) {
  const int node = 15;
  Killed killed;
  ASSERT_NO_FATAL_FAILURE(kill_and_check(node, 53, &killed));
  ObjectTransfer r;
  ASSERT_EQ(transfer_get(killed.op, &r), RESULT_SUCCESS);
  TransferRangeEntry* left = nullptr;
  size_t count = 0;
  ASSERT_EQ(transfer_store_ranges_unfinished(killed.op, &left, &count), RESULT_SUCCESS);
  std::set<uint64_t> open;
  for (size_t i = 0; i < count; i++) open.insert(left[i].offset);
  transfer_store_free_ranges(left);
  uint64_t done = 0;
  while (open.count(done)) done += kRange;
  std::vector<uint8_t> temp = read_file(r.temporary_path);
  ASSERT_GT(temp.size(), done + 10);
  temp[done + 10] ^= 0xFF;
  ASSERT_TRUE(test_write_file(r.temporary_path, temp));
  const uint32_t served = object_service_served(svc_, node, OBJECT_CMD_GET_RANGE);
  ASSERT_EQ(transfer_manager_resume_all(), RESULT_SUCCESS);
  ObjectTransfer d = wait_settled(killed.op);
  ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << d.error_message;
  EXPECT_EQ(read_file(file("out.bin")), killed.data);
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_GET_RANGE) - served, killed.left + kRanges);
}

// The offline twin: resumed first with the node down, the download keeps
// its recorded ranges and its temporary file; with the node up it finishes,
// fetching each missing range once.
TEST_F(DownloadKill, KilledBetweenSyncsResumedOfflineKeepsEverythingThenFinishesOnce) {
  const int node = 14;
  Killed killed;
  ASSERT_NO_FATAL_FAILURE(kill_and_check(node, 52, &killed));
  const uint32_t served = object_service_served(svc_, node, OBJECT_CMD_GET_RANGE);
  // The node's capabilities are known and a refusal does not hold it off, so
  // the run with the nodes back meets them at once.
  ObjectCapabilities caps;
  ASSERT_EQ(transfer_probe_capabilities_cached(wallet_.c_str(), node, &caps, nullptr), RESULT_SUCCESS);
  TimingPolicy policy, saved;
  policy_get(&saved);
  policy = saved;
  policy.kaldu_unavailable_cooldown_ms = 0;
  ASSERT_EQ(policy_install(&policy), RESULT_SUCCESS);
  TestnetNodeKnobs k;
  testnet_knobs_init(&k);
  k.down = 1;
  ASSERT_EQ(testnet_set_knobs(net_, -1, &k), RESULT_SUCCESS);
  ASSERT_EQ(transfer_manager_resume_all(), RESULT_SUCCESS);
  ObjectTransfer d = wait_settled(killed.op);
  EXPECT_NE(d.state, TRANSFER_STATE_COMPLETED);
  EXPECT_NE(d.state, TRANSFER_STATE_FAILED) << d.error_message;
  EXPECT_EQ(check_recorded(killed.op, killed.data), killed.left);  // nothing lost
  EXPECT_NE(access(file("out.bin").c_str(), F_OK), 0);
  testnet_knobs_init(&k);
  ASSERT_EQ(testnet_set_knobs(net_, -1, &k), RESULT_SUCCESS);
  ASSERT_EQ(transfer_resume(killed.op), RESULT_SUCCESS);
  d = wait_settled(killed.op);
  ASSERT_EQ(d.state, TRANSFER_STATE_COMPLETED) << d.error_message;
  EXPECT_EQ(read_file(file("out.bin")), killed.data);
  EXPECT_EQ(object_service_served(svc_, node, OBJECT_CMD_GET_RANGE) - served, killed.left);
  policy_install(&saved);
}

}  // namespace
