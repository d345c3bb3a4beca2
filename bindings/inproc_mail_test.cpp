// The mail adapters of the in-process binding against a started core over
// the simulated world: sends that reach the recipient's beacon, payments with
// locker funding on, the message id memory, drafts and attachment downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "bindings/binding_convert.h"
#include "bindings/inproc_test_support.h"
#include "core/core_settings.h"
#include "desktop_api/desktop_send_task.h"
#include "mail/attachment_fetch.h"
#include "mail/attachments.h"
#include "mail/emails.h"
#include "mail/received_tells.h"
#include "mail/tell_query.h"
#include "mail/dsend_queue.h"
#include "mail/parent_jobs.h"
#include "mail/send_request.h"
#include "testnet/beacon_service.h"
#include "testing/fs_test_support.h"
#include "testnet/testnet.h"

namespace {

using inproctest::address_of;

// The class number in a coin's identity; register_box and tells take the same class and serial
// pair. The tests below tie class 3 to "@mega" and class 4 to "@giga".
constexpr int8_t kPeerClass = 1;
constexpr uint32_t kPeerSerial = 4242;
// The dotted address is the serial in base 256: 1 * 256 + 2 = 258. A serial below 256 needs no
// dot, so the giga coin is written "7@giga".
constexpr uint32_t kMegaSerial = 258;  // "1.2@mega"
constexpr uint32_t kGigaSerial = 7;

// A compose form with only the To text filled in. make_unique value-initialises the record, and
// tests rely on what they leave alone staying empty, such as the attachment path in the lost-file
// test. snprintf cuts a To text that is longer than the field instead of overrunning it.
std::unique_ptr<ComposeRecord> form_to(const std::string& to) {
  auto form = std::make_unique<ComposeRecord>();
  snprintf(form->to, sizeof form->to, "%s", to.c_str());
  return form;
}

// A send's end as the window polls it: the binding's stored-send answer and
// the send state its poll reads next, with the task's record.
struct SendEnd {
  // The starting values are ones that no test expects, so an answer the binding leaves unwritten
  // shows up as a mismatch instead of passing by chance.
  CoreCode pending = CORE_CODE_FAILED;
  int32_t delivered = -1;
  std::string pending_text;
  // 1 while the retry worker still has work for the send, 0 once it is settled.
  int32_t durable = -9;
  // As the tests below expect it: 0 while the send is still open, 1 when it succeeded, 2 when it
  // ended incomplete.
  int32_t task_state = -1;
  std::string task_message;
  std::string task_data;
};

// Every test starts with the same funds and three registered recipients, and sends through the
// binding's function table ops_. The usual path is form_to, then send, which waits for the
// background work, then tells, list or send_end to look at the result from the recipient's, the
// mailbox's or the window's side.
class InprocMail : public inproctest::InprocBindingTest {
 protected:
  void SetUp() override {
    InprocBindingTest::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so without this check the
    // lines below would go on with a world that was not fully built.
    if (HasFatalFailure()) return;
    // The setter takes no state argument, so the switch outlives the fixture unless TearDown turns
    // it off again.
    core_settings_test_set_locker_funding(true);
    // 2000 TK in all. The largest spending in one test is 500 + 750 = 1250 TK, so a new test with
    // bigger payments may need more coins here.
    fund(2, 100, 20);  // 20 x 100 TK
    register_box(kPeerClass, kPeerSerial);
    register_box(3, kMegaSerial);
    register_box(4, kGigaSerial);
  }
  // gtest calls TearDown even after a fatal failure in SetUp or in the test body, so the funding
  // switch is reset on those paths too.
  void TearDown() override {
    core_settings_test_set_locker_funding(false);
    InprocBindingTest::TearDown();
  }
  // Makes a coin known to the simulated nodes, which a beacon needs before it accepts a tell for
  // it. It returns void because gtest's ASSERT macros leave the function with a plain return.
  void register_box(int8_t cls, uint32_t serial) {
    uint8_t an[25][16];
    // Fills the 25 rows of 16 bytes with a pattern that depends on the serial, cut to one byte.
    // For serial 258 the first row starts at 258 mod 256 = 2 and the second at 9.
    for (int i = 0; i < 25; i++)
      for (int j = 0; j < 16; j++) an[i][j] = uint8_t(serial + i * 7 + j);
    ASSERT_EQ(RESULT_SUCCESS, testnet_register_coin(world_.net(), cls, serial, an));
  }
  // Tells kept for the mailbox on both beacon nodes.
  size_t tells(int8_t cls, uint32_t serial) {
    // The sum over both nodes is what the tests compare: one accepted message raises it by exactly
    // 1. Nodes 11 and 14 are also the two that the outage tests take down.
    return beacon_service_tell_count(world_.beacons(), 11, cls, serial) +
           beacon_service_tell_count(world_.beacons(), 14, cls, serial);
  }
  // The send to its end: the binding answers once the core took it, and the
  // send runs on.
  CoreCode send(const ComposeRecord& form) {
    // Both buffers are emptied first, so text or a task id from an earlier send cannot pass for
    // this one's. The payment-only test depends on it when it expects an empty task id after a
    // send that had one.
    task_[0] = text_[0] = '\0';
    const CoreCode code = ops_.send_message(ops_.state, &form, task_, sizeof task_, text_, sizeof text_);
    // Waits for the sends running in the background, so that the task state, the tells and the
    // Sent folder can be read right after this returns. The returned code is still only the answer
    // given at acceptance; the outcome has to be read from the task.
    desktop_api_sends_join();
    return code;
  }
  // One page of a folder, at most CORE_MESSAGE_ROWS_MAX rows from the offset. Listing also has a
  // side effect that several tests use: the binding remembers the ids it hands out, and new ones
  // push out the oldest.
  std::vector<MessageRow> list(int32_t gui_folder, int32_t offset = 0) {
    std::vector<MessageRow> rows(CORE_MESSAGE_ROWS_MAX);
    int32_t count = -1;
    EXPECT_EQ(CORE_CODE_DONE, ops_.messages_list_sorted(ops_.state, gui_folder, offset, 0, rows.data(),
                                                        int32_t(rows.size()), &count));
    // The count starts at -1 and is clamped to 0, so a listing that fails without setting it gives
    // an empty vector instead of a huge size.
    rows.resize(size_t(std::max(count, 0)));
    return rows;
  }
  // `count` messages stored in the Inbox, the newest last.
  void store_inbox(int count) {
    // The index goes into the last two id bytes, high byte first, so up to 65536 messages stay
    // distinct: 192 gives 00 c0 and 256 gives 01 00. Each call starts again at 0, so a second call
    // in one test would repeat the same ids.
    for (int i = 0; i < count; i++) {
      EmailRecord record{};
      record.email_id[0] = 0x5a;
      record.email_id[14] = uint8_t(i >> 8);
      record.email_id[15] = uint8_t(i);
      snprintf(record.subject, sizeof record.subject, "Stored %d", i);
      // One second apart, which gives the messages a definite order by time.
      record.received_timestamp = 1760000000 + i;
      record.folder = CORE_FOLDER_INBOX;
      record.sender_sn = kPeerSerial;
      record.sender_denomination = kPeerClass;
      ASSERT_EQ(RESULT_SUCCESS, email_insert(&record));
    }
  }
  std::string peer() const { return address_of(kPeerSerial, kPeerClass); }
  // What the window's send poll reads for the last send's task.
  SendEnd send_end() {
    SendEnd end;
    auto restored = std::make_unique<ComposeRecord>();
    char text[CORE_TEXT_SIZE] = "";
    char label[CORE_TIME_LABEL_SIZE] = "";
    // The slot takes pointers for these counters; the tests here do not look at them.
    int32_t done = 0, total = 0, stuck = 0;
    end.pending = ops_.send_pending_text(ops_.state, task_, restored.get(), text, sizeof text, label, &done, &total,
                                         &stuck);
    end.delivered = restored->delivered;
    end.pending_text = text;
    int32_t cancellable = -1;
    EXPECT_EQ(CORE_CODE_DONE, ops_.send_task_state(ops_.state, task_, &cancellable, &end.durable));
    auto status = std::make_unique<TaskStatus>();
    EXPECT_EQ(CORE_CODE_DONE, ops_.task_status(ops_.state, task_, status.get()));
    end.task_state = status->state;
    end.task_message = status->message;
    end.task_data = status->result;
    return end;
  }

