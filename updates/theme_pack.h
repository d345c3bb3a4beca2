// Theme packs and themes bundles. A pack is the zip archive a catalogue entry
// lists with its size and SHA-256; installing it checks the archive against
// the entry, unpacks it into the staging folder ".install-<id>" beside its
// target, validates it there and renames it into Themes/<id> without
// replacing. A crash leaves at most that staging folder, which
// theme_staging_cleanup (at start-up) or the next installation of the id
// removes. A themes bundle is the archive through which an update delivers
// themes and fonts at once; theme_bundle_list checks it and lists its files.
//
// One theme worker runs at a time (installs, font downloads and catalogue
// refreshes do not overlap); the functions keep no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updates/theme_catalog.h"

// Limits (on disk and in archives).
enum : size_t {
  THEME_PACK_MAX_ENTRIES = 64,
  THEME_PACK_TXT_MAX = 16384,
  THEME_PACK_SUGGESTED_MAX = 4096,
  THEME_BUNDLE_MAX_ENTRIES = 512,
  THEME_BUNDLE_MAX_FILES = 256,
  THEME_BUNDLE_MAX_TOTAL = 256u * 1024u * 1024u,
  THEME_STAGING_PATH_MAX = 2047,
  THEME_UNINSTALL_PATH_MAX = 1199,
};

// Staging folder names in Themes (and Themes/fonts).
#define THEME_STAGING_CATALOG_DOWNLOAD ".catalog-download"
#define THEME_STAGING_FONT_DOWNLOAD ".font-download"
#define THEME_STAGING_INSTALL_PREFIX ".install-"
#define THEME_FONTS_DIR "fonts"

// Messages of installation and removal (shown to the user).
#define THEME_MSG_INSTALL_FAILED "Theme installation failed."
#define THEME_MSG_LINKED "Theme path contains a linked or redirected directory."
#define THEME_MSG_ARCHIVE_INVALID "Theme archive hash, size, name or destination is invalid."
#define THEME_MSG_STALE_STAGING "Cannot clean stale theme staging %s (linked, inaccessible or unexpected contents)."
#define THEME_MSG_NO_STAGING "Cannot create theme install staging; check folder access or another running operation."
#define THEME_MSG_UNSAFE_ZIP "Theme ZIP contains an unsafe or forbidden file."
#define THEME_MSG_DESCRIPTOR "Theme descriptor, image or suggested fonts differ from the signed catalog."
#define THEME_MSG_EXISTS "Theme destination already exists."
#define THEME_MSG_INSTALLED "Theme installed."
#define THEME_MSG_UNINSTALL_FAILED "Theme uninstall failed."
#define THEME_MSG_UNINSTALLED "Theme uninstalled."
#define THEME_MSG_CLEANUP_FAILED \
  "Cannot clean stale theme staging under %s (linked, inaccessible or unexpected contents)."

// One listed file of a themes bundle.
struct ThemePackEntry {
  char name[256];
  char sha256[65];  // lower-case hexadecimal
  uint64_t size;
};

// ---------------------------------------------------------------------------
// Names

// 1 to 63 characters, first a-z or 0-9, then a-z, 0-9, '-' or '_', and not a
// reserved id.
bool theme_id_installable(const char* id);
// ".catalog-download", ".font-download", or ".install-" and one or more of
// a-z, 0-9, '-' and '_'.
bool theme_staging_name_ok(const char* name);

// ---------------------------------------------------------------------------
// Install and remove

// Installs the pack at `archive_path` for `entry` into Themes/<id>. 1 when
// installed, else 0; `message` (optional) receives one text of the table.
int theme_pack_install(const char* themes_folder, const ThemeCatalogEntry* entry, const char* archive_path,
                       char* message, size_t message_size);
// True when Themes/<id> is gone; it must be a valid theme for that id.
bool theme_uninstall(const char* themes_folder, const char* id, char* message, size_t message_size);
// True when the path is link-free (at most 2047 characters), the size and
// SHA-256 equal the entry's, and theme_font_check accepts the file.
bool theme_font_file_verify(const char* path, const ThemeFontEntry* font);

// ---------------------------------------------------------------------------
// Staging folders

// Removes every staging folder of Themes and Themes/fonts. True when none is
// left; otherwise `message` (optional) says which Themes folder failed.
bool theme_staging_cleanup(const char* themes_folder, char* message, size_t message_size);
// Removes one staging folder (plain files only inside). True when it is gone.
bool theme_staging_remove(const char* themes_folder, const char* staging_name);

// ---------------------------------------------------------------------------
// Bundles

// Checks the bundle and lists its files with their SHA-256 into `entries`
// (room for THEME_BUNDLE_MAX_FILES). 1 with at least one file listed, else 0.
int theme_bundle_list(const char* bundle_path, ThemePackEntry* entries, int* count_out);

#ifdef OMBRIX_FAILPOINTS
// Test builds only. Arms a named failpoint: the `hit`-th time the process
// reaches it, it _exit()s with THEME_FAILPOINT_EXIT_CODE. Null disarms.
enum { THEME_FAILPOINT_EXIT_CODE = 87 };
void theme_pack_failpoint_arm(const char* name, int hit);
// Reached after each file unpacked into the staging folder.
#define THEME_FAILPOINT_UNPACKED_ENTRY "theme_pack.unpacked_entry"
#endif
