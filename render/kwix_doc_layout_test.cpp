/*
 * Checks which elements, texts and boxes the document layout declares, using a real layout-kit
 * context with a fixed text measure. Most tests build blocks by hand, let prepare() measure them
 * and set up one main pane, run a frame, and compare what collect() read back from the kit. The
 * border and long-word tests look at the render commands instead, and the border test starts from
 * an encoded document.
 */
#include "render/kwix_doc_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kwix/kwix_test_support.h"
#include "uikit/kit.h"

namespace {

KitDims measure8(KitStringSlice text, const KitTextConfig* config, void*) {
  return KitDims{8.0f * (float)text.length, (float)(config->line_height ? config->line_height : 16)};
}

// A current layout-kit context for one test, with a fixed 8-pixel-a-byte measure.
class DocLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    size_t size = kit_min_memory_size(8192, 4096);
    // The memory handed to the kit belongs to the fixture, so it lasts until after TearDown has
    // cleared the current context.
    block_.assign(size + 64, 0);
    ctx_ = kit_initialize(block_.data(), size, 8192, 4096, KitDims{800, 600}, nullptr, nullptr);
    ASSERT_NE(ctx_, nullptr);
    kit_set_current(ctx_);
    kit_set_measure_text(measure8, nullptr);
  }
  void TearDown() override { kit_set_current(nullptr); }

  // One frame of the engine's layout; records every element as "name" -> boxes.
  void frame(KwixLayoutEngine& e, KwixScrollState* scroll, float w, float h, float zoom) {
    kit_begin_layout();
    e.layout(scroll, w, h, zoom);
    kit_end_layout();
    collect();
  }
  void frame_error(KwixLayoutEngine& e) {
    kit_begin_layout();
    e.layout_error(800, 600);
    kit_end_layout();
    collect();
  }
  // A failing ASSERT_TRUE leaves only this helper; the calling test goes on with what was
  // collected so far. Boxes of the same name keep the kit's element order, so spacers can be
  // compared as a sequence.
  void collect() {
    elements_.clear();
    texts_.clear();
    for (int32_t i = 0; i < kit_element_count(); ++i) {
      KitElementInfo info;
      ASSERT_TRUE(kit_element_get(i, &info));
      if (info.is_text) {
        texts_.push_back(std::string(info.text.chars, (size_t)info.text.length));
      } else {
        std::string name(info.id.string_id.chars, (size_t)info.id.string_id.length);
        elements_[name].push_back(info.box);
      }
    }
  }
  // A name that was never declared gives an empty list, so a test can expect no spacers by
  // comparing with {}.
  std::vector<float> heights(const char* name) {
    std::vector<float> out;
    for (const KitBox& b : elements_[name]) out.push_back(b.height);
    return out;
  }

  std::vector<unsigned char> block_;
  KitContext* ctx_ = nullptr;
  std::map<std::string, std::vector<KitBox>> elements_;
  std::vector<std::string> texts_;
};

// An engine showing `blocks`, one main pane 500 high with padding 12 (viewport 476).
void prepare(KwixLayoutEngine& e, std::vector<std::unique_ptr<KwixBlock>> blocks, uint64_t overscan) {
  e.displayable = e.model_valid = 1;
  e.blocks = std::move(blocks);
  e.build_width = 724;
  // Fills the heights and the total that layout reads, so it has to follow the blocks and
  // build_width.
  e.measure_blocks();
  KwixPaneRect main;
  main.x = main.y = 18;
  main.width = 700;
  main.height = 500;
  main.padding = 12;
  main.name = "main";
  e.panes = {main};
  e.overscan = overscan;
  e.model_valid = 0;  // a hand-made list: nothing for update_panes to read
}

// A gap of 8 follows each block, so block k starts at 58k; the window numbers in the tests rest on
// that.
std::vector<std::unique_ptr<KwixBlock>> rules_of_50(size_t n) {
  std::vector<std::unique_ptr<KwixBlock>> out;
  for (size_t i = 0; i < n; ++i) {
    auto b = std::make_unique<KwixBlock>();
    b->kind = KWIX_BLOCK_RULE;
    b->extent = 42;  // estimate 50
    out.push_back(std::move(b));
  }
  return out;
}

// Each row has a single empty cell. The layout finds rows and cells by nesting alone, so their
// flow kind plays no part in it.
std::unique_ptr<KwixBlock> table_of(size_t rows) {
  auto t = std::make_unique<KwixBlock>();
  t->kind = KWIX_BLOCK_TABLE;
  for (size_t r = 0; r < rows; ++r) {
    auto row = std::make_unique<KwixBlock>();
    row->kind = KWIX_BLOCK_FLOW;
    auto cell = std::make_unique<KwixBlock>();
    cell->kind = KWIX_BLOCK_FLOW;
    row->children.push_back(std::move(cell));
    t->children.push_back(std::move(row));
  }
  return t;
}

}  // namespace

