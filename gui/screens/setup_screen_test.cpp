/*
 * Checks the wizard by filling a view model, laying out a frame and reading back element boxes,
 * drawn texts, colours and queued events. The fixture owns the status record the view points to,
 * so a test edits either one and lays out again before it looks at the result. Most tests run a
 * table of cases through one fixture, and nothing is reset between rows, so each loop sets the
 * fields its rows vary. The notices test is the exception in using a second context, where it
 * draws only that block and sets the field error by hand.
 */
#include "gui/screens/setup_screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "gui/lookup_tables.h"
#include "gui/screens/screen_test_support.h"
#include "gui/setup_wizard.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "render/icons.h"
#include "updates/theme_text.h"

namespace {

// Every element the wizard may lay out under a fixed id.
const char* const kIds[] = {
    "setup_accept",      "setup_usb_continue", "setup_continue",      "setup_quit",          "setup_password_go",
    "setup_skip",        "setup_locker",       "setup_heal",          "setup_m_files",       "setup_pick_files",
    "setup_m_folder",    "setup_pick_folder",  "setup_import",        "setup_m_legacy",      "setup_legacy_scan",
    "setup_m_locker",    "setup_offline",      "setup_generate",      "setup_copy_register", "setup_password",
    "setup_confirm",     "setup_key",          "setup_error",         "setup_notice",        "setup_checking",
    "setup_disclaimer_text",
};

// The whole window laid out by the frame layout while the wizard shows; text
// 4 px a byte, so that every paragraph of the wizard fits one line of a 900 px
// card.
class SetupScreen : public ::testing::Test, public ScreenHarness {
 protected:
  // Gives the text pointers of the view an empty string, so a test only sets what it is about.
  // Tests that never name a stage run on the disclaimer page chosen here.
  void SetUp() override {
    status_ = std::make_unique<SetupStatus>();
    ViewModel& v = *view_;
    v.open_menu = -1;
    // The view gets a raw pointer while the fixture keeps ownership. Tests write into status_ in
    // place, and the next layout picks the change up.
    v.setup_status = status_.get();
    v.setup_stage = SETUP_STAGE_DISCLAIMER;
    v.setup_step_label = "Checking the version...";
    v.setup_error = "";
    v.setup_info = "";
    v.identity_address = "";
    v.toast_text = "";
    v.setup_password = "";
    v.setup_confirm = "";
    v.setup_locker_key.text = "";
    v.setup_folder = "";
    for (const char*& name : v.picked_file_names) name = "";
    // Aliases the view's own array, so names written to picked_file_names are what the coins page
    // reads through setup_file_names.
    v.setup_file_names = v.picked_file_names;
    for (int32_t i = 0; i < VIEW_LEGACY_ROWS; i++) {
      v.legacy_title[i] = v.legacy_subtitle[i] = v.legacy_tag[i] = v.legacy_path[i] = "";
    }
  }
  // Replaces the collected texts along with the frame. A test that changes the view must call this
  // again before it reads texts, boxes or ids.
  void layout(float width = 1200, float height = 2000) {
    layout_window(screen_test_input(width, height));
    texts_ = ui_test_texts(ctx_->render_commands);
  }
  // The text runs of the last layout; pointers into it hold until the next.
  const std::vector<UiTestText>& texts() const { return texts_; }
  bool has_text(const std::string& text) const { return ui_test_find_text(texts(), text) != nullptr; }
  // The first text run that begins with `prefix`, or "".
  std::string text_starting(const std::string& prefix) const {
    // With the search start limited to position 0, rfind is a plain "begins with" test.
    for (const UiTestText& t : texts())
      if (t.text.rfind(prefix, 0) == 0) return t.text;
    return "";
  }
  // Reports only ids listed in kIds, so a new element has to be added there before the stage table
  // can notice it. The card and the buy box are not in the list and are checked by their own
  // tests.
  std::set<std::string> present() {
    std::set<std::string> out;
    for (const char* id : kIds)
      if (has(id)) out.insert(id);
    return out;
  }
  std::vector<std::string> texts_in(const char* id) { return strings_within(rect(id)); }
  // The fill colour of the rectangle drawn for element `id` (the last one of
  // its box when a child of the same size draws over it).
  uint32_t fill_of(const char* id) {
    // Exact float comparison works here because the element's box and the draw command come from
    // the same layout.
    const KitBox box = rect(id);
    const KitRenderCommandArray& commands = ctx_->render_commands;
    uint32_t found = 0;
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& c = commands.items[i];
      if (c.type != KIT_RENDER_RECTANGLE || c.box.x != box.x || c.box.y != box.y || c.box.width != box.width ||
          c.box.height != box.height)
        continue;
      // Later matches overwrite earlier ones, so the topmost rectangle of that exact box decides.
      // The result is 0 when no rectangle matches.
      found = screen_test_pack(c.rectangle.color);
    }
    return found;
  }
  std::vector<UiEvent> press(const char* id) { return press_all(id); }
  // Writes into the status's fixed array; snprintf terminates the word and would cut one that is
  // too long.
  void set_key_state(const char* word) {
    std::snprintf(status_->key_state, sizeof status_->key_state, "%s", word);
  }

  std::unique_ptr<SetupStatus> status_;
  // A copy of the last layout's text runs, refreshed only by layout().
  std::vector<UiTestText> texts_;
};

TEST_F(SetupScreen, CardWidthFollowsTheLayoutWidth) {
  struct Case {
    float width;
    float card;
  };
  // The rows bracket the threshold: 700 - 32 = 668 and 939 - 32 = 907 are narrow cards, while 940
  // and above get the fixed 900.
  const Case cases[] = {{700, 668}, {939, 907}, {940, 900}, {1200, 900}, {2000, 900}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    layout(c.width, 1400);
    const KitBox card = rect("setup_card");
    EXPECT_FLOAT_EQ(c.card, card.width);
    // Centred in the window, which the root fills.
    const KitBox root = rect("setup_root");
    EXPECT_FLOAT_EQ(c.width, root.width);
    // Half a pixel is allowed because centring an odd remainder may be rounded.
    EXPECT_NEAR(root.width / 2, card.x + card.width / 2, 0.5f);
    EXPECT_NEAR(root.height / 2, card.y + card.height / 2, 0.5f);
  }
}

