/*
 * Runs the themes section of the settings: each tick turns a command code in the app state into a
 * catalogue refresh, a theme install, a font download or an uninstall, the first three on one
 * worker thread at a time. The main thread fills the shared Controller before it starts a worker,
 * and takes the results only after `done` is set and the thread is joined. A worker builds its
 * catalogue and previews in `fresh`; the main thread then copies or moves them to `live`, which
 * the screen and the textures use. Catalogue text is parsed only once its signature has been
 * checked, and downloads go through staging folders or temporary files before they take their
 * final names.
 */
#include "gui/shell/themes_controller.h"

#include <SDL2/SDL.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/gui_helpers.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"
#include "gui/keyboard.h"
#include "gui/menu_actions.h"
#include "gui/screens/themes_section.h"
#include "gui/shell/app.h"
#include "gui/shell/platform.h"
#include "gui/shell/skerro_log.h"
#include "render/named_image.h"
#include "render/render_assets.h"
#include "render/render_context.h"
#include "render/theme_registry.h"
#include "render/ui_fonts.h"
#include "updates/theme_assets.h"
#include "updates/theme_catalog.h"
#include "updates/theme_pack.h"

namespace {

constexpr size_t kMessageSize = 256;
constexpr int32_t kThemesSection = 7;
constexpr int kFallbackFontsMax = 64;
constexpr size_t kFontUrlMax = 300;
// Long enough for both of the prefixes that preview_scaled compares, so neither comparison reads
// past the data.
constexpr size_t kPreviewMinBytes = 8;
constexpr HttpTimeouts kThumbnailTimeouts{20, 10};
constexpr HttpTimeouts kFileTimeouts{90, 15};
// Thumbnails are kept at twice the card's size, for high-density displays.
constexpr int kThumbnailScale = 2;
constexpr int kThumbnailKeptWidth = kThumbnailScale * THEMES_THUMBNAIL_WIDTH;
constexpr int kThumbnailKeptHeight = kThumbnailScale * THEMES_THUMBNAIL_HEIGHT;

// A catalogue thumbnail decoded and scaled to its card, ready for a texture.
struct Thumbnail {
  std::vector<uint8_t> rgba;
  int width = 0, height = 0;
};

struct Controller {
  // Holds a valid handle only while `thread_exists` is true.
  pthread_t thread;
  // True from a successful pthread_create until the join; the tick starts no second worker while
  // it is set.
  bool thread_exists = false;
  // Written before the thread starts and kept afterwards, because finish_worker uses it to tell
  // which results to take.
  int32_t request = THEMES_REQUEST_IDLE;
  // Set with release order as the worker's last act and read with acquire order by the tick, so
  // the worker's other writes are visible once it reads 1.
  std::atomic<int> done{0};
  char message[kMessageSize] = {};
  int refresh_result = 0;
  int install_ok = 0;
  int fonts_downloaded = 0;
  ThemeCatalog live;   // main thread; read by the worker (fonts)
  ThemeCatalog fresh;  // worker
  Thumbnail fresh_thumbnails[THEME_CATALOG_MAX_THEMES];  // worker, beside `fresh`
  Thumbnail live_thumbnails[THEME_CATALOG_MAX_THEMES];   // main thread, beside `live`
  bool thumbnails_uploaded = false;                      // the live ones are textures of g_render
  // Tells a loaded catalogue, even an empty one, from none at all; worker_refresh compares
  // generations only when it is set.
  bool live_loaded = false;
  // The text and signature of the last fetch, owned here; they stay allocated until the next
  // refresh or themes_worker_stop.
  uint8_t* index = nullptr;
  size_t index_length = 0;
  uint8_t* signature = nullptr;
  size_t signature_length = 0;
  // A copy rather than a pointer, so it outlives changes to `live`; the font request and the fonts
  // label still read it after the install.
  ThemeCatalogEntry installing;  // the entry installed last
  // Remembers the previous tick's answer, so that entering the section is handled once and not on
  // each tick spent there.
  bool in_section = false;
  bool loaded_once = false;
};

Controller* g_controller = nullptr;
// Not owned. While it is null, no textures or fallback fonts are set up, but catalogues and
// installs still work.
RenderContext* g_render = nullptr;

int sdl_open_url(const char* url) { return SDL_OpenURL(url) == 0 ? 0 : -1; }
int (*g_open_url)(const char* url) = sdl_open_url;

Controller* controller() {
  if (!g_controller) g_controller = new Controller();  // value-initialised: catalogues start empty
  return g_controller;
}

// Leaves `out` untouched when it fails, so callers must test the result before they build paths
// from it.
bool themes_folder(std::string* out) {
  char path[PATHS_MAX + 1];
  if (paths_themes_dir(path, sizeof path) != 0) return false;
  *out = path;
  return true;
}

// Uses lstat, so a link counts as existing even when its target is gone.
bool exists_no_follow(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool catalogue_entries(const ThemeCatalog& c) { return c.theme_count > 0; }

// Can be called again at no cost: the pointers are nulled and free accepts null.
void free_buffers(Controller* c) {
  free(c->index);
  free(c->signature);
  c->index = nullptr;
  c->signature = nullptr;
  c->index_length = 0;
  c->signature_length = 0;
}

// ---- Download sinks ------------------------------------------------------------------

struct MemorySink {
  // Heap block that grows with each chunk; whoever set up the sink frees it, after a failed
  // download too.
  uint8_t* data;
  size_t length;
  size_t limit;
};

// Appends one chunk and returns 1, or returns 0 to refuse it and leave the sink as it was.
int memory_sink_write(void* user, const uint8_t* bytes, size_t length) {
  MemorySink* sink = static_cast<MemorySink*>(user);
  // Since `length` never passes `limit`, the subtraction cannot wrap, while adding the two lengths
  // could. With a limit of 100 and 90 bytes held, a chunk of 11 is refused and one of 10 fits.
  if (length > sink->limit - sink->length) return 0;
  // The extra byte keeps the size above zero for an empty chunk. If realloc fails, the old block
  // is still in `sink->data` for the caller to free.
  uint8_t* grown = static_cast<uint8_t*>(realloc(sink->data, sink->length + length + 1));
  if (!grown) return 0;
  sink->data = grown;
  memcpy(sink->data + sink->length, bytes, length);
  sink->length += length;
  return 1;
}

struct FileSink {
  FILE* file;
  uint64_t total;
  uint64_t expected;
};

int file_sink_write(void* user, const uint8_t* bytes, size_t length) {
  FileSink* sink = static_cast<FileSink*>(user);
  // Refuses whatever would pass the expected size, so the server cannot fill the disk. A download
  // that ends short is caught by the total in download_to_file.
  if (length > sink->expected - sink->total) return 0;
  if (fwrite(bytes, 1, length, sink->file) != length) return 0;
  sink->total += length;
  return 1;
}

// A new file that is never a link; null when one exists already.
FILE* create_file(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return nullptr;
  FILE* f = fdopen(fd.get(), "wb");
  // Without the release, both the stream and the UniqueFd would close the descriptor. When fdopen
  // fails, the UniqueFd still closes it.
  if (f) fd.release();  // the stream closes it
  return f;
}

// Downloads `url` into a new file of exactly `expected` bytes; the file is
// removed on any failure.
bool download_to_file(const char* url, const std::string& path, uint64_t expected) {
  FILE* f = create_file(path);
  // Nothing is removed here: a file that already had this name was not made by this call.
  if (!f) return false;
  FileSink sink{f, 0, expected};
  const CoreResult rc = http_download_stream_direct(url, &kFileTimeouts, file_sink_write, &sink);
  // Flush and close run whatever the download returned, so the stream is always closed and a late
  // write error still fails the download.
  const bool flushed = os_fflush_fsync(f) == 0;
  const bool closed = fclose(f) == 0;
  if (rc == RESULT_SUCCESS && flushed && closed && sink.total == expected) return true;
  os_unlink(path.c_str());
  return false;
}

// ---- Previews ------------------------------------------------------------------------

// Decodes a preview into `out`, scaled to the card; worker threads only.
bool preview_scaled(const uint8_t* bytes, size_t length, Thumbnail* out) {
  static const uint8_t kPng[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  static const uint8_t kJpeg[3] = {0xFF, 0xD8, 0xFF};
  // Cleared before the checks, so a refused preview has zero width and height, which
  // upload_thumbnails skips.
  out->rgba.clear();
  out->width = out->height = 0;
  if (!bytes || length < kPreviewMinBytes || length > THEME_THUMBNAIL_MAX_BYTES) return false;
  // Only data that starts with one of the two known image prefixes reaches the decoder, whatever
  // the file name or URL claims.
  if (memcmp(bytes, kPng, sizeof kPng) != 0 && memcmp(bytes, kJpeg, sizeof kJpeg) != 0) return false;
  return theme_thumbnail_decode(bytes, length, kThumbnailKeptWidth, kThumbnailKeptHeight, &out->rgba, &out->width,
                                &out->height);
}

bool cached_preview_ok(const std::string& path, Thumbnail* out) {
  if (os_is_symlink(path.c_str())) return false;
  size_t length = 0;
  uint8_t* bytes = theme_thumbnail_file_load(path.c_str(), &length);  // a larger file is not read
  // A failed load gives null, which preview_scaled refuses and free accepts.
  const bool ok = preview_scaled(bytes, length, out);
  free(bytes);
  return ok;
}

bool write_whole(const std::string& path, const uint8_t* bytes, size_t length) {
  // Unlike create_file this replaces an existing file, because a cached preview that no longer
  // decodes must be overwritten by its new download.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from what was stored. An error or a
  // zero result leaves `done` short, which removes the file below.
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // close comes first in the condition so that it runs even after a short write.
  const bool ok = close(fd) == 0 && done == length;
  if (!ok) os_unlink(path.c_str());
  return ok;
}

void set_preview_path(ThemeCatalogEntry* entry, const std::string& path) {
  // A path that does not fit with its terminator is left out rather than cut, since a cut path
  // would name another file. The entry then counts as having no preview.
  if (path.size() < sizeof entry->thumbnail_path) str_copy_bounded(entry->thumbnail_path, sizeof entry->thumbnail_path, path.c_str());
}

// Finds the entry's cached preview, with `download` fetching a missing one,
// and keeps it scaled in `out`; worker threads only.
void preview_lookup(const std::string& themes, ThemeCatalogEntry* entry, bool download, Thumbnail* out) {
  // The path doubles as the sign that a preview is available, so it starts empty and is filled in
  // only when the file is in the cache.
  entry->thumbnail_path[0] = '\0';
  *out = Thumbnail{};
  const std::string cache = themes + "/" THEME_CATALOG_CACHE_DIR;
  // A linked themes or cache folder would take reads and writes elsewhere, so such an entry simply
  // gets no preview.
  if (os_is_symlink(themes.c_str()) || os_is_symlink(cache.c_str())) return;
  if (!exists_no_follow(cache) && os_mkdir_p(cache.c_str()) != 0) return;
  char name[512];
  if (!theme_catalog_thumbnail_name(entry, name, sizeof name)) return;
  const std::string path = cache + "/" + name;
  if (cached_preview_ok(path, out)) {
    set_preview_path(entry, path);
    return;
  }
  if (!download || !theme_url_allowed(entry->thumbnail)) return;
  MemorySink sink{nullptr, 0, THEME_THUMBNAIL_MAX_BYTES};
  const CoreResult rc = http_download_stream_direct(entry->thumbnail, &kThumbnailTimeouts, memory_sink_write, &sink);
  // The order matters: the bytes must decode before they are written, so a broken image never
  // enters the cache, and the path is set only after the whole file is stored.
  if (rc == RESULT_SUCCESS && preview_scaled(sink.data, sink.length, out) && write_whole(path, sink.data, sink.length))
    set_preview_path(entry, path);
  free(sink.data);
  // Covers an image that decoded but could not be saved: the pixels are dropped so that they and
  // the path agree. It also clears the remains of a failed decode.
  if (!entry->thumbnail_path[0]) *out = Thumbnail{};
}

// The previews of `catalog` into `thumbnails`; worker threads only.
void previews_lookup(const std::string& themes, ThemeCatalog* catalog, Thumbnail* thumbnails, bool download) {
  // The second bound protects the fixed arrays if the count is ever larger than they are.
  for (int i = 0; i < catalog->theme_count && i < (int)THEME_CATALOG_MAX_THEMES; ++i)
    preview_lookup(themes, &catalog->themes[i], download, &thumbnails[i]);
}

// ---- Catalogue -----------------------------------------------------------------------

bool accept_catalogue(const uint8_t* text, size_t length, const uint8_t* signature, size_t signature_length,
                      ThemeCatalog* out) {
  uint8_t key[THEME_CATALOG_KEY_BYTES];
  theme_catalog_verification_key(key);
  // The signature is checked over the raw bytes first, so the parser never sees text that fails
  // it.
  if (!theme_catalog_signature_check(text, length, signature, signature_length, key)) return false;
  return theme_catalog_parse(reinterpret_cast<const char*>(text), length, out) == 1;
}

// The verified copy first, then the downloaded pair.
bool load_cached_catalogue(const std::string& themes, ThemeCatalog* out) {
  const std::string cache = themes + "/" THEME_CATALOG_CACHE_DIR "/";
  size_t length = 0;
  char* verified = theme_file_read_bounded((cache + THEME_CATALOG_VERIFIED_NAME).c_str(),
                                           THEME_CATALOG_MAX_BYTES + THEME_CATALOG_SIG_BYTES, &length);
  bool ok = false;
  // A file with the signature alone, or less, has no text and is refused. Otherwise the text
  // starts right after the signature bytes.
  if (verified && length > THEME_CATALOG_SIG_BYTES) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(verified);
    // The signature is checked again on each load, because the file may have changed on disk since
    // it was written.
    ok = accept_catalogue(bytes + THEME_CATALOG_SIG_BYTES, length - THEME_CATALOG_SIG_BYTES, bytes,
                          THEME_CATALOG_SIG_BYTES, out);
  }
  // The text is freed right after parsing, so a parsed catalogue must not hold pointers into it.
  // The catalogue is also copied with memcpy, which needs plain data.
  free(verified);
  if (ok) return true;
  size_t index_length = 0, sig_length = 0;
  char* index = theme_file_read_bounded((cache + THEME_CATALOG_INDEX_NAME).c_str(), THEME_CATALOG_MAX_BYTES, &index_length);
  char* sig = theme_file_read_bounded((cache + THEME_CATALOG_SIG_NAME).c_str(), THEME_CATALOG_SIG_BYTES, &sig_length);
  if (index && sig)
    ok = accept_catalogue(reinterpret_cast<const uint8_t*>(index), index_length, reinterpret_cast<const uint8_t*>(sig),
                          sig_length, out);
  free(index);
  free(sig);
  return ok;
}

// "verified.catalog": the signature, then the text; through a temporary file.
void write_verified(const std::string& themes, const Controller* c) {
  const std::string cache = themes + "/" THEME_CATALOG_CACHE_DIR;
  if (os_is_symlink(cache.c_str())) return;
  if (!exists_no_follow(cache) && os_mkdir_p(cache.c_str()) != 0) return;
  const std::string tmp = cache + "/" THEME_CATALOG_VERIFIED_TMP_NAME;
  const std::string target = cache + "/" THEME_CATALOG_VERIFIED_NAME;
  // create_file refuses an existing name, so a temporary file left by an interrupted run would
  // otherwise block each later write.
  os_unlink(tmp.c_str());
  FILE* f = create_file(tmp);
  if (!f) return;
  // The data is synced before the rename, so the target is not replaced by a file whose contents
  // have yet to reach the disk.
  bool ok = fwrite(c->signature, 1, c->signature_length, f) == c->signature_length &&
            fwrite(c->index, 1, c->index_length, f) == c->index_length && os_fflush_fsync(f) == 0;
  ok = fclose(f) == 0 && ok;
  // On failure only the temporary file goes and an earlier verified copy stays. Nothing is
  // reported, as the refresh itself does not depend on this file.
  if (!ok || os_rename(tmp.c_str(), target.c_str()) != 0) os_unlink(tmp.c_str());
}

// Fetches, parses and compares a new catalogue, all in `fresh` and the buffers. `live` is only
// read here, so a failed refresh leaves the shown catalogue as it was.
void worker_refresh(Controller* c) {
  free_buffers(c);
  memset(&c->fresh, 0, sizeof c->fresh);
  uint8_t key[THEME_CATALOG_KEY_BYTES];
  theme_catalog_verification_key(key);
  int r = theme_catalog_fetch(&c->index, &c->index_length, &c->signature, &c->signature_length, key);
  if (r == THEME_CATALOG_OK) {
    if (theme_catalog_parse(reinterpret_cast<const char*>(c->index), c->index_length, &c->fresh) != 1) {
      r = THEME_CATALOG_INVALID;
    } else if (!theme_catalog_generation_ok(&c->fresh, c->live_loaded ? &c->live : nullptr)) {
      r = THEME_CATALOG_OLDER;
    } else {
      std::string themes;
      const bool have_folder = themes_folder(&themes);
      const bool pruned = have_folder && theme_catalog_cache_prune(themes.c_str(), &c->fresh);
      if (have_folder && c->index && c->signature && c->signature_length == THEME_CATALOG_SIG_BYTES)
        write_verified(themes, c);
      // Missing previews are downloaded only if the cache could be pruned first; otherwise just
      // those already on disk are used.
      if (have_folder) previews_lookup(themes, &c->fresh, c->fresh_thumbnails, pruned);
    }
  }
  c->refresh_result = r;
  // Runs for a successful result as well, so the status always gets the text that belongs to the
  // result code.
  str_copy_bounded(c->message, sizeof c->message, theme_catalog_error_text(r));
}

void worker_install(Controller* c) {
  // The general failure text is set first, so each early return below reports it unless a more
  // exact message replaces it.
  str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_INSTALL_FAILED);
  std::string themes;
  if (!themes_folder(&themes)) return;
  char cleanup[kMessageSize] = {};
  if (!theme_staging_cleanup(themes.c_str(), cleanup, sizeof cleanup)) {
    if (cleanup[0]) str_copy_bounded(c->message, sizeof c->message, cleanup);
    return;
  }
  if (os_is_symlink(themes.c_str()) || os_mkdir_p(themes.c_str()) != 0) return;
  if (!theme_url_allowed(c->installing.zip)) return;
  const std::string staging = themes + "/" THEME_STAGING_CATALOG_DOWNLOAD;
  if (os_mkdir(staging.c_str()) != 0) {
    str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_NO_DOWNLOAD_STAGING);
    return;
  }
  const std::string zip = staging + "/theme.zip";
  // The catalogue's size is both the limit and the exact length required: for 5000 bytes, a
  // download of 4999 or 5001 fails.
  if (!download_to_file(c->installing.zip, zip, c->installing.size)) {
    str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_ZIP_SIZE);
  } else {
    c->install_ok = theme_pack_install(themes.c_str(), &c->installing, zip.c_str(), c->message, sizeof c->message);
    os_unlink(zip.c_str());
  }
  // Reached after a failed download as well as after an install, so the staging folder is removed
  // either way.
  theme_staging_remove(themes.c_str(), THEME_STAGING_CATALOG_DOWNLOAD);
}

