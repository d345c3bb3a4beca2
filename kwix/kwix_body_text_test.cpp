/*
 * Checks format detection, text extraction and conversion on documents built in memory with the
 * kwix_test helpers. The conversion tests go through convert, which decodes the produced document
 * again and lays its runs out as text with one style per byte, so expected strings and styles can
 * be compared by offset. Tables of source and result pairs cover the Markdown and HTML rules, with
 * separate checks for styles, limits and unknown formats.
 */
#include "kwix/kwix_body_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kwix/kwix_compose.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;
using kwix_test::bytes;

// Key 46 carries the body format. A negative format leaves the pair out, which is how a document
// without a stated format is made.
Bytes v0_body(int format, const std::string& body) {
  std::vector<kwix_test::Pair> pairs = {{0, {1}}};
  if (format >= 0) pairs.push_back({46, {(uint8_t)format}});
  return kwix_test::v0(pairs, body);
}

// Body text of a document: result and text.
std::pair<int, std::string> body_text(const Bytes& doc) {
  // On failure the message takes the place of the text, so one pair comparison covers both
  // outcomes. The text is copied and freed here.
  char* text = nullptr;
  size_t n = 0;
  char msg[128] = "";
  int r = kwix_document_body_text(doc.data(), doc.size(), &text, &n, msg, sizeof(msg));
  std::string s = text ? std::string(text, n) : std::string(msg);
  std::free(text);
  return {r, s};
}

// A converted document: its text and the style of each byte.
struct Converted {
  int ok = 0;
  std::string text;
  std::vector<KwixTextStyle> style;  // per byte
};
Converted convert(int format, const std::string& body) {
  Converted c;
  // A refused conversion returns at once with ok 0 and empty text, so tests must look at ok before
  // they index style.
  Bytes doc = v0_body(format, body);
  uint8_t* out = nullptr;
  size_t n = 0;
  c.ok = kwix_convert_body_format(doc.data(), doc.size(), &out, &n);
  if (!c.ok) return c;
  KwixArena arena;
  kwix_arena_init(&arena, 1 << 16);
  KwixDocument d;
  EXPECT_EQ(kwix_decode(out, n, nullptr, &d, &arena), KWIX_OK);
  EXPECT_TRUE(d.text_parsed);
  // Follows the push and pop items so that the top is the style index in force; a run outside any
  // push uses index 0.
  std::vector<uint32_t> stack;
  for (uint32_t i = 0; i < d.text.count; ++i) {
    const KwixTextItem& it = d.text.items[i];
    if (it.type == KWIX_ITEM_PUSH) stack.push_back(it.index);
    if (it.type == KWIX_ITEM_POP) stack.pop_back();
    if (it.type == KWIX_ITEM_RUN) {
      c.text.append((const char*)it.data.data, it.data.length);
      KwixTextStyle st;
      kwix_text_style_get(&d.styles, stack.empty() ? 0 : stack.back(), &st);
      // Repeats the style for each byte of the run, which makes style[i] belong to text[i].
      c.style.insert(c.style.end(), it.data.length, st);
    }
  }
  kwix_arena_free(&arena);
  std::free(out);
  return c;
}

TEST(KwixBodyFormat, ReadsTheMetaPair) {
  EXPECT_EQ(kwix_body_format(nullptr, 0), 0);
  Bytes two = {0, 0};
  // The same buffer cut to one byte: too short for a pair count, so it counts as native.
  EXPECT_EQ(kwix_body_format(two.data(), 1), 0);
  EXPECT_EQ(kwix_body_format(two.data(), 2), 0);
  Bytes md = v0_body(2, "x");
  EXPECT_EQ(kwix_body_format(md.data(), md.size()), 2);
  Bytes none = v0_body(-1, "x");
  EXPECT_EQ(kwix_body_format(none.data(), none.size()), 0);
  Bytes twice = kwix_test::v0({{46, {2}}, {46, {2}}}, "x");
  EXPECT_EQ(kwix_body_format(twice.data(), twice.size()), 255);
  Bytes wide = kwix_test::v0({{46, {2, 0}}}, "x");
  EXPECT_EQ(kwix_body_format(wide.data(), wide.size()), 255);
  // One pair under a count of 2: the second read finds no bytes left and gives 255.
  Bytes cut = kwix_test::meta({{46, {2}}}, 2);
  EXPECT_EQ(kwix_body_format(cut.data(), cut.size()), 255);
  // An envelope: the inner document's format; a broken one reads as plain.
  kwix_test::V1 inner;
  inner.pairs = {{30, {1}}, {46, {3}}};
  inner.styles = kwix_test::Styles().build();
  kwix_test::Envelope env;
  env.inner = inner.build();
  Bytes e = env.build();
  EXPECT_EQ(kwix_body_format(e.data(), e.size()), 3);
  // Spoils the header length so that the inner document is rejected and the outer projection is
  // used, which reads as plain.
  env.header_length_delta = 1;
  e = env.build();
  EXPECT_EQ(kwix_body_format(e.data(), e.size()), 1);
}

