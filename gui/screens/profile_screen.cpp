#include "gui/screens/profile_screen.h"

void ui_profile_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_symbol_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
