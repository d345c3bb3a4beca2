#include "gui/search_notices.h"

// Filled in with search and notices.
void search_submit(AppState*) {}
void search_clear(AppState*) {}
void search_exit(AppState*) {}
void search_result_apply(AppState*, const JobResult*) {}
void new_mail_notify(AppState*, const char*) {}
void pending_list_result_apply(AppState*, const JobResult*) {}
