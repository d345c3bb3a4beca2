// The layout kit: an immediate-mode layout engine. Each frame the caller
// declares a tree of elements (open, configure, text, close); ending the frame
// sizes and places every element and gives a flat list of render commands.
// Nothing of the tree survives a frame except what the kit keeps on purpose:
// the last layout's boxes (for queries and pointer tests), the scroll
// positions of kit-scrolled clip containers, and the word-width cache.
//
// A context lives in a caller-owned, zeroed block of kit_min_memory_size()
// bytes; the kit never allocates. Several contexts may coexist; the calls
// below act on the process-wide current context, which the caller sets and the
// kit never changes or restores. GUI thread only: nothing here is locked.
//
// Errors (duplicate id, capacity reached, block too small, no measure
// function) go to the context's error handler and the layout goes on.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Basic values ---------------------------------------------------------

// Text the kit points at and never copies: the characters must stay valid
// until the render commands of the frame have been drawn.
struct KitString {
  int32_t length;
  const char* chars;
};

// A slice of an element's text; base_chars is the start of the element's
// whole text, so chars - base_chars is the slice's byte offset in it.
struct KitStringSlice {
  int32_t length;
  const char* chars;
  const char* base_chars;
};

struct KitVec2 {
  float x, y;
};
struct KitDims {
  float width, height;
};
struct KitBox {
  float x, y, width, height;
};
// Channels 0 to 255 as floats.
struct KitColor {
  float r, g, b, a;
};
struct KitCornerRadius {
  float top_left, top_right, bottom_left, bottom_right;
};

// ---- Element ids ------------------------------------------------------------

// id 0 means "no element". string_id points at the caller's name (not copied).
struct KitElementId {
  uint32_t id;
  uint32_t offset;   // the index of an indexed id; 0 for a plain id
  uint32_t base_id;  // the hash of the name alone
  KitString string_id;
};

KitString kit_str(const char* text);                        // "" for null
KitElementId kit_id(const char* name);                      // plain id
KitElementId kit_idi(const char* name, uint32_t index);     // name and index
KitElementId kit_id_str(KitString name, uint32_t index);    // same, sized name

// ---- Element configuration ------------------------------------------------

enum KitSizingType : uint8_t {
  KIT_SIZING_FIT = 0,  // as large as the children
  KIT_SIZING_GROW,     // takes the parent's free space
  KIT_SIZING_PERCENT,  // a share of the parent's inner size
  KIT_SIZING_FIXED,
};

// min and max bound FIT and GROW; max 0 means no maximum. percent is 0..1.
struct KitSizingAxis {
  KitSizingType type;
  float min;
  float max;
  float percent;
};
struct KitSizing {
  KitSizingAxis width, height;
};

KitSizingAxis kit_fit(float min, float max);
KitSizingAxis kit_grow(float min, float max);
KitSizingAxis kit_fixed(float size);
KitSizingAxis kit_percent(float share);

struct KitPadding {
  uint16_t left, right, top, bottom;
};

enum KitLayoutDirection : uint8_t { KIT_LEFT_TO_RIGHT = 0, KIT_TOP_TO_BOTTOM };
enum KitAlignX : uint8_t { KIT_ALIGN_X_LEFT = 0, KIT_ALIGN_X_RIGHT, KIT_ALIGN_X_CENTER };
enum KitAlignY : uint8_t { KIT_ALIGN_Y_TOP = 0, KIT_ALIGN_Y_BOTTOM, KIT_ALIGN_Y_CENTER };

struct KitChildAlignment {
  KitAlignX x;
  KitAlignY y;
};

struct KitLayoutConfig {
  KitSizing sizing;
  KitPadding padding;
  uint16_t child_gap;
  KitChildAlignment child_alignment;
  KitLayoutDirection direction;
};

// The nine attach points: the first word is the horizontal place.
enum KitAttachPoint : uint8_t {
  KIT_ATTACH_LEFT_TOP = 0,
  KIT_ATTACH_LEFT_CENTER,
  KIT_ATTACH_LEFT_BOTTOM,
  KIT_ATTACH_CENTER_TOP,
  KIT_ATTACH_CENTER_CENTER,
  KIT_ATTACH_CENTER_BOTTOM,
  KIT_ATTACH_RIGHT_TOP,
  KIT_ATTACH_RIGHT_CENTER,
  KIT_ATTACH_RIGHT_BOTTOM,
};

enum KitAttachTo : uint8_t {
  KIT_ATTACH_TO_NONE = 0,  // not floating
  KIT_ATTACH_TO_PARENT,
  KIT_ATTACH_TO_ELEMENT,  // the element whose id is parent_id
  KIT_ATTACH_TO_ROOT,     // the layout area
};

