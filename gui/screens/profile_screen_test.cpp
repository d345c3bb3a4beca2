/*
 * Tests the profile pane through a ScreenFrame: each test sets fields of the view, calls layout(),
 * then looks up boxes, texts, colours and registered actions by element id or by text. A change to
 * the view shows only after the next layout(), which is why the table-driven tests lay out again
 * for each case. Presses are checked by the events they return. SetUp supplies an idle pane with a
 * filled-in form and no notices, and open_lists() adds the dialog on top of it.
 */
#include "gui/screens/profile_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gui/screens/screen_frame_test_support.h"
#include "gui/shell/ui_actions.h"

namespace {

// Builds a list entry from its type text and address. snprintf limits each copy to its array and
// always ends it with a zero, so a longer text would be cut short.
ListEntry entry(const char* letter, const char* address) {
  ListEntry e{};
  std::snprintf(e.list_type, sizeof e.list_type, "%s", letter);
  std::snprintf(e.address, sizeof e.address, "%s", address);
  return e;
}

// The profile pane shown with a filled-in form.
class ProfileScreen : public ::testing::Test {
 protected:
  // The notices and the result start empty, so by default there is no warning box and the refresh
  // button doesn't say "Retry". Tests that need other states overwrite single fields.
  void SetUp() override {
    ViewModel& v = f_.view();
    v.destination = 4;
    v.identity_address = "0.0.42.1";
    v.class_code = 2;
    v.class_badge = "BYTE CLASS";
    v.identity_avatar = AvatarKey{0, 0, -1, -1};
    v.profile_first_name.text = "Ada";
    v.profile_last_name.text = "Lind";
    v.profile_description.text = "";
    v.profile_inbox_fee.text = "25";
    v.profile_notice = "";
    v.profile_result = "";
    v.lists_notice = "";
    v.allow_entry = "";
    v.block_entry = "";
    v.lowest_class = 2;
  }
  // At the default width of 1440 the cards are at their upper bound of 460.
  void layout(float width = 1440, float height = 1000) { f_.layout(width, height); }
  // Lends the fixture's array to the view; the count must match the size of entries_. It only
  // changes the view, so layout() has to follow before the dialog can be queried.
  void open_lists() {
    f_.view().lists_open = 1;
    f_.view().list_entries = entries_;
    f_.view().list_entry_count = 5;
  }
  // The kind and three click arguments of the only event of a press.
  static std::vector<int32_t> only(const std::vector<UiEvent>& events) {
    // EXPECT rather than ASSERT, because a gtest ASSERT can't be used in a function that returns a
    // value. The check for an empty vector below therefore has to prevent the read of events[0].
    EXPECT_EQ(1u, events.size());
    if (events.empty()) return {};
    const UiEvent& e = events[0];
    return {e.kind, e.args.click.first, e.args.click.second, e.args.click.third};
  }

  ScreenFrame f_;
  // Both lists in one array: allow at 0, 2, 3; block at 1 ("B") and 4 ("b").
  ListEntry entries_[5] = {entry("white", "1.1@bit"), entry("B", "2.2@bit"), entry("w", "3.3@bit"),
                           entry("white", "4.4@bit"), entry("b", "5.5@bit")};
};

// Checks the width formula and the laid-out cards against the same numbers, so the pane can't
// drift from ui_profile_card_width.
TEST_F(ProfileScreen, CardsTakeHalfTheFreeWidthWithinTheirBounds) {
  struct Case {
    float window;
    float card;
  };
  // (window - 240 - 5 x 16) / 2, kept within 260..460.
  const Case cases[] = {{1440, 460}, {1100, 390}, {1180, 430}, {880, 280}, {800, 260}, {500, 260}};
  // The first case is cut from 560 to 460 and the last two are raised from 240 and 90 to 260. The
  // three between follow the formula, for example (1180 - 240 - 80) / 2 = 430.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    layout(c.window);
    EXPECT_FLOAT_EQ(c.card, ui_profile_card_width(f_.theme(), c.window));
    EXPECT_FLOAT_EQ(c.card, f_.box("profile_identity_card").width);
    EXPECT_FLOAT_EQ(c.card, f_.box("profile_policy_card").width);
    // Every field column is the card's inner width.
    for (const char* field : {"profile_first", "profile_last", "profile_desc", "profile_fee"})
      EXPECT_FLOAT_EQ(c.card - 32, f_.box(field).width) << field;
    EXPECT_FLOAT_EQ(108, f_.box("profile_desc").height);
    // Only a lower bound: the field must be at least 44 high, while the description must be
    // exactly 108.
    EXPECT_LE(44, f_.box("profile_first").height);
  }
}

