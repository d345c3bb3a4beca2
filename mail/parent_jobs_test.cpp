/*
 * Exercises the parent job store through its library calls and raw SQL on the same database. A
 * test creates jobs by small numbers: guid_of turns n into the GUID and "task-<n>" is the task id,
 * so SQL can name job 1 as x'A5...01'. The calls under test then write checkpoints, list jobs by
 * outcome, count failures or turn a stopped send into a draft. SQL run through exec plants damage
 * or rows the calls would refuse, and scalar counts what was left behind. A derived fixture starts
 * from a send already stopped, and the closing tests reach the jobs through the transfer hooks.
 */
#include "mail/parent_jobs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mail/checkpoint_payload.h"
#include "mail/mail_test_support.h"
#include "mail/product_hooks.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_store.h"

namespace {

using mailtest::guid_of;

// Fixture whose helpers address a job by number and hide the buffer handling of the C-style calls.
// Buffers handed out by those calls are released with free inside the helpers, so tests compare
// plain strings.
class ParentJobs : public mailtest::MailDbTest {
 protected:
  // A parent job with a small request; its task id is "task-<n>".
  void create(int n) {
    uint8_t g[16];
    guid_of(n, g);
    const std::string task = "task-" + std::to_string(n);
    // An ASSERT in a helper leaves just the helper; the test body runs on after a failed create,
    // so later failures may be mere consequences of this one.
    ASSERT_EQ(parent_create(g, task.c_str(), "request", 7), RESULT_SUCCESS);
  }
  // Returns the GUID by value, so g(n).data() is valid until the end of the full expression it
  // appears in. Pass it straight to a call; a stored pointer would dangle.
  static std::vector<uint8_t> g(int n) {
    std::vector<uint8_t> out(16);
    guid_of(n, out.data());
    return out;
  }
  // Takes a std::string so a payload may hold NUL bytes; the length passed is bytes.size(),
  // without a terminator.
  CoreResult write(int n, int64_t slot, const std::string& bytes) {
    return parent_checkpoint_write(g(n).data(), slot, bytes.data(), bytes.size());
  }
  std::string read(int n, int64_t slot, CoreResult* rc_out = nullptr) {
    uint8_t* payload = nullptr;
    size_t length = 0;
    const CoreResult rc = parent_checkpoint_read(g(n).data(), slot, &payload, &length);
    if (rc_out) *rc_out = rc;
    std::string out = payload ? std::string(reinterpret_cast<char*>(payload), length) : std::string("<none>");
    free(payload);
    return out;
  }
  void write_state(int n, int revision, int state) {
    SendStateRecord r;
    // Clears the token and whatever else the record holds, so a state written here differs from
    // another in revision and state alone.
    memset(&r, 0, sizeof r);
    r.revision = revision;
    r.state = state;
    ASSERT_EQ(send_state_record_write(g(n).data(), &r), RESULT_SUCCESS);
  }
  // Runs one of the list calls, chosen by function pointer, and returns its task ids in the order
  // given.
  std::vector<std::string> tasks(CoreResult (*list)(ParentJobRef**, size_t*), CoreResult* rc_out = nullptr) {
    ParentJobRef* jobs = nullptr;
    // Starts at a wrong value on purpose: a list call that fails without setting the count to 0
    // would send the loop through a null array instead of passing as empty.
    size_t count = 99;
    const CoreResult rc = list(&jobs, &count);
    if (rc_out) *rc_out = rc;
    std::vector<std::string> out;
    for (size_t i = 0; i < count; i++) out.push_back(jobs[i].task_id);
    free(jobs);
    return out;
  }
};

TEST_F(ParentJobs, ASlotIsWrittenOnceAndKeepsItsFirstPayload) {
  create(1);
  // parent_create wrote the creation time; the same bytes again are harmless.
  CoreResult rc;
  const std::string created = read(1, PARENT_SLOT_CREATED, &rc);
  ASSERT_EQ(rc, RESULT_SUCCESS);
  ASSERT_EQ(created.back(), '\0');
  EXPECT_EQ(write(1, PARENT_SLOT_CREATED, created), RESULT_SUCCESS);
  // The length 6 takes in the literal's terminating NUL, so this is a well-formed time text that
  // merely differs from the stored one. The answer is therefore a conflict, and the next read
  // shows the first payload still in place.
  EXPECT_EQ(write(1, PARENT_SLOT_CREATED, std::string("12345", 6)), RESULT_BUSY);
  EXPECT_EQ(read(1, PARENT_SLOT_CREATED), created);
  EXPECT_EQ(read(1, PARENT_SLOT_REQUEST), "request");
}

TEST_F(ParentJobs, HandedOffOrUnknownJobsTakeNoCheckpoint) {
  create(1);
  exec("INSERT INTO ombrix_send_task_owners (guid, task_id) VALUES (x'A5000000000000000000000000000001', 'task-1')");
  ASSERT_EQ(parent_job_mark_handed_off(g(1).data()), RESULT_SUCCESS);
  EXPECT_EQ(write(1, PARENT_SLOT_PLAN, "plan"), RESULT_NOT_FOUND);
  // Job 2 was never created; an unknown job gets the same answer as one handed off.
  EXPECT_EQ(write(2, PARENT_SLOT_PLAN, "plan"), RESULT_NOT_FOUND);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_parent_checkpoints WHERE slot = 1"), 0);
  EXPECT_EQ(read(1, PARENT_SLOT_REQUEST), "request");  // reads still work
}

TEST_F(ParentJobs, SlotMapAndLengthBounds) {
  create(1);
  // Slots on both sides of each limit. 357 and 999 lie in a gap between the low slots and the
  // state records, which begin at 1000 and end at PARENT_SLOT_STATE_LAST.
  struct Case {
    int64_t slot;
    CoreResult expected;
  } cases[] = {{-1, RESULT_INVALID_PARAM}, {357, RESULT_INVALID_PARAM}, {999, RESULT_INVALID_PARAM},
               {1000, RESULT_SUCCESS},     {9, RESULT_SUCCESS},         {355, RESULT_SUCCESS},
               {PARENT_SLOT_STATE_LAST, RESULT_SUCCESS}, {PARENT_SLOT_STATE_LAST + 1, RESULT_INVALID_PARAM}};
  // The accepted slots differ from one another, so the write-once rule can't disturb the result
  // for a later case.
  for (const Case& c : cases) EXPECT_EQ(write(1, c.slot, "x"), c.expected) << c.slot;
  EXPECT_EQ(write(1, 20, ""), RESULT_INVALID_PARAM);
  // The buffer is far shorter than the length claimed, so the call has to refuse by length before
  // it reads the bytes.
  EXPECT_EQ(parent_checkpoint_write(g(1).data(), 21, "x", CHECKPOINT_PAYLOAD_MAX + 1), RESULT_INVALID_PARAM);
  uint8_t zero[16] = {0};
  EXPECT_EQ(parent_checkpoint_write(zero, 21, "x", 1), RESULT_INVALID_PARAM);
  CoreResult rc;
  // Slot 22 is valid but was never written, which is told apart from a bad slot number.
  read(1, 22, &rc);
  EXPECT_EQ(rc, RESULT_NOT_FOUND);
}

TEST_F(ParentJobs, DamagedPayloadsReadAsErrors) {
  create(1);
  ASSERT_EQ(write(1, 20, "payload"), RESULT_SUCCESS);
  ASSERT_EQ(write(1, 21, "payload"), RESULT_SUCCESS);
  ASSERT_EQ(write(1, 22, "payload"), RESULT_SUCCESS);
  // Same length with one byte changed, so the stored hash is what gives it away. The next two
  // statements damage the hash itself and empty the payload.
  exec("UPDATE ombrix_parent_checkpoints SET payload = CAST('payloaX' AS BLOB) WHERE slot = 20");
  exec("UPDATE ombrix_parent_checkpoints SET sha256 = x'00' WHERE slot = 21");
  exec("UPDATE ombrix_parent_checkpoints SET payload = x'' WHERE slot = 22");
  for (int slot : {20, 21, 22}) {
    CoreResult rc;
    EXPECT_EQ(read(1, slot, &rc), "<none>");
    EXPECT_EQ(rc, RESULT_ERROR) << slot;
  }
  // A write that meets a damaged slot reports the damage, not a conflict.
  EXPECT_EQ(write(1, 20, "other"), RESULT_ERROR);
  // Even bytes equal to the damaged payload don't count as a harmless repeat, because the stored
  // hash still belongs to "payload".
  EXPECT_EQ(write(1, 20, "payloaX"), RESULT_ERROR);
}

TEST_F(ParentJobs, CreateIsAllOrNothing) {
  create(1);
  uint8_t other[16];
  guid_of(2, other);
  EXPECT_EQ(parent_create(other, "task-1", "r", 1), RESULT_ERROR);  // task id taken
  EXPECT_EQ(parent_create(g(1).data(), "task-9", "r", 1), RESULT_ERROR);  // GUID taken
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_parent_jobs"), 1);
  // The two rows are the creation time and the request of job 1. Unchanged counts in both tables
  // show that the refused creates left no partial job.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_parent_checkpoints"), 2);
  EXPECT_EQ(parent_create(other, "bad id", "r", 1), RESULT_INVALID_PARAM);
  uint8_t zero[16] = {0};
  EXPECT_EQ(parent_create(zero, "task-3", "r", 1), RESULT_INVALID_PARAM);
}

TEST_F(ParentJobs, OneBadRowDiscardsTheWholeList) {
  create(1);
  create(2);
  CoreResult rc;
  EXPECT_EQ(tasks(parent_jobs_list_open, &rc), (std::vector<std::string>{"task-1", "task-2"}));
  // Goes around parent_create, which turns down an id with a space, to plant a row the list must
  // reject. The two good jobs are then withheld as well, so a caller never takes a partial list
  // for a full one.
  exec("INSERT INTO ombrix_parent_jobs (guid, task_id) VALUES (x'A5000000000000000000000000000003', 'task 3')");
  EXPECT_TRUE(tasks(parent_jobs_list_open, &rc).empty());
  EXPECT_EQ(rc, RESULT_ERROR);
}

TEST_F(ParentJobs, ListsStopAt4096Jobs) {
  // Builds jobs t1 to t4096 in one statement, with random GUIDs, to land exactly on the limit.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096) "
       "INSERT INTO ombrix_parent_jobs (guid, task_id) SELECT randomblob(16), 't' || i FROM n");
  CoreResult rc;
  EXPECT_EQ(tasks(parent_jobs_list_open, &rc).size(), 4096u);
  EXPECT_EQ(rc, RESULT_SUCCESS);
  // Job 4097 turns the answer into an error with an empty list; the list isn't cut off at 4096.
  exec("INSERT INTO ombrix_parent_jobs (guid, task_id) VALUES (randomblob(16), 'one-more')");
  EXPECT_TRUE(tasks(parent_jobs_list_open, &rc).empty());
  EXPECT_EQ(rc, RESULT_ERROR);
}

