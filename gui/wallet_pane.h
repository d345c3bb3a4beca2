// The wallet and transactions panes: the wallet dialog, receipts, legacy
// imports and the reloads of their lists. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;
struct UiEvent;

// Checks the wallet dialog's current tab and asks for its wallet action
// (job kind 14); 1 when asked, 0 with the status text saying why not.
int32_t wallet_action_submit(AppState* state);
// Asks the frame loop for a file or folder dialog (FileDialogKind); while a
// wallet action runs it does nothing and still returns 1.
int32_t file_dialog_request(AppState* state, int32_t kind);
// The wallet dialog's clicks (UI events 44 to 50 and 78) and the results of
// the wallet's and the wizard's file dialogs (event 36 of kinds 1 to 4, 8
// and 9); 1 when the event was one of them. Kinds 5 and 10 also clear the
// wallet status but are left to their panes.
int32_t wallet_event_handle(AppState* state, const UiEvent* event);
void wallet_result_apply(AppState* state, const JobResult* result);
void wallet_lists_result_apply(AppState* state, const JobResult* result);
void receipt_open_row(AppState* state, int32_t row);
void receipt_open_path(AppState* state, const char* path, const char* title);
// Ask for the balances (job kind 13) or the transactions (job kind 11)
// unless that list is loaded; return the loaded flag.
int32_t wallet_reload_request(AppState* state);
int32_t transactions_reload_request(AppState* state);
// Coins moved: the balances and transactions held are old. Both lists are
// marked unloaded; the one on screen is asked for again at once, the other
// at its next visit.
void wallet_lists_mark_unloaded(AppState* state);
