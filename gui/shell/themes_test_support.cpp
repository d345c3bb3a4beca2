/*
 * Gives each test the same process-wide theme state and puts the defaults back after it. Both
 * functions reset the controller first, so no worker is running while the opener, the folders and
 * the key change.
 */
#include "gui/shell/themes_test_support.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "core/platform.h"
#include "render/theme_registry.h"
#include "updates/theme_catalog.h"

void themes_test_begin(const std::string& data_dir, ThemesUrlOpenFn opener, std::string* themes_dir) {
  themes_controller_test_reset();
  themes_controller_test_set_url_opener(opener);
  ASSERT_EQ(paths_data_dir_override(data_dir.c_str()), 0);
  char themes[PATHS_MAX + 1];
  ASSERT_EQ(paths_themes_dir(themes, sizeof themes), 0);
  *themes_dir = themes;
  // The folder must exist before the scan at the end looks for themes in it.
  ASSERT_EQ(os_mkdir_p(themes_dir->c_str()), 0);
  theme_set_font_manifest(nullptr, 0);
  theme_scan_installed(nullptr);
}

void themes_test_end() {
  themes_controller_test_reset();
  themes_controller_test_set_url_opener(nullptr);
  theme_scan_installed(nullptr);
  theme_set_reject_callback(nullptr);
  theme_set_font_manifest(nullptr, 0);
  theme_catalog_test_set_key(nullptr);
  theme_base_set(nullptr);
  paths_data_dir_override(nullptr);
}
