// Software updates and the help form with its support package. GUI thread
// only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void update_action(AppState* state, int32_t choice);
void update_result_apply(AppState* state, const JobResult* result, int32_t kind);
// 1 while a send, a compose upload or an attachment download runs here.
int32_t sends_in_progress(const AppState* state);
// 1 when the help text holds a character other than a blank or line end.
int32_t help_text_present(const AppState* state);
void help_action(AppState* state, int32_t choice, int32_t index);
void support_result_apply(AppState* state, const JobResult* result);
