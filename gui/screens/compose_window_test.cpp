/*
 * Lays out the compose window from a hand-filled view model and checks what comes out: boxes,
 * texts, colours, icons, borders and the UI events that presses queue. A test sets state on a
 * ComposeHarness, calls layout(), and only then asks for elements or presses them, since the
 * answers describe the last layout. After a change of state the same harness has to be laid out
 * again. Most checks run over a table of cases with a new harness per row, so that no state
 * carries over from one row to the next. Positions are compared with a tolerance, while fixed
 * sizes are compared as exact floats.
 */
#include "gui/screens/compose_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "gui/screens/compose_test_support.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"

namespace {

using Borders = std::vector<std::pair<uint16_t, uint32_t>>;

// Centring and stacking can land on fractions of a pixel, so positions count as equal when they
// differ by less than half a pixel.
bool near(float a, float b) { return std::fabs(a - b) < 0.5f; }

// A notice long enough to crowd the window, so that the body keeps only its
// least height.
std::string crowding_notice() {
  // 400 times five characters makes 2000, far more than the window can show beside a body of
  // comfortable height.
  std::string s;
  for (int i = 0; i < 400; i++) s += "word ";
  return s;
}

// The harness starts with the window open, as the other tests rely on, so this one has to close it
// first. A closed window must leave out the scrim too, or the scrim would go on covering the main
// window.
TEST(ComposeWindow, NothingWhileClosed) {
  ComposeHarness h;
  h.vm().compose_open = 0;
  h.layout();
  EXPECT_FALSE(h.has("modal_scrim"));
  EXPECT_FALSE(h.has("modal"));
  EXPECT_TRUE(h.texts().empty());
}

// The idle rows fit 45% of the width but at least 560, and 90% of the height but at least 680. So
// 1280 x 800 gives 576 x 720, while 1100 x 700 would give 495 x 630 and is raised to 560 x 680. At
// a height of 1000, only a send together with files lowers 900 to 880; either one alone leaves it
// as it is.
TEST(ComposeWindow, SizeFollowsTheWindow) {
  struct Case {
    float width, height;
    bool busy, files;
    float modal_w, modal_h;
  } cases[] = {
      {1280, 800, false, false, 576, 720}, {1100, 700, false, false, 560, 680},
      {0, 0, false, false, 648, 810},      // an unknown window counts as 1440 x 900
      {1, 900, false, false, 648, 810},    // 1 is not above 1
      {1280, 1000, true, true, 576, 880},  // a send with files
      {1280, 1000, true, false, 576, 900}, {1280, 1000, false, true, 576, 900},
      {1280, 700, true, true, 576, 680},
  };
  for (const Case& c : cases) {
    ComposeHarness h;
    if (c.busy) h.sending(false);
    if (c.files) h.attach(2);
    h.layout(c.width, c.height);
    const KitBox modal = h.box("modal");
    EXPECT_FLOAT_EQ(c.modal_w, modal.width) << c.width << " x " << c.height;
    EXPECT_FLOAT_EQ(c.modal_h, modal.height) << c.width << " x " << c.height;
    const KitBox scrim = h.box("modal_scrim");
    // The scrim covers the whole window, so it shows which width the layout took: widths 0 and 1
    // must both come out as 1440.
    EXPECT_FLOAT_EQ(c.width > 1 ? c.width : 1440, scrim.width);
    // Centred in the scrim.
    EXPECT_TRUE(near(scrim.x + (scrim.width - modal.width) / 2, modal.x)) << c.width;
    EXPECT_TRUE(near(scrim.y + (scrim.height - modal.height) / 2, modal.y)) << c.width;
  }
}

// The body gives up height when the rest of the window needs it, down to a floor that depends on
// state: 110 for a send with files, 190 for a send without files whose progress shows, 260 when
// idle. Files alone do not lower the floor, and with files it makes no difference whether the
// progress is shown.
TEST(ComposeWindow, BodyKeepsItsLeastHeightByState) {
  struct Case {
    const char* name;
    bool busy, shown;
    int32_t files;
    float body;
  } cases[] = {
      {"send with files", true, true, 3, 110},
      {"send with files, progress not shown", true, false, 3, 110},
      {"progress without files", true, true, 0, 190},
      {"idle with files", false, false, 3, 260},
      {"idle", false, false, 0, 260},
  };
  for (const Case& c : cases) {
    ComposeHarness h;
    // Kept in a named local because the pointer from c_str() is valid only while the string lives,
    // and the layout below reads the text through it.
    const std::string notice = crowding_notice();
    h.vm().compose_status_text = notice.c_str();
    if (c.busy) h.sending(c.shown);
    h.attach(c.files);
    h.layout(1100, 700);
    EXPECT_FLOAT_EQ(c.body, h.box("compose_body").height) << c.name;
  }
  // With room to spare the body takes it.
  ComposeHarness roomy;
  roomy.layout(1280, 1000);
  EXPECT_GT(roomy.box("compose_body").height, 260);
}

// The button names the body's current format. No editor at all and the unknown format 9 both read
// as plain text, the same as format 1.
TEST(ComposeWindow, BodyFormatLabelAndMenu) {
  struct Case {
    int32_t format;  // -1: no editor
    const char* label;
  } cases[] = {
      {-1, "Plain text"}, {0, "KWIX (legacy)"}, {1, "Plain text"}, {2, "MD (Markdown)"}, {3, "HTML"}, {9, "Plain text"},
  };
  for (const Case& c : cases) {
    ComposeHarness h;
    // -1 is not a format but the table's mark for a view without an editor, so it must not reach
    // the cast to uint8_t, where it would become 255.
    if (c.format < 0)
      h.vm().compose_editor = nullptr;
    else
      h.styles().body_format = static_cast<uint8_t>(c.format);
    h.layout();
    ASSERT_NE(nullptr, h.text(c.label)) << c.format;
    EXPECT_EQ((std::vector<std::string>{"chevron-down"}), h.icons_in("compose_body_format"));
    EXPECT_FALSE(h.has("compose_format_choices"));
  }

  // Open on format 0, the menu offers the three others, the highlighted one in the accent colour.
  ComposeHarness h;
  h.styles().body_format = 0;
  // A value other than 0 opens the menu and also picks the highlighted choice. With the current
  // format 0 left out, 2 is both the second choice and the number of the Markdown format, so this
  // case does not tell the two readings apart.
  h.vm().compose_body_format = 2;
  h.layout();
  ASSERT_TRUE(h.has("compose_format_choices"));
  const KitBox button = h.box("compose_body_format"), menu = h.box("compose_format_choices");
  EXPECT_TRUE(near(button.x, menu.x));
  EXPECT_TRUE(near(button.y + button.height, menu.y));
  int choices = 0;
  // Counts format names by where they stand. The button's own label is a format name too, but its
  // top lies above the menu, so it drops out and three names remain of the four.
  for (const UiTestText& t : h.texts()) {
    const bool name = t.text == "KWIX (legacy)" || t.text == "Plain text" || t.text == "MD (Markdown)" || t.text == "HTML";
    if (name && t.box.y >= menu.y && t.box.y < menu.y + menu.height) choices++;
  }
  EXPECT_EQ(3, choices);
  for (const char* id : {"body_plain", "body_md", "body_html"}) EXPECT_TRUE(h.has(id)) << id;
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT), h.text("Plain text")->colour);
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_ACCENT), h.text("MD (Markdown)")->colour);
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT), h.text("HTML")->colour);
  ASSERT_NE(nullptr, h.text("KWIX (legacy)"));  // the button's label only
  EXPECT_LT(h.text("KWIX (legacy)")->box.y, menu.y);
}

