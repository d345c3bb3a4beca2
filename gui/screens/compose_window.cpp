#include "gui/screens/compose_window.h"

void ui_compose_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
