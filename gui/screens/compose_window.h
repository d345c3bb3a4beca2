// The compose window overlay.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_compose_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
