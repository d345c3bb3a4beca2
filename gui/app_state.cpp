/*
 * Sets up the GUI's AppState record and answers lookups on it. Init clears the record, binds the
 * text fields to their buffers, sets defaults, then fills identity, status and the first page of
 * each folder through the CoreOps callbacks. After that the frame reset drops requests that live
 * for one frame, and the focus functions turn a focus code into a text field through one table
 * plus the server panel's own switch. Init and frame reset check for the GUI thread;
 * app_core_progress does not, and passes its numbers on through the locked event ring.
 */
#include "gui/app_state.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "bindings/gui_helpers.h"
#include "render/gui_thread.h"

namespace {

constexpr int32_t DEFAULT_WINDOW_WIDTH = 1440;
constexpr int32_t DEFAULT_WINDOW_HEIGHT = 900;
constexpr int32_t DEFAULT_PURPOSE = 2;  // Gift/Tip
constexpr int32_t DEFAULT_RETENTION_DAYS = 5;
constexpr int32_t DEFAULT_SOUND_VOLUME = 70;
constexpr int32_t BODY_FORMAT_PLAIN = 1;
constexpr uint32_t PORT_SEED_MIX = 0x74517A31u;

// The 24 bound fields of AppState with their focus codes, buffers and sizes.
struct FieldBinding {
  int32_t code;
  TextField* field;
  char* buffer;
  int32_t capacity;
  int32_t multi_line;
};

// Writes APP_BOUND_FIELDS rows to `out` and returns that number. The pointers lead into `s`, so a
// table holds for that one record and is built anew on each call. Adding a field means a row here
// and a matching APP_BOUND_FIELDS; a row too few would leave a null field pointer, which
// bind_fields passes on unchecked.
int field_table(AppState* s, FieldBinding* out) {
  const FieldBinding table[APP_BOUND_FIELDS] = {
      {FOCUS_SEARCH, &s->search_field, s->search_text, sizeof s->search_text, 0},
      {FOCUS_COMPOSE_TO, &s->compose_to_field, s->compose_to, sizeof s->compose_to, 0},
      {FOCUS_COMPOSE_BODY, &s->compose_body_field, s->compose_body, sizeof s->compose_body, 1},
      {FOCUS_COMPOSE_SUBJECT, &s->compose_subject_field, s->compose_subject, sizeof s->compose_subject, 0},
      {FOCUS_COMPOSE_PAYMENT, &s->compose_payment_field, s->compose_payment, sizeof s->compose_payment, 0},
      {FOCUS_CONTACT_SEARCH, &s->contact_search_field, s->contact_search, sizeof s->contact_search, 0},
      {FOCUS_CONTACT_FIRST, &s->contact_first_field, s->contact_first, sizeof s->contact_first, 0},
      {FOCUS_CONTACT_LAST, &s->contact_last_field, s->contact_last, sizeof s->contact_last, 0},
      {FOCUS_CONTACT_NOTE, &s->contact_note_field, s->contact_note, sizeof s->contact_note, 0},
      {FOCUS_CONTACT_ADDRESS, &s->contact_address_field, s->contact_address, sizeof s->contact_address, 0},
      {FOCUS_WALLET_AMOUNT, &s->wallet_amount_field, s->wallet_amount, sizeof s->wallet_amount, 0},
      {FOCUS_WALLET_KEY, &s->wallet_key_field, s->wallet_key, sizeof s->wallet_key, 0},
      {FOCUS_WALLET_MEMO, &s->wallet_memo_field, s->wallet_memo, sizeof s->wallet_memo, 0},
      {FOCUS_PROFILE_FIRST, &s->profile_first_field, s->profile_first, sizeof s->profile_first, 0},
      {FOCUS_PROFILE_LAST, &s->profile_last_field, s->profile_last, sizeof s->profile_last, 0},
      {FOCUS_PROFILE_DESCRIPTION, &s->profile_description_field, s->profile_description,
       sizeof s->profile_description, 0},
      {FOCUS_PROFILE_FEE, &s->profile_fee_field, s->profile_fee, sizeof s->profile_fee, 0},
      {FOCUS_PASSWORD, &s->password_field, s->password, sizeof s->password, 0},
      {FOCUS_PASSWORD_CONFIRM, &s->password_confirm_field, s->password_confirm, sizeof s->password_confirm, 0},
      {FOCUS_SETUP_KEY, &s->setup_key_field, s->setup_key, sizeof s->setup_key, 0},
      {FOCUS_TITLEBAR_HEX, &s->titlebar_field, s->titlebar_hex, sizeof s->titlebar_hex, 0},
      {FOCUS_LIST_ALLOW, &s->list_allow_field, s->list_allow, sizeof s->list_allow, 0},
      {FOCUS_LIST_BLOCK, &s->list_block_field, s->list_block, sizeof s->list_block, 0},
      {FOCUS_HELP_TEXT, &s->help_text_field, s->help_text, sizeof s->help_text, 1},
  };
  std::memcpy(out, table, sizeof table);
  return APP_BOUND_FIELDS;
}

// Gives the field even while the panel is busy; the busy check is in text_field_by_code. Returns
// null for any code that is not listed.
TextField* server_field_by_code(ServerPanelState* panel, int32_t code) {
  switch (code) {
    case FOCUS_SERVER_ADD_ADDRESS: return &panel->add_address_field;
    case FOCUS_SERVER_ADD_HOST: return &panel->add_host_field;
    case FOCUS_SERVER_ADD_PORT: return &panel->add_port_field;
    case FOCUS_SERVER_PORT: return &panel->port_field;
    case FOCUS_SERVER_SPARE_A: return &panel->spare_field_a;
    case FOCUS_SERVER_PUBLIC_ADDRESS: return &panel->public_address_field;
    case FOCUS_SERVER_SPARE_B: return &panel->spare_field_b;
    case FOCUS_SERVER_STORAGE_FOLDER: return &panel->storage_folder_field;
    default: return nullptr;
  }
}

// Depends on the server codes from FOCUS_SERVER_ADD_ADDRESS to FOCUS_SERVER_SPARE_B being
// consecutive, with no foreign code between them. The storage folder code is tested by itself.
bool is_server_code(int32_t code) {
  return (code >= FOCUS_SERVER_ADD_ADDRESS && code <= FOCUS_SERVER_SPARE_B) || code == FOCUS_SERVER_STORAGE_FOLDER;
}

bool is_compose_code(int32_t code) {
  return code == FOCUS_COMPOSE_TO || code == FOCUS_COMPOSE_BODY || code == FOCUS_COMPOSE_SUBJECT ||
         code == FOCUS_COMPOSE_PAYMENT;
}

// Zeroes the record in place; the ring's lock is made anew (it is not plain
// memory), the heap members are freed first.
void reset_record(AppState* state) {
  // Frees whatever the pointers hold, so the record must have been initialised or zeroed before.
  // Memory with random content must not come here.
  std::free(state->trackers);
  std::free(state->contacts_index);
  // The lock's lifetime has to end before its bytes are overwritten, and no other thread may hold
  // or wait for it at this moment.
  state->ring.lock.~Mutex();
  std::memset(static_cast<void*>(state), 0, sizeof *state);
  new (&state->ring.lock) Mutex();
}

// Must run after the record is zeroed, since zeroing would wipe the bindings. The fields then hold
// pointers into the same record, so a plain copy of an AppState would still point at the
// original's buffers.
void bind_fields(AppState* state) {
  FieldBinding table[APP_BOUND_FIELDS];
  const int n = field_table(state, table);
  for (int i = 0; i < n; i++) text_field_bind(table[i].field, table[i].buffer, table[i].capacity, table[i].multi_line);
  compose_styles_init(&state->compose_styles);
  state->compose_styles.body_format = BODY_FORMAT_PLAIN;
  // The body is the one field given the style record as its editor hook.
  state->compose_body_field.editor_hook = &state->compose_styles;
}

void set_defaults(AppState* state) {
  state->compose_purpose = DEFAULT_PURPOSE;
  state->compose_retention_days = DEFAULT_RETENTION_DAYS;
  // Zero is a usable index, so "none" has to be written as -1 after the zeroing.
  state->menu_open = -1;
  state->legacy_index = -1;
  state->contact_selected = -1;
  state->contacts_list_request = 1;  // the first frame loads the contacts
  str_copy_bounded(state->wallet_name, sizeof state->wallet_name, "Default");
  str_copy_bounded(state->tx_wallet_name, sizeof state->tx_wallet_name, "Default");
  str_copy_bounded(state->sound_file, sizeof state->sound_file, "default.mp3");
  state->sound_volume = DEFAULT_SOUND_VOLUME;
  // fill_folders sets `total` and leaves `list_total` alone, so -1 stays in place after init.
  for (FolderBlock& block : state->folders) block.list_total = -1;
}

// Reads into a local record and copies only on success. A missing callback or a failed read leaves
// the identity as it was, empty after a reset.
void fill_identity(AppState* state, const CoreOps* ops) {
  if (!ops->identity_get) return;
  IdentityInfo identity{};
  if (ops->identity_get(ops->state, &identity) != CORE_CODE_DONE) return;
  str_copy_bounded(state->identity_address, sizeof state->identity_address, identity.address);
  state->identity_class_code = identity.class_code;
}

void fill_status(AppState* state, const CoreOps* ops) {
  if (!ops->status_summary) return;
  // Read into a scratch record so a failed read leaves nothing half written.
  std::unique_ptr<StatusSummary> status(new (std::nothrow) StatusSummary());
  if (!status) return;
  if (ops->status_summary(ops->state, status.get()) != CORE_CODE_DONE) return;
  std::memcpy(&state->status, status.get(), sizeof state->status);
  // Set last, so a missing callback, a failed allocation or a failed read leaves the flag at 0 in
  // a cleared record.
  state->status_valid = 1;
}

// Loads up to APP_PAGE_ROWS rows and then each row's message, with fetched[i] belonging to
// rows[i].
void fill_folder_page(FolderBlock* block, const CoreOps* ops) {
  if (!ops->messages_list) return;
  int32_t count = 0;
  if (ops->messages_list(ops->state, block->folder_code, block->rows, APP_PAGE_ROWS, &count) != CORE_CODE_DONE) {
    // The callback writes straight into the block, so a failed call may leave some rows behind;
    // they are wiped.
    std::memset(static_cast<void*>(block->rows), 0, sizeof block->rows);
    return;
  }
  // row_count limits the loop over `rows` and `fetched`, so the reported number is forced into
  // 0..APP_PAGE_ROWS; -3 becomes 0.
  block->row_count = count < 0 ? 0 : (count > APP_PAGE_ROWS ? APP_PAGE_ROWS : count);
  if (!ops->message_get) return;
  for (int32_t i = 0; i < block->row_count; i++) {
    // A message that cannot be read blanks its own slot. Its row stays in the list and the loop
    // goes on.
    if (ops->message_get(ops->state, block->rows[i].id, &block->fetched[i]) != CORE_CODE_DONE)
      std::memset(static_cast<void*>(&block->fetched[i]), 0, sizeof block->fetched[i]);
  }
}

void fill_folders(AppState* state, const CoreOps* ops) {
  if (!ops->folder_counts) return;
  FolderCountRow rows[APP_FOLDERS] = {};
  int32_t count = 0;
  if (ops->folder_counts(ops->state, rows, APP_FOLDERS, &count) != CORE_CODE_DONE) return;
  // Only the upper side needs cutting: a negative count runs the loop zero times.
  if (count > APP_FOLDERS) count = APP_FOLDERS;
  for (int32_t i = 0; i < count; i++) {
    FolderBlock* block = &state->folders[i];
    block->folder_code = rows[i].kind;
    str_copy_bounded(block->name, sizeof block->name, rows[i].name);
    block->total = rows[i].total;
    block->unread = rows[i].unread;
    block->third_count = 0;  // the table's folder rows carry no third count
    fill_folder_page(block, ops);
    // Blocks are filled by position, but folder_pages is indexed by folder code: row 0 with kind 2
    // fills folders[0] and marks folder_pages[2]. The code comes from the core, so it is checked
    // before it is used as an index.
    if (block->folder_code >= 0 && block->folder_code < APP_FOLDERS) state->folder_pages[block->folder_code] = 1;
  }
}

// Returns 1 for a null argument and 0 otherwise; core reads that fail do not fail the init, they
// leave their part empty. The order matters: clear, bind, set defaults, then let the core's data
// overwrite them.
int32_t init_record(AppState* state, const CoreOps* ops, bool zeroed) {
  gui_thread_check();
  if (!state || !ops) return 1;
  if (!zeroed) reset_record(state);
  ui_event_ring_clear(&state->ring);
  server_panel_state_init(&state->server_panel);
  bind_fields(state);
  set_defaults(state);

  fill_identity(state, ops);
  fill_status(state, ops);
  fill_folders(state, ops);

  state->first_frame = 1;
  state->current_folder = GUI_FOLDER_INBOX;
  state->selected_row = 0;
  state->dest_pane = 0;
  state->list_order_code = 0;
  std::memset(&state->list_options, 0, sizeof state->list_options);
  state->query_menu = 0;
  state->current_page = 1;
  const int32_t total = state->folders[0].total;
  // Rounds up: one row more than APP_PAGE_ROWS gives 2 pages. An empty folder still has 1, which
  // keeps current_page = 1 in range.
  state->page_count = total < 1 ? 1 : (total + APP_PAGE_ROWS - 1) / APP_PAGE_ROWS;
  // After a reset both are 0 and the default size applies. With app_state_init_zeroed, a size the
  // caller has already set is kept.
  if (state->window_width == 0 && state->window_height == 0) {
    state->window_width = DEFAULT_WINDOW_WIDTH;
    state->window_height = DEFAULT_WINDOW_HEIGHT;
  }
  return 0;
}

}  // namespace

