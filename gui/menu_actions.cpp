#include "gui/menu_actions.h"

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/server_panel.h"
#include "gui/text_field.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

void toast_show(AppState* state, const char* text, int32_t ms) {
  if (!state) return;
  str_copy_bounded(state->toast, sizeof state->toast, text ? text : "");
  state->toast_ms = ms;
}

void dest_event_post(AppState* state, int32_t destination) {
  if (!state) return;
  UiEvent event{};
  event.kind = UI_EVENT_DEST;
  event.args.click.first = destination;
  ui_event_dispatch(state, &event);
}

void settings_open_section(AppState* state, int32_t section) {
  if (!state) return;
  if (section >= 0 && section < SETTINGS_SECTIONS) state->settings_section = section;
  dest_event_post(state, DEST_SETTINGS);
  if (section == 5) server_panel_refresh(&state->server_panel);
}

// Filled in with the menu bar and the title bar.
void menu_action(AppState*, int32_t) {}
void titlebar_action(AppState*, int32_t) {}
void titlebar_apply_field(AppState*) {}

void field_insert_text(AppState*, TextField* field, const char* text, int32_t length) {
  if (field && text && length > 0) text_field_insert(field, text, length);
}
