// The server control panel (destination 7) and the hosting overlays.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_server_control_panel(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_debt_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_hosting_install_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
