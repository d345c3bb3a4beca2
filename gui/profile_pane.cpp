#include "gui/profile_pane.h"

// Filled in with the profile pane.
void profile_result_apply(AppState*, const JobResult*) {}
void profile_save(AppState*, int32_t) {}
void directory_search_result_apply(AppState*, const JobResult*) {}
