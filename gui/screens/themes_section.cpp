/*
 * Lays out the settings card that picks a theme or a title bar colour, built afresh from the view
 * model whenever it is called. ui_themes_section opens the card, writes the heading and hands over
 * to themes_content or titlebar_content by section number. A press changes nothing here: elements
 * register a packed action and index, and the outcome shows up in a later view model. Elements
 * nest by call order, so what a helper opens must be closed after its children, sometimes by the
 * helper's caller. The thumbnail records are the one state that outlives a call.
 */
#include "gui/screens/themes_section.h"

#include <cstdio>
#include <cstring>

#include "gui/keyboard.h"
#include "gui/lookup_tables.h"
#include "gui/screens/screen_parts.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/shell/ui_frame.h"
#include "gui/shell/ui_text_field.h"
#include "gui/shell/ui_widgets.h"
#include "gui/view_model.h"
#include "render/icon_glyphs.h"
#include "render/named_image.h"
#include "render/theme_registry.h"
#include "uikit/kit.h"
#include "updates/theme_catalog.h"
#include "updates/theme_text.h"

using namespace screen_parts;

namespace {

constexpr int32_t kBuiltInThemes = 7;  // registry indexes 0..6; installed ones follow
// Any other section number, 0 included, gets the title bar card.
constexpr int32_t kThemesSection = 7;
constexpr uint16_t kOptionGap = 4;
constexpr float kThumbWidth = THEMES_THUMBNAIL_WIDTH, kThumbHeight = THEMES_THUMBNAIL_HEIGHT;
// The step is a swatch plus its gap, 18 + 3 = 21. Change the three values together, since the row
// count is worked out by dividing by the step.
constexpr float kSwatch = 18, kSwatchStep = 21;
constexpr uint16_t kSwatchGap = 3;
constexpr float kCurrentSwatch = 14;
constexpr float kHexBoxWidth = 110, kHexFieldHeight = 40;
constexpr int32_t kTitlebarSlot = 18;
// These travel in the same action as the swatch indexes, so they must stay above the number of
// named colours.
constexpr int32_t kTitlebarReset = 1000, kTitlebarPick = 1002;
// These travel in the same action as a theme's registry index; being negative, they cannot be
// taken for one.
constexpr int32_t kOpenFolder = -4, kOpenLicences = -6;
// The built-in count is taken off in advance so that a registry index can be added as it is: index
// 9 is installed theme 2, and base + 9 equals the command + 2.
constexpr int32_t kFocusUninstallBase = THEME_COMMAND_UNINSTALL - kBuiltInThemes;        // + theme index
constexpr int32_t kFocusConfirmBase = THEME_COMMAND_CONFIRM_UNINSTALL - kBuiltInThemes;  // + theme index
// Decimal megabytes: 1500000 bytes are shown as 1.50 MB.
constexpr double kBytesPerMegabyte = 1000000.0;
// Signed copies of the limits, so that they compare with the catalogue's int32_t counts without a
// sign conversion.
constexpr int32_t kCatalogThemes = static_cast<int32_t>(THEME_CATALOG_MAX_THEMES);
constexpr int32_t kCatalogFonts = static_cast<int32_t>(THEME_CATALOG_MAX_FONTS);

// Image records of the gallery's thumbnails: the kit keeps a pointer to each
// until the frame is drawn, so they live here and are rewritten every frame.
ImageHandle g_thumbnails[THEME_CATALOG_MAX_THEMES];

// A text run of a fixed-size field that may fill its whole buffer.
void text_field_run(const ThemeRecord* theme, const char* chars, size_t size, uint32_t c, int32_t size_key,
                    int32_t font_key) {
  // strnlen stops at `size`, so a field without a terminator is not read past its end. The kit
  // string carries its length, which is why no terminated copy is made here.
  KitTextConfig config{};
  config.color = ui_color_from_rgba(c);
  config.font_id = metric16(theme, font_key);
  config.font_size = metric16(theme, size_key);
  config.wrap_mode = KIT_WRAP_WORDS;
  kit_text(KitString{static_cast<int32_t>(strnlen(chars, size)), chars}, &config);
}

// A full-width row, children centred vertically unless `top`; the caller
// closes it.
void row_open(uint16_t gap, bool top = false) { open_row(gap, true, top ? KIT_ALIGN_Y_TOP : KIT_ALIGN_Y_CENTER); }

// Like row_open, this leaves the closing kit_close to the caller.
void column_open(uint16_t gap) { open_column(gap, true); }

// The entry's id as a C string (the field may fill its whole buffer).
struct EntryId {
  // One byte more than the field, for the terminator of an id that fills it.
  char text[sizeof ThemeCatalogEntry{}.id + 1];
};
EntryId entry_id(const ThemeCatalogEntry& entry) {
  // The braces zero the whole buffer. The copy then leaves the last byte alone, so the text ends
  // there even when the id has no terminator of its own.
  EntryId id{};
  memcpy(id.text, entry.id, sizeof entry.id);
  return id;
}

// Compares ids with the installed part of the registry only, from index 7 on. Built-in ids are
// entry_built_in's concern, so a caller that needs both answers must ask both.
bool entry_installed(const ThemeCatalogEntry& entry) {
  const EntryId id = entry_id(entry);
  const int32_t count = theme_count();
  for (int32_t i = kBuiltInThemes; i < count; i++) {
    const char* installed = theme_id_at(i);
    if (installed && strcmp(installed, id.text) == 0) return true;
  }
  return false;
}

// Goes by the id alone: a catalogue entry called "dark" counts as built in whatever its name,
// author or pack.
bool entry_built_in(const ThemeCatalogEntry& entry) { return theme_id_reserved(entry_id(entry).text) != 0; }

// ---- Section 7 ---------------------------------------------------------------------

void theme_option(const ThemeRecord* theme, int32_t index, float width, bool current) {
  // The hover test names no element and so refers to the one just opened. It has to come after
  // kit_open, and before kit_configure, because the background colour depends on it.
  kit_open(kit_idi("theme_opt", static_cast<uint32_t>(index)));
  const bool hovered = kit_hovered();
  const uint16_t space_m = metric16(theme, THEME_METRIC_SPACE_M), space_s = metric16(theme, THEME_METRIC_SPACE_S);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(width), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_m, space_m, space_s, space_s};
  d.layout.child_alignment.y = KIT_ALIGN_Y_CENTER;
  d.corner_radius = ui_radius_all(static_cast<float>(metric(theme, THEME_METRIC_RADIUS_L)));
  // The current theme's colour wins over the hover colour. With neither, the zeroed declaration
  // leaves the background unset.
  if (current)
    d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_ACCENT_DIM));
  else if (hovered)
    d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_SURFACE_HOVER));
  d.border = border_all(colour(theme, current ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER), 1);
  kit_configure(&d);
  // The payload is the registry index, so pressing option 3 reports theme 3.
  kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_THEME, index));
  const char* label = theme_label_at(index);
  ui_text(theme, label ? label : "", colour(theme, current ? THEME_COLOUR_TEXT : THEME_COLOUR_TEXT_MUTED),
          metric(theme, THEME_METRIC_FONT_SIZE_S), metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  kit_close();
}

