/*
 * Builds the state and the job system from one table of scripted core calls, drives them by frames
 * or single events, and takes them down again. script_ops has to run before either is created,
 * since the job system works on its own copy of the table.
 */
#include "gui/job_loop_test_support.h"

#include "gui/frame_test_support.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

void no_sleep(int32_t) {}

}  // namespace

void ScriptedJobLoop::SetUp() {
  scripted_core_fill(&core, &ops);
  script_ops();
  job_set_sleep_hook(no_sleep);
  state = test_app_state(&ops);
  ASSERT_NE(nullptr, state);
  s = state.get();
  s->running = 1;
  script_state();
  system = job_system_create(&ops, nullptr);
  ASSERT_NE(nullptr, system);
  settle();
}

void ScriptedJobLoop::TearDown() {
  // Null when SetUp stopped at an earlier assertion.
  if (system) {
    EXPECT_EQ(0, job_system_destroy(system));
  }
  system = nullptr;
  job_set_sleep_hook(nullptr);
}

void ScriptedJobLoop::frame(int32_t elapsed_ms, const Dispatch& dispatch) {
  frame_test_run(s, system, elapsed_ms, dispatch);
}

void ScriptedJobLoop::tick(int32_t elapsed_ms) { click(UI_EVENT_TICK, elapsed_ms); }

bool ScriptedJobLoop::idle() { return scripted_jobs_idle(system); }

void ScriptedJobLoop::settle(const Dispatch& dispatch) {
  // The frame comes before the question: a flag raised just before the call occupies no slot yet,
  // so idle() would be true too early.
  ASSERT_TRUE(scripted_eventually([&] {
    frame(frame_ms, dispatch);
    return settled();
  }));
}

void ScriptedJobLoop::click(int32_t kind, int32_t first, int32_t second, int32_t third) {
  test_click(s, kind, first, second, third);
}

void ScriptedJobLoop::type(int32_t focus, const char* text) { test_type_into(s, focus, text); }

void ScriptedJobLoop::system_restart() {
  ASSERT_EQ(0, job_system_destroy(system));
  system = job_system_create(&ops, nullptr);
  ASSERT_NE(nullptr, system);
}
