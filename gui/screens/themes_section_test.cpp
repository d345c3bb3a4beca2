/*
 * Tests the theme and title bar cards at two levels. ThemesSection fills a view model by hand,
 * lays out the window and looks at boxes, texts, render commands and queued events.
 * ThemesAgainstTheStandIn presses elements and sends the events through the real dispatch, while
 * the themes controller fetches from a local service and writes to a test folder. Both use the
 * process-wide theme registry, so its contents must be set up before a layout. Boxes and texts
 * belong to the latest layout and have to be read again after the next one.
 */
#include "gui/screens/themes_section.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/paths.h"
#include "core/platform.h"
#include "gui/lookup_tables.h"
#include "gui/menu_actions.h"
#include "gui/screens/screen_test_support.h"
#include "gui/screens/settings_screen.h"
#include "gui/shell/app.h"
#include "gui/shell/themes_controller.h"
#include "gui/shell/themes_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "render/named_image.h"
#include "render/theme_registry.h"
#include "testnet/file_service.h"
#include "testing/file_test_support.h"
#include "testing/fs_test_support.h"
#include "testnet/themes_service.h"
#include "updates/theme_catalog.h"
#include "updates/theme_pack.h"
#include "updates/theme_test_support.h"
#include "updates/theme_text.h"

namespace {

// The window width whose settings content is `content` wide (default theme).
float window_for_content(float content) { return content + 240 + 200 + 64; }

// Name and author are derived from the id, so a test can find a card's texts by id alone. Values
// too long for a field are cut by snprintf. The default empty thumbnail path means a card without
// an image.
void set_entry(ThemeCatalogEntry* entry, const char* id, uint64_t size, const char* thumbnail = "") {
  std::snprintf(entry->id, sizeof entry->id, "%s", id);
  std::snprintf(entry->name, sizeof entry->name, "Name %s", id);
  std::snprintf(entry->author, sizeof entry->author, "Author %s", id);
  std::snprintf(entry->thumbnail_path, sizeof entry->thumbnail_path, "%s", thumbnail);
  entry->size = size;
}

// The whole window with the settings pane on section 7 (or 0), three
// installed themes ("alpha", "beta", "gamma") and a catalogue.
class ThemesSection : public ::testing::Test, public ScreenHarness {
 protected:
  void SetUp() override {
    // The label and blurb differ per theme, which lets a test tell from the visible text which
    // theme is drawn.
    for (const char* id : {"alpha", "beta", "gamma"}) {
      const std::string folder = themes_.file(id);
      ASSERT_EQ(0, os_mkdir_p(folder.c_str()));
      ASSERT_TRUE(test_write_file(folder + "/theme.txt", std::string("schema=1\nid=") + id + "\nlabel=Label " + id +
                                                             "\nblurb=About " + id + "\n"));
    }
    // Must come after the folders are written, since the scan reads them. It puts three entries
    // behind the built-in ones.
    ASSERT_EQ(3, theme_scan_installed(themes_.path().c_str()));
    // make_unique zeroes the catalogue, so both counts start at 0. It is not attached to the view
    // here; a test that wants a gallery does that itself.
    catalog_ = std::make_unique<ThemeCatalog>();
    view_->open_menu = -1;
    view_->destination = 6;
    view_->settings_section = 7;
    // -1 stands for no chosen swatch; 0 would mark the first colour.
    view_->titlebar_named_index = -1;
    view_->titlebar_colour_name = "";
    view_->titlebar_field.text = "";
    view_->theme_uninstall_pending = "";
    view_->themes_message = "";
    view_->font_download_text = "";
  }
  // The registry outlives the fixture, so the installed themes are dropped here and do not reach
  // the next test.
  void TearDown() override { theme_scan_installed(nullptr); }

  int32_t index_of(const char* id) {
    // Looks the index up by id. A missing id is recorded as a failure but does not stop the test,
    // so callers assert on the index before building on it.
    for (int32_t i = 0; i < theme_count(); i++)
      if (std::strcmp(theme_id_at(i), id) == 0) return i;
    ADD_FAILURE() << id;
    return -1;
  }
  void layout(float width = 1400, float height = 2400) { layout_window(screen_test_input(width, height)); }
  // The events of a press on the element, without the window root's focus event.
  std::vector<UiEvent> press(const char* id, int32_t index = -1) {
    return screen_test_without_focus(press_all(id, index));
  }

