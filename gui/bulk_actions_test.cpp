/*
 * Checks picking rows, bulk operations and contacts requests by calling the controllers on an
 * AppState and reading back its fields. Most tests build a state with a filled page, send a pick,
 * a BULK element event or a direct call, then compare the prepared request, dialog, toast, focus
 * and visible rows. They share one path: keys go from the picked set into one request, a question
 * may hold it back, the in-flight flag guards it, and a result clears that flag. The last group
 * runs the same path through the dispatcher and job system on a scripted core, where frames must
 * run before a result arrives.
 */
#include "gui/bulk_actions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_requests.h"
#include "gui/job_result.h"
#include "gui/job_loop_test_support.h"
#include "gui/job_system.h"
#include "gui/mail_list.h"
#include "gui/mailbox_address.h"
#include "gui/scripted_core_test_support.h"
#include "gui/ui_dispatch.h"

namespace {

// The whole toast expected when read, unread or archive is refused because a picked row is still
// on the server.
constexpr const char* kOnServerText =
    "Messages still on the server can only be deleted; read and archive need the downloaded message.";

// A page of `count` rows with keys first, first + 1, ... in `folder`.
void page_fill(AppState* s, int32_t folder, uint64_t first, int32_t count) {
  // Row i gets key first + i and sender 1.(i+1)@kilo, so page row 2 of the Inbox fixture has key
  // 103 and sender 1.3@kilo. Later tests select a row by index and rely on this numbering for the
  // expected address.
  FolderBlock& block = s->folders[folder];
  block.row_count = count;
  for (int32_t i = 0; i < count; i++) {
    block.rows[i] = scripted_message(first + static_cast<uint64_t>(i), folder, 1000 - i);
    std::snprintf(block.rows[i].sender_address, sizeof block.rows[i].sender_address, "1.%d@kilo", i + 1);
  }
}

// Only the ids are set. In the Inbox these notices take the first visible positions and push the
// page rows down: with two notices, position 2 is the first page row.
void inbox_notices_fill(AppState* s, uint64_t first, int32_t count) {
  s->inbox_notice_count = count;
  for (int32_t i = 0; i < count; i++) s->inbox_notices[i].id = first + static_cast<uint64_t>(i);
}

// The Inbox with `rows` page rows (keys 101...) and nothing else.
TestAppState inbox_state(int32_t rows = 4) {
  // A state that could not be made is handed back as it is, because the lines below would write
  // through a null pointer.
  TestAppState state = test_app_state();
  if (!state) return state;
  state->current_folder = GUI_FOLDER_INBOX;
  page_fill(state.get(), GUI_FOLDER_INBOX, 101, rows);
  return state;
}

// A Trash page of `rows` rows (keys 501...), shown, with `picked` of them picked.
TestAppState trash_state(int32_t rows, int32_t picked) {
  TestAppState state = test_app_state();
  if (!state) return state;
  state->current_folder = GUI_FOLDER_TRASH;
  page_fill(state.get(), GUI_FOLDER_TRASH, 501, rows);
  // Rows are picked through the real toggle, which needs the current folder and its page in place
  // first; that is why this loop comes last. With picked = 3 the set holds keys 501, 502 and 503.
  for (int32_t i = 0; i < picked; i++) mail_row_pick_toggle(state.get(), i);
  return state;
}

// Builds what the job would return. The operation travels back inside the result's copy of the
// request, so a test can hand in a result without having started that operation.
std::unique_ptr<JobResult> bulk_result(int32_t operation, int32_t status, const char* text) {
  std::unique_ptr<JobResult> result = test_job_result(JOB_KIND_BULK, status);
  result->bulk.done = 1;
  result->bulk.request.operation = operation;
  std::snprintf(result->bulk.text, sizeof result->bulk.text, "%s", text);
  return result;
}

// BULK element events as the handler unpacks them.
void menu_choice(AppState* s, int32_t choice, int32_t folder) { bulk_event(s, 3, choice, folder); }
// Folder 15 is above the last folder number, so the event names no particular folder; Confirm acts
// on the request already prepared in the state.
void confirm(AppState* s) { bulk_event(s, 4, 0, 15); }

// ---------------------------------------------------------------------------
// Picking

TEST(BulkPicking, A257thPickDoesNothingAndAPickedRowUnpicks) {
  // The set is filled by hand with keys 9000 to 9255, none of them on the page, so it is full
  // while every visible row is still unpicked.
  TestAppState state = inbox_state();
  AppState* s = state.get();
  for (int32_t i = 0; i < APP_BULK_KEYS; i++) s->picked[i] = 9000 + static_cast<uint64_t>(i);
  s->picked_count = APP_BULK_KEYS;

  mail_row_pick_toggle(s, 0);
  EXPECT_EQ(APP_BULK_KEYS, s->picked_count);
  EXPECT_FALSE(mail_list_is_picked(s, 101));
  // Picking all obeys the same limit as a single pick: with no room left, the four visible rows
  // are not added and nothing already in the set is lost.
  mail_list_pick_all(s, 1);
  EXPECT_EQ(APP_BULK_KEYS, s->picked_count);

  // Unpicking makes room: the last key takes the freed place.
  s->picked[3] = 101;
  // Key 101 now sits in slot 3, so this toggle removes it. The last key, 9255, moves into slot 3
  // and the count falls to 255; the order of the set is therefore not kept after an unpick.
  mail_row_pick_toggle(s, 0);
  EXPECT_EQ(APP_BULK_KEYS - 1, s->picked_count);
  EXPECT_FALSE(mail_list_is_picked(s, 101));
  EXPECT_EQ(9000u + APP_BULK_KEYS - 1, s->picked[3]);
  // One slot is free after the removal, so key 102 fits and brings the count back to exactly 256.
  mail_row_pick_toggle(s, 1);
  EXPECT_EQ(APP_BULK_KEYS, s->picked_count);
  EXPECT_TRUE(mail_list_is_picked(s, 102));
}

TEST(BulkPicking, DraftsKeyZeroAndPositionsWithoutARowAreNeverPicked) {
  TestAppState state = inbox_state(3);
  AppState* s = state.get();
  s->folders[GUI_FOLDER_INBOX].rows[1].draft = 1;
  s->folders[GUI_FOLDER_INBOX].rows[2].id = 0;
  // Position 1 is a draft, 2 has key 0, 3 is one past the three rows, and -1 and 80 lie outside
  // any list. Position 0 is the only pickable row and is left out, so the count must stay 0.
  for (int32_t position : {1, 2, 3, -1, 80}) mail_row_pick_toggle(s, position);
  EXPECT_EQ(0, s->picked_count);

  // In search mode a position is a hit index.
  s->search_mode = 1;
  s->search_hit_count = 2;
  s->search_hits[0] = scripted_message(700, GUI_FOLDER_ARCHIVE, 5);
  s->search_hits[1] = scripted_message(701, GUI_FOLDER_SENT, 4);
  s->search_hits[1].draft = 1;
  // Hit 0 is an ordinary message, hit 1 a draft, and 2 is past the last hit, so just key 700 gets
  // in. The Inbox rows set up above play no part while search mode is on.
  for (int32_t position : {0, 1, 2}) mail_row_pick_toggle(s, position);
  ASSERT_EQ(1, s->picked_count);
  EXPECT_EQ(700u, s->picked[0]);
}

TEST(BulkPicking, PickAllTakesEveryNoticeAndRowThenClears) {
  TestAppState state = inbox_state(APP_PAGE_ROWS);
  AppState* s = state.get();
  inbox_notices_fill(s, 1, APP_NOTICE_ROWS);
  mail_row_pick_toggle(s, 70);  // already picked keys are not added twice
  mail_list_pick_all(s, 1);
  // 80 is the full set of notices plus the full page. Had the row picked at position 70 been added
  // again, the count would be 81; had it been toggled, 79.
  EXPECT_EQ(80, s->picked_count);
  EXPECT_TRUE(mail_list_is_picked(s, 1));
  EXPECT_TRUE(mail_list_is_picked(s, 101 + APP_PAGE_ROWS - 1));
  mail_list_pick_all(s, 0);
  EXPECT_EQ(0, s->picked_count);
}

TEST(BulkPicking, OnServerMeansAPickedNoticeOrNotDownloadedRow) {
  TestAppState state = inbox_state(3);
  AppState* s = state.get();
  inbox_notices_fill(s, 1, 2);
  EXPECT_EQ(0, picked_on_server(s));
  mail_row_pick_toggle(s, 2);  // the first page row
  EXPECT_EQ(0, picked_on_server(s));
  // The flag is looked up on the row at each call and not stored with the pick: the same picked
  // key changes the answer as soon as its row changes.
  s->folders[GUI_FOLDER_INBOX].rows[0].not_downloaded = 1;
  EXPECT_EQ(1, picked_on_server(s));
  s->folders[GUI_FOLDER_INBOX].rows[0].not_downloaded = 0;
  // Position 0 is an extra row of the Inbox, which counts as on the server whatever the page rows
  // say.
  mail_row_pick_toggle(s, 0);  // a notice
  EXPECT_EQ(1, picked_on_server(s));
}

// ---------------------------------------------------------------------------
// The select bar

TEST(BulkSelectBar, TrashInTrashAsksWithTheCount) {
  // Trashing from within Trash turns into a permanent delete, so the operation in the request
  // differs from the button's, and it waits for an answer. The two cases cover the plural and the
  // singular wording.
  struct Case {
    int32_t picked;
    const char* text;
  } cases[] = {
      {3, "Permanently delete 3 messages? This cannot be undone."},
      {1, "Permanently delete 1 message? This cannot be undone."},
  };
  for (const Case& c : cases) {
    TestAppState state = trash_state(4, c.picked);
    AppState* s = state.get();
    picked_bulk_start(s, BULK_PICKED_TRASH);
    EXPECT_EQ(BULK_DELETE_KEYS, s->bulk_confirm);
    EXPECT_STREQ(c.text, s->bulk_confirm_text);
    EXPECT_EQ(FOCUS_BULK_DIALOG, s->focus);
    EXPECT_EQ(c.picked, s->bulk.key_count);
    EXPECT_EQ(GUI_FOLDER_TRASH, s->bulk.folder);
    EXPECT_EQ(c.picked, s->picked_count);  // kept until Confirm
    EXPECT_EQ(0, s->bulk_request);
  }
}

// One server row among the picked ones is enough to refuse the whole operation: position 0 is the
// notice and position 1 a page row that could have been handled. The refusal comes before any
// state changes, so the picks stay for another try and the earlier report, marked with x,
// survives.
TEST(BulkSelectBar, MarkReadWithANoticePickedChangesNothing) {
  for (int32_t operation : {BULK_PICKED_READ, BULK_PICKED_UNREAD, BULK_PICKED_ARCHIVE}) {
    TestAppState state = inbox_state(3);
    AppState* s = state.get();
    inbox_notices_fill(s, 1, 1);
    mail_row_pick_toggle(s, 0);
    mail_row_pick_toggle(s, 1);
    s->bulk_report[0] = 'x';
    picked_bulk_start(s, operation);
    EXPECT_STREQ(kOnServerText, s->toast) << operation;
    EXPECT_EQ(3000, s->toast_ms);
    EXPECT_EQ(0, s->bulk_request);
    EXPECT_EQ(0, s->bulk_busy);
    EXPECT_EQ(2, s->picked_count);
    EXPECT_EQ(0, s->list_snapshot.active);
    EXPECT_EQ('x', s->bulk_report[0]);
  }
}

TEST(BulkSelectBar, TrashStartsAtOnceAndHidesThePickedRows) {
  TestAppState state = inbox_state(4);
  AppState* s = state.get();
  inbox_notices_fill(s, 1, 1);  // notices may be trashed
  mail_row_pick_toggle(s, 0);
  // With one notice in front, position 0 is key 1 and position 2 is the second page row, key 102.
  // Those are the two keys expected in the request, in the order they were picked.
  mail_row_pick_toggle(s, 2);
  picked_bulk_start(s, BULK_PICKED_TRASH);
  EXPECT_EQ(1, s->bulk_request);
  EXPECT_EQ(1, s->bulk_busy);
  EXPECT_EQ(BULK_PICKED_TRASH, s->bulk.operation);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->bulk.folder);
  ASSERT_EQ(2, s->bulk.key_count);
  EXPECT_EQ(1u, s->bulk.keys[0]);
  EXPECT_EQ(102u, s->bulk.keys[1]);
  EXPECT_EQ(0, s->picked_count);
  // Hidden rows keep their positions instead of closing the gap: 0 and 2 stop answering while 1
  // between them still does. Positions held elsewhere therefore still mean the same rows while the
  // job runs.
  EXPECT_FALSE(mail_list_row_at(s, 0, nullptr, nullptr));
  EXPECT_TRUE(mail_list_row_at(s, 1, nullptr, nullptr));
  EXPECT_FALSE(mail_list_row_at(s, 2, nullptr, nullptr));

