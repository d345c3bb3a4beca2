/*
 * Exercises the split arithmetic, the text form, the empty-pane test and the splitter element. The
 * arithmetic tests work on plain values and need no context. The splitter test lays out frames
 * through UiContextHarness and reads the outcome from the element's rectangle and the render
 * commands; its steps build on each other, since the pointer position comes from the first layout.
 * The query test writes the context fields directly instead of laying anything out.
 */
#include "gui/shell/ui_split.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context_test_support.h"
#include "gui/view_model.h"
#include "updates/theme_text.h"

namespace {

// The arguments follow UiSplit's member order; as all are floats, a reordered struct would swap
// the widths without a compile error.
UiSplit split_of(float content, float min_list, float min_reading, float default_width) {
  return UiSplit{content, min_list, min_reading, default_width};
}

TEST(UiSplit, ListWidthAndDraggedFraction) {
  struct Case {
    const char* what;
    float fraction;       // stored fraction for ui_split_list_width; < 0: a drag to -fraction px instead
    int32_t collapse;
    float expected;       // list width, or the fraction to store for a drag
  };
  // These widths put the list's upper limit at 1000 - 350 = 650 and the collapse point of an empty
  // pane at 1000 - 175 = 825, which is why 0.9 collapses and 0.8 does not.
  const UiSplit s = split_of(1000, 300, 350, 400);
  const Case cases[] = {
      {"fits", 0.6f, 0, 600},
      {"keeps the reading minimum", 0.9f, 0, 650},
      {"swallows an empty reading pane", 0.9f, 1, 1000},
      {"short of half the reading minimum", 0.8f, 1, 650},
      {"none stored: the default", 0, 0, 400},
      {"none stored never collapses", 0, 1, 400},
      {"list minimum", 0.1f, 0, 300},
      {"drag to x 5: the list minimum", -5, 0, 0.3f},
      {"drag inside the limits", -600, 0, 0.6f},
      {"drag past the middle of an empty pane", -900, 1, 1},
      {"drag past the middle of a full pane", -900, 0, 0.65f},
  };
  for (const Case& c : cases) {
    // A fraction of 0 takes this branch, so the "none stored" rows reach the default width.
    if (c.fraction >= 0)
      EXPECT_FLOAT_EQ(c.expected, ui_split_list_width(s, c.collapse, c.fraction)) << c.what;
    else
      EXPECT_FLOAT_EQ(c.expected, ui_split_fraction_at(s, c.collapse, -c.fraction)) << c.what;
  }
  // Without any content width both directions answer 0 before dividing or applying a minimum.
  EXPECT_EQ(0, ui_split_list_width(split_of(0, 300, 350, 400), 0, 0.5f));
  EXPECT_EQ(0, ui_split_fraction_at(split_of(-1, 300, 350, 400), 0, 500));
  // Whole pixels, half a pixel rounding up.
  EXPECT_FLOAT_EQ(501, ui_split_list_width(split_of(1001, 300, 350, 400), 0, 0.5f));
}

TEST(UiSplit, FractionTextForm) {
  struct Parse {
    const char* text;
    float expected;
  };
  // Two ways lead to 0 here: "abc", "0.5x" and " 0.5" fail as text, while "1.5", "0" and "-0.5"
  // parse and then fall outside the range.
  for (const Parse& p : {Parse{"0.3500", 0.35f}, Parse{"0.35 more", 0.35f}, Parse{"1", 1}, Parse{"1.5", 0},
                         Parse{"abc", 0}, Parse{"", 0}, Parse{"0", 0}, Parse{"-0.5", 0}, Parse{"0.5x", 0},
                         Parse{" 0.5", 0}}) {
    EXPECT_FLOAT_EQ(p.expected, ui_split_fraction_parse(p.text)) << '"' << p.text << '"';
  }
  EXPECT_EQ(0, ui_split_fraction_parse(nullptr));

  struct Format {
    float fraction;
    const char* expected;
  };
  for (const Format& f : {Format{0, ""}, Format{0.35f, "0.3500"}, Format{1, "1.0000"}, Format{1.5f, ""},
                          Format{-0.2f, ""}}) {
    // The preset text shows that a fraction out of range empties the buffer instead of leaving it
    // as it was.
    char buffer[16] = "stale";
    ui_split_fraction_format(buffer, sizeof buffer, f.fraction);
    EXPECT_STREQ(f.expected, buffer) << f.fraction;
  }
  // Size 0 leaves no room even for a terminator, so the content has to survive.
  char small[4] = "xyz";
  ui_split_fraction_format(small, 0, 0.5f);
  EXPECT_STREQ("xyz", small);
  ui_split_fraction_format(nullptr, 8, 0.5f);
  // The text form reads back as the fraction it came from.
  char buffer[16];
  // Four decimals are what the format writes; a finer fraction would come back rounded.
  ui_split_fraction_format(buffer, sizeof buffer, 0.4321f);
  EXPECT_FLOAT_EQ(0.4321f, ui_split_fraction_parse(buffer));
}

TEST(UiSplit, MeasureTakesTheThemeDefaultAtLeastTheListMinimum) {
  ThemeRecord theme;
  theme_defaults(&theme);
  UiSplit s{};
  // Set before measuring, which reads the minimum and leaves it unchanged.
  s.min_list_width = 300;
  ui_split_measure(nullptr, &theme, &s, 1000, 240);
  EXPECT_EQ(1000, s.content_width);
  EXPECT_EQ(400, s.default_list_width);
  // Now the minimum lies above the theme's 400 and takes its place as the default width.
  s.min_list_width = 450;
  ui_split_measure(nullptr, &theme, &s, -20, 240);
  EXPECT_EQ(0, s.content_width);
  EXPECT_EQ(450, s.default_list_width);
}

TEST(UiSplit, ReadingPaneEmptyOnlyWithNothingToShow) {
  EXPECT_EQ(1, ui_reading_pane_empty(nullptr));
  auto view = std::make_unique<ViewModel>();
  EXPECT_EQ(1, ui_reading_pane_empty(view.get()));
  view->list_row_count = 3;
  view->list_rows[5].open = 1;  // past the drawn rows
  EXPECT_EQ(1, ui_reading_pane_empty(view.get()));
  // Index 2 is the last of the three counted rows, so this one does matter.
  view->list_rows[2].open = 1;
  EXPECT_EQ(0, ui_reading_pane_empty(view.get()));
  // Each condition is cleared before the next is set, so that a single one accounts for each 0.
  view->list_rows[2].open = 0;
  view->open_in_list = 1;
  EXPECT_EQ(0, ui_reading_pane_empty(view.get()));
  view->open_in_list = 0;
  view->details_shown = 1;
  EXPECT_EQ(0, ui_reading_pane_empty(view.get()));
  view->details_shown = 0;
  view->details_notice_text = "Waiting";
  EXPECT_EQ(0, ui_reading_pane_empty(view.get()));
}

// The splitter's bar colour in the render commands: the 2 px rectangle.
KitColor bar_colour(const KitRenderCommandArray& commands) {
  // The first rectangle exactly 2 px wide is taken for the bar, so nothing drawn before it in the
  // test frame may have that width.
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && c.box.width == 2) return c.rectangle.color;
  }
  // ADD_FAILURE marks the test as failed but lets it continue, hence the empty colour returned
  // after it.
  ADD_FAILURE() << "no splitter bar drawn";
  return KitColor{};
}

