/*
 * Passes a UI event to both handlers and then settles the state that depends on their work,
 * finding out what changed by comparing with a snapshot taken beforehand. The request helpers do
 * no loading themselves: they set flags and keys in AppState for others to act on. The recipient
 * prompt is a queue with an index, also in AppState: start fills it, next stops at the first
 * address the contacts do not name, skip steps past that one, and end empties the queue and closes
 * the form.
 */
#include "gui/ui_dispatch.h"

#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/contacts_pane.h"
#include "gui/mail_list.h"
#include "gui/mailbox_address.h"
#include "gui/setup_wizard.h"
#include "gui/ui_handlers.h"
#include "kwix/kwix_meta.h"

namespace {

constexpr int32_t CONTACT_FORM_CLOSED = 0;
constexpr int32_t CONTACT_FORM_NEW = 1;

// What the upkeep compares against after the handlers ran. Texts are compared by content, so a
// notice rewritten with the same words counts as unchanged. The arrays are filled by their own
// size, so those in AppState must be at least as large.
struct DispatchSnapshot {
  char notices[NOTICE_SOURCES][256];
  int32_t focus_changes;
  char body[APP_BODY_SIZE];
};

// Events that do not come from the user's hand: they close no menu.
bool is_background_event(int32_t kind) {
  // A kind missing here counts as the user's own, so a new background event must be added or it
  // will close open menus.
  switch (kind) {
    case UI_EVENT_WINDOW_RESIZED:
    case UI_EVENT_JOB_DONE:
    case UI_EVENT_TICK:
    case UI_EVENT_LIST_MEASURED:
    case UI_EVENT_TRANSFER_PROGRESS:
    case UI_EVENT_SEND_PROGRESS:
    case UI_EVENT_LIVE_MAIL:
      return true;
    default:
      return false;
  }
}

// A menu survives the events that belong to it: UI_EVENT_BULK keeps the bulk menu but closes the
// other two, and typing keeps the query menu. Closed is -1 for menu_open and 0 for the others.
void close_menus(AppState* state, int32_t kind) {
  if (is_background_event(kind)) return;
  if (kind != UI_EVENT_MENU) state->menu_open = -1;
  if (kind != UI_EVENT_MENU && kind != UI_EVENT_BULK) state->bulk_menu = 0;
  if (kind != UI_EVENT_TEXT && kind != UI_EVENT_KEY && kind != UI_EVENT_FIELD && kind != UI_EVENT_QUERY)
    state->query_menu = 0;
}

// Works from the body's text, whatever event changed it. Any change ends the preview; styles and
// format are reset only when the body became empty with compose closed, so emptying the text while
// writing keeps the chosen format.
void compose_body_upkeep(AppState* state, const char* body_before) {
  if (std::strcmp(body_before, state->compose_body) == 0) return;
  state->compose_preview = 0;
  if (state->compose_body[0] == '\0' && !state->compose_open) {
    // The init leaves the legacy format; a new message starts as plain text.
    compose_styles_init(&state->compose_styles);
    state->compose_styles.body_format = KWIX_BODY_PLAIN;
    state->body_format_menu = 0;
  }
}

// Ties a notice to the focused field when one event both changed the notice and moved the focus. A
// raised_notice_focus of 0 means nothing is raised. If several sources qualify in one event, the
// last in source order wins.
void raise_notices(AppState* state, const DispatchSnapshot& before) {
  const bool focus_moved = state->focus_changes != before.focus_changes;
  for (int32_t source = 0; source < NOTICE_SOURCES; source++) {
    const char* now = state->pane_notices[source];
    if (std::strcmp(now, before.notices[source]) == 0) continue;
    if (now[0] != '\0') {
      if (focus_moved && state->focus != FOCUS_NONE) {
        state->raised_notice_focus = state->focus;
        state->raised_notice_source = source;
      }
    } else if (state->raised_notice_focus != 0 && state->raised_notice_source == source) {
      state->raised_notice_focus = 0;
      state->raised_notice_source = 0;
    }
  }
  // Covers a raised source whose text did not change in this event while no notice is active any
  // more.
  if (state->raised_notice_focus != 0 && active_notice_text(state)[0] == '\0') {
    state->raised_notice_focus = 0;
    state->raised_notice_source = 0;
  }
}

bool contact_form_open_as_new(const AppState* state) { return state->contact_form == CONTACT_FORM_NEW; }

// Undoes what recipient_prompt_next sets for the form; keep the two in step when a field is added.
void close_prompt_form(AppState* state) {
  state->contact_form = CONTACT_FORM_CLOSED;
  state->recipient_existing_serial = 0;
  contact_form_fields_set(state, "");
  state->pane_notices[NOTICE_CONTACTS][0] = '\0';
  state->contact_prefilled = 0;
  ui_dest_switch(state, FOCUS_NONE);
}

// A recipient needs no prompt when the contacts already name it.
bool recipient_known(const AppState* state, uint32_t serial, int32_t class_code, uint64_t* existing) {
  const ContactIndexEntry* entry = contacts_index_find(state, serial, static_cast<uint32_t>(class_code));
  if (entry && entry->display_name[0] != '\0') return true;
  // The second bound keeps the loop inside the array when contact_count is larger than the rows
  // held.
  for (int32_t i = 0; i < state->contact_count && i < APP_CONTACT_ROWS; i++) {
    const ContactRow& row = state->contacts[i];
    // Serial and class must both match; the same serial under another class is a different
    // address.
    if (static_cast<uint64_t>(row.serial_number) != serial || row.denomination != class_code) continue;
    if (row.first_name[0] || row.last_name[0] || row.send_count != 0) return true;
    *existing = serial;
  }
  return false;
}

// Entries of a recipients text, split at ',' and ';', blanks before an
// entry skipped, cut to 63 bytes and trimmed at the end.
template <typename Visit>
void for_each_recipient(const char* text, Visit visit) {
  const char* p = text;
  while (*p) {
    while (*p == ' ' || *p == '\t') p++;
    const char* start = p;
    while (*p && *p != ',' && *p != ';') p++;
    size_t length = static_cast<size_t>(p - start);
    // Leaves the last byte of entry for the NUL. Cutting comes before trimming, so blanks that end
    // up at the cut go too.
    if (length > 63) length = 63;
    while (length > 0 && (start[length - 1] == ' ' || start[length - 1] == '\t' || start[length - 1] == '\r' ||
                          start[length - 1] == '\n'))
      length--;
    // Lives for one pass only, so a visitor has to copy what it wants to keep.
    char entry[64];
    std::memcpy(entry, start, length);
    entry[length] = '\0';
    // Two separators in a row, as in "a,,b", give an empty entry, which is dropped.
    if (length > 0) visit(entry);
    // Steps over the separator, but not over the final NUL, where the outer loop must stop.
    if (*p) p++;
  }
}

}  // namespace

