/*
 * Edits UTF-8 text in a buffer the caller provides. Caret and anchor are byte offsets, and the
 * selection is the span between them, empty when they are equal. Typing, backspace and delete all
 * end in text_field_insert or text_field_delete_range, which keep the text terminated, collapse
 * the selection and report the change to compose_styles_on_edit when an editor hook is set.
 * text_field_bind has to come first, since the other calls rely on the length and offsets it sets.
 */
#include "gui/text_field.h"

#include <cstring>

#include "kwix/kwix_compose.h"

namespace {

// UTF-8 bytes after the first have the form 10xxxxxx: in "é" (C3 A9), A9 is one and C3 is not.
bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Bytes of the character whose first byte is `lead`.
int32_t char_length(unsigned char lead) {
  if (lead >= 0xC0 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  // ASCII and stray continuation bytes count as one byte, so a walk over malformed text still
  // advances.
  return 1;
}

bool usable(const TextField* field) { return field && field->buffer && field->capacity > 0; }

// Start of the character before `position` (0 at the start).
int32_t previous_char_start(const TextField* field, int32_t position) {
  if (position <= 0) return 0;
  int32_t p = position - 1;
  while (p > 0 && is_continuation(static_cast<unsigned char>(field->buffer[p]))) p--;
  return p;
}

// End of the character at `position`, never past the text.
int32_t next_char_end(const TextField* field, int32_t position) {
  if (position >= field->length) return field->length;
  int32_t end = position + char_length(static_cast<unsigned char>(field->buffer[position]));
  // A lead byte at the end of the text may promise more bytes than there are.
  return end > field->length ? field->length : end;
}

bool has_selection(const TextField* field) { return field->caret != field->anchor; }

// The caret may lie on either side of the anchor, depending on the direction of selecting, so the
// bounds are sorted here.
int32_t selection_start(const TextField* field) {
  return field->caret < field->anchor ? field->caret : field->anchor;
}

int32_t selection_end(const TextField* field) { return field->caret > field->anchor ? field->caret : field->anchor; }

void delete_selection(TextField* field) { text_field_delete_range(field, selection_start(field), selection_end(field)); }

// n cut to `room` bytes without leaving an incomplete last character.
int32_t cut_to_whole_chars(const char* text, int32_t n, int32_t room) {
  if (n > room) n = room;
  if (n <= 0) return 0;
  int32_t last = n - 1;
  while (last > 0 && is_continuation(static_cast<unsigned char>(text[last]))) last--;
  // Drops the last character if its bytes do not all fit. For "aé" (61 C3 A9) with room for 2, the
  // last lead byte is at 1 and needs 2 bytes; 1 + 2 > 2, so the answer is 1.
  if (last + char_length(static_cast<unsigned char>(text[last])) > n) return last;
  return n;
}

// Bytes from 0x80 up count as word bytes, so accented and other non-ASCII letters do not split a
// word.
bool is_word_byte(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
         byte == '_' || byte >= 0x80;
}

}  // namespace

// Text already in the buffer is kept, with the caret at its end. The editor hook is reset, so it
// has to be set after binding.
void text_field_bind(TextField* field, char* buffer, int32_t capacity, int32_t multi_line) {
  if (!field) return;
  field->buffer = buffer;
  field->capacity = capacity > 0 ? capacity : 0;
  field->length = 0;
  if (buffer && field->capacity > 0) {
    int32_t length = static_cast<int32_t>(strnlen(buffer, static_cast<size_t>(field->capacity)));
    // True only when no terminator lies within the capacity. With capacity 4 and "abé" filling all
    // four bytes, the length goes from 3 back to 2, and both bytes of "é" are cleared.
    if (length > field->capacity - 1) {
      // Cut at a character boundary and clear what the field no longer holds.
      length = field->capacity - 1;
      while (length > 0 && is_continuation(static_cast<unsigned char>(buffer[length]))) length--;
      std::memset(buffer + length, 0, static_cast<size_t>(field->capacity - length));
    }
    field->length = length;
  }
  field->caret = field->length;
  field->anchor = field->length;
  field->focused = 0;
  field->editor_hook = nullptr;
  field->multi_line = multi_line ? 1 : 0;
}

void text_field_set_focused(TextField* field, int32_t on) {
  if (!field) return;
  field->focused = on ? 1 : 0;
}

void text_field_clear(TextField* field) {
  if (!usable(field)) return;
  const int32_t old_length = field->length;
  std::memset(field->buffer, 0, static_cast<size_t>(field->capacity));
  field->length = 0;
  field->caret = 0;
  field->anchor = 0;
  // The arguments are the old length, the place of the edit, the bytes removed and the bytes
  // added.
  if (field->editor_hook && old_length > 0) compose_styles_on_edit(field->editor_hook, old_length, 0, old_length, 0);
}

int32_t text_field_delete_range(TextField* field, int32_t from, int32_t to) {
  if (!usable(field)) return 0;
  if (from < 0) from = 0;
  if (to > field->length) to = field->length;
  if (from >= to) return 0;
  const int32_t old_length = field->length;
  const int32_t removed = to - from;
  // Closes the gap, then clears the freed bytes at the end, which also terminates the text.
  // Deleting 1 to 3 from "abcdef" moves "def" to offset 1, clears the last two bytes and leaves
  // "adef".
  std::memmove(field->buffer + from, field->buffer + to, static_cast<size_t>(old_length - to));
  std::memset(field->buffer + old_length - removed, 0, static_cast<size_t>(removed));
  field->length = old_length - removed;
  if (field->editor_hook) compose_styles_on_edit(field->editor_hook, old_length, from, removed, 0);
  field->caret = from;
  field->anchor = from;
  return field->length;
}

int32_t text_field_insert(TextField* field, const char* text, int32_t n) {
  if (!usable(field)) return TEXT_FIELD_NOTHING;
  if (!text || n <= 0) return TEXT_FIELD_NOTHING;
  n = static_cast<int32_t>(strnlen(text, static_cast<size_t>(n)));  // a NUL would end the text early
  if (n <= 0) return TEXT_FIELD_NOTHING;
  // The selection goes first, so its bytes count as free room in the check below.
  if (has_selection(field)) delete_selection(field);
  int32_t answer = TEXT_FIELD_INSERTED;
  // `>=` keeps one byte for the terminator. With capacity 8 and length 5, inserting 4 ASCII bytes
  // finds room for 2 and answers TEXT_FIELD_CUT.
  if (field->length + n >= field->capacity) {
    const int32_t room = field->capacity - field->length - 1;
    if (room <= 0) return TEXT_FIELD_FULL;
    n = cut_to_whole_chars(text, n, room);
    if (n <= 0) return TEXT_FIELD_FULL;
    answer = TEXT_FIELD_CUT;
  }
  const int32_t at = field->caret;
  const int32_t old_length = field->length;
  // The tail must move before the new bytes are copied in, or they would overwrite it. The
  // terminator does not move along; it is written again at the end.
  std::memmove(field->buffer + at + n, field->buffer + at, static_cast<size_t>(old_length - at));
  if (field->editor_hook) compose_styles_on_edit(field->editor_hook, old_length, at, 0, n);
  std::memcpy(field->buffer + at, text, static_cast<size_t>(n));
  field->length = old_length + n;
  field->caret = at + n;
  field->anchor = field->caret;
  field->buffer[field->length] = '\0';
  return answer;
}

void text_field_backspace(TextField* field) {
  if (!usable(field)) return;
  if (has_selection(field)) {
    delete_selection(field);
    return;
  }
  if (field->caret > 0) text_field_delete_range(field, previous_char_start(field, field->caret), field->caret);
}

void text_field_delete_forward(TextField* field) {
  if (!usable(field)) return;
  if (has_selection(field)) {
    delete_selection(field);
    return;
  }
  if (field->caret < field->length) text_field_delete_range(field, field->caret, next_char_end(field, field->caret));
}

void text_field_move(TextField* field, int32_t direction, int32_t extend) {
  if (!usable(field)) return;
  // A plain move with a selection only drops it, landing on the edge in the direction of travel,
  // without stepping a further character.
  if (!extend && has_selection(field)) {
    const int32_t to = direction < 0 ? selection_start(field) : selection_end(field);
    field->caret = to;
    field->anchor = to;
    return;
  }
  if (direction < 0) {
    field->caret = field->caret < 2 ? 0 : previous_char_start(field, field->caret);
  } else {
    field->caret = next_char_end(field, field->caret);
  }
  if (!extend) field->anchor = field->caret;
}

void text_field_home(TextField* field, int32_t extend) {
  if (!usable(field)) return;
  field->caret = 0;
  if (!extend) field->anchor = 0;
}

void text_field_end(TextField* field, int32_t extend) {
  if (!usable(field)) return;
  field->caret = field->length;
  if (!extend) field->anchor = field->length;
}

void text_field_select_all(TextField* field) {
  if (!usable(field)) return;
  field->anchor = 0;
  field->caret = field->length;
}

void text_field_set_caret(TextField* field, int32_t position, int32_t extend) {
  if (!usable(field)) return;
  if (position < 0) position = 0;
  if (position > field->length) position = field->length;
  // An offset inside a character goes back to its first byte, so later edits do not split it.
  while (position > 0 && position < field->length &&
         is_continuation(static_cast<unsigned char>(field->buffer[position])))
    position--;
  field->caret = position;
  if (!extend) field->anchor = position;
}

// Word under the caret, or the one just before it. In "ab cd" a caret at 2, on the blank, selects
// "ab", and a caret at the end selects "cd". Between two non-word bytes only the one before the
// caret is selected.
void text_field_select_word(TextField* field) {
  if (!usable(field) || field->length <= 0) return;
  const auto byte = [field](int32_t i) { return static_cast<unsigned char>(field->buffer[i]); };
  // A caret at the end has no byte under it, so the last byte is looked at instead.
  int32_t p = field->caret >= field->length ? field->length - 1 : field->caret;
  if (p < 0) p = 0;
  if (p == 0 && !is_word_byte(byte(0))) {
    field->anchor = 0;
    field->caret = 1;
    return;
  }
  if (p > 0 && !is_word_byte(byte(p)) && byte(p - 1) < 0x80 && !is_word_byte(byte(p - 1))) {
    field->anchor = p - 1;
    field->caret = p;
    return;
  }
  // The branches above leave only a non-word byte with a word byte before it, so stepping back
  // lands in that word.
  if (!is_word_byte(byte(p))) p--;
  int32_t start = p;
  while (start > 0 && is_word_byte(byte(start - 1))) start--;
  int32_t end = p;
  while (end < field->length && is_word_byte(byte(end))) end++;
  field->anchor = start;
  field->caret = end;
}

// `out` is emptied before the field is checked, so it is a valid string even when nothing is
// selected. The answer is the byte count without the terminator, at most out_size - 1.
int32_t text_field_copy_selection(const TextField* field, char* out, int32_t out_size) {
  if (!out || out_size <= 0) return 0;
  out[0] = '\0';
  if (!usable(field) || !has_selection(field)) return 0;
  int32_t n = selection_end(field) - selection_start(field);
  if (n > out_size - 1) n = out_size - 1;
  std::memcpy(out, field->buffer + selection_start(field), static_cast<size_t>(n));
  out[n] = '\0';
  return n;
}
