/*
 * Checks the settings pane by drawing it and reading the result back, without looking inside the
 * drawing code. A test sets fields of the shared view_, calls layout() to build a frame, then asks
 * for element boxes, texts, font ids, rectangle colours or the events of a press. Those queries
 * describe the last frame laid out, so each change to view_ needs another layout() before it can
 * be seen. Most tests run a table of cases through one loop and name the running case with
 * SCOPED_TRACE. The last test skips the window and draws the shared bar and grid helpers on their
 * own.
 */
#include "gui/screens/settings_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/core_ops_records.h"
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

// The whole window laid out by the frame layout with the settings pane open.
class SettingsPane : public ::testing::Test, public ScreenHarness {
 protected:
  // gtest builds a new fixture for each test, so these defaults hold at the start of each one.
  // Section 1 holds the sound controls; a non-zero sound choice makes the preview button exist,
  // and volume 70 is the figure the slider checks expect.
  void SetUp() override {
    view_->open_menu = -1;
    view_->destination = 6;
    view_->settings_section = 1;
    view_->version_text = VIEW_VERSION_TEXT;
    view_->sound_choice = 1;
    view_->sound_volume = 70;
  }
  // At the default width of 1400 the content is 896 wide, just under the 900 cap. A box or text
  // fetched before a call describes the earlier frame.
  void layout(float width = 1400, float height = 2400) { layout_window(screen_test_input(width, height)); }
  // Colours of the filled w x h rectangles inside the settings content.
  std::vector<uint32_t> rectangles(float w, float h) { return rectangles_within(rect("settings_content"), w, h); }
  // Bars are recognised by size alone: the theme's bar width plus 2 by its height plus 4. If the
  // pane's bar padding changes, these two offsets must change with it, or the list comes back
  // empty. Node and server bars share the size, so both kinds are returned together.
  std::vector<uint32_t> bars() {
    return rectangles(static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_NODE_BAR_WIDTH) + 2),
                      static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_NODE_BAR_HEIGHT) + 4));
  }
  // The events of a press on the element, without the window root's focus event.
  std::vector<UiEvent> press(const char* id, int32_t index = -1) {
    // Dropping the focus event lets a test demand exactly one event for a press.
    return screen_test_without_focus(press_all(id, index));
  }
};

TEST_F(SettingsPane, ContentWidthFollowsTheWindowWithItsCapAndFloor) {
  struct Case {
    float window;
    int32_t section;
    float width;
  };
  // A 1200 window giving 696 means the navigation and the four spaces take 304 beside the 200
  // list. So 800 would leave 296 and is raised to 360, 1000 leaves 496, and 2400 leaves 1896,
  // which is cut to 1600 in section 6 and to 900 in sections 1 and 7.
  const Case cases[] = {
      {1200, 1, 696}, {800, 1, 360}, {2400, 1, 900}, {2400, 6, 1600}, {2400, 7, 900}, {1000, 6, 496},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.window << " section " << c.section);
    // The section goes into the view as well as into the call below, so the width the pane really
    // used and the computed one are compared for the same section.
    view_->settings_section = c.section;
    layout(c.window);
    EXPECT_FLOAT_EQ(c.width, ui_settings_content_width(ctx_, &theme_, c.section));
    EXPECT_FLOAT_EQ(c.width, rect("settings_content").width);
    EXPECT_FLOAT_EQ(200, rect("settings_sections").width);
  }
}

