/*
 * Runs the widgets through real layout frames and checks what comes out: the text runs and render
 * commands of the frame, the boxes of named elements, and the events a press queues. A
 * UiContextHarness supplies the context, and the drawing tests build a new one for each table
 * case, so hover and queued events cannot carry over. A frame has to be laid out before an element
 * can be looked up, pressed or hovered, because its position comes from that layout. Expected
 * colours and metrics are mostly read from the same default theme record that is handed to the
 * widgets. The text helpers are called directly, without a frame.
 */
#include "gui/shell/ui_widgets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_text_field.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "render/avatar.h"
#include "render/icons.h"
#include "updates/theme_text.h"

namespace {

constexpr const char* kMail = "\xEE\x84\x8F";      // U+E10F
constexpr const char* kMailOpen = "\xEE\x8D\xA3";  // U+E363
constexpr const char* kInbox = "\xEE\x83\xB7";     // U+E0F7
// Opaque red as a packed word: the low byte FF is red, the high byte FF is alpha, green and blue
// are 0. Passing it as a widget's colour makes that colour easy to tell from the theme's own
// choices.
constexpr uint32_t kRed = 0xFF0000FFu;

class UiWidgets : public ::testing::Test {
 protected:
  // Refilled before each test, so a test may change the record without affecting the next one.
  void SetUp() override { theme_defaults(&theme_); }
  uint32_t colour(int32_t key) const { return ui_widget_colour(&theme_, key); }

  // Two frames with the pointer over `name` in between, so that hover looks
  // and hints show in the second.
  std::vector<UiTestText> hovered_texts(UiContextHarness& h, const char* name, const std::function<void()>& declare) {
    // The first frame only gives the element a box; without it there would be no centre to move
    // the pointer to. The hover then takes effect in the second frame, whose texts are returned.
    // The declare callback therefore runs twice and must declare the same elements both times.
    ui_test_widget_frame(h, declare);
    float x = 0, y = 0;
    EXPECT_TRUE(ui_test_centre(h.ctx(), name, -1, &x, &y)) << name;
    ui_test_hover(h.ctx(), x, y);
    return ui_test_texts(ui_test_widget_frame(h, declare));
  }