  // One bulk operation at a time.
  mail_row_pick_toggle(s, 3);
  // The in-flight flag makes this call return without touching the request, which the running
  // operation still uses, and the new pick is kept.
  picked_bulk_start(s, BULK_PICKED_UNREAD);
  EXPECT_EQ(BULK_PICKED_TRASH, s->bulk.operation);
  EXPECT_EQ(1, s->picked_count);
}

TEST(BulkSelectBar, MarkingReadKeepsRowsInViewAndReplacesAnOpenQuestion) {
  TestAppState state = inbox_state(3);
  AppState* s = state.get();
  // Leaves a folder question open, so that the select bar has to start its operation while the
  // dialog is showing.
  menu_choice(s, BULK_FOLDER_TO_TRASH, GUI_FOLDER_INBOX);
  ASSERT_EQ(BULK_FOLDER_TO_TRASH, s->bulk_confirm);
  mail_row_pick_toggle(s, 1);
  picked_bulk_start(s, BULK_PICKED_READ);
  // The dialog and the select bar share the one request, so starting here overwrites what the
  // question was about. If the dialog stayed open, Confirm would refer to a request that no longer
  // matches its text.
  EXPECT_EQ(BULK_PICKED_READ, s->bulk.operation);
  EXPECT_EQ(1, s->bulk_busy);
  // Marking read removes nothing from the list, so no snapshot is taken to hide rows, unlike
  // trashing.
  EXPECT_EQ(0, s->list_snapshot.active);
  // The dialog asked about the folder request, which is gone.
  EXPECT_EQ(0, s->bulk_confirm);
  EXPECT_EQ(FOCUS_NONE, s->focus);
}

