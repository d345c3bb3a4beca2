/*
 * Checks the layout kit by declaring small element trees, ending the frame and comparing boxes,
 * render commands, callbacks and reported errors with numbers worked out by hand. A typical test
 * calls make() for a context, hands a declaring lambda to frame(), then reads box(), the returned
 * command array or the kit's queries. Expected sizes rest on a text measure of 8 units a byte and,
 * unless make() is given another, a layout area of 800 by 600. Pointer and wheel calls follow a
 * frame because they test against finished boxes. Callbacks are plain function pointers, so they
 * record into static storage that tests reset before use.
 */
#include "uikit/kit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "uikit/kit_test_support.h"

namespace {

// Copies the box first, so the argument is evaluated once even when it is a query. The four checks
// are non-fatal, so one wrong coordinate still lets the others be reported. The do/while makes the
// macro a single statement that needs its semicolon.
#define EXPECT_BOX(b, X, Y, W, H)  \
  do {                             \
    const KitBox bb_ = (b);        \
    EXPECT_FLOAT_EQ(bb_.x, X);     \
    EXPECT_FLOAT_EQ(bb_.y, Y);     \
    EXPECT_FLOAT_EQ(bb_.width, W); \
    EXPECT_FLOAT_EQ(bb_.height, H);\
  } while (0)

// Works on its by-value copy, so the caller's declaration keeps its own padding. The same pad goes
// on all four sides; gap is the space between children, not around them.
KitElementDecl padded(KitElementDecl d, uint16_t pad, uint16_t gap) {
  d.layout.padding = KitPadding{pad, pad, pad, pad};
  d.layout.child_gap = gap;
  return d;
}

// ---- Sizing, padding, gap, alignment: one table ---------------------------------

struct Expect {
  // Looked up without an index. This also finds an element declared with index 0, as box("row")
  // does in the scroll tests.
  const char* name;
  KitBox box;
};
struct SizingCase {
  const char* what;
  // Run inside a frame, so it may call kit functions that need an open layout. It runs once for
  // its case.
  std::function<void()> declare;
  // Elements left out of this list are laid out but not checked.
  std::vector<Expect> expect;
};

// The cases run as successive frames of one context, so ids such as "p" and "a" can come back in
// each case; they need to be unique only within a frame.
TEST_F(KitTest, SizingTable) {
  make();
  const std::vector<SizingCase> cases = {
      {"fit sums children, padding and gap",
       [] {
         // Width is 10 + 50 + 5 + 30 + 10 = 105. Height takes the taller child: 10 + 40 + 10 = 60.
         // The second child starts at 10 + 50 + 5 = 65.
         kit_test_el(kit_id("p"), padded(kit_test_decl(kit_fit(0, 0), kit_fit(0, 0)), 10, 5), [] {
           kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(50), kit_fixed(20)));
           kit_test_el(kit_id("b"), kit_test_decl(kit_fixed(30), kit_fixed(40)));
         });
       },
       {{"p", {0, 0, 105, 60}}, {"a", {10, 10, 50, 20}}, {"b", {65, 10, 30, 40}}}},
      {"fit top to bottom",
       [] {
         // The same sum turned onto the vertical axis: 4 + 20 + 6 + 40 + 4 = 74 high, and the
         // wider child gives 4 + 50 + 4 = 58. The second child starts at 4 + 20 + 6 = 30.
         kit_test_el(kit_id("p"), padded(kit_test_decl(kit_fit(0, 0), kit_fit(0, 0), KIT_TOP_TO_BOTTOM), 4, 6), [] {
           kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(50), kit_fixed(20)));
           kit_test_el(kit_id("b"), kit_test_decl(kit_fixed(30), kit_fixed(40)));
         });
       },
       {{"p", {0, 0, 58, 74}}, {"a", {4, 4, 50, 20}}, {"b", {4, 30, 30, 40}}}},
      {"fit minimum and maximum",
       [] {
         kit_test_el(kit_id("p"), kit_test_decl(kit_fit(0, 0), kit_fit(0, 0), KIT_TOP_TO_BOTTOM), [] {
           // The content is 50 wide and the minimum lifts it to 200. The maximum of 0 means no
           // limit, not a limit of zero.
           kit_test_el(kit_id("a"), kit_test_decl(kit_fit(200, 0), kit_fit(0, 0)),
                       [] { kit_test_el(kit_id("x"), kit_test_decl(kit_fixed(50), kit_fixed(10))); });
           // The children add up to 80, and the maximum holds the element at 60, so they overflow
           // it.
           kit_test_el(kit_id("b"), kit_test_decl(kit_fit(0, 60), kit_fit(0, 0)), [] {
             kit_test_el(kit_id("y"), kit_test_decl(kit_fixed(50), kit_fixed(10)));
             kit_test_el(kit_id("z"), kit_test_decl(kit_fixed(30), kit_fixed(10)));
           });
         });
       },
       {{"a", {0, 0, 200, 10}}, {"b", {0, 10, 60, 10}}}},
      {"grow takes the rest up to its maximum",
       [] {
         // The fixed child leaves 300 for two growing ones. An even split would be 150 each, but
         // "c" stops at 50 and what it gives up goes to "b": 250. Across the row, "b" stops at its
         // own maximum of 30 while "a" and "c" fill the 50.
         kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(400), kit_fixed(50)), [] {
           kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(100), kit_grow(0, 0)));
           kit_test_el(kit_id("b"), kit_test_decl(kit_grow(0, 0), kit_grow(0, 30)));
           kit_test_el(kit_id("c"), kit_test_decl(kit_grow(0, 50), kit_grow(0, 0)));
         });
       },
       {{"a", {0, 0, 100, 50}}, {"b", {100, 0, 250, 30}}, {"c", {350, 0, 50, 50}}}},
      {"grow minimum holds against a small parent",
       [] {
         // The minimum of 120 wins over the 100 available, so the child runs past its parent
         // instead of being squeezed.
         kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(100), kit_fixed(50)),
                     [] { kit_test_el(kit_id("a"), kit_test_decl(kit_grow(120, 0), kit_fixed(10))); });
       },
       {{"a", {0, 0, 120, 10}}}},
      {"grow shares smallest first",
       [] {
         // "a" starts at 150 from its content and "b" at 0. The free 150 goes to the smaller one
         // until both are equal, giving 150 and 150; splitting it evenly would have given 225 and
         // 75.
         kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(300), kit_fixed(50)), [] {
           kit_test_el(kit_id("a"), kit_test_decl(kit_grow(0, 0), kit_fixed(10)),
                       [] { kit_test_el(kit_id("x"), kit_test_decl(kit_fixed(150), kit_fixed(10))); });
           kit_test_el(kit_id("b"), kit_test_decl(kit_grow(0, 0), kit_fixed(10)));
         });
       },
       {{"a", {0, 0, 150, 10}}, {"b", {150, 0, 150, 10}}}},
      {"grow shares evenly with a gap",
       [] {
         // Gaps come off before the sharing: 320 - 2 * 10 = 300, so 100 each, and each start is
         // 110 after the one before.
         kit_test_el(kit_id("p"), padded(kit_test_decl(kit_fixed(320), kit_fixed(50)), 0, 10), [] {
           kit_test_el(kit_id("a"), kit_test_decl(kit_grow(0, 0), kit_fixed(10)));
           kit_test_el(kit_id("b"), kit_test_decl(kit_grow(0, 0), kit_fixed(10)));
           kit_test_el(kit_id("c"), kit_test_decl(kit_grow(0, 0), kit_fixed(10)));
         });
       },
       {{"a", {0, 0, 100, 10}}, {"b", {110, 0, 100, 10}}, {"c", {220, 0, 100, 10}}}},
      {"percent of the parent's inner size",
       [] {
         // The share is of the size inside the padding: 400 - 20 = 380 and 100 - 20 = 80, giving
         // 190 and 20.
         kit_test_el(kit_id("p"), padded(kit_test_decl(kit_fixed(400), kit_fixed(100), KIT_TOP_TO_BOTTOM), 10, 0),
                     [] { kit_test_el(kit_id("a"), kit_test_decl(kit_percent(0.5f), kit_percent(0.25f))); });
       },
       {{"a", {10, 10, 190, 20}}}},
      {"alignment centre and bottom",
       [] {
         // Centred: (200 - 50) / 2 = 75. Bottom: 100 - 20 = 80.
         KitElementDecl d = kit_test_decl(kit_fixed(200), kit_fixed(100));
         d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_CENTER, KIT_ALIGN_Y_BOTTOM};
         kit_test_el(kit_id("p"), d, [] { kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(50), kit_fixed(20))); });
       },
       {{"a", {75, 80, 50, 20}}}},
      {"alignment right and centre, top to bottom",
       [] {
         // Along the column the children move as one block of 20 + 10 + 20 = 50, so it starts at
         // (100 - 50) / 2 = 25. Across it each child is aligned by itself, hence the different x
         // of 150 and 170.
         KitElementDecl d = padded(kit_test_decl(kit_fixed(200), kit_fixed(100), KIT_TOP_TO_BOTTOM), 0, 10);
         d.layout.child_alignment = KitChildAlignment{KIT_ALIGN_X_RIGHT, KIT_ALIGN_Y_CENTER};
         kit_test_el(kit_id("p"), d, [] {
           kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(50), kit_fixed(20)));
           kit_test_el(kit_id("b"), kit_test_decl(kit_fixed(30), kit_fixed(20)));
         });
       },
       {{"a", {150, 25, 50, 20}}, {"b", {170, 55, 30, 20}}}},
      {"floating element grows to its target's height",
       [] {
         // "pad" comes first in the row, yet the float sits at 0,0: it takes no place in the
         // parent's flow and hangs from the parent's top left corner by default. Its height comes
         // from the target, not from sharing free space.
         kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(200), kit_fixed(300)), [] {
           kit_test_el(kit_id("pad"), kit_test_decl(kit_fixed(10), kit_fixed(10)));
           KitElementDecl f = kit_test_decl(kit_fixed(20), kit_grow(0, 0));
           f.floating.attach_to = KIT_ATTACH_TO_PARENT;
           kit_test_el(kit_id("f"), f);
         });
       },
       {{"f", {0, 0, 20, 300}}}},
      {"floating on the root grows to the layout size",
       [] {
         // With both axes growing, the root target gives the whole layout area.
         KitElementDecl f = kit_test_decl(kit_grow(0, 0), kit_grow(0, 0));
         f.floating.attach_to = KIT_ATTACH_TO_ROOT;
         kit_test_el(kit_id("f"), f);
       },
       {{"f", {0, 0, 800, 600}}}},
  };
  for (const SizingCase& c : cases) {
    SCOPED_TRACE(c.what);
    frame(c.declare);
    for (const Expect& e : c.expect) {
      SCOPED_TRACE(e.name);
      EXPECT_BOX(box(e.name), e.box.x, e.box.y, e.box.width, e.box.height);
    }
  }
  // Looked at once after the loop, so an error from one case shows up here and not under that
  // case's trace.
  EXPECT_TRUE(errors_.types.empty());
}

