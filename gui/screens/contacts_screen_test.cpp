/*
 * Checks what the contacts pane and the contact prompt draw and which events their elements queue.
 * Most tests write the ViewModel by hand, lay out a frame through the harness, then look up text,
 * boxes, icons and fills, or press an element and compare the queued UiEvent values. One test lays
 * out the two screen functions itself, and the last starts from application state and goes through
 * view_model_build and ui_event_dispatch. A view keeps its values from one layout to the next, so
 * a loop over cases must set again whatever the previous case changed, and must call layout before
 * it looks.
 */
#include "gui/screens/contacts_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state_test_support.h"
#include "gui/screens/dest_screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/ui_dispatch.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace {

// Passed to the harness and, in the state test, written to the view after each build, so that the
// frame laid out is the contacts pane.
constexpr int32_t kContactsDest = 1;

// Contact records as the core hands them over, and the shown rows drawn from them.
class ContactsScreenTest : public ::testing::Test {
 protected:
  // The trailing parentheses zero every ContactRow, so a record holds nothing beyond what add_row
  // writes to it. The body gives four text members an empty string, which leaves a test to set
  // only the ones it is about.
  ContactsScreenTest() : h_(kContactsDest), records_(new ContactRow[VIEW_CONTACT_ROWS]()) {
    ViewModel& v = h_.vm();
    v.contact_search = "";
    v.contacts_notice = "";
    v.directory_notice = "";
    v.contact_editing_name = "";
  }

  // Shown row n for contact index `contact`.
  ContactViewRow& add_row(int32_t contact, const char* name, const char* address) {
    // The old row count is the index of the new row, in both contact_rows and records_, so rows
    // fill from 0 and a test starts over by setting contact_row_count to 0. The caller keeps the
    // count within VIEW_CONTACT_ROWS, the length of records_.
    ViewModel& v = h_.vm();
    const int32_t n = v.contact_row_count++;
    ContactRow& rec = records_[n];
    std::snprintf(rec.address, sizeof rec.address, "%s", address);
    ContactViewRow& r = v.contact_rows[n];
    // A slot may still hold a row from an earlier case, so it is cleared first; a favourite or
    // selected flag would otherwise carry over.
    r = ContactViewRow{};
    r.contact = contact;
    r.name = name;
    r.record = &rec;
    r.description = "";
    r.detail = "";
    r.class_code = 3;
    // The total is raised but never lowered here. A test that wants a different total, such as 3
    // shown of 12, must assign contact_total after its last add_row.
    if (v.contact_total < v.contact_row_count) v.contact_total = v.contact_row_count;
    return r;
  }

  // Appends a directory result and points the view at found_. Every result gets the same address,
  // which is why a test can count that address to count results. Other members, such as the
  // denomination and description, stay blank until the test writes them into found_ itself. There
  // is room for eight results.
  void add_found(const char* first, const char* last, const char* fee) {
    DirectorySearchRow& d = found_[h_.vm().directory_result_count++];
    d = DirectorySearchRow{};
    std::snprintf(d.first_name, sizeof d.first_name, "%s", first);
    std::snprintf(d.last_name, sizeof d.last_name, "%s", last);
    std::snprintf(d.address, sizeof d.address, "%s", "8.21@kilo");
    std::snprintf(d.inbox_fee, sizeof d.inbox_fee, "%s", fee);
    h_.vm().directory_results = found_;
  }

  // Opens the add form, and with a positive prompt_total also makes it the save prompt, standing
  // at the first of that many recipients. With 0 the prompt members are left as they were, not
  // cleared, so a test going from prompt to plain form must reset contact_prompt_active itself.
  void open_form(int32_t prompt_total = 0) {
    ViewModel& v = h_.vm();
    v.contact_form_mode = 1;
    v.contact_address = FieldView{"5.9@byte", 0, 0, 0};
    if (prompt_total > 0) {
      v.contact_prompt_active = 1;
      v.contact_prompt_index = 1;
      v.contact_prompt_total = prompt_total;
    }
  }