const ThemeFontEntry* catalogue_font(const ThemeCatalog& catalog, const char* file) {
  for (int i = 0; i < catalog.font_count && i < (int)THEME_CATALOG_MAX_FONTS; ++i)
    if (strcmp(catalog.fonts[i].file, file) == 0) return &catalog.fonts[i];
  return nullptr;
}

// One suggested font into "fonts"; false stops the run (message set when it
// differs from the general one).
bool fetch_font(Controller* c, const std::string& fonts, const std::string& staging, const char* name) {
  // Reading `live` from the worker needs no lock: the main thread changes it only before a worker
  // starts or after it is joined.
  const ThemeFontEntry* font = catalogue_font(c->live, name);
  if (!font) return false;
  const std::string target = fonts + "/" + name;
  // A font that is already in place and matches counts as done, so a repeated run downloads only
  // what is missing.
  if (theme_font_file_verify(target.c_str(), font)) return true;
  // The file exists but failed the check above, so it is a different one under the same name. It
  // is kept, and the run stops.
  if (exists_no_follow(target)) {
    str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_FONT_DIFFERS);
    return false;
  }
  char base[256];
  if (theme_base(base, sizeof base) != 0) return false;
  const std::string url = std::string(base) + "fonts/" + name;
  if (url.size() >= kFontUrlMax || !theme_url_allowed(url.c_str())) return false;
  const std::string staged = staging + "/" + name;
  if (!download_to_file(url.c_str(), staged, font->size)) return false;
  // The staged file is checked before it takes its final name, and the rename refuses to replace a
  // file that appeared since the first check.
  if (!theme_font_file_verify(staged.c_str(), font) || os_rename_noreplace(staged.c_str(), target.c_str()) != 0) {
    os_unlink(staged.c_str());
    return false;
  }
  // Set as soon as one font is in place, so finish_worker rescans the themes even if a later font
  // fails.
  c->fonts_downloaded = 1;
  return true;
}

