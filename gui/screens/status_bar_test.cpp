/*
 * Checks the status strip, the warning rows and the toast by laying out the whole window and
 * inspecting the result: element ids, rectangles, text runs, icons and queued events. The fixture
 * fills the view model so that every status item appears, and each test changes just the fields it
 * is about before calling layout. Queries read the latest layout, so a changed field has no effect
 * until the next one. The bars widget is the exception and is also drawn alone in a small frame.
 * Most tests walk a table of cases, with a trace naming the failing row.
 */
#include "gui/screens/status_bar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gui/screens/screen_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "render/icons.h"
#include "updates/theme_text.h"

namespace {

// The whole window laid out by the frame layout, with a view model that shows
// every status item; text 4 px a byte, so that every item fits a 1,500 px bar
// unwrapped.
class StatusBar : public ::testing::Test, public ScreenHarness {
 protected:
  // Starts from the healthy state: all nodes and servers up, files encrypted, live mode on. Texts
  // are held as pointers, so a string assigned by a test must outlive the layouts that show it;
  // the sending summary is an array in the view model and is copied.
  void SetUp() override {
    // No menu is open, so that no drop-down adds texts or rectangles to the queries.
    view_->open_menu = -1;
    view_->status_nodes_text = "KALDU 25/25";
    view_->status_servers_text = "Ombrix 3/3 servers";
    view_->status_coin_files_text = "Coin files encrypted";
    view_->status_wallet_text = "Mail wallet 12 TK (3 coins)";
    view_->status_lockers_text = "Lockers 4 TK";
    view_->status_staked_text = "Staked 7 TK";
    view_->status_error_text = "Node 4 timed out";
    view_->nodes_up = 25;
    view_->nodes_total = 25;
    view_->servers_up = 3;
    view_->servers_total = 3;
    view_->coin_files_encrypted = 1;
    view_->sending_total = 2;
    std::snprintf(view_->sending_summary, sizeof view_->sending_summary, "Sending 2 messages");
    view_->version_text = VIEW_VERSION_TEXT;
    view_->live_mode = 2;
  }
  void layout(float width, float height = 800) { layout_window(screen_test_input(width, height)); }
  // Filled rectangles of exactly w x h inside `area`, with their colours.
  std::vector<uint32_t> rectangles(const KitBox& area, float w, float h) const { return rectangles_within(area, w, h); }
  int32_t divider_count() {
    // Mirrors the divider's size in the strip, 1 wide and 6 taller than a node bar. The extra
    // height is what keeps node bars out of this count; a change to the divider's size must be
    // made here too.
    const float h = static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_NODE_BAR_HEIGHT) + 6);
    return static_cast<int32_t>(rectangles(rect("status"), 1, h).size());
  }
  // Recognises bars by their exact theme size, so this follows a test that changes the bar width
  // in the theme before the layout.
  std::vector<uint32_t> bars_in(const char* id) {
    return rectangles(rect(id), static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_NODE_BAR_WIDTH)),
                      static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_NODE_BAR_HEIGHT)));
  }
  std::vector<UiEvent> press(const char* id) { return press_all(id); }
};

// Returns the first match, or null. The pointer refers into the vector passed in, so callers keep
// that vector in a named variable while they use it.
const UiEvent* find_event(const std::vector<UiEvent>& events, int32_t kind) {
  for (const UiEvent& e : events)
    if (e.kind == kind) return &e;
  return nullptr;
}

