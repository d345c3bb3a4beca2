// Interface text through the render context: one frame of 2,000 text draws
// with warm caches (shapes cached, glyphs on atlas pages) against the same
// frame with cold caches. x_cold_frame is the cold frame's time over the warm
// one's: how much the caches save. Both frames draw under a 1 x 1 clip, so the
// software renderer's pixel blending (the same in both) stays out of the
// figure and what is timed is the text path itself. A second benchmark runs 100,000 frames of
// changing progress labels and reports the most shape and measure cache
// entries seen at a frame start (max_cache_entries): the goal is that it
// stays at or below the cap (cache_cap) however long the labels change.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "render/glyph_atlas.h"
#include "render/render_context.h"
#include "render/text_shape.h"

namespace {

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int kDraws = 2000;

struct TextFrameBench {
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  RenderContext* ctx = nullptr;
  std::vector<std::string> labels;

  TextFrameBench() {
    surface = SDL_CreateRGBSurfaceWithFormat(0, 1280, 800, 32, SDL_PIXELFORMAT_RGBA32);
    renderer = surface ? SDL_CreateSoftwareRenderer(surface) : nullptr;
    if (renderer && render_ctx_create(renderer, &ctx) == RENDER_OK) render_ctx_set_default_font_path(ctx, kFont);
    const char* words[] = {"Inbox", "Sent", "Drafts", "Archive", "Reply", "Forward", "Wallet", "Settings"};
    for (int i = 0; i < kDraws; ++i) {
      char line[96];
      snprintf(line, sizeof line, "%s message %d from the list", words[i % 8], i);
      labels.emplace_back(line);
    }
  }
  ~TextFrameBench() {
    render_ctx_destroy(ctx);
    if (renderer) SDL_DestroyRenderer(renderer);
    if (surface) SDL_FreeSurface(surface);
  }
  bool ok() const { return ctx != nullptr && access(kFont, R_OK) == 0; }

  void frame() {
    render_ctx_begin_frame(ctx, 0xFF202020u);
    render_push_clip(ctx, 0, 0, 1, 1);
    for (int i = 0; i < kDraws; ++i) {
      const std::string& s = labels[(size_t)i];
      render_draw_text(ctx, s.data(), (int32_t)s.size(), 0, 14, 0xFFE0E0E0u, (float)(i % 4) * 320,
                       (float)(i / 4 % 40) * 20);
    }
  }
  void cold_frame() {
    TextEngine* engine = render_ctx_text_engine(ctx);
    text_caches_clear(engine);
    atlas_clear(engine);
    frame();
  }
};

void BM_TextFrameWarm(benchmark::State& state) {
  static TextFrameBench cold;
  TextFrameBench warm;
  if (!warm.ok() || !cold.ok()) {
    state.SkipWithError("DejaVu Sans is not installed (scripts/deps.sh)");
    return;
  }
  const double anchor = bench_anchor::seconds_per_op("render_text:cold_frame", [] { cold.cold_frame(); });
  warm.frame();
  for (auto _ : state) warm.frame();
  state.counters["draws"] = kDraws;
  bench_anchor::set_ratio(state, "x_cold_frame", anchor);
}

void BM_ProgressLabelCaches(benchmark::State& state) {
  TextFrameBench bench;
  if (!bench.ok()) {
    state.SkipWithError("DejaVu Sans is not installed (scripts/deps.sh)");
    return;
  }
  TextEngine* engine = render_ctx_text_engine(bench.ctx);
  size_t most = 0;
  for (auto _ : state) {
    for (int frame = 0; frame < 100000; ++frame) {
      text_engine_begin_frame(engine);
      most = std::max({most, engine->shape_cache.size(), engine->measure_cache.size()});
      char label[64];
      const int n = snprintf(label, sizeof label, "Downloading %d of 100000 (%d%%)", frame, frame / 1000);
      text_engine_measure(engine, (size_t)n, label, 14, 0);
    }
  }
  state.counters["max_cache_entries"] = (double)most;
  state.counters["cache_cap"] = (double)TEXT_CACHE_ENTRY_CAP;
}

}  // namespace

BENCHMARK(BM_TextFrameWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressLabelCaches)->Iterations(1)->Unit(benchmark::kMillisecond);
