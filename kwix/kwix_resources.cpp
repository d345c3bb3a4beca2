/*
 * Parses the resources section into an array kept in the caller's arena and answers lookups on it
 * by id. Image and font resolving build on that lookup: an image index leads through a style
 * record to an id, while a font id maps to one by subtraction. They treat a resource of the wrong
 * type differently: an image fails, a font falls back.
 */
#include "kwix/kwix_resources.h"

#include <cstring>

namespace {}  // namespace

// The names stand in the order of the type numbers, so a new type needs its name at its own index
// and a wider range check.
const char* kwix_resource_type_name(int type) {
  static const char* const kNames[] = {"png", "jpeg", "webp", "svg", "font", "audio", "video", "kwix"};
  return type >= 0 && type <= 7 ? kNames[type] : "unknown";
}

int kwix_resource_is_image(int type) { return type >= KWIX_RES_PNG && type <= KWIX_RES_SVG ? 1 : 0; }

KwixStatus kwix_resources_parse(const void* data, size_t length, KwixArena* arena, KwixResources* r) {
  if (const KwixStatus begun = kwix_parse_begin(r, data, arena); begun != KWIX_OK) return begun;
  if (length > KWIX_RESOURCES_MAX_BYTES) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, 0, "ResourcesLen");

  KwixCursor c;
  kwix_cursor_init(&c, data, length, 0);
  // Ids are one byte, so 256 flags cover all of them.
  bool seen[256] = {};
  while (!kwix_cursor_at_end(&c)) {
    uint64_t at = kwix_cursor_offset(&c);
    // Ids are unique, so 256 records use up all of them, and a 257th is refused here and not as a
    // duplicate.
    if (r->count >= KWIX_MAX_RESOURCES) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, at, "too many resources");
    uint8_t id = 0, type = 0;
    uint32_t len = 0;
    if (kwix_cursor_u8(&c, &id) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at, "resource id");
    if (kwix_cursor_u8(&c, &type) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 1, "resource type");
    if (kwix_cursor_u32(&c, &len) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 2, "resource len");
    if (len > KWIX_RESOURCE_MAX_BYTES) return kwix_fail(r, KWIX_LIMIT_EXCEEDED, at, "resource one cap");
    if (len > kwix_cursor_remaining(&c)) return kwix_fail(r, KWIX_BAD_LENGTH, at, "resource overrun");
    KwixSlice blob = {nullptr, 0};
    if (kwix_cursor_slice(&c, len, &blob) != KWIX_OK) return kwix_fail(r, KWIX_TRUNCATED, at + 6, "resource data");
    if (seen[id]) return kwix_fail(r, KWIX_BAD_SECTION, at, "duplicate resource id");
    seen[id] = true;
    // The result takes the new array only if growing worked, so on failure `items` keeps its old
    // value.
    KwixResource* grown =
        (KwixResource*)kwix_arena_grow(arena, r->items, r->count, &r->capacity, sizeof(KwixResource), 8);
    if (!grown) return kwix_fail(r, KWIX_OOM, at, "resource alloc");
    r->items = grown;
    KwixResource* res = &r->items[r->count++];
    res->id = id;
    res->type = type;
    res->data = blob;
    res->offset = at;
    res->unknown_type = type > KWIX_RES_KWIX ? 1 : 0;
    if (res->unknown_type && kwix_warnings_add(&r->warnings, arena, KWIX_WARN_UNKNOWN_RESOURCE_TYPE) != KWIX_OK)
      return kwix_fail(r, KWIX_OOM, at, "warn alloc");
  }
  r->status = KWIX_OK;
  return KWIX_OK;
}

const KwixResource* kwix_resource_find(const KwixResources* resources, uint8_t id) {
  if (!resources || !resources->items) return nullptr;
  for (uint32_t i = 0; i < resources->count; ++i)
    if (resources->items[i].id == id) return &resources->items[i];
  return nullptr;
}

KwixStatus kwix_image_resolve(const KwixStyles* styles, const KwixResources* resources, uint32_t image_index,
                              int32_t* placeholder, uint8_t* resource_id) {
  if (!styles || !resources) return KWIX_BAD_ARGUMENT;
  if (placeholder) *placeholder = 0;
  const KwixStyleTable* t = &styles->tables[KWIX_STYLE_IMAGE_DEF];
  if (image_index >= t->count || t->stride < 8 || !t->records.data) return KWIX_BAD_SECTION;
  // image_index is below count, so adding 1 cannot wrap, and the product is taken in 64 bits.
  // Index 2 with stride 8 needs 24 bytes, and its id is at 2 * 8 + 1 = 17.
  if ((uint64_t)(image_index + 1) * t->stride > t->records.length) return KWIX_BAD_SECTION;
  uint8_t id = t->records.data[(size_t)image_index * t->stride + 1];
  if (resource_id) *resource_id = id;
  const KwixResource* res = kwix_resource_find(resources, id);
  if (!res) {
    if (placeholder) *placeholder = 1;
    return KWIX_OK;
  }
  return kwix_resource_is_image(res->type) ? KWIX_OK : KWIX_BAD_SECTION;
}

KwixStatus kwix_font_resolve(const KwixResources* resources, uint32_t font_id, int32_t* fallback, KwixArena* arena,
                             KwixWarnings* warnings) {
  if (font_id < KWIX_FONT_ID_FIRST || font_id > KWIX_FONT_ID_LAST || !fallback) return KWIX_BAD_ARGUMENT;
  // 4000 gives id 0 and 4094 gives 94, so the narrowing loses nothing; this relies on the range
  // check above.
  const KwixResource* res = kwix_resource_find(resources, (uint8_t)(font_id - KWIX_FONT_ID_FIRST));
  // An id held by a resource of another type counts as missing.
  if (res && res->type == KWIX_RES_FONT) {
    *fallback = 0;
    return KWIX_OK;
  }
  *fallback = 1;
  if (warnings && arena && warnings->count < KWIX_MAX_WARNINGS) {
    // Best effort: a warning that cannot be stored is dropped like one past the cap.
    (void)kwix_warnings_add(warnings, arena, KWIX_WARN_FONT_FALLBACK);
  }
  return KWIX_OK;
}
