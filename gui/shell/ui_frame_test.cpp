/*
 * Checks the frame layout and its services in two set-ups. OffscreenFrame lays out the real window
 * from a view model and measures text through a render context over a software surface, so element
 * boxes and, after a render walk, pixels can be compared with the theme. The scroll and wrap tests
 * use a harness context instead, where a byte is 8 px wide and the test can declare its own
 * elements. The kit's current context and the theme texture cache are process-wide, so the tests
 * keep one UI context alive at a time.
 */
#include "gui/shell/ui_frame.h"

#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "gui/shell/ui_context_test_support.h"
#include "gui/shell/ui_render_walk.h"
#include "gui/shell/ui_split.h"
#include "render/render_context.h"
#include "updates/theme_text.h"

namespace {

// A software renderer over an RGBA surface, a render context on it and a UI
// context measuring through the render context's text engine.
class OffscreenFrame {
 public:
  // Each step takes a handle made by an earlier one, so the order is fixed. EXPECT is used because
  // a fatal ASSERT returns from its function, which Google Test does not support in a constructor;
  // after a failure the remaining steps still run.
  OffscreenFrame(int width, int height) {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGBA32);
    EXPECT_NE(nullptr, surface_);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    EXPECT_NE(nullptr, renderer_);
    EXPECT_EQ(RENDER_OK, render_ctx_create(renderer_, &render_));
    EXPECT_EQ(UI_CONTEXT_OK, ui_context_create(render_measure_text_fn(render_), render_ctx_text_engine(render_), &ui_));
    theme_defaults(&theme_);
  }
  // Releases in reverse order: the UI context measures through the render context's text engine,
  // and the renderer draws into the surface. The null checks matter when the constructor failed
  // part way.
  ~OffscreenFrame() {
    ui_context_free(ui_);
    render_ctx_destroy(render_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (surface_) SDL_FreeSurface(surface_);
  }
  OffscreenFrame(const OffscreenFrame&) = delete;
  OffscreenFrame& operator=(const OffscreenFrame&) = delete;

  UiContext* ui() { return ui_; }
  RenderContext* render() { return render_; }
  ThemeRecord* theme() { return &theme_; }
  // Layout units equal surface pixels here, so the boxes of a layout can be used directly as
  // coordinates for rgb(). The rest of the input stays zero: no wheel movement, and a frame time
  // of 0 that the layout replaces by 0.016.
  int32_t layout(const ViewModel* view) {
    UiFrameInput input{};
    input.width = static_cast<float>(surface_->w);
    input.height = static_cast<float>(surface_->h);
    return ui_frame_layout(ui_, view, &theme_, &input);
  }
  // Red, green, blue of a pixel.
  uint32_t rgb(int x, int y) const {
    // Rows are pitch bytes apart, which may be more than 4 * width. RGBA32 stores the bytes as R,
    // G, B, A whatever the byte order of the machine. x and y must lie within the surface.
    const auto* p = static_cast<const uint8_t*>(surface_->pixels) + y * surface_->pitch + x * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16);
  }
  // Packs a theme colour in the same order as the pixel reader, so the two compare as plain
  // numbers with alpha left out.
  static uint32_t rgb(ThemeColour c) { return c.r | (c.g << 8) | (c.b << 16); }

 private:
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  RenderContext* render_ = nullptr;
  UiContext* ui_ = nullptr;
  ThemeRecord theme_{};
};

constexpr int kNavBg = 10, kStatusBg = 11, kBackground = 0;

bool has_element(UiContext* ctx, const char* name) {
  return ui_element_rect(ctx, name, -1, nullptr, nullptr, nullptr, nullptr) == 1;
}

