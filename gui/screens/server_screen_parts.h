// Small pieces shared by the servers section, the server control panel and
// the hosting dialogs. Main thread only, during a frame's layout.
#pragma once

#include <cstdint>

#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

namespace server_screen {

using screen_parts::border_key;
using screen_parts::box_column;
using screen_parts::colour;
using screen_parts::dialog_decl;
using screen_parts::empty;
using screen_parts::kcolour;
using screen_parts::layout_size;
using screen_parts::metric16;
using screen_parts::open_id;
using screen_parts::scroll_column;
using screen_parts::text;
using screen_parts::text_key;

// A body-font text.
inline void body(const ThemeRecord* theme, const char* run, int32_t colour_key, int32_t size_key) {
  ui_text_body(theme, run, colour(theme, colour_key), ui_widget_metric(theme, size_key));
}

// The SERVER action word of an operation and its value.
inline intptr_t server_word(int32_t operation, int32_t value) {
  return ui_action_pack(UI_ACTION_SERVER, (operation & 0xFF) | (value & 0xFF) << 8);
}
inline int32_t server_index(int32_t operation, int32_t value) { return (operation & 0xFF) | (value & 0xFF) << 8; }

// A button in `text` at font_size_s, or, when `active` is false, its label as
// plain text in `text_dim`.
inline void button_or_text(const ThemeRecord* theme, const char* id, const char* label, int32_t operation,
                           int32_t value, bool active) {
  if (active)
    ui_button(theme, id, nullptr, label, UI_ACTION_SERVER, server_index(operation, value),
              colour(theme, THEME_COLOUR_TEXT), ui_widget_metric(theme, THEME_METRIC_FONT_SIZE_S));
  else
    text_key(theme, label, THEME_COLOUR_TEXT_DIM, THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_BODY);
}

// A scrim of the layout's size at z-index `z`, registering nothing; the
// caller closes it.
inline void scrim_open(const UiContext* ctx, const char* id, int16_t z) {
  float width = 0, height = 0;
  layout_size(ctx, &width, &height);
  screen_parts::scrim_open(id, width, height, KIT_ATTACH_TO_PARENT, z);
}

using screen_parts::open_row;

}  // namespace server_screen