// Fetches the fonts suggested by the theme installed last. The first failure ends the run, but
// fonts already moved into place stay there.
void worker_fonts(Controller* c) {
  str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_FONTS_FAILED);
  std::string themes;
  if (!themes_folder(&themes)) return;
  char cleanup[kMessageSize] = {};
  if (!theme_staging_cleanup(themes.c_str(), cleanup, sizeof cleanup)) {
    if (cleanup[0]) str_copy_bounded(c->message, sizeof c->message, cleanup);
    return;
  }
  const std::string fonts = themes + "/" THEME_FONTS_DIR;
  if (os_is_symlink(themes.c_str()) || os_is_symlink(fonts.c_str()) || os_mkdir_p(fonts.c_str()) != 0) return;
  const std::string staging = fonts + "/" THEME_STAGING_FONT_DOWNLOAD;
  if (os_mkdir(staging.c_str()) != 0) {
    str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_NO_FONT_STAGING);
    return;
  }
  const int count = c->installing.suggested_font_count;
  bool all = true;
  for (int i = 0; i < count && i < (int)THEME_CATALOG_MAX_SUGGESTED && all; ++i)
    all = fetch_font(c, fonts, staging, c->installing.suggested_fonts[i]);
  // Reached with no suggested fonts as well, since the loop then leaves `all` true.
  if (all) str_copy_bounded(c->message, sizeof c->message, THEMES_MSG_FONTS_DONE);
  theme_staging_remove(fonts.c_str(), THEME_STAGING_FONT_DOWNLOAD);
}

