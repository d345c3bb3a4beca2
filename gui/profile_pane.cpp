/*
 * Keeps the own directory record in three copies on the AppState: the loaded record as last
 * answered, the form with the user's edits, and the posted record a save was asked with. Lookup
 * answers replace the loaded record and are merged into the form. profile_save checks the form,
 * fills the posted record and raises a request flag; the result of that job later comes back
 * through profile_result_apply. The busy flags span the time between request and result and hold
 * back a second save or search. Clicks change only the form, the dialog state and the notice until
 * a save is asked for.
 */
#include "gui/profile_pane.h"

#include <cstring>

#include "bindings/gui_helpers.h"
#include "core/crypto.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/ui_dispatch.h"
#include "gui/view_model.h"

namespace {

// The pane number that profile_symbol_click compares with dest_pane and asks for when the symbols
// dialog opens from another pane.
constexpr int32_t kDestProfile = 4;
constexpr int32_t kSymbolCount = 256;

char* notice_text(AppState* state) { return state->pane_notices[NOTICE_PROFILE]; }

void set_status(AppState* state, const char* text) {
  str_copy_bounded(state->profile_status, sizeof state->profile_status, text);
}

// The fee as the form shows it: a record without a directory entry has none.
const char* fee_text(const DirectoryProfile& record) {
  return record.registered && record.inbox_fee[0] != '\0' ? record.inbox_fee : "0";
}

// ---------------------------------------------------------------------------
// Lookups

// The form and its four text fields from `record`, as on a first load.
void form_take_record(AppState* state, const DirectoryProfile& record) {
  // The whole record is copied first, as the form also holds values without a text field: symbols,
  // class, serial number.
  state->profile_form = record;
  text_field_set_text(&state->profile_first_field, record.first_name);
  text_field_set_text(&state->profile_last_field, record.last_name);
  text_field_set_text(&state->profile_description_field, record.description);
  text_field_set_text(&state->profile_fee_field, fee_text(record));
}

// A field the user left as the previous record had it takes the new value.
void merge_field(TextField* field, const char* shown, const char* before, const char* after) {
  // `shown` is the field's present text. If it still equals the old record's text the user has not
  // touched it; any other text is an edit and stays.
  if (std::strcmp(shown, before) == 0) text_field_set_text(field, after);
}

// The same rule for numbers: with 10 before and 11 after, a form value of 10 becomes 11, while a
// picked 99 stays 99.
int32_t merge_value(int32_t form, int32_t before, int32_t after) { return form == before ? after : form; }

// Merges a newer record into a form that may hold unsaved edits, comparing each value with the
// record the form was last filled from. `before` must therefore be the loaded record as it was
// before this answer replaced it.
void form_merge(AppState* state, const DirectoryProfile& before, const DirectoryProfile& after) {
  merge_field(&state->profile_first_field, state->profile_first, before.first_name, after.first_name);
  merge_field(&state->profile_last_field, state->profile_last, before.last_name, after.last_name);
  merge_field(&state->profile_description_field, state->profile_description, before.description, after.description);
  // Both fees go through fee_text because the field was filled that way: a record without an entry
  // showed "0", not its raw fee.
  merge_field(&state->profile_fee_field, state->profile_fee, fee_text(before), fee_text(after));
  // The edits are copied out first, since the next line overwrites the whole form. The three
  // values that clicks can change are then merged back one by one.
  const DirectoryProfile form = state->profile_form;
  state->profile_form = after;
  state->profile_form.first_symbol = merge_value(form.first_symbol, before.first_symbol, after.first_symbol);
  state->profile_form.second_symbol = merge_value(form.second_symbol, before.second_symbol, after.second_symbol);
  state->profile_form.class_rejection = merge_value(form.class_rejection, before.class_rejection, after.class_rejection);
}

void lookup_apply(AppState* state, const JobResult* result) {
  const JobResultDirectory& directory = result->directory;
  const bool direct = directory.answered_locally != 0;
  // A local answer leaves the busy flag alone, because the network's answer is still to come. The
  // flag is cleared before the address check, so that an answer for an earlier address also ends
  // the wait.
  if (!direct) state->profile_lookup_busy = 0;
  if (std::strcmp(directory.address, state->identity_address) != 0) return;
  // A failed lookup changes the status text only; the loaded record, its confirmation and the form
  // stay as they were.
  if (result->status != CORE_CODE_DONE || !directory.valid) {
    set_status(state, result->message[0] ? result->message : PROFILE_TEXT_UNAVAILABLE);
    return;
  }
  // Copied by value, as the loaded record is replaced just below while the merge and the pass
  // count still need the old one.
  const DirectoryProfile before = state->profile_loaded_record;
  const bool first_load = !state->profile_loaded;
  state->profile_loaded_record = directory.record;
  // The local mirror keeps no pass count: the one the nodes last gave for
  // this record stays.
  DirectoryProfile& loaded = state->profile_loaded_record;
  // Only a missing count is filled in, and only for the same serial number and class, so a count
  // never passes from one identity's record to another's.
  if (direct && !first_load && loaded.pass_count == 0 && loaded.denomination == before.denomination &&
      loaded.serial_number == before.serial_number)
    loaded.pass_count = before.pass_count;
  // A local answer also takes back an earlier confirmation, so a save has to wait for the network
  // again.
  state->profile_confirmed = direct ? 0 : 1;
  state->profile_loaded = 1;
  if (first_load)
    form_take_record(state, directory.record);
  else
    form_merge(state, before, directory.record);
  state->profile_status[0] = '\0';
}

// ---------------------------------------------------------------------------
// Posts

// Whether `record` is the current mailbox's own.
bool record_is_current(const AppState* state, const DirectoryProfile& record) {
  // A record is current when both its serial number and its class equal those in the identity
  // address. An address that does not parse matches no record.
  uint32_t serial = 0;
  int32_t class_code = -1;
  if (mailbox_address_parse(state->identity_address, &serial, &class_code, nullptr, 0, nullptr, 0) != 1) return false;
  return record.serial_number == static_cast<int64_t>(serial) && record.denomination == class_code;
}

void post_apply(AppState* state, const JobResult* result) {
  const JobResultDirectory& directory = result->directory;
  // Cleared before any of the returns below, so that a failed save or one for an earlier identity
  // does not block the next save.
  state->dir_post_busy = 0;
  // A result without a valid record is judged by the record the save was asked with, which
  // profile_save left in profile_post.
  const DirectoryProfile& posted = directory.valid ? directory.record : state->profile_post;
  if (!record_is_current(state, posted)) {
    str_copy_bounded(notice_text(state), sizeof state->pane_notices[NOTICE_PROFILE], PROFILE_TEXT_OLD_IDENTITY);
    return;
  }
  // On refusal the loaded record, the form and an open symbols dialog stay, so the user can save
  // again without retyping.
  if (result->status != CORE_CODE_DONE) {
    set_status(state, directory.post_text[0] ? directory.post_text : PROFILE_TEXT_REFUSED);
    return;
  }
  str_copy_bounded(notice_text(state), sizeof state->pane_notices[NOTICE_PROFILE],
                   directory.post_text[0] ? directory.post_text : PROFILE_TEXT_SAVED);
  state->profile_status[0] = '\0';
  toast_show(state, notice_text(state), PROFILE_SAVED_TOAST_MS);
  const int32_t section = state->profile_save_section;
  if (section == PROFILE_SECTION_SYMBOLS) state->profile_symbols_open = 0;
  // Without a record in the result the save still counts as done, but there is nothing to load.
  if (!directory.valid) return;
  state->profile_loaded_record = directory.record;
  state->profile_loaded = 1;
  state->profile_confirmed = 1;
  // Only the saved section's clicked values are taken into the form, so unsaved edits in the other
  // sections survive. Saving everything refills the whole form, text fields included.
  switch (section) {
    case PROFILE_SECTION_MAIL:
      state->profile_form.class_rejection = directory.record.class_rejection;
      return;
    case PROFILE_SECTION_SYMBOLS:
      state->profile_form.first_symbol = directory.record.first_symbol;
      state->profile_form.second_symbol = directory.record.second_symbol;
      return;
    case PROFILE_SECTION_NAMES:
      return;
    default:
      form_take_record(state, directory.record);
      return;
  }
}

// ---------------------------------------------------------------------------
// Save checks

// Why a save cannot start now, or null.
const char* save_refusal(const AppState* state) {
  // The order matters: a running post is named before the state of the record.
  if (state->dir_post_busy) return PROFILE_TEXT_SAVING;
  // An unconfirmed record reads as waiting while a lookup runs or no status shows, and as
  // unreadable when a status is left with no lookup running.
  if (!state->profile_loaded || !state->profile_confirmed)
    return state->profile_lookup_busy || state->profile_status[0] == '\0' ? PROFILE_TEXT_WAITING
                                                                           : PROFILE_TEXT_UNREADABLE;
  // Even a confirmed record waits while a new lookup runs, as its answer may replace the record
  // the save would start from.
  if (state->profile_lookup_busy) return PROFILE_TEXT_WAITING;
  return nullptr;
}

// A TK amount: digits with at most one dot, at least one digit.
bool fee_well_formed(const char* text) {
  // "0.5" has two digits and one dot and passes; "." has no digit, "1.2.3" has two dots, and the
  // minus in "-1" ends the loop at once. "5." and ".5" pass too.
  int32_t digits = 0;
  int32_t dots = 0;
  for (const char* p = text; *p != '\0'; p++) {
    if (*p >= '0' && *p <= '9')
      digits++;
    else if (*p == '.')
      dots++;
    else
      return false;
  }
  return digits >= 1 && dots <= 1;
}

// Reads the fee field into `record`; false (status set, focus on the field)
// when it is not an amount. Blanks only mean no fee.
bool fee_take(AppState* state, DirectoryProfile* record) {
  // Blanks are skipped at the front only: "  25" is saved as "25", while a blank after the number
  // fails the check below.
  const char* rest = state->profile_fee;
  while (*rest == ' ' || *rest == '\t') rest++;
  if (rest[0] == '\0') {
    str_copy_bounded(record->inbox_fee, sizeof record->inbox_fee, "0");
    return true;
  }
  if (!fee_well_formed(rest)) {
    set_status(state, PROFILE_TEXT_FEE);
    ui_dest_switch(state, FOCUS_PROFILE_FEE);
    return false;
  }
  str_copy_bounded(record->inbox_fee, sizeof record->inbox_fee, rest);
  return true;
}

// ---------------------------------------------------------------------------
// Symbols

// A symbol other than `symbol`, chosen at random.
int32_t random_other_symbol(int32_t symbol) {
  uint32_t r = 0;
  crypto_random_fill(&r, sizeof r);
  // r % 255 is 0 to 254, so the step is 1 to 255 and never a full turn of 256. Symbol 250 with a
  // remainder of 10 gives 261 % 256 = 5.
  return static_cast<int32_t>((static_cast<uint32_t>(symbol) + 1u + r % 255u) % kSymbolCount);
}

// A form without symbols of its own shows the address's pair; a pick
// changes one slot of that pair, so the pair is taken into the form first.
void form_take_shown_symbols(AppState* state) {
  DirectoryProfile& form = state->profile_form;
  // The same two fields are input and output. This works because the inputs are passed by value
  // before either output is written.
  profile_symbols_shown(state, form.first_symbol, form.second_symbol, &form.first_symbol, &form.second_symbol);
}

void random_symbol(AppState* state, int32_t side) {
  // Taken first, so that the random symbol differs from the one on screen and the other slot keeps
  // what it showed.
  form_take_shown_symbols(state);
  int32_t* symbol = side == PROFILE_SYMBOL_TOP ? &state->profile_form.first_symbol : &state->profile_form.second_symbol;
  *symbol = random_other_symbol(*symbol);
  state->profile_symbol_side = side;
  // Any change of the form removes the last save's notice, which would otherwise seem to cover the
  // new choice.
  notice_text(state)[0] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Results

void profile_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  if (result->kind == JOB_KIND_DIRECTORY_LOOKUP)
    lookup_apply(state, result);
  else if (result->kind == JOB_KIND_DIRECTORY_POST)
    post_apply(state, result);
}

void directory_search_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  // Cleared on success and failure alike, since directory_search_start does nothing while it is
  // set.
  state->dir_search_busy = 0;
  if (result->status != CORE_CODE_DONE) {
    state->dir_result_count = 0;
    str_copy_bounded(state->dir_status, sizeof state->dir_status,
                     result->message[0] ? result->message : DIRECTORY_TEXT_SEARCH_FAILED);
    return;
  }
  state->dir_status[0] = '\0';
  int32_t count = result->directory_search.row_count;
  // The reported count can be larger than the rows carried, so it is cut to both arrays before the
  // copy: reading is bounded by the result's rows, writing by the pane's.
  if (count < 0) count = 0;
  if (count > APP_DIRECTORY_ROWS) count = APP_DIRECTORY_ROWS;
  if (count > JOB_RESULT_SEARCH_ROWS) count = JOB_RESULT_SEARCH_ROWS;
  for (int32_t i = 0; i < count; i++) state->dir_results[i] = result->directory_search.rows[i];
  state->dir_result_count = count;
}

