/*
 * Writes a snapshot of the application state as one JSON object into a JsonBuffer, for the
 * automation channel to report. automation_json_state drives it: it writes the plain members
 * itself and calls one helper per larger section, in the order the sections appear in the output.
 * The helpers only append, so each relies on the object being open and on an earlier member
 * standing before it. Throughout, json_first_ calls and bare json_write_key calls start an object,
 * while json_member_ calls follow an earlier member. AppState is taken as const, and counts and
 * selections from it are bounded before they index an array.
 */
#include "bindings/core_ops_records.h"
#include "gui/app_state.h"
#include "gui/automation/automation_json.h"
#include "gui/compose.h"
#include "gui/mail_list.h"
#include "gui/send_tracking.h"
#include "gui/view_model.h"

namespace {

// Maps pane numbers 0 to 7 to names, so 2 gives "wallet" and -1 or 8 gives "unknown". The literal
// 8 is the length of the table: a new name needs both changed.
const char* dest_name(int32_t dest) {
  static const char* const kNames[] = {"mail", "contacts", "wallet", "transactions",
                                       "profile", "help", "settings", "server"};
  return dest >= 0 && dest < 8 ? kNames[dest] : "unknown";
}

// Bounds a stored count to 0..max before it limits a loop or an index check: with max 4, -1
// becomes 0 and 9 becomes 4.
int32_t clamp_count(int32_t n, int32_t max) { return n < 0 ? 0 : (n > max ? max : n); }

// Must hold before s->folders is indexed with current_folder.
bool folder_shown(const AppState* s) { return s->current_folder >= 0 && s->current_folder < APP_FOLDERS; }

// The order of the tests is the precedence: an entry that failed while its activity is still 2
// reports "failed", not "downloading". Activity values other than 1 and 2 read as "waiting".
const char* download_state(const NoticeRow& n) {
  if (n.unavailable) return "unavailable";
  if (n.download_failed) return "failed";
  if (n.download_activity == 2) return "downloading";
  if (n.download_activity == 1) return "queued";
  return "waiting";
}

// Shares its leading members with automation_json_row, so a reader can treat both kinds of row
// alike and tell them apart by on_kaldu. The subject is written as an empty string to keep that
// shape, and "from" falls back to the sender address when there is no detail address.
void notice_entry(JsonBuffer* b, int32_t position, const NoticeRow& n) {
  json_buf_printf(b, "{\"pos\":%d,\"id\":%llu", position, static_cast<unsigned long long>(n.id));
  json_member_text(b, "subject", "");
  json_member_text(b, "from", n.detail_address[0] ? n.detail_address : n.sender_address);
  json_member_text(b, "address", n.sender_address);
  json_member_text(b, "time", n.time_label);
  json_member_bool(b, "on_kaldu", true);
  json_member_text(b, "state", download_state(n));
  json_member_int(b, "size", n.total_size);
  json_member_int(b, "attempts", n.failed_attempts);
  json_buf_append(b, "}");
}

// Emits exactly one element per list position, so an element's index in the array equals its
// "pos". mail_list_row_at says whether a position belongs to an extra entry or to a row of the
// loaded page; a position that resolves to neither becomes a gap object and is not skipped.
void rows_array(JsonBuffer* b, const AppState* s) {
  int32_t extra_count = 0, page_count = 0;
  const NoticeRow* extras = mail_list_extra_rows(s, &extra_count);
  const MessageRow* page = mail_list_page_rows(s, &page_count);
  const int32_t positions = mail_list_row_count(s);
  json_member_open(b, "rows", "[");
  for (int32_t pos = 0; pos < positions; pos++) {
    if (pos > 0) json_buf_append(b, ",");
    // Reset for each position, so an index from the previous one cannot be mistaken for this
    // one's.
    int32_t extra = -1, row = -1;
    if (!mail_list_row_at(s, pos, &extra, &row)) {
      automation_json_row(b, pos, nullptr);
    } else if (extra >= 0) {
      // The index is checked against the array fetched above, which may be null or shorter than
      // the position list implies.
      if (extras && extra < extra_count) notice_entry(b, pos, extras[extra]);
      else automation_json_row(b, pos, nullptr);
    } else {
      automation_json_row(b, pos, page && row >= 0 && row < page_count ? &page[row] : nullptr);
    }
  }
  json_buf_append(b, "]");
}

// The selected not-downloaded entry, or null.
const NoticeRow* selected_notice(const AppState* s) {
  int32_t count = 0;
  const NoticeRow* extras = mail_list_extra_rows(s, &count);
  // extra_row_selected counts from 1, with 0 for no selection: 3 selects extras[2], while 0 gives
  // -1 and so null.
  const int32_t i = s->extra_row_selected - 1;
  return extras && i >= 0 && i < count ? &extras[i] : nullptr;
}

// The fetched message open in the reading pane, or null.
const MessageDetail* open_message(const AppState* s) {
  // Search keeps a single fetched detail for the selected hit, unlike a folder, which has one slot
  // per row. The selected index is still checked, so a detail left over without a valid selection
  // is not reported.
  if (s->search_mode) {
    const int32_t hits = clamp_count(s->search_hit_count, APP_PAGE_ROWS);
    if (s->search_hit_selected < 0 || s->search_hit_selected >= hits) return nullptr;
    return s->search_hit_detail.id != 0 ? &s->search_hit_detail : nullptr;
  }
  // A selected extra entry takes the reading pane, so the folder row underneath does not count as
  // open.
  if (s->extra_row_selected > 0 || !folder_shown(s)) return nullptr;
  const FolderBlock& block = s->folders[s->current_folder];
  if (s->selected_row < 0 || s->selected_row >= clamp_count(block.row_count, APP_PAGE_ROWS)) return nullptr;
  // The slot shares its index with the row, hence the bounds check first. An id of 0 marks a slot
  // with no message in it, so a selected row can still give null.
  const MessageDetail& detail = block.fetched[s->selected_row];
  return detail.id != 0 ? &detail : nullptr;
}

// Takes one of three forms: a short object for a selected extra entry, null when nothing is open,
// or the full message. In search mode the extra entry is ignored, as the pane then belongs to the
// selected hit.
void reading_object(JsonBuffer* b, const AppState* s) {
  // The comma is written by hand because json_write_key adds none, and the value after it may be
  // null or an object.
  json_buf_append(b, ",");
  json_write_key(b, "reading");
  const NoticeRow* notice = s->search_mode ? nullptr : selected_notice(s);
  if (notice) {
    json_buf_printf(b, "{\"id\":%llu", static_cast<unsigned long long>(notice->id));
    json_member_bool(b, "on_kaldu", true);
    json_member_text(b, "from", notice->detail_address[0] ? notice->detail_address : notice->sender_address);
    json_buf_append(b, "}");
    return;
  }
  const MessageDetail* d = open_message(s);
  if (!d) {
    json_buf_append(b, "null");
    return;
  }
  json_buf_printf(b, "{\"id\":%llu", static_cast<unsigned long long>(d->id));
  json_member_text(b, "subject", d->subject);
  json_member_text(b, "from", d->from);
  json_member_text(b, "from_addr", d->sender_address);
  json_member_text(b, "to", d->to);
  // The selection comes from the application state, not from the message, and is reported only
  // with a fetched message.
  json_member_int(b, "anchor", s->doc_selection_start);
  json_member_int(b, "caret", s->doc_selection_end);
  json_buf_append(b, "}");
}

// Written in full even while the compose pane is closed; "open" tells the two cases apart.
// Progress is nested inside it, so the last append closes two objects.
void compose_object(JsonBuffer* b, const AppState* s) {
  json_member_open(b, "compose", "{");
  json_first_bool(b, "open", s->compose_open != 0);
  json_member_text(b, "to", s->compose_to);
  json_member_text(b, "subject", s->compose_subject);
  json_member_text(b, "body", s->compose_body);
  json_member_int(b, "body_caret", s->compose_body_field.caret);
  json_member_int(b, "body_anchor", s->compose_body_field.anchor);
  json_member_text(b, "payment", s->compose_payment);
  json_member_int(b, "files", s->compose_attachment_count);
  json_member_bool(b, "preview", s->compose_preview != 0);
  json_member_bool(b, "sending", compose_is_sending(s) != 0);
  json_member_bool(b, "sending_draft", s->compose_draft_saving != 0);
  json_member_int(b, "background_sends", s->tracker_count);
  json_member_int(b, "send_cancel", s->send_cancel_state);
  json_member_bool(b, "failed_kept", s->compose_status_kept != 0);
  json_member_text(b, "error", s->pane_notices[NOTICE_COMPOSE]);
  json_member_text(b, "note", s->send_cancel_text);
  int32_t overall = 0;
  char line[256];
  // Has to run before "overall_pct" is written, as it fills overall. Its text line is not
  // reported, and the returned step is kept for "committed" further down.
  const int32_t step = send_progress_step(&s->send_progress, &overall, line, sizeof line);
  json_member_open(b, "progress", "{");
  json_write_key(b, "overall_pct");
  json_buf_append_int(b, overall);
  json_member_int(b, "upload_pct", s->send_progress.upload_percent);
  json_member_text(b, "phase", s->send_phase);
  json_member_text(b, "message", s->send_progress.text);
  json_member_int(b, "servers_completed", s->send_progress.servers_completed);
  json_member_int(b, "server_count", s->send_progress.server_count);
  // The servers the progress block has a row for, by number.
  json_member_open(b, "server_nodes", "[");
  // The row count is bounded to the size of the servers array, so it can differ from
  // "server_count", which is passed on unchanged.
  const int32_t rows = clamp_count(s->send_progress.server_rows, SEND_PROGRESS_SERVERS);
  for (int32_t i = 0; i < rows; i++) {
    if (i > 0) json_buf_append(b, ",");
    json_buf_append_int(b, s->send_progress.servers[i].node);
  }
  json_buf_append(b, "]");
  // True from step 2 of the progress onwards, so 1 gives false and 2 gives true.
  json_member_bool(b, "committed", step >= 2);
  json_buf_append(b, "}}");
}

void sends_array(JsonBuffer* b, const AppState* s) {
  json_member_open(b, "sends", "[");
  // A null tracker array gives an empty list whatever the count says, and at most four entries are
  // written. "background_sends" in the compose object reports the raw count instead.
  const int32_t count = s->trackers ? clamp_count(s->tracker_count, 4) : 0;
  for (int32_t i = 0; i < count; i++) {
    const SendTracker& t = s->trackers[i];
    json_buf_append(b, i > 0 ? ",{" : "{");
    json_first_text(b, "task", t.task_id);
    json_member_text(b, "to", t.message.to);
    json_member_text(b, "subject", t.message.subject);
    json_member_text(b, "message", t.status_text);
    json_member_bool(b, "adopted", t.stored_at_core != 0);
    json_member_bool(b, "retrying", t.lost_polls > 0);
    json_member_bool(b, "failed", t.failed != 0);
    json_member_int(b, "servers_completed", t.progress.servers_completed);
    json_member_int(b, "server_count", t.progress.server_count);
    json_buf_append(b, "}");
  }
  json_buf_append(b, "]");
}

// Lists the names of the overlays that are open, in table order and not in the order they were
// opened. "contact" stands for either of two states, and "closing" needs both a pending quit and
// sends still running. menu_open is compared with >= 0 because 0 is already a menu.
void modals_array(JsonBuffer* b, const AppState* s) {
  const struct {
    const char* name;
    bool open;
  } overlays[] = {
      {"setup", s->setup_stage != 0},
      {"compose", s->compose_open != 0},
      {"contact", s->contact_form != 0 || s->recipient_prompt_active != 0},
      {"receipt", s->receipt_open != 0},
      {"symbols", s->profile_symbols_open != 0},
      {"lists", s->lists_open != 0},
      {"help_logs", s->send_logs_confirm != 0},
      {"security", s->security_mode != 0},
      {"bulk_confirm", s->bulk_confirm != 0},
      {"bulk_menu", s->bulk_menu != 0},
      {"menu", s->menu_open >= 0},
      {"query_menu", s->query_menu != 0},
      {"tx_wallet_menu", s->tx_wallet_list_open != 0},
      {"debt", s->server_panel.abandon.open != 0},
      {"closing", s->quit_pending != 0 && app_sends_running(s) != 0},
  };
  json_member_open(b, "modals", "[");
  // Closed overlays are skipped, so the loop position cannot decide on the comma. With only
  // "contact" and "menu" open the result is ["contact","menu"].
  bool first = true;
  for (const auto& o : overlays) {
    if (!o.open) continue;
    if (!first) json_buf_append(b, ",");
    json_write_string(b, o.name);
    first = false;
  }
  json_buf_append(b, "]");
}

void wallet_object(JsonBuffer* b, const AppState* s) {
  json_member_open(b, "wallet", "{");
  // The status keeps the mail wallet's amount; lockers and staked coins
  // arrive only as labels.
  json_write_key(b, "tk");
  json_buf_append_int(b, s->status.mail_wallet_value);
  // Constant zeros: readers get a number under these names, but not a real amount.
  json_member_int(b, "lockers_tk", 0);
  json_member_int(b, "staked_tk", 0);
  json_member_text(b, "label", s->status.wallet_label);
  json_member_int(b, "tab", s->wallet_tab);
  json_member_bool(b, "busy", s->wallet_busy != 0);
  json_member_text(b, "error", s->wallet_failure_text);
  json_member_text(b, "outcome", s->wallet_action_result.done ? s->wallet_action_result.headline : "");
  // Action 0 means there is no result to report. A finished action puts its headline in "outcome",
  // and one that was started but is not done puts it in "failed", so the two are not filled
  // together.
  const bool failed = s->wallet_action_result.action != 0 && !s->wallet_action_result.done;
  json_member_text(b, "failed", failed ? s->wallet_action_result.headline : "");
  // The locker key the result panel shows, success or not.
  json_member_text(b, "key", s->wallet_action_result.action != 0 ? s->wallet_action_result.short_result : "");
  json_member_open(b, "balances", "[");
  const int32_t count = clamp_count(s->balance_count, APP_BALANCE_ROWS);
  for (int32_t i = 0; i < count; i++) {
    const BalanceInfo& w = s->balances[i];
    json_buf_append(b, i > 0 ? ",{" : "{");
    json_first_text(b, "name", w.wallet_name);
    json_member_fixed2(b, "total", w.total_value);
    json_member_fixed2(b, "bank", w.bank_value);
    json_member_fixed2(b, "fracked", w.fracked_value);
    json_member_fixed2(b, "limbo", w.limbo_value);
    json_buf_append(b, "}");
  }
  // Closes the balances array and then the wallet object.
  json_buf_append(b, "]}");
}

}  // namespace