TEST_F(ProfileScreen, CardsOfDifferentHeightsStartAtTheSameTop) {
  // One width for each branch of the card width: the upper bound, the plain formula and the lower
  // bound.
  for (const float window : {1440.0f, 1100.0f, 800.0f}) {
    SCOPED_TRACE(window);
    layout(window);
    const KitBox identity = f_.box("profile_identity_card"), policy = f_.box("profile_policy_card");
    ASSERT_NE(identity.height, policy.height);  // else centring would not show
    EXPECT_FLOAT_EQ(identity.y, policy.y);
    // The titles sit one padding below their card's top.
    for (const auto& [title, card] : {std::pair{"Identity", identity}, {"Incoming mail", policy}}) {
      const UiTestText* run = f_.text(title);
      ASSERT_NE(nullptr, run) << title;
      EXPECT_FLOAT_EQ(card.y + 16, run->box.y) << title;
    }
  }
}

TEST_F(ProfileScreen, ListsDialogIsNarrowerOnSmallWindows) {
  struct Case {
    float window;
    float dialog;
  };
  // 979 and 980 stand on either side of the limit, where the width changes from the layout less 32
  // to a fixed 920.
  const Case cases[] = {{900, 868}, {979, 947}, {980, 920}, {1440, 920}};
  open_lists();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    layout(c.window, 800);
    const KitBox overlay = f_.box("profile_lists_overlay"), dialog = f_.box("profile_lists_dialog");
    EXPECT_FLOAT_EQ(c.window, overlay.width);
    EXPECT_FLOAT_EQ(800, overlay.height);
    EXPECT_FLOAT_EQ(c.dialog, dialog.width);
    // 0.6 of the window height of 800.
    EXPECT_FLOAT_EQ(480, dialog.height);
    EXPECT_FLOAT_EQ((c.window - c.dialog) / 2, dialog.x);  // centred
    // The 32 is the dialog's padding on both sides and the 16 is the gap between the columns, so a
    // dialog of 868 leaves (868 - 48) / 2 = 410 for each.
    for (int32_t list = 0; list < 2; list++)
      EXPECT_FLOAT_EQ((c.dialog - 32 - 16) / 2, f_.box("list_column", list).width);
  }
}

TEST_F(ProfileScreen, ListEntriesRegisterTheirIndexInTheSharedArray) {
  open_lists();
  layout();
  // Each entry sits in its own list's column, whatever the letter's case.
  const KitBox allow = f_.box("list_column", 0), block = f_.box("list_column", 1);
  // Each word is index << 8 | list << 4 | 1, where 1 is the remove operation. Entry 2 on the allow
  // list gives 0x201 and entry 1 on the block list gives 0x111.
  const struct {
    int32_t index;
    bool block;
    int32_t word;
  } cases[] = {{0, false, 0x001}, {1, true, 0x111}, {2, false, 0x201}, {3, false, 0x301}, {4, true, 0x411}};
  for (const auto& c : cases) {
    const std::string id = "list_rm_" + std::to_string(c.index);
    SCOPED_TRACE(id);
    EXPECT_TRUE(screen_box_inside(f_.box(id.c_str()), c.block ? block : allow));
    // Compares the packed word that the button registered, while the presses further down check
    // how it is split again.
    EXPECT_EQ(ui_action_pack(UI_ACTION_LIST, c.word), f_.word(id.c_str()));
  }
  // The press carries operation, list and entry apart.
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_LIST, 1, 0, 3}), only(f_.press("list_rm_3")));
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_LIST, 1, 1, 4}), only(f_.press("list_rm_4")));
  EXPECT_EQ(nullptr, f_.text("None yet."));
}

// Growing the count over the same array fills the lists one at a time: no entries leave both
// columns empty, one fills the allow list, and two fill both.
TEST_F(ProfileScreen, EmptyListsSayNoneYet) {
  open_lists();
  struct Case {
    int32_t count;
    int32_t none_lines;
  };
  // Entry 0 is on the allow list, entry 1 on the block list.
  for (const Case& c : {Case{0, 2}, Case{1, 1}, Case{2, 0}}) {
    f_.view().list_entry_count = c.count;
    layout();
    int32_t lines = 0;
    // The comparison adds 1 for each matching text, so this counts the lines rather than just
    // finding one.
    for (const UiTestText& t : f_.texts()) lines += t.text == "None yet.";
    EXPECT_EQ(c.none_lines, lines) << c.count;
  }
}