// The cached previews of the catalogue loaded at start (a copy in `fresh`).
void worker_previews(Controller* c) {
  std::string themes;
  if (!themes_folder(&themes)) return;
  theme_catalog_cache_prune(themes.c_str(), &c->fresh);
  // The worker fills the copy, so the main thread can go on showing `live`. Passing false keeps
  // this start-up pass off the network.
  previews_lookup(themes, &c->fresh, c->fresh_thumbnails, false);
}

void themes_worker_main(Controller* c) {
  switch (c->request) {
    case THEMES_REQUEST_PREVIEWS:
      worker_previews(c);
      break;
    case THEMES_REQUEST_INSTALL:
      worker_install(c);
      break;
    case THEMES_REQUEST_FONTS:
      worker_fonts(c);
      break;
    default:
      worker_refresh(c);
      break;
  }
  // Must stay the last write: once the main thread sees it, it joins the thread and uses the
  // results.
  c->done.store(1, std::memory_order_release);
}

struct WorkerStart {
  Controller* controller;
  char name[16];
};

// Owns `arg` and deletes it once the name and controller are taken. If the thread never starts,
// start_worker deletes it instead.
void* worker_thread(void* arg) {
  WorkerStart* start = static_cast<WorkerStart*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  Controller* c = start->controller;
  delete start;
  themes_worker_main(c);
  return nullptr;
}

