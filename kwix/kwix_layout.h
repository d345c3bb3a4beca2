// The static KWIX layout table: the 612 LayoutIDs a styles section may name
// (256 legacy bit-coded layouts, 50 named layouts and the one-column mobile
// form of each), with their pane records. The codec, the compose path and the
// document view share it. Everything here is constant data built at compile
// time: entries and texts live for the whole process and are safe to read
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Pane roles (on the wire, inside pane records).
enum : uint8_t {
  KWIX_PANE_HEADER = 0,
  KWIX_PANE_LEFT_BAR = 1,
  KWIX_PANE_MAIN = 2,  // receives the document's content
  KWIX_PANE_RIGHT_BAR = 3,
  KWIX_PANE_FOOTER = 4,
  KWIX_PANE_OVERLAY = 5,
};

// Width or height byte meaning "the remaining space".
enum : uint8_t { KWIX_PANE_REMAINING = 0xFF };

// One 14-byte pane record. Only the role means anything to the codec; the
// document view interprets the rest.
struct KwixPane {
  uint8_t role;
  uint8_t column;  // within its row, 0 .. 3
  uint8_t row;     // 0 .. 19
  uint8_t flags;
  uint8_t width;        // percent, or KWIX_PANE_REMAINING
  uint8_t height;       // or KWIX_PANE_REMAINING
  uint8_t reserved[4];  // always 0
  uint8_t extra[4];     // carried for the document view
};
static_assert(sizeof(KwixPane) == 14, "pane records are 14 bytes");
typedef KwixPane KwixPaneSpec;

// One table entry (16 bytes).
struct KwixLayout {
  uint16_t id;
  uint16_t paired_id;   // mobile form of a desktop id, desktop form of a mobile id
  uint16_t first_pane;  // index into the pane table
  uint8_t pane_count;   // at most 20
  uint8_t mobile;       // 1 for mobile forms
  uint32_t slug;        // offsets into the table's string pool
  uint32_t category;
};
static_assert(sizeof(KwixLayout) == 16, "layout entries are 16 bytes");

// Id ranges (on the wire).
enum : uint16_t {
  KWIX_LAYOUT_LEGACY_LAST = 0x0FF,
  KWIX_LAYOUT_NAMED_FIRST = 0x100,
  KWIX_LAYOUT_NAMED_LAST = 0x131,
  KWIX_LAYOUT_MOBILE_OFFSET = 0x200,
};

// Lookup
size_t kwix_layout_count();                              // 612
const KwixLayout* kwix_layout_at(size_t index);          // null above 611
const KwixLayout* kwix_layout_find(uint32_t layout_id);  // null when unknown
const KwixLayout* kwix_layout_find_slug(const char* slug);
uint32_t kwix_layout_paired_id(uint32_t layout_id);  // 0xFFFFFFFF when unknown
int kwix_layout_is_legacy(uint32_t layout_id);       // 1 below 256

// Entry fields; every function accepts null.
const char* kwix_layout_slug(const KwixLayout* entry);      // "" for null
const char* kwix_layout_category(const KwixLayout* entry);  // "" for null
size_t kwix_layout_pane_count(const KwixLayout* entry);
const KwixPane* kwix_layout_pane(const KwixLayout* entry, long n);  // null outside 0 .. count-1

// Number of records in the shared pane table (4,586).
size_t kwix_layout_pane_table_size();

// Writes the panes of a legacy id (header, left bar, main grid, right bar,
// footer, as its bits say), at most `capacity`; answers how many it wrote.
size_t kwix_layout_legacy_panes(uint32_t layout_id, KwixPane* panes, size_t capacity);

// Style value helpers offered to the document view (not used by the codec).
int kwix_scale_63_to_50(int v);                                 // (v * 50 + 31) / 63
int kwix_nibble_value(uint8_t byte, uint8_t* out);              // low nibble, status 0; 1 when it is 15
uint16_t kwix_palette_theme_index(uint16_t colour, int theme);  // 12..16 -> 17 under a theme
