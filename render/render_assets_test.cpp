/*
 * Checks the icon, named-image, avatar and asset-bundle code through its public calls. Drawing
 * tests use a fixture with a software renderer, draw into a small cleared target and then read
 * pixels or look into the context's caches. The other tests need no renderer and check lookups,
 * error codes and geometry. Expected numbers are tied to the shipped assets, such as the icon
 * count and the size of the bundle, so they change when those do.
 */
#include "render/render_assets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "render/asset_bundle.h"
#include "render/avatar.h"
#include "render/icons.h"
#include "render/named_image.h"
#include "render/render_test_support.h"
#include "testing/fs_test_support.h"

namespace {

// Each test starts from a 256 x 256 target cleared to transparent black, so a pixel that reads 0
// was not drawn on.
class Assets : public SoftwareRenderTest {
 protected:
  void SetUp() override {
    open_target(256, 256);
    clear();
  }
  void clear() {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 0);
    SDL_RenderClear(renderer_);
  }
  // A BMP whose columns are red below x0, green from x0 to x1, blue beyond.
  std::string striped_bmp(int w, int h, int x0, int x1) {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_RGBA32);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The packed value has red in the low byte and alpha in the high byte, the same order as
        // RED and GREEN below.
        uint32_t c = x < x0 ? 0xFF0000FFu : (x < x1 ? 0xFF00FF00u : 0xFFFF0000u);
        ((uint32_t*)((uint8_t*)s->pixels + y * s->pitch))[x] = c;
      }
    // Images are cached by name, so each file gets a new number; a reused path would bring back
    // the earlier picture.
    std::string path = dir_.file("img" + std::to_string(++images_) + ".bmp");
    SDL_SaveBMP(s, path.c_str());
    SDL_FreeSurface(s);
    return path;
  }
  ImageHandle handle(const std::string& name, uint32_t fit, float ax, float ay) {
    ImageHandle h{};
    h.tag = RENDER_IMAGE_TAG;
    std::snprintf(h.name, sizeof h.name, "%s", name.c_str());
    h.fit = fit;
    h.align_x = ax;
    h.align_y = ay;
    return h;
  }

  TestDir dir_{"assets"};
  int images_ = 0;
};

constexpr uint32_t RED = 0xFF0000FFu, GREEN = 0xFF00FF00u;

// Null except while a test listens, so capture_log drops messages that arrive at other times.
std::vector<std::string>* g_log = nullptr;
void capture_log(void*, int, SDL_LogPriority, const char* message) {
  if (g_log) g_log->push_back(message);
}

}  // namespace

// The bytes EE 81 81 are UTF-8 for U+E041. Leaving off the last byte, passing null or passing a
// plain letter must give no icon.
TEST(Icons, GlyphStringsAndTable) {
  EXPECT_STREQ(render_icon_name(render_icon_from_utf8("\xEE\x81\x81")), "archive");
  EXPECT_EQ(render_icon_from_utf8("\xEE\x81"), nullptr);
  EXPECT_EQ(render_icon_from_utf8(nullptr), nullptr);
  EXPECT_EQ(render_icon_from_utf8("a"), nullptr);
  EXPECT_EQ(render_icon_count(), 46);
  EXPECT_EQ(render_icon_at(46), nullptr);
  // The code point is a real icon, so only the wrong first word can cause the refusal.
  IconHandle foreign{0x12345678u, 0xE041};
  EXPECT_EQ(render_icon_name(&foreign), nullptr);
  // Every row rasterises to some coverage.
  std::vector<uint8_t> cov(24 * 24);
  for (int i = 0; i < render_icon_count(); ++i) {
    ASSERT_GE(render_icon_rasterize(render_icon_at(i), 24, cov.data(), cov.size()), 0) << i;
    size_t inked = 0;
    for (uint8_t c : cov) inked += c > 0;
    EXPECT_GT(inked, 10u) << render_icon_name(render_icon_at(i));
  }
  // One byte short of the 576 that a 24 x 24 raster needs; a size of 0 is refused as well.
  EXPECT_LT(render_icon_rasterize(render_icon_at(0), 24, cov.data(), 24 * 24 - 1), 0);
  EXPECT_LT(render_icon_rasterize(render_icon_at(0), 0, cov.data(), cov.size()), 0);
}

