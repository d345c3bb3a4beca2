// The view model builder: one pass over the AppState per frame, group by
// group, and the snapshot copy that moves the record's self-references.
#include "gui/view_model.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "bindings/gui_helpers.h"
#include "core/mail_address.h"
#include "gui/bulk_actions.h"
#include "gui/lookup_tables.h"
#include "gui/mail_list.h"
#include "gui/server_panel.h"
#include "render/gui_thread.h"

namespace {

// Shared empty text for the view's pointers. It is a literal outside the record, so a copied view
// can go on pointing at it and relocate leaves it alone.
constexpr const char* kEmpty = "";
constexpr const char* kUnknownSender = "Unknown sender";
constexpr int32_t kProfileSaveSymbols = 3;  // profile save kind of the symbol pair
constexpr int32_t kNoticeDownloadStarted = 2;
constexpr int32_t kNoticeKindPayment = 3;
constexpr int64_t kMebibyte = 1048576;
constexpr int64_t kKibibyte = 1024;

// Download slot states (DownloadSlot.state).
constexpr int32_t kSlotRunning = 1;
constexpr int32_t kSlotSaved = 2;
constexpr int32_t kSlotFailed = 3;
// A cancelled slot has no card state of its own: build_attachment_cards shows it as a failed card.
constexpr int32_t kSlotCancelled = 4;

// Attachment card states.
constexpr int32_t kCardDownloading = 1;
constexpr int32_t kCardSaved = 2;
constexpr int32_t kCardFailed = 3;

// Menu action codes with their own enable rules.
constexpr int32_t kMenuEncrypt = 11;
constexpr int32_t kMenuSecurity = 12;
constexpr int32_t kMenuCutFirst = 15;  // Cut, Copy, Paste: 15..17
constexpr int32_t kMenuCutLast = 17;
constexpr int32_t kMenuDelete = 18;
constexpr int32_t kMenuSelectAll = 19;
constexpr int32_t kMenuBulkFirst = 21;  // mailbox bulk commands: 21..25
constexpr int32_t kMenuBulkLast = 25;
constexpr int32_t kMenuZoomFirst = 46;  // zoom commands: 46..48
constexpr int32_t kMenuZoomLast = 48;

// Tests the low bound first, then the high one: clamp(-3, 0, 50) gives 0 and clamp(70, 0, 50)
// gives 50. The builders run counts from the state through it before using them as loop limits
// into fixed arrays.
int32_t clamp(int32_t value, int32_t low, int32_t high) { return value < low ? low : value > high ? high : value; }

// current_folder may hold a value that is no folder, so callers test it here before they index
// state->folders with it.
bool folder_valid(int32_t folder) { return folder >= 0 && folder < APP_FOLDERS; }

// A text field has the keyboard: the focus codes of the bulk dialogs (30 and
// 31) stand for no field.
bool field_has_focus(const AppState* state) {
  return state->focus != FOCUS_NONE && state->focus != FOCUS_BULK_DIALOG && state->focus != FOCUS_BULK_OTHER;
}

// Either flag alone counts as busy. build_menus uses this to turn off the Encrypt and Security
// actions.
bool security_busy(const AppState* state) { return state->security_op_running || state->setup_action_busy; }

// "%Y-%m-%d %H:%M" in local time; false when it cannot be formatted.
bool local_time_text(int64_t seconds, char* out, size_t size) {
  // Uses the caller's buffer and a local tm, so no static storage is shared between calls.
  // strftime returns 0 when the text and its terminator do not fit; "2024-03-05 14:07" needs 17
  // bytes, and the callers here pass 64.
  const time_t t = static_cast<time_t>(seconds);
  struct tm local {};
  if (!localtime_r(&t, &local)) return false;
  return std::strftime(out, size, "%Y-%m-%d %H:%M", &local) != 0;
}

// ---------------------------------------------------------------------------
// Identity

void build_identity(const AppState* state, ViewModel* view) {
  // The text is not copied: the view points into the AppState, as most texts set by these builders
  // do. Such a pointer is good only while the state lives and shows later changes to it.
  view->identity_address = state->identity_address;
  view->class_code = state->identity_class_code;
  view->class_badge = class_badge_text(state->identity_class_code);
  // Sets the whole key from the address first. The code below replaces only the two layers, so the
  // serial and denomination stay those of the address.
  view->identity_avatar = avatar_key_from_address(state->identity_address);

  // The profile's symbols stand in for the avatar layers: the pair being
  // saved, else the held directory record's pair when it is this identity's.
  int32_t first = 0, second = 0;
  // A separate flag, not a test for zero, decides the replacement: a pair of 0 and 0 that is being
  // saved still takes the place of the address's layers.
  bool replace = false;
  // The pair being saved goes first, so the avatar shows the new choice while the post is running,
  // even if an older directory record is held. Posts of other profile sections do not count.
  if (state->dir_post_busy && state->profile_save_section == kProfileSaveSymbols) {
    first = state->profile_post.first_symbol;
    second = state->profile_post.second_symbol;
    replace = true;
  } else if (state->profile_loaded) {
    const DirectoryProfile& record = state->profile_loaded_record;
    uint32_t serial = 0;
    uint8_t denomination = 0;
    // The held record may belong to another address, so both serial and denomination must match. A
    // record whose two symbols are both 0 is passed over as having none, and the layers taken from
    // the address stay.
    if (mail_address_parse_quiet(state->identity_address, &serial, &denomination) == RESULT_SUCCESS &&
        static_cast<uint64_t>(record.serial_number) == serial && record.denomination == denomination &&
        (record.first_symbol != 0 || record.second_symbol != 0)) {
      first = record.first_symbol;
      second = record.second_symbol;
      replace = true;
    }
  }
  if (replace) {
    view->identity_avatar.avatar_a = first;
    view->identity_avatar.avatar_b = second;
  }
  view->compose_open = state->compose_open;
}

// ---------------------------------------------------------------------------
// Settings-side texts: status bar, paths

// The security section's detail line under the protection state.
void build_status_detail(const AppState* state, ViewModel* view) {
  view->coin_protection_detail = state->status.coin_security_detail;
}

void build_status(const AppState* state, ViewModel* view) {
  const StatusSummary& status = state->status;
  view->status_nodes_text = status.node_label;
  view->status_servers_text = status.server_label;
  view->status_coin_files_text = status.coin_label;
  view->status_wallet_text = status.wallet_label;
  view->status_lockers_text = status.lockers_label;
  view->status_staked_text = status.staked_label;
  view->nodes_up = status.nodes_answering;
  view->nodes_total = status.node_total;
  view->servers_up = status.mail_servers_reachable;
  view->servers_total = status.mail_servers_total;
  view->coin_files_encrypted = status.coin_files_encrypted;
  // Held at zero when more answer than the total says: 25 nodes with 23 answering give 2 failing,
  // while a total of 0 with 3 answering gives 0, not -3. The servers below follow the same rule.
  view->nodes_failing = status.node_total > status.nodes_answering ? status.node_total - status.nodes_answering : 0;
  view->servers_failing = status.mail_servers_total > status.mail_servers_reachable
                              ? status.mail_servers_total - status.mail_servers_reachable
                              : 0;
  view->password_key_loaded = state->setup_status.key_set ? 1 : 0;
  // The counts are read by fixed position: 1 is encrypted, 2 is plaintext and 3 is export. A
  // change to the order of coin_file_counts must be made here too.
  view->encrypted_file_count = status.coin_file_counts[1];
  view->plaintext_file_count = status.coin_file_counts[2];
  view->export_file_count = status.coin_file_counts[3];
  view->coin_protection_text = status.coin_security_summary;
  view->coin_protection_image = kEmpty;
  view->default_wallet_path = status.first_wallet_path;

  const SetupStatus& setup = state->setup_status;
  view->logs_path = setup.root_path;
  view->settings_section = state->settings_section;
  view->symbols_open = state->profile_symbols_open;
  view->mail_id_path = setup.mail_wallet_path;
  view->wallets_path = setup.wallets_folder;
  view->themes_path = setup.themes_folder;
  view->server_path = setup.server_folder;
  view->server_port = server_panel_listening_port(&state->server_panel);
  view->disclaimer_text = app_about_text();
  view->privacy_text = app_privacy_text();
  view->status_error_text = state->banner_text;
  view->receiver_refused_text = status.other_instance_receives ? VIEW_TEXT_RECEIVER_REFUSED : kEmpty;
  view->locker_note_text = status.locker_note;
  // Points at the live panel inside the AppState, not at a copy. A copied view shares the same
  // panel, so it is not frozen with the rest of the snapshot.
  view->server_panel = &state->server_panel;
  view->node_mask = status.node_answer_mask;
  view->server_mask = status.mail_server_mask;
  build_status_detail(state, view);
}

void build_list_options(const AppState* state, ViewModel* view) {
  view->list_options = state->list_options;
  view->list_menu_open = state->query_menu;
  view->sort_label = list_sort_label(state->list_options.sort, state->list_options.direction);
  view->filter_count = list_options_filter_count(&state->list_options);
  // Text in the search field counts as a changed view as well, even with default list options,
  // while filter_count above looks only at the options.
  view->view_changed = !list_options_is_default(&state->list_options) || state->search_text[0] != '\0';
}

// ---------------------------------------------------------------------------
// Search field, toast, reading zoom and folder rows

void build_search_field(const AppState* state, ViewModel* view) {
  view->search_placeholder = "Search all mail...";
  view->search_text = state->search_text;
  // The query counts as set in search mode or while current_search_text holds something. This is
  // apart from search_text, the field's own content, so typing in the field does not by itself set
  // it.
  view->search_query_set = state->search_mode || state->current_search_text[0] != '\0';
  view->search_caret = state->search_field.caret;
  view->search_anchor = state->search_field.anchor;
  view->search_focused = state->search_field.focused;
}

void build_toast_and_zoom(const AppState* state, ViewModel* view) {
  // The toast text may stay in the state after its time is up; the remaining milliseconds decide
  // whether it shows.
  view->toast_text = state->toast_ms > 0 ? state->toast : kEmpty;
  view->reading_scroll = state->reading_scroll;
  // A zoom of zero or less means that none is set and becomes 1.0, so the view does not hand on a
  // zero scale.
  view->reading_zoom = state->doc_zoom > 0.0f ? state->doc_zoom : 1.0f;
  view->reading_content_height = state->reading_content_height;
  view->reading_view_height = state->reading_viewport_height;
}

void build_folder_rows(const AppState* state, ViewModel* view) {
  // The row number is also the folder number and the index into state->folders, so
  // VIEW_FOLDER_ROWS must not be larger than that array.
  for (int32_t i = 0; i < VIEW_FOLDER_ROWS; i++) {
    const FolderBlock& block = state->folders[i];
    FolderRow& row = view->folder_rows[i];
    row.folder = i;
    row.name = block.name;
    row.total = block.total;
    row.unread = block.unread;
    // With another pane open no folder row is marked, although current_folder keeps its value for
    // the return to the mail view.
    row.selected = state->current_folder == i && state->dest_pane == 0;
  }
}

// ---------------------------------------------------------------------------
// Message-list header and rows

}  // namespace

