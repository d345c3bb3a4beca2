// The read-side adapters of the in-process binding over a started core:
// folder counts, filtered queries, message actions, identity, and the
// answers of the send controls for tasks the core does not know.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bindings/binding_convert.h"
#include "bindings/inproc_test_support.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "mail/emails.h"

namespace {

using inproctest::address_of;

// Fills the core's store with numbered mails, then reads and changes them through the ops_
// function table and compares what comes back. The tests on stored mail list the inbox first,
// because actions need the ids from those rows. The listing is newest first, so of n messages
// index 0 is "Note n-1". act() hands the shared text_ buffer to each action, so a text is checked
// before the next call that writes there. The last test also changes flags of the running context
// and has to put them back.
class InprocReads : public inproctest::InprocBindingTest {
 protected:
  // Inbox messages "Note 0".."Note n-1", the newest last.
  void store_inbox(int count) {
    for (int i = 0; i < count; i++) {
      EmailRecord record{};
      record.email_id[0] = 0x77;
      // Ids differ in this byte alone. It counts from 1 and would wrap: i = 255 gives 0 and i =
      // 256 repeats the id of i = 0, so keep counts small.
      record.email_id[15] = uint8_t(i + 1);
      snprintf(record.subject, sizeof record.subject, "Note %d", i);
      // One second apart, so ordering by time has no ties: "Note 3" gets 1760000003.
      record.received_timestamp = 1760000000 + i;
      record.folder = CORE_FOLDER_INBOX;
      record.sender_sn = 4242;
      record.sender_denomination = 1;
      // A failed ASSERT leaves just this helper, not the calling test. That is why callers check
      // the number of listed rows before they index into them.
      ASSERT_EQ(RESULT_SUCCESS, email_insert(&record));
    }
  }
  // store_inbox(count), then the inbox as listed.
  std::vector<MessageRow> stored_inbox(int count) {
    store_inbox(count);
    return list(GUI_FOLDER_INBOX);
  }
  // The buffer is made at full capacity for the call and cut afterwards, so the size of the result
  // is the count the binding reported.
  std::vector<MessageRow> list(int32_t gui_folder) {
    std::vector<MessageRow> rows(CORE_MESSAGE_ROWS_MAX);
    int32_t count = -1;
    EXPECT_EQ(CORE_CODE_DONE, ops_.messages_list(ops_.state, gui_folder, rows.data(), int32_t(rows.size()), &count));
    // A count still at -1 after a failed call becomes 0 and gives an empty list; converted
    // directly to size_t it would ask for an enormous vector.
    rows.resize(size_t(std::max(count, 0)));
    return rows;
  }
  // Returns the code unjudged, so a test can expect a refusal as well as success. In these tests
  // value 1 switches the read or star mark on, and target matters to the move.
  CoreCode act(int32_t action, uint64_t id, int32_t current, int32_t target, int32_t value) {
    const MessageActionRequest request{action, id, current, target, value};
    return ops_.message_action(ops_.state, &request, text_, sizeof text_);
  }
  // Subjects of one query page; the total in *total.
  std::vector<std::string> query(const MessageFilter& filter, const char* search, int32_t offset, int32_t* total) {
    std::vector<MessageRow> rows(CORE_MESSAGE_ROWS_MAX);
    int32_t count = -1;
    EXPECT_EQ(CORE_CODE_DONE, ops_.messages_query(ops_.state, GUI_FOLDER_INBOX, offset, &filter, search, rows.data(),
                                                  int32_t(rows.size()), &count, total));
    std::vector<std::string> subjects;
    // If the call left count at -1 the loop does not run, and the case fails on its empty subject
    // list.
    for (int32_t i = 0; i < count; i++) subjects.push_back(rows[size_t(i)].subject);
    return subjects;
  }

