/*
 * Exercises the message actions in two ways. The MessageActions tests write rows, hits and details
 * straight into an AppState, call an action, and read back the list, the compose form, the toast
 * and the pending request; no job runs, so a core answer is played by building a JobResult and
 * applying it by hand. The MessageActionsFlow tests run the whole loop instead: events are
 * dispatched, requests become jobs on a scripted core, and results return through the event ring.
 * The request flag, the busy flag and the selection live in the shared state, so tests reset them
 * wherever a job or a result would have.
 */
#include "gui/message_actions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/compose.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/mail_list.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

const char* const kEuro = "\xE2\x82\xAC";  // three bytes

// 1 when the text ends on a whole character and holds no stray continuation.
bool whole_utf8(const char* text) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative and pass for
  // ASCII in the test below.
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    // The lead byte gives the character's length: 0xE2 masked with 0xF0 is 0xE0, so 3. A
    // continuation byte such as 0x82 matches no pattern and gives 0, which is how a stray one is
    // caught.
    int n = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0) return false;
    // A character cut short meets the terminator here: after E2 82 the next byte is 0, which is no
    // continuation byte, so the check fails before anything past the end of the text is read.
    for (int i = 1; i < n; i++)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += n;
  }
  return true;
}

// Writes one row in place and leaves the folder's total and page mark to the caller. The third
// argument to scripted_message falls as the index rises, 1000 for row 0 and 998 for row 2.
void put_row(AppState* s, int32_t folder, int32_t index, uint64_t id, int32_t unread = 0) {
  FolderBlock& block = s->folders[folder];
  block.rows[index] = scripted_message(id, folder, 1000 - static_cast<int64_t>(index), unread);
  std::snprintf(block.rows[index].sender_address, sizeof block.rows[index].sender_address, "7@giga");
  // The count only grows: writing row 2 of an empty block makes it 3, while rewriting row 0
  // afterwards leaves it at 3.
  if (block.row_count <= index) block.row_count = index + 1;
}

// The folder shown with `rows` rows (ids base+0..), row `selected` open and
// its detail fetched.
void show_folder(AppState* s, int32_t folder, int32_t rows, int32_t selected, uint64_t base = 100) {
  s->current_folder = folder;
  // Some tests show a folder twice on one state; starting from an empty block keeps rows, details
  // and counts of the first showing out of the second.
  s->folders[folder] = FolderBlock{};
  s->folders[folder].folder_code = folder;
  for (int32_t i = 0; i < rows; i++) put_row(s, folder, i, base + static_cast<uint64_t>(i));
  s->folders[folder].total = rows;
  // The folder's page mark and the current page have to agree, so that the block counts as holding
  // page 1. Tests that look for a dropped mark see it go from 1 to 0.
  s->folder_pages[folder] = 1;
  s->current_page = 1;
  s->selected_row = selected;
  s->extra_row_selected = 0;
  // A negative index means nothing is open; going on would index the detail slots with -1.
  if (selected < 0) return;
  MessageDetail& detail = s->folders[folder].fetched[selected];
  // A detail counts as the open message's only when its id equals the row's, so without this line
  // the actions would see a message still loading.
  detail.id = s->folders[folder].rows[selected].id;
  std::snprintf(detail.subject, sizeof detail.subject, "Quarterly");
  std::snprintf(detail.from, sizeof detail.from, "Ann");
  std::snprintf(detail.sender_address, sizeof detail.sender_address, "7@giga");
  std::snprintf(detail.time_label, sizeof detail.time_label, "Mon 3");
  // Two lines, so that a quote shows whether the mark is put before each line and not just before
  // the first.
  std::snprintf(detail.body, sizeof detail.body, "one\ntwo");
}

// The slot runs parallel to the rows, so a row must be selected in the current folder:
// selected_row is used unchecked. The detail's id is not checked either, which lets a test set it
// to 0 through this reference.
MessageDetail& open_detail(AppState* s) { return s->folders[s->current_folder].fetched[s->selected_row]; }

// Builds the answer the core would give for an action, with the request it answers copied in,
// since the result is matched to a message by that request. The request's value field is not set
// here; a test that depends on it puts the sent request in whole.
std::unique_ptr<JobResult> action_result(int32_t action, uint64_t key, int32_t folder, int32_t target, int32_t code,
                                         const char* text = "") {
  std::unique_ptr<JobResult> r = test_job_result(JOB_KIND_MESSAGE_ACTION, code);
  r->message_action.done = 1;
  r->message_action.request.action = action;
  r->message_action.request.message_id = key;
  r->message_action.request.current_gui_folder = folder;
  r->message_action.request.target_gui_folder = target;
  std::snprintf(r->message_action.text, sizeof r->message_action.text, "%s", text);
  return r;
}

// A fresh state on the null table for each test.
class MessageActions : public AppStateTest {};

// ---------------------------------------------------------------------------
// Reply and Forward