// An unknown mode, here 7, falls back to the title of a new message. Size and font are compared
// with the looked-up metrics rather than with numbers, so the test fixes which metrics the title
// uses, not their values.
TEST(ComposeWindow, TitleByMode) {
  struct Case {
    int32_t mode;
    const char* title;
  } cases[] = {{0, "New message"}, {1, "Reply"}, {2, "Forward"}, {7, "New message"}};
  for (const Case& c : cases) {
    ComposeHarness h;
    h.vm().compose_mode = c.mode;
    h.layout();
    const UiTestText* t = h.text(c.title);
    ASSERT_NE(nullptr, t) << c.mode;
    EXPECT_EQ(ui_widget_metric(nullptr, THEME_METRIC_FONT_SIZE_M), t->font_size);
    EXPECT_EQ(ui_widget_metric(nullptr, THEME_METRIC_FONT_ID_STRONG), t->font_id);
  }
}

// Goes through the four states of the window's controls: idle, a send that can be cancelled, one
// that no longer can, and a busy window without its progress block. In the third state the cancel
// button is gone and the cancel text is shown. The hint at the bottom changes with the state as
// well.
TEST(ComposeWindow, ControlsByState) {
  struct Case {
    const char* name;
    bool busy, shown, can_cancel;
    const char* cancel_text;
    std::vector<const char*> shown_ids, hidden_ids;
    std::vector<const char*> texts;
    const char* hint;
  } cases[] = {
      {"idle",
       false,
       false,
       false,
       "",
       {"compose_send", "compose_draft", "compose_attach", "compose_retention", "compose_file_x"},
       {"compose_cancel_send", "compose_progress"},
       {"Send", "Save draft", "Attach", "Keep 5 days"},
       "Ctrl+Enter sends. Esc closes."},
      {"send that can be cancelled",
       true,
       true,
       true,
       "",
       {"compose_send", "compose_cancel_send", "compose_progress"},
       {"compose_draft", "compose_attach", "compose_retention", "compose_file_x"},
       {"Sending...", "Cancel send", "Keep 5 days"},
       "You can close this; sending continues in the background."},
      {"send past cancelling",
       true,
       true,
       false,
       "Cancelling...",
       {"compose_send", "compose_progress"},
       {"compose_cancel_send", "compose_draft"},
       {"Sending...", "Cancelling..."},
       "You can close this; sending continues in the background."},
      {"busy without the progress block",
       true,
       false,
       false,
       "",
       {"compose_send"},
       {"compose_cancel_send", "compose_draft", "compose_progress"},
       {"Sending..."},
       "Working..."},
  };
  for (const Case& c : cases) {
    ComposeHarness h;
    // Two files, so that the remove button with index 1, which the loops below ask for, belongs to
    // a real row.
    h.attach(2);
    if (c.busy) h.sending(c.shown);
    h.vm().compose_can_cancel = c.can_cancel;
    h.vm().compose_cancel_text = c.cancel_text;
    // Wrapped text comes back as one entry per line, so a long hint can be found by its full
    // wording only if it fits on one line. The extra width gives it that room.
    h.layout(2000, 1000);
    // Remove buttons are numbered per file and need an index. The other controls exist once and
    // are looked up with -1.
    for (const char* id : c.shown_ids)
      EXPECT_TRUE(h.has(id, std::strcmp(id, "compose_file_x") == 0 ? 1 : -1)) << c.name << ": " << id;
    for (const char* id : c.hidden_ids)
      EXPECT_FALSE(h.has(id, std::strcmp(id, "compose_file_x") == 0 ? 1 : -1)) << c.name << ": " << id;
    for (const char* t : c.texts) EXPECT_NE(nullptr, h.text(t)) << c.name << ": " << t;
    ASSERT_NE(nullptr, h.text(c.hint)) << c.name;
    EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT_MUTED), h.text(c.hint)->colour);
    // The attached files stay listed while a send runs, although their remove buttons go away.
    EXPECT_TRUE(h.has("compose_file", 1)) << c.name;
  }
}

