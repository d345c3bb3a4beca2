/*
 * Drives the send request end to end against the SendWorld fixture, from splitting the recipients
 * text to the task, the Sent copy and the durable state. A send's return code only tells whether
 * its task came to exist, so the tests read the outcome from the task's status and text, the count
 * of accepted tells and the rows of the mail database. Most tests run the send on their own thread
 * and can look at the result as soon as the call returns. One holds the send lock to leave a send
 * queued, then lets the worker step finish it.
 */
#include "desktop_api/desktop_send_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/send_test_support.h"
#include "kwix/kwix_body_text.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_store.h"
#include "mail/emails.h"
#include "mail/parent_jobs.h"

namespace {

// Records come from calloc, so they have to go back through free rather than delete.
struct RecordFree {
  void operator()(SendTaskRecord* r) const { free(r); }
};
// The record holds over 600 KB of inline arrays, too much to put on the stack. Zeroing makes
// recipient_count start at 0.
std::unique_ptr<SendTaskRecord, RecordFree> new_record() {
  return std::unique_ptr<SendTaskRecord, RecordFree>(static_cast<SendTaskRecord*>(calloc(1, sizeof(SendTaskRecord))));
}

TEST(SendEmailRecipients, SplitsAtCommasAndSemicolonsAndDropsSurroundingBlanks) {
  auto record = new_record();
  DesktopApiResult result{};
  // The doubled comma leaves an empty piece, which is dropped rather than refused, so four pieces
  // give three recipients.
  ASSERT_EQ(0u, send_email_recipients_split("5@bit; 1.2@kilo,,  77@byte ", record.get(), &result));
  ASSERT_EQ(3, record->recipient_count);
  EXPECT_STREQ("5@bit", record->recipients[0]);
  EXPECT_STREQ("1.2@kilo", record->recipients[1]);
  EXPECT_STREQ("77@byte", record->recipients[2]);
}

TEST(SendEmailRecipients, RefusesMoreThanFiftyEmptyAndOverlong) {
  std::string sixty;
  for (int i = 1; i <= 60; i++) sixty += std::to_string(i) + "@byte,";
  struct Case {
    std::string text;
    const char* message;
  };
  // The 256-character address misses its slot by one byte: SEND_EMAIL_RECIPIENT_SIZE is 256 and
  // the NUL needs a place too.
  const Case cases[] = {
      {sixty, "too many recipients (at most 50)"},
      {" ;, ", "no recipient given"},
      {std::string(256, 'a'), "recipient address is too long"},
      {"a b@byte", ""},  // a blank inside is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A fresh record for each case keeps recipients of one case from counting in the next.
    auto record = new_record();
    DesktopApiResult result{};
    const DesktopApiCode code = send_email_recipients_split(c.text.c_str(), record.get(), &result);
    // An empty expected message marks the accepted case, so the code follows from it: 0 there, 1
    // for the refusals.
    EXPECT_EQ(c.message[0] == '\0' ? 0u : 1u, code);
    EXPECT_STREQ(c.message, result.message);
  }
}

class SendEmail : public sendtest::SendWorld {
 protected:
  // The request borrows its strings, so the recipients are kept in a member. A second call
  // replaces that text and with it what an earlier request points to. The fixed task id lets a
  // test look up the task afterwards.
  SendEmailRequest request(const std::string& recipients) {
    recipients_ = recipients;
    SendEmailRequest r{};
    r.recipients = recipients_.c_str();
    r.subject = "Hello";
    r.body = "Body text";
    r.compression_mode = 2;
    r.task_id = dsendtest::kTask;
    return r;
  }
  int sent_rows() {
    EmailRecord* rows = nullptr;
    int count = 0;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. A failed listing leaves count at its initial 0 unless the call wrote to it.
    EXPECT_EQ(RESULT_SUCCESS, ombrix_db_email_list(1, 50, 0, &rows, &count));
    email_list_free(rows, count);
    return count;
  }

