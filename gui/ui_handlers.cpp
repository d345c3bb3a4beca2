/*
 * Applies UI events to the application state through two entry points, ui_event_handle_app and
 * ui_event_handle_compose, each with its own switch over the event kind; a finished file dialog
 * has a case in both. The kind decides which member of the event's union is read. Handlers mostly
 * set fields and request flags in AppState or call helpers of the panes. Where the list changes,
 * the snapshot and the selection are dropped before another page is asked for. Countdowns kept in
 * the state run down through the tick event.
 */
#include "gui/ui_handlers.h"

#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/compose.h"
#include "gui/contacts_pane.h"
#include "gui/job_routing.h"
#include "gui/keyboard.h"
#include "gui/lookup_tables.h"
#include "gui/mail_list.h"
#include "gui/menu_actions.h"
#include "gui/message_actions.h"
#include "gui/profile_pane.h"
#include "gui/search_notices.h"
#include "gui/security_lists.h"
#include "gui/send_tracking.h"
#include "gui/server_panel.h"
#include "gui/setup_wizard.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "gui/updates_help.h"
#include "gui/wallet_pane.h"
#include "render/gui_thread.h"
#include "render/theme_registry.h"

#ifdef OMBRIX_FAILPOINTS
namespace {
UiHandlerStandIn stand_in_handler = nullptr;
}
void ui_handlers_set_stand_in(UiHandlerStandIn stand_in) { stand_in_handler = stand_in; }
#endif

