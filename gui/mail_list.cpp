// Message list positions, the snapshot of the visible order and its upkeep.
#include "gui/mail_list.h"

#include <cstring>

#include "gui/lookup_tables.h"

namespace {

constexpr int32_t kExtraMax = APP_NOTICE_ROWS;
// Taken from the array itself, so the bound follows when the array in AppState is resized.
constexpr int32_t kTrashExtraMax = static_cast<int32_t>(sizeof(AppState::trash_notices) / sizeof(NoticeRow));
constexpr int32_t kLiveMax = APP_NOTICE_ROWS + APP_PAGE_ROWS;
constexpr int32_t kSortDirectionOldest = 1;

// Counts read from AppState pass through here before they bound a loop: with max 16, -3 becomes 0
// and 20 becomes 16.
int32_t clamp_count(int32_t count, int32_t max) { return count < 0 ? 0 : count > max ? max : count; }

bool folder_valid(int32_t folder) { return folder >= 0 && folder < APP_FOLDERS; }

// Search mode wins over the folder, so hits are returned whatever folder is current. The pointer
// is null only for an invalid folder, and the count is then 0, so callers that stay below the
// count never touch it.
const MessageRow* page_rows(const AppState* state, int32_t* count) {
  if (state->search_mode) {
    *count = clamp_count(state->search_hit_count, APP_PAGE_ROWS);
    return state->search_hits;
  }
  if (!folder_valid(state->current_folder)) {
    *count = 0;
    return nullptr;
  }
  const FolderBlock& block = state->folders[state->current_folder];
  *count = clamp_count(block.row_count, APP_PAGE_ROWS);
  return block.rows;
}

// The count is zeroed first, so each null return comes with 0 rows.
const NoticeRow* extra_rows(const AppState* state, int32_t* count) {
  *count = 0;
  if (state->search_mode) return nullptr;
  if (state->current_folder == GUI_FOLDER_INBOX) {
    *count = clamp_count(state->inbox_notice_count, kExtraMax);
    return state->inbox_notices;
  }
  if (state->current_folder == GUI_FOLDER_TRASH) {
    *count = clamp_count(state->trash_notice_count, kTrashExtraMax);
    return state->trash_notices;
  }
  return nullptr;
}

// The live list built once per call: every position's key and source.
struct LiveList {
  int32_t count;
  uint64_t keys[kLiveMax];
  // For each position exactly one of extra and page is 0 or more and the other is -1; readers use
  // that to tell a notice from a page row.
  int32_t extra[kLiveMax];
  int32_t page[kLiveMax];
};

// There is no bounds check here: the clamped source counts are what keep the list within kLiveMax.
void live_add(LiveList* live, uint64_t key, int32_t extra, int32_t page) {
  live->keys[live->count] = key;
  live->extra[live->count] = extra;
  live->page[live->count] = page;
  live->count++;
}

void live_build(const AppState* state, LiveList* live) {
  live->count = 0;
  int32_t n = 0, m = 0;
  const MessageRow* rows = page_rows(state, &n);
  const NoticeRow* notices = extra_rows(state, &m);
  // These views have no extra rows, so the live order is simply the page order.
  if (state->search_mode || (state->current_folder != GUI_FOLDER_INBOX && state->current_folder != GUI_FOLDER_TRASH)) {
    for (int32_t p = 0; p < n; p++) live_add(live, rows[p].id, -1, p);
    return;
  }
  if (state->current_folder == GUI_FOLDER_INBOX) {
    // Inbox puts every notice above the page rows, whatever the sort key; only Trash interleaves
    // them.
    for (int32_t e = 0; e < m; e++) live_add(live, notices[e].id, e, -1);
    for (int32_t p = 0; p < n; p++) live_add(live, rows[p].id, -1, p);
    return;
  }
  // Trash: both sources are already in display order; merge them.
  const bool by_date = state->list_options.sort == LIST_SORT_DATE;
  int32_t i = 0, j = 0;
  while (i < n || j < m) {
    // The tests are ordered so that neither array is read past its end: i == n takes the remaining
    // notices, and j < m is checked before a notice is compared. Under a sort other than Date
    // notices never go first, so with two page rows and one notice the result is row 0, row 1,
    // notice.
    bool notice = i == n || (j < m && by_date && mail_list_notice_first(&notices[j], &rows[i], &state->list_options));
    if (notice) {
      live_add(live, notices[j].id, j, -1);
      j++;
    } else {
      live_add(live, rows[i].id, -1, i);
      i++;
    }
  }
}

int32_t live_find(const LiveList& live, uint64_t key) {
  // Key 0 means no row, so it must not match an entry that happens to hold 0.
  if (key == 0) return -1;
  for (int32_t i = 0; i < live.count; i++)
    if (live.keys[i] == key) return i;
  return -1;
}

// Key lookups for the upkeep, which runs after every UI event: open
// addressing over 128 slots (at most 80 keys), key 0 marking a free slot.
struct KeySet {
  // Must stay a power of two in step with the shift in key_slot, and above the number of keys,
  // since probing stops only at a match or a free slot.
  static constexpr uint32_t kSlots = 128;
  uint64_t keys[kSlots];
  uint8_t at[kSlots];
};

// Multiplicative hashing: shifting the 64-bit product right by 57 leaves its top 7 bits, a slot
// from 0 to 127.
uint32_t key_slot(uint64_t key) { return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 57); }

