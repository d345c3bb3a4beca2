#include "gui/wallet_pane.h"

#include "gui/app_state.h"

int32_t wallet_reload_request(AppState* state) {
  if (!state) return 0;
  if (!state->wallets_loaded) state->balance_request = 1;
  return state->wallets_loaded;
}

int32_t transactions_reload_request(AppState* state) {
  if (!state) return 0;
  if (!state->transactions_loaded) state->wallets_request = 1;
  return state->transactions_loaded;
}

// Filled in with the wallet dialog.
int32_t wallet_action_submit(AppState*) { return 0; }
int32_t file_dialog_request(AppState*, int32_t) { return 1; }
void wallet_result_apply(AppState*, const JobResult*) {}
void wallet_lists_result_apply(AppState*, const JobResult*) {}
void receipt_open_row(AppState*, int32_t) {}
void receipt_open_path(AppState*, const char*, const char*) {}
