// The profile pane (destination 4) and the profile symbol editor overlay.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_profile_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_symbol_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
