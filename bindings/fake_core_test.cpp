/*
 * Drives the fake core purely through its table of function pointers, the way a caller of the real
 * table would, and checks result codes, message texts and the state left behind. The fixture
 * resets the fake and refills the table before a test runs, and its small helpers turn the C-style
 * buffers and counts into vectors and strings. The calls pass a null state pointer, yet a send,
 * move or export shows up in later lists and balances, so the fake keeps its data outside the
 * table. Expected ids, counts and sums therefore depend on the starting sample data and on the
 * order of calls within a test.
 */
#include "bindings/fake_core.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/fake_core_data.h"

#include "bindings/binding_convert.h"
#include "bindings/gui_helpers.h"
#include "core/file_io.h"
#include "testing/fs_test_support.h"

namespace {

// Common ground for the tests: a freshly reset fake, a filled table in ops, and wrappers that hide
// the buffer handling. The wrappers that use EXPECT only record a failure and carry on, so the
// test body still runs to its own checks.
class FakeCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sample data outlives a single test object, so without this reset a message sent in one
    // test would shift the ids and totals in the next.
    fake_core_reset();
    ops = {};
    fake_core_ops_init(&ops);
  }

  // Returns the folder's rows in the order the fake lists them. The vector starts at the largest
  // row count so the call has room, then shrinks to the number reported.
  std::vector<MessageRow> list(int32_t folder) {
    std::vector<MessageRow> rows(CORE_MESSAGE_ROWS_MAX);
    // Starting at -1 tells a count that was not written apart from a real zero. The resize below
    // turns a negative count into an empty vector instead of a huge size.
    int32_t count = -1;
    EXPECT_EQ(CORE_CODE_DONE, ops.messages_list(nullptr, folder, rows.data(), (int32_t)rows.size(), &count));
    rows.resize(count < 0 ? 0 : count);
    return rows;
  }

  // Reduces a listing to its ids, so one comparison checks both membership and order.
  std::vector<uint64_t> ids(int32_t folder) {
    std::vector<uint64_t> out;
    for (const MessageRow& row : list(folder)) out.push_back(row.id);
    return out;
  }

  // The folder code is used directly as the row index, so this relies on the rows arriving in
  // folder code order and on the code being below GUI_FOLDER_COUNT.
  FolderCountRow counts(int32_t folder) {
    FolderCountRow rows[GUI_FOLDER_COUNT];
    int32_t count = 0;
    EXPECT_EQ(CORE_CODE_DONE, ops.folder_counts(nullptr, rows, GUI_FOLDER_COUNT, &count));
    return rows[folder];
  }

  // A heap form: the record is too large for a comfortable stack.
  std::unique_ptr<ComposeRecord> form(const char* to, const char* subject, const char* body, double payment = 0) {
    auto record = std::make_unique<ComposeRecord>();
    // What the caller does not pass stays zero, including draft_id, so a test that needs another
    // field sets it on the returned record.
    memset(record.get(), 0, sizeof *record);
    str_copy_bounded(record->to, sizeof record->to, to);
    str_copy_bounded(record->subject, sizeof record->subject, subject);
    str_copy_bounded(record->body, sizeof record->body, body);
    record->payment_amount = payment;
    return record;
  }

  // Sends the record and hands back the task id and message text only where the caller passes a
  // string for them; null skips either one.
  CoreCode send(const ComposeRecord& record, std::string* task = nullptr, std::string* text = nullptr) {
    // The filler text exposes a call that returns without writing its output, which an empty
    // buffer would hide.
    char task_id[64] = "untouched";
    char message[256] = "untouched";
    CoreCode code = ops.send_message(nullptr, &record, task_id, sizeof task_id, message, sizeof message);
    if (task) *task = task_id;
    if (text) *text = message;
    return code;
  }

  // Builds one request for all action codes. The tests below use 1 for read and 2 for star, where
  // value switches the flag, 3 for a move to target, and 4, 5, 8 and 9, which pass zero for both.
  CoreCode action(int32_t type, uint64_t id, int32_t value, int32_t target, std::string* text = nullptr) {
    MessageActionRequest request{};
    request.action = type;
    request.message_id = id;
    request.value = value;
    request.target_gui_folder = target;
    char message[256] = "untouched";
    CoreCode code = ops.message_action(nullptr, &request, message, sizeof message);
    if (text) *text = message;
    return code;
  }

  // Reads the address from the fake rather than repeating it, so the tests that send to themselves
  // follow the sample identity.
  std::string identity() {
    IdentityInfo info{};
    EXPECT_EQ(CORE_CODE_DONE, ops.identity_get(nullptr, &info));
    return info.address;
  }

  CoreOps ops{};
};

// ---------------------------------------------------------------------------
// Table filling