TEST_F(StatusBar, CompactBelowTheThresholdDropsTheSecondaryItems) {
  struct Case {
    const char* what;
    int32_t node_bar_width;  // 0 keeps the default theme's
    float width;
    bool compact;
  };
  const Case cases[] = {
      {"default theme, one below", 0, 1499, true},
      {"default theme, at the threshold", 0, 1500, false},
      {"node bars of 5 keep the low threshold", 5, 1500, false},
      {"node bars of 6, one below", 6, 2199, true},
      {"node bars of 6, at the threshold", 6, 2200, false},
  };
  const char* secondary[] = {"status_coin", "status_wallet", "status_lockers", "status_staked", "status_error"};
  // Saved before the loop, because the cases overwrite this metric in the shared theme and those
  // with 0 need the original back.
  const int32_t default_width = theme_.style.metrics[THEME_METRIC_NODE_BAR_WIDTH];
  // The first two cases expect the 1500 limit, which holds just for bars up to 5 wide; a wider
  // default would make them fail for an unrelated reason.
  ASSERT_LE(default_width, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    theme_.style.metrics[THEME_METRIC_NODE_BAR_WIDTH] = c.node_bar_width ? c.node_bar_width : default_width;
    layout(c.width);
    // The same five ids must be present in the wide strip and absent in the compact one, while
    // nodes, servers and sending stay in both.
    for (const char* id : secondary) EXPECT_EQ(!c.compact, has(id)) << id;
    EXPECT_TRUE(has("status_kaldu"));
    EXPECT_TRUE(has("status_ombrix"));
    EXPECT_TRUE(has("status_sending"));
    const std::vector<UiTestText> all = texts();
    EXPECT_EQ(!c.compact, ui_test_find_text(all, "v10.01.2026") != nullptr);
    EXPECT_EQ(!c.compact, ui_test_find_text(all, "Live") != nullptr);
    // Relies on the lookup matching a whole text: in the wide strip "Refresh status" must not pass
    // for "Refresh".
    EXPECT_EQ(c.compact, ui_test_find_text(all, "Refresh") != nullptr);
    EXPECT_EQ(!c.compact, ui_test_find_text(all, "Refresh status") != nullptr);
    // Compact: after the nodes and the servers only; the sending item keeps
    // no trailing divider. Wide: also after sending, and before the wallet,
    // lockers, staked and error items.
    EXPECT_EQ(c.compact ? 2 : 7, divider_count());
    // The Refresh button comes last in the strip, so its right edge shows whether everything
    // before it fitted the width.
    const KitBox refresh = rect("status_refresh");
    EXPECT_LE(refresh.x + refresh.width, c.width);  // nothing wrapped or pushed out
  }
}

TEST_F(StatusBar, AbsentLockersStakedAndErrorTakeTheirDividersAlong) {
  struct Case {
    const char* lockers;
    const char* staked;
    const char* error;
    int32_t sending;
    int32_t dividers;
  };
  // Nodes, servers and wallet give three dividers in a wide strip; sending, lockers, staked and
  // error add one apiece. The second case has 3 + sending + lockers = 5. Null and empty texts must
  // both count as absent.
  const Case cases[] = {
      {"", "", "", 2, 4},
      {"Lockers 4 TK", "", "", 2, 5},
      {"", "Staked 7 TK", "", 0, 4},
      {"", "", "Node 4 timed out", 0, 4},
      {nullptr, nullptr, nullptr, 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.dividers << " " << (c.lockers ? c.lockers : "null"));
    view_->status_lockers_text = c.lockers;
    view_->status_staked_text = c.staked;
    view_->status_error_text = c.error;
    view_->sending_total = c.sending;
    // Well above either compact limit, so that an item missing here is missing because of its data
    // and not the width.
    layout(3000);
    EXPECT_EQ(c.lockers && *c.lockers, has("status_lockers"));
    EXPECT_EQ(c.staked && *c.staked, has("status_staked"));
    EXPECT_EQ(c.error && *c.error, has("status_error"));
    EXPECT_EQ(c.sending > 0, has("status_sending"));
    EXPECT_EQ(c.dividers, divider_count());
  }
}

