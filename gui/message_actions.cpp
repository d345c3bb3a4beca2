#include "gui/message_actions.h"

// Filled in with the message actions.
void mail_row_star_toggle(AppState*, int32_t) {}
void mail_row_read_toggle(AppState*, int32_t) {}
void mail_row_trash(AppState*, int32_t) {}
void mail_row_download(AppState*, int32_t) {}
void mail_row_mark_opened_read(AppState*) {}
void reading_action(AppState*, int32_t) {}
void message_action_result_apply(AppState*, const JobResult*) {}
