/*
 * Checks the render context against an off-screen software renderer in three ways: pixels read
 * back from its surface, the drawing calls a trace records, and the state kept in the context and
 * its text engine. The fixture builds a new context for each of its tests and points the
 * process-wide trace at its own recorder, so counts start from zero. The cases go from shapes and
 * blending through the clip stack and font settings to text drawing and preparation. The
 * null-argument case needs no fixture, and the environment switch is tried in a child process.
 */
#include "render/render_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include FT_MULTIPLE_MASTERS_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/render_test_support.h"
#include "render/glyph_atlas.h"
#include "render/render_trace.h"
#include "testing/process_test_support.h"

namespace {

// Red sits in the lowest byte and alpha in the highest, so 0xFF0000FF is red 255 with alpha 255,
// and 0x800000FF is the same red with alpha 128.
constexpr uint32_t kOpaqueRed = 0xFF0000FFu;
constexpr uint32_t kHalfRed = 0x800000FFu;

class RenderContextTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but gtest still calls TearDown; ctx_ is then
  // null, which render_ctx_destroy ignores.
  void SetUp() override {
    ASSERT_NE(soft_.renderer(), nullptr);
    ASSERT_EQ(render_ctx_create(soft_.renderer(), &ctx_), RENDER_OK);
    render_trace_set(&trace_);
  }
  void TearDown() override {
    // The trace pointer is global, so it is cleared before trace_ dies with the fixture; otherwise
    // later drawing would write into a destroyed recorder.
    render_trace_set(nullptr);
    render_ctx_destroy(ctx_);
  }
  // Asks SDL for the clip in effect instead of reading the context's stack, so the tests see what
  // drawing is really limited to.
  SDL_Rect clip() {
    SDL_Rect r{};
    SDL_RenderGetClipRect(soft_.renderer(), &r);
    return r;
  }

  // Members are destroyed after TearDown has run, so this renderer outlives the context, as
  // render_ctx_destroy requires.
  SoftRenderer soft_{200, 120};
  RenderContext* ctx_ = nullptr;
  RenderTrace trace_;
};

void expect_rect(const SDL_Rect& r, int x, int y, int w, int h) {
  EXPECT_EQ(r.x, x);
  EXPECT_EQ(r.y, y);
  EXPECT_EQ(r.w, w);
  EXPECT_EQ(r.h, h);
}

}  // namespace

TEST_F(RenderContextTest, RoundedFillClampsTheRadiusToHalfTheShorterSide) {
  // The radius of 50 is cut to 40 / 2 = 20, which puts the first corner's centre at (30, 30).
  // Pixel (11, 11) is about 26 away from it, outside the arc.
  ASSERT_EQ(render_fill_rounded_rect(ctx_, kOpaqueRed, 10, 10, 100, 40, 50), RENDER_OK);
  ASSERT_EQ(trace_.geometry.size(), 1u);
  EXPECT_EQ(trace_.geometry[0].vertices, 44);
  // 90 indices are 30 triangles, all sent in a single geometry call.
  EXPECT_EQ(trace_.geometry[0].indices, 90);
  EXPECT_EQ(trace_.fills, 0);
  // r = 20: the corner pixel stays clear, the middle of the left edge is filled.
  EXPECT_EQ(soft_.pixel(11, 11) & 0xFF, 0u);
  EXPECT_EQ(soft_.pixel(11, 30) & 0xFF, 255u);
  // Column 60 lies on the straight part of the top edge, which runs from 30 to 90 between the two
  // arcs.
  EXPECT_EQ(soft_.pixel(60, 11) & 0xFF, 255u);
  EXPECT_EQ(render_ctx_draw_calls(ctx_), 1);
}

TEST_F(RenderContextTest, ThinRoundedFillIsAPlainFill) {
  // A height of 1 allows a radius of at most 0.5, so the request for 8 must end as one ordinary
  // rectangle with no geometry.
  ASSERT_EQ(render_fill_rounded_rect(ctx_, kOpaqueRed, 0, 0, 10, 1, 8), RENDER_OK);
  EXPECT_TRUE(trace_.geometry.empty());
  EXPECT_EQ(trace_.fills, 1);
}

