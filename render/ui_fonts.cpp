/*
 * Turns fixed lists of system font paths into usable faces by testing each path for read access in
 * list order, and keeps a table of families registered at run time. The list-based choosers go
 * through report_rooted, which places a candidate under the lookup root, fills the caller's face
 * and logs the outcome. Lookups by name use the table, except "system-ui", which goes to the
 * regular list. The table, the log and the root are shared process-wide; clearing the table before
 * a new round of registrations is up to the caller.
 */
#include "render/ui_fonts.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "render/gui_thread.h"

namespace {

// Order is preference: the first readable file wins. A family appears once per known location, so
// a missing one can log several identical lines.
const font_candidate kRegular[] = {
    {"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, 0},
    {"DejaVu Sans", "/usr/share/fonts/dejavu/DejaVuSans.ttf", 0, 0},
    {"DejaVu Sans", "/usr/share/fonts/TTF/DejaVuSans.ttf", 0, 0},
    {"Liberation Sans", "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", 0, 0},
    {"Noto Sans", "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf", 0, 0},
};
// Bold files come before the true medium face, so that one is used only when neither bold family
// is readable.
const font_candidate kMedium[] = {
    {"DejaVu Sans Bold", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0, 0},
    {"DejaVu Sans Bold", "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf", 0, 0},
    {"Liberation Sans Bold", "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf", 0, 0},
    {"Noto Sans Medium", "/usr/share/fonts/truetype/noto/NotoSans-Medium.ttf", 0, 0},
};
const font_candidate kSemibold[] = {
    {"DejaVu Sans Bold", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0, 0},
    {"DejaVu Sans Bold", "/usr/share/fonts/dejavu/DejaVuSans-Bold.ttf", 0, 0},
    {"Liberation Sans Bold", "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf", 0, 0},
    {"Noto Sans SemiBold", "/usr/share/fonts/truetype/noto/NotoSans-SemiBold.ttf", 0, 0},
};
const font_candidate kMono[] = {
    {"DejaVu Sans Mono", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0, 0},
    {"Liberation Mono", "/usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf", 0, 0},
};
// These supplement the main face with symbols, emoji and further scripts. Unlike in a pick, every
// readable entry is used.
const font_candidate kFallback[] = {
    {"Noto Sans Symbols", "/usr/share/fonts/truetype/noto/NotoSansSymbols-Regular.ttf", 0, 0},
    {"Noto Color Emoji", "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf", 0, 0},
    {"Noto Sans CJK", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0, 0},
    {"WenQuanYi Zen Hei", "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0, 0},
    {"Noto Sans Devanagari", "/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf", 0, 0},
    {"Noto Sans Thai", "/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf", 0, 0},
    {"Noto Sans Ethiopic", "/usr/share/fonts/truetype/noto/NotoSansEthiopic-Regular.ttf", 0, 0},
};

struct KindList {
  const char* label;
  const font_candidate* items;
  size_t count;
};
// Indexed directly by the FONT_KIND_ values, so the rows must keep that order.
const KindList kKinds[FONT_KINDS] = {
    {"regular", kRegular, sizeof kRegular / sizeof kRegular[0]},
    {"medium", kMedium, sizeof kMedium / sizeof kMedium[0]},
    {"semibold", kSemibold, sizeof kSemibold / sizeof kSemibold[0]},
    {"mono", kMono, sizeof kMono / sizeof kMono[0]},
};

// Only the first g_family_count entries are valid.
FontFace g_families[FONT_FAMILY_TABLE_MAX];
int g_family_count = 0;
char g_log[FONT_LOG_SIZE];
// Offset of the log's terminator, where the next line starts.
size_t g_log_pos = 0;
std::string g_root;  // empty: candidate paths as they stand

// A candidate with its path under the lookup root.
font_candidate rooted(const font_candidate& c, std::string* storage) {
  // Without a root the candidate comes back unchanged. Otherwise its path points into *storage,
  // which must outlive the result.
  if (g_root.empty()) return c;
  *storage = g_root + c.path;
  return font_candidate{c.family, storage->c_str(), c.face_index, c.weight};
}

int report_rooted(const char* label, const font_candidate& c, FontFace* out) {
  // Lives until the report has copied the path into out, so the caller's face does not depend on
  // it.
  std::string storage;
  const font_candidate r = rooted(c, &storage);
  return font_family_report(label, &r, out);
}

// The family name is left out on purpose: one file listed under two names is still one face.
bool same_face(const FontFace& a, const FontFace& b) {
  return a.face_index == b.face_index && a.weight == b.weight && strcmp(a.path, b.path) == 0;
}

// Cuts text that is too long, always terminates it and turns null into an empty string.
void copy_text(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", src ? src : "");
}

}  // namespace

// ---- Choosing ------------------------------------------------------------------------

int font_face_pick(int kind, FontFace* out) {
  if (kind < 0 || kind >= FONT_KINDS || !out) return -1;
  memset(out, 0, sizeof *out);
  const KindList& list = kKinds[kind];
  for (size_t i = 0; i < list.count; ++i)
    if (report_rooted(list.label, list.items[i], out) == 0) return 0;
  // Only medium and semibold go on to the regular list, so the recursion below is one level deep.
  if (kind == FONT_KIND_REGULAR || kind == FONT_KIND_MONO) return -1;
  if (font_face_pick(FONT_KIND_REGULAR, out) != 0) return -1;
  font_log("%s: using the regular face", list.label);
  return 0;
}

int font_face_candidates(int kind, FontFace* out, int max) {
  if (kind < 0 || kind >= FONT_KINDS || max <= 0 || !out) return 0;
  const KindList& list = kKinds[kind];
  int n = 0;
  // n advances only on success, so a failed candidate's slot is reused by the next. Slots from the
  // returned count on hold no usable face.
  for (size_t i = 0; i < list.count && n < max; ++i)
    if (report_rooted(list.label, list.items[i], &out[n]) == 0) ++n;
  return n;
}

int font_fallback_list(FontFace* out, int max) {
  if (max <= 0 || !out) return 0;
  int n = 0;
  for (const font_candidate& c : kFallback) {
    if (n >= max) break;
    FontFace face;
    if (report_rooted("fallback", c, &face) != 0) continue;
    bool dup = false;
    for (int i = 0; i < n && !dup; ++i) dup = same_face(out[i], face);
    if (!dup) out[n++] = face;
  }
  // Registered families are appended without a duplicate check, and only if the candidates left
  // room below max.
  for (int i = 0; i < g_family_count && n < max; ++i) out[n++] = g_families[i];
  return n;
}

int font_family_resolve(const char* name, FontFace* out) {
  gui_thread_check();
  if (!name || !out) return -1;
  // Tested before the table, so a registered family of this name cannot replace the system choice.
  if (strcmp(name, "system-ui") == 0) return font_face_pick(FONT_KIND_REGULAR, out);
  for (int i = 0; i < g_family_count; ++i) {
    // The match is exact and case-sensitive; of two families with the same name, the first
    // registered wins.
    if (strcmp(g_families[i].family, name) == 0) {
      *out = g_families[i];
      return 0;
    }
  }
  return -1;
}

// ---- Installed families ----------------------------------------------------------------

int font_family_register(const FontFace* face) {
  gui_thread_check();
  // The family must not be empty, because it is the key for font_family_resolve.
  if (!face || !face->path[0] || !face->family[0] || !os_file_readable(face->path)) return 0;
  if (g_family_count >= FONT_FAMILY_TABLE_MAX) return 0;
  g_families[g_family_count++] = *face;
  return 1;
}

void font_family_table_clear() {
  gui_thread_check();
  // Resetting the count is enough: lookups stop there and new registrations overwrite the old
  // entries.
  g_family_count = 0;
}

// ---- Helpers and log ---------------------------------------------------------------------

bool os_file_readable(const char* path) { return path && *path && access(path, R_OK) == 0; }

int font_face_from_candidate(const font_candidate* candidate, FontFace* out) {
  if (!candidate || !out || !candidate->path) return -1;
  // Clears the face before the read test, so a failed call leaves it empty. The family stays empty
  // on success too; font_family_report fills it.
  memset(out, 0, sizeof *out);
  if (!os_file_readable(candidate->path)) return -1;
  copy_text(out->path, sizeof out->path, candidate->path);
  out->face_index = candidate->face_index;
  out->weight = candidate->weight;
  return 0;
}

int font_family_report(const char* label, const font_candidate* candidate, FontFace* out) {
  if (candidate && out && font_face_from_candidate(candidate, out) == 0 && os_file_readable(out->path)) {
    copy_text(out->family, sizeof out->family, candidate->family);
    if (out->weight == 0) out->weight = candidate->weight;
    font_log("%s: %s -> %s%s", label, candidate->family, out->path,
             out->face_index != 0 ? " (collection member)" : "");
    return 0;
  }
  font_log("%s: %s not installed", label, candidate && candidate->family ? candidate->family : "");
  return -1;
}

void font_log(const char* format, ...) {
  const size_t last = FONT_LOG_SIZE - 1;  // byte 8191 always holds a terminator
  // Needs room for at least one more byte and a line feed: a position of 8189 is accepted, 8190 is
  // not.
  if (!format || g_log_pos + 2 > last) return;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(g_log + g_log_pos, FONT_LOG_SIZE - g_log_pos, format, args);
  va_end(args);
  // On a format error the terminator is put back, dropping anything partly written.
  if (n < 0) {
    g_log[g_log_pos] = '\0';
    return;
  }
  // vsnprintf returns the full length even when it cut the text. At a sum of 8190 the line still
  // fits: the line feed goes to byte 8190 and the terminator to 8191.
  if (g_log_pos + (size_t)n <= last - 1) {
    g_log_pos += (size_t)n;
    g_log[g_log_pos++] = '\n';
    g_log[g_log_pos] = '\0';
    return;
  }
  // The log is full: close it with a line feed; no further line is added.
  g_log[last - 1] = '\n';
  g_log[last] = '\0';
  // This position makes the check at the top refuse every later line.
  g_log_pos = last;
}

const char* font_log_text() { return g_log; }

#ifdef OMBRIX_FAILPOINTS
void font_candidates_set_root(const char* root) {
  // Candidate paths start with a slash, so trailing slashes are removed from the root. A root of
  // "/" becomes empty, the same as no root.
  g_root = root ? root : "";
  while (!g_root.empty() && g_root.back() == '/') g_root.pop_back();
  g_log_pos = 0;
  g_log[0] = '\0';
}
#endif
