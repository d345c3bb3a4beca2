// The compose, sending, contacts and contact-prompt groups of the view model.
// Every text points into the AppState or at a constant; the only texts
// formatted here go into the record's own arrays (sending title and summary,
// the compose step line), so nothing here needs moving by view_model_copy.
#include <cstdio>
#include <cstring>

#include "gui/compose.h"
#include "gui/lookup_tables.h"
#include "gui/send_tracking.h"
#include "gui/view_model.h"

namespace {

constexpr int kQuerySize = 64;  // the typed entry of the To field, cut to 63 bytes

// The callers go on to search and measure these strings, which a null pointer would not survive.
const char* text_or_empty(const char* text) { return text ? text : ""; }


// Codes outside 0 to 5 read as "Unspecified".
const char* payment_purpose_label(int32_t purpose) {
  switch (purpose) {
    case 0: return "Subscription";
    case 1: return "Invoice";
    case 2: return "Gift/Tip";
    case 3: return "Refund";
    case 4: return "Payroll";
    case 5: return "Purchase";
    default: return "Unspecified";
  }
}

// Any choice outside the list is shown as the form's default, 5 days.
const char* retention_label(int32_t days) {
  switch (days) {
    case 1: return "Keep 1 day";
    case 30: return "Keep 30 days";
    case 90: return "Keep 90 days";
    case 365: return "Keep 1 year";
    case 1825: return "Keep 5 years";
    default: return "Keep 5 days";
  }
}

// Shifts the denominations 0 to 4 up to 1 to 5, leaving 0 free to mean no class: 2 becomes 3,
// while -1 and 5 both become 0.
int32_t contact_class_code(const ContactRow& contact) {
  return contact.denomination >= 0 && contact.denomination < 5 ? contact.denomination + 1 : 0;
}

// Lists and searches share this fallback, so a contact without a name is found by the same text
// that it is shown under.
const char* contact_name(const ContactRow& contact) {
  return contact.display_name[0] != '\0' ? contact.display_name : contact.address;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Bytes that can belong to a mailbox address; anything else separates
// entries of a recipients text.
bool is_address_byte(char c) {
  // Plain char may be signed, and then a UTF-8 byte would be negative and never reach 0x80. Those
  // bytes count as part of an address, so a match glued to an accented letter isn't a whole entry.
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '.' || u == '@' ||
         u == '_' || u == '-' || u >= 0x80;
}

// 1 when `address` stands in `text` as a whole entry: "1@giga" is in
// "5@bit, 1@giga" but not in "21@giga".
bool text_holds_address(const char* text, const char* address) {
  // The address must not be empty: an empty one also matches at the terminator, and the next
  // search would start beyond the text. build_suggestions checks this before calling.
  const size_t n = std::strlen(address);
  // A rejected hit moves on by one byte instead of ending the search. In "21@giga, 1@giga" the
  // first hit follows a "2" and is refused, and the second follows a blank and counts.
  for (const char* hit = std::strstr(text, address); hit != nullptr; hit = std::strstr(hit + 1, address)) {
    // The byte before the hit is read only when the hit isn't at the start of the text. At the
    // other end hit[n] is at worst the terminator, which counts as a separator.
    const bool starts = hit == text || !is_address_byte(hit[-1]);
    if (starts && !is_address_byte(hit[n])) return true;
  }
  return false;
}

// The To text's last entry, blanks trimmed, at most 63 bytes (cut at a
// character boundary); "" means no query.
void to_query(const char* to, char out[kQuerySize]) {
  // Only the part after the last comma is being typed: "1@bit, an" gives "an", and a text ending
  // in a comma gives an empty query.
  const char* entry = std::strrchr(to, ',');
  entry = entry ? entry + 1 : to;
  while (is_blank(*entry)) entry++;
  size_t n = std::strlen(entry);
  // If byte 63 is a UTF-8 continuation byte, the cut moves back to the start of that character. A
  // two-byte character at bytes 62 and 63 is dropped whole and n becomes 62.
  if (n > kQuerySize - 1) {
    n = kQuerySize - 1;
    while (n > 0 && (static_cast<unsigned char>(entry[n]) & 0xC0) == 0x80) n--;
  }
  while (n > 0 && is_blank(entry[n - 1])) n--;
  // The end was trimmed after the cut, so a blank exposed by cutting is gone too. n is at most 63,
  // which leaves room for the terminator.
  std::memcpy(out, entry, n);
  out[n] = '\0';
}

// ---------------------------------------------------------------------------

void build_compose_form(const AppState* state, ViewModel* view) {
  const FieldView to = field_view_of(&state->compose_to_field);
  const FieldView body = field_view_of(&state->compose_body_field);
  const FieldView subject = field_view_of(&state->compose_subject_field);
  const FieldView amount = field_view_of(&state->compose_payment_field);
  view->compose_mode = state->compose_mode;
  view->compose_to = to.text;
  view->compose_to_caret = to.caret;
  view->compose_to_anchor = to.anchor;
  view->compose_to_focused = to.focused;
  view->compose_body = body.text;
  view->compose_body_caret = body.caret;
  view->compose_body_anchor = body.anchor;
  view->compose_body_focused = body.focused;
  view->compose_subject = subject.text;
  view->compose_editor = &state->compose_styles;
  view->compose_focus_part = state->compose_part;
  view->compose_body_format = state->body_format_menu;
  view->compose_subject_caret = subject.caret;
  view->compose_subject_anchor = subject.anchor;
  view->compose_subject_focused = subject.focused;
  view->compose_amount = amount.text;
  view->compose_amount_caret = amount.caret;
  view->compose_amount_anchor = amount.anchor;
  view->compose_amount_focused = amount.focused;
  view->payment_purpose = state->compose_purpose;
  view->payment_purpose_label = payment_purpose_label(state->compose_purpose);
  view->retention_days = state->compose_retention_days;
  view->retention_label = retention_label(state->compose_retention_days);
  view->compose_busy = state->compose_busy;
  // The saving flag counts only while a compose job runs, so a value left over from an earlier
  // save has no effect.
  view->compose_draft_saving = state->compose_busy && state->compose_draft_saving;
  const int32_t tracked = state->trackers ? state->tracker_count : 0;
  // The pane needs something to show: once the last send is gone the selection drops, even if the
  // state still asks for the pane.
  view->sending_selected = state->sending_pane_shown && (compose_is_sending(state) || tracked > 0);
  view->compose_status_text = state->pane_notices[NOTICE_COMPOSE];
  // The error mark belongs to the exact text that was checked. As soon as the To text differs from
  // that text the mark goes away, without anyone resetting the flag.
  if (state->compose_open && state->compose_to_error &&
      std::strcmp(state->compose_to, state->compose_to_checked) == 0) {
    view->field_error_slot = 2;
    view->field_error_text = state->pane_notices[NOTICE_COMPOSE];
  }
  view->notice_active = state->raised_notice_focus != 0;
  view->notice_text = active_notice_text(state);
  view->compose_progress = &state->send_progress;
}

// Reads the live form and the shared send progress, since the compose send has no tracker of its
// own. The row's index stays unset; is_compose is what identifies it.
void compose_row_fill(const AppState* state, SendRow* row) {
  const char* text = state->send_progress.text;
  row->recipients = text_or_empty(state->compose_to_field.buffer);
  row->body = text_or_empty(state->compose_body_field.buffer);
  row->phase = state->send_phase;
  row->subject = text_or_empty(state->compose_subject_field.buffer);
  row->status_text = text[0] != '\0' ? text : "Sending";
  row->progress = state->send_progress.status;
  row->servers_done = state->send_progress.servers_completed;
  row->server_count = state->send_progress.server_count;
  // Slowness is read from the wording of the progress text. The search is case-sensitive, hence
  // both spellings, and a reworded message would no longer be recognised.
  row->slow = std::strstr(text, "Retrying") != nullptr || std::strstr(text, "retrying") != nullptr ||
              std::strstr(text, "Send pending") != nullptr;
  row->stuck = state->send_stuck;
  row->is_compose = 1;
}

void tracker_row_fill(const SendTracker& tracker, int32_t index, SendRow* row) {
  row->recipients = tracker.message.to;
  row->body = tracker.message.body;
  row->phase = tracker.phase;
  row->subject = tracker.message.subject;
  // The tracker's own status wins over the progress text, and the fixed word is used only when
  // both are empty.
  row->status_text = tracker.status_text[0] != '\0'   ? tracker.status_text
                     : tracker.progress.text[0] != '\0' ? tracker.progress.text
                                                        : "Sending";
  row->progress = tracker.progress.status;
  row->servers_done = tracker.progress.servers_completed;
  row->server_count = tracker.progress.server_count;
  // Here slow and stuck come from flags that the tracker keeps, not from its text as in the
  // compose row.
  row->slow = tracker.slow;
  row->stuck = tracker.failed;
  row->known_to_core = tracker.stored_at_core;
  // This is the position in the tracker array, not the row number: with a compose row on top,
  // tracker 0 sits in row 1 and keeps index 0. The percent pass uses it to find the tracker again.
  row->index = index;
}

// The compose send's row, then the trackers up to the row limit; the counts
// behind sending_state read every tracker, shown or not.
void build_sending(const AppState* state, ViewModel* view) {
  int32_t stuck = 0, slow = 0, lost = 0, rows = 0;
  // The value is also added to the tracker count below, where it stands for one message.
  view->compose_send_row = compose_is_sending(state);
  if (view->compose_send_row) {
    SendRow* row = &view->send_rows[rows++];
    compose_row_fill(state, row);
    // A send counts as stuck or slow, not both; stuck wins.
    if (row->stuck) stuck++;
    else if (row->slow) slow++;
  }
  const int32_t tracked = state->trackers ? state->tracker_count : 0;
  for (int32_t i = 0; i < tracked; i++) {
    const SendTracker& tracker = state->trackers[i];
    if (tracker.failed) stuck++;
    else if (tracker.slow) slow++;
    // Counted apart from the two above, so a slow tracker can also be lost. The order of the tests
    // for sending_state settles which one shows.
    if (tracker.lost_polls > 0) lost++;
    // The limit applies to trackers only, so the compose row takes one more slot than
    // VIEW_TRACKED_SEND_ROWS.
    if (i < VIEW_TRACKED_SEND_ROWS) tracker_row_fill(tracker, i, &view->send_rows[rows++]);
  }
  view->send_row_count = rows;
  // Trackers beyond the row limit are included, so the total can exceed send_row_count.
  view->sending_total = view->compose_send_row + tracked;
  view->sending_any = view->sending_total > 0;
  // The worst condition decides: one stuck and two slow sends give 3, two slow ones give 2, and a
  // lost poll alone gives 1.
  view->sending_state = stuck > 0 ? 3 : slow > 0 ? 2 : lost > 0 ? 1 : 0;
  if (view->sending_total > 0) std::snprintf(view->sending_title, sizeof view->sending_title, "Sending");
  // Stuck sends replace the general line: one stuck out of three reads "1 message stuck", while
  // three healthy ones read "Sending 3 messages".
  if (stuck > 0) {
    std::snprintf(view->sending_summary, sizeof view->sending_summary, "%d message%s stuck", stuck,
                  stuck == 1 ? "" : "s");
  } else if (view->sending_total > 0) {
    std::snprintf(view->sending_summary, sizeof view->sending_summary, "Sending %d message%s", view->sending_total,
                  view->sending_total == 1 ? "" : "s");
  }
  view->send_selected = state->sending_pane_row;
  // Null, not an empty string, tells the view that the dialog is closed.
  view->send_stop_text = state->stop_dialog_open ? state->stop_dialog_text : nullptr;
}

void build_compose_progress(const AppState* state, ViewModel* view) {
  const SendProgress& progress = state->send_progress;
  // One call returns the step and fills the percent and the caption. It has to come before the
  // closing notice below, which may overwrite the last two.
  view->compose_step =
      send_progress_step(&progress, &view->compose_percent, view->compose_step_text, sizeof view->compose_step_text);
  // Depends on build_sending having set compose_send_row for this build.
  const bool shown = view->compose_send_row != 0;
  // Cancel stays offered through preparation, staging and upload, until a
  // server holds a part (the upload commits) or the core says it is too late.
  view->compose_can_cancel = shown && state->send_cancel_state == 0 && !progress.too_late_to_cancel &&
                             progress.servers_completed <= 0;
  view->compose_cancel_text = "";
  // States 1 and 2 look the same to the user; state 3 is a refusal, shown with its own text when
  // there is one.
  if (shown && (state->send_cancel_state == 1 || state->send_cancel_state == 2)) {
    view->compose_cancel_text = "Cancelling...";
  } else if (shown && state->send_cancel_state == 3) {
    view->compose_cancel_text = state->send_cancel_text[0] != '\0'
                                    ? state->send_cancel_text
                                    : "Too late to cancel; the send finishes in the background";
  }
  view->retention_hint = "Your Ombrix will be kept on the Ombrix servers for this long, then deleted.";
  view->closing_wait = state->quit_pending && app_sends_running(state);
  // 0 means that quitting isn't waiting for a draft. While a draft is being saved the value is 1,
  // or 2 once draft_stop_quit is set.
  view->closing_draft = !view->closing_wait || !state->compose_busy || !state->compose_draft_saving ? 0
                        : state->draft_stop_quit                                                 ? 2
                                                                                                 : 1;
  view->draft_save_percent = state->draft_save_percent;
  // With the form idle the notice follows the first send still running.
  const int32_t tracked = send_tracker_running(state);
  // Replaces the percent and caption of the idle form with those of the running tracker. The
  // returned step is dropped, so compose_step keeps the value from the first call.
  if (view->closing_wait && !state->compose_busy && tracked >= 0)
    send_progress_step(&state->trackers[tracked].progress, &view->compose_percent, view->compose_step_text,
                       sizeof view->compose_step_text);
}

void build_suggestions(const AppState* state, ViewModel* view) {
  // Suggestions need an open, idle form with the To field focused and the contacts loaded;
  // otherwise none are added.
  if (!state->compose_open || state->compose_busy || !state->compose_to_field.focused || !state->contacts_loaded)
    return;
  const char* to = text_or_empty(state->compose_to_field.buffer);
  char query[kQuerySize];
  to_query(to, query);
  // Limits the count to the contact array, which also guarantees that kept has room for every
  // index.
  const int32_t total = state->contact_count < 0                  ? 0
                        : state->contact_count > APP_CONTACT_ROWS ? APP_CONTACT_ROWS
                                                                  : state->contact_count;
  int32_t kept[APP_CONTACT_ROWS];
  int32_t count = 0;
  for (int32_t i = 0; i < total; i++) {
    const ContactRow& contact = state->contacts[i];
    // An empty query matches everyone, so a focused empty field already offers contacts.
    if (query[0] != '\0' && !text_contains_nocase(contact_name(contact), query) &&
        !text_contains_nocase(contact.address, query))
      continue;
    // Contacts already among the recipients are left out. The exception is an address equal to the
    // query: without it, the suggestion would vanish on the last keystroke of "1@giga".
    if (contact.address[0] != '\0' && text_holds_address(to, contact.address) &&
        !(query[0] != '\0' && std::strcmp(query, contact.address) == 0))
      continue;
    // Stable insertion: favourites first, then the higher send count.
    int32_t at = count++;
    while (at > 0) {
      const ContactRow& before = state->contacts[kept[at - 1]];
      // Favourites are compared first and the send count only between equals. The strict
      // comparison keeps ties in contact order: counts 5, 9, 9 give contacts 1, 2, 0, and if the
      // third is a favourite the order is 2, 1, 0.
      const bool ahead = (contact.favourite != 0) != (before.favourite != 0)
                             ? contact.favourite != 0
                             : contact.send_count > before.send_count;
      if (!ahead) break;
      kept[at] = kept[at - 1];
      at--;
    }
    kept[at] = i;
  }
  // The cut comes after sorting the matches, so the best ones are shown and not merely the first
  // found.
  for (int32_t n = 0; n < count && n < VIEW_SUGGESTIONS; n++) {
    const ContactRow& contact = state->contacts[kept[n]];
    SuggestionRow& row = view->suggestions[view->suggestion_count++];
    // Points back into the state's contact array; the row's own place in the list is only its
    // rank.
    row.contact = kept[n];
    row.name = contact_name(contact);
    row.address = contact.address;
    row.class_code = contact_class_code(contact);
    row.avatar = avatar_key_from_address(contact.address);
    row.favorite = contact.favourite;
    row.send_count = contact.send_count;
  }
}

// The file name part of each attached path; a path ending in a separator
// (or without one) is shown whole.
void build_compose_attachments(const AppState* state, ViewModel* view) {
  // The count is brought into range before the loop, so a negative one yields no names and a large
  // one stops at the view's array.
  int32_t count = state->compose_attachment_count;
  if (count < 0) count = 0;
  if (count > VIEW_COMPOSE_ATTACHMENTS) count = VIEW_COMPOSE_ATTACHMENTS;
  view->compose_attachment_count = count;
  for (int32_t i = 0; i < count; i++) {
    const char* path = state->compose_attachments[i];
    const char* name = path;
    // Both separators count whatever the platform, and the last one wins: "C:\a/b.txt" gives
    // "b.txt".
    for (const char* p = path; *p != '\0'; p++)
      if (*p == '/' || *p == '\\') name = p + 1;
    view->compose_attachment_names[i] = *name != '\0' ? name : path;
  }
}

void build_contacts(const AppState* state, ViewModel* view) {
  for (int32_t d = 0; d < VIEW_DESTINATIONS; d++) view->destinations[d] = destination_available(d);
  view->contacts_popular_only = state->contacts_choice == 1;
  // A requested reload shows as loading even with contacts present, and the rows below are still
  // filled from the old list.
  view->contacts_loading = !state->contacts_loaded || state->contacts_list_request;
  view->contact_job_busy = state->contact_busy;
  const int32_t total = state->contact_count < 0                  ? 0
                        : state->contact_count > APP_CONTACT_ROWS ? APP_CONTACT_ROWS
                                                                  : state->contact_count;
  view->contact_total = total;
  // Stays -1 when the selected contact is filtered out or lies beyond the row limit.
  view->contact_selected_row = -1;
  const FieldView search = field_view_of(&state->contact_search_field);
  const bool deleting = state->contact_form == 2;
  view->contact_editing_name = "";
  // Stops once the view's rows are full; contact_total still reports the whole list.
  for (int32_t i = 0; i < total && view->contact_row_count < VIEW_CONTACT_ROWS; i++) {
    const ContactRow& contact = state->contacts[i];
    // The popular list keeps favourites and anyone who has been sent to at least once.
    if (view->contacts_popular_only && !contact.favourite && contact.send_count <= 0) continue;
    const char* name = contact_name(contact);
    // The search also looks in the description, which the To suggestions don't.
    if (search.text[0] != '\0' && !text_contains_nocase(name, search.text) &&
        !text_contains_nocase(contact.address, search.text) && !text_contains_nocase(contact.description, search.text))
      continue;
    const int32_t at = view->contact_row_count++;
    ContactViewRow& row = view->contact_rows[at];
    // i is the place in the state's array and at the place among the visible rows; they differ as
    // soon as a contact is filtered out.
    row.contact = i;
    row.name = name;
    row.record = &contact;
    row.description = contact.description;
    row.detail = contact.class_text;
    row.class_code = contact_class_code(contact);
    row.avatar = avatar_key_from_address(contact.address);
    row.favorite = contact.favourite;
    row.send_count = contact.send_count;
    if (i == state->contact_selected) {
      row.selected = 1;
      view->contact_selected_row = at;
    }
    // The contact to delete is found by serial number, so it doesn't matter which row it has or
    // whether it is selected.
    if (deleting && static_cast<uint64_t>(contact.serial_number) == state->contact_delete_serial)
      view->contact_editing_name = name;
  }
  // The loop above misses a contact hidden by the filter or beyond the row limit. This second pass
  // searches the full list, so that the delete prompt can still say whom it concerns, by address.
  if (deleting && view->contact_editing_name[0] == '\0') {
    for (int32_t i = 0; i < total; i++) {
      if (static_cast<uint64_t>(state->contacts[i].serial_number) != state->contact_delete_serial) continue;
      view->contact_editing_name = state->contacts[i].address;
      break;
    }
  }
  view->contact_search = search.text;
  view->contact_search_caret = search.caret;
  view->contact_search_anchor = search.anchor;
  view->contact_search_focused = search.focused;
  view->contact_form_mode = state->contact_form;
  view->contacts_notice = state->pane_notices[NOTICE_CONTACTS];
  view->contact_first_name = field_view_of(&state->contact_first_field);
  view->contact_last_name = field_view_of(&state->contact_last_field);
  view->contact_note = field_view_of(&state->contact_note_field);
  view->contact_address = field_view_of(&state->contact_address_field);
  view->contact_address_locked = state->contact_prefilled;
}

void build_contact_prompt(const AppState* state, ViewModel* view) {
  // Set before the early return, so it follows the state even when no prompt is open.
  view->contact_editing = state->recipient_existing_serial != 0;
  view->contact_prompt_active = state->recipient_prompt_active;
  if (!state->recipient_prompt_active) return;
  // The queue index starts at 0, so the first of three recipients reads as 1 of 3.
  view->contact_prompt_index = state->recipient_queue_index + 1;
  view->contact_prompt_total = state->recipient_queue_length;
}

}  // namespace

// The order matters: build_sending sets compose_send_row, which build_compose_progress reads, and
// the percents come last because they need the finished rows. The row and suggestion counters are
// only raised and some fields are set on one branch alone, so the record has to arrive zeroed.
void view_model_build_compose(const AppState* state, ViewModel* view) {
  if (!state || !view) return;
  build_contacts(state, view);
  build_contact_prompt(state, view);
  build_compose_form(state, view);
  build_sending(state, view);
  build_compose_progress(state, view);
  build_suggestions(state, view);
  build_compose_attachments(state, view);
  view_model_build_send_percents(state, view);
}

// The upload's own percent when the core gives one, else the share of the
// servers done, so the bar agrees with the caption above it.
void view_model_build_send_percents(const AppState* state, ViewModel* view) {
  // Checks its arguments itself because it can also be called on its own. On a built record it
  // refreshes just the bars, provided that the rows' tracker indexes still hold.
  if (!state || !view) return;
  for (int32_t r = 0; r < view->send_row_count && r < VIEW_SEND_ROWS; r++) {
    SendRow& row = view->send_rows[r];
    const SendProgress* p = nullptr;
    if (row.is_compose)
      p = &state->send_progress;
    else if (state->trackers && row.index >= 0 && row.index < state->tracker_count)
      p = &state->trackers[row.index].progress;
    // A row whose tracker is no longer in range keeps the percent it had.
    if (!p) continue;
    int32_t percent = p->upload_percent;
    // Three of eight servers give 300 / 8 = 37. The product is formed in 64 bits so that it can't
    // overflow, and the division runs only with a positive server count.
    if (percent <= 0 && p->server_count > 0)
      percent = static_cast<int32_t>(int64_t{p->servers_completed} * 100 / p->server_count);
    // Keeps the bar within 0 to 100 even if the counts or the reported percent go beyond it.
    row.percent = percent < 0 ? 0 : percent > 100 ? 100 : percent;
  }
}