TEST_F(SettingsPane, SectionListMarksTheSelectedSectionAndTheUpdateDot) {
  // The view keeps a pointer to this local, so it must outlive the layouts, and a later change to
  // it shows up in the next frame without being assigned again.
  UpdateInfo offer{};
  offer.success = 1;
  offer.update_available = 1;
  view_->update_offer = &offer;
  view_->settings_section = 4;
  layout();
  const char* labels[] = {"Title bar colour", "Alerts", "Software update", "Security",
                          "Network",          "About",  "Ombrix servers",  "Theme"};
  for (int32_t i = 0; i < 8; i++) {
    SCOPED_TRACE(labels[i]);
    // The null check must stop the test, since the pointer is read right after it.
    const UiTestText* t = text(labels[i]);
    ASSERT_NE(nullptr, t);
    EXPECT_TRUE(screen_box_inside(t->box, rect("settings_section", i)));
    EXPECT_EQ(metric(i == 4 ? THEME_METRIC_FONT_ID_MEDIUM : THEME_METRIC_FONT_ID_BODY), t->font_id);
  }
  // The 8 x 8 accent dot sits in the update row only while updates exist.
  const KitBox update_row = rect("settings_section", 2);
  // The row box is captured once and used again after the second layout; that works because hiding
  // the dot does not move the row. Filtering by accent colour keeps other 8 x 8 squares out of the
  // count.
  auto dots = [&] {
    const std::vector<uint32_t> squares = rectangles_within(update_row, 8, 8);
    return static_cast<int32_t>(std::count(squares.begin(), squares.end(), colour(THEME_COLOUR_ACCENT)));
  };
  EXPECT_EQ(1, dots());
  offer.update_available = 0;
  layout();
  EXPECT_EQ(0, dots());
  EXPECT_TRUE(shows("Changes apply and are kept on this machine as you make them."));
  view_->settings_section = 6;
  layout();
  EXPECT_TRUE(shows("Add a server or choose which servers Ombrix uses."));
}

TEST_F(SettingsPane, SoundChoicesPairUpAndThePreviewNeedsASound) {
  ASSERT_EQ(6, sound_choice_count());
  struct Case {
    int32_t choice;
    bool preview;
  };
  // Choice 0 is the silent one and hides the preview button; 1 and 5 cover the first and last
  // choices that have a sound.
  for (const Case& c : {Case{0, false}, Case{1, true}, Case{5, true}}) {
    SCOPED_TRACE(c.choice);
    view_->sound_choice = c.choice;
    layout(1200);
    EXPECT_EQ(c.preview, has("sound_preview"));
    // 696 is the content width for the 1200 window laid out above, and one space is taken off on
    // each side. Two options share the rest with a gap of 4, hence (inner - 4) / 2 each.
    const float inner = 696 - 2.0f * static_cast<float>(metric(THEME_METRIC_SPACE_L));
    for (int32_t i = 0; i < 6; i++) {
      const KitBox b = rect("sound_opt", i);
      EXPECT_FLOAT_EQ((inner - 4) / 2, b.width);
      if (i % 2 == 1) {
        EXPECT_FLOAT_EQ(rect("sound_opt", i - 1).y, b.y);  // three rows of two
        EXPECT_FLOAT_EQ(rect("sound_opt", i - 1).x + (inner - 4) / 2 + 4, b.x);
      } else if (i > 0) {
        // An even index starts a new row, so it is compared with the option two places back, the
        // one straight above it.
        EXPECT_GT(b.y, rect("sound_opt", i - 2).y);
      }
      const UiTestText* label = text(sound_choice_label(i));
      ASSERT_NE(nullptr, label);
      EXPECT_EQ(colour(i == c.choice ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED), label->colour);
    }
  }
  EXPECT_TRUE(shows("70%"));
  const KitBox track = rect("sound_volume_track");
  // The fill may be off by half a unit, which allows for rounding of the 70 percent width.
  EXPECT_NEAR(track.width * 0.7f, rect("sound_volume_fill").width, 0.5f);
}

