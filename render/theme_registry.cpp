/*
 * Keeps the process-wide list of themes, built-in ones first and installed ones after them, and
 * registers the font families shipped beside the installed themes. A rescan hashes the themes
 * folder and, when the hash differs from the last one, empties the list and fills it again from
 * disk. Listing calls read that list by index, while loading a palette copies a style out by id,
 * ready to be scaled in place. The font manifest and the reject callback are consulted during a
 * scan, so both must be set before it. All of this state sits in one registry whose accessor
 * checks for the GUI thread.
 */
#include "render/theme_registry.h"

#include <ft2build.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include FT_FREETYPE_H

#include "core/crypto.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/result.h"
#include "render/gui_thread.h"
#include "render/ui_fonts.h"
#include "updates/theme_assets.h"
#include "updates/theme_pack.h"

namespace {

constexpr size_t kJoinedPathMax = 2048;
constexpr size_t kRelativeNameMax = 512;
constexpr size_t kFontPathMax = 1024;
constexpr size_t kFamilyNameMax = 64;
constexpr uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;
// The metrics a zoom leaves alone (m29..m31) and the two kept at least 2 (m26, m27).
constexpr int kUnscaledFirst = THEME_METRIC_FONT_ID_BODY, kUnscaledLast = THEME_METRIC_FONT_ID_STRONG;
constexpr int kAtLeastTwo[] = {THEME_METRIC_ACCENT_BAR_WIDTH, THEME_METRIC_NODE_BAR_WIDTH};

const char* const kCreditSource = "https://fonts.example.invalid/";
const char* const kCreditNotice =
    "Local notice claims OFL; full licence text absent. Check source terms before downloading.";
// The table and its constant must change together: extra rows do not compile, and too few leave
// entries with null strings.
const ThemeFontCredit kCredits[THEME_FONT_CREDITS] = {
    {"Anton", kCreditSource, kCreditNotice},
    {"Architects Daughter", kCreditSource, kCreditNotice},
    {"Bitter Thin", kCreditSource, kCreditNotice},
    {"Cinzel", kCreditSource, kCreditNotice},
    {"Cormorant Garamond Light", kCreditSource, kCreditNotice},
    {"Creepster", kCreditSource, kCreditNotice},
    {"Graduate", kCreditSource, kCreditNotice},
    {"Kaushan Script", kCreditSource, kCreditNotice},
    {"Metamorphous", kCreditSource, kCreditNotice},
    {"Michroma", kCreditSource, kCreditNotice},
    {"Oswald", kCreditSource, kCreditNotice},
    {"Staatliches", kCreditSource, kCreditNotice},
};

// The registry's own copy of one permitted font file. The digest is 64 hex digits and a
// terminator, and must be lower case because it is compared with lower-case output.
struct ManifestEntry {
  char file[128];
  char sha256[65];
  uint64_t size;
};

struct Registry {
  bool builtins_ready = false;
  ThemeRecord builtins[THEME_BUILTIN_COUNT];
  // Only the first installed_count slots are valid; later ones may hold leftovers of an earlier
  // scan or a rejected folder.
  ThemeRecord installed[THEME_INSTALLED_MAX];
  int installed_count = 0;
  // Raised by every scan, so two equal values mean that the installed list was not rebuilt in
  // between.
  uint64_t generation = 0;
  // True while tree_hash describes the current list. A direct scan clears it, which makes the next
  // rescan check scan again.
  bool scanned = false;
  uint64_t tree_hash = 0;
  ThemeRejectFn reject = nullptr;
  ManifestEntry manifest[THEME_FONT_MANIFEST_MAX];
  int manifest_count = 0;
};

Registry& reg() {
  gui_thread_check();
  static Registry* r = new Registry();  // process-wide, never freed
  return *r;
}

// Parses the built-in texts once, on first use; code that reads the built-in records must call
// this first.
void builtins_ensure() {
  Registry& r = reg();
  if (r.builtins_ready) return;
  r.builtins_ready = true;
  for (int i = 0; i < THEME_BUILTIN_COUNT; ++i) {
    const char* text = theme_builtin_text(i);
    theme_txt_parse(text, strlen(text), &r.builtins[i]);
  }
}

// Maps a listing index to a record: built-ins come first, so index THEME_BUILTIN_COUNT is the
// first installed theme. An index out of range yields the first built-in, never null.
const ThemeRecord* record_at(int index) {
  builtins_ensure();
  Registry& r = reg();
  if (index >= THEME_BUILTIN_COUNT && index - THEME_BUILTIN_COUNT < r.installed_count)
    return &r.installed[index - THEME_BUILTIN_COUNT];
  if (index >= 0 && index < THEME_BUILTIN_COUNT) return &r.builtins[index];
  return &r.builtins[0];
}

void reject(const char* folder, const char* reason) {
  if (reg().reject)
    reg().reject(folder, reason);
  else
    fprintf(stderr, "Ombrix themes: hidden %s: %s\n", folder, reason);
}

// ---- Scanning steps --------------------------------------------------------------

void scan_theme_folders(const char* themes, const std::vector<std::string>& names) {
  Registry& r = reg();
  char path[kJoinedPathMax];
  for (const std::string& name : names) {
    // The fonts folder sits among the themes but is handled by scan_theme_fonts.
    if (name[0] == '.' || name == THEME_FONTS_DIR) continue;
    if (path_join(path, sizeof path, themes, name.c_str()) != 0) continue;
    bool is_dir = false;
    if (!os_stat_exists(path, &is_dir) || !is_dir) continue;
    // Tested before the slot address is taken, which keeps it inside the array. Each further
    // folder is reported, not silently dropped.
    if (r.installed_count >= THEME_INSTALLED_MAX) {
      reject(path, THEME_REASON_LIMIT);
      continue;
    }
    const char* reason = nullptr;
    // Validation fills the next free slot directly. The count rises only on success, so a rejected
    // folder's slot is reused by the next one.
    ThemeRecord* rec = &r.installed[r.installed_count];
    if (theme_folder_validate(path, name.c_str(), rec, &reason))
      ++r.installed_count;
    else
      reject(path, reason ? reason : "invalid theme");
  }
}

bool font_extension_ok(const std::string& name) {
  const size_t dot = name.rfind('.');
  // The dot and extension must be exactly four characters: "A.TTF" passes, "a.ttfx" does not.
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  std::string ext = name.substr(dot);
  // The cast matters because tolower is undefined for negative values, which bytes above 127 can
  // be where char is signed.
  for (char& c : ext) c = (char)tolower((unsigned char)c);
  return ext == ".ttf" || ext == ".otf";
}

const ManifestEntry* manifest_find(const std::string& name) {
  Registry& r = reg();
  for (int i = 0; i < r.manifest_count; ++i)
    if (name == r.manifest[i].file) return &r.manifest[i];
  return nullptr;
}

bool digest_matches(const char* path, const ManifestEntry& entry) {
  uint8_t digest[32];
  uint64_t size = 0;
  if (sha256_file(path, digest, &size) != RESULT_SUCCESS || size != entry.size) return false;
  char hex[65];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands at index 64.
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  return strcmp(hex, entry.sha256) == 0;
}

// Opens face 0 from the bytes with a library of its own and registers its family.
void register_font_family(const char* path, const char* bytes, size_t length) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, (const FT_Byte*)bytes, (FT_Long)length, 0, &face) == 0) {
    // A path or family name too long for its field skips the font, since a cut one would name
    // something else.
    if (face->family_name && strlen(face->family_name) < kFamilyNameMax && strlen(path) < kFontPathMax) {
      FontFace ff{};
      snprintf(ff.path, sizeof ff.path, "%s", path);
      snprintf(ff.family, sizeof ff.family, "%s", face->family_name);
      font_family_register(&ff);
    }
    // The face reads from the caller's bytes without copying them, so the buffer must outlive this
    // call.
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

void scan_theme_fonts(const char* themes) {
  char fonts[kJoinedPathMax];
  if (path_join(fonts, sizeof fonts, themes, THEME_FONTS_DIR) != 0 || !theme_path_link_free(fonts)) return;
  std::vector<std::string> names;
  if (!theme_folder_names(fonts, &names)) return;
  char path[kJoinedPathMax];
  for (const std::string& name : names) {
    if (name[0] == '.' || !font_extension_ok(name)) continue;
    if (path_join(path, sizeof path, fonts, name.c_str()) != 0 || os_is_symlink(path)) continue;
    const ManifestEntry* entry = manifest_find(name);
    // A font needs a manifest entry with matching size and digest, so with an empty manifest no
    // family is registered.
    if (!entry || !digest_matches(path, *entry) || !theme_font_check(path)) continue;
    size_t length = 0;
    char* bytes = theme_file_read_bounded(path, THEME_FILE_MAX_BYTES, &length);
    if (!bytes) continue;
    register_font_family(path, bytes, length);
    free(bytes);
  }
}

// ---- Tree hash -------------------------------------------------------------------

void fnv_bytes(uint64_t* h, const void* data, size_t n) {
  const uint8_t* p = (const uint8_t*)data;
  // FNV-1a order: XOR the byte in first, then multiply, wrapping at 64 bits.
  for (size_t i = 0; i < n; ++i) {
    *h ^= p[i];
    *h *= kFnvPrime;
  }
}

// Feeds the low bytes first whatever the host's byte order; 1 in four bytes goes in as 1, 0, 0, 0.
// At most 8 bytes fit.
void fnv_le(uint64_t* h, uint64_t v, int bytes) {
  uint8_t b[8];
  for (int i = 0; i < bytes; ++i) b[i] = (uint8_t)(v >> (8 * i));
  fnv_bytes(h, b, (size_t)bytes);
}

// The sum of the entry hashes of one folder; sub-folders' entries too when
// `descend`.
uint64_t folder_hash(const char* folder, const char* relative_prefix, bool descend) {
  if (!theme_path_link_free(folder)) return 0;
  std::vector<std::string> names;
  if (!theme_folder_names(folder, &names)) return 0;
  // Adding the entry hashes makes the result independent of the order in which names are listed.
  uint64_t sum = 0;
  char path[kJoinedPathMax];
  for (const std::string& name : names) {
    if (name[0] == '.') continue;
    if (path_join(path, sizeof path, folder, name.c_str()) != 0) continue;
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISLNK(st.st_mode)) continue;
    std::string relative = relative_prefix ? std::string(relative_prefix) + "/" + name : name;
    if (relative.size() >= kRelativeNameMax) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    uint64_t h = kFnvStart;
    // An entry counts by relative name, kind, size and modification time in whole seconds; file
    // contents are not read.
    fnv_bytes(&h, relative.data(), relative.size());
    fnv_le(&h, is_dir ? 1 : 0, 4);
    fnv_le(&h, (uint64_t)st.st_size, 8);
    fnv_le(&h, (uint64_t)(int64_t)st.st_mtime, 8);
    sum += h;
    // Goes down one level only. The folder name becomes the prefix, so equal file names in two
    // themes hash differently.
    if (descend && is_dir) sum += folder_hash(path, name.c_str(), false);
  }
  return sum;
}

}  // namespace