// ---------------------------------------------------------------------------
// Menus and confirmations

TEST(BulkMenus, FolderChoicesWordTheirQuestion) {
  // The total is written to the Trash folder and matters for emptying it: 12 gives a counted
  // question, 1 the singular, and 0 falls back to the wording without a number. The other choices
  // never quote a count; Inbox and Drafts have wording of their own, while Archive and Sent are
  // called this folder.
  struct Case {
    int32_t choice;
    int32_t folder;
    int32_t trash_total;
    const char* text;
  } cases[] = {
      {BULK_EMPTY_TRASH, GUI_FOLDER_TRASH, 1, "Permanently delete 1 message in Trash? This cannot be undone."},
      {BULK_EMPTY_TRASH, GUI_FOLDER_TRASH, 12, "Permanently delete 12 messages in Trash? This cannot be undone."},
      {BULK_EMPTY_TRASH, GUI_FOLDER_TRASH, 0, "Permanently delete every message in Trash? This cannot be undone."},
      {BULK_FOLDER_TO_TRASH, GUI_FOLDER_INBOX, 0, "Move every message in Inbox to Trash?"},
      {BULK_FOLDER_TO_TRASH, GUI_FOLDER_DRAFTS, 0, "Move every draft to Trash?"},
      {BULK_FOLDER_TO_TRASH, GUI_FOLDER_ARCHIVE, 0, "Move every message in this folder to Trash?"},
      {BULK_FOLDER_READ, GUI_FOLDER_SENT, 0, "Mark every unread message in this folder as read?"},
      {BULK_RESTORE_TRASH, GUI_FOLDER_TRASH, 0, "Move every message in Trash back to Inbox?"},
  };
  for (const Case& c : cases) {
    TestAppState state = inbox_state();
    AppState* s = state.get();
    s->folders[GUI_FOLDER_TRASH].total = c.trash_total;
    // The menu is opened first so that the check further down proves the choice closed it.
    bulk_event(s, 1, 0, c.folder);
    ASSERT_EQ(1, s->bulk_menu);
    menu_choice(s, c.choice, c.folder);
    EXPECT_STREQ(c.text, s->bulk_confirm_text);
    EXPECT_EQ(c.choice, s->bulk_confirm);
    EXPECT_EQ(c.choice, s->bulk.operation);
    EXPECT_EQ(c.folder, s->bulk.folder);
    // A folder operation is described by its folder alone; no keys are listed, so it is not bound
    // by the 256-key limit.
    EXPECT_EQ(0, s->bulk.key_count);
    EXPECT_EQ(0, s->bulk_menu);
    EXPECT_EQ(FOCUS_BULK_DIALOG, s->focus);
  }
}