TEST_F(SettingsPane, NetworkBarsFollowTheMaskOrTheUpCount) {
  const uint32_t ok = colour(THEME_COLOUR_OK), warn = colour(THEME_COLOUR_WARN);
  std::vector<int32_t> all25;
  for (int32_t i = 0; i < 25; i++) all25.push_back(i);
  struct Case {
    const char* what;
    int32_t total, up;
    uint32_t mask;
    const char* figures;
    size_t bars;
    std::vector<int32_t> on;  // indexes of the bars that are on
  };
  // A mask of zero means no mask, so the count decides. In the second case 0b101 lights bars 0 and
  // 2 although 7 are up, while the printed figures still come from the count. A total of 0 is
  // drawn as 25.
  const Case cases[] = {
      {"no mask, 7 up: the first seven", 25, 7, 0, "7 / 25 up", 25, {0, 1, 2, 3, 4, 5, 6}},
      {"mask wins over the count", 25, 7, 0b101u, "7 / 25 up", 25, {0, 2}},
      {"count 0 counts as 25", 0, 25, 0, "25 / 25 up", 25, all25},
      {"no mask, nobody up", 4, 0, 0, "0 / 4 up", 4, {}},
  };
  view_->settings_section = 4;
  // Without servers no server bars are drawn, so bars() returns node bars only and can be compared
  // whole.
  view_->servers_total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->nodes_total = c.total;
    view_->nodes_up = c.up;
    view_->node_mask = c.mask;
    layout();
    // Start with each bar in the warning colour, then switch the listed indexes to ok; comparing
    // the vectors checks number, order and colour at once.
    std::vector<uint32_t> expected(c.bars, warn);
    for (int32_t i : c.on) expected[static_cast<size_t>(i)] = ok;
    EXPECT_EQ(expected, bars());
    const UiTestText* figures = text(c.figures);
    ASSERT_NE(nullptr, figures);
    // The figures turn ok only when the up count reaches the total, with the same 0 to 25
    // replacement: 25 of 25 is ok, 7 of 25 and 0 of 4 are warnings.
    EXPECT_EQ(c.up >= (c.total < 1 ? 25 : c.total) ? ok : warn, figures->colour);
    const int32_t shown = c.total < 1 ? 25 : c.total;
    // Entries count from 0, so the last label is shown - 1. The two checks after it prove that no
    // entry follows, whichever state it would have.
    EXPECT_TRUE(shows("KALDU " + std::to_string(shown - 1) + "  " +
                      (expected[static_cast<size_t>(shown - 1)] == ok ? "up" : "down")));
    EXPECT_FALSE(shows("KALDU " + std::to_string(shown) + "  up"));
    EXPECT_FALSE(shows("KALDU " + std::to_string(shown) + "  down"));
    EXPECT_TRUE(shows("No Ombrix servers configured (Client_Data/ombrix_servers)."));
  }
}

TEST_F(SettingsPane, ServersShowTheirBarsOnlyWhenConfigured) {
  view_->settings_section = 4;
  view_->nodes_total = 25;
  view_->nodes_up = 25;
  view_->servers_total = 3;
  view_->servers_up = 3;
  view_->server_mask = 0b111u;
  layout();
  // 25 node bars and 3 server bars.
  EXPECT_EQ(28u, bars().size());
  EXPECT_TRUE(shows("Ombrix 2  up"));
  EXPECT_EQ(colour(THEME_COLOUR_OK), text("3 / 3 up")->colour);
  EXPECT_FALSE(shows("No Ombrix servers configured (Client_Data/ombrix_servers)."));
  EXPECT_TRUE(shows("Check again"));
}

