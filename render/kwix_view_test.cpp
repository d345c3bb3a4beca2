/*
 * Builds views from KWIX bytes, markup text or saved files, draws them into a software-rendered
 * target and checks what comes out. A handle wraps a view: drawing the handle lays the document
 * out into text runs, and hit tests, widths and scroll limits are then read from those runs and
 * the view's cached state. The order matters: create, draw, query, free, because runs exist only
 * after a layout. Positions in the text are byte offsets, shared by hit testing, selection and
 * export. The DocExport cases feed the HTML writers directly and need no renderer.
 */
#include "render/kwix_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kwix/kwix_test_support.h"
#include "render/glyph_atlas.h"
#include "render/kwix_doc_export.h"
#include "render/kwix_view_api.h"
#include "render/render_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// Packed colours keep red in the lowest byte, then green, blue and alpha, which is how the pixel
// and rgb565 checks below take them apart.
constexpr uint32_t BLACK = 0xFF000000u, WHITE = 0xFFFFFFFFu;

// Gives each test an 800 by 600 target and the last-resort font as default, so that layout does
// not depend on a font the test failed to name.
class DocView : public SoftwareRenderTest {
 protected:
  void SetUp() override {
    REQUIRE_FONT(TEST_FONT_DEJAVU);
    open_target(800, 600);
    render_ctx_set_default_font_path(ctx_, KWIX_VIEW_LAST_RESORT_FONT);
  }
  // Makes a view without a subject, black on white. The null check is an EXPECT because gtest's
  // ASSERT macros return without a value and so compile only in void functions. The caller frees
  // the handle.
  KwixViewHandle* markup(const char* body, int size = 16) {
    char error[256] = "";
    KwixViewHandle* h = kwix_view_from_markup(ctx_, nullptr, body, BLACK, WHITE, size, error, sizeof error);
    EXPECT_NE(h, nullptr) << error;
    return h;
  }
  // Renders once so the view has text runs.
  void draw(KwixViewHandle* h, float scale = 1) {
    // A failed ASSERT here leaves only this helper; the test that called it carries on.
    float content = 0;
    ASSERT_EQ(kwix_view_draw(ctx_, h, &content, 0, 0, 800, 600, 0, scale), RENDER_OK);
  }
};

// Builds a version 1 document reading "see word after" with a link on "word". The link opens with
// 0x0E, a 1, a length byte and the target, and closes with 0x0F. None of these bytes count in text
// offsets, so "word" covers 4 up to 8 and the text ends at 14.
kwix_test::Bytes linked_document() {
  kwix_test::V1 v;
  kwix_test::Styles st;
  st.table(5, kwix_test::header(1, 0), kwix_test::text_record());
  v.styles = st.build();
  std::string target = "https://example.test/a";
  kwix_test::Bytes t = kwix_test::bytes("\x02see ");
  t.push_back(0x0E);
  t.push_back(1);
  // The length goes into a single byte, so a target may have at most 255 bytes; this one has 22.
  t.push_back((uint8_t)target.size());
  kwix_test::append(t, kwix_test::bytes(target));
  kwix_test::append(t, kwix_test::bytes("word"));
  t.push_back(0x0F);
  kwix_test::append(t, kwix_test::bytes(" after"));
  t.push_back(0x03);
  v.text = t;
  return v.build();
}

// Scans the metadata pairs for key 2, the one that is present when a view is made with a subject
// and absent when the subject is empty.
bool has_subject(const KwixDocument& d) {
  for (uint32_t i = 0; i < d.meta.count; ++i)
    if (d.meta.pairs[i].key == 2) return true;
  return false;
}

}  // namespace

