/*
 * Runs the text-field widgets, the progress bar and the comma chips through one or more layout
 * frames and checks what comes out: render commands, element rectangles and the field slots in the
 * UI context. A case declares its widgets in a lambda and hands it to ui_test_widget_frame with a
 * UiContextHarness, which keeps the slots between frames. Cases that depend on an earlier layout,
 * such as clicks and error placement, run the same lambda twice and look at the second frame.
 * Expected positions combine theme metrics with the test font, 8 px a byte and 16 px a line.
 */
#include "gui/shell/ui_text_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "updates/theme_text.h"

namespace {

// Red goes in the lowest byte and alpha in the highest, the order ui_widget_colour uses, so a
// drawn colour and a theme colour compare as plain integers.
uint32_t pack(KitColor c) {
  return static_cast<uint32_t>(c.r) | static_cast<uint32_t>(c.g) << 8 | static_cast<uint32_t>(c.b) << 16 |
         static_cast<uint32_t>(c.a) << 24;
}

// Each test gets a fresh fixture and so a fresh default theme; a test may change theme_ without
// touching the others. Expected values are looked up through the same two functions the widgets
// use, so they follow the default theme when it changes.
class UiTextField : public ::testing::Test {
 protected:
  void SetUp() override { theme_defaults(&theme_); }
  uint32_t colour(int32_t key) const { return ui_widget_colour(&theme_, key); }
  float metric(int32_t key) const { return static_cast<float>(ui_widget_metric(&theme_, key)); }

  // The caret: a 1-pixel wide box in the accent colour.
  std::vector<KitBox> carets(const KitRenderCommandArray& commands) const {
    std::vector<KitBox> out;
    for (int32_t i = 0; i < commands.length; i++) {
      const KitRenderCommand& c = commands.items[i];
      // The width has to be exactly 1: the accent colour also fills progress bars and selection
      // bars, so colour alone would not tell a caret apart.
      if (c.type == KIT_RENDER_RECTANGLE && c.box.width == 1 && pack(c.rectangle.color) == colour(THEME_COLOUR_ACCENT))
        out.push_back(c.box);
    }
    return out;
  }

