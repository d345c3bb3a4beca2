#include "gui/updates_help.h"

#include "gui/app_state.h"

int32_t help_text_present(const AppState* state) {
  if (!state) return 0;
  for (const char* p = state->help_text; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return 1;
  return 0;
}

// Filled in with the updates and the help form.
void update_action(AppState*, int32_t) {}
void update_result_apply(AppState*, const JobResult*, int32_t) {}
int32_t sends_in_progress(const AppState*) { return 0; }
void help_action(AppState*, int32_t, int32_t) {}
void support_result_apply(AppState*, const JobResult*) {}
