/*
 * Runs the font set-up against a real render context and real DejaVu files, then looks at the
 * paths the context recorded and at the log. Most cases pass hand-made candidates to
 * platform_ui_fonts_apply so that the winner is known; the load test takes whatever the font
 * service offers. The environment variable, the log and the family table outlast a single test, so
 * the fixture resets them around each one.
 */
#include "gui/shell/ui_fonts.h"

#include <SDL2/SDL.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "gui/shell/app.h"
#include "gui/shell/skerro_log.h"
#include "render/render_context.h"
#include "render/ui_fonts.h"
#include "testing/fs_test_support.h"

namespace {

constexpr char kDejaVu[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kDejaVuBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// Zeroing the record leaves face index and weight at 0 and both strings terminated, so a test sets
// just the path and, for registering a family, its name.
FontFace face_at(const char* path, const char* family = "") {
  FontFace face;
  memset(&face, 0, sizeof face);
  snprintf(face.path, sizeof face.path, "%s", path);
  snprintf(face.family, sizeof face.family, "%s", family);
  return face;
}

// A render context over a software renderer, the GUI log in a scratch file
// and SKERRO_FONT_WEIGHTS as the test sets it.
class UiFontSlots : public ::testing::Test {
 protected:
  // The skip leaves SetUp before anything is created, so a machine without both files reports a
  // skip and not a failure.
  void SetUp() override {
    if (access(kDejaVu, R_OK) != 0 || access(kDejaVuBold, R_OK) != 0)
      GTEST_SKIP() << "DejaVu Sans is not installed (run scripts/deps.sh)";
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(nullptr, surface_);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(nullptr, renderer_) << SDL_GetError();
    ASSERT_EQ(RENDER_OK, render_ctx_create(renderer_, &ctx_));
    unsetenv("SKERRO_FONT_WEIGHTS");
    skerro_log_set_quiet(true);
    skerro_log_open(dir_.file("skerro.log").c_str());
  }
  // Also runs after a skip or a failed assertion in SetUp, when renderer_ can still be null;
  // SDL_FreeSurface accepts null. The context goes before the renderer it was created on, and the
  // renderer before the surface it draws to. Clearing the family table keeps "Shown Display" out
  // of later tests.
  void TearDown() override {
    unsetenv("SKERRO_FONT_WEIGHTS");
    skerro_log_close();
    skerro_log_set_quiet(false);
    font_family_table_clear();
    render_ctx_destroy(ctx_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    SDL_FreeSurface(surface_);
  }
  std::string log() const { return test_read_file(dir_.file("skerro.log")); }

  TestDir dir_{"ui_fonts"};
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  RenderContext* ctx_ = nullptr;
};

TEST_F(UiFontSlots, WeightOverrideTable) {
  // The two flags say whether slots 1 and 2 end up with the regular file. A false flag expects
  // some other path, so those rows need the font service to pick a file other than DejaVuSans.ttf
  // for that weight.
  const struct {
    const char* value;  // null: unset
    bool medium_regular, semibold_regular;
  } cases[] = {
      {nullptr, false, false}, {"R", true, true},  {"0", true, true},  {"Rx", true, true},
      {"1", false, true},      {"2", true, false}, {"x", false, false}, {"", false, false},
  };
  const FontFace candidates[] = {face_at(kDejaVu)};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value)
      setenv("SKERRO_FONT_WEIGHTS", c.value, 1);
    else
      unsetenv("SKERRO_FONT_WEIGHTS");
    ASSERT_EQ(UI_FONTS_OK, platform_ui_fonts_apply(ctx_, candidates, 1));
    EXPECT_STREQ(kDejaVu, render_ctx_default_font_path(ctx_));
    EXPECT_EQ(c.medium_regular, ctx_->slot_paths[1] == kDejaVu) << ctx_->slot_paths[1];
    EXPECT_EQ(c.semibold_regular, ctx_->slot_paths[2] == kDejaVu) << ctx_->slot_paths[2];
    EXPECT_FALSE(ctx_->slot_paths[1].empty());
    EXPECT_FALSE(ctx_->slot_paths[2].empty());
  }
}

TEST_F(UiFontSlots, LoadWithRegularWeightsFillsSlotsWithTheRegularFace) {
  setenv("SKERRO_FONT_WEIGHTS", "R", 1);
  ASSERT_EQ(UI_FONTS_OK, platform_ui_fonts_load(ctx_));
  // The winning file depends on the font service, so the test reads it back from the context and
  // compares the slots with that path.
  const char* regular = render_ctx_default_font_path(ctx_);
  ASSERT_NE(nullptr, regular);
  EXPECT_EQ(regular, ctx_->slot_paths[1]);
  EXPECT_EQ(regular, ctx_->slot_paths[2]);
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("] font [TEXT]: [TEXT][TEXT]\n"));
  EXPECT_NE(std::string::npos, text.find("] font fallbacks: "));
}

