// The contacts pane and the attachment downloads of the reading pane.
// GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void contact_row_action(AppState* state, int32_t row, int32_t command);
int32_t contact_save_request(AppState* state);
void contacts_result_apply(AppState* state, const JobResult* result);
void attachment_card_action(AppState* state, int32_t attachment_index, int32_t command);
void download_result_apply(AppState* state, const JobResult* result);