TEST(KwixBodyText, ResultsByDocument) {
  EXPECT_EQ(body_text(v0_body(1, "hello")), std::make_pair(1, std::string("hello")));
  kwix_test::V1 v;
  kwix_test::Styles st;
  st.table(5, kwix_test::header(1, 0), kwix_test::text_record());
  v.styles = st.build();
  v.text = bytes({0x02, 0x11, 0, 'a', 0x0B, 'b', 0x14, 0x03});
  EXPECT_EQ(body_text(v.build()), std::make_pair(1, std::string("a\n\nb")));
  EXPECT_EQ(body_text(kwix_test::v0({{47, {1}}}, "secret")), std::make_pair(2, std::string(KWIX_MSG_ENCRYPTED_BODY)));
  EXPECT_EQ(body_text(kwix_test::v0({{30, {2}}}, "x")), std::make_pair(2, std::string(KWIX_MSG_NEWER_BODY)));
  // Undecodable, encrypted: still the encryption notice.
  EXPECT_EQ(body_text(kwix_test::v0({{30, {2}}, {47, {1}}}, "x")).second, KWIX_MSG_ENCRYPTED_BODY);
  // The count promises one pair, but the bytes end after its key.
  EXPECT_EQ(body_text(bytes({1, 0, 2})), std::make_pair(0, std::string(KWIX_MSG_INVALID_DOCUMENT)));
  EXPECT_EQ(body_text(kwix_test::meta({{33, {1}}})).first, 0);
  // A text section that does not parse.
  v.text = bytes({0x02, 0x11, 5, 'a', 0x14, 0x03});
  EXPECT_EQ(body_text(v.build()).first, 0);
  // One byte over the size limit, so it fails before any decoding.
  Bytes big(524289, 'a');
  EXPECT_EQ(body_text(big).first, 0);
}

TEST(KwixConvert, MarkdownRules) {
  struct Case {
    const char* md;
    std::string want;
  } cases[] = {
      {"[text](https://ex.org/a)", "text (https://ex.org/a)"},
      {"See https://ex.org/a now", "See https://ex.org/a now"},
      {"<https://ex.org/b>", "https://ex.org/b"},
      {"[https://ex.org/c](https://ex.org/c)", "https://ex.org/c"},
      {"[text](ftp://ex.org)", "text"},
      {"3. a\n4. b", "3. a\n4. b"},
      {"- [ ] a\n- [X] b\n- [x] c", "[ ] a\n[x] b\n[x] c"},
      {"- a\n  - b", "\xE2\x80\xA2 a\n    \xE2\x80\xA2 b"},
      {"&#x1F600; &#31; &#xD800; &amp; &copy;", "\xF0\x9F\x98\x80 &#31; &#xD800; & &copy;"},
      {"> q\n> r", "    q r"},
      {"a\n\n---\n\nb", "a\n\n" + std::string(72, '\0') + "\n\nb"},
      {"| x | y |\n|---|---|\n| 1 | 2 |", "x | y\n1 | 2"},
      {"a  \nb", "a\nb"},
      {"```\ncode\n```", "code"},
  };
  // The rule case marks its place with 72 NUL bytes, as many as 24 dashes of three bytes take; the
  // loop swaps them in.
  std::string dashes;
  for (int i = 0; i < 24; ++i) dashes += "\xE2\x80\x94";
  for (const Case& c : cases) {
    Converted got = convert(2, c.md);
    ASSERT_EQ(got.ok, 1) << c.md;
    std::string want = c.want;
    size_t at = want.find(std::string(72, '\0'));
    if (at != std::string::npos) want.replace(at, 72, dashes);
    EXPECT_EQ(got.text, want) << c.md;
  }
  Converted b = convert(2, "x **bold** *it* `c`");
  ASSERT_EQ(b.ok, 1);
  // Offsets used below: 'x' is at 0, "bold" starts at 2, "it" at 7 and the code letter is at 10.
  ASSERT_EQ(b.text, "x bold it c");
  EXPECT_EQ(b.style[0].flags, 0);
  EXPECT_EQ(b.style[2].flags, COMPOSE_FLAG_BOLD);
  EXPECT_EQ(b.style[7].flags, COMPOSE_FLAG_ITALIC);
  EXPECT_EQ(b.style[10].size, 14);
  Converted h = convert(2, "# Title\n\ntext");
  ASSERT_EQ(h.text, "Title\n\ntext");
  // Level 1 gives 32 - 2 = 30. Offset 7 is the first letter of "text", after five letters and two
  // line breaks, and is back at the default size.
  EXPECT_EQ(h.style[0].size, 30);
  EXPECT_EQ(h.style[0].flags, COMPOSE_FLAG_BOLD);
  EXPECT_EQ(h.style[7].size, 16);
}

