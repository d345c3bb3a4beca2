/*
 * Checks text shaping and measuring through the public functions, from line cutting and the
 * no-font estimate to fallback clusters, style runs and the two caches. Tests that need glyphs use
 * the fixture's engine and look at widths, cluster offsets and the engine's counters. Tests that
 * need no glyphs build an engine of their own and must destroy it. Cases with ideographs or the
 * tab ask for the fallback font first and install it before the first text is shaped.
 */
#include "render/text_shape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/glyph_atlas.h"
#include "render/render_test_support.h"

namespace {

class TextShapeTest : public DejaVuEngineTest {
 protected:
  void with_cjk_fallback() {
    const FontSpec desc{TEST_FONT_WQY, 0, 0};
    text_engine_set_fallback_fonts(engine_, &desc, 1);
  }
  TextSize measure(const std::string& text, int32_t size = 20, uint16_t font = 0) {
    return text_engine_measure(engine_, text.size(), text.data(), size, font);
  }
  struct Clusters {
    std::vector<uint32_t> offsets;
    std::vector<uint8_t> fallback;
  };
  // The arrays start at the full capacity of 64 and are then cut to the returned glyph count, so a
  // vector comparison also checks the number of glyphs. Texts passed here must stay within 64
  // glyphs, since entries past the capacity are not written.
  Clusters clusters(const std::string& text) {
    Clusters c;
    c.offsets.resize(64);
    c.fallback.resize(64);
    const size_t n = text_engine_shape_clusters(engine_, text.data(), text.size(), 20, 0, c.offsets.data(),
                                                c.fallback.data(), 64);
    c.offsets.resize(n);
    c.fallback.resize(n);
    return c;
  }
};

}  // namespace

TEST_F(TextShapeTest, LineFeedsMakeLinesIncludingAFinalEmptyOne) {
  const TextSize a = measure("a"), b = measure("b"), ab = measure("a\nb"), a_nl = measure("a\n");
  ASSERT_GT(a.height, 0);
  EXPECT_EQ(ab.height, 2 * a.height);
  EXPECT_EQ(ab.width, std::max(a.width, b.width));
  // The final line feed opens a second, empty line that adds height but no width.
  EXPECT_EQ(a_nl.height, 2 * a.height);
  EXPECT_EQ(a_nl.width, a.width);
}

TEST_F(TextShapeTest, EmptyTextMeasuresZeroBySize) {
  EXPECT_EQ(measure("", 20).width, 0);
  EXPECT_EQ(measure("", 20).height, 20);
  // Size 0 stands for 16, and the empty text still reports that height.
  EXPECT_EQ(measure("", 0).height, 16);
  EXPECT_TRUE(engine_->measure_cache.empty());  // not cached
}

// Without a font the width is 8 px for each byte: 5 bytes give 40 and 3 give 24. Font value 42
// resolves to nothing and takes the same path. Capturing stderr keeps messages about this out of
// the test output.
TEST(TextShapeNoFont, EightPixelsAByteAndTheSizeHigh) {
  TextEngine* engine = text_engine_init();
  testing::internal::CaptureStderr();
  const TextSize s = text_engine_measure(engine, 5, "hello", 22, 0);
  const TextSize unresolved = text_engine_measure(engine, 3, "abc", 0, 42);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.width, 40);
  EXPECT_EQ(s.height, 22);
  EXPECT_EQ(unresolved.width, 24);
  EXPECT_EQ(unresolved.height, 16);
  EXPECT_EQ(text_engine_count_missing(engine, "abc", 3, 0, 0), 3u);
  text_engine_destroy(engine);
}

TEST_F(TextShapeTest, CjkClustersComeFromTheFallbackFontOnly) {
  REQUIRE_FONT(TEST_FONT_WQY);
  with_cjk_fallback();
  // The literal is split before "c" because a hex escape takes every hex digit that follows, so
  // "\x87c" would be read as one escape. The ideographs take three bytes each, which puts the
  // clusters at 0, 1, 2, 5 and 8.
  const std::string text = "ab\xE4\xB8\xAD\xE6\x96\x87" "c";  // "ab", two CJK ideographs, "c"
  const Clusters c = clusters(text);
  ASSERT_EQ(c.offsets, (std::vector<uint32_t>{0, 1, 2, 5, 8}));
  EXPECT_EQ(c.fallback, (std::vector<uint8_t>{0, 0, 1, 1, 0}));
  EXPECT_EQ(text_engine_count_missing(engine_, text.data(), text.size(), 20, 0), 0u);
}

TEST_F(TextShapeTest, WithoutFallbackCjkStaysMissing) {
  // One ideograph counts as one missing glyph, although it is three bytes long.
  const std::string text = "a\xE4\xB8\xAD";
  EXPECT_EQ(text_engine_count_missing(engine_, text.data(), text.size(), 20, 0), 1u);
}

