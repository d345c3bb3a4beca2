// The automation channel's command language: one line of text per command,
// parsed into an AutomationCommand.
#pragma once

#include <cstdint>

enum AutomationCommandKind : int32_t {
  AUTOMATION_NONE = 0,
  AUTOMATION_IDS = 1,
  AUTOMATION_CLICK = 2,
  AUTOMATION_DCLICK = 3,
  AUTOMATION_TCLICK = 4,
  AUTOMATION_RCLICK = 5,
  AUTOMATION_HOVER = 6,
  AUTOMATION_WHEEL = 7,
  AUTOMATION_TYPE = 8,
  AUTOMATION_KEY = 9,
  AUTOMATION_STATE = 10,
  AUTOMATION_SHOT = 11,
  AUTOMATION_WAIT_IDLE = 12,
  AUTOMATION_CLOSE = 13,
  AUTOMATION_RESIZE = 14,
  AUTOMATION_MAXIMIZE = 15,
  AUTOMATION_DRAG = 16,
  AUTOMATION_WDRAG = 17,
  AUTOMATION_ZOOM = 18,
  AUTOMATION_QUIT = 19,
};

enum : int32_t {
  AUTOMATION_ELEMENT_SIZE = 256,
  AUTOMATION_TEXT_SIZE = 8192,
  AUTOMATION_LINE_MAX = 8191,
  AUTOMATION_WAIT_DEFAULT_MS = 10000,
  AUTOMATION_MOD_CTRL = 1,
  AUTOMATION_MOD_SHIFT = 2,
  AUTOMATION_KEY_F5 = 100,   // key codes of "key" beyond the UI's own
  AUTOMATION_KEY_F11 = 101,
};

// One parsed command line.
struct AutomationCommand {
  int32_t kind;       // AutomationCommandKind
  int32_t has_point;  // coordinates were given instead of an element reference
  float x, y;         // the point, in layout units (as "ids" reports them)
  float x2, y2;       // the end point of a drag
  float value;        // the wheel delta, or the zoom step (+1 in, -1 out, 0 reset)
  char element[AUTOMATION_ELEMENT_SIZE];
  char text[AUTOMATION_TEXT_SIZE];  // the text of "type", or the path of "shot"
  int32_t key, modifiers;           // UI key code and modifier bits of "key"
  int32_t wait_ms;                  // time-out of "wait-idle"
  int32_t width, height;            // client size asked by "resize"
  int32_t overwrite;                // "shot --overwrite"
};

// 1 with `out` filled, or 0 with the reason in `error` (emptied first; left
// alone when null or of size 0). `out` is zeroed first.
int32_t automation_parse_command(const char* line, AutomationCommand* out, char* error, int32_t error_size);

// A key chord such as "ctrl+shift+a": 1 with the UI key code and the modifier
// bits, 0 for an unknown key, a modifier other than control or shift, a chord
// ending in "+" or one longer than 63 bytes.
int32_t automation_parse_key(const char* chord, int32_t* key, int32_t* modifiers);
