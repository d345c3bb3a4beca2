/*
 * Runs the list pane through the real frame layout and checks what it drew and which events its
 * controls queue. The tests largely follow one cycle: set fields on the shared `view_` model, call
 * `layout()`, then read element boxes, text runs or the events of a press. Those readings belong
 * to the last layout, so a changed model needs a new `layout()` before it is checked. Tables of
 * cases run on one fixture, so a field that a case does not set keeps its value from the case
 * before. The last test checks the plain text helpers and needs no layout.
 */
#include "gui/screens/list_pane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/app_state_test_support.h"
#include "gui/screens/screen_test_support.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "updates/theme_text.h"

namespace {

// The real frame layout over a real UI context that measures 8 px a byte.
class ListPaneTest : public ::testing::Test, public ScreenHarness {
 protected:
  ListPaneTest() : ScreenHarness(ui_test_measure8) {}
  void SetUp() override {
    view_->list_title = "Inbox";
    view_->sort_label = "Newest";
    view_->search_placeholder = "Search all mail...";
    view_->search_text = "";
  }
  // Two layouts, so the pane's box and the measured minimum width of the
  // first reach the second as in the running program.
  void layout(float width = 1440, float height = 900) { layout_window(screen_test_input(width, height, true), 2); }
  // The pointer found leads into a temporary list of runs, so it is only compared with null here.
  // Tests that need a run's colour or box keep the result of `texts()` in a local first.
  bool has_text(const std::string& s) const { return ui_test_find_text(texts(), s) != nullptr; }
  // Every press also reaches the root, which only moves the focus away.
  static std::vector<UiEvent> without_root(const std::vector<UiEvent>& events) {
    return screen_test_without_root(events);
  }
  // Fills the first `count` rows with plain received messages and makes them the whole list. Rows
  // from `count` on keep their old content but fall outside the list, so `add_rows(0)` is enough
  // to empty it.
  void add_rows(int32_t count) {
    view_->list_row_count = count;
    for (int32_t i = 0; i < count; i++) {
      MailListRow& r = view_->list_rows[i];
      // The whole row is reset first, so a draft, unread or on-server mark left by an earlier case
      // cannot leak into the next one.
      r = MailListRow{};
      // Key and position differ by 1000, so a test can tell which of the two an event carries: row
      // 3 has key 1003.
      r.key = 1000 + static_cast<uint64_t>(i);
      r.subject = "Quarterly report";
      r.preview = "The numbers are in";
      r.display_name = "Ana";
      r.sender = "1.44@kilo";
      r.time_label = "Yesterday";
      r.avatar.avatar_a = -1;
      r.avatar.avatar_b = -1;
    }
  }
};

// Puts the three click arguments back into the one QUERY index they were split from: bits 0 to 3,
// bits 4 to 7, and the rest from bit 8 up. For example 5, 2 and 1 give 5 + 32 + 256 = 293, the
// "yes" choice of filter 2.
int32_t query_index(const UiEvent& ev) {
  return ev.args.click.first | ev.args.click.second << 4 | ev.args.click.third << 8;
}

// Checks both sides of the 600 px limit by comparing the search box with the counts line: stacked
// means the box starts at or below the bottom of the counts.
TEST_F(ListPaneTest, TitleBlockStacksBelow600) {
  struct Case {
    float fraction;  // of the 1200 px right of the navigation column
    bool stacked;
  };
  // The fraction is turned back into whole pixels by the layout: 599/1200 of 1200 px is a 599 px
  // list, which stacks, and 600 px is the first width that does not.
  for (const Case& c : {Case{599.0f / 1200, true}, Case{600.0f / 1200, false}}) {
    view_->list_split_fraction = c.fraction;
    layout();
    float cx = 0, cy = 0, cw = 0, ch = 0, sx = 0, sy = 0, sw = 0, sh = 0;
    // The list's width is checked before the header, so a wrong split shows up as such and not as
    // a wrong header layout. `cw` is then reused for the counts.
    ASSERT_EQ(1, ui_element_rect(ctx_, "list", -1, nullptr, nullptr, &cw, nullptr));
    EXPECT_FLOAT_EQ(c.stacked ? 599 : 600, cw);
    ASSERT_EQ(1, ui_element_rect(ctx_, "list_counts", -1, &cx, &cy, &cw, &ch));
    ASSERT_EQ(1, ui_element_rect(ctx_, "search", -1, &sx, &sy, &sw, &sh));
    if (c.stacked)
      EXPECT_GE(sy, cy + ch) << "search under the title";
    else
      EXPECT_LT(sy, cy + ch) << "search beside the title";
  }
}

// The search box fits its field between 140 and 260 px in both header
// layouts; a stacked header does not widen it (8 px a byte; the field adds
// its padding, the icon and the gap after it).
TEST_F(ListPaneTest, SearchBoxFitsItsFieldInBothHeaderLayouts) {
  // What the box adds around its text: padding on both sides, the icon and one gap. With the
  // built-in metrics that is 2 * 12 + 16 + 8 = 48 px.
  const float chrome = 2 * static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_SPACE_M)) +
                       static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_ICON_SIZE)) +
                       static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_SPACE_S));
  struct Case {
    const char* text;
    int32_t focused;
    float width;
  };
  // With 48 px of chrome the placeholder needs 18 * 8 + 48 = 192 px and the 21 characters need
  // 216, both inside the limits. "abc" would need only 72, so it gets the lower limit of 140.
  const Case cases[] = {
      {"", 0, 18 * 8 + chrome},  // the placeholder "Search all mail..."
      {"", 1, 140},              // focused and empty: nothing to fit
      {"abc", 0, 140},
      {"twenty-one characters", 0, 21 * 8 + chrome},
  };
  // The two list widths, 599 and 600 px, give the stacked and the side-by-side header, and each
  // must produce the same box width for the same text.
  for (const float fraction : {599.0f / 1200, 600.0f / 1200}) {
    for (const Case& c : cases) {
      view_->list_split_fraction = fraction;
      view_->search_text = c.text;
      view_->search_focused = c.focused;
      layout();
      float w = 0;
      ASSERT_EQ(1, ui_element_rect(ctx_, "search", -1, nullptr, nullptr, &w, nullptr));
      EXPECT_FLOAT_EQ(c.width, w) << "list " << fraction * 1200 << ", text \"" << c.text << "\" focused " << c.focused;
    }
  }
}

