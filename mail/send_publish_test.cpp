/*
 * Checks send publishing against a test database and a task file, and the dispatch lock across two
 * threads. The SendPublish tests create the task, claim a one-recipient send for it, set or leave
 * the status of its notification and run send_task_publish_pending. They then compare the task's
 * status, message or data, and in some cases the published mark of the owner row, with what that
 * state should give.
 */
#include "mail/send_publish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "core/paths.h"
#include "core/task_file.h"
#include "core/task_file_test_support.h"
#include "mail/mail_test_support.h"

namespace {


constexpr const char* kTask = "Jan-01-26_01-02-03-pm-abcd";

class SendPublish : public mailtest::MailDbTest {
 protected:
  // Claims a one-recipient send owned by kTask; returns its notification id.
  int64_t claim_one(int guid) {
    OutboxEntry entry;
    mailtest::outbox_entry_fill(&entry, guid, 56, 1, 100, 1);
    entry.beacon = TELL_BEACON_PRIMARY;
    SentIntentText text{"subject", "56@byte", "preview", "body", 5000, kTask};
    // EXPECT, not ASSERT: a fatal assertion needs a function that returns nothing, and this one
    // returns the id.
    EXPECT_EQ(send_task_owner_claim(&entry, 1, &text), RESULT_SUCCESS);
    return entry.tell_id;
  }
  std::string task_message() {
    TestTaskState task;
    return test_task_read(kTask, &task) ? task.status + "|" + task.message : "<none>";
  }
  std::string task_data() {
    char data[2048];
    return task_read_data(kTask, data, sizeof data) == RESULT_SUCCESS ? data : "<none>";
  }
};

TEST_F(SendPublish, SettledOwnerIsPublishedOnce) {
  ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  int64_t tell = claim_one(1);
  ASSERT_EQ(pending_tell_set_status(tell, "sent", nullptr), RESULT_SUCCESS);
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  EXPECT_EQ(task_message(), "success|Message sent: 1/1 recipients accepted; Sent copy saved");
  // The space after the colon comes from the stored task data; owner_members writes none.
  EXPECT_NE(task_data().find("\"accepted_recipients\": 1"), std::string::npos) << task_data();
  EXPECT_NE(task_data().find("A5000000000000000000000000000001"), std::string::npos) << task_data();
  EXPECT_EQ(scalar("SELECT published FROM ombrix_send_task_owners"), 1);

  // Published: a later run does not touch the task again.
  ASSERT_EQ(task_force_running(kTask, 10, "touched"), RESULT_SUCCESS);
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  EXPECT_EQ(task_message(), "running|touched");
}

// A refused recipient makes the task fail, yet the send counts as settled and its row is
// published.
TEST_F(SendPublish, FailedRecipientFailsTheTask) {
  ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  int64_t tell = claim_one(2);
  ASSERT_EQ(pending_tell_set_status(tell, "failed", "Tell KALDU 11: not accepted (status 0x13)"), RESULT_SUCCESS);
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  // The line names who was not reached and why; the data lists whom to send again.
  EXPECT_EQ(task_message(),
            "failed|Send incomplete: 0/1 recipients accepted; Sent copy saved. Not reached: 56@byte (not accepted "
            "(status 0x13))");
  EXPECT_NE(task_data().find("\"failed_recipients\": 1"), std::string::npos) << task_data();
  EXPECT_NE(task_data().find("\"refused_recipients\": \"56@byte\""), std::string::npos) << task_data();
  EXPECT_EQ(scalar("SELECT published FROM ombrix_send_task_owners"), 1);
}

// The notification gets no outcome, so the pass can finish the Sent copy but cannot settle the
// send.
TEST_F(SendPublish, PendingNotificationKeepsTaskRunning) {
  ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  claim_one(3);
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  char status[TASK_STATUS_SIZE], message[TASK_MESSAGE_SIZE];
  int progress = 0;
  ASSERT_EQ(task_read_status(kTask, status, sizeof status, &progress, message, sizeof message), RESULT_SUCCESS);
  EXPECT_STREQ(status, "running");
  EXPECT_EQ(progress, 95);
  EXPECT_STREQ(message, "Send recovery pending: 0/1 recipients accepted; notification retries queued");
  EXPECT_EQ(scalar("SELECT published FROM ombrix_send_task_owners"), 0);
}

TEST_F(SendPublish, DeletedTaskFileIsRecreatedBeforePublishing) {
  ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  int64_t tell = claim_one(4);
  char path[PATHS_MAX + 1];
  ASSERT_EQ(task_file_path(kTask, path, sizeof path), RESULT_SUCCESS);
  ASSERT_EQ(unlink(path), 0);
  // Still pending: the record comes back running with the progress figures.
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  EXPECT_EQ(task_message(), "running|Send recovery pending: 0/1 recipients accepted; notification retries queued");

  // Deleted a second time, so that the settled path has to recreate the file as well, not just the
  // pending one.
  ASSERT_EQ(unlink(path), 0);
  ASSERT_EQ(pending_tell_set_status(tell, "sent", nullptr), RESULT_SUCCESS);
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  EXPECT_EQ(task_message(), "success|Message sent: 1/1 recipients accepted; Sent copy saved");
}

// The old failure text has to give way to the pending line, because bring_task_back sets a failed
// task running first.
TEST_F(SendPublish, FailedTaskRunsAgainWhileRecovering) {
  ASSERT_EQ(task_create(kTask, "Sending"), RESULT_SUCCESS);
  ASSERT_EQ(task_fail(kTask, "crashed"), RESULT_SUCCESS);
  claim_one(5);
  ASSERT_EQ(send_task_publish_pending(), RESULT_SUCCESS);
  EXPECT_EQ(task_message(), "running|Send recovery pending: 0/1 recipients accepted; notification retries queued");
}

TEST(TellDispatch, TrylockNeverWaits) {
  tell_dispatch_lock();
  // Starts as true, so the check below passes only if the other thread's call wrote false.
  bool taken = true;
  // The attempt is made by a second thread, since the lock is meant to keep other threads out, not
  // its holder.
  std::thread other([&taken] { taken = tell_dispatch_trylock(); });
  other.join();
  EXPECT_FALSE(taken);
  tell_dispatch_unlock();
  // Shows that the unlock above freed the lock and that the failed attempt left nothing held.
  if (!tell_dispatch_trylock()) FAIL() << "the dispatch lock stayed taken";
  tell_dispatch_unlock();
}

}  // namespace
