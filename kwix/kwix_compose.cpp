/*
 * Turns a styled message into a KWIX document and recolours finished documents for a given text
 * colour and background. The editing functions change a caller-owned ComposeStyles record in
 * place. compose_build_kwix then checks that record and passes it to build, which assembles
 * resources, styles and text in that order, encodes them and decodes the result as a check.
 * Working data for building and recolouring sits in an arena that lives for one call, so a result
 * is copied to malloc'd memory before the arena is freed. Failure reasons travel through one
 * message buffer in which the first text written stays.
 */
#include "kwix/kwix_compose.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kwix/kwix_decode.h"
#include "kwix/kwix_layout.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_resources.h"
#include "kwix/kwix_styles.h"
#include "kwix/kwix_text.h"
#include "kwix/kwix_writer.h"

const char* const COMPOSE_MSG_MISSING_TEXT = "Missing document text";
const char* const COMPOSE_MSG_TOO_LONG = "Message text is too long";
const char* const COMPOSE_MSG_BAD_FORMAT = "Unsupported body format";
const char* const COMPOSE_MSG_BAD_STYLES = "Invalid compose styles or images";
const char* const COMPOSE_MSG_FONT_MISSING = "Embedded font is missing or exceeds 512 KiB";
const char* const COMPOSE_MSG_FONT_TYPE = "Choose a TrueType or OpenType font under 512 KiB";
const char* const COMPOSE_MSG_IMAGE_MISSING = "An embedded image is missing, empty, or exceeds 512 KiB";
const char* const COMPOSE_MSG_IMAGE_TYPE = "Embedded images must be PNG or JPEG";
const char* const COMPOSE_MSG_INVALID = "Document is invalid or exceeds 512 KiB including images";