  // Written by send and read by send_end: the id of the last send's task, empty when the send
  // started none.
  char task_[64] = "";
  char text_[CORE_TEXT_SIZE] = "";
};

TEST_F(InprocMail, AMessageSentThroughTheAdapterReachesTheRecipient) {
  auto form = form_to(peer());
  snprintf(form->subject, sizeof form->subject, "Through the table");
  snprintf(form->body, sizeof form->body, "Hello from the adapter.");
  // DONE here means only that the core took the send. That it also went through is shown by the
  // task state, the recipient's tell and the Sent row below.
  ASSERT_EQ(CORE_CODE_DONE, send(*form)) << text_ << " / " << core_ops_last_error(&ops_);
  EXPECT_STREQ("Sending message", text_);
  ASSERT_NE('\0', task_[0]);
  auto status = std::make_unique<TaskStatus>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.task_status(ops_.state, task_, status.get()));
  EXPECT_EQ(1, status->state) << status->message;
  EXPECT_EQ(1u, tells(kPeerClass, kPeerSerial));
  const std::vector<MessageRow> sent = list(GUI_FOLDER_SENT);
  ASSERT_EQ(1u, sent.size());
  EXPECT_STREQ("Through the table", sent[0].subject);
  EXPECT_STREQ(peer().c_str(), sent[0].display_address);
}

