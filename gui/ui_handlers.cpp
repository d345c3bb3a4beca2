#include "gui/ui_handlers.h"

// The handlers take their kinds over as their controllers arrive; until then
// every event passes through the dispatcher's upkeep alone.
void ui_event_handle_app(AppState*, const UiEvent*) {}
void ui_event_handle_compose(AppState*, const UiEvent*) {}