TEST_F(RenderContextTest, OpaqueFillsLeaveTheBlendModeAlone) {
  SDL_BlendMode mode;
  // The mode is set to NONE by hand so that an opaque fill that touched it would show. The
  // half-transparent fill afterwards has to switch it to BLEND, and the mode stays there after the
  // call.
  SDL_SetRenderDrawBlendMode(soft_.renderer(), SDL_BLENDMODE_NONE);
  render_fill_rect(ctx_, kOpaqueRed, 0, 0, 4, 4);
  SDL_GetRenderDrawBlendMode(soft_.renderer(), &mode);
  EXPECT_EQ(mode, SDL_BLENDMODE_NONE);
  render_fill_rect(ctx_, kHalfRed, 0, 0, 4, 4);
  SDL_GetRenderDrawBlendMode(soft_.renderer(), &mode);
  EXPECT_EQ(mode, SDL_BLENDMODE_BLEND);
}

// Under alpha blending an opaque fill still replaces what lies beneath (the
// renderer may skip blending it), and the blend mode is as it was after.
TEST_F(RenderContextTest, OpaqueFillsUnderBlendingReplaceThePixels) {
  SDL_BlendMode mode;
  SDL_SetRenderDrawBlendMode(soft_.renderer(), SDL_BLENDMODE_BLEND);
  soft_.clear(0, 255, 0);
  render_fill_rect(ctx_, kOpaqueRed, 0, 0, 4, 4);
  // A radius of 0 sends a square through the rounded entry point, which must treat opaque colours
  // as the plain one does. Columns 1 and 11 below sample the two squares.
  render_fill_rounded_rect(ctx_, kOpaqueRed, 10, 0, 4, 4, 0);
  SDL_GetRenderDrawBlendMode(soft_.renderer(), &mode);
  EXPECT_EQ(mode, SDL_BLENDMODE_BLEND);
  render_fill_rect(ctx_, kHalfRed, 20, 0, 4, 4);
  for (int x : {1, 11}) {
    EXPECT_EQ(soft_.pixel(x, 1) & 0xFFu, 255u) << x;
    EXPECT_EQ((soft_.pixel(x, 1) >> 8) & 0xFFu, 0u) << x;
  }
  // The translucent one still blends with the green beneath.
  EXPECT_GT((soft_.pixel(21, 1) >> 8) & 0xFFu, 60u);
  // Alpha 128 over pure green gives about 128 red and 127 green, so the bound of 60 leaves ample
  // room for rounding differences.
  EXPECT_GT(soft_.pixel(21, 1) & 0xFFu, 60u);
}

TEST_F(RenderContextTest, BordersStripsAndCornerRings) {
  // Only the top width is non-zero and the radius is 0, so one strip is drawn and no corner.
  render_rounded_border(ctx_, kOpaqueRed, 0, 0, 40, 20, 2, 0, 0, 0, 0);
  EXPECT_EQ(trace_.fills, 1);
  EXPECT_TRUE(trace_.geometry.empty());
  // Assigning a fresh value empties the recorder in place; the global pointer still refers to the
  // same object, so recording goes on.
  trace_ = RenderTrace{};
  render_rounded_border(ctx_, kOpaqueRed, 0, 0, 40, 20, 1, 1, 1, 1, 6);
  EXPECT_EQ(trace_.fills, 4);
  ASSERT_EQ(trace_.geometry.size(), 4u);
  for (const RenderTraceGeometry& g : trace_.geometry) {
    // The numbers fit a ring of two 9-point arcs: 18 vertices, 8 quads between them, and 8 x 2
    // triangles x 3 = 48 indices.
    EXPECT_EQ(g.vertices, 18);
    EXPECT_EQ(g.indices, 48);
  }
}

TEST_F(RenderContextTest, ClipPushRoundsOutwardAndClampsNegativeSizes) {
  // The origin is rounded down and the size up, each by itself: 10.6 becomes 10 and 5.1 becomes 6,
  // while 10.2 becomes 10 and 5.0 stays 5.
  render_push_clip(ctx_, 10.6f, 10.2f, 5.1f, 5.0f);
  expect_rect(clip(), 10, 10, 6, 5);
  render_pop_clip(ctx_);
  render_push_clip(ctx_, 4, 4, -3, 8);
  // The pop above emptied the stack, so this push is entry 0. Its width of -3 must be stored as 0.
  EXPECT_EQ(ctx_->clips[0].width, 0);
}