// A recipient counts as delivered only once its beacon accepted the
// notification: one whose coin the nodes do not know is refused for good and
// the send ends as incomplete, also beside one that accepted it (the task
// then names only the refused one); a known one is delivered.
TEST_F(InprocMail, ARecipientCountsAsDeliveredOnlyWhenItsBeaconAcceptedTheTell) {
  // One row per To text: the answers expected from the send poll, then the task's state, the start
  // of its message, and the recipient its result must name as refused, or null for none.
  struct Case {
    const char* to;
    CoreCode pending;
    int32_t delivered;
    int32_t durable;
    int32_t task_state;
    const char* task_message;
    const char* refused;
  };
  // Kept as named strings because the table stores only their c_str() pointers, which have to stay
  // valid until the loop ends.
  const std::string known = peer(), both = peer() + ", 9.9.9@bit";
  // With both addresses, one of two is accepted: the message counts 1/2 yet the pending answer and
  // the delivered flag match the row where nobody was reached. Partial delivery therefore does not
  // count as delivered.
  const Case cases[] = {
      {"9.9.9@bit", CORE_CODE_NOT_FOUND, 0, 0, 2,
       "Send incomplete: 0/1 recipients accepted; Sent copy saved. Not reached: 9.9.9@bit (", "9.9.9@bit"},
      {both.c_str(), CORE_CODE_NOT_FOUND, 0, 0, 2,
       "Send incomplete: 1/2 recipients accepted; Sent copy saved. Not reached: 9.9.9@bit (", "9.9.9@bit"},
      {known.c_str(), CORE_CODE_DONE, 1, 0, 1, "Message and documents sent", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    auto form = form_to(c.to);
    snprintf(form->subject, sizeof form->subject, "To %s", c.to);
    snprintf(form->body, sizeof form->body, "Hello?");
    ASSERT_EQ(CORE_CODE_DONE, send(*form)) << text_ << " / " << core_ops_last_error(&ops_);
    ASSERT_NE('\0', task_[0]);
    const SendEnd end = send_end();
    EXPECT_EQ(c.pending, end.pending);
    EXPECT_EQ(c.delivered, end.delivered);
    EXPECT_STREQ(c.delivered ? "Already delivered" : "", end.pending_text.c_str());
    EXPECT_EQ(c.durable, end.durable) << "a settled send has nothing left running";
    EXPECT_EQ(c.task_state, end.task_state) << end.task_message;
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with the expected text.
    EXPECT_EQ(0u, end.task_message.rfind(c.task_message, 0)) << end.task_message;  // the refusal's reason follows
    // The closing quote is part of the search text, so the list must hold this address alone. With
    // both recipients in it the search would fail.
    if (c.refused != nullptr)
      EXPECT_NE(std::string::npos, end.task_data.find(std::string("\"refused_recipients\": \"") + c.refused + "\""))
          << end.task_data;
  }
}

// The upload hook is a plain function pointer and cannot carry the fixture along, so beacons_down
// finds the world through this pointer. It has to be set before the hook is installed.
Testnet* g_beacon_world = nullptr;

// Both beacon nodes stop listening once the send's stripes are stored.
void beacons_down(const uint8_t*) {
  TestnetNodeKnobs down;
  // The knobs are set to their defaults first, so that only the down switch differs.
  testnet_knobs_init(&down);
  down.down = 1;
  for (int node : {11, 14}) testnet_set_knobs(g_beacon_world, node, &down);
}

// The same send with both beacon nodes down after the upload: the
// notification waits for a retry, so the send is neither delivered nor
// failed, and the window keeps polling it.
TEST_F(InprocMail, ASendWhoseTellWaitsForARetryIsNeitherDeliveredNorFailed) {
  g_beacon_world = world_.net();
  // Taking the nodes down only after the upload lets the message itself be stored, so that the
  // notification is the one step left to fail.
  dsend_test_set_after_upload(beacons_down);
  auto form = form_to(peer());
  snprintf(form->subject, sizeof form->subject, "Waits for its beacon");
  snprintf(form->body, sizeof form->body, "Later.");
  const CoreCode sent = send(*form);
  // Removed before the first ASSERT, because a failing one leaves the test at once and the hook
  // would then act on the sends of later tests.
  dsend_test_set_after_upload(nullptr);
  ASSERT_EQ(CORE_CODE_DONE, sent) << text_ << " / " << core_ops_last_error(&ops_);
  const SendEnd end = send_end();
  EXPECT_EQ(CORE_CODE_NOT_FOUND, end.pending);
  EXPECT_EQ(0, end.delivered);
  EXPECT_EQ(1, end.durable) << "the retry worker still owns the send";
  // The task stays open, unlike a refusal, which ends it in state 2. A beacon that cannot be
  // reached may still accept later; one that refuses the coin is final.
  EXPECT_EQ(0, end.task_state) << end.task_message;
  EXPECT_EQ("Send recovery pending: 0/1 recipients accepted; notification retries queued", end.task_message);
  EXPECT_EQ(0u, tells(kPeerClass, kPeerSerial));
}

// A subject alone counts as content, so the first form pays and sends, and two tells arrive. The
// second form has only an amount: it adds one tell, for the payment, and starts no send task. 500
// TK is also the smallest amount accepted, as the 499.99 row of the refusal test shows.
TEST_F(InprocMail, APaymentComesFirstAndAFormWithoutContentOnlyPays) {
  auto form = form_to(peer());
  snprintf(form->subject, sizeof form->subject, "Paid note");
  form->payment_amount = 500;
  ASSERT_EQ(CORE_CODE_DONE, send(*form)) << text_;
  EXPECT_STREQ("Payment sent; Sending message", text_);
  EXPECT_NE('\0', task_[0]);
  EXPECT_EQ(2u, tells(kPeerClass, kPeerSerial));  // the payment's and the message's

  auto pay_only = form_to(peer());
  pay_only->payment_amount = 750;
  ASSERT_EQ(CORE_CODE_DONE, send(*pay_only)) << text_;
  EXPECT_STREQ("Payment sent", text_);
  EXPECT_STREQ("", task_);
  EXPECT_EQ(3u, tells(kPeerClass, kPeerSerial));
}

TEST_F(InprocMail, ThePayeeIsTheFirstAddressOfTheToText) {
  // The spaces around the first address are part of the check: they must be trimmed before it can
  // name the mega coin. The giga coin is a valid payee too, so its count of 0 shows that the
  // payment is not repeated for later addresses.
  auto form = form_to("  1.2@mega ,7@giga");
  form->payment_amount = 500;
  ASSERT_EQ(CORE_CODE_DONE, send(*form)) << text_;
  EXPECT_STREQ("Payment sent", text_);
  EXPECT_EQ(1u, tells(3, kMegaSerial));
  EXPECT_EQ(0u, tells(4, kGigaSerial));

  // A semicolon first gives no payee: the core refuses the empty address.
  auto none = form_to(" ,;1.2@mega");
  none->payment_amount = 500;
  EXPECT_EQ(CORE_CODE_REFUSED, send(*none));
  EXPECT_STRNE("", text_);
  // Still 1 from the first payment: the address behind the semicolon is not paid in place of the
  // empty one.
  EXPECT_EQ(1u, tells(3, kMegaSerial));
}

TEST_F(InprocMail, FormsRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* subject;
    const char* body;
    int32_t attachments;
    double amount;
    const char* text;
    bool in_last_error;
  };
  // The payment minimum applies with or without a subject. A negative amount and NaN count as no
  // payment, so those empty forms answer "Nothing to send" and not the minimum. The attachment
  // count is checked at both ends, 33 and -1, and that refusal reaches the text but not the last
  // error.
  const Case cases[] = {
      {"Hi", "", 0, 499.99, "Payment must be at least 500 TK", true},
      {"", "body", 0, 0.01, "Payment must be at least 500 TK", true},
      {"", "", 0, 0, "Nothing to send", true},
      {"", "", 0, -3, "Nothing to send", true},
      {"", "", 0, std::nan(""), "Nothing to send", true},
      {"Hi", "body", 33, 0, "Attachment limit is 32 files", false},
      {"Hi", "body", -1, 0, "Attachment limit is 32 files", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto form = form_to(peer());
    snprintf(form->subject, sizeof form->subject, "%s", c.subject);
    snprintf(form->body, sizeof form->body, "%s", c.body);
    form->attachment_count = c.attachments;
    form->payment_amount = c.amount;
    // Cleared for each row, since the attachment rows expect an empty last error and would
    // otherwise find the one left by the row before them.
    inproc_set_last_error(static_cast<InprocState*>(ops_.state), "");
    EXPECT_EQ(CORE_CODE_REFUSED, send(*form));
    EXPECT_STREQ(c.text, text_);
    EXPECT_STREQ(c.in_last_error ? c.text : "", core_ops_last_error(&ops_));
    EXPECT_STREQ("", task_);
  }
  // Checked once after the loop: a single row that got through would leave a tell or a Sent copy.
  EXPECT_EQ(0u, tells(kPeerClass, kPeerSerial));
  EXPECT_EQ(0u, list(GUI_FOLDER_SENT).size());
}

TEST_F(InprocMail, AMailFailureAfterAQueuedPaymentNamesBoth) {
  // The beacon nodes are down: the payment's notification waits for a retry.
  TestnetNodeKnobs down;
  testnet_knobs_init(&down);
  down.down = 1;
  // The nodes are down before the send starts, unlike in the retry test, because here the
  // payment's own notification has to get stuck.
  ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), 11, &down));
  ASSERT_EQ(RESULT_SUCCESS, testnet_set_knobs(world_.net(), 14, &down));
  auto form = form_to(peer());
  snprintf(form->subject, sizeof form->subject, "Paid, with a lost file");
  form->attachment_count = 1;  // its path is empty: the send refuses it
  form->payment_amount = 500;
  // The payment runs first and is not taken back when the mail fails, so the text has to report
  // both. The last error carries only the mail's reason, and with no task id there is nothing to
  // poll.
  EXPECT_EQ(CORE_CODE_FAILED, send(*form));
  EXPECT_STREQ("Payment queued; mail failed: attachment path is invalid or too long", text_);
  EXPECT_STREQ("attachment path is invalid or too long", core_ops_last_error(&ops_));
  EXPECT_STREQ("", task_);
  EXPECT_EQ(0u, list(GUI_FOLDER_SENT).size());
}

