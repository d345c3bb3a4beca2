/*
 * Turns key presses, caret clicks and document selections into calls on the controllers that own
 * each part of the window. keyboard_event_handle unpacks an event, and keyboard_key runs a chain
 * of handlers that report whether they took the key, so an earlier handler shadows the later ones.
 * Apart from one hook pointer, the state they work on (focus, open overlays, highlights, requests)
 * lives in AppState. Where a mouse click already has the wanted effect, a synthetic click goes
 * through the dispatcher, so key and mouse share one path.
 */
#include "gui/keyboard.h"

#include <cstring>

#include "bindings/core_ops.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/compose.h"
#include "gui/contacts_pane.h"
#include "gui/menu_actions.h"
#include "gui/message_actions.h"
#include "gui/profile_pane.h"
#include "gui/search_notices.h"
#include "gui/security_lists.h"
#include "gui/send_tracking.h"
#include "gui/server_panel.h"
#include "gui/setup_wizard.h"
#include "gui/text_field.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/ui_handlers.h"
#include "gui/wallet_pane.h"
#include "render/gui_thread.h"
#include "render/theme_registry.h"
#include "updates/theme_catalog.h"
#include "updates/theme_text.h"

namespace {

// While this is null, theme_key works on a zeroed view: no install or font buttons, though the
// current theme's uninstall button can still appear.
KeyboardThemeViewFn theme_view_hook = nullptr;

constexpr int32_t kDestMail = 0;
constexpr int32_t kDestContacts = 1;
constexpr int32_t kDestWallet = 2;
constexpr int32_t kDestSettings = 6;
constexpr int32_t kSettingsThemes = 7;
constexpr int32_t kContactFormOpen = 1;
constexpr int32_t kSecurityModeEncrypt = 1;
constexpr int32_t kListAllow = 0;
constexpr int32_t kListBlock = 1;
constexpr int32_t kBulkConfirm = 4;
constexpr int32_t kBulkCurrentFolder = 6;  // any folder above 5 means the current one
constexpr int32_t kServerCloseConfirmations = 86;
constexpr int32_t kComposeParts = 9;
constexpr int32_t kBodyFormats = 3;  // body formats 1..3
// Catalogue install buttons, the uninstall or confirm button, the font button.
constexpr int32_t kCatalogThemesMax = static_cast<int32_t>(THEME_CATALOG_MAX_THEMES);
// theme_items fills an array of this size without a bounds check, so a further kind of button must
// raise this sum as well.
constexpr int32_t kThemeItemsMax = kCatalogThemesMax + 2;

// One key press with its modifier bits unpacked. The plain flag is stricter than neither ctrl nor
// shift: it needs the modifiers to be exactly 0, so an unknown modifier bit clears it too.
struct Key {
  int32_t code;
  bool ctrl;
  bool shift;
  bool plain;  // no modifier at all
};

// The event starts zeroed, so a handler that reads the second to fourth click arguments sees 0
// there.
void synthetic_click(AppState* state, int32_t kind, int32_t first = 0) {
  UiEvent event{};
  event.kind = kind;
  event.args.click.first = first;
  ui_event_dispatch(state, &event);
}

TextField* focused_field(AppState* state) { return text_field_focused(state); }

void focus_to(AppState* state, int32_t code) { ui_dest_switch(state, code); }

// ---------------------------------------------------------------------------
// Theme buttons

int32_t installed_index(const char* id) {
  // The comparison is bounded by the record's own array, so an id that fills it without a
  // terminator is not read past its end. Empty slots are skipped, and -1 means not installed.
  const int32_t count = theme_installed_count();
  for (int32_t i = 0; i < count; i++) {
    const ThemeRecord* record = theme_installed_at(i);
    if (record && std::strncmp(record->id, id, sizeof record->id) == 0) return i;
  }
  return -1;
}

// The theme buttons in the order Tab visits them; returns their count.
int32_t theme_items(const AppState* state, const KeyboardThemeView& view, int32_t* items) {
  // Each item is a command code, a base plus an index, so the highlighted value can later be
  // posted as the command without translation. Catalogue index 2, for example, becomes 199 + 2 =
  // 201.
  int32_t n = 0;
  if (view.catalogue) {
    int32_t count = view.catalogue->theme_count;
    // The caller's array has room for this many install buttons, so a larger count from the
    // catalogue is cut here.
    if (count > kCatalogThemesMax) count = kCatalogThemesMax;
    for (int32_t i = 0; i < count; i++) {
      // One spare zero byte keeps the copy terminated even when the id fills its whole field; the
      // two lookups below take it as a C string.
      char id[sizeof view.catalogue->themes[i].id + 1] = {};
      std::memcpy(id, view.catalogue->themes[i].id, sizeof view.catalogue->themes[i].id);
      // Skipped themes leave gaps in the codes, because the index stays the catalogue position and
      // not the button's position.
      if (installed_index(id) >= 0 || theme_id_reserved(id)) continue;
      items[n++] = THEME_COMMAND_INSTALL + i;
    }
  }
  char current[sizeof state->theme_name + 1] = {};
  std::memcpy(current, state->theme_name, sizeof state->theme_name);
  // Only the current theme can be uninstalled from the keyboard, and only when it is found among
  // the installed ones. While the confirmation shows, its code moves from the 299 range to the 399
  // range, so installed index 1 changes from 300 to 400.
  const int32_t installed = installed_index(current);
  if (installed >= 0)
    items[n++] = (view.uninstall_pending ? THEME_COMMAND_CONFIRM_UNINSTALL : THEME_COMMAND_UNINSTALL) + installed;
  if (view.fonts_offered) items[n++] = THEME_COMMAND_FONTS;
  return n;
}

// A focused field, an open menu, Compose or the symbols overlay keeps Tab, Enter and Escape for
// itself, so the highlight gives way to them.
bool theme_keys_apply(AppState* state) {
  return state->dest_pane == kDestSettings && state->settings_section == kSettingsThemes && !focused_field(state) &&
         state->menu_open < 0 && !state->compose_open && !state->profile_symbols_open;
}

// 1 when the key was taken.
bool theme_key(AppState* state, const Key& key) {
  if (!theme_keys_apply(state)) return false;
  KeyboardThemeView view{};
  if (theme_view_hook) theme_view_hook(&view);
  int32_t items[kThemeItemsMax];
  const int32_t n = theme_items(state, view, items);
  // The highlight is stored as a command code and looked up afresh on each key, since the button
  // list can change between keys. A code that no longer matches a button counts as no highlight.
  int32_t at = -1;
  for (int32_t i = 0; i < n && at < 0; i++)
    if (items[i] == state->theme_highlight) at = i;
  if (at < 0) {
    // A stale code is dropped here, so Enter cannot post a command for a button that is gone. Keys
    // other than Tab then go on to the next handlers.
    state->theme_highlight = 0;
    if (key.code != UI_KEY_TAB || n == 0) return false;
    state->theme_highlight = items[key.shift ? n - 1 : 0];
    return true;
  }
  switch (key.code) {
    case UI_KEY_TAB:
      // Adding n - 1 instead of subtracting 1 keeps the remainder from going negative: with n = 3,
      // going back from 0 gives 2 % 3 = 2.
      state->theme_highlight = items[key.shift ? (at + n - 1) % n : (at + 1) % n];
      return true;
    case UI_KEY_ENTER:
      if (!key.plain) return false;
      // Enter only posts the command; the highlight stays where it is.
      state->theme_command = state->theme_highlight;
      return true;
    case UI_KEY_ESCAPE: {
      // Escape is used up by clearing the highlight, so it takes a second press to reach the
      // overlays and the search in escape_key.
      state->theme_highlight = 0;
      char current[sizeof state->theme_name + 1] = {};
      std::memcpy(current, state->theme_name, sizeof state->theme_name);
      const int32_t installed = installed_index(current);
      // The cancel command carries the installed index, so it is posted only when the theme is
      // still found: index 1 gives 499 + 1 = 500.
      if (view.uninstall_pending && installed >= 0) state->theme_command = THEME_COMMAND_CANCEL_UNINSTALL + installed;
      return true;
    }
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Overlays

bool stop_dialog_key(AppState* state, const Key& key) {
  // While the dialog is open, keys without a meaning here are taken as well; otherwise Delete or
  // an arrow would act on the pane behind it.
  if (!state->stop_dialog_open) return false;
  if (key.code == UI_KEY_ESCAPE) state->stop_dialog_open = 0;
  if (key.code == UI_KEY_ENTER) send_stop_confirmed(state);
  return true;
}

// Ctrl+a and Ctrl+c in the reading pane's document; 1 when taken.
bool document_key(AppState* state, const Key& key) {
  if (state->focus != FOCUS_DOCUMENT_VIEW || !key.ctrl) return false;
  if (state->dest_pane != kDestMail || state->compose_open || state->contact_form != 0 || state->receipt_open)
    return false;
  if (key.code == UI_KEY_A) {
    reading_action(state, READING_SELECT_ALL);
    return true;
  }
  // Only a difference between start and end is tested, so a selection dragged backwards counts
  // too. With an empty selection the key is not taken and goes on down the chain.
  if (key.code == UI_KEY_C && (state->doc_select_all || state->doc_selection_start != state->doc_selection_end)) {
    reading_action(state, READING_COPY);
    return true;
  }
  return false;
}

bool server_confirmation_open(const AppState* state) {
  return state->server_panel.confirm_install_anyway || state->server_panel.confirm_accept_current;
}

// Escape closes the top overlay, else leaves the search, else the field.
// The dialogs the overlay close knows are left to it (it takes them in the
// same order); a non-empty Compose is saved as a draft on its way out.
void escape_key(AppState* state) {
  // One press closes one thing, so the order of the branches is the behaviour. menu_open counts
  // from 0 and uses -1 for closed, unlike the other flags, where 0 means closed.
  if (state->menu_open >= 0) {
    state->menu_open = -1;
  } else if (state->tx_wallet_list_open) {
    state->tx_wallet_list_open = 0;
  } else if (server_confirmation_open(state)) {
    server_panel_apply(&state->server_panel, kServerCloseConfirmations, 0);
  } else if (state->body_format_menu != 0) {
    // This must come before the Compose branch, or Escape in the format menu would close the whole
    // Compose.
    state->body_format_menu = 0;
  } else if (state->profile_symbols_open || state->lists_open || state->send_logs_confirm ||
             state->security_mode != 0 || state->bulk_menu != 0 || state->bulk_confirm != 0) {
    ui_overlay_close(state);
  } else if (state->query_menu != 0) {
    // The query menu sits between the two groups handed to ui_overlay_close: it closes after the
    // lists and bulk overlays, but before a receipt, the contact form or Compose.
    state->query_menu = 0;
  } else if (state->receipt_open || state->contact_form != 0 || state->recipient_prompt_active ||
             state->compose_open) {
    ui_overlay_close(state);
  } else if (state->focus == FOCUS_SEARCH || state->search_mode || state->current_search_text[0] != '\0') {
    // Reached only with no overlay open. A remaining search text is enough, so Escape also leaves
    // a search whose field has lost the focus.
    search_clear(state);
    focus_to(state, FOCUS_NONE);
  } else if (focused_field(state)) {
    focus_to(state, FOCUS_NONE);
  }
}

// Compose and the bulk confirmation itself are not counted here; bulk_confirmation_key tests those
// two separately.
bool other_dialog_open(const AppState* state) {
  return state->contact_form != 0 || state->receipt_open || state->lists_open || state->profile_symbols_open ||
         state->security_mode != 0 || state->send_logs_confirm || state->tx_wallet_list_open ||
         state->stop_dialog_open || server_confirmation_open(state);
}

bool menu_shown(const AppState* state) {
  return state->menu_open >= 0 || state->bulk_menu != 0 || state->query_menu != 0 || state->reading_menu_open;
}

// Cancel (30) and Confirm (31) of the bulk confirmation; Enter presses the
// focused one, so Enter alone never confirms.
bool bulk_confirmation_key(AppState* state, const Key& key) {
  // The confirmation gets keys only when it is on top and no field is being edited. Once past this
  // test it takes every key, so a second Delete cannot reach the message list behind it.
  if (state->bulk_confirm == 0 || state->compose_open || other_dialog_open(state) || menu_shown(state) ||
      state->setup_shown || focused_field(state))
    return false;
  if (key.code == UI_KEY_TAB) {
    // With just two buttons, Tab and Shift+Tab do the same. From a focus on neither button the
    // step lands on Cancel.
    focus_to(state, state->focus == FOCUS_BULK_DIALOG ? FOCUS_BULK_OTHER : FOCUS_BULK_DIALOG);
  } else if (key.code == UI_KEY_ENTER) {
    // Enter with the focus on neither button does nothing, but is still taken.
    if (state->focus == FOCUS_BULK_OTHER) bulk_event(state, kBulkConfirm, 0, kBulkCurrentFolder);
    else if (state->focus == FOCUS_BULK_DIALOG) confirm_close(state);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Compose

bool body_format_menu_key(AppState* state, const Key& key) {
  if (!state->compose_open || state->body_format_menu == 0 || state->compose_busy) return false;
  // body_format_menu is both the open flag (not 0) and the highlighted row (1 to 3). A value
  // outside the rows is treated as row 1, so the steps below stay in range.
  const int32_t at = state->body_format_menu >= 1 && state->body_format_menu <= kBodyFormats ? state->body_format_menu : 1;
  const bool back = key.code == UI_KEY_UP || (key.code == UI_KEY_TAB && key.shift);
  const bool forward = key.code == UI_KEY_DOWN || (key.code == UI_KEY_TAB && !key.shift);
  // Rows count from 1, hence the shift by one around the remainder: back from row 1 gives (1 + 3 -
  // 2) % 3 + 1 = 3, and forward from row 3 gives 3 % 3 + 1 = 1.
  if (back) state->body_format_menu = (at + kBodyFormats - 2) % kBodyFormats + 1;
  if (forward) state->body_format_menu = at % kBodyFormats + 1;
  // A first argument of 1 to 3 chooses that format, whereas compose_part_activate sends 0 to open
  // the menu.
  if (key.code == UI_KEY_ENTER && key.plain) synthetic_click(state, UI_EVENT_BODY_FORMAT, at);
  return true;
}

// A click can move the focus without touching compose_part, so for the three text fields the focus
// decides. Elsewhere the stored part is the only record of where the keyboard stands.
int32_t compose_part_now(const AppState* state) {
  switch (state->focus) {
    case FOCUS_COMPOSE_TO: return COMPOSE_PART_TO;
    case FOCUS_COMPOSE_SUBJECT: return COMPOSE_PART_SUBJECT;
    case FOCUS_COMPOSE_BODY: return COMPOSE_PART_BODY;
    default: return state->compose_part;
  }
}

// While a send runs only the fields and Close can be reached.
bool part_skipped_when_busy(int32_t part) {
  return part == COMPOSE_PART_BODY_FORMAT || part == COMPOSE_PART_ATTACHMENTS || part == COMPOSE_PART_RETENTION ||
         part == COMPOSE_PART_SEND || part == COMPOSE_PART_SAVE_DRAFT;
}

void compose_tab(AppState* state, bool back) {
  // Going back is written as a step of 8 in a ring of 9, which avoids negative remainders: from
  // part 0, (0 + 8) % 9 = 8.
  const int32_t step = back ? kComposeParts - 1 : 1;
  int32_t part = compose_part_now(state);
  // Brings an out-of-range stored part into 0 to 8 first; -1, for example, becomes (-1 + 9) % 9 =
  // 8.
  part = ((part % kComposeParts) + kComposeParts) % kComposeParts;
  // Moves at least one step, then on past the parts a running send blocks. The loop ends because
  // To, Subject, Body and Close are never skipped, so a new skip rule must leave at least one part
  // reachable.
  do {
    part = (part + step) % kComposeParts;
  } while (state->compose_busy && part_skipped_when_busy(part));
  switch (part) {
    case COMPOSE_PART_TO: focus_to(state, FOCUS_COMPOSE_TO); break;
    case COMPOSE_PART_SUBJECT: focus_to(state, FOCUS_COMPOSE_SUBJECT); break;
    case COMPOSE_PART_BODY: focus_to(state, FOCUS_COMPOSE_BODY); break;
    default: focus_to(state, FOCUS_NONE); break;
  }
  // Stored after the focus switch, so this value stands whatever the switch did. For parts without
  // a field the focus is FOCUS_NONE, and Enter relies on this value alone.
  state->compose_part = part;
}

void compose_part_activate(AppState* state) {
  switch (state->compose_part) {
    case COMPOSE_PART_BODY_FORMAT: synthetic_click(state, UI_EVENT_BODY_FORMAT, 0); break;
    case COMPOSE_PART_ATTACHMENTS: synthetic_click(state, UI_EVENT_PICK_FILES); break;
    case COMPOSE_PART_RETENTION: synthetic_click(state, UI_EVENT_COMPOSE_RETENTION); break;
    case COMPOSE_PART_SEND: synthetic_click(state, UI_EVENT_SEND); break;
    case COMPOSE_PART_SAVE_DRAFT: synthetic_click(state, UI_EVENT_DRAFT); break;
    case COMPOSE_PART_CLOSE: synthetic_click(state, UI_EVENT_MODAL_CLOSE); break;
    default: break;
  }
}

// Tab is taken here before the field handlers run, so the ring in compose_tab, not kTabSteps, sets
// the order while Compose is open. Enter inside a field is left for field_enter.
bool compose_key(AppState* state, const Key& key) {
  if (!state->compose_open) return false;
  if (key.code == UI_KEY_TAB) {
    compose_tab(state, key.shift);
    return true;
  }
  if (key.code == UI_KEY_ENTER && key.plain && !focused_field(state)) {
    compose_part_activate(state);
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Fields

// Copy and cut never take text out of the two password fields.
bool copy_refused(const AppState* state) {
  return state->focus == FOCUS_PASSWORD || state->focus == FOCUS_PASSWORD_CONFIRM;
}

// The selection into the copy buffer; 1 when at least one byte was copied
// (only then does the clipboard get it).
bool selection_copy(AppState* state, const TextField* field) {
  if (text_field_copy_selection(field, state->copy_buffer, sizeof state->copy_buffer) <= 0) return false;
  state->copy_buffer_request = 1;
  return true;
}

void field_ctrl_key(AppState* state, TextField* field, const Key& key) {
  switch (key.code) {
    case UI_KEY_HOME: text_field_home(field, key.shift); break;
    case UI_KEY_END: text_field_end(field, key.shift); break;
    case UI_KEY_ENTER:
      // Works from whichever field has the focus, the multi-line body included, where a plain
      // Enter only adds a line. A running send blocks a second one.
      if (state->compose_open && !state->compose_busy) synthetic_click(state, UI_EVENT_SEND);
      break;
    case UI_KEY_A: text_field_select_all(field); break;
    case UI_KEY_C:
      if (!copy_refused(state)) selection_copy(state, field);
      break;
    case UI_KEY_X: {
      // The order matters: the password check comes before the copy, and the text is deleted only
      // after a copy that yielded bytes, so a failed or empty cut loses nothing.
      if (copy_refused(state) || !selection_copy(state, field)) break;
      // The caret can lie on either side of the anchor; caret 2 with anchor 6 and the reverse both
      // delete 2 to 6.
      const int32_t from = field->caret < field->anchor ? field->caret : field->anchor;
      const int32_t to = field->caret < field->anchor ? field->anchor : field->caret;
      text_field_delete_range(field, from, to);
      // The title-bar field has to be applied after each edit made here, and it is recognised by
      // its address.
      if (field == &state->titlebar_field) titlebar_apply_field(state);
      break;
    }
    default: break;
  }
}


// Two flows share the password fields. security_mode 0 means the setup wizard; otherwise the
// security dialog is open. In both, Enter in the first field moves to the confirmation when one is
// wanted, and else submits.
void password_enter(AppState* state, int32_t focus) {
  if (state->security_mode == 0) {
    if (focus == FOCUS_PASSWORD && setup_password_offered(state))
      focus_to(state, FOCUS_PASSWORD_CONFIRM);
    else
      setup_step(state, SETUP_PASSWORD_GO);
    return;
  }
  if (focus == FOCUS_PASSWORD && security_needs_confirm(state) && state->security_mode == kSecurityModeEncrypt &&
      !security_coin_files_encrypted(state))
    focus_to(state, FOCUS_PASSWORD_CONFIRM);
  else
    security_submit(state);
}

void field_enter(AppState* state, TextField* field) {
  // The focus is read once because focus_to changes it. With state->focus in the tests below,
  // Enter in To would reach Subject and then go straight on to Body.
  const int32_t focus = state->focus;
  const bool contact_form = state->contact_form == kContactFormOpen;
  // Tested first, so in a multi-line field Enter is always text and never a submit.
  if (field->multi_line) {
    field_insert_text(state, field, "\n", 1);
  } else if (focus == FOCUS_SEARCH) {
    search_submit(state);
  } else if (state->compose_open &&
             (focus == FOCUS_COMPOSE_TO || focus == FOCUS_COMPOSE_SUBJECT || focus == FOCUS_COMPOSE_PAYMENT)) {
    if (focus == FOCUS_COMPOSE_TO) focus_to(state, FOCUS_COMPOSE_SUBJECT);
    if (focus == FOCUS_COMPOSE_SUBJECT) focus_to(state, FOCUS_COMPOSE_BODY);
  } else if (contact_form && focus == FOCUS_CONTACT_FIRST) {
    focus_to(state, FOCUS_CONTACT_LAST);
  } else if (contact_form && focus == FOCUS_CONTACT_ADDRESS) {
    focus_to(state, FOCUS_CONTACT_NOTE);
  } else if (contact_form && focus == FOCUS_CONTACT_LAST) {
    // With a prefilled contact the address is fixed, so Enter skips it, as Tab does in tab_target.
    focus_to(state, state->contact_prefilled ? FOCUS_CONTACT_NOTE : FOCUS_CONTACT_ADDRESS);
  } else if (contact_form && focus == FOCUS_CONTACT_NOTE) {
    contact_save_request(state);
  } else if (focus >= FOCUS_WALLET_AMOUNT && focus <= FOCUS_WALLET_MEMO) {
    // The range test above relies on the wallet focus codes being consecutive; a new code placed
    // between them would submit here too. The profile range below works the same way.
    if (state->dest_pane == kDestWallet && !state->wallet_busy) wallet_action_submit(state);
  } else if (focus >= FOCUS_PROFILE_FIRST && focus <= FOCUS_PROFILE_FEE) {
    profile_save_all(state);
  } else if (focus == FOCUS_CONTACT_SEARCH) {
    if (state->dir_mode) synthetic_click(state, UI_EVENT_CONTACT_LOOKUP);
  } else if (focus == FOCUS_PASSWORD || focus == FOCUS_PASSWORD_CONFIRM) {
    password_enter(state, focus);
  } else if (focus == FOCUS_SETUP_KEY) {
    setup_step(state, SETUP_LOCKER);
  } else if (focus == FOCUS_LIST_ALLOW) {
    list_add(state, kListAllow);
  } else if (focus == FOCUS_LIST_BLOCK) {
    list_add(state, kListBlock);
  }
}

// Where Tab (forward) and Shift+Tab (back) go from a field; FOCUS_NONE for
// nowhere.
struct TabStep {
  int32_t from;
  int32_t forward;
  int32_t back;
};

// One row for each field whose neighbours never change. Contact last name, contact note and the
// first password field are missing on purpose: their targets depend on state, and tab_target
// settles them before it reads this table.
constexpr TabStep kTabSteps[] = {
    {FOCUS_SERVER_ADD_ADDRESS, FOCUS_SERVER_ADD_HOST, FOCUS_SERVER_ADD_PORT},
    {FOCUS_SERVER_ADD_HOST, FOCUS_SERVER_ADD_PORT, FOCUS_SERVER_ADD_ADDRESS},
    {FOCUS_SERVER_ADD_PORT, FOCUS_SERVER_ADD_ADDRESS, FOCUS_SERVER_ADD_HOST},
    // The hosting cycle runs between the port and the public address; the
    // two spare fields only lead into it.
    {FOCUS_SERVER_PORT, FOCUS_SERVER_PUBLIC_ADDRESS, FOCUS_SERVER_PUBLIC_ADDRESS},
    {FOCUS_SERVER_SPARE_A, FOCUS_SERVER_PUBLIC_ADDRESS, FOCUS_SERVER_PORT},
    {FOCUS_SERVER_PUBLIC_ADDRESS, FOCUS_SERVER_PORT, FOCUS_SERVER_PORT},
    {FOCUS_SERVER_SPARE_B, FOCUS_SERVER_PORT, FOCUS_SERVER_PUBLIC_ADDRESS},
    {FOCUS_PROFILE_FIRST, FOCUS_PROFILE_LAST, FOCUS_PROFILE_FEE},
    {FOCUS_PROFILE_LAST, FOCUS_PROFILE_DESCRIPTION, FOCUS_PROFILE_FIRST},
    {FOCUS_PROFILE_DESCRIPTION, FOCUS_PROFILE_FEE, FOCUS_PROFILE_LAST},
    {FOCUS_PROFILE_FEE, FOCUS_PROFILE_FIRST, FOCUS_PROFILE_DESCRIPTION},
    {FOCUS_CONTACT_FIRST, FOCUS_CONTACT_LAST, FOCUS_CONTACT_NOTE},
    {FOCUS_CONTACT_ADDRESS, FOCUS_CONTACT_NOTE, FOCUS_CONTACT_LAST},
    {FOCUS_COMPOSE_TO, FOCUS_COMPOSE_SUBJECT, FOCUS_COMPOSE_PAYMENT},
    {FOCUS_COMPOSE_BODY, FOCUS_COMPOSE_PAYMENT, FOCUS_COMPOSE_SUBJECT},
    {FOCUS_COMPOSE_SUBJECT, FOCUS_COMPOSE_BODY, FOCUS_COMPOSE_TO},
    {FOCUS_COMPOSE_PAYMENT, FOCUS_COMPOSE_TO, FOCUS_COMPOSE_BODY},
    {FOCUS_PASSWORD_CONFIRM, FOCUS_PASSWORD, FOCUS_PASSWORD},
};

int32_t tab_target(const AppState* state, int32_t focus, bool back) {
  // A contact filled from the directory has its address fixed: Tab passes it.
  const bool fixed_address = state->contact_prefilled != 0;
  if (focus == FOCUS_CONTACT_LAST && !back) return fixed_address ? FOCUS_CONTACT_NOTE : FOCUS_CONTACT_ADDRESS;
  if (focus == FOCUS_CONTACT_LAST && back) return FOCUS_CONTACT_FIRST;
  if (focus == FOCUS_CONTACT_NOTE && !back) return FOCUS_CONTACT_FIRST;
  if (focus == FOCUS_CONTACT_NOTE && back) return fixed_address ? FOCUS_CONTACT_LAST : FOCUS_CONTACT_ADDRESS;
  // With only two password fields both directions lead to the same place, so the direction is
  // ignored.
  if (focus == FOCUS_PASSWORD) return setup_password_offered(state) ? FOCUS_PASSWORD_CONFIRM : FOCUS_NONE;
  for (const TabStep& step : kTabSteps)
    if (step.from == focus) return back ? step.back : step.forward;
  return FOCUS_NONE;
}

// Gets the keys pressed without Ctrl. keyboard_key counts them as taken whatever happens here, so
// Up or Down in a field does not move the message selection.
void field_plain_key(AppState* state, TextField* field, const Key& key) {
  switch (key.code) {
    case UI_KEY_BACKSPACE:
    case UI_KEY_DELETE:
      if (key.code == UI_KEY_BACKSPACE)
        text_field_backspace(field);
      else
        text_field_delete_forward(field);
      if (field == &state->titlebar_field) titlebar_apply_field(state);
      break;
    case UI_KEY_LEFT: text_field_move(field, -1, key.shift); break;
    case UI_KEY_RIGHT: text_field_move(field, 1, key.shift); break;
    case UI_KEY_HOME: text_field_home(field, key.shift); break;
    case UI_KEY_END: text_field_end(field, key.shift); break;
    case UI_KEY_ENTER: field_enter(state, field); break;
    case UI_KEY_TAB: {
      // FOCUS_NONE here means there is no neighbour: the focus stays put rather than being
      // cleared.
      const int32_t target = tab_target(state, state->focus, key.shift);
      if (target != FOCUS_NONE) focus_to(state, target);
      break;
    }
    default: break;
  }
}

// ---------------------------------------------------------------------------
// Panes

bool sending_pane_key(AppState* state, const Key& key) {
  if (!state->sending_pane_shown || !key.plain) return false;
  // A send still running from Compose counts as one more row than the trackers. With two trackers
  // and no such send, Down stops at row 1, since 1 + 1 < 2 fails.
  const int32_t rows = state->tracker_count + (compose_is_sending(state) ? 1 : 0);
  switch (key.code) {
    case UI_KEY_DELETE:
      send_stop_ask(state, state->sending_pane_row);
      return true;
    case UI_KEY_UP:
      if (state->sending_pane_row > 0) state->sending_pane_row--;
      return true;
    case UI_KEY_DOWN:
      if (state->sending_pane_row + 1 < rows) state->sending_pane_row++;
      return true;
    case UI_KEY_ENTER:
      // Enter does nothing but is taken, so it cannot go on to the message list and open a draft.
      return true;
    default:
      return false;
  }
}

// Enter on the selected Drafts row opens it in Compose, as a click does (the
// frame loop loads it once it is fetched).
void draft_open_key(AppState* state) {
  const FolderBlock& drafts = state->folders[GUI_FOLDER_DRAFTS];
  // The row is checked against both the folder's count and the page size before it indexes the two
  // arrays below.
  if (state->current_folder != GUI_FOLDER_DRAFTS || state->search_mode || state->extra_row_selected != 0 ||
      state->selected_row < 0 || state->selected_row >= drafts.row_count || state->selected_row >= APP_PAGE_ROWS)
    return;
  // Only a flag is set here. A fetch is requested just when the fetched entry at this row belongs
  // to another message, which its id shows.
  state->open_in_compose = 1;
  if (drafts.fetched[state->selected_row].id != drafts.rows[state->selected_row].id) selection_fetch_request(state);
}

void message_list_key(AppState* state, const Key& key) {
  if (state->setup_shown) return;
  if (state->compose_open || state->contact_form != 0 || state->receipt_open || state->dest_pane != kDestMail) return;
  switch (key.code) {
    case UI_KEY_ENTER:
      if (key.plain) draft_open_key(state);
      break;
    case UI_KEY_UP: reading_action(state, READING_PREVIOUS); break;
    case UI_KEY_DOWN: reading_action(state, READING_NEXT); break;
    case UI_KEY_DELETE: {
      // Only the Trash page deletes for good; search results and other
      // folders move to Trash.
      const bool trash_page = state->current_folder == GUI_FOLDER_TRASH && !state->search_mode;
      reading_action(state, trash_page ? READING_DELETE : READING_TRASH);
      break;
    }
    default: break;
  }
}

// Ctrl+n, Ctrl+f and Ctrl+r; 1 when taken.
bool ctrl_shortcut(AppState* state, const Key& key) {
  // Returning false hands the key on, so a shortcut refused because a form is open can still reach
  // the focused field.
  const bool form_free = !state->compose_open && state->contact_form == 0 && !state->receipt_open;
  switch (key.code) {
    case UI_KEY_N:
      if (!form_free) return false;
      synthetic_click(state, UI_EVENT_COMPOSE);
      return true;
    case UI_KEY_F:
      if (!form_free) return false;
      if (state->dest_pane == kDestContacts) {
        focus_to(state, FOCUS_CONTACT_SEARCH);
      } else {
        // The search field belongs to the mail pane, so the pane switch goes first and the focus
        // follows.
        dest_event_post(state, kDestMail);
        focus_to(state, FOCUS_SEARCH);
      }
      return true;
    case UI_KEY_R:
      if (state->compose_open || state->dest_pane != kDestMail) return false;
      if (state->sending_pane_shown)
        synthetic_click(state, UI_EVENT_SEND_RETRY, state->sending_pane_row);
      else
        reading_action(state, READING_REPLY);
      return true;
    default:
      return false;
  }
}

}  // namespace

void keyboard_set_theme_view(KeyboardThemeViewFn fn) { theme_view_hook = fn; }

void keyboard_key(AppState* state, int32_t code, int32_t modifiers) {
  gui_thread_check();
  if (!state) return;
  Key key{code, (modifiers & UI_KEY_MOD_CTRL) != 0, (modifiers & UI_KEY_MOD_SHIFT) != 0, modifiers == 0};
  // Evaluation stops at the first handler that returns true, so the order of the calls is the
  // priority.
  if (theme_key(state, key) || stop_dialog_key(state, key) || document_key(state, key)) return;
  if (key.code == UI_KEY_ESCAPE) {
    // Escape ends here even when nothing was closed, so the handlers below need no case for it.
    escape_key(state);
    return;
  }
  if (bulk_confirmation_key(state, key) || body_format_menu_key(state, key) || compose_key(state, key)) return;
  TextField* field = focused_field(state);
  if (key.ctrl) {
    // During setup the shortcuts are off, and Ctrl keys only edit the focused field.
    if (state->setup_shown) {
      if (field) field_ctrl_key(state, field, key);
      return;
    }
    // Shortcuts go before the field so that they work while typing. Their letters (n, f, r) do not
    // overlap with those of field_ctrl_key (a, c, x).
    if (ctrl_shortcut(state, key)) return;
    if (field) {
      field_ctrl_key(state, field, key);
      return;
    }
  } else if (field) {
    field_plain_key(state, field, key);
    return;
  }
  if (!field && sending_pane_key(state, key)) return;
  message_list_key(state, key);
}

int32_t keyboard_event_handle(AppState* state, const UiEvent* event) {
  gui_thread_check();
  if (!state || !event) return 0;
  const UiEventClick& click = event->args.click;
  switch (event->kind) {
    case UI_EVENT_KEY:
      keyboard_key(state, click.first, click.second);
      return 1;
    case UI_EVENT_FIELD: {
      TextField* field = text_field_by_code(state, click.first);
      // An unknown field code still returns 1: the return value says the kind belongs here, not
      // that something changed.
      if (!field) return 1;
      if (state->focus != click.first) focus_to(state, click.first);
      text_field_set_caret(field, click.second, click.third);
      // Word selection must follow the caret call, because it works from the position just set.
      if (click.fourth) text_field_select_word(field);
      return 1;
    }
    case UI_EVENT_DOC_SELECTION:
      // While the pointer extends, the selection keeps its start.
      if (click.third == 0) state->doc_selection_start = click.first;
      state->doc_selection_end = click.second;
      // A dragged range replaces an earlier select-all.
      state->doc_select_all = 0;
      focus_to(state, FOCUS_DOCUMENT_VIEW);
      return 1;
    default:
      return 0;
  }
}
