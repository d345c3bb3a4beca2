// Start-up steps of the desktop program shared between its files (app.h has
// the program's interface).
#pragma once

#include <cstdint>

struct App;

// The theme: `requested` (--theme), else the saved "theme", else "dark"; an
// id no theme knows loads "dark" and sets the record's theme-missing mark.
void app_theme_choose(App* app, const char* requested);
// The AppState defaults set after binding; `core_port` is the port the
// binding settled on.
void app_state_defaults(App* app, int32_t core_port);
// Title-bar colour, notification sound and, with a live core, the saved
// consent marks and the first requests.
void app_saved_settings(App* app);