TEST_F(MessageActions, ReplyAndForwardPrefixTheSubjectUnlessItCarriesThePrefix) {
  // The prefix is matched without regard to case but with its space: "RE: Lunch" is left alone,
  // while "Re:lunch" gets a second prefix. "fw: " does not count as a forward prefix, and an empty
  // subject becomes the bare "Fwd: ".
  struct Case {
    int32_t action;
    const char* subject;
    const char* expected;
  } cases[] = {
      {READING_REPLY, "re: lunch", "re: lunch"},
      {READING_REPLY, "RE: Lunch", "RE: Lunch"},
      {READING_REPLY, "Re:lunch", "Re: Re:lunch"},
      {READING_REPLY, "lunch", "Re: lunch"},
      {READING_FORWARD, "fw: note", "Fwd: fw: note"},
      {READING_FORWARD, "FWD: note", "FWD: note"},
      {READING_FORWARD, "", "Fwd: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subject);
    // The compose form filled by one case must not be there for the next, so each gets a new
    // state. The raw pointer has to be taken again, as the old state is gone after the assignment.
    state = test_app_state();
    s = state.get();
    show_folder(s, GUI_FOLDER_INBOX, 2, 1);
    std::snprintf(open_detail(s).subject, sizeof open_detail(s).subject, "%s", c.subject);
    reading_action(s, c.action);
    EXPECT_EQ(1, s->compose_open);
    EXPECT_STREQ(c.expected, s->compose_subject);
    // The field keeps its own length beside the text buffer; if the two differed, editing would
    // work on the wrong end of the text.
    EXPECT_EQ(static_cast<int32_t>(std::strlen(c.expected)), s->compose_subject_field.length);
  }
}

TEST_F(MessageActions, ReplyQuotesTheBodyAndAddressesTheSender) {
  show_folder(s, GUI_FOLDER_INBOX, 1, 0);
  reading_action(s, READING_REPLY);
  EXPECT_STREQ("7@giga", s->compose_to);
  // The two leading newlines leave room above the quote, and the caret at 0 puts the user there,
  // ready to type the answer.
  EXPECT_STREQ("\n\nOn Mon 3, Ann <7@giga> wrote:\n> one\n> two\n", s->compose_body);
  EXPECT_EQ(0, s->compose_body_field.caret);
  EXPECT_EQ(FOCUS_COMPOSE_BODY, s->focus);
  EXPECT_EQ(1, s->compose_mode);
  EXPECT_EQ(&s->compose_styles, s->compose_body_field.editor_hook);

  // Forward runs on the form the reply has just filled, so the empty To below also shows that the
  // reply's address was replaced. With no recipient yet, the focus goes to To instead of the body.
  reading_action(s, READING_FORWARD);
  EXPECT_STREQ("", s->compose_to);
  EXPECT_STREQ("\n\n--- Forwarded message ---\nFrom: Ann <7@giga>\nDate: Mon 3\nSubject: Quarterly\n\n> one\n> two\n",
               s->compose_body);
  EXPECT_EQ(FOCUS_COMPOSE_TO, s->focus);
  EXPECT_EQ(2, s->compose_mode);
}

TEST_F(MessageActions, ReplyBodyStopsAt16383BytesOnACharacterBoundary) {
  show_folder(s, GUI_FOLDER_INBOX, 1, 0);
  MessageDetail& detail = open_detail(s);
  // The longest body a message carries; quoted it runs past the form.
  std::memset(detail.body, 'x', sizeof detail.body - 1);
  // memset leaves no terminator, and both the quoting and strlen depend on one.
  detail.body[sizeof detail.body - 1] = '\0';
  reading_action(s, READING_REPLY);
  EXPECT_EQ(16383u, std::strlen(s->compose_body));
  EXPECT_EQ(16383, s->compose_body_field.length);

  // Fills the body with as many whole characters as fit beside the terminator. The body itself
  // then ends cleanly, and a broken character in the form could only come from the cut made while
  // quoting.
  std::string euros;
  while (euros.size() + 3 < sizeof detail.body) euros += kEuro;
  std::snprintf(detail.body, sizeof detail.body, "%s", euros.c_str());
  // The address stands in the line above the quote, so 0, 1 or 2 extra bytes push the quoted
  // characters along by that much. One length alone could hit a character boundary by luck and
  // prove nothing.
  for (int32_t extra = 0; extra < 3; extra++) {
    SCOPED_TRACE(extra);
    // Shift the cut across all three byte positions of a character.
    std::snprintf(detail.sender_address, sizeof detail.sender_address, "%.*s7@giga", extra, "aa");
    reading_action(s, READING_REPLY);
    const size_t length = std::strlen(s->compose_body);
    EXPECT_LE(length, 16383u);
    // Stepping back to the start of a three-byte character gives up at most 2 bytes, so 16381 to
    // 16383 are the right lengths. A shorter text would mean that whole characters were thrown
    // away.
    EXPECT_GT(length, 16380u);
    EXPECT_TRUE(whole_utf8(s->compose_body));
    EXPECT_EQ(static_cast<int32_t>(length), s->compose_body_field.length);
  }
}

TEST_F(MessageActions, PrefixedSubjectStopsAt127BytesOnACharacterBoundary) {
  show_folder(s, GUI_FOLDER_INBOX, 1, 0);
  // One single-byte letter in front puts the character boundaries off the multiples of three: 1 +
  // 42 * 3 = 127 bytes before any prefix is added.
  std::string subject = "a";
  for (int i = 0; i < 42; i++) subject += kEuro;  // 127 bytes
  std::snprintf(open_detail(s).subject, sizeof open_detail(s).subject, "%s", subject.c_str());
  reading_action(s, READING_REPLY);
  // "Re: a" takes 5 of the 127 bytes. The 122 left hold 40 characters, 120 bytes, and the 2 spare
  // bytes cannot hold the next one, so the length is 125.
  EXPECT_EQ(125u, std::strlen(s->compose_subject));  // "Re: a" and 40 whole characters
  EXPECT_TRUE(whole_utf8(s->compose_subject));
}

TEST_F(MessageActions, ReplyWaitsForTheDetail) {
  show_folder(s, GUI_FOLDER_INBOX, 2, 1);
  // The row is still selected with id 101, but a detail id of 0 means nothing has been fetched for
  // it. A reply opened now would quote an empty message.
  open_detail(s).id = 0;
  reading_action(s, READING_REPLY);
  EXPECT_EQ(0, s->compose_open);
  EXPECT_STREQ("The message is still loading", s->toast);
}

// A failed send left its message in the closed form. Reply opens the reply
// and sets the unsent message aside whole; once the reply is gone the unsent
// message is back in the form as it was, kept, with its draft.
TEST_F(MessageActions, ReplyOpensAReplyAndTheKeptUnsentMessageComesBackAfterIt) {
  show_folder(s, GUI_FOLDER_INBOX, 2, 1);
  text_field_set_text(&s->compose_to_field, "9@giga");
  text_field_set_text(&s->compose_subject_field, "unsent");
  text_field_set_text(&s->compose_body_field, "the failed words");
  text_field_set_text(&s->compose_payment_field, "600");
  std::snprintf(s->compose_attachments[0], sizeof s->compose_attachments[0], "/data/notes.txt");
  s->compose_attachment_count = 1;
  s->compose_retention_days = 30;
  s->compose_draft_id = 77;
  s->double_send_guard = 1;
  std::snprintf(s->pane_notices[NOTICE_COMPOSE], sizeof s->pane_notices[NOTICE_COMPOSE], "Send failed");
  // This flag marks the closed form's text as an unsent message to be kept. It is what makes the
  // reply set the form aside instead of overwriting it.
  s->compose_status_kept = 1;
  // A sum over the form taken before the reply; comparing it at the end checks the returned
  // content without listing the fields one by one.
  const uint64_t unsent = compose_form_sum(s);

  reading_action(s, READING_REPLY);
  EXPECT_EQ(1, s->compose_open);
  EXPECT_STREQ("Re: Quarterly", s->compose_subject);
  EXPECT_STREQ("7@giga", s->compose_to);
  // Nothing of the unsent message may leak into the reply: its file, its payment, its draft id and
  // its send guard all have to be gone from the form, not just its text.
  EXPECT_EQ(0, s->compose_attachment_count);
  EXPECT_STREQ("", s->compose_payment);
  EXPECT_EQ(0, s->compose_status_kept);
  EXPECT_EQ(0, s->compose_draft_id);
  EXPECT_EQ(0, s->double_send_guard);
  EXPECT_EQ(1, s->compose_aside.held);
  EXPECT_TRUE(std::strstr(s->toast, "Your unsent message is kept")) << s->toast;

  // Not while the reply is in the form.
  compose_aside_return(s);
  EXPECT_STREQ("Re: Quarterly", s->compose_subject);
  // The reply sent: the form is free again.
  compose_form_clear(s);
  // The test closes the form itself, because the return is refused while another message is being
  // written in it.
  s->compose_open = 0;
  compose_aside_return(s);
  EXPECT_EQ(0, s->compose_aside.held);
  EXPECT_EQ(unsent, compose_form_sum(s));
  EXPECT_STREQ("unsent", s->compose_subject);
  EXPECT_STREQ("/data/notes.txt", s->compose_attachments[0]);
  EXPECT_EQ(1, s->compose_status_kept);
  EXPECT_EQ(77, s->compose_draft_id);
  EXPECT_EQ(1, s->double_send_guard);
  EXPECT_STREQ("Send failed", s->pane_notices[NOTICE_COMPOSE]);
  // The message comes back into the form without the form opening, just as the failed send had
  // left it.
  EXPECT_EQ(0, s->compose_open);
}

// With one message set aside already, a second kept one is not replaced:
// it opens, and nothing is lost.
TEST_F(MessageActions, ReplyNeverDropsAKeptMessageWhenOneIsSetAsideAlready) {
  show_folder(s, GUI_FOLDER_INBOX, 2, 1);
  // There is one place for a message set aside. With "first" in it, "second" could only move there
  // by destroying "first", so the forward is not started and the form opens on "second".
  s->compose_aside.held = 1;
  std::snprintf(s->compose_aside.message.subject, sizeof s->compose_aside.message.subject, "first");
  text_field_set_text(&s->compose_subject_field, "second");
  s->compose_status_kept = 1;
  reading_action(s, READING_FORWARD);
  EXPECT_EQ(1, s->compose_open);
  EXPECT_STREQ("second", s->compose_subject);
  EXPECT_STREQ("first", s->compose_aside.message.subject);
  EXPECT_EQ(1, s->compose_status_kept);
}

TEST_F(MessageActions, ReplyStartsANewMessageRatherThanEditingTheOpenDraft) {
  show_folder(s, GUI_FOLDER_INBOX, 1, 0);
  // A draft id left in the form would tie the reply to draft 55, and saving the reply would then
  // replace that draft.
  s->compose_draft_id = 55;
  reading_action(s, READING_REPLY);
  EXPECT_EQ(0, s->compose_draft_id);
}

// ---------------------------------------------------------------------------
// Previous and next

TEST_F(MessageActions, NextOnTheLastRowDoesNothingPreviousWithNothingOpenOpensTheLast) {
  show_folder(s, GUI_FOLDER_ARCHIVE, 3, 2);
  // Cleared first, so that a fetch seen below can only come from the button press.
  s->message_load_pending = 0;
  reading_action(s, READING_NEXT);
  EXPECT_EQ(2, s->selected_row);
  EXPECT_EQ(0, s->message_load_pending);

  // With nothing open the two buttons enter the list from opposite ends: Previous lands on the
  // last row, 2, and Next on row 0.
  s->selected_row = -1;
  reading_action(s, READING_PREVIOUS);
  EXPECT_EQ(2, s->selected_row);

  s->selected_row = -1;
  reading_action(s, READING_NEXT);
  EXPECT_EQ(0, s->selected_row);
  reading_action(s, READING_NEXT);
  EXPECT_EQ(1, s->selected_row);
  EXPECT_EQ(1, s->message_load_pending);  // opened like a click: its message is fetched
  EXPECT_EQ(101u, s->message_load_key);
  // From row 1 the first press reaches row 0 and the second has nowhere to go, so the selection
  // stays at 0 and does not wrap or fall to -1.
  reading_action(s, READING_PREVIOUS);
  reading_action(s, READING_PREVIOUS);
  EXPECT_EQ(0, s->selected_row);
}

// ---------------------------------------------------------------------------
// Trash, archive, restore

TEST_F(MessageActions, TrashInTrashDeletesASearchHitButAsksForAPageRow) {
  show_folder(s, GUI_FOLDER_TRASH, 2, 0);
  mail_row_trash(s, 1);
  // A page row is not deleted by the click: its key goes into the bulk selection and a question is
  // put up, and no request exists until that is answered.
  EXPECT_EQ(0, s->message_action_request);
  EXPECT_EQ(BULK_DELETE_KEYS, s->bulk_confirm);
  EXPECT_STREQ("Permanently delete 1 message? This cannot be undone.", s->bulk_confirm_text);
  ASSERT_EQ(1, s->bulk.key_count);
  // The key is that of the clicked row, 101, although row 0 with key 100 is the open one.
  EXPECT_EQ(101u, s->bulk.keys[0]);

  TestAppState searching = test_app_state();
  s = searching.get();
  s->search_mode = 1;
  s->search_hits[0] = scripted_message(300, GUI_FOLDER_INBOX, 9);
  s->search_hits[1] = scripted_message(301, GUI_FOLDER_TRASH, 8);
  s->search_hit_count = 2;
  // The selected hit differs from the clicked one, so the test would notice an action that used
  // the selection in place of the position.
  s->search_hit_selected = 0;
  mail_row_trash(s, 1);
  EXPECT_EQ(0, s->bulk_confirm);
  ASSERT_EQ(1, s->message_action_request);
  EXPECT_EQ(1, s->message_action_busy);
  EXPECT_EQ(MESSAGE_ACTION_DELETE, s->message_action.action);
  EXPECT_EQ(301u, s->message_action.message_id);
  // Hits come from several folders, so the request has to name the hit's own folder. It is also
  // the hit's folder that turns this trash click into a delete.
  EXPECT_EQ(GUI_FOLDER_TRASH, s->message_action.current_gui_folder);
  EXPECT_EQ(1, s->search_hit_count);
  EXPECT_EQ(300u, s->search_hits[0].id);
}

TEST_F(MessageActions, ASecondTrashWhileTheFirstIsInFlightDoesNothing) {
  show_folder(s, GUI_FOLDER_INBOX, 3, 0);
  reading_action(s, READING_TRASH);
  ASSERT_EQ(1, s->message_action_busy);
  EXPECT_EQ(MESSAGE_ACTION_TRASH, s->message_action.action);
  EXPECT_EQ(100u, s->message_action.message_id);
  EXPECT_EQ(GUI_FOLDER_TRASH, s->message_action.target_gui_folder);
  EXPECT_EQ(0, s->folder_pages[GUI_FOLDER_TRASH]);
  EXPECT_EQ(2, s->folders[GUI_FOLDER_INBOX].row_count);  // left the list at once
  EXPECT_EQ(-1, s->selected_row);

  // Clearing the request stands for handing it to the job system. The busy flag stays up until the
  // result arrives, so it alone has to hold back the second press.
  s->message_action_request = 0;
  // The first trash left nothing selected; a row is selected again so that the reading pane's
  // button has a message it could act on.
  s->selected_row = 0;
  reading_action(s, READING_TRASH);
  mail_row_trash(s, 1);
  EXPECT_EQ(0, s->message_action_request);
  EXPECT_EQ(2, s->folders[GUI_FOLDER_INBOX].row_count);
}

TEST_F(MessageActions, LocalRemovalLowersTheCountsAndKeepsTheOtherRows) {
  show_folder(s, GUI_FOLDER_INBOX, 3, 1);
  s->folders[GUI_FOLDER_INBOX].rows[1].unread = 1;
  s->folders[GUI_FOLDER_INBOX].unread = 1;
  s->reading_scroll = 40;
  reading_action(s, READING_ARCHIVE);
  const FolderBlock& inbox = s->folders[GUI_FOLDER_INBOX];
  EXPECT_EQ(2, inbox.row_count);
  EXPECT_EQ(2, inbox.total);
  EXPECT_EQ(0, inbox.unread);
  EXPECT_EQ(100u, inbox.rows[0].id);
  // The row below moves up by one, from index 2 to index 1, and the detail slots have to move with
  // the rows.
  EXPECT_EQ(102u, inbox.rows[1].id);
  // Message 102 was never fetched, so its slot is empty. Had the details stayed put, slot 1 would
  // pair the archived message's text with the row of 102.
  EXPECT_EQ(0u, inbox.fetched[1].id);  // the detail left with its row
  EXPECT_EQ(0.0f, s->reading_scroll);
  EXPECT_EQ(GUI_FOLDER_ARCHIVE, s->message_action.target_gui_folder);
}

// The list header counts the page query's total while it has one: a row
// that leaves takes its place in that total too, so trashing the only
// message leaves "0 unread · 0 total" over the empty list.
TEST_F(MessageActions, TheHeaderCountsFollowARowThatLeaves) {
  // With a query total the header follows it, 20 to 19. With -1 it falls back to the folder's own
  // total, here 1 to 0. The last case starts at 0 with a row still listed, and the header must not
  // go below 0.
  struct Case {
    int32_t rows, list_total;  // -1: the query gave no total
    int32_t header_total;
  } cases[] = {{1, 1, 0}, {1, -1, 0}, {2, 20, 19}, {1, 0, 0}};
  std::unique_ptr<ViewModel> view(new ViewModel());
  uint64_t base = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows of " << c.list_total);
    // The state is reused from case to case, so the ids move on by 10 and no row shares its id
    // with one trashed earlier.
    show_folder(s, GUI_FOLDER_INBOX, c.rows, 0, base += 10);
    s->folders[GUI_FOLDER_INBOX].rows[0].unread = 1;
    s->folders[GUI_FOLDER_INBOX].unread = 1;
    s->folders[GUI_FOLDER_INBOX].list_total = c.list_total;
    // No result is applied in this test, so the flag set by the previous case's trash is still up
    // and would make the next one do nothing.
    s->message_action_busy = 0;
    reading_action(s, READING_TRASH);
    ASSERT_EQ(c.rows - 1, s->folders[GUI_FOLDER_INBOX].row_count);
    view_model_build(s, view.get());
    EXPECT_EQ(c.header_total, view->list_total);
    EXPECT_EQ(0, view->list_unread);
  }
}