TEST_F(FakeCore, FillsItsSlotsAndLeavesTheOthersAsTheyWere) {
  CoreOps table;
  null_core_ops_init(&table);
  // The table's own address serves as a recognisable non-null value. It is only compared, not
  // called, so it need not point to a function.
  auto* marker = reinterpret_cast<void*>(&table);
  table.state = marker;
  // This slot is one the fake does not provide. The marker must still be there after the fill,
  // which shows that the fill writes its own slots and does not clear the whole table first.
  table.security_op_cancel = reinterpret_cast<void (*)(void*)>(marker);
  fake_core_ops_init(&table);
  // Unlike the marked slot, the state pointer is overwritten: the marker put there is replaced
  // with null.
  EXPECT_EQ(nullptr, table.state);
  EXPECT_EQ(nullptr, table.server_handler);
  EXPECT_EQ(nullptr, table.trashed_tells_list_ex);
  EXPECT_EQ(reinterpret_cast<void (*)(void*)>(marker), table.security_op_cancel);
  // Views the table as a row of pointer-sized words so the filled slots can be counted without
  // naming them. This holds only while the table consists of such words.
  auto** words = reinterpret_cast<void**>(&table);
  int filled = 0;
  for (int slot = 1; slot < CORE_OPS_WORDS; slot++) {
    // The marker is left out because the test put it there, not the fake.
    if (words[slot] && words[slot] != marker) filled++;
  }
  // Giving the fake one more function, or taking one away, changes this number, so it has to be
  // updated along with the fill.
  EXPECT_EQ(46, filled);
  // These operations stay null in the fake, so a caller has to test the slot before using it.
  EXPECT_EQ(nullptr, table.send_cancel);
  EXPECT_EQ(nullptr, table.contacts_index);
  EXPECT_EQ(nullptr, table.sync_now);
  EXPECT_STREQ("", core_ops_last_error(&table));
}

// ---------------------------------------------------------------------------
// Mailbox

TEST_F(FakeCore, InboxListsSixMessagesFourUnread) {
  EXPECT_EQ((std::vector<uint64_t>{1, 2, 3, 4, 5, 6}), ids(GUI_FOLDER_INBOX));
  FolderCountRow inbox = counts(GUI_FOLDER_INBOX);
  EXPECT_EQ(6, inbox.total);
  EXPECT_EQ(4, inbox.unread);
  EXPECT_STREQ("Inbox", inbox.name);
  EXPECT_EQ(3, counts(GUI_FOLDER_SENT).total);
  EXPECT_EQ(0, counts(GUI_FOLDER_SENT).unread);
  EXPECT_EQ(1, counts(GUI_FOLDER_TRASH).total);
  EXPECT_EQ("51.254@kilo", identity());
}

// The value 3 narrows the inbox from six messages to message 1. Asking from 20 succeeds with no
// rows, while folder code 6 is refused, so an empty result and a bad folder can be told apart.
TEST_F(FakeCore, SortedListFiltersAndHasNoSecondPage) {
  MessageRow rows[CORE_MESSAGE_ROWS_MAX];
  int32_t count = -1;
  ASSERT_EQ(CORE_CODE_DONE, ops.messages_list_sorted(nullptr, GUI_FOLDER_INBOX, 0, 3, rows, 64, &count));
  ASSERT_EQ(1, count);
  EXPECT_EQ(1u, rows[0].id);
  ASSERT_EQ(CORE_CODE_DONE, ops.messages_list_sorted(nullptr, GUI_FOLDER_INBOX, 20, 0, rows, 64, &count));
  EXPECT_EQ(0, count);
  EXPECT_EQ(CORE_CODE_REFUSED, ops.messages_list(nullptr, 6, rows, 64, &count));
}

TEST_F(FakeCore, QueryFiltersSortsAndCounts) {
  struct Case {
    MessageFilter filter;
    const char* search;
    std::vector<uint64_t> expected;
  };
  // A zeroed filter restricts nothing: used further down without a search text, it reports all six
  // inbox messages. The other filters start as copies and change only the fields under test.
  MessageFilter any{};
  MessageFilter fee = any;
  fee.has_fee = 1;
  MessageFilter read = any;
  // This value matches nothing, although the inbox holds four unread messages and two read ones.
  read.read = 2;
  MessageFilter contact = any;
  contact.from_contact = 1;
  MessageFilter by_subject = any;
  // Sort 3 orders by subject, with direction 1 ascending and 2 descending. The two expected lists
  // agree: ascending gives 5, 6, 4, 1, 3, 2, and the three messages with attachments appear there
  // as 1, 3, 2, so descending gives 2, 3, 1.
  by_subject.sort = 3;
  by_subject.direction = 1;
  MessageFilter attachments_down = any;
  attachments_down.has_attachments = 1;
  attachments_down.sort = 3;
  attachments_down.direction = 2;
  const Case cases[] = {
      {fee, nullptr, {}},
      {read, nullptr, {}},
      {contact, nullptr, {1, 3, 6}},
      {by_subject, nullptr, {5, 6, 4, 1, 3, 2}},
      {attachments_down, nullptr, {2, 3, 1}},
      {any, "beacon", {5}},
  };
  for (const Case& c : cases) {
    MessageRow rows[CORE_MESSAGE_ROWS_MAX];
    int32_t count = -1;
    int32_t total = -1;
    ASSERT_EQ(CORE_CODE_DONE,
              ops.messages_query(nullptr, GUI_FOLDER_INBOX, 0, &c.filter, c.search, rows, 64, &count, &total));
    std::vector<uint64_t> got;
    for (int32_t i = 0; i < count; i++) got.push_back(rows[i].id);
    EXPECT_EQ(c.expected, got);
    // The total counts the matches, not the contents of the folder, so a filter that finds nothing
    // reports 0 rather than 6.
    EXPECT_EQ((int32_t)c.expected.size(), total);
  }
  MessageRow rows[CORE_MESSAGE_ROWS_MAX];
  int32_t count = -1;
  int32_t total = -1;
  // The third argument is a page number and not a row offset: an offset of 5 would still leave one
  // of the six messages. Past the last page the rows run out but the total stays 6.
  ASSERT_EQ(CORE_CODE_DONE, ops.messages_query(nullptr, GUI_FOLDER_INBOX, 5, &any, nullptr, rows, 64, &count, &total));
  EXPECT_EQ(0, count);
  EXPECT_EQ(6, total);
}

