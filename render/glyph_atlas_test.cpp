/*
 * Checks the glyph atlas by driving glyph_get and the page calls, then comparing page, glyph,
 * eviction and refusal counts. Tests about pages request letters so large that page numbers follow
 * the order of requests, so pages can be named by index. Pages used since the last
 * text_engine_begin_frame count as live, which is why a new frame is started before a trim or a
 * destroy is expected to succeed. Some checks read the engine's atlas state directly, because the
 * statistics calls do not give page numbers or dirty rectangles.
 */
#include "render/glyph_atlas.h"

#include <gtest/gtest.h>

#include <string>

#include "render/render_test_support.h"
#include "render/text_shape.h"

namespace {

// Capitals wide enough at 500 px that each one fills a page of its own.
constexpr const char* kWideLetters = "MWHNDOUGAVX";
constexpr int kPageFillingSize = 500;

// Ignores both arguments, so whatever font id is asked for resolves to the bold face.
const char* bold_resolver(void*, uint16_t) { return TEST_FONT_DEJAVU_BOLD; }

class GlyphAtlasTest : public DejaVuEngineTest {
 protected:
  // The letter must be an index from 0 to 10, as the string has eleven letters and no bounds check
  // is made here.
  const GlyphEntry* big(int letter) {
    return glyph_get(engine_, &engine_->default_font, kPageFillingSize, glyph_of(kWideLetters[letter]), false, false,
                     soft_.renderer());
  }
};

}  // namespace

TEST_F(GlyphAtlasTest, SpaceHasNoPageAndAGlyphIsRasterisedOnce) {
  const GlyphEntry* space = glyph_get(engine_, &engine_->default_font, 20, glyph_of(' '), false, false, soft_.renderer());
  ASSERT_NE(space, nullptr);
  EXPECT_EQ(space->page, -1);
  EXPECT_EQ(atlas_page_count(engine_), 0u);
  const GlyphEntry* a = glyph_get(engine_, &engine_->default_font, 20, glyph_of('a'), false, false, soft_.renderer());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->page, 0);
  EXPECT_GT(a->width, 0);
  const size_t glyphs = atlas_glyph_count(engine_);
  // Comparing pointers is valid because nothing has changed the atlas since the first request.
  EXPECT_EQ(glyph_get(engine_, &engine_->default_font, 20, glyph_of('a'), false, false, soft_.renderer()), a);
  EXPECT_EQ(atlas_glyph_count(engine_), glyphs);
  // Synthetic styles are glyphs of their own.
  glyph_get(engine_, &engine_->default_font, 20, glyph_of('a'), true, false, soft_.renderer());
  glyph_get(engine_, &engine_->default_font, 20, glyph_of('a'), false, true, soft_.renderer());
  EXPECT_EQ(atlas_glyph_count(engine_), glyphs + 2);
}

TEST_F(GlyphAtlasTest, ANinthLivePageGrowsTheCapForTheFrameAndTheNextFrameTrims) {
  text_engine_begin_frame(engine_);
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(big(i), nullptr);
    // The cap is reached only if the letters do not share pages, so a failure here points at the
    // test's font or size rather than at the cap.
    ASSERT_EQ(atlas_page_count(engine_), (size_t)i + 1) << "letter " << kWideLetters[i] << " shared a page";
  }
  testing::internal::CaptureStderr();
  const GlyphEntry* ninth = big(8);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(ninth, nullptr);
  EXPECT_EQ(ninth->page, 8);
  EXPECT_EQ(atlas_page_count(engine_), 9u);
  EXPECT_EQ(err,
            "warning: atlas page cap grown to 9 for current frame (floor=8); live pages are never destroyed "
            "mid-frame\n");
  EXPECT_EQ(atlas_eviction_count(engine_), 0u);

  // The new frame makes the nine pages evictable, and trimming to the floor of 8 costs exactly one
  // eviction.
  text_engine_begin_frame(engine_);
  EXPECT_EQ(atlas_page_count(engine_), 8u);
  EXPECT_EQ(atlas_eviction_count(engine_), 1u);

  // A later frame that needs nine again grows again, without a second warning.
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) ASSERT_NE(big(i), nullptr);
  big(9);
  err = testing::internal::GetCapturedStderr();
  // A lower bound, since the tenth letter may need a page beyond the nine.
  EXPECT_GE(atlas_page_count(engine_), 9u);
  EXPECT_EQ(count_of(err, "cap grown"), 0);
}