// Walks the header's counts line and the notice that takes the place of the rows. Unread and total
// stay at 3 and 9 throughout, so a change of the counts text comes from the loading, search or
// server fields alone.
TEST_F(ListPaneTest, CountsAndNotices) {
  struct Case {
    const char* name;
    int32_t loading, rows, search_active, search_running, hits, on_server;
    const char* counts;
    const char* notice;  // null: rows are shown
  };
  // Loading replaces the counts only while there are no rows; with rows the normal counts stay. An
  // active search replaces the folder counts with its own, with a singular for exactly one hit,
  // and a server count of 0 leaves its part out.
  const Case cases[] = {
      {"loading without rows", 1, 0, 0, 0, 0, 0, "Loading...", "Loading messages..."},
      {"loading with rows", 1, 2, 0, 0, 0, 0, "3 unread · 9 total", nullptr},
      {"empty folder", 0, 0, 0, 0, 0, 0, "3 unread · 9 total", "No messages in this folder"},
      {"on the node network", 0, 2, 0, 0, 0, 4, "3 unread · 9 total · 4 on KALDU", nullptr},
      {"search running", 0, 0, 1, 1, 0, 0, "searching...", "Searching..."},
      {"one result", 0, 1, 1, 0, 1, 0, "1 result", nullptr},
      {"no result", 0, 0, 1, 0, 0, 0, "0 results", "No messages match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_rows(c.rows);
    view_->list_loading = c.loading;
    view_->list_unread = 3;
    view_->list_total = 9;
    view_->list_on_server = c.on_server;
    view_->search_active = c.search_active;
    view_->search_running = c.search_running;
    view_->search_hit_count = c.hits;
    layout();
    EXPECT_TRUE(has_text(c.counts));
    if (c.notice) {
      EXPECT_TRUE(has_text(c.notice));
    }
    // Rows and notice exclude each other: the first row must be there exactly when the case names
    // no notice.
    EXPECT_EQ(c.notice == nullptr, has("mail_row", 0));
  }
}

// The dot's element is laid out with and without rows, so finding its box proves nothing. Only the
// render commands show whether it was painted.
TEST_F(ListPaneTest, BusyDotOnlyWhileLoadingWithRows) {
  for (int32_t rows : {0, 1}) {
    add_rows(rows);
    view_->list_loading = 1;
    layout();
    bool drawn = false;
    float x = 0, y = 0;
    ASSERT_EQ(1, ui_element_rect(ctx_, "list_busy", -1, &x, &y, nullptr, nullptr));
    // A match is a rectangle that starts exactly at the element's corner and is 7 px wide. The
    // other rectangles of the frame are ignored.
    for (int32_t i = 0; i < ctx_->render_commands.length; i++) {
      const KitRenderCommand& c = ctx_->render_commands.items[i];
      if (c.type == KIT_RENDER_RECTANGLE && c.box.x == x && c.box.y == y && c.box.width == 7) drawn = true;
    }
    EXPECT_EQ(rows > 0, drawn) << rows;
  }
}

// Chips come from the filter states in `list_options`, while the number in the summary comes from
// `filter_count`. The test sets both by hand, so each case must keep them in step.
TEST_F(ListPaneTest, SummaryAndChipsFollowTheQuery) {
  struct Case {
    const char* name;
    uint8_t read, starred;
    int32_t filters, unread_first;
    const char* summary;
  };
  const Case cases[] = {
      {"no filter", 0, 0, 0, 0, "Newest"},
      {"one filter", 1, 0, 1, 0, "1 filter · Newest"},
      {"two filters, unread first", 1, 2, 2, 1, "2 filters · Newest · unread first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->list_options.read = c.read;
    view_->list_options.starred = c.starred;
    view_->list_options.unread_first = c.unread_first;
    view_->filter_count = c.filters;
    layout();
    EXPECT_TRUE(has_text(c.summary));
    EXPECT_EQ(c.read != 0, has("query_chip", 0));
    EXPECT_EQ(c.starred != 0, has("query_chip", 1));
    // No case turns filter 2 on, so its chip must stay away whatever the others do.
    EXPECT_FALSE(has("query_chip", 2));
  }
  // Chip 0 is filled ("Unread"), chip 1 outlined ("Not starred").
  EXPECT_TRUE(has_text("Unread"));
  // Both labels are read from the layout of the last case, where read is 1 and starred is 2.
  // Reordering the cases would break these two checks.
  EXPECT_TRUE(has_text("Not starred"));
}

// Starred is the only filter on at first, so the menu must skip item 1 and offer the other four
// under their own numbers, without renumbering them.
TEST_F(ListPaneTest, AddMenuListsOnlyInactiveFilters) {
  view_->list_menu_open = 1;
  view_->list_options.starred = 1;
  layout();
  EXPECT_TRUE(has("query_add_menu"));
  EXPECT_TRUE(has_text("ADD A FILTER"));
  EXPECT_TRUE(has("query_add_item", 0));
  EXPECT_FALSE(has("query_add_item", 1));
  for (int32_t i = 2; i < 5; i++) EXPECT_TRUE(has("query_add_item", i)) << i;
  EXPECT_FALSE(has_text("All filters are on."));

  ListOptions& o = view_->list_options;
  // State 2, the "no" side of a filter, counts as on just like state 1, so nothing is left to add
  // and the menu shows its sentence instead of items.
  o.read = o.starred = o.has_attachments = o.from_contact = o.has_fee = 2;
  layout();
  EXPECT_TRUE(has_text("All filters are on."));
  for (int32_t i = 0; i < 5; i++) EXPECT_FALSE(has("query_add_item", i)) << i;
}

// Presses each control of the query bar and compares the packed index: the action in the low four
// bits, the filter or sort key in the next four, and the chosen side from bit 8.
TEST_F(ListPaneTest, QueryClicksPackTheirIndexes) {
  // Chip 2 exists only while its filter is on, and its menu is drawn with the chip, so the last
  // cases of the table and the chip presses below depend on this.
  view_->list_options.has_attachments = 1;  // filter 2
  // The Clear button is laid out only when this is set.
  view_->view_changed = 1;
  struct Case {
    int32_t popup;
    const char* element;
    int32_t index;
    int32_t packed;
  };
  // The popup column holds the open menu: 0 for none, 1 for the add menu, 2 for the sort menu and
  // 16 + n for the menu of chip n. An item can be pressed only while its menu is open.
  const Case cases[] = {
      {0, "query_add", -1, 0},
      {0, "query_sort", -1, 1},
      {0, "query_dir", -1, 8},
      {0, "query_clear", -1, 10},
      {1, "query_add_item", 3, 3 * 16 + 4},
      {1, "query_add_item", 0, 0 * 16 + 4},
      {2, "query_sort_item", 2, 2 * 16 + 7},
      {2, "query_sort_item", 0, 0 * 16 + 7},
      {2, "query_unread_first", -1, 9},
      {16 + 2, "query_chip_yes", 2, 2 * 16 + 256 + 5},
      {16 + 2, "query_chip_no", 2, 2 * 16 + 512 + 5},
      {16 + 2, "query_chip_both", 2, 2 * 16 + 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.element) + " " + std::to_string(c.index));
    view_->list_menu_open = c.popup;
    layout();
    const std::vector<UiEvent> events = press(c.element, c.index);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(UI_EVENT_QUERY, events[0].kind);
    // For "query_chip_no" on filter 2 the expected value is 2 * 16 + 512 + 5 = 549, which splits
    // back into action 5, filter 2 and side 2.
    EXPECT_EQ(c.packed, query_index(events[0]));
  }
  // The x sits inside the chip: the press removes the filter and leaves the
  // chip's menu alone.
  view_->list_menu_open = 0;
  layout();
  const std::vector<UiEvent> removed = press("query_chip_x", 2);
  ASSERT_EQ(1u, removed.size());
  // Removing through the x sends the same index, 38, as choosing "Both" in the chip's menu.
  EXPECT_EQ(2 * 16 + 6, query_index(removed[0]));

  // The chip's own label opens its menu.
  view_->list_menu_open = 0;
  layout();
  float x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(1, ui_element_rect(ctx_, "query_chip", 2, &x, &y, &w, &h));
  // Ten pixels from the left edge falls on the chip's leading part, far from the x at its right
  // end. This press is made at raw coordinates, so the root's own event has to be dropped before
  // counting.
  const std::vector<UiEvent> events = without_root(ui_test_press(ctx_, x + 10, y + h / 2));
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(2 * 16 + 2, query_index(events[0]));
}

// However many filters are on, the Filter button stays inside the pane,
// after the chips, and takes its own press; the chips give up the room.
TEST_F(ListPaneTest, FilterButtonStaysInViewBesideManyChips) {
  struct Case {
    const char* name;
    uint8_t read, starred, files, contacts, fee;
  };
  // The states mix 1 and 2 so that both wordings of the labels take part, as they differ in width.
  // Filters at 0 draw no chip.
  const Case cases[] = {{"three chips", 1, 2, 1, 0, 0}, {"five chips", 2, 1, 2, 1, 2}};
  for (const float list_width : {0.0f, 420.0f, 700.0f}) {  // 0: the default width
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", list " + std::to_string(list_width));
      ListOptions& o = view_->list_options;
      o.read = c.read;
      o.starred = c.starred;
      o.has_attachments = c.files;
      o.from_contact = c.contacts;
      o.has_fee = c.fee;
      // The width in pixels becomes a share of the 1200 px beside the navigation column, so 420
      // gives 0.35.
      view_->list_split_fraction = list_width / 1200;
      layout();
      const KitBox list = rect("list"), chips = rect("query_chips"), add = rect("query_add");
      // Half a pixel of slack on both edges absorbs rounding in the layout.
      EXPECT_GE(add.x, chips.x + chips.width - 0.5f) << "after the chips";
      EXPECT_LE(add.x + add.width, list.x + list.width + 0.5f) << "inside the pane";
      const std::vector<UiEvent> events = press("query_add");
      ASSERT_EQ(1u, events.size());
      EXPECT_EQ(UI_EVENT_QUERY, events[0].kind);
      // Index 0 belongs to the Filter button alone. A chip sends n * 16 + 2 and its x sends n * 16
      // + 6, so a press caught by a chip that overlaps the button would fail here.
      EXPECT_EQ(0, query_index(events[0]));
    }
  }
}