// Runs on the progress page, reached by the checking stage with the disclaimer already accepted,
// so the block is tested without the disclaimer box around it.
TEST_F(SetupScreen, CheckingBlockShowsPercentAndBar) {
  struct Case {
    int32_t total, done;
    const char* percent;
    float fraction;  // 0: no fill element
  };
  // The rows cover a total that is zero or negative, where six is used and 3 done makes 50%, a
  // step above the total, both directions of rounding, and a step at or below zero.
  const Case cases[] = {
      {0, 3, "50%", 0.5f},        // no total yet: six checks
      {-1, 6, "100%", 1},
      {4, 7, "100%", 1},          // done beyond the total
      {3, 1, "33%", 1.0f / 3},
      {3, 2, "67%", 2.0f / 3},    // rounded
      {6, 0, "0%", 0},
      {6, -2, "0%", 0},
  };
  view_->setup_stage = SETUP_STAGE_CHECKING;
  view_->setup_disclaimer_accepted = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.total << " " << c.done);
    view_->setup_checks_total = c.total;
    view_->setup_step = c.done;
    layout();
    const std::vector<std::string> in_block = texts_in("setup_checking");
    // Exactly three texts, in drawing order: title, percentage and the label of the running check.
    ASSERT_EQ(3u, in_block.size());
    EXPECT_EQ("Checking this installation...", in_block[0]);
    EXPECT_EQ(c.percent, in_block[1]);
    EXPECT_EQ("Checking the version...", in_block[2]);
    const KitBox bar = rect("setup_check_bar");
    EXPECT_FLOAT_EQ(6, bar.height);
    // At 100% the fill has the same box as the track and is drawn over it, so fill_of would return
    // the fill's colour. The track colour can be read only while the fill is shorter.
    if (c.fraction < 1) {
      EXPECT_EQ(colour(THEME_COLOUR_CHIP_BG), fill_of("setup_check_bar"));
    }
    // With nothing done no fill element is expected, so the checks on its box are skipped.
    if (c.fraction == 0) {
      EXPECT_FALSE(has("setup_check_fill"));
      continue;
    }
    const KitBox fill = rect("setup_check_fill");
    // The fill's width is the fraction of the track's: half of it for 3 of 6, a third for 1 of 3.
    EXPECT_NEAR(bar.width * c.fraction, fill.width, 0.5f);
    EXPECT_FLOAT_EQ(bar.height, fill.height);
    EXPECT_EQ(colour(THEME_COLOUR_ACCENT), fill_of("setup_check_fill"));
  }
}

// Compares the whole set of known ids for each row, so an element that appears where it should not
// fails just like one that is absent.
TEST_F(SetupScreen, EachStageLaysOutItsOwnElements) {
  struct Case {
    const char* what;
    int32_t stage;
    int32_t accepted;
    const char* key_state;
    int32_t offer;
    int32_t busy;
    int32_t mode;
    std::set<std::string> ids;
  };
  // The stages are plain numbers: 1 checking, 2 disclaimer, 3 USB missing, 4 password, 5 coins, 6
  // identity ready. The mode picks the coins page's content: 0 files, 1 folder, 2 locker key, 3
  // older programs. Both lists end with a value outside the range, to pin down what is drawn then.
  const Case cases[] = {
      {"checking before the disclaimer", 1, 0, "none", 0, 0, 0,
       {"setup_disclaimer_text", "setup_checking", "setup_accept", "setup_quit", "setup_error", "setup_notice"}},
      {"checking after the disclaimer", 1, 1, "none", 0, 0, 0,
       {"setup_checking", "setup_quit", "setup_error", "setup_notice"}},
      {"disclaimer", 2, 0, "none", 0, 0, 0,
       {"setup_disclaimer_text", "setup_accept", "setup_quit", "setup_error", "setup_notice"}},
      {"disclaimer, candidate", 2, 0, "candidate", 0, 0, 0,
       {"setup_disclaimer_text", "setup_accept", "setup_offline", "setup_quit", "setup_error", "setup_notice"}},
      {"disclaimer, candidate while busy", 2, 0, "candidate", 0, 1, 0,
       {"setup_disclaimer_text", "setup_accept", "setup_quit", "setup_error", "setup_notice"}},
      {"USB drive missing: no notices", 3, 1, "candidate", 0, 0, 0, {"setup_usb_continue", "setup_quit"}},
      {"registry repair: only its button", 4, 1, "registry_error", 1, 0, 0, {"setup_password_go"}},
      {"encryption offered", 4, 1, "none", 1, 0, 0,
       {"setup_password", "setup_confirm", "setup_generate", "setup_password_go", "setup_skip", "setup_quit",
        "setup_error", "setup_notice"}},
      {"encryption offered while busy", 4, 1, "none", 1, 1, 0,
       {"setup_password", "setup_confirm", "setup_generate", "setup_password_go", "setup_quit", "setup_error",
        "setup_notice"}},
      {"unlock", 4, 1, "none", 0, 0, 0,
       {"setup_password", "setup_password_go", "setup_quit", "setup_error", "setup_notice"}},
      {"unlock, candidate", 4, 1, "candidate", 0, 0, 0,
       {"setup_password", "setup_password_go", "setup_offline", "setup_quit", "setup_error", "setup_notice"}},
      {"coin files", 5, 1, "none", 0, 0, 0,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_pick_files", "setup_import",
        "setup_copy_register", "setup_quit", "setup_error", "setup_notice"}},
      {"coin files while busy", 5, 1, "none", 0, 1, 0,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_import", "setup_copy_register",
        "setup_quit", "setup_error", "setup_notice"}},
      {"folder", 5, 1, "none", 0, 0, 1,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_pick_folder", "setup_import",
        "setup_copy_register", "setup_quit", "setup_error", "setup_notice"}},
      {"locker key: no import button", 5, 1, "none", 0, 0, 2,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_key", "setup_locker",
        "setup_copy_register", "setup_quit", "setup_error", "setup_notice"}},
      {"locker key while busy", 5, 1, "none", 0, 1, 2,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_key", "setup_copy_register",
        "setup_quit", "setup_error", "setup_notice"}},
      {"older programs", 5, 1, "none", 0, 0, 3,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_legacy_scan", "setup_import",
        "setup_copy_register", "setup_quit", "setup_error", "setup_notice"}},
      {"an unknown mode: no content, no import", 5, 1, "none", 0, 0, 7,
       {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy", "setup_copy_register", "setup_quit",
        "setup_error", "setup_notice"}},
      {"identity ready: no Quit", 6, 1, "none", 0, 0, 0,
       {"setup_continue", "setup_heal", "setup_error", "setup_notice"}},
      {"identity ready while busy: no heal", 6, 1, "none", 0, 1, 0,
       {"setup_continue", "setup_error", "setup_notice"}},
      {"identity ready, candidate", 6, 1, "candidate", 0, 0, 0,
       {"setup_continue", "setup_heal", "setup_offline", "setup_error", "setup_notice"}},
      {"an unknown stage: an empty card", 7, 1, "candidate", 1, 0, 0, {}},
  };
  // Both lines are filled for every row, so a page whose set lacks setup_error and setup_notice is
  // shown to leave them out, not merely to have nothing to say.
  view_->setup_error = "Something went wrong";
  view_->setup_info = "Something went right";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    view_->setup_stage = c.stage;
    view_->setup_disclaimer_accepted = c.accepted;
    set_key_state(c.key_state);
    view_->setup_offer_encryption = c.offer;
    view_->security_busy = c.busy;
    // On the coins page this number selects the import method. It is separate from the status's
    // key_state word set above, which drives the offline offer and the registry repair page.
    view_->setup_key_state = c.mode;
    layout();
    EXPECT_EQ(c.ids, present());
    // The card is laid out for every stage, including the unknown one whose id set is empty.
    EXPECT_TRUE(has("setup_card"));
  }
}

