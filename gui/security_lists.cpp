/*
 * Runs the password dialog for encrypting and decrypting coin files, the lock, and the allow and
 * block lists, all through fields of AppState. security_action and list_action turn a numeric
 * choice into a state change, and longer work is asked for by raising request flags or calling
 * setup_action_request. Its outcome comes back later: lists_result_apply takes in list results,
 * and the setup result applier goes on with an encryption or decryption once the password has
 * loaded. Until then security_op_running and lists_change_busy keep a second operation or list
 * change from starting.
 */
#include "gui/security_lists.h"

#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "core/crypto.h"
#include "gui/app_state.h"
#include "gui/compose.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/setup_wizard.h"
#include "gui/ui_dispatch.h"

namespace {

// Stored in security_mode as a plain number; kModeNone means the dialog is closed and makes
// security_submit do nothing.
enum : int32_t {
  kModeNone = 0,
  kModeEncrypt = 1,
  kModeDecrypt = 2,
};

// The numbers callers pass to security_action as `choice`, so a changed value here changes what
// their events do.
enum : int32_t {
  kChoiceCancel = 0,
  kChoiceSubmit = 1,
  kChoiceStartEncrypt = 2,
  kChoiceStartDecrypt = 3,
  kChoicePassphrase = 4,
  kChoiceIdleLock = 5,
  kChoiceLockNow = 6,
  kChoiceUnlockPrompt = 7,
};

// The setup_stage value for the password prompt, used by the lock and by the offer to protect
// unencrypted files.
constexpr int32_t kStagePassword = 4;
// Counted in bytes by strlen, so four two-byte UTF-8 letters already reach 8. It applies when a
// new password is being set.
constexpr int32_t kMinPasswordBytes = 8;
constexpr int32_t kToastLongMs = 4000;
constexpr int32_t kToastShortMs = 3000;
constexpr int32_t kToastListMs = 2500;

constexpr const char* kTextEnterPassword = "Enter your coin encryption password";
constexpr const char* kTextPasswordShort = "Use at least 8 characters";
constexpr const char* kTextPasswordMismatch = "The two passwords do not match";

// Values other than kListBlock are treated as the allow list by list_add and list_action.
enum : int32_t { kListAllow = 0, kListBlock = 1 };
enum : int32_t {
  kListChoiceAdd = 0,
  kListChoiceRemove = 1,
  kListChoiceChoose = 2,
  kListChoiceOpen = 3,
  kListChoiceClose = 4,
};
// Stored in list_change.operation to say what the queued change does.
enum : int32_t { kListOpAdd = 0, kListOpRemove = 1 };

// Takes a null or empty text as missing. It returns one of the two pointers and copies nothing, so
// the chosen text must outlive its use.
const char* text_or(const char* text, const char* fallback) { return text && text[0] ? text : fallback; }

// The coin files are locked: the stored status says so, or a lock was made
// here since it arrived.
bool files_locked(const AppState* state) { return state->setup_status.login_required != 0; }


// Unlocked, unencrypted files that a password could protect.
bool encryption_offered(const AppState* state) {
  return !files_locked(state) && !security_coin_files_encrypted(state) && state->setup_status.plaintext_file_count > 0;
}

void message_set(AppState* state, const char* text) {
  str_copy_bounded(state->security_message, sizeof state->security_message, text);
}

// The masked copies are buffers of their own, so they are wiped along with the two fields they
// belong to.
void passwords_clear(AppState* state) {
  text_field_clear(&state->password_field);
  text_field_clear(&state->password_confirm_field);
  crypto_wipe(state->password_masked, sizeof state->password_masked);
  crypto_wipe(state->password_confirm_masked, sizeof state->password_confirm_masked);
}

// Opens the dialog with nothing left from an earlier use: no message, passphrase or passwords.
void dialog_open(AppState* state, int32_t mode) {
  state->security_mode = mode;
  state->security_message[0] = '\0';
  crypto_wipe(state->passphrase_text, sizeof state->passphrase_text);
  passwords_clear(state);
  // Asks for a fresh status, because whether files are locked or encrypted decides what the dialog
  // needs from the user.
  state->setup_status_request = 1;
  // The password field gets the focus when the files are locked or a first password is to be set.
  // Unlocked files that are already encrypted need no typing, so nothing is focused then.
  const bool new_password = mode == kModeEncrypt && !security_coin_files_encrypted(state);
  ui_dest_switch(state, files_locked(state) || new_password ? FOCUS_PASSWORD : FOCUS_NONE);
}


// Steps through 0, 5, 15, 30, 60 and back to 0. A value outside the cycle, such as 20, also goes
// to 0, so the next step is 5 again.
int32_t idle_minutes_next(int32_t minutes) {
  switch (minutes) {
    case 0: return 5;
    case 5: return 15;
    case 15: return 30;
    case 30: return 60;
    default: return 0;
  }
}

// The checks must run before lock_reset_state, which blanks key_state and encrypted_file_count
// that they read. After the reset files_locked is true, so a second call ends at "already locked".
void lock_now(AppState* state) {
  if (state->security_op_running) {
    toast_show(state, "Finish or cancel the current security operation before locking", kToastLongMs);
    return;
  }
  if (files_locked(state)) {
    toast_show(state, "Ombrix is already locked", kToastShortMs);
    return;
  }
  // There is something to lock if files are encrypted, a key is set, or the key state is
  // "unconfirmed"; with none of the three the request would have no purpose.
  if (!security_coin_files_encrypted(state) && !state->setup_status.key_set &&
      std::strcmp(state->setup_status.key_state, "unconfirmed") != 0) {
    toast_show(state, "No encrypted wallet or active key to lock", kToastLongMs);
    return;
  }
  // The state is emptied at once, while the lock itself is requested afterwards and may wait for
  // running coin work.
  lock_reset_state(state);
  toast_show(state, "Locking after active coin work finishes...", kToastLongMs);
  setup_action_request(state, SETUP_ACTION_LOCK_NOW);
}

// Empties each folder and the search hits. The buffers are wiped whole because setting the counts
// to 0 would leave the old rows in memory.
void folders_clear(AppState* state) {
  for (FolderBlock& block : state->folders) {
    block.row_count = 0;
    crypto_wipe(block.rows, sizeof block.rows);
    crypto_wipe(block.fetched, sizeof block.fetched);
  }
  state->search_hit_count = 0;
  // -1 means no hit is selected; 0 would name the first one.
  state->search_hit_selected = -1;
  crypto_wipe(state->search_hits, sizeof state->search_hits);
  crypto_wipe(&state->search_hit_detail, sizeof state->search_hit_detail);
}

// The form is cleared while the compose struct still holds its values, and the struct is wiped
// after that.
void compose_wipe(AppState* state) {
  compose_form_clear(state);
  crypto_wipe(&state->compose, sizeof state->compose);
  state->compose_open = 0;
}

}  // namespace