// For a record that has been in use: its heap members are freed and its lock is made anew.
int32_t app_state_init(AppState* state, const CoreOps* ops) { return init_record(state, ops, false); }

// For memory the caller has just zeroed. Nothing is freed or cleared and the lock is left as it
// is, so a used record would keep its old contents wherever init does not write.
int32_t app_state_init_zeroed(AppState* state, const CoreOps* ops) { return init_record(state, ops, true); }

// Call it after the frame's requests have been handed out, because what is still set here is lost.
// That includes contacts_list_request, which set_defaults raises for the first frame. A new
// request flag that should last one frame needs its own line here.
void app_state_frame_reset(AppState* state) {
  gui_thread_check();
  if (!state) return;
  // Job requests that met no slot this frame and are not kept for the next.
  // Kept: refresh, page, fetch, send and draft, support message, download,
  // transfer check, server operation, own lookup and the cancels.
  state->contacts_list_request = 0;
  state->contact_op_request = 0;
  state->wallets_request = 0;
  state->receipt_request = 0;
  state->legacy_scan_request = 0;
  state->balance_request = 0;
  state->search_request = 0;
  state->notices_request = 0;
  state->inbox_sync_request = 0;
  state->update_check_request = 0;
  state->update_download_request = 0;
  state->bulk_request = 0;
  state->health_request = 0;
  state->lists_get_request = 0;
  state->lists_change_request = 0;
  state->support_bundle_request = 0;
  state->message_action_request = 0;
  state->setup_status_request = 0;
  if (state->setup_action_request) {
    // The request may hold a password: never leave it behind.
    std::memset(state->setup_action.first, 0, sizeof state->setup_action.first);
    // Clears the full buffers and not just the first character, so no part of the text remains
    // after a terminator.
    std::memset(state->setup_action.second, 0, sizeof state->setup_action.second);
    state->setup_action_request = 0;
  }
  state->dir_post_request = 0;
  state->dir_search_request = 0;
  state->wallet_action_request = 0;
  state->refresh_clicked = 0;

  // One-frame platform requests, performed by the frame loop this frame.
  state->copy_address_request = 0;
  // Cleared whether or not they were acted on, so the frame loop has to look at them before this
  // call.
  state->copy_buffer_request = 0;
  state->open_path_request = 0;
  state->open_files_request = 0;
  state->open_folder_request = 0;
  state->theme_apply_request = 0;
  state->sound_play_request = 0;
  state->sound_save_request = 0;
  state->disclaimer_save_request = 0;
  state->save_skip_request = 0;
  state->titlebar_apply_request = 0;
  state->titlebar_query_request = 0;
  state->fullscreen_toggle_request = 0;
  state->paste_request = 0;
  state->lock_idle_save_request = 0;
  state->security_cancel_request = 0;
  state->passphrase_request = 0;
  state->lock_views_drop_request = 0;
}

