/*
 * Runs the render walk on hand-built commands and checks the result by reading pixels back from a
 * software surface. The fixture's walk() wraps one frame around the call and records the draw
 * count, so a test can tell a command that was skipped from one that was drawn without effect.
 * Further tests cover the drawing order after regrouping, clipping, the one-time move of text
 * pointers into the snapshot, and the reading document's heights. Expected colours are in the byte
 * order that rgb() returns.
 */
#include "gui/shell/ui_render_walk.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "render/kwix_view.h"
#include "render/kwix_view_api.h"
#include "render/named_image.h"
#include "render/render_context.h"

namespace {

constexpr int kSize = 40;
// Red is the lowest byte, as rgb() packs it, and alpha is left out: 0x0000FF is red, not blue.
constexpr uint32_t kBlack = 0x000000, kRed = 0x0000FF, kGreen = 0x00FF00, kBlue = 0xFF0000;

// One render walk over hand-made commands into a 40 x 40 software surface
// cleared to black.
class RenderWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // RGBA32 stores the bytes as R, G, B, A in memory whatever the machine's byte order, which
    // rgb() relies on.
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, kSize, kSize, 32, SDL_PIXELFORMAT_RGBA32);
    ASSERT_NE(nullptr, surface_);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    ASSERT_NE(nullptr, renderer_);
    ASSERT_EQ(RENDER_OK, render_ctx_create(renderer_, &render_));
    ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(nullptr, nullptr, &ui_));
  }
  void TearDown() override {
    // Runs even when an assertion stopped SetUp half way, hence the null checks on the SDL
    // objects. The render context goes before the renderer it was created on, and the renderer
    // before the surface it draws to.
    ui_context_free(ui_);
    render_ctx_destroy(render_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
  }

  void walk(std::vector<KitRenderCommand> commands) {
    // The context receives only a pointer to the commands, so the fixture keeps the vector alive.
    // A test that needs to look at its commands after the walk has to call ui_render_commands
    // itself.
    commands_ = std::move(commands);
    ui_->render_commands = KitRenderCommandArray{static_cast<int32_t>(commands_.size()), commands_.data()};
    // Marks the pointers as already moved, so the walk leaves the hand-made ones alone.
    ui_->snapshot_rebased = 1;
    ASSERT_EQ(RENDER_OK, render_ctx_begin_frame(render_, 0xFF000000u));
    ASSERT_EQ(0, ui_render_commands(ui_, render_));
    // Read before the frame ends, so the count covers only what the walk sent.
    draw_calls_ = render_ctx_draw_calls(render_);
    ASSERT_EQ(RENDER_OK, render_ctx_end_frame(render_));
  }
  uint32_t rgb(int x, int y) const {
    const auto* p = static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch + x * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16);
  }

  // The zeroed command has both clip flags off, which the walk treats as a clip in both
  // directions.
  static KitRenderCommand command(KitRenderCommandType type, KitBox box = KitBox{0, 0, kSize, kSize}) {
    KitRenderCommand c{};
    c.box = box;
    c.type = type;
    return c;
  }
  static KitRenderCommand rect(KitColor colour, float radius = 0, KitBox box = KitBox{0, 0, kSize, kSize}) {
    KitRenderCommand c = command(KIT_RENDER_RECTANGLE, box);
    c.rectangle.color = colour;
    c.rectangle.corner_radius = KitCornerRadius{radius, radius, radius, radius};
    return c;
  }
  static KitRenderCommand image(void* data, KitColor tint) {
    KitRenderCommand c = command(KIT_RENDER_IMAGE);
    c.image.image_data = data;
    c.image.tint = tint;
    return c;
  }

  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  RenderContext* render_ = nullptr;
  UiContext* ui_ = nullptr;
  std::vector<KitRenderCommand> commands_;
  int32_t draw_calls_ = 0;
};

