/*
 * Keeps documents as files named by their id and turns a stored one back into the compose editor's
 * text and style record. A save builds the path, makes the folder and hands the bytes unchanged to
 * an atomic writer. A load reads and decodes the file, checks that the editor can represent it,
 * exports the font and then walks the text items, exporting images as it meets them. Anything the
 * editor has no form for fails the whole load, so that editing can't silently drop content. The
 * arena and the file bytes are released only after the walk.
 */
#include "kwix/kwix_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/atomic_file.h"
#include "core/fs_durable.h"
#include "core/paths.h"
#include "kwix/kwix_body_text.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_meta.h"
#include "kwix/kwix_resources.h"
#include "kwix/kwix_styles.h"
#include "kwix/kwix_text.h"

const char* const KWIX_MSG_NOT_EDITABLE =
    "This document cannot be edited by this Ombrix version. The original is unchanged.";

namespace {

constexpr size_t kStoreArenaBytes = 64 * 1024;
constexpr int kStoreDirMode = 0700;
constexpr mode_t kStoreFileMode = 0600;
// Bounds the style stack in walk(). A 65th nested push fails the load instead of writing past the
// array.
constexpr int kMaxSavedStyles = 64;

// Stricter than kwix_document_save: a write whose durability is uncertain counts as failed here.
bool export_file(const char* path, const uint8_t* data, size_t length) {
  return atomic_file_write(path, data, length, kStoreFileMode, nullptr, 0) == RESULT_SUCCESS;
}

// The walk of one stored document into the editor's text and record.
struct Loader {
  const char* path;
  char* text;
  size_t capacity;
  // Bytes written so far, without a NUL. It stays below `capacity`, so the subtractions in
  // append() can't wrap.
  size_t length = 0;
  ComposeStyles* cs;
  KwixDocument doc;

  // Adds text and gives each byte its style, keeping the two arrays in step. The `>=` leaves room
  // for the final NUL: with a capacity of 10 and nothing written, 9 bytes fit and 10 are refused.
  bool append(const uint8_t* data, size_t n, uint8_t style) {
    if (n >= capacity - length || n >= (size_t)COMPOSE_TEXT_MAX + 1 - length) return false;
    std::memcpy(text + length, data, n);
    std::memset(cs->char_style + length, style, n);
    length += n;
    return true;
  }

  bool load_font() {
    const KwixResource* font =
        doc.resources_parsed ? kwix_resource_find(&doc.resources, COMPOSE_FONT_RESOURCE_ID) : nullptr;
    // A document without an embedded font is fine. Only a resource of another type under the
    // font's id makes it uneditable.
    if (!font) return true;
    if (font->type != KWIX_RES_FONT) return false;
    char out[COMPOSE_PATH_SIZE];
    int n = std::snprintf(out, sizeof(out), "%s%s", path, KWIX_STORE_FONT_SUFFIX);
    if (n < 0 || (size_t)n >= sizeof(out)) return false;
    if (!export_file(out, font->data.data, (size_t)font->data.length)) return false;
    // Copies n + 1 bytes to take the NUL along. The record names the font only once its file has
    // been written.
    std::memcpy(cs->font_path, out, (size_t)n + 1);
    return true;
  }

  bool load_image(const KwixTextItem& it) {
    if (cs->image_count >= (int)COMPOSE_MAX_IMAGES || !doc.resources_parsed) return false;
    int32_t placeholder = 1;
    uint8_t id = 0;
    // A placeholder comes back with an OK status, so it is tested separately. There would be no
    // image data to export.
    if (kwix_image_resolve(&doc.styles, &doc.resources, it.index, &placeholder, &id) != KWIX_OK || placeholder)
      return false;
    const KwixResource* r = kwix_resource_find(&doc.resources, id);
    if (!r || (r->type != KWIX_RES_PNG && r->type != KWIX_RES_JPEG)) return false;
    // Fills the next free slot but counts it only at the end, so a failure leaves `image_count` at
    // the images really exported.
    ComposeImage& im = cs->images[cs->image_count];
    int n = std::snprintf(im.path, sizeof(im.path), KWIX_STORE_IMAGE_FORMAT, path, (unsigned)id,
                          r->type == KWIX_RES_PNG ? "png" : "jpg");
    if (n < 0 || (size_t)n >= sizeof(im.path)) {
      im.path[0] = '\0';
      return false;
    }
    if (!export_file(im.path, r->data.data, (size_t)r->data.length)) return false;
    // The image belongs at the current end of the text, as a byte offset. It adds no characters of
    // its own.
    im.position = (int32_t)length;
    ++cs->image_count;
    return true;
  }