  // The default arguments are not wildcards: leaving out first or second demands that the event
  // carries 0 there.
  static bool has_event(const std::vector<UiEvent>& events, int32_t kind, int32_t first = 0, int32_t second = 0) {
    for (const UiEvent& e : events)
      if (e.kind == kind && e.args.click.first == first && e.args.click.second == second) return true;
    return false;
  }
  // Compares the field slot alone and accepts other events beside it, so it is looser than
  // one_event.
  static bool has_field(const std::vector<UiEvent>& events, int32_t slot) {
    for (const UiEvent& e : events)
      if (e.kind == UI_EVENT_FIELD && e.args.click.first == slot) return true;
    return false;
  }
  // The size check is what catches a press that reaches two elements at once, such as a card
  // button and the card under it.
  static bool one_event(const std::vector<UiEvent>& events, int32_t kind, int32_t first = 0, int32_t second = 0) {
    return events.size() == 1 && has_event(events, kind, first, second);
  }

  DestScreenHarness h_;
  // Each shown row's record pointer leads into this block. It is allocated once at full length, so
  // adding rows never moves the records and earlier pointers stay good.
  std::unique_ptr<ContactRow[]> records_;
  // Backing array for directory_results; tests also edit its entries after add_found to fill in
  // optional members.
  DirectorySearchRow found_[8] = {};
};

// The "n of m" form appears only when the two numbers differ, so 12 of 12 reads "12 contacts" and
// 0 of 0 reads "0 contacts". One contact takes the singular, and loading replaces the count even
// when rows are present.
TEST_F(ContactsScreenTest, HeaderCountsShownAgainstTotal) {
  struct Case {
    int32_t shown, total, loading;
    const char* says;
  };
  const Case cases[] = {
      {3, 12, 0, "3 of 12"},   {12, 12, 0, "12 contacts"}, {1, 1, 0, "1 contact"},
      {0, 0, 0, "0 contacts"}, {0, 4, 0, "0 of 4"},        {2, 2, 1, "Loading..."},
  };
  for (const Case& c : cases) {
    h_.vm().contact_row_count = 0;
    for (int32_t i = 0; i < c.shown; i++) add_row(i, "Ana Lee", "1.44@kilo");
    // Assigned after the rows, because add_row may have raised the total to the number shown.
    h_.vm().contact_total = c.total;
    h_.vm().contacts_loading = c.loading;
    h_.layout();
    EXPECT_TRUE(h_.has_text(c.says)) << c.says;
    // Both sides are true when not loading and the text is absent, and both false when loading and
    // it is present, so one line covers the two directions.
    EXPECT_EQ(c.loading == 0, h_.has_text("Loading...") == false) << c.says;
  }
}

// The sent line belongs to the popular list only: 7 messages give "7 messages sent" there and no
// line in the ordinary list. 0 takes the plural and is still shown.
TEST_F(ContactsScreenTest, CardLinesAndSentCountsInPopular) {
  struct Case {
    int32_t popular, sent;
    const char* sent_text;  // null: no sent line
  };
  const Case cases[] = {
      {1, 1, "1 message sent"}, {1, 0, "0 messages sent"}, {1, 7, "7 messages sent"}, {0, 7, nullptr}};
  for (const Case& c : cases) {
    h_.vm().contact_row_count = 0;
    ContactViewRow& r = add_row(4, "Ana Lee", "1.44@kilo");
    r.send_count = c.sent;
    r.description = "Met at the fair";
    r.detail = "KILO CLASS";
    h_.vm().contacts_popular_only = c.popular;
    h_.layout();
    ASSERT_TRUE(h_.has("contact_row", 0));
    EXPECT_TRUE(h_.has_text("Ana Lee"));
    EXPECT_EQ(dest_test_colour(THEME_COLOUR_ACCENT_2), h_.text("1.44@kilo")->colour);
    EXPECT_TRUE(h_.has_text("Met at the fair"));
    EXPECT_TRUE(h_.has_text("KILO CLASS"));
    if (c.sent_text) {
      EXPECT_TRUE(h_.has_text(c.sent_text)) << c.sent_text;
    }
    // Looks for the other cases' wordings, so a wrong count or plural fails here. When no line is
    // expected, all three must be absent.
    for (const char* other : {"1 message sent", "0 messages sent", "7 messages sent"}) {
      if (!c.sent_text || std::string(other) != c.sent_text) {
        EXPECT_FALSE(h_.has_text(other)) << other;
      }
    }
  }
}

