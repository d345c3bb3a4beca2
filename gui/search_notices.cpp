#include "gui/search_notices.h"

#include <cstring>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/lookup_tables.h"
#include "gui/mail_list.h"
#include "gui/menu_actions.h"
#include "gui/ui_dispatch.h"
#include "gui/ui_handlers.h"

namespace {

constexpr int32_t kSearchToastMs = 3000;
constexpr int32_t kNewMailToastMs = 3000;
constexpr int32_t kGuidChars = 39;  // an announced GUID is kept to this many bytes

int32_t clamp_count(int32_t count, int32_t max) { return count < 0 ? 0 : count > max ? max : count; }

int32_t hit_count(const AppState* state) { return clamp_count(state->search_hit_count, APP_PAGE_ROWS); }

bool hit_selected_valid(const AppState* state) {
  return state->search_hit_selected >= 0 && state->search_hit_selected < hit_count(state);
}

void hits_drop(AppState* state) {
  state->search_hit_count = 0;
  state->search_hit_selected = -1;
  state->search_open_key = 0;
  state->reading_scroll = 0;
}

void folders_mark_stale(AppState* state) {
  for (int32_t& page : state->folder_pages) page = 0;
}

// Page 1 of the current folder from the top, with the current search text as
// its filter.
void folder_reload_first_page(AppState* state) {
  folders_mark_stale(state);
  mail_list_snapshot_clear(state);
  state->current_page = 1;
  state->selected_row = 0;
  list_page_request(state, state->current_folder, 1);
}

// Whether a search or a text filter is shown, asked for or running.
bool search_in_use(const AppState* state) {
  return state->search_mode || state->search_request || state->search_busy || state->current_search_text[0] != '\0';
}

// Every way out of a search comes here. Leaving also forgets a search still
// in flight: its late result no longer matches and would otherwise leave
// "Searching..." shown for good. The folder's pages were read with the
// search's text as their filter, so the list goes back to the folder's own
// page 1, asked for again; the frame loop sends the page request with the
// text the state holds by then, which the caller has cleared.
void search_mode_leave(AppState* state) {
  const bool was_in_use = search_in_use(state);
  state->search_mode = 0;
  state->search_request = 0;
  state->search_busy = 0;
  hits_drop(state);
  state->extra_row_selected = 0;
  if (was_in_use) folder_reload_first_page(state);
}

// Fetches the selected hit unless it is already the open message.
void search_hit_fetch(AppState* state) {
  if (!state->search_mode || !hit_selected_valid(state)) return;
  const uint64_t key = state->search_hits[state->search_hit_selected].id;
  if (key != 0 && key == state->search_open_key) return;
  state->message_load_pending = 1;
  state->message_load_key = key;
}

void search_empty(AppState* state) {
  text_field_clear(&state->search_field);
  state->search_job_text[0] = '\0';
  state->search_debounce_ms = 0;
  search_mode_leave(state);
  state->current_search_text[0] = '\0';
  selection_fetch_request(state);
}

bool announced_before(const AppState* state, const char* guid) {
  for (const auto& slot : state->announced)
    if (std::strncmp(slot, guid, kGuidChars) == 0) return true;
  return false;
}

void inbox_notice_selection_restore(AppState* state, bool had_selection, uint64_t key, bool in_inbox_list) {
  const int32_t count = clamp_count(state->inbox_notice_count, APP_NOTICE_ROWS);
  if (had_selection) {
    for (int32_t i = 0; i < count; i++) {
      if (state->inbox_notices[i].id != key) continue;
      state->extra_row_selected = i + 1;
      return;
    }
    state->extra_row_selected = 0;
    state->selected_row = -1;
    return;
  }
  if (in_inbox_list && state->extra_row_selected > count) state->extra_row_selected = 0;
}

// Download-now marks stay only on notices that are still listed and can
// still be fetched.
void in_flight_prune(AppState* state) {
  const int32_t notices = clamp_count(state->inbox_notice_count, APP_NOTICE_ROWS);
  int32_t i = 0;
  while (i < clamp_count(state->in_flight_count, LIST_IN_FLIGHT_MAX)) {
    const uint64_t key = state->in_flight_keys[i];
    bool keep = false;
    for (int32_t n = 0; n < notices && !keep; n++)
      keep = state->inbox_notices[n].id == key && !state->inbox_notices[n].unavailable;
    if (keep) {
      i++;
    } else {
      mail_list_in_flight_remove(state, key);  // the last entry moves into slot i
    }
  }
}

}  // namespace