TEST_F(RenderContextTest, SeventeenthPushAndItsPopKeepTheSixteenth) {
  // Each push is cut by the ones before it. The first ends at (150, 100), so the sixteenth,
  // starting at (15, 15), keeps 150 - 15 = 135 by 100 - 15 = 85.
  for (int i = 0; i < RENDER_CLIP_STACK_MAX; ++i) render_push_clip(ctx_, (float)i, (float)i, 150, 100);
  expect_rect(clip(), 15, 15, 135, 85);
  render_push_clip(ctx_, 20, 20, 10, 10);  // not recorded, but it clips
  expect_rect(clip(), 20, 20, 10, 10);
  EXPECT_EQ(ctx_->clip_depth, RENDER_CLIP_STACK_MAX);
  // This pop belongs to the push that was not recorded, so it has to bring back the sixteenth
  // entry and leave the depth alone. The next pop is the first to remove an entry, which uncovers
  // the one at (14, 14).
  render_pop_clip(ctx_);
  expect_rect(clip(), 15, 15, 135, 85);
  render_pop_clip(ctx_);
  expect_rect(clip(), 14, 14, 136, 86);
}

TEST_F(RenderContextTest, PopOnAnEmptyStackSwitchesClippingOff) {
  render_push_clip(ctx_, 1, 1, 5, 5);
  render_pop_clip(ctx_);
  EXPECT_FALSE(SDL_RenderIsClipEnabled(soft_.renderer()));
  // A pop without a push is accepted and leaves clipping off, so an unbalanced caller gets no
  // error code.
  EXPECT_EQ(render_pop_clip(ctx_), RENDER_OK);
  EXPECT_FALSE(SDL_RenderIsClipEnabled(soft_.renderer()));
}

TEST_F(RenderContextTest, FallbackListSkipsEmptyPathsAndOwnsItsCopies) {
  // Writable buffers, so that the first path can be overwritten after the call to prove the
  // context kept its own copy.
  char first[64] = "/fonts/one.ttf", second[64] = "/fonts/two.ttf";
  const FontSpec specs[3] = {{first, 0, 0}, {"", 0, 0}, {second, 1, 300}};
  ASSERT_EQ(render_ctx_set_fallback_fonts(ctx_, specs, 3), RENDER_OK);
  strcpy(first, "/changed");
  TextEngine* engine = render_ctx_text_engine(ctx_);
  ASSERT_EQ(engine->fallback.size(), 2u);
  EXPECT_EQ(engine->fallback[0].path, "/fonts/one.ttf");
  // Entry 1 here is the third spec passed in: the one with the empty path was dropped and the list
  // closed up.
  EXPECT_EQ(engine->fallback[1].face_index, 1);
  EXPECT_EQ(engine->fallback[1].weight, 300);
  DocumentFontProvider provider;
  render_doc_font_provider(ctx_, &provider);
  ASSERT_EQ(provider.fallback_count, 2);
  EXPECT_STREQ(provider.fallback[0].path, "/fonts/one.ttf");
  // A null list is fine with a count of 0 and clears the fallbacks, but with a count of 2 it is an
  // error.
  EXPECT_EQ(render_ctx_set_fallback_fonts(ctx_, nullptr, 0), RENDER_OK);
  EXPECT_TRUE(engine->fallback.empty());
  EXPECT_EQ(render_ctx_set_fallback_fonts(ctx_, nullptr, 2), RENDER_BAD_ARGUMENT);
}

TEST_F(RenderContextTest, SlotWeightChangeReopensTheFace) {
  const std::string path = render_test_weight_font();
  const FontSpec light{path.c_str(), 0, 300};
  const FontSpec heavy{path.c_str(), 0, 600};
  ASSERT_EQ(render_ctx_set_font_slot(ctx_, 4, &light), RENDER_OK);
  TextEngine* engine = render_ctx_text_engine(ctx_);
  FT_Fixed coord = 0;
  // Setting a slot does not open its face; resolving the font id does. The face is therefore
  // resolved again after the weight changes instead of using the earlier pointer.
  LoadedFont* font = font_resolve(engine, 4, nullptr);
  ASSERT_TRUE(font && font->loaded);
  FT_Get_Var_Design_Coordinates(font->face, 1, &coord);
  // FreeType gives design coordinates in 16.16 fixed point, so weight 300 reads as 300 * 65536 =
  // 19660800.
  EXPECT_EQ(coord, 300 * 65536);
  ASSERT_EQ(render_ctx_set_font_slot(ctx_, 4, &heavy), RENDER_OK);
  font = font_resolve(engine, 4, nullptr);
  ASSERT_TRUE(font && font->loaded);
  FT_Get_Var_Design_Coordinates(font->face, 1, &coord);
  EXPECT_EQ(coord, 600 * 65536);
  EXPECT_STREQ(render_font_slot_path(ctx_, 4), path.c_str());
  // Slot 3 was never set, so it has no path. Slot 5 below is past the last valid id, 4.
  EXPECT_EQ(render_font_slot_path(ctx_, 3), nullptr);
  EXPECT_EQ(render_ctx_set_font_slot(ctx_, 5, &heavy), RENDER_BAD_ARGUMENT);
}