// Closing also takes back the two after-password flags; otherwise a password that loads later
// could start an operation the user has cancelled.
void security_dialog_close(AppState* state) {
  if (!state) return;
  state->security_mode = kModeNone;
  state->encrypt_after_password = 0;
  state->decrypt_after_password = 0;
  passwords_clear(state);
  crypto_wipe(state->passphrase_text, sizeof state->passphrase_text);
  // Moves the focus just when it sits in one of the password fields, so closing does not take it
  // away from another part of the window.
  if (state->focus == FOCUS_PASSWORD || state->focus == FOCUS_PASSWORD_CONFIRM) ui_dest_switch(state, FOCUS_NONE);
}

int32_t security_needs_confirm(const AppState* state) {
  if (!state) return 0;
  return files_locked(state) || (state->security_mode == kModeEncrypt && !security_coin_files_encrypted(state)) ? 1 : 0;
}

// Decides whether a password is needed. Unlocked files that are already encrypted, or that are to
// be decrypted, go straight to the setup action; the other cases check the typed password and load
// it first.
void security_submit(AppState* state) {
  if (!state || state->security_mode == kModeNone || state->security_op_running) return;
  const bool locked = files_locked(state);
  if (state->security_mode == kModeEncrypt) {
    if (!locked && security_coin_files_encrypted(state)) {
      setup_action_request(state, SETUP_ACTION_ENCRYPT);
      return;
    }
  } else if (state->security_mode == kModeDecrypt && !locked) {
    setup_action_request(state, SETUP_ACTION_DECRYPT);
    return;
  }
  // From here on a password is needed, and an empty one sends the user back to the field.
  if (state->password[0] == '\0') {
    message_set(state, kTextEnterPassword);
    ui_dest_switch(state, FOCUS_PASSWORD);
    return;
  }
  // Length and confirmation are checked when encrypting files not yet known as encrypted. For
  // example, 7 bytes are refused, while 8 go on to the comparison with the confirm field.
  if (state->security_mode == kModeEncrypt && !security_coin_files_encrypted(state)) {
    if (std::strlen(state->password) < static_cast<size_t>(kMinPasswordBytes)) {
      message_set(state, kTextPasswordShort);
      ui_dest_switch(state, FOCUS_PASSWORD);
      return;
    }
    if (std::strcmp(state->password, state->password_confirm) != 0) {
      message_set(state, kTextPasswordMismatch);
      ui_dest_switch(state, FOCUS_PASSWORD_CONFIRM);
      return;
    }
  }
  // The setup result applier runs the encryption or decryption once the
  // password has loaded.
  if (state->security_mode == kModeEncrypt)
    state->encrypt_after_password = 1;
  else
    state->decrypt_after_password = 1;
  // Raised after the flag above, so the follow-up step is already recorded when the password
  // result arrives.
  setup_action_request(state, SETUP_ACTION_LOAD_PASSWORD);
}

