// The desktop program's first frame and the per-frame view-model snapshot.
// BM_GuiFirstFrame starts Ombrix with the sample-data core on the offscreen
// video driver in first-frame-exit mode and reads the first-frame time it
// prints; x_first_frame_limit is 300 ms / that time (above 1: within the
// limit). BM_GuiViewModelSnapshot is the copy the frame layout keeps of the
// view model; x_plain_copy is (memcpy of the same bytes) / (snapshot).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "bench/bench_spawn.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/view_model.h"

namespace {

constexpr double kFirstFrameLimitMs = 300;

// Runs the program with `args` and returns its standard output ("" when it
// could not start).
std::string run_program(const char* const* args) {
  int out_fd = -1;
  const pid_t pid = bench_spawn_offscreen(args, &out_fd);
  if (pid < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out_fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

void BM_GuiFirstFrame(benchmark::State& state) {
  const std::string folder = bench_fresh_dir("first_frame");
  if (folder.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const std::string data_dir = std::string("--data-dir=") + folder;
  const char* args[] = {OMBRIX_GUI_PROGRAM, "--core=fake", "--first-frame-exit", data_dir.c_str(), nullptr};
  double total_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string out = run_program(args);
    const size_t at = out.find("skerro first-frame ");
    unsigned ms = 0;
    if (at == std::string::npos || std::sscanf(out.c_str() + at, "skerro first-frame %u ms", &ms) != 1) {
      state.SkipWithError("Ombrix printed no first-frame line");
      break;
    }
    total_ms += ms;
    runs++;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) state.SkipWithError("scratch folder left behind");
  if (runs == 0) return;
  const double mean_ms = total_ms / runs;
  state.counters["first_frame_ms"] = mean_ms;
  state.counters["x_first_frame_limit"] = kFirstFrameLimitMs / (mean_ms > 0 ? mean_ms : 1);
}

KitDims fixed_measure(KitStringSlice text, const KitTextConfig* config, void*) {
  return KitDims{static_cast<float>(text.length) * 7, config ? config->font_size * 1.2f : 14};
}

void BM_GuiViewModelSnapshot(benchmark::State& state) {
  UiContext* ctx = nullptr;
  if (ui_context_create(fixed_measure, nullptr, &ctx) != UI_CONTEXT_OK) {
    state.SkipWithError("no UI context");
    return;
  }
  auto view = std::make_unique<ViewModel>();
  view->list_row_count = VIEW_LIST_ROWS;
  const double anchor = bench_anchor::memcpy_seconds(sizeof(ViewModel));
  for (auto _ : state) {
    ui_frame_snapshot(ctx, view.get());
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["record_kb"] = static_cast<double>(sizeof(ViewModel)) / 1024.0;
  bench_anchor::set_ratio(state, "x_plain_copy", anchor);
  ui_context_free(ctx);
}

}  // namespace

BENCHMARK(BM_GuiFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GuiViewModelSnapshot)->Unit(benchmark::kMicrosecond);
