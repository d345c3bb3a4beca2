// The whole-document KWIX reader: parses the meta section, applies the two
// version gates, tells the three layouts apart and cuts the document into its
// sections (inflating the styles and text of a compressed v1 document). It
// checks every declared length before use and copies nothing but the inflated
// blob; slices point into the input or into the arena, both of which must
// outlive the result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_status.h"

// Section limits (on the wire).
constexpr uint64_t KWIX_SECTION_MAX_BYTES = 16ull << 20;  // styles, text, declared logic length

// The two refusals written for users (shown as they stand).
extern const char* const KWIX_MSG_NEWER_VERSION;
extern const char* const KWIX_MSG_NEWER_FEATURES;

struct KwixReadResult {
  int32_t version;  // KWIX_VERSION_*
  KwixSlice styles;
  KwixSlice text;
  KwixSlice resources;
  KwixSlice logic;
  // Offsets from the start of the input of each section's data and of its u32
  // length field; 0 where not present (and for styles and text of a
  // compressed document, which live in the inflated blob).
  uint64_t styles_offset, styles_length_offset;
  uint64_t text_offset, text_length_offset;
  uint64_t resources_offset, resources_length_offset;
  uint64_t logic_offset, logic_length_offset;
  uint8_t compression;     // Compression value, 0 when absent
  uint8_t version_byte;    // Version value, 0 when absent
  uint32_t comp_length;    // compressed documents only
  uint32_t decomp_length;  // compressed documents only
  KwixMetaResult meta;
  KwixWarnings warnings;  // meta warnings, then one per extension
  KwixStatus status;
  uint64_t error_offset;
  const char* message;
};

// Reads one document; KWIX_BAD_ARGUMENT for null data, arena or result. `mode`
// as for kwix_meta_parse (null: wire mode).
KwixStatus kwix_read_document(const void* data, size_t length, KwixArena* arena, const int32_t* mode,
                              KwixReadResult* result);
KwixStatus kwix_read_document_wire(const void* data, size_t length, KwixArena* arena, KwixReadResult* result);

// Reads the extension area after a v1 logic slot, up to the end of the
// cursor: each FS, id, u32 length and payload adds warning 2 (while the list
// holds fewer than `warning_capacity`, at most 64). Failures set the result's
// status, offset and message.
KwixStatus kwix_extensions_parse(KwixCursor* cursor, KwixReadResult* result, KwixArena* arena,
                                 uint32_t warning_capacity);
