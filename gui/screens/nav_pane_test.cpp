/*
 * Tests the pane inside a complete window layout instead of calling ui_nav_pane on its own. The
 * fixture fills a view model with a plain state; a test changes some fields, runs layout() and
 * then looks at the result. Results are read back as drawn texts, element boxes and render
 * commands, or as the events queued by a press on an element. A change to the view model shows
 * only after another layout(), so the tests with several cases lay out again for each case that
 * changes it. Expected distances come from theme metrics, while pads, dot sizes and menu limits
 * are repeated here as plain numbers.
 */
#include "gui/screens/nav_pane.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gui/screens/screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// Expected for a missing, zero or malformed fee alike, so the tests need one wording for all
// three.
constexpr const char* kNotSet = "Inbox fee not set";

// 6 px a byte, 16 px high: narrow enough that the profile card's lines fit
// its text column unwrapped, as with the real fonts.
KitDims measure6(KitStringSlice text, const KitTextConfig*, void*) {
  // Width depends on the byte count alone, not on the font size: "Inbox fee 12.50 TK" has 18 bytes
  // and measures 108 px.
  return KitDims{6.0f * static_cast<float>(text.length), 16};
}

// The whole window laid out by the real frame layout over a real kit context
// (6 px a byte for text), tall enough that the column does not scroll.
class NavPane : public ::testing::Test, public ScreenHarness {
 protected:
  NavPane() : ScreenHarness(measure6) {}
  // The common starting point: Inbox selected with 3 unread, no fee, all destinations enabled.
  // Tests override just the fields they are about.
  void SetUp() override {
    static const char* const kNames[6] = {"Inbox", "Starred", "Sent", "Drafts", "Archive", "Trash"};
    for (int32_t k = 0; k < 6; k++) {
      view_->folder_rows[k].folder = k;
      view_->folder_rows[k].name = kNames[k];
    }
    view_->folder_rows[0].unread = 3;
    view_->folder_rows[0].selected = 1;
    view_->identity_address = "0.0.42.1";
    view_->class_code = 2;
    view_->class_badge = "BYTE CLASS";
    // The two -1 values stand for absent avatar pictures, which makes the badge fall back to the
    // class letter.
    view_->identity_avatar = AvatarKey{0, 0, -1, -1};
    view_->profile_inbox_fee.text = "";
    // Sets the flags of Mail and Profile too, so a test can show that those get no button even
    // when enabled.
    for (int32_t& d : view_->destinations) d = 1;
    view_->open_menu = -1;  // no menu-bar drop over the column
  }
  // Lays out the window and returns its texts. Callers that need just boxes or events ignore the
  // result.
  std::vector<UiTestText> layout() {
    layout_window(screen_test_input(1440, 1400));
    return texts();
  }

  // An index of -1 means an element named without one, such as "compose"; folders and destinations
  // are looked up by name plus number.
  KitBox box(const char* name, int32_t index = -1) { return rect(name, index); }
  // The click events of a press on the centre of `name`, without the root's
  // focus event.
  std::vector<UiEvent> press(const char* name, int32_t index = -1) {
    return screen_test_without_focus(press_all(name, index));
  }
  // For a press at a chosen point, as with the Settings dot, which is declared without a name of
  // its own.
  std::vector<UiEvent> press_at(float x, float y) { return screen_test_without_focus(ui_test_press(ctx_, x, y)); }
};

// The z-index of the first command drawn for element `id`; -1 when none.
int32_t z_index_of(const KitRenderCommandArray& commands, uint32_t id) {
  for (int32_t i = 0; i < commands.length; i++)
    if (commands.items[i].id == id) return commands.items[i].z_index;
  return -1;
}

// Packs the three click arguments into one number with a hex digit for each, lowest first: 0x513
// is first argument 3, operation 1, folder 5. This works while the first two stay below 16.
int32_t bulk_word(const UiEvent& ev) {
  return ev.args.click.first | ev.args.click.second << 4 | ev.args.click.third << 8;
}

