#include "gui/contacts_pane.h"

#include "gui/app_state.h"
#include "gui/compose.h"

// Filled in with the contacts pane; writing to a contact is Compose's.
void contact_row_action(AppState* state, int32_t row, int32_t command) {
  if (!state || row < 0 || row >= state->contact_count || row >= APP_CONTACT_ROWS) return;
  if (command == 3) compose_write_to(state, state->contacts[row].address);
}
int32_t contact_save_request(AppState*) { return 0; }
void contacts_result_apply(AppState*, const JobResult*) {}
void attachment_card_action(AppState*, int32_t, int32_t) {}
void download_result_apply(AppState*, const JobResult*) {}
