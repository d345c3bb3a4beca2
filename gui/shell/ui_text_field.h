// The text-field widget and two small text widgets. A field draws the text,
// caret and selection that the controllers keep (it edits nothing) and
// records in its UI-context slot how the text was laid out, so that the next
// frame's clicks and the Up and Down keys can find caret offsets
// (ui_field.h). Slots 3, 13 and 20 are multi-line fields that scroll inside
// their own named containers and keep the caret line in view.
//
// Called while the frame's layout is being declared; main thread only;
// nothing here allocates. Texts must live until the frame is drawn.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // ui_context.h

// One field with element id `id` and slot 1..35 (another slot is drawn but
// not laid out, so it cannot be hit). `caret` and `anchor` are byte offsets;
// `height` the wanted height. Text, placeholder and icon glyph may be null.
void ui_text_field(UiContext* ctx, const ThemeRecord* theme, const char* id, int32_t slot, const char* text,
                   int32_t caret, float height, int32_t anchor, int32_t focused, int32_t multiline,
                   const char* placeholder, const char* icon_glyph);
// The compose window's message body: "compose_body", slot 3, multi-line.
void ui_compose_body_field(UiContext* ctx, const ThemeRecord* theme, const char* text, int32_t caret, int32_t anchor,
                           int32_t focused, float height);
// The compose window's subject: "compose_subject", slot 4, 48 high.
void ui_compose_subject_field(UiContext* ctx, const ThemeRecord* theme, const char* text, int32_t caret,
                              int32_t anchor, int32_t focused);

// A label over a thin track filled to `percent` (clamped to 0..100).
void ui_progress_bar(const ThemeRecord* theme, const char* label, int32_t percent);
// One chip per comma-separated part of `text` (blanks after a comma skipped).
void ui_text_list_comma(UiContext* ctx, const ThemeRecord* theme, const char* text);