// The icon lists are compared in order. The plain card has its four buttons; the favourite has
// five icons, star, square-pen, pencil, star, trash-2, where the first star belongs to the name
// and the second is the button.
TEST_F(ContactsScreenTest, FavouriteSelectionAndButtons) {
  ContactViewRow& plain = add_row(0, "Ana Lee", "1.44@kilo");
  ContactViewRow& fav = add_row(1, "Bo Chen", "2.5@mega");
  fav.favorite = 1;
  fav.selected = 1;
  (void)plain;
  h_.layout();
  const std::vector<std::string> buttons{"square-pen", "pencil", "star", "trash-2"};
  EXPECT_EQ(buttons, h_.icons_in("contact_row", 0));
  std::vector<std::string> with_star{"star"};
  with_star.insert(with_star.end(), buttons.begin(), buttons.end());
  EXPECT_EQ(with_star, h_.icons_in("contact_row", 1)) << "the favourite's name carries a star";
  KitColor fill{};
  ASSERT_TRUE(h_.fill_of("contact_row", 1, &fill));
  // The theme colour is packed with red in the low byte and green in the next. The shift binds
  // tighter than the mask, so the green test reads as (selected >> 8) & 0xFF.
  const uint32_t selected = dest_test_colour(THEME_COLOUR_ROW_SELECTED);
  EXPECT_FLOAT_EQ(static_cast<float>(selected & 0xFF), fill.r);
  EXPECT_FLOAT_EQ(static_cast<float>(selected >> 8 & 0xFF), fill.g);
  for (const char* id : {"contact_compose", "contact_edit", "contact_fav", "contact_del"}) {
    const KitBox b = h_.box(id, 0);
    EXPECT_FLOAT_EQ(30, b.width) << id;
    EXPECT_FLOAT_EQ(30, b.height) << id;
  }
}

