#include "gui/contacts_pane.h"

// Filled in with the contacts pane.
void contact_row_action(AppState*, int32_t, int32_t) {}
int32_t contact_save_request(AppState*) { return 0; }
void contacts_result_apply(AppState*, const JobResult*) {}
void attachment_card_action(AppState*, int32_t, int32_t) {}
void download_result_apply(AppState*, const JobResult*) {}
