// The upload worker against an independent server that loses open uploads:
// a content-server double (Type 9 sessions opened the product's way) whose
// object commands the simulated object store answers, behind a script that
// makes the server forget the upload at a chosen command, as a restart does,
// and begin it afresh with terms of its own. Every run's answer is checked
// against the outcome it left in the store.
#include "transfer/upload_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/transport_slot.h"
#include "directory/jkx.h"
#include "directory/server_test_support.h"
#include "testing/log_test_support.h"
#include "testnet/content_server.h"
#include "transfer/object_cmd.h"
#include "transfer/range_runner.h"
#include "transfer/transfer_engine_test_support.h"
#include "transfer/transfer_store.h"

namespace {

constexpr uint32_t kChunk = 64 * 1024;
constexpr size_t kObjectSize = 1024 * 1024;  // sixteen ranges
constexpr uint64_t kAfreshShiftS = 3600;     // how much later an upload begun afresh expires

// The server's side of the script. Requests of the four upload commands go
// through `scripted`: normally to the object store; once a loss is armed,
// the first request of `lose_on` (when `after_commit`, only once a COMMIT was
// answered since the last BEGIN) finds the upload gone. While it is gone,
// TRANSFER_STATUS, PUT_RANGE and COMMIT answer TRANSFER_NOT_FOUND, and the
// next BEGIN is taken as a new upload: the store answers it, with an expiry
// kAfreshShiftS later. `losses` losses are armed one after the other.
struct ServerScript {
  ObjectService* store = nullptr;
  std::mutex mutex;
  uint8_t lose_on = 0;
  bool after_commit = false;
  int losses = 0;
  bool gone = false;
  bool commit_seen = false;
  int lost_answers = 0;  // requests answered TRANSFER_NOT_FOUND

  void arm(uint8_t command, bool once_committing, int count) {
    std::lock_guard<std::mutex> lock(mutex);
    lose_on = command;
    after_commit = once_committing;
    losses = count;
  }
};

int scripted(const CsdRequest* request, void* user, uint8_t* status_out, uint8_t** body_out, size_t* body_len_out) {
  ServerScript* s = static_cast<ServerScript*>(user);
  bool afresh = false;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    const uint8_t cmd = request->command;
    if (!s->gone && s->losses > 0 && cmd == s->lose_on && (!s->after_commit || s->commit_seen)) {
      s->gone = true;
      s->losses--;
    }
    if (s->gone && cmd != OBJECT_CMD_BEGIN) {
      s->lost_answers++;
      *status_out = OBJECT_STATUS_TRANSFER_NOT_FOUND;
      *body_out = nullptr;
      *body_len_out = 0;
      return 0;
    }
    if (cmd == OBJECT_CMD_BEGIN) {
      afresh = s->gone;
      s->gone = false;
      s->commit_seen = false;
    }
    if (cmd == OBJECT_CMD_COMMIT) s->commit_seen = true;
  }
  if (object_service_serve_server(s->store, request->command, request->payer_denomination, request->payer_serial,
                                  request->payload, request->payload_len, status_out, body_out,
                                  body_len_out) != RESULT_SUCCESS)
    return 1;
  if (afresh && *status_out == OBJECT_STATUS_SUCCESS && *body_out) {
    ObjectReply reply;
    if (object_reply_decode(OBJECT_CMD_BEGIN, *body_out, *body_len_out, &reply) != RESULT_SUCCESS) return 1;
    reply.begin.expires_at += kAfreshShiftS;
    size_t length = 0;
    if (object_reply_encode(OBJECT_CMD_BEGIN, &reply, *body_out, *body_len_out, &length) != RESULT_SUCCESS) return 1;
  }
  return 0;
}

// Every run of the upload worker: its answer and the record as it left it.
struct WorkerRun {
  CoreResult answer;
  ObjectTransfer stored;
};
std::mutex g_runs_mutex;
std::vector<WorkerRun> g_runs;

CoreResult recording_upload(ObjectTransfer* r, const SourceDigest* digest) {
  const CoreResult answer = transfer_log_timing(r, digest);
  WorkerRun run{answer, {}};
  if (transfer_store_load(r->operation_id, &run.stored) != RESULT_SUCCESS) memset(&run.stored, 0, sizeof run.stored);
  std::lock_guard<std::mutex> lock(g_runs_mutex);
  g_runs.push_back(run);
  return answer;
}

std::vector<WorkerRun> runs() {
  std::lock_guard<std::mutex> lock(g_runs_mutex);
  return g_runs;
}

// A run's answer is the outcome it wrote: success only with the upload
// completed; otherwise a final or resumable state with its reason.
void expect_outcome_written(const WorkerRun& run, size_t index) {
  SCOPED_TRACE("run " + std::to_string(index + 1));
  if (run.answer == RESULT_SUCCESS) {
    EXPECT_EQ(run.stored.state, TRANSFER_STATE_COMPLETED) << run.stored.error_message;
    return;
  }
  EXPECT_TRUE(run.stored.state == TRANSFER_STATE_PAUSED || run.stored.state == TRANSFER_STATE_FAILED ||
              run.stored.state == TRANSFER_STATE_CANCELLED)
      << "state " << run.stored.state << " after answering " << run.answer;
  EXPECT_NE(run.stored.error_message[0], '\0');
}

