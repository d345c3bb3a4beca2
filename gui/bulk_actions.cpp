#include "gui/bulk_actions.h"

#include <cstdio>
#include <cstring>

#include "gui/app_state.h"

void contacts_reload_request(AppState* state) {
  if (!state) return;
  if (state->contacts_loaded && !state->contacts_list_request) return;
  state->contacts_list_request = 1;
}

// Filled in with the bulk operations.
void mail_row_pick_toggle(AppState*, int32_t) {}
void mail_list_pick_all(AppState*, int32_t) {}
void picked_bulk_start(AppState*, int32_t) {}
void bulk_event(AppState*, int32_t, int32_t, int32_t) {}
void confirm_close(AppState*) {}
void bulk_result_apply(AppState*, const JobResult*) {}
void contact_job_request(AppState*, int32_t, const ContactRecord*) {}
int32_t picked_on_server(const AppState*) { return 0; }

void confirm_delete_forever(AppState* state, const uint64_t* keys, int32_t count) {
  if (!state || !keys) return;
  BulkRequest& bulk = state->bulk;
  std::memset(&bulk, 0, sizeof bulk);
  bulk.operation = BULK_DELETE_KEYS;
  bulk.folder = GUI_FOLDER_TRASH;
  for (int32_t i = 0; i < count && bulk.key_count < APP_BULK_KEYS; i++)
    if (keys[i] != 0) bulk.keys[bulk.key_count++] = keys[i];
  if (bulk.key_count == 0) return;
  state->bulk_menu = 0;
  state->bulk_confirm = BULK_DELETE_KEYS;
  ui_dest_switch(state, FOCUS_BULK_DIALOG);
  std::snprintf(state->bulk_confirm_text, sizeof state->bulk_confirm_text,
                "Permanently delete %d message%s? This cannot be undone.", bulk.key_count,
                bulk.key_count == 1 ? "" : "s");
}