// Watches icon_rasterizations to tell a cache hit from a new raster.
TEST_F(Assets, IconPixelSizeFollowsTheScaleAndIsCached) {
  const IconHandle* mail = render_icon_from_utf8("\xEE\x84\x8F");
  ASSERT_NE(mail, nullptr);
  SDL_RenderSetScale(renderer_, 1.5f, 1.5f);
  // A size of 20 at scale 1.5 is 30 pixels; 600 would be 900 and is held to 512.
  EXPECT_EQ(render_icon_pixel_size(ctx_, 20), 30);
  EXPECT_EQ(render_icon_pixel_size(ctx_, 600), 512);
  SDL_RenderSetScale(renderer_, 1, 1);
  RenderAssets* a = render_assets(ctx_);
  EXPECT_EQ(render_draw_icon(ctx_, mail, 0xFFFFFFFFu, 0, 0, 20, 20), RENDER_OK);
  uint64_t made = a->icon_rasterizations;
  // Another colour must reuse the raster: the cache key holds only code point and pixel size, and
  // the tint is applied when drawing.
  EXPECT_EQ(render_draw_icon(ctx_, mail, 0xFF0000FFu, 40, 0, 20, 20), RENDER_OK);
  EXPECT_EQ(a->icon_rasterizations, made);
  // A box less than one pixel wide succeeds without making a raster.
  EXPECT_EQ(render_draw_icon(ctx_, mail, 0xFFFFFFFFu, 0, 0, 0.8f, 30), RENDER_OK);
  EXPECT_EQ(a->icon_rasterizations, made);
  // U+E10F is the mail icon drawn above, so the refusal comes from the image tag alone.
  IconHandle foreign{RENDER_IMAGE_TAG, 0xE10F};
  EXPECT_EQ(render_draw_icon(ctx_, &foreign, 0, 0, 0, 20, 20), RENDER_BAD_ARGUMENT);
}

// The second draw has to fail from the remembered result, without a second log line.
TEST_F(Assets, MissingImageLogsOnceAndStaysMissing) {
  std::vector<std::string> log;
  g_log = &log;
  SDL_LogOutputFunction old_fn;
  void* old_user;
  SDL_LogGetOutputFunction(&old_fn, &old_user);
  SDL_LogSetOutputFunction(capture_log, nullptr);
  SDL_LogSetPriority(SDL_LOG_CATEGORY_APPLICATION, SDL_LOG_PRIORITY_INFO);
  ImageHandle h = handle("no-such-image-here.png", RENDER_FIT_STRETCH, 0, 0);
  EXPECT_EQ(render_draw_image(ctx_, &h, 0, 0, 10, 10), RENDER_RESOURCE_FAILED);
  EXPECT_EQ(render_draw_image(ctx_, &h, 0, 0, 10, 10), RENDER_RESOURCE_FAILED);
  // The old output is put back before the assertions, since a failing ASSERT returns at once and
  // would leave the hook pointing at the local log.
  SDL_LogSetOutputFunction(old_fn, old_user);
  g_log = nullptr;
  ASSERT_EQ(log.size(), 1u);
  // rfind from position 0 tests for a prefix: the message must begin with this text.
  EXPECT_EQ(log[0].rfind("skerro texture ", 0), 0u) << log[0];
  ImageHandle bad = h;
  bad.tag = RENDER_ICON_TAG;
  EXPECT_EQ(render_draw_image(ctx_, &bad, 0, 0, 10, 10), RENDER_BAD_ARGUMENT);
}

