/*
 * Lays out the menu bar and the drop-down of the open menu from the menu lookup tables and the
 * view model. ui_menu_bar lays out a title for each menu, and the title that matches
 * view->open_menu lays out its drop inside itself, one item per table entry. Nothing here changes
 * which menu is open: a press only registers a packed action, and a later layout shows whatever
 * open_menu then holds.
 */
#include "gui/screens/menu_bar.h"

#include <cstdint>

#include "gui/lookup_tables.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

// "tex_bar" is the first of the theme's textures.
constexpr int kTextureBar = 0;

constexpr uint16_t kTitleGap = 2;
constexpr float kDropMinWidth = 220, kDropMaxWidth = 420;
constexpr uint16_t kDropGap = 1;
constexpr uint16_t kRulePadY = 2;
// The drop has to lie above the panes it covers.
constexpr int16_t kDropZ = 30;

void separator(const ThemeRecord* theme) {
  kit_open_anonymous();
  KitElementDecl box{};
  box.layout.sizing = KitSizing{kit_grow(0, 0), kit_fixed(1)};
  box.layout.padding = KitPadding{0, 0, kRulePadY, kRulePadY};
  kit_configure(&box);
  ui_divider(theme);
  kit_close();
}

// The element id comes from the action code, not from the position, so a code may appear only once
// among the items laid out together.
void menu_item(const ViewModel* view, const ThemeRecord* theme, int32_t menu, int32_t item) {
  const int32_t code = menu_bar_item_action(menu, item);
  const char* shortcut = menu_bar_item_shortcut(menu, item);
  // The range is checked before the code is used as an index. Code 0 and codes past the table
  // count as disabled.
  const bool enabled = code >= 1 && code < VIEW_MENU_ACTIONS && view->menu_enabled[code] != 0;
  // The rule is laid out before the item opens, which makes it a sibling above the item and not
  // part of its hover area.
  if (menu_bar_item_separator(menu, item)) separator(theme);

  kit_open(kit_idi("menu_item", static_cast<uint32_t>(code)));
  const bool hovered = enabled && kit_hovered();
  KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_M), metric16(theme, THEME_METRIC_SPACE_S),
                                 metric16(theme, THEME_METRIC_SPACE_L), hover_fill(theme, hovered),
                                 metricf(theme, THEME_METRIC_RADIUS_S));
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  kit_configure(&d);
  if (enabled) kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_MENU_ITEM, code));
  text(theme, menu_bar_item_label(menu, item),
       ui_widget_colour(theme, enabled ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_S,
       THEME_METRIC_FONT_ID_BODY);
  ui_spacer();
  // A shortcut is shown whether or not the item is enabled. Without one, an enabled item shows
  // nothing and a disabled one says "not yet".
  const char* hint = shortcut && *shortcut ? shortcut : enabled ? nullptr : "not yet";
  if (hint)
    text(theme, hint, ui_widget_colour(theme, THEME_COLOUR_TEXT_DIM), THEME_METRIC_FONT_SIZE_XS,
         THEME_METRIC_FONT_ID_BODY);
  kit_close();
}

void menu_drop(const ViewModel* view, const ThemeRecord* theme, int32_t menu) {
  kit_open(kit_idi("menu_drop", static_cast<uint32_t>(menu)));
  menu_box(theme, kDropMinWidth, kDropMaxWidth, kDropGap, kDropZ);
  const int32_t items = menu_bar_item_count(menu);
  for (int32_t j = 0; j < items; j++) menu_item(view, theme, menu, j);
  kit_close();
}

// The open colour wins over hover, and a closed title at rest is transparent, so the bar shows
// through.
void menu_title(const ViewModel* view, const ThemeRecord* theme, int32_t menu) {
  const bool open = view->open_menu == menu;
  kit_open(kit_idi("menu_title", static_cast<uint32_t>(menu)));
  const bool hovered = kit_hovered();
  uint32_t bg = ui_color_transparent();
  if (open)
    bg = ui_widget_colour(theme, THEME_COLOUR_ACCENT_DIM);
  else if (hovered)
    bg = ui_widget_colour(theme, THEME_COLOUR_SURFACE_HOVER);
  const KitElementDecl d = button_decl(metric16(theme, THEME_METRIC_SPACE_M), metric16(theme, THEME_METRIC_SPACE_XS), 0,
                                       ui_color_from_rgba(bg), metricf(theme, THEME_METRIC_RADIUS_S));
  kit_configure(&d);
  // The open title sends UI_ACTION_INDEX_NONE in place of its own index, so a second press closes
  // the menu. With menu 2 open, title 2 sends none and title 5 sends 5.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_MENU_OPEN, open ? UI_ACTION_INDEX_NONE : menu));
  text(theme, menu_bar_title(menu), ui_widget_colour(theme, open ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED),
       THEME_METRIC_FONT_SIZE_S, THEME_METRIC_FONT_ID_MEDIUM);
  // Laid out before the title closes, so the drop is its child and is placed relative to it.
  if (open) menu_drop(view, theme, menu);
  kit_close();
}

}  // namespace

// Without a view nothing is opened, so the kit's open and close calls stay balanced. A null theme
// only skips the texture.
void ui_menu_bar(UiContext*, const ViewModel* view, const ThemeRecord* theme) {
  if (!view) return;
  kit_open(kit_id("menubar"));
  const uint16_t space_s = ui_widget_metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d{};
  d.layout.sizing =
      KitSizing{kit_grow(0, 0), kit_fixed(static_cast<float>(ui_widget_metric(theme, THEME_METRIC_MENUBAR_HEIGHT)))};
  d.layout.padding = KitPadding{space_s, space_s, 0, 0};
  d.layout.child_gap = kTitleGap;
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.background_color = ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_NAV_BG));
  if (theme) {
    const UiThemeTexture* texture =
        ui_theme_image_keyed(theme, theme->style.textures[kTextureBar], theme->style.fit[kTextureBar]);
    d.image_data = const_cast<UiThemeTexture*>(texture);  // the kit only reads it
  }
  d.border =
      KitBorderConfig{ui_color_from_rgba(ui_widget_colour(theme, THEME_COLOUR_DIVIDER)), KitBorderWidth{0, 0, 0, 1}};
  kit_configure(&d);
  const int32_t menus = menu_bar_count();
  for (int32_t i = 0; i < menus; i++) menu_title(view, theme, i);
  ui_spacer();
  kit_close();
}
