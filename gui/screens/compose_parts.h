// Pieces shared by the compose window's files: the theme values of one frame
// and the small element helpers. Main thread only, during a frame's layout.
#pragma once

#include <cstdint>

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

inline uint16_t compose_u16(float v) { return static_cast<uint16_t>(v > 0 ? v : 0); }

inline KitBorderConfig compose_border(uint32_t colour, uint16_t width) {
  return KitBorderConfig{ui_color_from_rgba(colour), KitBorderWidth{width, width, width, width}};
}

// Step dot and phase name `j` of the progress block, coloured by whether the
// send has passed it, is at it or has yet to reach it.
void compose_step(const ThemeRecord* theme, const ComposeMetrics& m, int32_t j, int32_t reached);
