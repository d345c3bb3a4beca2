/*
 * Compares the JSON rendering with exact expected strings, then covers the plain-copy fallback,
 * the stop near the end of the buffer and very deep nesting. Rendering cases share one helper that
 * also guards the bytes behind the stated size, while the fallback cases call the function
 * directly because they expect the bounded copy's own result codes.
 */
#include "gui/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string render(const std::string& text, size_t size = 4096) {
  // Eight '#' bytes follow the stated size, so a write past it shows as a changed guard byte.
  std::vector<char> out(size + 8, '#');
  EXPECT_EQ(0, json_readable_text(out.data(), size, text.c_str()));
  for (size_t i = size; i < out.size(); i++) EXPECT_EQ('#', out[i]) << "wrote past the size";
  return out.data();
}

TEST(JsonReadableText, RenderCases) {
  struct RenderCase {
    const char* json;
    const char* want;
  };
  const std::vector<RenderCase> cases = {
      {R"({"a_b":[{"x":1},{"x":2}]})", "  a b: \n    1.\n      x: 1\n    2.\n      x: 2\n"},
      {" \n {\"k\": \"v w\", \"n\": 3}", "  k: v w\n  n: 3\n"},
      {R"({"esc":"a\"b\\c\/d\ne\tf"})", "  esc: a\"b\\c/d ef\n"},
      {R"({"not_key":"x_y"})", "  not key: x_y\n"},
      {R"([1,2,[3]])", "  1\n  2\n    3\n"},
      {R"([1,{"a":1}])", "  1\n  2.\n    a: 1\n"},
      {"[]]]}", ""},
  };
  for (const RenderCase& c : cases) EXPECT_EQ(c.want, render(c.json)) << c.json;
}

TEST(JsonReadableText, OtherTextIsCopied) {
  char out[16];
  EXPECT_EQ(0, json_readable_text(out, sizeof out, "plain text"));
  EXPECT_STREQ("plain text", out);
  EXPECT_EQ(4, json_readable_text(out, sizeof out, "a longer plain text"));  // cut
  EXPECT_STREQ("a longer plain ", out);
  char tiny[8];
  EXPECT_EQ(4, json_readable_text(tiny, sizeof tiny, "{\"ab\":1}"));  // too small to render
  EXPECT_EQ(1, json_readable_text(nullptr, 16, "{}"));
}

TEST(JsonReadableText, StopsWithNineBytesLeft) {
  // With a size of 24 and 9 bytes kept back, at most 15 characters may come out, and they must be
  // a prefix of the full rendering.
  const std::string out = render(R"({"abcdefghij":"klmnopqrstuvwxyz"})", 24);
  EXPECT_LE(out.size() + 9, 24u);
  EXPECT_EQ(0u, std::string("  abcdefghij: klmnopqrstuvwxyz").find(out));
}

TEST(JsonReadableText, DeepNestingStaysAtTheFifteenthIndent) {
  std::string json;
  for (int i = 0; i < 40; i++) json += "[";
  json += "7";
  for (int i = 0; i < 40; i++) json += "]";
  EXPECT_EQ(std::string(2 * JSON_TEXT_LEVELS, ' ') + "7\n", render(json));
  json = std::string(100000, '{');  // far deeper than any level array
  EXPECT_EQ("", render(json));
}

}  // namespace