  ThemeRecord theme_{};
};

// A box of fixed width and height holding declare()'s elements.
void sized(float width, float height, const std::function<void()>& declare) {
  // Whatever declare() opens lands between configure and close and so becomes a child of the
  // holder. The children stack downwards, which lets a test see whether one of them pushes the
  // next one down.
  kit_open(kit_id("test_holder"));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fixed(height)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  kit_configure(&d);
  declare();
  kit_close();
}

// Each row gives a text and a focus state with what should be seen. Null counts as empty text, and
// focus alone hides the hint and brings the caret, even when there is nothing typed.
TEST_F(UiTextField, PlaceholderShowsOnlyWhileEmptyAndUnfocused) {
  struct Case {
    const char* what;
    const char* text;
    int32_t focused;
    const char* shown;  // null: nothing
    bool caret;
  };
  const Case cases[] = {
      {"empty, unfocused", "", 0, "Subject", false}, {"null text", nullptr, 0, "Subject", false},
      {"empty, focused", "", 1, nullptr, true},      {"text, unfocused", "Hi", 0, "Hi", false},
      {"text, focused", "Hi", 1, "Hi", true},
  };
  for (const Case& c : cases) {
    // A new harness for each row, so no slot or layout state carries over from the row before.
    UiContextHarness h;
    const KitRenderCommandArray commands =
        ui_test_widget_frame(h, [&] { ui_compose_subject_field(h.ctx(), &theme_, c.text, 0, 0, c.focused); });
    std::vector<UiTestText> texts = ui_test_texts(commands);
    // Empty runs draw nothing; dropping them lets the count below mean visible texts.
    std::erase_if(texts, [](const UiTestText& t) { return t.text.empty(); });
    if (c.shown) {
      ASSERT_EQ(1u, texts.size()) << c.what;
      EXPECT_EQ(c.shown, texts[0].text) << c.what;
      // The default palette's placeholder colour is fully transparent: the hint takes the dim text colour.
      const bool placeholder = strcmp(c.shown, "Subject") == 0;
      EXPECT_EQ(colour(placeholder ? THEME_COLOUR_TEXT_DIM : THEME_COLOUR_TEXT), texts[0].colour) << c.what;
    } else {
      EXPECT_TRUE(texts.empty()) << c.what;
    }
    const std::vector<KitBox> caret = carets(commands);
    ASSERT_EQ(c.caret ? 1u : 0u, caret.size()) << c.what;
    float x = 0, y = 0, w = 0, ht = 0;
    ASSERT_TRUE(ui_element_rect(h.ctx(), "compose_subject", -1, &x, &y, &w, &ht)) << c.what;
    EXPECT_FLOAT_EQ(48, ht) << c.what;
    if (c.caret) {
      EXPECT_FLOAT_EQ(x + metric(THEME_METRIC_SPACE_M), caret[0].x) << c.what;  // at the text start
    }
    // The subject field uses slot 4. Its text_x and text_y are relative to the field: one 16 px
    // line centred in 48 px starts at (48 - 16) / 2 = 16.
    const UiFieldSlot& s = h.ctx()->field_slots[4];
    EXPECT_EQ(1, s.laid_out) << c.what;
    EXPECT_FLOAT_EQ(metric(THEME_METRIC_SPACE_M), s.text_x) << c.what;
    EXPECT_FLOAT_EQ((48 - 16) / 2.0f, s.text_y) << c.what;
  }
}

// A theme that sets its placeholder colour has it used as it stands.
TEST_F(UiTextField, PlaceholderTakesTheThemesOwnColourWhenItHasOne) {
  EXPECT_EQ(0u, colour(THEME_COLOUR_PLACEHOLDER) >> 24);  // the default palette leaves it unset
  // Only this test's copy of the theme changes, and the alpha of 0xFF makes the colour count as
  // set.
  theme_.style.palette[THEME_COLOUR_PLACEHOLDER] = ThemeColour{0xA9, 0xB2, 0xBF, 0xFF};
  UiContextHarness h;
  std::vector<UiTestText> texts = ui_test_texts(
      ui_test_widget_frame(h, [&] { ui_compose_subject_field(h.ctx(), &theme_, "", 0, 0, 0); }));
  std::erase_if(texts, [](const UiTestText& t) { return t.text.empty(); });
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("Subject", texts[0].text);
  // Red 0xA9 is the lowest byte, then green 0xB2, blue 0xBF and alpha 0xFF, which reads as
  // 0xFFBFB2A9.
  EXPECT_EQ(0xFFBFB2A9u, texts[0].colour);
}

// The caret and the hit test place the first line at the slot's text_y; the
// drawn text must sit there too, whatever the field's height.
TEST_F(UiTextField, TextTopMatchesTheCaretInEveryFieldHeight) {
  struct Case {
    const char* text;
    float height;
    int32_t multiline;
  };
  // The single-line heights run from 20, just above one 16 px line, up to 60. The empty text
  // covers the placeholder when unfocused and a lone caret when focused; the last row checks the
  // first of two lines in a multi-line field.
  const Case cases[] = {{"3.7@bit", 38, 0}, {"3.7@bit", 48, 0}, {"3.7@bit", 20, 0}, {"", 60, 0}, {"ab\ncd", 90, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.height));
    UiContextHarness h;
    // Both focus states share one harness, so the unfocused frames start from the slot the focused
    // ones left behind.
    for (int32_t focused : {1, 0}) {
      auto declare = [&] {
        sized(300, 200, [&] {
          ui_text_field(h.ctx(), &theme_, "to_field", 2, c.text, 0, c.height, 0, focused, c.multiline, "To", nullptr);
        });
      };
      ui_test_widget_frame(h, declare);
      const KitRenderCommandArray commands = ui_test_widget_frame(h, declare);
      const UiFieldSlot& s = h.ctx()->field_slots[2];
      float fx = 0, fy = 0;
      ASSERT_TRUE(ui_element_rect(h.ctx(), "to_field", -1, &fx, &fy, nullptr, nullptr));
      std::vector<UiTestText> texts = ui_test_texts(commands);
      std::erase_if(texts, [](const UiTestText& t) { return t.text.empty(); });
      // An empty field with focus shows neither text nor placeholder, which leaves only the caret
      // to check.
      if (!texts.empty()) {
        EXPECT_FLOAT_EQ(fy + s.text_y, texts[0].box.y) << texts[0].text;
      }
      const std::vector<KitBox> caret = carets(commands);
      ASSERT_EQ(focused ? 1u : 0u, caret.size());
      if (focused) {
        // The caret box starts one pixel below the top of its line.
        EXPECT_FLOAT_EQ(fy + s.text_y + 1, caret[0].y);
      }
    }
  }
}