// Upper-case search text finds messages 1 and 3 in the inbox and then 11 in Sent, so the rows come
// grouped by folder rather than in one overall ranking.
TEST_F(FakeCore, SearchWalksFoldersInCodeOrderIgnoringCase) {
  MessageRow rows[CORE_SEARCH_ROWS_MAX];
  int32_t count = -1;
  ASSERT_EQ(CORE_CODE_DONE, ops.messages_search(nullptr, "LOCKER", rows, CORE_SEARCH_ROWS_MAX, &count));
  ASSERT_EQ(3, count);
  EXPECT_EQ(1u, rows[0].id);
  EXPECT_EQ(3u, rows[1].id);
  EXPECT_EQ(11u, rows[2].id);
  EXPECT_EQ(GUI_FOLDER_SENT, rows[2].gui_folder);
}

TEST_F(FakeCore, MessageOneCarriesItsDetail) {
  auto detail = std::make_unique<MessageDetail>();
  ASSERT_EQ(CORE_CODE_DONE, ops.message_get(nullptr, 1, detail.get()));
  EXPECT_STREQ("Today, 10:42", detail->time_label);
  EXPECT_EQ(2, detail->attachment_count);
  EXPECT_STREQ("ledger.csv", detail->attachments[1].name);
  EXPECT_STREQ("Rebuilt from 25 of 25 KALDU", detail->storage_line);
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.message_get(nullptr, 999, detail.get()));
  // Message 12 lies in Sent, so its sender is the fake's own identity and the other party appears
  // as the recipient.
  ASSERT_EQ(CORE_CODE_DONE, ops.message_get(nullptr, 12, detail.get()));
  EXPECT_EQ(identity(), detail->from);
  EXPECT_STREQ("203.7@byte", detail->to);
}

// ---------------------------------------------------------------------------
// Sending and storing

TEST_F(FakeCore, SendToOwnAddressAddsSentAndUnreadInbox) {
  std::string task;
  std::string text;
  // The own address comes second, after a comma and a space, so the fake has to split the list and
  // trim the parts to notice that the message is also for itself.
  auto record = form(("x@y, " + identity()).c_str(), "hello", "body");
  ASSERT_EQ(CORE_CODE_DONE, send(*record, &task, &text));
  EXPECT_EQ("fake-task", task);
  EXPECT_EQ("Sent (fake)", text);
  // One send stores two copies: Sent goes from 3 to 4 and the inbox from 6 to 7, with its unread
  // count going from 4 to 5.
  EXPECT_EQ(4, counts(GUI_FOLDER_SENT).total);
  EXPECT_EQ(7, counts(GUI_FOLDER_INBOX).total);
  EXPECT_EQ(5, counts(GUI_FOLDER_INBOX).unread);
  std::vector<MessageRow> sent = list(GUI_FOLDER_SENT);
  EXPECT_EQ(100u, sent[0].id);  // the first stored key
  EXPECT_EQ(0, sent[0].unread);
  std::vector<MessageRow> inbox = list(GUI_FOLDER_INBOX);
  // The inbox copy takes the next key after the Sent copy. New messages go to the front of their
  // folder, which is why index 0 is checked in both lists.
  EXPECT_EQ(101u, inbox[0].id);
  EXPECT_EQ(1, inbox[0].unread);
}

TEST_F(FakeCore, SendRefusalsAndPayments) {
  struct Case {
    const char* to;
    const char* subject;
    double payment;
    CoreCode code;
    const char* text;
  };
  // The body is empty in these cases, so the subject alone decides whether there is content. A
  // payment of 500 is accepted and 499.99 is not, and a payment without content is a valid send
  // with its own text.
  const Case cases[] = {
      {"", "s", 0, CORE_CODE_REFUSED, "Add at least one recipient"},
      {"a@b", "s", 499.99, CORE_CODE_REFUSED, "Payment must be at least 500 TK"},
      {"a@b", "", 0, CORE_CODE_REFUSED, "Write a subject or a message, or attach a payment"},
      {"1@nowhere", "s", 0, CORE_CODE_FAILED, "Recipient inbox fee 25 TK exceeds wallet balance (payment required)"},
      {"a@b", "", 500, CORE_CODE_DONE, "Payment sent (fake)"},
      {"a@b", "s", 500, CORE_CODE_DONE, "Payment sent; Sent (fake)"},
  };
  for (const Case& c : cases) {
    std::string text;
    // The record returned by form is a temporary that lives until the end of this full expression,
    // long enough for send to read it.
    EXPECT_EQ(c.code, send(*form(c.to, c.subject, "", c.payment), nullptr, &text)) << c.to << " " << c.subject;
    EXPECT_EQ(c.text, text);
  }
  EXPECT_EQ(4, counts(GUI_FOLDER_SENT).total);  // only the last one had content
}

