/*
 * Draws text commands into a small renderer and checks the result in two ways: by the trace of
 * glyph copies and page uploads that the drawing code leaves behind, and by reading pixels back.
 * The first fixture installs the trace and starts an engine frame before each test, so a test
 * issues a command and then looks at copy positions, sizes, tints and counts. The same fixture
 * feeds clip, rectangle, border and image commands to the document walker. A second fixture draws
 * with SDL's OpenGL renderer into a target texture and compares whole pictures, which the trace
 * cannot do.
 */
#include "render/text_draw.h"

#include <gtest/gtest.h>

#include "testing/process_test_support.h"
#if OMBRIX_TEST_UNDER_ASAN
#include <sanitizer/lsan_interface.h>
#endif

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "render/glyph_atlas.h"
#include "render/render_test_support.h"
#include "render/render_trace.h"

namespace {

// Packs the fields from the low byte up: kind in byte 0, intensity in 1, colour in 2 and 3, dx in
// 4, dy in 5, spread in 6. The offsets pass through uint8_t first because a negative value would
// sign-extend: dx = -1 must give 0xFF in byte 4 alone, not ones through bytes 5 to 7 as well.
uint64_t effect_bits(uint8_t kind, uint8_t intensity, uint16_t rgb565, int8_t dx, int8_t dy, uint8_t spread) {
  return (uint64_t)kind | ((uint64_t)intensity << 8) | ((uint64_t)rgb565 << 16) | ((uint64_t)(uint8_t)dx << 32) |
         ((uint64_t)(uint8_t)dy << 40) | ((uint64_t)spread << 48);
}

class TextDrawTest : public DejaVuEngineTest {
 protected:
  // The base set-up comes first because it supplies the engine and renderer used here.
  void SetUp() override {
    DejaVuEngineTest::SetUp();
    // A skip or fatal failure in the base only returns from the base function, so it has to be
    // tested for here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    render_trace_set(&trace_);
    text_engine_begin_frame(engine_);
  }
  void TearDown() override {
    // The trace is a member of this fixture, so the global pointer to it is withdrawn before the
    // object dies.
    render_trace_set(nullptr);
    DejaVuEngineTest::TearDown();
  }

  // Builds a red, partly transparent command with its box at (10, 20). The command stores the
  // pointers it is given, so the text and the styled data must outlive the draw. A line height of
  // 0 leaves the spacing to the drawing code.
  KitRenderCommand text_command(const char* text, uint16_t size, uint16_t line_height = 0, void* user = nullptr) {
    KitRenderCommand c{};
    c.type = KIT_RENDER_TEXT;
    c.box = KitBox{10, 20, 0, 0};
    c.text.text = KitStringSlice{(int32_t)strlen(text), text, text};
    c.text.color = KitColor{255, 0, 0, 200};
    c.text.font_size = size;
    c.text.line_height = line_height;
    c.text.user_data = user;
    return c;
  }
  // Fetches the upright, regular default-font glyph that a plain draw at this size uses, so that
  // tests can compare a copy with the glyph's bearings and height.
  const GlyphEntry* entry(char c, int size) {
    return glyph_get(engine_, &engine_->default_font, size, glyph_of(c), false, false, soft_.renderer());
  }
  // Draws a single "I" with no style runs, so all copies but the last belong to the effect. The
  // styled data lives on this stack frame, which is enough because the draw finishes before the
  // return.
  void draw_with_effect(uint64_t bits, int16_t ref, uint16_t size) {
    StyledText styled{{bits}, ref, nullptr, 0, nullptr, 0};
    KitRenderCommand c = text_command("I", size, 0, &styled);
    text_engine_draw_text(engine_, soft_.renderer(), &c);
  }

  RenderTrace trace_;
};

}  // namespace

// With no line height given, size 20 yields 25, or 1.25 times the size. Both lines hold the same
// glyph, so box position and bearings cancel out of the difference.
TEST_F(TextDrawTest, TwoLinesAtSize20AreTwentyFivePixelsApart) {
  KitRenderCommand c = text_command("I\nI", 20);
  text_engine_draw_text(engine_, soft_.renderer(), &c);
  ASSERT_EQ(trace_.copies.size(), 2u);
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.y - trace_.copies[0].dst.y, 25.0f);
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.x, trace_.copies[0].dst.x);
}