TEST_F(ParentJobs, FailedMarkersCountToFive) {
  create(1);
  // Failed attempts are markers in slots 3 to 7. With 3 and 4 filled, a call with false counts 2
  // and writes nothing; a call with true fills slot 5 and reports 3.
  ASSERT_EQ(write(1, 3, PARENT_MARKER_FAILED), RESULT_SUCCESS);
  ASSERT_EQ(write(1, 4, PARENT_MARKER_FAILED), RESULT_SUCCESS);
  int count = -1;
  EXPECT_EQ(parent_failed_attempts_record(g(1).data(), false, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(parent_failed_attempts_record(g(1).data(), true, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(read(1, 5), "failed");
  ASSERT_EQ(write(1, 6, PARENT_MARKER_FAILED), RESULT_SUCCESS);
  ASSERT_EQ(write(1, 7, PARENT_MARKER_FAILED), RESULT_SUCCESS);
  // All five slots are now taken, so recording again must keep the count at 5 and add no row.
  const int64_t rows = scalar("SELECT COUNT(*) FROM ombrix_parent_checkpoints");
  EXPECT_EQ(parent_failed_attempts_record(g(1).data(), true, &count), RESULT_SUCCESS);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_parent_checkpoints"), rows);
  // A marker that can't be verified makes the whole count fail, since skipping it would report 4
  // attempts instead of 5.
  exec("UPDATE ombrix_parent_checkpoints SET sha256 = zeroblob(32) WHERE slot = 6");
  EXPECT_EQ(parent_failed_attempts_record(g(1).data(), false, &count), RESULT_ERROR);
}

TEST_F(ParentJobs, OutcomeClassesSortActiveGivenUpAndAcknowledged) {
  create(1);  // active, no state record
  create(2);  // legacy give-up: slot 2 text, no state record
  create(3);  // given up with a state record
  create(4);  // stopped and saved as draft
  create(5);  // stopped
  // The length 8 is the seven characters of the text plus its NUL.
  ASSERT_EQ(write(2, PARENT_SLOT_GIVE_UP_TEXT, std::string("gave up", 8)), RESULT_SUCCESS);
  write_state(3, 1, SEND_STATE_GIVEN_UP);
  write_state(4, 1, SEND_STATE_STOPPED_DRAFT);
  write_state(5, 1, SEND_STATE_STOPPED);
  using V = std::vector<std::string>;
  // Job 4 alone drops out, as its send already became a draft. Job 5 is stopped: it can be
  // resumed, yet it belongs to neither the active nor the given-up list below.
  EXPECT_EQ(tasks(parent_jobs_list_resumable), (V{"task-1", "task-2", "task-3", "task-5"}));
  EXPECT_EQ(tasks(parent_jobs_list_active), V{"task-1"});
  EXPECT_EQ(tasks(parent_jobs_list_given_up), (V{"task-2", "task-3"}));
  EXPECT_EQ(tasks(parent_jobs_list_unacknowledged), (V{"task-2", "task-3"}));

  // The done marker retires the legacy give-up only; the state-record one stays listed.
  ASSERT_EQ(write(2, PARENT_SLOT_DONE, PARENT_MARKER_DONE), RESULT_SUCCESS);
  ASSERT_EQ(write(3, PARENT_SLOT_DONE, PARENT_MARKER_DONE), RESULT_SUCCESS);
  EXPECT_EQ(tasks(parent_jobs_list_given_up), V{"task-3"});

  // Job 1 is still active, so there is no failure to acknowledge.
  EXPECT_EQ(dsend_acknowledge_failure("task-1"), RESULT_INVALID_PARAM);
  EXPECT_EQ(dsend_acknowledge_failure("task-3"), RESULT_SUCCESS);
  // Acknowledging removed job 3. Job 2 stays here although its done marker took it off the
  // given-up list, so the two lists answer different questions.
  EXPECT_EQ(tasks(parent_jobs_list_unacknowledged), V{"task-2"});

  // A damaged state record discards the list with the read's code.
  exec("UPDATE ombrix_parent_checkpoints SET sha256 = zeroblob(32) WHERE guid = x'A5000000000000000000000000000004' "
       "AND slot = 1000");
  CoreResult rc;
  // The damaged record belongs to job 4, which wouldn't be in the active list anyway; its state
  // has to be read before it can be left out, and that read fails.
  EXPECT_TRUE(tasks(parent_jobs_list_active, &rc).empty());
  EXPECT_EQ(rc, RESULT_ERROR);
}

TEST_F(ParentJobs, TaskLookupsAndSentIntent) {
  create(1);
  uint8_t found[16];
  ASSERT_EQ(parent_job_find_by_task("task-1", found), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(found, g(1).data(), 16), 0);
  EXPECT_EQ(parent_job_find_by_task("task-2", found), RESULT_NOT_FOUND);
  // Starts as true, so the check for false proves that the call wrote its answer for an unknown
  // task and didn't just return success.
  bool flag = true;
  EXPECT_EQ(parent_job_task_is_given_up("task-2", &flag), RESULT_SUCCESS);
  EXPECT_FALSE(flag);
  EXPECT_EQ(send_task_has_sent_intent("task-1", &flag), RESULT_SUCCESS);
  EXPECT_FALSE(flag);
  // The intent row carries a GUID and no task id, so this owner row is what ties it to task-1.
  exec("INSERT INTO ombrix_send_task_owners (guid, task_id) VALUES (x'A5000000000000000000000000000001', 'task-1')");
  exec("INSERT INTO ombrix_sent_intents (guid, subject, recipients, preview, body, timestamp, recipient_count) "
       "VALUES (x'A5000000000000000000000000000001', 's', 'r', 'p', 'b', 1, 1)");
  EXPECT_EQ(send_task_has_sent_intent("task-1", &flag), RESULT_SUCCESS);
  EXPECT_TRUE(flag);
}

TEST_F(ParentJobs, CleanupLedger) {
  create(1);
  uint8_t op[16];
  guid_of(77, op);
  bool confirmed = true;
  // Confirming needs an earlier registration: before it, asking answers RESULT_NOT_FOUND and
  // confirming is an error. Registering twice is harmless and leaves the entry unconfirmed.
  EXPECT_EQ(parent_cleanup_is_confirmed(g(1).data(), op, &confirmed), RESULT_NOT_FOUND);
  EXPECT_EQ(parent_cleanup_confirm(g(1).data(), op), RESULT_ERROR);
  ASSERT_EQ(parent_cleanup_register(g(1).data(), op), RESULT_SUCCESS);
  ASSERT_EQ(parent_cleanup_register(g(1).data(), op), RESULT_SUCCESS);
  EXPECT_EQ(parent_cleanup_is_confirmed(g(1).data(), op, &confirmed), RESULT_SUCCESS);
  EXPECT_FALSE(confirmed);
  ASSERT_EQ(parent_cleanup_confirm(g(1).data(), op), RESULT_SUCCESS);
  EXPECT_EQ(parent_cleanup_is_confirmed(g(1).data(), op, &confirmed), RESULT_SUCCESS);
  EXPECT_TRUE(confirmed);
  EXPECT_EQ(text_on(db(), "SELECT note FROM ombrix_parent_cleanup"), PARENT_CLEANUP_CONFIRMED_NOTE);
}

// The draft of a stopped send: the message id is the token the stop drew.
class StoppedDraft : public ParentJobs {
 protected:
  // Stores revision 1 as a stopped send with a token, then moves state_ on to revision 2, the
  // draft state, without storing it. Tests pass that unsaved record to stopped_draft, which must
  // write it together with the draft.
  void SetUp() override {
    ParentJobs::SetUp();
    create(1);
    memset(&state_, 0, sizeof state_);
    state_.revision = 1;
    state_.state = SEND_STATE_STOPPED;
    guid_of(500, state_.token);
    ASSERT_EQ(send_state_record_write(g(1).data(), &state_), RESULT_SUCCESS);
    state_.revision = 2;
    state_.state = SEND_STATE_STOPPED_DRAFT;
    memset(&message_, 0, sizeof message_);
    // stopped_draft compares the message id with the token, so both must hold the same 16 bytes.
    memcpy(message_.email_id, state_.token, 16);
    snprintf(message_.subject, sizeof message_.subject, "hello");
    memset(&attachment_, 0, sizeof attachment_);
    attachment_.file_type = 10;
    snprintf(attachment_.name, sizeof attachment_.name, "a");
    snprintf(attachment_.extension, sizeof attachment_.extension, "txt");
    attachment_.storage_mode = ATTACHMENT_FILE;
    snprintf(attachment_.file_path, sizeof attachment_.file_path, "%s/a.txt", dir_.c_str());
  }
  int64_t drafts() { return scalar("SELECT COUNT(*) FROM ombrix_emails WHERE folder = 2"); }
  // State records take one slot per revision from 1000 on: revision 1 from SetUp is in slot 1000,
  // so revision 2 lands in 1001. A count of 1 means the conversion was recorded.
  int64_t state_rows() { return scalar("SELECT COUNT(*) FROM ombrix_parent_checkpoints WHERE slot = 1001"); }
  SendStateRecord state_;
  EmailRecord message_;
  AttachmentRecord attachment_;
};

TEST_F(StoppedDraft, DraftAndStateSixAppearTogether) {
  // One call has to produce three things: the draft, its attachment row and the state record. The
  // counts after it check each of them.
  ASSERT_EQ(stopped_draft(g(1).data(), &message_, &attachment_, 1, &state_), RESULT_SUCCESS);
  EXPECT_EQ(drafts(), 1);
  EXPECT_EQ(state_rows(), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 1);
  SendStateRecord latest;
  ASSERT_EQ(send_state_record_read(g(1).data(), &latest), RESULT_SUCCESS);
  EXPECT_EQ(latest.state, SEND_STATE_STOPPED_DRAFT);
  // The draft exists now: a second conversion is a conflict.
  EXPECT_EQ(stopped_draft(g(1).data(), &message_, &attachment_, 1, &state_), RESULT_BUSY);
}

TEST_F(StoppedDraft, AFailedStateWriteLeavesNoDraft) {
  // The job was handed off meanwhile, so the state write answers RESULT_NOT_FOUND.
  exec("UPDATE ombrix_parent_jobs SET handed_off = 1");
  EXPECT_EQ(stopped_draft(g(1).data(), &message_, &attachment_, 1, &state_), RESULT_NOT_FOUND);
  // The zero counts show that the draft and attachment are undone when the state write is refused.
  EXPECT_EQ(drafts(), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_attachments"), 0);
  EXPECT_EQ(state_rows(), 0);
}

TEST_F(StoppedDraft, AFailedAttachmentRowLeavesNoDraftAndNoStateSix) {
  // Makes one attachment insert fail; the second conversion below runs without the fault.
  parent_test_fail_next_draft_attachment();
  EXPECT_EQ(stopped_draft(g(1).data(), &message_, &attachment_, 1, &state_), RESULT_ERROR);
  EXPECT_EQ(drafts(), 0);
  EXPECT_EQ(state_rows(), 0);
  // Nothing was half done: the conversion then succeeds as a whole.
  EXPECT_EQ(stopped_draft(g(1).data(), &message_, &attachment_, 1, &state_), RESULT_SUCCESS);
  EXPECT_EQ(drafts(), 1);
  EXPECT_EQ(state_rows(), 1);
}

TEST_F(StoppedDraft, RefusesAStateOtherThanSixOrAForeignToken) {
  SendStateRecord five = state_;
  five.state = SEND_STATE_STOPPED;
  EXPECT_EQ(stopped_draft(g(1).data(), &message_, nullptr, 0, &five), RESULT_INVALID_PARAM);
  SendStateRecord foreign = state_;
  // Flips one bit, so the token no longer matches the message id while the state itself is
  // acceptable.
  foreign.token[0] ^= 1;
  EXPECT_EQ(stopped_draft(g(1).data(), &message_, nullptr, 0, &foreign), RESULT_INVALID_PARAM);
  EXPECT_EQ(drafts(), 0);
  EXPECT_EQ(state_rows(), 0);
}

TEST_F(StoppedDraft, FailedDraftKeepsAnExistingDraftAndRefusesOtherFolders) {
  EXPECT_EQ(failed_draft(&message_, &attachment_, 1), RESULT_SUCCESS);
  EXPECT_EQ(drafts(), 1);
  // Repeating the call for a message already in the draft folder, 2, succeeds. Once the row is
  // moved to folder 1, the same call must fail instead of treating it as a draft.
  EXPECT_EQ(failed_draft(&message_, nullptr, 0), RESULT_SUCCESS);
  exec("UPDATE ombrix_emails SET folder = 1");
  EXPECT_EQ(failed_draft(&message_, nullptr, 0), RESULT_ERROR);
}

TEST_F(ParentJobs, TransferHooksReadTheParentJobs) {
  create(1);
  create(2);
  write_state(2, 1, SEND_STATE_STOPPED);
  EXPECT_EQ(parent_task_send_state("task-1"), SEND_STATE_NONE);
  EXPECT_EQ(parent_task_send_state("task-2"), SEND_STATE_STOPPED);
  // A negative value marks an unknown task, so it can't be mistaken for SEND_STATE_NONE, which
  // means a known job without a state record.
  EXPECT_LT(parent_task_send_state("task-3"), 0);
  // The ids come back as one block of fixed-size rows, so a single free releases them all.
  char(*ids)[PARENT_TASK_ID_SIZE] = nullptr;
  size_t count = 0;
  ASSERT_EQ(parent_task_ids_open(&ids, &count), RESULT_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_STREQ(ids[0], "task-1");
  EXPECT_STREQ(ids[1], "task-2");
  free(ids);
}

// The product installer hands the transfer manager these reads: an upload
// stops once its parent send is stopped, or when the parent is gone.
TEST_F(ParentJobs, InstalledHooksStopUploadsOfStoppedSends) {
  create(1);
  ASSERT_EQ(transfer_store_open(db_path().c_str()), RESULT_SUCCESS);
  mail_install_product_hooks();
  auto upload = [](uint8_t id, const char* parent) {
    auto r = std::make_unique<ObjectTransfer>();
    memset(r.get(), 0, sizeof *r);
    // Bytes run from id to id + 15. The starts 0x10 and 0x40 give ranges that don't overlap, so
    // the two uploads have distinct ids.
    for (int i = 0; i < 16; i++) r->operation_id[i] = r->transfer_id[i] = r->object_id[i] = (uint8_t)(id + i);
    r->direction = TRANSFER_DIRECTION_UPLOAD;
    r->state = TRANSFER_STATE_CREATED;
    r->file_type = 1;
    r->max_parallel = 1;
    // EXPECT is needed here: ASSERT returns without a value, which doesn't compile in a lambda
    // that returns the transfer.
    EXPECT_EQ(transfer_store_insert_owned(r.get(), parent), RESULT_SUCCESS);
    return r;
  };
  auto running = upload(0x10, "task-1");
  // No job has the id task-9, so this upload stands for one whose parent is gone.
  auto orphan = upload(0x40, "task-9");
  EXPECT_FALSE(transfer_parent_stopped(running->operation_id));
  EXPECT_TRUE(transfer_parent_stopped(orphan->operation_id));
  write_state(1, 1, SEND_STATE_STOPPED);
  EXPECT_TRUE(transfer_parent_stopped(running->operation_id));
  // The hooks and the store belong to the process, not to the fixture; left in place, they would
  // reach into later tests.
  transfer_manager_set_parent_hook(nullptr);
  transfer_manager_set_parent_list_hook(nullptr);
  transfer_store_close();
}

}  // namespace
