/*
 * Exercises the theme parser from outside: texts go through theme_txt_parse into records on the
 * stack, and the results are compared as hex colours, numbers, strings and pointers. The palette
 * and the metrics are read by bare position, so a change in the order of the keys shows up as a
 * failure. Refused texts are checked for the all-or-nothing rule as well as for the return value,
 * by looking at the raw bytes of the record.
 */
#include "updates/theme_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The buffer fits '#', eight digits and the NUL exactly; bytes 0x16, 0x18, 0x26, 0xFF give
// "#161826FF".
std::string hex(const ThemeColour& c) {
  char out[10];
  snprintf(out, sizeof out, "#%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
  return out;
}

// Passes the string's own size, so a NUL inside the text reaches the parser instead of ending the
// text early.
int parse(const std::string& text, ThemeRecord* r) { return theme_txt_parse(text.data(), text.size(), r); }

// Goes through the raw bytes, padding included, so clearing the record field by field could fail
// this check.
bool all_zero(const ThemeRecord& r) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = 0; i < sizeof r; i++)
    if (p[i]) return false;
  return true;
}

TEST(ThemeText, MinimalTextGivesDefaults) {
  ThemeRecord r;
  ASSERT_EQ(parse("schema=1\nid=mine\nlabel=Mine\n", &r), 1);
  ThemeRecord d;
  theme_defaults(&d);
  // Streaming the index names the failing palette position in the output.
  for (int i = 0; i < THEME_PALETTE_COLOURS; i++) EXPECT_EQ(hex(r.style.palette[i]), hex(d.style.palette[i])) << i;
  EXPECT_EQ(hex(r.style.palette[0]), "#161826FF");
  EXPECT_EQ(hex(r.style.palette[17]), "#FFAAAAFF");  // danger_text
  EXPECT_STREQ(r.style.font_family, "system-ui");
  EXPECT_STREQ(r.style.display_font, "system-ui");
  // Both sides are char pointers, so EXPECT_EQ compares addresses here, not characters.
  EXPECT_EQ(r.style.font_family, r.font_family);  // points into the record itself
  EXPECT_EQ(r.style.metrics[0], 4);
  EXPECT_EQ(r.style.metrics[15], 240);
  EXPECT_EQ(r.style.metrics[31], 16);
  EXPECT_EQ(r.style.folder, nullptr);
  for (const char* t : r.style.textures) EXPECT_EQ(t, nullptr);
  EXPECT_STREQ(r.id, "mine");
  EXPECT_STREQ(r.label, "Mine");
  EXPECT_EQ(d.style.display_font, nullptr);
}

// The built-in palettes, spot-checked against the table: background,
// surface, success_bg, danger_text and placeholder of each theme.
TEST(ThemeText, BuiltinTextsGiveTheirPalettes) {
  // The colour columns stand for palette positions 0, 1, 15, 17 and 28, in that order.
  struct Expected {
    const char* id;
    const char* label;
    const char* background;
    const char* surface;
    const char* success_bg;
    const char* danger_text;
    const char* placeholder;
  } table[THEME_BUILTIN_COUNT] = {
      {"dark", "Dark", "#161826FF", "#232532FF", "#205B3DFF", "#FF8080FF", "#00000000"},
      {"light", "Light", "#F1F5F9FF", "#FFFFFFFF", "#BBEBC9FF", "#A11B25FF", "#A9B2BFFF"},
      {"high-contrast", "High Contrast", "#000000FF", "#000000FF", "#205B3DFF", "#FF8080FF", "#696969FF"},
      {"solarized", "Solarized Dark", "#002B36FF", "#073642FF", "#205B3DFF", "#FF8080FF", "#3A5B65FF"},
      {"nord", "Nord", "#2E3440FF", "#3B4252FF", "#205B3DFF", "#FFAAAAFF", "#6F788AFF"},
      {"dracula", "Dracula", "#282A36FF", "#343746FF", "#205B3DFF", "#FF8080FF", "#6E707EFF"},
      {"sepia", "Sepia", "#F1E7CFFF", "#FBF6E9FF", "#BBEBC9FF", "#A11B25FF", "#BCAF9DFF"},
  };
  for (int i = 0; i < THEME_BUILTIN_COUNT; i++) {
    // Names the theme in a failure message, since the checks below share their lines between all
    // rows.
    SCOPED_TRACE(table[i].id);
    const char* text = theme_builtin_text(i);
    ASSERT_NE(text, nullptr);
    ThemeRecord r;
    ASSERT_EQ(theme_txt_parse(text, strlen(text), &r), 1);
    EXPECT_STREQ(r.id, table[i].id);
    EXPECT_STREQ(r.label, table[i].label);
    EXPECT_EQ(theme_id_reserved(r.id), 1);
    EXPECT_EQ(hex(r.style.palette[0]), table[i].background);
    EXPECT_EQ(hex(r.style.palette[1]), table[i].surface);
    EXPECT_EQ(hex(r.style.palette[15]), table[i].success_bg);
    EXPECT_EQ(hex(r.style.palette[17]), table[i].danger_text);
    EXPECT_EQ(hex(r.style.palette[28]), table[i].placeholder);
    EXPECT_EQ(hex(r.style.reading_header_bg), "#00000000");
  }
  EXPECT_EQ(theme_builtin_text(THEME_BUILTIN_COUNT), nullptr);
}

