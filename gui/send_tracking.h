// Send tracking: results of sends, drafts and tracker polls, the trackers'
// timers, restored sends and the quit that waits for a send.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

void send_result_apply(AppState* state, const JobResult* result);
void support_message_result_apply(AppState* state, const JobResult* result);
void send_tracker_restore(AppState* state, const char* task_id);
void send_tracker_tick(AppState* state, int32_t elapsed_ms);
void app_quit_request(AppState* state);
