// The menu bar across the top of the main window and the drop-down of the
// open menu. Titles register MENU_OPEN (0xFFFF on the open one closes it);
// enabled items register MENU_ITEM with their menu action code.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

void ui_menu_bar(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);
