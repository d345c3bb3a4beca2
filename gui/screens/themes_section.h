// The two theme sections of the settings pane: "Theme" (section 7: the theme
// list, uninstalling an installed theme, the signed catalogue's gallery, the
// suggested fonts, the Themes folder and the font licences) and "Title bar
// colour" (section 0: the named-colour swatches and the "#RRGGBB" field).
//
// Main thread only, between the frame's layout begin and end.
#pragma once

#include <cstddef>
#include <cstdint>

struct ThemeCatalog;  // updates/theme_catalog.h
struct ThemeRecord;   // updates/theme_text.h
struct UiContext;     // gui/shell/ui_context.h
struct ViewModel;     // gui/view_model.h

// Inner widths from this on lay the gallery out in two columns.
enum : int32_t { THEMES_GALLERY_TWO_COLUMNS_FROM = 560 };
// A gallery card's thumbnail box.
enum : int32_t { THEMES_THUMBNAIL_WIDTH = 120, THEMES_THUMBNAIL_HEIGHT = 72 };
// The image name a card's thumbnail is drawn by: "thumbnail:" and the cached
// file's path. It names the scaled copy the theme controller uploads; the
// image drawing never finds a file by it, so a thumbnail is never decoded
// while a frame is drawn. Cut to fit `size`.
#define THEMES_THUMBNAIL_NAME_PREFIX "thumbnail:"
void ui_themes_thumbnail_name(const char* path, char* out, size_t size);

// The card of section 0 or 7 (by view->settings_section), `content_width` wide.
void ui_themes_section(UiContext* ctx, const ViewModel* view, const ThemeRecord* theme, float content_width);

// Gallery columns for an inner width: 2 from 560 on, else 1.
int32_t ui_themes_gallery_columns(float inner_width);
// Swatches a row for an inner width: max(1, (int)((inner + 3) / 21)).
int32_t ui_titlebar_swatches_per_row(float inner_width);
// 1 when a catalogue font names a licence.
int32_t ui_themes_licences_available(const ThemeCatalog* catalog);