// The headline depends on the total as well as on the rows shown: nothing shown of 0 means there
// are no contacts, nothing shown of 5 means the search matched none. Loading suppresses both.
// Directory mode hides the cards even when rows exist, and the empty state then appears only if
// there are no rows.
TEST_F(ContactsScreenTest, EmptyStatesAndDirectoryMode) {
  struct Case {
    const char* name;
    int32_t shown, total, loading, directory;
    const char* headline;  // null: no empty state
    bool cards, directory_section;
  };
  const Case cases[] = {
      {"no contacts", 0, 0, 0, 0, "No contacts yet", false, false},
      {"no match", 0, 5, 0, 0, "No contact matches the search", false, false},
      {"loading", 0, 0, 1, 0, nullptr, false, false},
      {"cards", 2, 2, 0, 0, nullptr, true, false},
      {"directory with contacts shown", 2, 2, 0, 1, nullptr, false, true},
      {"directory with none shown", 0, 3, 0, 1, "No contact matches the search", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.vm().contact_row_count = 0;
    for (int32_t i = 0; i < c.shown; i++) add_row(i, "Ana Lee", "1.44@kilo");
    h_.vm().contact_total = c.total;
    h_.vm().contacts_loading = c.loading;
    h_.vm().directory_mode = c.directory;
    h_.layout();
    EXPECT_EQ(c.headline != nullptr, h_.has("contacts_empty"));
    if (c.headline) {
      EXPECT_TRUE(h_.has_text(c.headline));
    }
    // The hint follows the headline: advice on adding when the total is 0, advice on searching
    // when it is not. Without a headline neither hint may appear.
    EXPECT_EQ(c.total == 0 && c.headline, h_.has_text("Add one with a Ombrix address like 3.7@bit."));
    EXPECT_EQ(c.total > 0 && c.headline, h_.has_text("Try a name, an address or a note."));
    EXPECT_EQ(c.cards, h_.has("contact_row", 0));
    EXPECT_EQ(c.directory_section, h_.has("contacts_lookup_go"));
    EXPECT_EQ(c.directory_section, h_.has_text("No results yet."));
    if (c.directory_section && c.headline) {
      EXPECT_LT(h_.box("contacts_empty").y, h_.box("contacts_lookup_go").y) << "the empty state stands above";
    }
  }
}

// A result may lack either part of its name, so "Bo" and "Chen" must stand by themselves. The fee
// line shows for "0.5" but not for "0" or an empty fee.
TEST_F(ContactsScreenTest, DirectoryResults) {
  h_.vm().directory_mode = 1;
  h_.vm().contact_total = 1;
  add_found("Ana", "Lee", "0");
  add_found("Bo", "", "0.5");
  add_found("", "Chen", "");
  // Written after add_found, which clears the entry when it is appended.
  found_[1].denomination = 4;
  std::snprintf(found_[1].description, sizeof found_[1].description, "%s", "Tea merchant");
  h_.layout();
  for (const char* name : {"Ana Lee", "Bo", "Chen"}) EXPECT_TRUE(h_.has_text(name)) << name;
  EXPECT_EQ(3, h_.count_text("8.21@kilo"));
  EXPECT_TRUE(h_.has_text("Tea merchant"));
  EXPECT_TRUE(h_.has_text("Inbox fee 0.5 TK"));
  EXPECT_FALSE(h_.has_text("Inbox fee 0 TK")) << "a fee of 0 hides the line";
  // The two spaces are deliberate: this is how the line would read if the third result's empty fee
  // were put into it.
  EXPECT_FALSE(h_.has_text("Inbox fee  TK"));
  EXPECT_FALSE(h_.has_text("No results yet."));
  EXPECT_TRUE(h_.has_text("Search the directory"));

  struct Case {
    int32_t searching;
    const char* notice;
    const char* button;
    bool no_results;
  };
  // "No results yet." needs an empty list, no search under way and no notice; the second and third
  // cases each break one of the last two conditions.
  const Case cases[] = {{0, "", "Search the directory", true},
                        {1, "", "Searching...", false},
                        {0, "Type a first or last name to search the directory", "Search the directory", false}};
  h_.vm().directory_result_count = 0;
  for (const Case& c : cases) {
    h_.vm().directory_search_busy = c.searching;
    h_.vm().directory_notice = c.notice;
    h_.layout();
    EXPECT_TRUE(h_.has_text(c.button)) << c.button;
    EXPECT_EQ(c.no_results, h_.has_text("No results yet.")) << c.button;
    if (*c.notice) {
      ASSERT_NE(nullptr, h_.text(c.notice));
      EXPECT_EQ(dest_test_colour(THEME_COLOUR_WARN), h_.text(c.notice)->colour);
    }
  }
}

// The same notice has two possible places, and the count of 1 in each state proves that it moves
// from the pane to the form instead of showing in both.
TEST_F(ContactsScreenTest, PaneNoticeOnlyWithoutADialog) {
  h_.vm().contacts_notice = "Contact change failed";
  h_.layout();
  EXPECT_TRUE(h_.has("contacts_notice"));
  EXPECT_EQ(1, h_.count_text("Contact change failed"));
  h_.vm().contact_form_mode = 1;
  h_.layout();
  EXPECT_FALSE(h_.has("contacts_notice"));
  EXPECT_TRUE(h_.has("contact_form_notice")) << "the open form shows it instead";
  EXPECT_EQ(1, h_.count_text("Contact change failed"));
}

// The pane alone, with a field error line showing the notice's words.
TEST_F(ContactsScreenTest, NoticeNotRepeatedBesideTheSameFieldError) {
  UiContext* ctx = h_.ctx();
  h_.vm().contacts_notice = "Add the denomination too, e.g. 3.7@bit";
  // Four passes: with and without the form, each with an error line equal to the notice and one
  // that differs. The notice must vanish only when the words are equal, wherever it would have
  // been drawn.
  for (int32_t form : {0, 1}) {
    h_.vm().contact_form_mode = form;
    for (const char* line : {"Add the denomination too, e.g. 3.7@bit", "Something else"}) {
      // Slot 7 is the form's address field, the slot that pressing contact_addr reports.
      ctx->field_error_slot = 7;
      ctx->field_error_text = line;
      ctx->fmt_count = 0;
      // This pass does not go through the harness layout, so it sets up the kit itself: context
      // and dimensions before kit_begin_layout, then both screen functions inside one open root
      // that fills the window. Each kit_open needs its kit_close before kit_end_layout.
      kit_set_current(ctx->kit);
      kit_set_layout_dimensions(KitDims{1440, 900});
      kit_begin_layout();
      kit_open(kit_id("root"));
      KitElementDecl d{};
      d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
      d.layout.direction = KIT_TOP_TO_BOTTOM;
      kit_configure(&d);
      ui_contacts_pane(ctx, &h_.vm(), &h_.theme());
      ui_contact_prompt(ctx, &h_.vm(), &h_.theme());
      kit_close();
      ctx->render_commands = kit_end_layout();
      const bool same = std::string(line) == h_.vm().contacts_notice;
      const char* id = form ? "contact_form_notice" : "contacts_notice";
      // The index -1 goes with an id that is not one of a numbered series, unlike the cards and
      // their buttons.
      EXPECT_EQ(!same, ui_element_rect(ctx, id, -1, nullptr, nullptr, nullptr, nullptr) == 1) << form << line;
    }
  }
}

// With one recipient pending the message has no counter and the way out reads "Not now". With
// three it adds "(1 of 3)" and reads "Skip", since more follow. The opposite label is checked too,
// so showing both would fail.
TEST_F(ContactsScreenTest, SavePromptCountsPendingRecipients) {
  struct Case {
    int32_t total;
    const char* message;
    const char* skip;
  };
  const Case cases[] = {
      {1, "Your message was sent. Give this address a name to add it to your contacts.", "Not now"},
      {3, "Your message was sent. Give this address a name to add it to your contacts (1 of 3).", "Skip"},
  };
  for (const Case& c : cases) {
    open_form(c.total);
    h_.layout();
    EXPECT_TRUE(h_.has_text("Save this recipient?"));
    EXPECT_TRUE(h_.reads(c.message)) << c.total;
    EXPECT_EQ(c.total > 1, h_.reads("(1 of 3)")) << c.total;
    EXPECT_TRUE(h_.has_text(c.skip)) << c.total;
    EXPECT_FALSE(h_.has_text(c.total > 1 ? "Not now" : "Skip"));
    EXPECT_TRUE(h_.has("contact_dont_ask"));
    EXPECT_TRUE(h_.reads("Save contact"));
  }
}

// The save prompt's form stands clear of the status bar, and each of its
// buttons keeps its label on one line (a label that breaks inside its
// button shows as two text runs, "Save" over "contact").
TEST_F(ContactsScreenTest, SavePromptStaysAboveTheStatusBarWithOneLineLabels) {
  struct Case {
    float width, height;
    int32_t pending;
  } cases[] = {{1440, 900, 1}, {1440, 900, 3}, {1024, 700, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.pending << " pending");
    open_form(c.pending);
    h_.layout(c.width, c.height);
    ASSERT_TRUE(h_.has("modal"));
    const KitBox dialog = h_.box("modal"), status = h_.box("status");
    EXPECT_LE(dialog.y + dialog.height, status.y) << "the dialog covers the status bar";
    // The dialog is placed from the bottom of the window, so one that grew too tall would run off
    // the top; the 700 px high case leaves it the least room.
    EXPECT_GE(dialog.y, 0.0f);
    for (const char* label : {"Save contact", c.pending > 1 ? "Skip" : "Not now", "Don't ask again for this address",
                              "Enter saves. Esc closes."})
      EXPECT_TRUE(h_.has_text(label)) << label << " is not on one line";
    const KitBox save = h_.box("contact_save"), skip = h_.box("contact_skip"), never = h_.box("contact_dont_ask");
    // Compares the vertical centres, which agree for buttons in one row even if their heights
    // differ.
    EXPECT_FLOAT_EQ(save.y + save.height / 2, skip.y + skip.height / 2) << "Save and Skip share a row";
    EXPECT_LE(never.x + never.width, dialog.x + dialog.width);
  }
}

// The title and the save label follow contact_editing alone. A locked address changes only how the
// address is shown: as medium-weight text with no contact_addr element.
TEST_F(ContactsScreenTest, FormTitlesAndAddressField) {
  struct Case {
    int32_t editing, locked;
    const char* title;
    const char* save;
  };
  const Case cases[] = {{0, 0, "Add contact", "Save contact"},
                        {1, 0, "Edit contact", "Save changes"},
                        {0, 1, "Add contact", "Save contact"}};
  for (const Case& c : cases) {
    open_form();
    h_.vm().contact_editing = c.editing;
    h_.vm().contact_address_locked = c.locked;
    h_.layout();
    EXPECT_TRUE(h_.has_text(c.title)) << c.title;
    EXPECT_TRUE(h_.reads(c.save)) << c.title;
    EXPECT_FALSE(h_.has("contact_skip"));
    EXPECT_EQ(!c.locked, h_.has("contact_addr")) << "a fixed address is plain text, not a field";
    ASSERT_TRUE(h_.has_text("5.9@byte"));
    if (c.locked) {
      EXPECT_EQ(ui_widget_metric(nullptr, THEME_METRIC_FONT_ID_MEDIUM), h_.text("5.9@byte")->font_id);
    }
    for (const char* id : {"contact_name", "contact_last", "contact_note"}) EXPECT_GE(h_.box(id).height, 44) << id;
    EXPECT_FLOAT_EQ(520, h_.box("modal").width);
  }
  // The last case left the address locked, and a locked address has no field to hold a
  // placeholder, so the lock is cleared along with the text.
  h_.vm().contact_address = FieldView{"", 0, 0, 0};
  h_.vm().contact_address_locked = 0;
  h_.layout();
  EXPECT_TRUE(h_.has_text("e.g. 3.7@bit")) << "the address placeholder";
  EXPECT_TRUE(h_.has_text("e.g. Alice"));
}

// The form is opened as a save prompt for three recipients, which normally offers Skip and "Don't
// ask again". Their absence here therefore comes from the busy flag, not from the kind of form.
TEST_F(ContactsScreenTest, BusySaveReadsSavingAndQueuesNothing) {
  open_form(3);
  h_.vm().contact_job_busy = 1;
  h_.layout();
  EXPECT_TRUE(h_.has_text("Saving..."));
  EXPECT_EQ(dest_test_colour(THEME_COLOUR_TEXT_MUTED), h_.text("Saving...")->colour);
  EXPECT_FALSE(h_.has("contact_skip"));
  EXPECT_FALSE(h_.has("contact_dont_ask"));
  EXPECT_TRUE(h_.press("contact_save").empty());
}

// The modal_scrim element exists in all three cases, but for the save prompt it has no fill and
// shrinks to the dialog's 520 px, leaving the rest of the window undimmed and uncovered.
TEST_F(ContactsScreenTest, OnlyThePromptFormLeavesTheWindowUndimmed) {
  struct Case {
    const char* name;
    int32_t form, prompt;
    bool dims;
  };
  const Case cases[] = {
      {"save prompt form", 1, 2, false}, {"add form", 1, 0, true}, {"delete confirmation", 2, 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_form(c.prompt);
    // Set after open_form, which always selects mode 1; the delete case needs 2.
    h_.vm().contact_form_mode = c.form;
    h_.vm().contact_prompt_active = c.prompt > 0;
    h_.layout(1440, 900);
    const KitBox scrim = h_.box("modal_scrim");
    KitColor fill{};
    EXPECT_EQ(c.dims, h_.fill_of("modal_scrim", -1, &fill));
    if (c.dims) {
      EXPECT_FLOAT_EQ(150, fill.a);
      EXPECT_FLOAT_EQ(1440, scrim.width);
      EXPECT_FLOAT_EQ(900, scrim.height);
    } else {
      EXPECT_FLOAT_EQ(520, scrim.width);
      // The right edge falls at 1440 - 20 = 1420, so with a width of 520 the left edge is at 900.
      EXPECT_FLOAT_EQ(1440 - 20, scrim.x + scrim.width) << "bottom-right, 20 px in";
      EXPECT_FLOAT_EQ(h_.box("status").y - 20, scrim.y + scrim.height) << "20 px above the status bar";
    }
    h_.vm().contact_prompt_active = 0;
  }
}

// Mode 2 is a confirmation with its own yes and no buttons, so neither the form's save button nor
// the close button may appear.
TEST_F(ContactsScreenTest, DeleteConfirmationNamesTheContact) {
  h_.vm().contact_form_mode = 2;
  h_.vm().contact_editing_name = "Ana Lee";
  h_.layout();
  EXPECT_TRUE(h_.has_text("Delete contact?"));
  EXPECT_TRUE(h_.has_text("Ana Lee"));
  EXPECT_FALSE(h_.has("modal_close"));
  EXPECT_FALSE(h_.has("contact_save"));
}

// With form mode 0 an active prompt is drawn as a small card with no scrim. Clearing
// contact_prompt_active is enough to remove it, although the total, index and address are still
// set.
TEST_F(ContactsScreenTest, PromptCardWithoutADialog) {
  h_.vm().contact_prompt_active = 1;
  h_.vm().contact_prompt_total = 1;
  h_.vm().contact_prompt_index = 1;
  h_.vm().contact_address = FieldView{"5.9@byte", 0, 0, 0};
  h_.layout(1440, 900);
  ASSERT_TRUE(h_.has("contact_prompt_card"));
  EXPECT_FALSE(h_.has("modal_scrim"));
  const KitBox card = h_.box("contact_prompt_card");
  EXPECT_FLOAT_EQ(380, card.width);
  EXPECT_FLOAT_EQ(1440 - 20, card.x + card.width);
  EXPECT_FLOAT_EQ(h_.box("status").y - 20, card.y + card.height) << "20 px above the status bar";
  EXPECT_TRUE(h_.has_text("5.9@byte"));
  h_.vm().contact_prompt_active = 0;
  h_.layout();
  EXPECT_FALSE(h_.has("contact_prompt_card"));
}

// ---- One press per kind of clickable element ----

TEST_F(ContactsScreenTest, PaneElementsQueueTheirEvents) {
  // Contact index 9 sits in shown row 0, so an event that carried the row number instead of the
  // contact index would fail the checks below.
  add_row(9, "Ana Lee", "1.44@kilo");
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("contacts_all"), UI_EVENT_CONTACT_MODE, 0));
  EXPECT_TRUE(one_event(h_.press("contacts_popular"), UI_EVENT_CONTACT_MODE, 1));
  EXPECT_TRUE(one_event(h_.press("contacts_lookup"), UI_EVENT_CONTACT_MODE, 2));
  EXPECT_TRUE(one_event(h_.press("contacts_add"), UI_EVENT_CONTACT_ADD));
  EXPECT_TRUE(one_event(h_.press("contacts_refresh"), UI_EVENT_REFRESH));
  EXPECT_TRUE(has_field(h_.press("contact_search"), 5));
  // The card's own press is the row with operation 0; its buttons carry theirs.
  EXPECT_TRUE(one_event(h_.press("contact_row", 0), UI_EVENT_CONTACT, 9, 0));
  // A button press is the button's alone: the card under it selects nothing.
  EXPECT_TRUE(one_event(h_.press("contact_compose", 0), UI_EVENT_CONTACT, 9, 3));
  // Edit has an event kind of its own, while compose, favourite and delete share UI_EVENT_CONTACT
  // and differ by the operation in the second argument: 3, 1 and 2.
  EXPECT_TRUE(one_event(h_.press("contact_edit", 0), UI_EVENT_CONTACT_EDIT, 9));
  EXPECT_TRUE(one_event(h_.press("contact_fav", 0), UI_EVENT_CONTACT, 9, 1));
  EXPECT_TRUE(one_event(h_.press("contact_del", 0), UI_EVENT_CONTACT, 9, 2));

  h_.vm().directory_mode = 1;
  add_found("Ana", "Lee", "0");
  add_found("Bo", "Chen", "0");
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("contacts_lookup_go"), UI_EVENT_CONTACT_LOOKUP));
  // For a directory result the first argument is its position in the result list, here 1 for the
  // second one, not a contact index.
  EXPECT_TRUE(one_event(h_.press("drd_add", 1), UI_EVENT_CONTACT, 1, 5));
}