namespace {

// Working arena of the compose path (grows as needed).
constexpr size_t kComposeArenaBytes = 64 * 1024;

// File signatures (on disk).
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
const uint8_t kJpegSignature[3] = {0xFF, 0xD8, 0xFF};
const uint8_t kTrueTypeTag[4] = {0x00, 0x01, 0x00, 0x00};
const uint8_t kOpenTypeTag[4] = {'O', 'T', 'T', 'O'};

// Byte layout of a style entry, as the code here reads it: 0-1 font id, 2 size, 3 flag bits, 4-5
// colour, 6-7 second colour. Two-byte values are stored low byte first, so a colour below 256
// fills the first byte and leaves 0 in the second.
const uint8_t kDefaultEntry[8] = {0, 0, COMPOSE_DEFAULT_SIZE, 0, KWIX_COLOUR_THEME_TEXT, 0, KWIX_COLOUR_DEFAULT2, 0};

// Writes only into an empty buffer, so the most specific reason, set deepest in the build,
// survives the general message that compose_build_kwix adds at the end. The buffer must therefore
// be cleared before a build starts.
void set_message(char* message, size_t size, const char* text) {
  if (message && size > 0 && message[0] == '\0') std::snprintf(message, size, "%s", text);
}

uint16_t entry_u16(const uint8_t* e, int at) { return (uint16_t)(e[at] | (e[at + 1] << 8)); }
void entry_set_u16(uint8_t* e, int at, uint16_t v) {
  e[at] = (uint8_t)v;
  e[at + 1] = (uint8_t)(v >> 8);
}

bool starts_with(const uint8_t* data, size_t length, const uint8_t* prefix, size_t n) {
  return length >= n && std::memcmp(data, prefix, n) == 0;
}

// Needs at <= length: the subtraction is unsigned and would wrap to a huge value otherwise.
bool starts_with_text(const char* text, size_t at, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length - at >= n && std::memcmp(text + at, prefix, n) == 0;
}

// Appends one resource record to `b`, keeping all of them within the limit.
bool add_resource(KwixBuffer* b, uint8_t id, uint8_t type, const uint8_t* data, size_t length) {
  // The 6 is the record header: one byte id, one byte type, four bytes length. A font of
  // COMPOSE_FONT_MAX bytes gives 524282 + 6 = 524288, which fills the limit exactly and leaves no
  // room for an image.
  if (b->length + 6 + length > COMPOSE_FILE_MAX) return false;
  return kwix_buffer_u8(b, id) == KWIX_OK && kwix_buffer_u8(b, type) == KWIX_OK &&
         kwix_buffer_u32(b, (uint32_t)length) == KWIX_OK && kwix_buffer_put(b, data, length) == KWIX_OK;
}

// State shared by the steps of one build. The pointers are borrowed from compose_build_kwix, which
// also initialises and frees the arena; cs must already have passed its range checks, because the
// steps index arrays with its counts.
struct Build {
  const char* subject;
  const char* text;
  size_t length;
  const ComposeStyles* cs;
  KwixArena arena;
  char* message;
  size_t message_size;
  // Returns false so that a step can record its reason and leave in one statement.
  bool fail(const char* text_) {
    set_message(message, message_size, text_);
    return false;
  }
};

// Resources: the font (id 94), then the images (ids 0 .. 3).
bool build_resources(Build& b, KwixBuffer* res) {
  const ComposeStyles& cs = *b.cs;
  if (cs.font_path[0]) {
    uint8_t* font = nullptr;
    size_t n = 0;
    if (!compose_file_read(cs.font_path, &font, &n)) return b.fail(COMPOSE_MSG_FONT_MISSING);
    bool ok = n >= COMPOSE_FONT_MIN && n <= COMPOSE_FONT_MAX &&
              (starts_with(font, n, kTrueTypeTag, 4) || starts_with(font, n, kOpenTypeTag, 4));
    bool added = ok && add_resource(res, COMPOSE_FONT_RESOURCE_ID, KWIX_RES_FONT, font, n);
    // add_resource has copied the bytes by now, so the file buffer is released before either
    // result is tested and no return path leaks it. A wrong type gets its own message, while a
    // full resource buffer leaves the message to the caller.
    std::free(font);
    if (!ok) return b.fail(COMPOSE_MSG_FONT_TYPE);
    if (!added) return false;
  }
  for (int k = 0; k < cs.image_count; ++k) {
    const ComposeImage& im = cs.images[k];
    uint8_t* data = nullptr;
    size_t n = 0;
    // A position equal to the text length is valid and puts the image after the last character.
    // The position is tested first, so a file is read only for an anchor that fits.
    if (im.position < 0 || (size_t)im.position > b.length || !compose_file_read(im.path, &data, &n))
      return b.fail(COMPOSE_MSG_IMAGE_MISSING);
    int type = starts_with(data, n, kPngSignature, 8)    ? KWIX_RES_PNG
               : starts_with(data, n, kJpegSignature, 3) ? KWIX_RES_JPEG
                                                         : -1;
    // The image's index doubles as its resource id. build puts the same number in the image
    // definition and build_text writes it after SYN, so the three must stay in step.
    bool added = type >= 0 && add_resource(res, (uint8_t)k, (uint8_t)type, data, n);
    std::free(data);
    if (type < 0) return b.fail(COMPOSE_MSG_IMAGE_TYPE);
    if (!added) return false;
  }
  return true;
}

// The text section of the composed text (control codes of the text section).
bool build_text(Build& b, KwixBuffer* out) {
  const ComposeStyles& cs = *b.cs;
  const uint8_t* t = (const uint8_t*)b.text;
  const size_t n = b.length;
  const bool autofmt = cs.body_format == KWIX_BODY_NATIVE && cs.no_auto_format == 0;
  int cur = -1;         // open style, -1 none
  size_t link_end = 0;  // 0: no link open (a link never ends at 0)
  bool in_item = false;
  auto put = [&](std::initializer_list<uint8_t> bytes) {
    for (uint8_t x : bytes)
      if (kwix_buffer_u8(out, x) != KWIX_OK) return false;
    return true;
  };
  // Several images may share one offset; they are written in index order.
  auto images_at = [&](size_t j) {
    for (int k = 0; k < cs.image_count; ++k)
      if ((size_t)cs.images[k].position == j && !put({KWIX_CC_SYN, (uint8_t)k})) return false;
    return true;
  };
  if (!put({KWIX_CC_STX})) return false;
  // Runs one step past the last byte so that an item still open at the end is closed and images
  // anchored at the text length are written.
  for (size_t j = 0; j <= n; ++j) {
    if (in_item && (j == n || t[j] == '\n')) {
      // The style run is closed before the item so that the codes nest. Setting cur to -1 makes
      // the next byte open a fresh run, even in the same style.
      if (cur >= 0 && !put({KWIX_CC_DC4})) return false;
      cur = -1;
      if (!put({KWIX_CC_ETB})) return false;
      in_item = false;
    }
    if (!images_at(j)) return false;
    if (j == n) break;
    if (autofmt) {
      bool line_start = j == 0 || t[j - 1] == '\n';
      if (line_start && j + 1 < n && t[j] == '-' && t[j + 1] == ' ') {
        if (cur >= 0 && !put({KWIX_CC_DC4})) return false;
        cur = -1;
        if (!put({KWIX_CC_EM, 0, 0})) return false;
        in_item = true;
        // An image anchored on the skipped space stands at the item's start.
        if (!images_at(j + 1)) return false;
        ++j;  // the loop steps past the space
        continue;
      }
      bool word_start = j == 0 || t[j - 1] == '\t' || t[j - 1] == '\n' || t[j - 1] == ' ';
      if (link_end == 0 && word_start &&
          (starts_with_text(b.text, j, n, "https://") || starts_with_text(b.text, j, n, "http://"))) {
        size_t e = j;
        while (e < n && t[e] > 32) ++e;
        size_t len = e - j;
        // The length is stored in one byte, so an address of 256 bytes or more stays ordinary
        // text.
        if (len < 256) {
          if (!put({KWIX_CC_SO, 0, (uint8_t)len}) || kwix_buffer_put(out, t + j, len) != KWIX_OK) return false;
          link_end = e;
        }
      }
    }
    // Formats other than native use style 0 for the whole text and ignore char_style.
    int style = cs.body_format != KWIX_BODY_NATIVE ? 0 : cs.char_style[j];
    // Guards against an index with no entry in the table, which would leave the run referring to
    // an undefined style.
    if (style >= cs.style_count) return false;
    if (style != cur) {
      if (cur >= 0 && !put({KWIX_CC_DC4})) return false;
      if (!put({KWIX_CC_DC1, (uint8_t)style})) return false;
      cur = style;
    }
    uint8_t c = t[j];
    // Bytes below 32 serve as markup in this section, so a stray one in the message would be read
    // as a code. Only tab and line breaks are let through.
    if (c < 32 && c != '\t' && c != '\n' && c != '\r') return false;
    // Line breaks are normalised to a newline: "a\r\nb" gives "a\nb", and a lone carriage return
    // becomes a newline. The value 0 can mean "write nothing" because the text is NUL-terminated
    // and holds no zero byte itself.
    if (c == '\r') {
      if (j + 1 < n && t[j + 1] == '\n') {
        c = 0;  // dropped: the newline follows
      } else {
        c = '\n';
      }
    }
    if (c != 0 && !put({c})) return false;
    if (link_end != 0 && j + 1 == link_end) {
      if (!put({KWIX_CC_SI})) return false;
      link_end = 0;
    }
  }
  if (cur >= 0 && !put({KWIX_CC_DC4})) return false;
  return put({KWIX_CC_ETX});
}

// Order matters: the text is parsed against the parsed styles, and both, with the resources, must
// be in the model before it is encoded. The outputs are set only once everything has succeeded.
bool build(Build& b, uint8_t** out, size_t* out_length) {
  const ComposeStyles& cs = *b.cs;
  KwixArena* arena = &b.arena;
  if (cs.layout_id >= 256 && !kwix_layout_find(cs.layout_id)) return false;

  KwixBuffer res;
  kwix_buffer_init(&res, arena);
  if (!build_resources(b, &res)) return false;

  // Styles: the Text sub-table and, with images, one ImageDef per image.
  KwixBuffer styles;
  kwix_buffer_init(&styles, arena);
  if (kwix_buffer_u16(&styles, cs.layout_id) != KWIX_OK) return false;
  // Each table is introduced by GS, including the ones that stay empty, so that a table is known
  // by its place in the sequence.
  for (int i = 0; i < KWIX_STYLE_TABLE_COUNT; ++i) {
    if (kwix_buffer_u8(&styles, KWIX_GS) != KWIX_OK) return false;
    if (i == KWIX_STYLE_TEXT) {
      // The count sits above two low bits that stay 0. The largest count, 63, gives 63 << 2 = 252,
      // which still fits the byte.
      if (kwix_buffer_u8(&styles, (uint8_t)(cs.style_count << 2)) != KWIX_OK ||
          kwix_buffer_put(&styles, cs.styles, (size_t)cs.style_count * 8) != KWIX_OK)
        return false;
    } else if (i == KWIX_STYLE_IMAGE_DEF && cs.image_count > 0) {
      if (kwix_buffer_u8(&styles, (uint8_t)(cs.image_count << 2)) != KWIX_OK) return false;
      for (int k = 0; k < cs.image_count; ++k) {
        uint8_t def[8] = {0, (uint8_t)k, 0, 0, 0, 0, 0, 0};
        if (kwix_buffer_put(&styles, def, 8) != KWIX_OK) return false;
      }
    }
  }
  KwixDocumentModel m;
  std::memset(&m, 0, sizeof(m));
  m.version = KWIX_VERSION_V1;
  if (kwix_styles_parse(styles.data, (size_t)styles.length, arena, &m.styles) != KWIX_OK) return false;
  m.styles_parsed = 1;

  KwixBuffer text;
  kwix_buffer_init(&text, arena);
  if (!build_text(b, &text)) return false;
  if (kwix_text_parse(text.data, (size_t)text.length, &m.styles, arena, &m.text) != KWIX_OK) return false;
  m.text_parsed = 1;
  m.text_raw = {text.data, text.length};
  m.resources_raw = {res.data, res.length};
  // Parsed as well, so that the writer counts images and the font among the
  // document's required features.
  if (res.length > 0) {
    if (kwix_resources_parse(res.data, (size_t)res.length, arena, &m.resources) != KWIX_OK) return false;
    m.resources_parsed = 1;
  }

  const uint8_t file_type = 1, version = 1, format = cs.body_format;
  // The pairs point at local variables and at the caller's subject, so encoding has to finish
  // before this function returns.
  KwixMetaPair pairs[4] = {{KWIX_KEY_META_FILE_TYPE, &file_type, 1},
                           {KWIX_KEY_SUBJECT, (const uint8_t*)b.subject, std::strlen(b.subject)},
                           {KWIX_KEY_VERSION, &version, 1},
                           {KWIX_KEY_BODY_FORMAT, &format, 1}};
  m.meta.pairs = pairs;
  m.meta.count = 4;

  KwixSlice doc = {nullptr, 0};
  if (kwix_encode_compressed(&m, arena, &doc) != KWIX_OK) return false;
  if (doc.length == 0 || doc.length > KWIX_DOCUMENT_MAX_BYTES) return false;
  // Reads the new document back before handing it out, so that one the decoder refuses, or whose
  // text it does not parse, counts as a failed build.
  KwixDocument check;
  if (kwix_decode(doc.data, (size_t)doc.length, nullptr, &check, arena) != KWIX_OK || !check.text_parsed) return false;
  uint8_t* copy = (uint8_t*)std::malloc((size_t)doc.length);
  if (!copy) return false;
  std::memcpy(copy, doc.data, (size_t)doc.length);
  *out = copy;
  *out_length = (size_t)doc.length;
  return true;
}

// One channel scaled to 0 .. 1 and linearised.
double linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// Does no masking: r and b must be 0 .. 31 and g 0 .. 63, or the fields would run into each other.
uint16_t pack565(int r, int g, int b) { return (uint16_t)((r << 11) | (g << 5) | b); }

// The colour for one Text entry (see kwix_adjust_contrast).
uint16_t contrast_colour(uint16_t colour, uint16_t fg, uint16_t bg, bool keep_colours) {
  if (colour == KWIX_COLOUR_THEME_TEXT || (colour >= KWIX_COLOUR_THEME_FIRST && colour <= KWIX_COLOUR_THEME_LAST))
    return fg;
  if (!keep_colours) return 0xFFFF;
  if (rgb565_contrast(colour, bg) >= 4.5) return colour;
  int r = colour >> 11, g = (colour >> 5) & 0x3F, b = colour & 0x1F;
  if (rgb565_relative_luminance(bg) < 0.5) {
    // Blends towards white on a dark background. Red 8 at s = 16 gives 8 + 16 * 23 / 32 = 19, and
    // s = 32 reaches full white.
    for (int s = 1; s <= 32; ++s) {
      uint16_t c = pack565(r + s * (31 - r) / 32, g + s * (63 - g) / 32, b + s * (31 - b) / 32);
      if (rgb565_contrast(c, bg) >= 4.5) return kwix_palette_theme_index(c, 1);
    }
    return 0xFFFF;
  }
  // Scales towards black on a light background. Red 31 at s = 16 gives 31 * 15 / 31 = 15, and s =
  // 31 reaches black.
  for (int s = 0; s <= 31; ++s) {
    uint16_t c = pack565(r * (31 - s) / 32, g * (31 - s) / 32, b * (31 - s) / 32);
    if (rgb565_contrast(c, bg) >= 4.5) return kwix_palette_theme_index(c, 1);
  }
  return 0x0000;
}

}  // namespace

