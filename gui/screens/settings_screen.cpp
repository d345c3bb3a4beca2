#include "gui/screens/settings_screen.h"

void ui_settings_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