  TestDir themes_{"themes_section"};
  std::unique_ptr<ThemeCatalog> catalog_;
};

TEST_F(ThemesSection, GalleryTakesTwoColumnsFromAnInnerWidthOf560) {
  set_entry(&catalog_->themes[0], "ocean", 1500000);
  set_entry(&catalog_->themes[1], "river", 2500000);
  set_entry(&catalog_->themes[2], "lake", 10000);
  catalog_->theme_count = 3;
  view_->theme_catalogue = catalog_.get();
  struct Case {
    float inner;
    int32_t columns;
  };
  // Calls the function directly on both sides of the limit; the loop below then checks that the
  // drawn gallery follows it.
  for (const Case& c : {Case{559, 1}, Case{560, 2}, Case{900, 2}, Case{100, 1}}) {
    SCOPED_TRACE(c.inner);
    EXPECT_EQ(c.columns, ui_themes_gallery_columns(c.inner));
  }
  for (const Case& c : {Case{559, 1}, Case{560, 2}}) {
    SCOPED_TRACE(c.inner);
    // The card's padding takes 32 of the content width. For an inner width of 560 the content is
    // 592 and the window 592 + 504 = 1096.
    layout(window_for_content(c.inner + 32));
    // Guards the width arithmetic: if the surrounding window layout changes, this fails before the
    // column checks can mislead.
    ASSERT_FLOAT_EQ(c.inner + 32, rect("settings_content").width);
    // Cards 0 and 1 share a top edge exactly when there are two columns.
    EXPECT_EQ(c.columns == 2, rect("theme_gallery_card", 0).y == rect("theme_gallery_card", 1).y);
    // With two columns card 2 starts a new row and must be strictly lower than card 1. With one
    // column the comparison allows a slack of one pixel.
    EXPECT_GT(rect("theme_gallery_card", 2).y, rect("theme_gallery_card", 1).y - (c.columns == 2 ? 0 : 1));
    // 1500000 / 1000000 is 1.50, and the 10000 bytes of the third entry come out as 0.01.
    EXPECT_TRUE(shows("1.50 MB"));
    EXPECT_TRUE(shows("0.01 MB"));
    EXPECT_TRUE(shows("Name river"));
    EXPECT_TRUE(shows("Author river"));
  }
}

TEST_F(ThemesSection, UninstallControlsFollowTheCurrentThemeAndThePendingOne) {
  const int32_t gamma = index_of("gamma"), beta = index_of("beta");
  // The focus codes below add the registry index to a base, which is meaningful only for an
  // installed theme, from index 7 on.
  ASSERT_GE(gamma, 7);
  struct Case {
    const char* what;
    int32_t index;
    const char* pending;
    int32_t focus;
    std::vector<const char*> shown;
    std::vector<const char*> texts;
  };
  // The focus codes are a base plus the registry index: 292 for uninstall and 392 for confirm, so
  // with index 9 they are 301 and 401. The last case selects beta while gamma is pending and
  // expects the first step again, as the pending id has to match the selected theme.
  const Case cases[] = {
      {"built-in", 0, "", 0, {}, {}},
      {"installed", gamma, "", 0, {"theme_uninstall"}, {"Uninstall selected theme"}},
      {"installed, focused", gamma, "", 292 + gamma, {"theme_uninstall"}, {"Press Enter to uninstall"}},
      {"pending",
       gamma,
       "gamma",
       0,
       {"theme_uninstall_confirm", "theme_uninstall_cancel"},
       {"Remove this theme folder?", "Confirm uninstall", "Cancel"}},
      {"pending, focused",
       gamma,
       "gamma",
       392 + gamma,
       {"theme_uninstall_confirm", "theme_uninstall_cancel"},
       {"Press Enter to confirm"}},
      {"another one pending", beta, "gamma", 0, {"theme_uninstall"}, {"Uninstall selected theme"}},
  };
  const char* all[] = {"theme_uninstall", "theme_uninstall_confirm", "theme_uninstall_cancel"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->theme_index = c.index;
    view_->theme_uninstall_pending = c.pending;
    view_->theme_confirm_code = c.focus;
    layout();
    // All three ids are checked for each case, so a control that is drawn when it should not be
    // fails as well.
    for (const char* id : all) {
      bool wanted = false;
      for (const char* s : c.shown) wanted = wanted || std::strcmp(s, id) == 0;
      EXPECT_EQ(wanted, has(id)) << id;
    }
    for (const char* t : c.texts) EXPECT_TRUE(shows(t)) << t;
    // Holds for the whole table: the built-in case compares 0 with 292, and the focused confirm
    // code is 100 above the uninstall one, so neither may show this hint.
    EXPECT_EQ(c.focus == 292 + c.index, shows("Press Enter to uninstall"));
    EXPECT_TRUE(shows(theme_blurb_at(c.index)));
  }
}

TEST_F(ThemesSection, ThemeListMarksTheCurrentTheme) {
  view_->theme_index = 2;
  layout();
  const int32_t count = theme_count();
  // Seven built-in themes and the three from SetUp.
  ASSERT_EQ(10, count);
  const float inner = rect("settings_content").width - 32;
  const std::vector<UiTestText> all = texts();
  for (int32_t i = 0; i < count; i++) {
    SCOPED_TRACE(i);
    const KitBox b = rect("theme_opt", i);
    // Half of what remains after the gap of 4 between the two columns.
    EXPECT_FLOAT_EQ((inner - 4) / 2, b.width);
    // An odd index is the right-hand option of its row and must start at the same height as its
    // left neighbour.
    if (i % 2 == 1) {
      EXPECT_FLOAT_EQ(rect("theme_opt", i - 1).y, b.y);
    }
    const UiTestText* label = ui_test_find_text(all, theme_label_at(i));
    ASSERT_NE(nullptr, label);
    // Just the current theme's label has the full text colour; the rest are muted.
    EXPECT_EQ(colour(i == 2 ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED), label->colour);
  }
  EXPECT_TRUE(has("theme_folder"));  // installed themes exist
  // Empties the installed part of the registry in the middle of the test. The selected index 2 is
  // a built-in theme and stays valid for the second layout.
  theme_scan_installed(nullptr);
  layout();
  EXPECT_FALSE(has("theme_folder"));
}

TEST_F(ThemesSection, GalleryCardStatusChipsAndThumbnails) {
  const std::string png = themes_.file("ocean.png");
  set_entry(&catalog_->themes[0], "dark", 100, "");            // a built-in id
  set_entry(&catalog_->themes[1], "beta", 100, "");            // installed
  set_entry(&catalog_->themes[2], "ocean", 100, png.c_str());  // neither, with a thumbnail
  catalog_->theme_count = 3;
  view_->theme_catalogue = catalog_.get();
  layout();
  // Collects the texts whose boxes lie wholly inside one card, so a chip is credited to the card
  // it is drawn in. The 0.01 on the right and bottom edges absorbs float rounding. It reads the
  // latest layout, so a new layout changes its answer.
  auto texts_in = [&](int32_t card) {
    const KitBox box = rect("theme_gallery_card", card);
    std::set<std::string> out;
    for (const UiTestText& t : texts())
      if (t.box.x >= box.x && t.box.y >= box.y && t.box.x + t.box.width <= box.x + box.width + 0.01f &&
          t.box.y + t.box.height <= box.y + box.height + 0.01f)
        out.insert(t.text);
    return out;
  };
  EXPECT_EQ(1u, texts_in(0).count("Built-in"));
  EXPECT_EQ(1u, texts_in(1).count("Installed"));
  EXPECT_EQ(1u, texts_in(2).count("Install"));
  // Button ids carry the card number. A missing id shows that the chip took the button's place and
  // was not drawn beside it.
  EXPECT_FALSE(has("theme_install_0"));
  EXPECT_FALSE(has("theme_install_1"));
  EXPECT_TRUE(has("theme_install_2"));

  // Without a thumbnail the text column starts at the card's left padding.
  EXPECT_FALSE(has("theme_thumbnail", 0));
  const float space_s = static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_SPACE_S));
  const std::vector<UiTestText> all = texts();
  const UiTestText* name = ui_test_find_text(all, "Name dark");
  ASSERT_NE(nullptr, name);
  // The text column begins one small space in from the card's edge, where a thumbnail would
  // otherwise be.
  EXPECT_FLOAT_EQ(rect("theme_gallery_card", 0).x + space_s, name->box.x);

  const KitBox thumb = rect("theme_thumbnail", 2);
  EXPECT_FLOAT_EQ(120, thumb.width);
  EXPECT_FLOAT_EQ(72, thumb.height);
  const ImageHandle* image = nullptr;
  const KitRenderCommandArray& commands = ctx_->render_commands;
  // Finds the thumbnail's draw command by the corner of its box. The pointer leads to a record
  // that the next layout rewrites, so it is checked before another one is made.
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_IMAGE && c.box.x == thumb.x && c.box.y == thumb.y)
      image = static_cast<const ImageHandle*>(c.image.image_data);
  }
  ASSERT_NE(nullptr, image);
  EXPECT_EQ(RENDER_IMAGE_TAG, image->tag);
  // The name is the prefix followed by the whole cached path; the file itself is never created in
  // this test.
  EXPECT_EQ("thumbnail:" + png, std::string(image->name));
  EXPECT_EQ(3u, image->fit);
  EXPECT_FLOAT_EQ(0.5f, image->align_x);
  EXPECT_FLOAT_EQ(0.5f, image->align_y);
}

