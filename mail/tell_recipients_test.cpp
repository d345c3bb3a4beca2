// The tell step of a send against the simulated beacon nodes: one outbox
// row per recipient, each told exactly once across a crash and a rerun,
// rows failed for good left alone, undelivered rows pending for the retry
// worker, and the receipt's recipient rows.
#include "mail/tell_recipients.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "coins/gate_hooks.h"
#include "core/fs_durable.h"
#include "core/wire_codec.h"
#include "mail/send_bookkeeping.h"
#include "mail/send_receipt.h"
#include "mail/send_state_record.h"
#include "mail/tell_net_test_support.h"
#include "testing/process_test_support.h"

namespace {

using tellnet::kTask;

// Two minutes for a whole child run. The same value goes to the text that explains a failed run,
// so both name one limit.
constexpr int kChildTimeoutMs = 120000;

// Plain structs travel to a child as hex text.
template <class T>
std::string hex_of(const T* items, size_t count) {
  // The bytes are copied raw, so T must hold no state that needs a constructor. The string gets
  // one spare byte for the encoder and the resize drops it again, because from_hex insists on
  // exactly two digits per byte: a 3-byte struct gives 6 characters.
  static_assert(std::is_trivially_copyable_v<T>);
  std::string text(2 * sizeof(T) * count + 1, '\0');
  hex_encode_lower(items, sizeof(T) * count, text.data());
  text.resize(2 * sizeof(T) * count);
  return text;
}
template <class T>
bool from_hex(const std::string& text, T* items, size_t count) {
  static_assert(std::is_trivially_copyable_v<T>);
  // A wrong length is refused before anything is written, so `items` stays untouched.
  if (text.size() != 2 * sizeof(T) * count) return false;
  hex_decode(text.c_str(), reinterpret_cast<uint8_t*>(items), sizeof(T) * count);
  return true;
}

// The tell step of the fixture's send in a process of its own, set up as the
// fixture sets up the test's, ending the process right after `rows` rows
// were marked "sent". Args: data folder, Default wallet, Mail wallet,
// network, upload (hex), recipients (hex), subject, preview, body, task, rows.
TEST_CHILD(TellSendExitAfterSent) {
  // Each setup step that fails has its own exit code (2 arguments, 3 wallets, 4 network, 5
  // database, 6 hex), so the code the parent prints tells which one it was. The parent accepts
  // only FS_FAILPOINT_EXIT_CODE.
  if (args.size() != 11) return 2;
  const std::string& dir = args[0];
  coins_install_gate_hooks();
  if (wallet_registry_add(args[1].c_str(), 0) != RESULT_SUCCESS) return 3;
  if (wallet_registry_add(args[2].c_str(), 0) != RESULT_SUCCESS) return 3;
  platform_set_data_dir(dir.c_str());
  SimNetConfig config;
  config.install_policy = true;
  config.policy.attempt_timeout_ms = coin_test::kNetTimeoutMs;
  config.availability_override = true;
  SimNet attached;
  // Joins the simulated network that the parent owns instead of making a new one. That is why the
  // parent's tell_requests() also counts what this process sent.
  if (attached.attach(args[3], config) != RESULT_SUCCESS) return 4;
  if (ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS) return 5;
  auto upload = std::make_unique<UploadResult>();
  if (!from_hex(args[4], upload.get(), 1)) return 6;
  memset(&upload->executor, 0, sizeof upload->executor);  // pointers: unset, as the fixture leaves them
  // The entry count comes from the text's length. A length that is not a whole number of entries
  // is rounded down here and then refused by from_hex, since the sizes no longer agree.
  std::vector<RecipientEntry> entries(args[5].size() / (2 * sizeof(RecipientEntry)));
  if (!from_hex(args[5], entries.data(), entries.size())) return 6;
  TellSendJob job;
  // Fields not set below stay null or zero: no address texts, no document, no attachments and no
  // paying wallet. The pointers that are set borrow from `args` and the locals, which outlive the
  // call.
  memset(&job, 0, sizeof job);
  job.upload = upload.get();
  job.recipients = entries.data();
  job.recipient_count = static_cast<int32_t>(entries.size());
  job.subject = args[6].c_str();
  job.preview = args[7].c_str();
  job.body = args[8].c_str();
  job.body_length = args[8].size();
  job.task_id = args[9].c_str();
  // Must be armed before the step runs. With "2" the process ends inside tell_send_all, right
  // after the second row is marked, and nothing below is reached.
  tell_send_test_exit_after_sent(atoi(args[10].c_str()));
  TellSendResult result;
  const CoreResult rc = tell_send_all(&job, core_transport(), &result);
  // Reached only when the step ended before that many rows were sent. The parent captures this
  // line and shows it with its failed exit code check.
  printf("the tell step ended (%d: %s) before %s rows were sent\n", (int)rc, result.error_text, args[10].c_str());
  return 0;
}

// The base fixture supplies the wallets, the simulated network and the upload; this class adds
// three mailboxes, a saved receipt and a job that names them. The job only borrows, so whatever
// replaces `entries_` must also renew the job's pointer and count.
class TellRecipients : public tellnet::TellNetFixture {
 protected:
  void SetUp() override {
    TellNetFixture::SetUp();
    // A fatal assertion leaves only the function it stands in, so SetUp has to check after each
    // helper, or it would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    start_send();
    if (HasFatalFailure()) return;
    // The order matters: recipients(n) takes the first n boxes, so entry i and boxes_[i] are the
    // same mailbox in all tests that keep the list as built.
    for (uint32_t sn : {5001u, 5002u, 5003u}) boxes_.push_back(identity(1, sn));
    // The receipt is on disk before any run; the tests load it again to see the recipient rows the
    // step wrote.
    auto receipt = std::make_unique<SendReceipt>();
    send_receipt_init(receipt.get(), mail_.c_str(), guid_, kTask);
    ASSERT_EQ(ombrix_receipt_save(receipt.get()), RESULT_SUCCESS);
    memset(&job_, 0, sizeof job_);
    job_.upload = upload_.get();
    job_.subject = "Hello";
    job_.preview = "Three friends";
    job_.body = "Three friends, one message.";
    job_.body_length = strlen(job_.body);
    job_.task_id = kTask;
    recipients(3);
  }
  // Builds the first n recipients, with n at most 3 because boxes_ holds three. The kinds cycle
  // through 0, 1, 2, so n = 3 gives one "to", one "cc" and one "bcc". Assigning may move the
  // vector's storage, hence the fresh pointer at the end.
  void recipients(int n) {
    entries_.assign(size_t(n), RecipientEntry{});
    for (int i = 0; i < n; i++) {
      entries_[size_t(i)].serial_number = boxes_[size_t(i)].serial_number;
      entries_[size_t(i)].denomination = 1;
      entries_[size_t(i)].kind = uint8_t(i % 3);
      entries_[size_t(i)].beacon_pair = RECIPIENT_BEACON_PAIR;
      snprintf(entries_[size_t(i)].text, sizeof entries_[size_t(i)].text, "%u@byte", boxes_[size_t(i)].serial_number);
    }
    job_.recipients = entries_.data();
    job_.recipient_count = n;
  }
  CoreResult run() { return tell_send_all(&job_, core_transport(), &result_); }
  // Outbox rows by status.
  int rows(const char* status) {
    // The list belongs to the caller and is freed here, which is harmless when it stayed null. The
    // tests pass an empty status to count rows whatever their state.
    PendingTellRecord* list = nullptr;
    int count = 0;
    EXPECT_EQ(pending_tell_list(status, &list, &count), RESULT_SUCCESS);
    free(list);
    return count;
  }
  std::unique_ptr<SendReceipt> receipt() {
    // Loaded from disk at each call, so a test sees what was persisted. EXPECT is used because
    // ASSERT needs a function that returns void.
    auto r = std::make_unique<SendReceipt>();
    EXPECT_EQ(ombrix_receipt_load(mail_.c_str(), guid_, r.get()), RESULT_SUCCESS);
    return r;
  }
  // Both nodes of the pair are added up, so a tell that went to 14 instead of 11 is counted too.
  uint32_t tell_requests() { return beacon_tell_requests(tells, 11) + beacon_tell_requests(tells, 14); }

