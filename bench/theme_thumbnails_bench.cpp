// The theme gallery's thumbnails, end to end on the GUI thread's frames: the
// Themes section opens, the catalogue refresh fetches every thumbnail from the
// themes stand-in, and frames (controller tick, view model, layout, render
// walk) run until the worker is idle; then the program starts again from the
// cache (the thumbnails placed there as a catalogue would leave them) and
// frames run until the start's preview check is done. One iteration is both.
//
// BM_ThemeThumbnailsHostile serves 32 thumbnails, each a 4000 x 4000 16-bit
// interlaced PNG (about 140 kB); BM_ThemeThumbnailsPlain one 120 x 72 PNG;
// BM_ThemeThumbnailsAtCap 32 of the largest that are still decoded (1024 x
// 1024, 16-bit, interlaced); BM_ThemeThumbnailsManyScans one 1024 x 1024
// progressive JPEG filled to 2 MiB with scans of 12 bytes (over 100,000),
// each of which would walk all 16,384 blocks: refused before decoding, so
// the iteration time is the fetch and the refusal.
// Counters: max_frame_ms, the longest frame (a stall of the GUI thread; goal
// under 100 ms), and max_frame_cpu_ms, the GUI thread's own CPU time in its
// costliest frame (the same on an idle machine; a loaded one stretches the
// wall time); peak_mb, the most resident memory above the level before the
// section opened (goal under 100 MB); kept_mb, the resident memory above it
// once the gallery shows; shown, thumbnails kept for cards; gui_thread_decodes,
// images the frames decoded themselves (goal 0). The iteration time
// of the hostile catalogue sits beside the plain one's.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "bench/bench_net.h"
#include "core/paths.h"
#include "gui/app_state.h"
#include "gui/menu_actions.h"
#include "gui/shell/app.h"
#include "gui/shell/themes_controller.h"
#include "gui/view_model.h"
#include "render/theme_registry.h"
#include "testnet/themes_service.h"
#include "updates/theme_assets.h"
#include "updates/theme_catalog.h"
#include "updates/theme_image_encode_test_support.h"

namespace {

constexpr int kHostileSide = 4000;
constexpr int kCapSide = 1024;  // 1024 x 1024: THEME_THUMBNAIL_MAX_PIXELS
constexpr int kPlainWidth = 120, kPlainHeight = 72;
constexpr int kThemesSection = 7;
constexpr int kSamplePeriodMs = 1;
constexpr double kMegabyte = 1e6;

size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  const int read = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return read == 2 ? static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// The most resident memory seen while it lives, sampled every millisecond.
class PeakSampler {
 public:
  PeakSampler() : peak_(resident_bytes()), thread_([this] { run(); }) {}
  ~PeakSampler() { stop(); }
  size_t stop() {
    if (thread_.joinable()) {
      done_.store(true);
      thread_.join();
    }
    return peak_.load();
  }

 private:
  void run() {
    while (!done_.load()) {
      const size_t now = resident_bytes();
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(kSamplePeriodMs));
    }
  }
  std::atomic<bool> done_{false};
  std::atomic<size_t> peak_;
  std::thread thread_;
};

struct Thumbnails {
  std::string bytes;
  int count;
};

Thumbnails hostile() {
  ThemeTestPng shape{kHostileSide, kHostileSide, 6, 16, true, false};
  shape.picture = THEME_TEST_PICTURE_COLUMNS;
  const std::vector<uint8_t> png = theme_test_png_encode(shape);
  return {std::string(png.begin(), png.end()), static_cast<int>(THEME_CATALOG_MAX_THEMES)};
}

// The largest thumbnail still decoded: 32 of them, scaled to their cards.
Thumbnails at_cap() {
  ThemeTestPng shape{kCapSide, kCapSide, 6, 16, true, false};
  shape.picture = THEME_TEST_PICTURE_COLUMNS;
  const std::vector<uint8_t> png = theme_test_png_encode(shape);
  return {std::string(png.begin(), png.end()), static_cast<int>(THEME_CATALOG_MAX_THEMES)};
}