// Days 0 and weeks 2: the send's job stored its request with 14 days.
TEST_F(InprocMail, StorageDaysComeFromWeeksWhenNoDaysAreGiven) {
  auto form = form_to(peer());
  snprintf(form->subject, sizeof form->subject, "Kept two weeks");
  // The days must be 0 for the weeks to count: 2 weeks * 7 = 14 days.
  form->retention_days = 0;
  form->retention_weeks = 2;
  ASSERT_EQ(CORE_CODE_DONE, send(*form)) << text_;
  const std::vector<MessageRow> sent = list(GUI_FOLDER_SENT);
  ASSERT_EQ(1u, sent.size());
  uint8_t guid[16];
  // Turns the row's id back into the 16-byte message id. This works only while the binding
  // remembers the row, so the listing above has to come first.
  ASSERT_TRUE(inproc_lookup_message_id(static_cast<InprocState*>(ops_.state), sent[0].id, guid));
  uint8_t* payload = nullptr;
  size_t length = 0;
  // The request slot holds what the send job saved for itself, so this reads the lifetime the job
  // worked with and not the form's value. The payload belongs to the caller and is released with
  // free below.
  ASSERT_EQ(RESULT_SUCCESS, parent_checkpoint_read(guid, PARENT_SLOT_REQUEST, &payload, &length));
  SendRequest* request = nullptr;
  ASSERT_EQ(RESULT_SUCCESS, send_request_decode_payload(guid, task_, payload, length, &request, false));
  free(payload);
  EXPECT_EQ(14u, request->lifetime_days);
  // The decoded request is a separate allocation with its own release function.
  send_request_free(request);
}