// The at array can stay uninitialised, because an entry is read only after its key has matched.
void key_set_clear(KeySet* set) { std::memset(set->keys, 0, sizeof set->keys); }

// Keeps the first index given for a key.
void key_set_put(KeySet* set, uint64_t key, int32_t at) {
  if (key == 0) return;
  // Linear probing, wrapping from slot 127 to slot 0.
  for (uint32_t slot = key_slot(key);; slot = (slot + 1) % KeySet::kSlots) {
    if (set->keys[slot] == key) return;
    if (set->keys[slot] == 0) {
      set->keys[slot] = key;
      set->at[slot] = static_cast<uint8_t>(at);
      return;
    }
  }
}

int32_t key_set_find(const KeySet& set, uint64_t key) {
  if (key == 0) return -1;
  for (uint32_t slot = key_slot(key);; slot = (slot + 1) % KeySet::kSlots) {
    if (set.keys[slot] == key) return set.at[slot];
    // Keys are never removed from a set, so the first free slot on the probe path proves that the
    // key is absent.
    if (set.keys[slot] == 0) return -1;
  }
}

// A snapshot taken in another folder is ignored here, so the view is right even before the upkeep
// has ended it.
bool snapshot_applies(const AppState* state) {
  return !state->search_mode && state->list_snapshot.active && state->list_snapshot.folder == state->current_folder;
}

bool acted(const ListSnapshot& snapshot, uint64_t key) {
  for (int32_t i = 0; i < snapshot.acted_count; i++)
    if (snapshot.acted_keys[i] == key) return true;
  return false;
}

int32_t snapshot_find(const ListSnapshot& snapshot, uint64_t key) {
  for (int32_t i = 0; i < snapshot.length; i++)
    if (snapshot.keys[i] == key) return i;
  return -1;
}

// Hidden snapshot entries are counted, so a position below this count may still show no row.
int32_t visible_count(const AppState* state, const LiveList& live) {
  if (state->search_mode) return clamp_count(state->search_hit_count, APP_PAGE_ROWS);
  if (snapshot_applies(state)) return state->list_snapshot.length;
  return live.count;
}

// Visible position to live position, -1 when it shows no row.
int32_t visible_to_live(const AppState* state, const LiveList& live, int32_t position) {
  if (position < 0) return -1;
  if (!snapshot_applies(state)) return position < live.count ? position : -1;
  const ListSnapshot& snapshot = state->list_snapshot;
  if (position >= snapshot.length || snapshot.hidden[position]) return -1;
  // The snapshot stores only keys, so the row is looked up afresh in the live list. If a reload
  // has moved key K from live position 3 to 5, its visible position stays the same and this
  // returns 5; if K has left the list it returns -1.
  return live_find(live, snapshot.keys[position]);
}

// Key of the current selection: the selected extra row when within the extra
// rows, else the selected page row when valid, else 0.
uint64_t selection_key(const AppState* state) {
  int32_t m = 0, n = 0;
  const NoticeRow* notices = extra_rows(state, &m);
  const MessageRow* rows = page_rows(state, &n);
  int32_t extra = state->extra_row_selected;
  // extra_row_selected is 1-based with 0 for none, so value 1 means notices[0]. A value beyond the
  // current extra rows falls through to the page selection.
  if (extra > 0 && extra <= m) return notices[extra - 1].id;
  int32_t page = state->selected_row;
  if (page >= 0 && page < n) return rows[page].id;
  return 0;
}