TEST_F(DocLayout, VirtualWindowAroundTheScrollPosition) {
  struct Case {
    uint64_t overscan;
    uint64_t first, end;
    std::vector<float> spacers;
  } cases[] = {
      {0, 17, 26, {986, 4292}},
      {5, 12, 31, {696, 4002}},
      {24, 0, 50, {2900}},
  };
  // At scroll 1000, blocks 17 to 25 touch the viewport. Overscan 0 leaves 17 * 58 = 986 above and
  // 74 * 58 = 4292 below; overscan 5 widens the range to blocks 12 to 30. With 24 the start
  // reaches block 0, so just the lower spacer remains, 50 * 58 = 2900.
  for (const Case& c : cases) {
    KwixLayoutEngine e;
    prepare(e, rules_of_50(100), c.overscan);
    KwixScrollState s;
    s.scroll_y = 1000;
    frame(e, &s, 800, 600, 1);
    EXPECT_EQ(e.window_first, c.first) << c.overscan;
    EXPECT_EQ(e.window_end, c.end) << c.overscan;
    EXPECT_EQ(e.laid_out_count, c.end - c.first);
    EXPECT_EQ(heights("spacer"), c.spacers) << c.overscan;
    EXPECT_EQ(elements_["rule"].size(), c.end - c.first);
    EXPECT_FLOAT_EQ(s.viewport_height, 476);
    EXPECT_FLOAT_EQ(s.content_height, 5800);
  }
}

TEST_F(DocLayout, ScrollIsClampedToTheContent) {
  KwixLayoutEngine e;
  prepare(e, rules_of_50(100), 24);
  KwixScrollState s;
  s.scroll_y = 99999;
  frame(e, &s, 800, 600, 1);
  // 5800 - 476 = 5324. The first block reaching that far is 91, and 24 blocks of overscan bring
  // the start to 67.
  EXPECT_FLOAT_EQ(s.scroll_y, 5324);
  EXPECT_EQ(e.window_first, 67u);
  EXPECT_EQ(e.window_end, 100u);
  s.scroll_y = -50;
  frame(e, &s, 800, 600, 1);
  EXPECT_FLOAT_EQ(s.scroll_y, 0);

  // Zoom 2 doubles the content column and the spacer heights.
  s.scroll_y = 1000;
  // Content width is (700 - 24) * 2. Blocks are now 116 apart, so the viewport takes in blocks 8
  // to 12 and overscan stretches the window to blocks 0 to 36, which leaves a single spacer for 63
  // blocks.
  frame(e, &s, 800, 600, 2);
  EXPECT_FLOAT_EQ(s.content_width, 1352);
  EXPECT_FLOAT_EQ(s.content_height, 11600);
  ASSERT_FALSE(elements_["spacer"].empty());
  EXPECT_FLOAT_EQ(elements_["spacer"].back().height, 2 * 58 * (float)(100 - e.window_end));
}

TEST_F(DocLayout, LargeTablesGetARowWindow) {
  struct Case {
    size_t rows;
    size_t drawn;
    std::vector<float> spacers;
  } cases[] = {{40, 40, {}}, {41, 21, {560}}};
  // 40 rows is the largest table drawn in full. With 41, the viewport holds 17 rows of 28, and 4
  // spare ones make 21; the other 20 become a spacer of 560.
  for (const Case& c : cases) {
    KwixLayoutEngine e;
    std::vector<std::unique_ptr<KwixBlock>> blocks;
    blocks.push_back(table_of(c.rows));
    prepare(e, std::move(blocks), 0);
    KwixScrollState s;
    frame(e, &s, 800, 600, 1);
    EXPECT_EQ(elements_["table-row"].size(), c.drawn) << c.rows;
    EXPECT_EQ(heights("spacer"), c.spacers) << c.rows;
  }
  // Requested rows 7 to 3: the whole table, no spacers.
  kit_begin_layout();
  uint32_t counter = 1;
  auto t = table_of(50);
  t->layout(&counter, 7, 3, true, 1);
  kit_end_layout();
  collect();
  EXPECT_EQ(elements_["table-row"].size(), 50u);
  EXPECT_TRUE(elements_["spacer"].empty());
}

TEST_F(DocLayout, ListMarkers) {
  auto list = std::make_unique<KwixBlock>();
  list->kind = KWIX_BLOCK_LIST;
  // The 0 stands for an unnumbered item, which takes its position, 2, rather than following on
  // from 7.
  for (int n : {7, 0, 12345}) {
    auto item = std::make_unique<KwixBlock>();
    item->kind = KWIX_BLOCK_FLOW;
    item->item_number = n;
    list->children.push_back(std::move(item));
  }
  KwixLayoutEngine e;
  std::vector<std::unique_ptr<KwixBlock>> blocks;
  blocks.push_back(std::move(list));
  prepare(e, std::move(blocks), 24);
  KwixScrollState s;
  frame(e, &s, 800, 600, 1);
  EXPECT_EQ(texts_, (std::vector<std::string>{"7.", "2.", "12345."}));
  EXPECT_EQ(elements_["list-item"].size(), 3u);
}