// A search text longer than the box is cut inside the field: the field
// keeps to its box, and the clear button beside it stays whole and takes
// its own press.
TEST_F(ListPaneTest, LongSearchTextLeavesTheClearButtonInView) {
  // 80 characters at 8 px make 640 px, far over the box's limit of 260. The string lives outside
  // the loop, so the pointer taken from it stays valid through each layout.
  const std::string text(80, 'w');
  view_->search_text = text.c_str();
  // Covers the stacked header, the side-by-side header and, with 0, the default list width.
  for (const float fraction : {599.0f / 1200, 600.0f / 1200, 0.0f}) {
    SCOPED_TRACE(fraction * 1200);
    view_->list_split_fraction = fraction;
    layout();
    const KitBox list = rect("list"), field = rect("search"), clear = rect("search_clear");
    // The chain of checks runs from left to right: the field within its limit, then the clear
    // button after the field, then the pane's edge after the button.
    EXPECT_LE(field.width, 260.0f);
    EXPECT_LE(field.x + field.width, clear.x + 0.5f) << "the field ends before the clear button";
    EXPECT_LE(clear.x + clear.width, list.x + list.width + 0.5f);
    const std::vector<UiEvent> events = press("search_clear");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(UI_EVENT_SEARCH_CLEAR, events[0].kind);
  }
}

