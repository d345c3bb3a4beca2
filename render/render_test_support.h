// Test support of the render tests: the system font files they use (a test
// skips with a clear message when one is absent), the committed variable
// font, and an off-screen software renderer over an RGBA surface whose
// pixels a test can read.
#pragma once

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "render/text_engine.h"

#define TEST_FONT_DEJAVU "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
#define TEST_FONT_DEJAVU_BOLD "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
#define TEST_FONT_WQY "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc"
#define TEST_FONT_LIBERATION "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"
#define TEST_FONT_LIBERATION_BOLD "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf"

// Skips the test when the font file cannot be read (scripts/deps.sh installs them).
#define REQUIRE_FONT(path)                                                                               \
  do {                                                                                                   \
    if (access(path, R_OK) != 0) GTEST_SKIP() << "font file absent: " << (path) << " (run scripts/deps.sh)"; \
  } while (0)

// "<source>/render/testdata/<name>"
std::string render_test_data(const char* name);
// The variable test font: one `wght` axis of 100 to 700, default 400.
inline std::string render_test_weight_font() { return render_test_data("weight_axis.ttf"); }

// An SDL software renderer over a width x height RGBA surface; no window.
class SoftRenderer {
 public:
  SoftRenderer(int width, int height);
  ~SoftRenderer();
  SoftRenderer(const SoftRenderer&) = delete;
  SoftRenderer& operator=(const SoftRenderer&) = delete;
  SDL_Renderer* renderer() const { return renderer_; }
  // Fills the surface with one opaque colour.
  void clear(uint8_t r, uint8_t g, uint8_t b);
  // Packed as red in the lowest byte, alpha in the highest.
  uint32_t pixel(int x, int y) const;
  // Pixels inside [x0, x1) x [y0, y1) whose red channel is at least `min_red`.
  int count_red(int x0, int y0, int x1, int y1, uint8_t min_red) const;

 private:
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

// Occurrences of `needle` in `haystack` (warning lines in captured output).
int count_of(const std::string& haystack, const std::string& needle);

// A fixture with a 200 x 120 software renderer and a text engine whose
// default font is DejaVu Sans (skipped when the font is absent).
class DejaVuEngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The default font's glyph for a character.
  uint32_t glyph_of(char c) const;

  SoftRenderer soft_{200, 120};
  TextEngine* engine_ = nullptr;
};

struct RenderContext;

// A fixture with a software renderer of the size given to open_target and a
// render context over it; the context's asset caches go with it.
class SoftwareRenderTest : public ::testing::Test {
 protected:
  void open_target(int width, int height);
  void TearDown() override;
  uint32_t pixel(int x, int y) const { return soft_->pixel(x, y); }

  std::unique_ptr<SoftRenderer> soft_;
  SDL_Renderer* renderer_ = nullptr;
  RenderContext* ctx_ = nullptr;
};
