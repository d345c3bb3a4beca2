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

#include <cstddef>
#include <cstdint>

#include "gui/shell/ui_field.h"
#include "gui/shell/ui_split.h"
#include "gui/ui_event.h"
#include "gui/view_model.h"
#include "uikit/kit.h"

enum : int32_t {
  UI_EVENT_QUEUE_SIZE = 16,
  UI_ROW_KEYS = 80,
  UI_PANES = 4,  // nav, list, reading, status
  UI_FMT_STRINGS = 256,
  UI_FMT_STRING_SIZE = 256,
  UI_WRAP_RESULTS = 96,
  UI_WRAP_RESULT_SIZE = 272,
};

// The reading document as the reading pane hands it to the render walk (the
// custom data of its document element).
struct DocPaneRecord {
  KwixViewHandle* view;  // not owned
  float scroll;
  float zoom;
  int32_t alpha;  // 255 when 0 or less
};

// One line of the plain reading body: a byte range of the reflowed text.
struct UiBodyLine {
  int32_t start;
  int32_t length;
};

// The frame's click events in arrival order; a push onto a full queue drops
// the new event.
struct UiEventQueue {
  UiEvent events[UI_EVENT_QUEUE_SIZE];
  int32_t count;  // 0..16
};

struct UiContext {
  KitContext* kit;          // not owned; must outlive the context's use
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

  // ---- Frame layout and render walk (ui_frame.h, ui_render_walk.h) ----
  void* layout_arena;  // the kit context's block, owned when made by ui_context_create
  size_t layout_arena_size;
  KitRenderCommandArray render_commands;  // of the last layout
  ViewModel vm_snapshot;                  // the view model as laid out
  const ViewModel* snapshot_source;
  int32_t snapshot_rebased;
  KitBox pane_rects[UI_PANES];
  char fmt_arena[UI_FMT_STRINGS][UI_FMT_STRING_SIZE];
  int32_t fmt_count;
  DocPaneRecord reading_doc;
  float reading_doc_height;
  float reading_view_height;
  float layout_dims[2];
  float list_width;
  float reading_width;  // 0 when the reading pane is hidden
  char wrap_cache[UI_WRAP_RESULTS][UI_WRAP_RESULT_SIZE];
  int32_t wrap_count;
  char* scratch;  // owned, freed with the context
  size_t scratch_capacity;
  // The body the scratch buffer holds reflowed: a copy of its text (owned),
  // the width and the body font. Frames that show the same body at the same
  // width and font reuse the result instead of measuring every word again.
  char* reflow_source;
  size_t reflow_source_capacity;
  size_t reflow_source_length;
  float reflow_width;
  int32_t reflow_font;
  int32_t reflow_size;
  bool reflow_held;
  // The reflowed body broken into lines (offsets into scratch) at the width
  // and font it was reflowed for, kept while the reflow is; the pane hands
  // the kit only the lines near the view.
  UiBodyLine* body_lines;  // owned, freed with the context
  int32_t body_line_count;
  int32_t body_line_capacity;
  bool body_lines_held;
  // Where the body sat in the last layout: its top within the scrolled
  // content of the pane, and whether that is known.
  float body_content_top;
  float body_scroll_declared;  // the pane's scroll position when it was declared
  bool body_top_known;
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