TEST_F(TextDrawTest, ARunOfNewGlyphsUploadsItsPageOnce) {
  // Each upload to a page the pending copies use makes the renderer flush them.
  KitRenderCommand c = text_command("Hamburgefonstiv quick", 19);
  text_engine_draw_text(engine_, soft_.renderer(), &c);
  EXPECT_EQ(trace_.uploads, 1);
  // The text has 15 letters, a space and 5 letters; the space makes no copy, which leaves 20.
  EXPECT_EQ(trace_.copies.size(), 20u);
  text_engine_draw_text(engine_, soft_.renderer(), &c);
  // The second draw finds its glyphs in a page that is no longer dirty, so the upload count stays
  // at 1 while the copies double.
  EXPECT_EQ(trace_.uploads, 1);
  EXPECT_EQ(trace_.copies.size(), 40u);
}

// The second "I" is on line index 2, so it sits 2 x 30 = 60 below the first although the line
// between them makes no copy.
TEST_F(TextDrawTest, EmptyLinesStillAdvance) {
  KitRenderCommand c = text_command("I\n\nI", 20, 30);
  text_engine_draw_text(engine_, soft_.renderer(), &c);
  ASSERT_EQ(trace_.copies.size(), 2u);
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.y - trace_.copies[0].dst.y, 60.0f);
}

TEST_F(TextDrawTest, GlyphsAreTintedAndReallyDrawn) {
  soft_.clear(0, 0, 0);
  KitRenderCommand c = text_command("H", 32);
  // Full alpha lets solid parts of the glyph reach full red, which the pixel threshold of 200
  // below relies on.
  c.text.color.a = 255;
  text_engine_draw_text(engine_, soft_.renderer(), &c);
  ASSERT_EQ(trace_.copies.size(), 1u);
  EXPECT_EQ(trace_.copies[0].r, 255);
  EXPECT_EQ(trace_.copies[0].g, 0);
  EXPECT_EQ(trace_.copies[0].a, 255);
  const SDL_FRect& d = trace_.copies[0].dst;
  EXPECT_GT(soft_.count_red((int)d.x, (int)d.y, (int)(d.x + d.w), (int)(d.y + d.h), 200), 20);
  EXPECT_EQ(soft_.count_red(0, 0, 200, (int)d.y - 1, 1), 0);  // nothing above the glyph
  EXPECT_EQ(soft_.pixel((int)d.x, (int)d.y) & 0xFF00u, 0u);   // no green: the tint took
}

TEST_F(TextDrawTest, ASpaceDrawsNothingButMovesThePen) {
  KitRenderCommand plain = text_command("I", 20);
  text_engine_draw_text(engine_, soft_.renderer(), &plain);
  KitRenderCommand spaced = text_command(" I", 20);
  text_engine_draw_text(engine_, soft_.renderer(), &spaced);
  ASSERT_EQ(trace_.copies.size(), 2u);
  const ShapedText& space = shape_cached(engine_, &engine_->default_font, " ", 1, 20, 0);
  ASSERT_EQ(space.glyphs.size(), 1u);
  // Page -1 marks a glyph without a bitmap: there is nothing to copy, but its advance still
  // counts.
  EXPECT_EQ(entry(' ', 20)->page, -1);
  // Copies land on whole pixels, so this equality also needs the space's advance to be a whole
  // number at this size.
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.x - trace_.copies[0].dst.x, space.glyphs[0].x_advance);
}

