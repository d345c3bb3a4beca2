// The UI context: the one record through which the widgets and screens lay
// out their elements and through which presses become UI events. It holds the
// layout kit's context, the frame's queue of click events with the pointer
// state, the row keys of the drawn message rows, the text-field slots and the
// split geometry of the main window. The frame layout adds its own per-frame
// fields (pane boxes, string arena, view-model snapshot) beside these.
//
// One context per window, heap-allocated (it is large) and zero-filled; all
// state starts at zero. Main thread only.
#pragma once

#include <cstdint>

#include "gui/shell/ui_field.h"
#include "gui/shell/ui_split.h"
#include "gui/ui_event.h"
#include "uikit/kit.h"

enum : int32_t {
  UI_EVENT_QUEUE_SIZE = 16,
  UI_ROW_KEYS = 80,
};

// The frame's click events in arrival order; a push onto a full queue drops
// the new event.
struct UiEventQueue {
  UiEvent events[UI_EVENT_QUEUE_SIZE];
  int32_t count;  // 0..16
};

struct UiContext {
  KitContext* kit;  // not owned; must outlive the context's use
  KitMeasureFn measure_fn;  // text measure for the field slots; may be null
  void* measure_user_data;

  UiEventQueue event_queue;

  // Pointer state, rewritten by ui_pointer_update
  int32_t drag_field;         // field slot where the held press began; 0 none
  int32_t word_anchor_field;  // field slot of the last multi-click press; 0 when up
  float word_anchor_pos[2];   // pointer position of that press
  int32_t shift_down;
  int32_t click_count;
  int32_t pointer_release_pending;  // kept, not consulted

  // The message-row key of each list row drawn this frame (0 without a key);
  // rows not drawn keep older values.
  uint64_t row_keys[UI_ROW_KEYS];

  // Split geometry and splitter box of the last mail-view layout
  UiSplit split;
  float nav_width;
  KitBox splitter_rect;  // zero in frames without the mail view

  UiFieldSlot field_slots[UI_FIELD_SLOTS];

  // The field slot whose error line shows (0 none) and its text (never null
  // once the frame layout set it; may be null before).
  int32_t field_error_slot;
  const char* field_error_text;
};

// The context whose pointer update is running: set by ui_pointer_update only
// while the kit runs the hover callbacks, null at every other time.
extern UiContext* ui_current_context;

// ---- Scroll containers ------------------------------------------------------------

// Moves the kit-scrolled container `id` by `delta` pixels, clamped to
// [-(content height - viewport height), 0]; 1 only when the position changed.
// Nothing for a zero delta, an unknown container or one that cannot scroll.
int32_t ui_scroll_by(UiContext* ctx, const char* id, float delta);