void compose_styles_init(ComposeStyles* cs) {
  if (!cs) return;
  // Zeroed char_style and current_style refer to entry 0, which is why the default entry has to be
  // installed there.
  std::memset(cs, 0, sizeof(*cs));
  std::memcpy(cs->styles[0], kDefaultEntry, 8);
  cs->style_count = 1;
}

// Example: old length 10, position 4, removed 2, inserted 3. The four tail bytes move from 6 to 7,
// bytes 4 to 6 take current_style, and the new length is 11. An image at 8 moves to 9, and one at
// 5, inside the removed range, falls back to 4.
void compose_styles_on_edit(ComposeStyles* cs, int old_length, int position, int removed, int inserted) {
  if (!cs || position < 0 || removed < 0 || inserted < 0) return;
  if (old_length < 0 || old_length > (int)COMPOSE_TEXT_MAX) return;
  if ((long)position + removed > old_length) return;
  long new_length = (long)old_length - removed + inserted;
  if (new_length > (long)COMPOSE_TEXT_MAX) return;
  size_t tail = (size_t)(old_length - position - removed);
  // Source and destination can overlap, hence memmove; it must run before the inserted range is
  // filled, or the tail's styles would be overwritten.
  std::memmove(cs->char_style + position + inserted, cs->char_style + position + removed, tail);
  std::memset(cs->char_style + position, cs->current_style, (size_t)inserted);
  // Clears what lies past the new end so that no old style index lingers there.
  std::memset(cs->char_style + new_length, 0, sizeof(cs->char_style) - (size_t)new_length);
  int count = cs->image_count < 0                         ? 0
              : cs->image_count > (int)COMPOSE_MAX_IMAGES ? (int)COMPOSE_MAX_IMAGES
                                                          : cs->image_count;
  for (int k = 0; k < count; ++k) {
    int32_t& at = cs->images[k].position;
    // With nothing removed, an image exactly at the insertion point moves along behind the new
    // text.
    if (at >= position + removed)
      at += inserted - removed;
    else if (at > position)
      at = position;
  }
}