enum KitPointerCapture : uint8_t { KIT_POINTER_CAPTURE = 0, KIT_POINTER_PASSTHROUGH };

// A floating element starts a tree of its own, drawn above lower z-indexes.
// A GROW axis takes the attach target's size on that axis.
struct KitFloatingConfig {
  KitVec2 offset;
  uint32_t parent_id;  // KIT_ATTACH_TO_ELEMENT: an element declared before this one
  int16_t z_index;
  KitAttachPoint element_point;
  KitAttachPoint parent_point;
  KitPointerCapture pointer_capture;
  KitAttachTo attach_to;
};

// Clip per axis. Children move by child_offset, or, with kit_scroll, by the
// kit's scroll position for this element's id (kept across frames).
struct KitClipConfig {
  bool horizontal;
  bool vertical;
  bool kit_scroll;
  KitVec2 child_offset;
};

struct KitBorderWidth {
  uint16_t left, right, top, bottom;
};
struct KitBorderConfig {
  KitColor color;
  KitBorderWidth width;
};

// Everything an element can be configured with; zero is the default (fit in
// both axes, left to right, no colour, not floating, no clip).
struct KitElementDecl {
  KitLayoutConfig layout;
  KitColor background_color;
  KitCornerRadius corner_radius;
  void* image_data;   // non-null: one IMAGE command, tinted with the background
  void* custom_data;  // non-null: one CUSTOM command
  KitFloatingConfig floating;
  KitClipConfig clip;
  KitBorderConfig border;
};

enum KitWrapMode : uint8_t { KIT_WRAP_WORDS = 0, KIT_WRAP_NEWLINES, KIT_WRAP_NONE };

struct KitTextConfig {
  KitColor color;
  uint16_t font_id;  // style bits ride in the id
  uint16_t font_size;
  uint16_t letter_spacing;
  uint16_t line_height;  // 0: the measured height
  KitWrapMode wrap_mode;
  // WORDS only: a word wider than the line is broken between characters
  // instead of running past the line's end; the text then asks for no
  // minimum width of its own.
  bool break_long_words;
  void* user_data;
};

// ---- Render commands --------------------------------------------------------

enum KitRenderCommandType : uint8_t {
  KIT_RENDER_NONE = 0,
  KIT_RENDER_RECTANGLE,
  KIT_RENDER_BORDER,
  KIT_RENDER_TEXT,
  KIT_RENDER_IMAGE,
  KIT_RENDER_CLIP_START,
  KIT_RENDER_CLIP_END,
  KIT_RENDER_CUSTOM,
};

struct KitRectangleData {
  KitColor color;
  KitCornerRadius corner_radius;
};
struct KitBorderData {
  KitColor color;
  KitCornerRadius corner_radius;
  KitBorderWidth width;
};
struct KitTextData {
  KitStringSlice text;
  KitColor color;
  uint16_t font_id;
  uint16_t font_size;
  uint16_t letter_spacing;
  uint16_t line_height;
  void* user_data;
};
struct KitImageData {
  KitColor tint;
  KitCornerRadius corner_radius;
  void* image_data;
};
struct KitClipData {
  bool horizontal;
  bool vertical;
};
struct KitCustomData {
  KitColor color;
  KitCornerRadius corner_radius;
  void* custom_data;
};

struct KitRenderCommand {
  KitBox box;
  uint32_t id;
  int16_t z_index;
  KitRenderCommandType type;
  union {
    KitRectangleData rectangle;
    KitBorderData border;
    KitTextData text;
    KitImageData image;
    KitClipData clip;
    KitCustomData custom;
  };
};

// Owned by the context; the caller may read and rewrite it until the
// context's next kit_begin_layout.
struct KitRenderCommandArray {
  int32_t length;
  KitRenderCommand* items;
};

// ---- Callbacks ----------------------------------------------------------------

enum KitErrorType : uint8_t {
  KIT_ERROR_NO_MEASURE_FUNCTION = 1,
  KIT_ERROR_BLOCK_TOO_SMALL,
  KIT_ERROR_ELEMENTS_CAPACITY,
  KIT_ERROR_WORDS_CAPACITY,
  KIT_ERROR_COMMANDS_CAPACITY,
  KIT_ERROR_DUPLICATE_ID,
  KIT_ERROR_FLOATING_TARGET_NOT_FOUND,
  KIT_ERROR_UNBALANCED,
};

struct KitErrorData {
  KitErrorType type;
  KitString text;  // constant text
  void* user_data;
};
typedef void (*KitErrorFn)(KitErrorData error);

// Width and height of the slice in pixels. config is the element's whole text
// configuration.
typedef KitDims (*KitMeasureFn)(KitStringSlice text, const KitTextConfig* config, void* user_data);

