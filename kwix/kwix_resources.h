// The resources section of a v1 KWIX document: embedded images, fonts, media
// and nested documents, each an id, a type and a length-prefixed blob. Also
// how the text's image controls and the styles' font ids find their
// resource. Resource data point into the section bytes, which must outlive
// the result; the resource array and warnings live in the caller's arena.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kwix/kwix_arena.h"
#include "kwix/kwix_cursor.h"
#include "kwix/kwix_status.h"
#include "kwix/kwix_styles.h"

// Resource types (on the wire). 0 .. 3 are image types; above 7 is kept and warned about.
enum : uint8_t {
  KWIX_RES_PNG = 0,
  KWIX_RES_JPEG = 1,
  KWIX_RES_WEBP = 2,
  KWIX_RES_SVG = 3,
  KWIX_RES_FONT = 4,
  KWIX_RES_AUDIO = 5,
  KWIX_RES_VIDEO = 6,
  KWIX_RES_KWIX = 7,  // a nested KWIX document
};

// Limits (on the wire).
constexpr uint64_t KWIX_RESOURCES_MAX_BYTES = 64ull << 20;  // whole section
constexpr uint64_t KWIX_RESOURCE_MAX_BYTES = 32ull << 20;   // one resource
enum { KWIX_MAX_RESOURCES = 256 };

// Text-record font ids naming an embedded font: resource id = font id - 4000.
enum { KWIX_FONT_ID_FIRST = 4000, KWIX_FONT_ID_LAST = 4094 };

struct KwixResource {
  uint8_t id;
  uint8_t type;
  KwixSlice data;
  uint64_t offset;       // of the record's id byte within the section
  int32_t unknown_type;  // 1 for a type above 7
};

struct KwixResources {
  KwixResource* items;
  uint32_t count;
  uint32_t capacity;
  KwixWarnings warnings;
  KwixStatus status;
  uint64_t error_offset;
  const char* message;
};

// Parse
// Parses a resources section payload; KWIX_BAD_ARGUMENT for null arguments.
KwixStatus kwix_resources_parse(const void* data, size_t length, KwixArena* arena, KwixResources* resources);

// Lookup
const KwixResource* kwix_resource_find(const KwixResources* resources, uint8_t id);  // null when absent
const char* kwix_resource_type_name(int type);                                       // "png" .. "kwix", else "unknown"
int kwix_resource_is_image(int type);                                                // 1 for types 0 .. 3

// Image controls: looks up ImageDef record `image_index` and the resource its
// second byte names. KWIX_BAD_SECTION when there is no such record or the
// resource is not an image; KWIX_OK with placeholder 1 when no resource has
// that id; KWIX_BAD_ARGUMENT for null styles or resources. `resource_id` is set whenever the record was read.
KwixStatus kwix_image_resolve(const KwixStyles* styles, const KwixResources* resources, uint32_t image_index,
                              int32_t* placeholder, uint8_t* resource_id);
// Font ids 4000 .. 4094 (else KWIX_BAD_ARGUMENT): fallback 0 when a font
// resource has the id, else fallback 1 and KWIX_WARN_FONT_FALLBACK appended to
// `warnings` (when both it and the arena are given); answers KWIX_OK either
// way.
KwixStatus kwix_font_resolve(const KwixResources* resources, uint32_t font_id, int32_t* fallback, KwixArena* arena,
                             KwixWarnings* warnings);
