/*
 * Checks the display tree by building small documents in memory, decoding them and comparing the
 * result with expected shapes. The helper v1 assembles a styled document around a text stream made
 * by stx, and Built decodes it, builds the display and prints subtrees as strings. The tests cover
 * panes, nesting, styles, links, images, prompts and failures. Built owns the arena that the nodes
 * live in, so it must outlive any node pointer taken from it.
 */
#include "kwix/kwix_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;
using kwix_test::header;

// Decoding must succeed, but the build status is only stored, so each test can judge it. The input
// bytes are kept beside the document decoded from them.
struct Built {
  KwixArena arena;
  Bytes bytes;
  KwixDocument doc;
  KwixDisplay display;
  KwixStatus status;
  explicit Built(const Bytes& in) : bytes(in) {
    kwix_arena_init(&arena, 1 << 16);
    EXPECT_EQ(kwix_decode(bytes.data(), bytes.size(), nullptr, &doc, &arena), KWIX_OK);
    status = kwix_display_build(&doc, &arena, &display);
  }
  ~Built() { kwix_arena_free(&arena); }
  const KwixNode& node(int32_t i) const { return display.nodes[i]; }
  // The subtree below a node as kinds, e.g. "table(row(cell(text) cell(text)))".
  std::string tree(int32_t i) const {
    const KwixNode& n = node(i);
    std::string s = kwix_node_kind_name(n.kind);
    if (n.kind == KWIX_NODE_TEXT) s += "'" + std::string((const char*)n.text.data, n.text.length) + "'";
    if (n.child_count == 0) return s;
    s += "(";
    for (int32_t c = n.first_child; c >= 0; c = node(c).next_sibling)
      s += tree(c) + (node(c).next_sibling >= 0 ? " " : "");
    return s + ")";
  }
  // Uses the same rule as the builder: the first pane with the main role, or the root when there
  // is none.
  int32_t content_pane() const {
    for (uint32_t i = 1; i < display.count; ++i)
      if (node(i).kind == KWIX_NODE_PANE && node(i).pane.role == KWIX_PANE_MAIN) return (int32_t)i;
    return 0;
  }
};

// A v1 document with one record in each of Text, Composite, Table, Border and ImageDef.
Bytes v1(uint16_t layout, const Bytes& text, const Bytes& resources = {}, bool with_resources = false) {
  kwix_test::V1 v;
  kwix_test::Styles st;
  st.layout_id = layout;
  st.table(1, header(1, 0), Bytes(9, 0));
  st.table(4, header(1, 0), Bytes(5, 0));
  // Two text styles with sizes 20 and 12, both different from the default 16, so that the style
  // test can tell which one was in force.
  Bytes texts = kwix_test::text_record(0, 20, 1, 0xF800);
  kwix_test::append(texts, kwix_test::text_record(0, 12, 2, 31));
  st.table(5, header(2, 0), texts);
  st.table(8, header(1, 0), Bytes(6, 0));
  // Two records of eight bytes; their second bytes, 5 and 4, are the resource ids that the image
  // test supplies.
  st.table(9, header(2, 0), bytes({0, 5, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0}));
  v.styles = st.build();
  v.text = text;
  v.resources = resources;
  v.with_resources = with_resources;
  return v.build();
}

// Puts the start byte 0x02 and the end byte 0x03 around the given stream, so tests write only what
// lies between.
Bytes stx(std::initializer_list<int> middle) {
  Bytes t = {0x02};
  for (int b : middle) t.push_back((uint8_t)b);
  t.push_back(0x03);
  return t;
}

// Runs legacy layouts, which have ids below 256, and newer ones through the same checks. 0xFF
// reaches the limit of 16 legacy panes.
TEST(KwixDisplay, PanesByLayout) {
  struct Case {
    uint16_t layout;
    uint32_t panes;
    uint8_t content_row_role;
  } cases[] = {{0x0F, 5, KWIX_PANE_MAIN},
               {0xFF, 16, KWIX_PANE_MAIN},
               {0x118, 2, KWIX_PANE_MAIN},
               {0x132, 1, KWIX_PANE_MAIN},
               {0x100, 1, KWIX_PANE_MAIN}};
  for (const Case& c : cases) {
    Built b(v1(c.layout, stx({'x'})));
    ASSERT_EQ(b.status, KWIX_OK);
    const KwixNode& root = b.node(0);
    EXPECT_EQ(root.kind, KWIX_NODE_DOCUMENT);
    EXPECT_EQ(root.pane_index, -1);
    EXPECT_EQ((uint32_t)root.child_count, c.panes) << c.layout;
    int32_t content = b.content_pane();
    // The text must land under the main pane wherever that pane stands among its siblings, and
    // nowhere else in it may be content.
    EXPECT_EQ(b.tree(content), "pane(text'x')") << c.layout;
    EXPECT_EQ(b.node(b.node(content).first_child).pane_index, b.node(content).pane_index);
    EXPECT_EQ(b.display.layout_id, c.layout);
    EXPECT_EQ(b.node(1).legacy_layout, c.layout < 256 ? 1 : 0);
  }
  Built legacy(v1(0x0F, stx({'x'})));
  EXPECT_EQ(legacy.node(legacy.content_pane()).pane_index, 2);  // header, left bar, main
  // Styles that do not parse: the root and one default main pane, then the content.
  kwix_test::V1 bad;
  bad.styles = bytes({0, 0, 0x1D});
  bad.text = bytes({0x02, 'a', 0x03});
  Built b(bad.build());
  ASSERT_EQ(b.status, KWIX_OK);
  // The root, the fallback pane and one text node.
  EXPECT_EQ(b.display.count, 3u);
  EXPECT_EQ(b.node(1).pane.width, 100);
  EXPECT_EQ(b.node(1).pane.height, 100);
  EXPECT_EQ(b.tree(0), "document(pane(text'a'))");
  // Meta-only: root and panes only.
  Built meta(kwix_test::meta({{33, {1}}, {2, bytes("s")}}));
  EXPECT_EQ(meta.tree(0), "document(pane)");
}