  // Replays the items in order with a current style. A push saves that style and switches to the
  // new one, and a pop restores it, so runs inside nested spans get the innermost style.
  bool walk() {
    uint8_t current = 0;
    uint8_t saved[kMaxSavedStyles];
    int depth = 0;
    static const uint8_t kItemMark[2] = {'-', ' '};
    static const uint8_t kParagraph[2] = {'\n', '\n'};
    for (uint32_t i = 0; i < doc.text.count; ++i) {
      const KwixTextItem& it = doc.text.items[i];
      switch (it.type) {
        case KWIX_ITEM_RUN:
          if (!append(it.data.data, (size_t)it.data.length, current)) return false;
          break;
        case KWIX_ITEM_PUSH:
          if (it.kind != KWIX_KIND_TEXT_STYLE || depth >= kMaxSavedStyles) return false;
          saved[depth++] = current;
          current = it.index;
          break;
        case KWIX_ITEM_POP:
          // A pop without a matching push would read before the start of `saved`.
          if (depth == 0) return false;
          current = saved[--depth];
          break;
        case KWIX_ITEM_OPEN:
          // Only list items with `extra` 0 can be written as a "- " line. Numbered items are
          // refused.
          if (it.kind != KWIX_KIND_LIST_ITEM || it.extra != 0) return false;
          if (!append(kItemMark, 2, current)) return false;
          break;
        case KWIX_ITEM_CLOSE:
        case KWIX_ITEM_LINK_START:
        case KWIX_ITEM_LINK_END:
          // These items carry no text of their own for the editor, so skipping them leaves text
          // and styles aligned.
          break;
        case KWIX_ITEM_IMAGE:
          if (!load_image(it)) return false;
          break;
        case KWIX_ITEM_PARAGRAPH:
          if (!append(kParagraph, 2, current)) return false;
          break;
        default:
          return false;
      }
    }
    return true;
  }
};

bool load(const char* path, char* out_text, size_t capacity, ComposeStyles* cs) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  if (!compose_file_read(path, &bytes, &length)) return false;
  KwixArena arena;
  if (kwix_arena_init(&arena, kStoreArenaBytes) != KWIX_OK) {
    std::free(bytes);
    return false;
  }
  Loader l{path, out_text, capacity, 0, cs, {}};
  bool ok = false;
  uint8_t version = 0;
  int32_t present = 0;
  // The document must state version 1 explicitly. A resource section may be absent, but one that
  // is present and was not parsed is refused.
  if (kwix_decode(bytes, length, nullptr, &l.doc, &arena) == KWIX_OK &&
      kwix_meta_version(&l.doc.meta, &version, &present) == KWIX_OK && present && version == 1 && l.doc.styles_parsed &&
      l.doc.text_parsed && (l.doc.resources_raw.length == 0 || l.doc.resources_parsed)) {
    int format = kwix_body_format(bytes, length);
    const KwixStyleTable& t = l.doc.styles.tables[KWIX_STYLE_TEXT];
    // The range test relies on the order of the body format values. Tier 0 with a stride of 8 is
    // required because the records are copied as `count` * 8 bytes straight into the editor's
    // table.
    if (format >= KWIX_BODY_NATIVE && format <= KWIX_BODY_HTML && t.tier == 0 && t.count >= 1 &&
        t.count <= COMPOSE_MAX_STYLES && t.stride == 8) {
      cs->body_format = (uint8_t)format;
      std::memcpy(cs->styles, t.records.data, (size_t)t.count * 8);
      cs->style_count = t.count;
      cs->layout_id = l.doc.styles.layout_id;
      ok = l.load_font() && l.walk();
      // append() has kept this byte free.
      if (ok) out_text[l.length] = '\0';
    }
  }
  kwix_arena_free(&arena);
  std::free(bytes);
  return ok;
}

}  // namespace