TEST_F(StatusBar, NodeBarsFollowTheMaskOrTheGoodCount) {
  const uint32_t ok = colour(THEME_COLOUR_OK), off = colour(THEME_COLOUR_DIVIDER);
  ASSERT_NE(ok, off);
  struct Case {
    const char* what;
    uint32_t mask;
    int32_t count, good;
    std::vector<uint32_t> bars;
  };
  // The first case gives `good` as 1 although two mask bits are set, which proves that the mask
  // wins. In the fourth, bit 3 lies past a count of 3 and must not add a bar. The last asks for 40
  // and gets 32.
  const Case cases[] = {
      {"mask picks the good bars", 0b101u, 3, 1, {ok, off, ok}},
      {"no mask: the first good bars", 0, 4, 2, {ok, ok, off, off}},
      {"no mask, nothing good", 0, 2, 0, {off, off}},
      {"mask bit past the count is ignored", 0b1001u, 3, 2, {ok, off, off}},
      {"count 0 draws nothing", 0xFFu, 0, 3, {}},
      {"negative count draws nothing", 0, -2, 0, {}},
      {"at most 32 bars", 0, 40, 40, std::vector<uint32_t>(32, ok)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh context for each case, holding nothing but the widget, so the filled rectangles in
    // the frame are the bars in drawing order, left to right.
    UiContextHarness h(2000, 100);
    const KitRenderCommandArray commands =
        ui_test_widget_frame(h, [&] { ui_status_node_bars(&theme_, c.mask, c.count, c.good); });
    std::vector<uint32_t> bars;
    for (int32_t i = 0; i < commands.length; i++)
      if (commands.items[i].type == KIT_RENDER_RECTANGLE) {
        const KitColor k = commands.items[i].rectangle.color;
        // Packs the colour with red in the lowest byte and alpha in the highest, the form in which
        // the theme colours above are compared.
        bars.push_back(static_cast<uint32_t>(k.r) | static_cast<uint32_t>(k.g) << 8 | static_cast<uint32_t>(k.b) << 16 |
                       static_cast<uint32_t>(k.a) << 24);
      }
    EXPECT_EQ(c.bars, bars);
  }
}

TEST_F(StatusBar, NodeCountOfZeroDrawsTwentyFiveBarsAndComparesWithThem) {
  const uint32_t ok = colour(THEME_COLOUR_OK), warn = colour(THEME_COLOUR_WARN);
  struct Case {
    int32_t total, up;
    uint32_t mask;
    size_t bars;
    uint32_t figures;
  };
  // Totals of 0 and -1 both fall back to 25, so 24 up is a warning there, while 3 of 3 is fine
  // with a real total. The last case has mask 0b011: still three bars, one of them bad.
  const Case cases[] = {
      {0, 25, 0, 25, ok}, {0, 24, 0, 25, warn}, {-1, 25, 0, 25, ok}, {3, 3, 0b111u, 3, ok}, {3, 2, 0b011u, 3, warn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.up);
    view_->nodes_total = c.total;
    view_->nodes_up = c.up;
    view_->node_mask = c.mask;
    layout(3000);
    EXPECT_EQ(c.bars, bars_in("status_kaldu").size());
    const std::vector<UiTestText> in = texts_in("status_kaldu");
    // The item's text is drawn as two runs, a muted name and a coloured figure. The text itself
    // stays "25/25" in all cases, since it comes from the view model and is not computed from the
    // counts.
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ("KALDU", in[0].text);
    EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), in[0].colour);
    EXPECT_EQ("25/25", in[1].text);
    EXPECT_EQ(c.figures, in[1].colour);
  }
}

TEST_F(StatusBar, ServerItemShowsBarsOrTheServerIcon) {
  const uint32_t ok = colour(THEME_COLOUR_OK), warn = colour(THEME_COLOUR_WARN);
  struct Case {
    int32_t total, up;
    size_t bars;
    bool icon;
    uint32_t figures;
  };
  // The first case is the one to watch: 0 up of 0 satisfies "up >= total" and must still be a
  // warning, with the icon standing in for the bars.
  const Case cases[] = {
      {0, 0, 0, true, warn},
      {3, 3, 3, false, ok},
      {3, 2, 3, false, warn},
      {1, 1, 1, false, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.up);
    view_->servers_total = c.total;
    view_->servers_up = c.up;
    layout(3000);
    EXPECT_EQ(c.bars, bars_in("status_ombrix").size());
    const std::vector<std::string> icons = icons_in("status_ombrix");
    EXPECT_EQ(c.icon, std::find(icons.begin(), icons.end(), "server") != icons.end());
    const std::vector<UiTestText> in = texts_in("status_ombrix");
    ASSERT_EQ(2u, in.size());
    EXPECT_EQ("3/3 servers", in[1].text);
    EXPECT_EQ(c.figures, in[1].colour);
  }
}

