// A zero-filled AppState on the heap for tests, initialised on a table (the
// null table when none is given) and released with its lock and heap members.
#pragma once

#include <memory>

#include "gui/app_state.h"

struct AppStateRelease {
  void operator()(AppState* state) const;
};
using TestAppState = std::unique_ptr<AppState, AppStateRelease>;

// Null when app_state_init refuses.
TestAppState test_app_state(const CoreOps* ops = nullptr);
