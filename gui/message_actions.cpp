/*
 * Turns row buttons, reading-pane commands and finished jobs into changes of AppState. A command
 * first finds its row, by visible position through row_ref or by selection through
 * open_message_row; then the shown rows and counts change at once and a MessageAction is left in
 * the state with its request flag. When the job ends, message_action_result_apply takes its
 * result, releases the busy flag where the action had set it, and reloads pages that may no longer
 * match what is stored. Reply, Forward and opening a draft share the compose form and set a kept
 * unsent message aside before they clear it. Row pointers point into arrays that shift on removal,
 * so keys are copied first.
 */
#include "gui/message_actions.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/bulk_actions.h"
#include "gui/compose.h"
#include "gui/job_result.h"
#include "gui/mail_list.h"
#include "gui/menu_actions.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_event.h"
#include "kwix/kwix_store.h"

namespace {

constexpr int32_t kDestMail = 0;
// Values for compose_mode; a draft loaded by compose_load_message sets 0 instead.
constexpr int32_t kComposeReply = 1;
constexpr int32_t kComposeForward = 2;
constexpr int32_t kDownloadStarted = 1;

constexpr const char* kTextLoading = "The message is still loading";
constexpr const char* kTextStillHanding = "This message is still being handed to Ombrix; reply again in a moment";
constexpr const char* kTextUnsentOpen = "Your unsent message is open. Send it or close it to save it as a draft.";
constexpr const char* kTextUnsentAside =
    "Your unsent message is kept: it comes back to Compose once this one is sent or closed.";
constexpr const char* kTextNoPayment = "No unclaimed payment on this message";
constexpr const char* kTextNoServerObjects = "No deletable server objects were found for this message";
constexpr const char* kTextArmServerDelete = "Click Confirm server delete to permanently delete every document stripe";
constexpr const char* kTextIdCopied = "Message ID copied";
constexpr const char* kTextNotSaved = "The change was not saved";
constexpr const char* kTextDownloadNotStarted = "The download could not start";
constexpr const char* kTextDownloading = "Downloading from the KALDU now";

bool folder_valid(int32_t folder) { return folder >= 0 && folder < APP_FOLDERS; }

// Limits the count to 0..APP_PAGE_ROWS. Loops and index checks over search_hits use this and not
// the raw field, so a count out of range cannot lead past the page.
int32_t hit_count(const AppState* state) {
  return state->search_hit_count < 0 ? 0 : state->search_hit_count > APP_PAGE_ROWS ? APP_PAGE_ROWS : state->search_hit_count;
}

// A detail slot can be empty or still hold another message, so its id is compared with the row's
// before its contents are used. Id 0 marks an empty slot and never matches, even for a row whose
// id is 0.
bool detail_belongs(const MessageRow* row, const MessageDetail* detail) {
  return row && detail && detail->id != 0 && detail->id == row->id;
}

// What a visible position shows: a notice (extra row) or a message row with
// its GUI folder; `index` is the extra-row, page-row or hit index.
struct RowRef {
  NoticeRow* notice = nullptr;
  MessageRow* row = nullptr;
  int32_t folder = -1;
  int32_t index = -1;
};

// Resolves a visible position. On success exactly one of `notice` and `row` is set. On failure
// `ref` may be partly filled, so callers must test the result before using it.
bool row_ref(AppState* state, int32_t position, RowRef* ref) {
  int32_t extra = -1, page = -1;
  if (!mail_list_row_at(state, position, &extra, &page)) return false;
  if (state->search_mode) {
    if (page < 0 || page >= hit_count(state)) return false;
    ref->row = &state->search_hits[page];
    // Hits can come from different folders, so the folder is taken from the hit and not from
    // current_folder.
    ref->folder = ref->row->gui_folder;
    ref->index = page;
    return folder_valid(ref->folder);
  }
  if (!folder_valid(state->current_folder)) return false;
  ref->folder = state->current_folder;
  // Only Inbox and Trash have notices. In another folder, or past the end of the array, `notice`
  // stays null and the position counts as showing nothing.
  if (extra >= 0) {
    if (state->current_folder == GUI_FOLDER_INBOX && extra < APP_NOTICE_ROWS)
      ref->notice = &state->inbox_notices[extra];
    else if (state->current_folder == GUI_FOLDER_TRASH && extra < APP_PAGE_ROWS)
      ref->notice = &state->trash_notices[extra];
    ref->index = extra;
    return ref->notice != nullptr;
  }
  FolderBlock& block = state->folders[state->current_folder];
  // row_count says how many rows are filled and APP_PAGE_ROWS how many the code may index, so both
  // limits are checked.
  if (page < 0 || page >= block.row_count || page >= APP_PAGE_ROWS) return false;
  ref->row = &block.rows[page];
  ref->index = page;
  return true;
}

// Star and read act on downloaded messages that are not drafts.
bool row_toggles(const RowRef& ref) { return ref.row && !ref.row->draft && !ref.row->not_downloaded; }

// Only resets the folder's page number; nothing is loaded here. folder_reload also asks for the
// page when the folder is on screen.
void mark_stale(AppState* state, int32_t folder) {
  if (folder_valid(folder)) state->folder_pages[folder] = 0;
}

// Fills the state's single request slot. With `in_flight` the busy flag goes up too and holds back
// moves, deletions and payment actions until the result arrives. Star, read and download requests
// pass false and leave the flag as it is.
void action_request(AppState* state, int32_t action, uint64_t key, int32_t folder, int32_t target, int32_t value,
                    bool in_flight) {
  MessageAction& request = state->message_action;
  // Emptied as a whole first, so no field of the previous request carries over into this one.
  request = MessageAction{};
  request.action = action;
  request.message_id = key;
  request.current_gui_folder = folder;
  request.target_gui_folder = target;
  request.value = value;
  state->message_action_request = 1;
  if (in_flight) state->message_action_busy = 1;
}

// Stops at 0, so a count that is already too low cannot turn negative: 0 with step -1 stays 0.
void unread_adjust(AppState* state, int32_t folder, int32_t step) {
  if (!folder_valid(folder)) return;
  int32_t& unread = state->folders[folder].unread;
  unread += step;
  if (unread < 0) unread = 0;
}

// Flips the star on screen before the change is stored; a failed result reloads the folder's page.
// The Starred folder goes stale because its contents depend on the flag. A search hit is a
// separate copy, so its own folder's page goes stale too.
void star_toggle(AppState* state, const RowRef& ref) {
  if (!row_toggles(ref)) return;
  MessageRow& row = *ref.row;
  row.starred = row.starred ? 0 : 1;
  mark_stale(state, GUI_FOLDER_STARRED);
  if (state->search_mode) mark_stale(state, ref.folder);
  action_request(state, MESSAGE_ACTION_STAR, row.id, ref.folder, ref.folder, row.starred, false);
}

// The row stores "unread" but the request carries "read", so the value is inverted. An unread row
// becomes 0, the folder's unread count drops by 1 and the request goes out with value 1.
void read_toggle(AppState* state, const RowRef& ref) {
  if (!row_toggles(ref)) return;
  MessageRow& row = *ref.row;
  row.unread = row.unread ? 0 : 1;
  unread_adjust(state, ref.folder, row.unread ? 1 : -1);
  if (state->search_mode) mark_stale(state, ref.folder);
  action_request(state, MESSAGE_ACTION_READ, row.id, ref.folder, ref.folder, row.unread ? 0 : 1, false);
}

// Records a key as being downloaded. Returns false, and leaves the list as it was, when
// LIST_IN_FLIGHT_MAX keys are already there.
bool in_flight_add(AppState* state, uint64_t key) {
  if (state->in_flight_count < 0) state->in_flight_count = 0;
  if (state->in_flight_count >= LIST_IN_FLIGHT_MAX) return false;
  state->in_flight_keys[state->in_flight_count++] = key;
  return true;
}

void notice_download(AppState* state, const RowRef& ref) {
  if (ref.folder != GUI_FOLDER_INBOX || ref.notice->unavailable) return;
  const uint64_t key = ref.notice->id;
  // A second click while the key is recorded does nothing. download_result takes the key out
  // again.
  if (mail_list_in_flight(state, key)) return;
  in_flight_add(state, key);
  action_request(state, MESSAGE_ACTION_DOWNLOAD_NOW, key, GUI_FOLDER_INBOX, GUI_FOLDER_INBOX, 0, false);
}

// Removes the row at `index` of a folder page and its detail; the rows below
// move up. Counts drop with it, never below 0: the folder's and the page
// query's, which the list header shows while it has one.
void page_row_remove(AppState* state, int32_t folder, int32_t index) {
  FolderBlock& block = state->folders[folder];
  if (index < 0 || index >= block.row_count || index >= APP_PAGE_ROWS) return;
  // Has to come before the shift, after which this index holds a different message.
  if (block.rows[index].unread) unread_adjust(state, folder, -1);
  if (block.total > 0) block.total--;
  if (block.list_total > 0) block.list_total--;
  // Index of the last filled row. With 5 rows and index 2, last is 4: rows 3 and 4 move to 2 and
  // 3, slot 4 is cleared and row_count becomes 4.
  const int32_t last = (block.row_count > APP_PAGE_ROWS ? APP_PAGE_ROWS : block.row_count) - 1;
  for (int32_t i = index; i < last; i++) {
    block.rows[i] = block.rows[i + 1];
    // fetched[i] is the detail of rows[i], so both arrays must move together; otherwise the
    // details below the gap would no longer belong to their rows.
    std::memcpy(&block.fetched[i], &block.fetched[i + 1], sizeof block.fetched[i]);
  }
  block.rows[last] = MessageRow{};
  // Zeroing also sets the id to 0, which detail_belongs treats as not loaded.
  std::memset(&block.fetched[last], 0, sizeof block.fetched[last]);
  block.row_count = last;
}

// Only notes which message to load. There is one pending key, so a later call replaces an earlier
// one.
void fetch_request(AppState* state, uint64_t key) {
  state->message_load_pending = 1;
  state->message_load_key = key;
}

// ---------------------------------------------------------------------------
// Reply and Forward

bool starts_with_folded(const char* text, const char* prefix) {
  // Folds ASCII letters only. If `text` is shorter than the prefix, its terminator differs from
  // the next prefix character, so the loop returns before reading past the end.
  for (; *prefix != '\0'; text++, prefix++) {
    char a = *text, b = *prefix;
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Puts `length` bytes of `text` into a field's buffer and binds the field
// again; the binding cuts at the last whole character that fits.
void field_fill(TextField* field, char* buffer, int32_t capacity, int32_t multi_line, const char* text,
                size_t length) {
  // Clearing first supplies the terminator for text shorter than the buffer. It also means that
  // `text` must not lie inside `buffer`, or it would be gone before the copy.
  std::memset(buffer, 0, static_cast<size_t>(capacity));
  std::memcpy(buffer, text, length < static_cast<size_t>(capacity) ? length : static_cast<size_t>(capacity));
  text_field_bind(field, buffer, capacity, multi_line);
}

void compose_fields_fill(AppState* state, const char* to, const std::string& subject, const char* body,
                         size_t body_length) {
  field_fill(&state->compose_to_field, state->compose_to, sizeof state->compose_to, 0, to, std::strlen(to));
  field_fill(&state->compose_subject_field, state->compose_subject, sizeof state->compose_subject, 0, subject.data(),
             subject.size());
  field_fill(&state->compose_body_field, state->compose_body, sizeof state->compose_body, 1, body, body_length);
  // Only the body is tied to the form's styles; To and Subject are plain one-line fields.
  state->compose_body_field.editor_hook = &state->compose_styles;
}

// Puts "> " before every line and ends each with a line break: "a\n\nb" becomes "> a\n> \n> b\n".
// A closing line break in the body adds no extra quoted line, and an empty body adds nothing.
void quote_body(std::string* out, const char* body) {
  const char* line = body;
  while (*line != '\0') {
    const char* end = std::strchr(line, '\n');
    const size_t length = end ? static_cast<size_t>(end - line) : std::strlen(line);
    out->append("> ");
    out->append(line, length);
    out->push_back('\n');
    if (!end) break;
    line = end + 1;
  }
}

// Fills the compose form from the open message. Every reason to refuse is tested before the form
// is cleared: no open message, a detail not loaded yet, a message still being sent, or a kept
// message that cannot be set aside.
void reply_prepare(AppState* state, int32_t mode) {
  int32_t folder = -1;
  MessageDetail* detail = nullptr;
  const MessageRow* row = open_message_row(state, &folder, &detail);
  if (!row) return;
  if (!detail_belongs(row, detail)) {
    toast_show(state, kTextLoading, 2000);
    return;
  }
  if (compose_is_sending(state)) {
    state->dest_pane = kDestMail;
    state->compose_open = 1;
    toast_show(state, kTextStillHanding, 4000);
    return;
  }
  // An unsent message the form keeps is set aside, never replaced; with
  // one set aside already, the kept one opens so that nothing is lost.
  bool set_aside = false;
  if (state->compose_status_kept) {
    set_aside = compose_set_aside(state) != 0;
    if (!set_aside) {
      state->dest_pane = kDestMail;
      state->compose_open = 1;
      toast_show(state, kTextUnsentOpen, 6000);
      return;
    }
  }
  // Build from copies: the detail stays as it is while the form is replaced.
  const bool reply = mode == kComposeReply;
  const char* prefix = reply ? "Re: " : "Fwd: ";
  // Avoids doubling the prefix, whatever its case: "RE: Lunch" stays as it is and "Lunch" becomes
  // "Re: Lunch". Only the same prefix counts, so forwarding "Re: Lunch" gives "Fwd: Re: Lunch".
  std::string subject = starts_with_folded(detail->subject, prefix) ? "" : prefix;
  subject.append(detail->subject);
  std::string body;
  // snprintf cuts and terminates an overlong header, so a very long name or subject shortens only
  // this introduction and not the form's Subject field.
  char header[1024];
  if (reply)
    std::snprintf(header, sizeof header, "\n\nOn %s, %s <%s> wrote:\n", detail->time_label, detail->from,
                  detail->sender_address);
  else
    std::snprintf(header, sizeof header, "\n\n--- Forwarded message ---\nFrom: %s <%s>\nDate: %s\nSubject: %s\n\n",
                  detail->from, detail->sender_address, detail->time_label, detail->subject);
  body.append(header);
  quote_body(&body, detail->body);
  const std::string to = reply ? detail->sender_address : "";

  compose_form_clear(state);
  compose_status_set(state, "");
  // Left set, this flag would make the next Reply treat the new form as an unsent message to be
  // set aside.
  state->compose_status_kept = 0;
  state->double_send_guard = 0;
  state->compose_draft_id = 0;  // a reply is a new message, never the draft edited before
  compose_fields_fill(state, to.c_str(), subject, body.data(), body.size());
  // Caret and anchor both at 0 put the cursor on the blank lines that open the header, above the
  // quoted text, with nothing selected.
  state->compose_body_field.caret = 0;
  state->compose_body_field.anchor = 0;
  state->compose_open = 1;
  state->compose_mode = mode;
  // A reply already has its recipient, so typing starts in the body. A forward has an empty To
  // field, so the cursor goes there.
  ui_dest_switch(state, reply ? FOCUS_COMPOSE_BODY : FOCUS_COMPOSE_TO);
  if (set_aside) toast_show(state, kTextUnsentAside, 8000);
}

// ---------------------------------------------------------------------------
// Previous and next

uint64_t position_key(AppState* state, int32_t position) {
  // Returns 0 when the position shows neither a notice nor a message.
  RowRef ref;
  if (!row_ref(state, position, &ref)) return 0;
  return ref.notice ? ref.notice->id : ref.row->id;
}

// Opens the row before or after the open one; `step` must be 1 or -1.
void step_open(AppState* state, int32_t step) {
  const int32_t count = mail_list_row_count(state);
  const int32_t open = mail_list_open_row(state);
  // With nothing open, Next starts at the top and Previous at the bottom: in a list of 10,
  // positions 0 and 9. The loop then passes over positions without a row in the same direction. An
  // empty list gives 0 or -1, and both stop at the range check.
  int32_t position = open >= 0 ? open + step : step > 0 ? 0 : count - 1;
  while (position >= 0 && position < count && !mail_list_row_at(state, position, nullptr, nullptr)) position += step;
  if (position < 0 || position >= count) return;
  // Goes through the dispatcher as a row event, so opening by Previous or Next takes the same path
  // as any other row event.
  UiEvent event{};
  event.kind = UI_EVENT_ROW;
  event.args.row.position = position;
  event.args.row.key = position_key(state, position);
  ui_event_dispatch(state, &event);
}

// ---------------------------------------------------------------------------
// Document copies

void copy_buffer_send(AppState* state, const char* text) {
  // The buffer is replaced even by empty text, but the copy is requested only when there is
  // something in it.
  str_copy_bounded(state->copy_buffer, sizeof state->copy_buffer, text);
  if (state->copy_buffer[0] != '\0') state->copy_buffer_request = 1;
}

// Raises request flags for the copy commands. Each case leaves by break and not by return, so the
// reading menu is closed at the end whatever was chosen, even when nothing could be copied.
void document_action(AppState* state, int32_t action) {
  switch (action) {
    case READING_COPY_MESSAGE:
      state->doc_select_all = 1;
      state->doc_copy_plain = 0;
      state->doc_copy_request = 1;
      break;
    case READING_COPY:
      // Needs a selection: differing start and end, or the select-all flag.
      if (state->doc_selection_start != state->doc_selection_end || state->doc_select_all) {
        state->doc_copy_plain = 0;
        state->doc_copy_request = 1;
      }
      break;
    case READING_SELECT_ALL:
      state->doc_select_all = 1;
      break;
    case READING_COPY_PLAIN:
      state->doc_copy_plain = 1;
      state->doc_copy_request = 1;
      break;
    case READING_COPY_LINK:
      // Copies what copy_buffer already holds, so the link must have been put there before this
      // action arrives.
      if (state->copy_buffer[0] != '\0') state->copy_buffer_request = 1;
      break;
    default: {
      int32_t folder = -1;
      MessageDetail* detail = nullptr;
      const MessageRow* row = open_message_row(state, &folder, &detail);
      if (!row) break;
      // Until the message's own detail has arrived, the sender or subject comes from the list row.
      const bool loaded = detail_belongs(row, detail);
      if (action == READING_COPY_SENDER)
        copy_buffer_send(state, loaded ? detail->sender_address : row->sender_address);
      else
        copy_buffer_send(state, loaded ? detail->subject : row->subject);
      break;
    }
  }
  state->reading_menu_open = 0;
}

// ---------------------------------------------------------------------------
// Actions on a selected notice

void notice_action(AppState* state, int32_t action) {
  // The notice is found again by its position in the list. Without a selected notice nothing
  // happens, and actions that do not apply to notices fall through to the default.
  const int32_t position = mail_list_open_row(state);
  RowRef ref;
  if (position < 0 || !row_ref(state, position, &ref) || !ref.notice) return;
  switch (action) {
    case READING_TRASH:
    case READING_DELETE:
      // Both commands go through mail_row_trash, which decides by folder: an Inbox notice moves to
      // Trash, while one in Trash brings up the question about deleting for good.
      mail_row_trash(state, position);
      return;
    case READING_RESTORE: {
      if (ref.folder != GUI_FOLDER_TRASH || state->message_action_busy) return;
      // Copied before the row is hidden, because ref.notice points into the state's own list.
      const uint64_t key = ref.notice->id;
      action_request(state, MESSAGE_ACTION_MOVE, key, GUI_FOLDER_TRASH, GUI_FOLDER_INBOX, 0, true);
      mark_stale(state, GUI_FOLDER_INBOX);
      mail_list_hide_row(state, key);
      mail_list_drop_selection(state, key);
      return;
    }
    case READING_DOWNLOAD_NOW:
      mail_row_download(state, position);
      return;
    case READING_COPY_ID:
      copy_buffer_send(state, ref.notice->guid);
      toast_show(state, kTextIdCopied, 1500);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Actions on the open message

bool payment_ready(AppState* state, const MessageRow* row, const MessageDetail* detail) {
  // Drafts, messages not downloaded and a busy state are refused silently. After that, only a
  // loaded detail with an unclaimed payment passes; otherwise a toast says that there is none.
  if (row->draft || row->not_downloaded || state->message_action_busy) return false;
  if (detail_belongs(row, detail) && detail->has_payment && detail->unclaimed) return true;
  toast_show(state, kTextNoPayment, 2000);
  return false;
}

// Takes two clicks on the same message. The first stores its id as armed and the second sends the
// request. If A is armed and B is clicked, B becomes the armed one and nothing is deleted.
void server_delete_click(AppState* state, const MessageRow* row, int32_t folder, const MessageDetail* detail) {
  if (folder != GUI_FOLDER_SENT || row->draft || row->not_downloaded || state->message_action_busy) return;
  if (!detail_belongs(row, detail) || !detail->has_server_objects) {
    toast_show(state, kTextNoServerObjects, 2500);
    return;
  }
  if (state->server_delete_armed_key != row->id) {
    state->server_delete_armed_key = row->id;
    toast_show(state, kTextArmServerDelete, 4000);
    return;
  }
  // Disarmed before the request goes out, so a later click has to start again with the first step.
  state->server_delete_armed_key = 0;
  action_request(state, MESSAGE_ACTION_DELETE_FROM_SERVERS, row->id, GUI_FOLDER_SENT, GUI_FOLDER_SENT, 0, true);
}

// A move of the open message that takes it out of its folder's list.
void move_open(AppState* state, int32_t action, const MessageRow* row, int32_t folder, int32_t target) {
  // The removal at the end shifts the rows, after which `row` would point at another message or an
  // emptied slot. The key is therefore copied first and the removal comes last.
  const uint64_t key = row->id;
  action_request(state, action, key, folder, target, 0, true);
  // The target gains a message its loaded page does not show. In search only the hit is removed,
  // so the source folder's page is out of date as well.
  mark_stale(state, target);
  if (state->search_mode) mark_stale(state, folder);
  mail_row_remove_selected(state, key);
}

void open_message_action(AppState* state, int32_t action) {
  int32_t folder = -1;
  MessageDetail* detail = nullptr;
  MessageRow* row = open_message_row(state, &folder, &detail);
  if (!row) return;
  // Built by hand, without an index, because the star and read toggles use only the row and its
  // folder.
  RowRef ref;
  ref.row = row;
  ref.folder = folder;
  switch (action) {
    case READING_ARCHIVE:
      // A message in Trash leaves it through Restore and not through Archive. On a message already
      // in Archive the same command moves it back to the Inbox.
      if (folder == GUI_FOLDER_TRASH || row->draft || state->message_action_busy) return;
      move_open(state, MESSAGE_ACTION_MOVE, row, folder,
                folder == GUI_FOLDER_ARCHIVE ? GUI_FOLDER_INBOX : GUI_FOLDER_ARCHIVE);
      return;
    case READING_REJECT:
    case READING_CLAIM:
      if (!payment_ready(state, row, detail)) return;
      action_request(state, action == READING_CLAIM ? MESSAGE_ACTION_CLAIM_PAYMENT : MESSAGE_ACTION_MARK_REFUNDED,
                     row->id, folder, folder, 0, true);
      return;
    case READING_STAR:
      star_toggle(state, ref);
      return;
    case READING_READ:
      read_toggle(state, ref);
      return;
    case READING_TRASH:
      if (folder == GUI_FOLDER_TRASH || state->message_action_busy) return;
      move_open(state, MESSAGE_ACTION_TRASH, row, folder, GUI_FOLDER_TRASH);
      return;
    case READING_RESTORE:
      if (folder != GUI_FOLDER_TRASH || state->message_action_busy) return;
      move_open(state, MESSAGE_ACTION_MOVE, row, GUI_FOLDER_TRASH, GUI_FOLDER_INBOX);
      return;
    case READING_DELETE: {
      // Only opens the question for this one key. The row stays in the list, and no action request
      // is made here.
      if (folder != GUI_FOLDER_TRASH || state->message_action_busy || state->bulk_busy || row->id == 0) return;
      const uint64_t key = row->id;
      confirm_delete_forever(state, &key, 1);
      return;
    }
    case READING_SERVER_DELETE:
      server_delete_click(state, row, folder, detail);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Results

void failure_show(AppState* state, const JobResult* result) {
  // Prefers the text that came with the result and falls back to a general one, then shows it both
  // in the banner and as a toast.
  const char* text = result->message_action.text[0] != '\0' ? result->message_action.text : kTextNotSaved;
  str_copy_bounded(state->banner_subject, sizeof state->banner_subject, "mail");
  state->banner_code = result->status;
  str_copy_bounded(state->banner_text, sizeof state->banner_text, text);
  toast_show(state, text, 3000);
}

// Marks the folder stale and reloads its page when it is the one shown.
void folder_reload(AppState* state, int32_t folder) {
  if (!folder_valid(folder)) return;
  mark_stale(state, folder);
  // The page number can still be 0 when no page has been shown, and page 1 is asked for then. A
  // folder that is not on screen just stays stale.
  if (folder == state->current_folder)
    list_page_request(state, folder, state->current_page > 0 ? state->current_page : 1);
}

// Ends the current wait between two polls. It does not start polling when none is active.
void notices_poll_now(AppState* state) {
  if (state->notices_poll_active) state->notices_poll_ms = 0;
}

// The open message's list key, 0 with none.
uint64_t open_key(AppState* state) {
  int32_t folder = -1;
  MessageDetail* detail = nullptr;
  const MessageRow* row = open_message_row(state, &folder, &detail);
  return row ? row->id : 0;
}

// Shows the outcome of a claim or a rejection and has the message loaded again, since its payment
// state has changed. The busy flag is released first, for failures too.
void payment_result(AppState* state, const JobResult* result, const MessageAction& request, bool ok) {
  state->message_action_busy = 0;
  if (!ok) {
    failure_show(state, result);
    return;
  }
  if (result->message_action.text[0] != '\0') toast_show(state, result->message_action.text, 3000);
  const uint64_t key = request.message_id;
  if (state->search_mode) {
    // Forgetting the open key marks the hit as not loaded, so the detail kept for it does not
    // count as current.
    state->search_open_key = 0;
    fetch_request(state, key);
    return;
  }
  const int32_t folder = request.current_gui_folder;
  if (!folder_valid(folder)) return;
  // Setting the id to 0 throws the cached detail away: detail_belongs then refuses it until the
  // message has been fetched again.
  FolderBlock& block = state->folders[folder];
  for (int32_t i = 0; i < block.row_count && i < APP_PAGE_ROWS; i++)
    if (block.rows[i].id == key) block.fetched[i].id = 0;
  if (folder == state->current_folder) selection_fetch_request(state);
}

void download_result(AppState* state, const JobResult* result, const MessageAction& request, bool ok) {
  const uint64_t key = request.message_id;
  // Done for failures as well; a key left in the list would block every later attempt to download
  // that notice.
  mail_list_in_flight_remove(state, key);
  const char* text = result->message_action.text;
  if (!ok) {
    toast_show(state, text[0] != '\0' ? text : kTextDownloadNotStarted, 2500);
    return;
  }
  const int32_t count = state->inbox_notice_count < APP_NOTICE_ROWS ? state->inbox_notice_count : APP_NOTICE_ROWS;
  for (int32_t i = 0; i < count; i++)
    if (state->inbox_notices[i].id == key) state->inbox_notices[i].download_activity = kDownloadStarted;
  // Brings the next poll forward, so the notice's progress does not wait for the rest of the
  // interval.
  notices_poll_now(state);
  toast_show(state, text[0] != '\0' ? text : kTextDownloading, 2500);
}

}  // namespace

// ---------------------------------------------------------------------------
// Row buttons

void mail_row_star_toggle(AppState* state, int32_t position) {
  // A position that shows a notice arrives in star_toggle with a null row, and row_toggles turns
  // it away there. The read button works the same way.
  RowRef ref;
  if (state && row_ref(state, position, &ref)) star_toggle(state, ref);
}

void mail_row_read_toggle(AppState* state, int32_t position) {
  RowRef ref;
  if (state && row_ref(state, position, &ref)) read_toggle(state, ref);
}

void mail_row_trash(AppState* state, int32_t position) {
  RowRef ref;
  // One such action at a time: while an earlier one is unanswered the button does nothing.
  if (!state || state->message_action_busy || !row_ref(state, position, &ref)) return;
  // Copied now, since hiding and removing rows below can change what `ref` points at.
  const uint64_t key = ref.notice ? ref.notice->id : ref.row->id;
  if (ref.notice && ref.folder == GUI_FOLDER_INBOX) {
    mail_list_in_flight_remove(state, key);
    mail_list_hide_row(state, key);
    mail_list_drop_selection(state, key);
    action_request(state, MESSAGE_ACTION_TRASH, key, GUI_FOLDER_INBOX, GUI_FOLDER_TRASH, 0, true);
    return;
  }
  if (!state->search_mode && ref.folder == GUI_FOLDER_TRASH) {
    // Nothing leaves Trash without the user's confirmation.
    if (state->bulk_busy || (ref.row && ref.row->draft) || key == 0) return;
    confirm_delete_forever(state, &key, 1);
    return;
  }
  // Notices that have not returned by now, and drafts, are left alone.
  if (!ref.row || ref.row->draft) return;
  mail_list_in_flight_remove(state, key);
  mail_list_hide_row(state, key);
  mail_list_drop_selection(state, key);
  const bool in_trash = ref.folder == GUI_FOLDER_TRASH;
  action_request(state, in_trash ? MESSAGE_ACTION_DELETE : MESSAGE_ACTION_TRASH, key, ref.folder, GUI_FOLDER_TRASH, 0,
                 true);
  // The hits are a list of their own, so the row also has to be taken out of it, by the index
  // found at the start.
  if (state->search_mode) search_hit_remove(state, ref.index);
}

// Serves notices and message rows. A message row counts only if it is marked as not downloaded and
// is no draft. The busy flag is not raised, so moves stay possible while the download runs.
void mail_row_download(AppState* state, int32_t position) {
  RowRef ref;
  if (!state || !row_ref(state, position, &ref)) return;
  if (ref.notice) {
    notice_download(state, ref);
    return;
  }
  if (!ref.row->not_downloaded || ref.row->draft) return;
  action_request(state, MESSAGE_ACTION_DOWNLOAD_NOW, ref.row->id, ref.folder, ref.folder, 0, false);
}

// Works on the selected message and not on a visible position, so it finds the row from the
// selection fields, separately for search and folder view.
void mail_row_mark_opened_read(AppState* state) {
  if (!state) return;
  RowRef ref;
  if (state->search_mode) {
    const int32_t hit = state->search_hit_selected;
    if (hit < 0 || hit >= hit_count(state)) return;
    ref.row = &state->search_hits[hit];
    ref.folder = ref.row->gui_folder;
  } else {
    if (state->extra_row_selected != 0 || !folder_valid(state->current_folder)) return;
    FolderBlock& block = state->folders[state->current_folder];
    const int32_t row = state->selected_row;
    if (row < 0 || row >= block.row_count || row >= APP_PAGE_ROWS) return;
    ref.row = &block.rows[row];
    ref.folder = state->current_folder;
  }
  // read_toggle flips the flag either way, so this test for an unread row is what keeps an already
  // read message from turning unread when it is opened.
  if (!folder_valid(ref.folder) || !ref.row->unread || !row_toggles(ref)) return;
  read_toggle(state, ref);
}

// The order of the steps matters. Stepping and copying come first because they do their own
// lookup; then a selected notice gets its own handler, and only what is left is treated as an
// action on the open message.
void reading_action(AppState* state, int32_t action) {
  if (!state) return;
  switch (action) {
    case READING_PREVIOUS:
      step_open(state, -1);
      return;
    case READING_NEXT:
      step_open(state, 1);
      return;
    case READING_COPY_MESSAGE:
    case READING_COPY:
    case READING_SELECT_ALL:
    case READING_COPY_PLAIN:
    case READING_COPY_LINK:
    case READING_COPY_SENDER:
    case READING_COPY_SUBJECT:
      document_action(state, action);
      return;
    default:
      break;
  }
  if (!state->search_mode && state->extra_row_selected > 0) {
    notice_action(state, action);
    return;
  }
  if (action == READING_REPLY || action == READING_FORWARD) {
    reply_prepare(state, action == READING_REPLY ? kComposeReply : kComposeForward);
    return;
  }
  open_message_action(state, action);
}

// Finds the selected message. The pointers lead into the state and hold only until rows are
// removed or reloaded. The detail may be empty or belong to another message, so check it with
// detail_belongs. `folder` and `detail` may be null and are not written when the result is null.
MessageRow* open_message_row(AppState* state, int32_t* folder, MessageDetail** detail) {
  if (!state) return nullptr;
  MessageRow* row = nullptr;
  int32_t row_folder = -1;
  MessageDetail* row_detail = nullptr;
  if (state->search_mode) {
    const int32_t hit = state->search_hit_selected;
    if (hit < 0 || hit >= hit_count(state)) return nullptr;
    row = &state->search_hits[hit];
    row_folder = row->gui_folder;
    row_detail = &state->search_hit_detail;
  } else {
    if (state->extra_row_selected != 0 || !folder_valid(state->current_folder)) return nullptr;
    FolderBlock& block = state->folders[state->current_folder];
    const int32_t index = state->selected_row;
    if (index < 0 || index >= block.row_count || index >= APP_PAGE_ROWS) return nullptr;
    row = &block.rows[index];
    row_folder = state->current_folder;
    row_detail = &block.fetched[index];
  }
  if (!folder_valid(row_folder)) return nullptr;
  if (folder) *folder = row_folder;
  if (detail) *detail = row_detail;
  return row;
}

// ---------------------------------------------------------------------------
// Search hits

void search_hit_open(AppState* state) {
  // Asks for the selected hit's detail unless that message is the one already open. An open key of
  // 0 means none, so the load is then always requested.
  if (!state || !state->search_mode) return;
  const int32_t hit = state->search_hit_selected;
  if (hit < 0 || hit >= hit_count(state)) return;
  const uint64_t key = state->search_hits[hit].id;
  if (key != state->search_open_key || state->search_open_key == 0) fetch_request(state, key);
}

// Closes the gap in the hits and keeps the selection on the same message. With hit 2 selected,
// removing hit 0 moves the selection to 1, removing hit 2 clears it, and removing hit 3 leaves it
// alone.
void search_hit_remove(AppState* state, int32_t index) {
  if (!state) return;
  const int32_t count = hit_count(state);
  if (index < 0 || index >= count) return;
  for (int32_t i = index; i < count - 1; i++) state->search_hits[i] = state->search_hits[i + 1];
  state->search_hits[count - 1] = MessageRow{};
  state->search_hit_count = count - 1;
  if (index == state->search_hit_selected) {
    state->search_hit_selected = -1;
    state->search_open_key = 0;
    state->reading_scroll = 0;
  } else if (index < state->search_hit_selected) {
    state->search_hit_selected--;
  }
  // Normally asks for nothing, because the selection was either cleared or still names the open
  // message. It matters when the selected hit had not been opened yet.
  search_hit_open(state);
}

void search_hit_remove_key(AppState* state, uint64_t key) {
  if (!state || !state->search_mode) return;
  const int32_t count = hit_count(state);
  for (int32_t i = 0; i < count; i++) {
    // Stops at the first match; the removal shifts the hits, so the count and index of this loop
    // would no longer fit.
    if (state->search_hits[i].id != key) continue;
    search_hit_remove(state, i);
    return;
  }
}

// ---------------------------------------------------------------------------
// Local removal

void mail_row_remove_selected(AppState* state, uint64_t key) {
  // Removes the message just acted on and leaves nothing selected, in contrast to
  // mail_row_remove_after_server_delete, which moves on to a neighbouring row.
  if (!state) return;
  mail_list_hide_row(state, key);
  if (state->search_mode) {
    search_hit_remove(state, state->search_hit_selected);
    return;
  }
  const int32_t folder = state->current_folder;
  if (folder_valid(folder) && state->extra_row_selected == 0) {
    const FolderBlock& block = state->folders[folder];
    const int32_t index = state->selected_row;
    // Only the acted message leaves the page, whatever is selected now.
    if (index >= 0 && index < block.row_count && index < APP_PAGE_ROWS && block.rows[index].id == key)
      page_row_remove(state, folder, index);
  }
  state->extra_row_selected = 0;
  state->selected_row = -1;
  state->reading_scroll = 0;
  // Drops a load that is still waiting, since no message is selected any more.
  state->message_load_pending = 0;
}

// Removes the selected row, whichever it is, so the caller must first make sure that it is the
// deleted message. In search the selection is cleared; in a folder the next message is selected
// and fetched.
void mail_row_remove_after_server_delete(AppState* state) {
  if (!state) return;
  if (state->search_mode) {
    search_hit_remove(state, state->search_hit_selected);
    state->search_hit_selected = -1;
    state->search_open_key = 0;
    state->reading_scroll = 0;
    return;
  }
  const int32_t folder = state->current_folder;
  if (!folder_valid(folder) || state->extra_row_selected != 0) return;
  const int32_t index = state->selected_row;
  FolderBlock& block = state->folders[folder];
  if (index < 0 || index >= block.row_count || index >= APP_PAGE_ROWS) return;
  page_row_remove(state, folder, index);
  // The row below has moved into this index, so the selection keeps its number. After removing
  // index 4 of 5 rows it becomes 3, and after removing the only row it becomes -1, which means
  // none.
  state->selected_row = index < block.row_count ? index : block.row_count - 1;
  state->reading_scroll = 0;
  selection_fetch_request(state);
}

// ---------------------------------------------------------------------------
// Results

namespace {

// True when the row a stored read or star change names still shows the old flag.
bool row_disagrees_with_stored(const AppState* state, const MessageAction& request) {
  if (!folder_valid(request.current_gui_folder)) return false;
  const FolderBlock& block = state->folders[request.current_gui_folder];
  const int32_t rows = block.row_count < APP_PAGE_ROWS ? block.row_count : APP_PAGE_ROWS;
  for (int32_t i = 0; i < rows; i++) {
    const MessageRow& row = block.rows[i];
    if (row.id != request.message_id) continue;
    // The request's value means "read" while the row stores "unread", so the row's flag is
    // inverted before comparing. Value 1 against a row still unread gives 0 != 1, which is a
    // mismatch. A star needs no inversion.
    if (request.action == MESSAGE_ACTION_READ) return (row.unread ? 0 : 1) != (request.value ? 1 : 0);
    return (row.starred ? 1 : 0) != (request.value ? 1 : 0);
  }
  return false;
}

}  // namespace

void message_action_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  // Taken from the result and not from state->message_action, which may already hold a newer
  // request.
  const MessageAction& request = result->message_action.request;
  const bool ok = result->status == CORE_CODE_DONE;
  const char* text = result->message_action.text;
  switch (request.action) {
    case MESSAGE_ACTION_MOVE:
    case MESSAGE_ACTION_TRASH:
    case MESSAGE_ACTION_DELETE:
    case MESSAGE_ACTION_DELETE_FROM_SERVERS: {
      // Released before any return below; otherwise one failed move would block all later ones.
      state->message_action_busy = 0;
      // The key is read before the reload changes the selection.
      const bool still_open = open_key(state) == request.message_id;
      // Reloads after a failure as well: the row left the screen when the command was given, and
      // the new page shows it again if it is still stored there.
      folder_reload(state, request.current_gui_folder);
      notices_poll_now(state);
      if (!ok) {
        failure_show(state, result);
        return;
      }
      if (request.action == MESSAGE_ACTION_TRASH)
        toast_show(state, "Moved 1 message to Trash", 2500);
      else if (request.action == MESSAGE_ACTION_MOVE)
        toast_show(state, request.target_gui_folder == GUI_FOLDER_ARCHIVE ? "Archived 1 message" : "Restored 1 message",
                   2500);
      // Only a deletion from the servers continues. The open message was not removed when the
      // request was made, so its row has to go now.
      if (request.action != MESSAGE_ACTION_DELETE_FROM_SERVERS) return;
      if (text[0] != '\0') toast_show(state, text, 3500);
      // Another message opened meanwhile stays; the reload drops the deleted one.
      if (still_open) mail_row_remove_after_server_delete(state);
      return;
    }
    case MESSAGE_ACTION_CLAIM_PAYMENT:
    case MESSAGE_ACTION_MARK_REFUNDED:
      payment_result(state, result, request, ok);
      return;
    case MESSAGE_ACTION_DOWNLOAD_NOW:
      download_result(state, result, request, ok);
      return;
    case MESSAGE_ACTION_READ:
    case MESSAGE_ACTION_STAR:
      if (ok) {
        // A page fetched before the change was stored shows the old flag: reload it.
        if (row_disagrees_with_stored(state, request)) folder_reload(state, request.current_gui_folder);
        return;
      }
      failure_show(state, result);
      // The row was flipped when it was clicked, so the page is fetched again to show the flag as
      // stored.
      folder_reload(state, request.current_gui_folder);
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Drafts

void compose_load_message(AppState* state, const MessageDetail* detail) {
  if (!state || !detail) return;
  // The attachment count limits the copying loop further down, so a value outside
  // 0..COMPOSE_ATTACHMENT_LIMIT is refused before the form is touched.
  if (compose_is_sending(state) || detail->attachment_count < 0 || detail->attachment_count > COMPOSE_ATTACHMENT_LIMIT)
    return;
  // Loaded into scratch first: a document that cannot be read leaves the form as it is.
  auto styles = std::make_unique<ComposeStyles>();
  auto text = std::make_unique<char[]>(APP_BODY_SIZE);
  compose_styles_init(styles.get());
  const char* body = detail->body;
  // With a document path, text and styles are read from that document; without one, the detail's
  // plain body is used and the scratch styles are not needed.
  if (detail->document_path[0] != '\0') {
    char message[256] = "";
    if (!kwix_font_export(detail->document_path, text.get(), APP_BODY_SIZE, styles.get(), message, sizeof message)) {
      str_copy_bounded(state->banner_subject, sizeof state->banner_subject, "mail");
      state->banner_code = CORE_CODE_FAILED;
      str_copy_bounded(state->banner_text, sizeof state->banner_text, message);
      return;
    }
    body = text.get();
  }
  // As for Reply: a kept unsent message is set aside, never replaced.
  const bool set_aside = state->compose_status_kept && compose_set_aside(state) != 0;
  // With nothing kept, compose_set_aside is not called at all and loading goes on. This stops only
  // when there was a message to keep and no room to set it aside.
  if (state->compose_status_kept && !set_aside) {
    state->dest_pane = kDestMail;
    state->compose_open = 1;
    toast_show(state, kTextUnsentOpen, 6000);
    return;
  }
  compose_form_clear(state);
  // Ties the form to this draft. It has to follow the clearing above, and Reply sets 0 in the same
  // place.
  state->compose_draft_id = static_cast<int64_t>(detail->id);
  if (detail->document_path[0] != '\0') state->compose_styles = *styles;
  // The length search stops at APP_BODY_SIZE, so it stays inside the buffer even when no
  // terminator is found.
  compose_fields_fill(state, detail->to, detail->subject, body, strnlen(body, APP_BODY_SIZE));
  compose_status_set(state, "");
  state->compose_status_kept = 0;
  state->compose_mode = 0;
  state->compose_open = 1;
  state->compose_attachment_count = detail->attachment_count;
  // The form sends and saves files by path: a draft's attachment is its
  // stored file (a bare name would be looked for in the working folder).
  for (int32_t i = 0; i < detail->attachment_count; i++) {
    const AttachmentRow& a = detail->attachments[i];
    str_copy_bounded(state->compose_attachments[i], sizeof state->compose_attachments[i],
                     a.file_path[0] != '\0' ? a.file_path : a.name);
  }
  // Taken only after the fields and attachments are in place; any earlier it would describe a
  // half-filled form.
  state->compose_loaded_sum = compose_form_sum(state);
  ui_dest_switch(state, FOCUS_COMPOSE_TO);
  if (set_aside) toast_show(state, kTextUnsentAside, 8000);
}
