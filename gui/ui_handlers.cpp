#include "gui/ui_handlers.h"

// The handlers take their kinds over as their controllers arrive; until then
// every event passes through the dispatcher's upkeep alone.

#ifdef OMBRIX_FAILPOINTS
namespace {
UiHandlerStandIn stand_in_handler = nullptr;
}
void ui_handlers_set_stand_in(UiHandlerStandIn stand_in) { stand_in_handler = stand_in; }
#endif

void ui_event_handle_app(AppState* state, const UiEvent* event) {
#ifdef OMBRIX_FAILPOINTS
  if (stand_in_handler) stand_in_handler(state, event);
#else
  (void)state;
  (void)event;
#endif
}

void ui_event_handle_compose(AppState*, const UiEvent*) {}