TEST_F(NavPane, FeeLineShowsAPositiveFeeAsTyped) {
  struct Case {
    const char* fee;
    const char* line;
  };
  // The rejected fees each show a different reason: no digits, no non-zero digit, trailing text,
  // two points, a sign. The accepted ones show that a leading point, trailing zeros and leading
  // zeros survive unchanged.
  const Case cases[] = {
      {"", kNotSet},
      {"0", kNotSet},
      {"0.000", kNotSet},
      {"abc", kNotSet},
      {"0.5abc", kNotSet},
      {"1.2.3", kNotSet},
      {".", kNotSet},
      {"-2", kNotSet},
      {"0.5", "Inbox fee 0.5 TK"},
      {".50", "Inbox fee .50 TK"},
      {"12.50", "Inbox fee 12.50 TK"},
      {"007", "Inbox fee 007 TK"},
  };
  for (const Case& c : cases) {
    view_->profile_inbox_fee.text = c.fee;
    const std::vector<UiTestText> texts = layout();
    const UiTestText* line = ui_test_find_text(texts, c.line);
    ASSERT_NE(nullptr, line) << c.fee;
    EXPECT_EQ(ui_widget_colour(&theme_, THEME_COLOUR_TEXT_MUTED), line->colour) << c.fee;
    EXPECT_EQ(metric(THEME_METRIC_FONT_SIZE_XS), line->font_size) << c.fee;
    int32_t fee_lines = 0;
    // Both wordings begin with "Inbox fee", so a count of one proves that a single line was drawn
    // and not one of each.
    for (const UiTestText& t : texts) fee_lines += t.text.rfind("Inbox fee", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1, fee_lines) << c.fee;
  }
  // A null text takes the early return in fee_positive and must read like an empty one.
  view_->profile_inbox_fee.text = nullptr;
  EXPECT_NE(nullptr, ui_test_find_text(layout(), kNotSet));
}

TEST_F(NavPane, IdentityAvatarAndProfileTexts) {
  const std::vector<UiTestText> texts = layout();
  for (const char* text : {"0.0.42.1", "BYTE CLASS", "Your profile", "Compose", "Inbox", "Trash", "3", "Contacts",
                           "Wallet", "Transactions", "Settings", "Help"})
    EXPECT_NE(nullptr, ui_test_find_text(texts, text)) << text;
  // Without avatar pictures the badge is the class disc with its letter.
  EXPECT_NE(nullptr, ui_test_find_text(texts, "B"));
  // Only the column's own texts: the menu bar above it has a "Profile" menu.
  const KitBox nav = box("nav");
  // Keeps texts whose top-left corner lies below the column's top and left of its right edge.
  std::vector<UiTestText> in_nav;
  for (const UiTestText& t : texts)
    if (t.box.y >= nav.y && t.box.x < nav.x + nav.width) in_nav.push_back(t);
  // Mail and Profile have entries in the label table but no button; Sending is absent because no
  // send is under way.
  for (const char* text : {"Mail", "Profile", "Sending"}) EXPECT_EQ(nullptr, ui_test_find_text(in_nav, text)) << text;

  // With both pictures the badge is the avatar image: no letter.
  view_->identity_avatar = AvatarKey{0x1234, 1, 0x12, 0x34};
  EXPECT_EQ(nullptr, ui_test_find_text(layout(), "B"));
  const KitBox avatar = box("nav_avatar");
  // The 6 px are the button's padding, 3 above and 3 below the badge.
  EXPECT_FLOAT_EQ(static_cast<float>(metric(THEME_METRIC_AVATAR_SIZE) + 6), avatar.height);
}

TEST_F(NavPane, EachClickableElementQueuesItsEvent) {
  struct Case {
    const char* element;
    int32_t index;
    int32_t kind, first;
  };
  // Expected kind and first argument for a press on the element's centre. Destination 4 comes from
  // the profile card, and folder 6 is the Sending row.
  const Case cases[] = {
      {"identity_copy", -1, UI_EVENT_COPY, 0}, {"nav_avatar", -1, UI_EVENT_PROFILE_SYMBOL, 512},
      {"profile", -1, UI_EVENT_DEST, 4},       {"compose", -1, UI_EVENT_COMPOSE, 0},
      {"folder", 0, UI_EVENT_FOLDER, 0},       {"folder", 1, UI_EVENT_FOLDER, 1},
      {"folder", 4, UI_EVENT_FOLDER, 4},       {"folder", 5, UI_EVENT_FOLDER, 5},
      {"folder", 6, UI_EVENT_FOLDER, 6},       {"dest", 1, UI_EVENT_DEST, 1},
      {"dest", 2, UI_EVENT_DEST, 2},           {"dest", 3, UI_EVENT_DEST, 3},
      {"dest", 5, UI_EVENT_DEST, 5},           {"dest", 6, UI_EVENT_DEST, 6},
  };
  // Without this flag the Sending row is not declared, and the press on folder 6 would have no
  // element to hit.
  view_->sending_any = 1;
  view_->sending_total = 2;
  layout();
  for (const Case& c : cases) {
    screen_expect_one_event(press(c.element, c.index), c.kind, c.first,
                            std::string(c.element) + " " + std::to_string(c.index));
  }
}

