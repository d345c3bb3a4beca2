/*
 * Exercises the server plan, its revisions, the file staging record and the placement status of a
 * send against a real test database. A fixture creates the parent job and opens the transfer store
 * on the same database, and the tests then store checkpoints and transfers under one guid and one
 * task id and read the outcome back through the public functions. Valid plans go through the plan
 * writer, while malformed ones are assembled byte by byte and stored directly, because the writer
 * would refuse them. The classification of a single transfer is tested without the fixture, on
 * structures in memory.
 */
#include "mail/send_progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/task_file.h"
#include "mail/checkpoint_payload.h"
#include "mail/mail_sql.h"
#include "mail/mail_test_support.h"
#include "mail/parent_jobs.h"
#include "transfer/transfer_store.h"

namespace {

using mailtest::guid_of;

// The parent job, the inserted transfers, the task record and the status queries all use this id;
// transfers stored under another would not belong to the task being asked about.
constexpr const char* kTask = "Jan-01-26_01-02-03-pm-abcd";

// EXPECT is used here and in `stored` because a gtest ASSERT can only stand in a function
// returning void. The port follows from the index, so node 5 gets 20005 and different nodes never
// share a port.
ServerEndpoint node_endpoint(int index) {
  ServerEndpoint e;
  EXPECT_EQ(endpoint_init_node(&e, index, "127.0.0.1", uint16_t(20000 + index)), RESULT_SUCCESS);
  return e;
}

// Each test starts with an empty parent job under `guid_`, so slot 1 is free until the test writes
// a plan. `other` guids are needed for a second plan, since a parent holds just one.
class SendProgress : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    MailDbTest::SetUp();
    guid_of(9, guid_);
    const uint8_t request[] = {1, 2, 3};
    // Checkpoints hang on a parent job, so it is created before a test writes any of them.
    ASSERT_EQ(parent_create(guid_, kTask, request, sizeof request), RESULT_SUCCESS);
    ASSERT_EQ(transfer_store_open(db_path().c_str()), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The store is closed while the base fixture's database is still there, the reverse of the
    // order in SetUp.
    transfer_store_close();
    MailDbTest::TearDown();
  }
  // A plan payload written as it is stored, without the writer's checks.
  void write_raw_plan(uint64_t kind, const std::vector<std::vector<uint8_t>>& servers) {
    // The caller supplies each server's stored bytes, one byte for a node index or 224 for an
    // endpoint, so one helper serves both plan kinds. An ASSERT that fails in here leaves only
    // this helper, not the calling test.
    PayloadBuilder b;
    payload_builder_init(&b);
    payload_append_head(&b, kind);
    payload_append_u64(&b, servers.size());
    for (const auto& s : servers) payload_append_bytes(&b, s.data(), s.size());
    // The tail both kinds share: denomination 1, serial 4660, two files, sizes 100 and 200.
    // `plan_nodes` uses the same identity.
    const uint64_t tail[] = {1, 4660, 2, 100, 200};
    for (uint64_t v : tail) payload_append_u64(&b, v);
    // One zero more than there are servers: n slot fees and then the inbox fee. Three servers give
    // four zeros, and with a different count the record would be malformed for a reason the test
    // did not intend.
    for (size_t i = 0; i <= servers.size(); i++) payload_append_u64(&b, 0);
    ASSERT_TRUE(b.ok);
    ASSERT_EQ(parent_checkpoint_write(guid_, SEND_PLAN_SLOT, b.data, b.length), RESULT_SUCCESS);
    payload_builder_free(&b);
  }
  // `fees` and `inbox` work both ways: a first call stores their values in the plan, a later call
  // overwrites them with the stored ones, or with zeros on a mismatch. Identity is fixed, so only
  // servers and sizes can differ between calls.
  CoreResult plan_nodes(const std::vector<uint8_t>& nodes, std::vector<uint64_t> sizes, uint64_t* fees,
                        uint64_t* inbox) {
    return send_plan_record_nodes(guid_, nodes.data(), int(nodes.size()), 1, 4660, sizes.data(), int(sizes.size()),
                                  fees, inbox);
  }
  // An upload of the send by the task, to the node of `node`.
  void add_transfer(int id, int node, int32_t state, int32_t retries, int32_t last_result, int64_t expires_at,
                    const char* error = "", uint8_t file_type = 0) {
    auto t = std::make_unique<ObjectTransfer>();
    memset(t.get(), 0, sizeof *t);
    for (int i = 0; i < 16; i++) {
      // Identifiers must differ between the transfers of one test. Id 1 yields operation bytes 17
      // to 32 and id 2 yields 33 to 48, so callers pass a fresh id for each row, even for a second
      // upload to the same node.
      t->operation_id[i] = uint8_t(id * 16 + i + 1);
      t->transfer_id[i] = uint8_t(0x40 + id + i);
    }
    // The object id of an upload is the guid of its send; this ties the row to the parent's plan.
    memcpy(t->object_id, guid_, 16);
    t->direction = TRANSFER_DIRECTION_UPLOAD;
    t->state = state;
    // The node index is what matches a transfer to a slot of the plan, so `node` has to be one of
    // the plan's servers to affect the status.
    t->kaldu_id = uint8_t(node);
    t->file_type = file_type;
    t->max_parallel = 1;
    t->retry_count = retries;
    t->last_result = last_result;
    t->expires_at = uint64_t(expires_at);
    snprintf(t->error_message, sizeof t->error_message, "%s", error);
    t->created_at = t->updated_at = 1000;
    ASSERT_EQ(transfer_store_insert_owned(t.get(), kTask), RESULT_SUCCESS);
  }
  uint8_t guid_[16];
};