// Each case draws one small list on a fresh black frame. The edge sample at (1, 20) lies within
// the 4 wide border while the centre lies outside it, and at half height, so the radius of 6 does
// not round it away.
TEST_F(RenderWalk, CommandsByType) {
  // Carries the image tag but names a file that does not exist, so drawing it fails and the walk
  // falls back to the tint.
  UiThemeTexture missing{};
  missing.tag = RENDER_IMAGE_TAG;
  snprintf(missing.name, sizeof missing.name, "/nonexistent/theme/missing.png");
  KitRenderCommand unknown = rect(KitColor{255, 0, 0, 255});
  unknown.type = static_cast<KitRenderCommandType>(9);
  KitRenderCommand border = command(KIT_RENDER_BORDER);
  border.border.color = KitColor{0, 0, 255, 255};
  border.border.width = KitBorderWidth{4, 4, 4, 4};
  KitRenderCommand clear_border = border;
  clear_border.border.color.a = 0.9f;

  struct Case {
    const char* name;
    std::vector<KitRenderCommand> commands;
    uint32_t centre, edge;  // at (20, 20) and (1, 20)
    bool drawn;
  } cases[] = {
      {"opaque rectangle", {rect(KitColor{255, 0, 0, 255})}, kRed, kRed, true},
      {"rounded rectangle", {rect(KitColor{0, 255, 0, 255}, 6)}, kGreen, kGreen, true},
      {"alpha truncating to 0", {rect(KitColor{255, 0, 0, 0.4f})}, kBlack, kBlack, false},
      {"negative alpha", {rect(KitColor{255, 0, 0, -1})}, kBlack, kBlack, false},
      {"channels clamped", {rect(KitColor{300, -5, 0, 400})}, kRed, kRed, true},
      {"type above 7", {unknown}, kBlack, kBlack, false},
      {"border", {border}, kBlack, kBlue, true},
      {"border alpha truncating to 0", {clear_border}, kBlack, kBlack, false},
      {"image without data, no tint", {image(nullptr, KitColor{0, 0, 0, 0})}, 0xEBE2DA, 0xEBE2DA, true},
      {"image without data, tinted", {image(nullptr, KitColor{0, 255, 0, 255})}, kGreen, kGreen, true},
      {"texture that cannot be drawn", {image(&missing, KitColor{0, 0, 255, 255})}, kBlue, kBlue, true},
      {"texture that cannot be drawn, clear tint", {image(&missing, KitColor{0, 0, 255, 0})}, kBlack, kBlack, false},
      {"texture that cannot be drawn, negative tint",
       {image(&missing, KitColor{0, 0, 255, -1})},
       kBlack,
       kBlack,
       false},
      {"clip",
       {command(KIT_RENDER_CLIP_START, KitBox{10, 10, 20, 20}), rect(KitColor{255, 0, 0, 255}),
        command(KIT_RENDER_CLIP_END), rect(KitColor{0, 0, 255, 255}, 0, KitBox{0, 0, 5, 40})},
       kRed,
       kBlue,
       true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    walk(c.commands);
    EXPECT_EQ(c.centre, rgb(20, 20));
    EXPECT_EQ(c.edge, rgb(1, 20));
    EXPECT_EQ(c.drawn, draw_calls_ > 0) << draw_calls_;
  }
  // The clip ends with its command: the later rectangle is not cut.
  walk(cases[13].commands);
  // Index 13 is the clip case; a case inserted before it shifts the index. Its blue strip is 5
  // wide, so (7, 5) stays black, while (2, 5) lies above the clip's top at 10 and turns blue only
  // if the clip was popped.
  EXPECT_EQ(kBlack, rgb(7, 5));
  EXPECT_EQ(kBlue, rgb(2, 5));
}

// Texture draws and plain shapes are sent in runs of one kind, but where two
// commands overlap the later one still ends on top. Pictures without data
// draw their tint, so they show which command came last.
TEST_F(RenderWalk, RegroupedDrawsKeepTheirOrderWhereTheyOverlap) {
  const auto picture = [](KitColor tint, KitBox box) {
    KitRenderCommand c = image(nullptr, tint);
    c.box = box;
    return c;
  };
  const KitColor red{255, 0, 0, 255}, green{0, 255, 0, 255}, blue{0, 0, 255, 255};
  KitRenderCommand ring = command(KIT_RENDER_BORDER, KitBox{0, 0, 20, 20});
  ring.border.color = blue;
  ring.border.width = KitBorderWidth{3, 3, 3, 3};
  // In the second case the first and third commands share a run, since the small red square
  // between them touches neither. The large red square joins the small one's run, and the last
  // picture overlaps it and so opens a third run: five commands in three runs, with the pixels as
  // if drawn one by one.
  struct Case {
    const char* name;
    std::vector<KitRenderCommand> commands;
    uint32_t at_7, at_22, at_35;  // at (7, 7), (22, 22) and (35, 35)
  } cases[] = {
      {"shape over picture",
       {picture(green, KitBox{0, 0, 30, 30}), rect(red, 0, KitBox{5, 5, 5, 5})},
       kRed, kGreen, kBlack},
      {"picture over shape over picture",
       {picture(green, KitBox{0, 0, 10, 10}), rect(red, 0, KitBox{20, 20, 5, 5}),
        picture(blue, KitBox{30, 30, 10, 10}), rect(red, 0, KitBox{0, 0, 40, 40}),
        picture(green, KitBox{34, 34, 3, 3})},
       kRed, kRed, kGreen},
      {"cells: background, picture, border",
       {rect(red, 0, KitBox{0, 0, 20, 20}), picture(green, KitBox{3, 3, 14, 14}), ring,
        rect(red, 0, KitBox{20, 20, 20, 20}), picture(green, KitBox{23, 23, 14, 14}), ring},
       kGreen, kBlue, kGreen},
      {"a clip ends the run",
       {command(KIT_RENDER_CLIP_START, KitBox{0, 0, 40, 40}), picture(green, KitBox{0, 0, 40, 40}),
        command(KIT_RENDER_CLIP_END), rect(red, 0, KitBox{30, 30, 10, 10})},
       kGreen, kGreen, kRed},
  };
  // Moves the second cell's border, the sixth command, from the first cell to its own.
  cases[2].commands[5].box = KitBox{20, 20, 20, 20};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    walk(c.commands);
    EXPECT_EQ(c.at_7, rgb(7, 7));
    EXPECT_EQ(c.at_22, rgb(22, 22));
    EXPECT_EQ(c.at_35, rgb(35, 35));
  }
  // The cells' borders end on top of the pictures beside them.
  walk(cases[2].commands);
  // Both points lie in the 3 wide borders, just outside the pictures, which start 3 units into
  // their cells.
  EXPECT_EQ(kBlue, rgb(1, 10));
  EXPECT_EQ(kBlue, rgb(21, 30));
}