TEST(KwixDisplay, TablesListsAndStyles) {
  // Opening the table already makes the cell for 'a'. The next cell takes 'b' and brings the count
  // to 2; the next row starts again at 1 with 'c'. Closing therefore stores 2 rows and 2 columns,
  // although the last row has one cell.
  Built t(v1(0, stx({0x13, 0, 'a', 0x1F, 'b', 0x1E, 'c', 0x17})));
  ASSERT_EQ(t.status, KWIX_OK);
  int32_t pane = t.content_pane();
  EXPECT_EQ(t.tree(pane),
            "pane(table(table_row(table_cell(text'a') table_cell(text'b')) table_row(table_cell(text'c'))))");
  const KwixNode& table = t.node(t.node(pane).first_child);
  EXPECT_EQ(table.table_rows, 2);
  EXPECT_EQ(table.table_columns, 2);

  // The opening item makes the first list item with ordinal 1, and the two separators make items 2
  // and 3. The same stream with type 0 below must give 0 throughout.
  Built numbered(v1(0, stx({0x19, 1, 0, 'a', 0x1F, 'b', 0x1F, 'c', 0x17})));
  int32_t list = numbered.node(numbered.content_pane()).first_child;
  EXPECT_EQ(numbered.node(list).kind, KWIX_NODE_LIST);
  std::vector<int32_t> ordinals;
  for (int32_t c = numbered.node(list).first_child; c >= 0; c = numbered.node(c).next_sibling)
    ordinals.push_back(numbered.node(c).item_ordinal);
  EXPECT_EQ(ordinals, (std::vector<int32_t>{1, 2, 3}));
  Built bullets(v1(0, stx({0x19, 0, 0, 'a', 0x1F, 'b', 0x1F, 'c', 0x17})));
  list = bullets.node(bullets.content_pane()).first_child;
  for (int32_t c = bullets.node(list).first_child; c >= 0; c = bullets.node(c).next_sibling)
    EXPECT_EQ(bullets.node(c).item_ordinal, 0);
  // Type 2 changes only the outer node to nav; its entries are still list_item nodes.
  Built nav(v1(0, stx({0x19, 2, 1, 'a', 0x17})));
  EXPECT_EQ(nav.tree(nav.content_pane()), "pane(nav(list_item(text'a')))");

  // Styles: nested pushes and pops restore the style below.
  Built s(v1(0, stx({'a', 0x11, 0, 'b', 0x11, 1, 'c', 0x14, 'd', 0x14, 'e', 0x0B, 0x12, 0, 'f', 0x17, 0x0D, 0})));
  ASSERT_EQ(s.status, KWIX_OK);
  int32_t p = s.content_pane();
  EXPECT_EQ(s.tree(p), "pane(text'a' text'b' text'c' text'd' text'e' para_break block(text'f') rule)");
  std::vector<int> sizes;
  for (int32_t c = s.node(p).first_child; c >= 0; c = s.node(c).next_sibling) sizes.push_back(s.node(c).style.size);
  // 'a' has the default 16, the two pushes give 20 and 12, and the pops go back to 20 and then 16.
  // The break, block and rule also have 16. 'f' is not listed because it is a child of the block.
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 12, 20, 16, 16, 16, 16}));
  const KwixNode* brk = kwix_node_child(&s.display, p, 5);
  ASSERT_NE(brk, nullptr);
  EXPECT_EQ(std::string((const char*)brk->text.data, brk->text.length), "\n\n");
  // The pane has eight children, 0 to 7, so 8 is the first index past the end.
  EXPECT_EQ(kwix_node_child(&s.display, p, 8), nullptr);
  EXPECT_EQ(kwix_node_child(&s.display, 9999, 0), nullptr);
}

