#include "mail/dsend_queue.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include "directory/stripe_placement.h"
#include "mail/draft_test_support.h"
#include "mail/dsend_test_support.h"
#include "mail/peek_ping.h"
#include "mail/send_progress.h"
#include "testing/process_test_support.h"
#include "testing/wait_test_support.h"
#include "testing/zone_test_support.h"
#include "transfer/transfer_manager.h"

namespace {

using dsendtest::Dsend;
using dsendtest::kTask;
using dsendtest::kWall0;
using dsendtest::g_fake_wall;
using dsendtest::g_fake_mono;

TEST_F(Dsend, AMessageToThreeRecipientsIsSentEndToEnd) {
  ASSERT_EQ(enqueue(), RESULT_SUCCESS) << result_->error_text << " / " << run_->error_text;
  EXPECT_EQ(result_->unique_beacons, 1);
  EXPECT_EQ(result_->beacons[0].node, 11);
  EXPECT_EQ(result_->fully_accepted, 1);
  EXPECT_EQ(outbox_rows(), 3);
  for (const EncryptionKeyCoin& b : boxes_) {
    EXPECT_EQ(beacon_tell_accepted(tells_, b.denomination, b.serial_number), 1u);
    EXPECT_EQ(beacon_service_tell_count(beacons_, 11, b.denomination, b.serial_number), 1u);
    // The recipient's own Peek at node 11 returns the tell.
    PeekPingContext ctx{};
    ctx.denomination = b.denomination;
    ctx.serial_number = b.serial_number;
    memcpy(ctx.an, b.an[11], 16);
    ctx.flag = PEEK_PING_FLAG;
    ctx.key = &b;
    PeekPingResult got;
    ASSERT_EQ(peek_run(&ctx, 11, &ops_, 3000, &got), RESULT_SUCCESS);
    int mine = 0;
    for (int i = 0; i < got.parsed_count; i++) mine += memcmp(got.tells[i].file_guid, guid_, 16) == 0;
    peek_ping_result_free(&got);
    EXPECT_EQ(mine, 1) << b.serial_number;
  }
  auto receipt = std::make_unique<SendReceipt>();
  ASSERT_EQ(ombrix_receipt_load((dir_ + "/Wallets/Mail").c_str(), guid_, receipt.get()), RESULT_SUCCESS);
  EXPECT_STREQ(receipt->tell_status, "success");
  EXPECT_TRUE(handed_off());
  EXPECT_EQ(task_message(), "Message sent: 3/3 recipients accepted; Sent copy saved");
}

TEST_F(Dsend, TheSameGuidTwiceAnswersBusyAndChangesNothing) {
  enqueue_held();
  if (HasFatalFailure()) return;
  uint8_t* first = nullptr;
  size_t first_length = 0;
  ASSERT_EQ(parent_checkpoint_read(guid_, PARENT_SLOT_REQUEST, &first, &first_length), RESULT_SUCCESS);
  set_document("Another body under the same GUID.");
  EXPECT_EQ(enqueue(), RESULT_BUSY);
  uint8_t* second = nullptr;
  size_t second_length = 0;
  ASSERT_EQ(parent_checkpoint_read(guid_, PARENT_SLOT_REQUEST, &second, &second_length), RESULT_SUCCESS);
  EXPECT_EQ(std::string((char*)first, first_length), std::string((char*)second, second_length));
  free(first);
  free(second);
  EXPECT_EQ(state().revision, 0);
  EXPECT_EQ(accepted_tells(), 0u);
}

TEST_F(Dsend, QueuedBehindARunningSendTheWorkersNextPassSendsIt) {
  enqueue_held();
  if (HasFatalFailure()) return;
  EXPECT_EQ(task_message(), DSEND_QUEUED_TEXT);
  EXPECT_EQ(accepted_tells(), 0u);
  ASSERT_EQ(dsend_worker_start(&ops_), RESULT_SUCCESS);
  EXPECT_EQ(dsend_worker_start(&ops_), RESULT_BUSY);
  for (int i = 0; i < 1200 && !handed_off(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dsend_worker_stop();
  dsend_worker_join();
  expect_sent_to_all();
}

TEST_F(Dsend, AFirstFailureWithCode3WaitsOneMinute) {
  enqueue_held_on_fake_clock();
  if (HasFatalFailure()) return;
  const ParentJobRef ref = job_ref();
  ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_NETWORK_ERROR, nullptr, false), RESULT_SUCCESS);
  const SendStateRecord s = state();
  EXPECT_EQ(s.revision, 1);
  EXPECT_EQ(s.state, SEND_STATE_WAITING);
  EXPECT_STREQ(s.text, "the Ombrix servers could not be reached (code 3)");
  EXPECT_EQ(s.due_time, kWall0 + 60);
  EXPECT_EQ(task_message(), "Send pending: the Ombrix servers could not be reached (code 3). Retrying in 1 min.");
}

TEST_F(Dsend, LaterFailuresWaitUpToThirtyMinutesWithAtMostFiveMarkers) {
  enqueue_held_on_fake_clock();
  if (HasFatalFailure()) return;
  const ParentJobRef ref = job_ref();
  const int64_t waits[] = {60, 120, 240, 480, 960, 1800, 1800, 1800};
  for (int64_t wait : waits) {
    ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_TIMEOUT, "the node went away", false), RESULT_SUCCESS);
    EXPECT_EQ(state().due_time - g_fake_wall, wait);
    g_fake_wall += wait;
    g_fake_mono += wait * 1000;
  }
  int markers = 0;
  ASSERT_EQ(parent_failed_attempts_record(guid_, false, &markers), RESULT_SUCCESS);
  EXPECT_EQ(markers, 5);
  EXPECT_EQ(state().revision, 8);
  EXPECT_EQ(task_message(), "Send pending: the node went away. Retrying in 30 min.");
}

// The count of failures goes on after a restart, which loses the in-memory
// count, as the send's waiting revisions tell it; a retry the user asked for
// begins it again.
TEST_F(Dsend, AfterARestartTheWaitGoesOnGrowingUntilTheUserRetries) {
  enqueue_held_on_fake_clock();
  if (HasFatalFailure()) return;
  const ParentJobRef ref = job_ref();
  struct Step {
    const char* before;  // what happens before the failure
    int64_t wait;
  } steps[] = {{"", 60}, {"", 120}, {"restart", 240}, {"restart", 480}, {"", 960}, {"restart", 1800},
               {"user retry", 60}, {"restart", 120}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.before) + " then a failure waiting " + std::to_string(step.wait));
    if (strcmp(step.before, "restart") == 0) send_retry_clear_all();
    if (strcmp(step.before, "user retry") == 0) {
      // The retried run starts the send again and fails: every node is down.
      ASSERT_EQ(dsend_retry_now(kTask, state().revision), RESULT_SUCCESS);
      TestnetNodeKnobs down;
      testnet_knobs_init(&down);
      down.down = 1;
      ASSERT_EQ(testnet_set_knobs(net_, -1, &down), RESULT_SUCCESS);
      EXPECT_NE(dsend_run_job(&ref, &ops_, run_.get(), result_.get()), RESULT_SUCCESS);
      testnet_knobs_init(&down);
      ASSERT_EQ(testnet_set_knobs(net_, -1, &down), RESULT_SUCCESS);
      ASSERT_EQ(state().state, SEND_STATE_RUNNING);
    }
    ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_TIMEOUT, "the node went away", false), RESULT_SUCCESS);
    EXPECT_EQ(state().due_time - g_fake_wall, step.wait);
    g_fake_wall += step.wait;
    g_fake_mono += step.wait * 1000;
  }
}

