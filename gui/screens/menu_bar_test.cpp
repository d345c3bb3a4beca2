/*
 * Tests the menu bar by laying out the whole window and reading back boxes, texts and queued
 * events. Each test sets open_menu and the enabled flags on the view, calls layout, then looks
 * elements up by id or presses them. The view has to be set first, because a layout shows only
 * what the view held when it ran. The expected titles, item counts and codes are written out here,
 * so a change to the menu tables must be repeated in these tests.
 */
#include "gui/screens/menu_bar.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "gui/lookup_tables.h"
#include "gui/screens/screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// The whole window laid out by the frame layout (8 px a byte text).
class MenuBar : public ::testing::Test, public ScreenHarness {
 protected:
  MenuBar() : ScreenHarness(ui_test_measure8) {}
  // Starts with no menu open and all items enabled. Code 0 is left alone because menu_item treats
  // codes below 1 as disabled.
  void SetUp() override {
    view_->open_menu = -1;
    for (int32_t code = 1; code < VIEW_MENU_ACTIONS; code++) view_->menu_enabled[code] = 1;
  }
  void layout() { layout_window(screen_test_input(1600, 900)); }
  // The texts inside the element that are drawn on top: a drop floats over
  // the panes' own texts.
  std::vector<UiTestText> texts_in(const char* id, int32_t index) {
    // Works in two passes: the first finds the highest z among the texts inside the box, the
    // second collects the texts at that z. For an item over the message list, the list's own texts
    // lie lower and drop out. With no text inside the box the result is empty.
    const KitBox box = rect(id, index);
    const std::vector<UiTestText> texts = ui_test_texts(ctx_->render_commands);
    int16_t top = INT16_MIN;
    size_t n = 0;
    for (int32_t i = 0; i < ctx_->render_commands.length; i++) {
      const KitRenderCommand& c = ctx_->render_commands.items[i];
      if (c.type != KIT_RENDER_TEXT) continue;
      if (screen_box_inside(texts[n].box, box) && c.z_index > top) top = c.z_index;
      // n counts text commands only and keeps texts[n] in step with them, so it must advance for
      // texts outside the box too.
      n++;
    }
    std::vector<UiTestText> out;
    n = 0;
    for (int32_t i = 0; i < ctx_->render_commands.length; i++) {
      const KitRenderCommand& c = ctx_->render_commands.items[i];
      if (c.type != KIT_RENDER_TEXT) continue;
      if (screen_box_inside(texts[n].box, box) && c.z_index == top) out.push_back(texts[n]);
      n++;
    }
    return out;
  }
  std::vector<UiEvent> press(const char* id, int32_t index) { return press_all(id, index); }
};

// Keeps only the menu events, so other events queued by the same press do not disturb the counts.
std::vector<UiEvent> menu_events(const std::vector<UiEvent>& events) {
  std::vector<UiEvent> out;
  for (const UiEvent& e : events)
    if (e.kind == UI_EVENT_MENU) out.push_back(e);
  return out;
}

// Checks that the bar fills the window's width at the top and that the nav pane starts exactly
// where it ends. An index of -1 looks up an id that has no index.
TEST_F(MenuBar, BarSitsAboveTheBodyWithEveryTitle) {
  layout();
  const KitBox bar = rect("menubar", -1);
  EXPECT_FLOAT_EQ(0, bar.y);
  EXPECT_FLOAT_EQ(1600, bar.width);
  EXPECT_FLOAT_EQ(static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_MENUBAR_HEIGHT)), bar.height);
  EXPECT_FLOAT_EQ(bar.height, rect("nav", -1).y);
  const char* titles[] = {"File", "Edit", "Mailbox", "Wallet", "Profile", "View", "Server", "Help"};
  ASSERT_EQ(8, menu_bar_count());
  float last_x = -1;
  for (int32_t i = 0; i < 8; i++) {
    SCOPED_TRACE(titles[i]);
    screen_expect_one_text(texts_in("menu_title", i), titles[i], colour(THEME_COLOUR_TEXT_MUTED));
    const KitBox title = rect("menu_title", i);
    // Strictly growing x proves that the titles stand in table order and that no two start at the
    // same place.
    EXPECT_GT(title.x, last_x);
    last_x = title.x;
    EXPECT_FALSE(has("menu_drop", i));
  }
}

