/*
 * Turns the key=value text of a theme into a ThemeRecord and holds the tables it draws on: colour,
 * metric and texture keys, defaults and reserved ids. A parse checks the bytes, fills in the
 * defaults, then splits the text into lines and lets each key overwrite its field. Adjustments
 * that depend on the whole text come last. It is all or nothing: one bad line fails the text, and
 * the record is handed back zeroed.
 */
#include "updates/theme_text.h"

#include <cstring>
#include <string>
#include <string_view>

#include "core/wire_codec.h"

namespace {

constexpr const char* kSystemUi = "system-ui";

// The colour keys in record order with their defaults (RGBA).
struct ColourDefault {
  const char* key;
  ThemeColour value;
};
// The row number is the colour's index. Rows below THEME_PALETTE_COLOURS land in the palette and
// the last two in fields of their own, so a row cannot be moved without the index constants below.
constexpr ColourDefault kColours[THEME_COLOUR_KEYS] = {
    {"background", {0x16, 0x18, 0x26, 0xFF}},
    {"surface", {0x23, 0x25, 0x32, 0xFF}},
    {"surface_selected", {0x2B, 0x27, 0x41, 0xFF}},
    {"surface_hover", {0x24, 0x25, 0x3A, 0xFF}},
    {"text", {0xE9, 0xE9, 0xED, 0xFF}},
    {"text_muted", {0x93, 0x97, 0xAB, 0xFF}},
    {"accent", {0x91, 0x84, 0xD9, 0xFF}},
    {"accent_2", {0xD2, 0xCE, 0xFD, 0xFF}},
    {"accent_dim", {0x42, 0x3A, 0x6A, 0xFF}},
    {"divider", {0x2E, 0x30, 0x40, 0xFF}},
    {"nav_bg", {0x20, 0x22, 0x31, 0xFF}},
    {"status_bg", {0x1C, 0x1C, 0x2F, 0xFF}},
    {"chip_bg", {0x2B, 0x2D, 0x3E, 0xFF}},
    {"ok", {0x3D, 0xDC, 0x97, 0xFF}},
    {"warn", {0xE0, 0xB4, 0x4A, 0xFF}},
    {"success_bg", {0x20, 0x5B, 0x3D, 0xFF}},
    {"success_text", {0xFF, 0xFF, 0xFF, 0xFF}},
    {"danger_text", {0xFF, 0xAA, 0xAA, 0xFF}},
    {"avatar_kilo", {0x18, 0x3E, 0x2F, 0xFF}},
    {"avatar_mega", {0x5C, 0x39, 0x1D, 0xFF}},
    {"avatar_bit", {0x44, 0x22, 0x29, 0xFF}},
    {"avatar_byte", {0x39, 0x2D, 0x1F, 0xFF}},
    {"avatar_giga", {0x2F, 0x28, 0x51, 0xFF}},
    {"row_bg", {0x1C, 0x1D, 0x2E, 0xFF}},
    {"row_selected", {0x2B, 0x27, 0x41, 0xFF}},
    {"badge_bg", {0x42, 0x3A, 0x6A, 0xFF}},
    {"chip_filled", {0x42, 0x3A, 0x6A, 0xFF}},
    {"text_dim", {0x5F, 0x62, 0x74, 0xFF}},
    {"placeholder", {0x00, 0x00, 0x00, 0x00}},
    {"avatar_text", {0xD2, 0xCE, 0xFD, 0xFF}},
    {"reading_header_bg", {0, 0, 0, 0}},
    {"list_header_bg", {0, 0, 0, 0}},
};
constexpr int kColourSuccessBg = THEME_COLOUR_SUCCESS_BG, kColourSuccessText = THEME_COLOUR_SUCCESS_TEXT,
              kColourDangerText = THEME_COLOUR_DANGER_TEXT, kColourSurface = THEME_COLOUR_SURFACE;
// Positions of the last two rows of kColours, counted from 0.
constexpr int kColourReadingHeader = 30, kColourListHeader = 31;

// What a light surface gets for the success and danger colours the text left out.
constexpr ThemeColour kLightSuccessBg = {0xBB, 0xEB, 0xC9, 0xFF};
constexpr ThemeColour kLightSuccessText = {0x0F, 0x17, 0x2A, 0xFF};
constexpr ThemeColour kLightDangerText = {0xA1, 0x1B, 0x25, 0xFF};
// The weights add up to 1000, so white scores 255000 and this is about half. Grey 128 gives 128000
// and is light; grey 127 gives 127000 and is not.
constexpr long kLightSurfaceThreshold = 127999;  // 299 r + 587 g + 114 b above this is light

// Copied into the style as one block, so the position alone ties a number to its metric.
constexpr int32_t kMetrics[THEME_METRICS] = {4,   8,  12,  16, 24, 32, 6,  10, 16,  11, 12, 14, 16, 20, 24, 240,
                                             400, 40, 104, 30, 36, 40, 96, 56, 100, 3,  3,  14, 0,  1,  2,  16};

// The first THEME_FIT_TEXTURES of these also take a second key with "_fit" appended.
constexpr const char* kTextureKeys[THEME_TEXTURES] = {"tex_bar", "tex_nav",  "tex_list",  "tex_reading",
                                                      "tex_row", "tex_chip", "tex_button"};
constexpr const char* kAlphaKeys[3] = {"reading_panel_alpha", "reading_header_alpha", "list_header_alpha"};

// The parser itself accepts these ids; callers that must refuse them ask theme_id_reserved.
constexpr const char* kReservedIds[] = {"nocturne",  "dark", "light",   "high-contrast",
                                        "solarized", "nord", "dracula", "sepia"};

constexpr const char* kBuiltinTexts[THEME_BUILTIN_COUNT] = {
#include "updates/theme_builtin.inc"
};

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// Takes exactly "#RRGGBBAA", alpha included. Byte i has its digits at 1 + 2i and 2 + 2i, so in
// "#161826FF" byte 1 is read from positions 3 and 4 and gives 0x18.
bool parse_colour(std::string_view v, ThemeColour* out) {
  if (v.size() != 9 || v[0] != '#') return false;
  uint8_t bytes[4];
  for (int i = 0; i < 4; i++) {
    int hi = hex_digit_value(v[1 + 2 * i]), lo = hex_digit_value(v[2 + 2 * i]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  *out = {bytes[0], bytes[1], bytes[2], bytes[3]};
  return true;
}

bool font_name_ok(std::string_view v) {
  if (v.empty() || v.size() > 63) return false;
  return v.find_first_of("/\\:;") == std::string_view::npos;
}

// Does not check the room in out, so callers limit the length first. The view has no terminator of
// its own, hence the explicit one.
void copy_text(char* out, std::string_view v) {
  memcpy(out, v.data(), v.size());
  out[v.size()] = '\0';
}

// The state of one parse: which keys were seen, by name.
struct ParseState {
  // These views point into the text being parsed, so they hold for the length of the parse and no
  // longer.
  std::string_view keys[THEME_TXT_MAX_KEYS];
  int key_count = 0;
  // Tells a colour the text set from one that still has its default, even if both have the same
  // value.
  bool colour_given[THEME_COLOUR_KEYS] = {};
  bool schema = false, id = false, label = false;
};

// Stores one value in the field its key names, and answers false for an unknown key or an
// unsuitable value. Repeated keys and empty values are already refused by parse_line. Fields are
// written straight away, so a failure leaves a half-filled record for theme_txt_parse to wipe.
bool apply_key(ThemeRecord* r, ParseState* st, std::string_view key, std::string_view v) {
  if (key == "schema") {
    st->schema = v == "1";
    return st->schema;
  }
  if (key == "id") {
    if (v.empty() || v.size() > 63) return false;
    for (char c : v)
      if (!is_id_char(c)) return false;
    copy_text(r->id, v);
    st->id = true;
    return true;
  }
  if (key == "label" || key == "blurb") {
    const bool label = key == "label";
    if (v.size() > (label ? 95u : 255u)) return false;
    copy_text(label ? r->label : r->blurb, v);
    if (label) st->label = true;
    return true;
  }
  if (key == "font_family" || key == "display_font") {
    if (!font_name_ok(v)) return false;
    copy_text(key == "font_family" ? r->font_family : r->display_font, v);
    return true;
  }
  for (int i = 0; i < THEME_COLOUR_KEYS; i++) {
    if (key != kColours[i].key) continue;
    ThemeColour c;
    if (!parse_colour(v, &c)) return false;
    if (i < THEME_PALETTE_COLOURS)
      r->style.palette[i] = c;
    else if (i == kColourReadingHeader)
      r->style.reading_header_bg = c;
    else
      r->style.list_header_bg = c;
    st->colour_given[i] = true;
    return true;
  }
  for (int i = 0; i < THEME_TEXTURES; i++) {
    if (key == kTextureKeys[i]) {
      std::string name(v);
      // The view is copied to a string first because the name check needs a terminated one. It
      // also caps the length at 127 before copy_text.
      if (!theme_image_name_ok(name.c_str())) return false;
      copy_text(r->texture_names[i], v);
      return true;
    }
    // "tex_bar_fit" is 7 + 4 characters long. The length comparison has to come first: for a key
    // shorter than 4 characters the subtraction would wrap and the last substr would throw.
    if (i < THEME_FIT_TEXTURES && key.size() == strlen(kTextureKeys[i]) + 4 &&
        key.substr(0, key.size() - 4) == kTextureKeys[i] && key.substr(key.size() - 4) == "_fit") {
      if (v == "tile")
        r->style.fit[i] = THEME_FIT_TILE;
      else if (v == "stretch")
        r->style.fit[i] = THEME_FIT_STRETCH;
      else if (v == "cover")
        r->style.fit[i] = THEME_FIT_COVER;
      else
        return false;
      return true;
    }
  }
  for (int i = 0; i < 3; i++) {
    if (key != kAlphaKeys[i]) continue;
    // Three digits at most keep the sum below 1000, so it cannot overflow. "007" is read as 7, and
    // 256 is refused.
    if (v.empty() || v.size() > 3) return false;
    int value = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    int32_t* slot = i == 0 ? &r->style.reading_panel_alpha
                           : (i == 1 ? &r->style.reading_header_alpha : &r->style.list_header_alpha);
    *slot = value;
    return true;
  }
  return false;  // a key outside the tables
}

bool parse_line(ThemeRecord* r, ParseState* st, std::string_view line) {
  if (line.empty() || line[0] == '#') return true;
  if (line.find('\r') != std::string_view::npos) return false;  // only a final one is cut
  // Splits at the first '=', so "label=a=b" has the value "a=b". Blanks are not trimmed: "id =x"
  // yields the key "id ", which no table knows.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
  if (key.size() > THEME_KEY_MAX_CHARS || value.empty()) return false;
  if (st->key_count >= static_cast<int>(THEME_TXT_MAX_KEYS)) return false;
  // A key given twice fails the text, even with the same value. The scan is short because the
  // number of keys is capped just above.
  for (int i = 0; i < st->key_count; i++)
    if (st->keys[i] == key) return false;
  st->keys[st->key_count++] = key;
  return apply_key(r, st, key, value);
}

bool parse_into(const char* text, size_t length, ThemeRecord* r) {
  if (length < 1 || length > THEME_TXT_MAX_BYTES) return false;
  for (size_t i = 0; i < length; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Printable ASCII and line breaks pass. Tabs, zero bytes and UTF-8 sequences fail the whole
    // text, so later steps can treat values as plain C text.
    if ((c < 0x20 || c > 0x7E) && c != '\n' && c != '\r') return false;
  }
  theme_defaults(r);
  copy_text(r->font_family, kSystemUi);
  copy_text(r->display_font, kSystemUi);
  // The style points into the record's own buffers. A plain copy of the record would still point
  // at the original, so it needs these pointers set anew.
  r->style.font_family = r->font_family;
  r->style.display_font = r->display_font;

  ParseState st;
  std::string_view all(text, length);
  size_t start = 0;
  while (start < length) {
    size_t end = all.find('\n', start);
    // The last line may end without a line break; start then moves past length and the loop ends.
    if (end == std::string_view::npos) end = length;
    std::string_view line = all.substr(start, end - start);
    // Cuts one '\r' so that CRLF texts work. Another one left in the line makes parse_line refuse
    // it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!parse_line(r, &st, line)) return false;
    start = end + 1;
  }
  if (!st.schema || !st.id || !st.label) return false;

  const ThemeColour& s = r->style.palette[kColourSurface];
  // Done after the last line, so it does not matter where the surface key stands. The default
  // surface (35, 37, 50) scores 37884 and keeps the dark defaults. On a light one, the three
  // colours change unless the text set them.
  if (299L * s.r + 587L * s.g + 114L * s.b > kLightSurfaceThreshold) {
    if (!st.colour_given[kColourSuccessBg]) r->style.palette[kColourSuccessBg] = kLightSuccessBg;
    if (!st.colour_given[kColourSuccessText]) r->style.palette[kColourSuccessText] = kLightSuccessText;
    if (!st.colour_given[kColourDangerText]) r->style.palette[kColourDangerText] = kLightDangerText;
  }
  // A texture the text does not name keeps the null pointer from theme_defaults.
  for (int i = 0; i < THEME_TEXTURES; i++)
    if (r->texture_names[i][0]) r->style.textures[i] = r->texture_names[i];
  return true;
}

}  // namespace

// Resets the style alone and leaves id, label and the name buffers as they are. Textures and
// display_font end up null, and the panel alphas 0.
void theme_defaults(ThemeRecord* record) {
  if (!record) return;
  memset(&record->style, 0, sizeof record->style);
  record->style.font_family = kSystemUi;
  for (int i = 0; i < THEME_PALETTE_COLOURS; i++) record->style.palette[i] = kColours[i].value;
  record->style.reading_header_bg = kColours[kColourReadingHeader].value;
  record->style.list_header_bg = kColours[kColourListHeader].value;
  memcpy(record->style.metrics, kMetrics, sizeof kMetrics);
}

int theme_txt_parse(const char* text, size_t length, ThemeRecord* record) {
  if (!record) return 0;
  memset(record, 0, sizeof *record);
  if (!text || !parse_into(text, length, record)) {
    // Clears what the failed parse had already written, so a caller cannot pick up a partial
    // theme.
    memset(record, 0, sizeof *record);
    return 0;
  }
  return 1;
}

// Compares case-sensitively, so "Nord" is not reserved here. Null answers 0.
int theme_id_reserved(const char* id) {
  if (!id) return 0;
  for (const char* r : kReservedIds)
    if (strcmp(id, r) == 0) return 1;
  return 0;
}

// Allows a bare lower-case file name of 1 to 127 characters. With no slash in the alphabet, and a
// leading dot and ".." refused, the name cannot lead out of its folder.
bool theme_image_name_ok(const char* name) {
  if (!name) return false;
  size_t n = strlen(name);
  if (n < 1 || n > 127 || name[0] == '.' || strstr(name, "..")) return false;
  for (size_t i = 0; i < n; i++) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_')) return false;
  }
  // The last dot decides: "a.png.jpg" counts as a JPEG name, while "bar.png.txt" is refused.
  const char* dot = strrchr(name, '.');
  return dot && (strcmp(dot, ".png") == 0 || strcmp(dot, ".jpg") == 0 || strcmp(dot, ".jpeg") == 0);
}

// Null outside the table, so a caller can count up until it gets null.
const char* theme_colour_key(int index) {
  return index >= 0 && index < THEME_COLOUR_KEYS ? kColours[index].key : nullptr;
}

const char* theme_builtin_text(int index) {
  return index >= 0 && index < THEME_BUILTIN_COUNT ? kBuiltinTexts[index] : nullptr;
}