TEST_F(TextDrawTest, RunsOfTwoSizesShareOneBaseline) {
  const char* base = "II";
  // The first run covers the first "I" at size 12 and the second starts at byte 1 with size 24.
  // Both sizes differ from the command's own 20, so a run that ignored its size would show up in
  // the heights below.
  const StyledTextRun runs[2] = {
      {0, 0, 12, 255, 255, 255, 255, {0}, 0},
      {1, 0, 24, 255, 255, 255, 255, {0}, 0},
  };
  StyledText styled{{0}, 0, runs, 2, base, 0};
  KitRenderCommand c = text_command(base, 20, 0, &styled);
  text_engine_draw_text(engine_, soft_.renderer(), &c);
  ASSERT_EQ(trace_.copies.size(), 2u);
  // The entry's top is the distance from the baseline up to the bitmap's first row, so adding it
  // to the copy's y gives back the baseline.
  const float baseline12 = trace_.copies[0].dst.y + (float)entry('I', 12)->top;
  const float baseline24 = trace_.copies[1].dst.y + (float)entry('I', 24)->top;
  EXPECT_FLOAT_EQ(baseline12, baseline24);
  EXPECT_FLOAT_EQ(trace_.copies[0].dst.h, (float)entry('I', 12)->height);
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.h, (float)entry('I', 24)->height);
  // The second piece starts where the first one's shaped width ends.
  const float first_width = shape_cached(engine_, &engine_->default_font, "I", 1, 12, 0).width;
  // The 10 is the left edge of the box. The unrounded width and the bearing are added first and
  // the sum is rounded once, to the nearest whole pixel.
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.x, std::floor(10 + first_width + (float)entry('I', 24)->left + 0.5f));
}

// Layout puts boxes on half pixels and the pen moves by fractional advances;
// the glyph bitmaps still land on whole device pixels, at any render scale.
TEST_F(TextDrawTest, GlyphCopiesLandOnWholeDevicePixels) {
  struct Case {
    float x, y, scale;
  };
  const Case cases[] = {{10.5f, 20.5f, 1}, {10.25f, 20.75f, 1}, {3.3f, 7.5f, 1.5f}, {4.5f, 5.25f, 2}};
  const char* text = "Re: for 10:42 \xC2\xB7 12.90";
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "box " << k.x << "," << k.y << " scale " << k.scale);
    // The trace keeps growing across draws, so it is emptied for each case.
    trace_.copies.clear();
    SDL_RenderSetScale(soft_.renderer(), k.scale, k.scale);
    KitRenderCommand c = text_command(text, 14, 19);
    c.box.x = k.x;
    c.box.y = k.y;
    text_engine_draw_text(engine_, soft_.renderer(), &c);
    // The string has 17 visible characters; the lower bound keeps the grid check from passing on
    // an almost empty trace.
    ASSERT_GT(trace_.copies.size(), 15u);
    size_t off_grid = 0;
    SDL_FRect first{};
    for (const RenderTraceCopy& copy : trace_.copies) {
      // Copy rectangles are in logical units, before the render scale. At scale 1.5 a device pixel
      // is 2/3 of a unit, so a correct x may be 3.3333, which is device pixel 5.
      const float px = copy.dst.x * k.scale, py = copy.dst.y * k.scale;
      if (std::fabs(px - std::round(px)) > 1e-3f || std::fabs(py - std::round(py)) > 1e-3f)
        if (off_grid++ == 0) first = copy.dst;
    }
    EXPECT_EQ(off_grid, 0u) << "of " << trace_.copies.size() << ", first at " << first.x << "," << first.y;
  }
  // The scale is state of the renderer and would otherwise carry over to later drawing.
  SDL_RenderSetScale(soft_.renderer(), 1, 1);
}

TEST_F(TextDrawTest, ShadowScalesOffsetsWithSizeAndFadesTheAlpha) {
  // Size 32 against a reference of 16 gives a scale of 2, so the offsets of 2 become 4. The shadow
  // is copy 0 because it has to lie under the glyph.
  draw_with_effect(effect_bits(TEXT_EFFECT_SHADOW, 15, 0, 2, 2, 0), 16, 32);
  ASSERT_EQ(trace_.copies.size(), 2u);
  const RenderTraceCopy& shadow = trace_.copies[0];
  const RenderTraceCopy& glyph = trace_.copies[1];
  EXPECT_FLOAT_EQ(shadow.dst.x, glyph.dst.x + 4);
  EXPECT_FLOAT_EQ(shadow.dst.y, glyph.dst.y + 4);
  EXPECT_EQ(shadow.a, 150);  // 0.75 x 200
  EXPECT_EQ(shadow.r + shadow.g + shadow.b, 0);
  EXPECT_EQ(glyph.a, 200);
  EXPECT_EQ(glyph.r, 255);
}