// Keyboard focus is drawn as a border of width 2 on exactly one control. The ring takes the accent
// colour except on the send button, where it takes the text colour.
TEST(ComposeWindow, SendButtonColoursAndFocusRings) {
  ComposeHarness h;
  h.layout();
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_BACKGROUND), h.text("Send")->colour);
  EXPECT_EQ((std::vector<std::string>{"send"}), h.icons_in("compose_send"));
  EXPECT_TRUE(h.borders_at("compose_send").empty());

  struct Case {
    int32_t focus;
    const char* id;
    uint32_t ring;
  } cases[] = {
      {6, "compose_send", compose_test_colour(THEME_COLOUR_TEXT)},
      {7, "compose_draft", compose_test_colour(THEME_COLOUR_ACCENT)},
      {2, "compose_body_format", compose_test_colour(THEME_COLOUR_ACCENT)},
      {4, "compose_attach", compose_test_colour(THEME_COLOUR_ACCENT)},
      {5, "compose_retention", compose_test_colour(THEME_COLOUR_ACCENT)},
      {8, "modal_close", compose_test_colour(THEME_COLOUR_ACCENT)},
  };
  const char* ids[] = {"compose_send",   "compose_draft",     "compose_body_format",
                       "compose_attach", "compose_retention", "modal_close"};
  for (const Case& c : cases) {
    ComposeHarness f;
    f.vm().compose_focus_part = c.focus;
    f.layout();
    for (const char* id : ids) {
      int rings = 0;
      // Controls may have borders of other widths, so only those of width 2 count as rings.
      // Checking all six controls for each focus value also catches a ring drawn on the wrong one.
      for (const auto& b : f.borders_at(id)) rings += b.first == 2 ? 1 : 0;
      EXPECT_EQ(std::strcmp(id, c.id) == 0 ? 1 : 0, rings) << "focus " << c.focus << " on " << id;
    }
    // The loop above has already proved that there is one ring here, so this one cannot pass by
    // finding nothing to compare.
    for (const auto& b : f.borders_at(c.id)) {
      if (b.first != 2) continue;
      EXPECT_EQ(c.ring, b.second) << c.id;
    }
  }

  ComposeHarness busy;
  busy.sending(false);
  busy.layout();
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT_MUTED), busy.text("Sending...")->colour);
}