// A negative list_total means that the list has no count of its own, so the folder total is used.
// Zero is a real count: list_total 0 with total 12 gives 0, and list_total -1 gives 12.
int32_t list_header_total(const FolderBlock& block) { return block.list_total >= 0 ? block.list_total : block.total; }

namespace {

void build_list_header(const AppState* state, ViewModel* view) {
  view->destination = state->dest_pane;
  view->in_trash = state->current_folder == GUI_FOLDER_TRASH;
  view->search_active = state->search_mode ? 1 : 0;
  view->search_running = state->search_busy ? 1 : 0;
  // The same limits as in build_search_rows, so the count in the header matches the number of rows
  // filled.
  view->search_hit_count = clamp(state->search_hit_count, 0, VIEW_SEARCH_ROWS);
  view->list_loading = state->jobs_in_flight > 0;
  // The title is settled in three steps, each overriding the one before: "Inbox" as the default,
  // the folder's name if it has one, then "Search" in search mode. An invalid folder keeps the
  // default and leaves both counts at zero.
  view->list_title = "Inbox";
  if (folder_valid(state->current_folder)) {
    const FolderBlock& block = state->folders[state->current_folder];
    if (block.name[0] != '\0') view->list_title = block.name;
    view->list_total = list_header_total(block);
    view->list_unread = block.unread;
  }
  // Only the title changes for a search; list_total and list_unread remain those of the current
  // folder.
  if (state->search_mode) view->list_title = "Search";
}

// A message row's display name: the sender's contact name, copied into the
// row, else its sender text.
void row_display_name(const AppState* state, const char* address, const char* fallback, MailListRow* row) {
  // An empty name means that no contact was found, so the result must be a readable string and not
  // null.
  const char* name = contact_display_name(state, address);
  if (name[0] != '\0') {
    // The name is copied into the row, so display_name then points into the view record itself.
    // That is why view_model_copy has to move this pointer for each row; the fallback pointer lies
    // outside the record and needs no move.
    str_copy_bounded(row->name_buffer, sizeof row->name_buffer, name);
    row->display_name = row->name_buffer;
  } else {
    row->display_name = fallback;
  }
}

void fill_message_row(const AppState* state, const MessageRow& source, bool open, MailListRow* row) {
  row->key = source.id;
  row->subject = source.subject;
  row->preview = source.body_preview;
  // The contact is looked up by sender_address, but the fallback prefers display_address and uses
  // the plain address only when that is empty.
  row_display_name(state, source.sender_address,
                   source.display_address[0] != '\0' ? source.display_address : source.sender_address, row);
  row->sender = source.sender_address;
  row->time_label = source.time_label;
  row->avatar = avatar_key_from_address(source.sender_address);
  row->open = open;
  row->starred = source.starred ? 1 : 0;
  row->on_server = source.not_downloaded ? 1 : 0;
  row->has_attachment = source.has_attachments ? 1 : 0;
  row->unread = source.unread ? 1 : 0;
  row->draft = source.draft ? 1 : 0;
  row->inbox_fee = source.inbox_fee;
  row->picked = mail_list_is_picked(state, source.id);
  row->sender_class = source.sender_class_code;
  // A draft gets no on-servers state even when it is marked as not downloaded; the on_server flag
  // above is still set for it.
  row->state = source.not_downloaded && !source.draft ? MAIL_ROW_STATE_ON_SERVERS : MAIL_ROW_STATE_NONE;
}

// A notice whose download failed for good (or that the servers lost).
bool notice_failed(const NoticeRow& notice) { return notice.download_failed || notice.unavailable; }

// The notice's own sender address goes first, then the one from its detail. Both may be empty, so
// callers test the first character.
const char* notice_sender(const NoticeRow& notice) {
  return notice.sender_address[0] != '\0' ? notice.sender_address : notice.detail_address;
}

// The order of the tests is the priority. Trash hides the download state, and unavailable beats
// the rest. Downloading comes before failed, so a failed notice that is being retried shows as
// downloading and not as waiting for a retry.
int32_t notice_state(const AppState* state, const NoticeRow& notice) {
  if (state->current_folder == GUI_FOLDER_TRASH) return MAIL_ROW_STATE_NONE;
  if (notice.unavailable) return MAIL_ROW_STATE_UNAVAILABLE;
  if (notice.download_activity == kNoticeDownloadStarted || mail_list_in_flight(state, notice.id))
    return MAIL_ROW_STATE_DOWNLOADING;
  if (notice.download_failed) return MAIL_ROW_STATE_RETRY;
  return MAIL_ROW_STATE_ON_SERVERS;
}

void fill_notice_row(const AppState* state, const NoticeRow& notice, bool open, MailListRow* row) {
  const bool in_trash = state->current_folder == GUI_FOLDER_TRASH;
  row->key = notice.id;
  // The subject does not look at the folder but the preview does: in Trash a failed notice keeps
  // its failure subject, while its preview speaks of restoring or deleting.
  if (notice_failed(notice))
    row->subject = notice.unavailable ? "Not available on the servers" : "Could not download - will not retry";
  else
    row->subject = "Encrypted message";
  if (in_trash)
    row->preview = "Deleted before it was downloaded. Restore it to download it, or delete it for good.";
  else if (notice_failed(notice))
    row->preview = notice.unavailable ? "The servers no longer have this message. Select it and delete it."
                                      : "Repeated download attempts failed. Retry it, or select it and delete it.";
  else
    row->preview = "On the KALDU; downloading in the background. It opens by itself when ready.";

  const char* sender = notice_sender(notice);
  // Without an address the row shows the "Unknown sender" text but keeps sender empty, so code
  // that reads sender does not take that text for an address.
  if (sender[0] == '\0') {
    row->display_name = kUnknownSender;
    row->sender = kEmpty;
  } else {
    row_display_name(state, sender, sender, row);
    row->sender = sender;
  }
  row->time_label = notice.time_label;
  // Reads row->sender, so it must come after the branch above has set it.
  row->avatar = avatar_key_from_address(row->sender);
  row->open = open;
  // A notice stands for a message not yet downloaded, so it counts as on the server and unread
  // whatever its state is.
  row->on_server = 1;
  row->unread = 1;
  row->picked = mail_list_is_picked(state, notice.id);
  row->state = notice_state(state, notice);
}

// The selected extra row, or null.
const NoticeRow* selected_notice(const AppState* state) {
  // extra_row_selected counts from 1, with 0 or less for none: a value of 1 picks notices[0]. The
  // folder's extra rows are not part of the search list, so search mode has no selected notice.
  if (state->search_mode || state->extra_row_selected <= 0) return nullptr;
  int32_t count = 0;
  const NoticeRow* notices = mail_list_extra_rows(state, &count);
  // The selection can outlast the rows it was made in. If the list has since become shorter, a
  // number past its end counts as no selection.
  if (!notices || state->extra_row_selected > count) return nullptr;
  return &notices[state->extra_row_selected - 1];
}

void build_search_rows(const AppState* state, ViewModel* view) {
  // Search hits map one to one onto rows: hit 4 is row 4. There are no hidden rows here, unlike in
  // the folder list.
  const int32_t count = clamp(state->search_hit_count, 0, VIEW_SEARCH_ROWS);
  for (int32_t i = 0; i < count; i++) {
    MailListRow& row = view->list_rows[i];
    row.position = i;
    fill_message_row(state, state->search_hits[i], i == state->search_hit_selected, &row);
  }
  view->list_row_count = count;
}

// Merges two sources into one list: mail_list_row_at says for each position whether it shows an
// extra row (a notice) or a page row (a message), and gives the index in that source.
void build_folder_list_rows(const AppState* state, ViewModel* view) {
  const int32_t count = clamp(mail_list_row_count(state), 0, VIEW_LIST_ROWS);
  int32_t extra_count = 0;
  const NoticeRow* notices = mail_list_extra_rows(state, &extra_count);
  const FolderBlock* block = folder_valid(state->current_folder) ? &state->folders[state->current_folder] : nullptr;
  // Limited to the size of the page array, so a row count that is too large cannot lead to a read
  // past block->rows. An invalid folder gives 0, and then the message branch, which uses block, is
  // not entered.
  const int32_t page_count = block ? clamp(block->row_count, 0, APP_PAGE_ROWS) : 0;
  for (int32_t position = 0; position < count; position++) {
    MailListRow& row = view->list_rows[position];
    // Both start at -1, meaning no source. The branches below accept an index only if it is not
    // negative and lies below that source's count.
    int32_t extra = -1, page = -1;
    const bool shown = mail_list_row_at(state, position, &extra, &page) != 0;
    if (shown && extra >= 0 && notices && extra < extra_count) {
      row.position = position;
      // extra counts from 0 and the selection from 1, so extra row 0 is open when
      // extra_row_selected is 1.
      fill_notice_row(state, notices[extra], extra + 1 == state->extra_row_selected, &row);
    } else if (shown && page >= 0 && page < page_count) {
      row.position = position;
      // selected_row may still hold an old value while an extra row is selected, so a message row
      // is open only with no extra row selected. Otherwise two rows would show as open.
      fill_message_row(state, block->rows[page], state->extra_row_selected <= 0 && page == state->selected_row, &row);
    } else {
      // A hidden row keeps its place as an empty one; everything else stays zero.
      row.empty = 1;
    }
  }
  view->list_row_count = count;
}

void build_list_on_server(const AppState* state, ViewModel* view) {
  if (state->current_folder == GUI_FOLDER_TRASH || !folder_valid(state->current_folder)) {
    view->list_on_server = 0;
    return;
  }
  const int32_t on_servers = state->folders[state->current_folder].third_count;
  const int32_t extra = mail_list_extra_count(state);
  // The larger of the two counts is shown, not their sum: 5 in the folder's count and 3 extra rows
  // give 5, and 2 against 3 give 3.
  view->list_on_server = on_servers > extra ? on_servers : extra;
}

// ---------------------------------------------------------------------------
// Not-downloaded details of the selected notice

const char* details_notice_text(const AppState* state, const NoticeRow& notice) {
  if (state->current_folder == GUI_FOLDER_TRASH)
    return "This message was deleted before it was downloaded. Restore it to download it, or delete it for good.";
  // Tested before the unavailable case below: past this line the notice is either unavailable or
  // has a failed download, so the last text needs no test of its own.
  if (!notice_failed(notice))
    return "This message is still sealed. Core is downloading and decrypting it; it opens by itself when ready.";
  if (notice.unavailable)
    return "This message is not available on the servers any more. It cannot be downloaded; you can delete it.";
  return "This message could not be downloaded after repeated attempts and is not retried automatically. Retry it "
         "now, or delete it.";
}

void detail_from(const AppState* state, const NoticeRow& notice, ViewModel* view) {
  const char* sender = notice_sender(notice);
  // The contact is looked up only for a real address. With a name found the line reads "name
  // <address>", otherwise just the address or the unknown-sender text.
  const char* name = sender[0] != '\0' ? contact_display_name(state, sender) : kEmpty;
  if (name[0] != '\0')
    detail_line_add(view, "From", "%s <%s>", name, sender);
  else
    detail_line_add(view, "From", "%s", sender[0] != '\0' ? sender : kUnknownSender);
}

void detail_sent(const NoticeRow& notice, ViewModel* view) {
  // notification_time goes first and sort_time stands in when it is 0. If neither gives a time
  // above zero, or it cannot be formatted, the ready-made time label is used; with that empty too,
  // there is no "Sent" line.
  const int64_t when = notice.notification_time != 0 ? notice.notification_time : notice.sort_time;
  char text[64];
  if (when > 0 && local_time_text(when, text, sizeof text))
    detail_line_add(view, "Sent", "%s", text);
  else if (notice.time_label[0] != '\0')
    detail_line_add(view, "Sent", "%s", notice.time_label);
}

// Reads view->details_state, so build_details must set that first. The retry text needs the
// notice's detail and at least one failed attempt; other waiting notices get the plain background
// text.
void detail_status(const AppState* state, const NoticeRow& notice, ViewModel* view) {
  const char* text;
  if (state->current_folder == GUI_FOLDER_TRASH)
    text = "In Trash: deleted before it was downloaded";
  else if (view->details_state == MAIL_ROW_STATE_UNAVAILABLE)
    text = "Not available: the servers no longer have it";
  else if (view->details_state == MAIL_ROW_STATE_RETRY)
    text = "Not downloaded: the automatic retries gave up";
  else if (view->details_state == MAIL_ROW_STATE_DOWNLOADING)
    text = notice.download_activity == kNoticeDownloadStarted ? "Downloading now" : "Queued to download now";
  else if (notice.detail_present && notice.failed_attempts > 0)
    text = "Waiting: the next automatic retry is within 2 minutes";
  else
    text = "Waiting for the background download";
  detail_line_add(view, "Status", "%s", text);
}

void detail_next_try(const AppState* state, ViewModel* view) {
  // A notice in Trash gets no such line, as no download is due for it.
  if (state->current_folder == GUI_FOLDER_TRASH) return;
  const char* text;
  switch (view->details_state) {
    case MAIL_ROW_STATE_UNAVAILABLE: text = "none: the servers no longer have it"; break;
    case MAIL_ROW_STATE_RETRY: text = "none automatic: use Retry"; break;
    case MAIL_ROW_STATE_DOWNLOADING: text = "now"; break;
    // Takes in the on-servers state and also 0, the value when the open notice is not among the
    // listed rows.
    default: text = "within 2 minutes (background retry)"; break;
  }
  detail_line_add(view, "Next try", "%s", text);
}

// Fills the panel shown in place of a message for a selected notice. The lines appear in the order
// of the calls below, and a line without data is left out, so their number varies.
void build_details(const AppState* state, const NoticeRow& notice, int32_t row_state, ViewModel* view) {
  view->details_notice_text = details_notice_text(state, notice);
  view->details_shown = 1;
  view->details_in_trash = state->current_folder == GUI_FOLDER_TRASH;
  view->detail_count = 0;
  // Must be set before detail_status and detail_next_try run, since both choose their text by it.
  view->details_state = row_state;

  detail_from(state, notice, view);
  detail_sent(notice, view);
  if (notice.total_size > 0) {
    const int64_t size = notice.total_size;
    // The unit follows the size: 1023 gives "1023 bytes", 1536 gives "1.5 KiB" and 1572864 gives
    // "1.5 MiB". The cast to int below is only reached under 1024, so it loses nothing.
    if (size > kMebibyte - 1)
      detail_line_add(view, "Size", "%.1f MiB", static_cast<double>(size) / kMebibyte);
    else if (size < kKibibyte)
      detail_line_add(view, "Size", "%d bytes", static_cast<int>(size));
    else
      detail_line_add(view, "Size", "%.1f KiB", static_cast<double>(size) / kKibibyte);
  }
  // The stored values and the attempt count are used only when the notice's detail is present;
  // without it those lines are left out instead of showing zeros.
  if (notice.detail_present) {
    const int32_t files = notice.stored_value_b;
    const int32_t servers = notice.stored_value_a;
    if (notice.stored_type == kNoticeKindPayment) detail_line_add(view, "Kind", "%s", "Payment");
    // The message itself is one of the files, so the attachments are one fewer: 3 gives "3 (the
    // message and 2 attachments)" and 2 gives "2 (the message and 1 attachment)". Zero or less
    // adds no line.
    if (files > 1)
      detail_line_add(view, "Files", "%d (the message and %d attachment%s)", files, files - 1, files == 2 ? "" : "s");
    else if (files == 1)
      detail_line_add(view, "Files", "%s", "1 (the message)");
    if (servers > 0) detail_line_add(view, "Stored on", "%d KALDU server%s", servers, servers == 1 ? "" : "s");
  }
  detail_status(state, notice, view);
  if (notice.detail_present) {
    detail_line_add(view, "Attempts", "%d failed so far", notice.failed_attempts);
    char text[64];
    if (notice.first_failed_time > 0 && local_time_text(notice.first_failed_time, text, sizeof text))
      detail_line_add(view, "First try", "%s", text);
  }
  detail_next_try(state, view);
  if (notice.guid[0] != '\0') detail_line_add(view, "Message ID", "%s", notice.guid);
}

// The open message: the fetched detail beside the selected page row, or the
// selected search hit's; null when none is selected or fetched.
const MessageDetail* open_detail(const AppState* state, const MessageRow** row_out) {
  *row_out = nullptr;
  // There are two results here: the row can be set while the return is null, which means a message
  // is selected but its detail is not fetched yet. build_open_state needs only the row,
  // build_reading needs the detail.
  if (state->search_mode) {
    const int32_t hits = clamp(state->search_hit_count, 0, APP_PAGE_ROWS);
    if (state->search_hit_selected < 0 || state->search_hit_selected >= hits) return nullptr;
    *row_out = &state->search_hits[state->search_hit_selected];
    // An id of 0 marks a detail that holds no message.
    return state->search_hit_detail.id != 0 ? &state->search_hit_detail : nullptr;
  }
  if (state->extra_row_selected > 0 || !folder_valid(state->current_folder)) return nullptr;
  const FolderBlock& block = state->folders[state->current_folder];
  const int32_t rows = clamp(block.row_count, 0, APP_PAGE_ROWS);
  if (state->selected_row < 0 || state->selected_row >= rows) return nullptr;
  *row_out = &block.rows[state->selected_row];
  // fetched runs in step with rows: the same index is used for both, so the limit checked for the
  // row also holds for the detail.
  const MessageDetail& detail = block.fetched[state->selected_row];
  return detail.id != 0 ? &detail : nullptr;
}

void build_open_state(const AppState* state, ViewModel* view) {
  view->action_busy = state->message_action_busy ? 1 : 0;
  view->open_folder = state->current_folder;
  const NoticeRow* notice = selected_notice(state);
  // A selected notice takes the place of an open message, so the open_* flags of a message stay
  // zero.
  if (notice) {
    // The last open row decides the details' state; 0 when it is not listed.
    int32_t row_state = 0;
    for (int32_t i = 0; i < view->list_row_count; i++)
      if (view->list_rows[i].open && !view->list_rows[i].empty) row_state = view->list_rows[i].state;
    build_details(state, *notice, row_state, view);
    return;
  }
  const MessageRow* row = nullptr;
  const MessageDetail* detail = open_detail(state, &row);
  if (!row) return;
  view->open_starred = row->starred ? 1 : 0;
  view->open_unread = row->unread ? 1 : 0;
  view->open_draft = row->draft ? 1 : 0;
  // Hits can come from different folders, so the folder of the hit itself replaces the current one
  // set above.
  if (state->search_mode) view->open_folder = row->gui_folder;
  // A detail with another id, such as one left from an earlier message at this place, does not
  // count as the open row's.
  view->open_in_list = detail && detail->id == row->id;
}

// ---------------------------------------------------------------------------
// Picked rows, live mode, sound, updates, menus and bulk fields

void build_picked(const AppState* state, ViewModel* view) {
  view->picked_count = clamp(state->picked_count, 0, APP_BULK_KEYS);
  // Reads the finished list rows, so the list must be built first. Drafts are left out: with one
  // draft and two other rows, both picked, all_picked is 1. An empty place counts as a row that is
  // not picked, so it keeps all_picked at 0.
  int32_t candidates = 0;
  bool every = true;
  for (int32_t i = 0; i < view->list_row_count; i++) {
    const MailListRow& row = view->list_rows[i];
    if (row.draft) continue;
    candidates++;
    if (row.empty || !row.picked) every = false;
  }
  view->all_picked = candidates > 0 && every;
  view->picked_on_server = view->picked_count > 0 ? picked_on_server(state) : 0;
}

void build_live_sound_update(const AppState* state, ViewModel* view) {
  // 0 means that mail is not polled, 1 that it is polled without a live connection and 2 that the
  // live connection is up. With polling off, live_connected is not looked at.
  view->live_mode = !state->mail_polling ? 0 : state->live_connected ? 2 : 1;
  view->sound_choice = sound_choice_index(state->sound_file);
  view->sound_volume = state->sound_volume;
  view->sound_label = sound_choice_label(view->sound_choice);

  const bool known = state->update_info_known != 0;
  // Null until an update check has given a result. texts_default leaves it null, so readers must
  // test it.
  view->update_offer = known ? &state->update_info : nullptr;
  view->update_busy = state->update_busy ? 1 : 0;
  // Without known update information, or after the user declined, nothing counts as staged. An
  // install already pending still keeps the offer up through the next line.
  view->update_staged = known && state->update_info.staged_available && !state->update_declined;
  view->update_keep_offered = state->install_pending || view->update_staged;
  view->update_install_anyway = state->transfer_check_failed && state->install_pending;
  view->update_status_text = state->update_status;
  if (!known)
    view->update_label = "Not checked";
  else
    view->update_label = state->update_info.update_available ? "Upgrade available" : "Latest";
  view->version_text = VIEW_VERSION_TEXT;
}

bool in_range(int32_t code, int32_t low, int32_t high) { return code >= low && code <= high; }

void build_menus(const AppState* state, ViewModel* view) {
  view->open_menu = state->menu_open;
  const bool focus = field_has_focus(state);
  const bool pane = state->dest_pane != 0 || state->setup_stage != 0;
  const bool mail_view = !pane;
  const bool busy = security_busy(state);
  // The first matching branch decides, so the order matters. Encrypt and Security depend only on
  // the busy state, in every pane. With another pane open and no focused field, the editing, bulk
  // and zoom codes are off. With a focused field the later branches apply: Paste is on, but bulk
  // and zoom stay off because mail_view is false.
  for (int32_t code = 0; code < VIEW_MENU_ACTIONS; code++) {
    bool on;
    if (menu_action_unavailable(code))
      on = false;
    else if (code == kMenuEncrypt || code == kMenuSecurity)
      on = !busy;
    else if (pane && !focus)
      on = !(in_range(code, kMenuCutFirst, kMenuSelectAll) || in_range(code, kMenuBulkFirst, kMenuBulkLast) ||
             in_range(code, kMenuZoomFirst, kMenuZoomLast));
    else if (code == kMenuDelete)
      on = true;
    else if (in_range(code, kMenuCutFirst, kMenuCutLast) || code == kMenuSelectAll)
      on = focus;
    else if (in_range(code, kMenuBulkFirst, kMenuBulkLast))
      on = mail_view && !state->bulk_busy;
    else if (in_range(code, kMenuZoomFirst, kMenuZoomLast))
      on = mail_view;
    else
      on = true;
    view->menu_enabled[code] = on ? 1 : 0;
  }
}

void build_bulk(const AppState* state, ViewModel* view) {
  view->bulk_menu_kind = state->bulk_menu;
  view->bulk_menu_index = state->bulk_menu_folder;
  view->bulk_confirm = state->bulk_confirm;
  view->bulk_confirm_text = state->bulk_confirm_text;
  view->bulk_in_flight = state->bulk_busy ? 1 : 0;
  view->bulk_status_text = state->bulk_report;
  // Passes on only the two dialog codes, the same two that field_has_focus excludes; for a text
  // field the bulk focus is 0.
  view->bulk_focus = state->focus == FOCUS_BULK_DIALOG || state->focus == FOCUS_BULK_OTHER ? state->focus : 0;
}

// ---------------------------------------------------------------------------
// Reading pane

void build_attachment_cards(const AppState* state, const MessageDetail& detail, ViewModel* view) {
  // The count is shown as given; the detail holds (and the cards show) the
  // first 32.
  view->attachment_count = detail.attachment_count > 0 ? detail.attachment_count : 0;
  static_assert(static_cast<int>(VIEW_ATTACHMENT_CARDS) == static_cast<int>(CORE_MAX_ATTACHMENTS),
                "a card for every attachment the detail holds");
  // The loop runs over the clamped number, not the count shown: a count of 40 is displayed as 40,
  // but only as many cards as the array holds are filled.
  const int32_t cards = clamp(view->attachment_count, 0, VIEW_ATTACHMENT_CARDS);
  for (int32_t i = 0; i < cards; i++) {
    const AttachmentRow& attachment = detail.attachments[i];
    AttachmentCard& card = view->attachment_cards[i];
    card.name = attachment.name;
    card.detail = attachment.size;
    // The detail's own progress is the starting value; a running download slot overwrites it below
    // with its live percent.
    card.percent = attachment.progress;
    card.status_text = kEmpty;
    const DownloadSlot* match = nullptr;
    for (const DownloadSlot& slot : state->downloads) {
      // A slot belongs to a card only if both the message and the attachment index match, since
      // other messages have attachments with the same index. State 0 marks an unused slot, whose
      // old key must not match. The first match wins.
      if (slot.state != 0 && static_cast<uint64_t>(slot.message_key) == detail.id && slot.attachment_index == i) {
        match = &slot;
        break;
      }
    }
    // The message detail carries no saved mark of its own, so without a
    // tracker a card shows no state.
    if (!match) continue;
    card.status_text = match->status_text;
    switch (match->state) {
      // Only a running slot gives its percent to the card; a saved or failed one changes the state
      // and leaves the percent from the detail.
      case kSlotRunning:
        card.state = kCardDownloading;
        card.percent = match->percent;
        card.progress_state = kCardDownloading;
        break;
      case kSlotSaved: card.state = kCardSaved; break;
      case kSlotFailed:
      case kSlotCancelled:
        card.state = kCardFailed;
        card.progress_state = kCardFailed;
        break;
      default: break;
    }
  }
}

void build_reading(const AppState* state, ViewModel* view) {
  view->page = state->current_page;
  // The search hits are one page: the folder's pager is not theirs.
  view->page_count = state->search_mode ? 1 : state->page_count;
  // A selected notice has no message to read; build_open_state has filled its details panel
  // instead.
  if (selected_notice(state)) return;
  const MessageRow* row = nullptr;
  const MessageDetail* detail = open_detail(state, &row);
  if (!detail) return;

  const char* contact = contact_display_name(state, detail->sender_address);
  // Copied into the record, so reading_sender_name may point into the view itself, like reading_to
  // and reading_cc below. view_model_copy moves these three pointers.
  str_copy_bounded(view->reading_contact_name, sizeof view->reading_contact_name, contact);
  view->reading_sender = detail->sender_address[0] != '\0' ? detail->sender_address : detail->from;
  // Chosen in steps: the contact's name, else the address, else the message's own from text, which
  // reading_sender already holds by now. The order of these lines matters for that.
  view->reading_sender_name = view->reading_contact_name[0] != '\0' ? view->reading_contact_name : view->reading_sender;
  view->sender_avatar = avatar_key_from_address(detail->sender_address);
  view->reading_class_code = detail->sender_class_code;
  view->reading_class_badge = class_badge_text(detail->sender_class_code);
  view->reading_time = detail->time_label;
  recipients_display(state, detail->to, view->reading_to_buffer);
  view->reading_to = view->reading_to_buffer;
  recipients_display(state, detail->cc, view->reading_cc_buffer);
  view->reading_cc = view->reading_cc_buffer;
  // The message detail has no label of its own.
  view->reading_label = kEmpty;
  view->reading_read_label = detail->read_state;
  // The detail's text was made when it was fetched and can lag behind the list. If the row for the
  // same message is no longer unread, the row wins and the label says "Read". The id check keeps
  // another message's row from deciding.
  if (std::strcmp(detail->read_state, "Unread") == 0 && row && row->id == detail->id && !row->unread)
    view->reading_read_label = "Read";
  view->reading_payment_label = detail->payment_line;
  view->reading_stored_until = detail->storage_line;
  view->reading_on_servers = detail->has_server_objects != 0;
  // The action in progress is shared by all messages, so its kind and its message id must match as
  // well; otherwise another message's action would show as busy here.
  view->reading_server_delete_busy = state->message_action_busy &&
                                     state->message_action.action == MESSAGE_ACTION_DELETE_FROM_SERVERS &&
                                     state->message_action.message_id == detail->id;
  view->reading_subject = detail->subject;
  view->reading_body = detail->body;
  // Claim and Reject need a payment on the message, not only an open status.
  view->open_payment = detail->has_payment && detail->unclaimed ? 1 : 0;
  // A key of 0 means that no delete is armed. The key is tied to one message, so opening another
  // one does not show the confirm step there.
  view->reading_server_delete_confirm =
      state->server_delete_armed_key != 0 && state->server_delete_armed_key == detail->id;
  build_attachment_cards(state, *detail, view);
}

// Every text the builder may leave null points at "" (the fields that may
// be null stay as they are).
void texts_default(ViewModel* view) {
  // Holds the addresses of the view's text fields, so that the loop can fill them in place. A new
  // text field that its readers use without a null test must be added here, or it stays null
  // whenever its builder returns early, as build_reading does with no message open.
  const char** texts[] = {
      &view->identity_address,    &view->class_badge,          &view->sound_label,
      &view->theme_label,         &view->update_status_text,   &view->update_label,
      &view->version_text,        &view->bulk_confirm_text,    &view->bulk_status_text,
      &view->list_title,          &view->search_placeholder,   &view->search_text,
      &view->toast_text,          &view->sort_label,           &view->reading_sender_name,
      &view->reading_sender,      &view->reading_class_badge,  &view->reading_time,
      &view->reading_to,          &view->reading_cc,           &view->reading_label,
      &view->reading_read_label,  &view->reading_payment_label, &view->reading_stored_until,
      &view->reading_subject,     &view->reading_body,         &view->status_nodes_text,
      &view->status_servers_text, &view->status_coin_files_text, &view->status_wallet_text,
      &view->status_lockers_text, &view->status_staked_text,   &view->coin_protection_text,
      &view->coin_protection_image, &view->default_wallet_path, &view->logs_path,
      &view->mail_id_path,        &view->wallets_path,         &view->themes_path,
      &view->server_path,         &view->disclaimer_text,      &view->privacy_text,
      &view->status_error_text,
  };
  for (const char** text : texts)
    if (!*text) *text = kEmpty;
  for (FolderRow& row : view->folder_rows)
    if (!row.name) row.name = kEmpty;
  for (int32_t i = 0; i < VIEW_DETAIL_ROWS; i++)
    if (!view->detail_labels[i]) view->detail_labels[i] = kEmpty;
}

// A pointer into `from` moved to the same place inside `to`.
template <typename T>
void relocate(const ViewModel* from, ViewModel* to, T** field) {
  // Compares addresses to find out whether the pointer lies inside the old record. If so, the same
  // offset is applied to the new one: 40 bytes into `from` becomes 40 bytes into `to`. Null,
  // literals and pointers into the AppState lie outside and stay as copied.
  const char* base = reinterpret_cast<const char*>(from);
  const char* at = reinterpret_cast<const char*>(*field);
  if (!at || at < base || at >= base + sizeof(ViewModel)) return;
  *field = reinterpret_cast<T*>(reinterpret_cast<char*>(to) + (at - base));
}

}  // namespace