TEST_F(Dsend, AWaitingSendDueInTheFutureIsNotPickedEvenWhenTheRegistryIsDue) {
  enqueue_held_on_fake_clock();
  if (HasFatalFailure()) return;
  const ParentJobRef ref = job_ref();
  ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_NETWORK_ERROR, nullptr, false), RESULT_SUCCESS);
  send_retry_clear_all();  // as after a restart: the registry says due
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  EXPECT_EQ(state().revision, 1);
  EXPECT_EQ(accepted_tells(), 0u);
  EXPECT_FALSE(handed_off());

  g_fake_wall += 61;
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  EXPECT_TRUE(handed_off());
  EXPECT_EQ(accepted_tells(), 3u);
}

// Every node answers after `delay_ms`, or not at all when `down`.
void set_all_nodes(Testnet* net, uint32_t delay_ms, bool down) {
  for (int node = 0; node < 25; node++) {
    TestnetNodeKnobs k;
    testnet_knobs_init(&k);
    k.delay_ms = delay_ms;
    k.down = down ? 1 : 0;
    ASSERT_EQ(testnet_set_knobs(net, node, &k), RESULT_SUCCESS);
  }
}

// The arguments of the DsendEnqueue child for a fixture's send (what
// Dsend::fill takes): the GUID, the document (written to a file of `dir`),
// the body text and each recipient as "denomination:serial".
std::vector<std::string> queued_send_args(const std::string& dir, const uint8_t* guid,
                                          const std::vector<uint8_t>& document, const std::string& body,
                                          const std::vector<EncryptionKeyCoin>& boxes) {
  const std::string path = dir + "/files/document.bin";
  EXPECT_TRUE(test_write_file(path, document));
  char hex[33];
  hex_encode_lower(guid, 16, hex);
  std::vector<std::string> args = {hex, path, body};
  for (const EncryptionKeyCoin& b : boxes)
    args.push_back(std::to_string(int(b.denomination)) + ":" + std::to_string(b.serial_number));
  return args;
}

// A child that queues the send of queued_send_args() (after the
// two world arguments; "exit-after-tell" first kills the child once every
// recipient was told, after printing kToldMarker), as Dsend::enqueue does.
constexpr const char* kToldMarker = "every recipient told; killed";
TEST_CHILD(DsendEnqueue) {
  uploadtest::MailChild child;
  if (!child.attach(args) || args.size() < 6 || !child.open_registry() || funding_lock_init() != RESULT_SUCCESS)
    return uploadtest::kChildSetUpFailed;
  size_t at = 2;
  if (args[at] == "exit-after-tell") {
    // A kill, not an exit: the interrupted send's threads are never joined,
    // and no exit-time check of a sanitizer runs over them.
    dsend_test_set_after_tell([](const uint8_t*) {
      printf("%s\n", kToldMarker);
      fflush(nullptr);
      raise(SIGKILL);
    });
    at++;
  }
  uint8_t guid[16];
  hex_decode(args[at].c_str(), guid, 16);
  const std::string document = test_read_file(args[at + 1]), body = args[at + 2], wallet = child.dir() + "/wallet";
  std::vector<RecipientEntry> entries;
  for (size_t i = at + 3; i < args.size(); i++) {
    RecipientEntry e{};
    unsigned dn = 0, sn = 0;
    if (sscanf(args[i].c_str(), "%u:%u", &dn, &sn) != 2) return uploadtest::kChildSetUpFailed;
    e.serial_number = sn;
    e.denomination = uint8_t(dn);
    e.kind = 0;
    e.beacon_pair = RECIPIENT_BEACON_PAIR;
    snprintf(e.text, sizeof e.text, "Box %u", sn);
    entries.push_back(e);
  }
  DsendJob job;
  DsendMessage message;
  memset(&job, 0, sizeof job);
  memset(&message, 0, sizeof message);
  job.wallet_path = wallet.c_str();
  job.document = reinterpret_cast<const uint8_t*>(document.data());
  job.document_length = document.size();
  job.guid = guid;
  job.task_id = kTask;
  message.recipients = entries.data();
  message.recipient_count = int32_t(entries.size());
  message.subject = "Queued";
  message.body = body.c_str();
  message.body_length = body.size();
  auto run = std::make_unique<UploadResult>();
  auto result = std::make_unique<TellSendResult>();
  const CoreResult rc = dsend_enqueue(&job, &message, child.ops(), run.get(), result.get());
  printf("the queued send ended: result %d (%s / %s)\n", int(rc), result->error_text, run->error_text);
  transfer_manager_shutdown();  // joins the transfer threads before the child ends
  return 0;
}

class DsendKilled : public Dsend {
 protected:
  // Queues the send in a child process killed once the first part of the
  // message is stored on a node; then opens the database again as the next
  // process would.
  void kill_mid_upload() {
    set_all_nodes(net_, 150, false);  // slow enough to be caught mid-upload
    if (HasFatalFailure()) return;
    const pid_t pid = start_child("DsendEnqueue", queued_send_args(dir_, guid_, document_, body_, boxes_));
    ASSERT_GT(pid, 0);
    const bool stored = wait_first_part_stored();
    const int rc = test_program_kill(pid);
    ASSERT_TRUE(stored) << "the message's first part stored on a node within 30 s; the child: "
                        << test_child_result_text(rc, 0) << "\n"
                        << child_printed("DsendEnqueue");
    ASSERT_EQ(rc, 128 + SIGKILL) << "the sending child ended before its kill: " << test_child_result_text(rc, 0)
                                 << "\n"
                                 << child_printed("DsendEnqueue");
    EXPECT_EQ(accepted_tells(), 0u);
    reopen_mail();
    dsend_startup_task_sync();
  }
};

TEST_F(DsendKilled, ASendKilledMidUploadIsFinishedByTheNextProcesssFirstPass) {
  kill_mid_upload();
  if (HasFatalFailure()) return;
  set_all_nodes(net_, 0, false);
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  expect_sent_to_all();
}