void theme_list(const ViewModel* view, const ThemeRecord* theme, float inner) {
  const int32_t count = theme_count();
  // Two options and the gap between them fill the inner width: 600 gives (600 - 4) / 2 = 298 each.
  const float width = (inner - kOptionGap) / 2;
  column_open(metric16(theme, THEME_METRIC_SPACE_S));
  // Takes the registry two at a time. With an odd count the last row holds one option, which keeps
  // its half width because the width is fixed.
  for (int32_t first = 0; first < count; first += 2) {
    row_open(kOptionGap);
    for (int32_t i = first; i < first + 2 && i < count; i++) theme_option(theme, i, width, i == view->theme_index);
    kit_close();
  }
  kit_close();
}

void uninstall_controls(const ViewModel* view, const ThemeRecord* theme) {
  // themes_content has already checked that this index belongs to an installed theme; the
  // subtraction below relies on it.
  const int32_t index = view->theme_index;
  const char* id = theme_id_at(index);
  // The confirm step appears only while the pending id is the selected theme's. Selecting another
  // theme in the meantime brings back the plain uninstall button, so a confirmation cannot land on
  // a theme the question was not about.
  const bool pending = !empty(view->theme_uninstall_pending) && id && strcmp(view->theme_uninstall_pending, id) == 0;
  const int32_t size_s = metric(theme, THEME_METRIC_FONT_SIZE_S), size_xs = metric(theme, THEME_METRIC_FONT_SIZE_XS);
  const uint32_t accent = colour(theme, THEME_COLOUR_ACCENT), warn = colour(theme, THEME_COLOUR_WARN);
  // The actions carry the position among the installed themes, not the registry index: index 9
  // becomes 9 - 7 = 2.
  const int32_t installed = index - kBuiltInThemes;
  if (!pending) {
    // The hint is shown while the keyboard focus code points at this very theme's command; the
    // button below is drawn either way.
    if (view->theme_confirm_code == kFocusUninstallBase + index)
      ui_text_body(theme, "Press Enter to uninstall", accent, size_xs);
    ui_button(theme, "theme_uninstall", nullptr, "Uninstall selected theme", UI_ACTION_THEME_UNINSTALL, installed, warn,
              size_s);
    return;
  }
  ui_text_body(theme, "Remove this theme folder?", warn, size_s);
  if (view->theme_confirm_code == kFocusConfirmBase + index)
    ui_text_body(theme, "Press Enter to confirm", accent, size_xs);
  ui_button(theme, "theme_uninstall_confirm", nullptr, "Confirm uninstall", UI_ACTION_THEME_UNINSTALL_CONFIRM,
            installed, warn, size_s);
  ui_button(theme, "theme_uninstall_cancel", nullptr, "Cancel", UI_ACTION_THEME_UNINSTALL_CANCEL, installed,
            colour(theme, THEME_COLOUR_TEXT), size_s);
}

