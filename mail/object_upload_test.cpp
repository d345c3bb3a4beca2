/*
 * Checks the striped upload of one file at two levels: the pure decisions about committed and
 * finished slots, then whole attempts against simulated nodes whose delay and failure are set per
 * node. In the attempts a NodeFile supplies the request, object_upload_file stages and sends it,
 * and the test reads the outcome from FileUploadStatus, the transfer records and the captured log.
 * Transfers can outlive the call that started them, so several tests look them up again by
 * operation id. Status arrays are indexed by slot, the position in the node list, not by node
 * number.
 */
#include "mail/object_upload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "mail/file_staging.h"
#include "mail/upload_test_support.h"

namespace {

using uploadtest::NodeFile;
using uploadtest::UploadFixture;

// ------------------------------------------------------------------ helpers

TEST(UploadHelpers, CannotSucceedTable) {
  // The finished count includes committed slots, so servers minus finished are still running. Row
  // one: 5 - 3 = 2 running plus 1 committed gives 3, below the 4 needed. Row two: 3 running plus 1
  // committed reaches 4, so success is still possible.
  struct Case {
    int committed, finished, servers, need;
    bool expected;
  } cases[] = {
      {1, 3, 5, 4, true},   // one committed, two failed, two running
      {1, 2, 5, 4, false},  // three still running could make it
      {4, 4, 5, 4, false},  // already enough
      {0, 0, 0, 4, false},  // no servers
      {0, 7, 5, 2, true},   // more finished than servers: none running
  };
  for (const Case& c : cases)
    EXPECT_EQ(upload_cannot_succeed(c.committed, c.finished, c.servers, c.need), c.expected)
        << c.committed << "/" << c.finished << "/" << c.servers << "/" << c.need;
}

TEST(UploadHelpers, SkippedOnlyWhenFlaggedAndNotCompleted) {
  uint8_t flags[25] = {};
  flags[3] = 1;
  EXPECT_TRUE(upload_slot_skipped(flags, 3, false, -1));
  // An existing transfer does not lift the flag unless its state is completed.
  EXPECT_TRUE(upload_slot_skipped(flags, 3, true, TRANSFER_STATE_UPLOADING));
  EXPECT_FALSE(upload_slot_skipped(flags, 3, true, TRANSFER_STATE_COMPLETED));  // its stripe is stored already
  EXPECT_FALSE(upload_slot_skipped(flags, 2, false, -1));
  EXPECT_FALSE(upload_slot_skipped(nullptr, 3, false, -1));
  // Index 25 is one past the flag array and must be refused before the array is read.
  EXPECT_FALSE(upload_slot_skipped(flags, 25, false, -1));
}

TEST(UploadHelpers, MergeSetsNeverClearsAndRetryMaskKeepsUncommitted) {
  auto cumulative = std::make_unique<FileUploadStatus>();
  auto attempt = std::make_unique<FileUploadStatus>();
  memset(cumulative.get(), 0, sizeof *cumulative);
  memset(attempt.get(), 0, sizeof *attempt);
  cumulative->committed[0] = 1;  // from an earlier attempt
  attempt->committed[2] = 1;
  attempt->has_operation[2] = 1;
  attempt->operation_id[2][0] = 0xAB;
  attempt->keys_unregistered[3] = 1;
  attempt->committed[4] = 1;  // outside the mask: ignored
  // The mask limits the merge to slots 1 to 3. Slot 0 is outside it and keeps its earlier commit
  // although the attempt holds 0 there.
  const uint8_t mask[25] = {0, 1, 1, 1};
  upload_status_merge(cumulative.get(), attempt.get(), mask, 5);
  EXPECT_EQ(cumulative->committed[0], 1);
  EXPECT_EQ(cumulative->committed[2], 1);
  EXPECT_EQ(cumulative->committed[4], 0);
  EXPECT_EQ(cumulative->operation_id[2][0], 0xAB);
  EXPECT_EQ(cumulative->keys_unregistered[3], 1);
  // The counts are taken over the merged result: slots 0 and 2 are committed, which leaves 1, 3
  // and 4 of the five as missed.
  EXPECT_EQ(cumulative->committed_count, 2);
  EXPECT_EQ(cumulative->missed_count, 3);

  const uint8_t candidates[25] = {1, 1, 1, 0, 1};
  uint8_t out[25];
  // The filler shows that all 25 output bytes get written, including those past the five slots in
  // use.
  memset(out, 7, sizeof out);
  // Candidates 0, 1, 2 and 4 minus the committed 0 and 2 leave slots 1 and 4. Slot 3 is
  // uncommitted too, but it was no candidate.
  EXPECT_EQ(upload_retry_mask(out, candidates, cumulative->committed, 5), 2);
  const uint8_t expected[25] = {0, 1, 0, 0, 1};
  EXPECT_EQ(memcmp(out, expected, sizeof out), 0);
}

TEST(UploadHelpers, CommonFailureStatusNeedsOneSharedByte) {
  auto st = std::make_unique<FileUploadStatus>();
  memset(st.get(), 0, sizeof *st);
  st->committed[0] = 1;
  st->last_status[0] = 9;  // committed slots do not count
  st->last_status[1] = st->last_status[2] = 212;
  EXPECT_EQ(upload_common_failure_status(st.get(), 3), 212);
  st->last_status[2] = 200;
  EXPECT_EQ(upload_common_failure_status(st.get(), 3), 0);
  // One uncommitted slot without a status is enough to lose the common answer, even though the
  // other still says 212.
  st->last_status[2] = 0;
  EXPECT_EQ(upload_common_failure_status(st.get(), 3), 0);
}

// ------------------------------------------------------------------ attempts on the simulated nodes

class ObjectUpload : public UploadFixture {
 protected:
  std::unique_ptr<FileUploadStatus> status_ = std::make_unique<FileUploadStatus>();
};

TEST_F(ObjectUpload, StagesUploadsAndTheStoredStripesRebuild) {
  const std::vector<uint8_t> nodes = {2, 5, 7, 9};
  NodeFile f(wallet_, guid_, nodes, 100000, 1, 11);
  ASSERT_EQ(object_upload_file(&f.q, status_.get()), RESULT_SUCCESS);
  // Four stripes with one parity need three commits. The call may return at the third, so the
  // fourth can be committed or not.
  EXPECT_GE(status_->committed_count, 3);
  EXPECT_TRUE(status_->staged);
  EXPECT_EQ(staging_folders(), 1);
  char hex[33];
  hex_encode_upper(guid_, 16, hex);
  EXPECT_NE(std::string(status_->operation_task[0]), "");
  // Every data stripe rebuilds the file without the parity, and the parity
  // stands in for a lost data stripe.
  EXPECT_EQ(rebuild_from_nodes(nodes.data(), 4, 1, f.bytes.size(), 3), f.bytes);
  EXPECT_EQ(rebuild_from_nodes(nodes.data(), 4, 1, f.bytes.size(), 0), f.bytes);
}

TEST_F(ObjectUpload, SecondRunStagesNothingAndSendsNothingCommitted) {
  const std::vector<uint8_t> nodes = {1, 3, 4};
  NodeFile f(wallet_, guid_, nodes, 40000, 0, 12);
  ASSERT_EQ(object_upload_file(&f.q, status_.get()), RESULT_SUCCESS);
  // Let every stripe finish, as a later run would find it.
  for (int s = 0; s < 3; s++) engine_test::wait_settled(status_->operation_id[s]);
  // Counted only after the stripes have settled, so any later growth must come from the second
  // run.
  const uint32_t sent = put_ranges_total();
  auto again = std::make_unique<FileUploadStatus>();
  ASSERT_EQ(object_upload_file(&f.q, again.get()), RESULT_SUCCESS);
  EXPECT_EQ(again->committed_count, 3);
  EXPECT_EQ(put_ranges_total(), sent);
  EXPECT_EQ(staging_folders(), 1);
  // Equal operation ids show that the second run found the existing transfers instead of creating
  // new ones.
  for (int s = 0; s < 3; s++) EXPECT_EQ(memcmp(again->operation_id[s], status_->operation_id[s], 16), 0) << s;
}

TEST_F(ObjectUpload, ReturnsAfterDCommitsAndLeavesOneStripeRunning) {
  const std::vector<uint8_t> nodes = {2, 5, 7, 9};
  set_node(9, 4000, false);  // the parity's node answers slowly
  NodeFile f(wallet_, guid_, nodes, 60000, 1, 13);
  LogCapture log;
  ASSERT_EQ(object_upload_file(&f.q, status_.get()), RESULT_SUCCESS);
  EXPECT_EQ(status_->committed_count, 3);
  EXPECT_EQ(status_->committed[3], 0);
  EXPECT_TRUE(log.contains("send is complete; leaving redundant stripe to finish in the background"));
  ObjectTransfer r;
  // The transfer record is read by id because the status only describes the moment the call
  // returned.
  ASSERT_EQ(transfer_get(status_->operation_id[3], &r), RESULT_SUCCESS);
  EXPECT_NE(r.state, TRANSFER_STATE_COMPLETED);
  EXPECT_EQ(r.pause_requested, 0);
  // It goes on in the background and completes.
  set_node(9, 0, false);
  EXPECT_EQ(engine_test::wait_settled(status_->operation_id[3]).state, TRANSFER_STATE_COMPLETED);
}

TEST_F(ObjectUpload, FirstAttemptStopsWhenItCannotSucceedRetryAttemptWaits) {
  const std::vector<uint8_t> nodes = {1, 2, 3, 4, 5};  // n = 5, d = 4
  // Nodes 2 and 3 fail, so at most three of the four needed stripes can commit. Nodes 4 and 5 are
  // merely slow, which leaves transfers running when the attempt gives up.
  set_node(2, 0, true);
  set_node(3, 0, true);
  set_node(4, 1000, false);
  set_node(5, 1000, false);
  NodeFile f(wallet_, guid_, nodes, 50000, 1, 14);
  LogCapture log;
  EXPECT_EQ(object_upload_file(&f.q, status_.get()), RESULT_ERROR);
  EXPECT_TRUE(log.contains("cannot succeed this attempt; stopping"));
  EXPECT_LE(status_->committed_count, 1);
  int running = 0;
  // Slots 3 and 4 are the slow nodes 4 and 5.
  for (int s = 3; s < 5; s++) {
    ObjectTransfer r;
    ASSERT_EQ(transfer_get(status_->operation_id[s], &r), RESULT_SUCCESS);
    if (r.state != TRANSFER_STATE_COMPLETED) running++;
    EXPECT_EQ(r.pause_requested, 0);
  }
  EXPECT_GT(running, 0);  // it did not wait for them

  // The retry over the slots left: the same picture, but it waits.
  auto retry = std::make_unique<FileUploadStatus>();
  // Slot 0, on the healthy node 1, is left out; the other four are tried again.
  const uint8_t pending[25] = {0, 1, 1, 1, 1};
  f.q.pending_mask = pending;
  f.q.previous_status = status_.get();
  log.clear();
  // Still an error: slots 3 and 4 commit this time, but with slot 0 that makes three at best, and
  // four are needed.
  EXPECT_EQ(object_upload_file(&f.q, retry.get()), RESULT_ERROR);
  EXPECT_FALSE(log.contains("cannot succeed"));
  EXPECT_EQ(retry->committed[3], 1);
  EXPECT_EQ(retry->committed[4], 1);
}

TEST_F(ObjectUpload, StallReturnsOneAndPausesNothing) {
  TimingPolicy p;
  policy_get(&p);
  p.ombrix_send_object_deadline_ms = 5000;  // the policy's minimum
  ASSERT_EQ(policy_install(&p), RESULT_SUCCESS);
  const std::vector<uint8_t> nodes = {6, 7, 8};
  // Every node answers after 7000 ms, later than the 5000 ms deadline, so no stripe can commit
  // within the window.
  for (int node : nodes) set_node(node, 7000, false);
  NodeFile f(wallet_, guid_, nodes, 30000, 1, 15);
  LogCapture log;
  EXPECT_EQ(object_upload_file(&f.q, status_.get()), RESULT_ERROR);
  EXPECT_TRUE(log.contains("object upload made no progress for 5000 ms"));
  // Giving up on the wait must leave the transfers themselves alone: neither paused nor asked to
  // pause.
  for (int s = 0; s < 3; s++) {
    ObjectTransfer r;
    ASSERT_EQ(transfer_get(status_->operation_id[s], &r), RESULT_SUCCESS);
    EXPECT_EQ(r.pause_requested, 0) << s;
    EXPECT_NE(r.state, TRANSFER_STATE_PAUSED) << s;
  }
}

TEST_F(ObjectUpload, RefusesBadRequestsAndAMismatchedPreparedFile) {
  const std::vector<uint8_t> nodes = {1, 2, 3};
  NodeFile f(wallet_, guid_, nodes, 1000, 1, 16);
  // Each case starts again from the valid request, so only the field changed last can cause the
  // refusal.
  FileUploadRequest q = f.q;
  q.slot_list[2] = 1;  // two slots on one node
  EXPECT_EQ(object_upload_file(&q, status_.get()), RESULT_INVALID_PARAM);
  q = f.q;
  // Three nodes with one parity leave two data stripes, so three does not add up.
  q.data_stripes = 3;
  EXPECT_EQ(object_upload_file(&q, status_.get()), RESULT_INVALID_PARAM);
  q = f.q;
  q.previous_status = status_.get();
  EXPECT_EQ(object_upload_file(&q, status_.get()), RESULT_INVALID_PARAM);
  q = f.q;
  q.source_data = nullptr;
  EXPECT_EQ(object_upload_file(&q, status_.get()), RESULT_NOT_FOUND);  // nothing staged, no source
  q = f.q;
  auto* prepared = new PreparedFile();
  prepared->file_type = 9;  // another file
  q.prepared = prepared;
  EXPECT_EQ(object_upload_file(&q, status_.get()), RESULT_INVALID_PARAM);  // and the prepared file is freed
  // Holds for all the cases above: a refused request sends no data.
  EXPECT_EQ(put_ranges_total(), 0u);
}


TEST_F(ObjectUpload, AFlaggedSlotIsNotUploaded) {
  const std::vector<uint8_t> nodes = {1, 2, 3};
  NodeFile f(wallet_, guid_, nodes, 20000, 1, 17);
  uint8_t skip[25] = {};
  // Of three slots with one parity two must commit, so the attempt still succeeds without slot 2.
  skip[2] = 1;
  f.q.skip_flags = skip;
  LogCapture log;
  ASSERT_EQ(object_upload_file(&f.q, status_.get()), RESULT_SUCCESS);
  EXPECT_EQ(status_->committed_count, 2);
  // The flagged slot gets no transfer at all, not one that is created and then left idle.
  EXPECT_EQ(status_->has_operation[2], 0);
  EXPECT_TRUE(log.contains("server known unregistered or down; not uploading this stripe now"));
}

TEST_F(ObjectUpload, StopOfTheSendWorkerEndsTheWatchWithoutPausing) {
  const std::vector<uint8_t> nodes = {4, 5, 6};
  // Answers take 1500 ms and the stop comes after 1000 ms, so the stop arrives while the stripes
  // are still waiting.
  for (int node : nodes) set_node(node, 1500, false);
  NodeFile f(wallet_, guid_, nodes, 20000, 1, 18);
  // Staged beforehand, so the stop meets the watch loop, not the staging.
  auto paths = std::make_unique<FileUploadPaths[]>(1);
  ASSERT_EQ(stage_stripes(&f.q, &paths[0], status_.get()), RESULT_SUCCESS);
  // The stripes are staged first and recorded second; the upload then starts from this record.
  ASSERT_EQ(file_staging_record_write(&f.q, &paths[0], status_.get()), RESULT_SUCCESS);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    send_worker_stop_set(true);
  });
  const CoreResult r = object_upload_file(&f.q, status_.get());
  stopper.join();
  // The stop flag is not tied to one call, so it is lowered again before the checks, where an
  // ASSERT could leave the test early.
  send_worker_stop_set(false);
  EXPECT_EQ(r, RESULT_ERROR);
  // Two commits would have met the need of this file, so fewer than two shows that the stop ended
  // the attempt.
  EXPECT_LT(status_->committed_count, 2);
  for (int s = 0; s < 3; s++) {
    // The stop can come before a slot has a transfer, and then there is no id to look up.
    if (!status_->has_operation[s]) continue;
    ObjectTransfer t;
    ASSERT_EQ(transfer_get(status_->operation_id[s], &t), RESULT_SUCCESS);
    EXPECT_EQ(t.pause_requested, 0) << s;
  }
}

}  // namespace
