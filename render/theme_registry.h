// The theme registry: the process-wide list of themes the settings screens
// offer, seven built-in themes carried in the program (index 0 "dark" is the
// default) and up to 64 installed themes found as folders under Themes. It
// hands out ids, labels and blurbs by index, copies a theme's appearance
// (its style block) into a caller's record, scales metrics by the interface
// zoom, and while scanning registers the fonts of Themes/fonts that match
// the applied theme pack's font manifest.
//
// Process-wide state without locks: GUI thread only. Style blocks handed out
// point into the registry's records and stay valid until the next scan.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updates/theme_catalog.h"
#include "updates/theme_text.h"

enum {
  THEME_INSTALLED_MAX = 64,
  THEME_FONT_MANIFEST_MAX = 32,
  THEME_FONT_CREDITS = 12,
};

#define THEME_REASON_LIMIT "installed theme limit (64)"

struct ThemeFontCredit {
  const char* family;
  const char* source;
  const char* notice;
};

// Receives each installed folder the scan hides, with the reason.
typedef void (*ThemeRejectFn)(const char* folder, const char* reason);

// ---- Listing -----------------------------------------------------------------------

// Installed count + 7. Indexes 0..6 are built-in, 7.. installed in scan order;
// any other index gives the "dark" theme's fields.
int theme_count();
const char* theme_id_at(int index);
const char* theme_label_at(int index);
const char* theme_blurb_at(int index);
int theme_installed_count();
const ThemeRecord* theme_installed_at(int index);  // null out of range

// ---- Appearance ----------------------------------------------------------------------

// Copies the style block of the theme with that id (installed first, then
// built-in; "" and "nocturne" are the default) into `out`; 1 when known, 0
// with the "dark" appearance otherwise. The id, label and blurb of `out` stay.
int theme_load_palette(const char* id, ThemeRecord* out);
// Metrics m1..m28 and m32 times the zoom, rounded half up; m26 and m27 at
// least 2; m29..m31 unchanged. Nothing for a zoom of 1 or not above 0.
void theme_scale_metrics(ThemeRecord* record, float zoom);

// ---- Installed themes ----------------------------------------------------------------

// Rescans the folder; the installed count.
int theme_scan_installed(const char* themes_folder);
// Scans when the folder tree changed since the last scan made here; 1 after a
// scan, 0 when nothing changed.
int theme_rescan_if_changed(const char* themes_folder);
uint64_t theme_generation();
void theme_set_reject_callback(ThemeRejectFn callback);
// The fonts the next scan may register (file name, SHA-256, size); a count
// above 32 or below 0 leaves the manifest empty.
void theme_set_font_manifest(const ThemeFontEntry* fonts, int count);

// ---- Font credits ----------------------------------------------------------------------

const ThemeFontCredit* theme_font_credit_at(int index);  // null outside 0..11
