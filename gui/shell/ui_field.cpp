/*
 * Turns a field's text into stored lines and maps between points, caret offsets and lines.
 * ui_field_layout fills a slot, and the hit tests and caret moves then read it, so layout has to
 * come first and the text it was given must still be alive, because the slot keeps only the
 * pointer. Hit testing also uses the slot's text origin and scroll, which layout here leaves
 * untouched. Offsets are bytes, and stepping goes by whole UTF-8 characters.
 */
#include "gui/shell/ui_field.h"

#include "gui/shell/ui_context.h"

// Looks only at the high bits: 0xE2 gives 3, while a stray continuation byte such as 0x80 gives 1,
// so a walk over malformed text still advances.
int32_t ui_utf8_length(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

namespace {

bool slot_in_range(int32_t slot) { return slot >= 1 && slot < UI_FIELD_SLOTS; }

KitDims measure_dims(const UiContext* ctx, int32_t font_id, int32_t font_size, const char* text, int32_t length) {
  if (!ctx || !ctx->measure_fn || !text || length <= 0) return KitDims{0, 0};
  KitTextConfig config{};
  config.font_id = static_cast<uint16_t>(font_id);
  config.font_size = static_cast<uint16_t>(font_size);
  KitStringSlice slice{length, text, text};
  return ctx->measure_fn(slice, &config, ctx->measure_user_data);
}

// Bytes of the UTF-8 character whose lead byte is `lead`, cut at `limit`.
int32_t char_length(unsigned char lead, int32_t limit) {
  // The cut keeps a sequence truncated at the end of the text from being measured past it.
  const int32_t n = ui_utf8_length(lead);
  return n < limit ? n : limit;
}

float slot_measure(const UiContext* ctx, const UiFieldSlot& s, int32_t from, int32_t length) {
  return ui_field_measure(ctx, s.font_id, s.font_size, s.text + from, length);
}

bool add_line(UiFieldSlot* s, int32_t start, int32_t length, float width) {
  if (s->line_count >= UI_FIELD_MAX_LINES) return false;
  s->lines[s->line_count++] = UiFieldLine{start, length, width};
  return true;
}

// Greedy wrap that remembers the last blank of the current line. At 8 px a character and a wrap
// width of 40, "ab cdef" overflows at 'e', goes back to the blank and stores "ab " (24 px), then
// "cdef" (32 px).
void layout_multiline(const UiContext* ctx, UiFieldSlot* s) {
  const char* text = s->text;
  const int32_t length = s->length;
  int32_t start = 0, i = 0, blank = -1;
  float width = 0, blank_width = 0;
  while (i < length && s->line_count < UI_FIELD_MAX_LINES) {
    if (text[i] == '\n') {
      add_line(s, start, i + 1 - start, slot_measure(ctx, *s, start, i + 1 - start));
      start = i = i + 1;
      width = 0;
      blank = -1;
      continue;
    }
    const int32_t n = char_length(static_cast<unsigned char>(text[i]), length - i);
    const float w = slot_measure(ctx, *s, i, n);
    // The i > start test lets a character wider than the wrap width stand alone on its line;
    // without it the line would be empty and the loop would never advance.
    if (width + w > s->wrap_width && i > start) {
      // Break after the line's last blank, or before this character; the
      // characters after the blank are measured again on the next line.
      const int32_t end = blank >= 0 ? blank + 1 : i;
      add_line(s, start, end - start, blank >= 0 ? blank_width : width);
      start = i = end;
      width = 0;
      blank = -1;
      continue;
    }
    width += w;
    if (text[i] == ' ') {
      blank = i;
      blank_width = width;
    }
    i += n;
  }
  if (s->line_count >= UI_FIELD_MAX_LINES) return;
  // A final line feed gets an empty line after it for the caret to stand on: "ab\n" becomes lines
  // (0, 3) and (3, 0).
  if (length > 0 && text[length - 1] == '\n')
    add_line(s, length, 0, 0);
  else
    add_line(s, start, length - start, width);
}

}  // namespace

float ui_field_measure(const UiContext* ctx, int32_t font_id, int32_t font_size, const char* text, int32_t length) {
  return measure_dims(ctx, font_id, font_size, text, length).width;
}

void ui_field_layout(UiContext* ctx, int32_t slot, const char* text, int32_t length, int32_t multiline,
                     int32_t font_id, float wrap_width, int32_t font_size) {
  if (!ctx || !slot_in_range(slot)) return;
  UiFieldSlot* s = &ctx->field_slots[slot];
  s->laid_out = 1;
  s->multiline = multiline ? 1 : 0;
  s->font_id = font_id;
  s->font_size = font_size;
  s->text = text ? text : "";
  s->length = text && length > 0 ? length : 0;
  s->wrap_width = wrap_width;
  // Reset before any line is added, since add_line appends at this count.
  s->line_count = 0;
  // Without a usable measured height the line height falls back to the font size plus 6, so size
  // 13 gives 19.
  const float height = measure_dims(ctx, font_id, font_size, "Ag", 2).height;
  s->line_height = height > 0 ? height : static_cast<float>(font_size + 6);
  if (!multiline)
    add_line(s, 0, s->length, slot_measure(ctx, *s, 0, s->length));
  else if (s->length == 0)
    add_line(s, 0, 0, 0);
  else
    layout_multiline(ctx, s);
}

float ui_field_line_width(const UiContext* ctx, int32_t slot, int32_t line, int32_t offset) {
  if (!ctx || !slot_in_range(slot)) return 0;
  const UiFieldSlot& s = ctx->field_slots[slot];
  if (line < 0 || line >= s.line_count || !s.text) return 0;
  const UiFieldLine& l = s.lines[line];
  // Cut to the line's end, then moved back over line feeds: for "ab\n", offset 3 measures just
  // "ab".
  int32_t end = offset < l.start + l.length ? offset : l.start + l.length;
  while (end > l.start && s.text[end - 1] == '\n') --end;
  return end > l.start ? slot_measure(ctx, s, l.start, end - l.start) : 0;
}

int32_t ui_field_line_hit(const UiContext* ctx, int32_t slot, int32_t line, float x) {
  if (!ctx || !slot_in_range(slot)) return 0;
  const UiFieldSlot& s = ctx->field_slots[slot];
  if (line < 0 || line >= s.line_count || !s.text) return 0;
  const UiFieldLine& l = s.lines[line];
  if (x <= 0) return l.start;
  const int32_t end = l.start + l.length;
  float previous = 0;
  for (int32_t i = l.start; i < end;) {
    const int32_t n = char_length(static_cast<unsigned char>(s.text[i]), end - i);
    // Measures the whole prefix, as ui_field_line_width does, so both agree on where a character
    // ends. The caret flips at each character's middle: with 8 px characters, x = 11 gives offset
    // 1 and x = 13 gives offset 2.
    const float w = slot_measure(ctx, s, l.start, i + n - l.start);
    if (x < (previous + w) / 2) return i;
    previous = w;
    i += n;
  }
  // Past the end: before a trailing blank or line feed, which the caret
  // would otherwise pass onto the next line.
  if (l.length > 0 && (s.text[end - 1] == ' ' || s.text[end - 1] == '\n')) return end - 1;
  return end;
}

int32_t ui_field_hit_test(const UiContext* ctx, int32_t slot, int32_t* out_caret, float x, float y) {
  if (!ctx || !slot_in_range(slot) || !out_caret) return 0;
  const UiFieldSlot& s = ctx->field_slots[slot];
  if (!s.laid_out) return 0;
  if (s.line_count <= 0) {
    *out_caret = 0;
    return 1;
  }
  int32_t line = 0;
  if (s.line_height > 0) {
    const float at = (y + s.scroll - s.text_y) / s.line_height;
    if (at >= static_cast<float>(s.line_count - 1))
      line = s.line_count - 1;
    else if (at > 0)
      line = static_cast<int32_t>(at);
  }
  *out_caret = ui_field_line_hit(ctx, slot, line, x - s.text_x);
  return 1;
}

int32_t ui_field_caret_line(const UiContext* ctx, int32_t slot, int32_t caret) {
  if (!ctx || !slot_in_range(slot)) return 0;
  const UiFieldSlot& s = ctx->field_slots[slot];
  for (int32_t i = 0; i < s.line_count; i++)
    if (caret < s.lines[i].start + s.lines[i].length) return i;
  // Also catches the empty line after a final line feed, which has no bytes for the loop to match.
  return s.line_count > 0 ? s.line_count - 1 : 0;
}

int32_t ui_field_caret_vertical(const UiContext* ctx, int32_t slot, int32_t caret, int32_t direction,
                                int32_t* out_caret) {
  if (!ctx || !slot_in_range(slot) || !out_caret) return 0;
  const UiFieldSlot& s = ctx->field_slots[slot];
  if (!s.laid_out) return 0;
  if (s.line_count <= 0) {
    *out_caret = direction < 0 ? 0 : s.length;
    return 1;
  }
  const int32_t line = ui_field_caret_line(ctx, slot, caret);
  // The column comes from the caret's present position on every call; no earlier column is
  // remembered between moves.
  const float x = ui_field_line_width(ctx, slot, line, caret);
  const int32_t target = direction < 0 ? line - 1 : line + 1;
  if (target < 0)
    *out_caret = 0;
  else if (target >= s.line_count)
    *out_caret = s.length;
  else
    *out_caret = ui_field_line_hit(ctx, slot, target, x);
  return 1;
}