TEST_F(NavPane, FolderMenuButtonsOnlyOnInboxDraftsAndTrash) {
  layout();
  for (int32_t k = 0; k < 6; k++) {
    const bool menu = k == 0 || k == 3 || k == 5;
    // The button carries the folder number inside its name, as in "folder_bulk_5", whereas the
    // open menu is "folder_bulk_menu" with a separate index.
    const std::string id = "folder_bulk_" + std::to_string(k);
    ASSERT_EQ(menu, has(id.c_str())) << k;
    if (!menu) continue;
    // The menu button takes the press alone: the folder does not open under it.
    const std::vector<UiEvent> events = press(id.c_str());
    ASSERT_EQ(1u, events.size()) << k;
    EXPECT_EQ(UI_EVENT_BULK, events[0].kind) << k;
    // The first argument is 1, the operation 0 and the folder k: for Trash the word is 0x501.
    EXPECT_EQ(1 | k << 8, bulk_word(events[0])) << k;
  }
}

TEST_F(NavPane, FolderBulkMenuOffersTheFolderItsItems) {
  struct Item {
    const char* id;
    const char* label;
    int32_t word;
  };
  struct Case {
    int32_t folder;
    std::vector<Item> items;
  };
  // In each word the lowest digit is 3, the middle one the operation and the highest the folder.
  // "Empty Drafts" is operation 2 on folder 3, hence 0x323.
  const Case cases[] = {
      {0, {{"bulk_empty_inbox", "Empty Inbox", 0x023}, {"bulk_mark_all", "Mark all as read", 0x033}}},
      {3, {{"bulk_empty_drafts", "Empty Drafts", 0x323}}},
      {5, {{"bulk_empty_trash", "Empty Trash", 0x513}, {"bulk_restore_all", "Move all back to Inbox", 0x543}}},
  };
  // The ids and labels of all folder menus together. Counting how many are present shows that a
  // menu holds no item belonging to another folder, which checking its own items would miss.
  const char* const every_id[] = {"bulk_empty_inbox", "bulk_mark_all", "bulk_empty_drafts", "bulk_empty_trash",
                                  "bulk_restore_all"};
  const char* const every_label[] = {"Empty Inbox", "Mark all as read", "Empty Drafts", "Empty Trash",
                                     "Move all back to Inbox"};
  for (const Case& c : cases) {
    view_->bulk_menu_kind = 1;
    view_->bulk_menu_index = c.folder;
    const std::vector<UiTestText> texts = layout();
    // The menu must exist for the chosen folder and for none of the other five.
    for (int32_t k = 0; k < 6; k++) EXPECT_EQ(k == c.folder, has("folder_bulk_menu", k)) << c.folder << " " << k;

    size_t labels = 0;
    for (const char* label : every_label) labels += ui_test_find_text(texts, label) ? 1 : 0;
    EXPECT_EQ(c.items.size(), labels) << c.folder;
    size_t ids = 0;
    for (const char* id : every_id) ids += has(id) ? 1 : 0;
    EXPECT_EQ(c.items.size(), ids) << c.folder;

    // Its top-left corner sits on the folder column's top-right corner.
    const KitBox menu = box("folder_bulk_menu", c.folder);
    // The folder row is as wide as the wrapper column the menu attaches to, so its box can stand
    // in for the column's.
    const KitBox row = box("folder", c.folder);
    EXPECT_FLOAT_EQ(row.x + row.width, menu.x) << c.folder;
    EXPECT_FLOAT_EQ(row.y, menu.y) << c.folder;
    EXPECT_GE(menu.width, 180) << c.folder;
    EXPECT_LE(menu.width, 280) << c.folder;
    // Repeats kMenuZ from the pane, as the width limits above repeat kMenuMinWidth and
    // kMenuMaxWidth.
    EXPECT_EQ(28, z_index_of(ctx_->render_commands, kit_idi("folder_bulk_menu", static_cast<uint32_t>(c.folder)).id))
        << c.folder;

    for (const Item& item : c.items) {
      EXPECT_NE(nullptr, ui_test_find_text(texts, item.label)) << item.id;
      // The menu floats above everything under it: the press reaches its item only.
      const std::vector<UiEvent> events = press(item.id);
      ASSERT_EQ(1u, events.size()) << item.id;
      EXPECT_EQ(UI_EVENT_BULK, events[0].kind) << item.id;
      EXPECT_EQ(item.word, bulk_word(events[0])) << item.id;
    }
  }
  // The sender menu, or no menu, opens no folder menu.
  for (int32_t kind : {0, 2}) {
    view_->bulk_menu_kind = kind;
    view_->bulk_menu_index = 0;
    layout();
    for (int32_t k = 0; k < 6; k++) EXPECT_FALSE(has("folder_bulk_menu", k)) << kind << " " << k;
  }
}