// ---- Listing -----------------------------------------------------------------------

int theme_count() { return reg().installed_count + THEME_BUILTIN_COUNT; }
const char* theme_id_at(int index) { return record_at(index)->id; }
const char* theme_label_at(int index) { return record_at(index)->label; }
const char* theme_blurb_at(int index) { return record_at(index)->blurb; }
int theme_installed_count() { return reg().installed_count; }

// Here the index counts installed themes alone, from 0. The pointer leads into a slot that the
// next scan may overwrite.
const ThemeRecord* theme_installed_at(int index) {
  return (index >= 0 && index < reg().installed_count) ? &reg().installed[index] : nullptr;
}

// ---- Appearance ----------------------------------------------------------------------

int theme_load_palette(const char* id, ThemeRecord* out) {
  if (!out) return 0;
  builtins_ensure();
  Registry& r = reg();
  // The first built-in style is written before any lookup, so the caller has a usable style even
  // when the id is unknown and 0 is returned. Only the style of *out is touched.
  out->style = r.builtins[0].style;
  if (!id) return 1;
  // Installed themes are searched first, so one that shares a built-in's id wins.
  for (int i = 0; i < r.installed_count; ++i) {
    if (strcmp(r.installed[i].id, id) == 0) {
      out->style = r.installed[i].style;
      return 1;
    }
  }
  if (!*id || strcmp(id, "nocturne") == 0) return 1;
  for (int i = 0; i < THEME_BUILTIN_COUNT; ++i) {
    if (strcmp(r.builtins[i].id, id) == 0) {
      out->style = r.builtins[i].style;
      return 1;
    }
  }
  return 0;
}