namespace {

constexpr int32_t kDestMail = 0;
constexpr int32_t kDestContacts = 1;
constexpr int32_t kDestWallet = 2;
constexpr int32_t kDestTransactions = 3;
constexpr int32_t kDestProfile = 4;
constexpr int32_t kDestSettings = 6;
constexpr int32_t kDestServerPanel = 7;
constexpr int32_t kSendingPane = 6;  // FOLDER index of the sending pane
constexpr int32_t kServerPanelStatus = 7;
constexpr int32_t kSettingsSound = 1;
constexpr int32_t kSettingsUpdates = 2;
constexpr int32_t kSettingsServerPanel = 5;
constexpr int32_t kSettingsServers = 6;
constexpr int32_t kSettingsThemes = 7;
constexpr int32_t kLockNow = 6;
constexpr int32_t kNoticePollLiveMs = 60000;
constexpr int32_t kNoticePollMs = 5000;
constexpr int32_t kToastRefreshMs = 1500;
constexpr int32_t kHealthCountdownMs = 900000;

// Must stay in ascending order, because zoom_step keeps the last level that is not above the zoom.
// kZoomCount has to match the number of entries, and the top level is repeated as the limit 3.0 in
// zoom_step.
constexpr float kZoomLevels[] = {0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 3.0f};
constexpr int32_t kZoomCount = 7;

// Used for both the notices poll and the inbox sync: a minute while the live connection is up,
// five seconds while it is down.
int32_t notice_poll_interval(const AppState* state) {
  return state->live_connected ? kNoticePollLiveMs : kNoticePollMs;
}

// ---------------------------------------------------------------------------
// Handler A

void folder_click(AppState* state, int32_t index) {
  if (index == kSendingPane) {
    state->dest_pane = kDestMail;
    ui_dest_switch(state, FOCUS_NONE);
    // The conditional binds last, so the pane is shown if either compose is busy or at least one
    // send is tracked.
    state->sending_pane_shown = state->compose_busy || state->tracker_count > 0 ? 1 : 0;
    state->compose_open = 0;
    return;
  }
  state->sending_pane_shown = 0;
  state->server_delete_armed_key = 0;
  mail_list_snapshot_clear(state);
  if (state->search_mode || state->search_text[0] != '\0') text_field_clear(&state->search_field);
  search_exit(state);
  // An index outside the folder range falls back to folder 0, which keeps the array accesses below
  // in bounds.
  state->current_folder = index >= 0 && index < APP_FOLDERS ? index : 0;
  state->dest_pane = kDestMail;
  state->selected_row = 0;
  state->extra_row_selected = 0;
  state->compose_open = 0;
  ui_dest_switch(state, FOCUS_NONE);
  // 0 means that no page is remembered for this folder, and page 1 is then requested. A remembered
  // page is taken up again without a list request from here.
  const int32_t remembered = state->folder_pages[state->current_folder];
  state->current_page = remembered > 0 ? remembered : 1;
  if (remembered <= 0) list_page_request(state, state->current_folder, 1);
  // Rounds up, so a partly filled last page counts. If a page held 20 rows, 41 messages would give
  // (41 + 19) / 20 = 3. An empty folder gives 0, which the next line raises to one page.
  const int32_t pages = (state->folders[state->current_folder].total + APP_PAGE_ROWS - 1) / APP_PAGE_ROWS;
  state->page_count = pages > 1 ? pages : 1;
  selection_fetch_request(state);
  state->reading_scroll = 0;
}

// The list may have changed since the row was drawn, so position and key are first resolved to a
// current position; a negative one ends the click. After that the row is a search hit, an extra
// row or a row of the loaded page. An extra row is merely selected, while the other two also lead
// to a message load or fetch request and are marked as opened.
void row_click(AppState* state, const UiEventRowClick& row) {
  state->server_delete_armed_key = 0;
  if (state->current_folder == GUI_FOLDER_DRAFTS) state->open_in_compose = 1;
  const int32_t position = mail_list_resolve_click(state, row.position, row.key);
  if (position < 0) return;
  ui_dest_switch(state, FOCUS_NONE);
  state->reading_scroll = 0;
  if (state->search_mode) {
    if (state->search_hit_count <= 0) return;
    // A position past the end selects the last hit: with 5 hits, position 7 becomes 4. The check
    // above rules out zero hits, which would give -1.
    state->search_hit_selected = position < state->search_hit_count ? position : state->search_hit_count - 1;
    state->message_load_pending = 1;
    state->message_load_key = state->search_hits[state->search_hit_selected].id;
    mail_row_mark_opened_read(state);
    return;
  }
  int32_t extra = -1;
  int32_t page_row = -1;
  if (!mail_list_row_at(state, position, &extra, &page_row)) return;
  if (extra >= 0) {
    // Stored one higher than the index, because 0 stands for no extra row selected. The first
    // extra row is therefore 1.
    state->extra_row_selected = extra + 1;
    return;
  }
  const int32_t rows = state->folders[state->current_folder].row_count;
  if (rows <= 0) return;
  state->extra_row_selected = 0;
  state->selected_row = page_row < rows ? page_row : rows - 1;
  selection_fetch_request(state);
  mail_row_mark_opened_read(state);
}

// An unavailable destination changes nothing. Otherwise the pane is switched at once and its data
// is requested afterwards, so the pane can be on screen before its data has arrived.
void dest_click(AppState* state, int32_t dest) {
  if (!destination_available(dest)) return;
  if (dest == kDestServerPanel) server_panel_apply(&state->server_panel, kServerPanelStatus, 0);
  state->dest_pane = dest;
  ui_dest_switch(state, FOCUS_NONE);
  switch (dest) {
    case kDestContacts:
      contacts_reload_request(state);
      break;
    case kDestTransactions:
      transactions_reload_request(state);
      break;
    case kDestWallet:
      wallet_reload_request(state);
      break;
    case kDestProfile:
      own_directory_record_request(state);
      lists_reload_request(state);
      break;
    case kDestSettings:
      // Asked for until a status has been received; later visits to the settings do not repeat the
      // request.
      if (!state->setup_status_received) state->setup_status_request = 1;
      break;
    default:
      break;
  }
}

// Forgets the remembered page of every folder, not just the current one. The list mode is shared
// by the folders, so page numbers from the former mode no longer fit. A folder opened later finds
// 0 and asks for its page 1.
void reset_to_page_one(AppState* state) {
  mail_list_snapshot_clear(state);
  state->selected_row = 0;
  state->extra_row_selected = 0;
  state->reading_scroll = 0;
  for (int32_t& page : state->folder_pages) page = 0;
  list_page_request(state, state->current_folder, 1);
}

// A click on the active filter switches it off: with mode 2 active, another 2 gives mode 0.
// Clicking 0 while 0 is active does nothing, which spares a reload.
void filter_click(AppState* state, int32_t mode) {
  if (mode < 0 || mode > 3) return;
  if (mode == state->list_mode) {
    if (mode == 0) return;
    mode = 0;
  }
  state->list_mode = mode;
  reset_to_page_one(state);
}

void page_click(AppState* state, int32_t step) {
  // The hits are one page; the folder's pages wait behind them.
  if (state->search_mode) return;
  const int32_t page = state->current_page + step;
  if (page < 1 || page > state->page_count || page == state->current_page) return;
  mail_list_snapshot_clear(state);
  state->selected_row = 0;
  // The page being left is what gets remembered. The new number goes only into the request, and
  // this function does not write current_page itself.
  state->folder_pages[state->current_folder] = state->current_page;
  list_page_request(state, state->current_folder, page);
}

// Only the sign of the step counts, not its size, and 0 restores 1.0. From 1.1 the level found is
// 1.0, so a step up gives 1.25 and a step down 0.75. At 3.0 a step up stays at 3.0.
void zoom_step(AppState* state, int32_t step) {
  if (step == 0) {
    state->doc_zoom = 1.0f;
    return;
  }
  float zoom = state->doc_zoom;
  // A zoom of zero or outside the range counts as 1.0, so the first step from a zero-filled state
  // gives 1.25 or 0.75.
  if (zoom <= 0.0f || zoom > 3.0f) zoom = 1.0f;
  // The level at or just below the zoom: between two levels, +1 goes to the
  // upper one and -1 to the one below the lower.
  int32_t at = 0;
  // The 0.001 lets a zoom that rounding left just under a level still count as that level.
  for (int32_t i = 0; i < kZoomCount; i++)
    if (kZoomLevels[i] <= zoom + 0.001f) at = i;
  int32_t next = at + (step > 0 ? 1 : -1);
  if (next < 0) next = 0;
  if (next >= kZoomCount) next = kZoomCount - 1;
  state->doc_zoom = kZoomLevels[next];
}

// Dragging by a positive delta scrolls back towards the top. With content 1000 high and a viewport
// of 400 the limit is 600, so offset 590 with delta -30 stops at 600 instead of 620. Until the
// content has a measured height, only the lower bound of 0 applies.
void scroll_drag(AppState* state, float delta) {
  float offset = state->reading_scroll - delta;
  if (offset < 0) offset = 0;
  if (state->reading_content_height > 0) {
    float limit = state->reading_content_height - state->reading_viewport_height;
    // Content shorter than the viewport gives a negative limit, and raising it to 0 keeps such
    // content at the top.
    if (limit < 0) limit = 0;
    if (offset > limit) offset = limit;
  }
  state->reading_scroll = offset;
}

// Mode 2 switches to the directory search and leaves contacts_choice alone. Coming back to the
// same choice therefore needs no reload, while a different choice drops the selection and requests
// its list.
void contact_mode_click(AppState* state, int32_t mode) {
  if (mode == 2) {
    state->dir_mode = 1;
    state->dir_status[0] = '\0';
    ui_dest_switch(state, FOCUS_CONTACT_SEARCH);
    return;
  }
  if (mode != 0 && mode != 1) return;
  state->dir_mode = 0;
  if (mode == state->contacts_choice) return;
  state->contacts_choice = mode;
  state->contacts_loaded = 0;
  state->contact_selected = -1;
  contacts_reload_request(state);
}

// contact_form is 1 while the fields are being filled in, 2 while a deletion waits for its answer
// and 0 when closed. The submit event acts in state 1 only and the confirm event in state 2 only.
// While a contact job is busy the form is not opened.
void contact_add_click(AppState* state) {
  if (state->contact_busy) return;
  recipient_prompt_end(state);
  state->contact_form = 1;
  state->contact_prefilled = 0;
  contact_form_fields_set(state, "");
  state->pane_notices[NOTICE_CONTACTS][0] = '\0';
  ui_dest_switch(state, FOCUS_CONTACT_FIRST);
}

void contact_confirm_click(AppState* state, int32_t confirm) {
  if (state->contact_form != 2) return;
  if (confirm == 1 && !state->contact_busy) {
    // The deletion is identified by the serial number alone, and the other fields of the record
    // stay zero.
    ContactRecord record{};
    record.serial_number = state->contact_delete_serial;
    contact_job_request(state, 9, &record);
  }
  // The question closes whatever the answer, including a confirmation that arrives while another
  // contact job is busy and so starts nothing.
  state->contact_form = 0;
}

// One argument carries three meanings. From 0 up it is a theme index, -1 opens the themes section
// of the settings, and lower values are commands: -2 becomes 1 and -3 becomes 2.
void theme_click(AppState* state, int32_t argument) {
  if (argument < -1) {
    state->theme_command = -1 - argument;
    return;
  }
  if (argument == -1) {
    settings_open_section(state, kSettingsThemes);
    return;
  }
  if (argument >= theme_count()) return;
  const char* id = theme_id_at(argument);
  // The theme already in use is not applied a second time.
  if (!id || std::strncmp(id, state->theme_name, sizeof state->theme_name) == 0) return;
  str_copy_bounded(state->theme_name, sizeof state->theme_name, id);
  str_copy_bounded(state->theme_apply_name, sizeof state->theme_apply_name, id);
  state->theme_apply_request = 1;
}

// A negative choice opens or closes the list, 0 takes "Default", and 1 and up count the other
// wallet names found in the transactions. A choice beyond the last name closes the list and keeps
// the former name.
void tx_wallet_click(AppState* state, int32_t choice) {
  if (choice < 0) {
    state->tx_wallet_list_open = !state->tx_wallet_list_open;
    return;
  }
  state->tx_wallet_list_open = 0;
  if (choice == 0) {
    str_copy_bounded(state->tx_wallet_name, sizeof state->tx_wallet_name, "Default");
    return;
  }
  // The n-th distinct name other than "Default", in row order.
  int32_t seen = 0;
  for (int32_t i = 0; i < state->transaction_count && i < APP_TRANSACTION_ROWS; i++) {
    const char* name = state->transactions[i].wallet_name;
    if (std::strcmp(name, "Default") == 0) continue;
    bool earlier = false;
    for (int32_t j = 0; j < i && !earlier; j++) earlier = std::strcmp(state->transactions[j].wallet_name, name) == 0;
    // The counter sits behind ||, so a repeated name does not raise it. For rows named A, B, A, C
    // the choice 3 gives C: A is 1, B is 2, the second A is skipped and C is 3.
    if (earlier || ++seen != choice) continue;
    str_copy_bounded(state->tx_wallet_name, sizeof state->tx_wallet_name, name);
    return;
  }
}

// The options are folded into one code that goes into list_mode, the same field filter_click
// writes. Either control therefore replaces what the other had set there. Changed options give a
// different list, hence the return to page 1.
void query_apply(AppState* state) {
  state->query_menu = 0;
  state->list_mode = list_order_code(&state->list_options);
  state->list_order_code = state->list_mode;
  reset_to_page_one(state);
}

// query_menu is 0 when nothing is open, 1 or 2 for a general menu, and 16 + index for the menu of
// one chip, so chip 2 gives 18. The first click argument is the command, and the second is a chip
// index or, for command 7, a sort index.
void query_menu(AppState* state, const UiEventClick& click) {
  const int32_t index = click.second;
  const bool chip = index >= 0 && index < 5;
  ListOptions& options = state->list_options;
  // The order here defines the chip indexes carried by the events, so reordering it would change
  // which option a click sets.
  uint8_t* const chip_of[5] = {&options.read, &options.starred, &options.has_attachments, &options.from_contact,
                               &options.has_fee};
  // Gives the reference below something to bind to when the index names no chip. The cases that
  // use `value` test `chip` first, so this byte is never taken for an option.
  uint8_t unused = 0;
  uint8_t& value = chip ? *chip_of[index] : unused;
  switch (click.first) {
    case 1:
      state->query_menu = state->query_menu == 0 ? 2 : 0;
      return;
    case 2:
      if (chip) state->query_menu = state->query_menu == 16 + index ? 0 : 16 + index;
      return;
    case 3:
      state->query_menu = 0;
      return;
    case 4:
      if (!chip || value == 1) return;
      value = 1;
      query_apply(state);
      return;
    case 5:
      // Picking the value that is already set, or one outside 0..2, closes the menu without
      // reloading the list.
      if (chip && click.third >= 0 && click.third < 3 && click.third != value) {
        value = static_cast<uint8_t>(click.third);
        query_apply(state);
      } else {
        state->query_menu = 0;
      }
      return;
    case 6:
      if (chip && value != 0) {
        value = 0;
        query_apply(state);
      } else {
        state->query_menu = 0;
      }
      return;
    case 7:
      if (index < 0 || index > 3) return;
      if (index != options.sort) {
        options.sort = index;
        // A new sort key brings its own starting direction, so the direction chosen for the former
        // key is not carried over.
        options.direction = list_sort_is_text(index);
        query_apply(state);
      } else {
        state->query_menu = 0;
      }
      return;
    case 8:
      options.direction = options.direction == 1 ? 0 : 1;
      query_apply(state);
      return;
    case 9:
      options.unread_first = !options.unread_first;
      query_apply(state);
      return;
    case 10:
      // Text in the search box counts as something to clear even if the list options are at their
      // defaults.
      if (!list_options_is_default(&state->list_options) || state->search_text[0] != '\0') {
        list_options_clear_filters(&state->list_options);
        search_clear(state);  // the box and the search it ran
        query_apply(state);
      } else {
        state->query_menu = 0;
      }
      return;
    default:
      // Closes whichever menu is open, and opens menu 1 if there is none.
      state->query_menu = state->query_menu == 0 ? 1 : 0;
      return;
  }
}

// ---------------------------------------------------------------------------
// Handler B

void refresh_click(AppState* state) {
  state->list_refresh_pending = 1;
  state->refresh_clicked = 1;
  // No second sync is asked for while one is queued, or while setup does not allow mail yet.
  if (state->mail_polling && !state->inbox_sync_queued && setup_allows_mail(state)) state->inbox_sync_request = 1;
  switch (state->dest_pane) {
    // In the list panes, loaded flags and old status texts are reset before the reload is
    // requested, so results of the last load do not pass for the new one.
    case kDestContacts:
      state->contacts_loaded = 0;
      state->pane_notices[NOTICE_CONTACTS][0] = '\0';
      contacts_reload_request(state);
      break;
    case kDestWallet:
      state->wallets_loaded = 0;
      state->wallet_status[0] = '\0';
      wallet_reload_request(state);
      break;
    case kDestTransactions:
      state->transactions_loaded = 0;
      state->transactions_status[0] = '\0';
      transactions_reload_request(state);
      break;
    case kDestProfile:
      state->profile_loaded = 0;
      state->profile_confirmed = 0;
      state->profile_requested = 0;
      state->profile_status[0] = '\0';
      state->pane_notices[NOTICE_PROFILE][0] = '\0';
      own_directory_record_request(state);
      lists_reload_request(state);
      break;
    case kDestSettings:
      state->health_request = 1;
      break;
    default:
      break;
  }
  toast_show(state, "Refreshing...", kToastRefreshMs);
}

// Shared by typed characters and pastes. Without a focused field the text is dropped. An insert
// into the title bar field is applied right away, not on a later confirmation.
void insert_text(AppState* state, const char* text, int32_t length) {
  if (length <= 0) return;
  TextField* field = text_field_focused(state);
  if (!field) return;
  field_insert_text(state, field, text, length);
  if (field == &state->titlebar_field) titlebar_apply_field(state);
}

// Closes one layer per call, the first open one in the order of this chain. With a receipt open
// over compose, the first call closes the receipt and the second closes compose. The place of a
// new overlay in the chain decides when it gives way.
void overlay_close(AppState* state) {
  if (state->tx_wallet_list_open) {
    state->tx_wallet_list_open = 0;
  } else if (state->profile_symbols_open) {
    state->profile_symbols_open = 0;
  } else if (state->lists_open) {
    state->lists_open = 0;
  } else if (state->send_logs_confirm) {
    state->send_logs_confirm = 0;
  } else if (state->security_mode != 0) {
    security_action(state, 0);
  } else if (state->bulk_menu != 0 || state->bulk_confirm != 0) {
    confirm_close(state);
  } else if (state->receipt_open) {
    state->receipt_open = 0;
  } else if (state->contact_form != 0) {
    // A form that is open during a recipient prompt is left by skipping the prompt, not by
    // resetting the form fields here.
    if (state->recipient_prompt_active) {
      recipient_prompt_skip(state);
    } else {
      state->contact_form = 0;
      state->contact_delete_serial = 0;
      state->recipient_existing_serial = 0;
      ui_dest_switch(state, FOCUS_NONE);
    }
  } else if (state->recipient_prompt_active) {
    recipient_prompt_skip(state);
  } else if (state->compose_open) {
    compose_close(state);
  }
}

// The avatar draws the own directory record's symbols: that record is asked
// for once the identity is known, not only when the profile is opened.
void own_record_after_start(AppState* state) {
  if (state->identity_address[0] == '\0' || state->setup_shown || coin_files_locked(state)) return;
  // This runs on every tick, so a record that is loaded, being looked up or already requested has
  // to stop it. Otherwise each frame would ask again.
  if (state->profile_loaded || state->profile_lookup_busy || state->profile_lookup_request) return;
  own_directory_record_request(state);
}

// `elapsed` is in milliseconds. The timers run in a fixed order, and those after the mail_polling
// check stand still while polling is off.
void tick(AppState* state, int32_t elapsed) {
  // The frame loop gives at least 16 ms; a tick of no time advances nothing.
  if (elapsed < 0) elapsed = 0;
  own_record_after_start(state);
  if (state->lock_idle_minutes > 0 && !coin_files_locked(state) &&
      !state->setup_action_busy) {
    state->idle_ms += elapsed;
    // The limit is given in minutes: 5 become 5 * 60000 = 300000 ms. Idle time is not counted
    // while the coin files are locked or a setup action is running.
    if (state->idle_ms >= state->lock_idle_minutes * 60000) security_action(state, kLockNow);
  }
  send_tracker_tick(state, elapsed);
  setup_check_grace_tick(state, elapsed);
  if (state->dest_pane == kDestSettings && state->settings_section == kSettingsServers)
    server_panel_tick(&state->server_panel, elapsed);
  // The countdown pauses while a request is in work, so a slow answer does not make refreshes pile
  // up.
  if (state->dest_pane == kDestServerPanel && !state->server_panel.request_busy) {
    state->server_panel.refresh_countdown -= elapsed;
    if (state->server_panel.refresh_countdown <= 0) server_panel_refresh(&state->server_panel);
  }
  state->toast_ms = state->toast_ms > elapsed ? state->toast_ms - elapsed : 0;
  // 0 means that no search is waiting. Once the countdown has run out, this check no longer holds,
  // so one wait leads to one search.
  if (state->search_debounce_ms > 0) {
    state->search_debounce_ms -= elapsed;
    if (state->search_debounce_ms <= 0) search_submit(state);
  }
  if (state->mail_polling && state->health_countdown_ms > 0) {
    state->health_countdown_ms -= elapsed;
    if (state->health_countdown_ms <= 0) {
      state->health_request = 1;
      // Starts the next wait of 15 minutes. A countdown that is 0 from the start never gets here
      // and stays off.
      state->health_countdown_ms = kHealthCountdownMs;
    }
  }
  if (state->update_countdown_ms >= 1) {
    if (state->update_countdown_ms - elapsed <= 0) {
      // Set to -1 ahead of the call, which ends this one-shot countdown and would not overwrite a
      // new one started by update_action.
      state->update_countdown_ms = -1;
      update_action(state, 0);
    } else {
      state->update_countdown_ms -= elapsed;
    }
  }
  if (!state->mail_polling) return;
  state->notices_poll_ms -= elapsed;
  if (state->notices_poll_ms <= 0) {
    state->notices_request = 1;
    state->notices_poll_ms = notice_poll_interval(state);
  }
  // While setup does not allow mail this countdown stands still. A sync that is still queued when
  // the interval ends costs one more: at 5 seconds an interval, its mark is cleared at the first
  // end and a new sync is requested at the next.
  if (setup_allows_mail(state)) {
    state->inbox_sync_ms -= elapsed;
    if (state->inbox_sync_ms <= 0) {
      // A sync still marked in flight after a whole interval is taken as lost.
      if (state->inbox_sync_queued)
        state->inbox_sync_queued = 0;
      else
        state->inbox_sync_request = 1;
      state->inbox_sync_ms = notice_poll_interval(state);
    }
  }
}

void live_mail(AppState* state, const UiEventLiveMail& live) {
  state->live_connected = live.connected ? 1 : 0;
  // Shortens a wait that is too long for the current connection state. If the connection drops
  // with 42000 ms to go, the wait falls to 5000. A shorter wait is left alone when the connection
  // comes up.
  if (state->mail_polling && state->notices_poll_ms > notice_poll_interval(state))
    state->notices_poll_ms = notice_poll_interval(state);
  if (live.new_mail) {
    // The 40 bytes of the event may be full with no terminator, so the copy is one byte longer and
    // ends in a zero of its own.
    char guid[sizeof live.guid + 1];
    std::memcpy(guid, live.guid, sizeof live.guid);
    guid[sizeof live.guid] = '\0';
    new_mail_notify(state, guid);
  }
  // Takes effect at the next tick, which finds the countdown at or below zero and requests the
  // notices.
  if (live.mail_changed && state->mail_polling) state->notices_poll_ms = 0;
}

void sound_choice(AppState* state, int32_t choice) {
  if (choice < 0) {
    settings_open_section(state, kSettingsSound);
    return;
  }
  if (choice >= sound_choice_count()) return;
  str_copy_bounded(state->sound_file, sizeof state->sound_file, sound_choice_file(choice));
  state->sound_save_request = 1;
  // Plays the new sound as a preview, except for choice 0 or at volume 0.
  if (choice != 0 && state->sound_volume > 0) state->sound_play_request = 1;
}

// The result is held within 0..100, so 95 with a step of 10 gives 100. The sound is then played at
// the new volume if it can be heard.
void sound_volume(AppState* state, int32_t step) {
  int32_t volume = state->sound_volume + step;
  state->sound_volume = volume < 0 ? 0 : volume > 100 ? 100 : volume;
  state->sound_save_request = 1;
  if (sound_audible(state)) state->sound_play_request = 1;
}

// An item takes precedence over a menu index. The menus are closed before the action runs, so an
// action that opens one is not undone here. With item 0, an index outside the menu bar closes the
// open menu.
void menu_click(AppState* state, int32_t menu, int32_t item) {
  if (item != 0) {
    state->menu_open = -1;
    state->bulk_menu = 0;
    menu_action(state, item);
    return;
  }
  state->menu_open = menu >= 0 && menu < menu_bar_count() ? menu : -1;
}

void settings_section_click(AppState* state, int32_t argument) {
  // Refuses section numbers from 8 to 255, because sections fit in the low three bits. The flag
  // 0x100 selects the way of opening: 0x105 goes through settings_open_section with 5, while a
  // plain 5 sets the section directly.
  if (argument & 0xF8) return;
  if (argument & 0x100) {
    settings_open_section(state, argument & 0xFF);
    return;
  }
  state->settings_section = argument;
  // The servers section shows the registry list; the control panel its status.
  if (argument == kSettingsServers) server_panel_apply(&state->server_panel, SERVER_REQUEST_LIST, 0);
  if (argument == kSettingsServerPanel) server_panel_refresh(&state->server_panel);
}

// Row buttons act only while their row is still listed.
void row_button(AppState* state, int32_t kind, const UiEventRowClick& row) {
  const int32_t position = mail_list_resolve_click(state, row.position, row.key);
  if (position < 0) return;
  switch (kind) {
    case UI_EVENT_ROW_STAR:
      mail_row_star_toggle(state, position);
      break;
    case UI_EVENT_ROW_PICK:
      mail_row_pick_toggle(state, position);
      break;
    case UI_EVENT_ROW_READ:
      mail_row_read_toggle(state, position);
      break;
    case UI_EVENT_ROW_TRASH:
      mail_row_trash(state, position);
      break;
    // The caller passes five row kinds, so what arrives here is UI_EVENT_ROW_DOWNLOAD.
    default:
      mail_row_download(state, position);
      break;
  }
}

}  // namespace