// ---------------------------------------------------------------------------
// Saves

int32_t profile_save(AppState* state, int32_t section) {
  if (!state || section < PROFILE_SECTION_ALL || section > PROFILE_SECTION_SYMBOLS) return 0;
  if (const char* refusal = save_refusal(state)) {
    set_status(state, refusal);
    return 0;
  }
  // A section save starts from the loaded record, so unsaved edits in other sections are not
  // posted. Saving everything starts from the form.
  DirectoryProfile record = section == PROFILE_SECTION_ALL ? state->profile_form : state->profile_loaded_record;
  // A zeroed record can be confirmed by a lookup, but serial number 0 names no identity to save
  // for.
  if (record.serial_number == 0 || record.denomination < 0) {
    set_status(state, PROFILE_TEXT_NO_IDENTITY);
    return 0;
  }
  if (section == PROFILE_SECTION_ALL || section == PROFILE_SECTION_NAMES) {
    str_copy_bounded(record.first_name, sizeof record.first_name, state->profile_first);
    str_copy_bounded(record.last_name, sizeof record.last_name, state->profile_last);
    str_copy_bounded(record.description, sizeof record.description, state->profile_description);
  }
  if (section == PROFILE_SECTION_ALL || section == PROFILE_SECTION_MAIL) {
    // This return comes before the request flags and profile_post are touched, so a bad fee leaves
    // no half-made save.
    if (!fee_take(state, &record)) return 0;
    record.class_rejection = state->profile_form.class_rejection;
  }
  if (section == PROFILE_SECTION_ALL || section == PROFILE_SECTION_SYMBOLS) {
    record.first_symbol = state->profile_form.first_symbol;
    record.second_symbol = state->profile_form.second_symbol;
  }
  // The directory keeps these as it gave them.
  record.pass_count = state->profile_loaded_record.pass_count;
  record.created_time = state->profile_loaded_record.created_time;
  // This copy is what the post job is given, and post_apply falls back on it. The section is kept
  // beside it, as the result does not say which part was saved.
  state->profile_post = record;
  state->profile_save_section = section;
  if (section == PROFILE_SECTION_ALL) state->profile_form = record;
  state->profile_status[0] = '\0';
  notice_text(state)[0] = '\0';
  // Set together with the request, not when the job starts, so a second click in between is
  // already refused.
  state->dir_post_busy = 1;
  state->dir_post_request = 1;
  ui_dest_switch(state, FOCUS_NONE);
  return 1;
}