TEST_F(MessageActions, RestoreAndDeleteForeverActOnlyInTrash) {
  show_folder(s, GUI_FOLDER_INBOX, 2, 0);
  reading_action(s, READING_RESTORE);
  reading_action(s, READING_DELETE);
  EXPECT_EQ(0, s->message_action_request);
  EXPECT_EQ(0, s->bulk_confirm);

  show_folder(s, GUI_FOLDER_TRASH, 2, 0);
  // A bulk action already under way keeps the delete question from opening, since the question
  // would take over the same bulk selection.
  s->bulk_busy = 1;
  reading_action(s, READING_DELETE);
  EXPECT_EQ(0, s->bulk_confirm);
  s->bulk_busy = 0;
  reading_action(s, READING_DELETE);
  EXPECT_EQ(BULK_DELETE_KEYS, s->bulk_confirm);
  reading_action(s, READING_RESTORE);
  // A restore is an ordinary move with Trash as its source and Inbox as its target; there is no
  // action code of its own for it.
  EXPECT_EQ(MESSAGE_ACTION_MOVE, s->message_action.action);
  EXPECT_EQ(GUI_FOLDER_TRASH, s->message_action.current_gui_folder);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->message_action.target_gui_folder);
  // The inbox was marked as holding page 1 when it was shown above. Those rows lack the message
  // coming back, so the mark is dropped to 0.
  EXPECT_EQ(0, s->folder_pages[GUI_FOLDER_INBOX]);
}

