#include "gui/screens/server_panel_screen.h"

void ui_server_control_panel(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_debt_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_hosting_install_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