// The checked entry is told from the others by its text colour. Sort value 3 is the position of
// "Subject" in the menu, which starts at 0 with "Date".
TEST_F(ListPaneTest, ChoiceRowsMarkTheCheckedEntry) {
  view_->list_menu_open = 2;
  view_->list_options.sort = 3;
  layout();
  EXPECT_TRUE(has_text("ORDER BY"));
  // The list of runs is kept in a local because both pointers found below lead into it.
  const std::vector<UiTestText> all = texts();
  const UiTestText* checked = ui_test_find_text(all, "Subject");
  const UiTestText* other = ui_test_find_text(all, "Sender");
  ASSERT_NE(nullptr, checked);
  ASSERT_NE(nullptr, other);
  EXPECT_EQ(ui_widget_colour(&theme_, THEME_COLOUR_TEXT), checked->colour);
  EXPECT_EQ(ui_widget_colour(&theme_, THEME_COLOUR_TEXT_MUTED), other->colour);
}

// Checks which buttons the select bar shows, which of them act, and the value each one sends.
// Being shown and being enabled are separate: with nothing picked the archive button is still
// there, but pressing it queues nothing.
TEST_F(ListPaneTest, SelectBarByFolderAndPickedRows) {
  struct Case {
    const char* name;
    int32_t in_trash, picked, on_server;
    std::vector<std::pair<const char*, int32_t>> enabled;  // button and its PICKED_BULK value
    std::vector<const char*> disabled;
    const char* note;
  };
  // The folder decides between Archive and Restore, and the picked rows decide what is enabled.
  // Once a picked message is still on the network, marking read or unread and archiving stop
  // working, while Delete, and Restore in Trash, go on.
  const Case cases[] = {
      {"nothing picked", 0, 0, 0, {}, {"pick_read", "pick_unread", "pick_archive", "pick_trash"}, nullptr},
      {"picked",
       0,
       2,
       0,
       {{"pick_read", 13}, {"pick_unread", 14}, {"pick_archive", 15}, {"pick_trash", 12}},
       {},
       nullptr},
      {"picked on the network",
       0,
       2,
       1,
       {{"pick_trash", 12}},
       {"pick_read", "pick_unread", "pick_archive"},
       "On-KALDU messages: Delete only"},
      {"Trash", 1, 1, 0, {{"pick_read", 13}, {"pick_restore", 17}, {"pick_trash", 12}}, {}, nullptr},
      {"Trash on the network",
       1,
       1,
       1,
       {{"pick_restore", 17}, {"pick_trash", 12}},
       {"pick_read", "pick_unread"},
       "On-KALDU messages: Restore or Delete only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_->in_trash = c.in_trash;
    view_->picked_count = c.picked;
    view_->picked_on_server = c.on_server;
    layout();
    EXPECT_EQ(c.in_trash != 0, has("pick_restore"));
    EXPECT_EQ(c.in_trash == 0, has("pick_archive"));
    // The label beside the box doubles as the counter: "Select All" with nothing picked, otherwise
    // the number, such as "2 selected".
    EXPECT_TRUE(has_text(c.picked ? std::to_string(c.picked) + " selected" : "Select All"));
    for (const auto& [button, value] : c.enabled) {
      screen_expect_one_event(press(button), UI_EVENT_PICKED_BULK, value, button);
    }
    for (const char* button : c.disabled) EXPECT_TRUE(press(button).empty()) << button;
    if (c.note) {
      EXPECT_TRUE(has_text(c.note));
    }
  }
}

// The event carries the wanted state and not the present one: 1 to pick all while not all are
// picked, 0 to drop them once they are.
TEST_F(ListPaneTest, PickAllTogglesAndItsLabelActsTheSame) {
  for (int32_t all : {0, 1}) {
    view_->all_picked = all;
    layout();
    std::vector<UiEvent> events = press("pick_all");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(UI_EVENT_PICK_ALL, events[0].kind);
    EXPECT_EQ(all ? 0 : 1, events[0].args.click.first);
    const std::vector<UiTestText> runs = texts();
    // The label still reads "Select All" with `all_picked` set, because its wording follows
    // `picked_count`, which stays 0 in this test.
    const UiTestText* label = ui_test_find_text(runs, "Select All");
    ASSERT_NE(nullptr, label);
    // Four pixels in from the run's corner lands on the label's own text and not on the box beside
    // it.
    events = without_root(ui_test_press(ctx_, label->box.x + 4, label->box.y + 4));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(all ? 0 : 1, events[0].args.click.first);
  }
}

// One list holds the four kinds of row, so the checks also show that a special row does not change
// its neighbours.
TEST_F(ListPaneTest, RowKindsAndTheirControls) {
  add_rows(4);
  view_->list_rows[0].subject = "";     // placeholder subject
  view_->list_rows[1] = MailListRow{};  // a gap
  view_->list_rows[1].empty = 1;
  view_->list_rows[2].draft = 1;      // a draft
  view_->list_rows[3].on_server = 1;  // not downloaded yet
  view_->list_rows[3].state = 1;
  view_->list_rows[3].starred = 1;
  layout();

  EXPECT_TRUE(has_text("(no subject)"));
  EXPECT_TRUE(has("mail_gap", 1));
  EXPECT_FALSE(has("mail_row", 1));
  // A gap keeps its place in the list but takes no press, and its slot in the key table stays 0.
  EXPECT_TRUE(press("mail_gap", 1).empty());
  EXPECT_EQ(0u, ctx_->row_keys[1]);

  struct Case {
    int32_t row;
    bool pick, trash, read, star;
  };
  // A draft has none of the four controls. A message not yet downloaded can be picked and deleted,
  // but has no read or star button, even though this one is marked as starred.
  for (const Case& c :
       {Case{0, true, true, true, true}, Case{2, false, false, false, false}, Case{3, true, true, false, false}}) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(c.pick, has("row_pick", c.row));
    EXPECT_EQ(c.trash, has("row_trash", c.row));
    EXPECT_EQ(c.read, has("row_read", c.row));
    EXPECT_EQ(c.star, has("row_star", c.row));
    // The key is written for every row drawn as a message, with or without controls.
    EXPECT_EQ(1000u + static_cast<uint64_t>(c.row), ctx_->row_keys[c.row]);
  }
  // The draft's subject is dimmed.
  const std::vector<UiTestText> all = texts();
  // Rows 2 and 3 share this subject, since row 0 was emptied and row 1 was reset. A count of 1
  // therefore means the draft is dimmed and the row on the server is not.
  int32_t dim = 0;
  for (const UiTestText& t : all)
    if (t.text == "Quarterly report" && t.colour == ui_widget_colour(&theme_, THEME_COLOUR_TEXT_DIM)) dim++;
  EXPECT_EQ(1, dim);
  EXPECT_TRUE(has_text("ON KALDU"));
}

