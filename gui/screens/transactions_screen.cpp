#include "gui/screens/transactions_screen.h"

void ui_transactions_pane(UiContext*, const ViewModel*, const ThemeRecord*) {}
void ui_receipt_modal(UiContext*, const ViewModel*, const ThemeRecord*) {}