TEST(ComposeWindow, ToFieldPlaceholderTextAndErrorLine) {
  const char* placeholder = "To: address, contact name or serial (comma separated)";
  ComposeHarness h;
  h.layout();
  ASSERT_NE(nullptr, h.text(placeholder));
  // The default palette leaves the placeholder colour transparent: the hint takes the dim text colour.
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT_DIM), h.text(placeholder)->colour);
  EXPECT_EQ((std::vector<std::string>{"users"}), h.icons_in("compose_to"));
  EXPECT_FLOAT_EQ(48, h.box("compose_to").height);
  EXPECT_TRUE(h.has("field_text_clip", 2));

  // Focused and empty: no placeholder; typed text shows.
  h.vm().compose_to_focused = 1;
  h.layout();
  EXPECT_EQ(nullptr, h.text(placeholder));
  h.vm().compose_to = "7@kilo";
  // The text has six characters, so 6 puts the caret at its end. The anchor at the same place
  // means that nothing is selected.
  h.vm().compose_to_caret = 6;
  h.vm().compose_to_anchor = 6;
  h.layout();
  EXPECT_NE(nullptr, h.text("7@kilo"));
  EXPECT_TRUE(h.ctx()->field_slots[2].laid_out);

  // An error and a notice with the same wording must not appear twice. The notice row is left out
  // when its text equals the field error, even if that error belongs to slot 4 and shows beside
  // another field. A notice with different wording keeps its row next to the error line, and empty
  // texts draw neither.
  struct Case {
    int32_t slot;
    const char* error;
    const char* notice;
    bool line, notice_row;
  } cases[] = {
      {2, "Not a mailbox address", "Not a mailbox address", true, false},
      {2, "Not a mailbox address", "Add at least one recipient", true, true},
      {4, "Not a mailbox address", "Not a mailbox address", false, false},  // another field shows it
      {0, "", "Add at least one recipient", false, true},
      {2, "", "", false, false},
  };
  for (const Case& c : cases) {
    ComposeHarness e;
    e.ctx()->field_error_slot = c.slot;
    e.ctx()->field_error_text = c.error;
    e.vm().compose_status_text = c.notice;
    e.layout();
    EXPECT_EQ(c.line, e.has("field_error", 2)) << c.slot << " " << c.notice;
    EXPECT_EQ(c.notice_row, e.has("compose_notice")) << c.slot << " " << c.notice;
    if (c.notice_row) {
      EXPECT_EQ(compose_test_colour(THEME_COLOUR_WARN), e.text(c.notice)->colour);
      EXPECT_EQ((std::vector<std::string>{"circle-help"}), e.icons_in("compose_notice"));
    }
  }
}