// ---- Text ------------------------------------------------------------------------

struct WrapCase {
  KitWrapMode mode;
  // Compared by address as well as by content, so the same pointer has to reach kit_text and the
  // check.
  const char* text;
  std::vector<std::pair<std::string, int>> lines;  // text and offset
};

// At 8 units a byte a line of 100 holds 12 bytes. "hello world" is 11 bytes (88) and fits; adding
// " foo" makes 15 (120) and does not. The space or newline at a break belongs to neither line,
// which is why "foo" starts at 12 and "cd ef" at 3.
TEST_F(KitTest, WrapModesSliceTheOriginalText) {
  make();
  // The third text is one word of 112 units and stays whole, past the line's end. With
  // KIT_WRAP_NEWLINES a 19-byte line may overflow as well, and with KIT_WRAP_NONE the newline
  // stays inside the single slice.
  const std::vector<WrapCase> cases = {
      {KIT_WRAP_WORDS, "hello world foo", {{"hello world", 0}, {"foo", 12}}},
      {KIT_WRAP_WORDS, "ab\ncd ef", {{"ab", 0}, {"cd ef", 3}}},
      {KIT_WRAP_WORDS, "abcdefghijklmn", {{"abcdefghijklmn", 0}}},
      {KIT_WRAP_NEWLINES, "hello world foo bar\nx", {{"hello world foo bar", 0}, {"x", 20}}},
      {KIT_WRAP_NONE, "hello world\nfoo bar", {{"hello world\nfoo bar", 0}}},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.text);
    const KitTextConfig t = kit_test_text_config(c.mode, 20);
    KitRenderCommandArray cmds = frame([&] {
      kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(100), kit_fit(0, 0), KIT_TOP_TO_BOTTOM),
                  [&] { kit_text(kit_str(c.text), &t); });
    });
    std::vector<std::pair<std::string, int>> got;
    for (int32_t i = 0; i < cmds.length; ++i) {
      const KitRenderCommand& k = cmds.items[i];
      // "p" has no colour or border, so nothing but text may come out. It is fatal because the
      // lines below read the text member of the union.
      ASSERT_EQ(k.type, KIT_RENDER_TEXT);
      // EXPECT_EQ on char pointers compares addresses: the slice must point into the caller's
      // text, not into a copy.
      EXPECT_EQ(k.text.text.base_chars, c.text);
      // Each wrapped line is a command of its own, one line height of 20 below the last.
      EXPECT_FLOAT_EQ(k.box.y, 20.0f * i);
      got.emplace_back(std::string(k.text.text.chars, (size_t)k.text.text.length),
                       (int)(k.text.text.chars - k.text.text.base_chars));
    }
    EXPECT_EQ(got, c.lines);
    // A fitting parent has to take the height after wrapping: three lines would need 60, not 20.
    EXPECT_FLOAT_EQ(box("p").height, 20.0f * (float)c.lines.size());
  }
}

// A word wider than the line, with break_long_words, goes onto lines of
// whole characters that each fit (8 units a byte here: 12 bytes a line of
// 100); the text around it wraps as before, and the text asks its parent for
// no more than the parent's width.
TEST_F(KitTest, LongWordsBreakBetweenCharactersWhenAsked) {
  make();
  const std::string e = "\xC3\xA9";  // two bytes, one character
  std::string accents;
  // Ten characters make 20 bytes. A line holds 12 bytes, which is six characters, so the expected
  // lines are six and four characters with the second at byte offset 12.
  for (int i = 0; i < 10; i++) accents += e;
  // The 14-byte word splits into 12 and 2. In the second text the long word starts on a new line
  // after "ab", fills two lines of 12, and its last 6 bytes share a line with " cd", since 9 bytes
  // still fit. The third text has no long word and wraps at its space.
  const std::vector<WrapCase> cases = {
      {KIT_WRAP_WORDS, "abcdefghijklmn", {{"abcdefghijkl", 0}, {"mn", 12}}},
      {KIT_WRAP_WORDS, "ab xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx cd",
       {{"ab", 0}, {"xxxxxxxxxxxx", 3}, {"xxxxxxxxxxxx", 15}, {"xxxxxx cd", 27}}},
      {KIT_WRAP_WORDS, "short words stay", {{"short words", 0}, {"stay", 12}}},
  };
  std::vector<WrapCase> all = cases;
  all.push_back({KIT_WRAP_WORDS, "", {{e + e + e + e + e + e, 0}, {e + e + e + e, 12}}});
  // The pointer leads into the string's own buffer, so the string must not be changed or destroyed
  // before the loop is done.
  all.back().text = accents.c_str();
  for (const WrapCase& c : all) {
    SCOPED_TRACE(c.text);
    KitTextConfig t = kit_test_text_config(c.mode, 20);
    t.break_long_words = true;
    KitRenderCommandArray cmds = frame([&] {
      kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(100), kit_fit(0, 0), KIT_TOP_TO_BOTTOM), [&] {
        // The growing box between the text and the fixed parent shows the text's minimum width:
        // were it still the whole word, "q" would be held wider than 100.
        kit_test_el(kit_id("q"), kit_test_decl(kit_grow(0, 0), kit_fit(0, 0), KIT_TOP_TO_BOTTOM),
                    [&] { kit_text(kit_str(c.text), &t); });
      });
    });
    std::vector<std::pair<std::string, int>> got;
    for (int32_t i = 0; i < cmds.length; ++i) {
      const KitRenderCommand& k = cmds.items[i];
      ASSERT_EQ(k.type, KIT_RENDER_TEXT);
      // The right edge is checked with a small tolerance for float rounding; x is added so that
      // the position counts too, not just the width.
      EXPECT_LE(k.box.x + k.box.width, 100.0f + 0.01f);
      got.emplace_back(std::string(k.text.text.chars, (size_t)k.text.text.length),
                       (int)(k.text.text.chars - k.text.text.base_chars));
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_FLOAT_EQ(box("q").width, 100.0f);
    EXPECT_FLOAT_EQ(box("p").height, 20.0f * (float)c.lines.size());
  }
}

