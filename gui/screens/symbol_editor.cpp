/*
 * Draws the modal in which one of two symbol slots is armed and filled from a grid of 256
 * pictures. Per frame, ui_symbol_modal takes sizes from ui_symbol_geometry, opens a scrim and a
 * box, and nests the header, status lines, slots with preview, and grid inside. Nothing here
 * changes the view model: presses are bound to actions, mostly UI_ACTION_PROFILE_SYMBOL with an
 * index telling what was pressed, and a later layout shows the resulting state. Pictures are
 * passed to the layout by pointer, so their records have static storage.
 */
#include "gui/screens/symbol_editor.h"

#include "gui/screens/profile_screen.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_scrollbar.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/avatar.h"
#include "render/icon_glyphs.h"
#include "uikit/kit.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr int32_t kSymbols = 256;
constexpr float kModalMax = 1100, kModalMargin = 64, kModalNarrowBelow = 480, kModalNarrowMargin = 16;
constexpr int32_t kWideColumns = 20, kNarrowColumns = 10;
// The gap must stay a whole number: the geometry uses it as a float, but the layout casts it to
// uint16_t, and a lost fraction would break the fit.
constexpr float kCellGap = 4, kWideCellMin = 40;
constexpr float kPreviewShare = 0.45f, kPreviewMin = 96, kPreviewMax = 200;
constexpr float kBadgeWidthShare = 0.72f;
constexpr uint16_t kCellPad = 3, kPicturePad = 6;
constexpr uint16_t kThickBorder = 2;
constexpr int16_t kScrimZ = 32;
constexpr int32_t kScrimAlpha = 190;

// PROFILE_SYMBOL indexes and the symbol save section.
constexpr int32_t kPick = 256, kClose = 513, kRandomTop = 514, kCancel = 516;
constexpr int32_t kSaveSymbols = 3;

// The 256 symbol pictures as the render walk draws them: a drawing alone,
// without colour seed, background or second drawing.
struct SymbolPictures {
  AvatarSpec specs[kSymbols];
  SymbolPictures() {
    // The fields are seed, palette, drawing and second drawing, with -1 for none, so entry 5 is
    // {0, -1, 5, -1}.
    for (int32_t i = 0; i < kSymbols; i++) specs[i] = AvatarSpec{0, -1, i, -1};
  }
};
const SymbolPictures g_pictures;

// The identity's avatar for the preview badge, rewritten every frame; it
// must outlive the layout until the frame is drawn.
AvatarSpec g_preview_avatar;

// Returns null outside 0..255, so a symbol value of -1 or 256 never reads past the table.
const AvatarSpec* picture_of(int32_t symbol) {
  return symbol >= 0 && symbol < kSymbols ? &g_pictures.specs[symbol] : nullptr;
}

// An image element filling its parent with a symbol picture; nothing drawn
// for a symbol outside the set.
void picture(int32_t symbol) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_grow(0, 0)};
  d.image_data = const_cast<AvatarSpec*>(picture_of(symbol));  // the render walk only reads it
  kit_configure(&d);
  kit_close();
}

// Saving and unsaved changes are tested separately, so the "Saving..." chip and a live Save button
// can show together. With nothing to save, a chip without an action takes the button's place.
// Cancel and close stay bound during a save.
void header(const ViewModel* view, const Look& k) {
  open_row(k.s);
  ui_text(k.theme, "Edit Your Symbols", k.text, k.fs_l, k.font_strong);
  ui_spacer();
  if (view->profile_saving) ui_chip_colored(k.theme, "Saving...", k.chip_bg, k.muted);
  if (view->symbols_dirty)
    ui_button(k.theme, "symbol_save", ICON_CHECK, "Save", UI_ACTION_PROFILE_SAVE, kSaveSymbols, k.accent_2, k.fs_s);
  else
    ui_chip_colored(k.theme, "Save", k.chip_bg, k.muted);
  ui_button(k.theme, "symbol_cancel", nullptr, "Cancel", UI_ACTION_PROFILE_SYMBOL, kCancel, k.text, k.fs_s);
  ui_button(k.theme, "symbol_close", ICON_X, nullptr, UI_ACTION_PROFILE_SYMBOL, kClose, k.muted, k.fs_s);
  kit_close();
}

void status_lines(const ViewModel* view, const Look& k) {
  const bool error = !empty(view->profile_notice);
  // Once the lookup has ended with an error, the error line says it all.
  const bool failed_read = view->profile_reading == 0 && error;
  if (!view->symbols_dirty && !view->profile_saving && !failed_read)
    ui_text_body(k.theme, "Waiting for your directory record...", k.muted, k.fs_s);
  if (!empty(view->profile_result)) ui_text_body(k.theme, view->profile_result, k.accent_2, k.fs_s);
  if (error) {
    ui_text_body(k.theme, view->profile_notice, k.warn, k.fs_s);
    ui_button(k.theme, "symbol_retry", ICON_REFRESH_CW, "Retry", UI_ACTION_REFRESH, 0, k.text, k.fs_s);
  }
}