void thumbnail(const ThemeCatalogEntry& entry, int32_t card) {
  // `card` must be below THEME_CATALOG_MAX_THEMES, which gallery ensures by clamping its entry
  // count. One record per card keeps two images of a frame from sharing storage.
  ImageHandle& image = g_thumbnails[card];
  // Clears what an earlier frame left in the record before the fields are filled again.
  image = ImageHandle{};
  image.tag = RENDER_IMAGE_TAG;
  // The extra zeroed byte ends a path that fills the whole field.
  char path[sizeof entry.thumbnail_path + 1] = {};
  memcpy(path, entry.thumbnail_path, sizeof entry.thumbnail_path);
  ui_themes_thumbnail_name(path, image.name, sizeof image.name);
  image.fit = RENDER_FIT_CONTAIN;
  image.align_x = 0.5f;
  image.align_y = 0.5f;
  kit_open(kit_idi("theme_thumbnail", static_cast<uint32_t>(card)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(kThumbWidth), kit_fixed(kThumbHeight)};
  d.image_data = &image;
  kit_configure(&d);
  kit_close();
}

void gallery_card(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, const ThemeCatalogEntry& entry,
                  int32_t card) {
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  kit_open(kit_idi("theme_gallery_card", static_cast<uint32_t>(card)));
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_grow(0, 0), kit_fit(0, 0)};
  d.layout.padding = KitPadding{space_s, space_s, space_s, space_s};
  d.layout.child_gap = space_s;
  d.background_color = ui_color_from_rgba(colour(theme, THEME_COLOUR_ROW_BG));
  d.corner_radius = ui_radius_all(static_cast<float>(metric(theme, THEME_METRIC_RADIUS_M)));
  // Keyboard focus on a card is coded as the install command plus the card's position in the
  // catalogue.
  const bool focused = view->theme_confirm_code == THEME_COMMAND_INSTALL + card;
  d.border = border_all(colour(theme, focused ? THEME_COLOUR_ACCENT : THEME_COLOUR_DIVIDER), 1);
  kit_configure(&d);
  // Without a thumbnail no box is opened at all, so the text column moves up to the card's left
  // padding.
  if (entry.thumbnail_path[0] != '\0') thumbnail(entry, card);

  column_open(metric16(theme, THEME_METRIC_SPACE_XS));
  const uint32_t muted = colour(theme, THEME_COLOUR_TEXT_MUTED);
  text_field_run(theme, entry.name, sizeof entry.name, colour(theme, THEME_COLOUR_TEXT), THEME_METRIC_FONT_SIZE_S,
                 THEME_METRIC_FONT_ID_STRONG);
  text_field_run(theme, entry.author, sizeof entry.author, muted, THEME_METRIC_FONT_SIZE_XS, THEME_METRIC_FONT_ID_BODY);
  note(theme, ui_frame_printf(ctx, "%.2f MB", static_cast<double>(entry.size) / kBytesPerMegabyte),
       THEME_COLOUR_TEXT_MUTED);
  // An Install button is offered only when the id is neither built in nor installed. The two
  // states get chips that take no press.
  if (entry_built_in(entry)) {
    ui_chip_colored(theme, "Built-in", colour(theme, THEME_COLOUR_CHIP_BG), muted);
  } else if (entry_installed(entry)) {
    ui_chip_colored(theme, "Installed", colour(theme, THEME_COLOUR_CHIP_BG), muted);
  } else {
    // The card number is part of the id text here, as in "theme_install_1", which keeps the
    // buttons of different cards apart.
    ui_button(theme, ui_frame_printf(ctx, "theme_install_%d", card), nullptr, "Install", UI_ACTION_THEME_INSTALL, card,
              colour(theme, THEME_COLOUR_ACCENT), metric(theme, THEME_METRIC_FONT_SIZE_S));
  }
  // Ends the text column; the next one ends the card.
  kit_close();
  kit_close();
}