TEST_F(ThemesSection, CardsOfARowStartAtItsTop) {
  // A card with a thumbnail is taller than one without.
  const std::string png = themes_.file("ocean.png");
  set_entry(&catalog_->themes[0], "ocean", 100, png.c_str());
  set_entry(&catalog_->themes[1], "beta", 100, "");
  catalog_->theme_count = 2;
  view_->theme_catalogue = catalog_.get();
  layout();
  const KitBox left = rect("theme_gallery_card", 0), right = rect("theme_gallery_card", 1);
  // Makes sure the heights differ. With equal heights, cards centred in the row would also share a
  // top edge and the next check would prove nothing.
  ASSERT_GT(left.height, right.height);
  EXPECT_FLOAT_EQ(left.y, right.y);
}

TEST_F(ThemesSection, EmptyCatalogueShowsItsStatusAndOffersNoFonts) {
  struct Case {
    bool catalogue;
    const char* status;
    const char* shown;
  };
  // The status text is shown when there is one. The third case has a catalogue whose count is 0,
  // which must look the same as having none.
  const Case cases[] = {
      {false, "", "Themes are not available yet"},
      {false, "Theme catalog is unreachable. Try again later.", "Theme catalog is unreachable. Try again later."},
      {true, "", "Themes are not available yet"},  // a catalogue without entries
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    view_->theme_catalogue = c.catalogue ? catalog_.get() : nullptr;
    view_->themes_message = c.status;
    layout();
    EXPECT_TRUE(shows(c.shown));
    EXPECT_FALSE(has("theme_gallery_card", 0));
    EXPECT_FALSE(has("theme_font_download"));
    EXPECT_FALSE(has("theme_font_licenses"));
  }
  // The catalogue from the last case is still attached and still has no themes, so this shows that
  // fonts and licences do not depend on gallery entries.
  view_->font_download_text = "Download suggested fonts (1 fonts, 0.74 MB)";
  // The focus code that stands for the font download button and brings up its Enter hint.
  view_->theme_confirm_code = 599;
  // A licence text alone is not enough: the font count must also cover the entry, as the search
  // stops at the count.
  std::snprintf(catalog_->fonts[0].licence, sizeof catalog_->fonts[0].licence, "OFL");
  catalog_->font_count = 1;
  layout();
  EXPECT_TRUE(shows("Download suggested fonts (1 fonts, 0.74 MB)"));
  EXPECT_TRUE(shows("Press Enter to download fonts"));
  EXPECT_TRUE(has("theme_font_licenses"));
}