// ---------------------------------------------------------------------------

const char* class_badge_text(int32_t class_code) {
  switch (class_code) {
    case CORE_CLASS_BIT: return "BIT CLASS";
    case CORE_CLASS_BYTE: return "BYTE CLASS";
    case CORE_CLASS_KILO: return "KILO CLASS";
    case CORE_CLASS_MEGA: return "MEGA CLASS";
    case CORE_CLASS_GIGA: return "GIGA CLASS";
    // An unknown code gives an empty text, not null, so callers can use the result directly.
    default: return kEmpty;
  }
}

AvatarKey avatar_key_from_address(const char* address) {
  // The layers start at -1 for "no avatar", because 0 is a valid layer number. This key is
  // returned as it stands for a null address or one that does not parse.
  AvatarKey key{0, 0, -1, -1};
  uint32_t serial = 0;
  uint8_t denomination = 0;
  if (!address || mail_address_parse_quiet(address, &serial, &denomination) != RESULT_SUCCESS) return key;
  key.serial = static_cast<int32_t>(serial);
  key.denomination = denomination;
  // The layers are the two low bytes of the serial: 4660 is 0x1234, which gives 0x12 = 18 and 0x34
  // = 52. Both lie between 0 and 255, and higher bits do not matter, so serials can share an
  // avatar.
  key.avatar_a = static_cast<int32_t>((serial >> 8) & 0xFF);
  key.avatar_b = static_cast<int32_t>(serial & 0xFF);
  return key;
}