// Presses each element and expects its exact event. The indexes are written as numbers rather than
// enum names, so renumbering an action shows up here.
TEST_F(SetupScreen, EveryClickableElementQueuesItsEvent) {
  struct Case {
    int32_t stage;
    const char* key_state;
    int32_t offer;
    int32_t mode;
    const char* id;
    int32_t kind;
    int32_t index;
  };
  // One button can carry different indexes: setup_import sends 11 for files and folders but 13 for
  // older programs. Two elements can also share one: the files tab and the pick button both send
  // 9. For text fields the index is the field's slot, 15 to 17, and for the copy button it is the
  // number of the built-in link.
  const Case cases[] = {
      // primary buttons
      {2, "none", 0, 0, "setup_accept", UI_EVENT_SETUP, 0},
      {3, "none", 0, 0, "setup_usb_continue", UI_EVENT_SETUP, 1},
      {6, "none", 0, 0, "setup_continue", UI_EVENT_SETUP, 1},
      {4, "registry_error", 0, 0, "setup_password_go", UI_EVENT_SETUP, 3},
      {4, "none", 1, 0, "setup_password_go", UI_EVENT_SETUP, 3},
      {4, "none", 0, 0, "setup_password_go", UI_EVENT_SETUP, 3},
      {5, "none", 0, 0, "setup_import", UI_EVENT_SETUP, 11},
      {5, "none", 0, 1, "setup_import", UI_EVENT_SETUP, 11},
      {5, "none", 0, 3, "setup_import", UI_EVENT_SETUP, 13},
      // mode tabs
      {5, "none", 0, 0, "setup_m_locker", UI_EVENT_SETUP, 14},
      {5, "none", 0, 0, "setup_m_files", UI_EVENT_SETUP, 9},
      {5, "none", 0, 0, "setup_m_folder", UI_EVENT_SETUP, 10},
      {5, "none", 0, 0, "setup_m_legacy", UI_EVENT_SETUP, 12},
      // plain buttons
      {2, "none", 0, 0, "setup_quit", UI_EVENT_SETUP, 2},
      {2, "candidate", 0, 0, "setup_offline", UI_EVENT_SETUP, 15},
      {4, "none", 1, 0, "setup_skip", UI_EVENT_SETUP, 4},
      {4, "none", 1, 0, "setup_generate", UI_EVENT_SETUP, 16},
      {6, "none", 0, 0, "setup_heal", UI_EVENT_SETUP, 7},
      {5, "none", 0, 0, "setup_pick_files", UI_EVENT_SETUP, 9},
      {5, "none", 0, 1, "setup_pick_folder", UI_EVENT_SETUP, 10},
      {5, "none", 0, 2, "setup_locker", UI_EVENT_SETUP, 6},
      {5, "none", 0, 3, "setup_legacy_scan", UI_EVENT_SETUP, 12},
      {5, "none", 0, 0, "setup_copy_register", UI_EVENT_COPY_TEXT, 3},
      // text fields
      {4, "none", 1, 0, "setup_password", UI_EVENT_FIELD, 15},
      {4, "none", 1, 0, "setup_confirm", UI_EVENT_FIELD, 16},
      {5, "none", 0, 2, "setup_key", UI_EVENT_FIELD, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " on stage " << c.stage << " mode " << c.mode);
    view_->setup_stage = c.stage;
    set_key_state(c.key_state);
    view_->setup_offer_encryption = c.offer;
    view_->setup_key_state = c.mode;
    layout();
    // Exactly one event is expected, so a press that also triggers something else fails.
    screen_expect_one_event(press(c.id), c.kind, c.index);
  }
}

