// Layout-kit frames of 1,000 and 30,000 elements: rows of wrapped text in a
// scrolled column, declared, laid out and turned into render commands, with
// the word widths cached as in a steady view. x_1k_per_element is the cost
// of one element in a 1,000-element frame over its cost here: the goal is at
// least 0.5 at 30,000 (within 2x, so the time grows linearly).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "uikit/kit.h"

namespace {

KitDims measure8(KitStringSlice text, const KitTextConfig*, void*) { return KitDims{8.0f * (float)text.length, 18}; }

struct KitFrameBench {
  std::vector<unsigned char> block;
  std::vector<std::string> texts;
  KitContext* context = nullptr;
  int32_t rows = 0;

  explicit KitFrameBench(int32_t elements) {
    rows = elements / 2;  // a row and its text
    const int32_t words = rows * 8 + 64;
    block.assign(kit_min_memory_size(elements + 8, words), 0);
    context = kit_initialize(block.data(), block.size(), elements + 8, words, KitDims{900, 700}, nullptr, nullptr);
    texts.reserve((size_t)rows);
    char line[96];
    for (int32_t i = 0; i < rows; ++i) {
      snprintf(line, sizeof line, "row %d says a few words that wrap in a narrow column", (int)i);
      texts.emplace_back(line);
    }
  }

  int32_t frame() {
    kit_set_current(context);
    kit_set_measure_text(measure8, nullptr);
    kit_set_culling(true);
    kit_begin_layout();
    KitElementDecl col{};
    col.layout.sizing = KitSizing{kit_fixed(300), kit_grow(0, 0)};
    col.layout.direction = KIT_TOP_TO_BOTTOM;
    col.layout.child_gap = 4;
    col.clip = KitClipConfig{false, true, true, KitVec2{0, 0}};
    kit_open(kit_id("content-col"));
    kit_configure(&col);
    KitElementDecl row{};
    row.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
    row.layout.padding = KitPadding{6, 6, 4, 4};
    row.background_color = KitColor{255, 255, 255, 255};
    KitTextConfig text{};
    text.color = KitColor{20, 20, 20, 255};
    text.font_size = 16;
    text.line_height = 22;
    text.wrap_mode = KIT_WRAP_WORDS;
    for (int32_t i = 0; i < rows - 1; ++i) {
      kit_open(kit_idi("row", (uint32_t)i));
      kit_configure(&row);
      kit_text(KitString{(int32_t)texts[(size_t)i].size(), texts[(size_t)i].data()}, &text);
      kit_close();
    }
    kit_close();
    return kit_end_layout().length;
  }
};

void BM_KitFrame(benchmark::State& state) {
  const int32_t elements = static_cast<int32_t>(state.range(0));
  static KitFrameBench anchor_frame(1000);
  const double anchor = bench_anchor::seconds_per_op("kit_frame:1000", [] { benchmark::DoNotOptimize(anchor_frame.frame()); });
  KitFrameBench bench(elements);
  bench.frame();  // words measured and cached
  for (auto _ : state) benchmark::DoNotOptimize(bench.frame());
  state.counters["elements"] = elements;
  bench_anchor::set_ratio(state, "x_1k_per_element", anchor / 1000.0 * elements);
  kit_set_current(nullptr);
}

}  // namespace

BENCHMARK(BM_KitFrame)->Arg(1000)->Arg(30000)->Unit(benchmark::kMicrosecond);