// Carries out one dialog or lock choice; a number that is not listed changes nothing.
void security_action(AppState* state, int32_t choice) {
  if (!state) return;
  switch (choice) {
    case kChoiceCancel:
      // While an operation runs, cancel asks the core to stop it instead.
      if (state->security_op_running)
        state->security_cancel_request = 1;
      else
        security_dialog_close(state);
      return;
    case kChoiceSubmit:
      security_submit(state);
      return;
    case kChoiceStartEncrypt:
      // Every class may protect its coin files, as the first start offers:
      // the core encrypts any mailbox's files.
      dialog_open(state, kModeEncrypt);
      return;
    case kChoiceStartDecrypt:
      dialog_open(state, kModeDecrypt);
      return;
    case kChoicePassphrase:
      // Ignored while a security operation is running.
      if (!state->security_op_running) state->passphrase_request = 1;
      return;
    case kChoiceIdleLock:
      state->lock_idle_minutes = idle_minutes_next(state->lock_idle_minutes);
      // The new limit is measured from now. Time already spent idle would otherwise count against
      // it, for instance 10 idle minutes when going from 0 to 5.
      state->idle_ms = 0;
      state->lock_idle_save_request = 1;
      return;
    case kChoiceLockNow:
      lock_now(state);
      return;
    case kChoiceUnlockPrompt:
      // This prompt is for unlocked, unencrypted files, so with locked or already encrypted files
      // the choice does nothing.
      if (!encryption_offered(state)) return;
      state->setup_stage = kStagePassword;
      ui_dest_switch(state, FOCUS_PASSWORD);
      return;
    default:
      return;
  }
}