// ---- Floating attach points and z order ----------------------------------------------

TEST_F(KitTest, AttachPointsAndZOrder) {
  make();
  struct Attach {
    const char* name;
    KitAttachPoint element, parent;
    KitVec2 offset;
    int16_t z;
    // Worked from the target's corners. Top right on top right is 300 - 40 = 260; left centre on
    // left centre is 100 + 50 - 10 = 140 down, with the offset of 5 added to x; bottom right on
    // bottom right is 260 and 200 - 20 = 180.
    KitBox expect;
  };
  // Target at (100, 100) 200 x 100; floats are 40 x 20.
  const std::vector<Attach> cases = {
      {"tl_bl", KIT_ATTACH_LEFT_TOP, KIT_ATTACH_LEFT_BOTTOM, {0, 0}, 3, {100, 200, 40, 20}},
      {"tr_tr", KIT_ATTACH_RIGHT_TOP, KIT_ATTACH_RIGHT_TOP, {0, 0}, 1, {260, 100, 40, 20}},
      {"lc_lc", KIT_ATTACH_LEFT_CENTER, KIT_ATTACH_LEFT_CENTER, {5, 0}, 2, {105, 140, 40, 20}},
      {"br_br", KIT_ATTACH_RIGHT_BOTTOM, KIT_ATTACH_RIGHT_BOTTOM, {0, 0}, 1, {260, 180, 40, 20}},
  };
  KitRenderCommandArray cmds = frame([&] {
    KitElementDecl root = kit_test_decl(kit_fixed(800), kit_fixed(600));
    // Left and top padding of 100 put the target at (100, 100). The root has no colour, so it adds
    // no command to the order checked below.
    root.layout.padding = KitPadding{100, 0, 100, 0};
    kit_test_el(kit_id("root"), root, [&] {
      KitElementDecl t = kit_test_decl(kit_fixed(200), kit_fixed(100));
      t.background_color = KitColor{1, 1, 1, 255};
      kit_test_el(kit_id("target"), t, [&] {
        for (const Attach& a : cases) {
          KitElementDecl f = kit_test_decl(kit_fixed(40), kit_fixed(20));
          f.background_color = KitColor{2, 2, 2, 255};
          f.floating.attach_to = KIT_ATTACH_TO_PARENT;
          f.floating.element_point = a.element;
          f.floating.parent_point = a.parent;
          f.floating.offset = a.offset;
          f.floating.z_index = a.z;
          // Declared inside the target, but each float starts a tree of its own, so the target's
          // size and flow are not touched by them.
          kit_test_el(kit_id(a.name), f);
        }
      });
    });
  });
  for (const Attach& a : cases) {
    SCOPED_TRACE(a.name);
    EXPECT_BOX(box(a.name), a.expect.x, a.expect.y, a.expect.width, a.expect.height);
  }
  // Roots by ascending z, declaration order for equal z.
  std::vector<uint32_t> order;
  for (int32_t i = 0; i < cmds.length; ++i) order.push_back(cmds.items[i].id);
  // The target is in the tree at z 0 and comes first. "tr_tr" and "br_br" share z 1 and keep the
  // order they were declared in, though "lc_lc" with z 2 was declared between them. "tl_bl" was
  // declared first and is drawn last because of its z of 3.
  const std::vector<uint32_t> want = {kit_id("target").id, kit_id("tr_tr").id, kit_id("br_br").id,
                                      kit_id("lc_lc").id, kit_id("tl_bl").id};
  EXPECT_EQ(order, want);
  EXPECT_EQ(cmds.items[4].z_index, 3);
}

TEST_F(KitTest, AttachToElementById) {
  make();
  frame([] {
    kit_test_el(kit_id("root"), padded(kit_test_decl(kit_fixed(800), kit_fixed(600)), 50, 0), [] {
      kit_test_el(kit_id("anchor"), kit_test_decl(kit_fixed(100), kit_fixed(30)));
      KitElementDecl f = kit_test_decl(kit_fixed(10), kit_grow(0, 0));
      f.floating.attach_to = KIT_ATTACH_TO_ELEMENT;
      f.floating.parent_id = kit_id("anchor").id;
      // The anchor lies at (50, 50) and is 100 by 30, so its top right corner is (150, 50). The
      // float's growing height becomes the anchor's 30, not the root's.
      f.floating.parent_point = KIT_ATTACH_RIGHT_TOP;
      kit_test_el(kit_id("f"), f);
    });
  });
  EXPECT_BOX(box("f"), 150, 50, 10, 30);
}

// ---- Clip, image, scroll, culling --------------------------------------------------------

TEST_F(KitTest, ClipBracketsTheChildrenWithTheOffset) {
  make();
  KitRenderCommandArray cmds = frame([] {
    KitElementDecl c = kit_test_decl(kit_fixed(100), kit_fixed(50), KIT_TOP_TO_BOTTOM);
    c.background_color = KitColor{9, 9, 9, 255};
    c.border = KitBorderConfig{KitColor{1, 2, 3, 255}, KitBorderWidth{1, 1, 1, 1}};
    c.clip.vertical = true;
    // Moves the children and not the container: "a" goes from 0 to -30 and "b" from 40 to 10. The
    // border takes no layout room either; without the offset the first child would start at 0, not
    // at 1.
    c.clip.child_offset = KitVec2{0, -30};
    kit_test_el(kit_id("clip"), c, [] {
      KitElementDecl a = kit_test_decl(kit_fixed(100), kit_fixed(40));
      a.background_color = KitColor{5, 5, 5, 255};
      kit_test_el(kit_id("a"), a);
      kit_test_el(kit_id("b"), a);
    });
  });
  // The order is the point here. The background comes before the clip starts and the border after
  // it ends, so the border is drawn over the children and is not cut by the clip.
  EXPECT_EQ(kit_test_format(cmds, {"clip", "a", "b"}),
            "RECT clip z0 0,0 100x50 rgba(9,9,9,255)\n"
            "CLIP clip z0 0,0 100x50\n"
            "RECT a z0 0,-30 100x40 rgba(5,5,5,255)\n"
            "RECT b z0 0,10 100x40 rgba(5,5,5,255)\n"
            "UNCLIP clip z0 0,0 100x50\n"
            "BORDER clip z0 0,0 100x50 w1,1,1,1\n");
}

TEST_F(KitTest, ImageElementGivesOneTintedImageCommand) {
  make();
  // Just an address to recognise in the command; the value is not looked at.
  int picture = 0;
  KitRenderCommandArray cmds = frame([&] {
    KitElementDecl d = kit_test_decl(kit_fixed(32), kit_fixed(32));
    d.background_color = KitColor{10, 20, 30, 40};
    d.image_data = &picture;
    d.border = KitBorderConfig{KitColor{1, 1, 1, 255}, KitBorderWidth{2, 2, 2, 2}};
    kit_test_el(kit_id("img"), d);
  });
  // Two commands and not three: the background colour turns into the image's tint and makes no
  // rectangle of its own, while the border is still drawn separately.
  ASSERT_EQ(cmds.length, 2);
  EXPECT_EQ(cmds.items[0].type, KIT_RENDER_IMAGE);
  EXPECT_EQ(cmds.items[0].image.image_data, &picture);
  EXPECT_FLOAT_EQ(cmds.items[0].image.tint.r, 10);
  EXPECT_FLOAT_EQ(cmds.items[0].image.tint.a, 40);
  EXPECT_EQ(cmds.items[1].type, KIT_RENDER_BORDER);
}