TEST_F(TextDrawTest, ShadowSpreadCopies) {
  struct Case {
    uint8_t spread;
    size_t copies;  // shadow copies plus the glyph
  };
  // Spread 0 makes one shadow copy, 1 and 7 make five, and 8 makes nine: the centre, then four
  // around it, then four more.
  for (const Case& k : {Case{0, 2}, Case{1, 6}, Case{7, 6}, Case{8, 10}}) {
    trace_.copies.clear();
    draw_with_effect(effect_bits(TEXT_EFFECT_SHADOW, 15, 0, 0, 0, k.spread), 16, 16);
    EXPECT_EQ(trace_.copies.size(), k.copies) << "spread " << (int)k.spread;
  }
  trace_.copies.clear();
  draw_with_effect(effect_bits(TEXT_EFFECT_SHADOW, 15, 0, 0, 0, 8), 16, 16);
  ASSERT_EQ(trace_.copies.size(), 10u);
  // Copy 0 is the centre, copy 1 opens the inner four and copy 5 the outer four, each group
  // fainter than the one before.
  EXPECT_FLOAT_EQ(trace_.copies[1].dst.x, trace_.copies[0].dst.x - 1);  // u = 1 at the reference size
  EXPECT_EQ(trace_.copies[1].a, 68);                                   // 0.45 x 150, rounded
  EXPECT_EQ(trace_.copies[5].a, 45);                                   // 0.3 x 150
}

TEST_F(TextDrawTest, GlowDefaultColourRadiusAndAlpha) {
  // Colour 0 in a glow selects the default colour tested below, whereas the same 0 in a shadow is
  // drawn as black.
  draw_with_effect(effect_bits(TEXT_EFFECT_GLOW, 0, 0, 0, 0, 0), 16, 32);
  ASSERT_EQ(trace_.copies.size(), 9u);
  const RenderTraceCopy& glyph = trace_.copies[8];
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(trace_.copies[i].r, 255);
    EXPECT_EQ(trace_.copies[i].g, 220);
    EXPECT_EQ(trace_.copies[i].b, 80);
    EXPECT_EQ(trace_.copies[i].a, 24);  // 0.12 x 200
  }
  // The eight copies go round the glyph in eighths of a turn: index 0 is to the right and index 2,
  // a quarter turn on, is below.
  EXPECT_FLOAT_EQ(trace_.copies[0].dst.x, glyph.dst.x + 2);  // radius 1 x s, s = 32 / 16
  EXPECT_FLOAT_EQ(trace_.copies[2].dst.y, glyph.dst.y + 2);
}

TEST_F(TextDrawTest, EffectColourFromRgb565) {
  // All five red and all five blue bits are set and no green ones. A full 5-bit channel, 31, must
  // widen to 255 and not to 31 x 8 = 248.
  draw_with_effect(effect_bits(TEXT_EFFECT_GLOW, 15, 0xF800 | 0x001F, 0, 0, 0), 16, 16);
  ASSERT_EQ(trace_.copies.size(), 9u);
  EXPECT_EQ(trace_.copies[0].r, 255);
  EXPECT_EQ(trace_.copies[0].g, 0);
  EXPECT_EQ(trace_.copies[0].b, 255);
}

TEST_F(TextDrawTest, DocumentClipsNestAndAnUnbalancedEndClears) {
  KitRenderCommand cmds[4]{};
  cmds[0].type = KIT_RENDER_CLIP_START;
  cmds[0].box = KitBox{10.5f, 10.2f, 50.1f, 40};
  cmds[1].type = KIT_RENDER_CLIP_START;
  cmds[1].box = KitBox{30, 0, 100, 30};
  cmds[2].type = KIT_RENDER_CLIP_END;
  cmds[3].type = KIT_RENDER_CLIP_END;
  SDL_Rect r{};
  // The list holds just the two starts, so the nested clip is still set on the renderer afterwards
  // and can be read.
  KitRenderCommandArray two{2, cmds};
  doc_render_commands(soft_.renderer(), engine_, &two);
  SDL_RenderGetClipRect(soft_.renderer(), &r);
  // The first box widens to whole pixels, x 10 to 61 and y from 10. The second spans x 30 to 130
  // and y 0 to 30, so the overlap is x 30 to 61 and y 10 to 30.
  EXPECT_EQ(r.x, 30);
  EXPECT_EQ(r.y, 10);
  EXPECT_EQ(r.w, 31);  // 10 + 51 - 30
  EXPECT_EQ(r.h, 20);

  // Nesting is counted within one call. Had the two starts above carried over, this single end
  // would bring back the outer clip instead of switching clipping off.
  KitRenderCommandArray end_only{1, &cmds[3]};
  doc_render_commands(soft_.renderer(), engine_, &end_only);
  EXPECT_FALSE(SDL_RenderIsClipEnabled(soft_.renderer()));
}

