// Action codes and the click mapper. Every clickable element carries a
// packed action word (an action code and a 16-bit index) as its hover user
// word, with ui_on_hover_action as its hover callback. Once per frame
// ui_pointer_update hands the pointer to the layout kit, which runs the
// callbacks of the elements under it; a press becomes at most one UiEvent in
// the context's queue, which the frame loop empties with ui_event_drain.
// The mapping from action code to event kind and arguments is the contract
// between the screens and the controllers.
//
// Main thread only. Nothing here allocates: events are built on the stack
// and copied whole into the fixed queue.
#pragma once

#include <cstdint>

#include "uikit/kit.h"

struct UiContext;  // ui_context.h
struct UiEvent;    // gui/ui_event.h

// Action codes. The names are looked up by the automation layer; codes 0,
// 75-173 and above 183 are ignored by the mapper.
enum UiActionKind : int32_t {
  UI_ACTION_FOLDER = 1,
  UI_ACTION_ROW = 2,
  UI_ACTION_COMPOSE = 3,
  UI_ACTION_DEST = 4,
  UI_ACTION_FILTER = 5,
  UI_ACTION_REFRESH = 6,
  UI_ACTION_COPY = 7,
  UI_ACTION_ACTION = 8,
  UI_ACTION_SEARCH = 9,
  UI_ACTION_MODAL_CLOSE = 10,
  UI_ACTION_COMPOSE_TO = 11,
  UI_ACTION_COMPOSE_BODY = 12,
  UI_ACTION_ROOT = 13,
  UI_ACTION_SCRIM = 14,
  UI_ACTION_PAGE = 15,
  UI_ACTION_FIELD = 16,
  UI_ACTION_SEND = 17,
  UI_ACTION_DRAFT = 18,
  UI_ACTION_ATTACH = 19,
  UI_ACTION_OPEN_FOLDER = 20,
  UI_ACTION_PICK_FILES = 21,
  UI_ACTION_REMOVE_FILE = 22,
  UI_ACTION_CONTACT = 23,
  UI_ACTION_CONTACT_MODE = 24,
  UI_ACTION_CONTACT_ADD = 25,
  UI_ACTION_CONTACT_SUBMIT = 26,
  UI_ACTION_CONTACT_CONFIRM = 27,
  UI_ACTION_TX_RECEIPT = 28,
  UI_ACTION_WALLET_TAB = 29,
  UI_ACTION_WALLET_METHOD = 30,
  UI_ACTION_WALLET_PICK = 31,
  UI_ACTION_WALLET_REMOVE = 32,
  UI_ACTION_WALLET_SUBMIT = 33,
  UI_ACTION_WALLET_COPY = 34,
  UI_ACTION_WALLET_DISMISS = 35,
  UI_ACTION_THEME = 36,
  UI_ACTION_PROFILE_SAVE = 37,
  UI_ACTION_PROFILE_SYMBOL = 38,
  UI_ACTION_PROFILE_CLASS = 39,
  UI_ACTION_CONTACT_LOOKUP = 40,
  UI_ACTION_CONTACT_EDIT = 41,
  UI_ACTION_SETUP = 42,
  UI_ACTION_ROW_STAR = 43,
  UI_ACTION_SOUND = 44,
  UI_ACTION_UPDATE = 45,
  UI_ACTION_MENU_OPEN = 46,
  UI_ACTION_MENU_ITEM = 47,
  UI_ACTION_COPY_TEXT = 48,
  UI_ACTION_TITLEBAR = 49,
  UI_ACTION_BULK = 50,
  UI_ACTION_SECURITY = 51,
  UI_ACTION_LIST = 52,
  UI_ACTION_HELP = 53,
  UI_ACTION_COMPOSE_PURPOSE = 54,
  UI_ACTION_COMPOSE_RETENTION = 55,
  UI_ACTION_COMPOSE_FORMAT = 56,
  UI_ACTION_SETTINGS_SECTION = 57,
  UI_ACTION_TX_WALLET = 58,
  UI_ACTION_LEGACY_IMPORT = 59,
  UI_ACTION_TO_PICK = 60,
  UI_ACTION_QUERY = 61,
  UI_ACTION_ROW_PICK = 62,
  UI_ACTION_ROW_READ = 63,
  UI_ACTION_ROW_TRASH = 64,
  UI_ACTION_PICK_ALL = 65,
  UI_ACTION_PICKED_BULK = 66,
  UI_ACTION_WALLET_RECEIPT = 67,
  UI_ACTION_BODY_FORMAT = 68,
  UI_ACTION_SERVER = 69,
  UI_ACTION_ROW_DOWNLOAD = 70,
  UI_ACTION_SEARCH_CLEAR = 71,
  UI_ACTION_SEND_CANCEL = 72,
  // 73 and 74 are mapped but have no entry in the names table, so the
  // automation layer cannot name them.
  UI_ACTION_SEND_DISMISS = 73,  // UI_EVENT_SEND_DISMISS with the index
  UI_ACTION_DOC_FOCUS = 74,     // focuses the reading document's field slot
  UI_ACTION_SEND_OPEN = 174,
  UI_ACTION_SEND_RETRY = 175,
  UI_ACTION_SEND_STOP = 176,
  UI_ACTION_SEND_STOP_CONFIRM = 177,
  UI_ACTION_SEND_STOP_CANCEL = 178,
  UI_ACTION_THEME_INSTALL = 179,
  UI_ACTION_THEME_UNINSTALL = 180,
  UI_ACTION_THEME_UNINSTALL_CONFIRM = 181,
  UI_ACTION_THEME_UNINSTALL_CANCEL = 182,
  UI_ACTION_THEME_FONT_DOWNLOAD = 183,
};