// A scrolling list 100 high with rows of 50, so the content is rows * 50 and anything above two
// rows can scroll. The position is kept under the id "list", so callers must declare it at most
// once in a frame.
void scroll_list(int rows) {
  KitElementDecl c = kit_test_decl(kit_fixed(100), kit_fixed(100), KIT_TOP_TO_BOTTOM);
  c.clip.vertical = true;
  c.clip.kit_scroll = true;
  kit_test_el(kit_id("list"), c, [rows] {
    for (int i = 0; i < rows; ++i) kit_test_el(kit_idi("row", i), kit_test_decl(kit_grow(0, 0), kit_fixed(50)));
  });
}

TEST_F(KitTest, ScrollPositionIsClamped) {
  make();
  frame([] { scroll_list(6); });  // content 300, viewport 100
  KitScrollData s = kit_get_scroll_container_data(kit_id("list"));
  ASSERT_TRUE(s.found);
  EXPECT_FLOAT_EQ(s.content.height, 300);
  EXPECT_FLOAT_EQ(s.viewport.height, 100);
  // Scrolling down is negative, and the range runs from viewport - content = 100 - 300 = -200 up
  // to 0. The three writes fall below the range, inside it and above it.
  struct {
    float written, kept;
  } cases[] = {{-10000, -200}, {-120, -120}, {35, 0}};
  for (auto c : cases) {
    kit_get_scroll_container_data(kit_id("list")).scroll_position->y = c.written;
    // The clamp takes effect during this frame. The first row's y already equals the kept value,
    // so the rows are not drawn for a frame at the unclamped place.
    frame([] { scroll_list(6); });
    EXPECT_FLOAT_EQ(kit_get_scroll_container_data(kit_id("list")).scroll_position->y, c.kept);
    EXPECT_FLOAT_EQ(box("row").y, c.kept);
  }
}

TEST_F(KitTest, CullingDropsOffScreenElements) {
  make();
  auto declare = [] {
    KitElementDecl d = kit_test_decl(kit_fixed(50), kit_fixed(50));
    d.background_color = KitColor{1, 1, 1, 255};
    d.floating.attach_to = KIT_ATTACH_TO_ROOT;
    // The layout area is 800 wide, so a box starting at 900 lies wholly outside it.
    d.floating.offset = KitVec2{900, 0};
    kit_test_el(kit_id("away"), d);
    d.floating.offset = KitVec2{10, 0};
    kit_test_el(kit_id("here"), d);
  };
  // Both settings are given outright, so the counts do not depend on the context's default.
  kit_set_culling(false);
  EXPECT_EQ(frame(declare).length, 2);
  kit_set_culling(true);
  KitRenderCommandArray cmds = frame(declare);
  ASSERT_EQ(cmds.length, 1);
  EXPECT_EQ(cmds.items[0].id, kit_id("here").id);
  EXPECT_TRUE(kit_get_element_data(kit_id("away")).found);  // still laid out
}

TEST_F(KitTest, DuplicateIdIsReportedAndLayoutGoesOn) {
  make();
  KitRenderCommandArray cmds = frame([] {
    KitElementDecl d = kit_test_decl(kit_fixed(10), kit_fixed(10));
    d.background_color = KitColor{1, 1, 1, 255};
    // The two share an id, so their unnamed children do too: still one report.
    const KitTextConfig t = kit_test_text_config(KIT_WRAP_NONE, 10);
    kit_test_el(kit_id("dup"), d, [&] { kit_text(kit_str("x"), &t); });
    kit_test_el(kit_id("dup"), d, [&] { kit_text(kit_str("y"), &t); });
    kit_test_el(kit_id("after"), d);
  });
  EXPECT_EQ(errors_.count(KIT_ERROR_DUPLICATE_ID), 1);
  // Each "dup" gives a rectangle and a text, and "after" one rectangle: 2 + 2 + 1 = 5. Nothing is
  // dropped because of the clash.
  EXPECT_EQ(cmds.length, 5);
  // Both elements with the shared id still take their 10 units in the row, so the third starts at
  // 20.
  EXPECT_BOX(box("after"), 20, 0, 10, 10);
  // Counted for the frame, with the name and index of the first.
  EXPECT_EQ(1, kit_duplicate_id_count());
  EXPECT_STREQ("dup:0", kit_duplicate_id_name());
  // A frame without a clash must bring the count and the name back to empty; they are not running
  // totals.
  frame([] { kit_test_el(kit_idi("row", 3), kit_test_decl(kit_fixed(10), kit_fixed(10))); });
  EXPECT_EQ(0, kit_duplicate_id_count());
  EXPECT_STREQ("", kit_duplicate_id_name());
}

TEST_F(KitTest, ElementPastAViewSizedCapacityIsReportedNotACrash) {
  make(32768, 65536);
  KitRenderCommandArray cmds = frame([] {
    kit_test_el(kit_id("root"), kit_test_decl(kit_fixed(800), kit_fixed(600), KIT_TOP_TO_BOTTOM), [] {
      // "root" and 32767 children use up all 32768 places. The height of 0 keeps them from
      // overflowing the column.
      for (uint32_t i = 1; i < 32768; ++i) kit_test_el(kit_idi("e", i), kit_test_decl(kit_fixed(1), kit_fixed(0)));
      EXPECT_EQ(kit_elements_free(), 0);
      KitElementDecl d = kit_test_decl(kit_fixed(5), kit_fixed(5));
      d.background_color = KitColor{1, 1, 1, 255};
      // The refused element still gets its matching close, and so does the child inside it. The
      // kit has to count these refused opens, or the closes would end "root" too early and an
      // unbalanced tree would be reported.
      kit_test_el(kit_id("one_too_many"), d, [] { kit_test_el(kit_id("inside"), kit_test_decl(kit_fixed(1), kit_fixed(1))); });
      const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS);
      kit_text(kit_str("dropped"), &t);
    });
  });
  // Three things are turned away here, the element, its child and the text, but the frame gives
  // one report.
  EXPECT_EQ(errors_.count(KIT_ERROR_ELEMENTS_CAPACITY), 1);
  EXPECT_EQ(errors_.count(KIT_ERROR_UNBALANCED), 0);
  EXPECT_FALSE(kit_get_element_data(kit_id("one_too_many")).found);
  EXPECT_TRUE(kit_get_element_data(kit_idi("e", 32767)).found);
  // The refused element is the one with a colour, so an empty list shows that nothing of it was
  // drawn.
  EXPECT_EQ(cmds.length, 0);
}

TEST_F(KitTest, TooSmallBlockAndMissingMeasureAreReported) {
  std::vector<unsigned char> small(64, 0);
  // The handler goes in with the call because no context exists yet to hold one. A lambda without
  // captures converts to the plain function pointer, and the fixture's record travels as the user
  // data.
  EXPECT_EQ(kit_initialize(small.data(), small.size(), 16, 16, KitDims{10, 10},
                           [](KitErrorData e) { static_cast<KitTestErrors*>(e.user_data)->types.push_back(e.type); },
                           &errors_),
            nullptr);
  EXPECT_EQ(errors_.count(KIT_ERROR_BLOCK_TOO_SMALL), 1);
  make();
  // Takes away the measure function that make() set up, so text can be declared but not measured.
  // Two texts then give one report.
  kit_set_measure_text(nullptr, nullptr);
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS);
  frame([&] {
    kit_text(kit_str("a"), &t);
    kit_text(kit_str("b"), &t);
  });
  EXPECT_EQ(errors_.count(KIT_ERROR_NO_MEASURE_FUNCTION), 1);
}

// ---- Across frames ---------------------------------------------------------------------