int compose_styles_apply(ComposeStyles* cs, int start, int end, int change) {
  if (!cs || start < 0 || start > end || end > (int)COMPOSE_TEXT_MAX) return 0;
  // Initialising clears the whole record, including font path and images, so a caller should do it
  // before filling those in.
  if (cs->style_count == 0) compose_styles_init(cs);
  if (cs->style_count > COMPOSE_MAX_STYLES) return 0;
  // The first byte's style is the base for the whole range. If the first byte is bold and the rest
  // is not, a bold change makes all of it non-bold, and other differences inside the range are
  // levelled too.
  int base = start < end ? cs->char_style[start] : cs->current_style;
  if (base >= cs->style_count) return 0;
  uint8_t e[8];
  std::memcpy(e, cs->styles[base], 8);
  switch (change) {
    case COMPOSE_CHANGE_BOLD:
      e[3] ^= COMPOSE_FLAG_BOLD;
      break;
    case COMPOSE_CHANGE_ITALIC:
      e[3] ^= COMPOSE_FLAG_ITALIC;
      break;
    case COMPOSE_CHANGE_UNDERLINE:
      e[3] ^= COMPOSE_FLAG_UNDERLINE;
      break;
    case COMPOSE_CHANGE_FONT:
      // Any font other than the theme font switches back to it. The other direction needs an
      // embedded font path and is refused without one.
      if (entry_u16(e, 0) != 0)
        entry_set_u16(e, 0, COMPOSE_FONT_THEME);
      else if (cs->font_path[0])
        entry_set_u16(e, 0, COMPOSE_FONT_EMBEDDED);
      else
        return 0;
      break;
    case COMPOSE_CHANGE_SIZE:
      e[2] = e[2] < 24 ? (uint8_t)(e[2] + 2) : (uint8_t)12;
      break;
    case COMPOSE_CHANGE_COLOUR: {
      uint16_t c = entry_u16(e, 4);
      uint16_t next = c == KWIX_COLOUR_THEME_TEXT ? 31 : c == 31 ? 0xF800 : KWIX_COLOUR_THEME_TEXT;
      entry_set_u16(e, 4, next);
      break;
    }
    default:
      return 0;
  }
  // An equal entry is reused, so switching bold on and off again returns to the earlier entry
  // instead of using up the table. Entries are not removed here, and a new combination is refused
  // once all 63 are taken.
  int index = -1;
  for (int i = 0; i < cs->style_count; ++i) {
    if (std::memcmp(cs->styles[i], e, 8) == 0) {
      index = i;
      break;
    }
  }
  if (index < 0) {
    if (cs->style_count >= COMPOSE_MAX_STYLES) return 0;
    index = cs->style_count++;
    std::memcpy(cs->styles[index], e, 8);
  }
  // Also set for a non-empty range, so text typed next continues in the style just applied.
  cs->current_style = (uint8_t)index;
  std::memset(cs->char_style + start, index, (size_t)(end - start));
  return 1;
}