TEST(UiFrame, ContextCreateArguments) {
  // Only the missing output is refused: the next call also passes no measure function and
  // succeeds.
  EXPECT_EQ(UI_CONTEXT_BAD_ARGUMENT, ui_context_create(nullptr, nullptr, nullptr));
  UiContext* ctx = nullptr;
  ASSERT_EQ(UI_CONTEXT_OK, ui_context_create(nullptr, nullptr, &ctx));
  ASSERT_NE(nullptr, ctx);
  EXPECT_NE(nullptr, ctx->kit);
  EXPECT_EQ(ctx->kit, kit_get_current());
  // Without a measure function texts measure as nothing.
  KitTextConfig config{};
  EXPECT_FLOAT_EQ(0, ui_measure_bridge(KitStringSlice{3, "abc", "abc"}, &config, ctx).width);
  ui_context_free(ctx);
  // Freeing the current context must also clear the kit's process-wide pointer, or the next kit
  // call would reach freed memory.
  EXPECT_EQ(nullptr, kit_get_current());
  ui_context_free(nullptr);
}

// The expected boxes add up: the navigation column's 240 leaves 1440 - 240 = 1200 of content, the
// list takes 400 of it from x = 240 to 640, and the reading pane gets the other 800. The status
// strip is the bottom 40 of the 900, across the full width.
TEST(UiFrame, MailViewAt1440x900LaysOutAndDraws) {
  OffscreenFrame f(1440, 900);
  auto view = std::make_unique<ViewModel>();
  ASSERT_EQ(0, f.layout(view.get()));

  float x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(1, ui_element_rect(f.ui(), "nav", -1, &x, &y, &w, &h));
  EXPECT_FLOAT_EQ(0, x);
  EXPECT_FLOAT_EQ(240, w);
  ASSERT_EQ(1, ui_element_rect(f.ui(), "status", -1, &x, &y, &w, &h));
  EXPECT_FLOAT_EQ(900 - 40, y);
  EXPECT_FLOAT_EQ(1440, w);
  EXPECT_TRUE(has_element(f.ui(), "root"));
  EXPECT_TRUE(has_element(f.ui(), "list"));
  EXPECT_TRUE(has_element(f.ui(), "reading"));
  EXPECT_TRUE(has_element(f.ui(), "list_splitter"));

  UiSplit split{};
  KitBox splitter{};
  float nav_width = 0;
  ASSERT_EQ(1, ui_list_splitter_query(f.ui(), &split, &splitter, &nav_width));
  EXPECT_FLOAT_EQ(240, nav_width);
  EXPECT_FLOAT_EQ(1200, split.content_width);
  // The default list width of 400 puts the splitter over the list's right edge.
  EXPECT_NEAR(240 + 400, splitter.x, 8);
  EXPECT_FLOAT_EQ(400, f.ui()->list_width);
  EXPECT_FLOAT_EQ(800, f.ui()->reading_width);

  KitBox pane{};
  for (int32_t i = 0; i < UI_PANES; i++) EXPECT_EQ(1, ui_pane_rect(f.ui(), i, &pane)) << i;
  ASSERT_EQ(1, ui_pane_rect(f.ui(), UI_PANE_READING, &pane));
  EXPECT_FLOAT_EQ(640, pane.x);
  EXPECT_FLOAT_EQ(800, pane.width);
  // Index 4 is one past UI_PANE_STATUS and must be refused rather than read as a fifth box.
  EXPECT_EQ(0, ui_pane_rect(f.ui(), 4, &pane));

  ASSERT_EQ(RENDER_OK, render_ctx_begin_frame(f.render(), 0xFF000000u));
  ASSERT_EQ(0, ui_render_commands(f.ui(), f.render()));
  ASSERT_EQ(RENDER_OK, render_ctx_end_frame(f.render()));
  // The samples are taken after the frame has ended, since SDL may queue drawing until then. Each
  // point must fall on bare background, away from texts and borders: x = 100 is inside the 240
  // wide navigation column, y = 880 inside the strip from 860 to 900, and (1000, 400) inside the
  // reading pane from 640 to 1440.
  EXPECT_EQ(OffscreenFrame::rgb(f.theme()->style.palette[kNavBg]), f.rgb(100, 400));
  EXPECT_EQ(OffscreenFrame::rgb(f.theme()->style.palette[kStatusBg]), f.rgb(700, 880));
  EXPECT_EQ(OffscreenFrame::rgb(f.theme()->style.palette[kBackground]), f.rgb(1000, 400));
  // Starting at -1 shows that both outputs are really written.
  float content = -1, viewport = -1;
  ui_reading_doc_metrics(f.ui(), &content, &viewport);
  EXPECT_FLOAT_EQ(0, content);  // no document drawn
  EXPECT_FLOAT_EQ(0, viewport);
}

