// An AppState as the program's entry makes it (zero-filled on the heap, then
// app_state_init on the null core table), for the GUI benchmarks. `state` is
// null when it could not be made.
#pragma once

#include <cstdlib>
#include <new>

#include "bindings/core_ops.h"
#include "gui/app_state.h"

struct BenchAppState {
  AppState* state = nullptr;

  BenchAppState() {
    CoreOps ops;
    null_core_ops_init(&ops);
    state = static_cast<AppState*>(std::calloc(1, sizeof(AppState)));
    if (state && app_state_init(state, &ops) != 0) release();
  }
  ~BenchAppState() { release(); }
  BenchAppState(const BenchAppState&) = delete;
  BenchAppState& operator=(const BenchAppState&) = delete;

  void release() {
    if (!state) return;
    std::free(state->trackers);
    std::free(state->contacts_index);
    state->ring.lock.~Mutex();
    std::free(state);
    state = nullptr;
  }
};
