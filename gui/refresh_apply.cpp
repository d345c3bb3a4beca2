/*
 * Writes the sections a finished job brought into AppState, with refresh_result_apply as the entry
 * point and a helper for each kind of section. Order matters: folder counts go in before the page,
 * whose page count may fall back on them, and the page goes in before the fetched message, which
 * is stored beside the row with the same id. A reload of the current folder follows the selected
 * message by id, not by row number, and carries its fetched copy along. Follow-up loads are
 * requested by raising flags in the state.
 */
#include "gui/refresh_apply.h"

#include <cstring>
#include <new>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/menu_actions.h"
#include "gui/security_lists.h"
#include "gui/send_tracking.h"
#include "gui/server_panel.h"
#include "gui/ui_dispatch.h"
#include "render/gui_thread.h"

namespace {

void apply_identity(AppState* state, const JobResultIdentity& section) {
  // Directory state of the old identity must not show under the new one.
  own_identity_address_set(state, section.identity.address);
  state->identity_class_code = section.identity.class_code;
}

// StatusSummary.health_state of a core running as it should (the in-process
// binding's 1, "idle").
constexpr int32_t kCoreHealthIdle = 1;

void apply_status(AppState* state, const StatusSummary& status) {
  std::memcpy(&state->status, &status, sizeof state->status);
  state->status_valid = 1;
  // The stored setup status still says unconfirmed though the core no longer does, so a new one is
  // requested.
  if (!status.password_unconfirmed && std::strcmp(state->setup_status.key_state, "unconfirmed") == 0)
    state->setup_status_request = 1;
  // While setup is shown, a locked core resets the state only if setup can finish or an identity
  // exists.
  if (status.locked && (!state->setup_shown || state->setup_status.can_finish || state->setup_status.identity_exists))
    lock_reset_state(state);
  // The first match wins: an unconfirmed password gives 30000 ms even while servers are being
  // located, not 5000.
  if (status.password_unconfirmed)
    state->health_countdown_ms = HEALTH_COUNTDOWN_UNCONFIRMED_MS;
  else if (std::strcmp(status.server_label, REFRESH_TEXT_LOCATING_SERVERS) == 0)
    state->health_countdown_ms = HEALTH_COUNTDOWN_LOCATING_MS;
  else if (status.other_instance_receives)
    state->health_countdown_ms = HEALTH_COUNTDOWN_RECEIVER_REFUSED_MS;
  else
    state->health_countdown_ms = HEALTH_COUNTDOWN_MS;
  // The code is remembered for the idle state too, so codes 4, 1, 4 toast the notice twice, while
  // 4, 4 toast it once. An empty text leaves the remembered code alone.
  if (status.health_text[0] != '\0' && status.health_state != state->last_core_notice) {
    state->last_core_notice = status.health_state;
    // A core running as it should is no notice (it was toasted at every start).
    if (status.health_state != kCoreHealthIdle) toast_show(state, status.health_text, CORE_NOTICE_TOAST_MS);
  }
  state->interrupted_sends_count = status.unfinished_send_count;
  str_copy_bounded(state->interrupted_sends_text, sizeof state->interrupted_sends_text,
                   status.unfinished_send_count >= 1 ? status.pending_line : "");
  int32_t open = status.pending_send_count;
  // The count bounds the loop over pending_sends, hence the clamp. Zero or less runs no loop, and
  // then the first unfinished send, if named, is restored instead.
  if (open > CORE_MAX_PENDING_SENDS) open = CORE_MAX_PENDING_SENDS;
  for (int32_t i = 0; i < open; i++) send_tracker_restore(state, status.pending_sends[i]);
  if (open <= 0 && status.unfinished_send_count >= 1 && status.first_unfinished_send[0] != '\0')
    send_tracker_restore(state, status.first_unfinished_send);
}

int32_t sends_pending_locally(const AppState* state) {
  return state->sends_in_progress > 0 ? state->sends_in_progress : 0;
}

void apply_folders(AppState* state, const JobResultFolders& folders) {
  int32_t rows = folders.row_count < CORE_FOLDER_ROWS_MAX ? folders.row_count : CORE_FOLDER_ROWS_MAX;
  if (rows > APP_FOLDERS) rows = APP_FOLDERS;
  for (int32_t i = 0; i < rows; i++) {
    const FolderCountRow& row = folders.rows[i];
    // The kind is the index into state->folders, so a row outside the range is skipped.
    if (row.kind < 0 || row.kind >= APP_FOLDERS) continue;
    FolderBlock& block = state->folders[row.kind];
    block.folder_code = row.kind;
    str_copy_bounded(block.name, sizeof block.name, row.name);
    // Sends still in progress here are added to the Sent total: 12 from the core with 2 in
    // progress gives 14. The unread count gets no such addition.
    block.total = row.total + (row.kind == GUI_FOLDER_SENT ? sends_pending_locally(state) : 0);
    block.unread = row.unread;
  }
}

bool search_shown(const AppState* state) { return state->search_mode != 0; }

// The Trash notices of a page result; keeps a selected notice selected.
void apply_trash(AppState* state, const JobResult& result) {
  uint64_t kept = 0;
  bool notice_selected = false;
  // extra_row_selected counts from 1, with 0 for no notice, hence the index one lower. The id has
  // to be read before the new rows overwrite the array.
  if (state->current_folder == GUI_FOLDER_TRASH && !search_shown(state) && state->extra_row_selected > 0) {
    notice_selected = true;
    const int32_t index = state->extra_row_selected - 1;
    if (index < state->trash_notice_count && index < APP_PAGE_ROWS) kept = state->trash_notices[index].id;
  }
  if (result.trash.valid) {
    int32_t count = result.trash.count < APP_PAGE_ROWS ? result.trash.count : APP_PAGE_ROWS;
    if (count < 0) count = 0;
    std::memcpy(state->trash_notices, result.trash.rows, sizeof(NoticeRow) * static_cast<size_t>(count));
    state->trash_notice_count = count;
  } else {
    state->trash_notice_count = 0;
  }
  if (!notice_selected) return;
  state->extra_row_selected = 0;
  // With notice 8 selected and new ids 9, 7, 8, the match at index 2 sets extra_row_selected to 3.
  // If the notice is gone, neither a notice nor a message row stays selected.
  for (int32_t i = 0; kept != 0 && i < state->trash_notice_count; i++) {
    if (state->trash_notices[i].id == kept) {
      state->extra_row_selected = i + 1;
      return;
    }
  }
  state->selected_row = -1;
}

void store_paging(AppState* state, FolderBlock& block, const JobResultPage& page) {
  block.list_total = page.list_total;
  // Pages count from 1, so a smaller number is stored as 1. This is kept for any folder, on screen
  // or not.
  state->folder_pages[page.folder] = page.page < 1 ? 1 : page.page;
}

// The caller must have checked page.folder, as it indexes the folder blocks here. For a folder
// that is not current only its block and paging change, never the selection or the shown page
// numbers.
void apply_page(AppState* state, const JobResult& result) {
  const JobResultPage& page = result.page;
  FolderBlock& block = state->folders[page.folder];
  const bool current = page.folder == state->current_folder;

  uint64_t keep = 0;
  if (current) {
    if (!search_shown(state) && state->extra_row_selected == 0 && state->selected_row >= 0 &&
        state->selected_row < block.row_count && state->selected_row < APP_PAGE_ROWS)
      keep = block.rows[state->selected_row].id;
    // A requested selection takes precedence over the row selected now.
    if (state->select_after_load) keep = state->select_after_load_key;
  }
  if (page.folder == GUI_FOLDER_TRASH) apply_trash(state, result);

  // Heap copy: a fetched message is over 17 KB.
  MessageDetail* kept_copy = nullptr;
  // The copy is taken before the loop below clears fetched slots whose row changed. If the
  // allocation fails, the selection still moves and only the fetched message is not carried over.
  if (keep != 0 && state->selected_row >= 0 && state->selected_row < APP_PAGE_ROWS &&
      block.fetched[state->selected_row].id == keep) {
    kept_copy = new (std::nothrow) MessageDetail(block.fetched[state->selected_row]);
  }

  int32_t rows = page.row_count < APP_PAGE_ROWS ? page.row_count : APP_PAGE_ROWS;
  if (rows < 0) rows = 0;
  std::memcpy(block.rows, page.rows, sizeof(MessageRow) * static_cast<size_t>(rows));
  block.row_count = rows;
  // Slot i of fetched belongs to row i, so a slot whose id no longer matches is zeroed rather than
  // shown under another message.
  for (int32_t i = 0; i < rows; i++)
    if (block.fetched[i].id != block.rows[i].id) std::memset(&block.fetched[i], 0, sizeof block.fetched[i]);
  if (keep != 0) {
    int32_t found = -1;
    for (int32_t i = 0; i < rows && found < 0; i++)
      if (block.rows[i].id == keep) found = i;
    // A message that left the page gives -1, so no neighbouring row is selected in its place.
    state->selected_row = found;
    if (found >= 0 && kept_copy) block.fetched[found] = *kept_copy;
  }
  delete kept_copy;

  if (state->select_after_load) {
    store_paging(state, block, page);
    // The request stays raised until a page of the current folder arrives.
    if (!current) return;
    state->select_after_load = 0;
    state->select_after_load_key = 0;
    if (state->selected_row >= 0 && state->selected_row < rows) {
      state->message_load_pending = 1;
      state->message_load_key = block.rows[state->selected_row].id;
    }
    if (search_shown(state)) state->search_request = 1;
  } else {
    store_paging(state, block, page);
    if (!current) return;
  }
  state->current_page = page.page < 1 ? 1 : page.page;
  // A negative list_total means the query gave none, so the folder's own total is used. The
  // division rounds up: with 16 rows a page, 33 messages give 48 / 16 = 3 pages, and an empty list
  // still has 1.
  const int32_t total = page.list_total >= 0 ? page.list_total : block.total;
  state->page_count = total < 1 ? 1 : (total + APP_PAGE_ROWS - 1) / APP_PAGE_ROWS;
  // An emptied page has no row to select.
  if (state->selected_row >= rows) state->selected_row = rows > 0 ? 0 : -1;
}

// The draft of a delivered send left Drafts: its page is read again, at
// once when it is on screen.
void apply_draft_sent(AppState* state) {
  // store_paging never writes 0, so this cannot be taken for a loaded page. It runs after
  // apply_page, so a Drafts page in the same result does not undo it.
  state->folder_pages[GUI_FOLDER_DRAFTS] = 0;
  if (state->current_folder == GUI_FOLDER_DRAFTS && !search_shown(state)) state->list_refresh_pending = 1;
}

void apply_fetched(AppState* state, const JobResult& result) {
  // A message that came with a page belongs to that page's folder, otherwise to the current one.
  // If no row there has its id, it is dropped.
  const int32_t folder = result.page.valid ? result.page.folder : state->current_folder;
  if (folder < 0 || folder >= APP_FOLDERS) return;
  FolderBlock& block = state->folders[folder];
  const int32_t rows = block.row_count < APP_PAGE_ROWS ? block.row_count : APP_PAGE_ROWS;
  for (int32_t i = 0; i < rows; i++) {
    if (block.rows[i].id != result.fetched.message.id) continue;
    block.fetched[i] = result.fetched.message;
    return;
  }
}

void apply_banner(AppState* state, const JobResult& result) {
  // A send step leaves the banner as it was, whether it failed or succeeded.
  if (result.kind == JOB_KIND_SEND_STEP) return;
  if (result.status == CORE_CODE_DONE || result.status == CORE_CODE_BUSY) {
    state->banner_subject[0] = '\0';
    state->banner_code = 0;
    state->banner_text[0] = '\0';
    return;
  }
  const char* word = result.kind == JOB_KIND_FETCH            ? "message"
                     : result.kind == JOB_KIND_MESSAGE_ACTION ? "mail"
                                                              : "load";
  str_copy_bounded(state->banner_subject, sizeof state->banner_subject, word);
  state->banner_code = result.status;
  str_copy_bounded(state->banner_text, sizeof state->banner_text,
                   result.message[0] != '\0' ? result.message : REFRESH_TEXT_NO_ANSWER);
}

}  // namespace

void refresh_result_apply(AppState* state, const JobResult* result) {
  gui_thread_check();
  if (!state || !result) return;
  // A server operation touches only the server panel; no section is applied and the banner stays.
  if (result->kind == JOB_KIND_SERVER_OP) {
    server_op_result_apply(&state->server_panel, &result->server);
    return;
  }
  if (result->identity.valid) apply_identity(state, result->identity);
  if (result->status_section.valid) apply_status(state, result->status_section.summary);
  if (result->folders.row_count > 0) apply_folders(state, result->folders);
  // Without a page this is true, so a lone fetched message is still applied. A page with a folder
  // out of range drops both.
  const bool page_folder_ok = !result->page.valid || (result->page.folder >= 0 && result->page.folder < APP_FOLDERS);
  if (result->page.valid && page_folder_ok) apply_page(state, *result);
  if (result->fetched.valid && page_folder_ok) apply_fetched(state, *result);
  if ((result->kind == JOB_KIND_SEND || result->kind == JOB_KIND_SEND_STEP) && result->send.draft_id != 0)
    apply_draft_sent(state);
  apply_banner(state, *result);
}