// The list hangs 2 below the To field and stays between 320 and 520 wide. The first row ends in 3
// and reads "3 sent"; the second ends in 0 and must not read "0 sent". The second row also has no
// name, which the layout has to accept.
TEST(ComposeWindow, SuggestionsFloatUnderTheToField) {
  ComposeHarness h;
  h.vm().suggestion_count = 2;
  h.vm().suggestions[0] = SuggestionRow{4, "Ann Lee", "7@kilo", 3, AvatarKey{7, 2, 0, 7}, 1, 3};
  h.vm().suggestions[1] = SuggestionRow{9, nullptr, "12@bit", 1, AvatarKey{}, 0, 0};
  h.layout();
  ASSERT_TRUE(h.has("compose_to_suggest"));
  const KitBox wrap = h.box("compose_to_wrap"), list = h.box("compose_to_suggest");
  EXPECT_TRUE(near(wrap.x, list.x));
  EXPECT_TRUE(near(wrap.y + wrap.height + 2, list.y));
  EXPECT_GE(list.width, 320);
  EXPECT_LE(list.width, 520);
  EXPECT_TRUE(h.has("to_suggest", 0));
  EXPECT_TRUE(h.has("to_suggest", 1));
  EXPECT_FALSE(h.has("to_suggest", 2));
  EXPECT_NE(nullptr, h.text("Ann Lee"));
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_ACCENT_2), h.text("7@kilo")->colour);
  EXPECT_NE(nullptr, h.text("3 sent"));
  EXPECT_EQ(nullptr, h.text("0 sent"));
  EXPECT_EQ((std::vector<std::string>{"star"}), h.icons_in("to_suggest", 0));
  // (Icons of the window under the list fall inside its rows' boxes too.)
  const std::vector<std::string> second = h.icons_in("to_suggest", 1);
  EXPECT_EQ(0, std::count(second.begin(), second.end(), "star"));

  // The two rows are still filled in; the count alone decides whether there is a list.
  h.vm().suggestion_count = 0;
  h.layout();
  EXPECT_FALSE(h.has("compose_to_suggest"));
}

// Checks a long file list along with null texts: one file name, the retention label and its hint.
// A null label reads "Keep 5 days" and a null hint gets the default sentence.
TEST(ComposeWindow, FilesAndRetention) {
  ComposeHarness h;
  h.attach(32);
  h.vm().compose_attachment_names[5] = nullptr;
  h.vm().retention_label = nullptr;
  h.vm().retention_hint = nullptr;
  h.layout(2000, 1000);
  EXPECT_TRUE(h.has("compose_file", 31));
  EXPECT_TRUE(h.has("compose_file_x", 31));
  // The list stops growing at 140. Row 31 is still laid out, as checked above, even where it lies
  // outside the visible part.
  EXPECT_LE(h.box("compose_files").height, 140);
  EXPECT_EQ((std::vector<std::string>{"file-text", "x"}), h.icons_in("compose_file", 0));
  EXPECT_NE(nullptr, h.text("Keep 5 days"));
  EXPECT_NE(nullptr, h.text("Your Ombrix will be kept on the Ombrix servers for this long, then deleted."));
  EXPECT_FLOAT_EQ(150, h.box("compose_retention_slot").width);

  // While sending the label is plain muted text.
  ComposeHarness s;
  s.vm().retention_label = "Keep 1 year";
  s.sending(false);
  s.layout();
  EXPECT_FALSE(s.has("compose_retention"));
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT_MUTED), s.text("Keep 1 year")->colour);
}

// Steps before the current one take the OK colour, the current one the accent and later ones the
// muted colour. With step 2, Preparing and Uploading are done, Committing is running and Notifying
// recipient is still to come.
TEST(ComposeWindow, ProgressBlockAndSteps) {
  struct Case {
    int32_t step;
    uint32_t colours[4];
  } cases[] = {
      {0,
       {compose_test_colour(THEME_COLOUR_ACCENT), compose_test_colour(THEME_COLOUR_TEXT_MUTED),
        compose_test_colour(THEME_COLOUR_TEXT_MUTED), compose_test_colour(THEME_COLOUR_TEXT_MUTED)}},
      {2,
       {compose_test_colour(THEME_COLOUR_OK), compose_test_colour(THEME_COLOUR_OK),
        compose_test_colour(THEME_COLOUR_ACCENT), compose_test_colour(THEME_COLOUR_TEXT_MUTED)}},
  };
  const char* names[] = {"Preparing", "Uploading", "Committing", "Notifying recipient"};
  for (const Case& c : cases) {
    ComposeHarness h;
    h.sending(true);
    h.vm().compose_step = c.step;
    h.vm().compose_percent = 40;
    std::snprintf(h.vm().compose_step_text, sizeof h.vm().compose_step_text, "Uploading the message");
    h.layout();
    ASSERT_TRUE(h.has("compose_progress"));
    const UiTestText* line = h.text("Uploading the message");
    const UiTestText* percent = h.text("40%");
    ASSERT_NE(nullptr, line);
    ASSERT_NE(nullptr, percent);
    EXPECT_LT(line->box.x + line->box.width, percent->box.x) << "the percent stands beside its line";
    for (int j = 0; j < 4; j++) {
      ASSERT_TRUE(h.has("compose_step", j));
      const KitBox b = h.box("compose_step", j);
      bool found = false;
      for (const UiTestText& t : h.texts()) {
        // A step's name counts only if it starts within the height of that step's own box, so the
        // same word elsewhere in the window cannot satisfy the check.
        if (t.text != names[j] || t.box.y < b.y || t.box.y >= b.y + b.height) continue;
        EXPECT_EQ(c.colours[j], t.colour) << "step " << c.step << " " << names[j];
        found = true;
      }
      EXPECT_TRUE(found) << names[j];
    }
    // Without files no breakdown.
    EXPECT_EQ(nullptr, h.text("Preparing document transfer"));
    EXPECT_FALSE(h.has("send_server", 0));
  }
}

