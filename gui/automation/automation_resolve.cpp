/*
 * Finds the region that a textual reference names and returns its index, or -1. The reference is
 * parsed once into a Reference, which is then tested against the regions in two passes: first
 * those with top equal to 1, then the whole array, so a top region wins over an earlier one that
 * is not. A text reference without an exact match gets a second such search for a label that
 * contains it, ignoring case.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "gui/automation/automation_json.h"

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A text shorter than the prefix fails at its terminator, which differs from the prefix's next
// character, so nothing past its end is read.
bool prefix_nocase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix)
    if (lower(*text) != lower(*prefix)) return false;
  return true;
}

bool contains_nocase(const char* haystack, const char* needle) {
  const size_t n = strlen(needle);
  for (; *haystack; ++haystack) {
    size_t i = 0;
    while (i < n && haystack[i] && lower(haystack[i]) == lower(needle[i])) ++i;
    if (i == n) return true;
  }
  return false;
}

constexpr size_t kKindNameMax = 39;

// What a reference asks for, worked out once.
struct Reference {
  enum Form { HIT, TEXT, ID_INDEX, ID } form;
  const char* text;   // TEXT: the label; ID: the whole reference
  int32_t kind;       // HIT
  bool has_index;     // HIT: a colon and N follow
  long long number;   // HIT: N; ID_INDEX: the id's index
  size_t id_length;   // ID_INDEX: bytes of the id before the last '#'
  bool valid;         // false: matches nothing
};

bool decimal(const char* s, long long* out) {
  if (!*s) return false;
  for (const char* p = s; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  errno = 0;
  *out = strtoll(s, nullptr, 10);
  return errno == 0;
}

Reference read_reference(const char* ref) {
  Reference r{};
  r.valid = true;
  if (prefix_nocase(ref, "hit:")) {
    r.form = Reference::HIT;
    const char* name = ref + 4;
    const char* colon = strchr(name, ':');
    const size_t n = colon ? static_cast<size_t>(colon - name) : strlen(name);
    // Checked before the copy, so the name and its terminator fit in kind.
    if (n < 1 || n > kKindNameMax) {
      r.valid = false;
      return r;
    }
    char kind[kKindNameMax + 1];
    memcpy(kind, name, n);
    kind[n] = '\0';
    r.kind = hit_kind_from_name(kind);
    if (colon) {
      char* end = nullptr;
      errno = 0;
      // Base 0 also takes hex and octal: 0x10 asks for index 16. An empty number, trailing
      // characters or overflow make the reference invalid.
      r.number = strtoll(colon + 1, &end, 0);
      r.has_index = true;
      if (!colon[1] || *end || errno != 0) r.valid = false;
    }
    if (r.kind == 0) r.valid = false;
    return r;
  }
  if (prefix_nocase(ref, "text:")) {
    r.form = Reference::TEXT;
    r.text = ref + 5;
    return r;
  }
  // The last '#' splits: "a#b#2" means id "a#b" at index 2. If no plain decimal number in range
  // follows it, the whole reference is the id.
  const char* hash = strrchr(ref, '#');
  if (hash && decimal(hash + 1, &r.number)) {
    r.form = Reference::ID_INDEX;
    r.id_length = static_cast<size_t>(hash - ref);
    r.text = ref;
    return r;
  }
  r.form = Reference::ID;
  r.text = ref;
  return r;
}

bool matches(const Reference& r, const HitRegion& region) {
  switch (r.form) {
    case Reference::HIT:
      return region.kind == r.kind && (!r.has_index || r.number == region.index);
    case Reference::TEXT:
      return strcmp(region.label, r.text) == 0;
    case Reference::ID_INDEX:
      // Lengths are compared first because r.text runs on past the id into '#' and the number.
      return strlen(region.id) == r.id_length && memcmp(region.id, r.text, r.id_length) == 0 &&
             r.number == static_cast<long long>(region.offset);
    case Reference::ID:
      // A bare id means its first region, the same one that "id#0" finds.
      return region.id[0] && region.offset == 0 && strcmp(region.id, r.text) == 0;
  }
  return false;
}

}  // namespace

int32_t automation_resolve_element(const HitRegion* regions, int32_t count, const char* reference) {
  if (!regions || count <= 0 || !reference || !*reference) return -1;
  const Reference r = read_reference(reference);
  if (r.valid) {
    for (int32_t pass = 0; pass < 2; ++pass)
      for (int32_t i = 0; i < count; ++i)
        if ((pass == 1 || regions[i].top == 1) && matches(r, regions[i])) return i;
  }
  // A label nobody shows exactly may still be part of one.
  if (r.form == Reference::TEXT && r.text[0]) {
    for (int32_t pass = 0; pass < 2; ++pass)
      for (int32_t i = 0; i < count; ++i)
        if ((pass == 1 || regions[i].top == 1) && contains_nocase(regions[i].label, r.text)) return i;
  }
  return -1;
}
