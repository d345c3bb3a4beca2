/*
 * Tests loading, page colours, paragraph merging, style packing, height estimates, the choice of
 * pane and the text pool. Some tests encode whole documents and run them through the decoder;
 * others build a small node tree by hand in Model and call the block functions directly. There
 * merge_children makes the blocks and kinds flattens them into one string, so a single comparison
 * covers order, text and spacers. A display from Model points into its vectors, so get has to be
 * called again after adding nodes, and the Model must outlive its use.
 */
#include "render/kwix_doc_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kwix/kwix_test_support.h"

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

namespace {

// A hand-made display model: the root holds the nodes added with `add`.
struct Model {
  std::vector<KwixNode> nodes;
  std::vector<std::string> texts;
  KwixDisplay display{};
  Model() {
    // Nodes point at the characters of these strings, and short strings usually keep them inside
    // the object. Growing the vector would move them, so a test may add at most 64 nodes.
    texts.reserve(64);
    nodes.push_back(node(KWIX_NODE_DOCUMENT));
  }
  static KwixNode node(int32_t kind) {
    KwixNode n{};
    n.kind = kind;
    // Zero would be a valid link to the root, so unset links must be -1 for a walk to end.
    n.parent = n.first_child = n.next_sibling = -1;
    n.style.size = 16;
    return n;
  }
  // Appends the node as the parent's last child and returns its index. An index stays valid when
  // the vector grows, which a pointer would not.
  int32_t add(int32_t parent, int32_t kind, const std::string& text = "", uint8_t size = 16) {
    KwixNode n = node(kind);
    n.parent = parent;
    n.style.size = size;
    texts.push_back(text);
    n.text.data = (const uint8_t*)texts.back().data();
    n.text.length = text.size();
    int32_t index = (int32_t)nodes.size();
    nodes.push_back(n);
    if (nodes[parent].first_child < 0) {
      nodes[parent].first_child = index;
    } else {
      int32_t c = nodes[parent].first_child;
      while (nodes[c].next_sibling >= 0) c = nodes[c].next_sibling;
      nodes[c].next_sibling = index;
    }
    return index;
  }
  const KwixDisplay* get() {
    // Refreshed on each call because add may have moved the array and changed its size.
    display.nodes = nodes.data();
    display.count = (uint32_t)nodes.size();
    display.root = 0;
    return &display;
  }
};

std::vector<std::unique_ptr<KwixBlock>> merge_children(Model& m, int32_t parent) {
  KwixBlock flow;
  // A null engine will do, since building blocks only passes it along.
  kwix_block_add_children(m.get(), parent, &flow, nullptr);
  return std::move(flow.children);
}

std::string kinds(const std::vector<std::unique_ptr<KwixBlock>>& blocks) {
  std::string s;
  for (const auto& b : blocks) {
    if (!s.empty()) s += ",";
    s += b->kind == KWIX_BLOCK_SPACER ? std::string("spacer") : "'" + b->text + "'";
  }
  return s;
}

// Meta with two pairs (8 bytes), then a section whose length runs past the end.
Bytes bad_length_at_9() {
  Bytes b = kwix_test::meta({{30, {1}}, {2, bytes("s")}});
  // This byte sits at offset 8 and the length 1000 at offset 9, the offset the load test expects
  // in the error. Only one byte follows the length.
  b.push_back(0x1C);
  kwix_test::put_u32(b, 1000);
  b.push_back(1);
  return b;
}

Bytes styled(const Bytes& page_background, const Bytes& text_section) {
  kwix_test::V1 v;
  kwix_test::Styles st;
  st.page_background = page_background;
  st.table(5, header(1, 0), kwix_test::text_record());
  v.styles = st.build();
  v.text = text_section;
  return v.build();
}

}  // namespace

// One engine goes through all three loads, so the test also shows that each load clears what the
// last one left behind.
TEST(KwixDocModel, LoadFailuresNameStatusAndOffset) {
  KwixLayoutEngine e;
  EXPECT_FALSE(e.load(nullptr, 0));
  EXPECT_EQ(e.error_text, "empty document bytes");
  EXPECT_STREQ(kwix_last_error(), "empty document bytes");

  Bytes bad = bad_length_at_9();
  EXPECT_FALSE(e.load(bad.data(), bad.size()));
  EXPECT_EQ(e.error_status, 3);
  EXPECT_EQ(e.error_offset, 9u);
  EXPECT_EQ(e.error_text, "kwix_decode failed: bad_length (styles section) at offset 9");
  EXPECT_EQ(std::string(kwix_last_error()), e.error_text);
  // Building after a failed load is allowed and gives an empty list of height 0.
  e.build_blocks(800);
  EXPECT_TRUE(e.blocks.empty());
  EXPECT_EQ(e.total_height, 0);

  // A successful load empties the shared error text.
  Bytes good = styled({}, bytes({0x02, 'h', 'i', 0x03}));
  EXPECT_TRUE(e.load(good.data(), good.size()));
  EXPECT_STREQ(kwix_last_error(), "");
  e.build_blocks(800);
  ASSERT_EQ(e.blocks.size(), 1u);
  EXPECT_EQ(e.blocks[0]->text, "hi");
}