TEST_F(FakeCore, SeventeenthStoredMessageDropsTheOldest) {
  // Sent starts with 3 messages, so 13 more fill it to its limit of 16. They take keys 100 to 112,
  // and the sample message 12 is still last.
  for (int i = 0; i < 13; i++) ASSERT_EQ(CORE_CODE_DONE, send(*form("a@b", "s", "")));
  std::vector<uint64_t> sent = ids(GUI_FOLDER_SENT);
  ASSERT_EQ(16u, sent.size());
  EXPECT_EQ(12u, sent.back());
  ASSERT_EQ(CORE_CODE_DONE, send(*form("a@b", "s", "")));
  sent = ids(GUI_FOLDER_SENT);
  ASSERT_EQ(16u, sent.size());
  // The fourteenth send gets key 113 and is stored at the front; message 12 falls off the end to
  // make room, leaving 11 last. A send into a full folder thus succeeds, unlike a move.
  EXPECT_EQ(113u, sent.front());
  EXPECT_EQ(11u, sent.back());
}

// The retry address is queued four times, with task ids numbered from 1, and the fifth send goes
// through like an ordinary one.
TEST_F(FakeCore, FiveRetrySendsQueueFourAndSendTheFifth) {
  for (int i = 1; i <= 4; i++) {
    std::string task;
    std::string text;
    ASSERT_EQ(CORE_CODE_DONE, send(*form(FAKE_RETRY_ADDRESS, "s", ""), &task, &text));
    EXPECT_EQ("fake-retry-" + std::to_string(i), task);
    EXPECT_EQ("Durable send queued", text);
  }
  // A queued send is not stored in Sent yet, so the total is still the initial 3 and rises to 4
  // only with the fifth.
  EXPECT_EQ(3, counts(GUI_FOLDER_SENT).total);
  std::string task;
  ASSERT_EQ(CORE_CODE_DONE, send(*form(FAKE_RETRY_ADDRESS, "s", ""), &task));
  EXPECT_EQ("fake-task", task);
  EXPECT_EQ(4, counts(GUI_FOLDER_SENT).total);

  TaskStatus status{};
  ASSERT_EQ(CORE_CODE_DONE, ops.task_status(nullptr, "fake-retry-2", &status));
  EXPECT_EQ(0, status.state);
  EXPECT_EQ(76, status.progress);
  auto summary = std::make_unique<StatusSummary>();
  ASSERT_EQ(CORE_CODE_DONE, ops.status_summary(nullptr, summary.get()));
  // The fifth send leaves the queue as it was: the summary still reports four unfinished sends,
  // the oldest first.
  EXPECT_EQ(4, summary->unfinished_send_count);
  EXPECT_STREQ("fake-retry-1", summary->first_unfinished_send);
  EXPECT_STREQ("fake-retry-4", summary->pending_sends[3]);
  EXPECT_STREQ("Sending 4 messages (retrying)", summary->pending_line);
}

TEST_F(FakeCore, DraftsAreStoredAsNewOnes) {
  auto record = form("", "", "words");
  // The id passed in comes back unchanged, yet the folder then holds two drafts: saving adds an
  // entry instead of replacing one. Code that relies on a draft being overwritten cannot be tested
  // against this fake.
  record->draft_id = 30;
  uint64_t draft_id = 0;
  char text[64];
  ASSERT_EQ(CORE_CODE_DONE, ops.draft_save(nullptr, record.get(), &draft_id, text, sizeof text));
  EXPECT_EQ(30u, draft_id);
  EXPECT_STREQ("Draft saved (fake)", text);
  std::vector<MessageRow> drafts = list(GUI_FOLDER_DRAFTS);
  ASSERT_EQ(2u, drafts.size());
  // An empty subject is replaced by a placeholder in the row, and the new draft stands first.
  EXPECT_STREQ("Draft | no subject", drafts[0].subject);
  EXPECT_EQ(1, drafts[0].draft);
  // A null body is refused and adds nothing, which the final total of 3 confirms: two drafts
  // before, plus the one created with a body.
  EXPECT_EQ(CORE_CODE_REFUSED, ops.draft_create(nullptr, "s", nullptr, text, sizeof text));
  ASSERT_EQ(CORE_CODE_DONE, ops.draft_create(nullptr, "s", "b", text, sizeof text));
  EXPECT_STREQ("Draft created", text);
  EXPECT_EQ(3, counts(GUI_FOLDER_DRAFTS).total);
}