TEST(KwixDisplay, LinksImagesAndPrompts) {
  // Link with a target; a link whose payload declares more than it holds gets none.
  Built l(v1(0, stx({0x0E, 1, 3, 'u', 'r', 'l', 'x', 0x0F})));
  int32_t link = l.node(l.content_pane()).first_child;
  EXPECT_EQ(l.tree(link), "link(text'x')");
  EXPECT_EQ(l.node(link).link_type, 1);
  EXPECT_EQ(std::string((const char*)l.node(link).link_target.data, l.node(link).link_target.length), "url");
  // A copy of the decoded document with its items replaced by hand, which passes the short payload
  // straight to the display builder.
  KwixDocument doc = l.doc;
  // Announces 9 target bytes but holds one: 9 + 2 is more than the 3 bytes present, so no target
  // may be set.
  static const uint8_t kShort[] = {0, 9, 'a'};
  KwixTextItem items[2] = {};
  items[0].type = KWIX_ITEM_LINK_START;
  items[0].data = {kShort, 3};
  items[1].type = KWIX_ITEM_LINK_END;
  doc.text.items = items;
  doc.text.count = 2;
  KwixDisplay d;
  ASSERT_EQ(kwix_display_build(&doc, &l.arena, &d), KWIX_OK);
  // The link is the last node, because a link end closes a frame without adding anything.
  EXPECT_EQ(d.nodes[d.count - 1].link_target.length, 0u);

  // Images: ImageDef 0 names resource 5 (png), ImageDef 1 names 4 (a font), index 2 does not exist.
  Bytes res;
  kwix_test::resource(res, 5, 0, bytes("PNGDATA"));
  kwix_test::resource(res, 4, 4, bytes("font"));
  // Three images, by index 0, 1 and 2, followed by a prompt.
  Built im(v1(0, stx({0x16, 0, 0x16, 1, 0x16, 2, 0x1A, 1, 2, 0, 'h', 'i'}), res, true));
  ASSERT_EQ(im.status, KWIX_OK);
  int32_t p = im.content_pane();
  const KwixNode* a = kwix_node_child(&im.display, p, 0);
  const KwixNode* f = kwix_node_child(&im.display, p, 1);
  const KwixNode* missing = kwix_node_child(&im.display, p, 2);
  ASSERT_TRUE(a && f && missing);
  EXPECT_EQ(a->image_placeholder, 0);
  EXPECT_EQ(a->image_resource_id, 5);
  EXPECT_EQ(std::string((const char*)a->image_data.data, a->image_data.length), "PNGDATA");
  // The resource exists but is a font, so the node must remain a placeholder just like the one
  // with the missing index.
  EXPECT_EQ(f->image_placeholder, 1);
  EXPECT_EQ(missing->image_placeholder, 1);
  ASSERT_EQ(im.display.prompt_count, 1u);
  // One type byte, two length bytes and the two bytes of "hi": the prompt is kept with its leading
  // bytes.
  EXPECT_EQ(im.display.prompts[0].length, 5u);
  // Without resources every image is a placeholder.
  Built none(v1(0, stx({0x16, 0})));
  EXPECT_EQ(kwix_node_child(&none.display, none.content_pane(), 0)->image_placeholder, 1);
}

TEST(KwixDisplay, V0BodyAndUnparsedText) {
  Built v0(kwix_test::v0({}, "hello"));
  ASSERT_EQ(v0.status, KWIX_OK);
  EXPECT_EQ(v0.tree(0), "document(pane(text'hello'))");
  Built empty(kwix_test::v0({}, ""));
  EXPECT_EQ(empty.tree(0), "document(pane)");
  // Decoding still succeeds as a whole, but the text counts as unparsed, so the panes are built
  // and the main one stays empty.
  Built bad(v1(0, stx({0x11, 7, 'x', 0x14})));  // style 7 does not exist
  EXPECT_EQ(bad.doc.text_parsed, 0);
  EXPECT_EQ(bad.tree(bad.content_pane()), "pane");
  KwixDisplay d;
  EXPECT_EQ(kwix_display_build(nullptr, &bad.arena, &d), KWIX_BAD_ARGUMENT);
  EXPECT_STREQ(kwix_node_kind_name(13), "para_break");
  // One past the last kind, which checks the upper bound of the name table.
  EXPECT_STREQ(kwix_node_kind_name(14), "unknown");
}

TEST(KwixDisplay, ArenaFailureLeavesNoNodes) {
  Bytes doc = v1(0xFF, stx({'x'}));
  KwixArena arena;
  kwix_arena_init(&arena, 1 << 16);
  KwixDocument d;
  // Decoding uses the roomy arena, so only the build can run out of memory.
  ASSERT_EQ(kwix_decode(doc.data(), doc.size(), nullptr, &d, &arena), KWIX_OK);
  // Far too small for the root and sixteen panes.
  uint8_t small[512];
  KwixArena tiny;
  kwix_arena_init_buffer(&tiny, small, sizeof(small));
  KwixDisplay display;
  EXPECT_EQ(kwix_display_build(&d, &tiny, &display), KWIX_OOM);
  // A failed build must leave neither a count nor a pointer to nodes behind.
  EXPECT_EQ(display.count, 0u);
  EXPECT_EQ(display.nodes, nullptr);
  kwix_arena_free(&arena);
}

}  // namespace