TEST_F(ThemesSection, SwatchGridRowsFollowTheInnerWidth) {
  ASSERT_EQ(148, named_colour_count());
  struct Case {
    float inner;
    int32_t per_row;
  };
  // Two swatches need 18 + 3 + 18 = 39, so 38 still gives one. 600 gives 603 / 21 = 28 with the
  // rest dropped, and the widths 0 and 17, too small for a swatch, are raised to 1.
  for (const Case& c : {Case{600, 28}, Case{17, 1}, Case{0, 1}, Case{38, 1}, Case{39, 2}}) {
    SCOPED_TRACE(c.inner);
    EXPECT_EQ(c.per_row, ui_titlebar_swatches_per_row(c.inner));
  }
  view_->settings_section = 0;
  view_->titlebar_named_index = 30;
  // The padding of 32 leaves the inner width of 600 used in the first case.
  layout(window_for_content(632));
  ASSERT_FLOAT_EQ(632, rect("settings_content").width);
  // Swatches of one row share a top edge, so the number of different heights is the number of
  // rows: 148 / 28 rounds up to 6.
  std::set<float> rows;
  for (int32_t i = 0; i < 148; i++) rows.insert(rect("titlebar_swatch", i).y);
  EXPECT_EQ(6u, rows.size());
  // 27 is the last index of the first row and 28 the first of the second.
  EXPECT_FLOAT_EQ(rect("titlebar_swatch", 0).y, rect("titlebar_swatch", 27).y);
  EXPECT_GT(rect("titlebar_swatch", 28).y, rect("titlebar_swatch", 27).y);
  // Five full rows end at index 139, so 140 opens the last row at the left edge.
  EXPECT_FLOAT_EQ(rect("titlebar_swatch", 140).y, rect("titlebar_swatch", 147).y);  // the last row holds 8
  EXPECT_FLOAT_EQ(rect("titlebar_swatch", 140).x, rect("titlebar_swatch", 0).x);
  EXPECT_FLOAT_EQ(18, rect("titlebar_swatch", 5).width);
  // The chosen swatch has a 2-pixel border in the text colour.
  int32_t chosen_borders = 0;
  const KitBox chosen = rect("titlebar_swatch", 30);
  const KitRenderCommandArray& commands = ctx_->render_commands;
  // Borders are drawn as commands of their own. The one at this swatch's corner is picked out and
  // counted, so a missing border fails the test too.
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_BORDER && c.box.x == chosen.x && c.box.y == chosen.y) {
      EXPECT_EQ(2, c.border.width.left);
      chosen_borders++;
    }
  }
  EXPECT_EQ(1, chosen_borders);
  EXPECT_TRUE(shows("Title bar colour"));
}

