// libFuzzer target: the theme readers of outside bytes. The first byte picks
// the reader: "theme.txt", the catalogue, "Suggested-fonts.txt", a theme pack
// installed against an entry that matches its bytes, a themes bundle, or an
// image decoded under the decoder's budget. Traps when a reader answers
// outside its contract: a parsed record or catalogue that breaks the rules it
// checked, a failed parse that leaves anything behind, an install that leaves
// its staging folder, or a decode of a size beyond the limits.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "core/crypto.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"
#include "updates/theme_assets.h"
#include "updates/theme_catalog.h"
#include "updates/theme_pack.h"
#include "updates/theme_text.h"

namespace {

using fuzz_scratch::check;

bool terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

// True when every byte of the record is zero. memcmp, not a byte loop: the
// loop's instrumented compares cost more than the parse of a catalogue.
template <typename T>
bool all_zero(const T& record) {
  static const std::unique_ptr<uint8_t[]> zero(new uint8_t[sizeof(T)]());
  return memcmp(&record, zero.get(), sizeof record) == 0;
}

void theme_text(const uint8_t* bytes, size_t size) {
  ThemeRecord r;
  if (!theme_txt_parse(reinterpret_cast<const char*>(bytes), size, &r)) {
    check(all_zero(r));
    return;
  }
  check(r.id[0] != '\0' && r.label[0] != '\0' && !theme_id_reserved(nullptr));
  check(r.style.font_family == r.font_family && r.style.display_font == r.display_font);
  for (int i = 0; i < THEME_TEXTURES; i++)
    check(r.style.textures[i] == nullptr || (r.style.textures[i] == r.texture_names[i] &&
                                             theme_image_name_ok(r.texture_names[i])));
  check(r.style.reading_panel_alpha >= 0 && r.style.reading_panel_alpha <= 255);
  for (int32_t fit : r.style.fit) check(fit >= THEME_FIT_TILE && fit <= THEME_FIT_COVER);
}

void catalog(const uint8_t* bytes, size_t size) {
  // Kept between inputs (a catalog is large); the parser clears it first.
  static const std::unique_ptr<ThemeCatalog> c(new ThemeCatalog);
  memset(c.get(), 0x5A, sizeof *c);
  if (!theme_catalog_parse(reinterpret_cast<const char*>(bytes), size, c.get())) {
    check(all_zero(*c));
    return;
  }
  check(c->generation != 0 && c->theme_count >= 0 && c->theme_count <= (int)THEME_CATALOG_MAX_THEMES);
  check(c->font_count >= 0 && c->font_count <= (int)THEME_CATALOG_MAX_FONTS);
  for (int i = 0; i < c->theme_count; i++) {
    const ThemeCatalogEntry& t = c->themes[i];
    check(strcmp(t.id, t.name) == 0 && theme_url_allowed(t.zip) && theme_url_allowed(t.thumbnail));
    check(t.size >= 1 && t.size <= THEME_PACK_MAX_BYTES && strlen(t.sha256) == 64);
    check(t.suggested_font_count >= 0 && t.suggested_font_count <= (int)THEME_CATALOG_MAX_SUGGESTED);
  }
  for (int i = 0; i < c->font_count; i++)
    check(terminated(c->fonts[i].file, sizeof c->fonts[i].file) && theme_font_name_ok(c->fonts[i].file));
}

void suggested_fonts(const uint8_t* bytes, size_t size) {
  char names[THEME_SUGGESTED_FONTS_FOLDER_MAX][THEME_FONT_NAME_SIZE];
  int n = suggested_fonts_parse(reinterpret_cast<const char*>(bytes), size, names, THEME_SUGGESTED_FONTS_FOLDER_MAX);
  check(n >= -1 && n <= (int)THEME_SUGGESTED_FONTS_FOLDER_MAX);
  for (int i = 0; i < n; i++) check(theme_font_name_ok(names[i]));
}

void pack(const uint8_t* bytes, size_t size) {
  const std::string archive = fuzz_scratch::path("pack.zip");
  const std::string themes = fuzz_scratch::folder() + "/Themes";
  if (size == 0 || !fuzz_scratch::write(archive, bytes, size)) return;
  ThemeCatalogEntry entry;
  memset(&entry, 0, sizeof entry);
  strcpy(entry.id, "fuzz");
  strcpy(entry.name, "fuzz");
  uint8_t digest[32];
  sha256(bytes, size, digest);
  hex_encode_lower(digest, sizeof digest, entry.sha256);
  entry.size = size;
  char message[256];
  int ok = theme_pack_install(themes.c_str(), &entry, archive.c_str(), message, sizeof message);
  struct stat st;
  check(lstat((themes + "/.install-fuzz").c_str(), &st) != 0);
  if (ok) {
    check(strcmp(message, THEME_MSG_INSTALLED) == 0);
    ThemeRecord r;
    check(theme_folder_validate_quiet((themes + "/fuzz").c_str(), "fuzz", &r) == 1);
  }
  std::error_code ignored;
  std::filesystem::remove_all(themes + "/fuzz", ignored);
}

void bundle(const uint8_t* bytes, size_t size) {
  const std::string path = fuzz_scratch::path("bundle.zip");
  if (!fuzz_scratch::write(path, bytes, size)) return;
  static ThemePackEntry entries[THEME_BUNDLE_MAX_FILES];
  int count = -1;
  int ok = theme_bundle_list(path.c_str(), entries, &count);
  check(ok ? count >= 1 && count <= (int)THEME_BUNDLE_MAX_FILES : count == 0);
  for (int i = 0; ok && i < count; i++) check(strlen(entries[i].sha256) == 64 && entries[i].size >= 1);
}

void image(const uint8_t* bytes, size_t size) {
  int w = 0, h = 0;
  uint8_t* pixels = theme_image_decode(bytes, size, &w, &h);
  if (pixels) {
    check(w >= 1 && h >= 1 && w <= (int)THEME_IMAGE_MAX_SIDE && h <= (int)THEME_IMAGE_MAX_SIDE);
    check((uint64_t)w * (uint64_t)h <= THEME_IMAGE_MAX_PIXELS);
    volatile uint8_t last = pixels[(size_t)w * (size_t)h * 4 - 1];
    (void)last;
  } else {
    check(w == 0 && h == 0);
  }
  theme_image_free(pixels);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case kCases[] = {theme_text, catalog, suggested_fonts, pack, bundle, image};
  return fuzz_scratch::dispatch(kCases, data, size);
}