int compose_file_read(const char* path, uint8_t** out, size_t* out_length) {
  if (!out || !out_length) return 0;
  *out = nullptr;
  *out_length = 0;
  if (!path || !path[0]) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  // Read one byte past the limit to tell a larger file from one that fits.
  uint8_t* data = (uint8_t*)std::malloc(COMPOSE_FILE_MAX + 1);
  size_t n = data ? std::fread(data, 1, COMPOSE_FILE_MAX + 1, f) : 0;
  bool ok = data && !std::ferror(f) && n >= 1 && n <= COMPOSE_FILE_MAX;
  std::fclose(f);
  if (!ok) {
    std::free(data);
    return 0;
  }
  // If shrinking fails, realloc leaves the original block valid, so that larger block is handed
  // out instead.
  uint8_t* fit = (uint8_t*)std::realloc(data, n);
  *out = fit ? fit : data;
  *out_length = n;
  return 1;
}

size_t compose_text_characters(const char* text, size_t length) {
  size_t characters = 0;
  // Continuation bytes have the form 10xxxxxx. For the pair 0xC3 0xA9, the first masks to 0xC0 and
  // counts, the second to 0x80 and does not, giving one character.
  for (size_t i = 0; i < length; i++) characters += (static_cast<uint8_t>(text[i]) & 0xC0) != 0x80;
  return characters;
}