// A press is answered with a field event that names the slot and the byte offset, not with a
// change to the text or the caret.
TEST_F(UiTextField, PressInsideTheFieldQueuesTheSlotAndCaret) {
  UiContextHarness h;
  auto declare = [&] {
    ui_text_field(h.ctx(), &theme_, "search_field", 1, "hello", 0, 36, 0, 0, 0, "Search", nullptr);
  };
  ui_test_widget_frame(h, declare);
  ui_test_widget_frame(h, declare);  // the slot's clip box comes from the last layout
  float x = 0, y = 0, w = 0, ht = 0;
  ASSERT_TRUE(ui_element_rect(h.ctx(), "search_field", -1, &x, &y, &w, &ht));
  // 8 px a byte: 17 px into the text is nearest to the offset before the first "l".
  const std::vector<UiEvent> events = ui_test_press(h.ctx(), x + metric(THEME_METRIC_SPACE_M) + 17, y + ht / 2);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(UI_EVENT_FIELD, events[0].kind);
  // `first` is the slot and `second` the caret offset: 17 / 8 is about 2.1, which rounds to 2,
  // between "he" and "llo".
  EXPECT_EQ(1, events[0].args.click.first);
  EXPECT_EQ(2, events[0].args.click.second);
}

// With an icon the text starts after the left padding, the icon and a small gap. A single frame is
// enough, because the slot's text_x is filled in while the field is being declared.
TEST_F(UiTextField, IconInsetMovesTheText) {
  UiContextHarness h;
  const char* search = "\xEE\x85\x91";  // U+E151
  ui_test_widget_frame(
      h, [&] { ui_text_field(h.ctx(), &theme_, "search_field", 1, "a", 1, 36, 1, 1, 0, nullptr, search); });
  EXPECT_FLOAT_EQ(metric(THEME_METRIC_SPACE_M) + metric(THEME_METRIC_ICON_SIZE) + metric(THEME_METRIC_SPACE_S),
                  h.ctx()->field_slots[1].text_x);
}

TEST_F(UiTextField, SelectionIsShadedPerLine) {
  UiContextHarness h;
  // Multi-line, wrapped at 48 px: "hello " and "world" (8 px a byte).
  const char* text = "hello world";
  auto declare = [&] {
    // The holder leaves 48 px for text once both side paddings and 2 more pixels are taken off.
    // Six bytes fit, so the line breaks after "hello ".
    sized(48 + 2 * metric(THEME_METRIC_SPACE_M) + 2, 200,
          [&] { ui_text_field(h.ctx(), &theme_, "memo", 10, text, 8, 200, 2, 1, 1, nullptr, nullptr); });
  };
  ui_test_widget_frame(h, declare);
  const KitRenderCommandArray commands = ui_test_widget_frame(h, declare);
  const UiFieldSlot& s = h.ctx()->field_slots[10];
  ASSERT_EQ(2, s.line_count);
  std::vector<KitBox> shades;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    // The shading is recognised by its alpha of 96 alone; another rectangle with that alpha would
    // be counted as well.
    if (c.type == KIT_RENDER_RECTANGLE && c.rectangle.color.a == 96) shades.push_back(c.box);
  }
  float x = 0, y = 0;
  ASSERT_TRUE(ui_element_rect(h.ctx(), "memo", -1, &x, &y, nullptr, nullptr));
  // Anchor 2 and caret 8 select bytes 2 to 8. The first line holds bytes 0 to 6, so 4 bytes are
  // shaded there, 32 px wide and 16 px in; the second line starts at byte 6, so 2 bytes are
  // shaded, 16 px from its start.
  ASSERT_EQ(2u, shades.size());
  EXPECT_FLOAT_EQ(x + s.text_x + 16, shades[0].x);  // "llo " on the first line
  EXPECT_FLOAT_EQ(32, shades[0].width);
  EXPECT_FLOAT_EQ(y + s.text_y, shades[0].y);
  EXPECT_FLOAT_EQ(x + s.text_x, shades[1].x);  // "wo" on the second
  EXPECT_FLOAT_EQ(16, shades[1].width);
  EXPECT_FLOAT_EQ(y + s.text_y + s.line_height, shades[1].y);
  const std::vector<UiTestText> texts = ui_test_texts(commands);
  // Each wrapped line is drawn as a run of its own, and the blank at the break stays with the
  // first line.
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ("hello ", texts[0].text);
  EXPECT_EQ("world", texts[1].text);
}

