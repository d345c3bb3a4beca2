// Interface font selection: the program ships no interface fonts, so it
// picks installed system font files by kind (regular, medium, semibold,
// mono) and builds a fallback list from fixed candidate lists, and finds the
// fonts of installed themes (registered by the theme scan) by family name.
// Every choice and every missing candidate goes to an 8 KB font-selection
// log that the shell copies into its own log.
//
// Process-wide state (the installed-family table and the log) without locks:
// GUI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  FONT_KIND_REGULAR = 0,
  FONT_KIND_MEDIUM = 1,
  FONT_KIND_SEMIBOLD = 2,
  FONT_KIND_MONO = 3,
  FONT_KINDS = 4,
  FONT_FAMILY_TABLE_MAX = 128,
  FONT_LOG_SIZE = 8192,
};

struct FontFace {
  char path[1024];
  int32_t face_index;  // inside a collection
  int32_t weight;      // 0: as the face is
  char family[64];
};

struct font_candidate {
  const char* family;
  const char* path;
  int32_t face_index;
  int32_t weight;
};

// ---- Choosing ------------------------------------------------------------------------

// 0 with the first usable face of the kind (medium and semibold fall back to
// a regular face), -1 when none.
int font_face_pick(int kind, FontFace* out);
// The usable faces of a kind, at most `max`; their number.
int font_face_candidates(int kind, FontFace* out, int max);
// Usable fallback candidates (no duplicates), then every installed family.
int font_fallback_list(FontFace* out, int max);
// "system-ui" picks a regular face; any other name must be an installed
// family (never taken as a path). 0 or -1.
int font_family_resolve(const char* name, FontFace* out);

// ---- Installed families ----------------------------------------------------------------

// 1 when registered; 0 when the table is full or the face is not usable.
int font_family_register(const FontFace* face);
void font_family_table_clear();

// ---- Helpers and log ---------------------------------------------------------------------

int font_face_from_candidate(const font_candidate* candidate, FontFace* out);
bool os_file_readable(const char* path);
// Logs "label: family -> path" (0) or "label: family not installed" (-1).
int font_family_report(const char* label, const font_candidate* candidate, FontFace* out);
void font_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* font_log_text();

#ifdef OMBRIX_FAILPOINTS
// Test builds only: the folder the candidate paths are looked up under
// (the product's is the file-system root); null or "" restores it. Also
// empties the log.
void font_candidates_set_root(const char* root);
#endif
