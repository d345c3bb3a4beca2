/*
 * Turns picked rows and menu choices into a single bulk request held in AppState, and applies the
 * result when it comes back. Menu events go through bulk_event and bulk_choose, which fill
 * state->bulk and open the confirmation dialog, and bulk_confirm then submits. picked_bulk_start
 * submits directly, except for deletions in Trash, which ask first. Submitting only sets
 * bulk_request and bulk_busy; the work happens elsewhere, and bulk_result_apply clears the busy
 * mark and reloads the page. Contacts jobs follow the same pattern with their own request and busy
 * marks.
 */
#include "gui/bulk_actions.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/contacts_pane.h"
#include "gui/job_result.h"
#include "gui/mail_list.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/message_actions.h"
#include "gui/security_lists.h"
#include "gui/ui_dispatch.h"

namespace {

// Bulk menu states (AppState.bulk_menu).
constexpr int32_t kMenuNone = 0;
constexpr int32_t kMenuFolder = 1;
constexpr int32_t kMenuSender = 2;

// BULK element event types.
constexpr int32_t kEventClose = 0;
constexpr int32_t kEventFolderMenu = 1;
constexpr int32_t kEventSenderMenu = 2;
constexpr int32_t kEventChoose = 3;
constexpr int32_t kEventConfirm = 4;

// Sender menu choices beyond the BulkOp codes 5..8.
constexpr int32_t kChooseAllow = 9;
constexpr int32_t kChooseBlock = 10;
constexpr int32_t kChooseContact = 11;

constexpr int32_t kListAllow = 0;
constexpr int32_t kListBlock = 1;
constexpr int32_t kContactFormOpen = 1;

constexpr int32_t kOnServerToastMs = 3000;
constexpr int32_t kSenderToastMs = 2500;
constexpr int32_t kListErrorToastMs = 4000;
constexpr int32_t kResultToastMs = 3500;

constexpr const char* kTextOnServer =
    "Messages still on the server can only be deleted; read and archive need the downloaded message.";
constexpr const char* kTextOpenFirst = "Open a message first";
constexpr const char* kTextAddingAllow = "Adding this sender to the allow list";
constexpr const char* kTextAddingBlock = "Adding this sender to the block list";
constexpr const char* kTextFailed = "Bulk operation failed";
constexpr const char* kTextDone = "Done";
constexpr const char* kTextJoined = "Joined into a draft";

// Keeps loops and copies inside the fixed arrays even if a stored count is out of range: with a
// maximum of 50, -3 becomes 0 and 60 becomes 50.
int32_t clamp_count(int32_t count, int32_t max) { return count < 0 ? 0 : count > max ? max : count; }

bool folder_valid(int32_t folder) { return folder >= 0 && folder < APP_FOLDERS; }

// ---------------------------------------------------------------------------
// Rows

// The pickable key at a visible position: an extra row's, or a page row's or
// hit's that is not a draft; 0 for none.
uint64_t pickable_key(const AppState* state, int32_t position) {
  int32_t extra = -1, page = -1;
  // Key 0 means that nothing can be picked at this position. picked_append and picked_toggle
  // ignore it, so callers pass the result on without a test.
  if (!mail_list_row_at(state, position, &extra, &page)) return 0;
  if (extra >= 0) {
    int32_t count = 0;
    const NoticeRow* notices = mail_list_extra_rows(state, &count);
    return notices && extra < count ? notices[extra].id : 0;
  }
  int32_t count = 0;
  const MessageRow* rows = mail_list_page_rows(state, &count);
  if (!rows || page < 0 || page >= count || rows[page].draft) return 0;
  return rows[page].id;
}

// The open message's row when it has a sender address.
const MessageRow* open_sender_row(AppState* state, int32_t* folder) {
  const MessageRow* row = open_message_row(state, folder, nullptr);
  // An open message with an empty sender address is treated like no open message, so the callers
  // answer with the "Open a message first" toast.
  return row && row->sender_address[0] != '\0' ? row : nullptr;
}

const char* sender_name_of(const MessageRow* row) {
  // Without a display address the plain address stands in for the name, and the dialog then shows
  // it twice, as "address <address>".
  return row->display_address[0] != '\0' ? row->display_address : row->sender_address;
}

// ---------------------------------------------------------------------------
// Picked set

bool picked_has(const AppState* state, uint64_t key) { return mail_list_is_picked(state, key) != 0; }

void picked_append(AppState* state, uint64_t key) {
  // The picked set holds no 0 and no duplicates. A key that comes when the set is full is dropped
  // without a message.
  if (key == 0 || picked_has(state, key)) return;
  int32_t count = clamp_count(state->picked_count, APP_BULK_KEYS);
  if (count >= APP_BULK_KEYS) return;
  state->picked[count] = key;
  state->picked_count = count + 1;
}

void picked_toggle(AppState* state, uint64_t key) {
  if (key == 0) return;
  int32_t count = clamp_count(state->picked_count, APP_BULK_KEYS);
  for (int32_t i = 0; i < count; i++) {
    if (state->picked[i] != key) continue;
    // The last key moves into the gap, so removal is quick but does not keep the order: taking A
    // out of A, B, C leaves C, B. If the key is itself the last one, it is copied onto itself and
    // then cleared.
    state->picked[i] = state->picked[count - 1];
    state->picked[count - 1] = 0;
    state->picked_count = count - 1;
    return;
  }
  picked_append(state, key);
}

// ---------------------------------------------------------------------------
// Menus and the dialog

void bulk_close(AppState* state) {
  // Closes both the menu and the dialog but leaves state->bulk alone. bulk_confirm depends on
  // that, since it closes the dialog first and submits the request afterwards.
  state->bulk_menu = kMenuNone;
  // Focus is given up only when a bulk element holds it, so closing a menu does not take the
  // keyboard away from another field.
  if (state->focus == FOCUS_BULK_DIALOG || state->focus == FOCUS_BULK_OTHER) ui_dest_switch(state, FOCUS_NONE);
  state->bulk_confirm = 0;
  state->bulk_confirm_text[0] = '\0';
}

// Opens the dialog for `operation` with the keyboard on Cancel.
void confirmation_open(AppState* state, int32_t operation) {
  state->bulk_menu = kMenuNone;
  // The operation code also marks the dialog as open: bulk_confirm does nothing while it is 0.
  // Callers fill state->bulk before this call and write the question after it.
  state->bulk_confirm = operation;
  ui_dest_switch(state, FOCUS_BULK_DIALOG);
}

const char* plural(int32_t count) { return count == 1 ? "" : "s"; }

void folder_confirmation_text(const AppState* state, int32_t operation, int32_t folder, char* out, size_t size) {
  switch (operation) {
    case BULK_EMPTY_TRASH: {
      int32_t total = state->folders[GUI_FOLDER_TRASH].total;
      // The number is shown only when the folder's total is above 0; otherwise the text speaks of
      // every message. A total of 1 gives "1 message in Trash", 3 gives "3 messages in Trash".
      if (total > 0)
        std::snprintf(out, size, "Permanently delete %d message%s in Trash? This cannot be undone.", total,
                      plural(total));
      else
        str_copy_bounded(out, size, "Permanently delete every message in Trash? This cannot be undone.");
      return;
    }
    case BULK_FOLDER_TO_TRASH:
      str_copy_bounded(out, size,
                       folder == GUI_FOLDER_INBOX    ? "Move every message in Inbox to Trash?"
                       : folder == GUI_FOLDER_DRAFTS ? "Move every draft to Trash?"
                                                     : "Move every message in this folder to Trash?");
      return;
    case BULK_FOLDER_READ:
      str_copy_bounded(out, size, "Mark every unread message in this folder as read?");
      return;
    case BULK_RESTORE_TRASH:
      str_copy_bounded(out, size, "Move every message in Trash back to Inbox?");
      return;
    default:
      str_copy_bounded(out, size, "Run this bulk operation?");
      return;
  }
}

const char* sender_confirmation_text(int32_t operation) {
  switch (operation) {
    case BULK_SENDER_TO_TRASH: return "Trash every message from this sender?";
    case BULK_SENDER_READ: return "Mark every unread message from this sender as read?";
    case BULK_SENDER_ARCHIVE: return "Archive every message from this sender?";
    // bulk_choose admits only the sender operations, so what remains for the default here is
    // BULK_SENDER_JOIN. A new sender operation needs its own case, or it would show the question
    // about joining.
    default: return "Join every message from this sender into one draft and move the originals to Trash?";
  }
}

void choose_folder_operation(AppState* state, int32_t operation, int32_t folder) {
  // The generic operation has nothing to confirm and no runner pass of its
  // own: the menu just closes.
  if (operation == BULK_GENERIC) {
    bulk_close(state);
    return;
  }
  // Starting from a fresh record keeps keys or a sender of an earlier request from travelling
  // along with this one.
  state->bulk = BulkRequest{};
  state->bulk.operation = operation;
  state->bulk.folder = folder;
  confirmation_open(state, operation);
  folder_confirmation_text(state, operation, folder, state->bulk_confirm_text, sizeof state->bulk_confirm_text);
}

void choose_sender_operation(AppState* state, int32_t operation) {
  int32_t folder = 0;
  const MessageRow* row = open_sender_row(state, &folder);
  if (!row) {
    toast_show(state, kTextOpenFirst, kSenderToastMs);
    bulk_close(state);
    return;
  }
  state->bulk = BulkRequest{};
  state->bulk.operation = operation;
  state->bulk.folder = folder;
  // The sender is copied into the request, so Confirm acts on the address shown in the dialog even
  // if another message is opened in the meantime.
  str_copy_bounded(state->bulk.sender_address, sizeof state->bulk.sender_address, row->sender_address);
  str_copy_bounded(state->bulk.sender_name, sizeof state->bulk.sender_name, sender_name_of(row));
  confirmation_open(state, operation);
  std::snprintf(state->bulk_confirm_text, sizeof state->bulk_confirm_text, "%s\n%s <%s>",
                sender_confirmation_text(operation), state->bulk.sender_name, state->bulk.sender_address);
}

// Works through the list's own input field: the address replaces whatever the field held, and
// list_add then handles it like typed input.
void sender_to_list(AppState* state, const char* address, int32_t list) {
  TextField* input = list == kListAllow ? &state->list_allow_field : &state->list_block_field;
  text_field_set_text(input, address);
  // list_add returns nothing that is used here, so success is read from the request mark. If it
  // goes from 0 to set, the "Adding" toast appears. If a request was already pending, the mark
  // proves nothing, and only an error text in list_error is shown.
  const int32_t requested_before = state->lists_change_request;
  list_add(state, list);
  if (state->lists_change_request && !requested_before)
    toast_show(state, list == kListAllow ? kTextAddingAllow : kTextAddingBlock, kSenderToastMs);
  else if (state->list_error[0] != '\0')
    toast_show(state, state->list_error, kListErrorToastMs);
}

// The loaded contact with the address of `address`, or null.
const ContactRow* contact_for_address(const AppState* state, const char* address) {
  uint32_t serial = 0;
  int32_t class_code = -1;
  const bool parsed = mailbox_address_parse(address, &serial, &class_code, nullptr, 0, nullptr, 0) != 0;
  int32_t count = clamp_count(state->contact_count, APP_CONTACT_ROWS);
  for (int32_t i = 0; i < count; i++) {
    const ContactRow& row = state->contacts[i];
    // An address that parses is compared by serial number and class, so two spellings of one
    // mailbox match. One that does not parse must equal the contact's text exactly. The first
    // match wins.
    if (parsed ? row.serial_number == static_cast<int64_t>(serial) && row.denomination == class_code
               : std::strcmp(row.address, address) == 0)
      return &row;
  }
  return nullptr;
}

void sender_to_contact_form(AppState* state, const char* address) {
  // While a contacts job runs, the choice has no effect and the form stays as it is.
  if (state->contact_busy) return;
  // A recipient prompt would take this form as its own answer.
  recipient_prompt_end(state);
  // 0 stands for a sender who is not yet a contact. It is reset first so that the serial of an
  // earlier contact cannot stay behind when the lookup finds nobody.
  state->recipient_existing_serial = 0;
  contact_form_fields_set(state, address);
  if (const ContactRow* contact = contact_for_address(state, address)) {
    // A known contact's names and note replace what contact_form_fields_set put in, so the form
    // starts from the stored values.
    text_field_set_text(&state->contact_first_field, contact->first_name);
    text_field_set_text(&state->contact_last_field, contact->last_name);
    text_field_set_text(&state->contact_note_field, contact->description);
    state->recipient_existing_serial = static_cast<uint64_t>(contact->serial_number);
  }
  // The lookup above sees only rows that are already loaded, so a list that is not there yet is
  // requested now.
  if (!state->contacts_loaded) contacts_reload_request(state);
  state->pane_notices[NOTICE_CONTACTS][0] = '\0';
  state->contact_prefilled = 1;  // the address stays the sender's
  state->contact_form = kContactFormOpen;
  ui_dest_switch(state, FOCUS_CONTACT_FIRST);
}

void choose_sender_action(AppState* state, int32_t choice) {
  // The menu closes before the sender is looked up, so it is gone on every path. It also comes
  // before the contact form moves the keyboard to its first field.
  bulk_close(state);
  int32_t folder = 0;
  const MessageRow* row = open_sender_row(state, &folder);
  if (!row) {
    toast_show(state, kTextOpenFirst, kSenderToastMs);
    return;
  }
  // The local copy keeps the address independent of the message row while the calls below change
  // the state.
  char address[sizeof row->sender_address];
  str_copy_bounded(address, sizeof address, row->sender_address);
  if (choice == kChooseAllow) sender_to_list(state, address, kListAllow);
  else if (choice == kChooseBlock) sender_to_list(state, address, kListBlock);
  else sender_to_contact_form(state, address);
}

void bulk_submit(AppState* state) {
  // The busy mark stays set until bulk_result_apply. Until then picked_bulk_start, bulk_choose and
  // bulk_confirm refuse to act, which keeps state->bulk unchanged for the running request. New
  // code that writes state->bulk has to test bulk_busy first.
  state->bulk_request = 1;
  state->bulk_busy = 1;
}

// Confirm: deleting keys forever takes them out of view and out of the picked
// set at once; the page reload after the result brings back any that stayed.
void bulk_confirm(AppState* state) {
  if (state->bulk_confirm == 0 || state->bulk_busy) return;
  if (state->bulk_confirm == BULK_DELETE_KEYS) {
    // The loop reads the request's own keys, not the picked set, because confirm_delete_forever
    // can also be given keys that were never picked.
    int32_t count = clamp_count(state->bulk.key_count, APP_BULK_KEYS);
    for (int32_t i = 0; i < count; i++) {
      uint64_t key = state->bulk.keys[i];
      mail_list_hide_row(state, key);
      mail_list_drop_selection(state, key);
      search_hit_remove_key(state, key);
    }
    picked_clear(state);
  }
  // The operation code has to be used before this call, which resets it to 0.
  bulk_close(state);
  bulk_submit(state);
}

}  // namespace