TEST_F(RenderContextTest, DefaultFontFailureKeepsThePreviousOne) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  ASSERT_EQ(render_ctx_set_default_font_path(ctx_, TEST_FONT_DEJAVU), RENDER_OK);
  // Nothing has been drawn yet, so pages that exist now come from loading the default font.
  EXPECT_GT(atlas_page_count(render_ctx_text_engine(ctx_)), 0u);  // prewarmed
  // Whatever the failed open prints is captured and dropped, which keeps it out of the test log.
  testing::internal::CaptureStderr();
  EXPECT_EQ(render_ctx_set_default_font_path(ctx_, "/nonexistent.ttf"), RENDER_RESOURCE_FAILED);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(render_ctx_default_font_path(ctx_), TEST_FONT_DEJAVU);
}

// Set-up and the theme both name the UI face: naming the loaded one again
// keeps its glyphs; another weight or file opens the face anew.
TEST_F(RenderContextTest, NamingTheLoadedDefaultFaceAgainKeepsItsGlyphs) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  const FontSpec regular{TEST_FONT_DEJAVU, 0, 0};
  ASSERT_EQ(render_ctx_set_default_font(ctx_, &regular), RENDER_OK);
  size_t pages = 0, prewarmed = 0;
  render_atlas_stats(ctx_, &pages, &prewarmed);
  ASSERT_GT(prewarmed, 0u);
  // A size the prewarm leaves out adds glyphs of its own.
  ASSERT_EQ(render_ctx_begin_frame(ctx_, 0xFF000000u), RENDER_OK);
  ASSERT_EQ(render_draw_text(ctx_, "Qz", 2, 0, 61, kOpaqueRed, 5, 5), RENDER_OK);
  ASSERT_EQ(render_ctx_end_frame(ctx_), RENDER_OK);
  size_t drawn = 0;
  render_atlas_stats(ctx_, &pages, &drawn);
  ASSERT_GT(drawn, prewarmed);

  struct Case {
    const char* what;
    FontSpec spec;
    bool kept;
  };
  // The order matters: `drawn` was counted with the regular face, so the case that must keep its
  // glyphs runs before the one that replaces the face.
  for (const Case& c : {Case{"the same face", regular, true}, Case{"another weight", FontSpec{TEST_FONT_DEJAVU, 0, 700}, false}}) {
    EXPECT_EQ(render_ctx_set_default_font(ctx_, &c.spec), RENDER_OK) << c.what;
    size_t glyphs = 0;
    render_atlas_stats(ctx_, &pages, &glyphs);
    // Whether the glyphs were kept is judged by the count alone: equal to `drawn` means the extra
    // size 61 glyphs are still there.
    EXPECT_EQ(glyphs == drawn, c.kept) << c.what << ": " << glyphs << " glyphs";
    EXPECT_STREQ(render_ctx_default_font_path(ctx_), TEST_FONT_DEJAVU) << c.what;
  }
}