enum : int32_t {
  UI_ACTION_CODE_MAX = 183,
  UI_ACTION_NAME_COUNT = 82,
  UI_ACTION_INDEX_NONE = 0xFFFF,    // an index registered as this reads as -1
  UI_CARET_UNKNOWN = 2147483647,    // FIELD caret when the hit test cannot place it
};

// ---- Names --------------------------------------------------------------------------

struct UiActionName {
  int32_t code;
  const char* name;  // upper case, as in the enum without UI_ACTION_
};

// The 82 names in their stored order: codes 1-36, 179-183, 37-66, 69-72,
// 174-178, 68, 67. Constant, process lifetime.
const UiActionName* ui_action_names();
// The name of `code`, or null for a code without a name (73 and 74 included).
const char* ui_action_name(int32_t code);
// The code named exactly `name`, or 0 for a missing or unknown name.
int32_t ui_action_code(const char* name);

// ---- Clicks ---------------------------------------------------------------------------

// The hover user word: the code in the high part, the index in the low 16 bits.
intptr_t ui_action_pack(int32_t kind, int32_t index);

// The layout kit's hover callback for every clickable element. Acts only
// while ui_pointer_update runs (through ui_current_context).
void ui_on_hover_action(KitElementId element, KitPointerData pointer, intptr_t user_word);

// Filled by the frame loop each frame.
struct UiPointerInput {
  float x, y;               // pointer position in UI coordinates
  int32_t down;             // the press is reported (held, or released too recently to drop)
  int32_t release_pending;  // reported although the button is already up
  int32_t new_press;        // a press began since the last frame
  int32_t shift;
  int32_t click_count;  // 2 for a double click
};

// Hands the pointer to the kit once per frame (the hover callbacks run inside)
// and continues a text-field drag selection. Call after the previous frame's
// layout exists and before ui_event_drain. Nothing for a missing argument or
// a context without a kit.
void ui_pointer_update(UiContext* ctx, const UiPointerInput* input);

// ---- The queue -------------------------------------------------------------------------

// Appends a copy unless 16 events are queued; nothing for a missing argument.
void ui_event_push(UiContext* ctx, const UiEvent* event);
// Copies at most `capacity` queued events into `out` in order, empties the
// queue (events past the capacity are lost) and returns the number copied.
// With no `out` or a capacity of 0 or less the queue is still emptied; 0
// without a context.
int32_t ui_event_drain(UiContext* ctx, UiEvent* out, int32_t capacity);

// ---- Element boxes ----------------------------------------------------------------------

// The last layout's box of the element `name` (with `index` when it is 0 or
// more): writes each given output and returns 1; 0 when the layout has no such
// element or the context, its kit or the name is missing.
int32_t ui_element_rect(UiContext* ctx, const char* name, int32_t index, float* x, float* y, float* width,
                        float* height);
