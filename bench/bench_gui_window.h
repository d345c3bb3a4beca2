// A window's worth of GUI for frame benchmarks: a renderer, the render
// context and a UI context with the default theme. One frame is the frame
// layout of a view model plus the render walk and the present.
//
// The renderer is the software renderer on a surface of the pixel format a
// window's framebuffer has (32-bit XRGB, as SDL gives a software-drawn window
// under X; other formats take SDL's slow generic blitter for every glyph), or, with
// OMBRIX_BENCH_RENDERER=window, the one the program picks for its window
// (SDL's first usable driver for a window, as the frame loop's set-up asks,
// without vsync) on a window of the display SDL finds (run under
// xvfb-run). Each frame benchmark names the renderer in its label.
#pragma once

#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_anchor.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_render_walk.h"
#include "render/render_context.h"
#include "updates/theme_text.h"

namespace bench_gui {

// 60 frames a second.
constexpr double kFrameBudgetSeconds = 1.0 / 60;

// True when the frame benchmarks draw on the program's pick of renderer.
inline bool window_renderer_asked() {
  const char* v = std::getenv("OMBRIX_BENCH_RENDERER");
  return v && std::strcmp(v, "window") == 0;
}

struct OffscreenWindow {
  int width = 1440, height = 900;
  SDL_Window* window = nullptr;
  bool video_started = false;
  std::string renderer_name;
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  RenderContext* render = nullptr;
  UiContext* ui = nullptr;
  ThemeRecord theme{};

  OffscreenWindow(int w = 1440, int h = 900) : width(w), height(h) {}
  OffscreenWindow(const OffscreenWindow&) = delete;
  OffscreenWindow& operator=(const OffscreenWindow&) = delete;

  bool open() {
    if (window_renderer_asked()) {
      if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return false;
      video_started = true;
      window = SDL_CreateWindow("ombrix bench", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, 0);
      if (!window) return false;
      renderer = SDL_CreateRenderer(window, -1, 0);
      if (!renderer) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
    } else {
      surface = SDL_CreateRGBSurfaceWithFormat(0, width, height, 32, SDL_PIXELFORMAT_RGB888);
      if (!surface) return false;
      renderer = SDL_CreateSoftwareRenderer(surface);
    }
    SDL_RendererInfo info{};
    if (renderer && SDL_GetRendererInfo(renderer, &info) == 0 && info.name) renderer_name = info.name;
    if (!renderer || render_ctx_create(renderer, &render) != RENDER_OK) return false;
    theme_defaults(&theme);
    return ui_context_create(render_measure_text_fn(render), render_ctx_text_engine(render), &ui) == UI_CONTEXT_OK;
  }
  ~OffscreenWindow() {
    ui_context_free(ui);
    if (render) render_ctx_destroy(render);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (surface) SDL_FreeSurface(surface);
    if (window) SDL_DestroyWindow(window);
    if (video_started) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
  void frame(const ViewModel* view) {
    UiFrameInput input{};
    input.width = static_cast<float>(width);
    input.height = static_cast<float>(height);
    input.pointer.x = -1;
    input.pointer.y = -1;
    ui_frame_layout(ui, view, &theme, &input);
    render_ctx_begin_frame(render, 0xFF000000u);
    ui_render_commands(ui, render);
    render_ctx_end_frame(render);
  }
};

// Opens `window` and names its renderer in the label; false, with `state`
// skipped, when it cannot.
inline bool open_or_skip(OffscreenWindow& window, benchmark::State& state) {
  if (window.open()) {
    state.SetLabel(window.renderer_name);
    return true;
  }
  state.SkipWithError(window_renderer_asked() ? "no window renderer (is there a display?)" : "no software renderer");
  return false;
}

// Seconds a frame of an empty window takes (the anchor of most frame ratios).
inline double empty_window_anchor(OffscreenWindow& window) {
  auto empty = std::make_unique<ViewModel>();
  return bench_anchor::seconds_per_op("gui_empty_window_frame", [&] { window.frame(empty.get()); });
}

// One frame of `view` first (the next layout learns sizes from it), then one
// an iteration; the ratio `budget_ratio` against the frame budget.
// frame_ms is the wall time of a frame, cpu_ms the CPU time of all the
// process's threads in it. On the window's renderer the drawing runs partly
// outside this thread (the GL driver's threads, the display server), so
// there the ratio is taken from the wall time too.
inline void time_frames(benchmark::State& state, OffscreenWindow& window, const ViewModel* view,
                        const char* budget_ratio = "x_frame_budget") {
  window.frame(view);
  const double start = bench_anchor::wall_seconds(), cpu_start = bench_anchor::process_seconds();
  for (auto _ : state) window.frame(view);
  const double frame = (bench_anchor::wall_seconds() - start) / static_cast<double>(state.iterations());
  const double cpu = (bench_anchor::process_seconds() - cpu_start) / static_cast<double>(state.iterations());
  state.counters["frame_ms"] = benchmark::Counter(frame * 1e3);
  state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3);
  if (window_renderer_asked())
    state.counters[budget_ratio] = benchmark::Counter(kFrameBudgetSeconds / frame);
  else
    bench_anchor::set_ratio(state, budget_ratio, kFrameBudgetSeconds);
}

// The inbox's list header: `total` messages, the first `rows` of them listed.
inline void fill_inbox_header(ViewModel* view, int32_t total, int32_t rows) {
  view->list_title = "Inbox";
  view->sort_label = "Newest";
  view->search_text = "";
  view->search_placeholder = "Search all mail...";
  view->list_total = total;
  view->list_row_count = rows;
}

// A list row of these texts, no avatar picture.
inline void fill_list_row(MailListRow* r, uint64_t key, const char* subject, const char* preview,
                          const char* display_name, const char* sender, const char* time_label) {
  r->key = key;
  r->subject = subject;
  r->preview = preview;
  r->display_name = display_name;
  r->sender = sender;
  r->time_label = time_label;
  r->avatar.avatar_a = -1;
  r->avatar.avatar_b = -1;
}

}  // namespace bench_gui