// The binding remembers 192 ids. Listing 193 messages drops the one listed first and no other,
// which is why all[0] is unknown while all[1] still opens.
TEST_F(InprocMail, The193rdListedIdPushesOutTheFirst) {
  store_inbox(193);
  std::vector<MessageRow> all;
  // Pages through the folder, as one listing returns at most CORE_MESSAGE_ROWS_MAX rows. The order
  // of the pages matters: it decides which id is the oldest in the memory.
  for (int32_t offset = 0; offset < 193; offset += CORE_MESSAGE_ROWS_MAX) {
    const std::vector<MessageRow> page = list(GUI_FOLDER_INBOX, offset);
    all.insert(all.end(), page.begin(), page.end());
  }
  ASSERT_EQ(193u, all.size());
  auto detail = std::make_unique<MessageDetail>();
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.message_get(ops_.state, all[0].id, detail.get()));
  EXPECT_STREQ(CORE_TEXT_UNKNOWN_MESSAGE_ID, core_ops_last_error(&ops_));
  ASSERT_EQ(CORE_CODE_DONE, ops_.message_get(ops_.state, all[1].id, detail.get()));
  EXPECT_STREQ(all[1].subject, detail->subject);

  // Every slot that takes an id answers the same for a forgotten one.
  MessageActionRequest action{MESSAGE_ACTION_READ, all[0].id, GUI_FOLDER_INBOX, GUI_FOLDER_INBOX, 1};
  char text[CORE_TEXT_SIZE];
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.message_action(ops_.state, &action, text, sizeof text));
  EXPECT_STREQ(CORE_TEXT_UNKNOWN_MESSAGE_ID, text);
  char path[256];
  // The attachment number and file name are placeholders. The forgotten message id must be
  // answered before they matter.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.attachment_download(ops_.state, all[0].id, 1, "a.txt", "/tmp", nullptr, nullptr,
                                                          path, sizeof path, text, sizeof text));
  EXPECT_STREQ(CORE_TEXT_UNKNOWN_MESSAGE_ID, text);
}

