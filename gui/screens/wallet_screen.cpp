#include "gui/screens/wallet_screen.h"

void ui_wallet_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