// ---------------------------------------------------------------------------
// Star and read

TEST_F(MessageActions, StarAndReadSkipDraftsAndRowsStillOnTheServer) {
  struct Case {
    int32_t draft;
    int32_t not_downloaded;
    int32_t acts;
  } cases[] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
  // The folder's unread count is checked beside the row's flag, because the two change together: a
  // row that refuses the click must leave the count at 1 as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draft * 2 + c.not_downloaded);
    state = test_app_state();
    s = state.get();
    show_folder(s, GUI_FOLDER_INBOX, 1, 0);
    MessageRow& row = s->folders[GUI_FOLDER_INBOX].rows[0];
    row.draft = c.draft;
    row.not_downloaded = c.not_downloaded;
    row.unread = 1;
    s->folders[GUI_FOLDER_INBOX].unread = 1;
    mail_row_star_toggle(s, 0);
    EXPECT_EQ(c.acts, row.starred);
    EXPECT_EQ(c.acts, s->message_action_request);
    mail_row_read_toggle(s, 0);
    EXPECT_EQ(c.acts ? 0 : 1, row.unread);
    EXPECT_EQ(c.acts ? 0 : 1, s->folders[GUI_FOLDER_INBOX].unread);
    if (c.acts) {
      EXPECT_EQ(MESSAGE_ACTION_READ, s->message_action.action);
      // The value tells which way the flag goes: the row was unread, so 1 marks it read.
      EXPECT_EQ(1, s->message_action.value);
      // Star and read leave the busy flag down, so a quick click on one does not block a trash or
      // an archive.
      EXPECT_EQ(0, s->message_action_busy);
    }
  }
}

