// Picked rows, bulk operations on folders and senders, and the contacts-list
// reload. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct ContactRecord;
struct JobResult;

void mail_row_pick_toggle(AppState* state, int32_t position);
void mail_list_pick_all(AppState* state, int32_t flag);
void picked_bulk_start(AppState* state, int32_t operation);
void bulk_event(AppState* state, int32_t type, int32_t choice, int32_t folder);
void confirm_close(AppState* state);
// Asks to delete the nonzero `keys` (at most 256) from Trash forever: the bulk
// dialog opens with the request prepared; nothing without a key.
void confirm_delete_forever(AppState* state, const uint64_t* keys, int32_t count);
void bulk_result_apply(AppState* state, const JobResult* result);
// 1 when a picked key is an extra row of the current folder or a page row
// still on the server.
int32_t picked_on_server(const AppState* state);
// Asks for the contacts list (job kind 7) unless it is loaded and no reload
// is pending.
void contacts_reload_request(AppState* state);
void contact_job_request(AppState* state, int32_t kind, const ContactRecord* record);
