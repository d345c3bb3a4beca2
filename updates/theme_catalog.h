// The theme catalogue: "index.json" on the maker's themes web service with
// its detached Ed25519 signature "index.json.sig". Fetches both, checks the
// signature against the verification key, parses the catalogue into a
// ThemeCatalog, orders generations, and keeps the cache folder
// ".catalog-cache" of Themes free of files no entry needs.
//
// The verification key is a build setting; as delivered it is 32 zero bytes
// ("not configured"), so every fetch answers THEME_CATALOG_NO_KEY before any
// request. The themes base (the address every catalogue address begins with)
// is a setting whose product value is the simulated world's themes service.
//
// Fetch and parse write only into what the caller owns; any thread. The base
// and the key are meant to be set before fetches start.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of the catalogue (on the wire).
enum : size_t {
  THEME_CATALOG_MAX_BYTES = 1048576,  // "index.json" is 1 byte to this many
  THEME_CATALOG_SIG_BYTES = 64,
  THEME_CATALOG_KEY_BYTES = 32,
  THEME_CATALOG_MAX_DEPTH = 8,  // values nest at most this far below the root
  THEME_CATALOG_MAX_THEMES = 32,
  THEME_CATALOG_MAX_FONTS = 32,
  THEME_CATALOG_MAX_SUGGESTED = 16,
  THEME_PACK_MAX_BYTES = 64u * 1024u * 1024u,
  THEME_FONT_MAX_BYTES = 16u * 1024u * 1024u,
  THEME_THUMBNAIL_MAX_BYTES = 2u * 1024u * 1024u,
};

// Result codes of the catalogue (shown through theme_catalog_error_text).
enum : int {
  THEME_CATALOG_OK = 0,
  THEME_CATALOG_NOT_FOUND = 1,    // the catalogue address answered 404
  THEME_CATALOG_UNREACHABLE = 2,  // the catalogue could not be fetched
  THEME_CATALOG_UNSIGNED = 3,     // no usable signature
  THEME_CATALOG_BAD_SIGNATURE = 4,  // does not verify (also: missing arguments)
  THEME_CATALOG_TOO_LARGE = 5,    // above 1 MiB, or empty
  THEME_CATALOG_NO_KEY = 6,       // no key configured
  THEME_CATALOG_INVALID = 7,      // verified but does not parse (set by the caller)
  THEME_CATALOG_OLDER = 8,        // older than the cached generation (set by the caller)
};

// File names in Themes/.catalog-cache.
#define THEME_CATALOG_CACHE_DIR ".catalog-cache"
#define THEME_CATALOG_INDEX_NAME "index.json"
#define THEME_CATALOG_SIG_NAME "index.json.sig"
#define THEME_CATALOG_VERIFIED_NAME "verified.catalog"
#define THEME_CATALOG_VERIFIED_TMP_NAME "verified.catalog.tmp"

// Product value of the themes base: the simulated world's themes service on
// this machine (ombrix-testnet serves it there).
#define THEME_BASE_DEFAULT "https://127.0.0.1:44390/themes/"
#define THEME_BASE_PATH "/themes/"

struct ThemeCatalogEntry {
  char id[64];
  char name[64];
  char author[96];
  char version[32];
  char thumbnail[256];
  char zip[256];
  char sha256[65];
  char thumbnail_path[1024];  // the cached thumbnail; not filled by the parse
  char suggested_fonts[THEME_CATALOG_MAX_SUGGESTED][128];
  int32_t suggested_font_count;
  uint64_t size;
};

struct ThemeFontEntry {
  char name[96];
  char file[128];
  char sha256[65];
  char licence[160];
  uint64_t size;
};

struct ThemeCatalog {
  ThemeCatalogEntry themes[THEME_CATALOG_MAX_THEMES];
  ThemeFontEntry fonts[THEME_CATALOG_MAX_FONTS];
  int32_t theme_count;
  int32_t font_count;
  uint64_t generation;
};

// ---------------------------------------------------------------------------
// Settings

// Sets the themes base: "https://", a host of letters, digits, '-' and '.'
// with an optional ":port", then "/themes/"; at most 200 characters. Null
// restores the product value. 0 done, -1 refused (nothing changed).
int theme_base_set(const char* base);
// The themes base, NUL-terminated; -1 when the buffer is too small (emptied).
int theme_base(char* out, size_t size);
// The built-in verification key (32 zero bytes as delivered).
void theme_catalog_verification_key(uint8_t out[THEME_CATALOG_KEY_BYTES]);
#ifdef OMBRIX_FAILPOINTS
// Test builds only: replaces the built-in key; null restores it.
void theme_catalog_test_set_key(const uint8_t* key);
#endif

// ---------------------------------------------------------------------------
// Fetch and verify

// Fetches the catalogue and its signature from the themes base. On
// THEME_CATALOG_OK the caller owns *catalog (malloc'd, NUL after the counted
// bytes) and *signature (when asked for) and frees them with free();
// otherwise every place is cleared. Codes 0 to 6.
int theme_catalog_fetch(uint8_t** catalog, size_t* catalog_length, uint8_t** signature, size_t* signature_length,
                        const uint8_t key[THEME_CATALOG_KEY_BYTES]);
// True only for a catalogue of 1 byte to 1 MiB, a signature of exactly 64
// bytes and a configured key, when the signature verifies.
bool theme_catalog_signature_check(const uint8_t* catalog, size_t catalog_length, const uint8_t* signature,
                                   size_t signature_length, const uint8_t key[THEME_CATALOG_KEY_BYTES]);

// ---------------------------------------------------------------------------
// Parse and order

// 1 with the catalogue filled, or 0 with it cleared.
int theme_catalog_parse(const char* bytes, size_t length, ThemeCatalog* catalog);
// True when the new generation is not 0 and, with a cached catalogue, at
// least the cached generation.
bool theme_catalog_generation_ok(const ThemeCatalog* fresh, const ThemeCatalog* cached);
// The text shown for a code ("" for THEME_CATALOG_OK).
const char* theme_catalog_error_text(int code);
// True when the address begins with the themes base, continues with at least
// one character of a-z, 0-9, '-', '.', '/' and '_', and holds no "..".
bool theme_url_allowed(const char* url);

// ---------------------------------------------------------------------------
// Cache

// Removes every file of Themes/.catalog-cache that no entry of the catalogue
// needs. True when all were removed (or the folder does not exist).
bool theme_catalog_cache_prune(const char* themes_folder, const ThemeCatalog* catalog);
// The cached thumbnail's file name of an entry ("<id>-<sha256><ext>"); false
// when the thumbnail address has no extension or the name does not fit.
bool theme_catalog_thumbnail_name(const ThemeCatalogEntry* entry, char* out, size_t size);