// A send that waits names its reason, which can be long: the line keeps to
// the form in whole lines, cut with an ellipsis past the third, and its
// percent stands beside it, never over its end.
TEST(ComposeWindow, ALongWaitLineWrapsBesideItsPercent) {
  std::string wait = "Waiting to retry in 1 min: File 1 was stored on 0 of 12 servers; 11 needed. Not stored on:";
  for (int i = 0; i < 12; i++) wait += " KALDU " + std::to_string(i) + " (no response),";
  ComposeHarness h;
  h.sending(true);
  h.vm().compose_step = 1;
  h.vm().compose_percent = 25;
  // The text goes through "%s" so that its own characters are never read as a format, and the size
  // argument cuts it to what the array holds.
  std::snprintf(h.vm().compose_step_text, sizeof h.vm().compose_step_text, "%s", wait.c_str());
  h.layout(1100, 800);
  const UiTestText* percent = h.text("25%");
  ASSERT_NE(nullptr, percent);
  const KitBox modal = h.box("modal");
  const std::vector<UiTestText> lines = h.texts_in("compose_step_text");
  // Has to be an ASSERT: the last check calls lines.back(), which needs at least one line.
  ASSERT_GE(lines.size(), 2u) << "the line does not wrap";
  EXPECT_LE(lines.size(), 3u);
  std::string shown;
  for (const UiTestText& t : lines) {
    EXPECT_LT(t.box.x + t.box.width, percent->box.x) << "under the percent: " << t.text;
    EXPECT_LE(t.box.x + t.box.width, modal.x + modal.width) << t.text;
    // Joining the lines with a space puts back the one lost at each wrap, so the start can be
    // compared wherever the breaks fall.
    shown += t.text + " ";
  }
  EXPECT_EQ(0u, shown.rfind("Waiting to retry in 1 min: File 1 was stored on 0 of 12 servers;", 0)) << shown;
  EXPECT_NE(std::string::npos, lines.back().text.find("\xE2\x80\xA6")) << "a cut line says so";
}

// File 0 is the metadata, file 1 the message content and the attachments follow, so both numbers
// are shifted: index 4 of 6 files reads as attachment 4 - 1 = 3 of 6 - 2 = 4. With a count of 1 no
// such line is drawn.
TEST(ComposeWindow, BreakdownLinesAndServerRows) {
  struct Case {
    int32_t file_index, file_count;
    const char* line;  // null: none
  } cases[] = {
      {0, 1, nullptr},
      {0, 3, "Uploading Metadata"},
      {1, 3, "Uploading message content"},
      {4, 6, "Uploading attachment 3 of 4"},
  };
  for (const Case& c : cases) {
    ComposeHarness h;
    h.sending(true);
    // The breakdown is drawn only for a send with files. The numbers in its line come from the
    // progress record, not from this one attachment.
    h.attach(1);
    h.progress().file_index = c.file_index;
    h.progress().file_count = c.file_count;
    h.layout();
    EXPECT_NE(nullptr, h.text("Preparing document transfer"));
    for (const char* line : {"Uploading Metadata", "Uploading message content", "Uploading attachment 3 of 4"})
      EXPECT_EQ(c.line && std::strcmp(c.line, line) == 0, h.text(line) != nullptr) << c.file_index << " " << line;
  }

  ComposeHarness h;
  h.sending(true);
  h.attach(1);
  SendProgress& p = h.progress();
  std::snprintf(p.text, sizeof p.text, "Sending to 30 servers");
  p.stage_percent = 100;
  p.upload_percent = 55;
  p.server_count = 30;  // more than the record holds: 25 rows
  p.server_rows = SEND_PROGRESS_SERVERS;
  // Rows 0 and 1 are replaced just below. The others stay at zero progress and supply the "0%
  // waiting" text.
  for (int i = 0; i < SEND_PROGRESS_SERVERS; i++) p.servers[i].node = i;
  p.servers[0] = SendServerProgress{3, 40, 2, 0, 0, 0, "uploading"};
  p.servers[1] = SendServerProgress{4, 100, 0, 1, 0, 0, "done"};
  h.layout(1280, 2000);
  EXPECT_NE(nullptr, h.text("Sending to 30 servers"));
  EXPECT_NE(nullptr, h.text("Staging documents  100%"));
  EXPECT_NE(nullptr, h.text("Uploading to Ombrix servers  55%"));
  EXPECT_TRUE(h.has("send_server", 24));
  EXPECT_FALSE(h.has("send_server", 25));
  ASSERT_NE(nullptr, h.text("40%  uploading  retry 2"));
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_TEXT_MUTED), h.text("40%  uploading  retry 2")->colour);
  ASSERT_NE(nullptr, h.text("100%  done"));
  EXPECT_EQ(compose_test_colour(THEME_COLOUR_OK), h.text("100%  done")->colour);
  EXPECT_NE(nullptr, h.text("0%  waiting"));
  EXPECT_NE(nullptr, h.text("Ombrix 3"));

  // Without a progress record the breakdown draws nothing.
  h.vm().compose_progress = nullptr;
  h.layout(1280, 2000);
  EXPECT_NE(nullptr, h.text("Sending..."));
  EXPECT_EQ(nullptr, h.text("Preparing document transfer"));
}