TEST_F(RenderContextTest, TextDrawsCountsAndMeasures) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  ASSERT_EQ(render_ctx_set_default_font_path(ctx_, TEST_FONT_DEJAVU), RENDER_OK);
  ASSERT_EQ(render_ctx_begin_frame(ctx_, 0xFF000000u), RENDER_OK);
  EXPECT_EQ(render_draw_text(ctx_, nullptr, 3, 0, 16, kOpaqueRed, 0, 0), RENDER_BAD_ARGUMENT);
  // A rejected call must not be counted as a draw.
  EXPECT_EQ(render_ctx_draw_calls(ctx_), 0);
  EXPECT_EQ(render_draw_text(ctx_, "Hi", 2, 0, 24, kOpaqueRed, 5, 5), RENDER_OK);
  EXPECT_EQ(render_ctx_draw_calls(ctx_), 1);
  // The context counts the whole string as one draw call, while the trace holds one page copy for
  // each glyph: two for "Hi".
  EXPECT_EQ(trace_.copies.size(), 2u);

  bool error = false;
  KitDims d = render_kit_measure_text("Hi", 2, 0, 24, render_ctx_text_engine(ctx_), &error);
  EXPECT_FALSE(error);
  EXPECT_GT(d.width, 0);
  d = render_kit_measure_text(nullptr, 2, 0, 24, render_ctx_text_engine(ctx_), &error);
  EXPECT_TRUE(error);
  EXPECT_EQ(d.width, 0);
  // The call above left the flag set, so it is cleared by hand; the next check then shows that a
  // null engine gives 0 x 0 without raising it.
  error = false;
  d = render_kit_measure_text("Hi", 2, 0, 24, nullptr, &error);
  EXPECT_FALSE(error);
  KitTextConfig config{};
  config.font_size = 24;
  const KitDims via_kit =
      render_measure_text_fn(ctx_)(KitStringSlice{2, "Hi", "Hi"}, &config, render_ctx_text_engine(ctx_));
  EXPECT_FLOAT_EQ(via_kit.width, render_kit_measure_text("Hi", 2, 0, 24, render_ctx_text_engine(ctx_), &error).width);
  EXPECT_EQ(render_ctx_end_frame(ctx_), RENDER_OK);
}

TEST_F(RenderContextTest, PreparedTextIsUploadedOnceAndDrawsTheSamePixels) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  struct Line {
    const char* text;
    uint16_t size;
    float y;
  };
  const Line lines[] = {{"Inbox (1,000)", 15, 10}, {"Quarterly figures", 23, 40}, {"zebra 0123", 31, 75}};
  KitRenderCommand items[4] = {};
  for (int i = 0; i < 3; i++) {
    items[i].type = KIT_RENDER_TEXT;
    items[i].box = KitBox{4, lines[i].y, 0, 0};
    items[i].text.text = KitStringSlice{(int32_t)strlen(lines[i].text), lines[i].text, lines[i].text};
    items[i].text.font_size = lines[i].size;
  }
  // The rectangle is there to show that preparation passes over commands that are not text; the
  // fill count must stay 0.
  items[3].type = KIT_RENDER_RECTANGLE;
  const KitRenderCommandArray commands{4, items};
  // An ASSERT inside a lambda leaves only the lambda, so the test looks at HasFatalFailure after
  // the first call.
  auto draw = [&](RenderContext* ctx) {
    ASSERT_EQ(render_ctx_begin_frame(ctx, 0xFF000000u), RENDER_OK);
    for (const Line& l : lines)
      ASSERT_EQ(render_draw_text(ctx, l.text, (int32_t)strlen(l.text), 0, l.size, kOpaqueRed, 4, l.y), RENDER_OK);
  };

  // Drawn the usual way: the pixels to match.
  ASSERT_EQ(render_ctx_set_default_font_path(ctx_, TEST_FONT_DEJAVU), RENDER_OK);
  draw(ctx_);
  ASSERT_FALSE(HasFatalFailure());
  auto pixels = [](const SoftRenderer& r) {
    std::vector<uint32_t> all;
    for (int y = 0; y < 120; y++)
      for (int x = 0; x < 200; x++) all.push_back(r.pixel(x, y));
    return all;
  };
  const std::vector<uint32_t> expected = pixels(soft_);
  // Makes sure the reference frame really holds text; two blank frames would also compare equal.
  EXPECT_GT(soft_.count_red(0, 0, 200, 120, 128), 100);

  SoftRenderer soft{200, 120};
  RenderContext* prepared = nullptr;
  ASSERT_EQ(render_ctx_create(soft.renderer(), &prepared), RENDER_OK);
  ASSERT_EQ(render_ctx_set_default_font_path(prepared, TEST_FONT_DEJAVU), RENDER_OK);
  // The recorder is shared by both contexts, so what the first one drew, and the second one's font
  // loading, is discarded before preparation is measured.
  trace_ = RenderTrace{};
  render_prepare_text(prepared, &commands);
  EXPECT_TRUE(trace_.copies.empty());
  EXPECT_EQ(trace_.fills, 0);
  const int uploads = trace_.uploads;
  EXPECT_GE(uploads, 1);
  for (const auto& page : render_ctx_text_engine(prepared)->atlas.pages) EXPECT_FALSE(page->dirty);
  draw(prepared);
  // Drawing after preparation must add no upload, since each glyph it needs is already in a clean
  // page.
  EXPECT_EQ(trace_.uploads, uploads);
  EXPECT_FALSE(trace_.copies.empty());
  EXPECT_EQ(pixels(soft), expected);
  // Destroyed by hand because this context is not the fixture's, and before `soft`, whose renderer
  // it uses, goes out of scope.
  render_ctx_destroy(prepared);
}