void search_submit(AppState* state) {
  if (!state) return;
  str_copy_bounded(state->search_job_text, sizeof state->search_job_text, state->search_text);
  state->search_debounce_ms = 0;
  if (state->search_job_text[0] == '\0') {
    search_empty(state);
    return;
  }
  const bool was_searching = state->search_mode != 0;
  if (std::strcmp(state->search_job_text, state->current_search_text) != 0) {
    state->search_mode = 0;
    hits_drop(state);
  }
  str_copy_bounded(state->current_search_text, sizeof state->current_search_text, state->search_job_text);
  if (list_options_filter_count(&state->list_options) == 0) {
    state->search_request = 1;
    state->search_busy = 1;
    return;
  }
  // With filter chips on the text filters the folder list instead.
  state->search_request = 0;
  state->search_busy = 0;
  if (was_searching) {
    search_mode_leave(state);
    selection_fetch_request(state);
  }
  folder_reload_first_page(state);
}

void search_clear(AppState* state) {
  if (!state) return;
  search_empty(state);
}

void search_exit(AppState* state) {
  if (!state) return;
  search_mode_leave(state);
  state->current_search_text[0] = '\0';
  selection_fetch_request(state);
}

void search_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  if (std::strncmp(result->search.query, state->current_search_text, sizeof state->current_search_text) != 0) return;
  // A search that was left (its text may be the folder filter now) stays left.
  if (!state->search_busy && !state->search_mode) return;
  state->search_busy = 0;
  if (result->status != CORE_CODE_DONE || !result->search.valid) {
    toast_show(state, result->message[0] != '\0' ? result->message : "Search failed", kSearchToastMs);
    return;
  }
  const int32_t count = clamp_count(result->page.row_count, APP_PAGE_ROWS);
  const bool entering = !state->search_mode;
  const uint64_t kept = !entering && hit_selected_valid(state) ? state->search_hits[state->search_hit_selected].id : 0;
  std::memcpy(state->search_hits, result->page.rows, sizeof(MessageRow) * static_cast<size_t>(count));
  state->search_hit_count = count;
  state->search_mode = 1;
  state->search_hit_selected = -1;
  if (entering) {
    if (count > 0) state->search_hit_selected = 0;
  } else {
    for (int32_t i = 0; kept != 0 && i < count; i++) {
      if (state->search_hits[i].id != kept) continue;
      state->search_hit_selected = i;
      break;
    }
  }
  state->extra_row_selected = 0;
  const uint64_t selected = hit_selected_valid(state) ? state->search_hits[state->search_hit_selected].id : 0;
  if (selected != state->search_open_key) {
    state->search_open_key = 0;
    state->reading_scroll = 0;
  }
  search_hit_fetch(state);
}

void new_mail_notify(AppState* state, const char* guid) {
  if (!state) return;
  bool announce = true;
  if (guid && guid[0] != '\0') {
    if (announced_before(state, guid)) {
      announce = false;
    } else {
      const uint32_t slot = static_cast<uint32_t>(state->announced_count) % APP_ANNOUNCED_RING;
      str_copy_bounded(state->announced[slot], kGuidChars + 1, guid);
      // Wraps at a multiple of the ring size, so the oldest slot stays next.
      state->announced_count = static_cast<int32_t>((static_cast<uint32_t>(state->announced_count) + 1) % 0x40000000u);
    }
  }
  if (announce) {
    if (sound_audible(state)) state->sound_play_request = 1;
    toast_show(state, "New message in your Inbox", kNewMailToastMs);
  }
  state->folder_pages[GUI_FOLDER_INBOX] = 0;
  if (state->current_folder == GUI_FOLDER_INBOX && !state->search_mode) {
    if (state->current_page != 1) mail_list_snapshot_clear(state);
    state->current_page = 1;
    list_page_request(state, GUI_FOLDER_INBOX, 1);
  }
  if (state->current_page <= 1) state->list_refresh_pending = 1;
  if (state->notices_poll_active) state->notices_poll_ms = 0;
}

void pending_list_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  if (result->status != CORE_CODE_DONE || !result->pending.valid) return;
  const bool in_inbox_list = state->current_folder == GUI_FOLDER_INBOX && !state->search_mode;
  const int32_t old_count = clamp_count(state->inbox_notice_count, APP_NOTICE_ROWS);
  bool had_selection = false;
  uint64_t selected_key = 0;
  if (in_inbox_list && state->extra_row_selected >= 1 && state->extra_row_selected <= old_count) {
    had_selection = true;
    selected_key = state->inbox_notices[state->extra_row_selected - 1].id;
  }

  const int32_t count = clamp_count(result->pending.count, APP_NOTICE_ROWS);
  std::memcpy(state->inbox_notices, result->pending.rows, sizeof(NoticeRow) * static_cast<size_t>(count));
  state->inbox_notice_count = count;
  state->folders[GUI_FOLDER_INBOX].third_count = count;

  in_flight_prune(state);
  inbox_notice_selection_restore(state, had_selection, selected_key, in_inbox_list);

  if (count >= old_count) return;
  // Notices that left the list became downloaded messages.
  state->folder_pages[GUI_FOLDER_INBOX] = 0;
  if (in_inbox_list) list_page_request(state, GUI_FOLDER_INBOX, state->current_page < 1 ? 1 : state->current_page);
  if (state->current_page < 2) state->list_refresh_pending = 1;
}
