/*
 * Checks rectangles, names and padding, mostly at 800 x 600, where the 18-pixel margins leave 764
 * x 564. The first test passes no model so that the layout table decides, the second loads built
 * documents so that their models decide, and the last builds a two-node model by hand to walk the
 * padding scale.
 */
#include "render/kwix_doc_panes.h"

#include <gtest/gtest.h>

#include "kwix/kwix_test_support.h"

namespace {

// Builds a small document in which only the layout id varies between calls.
kwix_test::Bytes doc_with_layout(uint16_t layout_id) {
  kwix_test::V1 v;
  kwix_test::Styles st;
  st.layout_id = layout_id;
  st.table(5, kwix_test::header(1, 0), kwix_test::text_record());
  v.styles = st.build();
  v.text = kwix_test::bytes({0x02, 'x', 0x03});
  return v.build();
}

void expect_rect(const KwixPaneRect& p, const char* name, float x, float y, float w, float h, uint16_t padding) {
  EXPECT_EQ(p.name, name);
  EXPECT_FLOAT_EQ(p.x, x);
  EXPECT_FLOAT_EQ(p.y, y);
  EXPECT_FLOAT_EQ(p.width, w);
  EXPECT_FLOAT_EQ(p.height, h);
  EXPECT_EQ(p.padding, padding);
}

}  // namespace

TEST(KwixDocPanes, TableLayoutsWithoutModel) {
  std::string name = "before";
  auto single = kwix_layout_panes(nullptr, 0x000, &name, 800, 600);
  ASSERT_EQ(single.size(), 1u);
  // One cell fills the inner area less its spacing: 764 - 10 and 564 - 10.
  expect_rect(single[0], "main", 18, 18, 754, 554, 12);
  EXPECT_EQ(single[0].kind, 2);
  EXPECT_EQ(name, "legacy-00");

  // The preset name must survive, since neither source has panes for this id.
  name = "kept";
  auto outside = kwix_layout_panes(nullptr, 0x400, &name, 800, 600);
  ASSERT_EQ(outside.size(), 1u);
  expect_rect(outside[0], "main", 24, 24, 752, 552, 12);
  EXPECT_EQ(name, "kept");

  // timeline-single: header 10 %, main, footer 8 %.
  auto hf = kwix_layout_panes(nullptr, 0x11E, &name, 800, 600);
  ASSERT_EQ(hf.size(), 3u);
  expect_rect(hf[0], "header", 18, 18, 764, 60, 12);
  // The top is 18 + 60 + 10 = 88, and the height left is 564 - 60 - 10 - 48 - 10 = 436.
  expect_rect(hf[1], "main", 18, 88, 764 - 10, 436 - 10, 12);
  expect_rect(hf[2], "footer", 18, 18 + 564 - 48, 764, 48, 12);

  // split-screen-2: two cells share a 764-wide main area.
  auto split = kwix_layout_panes(nullptr, 0x109, &name, 800, 600);
  ASSERT_EQ(split.size(), 3u);
  EXPECT_FLOAT_EQ(split[2].x - split[1].x, 382);
  EXPECT_FLOAT_EQ(split[1].width, 372);
  // Inside the margins 200 pixels remain, so a cell would get 100 - 10 = 90; the minimum lifts it
  // to 120.
  auto narrow = kwix_layout_panes(nullptr, 0x109, &name, 236, 600);
  EXPECT_FLOAT_EQ(narrow[1].width, 120);

  // auth-card: the overlay keeps 50-pixel margins whatever its shares say.
  auto card = kwix_layout_panes(nullptr, 0x12A, &name, 800, 600);
  ASSERT_EQ(card.size(), 2u);
  expect_rect(card[1], "overlay", 50, 50, 764 - 64, 564 - 64, 16);
}

TEST(KwixDocPanes, ModelPanesWinOverTheTable) {
  // A LayoutID outside the table: the model's one default main pane, named "unknown".
  auto bytes = doc_with_layout(0x400);
  KwixLayoutEngine e;
  ASSERT_TRUE(e.load(bytes.data(), bytes.size()));
  e.update_panes(800, 600);
  ASSERT_EQ(e.panes.size(), 1u);
  expect_rect(e.panes[0], "main", 18, 18, 754, 554, 10);
  EXPECT_EQ(e.layout_name, "unknown");

  auto wizard = doc_with_layout(0x12C);
  ASSERT_TRUE(e.load(wizard.data(), wizard.size()));
  std::string name;
  // The id argument names a different table layout, so the result shows that the model's own id is
  // used.
  auto panes = kwix_layout_panes(&e.model, 0x000, &name, 800, 600);
  EXPECT_EQ(name, "wizard-steps");
  EXPECT_EQ(panes.size(), 3u);
}

TEST(KwixDocPanes, PaddingLevels) {
  struct Case {
    uint8_t level;
    // Levels 0 and 1 both give 10, and 8 and 9 sit on either side of the cap.
    uint16_t padding;
  } cases[] = {{0, 10}, {1, 10}, {2, 12}, {8, 24}, {9, 24}, {255, 24}};
  for (const Case& c : cases) {
    std::vector<KwixNode> nodes(2);
    nodes[0].kind = KWIX_NODE_DOCUMENT;
    nodes[0].first_child = 1;
    nodes[0].next_sibling = -1;
    nodes[1].kind = KWIX_NODE_PANE;
    // Absent links must be -1, because 0 would point at the document node.
    nodes[1].first_child = nodes[1].next_sibling = -1;
    nodes[1].pane.role = 7;  // unknown roles are main cells
    nodes[1].pane.extra[3] = c.level;
    KwixDisplay d{};
    d.nodes = nodes.data();
    d.count = 2;
    std::string name;
    auto p = kwix_layout_panes(&d, 0x400, &name, 800, 600);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].padding, c.padding) << (int)c.level;
    EXPECT_EQ(p[0].kind, 2);
  }
}
