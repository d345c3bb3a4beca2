// One frame of the profile pane with the symbol editor open over it at a
// layout width of 1300 (20 columns of the 256 symbol cells): the frame layout
// and the render walk on a software renderer. x_frame_budget is 16.67 ms /
// (one such frame), so above 1 means the frame fits a 60 Hz budget;
// x_closed_editor is (the same pane without the editor) / (with it).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_anchor.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_render_walk.h"
#include "render/render_context.h"
#include "updates/theme_text.h"

namespace {

constexpr int kWidth = 1300, kHeight = 900;
constexpr double kFrameBudgetSeconds = 1.0 / 60;

struct OffscreenWindow {
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  RenderContext* render = nullptr;
  UiContext* ui = nullptr;
  ThemeRecord theme{};

  bool open() {
    surface = SDL_CreateRGBSurfaceWithFormat(0, kWidth, kHeight, 32, SDL_PIXELFORMAT_RGBA32);
    if (!surface) return false;
    renderer = SDL_CreateSoftwareRenderer(surface);
    if (!renderer || render_ctx_create(renderer, &render) != RENDER_OK) return false;
    theme_defaults(&theme);
    return ui_context_create(render_measure_text_fn(render), render_ctx_text_engine(render), &ui) == UI_CONTEXT_OK;
  }
  ~OffscreenWindow() {
    ui_context_free(ui);
    if (render) render_ctx_destroy(render);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (surface) SDL_FreeSurface(surface);
  }
  void frame(const ViewModel* view) {
    UiFrameInput input{};
    input.width = kWidth;
    input.height = kHeight;
    input.pointer.x = -1;
    input.pointer.y = -1;
    ui_frame_layout(ui, view, &theme, &input);
    render_ctx_begin_frame(render, 0xFF000000u);
    ui_render_commands(ui, render);
    render_ctx_end_frame(render);
  }
};

void fill_profile(ViewModel* view, int32_t editor_open) {
  view->open_menu = -1;
  view->destination = 4;
  view->identity_address = "0.0.42.1";
  view->class_code = 3;
  view->class_badge = "KILO CLASS";
  view->identity_avatar = AvatarKey{42, 3, 10, 20};
  view->profile_first_name.text = "Ana";
  view->profile_last_name.text = "Lima";
  view->profile_description.text = "Treasury";
  view->profile_inbox_fee.text = "25";
  view->profile_notice = "";
  view->profile_result = "";
  view->lists_notice = "";
  view->allow_entry = "";
  view->block_entry = "";
  view->symbols_open = editor_open;
  view->symbol_top = 12;
  view->symbol_bottom = 200;
  view->symbols_dirty = 1;
}

void BM_GuiSymbolEditorFrame(benchmark::State& state) {
  OffscreenWindow window;
  if (!window.open()) {
    state.SkipWithError("no software renderer");
    return;
  }
  auto closed = std::make_unique<ViewModel>();
  auto open = std::make_unique<ViewModel>();
  fill_profile(closed.get(), 0);
  fill_profile(open.get(), 1);
  const double anchor = bench_anchor::seconds_per_op("gui_profile_pane_frame", [&] { window.frame(closed.get()); });
  window.frame(open.get());  // the grid's scroll container is known to the next frame
  for (auto _ : state) window.frame(open.get());
  state.counters["cells"] = 256;
  bench_anchor::set_ratio(state, "x_closed_editor", anchor);
  bench_anchor::set_ratio(state, "x_frame_budget", kFrameBudgetSeconds);
}

}  // namespace

BENCHMARK(BM_GuiSymbolEditorFrame)->Unit(benchmark::kMicrosecond);