TEST_F(UiTextField, ErrorBoxFloatsBesideANarrowFieldAndInsideAWideOne) {
  const char* message = "Too long";  // 64 px
  // The icon, the 64 px message and four small spaces for padding and gap.
  const float box_width = metric(THEME_METRIC_ICON_SIZE) + 64 + 4 * metric(THEME_METRIC_SPACE_S);
  struct Case {
    float field_width;
    float window_width;
    bool outside;
  };
  // The widths 359 and 360 stand on either side of the limit between outside and inside. The 300
  // px field is narrow enough for an outside box, but a 400 px window leaves too little room to
  // its right.
  for (const Case c : {Case{359, 1600, true}, Case{360, 1600, false}, Case{300, 400, false}}) {
    UiContextHarness h(c.window_width, 600);
    // The field finds its error by comparing this slot with its own, 4 for the subject. The
    // context holds a plain pointer to the message, which has to outlive the frames.
    h.ctx()->field_error_slot = 4;
    h.ctx()->field_error_text = message;
    auto declare = [&] { sized(c.field_width, 60, [&] { ui_compose_subject_field(h.ctx(), &theme_, "x", 0, 0, 0); }); };
    ui_test_widget_frame(h, declare);
    ui_test_widget_frame(h, declare);
    float fx = 0, fy = 0, fw = 0, fh = 0, ex = 0, ey = 0, ew = 0, eh = 0;
    ASSERT_TRUE(ui_element_rect(h.ctx(), "compose_subject", -1, &fx, &fy, &fw, &fh));
    ASSERT_TRUE(ui_element_rect(h.ctx(), "field_error", 4, &ex, &ey, &ew, &eh)) << c.field_width;
    ASSERT_FLOAT_EQ(c.field_width, fw);
    // Outside, the box starts a small gap past the field's right edge; inside, its right edge
    // stops a smaller gap short of that edge.
    const float expected =
        c.outside ? fx + fw + metric(THEME_METRIC_SPACE_S) : fx + fw - box_width - metric(THEME_METRIC_SPACE_XS);
    EXPECT_FLOAT_EQ(expected, ex) << c.field_width << " in " << c.window_width;
    EXPECT_FLOAT_EQ(fy + fh / 2, ey + eh / 2) << c.field_width;
    // One 16 px text line, the padding above and below it, and 2 more pixels.
    EXPECT_FLOAT_EQ(2 * metric(THEME_METRIC_SPACE_XS) + 16 + 2, eh);
  }
  // Another slot's error is not drawn here.
  UiContextHarness h;
  h.ctx()->field_error_slot = 3;
  h.ctx()->field_error_text = message;
  ui_test_widget_frame(h, [&] { ui_compose_subject_field(h.ctx(), &theme_, "x", 0, 0, 0); });
  EXPECT_EQ(0, ui_element_rect(h.ctx(), "field_error", 4, nullptr, nullptr, nullptr, nullptr));
}

