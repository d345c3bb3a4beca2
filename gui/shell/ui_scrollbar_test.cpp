#include "gui/shell/ui_scrollbar.h"

#include <gtest/gtest.h>

#include <memory>

#include "gui/shell/ui_context_test_support.h"
#include "gui/shell/ui_frame.h"
#include "gui/view_model.h"

namespace {

// A kit-scrolled container `id` of height `view` holding content of height
// `content`, followed by its scrollbar.
void declare_container(const char* id, float view, float content) {
  kit_open(kit_id("holder"));
  KitElementDecl holder{};
  holder.layout.sizing = KitSizing{kit_fixed(300), kit_fixed(600)};
  holder.layout.padding = KitPadding{20, 20, 30, 30};
  kit_configure(&holder);
  ui_test_scroll_clip_open(kit_id(id), 200, view, KIT_TOP_TO_BOTTOM);
  ui_test_box(kit_id("content"), 200, content, 0);
  kit_close();
  ui_scrollbar(nullptr, id);
  kit_close();
}

// The rectangle command of height `h` inside the bar's box, or null.
const KitRenderCommand* rect_of_height(KitRenderCommandArray cmds, const KitBox& bar, float h) {
  for (int32_t i = 0; i < cmds.length; i++) {
    const KitRenderCommand& c = cmds.items[i];
    if (c.type == KIT_RENDER_RECTANGLE && c.box.height == h && c.box.x >= bar.x && c.box.width <= bar.width) return &c;
  }
  return nullptr;
}

TEST(UiScrollbar, ShownOnlyForARealOverflow) {
  struct Case {
    float view, content;
    int32_t shown;
  } cases[] = {
      {100, 101, 0},    // content is the view plus 1
      {39, 500, 0},     // too low a view
      {100, 100, 0},    // no overflow
      {40, 500, 1},     // the lowest view that gets a bar
      {200, 800, 1},    // a real overflow
      {100, 101.5, 1},  // more than 1 over
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "view " << c.view << " content " << c.content);
    UiContextHarness h(800, 700);
    // The bar reads the container's last layout, so the second frame has it.
    h.frame([&] { declare_container("list_clip", c.view, c.content); });
    const KitRenderCommandArray cmds = h.frame([&] { declare_container("list_clip", c.view, c.content); });
    KitBox box{};
    float thumb = -1;
    EXPECT_EQ(c.shown, ui_scrollbar_geometry(h.ctx(), "list_clip", &box, &thumb));
    EXPECT_EQ(c.shown, ui_element_rect(h.ctx(), "scrollbar", static_cast<int32_t>(kit_id("list_clip").id), nullptr,
                                       nullptr, nullptr, nullptr));
    if (!c.shown) continue;
    const float track = c.view - 8;
    const float expected_thumb = std::max(28.0f, c.view * track / c.content);
    EXPECT_FLOAT_EQ(expected_thumb, thumb);
    EXPECT_FLOAT_EQ(10, box.width);
    EXPECT_FLOAT_EQ(track, box.height);
    // Top-right corner on the container's, moved 3 left and 4 down.
    EXPECT_FLOAT_EQ(20 + 200 - 3 - 10, box.x);
    EXPECT_FLOAT_EQ(30 + 4, box.y);
    const KitRenderCommand* drawn = rect_of_height(cmds, box, expected_thumb);
    ASSERT_NE(nullptr, drawn);
    EXPECT_FLOAT_EQ(box.y, drawn->box.y);  // not scrolled: the thumb is at the top
  }
}

TEST(UiScrollbar, ThumbFollowsTheScrollPositionAsDrawn) {
  UiContextHarness h(800, 700);
  h.frame([] { declare_container("wallet_body", 200, 800); });
  ASSERT_EQ(1, ui_scroll_set_fraction(h.ctx(), "wallet_body", 1));
  const KitRenderCommandArray cmds = h.frame([] { declare_container("wallet_body", 200, 800); });
  KitBox box{};
  float thumb = 0;
  ASSERT_EQ(1, ui_scrollbar_geometry(h.ctx(), "wallet_body", &box, &thumb));
  const KitRenderCommand* drawn = rect_of_height(cmds, box, thumb);
  ASSERT_NE(nullptr, drawn);
  // Scrolled to the end: the thumb sits at the bottom of the track.
  EXPECT_FLOAT_EQ(box.y + box.height - thumb, drawn->box.y);
}

TEST(UiScrollbar, GeometryAnswersZeroForMissingPieces) {
  UiContextHarness h(800, 700);
  h.frame([] { declare_container("nav", 200, 800); });
  h.frame([] { declare_container("nav", 200, 800); });
  KitBox box{};
  EXPECT_EQ(1, ui_scrollbar_geometry(h.ctx(), "nav", &box, nullptr));
  EXPECT_EQ(0, ui_scrollbar_geometry(h.ctx(), "nav", nullptr, nullptr));
  EXPECT_EQ(0, ui_scrollbar_geometry(h.ctx(), "tx_list", &box, nullptr));
  EXPECT_EQ(0, ui_scrollbar_geometry(h.ctx(), nullptr, &box, nullptr));
  EXPECT_EQ(0, ui_scrollbar_geometry(nullptr, "nav", &box, nullptr));
  // The container overflows but this frame drew no bar for it.
  h.frame([] {
    ui_test_scroll_clip_open(kit_id("nav"), 200, 200);
    ui_test_box(kit_id("content"), 200, 800, 0);
    kit_close();
  });
  EXPECT_EQ(0, ui_scrollbar_geometry(h.ctx(), "nav", &box, nullptr));
}

TEST(UiScrollbar, ReadingBarFromTheViewModel) {
  auto view = std::make_unique<ViewModel>();
  view->reading_view_height = 200;
  view->reading_content_height = 1000;
  view->reading_scroll = 400;
  UiContextHarness h(800, 700);
  const auto declare = [&] {
    ui_test_box(kit_id("kwix_pane"), 300, 200, 0);
    ui_reading_scrollbar(view.get(), nullptr);
  };
  const KitRenderCommandArray cmds = h.frame(declare);
  KitBox box{};
  float thumb = 0, top = 0;
  ASSERT_EQ(1, ui_reading_scrollbar_geometry(h.ctx(), view.get(), &box, &thumb, &top));
  const float track = 192, expected_thumb = 200 * track / 1000, travel = track - expected_thumb;
  EXPECT_FLOAT_EQ(track, box.height);
  EXPECT_FLOAT_EQ(300 - 3 - 10, box.x);
  EXPECT_FLOAT_EQ(expected_thumb, thumb);
  EXPECT_FLOAT_EQ(box.y + 400 * travel / 800, top);
  const KitRenderCommand* drawn = rect_of_height(cmds, box, thumb);
  ASSERT_NE(nullptr, drawn);
  EXPECT_FLOAT_EQ(top, drawn->box.y);

  // A document that fits draws no bar and answers 0.
  view->reading_content_height = 201;
  h.frame(declare);
  EXPECT_EQ(0, ui_reading_scrollbar_geometry(h.ctx(), view.get(), &box, &thumb, &top));
  EXPECT_EQ(0, ui_element_rect(h.ctx(), "reading_scrollbar", -1, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, ui_reading_scrollbar_geometry(h.ctx(), nullptr, &box, nullptr, nullptr));
}

}  // namespace
