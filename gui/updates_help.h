// Software updates and the help form with its support package. GUI thread
// only.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;
struct UiEventFileDialog;

enum : int32_t {
  HELP_SEND_LOGS_FILES_MAX = 3,  // extra files a support package may carry
};

// UPDATE click: 0 check, 1 download, 2 install now, 3 keep current, 4 install
// anyway, -1 the software-update section of the settings.
void update_action(AppState* state, int32_t choice);
// Results of job kinds 23 (check) and 24 (download).
void update_result_apply(AppState* state, const JobResult* result, int32_t kind);
// 1 while a send, a compose upload or an attachment download runs here.
int32_t sends_in_progress(const AppState* state);
// 1 when the help text holds a character other than a blank or line end.
int32_t help_text_present(const AppState* state);
// HELP click: 0 send logs, 1 confirm, 2 cancel, 3 bug report, 4 suggestion,
// 5 add files, 6 remove file `index`.
void help_action(AppState* state, int32_t choice, int32_t index);
// Builds the support message (a suggestion when `suggestion` is 1, else a bug
// report) from the help form and asks for its send (job kind 35).
void support_message_prepare(AppState* state, int32_t suggestion);
// 0 when the logs may be sent; 1 with the help error set (and the
// confirmation hidden).
int32_t send_logs_check(AppState* state);
// The help form's file dialog: its paths join the help files (32 at most).
void help_files_dialog_done(AppState* state, const UiEventFileDialog* dialog);
// Results of job kind 28 (support package).
void support_result_apply(AppState* state, const JobResult* result);
