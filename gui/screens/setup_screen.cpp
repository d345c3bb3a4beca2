#include "gui/screens/setup_screen.h"

void ui_setup_wizard(UiContext*, const ViewModel*, const ThemeRecord*) {}