TEST_F(InprocMail, SavingAForgottenDraftFindsItByListing) {
  char text[CORE_TEXT_SIZE];
  ASSERT_EQ(CORE_CODE_DONE, ops_.draft_create(ops_.state, "First words", "Draft body", text, sizeof text));
  EXPECT_STREQ("Draft saved", text);
  const std::vector<MessageRow> drafts = list(GUI_FOLDER_DRAFTS);
  ASSERT_EQ(1u, drafts.size());
  const uint64_t id = drafts[0].id;
  // As many messages as the memory holds, so that listing them all leaves no room for the draft's
  // id.
  store_inbox(CORE_MESSAGE_ID_MEMORY);
  for (int32_t offset = 0; offset < CORE_MESSAGE_ID_MEMORY; offset += CORE_MESSAGE_ROWS_MAX) list(GUI_FOLDER_INBOX, offset);
  auto detail = std::make_unique<MessageDetail>();
  // Confirms that the id really is forgotten; otherwise the save below would prove nothing about
  // finding it again.
  ASSERT_EQ(CORE_CODE_NOT_FOUND, ops_.message_get(ops_.state, id, detail.get()));

  auto form = form_to(peer());
  form->draft_id = id;
  snprintf(form->subject, sizeof form->subject, "Second words");
  uint64_t saved = 0;
  ASSERT_EQ(CORE_CODE_DONE, ops_.draft_save(ops_.state, form.get(), &saved, text, sizeof text))
      << core_ops_last_error(&ops_);
  // The same id and a single row show that the existing draft was updated and no second one was
  // created beside it.
  EXPECT_EQ(id, saved);
  const std::vector<MessageRow> after = list(GUI_FOLDER_DRAFTS);
  ASSERT_EQ(1u, after.size());
  EXPECT_EQ(id, after[0].id);
  EXPECT_STREQ("Second words", after[0].subject);

  form->draft_id = 0x0badbadbadULL;  // never a draft
  // The search through the listing must also be able to fail: an id that matches no draft is
  // refused and not saved as a new draft.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.draft_save(ops_.state, form.get(), &saved, text, sizeof text));
}

// What the window is given for a received message and a draft: a draft row
// carries the draft flag, a message without a payment offers none to claim,
// and a compressed attachment still on the servers shows the size of the
// file the user will get.
TEST_F(InprocMail, RowsAndDetailsShowWhatTheUserGets) {
  char text[CORE_TEXT_SIZE];
  ASSERT_EQ(CORE_CODE_DONE, ops_.draft_create(ops_.state, "Unsent words", "Draft body", text, sizeof text));
  store_inbox(1);
  uint8_t guid[16] = {};
  // The index bytes of message 0 are zero, so 0x5a followed by zeros is its whole id. The tell and
  // the attachment must carry the same id to belong to it.
  guid[0] = 0x5a;  // store_inbox's message 0
  auto tell = std::make_unique<TellRecord>();
  std::memcpy(tell->file_guid, guid, sizeof guid);  // no locker code: no payment
  tell->sender_sn = kPeerSerial;
  tell->sender_denomination = kPeerClass;
  tell->timestamp = 1760000000;
  ASSERT_EQ(RESULT_SUCCESS, tell_insert(tell.get()));
  // 209715200 bytes after unpacking against 208896 stored. The two are far apart, so showing the
  // wrong one cannot pass: the expected label is 200.0 MiB, while the stored size is 204 KiB.
  constexpr int64_t kInflated = 200LL * 1024 * 1024, kStored = 204 * 1024;
  AttachmentRecord packed{};
  std::memcpy(packed.email_id, guid, sizeof guid);
  packed.file_type = TELL_FILE_TYPE_FIRST_ATTACHMENT;
  std::snprintf(packed.name, sizeof packed.name, "ledger.txt");
  std::snprintf(packed.extension, sizeof packed.extension, "txt");
  packed.storage_mode = ATTACHMENT_NOT_DOWNLOADED;
  packed.size_bytes = kStored;
  packed.comp_algo = ATTACHMENT_COMPRESSION_DEFLATE;
  packed.comp_original_size = kInflated;
  ASSERT_EQ(RESULT_SUCCESS, attachment_replace(&packed));

  const std::vector<MessageRow> drafts = list(GUI_FOLDER_DRAFTS);
  ASSERT_EQ(1u, drafts.size());
  EXPECT_EQ(1, drafts[0].draft);
  const std::vector<MessageRow> inbox = list(GUI_FOLDER_INBOX);
  ASSERT_EQ(1u, inbox.size());
  EXPECT_EQ(0, inbox[0].draft);

  auto detail = std::make_unique<MessageDetail>();
  ASSERT_EQ(CORE_CODE_DONE, ops_.message_get(ops_.state, inbox[0].id, detail.get())) << core_ops_last_error(&ops_);
  EXPECT_EQ(0, detail->has_payment);
  EXPECT_EQ(0, detail->unclaimed) << "nothing to claim without a payment";
  EXPECT_STREQ("", detail->payment_line);
  ASSERT_EQ(1, detail->attachment_count);
  EXPECT_EQ(kInflated, detail->attachments[0].size_bytes);
  EXPECT_STREQ("200.0 MiB", detail->attachments[0].size);
}

