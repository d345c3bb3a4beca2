// The theme text format: "theme.txt", the short key=value text at the root of
// every theme folder, and the in-memory ThemeRecord it fills. Also the
// built-in defaults every record starts from, the seven built-in theme texts
// the desktop program carries, and the ids reserved for built-in themes.
//
// A record owns its texts: the pointers of its style block point into its own
// identity block, so a copied style block keeps pointing at the record it came
// from. A record that lends its style block must stay where it is while the
// copy is in use.
//
// Pure functions without shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of the format.
enum : size_t {
  THEME_TXT_MAX_BYTES = 16384,  // "theme.txt" is 1 byte to this many
  THEME_TXT_MAX_KEYS = 96,
  THEME_KEY_MAX_CHARS = 63,
};

enum : int {
  THEME_PALETTE_COLOURS = 30,  // "background" .. "avatar_text"
  THEME_COLOUR_KEYS = 32,      // the palette, then the two header colours
  THEME_METRICS = 32,
  THEME_TEXTURES = 7,      // "tex_bar", "tex_nav", "tex_list", "tex_reading", "tex_row", "tex_chip", "tex_button"
  THEME_FIT_TEXTURES = 4,  // the first four textures take a "_fit" key
  THEME_BUILTIN_COUNT = 7,
};

// Fit modes of a texture (values of "tex_*_fit").
enum : int32_t { THEME_FIT_TILE = 0, THEME_FIT_STRETCH = 1, THEME_FIT_COVER = 2 };

// Red, green, blue, alpha.
struct ThemeColour {
  uint8_t r, g, b, a;
};

// The style block: what applying a theme copies whole onto the program's
// current theme. Metrics are read by position by the drawing code.
struct ThemeStyle {
  const char* font_family;  // into the identity block ("system-ui" by default)
  ThemeColour palette[THEME_PALETTE_COLOURS];
  int32_t metrics[THEME_METRICS];
  const char* folder;                   // installed theme's folder; null otherwise
  const char* textures[THEME_TEXTURES];  // file names, null when the key is absent
  int32_t fit[THEME_FIT_TEXTURES];
  int32_t reading_panel_alpha;  // 0..255
  ThemeColour reading_header_bg;
  int32_t reading_header_alpha;  // 0..255
  ThemeColour list_header_bg;
  int32_t list_header_alpha;  // 0..255
  const char* display_font;   // null in theme_defaults
};

struct ThemeRecord {
  ThemeStyle style;
  // The identity block.
  char id[64];
  char label[96];
  char blurb[256];
  char font_family[64];
  char display_font[64];
  char texture_names[THEME_TEXTURES][128];
  char folder[1024];
};

// ---------------------------------------------------------------------------
// Defaults and parsing

// Sets the font family pointer to the constant "system-ui", clears the rest
// of the style block, sets the default palette and metrics; the display font
// stays null. A null record is ignored.
void theme_defaults(ThemeRecord* record);
// 1 with the record filled when `text` (`length` bytes, no NUL needed) is a
// valid theme text; 0 with the record cleared to zeros otherwise. All or
// nothing.
int theme_txt_parse(const char* text, size_t length, ThemeRecord* record);

// ---------------------------------------------------------------------------
// Names

// 1 for the eight reserved ids ("nocturne", "dark", "light", "high-contrast",
// "solarized", "nord", "dracula", "sepia"; exact comparison), else 0.
int theme_id_reserved(const char* id);
// An image file name of a theme: 1 to 127 characters of a-z, 0-9, '.', '-'
// and '_', not beginning with '.', without "..", ending ".png", ".jpg" or
// ".jpeg".
bool theme_image_name_ok(const char* name);
// The colour key at `index` (0 .. THEME_COLOUR_KEYS - 1, record order), or
// null.
const char* theme_colour_key(int index);

// ---------------------------------------------------------------------------
// Built-in themes

// The built-in theme text at `index` (0 .. THEME_BUILTIN_COUNT - 1: "dark",
// "light", "high-contrast", "solarized", "nord", "dracula", "sepia"), a
// constant NUL-terminated text; null for another index.
const char* theme_builtin_text(int index);
