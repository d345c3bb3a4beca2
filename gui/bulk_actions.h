// Picked rows, bulk operations on folders and senders, and the contacts-list
// reload.
//
// The picked set (AppState.picked, at most 256 list keys) is what the row
// checkboxes chose; a bulk operation is prepared as one BulkRequest, asked
// for in the bulk dialog where it cannot be undone or touches many messages,
// and sent by the frame loop as job kind 25. One bulk operation runs at a
// time: the in-flight flag (bulk_busy) blocks the select bar, the menus'
// choices and Confirm until bulk_result_apply clears it. Controllers only
// fill AppState; none of this calls the core. GUI thread only; a missing
// state does nothing.
#pragma once

#include <cstdint>

struct AppState;
struct ContactRecord;
struct JobResult;

// Picking
// Toggles the row at a visible position (a hit index in search mode); drafts
// and key 0 are never picked, and a 257th key is not added.
void mail_row_pick_toggle(AppState* state, int32_t position);
// Flag 1 picks every visible row (up to 256 keys); 0 empties the set.
void mail_list_pick_all(AppState* state, int32_t flag);
void picked_clear(AppState* state);
// 1 when a picked key is an extra row of the current folder or a page row
// still on the server.
int32_t picked_on_server(const AppState* state);

// Bulk operations
// The select bar's buttons; `operation` is a BulkOp 12..17.
void picked_bulk_start(AppState* state, int32_t operation);
// Prepares BULK_DELETE_KEYS for the nonzero keys (at most 256 are taken) and
// opens its confirmation; nothing when none is nonzero.
void confirm_delete_forever(AppState* state, const uint64_t* keys, int32_t count);
// The same, unless a bulk operation is in flight or the count is 0.
void confirm_delete_forever_guarded(AppState* state, const uint64_t* keys, int32_t count);
// A choice of the folder menu (0..4, for `folder`) or the sender menu (5..11,
// for the open message's sender).
void bulk_choose(AppState* state, int32_t choice, int32_t folder);
// The BULK element: type 0 close, 1 folder menu, 2 sender menu, 3 a menu
// choice, 4 Confirm. A folder above 5 means the current folder.
void bulk_event(AppState* state, int32_t type, int32_t choice, int32_t folder);
// Escape or Cancel: closes the menu and the dialog.
void confirm_close(AppState* state);
// Job kind 25 results.
void bulk_result_apply(AppState* state, const JobResult* result);

// Contacts jobs
// Asks for the contacts list (job kind 7) unless it is loaded and no reload
// is pending.
void contacts_reload_request(AppState* state);
// Queues one contacts job (kinds 8, 9, 10, 36) with a copy of `record`,
// unless a contacts job is pending.
void contact_job_request(AppState* state, int32_t kind, const ContactRecord* record);