void view_model_build(const AppState* state, ViewModel* view) {
  gui_thread_check();
  if (!view) return;
  // Each build starts from zero, and the builders rely on it: they return early or skip fields and
  // expect 0 or null there. ViewModel must therefore stay a type that can be cleared and copied as
  // raw bytes.
  std::memset(static_cast<void*>(view), 0, sizeof *view);
  // Without a state the record stays all zero, and its texts are null and not "", since
  // texts_default is not reached.
  if (!state) return;
  build_identity(state, view);
  view_model_build_compose(state, view);
  view_model_build_account(state, view);
  build_status(state, view);
  build_list_options(state, view);
  build_search_field(state, view);
  build_toast_and_zoom(state, view);
  build_folder_rows(state, view);
  build_list_header(state, view);
  // Both fill the same rows and row count, so just one of them may run in a frame.
  if (state->search_mode)
    build_search_rows(state, view);
  else
    build_folder_list_rows(state, view);
  build_list_on_server(state, view);
  // Has to follow the list rows, because it takes the details' state from the open row;
  // build_picked below goes over the same rows.
  build_open_state(state, view);
  build_picked(state, view);
  build_live_sound_update(state, view);
  build_menus(state, view);
  build_bulk(state, view);
  build_reading(state, view);
  // Has to run last, so that it sees which texts the builders above left null.
  texts_default(view);
}

void view_model_copy(const ViewModel* from, ViewModel* to) {
  // Copying a record onto itself is skipped: memcpy does not allow overlapping memory, and there
  // would be nothing to move.
  if (!from || !to || from == to) return;
  // After the raw copy, pointers into the old record still aim at `from` and would show its later
  // contents, so each is moved below. A new view field that points into the record needs its own
  // relocate line. Pointers into the AppState are shared, not copied.
  std::memcpy(static_cast<void*>(to), from, sizeof *to);
  // Every field that view_model_build may point into the record.
  for (MailListRow& row : to->list_rows) relocate(from, to, &row.display_name);
  relocate(from, to, &to->reading_sender_name);
  relocate(from, to, &to->reading_to);
  relocate(from, to, &to->reading_cc);
  relocate(from, to, &to->setup_file_names);
}
