#include "gui/screens/confirm_modals.h"

void ui_security_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_bulk_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
