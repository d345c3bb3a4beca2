// Actions on messages: the row buttons, the reading pane's actions and
// their results. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void mail_row_star_toggle(AppState* state, int32_t position);
void mail_row_read_toggle(AppState* state, int32_t position);
void mail_row_trash(AppState* state, int32_t position);
void mail_row_download(AppState* state, int32_t position);
void mail_row_mark_opened_read(AppState* state);
void reading_action(AppState* state, int32_t action);
void message_action_result_apply(AppState* state, const JobResult* result);
