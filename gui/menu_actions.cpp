/*
 * Carries out menu choices by number and the title bar colour commands, and inserts pasted or
 * typed text into fields. menu_action first offers a code to synthetic_action, which replays it as
 * a UI event, and otherwise opens a destination, sets a request flag in AppState or calls another
 * module. Opening a destination dispatches an event, so tabs, modes and focus are set after it.
 * Colours go through colour_set, which stores the text and raises the apply request.
 */
#include "gui/menu_actions.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/lookup_tables.h"
#include "gui/profile_pane.h"
#include "gui/security_lists.h"
#include "gui/send_tracking.h"
#include "gui/server_panel.h"
#include "gui/text_field.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/updates_help.h"

namespace {

enum : int32_t {
  DEST_MAIL = 0,
  DEST_CONTACTS = 1,
  DEST_WALLET = 2,
  DEST_TRANSACTIONS = 3,
  DEST_PROFILE = 4,
  DEST_HELP = 5,
  DEST_SERVER_PANEL = 7,
};

enum : int32_t {
  SECTION_TITLEBAR = 0,
  SECTION_ALERTS = 1,
  SECTION_UPDATES = 2,
  SECTION_ABOUT = 5,
  SECTION_SERVERS = 6,
  SECTION_THEME = 7,
};

// Three separate numberings in one enum: the wallet tabs, then the methods of the add tab, then
// those of the withdraw tab. Each starts again at 0, so a value has meaning only with its own
// field.
enum : int32_t {
  WALLET_TAB_OVERVIEW = 0,
  WALLET_TAB_ADD = 1,
  WALLET_TAB_WITHDRAW = 2,
  WALLET_TAB_AUTHENTICATE = 3,
  WALLET_TAB_BACKUP = 4,
  ADD_FILES = 0,
  ADD_FOLDER = 1,
  ADD_LOCKER = 2,
  ADD_OLDER_PROGRAMS = 3,
  WITHDRAW_FILE = 0,
  WITHDRAW_LOCKER = 1,
};

// security_action choices and server panel operations run from the menu.
constexpr int32_t kFieldFullToastMs = 4000;
constexpr int32_t kSecuritySetUp = 2;
constexpr int32_t kSecurityRemove = 3;
constexpr int32_t kSecurityLockNow = 6;
constexpr int32_t kServerLoadList = 1;
constexpr int32_t kServerAbandonDialog = 81;
constexpr int32_t kUpdateCountdownDone = -2;

constexpr int32_t kToastUnavailableMs = 2500;
constexpr int32_t kToastInfoMs = 4000;
constexpr int32_t kToastColourMs = 3000;
// Bytes handled at a time when text goes into the title bar field. piece_length relies on it for
// its cut.
constexpr int32_t kFieldPiece = 64;

#define TEXT_NOT_AVAILABLE "Not available yet"
#define TEXT_BUY_COINS "Coins are bought at the pay page; its link is on this tab."
#define TEXT_COLOUR_FORMAT "Title bar colour must look like #RRGGBB"
#define DEFAULT_TITLEBAR_COLOUR "#2F4F4F"
#define DEFAULT_THEME "dark"

// Builds an event with two click arguments and dispatches it at once, so its handling has run by
// the time this returns.
void synthetic_event(AppState* state, int32_t kind, int32_t first = 0, int32_t second = 0) {
  UiEvent event{};
  event.kind = kind;
  event.args.click.first = first;
  event.args.click.second = second;
  ui_event_dispatch(state, &event);
}

void key_event(AppState* state, int32_t key, int32_t modifiers) { synthetic_event(state, UI_EVENT_KEY, key, modifiers); }

// The tab is set after the dispatch, so the chosen tab holds whatever the destination event did to
// it.
void wallet_open(AppState* state, int32_t tab) {
  dest_event_post(state, DEST_WALLET);
  state->wallet_tab = tab;
}

void wallet_add_funds(AppState* state, int32_t method) {
  wallet_open(state, WALLET_TAB_ADD);
  state->wallet_add_method = method;
  // The scan for older programs is requested when its method is opened, and not again once it is
  // done.
  if (method == ADD_OLDER_PROGRAMS && !state->legacy_scan_done) state->legacy_scan_request = 1;
}

void wallet_withdraw(AppState* state, int32_t method) {
  wallet_open(state, WALLET_TAB_WITHDRAW);
  state->wallet_withdraw_method = method;
}

// A destination, then the focus (the destination click leaves none).
void dest_focus(AppState* state, int32_t destination, int32_t focus) {
  dest_event_post(state, destination);
  ui_dest_switch(state, focus);
}

// List 0 is the allow list, any other value the block list. The lists are requested only when they
// are not loaded yet, and the focus comes last.
void lists_open(AppState* state, int32_t list) {
  dest_event_post(state, DEST_PROFILE);
  state->lists_open = 1;
  state->list_chosen = list;
  if (!state->lists_loaded) lists_reload_request(state);
  ui_dest_switch(state, list == 0 ? FOCUS_LIST_ALLOW : FOCUS_LIST_BLOCK);
}

void help_send_logs(AppState* state) {
  dest_event_post(state, DEST_HELP);
  // The confirmation opens only when the help text is present and the file count is within the
  // limit. Otherwise the focus goes to the help text.
  if (help_text_present(state) && state->help_file_count <= HELP_SEND_LOGS_FILES_MAX)
    state->send_logs_confirm = 1;
  else
    ui_dest_switch(state, FOCUS_HELP_TEXT);
}

void encryption_set_up(AppState* state) { security_action(state, kSecuritySetUp); }

void update_check_now(AppState* state) {
  settings_open_section(state, SECTION_UPDATES);
  // Set before update_action, so the action already finds the countdown marked as done.
  state->update_countdown_ms = kUpdateCountdownDone;
  update_action(state, 0);
}

// Codes 20 and up that only post a synthetic event; 0 when `action` is not one.
int32_t synthetic_action(AppState* state, int32_t action) {
  // The codes are consecutive, so the theme index is the distance from 36: code 38 posts theme 2.
  // The sound choices below count from 51 in the same way.
  if (action >= 36 && action <= 42) {
    synthetic_event(state, UI_EVENT_THEME, action - 36);
    return 1;
  }
  if (action >= 51 && action <= 56) {
    synthetic_event(state, UI_EVENT_SOUND_CHOICE, action - 51);
    return 1;
  }
  switch (action) {
    // Editing choices replay the keyboard shortcut, so the menu and the keys share one handling.
    case 15: key_event(state, UI_KEY_X, UI_KEY_MOD_CTRL); return 1;
    case 16: key_event(state, UI_KEY_C, UI_KEY_MOD_CTRL); return 1;
    case 18: key_event(state, UI_KEY_DELETE, 0); return 1;
    case 19: key_event(state, UI_KEY_A, UI_KEY_MOD_CTRL); return 1;
    case 20: synthetic_event(state, UI_EVENT_COMPOSE); return 1;
    case 44: synthetic_event(state, UI_EVENT_TITLEBAR, -1); return 1;
    case 46: synthetic_event(state, UI_EVENT_DOC_ZOOM, 1); return 1;
    case 47: synthetic_event(state, UI_EVENT_DOC_ZOOM, -1); return 1;
    case 48: synthetic_event(state, UI_EVENT_DOC_ZOOM, 0); return 1;
    case 58: synthetic_event(state, UI_EVENT_SOUND_TEST); return 1;
    case 72: synthetic_event(state, UI_EVENT_REFRESH); return 1;
    default: return 0;
  }
}

// The text is stored before the request is raised, so whoever serves the request finds the new
// colour. No format check is made here; callers with typed text go through field_colour first.
void colour_set(AppState* state, const char* hex) {
  str_copy_bounded(state->titlebar_colour, sizeof state->titlebar_colour, hex);
  state->titlebar_apply_request = 1;
}

// The colour and its field both become `hex`.
void colour_and_field_set(AppState* state, const char* hex) {
  colour_set(state, hex);
  text_field_set_text(&state->titlebar_field, hex);
}

// Changes ASCII letters only, so the bytes of longer UTF-8 characters pass through intact.
void ascii_upper(char* text, int32_t length) {
  for (int32_t i = 0; i < length; i++)
    if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
}

// The field's text as the colour, in capitals; false when it is no colour.
bool field_colour(const AppState* state, char* out, size_t size) {
  // The three null outputs mean that only the yes or no of the parse is wanted.
  if (!colour_parse_hex(state->titlebar_hex, nullptr, nullptr, nullptr)) return false;
  str_copy_bounded(out, size, state->titlebar_hex);
  ascii_upper(out, static_cast<int32_t>(std::strlen(out)));
  return true;
}

void titlebar_apply_typed(AppState* state) {
  // An empty field is a choice of its own and passes an empty colour on. Text that is not a colour
  // leaves the current one in place and shows a toast.
  if (state->titlebar_hex[0] == '\0') {
    colour_set(state, "");
    return;
  }
  char colour[sizeof state->titlebar_colour];
  if (!field_colour(state, colour, sizeof colour)) {
    toast_show(state, TEXT_COLOUR_FORMAT, kToastColourMs);
    return;
  }
  colour_set(state, colour);
}

// Length of the next piece of at most kFieldPiece bytes that ends on a
// character boundary (a longer character goes whole).
int32_t piece_length(const char* text, int32_t length) {
  if (length <= kFieldPiece) return length;
  // Steps back while the byte after the cut is a UTF-8 continuation byte. With a two-byte
  // character at bytes 63 and 64, the cut at 64 would split it, so the piece becomes 63 bytes. If
  // no boundary is found down to 0, 64 is used, so the caller always moves forward.
  int32_t n = kFieldPiece;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) n--;
  return n > 0 ? n : kFieldPiece;
}