// A null row is a valid argument and yields a gap object with just the position, for example
// {"pos":7,"gap":true}. rows_array relies on this for positions without data.
void automation_json_row(JsonBuffer* b, int32_t position, const MessageRow* row) {
  if (!row) {
    json_buf_printf(b, "{\"pos\":%d,\"gap\":true}", position);
    return;
  }
  json_buf_printf(b, "{\"pos\":%d,\"id\":%llu", position, static_cast<unsigned long long>(row->id));
  json_member_text(b, "subject", row->subject);
  json_member_text(b, "from", row->display_address);
  json_member_text(b, "address", row->sender_address);
  json_member_text(b, "time", row->time_label);
  json_member_bool(b, "on_kaldu", false);
  json_member_text(b, "state", row->not_downloaded ? "sealed" : "local");
  // Opened by hand with its own comma, so the first key inside must be written without one; the
  // json_member_ calls after it supply theirs.
  json_buf_append(b, ",\"flags\":{");
  json_write_key(b, "unread");
  json_buf_append(b, row->unread ? "true" : "false");
  json_member_bool(b, "starred", row->starred != 0);
  json_member_bool(b, "sealed", row->not_downloaded != 0);
  json_member_bool(b, "attachment", row->has_attachments != 0);
  json_member_bool(b, "draft", row->draft != 0);
  // The fee sits inside "flags", and the two braces close flags and the row: a fee of 5 ends the
  // text with ,"fee_tk":5}}.
  json_buf_printf(b, ",\"fee_tk\":%d}}", row->inbox_fee);
}