// ---------------------------------------------------------------------------
// Picking

void mail_row_pick_toggle(AppState* state, int32_t position) {
  if (!state) return;
  // In search mode a position indexes the hits directly, and drafts are refused here. Otherwise
  // pickable_key maps the position to a notice row or a page row.
  if (state->search_mode) {
    int32_t hits = clamp_count(state->search_hit_count, APP_PAGE_ROWS);
    if (position < 0 || position >= hits || state->search_hits[position].draft) return;
    picked_toggle(state, state->search_hits[position].id);
    return;
  }
  picked_toggle(state, pickable_key(state, position));
}

// Flag 0 clears the set and 1 adds the visible rows; other values do nothing. Adding keeps earlier
// picks: with A picked and A, B and a draft visible, the set becomes A, B. It stops when the set
// is full.
void mail_list_pick_all(AppState* state, int32_t flag) {
  if (!state) return;
  if (flag == 0) {
    picked_clear(state);
    return;
  }
  if (flag != 1) return;
  int32_t positions = mail_list_row_count(state);
  for (int32_t position = 0; position < positions && state->picked_count < APP_BULK_KEYS; position++)
    picked_append(state, pickable_key(state, position));
}

void picked_clear(AppState* state) {
  if (!state) return;
  std::memset(state->picked, 0, sizeof state->picked);
  state->picked_count = 0;
}