// States 1 and 4 have a tag that starts a download. The tags of states 2 and 3 only inform, and a
// press on them goes to the row, which opens as usual. State 0 draws no tag.
TEST_F(ListPaneTest, StateTags) {
  struct Case {
    int32_t state;
    const char* tag;
    bool clickable;
  };
  const Case cases[] = {{1, "ON KALDU", true},
                        {2, "DOWNLOADING", false},
                        {3, "Not available", false},
                        {4, "RETRY", true},
                        {0, nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    add_rows(1);
    view_->list_rows[0].on_server = 1;
    view_->list_rows[0].state = c.state;
    layout();
    EXPECT_EQ(c.tag != nullptr, has("row_kaldu", 0));
    if (!c.tag) continue;
    EXPECT_TRUE(has_text(c.tag));
    const std::vector<UiEvent> events = press("row_kaldu", 0);
    // One event, not two: a tag with an action of its own keeps the press from also counting as a
    // press on the row.
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.clickable ? UI_EVENT_ROW_DOWNLOAD : UI_EVENT_ROW, events[0].kind);
    EXPECT_EQ(1000u, events[0].args.row.key);
  }
}

// Each control lies inside the row, so exactly one event must come out, and of the control's own
// kind. Row 3 is used so that position and key cannot be mistaken for a default of 0.
TEST_F(ListPaneTest, RowClicksQueueTheirEvents) {
  add_rows(5);
  layout();
  struct Case {
    const char* element;
    int32_t kind;
  };
  const Case cases[] = {{"row_subject", UI_EVENT_ROW},
                        {"row_star", UI_EVENT_ROW_STAR},
                        {"row_pick", UI_EVENT_ROW_PICK},
                        {"row_read", UI_EVENT_ROW_READ},
                        {"row_trash", UI_EVENT_ROW_TRASH}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    const std::vector<UiEvent> events = press(c.element, 3);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.kind, events[0].kind);
    // Both values must travel with the event: the position in the list and the message's key.
    EXPECT_EQ(3, events[0].args.row.position);
    EXPECT_EQ(1003u, events[0].args.row.key);
  }
}