TEST_F(KitTest, BoxQueriedWhileDeclaringIsTheLastLayouts) {
  make();
  frame([] { kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(100), kit_fixed(10))); });
  float seen = -1;
  frame([&] {
    kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(200), kit_fixed(10)));
    // "a" has already been declared again at 200, yet the query gives 100: new boxes exist once
    // the frame has ended.
    seen = kit_get_element_data(kit_id("a")).box.width;
  });
  EXPECT_FLOAT_EQ(seen, 100);
  EXPECT_FLOAT_EQ(box("a").width, 200);
}

TEST_F(KitTest, ScrollWrittenBeforeItsContainerOffsetsTheSameFrame) {
  make();
  frame([] { scroll_list(6); });
  frame([] {
    KitScrollData s = kit_get_scroll_container_data(kit_id("list"));
    // A fatal assertion returns from the lambda and not from the test, so the frame still ends and
    // the checks after it still run.
    ASSERT_TRUE(s.found);
    // Written before the list is declared and within the range of -200 to 0, so it is used as it
    // stands: the rows start at -40 and -40 + 50 = 10.
    s.scroll_position->y = -40;
    scroll_list(6);
  });
  EXPECT_FLOAT_EQ(box("row", 0).y, -40);
  EXPECT_FLOAT_EQ(box("row", 1).y, 10);
}

TEST_F(KitTest, WheelMovesOnlyTheInnermostScrollContainer) {
  make();
  auto declare = [] {
    // The pane is 300 high with 100 + 100 + 400 = 600 of content, so it can scroll by 300. The
    // list covers y 100 to 200 inside it and has 600 of content itself, so both could take the
    // wheel.
    KitElementDecl pane = kit_test_decl(kit_fixed(300), kit_fixed(300), KIT_TOP_TO_BOTTOM);
    pane.clip.vertical = true;
    pane.clip.kit_scroll = true;
    kit_test_el(kit_id("pane"), pane, [] {
      kit_test_el(kit_id("header"), kit_test_decl(kit_grow(0, 0), kit_fixed(100)));
      scroll_list(12);
      kit_test_el(kit_id("footer"), kit_test_decl(kit_grow(0, 0), kit_fixed(400)));
    });
  };
  frame(declare);
  // The wheel call uses the recorded pointer, so the pointer has to be set first, and a frame must
  // have ended for either to find boxes.
  kit_set_pointer_state(KitVec2{50, 150}, false);  // over the list
  kit_update_scroll_containers(false, KitVec2{0, -50}, 0.016f);
  frame(declare);
  EXPECT_FLOAT_EQ(kit_get_scroll_container_data(kit_id("list")).scroll_position->y, -50);
  EXPECT_FLOAT_EQ(kit_get_scroll_container_data(kit_id("pane")).scroll_position->y, 0);
  kit_set_pointer_state(KitVec2{50, 50}, false);  // over the header: the pane
  kit_update_scroll_containers(false, KitVec2{0, -70}, 0.016f);
  EXPECT_FLOAT_EQ(kit_get_scroll_container_data(kit_id("list")).scroll_position->y, -50);
  // No frame is declared after the second wheel move: the stored position changes at once, and the
  // next layout would use it.
  EXPECT_FLOAT_EQ(kit_get_scroll_container_data(kit_id("pane")).scroll_position->y, -70);
}

// A measure that knows the element's runs: bytes from offset 4 on are twice
// as wide, and it notes every offset it was asked about.
std::vector<long> g_offsets;
KitDims measure_by_run(KitStringSlice s, const KitTextConfig*, void*) {
  // The offset in the whole text tells the two runs apart; the characters alone could not, since
  // both words are "abc".
  const long at = s.chars - s.base_chars;
  g_offsets.push_back(at);
  return KitDims{(at >= 4 ? 16.0f : 8.0f) * (float)s.length, 16};
}

TEST_F(KitTest, SameWordInTwoRunsIsMeasuredAtEachOffset) {
  make();
  kit_set_measure_text(measure_by_run, nullptr);
  g_offsets.clear();
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS);
  // The second "abc" begins at byte 4 and measures 3 * 16 = 48 against 24 for the first. If widths
  // were cached by the word alone, both would be 24 and the total 56 instead of 80.
  auto declare = [&] { kit_test_el(kit_id("p"), kit_test_decl(kit_fit(0, 0), kit_fit(0, 0)), [&] { kit_text(kit_str("abc abc"), &t); }); };
  frame(declare);
  EXPECT_NE(std::find(g_offsets.begin(), g_offsets.end(), 0), g_offsets.end());
  EXPECT_NE(std::find(g_offsets.begin(), g_offsets.end(), 4), g_offsets.end());
  EXPECT_FLOAT_EQ(box("p").width, 24 + 8 + 48);
  g_offsets.clear();
  // The unchanged text must be answered wholly from the cache, without a single call to the
  // measure function.
  frame(declare);  // cached now
  EXPECT_TRUE(g_offsets.empty());
  EXPECT_FLOAT_EQ(box("p").width, 24 + 8 + 48);
}

TEST_F(KitTest, ChangingTextStaysWithinTheWordCapacity) {
  make(16, 64);
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS);
  char text[64];
  for (int f = 0; f < 100000; ++f) {
    // A new text each time, written over the same buffer. That is allowed because the last frame's
    // commands, which point into it, are no longer read. With 64 words of room, a cache that gave
    // nothing back would fill long before the loop ends.
    snprintf(text, sizeof text, "frame %d of many words", f);
    frame([&] { kit_text(kit_str(text), &t); });
  }
  EXPECT_TRUE(errors_.types.empty());
}

TEST_F(KitTest, FullWordCacheMeasuresUncachedAndSaysSoOncePerFrame) {
  // Ten different words against room for four, spread over two texts, so the limit is passed many
  // times in the frame but reported once.
  make(16, 4);
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS, 16);
  KitRenderCommandArray cmds = frame([&] {
    kit_test_el(kit_id("p"), kit_test_decl(kit_fixed(100), kit_fit(0, 0), KIT_TOP_TO_BOTTOM), [&] {
      kit_text(kit_str("one two three four five six"), &t);
      kit_text(kit_str("seven eight nine ten"), &t);
    });
  });
  EXPECT_EQ(errors_.count(KIT_ERROR_WORDS_CAPACITY), 1);
  // Still wrapped right: 100 px hold 12 bytes.
  ASSERT_GE(cmds.length, 3);
  // "one two" is 7 bytes, and with " three" it would be 13 bytes or 104 units, just over the line.
  // Words that found no room must therefore still have been measured.
  EXPECT_EQ(std::string(cmds.items[0].text.text.chars, (size_t)cmds.items[0].text.text.length), "one two");
}

TEST_F(KitTest, FullTextCacheIsReportedOncePerFrame) {
  make(4, 64);  // room for five texts: the kit's root takes an element too
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_NONE, 16);
  static const char* kTexts[] = {"a", "b", "c", "d"};
  frame([&] {
    for (const char* text : kTexts) kit_text(kit_str(text), &t);
  });
  EXPECT_TRUE(errors_.types.empty());
  // Same texts, now with a new colour: five more entries do not fit beside
  // the previous frame's.
  const KitTextConfig red = [&] {
    // The texts are the same and just the colour differs, so the test relies on the text
    // configuration being part of what a cached text is found by.
    KitTextConfig r = t;
    r.color.r = 255;
    return r;
  }();
  KitRenderCommandArray cmds = frame([&] {
    for (const char* text : kTexts) kit_text(kit_str(text), &red);
  });
  EXPECT_EQ(errors_.count(KIT_ERROR_WORDS_CAPACITY), 1);
  ASSERT_EQ(cmds.length, 4);
  // The last text is still measured and placed: one byte, 8 units.
  EXPECT_FLOAT_EQ(cmds.items[3].box.width, 8);
}

TEST_F(KitTest, ResetMeasureCacheTakesTheNewWidths) {
  make();
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_NONE);
  auto declare = [&] { kit_test_el(kit_id("p"), kit_test_decl(kit_fit(0, 0), kit_fit(0, 0)), [&] { kit_text(kit_str("abcd"), &t); }); };
  frame(declare);
  EXPECT_FLOAT_EQ(box("p").width, 32);
  // Swapping the function does not empty the cache, so the width stays at 4 * 8 = 32 until the
  // reset below and then becomes 4 * 10 = 40. A caller that changes fonts has to make both calls.
  kit_set_measure_text([](KitStringSlice s, const KitTextConfig*, void*) { return KitDims{10.0f * s.length, 16}; },
                       nullptr);
  frame(declare);
  EXPECT_FLOAT_EQ(box("p").width, 32);  // cached: the faces are assumed unchanged
  kit_reset_measure_cache();
  frame(declare);
  EXPECT_FLOAT_EQ(box("p").width, 40);
}