void theme_scale_metrics(ThemeRecord* record, float zoom) {
  // Written as !(zoom > 0) so that NaN is turned away too. Scaling works in place and would
  // compound if repeated, so load the palette afresh before applying another zoom.
  if (!record || !(zoom > 0) || zoom == 1.0f) return;
  int32_t* m = record->style.metrics;
  for (int i = 0; i < THEME_METRICS; ++i) {
    if (i >= kUnscaledFirst && i <= kUnscaledLast) continue;
    // Rounds half up: 5 at zoom 1.5 is 7.5 and becomes 8, while -5 becomes -7.
    m[i] = (int32_t)std::floor((double)m[i] * zoom + 0.5);
  }
  // At zoom 0.5 a bar width of 2 would shrink to 1 and is raised back to 2. Zoom 1 returns
  // earlier, without this minimum.
  for (int i : kAtLeastTwo)
    if (m[i] < 2) m[i] = 2;
}

// ---- Installed themes ----------------------------------------------------------------

int theme_scan_installed(const char* themes_folder) {
  Registry& r = reg();
  builtins_ensure();
  ++r.generation;
  r.scanned = false;
  r.installed_count = 0;
  // Families of the previous scan go as well, even when the folder turns out to be null or
  // unusable and only the built-ins remain.
  font_family_table_clear();
  if (!themes_folder || !theme_path_link_free(themes_folder)) return 0;
  std::vector<std::string> names;
  if (theme_folder_names(themes_folder, &names)) scan_theme_folders(themes_folder, names);
  scan_theme_fonts(themes_folder);
  return r.installed_count;
}

