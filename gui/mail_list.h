// Message list rows and their upkeep between events. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;

// Keeps the list's selection and scroll in step with its rows after an event.
void mail_list_upkeep(AppState* state);

// Ends the list snapshot.
void mail_list_snapshot_clear(AppState* state);
// The position now showing `key`, -1 when it is no longer listed.
int32_t mail_list_resolve_click(AppState* state, int32_t position, uint64_t key);
// 1 when `position` shows a row (outs set), 0 otherwise (outs -1).
int32_t mail_list_row_at(const AppState* state, int32_t position, int32_t* extra_index, int32_t* page_index);
