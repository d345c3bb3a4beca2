/*
 * Sends keys, clicks and typed text through the dispatcher and checks what they leave in AppState:
 * focus, open dialogs, highlights and requests. Tests that need the result of a job run frames and
 * then look at the scripted core, which counts calls and keeps what it was sent, so a request can
 * be told apart from an action that was carried out. Every test uses the same fixture, whose
 * clean-up also undoes the theme hook, a global outside AppState.
 */
#include "gui/keyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/bulk_actions.h"
#include "gui/compose.h"
#include "gui/job_loop_test_support.h"
#include "gui/scripted_core_test_support.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "updates/theme_catalog.h"

namespace {

constexpr int32_t kCtrl = UI_KEY_MOD_CTRL;
constexpr int32_t kShift = UI_KEY_MOD_SHIFT;

// Keys, clicks and typing through the dispatcher; jobs on the scripted core
// through the frame loop.
class Keyboard : public ScriptedJobLoop {
 protected:
  void TearDown() override {
    // The release comes before the base clean-up, because a test may leave send_message blocked
    // and its job could not finish otherwise.
    scripted_core_release(&core, "send_message");
    // The hook outlives a test, so without this reset later tests would see the test catalogue.
    keyboard_set_theme_view(nullptr);
    ScriptedJobLoop::TearDown();
  }