void gallery(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float inner) {
  const ThemeCatalog* catalog = view->theme_catalogue;
  int32_t entries = catalog ? catalog->theme_count : 0;
  // The count is cut to the size of the catalogue's theme array, which is also the size of
  // g_thumbnails, so neither is indexed past its end.
  if (entries > kCatalogThemes) entries = kCatalogThemes;
  // No catalogue, an empty one and a negative count all end here, with the status message if there
  // is one and a general text otherwise.
  if (entries <= 0) {
    note(theme, empty(view->themes_message) ? "Themes are not available yet" : view->themes_message,
         THEME_COLOUR_TEXT_MUTED);
    return;
  }
  const int32_t columns = ui_themes_gallery_columns(inner);
  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  // Three entries in two columns give the rows {0, 1} and {2}. The step is 1 or 2, never 0, so the
  // loop moves on.
  for (int32_t first = 0; first < entries; first += columns) {
    // An installed entry's chip is lower than an Install button: the cards
    // of a row start at its top.
    row_open(space_s, true);
    for (int32_t i = first; i < first + columns && i < entries; i++)
      gallery_card(ctx, view, theme, catalog->themes[i], i);
    kit_close();
  }
}

void themes_content(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float inner) {
  const int32_t size_s = metric(theme, THEME_METRIC_FONT_SIZE_S), size_xs = metric(theme, THEME_METRIC_FONT_SIZE_XS);
  const uint32_t accent = colour(theme, THEME_COLOUR_ACCENT);
  theme_list(view, theme, inner);
  const char* blurb = theme_blurb_at(view->theme_index);
  note(theme, blurb ? blurb : "", THEME_COLOUR_TEXT_DIM);
  // Built-in themes get no uninstall controls. The upper bound covers an index that is past the
  // registry's present end.
  if (view->theme_index >= kBuiltInThemes && view->theme_index < theme_count()) uninstall_controls(view, theme);

  ui_text(theme, "Get more themes", colour(theme, THEME_COLOUR_TEXT), size_s,
          metric(theme, THEME_METRIC_FONT_ID_STRONG));
  gallery(ctx, view, theme, inner);
  // The text is both the switch and the label: when it is empty there is no download to offer.
  if (!empty(view->font_download_text)) {
    if (view->theme_confirm_code == THEME_COMMAND_FONTS)
      ui_text_body(theme, "Press Enter to download fonts", accent, size_xs);
    ui_button(theme, "theme_font_download", nullptr, view->font_download_text, UI_ACTION_THEME_FONT_DOWNLOAD, 0, accent,
              size_s);
  }
  // The folder button depends on at least one installed theme being in the registry.
  if (theme_count() > kBuiltInThemes)
    ui_button(theme, "theme_folder", nullptr, "Open Themes folder", UI_ACTION_THEME, kOpenFolder,
              colour(theme, THEME_COLOUR_TEXT), size_s);
  // Asked separately from the download offer above, so the licences stay reachable when no
  // download text is set.
  if (ui_themes_licences_available(view->theme_catalogue))
    ui_button(theme, "theme_font_licenses", nullptr, "Open font licences", UI_ACTION_THEME, kOpenLicences, accent,
              size_s);
}

