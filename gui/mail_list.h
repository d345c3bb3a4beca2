// Message list rows and their upkeep: what each list position shows, how
// many positions there are and where the open message is, for the current
// GUI folder. The rows come from the extra rows (not-downloaded notices in
// Inbox, trashed notices in Trash), the loaded page, or the search hits in
// search mode.
//
// The live list is the order the row sources give now; the visible list is
// the live list, or the ListSnapshot while the user acts on rows of one
// folder page: an acted-on row leaves the view at once, the others keep
// their places, arrivals are slotted in under their neighbours and the
// selection follows its message. Positions are 0-based indices into the
// visible list. A source is an extra-row index or a page-row index (the other
// -1); in search mode the page index is a hit index.
//
// All state lives in AppState (no allocation); GUI thread only; none of this
// calls the core. A missing state answers counts 0, positions -1, lookups 0.
#pragma once

#include <cstdint>

#include "gui/app_state.h"

// Rows
// The extra rows of the current folder and their count (0..64 in Inbox, up
// to the Trash page's notices in Trash); null and 0 elsewhere and in search
// mode.
const NoticeRow* mail_list_extra_rows(const AppState* state, int32_t* count);
int32_t mail_list_extra_count(const AppState* state);
// The loaded page rows of the current folder, or the search hits in search
// mode, and their count (0..16); null and 0 without them.
const MessageRow* mail_list_page_rows(const AppState* state, int32_t* count);
// Number of visible positions (a snapshot's hidden entries included).
int32_t mail_list_row_count(const AppState* state);
// Source of a live position; both outs -1 past the end.
void mail_list_row_source(const AppState* state, int32_t position, int32_t* extra_index, int32_t* page_index);
// Live position of a list key; -1 when absent or for key 0.
int32_t mail_list_live_position(const AppState* state, uint64_t key);
// 1 when the visible position shows a row (outs, when given, set to its
// source); 0 otherwise (outs -1).
int32_t mail_list_row_at(const AppState* state, int32_t position, int32_t* extra_index, int32_t* page_index);
// Visible position of the selected message, -1 when it is not listed.
int32_t mail_list_open_row(const AppState* state);
// The position now showing the clicked key (the clicked one when it still
// does); -1 when the key is no longer listed. Key 0 gives the position back.
int32_t mail_list_resolve_click(const AppState* state, int32_t position, uint64_t key);
// Trash merge order: 1 when the notice goes before the page row under the
// options (null: Date, newest first). The core's Trash page merge uses it too.
int32_t mail_list_notice_first(const NoticeRow* notice, const MessageRow* row, const ListOptions* options);

// Snapshot
// Hides a row the user acted on, starting a snapshot of the live order first
// when none is active for this folder. Nothing for key 0 or in search mode.
void mail_list_hide_row(AppState* state, uint64_t key);
// Clears the selection when it is the row with that key.
void mail_list_drop_selection(AppState* state, uint64_t key);
void mail_list_snapshot_clear(AppState* state);
// Keeps the snapshot and the selection consistent with the live rows; run
// after each UI event's handlers.
void mail_list_upkeep(AppState* state);

// Picked and in-flight sets
int32_t mail_list_is_picked(const AppState* state, uint64_t key);
int32_t mail_list_in_flight(const AppState* state, uint64_t key);
// Removes the key; the last entry takes its place.
void mail_list_in_flight_remove(AppState* state, uint64_t key);
