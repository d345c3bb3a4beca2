// Actions on messages: the row buttons, the reading pane's actions and
// their results. The local change is made at once (a starred row shows its
// star, a trashed row leaves the list); one MessageAction request goes to the
// core as job kind 20 and its result confirms the change with a toast and a
// page reload, or undoes it by reloading. Reply and Forward fill the compose
// form; a fetched draft opens in it for editing. GUI thread only; nothing
// here calls the core.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;
struct MessageDetail;
struct MessageRow;

// Reading-pane action indexes (UI event ACTION).
enum ReadingAction : int32_t {
  READING_REPLY = 1,
  READING_FORWARD = 2,
  READING_ARCHIVE = 3,
  READING_REJECT = 4,
  READING_PREVIOUS = 5,
  READING_NEXT = 6,
  READING_STAR = 7,
  READING_READ = 8,
  READING_TRASH = 9,
  READING_RESTORE = 10,
  READING_DELETE = 11,
  READING_CLAIM = 12,
  READING_SERVER_DELETE = 13,
  READING_DOWNLOAD_NOW = 14,
  READING_COPY_ID = 15,
  READING_COPY_MESSAGE = 16,
  READING_COPY = 17,
  READING_SELECT_ALL = 18,
  READING_COPY_PLAIN = 19,
  READING_COPY_LINK = 20,
  READING_COPY_SENDER = 21,
  READING_COPY_SUBJECT = 22,
};

// Row buttons; positions are visible positions (hit indexes in search mode).
void mail_row_star_toggle(AppState* state, int32_t position);
void mail_row_read_toggle(AppState* state, int32_t position);
void mail_row_trash(AppState* state, int32_t position);
void mail_row_download(AppState* state, int32_t position);
// After a page row or search hit was opened: marks it read.
void mail_row_mark_opened_read(AppState* state);
void reading_action(AppState* state, int32_t action);

// The open message: the selected search hit (its own folder, the search
// detail) or the selected page row of the current folder (its detail slot).
// Null with the outs untouched while a notice or nothing is selected. The
// detail may still be another message's: it belongs to the row only when its
// id equals the row's and is not 0.
MessageRow* open_message_row(AppState* state, int32_t* folder, MessageDetail** detail);

// Search hits
// Fetches the selected hit when it is not the open message.
void search_hit_open(AppState* state);
// Drops hit `index` (the hits below move up) and fetches the new selection.
void search_hit_remove(AppState* state, int32_t index);
// In search mode, drops the first hit with `key`.
void search_hit_remove_key(AppState* state, uint64_t key);

// Local removal
// After an archive, trash or restore of the open message `key`.
void mail_row_remove_selected(AppState* state, uint64_t key);
// After a server delete of the open message; the selection stays at its index.
void mail_row_remove_after_server_delete(AppState* state);

// Result of job kind 20.
void message_action_result_apply(AppState* state, const JobResult* result);

// Opens a fetched draft in Compose; nothing while a send is being handed over
// or for more than 32 attachments.
void compose_load_message(AppState* state, const MessageDetail* detail);
