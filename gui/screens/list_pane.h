// The message list pane: the middle pane of the mail view. A header with the
// list's title, counts and search field, the select bar acting on picked
// rows, the query bar (filter chips and sort), the virtualised message rows
// and the paging bar. It reads the frame's view model and the theme and
// registers clicks as action words; it keeps no state and changes nothing
// but the UI context's row keys and the list's minimum width.
//
// Called while the frame's layout is declared, inside the "list" container;
// main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

// The whole pane; also stores ui_list_min_width in the context's split.
void ui_list_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
// Row `index` of the view model's list rows; writes its row key for 0..79.
void ui_mail_row(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, int32_t index);

// The narrowest list width at which the pane still works, a whole number.
// Without a context or measure function the text widths are estimated.
float ui_list_min_width(const UiContext* ctx, const ThemeRecord* theme);
// Heights of a row's first line and of its sender line; 22 without a measure
// function.
float ui_row_line1_height(const UiContext* ctx, const ThemeRecord* theme);
float ui_row_sender_line_height(const UiContext* ctx, const ThemeRecord* theme);

// A menu row registering QUERY a | b << 4, checked or not.
void ui_query_choice_row(const ThemeRecord* theme, const char* id, int32_t index, const char* label, int32_t checked,
                         int32_t a, int32_t b);
// The same with an icon (may be null), registering QUERY a << 4 | b << 8 | 5.
void ui_query_icon_choice_row(const ThemeRecord* theme, const char* id, int32_t index, const char* glyph,
                              const char* label, int32_t checked, int32_t a, int32_t b);
// A 22 x 22 select-bar button; registers PICKED_BULK `value` only when enabled.
void ui_select_action_button(const ThemeRecord* theme, const char* id, const char* glyph, int32_t value,
                             int32_t enabled);
// The 18 x 18 pick box registering `kind` with `index`.
void ui_pick_box(const ThemeRecord* theme, const char* id, int32_t id_index, int32_t picked, int32_t kind,
                 int32_t index);
// The 22 x 22 row icon button; a ROW_READ button hints "Mark read" for the
// `mail` glyph and "Mark unread" otherwise.
void ui_row_icon_button(const ThemeRecord* theme, const char* id, int32_t id_index, const char* glyph,
                        uint32_t colour, int32_t size, int32_t kind, int32_t index);

// "%d unread · %d total" into `buffer` (nothing without one or for size 0).
void list_counts_text(int32_t unread, int32_t total, char* buffer, size_t size);
// The subject, or "(no subject)" for a null or empty one.
const char* subject_or_placeholder(const char* subject);