// Progress calls of one download; `create` is made at the first call, as if
// another program wrote a file there meanwhile.
struct Progress {
  // What on_progress returns: 1 lets the download go on, 0 cancels it.
  int32_t answer = 1;
  std::string create;
  bool as_link = false;  // `create` as a link to nowhere
  std::vector<std::pair<int64_t, int64_t>> calls;
};
int32_t on_progress(void* user, int64_t done, int64_t total) {
  Progress* p = static_cast<Progress*>(user);
  // Only the first call creates the file. By then the adapter has chosen its name but the target
  // is not yet written, which is the gap the test needs. Later calls, including those of a retry
  // under another name, only record.
  if (p->calls.empty() && !p->create.empty()) {
    if (p->as_link)
      EXPECT_EQ(0, symlink("/nonexistent/ombrix-target", p->create.c_str()));
    else
      test_write_file(p->create, std::string("theirs"));
  }
  p->calls.push_back({done, total});
  return p->answer;
}

// Adds a sent message with one 3000-byte attachment and an empty target folder. Each test then
// downloads that attachment through download(), which passes the ids and the name found here.
class InprocDownload : public InprocMail {
 protected:
  // A sent message with one attachment; its id and the attachment's.
  void SetUp() override {
    InprocMail::SetUp();
    if (HasFatalFailure()) return;
    const std::string file = world_.data_root() + "/plan.txt";
    ASSERT_TRUE(test_write_file(file, std::string(3000, 'p')));
    auto form = form_to(peer());
    snprintf(form->subject, sizeof form->subject, "With a plan");
    form->attachment_count = 1;
    snprintf(form->attachment_paths[0], sizeof form->attachment_paths[0], "%s", file.c_str());
    ASSERT_EQ(CORE_CODE_DONE, send(*form)) << text_;
    EXPECT_STREQ("Sending message and documents", text_);
    const std::vector<MessageRow> sent = list(GUI_FOLDER_SENT);
    ASSERT_EQ(1u, sent.size());
    message_ = sent[0].id;
    auto detail = std::make_unique<MessageDetail>();
    ASSERT_EQ(CORE_CODE_DONE, ops_.message_get(ops_.state, message_, detail.get()));
    ASSERT_EQ(1, detail->attachment_count);
    // 3000 / 1024 is about 2.93, shown rounded as 3 KiB.
    EXPECT_STREQ("3 KiB", detail->attachments[0].size);
    attachment_ = detail->attachments[0].attachment_id;
    // The Sent copy's attachment keeps its whole name.
    EXPECT_STREQ("plan.txt", detail->attachments[0].name);
    name_ = detail->attachments[0].name;
    folder_ = world_.data_root() + "/Downloads";
    ASSERT_EQ(0, os_mkdir_p(folder_.c_str()));
  }
  CoreCode download(const char* folder, Progress* progress) {
    path_[0] = text_[0] = '\0';
    // Without a Progress both the callback and its user pointer are null, which the binding has to
    // accept.
    return ops_.attachment_download(ops_.state, message_, attachment_, name_.c_str(), folder,
                                    progress ? on_progress : nullptr, progress, path_, sizeof path_, text_,
                                    sizeof text_);
  }

  uint64_t message_ = 0;
  int64_t attachment_ = 0;
  std::string name_;
  std::string folder_;
  char path_[256] = "";
};