TEST_F(UiFontSlots, FirstOpeningCandidateWins) {
  const std::string junk = dir_.file("junk.ttf");
  ASSERT_TRUE(test_write_file(junk, std::string("not a font")));
  // The first entry exists but is no font, the second has no path, and the third opens, so the
  // search ends there and the fourth is not tried.
  const FontFace candidates[] = {face_at(junk.c_str()), face_at(""), face_at(kDejaVuBold), face_at(kDejaVu)};
  ASSERT_EQ(UI_FONTS_OK, platform_ui_fonts_apply(ctx_, candidates, 4));
  EXPECT_STREQ(kDejaVuBold, render_ctx_default_font_path(ctx_));
  const std::string text = log();
  // One skip line for the broken file; the empty path is passed over quietly.
  const std::string skip = "] font: could not open [TEXT]#0; trying the next candidate\n";
  const size_t at = text.find(skip);
  ASSERT_NE(std::string::npos, at) << text;
  EXPECT_EQ(std::string::npos, text.find(skip, at + 1));
}

TEST_F(UiFontSlots, NoUsableCandidate) {
  // A working face goes in first, so that the failing calls below have something to leave in
  // place.
  const FontFace usable[] = {face_at(kDejaVu)};
  ASSERT_EQ(UI_FONTS_OK, platform_ui_fonts_apply(ctx_, usable, 1));
  const FontFace missing[] = {face_at("/no/such/font.ttf"), face_at("/no/such/other.ttf")};
  EXPECT_EQ(UI_FONTS_NONE_OPENED, platform_ui_fonts_apply(ctx_, missing, 2));
  EXPECT_STREQ(kDejaVu, render_ctx_default_font_path(ctx_)) << "the face in use stays";
  EXPECT_EQ(UI_FONTS_EMPTY, platform_ui_fonts_apply(ctx_, missing, 0));
  EXPECT_EQ(UI_FONTS_BAD_ARGUMENT, platform_ui_fonts_apply(nullptr, missing, 2));
  EXPECT_EQ(UI_FONTS_BAD_ARGUMENT, platform_ui_fonts_load(nullptr));
  const std::string text = log();
  EXPECT_NE(std::string::npos, text.find("] font: no regular UI face could be opened (2 candidate[TEXT]) [TEXT]\n"));
  EXPECT_NE(std::string::npos, text.find("] font: no regular UI face could be opened (0 candidate[TEXT]) [TEXT]\n"));
}

TEST_F(UiFontSlots, ThemeFamilyAndDisplayFace) {
  const FontFace candidates[] = {face_at(kDejaVu)};
  ASSERT_EQ(UI_FONTS_OK, platform_ui_fonts_apply(ctx_, candidates, 1));
  const FontFace display = face_at(kDejaVuBold, "Shown Display");
  ASSERT_EQ(1, font_family_register(&display));

  std::unique_ptr<App> app(new App());
  theme_defaults(&app->theme);
  // A family that is not installed keeps the regular UI face.
  snprintf(app->theme.font_family, sizeof app->theme.font_family, "%s", "Not Installed Sans");
  app->theme.style.font_family = app->theme.font_family;
  app->theme.style.display_font = "system-ui";
  app_apply_theme_fonts(app.get(), ctx_);
  FontFace regular;
  // The expected path is asked from the font service, not taken from kDejaVu: when the family does
  // not resolve, app_apply_theme_fonts picks the regular face anew and ignores which candidate was
  // applied before.
  ASSERT_EQ(0, font_face_pick(FONT_KIND_REGULAR, &regular));
  EXPECT_STREQ(regular.path, render_ctx_default_font_path(ctx_));
  EXPECT_TRUE(ctx_->slot_paths[UI_FONTS_DISPLAY_SLOT].empty()) << "system-ui leaves slot 4 alone";
  EXPECT_EQ(0, app->display_font_slot);

  app->theme.style.display_font = "Shown Display";
  app_apply_theme_fonts(app.get(), ctx_);
  EXPECT_EQ(kDejaVuBold, ctx_->slot_paths[UI_FONTS_DISPLAY_SLOT]);
  EXPECT_EQ(UI_FONTS_DISPLAY_SLOT, app->display_font_slot);

  // The next theme without a display face does not inherit the slot.
  app->theme.style.display_font = nullptr;
  app_apply_theme_fonts(app.get(), ctx_);
  EXPECT_EQ(0, app->display_font_slot);

  // An installed family becomes the default face.
  app->theme.style.font_family = "Shown Display";
  app_apply_theme_fonts(app.get(), ctx_);
  EXPECT_STREQ(kDejaVuBold, render_ctx_default_font_path(ctx_));
}

}  // namespace