TEST_F(RenderContextTest, GlyphClustersFlagOnlyCjkFromTheFallback) {
  REQUIRE_FONT(TEST_FONT_DEJAVU);
  REQUIRE_FONT(TEST_FONT_WQY);
  ASSERT_EQ(render_ctx_set_default_font_path(ctx_, TEST_FONT_DEJAVU), RENDER_OK);
  const FontSpec cjk{TEST_FONT_WQY, 0, 0};
  ASSERT_EQ(render_ctx_set_fallback_fonts(ctx_, &cjk, 1), RENDER_OK);
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  // The text is 5 bytes: "a" at 0, a three-byte character at 1 to 3, "b" at 4.
  const char* text = "a\xE4\xB8\xAD" "b";
  uint32_t offsets[8];
  uint8_t flags[8];
  ASSERT_EQ(render_text_glyph_clusters(ctx_, text, 5, 0, 16, offsets, flags, 8), 3);
  EXPECT_EQ(flags[0], 0);
  EXPECT_EQ(offsets[1], 1u);
  EXPECT_EQ(flags[1], 1);
  EXPECT_EQ(flags[2], 0);
  EXPECT_EQ(render_text_missing_glyphs(ctx_, text, 5, 0, 16), 0);
  EXPECT_EQ(render_text_glyph_clusters(ctx_, text, 0, 0, 16, offsets, flags, 8), 0);
}

TEST(RenderContextArgs, NullsAnswerBadArgument) {
  // A non-null marker, so that the check below proves the failed call cleared the output pointer.
  RenderContext* ctx = reinterpret_cast<RenderContext*>(1);
  EXPECT_EQ(render_ctx_create(nullptr, &ctx), RENDER_BAD_ARGUMENT);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_EQ(render_ctx_begin_frame(nullptr, 0), RENDER_BAD_ARGUMENT);
  EXPECT_EQ(render_fill_rect(nullptr, 0, 0, 0, 1, 1), RENDER_BAD_ARGUMENT);
  EXPECT_EQ(render_push_clip(nullptr, 0, 0, 1, 1), RENDER_BAD_ARGUMENT);
  EXPECT_EQ(render_ctx_draw_calls(nullptr), 0);
  render_ctx_destroy(nullptr);
}

// args: none. Draws a rounded fill and a rounded border with rounded fills
// switched off: 0 when the fill came out plain and the border kept its
// corners.
TEST_CHILD(RenderWithRoundedFillsSwitchedOff) {
  // Set before the context exists, so the single read of the variable in this process is sure to
  // see it.
  setenv("SKERRO_NO_ROUNDED", "1", 1);
  SoftRenderer soft(64, 64);
  RenderContext* ctx = nullptr;
  if (render_ctx_create(soft.renderer(), &ctx) != RENDER_OK) {
    fprintf(stderr, "no render context\n");
    return 2;
  }
  RenderTrace trace;
  render_trace_set(&trace);
  render_fill_rounded_rect(ctx, kOpaqueRed, 0, 0, 40, 40, 10);
  render_rounded_border(ctx, kOpaqueRed, 0, 0, 40, 40, 1, 1, 1, 1, 10);  // borders ignore it
  render_trace_set(nullptr);
  render_ctx_destroy(ctx);
  // Five fills are the rounded rectangle drawn plain plus the border's four strips; the four
  // geometry draws are the border's corners.
  if (trace.fills == 5 && trace.geometry.size() == 4) return 0;
  fprintf(stderr, "%d fills and %zu geometry draws\n", trace.fills, trace.geometry.size());
  return 1;
}

// The switch is read once per process, so the case runs in a child of its own.
TEST(RenderContextEnvironment, NoRoundedSwitchMakesRoundedFillsPlain) {
  constexpr int kLimitMs = 60000;  // a hang bound, not a speed goal
  std::string output;
  // The name must match the TEST_CHILD above. The child's output is kept so that a failure can
  // show the counts it printed.
  const int code = test_child_run("RenderWithRoundedFillsSwitchedOff", {}, kLimitMs, &output);
  EXPECT_EQ(0, code) << "the drawing child: " << test_child_result_text(code, kLimitMs) << "\n" << output;
}