TEST(BulkMenus, FolderMenuTogglesAndAFolderAboveFiveIsTheCurrentOne) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  s->current_folder = GUI_FOLDER_ARCHIVE;
  // 15 is not a folder, so the menu opens for Archive, the current one, and remembers that number.
  bulk_event(s, 1, 0, 15);
  EXPECT_EQ(1, s->bulk_menu);
  EXPECT_EQ(GUI_FOLDER_ARCHIVE, s->bulk_menu_folder);
  bulk_event(s, 1, 0, GUI_FOLDER_INBOX);  // another folder: moves there
  EXPECT_EQ(1, s->bulk_menu);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->bulk_menu_folder);
  // The same event closes the menu only when it is already open for the same folder; the call
  // before it named another folder and so moved the menu.
  bulk_event(s, 1, 0, GUI_FOLDER_INBOX);
  EXPECT_EQ(0, s->bulk_menu);
}

TEST(BulkMenus, SenderMenuNeedsAnOpenMessage) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  // -1 means no row is selected, so there is no sender to act on.
  s->selected_row = -1;
  bulk_event(s, 2, 0, 15);
  EXPECT_STREQ("Open a message first", s->toast);
  EXPECT_EQ(2500, s->toast_ms);
  EXPECT_EQ(0, s->bulk_menu);

  // Its choices say the same and close everything.
  for (int32_t choice : std::vector<int32_t>{BULK_SENDER_TO_TRASH, BULK_SENDER_JOIN, 9, 10, 11}) {
    // The toast is emptied in each round, since the text left by the previous choice would
    // otherwise satisfy the check.
    s->toast[0] = '\0';
    s->bulk_menu = 2;
    menu_choice(s, choice, 15);
    EXPECT_STREQ("Open a message first", s->toast) << choice;
    EXPECT_EQ(0, s->bulk_menu);
    EXPECT_EQ(0, s->bulk_confirm);
    EXPECT_EQ(0, s->contact_form);
  }

  // A selected notice is not an open message either.
  inbox_notices_fill(s, 1, 1);
  // With this flag set, selected_row counts notices and not page rows. Row 0 of the page does
  // exist and has a sender, so reading the index without the flag would open the menu for the
  // wrong message.
  s->extra_row_selected = 1;
  s->selected_row = 0;
  s->toast[0] = '\0';
  bulk_event(s, 2, 0, 15);
  EXPECT_STREQ("Open a message first", s->toast);
}

TEST(BulkMenus, SenderOperationsNameTheSender) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  // Row 1 has the address 1.2@kilo from the page fixture; the display name set below becomes the
  // other half of the expected text.
  s->selected_row = 1;
  MessageRow& row = s->folders[GUI_FOLDER_INBOX].rows[1];
  std::strcpy(row.display_address, "Alice Moor");
  bulk_event(s, 2, 0, 15);
  ASSERT_EQ(2, s->bulk_menu);
  menu_choice(s, BULK_SENDER_ARCHIVE, 15);
  EXPECT_STREQ("Archive every message from this sender?\nAlice Moor <1.2@kilo>", s->bulk_confirm_text);
  EXPECT_EQ(BULK_SENDER_ARCHIVE, s->bulk_confirm);
  EXPECT_EQ(GUI_FOLDER_INBOX, s->bulk.folder);
  EXPECT_STREQ("1.2@kilo", s->bulk.sender_address);
  EXPECT_STREQ("Alice Moor", s->bulk.sender_name);

  // Without a name the address stands in; a search hit brings its own folder.
  s->search_mode = 1;
  s->search_hit_count = 1;
  s->search_hits[0] = scripted_message(900, GUI_FOLDER_ARCHIVE, 3);
  std::strcpy(s->search_hits[0].sender_address, "4.5@mega");
  // selected_row still points at Alice's row, but in search mode the selected hit is the open
  // message. Its folder, Archive, goes into the request even though the current folder is Inbox.
  s->search_hit_selected = 0;
  menu_choice(s, BULK_SENDER_JOIN, 15);
  EXPECT_STREQ(
      "Join every message from this sender into one draft and move the originals to Trash?\n4.5@mega <4.5@mega>",
      s->bulk_confirm_text);
  EXPECT_EQ(GUI_FOLDER_ARCHIVE, s->bulk.folder);
  EXPECT_STREQ("4.5@mega", s->bulk.sender_name);
}