TEST_F(SettingsPane, PrivacyParagraphsShowTheirFirstLineStrong) {
  struct Case {
    const char* privacy;
    std::vector<std::pair<std::string, int32_t>> runs;  // text, font-id metric
  };
  // A line is strong when more lines follow it in its paragraph. A paragraph of a single line
  // stays in the body font, as the first case and "Plain words" show.
  const Case cases[] = {
      {"One paragraph without blank lines", {{"One paragraph without blank lines", THEME_METRIC_FONT_ID_BODY}}},
      {"What we keep\nNothing leaves this machine.\n\nPlain words",
       {{"What we keep", THEME_METRIC_FONT_ID_STRONG},
        {"Nothing leaves this machine.", THEME_METRIC_FONT_ID_BODY},
        {"Plain words", THEME_METRIC_FONT_ID_BODY}}},
  };
  view_->settings_section = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.privacy);
    view_->privacy_text = c.privacy;
    layout();
    const std::vector<UiTestText> all = texts();
    // The paragraphs are expected directly after the "Privacy" heading in drawing order. If the
    // heading is absent, at ends at all.size() and the assertion below fails before any
    // out-of-range read.
    size_t at = 0;
    while (at < all.size() && all[at].text != "Privacy") at++;
    ASSERT_LT(at + c.runs.size(), all.size());
    for (size_t i = 0; i < c.runs.size(); i++) {
      EXPECT_EQ(c.runs[i].first, all[at + 1 + i].text);
      EXPECT_EQ(metric(c.runs[i].second), all[at + 1 + i].font_id);
      if (i > 0) {
        EXPECT_GT(all[at + 1 + i].box.y, all[at + i].box.y);  // each its own line
      }
    }
  }
}

TEST_F(SettingsPane, AboutRowsShowUnknownAndTheServerState) {
  view_->settings_section = 5;
  view_->mail_id_path = "/data/Wallets/Mail";
  // Port 0 stands for a server that is not running; any port set later replaces that text with its
  // number.
  view_->server_port = 0;
  layout();
  EXPECT_TRUE(shows("/data/Wallets/Mail"));
  EXPECT_TRUE(shows("Server not running"));
  EXPECT_TRUE(shows("(unknown)"));
  EXPECT_TRUE(shows("10.01.2026"));
  view_->server_port = 8443;
  layout();
  EXPECT_TRUE(shows("8443"));
  EXPECT_FALSE(shows("Server not running"));
}

TEST_F(SettingsPane, IdleLockAndProtectionTexts) {
  struct Case {
    int32_t idle;
    int32_t all_encrypted, encrypted, plaintext;
    const char* label;
    const char* word;
    int32_t word_colour;
    bool review;
  };
  // The word follows the file counts: no files at all, only plaintext, or both kinds mixed. The
  // review button appears in the two cases with plaintext files. Idle 0 reads as "Never".
  const Case cases[] = {
      {0, 1, 9, 0, "Lock after idle: Never", "Encrypted", THEME_COLOUR_OK, false},
      {15, 0, 0, 0, "Lock after idle: 15 minutes", "No coin files found", THEME_COLOUR_TEXT_MUTED, false},
      {60, 0, 0, 3, "Lock after idle: 60 minutes", "Plaintext", THEME_COLOUR_WARN, true},
      {5, 0, 2, 3, "Lock after idle: 5 minutes", "Mixed: some files are still plaintext", THEME_COLOUR_WARN, true},
  };
  view_->settings_section = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    view_->idle_lock_minutes = c.idle;
    view_->coin_files_encrypted = c.all_encrypted;
    view_->encrypted_file_count = c.encrypted;
    view_->plaintext_file_count = c.plaintext;
    layout();
    EXPECT_TRUE(shows(c.label));
    const UiTestText* word = text(c.word);
    ASSERT_NE(nullptr, word);
    EXPECT_EQ(colour(c.word_colour), word->colour);
    EXPECT_EQ(c.review, has("security_review"));
    // The line with both counts is expected only when there is at least one file; with 0 and 0 it
    // must be absent.
    EXPECT_EQ(c.encrypted + c.plaintext > 0,
              shows(std::to_string(c.encrypted) + " encrypted, " + std::to_string(c.plaintext) + " plaintext"));
  }
  // Texts supplied by the view are shown as given, here while the counts of the last case are
  // still set.
  view_->coin_protection_text = "Locked";
  view_->coin_protection_detail = "3 wallets checked";
  layout();
  EXPECT_TRUE(shows("Locked"));
  EXPECT_TRUE(shows("3 wallets checked"));
}