// The offline twin: the first pass finds every node down and keeps the send
// and its request, scheduled for later; failures without an answer are no
// refusal, so the send is not given up. Once the nodes are back the
// scheduled retry asks them again and finishes the send by itself, every
// recipient told once.
TEST_F(DsendKilled, WithEveryNodeDownTheFirstPassKeepsTheSendForLater) {
  kill_mid_upload();
  if (HasFatalFailure()) return;
  use_fake_clock();
  set_all_nodes(net_, 0, true);
  EXPECT_NE(dsend_process_now(&ops_), RESULT_BUSY);
  EXPECT_FALSE(handed_off());
  EXPECT_EQ(accepted_tells(), 0u);
  const SendStateRecord waiting = state();
  EXPECT_EQ(waiting.state, SEND_STATE_WAITING) << waiting.text;
  EXPECT_GT(waiting.due_time, kWall0);
  uint8_t* request = nullptr;
  size_t length = 0;
  EXPECT_EQ(parent_checkpoint_read(guid_, PARENT_SLOT_REQUEST, &request, &length), RESULT_SUCCESS);
  free(request);

  // An hour goes by: the upload workers' own retries (on the real clock)
  // have long run out while the nodes were still down.
  wait_no_transfer_worker();
  if (HasFatalFailure()) return;
  set_all_nodes(net_, 0, false);
  g_fake_wall += 3600;
  g_fake_mono += 3600 * 1000;
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  EXPECT_TRUE(handed_off()) << state().text;
  EXPECT_EQ(state().revision, waiting.revision);  // no give-up, no user retry in between
  for (const EncryptionKeyCoin& b : boxes_)
    EXPECT_EQ(beacon_tell_accepted(tells_, b.denomination, b.serial_number), 1u) << b.serial_number;
  EXPECT_EQ(task_message(), "Message sent: 3/3 recipients accepted; Sent copy saved");
}

// Killed after every recipient was told and the task published, before the
// job was marked handed off: the next process's pass hands it off and the
// task says again that the message was sent; nobody is told twice.
TEST_F(Dsend, AKillAfterTheTellsLeavesTheTaskSentAfterTheNextPass) {
  std::vector<std::string> send = queued_send_args(dir_, guid_, document_, body_, boxes_);
  send.insert(send.begin(), "exit-after-tell");
  constexpr int kLimitMs = 120000;  // a hang bound
  const int rc = test_program_wait(start_child("DsendEnqueue", send), kLimitMs);
  const std::string printed = child_printed("DsendEnqueue");
  ASSERT_TRUE(rc == 128 + SIGKILL && printed.find(kToldMarker) != std::string::npos)
      << "the child killed after the tells: " << test_child_result_text(rc, kLimitMs) << "\n"
      << printed;
  reopen_mail();
  dsend_startup_task_sync();
  ASSERT_EQ(accepted_tells(), 3u);
  ASSERT_FALSE(handed_off());
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  EXPECT_TRUE(handed_off());
  EXPECT_EQ(accepted_tells(), 3u);
  TestTaskState task;
  ASSERT_TRUE(test_task_read(kTask, &task));
  EXPECT_EQ(task.status, TASK_STATUS_SUCCESS);
  EXPECT_EQ(task.message, "Message sent: 3/3 recipients accepted; Sent copy saved");
}

// Quit while the worker waits on stripes no node takes: the worker stops at
// once (not after the upload's no-progress deadline) and the next start's
// pass finishes the send, every recipient told once.
TEST_F(Dsend, StoppingTheWorkerMidUploadEndsItPromptlyAndTheNextPassSends) {
  set_all_nodes(net_, 150, false);
  if (HasFatalFailure()) return;
  enqueue_held();
  if (HasFatalFailure()) return;
  ASSERT_EQ(dsend_worker_start(&ops_), RESULT_SUCCESS);
  const bool stored = wait_first_part_stored();
  set_all_nodes(net_, 5000, false);  // from here the stripes hardly move
  ASSERT_TRUE(stored);
  dsend_worker_stop();
  auto joined = std::async(std::launch::async, [] { dsend_worker_join(); });
  // A hang detector, far below the 15-minute no-progress deadline.
  const bool ended = joined.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!ended) set_all_nodes(net_, 0, false);
  ASSERT_TRUE(ended);
  EXPECT_EQ(accepted_tells(), 0u);
  EXPECT_FALSE(handed_off());

  // The next start: a fresh transfer manager resumes the send's uploads.
  transfer_manager_shutdown();
  dsend_test_reset_flags();
  set_all_nodes(net_, 0, false);
  start_manager();
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  expect_sent_to_all();
}

// ---------------------------------------------------------------------------
// Controls

TEST_F(Dsend, AStopDuringTheUploadEndsWithoutATellAndTheNextPassSavesTheDraft) {
  SendStateRecord stopped{};
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  stop_during_upload(&stopped, &transfers, &count);
  if (HasFatalFailure()) return;
  EXPECT_EQ(accepted_tells(), 0u);

  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  EXPECT_EQ(state().state, SEND_STATE_STOPPED_DRAFT);
  EXPECT_EQ(task_message(), "Stopped: saved to Drafts");
  EmailRecord draft{};
  ASSERT_EQ(email_get(stopped.token, &draft), RESULT_SUCCESS);
  EXPECT_EQ(draft.folder, MAIL_FOLDER_DRAFTS);
  EXPECT_STREQ(draft.subject, "Queued");
  email_record_free_body(&draft);
  for (size_t i = 0; i < count; i++) {
    bool confirmed = false;
    EXPECT_EQ(parent_cleanup_is_confirmed(guid_, transfers[i].operation_id, &confirmed), RESULT_SUCCESS);
    EXPECT_TRUE(confirmed);
    ObjectServiceObject o;
    memset(&o, 0, sizeof o);
    object_service_object(svc_, transfers[i].kaldu_id, guid_, transfers[i].file_type, &o);
    EXPECT_TRUE(o.found && o.state == 2) << "node " << int(transfers[i].kaldu_id);  // a tombstone
  }
  free(transfers);
  DurableSendStatus status;
  ASSERT_EQ(dsend_status_get(kTask, &status), RESULT_SUCCESS);
  EXPECT_STREQ(status.status_text, "Stopped: saved to Drafts");
  EXPECT_EQ(status.draft, 1);
  dsend_status_free(&status);
}