// Compares each primary button in its idle and busy state: label, fill colour, label colour and
// what a press queues.
TEST_F(SetupScreen, BusyPrimaryButtonsAreDimmedAndQueueNothing) {
  struct Case {
    int32_t stage;
    int32_t mode;
    const char* id;
    const char* idle_label;
    const char* busy_label;
  };
  // Only the identity page's button keeps its label while busy; the others change to "Working...".
  // The import button is tried in two modes because its index depends on the mode.
  const Case cases[] = {
      {6, 0, "setup_continue", "Open my mailbox", "Open my mailbox"},
      {4, 0, "setup_password_go", "Encrypt my coin files", "Working..."},
      {5, 0, "setup_import", "Import and use these coins", "Working..."},
      {5, 3, "setup_import", "Import and use these coins", "Working..."},
  };
  // Selects the encryption form of the password page, whose idle label is the one in the table;
  // without the offer the button would read "Unlock".
  view_->setup_offer_encryption = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " mode " << c.mode);
    view_->setup_stage = c.stage;
    view_->setup_key_state = c.mode;
    // The idle pass shows that the press reaches the button, which gives the empty result of the
    // busy pass its meaning.
    for (int32_t busy = 0; busy <= 1; busy++) {
      view_->security_busy = busy;
      layout();
      const std::vector<std::string> labels = texts_in(c.id);
      ASSERT_EQ(1u, labels.size());
      EXPECT_EQ(busy ? c.busy_label : c.idle_label, labels[0]);
      EXPECT_EQ(colour(busy ? THEME_COLOUR_ACCENT_DIM : THEME_COLOUR_ACCENT), fill_of(c.id));
      // Looked up by the text just read from the button, so it follows the label change between
      // the two passes.
      const UiTestText* label = ui_test_find_text(texts(), labels[0]);
      EXPECT_EQ(colour(busy ? THEME_COLOUR_TEXT_MUTED : THEME_COLOUR_BACKGROUND), label->colour);
      EXPECT_EQ(busy ? 0u : 1u, press(c.id).size());
    }
  }
}

// Draws the notices alone in a context of its own, where the field error's slot and text can be
// set directly instead of coming from a page's fields.
TEST_F(SetupScreen, ErrorLineGivesWayToTheSameFieldError) {
  struct Case {
    int32_t field_slot;
    const char* field_text;
    const char* error;
    bool error_line;
  };
  // The line gives way only when a slot is set and the texts are equal. A different field text
  // keeps it, slot 0 keeps it even for equal text, and an empty error draws no line in any case.
  const Case cases[] = {
      {15, "Use at least 8 characters", "Use at least 8 characters", false},
      {15, "The two passwords do not match", "Use at least 8 characters", true},
      {0, "Use at least 8 characters", "Use at least 8 characters", true},  // no field error line
      {16, "", "", false},
      {0, "", "Enter your coin encryption password", true},
  };
  UiContextHarness h(900, 400);
  ThemeRecord* theme = &theme_;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.field_slot << " " << c.error);
    view_->setup_error = c.error;
    view_->setup_info = "Coin files encrypted";
    h.ctx()->field_error_slot = c.field_slot;
    h.ctx()->field_error_text = c.field_text;
    const KitRenderCommandArray commands =
        ui_test_widget_frame(h, [&] { ui_setup_notices(h.ctx(), theme, view_.get()); });
    const std::vector<UiTestText> all = ui_test_texts(commands);
    // The lookup returns 1 when the element was laid out, so the comparison covers both the shown
    // and the hidden rows.
    EXPECT_EQ(c.error_line, ui_element_rect(h.ctx(), "setup_error", -1, nullptr, nullptr, nullptr, nullptr) == 1);
    if (c.error_line) {
      const UiTestText* line = ui_test_find_text(all, c.error);
      ASSERT_NE(nullptr, line);
      EXPECT_EQ(colour(THEME_COLOUR_WARN), line->colour);
    }
    // The success line is expected in every row, which shows that hiding the error does not take
    // it along.
    const UiTestText* notice = ui_test_find_text(all, "Coin files encrypted");
    ASSERT_NE(nullptr, notice);
    EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), notice->colour);
  }
}

// Covers the source of the text and the height limits of its box together, since both depend on
// how long the disclaimer is.
TEST_F(SetupScreen, DisclaimerBoxShowsTheTextOrTheAboutText) {
  std::string long_text;
  // 400 lines of 7 bytes make 2800 bytes. If the status array is smaller, snprintf cuts the text,
  // which does no harm as long as enough lines remain to pass the maximum height.
  for (int i = 0; i < 400; i++) long_text += "clause\n";
  struct Case {
    std::string disclaimer;
    std::string shown_first_words;
    float height;
  };
  const std::string about = app_about_text();
  ASSERT_FALSE(about.empty());
  // A height of 0 means that no exact value is expected: the about text's length is not fixed by
  // this test, so only the limits are checked for it. The short text must get the minimum of 80
  // and the long one the maximum of 380.
  const Case cases[] = {
      {"", about.substr(0, about.find(' ')), 0},
      {"Use at your own risk.", "Use at your own risk.", 80},
      {long_text, "clause", 380},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disclaimer.substr(0, 20));
    std::snprintf(status_->disclaimer, sizeof status_->disclaimer, "%s", c.disclaimer.c_str());
    layout();
    const std::vector<std::string> shown = texts_in("setup_disclaimer_text");
    ASSERT_FALSE(shown.empty());
    // Only the beginning is compared, because wrapping may split a text over several runs. For the
    // about text its first word is enough.
    EXPECT_EQ(0u, shown[0].rfind(c.shown_first_words, 0)) << shown[0];
    const float height = rect("setup_disclaimer_text").height;
    if (c.height > 0) {
      EXPECT_FLOAT_EQ(c.height, height);
    }
    EXPECT_GE(height, 80);
    EXPECT_LE(height, 380);
  }
}

