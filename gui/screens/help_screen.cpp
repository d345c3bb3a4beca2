#include "gui/screens/help_screen.h"

void ui_help_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