TEST(ThemeText, InvalidTextsClearTheRecord) {
  const std::string base = "schema=1\nid=mine\nlabel=Mine\n";
  // Each text leaves the valid base form in one point, so a refusal can be put down to that point.
  const char* cases[] = {
      "schema=1\nid=mine\tx\nlabel=Mine\n",                 // a tab byte
      "schema=2\nid=mine\nlabel=Mine\n",                    // another schema
      "schema=1\nid=mine\n",                                // no label
      "schema=1\nid=mine\nlabel=Mine\nlabel=Again\n",       // a key twice
      "schema=1\nid=mine\nlabel=Mine\ntex_row_fit=tile\n",  // tex_row has no fit key
      "schema=1\nid=mine\nlabel=Mine\nblurb=\n",            // an empty value
      "schema=1\nid=mine\nlabel=Mine\njust words\n",        // no '='
      "schema=1\nid=mine\nlabel=Mine\nreading_panel_alpha=0100\n",
      "schema=1\nid=mine\nlabel=Mine\nreading_panel_alpha=256\n",
      "schema=1\nid=mine\nlabel=Mine\naccent=#AABBCC\n",  // six digits, no alpha
      "schema=1\nid=mine\nlabel=Mine\naccent=#ABC\n",
      "schema=1\nid=mine\nlabel=Mine\ntex_bar=Bar.png\n",
      "schema=1\nid=mine\nlabel=Mine\ntex_bar=.bar.png\n",
      "schema=1\nid=mine\nlabel=Mine\ntex_bar=a..png\n",
      "schema=1\nid=mine\nlabel=Mine\nfont_family=a/b\n",
      "schema=1\nid=Mine\nlabel=Mine\n",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    ThemeRecord r;
    // The non-zero fill makes untouched bytes visible; a fresh stack record might hold zeros by
    // chance.
    memset(&r, 0x5A, sizeof r);
    EXPECT_EQ(theme_txt_parse(text, strlen(text), &r), 0);
    EXPECT_TRUE(all_zero(r));
  }
  ThemeRecord r;
  EXPECT_EQ(theme_txt_parse(base.data(), 0, &r), 0);
  // The count-and-character constructor adds one real NUL byte; appending the literal "\0" would
  // add nothing.
  std::string with_nul = base + std::string(1, '\0');
  EXPECT_EQ(parse(with_nul, &r), 0);
  // The bulk sits in a comment line, so the size is at fault and not a key or value.
  std::string too_long = base + "#" + std::string(THEME_TXT_MAX_BYTES, 'x');
  EXPECT_EQ(parse(too_long, &r), 0);
}

TEST(ThemeText, AcceptedValues) {
  ThemeRecord r;
  // One text mixes CRLF and LF line ends, a comment, an empty line, lower-case hex digits and a
  // last line without a newline.
  ASSERT_EQ(parse("# comment\r\n\r\nschema=1\r\nid=mine\nlabel=Mine\naccent=#aabbcc80\ntex_bar=bar.png\n"
                  "tex_bar_fit=cover\nreading_panel_alpha=255\nlist_header_alpha=7\ndisplay_font=Serif One",
                  &r),
            1);
  EXPECT_EQ(hex(r.style.palette[6]), "#AABBCC80");
  EXPECT_STREQ(r.style.textures[0], "bar.png");
  // The texture pointer must lead into this record's own name block, in the slot of the same
  // index.
  EXPECT_EQ(r.style.textures[0], r.texture_names[0]);
  EXPECT_EQ(r.style.fit[0], THEME_FIT_COVER);
  EXPECT_EQ(r.style.reading_panel_alpha, 255);
  EXPECT_EQ(r.style.list_header_alpha, 7);
  EXPECT_STREQ(r.style.display_font, "Serif One");
}

TEST(ThemeText, LightSurfaceGetsLightSuccessColours) {
  ThemeRecord r;
  // Positions 15 to 17 are success_bg, success_text and danger_text; the text names none of them,
  // only a white surface.
  ASSERT_EQ(parse("schema=1\nid=bright\nlabel=Bright\nsurface=#FFFFFFFF\n", &r), 1);
  EXPECT_EQ(hex(r.style.palette[15]), "#BBEBC9FF");
  EXPECT_EQ(hex(r.style.palette[16]), "#0F172AFF");
  EXPECT_EQ(hex(r.style.palette[17]), "#A11B25FF");
  // A colour the text gives stays; a dark surface keeps the defaults.
  ASSERT_EQ(parse("schema=1\nid=bright\nlabel=Bright\nsurface=#FFFFFFFF\nok=#00000000\nsuccess_text=#01020304\n",
                  &r),
            1);
  EXPECT_EQ(hex(r.style.palette[16]), "#01020304");
  // The record is used again, so the light colours of the parse before must not survive: position
  // 15 goes back from #BBEBC9FF to #205B3DFF.
  ASSERT_EQ(parse("schema=1\nid=dim\nlabel=Dim\nsurface=#101010FF\n", &r), 1);
  EXPECT_EQ(hex(r.style.palette[15]), "#205B3DFF");
  EXPECT_EQ(hex(r.style.palette[17]), "#FFAAAAFF");
}

TEST(ThemeText, ReservedIds) {
  for (const char* id : {"nocturne", "dark", "light", "high-contrast", "solarized", "nord", "dracula", "sepia"})
    EXPECT_EQ(theme_id_reserved(id), 1) << id;
  EXPECT_EQ(theme_id_reserved("Dark"), 0);
  // A reserved id followed by more characters is not a match.
  EXPECT_EQ(theme_id_reserved("dark2"), 0);
  EXPECT_EQ(theme_id_reserved(nullptr), 0);
}

}  // namespace
