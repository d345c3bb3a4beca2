// Pieces shared by the compose window's files: the theme values of one frame
// and the progress steps. Main thread only, during a frame's layout.
#pragma once

#include <cstdint>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"

struct ThemeRecord;  // updates/theme_text.h

struct ComposeMetrics {
  float xs, s, m, l;
  float radius_s, radius_m, radius_l;
  int32_t fs_xs, fs_s, fs_body, fs_m;
  int32_t font_body, font_medium, font_strong;
  int32_t icon;
};

ComposeMetrics compose_metrics(const ThemeRecord* theme);

// Step dot and phase name `j` of the progress block, coloured by whether the
// send has passed it, is at it or has yet to reach it.
void compose_step(const ThemeRecord* theme, const ComposeMetrics& m, int32_t j, int32_t reached);