TEST_F(MenuBar, OpenMenuShowsOnlyItsOwnDropWithEveryItem) {
  // Items per menu in title order; they add up to the 47 checked at the end.
  const int32_t counts[] = {5, 5, 6, 10, 6, 7, 3, 5};
  int32_t total = 0;
  for (int32_t menu = 0; menu < 8; menu++) {
    SCOPED_TRACE(menu);
    view_->open_menu = menu;
    layout();
    for (int32_t other = 0; other < 8; other++) EXPECT_EQ(other == menu, has("menu_drop", other)) << other;
    ASSERT_EQ(counts[menu], menu_bar_item_count(menu));
    total += menu_bar_item_count(menu);
    const KitBox title = rect("menu_title", menu);
    const KitBox drop = rect("menu_drop", menu);
    EXPECT_FLOAT_EQ(title.x, drop.x);
    // The drop hangs from the lower left corner of its title.
    EXPECT_FLOAT_EQ(title.y + title.height, drop.y);
    // The limits repeat kDropMinWidth and kDropMaxWidth from the menu bar.
    EXPECT_GE(drop.width, 220);
    EXPECT_LE(drop.width, 420);
    EXPECT_EQ(colour(THEME_COLOUR_TEXT), texts_in("menu_title", menu).at(0).colour);
    // Items in table order, each with its label.
    float last_y = -1;
    for (int32_t j = 0; j < counts[menu]; j++) {
      const int32_t code = menu_bar_item_action(menu, j);
      const KitBox item = rect("menu_item", code);
      EXPECT_GT(item.y, last_y);
      last_y = item.y;
      EXPECT_TRUE(screen_box_inside(item, drop));
      EXPECT_EQ(menu_bar_item_label(menu, j), texts_in("menu_item", code).at(0).text);
    }
    // Items of the other menus are not laid out.
    for (int32_t other = 0; other < 8; other++) {
      if (other == menu) continue;
      // Looking up by code works here only because no code is shared between two menus; a shared
      // one would be found in the open drop.
      for (int32_t j = 0; j < menu_bar_item_count(other); j++)
        EXPECT_FALSE(has("menu_item", menu_bar_item_action(other, j)));
    }
  }
  EXPECT_EQ(47, total);
}

// Compares the number of flagged items with the number of divider-coloured rectangles, 1 px high,
// found from the drop's top left corner down to its lower edge.
TEST_F(MenuBar, SeparatorRulesStandBeforeFlaggedItems) {
  for (int32_t menu = 0; menu < 8; menu++) {
    SCOPED_TRACE(menu);
    view_->open_menu = menu;
    layout();
    const KitBox drop = rect("menu_drop", menu);
    int32_t flagged = 0;
    for (int32_t j = 0; j < menu_bar_item_count(menu); j++) flagged += menu_bar_item_separator(menu, j);
    int32_t rules = 0;
    const KitRenderCommandArray& commands = ctx_->render_commands;
    const uint32_t divider = colour(THEME_COLOUR_DIVIDER);
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& c = commands.items[i];
      if (c.type != KIT_RENDER_RECTANGLE || c.box.height != 1 || c.box.x < drop.x || c.box.y < drop.y ||
          c.box.y > drop.y + drop.height)
        continue;
      const KitColor k = c.rectangle.color;
      // Packs the colour with red in the lowest byte to match the theme's form: r 0x11, g 0x22, b
      // 0x33, a 0xff becomes 0xff332211.
      const uint32_t packed = static_cast<uint32_t>(k.r) | static_cast<uint32_t>(k.g) << 8 |
                              static_cast<uint32_t>(k.b) << 16 | static_cast<uint32_t>(k.a) << 24;
      if (packed == divider) rules++;
    }
    EXPECT_EQ(flagged, rules);
  }
}

