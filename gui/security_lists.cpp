#include "gui/security_lists.h"

// Filled in with the security dialog and the lists.
void security_action(AppState*, int32_t) {}
void lock_reset_state(AppState*) {}
void list_add(AppState*, int32_t) {}
void list_action(AppState*, int32_t, int32_t, int32_t) {}
void lists_result_apply(AppState*, const JobResult*) {}