// A null `status` leaves the section's status and busy mark alone.
void start_worker(App* app, Controller* c, int32_t request, const char* status, const char* thread_name) {
  c->request = request;
  if (status) str_copy_bounded(app->state.themes_status, sizeof app->state.themes_status, status);
  // Relaxed order is enough, since pthread_create makes everything written before it visible to
  // the new thread.
  c->done.store(0, std::memory_order_relaxed);
  WorkerStart* start = new WorkerStart{c, {}};
  str_copy_bounded(start->name, sizeof start->name, thread_name);  // thread names hold 15 characters
  if (pthread_create(&c->thread, nullptr, worker_thread, start) != 0) {
    delete start;
    return;
  }
  c->thread_exists = true;
  // Marked busy only once the thread exists, because the mark is cleared by finish_worker, which
  // needs a worker to finish.
  if (status) app->state.themes_busy = 1;
}

// Blocks until the worker returns. The tick calls it after `done` is set, so the wait is short
// there; themes_worker_stop may wait for a running download.
void join_worker(Controller* c) {
  if (!c->thread_exists) return;
  pthread_join(c->thread, nullptr);
  c->thread_exists = false;
}

// ---- Main-thread helpers ---------------------------------------------------------------

void log_rejected(const char* folder, const char* reason) { skerro_log("Theme hidden %s: %s", folder, reason); }

// Builds the offer for the suggested fonts that are missing or do not match. An empty label means
// there is nothing to offer, and perform_action then ignores the font command.
void fonts_label(App* app, const Controller* c) {
  char* label = app->state.theme_fonts_label;
  label[0] = '\0';
  std::string themes;
  if (!themes_folder(&themes)) return;
  int count = 0;
  uint64_t total = 0;
  for (int i = 0; i < c->installing.suggested_font_count && i < (int)THEME_CATALOG_MAX_SUGGESTED; ++i) {
    const ThemeFontEntry* font = catalogue_font(c->live, c->installing.suggested_fonts[i]);
    if (!font) continue;
    const std::string path = themes + "/" THEME_FONTS_DIR "/" + font->file;
    if (theme_font_file_verify(path.c_str(), font)) continue;
    ++count;
    // Two missing fonts of 1,500,000 and 2,000,000 bytes give a count of 2 and a size of 3.5 for
    // the label.
    total += font->size;
  }
  if (count > 0)
    snprintf(label, sizeof app->state.theme_fonts_label, THEMES_FONTS_LABEL_FORMAT, count,
             static_cast<double>(total) / 1000000.0);
}