void ui_overlay_close(AppState* state) {
  if (state) overlay_close(state);
}

// Silence has two forms, volume 0 and the file name "none". The state must not be null.
bool sound_audible(const AppState* state) {
  return state->sound_volume > 0 && std::strcmp(state->sound_file, "none") != 0;
}

// Kinds without a case here are left untouched.
void ui_event_handle_app(AppState* state, const UiEvent* event) {
  gui_thread_check();
  if (!state || !event) return;
#ifdef OMBRIX_FAILPOINTS
  if (stand_in_handler) stand_in_handler(state, event);
#endif
  // A view into the union that is meaningful only for kinds filled in as clicks. The other cases
  // read their own member instead.
  const UiEventClick& click = event->args.click;
  switch (event->kind) {
    case UI_EVENT_QUIT:
      app_quit_request(state);
      break;
    case UI_EVENT_LIST_SCROLL_DRAG:
      scroll_drag(state, event->args.scroll_delta[1]);
      break;
    case UI_EVENT_WINDOW_RESIZED:
      state->window_width = click.first;
      state->window_height = click.second;
      break;
    case UI_EVENT_FOLDER:
      folder_click(state, click.first);
      break;
    case UI_EVENT_ROW:
      row_click(state, event->args.row);
      break;
    case UI_EVENT_DEST:
      dest_click(state, click.first);
      break;
    case UI_EVENT_FILTER:
      filter_click(state, click.first);
      break;
    case UI_EVENT_JOB_DONE:
      job_done_route(state, event);
      break;
    case UI_EVENT_PAGE:
      page_click(state, click.first);
      break;
    case UI_EVENT_DOC_ZOOM:
      zoom_step(state, click.first);
      break;
    case UI_EVENT_LIST_MEASURED:
      state->reading_content_height = event->args.measured.content_height;
      state->reading_viewport_height = event->args.measured.viewport_height;
      break;
    case UI_EVENT_CONTACT:
      contact_row_action(state, click.first, click.second);
      break;
    case UI_EVENT_CONTACT_MODE:
      contact_mode_click(state, click.first);
      break;
    case UI_EVENT_CONTACT_ADD:
      contact_add_click(state);
      break;
    case UI_EVENT_CONTACT_SUBMIT:
      if (!state->contact_busy && state->contact_form == 1) contact_save_request(state);
      break;
    case UI_EVENT_CONTACT_CONFIRM:
      contact_confirm_click(state, click.first);
      break;
    case UI_EVENT_TX_RECEIPT:
      receipt_open_row(state, click.first);
      break;
    case UI_EVENT_THEME:
      theme_click(state, click.first);
      break;
    case UI_EVENT_PROFILE_SAVE:
      profile_save(state, click.first);
      break;
    case UI_EVENT_PROFILE_SYMBOL:
      profile_symbol_click(state, click.first);
      break;
    case UI_EVENT_PROFILE_CLASS:
      profile_class_click(state, click.first);
      break;
    case UI_EVENT_CONTACT_LOOKUP:
      directory_search_start(state);
      break;
    case UI_EVENT_SETUP:
      setup_step(state, click.first);
      break;
    case UI_EVENT_TX_WALLET:
      tx_wallet_click(state, click.first);
      break;
    case UI_EVENT_QUERY:
      query_menu(state, click);
      break;
    case UI_EVENT_WALLET_RECEIPT:
      // The event's arguments are not used; the receipt is the one named by the last wallet
      // action's result.
      receipt_open_path(state, state->wallet_action_result.path, state->wallet_action_result.headline);
      break;
    case UI_EVENT_WALLET_TAB:
    case UI_EVENT_WALLET_METHOD:
    case UI_EVENT_WALLET_PICK:
    case UI_EVENT_WALLET_REMOVE:
    case UI_EVENT_WALLET_SUBMIT:
    case UI_EVENT_WALLET_COPY:
    case UI_EVENT_WALLET_DISMISS:
    case UI_EVENT_LEGACY_IMPORT:
    case UI_EVENT_FILE_DIALOG_DONE:
      wallet_event_handle(state, event);
      break;
    default:
      break;
  }
}

