#include "gui/screens/contacts_screen.h"

void ui_contacts_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_contact_prompt(UiContext*, const ViewModel*, const ThemeRecord*) {}