// The value 14 lies in the range that keeps the default, and an empty background does the same; in
// both cases own_page_colour stays 0. 0xFFFF checks that full channels reach 255.
TEST(KwixDocModel, PageColourFromStyles) {
  struct Case {
    Bytes background;
    float r, g, b;
    int own;
  } cases[] = {
      {bytes({0x10, 0x84, 0, 0, 0, 0}), 131, 129, 131, 1},
      {bytes({14, 0, 0, 0, 0, 0}), 246, 247, 249, 0},
      {bytes({0xFF, 0xFF, 0, 0, 0, 0}), 255, 255, 255, 1},
      {{}, 246, 247, 249, 0},
  };
  for (const Case& c : cases) {
    Bytes doc = styled(c.background, bytes({0x02, 'x', 0x03}));
    KwixLayoutEngine e;
    ASSERT_TRUE(e.load(doc.data(), doc.size()));
    EXPECT_EQ(e.page_colour[0], c.r);
    EXPECT_EQ(e.page_colour[1], c.g);
    EXPECT_EQ(e.page_colour[2], c.b);
    EXPECT_EQ(e.page_colour[3], 255);
    EXPECT_EQ(e.own_page_colour, c.own);
  }
}

TEST(KwixDocModel, LoneInlineNodeKeepsBlankLines) {
  Model m;
  int32_t flow = m.add(0, KWIX_NODE_BLOCK);
  m.add(flow, KWIX_NODE_TEXT, "a\n\nb");
  EXPECT_EQ(kinds(merge_children(m, flow)), "'a\n\nb'");

  // With a second inline node the text is merged as "a\n\nbc" and split, where the lone node above
  // kept its blank line.
  m.add(flow, KWIX_NODE_TEXT, "c");
  EXPECT_EQ(kinds(merge_children(m, flow)), "'a',spacer,'bc'");
}

// Separators at the start make no spacer, four newlines make just one, empty texts make no block,
// and CR LF counts as a separator once both characters are newlines.
TEST(KwixDocModel, MergedParagraphSeparators) {
  struct Case {
    std::vector<std::string> texts;
    std::string want;
  } cases[] = {
      {{"\n\nx", "y"}, "'xy'"},
      {{"one\n\n\n\ntwo", ""}, "'one',spacer,'two'"},
      {{"", ""}, ""},
      {{"x\r\ny", "z"}, "'x',spacer,'yz'"},
  };
  for (const Case& c : cases) {
    Model m;
    for (const std::string& t : c.texts) m.add(0, KWIX_NODE_TEXT, t);
    EXPECT_EQ(kinds(merge_children(m, 0)), c.want) << c.texts[0];
  }
  Model m;
  m.add(0, KWIX_NODE_TEXT, "alone");
  m.add(0, KWIX_NODE_PARA_BREAK);
  // The merged text is "alone\n\n": nothing follows the separator, so no spacer is added.
  EXPECT_EQ(kinds(merge_children(m, 0)), "'alone'");
}

TEST(KwixDocModel, LinkThenLargerTextMakesRuns) {
  Model m;
  m.add(0, KWIX_NODE_LINK, "link", 14);
  m.add(0, KWIX_NODE_TEXT, " big", 30);
  auto blocks = merge_children(m, 0);
  ASSERT_EQ(blocks.size(), 1u);
  const KwixBlock& b = *blocks[0];
  EXPECT_EQ(b.text, "link big");
  // The larger text sets the size, while the colour comes from the link because it is the first
  // part. The runs keep both sizes, and the second starts at byte 4, after "link".
  EXPECT_EQ(b.font_size, 30);
  EXPECT_EQ(b.effect_ref_size, 30);
  EXPECT_EQ(b.colour[0], 22);
  EXPECT_EQ(b.colour[1], 101);
  EXPECT_EQ(b.colour[2], 216);
  ASSERT_EQ(b.runs.size(), 2u);
  EXPECT_EQ(b.runs[0].start, 0u);
  EXPECT_EQ(b.runs[0].font_size, 14);
  EXPECT_EQ(b.runs[1].start, 4u);
  EXPECT_EQ(b.runs[1].font_size, 30);
  EXPECT_EQ(b.runs[1].effect_ref_size, 30);
}