// An error line that would cover the typed text (or reach past the field's
// left edge) stands on a line of its own under the field: the field keeps its
// place and its text, and what follows moves down.
TEST_F(UiTextField, AnErrorThatDoesNotFitBesideTheTextGoesUnderTheField) {
  const std::string long_reason(70, 'e');  // 560 px, wider than the field
  const std::string long_typed(50, 't');   // 400 px of the field's 500
  struct Case {
    const char* what;
    std::string typed, message;
    bool under;
  } cases[] = {
      {"short error, short address", "bob@nowhere", "Too long", false},
      {"short error over a long address", long_typed, "Too long", true},
      {"error wider than the field", "bob@nowhere", long_reason, true},
  };
  // The table owns its strings, and looping by reference keeps the c_str() pointers below valid
  // through both frames.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UiContextHarness h(1600, 600);
    h.ctx()->field_error_slot = 4;
    h.ctx()->field_error_text = c.message.c_str();
    auto declare = [&] {
      // At 500 px the field is wider than the 360 px limit of the previous test, so the box can
      // only go inside the field or under it, however wide the window is.
      sized(500, 400, [&] {
        ui_compose_subject_field(h.ctx(), &theme_, c.typed.c_str(), 0, 0, 0);
        // A 10 px marker right behind the field: its top shows whether the error took up room in
        // the column or floated over it.
        kit_open(kit_id("after"));
        KitElementDecl d{};
        d.layout.sizing = KitSizing{kit_fixed(10), kit_fixed(10)};
        kit_configure(&d);
        kit_close();
      });
    };
    ui_test_widget_frame(h, declare);
    const KitRenderCommandArray commands = ui_test_widget_frame(h, declare);
    float fx = 0, fy = 0, fw = 0, fh = 0, ex = 0, ey = 0, ew = 0, eh = 0, ax = 0, ay = 0;
    ASSERT_TRUE(ui_element_rect(h.ctx(), "compose_subject", -1, &fx, &fy, &fw, &fh));
    ASSERT_TRUE(ui_element_rect(h.ctx(), "field_error", 4, &ex, &ey, &ew, &eh));
    ASSERT_TRUE(ui_element_rect(h.ctx(), "after", -1, &ax, &ay, nullptr, nullptr));
    EXPECT_FLOAT_EQ(500, fw);
    EXPECT_GE(ex, fx) << "the error reaches past the field's left edge";
    // Half a pixel of slack for rounding in the layout.
    EXPECT_LE(ex + ew, fx + fw + 0.5f);
    if (c.under) {
      EXPECT_GE(ey, fy + fh) << "the error is not under the field";
      EXPECT_GE(ay, ey + eh) << "what follows the field is not below the error";
    } else {
      EXPECT_FLOAT_EQ(fy + fh / 2, ey + eh / 2);
      // An error inside the field takes no room, so the marker sits directly at the field's bottom
      // edge.
      EXPECT_FLOAT_EQ(fy + fh, ay);
    }
    // The typed text is drawn and the error box lies over none of it.
    bool typed_seen = false;
    for (const UiTestText& t : ui_test_texts(commands)) {
      if (t.text != c.typed) continue;
      typed_seen = true;
      // Two boxes overlap when each starts before the other ends on both axes. The comparisons are
      // strict, so boxes that only touch do not count.
      const bool overlaps = t.box.x < ex + ew && ex < t.box.x + t.box.width && t.box.y < ey + eh &&
                            ey < t.box.y + t.box.height;
      EXPECT_FALSE(overlaps) << "the error covers the typed text";
    }
    // Without this the loop would also pass if the typed text were not drawn at all.
    EXPECT_TRUE(typed_seen);
  }
}