// A field that took only part of the text, or none, says so and names its
// limit: typing on at the end would otherwise just stop with no word.
void field_full_say(AppState* state, const TextField* field) {
  // The field is recognised by its address in the state, so a field not named here is called "This
  // field".
  const char* name = field == &state->compose_subject_field ? "The subject"
                     : field == &state->compose_body_field  ? "The message"
                     : field == &state->compose_to_field    ? "The To field"
                                                            : "This field";
  char text[sizeof state->toast];
  // The limit is the capacity less one byte for the terminator. It counts bytes, so accented
  // characters use it up sooner.
  std::snprintf(text, sizeof text, "%s holds at most %d characters (fewer with accents); the rest was not added.",
                name, field->capacity - 1);
  toast_show(state, text, kFieldFullToastMs);
}

}  // namespace

void toast_show(AppState* state, const char* text, int32_t ms) {
  if (!state) return;
  // A null text shows as an empty toast, and a new toast replaces the one before it.
  str_copy_bounded(state->toast, sizeof state->toast, text ? text : "");
  state->toast_ms = ms;
}

void dest_event_post(AppState* state, int32_t destination) {
  if (!state) return;
  UiEvent event{};
  event.kind = UI_EVENT_DEST;
  event.args.click.first = destination;
  ui_event_dispatch(state, &event);
}