  std::string recipients_;
  SendEmailHandle handle_{};
  DesktopApiResult result_{};
};

TEST_F(SendEmail, TwoRecipientsAndAnAttachmentEndSentWithTheSentCopy) {
  const std::string file = write_attachment("plan.txt", std::string(20000, 'p'));
  SendEmailRequest r = request(address(0) + "; " + address(1));
  r.attachment_count = 1;
  // Only the pointer is stored, so file has to outlive the send.
  r.attachment_paths[0] = file.c_str();
  ASSERT_EQ(0u, desktop_api_send_email(&ctx_, &r, &handle_, &result_)) << result_.message;
  EXPECT_STREQ(dsendtest::kTask, handle_.task_id);
  std::string message;
  EXPECT_EQ("success", task_status(dsendtest::kTask, &message));
  EXPECT_EQ(SEND_EMAIL_SENT_TEXT, message);
  // One row for the message, however many recipients it has, but one accepted tell for each of the
  // two recipients.
  EXPECT_EQ(1, sent_rows());
  EXPECT_EQ(2u, accepted_tells());
  EXPECT_EQ(0, files_with_prefix(INPROC_SEND_TEMP_PREFIX));
  EXPECT_FALSE(send_cancel_is_registered(dsendtest::kTask));
}

// A send killed after its recipients were told and its task published, whose
// task the next start set running again: the start-up reconciliation reports
// what the send's durable state says instead of asking to send again.
TEST_F(SendEmail, AReconciledSettledSendReportsItsOutcomeNotAnInterruption) {
  SendEmailRequest r = request(address(0) + "; " + address(1));
  ASSERT_EQ(0u, desktop_api_send_email(&ctx_, &r, &handle_, &result_)) << result_.message;
  // Puts the finished task back to running, the state a killed process would have left for the
  // next start to find.
  ASSERT_EQ(RESULT_SUCCESS, task_force_running(dsendtest::kTask, -1, "Recovering durable send"));
  desktop_api_reconcile_orphans(&ctx_);
  std::string message;
  EXPECT_EQ("success", task_status(dsendtest::kTask, &message));
  // This text differs from SEND_EMAIL_SENT_TEXT, which shows that the reconciliation wrote it. The
  // unchanged row and tell counts below show that nothing was sent twice.
  EXPECT_EQ("Message sent: 2/2 recipients accepted; Sent copy saved", message);
  EXPECT_EQ(1, sent_rows());
  EXPECT_EQ(2u, accepted_tells());
}

TEST_F(SendEmail, RefusalsBeforeTheTaskExists) {
  std::string sixty;
  for (int i = 0; i < 60; i++) sixty += address(0) + ",";
  // The two sides of the subject limit: 255 characters and the NUL fill the 256 bytes, 256
  // characters do not fit.
  const std::string subject255(255, 's'), subject256(256, 's');
  struct Case {
    const char* name;
    std::string recipients;
    const char* subject;
    int32_t compression;
    int32_t attachments;
    DesktopApiCode code;
    const char* message;
  };
  const Case cases[] = {
      {"60 recipients", sixty, "s", 0, 0, 1, "too many recipients (at most 50)"},
      {"subject 256", address(0), subject256.c_str(), 0, 0, 1, "message field is too long"},
      {"compression 3", address(0), "s", 3, 0, 1, "invalid attachment compression mode"},
      {"33 attachments", address(0), "s", 0, 33, 1, "too many attachments"},
      {"no recipient", " , ", "s", 0, 0, 1, "no recipient given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendEmailRequest r = request(c.recipients);
    r.subject = c.subject;
    r.compression_mode = c.compression;
    // With 33 the paths stay null, so the count alone has to bring the refusal.
    r.attachment_count = c.attachments;
    EXPECT_EQ(c.code, desktop_api_send_email(&ctx_, &r, &handle_, &result_));
    EXPECT_STREQ(c.message, result_.message);
    EXPECT_EQ("", task_status(dsendtest::kTask));  // no task: nothing was sent
  }
  EXPECT_EQ(0u, accepted_tells());

  SendEmailRequest r = request(address(0));
  r.subject = nullptr;
  EXPECT_EQ(1u, desktop_api_send_email(&ctx_, &r, &handle_, &result_));
  EXPECT_STREQ("send email args", result_.message);
  context_flag_store(ctx_.locked, 1);
  // Null request and handle still answer 2, not 1: the lock is checked before the arguments.
  EXPECT_EQ(2u, desktop_api_send_email(&ctx_, nullptr, nullptr, &result_));
  EXPECT_STREQ("Ombrix is locked", result_.message);
  context_flag_store(ctx_.locked, 0);
  // The request still has its null subject, so code 2 shows that this flag too is looked at before
  // the arguments.
  ctx_.offline_unconfirmed = 1;
  EXPECT_EQ(2u, desktop_api_send_email(&ctx_, &r, &handle_, &result_));
  ctx_.offline_unconfirmed = 0;
  ctx_.mail_db_open = 0;
  // A valid subject again, which leaves the closed database as the only reason to refuse.
  r.subject = "s";
  EXPECT_EQ(2u, desktop_api_send_email(&ctx_, &r, &handle_, &result_));
  EXPECT_STREQ("mail database is not open", result_.message);
}

// The accepting side of the limits: the longest subject that fits with its NUL, and the highest
// compression mode.
TEST_F(SendEmail, ASubjectOf255AndCompressionMode2AreAccepted) {
  const std::string subject(255, 's');
  SendEmailRequest r = request(address(0));
  r.subject = subject.c_str();
  r.compression_mode = 2;
  EXPECT_EQ(0u, desktop_api_send_email(&ctx_, &r, &handle_, &result_)) << result_.message;
  EXPECT_EQ("success", task_status(dsendtest::kTask));
}

// The body limit counts characters: 16,383 characters of three bytes each
// are sent, and the Sent copy and the message document carry them whole;
// one character more is refused before anything is sent.
TEST_F(SendEmail, TheBodyLimitCountsCharactersNotBytes) {
  std::string body;
  // Three bytes each make 49,149 bytes. The longer body has 16,384 characters in 49,152 bytes,
  // still below the 65,533 of SEND_EMAIL_BODY_SIZE, so a limit on bytes would have let it through.
  for (int i = 0; i < 16383; i++) body += "\xE2\x82\xAC";  // U+20AC
  const std::string longer = body + "\xE2\x82\xAC";
  SendEmailRequest r = request(address(0));
  r.body = longer.c_str();
  EXPECT_EQ(1u, desktop_api_send_email(&ctx_, &r, &handle_, &result_));
  EXPECT_STREQ("message field is too long", result_.message);
  EXPECT_EQ("", task_status(dsendtest::kTask));

  // The refused attempt left no task behind, so the same task id can be used again.
  r.body = body.c_str();
  ASSERT_EQ(0u, desktop_api_send_email(&ctx_, &r, &handle_, &result_)) << result_.message;
  std::string message;
  EXPECT_EQ("success", task_status(dsendtest::kTask, &message)) << message;
  EXPECT_EQ(1u, accepted_tells());
  EmailRecord* rows = nullptr;
  int count = 0;
  ASSERT_EQ(RESULT_SUCCESS, ombrix_db_email_list(1, 50, 0, &rows, &count));
  ASSERT_EQ(1, count);
  uint8_t guid[16];
  // The id is copied out before the rows are freed; it then finds both the stored mail and the
  // message document.
  memcpy(guid, rows[0].email_id, 16);
  email_list_free(rows, count);
  EmailRecord sent{};
  ASSERT_EQ(RESULT_SUCCESS, email_get(guid, &sent));
  ASSERT_NE(nullptr, sent.body);
  EXPECT_EQ(body, std::string(sent.body, sent.body_length));
  email_record_free_body(&sent);
  char path[512];
  ASSERT_EQ(1, kwix_document_path(guid, path, sizeof path));
  std::vector<uint8_t> document;
  ASSERT_EQ(RESULT_SUCCESS, file_io_read_file(path, &document, KWIX_DOCUMENT_MAX_BYTES));
  char* text = nullptr;
  size_t text_length = 0;
  char why[256] = "";
  EXPECT_EQ(KWIX_BODY_TEXT_READABLE,
            kwix_document_body_text(document.data(), document.size(), &text, &text_length, why, sizeof why))
      << why;
  // The check above does not end the test when it fails, so text may still be null here and needs
  // the fallback.
  EXPECT_EQ(body, std::string(text ? text : "", text_length));
  free(text);
}

// The recipient passes the splitter, which keeps inner blanks, and is refused only once the task
// exists. The call therefore answers 0 and the failure shows in the task alone.
TEST_F(SendEmail, AFailedSendFailsItsTaskWithTheSendsText) {
  SendEmailRequest r = request("not an address");
  EXPECT_EQ(0u, desktop_api_send_email(&ctx_, &r, &handle_, &result_));
  std::string message;
  EXPECT_EQ("failed", task_status(dsendtest::kTask, &message));
  EXPECT_EQ("Invalid recipient: not an address", message);
}

TEST_F(SendEmail, ASendQueuedBehindAnotherIsFinishedByTheWorkerNotFailed) {
  SendEmailRequest r = request(address(0) + "," + address(1));
  // Holding the send lock makes the send below find another one in progress, so it stays queued
  // instead of running at once.
  if (!dsend_send_trylock()) FAIL() << "the send lock was taken";
  const DesktopApiCode code = desktop_api_send_email(&ctx_, &r, &handle_, &result_);
  // Released before the assertion, which would otherwise leave the test with the lock still held.
  dsend_send_unlock();
  ASSERT_EQ(0u, code) << result_.message;
  std::string message;
  EXPECT_EQ("running", task_status(dsendtest::kTask, &message)) << message;
  // 9 is no valid answer for either value, so the checks prove that the call wrote both.
  uint32_t cancellable = 9;
  int32_t durable = 9;
  EXPECT_EQ(0u, desktop_api_send_state(&ctx_, dsendtest::kTask, &cancellable, &durable, &result_));
  // A queued send has left the cancel table but is still owed by its durable record, hence 0 and 1
  // together.
  EXPECT_EQ(0u, cancellable);
  EXPECT_EQ(1, durable);

  ASSERT_EQ(RESULT_SUCCESS, dsend_process_now(&ops_));
  EXPECT_EQ("success", task_status(dsendtest::kTask, &message)) << message;
  EXPECT_EQ(2u, accepted_tells());
  EXPECT_EQ(1, sent_rows());
}

TEST_F(SendEmail, DurableStateOfAGivenUpSendIsZeroAndUnknownWithTheDatabaseClosed) {
  const char* task = "Dec-14-26_10-00-00-am-gu01";
  uint8_t guid[16];
  crypto_random_fill(guid, 16);
  const uint8_t request_bytes[] = {1, 2, 3};
  // Creates the durable record directly, with no send behind it, so only the stored state can
  // decide the answer.
  ASSERT_EQ(RESULT_SUCCESS, parent_create(guid, task, request_bytes, sizeof request_bytes));
  int32_t durable = 9;
  uint32_t cancellable = 9;
  ASSERT_EQ(0u, desktop_api_send_state(&ctx_, task, &cancellable, &durable, &result_));
  EXPECT_EQ(1, durable);
  const char give_up[] = "undeliverable";
  // Writing the give-up text is what turns the durable state from 1 to 0; the record itself stays.
  ASSERT_EQ(RESULT_SUCCESS, parent_checkpoint_write(guid, PARENT_SLOT_GIVE_UP_TEXT, give_up, sizeof give_up));
  ASSERT_EQ(0u, desktop_api_send_state(&ctx_, task, &cancellable, &durable, &result_));
  EXPECT_EQ(0, durable);
  // A caller that wants only the durable state may pass null for cancellable.
  ASSERT_EQ(0u, desktop_api_send_state(&ctx_, "Dec-14-26_10-00-00-am-none", nullptr, &durable, &result_));
  EXPECT_EQ(0, durable);
  ctx_.mail_db_open = 0;
  // A closed database is not an error of this request: it answers 0 and reports -1, so a caller
  // can tell "unknown" from "no such send".
  ASSERT_EQ(0u, desktop_api_send_state(&ctx_, task, &cancellable, &durable, &result_));
  EXPECT_EQ(-1, durable);
  EXPECT_EQ(1u, desktop_api_send_state(&ctx_, "", &cancellable, &durable, &result_));
  EXPECT_STREQ("send task state args", result_.message);
}

TEST_F(SendEmail, CancellingAnUnknownTaskIsRefused) {
  uint32_t too_late = 0;
  EXPECT_EQ(4u, desktop_api_send_cancel(&ctx_, "Dec-14-26_10-00-00-am-none", &too_late, &result_));
  EXPECT_STREQ(SEND_EMAIL_NOT_CANCELLABLE_TEXT, result_.message);
  EXPECT_EQ(1u, too_late);
  // Puts the id in the cancel table without a send, which is enough for a cancel to be recorded.
  // too_late still holds 1 from the refusal, so the 0 below was written by the call.
  send_cancel_register(dsendtest::kTask);
  EXPECT_EQ(0u, desktop_api_send_cancel(&ctx_, dsendtest::kTask, &too_late, &result_));
  EXPECT_EQ(0u, too_late);
  // The table is not part of the context, so the entry has to be removed by hand or it would stay
  // for later tests using this id.
  send_cancel_unregister(dsendtest::kTask);
}

}  // namespace