// Relies on the fixture's default stage, the disclaimer, and on a text long enough to fill the box
// to its maximum height.
TEST_F(SetupScreen, LongDisclaimerScrollsUnderTheWheel) {
  std::string long_text;
  // The lines are numbered so that the first can be found again by its text after it has moved.
  for (int i = 0; i < 100; i++) long_text += "line " + std::to_string(i) + "\n";
  std::snprintf(status_->disclaimer, sizeof status_->disclaimer, "%s", long_text.c_str());
  layout();
  // The position is copied as a number, because the next layout replaces the texts that the
  // returned pointer leads into.
  const float top = ui_test_find_text(texts(), "line 0")->box.y;
  float x = 0, y = 0;
  ASSERT_TRUE(ui_test_centre(ctx_, "setup_disclaimer_text", -1, &x, &y));
  // The pointer is placed over the middle of the box before the wheel turns, so the scroll is
  // meant for this element.
  ui_test_hover(ctx_, x, y);
  UiFrameInput input{};
  input.width = 1200;
  input.height = 2000;
  input.wheel_y = -120;
  // Calls the frame layout directly because layout() offers no way to pass a wheel movement. The
  // size matches layout()'s defaults, so that nothing but the scroll can move the text.
  ASSERT_EQ(0, ui_frame_layout(ctx_, view_.get(), &theme_, &input));
  // Positions are read from a fresh frame after the one that received the wheel, which also shows
  // that the offset persists without further input.
  layout();
  const std::vector<UiTestText>& after = texts();
  const UiTestText* first = ui_test_find_text(after, "line 0");
  ASSERT_NE(nullptr, first);
  // A wheel value of -120 moves the content up by the same 120 pixels.
  EXPECT_FLOAT_EQ(top - 120, first->box.y);
  // The box keeps its size; only its content moves.
  EXPECT_FLOAT_EQ(380, rect("setup_disclaimer_text").height);
}

// Checks the first things each page draws: icon, title and, where there is one, the version chip.
TEST_F(SetupScreen, HeadingsAndVersionChip) {
  struct Case {
    int32_t stage;
    int32_t accepted;
    const char* icon;
    int32_t icon_colour;
    const char* title;
    const char* product;
    const char* version;
    const char* chip;  // null: no chip
  };
  // The first three rows cover the chip's fallbacks: nothing in the status gives the default
  // product and built-in version, both filled gives "Skerro 2.0", and a version alone gives
  // "Ombrix 3.1". The second row also shows that stage 1 before acceptance wears the disclaimer's
  // heading.
  const Case cases[] = {
      {1, 1, "server", THEME_COLOUR_ACCENT_2, "Setting up", "", "", "Ombrix 10.01.2026"},
      {1, 0, "circle-help", THEME_COLOUR_WARN, "Disclaimer", "Skerro", "2.0", "Skerro 2.0"},
      {2, 0, "circle-help", THEME_COLOUR_WARN, "Disclaimer", "", "3.1", "Ombrix 3.1"},
      {3, 1, "lock", THEME_COLOUR_WARN, "USB drive not detected", "", "", nullptr},
      {4, 1, "lock", THEME_COLOUR_ACCENT_2, "Coin-file password", "", "", nullptr},
      {5, 1, "user", THEME_COLOUR_ACCENT_2, "Welcome to Ombrix", "", "", nullptr},
      {6, 1, "shield-check", THEME_COLOUR_OK, "Your Ombrix identity is ready", "", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    view_->setup_stage = c.stage;
    view_->setup_disclaimer_accepted = c.accepted;
    std::snprintf(status_->program, sizeof status_->program, "%s", c.product);
    std::snprintf(status_->current_version, sizeof status_->current_version, "%s", c.version);
    layout();
    const std::vector<std::string> icons = icons_in("setup_card");
    ASSERT_FALSE(icons.empty());
    EXPECT_EQ(c.icon, icons[0]);
    // The heading row is drawn first, so the title is the first run of the window and the chip,
    // where present, the second.
    const std::vector<UiTestText> all = texts();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(c.title, all[0].text);
    EXPECT_EQ(colour(THEME_COLOUR_TEXT), all[0].colour);
    EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_L), all[0].font_size);
    if (c.chip) {
      ASSERT_GE(all.size(), 2u);
      EXPECT_EQ(c.chip, all[1].text);
      EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), all[1].colour);
    } else {
      // The rows without a chip leave program and version empty, so a chip drawn by mistake would
      // show exactly this default text.
      EXPECT_FALSE(has_text("Ombrix 10.01.2026"));
    }
    // The heading icon wears the stage's colour.
    const KitBox card = rect("setup_card");
    const KitRenderCommandArray& commands = ctx_->render_commands;
    // The first image inside the card is the heading's icon, since the heading is drawn before
    // anything else; the loop stops after checking it.
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& cmd = commands.items[i];
      if (cmd.type != KIT_RENDER_IMAGE || !screen_box_inside(cmd.box, card)) continue;
      const KitColor k = cmd.image.tint;
      // Packs the tint with red in the lowest byte and alpha in the highest, to compare it with
      // the theme's colour as one number.
      EXPECT_EQ(colour(c.icon_colour), static_cast<uint32_t>(k.r) | static_cast<uint32_t>(k.g) << 8 |
                                           static_cast<uint32_t>(k.b) << 16 | static_cast<uint32_t>(k.a) << 24);
      // The heading icon is 8 pixels larger than the theme's icon size.
      EXPECT_FLOAT_EQ(static_cast<float>(ui_widget_metric(&theme_, THEME_METRIC_ICON_SIZE) + 8), cmd.box.width);
      break;
    }
  }
}