void ui_event_dispatch(AppState* state, const UiEvent* event) {
  if (!state || !event) return;
  // Heap-free snapshot: the dispatcher may be re-entered, each level keeps its own.
  static_assert(sizeof(DispatchSnapshot) < 32 * 1024, "dispatch snapshot must stay small");
  DispatchSnapshot before;
  std::memcpy(before.notices, state->pane_notices, sizeof before.notices);
  before.focus_changes = state->focus_changes;
  std::memcpy(before.body, state->compose_body, sizeof before.body);

  // The handlers come before all upkeep, so a menu opened by an event that does not belong to it
  // is closed again below.
  ui_event_handle_app(state, event);
  ui_event_handle_compose(state, event);

  password_mask_copy(&state->password_field, state->password_masked, sizeof state->password_masked);
  password_mask_copy(&state->password_confirm_field, state->password_confirm_masked,
                     sizeof state->password_confirm_masked);
  close_menus(state, event->kind);
  compose_body_upkeep(state, before.body);
  if (!state->setup_shown && !state->select_after_load && !coin_files_locked(state)) mail_list_upkeep(state);
  // Comes last, so notices changed by the upkeep above are seen as well as those from the
  // handlers.
  raise_notices(state, before);
}

int32_t coin_files_locked(const AppState* state) {
  // Until a setup status has arrived the answer is 0, not locked.
  return state->setup_status_received && state->setup_status.login_required ? 1 : 0;
}

void list_page_request(AppState* state, int32_t folder, int32_t page) {
  if (!state || folder < 0 || folder >= APP_FOLDERS) return;
  if (state->folder_pages[folder] == page) return;
  // There is one slot: a newer request replaces one still waiting, even for another folder.
  state->page_request = 1;
  state->page_request_folder = folder;
  state->page_request_page = page;
}

void selection_fetch_request(AppState* state) {
  if (!state || state->current_folder < 0 || state->current_folder >= APP_FOLDERS) return;
  const FolderBlock& block = state->folders[state->current_folder];
  const int32_t row = state->selected_row;
  if (row < 0 || row >= block.row_count || row >= APP_PAGE_ROWS) return;
  // Fetched messages are held by row, so the ids are compared: a row that now shows another
  // message needs a new fetch.
  if (block.rows[row].id == block.fetched[row].id) return;
  state->message_load_pending = 1;
  state->message_load_key = block.rows[row].id;
}

void lists_reload_request(AppState* state) {
  // A refused request is dropped, not remembered for later.
  if (!state || state->lists_loading || state->lists_change_request || state->lists_change_busy) return;
  state->lists_get_request = 1;
}

void own_directory_record_request(AppState* state) {
  // profile_requested lets one request through; own_identity_address_set sets it back for a new
  // address.
  if (!state || state->profile_requested) return;
  state->profile_requested = 1;
  state->pane_notices[NOTICE_PROFILE][0] = '\0';
  state->profile_lookup_request = 1;
}