TEST_F(TextDrawTest, DocumentRectanglesBordersAndImagePlaceholders) {
  soft_.clear(0, 0, 0);
  KitRenderCommand cmds[3]{};
  cmds[0].type = KIT_RENDER_RECTANGLE;
  cmds[0].box = KitBox{0, 0, 10, 10};
  cmds[0].rectangle.color = KitColor{300, 10, 0, 255};  // clamped
  cmds[1].type = KIT_RENDER_BORDER;
  cmds[1].box = KitBox{20, 0, 20, 20};
  cmds[1].border.color = KitColor{0, 255, 0, 255};
  cmds[1].border.width = KitBorderWidth{0, 0, 2, 0};  // left, right, top, bottom
  cmds[2].type = KIT_RENDER_IMAGE;
  cmds[2].box = KitBox{50, 0, 20, 20};
  KitRenderCommandArray list{3, cmds};
  doc_render_commands(soft_.renderer(), engine_, &list);
  // Red is in the lowest byte of the pixel value, so 0x000AFF reads as red 255, green 10, blue 0,
  // with the 300 cut to 255.
  EXPECT_EQ(soft_.pixel(5, 5) & 0xFFFFFFu, 0x000AFFu);
  EXPECT_EQ(soft_.pixel(21, 1) & 0xFFFFFFu, 0x00FF00u);  // top strip only
  EXPECT_EQ(soft_.pixel(21, 10) & 0xFFFFFFu, 0u);
  EXPECT_EQ(soft_.pixel(60, 10) & 0xFFFFFFu, (235u << 16) | (226u << 8) | 218u);
  EXPECT_EQ(soft_.pixel(50, 10) & 0xFFFFFFu, (132u << 16) | (116u << 8) | 105u);
}

namespace {

// The GL driver is unloaded with its window, and what it kept for the whole
// process then looks leaked from a module that no suppression can name: the
// GL tests stay out of the leak check, which the engine gets in TextDrawTest.
struct GlDriverLeaksIgnored {
#if OMBRIX_TEST_UNDER_ASAN
  // Each disable needs its enable on the same thread; tying them to an object's life keeps the
  // pair balanced when a test stops early.
  GlDriverLeaksIgnored() { __lsan_disable(); }
  ~GlDriverLeaksIgnored() { __lsan_enable(); }
#endif
};

// Text drawn by the GL renderer under the X display, into a target texture
// read back pixel by pixel. Skipped without a display or a GL renderer.
class TextDrawOnGl : public ::testing::Test {
 protected:
  static constexpr int kWidth = 320, kHeight = 48;

