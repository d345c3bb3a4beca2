// The compose editor's styled text and its conversion to a KWIX document. The
// editor keeps a message as plain UTF-8 text plus one fixed-size
// ComposeStyles record: a small table of character styles, one style index
// per text byte, up to four anchored images and an optional embedded font.
// compose_build_kwix turns text and record into a version-1 document;
// kwix_adjust_contrast re-colours a document's text styles against a theme.
//
// The record is plain memory, copied by value with the compose form. Buffers
// handed out (documents, file contents) are malloc'd and owned by the caller,
// who releases them with free(). Nothing here keeps state; any thread may
// call, one record at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// Limits (the finished document and each embedded file, on disk and on the wire).
enum : uint32_t {
  COMPOSE_TEXT_MAX = 16383,  // bytes of text the editor's style edits cover
  // A built message text: at most this many characters (UTF-8 code points),
  // so at most four times as many bytes.
  COMPOSE_MESSAGE_CHARS_MAX = 16383,
  COMPOSE_MESSAGE_BYTES_MAX = 4 * COMPOSE_MESSAGE_CHARS_MAX,
  COMPOSE_MAX_STYLES = 63,   // style entries
  COMPOSE_MAX_IMAGES = 4,
  COMPOSE_PATH_SIZE = 512,    // path buffers (511 bytes and the NUL)
  COMPOSE_FILE_MAX = 524288,  // an embedded file, and all resources together
  COMPOSE_FONT_MIN = 12,
  COMPOSE_FONT_MAX = 524282,
};
constexpr size_t KWIX_DOCUMENT_MAX_BYTES = 524288;  // a composed or stored document

// Style entries are 8-byte Text records of tier 0 (on the wire).
enum : uint16_t {
  COMPOSE_FONT_THEME = 0,
  COMPOSE_FONT_EMBEDDED = 0x0FFE,  // font id 4094: resource 94
};
enum : uint8_t {
  COMPOSE_FONT_RESOURCE_ID = 94,
  COMPOSE_FLAG_BOLD = 0x01,
  COMPOSE_FLAG_ITALIC = 0x02,
  COMPOSE_FLAG_UNDERLINE = 0x04,
  COMPOSE_DEFAULT_SIZE = 16,
};
// Colour values of a Text record: RGB 5-6-5, or a theme code 12 .. 17.
enum : uint16_t {
  KWIX_COLOUR_THEME_FIRST = 12,
  KWIX_COLOUR_THEME_LAST = 16,
  KWIX_COLOUR_THEME_TEXT = 17,  // the theme's text colour
  KWIX_COLOUR_DEFAULT2 = 12,    // default second colour
};

// The edits compose_styles_apply knows.
enum : int {
  COMPOSE_CHANGE_BOLD = 0,
  COMPOSE_CHANGE_ITALIC = 1,
  COMPOSE_CHANGE_UNDERLINE = 2,
  COMPOSE_CHANGE_FONT = 3,    // theme font <-> embedded font
  COMPOSE_CHANGE_SIZE = 4,    // +2 up to 24, then back to 12
  COMPOSE_CHANGE_COLOUR = 5,  // theme text -> 31 -> 0xF800 -> theme text
};

struct ComposeImage {
  int32_t position;  // text byte offset at which the image stands
  char path[COMPOSE_PATH_SIZE];
};

struct ComposeStyles {
  uint8_t body_format;     // KWIX_BODY_*; above 3 is refused
  uint8_t no_auto_format;  // 1: no "- " list items or web-address links
  uint16_t layout_id;      // from 256 it must exist in the layout table
  uint8_t style_count;     // 1 .. 63; 0: not initialised
  uint8_t current_style;   // given to newly typed text
  uint8_t styles[COMPOSE_MAX_STYLES][8];
  uint8_t char_style[COMPOSE_MESSAGE_BYTES_MAX + 1];  // style index of each text byte
  char font_path[COMPOSE_PATH_SIZE];         // font to embed; empty for none
  int32_t image_count;                       // 0 .. 4
  ComposeImage images[COMPOSE_MAX_IMAGES];
};

// User-facing messages of compose_build_kwix (shown as they stand).
extern const char* const COMPOSE_MSG_MISSING_TEXT;
extern const char* const COMPOSE_MSG_TOO_LONG;
extern const char* const COMPOSE_MSG_BAD_FORMAT;
extern const char* const COMPOSE_MSG_BAD_STYLES;
extern const char* const COMPOSE_MSG_FONT_MISSING;
extern const char* const COMPOSE_MSG_FONT_TYPE;
extern const char* const COMPOSE_MSG_IMAGE_MISSING;
extern const char* const COMPOSE_MSG_IMAGE_TYPE;
extern const char* const COMPOSE_MSG_INVALID;

// The record and its edits
// Zeroes the record; one style: the default entry (theme font, size 16, theme
// text colour).
void compose_styles_init(ComposeStyles* styles);
// Keeps char_style and image anchors in step with a text edit that removed
// `removed` bytes at `position` and inserted `inserted` there. Ignored when
// the edit does not fit the old text or the new length exceeds the limit.
void compose_styles_on_edit(ComposeStyles* styles, int old_length, int position, int removed, int inserted);
// Applies a COMPOSE_CHANGE_* to the bytes [start, end) (or to newly typed
// text when start == end); 1 done, 0 refused (record unchanged).
int compose_styles_apply(ComposeStyles* styles, int start, int end, int change);

// Files
// 1 with a malloc'd copy of the whole file when it holds 1 .. 524,288 bytes;
// 0 when missing, empty, larger or unreadable.
int compose_file_read(const char* path, uint8_t** out, size_t* out_length);

// Building
// The characters (UTF-8 code points: bytes that do not continue a sequence)
// of `length` bytes of text.
size_t compose_text_characters(const char* text, size_t length);
// Builds a version-1 document from the subject, the NUL-terminated text (at
// most COMPOSE_MESSAGE_CHARS_MAX characters) and the record (null: the
// default record). 1 with a malloc'd document; 0 with one message in
// `message`.
int compose_build_kwix(const char* subject, const char* text, const ComposeStyles* styles, uint8_t** out,
                       size_t* out_length, char* message, size_t message_size);

// Contrast
// Relative luminance 0 .. 1 of an RGB 5-6-5 colour.
double rgb565_relative_luminance(uint16_t colour);
// (lighter + 0.05) / (darker + 0.05).
double rgb565_contrast(uint16_t a, uint16_t b);
// Re-colours the document's Text styles for `text_colour` on `background`
// and gives it that page background. 1 with a malloc'd document, else 0.
int kwix_adjust_contrast(const uint8_t* document, size_t length, uint16_t text_colour, uint16_t background,
                         uint8_t** out, size_t* out_length);