class ServerUpload : public engine_test::EngineFixture {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_runs_mutex);
      g_runs.clear();
    }
    start(false);
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);  // the key exchange's node calls
    jkx_unregistered_clear();
    server_.start(net_, &ops_, true, svc_);
    if (HasFatalFailure()) return;
    server_test::register_key_wallet(net_, dir_);  // its coins key the sessions
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the double listens on loopback
    script_.store = svc_;
    for (uint8_t cmd : {OBJECT_CMD_BEGIN, OBJECT_CMD_PUT_RANGE, OBJECT_CMD_TRANSFER_STATUS, OBJECT_CMD_COMMIT})
      ASSERT_EQ(content_server_set_handler(server_.server, OBJECT_GROUP, cmd, scripted, &script_), RESULT_SUCCESS);
    start_manager();
    if (HasFatalFailure()) return;
    TransferRunners runners;
    transfer_manager_get_runners(&runners);
    runners.upload = recording_upload;
    transfer_manager_set_runners(&runners);
  }
  void TearDown() override {
    transfer_range_test_release();
    transfer_range_test_hold_after(0);
    transfer_upload_test_force_sync_commit(false);
    transfer_manager_shutdown();
    server_.stop_server();
    core_settings_set_allow_private_content_servers(false);
    wallet_registry_clear();
    core_set_transport(nullptr);
    EngineFixture::TearDown();
    server_.stop_exchange();
  }

  // Starts the upload of a fresh 1 MiB object to the server.
  void start_upload() {
    data_ = engine_test::pattern(kObjectSize, 91);
    const std::string src = file("upload.bin");
    ASSERT_TRUE(test_write_file(src, std::string(data_.begin(), data_.end())));
    crypto_random_fill(oid_, 16);
    UploadRequest q = upload_request(src, 0, oid_);
    q.preferred_chunk = kChunk;
    q.endpoint = &server_.ep;
    q.locker_key = "";
    q.prepaid = 1;
    ASSERT_EQ(transfer_start_upload(&q, &started_), RESULT_SUCCESS);
  }
  ObjectTransfer settled() { return engine_test::wait_settled(started_.operation_id); }
  // The store holds the object as sent.
  void expect_stored() {
    ObjectServiceObject o;
    ASSERT_EQ(object_service_object(svc_, OBJECT_SERVICE_SERVER_STORE, oid_, 1, &o), RESULT_SUCCESS);
    ASSERT_TRUE(o.found);
    uint8_t hash[32];
    ASSERT_EQ(crypto_sha256(data_.data(), data_.size(), hash), RESULT_SUCCESS);
    EXPECT_EQ(o.size, data_.size());
    EXPECT_EQ(memcmp(o.hash, hash, 32), 0);
  }
  uint32_t served(uint8_t command) { return content_server_served(server_.server, OBJECT_GROUP, command); }
  int lost_answers() {
    std::lock_guard<std::mutex> lock(script_.mutex);
    return script_.lost_answers;
  }

  server_test::TestContentServer server_;
  ServerScript script_;
  std::vector<uint8_t> data_;
  uint8_t oid_[16] = {};
  ObjectTransfer started_{};
};

// The server restarts while it verifies an asynchronous commit: the poll
// finds the upload gone, and the same run begins it again (the server's new
// terms taken) and completes, without a pause.
TEST_F(ServerUpload, AServerLostDuringTheCommitPollBeginsAgainInTheSameRun) {
  script_.arm(OBJECT_CMD_TRANSFER_STATUS, true, 1);
  LogCapture log;
  start_upload();
  if (HasFatalFailure()) return;
  const ObjectTransfer done = settled();
  ASSERT_EQ(done.state, TRANSFER_STATE_COMPLETED) << done.error_message;
  expect_stored();
  const std::vector<WorkerRun> all = runs();
  ASSERT_EQ(all.size(), 1u) << "the upload paused before it completed: " << all[0].stored.error_message;
  EXPECT_EQ(all[0].answer, RESULT_SUCCESS);
  EXPECT_GE(served(OBJECT_CMD_BEGIN), 2u);
  EXPECT_GE(lost_answers(), 1);
  EXPECT_TRUE(log.contains("beginning it again"));
}