  char text_[CORE_TEXT_SIZE] = "";
};

TEST_F(InprocReads, FolderCountsFollowTheGuiOrderUpToMax) {
  const std::vector<MessageRow> inbox = stored_inbox(3);
  ASSERT_EQ(3u, inbox.size());
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_READ, inbox[0].id, GUI_FOLDER_INBOX, 0, 1));
  EXPECT_STREQ("Marked read", text_);
  // A different message from the one marked read, so the unread and starred numbers below come
  // from separate changes.
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_STAR, inbox[1].id, GUI_FOLDER_INBOX, 0, 1));

  FolderCountRow rows[8];
  int32_t count = -1;
  // Room for 3 of the 6 folders: the call still succeeds, and count gives the rows written, not
  // the folders that exist.
  ASSERT_EQ(CORE_CODE_DONE, ops_.folder_counts(ops_.state, rows, 3, &count));
  ASSERT_EQ(3, count);
  const char* names[] = {"Inbox", "Starred", "Sent"};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(i, rows[i].kind);
    EXPECT_STREQ(names[i], rows[i].name);
  }
  EXPECT_EQ(3, rows[0].total);
  // Three stored, one marked read, leaves 2 unread. The starred message is counted under Starred
  // and stays in the Inbox total of 3.
  EXPECT_EQ(2, rows[0].unread);
  EXPECT_EQ(1, rows[1].total);
  EXPECT_EQ(0, rows[2].total);
  ASSERT_EQ(CORE_CODE_DONE, ops_.folder_counts(ops_.state, rows, 8, &count));
  EXPECT_EQ(6, count);
  EXPECT_STREQ("Trash", rows[5].name);

  // An odd starting value shows that a refused call leaves count as it was.
  count = -7;
  EXPECT_EQ(CORE_CODE_REFUSED, ops_.folder_counts(ops_.state, rows, 0, &count));
  EXPECT_EQ(-7, count);
}

TEST_F(InprocReads, QueryFiltersReachTheStore) {
  const std::vector<MessageRow> inbox = stored_inbox(4);
  ASSERT_EQ(4u, inbox.size());
  // "Note 3" is read, "Note 2" starred.
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_READ, inbox[0].id, GUI_FOLDER_INBOX, 0, 1));
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_STAR, inbox[1].id, GUI_FOLDER_INBOX, 0, 1));
  struct Case {
    MessageFilter filter;
    const char* search;
    int32_t offset;
    std::vector<std::string> subjects;
    int32_t total;
  };
  // A zeroed filter restricts nothing and sorts newest first; the variants below each change one
  // field of it.
  MessageFilter any{};
  MessageFilter unread = any, read = any, starred = any, not_starred = any, oldest = any;
  // The read and starred fields have three values: 0 takes both sorts, 1 asks for unread or
  // starred, and 2 for the opposite.
  unread.read = 1;
  read.read = 2;
  starred.starred = 1;
  not_starred.starred = 2;
  oldest.direction = 1;
  // Total counts the matches before paging: oldest first with offset 2 skips "Note 0" and "Note
  // 1", returns two rows and still reports 4. A null and an empty search both match everything,
  // and offset -5 acts like 0.
  const Case cases[] = {
      {any, nullptr, 0, {"Note 3", "Note 2", "Note 1", "Note 0"}, 4},
      {unread, "", 0, {"Note 2", "Note 1", "Note 0"}, 3},
      {read, nullptr, 0, {"Note 3"}, 1},
      {starred, nullptr, 0, {"Note 2"}, 1},
      {not_starred, nullptr, 0, {"Note 3", "Note 1", "Note 0"}, 3},
      {oldest, nullptr, 2, {"Note 2", "Note 3"}, 4},
      {any, nullptr, -5, {"Note 3", "Note 2", "Note 1", "Note 0"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subjects.size());
    int32_t total = -9;
    EXPECT_EQ(c.subjects, query(c.filter, c.search, c.offset, &total));
    EXPECT_EQ(c.total, total);
  }
  int32_t total = 5;
  int32_t count = 0;
  // There is no row buffer although capacity is claimed. Unlike the refused folder count, this
  // refusal does write its output: total goes from 5 to -1.
  EXPECT_EQ(CORE_CODE_REFUSED,
            ops_.messages_query(ops_.state, 0, 0, &any, nullptr, nullptr, CORE_MESSAGE_ROWS_MAX, &count, &total));
  EXPECT_EQ(-1, total);
}