TEST_F(TextShapeTest, RightToLeftTextWithCjkInTheMiddleKeepsVisualOrder) {
  REQUIRE_FONT(TEST_FONT_WQY);
  with_cjk_fallback();
  // Hebrew "shalom", two CJK ideographs, Hebrew "olam".
  const std::string text =
      "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D" "\xE4\xB8\xAD\xE6\x96\x87" "\xD7\xA2\xD7\x95\xD7\x9C\xD7\x9D";
  const Clusters c = clusters(text);
  ASSERT_EQ(c.offsets.size(), 10u);
  // Glyphs are stored left to right, so in right-to-left text the byte offsets must never rise
  // from one glyph to the next. Fallback glyphs spliced in at the wrong place would break this.
  for (size_t i = 1; i < c.offsets.size(); ++i) EXPECT_GE(c.offsets[i - 1], c.offsets[i]) << "glyph " << i;
  int from_fallback = 0;
  for (size_t i = 0; i < c.offsets.size(); ++i) {
    // Four Hebrew letters of two bytes fill bytes 0..7, the two ideographs 8..13, and the last
    // four letters start at 14.
    const bool cjk = c.offsets[i] >= 8 && c.offsets[i] < 14;
    EXPECT_EQ(c.fallback[i], cjk ? 1 : 0) << "glyph " << i;
    from_fallback += c.fallback[i];
  }
  EXPECT_EQ(from_fallback, 2);
}

TEST_F(TextShapeTest, TabIsNeitherMissingNorSentToTheFallback) {
  REQUIRE_FONT(TEST_FONT_WQY);
  with_cjk_fallback();
  const ShapedText& plain = shape_cached(engine_, &engine_->default_font, "a\tb", 3, 20, 0);
  ASSERT_EQ(plain.glyphs.size(), 3u);
  ASSERT_EQ(plain.glyphs[1].glyph_id, 0u) << "the primary font maps the tab; the case needs one that does not";
  EXPECT_EQ(text_engine_count_missing(engine_, "a\tb", 3, 20, 0), 1u);  // glyph 0 is still reported by id
  // The tab has glyph 0 in the primary font, yet shaping it must not even try to load the
  // fallback.
  EXPECT_FALSE(engine_->fallback[0].tried);
  const Clusters c = clusters("a\tb");
  EXPECT_EQ(c.fallback, (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(TextShapeTest, RepeatedMeasureShapesOnce) {
  // The counter is compared with its value at the start, so earlier shaping does not matter.
  const uint64_t before = engine_->shape_count;
  const TextSize first = measure("repeat me");
  const TextSize second = measure("repeat me");
  EXPECT_EQ(engine_->shape_count - before, 1u);
  EXPECT_EQ(first.width, second.width);
  // Drawing and measuring share the shape cache.
  shape_cached(engine_, &engine_->default_font, "repeat me", 9, 20, 0);
  EXPECT_EQ(engine_->shape_count - before, 1u);
}

TEST_F(TextShapeTest, RunSizesAreScaledAndRoundedHalfUp) {
  const char* base = "small BIG";
  // Size 0 becomes 16 * 1.5 = 24 and size 20 becomes 30. The second run starts at byte 6, so the
  // space belongs to the first.
  const StyledTextRun runs[2] = {
      {0, 0, 0, 255, 255, 255, 255, {0}, 0},
      {6, 0, 20, 255, 255, 255, 255, {0}, 0},
  };
  StyledText styled{{0}, 0, runs, 2, base, 1.5f};
  KitTextConfig config{};
  config.user_data = &styled;
  const KitDims whole = text_engine_measure_callback(KitStringSlice{9, base, base}, &config, engine_);
  const TextSize small = text_engine_measure(engine_, 6, base, 24, 0);
  const TextSize big = text_engine_measure(engine_, 3, base + 6, 30, 0);
  EXPECT_FLOAT_EQ(whole.width, small.width + big.width);
  EXPECT_FLOAT_EQ(whole.height, std::max(small.height, big.height));
  // An empty slice of styled text has no height, unlike an empty plain text, which reports its
  // size.
  const KitDims empty = text_engine_measure_callback(KitStringSlice{0, base + 3, base}, &config, engine_);
  EXPECT_EQ(empty.width, 0);
  EXPECT_EQ(empty.height, 0);
}

TEST(TextShapeCaches, FrameStartDropsCachesOnlyAboveTheCap) {
  TextEngine* engine = text_engine_init();  // no font: measuring caches without shaping
  char text[32];
  // Each label is distinct and makes its own entry, which fills the cache exactly to the cap. The
  // first frame start keeps them all, and one entry more makes the next one empty the cache.
  for (size_t i = 0; i < TEXT_CACHE_ENTRY_CAP; ++i) {
    const int n = snprintf(text, sizeof text, "label %zu", i);
    text_engine_measure(engine, (size_t)n, text, 16, 0);
  }
  text_engine_begin_frame(engine);
  EXPECT_EQ(engine->measure_cache.size(), (size_t)TEXT_CACHE_ENTRY_CAP);
  text_engine_measure(engine, 4, "more", 16, 0);
  EXPECT_EQ(engine->measure_cache.size(), (size_t)TEXT_CACHE_ENTRY_CAP + 1);  // nothing freed mid-frame
  text_engine_begin_frame(engine);
  EXPECT_TRUE(engine->measure_cache.empty());
  text_engine_destroy(engine);
}
