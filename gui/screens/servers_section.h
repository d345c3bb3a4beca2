// The settings pane's servers section (section 6): the in-use and available
// server tables with sorting and paging, the manual add row and the
// directory listing; and the notice cards the control panel shares.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

#include "uikit/kit.h"

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

enum : int32_t { SERVER_TABLE_WIDTHS = 8 };  // six measured columns, the action column, the total

void ui_servers_section(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
// The column widths for the section's content width.
void server_table_columns(float* out_widths, UiContext* ctx, const ThemeRecord* theme);
// Opens and configures one table row (the caller closes it); `id` may be null.
void ui_server_table_row(KitElementDecl* out, const ThemeRecord* theme, const float* widths, const char* id,
                         uint32_t background);
void ui_notice_card(const ThemeRecord* theme, const char* id, const char* title, const char* body);
// With `warning` set the border and title are drawn in `warn`.
void ui_notice_card_toned(const ThemeRecord* theme, const char* id, const char* title, const char* body,
                          int32_t warning);