TEST(BulkMenus, SenderToContactsOpensTheFormFilledFromAKnownContact) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  // A contact is matched by number and denomination. The address 1.3 corresponds to 0x0103 (1 *
  // 256 + 3), so the second contact fits; the first shares the denomination but has 0x0102 and
  // must be passed over.
  s->selected_row = 2;  // sender 1.3@kilo
  s->contacts_loaded = 1;
  s->contacts_list_request = 0;
  s->contact_count = 2;
  s->contacts[0].serial_number = 0x0102;  // 1.2@kilo: another contact
  s->contacts[0].denomination = 2;
  s->contacts[1].serial_number = 0x0103;
  s->contacts[1].denomination = 2;  // kilo
  std::strcpy(s->contacts[1].first_name, "Ben");
  std::strcpy(s->contacts[1].last_name, "Ode");
  std::strcpy(s->contacts[1].description, "from the club");
  // Text left from an earlier use of the form must be replaced when it opens, not kept or added
  // to.
  text_field_set_text(&s->contact_first_field, "stale");
  menu_choice(s, 11, 15);
  EXPECT_EQ(1, s->contact_form);
  EXPECT_EQ(1, s->contact_prefilled);
  EXPECT_STREQ("1.3@kilo", s->contact_address);
  EXPECT_STREQ("Ben", s->contact_first);
  EXPECT_STREQ("Ode", s->contact_last);
  EXPECT_STREQ("from the club", s->contact_note);
  EXPECT_EQ(0x0103u, s->recipient_existing_serial);
  EXPECT_EQ(FOCUS_CONTACT_FIRST, s->focus);
  // The contacts are already loaded, so opening the form asks for no reload.
  EXPECT_EQ(0, s->contacts_list_request);

  // An unknown sender gets empty names and no id; unloaded contacts are asked for.
  s->contacts_loaded = 0;
  // Row 3 is sender 1.4@kilo, who matches neither contact. The form still holds Ben's details from
  // the choice above, so the empty strings and zero id show that each opening resets them.
  s->selected_row = 3;
  menu_choice(s, 11, 15);
  EXPECT_STREQ("1.4@kilo", s->contact_address);
  EXPECT_STREQ("", s->contact_first);
  EXPECT_STREQ("", s->contact_note);
  EXPECT_EQ(0u, s->recipient_existing_serial);
  EXPECT_EQ(1, s->contacts_list_request);

  // Not while a contacts job is pending.
  s->contact_form = 0;
  // The form's prefilled data belongs with the contacts job in progress, so the choice is refused
  // and the form stays closed.
  s->contact_busy = 1;
  menu_choice(s, 11, 15);
  EXPECT_EQ(0, s->contact_form);
}

TEST(BulkMenus, SenderToAListPutsTheAddressInItsInput) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  s->selected_row = 0;
  s->bulk_menu = 2;
  menu_choice(s, 10, 15);
  EXPECT_STREQ("1.1@kilo", s->list_block);
  EXPECT_EQ(0, s->bulk_menu);
  // This choice follows the block one with no result delivered in between, and the address still
  // reaches the allow input.
  menu_choice(s, 9, 15);
  EXPECT_STREQ("1.1@kilo", s->list_allow);
  EXPECT_STRNE("Open a message first", s->toast);
}

// The accepted rows show which word each choice sends: 9 gives white and 10 gives black. An
// address already on the block list is refused for both lists, each with its own longer toast, and
// while another change runs the choice neither asks for a change nor shows a toast.
TEST(BulkMenus, SenderToAListToastsTheRequestOrTheListsError) {
  struct Case {
    const char* name;
    int32_t choice;
    const char* on_list;  // the sender's entry already there: "white", "black" or null
    int32_t change_running;
    const char* toast;
    int32_t toast_ms;
    const char* list_word;  // null: no change requested
  } cases[] = {
      {"allow", 9, nullptr, 0, "Adding this sender to the allow list", 2500, "white"},
      {"block", 10, nullptr, 0, "Adding this sender to the block list", 2500, "black"},
      {"allow a blocked sender", 9, "black", 0,
       "1.1@kilo is on the block list. Remove it there first; an address cannot be on both.", 4000, nullptr},
      {"block a blocked sender", 10, "black", 0, "1.1@kilo is already on the block list", 4000, nullptr},
      {"while a change runs", 10, nullptr, 1, "", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestAppState state = inbox_state();
    AppState* s = state.get();
    s->selected_row = 0;  // sender 1.1@kilo
    if (c.on_list) {
      uint32_t serial = 0;
      int32_t class_code = -1;
      // The entry's number and denomination come from parsing the same address the row carries, so
      // the entry and the sender agree without fixed numbers here.
      ASSERT_EQ(1, mailbox_address_parse("1.1@kilo", &serial, &class_code, nullptr, 0, nullptr, 0));
      ListEntry& entry = s->lists[0];
      entry.denomination = class_code;
      entry.serial_number = serial;
      std::snprintf(entry.list_type, sizeof entry.list_type, "%s", c.on_list);
      std::snprintf(entry.address, sizeof entry.address, "1.1@kilo");
      s->list_count = 1;
    }
    s->lists_change_busy = c.change_running;
    menu_choice(s, c.choice, 15);
    EXPECT_STREQ(c.toast, s->toast);
    EXPECT_EQ(c.toast_ms, s->toast_ms);
    EXPECT_EQ(c.list_word ? 1 : 0, s->lists_change_request);
    if (c.list_word) {
      EXPECT_STREQ(c.list_word, s->list_change.list_word);
      EXPECT_EQ(0, s->list_change.operation);
    }
  }
}

TEST(BulkMenus, NoChoiceWhileAnOperationRuns) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  s->bulk_busy = 1;
  s->selected_row = 0;
  // One choice of each sort is tried: a folder operation, a sender operation and the contacts
  // form. The in-flight flag stops all three, even the form, which would start no bulk job by
  // itself.
  for (int32_t choice : std::vector<int32_t>{BULK_EMPTY_TRASH, BULK_SENDER_READ, 11}) menu_choice(s, choice, GUI_FOLDER_TRASH);
  EXPECT_EQ(0, s->bulk_confirm);
  EXPECT_EQ(0, s->contact_form);
  const uint64_t keys[] = {5};
  // The guarded call checks the in-flight flag first; the plain one does not and would open its
  // question here.
  confirm_delete_forever_guarded(s, keys, 1);
  EXPECT_EQ(0, s->bulk_confirm);
}

