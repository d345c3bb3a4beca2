/*
 * Turns the kit's current layout into lists a caller outside the pointer path can use: the
 * elements that carry the UI's hover action, and the texts on view. Both collectors run on one
 * tree walk, which clips each box and passes it to a callback that filters and stores. A stored
 * region also gets its action name, a label gathered from the texts below it and a flag telling
 * whether a later root covers its centre. The walk and the label code make the given kit the
 * current one and leave it so.
 */
#include "gui/automation/hit_targets.h"

#include <cstring>
#include <new>

#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"

namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_nocase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  // Equal only when both ended together, so "OK" does not match "OKAY".
  return *a == *b;
}

bool box_holds(const KitBox& b, float x, float y) {
  return x >= b.x && x <= b.x + b.width && y >= b.y && y <= b.y + b.height;
}

// The common part of two boxes; false when it has no area.
bool clip_to(KitBox* box, const KitBox& by) {
  const float x0 = box->x > by.x ? box->x : by.x;
  const float y0 = box->y > by.y ? box->y : by.y;
  const float x1a = box->x + box->width, x1b = by.x + by.width;
  const float y1a = box->y + box->height, y1b = by.y + by.height;
  const float x1 = x1a < x1b ? x1a : x1b;
  const float y1 = y1a < y1b ? y1a : y1b;
  *box = KitBox{x0, y0, x1 - x0, y1 - y0};
  // The box is overwritten even when this is false, and its width or height may then be negative,
  // so callers must drop it.
  return box->width > 0 && box->height > 0;
}

// 0 when a later root captures the pointer over the centre of `box`.
int32_t topmost(int32_t layer, int32_t roots, const KitBox& box) {
  const float cx = box.x + box.width / 2, cy = box.y + box.height / 2;
  for (int32_t r = layer + 1; r < roots; ++r) {
    KitRootInfo root{};
    KitElementInfo info{};
    if (!kit_root_get(r, &root) || !kit_element_get(root.element, &info)) continue;
    if (info.floating && info.pointer_capture == KIT_POINTER_CAPTURE && box_holds(info.box, cx, cy)) return 0;
  }
  return 1;
}

void fill_region(HitRegion* out, const KitElementInfo& info, const KitBox& box, int32_t layer, int32_t roots,
                 int32_t element, KitContext* kit) {
  // The zeroing also ends the id after its copied bytes and gives hit_element_label, which
  // appends, an empty label to start from.
  memset(out, 0, sizeof *out);
  const KitString& name = info.id.string_id;
  size_t n = name.chars && name.length > 0 ? static_cast<size_t>(name.length) : 0;
  if (n > HIT_ID_SIZE - 1) n = HIT_ID_SIZE - 1;
  if (n) memcpy(out->id, name.chars, n);
  out->offset = info.id.offset;
  // The hover word packs two numbers: 0x00030002 gives kind 3 and index 2.
  out->kind = static_cast<int32_t>(info.hover_user_word >> 16);
  out->index = static_cast<int32_t>(info.hover_user_word & 0xFFFF);
  out->hit = hit_kind_name(out->kind);
  out->x = box.x;
  out->y = box.y;
  out->w = box.width;
  out->h = box.height;
  out->layer = layer;
  out->top = topmost(layer, roots, box);
  hit_element_label(kit, element, out->label, 0);
}

}  // namespace

const char* hit_kind_name(int32_t code) {
  const UiActionName* names = ui_action_names();
  for (int32_t i = 0; i < UI_ACTION_NAME_COUNT; ++i)
    if (names[i].code == code) return names[i].name;
  return "";
}

int32_t hit_kind_from_name(const char* name) {
  if (!name) return 0;
  const char* rest = name;
  // The prefix is optional and its letters match in either case; the tests stop at the first
  // mismatch, so a short name is not read past its end.
  if (upper(rest[0]) == 'H' && upper(rest[1]) == 'I' && upper(rest[2]) == 'T' && rest[3] == '_') rest += 4;
  if (!*rest) return 0;
  const UiActionName* names = ui_action_names();
  for (int32_t i = 0; i < UI_ACTION_NAME_COUNT; ++i)
    if (equal_nocase(rest, names[i].name)) return names[i].code;
  return 0;
}

// Appends the texts at and below `element` to `label`, depth first, with a blank between pieces.
// The label must be NUL-terminated on entry, since its present length is where writing resumes;
// the recursion relies on this to join siblings.
void hit_element_label(KitContext* kit, int32_t element, char* label, int32_t depth) {
  if (!kit || !label || depth > HIT_LABEL_DEPTH_MAX) return;
  kit_set_current(kit);
  KitElementInfo info{};
  if (!kit_element_get(element, &info)) return;
  size_t used = strlen(label);
  // Leaves space for the blank, at least one byte of text and the NUL; without it `room` below
  // could reach zero or wrap.
  if (used >= HIT_LABEL_SIZE - 2) return;
  if (!info.is_text) {
    for (int32_t child = info.first_child; child >= 0;) {
      hit_element_label(kit, child, label, depth + 1);
      KitElementInfo c{};
      if (!kit_element_get(child, &c)) break;
      child = c.next_sibling;
    }
    return;
  }
  if (!info.text.chars || info.text.length <= 0) return;
  if (used > 0 && label[used - 1] != ' ') {
    label[used++] = ' ';
    label[used] = '\0';
  }
  size_t take = static_cast<size_t>(info.text.length);
  const size_t room = HIT_LABEL_SIZE - 1 - used;
  if (take > room) {
    // chars[take] is the first byte left out; a UTF-8 continuation byte there means the cut is
    // inside a character. With room 4, "abcé" (5 bytes) backs up to 3 and gives "abc".
    take = room;
    // Back to the start of a character the cut would split.
    while (take > 0 && (static_cast<unsigned char>(info.text.chars[take]) & 0xC0) == 0x80) --take;
  }
  memcpy(label + used, info.text.chars, take);
  label[used + take] = '\0';
}