TEST_F(UiTextField, MessageBodyScrollsToKeepTheCaretLineInView) {
  UiContextHarness h;
  std::string body;
  for (int i = 0; i < 20; i++) body += "line\n";
  body += "end";  // 21 lines of 16 px
  // Twenty times 5 bytes plus 3 gives 103, the offset at the very end of the text.
  const int32_t caret = static_cast<int32_t>(body.size());
  int32_t focused = 0;
  auto declare = [&] {
    sized(400, 100, [&] { ui_compose_body_field(h.ctx(), &theme_, body.c_str(), caret, caret, focused, 100); });
  };
  ui_test_widget_frame(h, declare);
  EXPECT_EQ(0, h.ctx()->field_slots[3].scroll);  // unfocused: left where it is
  focused = 1;
  // The lambda holds `focused` by reference, so the same declaration now has focus. One focused
  // frame has to be enough to bring the caret into view.
  const KitRenderCommandArray commands = ui_test_widget_frame(h, declare);
  const UiFieldSlot& s = h.ctx()->field_slots[3];
  const KitScrollData data = kit_get_scroll_container_data(kit_id("compose_body_clip"));
  ASSERT_TRUE(data.found);
  const float view = data.viewport.height, content = data.content.height;
  EXPECT_FLOAT_EQ(content - view, s.scroll);  // the last line at the bottom
  // The slot counts scrolling as a positive distance down; the kit's scroll position is the same
  // distance with a minus sign.
  EXPECT_FLOAT_EQ(-s.scroll, data.scroll_position->y);
  const std::vector<KitBox> caret_boxes = carets(commands);
  ASSERT_EQ(1u, caret_boxes.size());
  float cx = 0, cy = 0, cw = 0, ch = 0;
  ASSERT_TRUE(ui_element_rect(h.ctx(), "compose_body_clip", -1, &cx, &cy, &cw, &ch));
  EXPECT_LE(caret_boxes[0].y + caret_boxes[0].height, cy + ch);
  EXPECT_GE(caret_boxes[0].y, cy);

  // A click on the visible last line finds it through the scroll.
  float fx = 0, fy = 0;
  ASSERT_TRUE(ui_element_rect(h.ctx(), "compose_body", -1, &fx, &fy, nullptr, nullptr));
  int32_t hit = -1;
  // The hit test takes coordinates relative to the field, hence the subtraction of fy. The point
  // 100 px into the line lies past the 24 px of "end", so the offset stops at the end of the text.
  ASSERT_EQ(1, ui_field_hit_test(h.ctx(), 3, &hit, s.text_x + 100, caret_boxes[0].y - fy + 2));
  EXPECT_EQ(caret, hit);
}

// Slot 36 is the first one past the allowed range. The loop over the whole array shows that the
// field is not laid out under another slot's number either.
TEST_F(UiTextField, OutOfRangeSlotIsDrawnButNotLaidOut) {
  UiContextHarness h;
  const KitRenderCommandArray commands = ui_test_widget_frame(
      h, [&] { ui_text_field(h.ctx(), &theme_, "odd", 36, "abc", 0, 36, 0, 0, 0, nullptr, nullptr); });
  ASSERT_NE(nullptr, ui_test_find_text(ui_test_texts(commands), "abc"));
  for (int32_t slot = 0; slot < UI_FIELD_SLOTS; slot++) EXPECT_EQ(0, h.ctx()->field_slots[slot].laid_out) << slot;
}

TEST_F(UiTextField, ProgressBarAndCommaChips) {
  UiContextHarness h;
  const KitRenderCommandArray commands = ui_test_widget_frame(h, [&] {
    sized(200, 40, [&] { ui_progress_bar(&theme_, "Uploading", 150); });
    sized(200, 40, [&] { ui_progress_bar(&theme_, "Waiting", 0); });
    ui_text_list_comma(h.ctx(), &theme_, "a,  b,,c");
    ui_text_list_comma(h.ctx(), &theme_, "");
  });
  std::vector<KitBox> fills;
  std::vector<KitBox> tracks;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_RECTANGLE) continue;
    if (pack(c.rectangle.color) == colour(THEME_COLOUR_ACCENT)) fills.push_back(c.box);
    // Tracks and chips share one colour, so the track's height of 6 px is what separates them here
    // and in the chip count below.
    if (pack(c.rectangle.color) == colour(THEME_COLOUR_CHIP_BG) && c.box.height == 6) tracks.push_back(c.box);
  }
  ASSERT_EQ(2u, tracks.size());
  ASSERT_EQ(1u, fills.size());  // clamped to 100: the whole track; 0 has no fill
  EXPECT_FLOAT_EQ(tracks[0].width, fills[0].width);
  // Four chips, the empty part's without a text run.
  int32_t chip_boxes = 0;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && pack(c.rectangle.color) == colour(THEME_COLOUR_CHIP_BG) && c.box.height != 6)
      chip_boxes++;
  }
  // "a,  b,,c" gives a, b, an empty part and c; the empty string adds no chip.
  EXPECT_EQ(4, chip_boxes);
  std::vector<std::string> chips;
  // Chips use the extra-small font in the normal text colour; filtering on both keeps the bars'
  // labels out of the list.
  for (const UiTestText& t : ui_test_texts(commands))
    if (t.font_size == ui_widget_metric(&theme_, THEME_METRIC_FONT_SIZE_XS) && t.colour == colour(THEME_COLOUR_TEXT))
      chips.push_back(t.text);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), chips);
}

}  // namespace
