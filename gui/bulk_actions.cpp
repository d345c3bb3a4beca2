#include "gui/bulk_actions.h"

#include "gui/app_state.h"

void contacts_reload_request(AppState* state) {
  if (!state) return;
  if (state->contacts_loaded && !state->contacts_list_request) return;
  state->contacts_list_request = 1;
}

// One contacts job at a time: the frame loop queues it with a copy of the
// record.
void contact_job_request(AppState* state, int32_t kind, const ContactRecord* record) {
  if (!state || !record || state->contact_busy) return;
  state->contact_op = *record;
  state->contact_op_kind = kind;
  state->contact_op_request = 1;
  state->contact_busy = 1;
}

// Filled in with the bulk operations.
void mail_row_pick_toggle(AppState*, int32_t) {}
void mail_list_pick_all(AppState*, int32_t) {}
void picked_bulk_start(AppState*, int32_t) {}
void bulk_event(AppState*, int32_t, int32_t, int32_t) {}
void confirm_close(AppState*) {}
void bulk_result_apply(AppState*, const JobResult*) {}
int32_t picked_on_server(const AppState*) { return 0; }
