/*
 * Steps the GUI loop once on the caller's thread. Job output enters the state's ring before the
 * drain, so what finished earlier is dispatched in this frame, and flags raised by handlers or the
 * tick are submitted before it returns.
 */
#include "gui/frame_test_support.h"

#include <vector>

#include "gui/app_state.h"
#include "gui/job_requests.h"
#include "gui/job_system.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

void frame_test_run(AppState* state, JobSystem* system, int32_t elapsed_ms,
                    const std::function<void(AppState*, const UiEvent*)>& dispatch) {
  job_post_progress(system, &state->ring);
  job_post_done(system, &state->ring);
  std::vector<UiEvent> events(UI_EVENT_RING_SIZE);
  const int32_t n = ui_event_ring_drain(&state->ring, events.data(), UI_EVENT_RING_SIZE);
  for (int32_t i = 0; i < n; i++) {
    if (dispatch)
      dispatch(state, &events[i]);
    else
      ui_event_dispatch(state, &events[i]);
  }
  UiEvent tick{};
  tick.kind = UI_EVENT_TICK;
  tick.args.click.first = elapsed_ms;
  ui_event_dispatch(state, &tick);
  // Slots reaped here can already take this frame's submissions.
  job_reap_delivered(system);
  job_requests_submit(state, system, JOB_REQUESTS_GROUP_FIRST);
  job_requests_submit(state, system, JOB_REQUESTS_GROUP_SECOND);
  app_state_frame_reset(state);
}