// Three states in turn: the save prompt form, the delete confirmation and the prompt card. Skip,
// the close button, a press on the scrim and the card's "not now" all queue the same
// UI_EVENT_MODAL_CLOSE, so whatever handles it has to tell the states apart.
TEST_F(ContactsScreenTest, DialogElementsQueueTheirEvents) {
  open_form(2);
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("contact_save"), UI_EVENT_CONTACT_SUBMIT));
  EXPECT_TRUE(one_event(h_.press("contact_skip"), UI_EVENT_MODAL_CLOSE));
  EXPECT_TRUE(one_event(h_.press("contact_dont_ask"), UI_EVENT_CONTACT, 0, 6));
  EXPECT_TRUE(one_event(h_.press("modal_close"), UI_EVENT_MODAL_CLOSE));
  EXPECT_TRUE(has_field(h_.press("contact_name"), 6));
  EXPECT_TRUE(has_field(h_.press("contact_last"), 32));
  EXPECT_TRUE(has_field(h_.press("contact_addr"), 7));
  EXPECT_TRUE(has_field(h_.press("contact_note"), 33));

  // The first part left the prompt active, so it is switched off before the confirmation is
  // opened.
  h_.vm().contact_prompt_active = 0;
  h_.vm().contact_form_mode = 2;
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("contact_delete_yes"), UI_EVENT_CONTACT_CONFIRM, 1));
  EXPECT_TRUE(one_event(h_.press("contact_delete_no"), UI_EVENT_CONTACT_CONFIRM, 0));
  EXPECT_TRUE(one_event(h_.press_at(5, 5), UI_EVENT_MODAL_CLOSE)) << "the scrim outside the dialog";
  EXPECT_TRUE(h_.press("modal").empty()) << "inside the dialog";

  // The card appears only when no form is open, so the mode goes back to 0 as the prompt is
  // switched on again.
  h_.vm().contact_form_mode = 0;
  h_.vm().contact_prompt_active = 1;
  h_.layout();
  EXPECT_TRUE(one_event(h_.press("prompt_add_name"), UI_EVENT_CONTACT, 0, 7));
  EXPECT_TRUE(one_event(h_.press("prompt_not_now"), UI_EVENT_MODAL_CLOSE));
}

