#include "gui/screens/sending_pane.h"

void ui_sending_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_send_stop_dialog(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_closing_notice(UiContext*, const ViewModel*, const ThemeRecord*) {}
