// Editable text fields bound to fixed buffers of AppState.
//
// A TextField edits a UTF-8 buffer it does not own (the buffer lives in the
// same AppState group) in place: positions are byte offsets, the text is
// always NUL-terminated and never holds a split character. Bytes that an
// edit frees are zeroed, so a field that held a password leaves nothing
// behind. The compose body carries its ComposeStyles as editor hook, told of
// every insert and deletion. GUI thread only.
//
// Every operation does nothing on a missing field or a field without buffer.
#pragma once

#include <cstdint>

struct ComposeStyles;

struct TextField {
  ComposeStyles* editor_hook;  // compose body only
  char* buffer;
  int32_t capacity;  // bytes; the text holds at most capacity - 1
  int32_t length;
  int32_t caret;
  int32_t anchor;  // selection between min and max of caret and anchor
  int32_t focused;
  uint8_t multi_line;
};

// Binding
// Keeps the buffer's text, cut at the last character boundary at or below
// capacity - 1; caret and anchor at the end; clears focus and editor hook.
void text_field_bind(TextField* field, char* buffer, int32_t capacity, int32_t multi_line);
void text_field_set_focused(TextField* field, int32_t on);
// Empties the field and zero-fills its whole buffer; tells the editor hook.
void text_field_clear(TextField* field);

// Editing
// Removes [from, to) and returns the new length; 0 and no change unless
// from < to.
int32_t text_field_delete_range(TextField* field, int32_t from, int32_t to);
// TEXT_FIELD_INSERTED; TEXT_FIELD_CUT when only the part that fits went in
// (whole characters); TEXT_FIELD_FULL when nothing fits; TEXT_FIELD_NOTHING
// when there is nothing to insert. A selection is deleted first, also when
// nothing then fits.
enum : int32_t {
  TEXT_FIELD_INSERTED = 0,
  TEXT_FIELD_NOTHING = 1,
  TEXT_FIELD_CUT = 2,
  TEXT_FIELD_FULL = 4,
};
int32_t text_field_insert(TextField* field, const char* text, int32_t n);
void text_field_backspace(TextField* field);
void text_field_delete_forward(TextField* field);

// Caret and selection
void text_field_move(TextField* field, int32_t direction, int32_t extend);
void text_field_home(TextField* field, int32_t extend);
void text_field_end(TextField* field, int32_t extend);
void text_field_select_all(TextField* field);
void text_field_set_caret(TextField* field, int32_t position, int32_t extend);
void text_field_select_word(TextField* field);
// Copies the selection, cut to out_size - 1, terminated; returns the bytes
// copied (0 and "" without a selection; 0 without writing for a missing out).
int32_t text_field_copy_selection(const TextField* field, char* out, int32_t out_size);