// Takes the worker's previews of `fresh` for the live catalogue's cards.
void take_previews(Controller* c) {
  // Runs over the whole array and not just the live entries, so pixels left from a longer
  // catalogue are released.
  for (int i = 0; i < (int)THEME_CATALOG_MAX_THEMES; ++i) {
    const bool shown = i < c->live.theme_count && c->fresh.themes[i].thumbnail_path[0] != '\0';
    c->live_thumbnails[i] = shown ? std::move(c->fresh_thumbnails[i]) : Thumbnail{};
    // The move takes the pixels but leaves the old width and height behind, so the slot is reset
    // as a whole.
    c->fresh_thumbnails[i] = Thumbnail{};
    if (i < c->live.theme_count)
      memcpy(c->live.themes[i].thumbnail_path, c->fresh.themes[i].thumbnail_path, sizeof c->live.themes[i].thumbnail_path);
  }
  c->thumbnails_uploaded = false;
}

// The previews are decoded on a worker: a catalogue loaded at start shows its
// cards without thumbnails until the worker has them.
void use_live(App* app, Controller* c) {
  c->live_loaded = true;
  // Passes on the font list of the new catalogue, so it has to run whenever `live` is replaced.
  theme_set_font_manifest(c->live.fonts, c->live.font_count);
  // An empty catalogue is shown as none. The pointer stays valid over later refreshes because they
  // overwrite `live` in place.
  app->state.theme_catalog = catalogue_entries(c->live) ? &c->live : nullptr;
}

// Textures of the live thumbnails on the render context, under the names the
// gallery draws; they are small, so they stay until the textures are cleared.
void upload_thumbnails(Controller* c) {
  if (!g_render || c->thumbnails_uploaded) return;
  SDL_Renderer* renderer = render_ctx_renderer(g_render);
  RenderAssets* assets = render_assets(g_render);
  if (!renderer || !assets) return;
  // Set before the loop, so a texture that cannot be created is not tried again on each tick.
  c->thumbnails_uploaded = true;
  // Sized like the name in an image handle, so that both hold names of the same length.
  char name[sizeof ImageHandle{}.name];
  for (int i = 0; i < c->live.theme_count && i < (int)THEME_CATALOG_MAX_THEMES; ++i) {
    const Thumbnail& t = c->live_thumbnails[i];
    if (t.width < 1 || t.height < 1) continue;
    ui_themes_thumbnail_name(c->live.themes[i].thumbnail_path, name, sizeof name);
    // A reference to the table's own slot, so the texture created below is stored there directly.
    SDL_Texture*& slot = assets->images[name];
    if (slot) continue;
    slot = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGBA32, SDL_TEXTUREACCESS_STATIC, t.width, t.height);
    if (!slot) continue;
    // The row length is in bytes, four to a pixel: a thumbnail 200 wide has rows of 800.
    SDL_UpdateTexture(slot, nullptr, t.rgba.data(), t.width * 4);
    SDL_SetTextureBlendMode(slot, SDL_BLENDMODE_BLEND);
    SDL_SetTextureScaleMode(slot, SDL_ScaleModeLinear);
  }
}

void first_tick(App* app, Controller* c) {
  // Set before anything can fail, so the start-up work is tried only once.
  c->loaded_once = true;
  std::string themes;
  if (themes_folder(&themes)) {
    char message[kMessageSize] = {};
    // Clears leftovers before any worker can use the staging folders; a message from it becomes
    // the section's first status.
    theme_staging_cleanup(themes.c_str(), message, sizeof message);
    str_copy_bounded(app->state.themes_status, sizeof app->state.themes_status, message);
    // Loaded into `fresh` first, so that after the copy to `live` the preview worker already has
    // its own catalogue to fill in.
    ThemeCatalog* loaded = &c->fresh;
    memset(loaded, 0, sizeof *loaded);
    if (load_cached_catalogue(themes, loaded)) {
      memcpy(&c->live, loaded, sizeof c->live);
      use_live(app, c);
      // The null status keeps this background check from marking the section busy.
      if (catalogue_entries(c->live)) start_worker(app, c, THEMES_REQUEST_PREVIEWS, nullptr, "Ombrix previews");
    }
  }
  themes_reload_installed(app, 1);
}

void finish_worker(App* app, Controller* c) {
  join_worker(c);
  // The preview check was started without a status, so it returns before the busy mark and status
  // are touched.
  if (c->request == THEMES_REQUEST_PREVIEWS) {
    take_previews(c);
    return;
  }
  app->state.themes_busy = 0;
  str_copy_bounded(app->state.themes_status, sizeof app->state.themes_status, c->message);
  if (c->request == THEMES_REQUEST_REFRESH && c->refresh_result == THEME_CATALOG_OK) {
    // The order matters: take_previews reads the new theme count from `live`, so the catalogue has
    // to be copied first.
    memcpy(&c->live, &c->fresh, sizeof c->live);
    take_previews(c);
    use_live(app, c);
    themes_reload_installed(app, 1);
  } else if (c->request == THEMES_REQUEST_INSTALL && c->install_ok) {
    themes_reload_installed(app, 0);
    fonts_label(app, c);
  } else if (c->request == THEMES_REQUEST_FONTS) {
    // Checked apart from the final message, because a run that failed halfway may still have added
    // fonts.
    if (c->fonts_downloaded) themes_reload_installed(app, 1);
    fonts_label(app, c);
  }
  // The workers only ever set these two flags, so without the reset a later failed run would look
  // like a success.
  c->install_ok = 0;
  c->fonts_downloaded = 0;
}

void open_url(const char* url) {
  if (url && url[0]) g_open_url(url);
}

