#include "gui/updates_help.h"

// Filled in with the updates and the help form.
void update_action(AppState*, int32_t) {}
void update_result_apply(AppState*, const JobResult*, int32_t) {}
int32_t sends_in_progress(const AppState*) { return 0; }
void help_action(AppState*, int32_t, int32_t) {}
void support_result_apply(AppState*, const JobResult*) {}