  std::vector<EncryptionKeyCoin> boxes_;
  std::vector<RecipientEntry> entries_;
  TellSendJob job_;
  TellSendResult result_;
};

TEST_F(TellRecipients, ThreeRecipientsOneBeaconThreeRowsAllAccepted) {
  ASSERT_EQ(run(), RESULT_SUCCESS) << result_.error_text;
  // All three recipients share node 11, so there is one beacon record and its attempts count the
  // notifications: 1 beacon, 3 attempts.
  EXPECT_EQ(result_.unique_beacons, 1);
  EXPECT_EQ(result_.beacons[0].node, 11);
  EXPECT_EQ(result_.beacons[0].attempts, 3);
  EXPECT_EQ(result_.fully_accepted, 1);
  EXPECT_TRUE(result_.all_accepted);
  EXPECT_EQ(rows(PENDING_TELL_TEXT_SENT), 3);
  // The total equals the "sent" count, so no further row is left in another state.
  EXPECT_EQ(rows(""), 3);
  for (const auto& box : boxes_) {
    EXPECT_EQ(beacon_tell_accepted(tells, box.denomination, box.serial_number), 1u);
    EXPECT_EQ(peek(box, 11), 1);
  }
  auto r = receipt();
  EXPECT_STREQ(r->tell_status, RECEIPT_TELL_SUCCESS);
  ASSERT_EQ(r->recipient_count, 3);
  EXPECT_STREQ(r->recipients[1].kind, "cc");
  EXPECT_EQ(r->recipients[2].status, RECEIPT_RECIPIENT_SENT);
  EXPECT_EQ(r->recipients[2].beacon, 11);
  EXPECT_EQ(r->summary_sent, 3);
  char status[64], message[256];
  int progress = 0;
  ASSERT_EQ(task_read_status(kTask, status, sizeof status, &progress, message, sizeof message), RESULT_SUCCESS);
  // The progress text counts recipients, not beacons: 3/3 although only one beacon was involved.
  EXPECT_STREQ(message, "Message sent: 3/3 recipients accepted; Sent copy saved");
  // A second run of the same send tells nobody again.
  ASSERT_EQ(run(), RESULT_SUCCESS);
  // The count includes the first run's three requests; telling everyone again would make it 6.
  EXPECT_EQ(tell_requests(), 3u);
}

// A;A;B;A (a send saved with the list as typed): each mailbox is told once,
// as the kind it was first named with.
TEST_F(TellRecipients, AMailboxNamedTwiceIsToldOnceAsItsFirstKind) {
  const EncryptionKeyCoin& a = boxes_[0];
  const EncryptionKeyCoin& b = boxes_[1];
  recipients(2);
  // The kinds are to, to, cc, bcc. Only A's last entry disagrees with its first, so the "to"
  // expected in the receipt shows that the first one counts.
  std::vector<RecipientEntry> list = {entries_[0], entries_[0], entries_[1], entries_[0]};
  list[2].kind = 1;
  list[3].kind = 2;
  entries_ = list;
  // `entries_` now has other contents and perhaps other storage, so the job's borrowed pointer and
  // count are set again.
  job_.recipients = entries_.data();
  job_.recipient_count = int(entries_.size());

  ASSERT_EQ(run(), RESULT_SUCCESS) << result_.error_text;
  EXPECT_TRUE(result_.all_accepted);
  // Four entries but two attempts, one for each distinct mailbox.
  EXPECT_EQ(result_.beacons[0].attempts, 2);
  EXPECT_EQ(rows(PENDING_TELL_TEXT_SENT), 2);
  EXPECT_EQ(rows(""), 2);
  EXPECT_EQ(beacon_tell_accepted(tells, a.denomination, a.serial_number), 1u);
  EXPECT_EQ(beacon_tell_accepted(tells, b.denomination, b.serial_number), 1u);
  EXPECT_EQ(tell_requests(), 2u);
  auto r = receipt();
  ASSERT_EQ(r->recipient_count, 2);
  EXPECT_EQ(r->recipients[0].serial_number, a.serial_number);
  EXPECT_STREQ(r->recipients[0].kind, "to");
  EXPECT_STREQ(r->recipients[1].kind, "cc");
  EXPECT_STREQ(r->tell_status, RECEIPT_TELL_SUCCESS);
  char status[64], message[256];
  int progress = 0;
  ASSERT_EQ(task_read_status(kTask, status, sizeof status, &progress, message, sizeof message), RESULT_SUCCESS);
  EXPECT_STREQ(message, "Message sent: 2/2 recipients accepted; Sent copy saved");
}

// Killed right after two rows were marked "sent": the rerun sends only the
// third.
TEST_F(TellRecipients, RerunAfterAKillSendsOnlyTheRowNotYetSent) {
  std::string output;
  // The argument order must match what TellSendExitAfterSent reads by index. The child works in
  // the same data folder, so its outbox rows are there for the rerun.
  const int rc =
      test_child_run("TellSendExitAfterSent",
                     {dir_, wallet_, mail_, sim.child_world(), hex_of(upload_.get(), 1),
                      hex_of(entries_.data(), entries_.size()), job_.subject, job_.preview, job_.body, kTask, "2"},
                     kChildTimeoutMs, &output);
  // Any other code means that the child failed in its setup, timed out or finished the step, and
  // the counts below would prove nothing.
  ASSERT_EQ(rc, FS_FAILPOINT_EXIT_CODE) << "the send's child, to end after two rows sent: "
                                        << test_child_result_text(rc, kChildTimeoutMs) << "\n"
                                        << output;
  EXPECT_EQ(rows(PENDING_TELL_TEXT_SENT), 2);
  // The third recipient's row already exists although nobody was told yet: rows are claimed ahead
  // of their dispatch.
  EXPECT_EQ(rows(PENDING_TELL_TEXT_PENDING), 1);
  EXPECT_EQ(tell_requests(), 2u);

  ASSERT_EQ(run(), RESULT_SUCCESS) << result_.error_text;
  // Two requests from the child plus one from this run.
  EXPECT_EQ(tell_requests(), 3u);
  EXPECT_EQ(rows(PENDING_TELL_TEXT_SENT), 3);
  for (const auto& box : boxes_) EXPECT_EQ(beacon_tell_accepted(tells, box.denomination, box.serial_number), 1u);
  EXPECT_TRUE(result_.all_accepted);
  EXPECT_STREQ(receipt()->tell_status, RECEIPT_TELL_SUCCESS);
}

TEST_F(TellRecipients, ARowFailedForGoodIsReportedAndNotSentAgain) {
  recipients(1);
  // 236 is 0xEC, the status expected in the beacon's text below.
  beacon_tell_set_refusal(tells, 11, 236);
  EXPECT_EQ(run(), RESULT_ERROR);
  EXPECT_EQ(rows(PENDING_TELL_TEXT_FAILED), 1);
  EXPECT_STREQ(result_.beacons[0].text, "Tell KALDU 11: REJECTED (status 0xEC)");
  EXPECT_EQ(receipt()->recipients[0].status, RECEIPT_RECIPIENT_FAILED);
  // The node would accept now, so the request count staying at 1 shows that the failed row itself
  // holds the second run back.
  beacon_tell_set_refusal(tells, 11, 0);
  EXPECT_EQ(run(), RESULT_ERROR);
  EXPECT_EQ(tell_requests(), 1u);
  EXPECT_STREQ(result_.beacons[0].text, TELL_SEND_PREVIOUSLY_FAILED_TEXT);
  EXPECT_EQ(result_.incomplete, 1);
  // The beacon counts as incomplete but not as queued, because a row failed for good is not on the
  // pending list.
  EXPECT_EQ(result_.retry_beacons, 0);
  EXPECT_STREQ(receipt()->tell_status, RECEIPT_TELL_FAILED);
}

TEST_F(TellRecipients, TransportFailureAtBothNodesLeavesTheRowPendingForRetry) {
  recipients(1);
  // Both nodes must be down: the texts below show that the attempt moves on from 11 to 14.
  set_down(11, true);
  set_down(14, true);
  EXPECT_EQ(run(), RESULT_ERROR);
  EXPECT_EQ(rows(PENDING_TELL_TEXT_PENDING), 1);
  EXPECT_EQ(result_.incomplete, 1);
  EXPECT_EQ(result_.retry_beacons, 1);
  // The sentence names two nodes: 11 is the recipient's beacon, 14 the last node tried.
  EXPECT_STREQ(result_.error_text, "Tell to KALDU 11 incomplete: Tell KALDU 14: transport-failed (status 0x00)");
  auto r = receipt();
  EXPECT_EQ(r->recipients[0].status, RECEIPT_RECIPIENT_RETRY_QUEUED);
  // No finish time is set while the retry worker can still deliver. For the same reason the whole
  // tell is "partial" here and not "failed".
  EXPECT_EQ(r->recipients[0].finished_at, 0);
  EXPECT_STREQ(r->recipients[0].last_error, "Tell KALDU 14: transport-failed (status 0x00)");
  EXPECT_STREQ(r->tell_status, RECEIPT_TELL_PARTIAL);
}

TEST_F(TellRecipients, RefusedJobsDispatchNothing) {
  struct Case {
    const char* name;
    void (*change)(TellSendJob*, UploadResult*);
    const char* text;
  } cases[] = {
      {"no servers", [](TellSendJob*, UploadResult* u) { u->tell_server_count = 0; }, "Tell server count is invalid"},
      {"nobody resolved",
       [](TellSendJob* j, UploadResult*) {
         // With no resolved entries the step parses the address texts instead, and this one yields
         // nobody.
         j->recipients = nullptr;
         j->to = "not an address";
       },
       TELL_SEND_NO_RECIPIENTS_TEXT},
      {"manifest 3 files in 40 bytes",
       [](TellSendJob*, UploadResult* u) {
         u->file_count = 3;
         u->manifest_length = 40;
       },
       "Tell manifest metadata is invalid"},
      {"manifest too large", [](TellSendJob*, UploadResult* u) { u->manifest_length = 17713; },
       "Tell manifest is too large"},
  };
  for (const Case& c : cases) {
    // Each case changes copies of the job and the upload, so one case's damage does not reach the
    // next.
    TellSendJob job = job_;
    UploadResult* saved = upload_.release();
    auto copy = std::make_unique<UploadResult>(*saved);
    upload_.reset(saved);
    job.upload = copy.get();
    c.change(&job, copy.get());
    EXPECT_EQ(tell_send_all(&job, core_transport(), &result_), RESULT_INVALID_PARAM) << c.name;
    EXPECT_STREQ(result_.error_text, c.text) << c.name;
  }
  // Checked after all the cases: a refusal comes before the claim, so there is neither a request
  // nor an outbox row.
  EXPECT_EQ(tell_requests(), 0u);
  EXPECT_EQ(rows(""), 0);
}

// A send the user stopped during its upload is never told.
TEST_F(TellRecipients, AStoppedSendIsRefusedByTheClaimAndNobodyIsTold) {
  // The stop is on record before the run starts, which makes the outbox claim answer RESULT_BUSY.
  SendStateRecord stop{};
  stop.revision = 1;
  stop.state = SEND_STATE_STOPPED;
  ASSERT_EQ(send_state_record_write(guid_, &stop), RESULT_SUCCESS);
  EXPECT_EQ(run(), RESULT_BUSY);
  EXPECT_STREQ(result_.error_text, "Unable to persist/adopt notification intent; no Tell dispatched");
  EXPECT_EQ(tell_requests(), 0u);
  EXPECT_EQ(rows(""), 0);
  // Starts as true so that a lookup that wrote nothing could not pass for "no intent".
  bool exists = true;
  ASSERT_EQ(sent_intent_exists(guid_, &exists), RESULT_SUCCESS);
  EXPECT_FALSE(exists);
}

TEST(TellRecipientRows, KindNamesAndRowMatching) {
  EXPECT_STREQ(recipient_kind_name(0), "to");
  EXPECT_STREQ(recipient_kind_name(1), "cc");
  EXPECT_STREQ(recipient_kind_name(2), "bcc");
  // An unknown kind falls back to "to".
  EXPECT_STREQ(recipient_kind_name(7), "to");
  RecipientEntry e{};
  e.serial_number = 9;
  e.denomination = 1;
  e.kind = 2;
  EXPECT_EQ(recipient_beacon_node(&e), 11);
  SendReceiptRecipient row{};
  row.serial_number = 9;
  row.denomination = 1;
  // The recipient's own node is 11, but a row that names 14, the other node of the pair, still
  // matches.
  row.beacon = 14;
  snprintf(row.kind, sizeof row.kind, "bcc");
  EXPECT_TRUE(recipient_matches_row(&row, &e));
  row.beacon = 7;
  EXPECT_FALSE(recipient_matches_row(&row, &e));
  // Back on a valid beacon, so the kind name is the only difference left.
  row.beacon = 11;
  snprintf(row.kind, sizeof row.kind, "cc");
  EXPECT_FALSE(recipient_matches_row(&row, &e));
  EXPECT_FALSE(recipient_matches_row(nullptr, &e));
}

}  // namespace