TEST_F(ThemesSection, CurrentColourLineNamesTypedOrMissingColours) {
  struct Case {
    const char* field;
    const char* name;
    const char* shown;
  };
  // The view's name and text are set independently here. A name wins over the text; without one,
  // the text decides between custom and none.
  const Case cases[] = {
      {"#123457", "", "Custom colour"},
      {"", "", "No colour chosen"},
      {"#FF0000", "Red", "Red"},
  };
  view_->settings_section = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    view_->titlebar_field.text = c.field;
    view_->titlebar_colour_name = c.name;
    layout();
    EXPECT_TRUE(shows(c.shown));
    const std::vector<UiTestText> all = texts();
    const UiTestText* t = ui_test_find_text(all, c.shown);
    ASSERT_NE(nullptr, t);
    // A named colour is written in the full text colour, the two fallback notes in the dim one.
    EXPECT_EQ(colour(*c.name ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_DIM), t->colour);
    EXPECT_TRUE(has("titlebar_hex"));
  }
  EXPECT_STREQ("", named_colour_for_hex("#123457"));  // the first case really has no name
}

// One press per kind of clickable element of both sections.
TEST_F(ThemesSection, PressesQueueTheirEvents) {
  const int32_t gamma = index_of("gamma");
  // The event numbers below are built on this index, so it is pinned first: seven built-in themes,
  // then gamma as the third installed one.
  ASSERT_EQ(9, gamma);
  set_entry(&catalog_->themes[0], "ocean", 100);
  set_entry(&catalog_->themes[1], "river", 100);
  catalog_->theme_count = 2;
  std::snprintf(catalog_->fonts[0].licence, sizeof catalog_->fonts[0].licence, "OFL");
  catalog_->font_count = 1;
  view_->theme_catalogue = catalog_.get();
  view_->font_download_text = "Download suggested fonts (1 fonts, 0.74 MB)";
  struct Case {
    int32_t section;
    const char* pending;
    const char* id;
    int32_t index;
    int32_t kind;
    int32_t first;
  };
  // The uninstall events end in the installed position, 9 - 7 = 2: -302, -402 and -502. Card 1's
  // install gives -201. The folder and licence codes come through unchanged, whereas pick and
  // reset are sent as 1002 and 1000 and arrive as -3 and -4, apart from the swatch indexes.
  const Case cases[] = {
      {7, "", "theme_opt", 3, UI_EVENT_THEME, 3},
      {7, "", "theme_uninstall", -1, UI_EVENT_THEME, -302},
      {7, "gamma", "theme_uninstall_confirm", -1, UI_EVENT_THEME, -402},
      {7, "gamma", "theme_uninstall_cancel", -1, UI_EVENT_THEME, -502},
      {7, "", "theme_install_1", -1, UI_EVENT_THEME, -201},
      {7, "", "theme_font_download", -1, UI_EVENT_THEME, -600},
      {7, "", "theme_folder", -1, UI_EVENT_THEME, -4},
      {7, "", "theme_font_licenses", -1, UI_EVENT_THEME, -6},
      {0, "", "titlebar_swatch", 12, UI_EVENT_TITLEBAR, 12},
      {0, "", "titlebar_pick", -1, UI_EVENT_TITLEBAR, -3},
      {0, "", "titlebar_reset", -1, UI_EVENT_TITLEBAR, -4},
      {0, "", "titlebar_hex", -1, UI_EVENT_FIELD, 18},
  };
  view_->theme_index = gamma;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    view_->settings_section = c.section;
    view_->theme_uninstall_pending = c.pending;
    // Laid out again for each case, because the section and the pending id decide which elements
    // exist to be pressed.
    layout();
    // The window root's focus event has been filtered out by press, so exactly one event must
    // remain.
    screen_expect_one_event(press(c.id, c.index), c.kind, c.first);
  }
}

// ---------------------------------------------------------------------------
// The section against the themes stand-in: presses go through the real
// dispatch, the themes controller talks to the stand-in, and every frame is
// built from the AppState as the frame loop does.