TEST_F(ProfileScreen, LowestClassPicksOneChipAndItsLine) {
  struct Case {
    int32_t lowest;
    int32_t chip;  // -1 none
    const char* line;
  };
  // The last three cases lie outside the table of six classes. They must choose no chip and show
  // the same line as class 0, with 6 being the first value past the end.
  const Case cases[] = {{0, 0, "Accept every class"},        {1, 1, "Refuse senders below bit"},
                        {2, 2, "Refuse senders below byte"}, {3, 3, "Refuse senders below kilo"},
                        {4, 4, "Refuse senders below mega"}, {5, 5, "Refuse senders below giga"},
                        {6, -1, "Accept every class"},       {-1, -1, "Accept every class"},
                        {99, -1, "Accept every class"}};
  const char* const labels[] = {"Any", "bit", "byte", "kilo", "mega", "giga"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lowest);
    f_.view().lowest_class = c.lowest;
    layout();
    const UiTestText* line = f_.text(c.line);
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(f_.colour(THEME_COLOUR_TEXT_DIM), line->colour);
    for (int32_t i = 0; i < 6; i++) {
      const std::string id = "class_" + std::to_string(i);
      const bool chosen = i == c.chip;
      EXPECT_EQ(f_.colour(chosen ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER), f_.border(id.c_str())) << id;
      // A chip that isn't chosen has a fill of 0, the transparent colour, while the chosen one has
      // the dim accent.
      EXPECT_EQ(chosen ? f_.colour(THEME_COLOUR_ACCENT_DIM) : 0u, f_.fill(id.c_str())) << id;
      const UiTestText* label = f_.text(labels[i]);
      ASSERT_NE(nullptr, label);
      EXPECT_EQ(f_.colour(chosen ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED), label->colour) << id;
    }
  }
}

// Both buttons change together, since the view has a single saving flag for the two sections.
TEST_F(ProfileScreen, SavingRelabelsBothSaveButtonsButKeepsThemActive) {
  struct Case {
    int32_t saving;
    const char* identity;
    const char* mail;
    int32_t colour;
  };
  const Case cases[] = {
      {0, "Set identity preferences in the HYL", "Save Mail Preferences", THEME_COLOUR_ACCENT_2},
      {1, "Saving...", "Saving...", THEME_COLOUR_TEXT_MUTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.saving);
    f_.view().profile_saving = c.saving;
    // Loading is set along with saving, though the button labels depend on the saving flag alone.
    f_.view().profile_loading = c.saving;
    layout();
    for (const char* id : {"profile_save_identity", "profile_save_mail"}) {
      screen_expect_one_text(f_.texts_in(id), std::string(id) == "profile_save_mail" ? c.mail : c.identity,
                             f_.colour(c.colour), id);
    }
    // Run in both states, so a press during a save must still queue its event. The first argument
    // is the section: 1 for identity, 2 for mail.
    EXPECT_EQ((std::vector<int32_t>{UI_EVENT_PROFILE_SAVE, 1, 0, 0}), only(f_.press("profile_save_identity")));
    EXPECT_EQ((std::vector<int32_t>{UI_EVENT_PROFILE_SAVE, 2, 0, 0}), only(f_.press("profile_save_mail")));
  }
}

