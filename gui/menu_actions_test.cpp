/*
 * Checks what menu codes, title-bar commands and typed or pasted text leave behind in an AppState.
 * Some tests call menu_action directly, while others build a UiEvent and send it through the
 * dispatcher, so the route from event to action is tested with it. Work that belongs elsewhere
 * shows up only as a request field set to 1, and that is what the assertions read. Most tests run
 * a table of cases against one state, so each turn either takes a new state or resets the fields
 * it is about to check.
 */
#include "gui/menu_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/lookup_tables.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/ui_handlers.h"

namespace {

// `state` owns the object and `s` is the plain pointer the tests use. A test that replaces `state`
// must take `s` from it again at once, or `s` keeps pointing at the object that was replaced.
class MenuActions : public AppStateTest {
 protected:
  void SetUp() override {
    AppStateTest::SetUp();
    // A fatal failure here leaves SetUp before the next line uses the pointer, and GoogleTest then
    // skips the test body.
    ASSERT_NE(nullptr, s);
    s->running = 1;
  }
  void event(int32_t kind, int32_t first = 0) { test_click(s, kind, first); }
  void type(const char* text) { test_type(s, text); }
  // Builds the paste event by hand. The bytes go in without their terminator, so `length` carries
  // the size, and the text must fit the event's own buffer; the longest paste in these tests is
  // 100 characters.
  void paste(const char* text) {
    auto e = std::make_unique<UiEvent>();
    e->kind = UI_EVENT_PASTE;
    e->args.paste.length = static_cast<int32_t>(std::strlen(text));
    std::memcpy(e->args.paste.text, text, std::strlen(text));
    ui_event_dispatch(s, e.get());
  }
};

TEST_F(MenuActions, CodesWithoutAnActionSayNotAvailable) {
  for (int32_t code : {13, 14, 34, 45, 57, 0, 73, -1}) {
    SCOPED_TRACE(code);
    // Toast, duration and destination are reset for each code, so a value left by the code before
    // cannot satisfy the checks below. Destination 0 must still be 0 afterwards, which shows that
    // the refused code did not navigate.
    s->toast[0] = '\0';
    s->toast_ms = 0;
    s->dest_pane = 0;
    menu_action(s, code);
    EXPECT_STREQ("Not available yet", s->toast);
    EXPECT_EQ(2500, s->toast_ms);
    EXPECT_EQ(0, s->dest_pane);
  }
}

// What a menu code leaves behind: destination, section, wallet tab and
// method, focus and the request or dialog it raised.
TEST_F(MenuActions, NavigationCodes) {
  // A null `also` means that destination and focus are the whole expectation. The focus column is
  // ignored for rows with destination 0.
  struct Case {
    int32_t code;
    int32_t dest;
    int32_t focus;
    std::function<bool(const AppState*)> also;
  } cases[] = {
      {1, 2, 0, [](const AppState* a) { return a->wallet_tab == 4; }},
      {3, 3, 0, nullptr},
      {4, 2, 0, [](const AppState* a) { return a->wallet_tab == 1 && a->wallet_add_method == 1; }},
      {5, 2, 0, [](const AppState* a) { return a->wallet_tab == 1 && a->wallet_add_method == 0; }},
      {6, 2, 0, [](const AppState* a) { return a->wallet_tab == 1 && a->wallet_add_method == 2; }},
      {7, 2, 0,
       [](const AppState* a) { return a->wallet_tab == 1 && a->wallet_add_method == 3 && a->legacy_scan_request == 1; }},
      {8, 2, 0, [](const AppState* a) { return a->wallet_tab == 2 && a->wallet_withdraw_method == 1; }},
      {9, 2, 0, [](const AppState* a) { return a->wallet_tab == 2 && a->wallet_withdraw_method == 0; }},
      {17, 0, 0, [](const AppState* a) { return a->paste_request == 1; }},
      {26, 4, FOCUS_PROFILE_FEE, nullptr},
      {27, 4, 0, nullptr},
      {65, 4, 0, nullptr},
      {28, 4, FOCUS_LIST_ALLOW,
       [](const AppState* a) { return a->lists_open == 1 && a->list_chosen == 0 && a->lists_get_request == 1; }},
      {29, 4, FOCUS_LIST_BLOCK, [](const AppState* a) { return a->lists_open == 1 && a->list_chosen == 1; }},
      {30, 4, 0, [](const AppState* a) { return a->profile_symbols_open == 1 && a->profile_symbol_side == 0; }},
      {31, 4, FOCUS_PROFILE_FIRST, nullptr},
      {32, 4, FOCUS_PROFILE_DESCRIPTION, nullptr},
      {33, 1, FOCUS_CONTACT_SEARCH, [](const AppState* a) { return a->dir_mode == 1; }},
      {35, 6, 0, [](const AppState* a) { return a->settings_section == 7; }},
      {43, 6, FOCUS_TITLEBAR_HEX, [](const AppState* a) { return a->settings_section == 0; }},
      {49, 0, 0, [](const AppState* a) { return a->fullscreen_toggle_request == 1; }},
      {50, 6, 0, [](const AppState* a) { return a->settings_section == 1; }},
      {59, 6, 0, [](const AppState* a) { return a->settings_section == 5; }},
      {60, 5, 0, nullptr},
      {62, 6, 0,
       [](const AppState* a) {
         // The loop starts the countdown at 5000, so finding -2 here shows that the action itself
         // took the waiting check off the clock as well as asking for a new one.
         return a->settings_section == 2 && a->update_countdown_ms == -2 && a->update_check_request == 1;
       }},
      {64, 6, 0, [](const AppState* a) { return a->settings_section == 3; }},  // unchanged
      {66, 2, 0, [](const AppState* a) { return a->wallet_tab == 0; }},
      {67, 2, 0, [](const AppState* a) { return a->wallet_tab == 3; }},
      {68, 5, FOCUS_HELP_TEXT, nullptr},
      {69, 7, 0, nullptr},
      {70, 6, 0, [](const AppState* a) { return a->settings_section == 6; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    state = test_app_state();
    s = state.get();
    // Starting values chosen to expose an action that does nothing: no case expects wallet tab 9,
    // and section 3 is expected only by code 64, which must leave the section alone.
    s->settings_section = 3;
    s->wallet_tab = 9;
    s->update_countdown_ms = 5000;  // the start-up check is still to come
    // Focus starts on the search field, so a case that expects focus 0 shows that the action moved
    // it away.
    ui_dest_switch(s, FOCUS_SEARCH);
    menu_action(s, c.code);
    EXPECT_EQ(c.dest, s->dest_pane);
    // With destination 0 this compares 0 with 0, which leaves focus unchecked for codes 17 and 49.
    EXPECT_EQ(c.focus, c.dest == 0 ? 0 : s->focus);
    if (c.also) {
      EXPECT_TRUE(c.also(s));
    }
    EXPECT_STRNE("Not available yet", s->toast);
  }
}

TEST_F(MenuActions, BuyingCoinsPointsAtTheAddFundsTab) {
  menu_action(s, 10);
  EXPECT_EQ(2, s->dest_pane);
  EXPECT_EQ(1, s->wallet_tab);
  EXPECT_STREQ("Coins are bought at the pay page; its link is on this tab.", s->toast);
  EXPECT_EQ(4000, s->toast_ms);
}

TEST_F(MenuActions, CoinEncryptionOpensForEveryClass) {
  for (int32_t value : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(value);
    // Each turn leaves security_mode at 1, so it goes back to 0 here; otherwise only the first
    // class would really be tested.
    s->security_mode = 0;
    s->identity_class_code = value;
    s->toast[0] = '\0';
    menu_action(s, 11);
    EXPECT_STREQ("", s->toast);
    EXPECT_EQ(1, s->security_mode);
  }
}

TEST_F(MenuActions, SendLogsFromTheMenuAsksOnlyForAReadyForm) {
  // Three files with real text raise the question. A fourth file, or text of only a space and a
  // line break, raises none and puts the cursor in the help text instead.
  struct Case {
    const char* text;
    int32_t files;
    int32_t confirm;
    int32_t focus;
  } cases[] = {
      {"It freezes", 3, 1, FOCUS_NONE},
      {"It freezes", 4, 0, FOCUS_HELP_TEXT},
      {" \n", 0, 0, FOCUS_HELP_TEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files);
    text_field_set_text(&s->help_text_field, c.text);
    s->help_file_count = c.files;
    s->send_logs_confirm = 0;
    menu_action(s, 61);
    EXPECT_EQ(5, s->dest_pane);
    EXPECT_EQ(c.confirm, s->send_logs_confirm);
    EXPECT_EQ(c.focus, s->focus);
  }
}

#ifdef OMBRIX_FAILPOINTS
// record_event has no parameter for a test's own vector, so the vector is reached through this
// pointer. While it is null, events are dropped.
std::vector<UiEvent>* g_seen = nullptr;
// Stores a copy of the event, so it can still be examined after menu_action has returned.
void record_event(AppState*, const UiEvent* event) {
  if (g_seen) g_seen->push_back(*event);
}

// Codes that act by a synthetic event hand the dispatcher exactly the event a
// click or key would have made.
TEST_F(MenuActions, SyntheticEvents) {
  struct Case {
    int32_t code;
    int32_t kind;
    int32_t first;
    int32_t second;
  } cases[] = {
      {15, UI_EVENT_KEY, UI_KEY_X, UI_KEY_MOD_CTRL},
      {16, UI_EVENT_KEY, UI_KEY_C, UI_KEY_MOD_CTRL},
      {19, UI_EVENT_KEY, UI_KEY_A, UI_KEY_MOD_CTRL},
      {18, UI_EVENT_KEY, UI_KEY_DELETE, 0},
      {20, UI_EVENT_COMPOSE, 0, 0},
      {36, UI_EVENT_THEME, 0, 0},
      {42, UI_EVENT_THEME, 6, 0},
      {44, UI_EVENT_TITLEBAR, -1, 0},
      {46, UI_EVENT_DOC_ZOOM, 1, 0},
      {47, UI_EVENT_DOC_ZOOM, -1, 0},
      {48, UI_EVENT_DOC_ZOOM, 0, 0},
      {51, UI_EVENT_SOUND_CHOICE, 0, 0},
      {56, UI_EVENT_SOUND_CHOICE, 5, 0},
      {58, UI_EVENT_SOUND_TEST, 0, 0},
      {72, UI_EVENT_REFRESH, 0, 0},
  };
  std::vector<UiEvent> seen;
  g_seen = &seen;
  ui_handlers_set_stand_in(record_event);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Emptied for each code, so the size check below proves that one code produced exactly one
    // event.
    seen.clear();
    s->current_folder = GUI_FOLDER_ARCHIVE;
    menu_action(s, c.code);
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.kind, seen[0].kind);
    // The key events are read through args.click as well: first holds the key and second the
    // modifier, as in the table.
    EXPECT_EQ(c.first, seen[0].args.click.first);
    EXPECT_EQ(c.second, seen[0].args.click.second);
  }
  // Both are global and outlast the test. Left in place, a later test's events would be recorded
  // into a vector that no longer exists.
  ui_handlers_set_stand_in(nullptr);
  g_seen = nullptr;
}
#endif

// The Mailbox menu's folder operations open the bulk question for their
// folder (the current one for "mark read").
TEST_F(MenuActions, FolderOperationsAskAboutTheirFolder) {
  struct Case {
    int32_t code;
    int32_t operation;
    int32_t folder;
  } cases[] = {
      {21, BULK_EMPTY_TRASH, GUI_FOLDER_TRASH},     {22, BULK_FOLDER_TO_TRASH, GUI_FOLDER_DRAFTS},
      {23, BULK_FOLDER_TO_TRASH, GUI_FOLDER_INBOX}, {24, BULK_FOLDER_READ, GUI_FOLDER_ARCHIVE},
      {25, BULK_RESTORE_TRASH, GUI_FOLDER_TRASH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    state = test_app_state();
    s = state.get();
    // Archive is not the fixed folder of any other case, so only code 24, which follows the
    // current folder, can end up with it. The other codes must ignore it.
    s->current_folder = GUI_FOLDER_ARCHIVE;
    menu_action(s, c.code);
    // The operation is kept twice, as the open question and inside the bulk request, and the two
    // must agree.
    EXPECT_EQ(c.operation, s->bulk_confirm);
    EXPECT_EQ(c.operation, s->bulk.operation);
    EXPECT_EQ(c.folder, s->bulk.folder);
    EXPECT_STRNE("", s->bulk_confirm_text);
  }
}

// F5 arrives as menu item 72 (UI event 69), the code of the Mailbox menu's
// "Check for New Mail".
TEST_F(MenuActions, F5RefreshesLikeCheckForNewMail) {
  // Ties the test to the real menu table: if the item moves or gets another code, the test stops
  // here instead of exercising something else.
  ASSERT_STREQ("Check for New Mail", menu_bar_item_label(2, 0));
  ASSERT_EQ(72, menu_bar_item_action(2, 0));
  s->list_refresh_pending = 0;
  // Starts with a menu open, so the -1 expected below shows that the event also closes it.
  s->menu_open = 2;
  UiEvent e{};
  e.kind = UI_EVENT_MENU;
  e.args.click.first = -1;
  e.args.click.second = 72;
  ui_event_dispatch(s, &e);
  EXPECT_EQ(1, s->list_refresh_pending);
  EXPECT_EQ(1, s->refresh_clicked);
  EXPECT_EQ(-1, s->menu_open);
  EXPECT_STREQ("Refreshing...", s->toast);
}

// Walks the menu table itself, so an item added there without an action of its own fails here. It
// also means that no menu item may carry one of the codes from
// CodesWithoutAnActionSayNotAvailable.
TEST_F(MenuActions, EveryMenuBarItemActs) {
  for (int32_t m = 0; m < menu_bar_count(); m++) {
    for (int32_t i = 0; i < menu_bar_item_count(m); i++) {
      SCOPED_TRACE(menu_bar_item_label(m, i));
      // A new state for every item, because an action can leave a toast or an open question that
      // would affect the next one.
      state = test_app_state();
      s = state.get();
      s->running = 1;
      menu_action(s, menu_bar_item_action(m, i));
      EXPECT_STRNE("Not available yet", s->toast);
    }
  }
}

TEST_F(MenuActions, TypedColourShowsInCapitalsAndAppliesAtItsSeventhCharacter) {
  menu_action(s, 43);
  ASSERT_EQ(FOCUS_TITLEBAR_HEX, s->focus);
  const char* typed = "#2f4f4f";
  for (int32_t i = 0; typed[i] != '\0'; i++) {
    SCOPED_TRACE(i);
    // Cleared before every character, so the request found after the loop can only come from the
    // last one.
    s->titlebar_apply_request = 0;
    char one[2] = {typed[i], '\0'};
    type(one);
    // Indexes 0 to 5 are the '#' and the first five digits. The colour is complete only at index
    // 6, the seventh character, so until then neither the colour nor the request may change.
    if (i < 6) {
      EXPECT_STREQ("", s->titlebar_colour);
      EXPECT_EQ(0, s->titlebar_apply_request);
    }
  }
  EXPECT_STREQ("#2F4F4F", s->titlebar_hex);
  EXPECT_STREQ("#2F4F4F", s->titlebar_colour);
  EXPECT_EQ(1, s->titlebar_apply_request);

  // Pasted text takes the same road.
  text_field_set_text(&s->titlebar_field, "");
  s->titlebar_apply_request = 0;
  // The colour differs from the #2F4F4F applied above, which matters because a field equal to the
  // current colour is not applied again.
  paste("#a0b1c2");
  EXPECT_STREQ("#A0B1C2", s->titlebar_hex);
  EXPECT_STREQ("#A0B1C2", s->titlebar_colour);
  EXPECT_EQ(1, s->titlebar_apply_request);
}

// Uses the same text as the typed-colour test, so only the focused field differs: no capitals, and
// no title-bar colour.
TEST_F(MenuActions, OtherFieldsTakeTypedTextUnchanged) {
  event(UI_EVENT_FOCUS, FOCUS_SEARCH);
  type("#2f4f4f");
  EXPECT_STREQ("#2f4f4f", s->search_text);
  EXPECT_STREQ("", s->titlebar_colour);
}

TEST_F(MenuActions, LongPasteIntoTheColourFieldKeepsWhatFits) {
  menu_action(s, 43);
  std::string text(100, 'a');
  paste(text.c_str());
  // Of the 100 letters, 15 stay, already in capitals. Without a '#' they are no colour, so none is
  // applied.
  EXPECT_EQ(std::string(15, 'A'), s->titlebar_hex);
  EXPECT_STREQ("", s->titlebar_colour);
}

// A field that stops taking text says so and names its limit: typing past
// the subject's 127 characters, pasting past the body's 16,383, a paste cut
// short; text that fits says nothing.
TEST_F(MenuActions, AFullFieldSaysItsLimit) {
  // The letters used take one byte each, so characters and bytes agree here; an accented letter
  // takes more bytes, hence "fewer with accents" in the toasts.
  const struct Case {
    const char* name;
    int32_t focus;
    size_t before;  // characters already in the field
    bool pasted;
    size_t added;
    const char* toast;  // null: none
  } cases[] = {
      {"subject typed past its end", FOCUS_COMPOSE_SUBJECT, 127, false, 1,
       "The subject holds at most 127 characters (fewer with accents); the rest was not added."},
      {"subject paste cut short", FOCUS_COMPOSE_SUBJECT, 100, true, 40,
       "The subject holds at most 127 characters (fewer with accents); the rest was not added."},
      {"body paste past its end", FOCUS_COMPOSE_BODY, 16380, true, 10,
       "The message holds at most 16383 characters (fewer with accents); the rest was not added."},
      {"search field typed full", FOCUS_SEARCH, 127, false, 1,
       "This field holds at most 127 characters (fewer with accents); the rest was not added."},
      {"subject that fits", FOCUS_COMPOSE_SUBJECT, 100, true, 27, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toast_show(s, "", 0);
    event(UI_EVENT_FOCUS, c.focus);
    // The lookup follows the current focus, so the focus event has to come first.
    TextField* field = text_field_focused(s);
    ASSERT_NE(nullptr, field);
    text_field_set_text(field, std::string(c.before, 'a').c_str());
    const std::string more(c.added, 'b');
    if (c.pasted)
      paste(more.c_str());
    else
      type(more.c_str());
    // The field keeps capacity - 1 characters at most. The subject paste of 100 + 40 stops at 127
    // and the body paste of 16380 + 10 at 16383, while 100 + 27 fills the subject exactly and must
    // stay silent.
    EXPECT_EQ(std::min(c.before + c.added, static_cast<size_t>(field->capacity - 1)),
              static_cast<size_t>(field->length));
    if (c.toast) {
      EXPECT_STREQ(c.toast, s->toast);
      EXPECT_GT(s->toast_ms, 0);
    } else {
      EXPECT_EQ(0, s->toast_ms) << s->toast;
    }
  }
}

TEST_F(MenuActions, ApplyingTheField) {
  // An empty field is accepted and clears the colour. "#12345G" fails on its last digit, and
  // "445566" fails for want of the '#' although its digits equal the current colour.
  struct Case {
    const char* field;
    const char* colour;
    int32_t changed;
    const char* toast;
  } cases[] = {
      {"", "", 1, ""},
      {"#12ab3C", "#12AB3C", 1, ""},
      {"#12345G", "#445566", 0, "Title bar colour must look like #RRGGBB"},
      {"445566", "#445566", 0, "Title bar colour must look like #RRGGBB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    // Every case starts from the same valid colour, so a refused field shows as #445566 left in
    // place.
    str_copy_bounded(s->titlebar_colour, sizeof s->titlebar_colour, "#445566");
    text_field_set_text(&s->titlebar_field, c.field);
    s->titlebar_apply_request = 0;
    s->toast[0] = '\0';
    event(UI_EVENT_TITLEBAR, -2);
    EXPECT_STREQ(c.colour, s->titlebar_colour);
    EXPECT_EQ(c.changed, s->titlebar_apply_request);
    EXPECT_STREQ(c.toast, s->toast);
  }
}

TEST_F(MenuActions, NamedColourChoices) {
  const int32_t last = named_colour_count() - 1;
  ASSERT_EQ(147, last);
  event(UI_EVENT_TITLEBAR, 147);
  EXPECT_STREQ(named_colour_hex(147), s->titlebar_colour);
  EXPECT_STREQ(named_colour_hex(147), s->titlebar_hex);
  EXPECT_EQ(1, s->titlebar_apply_request);

  s->titlebar_apply_request = 0;
  // 148 and -5 are the first values past either end of the accepted range -4..147. Nothing may
  // change for them, not even the text shown in the field.
  for (int32_t choice : {148, 1000, -5, -1000}) {
    SCOPED_TRACE(choice);
    event(UI_EVENT_TITLEBAR, choice);
    EXPECT_STREQ(named_colour_hex(147), s->titlebar_colour);
    EXPECT_STREQ(named_colour_hex(147), s->titlebar_hex);
    EXPECT_EQ(0, s->titlebar_apply_request);
    EXPECT_EQ(0, s->titlebar_query_request);
  }
}

TEST_F(MenuActions, DefaultResetAndPlatformColour) {
  event(UI_EVENT_TITLEBAR, 0);
  // Colour 0 was chosen just before, so the default found below must come from this event.
  event(UI_EVENT_TITLEBAR, -1);
  EXPECT_STREQ("#2F4F4F", s->titlebar_colour);
  EXPECT_STREQ("#2F4F4F", s->titlebar_hex);

  event(UI_EVENT_TITLEBAR, 0);
  // Choosing colour 0 raised an apply request of its own, which would hide whether the platform
  // query raises one.
  s->titlebar_apply_request = 0;
  event(UI_EVENT_TITLEBAR, -3);
  EXPECT_EQ(1, s->titlebar_query_request);
  EXPECT_STREQ(named_colour_hex(0), s->titlebar_colour) << "the query itself changes nothing";
  EXPECT_EQ(0, s->titlebar_apply_request);

  // Starts from the light theme so that the reset has something to change.
  str_copy_bounded(s->theme_name, sizeof s->theme_name, "light");
  event(UI_EVENT_TITLEBAR, -4);
  EXPECT_STREQ("dark", s->theme_name);
  EXPECT_STREQ("dark", s->theme_apply_name);
  EXPECT_EQ(1, s->theme_apply_request);
  EXPECT_STREQ("#2F4F4F", s->titlebar_colour);
  EXPECT_STREQ("#2F4F4F", s->titlebar_hex);
  EXPECT_EQ(1, s->titlebar_apply_request);
}

}  // namespace