TEST_F(NavPane, SendingRowOnlyWhileSendsAreListed) {
  struct Case {
    const char* what;
    int32_t any, total, selected;
    const char* title;
    const char* label;  // null: no row
  };
  // The empty title has to fall back to "Sending", and the last case shows that the row stays when
  // it is the selected one.
  const Case cases[] = {
      {"no sends", 0, 0, 0, "", nullptr},
      {"two sends", 1, 2, 0, "Sending", "Sending"},
      {"empty title", 1, 1, 0, "", "Sending"},
      {"pane open", 1, 7, 1, "Sending", "Sending"},
  };
  const float gap = static_cast<float>(metric(THEME_METRIC_SPACE_XS));
  const float divider = static_cast<float>(2 * metric(THEME_METRIC_SPACE_S) + 1);
  for (const Case& c : cases) {
    view_->sending_any = c.any;
    view_->sending_total = c.total;
    view_->sending_selected = c.selected;
    // The title is a fixed array in the view model; snprintf bounds the copy to its size and ends
    // it with a zero byte.
    snprintf(view_->sending_title, sizeof view_->sending_title, "%s", c.title);
    const std::vector<UiTestText> texts = layout();
    ASSERT_EQ(c.label != nullptr, has("folder", 6)) << c.what;
    const KitBox trash = box("folder", 5);
    const KitBox contacts = box("dest", 1);
    if (!c.label) {
      EXPECT_EQ(nullptr, ui_test_find_text(texts, "Sending")) << c.what;
      // The divider block follows the Trash row directly.
      EXPECT_FLOAT_EQ(trash.y + trash.height + gap + divider + gap, contacts.y) << c.what;
      continue;
    }
    EXPECT_NE(nullptr, ui_test_find_text(texts, c.label)) << c.what;
    // The row shows the number of sends in the place where a folder shows its unread count.
    EXPECT_NE(nullptr, ui_test_find_text(texts, std::to_string(c.total))) << c.what;
    const KitBox sending = box("folder", 6);
    EXPECT_FLOAT_EQ(trash.y + trash.height + gap, sending.y) << c.what;
    // The Sending row adds its own height and one gap between Trash and the divider; nothing else
    // may move.
    EXPECT_FLOAT_EQ(sending.y + sending.height + gap + divider + gap, contacts.y) << c.what;
  }
}

TEST_F(NavPane, DisabledDestinationsLeaveNoGap) {
  struct Case {
    const char* what;
    std::vector<int32_t> cleared;
    std::vector<int32_t> shown;  // in drawing order
  };
  // Settings (6) comes before Help (5) because that is the order in which the pane declares them.
  const Case cases[] = {
      {"all", {}, {1, 2, 3, 6, 5}},
      {"no wallet", {2}, {1, 3, 6, 5}},
      {"no contacts or transactions", {1, 3}, {2, 6, 5}},
      {"no help", {5}, {1, 2, 3, 6}},
  };
  const float gap = static_cast<float>(metric(THEME_METRIC_SPACE_XS));
  for (const Case& c : cases) {
    // Restores all flags first, since the view model keeps what the previous case cleared.
    for (int32_t& d : view_->destinations) d = 1;
    for (int32_t d : c.cleared) view_->destinations[d] = 0;
    layout();
    for (int32_t d : c.cleared) EXPECT_FALSE(has("dest", d)) << c.what << " " << d;
    // These flags are set, yet no "dest" element may exist for them: the pane never asks for a
    // button with these numbers.
    for (int32_t d : {0, 4, 7}) EXPECT_FALSE(has("dest", d)) << c.what << " " << d;
    for (size_t i = 1; i < c.shown.size(); i++) {
      const KitBox before = box("dest", c.shown[i - 1]);
      const KitBox after = box("dest", c.shown[i]);
      // The top group and the bottom group are apart; inside each the
      // buttons follow one another at the column's gap.
      if (c.shown[i - 1] <= 3 && c.shown[i] >= 5) continue;
      EXPECT_FLOAT_EQ(before.y + before.height + gap, after.y) << c.what << " " << i;
    }
    // The bottom buttons sit at the bottom of the column.
    const KitBox last = box("dest", c.shown.back());
    const KitBox nav = box("nav");
    EXPECT_FLOAT_EQ(nav.y + nav.height - static_cast<float>(metric(THEME_METRIC_SPACE_M)), last.y + last.height)
        << c.what;
  }
}