// A stop while a stripe's worker still holds it (waiting out its back-off
// with every node down) takes effect at once: the draft is saved on the next
// pass, and the servers' copies go once the stripe is let go.
TEST_F(Dsend, AStopSavesTheDraftAtOnceWhileAStripeIsStillHeld) {
  SendStateRecord stopped{};
  ObjectTransfer* transfers = nullptr;
  size_t count = 0;
  stop_during_upload(&stopped, &transfers, &count);
  if (HasFatalFailure()) return;
  // The stripe paused for a retry, its worker still holding it.
  ASSERT_EQ(transfer_set_state(&transfers[0], TRANSFER_STATE_PAUSED, RESULT_NETWORK_ERROR, 0, "no response"),
            RESULT_SUCCESS);
  ASSERT_EQ(transfer_claim(transfers[0].operation_id), TRANSFER_CLAIM_OK);
  // Let go whatever the checks below find: a held stripe would keep the
  // manager waiting at the end of the test.
  struct Release {
    uint8_t id[16];
    ~Release() { transfer_release(id); }
  } release{};
  memcpy(release.id, transfers[0].operation_id, sizeof release.id);

  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  EXPECT_EQ(state().state, SEND_STATE_STOPPED_DRAFT);
  EXPECT_EQ(task_message(), "Stopped: saved to Drafts");
  EmailRecord draft{};
  EXPECT_EQ(email_get(stopped.token, &draft), RESULT_SUCCESS);
  EXPECT_EQ(draft.folder, MAIL_FOLDER_DRAFTS);
  email_record_free_body(&draft);
  bool confirmed = false;
  const CoreResult cleanup = parent_cleanup_is_confirmed(guid_, transfers[0].operation_id, &confirmed);
  EXPECT_TRUE(cleanup == RESULT_NOT_FOUND || (cleanup == RESULT_SUCCESS && !confirmed))
      << "a held stripe's copies are left until it settles";

  transfer_release(transfers[0].operation_id);
  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  for (size_t i = 0; i < count; i++) {
    confirmed = false;
    EXPECT_EQ(parent_cleanup_is_confirmed(guid_, transfers[i].operation_id, &confirmed), RESULT_SUCCESS);
    EXPECT_TRUE(confirmed) << i;
  }
  free(transfers);
}

// A send with an attachment stopped while it waits in the queue: its draft
// reads as one Compose saved, and Compose can load it (time, body, the
// attachment under its own name).
TEST_F(Dsend, AStoppedSendsDraftReadsAsComposeSavedIt) {
  const std::string source = dir_ + "/plan.txt";
  ASSERT_TRUE(test_write_file(source, std::string("the plan\n")));
  char snapshot[SENT_PATH_SIZE];
  ASSERT_EQ(sent_snapshot_capture(guid_, source.c_str(), snapshot), RESULT_SUCCESS);
  const char* const paths[] = {snapshot};
  DsendJob job;
  DsendMessage message;
  fill(&job, &message);
  job.attachment_paths = paths;
  job.attachment_count = 1;
  message.attachment_paths = paths;
  message.attachment_count = 1;
  if (!dsend_send_trylock()) FAIL() << "the send lock was taken";
  const CoreResult queued = dsend_enqueue(&job, &message, &ops_, run_.get(), result_.get());
  dsend_send_unlock();
  ASSERT_EQ(queued, RESULT_BUSY) << result_->error_text;
  bool delivered = true;
  ASSERT_EQ(dsend_stop(kTask, &delivered), RESULT_SUCCESS);
  EXPECT_FALSE(delivered);

  ASSERT_EQ(dsend_process_now(&ops_), RESULT_SUCCESS);
  const SendStateRecord stopped = state();
  ASSERT_EQ(stopped.state, SEND_STATE_STOPPED_DRAFT);
  mailtest::expect_draft_as_saved(stopped.token, "Queued", body_, "plan.txt", "the plan\n");
  EXPECT_EQ(accepted_tells(), 0u);
}

TEST_F(Dsend, RetryNowWithAStaleRevisionAnswersByItsSuccessor) {
  enqueue_held_on_fake_clock();
  if (HasFatalFailure()) return;
  const ParentJobRef ref = job_ref();
  ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_NETWORK_ERROR, nullptr, false), RESULT_SUCCESS);
  ASSERT_EQ(dsend_retry_now(kTask, 1), RESULT_SUCCESS);
  EXPECT_EQ(state().state, SEND_STATE_QUEUED);
  EXPECT_EQ(dsend_retry_now(kTask, 1), RESULT_SUCCESS);  // already requested
  EXPECT_EQ(state().revision, 2);
  EXPECT_EQ(dsend_retry_now(kTask, 3), RESULT_BUSY);  // newer than stored

  ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_NETWORK_ERROR, nullptr, false), RESULT_SUCCESS);
  EXPECT_EQ(dsend_retry_now(kTask, 2), RESULT_INVALID_PARAM);  // followed by a state-3 record
  EXPECT_EQ(state().revision, 3);

  if (!dsend_send_trylock()) FAIL() << "the send lock was taken";
  EXPECT_EQ(dsend_retry_now(kTask, 3), RESULT_BUSY);
  dsend_send_unlock();
}

TEST_F(Dsend, StoppingTwiceWritesOnceAndAStoppedSendRefusesARetry) {
  enqueue_held();
  if (HasFatalFailure()) return;
  bool delivered = true;
  ASSERT_EQ(dsend_stop(kTask, &delivered), RESULT_SUCCESS);
  EXPECT_FALSE(delivered);
  EXPECT_EQ(dsend_stop(kTask, &delivered), RESULT_SUCCESS);
  EXPECT_EQ(state().revision, 1);
  EXPECT_EQ(dsend_retry_now(kTask, 1), RESULT_BUSY);
  EXPECT_EQ(dsend_stop("Dec-14-26_09-31-00-am-none", &delivered), RESULT_NOT_FOUND);
  DurableSendStatus status;
  ASSERT_EQ(dsend_status_get(kTask, &status), RESULT_SUCCESS);
  EXPECT_STREQ(status.status_text, "Stopping: cleanup pending.");
  EXPECT_EQ(status.recipient_count, 3);
  EXPECT_EQ(std::string(status.body, status.body_length), body_);
  dsend_status_free(&status);
  char subject[8];
  ASSERT_EQ(dsend_subject_get(kTask, subject, sizeof subject), RESULT_SUCCESS);
  EXPECT_STREQ(subject, "Queued");
}