// The hint depends on the hover, and the hover needs a box to aim at. So the first layout places
// the button, the pointer is moved onto it, and the second layout draws the hint.
TEST_F(ListPaneTest, ReadButtonHintsByState) {
  for (int32_t unread : {1, 0}) {
    add_rows(1);
    view_->list_rows[0].unread = unread;
    layout();
    float x = 0, y = 0;
    ASSERT_TRUE(ui_test_centre(ctx_, "row_read", 0, &x, &y));
    ui_test_hover(ctx_, x, y);
    layout();
    EXPECT_TRUE(has_text(unread ? "Mark read" : "Mark unread")) << unread;
    // The pointer is moved off the window so that the next round starts with nothing hovered.
    ui_test_hover(ctx_, -1, -1);
  }
}

// A single page hides the bar. With more pages, Previous is dimmed on the first page and Next on
// the last, and on page 2 of 3 neither is.
TEST_F(ListPaneTest, PagingBar) {
  struct Case {
    int32_t page, pages;
    bool shown;
    bool prev_dim, next_dim;
  };
  for (const Case& c : {Case{1, 1, false, false, false}, Case{1, 3, true, true, false}, Case{2, 3, true, false, false},
                        Case{3, 3, true, false, true}}) {
    SCOPED_TRACE(std::to_string(c.page) + "/" + std::to_string(c.pages));
    view_->page = c.page;
    view_->page_count = c.pages;
    layout();
    EXPECT_EQ(c.shown, has("page_prev"));
    EXPECT_EQ(c.shown, has("page_next"));
    if (!c.shown) continue;
    const std::vector<UiTestText> all = texts();
    EXPECT_NE(nullptr, ui_test_find_text(all, "Page " + std::to_string(c.page) + " of " + std::to_string(c.pages)));
    const uint32_t dim = ui_widget_colour(&theme_, THEME_COLOUR_TEXT_DIM),
                   on = ui_widget_colour(&theme_, THEME_COLOUR_TEXT);
    EXPECT_EQ(c.prev_dim ? dim : on, ui_test_find_text(all, "Previous")->colour);
    EXPECT_EQ(c.next_dim ? dim : on, ui_test_find_text(all, "Next")->colour);
    // Dimmed buttons still act.
    std::vector<UiEvent> events = press("page_prev");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(UI_EVENT_PAGE, events[0].kind);
    // The event carries a step relative to the current page, -1 or 1, and no page number.
    EXPECT_EQ(-1, events[0].args.click.first);
    events = press("page_next");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(1, events[0].args.click.first);
  }
}