void own_identity_address_set(AppState* state, const char* address) {
  if (!state || !address) return;
  if (std::strncmp(address, state->identity_address, sizeof state->identity_address) == 0) return;
  // Must be read before the resets below, which wipe the very fields it looks at.
  const bool asked = state->profile_requested || state->profile_lookup_busy || state->profile_lookup_request ||
                     state->profile_status[0] != '\0' || state->pane_notices[NOTICE_PROFILE][0] != '\0' ||
                     state->dest_pane == 4;
  str_copy_bounded(state->identity_address, sizeof state->identity_address, address);
  if (address[0] == '\0') return;
  // Without this reset own_directory_record_request would return at once and the new address would
  // not be looked up.
  state->profile_requested = 0;
  state->profile_loaded = 0;
  state->profile_confirmed = 0;
  state->profile_status[0] = '\0';
  state->pane_notices[NOTICE_PROFILE][0] = '\0';
  if (asked) own_directory_record_request(state);
}

// `text` must not point into the field's own buffer, which is zeroed before the text is read. A
// text too long for the field is cut at a whole character.
void text_field_set_text(TextField* field, const char* text) {
  if (!field) return;
  text_field_clear(field);
  if (text && text[0]) text_field_insert(field, text, static_cast<int32_t>(std::strlen(text)));
}

void recipient_prompt_start(AppState* state, const char* recipients, const char* refused) {
  if (!state) return;
  state->recipient_queue_index = 0;
  state->recipient_prompt_active = 0;
  state->recipient_queue_length = 0;
  // Brings different spellings to one form, so they can be compared as strings. An entry without a
  // class, such as a bare number, fails here and is left out.
  const auto canonical_of = [](const char* entry, char* out, size_t size) {
    uint32_t serial = 0;
    int32_t class_code = -1;
    if (!mailbox_address_parse(entry, &serial, &class_code, nullptr, 0, nullptr, 0) || class_code < 0) return false;
    mailbox_address_format(serial, class_code, out, size);
    return true;
  };
  for_each_recipient(recipients ? recipients : "", [state, refused, &canonical_of](const char* entry) {
    char canonical[64];
    if (!canonical_of(entry, canonical, sizeof canonical)) return;
    // Leaves only this visit; the entries that follow are still walked but find the queue full
    // too.
    if (state->recipient_queue_length >= APP_RECIPIENT_QUEUE) return;
    bool not_reached = false;
    // Walks the refused list anew for each entry; as both sides are canonical, a refused address
    // matches in any spelling.
    for_each_recipient(refused ? refused : "", [&](const char* other) {
      char other_canonical[64];
      if (canonical_of(other, other_canonical, sizeof other_canonical) &&
          std::strcmp(other_canonical, canonical) == 0)
        not_reached = true;
    });
    if (not_reached) return;
    for (int32_t i = 0; i < state->recipient_queue_length; i++)
      if (std::strcmp(state->recipient_queue[i], canonical) == 0) return;
    str_copy_bounded(state->recipient_queue[state->recipient_queue_length++], 64, canonical);
  });
  if (state->recipient_queue_length == 0) return;
  if (state->contacts_loaded) {
    recipient_prompt_next(state);
  } else {
    // The queue stays filled while the list is fetched; the prompt opens once
    // recipient_prompt_next is called.
    state->recipient_waiting_contacts = 1;
    state->contacts_list_request = 1;
  }
}

// The index stays on the address being asked about. Calling this again without moving it checks
// the same address anew, and passes on if the contacts name it by then.
void recipient_prompt_next(AppState* state) {
  if (!state) return;
  for (; state->recipient_queue_index < state->recipient_queue_length; state->recipient_queue_index++) {
    const char* address = state->recipient_queue[state->recipient_queue_index];
    uint32_t serial = 0;
    int32_t class_code = -1;
    if (!mailbox_address_parse(address, &serial, &class_code, nullptr, 0, nullptr, 0)) continue;
    uint64_t existing = 0;
    if (recipient_known(state, serial, class_code, &existing)) continue;
    state->recipient_prompt_active = 1;
    state->contact_form = CONTACT_FORM_NEW;
    // 0 unless the contacts hold a row for this address without name or sends.
    state->recipient_existing_serial = existing;
    state->pane_notices[NOTICE_CONTACTS][0] = '\0';
    contact_form_fields_set(state, address);
    state->contact_prefilled = 1;
    ui_dest_switch(state, FOCUS_NONE);
    return;
  }
  recipient_prompt_end(state);
}

void recipient_prompt_skip(AppState* state) {
  if (!state || !state->recipient_prompt_active) return;
  // The prompted address is still unknown, so without this step the same form would come up again.
  state->recipient_queue_index++;
  recipient_prompt_next(state);
}

void recipient_prompt_end(AppState* state) {
  if (!state) return;
  state->recipient_prompt_active = 0;
  state->recipient_queue_index = 0;
  state->recipient_queue_length = 0;
  state->recipient_waiting_contacts = 0;
  // Also reached when no address needed asking; a form that is not open as new is then left as it
  // is.
  if (contact_form_open_as_new(state)) close_prompt_form(state);
}