TEST_F(Dsend, TheStatusShowsTheWaitAndTheStuckTextWithoutTheSendAgainSentence) {
  enqueue_held_on_fake_clock();
  if (HasFatalFailure()) return;
  const ParentJobRef ref = job_ref();
  ASSERT_EQ(dsend_schedule_retry_or_give_up(&ref, RESULT_NETWORK_ERROR, nullptr, false), RESULT_SUCCESS);
  DurableSendStatus status;
  ASSERT_EQ(dsend_status_get(kTask, &status), RESULT_SUCCESS);
  EXPECT_STREQ(status.status_text, "Waiting to retry in 1 min: the Ombrix servers could not be reached (code 3)");
  EXPECT_EQ(status.revision, 1);
  dsend_status_free(&status);

  SendStateRecord stuck{};
  stuck.revision = 2;
  stuck.state = SEND_STATE_GIVEN_UP;
  snprintf(stuck.text, sizeof stuck.text, "Too few servers remain. Send the message again.");
  ASSERT_EQ(send_state_record_write(guid_, &stuck), RESULT_SUCCESS);
  ASSERT_EQ(dsend_status_get(kTask, &status), RESULT_SUCCESS);
  EXPECT_STREQ(status.status_text, "Stuck: Too few servers remain.");
  EXPECT_EQ(status.stuck, 1);
  dsend_status_free(&status);
  // A given-up send can be retried: state 1.
  ASSERT_EQ(dsend_retry_now(kTask, 2), RESULT_SUCCESS);
  ASSERT_EQ(dsend_status_get(kTask, &status), RESULT_SUCCESS);
  EXPECT_STREQ(status.status_text, "Queued: Retry requested.");
  dsend_status_free(&status);
}

// Local time in a fixed zone.
class TimeLabel : public ::testing::Test {
 protected:
  static int64_t at(int year, int month, int day, int hour, int minute) {
    return test_utc_time(year, month, day, hour, minute);
  }
  TestTimeZone zone_;
};

TEST_F(TimeLabel, FollowsTheDayAndWeekRules) {
  struct Case {
    int64_t then, now;
    const char* label;
  } cases[] = {
      {at(2026, 12, 14, 9, 5), at(2026, 12, 14, 17, 0), "09:05"},
      {at(2026, 12, 13, 23, 59), at(2026, 12, 14, 0, 1), "Yesterday"},
      {at(2025, 12, 31, 12, 0), at(2026, 1, 1, 8, 0), "Wednesday"},  // another year: a weekday
      {at(2026, 12, 6, 12, 0), at(2026, 12, 14, 12, 0), "Dec 6"},    // eight days ago
      {at(2026, 12, 10, 12, 0), at(2026, 12, 14, 12, 0), "Thursday"},
      {at(2026, 12, 20, 12, 0), at(2026, 12, 14, 12, 0), "Dec 20"},  // in the future
  };
  for (const Case& c : cases) {
    char label[DSEND_TIME_LABEL_SIZE];
    dsend_time_label(c.then, c.now, label, sizeof label);
    EXPECT_STREQ(label, c.label);
  }
}

}  // namespace

namespace {

TEST_F(Dsend, RefusedQueueingsLeaveNoJobAndATextBehind) {
  struct Case {
    const char* name;
    void (*edit)(DsendJob*, DsendMessage*);
    CoreResult expected;
  } cases[] = {
      {"empty attachment piece", [](DsendJob* j, DsendMessage*) { j->attachment_text = "a.bin,,b.bin"; },
       RESULT_INVALID_PARAM},
      {"count and text", [](DsendJob* j, DsendMessage*) {
         static const char* const paths[] = {"a.bin"};
         j->attachment_paths = paths;
         j->attachment_count = 1;
         j->attachment_text = "a.bin";
       },
       RESULT_INVALID_PARAM},
      {"no recipients", [](DsendJob*, DsendMessage* m) { m->recipient_count = 0; m->recipients = nullptr; },
       RESULT_INVALID_PARAM},
      {"unresolvable recipient text", [](DsendJob*, DsendMessage* m) {
         m->recipient_count = 0;
         m->recipients = nullptr;
         m->to = "no such person";
       },
       RESULT_INVALID_PARAM},
      {"missing document file", [](DsendJob* j, DsendMessage*) {
         j->document = nullptr;
         j->document_path = "/nonexistent/ombrix/document.kwix";
       },
       RESULT_FILE_ERROR},
      {"task ids differ", [](DsendJob*, DsendMessage* m) { m->task_id = "Dec-14-26_09-30-00-am-other"; },
       RESULT_INVALID_PARAM},
      {"no wallet", [](DsendJob* j, DsendMessage*) { j->wallet_path = nullptr; }, RESULT_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    DsendJob job;
    DsendMessage message;
    fill(&job, &message);
    c.edit(&job, &message);
    EXPECT_EQ(dsend_enqueue(&job, &message, &ops_, run_.get(), result_.get()), c.expected) << c.name;
    EXPECT_STRNE(result_->error_text, "") << c.name;
    ParentJobRef* jobs = nullptr;
    size_t count = 0;
    ASSERT_EQ(parent_jobs_list_open(&jobs, &count), RESULT_SUCCESS);
    free(jobs);
    EXPECT_EQ(count, 0u) << c.name;
  }
}

}  // namespace

namespace {

// The queue's clocks while its worker runs: read on the worker's thread,
// moved on the test's.
std::atomic<int64_t> g_worker_wall{dsendtest::kWall0};
std::atomic<int64_t> g_worker_mono{1000000};
int64_t worker_wall() { return g_worker_wall.load(); }
int64_t worker_mono() { return g_worker_mono.load(); }

constexpr const char* kSecondTask = "Dec-14-26_09-30-00-am-dq02";

// Two sends of a message to the fixture's recipients, both queued while the
// send lock is held: the fixture's own first, then a second under a GUID and
// task of its own. The worker, when a test starts it, ends with the test.
class DsendTwo : public Dsend {
 protected:
  void TearDown() override {
    dsend_worker_stop();
    dsend_worker_join();
    Dsend::TearDown();
  }
  void queue_both() {
    enqueue_held();
    if (HasFatalFailure()) return;
    memcpy(first_, guid_, 16);
    first_document_ = document_;
    crypto_random_fill(guid_, 16);
    set_document("A second message, queued behind the first.");
    DsendJob job;
    DsendMessage message;
    fill(&job, &message);
    job.task_id = kSecondTask;
    if (!dsend_send_trylock()) FAIL() << "the send lock was taken";
    const CoreResult rc = dsend_enqueue(&job, &message, &ops_, run_.get(), result_.get());
    dsend_send_unlock();
    ASSERT_EQ(rc, RESULT_BUSY) << result_->error_text;
    memcpy(second_, guid_, 16);
  }
  // The queue's clocks set to ones the test moves (before the worker starts).
  void use_worker_clock() {
    g_worker_wall = kWall0;
    g_worker_mono = 1000000;
    dsend_test_set_clock(worker_wall, worker_mono);
  }
  // Time goes by on the queue's clocks, and the worker is asked to look.
  void let_time_pass(int64_t seconds) {
    g_worker_wall += seconds;
    g_worker_mono += seconds * 1000;
    dsend_worker_wake();
  }
  static bool handed_off_of(const uint8_t* guid) {
    ParentJobRef* jobs = nullptr;
    size_t count = 0;
    if (parent_jobs_list_open(&jobs, &count) != RESULT_SUCCESS) return false;
    bool open = false;
    for (size_t i = 0; i < count; i++) open = open || memcmp(jobs[i].guid, guid, 16) == 0;
    free(jobs);
    bool intent = false;
    return !open && sent_intent_exists(guid, &intent) == RESULT_SUCCESS && intent;
  }
  static SendStateRecord state_of(const uint8_t* guid) {
    SendStateRecord s{};
    send_state_record_read(guid, &s);
    return s;
  }
  static std::string message_of(const char* task) {
    TestTaskState t;
    return test_task_read(task, &t) ? t.message : "";
  }
  const char* task_of(const uint8_t* guid) const { return guid == first_ ? kTask : kSecondTask; }
  // Waits until both sends are handed off: the outcome of each for a
  // failure message otherwise.
  ::testing::AssertionResult both_handed_off(int limit_ms) {
    if (test_wait_until([&] { return handed_off_of(first_) && handed_off_of(second_); }, limit_ms, 20))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "both sends handed off within " << limit_ms
                                         << " ms; first: " << state_of(first_).text << " / " << message_of(kTask)
                                         << "; second: " << state_of(second_).text << " / " << message_of(kSecondTask);
  }