void open_local(const std::string& path) {
  char url[PLATFORM_URL_MAX + 1];
  if (platform_location_url(path.c_str(), url, sizeof url) > 0) open_url(url);
}

bool in_range(int32_t code, int32_t first, int32_t last) { return code >= first && code <= last; }

void uninstall_confirm(App* app, int32_t index) {
  AppState* s = &app->state;
  // The index may point to another theme if the list changed after the question was asked, so the
  // record's id must match the pending one.
  const ThemeRecord* record = theme_installed_at(index);
  if (!record || !s->theme_uninstall_pending[0] ||
      strncmp(record->id, s->theme_uninstall_pending, sizeof s->theme_uninstall_pending) != 0)
    return;
  // The id is copied first because the next step clears the field it comes from.
  char id[sizeof s->theme_uninstall_pending];
  str_copy_bounded(id, sizeof id, s->theme_uninstall_pending);
  s->theme_uninstall_pending[0] = '\0';
  std::string themes;
  if (!themes_folder(&themes)) return;
  if (!theme_uninstall(themes.c_str(), id, s->themes_status, sizeof s->themes_status)) return;
  // The theme in use has just been removed, so the setting goes back to the built-in dark one.
  if (strncmp(s->theme_name, id, sizeof s->theme_name) == 0) str_copy_bounded(s->theme_name, sizeof s->theme_name, "dark");
  themes_reload_installed(app, 0);
}

// Runs only while no worker exists, so it may start one and overwrite `installing`. Commands for
// list entries are a base code plus the index: the install base plus 3 means the fourth theme.
void perform_action(App* app, Controller* c, int32_t code) {
  AppState* s = &app->state;
  if (code == THEMES_ACTION_REFRESH) {
    start_worker(app, c, THEMES_REQUEST_REFRESH, THEMES_MSG_CHECKING, "Ombrix themes");
  } else if (code == THEMES_ACTION_OPEN_FOLDER) {
    std::string themes;
    if (themes_folder(&themes) && !os_is_symlink(themes.c_str()) && os_mkdir_p(themes.c_str()) == 0)
      open_local(themes);
  } else if (code == THEMES_ACTION_OPEN_LICENCES) {
    std::string themes;
    const std::string licences = themes_folder(&themes) ? themes + "/" THEME_FONTS_DIR "/licences" : std::string();
    // Uses the local licences folder if there is one, and otherwise opens the online copy.
    if (!licences.empty() && exists_no_follow(licences)) {
      open_local(licences);
    } else {
      char base[256];
      if (theme_base(base, sizeof base) == 0) open_url((std::string(base) + "fonts/licences/").c_str());
    }
  } else if (in_range(code, THEMES_ACTION_FONT_SOURCE, THEME_COMMAND_INSTALL - 1)) {
    const ThemeFontCredit* credit = theme_font_credit_at(code - THEMES_ACTION_FONT_SOURCE);
    if (credit && credit->source) open_url(credit->source);
  } else if (in_range(code, THEME_COMMAND_INSTALL, THEME_COMMAND_INSTALL + (int32_t)THEME_CATALOG_MAX_THEMES - 1)) {
    const int32_t index = code - THEME_COMMAND_INSTALL;
    // The code range allows for the largest catalogue, so the index is checked against the one
    // loaded now.
    if (!s->theme_catalog || index >= c->live.theme_count) return;
    memcpy(&c->installing, &c->live.themes[index], sizeof c->installing);
    start_worker(app, c, THEMES_REQUEST_INSTALL, THEMES_MSG_INSTALLING, "Ombrix theme install");
  } else if (in_range(code, THEME_COMMAND_UNINSTALL, THEME_COMMAND_UNINSTALL + (int32_t)THEME_INSTALLED_MAX - 1)) {
    const ThemeRecord* record = theme_installed_at(code - THEME_COMMAND_UNINSTALL);
    // Only remembers which theme was meant; nothing is deleted until the confirm command arrives.
    if (record) str_copy_bounded(s->theme_uninstall_pending, sizeof s->theme_uninstall_pending, record->id);
  } else if (in_range(code, THEME_COMMAND_CONFIRM_UNINSTALL, THEME_COMMAND_CONFIRM_UNINSTALL + (int32_t)THEME_INSTALLED_MAX - 1)) {
    uninstall_confirm(app, code - THEME_COMMAND_CONFIRM_UNINSTALL);
  } else if (in_range(code, THEME_COMMAND_CANCEL_UNINSTALL, THEME_COMMAND_CANCEL_UNINSTALL + (int32_t)THEME_INSTALLED_MAX - 1)) {
    s->theme_uninstall_pending[0] = '\0';
  } else if (code == THEME_COMMAND_FONTS) {
    if (s->theme_fonts_label[0])
      start_worker(app, c, THEMES_REQUEST_FONTS, THEMES_MSG_FONTS_RUNNING, "Ombrix suggested fonts");
  }
}

}  // namespace