// Stage 1 with an update available must not announce it, because the checking block takes that
// place on the page.
TEST_F(SetupScreen, UpdateNoticeOnlyOnTheDisclaimerStage) {
  struct Case {
    int32_t stage;
    int32_t update;
    bool shown;
  };
  const Case cases[] = {{2, 1, true}, {2, 0, false}, {1, 1, false}};
  std::snprintf(status_->latest_version, sizeof status_->latest_version, "11.02.2026");
  std::snprintf(status_->current_version, sizeof status_->current_version, "10.01.2026");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stage << " " << c.update);
    view_->setup_stage = c.stage;
    status_->update_available = c.update;
    layout();
    const UiTestText* line = ui_test_find_text(texts(), "A newer version is available: 11.02.2026 (this is 10.01.2026).");
    EXPECT_EQ(c.shown, line != nullptr);
    if (line) {
      EXPECT_EQ(colour(THEME_COLOUR_ACCENT_2), line->colour);
    }
    // Confirms the other half of the choice: the checking block is there on stage 1 and gone on
    // stage 2.
    EXPECT_EQ(c.stage == 1, has("setup_checking"));
  }
}

// Lays out twice: first with the root path still empty, where the line must be left out, then with
// a folder set.
TEST_F(SetupScreen, UsbPageNamesTheFolderItRunsFrom) {
  view_->setup_stage = SETUP_STAGE_USB_MISSING;
  layout();
  EXPECT_EQ("", text_starting("Running from"));
  EXPECT_EQ("Continue anyway", texts_in("setup_usb_continue").at(0));
  // The button is created with a null glyph, so no icon may be drawn in it.
  EXPECT_TRUE(icons_in("setup_usb_continue").empty());
  std::snprintf(status_->root_path, sizeof status_->root_path, "/media/stick/Ombrix");
  layout();
  const UiTestText* line = ui_test_find_text(texts(), "Running from /media/stick/Ombrix");
  ASSERT_NE(nullptr, line);
  EXPECT_EQ(colour(THEME_COLOUR_TEXT_DIM), line->colour);
}

TEST_F(SetupScreen, IdentityPageShowsTheStatusAddressElseTheViewOne) {
  struct Case {
    const char* status_address;
    const char* view_address;
    const char* shown;
  };
  // With both addresses filled in the status's wins; the view's appears only when the status's is
  // empty.
  const Case cases[] = {
      {"3.7@bit", "2.9@byte", "3.7@bit"},
      {"", "2.9@byte", "2.9@byte"},
  };
  view_->setup_stage = SETUP_STAGE_IDENTITY_READY;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    std::snprintf(status_->identity_address, sizeof status_->identity_address, "%s", c.status_address);
    view_->identity_address = c.view_address;
    layout();
    const UiTestText* address = ui_test_find_text(texts(), c.shown);
    ASSERT_NE(nullptr, address);
    EXPECT_EQ(colour(THEME_COLOUR_ACCENT_2), address->colour);
    EXPECT_EQ(ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_M), address->font_size);
  }
}

// The offer page counts the plain-text files, the unlock page the encrypted ones.
TEST_F(SetupScreen, PasswordPageTextsCountFiles) {
  struct Case {
    int32_t offer;
    int32_t plaintext, encrypted;
    const char* first_line;
    const char* button;
  };
  // In the rows with both counts set they differ, so reading the wrong one would fail: 2 and 5
  // with the offer must show 2, and 3 and 1 without it must show 1. The count of 1 also checks the
  // singular "file".
  const Case cases[] = {
      {1, 1, 0,
       "1 coin file in your wallets are stored in plain text. Choose a password; core encrypts them and asks for it at "
       "every start. There is no recovery if you lose it.",
       "Encrypt my coin files"},
      {1, 0, 0, "0 coin files in your wallets are stored in plain text.", "Encrypt my coin files"},
      {1, 2, 5, "2 coin files in your wallets are stored in plain text.", "Encrypt my coin files"},
      {0, 3, 1, "1 encrypted coin file. Enter the password to unlock them for this session.", "Unlock"},
      {0, 0, 4, "4 encrypted coin files. Enter the password to unlock them for this session.", "Unlock"},
  };
  view_->setup_stage = SETUP_STAGE_PASSWORD;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    view_->setup_offer_encryption = c.offer;
    status_->plaintext_file_count = c.plaintext;
    status_->encrypted_file_count = c.encrypted;
    layout();
    const std::vector<UiTestText> all = texts();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(c.offer ? "Protect your coin files" : "Coin-file password", all[0].text);
    // Compared as a beginning, so that one row can spell out the whole paragraph and the others
    // only their first sentence.
    EXPECT_EQ(0u, all[1].text.rfind(c.first_line, 0)) << all[1].text;
    EXPECT_EQ(c.button, texts_in("setup_password_go").at(0));
    EXPECT_EQ(std::vector<std::string>{"lock-open"}, icons_in("setup_password_go"));
    EXPECT_TRUE(has_text("Password"));
    // The second field and the warning about losing the password belong to choosing a new
    // password, so they must be absent when unlocking.
    EXPECT_EQ(c.offer != 0, has_text("Confirm password"));
    EXPECT_EQ(c.offer != 0, has_text("Back up first. If you lose this password your coins cannot be recovered."));
  }
}