// ---------------------------------------------------------------------------
// Attachments

struct ProgressLog {
  // The done and total byte counts of the calls, in the order they came.
  std::vector<std::pair<int64_t, int64_t>> calls;
  // Counted from 1. The default of -1 can't equal the number of calls, so the download runs to its
  // end.
  int cancel_at = -1;  // the call that answers 0
};

// Returning 1 lets the download go on and 0 stops it. The call is logged before the check, so the
// one that cancels is in the log too.
int32_t progress_record(void* user, int64_t done, int64_t total) {
  auto* log = static_cast<ProgressLog*>(user);
  log->calls.push_back({done, total});
  return (int)log->calls.size() == log->cancel_at ? 0 : 1;
}

TEST_F(FakeCore, LedgerAttachmentFailsWithTheStripeText) {
  TestDir dir("fake_ledger");
  ProgressLog log;
  char path[512];
  char text[256];
  // Attachments are numbered from 1 here, while the detail record's array starts at 0: ledger.csv
  // is attachments[1] there and number 2 in this call.
  EXPECT_EQ(CORE_CODE_FAILED, ops.attachment_download(nullptr, 1, 2, "ledger.csv", dir.path().c_str(), progress_record,
                                                      &log, path, sizeof path, text, sizeof text));
  EXPECT_STREQ("Only 14 of 25 stripes answered; try again later", text);
  // Progress is reported once, part of the way through, before the failure, so a caller has to
  // cope with a download that stops short of its total.
  ASSERT_EQ(1u, log.calls.size());
  EXPECT_EQ(59392, log.calls[0].first);
  EXPECT_EQ(96256, log.calls[0].second);
  // Message 1 has two attachments, so 7 does not exist. The progress callback may be null.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.attachment_download(nullptr, 1, 7, "x", dir.path().c_str(), nullptr, nullptr, path,
                                                         sizeof path, text, sizeof text));
  EXPECT_STREQ("Attachment not found", text);
}

TEST_F(FakeCore, AttachmentWritesCappedSizeUnderAUniqueName) {
  TestDir dir("fake_download");
  // A file of the same name is put there first, so the download has to pick another name and leave
  // the existing content alone.
  ASSERT_TRUE(test_write_file(dir.file("papers.zip"), "mine"));
  ProgressLog log;
  char path[512];
  char text[256];
  ASSERT_EQ(CORE_CODE_DONE, ops.attachment_download(nullptr, 1, 1, "papers.zip", dir.path().c_str(), progress_record,
                                                    &log, path, sizeof path, text, sizeof text));
  EXPECT_EQ(dir.file("papers (2).zip"), path);
  EXPECT_EQ(std::string(262144, 'x'), test_read_file(path));
  EXPECT_EQ("mine", test_read_file(dir.file("papers.zip")));
  // Eight calls cover the file: 8 times 32768 is 262144, the size written, and the last call
  // reports exactly that.
  ASSERT_EQ(8u, log.calls.size());
  EXPECT_EQ(32768, log.calls[0].first);
  EXPECT_EQ(262144, log.calls[7].first);
}

TEST_F(FakeCore, CancelledDownloadLeavesNoFile) {
  TestDir dir("fake_cancel");
  ProgressLog log;
  // Stops at the third of the eight calls, when some data has already been reported but the file
  // is unfinished.
  log.cancel_at = 3;
  char path[512];
  char text[256];
  // Cancelling answers with the not-found code, so the text is what tells it apart from a missing
  // attachment. The path is emptied and no partial file remains.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.attachment_download(nullptr, 1, 1, "a.zip", dir.path().c_str(), progress_record,
                                                         &log, path, sizeof path, text, sizeof text));
  EXPECT_STREQ("Cancelled", text);
  EXPECT_STREQ("", path);
  EXPECT_FALSE(file_io_exists(dir.file("a.zip").c_str()));
}

TEST_F(FakeCore, NoWritableNameAnswersRefused) {
  TestDir dir("fake_nowrite");
  ASSERT_TRUE(test_write_file(dir.file("a.zip"), "taken"));
  // Takes the plain name and all numbered names from 2 up to the limit, so the search for a free
  // name runs out.
  for (int n = 2; n <= DOWNLOAD_NAME_NUMBER_MAX; n++) {
    ASSERT_TRUE(test_write_file(dir.file("a (" + std::to_string(n) + ").zip"), "taken"));
  }
  // Two different causes lead to the same answer: a folder that does not exist, and one where all
  // candidate names are taken.
  const std::string folders[] = {dir.file("missing"), dir.path()};
  for (const std::string& folder : folders) {
    // The filler proves that the path is emptied on refusal and not merely left alone.
    char path[512] = "untouched";
    char text[256];
    EXPECT_EQ(CORE_CODE_REFUSED, ops.attachment_download(nullptr, 1, 1, "a.zip", folder.c_str(), nullptr, nullptr, path,
                                                         sizeof path, text, sizeof text));
    EXPECT_STREQ("Cannot write to the download folder", text);
    EXPECT_STREQ("", path);
  }
  EXPECT_EQ("taken", test_read_file(dir.file("a.zip")));
}