enum KitPointerState : uint8_t {
  KIT_POINTER_PRESSED_THIS_FRAME = 0,
  KIT_POINTER_PRESSED,
  KIT_POINTER_RELEASED_THIS_FRAME,
  KIT_POINTER_RELEASED,
};
struct KitPointerData {
  KitVec2 position;
  KitPointerState state;
  // Another element of the same root under the pointer, nested in this one
  // (or declared after it and overlapping it), has a hover callback too: a
  // press belongs to that innermost one.
  bool inner_target;
};
typedef void (*KitHoverFn)(KitElementId element, KitPointerData pointer, intptr_t user_word);

// ---- Context life -------------------------------------------------------------

struct KitContext;

// Bytes a context needs for at most `max_elements` elements per frame and
// `max_words` cached word widths.
size_t kit_min_memory_size(int32_t max_elements, int32_t max_words);

// Lays a context out in `block` (zeroed by the caller, at least
// kit_min_memory_size bytes, suitably aligned for pointers; it must outlive
// the context). Null, with KIT_ERROR_BLOCK_TOO_SMALL reported, when it is too
// small. Does not make the context current.
KitContext* kit_initialize(void* block, size_t size, int32_t max_elements, int32_t max_words, KitDims layout_size,
                           KitErrorFn error_fn, void* error_user_data);

void kit_set_current(KitContext* context);
KitContext* kit_get_current();

// ---- Per-context settings (current context) --------------------------------------

void kit_set_measure_text(KitMeasureFn fn, void* user_data);
void kit_set_culling(bool enabled);
void kit_set_layout_dimensions(KitDims size);
KitDims kit_layout_dimensions();
// Empties the word-width cache, for when the faces behind font ids change.
void kit_reset_measure_cache();

// ---- Pointer and scrolling (between frames) -------------------------------------

// Records the pointer and calls the hover callbacks of the elements under it
// in the last completed layout, topmost floating root first. A capturing root
// that holds the point hides the roots below it; a point that the clips
// enclosing an element (within its own tree) leave out misses the element.
void kit_set_pointer_state(KitVec2 position, bool down);
// Moves the innermost kit-scrolled clip container whose last box holds the
// pointer by the wheel delta. drag and dt are accepted and ignored.
void kit_update_scroll_containers(bool drag, KitVec2 wheel_delta, float dt);

// ---- One frame ------------------------------------------------------------------

void kit_begin_layout();
void kit_open(KitElementId id);
void kit_open_anonymous();
void kit_configure(const KitElementDecl* decl);
void kit_on_hover(KitHoverFn fn, intptr_t user_word);
void kit_text(KitString text, const KitTextConfig* config);
void kit_close();
KitRenderCommandArray kit_end_layout();

// ---- Queries ----------------------------------------------------------------------
// Between begin and end these answer from the last completed layout.

bool kit_hovered();  // the open element is under the pointer
bool kit_pointer_over(KitElementId id);

struct KitElementData {
  KitBox box;
  bool found;
};
KitElementData kit_get_element_data(KitElementId id);

// Elements opened this frame (or in the last completed one) with an id
// another element already had; the first such id's name ("" when none).
int32_t kit_duplicate_id_count();
const char* kit_duplicate_id_name();

// scroll_position is writable: a write during declaration is the container's
// child offset in the same frame. Null when not found.
struct KitScrollData {
  KitVec2* scroll_position;
  KitDims viewport;
  KitDims content;
  KitClipConfig config;
  bool found;
};
KitScrollData kit_get_scroll_container_data(KitElementId id);

// Elements that can still be opened in this frame.
int32_t kit_elements_free();

// ---- The finished layout (after kit_end_layout, until the next begin) ----------

struct KitRootInfo {
  int32_t element;         // index of the root element
  KitVec2 pointer_offset;  // always (0, 0): boxes are screen positions
  int16_t z_index;
  bool floating;
  KitPointerCapture pointer_capture;
};

struct KitElementInfo {
  KitElementId id;
  KitBox box;
  bool is_text;
  KitString text;  // the whole text of a text element
  bool floating;
  KitPointerCapture pointer_capture;
  KitHoverFn hover;
  intptr_t hover_user_word;
  uint32_t clip_id;  // the enclosing clip container of its own tree; 0 none
  int32_t first_child;   // -1 none; floating children start roots of
  int32_t next_sibling;  // their own and are not listed here
  int32_t child_count;
};

int32_t kit_root_count();  // in drawing order
bool kit_root_get(int32_t index, KitRootInfo* out);
int32_t kit_element_count();
bool kit_element_get(int32_t index, KitElementInfo* out);