// The 224-byte stored form of an endpoint, as a kind 4 plan holds it.
std::vector<uint8_t> stored(const ServerEndpoint& e) {
  std::vector<uint8_t> out(ENDPOINT_RECORD_SIZE);
  EXPECT_EQ(endpoint_serialize(&e, out.data()), RESULT_SUCCESS);
  return out;
}

TEST_F(SendProgress, RepeatedNodeIndexReadsAsError) {
  write_raw_plan(SEND_PLAN_KIND_NODES, {{3}, {7}, {3}});
  uint8_t nodes[SEND_PLAN_MAX_SLOTS];
  int n = -1;
  EXPECT_EQ(send_plan_read_nodes(guid_, nodes, &n, nullptr), RESULT_ERROR);
  // A failed read also resets the count, so a caller that overlooks the code sees no servers
  // rather than a stale number.
  EXPECT_EQ(n, 0);
}

TEST_F(SendProgress, TwoEndpointsOfOneNodeReadAsCorrupt) {
  // Three servers are the minimum for an endpoint plan, so the count is valid and the repeated
  // node is what makes the record corrupt.
  ServerEndpoint a = node_endpoint(5), b = node_endpoint(5), c = node_endpoint(6);
  b.port = 30000;  // another port, the same node
  write_raw_plan(SEND_PLAN_KIND_ENDPOINTS, {stored(a), stored(b), stored(c)});
  ServerEndpoint endpoints[SEND_PLAN_MAX_SLOTS];
  int n = -1;
  EXPECT_EQ(send_plan_read_endpoints(guid_, endpoints, &n, nullptr), RESULT_CORRUPT_FILE);
  uint8_t nodes[SEND_PLAN_MAX_SLOTS];
  EXPECT_EQ(send_plan_read_nodes(guid_, nodes, &n, nullptr), RESULT_ERROR);  // not a node plan
}