// Wherever the server loses the upload, the run begins it again, twice at
// most, then pauses saying why; the next run completes it. (A loss while the
// commit is polled happens once here: the store behind the double finished
// verifying, so the coverage read after the new BEGIN finds the upload
// committed.) Every run's answer matches the outcome it wrote.
TEST_F(ServerUpload, EveryRunWritesTheOutcomeItAnswersWhereverTheServerLosesTheUpload) {
  struct Case {
    const char* where;
    uint8_t command;
    bool after_commit;
    int losses;
    size_t runs;
  } cases[] = {
      {"reading the server's coverage", OBJECT_CMD_TRANSFER_STATUS, false, 3, 2},
      {"sending a range", OBJECT_CMD_PUT_RANGE, false, 3, 2},
      {"committing", OBJECT_CMD_COMMIT, false, 3, 2},
      {"polling the commit", OBJECT_CMD_TRANSFER_STATUS, true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    {
      std::lock_guard<std::mutex> lock(g_runs_mutex);
      g_runs.clear();
    }
    const uint32_t begins = served(OBJECT_CMD_BEGIN);
    script_.arm(c.command, c.after_commit, c.losses);
    start_upload();
    if (HasFatalFailure()) return;
    const ObjectTransfer done = settled();
    EXPECT_EQ(done.state, TRANSFER_STATE_COMPLETED) << done.error_message;
    const std::vector<WorkerRun> all = runs();
    ASSERT_EQ(all.size(), c.runs);
    for (size_t i = 0; i < all.size(); i++) expect_outcome_written(all[i], i);
    EXPECT_EQ(all.back().answer, RESULT_SUCCESS);
    // The first BEGIN, and one again for each loss.
    EXPECT_GE(served(OBJECT_CMD_BEGIN) - begins, (uint32_t)c.losses);
    if (c.runs == 1) continue;
    // Two losses begun again, the third paused the run.
    EXPECT_EQ(all[0].stored.state, TRANSFER_STATE_PAUSED);
    EXPECT_EQ(all[0].stored.last_status, OBJECT_STATUS_TRANSFER_NOT_FOUND) << all[0].stored.error_message;
  }
}

// Terms that differ from those the upload was begun with are taken only
// from the BEGIN that follows a loss the server confirmed; otherwise the
// reply does not match the request, and the upload fails.
TEST_F(ServerUpload, ChangedTermsWithoutAConfirmedLossAreRefused) {
  // A run held after two ranges, then paused.
  transfer_range_test_hold_after(2);
  start_upload();
  if (HasFatalFailure()) return;
  for (int i = 0; i < 6000 && transfer_range_test_held() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(transfer_range_test_held(), 0) << "no range thread held within 60 s";
  ASSERT_EQ(transfer_pause(started_.operation_id), RESULT_SUCCESS);
  transfer_range_test_hold_after(0);
  transfer_range_test_release();
  ObjectTransfer paused = settled();
  ASSERT_EQ(paused.state, TRANSFER_STATE_PAUSED) << paused.error_message;
  ASSERT_NE(paused.accepted_chunk, 0u);

  // The upload's terms no longer those the server gives it, with no loss
  // confirmed: the next run's BEGIN does not match.
  paused.expires_at += kAfreshShiftS;
  ASSERT_EQ(transfer_store_update(&paused), RESULT_SUCCESS);
  ASSERT_EQ(transfer_resume(started_.operation_id), RESULT_SUCCESS);
  const ObjectTransfer refused = settled();
  EXPECT_EQ(refused.state, TRANSFER_STATE_FAILED);
  EXPECT_STREQ(refused.error_message, "OBJECT_BEGIN response does not match the request");
  EXPECT_EQ(lost_answers(), 0);
  for (size_t i = 0; i < runs().size(); i++) expect_outcome_written(runs()[i], i);
}

// The twin: the server confirms it lost the upload and begins it afresh with
// a later expiry; the run takes those terms and completes.
TEST_F(ServerUpload, ChangedTermsAfterAConfirmedLossAreTaken) {
  script_.arm(OBJECT_CMD_TRANSFER_STATUS, false, 1);
  start_upload();
  if (HasFatalFailure()) return;
  const ObjectTransfer done = settled();
  ASSERT_EQ(done.state, TRANSFER_STATE_COMPLETED) << done.error_message;
  expect_stored();
  const std::vector<WorkerRun> all = runs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].answer, RESULT_SUCCESS);
  EXPECT_EQ(served(OBJECT_CMD_BEGIN), 2u);
}

// A test build can ask for a synchronous commit: the server then commits
// before it answers, and nothing is polled. Without it the commit is
// asynchronous, and the double verifies after answering.
TEST_F(ServerUpload, ASynchronousCommitIsATestBuildSwitch) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
    transfer_upload_test_force_sync_commit(sync);
    const uint32_t polls_before = served(OBJECT_CMD_TRANSFER_STATUS);
    start_upload();
    if (HasFatalFailure()) return;
    const ObjectTransfer done = settled();
    ASSERT_EQ(done.state, TRANSFER_STATE_COMPLETED) << done.error_message;
    const uint32_t status_requests = served(OBJECT_CMD_TRANSFER_STATUS) - polls_before;
    if (sync)
      EXPECT_EQ(status_requests, 1u);  // the coverage read only
    else
      EXPECT_GE(status_requests, 2u);  // and the commit poll
  }
}

}  // namespace