TEST_F(StatusBar, CoinFileTextSplitsAtItsLastBlank) {
  const uint32_t ok = colour(THEME_COLOUR_OK), warn = colour(THEME_COLOUR_WARN);
  const uint32_t muted = colour(THEME_COLOUR_TEXT_MUTED);
  const int32_t medium = ui_widget_metric(&theme_, THEME_METRIC_FONT_ID_MEDIUM);
  // Seven bytes over the 63-byte limit for the head, so the cut is exercised; the last word must
  // survive it whole.
  const std::string long_head(70, 'x');
  // Kept in a named string because the case table stores a pointer into it.
  const std::string long_text = long_head + " plaintext";
  struct Case {
    const char* text;
    int32_t encrypted;
    std::vector<std::string> runs;
    uint32_t last_colour;
    const char* icon;
  };
  // A text without a usable blank, such as "Plaintext" or " leading", stays one muted run even
  // though the icon still tells the state. The empty and the null text both give the placeholder,
  // tried with either state to show that its last word follows the encryption flag.
  const Case cases[] = {
      {"Coin files encrypted", 1, {"Coin files", "encrypted"}, ok, "lock"},
      {"Coin files plaintext", 0, {"Coin files", "plaintext"}, warn, "lock-open"},
      {"Plaintext", 0, {"Plaintext"}, muted, "lock-open"},
      {" leading", 1, {" leading"}, muted, "lock"},
      {"", 0, {"Coin files", "unknown"}, warn, "lock-open"},
      {nullptr, 1, {"Coin files", "unknown"}, ok, "lock"},
      {long_text.c_str(), 0, {std::string(63, 'x'), "plaintext"}, warn, "lock-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    view_->status_coin_files_text = c.text;
    view_->coin_files_encrypted = c.encrypted;
    layout(4000);
    const std::vector<UiTestText> in = texts_in("status_coin");
    ASSERT_EQ(c.runs.size(), in.size());
    for (size_t i = 0; i < in.size(); i++) EXPECT_EQ(c.runs[i], in[i].text);
    // With a single run the first and the last are the same one, so both colour checks then expect
    // muted.
    EXPECT_EQ(muted, in[0].colour);
    EXPECT_EQ(c.last_colour, in.back().colour);
    // The medium font marks the last word of a split text only; an unsplit text has no such run to
    // check.
    if (in.size() == 2) {
      EXPECT_EQ(medium, in[1].font_id);
    }
    EXPECT_EQ(std::vector<std::string>{c.icon}, icons_in("status_coin"));
  }
}

TEST_F(StatusBar, TextsAndColoursOfTheRemainingItems) {
  const uint32_t ok = colour(THEME_COLOUR_OK), warn = colour(THEME_COLOUR_WARN);
  // An empty wallet text must bring up the placeholder, whose blank lets it split into a name and
  // a figure like a real amount.
  view_->status_wallet_text = "";
  // State 3 is the one that turns the summary to the warning colour; the second half uses 2 to
  // show that its neighbour does not.
  view_->sending_state = 3;
  view_->live_mode = 1;
  layout(3000);
  std::vector<UiTestText> in = texts_in("status_wallet");
  ASSERT_EQ(2u, in.size());
  EXPECT_EQ("Wallet", in[0].text);
  EXPECT_EQ("--", in[1].text);
  EXPECT_EQ(ok, in[1].colour);
  EXPECT_EQ(std::vector<std::string>{"wallet"}, icons_in("status_wallet"));
  EXPECT_EQ(std::vector<std::string>{"coins"}, icons_in("status_lockers"));
  EXPECT_EQ(std::vector<std::string>{"coins"}, icons_in("status_staked"));
  in = texts_in("status_sending");
  ASSERT_EQ(2u, in.size());
  EXPECT_EQ("2 messages", in[1].text);
  EXPECT_EQ(warn, in[1].colour);
  EXPECT_EQ(std::vector<std::string>{"send"}, icons_in("status_sending"));
  screen_expect_one_text(texts_in("status_error"), "Node 4 timed out", warn);
  const std::vector<UiTestText> all = texts();
  const UiTestText* version = ui_test_find_text(all, "v10.01.2026");
  ASSERT_NE(nullptr, version);
  EXPECT_EQ(colour(THEME_COLOUR_TEXT_DIM), version->colour);
  EXPECT_NE(nullptr, ui_test_find_text(all, "Polling"));
  EXPECT_EQ(nullptr, ui_test_find_text(all, "Live"));
  EXPECT_EQ(std::vector<std::string>{"refresh-cw"}, icons_in("status_refresh"));

  // Second round with the opposite choices: an ordinary sending state, no live indicator and no
  // version.
  view_->sending_state = 2;
  view_->live_mode = 0;
  view_->version_text = nullptr;
  layout(3000);
  in = texts_in("status_sending");
  ASSERT_EQ(2u, in.size());
  EXPECT_EQ(colour(THEME_COLOUR_TEXT), in[1].colour);
  const std::vector<UiTestText> later = texts();
  // A null version must leave the bare prefix and not crash the formatting.
  EXPECT_NE(nullptr, ui_test_find_text(later, "v"));
  EXPECT_EQ(nullptr, ui_test_find_text(later, "Polling"));
  EXPECT_EQ(nullptr, ui_test_find_text(later, "Live"));
}

TEST_F(StatusBar, PressOnEachItemQueuesItsEvent) {
  struct Case {
    const char* id;
    int32_t encrypted;
    int32_t kind;
    int32_t first;
  };
  // The coin item appears twice, since its event depends on the state: 3 while encrypted, 2 while
  // not. Lockers and staked share the wallet's destination.
  const Case cases[] = {
      {"status_kaldu", 1, UI_EVENT_SETTINGS_SECTION, 260},
      {"status_ombrix", 1, UI_EVENT_SETTINGS_SECTION, 260},
      {"status_sending", 1, UI_EVENT_FOLDER, 6},
      {"status_coin", 1, UI_EVENT_SECURITY, 3},
      {"status_coin", 0, UI_EVENT_SECURITY, 2},
      {"status_wallet", 1, UI_EVENT_DEST, 2},
      {"status_lockers", 1, UI_EVENT_DEST, 2},
      {"status_staked", 1, UI_EVENT_DEST, 2},
      {"status_refresh", 1, UI_EVENT_REFRESH, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    view_->coin_files_encrypted = c.encrypted;
    // Laid out anew for each case before the press, because the click argument is registered
    // during layout and would otherwise carry the previous case's state.
    layout(3000);
    const std::vector<UiEvent> events = press(c.id);
    const UiEvent* e = find_event(events, c.kind);
    // Stops the test here on a missing event, since the next line reads through the pointer.
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(c.first, e->args.click.first);
  }
  // The error chip takes no click.
  layout(3000);
  const std::vector<UiEvent> events = press("status_error");
  // Checks the five kinds that the strip's items can queue, and not for an empty list, so
  // unrelated events from the press do no harm.
  for (const int32_t kind :
       {UI_EVENT_SETTINGS_SECTION, UI_EVENT_FOLDER, UI_EVENT_SECURITY, UI_EVENT_DEST, UI_EVENT_REFRESH})
    EXPECT_EQ(nullptr, find_event(events, kind));
}

TEST_F(StatusBar, ToastShowsOnlyWithText) {
  struct Case {
    const char* text;
    int32_t setup_stage;
    bool shown;
  };
  // Setup stage 2 is tried with and without text to show that the toast depends on its text alone
  // and still appears during setup.
  const Case cases[] = {
      {nullptr, 0, false}, {"", 0, false}, {"", 2, false}, {"Saved to Drafts", 0, true}, {"Saved to Drafts", 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.text ? c.text : "null") << " setup " << c.setup_stage);
    view_->toast_text = c.text;
    view_->setup_stage = c.setup_stage;
    layout(1200);
    ASSERT_EQ(c.shown, has("toast"));
    const std::vector<UiTestText> all = texts();
    const UiTestText* t = ui_test_find_text(all, "Saved to Drafts");
    ASSERT_EQ(c.shown, t != nullptr);
    // Without a toast there is no box to measure, and the text pointer is null.
    if (!c.shown) continue;
    const KitBox toast = rect("toast");
    EXPECT_FLOAT_EQ(16, toast.y);
    // The outer element spans the window; the visible box inside it is narrower, which is why the
    // text is checked for its centre at 600, half of 1200.
    EXPECT_FLOAT_EQ(1200, toast.width);
    EXPECT_TRUE(screen_box_inside(t->box, toast));
    EXPECT_EQ(colour(THEME_COLOUR_TEXT), t->colour);
    EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_ID_MEDIUM), t->font_id);
    // Centred across the window.
    EXPECT_NEAR(600, t->box.x + t->box.width / 2, 1);
  }
}