// Appends the bare value null when there is no state, so the caller still has valid JSON.
// Otherwise the braces opened here and in the helpers must balance by the last append.
void automation_json_state(JsonBuffer* b, const AppState* s) {
  if (!s) {
    json_buf_append(b, "null");
    return;
  }
  json_buf_append(b, "{");
  json_first_text(b, "dest", dest_name(s->dest_pane));
  // The raw number goes out beside the name, so panes that read "unknown" can still be told apart.
  json_member_int(b, "dest_id", s->dest_pane);
  json_member_text(b, "address", s->identity_address);
  json_member_int(b, "setup_stage", s->setup_stage);
  json_member_text(b, "folder", folder_shown(s) ? s->folders[s->current_folder].name : "");
  json_member_int(b, "folder_id", s->current_folder);
  json_member_int(b, "page", s->current_page);
  json_member_int(b, "page_count", s->page_count);
  // -1 stands for no folder shown, which keeps it distinct from an empty folder's 0.
  json_member_int(b, "list_total", folder_shown(s) ? list_header_total(s->folders[s->current_folder]) : -1);
  json_member_int(b, "loading", s->jobs_in_flight);
  json_member_int(b, "focus", s->focus);
  json_member_open(b, "search", "{");
  json_first_bool(b, "active", s->search_mode != 0);
  json_member_text(b, "text", s->search_text);
  json_member_text(b, "query", s->current_search_text);
  json_buf_append(b, "}");
  json_member_int(b, "selected_row", s->selected_row);
  // Passed on as stored, counting from 1 with 0 for none, unlike selected_row, where 0 is the
  // first row.
  json_member_int(b, "selected_sealed", s->extra_row_selected);
  json_member_int(b, "selected_pos", mail_list_open_row(s));
  rows_array(b, s);
  reading_object(b, s);
  compose_object(b, s);
  sends_array(b, s);
  modals_array(b, s);
  json_member_int(b, "menu_open", s->menu_open);
  json_member_open(b, "toast", "{");
  // The toast text can outlive its display time, so it counts only while time remains. At 0 or
  // below, the text is reported as empty and the time as 0.
  json_first_text(b, "text", s->toast_ms > 0 ? s->toast : "");
  json_member_int(b, "ms", s->toast_ms > 0 ? s->toast_ms : 0);
  json_buf_append(b, "}");
  json_member_open(b, "error", "{");
  json_first_text(b, "op", s->banner_subject);
  json_member_int(b, "code", s->banner_code);
  json_member_text(b, "message", s->banner_text);
  json_buf_append(b, "}");
  json_member_open(b, "profile", "{");
  json_first_bool(b, "loaded", s->profile_loaded != 0);
  json_member_bool(b, "verified", s->profile_confirmed != 0);
  // One flag covers both a running lookup and a running directory post.
  json_member_bool(b, "busy", s->profile_lookup_busy != 0 || s->dir_post_busy != 0);
  json_member_text(b, "first", s->profile_first);
  json_member_text(b, "last", s->profile_last);
  json_member_text(b, "error", s->profile_status);
  json_member_text(b, "saved", s->pane_notices[NOTICE_PROFILE]);
  json_buf_append(b, "}");
  wallet_object(b, s);
  json_member_int(b, "settings_section", s->settings_section);
  json_member_open(b, "health", "{");
  json_write_key(b, "kaldu_ok");
  json_buf_append_int(b, s->status.nodes_answering);
  json_member_int(b, "kaldu_total", s->status.node_total);
  json_member_int(b, "ombrix_ok", s->status.mail_servers_reachable);
  json_member_int(b, "ombrix_total", s->status.mail_servers_total);
  json_member_bool(b, "receiving_refused", s->status.other_instance_receives != 0);
  // Closes "health" and then the whole state object, so a new top-level member has to go between
  // these two braces or before "health".
  json_buf_append(b, "}}");
}
