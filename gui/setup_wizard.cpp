/*
 * Turns the setup status and the user's clicks into one wizard page at a time, with everything
 * kept in AppState. A click enters through setup_step, which runs one step and then lets
 * stage_decide choose the page; status and action results enter through setup_result_apply and
 * normally end in the same decision. Steps do no slow work themselves: they fill a request, raise
 * its flag and mark the wizard busy, and the result handler clears the busy mark. Some results
 * start a follow-up request, such as encrypting after a password load or provisioning an identity
 * after an import, and the page is then decided when that one returns.
 */
#include "gui/setup_wizard.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bindings/gui_helpers.h"
#include "core/crypto.h"
#include "gui/app_state.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/security_lists.h"
#include "gui/send_tracking.h"
#include "gui/ui_dispatch.h"

namespace {

// This word and the next are compared with key_state by strcmp, so their spelling must match it
// exactly.
constexpr const char* kWordRegistryError = "registry_error";
constexpr const char* kWordCandidate = "candidate";
// Applies only when a new password is being chosen; unlocking with an existing one has no minimum
// here.
constexpr int32_t kPasswordMinBytes = 8;
constexpr int32_t kSecurityToastMs = 4000;
constexpr int32_t kDialogSetupFiles = 8;   // FileDialogKind: setup coin files
constexpr int32_t kDialogSetupFolder = 9;  // FileDialogKind: setup folder
// Passed to snprintf as the limit for the request's memo, so it must not exceed that array's size.
constexpr size_t kMemoBytes = 64;

// ---------------------------------------------------------------------------
// The status as the wizard reads it

const char* status_disclaimer_id(const SetupStatus& status) { return status.current_version; }
// Go by these readers, not by the field names: the wizard takes update_required to mean a USB
// installation and on_usb to mean its drive is plugged in.
bool status_usb_installation(const SetupStatus& status) { return status.update_required != 0; }
bool status_drive_present(const SetupStatus& status) { return status.on_usb != 0; }
bool status_locked(const SetupStatus& status) { return status.login_required != 0; }
bool status_encrypted(const SetupStatus& status) { return status.encrypted_file_count > 0; }
int32_t status_refusal(const SetupStatus&) { return 0; }
int32_t status_plaintext(const SetupStatus& status) { return status.plaintext_file_count; }
bool status_identity(const SetupStatus& status) { return status.identity_present != 0; }

// Gives the serial from the identity address, or 0 both when there is no identity and when the
// address does not parse.
uint64_t status_installation_value(const SetupStatus& status) {
  if (!status_identity(status)) return 0;
  uint32_t serial = 0;
  if (mailbox_address_parse(status.identity_address, &serial, nullptr, nullptr, 0, nullptr, 0) != 1) return 0;
  return serial;
}

// The key a "Not now" is stored under: it lapses when any part changes.
void current_skip_key(const SetupStatus& status, char* out, size_t size) {
  // Serial 0x1a2b with 3 plaintext files gives "0000000000001a2b:3:0". A fourth file turns the 3
  // into a 4, and the stored key no longer matches.
  std::snprintf(out, size, "%016" PRIx64 ":%d:%d", status_installation_value(status), status_plaintext(status),
                status_refusal(status));
}

// The disclaimer id as the settings file keeps it.
void disclaimer_id_cut(const SetupStatus& status, char out[SETUP_DISCLAIMER_ID_MAX + 1]) {
  // The id is cut the same way for saving and for comparing, so one longer than the limit still
  // matches its stored form.
  std::snprintf(out, SETUP_DISCLAIMER_ID_MAX + 1, "%s", status_disclaimer_id(status));
}

void set_error(AppState* state, const char* text) {
  str_copy_bounded(state->setup_error, sizeof state->setup_error, text);
}

void set_info(AppState* state, const char* text) { str_copy_bounded(state->setup_info, sizeof state->setup_info, text); }

void empty_password_fields(AppState* state) {
  text_field_clear(&state->password_field);
  text_field_clear(&state->password_confirm_field);
}

// Updates the copy in memory at once and only requests the save; no file is written here.
void save_disclaimer(AppState* state) {
  char id[SETUP_DISCLAIMER_ID_MAX + 1];
  disclaimer_id_cut(state->setup_status, id);
  // A failed status read names no version: the stored acceptance stays.
  if (id[0] == '\0') return;
  str_copy_bounded(state->accepted_disclaimer_id, sizeof state->accepted_disclaimer_id, id);
  state->disclaimer_save_request = 1;
}

// ---------------------------------------------------------------------------
// Stage decision

bool disclaimer_settled(AppState* state) {
  // Once accepted, the flag holds for the rest of the session and the id is not compared again.
  if (state->disclaimer_accepted) return true;
  char id[SETUP_DISCLAIMER_ID_MAX + 1];
  disclaimer_id_cut(state->setup_status, id);
  // An empty id never matches, not even an empty stored one; otherwise a status without a version
  // would pass as accepted.
  if (id[0] == '\0' || std::strcmp(id, state->accepted_disclaimer_id) != 0) return false;
  state->disclaimer_accepted = 1;
  return true;
}

// skip_reset stays set until the next "Not now". If the user skips with 3 plaintext files, a
// status then shows 4 and a later one 3 again, the old skip does not come back to life.
void update_skip_match(AppState* state) {
  char key[sizeof state->skipped_key];
  current_skip_key(state->setup_status, key, sizeof key);
  const bool stored = state->skipped_key[0] != '\0';
  // Once the key has moved on, the old "Not now" no longer holds.
  if (stored && std::strcmp(key, state->skipped_key) != 0) state->skip_reset = 1;
  state->skip_matched = !state->skip_reset && stored && std::strcmp(key, state->skipped_key) == 0 ? 1 : 0;
}

// A locked installation needs its password whatever was skipped. Otherwise the page is due only
// when nothing is encrypted yet: 5 plaintext files with 2 encrypted ones do not bring it up.
bool password_stage_due(const AppState* state) {
  const SetupStatus& status = state->setup_status;
  if (status_locked(status)) return true;
  return !status_encrypted(status) && status_plaintext(status) >= 1 && !state->skip_matched && !status_refusal(status);
}

void show_stage(AppState* state, int32_t stage) {
  // The identity-ready page is a success page: no earlier page's error sits on it.
  if (stage == SETUP_STAGE_IDENTITY_READY && state->setup_stage != stage) state->setup_error[0] = '\0';
  // Stage and visibility are set together, so a page chosen here is never left hidden.
  state->setup_stage = stage;
  state->setup_shown = stage != SETUP_STAGE_DONE ? 1 : 0;
}

// The first unmet condition wins, so the order of the tests is the order of the pages. It works
// from the state alone and can be run after any click or result.
void stage_decide(AppState* state) {
  if (!state->setup_status_received) {
    show_stage(state, SETUP_STAGE_CHECKING);
    return;
  }
  const SetupStatus& status = state->setup_status;
  // Must run before password_stage_due, which reads the skip_matched it sets.
  update_skip_match(state);
  if (!disclaimer_settled(state)) {
    show_stage(state, SETUP_STAGE_DISCLAIMER);
    return;
  }
  // The page stays until the drive is seen or the user presses Continue, which sets usb_continue.
  if (status_usb_installation(status) && !status_drive_present(status) && !state->usb_continue) {
    show_stage(state, SETUP_STAGE_USB_MISSING);
    return;
  }
  if (password_stage_due(state)) {
    show_stage(state, SETUP_STAGE_PASSWORD);
    // Focus moves only when neither password field has it, so a repeated decision does not pull
    // the cursor out of the confirmation field.
    if (state->focus != FOCUS_PASSWORD && state->focus != FOCUS_PASSWORD_CONFIRM) ui_dest_switch(state, FOCUS_PASSWORD);
    return;
  }
  if (!status_identity(status)) {
    show_stage(state, SETUP_STAGE_COINS);
    return;
  }
  // identity_shown is set only when an identity arrived through a setup action, so someone who
  // already had one at start does not see this page.
  if (state->identity_shown && !state->identity_acknowledged) {
    show_stage(state, SETUP_STAGE_IDENTITY_READY);
    return;
  }
  // Runs on the change to done only; later decisions neither take the focus away nor ask for
  // another refresh.
  if (state->setup_stage != SETUP_STAGE_DONE) {
    show_stage(state, SETUP_STAGE_DONE);
    ui_dest_switch(state, FOCUS_NONE);
    state->list_refresh_pending = 1;
  }
}

// ---------------------------------------------------------------------------
// Steps

// Returns false when the step refused (the stage stays as it is).
bool password_step(AppState* state) {
  if (std::strcmp(state->setup_status.key_state, kWordRegistryError) == 0) {
    // The registry repair needs no password: whatever the field holds goes.
    setup_action_request(state, SETUP_ACTION_LOAD_PASSWORD);
    return true;
  }
  if (state->password_field.length <= 0) {
    set_error(state, SETUP_TEXT_PASSWORD_EMPTY);
    ui_dest_switch(state, FOCUS_PASSWORD);
    return false;
  }
  // With plaintext files and nothing encrypted, the user is choosing a new password, so it must be
  // long enough and typed twice. Otherwise an existing password is just loaded.
  if (setup_password_offered(state)) {
    if (state->password_field.length < kPasswordMinBytes) {
      set_error(state, SETUP_TEXT_PASSWORD_SHORT);
      ui_dest_switch(state, FOCUS_PASSWORD);
      return false;
    }
    if (std::strcmp(state->password, state->password_confirm) != 0) {
      set_error(state, SETUP_TEXT_PASSWORD_MISMATCH);
      ui_dest_switch(state, FOCUS_PASSWORD_CONFIRM);
      return false;
    }
    // Remembered across the job: action_succeeded starts the encryption once the password has
    // loaded, and action_failed drops the flag.
    state->encrypt_after_password = 1;
  }
  setup_action_request(state, SETUP_ACTION_LOAD_PASSWORD);
  return true;
}

const char* skip_blanks(const char* text) {
  while (*text == ' ' || *text == '\t') text++;
  return text;
}

bool locker_step(AppState* state) {
  // A key of only spaces and tabs counts as empty. setup_action_request skips the same leading
  // blanks when it copies the key.
  if (skip_blanks(state->setup_key)[0] == '\0') {
    set_error(state, SETUP_TEXT_LOCKER_KEY);
    ui_dest_switch(state, FOCUS_SETUP_KEY);
    return false;
  }
  setup_action_request(state, SETUP_ACTION_LOCKER_DOWNLOAD);
  return true;
}

void skip_step(AppState* state) {
  // The password page's lines (a refusal, a passphrase to write down) and
  // what was typed there go with the page.
  state->setup_error[0] = '\0';
  state->setup_info[0] = '\0';
  empty_password_fields(state);
  // The key is taken from the present status, and skip_reset is cleared with it; left set, it
  // would make update_skip_match reject the new skip at once.
  current_skip_key(state->setup_status, state->skipped_key, sizeof state->skipped_key);
  state->skip_reset = 0;
  state->skip_matched = 1;
  state->save_skip_request = 1;
}

void accept_step(AppState* state) {
  state->disclaimer_accepted = 1;
  // Before the first status there is no version id to store, so the acceptance is noted and
  // status_read_apply saves it later.
  if (state->setup_status_received)
    save_disclaimer(state);
  else
    state->accepted_early = 1;
}

// Only records the kind and raises one of the two requests; no dialog is opened here.
void file_dialog_open(AppState* state, int32_t kind, bool folder) {
  state->file_dialog_kind = kind;
  if (folder)
    state->open_folder_request = 1;
  else
    state->open_files_request = 1;
}

// The scan has its own request flag, so it sets the busy mark itself instead of going through
// setup_action_request. setup_legacy_scan_apply clears it.
void legacy_scan_step(AppState* state) {
  state->setup_method = SETUP_METHOD_OLDER_PROGRAMS;
  state->setup_legacy_done = 0;
  state->legacy_scan_request = 1;
  state->setup_action_busy = 1;
  state->setup_error[0] = '\0';
  state->setup_info[0] = '\0';
}

// Imports candidate `index` of the older programs; false when refused.
bool legacy_import(AppState* state, int32_t index) {
  // An index of 0 or more tells setup_import_result_apply to go on with the next row. It is set
  // back to -1 when the request is refused, so that no later import is taken for part of this
  // chain.
  state->legacy_index = index;
  if (wallet_import_request(state, state->legacy_rows[index].path, SETUP_MEMO_LEGACY)) return true;
  state->legacy_index = -1;
  return false;
}

bool legacy_import_step(AppState* state) {
  if (state->legacy_count <= 0) {
    set_error(state, SETUP_TEXT_NO_CANDIDATES);
    return true;
  }
  // Starts the first row only; the rest are chained from setup_import_result_apply, one result at
  // a time.
  return legacy_import(state, 0);
}

// Runs one button; false when the step stopped early (no stage decision).
bool run_step(AppState* state, int32_t code) {
  switch (code) {
    case SETUP_ACCEPT:
      accept_step(state);
      return true;
    case SETUP_CONTINUE:
      // One button serves two pages, so the current stage decides which of them it confirms.
      if (state->setup_stage == SETUP_STAGE_USB_MISSING) state->usb_continue = 1;
      if (state->setup_stage == SETUP_STAGE_IDENTITY_READY) state->identity_acknowledged = 1;
      return true;
    case SETUP_PASSWORD_GO:
      return password_step(state);
    case SETUP_SKIP:
      skip_step(state);
      return true;
    case SETUP_LOCKER:
      return locker_step(state);
    case SETUP_HEAL:
      setup_action_request(state, SETUP_ACTION_HEAL_IDENTITY);
      return true;
    case SETUP_METHOD_FILES:
      state->setup_method = SETUP_METHOD_COIN_FILES;
      state->setup_error[0] = '\0';
      file_dialog_open(state, kDialogSetupFiles, false);
      return true;
    case SETUP_METHOD_FOLDER:
      state->setup_method = SETUP_METHOD_CHOSEN_FOLDER;
      state->setup_error[0] = '\0';
      file_dialog_open(state, kDialogSetupFolder, true);
      return true;
    case SETUP_IMPORT:
      // A null folder means the source follows setup_method: the chosen folder or the picked
      // files.
      return wallet_import_request(state, nullptr, SETUP_MEMO_SETUP) != 0;
    case SETUP_LEGACY_SCAN:
      legacy_scan_step(state);
      return true;
    case SETUP_LEGACY_IMPORT:
      return legacy_import_step(state);
    case SETUP_METHOD_LOCKER:
      state->setup_method = SETUP_METHOD_LOCKER_KEY;
      state->setup_error[0] = '\0';
      ui_dest_switch(state, FOCUS_SETUP_KEY);
      return true;
    case SETUP_OFFLINE:
      // In any other key state the click requests nothing and only leads to a new page decision.
      if (std::strcmp(state->setup_status.key_state, kWordCandidate) == 0)
        setup_action_request(state, SETUP_ACTION_OPEN_OFFLINE);
      return true;
    case SETUP_GENERATE:
      state->passphrase_request = 1;
      return true;
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------
// Results

void status_apply(AppState* state, const JobResult* result) {
  // Has to be read before the copy below overwrites the old status. Before any status has arrived
  // it counts as no identity.
  const bool identity_before = state->setup_status_received && status_identity(state->setup_status);
  std::memcpy(&state->setup_status, &result->setup_status.status, sizeof state->setup_status);
  state->setup_status_received = 1;
  state->setup_check_grace_ms = 0;
  if (!identity_before && status_identity(state->setup_status)) {
    state->list_refresh_pending = 1;
    // Only an identity that appears through a setup action earns the success page; one found by a
    // plain status read is not announced.
    if (result->kind == JOB_KIND_SETUP_ACTION) state->identity_shown = 1;
  }
}

void status_read_apply(AppState* state) {
  // Moves the progress to its total once the status has been read; a total of 0 leaves it alone.
  if (state->setup_progress[1] > 0) state->setup_progress[0] = state->setup_progress[1];
  if (state->accepted_early) {
    // Cleared first, so the early acceptance is saved once and not again on later reads.
    state->accepted_early = 0;
    save_disclaimer(state);
  }
  stage_decide(state);
}

void security_dialog_done(AppState* state, const JobResult* result, int32_t action) {
  const char* text = result->setup_action.text;
  if (text[0] == '\0') text = action == SETUP_ACTION_ENCRYPT ? "Coin files encrypted" : "Coin files decrypted";
  toast_show(state, text, kSecurityToastMs);
  security_dialog_close(state);
  ui_dest_switch(state, FOCUS_NONE);
  state->list_refresh_pending = 1;
}

// Returns false when a follow-up action was requested (no stage decision).
bool action_succeeded(AppState* state, const JobResult* result, int32_t action) {
  // Set before the switch because a follow-up request clears the line again, which leaves only the
  // last action's text on the page.
  set_info(state, result->setup_action.text);
  state->setup_error[0] = '\0';
  switch (action) {
    case SETUP_ACTION_LOAD_PASSWORD:
      empty_password_fields(state);
      if (state->encrypt_after_password) {
        // Cleared before the request, so the encryption's own result cannot start it a second
        // time. The encrypt request carries no password; it follows the load that just succeeded.
        state->encrypt_after_password = 0;
        setup_action_request(state, SETUP_ACTION_ENCRYPT);
        return false;
      }
      if (state->decrypt_after_password) {
        state->decrypt_after_password = 0;
        setup_action_request(state, SETUP_ACTION_DECRYPT);
        return false;
      }
      return true;
    case SETUP_ACTION_ENCRYPT:
    case SETUP_ACTION_DECRYPT:
      // A security mode other than 0 means the security dialog is open and has to be closed with a
      // toast.
      if (state->security_mode != 0) security_dialog_done(state, result, action);
      // Settings > Security counts the files from the core's status, which
      // the refresh reads again; the wizard's own pages need it as well.
      state->list_refresh_pending = 1;
      return true;
    case SETUP_ACTION_LOCKER_DOWNLOAD:
      text_field_clear(&state->setup_key_field);
      // Coins from a locker are of use to the wizard only with an identity, so one is provisioned
      // when the status still shows none.
      if (!status_identity(state->setup_status)) {
        setup_action_request(state, SETUP_ACTION_PROVISION_IDENTITY);
        return false;
      }
      return true;
    case SETUP_ACTION_PROVISION_IDENTITY:
      // A status carried by this same result has already been applied by setup_result_apply, so
      // the new identity is visible here.
      if (status_identity(state->setup_status)) {
        state->identity_shown = 1;
        own_identity_address_set(state, state->setup_status.identity_address);
      }
      return true;
    default:
      return true;
  }
}

void action_failed(AppState* state, const JobResult* result, int32_t action) {
  // Both follow-ups are dropped, or a later password load for another purpose would start
  // encrypting or decrypting.
  state->encrypt_after_password = 0;
  state->decrypt_after_password = 0;
  set_error(state, result->setup_action.text[0] ? result->setup_action.text
                   : result->message[0]          ? result->message
                                                 : SETUP_TEXT_STEP_FAILED);
  // The refused password is emptied and the focus returned, so the user can type again straight
  // away.
  if (action == SETUP_ACTION_LOAD_PASSWORD) {
    empty_password_fields(state);
    ui_dest_switch(state, FOCUS_PASSWORD);
  }
}

void action_apply(AppState* state, const JobResult* result) {
  // Taken from the result because the request in the state, which may hold a password or locker
  // key, is wiped on the next line.
  const int32_t action = result->setup_action.action;
  crypto_wipe(&state->setup_action, sizeof state->setup_action);
  state->setup_action_request = 0;
  // The marks must be cleared before the outcome is handled: a follow-up sets them again, and
  // clearing them afterwards would unlock the buttons while it runs.
  state->setup_action_busy = 0;
  state->security_op_running = 0;
  if (result->status != CORE_CODE_DONE) {
    action_failed(state, result, action);
  } else if (!action_succeeded(state, result, action)) {
    // A follow-up is under way, so the page stays until its result arrives.
    return;
  }
  stage_decide(state);
}

}  // namespace

// ---------------------------------------------------------------------------
// Clicks and results

void setup_step(AppState* state, int32_t code) {
  if (!state) return;
  // Tested before the busy mark, so the user can quit while a job is running.
  if (code == SETUP_QUIT) {
    app_quit_request(state);
    return;
  }
  // Other clicks are dropped while busy, which keeps a second request from overwriting the one in
  // progress.
  if (state->setup_action_busy) return;
  if (!run_step(state, code)) return;
  if (state->setup_status_received)
    stage_decide(state);
  else
    show_stage(state, SETUP_STAGE_CHECKING);
}

void setup_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  // A status may come with any kind of result. It is applied first because the handlers below
  // decide from it.
  if (result->setup_status.valid) {
    status_apply(state, result);
  } else if (result->kind == JOB_KIND_SETUP_STATUS) {
    // A failed read lets the wizard go on as if an empty status had come.
    state->setup_status_received = 1;
    state->setup_check_grace_ms = 0;
    state->disclaimer_accepted = 1;
    set_error(state, result->message);
  }
  if (result->kind == JOB_KIND_SETUP_STATUS)
    status_read_apply(state);
  else if (result->kind == JOB_KIND_SETUP_ACTION)
    action_apply(state, result);
}

void setup_check_begin(AppState* state) {
  if (!state) return;
  state->setup_check_grace_ms = 0;
  // The wizard opens on the checking page when it is already up or no disclaimer was ever
  // accepted. A returning user goes straight to the program, and the checking page appears only if
  // the status takes longer than the grace time.
  if (state->setup_shown || state->setup_status_received || state->accepted_disclaimer_id[0] == '\0') {
    state->setup_stage = SETUP_STAGE_CHECKING;
    return;
  }
  state->setup_stage = SETUP_STAGE_DONE;
  state->setup_check_grace_ms = SETUP_CHECK_GRACE_MS;
}

void setup_check_grace_tick(AppState* state, int32_t elapsed) {
  if (!state || state->setup_check_grace_ms <= 0) return;
  // A negative elapsed time counts as 0, so the grace can never grow. With 100 ms left, a tick of
  // 250 gives -150, which is set to 0 below.
  state->setup_check_grace_ms -= elapsed > 0 ? elapsed : 0;
  if (state->setup_check_grace_ms > 0) return;
  state->setup_check_grace_ms = 0;
  // The check is taking its time: say so, as a first start does.
  if (!state->setup_status_received && state->setup_stage == SETUP_STAGE_DONE)
    state->setup_stage = SETUP_STAGE_CHECKING;
}

void setup_import_result_apply(AppState* state, const JobResult* result) {
  // Without a running setup import the result belongs to someone else and is left alone.
  if (!state || !result || !state->setup_import_running) return;
  state->setup_import_running = 0;
  state->setup_action_busy = 0;
  // Must be cleared before legacy_import is called below, since wallet_import_request refuses
  // while the wallet is busy.
  state->wallet_busy = 0;
  if (result->status != CORE_CODE_DONE)
    set_error(state, result->message[0] ? result->message : SETUP_TEXT_IMPORT_FAILED);
  state->toast[0] = '\0';
  state->toast_ms = 0;
  // Each older program is imported in turn; a failed one does not stop the rest.
  const int32_t next = state->legacy_index >= 0 ? state->legacy_index + 1 : -1;
  // With 3 rows, the results of rows 0 and 1 start rows 1 and 2; after row 2, next is 3 and the
  // chain ends. An import not from older programs has next at -1 and skips this.
  if (next >= 1 && next < state->legacy_count && next < APP_LEGACY_ROWS && legacy_import(state, next)) return;
  // The picks are dropped so that a later import cannot send the same files or folder again.
  state->wallet_import_folder[0] = '\0';
  state->wallet_picked_count = 0;
  std::memset(state->wallet_picked, 0, sizeof state->wallet_picked);
  state->legacy_index = -1;
  // Asked for after every finished import, failed or not; its result brings the page decision.
  setup_action_request(state, SETUP_ACTION_PROVISION_IDENTITY);
}

void setup_legacy_scan_apply(AppState* state, const JobResult* result) {
  if (!state || !result || state->setup_stage != SETUP_STAGE_COINS) return;
  state->setup_legacy_done = 1;
  state->setup_action_busy = 0;
  // The result itself is not read, so the legacy counts must already be filled in when this is
  // called. With rows found no message is needed.
  if (state->legacy_count > 0) return;
  set_info(state, state->legacy_programs > 0 ? "Older Tavisk programs were found, but their wallets are empty."
                                             : "No older Tavisk program was found on this computer.");
}

// ---------------------------------------------------------------------------
// Requests

void setup_action_request(AppState* state, int32_t code) {
  if (!state) return;
  // Wiped, not just overwritten, so the previous request's password or key does not linger. After
  // that only the secret this action needs is copied in.
  crypto_wipe(&state->setup_action, sizeof state->setup_action);
  state->setup_action.action = static_cast<uint32_t>(code);
  if (code == SETUP_ACTION_LOAD_PASSWORD)
    str_copy_bounded(state->setup_action.first, sizeof state->setup_action.first, state->password);
  if (code == SETUP_ACTION_LOCKER_DOWNLOAD)
    str_copy_bounded(state->setup_action.second, sizeof state->setup_action.second, skip_blanks(state->setup_key));
  // Old messages go with every new request, so a caller that wants to show a line must set it
  // after this call.
  state->setup_error[0] = '\0';
  state->setup_info[0] = '\0';
  state->security_message[0] = '\0';
  crypto_wipe(state->passphrase_text, sizeof state->passphrase_text);
  // The request flag asks for the job; the busy mark then blocks further clicks until action_apply
  // clears it.
  state->setup_action_request = 1;
  state->setup_action_busy = 1;
  state->security_op_running = 1;
}

// Returns 1 when an import was requested and 0 when refused, with an error line if nothing was
// chosen. A given folder overrides the chosen method, which is how older programs' wallets are
// imported.
int32_t wallet_import_request(AppState* state, const char* folder, const char* memo) {
  if (!state || state->wallet_busy) return 0;
  WalletActionRequest* request = &state->wallet_action;
  std::memset(request, 0, sizeof *request);
  if (folder != nullptr) {
    request->action = WALLET_ACTION_DEPOSIT_FOLDER;
    str_copy_bounded(request->folder, sizeof request->folder, folder);
  } else if (state->setup_method == SETUP_METHOD_CHOSEN_FOLDER) {
    if (state->wallet_import_folder[0] == '\0') {
      set_error(state, SETUP_TEXT_CHOOSE_FOLDER);
      return 0;
    }
    request->action = WALLET_ACTION_DEPOSIT_FOLDER;
    str_copy_bounded(request->folder, sizeof request->folder, state->wallet_import_folder);
  } else {
    int32_t count = state->wallet_picked_count;
    // Limited by both the picked list and the core's own maximum; picks beyond the smaller of them
    // are left out.
    if (count > APP_WALLET_FILES) count = APP_WALLET_FILES;
    if (count > CORE_MAX_DEPOSIT_FILES) count = CORE_MAX_DEPOSIT_FILES;
    if (count <= 0) {
      set_error(state, SETUP_TEXT_CHOOSE_FILES);
      return 0;
    }
    request->action = WALLET_ACTION_DEPOSIT_FILES;
    request->file_count = count;
    for (int32_t i = 0; i < count; i++)
      str_copy_bounded(request->file_paths[i], sizeof request->file_paths[i], state->wallet_picked[i]);
  }
  // A null or empty memo becomes the setup memo, and a long one is cut to 63 characters.
  std::snprintf(request->memo, kMemoBytes, "%s", memo != nullptr && memo[0] != '\0' ? memo : SETUP_MEMO_SETUP);
  std::memset(&state->wallet_action_result, 0, sizeof state->wallet_action_result);
  state->wallet_status[0] = '\0';
  // Cleared only once nothing can refuse any more, so the errors set above stay visible.
  state->setup_error[0] = '\0';
  state->setup_info[0] = '\0';
  // Marks the import as the wizard's own; setup_import_result_apply ignores results without it.
  state->setup_import_running = 1;
  state->wallet_action_request = 1;
  state->wallet_busy = 1;
  state->setup_action_busy = 1;
  ui_dest_switch(state, FOCUS_NONE);
  return 1;
}

// ---------------------------------------------------------------------------
// Queries

int32_t setup_password_offered(const AppState* state) {
  if (!state) return 0;
  const SetupStatus& status = state->setup_status;
  return !status_locked(status) && !status_encrypted(status) && status_plaintext(status) >= 1 && !status_refusal(status)
             ? 1
             : 0;
}

int32_t setup_allows_mail(const AppState* state) {
  if (!state) return 0;
  // Mail is allowed while the status is not known yet, so the check does not hold up a returning
  // user; after that it takes an identity.
  return !state->setup_status_received || status_identity(state->setup_status) ? 1 : 0;
}

void password_mask_copy(const TextField* field, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  // Only the length is used, never the typed characters. A null field or a length of 0 gives an
  // empty string.
  size_t n = field && field->length > 0 ? static_cast<size_t>(field->length) : 0;
  // Leaves room for the terminator: 12 typed bytes in a buffer of 8 show as 7 stars.
  if (n > size - 1) n = size - 1;
  std::memset(buffer, '*', n);
  buffer[n] = '\0';
}