TEST(KwixDocModel, StyleEffectAndSanitising) {
  Model m;
  // The explicit length keeps the NUL and the "d" after it; without it the string would end at
  // "c".
  int32_t t = m.add(0, KWIX_NODE_TEXT, std::string("a\tb\rc\0d", 7));
  m.nodes[t].style.flags = 3;
  m.nodes[t].style.font_id = 7;
  m.nodes[t].style.nibble_low = 2;    // glow
  m.nodes[t].style.nibble_high = 9;   // intensity
  m.nodes[t].style.value16 = 0xF800;  // red
  m.nodes[t].style.signed_a = -3;
  m.nodes[t].style.signed_b = 4;
  m.nodes[t].style.unsigned_c = 5;
  m.nodes[t].style.size = 0;
  auto b = kwix_block_from_node(m.get(), t, nullptr);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->text, "a    b\nc\\0d");
  EXPECT_EQ(b->font_size, 16);
  // Read from the low byte up: 02 and 09, the colour F800 as 00 F8, then -3 as FD, 04, 05 and a
  // zero byte.
  EXPECT_EQ(b->effect.bits, 0x0005'04FD'F800'0902ull);
  EXPECT_FALSE(kwix_block_from_node(m.get(), 999, nullptr));
  EXPECT_FALSE(kwix_block_from_node(m.get(), 0, nullptr));  // the document node
}

TEST(KwixDocModel, HeightEstimates) {
  auto text = [](size_t n, const std::string& s = "") {
    KwixBlock b;
    b.text = s.empty() ? std::string(n, 'x') : s;
    return b;
  };
  EXPECT_EQ(text(5).estimate_height(800), 26);
  EXPECT_EQ(text(94).estimate_height(800), 26);
  EXPECT_EQ(text(95).estimate_height(800), 48);
  EXPECT_EQ(text(0, "x\n").estimate_height(800), 48);
  // Width 0 would give -6 bytes to a line, which is raised to the minimum of 8, so 8 bytes fit on
  // one line and 9 need two.
  EXPECT_EQ(text(8).estimate_height(0), 26);
  EXPECT_EQ(text(9).estimate_height(0), 48);
  KwixBlock table, list, image, rule;
  table.kind = KWIX_BLOCK_TABLE;
  list.kind = KWIX_BLOCK_LIST;
  image.kind = KWIX_BLOCK_IMAGE;
  rule.kind = KWIX_BLOCK_RULE;
  EXPECT_EQ(table.estimate_height(800), 4);
  EXPECT_EQ(list.estimate_height(800), 20);
  EXPECT_EQ(image.estimate_height(800), 120);
  EXPECT_EQ(rule.estimate_height(800), 10);
}

TEST(KwixDocModel, BodyComesFromMainPaneThenRoot) {
  Model m;
  int32_t side = m.add(0, KWIX_NODE_PANE);
  m.nodes[side].pane.role = KWIX_PANE_LEFT_BAR;
  m.add(side, KWIX_NODE_TEXT, "side");
  int32_t main = m.add(0, KWIX_NODE_PANE);
  m.nodes[main].pane.role = KWIX_PANE_MAIN;
  m.add(main, KWIX_NODE_TEXT, "body");
  KwixLayoutEngine e;
  // Copies only the struct, so the engine reads the nodes held by m. The flags and primary_pane
  // are set by hand because no load runs here.
  e.model = *m.get();
  e.model_valid = e.displayable = 1;
  e.primary_pane = main;
  e.build_blocks(800);
  EXPECT_EQ(kinds(e.blocks), "'body'");
  // One line of size 16 is 26 high, plus the gap of 8.
  EXPECT_EQ(e.total_height, 26 + 8);

  // An empty body pane: the root's children, panes skipped (none here makes a block).
  m.nodes[main].first_child = -1;
  e.model = *m.get();
  e.build_blocks(800);
  EXPECT_EQ(kinds(e.blocks), "");
  e.model = KwixDisplay{};  // the engine does not own the hand-made nodes
}

TEST(KwixDocModel, TextPoolKeepsStoredStrings) {
  kwix_text_pool_clear();
  const std::string& first = kwix_text_pool_add("first");
  // Keeps the raw pointer, so the check below fails if the hundred strings added next move the
  // first one.
  const char* chars = first.data();
  for (int i = 0; i < 100; ++i) kwix_text_pool_add(std::to_string(i));
  EXPECT_STREQ(chars, "first");
  EXPECT_EQ(kwix_text_pool_size(), 101u);
  kwix_text_pool_clear();
  EXPECT_EQ(kwix_text_pool_size(), 0u);
}
