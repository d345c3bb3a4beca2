// The two UI event handlers that ui_event_dispatch runs for every event:
// handler A (navigation, list paging, contacts, wallet, profile, setup and
// theme clicks, routing of job results) and handler B (compose, sending pane,
// text input, keyboard, timers, live mail, menus and the remaining panes).
// Each acts only on its own kinds. GUI thread only.
#pragma once

struct AppState;
struct UiEvent;

void ui_event_handle_app(AppState* state, const UiEvent* event);
void ui_event_handle_compose(AppState* state, const UiEvent* event);
// Closes the top overlay as UI event 19 does (Escape uses it too).
void ui_overlay_close(AppState* state);

// True when a notification sound would be heard: a volume above 0 and a
// sound choice other than "none" (an empty choice plays the default).
bool sound_audible(const AppState* state);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: a stand-in run by handler A for every event, so the
// dispatcher's upkeep can be driven before the controllers exist. Null: none.
typedef void (*UiHandlerStandIn)(AppState* state, const UiEvent* event);
void ui_handlers_set_stand_in(UiHandlerStandIn stand_in);
#endif