// The view already carries the masked text, and the page must draw it unchanged.
TEST_F(SetupScreen, PasswordFieldsDrawTheMaskedText) {
  view_->setup_stage = SETUP_STAGE_PASSWORD;
  view_->setup_offer_encryption = 1;
  view_->setup_password = "********";
  // Focus with the caret behind the last of the 8 characters must neither split the text nor add
  // to it, so the field still holds a single string.
  view_->setup_password_caret = 8;
  view_->setup_password_anchor = 8;
  view_->setup_password_focused = 1;
  view_->setup_confirm = "***";
  layout();
  EXPECT_EQ(std::vector<std::string>{"********"}, texts_in("setup_password"));
  EXPECT_EQ(std::vector<std::string>{"***"}, texts_in("setup_confirm"));
  EXPECT_EQ(std::vector<std::string>{"lock"}, icons_in("setup_password"));
  EXPECT_FLOAT_EQ(44, rect("setup_password").height);
}

// An error is set on purpose: the comparison covers every text in the window, in drawing order, so
// a heading, a notice or a password label would make it fail.
TEST_F(SetupScreen, RegistryRepairPageHoldsOnlyItsTextsAndButton) {
  view_->setup_stage = SETUP_STAGE_PASSWORD;
  set_key_state("registry_error");
  std::snprintf(status_->root_path, sizeof status_->root_path, "/home/user/Ombrix/Client_Data");
  view_->setup_error = "Something went wrong";
  layout();
  std::vector<std::string> shown;
  for (const UiTestText& t : texts()) shown.push_back(t.text);
  const std::vector<std::string> expected = {
      "Ombrix cannot save the wallet registry. Restore write access to the mailbox folder, then retry. This repair "
      "does not need a coin password.",
      "/home/user/Ombrix/Client_Data",
      "Retry registry save",
  };
  EXPECT_EQ(expected, shown);
  EXPECT_EQ(std::vector<std::string>{"refresh-cw"}, icons_in("setup_password_go"));
}

// The status line gives the full count, while the list below it stops at six names.
TEST_F(SetupScreen, ChosenFilesListAtMostSixNames) {
  struct Case {
    int32_t count;
    const char* status;
    size_t listed;
  };
  // With count 0 the names are still in the view, so the count alone must keep them hidden. The
  // counts 9 and 40 both list six names, and 1 checks the singular.
  const Case cases[] = {
      {0, "No files chosen yet", 0},
      {1, "1 file chosen", 1},
      {6, "6 files chosen", 6},
      {9, "9 files chosen", 6},
      {40, "40 files chosen", 6},
  };
  const char* names[] = {"a.bin", "b.stack", "c.bin", "d.bin", "e.bin", "f.bin", "g.bin", "h.bin", "i.bin"};
  // Written to picked_file_names, which the fixture also made the source of setup_file_names.
  for (int32_t i = 0; i < 9; i++) view_->picked_file_names[i] = names[i];
  view_->setup_stage = SETUP_STAGE_COINS;
  view_->setup_key_state = SETUP_METHOD_COIN_FILES;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    view_->setup_file_count = c.count;
    layout();
    const UiTestText* status = ui_test_find_text(texts(), c.status);
    ASSERT_NE(nullptr, status);
    EXPECT_EQ(colour(THEME_COLOUR_TEXT_MUTED), status->colour);
    size_t listed = 0;
    for (const char* name : names) {
      const UiTestText* t = ui_test_find_text(texts(), name);
      if (!t) continue;
      EXPECT_EQ(colour(THEME_COLOUR_TEXT_DIM), t->colour);
      // `listed` is the number of names found so far, so the next one found must be names[listed];
      // a skipped name would break the match.
      EXPECT_EQ(names[listed], std::string(name));  // the first ones, in order
      listed++;
    }
    EXPECT_EQ(c.listed, listed);
  }
}

// Runs idle and busy because the pick button goes away while a job runs, but the folder line has
// to stay.
TEST_F(SetupScreen, FolderModeShowsTheChosenFolder) {
  view_->setup_stage = SETUP_STAGE_COINS;
  view_->setup_key_state = SETUP_METHOD_CHOSEN_FOLDER;
  for (int32_t busy = 0; busy <= 1; busy++) {
    view_->security_busy = busy;
    view_->setup_folder = "";
    layout();
    EXPECT_TRUE(has_text("No folder chosen yet"));
    view_->setup_folder = "/home/user/coins";
    layout();
    EXPECT_TRUE(has_text("/home/user/coins"));
    EXPECT_FALSE(has_text("No folder chosen yet"));
  }
}

TEST_F(SetupScreen, LockerKeyFieldHasItsPlaceholderAndWidth) {
  view_->setup_stage = SETUP_STAGE_COINS;
  view_->setup_key_state = SETUP_METHOD_LOCKER_KEY;
  layout();
  // With no key typed, the field shows its placeholder.
  EXPECT_TRUE(has_text("ABC-DEFG"));
  EXPECT_FLOAT_EQ(260, rect("setup_key").width);
  EXPECT_FLOAT_EQ(44, rect("setup_key").height);
  // The button sits on the field's bottom edge.
  const KitBox key = rect("setup_key"), button = rect("setup_locker");
  EXPECT_FLOAT_EQ(key.y + key.height, button.y + button.height);
  // The key typed here equals the placeholder, so finding exactly one string shows that the two
  // are not drawn together. The caret at 3, in the middle, must not split the text either.
  view_->setup_locker_key.text = "ABC-DEFG";
  view_->setup_locker_key.caret = 3;
  layout();
  EXPECT_EQ(std::vector<std::string>{"ABC-DEFG"}, texts_in("setup_key"));
}