// Puts the state into its locked form without waiting for the core: marks the files as locked,
// remembers the selected message, then wipes mail, compose, copy and password data. The selected
// key has to be read before folders_clear, since that wipes the rows it comes from.
void lock_reset_state(AppState* state) {
  if (!state) return;
  // Makes files_locked true right away instead of after the next status.
  state->setup_status.login_required = 1;
  state->setup_status.encrypted_file_count = 0;  // until the next status
  state->security_mode = kModeNone;
  state->setup_status.key_state[0] = '\0';
  state->setup_stage = kStagePassword;

  // The list finds the selected message again after the unlock; a repeated
  // lock with the rows already gone keeps the key it remembered.
  if (state->current_folder >= 0 && state->current_folder < APP_FOLDERS) {
    const FolderBlock& block = state->folders[state->current_folder];
    // A selected_row of -1 or one past the loaded rows has no message, so an earlier remembered
    // key is then left alone.
    if (state->selected_row >= 0 && state->selected_row < block.row_count && state->selected_row < APP_PAGE_ROWS) {
      state->select_after_load_key = block.rows[state->selected_row].id;
      state->select_after_load = 1;
    }
  }
  state->lock_views_drop_request = 1;

  folders_clear(state);
  compose_wipe(state);
  crypto_wipe(state->copy_buffer, sizeof state->copy_buffer);
  // Withdraws a copy still waiting to be made, since its text has just been wiped.
  state->copy_buffer_request = 0;
  text_field_clear(&state->help_text_field);
  passwords_clear(state);
  crypto_wipe(state->passphrase_text, sizeof state->passphrase_text);
  // Drops loads not yet started, so they do not bring messages or pages into the lists just
  // emptied.
  state->message_load_pending = 0;
  state->list_refresh_pending = 0;
  state->page_request = 0;
  state->idle_ms = 0;

  ui_dest_switch(state, FOCUS_PASSWORD);
}

// ---------------------------------------------------------------------------
// Allow and block lists

namespace {

// The words shown to the user; the change sent by list_add uses "black" and "white" instead.
const char* list_name(int32_t list) { return list == kListBlock ? "block" : "allow"; }

// Looks at the first letter alone, so "black", "Block" and "b" all mean the block list. Anything
// else, an empty type included, counts as allow.
int32_t entry_list(const ListEntry& entry) {
  return entry.list_type[0] == 'b' || entry.list_type[0] == 'B' ? kListBlock : kListAllow;
}

// Shows the error and puts the focus in the input of the list it belongs to, ready for a
// correction.
void list_error_focus(AppState* state, int32_t list, const char* text) {
  str_copy_bounded(state->list_error, sizeof state->list_error, text);
  ui_dest_switch(state, list == kListBlock ? FOCUS_LIST_BLOCK : FOCUS_LIST_ALLOW);
}

// Clears the whole record first, so nothing of the previous change is left in it. The request flag
// asks for the job, and the busy flag bars further changes until lists_result_apply lowers it.
void list_change_start(AppState* state, int32_t operation, int32_t class_code, uint64_t serial, const char* word) {
  std::memset(&state->list_change, 0, sizeof state->list_change);
  state->list_change.operation = operation;
  state->list_change.class_code = class_code;
  state->list_change.serial_number = serial;
  str_copy_bounded(state->list_change.list_word, sizeof state->list_change.list_word, word);
  state->lists_change_request = 1;
  state->lists_change_busy = 1;
}

// An index outside the loaded entries, or a change still running, makes this do nothing. The entry
// stays in the list until a result brings new contents.
void list_remove(AppState* state, int32_t index) {
  if (state->lists_change_busy || index < 0 || index >= state->list_count || index >= APP_LIST_ENTRIES) return;
  const ListEntry& entry = state->lists[index];
  // A removal names its entry by class and serial number, so the list word stays empty.
  list_change_start(state, kListOpRemove, entry.denomination, static_cast<uint64_t>(entry.serial_number), "");
}

}  // namespace

// Parses the typed address, refuses one that is already on either list, and otherwise starts the
// change. The new entry is not added to state->lists here; it appears once a result carries it.
void list_add(AppState* state, int32_t list) {
  if (!state || state->lists_change_busy) return;
  list = list == kListBlock ? kListBlock : kListAllow;
  state->list_chosen = list;
  const char* input = list == kListBlock ? state->list_block : state->list_allow;
  uint32_t serial = 0;
  int32_t class_code = -1;
  char error[APP_TEXT_SIZE] = "";
  // class_code starts at -1 and serial at 0, so a value the parser did not fill in is refused here
  // as well.
  if (mailbox_address_parse(input, &serial, &class_code, nullptr, 0, error, sizeof error) != 1 || class_code < 0 ||
      serial == 0) {
    list_error_focus(state, list, text_or(error, "Enter a Ombrix address"));
    return;
  }
  for (int32_t i = 0; i < state->list_count && i < APP_LIST_ENTRIES; i++) {
    const ListEntry& entry = state->lists[i];
    // Compares class and serial number, not the typed text, so another spelling of the same
    // address is still found.
    if (entry.denomination != class_code || entry.serial_number != static_cast<int64_t>(serial)) continue;
    char text[APP_TEXT_SIZE];
    // An address may be on one list at a time. If it is on the block list and is being added to
    // allow, the message says to remove it there first.
    const int32_t on = entry_list(entry);
    if (on == list)
      std::snprintf(text, sizeof text, "%s is already on the %s list", entry.address, list_name(on));
    else
      std::snprintf(text, sizeof text, "%s is on the %s list. Remove it there first; an address cannot be on both.",
                    entry.address, list_name(on));
    list_error_focus(state, list, text);
    return;
  }
  state->list_error[0] = '\0';
  list_change_start(state, kListOpAdd, class_code, serial, list == kListBlock ? "black" : "white");
}

