// The settings pane (destination 6): a header, the list of eight sections and
// the selected section's content (title-bar colour, alerts, software update,
// security, network, About, the servers section and themes). Also the small
// pieces other panes share: the content-width rule, the node status bars and
// node grid, and the labelled value row.
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstdint>

struct ThemeRecord;  // updates/theme_text.h
struct UiContext;    // gui/shell/ui_context.h
struct ViewModel;    // gui/view_model.h

enum : int32_t {
  SETTINGS_SECTION_COUNT = 8,
  SETTINGS_SECTION_TITLEBAR = 0,
  SETTINGS_SECTION_SERVERS = 6,
  SETTINGS_SECTION_THEMES = 7,
};

void ui_settings_pane(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme);

// Width of the section content: layout width - nav_width - 200 - 4 x space_l,
// capped at 1600 in the servers section and 900 elsewhere, at least 360.
float ui_settings_content_width(const UiContext* ctx, const ThemeRecord* theme, int32_t section);

// A row of at most 32 bars: bar i is on with `use_mask` when bit i of `mask`
// is set, without it when i < on_count.
void ui_status_dots(const ThemeRecord* theme, uint32_t mask, int32_t count, int32_t on_count, int32_t use_mask);
// The first 25 of `count` entries in five columns, each a dot and
// "<prefix> <i>  up" or "down" by the same rule as ui_status_dots.
void ui_node_grid(UiContext* ctx, const ThemeRecord* theme, const char* prefix, uint32_t mask, int32_t count,
                  int32_t on_count, int32_t use_mask);
// A 230-wide label and its value; "(unknown)" for a missing or empty value.
void ui_settings_value_row(const ThemeRecord* theme, const char* label, const char* value);
