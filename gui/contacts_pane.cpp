/*
 * Turns clicks on contacts and attachment cards into job requests, and applies the results to
 * AppState. A contact change is checked, packed into a ContactRecord and requested while
 * contact_busy is clear; its result settles the form first and then, if it brings a list, replaces
 * the rows and the lookup index. A download goes from the card through the save dialog to
 * download_start, which claims a slot; progress events find that slot by job number, the result by
 * message and attachment. The recipient prompt shares the contact form, so saving, loading and the
 * directory each move it on or end it.
 */
#include "gui/contacts_pane.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/compose.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"

namespace {

#define TEXT_CONTACT_CHANGE_FAILED "Contact change failed"
#define TEXT_CONTACTS_UPDATED "Contacts updated"
#define TEXT_CONTACTS_LOAD_FAILED "Could not load contacts"
#define TEXT_NAME_THE_RECIPIENT "Enter a name to save this recipient"
// A printf format: its one %s takes the example address.
#define TEXT_ADD_DENOMINATION "Add the denomination to the address, for example %s"
#define TEXT_TOO_MANY_DOWNLOADS "Too many downloads running"
#define TEXT_CANCEL_ARMED "Click the X again to cancel this download"
#define TEXT_CANCELLING "Cancelling..."
#define TEXT_CANCELLED "Cancelled"
#define TEXT_DOWNLOAD_FAILED "Download failed"
#define TEXT_ATTACHMENT_SAVED "Attachment saved"

constexpr int32_t kToastChangeFailedMs = 3000;
constexpr int32_t kToastChangedMs = 2000;
constexpr int32_t kToastTooManyMs = 2000;
constexpr int32_t kToastCancelArmedMs = 4000;
constexpr int32_t kToastSavedMs = 2500;

// Values of AppState.contact_form. The form and the delete question share this one field, so
// opening either replaces the other.
enum : int32_t {
  CONTACT_FORM_CLOSED = 0,
  CONTACT_FORM_OPEN = 1,
  CONTACT_FORM_CONFIRM_DELETE = 2,
};

// Commands of contact_row_action. The directory command's row counts in the directory results, and
// the last two take no row; the others need a contact row.
enum : int32_t {
  CONTACT_SELECT = 0,
  CONTACT_FAVOURITE = 1,
  CONTACT_DELETE = 2,
  CONTACT_WRITE_TO = 3,
  CONTACT_FROM_DIRECTORY = 5,
  CONTACT_NEVER_ASK = 6,
  CONTACT_NAME_RECIPIENT = 7,
};

// Commands of attachment_card_action; both save commands take the same path through the dialog.
enum : int32_t {
  CARD_SAVE = 0,
  CARD_CANCEL = 1,
  CARD_OPEN = 2,
  CARD_SAVE_AS = 3,
};

// States of a DownloadSlot. Free is 0, so a zeroed slot reads as free. Only a running slot is
// protected: a new download may take over any other.
enum : int32_t {
  DOWNLOAD_FREE = 0,
  DOWNLOAD_RUNNING = 1,
  DOWNLOAD_SAVED = 2,
  DOWNLOAD_FAILED = 3,
  DOWNLOAD_CANCELLED = 4,
};

constexpr int32_t kDialogDownload = 10;  // FileDialogKind of the attachment save dialog
// Bounds the index: at 1 << 20 entries the table has 1 << 21 slots, so the doubling below stays
// well within int32_t.
constexpr int32_t kIndexEntriesMax = 1 << 20;

char* status_text(AppState* state) { return state->pane_notices[NOTICE_CONTACTS]; }

void status_set(AppState* state, const char* text) {
  str_copy_bounded(status_text(state), sizeof state->pane_notices[NOTICE_CONTACTS], text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies at most size - 1 bytes of `text` (first `length` bytes), never
// ending inside a UTF-8 character.
void copy_cut(char* out, size_t size, const char* text, size_t length) {
  // With size 0 the subtraction below would wrap to a huge length.
  if (size == 0) return;
  if (length > size - 1) {
    // text[length] is the first byte left out; while it continues a character, the cut moves back
    // to that character's start. With size 4 and the bytes 61 62 C3 A9, length drops to 3, A9 is a
    // continuation, so length becomes 2 and only "ab" is copied.
    length = size - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) length--;
  }
  std::memcpy(out, text, length);
  out[length] = '\0';
}

// A failed save points at the field to mend: the address, unless the
// directory filled it (then it is fixed and the name is what to change).
void save_failure_focus(AppState* state) {
  ui_dest_switch(state, state->contact_prefilled ? FOCUS_CONTACT_FIRST : FOCUS_CONTACT_ADDRESS);
}

// The kinds whose result contact_change_apply settles. A change kind missing here would leave
// contact_busy set after its job, and further changes would be turned away.
bool is_change_kind(int32_t kind) {
  return kind == JOB_KIND_CONTACT_SAVE || kind == JOB_KIND_CONTACT_DELETE || kind == JOB_KIND_CONTACT_FAVOURITE ||
         kind == JOB_KIND_NEVER_ASK;
}

// First, a blank and last name; either alone; else the address.
void display_name_fill(ContactRow* row) {
  const bool first = row->first_name[0] != '\0';
  const bool last = row->last_name[0] != '\0';
  if (first && last) {
    // Each part is held to 63 bytes so that a long first name cannot push out the last one; the
    // result is at most 127 bytes and the terminator.
    std::snprintf(row->display_name, sizeof row->display_name, "%.63s %.63s", row->first_name, row->last_name);
  } else if (first || last) {
    str_copy_bounded(row->display_name, sizeof row->display_name, first ? row->first_name : row->last_name);
  } else {
    str_copy_bounded(row->display_name, sizeof row->display_name, row->address);
  }
}

// Open addressing at half load at most: twice the power of two that holds
// every entry (and at least 8 of them).
void contacts_index_rebuild(AppState* state, const ContactIndexEntry* entries, int32_t count) {
  // The old table goes first. If the allocation below fails, the index stays null with capacity 0
  // instead of pointing at freed memory.
  std::free(state->contacts_index);
  state->contacts_index = nullptr;
  state->contacts_index_capacity = 0;
  if (!entries || count < 0) count = 0;
  if (count > kIndexEntriesMax) count = kIndexEntriesMax;
  // For 8 entries room stays 8 and the table gets 16 slots; for 9 it becomes 16 and 32. An empty
  // list still gets 16.
  int32_t room = 8;
  while (room < count) room <<= 1;
  const int32_t capacity = room * 2;
  // Must be zeroed: a serial number of 0 marks a free slot.
  auto* table = static_cast<ContactIndexEntry*>(std::calloc(static_cast<size_t>(capacity), sizeof(ContactIndexEntry)));
  if (!table) return;
  // Works as a wrap-around only because the capacity is a power of two.
  const uint32_t mask = static_cast<uint32_t>(capacity) - 1;
  for (int32_t i = 0; i < count; i++) {
    const ContactIndexEntry& entry = entries[i];
    if (entry.serial_number == 0) continue;  // would read as a free slot
    // Starts at the home slot and steps on to the next free one, wrapping at the end. The search
    // ends because at least half of the slots stay free. A lookup has to use the same home
    // function and the same stepping.
    uint32_t slot = contacts_index_home(static_cast<uint64_t>(entry.serial_number),
                                        static_cast<uint32_t>(entry.denomination), capacity);
    while (table[slot].serial_number != 0) slot = (slot + 1) & mask;
    table[slot] = entry;
  }
  state->contacts_index = table;
  state->contacts_index_capacity = capacity;
}

// Replaces the rows and the index, and keeps the selection on the same contact. The row number
// alone would not do, since the new list may be in another order.
void contacts_list_apply(AppState* state, const JobResultContacts& contacts) {
  const int32_t selected = state->contact_selected;
  const bool had_selection = selected >= 0 && selected < state->contact_count && selected < APP_CONTACT_ROWS;
  // Read before the loop below overwrites the rows it comes from.
  const int64_t selected_serial = had_selection ? state->contacts[selected].serial_number : 0;
  int32_t count = contacts.row_count;
  if (count < 0) count = 0;
  if (count > APP_CONTACT_ROWS) count = APP_CONTACT_ROWS;
  for (int32_t i = 0; i < count; i++) {
    state->contacts[i] = contacts.rows[i];
    display_name_fill(&state->contacts[i]);
  }
  state->contact_count = count;
  state->contacts_loaded = 1;
  contacts_index_rebuild(state, contacts.index, contacts.index_size);
  // Stays -1 when the selected contact is not among the new rows.
  state->contact_selected = -1;
  for (int32_t i = 0; had_selection && i < count; i++) {
    if (state->contacts[i].serial_number != selected_serial) continue;
    state->contact_selected = i;
    break;
  }
  state->contacts_choice = contacts.parameter;
}

void recipient_prompt_resume(AppState* state) {
  if (!state->recipient_waiting_contacts) return;
  // Cleared before the call, so that the prompt resumes once per wait and a new wait begun inside
  // it is kept.
  state->recipient_waiting_contacts = 0;
  recipient_prompt_next(state);
}

// Ends a contact change. A failed save leaves the form open with its text and reports in the
// status line; the other kinds also raise a toast. A successful save closes and empties the form.
void contact_change_apply(AppState* state, const JobResult* result) {
  // Cleared on failure too, or no further change could be requested.
  state->contact_busy = 0;
  // The change's own text goes before the job's general message.
  const char* text = result->contacts.change_text[0] ? result->contacts.change_text : result->message;
  if (result->status != CORE_CODE_DONE) {
    status_set(state, text[0] ? text : TEXT_CONTACT_CHANGE_FAILED);
    if (result->kind == JOB_KIND_CONTACT_SAVE)
      save_failure_focus(state);
    else
      toast_show(state, status_text(state), kToastChangeFailedMs);
    return;
  }
  toast_show(state, text[0] ? text : TEXT_CONTACTS_UPDATED, kToastChangedMs);
  if (result->kind == JOB_KIND_CONTACT_SAVE) {
    state->contact_form = CONTACT_FORM_CLOSED;
    state->contact_op.prompt_serial_number = 0;
    // Forgets the contact being replaced; otherwise the next save would carry its serial number as
    // editing_serial_number.
    state->recipient_existing_serial = 0;
    contact_form_fields_set(state, "");
    status_set(state, "");
    state->contact_prefilled = 0;
    ui_dest_switch(state, FOCUS_NONE);
  }
  // Saving or never asking answers the prompt for this recipient, so it moves on; deleting and
  // marking a favourite leave it alone.
  if (result->kind == JOB_KIND_CONTACT_SAVE || result->kind == JOB_KIND_NEVER_ASK) recipient_prompt_skip(state);
}

// ---------------------------------------------------------------------------
// Downloads

// The open message of the current folder's selected row with its list key.
// Search hits are shown from their own record, so none while searching.
const MessageDetail* open_message(const AppState* state, uint64_t* key) {
  if (state->search_mode || state->extra_row_selected != 0) return nullptr;
  if (state->current_folder < 0 || state->current_folder >= APP_FOLDERS) return nullptr;
  const FolderBlock& block = state->folders[state->current_folder];
  const int32_t row = state->selected_row;
  if (row < 0 || row >= block.row_count || row >= APP_PAGE_ROWS) return nullptr;
  // The row list and the fetched messages are separate arrays. Unless the ids agree, the record at
  // this row belongs to another message or has not arrived, and its attachments must not be used.
  if (block.rows[row].id == 0 || block.fetched[row].id != block.rows[row].id) return nullptr;
  *key = block.rows[row].id;
  return &block.fetched[row];
}

// Both parts are needed: attachment indexes start again with each message.
bool slot_is(const DownloadSlot& slot, int64_t key, int32_t index) {
  return slot.message_key == key && slot.attachment_index == index;
}

DownloadSlot* running_slot(AppState* state, int64_t key, int32_t index) {
  for (DownloadSlot& slot : state->downloads)
    if (slot.state == DOWNLOAD_RUNNING && slot_is(slot, key, index)) return &slot;
  return nullptr;
}

// Ends the wait for the save dialog, which lets the next save click through. The download record
// may keep its old content, since that click zeroes it.
void request_drop(AppState* state) { state->download_dialog_pending = 0; }

void refuse_download(AppState* state) {
  toast_show(state, TEXT_TOO_MANY_DOWNLOADS, kToastTooManyMs);
  request_drop(state);
}

// The frame loop opens the path with the system's opener ("" the downloads folder).
void open_request(AppState* state, const char* path) {
  str_copy_bounded(state->open_path, sizeof state->open_path, path);
  state->open_path_request = 1;
}


// Accepts both separators, so "C:\docs\a.pdf" and "/docs/a.pdf" both give "a.pdf". A path without
// a separator is returned whole.
const char* file_name_of(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

// The save dialog's answer: folder and file name of the chosen path.
void save_dialog_done(AppState* state, const UiEventFileDialog& dialog) {
  // An answer nobody waits for is dropped, as the download record may no longer describe a wanted
  // attachment.
  if (!state->download_dialog_pending) return;
  // No path: the dialog was closed without a choice.
  if (dialog.count < 1) {
    request_drop(state);
    return;
  }
  // A copy of its own, because the path is cut into a folder in place.
  char path[UI_PATH_SIZE];
  str_copy_bounded(path, sizeof path, dialog.paths[0]);
  char* separator = nullptr;
  for (char* p = path; *p; p++)
    if (*p == '/' || *p == '\\') separator = p;
  // Either the folder or the file name is missing, so there is nowhere to save.
  if (!separator || separator[1] == '\0') {
    request_drop(state);
    return;
  }
  // Must come before the cut: for a root folder the terminator lands on the first byte of this
  // name. "/a.pdf" becomes "/" and "/home/a.pdf" becomes "/home".
  str_copy_bounded(state->download.name, sizeof state->download.name, separator + 1);
  // A root folder keeps its separator: "/" or a drive's "C:\".
  const bool root = separator == path || (separator == path + 2 && path[1] == ':');
  separator[root ? 1 : 0] = '\0';
  download_start(state, path);
}

void progress_apply(AppState* state, const UiEventTransfer& transfer) {
  // Finds running slots only, so progress that arrives after the result changes nothing.
  DownloadSlot* slot = download_slot_by_job(state, transfer.sequence);
  if (!slot) return;
  slot->percent = transfer.percent;
  slot->bytes_done = static_cast<int64_t>(transfer.bytes_done);
  // A total of 0, or one that turns negative in the cast, leaves the size the message listed.
  if (static_cast<int64_t>(transfer.bytes_total) > 0) slot->bytes_total = static_cast<int64_t>(transfer.bytes_total);
  download_label_update(slot);
}

}  // namespace

// ---------------------------------------------------------------------------
// Contacts

void contact_row_action(AppState* state, int32_t row, int32_t command) {
  if (!state) return;
  // Handled in two steps: first the commands that need no contact row, then, after the range
  // check, those that do. A row command placed in the first switch would miss that check.
  switch (command) {
    case CONTACT_NAME_RECIPIENT:
      if (!state->recipient_prompt_active || state->contact_busy) return;
      state->contact_form = CONTACT_FORM_OPEN;
      ui_dest_switch(state, FOCUS_CONTACT_FIRST);
      return;
    case CONTACT_NEVER_ASK: {
      if (!state->recipient_prompt_active || state->contact_busy) return;
      uint32_t serial = 0;
      int32_t class_code = -1;
      // The address must parse and name a denomination; class_code stays negative when it has
      // none. The click then does nothing.
      if (!mailbox_address_parse(state->contact_address, &serial, &class_code, nullptr, 0, nullptr, 0) ||
          class_code < 0)
        return;
      ContactRecord record{};
      record.serial_number = serial;
      record.class_code = class_code;
      str_copy_bounded(record.address, sizeof record.address, state->contact_address);
      contact_job_request(state, JOB_KIND_NEVER_ASK, &record);
      return;
    }
    case CONTACT_FROM_DIRECTORY:
      if (row < 0 || row >= state->dir_result_count || row >= APP_DIRECTORY_ROWS) return;
      // Ends the prompt first; while it is active a save would be recorded as the answer to it.
      recipient_prompt_end(state);
      state->contact_form = CONTACT_FORM_OPEN;
      state->recipient_existing_serial = 0;  // a new contact replaces none
      contact_form_fields_set(state, state->dir_results[row].address);
      // Marks the address as given, so a failed save sends the focus to the name instead.
      state->contact_prefilled = 1;
      ui_dest_switch(state, FOCUS_CONTACT_FIRST);
      return;
    default:
      break;
  }
  if (row < 0 || row >= state->contact_count || row >= APP_CONTACT_ROWS) return;
  const ContactRow& contact = state->contacts[row];
  switch (command) {
    case CONTACT_SELECT:
      // A click on the selected row clears the selection.
      state->contact_selected = state->contact_selected == row ? -1 : row;
      ui_dest_switch(state, FOCUS_NONE);
      return;
    case CONTACT_FAVOURITE: {
      if (state->contact_busy) return;
      ContactRecord record{};
      record.serial_number = static_cast<uint64_t>(contact.serial_number);
      record.class_code = contact.denomination;
      // Asks for the opposite of what the row shows. The row itself is left alone here and changes
      // when a new list is applied.
      record.favourite = contact.favourite ? 0 : 1;
      contact_job_request(state, JOB_KIND_CONTACT_FAVOURITE, &record);
      return;
    }
    case CONTACT_DELETE:
      if (state->contact_busy) return;
      // Only opens the question; nothing is deleted yet. The serial number is kept because a list
      // arriving before the answer may put another contact at this row.
      state->contact_delete_serial = static_cast<uint64_t>(contact.serial_number);
      state->contact_selected = row;
      state->contact_form = CONTACT_FORM_CONFIRM_DELETE;
      ui_dest_switch(state, FOCUS_NONE);
      return;
    case CONTACT_WRITE_TO:
      compose_write_to(state, contact.address);
      return;
    default:
      return;
  }
}

// Empties the names and the note and sets the address, "" for a blank form. The prefilled mark and
// the serial of a replaced contact are not touched; callers set those themselves.
void contact_form_fields_set(AppState* state, const char* address) {
  text_field_clear(&state->contact_first_field);
  text_field_clear(&state->contact_last_field);
  text_field_clear(&state->contact_note_field);
  text_field_set_text(&state->contact_address_field, address);
}

// Checks the form and requests the save. Returns 0 with the reason in the status line and the
// focus on the field to mend, 1 when the form is valid, even if a running change keeps the request
// from being made.
int32_t contact_save_request(AppState* state) {
  if (!state) return 0;
  uint32_t serial = 0;
  int32_t class_code = -1;
  char error[APP_TEXT_SIZE];
  if (!mailbox_address_parse(state->contact_address, &serial, &class_code, nullptr, 0, error, sizeof error)) {
    status_set(state, error);
    save_failure_focus(state);
    return 0;
  }
  if (class_code < 0) {
    char example[64];
    // Builds the hint from the serial just typed and class 0, so the user sees their own number in
    // the expected form.
    mailbox_address_format(serial, 0, example, sizeof example);
    std::snprintf(status_text(state), sizeof state->pane_notices[NOTICE_CONTACTS], TEXT_ADD_DENOMINATION, example);
    save_failure_focus(state);
    return 0;
  }

  ContactRecord record{};
  record.serial_number = serial;
  record.class_code = class_code;
  // Written anew from the parsed parts, so the stored address does not depend on how it was typed.
  mailbox_address_format(serial, class_code, record.address, sizeof record.address);
  const char* first = state->contact_first;
  while (is_blank(*first)) first++;
  // A recipient being prompted for needs a name; a first name of blanks only counts as empty.
  // Outside the prompt a contact may be saved without one.
  if (state->recipient_prompt_active && first[0] == '\0' && state->contact_last[0] == '\0') {
    status_set(state, TEXT_NAME_THE_RECIPIENT);
    ui_dest_switch(state, FOCUS_CONTACT_FIRST);
    return 0;
  }
  // Finds the end of the first word, where the name may be split.
  const char* blank = first;
  while (*blank && !is_blank(*blank)) blank++;
  if (state->contact_last[0] == '\0' && *blank != '\0') {
    // "Ann Lee" typed into the first name alone names both.
    copy_cut(record.first_name, sizeof record.first_name, first, static_cast<size_t>(blank - first));
    const char* rest = blank;
    while (is_blank(*rest)) rest++;
    // Takes all the remaining words: "Ann van Dyk" gives "Ann" and "van Dyk". With just a trailing
    // blank the last name is empty.
    copy_cut(record.last_name, sizeof record.last_name, rest, std::strlen(rest));
  } else {
    // With a last name given, or a single word, nothing is split: "Mary Ann" and "Lee" stay as
    // they are.
    copy_cut(record.first_name, sizeof record.first_name, first, std::strlen(first));
    copy_cut(record.last_name, sizeof record.last_name, state->contact_last, std::strlen(state->contact_last));
  }
  str_copy_bounded(record.note, sizeof record.note, state->contact_note);
  // 0 tells that the save does not answer a prompt.
  record.prompt_serial_number = state->recipient_prompt_active ? serial : 0;
  // Not 0 when the save replaces an existing contact.
  record.editing_serial_number = state->recipient_existing_serial;

  // Comes after the checks, so mistakes are still reported while another change runs; the typed
  // form stays for a later try.
  if (state->contact_busy) return 1;
  status_set(state, "");
  contact_job_request(state, JOB_KIND_CONTACT_SAVE, &record);
  return 1;
}

void contacts_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  // Settles the change before the list, because one result can carry both. A change without a
  // valid list leaves the rows as they were.
  if (is_change_kind(result->kind)) contact_change_apply(state, result);
  if (result->contacts.valid) {
    contacts_list_apply(state, result->contacts);
    recipient_prompt_resume(state);
    return;
  }
  if (result->kind != JOB_KIND_CONTACT_LIST) return;
  // Shown once; the next visit or refresh asks again.
  state->contacts_loaded = 1;
  // The prompt goes on after a failed load too, or it would wait for a list that is not coming.
  recipient_prompt_resume(state);
  status_set(state, result->message[0] ? result->message : TEXT_CONTACTS_LOAD_FAILED);
}

// ---------------------------------------------------------------------------
// Attachment downloads

void attachment_card_action(AppState* state, int32_t attachment_index, int32_t command) {
  // Works on the open message only: with none, or an index outside its attachments, the click is
  // ignored.
  if (!state) return;
  uint64_t key = 0;
  const MessageDetail* message = open_message(state, &key);
  if (!message || attachment_index < 0 || attachment_index >= message->attachment_count ||
      attachment_index >= CORE_MAX_ATTACHMENTS)
    return;
  const AttachmentRow& attachment = message->attachments[attachment_index];
  const int64_t message_key = static_cast<int64_t>(key);
  switch (command) {
    case CARD_SAVE:
    case CARD_SAVE_AS:
      // There is one download record, shared by the dialog and the request. Until both are done
      // with it, a second save must not overwrite it.
      if (state->download_request || state->download_dialog_pending) return;
      std::memset(&state->download, 0, sizeof state->download);
      state->download.message_key = message_key;
      state->download.attachment_id = attachment.attachment_id;
      state->download.attachment_index = attachment_index;
      str_copy_bounded(state->download.name, sizeof state->download.name, attachment.name);  // the suggestion
      // Becomes the slot's total until progress reports a better one.
      state->download_expected_size = attachment.size_bytes;
      state->download_dialog_pending = 1;
      state->file_dialog_kind = kDialogDownload;
      state->open_files_request = 1;
      return;
    case CARD_CANCEL: {
      DownloadSlot* slot = running_slot(state, message_key, attachment_index);
      if (!slot) return;
      // The arm holds the index plus 1, so that 0 can mean unarmed: the first attachment arms as
      // 1. A click on another attachment's X moves the arm there instead of cancelling.
      if (state->download_cancel_arm != attachment_index + 1) {
        // One stray click on the X must not throw a long download away.
        state->download_cancel_arm = attachment_index + 1;
        toast_show(state, TEXT_CANCEL_ARMED, kToastCancelArmedMs);
        return;
      }
      state->download_cancel_arm = 0;
      state->download_cancel_request = 1;
      state->download_cancel_job = slot->job;
      // The slot stays running until the job's result arrives; meanwhile its label shows this text
      // in place of the progress.
      str_copy_bounded(slot->status_text, sizeof slot->status_text, TEXT_CANCELLING);
      download_label_update(slot);
      return;
    }
    case CARD_OPEN:
      // A copy saved through a slot is opened first; the path in the message's own record serves
      // when no slot holds one.
      for (const DownloadSlot& slot : state->downloads) {
        if (slot.state != DOWNLOAD_SAVED || !slot_is(slot, message_key, attachment_index)) continue;
        open_request(state, slot.saved_path);
        return;
      }
      if (attachment.file_path[0] != '\0') open_request(state, attachment.file_path);
      return;
    default:
      return;
  }
}

// Claims a slot for the attachment in the download record and raises the request. Without a
// pending dialog, with an empty folder or with a request still waiting it does nothing.
void download_start(AppState* state, const char* folder) {
  if (!state || !state->download_dialog_pending || !folder || folder[0] == '\0' || state->download_request) return;
  const int64_t key = state->download.message_key;
  const int32_t index = state->download.attachment_index;
  DownloadSlot* chosen = nullptr;
  // First choice is the slot that already shows this attachment, so it does not appear in two. If
  // that one is running, the new download is refused.
  for (DownloadSlot& slot : state->downloads) {
    if (slot.state == DOWNLOAD_FREE || !slot_is(slot, key, index)) continue;
    if (slot.state == DOWNLOAD_RUNNING) {
      refuse_download(state);
      return;
    }
    chosen = &slot;
    break;
  }
  // Second choice is a free slot.
  for (DownloadSlot& slot : state->downloads) {
    if (chosen) break;
    if (slot.state == DOWNLOAD_FREE) chosen = &slot;
  }
  // Last choice is the first slot that is not running; its finished download is forgotten.
  for (DownloadSlot& slot : state->downloads) {
    if (chosen) break;
    if (slot.state != DOWNLOAD_RUNNING) chosen = &slot;
  }
  if (!chosen) {
    refuse_download(state);
    return;
  }
  // Clears what the earlier download left: percent, path, status text and job number. With job 0
  // no progress event matches the slot yet.
  std::memset(chosen, 0, sizeof *chosen);
  chosen->state = DOWNLOAD_RUNNING;
  chosen->message_key = key;
  chosen->attachment_index = index;
  chosen->bytes_total = state->download_expected_size;
  download_label_update(chosen);
  str_copy_bounded(state->download.folder, sizeof state->download.folder, folder);
  state->download_dialog_pending = 0;
  state->download_request = 1;
}

// Finds the slot by message and attachment, then records how the download ended. A result without
// a slot is dropped.
void download_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  const int64_t key = static_cast<int64_t>(result->download.message_key);
  DownloadSlot* slot = nullptr;
  for (int32_t i = 0; i < APP_DOWNLOAD_SLOTS && !slot; i++) {
    DownloadSlot& candidate = state->downloads[i];
    if (!slot_is(candidate, key, result->download.attachment_index)) continue;
    if (candidate.state == DOWNLOAD_RUNNING || i == APP_DOWNLOAD_SLOTS - 1) slot = &candidate;
  }
  if (!slot) return;
  if (result->status != CORE_CODE_DONE) {
    // A cancelled job also comes back as not done; this flag keeps it from being shown as a
    // failure.
    if (result->download.cancelled) {
      slot->state = DOWNLOAD_CANCELLED;
      str_copy_bounded(slot->status_text, sizeof slot->status_text, TEXT_CANCELLED);
    } else {
      slot->state = DOWNLOAD_FAILED;
      str_copy_bounded(slot->status_text, sizeof slot->status_text,
                       result->message[0] ? result->message : TEXT_DOWNLOAD_FAILED);
    }
  } else {
    slot->state = DOWNLOAD_SAVED;
    slot->percent = 100;
    // The last progress event may have stopped short of the total, so the figures are completed
    // here.
    slot->bytes_done = slot->bytes_total;
    str_copy_bounded(slot->saved_path, sizeof slot->saved_path, result->download.saved_path);
    // Removes a "Cancelling..." left when the download finished before the cancel took effect.
    slot->status_text[0] = '\0';
    toast_show(state, TEXT_ATTACHMENT_SAVED, kToastSavedMs);
  }
  download_label_update(slot);
}

