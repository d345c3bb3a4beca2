// Stand-ins for the list tables, the list rows and send tracking until their
// own sources land; each keeps the caller's state as it is.
#include <cstring>

#include "gui/app_state.h"
#include "gui/list_tables.h"
#include "gui/mail_list.h"
#include "gui/send_tracking.h"

// Gives fixed answers or does nothing for sound choices, menu, list options, row lookup and send
// results, so callers get a neutral list with no filters and order code 0. AppState is touched in
// two places: row lookup reads the current folder's row count, and the quit request clears the
// running flag.
int32_t sound_choice_count() { return 6; }
const char* sound_choice_file(int32_t index) {
  // Keep this table, the bound below and sound_choice_count() at the same size; index -1 or 6
  // falls back to "none".
  static const char* const files[] = {"none", "default.mp3", "a.mp3", "b.mp3", "c.mp3", "d.mp3"};
  return index >= 0 && index < 6 ? files[index] : "none";
}
int32_t menu_bar_count() { return 8; }
int32_t destination_available(int32_t destination) { return destination >= 0 && destination <= 7 ? 1 : 0; }
int32_t list_sort_is_text(int32_t) { return 0; }
void list_options_clear_filters(MessageFilter*) {}
int32_t list_options_is_default(const MessageFilter*) { return 1; }
int32_t list_order_code(const MessageFilter*) { return 0; }

void mail_list_snapshot_clear(AppState*) {}
int32_t mail_list_resolve_click(AppState*, int32_t position, uint64_t) { return position; }
int32_t mail_list_row_at(const AppState* state, int32_t position, int32_t* extra_index, int32_t* page_index) {
  // Both outputs are reset before the range check, so a failed lookup leaves -1 in them; either
  // pointer may be null.
  if (extra_index) *extra_index = -1;
  if (page_index) *page_index = -1;
  if (!state || position < 0 || position >= state->folders[state->current_folder].row_count) return 0;
  // Positions map straight to page rows: with row_count 3, position 2 gives page_index 2, while
  // position 3 has already returned 0.
  if (page_index) *page_index = position;
  return 1;
}

void send_result_apply(AppState*, const JobResult*) {}
void support_message_result_apply(AppState*, const JobResult*) {}
void send_tracker_restore(AppState*, const char*) {}
void send_tracker_tick(AppState*, int32_t) {}
void app_quit_request(AppState* state) {
  if (state) state->running = 0;
}