// Any one of three things brings the button up: typed text, an active search or a submitted query.
// The middle cases each set just one of them, so none can hide behind another.
TEST_F(ListPaneTest, SearchClearOnlyWithSomethingToClear) {
  struct Case {
    const char* text;
    int32_t active, submitted;
    bool shown;
  };
  for (const Case& c : {Case{"", 0, 0, false}, Case{"ana", 0, 0, true}, Case{"", 1, 0, true}, Case{"", 0, 1, true}}) {
    view_->search_text = c.text;
    view_->search_active = c.active;
    view_->search_query_set = c.submitted;
    layout();
    EXPECT_EQ(c.shown, has("search_clear")) << c.text << c.active << c.submitted;
    if (!c.shown) continue;
    const std::vector<UiEvent> events = press("search_clear");
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(UI_EVENT_SEARCH_CLEAR, events[0].kind);
  }
  // A press in the search field focuses slot 1.
  const std::vector<UiEvent> events = press("search");
  // The first event is read next, so an empty result must stop the test here. Further events are
  // allowed.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(UI_EVENT_FIELD, events[0].kind);
  EXPECT_EQ(1, events[0].args.click.first);
}

// Rows are laid out only near the visible part of the list, yet scrolling must behave as if all 80
// were there.
TEST_F(ListPaneTest, EightyRowsAreVirtualised) {
  add_rows(80);
  layout(1440, 900);
  int32_t drawn = 0;
  // The exact number drawn is left open, since it depends on the header's height. Only some, but
  // not all, is required.
  for (int32_t i = 0; i < 80; i++) drawn += has("mail_row", i) ? 1 : 0;
  EXPECT_GT(drawn, 0);
  EXPECT_LT(drawn, 80);
  EXPECT_TRUE(has("mail_row", 0));
  EXPECT_FALSE(has("mail_row", 79));

  // The clip holds the whole list's height, so its scrollbar shows and
  // moving to the end brings the last rows in.
  float content = 0, viewport = 0;
  ASSERT_EQ(1, ui_scroll_get(ctx_, "list_clip", nullptr, &content, &viewport));
  // Each row counts for 104 px, drawn or not, so 80 rows make 8320 px, well over the 900 px
  // window.
  EXPECT_FLOAT_EQ(80 * 104, content);
  KitBox bar{};
  EXPECT_EQ(1, ui_scrollbar_geometry(ctx_, "list_clip", &bar, nullptr));
  // The new offset shows only in the next layout, so the rows are looked up again after it.
  ASSERT_EQ(1, ui_scroll_set_fraction(ctx_, "list_clip", 1));
  layout(1440, 900);
  EXPECT_TRUE(has("mail_row", 79));
  EXPECT_FALSE(has("mail_row", 0));
  // The key table is indexed by position in the list and not by order of drawing, so the last row
  // fills slot 79 even though the rows before it were skipped.
  EXPECT_EQ(1079u, ctx_->row_keys[79]);
}

// With 80 rows the last valid index is 79, so index 80 tests the first step past the end.
TEST_F(ListPaneTest, RowsPastTheKeyTableWriteNothing) {
  add_rows(80);
  layout();
  // A copy taken after a normal layout, against which the table is compared once the out-of-range
  // row has been asked for.
  uint64_t keys[UI_ROW_KEYS];
  memcpy(keys, ctx_->row_keys, sizeof keys);
  // Row 80 is past the view model's rows and the key table: nothing drawn or written.
  UiContextHarness h;
  // No window layout runs on this separate context, so the list's width is set by hand.
  h.ctx()->list_width = 400;
  ui_test_widget_frame(h, [&] { ui_mail_row(h.ctx(), view_.get(), &theme_, 80); });
  EXPECT_EQ(0, ui_element_rect(h.ctx(), "mail_row", 80, nullptr, nullptr, nullptr, nullptr));
  // Asked again on the fixture's context, whose key table is filled, so that a stray write into it
  // would show in the comparison.
  ui_mail_row(ctx_, view_.get(), &theme_, 80);
  EXPECT_EQ(0, memcmp(keys, ctx_->row_keys, sizeof keys));
}