  // Code and modifiers travel as the first two click arguments, where keyboard_event_handle reads
  // them.
  void key(int32_t code, int32_t modifiers = 0) { click(UI_EVENT_KEY, code, modifiers); }
  // A caret click in field `focus`; `word` selects the word there.
  void caret_click(int32_t focus, int32_t position, int32_t word) {
    UiEvent e{};
    e.kind = UI_EVENT_FIELD;
    e.args.click = {focus, position, 0, word};
    ui_event_dispatch(s, &e);
  }
  // The body is typed last and keeps the focus, which the Tab tests take as their starting point.
  void compose_filled() {
    click(UI_EVENT_COMPOSE);
    type(FOCUS_COMPOSE_TO, "7@kilo");
    type(FOCUS_COMPOSE_SUBJECT, "Agenda");
    type(FOCUS_COMPOSE_BODY, "Bring the slides.");
  }
  std::vector<MessageActionRequest> actions() {
    // The list is copied under the core's lock, so the test can read it while jobs still run.
    std::lock_guard<std::mutex> hold(core.lock);
    return core.actions;
  }
};

// ---------------------------------------------------------------------------
// Compose

TEST_F(Keyboard, EscapeClosesTheFormatMenuThenComposeWithADraftOfItsContent) {
  compose_filled();
  click(UI_EVENT_BODY_FORMAT, 0);
  ASSERT_NE(0, s->body_format_menu);

  // The first Escape may close only the menu; the second one closes Compose.
  key(UI_KEY_ESCAPE);
  EXPECT_EQ(0, s->body_format_menu);
  EXPECT_EQ(1, s->compose_open);
  EXPECT_EQ(0, s->compose_busy);

  key(UI_KEY_ESCAPE);
  EXPECT_EQ(0, s->compose_open);
  ASSERT_EQ(1, s->compose_draft_saving);
  // The texts must still be in place when the draft save starts, although Compose is already
  // closed.
  EXPECT_STREQ("7@kilo", s->compose.to);
  EXPECT_STREQ("Agenda", s->compose.subject);
  EXPECT_STREQ("Bring the slides.", s->compose.body);
  settle();
  EXPECT_EQ(1, scripted_core_calls(&core, "draft_save"));
  EXPECT_EQ(0, scripted_core_calls(&core, "send_message"));
  EXPECT_EQ(0, s->compose_busy);
}

TEST_F(Keyboard, EscapeClosesAnEmptyComposeWithoutADraft) {
  click(UI_EVENT_COMPOSE);
  key(UI_KEY_ESCAPE);
  EXPECT_EQ(0, s->compose_open);
  settle();
  EXPECT_EQ(0, scripted_core_calls(&core, "draft_save"));
}

// Names of what is still open, in the order Escape closes them.
std::string open_overlays(const AppState* s) {
  std::string open;
  if (s->menu_open >= 0) open += "menu ";
  if (s->tx_wallet_list_open) open += "wallets ";
  if (s->profile_symbols_open) open += "symbols ";
  if (s->lists_open) open += "lists ";
  if (s->query_menu != 0) open += "query ";
  if (s->receipt_open) open += "receipt ";
  if (s->focus == FOCUS_SEARCH) open += "search";
  return open;
}

TEST_F(Keyboard, EscapeClosesOneOverlayAtATimeInOrder) {
  type(FOCUS_SEARCH, "x");
  // The flags are set directly, which allows a pile of overlays that clicks might not be able to
  // open together.
  s->menu_open = 1;
  s->tx_wallet_list_open = 1;
  s->profile_symbols_open = 1;
  s->lists_open = 1;
  s->query_menu = 2;
  s->receipt_open = 1;
  std::vector<std::string> seen;
  for (int i = 0; i < 7; i++) {
    key(UI_KEY_ESCAPE);
    seen.push_back(open_overlays(s));
  }
  EXPECT_EQ((std::vector<std::string>{"wallets symbols lists query receipt search", "symbols lists query receipt search",
                                      "lists query receipt search", "query receipt search", "receipt search", "search",
                                      ""}),
            seen);
}

TEST_F(Keyboard, TabInABusyComposeCyclesToSubjectBodyAndClose) {
  compose_filled();
  // Holding the send inside the core keeps compose_busy at 1 for as long as the Tab steps need.
  scripted_core_block(&core, "send_message");
  click(UI_EVENT_SEND);
  frame();
  ASSERT_TRUE(scripted_core_wait_entered(&core, "send_message", 1));
  ASSERT_EQ(1, s->compose_busy);

  using Step = std::pair<int32_t, int32_t>;  // focus, compose part
  std::vector<Step> forward;
  // Four parts are reachable while busy, so the fifth Tab shows the wrap back to To.
  for (int i = 0; i < 5; i++) {
    key(UI_KEY_TAB);
    forward.push_back({s->focus, s->compose_part});
  }
  EXPECT_EQ((std::vector<Step>{{FOCUS_COMPOSE_TO, COMPOSE_PART_TO},
                               {FOCUS_COMPOSE_SUBJECT, COMPOSE_PART_SUBJECT},
                               {FOCUS_COMPOSE_BODY, COMPOSE_PART_BODY},
                               {FOCUS_NONE, COMPOSE_PART_CLOSE},
                               {FOCUS_COMPOSE_TO, COMPOSE_PART_TO}}),
            forward);
  std::vector<Step> back;
  // Starting on To, the first step back must wrap to Close and jump over the blocked parts in
  // between.
  for (int i = 0; i < 4; i++) {
    key(UI_KEY_TAB, kShift);
    back.push_back({s->focus, s->compose_part});
  }
  EXPECT_EQ((std::vector<Step>{{FOCUS_NONE, COMPOSE_PART_CLOSE},
                               {FOCUS_COMPOSE_BODY, COMPOSE_PART_BODY},
                               {FOCUS_COMPOSE_SUBJECT, COMPOSE_PART_SUBJECT},
                               {FOCUS_COMPOSE_TO, COMPOSE_PART_TO}}),
            back);
}

TEST_F(Keyboard, TabInAnIdleComposeReachesEveryPart) {
  compose_filled();  // the body has the focus
  key(UI_KEY_TAB);
  EXPECT_EQ(FOCUS_NONE, s->focus);
  EXPECT_EQ(COMPOSE_PART_ATTACHMENTS, s->compose_part);
  // Two steps back from the attachments: the first returns to the body, the second reaches the
  // body-format button.
  key(UI_KEY_TAB, kShift);
  key(UI_KEY_TAB, kShift);
  EXPECT_EQ(FOCUS_NONE, s->focus);
  EXPECT_EQ(COMPOSE_PART_BODY_FORMAT, s->compose_part);
  key(UI_KEY_ENTER);  // opens the body-format menu
  EXPECT_NE(0, s->body_format_menu);
}

TEST_F(Keyboard, EnterInToMovesToSubjectAndEnterOnTheSendPartSends) {
  compose_filled();
  click(UI_EVENT_FOCUS, FOCUS_COMPOSE_TO);
  key(UI_KEY_ENTER);
  EXPECT_EQ(FOCUS_COMPOSE_SUBJECT, s->focus);
  EXPECT_EQ(0, s->send_request);
  EXPECT_EQ(0, s->compose_busy);
  // A frame is run so that a send wrongly requested by Enter would show up as a core call.
  frame();
  EXPECT_EQ(0, scripted_core_calls(&core, "send_message"));

  // Presses Tab once for each part between Subject and Send, which works because the part codes
  // are consecutive in Tab order.
  for (int part = COMPOSE_PART_SUBJECT; part < COMPOSE_PART_SEND; part++) key(UI_KEY_TAB);
  ASSERT_EQ(COMPOSE_PART_SEND, s->compose_part);
  ASSERT_EQ(FOCUS_NONE, s->focus);
  key(UI_KEY_ENTER);
  EXPECT_EQ(1, s->compose_busy);
  // Sending must not save a draft on the side.
  EXPECT_EQ(0, s->compose_draft_saving);
  frame();
  ASSERT_TRUE(scripted_core_wait_entered(&core, "send_message", 1));
  std::lock_guard<std::mutex> hold(core.lock);
  ASSERT_EQ(1u, core.sent.size());
  EXPECT_STREQ("7@kilo", core.sent[0].to);
  EXPECT_STREQ("Agenda", core.sent[0].subject);
}

TEST_F(Keyboard, BodyFormatMenuKeysCycleAndEnterChooses) {
  click(UI_EVENT_COMPOSE);
  click(UI_EVENT_BODY_FORMAT, 0);
  ASSERT_EQ(1, s->body_format_menu);
  // Up from the first format wraps to the third, and Tab from there wraps back to the first.
  key(UI_KEY_UP);
  EXPECT_EQ(3, s->body_format_menu);
  key(UI_KEY_TAB);
  EXPECT_EQ(1, s->body_format_menu);
  key(UI_KEY_DOWN);
  EXPECT_EQ(2, s->body_format_menu);
  key(UI_KEY_ENTER);
  EXPECT_EQ(0, s->body_format_menu);
  EXPECT_EQ(2, s->compose_styles.body_format);
  EXPECT_EQ(1, s->compose_open);
}

// ---------------------------------------------------------------------------
// The message list

TEST_F(Keyboard, DeleteWithNoFieldFocusedInTrashAsksToDeleteForever) {
  core.folders[GUI_FOLDER_TRASH] = {scripted_message(501, GUI_FOLDER_TRASH, 900)};
  click(UI_EVENT_FOLDER, GUI_FOLDER_TRASH);
  settle();
  ASSERT_EQ(1, s->folders[GUI_FOLDER_TRASH].row_count);
  // With a field focused, Delete would edit that field and never reach the list.
  ASSERT_EQ(FOCUS_NONE, s->focus);

  key(UI_KEY_DELETE);
  EXPECT_EQ(BULK_DELETE_KEYS, s->bulk_confirm);
  ASSERT_EQ(1, s->bulk.key_count);
  EXPECT_EQ(501u, s->bulk.keys[0]);
  // The confirmation opens on Cancel: Enter alone never deletes.
  EXPECT_EQ(FOCUS_BULK_DIALOG, s->focus);
  key(UI_KEY_ENTER);
  EXPECT_EQ(0, s->bulk_confirm);
  settle();
  // Both the call count and the folder are checked, so the message is shown to be still there
  // after Cancel.
  EXPECT_EQ(0, scripted_core_calls(&core, "message_action"));
  EXPECT_EQ(1u, core.folders[GUI_FOLDER_TRASH].size());
}

TEST_F(Keyboard, DeleteWithSearchResultsInTrashMovesTheHitToTrash) {
  MessageRow hit = scripted_message(11, GUI_FOLDER_INBOX, 950);
  str_copy_bounded(hit.subject, sizeof hit.subject, "budget");
  core.folders[GUI_FOLDER_INBOX] = {hit};
  // The search is started from Trash and current_folder stays there, although the hit lies in the
  // inbox. A choice made by folder alone would ask to delete the hit for good.
  click(UI_EVENT_FOLDER, GUI_FOLDER_TRASH);
  settle();
  text_field_set_text(&s->search_field, "budget");
  click(UI_EVENT_FOCUS, FOCUS_SEARCH);
  key(UI_KEY_ENTER);
  // Takes the focus out of the search field, or Delete would edit the search text.
  click(UI_EVENT_FOCUS, FOCUS_NONE);
  settle();
  ASSERT_EQ(1, s->search_mode);
  ASSERT_EQ(1, s->search_hit_count);
  ASSERT_EQ(GUI_FOLDER_TRASH, s->current_folder);

  key(UI_KEY_DELETE);
  EXPECT_EQ(0, s->bulk_confirm);
  settle();
  const std::vector<MessageActionRequest> sent = actions();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(MESSAGE_ACTION_TRASH, sent[0].action);
  EXPECT_EQ(11u, sent[0].message_id);
}

TEST_F(Keyboard, DeleteInAFocusedFieldEditsTheField) {
  core.folders[GUI_FOLDER_TRASH] = {scripted_message(501, GUI_FOLDER_TRASH, 900)};
  click(UI_EVENT_FOLDER, GUI_FOLDER_TRASH);
  settle();
  type(FOCUS_SEARCH, "ab");
  // From the start of "ab", Delete removes the "a" and leaves "b". The unchanged bulk_confirm
  // shows that the key did not also reach the list.
  key(UI_KEY_HOME);
  key(UI_KEY_DELETE);
  EXPECT_STREQ("b", s->search_text);
  EXPECT_EQ(0, s->bulk_confirm);
}

TEST_F(Keyboard, SendingPaneDownStopsAtTheLastTracker) {
  send_tracker_restore(s, "task-a");
  send_tracker_restore(s, "task-b");
  ASSERT_EQ(2, s->tracker_count);
  click(UI_EVENT_FOLDER, 6);
  ASSERT_EQ(1, s->sending_pane_shown);
  s->sending_pane_row = 0;
  std::vector<int32_t> rows;
  // With two rows the steps are 0 to 1, held at 1, back to 0, held at 0.
  for (int32_t code : {UI_KEY_DOWN, UI_KEY_DOWN, UI_KEY_UP, UI_KEY_UP}) {
    key(code);
    rows.push_back(s->sending_pane_row);
  }
  EXPECT_EQ((std::vector<int32_t>{1, 1, 0, 0}), rows);

  key(UI_KEY_DELETE);
  ASSERT_EQ(1, s->stop_dialog_open);
  EXPECT_STREQ("task-a", s->stop_dialog_task_id);
  key(UI_KEY_DOWN);  // the dialog takes every key
  EXPECT_EQ(0, s->sending_pane_row);
  key(UI_KEY_ESCAPE);
  EXPECT_EQ(0, s->stop_dialog_open);
}

// ---------------------------------------------------------------------------
// Fields

TEST_F(Keyboard, CopyAndCutLeaveTheCopyBufferAloneInThePasswordFields) {
  struct Case {
    int32_t focus;
    bool copies;
  };
  // The third field is the counter-case: it takes the same keys and does copy, so the two refusals
  // come from the password rule and not from a broken shortcut.
  for (const Case& c : {Case{FOCUS_PASSWORD, false}, Case{FOCUS_PASSWORD_CONFIRM, false}, Case{FOCUS_SETUP_KEY, true}}) {
    SCOPED_TRACE(c.focus);
    // A known earlier text shows whether a refused copy left the buffer untouched.
    str_copy_bounded(s->copy_buffer, sizeof s->copy_buffer, "earlier");
    s->copy_buffer_request = 0;
    type(c.focus, "hunter22");
    TextField* field = text_field_by_code(s, c.focus);
    ASSERT_NE(nullptr, field);
    key(UI_KEY_A, kCtrl);
    key(UI_KEY_C, kCtrl);
    EXPECT_STREQ(c.copies ? "hunter22" : "earlier", s->copy_buffer);
    EXPECT_EQ(c.copies ? 1 : 0, s->copy_buffer_request);
    key(UI_KEY_X, kCtrl);
    // A refused cut must leave the field's text in place, not only the copy buffer.
    EXPECT_STREQ(c.copies ? "" : "hunter22", field->buffer);
    EXPECT_STREQ(c.copies ? "hunter22" : "earlier", s->copy_buffer);
    text_field_clear(field);
  }
}

TEST_F(Keyboard, CtrlFFocusesTheSearchUnlessTheContactFormIsOpen) {
  // Starts in the wallet pane, so the shortcut has to change the pane as well as the focus.
  click(UI_EVENT_DEST, 2);
  key(UI_KEY_F, kCtrl);
  EXPECT_EQ(0, s->dest_pane);
  EXPECT_EQ(FOCUS_SEARCH, s->focus);

  click(UI_EVENT_DEST, 1);
  key(UI_KEY_F, kCtrl);
  EXPECT_EQ(FOCUS_CONTACT_SEARCH, s->focus);

  click(UI_EVENT_CONTACT_ADD);
  ASSERT_EQ(1, s->contact_form);
  // Opening the form may itself set a focus, so the test compares with whatever it was.
  const int32_t focus = s->focus;
  key(UI_KEY_F, kCtrl);
  EXPECT_EQ(focus, s->focus);
  EXPECT_EQ(1, s->dest_pane);
  EXPECT_EQ(1, s->contact_form);
}

TEST_F(Keyboard, TabWalksTheFieldTables) {
  struct Case {
    int32_t from;
    int32_t modifiers;
    int32_t prefilled;
    int32_t to;
  };
  // Each row gives the starting field, the modifiers, the prefilled flag and the expected focus.
  // Where start and target are equal, there is no neighbour and Tab must leave the focus alone.
  const Case cases[] = {
      {FOCUS_CONTACT_LAST, 0, 0, FOCUS_CONTACT_ADDRESS},
      {FOCUS_CONTACT_LAST, 0, 1, FOCUS_CONTACT_NOTE},
      {FOCUS_CONTACT_NOTE, kShift, 1, FOCUS_CONTACT_LAST},
      {FOCUS_CONTACT_NOTE, kShift, 0, FOCUS_CONTACT_ADDRESS},
      {FOCUS_CONTACT_NOTE, 0, 0, FOCUS_CONTACT_FIRST},
      {FOCUS_PROFILE_FEE, 0, 0, FOCUS_PROFILE_FIRST},
      {FOCUS_PROFILE_FIRST, kShift, 0, FOCUS_PROFILE_FEE},
      {FOCUS_SERVER_ADD_PORT, 0, 0, FOCUS_SERVER_ADD_ADDRESS},
      {FOCUS_SERVER_SPARE_A, 0, 0, FOCUS_SERVER_PUBLIC_ADDRESS},
      {FOCUS_SERVER_SPARE_B, 0, 0, FOCUS_SERVER_PORT},
      {FOCUS_SERVER_PUBLIC_ADDRESS, 0, 0, FOCUS_SERVER_PORT},
      {FOCUS_SERVER_PORT, kShift, 0, FOCUS_SERVER_PUBLIC_ADDRESS},
      {FOCUS_PASSWORD_CONFIRM, 0, 0, FOCUS_PASSWORD},
      // Without plaintext coin files no confirmation is offered: Tab stays.
      {FOCUS_PASSWORD, 0, 0, FOCUS_PASSWORD},
      {FOCUS_WALLET_AMOUNT, 0, 0, FOCUS_WALLET_AMOUNT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " mods " << c.modifiers << " prefilled " << c.prefilled);
    s->contact_prefilled = c.prefilled;
    click(UI_EVENT_FOCUS, c.from);
    key(UI_KEY_TAB, c.modifiers);
    EXPECT_EQ(c.to, s->focus);
  }
}

TEST_F(Keyboard, EnterWalksTheContactFormAndSavesFromTheNote) {
  click(UI_EVENT_DEST, 1);
  click(UI_EVENT_CONTACT_ADD);
  type(FOCUS_CONTACT_FIRST, "Ada");
  key(UI_KEY_ENTER);
  EXPECT_EQ(FOCUS_CONTACT_LAST, s->focus);
  key(UI_KEY_ENTER);
  EXPECT_EQ(FOCUS_CONTACT_ADDRESS, s->focus);
  type(FOCUS_CONTACT_ADDRESS, "7@kilo");
  key(UI_KEY_ENTER);
  EXPECT_EQ(FOCUS_CONTACT_NOTE, s->focus);
  key(UI_KEY_ENTER);
  // No frame is run, so this checks the request and its content, not the saving itself.
  EXPECT_EQ(1, s->contact_op_request);
  EXPECT_STREQ("Ada", s->contact_op.first_name);
}

TEST_F(Keyboard, CaretClickMovesTheFocusAndSelectsAWord) {
  type(FOCUS_SEARCH, "alpha beta");
  click(UI_EVENT_FOCUS, FOCUS_NONE);
  caret_click(FOCUS_SEARCH, 7, 1);
  EXPECT_EQ(FOCUS_SEARCH, s->focus);
  // In "alpha beta" the second word covers offsets 6 to 10 and the click at 7 falls inside it.
  // Minimum and maximum are used because the caret may be at either end.
  EXPECT_EQ(6, std::min(s->search_field.caret, s->search_field.anchor));
  EXPECT_EQ(10, std::max(s->search_field.caret, s->search_field.anchor));
  caret_click(FOCUS_SEARCH, 2, 0);
  EXPECT_EQ(2, s->search_field.caret);
  // A single click also moves the anchor, which ends the earlier word selection.
  EXPECT_EQ(2, s->search_field.anchor);
}

TEST_F(Keyboard, DocumentSelectionTakesCtrlCOnlyWithARange) {
  click(UI_EVENT_DOC_SELECTION, 4, 4, 0);
  EXPECT_EQ(FOCUS_DOCUMENT_VIEW, s->focus);
  key(UI_KEY_C, kCtrl);
  EXPECT_EQ(0, s->doc_copy_request);
  // The first argument is 0 here on purpose: while extending it must be ignored, and the start
  // stays 4.
  click(UI_EVENT_DOC_SELECTION, 0, 9, 1);  // extending keeps the start
  EXPECT_EQ(4, s->doc_selection_start);
  EXPECT_EQ(9, s->doc_selection_end);
  key(UI_KEY_C, kCtrl);
  EXPECT_EQ(1, s->doc_copy_request);
  EXPECT_EQ(0, s->doc_copy_plain);
  key(UI_KEY_A, kCtrl);
  EXPECT_EQ(1, s->doc_select_all);
}

// ---------------------------------------------------------------------------
// Dialogs

TEST_F(Keyboard, BulkConfirmationTabMovesToConfirmAndEnterConfirms) {
  core.folders[GUI_FOLDER_TRASH] = {scripted_message(501, GUI_FOLDER_TRASH, 900)};
  click(UI_EVENT_FOLDER, GUI_FOLDER_TRASH);
  settle();
  key(UI_KEY_DELETE);
  ASSERT_EQ(FOCUS_BULK_DIALOG, s->focus);
  // Shift+Tab is tried as well, since both directions switch between the same two buttons.
  key(UI_KEY_TAB);
  EXPECT_EQ(FOCUS_BULK_OTHER, s->focus);
  key(UI_KEY_TAB, kShift);
  EXPECT_EQ(FOCUS_BULK_DIALOG, s->focus);
  key(UI_KEY_TAB);
  key(UI_KEY_ENTER);
  // The busy flag shows that Enter on Confirm started the work; the folder is empty only after the
  // job has run.
  EXPECT_EQ(1, s->bulk_busy);
  settle();
  EXPECT_EQ(0, s->bulk_busy);
  EXPECT_TRUE(core.folders[GUI_FOLDER_TRASH].empty());
}

// A catalogue of three themes, one of them built in; fonts offered.
ThemeCatalog test_catalogue;
// Hands out a pointer to a file-level catalogue, which therefore stays valid after the hook
// returns.
void theme_view(KeyboardThemeView* view) {
  view->catalogue = &test_catalogue;
  view->uninstall_pending = 0;
  view->fonts_offered = 1;
}

TEST_F(Keyboard, ThemeHighlightWrapsAndEscapeOnlyClearsIt) {
  // The catalogue is shared by the whole file, so it is reset before being filled.
  test_catalogue = ThemeCatalog{};
  str_copy_bounded(test_catalogue.themes[0].id, sizeof test_catalogue.themes[0].id, "harbour");
  str_copy_bounded(test_catalogue.themes[1].id, sizeof test_catalogue.themes[1].id, "dark");
  str_copy_bounded(test_catalogue.themes[2].id, sizeof test_catalogue.themes[2].id, "meadow");
  test_catalogue.theme_count = 3;
  keyboard_set_theme_view(theme_view);
  click(UI_EVENT_THEME, -1);  // the themes section
  ASSERT_EQ(6, s->dest_pane);

  std::vector<int32_t> seen;
  for (int i = 0; i < 4; i++) {
    key(UI_KEY_TAB);
    seen.push_back(s->theme_highlight);
  }
  const int32_t install_first = THEME_COMMAND_INSTALL;
  const int32_t install_third = THEME_COMMAND_INSTALL + 2;
  // Index 1 gets no button, so the codes go 199, 201, 599 and wrap to 199.
  EXPECT_EQ((std::vector<int32_t>{install_first, install_third, THEME_COMMAND_FONTS, install_first}), seen);
  key(UI_KEY_TAB, kShift);
  EXPECT_EQ(THEME_COMMAND_FONTS, s->theme_highlight);

  const int32_t dest = s->dest_pane;
  const int32_t section = s->settings_section;
  key(UI_KEY_ESCAPE);
  EXPECT_EQ(0, s->theme_highlight);
  // With no uninstall pending, Escape must post no command.
  EXPECT_EQ(0, s->theme_command);
  EXPECT_EQ(dest, s->dest_pane);
  EXPECT_EQ(section, s->settings_section);

  // Nothing is highlighted at this point, so Shift+Tab starts from the last button.
  key(UI_KEY_TAB, kShift);
  EXPECT_EQ(THEME_COMMAND_FONTS, s->theme_highlight);
  key(UI_KEY_ENTER);
  EXPECT_EQ(THEME_COMMAND_FONTS, s->theme_command);
}

}  // namespace
