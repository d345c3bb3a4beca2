// A test fixture that runs the GUI's frame loop on the scripted core: UI
// events through the dispatcher, jobs through the request table and the job
// system, results back through the ring, one frame at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"

class ScriptedJobLoop : public ::testing::Test {
 protected:
  // A subclass scripts `core` first, then calls this.
  void SetUp() override;
  void TearDown() override;

  // One frame: post finished jobs, dispatch the queued events and a tick of
  // `elapsed_ms`, reap, submit the raised requests.
  void frame(int32_t elapsed_ms = 16);
  void tick(int32_t elapsed_ms);
  bool idle();
  // Frames until no job is left.
  void settle();
  // A click event of `kind` with its three arguments.
  void click(int32_t kind, int32_t first = 0, int32_t second = 0, int32_t third = 0);
  // Focuses field `focus` (a FOCUS click) and types `text` one byte a TEXT event.
  void type(int32_t focus, const char* text);

  ScriptedCore core;
  CoreOps ops{};
  TestAppState state;
  AppState* s = nullptr;
  JobSystem* system = nullptr;
};