// The result is the largest of the four widths listed: K with 322 when text is measured, J with
// 624 when it is not.
TEST_F(ListPaneTest, MinimumWidthFormula) {
  // Built-in theme: m 12, s 8, l 16, body 14, xs 11, large 20, bar 3, icon 16, avatar 56.
  // With 8 px a byte: E 286, H 295, J 267, K 322.
  EXPECT_FLOAT_EQ(322, ui_list_min_width(ctx_, &theme_));
  // Without a measure function: E 346, H 328, J 624, K 349.
  UiContext* bare = nullptr;
  ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(nullptr, nullptr, &bare));
  EXPECT_FLOAT_EQ(624, ui_list_min_width(bare, &theme_));
  // A null context gives the same result as a context without a measure function.
  EXPECT_FLOAT_EQ(624, ui_list_min_width(nullptr, &theme_));
  // Only non-fatal checks stand between creating and freeing this context, so it is released even
  // when one of them fails.
  ui_context_free(bare);

  // The frame's split takes it as the list's lower bound.
  layout();
  EXPECT_FLOAT_EQ(322, ctx_->split.min_list_width);
  // A tenth of 1200 px would be 120 px, so the split has to raise the list to its minimum of 322.
  view_->list_split_fraction = 0.1f;
  layout();
  EXPECT_FLOAT_EQ(322, ctx_->list_width);
}

// Without a context there is nothing to measure and both lines take 22 px. Measured text raises
// the first line only; the sender line stays at 22.
TEST_F(ListPaneTest, LineHeights) {
  EXPECT_FLOAT_EQ(22, ui_row_line1_height(nullptr, &theme_));
  EXPECT_FLOAT_EQ(22, ui_row_sender_line_height(nullptr, &theme_));
  // 16 px high text: line 1 takes 2·4 + 16 + 2 = 26.
  EXPECT_FLOAT_EQ(26, ui_row_line1_height(ctx_, &theme_));
  EXPECT_FLOAT_EQ(22, ui_row_sender_line_height(ctx_, &theme_));
}

// Follows one message the whole way: from the stored folder block through `view_model_build` to
// the drawn row and the event of a press on it.
TEST_F(ListPaneTest, RowsBuiltFromTheApplicationState) {
  TestAppState state = test_app_state();
  ASSERT_TRUE(state);
  state->current_folder = GUI_FOLDER_INBOX;
  state->selected_row = -1;
  FolderBlock& block = state->folders[GUI_FOLDER_INBOX];
  // Takes the block's next slot and counts it in the same step, then clears it so that the fields
  // not set below are at their defaults.
  MessageRow& row = block.rows[block.row_count++];
  row = MessageRow{};
  row.id = 77;
  std::snprintf(row.subject, sizeof row.subject, "Lunch on Friday");
  std::snprintf(row.sender_address, sizeof row.sender_address, "2.10@mega");
  std::snprintf(row.display_address, sizeof row.display_address, "2.10@mega");
  row.sender_class_code = 4;
  row.unread = 1;
  row.gui_folder = GUI_FOLDER_INBOX;
  // Builds the rows from the state, so this test must not use `add_rows`. The single row expected
  // below also shows that the inbox started empty.
  view_model_build(state.get(), view_.get());
  ASSERT_EQ(1, view_->list_row_count);
  EXPECT_EQ(4, view_->list_rows[0].sender_class);
  layout();
  EXPECT_TRUE(has_text("Lunch on Friday"));
  EXPECT_EQ(77u, ctx_->row_keys[0]);
  const std::vector<UiEvent> events = press("row_subject", 0);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(UI_EVENT_ROW, events[0].kind);
  // The message's id comes back as the row's key. That is what lets the receiver find the message
  // without relying on its position.
  EXPECT_EQ(77u, events[0].args.row.key);
}

// A null buffer and a size of 0 must both leave memory untouched, which the text already in the
// buffer shows. A null subject and an empty one give the same placeholder.
TEST(ListPaneText, CountsAndSubject) {
  char buffer[64] = "unchanged";
  list_counts_text(3, 9, nullptr, 64);
  list_counts_text(3, 9, buffer, 0);
  EXPECT_STREQ("unchanged", buffer);
  list_counts_text(3, 9, buffer, sizeof buffer);
  EXPECT_STREQ("3 unread · 9 total", buffer);
  EXPECT_STREQ("(no subject)", subject_or_placeholder(nullptr));
  EXPECT_STREQ("(no subject)", subject_or_placeholder(""));
  EXPECT_STREQ("Hi", subject_or_placeholder("Hi"));
}

}  // namespace