// `index` matters for a removal and `list` for adding or choosing; the other choices ignore both.
void list_action(AppState* state, int32_t choice, int32_t list, int32_t index) {
  if (!state) return;
  switch (choice) {
    case kListChoiceAdd:
      list_add(state, list);
      return;
    case kListChoiceRemove:
      list_remove(state, index);
      return;
    case kListChoiceChoose:
      state->list_chosen = list == kListBlock ? kListBlock : kListAllow;
      ui_dest_switch(state, state->list_chosen == kListBlock ? FOCUS_LIST_BLOCK : FOCUS_LIST_ALLOW);
      return;
    case kListChoiceOpen:
      state->lists_open = 1;
      // Opening loads the lists the first time and reuses them afterwards. No load is started
      // during a change, whose own result may carry the lists too.
      if (!state->lists_loaded && !state->lists_change_busy) lists_reload_request(state);
      ui_dest_switch(state, FOCUS_LIST_ALLOW);
      return;
    case kListChoiceClose:
      state->lists_open = 0;
      ui_dest_switch(state, FOCUS_NONE);
      return;
    default:
      return;
  }
}

// Entries and outcome are handled apart: valid entries replace the shown lists for either kind of
// result, whatever its status, and the kind then decides which flags and texts change.
void lists_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  const JobResultLists& lists = result->lists;
  if (lists.valid) {
    int32_t count = lists.count;
    if (count > APP_LIST_ENTRIES) count = APP_LIST_ENTRIES;
    if (count < 0) count = 0;
    // Clears the whole array so a shorter list leaves nothing behind: going from 5 entries to 2
    // leaves the last three slots zero.
    std::memset(state->lists, 0, sizeof state->lists);
    for (int32_t i = 0; i < count; i++) state->lists[i] = lists.entries[i];
    state->list_count = count;
    state->lists_loaded = 1;
  }
  const char* text = text_or(lists.text, result->message);
  if (result->kind == JOB_KIND_LIST_CHANGE) {
    // Lowered on success and failure alike; if it stayed up, list_add and list_remove would refuse
    // all further changes.
    state->lists_change_busy = 0;
    if (result->status == CORE_CODE_DONE) {
      // The inputs are emptied on success. After a failure they keep the typed address, so it can
      // be corrected or sent again.
      text_field_clear(&state->list_allow_field);
      text_field_clear(&state->list_block_field);
      state->list_error[0] = '\0';
      toast_show(state, text_or(text, "List updated"), kToastListMs);
    } else {
      str_copy_bounded(state->list_error, sizeof state->list_error, text_or(text, "The list was not changed"));
    }
  } else if (result->kind == JOB_KIND_LISTS) {
    state->lists_loading = 0;
    if (result->status != CORE_CODE_DONE)
      str_copy_bounded(state->list_error, sizeof state->list_error, text_or(text, "Could not load the lists"));
  }
}

// Either source is enough: a file count above 0 in the setup status, or a valid core status that
// says so. A lock sets the count to 0, but the answer stays 1 while the core status still reports
// encrypted files.
int32_t security_coin_files_encrypted(const AppState* state) {
  if (!state) return 0;
  return state->setup_status.encrypted_file_count > 0 || (state->status_valid && state->status.coin_files_encrypted) ? 1
                                                                                                                      : 0;
}