// A send with an attachment waiting to retry with every node down, at
// 1440 x 900: the wait line shows once; the poll's count of 12 servers draws
// no rows until the task names them, then one row per server under its own
// number; however many rows, the block keeps inside the dialog and Send and
// Cancel send stay below it, inside the window.
TEST(ComposeWindow, AWaitWithEveryNodeDownKeepsCancelInReach) {
  const char* wait = "Waiting to retry in 1 min: File 1 was stored on 0 of 12 servers; 11 needed.";
  for (int32_t rows : {0, 12}) {
    SCOPED_TRACE(rows);
    ComposeHarness h;
    h.sending(true);
    h.attach(1);
    h.vm().compose_step = 1;
    h.vm().compose_percent = 25;
    h.vm().compose_can_cancel = 1;
    // The same sentence goes into the step text and, below, into the progress record. That is how
    // it could appear twice, and the count of waits checks that it does not.
    std::snprintf(h.vm().compose_step_text, sizeof h.vm().compose_step_text, "%s", wait);
    SendProgress& p = h.progress();
    std::snprintf(p.text, sizeof p.text, "%s", wait);
    p.file_index = 2;
    p.file_count = 3;
    p.server_count = 12;
    p.server_rows = rows;
    // Server numbers start at 5, so they never equal the row index. A row labelled by its index,
    // or from an unfilled record, would show up as a wrong number.
    for (int32_t i = 0; i < rows; i++) p.servers[i] = SendServerProgress{i + 5, 0, 3, 0, 0, 0, "failed"};
    h.layout(1440, 900);

    int32_t waits = 0;
    // Counts only texts that begin with these words, so a sentence wrapped over several lines
    // still counts once.
    for (const UiTestText& t : h.texts()) waits += t.text.rfind("Waiting to retry", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1, waits) << "the wait line shows once";
    EXPECT_EQ(nullptr, h.text("Ombrix 0"));
    // With no rows this asks for index -1 and expects nothing; with twelve it asks for the last
    // row, 11.
    EXPECT_EQ(rows > 0, h.has("send_server", rows - 1));
    EXPECT_FALSE(h.has("send_server", rows));
    // The rows in the block's view carry their servers' numbers (the rest
    // scroll into it).
    int32_t seen = 0;
    if (rows > 0) {
      ASSERT_TRUE(h.has("compose_progress_detail"));
      const KitBox view = h.box("compose_progress_detail");
      for (int32_t i = 0; i < rows; i++) {
        const KitBox row = h.box("send_server", i);
        // Skips rows that lie wholly above or below the visible part. A row that is partly visible
        // is still checked.
        if (row.y + row.height <= view.y || row.y >= view.y + view.height) continue;
        seen++;
        EXPECT_NE(nullptr, h.text("Ombrix " + std::to_string(i + 5))) << i;
      }
      EXPECT_GT(seen, 0) << "no server row in view";
    }

    const KitBox modal = h.box("modal");
    EXPECT_LE(modal.y + modal.height, 900.0f);
    ASSERT_TRUE(h.has("compose_cancel_send"));
    const KitBox progress = h.box("compose_progress");
    for (const char* id : {"compose_send", "compose_cancel_send"}) {
      const KitBox b = h.box(id);
      EXPECT_GE(b.y, progress.y + progress.height) << id << " under the progress block";
      EXPECT_LE(b.y + b.height, modal.y + modal.height) << id << " inside the dialog";
    }
    EXPECT_LE(progress.y + progress.height, modal.y + modal.height);
    // What the press lands on is the button itself.
    screen_expect_one_event(h.press("compose_cancel_send"), UI_EVENT_SEND_CANCEL, 0, "compose_cancel_send");
  }
}