// Answers 1 as soon as one picked key belongs to a notice row or to a page row that is not
// downloaded. A key found in neither list does not count, so the answer covers only the rows now
// listed.
int32_t picked_on_server(const AppState* state) {
  if (!state) return 0;
  int32_t picked = clamp_count(state->picked_count, APP_BULK_KEYS);
  if (picked == 0) return 0;
  int32_t notice_count = 0, row_count = 0;
  const NoticeRow* notices = mail_list_extra_rows(state, &notice_count);
  const MessageRow* rows = mail_list_page_rows(state, &row_count);
  for (int32_t i = 0; i < picked; i++) {
    uint64_t key = state->picked[i];
    for (int32_t e = 0; notices && e < notice_count; e++)
      if (notices[e].id == key) return 1;
    for (int32_t r = 0; rows && r < row_count; r++)
      if (rows[r].id == key && rows[r].not_downloaded) return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Bulk operations

void picked_bulk_start(AppState* state, int32_t operation) {
  if (!state || operation < BULK_PICKED_TRASH || operation > BULK_PICKED_RESTORE) return;
  int32_t picked = clamp_count(state->picked_count, APP_BULK_KEYS);
  if (picked == 0 || state->bulk_busy) return;
  // Trash of rows already in Trash deletes them forever: ask first.
  if (!state->search_mode && state->current_folder == GUI_FOLDER_TRASH &&
      (operation == BULK_PICKED_TRASH || operation == BULK_DELETE_KEYS)) {
    // The picked set is only read here, so cancelling the dialog leaves the picks in place.
    confirm_delete_forever(state, state->picked, picked);
    return;
  }
  // A message that is only a notice has no body to mark or move.
  if (operation != BULK_PICKED_TRASH && operation != BULK_PICKED_RESTORE && picked_on_server(state)) {
    toast_show(state, kTextOnServer, kOnServerToastMs);
    return;
  }
  // An open confirmation asked about the request this one replaces.
  bulk_close(state);
  state->bulk = BulkRequest{};
  state->bulk.operation = operation;
  // In search mode the rows are hits and not the current folder's page, so the request carries 0
  // instead of that folder.
  state->bulk.folder = state->search_mode ? 0 : state->current_folder;
  // The keys must be copied before picked_clear below wipes the set. The clamped count keeps the
  // copy within the picked array.
  std::memcpy(state->bulk.keys, state->picked, static_cast<size_t>(picked) * sizeof(uint64_t));
  state->bulk.key_count = picked;
  // Rows that will leave the view disappear at once, without waiting for the result. An operation
  // that keeps messages where they are leaves its rows visible.
  if (operation == BULK_PICKED_TRASH || operation == BULK_PICKED_ARCHIVE || operation == BULK_PICKED_RESTORE)
    for (int32_t i = 0; i < picked; i++) mail_list_hide_row(state, state->bulk.keys[i]);
  state->bulk_report[0] = '\0';
  picked_clear(state);
  bulk_submit(state);
}

void confirm_delete_forever(AppState* state, const uint64_t* keys, int32_t count) {
  if (!state) return;
  // The keys may be the picked set itself, which stays until Confirm.
  state->bulk = BulkRequest{};
  // state->bulk has just been emptied, so `keys` must not point into state->bulk.keys; the loop
  // below would then read cleared values.
  state->bulk.operation = BULK_DELETE_KEYS;
  state->bulk.folder = GUI_FOLDER_TRASH;
  int32_t taken = 0;
  for (int32_t i = 0; keys && i < count && taken < APP_BULK_KEYS; i++)
    if (keys[i] != 0) state->bulk.keys[taken++] = keys[i];
  state->bulk.key_count = taken;
  // A null list or one holding only zeros opens no dialog.
  if (taken == 0) return;
  confirmation_open(state, BULK_DELETE_KEYS);
  std::snprintf(state->bulk_confirm_text, sizeof state->bulk_confirm_text,
                "Permanently delete %d message%s? This cannot be undone.", taken, plural(taken));
}

void confirm_delete_forever_guarded(AppState* state, const uint64_t* keys, int32_t count) {
  // confirm_delete_forever replaces state->bulk without looking at the busy mark. Callers that
  // have not tested it themselves, as picked_bulk_start does, should come through here.
  if (!state || state->bulk_busy || count <= 0) return;
  confirm_delete_forever(state, keys, count);
}

void bulk_choose(AppState* state, int32_t choice, int32_t folder) {
  if (!state || state->bulk_busy) return;
  // The choice's code range decides the path: folder operations, sender operations, or the local
  // choices 9 to 11 that change a list or open the contact form. Only the folder operations use
  // `folder`; a choice outside the ranges does nothing.
  if (choice >= BULK_GENERIC && choice <= BULK_RESTORE_TRASH) {
    if (!folder_valid(folder)) return;
    choose_folder_operation(state, choice, folder);
  } else if (choice >= BULK_SENDER_TO_TRASH && choice <= BULK_SENDER_JOIN) {
    choose_sender_operation(state, choice);
  } else if (choice >= kChooseAllow && choice <= kChooseContact) {
    choose_sender_action(state, choice);
  }
}

void bulk_event(AppState* state, int32_t type, int32_t choice, int32_t folder) {
  if (!state) return;
  // An event without a usable folder, such as -1, falls back to the current one. bulk_choose still
  // checks for itself because it can be called directly.
  if (!folder_valid(folder)) folder = state->current_folder;
  switch (type) {
    case kEventClose:
      bulk_close(state);
      return;
    case kEventFolderMenu:
      // A second event for the same folder closes the menu, while one for another folder moves the
      // open menu there.
      if (state->bulk_menu == kMenuFolder && state->bulk_menu_folder == folder) {
        bulk_close(state);
        return;
      }
      state->bulk_menu = kMenuFolder;
      state->bulk_menu_folder = folder;
      return;
    case kEventSenderMenu: {
      if (state->bulk_menu == kMenuSender) {
        bulk_close(state);
        return;
      }
      int32_t open_folder = 0;
      // Any open message is enough to show the menu. Whether it has a sender address is tested
      // later, when a choice is made.
      if (!open_message_row(state, &open_folder, nullptr)) {
        toast_show(state, kTextOpenFirst, kSenderToastMs);
        return;
      }
      state->bulk_menu = kMenuSender;
      return;
    }
    case kEventChoose:
      bulk_choose(state, choice, folder);
      return;
    case kEventConfirm:
      bulk_confirm(state);
      return;
    default:
      return;
  }
}

void confirm_close(AppState* state) {
  if (state) bulk_close(state);
}

void bulk_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  state->bulk_busy = 0;
  // The result's own text comes first. If it is empty, a finished join says "Joined into a draft",
  // any other finished operation "Done", and a failure "Bulk operation failed".
  const char* text = result->bulk.text;
  str_copy_bounded(state->bulk_report, sizeof state->bulk_report, text);
  if (result->bulk.request.operation == BULK_SENDER_JOIN && result->status == CORE_CODE_DONE)
    toast_show(state, text[0] != '\0' ? text : kTextJoined, kResultToastMs);
  else
    toast_show(state, text[0] != '\0' ? text : result->status != CORE_CODE_DONE ? kTextFailed : kTextDone,
               kResultToastMs);
  // Every folder may have changed; reloading the page also brings back rows
  // hidden for the operation that it did not change.
  for (int32_t folder = 0; folder < APP_FOLDERS; folder++) state->folder_pages[folder] = 0;
  // The page on view is loaded again, with a page number below 1 raised to 1.
  list_page_request(state, state->current_folder, state->current_page > 1 ? state->current_page : 1);
  if (state->notices_poll_active) state->notices_poll_ms = 0;
}

// ---------------------------------------------------------------------------
// Contacts jobs

void contacts_reload_request(AppState* state) {
  if (!state) return;
  // Once the contacts are loaded this call does nothing new, so it serves the first load and is
  // not a way to refresh.
  if (state->contacts_loaded && !state->contacts_list_request) return;
  state->contacts_list_request = 1;
}

// One contacts job at a time: the frame loop queues it with a copy of the
// record. The busy mark is the pending test: it is set with the request and
// stays until the result, so a queued record is never overwritten.
void contact_job_request(AppState* state, int32_t kind, const ContactRecord* record) {
  // A call during a running job is dropped, not queued, and the caller gets no sign of it.
  if (!state || !record || state->contact_busy) return;
  // The record is copied, so the caller's own may go away right after the call.
  state->contact_op = *record;
  state->contact_op_kind = kind;
  state->contact_op_request = 1;
  state->contact_busy = 1;
  state->pane_notices[NOTICE_CONTACTS][0] = '\0';
}