// Composes the slot's one-line label from its state. Run it after each change of state, counts or
// status text, since the label is stored and would otherwise go stale. A free slot gets an empty
// label.
void download_label_update(DownloadSlot* slot) {
  if (!slot) return;
  char done[32];
  char total[32];
  char label[APP_TEXT_SIZE + 16];  // room for the longest saved name before the cut
  label[0] = '\0';
  switch (slot->state) {
    case DOWNLOAD_RUNNING:
      // While running, a status text hides the figures.
      if (slot->status_text[0] != '\0') {
        str_copy_bounded(label, sizeof label, slot->status_text);
        break;
      }
      byte_size_format(slot->bytes_done, done, sizeof done);
      // Without a known total there is no percentage to show, only the bytes received.
      if (slot->bytes_total <= 0) {
        std::snprintf(label, sizeof label, "Receiving | %s", done);
      } else {
        byte_size_format(slot->bytes_total, total, sizeof total);
        std::snprintf(label, sizeof label, "Receiving | %d%% | %s of %s", slot->percent, done, total);
      }
      break;
    case DOWNLOAD_FAILED:
    case DOWNLOAD_CANCELLED:
      str_copy_bounded(label, sizeof label, slot->status_text);
      break;
    case DOWNLOAD_SAVED:
      std::snprintf(label, sizeof label, "Saved | %s", file_name_of(slot->saved_path));
      break;
    default:
      break;
  }
  // Cut here and not by snprintf, so that a long file name does not end inside a UTF-8 character.
  copy_cut(slot->label, sizeof slot->label, label, std::strlen(label));
}

DownloadSlot* download_slot_by_job(AppState* state, int64_t job) {
  // A slot just claimed has job 0, so 0 must not match; otherwise an event without a job would
  // land on it.
  if (!state || job <= 0) return nullptr;
  for (DownloadSlot& slot : state->downloads)
    if (slot.state == DOWNLOAD_RUNNING && slot.job == job) return &slot;
  return nullptr;
}

// Returns 1 when the event was a download's and 0 to leave it to other handlers.
int32_t download_event_handle(AppState* state, const UiEvent* event) {
  if (!state || !event) return 0;
  switch (event->kind) {
    case UI_EVENT_FILE_DIALOG_DONE:
      // File dialogs of other kinds, such as the attachment choice in Compose, are not answered
      // here.
      if (event->args.file_dialog.dialog_kind != kDialogDownload) return 0;
      save_dialog_done(state, event->args.file_dialog);
      return 1;
    case UI_EVENT_TRANSFER_PROGRESS:
      if (event->args.transfer.sequence <= 0) return 0;  // the update download's parts
      progress_apply(state, event->args.transfer);
      return 1;
    case UI_EVENT_OPEN_FOLDER:
      open_request(state, "");  // the frame loop opens the downloads folder
      return 1;
    default:
      return 0;
  }
}