TEST_F(MenuBar, DisabledItemsShowTheirShortcutOrNotYet) {
  // File: Compose (Ctrl+N), Backup Wallet... (none); Edit: Cut (Ctrl+X).
  struct Case {
    int32_t menu;
    int32_t code;
    bool enabled;
    std::vector<std::string> texts;
  };
  // Covers a shortcut and no shortcut, each enabled and disabled. Only the disabled item without a
  // shortcut gains the "not yet" text.
  const Case cases[] = {
      {0, 20, true, {"Compose", "Ctrl+N"}}, {0, 20, false, {"Compose", "Ctrl+N"}},
      {0, 1, true, {"Backup Wallet..."}},   {0, 1, false, {"Backup Wallet...", "not yet"}},
      {1, 15, false, {"Cut", "Ctrl+X"}},    {2, 72, false, {"Check for New Mail", "F5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << (c.enabled ? " enabled" : " disabled"));
    view_->open_menu = c.menu;
    view_->menu_enabled[c.code] = c.enabled ? 1 : 0;
    layout();
    const std::vector<UiTestText> in = texts_in("menu_item", c.code);
    ASSERT_EQ(c.texts.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(c.texts[i], in[i].text);
    EXPECT_EQ(colour(c.enabled ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_DIM), in[0].colour);
    // A second text is the shortcut or "not yet", and both are dim and extra small even when the
    // item is enabled.
    if (in.size() == 2) {
      EXPECT_EQ(colour(THEME_COLOUR_TEXT_DIM), in[1].colour);
      EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_XS), in[1].font_size);
    }
    const std::vector<UiEvent> events = menu_events(press("menu_item", c.code));
    if (c.enabled) {
      ASSERT_EQ(1u, events.size());
      // In a menu event, first is the menu to open and second the action code. An item press
      // leaves no menu open, so first is -1.
      EXPECT_EQ(-1, events[0].args.click.first);
      EXPECT_EQ(c.code, events[0].args.click.second);
    } else {
      EXPECT_TRUE(events.empty());
    }
    // The cases share one view, so the flag is put back before the next case runs.
    view_->menu_enabled[c.code] = 1;
  }
}

// Each case gives the open menu, the title pressed and the menu the event should ask for. Closing
// arrives as -1, the form that UI_ACTION_INDEX_NONE takes in the event.
TEST_F(MenuBar, TitlePressOpensOrClosesTheMenu) {
  struct Case {
    int32_t open;
    int32_t pressed;
    int32_t first;
  };
  const Case cases[] = {
      {-1, 0, 0},
      {-1, 7, 7},
      {2, 5, 5},   // another title switches menus
      {2, 2, -1},  // the open title closes it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.open << " " << c.pressed);
    view_->open_menu = c.open;
    layout();
    const std::vector<UiEvent> events = menu_events(press("menu_title", c.pressed));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.first, events[0].args.click.first);
  }
}

// Walks the tables through the same functions the bar uses and presses each item in its own open
// menu, with a new layout before each press.
TEST_F(MenuBar, EveryEnabledItemQueuesItsCode) {
  int32_t pressed = 0;
  for (int32_t menu = 0; menu < menu_bar_count(); menu++) {
    view_->open_menu = menu;
    for (int32_t j = 0; j < menu_bar_item_count(menu); j++) {
      const int32_t code = menu_bar_item_action(menu, j);
      SCOPED_TRACE(code);
      layout();
      const std::vector<UiEvent> events = menu_events(press("menu_item", code));
      ASSERT_EQ(1u, events.size());
      EXPECT_EQ(-1, events[0].args.click.first);
      EXPECT_EQ(code, events[0].args.click.second);
      pressed++;
    }
  }
  // The fixed total catches a table that came back short or empty, which the loops alone would
  // pass without a single check.
  EXPECT_EQ(47, pressed);
}

}  // namespace