TEST_F(ProfileScreen, HeaderFollowsTheDirectoryState) {
  struct Case {
    int32_t loading, saving, listed;
    const char* error;
    const char* subtitle;
    bool chip;
    const char* refresh;
  };
  // The first case sets all three flags, which shows that loading and saving win over listed. The
  // last differs from the one before only in its notice, which changes the button label and adds
  // the warning box but leaves the subtitle alone.
  const Case cases[] = {
      {1, 1, 1, "", "Updating...", true, "Refresh"},
      {1, 0, 0, "", "Reading the directory...", true, "Refresh"},
      {0, 0, 1, "", "Directory record on the KALDU (HYL): what other people see", false, "Refresh"},
      {0, 0, 0, "", "Not in the directory yet: fill it in and save", false, "Refresh"},
      {0, 0, 0, "Directory unavailable", "Not in the directory yet: fill it in and save", false, "Retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subtitle);
    ViewModel& v = f_.view();
    v.profile_loading = c.loading;
    v.profile_saving = c.saving;
    v.profile_listed = c.listed;
    v.profile_notice = c.error;
    layout();
    ASSERT_NE(nullptr, f_.text(c.subtitle));
    EXPECT_EQ(f_.colour(THEME_COLOUR_TEXT_MUTED), f_.text(c.subtitle)->colour);
    EXPECT_EQ(c.chip, f_.text("Loading...") != nullptr);
    const std::vector<UiTestText> refresh = f_.texts_in("profile_refresh");
    ASSERT_EQ(1u, refresh.size());
    EXPECT_EQ(c.refresh, refresh[0].text);
    // The error shows in its warning box.
    EXPECT_EQ(*c.error != 0, f_.has("profile_error"));
    if (*c.error) {
      EXPECT_EQ(f_.colour(THEME_COLOUR_WARN), f_.text(c.error)->colour);
    }
  }
}

TEST_F(ProfileScreen, AddButtonsShowWhichListIsSaving) {
  open_lists();
  struct Case {
    int32_t busy, target;
    const char* allow;
    const char* block;
    int32_t colour;
  };
  // The first case names a target while nothing is running, so the target alone must not relabel a
  // button. In the other two both buttons are muted, but only the target's says "Saving...".
  const Case cases[] = {{0, 1, "Add", "Add", THEME_COLOUR_TEXT},
                        {1, 1, "Add", "Saving...", THEME_COLOUR_TEXT_MUTED},
                        {1, 0, "Saving...", "Add", THEME_COLOUR_TEXT_MUTED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    f_.view().list_change_busy = c.busy;
    f_.view().list_change_target = c.target;
    layout();
    for (const char* id : {"list_add_w", "list_add_b"}) {
      screen_expect_one_text(f_.texts_in(id), std::string(id) == "list_add_w" ? c.allow : c.block, f_.colour(c.colour),
                             id);
    }
  }
}

TEST_F(ProfileScreen, ListNoticeShowsUnderTheListItConcerns) {
  open_lists();
  f_.view().lists_notice = "Enter a Ombrix address";
  // The notice text stays the same and only the target moves, so the column holding it depends on
  // the target alone.
  for (int32_t target = 0; target < 2; target++) {
    f_.view().list_change_target = target;
    layout();
    const UiTestText* notice = f_.text("Enter a Ombrix address");
    ASSERT_NE(nullptr, notice);
    EXPECT_EQ(f_.colour(THEME_COLOUR_WARN), notice->colour);
    EXPECT_TRUE(screen_box_inside(notice->box, f_.box("list_column", target)));
  }
}

TEST_F(ProfileScreen, PressesQueueTheirActions) {
  struct Case {
    const char* id;
    std::vector<int32_t> event;  // kind and the three click arguments
  };
  // The class chips send one more than their class number, so "class_0" gives 1 and "class_5"
  // gives 6. The avatar and the symbols button must give identical events.
  const Case cases[] = {
      {"profile_refresh", {UI_EVENT_REFRESH, 0, 0, 0}},
      {"profile_close", {UI_EVENT_DEST, 0, 0, 0}},
      {"profile_avatar_btn", {UI_EVENT_PROFILE_SYMBOL, 512, 0, 0}},
      {"profile_symbols_btn", {UI_EVENT_PROFILE_SYMBOL, 512, 0, 0}},
      {"profile_copy", {UI_EVENT_COPY, 0, 0, 0}},
      {"class_0", {UI_EVENT_PROFILE_CLASS, 1, 0, 0}},
      {"class_5", {UI_EVENT_PROFILE_CLASS, 6, 0, 0}},
      {"profile_lists_open", {UI_EVENT_LIST, 3, 0, 0}},
  };
  layout();
  for (const Case& c : cases) EXPECT_EQ(c.event, only(f_.press(c.id))) << c.id;
  // A text field takes the focus into its slot.
  for (const auto& [id, slot] : {std::pair{"profile_first", 11}, {"profile_last", 12}, {"profile_desc", 13},
                                 {"profile_fee", 14}}) {
    // Fields queue a focus event with their slot rather than a click, so they don't go through
    // only().
    screen_expect_one_event(f_.press(id), UI_EVENT_FIELD, slot, id);
  }
}

TEST_F(ProfileScreen, ListsDialogPressesAndItsScrimDoesNothing) {
  open_lists();
  layout();
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_LIST, 4, 0, 0}), only(f_.press("profile_lists_close")));
  // Both Add buttons send operation 0; the second argument tells the allow list from the block
  // list.
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_LIST, 0, 0, 0}), only(f_.press("list_add_w")));
  EXPECT_EQ((std::vector<int32_t>{UI_EVENT_LIST, 0, 1, 0}), only(f_.press("list_add_b")));
  for (const auto& [id, slot] : {std::pair{"list_addr", 19}, {"list_block", 22}}) {
    screen_expect_one_event(f_.press(id), UI_EVENT_FIELD, slot, id);
  }
  // Outside the dialog, over the pane's own buttons, nothing happens.
  const KitBox refresh = f_.box("profile_refresh");
  // The centre of the refresh button lies under the scrim, so the press must queue nothing even
  // though the button is still laid out.
  EXPECT_TRUE(f_.press_at(refresh.x + refresh.width / 2, refresh.y + refresh.height / 2).empty());
  // A corner point far outside the dialog, which is 920 wide and centred here, so its left edge is
  // at 260.
  EXPECT_TRUE(f_.press_at(4, 4).empty());
}

}  // namespace