TEST(BulkConfirm, DeleteForeverTakesOnlyNonzeroKeys) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  const uint64_t zeros[] = {0, 0};
  // With no usable key there is nothing to ask about, so no dialog opens.
  confirm_delete_forever(s, zeros, 2);
  EXPECT_EQ(0, s->bulk_confirm);
  const uint64_t keys[] = {0, 7, 0, 8};
  // Zeros are dropped and the rest packed together: {0, 7, 0, 8} becomes 7 and 8, so slot 1 holds
  // 8 and the question says 2 messages.
  confirm_delete_forever_guarded(s, keys, 4);
  EXPECT_EQ(BULK_DELETE_KEYS, s->bulk_confirm);
  ASSERT_EQ(2, s->bulk.key_count);
  EXPECT_EQ(8u, s->bulk.keys[1]);
  EXPECT_STREQ("Permanently delete 2 messages? This cannot be undone.", s->bulk_confirm_text);
  // 300 keys are cut to 256 without an error. All of them are 9, so the count also shows that
  // repeated keys are not merged.
  std::vector<uint64_t> many(300, 9);
  confirm_delete_forever(s, many.data(), 300);
  EXPECT_EQ(APP_BULK_KEYS, s->bulk.key_count);
}

TEST(BulkConfirm, ConfirmingDeleteForeverTakesTheRowsOutOfView) {
  TestAppState state = trash_state(4, 3);
  AppState* s = state.get();
  // The selected row is key 502, one of the three picked. Once it is hidden the selection must go
  // back to -1, or it would point at a row that is out of view.
  s->selected_row = 1;
  picked_bulk_start(s, BULK_PICKED_TRASH);
  ASSERT_EQ(FOCUS_BULK_DIALOG, s->focus);
  confirm(s);
  EXPECT_EQ(1, s->bulk_request);
  EXPECT_EQ(1, s->bulk_busy);
  EXPECT_EQ(0, s->bulk_confirm);
  EXPECT_STREQ("", s->bulk_confirm_text);
  EXPECT_EQ(FOCUS_NONE, s->focus);
  EXPECT_EQ(0, s->picked_count);
  EXPECT_EQ(-1, s->selected_row);
  // The rows vanish at Confirm, before any result arrives; the unpicked fourth row stays at
  // position 3.
  for (int32_t position = 0; position < 3; position++) EXPECT_FALSE(mail_list_row_at(s, position, nullptr, nullptr));
  EXPECT_TRUE(mail_list_row_at(s, 3, nullptr, nullptr));
}

TEST(BulkConfirm, ConfirmingDeleteForeverDropsTheSearchHits) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  s->search_mode = 1;
  s->search_hit_count = 3;
  for (int32_t i = 0; i < 3; i++) s->search_hits[i] = scripted_message(800 + i, GUI_FOLDER_TRASH, 10 - i);
  s->search_hit_selected = 2;
  s->search_open_key = 802;
  const uint64_t keys[] = {801};
  confirm_delete_forever(s, keys, 1);
  confirm(s);
  // Key 801 leaves hits 800 and 802. The selection pointed at index 2 and has to become 1 to stay
  // on 802; since the open message did not change, it is not loaded again.
  ASSERT_EQ(2, s->search_hit_count);
  EXPECT_EQ(802u, s->search_hits[1].id);
  EXPECT_EQ(1, s->search_hit_selected);  // follows its hit
  EXPECT_EQ(0, s->message_load_pending);

  // The open hit itself: the selection and the open message go.
  const uint64_t open[] = {802};
  // Stands in for the result that would clear the flag; with it still set, the second Confirm
  // would be ignored.
  s->bulk_busy = 0;
  confirm_delete_forever(s, open, 1);
  confirm(s);
  EXPECT_EQ(1, s->search_hit_count);
  EXPECT_EQ(-1, s->search_hit_selected);
  EXPECT_EQ(0u, s->search_open_key);
}

