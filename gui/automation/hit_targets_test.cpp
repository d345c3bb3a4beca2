/*
 * Builds small layouts with the UI harness and checks what hit_regions_collect, hit_texts_collect
 * and the two name lookups make of them. A layout test runs one frame first and collects from the
 * same harness afterwards, because the collectors read the finished layout of the last frame. The
 * boxes carry a user word packed from an action and an index, and a box with the word 0 serves as
 * an element that must not be collected. Expected positions follow from the fixed sizes, paddings
 * and offsets in the layout functions, so changing one of those means recomputing the
 * expectations.
 */
#include "gui/automation/hit_targets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "updates/theme_text.h"

namespace {

constexpr const char* kMail = "\xEE\x84\x8F";  // an icon glyph
constexpr uint32_t kInk = 0xFF000000u;

// The returned count may exceed the capacity, so the resize gives the true list only up to 64
// regions; a larger layout would get blank records at its end.
std::vector<HitRegion> collect(UiContextHarness& h) {
  std::vector<HitRegion> out(64);
  const int32_t n = hit_regions_collect(h.ctx(), out.data(), static_cast<int32_t>(out.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The offset tells apart elements that share one id string, such as item 0 and item 1. The pointer
// leads into `regions` and is valid only while that vector lives unchanged.
const HitRegion* find(const std::vector<HitRegion>& regions, const std::string& id, uint32_t offset = 0) {
  for (const HitRegion& r : regions)
    if (id == r.id && r.offset == offset) return &r;
  return nullptr;
}

// A list 100 high at (20, 20) whose children are shifted up by 30: button
// 0 shows its lower half, 1 wholly, 2 its top 10 px, 3 nothing.
void scrolled_list() {
  kit_open(kit_id("frame"));
  KitElementDecl f{};
  f.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  f.layout.padding = KitPadding{20, 20, 20, 20};
  kit_configure(&f);
  kit_open(kit_id("list"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(200), kit_fixed(100)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.clip.vertical = true;
  d.clip.child_offset = KitVec2{0, -30};
  kit_configure(&d);
  for (uint32_t i = 0; i < 4; ++i) ui_test_box(kit_idi("item", i), 200, 60, ui_action_pack(UI_ACTION_ROW, (int32_t)i));
  kit_close();
  kit_close();
}

TEST(HitTargets, ScrolledListKeepsOnlyTheVisibleParts) {
  UiContextHarness h(800, 600);
  h.frame(scrolled_list);
  const std::vector<HitRegion> regions = collect(h);
  ASSERT_EQ(3u, regions.size());
  // The list's clip runs from y 20 to 120, and item i starts at 20 - 30 + 60 * i. Item 0 spans -10
  // to 50 and shows 20 to 50, item 1 shows all of 50 to 110, item 2 spans 110 to 170 and shows 10,
  // and item 3 starts at 170, below the clip.
  const struct {
    uint32_t item;
    float y, height;
  } cases[] = {{0, 20, 30}, {1, 50, 60}, {2, 110, 10}};
  for (const auto& c : cases) {
    const HitRegion* r = find(regions, "item", c.item);
    ASSERT_NE(nullptr, r) << c.item;
    EXPECT_FLOAT_EQ(20, r->x) << c.item;
    EXPECT_FLOAT_EQ(200, r->w) << c.item;
    EXPECT_FLOAT_EQ(c.y, r->y) << c.item;
    EXPECT_FLOAT_EQ(c.height, r->h) << c.item;
    EXPECT_EQ(UI_ACTION_ROW, r->kind);
    EXPECT_EQ((int32_t)c.item, r->index);
    EXPECT_STREQ("ROW", r->hit);
    EXPECT_EQ(0, r->layer);
    EXPECT_EQ(1, r->top);
  }
  EXPECT_EQ(nullptr, find(regions, "item", 3));
}

TEST(HitTargets, BoxesAreCutToTheLayoutArea) {
  UiContextHarness h(300, 200);
  h.frame([] {
    ui_test_box(kit_id("wide"), 500, 50, ui_action_pack(UI_ACTION_REFRESH, 0));
    kit_open(kit_id("away"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(40), kit_fixed(40)};
    d.floating.attach_to = KIT_ATTACH_TO_ROOT;
    // The box starts at x 400 in an area 300 wide, so no part of it is visible and the collector
    // must drop it whole, while "wide" is merely cut from 500 to 300.
    d.floating.offset = KitVec2{400, 10};
    d.floating.pointer_capture = KIT_POINTER_PASSTHROUGH;
    kit_configure(&d);
    kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_REFRESH, 1));
    kit_close();
  });
  const std::vector<HitRegion> regions = collect(h);
  ASSERT_EQ(1u, regions.size());
  EXPECT_STREQ("wide", regions[0].id);
  EXPECT_FLOAT_EQ(300, regions[0].w);
  EXPECT_FLOAT_EQ(50, regions[0].h);
}

// A button in the main tree, a capturing scrim with a modal and its button
// over it, and a pass-through badge over the scrim.
void under_modal(const ThemeRecord* theme, bool capture) {
  kit_open(kit_id("main"));
  KitElementDecl m{};
  m.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  m.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_CENTER};
  kit_configure(&m);
  ui_button(theme, "behind", nullptr, "Behind", UI_ACTION_COMPOSE, 0, kInk, 12);
  kit_close();

  kit_open(kit_id("test_scrim"));
  KitElementDecl s{};
  s.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  // The modal sits at the top, covering y 0 to 100, while "behind" is centred near y 300 of 600.
  // The two do not overlap, so only the full-size scrim can take the button off the top.
  s.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_TOP};
  s.floating.attach_to = KIT_ATTACH_TO_ROOT;
  s.floating.z_index = 12;
  // This is the one difference between the two passes of the test: a scrim that lets the pointer
  // through must leave "behind" on top although it covers the same area.
  s.floating.pointer_capture = capture ? KIT_POINTER_CAPTURE : KIT_POINTER_PASSTHROUGH;
  s.background_color = KitColor{0, 0, 0, 150};
  kit_configure(&s);
  kit_open(kit_id("test_modal"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(300), kit_fixed(100)};
  kit_configure(&d);
  ui_button(theme, "modal_ok", nullptr, "OK", UI_ACTION_MODAL_CLOSE, 0, kInk, 12);
  kit_close();
  kit_close();
}

TEST(HitTargets, AButtonUnderACapturingModalIsNotOnTop) {
  ThemeRecord theme{};
  theme_defaults(&theme);
  for (bool capture : {true, false}) {
    UiContextHarness h(800, 600);
    h.frame([&] { under_modal(&theme, capture); });
    const std::vector<HitRegion> regions = collect(h);
    ASSERT_EQ(2u, regions.size());
    const HitRegion* behind = find(regions, "behind");
    const HitRegion* ok = find(regions, "modal_ok");
    ASSERT_TRUE(behind && ok);
    EXPECT_EQ(capture ? 0 : 1, behind->top) << capture;
    EXPECT_EQ(0, behind->layer);
    EXPECT_EQ(1, ok->top);
    // The modal's button belongs to the tree of the scrim, the single floating root here, and
    // therefore reports layer 1.
    EXPECT_EQ(1, ok->layer);
    EXPECT_STREQ("MODAL_CLOSE", ok->hit);
    EXPECT_STREQ("Behind", behind->label);
  }
}

TEST(HitTargets, CapacityLimitsWritesButNotTheCount) {
  UiContextHarness h(800, 600);
  h.frame([] {
    for (uint32_t i = 0; i < 3; ++i) ui_test_box(kit_idi("b", i), 50, 20, ui_action_pack(UI_ACTION_PAGE, 1));
    ui_test_box(kit_id("inert"), 50, 20, 0);
  });
  EXPECT_EQ(3, hit_regions_collect(h.ctx(), nullptr, 0));
  // A null buffer has to win over a positive capacity: the regions are counted and nothing is
  // written.
  EXPECT_EQ(3, hit_regions_collect(h.ctx(), nullptr, 10));
  HitRegion out[3];
  // The fill pattern makes a stray write visible: a record that the collector must leave alone is
  // compared byte by byte with a copy taken before the calls.
  memset(out, 0x5A, sizeof out);
  const HitRegion untouched = out[0];
  EXPECT_EQ(3, hit_regions_collect(h.ctx(), out, 0));
  EXPECT_EQ(0, memcmp(&untouched, &out[0], sizeof untouched));
  // With room for one record, the first box is written and the second record keeps the pattern,
  // yet the result is still 3. The "inert" box is not in the count because its user word is 0.
  EXPECT_EQ(3, hit_regions_collect(h.ctx(), out, 1));
  EXPECT_EQ(0u, out[0].offset);
  EXPECT_EQ(0, memcmp(&untouched, &out[1], sizeof untouched));
  EXPECT_EQ(0, hit_regions_collect(nullptr, out, 3));
}

TEST(HitTargets, AnElementWithoutAnIdHasAnEmptyIdAndTheKitsIndex) {
  UiContextHarness h(800, 600);
  h.frame([] {
    kit_open(kit_id("row"));
    const KitElementDecl row{};
    kit_configure(&row);
    ui_test_box(kit_id("first"), 10, 10, 0);
    // 0xFFFF is the largest index the low 16 bits can hold, so this also shows that a full index
    // does not spill into the action code. The "first" box before it is not collected but still
    // takes child index 0.
    ui_test_anonymous_box(30, 30, ui_action_pack(UI_ACTION_ACTION, 0xFFFF));
    kit_close();
  });
  const std::vector<HitRegion> regions = collect(h);
  ASSERT_EQ(1u, regions.size());
  EXPECT_STREQ("", regions[0].id);
  EXPECT_EQ(1u, regions[0].offset);  // the second child of "row"
  EXPECT_EQ(UI_ACTION_ACTION, regions[0].kind);
  EXPECT_EQ(0xFFFF, regions[0].index);
}

TEST(HitTargets, LabelsAreTheShownTexts) {
  ThemeRecord theme{};
  theme_defaults(&theme);
  // 94 letters and then a two-byte character: the cut at 95 bytes would split it.
  const std::string long_text = std::string(94, 'a') + "\xC3\xA9" + "tail";
  const std::string bees(93, 'b');  // the kit keeps pointing at its texts
  UiContextHarness h(2000, 600);
  ui_test_widget_frame(h, [&] {
    ui_button(&theme, "icon_text", kMail, "Inbox", UI_ACTION_FOLDER, 1, kInk, 12);
    ui_button(&theme, "icon_only", kMail, nullptr, UI_ACTION_REFRESH, 0, kInk, 12);
    // The inner box has no action and gives no region of its own, but its text still belongs to
    // the label of "two", after "Alice" and one blank.
    ui_test_box(kit_id("two"), 400, 60, ui_action_pack(UI_ACTION_ROW, 0), [&] {
      ui_text(&theme, "Alice", kInk, 12, 0);
      ui_test_box(kit_id("inner"), 100, 20, 0, [&] { ui_text(&theme, "Hello there", kInk, 12, 0); });
    });
    ui_test_box(kit_id("long"), 1900, 40, ui_action_pack(UI_ACTION_ROW, 1),
                [&] { ui_text_nowrap(&theme, long_text.c_str(), kInk, 12, 0); });
    ui_test_box(kit_id("long2"), 1900, 40, ui_action_pack(UI_ACTION_ROW, 2), [&] {
      ui_text_nowrap(&theme, bees.c_str(), kInk, 12, 0);
      ui_text_nowrap(&theme, "cd", kInk, 12, 0);
    });
  });
  const std::vector<HitRegion> regions = collect(h);
  // A label holds 95 bytes and a terminator. In "long" the 94 letters and the two-byte character
  // would need 96, so the character is dropped whole. In "long2" the 93 letters and a blank make
  // 94, which leaves room for "c" but not for "d". The icon glyph appears in no expected label.
  const struct {
    const char* id;
    std::string label;
  } cases[] = {
      {"icon_text", "Inbox"},
      {"icon_only", ""},
      {"two", "Alice Hello there"},
      {"long", std::string(94, 'a')},
      {"long2", std::string(93, 'b') + " c"},
  };
  for (const auto& c : cases) {
    const HitRegion* r = find(regions, c.id);
    ASSERT_NE(nullptr, r) << c.id;
    EXPECT_EQ(c.label, r->label) << c.id;
  }
}

// The shown texts one per line, in order: a text scrolled out of its clip is
// left out, and a buffer too small for the next text ends the list there.
TEST(HitTargets, TextsAreTheShownOnesOnePerLine) {
  ThemeRecord theme{};
  theme_defaults(&theme);
  UiContextHarness h(800, 600);
  ui_test_widget_frame(h, [&] {
    ui_text_nowrap(&theme, "Backup complete", kInk, 12, 0);
    ui_button(&theme, "dismiss", nullptr, "Dismiss", UI_ACTION_REFRESH, 0, kInk, 12);
    kit_open(kit_id("clipped"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(200), kit_fixed(40)};
    d.layout.direction = KIT_TOP_TO_BOTTOM;
    d.clip.vertical = true;
    kit_configure(&d);
    ui_text_nowrap(&theme, "in view", kInk, 12, 0);
    // The filler is 80 high in a clip of 40, which pushes the text after it wholly below the
    // visible part.
    ui_test_box(kit_id("filler"), 200, 80, 0);
    ui_text_nowrap(&theme, "scrolled away", kInk, 12, 0);
    kit_close();
  });
  char texts[128];
  EXPECT_EQ(3, hit_texts_collect(h.ctx(), texts, sizeof texts));
  EXPECT_STREQ("Backup complete\nDismiss\nin view\n", texts);
  // The first line takes 16 of the 24 bytes. "Dismiss" with its line break needs 8 more and the
  // terminator one, 25 in all, so the list ends after one text.
  char small[24];
  EXPECT_EQ(1, hit_texts_collect(h.ctx(), small, sizeof small));
  EXPECT_STREQ("Backup complete\n", small);
  EXPECT_EQ(0, hit_texts_collect(nullptr, small, sizeof small));
  // Without a context the buffer is still terminated; it held the first line from the call before.
  EXPECT_STREQ("", small);
}

TEST(HitTargets, KindNames) {
  const struct {
    const char* name;
    int32_t code;
  } names[] = {
      {"FOLDER", 1},     {"folder", 1},      {"FoLdEr", 1},
      {"HIT_FOLDER", 1}, {"hit_FOLDER", 1},  {"Hit_folder", 1},
      {"HIT_", 0},       {"FOLDERS", 0},     {"", 0},
      {"HIT-FOLDER", 0}, {"hitFOLDER", 0},   {"theme_font_download", 183},
      {"send_cancel", 72}, {"SEND_DISMISS", 0}, {"HIT_HIT_FOLDER", 0},
  };
  // The rejected names fix the rules: the prefix is removed once and needs its underscore, and the
  // rest must match a whole name, so "FOLDERS" does not find "FOLDER".
  for (const auto& n : names) EXPECT_EQ(n.code, hit_kind_from_name(n.name)) << n.name;
  EXPECT_EQ(0, hit_kind_from_name(nullptr));

  EXPECT_STREQ("FOLDER", hit_kind_name(1));
  EXPECT_STREQ("THEME_FONT_DOWNLOAD", hit_kind_name(183));
  // Code 73 lies between the named codes 72 and 183 and has no name itself, so a caller cannot
  // take a code within the range as a named one.
  EXPECT_STREQ("", hit_kind_name(73));
  EXPECT_STREQ("", hit_kind_name(0));
  EXPECT_STREQ("", hit_kind_name(-1));
}

}  // namespace