// Each case names the panes that must exist for one view state. A split fraction of 1 gives the
// list all the content and drops the reading pane, a destination replaces list and reading pane
// but keeps the frame around them, and a setup stage replaces the whole tree, root included.
TEST(UiFrame, PaneChoices) {
  struct Case {
    const char* name;
    int32_t destination, setup_stage;
    float fraction;
    bool list, reading, dest, root;
  } cases[] = {
      {"mail view", 0, 0, 0.5f, true, true, false, true},
      {"list as wide as the content", 0, 0, 1.0f, true, false, false, true},
      {"destination", 3, 0, 0, false, false, true, true},
      {"setup", 0, 2, 0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case keeps pane boxes and widths of the previous case from answering for
    // this one.
    OffscreenFrame f(1440, 900);
    auto view = std::make_unique<ViewModel>();
    view->destination = c.destination;
    view->setup_stage = c.setup_stage;
    view->list_split_fraction = c.fraction;
    ASSERT_EQ(0, f.layout(view.get()));
    EXPECT_EQ(c.root, has_element(f.ui(), "root"));
    EXPECT_EQ(c.list, has_element(f.ui(), "list"));
    EXPECT_EQ(c.list, has_element(f.ui(), "list_splitter"));
    EXPECT_EQ(c.reading, has_element(f.ui(), "reading"));
    EXPECT_EQ(c.dest, has_element(f.ui(), "dest_pane"));
    KitBox box{};
    EXPECT_EQ(c.root ? 1 : 0, ui_pane_rect(f.ui(), UI_PANE_NAV, &box));
    EXPECT_EQ(c.root ? 1 : 0, ui_pane_rect(f.ui(), UI_PANE_STATUS, &box));
    EXPECT_EQ(c.list ? 1 : 0, ui_pane_rect(f.ui(), UI_PANE_LIST, &box));
    EXPECT_EQ(c.reading ? 1 : 0, ui_pane_rect(f.ui(), UI_PANE_READING, &box));
    // The splitter goes with the list alone: in the second case it is still there although the
    // reading pane is gone. Null outputs are allowed when only the answer matters.
    EXPECT_EQ(c.list ? 1 : 0, ui_list_splitter_query(f.ui(), nullptr, nullptr, nullptr));
    if (c.list && !c.reading) {
      EXPECT_FLOAT_EQ(0, f.ui()->reading_width);
    }
    EXPECT_EQ(0, ui_render_commands(f.ui(), f.render()));
  }
}

TEST(UiFrame, MissingArguments) {
  OffscreenFrame f(800, 600);
  auto view = std::make_unique<ViewModel>();
  UiFrameInput input{};
  input.width = 800;
  input.height = 600;
  // Each call leaves out one argument and keeps the others valid, so a result of 1 can only come
  // from the missing one.
  EXPECT_EQ(1, ui_frame_layout(nullptr, view.get(), f.theme(), &input));
  EXPECT_EQ(1, ui_frame_layout(f.ui(), nullptr, f.theme(), &input));
  EXPECT_EQ(1, ui_frame_layout(f.ui(), view.get(), nullptr, &input));
  EXPECT_EQ(1, ui_frame_layout(f.ui(), view.get(), f.theme(), nullptr));
  EXPECT_EQ(1, ui_render_commands(nullptr, f.render()));
  EXPECT_EQ(1, ui_render_commands(f.ui(), nullptr));
}

TEST(UiFrame, FieldSlotTextsMoveIntoTheSnapshot) {
  OffscreenFrame f(800, 600);
  auto view = std::make_unique<ViewModel>();
  snprintf(view->reading_contact_name, sizeof view->reading_contact_name, "%s", "Ada");
  const char* outside = "outside";
  // Slot 3 points into the live view model and must be moved to the same field of the snapshot;
  // slot 4 points elsewhere and must keep its pointer.
  f.ui()->field_slots[3].text = view->reading_contact_name;
  f.ui()->field_slots[4].text = outside;
  ASSERT_EQ(0, f.layout(view.get()));
  // Compares addresses, not characters: equal text at the old address would be a failure.
  EXPECT_EQ(f.ui()->vm_snapshot.reading_contact_name, f.ui()->field_slots[3].text);
  EXPECT_EQ(outside, f.ui()->field_slots[4].text);
  // The live view model is rebuilt; the slot still reads the laid-out text.
  memset(view.get(), 0, sizeof(ViewModel));
  EXPECT_STREQ("Ada", f.ui()->field_slots[3].text);
  EXPECT_STREQ("", f.ui()->field_error_text);
}

// Scroll positions are zero or negative. The expected first row is the one at the top edge less 4,
// not below 0; the end is first plus the whole rows per viewport plus 8, and both stop at the row
// count. For rows of 100, a viewport of 300 and a scroll of -1000: first is 10 - 4 = 6 and end is
// 6 + 3 + 8 = 17.
TEST(UiFrame, VisibleRows) {
  struct Case {
    int32_t rows;
    float row_height, viewport, scroll;
    int32_t first, end;
  } cases[] = {
      {1000, 0, 0, -7200, 96, 112},  // defaults: rows of 72 in a view of 600
      {1000, 72, 600, 0, 0, 16},    {1000, -5, 0.5f, -720, 6, 22}, {10, 0, 0, -7200, 10, 10},
      {20, 100, 300, -1000, 6, 17}, {0, 40, 400, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The outputs must be written even for an empty list, hence the -1. In the case with height -5
    // and viewport 0.5 both fall back to the defaults: 720 / 72 = 10, so first is 6 and end is 6 +
    // 8 + 8 = 22.
    int32_t first = -1, end = -1;
    ui_list_visible_range(c.rows, c.row_height, &first, &end, c.viewport, c.scroll);
    EXPECT_EQ(c.first, first) << c.rows << " " << c.scroll;
    EXPECT_EQ(c.end, end) << c.rows << " " << c.scroll;
  }
}

TEST(UiFrame, FramePrintfArena) {
  OffscreenFrame f(800, 600);
  auto view = std::make_unique<ViewModel>();
  ASSERT_EQ(0, f.layout(view.get()));
  // The layout takes strings from the same arena, so the count is read instead of assumed. With 10
  // used, the first string here is the 11th and the loop adds 245 more, which makes exactly 256.
  const int32_t used = f.ui()->fmt_count;  // the panes' own strings
  const char* first = ui_frame_printf(f.ui(), "row %d", 0);
  EXPECT_STREQ("row 0", first);
  for (int i = used + 1; i < 256; i++) EXPECT_EQ(std::to_string(i), std::string(ui_frame_printf(f.ui(), "%d", i)));
  EXPECT_STREQ("row 0", first);  // earlier strings stay
  EXPECT_STREQ("!fmt-overflow", ui_frame_printf(f.ui(), "%d", 256));
  EXPECT_STREQ("!fmt-overflow", ui_frame_printf(f.ui(), "more"));
  // The next frame starts at the first string again.
  ASSERT_EQ(0, f.layout(view.get()));
  EXPECT_STREQ("again", ui_frame_printf(f.ui(), "again"));
  const std::string long_text(400, 'x');
  // The 400 bytes are cut to 255, leaving room for the terminator.
  EXPECT_EQ(255u, strlen(ui_frame_printf(f.ui(), "%s", long_text.c_str())));
  EXPECT_STREQ("", ui_frame_printf(nullptr, "x"));
}

TEST(UiFrame, ScrollServices) {
  UiContextHarness h(800, 700);
  // "list_clip" (100 high, 400 of content) inside the taller "settings_content".
  const auto declare = [] {
    ui_test_scroll_clip_open(kit_id("settings_content"), 400, 300, KIT_TOP_TO_BOTTOM);
    ui_test_scroll_clip_open(kit_id("list_clip"), 200, 100, KIT_TOP_TO_BOTTOM);
    ui_test_box(kit_id("rows"), 200, 400, 0);
    kit_close();
    ui_test_box(kit_id("tail"), 400, 600, 0);
    kit_close();
  };
  h.frame(declare);
  h.frame(declare);
  float position = 1, content = 0, viewport = 0;
  ASSERT_EQ(1, ui_scroll_get(h.ctx(), "list_clip", &position, &content, &viewport));
  EXPECT_FLOAT_EQ(0, position);
  EXPECT_FLOAT_EQ(400, content);
  EXPECT_FLOAT_EQ(100, viewport);
  // A known name that was not declared in this frame has no container in the kit, so the answer is
  // 0.
  EXPECT_EQ(0, ui_scroll_get(h.ctx(), "tx_list", nullptr, nullptr, nullptr));

  // The scroll range is 400 - 100 = 300 and positions run downwards from 0, so a fraction of 0.5
  // gives -150. 2 is clamped to 1 and -1 to 0.
  struct Case {
    float fraction, position;
  } cases[] = {{0.5f, -150}, {2, -300}, {-1, 0}, {1, -300}};
  for (const Case& c : cases) {
    ASSERT_EQ(1, ui_scroll_set_fraction(h.ctx(), "list_clip", c.fraction));
    ASSERT_EQ(1, ui_scroll_get(h.ctx(), "list_clip", &position, nullptr, nullptr));
    EXPECT_FLOAT_EQ(c.position, position) << c.fraction;
  }
  EXPECT_EQ(0, ui_scroll_set_fraction(h.ctx(), "tx_list", 0.5f));

  // The smaller container wins over the one around it; outside both, nothing.
  EXPECT_STREQ("list_clip", ui_scroll_target_at(h.ctx(), 10, 10));
  EXPECT_STREQ("settings_content", ui_scroll_target_at(h.ctx(), 300, 10));
  EXPECT_STREQ("settings_content", ui_scroll_target_at(h.ctx(), 10, 100));  // the list's bottom edge is outside it
  EXPECT_EQ(nullptr, ui_scroll_target_at(h.ctx(), 500, 10));
}

TEST(UiFrame, ScrollContainerNames) {
  EXPECT_EQ(16, ui_scroll_container_count());
  // Names are checked by index, so an entry inserted in the middle of the table shifts the later
  // ones and fails here.
  EXPECT_STREQ("nav", ui_scroll_container_name(0));
  EXPECT_STREQ("list_clip", ui_scroll_container_name(4));
  EXPECT_STREQ("hosting_panel", ui_scroll_container_name(14));
  EXPECT_STREQ("compose_progress_detail", ui_scroll_container_name(15));
  EXPECT_EQ(nullptr, ui_scroll_container_name(16));
  EXPECT_EQ(nullptr, ui_scroll_container_name(-1));
}

TEST(UiFrame, WrapEllipsized) {
  UiContextHarness h(800, 600);
  UiContext* ctx = h.ctx();  // 8 px a byte
  // At 8 px a byte, a width of 83 holds 10 bytes, just enough for "alpha beta". The ellipsis is 3
  // bytes, or 24 px, so a cut line keeps (83 - 24) / 8 = 7 bytes: "alpha b". A word wider than the
  // line is split: 43 px hold "abcde", then 2 bytes and the ellipsis.
  struct Case {
    const char* text;
    int32_t lines;
    float width;
    const char* expected;
  } cases[] = {
      {"alpha beta gamma", 2, 83, "alpha beta\ngamma"},
      {"alpha beta gamma", 1, 83, "alpha b\xE2\x80\xA6"},
      {"alpha\tbeta", 3, 200, "alpha beta"},
      {"abcdefghijkl", 2, 43, "abcde\nfg\xE2\x80\xA6"},
      {"   ", 2, 83, ""},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(c.expected, ui_wrap_ellipsized(ctx, c.text, 0, 14, c.lines, c.width)) << c.text;

  // A text past 264 bytes is marked cut and ends in an ellipsis although the
  // kept part would fit.
  const std::string long_text(300, 'a');
  // The width cannot be the cause of the cut: 264 + 3 bytes need only 2136 px of the 10000.
  const std::string wrapped = ui_wrap_ellipsized(ctx, long_text.c_str(), 0, 14, 1, 10000);
  EXPECT_EQ(std::string(264, 'a') + "\xE2\x80\xA6", wrapped);

  EXPECT_STREQ("", ui_wrap_ellipsized(ctx, nullptr, 0, 14, 1, 100));
  const char* text = "unchanged";
  // Both checks compare pointers: the caller gets its own text back, not a copy, when there is no
  // context or when the width of 3 is less than a single byte.
  EXPECT_EQ(text, ui_wrap_ellipsized(nullptr, text, 0, 14, 1, 100));
  EXPECT_EQ(text, ui_wrap_ellipsized(ctx, text, 0, 14, 1, 3));
}

TEST(UiFrame, ColourAndString) {
  // Channels stay on the 0 to 255 scale as floats; the lowest byte, 0x10, is red.
  const KitColor c = ui_color_from_rgba(0x80402010u);
  EXPECT_FLOAT_EQ(0x10, c.r);
  EXPECT_FLOAT_EQ(0x20, c.g);
  EXPECT_FLOAT_EQ(0x40, c.b);
  EXPECT_FLOAT_EQ(0x80, c.a);
  EXPECT_EQ(0, ui_str(nullptr).length);
  EXPECT_EQ(3, ui_str("abc").length);
}

TEST(UiFrame, ThemeTextureCache) {
  ThemeRecord theme;
  theme_defaults(&theme);
  EXPECT_EQ(nullptr, ui_theme_image(&theme, "a.png"));  // a built-in theme has no folder
  snprintf(theme.folder, sizeof theme.folder, "%s", "/themes/one");
  theme.style.folder = theme.folder;
  const UiThemeTexture* a = ui_theme_image_keyed(&theme, "a.png", 1);
  ASSERT_NE(nullptr, a);
  EXPECT_STREQ("/themes/one/a.png", a->name);
  EXPECT_EQ(RENDER_IMAGE_TAG, a->tag);
  EXPECT_EQ(1u, a->fit);
  // The same folder, file and fit key must give the same entry, while another fit key takes an
  // entry of its own.
  EXPECT_EQ(a, ui_theme_image_keyed(&theme, "a.png", 1));
  EXPECT_NE(a, ui_theme_image_keyed(&theme, "a.png", 2));
  EXPECT_EQ(nullptr, ui_theme_image(&theme, ""));
  EXPECT_EQ(nullptr, ui_theme_image(nullptr, "a.png"));
  // Sixteen entries fill the cache; another theme folder starts it again.
  for (int i = 0; i < 14; i++) EXPECT_NE(nullptr, ui_theme_image(&theme, std::to_string(i).append(".png").c_str()));
  EXPECT_EQ(nullptr, ui_theme_image(&theme, "full.png"));
  EXPECT_NE(nullptr, ui_theme_image_keyed(&theme, "a.png", 1));  // still cached
  // The new path goes into the same buffer, so the folder's address does not change and the cache
  // has to compare the text to notice another theme.
  snprintf(theme.folder, sizeof theme.folder, "%s", "/themes/two");
  const UiThemeTexture* b = ui_theme_image(&theme, "full.png");
  ASSERT_NE(nullptr, b);
  EXPECT_STREQ("/themes/two/full.png", b->name);
}

}  // namespace
