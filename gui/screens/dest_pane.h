// The destination switch: hands the destination pane to the pane of the
// view model's destination (1 contacts .. 7 server control panel).
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_dest_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