TEST_F(StatusBar, FloatingLayersUseTheirZIndexes) {
  view_->toast_text = "Saved to Drafts";
  view_->open_menu = 0;
  layout(3000);
  // -1 is none of the expected values, so a text that is not drawn at all fails the checks below.
  int16_t toast_z = -1, drop_z = -1, status_z = -1;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_TEXT) continue;
    const std::string text(c.text.text.chars, static_cast<size_t>(c.text.text.length));
    // Layers are told apart by a text drawn in each: the toast's own, an entry of the open
    // drop-down and the node item's name. If a text is drawn more than once, the last command
    // counts.
    if (text == "Saved to Drafts") toast_z = c.z_index;
    if (text == "Compose") drop_z = c.z_index;
    if (text == "KALDU") status_z = c.z_index;
  }
  // The order matters more than the numbers: an open drop-down at 30 covers the toast at 20, and
  // both lie above the strip at 0.
  EXPECT_EQ(20, toast_z);
  EXPECT_EQ(30, drop_z);
  EXPECT_EQ(0, status_z);
}

}  // namespace

namespace {

// A window that does not receive says so in a warning row across the window,
// between the menu bar and the panes; a receiving window has none.
TEST_F(StatusBar, TheReceiverBannerSitsAboveThePanesWhileTheCoreRefusesToReceive) {
  view_->receiver_refused_text = "";
  layout(3000);
  EXPECT_FALSE(has("receiver_banner"));
  // Measured without the banner first, as the baseline for how far the panes move down.
  const KitBox body_alone = rect("body");

  view_->receiver_refused_text = VIEW_TEXT_RECEIVER_REFUSED;
  layout(3000);
  ASSERT_TRUE(has("receiver_banner"));
  const KitBox banner = rect("receiver_banner"), body = rect("body");
  EXPECT_FLOAT_EQ(3000, banner.width);
  // Half a pixel of tolerance absorbs rounding in the layout.
  EXPECT_LE(banner.y + banner.height, body.y + 0.5f);
  // The banner takes its height from the panes' top edge, so it pushes them down and does not
  // cover them, unlike the floating toast.
  EXPECT_FLOAT_EQ(body_alone.y + banner.height, body.y);
  EXPECT_EQ(colour(THEME_COLOUR_WARN), border("receiver_banner_text"));
  std::string words;
  // Joins the drawn pieces with single blanks, so the wording is compared correctly even where the
  // text is drawn in several runs.
  for (const std::string& s : strings_within(banner)) words += (words.empty() ? "" : " ") + s;
  EXPECT_EQ(VIEW_TEXT_RECEIVER_REFUSED, words);
  const UiTestText* line = text_in("receiver_banner", VIEW_TEXT_RECEIVER_REFUSED);
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(colour(THEME_COLOUR_WARN), line->colour);
}

// Coins of an interrupted locker upload that a start found in their locker
// are named in a warning row with the code to keep, beside no other banner.
TEST_F(StatusBar, CoinsFoundInTheirLockerAreNamedInABanner) {
  constexpr const char* kNote = "3 coin(s), 3 TK, of an interrupted locker upload are in the locker with the code "
                                "ABC-DEFG. Keep that code; Add funds with it brings them back.";
  // Cleared explicitly so that the second banner is tested on its own; the two rows have separate
  // conditions.
  view_->receiver_refused_text = "";
  view_->locker_note_text = "";
  layout(3000);
  EXPECT_FALSE(has("locker_banner"));
  view_->locker_note_text = kNote;
  layout(3000);
  ASSERT_TRUE(has("locker_banner"));
  // The locker note must not bring up the receiver row, which shares its drawing helper but has
  // its own id and text.
  EXPECT_FALSE(has("receiver_banner"));
  EXPECT_EQ(colour(THEME_COLOUR_WARN), border("locker_banner_text"));
  std::string words;
  for (const std::string& s : strings_within(rect("locker_banner"))) words += (words.empty() ? "" : " ") + s;
  EXPECT_EQ(kNote, words);
}

}  // namespace
