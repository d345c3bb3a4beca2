// The menu bar's actions, toasts, synthetic destination clicks, settings
// sections, the title-bar colour and typed text for any field. GUI thread
// only.
#pragma once

#include <cstdint>

struct AppState;
struct TextField;

enum : int32_t {
  SETTINGS_SECTIONS = 8,  // 0..7
  DEST_SETTINGS = 6,
};

void menu_action(AppState* state, int32_t action);
// Shows `text` (cut to 127 bytes) as the toast for `ms` milliseconds.
void toast_show(AppState* state, const char* text, int32_t ms);
// Runs a DEST click (UI event 8) for `destination` through the dispatcher now.
void dest_event_post(AppState* state, int32_t destination);
// Sets the settings section (0..7) and shows the settings; section 5 also
// refreshes the server control panel's status.
void settings_open_section(AppState* state, int32_t section);
// TITLEBAR click: 0..147 a named colour, -1 the default, -2 apply the field,
// -3 ask the platform for its colour, -4 reset colour and theme.
void titlebar_action(AppState* state, int32_t choice);
// The field's text becomes the colour when it is a valid "#RRGGBB" that
// differs from it; after every change to the field.
void titlebar_apply_field(AppState* state);
// Typed or pasted text for `field`; the title-bar colour field takes it in
// capitals and applies a complete colour at once.
void field_insert_text(AppState* state, TextField* field, const char* text, int32_t length);