TEST_F(InprocReads, MessageActionsTrashRestoreAndDelete) {
  const std::vector<MessageRow> inbox = stored_inbox(2);
  ASSERT_EQ(2u, inbox.size());
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_TRASH, inbox[0].id, GUI_FOLDER_INBOX, 0, 0));
  EXPECT_STREQ("Moved to Trash", text_);
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_TRASH, inbox[1].id, GUI_FOLDER_INBOX, 0, 0));
  const std::vector<MessageRow> trash = list(GUI_FOLDER_TRASH);
  ASSERT_EQ(2u, trash.size());
  EXPECT_EQ(GUI_FOLDER_TRASH, trash[0].gui_folder);
  // 1760000001 is the received time of the newer of the two messages, so a larger value cannot be
  // a received time.
  EXPECT_GT(trash[0].sort_time, 1760000001);  // when it was trashed, not received

  // Move in Trash restores to the target; delete in Trash deletes for good.
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_MOVE, inbox[0].id, GUI_FOLDER_TRASH, GUI_FOLDER_ARCHIVE, 0));
  ASSERT_EQ(1u, list(GUI_FOLDER_ARCHIVE).size());
  // The id from the inbox listing still names the message after two moves, so callers may keep it.
  EXPECT_EQ(inbox[0].id, list(GUI_FOLDER_ARCHIVE)[0].id);
  ASSERT_EQ(CORE_CODE_DONE, act(MESSAGE_ACTION_DELETE, inbox[1].id, GUI_FOLDER_TRASH, 0, 0));
  EXPECT_EQ(0u, list(GUI_FOLDER_TRASH).size());
  auto detail = std::make_unique<MessageDetail>();
  // Looked up by id, not by folder, to show that the message is gone and not merely out of the
  // Trash listing.
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.message_get(ops_.state, inbox[1].id, detail.get()));

  // The message used here still exists in Archive, so the refusal comes from the action number and
  // not from a missing id.
  for (int32_t unknown : {0, 10, -1}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(CORE_CODE_REFUSED, act(unknown, inbox[0].id, GUI_FOLDER_ARCHIVE, 0, 0));
  }
}

TEST_F(InprocReads, IdentityAndUnknownSendTasks) {
  IdentityInfo identity{};
  ASSERT_EQ(CORE_CODE_DONE, ops_.identity_get(ops_.state, &identity));
  EXPECT_EQ(address_of(inproctest::kOwnSerial, inproctest::kOwnClass), identity.address);
  // The class code is one above the class number used to build the address.
  EXPECT_EQ(inproctest::kOwnClass + 1, identity.class_code);

  auto form = std::make_unique<ComposeRecord>();
  char label[CORE_TIME_LABEL_SIZE];
  int32_t done = -1, servers = -1, stuck = -1;
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.send_pending_text(ops_.state, "no-such-task", form.get(), text_, sizeof text_,
                                                        label, &done, &servers, &stuck));
  // Each starts at -1, so untouched outputs would add up to -3; 0 is the sum once the call has
  // cleared them.
  EXPECT_EQ(0, done + servers + stuck);
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.send_error_text(ops_.state, "no-such-task", text_, sizeof text_));
  EXPECT_EQ(CORE_CODE_FAILED, ops_.send_task_ack_done(ops_.state, "no-such-task"));
  int32_t delivered = -1;
  EXPECT_NE(CORE_CODE_DONE, ops_.send_stop(ops_.state, "no-such-task", &delivered));
  // The code may be anything but done, yet delivered must be reset from -1 to 0.
  EXPECT_EQ(0, delivered);
  auto status = std::make_unique<TaskStatus>();
  EXPECT_EQ(CORE_CODE_NOT_FOUND, ops_.task_status(ops_.state, "no-such-task", status.get()));
  // A null task id is refused as a bad request, whereas an unknown name above is looked up and not
  // found.
  EXPECT_EQ(CORE_CODE_REFUSED, ops_.send_cancel(ops_.state, nullptr, text_, sizeof text_));

  // The start's discovery thread (it retries while the simulated nodes give
  // no consensus) and the boot recovery it starts read the flag: they are
  // stopped and joined before it is turned off under them.
  context_flag_store(ctx_.shutting_down, 1);
  // Discovery is joined first because it can start the boot recovery; in the other order a
  // recovery could begin after its join had returned.
  desktop_api_discovery_join(&ctx_);
  desktop_api_boot_recovery_join(&ctx_);
  context_flag_store(ctx_.shutting_down, 0);
  ctx_.transport_installed = 0;
  int32_t downloaded = -1;
  EXPECT_EQ(CORE_CODE_FAILED, ops_.sync_now(ops_.state, &downloaded));
  EXPECT_EQ(0, downloaded);
  EXPECT_STREQ("network transport is unavailable", core_ops_last_error(&ops_));
  // Put back so that the fixture ends with the context as the start left it.
  ctx_.transport_installed = 1;
}

}  // namespace
