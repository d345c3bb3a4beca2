// The wallet and transactions panes: the wallet dialog, receipts, legacy
// imports and the reloads of their lists. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void wallet_result_apply(AppState* state, const JobResult* result);
void wallet_lists_result_apply(AppState* state, const JobResult* result);
void receipt_open_row(AppState* state, int32_t row);
void receipt_open_path(AppState* state, const char* path, const char* title);
// Ask for the balances (job kind 13) or the transactions (job kind 11)
// unless that list is loaded; return the loaded flag.
int32_t wallet_reload_request(AppState* state);
int32_t transactions_reload_request(AppState* state);