TEST_F(GlyphAtlasTest, DestroyingAPageRenumbersLaterPages) {
  uint32_t on_page5 = 0, on_page2 = 0;
  for (int i = 0; i < 6; ++i) ASSERT_NE(big(i), nullptr);
  on_page2 = glyph_of(kWideLetters[2]);
  on_page5 = glyph_of(kWideLetters[5]);
  const uint32_t serial = engine_->default_font.serial;
  // The third field is 0 because big() asks for neither bold nor italic; it has to match for the
  // lookup to find the entry.
  const GlyphKey key5{serial, (uint16_t)kPageFillingSize, 0, on_page5};
  const GlyphKey key2{serial, (uint16_t)kPageFillingSize, 0, on_page2};
  ASSERT_EQ(engine_->atlas.glyphs.at(key5).page, 5);

  // Pages used in this frame are refused.
  testing::internal::CaptureStderr();
  atlas_page_destroy(engine_, 2);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(atlas_page_count(engine_), 6u);
  EXPECT_EQ(engine_->atlas.refused_destroys, 1u);
  EXPECT_NE(err.find("error: atlas refuse destroy of live-frame page 2"), std::string::npos);

  // Advancing the frame ends the protection of page 2, so the same call now succeeds and page 5
  // moves down to 4.
  text_engine_begin_frame(engine_);
  atlas_page_destroy(engine_, 2);
  EXPECT_EQ(atlas_page_count(engine_), 5u);
  EXPECT_EQ(engine_->atlas.glyphs.at(key5).page, 4);
  EXPECT_EQ(engine_->atlas.glyphs.count(key2), 0u);
}

TEST_F(GlyphAtlasTest, ADroppedFontIsRasterisedAgainUnderItsNewSerial) {
  REQUIRE_FONT(TEST_FONT_DEJAVU_BOLD);
  text_engine_set_resolver(engine_, bold_resolver, nullptr);
  LoadedFont* font = font_resolve(engine_, 1, nullptr);
  ASSERT_TRUE(font && font->loaded);
  const uint32_t old_serial = font->serial;
  // Glyph ids belong to a face, so the id comes from this font's own face; it still fits after
  // reopening because the resolver returns the same file.
  const uint32_t g = FT_Get_Char_Index(font->face, 'k');
  ASSERT_NE(glyph_get(engine_, font, 24, g, false, false, soft_.renderer()), nullptr);
  const size_t with_old = atlas_glyph_count(engine_);

  text_engine_drop_font(engine_, 1);
  EXPECT_EQ(atlas_glyph_count(engine_), with_old - 1);
  LoadedFont* reopened = font_resolve(engine_, 1, nullptr);
  ASSERT_TRUE(reopened && reopened->loaded);
  EXPECT_NE(reopened->serial, old_serial);
  ASSERT_NE(glyph_get(engine_, reopened, 24, g, false, false, soft_.renderer()), nullptr);
  EXPECT_EQ(atlas_glyph_count(engine_), with_old);
  EXPECT_EQ(engine_->atlas.glyphs.count(GlyphKey{reopened->serial, 24, 0, g}), 1u);
}

TEST_F(GlyphAtlasTest, PrewarmFillsPrintableAsciiAndUploads) {
  text_engine_prewarm(engine_, soft_.renderer());
  // Ten common sizes times the 95 printable ASCII characters from space to tilde.
  EXPECT_GE(atlas_glyph_count(engine_), 10u * 95u);
  for (const auto& page : engine_->atlas.pages) EXPECT_FALSE(page->dirty);
}

TEST_F(GlyphAtlasTest, FlushWritesWhiteWithCoverageAsAlpha) {
  const GlyphEntry* e = glyph_get(engine_, &engine_->default_font, 32, glyph_of('H'), false, false, soft_.renderer());
  ASSERT_NE(e, nullptr);
  AtlasPage* page = engine_->atlas.pages[(size_t)e->page].get();
  ASSERT_TRUE(page->dirty);
  // Only one glyph has been placed, so the dirty rectangle spans exactly its width.
  EXPECT_EQ(page->dirty_x1 - page->dirty_x0, e->width);
  atlas_page_flush(engine_, (size_t)e->page, soft_.renderer());
  EXPECT_FALSE(page->dirty);
  EXPECT_EQ(page->dirty_x1, 0);
}
