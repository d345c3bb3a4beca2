// Version numbers of the updater: every version it handles (the client's own,
// manifest and publication versions, installed and candidate versions in
// component records, a server release's minimum client) is a calendar date
// with an optional build number, written in one of a few textual forms. This
// turns such a text into a comparable value and orders two texts, also texts
// that are not versions at all.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>

// The client's own version (1 October 2026, month first). Written into
// "current_update.txt" and compared with every published version.
#define OMBRIX_CLIENT_VERSION "10.01.2026"

// Accepted forms: "YYYY.MM.DD.BUILD", "YYYY-MM-DD", "YYYY.MM.DD" and
// "MM.DD.YYYY"; the build is 0 when the text has none.
struct Version {
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t build;
};

enum : uint32_t {
  VERSION_YEAR_MIN = 2000,
  VERSION_YEAR_MAX = 2999,
  VERSION_BUILD_MAX = 999999,
};

// 1 when `text` is a version (stored into `out` when given), 0 otherwise with
// `out` untouched. A null text is the empty text, which is no version.
int version_parse(const char* text, Version* out);

// 1 when `a` is newer than `b`, 0 when equal, -1 when older. A version is
// newer than any text that is not one; two non-versions compare by their
// runs of digits. Null is the empty text.
int version_compare(const char* a, const char* b);