// ---- Section 0 ---------------------------------------------------------------------

uint32_t opaque_colour(const char* hex) {
  // The zeros matter because the parser's result is not looked at: if it writes nothing, the
  // colour is opaque black.
  uint8_t r = 0, g = 0, b = 0;
  colour_parse_hex(hex, &r, &g, &b);
  // Red goes in the lowest byte and full alpha in the highest, so "#FF0000" becomes 0xFF0000FF.
  return static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b) << 16 | 0xFF000000u;
}

void colour_box(const ThemeRecord* theme, float size, uint32_t fill, uint32_t edge, uint16_t edge_width,
                KitElementId id, bool clickable, int32_t index) {
  kit_open(id);
  KitElementDecl d{};
  d.layout.sizing = KitSizing{kit_fixed(size), kit_fixed(size)};
  d.background_color = ui_color_from_rgba(fill);
  d.corner_radius = ui_radius_all(static_cast<float>(metric(theme, THEME_METRIC_RADIUS_S)));
  d.border = border_all(edge, edge_width);
  kit_configure(&d);
  // `index` becomes the payload of the title bar action, next to the pick and reset codes.
  if (clickable) kit_on_hover(ui_on_hover_action, ui_action_pack(UI_ACTION_TITLEBAR, index));
  kit_close();
}

void swatches(const ViewModel* view, const ThemeRecord* theme, float inner) {
  const int32_t count = named_colour_count();
  const int32_t per_row = ui_titlebar_swatches_per_row(inner);
  const uint32_t text = colour(theme, THEME_COLOUR_TEXT), divider = colour(theme, THEME_COLOUR_DIVIDER);
  column_open(metric16(theme, THEME_METRIC_SPACE_S));
  // At an inner width of 600 there are 28 swatches to a row, so 148 colours make five full rows
  // and one of 8.
  for (int32_t first = 0; first < count; first += per_row) {
    row_open(kSwatchGap);
    for (int32_t i = first; i < first + per_row && i < count; i++) {
      // An index of -1 matches no swatch, which is how a custom or missing colour leaves all of
      // them unmarked.
      const bool chosen = i == view->titlebar_named_index;
      colour_box(theme, kSwatch, opaque_colour(named_colour_hex(i)), chosen ? text : divider, chosen ? 2 : 1,
                 kit_idi("titlebar_swatch", static_cast<uint32_t>(i)), true, i);
    }
    kit_close();
  }
  kit_close();
}

void titlebar_content(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float inner) {
  note(theme, "Choose a title bar colour here. Palettes are in Themes.", THEME_COLOUR_TEXT_MUTED);
  note(theme,
       "Title bar colour: pick one of the 148 named HTML colours, type #RRGGBB, or use the picker, so this window "
       "stands out among others.",
       THEME_COLOUR_TEXT_MUTED);
  swatches(view, theme, inner);

  const uint16_t space_s = metric16(theme, THEME_METRIC_SPACE_S);
  const FieldView& field = view->titlebar_field;
  // A null field text is treated as empty, so the checks and the text field below need no null
  // case.
  const char* typed = field.text ? field.text : "";
  row_open(space_s);
  // The view model supplies the name, while the small square is painted from the typed text. The
  // two agree as long as the name was looked up from that same text.
  if (!empty(view->titlebar_colour_name)) {
    kit_open_anonymous();
    KitElementDecl d{};
    d.layout.sizing = KitSizing{kit_fixed(kCurrentSwatch), kit_fixed(kCurrentSwatch)};
    d.background_color = ui_color_from_rgba(opaque_colour(typed));
    d.corner_radius = ui_radius_all(static_cast<float>(metric(theme, THEME_METRIC_RADIUS_S)));
    d.border = border_all(colour(theme, THEME_COLOUR_DIVIDER), 1);
    kit_configure(&d);
    kit_close();
    ui_text(theme, view->titlebar_colour_name, colour(theme, THEME_COLOUR_TEXT),
            metric(theme, THEME_METRIC_FONT_SIZE_S), metric(theme, THEME_METRIC_FONT_ID_MEDIUM));
  } else {
    // Without a name, the first typed character decides: any text at all, even a half-typed
    // colour, counts as custom.
    note(theme, typed[0] ? "Custom colour" : "No colour chosen", THEME_COLOUR_TEXT_DIM);
  }
  kit_close();

  row_open(space_s);
  // The wrapper exists for its fixed width, which limits the text field to 110.
  kit_open_anonymous();
  KitElementDecl box{};
  box.layout.sizing = KitSizing{kit_fixed(kHexBoxWidth), kit_fit(0, 0)};
  kit_configure(&box);
  // The slot number identifies this field in the event that a press on it queues.
  ui_text_field(ctx, theme, "titlebar_hex", kTitlebarSlot, typed, field.caret, kHexFieldHeight, field.anchor,
                field.focused, 0, "#RRGGBB", nullptr);
  kit_close();
  const int32_t size_xs = metric(theme, THEME_METRIC_FONT_SIZE_XS);
  ui_button(theme, "titlebar_pick", ICON_PALETTE, "Pick...", UI_ACTION_TITLEBAR, kTitlebarPick,
            colour(theme, THEME_COLOUR_TEXT), size_xs);
  ui_button(theme, "titlebar_reset", ICON_ROTATE_CCW, "Reset", UI_ACTION_TITLEBAR, kTitlebarReset,
            colour(theme, THEME_COLOUR_TEXT_MUTED), size_xs);
  kit_close();
}

}  // namespace