// Freezes the live order together with the current selection. The selection is kept both as
// indices and as a key, so that selection_follow can later tell a reload from a new choice by the
// user.
void snapshot_take(AppState* state, const LiveList& live) {
  ListSnapshot& snapshot = state->list_snapshot;
  snapshot.active = 1;
  snapshot.folder = state->current_folder;
  snapshot.stored_extra_selection = state->extra_row_selected;
  snapshot.stored_page_selection = state->selected_row;
  snapshot.stored_key = selection_key(state);
  snapshot.length = live.count < LIST_SNAPSHOT_MAX ? live.count : LIST_SNAPSHOT_MAX;
  for (int32_t i = 0; i < snapshot.length; i++) {
    snapshot.keys[i] = live.keys[i];
    snapshot.hidden[i] = 0;
  }
  // The acted list starts empty, so a caller has to add its acted key after this call, not before.
  snapshot.acted_count = 0;
}

void acted_add(ListSnapshot* snapshot, uint64_t key) {
  // When the list is full the oldest acted key is shifted out to make room, and the count stays at
  // its maximum.
  if (snapshot->acted_count >= LIST_SNAPSHOT_MAX) {
    std::memmove(snapshot->acted_keys, snapshot->acted_keys + 1, (LIST_SNAPSHOT_MAX - 1) * sizeof(uint64_t));
    snapshot->acted_count = LIST_SNAPSHOT_MAX - 1;
  }
  snapshot->acted_keys[snapshot->acted_count++] = key;
}

// The upkeep's view of the live list and the snapshot, built once per run.
struct UpkeepSets {
  KeySet live;      // key -> first live position
  KeySet acted;     // acted keys
  KeySet snapshot;  // keys the snapshot holds
};

// The sets arrive uninitialised, so they are cleared before filling. Only the live set's stored
// positions come from the live list; the acted and snapshot sets are used just for membership.
void upkeep_sets_build(UpkeepSets* sets, const ListSnapshot& snapshot, const LiveList& live) {
  key_set_clear(&sets->live);
  key_set_clear(&sets->acted);
  key_set_clear(&sets->snapshot);
  for (int32_t i = 0; i < live.count; i++) key_set_put(&sets->live, live.keys[i], i);
  for (int32_t i = 0; i < snapshot.acted_count; i++) key_set_put(&sets->acted, snapshot.acted_keys[i], i);
  for (int32_t i = 0; i < snapshot.length; i++) key_set_put(&sets->snapshot, snapshot.keys[i], i);
}

void revalidate(ListSnapshot* snapshot, const UpkeepSets& sets) {
  for (int32_t j = 0; j < snapshot->length; j++) {
    uint64_t key = snapshot->keys[j];
    bool gone = key == 0 || key_set_find(sets.live, key) < 0;
    // The flag is recomputed from scratch on each run: a row that was missing and has come back is
    // shown again, while an acted key stays hidden even if the source still lists it.
    snapshot->hidden[j] = gone || key_set_find(sets.acted, key) >= 0;
  }
}

// Compacts in place, which works because kept never overtakes j: keys A, B, C with B hidden become
// A, C and length 2.
void drop_hidden(ListSnapshot* snapshot) {
  int32_t kept = 0;
  for (int32_t j = 0; j < snapshot->length; j++) {
    if (snapshot->hidden[j]) continue;
    snapshot->keys[kept] = snapshot->keys[j];
    snapshot->hidden[kept] = 0;
    kept++;
  }
  snapshot->length = kept;
}

// One past the snapshot entry of the nearest earlier live row the snapshot
// holds; 0 when none.
int32_t insertion_index(const ListSnapshot& snapshot, const LiveList& live, int32_t live_position) {
  for (int32_t i = live_position - 1; i >= 0; i--) {
    int32_t at = snapshot_find(snapshot, live.keys[i]);
    if (at >= 0) return at + 1;
  }
  return 0;
}