// Server codes are sorted out first and give null while a panel request is running, which keeps
// its text from being edited meanwhile. Codes found in neither place also give null, so callers
// must check.
TextField* text_field_by_code(AppState* state, int32_t code) {
  if (!state) return nullptr;
  if (is_server_code(code)) {
    if (state->server_panel.request_busy) return nullptr;
    return server_field_by_code(&state->server_panel, code);
  }
  FieldBinding table[APP_BOUND_FIELDS];
  const int n = field_table(state, table);
  for (int i = 0; i < n; i++)
    if (table[i].code == code) return table[i].field;
  return nullptr;
}

TextField* text_field_focused(AppState* state) {
  if (!state) return nullptr;
  // Both flags must be set to hide the compose fields. The lock covers the focused field only;
  // text_field_by_code still returns the same field when asked by code.
  if (is_compose_code(state->focus) && state->compose_busy && state->compose_draft_saving) return nullptr;
  return text_field_by_code(state, state->focus);
}

void ui_dest_switch(AppState* state, int32_t code) {
  if (!state) return;
  state->focus = code;
  // Counts each call, even one that sets the focus to the code it already has.
  state->focus_changes++;
  switch (code) {
    case FOCUS_COMPOSE_TO: state->compose_part = 0; break;
    case FOCUS_COMPOSE_SUBJECT: state->compose_part = 1; break;
    case FOCUS_COMPOSE_BODY: state->compose_part = 3; break;
    // Every other code ends here, including FOCUS_COMPOSE_PAYMENT, which has no part number
    // although it is a compose field.
    default: state->compose_part = -1; break;
  }
  FieldBinding table[APP_BOUND_FIELDS];
  const int n = field_table(state, table);
  // Visits all the fields, so the old focus is cleared in the same pass. A code without a field
  // leaves none of them focused.
  for (int i = 0; i < n; i++) text_field_set_focused(table[i].field, table[i].code == code);
  // Each code listed here needs a case in server_field_by_code, since its result is used below
  // without a null check. That function is called directly so that focus also changes while the
  // panel is busy.
  static const int32_t server_codes[] = {FOCUS_SERVER_ADD_ADDRESS, FOCUS_SERVER_ADD_HOST,    FOCUS_SERVER_ADD_PORT,
                                         FOCUS_SERVER_PORT,        FOCUS_SERVER_SPARE_A,     FOCUS_SERVER_PUBLIC_ADDRESS,
                                         FOCUS_SERVER_SPARE_B,     FOCUS_SERVER_STORAGE_FOLDER};
  for (int32_t server_code : server_codes)
    text_field_set_focused(server_field_by_code(&state->server_panel, server_code), server_code == code);
}

