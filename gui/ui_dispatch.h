// UI event dispatch: the single entry through which every UI event reaches
// the controllers, and the upkeep that follows each event (masked password
// copies, menus that lose their relevance, compose preview and styles, the
// message list, the raised pane notice). Also the small request helpers the
// handlers and appliers share and the recipient prompt that offers to save
// new recipients as contacts after a send. GUI thread only.
#pragma once

#include <cstdint>

struct AppState;
struct TextField;
struct UiEvent;

// Dispatch
// Runs both handlers and the upkeep; nothing when either is missing. May be
// re-entered by a handler with a synthetic event.
void ui_event_dispatch(AppState* state, const UiEvent* event);
// 1 while the encrypted coin files are not unlocked in this run (the stored
// setup status asks for the login); only the wizard's work applies then.
int32_t coin_files_locked(const AppState* state);

// Requests shared by handlers and appliers
// Sets the page request when the folder (0..5) shows another page.
void list_page_request(AppState* state, int32_t folder, int32_t page);
// Sets the fetch request when the selected row's message is not fetched.
void selection_fetch_request(AppState* state);
// Sets the lists request unless the lists are loading or a change waits.
void lists_reload_request(AppState* state);
// Asks once for the own directory record (clears the profile notice).
void own_directory_record_request(AppState* state);
// Takes `address` as the own mailbox address. When it changes, what was read
// or said for the old one (or for none) goes, and the new one's directory
// record is asked for when the old one's was.
void own_identity_address_set(AppState* state, const char* address);
// Empties the field, then inserts `text` when it is not empty.
void text_field_set_text(TextField* field, const char* text);

// Recipient prompt
// Queues (at most 8, canonical form, once each) the recipients with a class
// and starts asking, or waits for the contact list first. Those also in
// `refused` (the send did not reach them) are not offered.
void recipient_prompt_start(AppState* state, const char* recipients, const char* refused = nullptr);
void recipient_prompt_next(AppState* state);
void recipient_prompt_skip(AppState* state);
void recipient_prompt_end(AppState* state);
