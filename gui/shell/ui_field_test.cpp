/*
 * Checks how text fields split into lines, how a point maps to a caret and how carets move between
 * lines. Each test lays a text out into a numbered slot of its own context with ui_field_layout
 * and then reads or queries that slot, so the layout has to come first. Slots without a layout
 * serve as failing input.
 */
#include "gui/shell/ui_field.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gui/shell/ui_context_test_support.h"

namespace {

struct LineCase {
  const char* what;
  const char* text;
  int32_t multiline;
  float wrap_width;  // 8 px a byte
  std::vector<std::pair<int32_t, int32_t>> lines;  // start, length
};

// A line's length counts the line feed or blank that ends it. "ab cd" at 32 px has room for four
// bytes, so the d overflows and the break goes back to after the blank: three bytes, then two.
TEST(UiField, LayoutBreaksAtLineFeedsAndWrapsAtBlanks) {
  const LineCase cases[] = {
      {"line feed at the end", "abc\n", 1, 400, {{0, 4}, {4, 0}}},
      {"empty multi-line", "", 1, 400, {{0, 0}}},
      {"single-line keeps one line", "ab\ncd", 0, 8, {{0, 5}}},
      {"wrap after the blank", "ab cd", 1, 32, {{0, 3}, {3, 2}}},
      {"long word before the overflowing character", "abcdef", 1, 24, {{0, 3}, {3, 3}}},
  };
  UiContextHarness h;
  for (const LineCase& c : cases) {
    ui_field_layout(h.ctx(), 3, c.text, static_cast<int32_t>(strlen(c.text)), c.multiline, 0, c.wrap_width, 12);
    const UiFieldSlot& s = h.ctx()->field_slots[3];
    ASSERT_EQ(static_cast<int32_t>(c.lines.size()), s.line_count) << c.what;
    for (size_t i = 0; i < c.lines.size(); i++) {
      EXPECT_EQ(c.lines[i].first, s.lines[i].start) << c.what << " line " << i;
      EXPECT_EQ(c.lines[i].second, s.lines[i].length) << c.what << " line " << i;
    }
    EXPECT_EQ(16, s.line_height) << c.what;
  }
}

TEST(UiField, HitTestFindsTheNearestCaret) {
  UiContextHarness h;
  UiContext* ctx = h.ctx();
  const char* text = "ab cd";  // wraps to "ab " and "cd" at 32 px
  ui_field_layout(ctx, 3, text, 5, 1, 0, 32, 12);
  struct Case {
    float x, y;
    int32_t caret;
  };
  // Lines are 16 px high, so y 20 is the second line, and y 500 falls back to the last. At 8 px a
  // byte x 3 is nearest to caret 0 and x 5 to caret 1. On the first line x 100 stops at 2, before
  // the blank, because caret 3 already belongs to the second line.
  for (const Case c : {Case{-5, 2, 0}, Case{3, 2, 0}, Case{5, 2, 1}, Case{100, 2, 2}, Case{100, 20, 5},
                       Case{9, 20, 4}, Case{9, 500, 4}}) {
    int32_t caret = -1;
    ASSERT_EQ(1, ui_field_hit_test(ctx, 3, &caret, c.x, c.y)) << c.x << "," << c.y;
    EXPECT_EQ(c.caret, caret) << c.x << "," << c.y;
  }
  int32_t caret = 0;
  EXPECT_EQ(0, ui_field_hit_test(ctx, 3, nullptr, 0, 0));
  EXPECT_EQ(0, ui_field_hit_test(ctx, 36, &caret, 0, 0));
  EXPECT_EQ(0, ui_field_hit_test(ctx, 4, &caret, 0, 0));  // not laid out
  EXPECT_FLOAT_EQ(16, ui_field_line_width(ctx, 3, 0, 2));
  EXPECT_FLOAT_EQ(0, ui_field_line_width(ctx, 3, 1, 3));
}

}  // namespace

namespace {

struct Layout {
  const char* text;
  float wrap_width;
};

TEST(UiField, CaretLineTakesLineEndsToTheNextLine) {
  struct Case {
    Layout layout;
    int32_t caret, line;
  };
  const Case cases[] = {
      {{"abc\n", 400}, 3, 0}, {{"abc\n", 400}, 4, 1}, {{"ab cd", 32}, 2, 0},
      {{"ab cd", 32}, 3, 1},  {{"ab cd", 32}, 5, 1},  {{"ab cd", 32}, 99, 1},
  };
  UiContextHarness h;
  for (const Case& c : cases) {
    ui_field_layout(h.ctx(), 3, c.layout.text, static_cast<int32_t>(strlen(c.layout.text)), 1, 0,
                    c.layout.wrap_width, 12);
    EXPECT_EQ(c.line, ui_field_caret_line(h.ctx(), 3, c.caret)) << c.layout.text << " at " << c.caret;
  }
}

TEST(UiField, CaretMovesByWholeLinesAtTheSameX) {
  // "ab cd\nxyz" at 32 px wraps to "ab ", "cd\n" and "xyz" (8 px a byte).
  struct Case {
    const char* what;
    Layout layout;
    int32_t caret, direction, expected;
  };
  // The wrapped lines start at bytes 0, 3 and 6. Caret 8 is 16 px into "xyz", which in "cd\n" is 3
  // + 2 = 5. With no line to move to, up goes to the start of the text and down to its end.
  const Case cases[] = {
      {"up on the first line", {"ab cd\nxyz", 32}, 1, -1, 0},
      {"down on the last line", {"ab cd\nxyz", 32}, 7, 1, 9},
      {"down keeps x", {"ab cd\nxyz", 32}, 1, 1, 4},
      {"up lands before the line feed", {"ab cd\nxyz", 32}, 8, -1, 5},
      {"up from a line start", {"ab cd\nxyz", 32}, 3, -1, 0},
      {"up from the empty last line", {"abc\n", 400}, 4, -1, 0},
      {"down from the empty last line", {"abc\n", 400}, 4, 1, 4},
  };
  UiContextHarness h;
  for (const Case& c : cases) {
    ui_field_layout(h.ctx(), 13, c.layout.text, static_cast<int32_t>(strlen(c.layout.text)), 1, 0,
                    c.layout.wrap_width, 12);
    int32_t caret = -1;
    ASSERT_EQ(1, ui_field_caret_vertical(h.ctx(), 13, c.caret, c.direction, &caret)) << c.what;
    EXPECT_EQ(c.expected, caret) << c.what;
  }
  int32_t caret = 0;
  EXPECT_EQ(0, ui_field_caret_vertical(h.ctx(), 13, 0, 1, nullptr));
  EXPECT_EQ(0, ui_field_caret_vertical(h.ctx(), 0, 0, 1, &caret));
  EXPECT_EQ(0, ui_field_caret_vertical(h.ctx(), 14, 0, 1, &caret));  // not laid out
}

}  // namespace