void settings_open_section(AppState* state, int32_t section) {
  if (!state) return;
  // An unknown section leaves the last one selected, but settings still open. The section is set
  // before the event so that the destination opens on it.
  if (section >= 0 && section < SETTINGS_SECTIONS) state->settings_section = section;
  dest_event_post(state, DEST_SETTINGS);
  if (section == SECTION_ABOUT) server_panel_refresh(&state->server_panel);
}

void menu_action(AppState* state, int32_t action) {
  if (!state) return;
  // Must come first: the codes handled there have no case below and would end in the "not
  // available" toast.
  if (synthetic_action(state, action)) return;
  switch (action) {
    case 1: wallet_open(state, WALLET_TAB_BACKUP); return;
    case 2: app_quit_request(state); return;
    case 3: dest_event_post(state, DEST_TRANSACTIONS); return;
    case 4: wallet_add_funds(state, ADD_FOLDER); return;
    case 5: wallet_add_funds(state, ADD_FILES); return;
    case 6: wallet_add_funds(state, ADD_LOCKER); return;
    case 7: wallet_add_funds(state, ADD_OLDER_PROGRAMS); return;
    case 8: wallet_withdraw(state, WITHDRAW_LOCKER); return;
    case 9: wallet_withdraw(state, WITHDRAW_FILE); return;
    case 10:
      wallet_open(state, WALLET_TAB_ADD);
      toast_show(state, TEXT_BUY_COINS, kToastInfoMs);
      return;
    case 11: encryption_set_up(state); return;
    case 12: security_action(state, kSecurityRemove); return;
    // Paste raises a request instead of replaying a key as cut and copy do.
    case 17: state->paste_request = 1; return;
    case 21: bulk_choose(state, BULK_EMPTY_TRASH, GUI_FOLDER_TRASH); return;
    case 22: bulk_choose(state, BULK_FOLDER_TO_TRASH, GUI_FOLDER_DRAFTS); return;
    case 23: bulk_choose(state, BULK_FOLDER_TO_TRASH, GUI_FOLDER_INBOX); return;
    // Works on the folder being shown, unlike the bulk choices around it, which name a fixed
    // folder.
    case 24: bulk_choose(state, BULK_FOLDER_READ, state->current_folder); return;
    case 25: bulk_choose(state, BULK_RESTORE_TRASH, GUI_FOLDER_TRASH); return;
    case 26: dest_focus(state, DEST_PROFILE, FOCUS_PROFILE_FEE); return;
    case 27:
    case 65: dest_event_post(state, DEST_PROFILE); return;
    case 28: lists_open(state, 0); return;
    case 29: lists_open(state, 1); return;
    case 30:
      // The profile is opened first, then the symbols modal, so the destination event is over
      // before the modal appears.
      dest_event_post(state, DEST_PROFILE);
      symbols_modal_open(state);
      return;
    case 31: dest_focus(state, DEST_PROFILE, FOCUS_PROFILE_FIRST); return;
    case 32: dest_focus(state, DEST_PROFILE, FOCUS_PROFILE_DESCRIPTION); return;
    case 33:
      dest_event_post(state, DEST_CONTACTS);
      // The mode is set between opening the contacts and moving the focus to the search field.
      state->dir_mode = 1;
      ui_dest_switch(state, FOCUS_CONTACT_SEARCH);
      return;
    case 35: settings_open_section(state, SECTION_THEME); return;
    case 43:
      settings_open_section(state, SECTION_TITLEBAR);
      ui_dest_switch(state, FOCUS_TITLEBAR_HEX);
      return;
    case 49: state->fullscreen_toggle_request = 1; return;
    case 50: settings_open_section(state, SECTION_ALERTS); return;
    case 59: settings_open_section(state, SECTION_ABOUT); return;
    case 60: dest_event_post(state, DEST_HELP); return;
    case 61: help_send_logs(state); return;
    case 62: update_check_now(state); return;
    case 63: security_action(state, kSecurityLockNow); return;
    // Passing the current section back reopens settings where the user left them.
    case 64: settings_open_section(state, state->settings_section); return;
    case 66: wallet_open(state, WALLET_TAB_OVERVIEW); return;
    case 67: wallet_open(state, WALLET_TAB_AUTHENTICATE); return;
    case 68: dest_focus(state, DEST_HELP, FOCUS_HELP_TEXT); return;
    // The destination click refreshes the panel's status.
    case 69: dest_event_post(state, DEST_SERVER_PANEL); return;
    case 70:
      settings_open_section(state, SECTION_SERVERS);
      // The section is opened before the server list is loaded, so the load starts with its page
      // already chosen.
      server_panel_apply(&state->server_panel, kServerLoadList, 0);
      return;
    case 71: server_panel_apply(&state->server_panel, kServerAbandonDialog, 0); return;
    // Reached by numbers with no action, such as 13, 14 and 34.
    default: toast_show(state, TEXT_NOT_AVAILABLE, kToastUnavailableMs); return;
  }
}

