// Keyboard and focus: key events (UI event 16), caret clicks in text fields
// (30) and selections in the message document view (92), handled for
// ui_event_handle_compose.
//
// A key is offered in a fixed order and the first taker ends it: the theme
// buttons' keyboard highlight in the themes section, the stop-sending dialog,
// the document view's Ctrl keys, Escape through the open overlays, the bulk
// confirmation's two buttons, the body-format menu and the parts of Compose,
// the Ctrl shortcuts, the focused field, the sending pane and last the
// message list. What a key triggers belongs to the controller that owns it;
// this file only chooses the call (or dispatches a synthetic click).
// GUI thread only; nothing here calls the core.
#pragma once

#include <cstdint>

struct AppState;
struct ThemeCatalog;
struct UiEvent;

// Events
// Kinds 16, 30 and 92; 1 when the kind is one of them (handled or not).
int32_t keyboard_event_handle(AppState* state, const UiEvent* event);
// One key: `key` a UI_KEY_* code, `modifiers` UI_KEY_MOD_* bits.
void keyboard_key(AppState* state, int32_t key, int32_t modifiers);

// Theme commands the highlighted theme button stands for (AppState
// theme_highlight and theme_command), carried out by the GUI shell's theme
// catalogue worker.
enum : int32_t {
  THEME_COMMAND_INSTALL = 199,            // + catalogue index (below 32)
  THEME_COMMAND_UNINSTALL = 299,          // + installed index; asks for the confirmation
  THEME_COMMAND_CONFIRM_UNINSTALL = 399,  // + installed index
  THEME_COMMAND_CANCEL_UNINSTALL = 499,   // + installed index
  THEME_COMMAND_FONTS = 599,              // download the suggested fonts
};

// What the themes section shows that the GUI shell holds rather than
// AppState. The catalogue must stay valid until the next call of the hook.
struct KeyboardThemeView {
  const ThemeCatalog* catalogue;  // null: no catalogue loaded
  int32_t uninstall_pending;      // 1 while the current theme's uninstall confirmation shows
  int32_t fonts_offered;          // 1 while the suggested-font download is offered
};
typedef void (*KeyboardThemeViewFn)(KeyboardThemeView* view);
// Installed by the GUI shell at start-up; null (the default): no catalogue,
// no confirmation and no font offer.
void keyboard_set_theme_view(KeyboardThemeViewFn fn);