// ---------------------------------------------------------------------------
// Mail actions

TEST_F(FakeCore, MoveIntoAFullFolderKeepsTheMessage) {
  for (int i = 0; i < 13; i++) ASSERT_EQ(CORE_CODE_DONE, send(*form("a@b", "s", "")));
  ASSERT_EQ(16, counts(GUI_FOLDER_SENT).total);
  // Sent is full at 16, so the move fails for lack of room and message 1 keeps its place at the
  // front of the inbox. A move does not push out the oldest message as a send does.
  EXPECT_EQ(CORE_CODE_NO_MEMORY, action(3, 1, 0, GUI_FOLDER_SENT));
  EXPECT_EQ(6, counts(GUI_FOLDER_INBOX).total);
  EXPECT_EQ(1u, ids(GUI_FOLDER_INBOX)[0]);

  // The ids are collected before the loop because moving messages changes the folder being walked.
  std::vector<uint64_t> sent = ids(GUI_FOLDER_SENT);
  // Trash already holds one message, so 15 moves bring it to the limit of 16.
  for (int i = 0; i < 15; i++) ASSERT_EQ(CORE_CODE_DONE, action(3, sent[i], 0, GUI_FOLDER_TRASH)) << i;
  ASSERT_EQ(16, counts(GUI_FOLDER_TRASH).total);
  // Action 4 moves a message to Trash, which is now full, so it fails like the move above and
  // message 20 stays starred.
  EXPECT_EQ(CORE_CODE_NO_MEMORY, action(4, 20, 0, 0));
  EXPECT_EQ((std::vector<uint64_t>{20}), ids(GUI_FOLDER_STARRED));

  // The targets 6 and -1 lie just outside the folder codes and are refused before anything is
  // moved.
  EXPECT_EQ(CORE_CODE_REFUSED, action(3, 20, 0, 6));
  EXPECT_EQ(CORE_CODE_REFUSED, action(3, 20, 0, -1));
  EXPECT_EQ((std::vector<uint64_t>{20}), ids(GUI_FOLDER_STARRED));
}

TEST_F(FakeCore, ActionsMoveStarReadAndDownload) {
  std::string text;
  // Message 50 was the only one in Trash and is unread, so the inbox goes from 4 to 5 unread and
  // Trash becomes empty.
  ASSERT_EQ(CORE_CODE_DONE, action(3, 50, 0, GUI_FOLDER_INBOX, &text));
  EXPECT_EQ("Moved", text);
  EXPECT_EQ(50u, ids(GUI_FOLDER_INBOX)[0]);
  EXPECT_EQ(5, counts(GUI_FOLDER_INBOX).unread);
  EXPECT_EQ(0, counts(GUI_FOLDER_TRASH).total);

  ASSERT_EQ(CORE_CODE_DONE, action(2, 2, 1, 0, &text));
  EXPECT_EQ("Starred", text);
  // A newly starred message is listed after 20, whereas a moved message goes to the front of its
  // folder.
  EXPECT_EQ((std::vector<uint64_t>{20, 2}), ids(GUI_FOLDER_STARRED));
  ASSERT_EQ(CORE_CODE_DONE, action(2, 2, 0, 0, &text));
  EXPECT_EQ((std::vector<uint64_t>{20}), ids(GUI_FOLDER_STARRED));

  ASSERT_EQ(CORE_CODE_DONE, action(1, 3, 1, 0, &text));
  EXPECT_EQ("Marked read", text);
  // Message 3 was unread, so marking it read takes the count from 5 back to 4.
  EXPECT_EQ(4, counts(GUI_FOLDER_INBOX).unread);

  ASSERT_EQ(CORE_CODE_DONE, action(9, 2, 0, 0, &text));
  EXPECT_EQ("Downloading from the KALDU now", text);
  // The first download uses up the entry, so repeating the same request finds nothing. The text
  // differs from the one for an unknown message id, although both share a code.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, action(9, 2, 0, 0, &text));
  EXPECT_EQ("This message is no longer listed", text);
  EXPECT_EQ(CORE_CODE_NOT_FOUND, action(5, 999, 0, 0, &text));
  EXPECT_EQ("Message not found", text);
  // An unknown action code is refused even though message 1 exists.
  EXPECT_EQ(CORE_CODE_REFUSED, action(42, 1, 0, 0));
  ASSERT_EQ(CORE_CODE_DONE, action(8, 10, 0, 0, &text));
  EXPECT_EQ("Deleted from Ombrix servers and Sent", text);
  EXPECT_EQ(2, counts(GUI_FOLDER_SENT).total);
}

// ---------------------------------------------------------------------------
// Wallets and the rest