// The texture pointer stays the same even across a redraw, so it cannot show whether one took
// place. The layout_passes counter does: it stands still on a repeated key and goes up by one
// after a changed selection.
TEST_F(DocView, SameKeyReusesTheTextureAndSelectionRedraws) {
  KwixViewHandle* h = markup("hello world");
  KwixView* v = h->view;
  SDL_Texture* first = v->render(400, 300, nullptr, 0, 0, 1);
  ASSERT_NE(first, nullptr);
  uint64_t passes = v->layout_passes;
  EXPECT_EQ(v->render(400, 300, nullptr, 0, 0, 1), first);
  EXPECT_EQ(v->layout_passes, passes);
  v->select(0, 5, 10, 20, 30);
  EXPECT_EQ(v->render(400, 300, nullptr, 0, 0, 1), first);
  EXPECT_EQ(v->layout_passes, passes + 1);
  v->select(0, 5, 10, 20, 30);  // unchanged: no redraw
  EXPECT_EQ(v->render(400, 300, nullptr, 0, 0, 1), first);
  EXPECT_EQ(v->layout_passes, passes + 1);
  // Opacity is limited to 0 to 255 rather than wrapped: 300 would otherwise end as 44 in a byte.
  v->set_opacity(300);
  EXPECT_EQ(v->opacity, 255);
  v->set_opacity(-5);
  EXPECT_EQ(v->opacity, 0);
  kwix_view_free(ctx_, h);
}

// Zero, negative and non-finite zooms fall back to 1, while other values are limited to the range
// 0.25 to 4: 0.1 becomes 0.25 and 10 becomes 4. The zoom in use is read back from the view's
// render key.
TEST_F(DocView, ZoomIsClampedAndBadSizesRefused) {
  KwixViewHandle* h = markup("zoom");
  KwixView* v = h->view;
  struct Case {
    float zoom, used;
  } cases[] = {{0, 1}, {-2, 1}, {NAN, 1}, {INFINITY, 1}, {0.1f, 0.25f}, {10, 4}, {2, 2}};
  for (const Case& c : cases) {
    ASSERT_NE(v->render(300, 200, nullptr, 0, 0, c.zoom), nullptr);
    EXPECT_EQ(v->key_zoom, c.used) << c.zoom;
  }
  KwixViewError e{};
  // A zero width is refused before anything is drawn, with a null texture and a filled-in error,
  // in contrast to a bad zoom, which is replaced.
  EXPECT_EQ(v->render(0, 200, &e, 0, 0, 1), nullptr);
  EXPECT_EQ(e.code, KWIX_VIEW_BAD_ARGUMENT);
  EXPECT_STREQ(e.message, "bad argument");
  // Scroll beyond the end clamps to the content; zoom 1 allows no horizontal scroll.
  v->render(300, 200, nullptr, 50, 1e6f, 1);
  EXPECT_EQ(v->scroll.scroll_x, 0);
  // The lower bound of 0 matters when the content is shorter than the viewport: the difference is
  // then negative, and the scroll position must stay at 0.
  EXPECT_EQ(v->scroll.scroll_y, std::max(0.0f, v->scroll.content_height - v->scroll.viewport_height));
  kwix_view_free(ctx_, h);
}

