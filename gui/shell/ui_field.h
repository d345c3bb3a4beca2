// Text-field slots: how each editable field's text was laid out in the last
// frame, kept in the UI context so that a click or a drag can be turned into
// a caret byte offset. A field is named by its slot number 1..35 (the FIELD
// action's index and the controllers' focus number); slot 0 is unused.
//
// The widget that draws a field calls ui_field_layout during the frame's
// layout; the hit tests read the slot during the next frame's pointer update.
// Widths are measured through the context's measure function, one character
// at a time. Main thread only; nothing here allocates.
#pragma once

#include <cstdint>

struct UiContext;  // ui_context.h

// Bytes of the UTF-8 character whose lead byte is `lead`; 1 for a byte that
// leads none.
int32_t ui_utf8_length(unsigned char lead);

enum : int32_t {
  UI_FIELD_SLOTS = 36,        // slots 0..35, 1..35 used
  UI_FIELD_MAX_LINES = 1024,  // text past the last stored line is not laid out
};

// One laid-out line. A line feed that ends a line belongs to it.
struct UiFieldLine {
  int32_t start;   // byte offset in the slot's text
  int32_t length;  // bytes
  float width;     // pixels, the sum of the characters' widths
};

struct UiFieldSlot {
  int32_t laid_out;  // 1 when laid out this frame; the frame layout clears it
  int32_t multiline;
  int32_t font_id, font_size;
  float line_height;
  float text_x, text_y;  // first line's top-left corner inside the clip box
  float scroll;          // how far the text is scrolled up (0 or positive)
  int32_t last_caret, last_focused;
  float clip_x, clip_y, clip_height;  // the field element's box of the last layout
  float wrap_width;
  const char* text;  // never null after a layout; not owned
  int32_t length;
  int32_t line_count;  // at least 1 after a layout
  UiFieldLine lines[UI_FIELD_MAX_LINES];
};

// ---- Layout ---------------------------------------------------------------------

// Lays `text` (`length` bytes; null reads as empty) into `slot`: single-line
// fields get one line, multi-line fields break at line feeds and wrap at the
// last blank before the character that passes `wrap_width`. `text` must stay
// valid until the slot is laid out again. Nothing for a slot outside 1..35.
void ui_field_layout(UiContext* ctx, int32_t slot, const char* text, int32_t length, int32_t multiline,
                     int32_t font_id, float wrap_width, int32_t font_size);

// ---- Hit tests ------------------------------------------------------------------

// The caret byte offset for the point (x, y) relative to the field's clip box
// into `out_caret`: 1, or 0 when the slot is outside 1..35, was not laid out
// this frame or the output is missing. A field without lines gives 0.
int32_t ui_field_hit_test(const UiContext* ctx, int32_t slot, int32_t* out_caret, float x, float y);
// The byte offset in `line` nearest to `x` (pixels from the line's start).
int32_t ui_field_line_hit(const UiContext* ctx, int32_t slot, int32_t line, float x);
// Width of `line` from its start up to `offset` (at most the line's end),
// line feeds at the end of that span not counted; 0 at or before the start.
float ui_field_line_width(const UiContext* ctx, int32_t slot, int32_t line, int32_t offset);
// The caret one line up (`direction` negative) or down at the same x into
// `out_caret`: 0 above the first line, the text length below the last.
// 1, or 0 as for ui_field_hit_test.
int32_t ui_field_caret_vertical(const UiContext* ctx, int32_t slot, int32_t caret, int32_t direction,
                                int32_t* out_caret);
// The line that holds byte offset `caret`: the first line the offset lies
// before the end of, else the last line (an offset at the end of a wrapped
// or line-feed-ended line belongs to the next one). 0 without lines.
int32_t ui_field_caret_line(const UiContext* ctx, int32_t slot, int32_t caret);
// Width of `length` bytes of `text` through the context's measure function;
// 0 without one or for an empty slice.
float ui_field_measure(const UiContext* ctx, int32_t font_id, int32_t font_size, const char* text, int32_t length);