// Offers the event to four specialised handlers before its own switch.
void ui_event_handle_compose(AppState* state, const UiEvent* event) {
  gui_thread_check();
  if (!state || !event) return;
  // The first handler to return true ends the call, so their order matters and the switch below
  // sees only what none of them took.
  if (compose_event_handle(state, event) || send_pane_event_handle(state, event) ||
      download_event_handle(state, event) || keyboard_event_handle(state, event))
    return;
  const UiEventClick& click = event->args.click;
  switch (event->kind) {
    case UI_EVENT_REFRESH:
      refresh_click(state);
      break;
    case UI_EVENT_COPY:
      state->copy_address_request = 1;
      break;
    case UI_EVENT_COPY_TEXT:
      str_copy_bounded(state->copy_buffer, sizeof state->copy_buffer, builtin_link_text(click.first));
      state->copy_buffer_request = 1;
      toast_show(state, "Copied", 1500);
      break;
    case UI_EVENT_ACTION:
      reading_action(state, click.first);
      break;
    case UI_EVENT_TEXT:
      // The upper bound keeps the read inside the event's four bytes, and insert_text itself turns
      // away lengths of zero or less. The paste below is bounded in the same way.
      insert_text(state, event->args.text.bytes, event->args.text.length > 4 ? 4 : event->args.text.length);
      break;
    case UI_EVENT_PASTE:
      insert_text(state, event->args.paste.text,
                  event->args.paste.length > UI_PASTE_MAX ? UI_PASTE_MAX : event->args.paste.length);
      break;
    case UI_EVENT_FOCUS:
      state->body_format_menu = 0;
      ui_dest_switch(state, click.first);
      break;
    case UI_EVENT_MODAL_CLOSE:
      overlay_close(state);
      break;
    case UI_EVENT_TICK:
      tick(state, click.first);
      break;
    case UI_EVENT_ATTACH:
      attachment_card_action(state, click.first, click.second);
      break;
    case UI_EVENT_ROW_STAR:
    case UI_EVENT_ROW_PICK:
    case UI_EVENT_ROW_READ:
    case UI_EVENT_ROW_TRASH:
    case UI_EVENT_ROW_DOWNLOAD:
      row_button(state, event->kind, event->args.row);
      break;
    case UI_EVENT_PICK_ALL:
      mail_list_pick_all(state, click.first);
      break;
    case UI_EVENT_PICKED_BULK:
      picked_bulk_start(state, click.first);
      break;
    case UI_EVENT_SEARCH_CLEAR:
      search_clear(state);
      break;
    case UI_EVENT_LIVE_MAIL:
      live_mail(state, event->args.live_mail);
      break;
    case UI_EVENT_SOUND_CHOICE:
      sound_choice(state, click.first);
      break;
    case UI_EVENT_SOUND_VOLUME:
      sound_volume(state, click.first);
      break;
    case UI_EVENT_SOUND_TEST:
      if (sound_audible(state)) state->sound_play_request = 1;
      break;
    case UI_EVENT_UPDATE:
      if (click.first < 0)
        settings_open_section(state, kSettingsUpdates);
      else
        update_action(state, click.first);
      break;
    case UI_EVENT_MENU:
      menu_click(state, click.first, click.second);
      break;
    case UI_EVENT_TITLEBAR:
      titlebar_action(state, click.first);
      break;
    case UI_EVENT_BULK:
      // One argument packs three four-bit fields, lowest first: 0x321 is passed on as 1, 2 and 3.
      bulk_event(state, click.first & 0xF, (click.first >> 4) & 0xF, (click.first >> 8) & 0xF);
      break;
    case UI_EVENT_SECURITY:
      security_action(state, click.first);
      break;
    case UI_EVENT_LIST:
      list_action(state, click.first, click.second, click.third);
      break;
    case UI_EVENT_HELP:
      help_action(state, click.first, click.second);
      break;
    case UI_EVENT_FILE_DIALOG_DONE:
      help_files_dialog_done(state, &event->args.file_dialog);
      break;
    case UI_EVENT_SETTINGS_SECTION:
      settings_section_click(state, click.first);
      break;
    case UI_EVENT_CORE_PROGRESS:
      // Progress reports are ignored once a setup status has been received, so a late one cannot
      // change the figures.
      if (!state->setup_status_received) {
        state->setup_progress[0] = event->args.core_progress.first;
        state->setup_progress[1] = event->args.core_progress.second;
        state->setup_progress[2] = event->args.core_progress.third;
      }
      break;
    case UI_EVENT_SERVER:
      server_panel_apply(&state->server_panel, click.first, click.second);
      break;
    default:
      break;
  }
}