// Returns an empty string instead of null when no notice is raised or the source is out of range.
// Otherwise the text lies inside the state and changes with it.
const char* active_notice_text(const AppState* state) {
  if (!state || state->raised_notice_focus == 0) return "";
  if (state->raised_notice_source < 0 || state->raised_notice_source >= NOTICE_SOURCES) return "";
  return state->pane_notices[state->raised_notice_source];
}

// First slot to try for a key. The capacity must be a power of two, because capacity - 1 is used
// as a bit mask. Example: serial 1 with class 0 hashes to 0x9E3779B97F4A7C15; its halves XOR to
// 0xE17D05AC, which gives slot 12 at capacity 16.
uint32_t contacts_index_home(uint64_t serial_number, uint32_t class_code, int32_t capacity) {
  // Golden-ratio and SplitMix64 multipliers; 64-bit wrap-around.
  const uint64_t h = (serial_number * 0x9E3779B97F4A7C15ull) ^ (static_cast<uint64_t>(class_code) * 0xBF58476D1CE4E5B9ull);
  return static_cast<uint32_t>((h >> 32) ^ h) & (static_cast<uint32_t>(capacity) - 1);
}

// Walks forward from the home slot until the key or an empty slot turns up. The probe count stops
// the walk in a full table. Serial 0 marks an empty slot, so looking up serial 0 gives null.
const ContactIndexEntry* contacts_index_find(const AppState* state, uint64_t serial_number, uint32_t class_code) {
  if (!state || !state->contacts_index || state->contacts_index_capacity <= 0) return nullptr;
  const uint32_t mask = static_cast<uint32_t>(state->contacts_index_capacity) - 1;
  uint32_t slot = contacts_index_home(serial_number, class_code, state->contacts_index_capacity);
  for (int32_t probe = 0; probe < state->contacts_index_capacity; probe++) {
    const ContactIndexEntry* entry = &state->contacts_index[slot];
    // An empty slot ends the search, so whoever fills the table must not leave a gap between a
    // key's home slot and its entry.
    if (entry->serial_number == 0) return nullptr;
    if (static_cast<uint64_t>(entry->serial_number) == serial_number &&
        static_cast<uint32_t>(entry->denomination) == class_code)
      return entry;
    // The mask wraps the walk: at capacity 16, slot 15 is followed by slot 0.
    slot = (slot + 1) & mask;
  }
  return nullptr;
}

