/*
 * Picks one pane by the view model's destination number and forwards the context, view and theme
 * to it unchanged.
 */
#include "gui/screens/dest_pane.h"

#include "gui/screens/contacts_screen.h"
#include "gui/screens/help_screen.h"
#include "gui/screens/profile_screen.h"
#include "gui/screens/server_panel_screen.h"
#include "gui/screens/settings_screen.h"
#include "gui/screens/transactions_screen.h"
#include "gui/screens/wallet_screen.h"
#include "gui/view_model.h"

void ui_dest_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  if (!view) return;
  switch (view->destination) {
    case 1: ui_contacts_pane(ctx, view, theme); break;
    case 2: ui_wallet_pane(ctx, view, theme); break;
    case 3: ui_transactions_pane(ctx, view, theme); break;
    case 4: ui_profile_pane(ctx, view, theme); break;
    case 5: ui_help_pane(ctx, view, theme); break;
    case 6: ui_settings_pane(ctx, view, theme); break;
    case 7: ui_server_control_panel(ctx, view, theme); break;
    // Any other number, such as the 0 of a zeroed view model, draws nothing and leaves the
    // destination pane empty.
    default: break;
  }
}
