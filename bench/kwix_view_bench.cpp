// A message-document view of a 10,000-block document rendered scrolled near
// its start and near its end (each iteration moves the scroll a little so
// the view lays out and draws again). Only the blocks around the visible
// window are declared, so both ends cost about the same: x_near_start is the
// cost of a frame near the start over the cost here, and the goal is at least
// 0.67 near the end (equal within 1.5x). "elements" is the number of layout
// elements the view declared in its last frame.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/bench_anchor.h"
#include "render/kwix_view_api.h"
#include "uikit/kit.h"

namespace {

constexpr int PARAGRAPHS = 5000;  // paragraphs and the spacers between them: 9,999 blocks
constexpr int WIDTH = 800, HEIGHT = 600;

struct ViewBench {
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  RenderContext* ctx = nullptr;
  KwixViewHandle* view = nullptr;
  float content = 0;
  int flip = 0;

  ViewBench() {
    // A window framebuffer's format (bench_gui_window.h).
    surface = SDL_CreateRGBSurfaceWithFormat(0, WIDTH, HEIGHT, 32, SDL_PIXELFORMAT_RGB888);
    renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (!renderer || render_ctx_create(renderer, &ctx) != RENDER_OK) return;
    render_ctx_set_default_font_path(ctx, "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
    std::string body;
    for (int i = 0; i < PARAGRAPHS; ++i)
      body += "Paragraph " + std::to_string(i) + " of the long message, with a few words that wrap.\n\n";
    char error[256] = "";
    view = kwix_view_from_markup(ctx, "long", body.c_str(), 0xFF202020u, 0xFFFFFFFFu, 16, error, sizeof error);
    if (view) kwix_view_draw(ctx, view, &content, 0, 0, WIDTH, HEIGHT, 0, 1);
  }

  // One frame at `scroll`, nudged so the view cannot answer from its texture.
  void frame(float scroll) {
    float h = 0;
    kwix_view_draw(ctx, view, &h, 0, 0, WIDTH, HEIGHT, scroll + (float)(flip ^= 1), 1);
  }
  float near_end() const { return content > 3000 ? content - 3000 : 0; }
};

ViewBench& bench_view() {
  static ViewBench b;
  return b;
}

void BM_KwixViewScroll(benchmark::State& state) {
  ViewBench& b = bench_view();
  if (!b.view) {
    state.SkipWithError("no view");
    return;
  }
  const double start = bench_anchor::seconds_per_op("kwix_view:start", [&b] { b.frame(1000); });
  const float scroll = state.range(0) == 0 ? 1000 : b.near_end();
  for (auto _ : state) b.frame(scroll);
  state.counters["blocks"] = (double)b.view->view->engine.blocks.size();
  state.counters["elements"] = (double)kit_element_count();
  bench_anchor::set_ratio(state, "x_near_start", start);
}

}  // namespace

BENCHMARK(BM_KwixViewScroll)->Arg(0)->Arg(1)->ArgName("near_end")->Unit(benchmark::kMillisecond);