// The side, 0 for top and 1 for bottom, serves as element index, as click index for arming, and as
// offset to the Randomize index.
void slot(const Look& k, int32_t side, int32_t symbol, bool armed, float preview) {
  kit_open(kit_idi("symbol_slot", static_cast<uint32_t>(side)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  d.layout.padding = KitPadding{k.m, k.m, k.m, k.m};
  d.layout.child_gap = k.s;
  d.corner_radius = ui_radius_all(k.radius_m);
  d.background_color = ui_color_from_rgba(armed ? k.row_selected : k.row_bg);
  d.border = border_all(armed ? k.accent : k.divider, kThickBorder);
  kit_configure(&d);
  on_click(UI_ACTION_PROFILE_SYMBOL, side);

  ui_text(k.theme, side == 0 ? "Top symbol" : "Bottom symbol", k.text, k.fs_body, k.font_strong);
  kit_open(kit_idi("symbol_slot_picture", static_cast<uint32_t>(side)));
  KitElementDecl box{};
  box.layout.sizing = KitSizing{kit_fixed(preview), kit_fixed(preview)};
  box.layout.padding = KitPadding{kPicturePad, kPicturePad, kPicturePad, kPicturePad};
  box.background_color = ui_color_from_rgba(k.background);
  box.corner_radius = ui_radius_all(k.radius_m);
  box.border = border_all(armed ? k.accent : k.divider, kThickBorder);
  kit_configure(&box);
  picture(symbol);
  kit_close();
  if (armed)
    ui_text_body(k.theme, "Armed: pick a symbol below", k.accent_2, k.fs_xs);
  else
    ui_text_body(k.theme, "Click to arm this slot", k.muted, k.fs_xs);
  // Sends 514 for the top and 515 for the bottom, so 515 must not be given another meaning.
  ui_button(k.theme, side == 0 ? "symbol_random_top" : "symbol_random_bottom", ICON_ROTATE_CCW, "Randomize",
            UI_ACTION_PROFILE_SYMBOL, kRandomTop + side, k.text, k.fs_xs);
  kit_close();
}

void preview_box(const ViewModel* view, const Look& k, float preview) {
  kit_open(kit_id("symbol_preview"));
  KitElementDecl d{};
  // The width is computed, not fitted: both paddings plus 0.72 of the preview edge. With padding
  // 12 and preview 200 that is 24 + 144 = 168; the two slots grow into the rest of the row.
  d.layout.sizing = KitSizing{kit_fixed(2 * static_cast<float>(k.m) + kBadgeWidthShare * preview), kit_fit(0, 0)};
  d.layout.direction = KIT_TOP_TO_BOTTOM;
  d.layout.child_alignment.x = KIT_ALIGN_X_CENTER;
  d.layout.padding = KitPadding{k.m, k.m, k.m, k.m};
  d.layout.child_gap = k.s;
  d.background_color = ui_color_from_rgba(k.row_bg);
  d.corner_radius = ui_radius_all(k.radius_m);
  d.border = border_all(k.divider, 1);
  kit_configure(&d);
  ui_text_body(k.theme, "Preview", k.muted, k.fs_s);
  const AvatarKey& key = view->identity_avatar;
  g_preview_avatar = AvatarSpec{static_cast<uint32_t>(key.serial), key.denomination, key.avatar_a, key.avatar_b};
  ui_class_badge(k.theme, view->class_code, static_cast<int32_t>(preview), static_cast<int32_t>(k.radius_l),
                 &g_preview_avatar);
  ui_text_body(k.theme, or_empty(view->class_badge), k.muted, k.fs_s);
  kit_close();
}

void slot_row(const ViewModel* view, const Look& k, float preview) {
  kit_open_anonymous();
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.child_gap = k.l;
  kit_configure(&d);
  slot(k, 0, view->symbol_top, view->symbol_armed_slot == 0, preview);
  slot(k, 1, view->symbol_bottom, view->symbol_armed_slot == 1, preview);
  preview_box(view, k, preview);
  kit_close();
}

// The armed slot's symbol keeps its accent colours even under the pointer. kit_hovered takes no
// id, so it is called while this cell is the open element.
void cell(const Look& k, int32_t symbol, float size, bool chosen, bool clickable) {
  kit_open(kit_idi("symbol_choice", static_cast<uint32_t>(symbol)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(size), kit_fixed(size)};
  d.layout.padding = KitPadding{kCellPad, kCellPad, kCellPad, kCellPad};
  d.corner_radius = ui_radius_all(k.radius_s);
  uint32_t fill = k.row_bg, edge = k.divider;
  if (chosen) {
    fill = k.accent_dim;
    edge = k.accent;
  } else if (kit_hovered()) {
    fill = k.hover;
    edge = k.text;
  }
  d.background_color = ui_color_from_rgba(fill);
  d.border = border_all(edge, kThickBorder);
  kit_configure(&d);
  // Picks use 256 to 511, clear of the slot indexes 0 and 1 and the commands from 513 up. An
  // unbound cell is still drawn.
  if (clickable) on_click(UI_ACTION_PROFILE_SYMBOL, kPick + symbol);
  picture(symbol);
  kit_close();
}

// Fills rows of g.columns cells. The count must be above zero or the outer loop would not advance;
// ui_symbol_geometry sets 20 or 10.
void grid(const ViewModel* view, const Look& k, const SymbolEditorGeometry& g) {
  kit_open(kit_id("symbol_grid_scroll"));
  scroll_column(KitSizing{kit_grow(0, 0), kit_grow(0, 0)}, KitPadding{}, static_cast<uint16_t>(kCellGap));
  // Any armed value other than 1 marks the top symbol here, while slot_row highlights a slot for
  // an exact 0 or 1.
  const int32_t armed_symbol = view->symbol_armed_slot == 1 ? view->symbol_bottom : view->symbol_top;
  const bool clickable = view->profile_saving == 0;
  for (int32_t first = 0; first < kSymbols; first += g.columns) {
    kit_open_anonymous();
    KitElementDecl row{};
    row.layout.child_gap = static_cast<uint16_t>(kCellGap);
    kit_configure(&row);
    // The second bound cuts the last row short: with 20 columns it starts at symbol 240 and holds
    // 16 cells.
    for (int32_t symbol = first; symbol < first + g.columns && symbol < kSymbols; symbol++)
      cell(k, symbol, g.cell, symbol == armed_symbol, clickable);
    kit_close();
  }
  kit_close();
}

}  // namespace

SymbolEditorGeometry ui_symbol_geometry(const ThemeRecord* theme, float width, float height) {
  SymbolEditorGeometry g{};
  const float space_l = static_cast<float>(ui_widget_metric(theme, THEME_METRIC_SPACE_L));
  // Both limits are compared with the width less 64. A 544 window gives exactly 480 and keeps that
  // margin; a 500 window gives 436, so it takes the 16 margin and the modal is 484 wide.
  if (width - kModalMargin > kModalMax)
    g.modal_width = kModalMax;
  else if (width - kModalMargin < kModalNarrowBelow)
    g.modal_width = width - kModalNarrowMargin;
  else
    g.modal_width = width - kModalMargin;
  g.modal_height = height - kModalMargin;
  // This must match the padding ui_symbol_modal gives the box, or the rows of cells would not fit
  // its width.
  g.inner_width = g.modal_width - 2 * space_l;
  // Twenty cells have 19 gaps between them. For a 900 window and a space of 16, (804 - 76) / 20 =
  // 36.4 is under 40, so ten columns are used, at (804 - 36) / 10 = 76.8.
  const float wide = (g.inner_width - (kWideColumns - 1) * kCellGap) / kWideColumns;
  if (wide >= kWideCellMin) {
    g.columns = kWideColumns;
    g.cell = wide;
  } else {
    g.columns = kNarrowColumns;
    g.cell = (g.inner_width - (kNarrowColumns - 1) * kCellGap) / kNarrowColumns;
  }
  // The fraction is dropped before clamping, so the later cast to int32_t in preview_box loses
  // nothing. A modal of 836 with a space of 16 gives 370 * 0.45 = 166.5, so 166.
  float preview = static_cast<float>(static_cast<int32_t>((g.modal_width / 2 - 3 * space_l) * kPreviewShare));
  if (preview < kPreviewMin) preview = kPreviewMin;
  if (preview > kPreviewMax) preview = kPreviewMax;
  g.preview = preview;
  return g;
}

void ui_symbol_modal(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme) {
  // Returns before any element is opened, which keeps opens and closes paired.
  if (!ctx || !view || !view->symbols_open) return;
  const Look k = look_of(theme);
  const float width = ctx->layout_dims[0], height = ctx->layout_dims[1];
  const SymbolEditorGeometry g = ui_symbol_geometry(theme, width, height);

  // The scrim stays open as the modal's parent, hence the two closes at the end.
  scrim_open("symbol_modal_scrim", width, height, KIT_ATTACH_TO_ROOT, kScrimZ, kScrimAlpha);
  kit_open(kit_id("symbol_modal"));
  box_column(KitSizing{kit_fixed(g.modal_width), kit_fixed(g.modal_height)}, k.l, k.m, k.surface, k.radius_l,
             k.divider);

  header(view, k);
  status_lines(view, k);
  slot_row(view, k, g.preview);
  ui_text_body(k.theme,
               "Click a slot to arm it, then pick a symbol from the grid. Save posts both symbols to the directory.",
               k.muted, k.fs_s);
  // The grid grows into the height the rows above leave, so extra status lines shorten it.
  grid(view, k, g);
  // The id must be the one grid opens its scroll element with.
  ui_scrollbar(theme, "symbol_grid_scroll");

  kit_close();  // modal
  kit_close();  // scrim
}