TEST_F(KitTest, ContextsKeepTheirOwnState) {
  make();
  KitContext* first = ctx_;
  // The block must start zeroed and outlive the context. It is a local here, so the second context
  // may not be used after this test returns.
  std::vector<unsigned char> other(kit_min_memory_size(8, 8), 0);
  KitContext* second = kit_initialize(other.data(), other.size(), 8, 8, KitDims{100, 100}, nullptr, nullptr);
  ASSERT_NE(second, nullptr);
  frame([] { kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(300), kit_fixed(10))); });
  kit_set_current(second);
  EXPECT_EQ(kit_get_current(), second);
  // Settings belong to one context, so the second needs its own measure function.
  kit_set_measure_text(kit_test_measure8, nullptr);
  frame([] { kit_test_el(kit_id("a"), kit_test_decl(kit_fixed(7), kit_fixed(10))); });
  EXPECT_FLOAT_EQ(box("a").width, 7);
  // The same id has another size in each context, and the first still answers 300 after the second
  // ran a frame. From here on the current context no longer lies in the local block.
  kit_set_current(first);
  EXPECT_FLOAT_EQ(box("a").width, 300);
}

// ---- Golden command lists ---------------------------------------------------------------

TEST_F(KitTest, GoldenDocumentViewShape) {
  make(64, 256, KitDims{400, 300});
  // Static, so the lambdas can name it without capturing it, and the commands can point at it
  // after the frame.
  static const char kText[] = "alpha beta gamma delta epsilon";
  KitRenderCommandArray cmds = frame([] {
    KitElementDecl root = kit_test_decl(kit_fixed(400), kit_fixed(300), KIT_TOP_TO_BOTTOM);
    root.background_color = KitColor{250, 250, 250, 255};
    kit_test_el(kit_id("root"), root, [] {
      KitElementDecl pane = padded(kit_test_decl(kit_fixed(200), kit_fixed(100), KIT_TOP_TO_BOTTOM), 12, 8);
      pane.floating.attach_to = KIT_ATTACH_TO_ROOT;
      pane.floating.offset = KitVec2{10, 20};
      pane.floating.z_index = 1;
      pane.background_color = KitColor{255, 255, 255, 255};
      pane.border = KitBorderConfig{KitColor{170, 179, 191, 255}, KitBorderWidth{1, 1, 1, 1}};
      // Clips both ways with an offset of its own instead of the kit's scrolling. The column
      // therefore starts at 20 + 12 - 5 = 27 down and 10 + 12 = 22 across.
      pane.clip = KitClipConfig{true, true, false, KitVec2{0, -5}};
      kit_test_el(kit_idi("pane", 0), pane, [] {
        KitElementDecl col = padded(kit_test_decl(kit_fixed(176), kit_fit(0, 0), KIT_TOP_TO_BOTTOM), 0, 8);
        kit_test_el(kit_id("content-col"), col, [] {
          kit_test_el(kit_idi("spacer", 1), kit_test_decl(kit_grow(0, 0), kit_fixed(30)));
          const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS, 22);
          // Starts at 27 + 30 + 8 = 65, below the spacer and the gap. The column is 176 wide,
          // exactly the 22 bytes of "alpha beta gamma delta", so a line that fills the width to
          // the last unit must not break earlier. The rest starts at byte 23, after the dropped
          // space.
          kit_text(kit_str(kText), &t);
        });
      });
    });
  });
  EXPECT_EQ(kit_test_format(cmds, {"root", "pane", "content-col", "spacer"}),
            "RECT root z0 0,0 400x300 rgba(250,250,250,255)\n"
            "RECT pane z1 10,20 200x100 rgba(255,255,255,255)\n"
            "CLIP pane z1 10,20 200x100\n"
            "TEXT text z1 22,65 176x22 \"alpha beta gamma delta\"@0\n"
            "TEXT text z1 22,87 56x22 \"epsilon\"@23\n"
            "UNCLIP pane z1 10,20 200x100\n"
            "BORDER pane z1 10,20 200x100 w1,1,1,1\n");
  // Height is the spacer, the gap and two lines: 30 + 8 + 2 * 22 = 82.
  EXPECT_BOX(box("content-col"), 22, 27, 176, 82);
}

TEST_F(KitTest, GoldenRowWithCentredChildren) {
  make(64, 256, KitDims{300, 100});
  KitRenderCommandArray cmds = frame([] {
    KitElementDecl row = padded(kit_test_decl(kit_grow(0, 0), kit_fixed(40)), 8, 4);
    // Inside the padding 24 units of height are left, so the icon sits at 8 + (24 - 16) / 2 = 12
    // and the text at 8 + (24 - 20) / 2 = 10.
    row.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
    row.background_color = KitColor{10, 10, 10, 255};
    row.corner_radius = KitCornerRadius{4, 4, 4, 4};
    kit_test_el(kit_id("row"), row, [] {
      KitElementDecl icon = kit_test_decl(kit_fixed(16), kit_fixed(16));
      icon.background_color = KitColor{0, 0, 255, 255};
      kit_test_el(kit_id("icon"), icon);
      const KitTextConfig t = kit_test_text_config(KIT_WRAP_NONE, 20);
      kit_text(kit_str("Inbox"), &t);
      // An invisible spacer that pushes the last text to the right edge. The inner width of 284
      // less 16 + 40 + 16 of content and three gaps of 4 leaves it 200, so "12" starts at 300 - 8
      // - 16 = 276.
      kit_test_el(kit_id("gap"), kit_test_decl(kit_grow(0, 0), kit_fixed(1)));
      const KitTextConfig n = kit_test_text_config(KIT_WRAP_NONE, 20);
      kit_text(kit_str("12"), &n);
    });
  });
  EXPECT_EQ(kit_test_format(cmds, {"row", "icon", "gap"}),
            "RECT row z0 0,0 300x40 rgba(10,10,10,255)\n"
            "RECT icon z0 8,12 16x16 rgba(0,0,255,255)\n"
            "TEXT text z0 28,10 40x20 \"Inbox\"@0\n"
            "TEXT text z0 276,10 16x20 \"12\"@0\n");
}

TEST_F(KitTest, GoldenModalOverScrolledList) {
  make(64, 256, KitDims{200, 100});
  kit_set_culling(true);
  KitRenderCommandArray cmds = frame([] {
    KitElementDecl list = kit_test_decl(kit_fixed(200), kit_fixed(100), KIT_TOP_TO_BOTTOM);
    list.clip = KitClipConfig{false, true, false, KitVec2{0, -60}};
    kit_test_el(kit_id("list"), list, [] {
      // With the offset the rows start at -60, -20, 20, 60 and 100. The first ends at -20 and is
      // culled. The last starts exactly on the bottom edge of 100 and is still expected, so
      // touching the edge counts as visible.
      for (uint32_t i = 0; i < 5; ++i) {
        KitElementDecl r = kit_test_decl(kit_grow(0, 0), kit_fixed(40));
        r.background_color = KitColor{(float)i, 0, 0, 255};
        kit_test_el(kit_idi("row", i), r);
      }
      // Declared inside the list, yet neither clipped nor moved by it: it attaches to the root and
      // is drawn after the list's clip has ended. Centre on centre gives (200 - 80) / 2 = 60 and
      // (100 - 30) / 2 = 35.
      KitElementDecl modal = kit_test_decl(kit_fixed(80), kit_fixed(30));
      modal.floating.attach_to = KIT_ATTACH_TO_ROOT;
      modal.floating.element_point = KIT_ATTACH_CENTER_CENTER;
      modal.floating.parent_point = KIT_ATTACH_CENTER_CENTER;
      modal.floating.z_index = 20;
      modal.background_color = KitColor{0, 0, 0, 128};
      kit_test_el(kit_id("modal"), modal);
    });
  });
  EXPECT_EQ(kit_test_format(cmds, {"list", "modal"}),
            "CLIP list z0 0,0 200x100\n"
            "RECT #" + [] {
              // The rows have an index, and the formatter was given no name for them, so they are
              // expected as their hashed id in eight hex digits.
              char b[16];
              snprintf(b, sizeof b, "%08x", kit_idi("row", 1).id);
              return std::string(b);
            }() + " z0 0,-20 200x40 rgba(1,0,0,255)\n" + [] {
              std::string s;
              for (uint32_t i = 2; i < 5; ++i) {
                char b[96];
                snprintf(b, sizeof b, "RECT #%08x z0 0,%d 200x40 rgba(%u,0,0,255)\n", kit_idi("row", i).id,
                         (int)(i * 40 - 60), i);
                s += b;
              }
              return s;
            }() +
                "UNCLIP list z0 0,0 200x100\n"
                "RECT modal z20 60,35 80x30 rgba(0,0,0,128)\n");
}