// Choices from 0 up pick a named colour and negative ones are commands. Choices outside both
// ranges do nothing.
void titlebar_action(AppState* state, int32_t choice) {
  if (!state) return;
  if (choice >= 0) {
    // The field is updated too, so its text agrees with the colour picked.
    if (choice < named_colour_count()) colour_and_field_set(state, named_colour_hex(choice));
    return;
  }
  switch (choice) {
    case -1:
      colour_and_field_set(state, DEFAULT_TITLEBAR_COLOUR);
      return;
    case -2:
      titlebar_apply_typed(state);
      return;
    case -3:
      state->titlebar_query_request = 1;
      return;
    case -4:
      // Both the current theme and the one to apply get the name before the request is raised. The
      // colour is then reset the same way as for -1.
      str_copy_bounded(state->theme_name, sizeof state->theme_name, DEFAULT_THEME);
      str_copy_bounded(state->theme_apply_name, sizeof state->theme_apply_name, DEFAULT_THEME);
      state->theme_apply_request = 1;
      colour_and_field_set(state, DEFAULT_TITLEBAR_COLOUR);
      return;
    default:
      return;
  }
}

// For changes while the user is typing: unfinished text such as "#2F4" is a normal state here if
// it is no colour yet, so it is passed over without the toast that titlebar_apply_typed shows.
void titlebar_apply_field(AppState* state) {
  if (!state) return;
  char colour[sizeof state->titlebar_colour];
  // Both sides are compared in capitals when the default is set, so typing "#2f4f4f" over it
  // raises no new request.
  if (!field_colour(state, colour, sizeof colour) || std::strcmp(colour, state->titlebar_colour) == 0) return;
  colour_set(state, colour);
}

void field_insert_text(AppState* state, TextField* field, const char* text, int32_t length) {
  if (!field || !text || length <= 0) return;
  // Other fields take the text as it is in a single insert. Without a state this path is used as
  // well, since there is no colour to apply and no toast to show.
  if (!state || field != &state->titlebar_field) {
    const int32_t answer = text_field_insert(field, text, length);
    if (state && (answer == TEXT_FIELD_CUT || answer == TEXT_FIELD_FULL)) field_full_say(state, field);
    return;
  }
  while (length > 0) {
    const int32_t n = piece_length(text, length);
    // The text belongs to the caller and is const, so capitals are made in a copy. A piece is at
    // most 64 bytes, which fits. A text of 150 plain characters goes in as 64, 64 and 22.
    char piece[kFieldPiece * 2];
    std::memcpy(piece, text, static_cast<size_t>(n));
    ascii_upper(piece, n);
    if (text_field_insert(field, piece, n) == 4) break;  // the field is full
    text += n;
    length -= n;
  }
  // Runs once after the last piece, also when the field filled up early, so a pasted colour takes
  // effect without a separate apply.
  titlebar_apply_field(state);
}