TEST_F(Assets, FitModesPlaceTheTexture) {
  // Cover, centred: the middle 100 x 100 of a 200 x 100 texture.
  std::string path = striped_bmp(200, 100, 50, 150);
  // At full height the texture is 100 pixels too wide, so 50 go on each side and only the green
  // stripe is left. Stretching would put red at x = 2.
  ImageHandle cover = handle(path, RENDER_FIT_COVER, 0.5f, 0.5f);
  ASSERT_EQ(render_draw_image(ctx_, &cover, 0, 0, 100, 100), RENDER_OK);
  EXPECT_EQ(pixel(2, 50), GREEN);
  EXPECT_EQ(pixel(97, 50), GREEN);

  // Contain, bottom-aligned: 100 x 50 at y + 50.
  clear();
  // The scale is the smaller of 100 / 200 and 100 / 100, so row 25 stays blank, and x = 10 falls
  // near source column 20, in the red stripe.
  ImageHandle contain = handle(path, RENDER_FIT_CONTAIN, 0, 1);
  ASSERT_EQ(render_draw_image(ctx_, &contain, 0, 0, 100, 100), RENDER_OK);
  EXPECT_EQ(pixel(50, 25), 0u);
  EXPECT_EQ(pixel(10, 75), RED);

  // Tiling at x = 30 with a 64-pixel texture: columns start at 0, 64, 128.
  clear();
  std::string tile = striped_bmp(64, 64, 1, 64);  // red first column
  ImageHandle tiled = handle(tile, 0, 0, 0);
  ASSERT_EQ(render_draw_image(ctx_, &tiled, 30, 0, 100, 64), RENDER_OK);
  EXPECT_EQ(pixel(29, 10), 0u);
  // Tiles line up with the target's origin, not with the box. If they started at the box, x = 30
  // would show the red first column.
  EXPECT_EQ(pixel(30, 10), GREEN);
  EXPECT_EQ(pixel(64, 10), RED);
  EXPECT_EQ(pixel(128, 10), RED);

  // A box outside the clip draws nothing and leaves the clip alone.
  SDL_Rect clip{0, 0, 20, 20};
  SDL_RenderSetClipRect(renderer_, &clip);
  // Nothing visible still counts as success.
  EXPECT_EQ(render_draw_image(ctx_, &cover, 100, 100, 50, 50), RENDER_OK);
  SDL_Rect after{};
  SDL_RenderGetClipRect(renderer_, &after);
  EXPECT_TRUE(SDL_RenderIsClipEnabled(renderer_));
  EXPECT_EQ(after.w, 20);
  SDL_RenderSetClipRect(renderer_, nullptr);
}

TEST(AssetBundle, StreamAndIndex) {
  // Filled with junk on purpose, so the checks below prove that a failed call clears the blob.
  AssetBlob blob{(const uint8_t*)"x", 9, 1, 1};
  EXPECT_EQ(asset_bundle_compressed(1, &blob), -2);
  EXPECT_EQ(blob.data, nullptr);
  EXPECT_EQ(blob.size, 0u);
  EXPECT_EQ(asset_bundle_compressed(0, nullptr), -1);
  ASSERT_EQ(asset_bundle_compressed(0, &blob), 0);
  EXPECT_EQ(blob.static_data, 1u);
  EXPECT_GT(blob.size, 0u);
  asset_bundle_release(&blob);

  // Counts every record in the bundle, so adding or removing an asset changes it.
  EXPECT_EQ(asset_bundle_load().size(), 257u);
  size_t size = 0;
  const uint8_t* bmp = asset_bundle_lookup("icon.bmp", &size);
  ASSERT_NE(bmp, nullptr);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(size, 16506u);
  EXPECT_NE(asset_bundle_entry("ombrix-avatars/NewAvatars/255.svg"), nullptr);
  EXPECT_EQ(asset_bundle_entry(""), nullptr);
  EXPECT_EQ(asset_bundle_lookup("missing", &size), nullptr);
  // A miss must also zero the size, which still held the value of the lookup above.
  EXPECT_EQ(size, 0u);
}