// A page fetched before the read was stored lands after the click and shows
// the row unread again; the stored change's result reloads the page.
TEST_F(MessageActions, AStoredReadOrStarReloadsAPageThatLandedWithTheOldFlag) {
  struct Case {
    int32_t action;
    bool page_stale;
  } cases[] = {{MESSAGE_ACTION_READ, true}, {MESSAGE_ACTION_READ, false}, {MESSAGE_ACTION_STAR, true},
               {MESSAGE_ACTION_STAR, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action * 2 + (c.page_stale ? 1 : 0));
    state = test_app_state();
    s = state.get();
    show_folder(s, GUI_FOLDER_INBOX, 1, 0);
    s->current_page = 1;
    MessageRow& row = s->folders[GUI_FOLDER_INBOX].rows[0];
    row.unread = 1;
    row.starred = 0;
    if (c.action == MESSAGE_ACTION_READ)
      mail_row_read_toggle(s, 0);
    else
      mail_row_star_toggle(s, 0);
    // Copied before anything else changes. The result has to carry the value that was sent, as
    // that is what the row's flag is compared with.
    const MessageAction sent = s->message_action;
    if (c.page_stale) {  // the earlier page's copy of the row
      row.unread = 1;
      row.starred = 0;
    }
    s->page_request = 0;
    auto result = action_result(c.action, row.id, GUI_FOLDER_INBOX, GUI_FOLDER_INBOX, CORE_CODE_DONE);
    result->message_action.request = sent;
    message_action_result_apply(s, result.get());
    // A reload is asked for only when the row disagrees with the stored value. If the page already
    // shows it, fetching again would be wasted work.
    EXPECT_EQ(c.page_stale ? 1 : 0, s->page_request);
    if (c.page_stale) {
      EXPECT_EQ(GUI_FOLDER_INBOX, s->page_request_folder);
    }
  }
}

// ---------------------------------------------------------------------------
// Payments and server delete

TEST_F(MessageActions, ClaimNeedsAnUnclaimedPayment) {
  show_folder(s, GUI_FOLDER_INBOX, 1, 0);
  reading_action(s, READING_CLAIM);
  EXPECT_EQ(0, s->message_action_request);
  EXPECT_STREQ("No unclaimed payment on this message", s->toast);
  // An open status alone is no payment: nothing to claim or reject.
  open_detail(s).unclaimed = 1;
  for (int32_t action : {READING_CLAIM, READING_REJECT}) {
    // Both buttons give the same toast, so the old text is wiped to make sure that each press
    // wrote its own.
    s->toast[0] = '\0';
    reading_action(s, action);
    EXPECT_EQ(0, s->message_action_request);
    EXPECT_STREQ("No unclaimed payment on this message", s->toast);
  }
  open_detail(s).has_payment = 1;
  reading_action(s, READING_REJECT);
  EXPECT_EQ(MESSAGE_ACTION_MARK_REFUNDED, s->message_action.action);
  EXPECT_EQ(1, s->message_action_busy);

  auto result = action_result(MESSAGE_ACTION_MARK_REFUNDED, 100, GUI_FOLDER_INBOX, GUI_FOLDER_INBOX, CORE_CODE_DONE,
                              "Payment refunded");
  s->message_load_pending = 0;
  message_action_result_apply(s, result.get());
  EXPECT_EQ(0, s->message_action_busy);
  EXPECT_STREQ("Payment refunded", s->toast);
  // The fetched detail still describes an unclaimed payment, so its id is cleared to make it
  // invalid and message 100 is fetched again.
  EXPECT_EQ(0u, open_detail(s).id);
  EXPECT_EQ(1, s->message_load_pending);
  EXPECT_EQ(100u, s->message_load_key);
}