TEST_F(InprocDownload, SavesUnderAFreeNameAndRefusesRelativeFoldersAndCancels) {
  struct Case {
    const char* folder;
    int32_t answer;
    CoreCode code;
    const char* text;
  };
  // The bad folders are refused before any progress call. The last row gets as far as the first
  // call, whose answer 0 ends the download, so exactly one call is recorded.
  const Case cases[] = {
      {"Downloads", 1, CORE_CODE_REFUSED, "download folder must be an absolute path"},
      {"C:Downloads", 1, CORE_CODE_REFUSED, "download folder must be an absolute path"},
      {"", 1, CORE_CODE_REFUSED, "download folder must be an absolute path"},
      {nullptr, 1, CORE_CODE_REFUSED, "download folder must be an absolute path"},
      {"absolute", 0, CORE_CODE_NOT_FOUND, "Cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Progress progress;
    progress.answer = c.answer;
    const std::string absolute = folder_;
    // "absolute" stands for the real folder, whose path is known only at run time. The null row is
    // tested first so that strcmp is not given a null pointer.
    const char* folder = c.folder && strcmp(c.folder, "absolute") == 0 ? absolute.c_str() : c.folder;
    EXPECT_EQ(c.code, download(folder, &progress));
    EXPECT_STREQ(c.text, text_);
    EXPECT_STREQ(c.text, core_ops_last_error(&ops_));
    EXPECT_STREQ("", path_);
    EXPECT_EQ(c.answer == 0 ? 1u : 0u, progress.calls.size());
  }
  struct stat st;
  // The cancelled download left no file behind, so the plain name is still free for the download
  // below.
  EXPECT_NE(0, stat((folder_ + "/" + name_).c_str(), &st));

  Progress progress;
  ASSERT_EQ(CORE_CODE_DONE, download(folder_.c_str(), &progress)) << text_;
  EXPECT_EQ(folder_ + "/" + name_, path_);
  EXPECT_EQ(std::string(3000, 'p'), test_read_file(path_));
  ASSERT_GE(progress.calls.size(), 2u);
  // The first call comes as (0, 0), before a total is known, and the last one reports all 3000
  // bytes of 3000.
  EXPECT_EQ(std::make_pair(int64_t(0), int64_t(0)), progress.calls.front());
  EXPECT_EQ(std::make_pair(int64_t(3000), int64_t(3000)), progress.calls.back());

  ASSERT_EQ(CORE_CODE_DONE, download(folder_.c_str(), nullptr)) << text_;
  // The first download took plan.txt. Numbering starts at 2, and the number goes before the
  // extension.
  EXPECT_EQ(folder_ + "/plan (2).txt", path_);
}

// The core refuses a target that appeared after the name was chosen (a file
// or a dangling link) and leaves it as it was; the adapter takes the next
// free name.
TEST_F(InprocDownload, AFileCreatedMeanwhileIsLeftAloneAndTheNextNameIsUsed) {
  Progress progress;
  progress.create = folder_ + "/" + name_;
  ASSERT_EQ(CORE_CODE_DONE, download(folder_.c_str(), &progress)) << text_;
  EXPECT_EQ("theirs", test_read_file(folder_ + "/" + name_));
  EXPECT_EQ(folder_ + "/plan (2).txt", path_);
  EXPECT_EQ(std::string(3000, 'p'), test_read_file(path_));

  Progress link;
  // plan.txt and plan (2).txt exist by now, so (3) is the name the adapter will choose. The link
  // has to sit at exactly that name to get in its way, which pushes the download on to (4).
  link.create = folder_ + "/plan (3).txt";
  link.as_link = true;
  ASSERT_EQ(CORE_CODE_DONE, download(folder_.c_str(), &link)) << text_;
  char target[64] = "";
  // readlink adds no terminating zero, hence the zeroed buffer and the size less one. A positive
  // length also proves that the entry is still a link and was not replaced by a file.
  ASSERT_GT(readlink(link.create.c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("/nonexistent/ombrix-target", target);
  EXPECT_EQ(folder_ + "/plan (4).txt", path_);
  EXPECT_EQ(std::string(3000, 'p'), test_read_file(path_));
}

// With the name and every number up to 999 taken there is nowhere to write:
// the adapter says so and touches none of the files.
TEST_F(InprocDownload, EveryNameTakenAnswersRefusedAndWritesNothing) {
  // Splits at the last dot, so "plan.txt" gives "plan" and ".txt", and the numbered names match
  // the ones the adapter tries.
  const size_t dot = name_.rfind('.');
  const std::string stem = dot == std::string::npos ? name_ : name_.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name_.substr(dot);
  ASSERT_TRUE(test_write_file(folder_ + "/" + name_, "taken"));
  // 998 numbered files, which with the plain name make 999 taken names. Leaving out any one of
  // them would give the adapter a free name and the download would succeed.
  for (int n = 2; n <= 999; n++) test_write_file(folder_ + "/" + stem + " (" + std::to_string(n) + ")" + ext, "taken");
  EXPECT_EQ(CORE_CODE_REFUSED, download(folder_.c_str(), nullptr));
  EXPECT_STREQ("no free file name in the download folder", text_);
  EXPECT_STREQ("", path_);
  EXPECT_EQ("taken", test_read_file(folder_ + "/" + name_));
  // The last number is checked as well as the plain name, since the final name tried is where an
  // overwrite at the limit would show.
  EXPECT_EQ("taken", test_read_file(folder_ + "/" + stem + " (999)" + ext));
}

}  // namespace
