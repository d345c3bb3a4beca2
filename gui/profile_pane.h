// The profile pane and the directory search: saves, symbols, class choice,
// lookups and their results. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void profile_result_apply(AppState* state, const JobResult* result);
void profile_save(AppState* state, int32_t section);
void directory_search_result_apply(AppState* state, const JobResult* result);