// The Settings dot: the 8 x 8 rectangle in `accent`, if any.
bool find_dot(const KitRenderCommandArray& commands, uint32_t accent, KitBox* out, int32_t* z_index) {
  // Stops at the first match and leaves both outputs untouched when there is none, so callers must
  // check the result first.
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_RECTANGLE || c.box.width != 8 || c.box.height != 8) continue;
    const KitColor& k = c.rectangle.color;
    // Red goes in the lowest byte and alpha in the highest, the layout of the theme colour it is
    // compared with: r 0x11, g 0x22, b 0x33, a 0xff gives 0xff332211.
    const uint32_t packed = static_cast<uint32_t>(k.r) | static_cast<uint32_t>(k.g) << 8 |
                            static_cast<uint32_t>(k.b) << 16 | static_cast<uint32_t>(k.a) << 24;
    if (packed != accent) continue;
    *out = c.box;
    *z_index = c.z_index;
    return true;
  }
  return false;
}

TEST_F(NavPane, SettingsDotOnlyWhenAnUpdateIsReported) {
  struct Case {
    const char* what;
    bool checked;
    int32_t available;
    bool dot;
  };
  // Separates a missing offer from an offer that reports nothing new; neither may draw the dot.
  const Case cases[] = {
      {"never checked", false, 0, false},
      {"checked, up to date", true, 0, false},
      {"checked, newer version", true, 1, true},
  };
  const uint32_t accent = ui_widget_colour(&theme_, THEME_COLOUR_ACCENT);
  UpdateInfo info{};
  for (const Case& c : cases) {
    info.update_available = c.available;
    // A null pointer stands for a check that has not been made. `info` is declared outside the
    // loop, so the pointer stays valid through the layout.
    view_->update_offer = c.checked ? &info : nullptr;
    layout();
    KitBox dot{};
    int32_t z = 0;
    ASSERT_EQ(c.dot, find_dot(ctx_->render_commands, accent, &dot, &z)) << c.what;
    if (!c.dot) continue;
    EXPECT_EQ(5, z) << c.what;
    const KitBox settings = box("dest", 6);
    // The dot's right edge lies 12 px inside the button's, and the next check centres it
    // vertically.
    EXPECT_FLOAT_EQ(settings.x + settings.width - 12, dot.x + dot.width) << c.what;
    EXPECT_FLOAT_EQ(settings.y + settings.height / 2, dot.y + dot.height / 2) << c.what;
    // A press on the dot still opens Settings.
    screen_expect_one_event(press_at(dot.x + 4, dot.y + 4), UI_EVENT_DEST, 6, c.what);
  }
}

TEST_F(NavPane, ComposeButtonShowsActiveWhileComposeIsOpen) {
  const KitColor dim = ui_color_from_rgba(ui_widget_colour(&theme_, THEME_COLOUR_ACCENT_DIM));
  for (int32_t open : {0, 1}) {
    view_->compose_open = open;
    layout();
    const KitBox compose = box("compose");
    bool filled = false;
    for (int32_t i = 0; i < ctx_->render_commands.length; i++) {
      const KitRenderCommand& c = ctx_->render_commands.items[i];
      // Recognises the button's own fill by its corner and width, since other rectangles may share
      // the colour. Alpha is not compared.
      if (c.type == KIT_RENDER_RECTANGLE && c.box.x == compose.x && c.box.y == compose.y &&
          c.box.width == compose.width && c.rectangle.color.r == dim.r && c.rectangle.color.g == dim.g &&
          c.rectangle.color.b == dim.b)
        filled = true;
    }
    // Checks both directions: the dim accent fill must be there while composing and must be gone
    // otherwise.
    EXPECT_EQ(open == 1, filled) << open;
  }
}

}  // namespace