TEST_F(DocLayout, ZoomedSizesAreRoundedWholes) {
  EXPECT_EQ(kwix_layout_round(0.8f), 1);
  EXPECT_EQ(kwix_layout_round(1.6f), 2);
  EXPECT_EQ(kwix_layout_round(2.2f), 2);
  EXPECT_EQ(kwix_layout_round(1e9f), 65535);

  KwixLayoutEngine e;
  std::vector<std::unique_ptr<KwixBlock>> blocks;
  auto img = std::make_unique<KwixBlock>();
  img->kind = KWIX_BLOCK_IMAGE;
  img->text = "image resource 3 (placeholder)";
  blocks.push_back(std::move(img));
  prepare(e, std::move(blocks), 24);
  KwixScrollState s;
  frame(e, &s, 800, 600, 2);
  ASSERT_EQ(elements_["image"].size(), 1u);
  EXPECT_FLOAT_EQ(elements_["image"][0].height, 216);
}

TEST_F(DocLayout, UndecodableDocumentShowsTheErrorLayout) {
  KwixLayoutEngine e;
  e.error_text = "kwix_decode failed: truncated at offset 12";
  e.error_status = 1;
  e.error_offset = 12;
  KwixScrollState s;
  // A fresh engine is not displayable, so layout() takes the error path. The box at x 24 shows
  // that the zoom of 3 is not applied there: that is the root's plain padding.
  frame(e, &s, 800, 600, 3);
  ASSERT_EQ(texts_.size(), 3u);
  EXPECT_EQ(texts_[0], "KWIX decode error");
  EXPECT_EQ(texts_[1], e.error_text);
  EXPECT_EQ(texts_[2], "status=truncated offset=12");
  ASSERT_EQ(elements_["errbox"].size(), 1u);
  EXPECT_FLOAT_EQ(elements_["errbox"][0].x, 24);
}

TEST_F(DocLayout, PaneBordersGoWithAPageBackground) {
  struct Case {
    kwix_test::Bytes background;
    int borders;
  } cases[] = {{{}, 1}, {kwix_test::bytes({14, 0, 0, 0, 0, 0}), 0}};
  for (const Case& c : cases) {
    kwix_test::V1 v;
    kwix_test::Styles st;
    st.page_background = c.background;
    st.table(5, kwix_test::header(1, 0), kwix_test::text_record());
    v.styles = st.build();
    v.text = kwix_test::bytes({0x02, 'h', 'i', 0x03});
    kwix_test::Bytes doc = v.build();
    KwixLayoutEngine e;
    ASSERT_TRUE(e.load(doc.data(), doc.size()));
    e.build_blocks(800);
    e.update_panes(800, 600);
    KwixScrollState s;
    kit_begin_layout();
    e.layout(&s, 800, 600, 1);
    KitRenderCommandArray cmds = kit_end_layout();
    int borders = 0;
    // The text has no table or image, so the only border that can appear is a pane's.
    for (int32_t i = 0; i < cmds.length; ++i) borders += cmds.items[i].type == KIT_RENDER_BORDER;
    EXPECT_EQ(borders, c.borders);
  }
}

namespace {

// A word of 16,383 letters in the main pane (700 wide, padding 12): it
// breaks into lines that each end inside the pane instead of one line
// running past its right edge.
TEST_F(DocLayout, AWordLongerThanThePaneBreaksInsideIt) {
  KwixLayoutEngine e;
  std::vector<std::unique_ptr<KwixBlock>> blocks;
  auto text = std::make_unique<KwixBlock>();
  text->text = std::string(16383, 'w');
  blocks.push_back(std::move(text));
  prepare(e, std::move(blocks), 0);
  KwixScrollState scroll{};
  kit_begin_layout();
  e.layout(&scroll, 800, 600, 1.0f);
  const KitRenderCommandArray commands = kit_end_layout();
  // Pane x plus width, less the right padding: 706.
  constexpr float kPaneRight = 18.0f + 700.0f - 12.0f;
  int lines = 0, short_lines = 0;
  for (int32_t i = 0; i < commands.length; ++i) {
    const KitRenderCommand& k = commands.items[i];
    if (k.type != KIT_RENDER_TEXT) continue;
    EXPECT_LE(k.box.x + k.box.width, kPaneRight + 0.5f) << "a line past the pane's right edge";
    EXPECT_LE(k.text.text.length, 85);
    // The inner width of 676 holds 84 letters of 8 pixels, so 16383 letters make 195 full lines
    // and a last one of 3: at most one short line.
    if (k.text.text.length < 70) short_lines++;
    lines++;
  }
  EXPECT_GE(lines, 10);
  EXPECT_LE(short_lines, 1) << "lines broken short before the word's end";
}

}  // namespace
