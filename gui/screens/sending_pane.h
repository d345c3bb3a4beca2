// The sending pane, the send-stop dialog and the closing notice.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_sending_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_send_stop_dialog(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_closing_notice(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
