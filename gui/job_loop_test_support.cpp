#include "gui/job_loop_test_support.h"

#include <vector>

#include "gui/job_requests.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

void no_sleep(int32_t) {}

}  // namespace

void ScriptedJobLoop::SetUp() {
  scripted_core_fill(&core, &ops);
  job_set_sleep_hook(no_sleep);
  state = test_app_state(&ops);
  ASSERT_NE(nullptr, state);
  s = state.get();
  s->running = 1;
  system = job_system_create(&ops, nullptr);
  ASSERT_NE(nullptr, system);
  settle();
}

void ScriptedJobLoop::TearDown() {
  EXPECT_EQ(0, job_system_destroy(system));
  job_set_sleep_hook(nullptr);
}

void ScriptedJobLoop::frame(int32_t elapsed_ms) {
  job_post_progress(system, &s->ring);
  job_post_done(system, &s->ring);
  std::vector<UiEvent> events(UI_EVENT_RING_SIZE);
  int32_t n = ui_event_ring_drain(&s->ring, events.data(), UI_EVENT_RING_SIZE);
  for (int32_t i = 0; i < n; i++) ui_event_dispatch(s, &events[i]);
  tick(elapsed_ms);
  job_reap_delivered(system);
  job_requests_submit(s, system, JOB_REQUESTS_GROUP_FIRST);
  job_requests_submit(s, system, JOB_REQUESTS_GROUP_SECOND);
  app_state_frame_reset(s);
}

void ScriptedJobLoop::tick(int32_t elapsed_ms) { click(UI_EVENT_TICK, elapsed_ms); }

bool ScriptedJobLoop::idle() {
  for (const JobSlot& slot : system->slots)
    if (slot.state.load() != JOB_STATE_FREE) return false;
  return true;
}

void ScriptedJobLoop::settle() {
  ASSERT_TRUE(scripted_eventually([&] {
    frame();
    return idle();
  }));
}

void ScriptedJobLoop::click(int32_t kind, int32_t first, int32_t second, int32_t third) {
  UiEvent e{};
  e.kind = kind;
  e.args.click.first = first;
  e.args.click.second = second;
  e.args.click.third = third;
  ui_event_dispatch(s, &e);
}

void ScriptedJobLoop::type(int32_t focus, const char* text) {
  click(UI_EVENT_FOCUS, focus);
  for (const char* p = text; *p != '\0'; p++) {
    UiEvent e{};
    e.kind = UI_EVENT_TEXT;
    e.args.text.bytes[0] = *p;
    e.args.text.length = 1;
    ui_event_dispatch(s, &e);
  }
}