// Shapes the clip leaves nothing of are not sent; one that reaches into it
// is.
TEST_F(RenderWalk, ShapesOutsideTheClipAreSkipped) {
  const KitColor red{255, 0, 0, 255};
  // The first square covers 0 to 11, so inside the clip only the pixel at 10 is left of it. The
  // second starts at 32; with a margin of 1.5 it is tested from 30.5, past the clip's end at 30,
  // and is never sent.
  walk({command(KIT_RENDER_CLIP_START, KitBox{10, 10, 20, 20}), rect(red, 0, KitBox{0, 0, 11, 11}),
        rect(red, 0, KitBox{32, 32, 6, 6}), command(KIT_RENDER_CLIP_END)});
  EXPECT_EQ(kRed, rgb(10, 10));
  EXPECT_EQ(kBlack, rgb(9, 9));
  EXPECT_EQ(kBlack, rgb(34, 34));
  EXPECT_EQ(3, draw_calls_);  // the clip's push and pop and one shape
}

// A clip across only cuts nothing above or below its box, and one down only
// nothing beside it; the clips around it still cut.
TEST_F(RenderWalk, AClipCutsOnlyAlongItsAxes) {
  struct Case {
    const char* name;
    bool across, down;
    uint32_t above, beside;  // at (20, 5) and (5, 20)
  } cases[] = {
      {"both ways", true, true, kBlack, kBlack},
      {"across only", true, false, kRed, kBlack},
      {"down only", false, true, kBlack, kRed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KitRenderCommand start = command(KIT_RENDER_CLIP_START, KitBox{10, 10, 20, 20});
    start.clip = KitClipData{c.across, c.down};
    // The rectangle fills the whole surface, so a sample that stays black was cut by the clip.
    walk({start, rect(KitColor{255, 0, 0, 255}), command(KIT_RENDER_CLIP_END)});
    EXPECT_EQ(kRed, rgb(20, 20));
    EXPECT_EQ(c.above, rgb(20, 5));
    EXPECT_EQ(c.beside, rgb(5, 20));
  }
  // Inside a clip both ways, a clip across only keeps the outer one's top.
  KitRenderCommand outer = command(KIT_RENDER_CLIP_START, KitBox{0, 8, 40, 30});
  outer.clip = KitClipData{true, true};
  KitRenderCommand inner = command(KIT_RENDER_CLIP_START, KitBox{10, 10, 20, 20});
  inner.clip = KitClipData{true, false};
  walk({outer, inner, rect(KitColor{255, 0, 0, 255}), command(KIT_RENDER_CLIP_END), command(KIT_RENDER_CLIP_END)});
  // The outer clip keeps rows 8 to 37. Row 35 lies below the inner box, which ends at 30, and is
  // still red because the inner clip leaves that axis open; rows 7 and 39 fall to the outer clip.
  EXPECT_EQ(kRed, rgb(20, 8));
  EXPECT_EQ(kBlack, rgb(20, 7));
  EXPECT_EQ(kRed, rgb(20, 35));
  EXPECT_EQ(kBlack, rgb(20, 39));
}

// Two texts are walked, one pointing into the live view model and one at a static string. Only the
// first may change, and it has to land on the same field of the snapshot. The checks compare
// addresses, since the characters are equal in both copies.
TEST_F(RenderWalk, TextPointersMoveIntoTheSnapshotOnce) {
  auto view = std::make_unique<ViewModel>();
  snprintf(view->reading_contact_name, sizeof view->reading_contact_name, "%s", "Ada");
  memcpy(static_cast<void*>(&ui_->vm_snapshot), view.get(), sizeof(ViewModel));
  ui_->snapshot_source = view.get();
  ui_->snapshot_rebased = 0;
  static const char kOutside[] = "outside";
  KitRenderCommand inside = command(KIT_RENDER_TEXT);
  inside.text.text = KitStringSlice{3, view->reading_contact_name, view->reading_contact_name};
  inside.text.font_size = 14;
  KitRenderCommand outside = command(KIT_RENDER_TEXT);
  outside.text.text = KitStringSlice{7, kOutside, kOutside};
  outside.text.font_size = 14;
  std::vector<KitRenderCommand> commands{inside, outside};
  ui_->render_commands = KitRenderCommandArray{2, commands.data()};
  // Called directly because walk() would set snapshot_rebased to 1 and so skip the step under
  // test.
  ASSERT_EQ(0, ui_render_commands(ui_, render_));
  EXPECT_EQ(1, ui_->snapshot_rebased);
  EXPECT_EQ(ui_->vm_snapshot.reading_contact_name, commands[0].text.text.chars);
  EXPECT_EQ(ui_->vm_snapshot.reading_contact_name, commands[0].text.text.base_chars);
  EXPECT_EQ(kOutside, commands[1].text.text.chars);
  // A command that points at the live view model after the rebase stays.
  commands[0].text.text.chars = view->reading_contact_name;
  // The flag is still 1 from the first walk, so this one must not touch the pointer again.
  ASSERT_EQ(0, ui_render_commands(ui_, render_));
  EXPECT_EQ(view->reading_contact_name, commands[0].text.text.chars);
}

TEST_F(RenderWalk, ReadingDocumentMetrics) {
  if (access(KWIX_VIEW_LAST_RESORT_FONT, R_OK) != 0) GTEST_SKIP() << "font file absent (run scripts/deps.sh)";
  render_ctx_set_default_font_path(render_, KWIX_VIEW_LAST_RESORT_FONT);
  char error[256] = "";
  KwixViewHandle* doc = kwix_view_from_markup(render_, "Subject", "One line of body text", 0xFF000000u, 0xFFFFFFFFu, 14,
                                              error, sizeof error);
  ASSERT_NE(nullptr, doc) << error;

  KitRenderCommand custom = command(KIT_RENDER_CUSTOM, KitBox{0, 0, 40, 30});
  // The walk recognises the reading document by this record's address inside the context, so the
  // command has to point here and not at a copy.
  ui_->reading_doc = DocPaneRecord{doc, 0, 1, 0};
  custom.custom.custom_data = &ui_->reading_doc;
  walk({custom});
  float content = 0, viewport = 0;
  ui_reading_doc_metrics(ui_, &content, &viewport);
  EXPECT_GT(content, 0);
  // The viewport height is the command's box height. The content height depends on the font, so it
  // is only checked to be above 0.
  EXPECT_FLOAT_EQ(30, viewport);

  // Another record (a preview) is drawn but leaves the metrics at 0; so does
  // a record without a view.
  DocPaneRecord preview{doc, 0, 1, 255};
  DocPaneRecord empty{};
  KitRenderCommand other = custom;
  other.custom.custom_data = &preview;
  KitRenderCommand none = custom;
  none.custom.custom_data = &empty;
  // Shares the view of the reading document but not its record, and the walk resets both heights
  // first, so they must read 0 and not the values from the walk before.
  walk({other, none});
  ui_reading_doc_metrics(ui_, &content, &viewport);
  EXPECT_FLOAT_EQ(0, content);
  EXPECT_FLOAT_EQ(0, viewport);
  ui_reading_doc_metrics(nullptr, &content, &viewport);
  EXPECT_FLOAT_EQ(0, content);
  kwix_view_free(render_, doc);
}

}  // namespace
