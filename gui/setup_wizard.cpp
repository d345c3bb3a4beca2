#include "gui/setup_wizard.h"

#include "gui/app_state.h"

// Filled in with the wizard; until then the mail view syncs once no wizard is shown.
void setup_step(AppState*, int32_t) {}
void setup_result_apply(AppState*, const JobResult*) {}
int32_t setup_allows_mail(const AppState* state) { return state && !state->setup_shown ? 1 : 0; }