  ThemeRecord theme_{};
};

// A left-to-right row, so that runs sit side by side.
void row(const std::function<void()>& children) {
  // Open, configure, children, close is the required order: whatever the callback declares lands
  // inside this element. The height is fitted to the children, which lets a test read a child's
  // height from the row's box even when the child draws nothing.
  kit_open(kit_id("test_row"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  children();
  kit_close();
}

// Presses the centre of each widget and compares the queued event with the one its packed action
// word should produce. This covers the whole path from the kind and index given to the widget to
// the unpacked click arguments.
TEST_F(UiWidgets, PressInsideAClickableWidgetQueuesItsEvent) {
  struct Case {
    const char* what;
    std::function<void(UiContext*, const ThemeRecord*)> declare;
    const char* element;
    // Used both to find the element and to separate repeated ids: the destination row is looked up
    // as "dest" with 2, while its event carries the action index 4, so the two numbers cannot be
    // swapped unnoticed.
    int32_t index;  // -1 for a plain id
    bool queued;
    int32_t kind, first, second, third;
  };
  // The first number after the label is the action kind, the next its index. Kind 0 must queue
  // nothing. The menu item's index 7 arrives as the second argument with -1 in the first, and the
  // bulk item's 3, 5, 2 come back out of one packed argument. Both folder cases declare the same
  // row and differ only in which element is pressed.
  const Case cases[] = {
      {"labelled button", [](UiContext*, const ThemeRecord* t) { ui_button(t, "b", nullptr, "Reply", 8, 1, kRed, 12); },
       "b", -1, true, UI_EVENT_ACTION, 1, 0, 0},
      {"icon button", [](UiContext*, const ThemeRecord* t) { ui_button(t, "b", kMail, nullptr, 8, 8, kRed, 12); }, "b",
       -1, true, UI_EVENT_ACTION, 8, 0, 0},
      {"disabled button", [](UiContext*, const ThemeRecord* t) { ui_button(t, "b", nullptr, "Send", 0, 0, kRed, 12); },
       "b", -1, false, 0, 0, 0, 0},
      {"menu item", [](UiContext*, const ThemeRecord* t) { ui_menu_item(t, "m", "Copy", 47, 7, kRed, 12); }, "m", -1,
       true, UI_EVENT_MENU, -1, 7, 0},
      {"bulk menu item", [](UiContext*, const ThemeRecord* t) { ui_bulk_menu_item(t, "bm", "Trash all", 5, 2); }, "bm",
       -1, true, UI_EVENT_BULK, 3, 5, 2},
      {"destination", [](UiContext* c, const ThemeRecord* t) { ui_nav_dest_button(c, t, 2, 4, kInbox, "Wallet", 0); },
       "dest", 2, true, UI_EVENT_DEST, 4, 0, 0},
      {"folder row",
       [](UiContext* c, const ThemeRecord* t) { ui_nav_folder_row(c, t, "folder", 1, 1, 5, kInbox, "Trash", 2, 0, 3); },
       "folder", 1, true, UI_EVENT_FOLDER, 5, 0, 0},
      {"folder bulk button",
       [](UiContext* c, const ThemeRecord* t) { ui_nav_folder_row(c, t, "folder", 1, 1, 5, kInbox, "Trash", 2, 0, 3); },
       "folder_bulk_3", -1, true, UI_EVENT_BULK, 1, 0, 3},
  };
  for (const Case& c : cases) {
    UiContextHarness h;
    ui_test_widget_frame(h, [&] { c.declare(h.ctx(), &theme_); });
    float x = 0, y = 0;
    ASSERT_TRUE(ui_test_centre(h.ctx(), c.element, c.index, &x, &y)) << c.what;
    const std::vector<UiEvent> events = ui_test_press(h.ctx(), x, y);
    if (!c.queued) {
      EXPECT_TRUE(events.empty()) << c.what;
      continue;
    }
    // The bulk button inside the folder row takes the press alone.
    ASSERT_EQ(1u, events.size()) << c.what;
    const UiEvent& ev = events.back();
    EXPECT_EQ(c.kind, ev.kind) << c.what;
    EXPECT_EQ(c.first, ev.args.click.first) << c.what;
    EXPECT_EQ(c.second, ev.args.click.second) << c.what;
    EXPECT_EQ(c.third, ev.args.click.third) << c.what;
  }
}

// A hint appears only for an icon without a label, with the ACTION kind and an index that has a
// tooltip. Index 8 also depends on the glyph: the same kind and index read "Mark read" with one
// icon and "Mark unread" with the other.
TEST_F(UiWidgets, IconOnlyActionButtonsHintWhileHovered) {
  struct Case {
    const char* what;
    const char* glyph;
    const char* label;
    int32_t kind, index;
    const char* hint;  // null: no hint
  };
  const Case cases[] = {
      {"mark read", kMail, nullptr, 8, 8, "Mark read"},
      {"mark unread", kMailOpen, nullptr, 8, 8, "Mark unread"},
      {"reply", kMail, nullptr, 8, 1, "Reply"},
      {"delete", kMail, nullptr, 8, 11, "Delete permanently"},
      {"index without a tooltip", kMail, nullptr, 8, 12, nullptr},
      {"other kind", kMail, nullptr, 4, 8, nullptr},
      {"labelled", kMail, "Read", 8, 8, nullptr},
  };
  for (const Case& c : cases) {
    UiContextHarness h;
    const std::vector<UiTestText> texts =
        hovered_texts(h, "b", [&] { ui_button(&theme_, "b", c.glyph, c.label, c.kind, c.index, kRed, 12); });
    // Icons are drawn as images and add no text run, so the total is the hint plus the label.
    // "mark read" expects 1 + 0 and "labelled" expects 0 + 1, which proves the one run there is
    // the label and not a hint.
    const size_t expected = (c.hint ? 1u : 0u) + (c.label ? 1u : 0u);
    ASSERT_EQ(expected, texts.size()) << c.what;
    if (c.hint) {
      EXPECT_EQ(c.hint, texts[0].text) << c.what;
      EXPECT_EQ(colour(THEME_COLOUR_TEXT), texts[0].colour) << c.what;
    }
  }
  // Without the pointer over it no hint shows.
  UiContextHarness h;
  const std::vector<UiTestText> texts =
      ui_test_texts(ui_test_widget_frame(h, [&] { ui_button(&theme_, "b", kMail, nullptr, 8, 8, kRed, 12); }));
  EXPECT_TRUE(texts.empty());
}

TEST_F(UiWidgets, EllipsizeToWidthKeepsWholeCharacters) {
  // 8 px a byte; "…" is three bytes, 24 px.
  struct Case {
    const char* what;
    const char* text;
    float max_width;
    const char* expected;
  };
  // "abcd" is 32 px and the limit is inclusive. The accented text is 7 bytes, 56 px, over 48; the
  // mark takes 24, leaving 24 px for "a" and one two-byte character. "ab   cdefgh" leaves 40 px,
  // five bytes, and the three blanks among them are then dropped. For blanks only, the mark is
  // returned although its 24 px exceed the limit of 8.
  const Case cases[] = {
      {"exactly fits", "abcd", 32, "abcd"},
      {"blanks only", "    ", 8, "\xE2\x80\xA6"},
      {"cut before a two-byte character", "a\xC3\xA9\xC3\xA9\xC3\xA9", 48, "a\xC3\xA9\xE2\x80\xA6"},
      {"trailing blanks dropped", "ab   cdefgh", 64, "ab\xE2\x80\xA6"},
      {"empty", "", 10, ""},
  };
  UiContextHarness h;
  for (const Case& c : cases)
    EXPECT_STREQ(c.expected, ui_ellipsize_to_width(h.ctx(), c.text, 0, 12, c.max_width)) << c.what;
  const char* text = "abcd";
  // Compares pointers, not contents: text that fits comes back as the caller's own string, so it
  // lives as long as the caller keeps it and not just for the frame.
  EXPECT_EQ(text, ui_ellipsize_to_width(h.ctx(), text, 0, 12, 32));  // no copy
  EXPECT_STREQ("", ui_ellipsize_to_width(h.ctx(), nullptr, 0, 12, 32));
  // Without a measure function widths read as 0, so the 32 px text counts as fitting into 1 px and
  // is returned unchanged. This changes the shared context, so it has to stay after the cases that
  // need real widths.
  h.ctx()->measure_fn = nullptr;
  EXPECT_EQ(text, ui_ellipsize_to_width(h.ctx(), text, 0, 12, 1));
  EXPECT_EQ(0, ui_measure_text(h.ctx(), text, 4, 0, 12));
}

TEST_F(UiWidgets, EllipsizeCharsCountsCharactersNotBytes) {
  struct Case {
    const char* text;
    int32_t max_chars;
    const char* expected;
  };
  // The limit counts code points. The last case holds a three-byte character, a four-byte
  // character and "z": limit 2 keeps the first 7 bytes whole and adds the mark. Text of exactly
  // the limit stays as it is, which is why "" with limit 0 gains no mark while "abc" with limit 0
  // becomes the mark alone.
  const Case cases[] = {
      {"abcdef", 3, "abc\xE2\x80\xA6"},
      {"ab", 3, "ab"},
      {"abc", 3, "abc"},
      {"abc", 0, "\xE2\x80\xA6"},
      {"", 0, ""},
      {"\xC3\xA9\xC3\xA9x", 1, "\xC3\xA9\xE2\x80\xA6"},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80z", 2, "\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA6"},
  };
  UiContextHarness h;
  for (const Case& c : cases)
    EXPECT_STREQ(c.expected, ui_ellipsize_chars(h.ctx(), c.text, c.max_chars)) << c.text << " " << c.max_chars;
  EXPECT_STREQ("", ui_ellipsize_chars(h.ctx(), nullptr, 3));
}

TEST_F(UiWidgets, NameAddressTextSplitsIntoMutedNameAndAddress) {
  const std::string long_name(70, 'n');
  // Must outlive the case table, which keeps only the pointer from c_str().
  const std::string long_text = long_name + " 1.2";
  struct Case {
    const char* what;
    const char* text;
    std::string name;  // empty: one run
    std::string address;
  };
  // The split is tried at a digit that begins the address, then at an at sign, which stays with
  // the address, then at the last blank. Text that starts with a digit or has no split point stays
  // one run. In the last case 70 letters are cut to 63, yet the address "1.2" is still complete,
  // so the cut shortens only the name.
  const Case cases[] = {
      {"two words and a dotted address", "Alice Smith 12.34.56.78", "Alice Smith", "12.34.56.78"},
      {"at sign without a digit before it", "bob@example.org", "bob", "@example.org"},
      {"after the last blank", "Carol Jones", "Carol", "Jones"},
      {"starts with a digit", "7 dwarves", "", "7 dwarves"},
      {"one word", "single", "", "single"},
      {"null", nullptr, "", ""},
      {"name cut to 63 bytes", long_text.c_str(), std::string(63, 'n'), "1.2"},
  };
  for (const Case& c : cases) {
    // The wide context leaves room for the 63-byte name and its address side by side, which the
    // position check below relies on.
    UiContextHarness h(1600, 600);
    const std::vector<UiTestText> texts = ui_test_texts(
        ui_test_widget_frame(h, [&] { row([&] { ui_name_address_text(&theme_, h.ctx(), c.text, kRed); }); }));
    if (c.name.empty()) {
      if (c.address.empty()) {  // the kit draws no empty run
        EXPECT_TRUE(texts.empty()) << c.what;
        continue;
      }
      ASSERT_EQ(1u, texts.size()) << c.what;
      EXPECT_EQ(c.address, texts[0].text) << c.what;
      // An unsplit text takes the theme's text colour, not the address colour passed in, here
      // kRed.
      EXPECT_EQ(colour(THEME_COLOUR_TEXT), texts[0].colour) << c.what;
      continue;
    }
    ASSERT_EQ(2u, texts.size()) << c.what;
    EXPECT_EQ(c.name, texts[0].text) << c.what;
    EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), texts[0].colour) << c.what;
    EXPECT_EQ(c.address, texts[1].text) << c.what;
    EXPECT_EQ(kRed, texts[1].colour) << c.what;
    EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_ID_MEDIUM), texts[1].font_id) << c.what;
    // The address starts 4 units after the right edge of the name. This holds only in a
    // left-to-right parent, hence the surrounding row.
    EXPECT_FLOAT_EQ(texts[0].box.x + texts[0].box.width + 4, texts[1].box.x) << c.what;
  }
  UiContextHarness h;
  const std::vector<UiTestText> texts = ui_test_texts(
      ui_test_widget_frame(h, [&] { row([&] { ui_name_address_text_default(&theme_, h.ctx(), "Ann 5"); }); }));
  ASSERT_EQ(2u, texts.size());
  // The default variant differs in the address colour: the theme's text colour takes the place of
  // a caller's choice.
  EXPECT_EQ(colour(THEME_COLOUR_TEXT), texts[1].colour);
}