// Rescans the installed themes, always or only when the folder changed, then resets what depended
// on the old list.
void themes_reload_installed(App* app, int always) {
  if (!app) return;
  std::string themes;
  if (!themes_folder(&themes)) return;
  theme_set_reject_callback(log_rejected);
  if (always) {
    theme_scan_installed(themes.c_str());
  } else if (!theme_rescan_if_changed(themes.c_str())) {
    return;
  }
  // The old focus index could point past the end of the new list or at another theme.
  app->state.theme_focus = 0;
  app->state.theme_changed = 1;
  if (!g_render) return;
  render_ctx_clear_textures(g_render);
  // The thumbnails were among the cleared textures, so the next upload_thumbnails has to make them
  // again.
  if (g_controller) g_controller->thumbnails_uploaded = false;
  std::vector<FontFace> faces(kFallbackFontsMax);
  int n = font_fallback_list(faces.data(), kFallbackFontsMax);
  if (n < 0) n = 0;
  std::vector<FontSpec> specs;
  for (int i = 0; i < n; ++i) {
    const FontFace& f = faces[static_cast<size_t>(i)];
    specs.push_back(FontSpec{f.path, static_cast<uint32_t>(f.face_index), static_cast<uint32_t>(f.weight)});
  }
  // The fallback fonts are set again after each reload; an error from the list counts as no fonts.
  render_ctx_set_fallback_fonts(g_render, specs.data(), n);
}

// Returns nonzero when a palette was loaded. If the chosen theme fails to load, the setting itself
// changes to dark, so later calls do not try the lost theme again.
int theme_apply_or_dark(App* app, ThemeRecord* theme) {
  if (!app || !theme) return 0;
  AppState* s = &app->state;
  const int known = theme_load_palette(s->theme_name, theme);
  if (known) return known;
  str_copy_bounded(s->theme_name, sizeof s->theme_name, "dark");
  return theme_load_palette("dark", theme);
}

namespace {

// What the keyboard sees of the section, as the last tick left it.
KeyboardThemeView g_keyboard_view{};
void keyboard_view(KeyboardThemeView* view) { *view = g_keyboard_view; }

void keyboard_view_update(const AppState* s) {
  g_keyboard_view.catalogue = s->theme_catalog;
  // True only when the theme waiting for confirmation is also the one in use.
  g_keyboard_view.uninstall_pending =
      s->theme_uninstall_pending[0] != '\0' &&
      strncmp(s->theme_uninstall_pending, s->theme_name, sizeof s->theme_uninstall_pending) == 0;
  g_keyboard_view.fonts_offered = s->theme_fonts_label[0] != '\0';
}

}  // namespace

// Main-thread entry point. It takes the results of a finished worker before it looks at the
// command, so a new action can start in the same tick.
void themes_controller_tick(App* app) {
  Controller* c = controller();
  if (!app || !c) return;
  AppState* s = &app->state;
  if (!c->loaded_once) first_tick(app, c);
  // The keyboard reaches the section's catalogue entries through this view.
  keyboard_view_update(s);
  keyboard_set_theme_view(keyboard_view);

  if (s->dest_pane == DEST_SETTINGS && s->settings_section == kThemesSection) {
    if (!c->in_section) {
      c->in_section = true;
      themes_reload_installed(app, 0);
      // The refresh goes through the normal command field, so it waits while the preview check
      // runs. With another worker busy none is queued.
      if (!c->thread_exists || c->request == THEMES_REQUEST_PREVIEWS) s->theme_command = THEMES_ACTION_REFRESH;
    }
  } else {
    c->in_section = false;
  }

  // Joined only once `done` is set, so a running download never holds up the tick.
  if (c->thread_exists && c->done.load(std::memory_order_acquire)) finish_worker(app, c);

  // An action waits for the start's preview check (it is short) rather than
  // being dropped.
  const bool previews_running = c->thread_exists && c->request == THEMES_REQUEST_PREVIEWS;
  const int32_t code = previews_running ? 0 : s->theme_command;
  // With any other kind of worker running, the command is cleared here and not carried out.
  if (!previews_running) s->theme_command = 0;
  if (code != 0 && !c->thread_exists) perform_action(app, c, code);
  // Comes after finish_worker, so previews that arrived in this tick get their textures at once.
  upload_thumbnails(c);
  // Updated a second time because a finished worker or an action may have changed the catalogue,
  // the pending uninstall or the fonts label.
  keyboard_view_update(s);
}

void themes_worker_stop() {
  if (!g_controller) return;
  // The worker must be joined first, since a running refresh still writes to the buffers freed
  // next.
  join_worker(g_controller);
  free_buffers(g_controller);
}

void themes_controller_set_render_context(RenderContext* ctx) {
  g_render = ctx;
  // Textures belong to the context that made them, so a new one needs its own.
  if (g_controller) g_controller->thumbnails_uploaded = false;
}

#ifdef OMBRIX_FAILPOINTS
void themes_controller_test_set_url_opener(ThemesUrlOpenFn fn) { g_open_url = fn ? fn : sdl_open_url; }

void themes_controller_test_reset() {
  keyboard_set_theme_view(nullptr);
  g_keyboard_view = KeyboardThemeView{};
  if (!g_controller) return;
  // Joins the worker before the controller it uses is deleted.
  themes_worker_stop();
  delete g_controller;
  g_controller = nullptr;
}

int themes_controller_test_worker_exists() { return g_controller && g_controller->thread_exists ? 1 : 0; }

int themes_controller_test_thumbnail(int index, int* width, int* height) {
  if (!g_controller || index < 0 || index >= (int)THEME_CATALOG_MAX_THEMES) return 0;
  const Thumbnail& t = g_controller->live_thumbnails[index];
  if (width) *width = t.width;
  if (height) *height = t.height;
  // Succeeds only if the pixels match the size at four bytes each: 100 by 50 needs 20,000 bytes.
  return t.width > 0 && t.rgba.size() == (size_t)t.width * (size_t)t.height * 4 ? 1 : 0;
}
#endif