// ---- From the application state ----

// The rows and the directory switch as the controllers and the view-model
// build leave them.
TEST(ContactsScreenFromState, NamelessContactAndDirectorySwitch) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  ContactRow& c = state->contacts[0];
  std::snprintf(c.address, sizeof c.address, "%s", "4.12@giga");
  c.denomination = 4;
  state->contact_count = 1;
  state->contacts_loaded = 1;
  // Loaded, with no list request outstanding: the header is expected to show the count "1
  // contact", which it would not do while loading.
  state->contacts_list_request = 0;
  state->contact_selected = -1;

  DestScreenHarness h(kContactsDest);
  // Rebuilds the view from the state and lays it out. It must run after each dispatch, because a
  // dispatch changes the state and not the view the harness draws. The destination is assigned
  // after view_model_build so that it holds whatever the build wrote there.
  auto build = [&] {
    view_model_build(state.get(), &h.vm());
    h.vm().destination = kContactsDest;
    h.layout();
  };
  build();
  EXPECT_EQ(2, h.count_text("4.12@giga")) << "a nameless contact shows its address as its name too";
  EXPECT_TRUE(h.has_text("1 contact")) << h.all_text();

  UiEvent mode{};
  mode.kind = UI_EVENT_CONTACT_MODE;
  // Mode 2 is what pressing the contacts_lookup chip queues, and mode 0 what contacts_all queues,
  // so these events stand in for those presses.
  mode.args.click.first = 2;
  ui_event_dispatch(state.get(), &mode);
  build();
  EXPECT_TRUE(h.has("contacts_lookup_go"));
  EXPECT_FALSE(h.has("contact_row", 0));
  KitColor fill{};
  ASSERT_TRUE(h.fill_of("contacts_lookup", -1, &fill)) << "the Directory chip is the selected one";
  EXPECT_FALSE(h.fill_of("contacts_all", -1, &fill));

  // Going back brings the card back from the contact still held in the state; nothing is loaded
  // again in between.
  mode.args.click.first = 0;
  ui_event_dispatch(state.get(), &mode);
  build();
  EXPECT_FALSE(h.has("contacts_lookup_go"));
  EXPECT_TRUE(h.has("contact_row", 0));
}

}  // namespace