// The second record declares 300 data bytes but only 3 follow. The walk must report the first
// record and stop there without passing on the broken one.
TEST(AssetBundle, RecordWalkStopsAtAnOverrun) {
  std::vector<uint8_t> buf;
  auto rec = [&](const std::string& name, const std::string& data, uint32_t declared) {
    // A record is the name length and the data length as little-endian 32-bit values, then the
    // name, then the data.
    for (uint32_t v : {(uint32_t)name.size(), declared})
      for (int i = 0; i < 4; ++i) buf.push_back((uint8_t)(v >> (8 * i)));
    buf.insert(buf.end(), name.begin(), name.end());
    buf.insert(buf.end(), data.begin(), data.end());
  };
  rec("a", "one", 3);
  rec("b", "two", 300);
  std::vector<std::string> names;
  asset_records_walk(buf, [&](const std::string& n, const uint8_t*, size_t) { names.push_back(n); });
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

TEST(Avatars, ColoursAndGeometry) {
  uint8_t rgb[3];
  avatar_tint(0, 0, 0, rgb);
  EXPECT_EQ(rgb[0], 166);
  EXPECT_EQ(rgb[1], 48);
  EXPECT_EQ(rgb[2], 48);
  uint8_t first[3], second[3], swapped[3];
  avatar_tint(0x12F0, 5, 0, first);
  // The second drawing's tint of 0x12F0 equals the first drawing's tint of 0xF012: the two
  // drawings use the two bytes in opposite order.
  avatar_tint(0x12F0, 5, 1, second);
  avatar_tint(0xF012, 5, 0, swapped);
  EXPECT_EQ(std::memcmp(second, swapped, 3), 0);
  EXPECT_NE(std::memcmp(first, second, 3), 0);

  float base[3];
  avatar_base_colour(9, base);
  EXPECT_FLOAT_EQ(base[0], 0xEF / 255.0f);
  EXPECT_FLOAT_EQ(base[1], 0x44 / 255.0f);
  EXPECT_FLOAT_EQ(base[2], 0x44 / 255.0f);

  // With a 40-pixel box the frame is 2, so the inner box moves in by 2 and loses 4 from each side
  // length.
  AvatarTile t = avatar_tile_geometry(10, 20, 40, 40);
  EXPECT_FLOAT_EQ(t.radius, 6.4f);
  EXPECT_FLOAT_EQ(t.frame, 2);
  EXPECT_FLOAT_EQ(t.inner.x, 12);
  EXPECT_FLOAT_EQ(t.inner.y, 22);
  EXPECT_FLOAT_EQ(t.inner.w, 36);
  EXPECT_FLOAT_EQ(t.inner.h, 36);

  // Two drawings on a tile share one column, centred by (40 - 11.2) / 2 = 14.4, with the second
  // 12.4 lower.
  SDL_FRect a = avatar_drawing_box(true, true, 0, 10, 20, 40, 60);
  SDL_FRect b = avatar_drawing_box(true, true, 1, 10, 20, 40, 60);
  EXPECT_FLOAT_EQ(a.w, 11.2f);
  EXPECT_FLOAT_EQ(a.x, 10 + 14.4f);
  EXPECT_FLOAT_EQ(a.y, 20 + 18.4f);
  EXPECT_FLOAT_EQ(b.x, 10 + 14.4f);
  EXPECT_FLOAT_EQ(b.y, 20 + 30.8f);
  // Without a background the drawing is a square on the shorter side.
  SDL_FRect plain = avatar_drawing_box(false, false, 0, 10, 20, 40, 60);
  EXPECT_FLOAT_EQ(plain.w, 40);
  EXPECT_FLOAT_EQ(plain.h, 40);
}

// Looks into the texture cache to see which drawings were really made.
TEST_F(Assets, AvatarsDraw) {
  AvatarSpec no_bg{0, -1, 7, 8};
  EXPECT_EQ(render_draw_avatar(ctx_, &no_bg, 0, 0, 64, 64), RENDER_OK);
  RenderAssets* a = render_assets(ctx_);
  EXPECT_NE(a->avatar_textures[7], nullptr);
  EXPECT_EQ(a->avatar_textures[8], nullptr);  // no second drawing without a background
  AvatarSpec tile{0x1234, 2, 1, 2};
  EXPECT_EQ(render_draw_avatar(ctx_, &tile, 0, 80, 40, 60), RENDER_OK);
  EXPECT_NE(a->avatar_textures[2], nullptr);
  EXPECT_NE(pixel(20, 82), 0u);  // the tile is painted
  render_ctx_set_avatar_shading(ctx_, 1);
  // Drawing 300 lies past AVATAR_DRAWINGS, which is 256, and -1 is negative; the call must still
  // succeed and paint.
  AvatarSpec disc{0, 0, 300, -1};
  EXPECT_EQ(render_draw_avatar(ctx_, &disc, 100, 100, 40, 60), RENDER_OK);
  EXPECT_NE(pixel(120, 130), 0u);
  EXPECT_EQ(render_draw_avatar(ctx_, nullptr, 0, 0, 1, 1), RENDER_BAD_ARGUMENT);
}