// ---- Presses ----------------------------------------------------------------------------

struct Press {
  // One press and the single event it must queue. An index of -1 means that the element is not
  // numbered, and first is the event's expected first argument.
  const char* id;
  int32_t index;
  int32_t kind;
  int32_t first;
};

void expect_press(ComposeHarness& h, const Press& p) {
  screen_expect_one_event(h.press(p.id, p.index), p.kind, p.first, p.id);
}

TEST(ComposeWindow, PressesQueueTheirEvents) {
  // The last number depends on the control: the field slot for To (2) and the subject (4), the
  // suggestion's own id (9, not its row 1), the file's index, or the chosen format (3 for HTML).
  // The format button queues the same kind of event as its choices, but with 0.
  const Press idle[] = {
      {"modal_close", -1, UI_EVENT_MODAL_CLOSE, 0},
      {"compose_to", -1, UI_EVENT_FIELD, 2},
      {"compose_subject", -1, UI_EVENT_FIELD, 4},
      {"to_suggest", 1, UI_EVENT_TO_PICK, 9},
      {"compose_body_format", -1, UI_EVENT_BODY_FORMAT, 0},
      {"body_html", -1, UI_EVENT_BODY_FORMAT, 3},
      {"compose_attach", -1, UI_EVENT_PICK_FILES, 0},
      {"compose_file_x", 1, UI_EVENT_REMOVE_FILE, 1},
      {"compose_retention", -1, UI_EVENT_COMPOSE_RETENTION, 0},
      {"compose_send", -1, UI_EVENT_SEND, 0},
      {"compose_draft", -1, UI_EVENT_DRAFT, 0},
  };
  for (const Press& p : idle) {
    ComposeHarness h;
    h.attach(2);
    // The suggestions float over the fields below the To field.
    if (std::strcmp(p.id, "to_suggest") == 0) {
      h.vm().suggestion_count = 2;
      h.vm().suggestions[0] = SuggestionRow{4, "Ann Lee", "7@kilo", 3, AvatarKey{}, 0, 0};
      h.vm().suggestions[1] = SuggestionRow{9, "Bo", "12@bit", 1, AvatarKey{}, 0, 0};
    }
    // The menu is opened only for the press on one of its choices. It hangs below its button and
    // could cover controls that other rows press.
    h.vm().compose_body_format = std::strcmp(p.id, "body_html") == 0 ? 1 : 0;
    h.layout();
    expect_press(h, p);
  }

  ComposeHarness busy;
  busy.attach(1);
  busy.sending(true);
  busy.vm().compose_can_cancel = 1;
  busy.layout();
  expect_press(busy, Press{"compose_cancel_send", -1, UI_EVENT_SEND_CANCEL, 0});
  // The send button takes no press while its send runs.
  EXPECT_TRUE(busy.press("compose_send").empty());
}

TEST(ComposeWindow, ScrimClosesOnlyOutsideTheWindow) {
  ComposeHarness h;
  h.layout(1280, 800);
  const KitBox modal = h.box("modal");
  // At 1280 x 800 the window is 576 x 720 and centred, so it starts at x 352 and y 40. The press
  // at (176, 20) is therefore both left of it and above it.
  const std::vector<UiEvent> outside = h.press_at(modal.x / 2, 20);
  ASSERT_EQ(1u, outside.size());
  EXPECT_EQ(UI_EVENT_MODAL_CLOSE, outside[0].kind);
  // A press on the window's own padding changes nothing.
  EXPECT_TRUE(h.press_at(modal.x + 4, modal.y + modal.height - 4).empty());
}

}  // namespace