TEST_F(MessageActions, TheFirstServerDeleteClickOnlyArms) {
  show_folder(s, GUI_FOLDER_SENT, 2, 0);
  reading_action(s, READING_SERVER_DELETE);
  EXPECT_STREQ("No deletable server objects were found for this message", s->toast);
  EXPECT_EQ(0u, s->server_delete_armed_key);

  open_detail(s).has_server_objects = 1;
  reading_action(s, READING_SERVER_DELETE);
  EXPECT_EQ(0, s->message_action_request);
  EXPECT_EQ(100u, s->server_delete_armed_key);
  EXPECT_STREQ("Click Confirm server delete to permanently delete every document stripe", s->toast);

  // Another message's button arms that one instead.
  s->folders[GUI_FOLDER_SENT].fetched[1] = open_detail(s);
  s->folders[GUI_FOLDER_SENT].fetched[1].id = 101;
  s->selected_row = 1;
  reading_action(s, READING_SERVER_DELETE);
  EXPECT_EQ(0, s->message_action_request);
  // What is armed is a message key, not a plain flag. With 100 armed, a press on 101 does not
  // match, so it arms 101 and sends nothing.
  EXPECT_EQ(101u, s->server_delete_armed_key);

  reading_action(s, READING_SERVER_DELETE);
  ASSERT_EQ(1, s->message_action_request);
  // The confirming press uses up the arming, so a further press would have to start over.
  EXPECT_EQ(0u, s->server_delete_armed_key);
  EXPECT_EQ(MESSAGE_ACTION_DELETE_FROM_SERVERS, s->message_action.action);
  EXPECT_EQ(101u, s->message_action.message_id);
  EXPECT_EQ(GUI_FOLDER_SENT, s->message_action.current_gui_folder);
  EXPECT_EQ(GUI_FOLDER_SENT, s->message_action.target_gui_folder);
  EXPECT_EQ(1, s->message_action_busy);
}

TEST_F(MessageActions, ARowClickDisarmsTheServerDelete) {
  show_folder(s, GUI_FOLDER_SENT, 2, 0);
  open_detail(s).has_server_objects = 1;
  reading_action(s, READING_SERVER_DELETE);
  ASSERT_EQ(100u, s->server_delete_armed_key);
  UiEvent click{};
  click.kind = UI_EVENT_ROW;
  // The click goes to the row that is already open. Even that withdraws the confirmation, though
  // the open message does not change.
  click.args.row.position = 0;
  click.args.row.key = 100;
  ui_event_dispatch(s, &click);
  EXPECT_EQ(0u, s->server_delete_armed_key);
  reading_action(s, READING_SERVER_DELETE);
  EXPECT_EQ(0, s->message_action_request);  // armed again, not confirmed
}

TEST_F(MessageActions, ServerDeleteResultRemovesOnlyTheDeletedMessage) {
  show_folder(s, GUI_FOLDER_SENT, 3, 1);
  auto result = action_result(MESSAGE_ACTION_DELETE_FROM_SERVERS, 101, GUI_FOLDER_SENT, GUI_FOLDER_SENT, CORE_CODE_DONE,
                              "Deleted from Ombrix servers and Sent");
  // The row leaves the list when the server delete is confirmed by its result, not at the press.
  // The result's key, 101, matches the open message, so that row goes.
  message_action_result_apply(s, result.get());
  EXPECT_STREQ("Deleted from Ombrix servers and Sent", s->toast);
  EXPECT_EQ(2, s->folders[GUI_FOLDER_SENT].row_count);
  EXPECT_EQ(102u, s->folders[GUI_FOLDER_SENT].rows[1].id);
  EXPECT_EQ(1, s->selected_row);  // the next message takes its place
  EXPECT_EQ(1, s->page_request);

  // The user opened another message while the delete ran: it stays.
  show_folder(s, GUI_FOLDER_SENT, 3, 2);
  message_action_result_apply(s, result.get());
  EXPECT_EQ(3, s->folders[GUI_FOLDER_SENT].row_count);
  EXPECT_EQ(2, s->selected_row);
}

// ---------------------------------------------------------------------------
// Notices

TEST_F(MessageActions, NoticeActionsDownloadCopyTheIdAndTrash) {
  show_folder(s, GUI_FOLDER_INBOX, 1, -1);
  NoticeRow& notice = s->inbox_notices[0];
  notice.id = 900;
  std::snprintf(notice.guid, sizeof notice.guid, "0123456789abcdef0123456789abcdef");
  s->inbox_notice_count = 1;
  // The notice selection counts from 1, so 1 stands for inbox_notices[0] and 0 for none.
  // selected_row is -1, as a notice and a row are not open together.
  s->extra_row_selected = 1;

  reading_action(s, READING_COPY_ID);
  // The copied id is the notice's guid text, not the numeric id 900 that the requests use.
  EXPECT_STREQ(notice.guid, s->copy_buffer);
  EXPECT_EQ(1, s->copy_buffer_request);
  EXPECT_STREQ("Message ID copied", s->toast);

  reading_action(s, READING_DOWNLOAD_NOW);
  EXPECT_EQ(MESSAGE_ACTION_DOWNLOAD_NOW, s->message_action.action);
  EXPECT_EQ(1, mail_list_in_flight(s, 900));
  // With the request taken away, only the in-flight mark on key 900 can stop the second press.
  s->message_action_request = 0;
  reading_action(s, READING_DOWNLOAD_NOW);
  EXPECT_EQ(0, s->message_action_request);  // already on its way

  auto result = action_result(MESSAGE_ACTION_DOWNLOAD_NOW, 900, GUI_FOLDER_INBOX, GUI_FOLDER_INBOX, CORE_CODE_DONE);
  s->notices_poll_active = 1;
  // A wait of 5000 is set so that the result can be seen to bring it down to 0.
  s->notices_poll_ms = 5000;
  message_action_result_apply(s, result.get());
  EXPECT_EQ(0, mail_list_in_flight(s, 900));
  EXPECT_EQ(1, notice.download_activity);
  EXPECT_EQ(0, s->notices_poll_ms);
  EXPECT_STREQ("Downloading from the KALDU now", s->toast);

  reading_action(s, READING_ARCHIVE);  // not for a notice
  EXPECT_EQ(0, s->message_action_request);
  reading_action(s, READING_TRASH);
  EXPECT_EQ(MESSAGE_ACTION_TRASH, s->message_action.action);
  EXPECT_EQ(900u, s->message_action.message_id);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->message_action.current_gui_folder);
  // The trashed notice may not stay selected, or the reading pane would point at an entry that has
  // left the list.
  EXPECT_EQ(0, s->extra_row_selected);
}

