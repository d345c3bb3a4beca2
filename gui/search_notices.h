// Search, new-mail notices and the pending-notices list. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void search_submit(AppState* state);
void search_clear(AppState* state);
void search_exit(AppState* state);
void search_result_apply(AppState* state, const JobResult* result);
// A live "new-mail" event (with its GUID) or an inbox sync with new mail (null).
void new_mail_notify(AppState* state, const char* guid);
void pending_list_result_apply(AppState* state, const JobResult* result);