void profile_save_all(AppState* state) { profile_save(state, PROFILE_SECTION_ALL); }

// ---------------------------------------------------------------------------
// Clicks

void symbols_modal_open(AppState* state) {
  if (!state) return;
  state->profile_symbols_open = 1;
  state->profile_symbol_side = PROFILE_SYMBOL_TOP;
  ui_dest_switch(state, FOCUS_NONE);
}

void profile_symbols_shown(const AppState* state, int32_t top, int32_t bottom, int32_t* shown_top,
                           int32_t* shown_bottom) {
  // Only 0 in both slots means none chosen: a pair of 0 and 5 is drawn as it is.
  if (top == 0 && bottom == 0 && state) {
    const AvatarKey key = avatar_key_from_address(state->identity_address);
    if (key.avatar_a >= 0 && key.avatar_b >= 0) {
      top = key.avatar_a;
      bottom = key.avatar_b;
    }
  }
  if (shown_top) *shown_top = top;
  if (shown_bottom) *shown_bottom = bottom;
}

void profile_symbol_click(AppState* state, int32_t code) {
  if (!state) return;
  if (state->dir_post_busy) {
    // The save posts the symbols as they were; only leaving the dialog acts.
    if (code == PROFILE_SYMBOL_CLOSE || code == PROFILE_SYMBOL_CANCEL) state->profile_symbols_open = 0;
    return;
  }
  // Choosing a side changes no symbol; it decides which slot the next pick fills.
  if (code == PROFILE_SYMBOL_TOP || code == PROFILE_SYMBOL_BOTTOM) {
    state->profile_symbol_side = code;
  } else if (code >= PROFILE_SYMBOL_PICK && code < PROFILE_SYMBOL_PICK + kSymbolCount) {
    // Picks are codes 256 to 511, just below PROFILE_SYMBOL_OPEN: code 456 is symbol 200.
    form_take_shown_symbols(state);
    if (state->profile_symbol_side == PROFILE_SYMBOL_BOTTOM)
      state->profile_form.second_symbol = code - PROFILE_SYMBOL_PICK;
    else
      state->profile_form.first_symbol = code - PROFILE_SYMBOL_PICK;
    notice_text(state)[0] = '\0';
  } else if (code == PROFILE_SYMBOL_OPEN) {
    if (state->dest_pane != kDestProfile) dest_event_post(state, kDestProfile);
    symbols_modal_open(state);
  } else if (code == PROFILE_SYMBOL_CLOSE) {
    // Closing keeps the picks in the form as unsaved edits; cancelling, below, puts the loaded
    // record's pair back.
    state->profile_symbols_open = 0;
  } else if (code == PROFILE_SYMBOL_RANDOM_TOP) {
    random_symbol(state, PROFILE_SYMBOL_TOP);
  } else if (code == PROFILE_SYMBOL_RANDOM_BOTTOM) {
    random_symbol(state, PROFILE_SYMBOL_BOTTOM);
  } else if (code == PROFILE_SYMBOL_CANCEL) {
    // Only the symbols go back; typed text and the class stay. A loaded pair of 0 and 0 makes the
    // address's pair show again.
    state->profile_form.first_symbol = state->profile_loaded_record.first_symbol;
    state->profile_form.second_symbol = state->profile_loaded_record.second_symbol;
    state->profile_symbols_open = 0;
  }
}

