#include "gui/view_model.h"

// Filled in with the compose, sending and contacts groups.
void view_model_build_compose(const AppState*, ViewModel*) {}
