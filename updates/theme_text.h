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

// Positions in `ThemeStyle.palette`, in the order of the colour keys.
enum ThemeColourIndex : int {
  THEME_COLOUR_BACKGROUND = 0,
  THEME_COLOUR_SURFACE,
  THEME_COLOUR_SURFACE_SELECTED,
  THEME_COLOUR_SURFACE_HOVER,
  THEME_COLOUR_TEXT,
  THEME_COLOUR_TEXT_MUTED,
  THEME_COLOUR_ACCENT,
  THEME_COLOUR_ACCENT_2,
  THEME_COLOUR_ACCENT_DIM,
  THEME_COLOUR_DIVIDER,
  THEME_COLOUR_NAV_BG,
  THEME_COLOUR_STATUS_BG,
  THEME_COLOUR_CHIP_BG,
  THEME_COLOUR_OK,
  THEME_COLOUR_WARN,
  THEME_COLOUR_SUCCESS_BG,
  THEME_COLOUR_SUCCESS_TEXT,
  THEME_COLOUR_DANGER_TEXT,
  THEME_COLOUR_AVATAR_KILO,
  THEME_COLOUR_AVATAR_MEGA,
  THEME_COLOUR_AVATAR_BIT,
  THEME_COLOUR_AVATAR_BYTE,
  THEME_COLOUR_AVATAR_GIGA,
  THEME_COLOUR_ROW_BG,
  THEME_COLOUR_ROW_SELECTED,
  THEME_COLOUR_BADGE_BG,
  THEME_COLOUR_CHIP_FILLED,
  THEME_COLOUR_TEXT_DIM,
  THEME_COLOUR_PLACEHOLDER,
  THEME_COLOUR_AVATAR_TEXT,
};

// Positions in `ThemeStyle.metrics`. The three font ids are never scaled.
enum ThemeMetricIndex : int {
  THEME_METRIC_SPACE_XS = 0,
  THEME_METRIC_SPACE_S,
  THEME_METRIC_SPACE_M,
  THEME_METRIC_SPACE_L,
  THEME_METRIC_SPACE_XL,
  THEME_METRIC_SPACE_XXL,
  THEME_METRIC_RADIUS_S,
  THEME_METRIC_RADIUS_M,
  THEME_METRIC_RADIUS_L,
  THEME_METRIC_FONT_SIZE_XS,
  THEME_METRIC_FONT_SIZE_S,
  THEME_METRIC_FONT_SIZE_BODY,
  THEME_METRIC_FONT_SIZE_M,
  THEME_METRIC_FONT_SIZE_L,
  THEME_METRIC_FONT_SIZE_XL,
  THEME_METRIC_NAV_WIDTH,
  THEME_METRIC_LIST_DEFAULT_WIDTH,
  THEME_METRIC_STATUS_HEIGHT,
  THEME_METRIC_ROW_HEIGHT,
  THEME_METRIC_MENUBAR_HEIGHT,
  THEME_METRIC_CONTROL_HEIGHT,
  THEME_METRIC_BUTTON_HEIGHT,
  THEME_METRIC_AVATAR_SIZE,
  THEME_METRIC_ROW_AVATAR_SIZE,
  THEME_METRIC_READING_AVATAR_SIZE,
  THEME_METRIC_ACCENT_BAR_WIDTH,
  THEME_METRIC_NODE_BAR_WIDTH,
  THEME_METRIC_NODE_BAR_HEIGHT,
  THEME_METRIC_FONT_ID_BODY,
  THEME_METRIC_FONT_ID_MEDIUM,
  THEME_METRIC_FONT_ID_STRONG,
  THEME_METRIC_ICON_SIZE,
};
static_assert(THEME_COLOUR_AVATAR_TEXT + 1 == THEME_PALETTE_COLOURS, "one name a palette colour");
static_assert(THEME_METRIC_ICON_SIZE + 1 == THEME_METRICS, "one name a metric");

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