TEST(UiSplit, SplitterFloatsOverTheListEdge) {
  UiContextHarness h;
  ThemeRecord theme;
  theme_defaults(&theme);
  auto view = std::make_unique<ViewModel>();
  // Captures by reference, so a flag changed in the view takes effect at the next call.
  auto lay_out = [&] {
    return h.frame([&] {
      ui_test_box(kit_id("nav"), 240, 500, 0);
      kit_open(kit_id("list"));
      KitElementDecl d{};
      d.layout.sizing = KitSizing{kit_fixed(300), kit_fixed(500)};
      d.floating.attach_to = KIT_ATTACH_TO_ROOT;
      d.floating.offset = KitVec2{240, 0};
      kit_configure(&d);
      ui_list_splitter(view.get(), &theme);
      kit_close();
    });
  };
  // Positions 9 and 6 have to match THEME_COLOUR_DIVIDER and THEME_COLOUR_ACCENT, which the
  // splitter uses.
  const ThemeColour divider = theme.style.palette[9], accent = theme.style.palette[6];
  KitRenderCommandArray commands = lay_out();
  float x = 0, y = 0, w = 0, hgt = 0;
  ASSERT_EQ(1, ui_element_rect(h.ctx(), "list_splitter", -1, &x, &y, &w, &hgt));
  // The list spans 240 to 540, and the strip begins 3 px before its right edge, at 537.
  EXPECT_FLOAT_EQ(240 + 300 - 3, x);
  EXPECT_FLOAT_EQ(0, y);
  EXPECT_FLOAT_EQ(8, w);
  EXPECT_FLOAT_EQ(500, hgt);
  // Only the blue channel is compared, so the default theme's two colours must differ in it for
  // the states to be told apart.
  EXPECT_FLOAT_EQ(divider.b, bar_colour(commands).b);

  view->list_split_dragging = 1;
  commands = lay_out();
  EXPECT_FLOAT_EQ(accent.b, bar_colour(commands).b);

  // Hovered: accent too. The pointer update tells the kit where it is.
  view->list_split_dragging = 0;
  UiPointerInput in{};
  // 537 + 4 = 541 is the middle of the 8 px strip.
  in.x = x + 4;
  in.y = 100;
  ui_pointer_update(h.ctx(), &in);
  commands = lay_out();
  EXPECT_FLOAT_EQ(accent.b, bar_colour(commands).b);
  EXPECT_EQ(0, h.ctx()->event_queue.count);  // the splitter carries no action
}

TEST(UiSplit, SplitterQueryAnswersOnlyForAShownSplitter) {
  UiSplit s{};
  KitBox box{1, 1, 1, 1};
  float nav = -1;
  EXPECT_EQ(0, ui_list_splitter_query(nullptr, &s, &box, &nav));
  UiContextHarness h;
  UiContext* ctx = h.ctx();
  EXPECT_EQ(0, ui_list_splitter_query(ctx, &s, &box, &nav));
  // The box started with width 1, so a 0 proves that the outputs are written although the answer
  // is 0.
  EXPECT_EQ(0, box.width);
  ctx->split = split_of(1000, 300, 350, 400);
  ctx->splitter_rect = KitBox{537, 30, 8, 500};
  ctx->nav_width = 240;
  EXPECT_EQ(1, ui_list_splitter_query(ctx, &s, &box, &nav));
  EXPECT_EQ(1000, s.content_width);
  EXPECT_EQ(537, box.x);
  EXPECT_EQ(240, nav);
  // Missing outputs are skipped and do not change the answer.
  EXPECT_EQ(1, ui_list_splitter_query(ctx, nullptr, nullptr, nullptr));
}

}  // namespace
