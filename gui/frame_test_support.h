// One frame of the desktop loop for the GUI tests, as far as jobs and UI
// events go: post progress and finished jobs, drain and dispatch the ring, a
// tick, reap, submit the raised requests, reset the one-frame latches.
#pragma once

#include <cstdint>
#include <functional>

struct AppState;
struct JobSystem;
struct UiEvent;

// `dispatch` replaces ui_event_dispatch for the drained events (the tick
// always goes to ui_event_dispatch); null: ui_event_dispatch.
void frame_test_run(AppState* state, JobSystem* system, int32_t elapsed_ms,
                    const std::function<void(AppState*, const UiEvent*)>& dispatch = nullptr);