// ---- Hover ---------------------------------------------------------------------------

std::vector<intptr_t> g_hovered;
// Keeps just the word, so each element in a test needs a word of its own to be told apart. The
// order of the entries is the order in which the kit made the calls.
void note_hover(KitElementId, KitPointerData, intptr_t word) { g_hovered.push_back(word); }

// An element with no children whose hover notes `word`.
void hover_el(KitElementId id, const KitElementDecl& d, intptr_t word) {
  kit_open(id);
  kit_configure(&d);
  // Applies to the element that is open, so it has to stand between the open and the close.
  kit_on_hover(note_hover, word);
  kit_close();
}

// The list clips at y 100. "row" covers 0 to 40 and "tall" 40 to 240, so more than half of "tall"
// lies outside the clip. The overlay covers the top left 100 by 100, so points with x above 100
// reach the list without meeting it.
void hover_tree(KitPointerCapture overlay_capture) {
  kit_test_el(kit_id("root"), kit_test_decl(kit_fixed(400), kit_fixed(300), KIT_TOP_TO_BOTTOM), [=] {
    KitElementDecl list = kit_test_decl(kit_fixed(200), kit_fixed(100), KIT_TOP_TO_BOTTOM);
    list.clip.vertical = true;
    kit_test_el(kit_id("list"), list, [] {
      hover_el(kit_id("row"), kit_test_decl(kit_grow(0, 0), kit_fixed(40)), 1);
      hover_el(kit_id("tall"), kit_test_decl(kit_grow(0, 0), kit_fixed(200)), 2);
    });
    KitElementDecl m = kit_test_decl(kit_fixed(100), kit_fixed(100));
    m.floating.attach_to = KIT_ATTACH_TO_ROOT;
    m.floating.z_index = 5;
    m.floating.pointer_capture = overlay_capture;
    hover_el(kit_id("overlay"), m, 3);
  });
}

TEST_F(KitTest, HoverCaptureHidesBelowPassThroughDoesNot) {
  make();
  struct {
    // The point (20, 20) lies in both the overlay and "row". Capturing leaves the overlay alone;
    // passing through adds the row after it, since the topmost root is called first.
    KitPointerCapture capture;
    std::vector<intptr_t> hovered;
  } cases[] = {{KIT_POINTER_CAPTURE, {3}}, {KIT_POINTER_PASSTHROUGH, {3, 1}}};
  for (auto& c : cases) {
    frame([&] { hover_tree(c.capture); });
    g_hovered.clear();
    kit_set_pointer_state(KitVec2{20, 20}, true);
    EXPECT_EQ(g_hovered, c.hovered);
    // Capture hides lower roots from this query too, not just from the callbacks.
    EXPECT_EQ(kit_pointer_over(kit_id("list")), c.capture == KIT_POINTER_PASSTHROUGH);
  }
}

std::vector<std::pair<intptr_t, bool>> g_inner_targets;
void note_inner_target(KitElementId, KitPointerData p, intptr_t word) { g_inner_targets.push_back({word, p.inner_target}); }

TEST_F(KitTest, OnlyTheInnermostCallbackUnderThePointerHasNoInnerTarget) {
  make();
  // A chip with a button inside, an undecorated label beside the button.
  frame([] {
    kit_test_el(kit_id("root"), kit_test_decl(kit_fixed(400), kit_fixed(300), KIT_LEFT_TO_RIGHT), [] {
      kit_open(kit_id("chip"));
      KitElementDecl chip = kit_test_decl(kit_fixed(200), kit_fixed(40), KIT_LEFT_TO_RIGHT);
      kit_configure(&chip);
      kit_on_hover(note_inner_target, 1);
      // Has no callback, so it does not count as an inner target: a press on it belongs to the
      // chip.
      kit_test_el(kit_id("label"), kit_test_decl(kit_fixed(100), kit_fixed(40)));
      kit_open(kit_id("x"));
      KitElementDecl x = kit_test_decl(kit_fixed(40), kit_fixed(40));
      kit_configure(&x);
      kit_on_hover(note_inner_target, 2);
      kit_close();
      kit_close();
    });
  });
  // The button covers x 100 to 140. At 120 both callbacks run, the outer first and flagged, and
  // the button without the flag. At 50 the chip is the innermost element that has one.
  const struct {
    float x;
    std::vector<std::pair<intptr_t, bool>> calls;
  } cases[] = {
      {120, {{1, true}, {2, false}}},  // on the button: it takes the press
      {50, {{1, false}}},              // on the label: the chip does
  };
  for (const auto& c : cases) {
    g_inner_targets.clear();
    kit_set_pointer_state(KitVec2{c.x, 20}, true);
    EXPECT_EQ(c.calls, g_inner_targets) << c.x;
    // Lets go of the button so that the next round starts with a fresh press. What this call
    // records is cleared at the top of the loop.
    kit_set_pointer_state(KitVec2{c.x, 20}, false);
  }
}

TEST_F(KitTest, ClippedOutChildIsNotHit) {
  make();
  frame([] { hover_tree(KIT_POINTER_CAPTURE); });
  g_hovered.clear();
  // An x of 150 keeps clear of the overlay, which is 100 wide and would capture the point.
  kit_set_pointer_state(KitVec2{150, 90}, false);  // inside the list, on "tall"
  EXPECT_EQ(g_hovered, std::vector<intptr_t>{2});
  g_hovered.clear();
  // Still within the box of "tall", which reaches down to 240, so it is the list's clip alone that
  // rules it out.
  kit_set_pointer_state(KitVec2{150, 150}, false);  // on "tall" but below the list's clip
  EXPECT_TRUE(g_hovered.empty());
  EXPECT_FALSE(kit_pointer_over(kit_id("tall")));
}

TEST_F(KitTest, ChildOfANestedClipOutsideTheOuterClipIsNotHit) {
  make();
  frame([] {
    KitElementDecl outer = kit_test_decl(kit_fixed(200), kit_fixed(100), KIT_TOP_TO_BOTTOM);
    outer.clip.vertical = true;
    kit_test_el(kit_id("outer"), outer, [] {
      // Pushes "inner" down to 80..180 while "outer" ends at 100, so most of the inner clip lies
      // outside the outer one.
      kit_test_el(kit_id("above"), kit_test_decl(kit_grow(0, 0), kit_fixed(80)));
      KitElementDecl inner = kit_test_decl(kit_fixed(200), kit_fixed(100), KIT_TOP_TO_BOTTOM);
      inner.clip.vertical = true;
      kit_test_el(kit_id("inner"), inner, [] {
        hover_el(kit_id("button"), kit_test_decl(kit_grow(0, 0), kit_fixed(100)), 9);
      });
    });
  });
  g_hovered.clear();
  // The point passes the nearest clip and fails the one around it, so testing the closest clip
  // alone would wrongly hit the button. At y 90 it is inside both.
  kit_set_pointer_state(KitVec2{10, 150}, false);  // inside "inner", below "outer"
  EXPECT_TRUE(g_hovered.empty());
  kit_set_pointer_state(KitVec2{10, 90}, false);
  EXPECT_EQ(g_hovered, std::vector<intptr_t>{9});
}