TEST_F(FakeCore, ExportLowersBalanceAndRefusesMoreThanItHolds) {
  auto request = std::make_unique<WalletActionRequest>();
  memset(request.get(), 0, sizeof *request);
  request->action = 4;
  request->amount = 100;
  str_copy_bounded(request->folder, sizeof request->folder, "/media/usb");
  WalletActionResult result{};
  ASSERT_EQ(CORE_CODE_DONE, ops.wallet_action(nullptr, request.get(), &result));
  EXPECT_EQ(1, result.done);
  // The file name is built from the exported amount and placed in the requested folder.
  EXPECT_STREQ("/media/usb/100TK.export.bin", result.path);
  EXPECT_STREQ("1 file, 5 coins, 100 TK", result.detail);
  BalanceInfo balance{};
  ASSERT_EQ(CORE_CODE_DONE, ops.wallet_balance(nullptr, nullptr, &balance));
  // Exporting 100 takes the total from 1240 to 1140, so the next request for 1141 is just one more
  // than the wallet holds and has to fail.
  EXPECT_DOUBLE_EQ(1140, balance.total_value);
  EXPECT_DOUBLE_EQ(1095, balance.bank_value);
  request->amount = 1141;
  EXPECT_EQ(CORE_CODE_FAILED, ops.wallet_action(nullptr, request.get(), &result));
  EXPECT_STREQ("Insufficient funds (fake)", result.headline);
  EXPECT_EQ(0, result.done);
  // Null reads the wallet the export drew on; this path selects a different one with a balance of
  // its own.
  ASSERT_EQ(CORE_CODE_DONE, ops.wallet_balance(nullptr, "C:/x/Mail", &balance));
  EXPECT_DOUBLE_EQ(75, balance.total_value);
}

// The request names no key, so the fake supplies its sample key in the short result, where a
// caller would look for the one to show.
TEST_F(FakeCore, LockerFillWithoutKeyReportsTheSampleKey) {
  WalletActionRequest request{};
  request.action = 5;
  request.amount = 100;
  WalletActionResult result{};
  ASSERT_EQ(CORE_CODE_DONE, ops.wallet_action(nullptr, &request, &result));
  EXPECT_STREQ("MOSS-QRX7", result.short_result);
  EXPECT_STREQ("5 coins, 100 TK in the locker", result.detail);
  EXPECT_STREQ("Locker filled (fake)", result.headline);
}

TEST_F(FakeCore, SetupPasswordAndKeyActions) {
  SetupActionRequest request{};
  request.action = 1;
  char text[256];
  str_copy_bounded(request.first, sizeof request.first, "vexis");
  EXPECT_EQ(CORE_CODE_FAILED, ops.setup_action(nullptr, &request, text, sizeof text));
  EXPECT_STREQ("bad password (or coins are counterfeit)", text);
  str_copy_bounded(request.first, sizeof request.first, "other");
  EXPECT_EQ(CORE_CODE_DONE, ops.setup_action(nullptr, &request, text, sizeof text));
  request.action = 6;
  ASSERT_EQ(CORE_CODE_DONE, ops.setup_action(nullptr, &request, text, sizeof text));
  request.action = 2;
  ASSERT_EQ(CORE_CODE_DONE, ops.setup_action(nullptr, &request, text, sizeof text));
  // Repeating the action succeeds again, and the counts read afterwards are 12 encrypted files
  // with none left in plaintext.
  ASSERT_EQ(CORE_CODE_DONE, ops.setup_action(nullptr, &request, text, sizeof text));
  auto status = std::make_unique<SetupStatus>();
  ASSERT_EQ(CORE_CODE_DONE, ops.status_snapshot(nullptr, status.get(), text, sizeof text));
  EXPECT_EQ(12, status->encrypted_file_count);
  EXPECT_EQ(0, status->plaintext_file_count);
}

TEST_F(FakeCore, ContactsRefuseADuplicateSerialAndListByPopularity) {
  ContactInput input{};
  input.serial_number = 3162;
  input.denomination = 1;
  char text[256];
  // The serial number is already in the list, so the call fails and adds nothing: the listing
  // below still has five contacts.
  EXPECT_EQ(CORE_CODE_FAILED, ops.contact_create(nullptr, &input, text, sizeof text));
  EXPECT_STREQ("Contact already exists", text);
  ContactRow rows[8];
  int32_t count = 0;
  ASSERT_EQ(CORE_CODE_DONE, ops.contacts_list(nullptr, 1, rows, 8, &count));
  ASSERT_EQ(5, count);
  // The order is neither ascending nor descending by serial number, so a sort on the wrong field
  // would show here.
  const int64_t expected[] = {3162, 2060, 51975, 2381, 778};
  for (int i = 0; i < 5; i++) EXPECT_EQ(expected[i], rows[i].serial_number);
  EXPECT_STREQ("mega", rows[0].class_text);
}