// A grey progressive 1024 x 1024 JPEG, then an AC table of one code (an
// end-of-band run over every block) and as many 12-byte scans with it as fit
// in the thumbnail limit.
Thumbnails many_scans() {
  const std::vector<uint8_t> jpeg = theme_test_jpeg_encode({kCapSide, kCapSide, true, true, 0, 0, false, false, 85});
  if (jpeg.size() < 2) return {std::string(), 1};
  std::string out(jpeg.begin(), jpeg.end() - 2);  // without its end marker
  // Table AC 1: one code of length 1 for symbol 0xE0 (a run of 2^14 bands).
  const uint8_t table[] = {0xFF, 0xC4, 0x00, 0x14, 0x11, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE0};
  out.append(reinterpret_cast<const char*>(table), sizeof table);
  // Component 1, tables DC 0 / AC 1, bands 1..63, first pass; then its bits.
  const uint8_t scan[] = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x01, 0x01, 0x3F, 0x00, 0x00, 0x00};
  while (out.size() + sizeof scan + 2 <= THEME_THUMBNAIL_MAX_BYTES)
    out.append(reinterpret_cast<const char*>(scan), sizeof scan);
  out += "\xFF\xD9";
  return {out, 1};
}

Thumbnails plain() {
  ThemeTestPng shape{kPlainWidth, kPlainHeight, 6, 8, false, false};
  const std::vector<uint8_t> png = theme_test_png_encode(shape);
  return {std::string(png.begin(), png.end()), 1};
}

// Serves `t.count` packs, each with the thumbnail; their ids into *ids.
bool publish(ThemesService* service, const Thumbnails& t, std::vector<std::string>* ids) {
  const std::string base = themes_service_base(service);
  std::string entries;
  for (int i = 0; i < t.count; i++) {
    char id[32];
    std::snprintf(id, sizeof id, "harbour-%02d", i);
    ids->push_back(id);
    const std::string zip = std::string("PK-not-installed-") + id;
    themes_service_put_file(service, (std::string(id) + "/1.0/theme.zip").c_str(), zip.data(), zip.size());
    themes_service_put_file(service, (std::string(id) + "/1.0/thumbnail.png").c_str(), t.bytes.data(), t.bytes.size());
    if (!entries.empty()) entries += ",";
    entries += std::string("{\"id\":\"") + id + "\",\"name\":\"" + id +
               "\",\"author\":\"Studio Larkspur\",\"version\":\"1.0\",\"thumbnail\":\"" + base + id +
               "/1.0/thumbnail.png\",\"zip\":\"" + base + id + "/1.0/theme.zip\",\"sha256\":\"" +
               std::string(64, 'a') + "\",\"size\":" + std::to_string(zip.size()) + ",\"suggested_fonts\":[]}";
  }
  const std::string catalog = "{\"schema\":1,\"generation\":3,\"themes\":[" + entries + "],\"fonts\":[]}";
  return themes_service_put_catalog(service, catalog.data(), catalog.size()) == RESULT_SUCCESS;
}

// CPU seconds of the calling thread.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Phase {
  double max_frame = 0, max_frame_cpu = 0;
  size_t peak = 0, kept = 0;
};

// Frames until no themes worker is left.
void frames_until_idle(bench_gui::OffscreenWindow& window, App* app, ViewModel* view, Phase* phase) {
  do {
    const double start = bench_anchor::wall_seconds(), cpu = thread_cpu_seconds();
    themes_controller_tick(app);
    view_model_build(&app->state, view);
    window.frame(view);
    phase->max_frame = std::max(phase->max_frame, bench_anchor::wall_seconds() - start);
    phase->max_frame_cpu = std::max(phase->max_frame_cpu, thread_cpu_seconds() - cpu);
  } while (themes_controller_test_worker_exists());
}

int shown(const App* app) {
  const ThemeCatalog* catalog = app->state.theme_catalog;
  int n = 0;
  for (int i = 0; catalog && i < catalog->theme_count; i++) n += themes_controller_test_thumbnail(i, nullptr, nullptr);
  return n;
}

// Puts the thumbnail into the cache under each entry's name, as a catalogue
// refresh of an older program left it.
bool place_cached(const std::string& themes, const App* app, const Thumbnails& t) {
  const ThemeCatalog* catalog = app->state.theme_catalog;
  if (!catalog) return false;
  for (int i = 0; i < catalog->theme_count; i++) {
    char name[512];
    if (!theme_catalog_thumbnail_name(&catalog->themes[i], name, sizeof name)) return false;
    std::ofstream out(themes + "/" THEME_CATALOG_CACHE_DIR "/" + name, std::ios::binary | std::ios::trunc);
    out.write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    if (!out) return false;
  }
  return true;
}