// False when the snapshot cannot hold every live row and has ended.
bool insert_arrivals(AppState* state, const LiveList& live, UpkeepSets* sets) {
  ListSnapshot& snapshot = state->list_snapshot;
  // Going in live order lets several arrivals in a row keep their order, because each one finds
  // the previous one already in the snapshot.
  for (int32_t i = 0; i < live.count; i++) {
    uint64_t key = live.keys[i];
    // The acted check matters once drop_hidden has removed an acted entry: without it, a row still
    // in the live list would come back as an arrival.
    if (key == 0 || key_set_find(sets->acted, key) >= 0 || key_set_find(sets->snapshot, key) >= 0) continue;
    int32_t at = insertion_index(snapshot, live, i);
    if (snapshot.length >= LIST_SNAPSHOT_MAX) {
      // Relies on the flags revalidate has just set. The dropped keys stay in the snapshot set,
      // but each is either absent from the live list or acted on, so no arrival is missed.
      drop_hidden(&snapshot);
      if (snapshot.length >= LIST_SNAPSHOT_MAX) {
        mail_list_snapshot_clear(state);
        return false;
      }
      // Compaction has shifted the entries, so the index computed before it no longer fits.
      at = insertion_index(snapshot, live, i);
    }
    // Entries from at onwards move down one place: inserting at 1 into a snapshot of 3 moves 2
    // entries, and inserting at the end moves none. Both arrays must shift alike to stay paired.
    int32_t tail = snapshot.length - at;
    std::memmove(&snapshot.keys[at + 1], &snapshot.keys[at], tail * sizeof(uint64_t));
    std::memmove(&snapshot.hidden[at + 1], &snapshot.hidden[at], tail * sizeof(uint8_t));
    snapshot.keys[at] = key;
    snapshot.hidden[at] = 0;
    snapshot.length++;
    key_set_put(&sets->snapshot, key, at);  // membership only: positions shift
  }
  return true;
}

void selection_clear(AppState* state) {
  // The two fields have different empty values: -1 for the 0-based page row, 0 for the 1-based
  // extra row.
  state->selected_row = -1;
  state->extra_row_selected = 0;
}

// Moves the selection after its message when a reload moved it, or clears it
// when the message left the list or was acted on.
void selection_follow(AppState* state, const LiveList& live) {
  const ListSnapshot& snapshot = state->list_snapshot;
  uint64_t key = snapshot.stored_key;
  if (key == 0) return;
  // Indices that differ from the stored ones mean the selection was changed since the last upkeep,
  // and that choice is left alone. Equal indices with a different key mean the rows moved
  // underneath: if row 2 held K and a reload puts K at page row 3, the selection becomes 3.
  bool unchanged = state->extra_row_selected == snapshot.stored_extra_selection &&
                   state->selected_row == snapshot.stored_page_selection;
  if (!unchanged || selection_key(state) == key) return;
  int32_t position = live_find(live, key);
  if (position < 0 || acted(snapshot, key)) {
    selection_clear(state);
  } else if (live.extra[position] >= 0) {
    // Converts the 0-based source index to the 1-based selection. The page selection can stay as
    // it is, since an extra selection within range takes precedence.
    state->extra_row_selected = live.extra[position] + 1;
  } else {
    state->extra_row_selected = 0;
    state->selected_row = live.page[position];
  }
}

void selection_store(AppState* state) {
  // If the extra rows shrank below the selection it is reset first, so the stored indices and the
  // stored key describe the same row.
  if (state->extra_row_selected > mail_list_extra_count(state)) state->extra_row_selected = 0;
  ListSnapshot& snapshot = state->list_snapshot;
  snapshot.stored_extra_selection = state->extra_row_selected;
  snapshot.stored_page_selection = state->selected_row;
  snapshot.stored_key = selection_key(state);
}

bool key_in(const uint64_t* keys, int32_t count, int32_t max, uint64_t key) {
  if (key == 0) return false;
  count = clamp_count(count, max);
  for (int32_t i = 0; i < count; i++)
    if (keys[i] == key) return true;
  return false;
}

// Returns -1 when a goes first, 1 when b does and 0 on a tie, which lets the caller move on to its
// next criterion. For a 100 and b 200, newest first gives 1 and oldest first gives -1.
int compare_times(int64_t a, int64_t b, bool oldest_first) {
  if (a == b) return 0;
  bool a_first = oldest_first ? a < b : a > b;
  return a_first ? -1 : 1;
}

}  // namespace