TEST_F(SendProgress, RevisionExchangingOneSlotBecomesTheCurrentList) {
  uint64_t fees[4] = {10, 20, 30, 40}, inbox = 5;
  ASSERT_EQ(plan_nodes({1, 2, 3, 4}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  uint8_t nodes[SEND_PLAN_MAX_SLOTS];
  int n = 0, next = 0;
  ASSERT_EQ(send_plan_read_nodes(guid_, nodes, &n, &next), RESULT_SUCCESS);
  // Without revisions the first free revision slot is 11; the one written below takes it and moves
  // the answer to 12.
  EXPECT_EQ(next, 11);
  // A revision is a complete list, not a difference. Only the third entry changes, from node 3 to
  // node 9, and the others keep their positions because stripes and fees belong to slots.
  ServerEndpoint revision[4] = {node_endpoint(1), node_endpoint(2), node_endpoint(9), node_endpoint(4)};
  ASSERT_EQ(send_server_list_revision_write(guid_, revision, 4), RESULT_SUCCESS);
  ASSERT_EQ(send_plan_read_nodes(guid_, nodes, &n, &next), RESULT_SUCCESS);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::vector<uint8_t>(nodes, nodes + 4), (std::vector<uint8_t>{1, 2, 9, 4}));
  EXPECT_EQ(next, 12);
  ServerEndpoint endpoints[SEND_PLAN_MAX_SLOTS];
  // Revisions store endpoints even for a node plan, but slot 1 stays kind 1 and decides which
  // reader applies.
  EXPECT_EQ(send_plan_read_endpoints(guid_, endpoints, &n, nullptr), RESULT_NOT_FOUND);

  // A resumed send verifies against the revised list and keeps its fees.
  uint64_t again[4] = {}, again_inbox = 0;
  // The list the plan began with no longer matches once a revision exists, so a resuming caller
  // must read the current list first.
  EXPECT_EQ(plan_nodes({1, 2, 3, 4}, {100, 200}, again, &again_inbox), RESULT_ERROR);
  // `again` goes in as zeros and comes back with the stored fees: the replacement server in a slot
  // inherits that slot's fee.
  ASSERT_EQ(plan_nodes({1, 2, 9, 4}, {100, 200}, again, &again_inbox), RESULT_SUCCESS);
  EXPECT_EQ(again[3], 40u);
  EXPECT_EQ(again_inbox, 5u);
}

TEST_F(SendProgress, PlanVerifyWithAnotherFileCountHandsBackNoFees) {
  uint64_t fees[3] = {7, 8, 9}, inbox = 3;
  ASSERT_EQ(plan_nodes({0, 1, 2}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  EXPECT_EQ(plan_nodes({0, 1, 2}, {100, 200, 300}, fees, &inbox), RESULT_ERROR);
  // The mismatch clears the caller's 7, 8, 9 and 3, so a failed verification can't leave fees that
  // look confirmed.
  EXPECT_EQ(fees[0] + fees[1] + fees[2] + inbox, 0u);
  EXPECT_EQ(plan_nodes({0, 1, 3}, {100, 200}, fees, &inbox), RESULT_ERROR);
  // A repeated server is a bad argument, answered differently from the valid but different list
  // just above.
  EXPECT_EQ(plan_nodes({0, 1, 1}, {100, 200}, fees, &inbox), RESULT_INVALID_PARAM);

  uint8_t other[16];
  // The endpoint plan needs a parent of its own, as slot 1 of the fixture's job already holds a
  // node plan.
  ASSERT_EQ(mailtest::parent_of(10, "other-task", other), RESULT_SUCCESS);
  ServerEndpoint endpoints[3] = {node_endpoint(0), node_endpoint(1), node_endpoint(2)};
  const uint64_t sizes[] = {100, 200, 300};
  uint64_t efees[3] = {1, 2, 3}, einbox = 4;
  ASSERT_EQ(send_plan_record_endpoints(other, endpoints, 3, 1, 4660, sizes, 2, efees, &einbox), RESULT_SUCCESS);
  EXPECT_EQ(send_plan_record_endpoints(other, endpoints, 3, 1, 4660, sizes, 3, efees, &einbox), RESULT_CORRUPT_FILE);
  EXPECT_EQ(efees[0] + efees[1] + efees[2] + einbox, 0u);
  // The fees passed in are zeros after the failed call, yet 3 and 4 come back: a mismatch leaves
  // the stored plan as it was.
  ASSERT_EQ(send_plan_record_endpoints(other, endpoints, 3, 1, 4660, sizes, 2, efees, &einbox), RESULT_SUCCESS);
  EXPECT_EQ(efees[2], 3u);
  EXPECT_EQ(einbox, 4u);
  const uint8_t as_nodes[] = {0, 1, 2};
  // The servers are the same nodes 0, 1 and 2, but the kind is part of what is verified, so an
  // endpoint plan never passes as a node plan.
  EXPECT_EQ(send_plan_record_nodes(other, as_nodes, 3, 1, 4660, sizes, 2, efees, &einbox), RESULT_ERROR);
}

TEST_F(SendProgress, SendWithoutTransfersNeedsAllButOne) {
  uint64_t fees[5] = {}, inbox = 0;
  ASSERT_EQ(plan_nodes({1, 3, 5, 7, 9}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  SendPlacementStatus status;
  ASSERT_EQ(send_placement_status_get(guid_, kTask, -1, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.server_count, 5);
  // With no staging record to give the stripe count, the need is n - 1, here 5 - 1 = 4, which
  // allows for one parity stripe.
  EXPECT_EQ(status.needed, 4);
  EXPECT_EQ(status.unavailable_count, 0);
  EXPECT_EQ(status.undeliverable, 0);
}

TEST_F(SendProgress, OnlyUnexpiredCompletedStripesCount) {
  uint64_t fees[3] = {}, inbox = 0;
  ASSERT_EQ(plan_nodes({1, 2, 3}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  const int64_t now = mail_now_seconds();
  add_transfer(1, 1, TRANSFER_STATE_COMPLETED, 0, 0, now + 3600);
  // Stored, but expired a second ago: the server may have dropped the stripe, so it no longer
  // counts towards delivery.
  add_transfer(2, 2, TRANSFER_STATE_COMPLETED, 0, 0, now - 1);
  SendPlacementStatus status;
  ASSERT_EQ(send_placement_status_get(guid_, kTask, 0, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.servers_completed, 1);
  // `completed` is indexed by the slot in the plan, not by node: nodes 1 and 2 sit in slots 0 and
  // 1.
  EXPECT_EQ(status.completed[0], 1);
  EXPECT_EQ(status.completed[1], 0);
}

TEST_F(SendProgress, NotRegisteredAtOnceDownOnlyFromTheFourthRetry) {
  uint64_t fees[5] = {}, inbox = 0;
  ASSERT_EQ(plan_nodes({1, 3, 5, 7, 9}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  add_transfer(1, 3, TRANSFER_STATE_FAILED, 3, RESULT_TIMEOUT, 0);  // three retries: not yet down
  add_transfer(2, 9, TRANSFER_STATE_FAILED, 1, RESULT_KEYS_UNREGISTERED, 0);
  SendPlacementStatus status;
  ASSERT_EQ(send_placement_status_get(guid_, kTask, 0, &status), RESULT_SUCCESS);
  // Only node 9 counts, its refusal needing no retries. Four servers remain and four are needed,
  // so the send can still be delivered.
  EXPECT_EQ(status.unavailable_count, 1);
  EXPECT_EQ(status.undeliverable, 0);
  EXPECT_STREQ(status.message, "");

  // A second upload to node 3, now at the limit of four retries. Two servers are out, 5 - 2 = 3
  // remain against a need of 4, and the send becomes undeliverable.
  add_transfer(3, 3, TRANSFER_STATE_FAILED, 4, RESULT_TIMEOUT, 0);
  ASSERT_EQ(send_placement_status_get(guid_, kTask, -1, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.unavailable_count, 2);
  EXPECT_EQ(status.needed, 4);
  EXPECT_EQ(status.undeliverable, 1);
  EXPECT_STREQ(status.message,
               "Could not deliver: 2 of 5 storage servers are unavailable (KALDU 3 down, KALDU 9 not registered). "
               "Send the message again.");
  // Counting refusals only, the unanswered server is not held against the send.
  ASSERT_EQ(send_placement_status_refused(guid_, kTask, -1, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.unavailable_count, 1);
  EXPECT_EQ(status.undeliverable, 0);
  // A refusal with no retry at all brings the refused servers to two. The message names node 7
  // before node 9 although its row was added later, since the list follows the plan's slot order.
  add_transfer(4, 7, TRANSFER_STATE_FAILED, 0, RESULT_KEYS_UNREGISTERED, 0);
  ASSERT_EQ(send_placement_status_refused(guid_, kTask, -1, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.undeliverable, 1);
  EXPECT_STREQ(status.message,
               "Could not deliver: 2 of 5 storage servers are unavailable (KALDU 7 not registered, KALDU 9 not "
               "registered). Send the message again.");
}

// A server that answers wrongly counts as down like a silent one, and the
// text says what it answered; counting refusals only, neither is held
// against the send.
TEST_F(SendProgress, WrongAnswersOnEveryRetryCountAsDownWithWhatTheServerAnswered) {
  uint64_t fees[5] = {}, inbox = 0;
  ASSERT_EQ(plan_nodes({1, 3, 5, 7, 9}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  // The error text repeats in other failures; the result code is what yields "reply failed its
  // proof".
  add_transfer(1, 3, TRANSFER_STATE_PAUSED, 4, RESULT_HELPER_REJECTED, 0, "Object Transfer capability query failed");
  add_transfer(2, 9, TRANSFER_STATE_PAUSED, 2, RESULT_MALFORMED_FRAME, 0, "OBJECT_BEGIN failed");  // retries left
  SendPlacementStatus status;
  ASSERT_EQ(send_placement_status_get(guid_, kTask, 0, &status), RESULT_SUCCESS);
  // Node 9 has used two of its four retries and stays available, so one lost server is still
  // covered by parity.
  EXPECT_EQ(status.unavailable_count, 1);
  EXPECT_EQ(status.undeliverable, 0);

  add_transfer(3, 9, TRANSFER_STATE_PAUSED, 4, RESULT_MALFORMED_FRAME, 0, "OBJECT_BEGIN failed");
  ASSERT_EQ(send_placement_status_get(guid_, kTask, 0, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.undeliverable, 1);
  EXPECT_STREQ(status.message,
               "Could not deliver: 2 of 5 storage servers are unavailable (KALDU 3 reply failed its proof, KALDU 9 "
               "unreadable reply). Send the message again.");
  ASSERT_EQ(send_placement_status_refused(guid_, kTask, 0, &status), RESULT_SUCCESS);
  // Both servers answered, but neither said its keys were unregistered, so the start-of-run
  // decision would not give up on this send.
  EXPECT_EQ(status.unavailable_count, 0);
}

// What makes a send's upload count its server as down, and what the text
// says the server answered. Silence and wrong answers count once the upload
// spent every retry (across the attempts of its send), an answer that failed
// it for good at once; the upload's own failures and pauses never count.
TEST(SendTransferOutcome, WhatCountsAsDownAndWhatTheServerAnswered) {
  // Several rows differ in one input only. "Could not start" and "an error reply on every retry"
  // share state, retries, result and status, and the error text alone separates silence from an
  // answer. Unregistered keys are not down here because refusals are counted separately. "Asked
  // again now" has spent its retries too, but an upload in progress is not held against its
  // server.
  struct Case {
    const char* name;
    int32_t state, retries, result;
    uint8_t status;
    const char* error;
    bool down;
    const char* text;
  } cases[] = {
      {"silent, retries left", TRANSFER_STATE_PAUSED, 3, RESULT_TIMEOUT, 0, "", false, "no response"},
      {"silent on every retry", TRANSFER_STATE_PAUSED, 4, RESULT_NETWORK_ERROR, 0, "", true, "no response"},
      {"could not start", TRANSFER_STATE_PAUSED, 4, RESULT_ERROR, 0, "Transfer worker could not start", true,
       "no response"},
      {"proof failed, retries left", TRANSFER_STATE_PAUSED, 2, RESULT_HELPER_REJECTED, 0,
       "Object Transfer capability query failed", false, "reply failed its proof"},
      {"proof failed on every retry", TRANSFER_STATE_PAUSED, 4, RESULT_HELPER_REJECTED, 0,
       "Object Transfer capability query failed", true, "reply failed its proof"},
      {"a status on every retry", TRANSFER_STATE_PAUSED, 4, RESULT_ERROR, 17,
       "OBJECT_BEGIN rejected by KALDU 8 (status 17)", true, "status 17"},
      {"a status that failed it", TRANSFER_STATE_FAILED, 0, RESULT_ERROR, 17,
       "OBJECT_BEGIN rejected by KALDU 8 (status 17)", true, "status 17"},
      {"an error reply on every retry", TRANSFER_STATE_PAUSED, 4, RESULT_ERROR, 0,
       "Object Transfer capability query failed", true, "Object Transfer capability query failed"},
      {"keys not registered", TRANSFER_STATE_FAILED, 0, RESULT_KEYS_UNREGISTERED, 212, "no keys", false,
       "server keys not registered on the KALDU"},
      {"its own file error", TRANSFER_STATE_PAUSED, 4, RESULT_FILE_ERROR, 0, "Failed to hash source file", false,
       "Failed to hash source file"},
      {"paused by request", TRANSFER_STATE_PAUSED, 4, RESULT_CANCELLED, 0,
       "Transfer paused; resume retains its server ID", false, "Transfer paused; resume retains its server ID"},
      {"re-armed, not yet asked", TRANSFER_STATE_PAUSED, 4, RESULT_SUCCESS, 0, "", false, "no response"},
      {"asked again now", TRANSFER_STATE_BEGINNING, 4, RESULT_HELPER_REJECTED, 0, "", false, "reply failed its proof"},
      {"stored", TRANSFER_STATE_COMPLETED, 4, RESULT_SUCCESS, 250, "Object upload completed", false,
       "Object upload completed"},
  };
  for (const Case& c : cases) {
    auto t = std::make_unique<ObjectTransfer>();
    // Zeroed so that the fields a case doesn't set can't influence the classification.
    memset(t.get(), 0, sizeof *t);
    t->direction = TRANSFER_DIRECTION_UPLOAD;
    t->state = c.state;
    t->retry_count = c.retries;
    t->last_result = c.result;
    t->last_status = c.status;
    snprintf(t->error_message, sizeof t->error_message, "%s", c.error);
    // Checked against the state and the retry count, while the text below describes the last
    // answer even for rows that do not count as down.
    EXPECT_EQ(send_transfer_counts_down(t.get()), c.down) << c.name;
    char text[96];
    send_transfer_answer_text(t.get(), text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.name;
  }
}

TEST_F(SendProgress, WorstFileWinsAndTaskNamesTheFileType) {
  uint64_t fees[3] = {}, inbox = 0;
  ASSERT_EQ(plan_nodes({1, 2, 3}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  const int64_t now = mail_now_seconds();
  for (int node = 1; node <= 3; node++) add_transfer(node, node, TRANSFER_STATE_COMPLETED, 0, 0, now + 3600, "", 0);
  // Type 0 now has three servers, type 2 has one and type 1 has none, so type 1 is the worst
  // although no transfer mentions it.
  add_transfer(4, 1, TRANSFER_STATE_COMPLETED, 0, 0, now + 3600, "", 2);
  SendPlacementStatus status;
  ASSERT_EQ(send_placement_status_get(guid_, kTask, -1, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.storage_file_type, 1);  // no transfer at all: fewest completed
  EXPECT_EQ(status.servers_completed, 0);

  ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  // The query for a task takes the file type from this data, so the same transfers now answer for
  // type 2 and its single stored stripe instead of the worst file.
  ASSERT_EQ(task_add_data(kTask, "\"storage_file_type\" : 2"), RESULT_SUCCESS);
  ASSERT_EQ(send_upload_status_for_task(guid_, kTask, &status), RESULT_SUCCESS);
  EXPECT_EQ(status.storage_file_type, 2);
  EXPECT_EQ(status.servers_completed, 1);
  ASSERT_EQ(send_progress_report(kTask, &status, 1), RESULT_SUCCESS);
  char data[1024];
  ASSERT_EQ(task_read_data(kTask, data, sizeof data), RESULT_SUCCESS);
  // The report merges the counts into the task's data, where they are read back as text.
  EXPECT_NE(std::string(data).find("\"servers_completed\": 1"), std::string::npos) << data;
}

TEST_F(SendProgress, MalformedStagingRecordFailsThePlacement) {
  uint64_t fees[3] = {}, inbox = 0;
  ASSERT_EQ(plan_nodes({1, 2, 3}, {100, 200}, fees, &inbox), RESULT_SUCCESS);
  PayloadBuilder b;
  payload_builder_init(&b);
  payload_append_head(&b, SEND_STAGING_KIND);
  // In stored order: file type 0, retention 86400, class 1, n = 3, d = 3. The n agrees with the
  // plan, but d may be at most n - 1 = 2, as one slot holds parity. The status fails rather than
  // falling back to n - 1 as it does when no record exists.
  for (uint64_t v : {uint64_t{0}, uint64_t{86400}, uint64_t{1}, uint64_t{3}, uint64_t{3}}) payload_append_u64(&b, v);
  ASSERT_EQ(parent_checkpoint_write(guid_, SEND_STAGING_FIRST_SLOT, b.data, b.length), RESULT_SUCCESS);
  payload_builder_free(&b);
  SendPlacementStatus status;
  EXPECT_EQ(send_placement_status_get(guid_, kTask, 0, &status), RESULT_ERROR);  // d must be below n
}

// A valid record that tests alter as needed: two data stripes and one parity stripe over three
// slots.
std::unique_ptr<FileStagingRecord> staging_record() {
  auto r = std::make_unique<FileStagingRecord>();
  // The round trip compares whole structures with memcmp, so padding, unused slots and the bytes
  // behind each string have to be zero.
  memset(r.get(), 0, sizeof *r);
  r->file_type = 10;
  r->retention_seconds = 86400;
  r->storage_class = 0;  // written as 1
  r->n = 3;
  r->d = 2;
  r->slot_list[0] = 4, r->slot_list[1] = 5, r->slot_list[2] = 6;
  r->file_size = 1001;
  r->file_crc32 = 0xDEADBEEF;
  r->file_sha256[0] = 0x11;
  for (int i = 0; i < 3; i++) {
    FileStagingSlot& slot = r->slots[i];
    slot.path_kind = 1;
    snprintf(slot.stored_path, sizeof slot.stored_path, "ObjectTransfers/x/stripe-%d", i);
    // The data stripe size rounds up, and the parity slot has the same size, so all three slots
    // hold 501.
    slot.stripe_size = 501;  // ceil(1001 / 2)
    slot.stripe_sha256[31] = uint8_t(i);
    // Covers both ends of the range: 16 characters, the most that fit beside the terminator, and
    // an empty code for a slot without one.
    snprintf(slot.locker_code, sizeof slot.locker_code, "%s", i == 1 ? "" : "LOCKER-CODE-0016");
  }
  return r;
}

TEST_F(SendProgress, StagingRecordRoundTripAndRules) {
  auto record = staging_record();
  ASSERT_EQ(file_staging_record_put(guid_, record.get()), RESULT_SUCCESS);
  auto loaded = std::make_unique<FileStagingRecord>();
  ASSERT_EQ(file_staging_record_get(guid_, 10, loaded.get()), RESULT_SUCCESS);
  // The writer takes a const record and stores class 0 as 1, so the expected copy is adjusted by
  // hand before the comparison.
  record->storage_class = 1;
  EXPECT_EQ(memcmp(loaded.get(), record.get(), sizeof *record), 0);
  // Type 11 maps to slot 111, which is empty, so the checkpoint read's own code comes through
  // instead of RESULT_FILE_ERROR.
  EXPECT_EQ(file_staging_record_get(guid_, 11, loaded.get()), RESULT_NOT_FOUND);

  // The stored head: magic, kind 2, file type, retention, class, n, d, slots.
  uint8_t* payload = nullptr;
  size_t length = 0;
  ASSERT_EQ(parent_checkpoint_read(guid_, SEND_STAGING_FIRST_SLOT + 10, &payload, &length), RESULT_SUCCESS);
  std::vector<uint8_t> bytes(payload, payload + length);
  // The read hands over a heap buffer that the caller frees; the bytes were copied first because
  // the steps below lengthen and shorten them.
  free(payload);
  // Spelled out byte by byte instead of built with the payload helpers, so a change in framing,
  // field order or number width fails here. Records already on disk depend on this form.
  const uint8_t head[] = {0, 0, 0, 'O', 'B', 'P', 'S', 1, 0, 0, 0,    0,    0, 0, 0, 2, 0, 0, 0, 0,
                          0, 0, 0, 10,  0,   0,   0,   0, 0, 1, 0x51, 0x80, 0, 0, 0, 0, 0, 0, 0, 1,
                          0, 0, 0, 0,   0,   0,   0,   3, 0, 0, 0,    0,    0, 0, 0, 2, 4, 5, 6};
  ASSERT_GT(bytes.size(), sizeof head);
  EXPECT_EQ(memcmp(bytes.data(), head, sizeof head), 0);
  int d = 0;
  EXPECT_EQ(send_staging_stripes_parse(bytes.data(), bytes.size(), 10, 3, &d), RESULT_SUCCESS);
  EXPECT_EQ(d, 2);

  // Trailing bytes are refused even when everything before them decodes.
  bytes.push_back(0);
  EXPECT_EQ(file_staging_record_decode(bytes.data(), bytes.size(), loaded.get()), RESULT_FILE_ERROR);
  bytes.pop_back();
  // The first pop removes the added byte, the second cuts the real record short by one, inside the
  // last slot's locker code.
  bytes.pop_back();
  EXPECT_EQ(file_staging_record_decode(bytes.data(), bytes.size(), loaded.get()), RESULT_FILE_ERROR);

  // Rules checked on writing, so that a record the decoder would refuse is never stored. The
  // stripe size case uses 500, the rounded-down half of 1001, where 501 is required.
  const struct {
    const char* what;
    void (*change)(FileStagingRecord*);
  } refused[] = {
      {"d equals n", [](FileStagingRecord* r) { r->d = 3; }},
      {"one slot", [](FileStagingRecord* r) { r->n = 1, r->d = 1; }},
      {"stripe size", [](FileStagingRecord* r) { r->slots[2].stripe_size = 500; }},
      {"path kind", [](FileStagingRecord* r) { r->slots[0].path_kind = 3; }},
      {"empty path", [](FileStagingRecord* r) { r->slots[1].stored_path[0] = 0; }},
  };
  for (const auto& c : refused) {
    auto bad = staging_record();
    c.change(bad.get());
    // Type 20 goes to the empty slot 120. At type 10 the record stored earlier occupies the slot,
    // and a write that got past the rules would meet RESULT_BUSY instead.
    bad->file_type = 20;
    EXPECT_EQ(file_staging_record_put(guid_, bad.get()), RESULT_INVALID_PARAM) << c.what;
  }
}

}  // namespace