TEST(BulkConfirm, EscapeAndCancelCloseWithoutARequest) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  menu_choice(s, BULK_RESTORE_TRASH, GUI_FOLDER_TRASH);
  // Moves the focus to the dialog's other control, to show that closing drops the focus from there
  // too and not just from where the dialog opened.
  ui_dest_switch(s, FOCUS_BULK_OTHER);
  confirm_close(s);
  EXPECT_EQ(0, s->bulk_confirm);
  EXPECT_STREQ("", s->bulk_confirm_text);
  EXPECT_EQ(FOCUS_NONE, s->focus);
  EXPECT_EQ(0, s->bulk_request);
  // With no question open, Confirm must not send the request that is still lying in the state from
  // the cancelled one.
  confirm(s);  // nothing pending
  EXPECT_EQ(0, s->bulk_request);

  // Closing leaves a field's focus alone.
  bulk_event(s, 1, 0, GUI_FOLDER_INBOX);
  ui_dest_switch(s, FOCUS_SEARCH);
  bulk_event(s, 0, 0, 0);
  EXPECT_EQ(0, s->bulk_menu);
  EXPECT_EQ(FOCUS_SEARCH, s->focus);
}

TEST(BulkConfirm, ASecondConfirmWhileTheFirstRunsDoesNothing) {
  TestAppState state = trash_state(3, 0);
  AppState* s = state.get();
  menu_choice(s, BULK_EMPTY_TRASH, GUI_FOLDER_TRASH);
  confirm(s);
  ASSERT_EQ(1, s->bulk_busy);
  s->bulk_request = 0;  // submitted
  // A delete-forever question opened while the first runs cannot be confirmed yet.
  const uint64_t keys[] = {502};
  // The plain call is used on purpose: it opens its question even during a running operation,
  // which leaves Confirm as the last guard.
  confirm_delete_forever(s, keys, 1);
  confirm(s);
  EXPECT_EQ(0, s->bulk_request);
  // The ignored Confirm leaves the question open, so it can be answered again once the first
  // operation ends. Row 502 stays visible: emptying the folder hid no rows at Confirm, and the
  // second question was not carried out.
  EXPECT_EQ(BULK_DELETE_KEYS, s->bulk_confirm);
  EXPECT_TRUE(mail_list_row_at(s, 1, nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// Results

TEST(BulkResult, TheToastAndReportFollowTheResult) {
  // A text from the core is shown as it came, for success and failure alike. When it is empty the
  // toast falls back on the status, and joining has its own success wording but shares the common
  // failure one.
  struct Case {
    int32_t operation;
    int32_t status;
    const char* text;
    const char* toast;
  } cases[] = {
      {BULK_FOLDER_READ, CORE_CODE_DONE, "Marked read 4 messages", "Marked read 4 messages"},
      {BULK_FOLDER_READ, CORE_CODE_DONE, "", "Done"},
      {BULK_FOLDER_READ, CORE_CODE_FAILED, "", "Bulk operation failed"},
      {BULK_FOLDER_READ, CORE_CODE_FAILED, "6 done, 3 failed", "6 done, 3 failed"},
      {BULK_SENDER_JOIN, CORE_CODE_DONE, "", "Joined into a draft"},
      {BULK_SENDER_JOIN, CORE_CODE_FAILED, "", "Bulk operation failed"},
  };
  for (const Case& c : cases) {
    TestAppState state = inbox_state();
    AppState* s = state.get();
    s->bulk_busy = 1;
    s->current_folder = GUI_FOLDER_ARCHIVE;
    s->current_page = 3;
    // Every folder gets a nonzero page count first, so that the zeros checked below can only come
    // from the result.
    for (int32_t folder = 0; folder < APP_FOLDERS; folder++) s->folder_pages[folder] = folder == 4 ? 3 : 1;
    s->notices_poll_active = 1;
    s->notices_poll_ms = 9000;
    bulk_result_apply(s, bulk_result(c.operation, c.status, c.text).get());
    EXPECT_STREQ(c.toast, s->toast) << c.text;
    EXPECT_EQ(3500, s->toast_ms);
    // The report keeps the raw text, so it stays empty in the cases where the toast shows a
    // fallback.
    EXPECT_STREQ(c.text, s->bulk_report);
    EXPECT_EQ(0, s->bulk_busy);
    // A bulk operation can change folders other than the one shown, and a failed one may have done
    // part of its work, as in 6 done, 3 failed. So all page counts are dropped and the shown page
    // is asked for again whatever the status.
    for (int32_t folder = 0; folder < APP_FOLDERS; folder++) EXPECT_EQ(0, s->folder_pages[folder]);
    EXPECT_EQ(1, s->page_request);
    EXPECT_EQ(GUI_FOLDER_ARCHIVE, s->page_request_folder);
    EXPECT_EQ(3, s->page_request_page);
    EXPECT_EQ(0, s->notices_poll_ms);
  }
}

TEST(BulkContacts, OneContactJobAtATime) {
  TestAppState state = inbox_state();
  AppState* s = state.get();
  std::strcpy(s->pane_notices[NOTICE_CONTACTS], "old");
  ContactRecord record{};
  record.serial_number = 42;
  contact_job_request(s, JOB_KIND_CONTACT_FAVOURITE, &record);
  EXPECT_EQ(1, s->contact_op_request);
  EXPECT_EQ(1, s->contact_busy);
  EXPECT_EQ(JOB_KIND_CONTACT_FAVOURITE, s->contact_op_kind);
  EXPECT_EQ(42u, s->contact_op.serial_number);
  EXPECT_STREQ("", s->pane_notices[NOTICE_CONTACTS]);
  // The caller's record changes after the first request, yet the pending job keeps 42: it works on
  // its own copy. The second request is dropped, not queued behind the first, so neither kind nor
  // record is replaced.
  record.serial_number = 43;
  contact_job_request(s, JOB_KIND_CONTACT_DELETE, &record);
  EXPECT_EQ(JOB_KIND_CONTACT_FAVOURITE, s->contact_op_kind);
  EXPECT_EQ(42u, s->contact_op.serial_number);
}

// ---------------------------------------------------------------------------
// End to end: UI events through the dispatcher, the bulk job through the job
// system on the scripted core, its result back through the ring.

class BulkFlow : public ScriptedJobLoop {
 protected:
  void SetUp() override {
    for (int32_t i = 0; i < 5; i++)
      core.folders[GUI_FOLDER_INBOX].push_back(scripted_message(101 + i, GUI_FOLDER_INBOX, 1000 - i, 1));
    for (int32_t i = 0; i < 3; i++)
      core.folders[GUI_FOLDER_TRASH].push_back(scripted_message(501 + i, GUI_FOLDER_TRASH, 900 - i));
    // Totals are counted from the lists just filled (Inbox 5, Trash 3, the others 0), so they stay
    // in step if the messages above change.
    for (int32_t folder = 0; folder < GUI_FOLDER_COUNT; folder++) {
      FolderCountRow counts{};
      counts.kind = folder;
      counts.total = static_cast<int32_t>(core.folders[folder].size());
      core.folder_rows.push_back(counts);
    }
    // The base setup comes last because the loop needs the folders already in the core: the first
    // flow test finds five Inbox rows before it runs a frame itself.
    ScriptedJobLoop::SetUp();
  }
  void row(int32_t kind, int32_t position) {
    UiEvent e{};
    e.kind = kind;
    e.args.row.position = position;
    ui_event_dispatch(s, &e);
  }
  // Packs one event argument: type in the low four bits, choice from bit 4, folder from bit 8. For
  // type 3, choice 11 and folder 15 that is 3 + 176 + 3840 = 4019. A choice above 15 would spill
  // into the folder.
  static int32_t bulk_element(int32_t type, int32_t choice, int32_t folder) {
    return type | choice << 4 | folder << 8;
  }
  // The core's lock is held while reading, because the job system uses the same core while the
  // test runs.
  size_t actions() {
    std::lock_guard<std::mutex> hold(core.lock);
    return core.actions.size();
  }
  size_t left(int32_t folder) {
    std::lock_guard<std::mutex> hold(core.lock);
    return core.folders[folder].size();
  }
};

TEST_F(BulkFlow, PickedRowsAreTrashedAndThePageReloads) {
  ASSERT_EQ(5, s->folders[GUI_FOLDER_INBOX].row_count);
  // There are no notices here, so positions 1 and 3 are keys 102 and 104; 101, 103 and 105 must
  // remain.
  row(UI_EVENT_ROW_PICK, 1);
  row(UI_EVENT_ROW_PICK, 3);
  click(UI_EVENT_PICKED_BULK, BULK_PICKED_TRASH);
  ASSERT_EQ(1, s->bulk_busy);
  settle();
  EXPECT_EQ(0, s->bulk_busy);
  EXPECT_STREQ("Moved 2 messages to Trash", s->toast);
  EXPECT_STREQ("Moved 2 messages to Trash", s->bulk_report);
  EXPECT_EQ(3u, left(GUI_FOLDER_INBOX));
  // The reloaded page holds the other three.
  ASSERT_EQ(3, s->folders[GUI_FOLDER_INBOX].row_count);
  EXPECT_EQ(101u, s->folders[GUI_FOLDER_INBOX].rows[0].id);
  EXPECT_EQ(103u, s->folders[GUI_FOLDER_INBOX].rows[1].id);
  EXPECT_EQ(105u, s->folders[GUI_FOLDER_INBOX].rows[2].id);
}

TEST_F(BulkFlow, EmptyTrashRunsOnceForTwoConfirms) {
  click(UI_EVENT_BULK, bulk_element(1, 0, GUI_FOLDER_TRASH));
  ASSERT_EQ(1, s->bulk_menu);
  click(UI_EVENT_BULK, bulk_element(3, BULK_EMPTY_TRASH, GUI_FOLDER_TRASH));
  ASSERT_EQ(BULK_EMPTY_TRASH, s->bulk_confirm);
  click(UI_EVENT_BULK, bulk_element(4, 0, 0));
  frame();  // the job is submitted
  const uint64_t keys[] = {501};
  // The first job has been submitted but its result not applied, so the flag is still set. The
  // question opens, and the Confirm after it must not create a second request.
  confirm_delete_forever(s, keys, 1);
  click(UI_EVENT_BULK, bulk_element(4, 0, 0));
  EXPECT_EQ(0, s->bulk_request);
  settle();
  EXPECT_EQ(0u, left(GUI_FOLDER_TRASH));
  // One action for each of the three Trash messages; a second run would have added to the count.
  EXPECT_EQ(3u, actions());
  EXPECT_STREQ("Deleted 3 messages", s->toast);
}

}  // namespace