int theme_rescan_if_changed(const char* themes_folder) {
  Registry& r = reg();
  // Hashed before the scan, so a change made while scanning shows up as a different hash on the
  // next call. A null folder hashes to 0 and is still scanned the first time.
  const uint64_t hash = themes_folder ? folder_hash(themes_folder, nullptr, true) : 0;
  if (r.scanned && hash == r.tree_hash) return 0;
  theme_scan_installed(themes_folder);
  // Stored after the scan, because theme_scan_installed resets the scanned flag.
  r.tree_hash = hash;
  r.scanned = true;
  return 1;
}

uint64_t theme_generation() { return reg().generation; }

void theme_set_reject_callback(ThemeRejectFn callback) { reg().reject = callback; }

// Copies the entries, so the caller's array may go afterwards. Unusable arguments leave the
// manifest empty. Changing it does not alter the tree hash, so theme_rescan_if_changed alone does
// not pick it up.
void theme_set_font_manifest(const ThemeFontEntry* fonts, int count) {
  Registry& r = reg();
  r.manifest_count = 0;
  if (!fonts || count < 0 || count > THEME_FONT_MANIFEST_MAX) return;
  for (int i = 0; i < count; ++i) {
    snprintf(r.manifest[i].file, sizeof r.manifest[i].file, "%s", fonts[i].file);
    snprintf(r.manifest[i].sha256, sizeof r.manifest[i].sha256, "%s", fonts[i].sha256);
    r.manifest[i].size = fonts[i].size;
  }
  r.manifest_count = count;
}

// ---- Font credits ----------------------------------------------------------------------

const ThemeFontCredit* theme_font_credit_at(int index) {
  // Null past the end lets a caller walk the credits without knowing their number.
  return (index >= 0 && index < THEME_FONT_CREDITS) ? &kCredits[index] : nullptr;
}