// The two ways of opening bytes treat an undecodable document differently. kwix_view_create
// returns a view that renders but has no text, and reports the reason in the error;
// kwix_view_from_bytes returns null and only a message. Callers of the first must therefore look
// at the code as well as the pointer.
TEST_F(DocView, CreationFailures) {
  KwixViewError e{};
  EXPECT_EQ(kwix_view_create(renderer_, nullptr, 0, nullptr, &e), nullptr);
  EXPECT_EQ(e.code, KWIX_VIEW_BAD_ARGUMENT);
  EXPECT_STREQ(e.message, "renderer and document bytes are required");

  // An undecodable document still gives a view, with code 4 and the decoder's text.
  kwix_test::Bytes bad = kwix_test::meta({{30, {1}}, {2, kwix_test::bytes("s")}});
  bad.push_back(0x1C);
  // Announces 1000 bytes of section body and then ends, so the decoder stops on the length itself.
  // The metadata in front of it is well formed, which puts the failure at offset 9 and not at the
  // start.
  kwix_test::put_u32(bad, 1000);
  KwixView* v = kwix_view_create(renderer_, bad.data(), bad.size(), nullptr, &e);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(e.code, KWIX_VIEW_UNDISPLAYABLE);
  EXPECT_STREQ(e.message, "kwix_decode failed: bad_length (styles section) at offset 9");
  EXPECT_NE(v->render(400, 300, nullptr, 0, 0, 1), nullptr);
  size_t n = 0;
  v->plain_text(&n);
  EXPECT_EQ(n, 0u);
  kwix_view_destroy(v);

  char error[256];
  EXPECT_EQ(kwix_view_from_bytes(ctx_, nullptr, 0, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "no document bytes");
  EXPECT_EQ(kwix_view_from_bytes(ctx_, bad.data(), bad.size(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Not a readable KWIX document (bad_length: styles section)");
}

// An offset is chosen by comparing x with the middle of each character, and it must fall between
// whole UTF-8 characters. The bytes are a at 0, b at 1, the euro sign from 2 up to 5, c at 5 and d
// at 6.
TEST_F(DocView, HitTestsLandOnCharacterBoundaries) {
  // The literal is split because a hex escape swallows the hex digits that follow it; c and d are
  // such digits and would be read as part of \xAC.
  KwixViewHandle* h = markup(
      "ab\xE2\x82\xAC"
      "cd");  // a three-byte euro sign in the middle
  draw(h);
  KwixView* v = h->view;
  ASSERT_EQ(v->runs.size(), 1u);
  const KwixTextRun& r = v->runs[0];
  // Prefix widths take a byte count, so w1 is the right edge of "a" and w2 that of "b". Their mean
  // is the middle of "b", the point where the answer changes from 1 to 2.
  float w1 = kwix_text_run_prefix_width(v, r, 1), w2 = kwix_text_run_prefix_width(v, r, 2);
  float y = r.y + r.height / 2;
  uint64_t off = 99;
  // Exactly on the midpoint of the second character: after it.
  ASSERT_TRUE(v->hit_test(r.x + (w1 + w2) / 2, y, &off));
  EXPECT_EQ(off, 2u);
  ASSERT_TRUE(v->hit_test(r.x + (w1 + w2) / 2 - 0.01f, y, &off));
  EXPECT_EQ(off, 1u);
  // Anywhere across the euro sign: before or after it, never inside.
  float w5 = kwix_text_run_prefix_width(v, r, 5);
  // Half-pixel steps from offset 2 to offset 5 also cover the bytes inside the sign, where an
  // answer of 3 or 4 would cut the character in two.
  for (float x = r.x + w2; x <= r.x + w5; x += 0.5f) {
    ASSERT_TRUE(v->hit_test(x, y, &off));
    EXPECT_TRUE(off == 2 || off == 5) << off;
  }
  // Points beside the line still hit: x far to the right gives the end of the run and x to the
  // left gives its start.
  ASSERT_TRUE(v->hit_test(r.x + r.width + 500, y, &off));
  EXPECT_EQ(off, r.end);
  ASSERT_TRUE(v->hit_test(r.x - 50, y, &off));
  EXPECT_EQ(off, r.start);
  kwix_view_free(ctx_, h);
}

// Guards the lifetime of text made up by the layout. Such strings sit in a pool that another
// view's layout empties, so a hit test on the first view must not depend on what the pool holds by
// then.
TEST_F(DocView, HitTestsSurviveAnotherViewsLayout) {
  // A list item whose text starts like its marker: the marker "1.", a string
  // the layout generates, gets a run of its own.
  kwix_test::V1 list;
  kwix_test::Styles st;
  st.table(5, kwix_test::header(1, 0), kwix_test::text_record());
  list.styles = st.build();
  list.text = kwix_test::bytes({0x02, 0x19, 0, 0, '1', '.', ' ', 'x', 0x17, 0x03});
  kwix_test::Bytes doc = list.build();
  char error[256] = "";
  KwixViewHandle* a = kwix_view_from_bytes(ctx_, doc.data(), doc.size(), error, sizeof error);
  ASSERT_NE(a, nullptr) << error;
  KwixViewHandle* b = markup("second\n\nview");
  draw(a);
  const KwixTextRun* marker = nullptr;
  // Both the marker and the item's own text can yield a run reading "1.", so the leftmost one is
  // taken as the marker.
  for (const KwixTextRun& r : a->view->runs)
    if (r.text == "1." && (!marker || r.x < marker->x)) marker = &r;
  ASSERT_NE(marker, nullptr);
  // Three quarters across is past the middle of the marker, so the hit test has to measure its
  // characters instead of answering with the run's start by default.
  float x = marker->x + marker->width * 0.75f, y = marker->y + marker->height / 2;
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(a->view->hit_test(x, y, &before));
  draw(b);  // empties the text pool that held the marker
  kwix_view_free(ctx_, b);
  ASSERT_TRUE(a->view->hit_test(x, y, &after));
  EXPECT_EQ(before, after);
  kwix_view_free(ctx_, a);
}

// Covers the path from markup text to document: control bytes, colours, font size and subject.
// Between fixed opening and closing bytes, a run of three newlines becomes one 0x0B, a single
// newline and a tab stay as they are, and the control byte 0x01 is dropped.
TEST_F(DocView, MarkupDocuments) {
  std::vector<uint8_t> section = kwix_markup_text_section("a\n\n\nb");
  EXPECT_EQ(section, (std::vector<uint8_t>{0x02, 0x11, 0x00, 0x61, 0x0B, 0x62, 0x14, 0x03}));
  EXPECT_EQ(kwix_markup_text_section("x\ny\x01\tz"),
            (std::vector<uint8_t>{0x02, 0x11, 0x00, 'x', '\n', 'y', '\t', 'z', 0x14, 0x03}));
  EXPECT_EQ(kwix_packed_to_rgb565(BLACK), 0);
  EXPECT_EQ(kwix_packed_to_rgb565(WHITE), 0xFFFF);

  // Black is written as 17, font size 250 as 16.
  char error[256] = "";
  KwixViewHandle* h = kwix_view_from_markup(ctx_, "", "body", WHITE, BLACK, 250, error, sizeof error);
  ASSERT_NE(h, nullptr) << error;
  // An empty subject leaves no pair in the metadata, not a pair with an empty value.
  EXPECT_FALSE(has_subject(h->view->engine.document));
  const KwixDocument& d = h->view->engine.document;
  ASSERT_TRUE(d.styles.has_page_background);
  // The colour is stored low byte first. It reads 17 although the plain conversion of BLACK gives
  // 0, so the substitution happens when the document is written and not in kwix_packed_to_rgb565.
  EXPECT_EQ(d.styles.page_background.data[0] | (d.styles.page_background.data[1] << 8), 17);
  KwixTextStyle style;
  kwix_text_style_get(&d.styles, 0, &style);
  EXPECT_EQ(style.size, 16);
  kwix_view_free(ctx_, h);

  // A background whose colour value has 0x1D as its low byte still gives a view.
  uint32_t packed = 0xFF000000u | (0x80u << 8) | (0xE8u << 16);  // rgb565 0x041D
  // Green 0x80 keeps its top six bits, 0x20, and moves up five places to 0x400; blue 0xE8 keeps
  // its top five, 0x1D. Together with red 0 that makes 0x041D.
  ASSERT_EQ(kwix_packed_to_rgb565(packed), 0x041D);
  KwixViewHandle* g = kwix_view_from_markup(ctx_, "subject", "x", BLACK, packed, 16, error, sizeof error);
  ASSERT_NE(g, nullptr) << error;
  // A view pointer alone would not prove the document decoded, so the engine's own flag and the
  // subject are checked too.
  EXPECT_TRUE(g->view->engine.displayable);
  EXPECT_TRUE(has_subject(g->view->engine.document));
  kwix_view_free(ctx_, g);
}

// Both loaders answer a 600000-byte file with the read error, not with the "Not a readable KWIX
// document" text that kwix_view_from_bytes gives for undecodable bytes. The small linked document
// opens through either.
TEST_F(DocView, PreservedFiles) {
  TestDir dir("docview");
  std::string big = dir.file("big.kwix");
  ASSERT_TRUE(test_write_file(big, std::string(600000, 'x')));
  char error[256] = "";
  EXPECT_EQ(kwix_view_from_preserved_file(ctx_, big.c_str(), error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Could not read the preserved message document");
  EXPECT_EQ(kwix_view_from_preserved_file_styled(ctx_, big.c_str(), BLACK, WHITE, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "Could not read the preserved message document");

  std::string good = dir.file("good.kwix");
  ASSERT_TRUE(test_write_file(good, linked_document()));
  KwixViewHandle* h = kwix_view_from_preserved_file(ctx_, good.c_str(), error, sizeof error);
  ASSERT_NE(h, nullptr) << error;
  kwix_view_free(ctx_, h);
  h = kwix_view_from_preserved_file_styled(ctx_, good.c_str(), BLACK, WHITE, error, sizeof error);
  ASSERT_NE(h, nullptr) << error;
  kwix_view_free(ctx_, h);
}

// Drawing may set a clip of its own but has to put back the caller's, or whatever the caller draws
// next would be cut to the wrong area.
TEST_F(DocView, DrawingKeepsTheCallersClip) {
  KwixViewHandle* h = markup("clip");
  SDL_Rect clip{10, 20, 100, 50};
  SDL_RenderSetClipRect(renderer_, &clip);
  // Starts at -1 so that a draw which leaves the height unwritten fails the check below.
  float content = -1;
  EXPECT_EQ(kwix_view_draw(ctx_, h, &content, 0, 0, 300, 200, 0, 8), RENDER_OK);
  // The scale of 8 passed to kwix_view_draw arrives as zoom 1, unlike a direct render call, where
  // 10 is limited to 4.
  EXPECT_EQ(h->view->key_zoom, 1);
  EXPECT_GT(content, 0);
  SDL_Rect after{};
  ASSERT_TRUE(SDL_RenderIsClipEnabled(renderer_));
  SDL_RenderGetClipRect(renderer_, &after);
  EXPECT_EQ(after.x, 10);
  EXPECT_EQ(after.y, 20);
  EXPECT_EQ(after.w, 100);
  EXPECT_EQ(after.h, 50);
  SDL_RenderSetClipRect(renderer_, nullptr);
  // A width under one pixel counts as nothing to draw: the call succeeds and sets the height to 0.
  // A null handle, in contrast, is an argument error.
  EXPECT_EQ(kwix_view_draw(ctx_, h, &content, 0, 0, 0.5f, 200, 0, 1), RENDER_OK);
  EXPECT_EQ(content, 0);
  EXPECT_EQ(kwix_view_draw(ctx_, nullptr, &content, 0, 0, 10, 10, 0, 1), RENDER_BAD_ARGUMENT);
  kwix_view_free(ctx_, h);
}

// Exports hand back malloc'd strings, one plain and one HTML, which the caller must release with
// std::free, even when the range is empty.
TEST_F(DocView, ExportTextRangesAndLinks) {
  kwix_test::Bytes doc = linked_document();
  char error[256] = "";
  KwixViewHandle* h = kwix_view_from_bytes(ctx_, doc.data(), doc.size(), error, sizeof error);
  ASSERT_NE(h, nullptr) << error;
  char *plain = nullptr, *html = nullptr;
  ASSERT_EQ(kwix_doc_export_text(h, &plain, &html), 1);
  EXPECT_STREQ(plain, "see word after");
  EXPECT_STREQ(html, "see <a href=\"https://example.test/a\">word</a> after");
  std::free(plain);
  std::free(html);

  char *p1, *h1, *p2, *h2;
  // Range ends may come in either order. From 3 up to 9 the text is the space at 3, "word" and the
  // space at 8.
  ASSERT_EQ(kwix_doc_export_range(h, 9, 3, &p1, &h1), 1);
  ASSERT_EQ(kwix_doc_export_range(h, 3, 9, &p2, &h2), 1);
  EXPECT_STREQ(p1, p2);
  EXPECT_STREQ(h1, h2);
  EXPECT_STREQ(p1, " word ");
  std::free(p1), std::free(h1), std::free(p2), std::free(h2);
  ASSERT_EQ(kwix_doc_export_range(h, 5, 5, &p1, &h1), 1);
  EXPECT_STREQ(p1, "");
  EXPECT_STREQ(h1, "");
  std::free(p1), std::free(h1);

  char link[64];
  EXPECT_EQ(kwix_doc_link_at(h, 8, link, sizeof link), 1);  // just after "word"
  EXPECT_STREQ(link, "https://example.test/a");
  // Without a link the call returns 0 and also empties the buffer, so the address left by the
  // previous call does not linger.
  EXPECT_EQ(kwix_doc_link_at(h, 1, link, sizeof link), 0);
  EXPECT_STREQ(link, "");
  // The target needs 23 bytes with its terminator. In a 10-byte buffer the call reports no link
  // instead of handing out a shortened address.
  EXPECT_EQ(kwix_doc_link_at(h, 5, link, 10), 0);  // the buffer is too short
  kwix_view_free(ctx_, h);
}

// With plain false, web addresses become links, markup characters are escaped and a newline turns
// into a line break; a trailing comma stays outside the link, and a scheme with nothing after it
// stays text. With plain true, the address is left unlinked, and each bullet line becomes a list
// of its own.
TEST(DocExport, TextRunsToHtml) {
  struct Case {
    const char* text;
    bool plain;
    const char* html;
  } cases[] = {
      {"see https://a.test/x, then", false, "see <a href=\"https://a.test/x\">https://a.test/x</a>, then"},
      {"http://", false, "http://"},
      {"https://", false, "https://"},
      {"https://a\"b", false, "https://a\"b"},
      {"\xE2\x80\xA2 one\n\xE2\x80\xA2 two", true, "<ul><li>one</li></ul><ul><li>two</li></ul>"},
      {"a<b & c\nd", false, "a&lt;b &amp; c<br>d"},
      {"plain https://a.test", true, "plain https://a.test"},
  };
  for (const Case& c : cases) {
    std::string html;
    html_append_text(&html, c.text, std::strlen(c.text), c.plain);
    EXPECT_EQ(html, c.html) << c.text;
  }
  EXPECT_FALSE(text_is_http_url("ftp://x", 7));
  EXPECT_TRUE(text_is_http_url("http://x", 8));
}

// Hand-builds a root with three text siblings to check how style picks the tag. Size 24 with flag
// 1 gives a strong heading, the same size without the flag gives bare text, and size 14 gives
// code, so size alone does not make a heading.
TEST(DocExport, NodesToHtml) {
  std::vector<KwixNode> nodes(4);
  for (KwixNode& n : nodes) {
    n = KwixNode{};
    // Links are indices into the array and -1 means none; a zero left by the initialiser would
    // point at the root.
    n.parent = n.first_child = n.next_sibling = -1;
  }
  static const char kBig[] = "Title", kSmall[] = "x=1", kPlain[] = "Big";
  nodes[0].kind = KWIX_NODE_DOCUMENT;
  nodes[0].first_child = 1;
  nodes[1] = nodes[2] = nodes[3] = nodes[0];
  nodes[1].kind = nodes[2].kind = nodes[3].kind = KWIX_NODE_TEXT;
  // The copies above brought along the root's first_child of 1. Left in place, it would make node
  // 1 its own child and the walk would never end.
  nodes[1].first_child = nodes[2].first_child = nodes[3].first_child = -1;
  nodes[1].next_sibling = 2;
  nodes[2].next_sibling = 3;
  nodes[1].style.size = 24;
  nodes[1].style.flags = 1;
  nodes[1].text = {(const uint8_t*)kBig, 5};
  nodes[2].style.size = 14;
  nodes[2].text = {(const uint8_t*)kSmall, 3};
  nodes[3].style.size = 24;
  nodes[3].text = {(const uint8_t*)kPlain, 3};
  KwixDisplay d{};
  d.nodes = nodes.data();
  d.count = 4;
  std::string html;
  kwix_html_export_node(&d, 0, &html, false);
  EXPECT_EQ(html, "<h2><strong>Title</strong></h2><code>x=1</code>Big");
}

// A closed view's memory block goes to the next view. The test shows that leftovers in the block,
// such as words measured at size 48, do not change the layout: positions and height must match
// those of a view made earlier from the same body.
TEST_F(DocView, ANewViewTakesTheLastClosedViewsKitBlockAndLaysOutAsInAFreshOne) {
  const char* body = "The locker code is in the attachment.\n\nClaim it before Friday.";
  // Two views at once never share a block.
  KwixViewHandle* fresh = markup(body);
  KwixViewHandle* other = markup("another document", 40);
  EXPECT_NE(fresh->view->kit_memory.get(), other->view->kit_memory.get());
  draw(fresh);
  draw(other);
  const float fresh_height = fresh->content_height;
  // The runs belong to the view, so they are copied before it is freed.
  std::vector<KwixTextRun> fresh_runs = fresh->view->runs;
  kwix_view_free(ctx_, other);
  kwix_view_free(ctx_, fresh);

  // A view of other words at another size closes; the next view takes its block.
  KwixViewHandle* before = markup("wide words at a large size fill the word cache", 48);
  draw(before);
  // Kept only to compare addresses; it is not read through once the view is gone.
  const unsigned char* block = before->view->kit_memory.get();
  kwix_view_free(ctx_, before);
  KwixViewHandle* reused = markup(body);
  EXPECT_EQ(reused->view->kit_memory.get(), block);
  draw(reused);
  EXPECT_EQ(reused->content_height, fresh_height);
  ASSERT_EQ(reused->view->runs.size(), fresh_runs.size());
  for (size_t i = 0; i < fresh_runs.size(); ++i) {
    const KwixTextRun &a = fresh_runs[i], &b = reused->view->runs[i];
    EXPECT_EQ(b.text, a.text);
    EXPECT_FLOAT_EQ(b.x, a.x);
    EXPECT_FLOAT_EQ(b.y, a.y);
    EXPECT_FLOAT_EQ(b.width, a.width);
    EXPECT_EQ(b.start, a.start);
  }
  uint64_t offset = 0;
  // One pixel into the first run lies left of the middle of its first character, so the answer is
  // the run's start.
  ASSERT_TRUE(reused->view->hit_test(fresh_runs[0].x + 1, fresh_runs[0].y + 1, &offset));
  EXPECT_EQ(offset, fresh_runs[0].start);
  kwix_view_free(ctx_, reused);
}

// The display list does not depend on width: changing the width measures the same blocks again. A
// view whose list was built early must therefore match one that built it during its first render.
TEST_F(DocView, DisplayListBuiltAheadOrKeptAcrossWidthsLaysOutAsABuildAtThatWidth) {
  std::string body;
  for (int i = 0; i < 40; ++i) body += "Paragraph " + std::to_string(i) + " of words that wrap at a narrow width.\n\n";
  KwixViewHandle* direct = markup(body.c_str());
  KwixViewHandle* ahead = markup(body.c_str());
  ahead->view->build_display_list();
  ASSERT_FALSE(ahead->view->engine.blocks.empty());
  const KwixBlock* first_block = ahead->view->engine.blocks[0].get();
  // The return to 800 after 300 would expose measurements left over from the narrow pass.
  for (int width : {800, 300, 800}) {
    ASSERT_NE(direct->view->render(width, 600, nullptr, 0, 0, 1), nullptr);
    ASSERT_NE(ahead->view->render(width, 600, nullptr, 0, 0, 1), nullptr);
    EXPECT_EQ(ahead->view->engine.blocks[0].get(), first_block) << width;  // re-measured, not rebuilt
    EXPECT_FLOAT_EQ(ahead->view->content_height(width, 1), direct->view->content_height(width, 1)) << width;
    ASSERT_EQ(ahead->view->runs.size(), direct->view->runs.size()) << width;
    for (size_t i = 0; i < direct->view->runs.size(); ++i) {
      EXPECT_EQ(ahead->view->runs[i].text, direct->view->runs[i].text);
      EXPECT_FLOAT_EQ(ahead->view->runs[i].y, direct->view->runs[i].y);
    }
  }
  // Confirms that the two widths really wrap differently; otherwise the comparisons above would
  // prove little.
  EXPECT_GT(direct->view->content_height(300, 1), direct->view->content_height(800, 1));
  kwix_view_free(ctx_, ahead);
  kwix_view_free(ctx_, direct);
}

// A view finished with its prewarm left for later, as the frame loop opens one.
static KwixViewHandle* deferred_view(RenderContext* ctx, const char* body) {
  KwixViewPrepared* prepared = kwix_view_prepare_markup("Subject", body, BLACK, WHITE, 16);
  // Must be set before the finish call, since that call turns the prepared data into a view and is
  // where the flag is honoured.
  prepared->defer_prewarm = true;
  char error[160] = "";
  KwixViewHandle* h = kwix_view_finish_prepared(ctx, prepared, error, sizeof error);
  EXPECT_NE(h, nullptr) << error;
  return h;
}

// A slice call returns true once no work is left. Each unfinished slice must add glyphs yet stay
// short of the full count, so the call that rasterises the last ones is also the one that reports
// completion.
TEST_F(DocView, APrewarmInSlicesRasterisesWhatTheWholeOneDoes) {
  KwixViewHandle* whole = deferred_view(ctx_, "body");
  KwixViewHandle* sliced = deferred_view(ctx_, "body");
  ASSERT_TRUE(whole && sliced);
  kwix_view_prewarm_glyphs(whole);
  const size_t all = atlas_glyph_count(whole->view->text);
  size_t last = atlas_glyph_count(sliced->view->text);
  // Holds although the other view is already fully warmed, which shows that the counts are kept
  // per view.
  EXPECT_LT(last, all);
  // Starts at 1 so that the final call, the one returning true and ending the loop, is counted as
  // well.
  int slices = 1;
  for (; !kwix_view_prewarm_glyph_slice(sliced); slices++) {
    // Ends the test if the slices never report completion, instead of looping forever.
    ASSERT_LT(slices, 20);
    const size_t now = atlas_glyph_count(sliced->view->text);
    EXPECT_GT(now, last);
    EXPECT_LT(now, all);
    last = now;
  }
  EXPECT_GT(slices, 1);
  EXPECT_EQ(atlas_glyph_count(sliced->view->text), all);
  EXPECT_TRUE(kwix_view_prewarm_glyph_slice(sliced));  // done stays done
  EXPECT_EQ(atlas_glyph_count(sliced->view->text), all);
  EXPECT_TRUE(kwix_view_prewarm_glyph_slice(nullptr));
  kwix_view_free(ctx_, sliced);
  kwix_view_free(ctx_, whole);
}

TEST_F(DocView, ALayOutAheadOfTheFirstDrawGivesTheSameDraw) {
  std::string body;
  for (int i = 0; i < 60; ++i) body += "Paragraph " + std::to_string(i) + " of words that wrap at a narrow width.\n\n";
  KwixViewHandle* direct = markup(body.c_str());
  KwixViewHandle* ahead = markup(body.c_str());
  // Fractional sizes are cut to whole pixels, 420.7 to 420 and 300.2 to 300. The draw below passes
  // the same fractions, so it asks for the size already laid out.
  kwix_view_lay_out(ahead, 420.7f, 300.2f);
  EXPECT_EQ(ahead->view->laid_out_width, 420);
  EXPECT_EQ(ahead->view->laid_out_height, 300);
  EXPECT_EQ(ahead->view->layout_passes, 0u);  // nothing drawn yet
  kwix_view_lay_out(nullptr, 420, 300);
  for (KwixViewHandle* h : {direct, ahead}) {
    float content = 0;
    ASSERT_EQ(kwix_view_draw(ctx_, h, &content, 0, 0, 420.7f, 300.2f, 0, 1), RENDER_OK);
  }
  EXPECT_FLOAT_EQ(ahead->content_height, direct->content_height);
  ASSERT_EQ(ahead->view->runs.size(), direct->view->runs.size());
  for (size_t i = 0; i < direct->view->runs.size(); ++i) {
    EXPECT_EQ(ahead->view->runs[i].text, direct->view->runs[i].text);
    EXPECT_FLOAT_EQ(ahead->view->runs[i].y, direct->view->runs[i].y);
  }
  kwix_view_free(ctx_, ahead);
  kwix_view_free(ctx_, direct);
}

// The page is copied onto the frame: an opaque one covers what lies beneath,
// a translucent one lets it show through.
TEST_F(DocView, AnOpaquePageCoversTheFrameAndATranslucentOneLetsItThrough) {
  KwixViewHandle* h = markup("x");
  struct Case {
    int alpha;
    int green_low, green_high;  // of a pixel far from the text, over red
  } cases[] = {{255, 255, 255}, {100, 60, 140}};
  for (const Case& c : cases) {
    // The frame is made red again for each case; otherwise the translucent page would blend over
    // the white left by the opaque one.
    soft_->clear(255, 0, 0);
    kwix_view_set_alpha(h, c.alpha);
    float content = 0;
    ASSERT_EQ(kwix_view_draw(ctx_, h, &content, 0, 0, 800, 600, 0, 1), RENDER_OK);
    const uint32_t p = pixel(700, 500);
    EXPECT_EQ(p & 0xFFu, 255u) << c.alpha;
    // White over red leaves red at 255 either way, so green tells the cases apart. At alpha 100 it
    // comes to about 255 * 100 / 255 = 100, the middle of the allowed band, while an opaque page
    // gives 255.
    const int green = static_cast<int>((p >> 8) & 0xFFu);
    EXPECT_GE(green, c.green_low) << c.alpha;
    EXPECT_LE(green, c.green_high) << c.alpha;
  }
  kwix_view_free(ctx_, h);
}