TEST_F(FakeCore, UploadStatusAdvancesToCompletion) {
  ObjectUploadRequest request{};
  str_copy_bounded(request.source_path, sizeof request.source_path, "/tmp/a.bin");
  ObjectTransferInfo info{};
  char text[256];
  ASSERT_EQ(CORE_CODE_DONE, ops.object_upload(nullptr, &request, &info, text, sizeof text));
  EXPECT_STREQ("00000000000000000000000000001000", info.operation_id);
  // Copied because info is overwritten by the status calls below, and the id passed in must not
  // point into the record being written.
  const std::string id = info.operation_id;
  const struct {
    int32_t progress;
    const char* state;
  } expected[] = {{75, "uploading"}, {100, "completed"}, {100, "completed"}};
  // Asking for the status is what moves the upload on: the first call reports 75, the second
  // completes it, and further calls stay at 100.
  for (const auto& step : expected) {
    ASSERT_EQ(CORE_CODE_DONE, ops.object_status(nullptr, id.c_str(), &info, text, sizeof text));
    EXPECT_EQ(step.progress, info.progress);
    EXPECT_STREQ(step.state, info.state);
  }
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.object_status(nullptr, "nope", &info, text, sizeof text));
}

TEST_F(FakeCore, ReceiptIsListedButReadingItAnswersNotFound) {
  CoreReceiptName names[4];
  int32_t count = 0;
  ASSERT_EQ(CORE_CODE_DONE, ops.receipts_list(nullptr, "C:/fake/Client_Data/Wallets/Default", names, 4, &count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("Aug-28-26_09-30-00-am-c0de.json", names[1]);
  char content[1024];
  char text[256];
  // Being listed does not mean a receipt can be read: the listed name is not found, while the
  // unlisted name below returns content. A caller can thus meet both outcomes.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops.receipt_get(nullptr, "", names[1], content, sizeof content, text, sizeof text));
  EXPECT_STREQ("Receipt not found", text);
  ASSERT_EQ(CORE_CODE_DONE, ops.receipt_get(nullptr, "", "we\"ird.json", content, sizeof content, text, sizeof text));
  // The task id is the file name without its .json ending, and the quote inside it must be escaped
  // for the content to remain valid JSON.
  EXPECT_NE(nullptr, strstr(content, "\"task_id\": \"we\\\"ird\""));
}

TEST_F(FakeCore, ListTakesSixtyFourEntries) {
  char text[64];
  ASSERT_EQ(CORE_CODE_DONE, ops.hyl_list_set(nullptr, 0, 144, "black", text, sizeof text));
  EXPECT_STREQ("Updated", text);
  // Adds 62 serials, 1000 to 1061. With the two entries present by now, 144 among them, that makes
  // 64, so the next new serial finds no room.
  for (uint32_t serial = 1000; serial < 1062; serial++) {
    ASSERT_EQ(CORE_CODE_DONE, ops.hyl_list_set(nullptr, 0, serial, "white", text, sizeof text));
  }
  EXPECT_EQ(CORE_CODE_NO_MEMORY, ops.hyl_list_set(nullptr, 0, 5000, "white", text, sizeof text));
  CoreHylListEntry rows[CORE_HYL_ROWS_MAX];
  int32_t count = 0;
  ASSERT_EQ(CORE_CODE_DONE, ops.hyl_list_get(nullptr, rows, CORE_HYL_ROWS_MAX, &count, text, sizeof text));
  EXPECT_EQ(64, count);
  EXPECT_STREQ("black", rows[0].list_type);
}

TEST_F(FakeCore, TransactionsParseForBothWallets) {
  WalletRow rows[2];
  int32_t count = 0;
  ASSERT_EQ(CORE_CODE_DONE, ops.wallets_list(nullptr, rows, 2, &count));
  ASSERT_EQ(2, count);
  TransactionRow lines[8];
  // The wallet row from the listing is passed on as the selector, so the list call has to come
  // first.
  ASSERT_EQ(CORE_CODE_DONE, ops.wallet_transactions(nullptr, &rows[0], 0, lines, 8, &count));
  ASSERT_EQ(4, count);
  // The quotes inside this memo, like the comma in the other wallet's memo below, must survive
  // parsing and not be taken for the end of a field.
  EXPECT_STREQ("Exported to USB \"cold\" copy", lines[3].memo);
  EXPECT_DOUBLE_EQ(1240, lines[0].balance);
  ASSERT_EQ(CORE_CODE_DONE, ops.wallet_transactions(nullptr, &rows[1], 0, lines, 8, &count));
  ASSERT_EQ(2, count);
  EXPECT_STREQ("Message fee, upload_and_tell", lines[0].memo);
}

TEST_F(FakeCore, DirectorySearchMatchesNamePrefixes) {
  DirectorySearchRow rows[4];
  int32_t count = 0;
  char text[64];
  // An empty field does not restrict the search: the first call looks at first names only, the
  // second at last names only. With both empty the request is refused instead of returning
  // everyone.
  ASSERT_EQ(CORE_CODE_DONE, ops.directory_search(nullptr, "Ta", "", rows, 4, &count, text, sizeof text));
  EXPECT_EQ(2, count);
  ASSERT_EQ(CORE_CODE_DONE, ops.directory_search(nullptr, "", "Bra", rows, 4, &count, text, sizeof text));
  ASSERT_EQ(1, count);
  EXPECT_EQ(3163, rows[0].serial_number);
  EXPECT_EQ(CORE_CODE_REFUSED, ops.directory_search(nullptr, "", "", rows, 4, &count, text, sizeof text));
  EXPECT_STREQ("Enter a first or last name", text);
}

}  // namespace