  uint8_t first_[16] = {};
  uint8_t second_[16] = {};
  std::vector<uint8_t> first_document_;
};

// The second of two queued sends starts right after the first is done. Its
// limit is a few seconds (scaled with the load, never above 30 s, half the
// worker's idle minute): a worker that slept its sixty one-second slices
// after a pass that sent would start the second about a minute after the
// first was handed off, and this wait would run out.
TEST_F(DsendTwo, ASendQueuedBehindAnotherStartsAsSoonAsTheFirstIsDone) {
  queue_both();
  if (HasFatalFailure()) return;
  ASSERT_EQ(message_of(kTask), DSEND_QUEUED_TEXT);
  ASSERT_EQ(message_of(kSecondTask), DSEND_QUEUED_TEXT);
  ASSERT_EQ(dsend_worker_start(&ops_), RESULT_SUCCESS);
  const uint8_t* done = nullptr;
  const int first_limit = test_load_scaled_ms(120000);
  ASSERT_TRUE(test_wait_until(
      [&] {
        done = handed_off_of(first_) ? first_ : handed_off_of(second_) ? second_ : nullptr;
        return done != nullptr;
      },
      first_limit, 20))
      << "one of the two queued sends handed off within " << first_limit << " ms";
  const uint8_t* other = done == first_ ? second_ : first_;
  const int start_limit = std::min(test_load_scaled_ms(5000), 30000);
  EXPECT_TRUE(test_wait_until([&] { return handed_off_of(other) || message_of(task_of(other)) != DSEND_QUEUED_TEXT; },
                              start_limit, 20))
      << "the send queued behind started within " << start_limit << " ms of the first being handed off";
  EXPECT_TRUE(both_handed_off(test_load_scaled_ms(120000)));
  dsend_worker_stop();
  dsend_worker_join();
  EXPECT_EQ(accepted_tells(), 6u);  // each of the three recipients told of both messages
  EXPECT_EQ(message_of(kSecondTask), "Message sent: 3/3 recipients accepted; Sent copy saved");
}

// Misbehaving storage nodes in the plans of two queued sends: the first,
// second and third upload servers of the registry are nodes 0, 1 and 8; node
// 1's replies fail their proof and node 8 answers every request with status
// 17. The upload workers' retries run on a 20 ms base.
class DsendMisbehaving : public DsendTwo {
 protected:
  static constexpr int kWrongProofNode = 1;
  static constexpr int kStatusNode = 8;
  static constexpr int kStatus = 17;