int32_t mail_list_notice_first(const NoticeRow* notice, const MessageRow* row, const ListOptions* options) {
  // Only the Date sort interleaves; under other keys the notice goes after the page row.
  if (options != nullptr && options->sort != LIST_SORT_DATE) return 0;
  // A notice ranks with the unread rows, so it precedes any read row whatever the times; against
  // an unread row the times below decide.
  if (options != nullptr && options->unread_first && !row->unread) return 1;
  bool oldest_first = options != nullptr && options->direction == kSortDirectionOldest;
  bool row_timed = row->sort_time > 0, notice_timed = notice->sort_time > 0;
  // A time of 0 or less counts as missing, and the side without one goes last in both directions.
  if (row_timed != notice_timed) return notice_timed;
  int order = compare_times(notice->sort_time, row->sort_time, oldest_first);
  // Equal sort times fall back to the notice's notification time against the row's sent time. With
  // sort times 500 and 400 this step is skipped: newest first puts the notice first, oldest first
  // the row.
  if (order == 0) order = compare_times(notice->notification_time, row->sent_time, oldest_first);
  // The last tie-break ignores the direction: the higher id goes first, and equal ids favour the
  // notice, so the merge order is fully determined.
  if (order == 0) return notice->id >= row->id;
  return order < 0;
}

const NoticeRow* mail_list_extra_rows(const AppState* state, int32_t* count) {
  int32_t m = 0;
  const NoticeRow* rows = state ? extra_rows(state, &m) : nullptr;
  if (count) *count = m;
  // extra_rows can return its array with a count of 0; callers outside get null in that case.
  return m > 0 ? rows : nullptr;
}

const MessageRow* mail_list_page_rows(const AppState* state, int32_t* count) {
  int32_t n = 0;
  const MessageRow* rows = state ? page_rows(state, &n) : nullptr;
  if (count) *count = n;
  return n > 0 ? rows : nullptr;
}

int32_t mail_list_extra_count(const AppState* state) {
  int32_t m = 0;
  mail_list_extra_rows(state, &m);
  return m;
}

int32_t mail_list_row_count(const AppState* state) {
  if (!state) return 0;
  LiveList live;
  live_build(state, &live);
  return visible_count(state, live);
}

// Works on live positions and ignores any snapshot; for a position as the user sees it,
// mail_list_row_at is the one to use.
void mail_list_row_source(const AppState* state, int32_t position, int32_t* extra_index, int32_t* page_index) {
  int32_t extra = -1, page = -1;
  if (state && position >= 0) {
    LiveList live;
    live_build(state, &live);
    if (position < live.count) {
      extra = live.extra[position];
      page = live.page[position];
    }
  }
  if (extra_index) *extra_index = extra;
  if (page_index) *page_index = page;
}

// A row hidden by the snapshot is still found here as long as its source lists it.
int32_t mail_list_live_position(const AppState* state, uint64_t key) {
  if (!state || key == 0) return -1;
  LiveList live;
  live_build(state, &live);
  return live_find(live, key);
}

int32_t mail_list_row_at(const AppState* state, int32_t position, int32_t* extra_index, int32_t* page_index) {
  // Without a state the live list is never filled; at stays -1, and that keeps the lines below
  // from reading it.
  int32_t at = -1;
  LiveList live;
  if (state) {
    live_build(state, &live);
    at = visible_to_live(state, live, position);
  }
  if (extra_index) *extra_index = at >= 0 ? live.extra[at] : -1;
  if (page_index) *page_index = at >= 0 ? live.page[at] : -1;
  return at >= 0;
}

int32_t mail_list_open_row(const AppState* state) {
  if (!state) return -1;
  if (state->search_mode) return state->search_hit_selected;
  LiveList live;
  live_build(state, &live);
  int32_t count = visible_count(state, live);
  int32_t extra_selected = state->extra_row_selected;
  for (int32_t position = 0; position < count; position++) {
    int32_t at = visible_to_live(state, live, position);
    if (at < 0) continue;
    // An extra selection takes precedence over the page row. The page >= 0 test is needed because
    // notices carry page -1, which would otherwise match a cleared selected_row of -1.
    if (extra_selected > 0 ? live.extra[at] + 1 == extra_selected
                           : live.page[at] >= 0 && live.page[at] == state->selected_row)
      return position;
  }
  return -1;
}

