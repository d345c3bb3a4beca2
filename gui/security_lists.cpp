#include "gui/security_lists.h"

// Filled in with the security dialog and the lists.
void security_action(AppState*, int32_t) {}
void security_submit(AppState*) {}
int32_t security_needs_confirm(const AppState*) { return 0; }
void lock_reset_state(AppState*) {}
void list_add(AppState*, int32_t) {}
void list_action(AppState*, int32_t, int32_t, int32_t) {}
void lists_result_apply(AppState*, const JobResult*) {}