  void SetUp() override {
    DsendTwo::SetUp();
    if (HasFatalFailure()) return;
    ServerEndpoint listed[25];
    int count = 0;
    ASSERT_EQ(registry_upload_endpoints(listed, 25, &count), RESULT_SUCCESS);
    ASSERT_EQ(count, 3);
    const int expected[] = {0, kWrongProofNode, kStatusNode};
    for (int i = 0; i < 3; i++) ASSERT_EQ(endpoint_node_index(&listed[i]), expected[i]);
    misbehave();
  }
  void misbehave() {
    TestnetNodeKnobs k;
    testnet_knobs_init(&k);
    k.wrong_proof = 1;
    ASSERT_EQ(testnet_set_knobs(net_, kWrongProofNode, &k), RESULT_SUCCESS);
    testnet_knobs_init(&k);
    k.status_override = kStatus;
    ASSERT_EQ(testnet_set_knobs(net_, kStatusNode, &k), RESULT_SUCCESS);
  }
  // Nodes `first` to `last` down, or up again; the two misbehave either way.
  void set_down(bool down, int first = 0, int last = 24) {
    for (int node = first; node <= last; node++) {
      TestnetNodeKnobs k;
      ASSERT_EQ(testnet_get_knobs(net_, node, &k), RESULT_SUCCESS);
      k.down = down ? 1 : 0;
      ASSERT_EQ(testnet_set_knobs(net_, node, &k), RESULT_SUCCESS);
    }
  }
  // Waits until both sends have written a state revision past `after` (the
  // end of a run that failed, or a later state).
  ::testing::AssertionResult both_ran_past(int32_t after_first, int32_t after_second, int limit_ms) {
    if (test_wait_until(
            [&] { return state_of(first_).revision > after_first && state_of(second_).revision > after_second; },
            limit_ms, 20))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "both sends ended a run within " << limit_ms << " ms; first: revision "
                                         << state_of(first_).revision << " " << message_of(kTask)
                                         << "; second: revision " << state_of(second_).revision << " "
                                         << message_of(kSecondTask);
  }
  // The uploads of a send to `node`.
  static std::vector<ObjectTransfer> uploads_to(const char* task, int node) {
    ObjectTransfer* list = nullptr;
    size_t count = 0;
    std::vector<ObjectTransfer> out;
    if (transfer_list_by_parent(task, &list, &count) != RESULT_SUCCESS) return out;
    for (size_t i = 0; i < count; i++) {
      const int target = list[i].has_endpoint ? endpoint_node_index(&list[i].endpoint) : list[i].kaldu_id;
      if (target == node) out.push_back(list[i]);
    }
    free(list);
    return out;
  }
  // The first failed runs of both sends, planned on nodes 0, 1 and 8 while
  // the registry offers the spare servers too: each waits to retry, neither
  // is given up, and the text says what each bad node answered.
  void first_runs_fail() {
    use_worker_clock();
    queue_both();
    if (HasFatalFailure()) return;
    preplan(first_, first_document_, {0, kWrongProofNode, kStatusNode});
    if (HasFatalFailure()) return;
    preplan(second_, document_, {0, kWrongProofNode, kStatusNode});
    if (HasFatalFailure()) return;
    offer_spare_servers();
    if (HasFatalFailure()) return;
    ASSERT_EQ(dsend_worker_start(&ops_), RESULT_SUCCESS);
    ASSERT_TRUE(both_ran_past(0, 0, test_load_scaled_ms(120000)));
    for (const uint8_t* guid : {first_, second_}) {
      const SendStateRecord s = state_of(guid);
      EXPECT_EQ(s.state, SEND_STATE_WAITING) << s.text;
      const std::string text = s.text;
      EXPECT_NE(text.find("KALDU 1 (reply failed its proof)"), std::string::npos) << text;
      EXPECT_NE(text.find("KALDU 8 (status 17)"), std::string::npos) << text;
      EXPECT_EQ(text.find("no response"), std::string::npos) << text;
      // The task's text follows its state record.
      EXPECT_TRUE(test_wait_until([&] { return message_of(task_of(guid)).rfind("Send pending: ", 0) == 0; },
                                  test_load_scaled_ms(10000), 20))
          << message_of(task_of(guid));
      // The retries the bad nodes' uploads were given, all spent.
      for (int node : {kWrongProofNode, kStatusNode})
        for (const ObjectTransfer& t : uploads_to(task_of(guid), node))
          EXPECT_EQ(t.retry_count, TRANSFER_MAX_RETRIES) << node << ": " << t.error_message;
    }
  }
  // Both sends were sent without the bad nodes: their slots moved to the
  // spare servers, their uploads to the bad nodes retired with every retry
  // spent.
  void expect_moved_and_sent() {
    for (const uint8_t* guid : {first_, second_}) {
      ServerEndpoint plan[25];
      int n = 0;
      ASSERT_EQ(send_plan_read_endpoints(guid, plan, &n, nullptr), RESULT_SUCCESS);
      std::vector<int> nodes;
      for (int i = 0; i < n; i++) nodes.push_back(endpoint_node_index(&plan[i]));
      // Which bad node's slot moves first, and so takes the first spare,
      // depends on which upload gives up first.
      if (nodes.size() > 1) std::sort(nodes.begin() + 1, nodes.end());
      EXPECT_EQ(nodes, (std::vector<int>{0, 11, 13}));
      for (int node : {kWrongProofNode, kStatusNode})
        for (const ObjectTransfer& t : uploads_to(task_of(guid), node)) {
          EXPECT_EQ(t.state, TRANSFER_STATE_CANCELLED) << node;
          EXPECT_STREQ(t.error_message, "Retired for parent relocation");
          EXPECT_EQ(t.retry_count, TRANSFER_MAX_RETRIES);
        }
    }
    EXPECT_EQ(accepted_tells(), 6u);
    EXPECT_EQ(message_of(kTask), "Message sent: 3/3 recipients accepted; Sent copy saved");
    EXPECT_EQ(message_of(kSecondTask), "Message sent: 3/3 recipients accepted; Sent copy saved");
  }
};

// The bad nodes' uploads spend their retries once and keep them: the failed
// run counts both nodes against their slots, as it would count silent ones,
// and moves the slots to the spare servers instead of asking the bad nodes
// again for ever; the next run sends on them, and the send queued behind
// finishes the same way.
TEST_F(DsendMisbehaving, RefusingNodesCountAgainstTheirSlotsAndTheSendsMoveThem) {
  first_runs_fail();
  if (HasFatalFailure()) return;
  let_time_pass(3600);
  ASSERT_TRUE(both_handed_off(test_load_scaled_ms(120000)));
  dsend_worker_stop();
  dsend_worker_join();
  expect_moved_and_sent();
}

// The offline twin: with every node down the next runs fail without an
// answer, keep both sends and give neither up (though the spare servers they
// moved to did not answer either); with only nodes 0, 1 and 8 back (the
// spares still down) the sends still wait; with every node back both are
// sent on the spare servers, never moved back to the bad nodes.
TEST_F(DsendMisbehaving, WithTheNodesDownTheSendsWaitAndFinishOnceTheNodesAreBack) {
  first_runs_fail();
  if (HasFatalFailure()) return;
  set_down(true);
  if (HasFatalFailure()) return;
  for (int round = 0; round < 2; round++) {
    if (round == 1) {
      for (int node : {0, kWrongProofNode, kStatusNode}) set_down(false, node, node);
      if (HasFatalFailure()) return;
    }
    const int32_t first = state_of(first_).revision, second = state_of(second_).revision;
    let_time_pass(3600);
    ASSERT_TRUE(both_ran_past(first, second, test_load_scaled_ms(120000))) << "round " << round;
    for (const uint8_t* guid : {first_, second_}) {
      EXPECT_EQ(state_of(guid).state, SEND_STATE_WAITING) << round << ": " << state_of(guid).text;
      EXPECT_FALSE(handed_off_of(guid)) << round;
    }
  }
  set_down(false);
  if (HasFatalFailure()) return;
  // A send may need another run or two once its servers answer again: an
  // hour goes by at every look, so each retry falls due.
  const int limit = test_load_scaled_ms(120000);
  ASSERT_TRUE(test_wait_until(
      [&] {
        if (handed_off_of(first_) && handed_off_of(second_)) return true;
        let_time_pass(3600);
        return false;
      },
      limit, 200))
      << both_handed_off(0).message();
  dsend_worker_stop();
  dsend_worker_join();
  expect_moved_and_sent();
}

// Two of the three plan servers misbehave, in one of the ways a user meets
// them: wrong answers (node 1's replies fail their proof, node 8 answers
// every request with status 17), silence (neither listens) or connections
// closed in the middle of a reply. The registry's first three upload servers
// are nodes 0, 1 and 8. The queue runs on the test's clock, an hour passing
// between two runs.
class DsendTwoBadServers : public Dsend {
 protected:
  struct Mode {
    const char* name;
    TestnetNodeKnobs node1, node8;
    const char* unavailable;  // the servers the give-up names, or null when any text goes
  };
  static std::vector<Mode> modes() {
    TestnetNodeKnobs plain;
    testnet_knobs_init(&plain);
    TestnetNodeKnobs wrong_proof = plain, status17 = plain, down = plain, closing = plain;
    wrong_proof.wrong_proof = 1;
    status17.status_override = 17;
    down.down = 1;
    closing.close_mid_body = 1;
    return {{"wrong answers", wrong_proof, status17, "KALDU 1 reply failed its proof, KALDU 8 status 17"},
            {"silent", down, down, "KALDU 1 down, KALDU 8 down"},
            {"closing mid-body", closing, closing, nullptr}};
  }
  void TearDown() override {
    TestnetNodeKnobs plain;
    testnet_knobs_init(&plain);
    testnet_set_knobs(net_, -1, &plain);
    Dsend::TearDown();
  }
  void misbehave(const Mode& mode) {
    ASSERT_EQ(testnet_set_knobs(net_, 1, &mode.node1), RESULT_SUCCESS);
    ASSERT_EQ(testnet_set_knobs(net_, 8, &mode.node8), RESULT_SUCCESS);
  }
  void behave() {
    TestnetNodeKnobs plain;
    testnet_knobs_init(&plain);
    ASSERT_EQ(testnet_set_knobs(net_, -1, &plain), RESULT_SUCCESS);
  }
  // A send of its own (GUID, task, message) queued without running.
  void queue_fresh(int number) {
    crypto_random_fill(guid_, 16);
    snprintf(task_, sizeof task_, "Dec-16-26_11-00-%02d-pm-bd%02d", number, number);
    set_document("A message to servers that misbehave, number " + std::to_string(number) + ".");
    if (HasFatalFailure()) return;
    DsendJob job;
    DsendMessage message;
    fill(&job, &message);
    job.task_id = task_;
    if (!dsend_send_trylock()) FAIL() << "the send lock was taken";
    const CoreResult rc = dsend_enqueue(&job, &message, &ops_, run_.get(), result_.get());
    dsend_send_unlock();
    ASSERT_EQ(rc, RESULT_BUSY) << result_->error_text;
  }
  bool given_up() {
    bool up = false;
    return parent_job_task_is_given_up(task_, &up) == RESULT_SUCCESS && up;
  }
  // True while a worker still runs one of this send's transfers: a run then
  // leaves the plan as it is, so a run taken before the workers finish (a
  // busy machine) would prove nothing.
  bool transfers_active() {
    ObjectTransfer* transfers = nullptr;
    size_t count = 0;
    if (transfer_list_by_parent(task_, &transfers, &count) != RESULT_SUCCESS) return false;
    bool active = false;
    for (size_t i = 0; i < count && !active; i++) active = transfer_is_active(transfers[i].operation_id);
    free(transfers);
    return active;
  }
  // Runs of the queue, an hour apart, until `done` holds or `runs` ran; the
  // runs it took. Each waits for the workers of the run before it.
  template <class Done>
  int run_until(Done done, int runs) {
    int ran = 0;
    while (ran < runs && !done()) {
      EXPECT_TRUE(test_wait_until([&] { return !transfers_active(); }, 120000, 20))
          << "the send's transfer workers still ran after 120 s";
      dsend_process_now(&ops_);
      ran++;
      g_fake_wall += 3600;
      g_fake_mono += 3600 * 1000;
    }
    return ran;
  }
  std::string message_of_task() {
    TestTaskState t;
    return test_task_read(task_, &t) ? t.message : "";
  }
  std::vector<int> plan_nodes() {
    ServerEndpoint plan[25];
    int n = 0;
    EXPECT_EQ(send_plan_read_endpoints(guid_, plan, &n, nullptr), RESULT_SUCCESS);
    std::vector<int> nodes;
    for (int i = 0; i < n; i++) nodes.push_back(endpoint_node_index(&plan[i]));
    return nodes;
  }