int32_t mail_list_resolve_click(const AppState* state, int32_t position, uint64_t key) {
  if (key == 0) return position;
  if (!state) return -1;
  if (state->search_mode) {
    int32_t hits = clamp_count(state->search_hit_count, APP_PAGE_ROWS);
    // The clicked position is tried before the scan, so it is kept even if the key also occurs
    // earlier in the hits.
    if (position >= 0 && position < hits && state->search_hits[position].id == key) return position;
    for (int32_t i = 0; i < hits; i++)
      if (state->search_hits[i].id == key) return i;
    return -1;
  }
  LiveList live;
  live_build(state, &live);
  int32_t at = visible_to_live(state, live, position);
  // If a row was hidden or moved between drawing and the click, this test fails and the scan below
  // looks for the key's new visible place.
  if (at >= 0 && live.keys[at] == key) return position;
  int32_t count = visible_count(state, live);
  for (int32_t p = 0; p < count; p++) {
    at = visible_to_live(state, live, p);
    if (at >= 0 && live.keys[at] == key) return p;
  }
  return -1;
}

void mail_list_hide_row(AppState* state, uint64_t key) {
  if (!state || key == 0 || state->search_mode) return;
  ListSnapshot& snapshot = state->list_snapshot;
  if (snapshot_applies(state)) {
    if (!acted(snapshot, key)) acted_add(&snapshot, key);
  } else {
    LiveList live;
    live_build(state, &live);
    // The order is frozen while the acted row is still listed, so the rows around it keep their
    // positions. The key is added afterwards because taking a snapshot empties the acted list.
    snapshot_take(state, live);
    acted_add(&snapshot, key);
  }
  int32_t at = snapshot_find(snapshot, key);
  // Hides the row right away, without waiting for the next upkeep. A key that is not in the
  // snapshot is still remembered as acted on.
  if (at >= 0) snapshot.hidden[at] = 1;
}

void mail_list_drop_selection(AppState* state, uint64_t key) {
  if (!state || key == 0 || state->search_mode) return;
  int32_t m = 0, n = 0;
  const NoticeRow* notices = extra_rows(state, &m);
  const MessageRow* rows = page_rows(state, &n);
  int32_t extra = state->extra_row_selected;
  if (extra == 0) {
    if (state->selected_row >= 0 && state->selected_row < n && rows[state->selected_row].id == key)
      state->selected_row = -1;
  } else if (extra > 0 && extra <= m && notices[extra - 1].id == key) {
    // Both fields are cleared; resetting only the extra row would let an older page selection take
    // over.
    selection_clear(state);
  }
}

// The old keys and folder are left in place, since active 0 and length 0 keep them from being
// used. From here on the visible list is the live list.
void mail_list_snapshot_clear(AppState* state) {
  if (!state) return;
  state->list_snapshot.active = 0;
  state->list_snapshot.length = 0;
  state->list_snapshot.acted_count = 0;
}

// The order of steps matters. revalidate sets the hidden flags that insert_arrivals relies on to
// make room, and selection_follow needs the selection stored by the previous run, so
// selection_store comes last. Nothing happens without an active snapshot.
void mail_list_upkeep(AppState* state) {
  if (!state || !state->list_snapshot.active) return;
  if (state->search_mode || state->list_snapshot.folder != state->current_folder) {
    mail_list_snapshot_clear(state);
    return;
  }
  LiveList live;
  live_build(state, &live);
  UpkeepSets sets;
  upkeep_sets_build(&sets, state->list_snapshot, live);
  revalidate(&state->list_snapshot, sets);
  // The snapshot has ended, so no stored selection is left to follow or refresh.
  if (!insert_arrivals(state, live, &sets)) return;
  selection_follow(state, live);
  selection_store(state);
}

int32_t mail_list_is_picked(const AppState* state, uint64_t key) {
  return state && key_in(state->picked, state->picked_count, APP_BULK_KEYS, key);
}

int32_t mail_list_in_flight(const AppState* state, uint64_t key) {
  return state && key_in(state->in_flight_keys, state->in_flight_count, LIST_IN_FLIGHT_MAX, key);
}

void mail_list_in_flight_remove(AppState* state, uint64_t key) {
  if (!state) return;
  int32_t count = clamp_count(state->in_flight_count, LIST_IN_FLIGHT_MAX);
  for (int32_t i = 0; i < count; i++) {
    if (state->in_flight_keys[i] != key) continue;
    // Order is not kept: removing a from a, b, c leaves c, b with count 2. When the key is the
    // last entry it is copied onto itself and only the count drops.
    state->in_flight_keys[i] = state->in_flight_keys[count - 1];
    state->in_flight_count = count - 1;
    return;
  }
}