// Clears the panel and binds its fields. Nothing is freed or destroyed first, so the panel may
// hold only plain memory.
void server_panel_state_init(ServerPanelState* panel) {
  if (!panel) return;
  std::memset(static_cast<void*>(panel), 0, sizeof *panel);
  // The position in this list decides the buffer: add_port_field is at index 2 and uses
  // text_buffers[2]. The storage folder field has a separate buffer and is bound below.
  TextField* fields[SERVER_PANEL_FIELDS] = {&panel->add_address_field, &panel->add_host_field,
                                            &panel->add_port_field,    &panel->port_field,
                                            &panel->spare_field_a,     &panel->public_address_field,
                                            &panel->spare_field_b};
  for (int i = 0; i < SERVER_PANEL_FIELDS; i++)
    text_field_bind(fields[i], panel->text_buffers[i], sizeof panel->text_buffers[i], 0);
  text_field_bind(&panel->storage_folder_field, panel->storage_folder_buffer, sizeof panel->storage_folder_buffer, 0);
  panel->check_cursor = -1;
  panel->row_menu[0] = -1;
  panel->row_menu[1] = -1;
  panel->port_seed = static_cast<uint32_t>(std::time(nullptr)) ^ PORT_SEED_MIX;
  // The XOR gives 0 when the low 32 bits of the clock equal PORT_SEED_MIX; the seed is then 1, so
  // it is not 0 after init.
  if (panel->port_seed == 0) panel->port_seed = 1;
}

// `context` must be the AppState. The three numbers are passed on unchanged as one event, and the
// record's other fields are not touched.
void app_core_progress(void* context, int32_t first, int32_t second, int32_t third) {
  AppState* state = static_cast<AppState*>(context);
  if (!state) return;
  UiEvent event;
  std::memset(static_cast<void*>(&event), 0, sizeof event);
  event.kind = UI_EVENT_CORE_PROGRESS;
  event.args.core_progress = {first, second, third};
  // The event goes in before the wake, so a loop that wakes up finds it in the ring.
  ui_event_ring_push(&state->ring, &event);
  uint32_t wake_type = 0;
  {
    // Held just long enough to read both wake fields together, and released before the wake so
    // that the woken side does not have to wait for it. The type stays 0 when no wake system is
    // set.
    MutexLock hold(state->ring.lock);
    if (state->ring.wake_system) wake_type = state->ring.wake_type;
  }
  ui_event_wake_push(wake_type);
}
