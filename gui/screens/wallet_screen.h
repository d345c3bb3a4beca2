// The wallet pane (destination 2): header, tabs and the scrolling body.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_wallet_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