  void SetUp() override {
    REQUIRE_FONT(TEST_FONT_DEJAVU);
    const char* display = std::getenv("DISPLAY");
    if (!display || !display[0]) GTEST_SKIP() << "needs an X display (scripts/test.sh runs under xvfb-run)";
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    // The value is copied because setenv below may invalidate the pointer from getenv. Whether the
    // variable existed is kept apart, since unset and empty are different states.
    saved_driver_ = driver ? driver : "";
    had_driver_ = driver != nullptr;
    // SDL reads the variable when video starts, so it has to be set before the subsystem is
    // initialised.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    video_ = true;
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "opengl");
    window_ = SDL_CreateWindow("text", 0, 0, kWidth, kHeight, SDL_WINDOW_HIDDEN | SDL_WINDOW_OPENGL);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED | SDL_RENDERER_TARGETTEXTURE);
    SDL_RendererInfo info{};
    // The driver hint is a preference, and SDL may create another renderer instead, so the name is
    // checked.
    if (!renderer_ || SDL_GetRendererInfo(renderer_, &info) != 0 || std::string(info.name) != "opengl")
      GTEST_SKIP() << "no opengl renderer here: " << SDL_GetError();
    // Pixels of a hidden window's own framebuffer need not be kept, so drawing goes to a texture
    // that can be read back.
    target_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_TARGET, kWidth, kHeight);
    ASSERT_NE(target_, nullptr) << SDL_GetError();
    ASSERT_EQ(SDL_SetRenderTarget(renderer_, target_), 0) << SDL_GetError();
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    engine_ = text_engine_init();
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(text_engine_load_default_font(engine_, TEST_FONT_DEJAVU, 0, 0));
  }

  void TearDown() override {
    // This also runs after a set-up that stopped half way, when the engine may still be null;
    // destroying null does nothing.
    text_engine_destroy(engine_);  // its page textures go before the renderer
    if (target_) SDL_DestroyTexture(target_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) SDL_DestroyWindow(window_);
    if (video_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    if (had_driver_) setenv("SDL_VIDEODRIVER", saved_driver_.c_str(), 1);
    else unsetenv("SDL_VIDEODRIVER");
  }

  // White text on black with its box at (x, y); the red channel of every pixel.
  std::vector<uint8_t> draw_at(const char* text, float x, float y) {
    text_engine_begin_frame(engine_);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    // All pictures share one target, so the previous one is wiped first.
    SDL_RenderClear(renderer_);
    KitRenderCommand c{};
    c.type = KIT_RENDER_TEXT;
    c.box = KitBox{x, y, 0, 0};
    c.text.text = KitStringSlice{(int32_t)strlen(text), text, text};
    c.text.color = KitColor{255, 255, 255, 255};
    c.text.font_size = 14;
    c.text.line_height = 19;
    text_engine_draw_text(engine_, renderer_, &c);
    std::vector<uint8_t> rgba((size_t)kWidth * kHeight * 4);
    EXPECT_EQ(SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGBA32, rgba.data(), kWidth * 4), 0)
        << SDL_GetError();
    std::vector<uint8_t> red((size_t)kWidth * kHeight);
    // RGBA32 means the byte order R, G, B, A on any machine. With white on black a single channel
    // holds the whole picture.
    for (size_t i = 0; i < red.size(); ++i) red[i] = rgba[i * 4];
    return red;
  }

  GlDriverLeaksIgnored leaks_ignored_;  // first made, last gone
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* target_ = nullptr;
  TextEngine* engine_ = nullptr;
  std::string saved_driver_;
  bool had_driver_ = false, video_ = false;
};

}  // namespace

// A row laid on a half pixel shows every row of every glyph: the same picture
// as the row laid on the whole pixel it rounds to (no colon without its top
// dot, no "f" read as "t", no vanished middle dot).
TEST_F(TextDrawOnGl, ARowOnAFractionalPixelDrawsWholeGlyphs) {
  const char* text = "Re: for the audit files 10:42 \xC2\xB7 12.90@mega";
  struct Case {
    float y, whole;
  };
  // The second value is the first rounded to the nearest pixel with halves going up: 20.5 gives 21
  // and 13.5 gives 14.
  const Case cases[] = {{20.25f, 20}, {20.5f, 21}, {20.75f, 21}, {13.5f, 14}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "y " << k.y);
    const std::vector<uint8_t> expected = draw_at(text, 10, k.whole);
    const std::vector<uint8_t> drawn = draw_at(text, 10, k.y);
    size_t differing = 0, first = 0;
    for (size_t i = 0; i < drawn.size(); ++i)
      if (drawn[i] != expected[i] && differing++ == 0) first = i;
    long ink = 0;
    for (uint8_t v : expected) ink += v;
    // Two blank pictures would compare equal. The sum needs the equivalent of more than 78 fully
    // white pixels.
    EXPECT_GT(ink, 20000);  // the text is there at all
    EXPECT_EQ(differing, 0u) << "first at x " << first % kWidth << " y " << first / kWidth;
  }
}
