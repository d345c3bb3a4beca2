// One frame of the settings pane on its Themes section with a full catalogue
// of 32 entries, each with its own 120 x 72 thumbnail texture: the frame
// layout and the render walk on the benchmark window's renderer (bench_gui_window.h). x_frame_budget is
// 16.67 ms / (one such frame), so above 1 means the frame fits a 60 Hz
// budget; x_empty_gallery is (the same section without a catalogue) / (with
// the 32 entries).
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/bench_anchor.h"
#include "bench/bench_gui_window.h"
#include "bench/bench_net.h"
#include "gui/screens/themes_section.h"
#include "gui/shell/frame_setup.h"
#include "render/named_image.h"
#include "render/render_assets.h"
#include "updates/theme_catalog.h"
#include "updates/theme_text.h"

namespace {

using bench_gui::kFrameBudgetSeconds;

constexpr int kEntries = THEME_CATALOG_MAX_THEMES;
constexpr int kThumbWidth = 120, kThumbHeight = 72;

// A PNG thumbnail of one colour at `path`; false when it cannot be written.
bool write_thumbnail(const std::string& dir, int i, std::string* path) {
  SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, kThumbWidth, kThumbHeight, 32, SDL_PIXELFORMAT_RGBA32);
  if (!s) return false;
  SDL_FillRect(s, nullptr, SDL_MapRGBA(s->format, static_cast<Uint8>(40 + i * 6), 90, static_cast<Uint8>(200 - i * 5), 255));
  const std::string bmp = dir + "/thumb-" + std::to_string(i) + ".bmp";
  *path = dir + "/thumb-" + std::to_string(i) + ".png";
  const bool saved = SDL_SaveBMP(s, bmp.c_str()) == 0;
  SDL_FreeSurface(s);
  return saved && app_screenshot_png_copy(bmp.c_str(), path->c_str()) == 0;
}

bool fill_catalogue(const std::string& dir, ThemeCatalog* catalog) {
  catalog->theme_count = kEntries;
  catalog->generation = 7;
  for (int i = 0; i < kEntries; i++) {
    ThemeCatalogEntry& e = catalog->themes[i];
    std::snprintf(e.id, sizeof e.id, "harbour-%02d", i);
    std::snprintf(e.name, sizeof e.name, "Harbour Lights %d", i);
    std::snprintf(e.author, sizeof e.author, "Studio Larkspur");
    std::snprintf(e.version, sizeof e.version, "1.0");
    e.size = 1250000 + static_cast<uint64_t>(i) * 10000;
    std::string path;
    if (!write_thumbnail(dir, i, &path)) return false;
    std::snprintf(e.thumbnail_path, sizeof e.thumbnail_path, "%s", path.c_str());
  }
  return true;
}

// The cards draw the scaled copies the theme controller uploads; here each
// thumbnail file becomes that texture.
bool upload_thumbnails(RenderContext* render, const ThemeCatalog* catalog) {
  SDL_Renderer* renderer = render_ctx_renderer(render);
  RenderAssets* assets = render_assets(render);
  if (!renderer || !assets) return false;
  char name[sizeof ImageHandle{}.name];
  for (int i = 0; i < catalog->theme_count; i++) {
    ImageHandle file{};
    file.tag = RENDER_IMAGE_TAG;
    std::snprintf(file.name, sizeof file.name, "%s", catalog->themes[i].thumbnail_path);
    file.fit = RENDER_FIT_CONTAIN;
    if (render_draw_image(render, &file, 0, 0, kThumbWidth, kThumbHeight) != RENDER_OK) return false;
    ui_themes_thumbnail_name(catalog->themes[i].thumbnail_path, name, sizeof name);
    assets->images[name] = assets->images[file.name];
    assets->images.erase(file.name);
  }
  return true;
}

void fill_settings(ViewModel* view, const ThemeCatalog* catalog) {
  view->open_menu = -1;
  view->destination = 6;
  view->settings_section = 7;
  view->theme_index = 0;
  view->themes_message = "";
  view->theme_catalogue = catalog;
  view->font_download_text = "";
  view->theme_uninstall_pending = "";
}

void BM_GuiThemesSectionFrame(benchmark::State& state) {
  bench_gui::OffscreenWindow window(1440, 900);
  if (!bench_gui::open_or_skip(window, state)) return;
  BenchDataScope scratch("themes_bench", false);
  auto catalog = std::make_unique<ThemeCatalog>();
  if (!scratch.ready() || !fill_catalogue(scratch.dir(), catalog.get()) ||
      !upload_thumbnails(window.render, catalog.get())) {
    state.SkipWithError("thumbnails could not be written");
    return;
  }
  auto empty = std::make_unique<ViewModel>();
  auto full = std::make_unique<ViewModel>();
  fill_settings(empty.get(), nullptr);
  fill_settings(full.get(), catalog.get());
  const double anchor = bench_anchor::seconds_per_op("gui_themes_empty_frame", [&] { window.frame(empty.get()); });
  bench_gui::time_frames(state, window, full.get());
  state.counters["entries"] = kEntries;
  bench_anchor::set_ratio(state, "x_empty_gallery", anchor);
}

}  // namespace

BENCHMARK(BM_GuiThemesSectionFrame)->Unit(benchmark::kMicrosecond);
