/*
 * Checks where table cells put their text and which colour, size and font it gets. Each case lays
 * out a 400-wide row in the harness, with the cell under test followed by a growing cell reading
 * "rest", and then looks both texts up among the rendered ones. The neighbour's position shows how
 * wide the first cell really became.
 */
#include "gui/screens/ui_table.h"

#include <gtest/gtest.h>

#include "gui/shell/ui_widgets.h"
#include "gui/shell/ui_widgets_test_support.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace {

// A row 400 wide holding one cell, with a growing neighbour after it.
KitRenderCommandArray cell_row(UiContextHarness& h, const std::function<void()>& cell) {
  return ui_test_widget_frame(h, [&] {
    kit_open(kit_id("table_row"));
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(400), kit_fit(0, 0)};
    kit_configure(&d);
    cell();
    ui_table_cell(nullptr, "rest", 0xFFFFFFFFu, 0, 0, 0);
    kit_close();
  });
}

TEST(UiTable, CellsAlignInsideTheirWidthAndReadTheirFonts) {
  ThemeRecord theme{};
  theme_defaults(&theme);
  UiContextHarness h;
  struct Case {
    const char* text;
    int32_t header, right;
    float width;
  };
  // The last case has no text: it checks that an empty cell still reserves its 100.
  const Case cases[] = {{"Balance", 1, 1, 120}, {"Wallet", 1, 0, 120}, {"12.5", 0, 1, 100}, {"", 0, 0, 100}};
  for (const Case& c : cases) {
    const uint32_t red = 0xFF0000FFu;
    const auto texts = ui_test_texts(cell_row(h, [&] {
      if (c.header) ui_table_header_cell(&theme, c.text, c.right, c.width);
      else ui_table_cell(&theme, c.text, red, c.right, ui_widget_metric(&theme, THEME_METRIC_FONT_ID_STRONG), c.width);
    }));
    const UiTestText* rest = ui_test_find_text(texts, "rest");
    ASSERT_NE(nullptr, rest) << c.text;
    EXPECT_FLOAT_EQ(c.width, rest->box.x) << "the fixed width holds the next cell off";
    // An empty text has nothing to look up, so the neighbour's position is the whole check for
    // that case.
    if (!*c.text) continue;
    const UiTestText* t = ui_test_find_text(texts, c.text);
    ASSERT_NE(nullptr, t) << c.text;
    // The row starts at x 0 without padding, so a right-aligned text in a 120-wide cell must end
    // at 120.
    if (c.right) EXPECT_FLOAT_EQ(c.width, t->box.x + t->box.width) << c.text;
    else EXPECT_FLOAT_EQ(0, t->box.x) << c.text;
    if (c.header) {
      EXPECT_EQ(ui_widget_colour(&theme, THEME_COLOUR_TEXT_MUTED), t->colour);
      EXPECT_EQ(ui_widget_metric(&theme, THEME_METRIC_FONT_SIZE_XS), t->font_size);
      EXPECT_EQ(ui_widget_metric(&theme, THEME_METRIC_FONT_ID_MEDIUM), t->font_id);
    } else {
      EXPECT_EQ(red, t->colour);
      EXPECT_EQ(ui_widget_metric(&theme, THEME_METRIC_FONT_SIZE_S), t->font_size);
      EXPECT_EQ(ui_widget_metric(&theme, THEME_METRIC_FONT_ID_STRONG), t->font_id);
    }
  }
}

}  // namespace