void profile_class_click(AppState* state, int32_t code) {
  if (!state || state->dir_post_busy) return;
  // Code 6 chooses class 5. Code 0 steps: class 5 becomes (5 + 1) % 6 = 0. A class outside 0 to 5
  // restarts at 0.
  if (code >= 1 && code <= PROFILE_CLASS_COUNT)
    state->profile_form.class_rejection = code - 1;
  else if (state->profile_form.class_rejection >= 0 && state->profile_form.class_rejection < PROFILE_CLASS_COUNT)
    state->profile_form.class_rejection = (state->profile_form.class_rejection + 1) % PROFILE_CLASS_COUNT;
  else
    state->profile_form.class_rejection = 0;
  notice_text(state)[0] = '\0';
}

void directory_search_start(AppState* state) {
  if (!state || state->dir_search_busy) return;
  const char* rest = state->contact_search;
  while (*rest == ' ' || *rest == '\t') rest++;
  if (rest[0] == '\0') {
    str_copy_bounded(state->dir_status, sizeof state->dir_status, DIRECTORY_TEXT_EMPTY_QUERY);
    ui_dest_switch(state, FOCUS_CONTACT_SEARCH);
    return;
  }
  // The query is a copy without leading blanks, so typing on in the field does not change the
  // search already asked for.
  str_copy_bounded(state->dir_query, sizeof state->dir_query, rest);
  state->dir_search_busy = 1;
  state->dir_status[0] = '\0';
  state->dir_mode = 1;
  state->dir_search_request = 1;
}
