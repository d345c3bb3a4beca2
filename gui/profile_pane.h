// The profile pane and the directory search: the own directory record as
// looked up (job kind 15: first from the local mirror, then confirmed by the
// network) and merged with the user's unsaved edits, its saves (kind 16),
// the symbol and class clicks, and the search of other users (kind 17).
// GUI thread only.
//
// Only a record the network lookup confirmed is saved over; a save carries
// the loaded record's pass count and created time unchanged.
#pragma once

#include <cstdint>

struct AppState;
struct JobResult;

// Save sections (PROFILE_SAVE, UI event 52).
enum : int32_t {
  PROFILE_SECTION_ALL = 0,
  PROFILE_SECTION_NAMES = 1,    // names and description
  PROFILE_SECTION_MAIL = 2,     // inbox fee and lowest class
  PROFILE_SECTION_SYMBOLS = 3,  // the two symbols
};

// Symbol commands (PROFILE_SYMBOL, UI event 53); 256 + k picks symbol k.
enum : int32_t {
  PROFILE_SYMBOL_TOP = 0,
  PROFILE_SYMBOL_BOTTOM = 1,
  PROFILE_SYMBOL_PICK = 256,
  PROFILE_SYMBOL_OPEN = 512,
  PROFILE_SYMBOL_CLOSE = 513,
  PROFILE_SYMBOL_RANDOM_TOP = 514,
  PROFILE_SYMBOL_RANDOM_BOTTOM = 515,
  PROFILE_SYMBOL_CANCEL = 516,
};

enum : int32_t {
  PROFILE_CLASS_COUNT = 6,  // lowest sender class 0..5
  PROFILE_SAVED_TOAST_MS = 2500,
};

#define PROFILE_TEXT_FEE "Inbox fee must be a TK amount like 25 or 0.5"
#define PROFILE_TEXT_WAITING "Waiting for your directory record..."
#define PROFILE_TEXT_SAVING "Saving your directory record..."
#define PROFILE_TEXT_UNREADABLE "Your directory record could not be read. Retry before saving."
#define PROFILE_TEXT_NO_IDENTITY "No Ombrix identity available yet"
#define PROFILE_TEXT_UNAVAILABLE "Directory unavailable"
#define PROFILE_TEXT_REFUSED "The directory did not accept the profile"
#define PROFILE_TEXT_OLD_IDENTITY "A save for your previous identity finished; this profile is unchanged."
#define PROFILE_TEXT_SAVED "Saved."
#define DIRECTORY_TEXT_EMPTY_QUERY "Type a first or last name to search the directory"
#define DIRECTORY_TEXT_SEARCH_FAILED "Directory search failed"

// Results
// Job kinds 15 (lookup, direct or network) and 16 (post).
void profile_result_apply(AppState* state, const JobResult* result);
// Job kind 17.
void directory_search_result_apply(AppState* state, const JobResult* result);

// Saves
// Checks the form and requests a post of `section`; 1 when requested, else
// 0 with the pane's status text set (sections above 3: 0, nothing said).
int32_t profile_save(AppState* state, int32_t section);
// profile_save of everything (Enter in a profile field).
void profile_save_all(AppState* state);

// Clicks
void profile_symbol_click(AppState* state, int32_t code);
// Codes 1..6 choose lowest class code - 1; any other steps to the next.
void profile_class_click(AppState* state, int32_t code);
// Opens the symbols dialog with the top side chosen, focus on nothing.
void symbols_modal_open(AppState* state);
// The pair of symbols drawn for the form's or a record's `top` and `bottom`:
// themselves, or, when both are 0 (none chosen), the pair the mailbox
// address gives the avatar. Either stays 0 when the address does not parse.
void profile_symbols_shown(const AppState* state, int32_t top, int32_t bottom, int32_t* shown_top,
                           int32_t* shown_bottom);
// Starts a directory search for the contact search text (CONTACT_LOOKUP,
// UI event 55, or Enter in the contact search in directory mode).
void directory_search_start(AppState* state);
