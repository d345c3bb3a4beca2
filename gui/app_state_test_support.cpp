#include "gui/app_state_test_support.h"

#include <cstdlib>

void AppStateRelease::operator()(AppState* state) const {
  if (!state) return;
  std::free(state->trackers);
  std::free(state->contacts_index);
  state->ring.lock.~mutex();
  std::free(state);
}

TestAppState test_app_state(const CoreOps* ops) {
  CoreOps null_ops;
  if (!ops) {
    null_core_ops_init(&null_ops);
    ops = &null_ops;
  }
  TestAppState state(static_cast<AppState*>(std::calloc(1, sizeof(AppState))));
  if (!state || app_state_init(state.get(), ops) != 0) return nullptr;
  return state;
}