TEST_F(KitTest, FloatingTargetDeclaredLaterIsReportedAndTheRootTakesItsPlace) {
  make();
  frame([] {
    KitElementDecl f = kit_test_decl(kit_fixed(10), kit_fixed(10));
    f.floating.attach_to = KIT_ATTACH_TO_ELEMENT;
    // The id can be worked out early because it is a hash of the name, but no element has it yet
    // when the float is configured. The float then hangs from the root, at its offset of (5, 6).
    f.floating.parent_id = kit_id("later").id;
    f.floating.offset = KitVec2{5, 6};
    kit_test_el(kit_id("f"), f);
    kit_test_el(kit_id("later"), padded(kit_test_decl(kit_fixed(50), kit_fixed(50)), 0, 0));
  });
  EXPECT_EQ(errors_.count(KIT_ERROR_FLOATING_TARGET_NOT_FOUND), 1);
  EXPECT_BOX(box("f"), 5, 6, 10, 10);
}

TEST_F(KitTest, HoveredAnswersForTheOpenElementAndPointerStatesAdvance) {
  make();
  std::vector<KitPointerState> states;
  // The hover lambda must convert to a plain function pointer and so cannot capture. It reaches
  // this run's vector through a static pointer, set anew before use.
  static std::vector<KitPointerState>* sink;
  sink = &states;
  auto declare = [] {
    kit_open(kit_id("b"));
    KitElementDecl d = kit_test_decl(kit_fixed(50), kit_fixed(50));
    kit_configure(&d);
    kit_on_hover([](KitElementId, KitPointerData p, intptr_t) { sink->push_back(p.state); }, 0);
    kit_close();
  };
  frame(declare);
  bool hovered = false;
  // Four calls against one finished layout walk through the four states: down, still down, up,
  // still up. Each call makes one callback because the point stays on the element.
  kit_set_pointer_state(KitVec2{10, 10}, true);
  kit_set_pointer_state(KitVec2{10, 10}, true);
  kit_set_pointer_state(KitVec2{10, 10}, false);
  kit_set_pointer_state(KitVec2{10, 10}, false);
  frame([&] {
    kit_open(kit_id("b"));
    // Asked while "b" is open, and answered from the last pointer position and the last finished
    // layout, not from the frame being declared.
    hovered = kit_hovered();
    kit_close();
  });
  EXPECT_TRUE(hovered);
  EXPECT_EQ(states, (std::vector<KitPointerState>{KIT_POINTER_PRESSED_THIS_FRAME, KIT_POINTER_PRESSED,
                                                  KIT_POINTER_RELEASED_THIS_FRAME, KIT_POINTER_RELEASED}));
}

// ---- No allocation ------------------------------------------------------------------

std::atomic<long> g_allocations{0};

}  // namespace

// The replaced operators pair new with malloc and delete with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  // Replaces operator new for the whole program, so every plain new counts and a test can use just
  // the difference between two readings. It is atomic because any thread may allocate; relaxed
  // order is enough for a bare count. Direct calls to malloc are not counted.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which new must not do for a successful request, so zero bytes
  // become one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The sized form has to be replaced along with the plain one, so both hand memory back to the
// allocator it came from. free does not need the size.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

void busy_tree(int frame_no) {
  // Static, because the commands point at these characters after the function has returned. The
  // next call overwrites them, so the earlier frame's text must be finished with by then.
  static char label[32];
  snprintf(label, sizeof label, "frame %d is here", frame_no);
  const KitTextConfig t = kit_test_text_config(KIT_WRAP_WORDS);
  KitElementDecl root = kit_test_decl(kit_grow(0, 0), kit_grow(0, 0), KIT_TOP_TO_BOTTOM);
  kit_open(kit_id("root"));
  kit_configure(&root);
  KitElementDecl list = kit_test_decl(kit_grow(0, 0), kit_fixed(200), KIT_TOP_TO_BOTTOM);
  // Uses the kit's own scrolling, so the counted span covers the stored scroll position and the
  // wheel call as well.
  list.clip = KitClipConfig{false, true, true, KitVec2{}};
  kit_open(kit_id("list"));
  kit_configure(&list);
  for (uint32_t i = 0; i < 20; ++i) {
    kit_open(kit_idi("row", i));
    KitElementDecl r = kit_test_decl(kit_grow(0, 0), kit_fit(0, 0));
    r.background_color = KitColor{1, 1, 1, 255};
    kit_configure(&r);
    kit_on_hover(note_hover, i);
    kit_text(kit_str(label), &t);
    kit_close();
  }
  // Ends the list, so the menu that follows is declared under "root", whose close comes last.
  kit_close();
  KitElementDecl f = kit_test_decl(kit_fixed(50), kit_fixed(50));
  f.floating.attach_to = KIT_ATTACH_TO_ROOT;
  kit_open(kit_id("menu"));
  kit_configure(&f);
  kit_close();
  kit_close();
}

TEST_F(KitTest, NoAllocationFromInitialiseToTheEndOfTheSecondFrame) {
  // Allocated before the first reading, so the block itself is not counted.
  std::vector<unsigned char> block(kit_min_memory_size(8192, 16384), 0);
  // Room set aside in advance, so a hover callback inside the counted span can record without
  // allocating.
  g_hovered.reserve(64);
  g_hovered.clear();
  const long before = g_allocations.load();
  KitContext* c = kit_initialize(block.data(), block.size(), 8192, 16384, KitDims{800, 600}, nullptr, nullptr);
  kit_set_current(c);
  kit_set_measure_text(kit_test_measure8, nullptr);
  kit_set_culling(true);
  kit_begin_layout();
  busy_tree(1);
  kit_end_layout();
  kit_set_pointer_state(KitVec2{10, 10}, true);
  kit_update_scroll_containers(false, KitVec2{0, -10}, 0.016f);
  kit_begin_layout();
  busy_tree(2);
  KitRenderCommandArray cmds = kit_end_layout();
  // Read before the checks, because the test macros may allocate themselves.
  const long after = g_allocations.load();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(after - before, 0);
  // Makes the zero mean something: the frame really built and drew its rows.
  EXPECT_GT(cmds.length, 20);
}

// ---- The finished layout for the hit-target layer --------------------------------------

TEST_F(KitTest, FinishedLayoutListsRootsElementsAndEnclosingClips) {
  make();
  frame([] { hover_tree(KIT_POINTER_CAPTURE); });
  // Drawing order puts the tree at z 0 first and the overlay at z 5 second, which the next lines
  // rely on for their indexes.
  ASSERT_EQ(kit_root_count(), 2);
  KitRootInfo main{}, overlay{};
  ASSERT_TRUE(kit_root_get(0, &main));
  ASSERT_TRUE(kit_root_get(1, &overlay));
  EXPECT_FALSE(main.floating);
  EXPECT_TRUE(overlay.floating);
  EXPECT_EQ(overlay.pointer_capture, KIT_POINTER_CAPTURE);
  KitElementInfo info{};
  // The root gives an index into the element list, not an id, so the two calls belong to the same
  // finished layout.
  ASSERT_TRUE(kit_element_get(overlay.element, &info));
  EXPECT_EQ(info.id.id, kit_id("overlay").id);
  EXPECT_EQ(info.hover_user_word, 3);
  // The overlay is in a tree of its own with no clip above it, hence 0.
  EXPECT_EQ(info.clip_id, 0u);
  bool found_row = false;
  for (int32_t i = 0; i < kit_element_count(); ++i) {
    ASSERT_TRUE(kit_element_get(i, &info));
    if (info.id.id != kit_id("row").id) continue;
    found_row = true;
    EXPECT_EQ(info.clip_id, kit_id("list").id);
    // The name comes as a pointer and a length, so a bounded string is built instead of relying on
    // an ending zero.
    EXPECT_STREQ(std::string(info.id.string_id.chars, (size_t)info.id.string_id.length).c_str(), "row");
  }
  // Without this the loop would pass even if "row" were missing from the list.
  EXPECT_TRUE(found_row);
}

}  // namespace