TEST_F(SettingsPane, UpdateButtonRowFollowsTheUpdateState) {
  struct Case {
    const char* what;
    int32_t have_result, success, available, downloaded, busy, on_quit, deferred, keep;
    std::vector<const char*> buttons;
    const char* line;
  };
  // In these cases update_check goes away while busy, update_install while on_quit is set,
  // update_anyway needs deferred and update_cancel needs keep. The last two cases differ only in
  // on_quit, which is what removes the install button.
  const Case cases[] = {
      {"never checked", 0, 0, 0, 0, 0, 0, 0, 0, {"update_check"}, "Not checked yet."},
      {"checking", 0, 0, 0, 0, 1, 0, 0, 0, {}, "Checking for updates..."},
      {"latest", 1, 1, 0, 0, 0, 0, 0, 0, {"update_check"}, "You are running the latest Ombrix."},
      {"available",
       1,
       1,
       1,
       0,
       0,
       0,
       0,
       0,
       {"update_check", "update_download"},
       "Component updates are available (0 bytes)."},
      {"unreachable", 1, 0, 0, 0, 0, 0, 0, 0, {"update_check"}, "Could not reach the update servers."},
      {"downloading",
       1,
       1,
       1,
       0,
       1,
       0,
       0,
       0,
       {"update_cancel_download"},
       "Downloading selected components; verifying sizes and SHA-256..."},
      {"downloaded",
       1,
       1,
       1,
       1,
       0,
       0,
       0,
       0,
       {"update_check", "update_install"},
       "Selected components are downloaded and verified (4200000 bytes)."},
      {"on quit",
       1,
       1,
       1,
       1,
       0,
       1,
       0,
       1,
       {"update_check", "update_cancel"},
       "Selected components are downloaded and verified (4200000 bytes)."},
      {"on quit, deferred",
       1,
       1,
       1,
       1,
       0,
       1,
       1,
       1,
       {"update_check", "update_anyway", "update_cancel"},
       "Selected components are downloaded and verified (4200000 bytes)."},
      {"install asked, deferred",
       1,
       1,
       1,
       1,
       0,
       0,
       1,
       1,
       {"update_check", "update_install", "update_anyway", "update_cancel"},
       "Selected components are downloaded and verified (4200000 bytes)."},
  };
  const char* all[] = {"update_check",  "update_download", "update_install",
                       "update_cancel", "update_anyway",   "update_cancel_download"};
  view_->settings_section = 2;
  UpdateInfo offer{};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the record first keeps one case's flags from leaking into the next.
    offer = UpdateInfo{};
    offer.success = c.success;
    offer.update_available = c.available;
    offer.staged_available = c.downloaded;
    offer.staged_size = c.downloaded ? 4200000 : 0;
    // A null offer means no check has returned a result, which differs from a result whose success
    // is 0.
    view_->update_offer = c.have_result ? &offer : nullptr;
    view_->update_busy = c.busy;
    view_->update_staged = c.on_quit;
    view_->update_install_anyway = c.deferred;
    view_->update_keep_offered = c.keep;
    layout();
    EXPECT_TRUE(shows(c.line));
    EXPECT_EQ(c.busy != 0, shows("Working..."));
    // All six ids are tested both ways, so a button that should not be there fails as surely as a
    // missing one.
    for (const char* id : all) {
      bool wanted = false;
      // strcmp is needed because equal string literals need not share an address.
      for (const char* b : c.buttons) wanted = wanted || std::strcmp(b, id) == 0;
      EXPECT_EQ(wanted, has(id)) << id;
    }
    // Buttons keep their order in the row.
    for (size_t i = 1; i < c.buttons.size(); i++) {
      EXPECT_LT(rect(c.buttons[i - 1]).x, rect(c.buttons[i]).x);
    }
  }
  EXPECT_TRUE(shows("Ombrix 10.01.2026"));
}