int kwix_document_path_format(const uint8_t id[16], char* out, size_t size) {
  if (!id || !out || size == 0) return 0;
  out[0] = '\0';
  char data[PATHS_MAX + 1];
  if (paths_data_dir(data, sizeof(data)) != 0) return 0;
  // 16 bytes give 32 digits and a NUL. Each snprintf ends with a NUL that the next pair
  // overwrites, and the last one stays.
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", id[i]);
  int n = std::snprintf(out, size, "%s/" KWIX_STORE_DIR_NAME "/%s" KWIX_STORE_EXTENSION, data, hex);
  // Asks for one byte more than the NUL needs: a path of 80 characters requires a size of 82.
  if (n <= 0 || (size_t)n + 1 >= size) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int kwix_document_path(const uint8_t* id, char* out, size_t size) {
  if (!id || !out || size == 0) return 0;
  return kwix_document_path_format(id, out, size);
}

namespace {

// The document's path, with the store folder made; false when the document
// cannot be stored.
bool save_path(const uint8_t* id, size_t length, char path[PATHS_MAX + 1]) {
  // Comes before the folder is made, so a refused save leaves nothing on disk.
  if (!id || length < 1 || length > KWIX_DOCUMENT_MAX_BYTES) return false;
  if (!kwix_document_path(id, path, PATHS_MAX + 1)) return false;
  char folder[PATHS_MAX + 1];
  if (paths_data_child(folder, sizeof(folder), KWIX_STORE_DIR_NAME) != 0) return false;
  return fs_mkdir_p(folder, kStoreDirMode) == RESULT_SUCCESS;
}

}  // namespace

int kwix_document_save(const uint8_t* id, const uint8_t* bytes, size_t length) {
  char path[PATHS_MAX + 1];
  if (!bytes || !save_path(id, length, path)) return 0;
  // The atomic writer syncs the new file, renames it over the old one and
  // removes its temporary file on every failure.
  CoreResult r = atomic_file_write(path, bytes, length, kStoreFileMode, nullptr, 0);
  // With uncertain durability the new document is already in place, so it counts as stored. The
  // shared-sync variant reports that case as -1.
  return r == RESULT_SUCCESS || r == RESULT_DURABILITY_UNCERTAIN ? 1 : 0;
}

int kwix_document_save_shared_sync(const uint8_t* id, const uint8_t* bytes, size_t length) {
  char path[PATHS_MAX + 1];
  if (!bytes || !save_path(id, length, path)) return 0;
  CoreResult r = fs_replace_file_shared_sync(path, bytes, length, kStoreFileMode);
  if (r == RESULT_SUCCESS) return 1;
  return r == RESULT_DURABILITY_UNCERTAIN ? -1 : 0;
}

int kwix_font_export(const char* document_path, char* out_text, size_t capacity, ComposeStyles* out_styles,
                     char* message, size_t message_size) {
  if (message && message_size) message[0] = '\0';
  if (out_text && capacity) out_text[0] = '\0';
  // Outputs are reset before the arguments are judged, so even a call with one missing argument
  // leaves the others in a defined state.
  if (out_styles) compose_styles_init(out_styles);
  bool ok =
      document_path && out_text && capacity > 0 && out_styles && load(document_path, out_text, capacity, out_styles);
  if (!ok) {
    // Cleared again because a walk that fails midway has already written part of the text.
    if (out_text && capacity) out_text[0] = '\0';
    if (message && message_size) std::snprintf(message, message_size, "%s", KWIX_MSG_NOT_EDITABLE);
    return 0;
  }
  return 1;
}