void run(benchmark::State& state, const Thumbnails& thumbnails) {
  if (thumbnails.bytes.empty()) {
    state.SkipWithError("the thumbnail could not be encoded");
    return;
  }
  bench_gui::OffscreenWindow window(1440, 900);
  if (!bench_gui::open_or_skip(window, state)) return;
  BenchDataScope scratch("theme_thumbnails", true);
  char themes[PATHS_MAX + 1];
  ThemesService* service = nullptr;
  if (!scratch.ready() || paths_themes_dir(themes, sizeof themes) != 0 ||
      themes_service_start(nullptr, 0, &service) != RESULT_SUCCESS) {
    state.SkipWithError("no data folder or themes stand-in");
    return;
  }
  theme_base_set(themes_service_base(service));
  uint8_t key[32];
  themes_service_public_key(service, key);
  theme_catalog_test_set_key(key);
  std::vector<std::string> ids;
  if (!publish(service, thumbnails, &ids)) state.SkipWithError("the catalogue could not be published");
  themes_controller_set_render_context(window.render);
  auto view = std::make_unique<ViewModel>();
  Phase worst;
  int kept_for_cards = 0;
  const uint64_t gui_decodes = theme_image_decodes_on_this_thread();
  for (auto _ : state) {
    state.PauseTiming();
    themes_controller_test_reset();
    theme_scan_installed(nullptr);
    std::string cache = std::string(themes) + "/" THEME_CATALOG_CACHE_DIR;
    std::error_code ec;
    std::filesystem::remove_all(cache, ec);
    auto app = std::make_unique<App>();
    Phase warm;
    frames_until_idle(window, app.get(), view.get(), &warm);  // the first tick: nothing cached yet
    state.ResumeTiming();

    // Opening the section refreshes the catalogue and fetches the thumbnails.
    Phase refresh;
    const size_t before = resident_bytes();
    {
      PeakSampler sampler;
      app->state.dest_pane = DEST_SETTINGS;
      app->state.settings_section = kThemesSection;
      frames_until_idle(window, app.get(), view.get(), &refresh);
      refresh.peak = sampler.stop();
    }
    refresh.kept = resident_bytes();

    // The next start reads the catalogue and the thumbnails from the cache.
    state.PauseTiming();
    const bool placed = place_cached(themes, app.get(), thumbnails);
    themes_controller_test_reset();
    app = std::make_unique<App>();
    app->state.dest_pane = DEST_SETTINGS;
    app->state.settings_section = 1;
    state.ResumeTiming();
    Phase start;
    {
      PeakSampler sampler;
      frames_until_idle(window, app.get(), view.get(), &start);
      start.peak = sampler.stop();
    }
    start.kept = resident_bytes();
    kept_for_cards = shown(app.get());
    if (!placed) state.SkipWithError("the cached thumbnails could not be written");
    for (const Phase* p : {&refresh, &start}) {
      worst.max_frame = std::max(worst.max_frame, p->max_frame);
      worst.max_frame_cpu = std::max(worst.max_frame_cpu, p->max_frame_cpu);
      worst.peak = std::max(worst.peak, p->peak > before ? p->peak - before : 0);
      worst.kept = std::max(worst.kept, p->kept > before ? p->kept - before : 0);
    }
  }
  themes_controller_test_reset();
  themes_controller_set_render_context(nullptr);
  theme_catalog_test_set_key(nullptr);
  theme_base_set(nullptr);
  theme_scan_installed(nullptr);
  themes_service_stop(service);
  state.counters["max_frame_ms"] = benchmark::Counter(worst.max_frame * 1e3);
  state.counters["max_frame_cpu_ms"] = benchmark::Counter(worst.max_frame_cpu * 1e3);
  state.counters["peak_mb"] = benchmark::Counter(static_cast<double>(worst.peak) / kMegabyte);
  state.counters["kept_mb"] = benchmark::Counter(static_cast<double>(worst.kept) / kMegabyte);
  state.counters["shown"] = kept_for_cards;
  state.counters["thumbnails"] = thumbnails.count;
  state.counters["gui_thread_decodes"] = static_cast<double>(theme_image_decodes_on_this_thread() - gui_decodes);
}

void BM_ThemeThumbnailsHostile(benchmark::State& state) { run(state, hostile()); }
void BM_ThemeThumbnailsPlain(benchmark::State& state) { run(state, plain()); }
void BM_ThemeThumbnailsAtCap(benchmark::State& state) { run(state, at_cap()); }
void BM_ThemeThumbnailsManyScans(benchmark::State& state) { run(state, many_scans()); }

}  // namespace

BENCHMARK(BM_ThemeThumbnailsPlain)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThemeThumbnailsHostile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThemeThumbnailsAtCap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ThemeThumbnailsManyScans)->Unit(benchmark::kMillisecond)->Iterations(3);