int compose_build_kwix(const char* subject, const char* text, const ComposeStyles* styles, uint8_t** out,
                       size_t* out_length, char* message, size_t message_size) {
  if (message && message_size) message[0] = '\0';
  if (out) *out = nullptr;
  if (out_length) *out_length = 0;
  if (!out || !out_length || !subject || !text) {
    set_message(message, message_size, COMPOSE_MSG_MISSING_TEXT);
    return 0;
  }
  size_t length = std::strlen(text);
  // Both limits are needed: a run of continuation bytes counts as no characters at all, and the
  // byte limit keeps build_text inside char_style.
  if (length > COMPOSE_MESSAGE_BYTES_MAX || compose_text_characters(text, length) > COMPOSE_MESSAGE_CHARS_MAX) {
    set_message(message, message_size, COMPOSE_MSG_TOO_LONG);
    return 0;
  }
  // A default record lives on the heap: it is larger than a stack frame should be.
  ComposeStyles* fallback = nullptr;
  // A record with style_count 0 is treated like a null one: the default is used and its font,
  // images and format are ignored.
  if (styles && styles->style_count != 0) {
    if (styles->body_format > KWIX_BODY_HTML) {
      set_message(message, message_size, COMPOSE_MSG_BAD_FORMAT);
      return 0;
    }
    if (styles->style_count > COMPOSE_MAX_STYLES || styles->image_count < 0 ||
        styles->image_count > (int)COMPOSE_MAX_IMAGES) {
      set_message(message, message_size, COMPOSE_MSG_BAD_STYLES);
      return 0;
    }
  } else {
    fallback = (ComposeStyles*)std::malloc(sizeof(ComposeStyles));
    if (!fallback) return 0;
    compose_styles_init(fallback);
    styles = fallback;
  }
  Build b{subject, text, length, styles, {}, message, message_size};
  if (kwix_arena_init(&b.arena, kComposeArenaBytes) != KWIX_OK) {
    std::free(fallback);
    return 0;
  }
  bool ok = build(b, out, out_length);
  // Possible at this point because build has already copied the document out of the arena.
  kwix_arena_free(&b.arena);
  std::free(fallback);
  if (!ok) set_message(message, message_size, COMPOSE_MSG_INVALID);
  return ok ? 1 : 0;
}

