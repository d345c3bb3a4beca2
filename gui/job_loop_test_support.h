// A test fixture that runs the GUI's frame loop on the scripted core: UI
// events through the dispatcher, jobs through the request table and the job
// system, results back through the ring, one frame at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "gui/app_state.h"
#include "gui/app_state_test_support.h"
#include "gui/job_system.h"
#include "gui/scripted_core_test_support.h"

struct UiEvent;

class ScriptedJobLoop : public ::testing::Test {
 protected:
  using Dispatch = std::function<void(AppState*, const UiEvent*)>;

  // A subclass scripts `core` first, then calls this. It fills `ops` from the
  // scripted core, runs script_ops, makes the state, runs script_state, starts
  // the job system and settles the first frames.
  void SetUp() override;
  void TearDown() override;
  // Replace slots of `ops` here (the job system copies the table).
  virtual void script_ops() {}
  // The state exists; set what the first frames should see.
  virtual void script_state() {}

  // One frame: post finished jobs, dispatch the queued events (through
  // `dispatch` when given) and a tick of `elapsed_ms`, reap, submit the
  // raised requests.
  void frame(int32_t elapsed_ms, const Dispatch& dispatch = nullptr);
  // A frame with a tick of `frame_ms`, as settle runs them.
  void frame() { frame(frame_ms); }
  void tick(int32_t elapsed_ms);
  // Every job slot is free.
  bool idle();
  // What settle waits for; a fixture may add requests that must be served.
  virtual bool settled() { return idle(); }
  // Frames until settled.
  void settle(const Dispatch& dispatch = nullptr);
  // A click event of `kind` with its three arguments.
  void click(int32_t kind, int32_t first = 0, int32_t second = 0, int32_t third = 0);
  // Focuses `focus` and types `text` into it, a byte an event.
  void type(int32_t focus, const char* text);
  // Restarts the job system on the current `ops`.
  void system_restart();

  // The tick of frame() and settle(); 0 stops the clock (toasts and timers
  // keep their full length).
  int32_t frame_ms = 16;
  ScriptedCore core;
  CoreOps ops{};
  TestAppState state;
  AppState* s = nullptr;
  JobSystem* system = nullptr;
};