constexpr char kFontSource[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Takes the place of the function that opens a link, so no test starts another program; 0 is its
// fixed answer.
int ignore_url(const char*) { return 0; }

// Runs the section together with the controller, the dispatch and a local themes service. The App
// holds the state, frame builds the view from it, and click sends a press back into it.
class ThemesAgainstTheStandIn : public ::testing::Test, public ScreenHarness {
 protected:
  // Done once for the suite, ahead of the first SetUp, so that the certificate authority is in
  // place before a service is started.
  static void SetUpTestSuite() { ASSERT_EQ(testnet_tls_ca_install(), RESULT_SUCCESS); }

  void SetUp() override {
    themes_test_begin(data_.path(), ignore_url, &themes_);
    // A fatal assertion inside a helper leaves just the helper. Without this check the setup would
    // go on with a half-prepared folder.
    if (HasFatalFailure()) return;
    ASSERT_EQ(themes_service_start(nullptr, 0, &service_), RESULT_SUCCESS);
    base_ = themes_service_base(service_);
    // The base address and the key below are known once the service runs, so it has to be started
    // first. Both must be set before a frame lets the controller fetch.
    ASSERT_EQ(theme_base_set(base_.c_str()), 0);
    uint8_t key[32];
    themes_service_public_key(service_, key);
    theme_catalog_test_set_key(key);
    app_.reset(new App());
    app_->state.dest_pane = DEST_SETTINGS;
    // Starts outside the themes section, so the first fetch happens when a test opens it.
    app_->state.settings_section = 1;
  }

  void TearDown() override {
    // The themes side is ended before the service it talks to is stopped.
    themes_test_end();
    themes_service_stop(service_);
  }

  // A pack for `id` on the stand-in, served as `how` says, with a thumbnail
  // of `format` and `thumbnail_size`; its catalogue entry.
  std::string publish_pack(const std::string& id, int how = THEMES_FILE_AS_GIVEN, int format = THEMES_THUMBNAIL_PNG,
                           size_t thumbnail_size = 3000, const std::string& font = "") {
    const std::string zip = data_.file(id + ".zip");
    std::vector<TestZipEntry> entries = {{"theme.txt", test_theme_txt(id)}};
    if (!font.empty()) entries.emplace_back("Suggested-fonts.txt", font + "\n");
    // EXPECT is used because the function returns a string, and a fatal assertion needs a void
    // function.
    EXPECT_TRUE(test_write_zip(zip, entries));
    const std::string bytes = test_read_file(zip);
    // `how` affects what is served. The hash and size in the returned entry are taken from the
    // unchanged bytes, so an altered pack disagrees with its own entry.
    themes_service_put_file_changed(service_, (id + "/1.0/theme.zip").c_str(), bytes.data(), bytes.size(), how);
    themes_service_put_thumbnail(service_, (id + "/1.0/thumbnail.png").c_str(), format, thumbnail_size);
    const std::string fonts = font.empty() ? "[]" : "[\"" + font + "\"]";
    // The result is one JSON object; callers join several with commas and pass them to
    // publish_catalog.
    return "{\"id\":\"" + id + "\",\"name\":\"" + id +
           "\",\"author\":\"Someone\",\"version\":\"1.0\",\"thumbnail\":\"" + base_ + id +
           "/1.0/thumbnail.png\",\"zip\":\"" + base_ + id + "/1.0/theme.zip\",\"sha256\":\"" + sha256_hex_of(bytes) +
           "\",\"size\":" + std::to_string(bytes.size()) + ",\"suggested_fonts\":" + fonts + "}";
  }
  void publish_catalog(const std::string& themes, int generation, const std::string& fonts = "") {
    // `themes` and `fonts` are lists of finished JSON objects without the brackets. An empty
    // string gives an empty list.
    const std::string text = "{\"schema\":1,\"generation\":" + std::to_string(generation) + ",\"themes\":[" + themes +
                             "],\"fonts\":[" + fonts + "]}";
    ASSERT_EQ(themes_service_put_catalog(service_, text.data(), text.size()), RESULT_SUCCESS);
  }

  // One frame as the frame loop makes it: controller tick, view model, layout.
  void frame() {
    // The order matters: the tick takes in what a worker has finished, the view model is built
    // from that state, and the layout draws it. Any other order would show the state of a frame
    // before.
    themes_controller_tick(app_.get());
    view_model_build(&app_->state, view_.get());
    layout_window(screen_test_input(1400, 2400));
  }
  // Frames until no themes worker is left.
  void frames_until_idle() {
    // One frame comes before the first check, since it is a tick that starts a worker. Each
    // further round yields the processor to the worker and then ticks again, so its result gets
    // picked up.
    frame();
    while (themes_controller_test_worker_exists()) {
      sched_yield();
      frame();
    }
  }
  // A press on the last frame's element, dispatched, then frames until idle.
  void click(const char* id, int32_t index = -1) {
    float x = 0, y = 0;
    // The element must be in the last frame. This ends click alone when it fails; the test that
    // called it runs on.
    ASSERT_TRUE(ui_test_centre(ctx_, id, index, &x, &y)) << id;
    // Every event of the press in order, the window root's focus event too.
    const std::vector<UiEvent> events = ui_test_press(ctx_, x, y);
    ASSERT_FALSE(events.empty()) << id;
    // Dispatching changes the App's state but draws nothing, so what a press caused can be seen
    // only after the frames that follow.
    for (const UiEvent& e : events) ui_event_dispatch(&app_->state, &e);
    frames_until_idle();
  }
  // Leaves the themes section and opens it again.
  void reopen() {
    // Passing through another section is what makes the controller ask for the catalogue again; a
    // press on the section already open would not be a fresh entry.
    click("settings_section", 1);
    click("settings_section", 7);
  }
  std::string status() const { return app_->state.themes_status; }
  std::string cache(const std::string& name) const { return themes_ + "/.catalog-cache/" + name; }

  TestDir data_{"themes_section_stand_in"};
  std::string themes_, base_;
  ThemesService* service_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(ThemesAgainstTheStandIn, OpenInstallSelectAndUninstallThroughTheSection) {
  // The order here is the card order: ocean is card 0 and river card 1.
  publish_catalog(publish_pack("ocean") + "," + publish_pack("river"), 3);
  frames_until_idle();
  EXPECT_FALSE(test_exists(cache("verified.catalog")));
  // No request at all may be made while the themes section is closed, even though the controller
  // has been ticking.
  EXPECT_EQ(0u, themes_service_request_count(service_));

  click("settings_section", 7);
  EXPECT_TRUE(test_exists(cache("verified.catalog")));
  EXPECT_TRUE(has("theme_gallery_card", 1));
  EXPECT_TRUE(has("theme_install_0"));
  // Index 7 is the first place behind the built-in themes, so this says nothing is installed yet.
  EXPECT_FALSE(has("theme_opt", 7));
  EXPECT_FALSE(has("theme_folder"));

  click("theme_install_0");
  EXPECT_EQ(THEME_MSG_INSTALLED, status());
  ASSERT_TRUE(has("theme_opt", 7));
  // The install has rescanned the registry, and the new theme took the first free index.
  EXPECT_STREQ("ocean", theme_id_at(7));
  EXPECT_TRUE(shows("Installed"));
  EXPECT_FALSE(has("theme_install_0"));
  EXPECT_TRUE(has("theme_install_1"));
  EXPECT_TRUE(has("theme_folder"));
  // The working folder of the download must be gone once the install is over.
  EXPECT_FALSE(test_exists(themes_ + "/.catalog-download"));

  click("theme_opt", 7);
  EXPECT_STREQ("ocean", app_->state.theme_name);
  EXPECT_EQ(7, view_->theme_index);
  click("theme_uninstall");
  EXPECT_STREQ("ocean", app_->state.theme_uninstall_pending);
  EXPECT_TRUE(shows("Remove this theme folder?"));
  // Cancelling returns to the first step, so the uninstall has to be asked for again before it can
  // be confirmed.
  click("theme_uninstall_cancel");
  EXPECT_TRUE(has("theme_uninstall"));
  click("theme_uninstall");
  click("theme_uninstall_confirm");
  EXPECT_EQ(THEME_MSG_UNINSTALLED, status());
  // The removed theme was the selected one, so the selection falls back to "dark" at index 0.
  EXPECT_STREQ("dark", app_->state.theme_name);
  EXPECT_EQ(0, view_->theme_index);
  EXPECT_FALSE(has("theme_opt", 7));
  EXPECT_FALSE(test_exists(themes_ + "/ocean"));
  // Ocean's card offers its Install button again, as its id is no longer in the registry.
  EXPECT_TRUE(has("theme_install_0"));
}

TEST_F(ThemesAgainstTheStandIn, OnlySmallPngAndJpegPreviewsAreCached) {
  struct Case {
    const char* id;
    int format;
    size_t size;
    bool cached;
  };
  // 2u << 20 is 2097152 bytes, which is still accepted. The GIF is far smaller, so it is its
  // format that keeps it out of the cache.
  const Case cases[] = {
      {"png", THEMES_THUMBNAIL_PNG, 3000, true},
      {"jpeg", THEMES_THUMBNAIL_JPEG, 70000, true},
      {"limit", THEMES_THUMBNAIL_PNG, 2u << 20, true},
      {"gif", THEMES_THUMBNAIL_GIF, 100, false},
  };
  std::string entries;
  for (const Case& c : cases)
    entries += (entries.empty() ? "" : ",") + publish_pack(c.id, THEMES_FILE_AS_GIVEN, c.format, c.size);
  publish_catalog(entries, 3);
  frames_until_idle();
  click("settings_section", 7);
  const ThemeCatalog* catalog = app_->state.theme_catalog;
  ASSERT_NE(nullptr, catalog);
  ASSERT_EQ(4, catalog->theme_count);
  for (int32_t i = 0; i < 4; i++) {
    SCOPED_TRACE(cases[i].id);
    // The file name joins the id and the pack's hash. It ends in .png for the JPEG as well, so the
    // ending says nothing about the format.
    const std::string cached = cache(std::string(cases[i].id) + "-" + catalog->themes[i].sha256 + ".png");
    EXPECT_EQ(cases[i].cached, test_exists(cached));
    // A refused preview leaves an empty path, and the card is then drawn without a thumbnail box.
    EXPECT_EQ(cases[i].cached ? cached : "", std::string(catalog->themes[i].thumbnail_path));
    EXPECT_EQ(cases[i].cached, has("theme_thumbnail", i));
  }
}

TEST_F(ThemesAgainstTheStandIn, ChangedPacksAndFontsAreRefusedAndLeaveNothing) {
  const std::string font = test_read_file(kFontSource);
  ASSERT_FALSE(font.empty());
  struct Case {
    const char* what;
    int pack_how, font_how;
    const char* status;
    bool installed;
  };
  // A bad pack stops the install. A bad font comes to light later, in a download of its own, so
  // there the theme is installed and stays.
  const Case cases[] = {
      {"pack one byte longer", THEMES_FILE_ONE_BYTE_MORE, THEMES_FILE_AS_GIVEN, THEMES_MSG_ZIP_SIZE, false},
      {"pack altered", THEMES_FILE_ALTERED, THEMES_FILE_AS_GIVEN, THEME_MSG_ARCHIVE_INVALID, false},
      {"font one byte longer", THEMES_FILE_AS_GIVEN, THEMES_FILE_ONE_BYTE_MORE, THEMES_MSG_FONTS_FAILED, true},
      {"font altered", THEMES_FILE_AS_GIVEN, THEMES_FILE_ALTERED, THEMES_MSG_FONTS_FAILED, true},
  };
  // Rises with each case, from 3 to 6, so no case offers a catalogue older than the one before it.
  int generation = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The controller, the registry and the App all carry state from one case to the next and are
    // started over together.
    themes_controller_test_reset();
    theme_scan_installed(nullptr);
    app_.reset(new App());
    app_->state.dest_pane = DEST_SETTINGS;
    app_->state.settings_section = 1;
    themes_service_put_file_changed(service_, "fonts/dejavu-sans.ttf", font.data(), font.size(), c.font_how);
    // Hash and size describe the true font, while the service may hand out a changed one.
    const std::string font_entry = "{\"name\":\"DejaVu Sans\",\"file\":\"dejavu-sans.ttf\",\"sha256\":\"" +
                                   sha256_hex_of(font) +
                                   "\",\"licence\":\"Bitstream Vera\",\"size\":" + std::to_string(font.size()) + "}";
    publish_catalog(publish_pack("ocean", c.pack_how, THEMES_THUMBNAIL_PNG, 3000, "dejavu-sans.ttf"), generation++,
                    font_entry);
    frames_until_idle();
    click("settings_section", 7);
    click("theme_install_0");
    EXPECT_FALSE(test_exists(themes_ + "/.catalog-download"));
    EXPECT_EQ(c.installed, test_exists(themes_ + "/ocean"));
    // The font download is offered once an installed theme suggests the font, so a refused pack
    // brings no offer.
    EXPECT_EQ(c.installed, has("theme_font_download"));
    if (c.installed) click("theme_font_download");
    EXPECT_EQ(c.status, status());
    // Neither the font nor its working folder may remain after a refusal.
    EXPECT_FALSE(test_exists(themes_ + "/fonts/dejavu-sans.ttf"));
    EXPECT_FALSE(test_exists(themes_ + "/fonts/.font-download"));
    EXPECT_EQ(c.installed, has("theme_font_download"));  // the offer stays
    EXPECT_TRUE(has("theme_font_licenses"));
    // Takes the installed theme off the disk, so the next case begins without it.
    test_remove_tree(themes_ + "/ocean");
  }
}

TEST_F(ThemesAgainstTheStandIn, AReplayedOlderCatalogueKeepsTheNewerOne) {
  // Published twice so that the service has an earlier catalogue to go back to. Generation 3 lacks
  // river, which makes the two easy to tell apart.
  publish_catalog(publish_pack("ocean"), 3);
  publish_catalog(publish_pack("ocean") + "," + publish_pack("river"), 4);
  frames_until_idle();
  click("settings_section", 7);
  ASSERT_NE(nullptr, app_->state.theme_catalog);
  EXPECT_EQ(4u, app_->state.theme_catalog->generation);
  // Kept to compare byte for byte: a refused catalogue must not touch the cached file.
  const std::string verified = test_read_file(cache("verified.catalog"));

  themes_service_set_knob(service_, THEMES_SERVICE_PREVIOUS_CATALOG);
  reopen();
  EXPECT_EQ("Theme catalog is older than the verified cached generation.", status());
  ASSERT_NE(nullptr, app_->state.theme_catalog);
  EXPECT_EQ(4u, app_->state.theme_catalog->generation);
  EXPECT_EQ(verified, test_read_file(cache("verified.catalog")));
  // Card 1 is river, which only generation 4 contains, so the gallery is still drawn from the
  // newer catalogue.
  EXPECT_TRUE(has("theme_gallery_card", 1));

  themes_service_set_knob(service_, THEMES_SERVICE_NORMAL);
  reopen();
  // Once the service offers the current generation again, the message disappears; an equal
  // generation is not treated as older.
  EXPECT_EQ("", status());
}

}  // namespace