void ui_themes_thumbnail_name(const char* path, char* out, size_t size) {
  if (!out || size == 0) return;
  // A null path leaves just the prefix. snprintf cuts a long name to `size` and still ends it.
  snprintf(out, size, "%s%s", THEMES_THUMBNAIL_NAME_PREFIX, path ? path : "");
}

int32_t ui_themes_gallery_columns(float inner_width) {
  // The limit itself already counts as wide: 559 gives one column, 560 gives two.
  return inner_width >= static_cast<float>(THEMES_GALLERY_TWO_COLUMNS_FROM) ? 2 : 1;
}

int32_t ui_titlebar_swatches_per_row(float inner_width) {
  // A row of n swatches needs 21n - 3, because the last has no gap after it; adding the gap first
  // makes the division exact. Width 38 gives 41 / 21 = 1, and 39 gives 42 / 21 = 2.
  const int32_t c = static_cast<int32_t>((inner_width + kSwatchGap) / kSwatchStep);
  // Never below 1, even for a zero or negative width: swatches uses this as its loop step and
  // would not advance on 0.
  return c > 1 ? c : 1;
}

int32_t ui_themes_licences_available(const ThemeCatalog* catalog) {
  if (!catalog) return 0;
  // Bounded by the size of the font array. A count of zero or less skips the loop and reports no
  // licence.
  const int32_t fonts = catalog->font_count < kCatalogFonts ? catalog->font_count : kCatalogFonts;
  for (int32_t i = 0; i < fonts; i++)
    if (catalog->fonts[i].licence[0] != '\0') return 1;
  return 0;
}

void ui_themes_section(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float content_width) {
  // Leaves before anything is opened, so an early return cannot leave an element unclosed.
  if (!ctx || !view) return;
  const uint16_t space_l = metric16(theme, THEME_METRIC_SPACE_L), space_m = metric16(theme, THEME_METRIC_SPACE_M);
  // The padding is taken off on both sides: a 632 wide card with padding 16 leaves 600 for the
  // content.
  const float inner = content_width - 2.0f * space_l;
  const bool themes = view->settings_section == kThemesSection;

  // box_column fills in the element opened here; it stays open around the heading and the content
  // until the last kit_close.
  kit_open_anonymous();
  box_column(KitSizing{kit_fixed(content_width), kit_fit(0, 0)}, space_l, space_m, colour(theme, THEME_COLOUR_SURFACE),
             static_cast<float>(metric(theme, THEME_METRIC_RADIUS_M)), colour(theme, THEME_COLOUR_DIVIDER));

  row_open(metric16(theme, THEME_METRIC_SPACE_S));
  ui_text(theme, themes ? "Themes" : "Title bar colour", colour(theme, THEME_COLOUR_TEXT),
          metric(theme, THEME_METRIC_FONT_SIZE_BODY), metric(theme, THEME_METRIC_FONT_ID_STRONG));
  ui_spacer();
  kit_close();

  if (themes)
    themes_content(ctx, view, theme, inner);
  else
    titlebar_content(ctx, view, theme, inner);
  kit_close();
}