TEST(KwixConvert, HtmlRules) {
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<div style=\"display : none\">x</div>y", "y"},
      {"<div style='visibility:hidden'><div>x</div></div>y", "y"},
      {"<span hidden>x</span>y", "y"},
      {"<span hidden=\"\">x</span>y", "y"},
      {"<span class=\"hidden\">x</span>y", "xy"},
      {"a<img src=\"p.png\">b", "ab"},
      {"a <br/> b", "a \nb"},
      {"a  \n\t b", "a b"},
      {"<pre>a  \n b</pre>c", "a  \n b\n\nc"},
      {"<script>if (a) x();</script>ok", "ok"},
      {"<style><style>p{}</style>x</style>ok", "ok"},
      {"<script>if (a < b)</script>tail", "tail"},
      {"<script>if (a<b) s = \"</scripts>\";</SCRIPT >tail", "tail"},
      {"<STYLE>a<b{}</style>x<b>y</b>", "xy"},
      {"<script>never closed < x", ""},
      {"<a href=\"https://e.org\">t</a>", "t (https://e.org)"},
      {"<a href=https://e.org>https://e.org</a>", "https://e.org"},
      {"<ul><li>one<li>two</ul>", "\xE2\x80\xA2 one\n\xE2\x80\xA2 two"},
      {"<table><tr><td>1</td><td>2</td></tr></table>", "  1    2  "},
      {"x &lt;y&gt; &#65; & z", "x <y> A & z"},
      {"<!-- hidden --><h1>T</h1>b", "T\n\nb"},
      {"a <b", "a <b"},
  };
  // ok is asserted first because a failed conversion would also leave an empty text, which is the
  // right answer for the unclosed script.
  for (const Case& c : cases) {
    Converted got = convert(3, c.html);
    ASSERT_EQ(got.ok, 1) << c.html;
    EXPECT_EQ(got.text, c.want) << c.html;
  }
  Converted b = convert(3, "a<b>b</b>");
  // The tags leave no bytes behind, so the bold letter is at offset 1.
  ASSERT_EQ(b.text, "ab");
  EXPECT_EQ(b.style[0].flags, 0);
  EXPECT_EQ(b.style[1].flags, COMPOSE_FLAG_BOLD);
}

TEST(KwixConvert, OtherFormats) {
  // A native body needs no rewriting, and the result is the same 0 as for a failure.
  EXPECT_EQ(convert(0, "native").ok, 0);
  Converted plain = convert(1, "- stays\nhttps://x.org\n\n");
  ASSERT_EQ(plain.ok, 1);
  // The leading dash does not become a bullet in a plain body; only the trailing line breaks are
  // removed.
  EXPECT_EQ(plain.text, "- stays\nhttps://x.org");
  // 7 is no known format, so the note is followed by the source as it stands.
  Converted other = convert(7, "src");
  ASSERT_EQ(other.ok, 1);
  EXPECT_EQ(other.text, std::string(KWIX_MSG_UNSUPPORTED_FORMAT) + "src");
  // A body that converts to more than the compose limit fails.
  // (the paragraph's closing blank line counts while converting)
  EXPECT_EQ(convert(2, std::string(16382, 'a')).ok, 0);
  // 16381 letters and two line breaks make 16383 bytes, which still fit; one letter more does not.
  EXPECT_EQ(convert(2, std::string(16381, 'a')).ok, 1);
}

}  // namespace
