// The hit-target layer: the clickable places of the finished layout as a flat
// list (id, action, visible box, layer, topmost flag, shown text), and the
// action codes' names. It reads the UI context's layout after a frame's
// layout and before the next one begins, and changes nothing but which kit
// context is current.
#pragma once

#include <cstddef>
#include <cstdint>

#include "uikit/kit.h"

struct UiContext;  // gui/shell/ui_context.h

enum : int32_t {
  HIT_ID_SIZE = 64,
  HIT_LABEL_SIZE = 96,
  HIT_LABEL_DEPTH_MAX = 32,
};

// One clickable place.
struct HitRegion {
  char id[HIT_ID_SIZE];  // the id's string ("dest" for "dest" with an index); empty without one
  uint32_t offset;       // the id's index; for an id the kit made, the index it gave
  int32_t kind;          // the action code (the user word shifted right by 16)
  int32_t index;         // the action index (the user word's low 16 bits)
  const char* hit;       // the code's constant name, "" when it has none
  float x, y, w, h;      // the visible part of the box, in layout units
  int32_t layer;         // the position of its tree's root in the kit's roots (0 the main tree)
  int32_t top;           // 1 when no later capturing floating tree covers its centre
  char label[HIT_LABEL_SIZE];  // the texts inside, joined by single blanks
};

// The name of action code `code`; "" for a code without a name.
const char* hit_kind_name(int32_t code);
// The code named `name` (an optional "HIT_" prefix in any case, then a name
// in any case); 0 for null, an empty rest or an unknown name.
int32_t hit_kind_from_name(const char* name);

// Counts the clickable regions of the current layout and fills at most
// `capacity` records of `out` (which may be null) in collection order; a
// result above the capacity tells how many were left out. 0 without a
// context or kit, for an empty layout, or when the work stack cannot be had.
int32_t hit_regions_collect(UiContext* ctx, HitRegion* out, int32_t capacity);

// Writes the texts the current layout shows (each text element whose box is
// at least partly visible, in collection order), one per line, into `out`
// (`size` bytes, terminated; a text that does not fit whole ends the list).
// Answers the number of texts written.
int32_t hit_texts_collect(UiContext* ctx, char* out, size_t size);

// Appends the texts of element `element`'s subtree to `label` (96 bytes,
// terminated; start with depth 0 and an empty buffer). Never cuts a UTF-8
// character.
void hit_element_label(KitContext* kit, int32_t element, char* label, int32_t depth);