// One press per kind of clickable element of the pane.
TEST_F(SettingsPane, PressesQueueTheirEvents) {
  struct Case {
    int32_t section;
    const char* id;
    int32_t index;
    int32_t kind;
    int32_t first;
  };
  UpdateInfo offer{};
  offer.success = 1;
  offer.update_available = 1;
  // An index of -1 marks an element that is not one of a numbered set. The last number is the
  // event's first value: the option or section index, the volume step of 10 either way, or the
  // action code.
  const Case cases[] = {
      {1, "settings_close_pane", -1, UI_EVENT_DEST, 0},     {1, "settings_section", 5, UI_EVENT_SETTINGS_SECTION, 5},
      {1, "sound_opt", 3, UI_EVENT_SOUND_CHOICE, 3},        {1, "sound_preview", -1, UI_EVENT_SOUND_TEST, 0},
      {1, "sound_quieter", -1, UI_EVENT_SOUND_VOLUME, -10}, {1, "sound_louder", -1, UI_EVENT_SOUND_VOLUME, 10},
      {2, "update_check", -1, UI_EVENT_UPDATE, 0},          {2, "update_download", -1, UI_EVENT_UPDATE, 1},
      {3, "security_idle", -1, UI_EVENT_SECURITY, 5},       {3, "security_lock", -1, UI_EVENT_SECURITY, 6},
      {3, "settings_encrypt", -1, UI_EVENT_SECURITY, 2},    {3, "settings_decrypt", -1, UI_EVENT_SECURITY, 3},
      {4, "settings_net_refresh", -1, UI_EVENT_REFRESH, 0},
  };
  // With an update available the download button exists for its press in section 2.
  view_->update_offer = &offer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    view_->settings_section = c.section;
    layout();
    screen_expect_one_event(press(c.id, c.index), c.kind, c.first);
  }
}

TEST_F(SettingsPane, StatusDotsAndGridHelpersStandAlone) {
  const uint32_t ok = colour(THEME_COLOUR_OK), warn = colour(THEME_COLOUR_WARN);
  struct Case {
    uint32_t mask;
    int32_t count, on, use_mask;
    std::vector<uint32_t> bars;
  };
  // With 0b100 and use_mask set only bar 2 is on, and the count of 3 is ignored. A count of 40
  // with all bits set stops at 32 bars, one for each bit.
  const Case cases[] = {
      {0, 3, 2, 0, {ok, ok, warn}},
      {0b100u, 3, 3, 1, {warn, warn, ok}},
      {0, 0, 0, 0, {}},
      {0xFFFFFFFFu, 40, 0, 1, std::vector<uint32_t>(32, ok)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // A harness of its own per case means the commands hold nothing but that case's bars.
    UiContextHarness h(2000, 200);
    const KitRenderCommandArray commands =
        ui_test_widget_frame(h, [&] { ui_status_dots(&theme_, c.mask, c.count, c.on, c.use_mask); });
    std::vector<uint32_t> got;
    for (int32_t i = 0; i < commands.length; i++)
      if (commands.items[i].type == KIT_RENDER_RECTANGLE)
        got.push_back(screen_test_pack(commands.items[i].rectangle.color));
    EXPECT_EQ(c.bars, got);
  }
  UiContextHarness h(2000, 400);
  const std::vector<UiTestText> grid =
      ui_test_texts(ui_test_widget_frame(h, [&] { ui_node_grid(h.ctx(), &theme_, "KALDU", 0, 7, 3, 0); }));
  // The size must be right before entries 0 to 6 are read. With 3 up and no mask, entries 0 to 2
  // are up and 6 is down.
  ASSERT_EQ(7u, grid.size());
  EXPECT_EQ("KALDU 0  up", grid[0].text);
  EXPECT_EQ("KALDU 6  down", grid[6].text);
  EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), grid[6].colour);
  EXPECT_GT(grid[5].box.x, grid[4].box.x);  // index 5 starts the second column
  // Entries run down a column of five before moving right, so 5 sits level with 0.
  EXPECT_FLOAT_EQ(grid[5].box.y, grid[0].box.y);
}

}  // namespace