namespace {

// Calls visit(info, visible box, layer, roots, element) for every element of
// the current layout whose box is at least partly inside the layout area and
// its clip, tree by tree, each tree depth first with the children in order.
// False when the work stack cannot be had.
template <class Visit>
bool walk_visible(KitContext* kit, Visit visit) {
  kit_set_current(kit);
  const int32_t elements = kit_element_count();
  if (elements <= 0) return true;
  int32_t* stack = new (std::nothrow) int32_t[static_cast<size_t>(elements) + 1];
  if (!stack) return false;
  const KitDims layout = kit_layout_dimensions();
  const KitBox area{0, 0, layout.width, layout.height};
  const int32_t roots = kit_root_count();
  for (int32_t layer = 0; layer < roots; ++layer) {
    KitRootInfo root{};
    if (!kit_root_get(layer, &root)) continue;
    int32_t top = 0;
    stack[top++] = root.element;
    while (top > 0) {
      const int32_t i = stack[--top];
      KitElementInfo info{};
      if (!kit_element_get(i, &info)) continue;
      // `box` is a shifted and clipped copy; the visitor's `info` keeps the box as laid out.
      KitBox box{info.box.x - root.pointer_offset.x, info.box.y - root.pointer_offset.y, info.box.width,
                 info.box.height};
      bool visible = clip_to(&box, area);
      if (visible && info.clip_id != 0) {
        const KitElementData clip = kit_get_element_data(KitElementId{info.clip_id, 0, 0, KitString{0, ""}});
        if (clip.found) visible = clip_to(&box, clip.box);
      }
      // Being out of view skips only the visit: the children are still walked, as they may lie
      // outside their parent's box.
      if (visible) visit(info, box, layer, roots, i);
      if (info.is_text) continue;
      // Children last to first, so that the first is taken next. A tree
      // never holds more than the kit's elements, so the stack has room.
      const int32_t base = top;
      for (int32_t child = info.first_child; child >= 0 && top <= elements;) {
        stack[top++] = child;
        KitElementInfo c{};
        if (!kit_element_get(child, &c)) break;
        child = c.next_sibling;
      }
      // Siblings A, B, C were pushed in that order; reversed to C, B, A, they leave the stack as
      // A, B, C.
      for (int32_t a = base, b = top - 1; a < b; ++a, --b) {
        const int32_t t = stack[a];
        stack[a] = stack[b];
        stack[b] = t;
      }
    }
  }
  delete[] stack;
  return true;
}

}  // namespace

// Returns how many regions match, not how many were stored: with 14 matches and capacity 10 it
// fills 10 and returns 14. A null `out` just counts. 0 also stands for no context or a walk that
// could not get its stack.
int32_t hit_regions_collect(UiContext* ctx, HitRegion* out, int32_t capacity) {
  if (!ctx || !ctx->kit) return 0;
  KitContext* kit = ctx->kit;
  int32_t count = 0;
  const bool walked =
      walk_visible(kit, [&](const KitElementInfo& info, const KitBox& box, int32_t layer, int32_t roots, int32_t i) {
        if (info.is_text || info.id.id == 0 || info.hover != ui_on_hover_action) return;
        if (out && count < capacity) fill_region(&out[count], info, box, layer, roots, i, kit);
        ++count;
      });
  return walked ? count : 0;
}

int32_t hit_texts_collect(UiContext* ctx, char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!ctx || !ctx->kit) return 0;
  size_t used = 0;
  int32_t count = 0;
  bool full = false;
  walk_visible(ctx->kit, [&](const KitElementInfo& info, const KitBox&, int32_t, int32_t, int32_t) {
    if (full || !info.is_text || !info.text.chars || info.text.length <= 0) return;
    const size_t n = static_cast<size_t>(info.text.length);
    // Counts the text, its line end and the NUL. With size 8, "Save" leaves `used` at 5, and "OK"
    // would need 5 + 2 + 2 = 9, so it is left out. From then on `full` refuses shorter texts too,
    // so the output is an unbroken run of whole texts from the start of the walk.
    if (used + n + 2 > size) {
      full = true;
      return;
    }
    memcpy(out + used, info.text.chars, n);
    used += n;
    out[used++] = '\n';
    out[used] = '\0';
    ++count;
  });
  return count;
}
