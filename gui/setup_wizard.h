// The setup wizard: its clicks, the results of the setup status read and
// setup steps, and whether the mail view may poll. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void setup_step(AppState* state, int32_t code);
void setup_result_apply(AppState* state, const JobResult* result);
// 1 when the wizard lets the mail view sync the inbox.
int32_t setup_allows_mail(const AppState* state);