  char task_[TASK_ID_SIZE] = "";
};

// Its retry budget: a send is given up by its second run at the latest.
constexpr int kGiveUpRuns = 2;

// With no server to move the two slots to, the send is given up within its
// retry budget, with the text that names both servers; it shows as stuck.
// The user can send it again: with the servers mended, a retry delivers it.
TEST_F(DsendTwoBadServers, WithNoSpareServerTheSendIsGivenUpAndCanBeSentAgain) {
  use_fake_clock();
  int number = 0;
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    queue_fresh(++number);
    if (HasFatalFailure()) return;
    misbehave(mode);
    if (HasFatalFailure()) return;
    const int runs = run_until([&] { return given_up(); }, kGiveUpRuns);
    ASSERT_TRUE(given_up()) << "after " << runs << " runs: " << message_of_task();
    TestTaskState task;
    ASSERT_TRUE(test_task_read(task_, &task));
    EXPECT_EQ(task.status, TASK_STATUS_FAILED);
    const std::string text = task.message;
    const std::string head = "Could not deliver: 2 of 3 storage servers are unavailable (";
    const std::string tail = "). Send the message again.";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    ASSERT_GE(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    if (mode.unavailable) {
      EXPECT_EQ(text.substr(head.size(), text.size() - head.size() - tail.size()), mode.unavailable) << text;
    }
    DurableSendStatus status{};
    ASSERT_EQ(dsend_status_get(task_, &status), RESULT_SUCCESS);
    EXPECT_EQ(status.stuck, 1) << status.status_text;
    const int32_t revision = status.revision;
    dsend_status_free(&status);
    EXPECT_EQ(plan_nodes(), (std::vector<int>{0, 1, 8}));  // nowhere to move

    // Sent again once the servers behave.
    behave();
    if (HasFatalFailure()) return;
    const uint32_t told_before = accepted_tells();
    ASSERT_EQ(dsend_retry_now(task_, revision), RESULT_SUCCESS);
    run_until([&] { return handed_off(); }, 3);
    EXPECT_TRUE(handed_off()) << message_of_task();
    EXPECT_EQ(accepted_tells(), told_before + 3);
    EXPECT_EQ(message_of_task(), "Message sent: 3/3 recipients accepted; Sent copy saved");
  }
}

// With spare servers in the registry beside the plan's, the failed run moves
// both slots to them and the next run delivers the message there; nothing is
// given up.
TEST_F(DsendTwoBadServers, WithSpareServersTheSlotsMoveAndTheMessageIsDelivered) {
  use_fake_clock();
  offer_spare_servers();
  if (HasFatalFailure()) return;
  int number = 0;
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    queue_fresh(++number);
    if (HasFatalFailure()) return;
    preplan(guid_, document_, {0, 1, 8});
    if (HasFatalFailure()) return;
    misbehave(mode);
    if (HasFatalFailure()) return;
    const uint32_t told_before = accepted_tells();
    const int runs = run_until([&] { return handed_off() || given_up(); }, 4);
    EXPECT_FALSE(given_up()) << message_of_task();
    ASSERT_TRUE(handed_off()) << "after " << runs << " runs: " << message_of_task();
    // A slot moves once it counts as down; a node that took its stripe before
    // cutting its answer may still prove it and keep its slot.
    const std::vector<int> plan = plan_nodes();
    EXPECT_EQ(plan.size(), 3u);
    EXPECT_EQ(std::count(plan.begin(), plan.end(), 8), 0) << "the refusing or silent node 8 kept its slot";
    for (int node : plan) EXPECT_TRUE(node == 0 || node == 1 || node == 11 || node == 13) << node;
    EXPECT_EQ(accepted_tells(), told_before + 3);
    EXPECT_EQ(message_of_task(), "Message sent: 3/3 recipients accepted; Sent copy saved");
    behave();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