// The first render command of `type`, or null.
const KitRenderCommand* first_of(const KitRenderCommandArray& commands, KitRenderCommandType type) {
  for (int32_t i = 0; i < commands.length; i++)
    if (commands.items[i].type == type) return &commands.items[i];
  return nullptr;
}

// Turns a render command's colour back into the theme's packed form so the two compare as one
// number. Each channel becomes unsigned before its shift, since 255 shifted by 24 does not fit a
// signed int. Red 255 and alpha 255 with the others 0 give 0xFF0000FF.
uint32_t pack(KitColor c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

TEST_F(UiWidgets, ClassBadgeShowsTheClassDiscOrTheAvatar) {
  // The widget passes on the address of the spec, not a copy, so both specs are declared outside
  // the loop and outlive the frames drawn with them. The -1 in the second one marks a missing
  // overlay picture, which must make the badge fall back to the letter disc.
  const AvatarSpec both{0, 1, 4, 9};
  const AvatarSpec no_overlay{0, 1, 4, -1};
  struct Case {
    const char* what;
    int32_t mailbox_class;
    const AvatarSpec* avatar;
    const char* letter;  // null: the avatar image
    int32_t background;
  };
  // Letter case matters: class 1 shows "b" and class 2 shows "B". Class 7 lies outside 1..5 and
  // gets "?" on the surface colour. The last two cases share class 2, so only the spec decides
  // between disc and image.
  const Case cases[] = {
      {"kilo", 3, nullptr, "K", THEME_COLOUR_AVATAR_KILO},
      {"bit", 1, nullptr, "b", THEME_COLOUR_AVATAR_BIT},
      {"unknown class", 7, nullptr, "?", THEME_COLOUR_SURFACE},
      {"avatar without overlay", 2, &no_overlay, "B", THEME_COLOUR_AVATAR_BYTE},
      {"avatar", 2, &both, nullptr, 0},
  };
  for (const Case& c : cases) {
    UiContextHarness h;
    const KitRenderCommandArray commands =
        ui_test_widget_frame(h, [&] { ui_class_badge(&theme_, c.mailbox_class, 96, 48, c.avatar); });
    const KitRenderCommand* image = first_of(commands, KIT_RENDER_IMAGE);
    if (!c.letter) {
      ASSERT_NE(nullptr, image) << c.what;
      EXPECT_EQ(static_cast<const void*>(c.avatar), image->image.image_data) << c.what;
      // The avatar is narrower than the badge but keeps its full height: 0.72 * 96 is 69.12 wide
      // and 96 high. The tolerance absorbs float rounding in the product.
      EXPECT_NEAR(0.72f * 96, image->box.width, 0.01) << c.what;
      EXPECT_FLOAT_EQ(96, image->box.height) << c.what;
      EXPECT_EQ(nullptr, first_of(commands, KIT_RENDER_TEXT)) << c.what;
      continue;
    }
    EXPECT_EQ(nullptr, image) << c.what;
    const KitRenderCommand* disc = first_of(commands, KIT_RENDER_RECTANGLE);
    ASSERT_NE(nullptr, disc) << c.what;
    EXPECT_EQ(colour(c.background), pack(disc->rectangle.color)) << c.what;
    const std::vector<UiTestText> texts = ui_test_texts(commands);
    ASSERT_EQ(1u, texts.size()) << c.what;
    EXPECT_EQ(c.letter, texts[0].text) << c.what;
    EXPECT_EQ(colour(THEME_COLOUR_AVATAR_TEXT), texts[0].colour) << c.what;
    // Belongs to the badge size 96 passed above; changing that size means changing this number
    // too.
    EXPECT_EQ(42, texts[0].font_size) << c.what;
  }
}

TEST_F(UiWidgets, IconsAndStarMarkUseTheirGlyphAndTint) {
  struct Case {
    const char* what;
    std::function<void(const ThemeRecord*)> declare;
    uint32_t code_point;  // 0: no image
    uint32_t tint;
    float side;
  };
  // A checked star ignores the caller's kRed and uses its own gold, 0xFF15CCFA, which reads from
  // the low byte as red FA, green CC, blue 15, alpha FF. Size 0 is raised to 1, and an unknown
  // glyph draws no image but still takes up its 16 units.
  const Case cases[] = {
      {"checked star", [](const ThemeRecord* t) { ui_check_mark(t, 1, kRed, 20); }, 0xE9F0, 0xFF15CCFAu, 20},
      {"unchecked star", [](const ThemeRecord* t) { ui_check_mark(t, 0, kRed, 20); }, 0xE176, kRed, 20},
      {"icon at least 1", [](const ThemeRecord* t) { ui_icon(t, kMail, kRed, 0); }, 0xE10F, kRed, 1},
      {"unknown glyph", [](const ThemeRecord* t) { ui_icon(t, "x", kRed, 16); }, 0, 0, 16},
      {"default size", [](const ThemeRecord* t) { ui_icon_default(t, kInbox, kRed); }, 0xE0F7, kRed, 16},
  };
  for (const Case& c : cases) {
    UiContextHarness h;
    const KitRenderCommandArray commands = ui_test_widget_frame(h, [&] { row([&] { c.declare(&theme_); }); });
    float x = 0, y = 0, w = 0, ht = 0;
    ASSERT_TRUE(ui_element_rect(h.ctx(), "test_row", -1, &x, &y, &w, &ht)) << c.what;
    // The row is as high as its only child, so this checks the icon's size even in the case that
    // draws no image to measure.
    EXPECT_FLOAT_EQ(c.side, ht) << c.what;
    const KitRenderCommand* image = first_of(commands, KIT_RENDER_IMAGE);
    if (!c.code_point) {
      EXPECT_EQ(nullptr, image) << c.what;
      continue;
    }
    ASSERT_NE(nullptr, image) << c.what;
    const IconHandle* handle = static_cast<const IconHandle*>(image->image.image_data);
    // The same image field carries an AvatarSpec for class badges, so the tag confirms that an
    // icon handle was stored here before the code point is compared.
    EXPECT_EQ(RENDER_ICON_TAG, handle->tag) << c.what;
    EXPECT_EQ(c.code_point, handle->code_point) << c.what;
    EXPECT_EQ(c.tint, pack(image->image.tint)) << c.what;
    EXPECT_FLOAT_EQ(c.side, image->box.width) << c.what;
  }
}

TEST_F(UiWidgets, FolderRowShowsItsCountAndBulkButton) {
  struct Case {
    const char* what;
    int32_t count, selected, bulk_index;
    bool count_shown, badge, bulk_button;
  };
  // A count of 0 is not shown, and only a selected row puts its count in a badge. Bulk index -1
  // means no bulk button; 2 must create the element "folder_bulk_2".
  const Case cases[] = {
      {"count 0", 0, 0, -1, false, false, false},
      {"unselected count", 3, 0, -1, true, false, false},
      {"selected count in a badge", 3, 1, -1, true, true, false},
      {"bulk button", 0, 0, 2, false, false, true},
  };
  for (const Case& c : cases) {
    UiContextHarness h;
    const std::vector<UiTestText> texts = ui_test_texts(ui_test_widget_frame(h, [&] {
      ui_nav_folder_row(h.ctx(), &theme_, "folder", 0, 1, 0, kInbox, "Inbox", c.count, c.selected, c.bulk_index);
    }));
    const UiTestText* count = ui_test_find_text(texts, "3");
    EXPECT_EQ(c.count_shown, count != nullptr) << c.what;
    if (count) {
      // The badge changes the count's look as well as its background: medium font in the text
      // colour, against body font in the muted colour for a plain count.
      EXPECT_EQ(colour(c.badge ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED), count->colour) << c.what;
      EXPECT_EQ(ui_widget_metric(&theme_, c.badge ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY),
                count->font_id)
          << c.what;
    }
    const UiTestText* label = ui_test_find_text(texts, "Inbox");
    ASSERT_NE(nullptr, label) << c.what;
    EXPECT_EQ(ui_widget_metric(&theme_, c.selected ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY),
              label->font_id)
        << c.what;
    // The four null outputs ask only whether the element exists; the index is already part of the
    // name, so it is looked up as a plain id with -1.
    EXPECT_EQ(c.bulk_button, ui_element_rect(h.ctx(), "folder_bulk_2", -1, nullptr, nullptr, nullptr, nullptr) == 1)
        << c.what;
    float x = 0, y = 0, w = 0, ht = 0;
    ASSERT_TRUE(ui_element_rect(h.ctx(), "folder", 0, &x, &y, &w, &ht)) << c.what;
    // The height is the same in all four cases, so neither the badge nor the bulk button may make
    // a row taller and shift the rows below it.
    EXPECT_FLOAT_EQ(38, ht) << c.what;
  }
}

TEST_F(UiWidgets, ChipsDividerAndPackedBulkArgument) {
  UiContextHarness h;
  const KitRenderCommandArray commands = ui_test_widget_frame(h, [&] {
    ui_chip(&theme_, "Inbox", kRed);
    ui_chip_colored(&theme_, "Paid", 0x112233FFu, kRed);
    ui_divider(&theme_);
  });
  const std::vector<UiTestText> texts = ui_test_texts(commands);
  ASSERT_EQ(2u, texts.size());
  for (const UiTestText& t : texts) {
    EXPECT_EQ(kRed, t.colour);
    EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_XS), t.font_size);
  }
  // Rectangles are told apart by their order, which follows the declarations: the filled chip
  // comes first, the divider second. The outlined chip adds a border and no rectangle, so
  // declaring the widgets in another order would break these checks.
  int32_t fills = 0, borders = 0;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE) {
      fills++;
      if (fills == 1) {
        EXPECT_EQ(0x112233FFu, pack(c.rectangle.color));
      }
      if (fills == 2) {
        EXPECT_EQ(colour(THEME_COLOUR_DIVIDER), pack(c.rectangle.color));
        EXPECT_FLOAT_EQ(1, c.box.height);
      }
    }
    if (c.type == KIT_RENDER_BORDER) borders++;
  }
  EXPECT_EQ(2, fills);
  EXPECT_EQ(1, borders);  // only the outlined chip

  struct Case {
    int32_t a, b, c, packed;
  };
  // 3 | 5 << 4 | 2 << 8 gives 0x253. The third value keeps only its low four bits, so 0x1F becomes
  // 0xF00 and the word 0xF13. The second value is not masked: 0x20 << 4 is 0x200, which lands in
  // the bits of the third, so callers must keep it within 0..15.
  for (const Case c : {Case{3, 5, 2, 0x253}, Case{3, 1, 0x1F, 0xF13}, Case{1, 0, 0, 1}, Case{0, 0x20, 0, 0x200}})
    EXPECT_EQ(c.packed, ui_pack_bulk_arg(c.a, c.b, c.c)) << c.a << "," << c.b << "," << c.c;
  EXPECT_EQ(0u, ui_color_transparent());
}

}  // namespace
