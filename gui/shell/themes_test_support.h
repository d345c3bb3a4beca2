// Test support for the theme catalogue's tests: a fresh data folder with an
// empty Themes folder under the controller, and the clean-up after it.
#pragma once

#include <string>

#include "gui/shell/themes_controller.h"

// Points the data folder at `data_dir`, resets the controller, gives the links
// it opens to `opener`, makes the empty Themes folder (its path in
// *themes_dir) and starts with no font manifest and nothing installed.
// Failures are fatal to the calling test.
void themes_test_begin(const std::string& data_dir, ThemesUrlOpenFn opener, std::string* themes_dir);
// Undoes it, and what tests set on top: the catalogue key and base, the reject
// callback.
void themes_test_end();