// ---------------------------------------------------------------------------
// Drafts

TEST_F(MessageActions, ADraftWithMoreThan32AttachmentsDoesNotOpen) {
  std::unique_ptr<MessageDetail> draft(new MessageDetail());
  draft->id = 77;
  std::snprintf(draft->to, sizeof draft->to, "9@kilo");
  std::snprintf(draft->subject, sizeof draft->subject, "Plan");
  std::snprintf(draft->body, sizeof draft->body, "Body text");
  // One more than the form can hold. The draft is refused whole, because opening it with 32 files
  // and saving it again would lose the last one.
  draft->attachment_count = 33;
  compose_load_message(s, draft.get());
  EXPECT_EQ(0, s->compose_open);
  EXPECT_STREQ("", s->compose_subject);

  draft->attachment_count = 2;
  std::snprintf(draft->attachments[0].name, sizeof draft->attachments[0].name, "a.pdf");
  std::snprintf(draft->attachments[1].name, sizeof draft->attachments[1].name, "b.png");
  compose_load_message(s, draft.get());
  EXPECT_EQ(1, s->compose_open);
  // The form takes over the message's id as its draft id, which links later saves to this draft.
  EXPECT_EQ(77, s->compose_draft_id);
  EXPECT_STREQ("9@kilo", s->compose_to);
  EXPECT_STREQ("Plan", s->compose_subject);
  EXPECT_STREQ("Body text", s->compose_body);
  EXPECT_EQ(9, s->compose_body_field.length);
  EXPECT_EQ(2, s->compose_attachment_count);
  EXPECT_STREQ("b.png", s->compose_attachments[1]);
  EXPECT_EQ(FOCUS_COMPOSE_TO, s->focus);
}

// Compose sends and saves attachments by path: a draft's attachment comes
// back as its stored file, not as a bare name looked for in the working
// folder.
TEST_F(MessageActions, ADraftsAttachmentsOpenAsTheirStoredFiles) {
  std::unique_ptr<MessageDetail> draft(new MessageDetail());
  draft->id = 79;
  std::snprintf(draft->subject, sizeof draft->subject, "Plan");
  draft->attachment_count = 2;
  std::snprintf(draft->attachments[0].name, sizeof draft->attachments[0].name, "plan.txt");
  // When both are present the stored path wins over the name. The second attachment has no path,
  // so its name is used as it stands.
  std::snprintf(draft->attachments[0].file_path, sizeof draft->attachments[0].file_path,
                "/data/Ombrix_Documents/79.kwix.attach-0/plan.txt");
  std::snprintf(draft->attachments[1].name, sizeof draft->attachments[1].name, "/home/u/b.png");
  compose_load_message(s, draft.get());
  ASSERT_EQ(1, s->compose_open);
  EXPECT_STREQ("/data/Ombrix_Documents/79.kwix.attach-0/plan.txt", s->compose_attachments[0]);
  EXPECT_STREQ("/home/u/b.png", s->compose_attachments[1]) << "a row without a stored file keeps its name";
}

TEST_F(MessageActions, ADraftWhoseDocumentCannotBeReadLeavesComposeAlone) {
  text_field_set_text(&s->compose_subject_field, "mine");
  std::unique_ptr<MessageDetail> draft(new MessageDetail());
  draft->id = 78;
  // A draft with a document path has its document read before the form is touched, so a failed
  // read leaves "mine" in place and reports in the banner.
  std::snprintf(draft->document_path, sizeof draft->document_path, "/nonexistent/ombrix/missing.kwix");
  std::snprintf(draft->subject, sizeof draft->subject, "Plan");
  compose_load_message(s, draft.get());
  EXPECT_EQ(0, s->compose_open);
  EXPECT_STREQ("mine", s->compose_subject);
  EXPECT_NE('\0', s->banner_text[0]);
}

// ---------------------------------------------------------------------------
// Results

