/*
 * Fetches the signed theme catalogue, parses it and tidies the folder that caches it. The steps
 * build on each other: theme_catalog_fetch downloads index and signature and checks one against
 * the other, theme_catalog_parse turns the bytes into a ThemeCatalog, theme_catalog_generation_ok
 * compares it with a cached one, and theme_catalog_cache_prune drops files that no longer belong.
 * The base URL, guarded by a mutex, decides both where the files come from and which URLs the
 * parser accepts. The parser checks form and limits but not the signature, so it is for bytes
 * whose signature has been checked.
 */
#include "updates/theme_catalog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/http_client.h"
#include "core/platform.h"
#include "updates/theme_assets.h"
#include "updates/update_json.h"

namespace {

constexpr size_t kBaseMax = 200;
constexpr int64_t kFetchTotalS = 20, kFetchConnectS = 10;
constexpr size_t kCachePathMax = 2047;  // the link test of the cache takes shorter paths

std::mutex g_base_mutex;
char g_base[kBaseMax + 1] = THEME_BASE_DEFAULT;

// The built-in verification key, a build setting (all zeros, "not
// configured", unless the build names one).
#ifndef OMBRIX_THEME_CATALOG_KEY_INIT
#define OMBRIX_THEME_CATALOG_KEY_INIT 0
#endif
uint8_t g_key[THEME_CATALOG_KEY_BYTES] = {OMBRIX_THEME_CATALOG_KEY_INIT};

std::string current_base() {
  // Returns a copy, so the lock is held for the copying alone and not during a transfer or a parse
  // that uses the base.
  std::lock_guard<std::mutex> lock(g_base_mutex);
  return g_base;
}

// ---------------------------------------------------------------------------
// Fetch

// A growing buffer capped at `cap` bytes; a write past the cap marks an
// overflow and stops the transfer.
struct CappedBuffer {
  uint8_t* data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
  // The limit on the content. capacity is what has been allocated and may reach cap + 1, because a
  // NUL is kept after the content.
  size_t cap = 0;
  bool overflow = false;
  bool no_memory = false;
};

int capped_write(void* user, const uint8_t* bytes, size_t length) {
  CappedBuffer* b = static_cast<CappedBuffer*>(user);
  // The stored length never exceeds cap, so this subtraction cannot wrap, whereas adding the two
  // lengths could.
  if (length > b->cap - b->length) {
    b->overflow = true;
    return 0;
  }
  if (b->length + length + 1 > b->capacity) {
    // Doubles from 4096 until the new bytes and the NUL fit, then cuts back to cap + 1. That is
    // still enough, since the test above holds the content to cap or less: for a cap of 64 the
    // first allocation is 65 bytes.
    size_t want = b->capacity ? b->capacity * 2 : 4096;
    while (want < b->length + length + 1) want *= 2;
    if (want > b->cap + 1) want = b->cap + 1;
    uint8_t* grown = static_cast<uint8_t*>(realloc(b->data, want));
    if (!grown) {
      b->no_memory = true;
      return 0;
    }
    b->data = grown;
    b->capacity = want;
  }
  memcpy(b->data + b->length, bytes, length);
  b->length += length;
  b->data[b->length] = 0;
  return 1;
}

// Fetches base + name; the result of the transfer and the HTTP status.
CoreResult fetch_capped(const std::string& url, CappedBuffer* buffer, int* status) {
  HttpTimeouts timeouts{kFetchTotalS, kFetchConnectS};
  *status = 0;
  return http_download_stream(url.c_str(), &timeouts, capped_write, buffer, status);
}

// ---------------------------------------------------------------------------
// Parse

bool depth_ok(const UpdateJson& value, size_t depth) {
  // The root has depth 0, and a value at exactly the limit still passes. Refusing deeper values at
  // once also bounds the recursion itself.
  if (depth > THEME_CATALOG_MAX_DEPTH) return false;
  if (value.is_object() || value.is_array())
    for (const auto& child : value)
      if (!depth_ok(child, depth + 1)) return false;
  return true;
}

// A text member of 1 byte up to `max` bytes without NUL, copied into `out`.
bool text_member(const UpdateJson& object, const char* key, size_t max, char* out, size_t size) {
  const char* s = nullptr;
  // Text that does not fit with its NUL is refused here, so the truncating copy never shortens a
  // value.
  if (!update_json_string(object, key, max + 1, &s) || s[0] == '\0' || strlen(s) >= size) return false;
  str_copy_trunc(out, s, size);
  return true;
}

bool unsigned_member(const UpdateJson& object, const char* key, uint64_t low, uint64_t high, uint64_t* out) {
  auto it = object.find(key);
  return it != object.end() && update_json_unsigned(*it, out) && *out >= low && *out <= high;
}

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool sha256_lower_ok(const char* s) {
  if (strlen(s) != 64) return false;
  for (const char* p = s; *p; p++)
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  return true;
}

bool font_file_ok(const char* s) {
  size_t n = strlen(s);
  if (n < 1 || n > 127 || !lower_alnum(s[0]) || strstr(s, "..")) return false;
  for (const char* p = s; *p; p++)
    if (!lower_alnum(*p) && *p != '.' && *p != '-' && *p != '_') return false;
  return n > 4 && (strcmp(s + n - 4, ".ttf") == 0 || strcmp(s + n - 4, ".otf") == 0);
}

bool theme_id_ok(const char* s) {
  size_t n = strlen(s);
  if (n < 1 || n > 63 || !lower_alnum(s[0])) return false;
  for (const char* p = s; *p; p++)
    if (!lower_alnum(*p) && *p != '-' && *p != '_') return false;
  return true;
}

// Digits and single dots, with a digit at both ends: 1.2.10 passes, 1..2 and a trailing dot do
// not.
bool version_ok(const char* s) {
  size_t n = strlen(s);
  if (n < 1 || n > 31 || !(s[0] >= '0' && s[0] <= '9') || !(s[n - 1] >= '0' && s[n - 1] <= '9') || strstr(s, ".."))
    return false;
  for (const char* p = s; *p; p++)
    if (!(*p >= '0' && *p <= '9') && *p != '.') return false;
  return true;
}

bool parse_font(const UpdateJson& v, ThemeFontEntry* f) {
  uint64_t size = 0;
  return v.is_object() && text_member(v, "name", 95, f->name, sizeof f->name) &&
         text_member(v, "file", 127, f->file, sizeof f->file) && font_file_ok(f->file) &&
         text_member(v, "sha256", 64, f->sha256, sizeof f->sha256) && sha256_lower_ok(f->sha256) &&
         text_member(v, "licence", 159, f->licence, sizeof f->licence) &&
         unsigned_member(v, "size", 1, THEME_FONT_MAX_BYTES, &size) && ((f->size = size), true);
}

// Needs the fonts of the catalogue to be in c already and t to be zeroed, as suggested_font_count
// grows from there. The entry is not yet counted in theme_count, so the search for a repeated id
// does not meet the entry itself.
bool parse_theme(const UpdateJson& v, const std::string& base, const ThemeCatalog* c, ThemeCatalogEntry* t) {
  if (!v.is_object()) return false;
  if (!text_member(v, "id", 63, t->id, sizeof t->id) || !theme_id_ok(t->id) ||
      !text_member(v, "name", 63, t->name, sizeof t->name) || strcmp(t->name, t->id) != 0 ||
      !text_member(v, "author", 95, t->author, sizeof t->author) ||
      !text_member(v, "version", 31, t->version, sizeof t->version) || !version_ok(t->version) ||
      !text_member(v, "thumbnail", 255, t->thumbnail, sizeof t->thumbnail) ||
      !text_member(v, "zip", 255, t->zip, sizeof t->zip) ||
      !text_member(v, "sha256", 64, t->sha256, sizeof t->sha256) || !sha256_lower_ok(t->sha256) ||
      !unsigned_member(v, "size", 1, THEME_PACK_MAX_BYTES, &t->size))
    return false;
  // The URLs are not free text but must match base, id and version. With id dusk and version 1.2
  // the archive has to be the base followed by dusk/1.2/theme.zip. Changing the base therefore
  // makes a catalogue with themes written for the former base fail to parse.
  const std::string stem = base + t->id + "/" + t->version + "/";
  if (stem + "theme.zip" != t->zip) return false;
  const std::string thumb = t->thumbnail;
  if (thumb != stem + "thumbnail.png" && thumb != stem + "thumbnail.jpg" && thumb != stem + "thumbnail.jpeg")
    return false;
  auto fonts = v.find("suggested_fonts");
  if (fonts == v.end() || !fonts->is_array() || fonts->size() > THEME_CATALOG_MAX_SUGGESTED) return false;
  for (const auto& name : *fonts) {
    if (!name.is_string()) return false;
    const std::string& s = name.get_ref<const std::string&>();
    // A JSON escape can put a NUL into a string even though the raw bytes hold none, and the
    // C-string copy below would end there.
    if (s.empty() || s.size() > 127 || memchr(s.data(), 0, s.size())) return false;
    bool listed = false;
    for (int i = 0; i < c->font_count; i++) listed |= s == c->fonts[i].file;
    for (int i = 0; i < t->suggested_font_count; i++)
      if (s == t->suggested_fonts[i]) return false;
    if (!listed) return false;
    str_copy_trunc(t->suggested_fonts[t->suggested_font_count++], s.c_str(), sizeof t->suggested_fonts[0]);
  }
  for (int i = 0; i < c->theme_count; i++)
    if (strcmp(c->themes[i].id, t->id) == 0) return false;
  return true;
}

bool parse_catalog(const char* bytes, size_t length, ThemeCatalog* c) {
  if (!bytes || length < 1 || length > THEME_CATALOG_MAX_BYTES || memchr(bytes, 0, length)) return false;
  UpdateJson root;
  if (update_json_parse(bytes, length, &root) != UPDATE_JSON_OK || !root.is_object() || !depth_ok(root, 0))
    return false;
  auto themes = root.find("themes"), fonts = root.find("fonts");
  uint64_t schema = 0;
  if (themes == root.end() || fonts == root.end() || !unsigned_member(root, "schema", 1, 1, &schema)) return false;
  if (!themes->is_array() || !fonts->is_array() || themes->size() > THEME_CATALOG_MAX_THEMES ||
      fonts->size() > THEME_CATALOG_MAX_FONTS)
    return false;
  if (!unsigned_member(root, "generation", 1, UINT64_MAX, &c->generation)) return false;
  for (const auto& f : *fonts) {
    // Written into the next free slot but counted only after the checks, so the loop compares it
    // with the earlier fonts alone.
    ThemeFontEntry* entry = &c->fonts[c->font_count];
    if (!parse_font(f, entry)) return false;
    for (int i = 0; i < c->font_count; i++)
      if (strcmp(c->fonts[i].file, entry->file) == 0) return false;
    c->font_count++;
  }
  // Fonts come before themes because parse_theme looks up suggested fonts in that list. The base
  // is read once, so a change during the parse cannot split the themes between two bases.
  const std::string base = current_base();
  for (const auto& t : *themes) {
    if (!parse_theme(t, base, c, &c->themes[c->theme_count])) return false;
    c->theme_count++;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Cache

// The name is the thumbnail of some catalogue theme.
bool is_thumbnail_of(const ThemeCatalog* catalog, const char* name) {
  char expected[256];
  for (int i = 0; i < catalog->theme_count; i++)
    if (theme_catalog_thumbnail_name(&catalog->themes[i], expected, sizeof expected) && strcmp(expected, name) == 0)
      return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings

int theme_base_set(const char* base) {
  if (!base) {
    std::lock_guard<std::mutex> lock(g_base_mutex);
    str_copy_trunc(g_base, THEME_BASE_DEFAULT, sizeof g_base);
    return 0;
  }
  size_t n = strlen(base), scheme = strlen("https://"), path = strlen(THEME_BASE_PATH);
  if (n > kBaseMax || n <= scheme + path || strncmp(base, "https://", scheme) != 0 ||
      strcmp(base + n - path, THEME_BASE_PATH) != 0)
    return -1;
  bool port = false;
  size_t digits = 0;
  // Walks the host and an optional port. A slash, an @ or a ? is refused here, and after a colon
  // digits alone are accepted, which also refuses a second colon.
  for (size_t i = scheme; i < n - path; i++) {
    char c = base[i];
    if (port) {
      if (c < '0' || c > '9') return -1;
      digits++;
    } else if (c == ':') {
      if (i == scheme) return -1;
      port = true;
    } else if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      return -1;
    }
  }
  if (port && (digits == 0 || digits > 5)) return -1;
  // Reached after the checks, so a refused base leaves the current one in place.
  std::lock_guard<std::mutex> lock(g_base_mutex);
  str_copy_trunc(g_base, base, sizeof g_base);
  return 0;
}

int theme_base(char* out, size_t size) {
  if (!out || size == 0) return -1;
  std::string base = current_base();
  if (base.size() >= size) {
    out[0] = '\0';
    return -1;
  }
  memcpy(out, base.c_str(), base.size() + 1);
  return 0;
}

void theme_catalog_verification_key(uint8_t out[THEME_CATALOG_KEY_BYTES]) {
  if (out) memcpy(out, g_key, sizeof g_key);
}

#ifdef OMBRIX_FAILPOINTS
void theme_catalog_test_set_key(const uint8_t* key) {
  static const uint8_t kBuiltIn[THEME_CATALOG_KEY_BYTES] = {OMBRIX_THEME_CATALOG_KEY_INIT};
  memcpy(g_key, key ? key : kBuiltIn, sizeof g_key);
}
#endif

// ---------------------------------------------------------------------------
// Fetch and verify

int theme_catalog_fetch(uint8_t** catalog, size_t* catalog_length, uint8_t** signature, size_t* signature_length,
                        const uint8_t key[THEME_CATALOG_KEY_BYTES]) {
  if (catalog) *catalog = nullptr;
  if (catalog_length) *catalog_length = 0;
  if (signature) *signature = nullptr;
  if (signature_length) *signature_length = 0;
  if (!catalog || !catalog_length || !key) return THEME_CATALOG_BAD_SIGNATURE;
  static const uint8_t kZero[THEME_CATALOG_KEY_BYTES] = {0};
  if (memcmp(key, kZero, sizeof kZero) == 0) return THEME_CATALOG_NO_KEY;

  const std::string base = current_base();
  CappedBuffer body;
  body.cap = THEME_CATALOG_MAX_BYTES;
  int status = 0;
  CoreResult rc = fetch_capped(base + THEME_CATALOG_INDEX_NAME, &body, &status);
  int code = THEME_CATALOG_OK;
  // capped_write ends the transfer on overflow, and the flag tells that from a network fault. A
  // failed allocation is not told apart and counts as unreachable. An empty body shares the code
  // for a bad size.
  if (rc != RESULT_SUCCESS)
    code = status == 404 ? THEME_CATALOG_NOT_FOUND : (body.overflow ? THEME_CATALOG_TOO_LARGE : THEME_CATALOG_UNREACHABLE);
  else if (body.length == 0)
    code = THEME_CATALOG_TOO_LARGE;

  CappedBuffer sig;
  // The cap is the exact length of a signature: a longer file overflows and fails, a shorter one
  // fails the length test.
  sig.cap = THEME_CATALOG_SIG_BYTES;
  if (code == THEME_CATALOG_OK) {
    rc = fetch_capped(base + THEME_CATALOG_SIG_NAME, &sig, &status);
    if (rc != RESULT_SUCCESS || status != 200 || sig.length != THEME_CATALOG_SIG_BYTES)
      code = THEME_CATALOG_UNSIGNED;
    else if (!theme_catalog_signature_check(body.data, body.length, sig.data, sig.length, key))
      code = THEME_CATALOG_BAD_SIGNATURE;
  }
  if (code != THEME_CATALOG_OK) {
    free(body.data);
    free(sig.data);
    return code;
  }
  *catalog = body.data;
  *catalog_length = body.length;
  // Ownership passes to the caller, who releases the blocks with free. The signature is handed
  // over when both of its outputs are given; otherwise it is released here.
  if (signature && signature_length) {
    *signature = sig.data;
    *signature_length = sig.length;
  } else {
    free(sig.data);
  }
  return THEME_CATALOG_OK;
}

bool theme_catalog_signature_check(const uint8_t* catalog, size_t catalog_length, const uint8_t* signature,
                                   size_t signature_length, const uint8_t key[THEME_CATALOG_KEY_BYTES]) {
  static const uint8_t kZero[THEME_CATALOG_KEY_BYTES] = {0};
  // The length is tested here because the verify call is not given it. The signature covers the
  // raw bytes as downloaded, so they must not be reformatted before this check.
  if (!catalog || !signature || !key || catalog_length < 1 || catalog_length > THEME_CATALOG_MAX_BYTES ||
      signature_length != THEME_CATALOG_SIG_BYTES || memcmp(key, kZero, sizeof kZero) == 0)
    return false;
  return crypto_ed25519_verify(key, catalog, catalog_length, signature);
}

// ---------------------------------------------------------------------------
// Parse and order

int theme_catalog_parse(const char* bytes, size_t length, ThemeCatalog* catalog) {
  if (!catalog) return 0;
  memset(catalog, 0, sizeof *catalog);
  if (!parse_catalog(bytes, length, catalog)) {
    memset(catalog, 0, sizeof *catalog);
    return 0;
  }
  return 1;
}

bool theme_catalog_generation_ok(const ThemeCatalog* fresh, const ThemeCatalog* cached) {
  if (!fresh || fresh->generation == 0) return false;
  // An equal generation passes, so the same catalogue can be fetched again: with 7 cached, 6 is
  // refused while 7 and 8 pass.
  return !cached || fresh->generation >= cached->generation;
}

const char* theme_catalog_error_text(int code) {
  switch (code) {
    case THEME_CATALOG_OK:
      return "";
    case THEME_CATALOG_NOT_FOUND:
      return "Themes are not available yet";
    case THEME_CATALOG_UNREACHABLE:
      return "Theme catalog is unreachable. Try again later.";
    case THEME_CATALOG_UNSIGNED:
      return "Theme catalog is unsigned or its signature is missing.";
    case THEME_CATALOG_BAD_SIGNATURE:
      return "Theme catalog signature is invalid.";
    case THEME_CATALOG_TOO_LARGE:
      return "Theme catalog exceeds the size limit.";
    case THEME_CATALOG_NO_KEY:
      return "Theme catalog verification key is not configured.";
    case THEME_CATALOG_INVALID:
      return "Signed theme catalog has an invalid format.";
    case THEME_CATALOG_OLDER:
      return "Theme catalog is older than the verified cached generation.";
    default:
      return "Theme catalog failed.";
  }
}

bool theme_url_allowed(const char* url) {
  if (!url) return false;
  const std::string base = current_base();
  if (strncmp(url, base.c_str(), base.size()) != 0) return false;
  const char* rest = url + base.size();
  if (!*rest || strstr(rest, "..")) return false;
  // Leaves out %, ? and #, so escapes, queries and fragments are refused along with upper case.
  for (const char* p = rest; *p; p++)
    if (!lower_alnum(*p) && *p != '-' && *p != '.' && *p != '/' && *p != '_') return false;
  return true;
}

// ---------------------------------------------------------------------------
// Cache

bool theme_catalog_thumbnail_name(const ThemeCatalogEntry* entry, char* out, size_t size) {
  if (!entry || !out || size == 0) return false;
  const char* slash = strrchr(entry->thumbnail, '/');
  // Searching after the last slash keeps a dot in the version folder from being taken: a path
  // ending in 1.2/thumbnail.png gives .png.
  const char* dot = strrchr(slash ? slash : entry->thumbnail, '.');
  if (!dot) return false;
  // The hash in the name changes with the entry, so a file cached for an older one stops matching
  // and is pruned. The longest parsed entry gives 63 + 1 + 64 + 5 = 133 characters.
  int n = snprintf(out, size, "%s-%.64s%s", entry->id, entry->sha256, dot);
  return n > 0 && (size_t)n < size;
}

bool theme_catalog_cache_prune(const char* themes_folder, const ThemeCatalog* catalog) {
  if (!themes_folder || !catalog || catalog->theme_count < 0 || catalog->theme_count > (int)THEME_CATALOG_MAX_THEMES)
    return false;
  struct stat st;
  if (lstat(themes_folder, &st) == 0 && S_ISLNK(st.st_mode)) return false;
  std::string cache = std::string(themes_folder) + "/" THEME_CATALOG_CACHE_DIR;
  if (!theme_path_link_free(cache.c_str(), kCachePathMax)) return false;
  std::vector<std::string> names;
  // A cache folder that does not exist leaves nothing to prune and counts as success. errno must
  // be read right after the call.
  if (!theme_folder_names(cache.c_str(), &names)) return errno == ENOENT;
  bool ok = true;
  for (const std::string& entry : names) {
    const char* name = entry.c_str();
    if (strcmp(name, THEME_CATALOG_INDEX_NAME) == 0 || strcmp(name, THEME_CATALOG_SIG_NAME) == 0 ||
        strcmp(name, THEME_CATALOG_VERIFIED_NAME) == 0)
      continue;
    std::string path = cache + "/" + name;
    struct stat es;
    // lstat describes the entry itself, so a link is seen as a link and not as its target. A
    // failure is noted and the remaining entries are still worked through.
    if (lstat(path.c_str(), &es) != 0) {
      ok = false;
      continue;
    }
    if (is_thumbnail_of(catalog, name)) {
      if (S_ISLNK(es.st_mode)) {
        ok = false;  // left alone
        continue;
      }
      // An empty or oversized thumbnail falls through and is removed, even though the catalogue
      // still lists it.
      if (S_ISREG(es.st_mode) && es.st_size >= 1 && (uint64_t)es.st_size <= THEME_THUMBNAIL_MAX_BYTES) continue;
    }
    // Regular files are the one kind removed here; a folder or link stays and turns the result
    // false.
    if (!S_ISREG(es.st_mode) || unlink(path.c_str()) != 0) ok = false;
  }
  return ok;
}
