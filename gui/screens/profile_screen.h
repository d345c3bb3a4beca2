// The profile pane (destination 4) with its allow and block lists dialog,
// and the profile symbol editor overlay (symbol_editor.cpp).
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_profile_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
void ui_symbol_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// Width of each of the two profile cards for a layout width: half of what
// the navigation column and five large gaps leave, kept within 260..460.
float ui_profile_card_width(const ThemeRecord* theme, float layout_width);
// Width of the lists dialog: the layout width less 32 below 980, else 920.
float ui_profile_lists_width(float layout_width);