TEST_F(MessageActions, FailedMovesShowTheErrorAndReloadThePage) {
  // The core's own text is shown when there is one; an empty text falls back to a general
  // sentence, so the user never gets a blank error.
  struct Case {
    int32_t action;
    const char* text;
    const char* shown;
  } cases[] = {
      {MESSAGE_ACTION_TRASH, "disk full", "disk full"},
      {MESSAGE_ACTION_MOVE, "", "The change was not saved"},
      {MESSAGE_ACTION_DELETE, "gone", "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    state = test_app_state();
    s = state.get();
    show_folder(s, GUI_FOLDER_INBOX, 2, 0);
    // The failure has to lower this flag too. If it stayed up, later moves and deletes would be
    // ignored.
    s->message_action_busy = 1;
    // Page 3 shows that the reload fetches the page the user is on and does not jump back to the
    // first one.
    s->current_page = 3;
    auto result = action_result(c.action, 100, GUI_FOLDER_INBOX, GUI_FOLDER_TRASH, CORE_CODE_FAILED, c.text);
    message_action_result_apply(s, result.get());
    EXPECT_EQ(0, s->message_action_busy);
    EXPECT_STREQ("mail", s->banner_subject);
    EXPECT_EQ(CORE_CODE_FAILED, s->banner_code);
    EXPECT_STREQ(c.shown, s->banner_text);
    EXPECT_STREQ(c.shown, s->toast);
    EXPECT_EQ(1, s->page_request);
    EXPECT_EQ(GUI_FOLDER_INBOX, s->page_request_folder);
    EXPECT_EQ(3, s->page_request_page);
  }
}

// End to end: clicks through the dispatcher, jobs through the request table
// and the job system on a scripted core, results back through the ring.
class MessageActionsFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int32_t f = 0; f < GUI_FOLDER_COUNT; f++) {
      FolderCountRow row{};
      row.kind = f;
      std::snprintf(row.name, sizeof row.name, "folder %d", f);
      core.folder_rows.push_back(row);
    }
    for (uint64_t i = 0; i < 3; i++) {
      core.folders[GUI_FOLDER_INBOX].push_back(scripted_message(100 + i, GUI_FOLDER_INBOX, 50 - int64_t(i)));
      core.folders[GUI_FOLDER_ARCHIVE].push_back(scripted_message(200 + i, GUI_FOLDER_ARCHIVE, 40 - int64_t(i)));
    }
    // The totals are set to 3 for all the folders, though messages exist only in Inbox and
    // Archive, where the figure matches the rows.
    for (auto& folder_rows : core.folder_rows) folder_rows.total = 3;
    scripted_core_fill(&core, &ops);
    state = test_app_state(&ops);
    ASSERT_NE(nullptr, state);
    s = state.get();
    s->running = 1;
    system = job_system_create(&ops, nullptr);
    ASSERT_NE(nullptr, system);
  }
  // Runs before the members are destroyed, so the job system has stopped before the core and the
  // ops table its jobs work on go away.
  void TearDown() override { EXPECT_EQ(0, job_system_destroy(system)); }

  // One turn of the GUI loop, in an order that matters: finished jobs are posted and their events
  // dispatched before the delivered slots are reaped, and requests are submitted last, so one
  // raised by a result goes out in the same frame.
  void frame() {
    job_post_done(system, &s->ring);
    // Room for a full ring, so that one drain takes out whatever is waiting.
    std::vector<UiEvent> events(UI_EVENT_RING_SIZE);
    int32_t n = ui_event_ring_drain(&s->ring, events.data(), UI_EVENT_RING_SIZE);
    for (int32_t i = 0; i < n; i++) ui_event_dispatch(s, &events[i]);
    job_reap_delivered(system);
    job_requests_submit(s, system, JOB_REQUESTS_GROUP_FIRST);
    job_requests_submit(s, system, JOB_REQUESTS_GROUP_SECOND);
    app_state_frame_reset(s);
  }
  // Both halves are needed: a request that is not submitted yet holds no slot, and a running job
  // no longer shows as a request. The slot state is read atomically because worker threads change
  // it.
  bool idle() {
    for (const JobSlot& slot : system->slots)
      if (slot.state.load() != JOB_STATE_FREE) return false;
    return !s->page_request && !s->message_load_pending && !s->message_action_request;
  }
  void settle() {
    // The frame runs before the check, so a result that asks for a reload keeps the loop going
    // until that reload has landed as well.
    ASSERT_TRUE(scripted_eventually([&] {
      frame();
      return idle();
    }));
  }
  void click(int32_t kind, int32_t first) { test_click(s, kind, first); }
  // The event's key stays 0 here, so the row is picked by its position alone.
  void open_row(int32_t position) {
    UiEvent e{};
    e.kind = UI_EVENT_ROW;
    e.args.row.position = position;
    ui_event_dispatch(s, &e);
  }

  // Members are destroyed in reverse order, so the state goes first, then the ops table it was
  // made with, and the scripted core last.
  ScriptedCore core;
  CoreOps ops{};
  TestAppState state;
  AppState* s = nullptr;
  JobSystem* system = nullptr;
};

TEST_F(MessageActionsFlow, ArchivePressedInArchiveRestoresToInbox) {
  click(UI_EVENT_FOLDER, GUI_FOLDER_ARCHIVE);
  settle();
  open_row(1);
  // Waits for the message itself to be fetched; pressed earlier, the action would run before the
  // detail belonged to the row.
  settle();
  ASSERT_EQ(201u, s->folders[GUI_FOLDER_ARCHIVE].fetched[1].id);
  click(UI_EVENT_ACTION, READING_ARCHIVE);
  EXPECT_EQ(1, s->message_action_busy);
  settle();
  std::vector<MessageActionRequest> actions;
  {
    // The list of actions is written on a worker thread, so it is copied under the core's lock and
    // examined after the lock is released.
    std::lock_guard<std::mutex> hold(core.lock);
    actions = core.actions;
  }
  ASSERT_EQ(1u, actions.size());
  EXPECT_EQ(MESSAGE_ACTION_MOVE, actions[0].action);
  EXPECT_EQ(201u, actions[0].message_id);
  EXPECT_EQ(GUI_FOLDER_ARCHIVE, actions[0].current_gui_folder);
  EXPECT_EQ(GUI_FOLDER_INBOX, actions[0].target_gui_folder);
  EXPECT_STREQ("Restored 1 message", s->toast);
  EXPECT_EQ(0, s->message_action_busy);
  // The reloaded page comes from the core without the message.
  const FolderBlock& archive = s->folders[GUI_FOLDER_ARCHIVE];
  ASSERT_EQ(2, archive.row_count);
  EXPECT_EQ(200u, archive.rows[0].id);
  EXPECT_EQ(202u, archive.rows[1].id);
}

TEST_F(MessageActionsFlow, AFailedStarIsUndoneByThePageReload) {
  core.answers["message_action"] = ScriptedAnswer{CORE_CODE_FAILED, "index locked"};
  UiEvent star{};
  star.kind = UI_EVENT_ROW_STAR;
  star.args.row.position = 1;
  star.args.row.key = 101;
  ui_event_dispatch(s, &star);
  // No frame has run yet, so this star is the local change made by the click and not something the
  // core returned.
  ASSERT_EQ(1, s->folders[GUI_FOLDER_INBOX].rows[1].starred);
  settle();
  // A failed action is sent once and not tried again.
  EXPECT_EQ(1, scripted_core_calls(&core, "message_action"));
  EXPECT_STREQ("index locked", s->toast);
  ASSERT_EQ(3, s->folders[GUI_FOLDER_INBOX].row_count);
  EXPECT_EQ(101u, s->folders[GUI_FOLDER_INBOX].rows[1].id);
  // The core never stored the star, so the reloaded page brings the row back without it; nothing
  // has to remember the earlier value.
  EXPECT_EQ(0, s->folders[GUI_FOLDER_INBOX].rows[1].starred);
}

}  // namespace
