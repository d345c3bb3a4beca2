// Avatars drawn frame after frame: the drawings are rasterised once per
// context, and each avatar is drawn once per pixel size into a cell texture
// that later frames copy, with the pixels a direct drawing gives.
#include "render/avatar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "render/named_image.h"
#include "render/render_assets.h"
#include "render/render_test_support.h"

namespace {

constexpr int kSide = 256;

class AvatarCells : public SoftwareRenderTest {
 protected:
  void SetUp() override { open_target(kSide, kSide); }
  // One frame: the surface cleared to an opaque grey, then the avatars.
  void frame(const std::vector<AvatarSpec>& specs, float size) {
    SDL_SetRenderDrawColor(renderer_, 40, 44, 52, 255);
    SDL_RenderClear(renderer_);
    for (size_t i = 0; i < specs.size(); ++i) {
      const float x = static_cast<float>(i % 4) * (size + 4), y = static_cast<float>(i / 4) * (size + 4);
      ASSERT_EQ(RENDER_OK, render_draw_avatar(ctx_, &specs[i], x, y, size, size));
    }
  }
  std::vector<uint32_t> pixels() const {
    std::vector<uint32_t> out;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) out.push_back(pixel(x, y));
    return out;
  }
  // A cell of the context's cache, null when it holds none.
  SDL_Texture* any_cell() {
    for (auto& [name, t] : render_assets(ctx_)->images)
      if (!name.empty() && name[0] == '\x1f') return t;
    return nullptr;
  }
};

TEST_F(AvatarCells, ASecondFrameReusesTheFirstFramesCellsAndDrawings) {
  struct Case {
    const char* what;
    int shaded;
    float size;
  };
  const Case cases[] = {{"tile 56", 0, 56}, {"disc 56", 1, 56}, {"tile 40", 0, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    render_ctx_clear_textures(ctx_);
    render_ctx_set_avatar_shading(ctx_, c.shaded);
    // Eight cells with backgrounds, two plain drawings.
    std::vector<AvatarSpec> specs;
    for (int i = 0; i < 8; ++i) specs.push_back(AvatarSpec{0x1234u + (uint32_t)i, i % 6, 10 + i, 40 + i});
    specs.push_back(AvatarSpec{0, -1, 7, -1});
    specs.push_back(AvatarSpec{0, -1, 8, -1});

    const uint64_t cells_before = render_avatar_cells_drawn();
    frame(specs, c.size);
    const std::vector<uint32_t> first = pixels();
    EXPECT_EQ(10u, render_avatar_cells_drawn() - cells_before);
    std::vector<SDL_Texture*> textures;
    for (auto& [name, t] : render_assets(ctx_)->images) textures.push_back(t);
    ASSERT_EQ(10u, textures.size());

    const uint64_t rasters = render_avatar_rasterizations(), cells = render_avatar_cells_drawn();
    frame(specs, c.size);
    EXPECT_EQ(rasters, render_avatar_rasterizations());  // no drawing rasterised again
    EXPECT_EQ(cells, render_avatar_cells_drawn());       // no cell drawn again
    std::vector<SDL_Texture*> again;
    for (auto& [name, t] : render_assets(ctx_)->images) again.push_back(t);
    EXPECT_EQ(textures, again);
    EXPECT_EQ(first, pixels());
  }
}

TEST_F(AvatarCells, ACachedCellGivesTheDirectDrawingsPixels) {
  struct Case {
    const char* what;
    AvatarSpec spec;
    int shaded;
    int tolerance;  // per channel
  };
  const Case cases[] = {{"tile", AvatarSpec{0x12F0u, 3, 42, 137}, 0, 0},
                        {"disc", AvatarSpec{0x12F0u, 3, 42, 137}, 1, 0},
                        // Its soft edges are scaled and blended in two steps: rounding moves them a little.
                        {"plain drawing", AvatarSpec{0, -1, 42, -1}, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    render_ctx_clear_textures(ctx_);
    render_ctx_set_avatar_shading(ctx_, c.shaded);
    // The direct drawing, onto the same opaque grey: a renderer that already
    // draws into a texture makes no cells.
    SDL_Texture* target = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_TARGET, 64, 80);
    ASSERT_NE(nullptr, target);
    ASSERT_EQ(0, SDL_SetRenderTarget(renderer_, target));
    SDL_SetRenderDrawColor(renderer_, 40, 44, 52, 255);
    SDL_RenderClear(renderer_);
    ASSERT_EQ(RENDER_OK, render_draw_avatar(ctx_, &c.spec, 0, 0, 64, 80));
    EXPECT_EQ(nullptr, any_cell());
    std::vector<uint32_t> direct(64 * 80);
    ASSERT_EQ(0, SDL_RenderReadPixels(renderer_, nullptr, SDL_PIXELFORMAT_RGBA32, direct.data(), 64 * 4));
    ASSERT_EQ(0, SDL_SetRenderTarget(renderer_, nullptr));
    SDL_DestroyTexture(target);

    SDL_SetRenderDrawColor(renderer_, 40, 44, 52, 255);
    SDL_RenderClear(renderer_);
    ASSERT_EQ(RENDER_OK, render_draw_avatar(ctx_, &c.spec, 0, 0, 64, 80));
    ASSERT_NE(nullptr, any_cell());
    // Colours only: the window's alpha means nothing, and the reference
    // texture's own alpha carries the losses of its translucent layers.
    size_t differing = 0;
    int most = 0;
    for (int y = 0; y < 80; ++y)
      for (int x = 0; x < 64; ++x) {
        const uint32_t a = pixel(x, y), b = direct[(size_t)y * 64 + (size_t)x];
        int worst = 0;
        for (int shift = 0; shift < 24; shift += 8)
          worst = std::max(worst, std::abs((int)((a >> shift) & 0xFF) - (int)((b >> shift) & 0xFF)));
        differing += worst > c.tolerance;
        most = std::max(most, worst);
      }
    EXPECT_EQ(0u, differing) << "largest channel difference " << most;
  }
}

TEST_F(AvatarCells, EachPixelSizeAndShadingHasItsOwnCell) {
  render_ctx_clear_textures(ctx_);
  const AvatarSpec spec{0x4455u, 2, 3, 4};
  const uint64_t before = render_avatar_cells_drawn();
  struct Draw {
    int shaded;
    float size, scale;
    uint64_t cells;  // cells drawn so far
  };
  const Draw draws[] = {{0, 56, 1, 1}, {0, 56, 1, 1}, {0, 40, 1, 2}, {1, 40, 1, 3}, {1, 40, 1.5f, 4}, {1, 60, 1, 4}};
  for (const Draw& d : draws) {
    render_ctx_set_avatar_shading(ctx_, d.shaded);
    SDL_RenderSetScale(renderer_, d.scale, d.scale);
    ASSERT_EQ(RENDER_OK, render_draw_avatar(ctx_, &spec, 0, 0, d.size, d.size));
    EXPECT_EQ(d.cells, render_avatar_cells_drawn() - before) << d.size << " x" << d.scale;
  }
  SDL_RenderSetScale(renderer_, 1, 1);
  // A theme rescan empties the cache; the next draw makes the cell again.
  render_ctx_clear_textures(ctx_);
  ASSERT_EQ(RENDER_OK, render_draw_avatar(ctx_, &spec, 0, 0, 60, 60));
  EXPECT_EQ(5u, render_avatar_cells_drawn() - before);
}

}  // namespace