double rgb565_relative_luminance(uint16_t colour) {
  double r = linear((colour >> 11) / 31.0);
  double g = linear(((colour >> 5) & 0x3F) / 63.0);
  double b = linear((colour & 0x1F) / 31.0);
  // The weights add up to 1, so black gives 0 and white gives 1; green counts most and blue least.
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

double rgb565_contrast(uint16_t a, uint16_t b) {
  double la = rgb565_relative_luminance(a), lb = rgb565_relative_luminance(b);
  // Ordering the two makes the result independent of argument order. It runs from 1 for equal
  // colours to 1.05 / 0.05 = 21 for black and white.
  if (la < lb) {
    double t = la;
    la = lb;
    lb = t;
  }
  return (la + 0.05) / (lb + 0.05);
}

// Decodes into an arena, changes the Text colours and the page background in the model, then
// encodes it again. Only version-1 documents with parsed styles and text are accepted, and the
// outputs stay null and 0 on failure.
int kwix_adjust_contrast(const uint8_t* document, size_t length, uint16_t text_colour, uint16_t background,
                         uint8_t** out, size_t* out_length) {
  if (!out || !out_length) return 0;
  *out = nullptr;
  *out_length = 0;
  if (!document || length < 1 || length > KWIX_DOCUMENT_MAX_BYTES) return 0;
  KwixArena arena;
  if (kwix_arena_init(&arena, 2 * length + kComposeArenaBytes) != KWIX_OK) return 0;
  int result = 0;
  KwixDocument doc;
  if (kwix_decode(document, length, nullptr, &doc, &arena) == KWIX_OK && doc.version == KWIX_VERSION_V1 &&
      doc.styles_parsed && doc.text_parsed) {
    uint16_t fg = kwix_palette_theme_index(text_colour, 1);
    uint16_t bg = kwix_palette_theme_index(background, 1);
    // False only for white text on black; contrast_colour then turns every entry white, own
    // colours included.
    bool keep_colours = bg != 0 || fg != 0xFFFF;
    KwixStyleTable& t = doc.styles.tables[KWIX_STYLE_TEXT];
    bool ok = true;
    if (t.count > 0 && t.stride >= 8) {
      // The colours are changed in a copy, so the bytes the decoded table pointed to stay as they
      // were.
      uint8_t* copy = (uint8_t*)kwix_arena_alloc(&arena, (size_t)t.records.length);
      ok = copy != nullptr;
      if (ok) {
        std::memcpy(copy, t.records.data, (size_t)t.records.length);
        for (uint32_t i = 0; i < t.count; ++i) {
          // Steps by the table's own stride, since records may be longer than 8 bytes; only the
          // colour at bytes 4-5 changes.
          uint8_t* e = copy + (size_t)i * t.stride;
          entry_set_u16(e, 4, contrast_colour(entry_u16(e, 4), fg, bg, keep_colours));
        }
        t.records.data = copy;
      }
    }
    // A page background whose first byte is GS would read back as no
    // background; one step less blue (invisible) keeps it expressible.
    uint16_t stored_bg = (bg & 0xFF) == KWIX_GS ? (uint16_t)(bg - 1) : bg;
    uint8_t* page = (uint8_t*)kwix_arena_alloc_zeroed(&arena, 1, KWIX_PAGE_BACKGROUND_SIZE);
    if (ok && page) {
      entry_set_u16(page, 0, stored_bg);
      doc.styles.has_page_background = 1;
      doc.styles.page_background = {page, KWIX_PAGE_BACKGROUND_SIZE};
      // The raw bytes still describe the styles before the change and no longer match the tables,
      // so they are dropped before writing.
      doc.styles_raw = {nullptr, 0};
      KwixWriteOptions opt;
      kwix_write_options_from(&doc, &opt);
      KwixSlice written = {nullptr, 0};
      if (kwix_encode(&doc, &opt, &arena, &written) == KWIX_OK && written.length >= 1 &&
          written.length <= KWIX_DOCUMENT_MAX_BYTES) {
        uint8_t* copy = (uint8_t*)std::malloc((size_t)written.length);
        if (copy) {
          std::memcpy(copy, written.data, (size_t)written.length);
          *out = copy;
          *out_length = (size_t)written.length;
          result = 1;
        }
      }
    }
  }
  // The model and the encoded bytes live in this arena, so it is freed only after the result has
  // been copied.
  kwix_arena_free(&arena);
  return result;
}