// The status line depends on the finished scan, the listed folders on the folder count, and the
// Vault sentence on the skipped files; the rows vary them separately.
TEST_F(SetupScreen, OlderProgramsListTheFoundFolders) {
  struct Case {
    int32_t scan_done;
    int32_t found;
    int32_t vault;
    const char* status;  // null: none
    size_t lines;
  };
  // Three folders without a finished scan are listed but get no status line, and eight folders are
  // reported in full while only six are listed.
  const Case cases[] = {
      {0, 0, 0, nullptr, 0},
      {0, 3, 0, nullptr, 3},  // the wallet pane's older scan still lists
      {1, 0, 0, "0 folders with coins", 0},
      {1, 1, 1, "1 folder with coins", 1},
      {1, 8, 2, "8 folders with coins", 6},
  };
  view_->setup_stage = SETUP_STAGE_COINS;
  view_->setup_key_state = SETUP_METHOD_OLDER_PROGRAMS;
  const char* programs[] = {"Tavisk Wallet", "Tavisk Desktop"};
  // Row 0 becomes "Tavisk Wallet", "Fracked", 0 files and row 1 "Tavisk Desktop", "Bank", 1 file.
  // These two are compared in full below and cover the plural and the singular.
  for (int32_t i = 0; i < VIEW_LEGACY_ROWS; i++) {
    view_->legacy_title[i] = programs[i % 2];
    view_->legacy_subtitle[i] = "Default";
    view_->legacy_tag[i] = i % 3 ? "Bank" : "Fracked";
    view_->legacy_file_count[i] = i;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.scan_done << " " << c.found);
    view_->setup_legacy = c.scan_done;
    view_->legacy_folder_count = c.found;
    view_->legacy_skipped_encrypted = c.vault;
    layout();
    if (c.status) {
      EXPECT_TRUE(has_text(c.status));
    }
    // Every status other than the expected one must be absent; for rows with a null status that
    // means all three.
    for (const char* other : {"0 folders with coins", "1 folder with coins", "8 folders with coins"})
      if (!c.status || std::strcmp(other, c.status) != 0) {
        EXPECT_FALSE(has_text(other)) << other;
      }
    size_t lines = 0;
    // The two spaces after the program's name mark a folder line and keep other texts that mention
    // the program out of the count.
    for (const UiTestText& t : texts())
      if (t.text.rfind("Tavisk Wallet  ", 0) == 0 || t.text.rfind("Tavisk Desktop  ", 0) == 0) {
        EXPECT_EQ(colour(THEME_COLOUR_TEXT_DIM), t.colour);
        lines++;
      }
    EXPECT_EQ(c.lines, lines);
    // The two full lines are rows 0 and 1, so they can be expected only when at least two are
    // listed.
    if (c.lines > 1) {
      EXPECT_TRUE(has_text("Tavisk Wallet  Default / Fracked  (0 files)"));
      EXPECT_TRUE(has_text("Tavisk Desktop  Default / Bank  (1 file)"));
    }
    // Each lookup gives "" when nothing matches, so the joined string is empty only if neither the
    // singular nor the plural sentence was drawn.
    const std::string vault = text_starting("1 coin file sit in Vault") + text_starting("2 coin files sit in Vault");
    EXPECT_EQ(c.vault > 0, !vault.empty());
  }
}

// Makes each mode current in turn and checks all four tabs every time, so that exactly one is
// highlighted.
TEST_F(SetupScreen, ModeTabsMarkTheCurrentMode) {
  const char* tabs[] = {"setup_m_locker", "setup_m_files", "setup_m_folder", "setup_m_legacy"};
  const char* labels[] = {"Locker key", "Coin files", "Folder", "Old coins"};
  // The three arrays share one order, which is also the order on screen; `current` and `t` index
  // all of them.
  const int32_t modes[] = {SETUP_METHOD_LOCKER_KEY, SETUP_METHOD_COIN_FILES, SETUP_METHOD_CHOSEN_FOLDER,
                           SETUP_METHOD_OLDER_PROGRAMS};
  view_->setup_stage = SETUP_STAGE_COINS;
  for (int32_t current = 0; current < 4; current++) {
    SCOPED_TRACE(labels[current]);
    view_->setup_key_state = modes[current];
    layout();
    float previous_right = 0;
    float width = 0;
    for (int32_t t = 0; t < 4; t++) {
      const KitBox box = rect(tabs[t]);
      // Strictly greater, so neighbouring tabs must have a gap between them and may not touch.
      EXPECT_GT(box.x, previous_right);  // left to right, in this order
      previous_right = box.x + box.width;
      // The first tab's width is the reference for the other three; one pixel is allowed for
      // sharing out an uneven width.
      if (t == 0) width = box.width;
      EXPECT_NEAR(width, box.width, 1);  // equal shares
      EXPECT_EQ(std::vector<std::string>{labels[t]}, texts_in(tabs[t]));
      const bool is_current = t == current;
      EXPECT_EQ(colour(is_current ? THEME_COLOUR_ACCENT : THEME_COLOUR_CHIP_BG), fill_of(tabs[t])) << tabs[t];
      EXPECT_EQ(colour(is_current ? THEME_COLOUR_BACKGROUND : THEME_COLOUR_TEXT),
                ui_test_find_text(texts(), labels[t])->colour);
    }
  }
}

// Leaves the import mode at its starting value and looks only inside the buy box.
TEST_F(SetupScreen, BuyBoxOffersTheBuiltInLink) {
  view_->setup_stage = SETUP_STAGE_COINS;
  layout();
  const std::vector<std::string> shown = texts_in("setup_buy");
  // The link is fetched by its number instead of being spelled out, the same number 3 that the
  // copy button's event carries. The list is the box's entire text, in drawing order.
  const std::vector<std::string> expected = {
      "No coins yet? Buy some",
      builtin_link_text(3),
      "Copy link",
      "Open it in your browser. What you buy arrives as a locker code or coin files you bring back here.",
  };
  EXPECT_EQ(expected, shown);
  EXPECT_EQ(colour(THEME_COLOUR_ACCENT_2), ui_test_find_text(texts(), builtin_link_text(3))->colour);
}

}  // namespace
