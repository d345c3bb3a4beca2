/*
 * Turns clicks on the update controls and the help form into request fields in AppState, and folds
 * the job results back into the same state. No job is started here: a handler sets a request field
 * together with a busy or pending mark, and the mark blocks further clicks until a result clears
 * it. An update goes from check to download to transfer check to install, and a verified download
 * starts the transfer check by itself unless the user chose to keep the current version. The help
 * form is sent either as a logs package, behind a confirmation, or as a plain support message;
 * both ways share support_compose.
 */
#include "gui/updates_help.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "bindings/gui_helpers.h"
#include "gui/app_state.h"
#include "gui/compose.h"
#include "gui/job_result.h"
#include "gui/job_system.h"
#include "gui/lookup_tables.h"
#include "gui/mailbox_address.h"
#include "gui/menu_actions.h"
#include "gui/ui_event.h"

namespace {

constexpr int32_t kChoiceCheck = 0;
constexpr int32_t kChoiceDownload = 1;
constexpr int32_t kChoiceInstallNow = 2;
constexpr int32_t kChoiceKeepCurrent = 3;
constexpr int32_t kChoiceInstallAnyway = 4;
constexpr int32_t kChoiceUpdateSection = -1;

constexpr int32_t kHelpSendLogs = 0;
constexpr int32_t kHelpConfirm = 1;
constexpr int32_t kHelpCancel = 2;
constexpr int32_t kHelpBugReport = 3;
constexpr int32_t kHelpSuggestion = 4;
constexpr int32_t kHelpAddFiles = 5;
constexpr int32_t kHelpRemoveFile = 6;

constexpr int32_t kSettingsUpdates = 2;
// update_countdown_ms holds the milliseconds left before the start-up check, so its two states are
// negative: -1 while that check is under way, -2 once it has been answered.
constexpr int32_t kCountdownRunning = -1;
constexpr int32_t kCountdownDone = -2;
constexpr int32_t kDialogHelpFiles = 5;  // FileDialogKind of the help form
constexpr int32_t kLinkSupportMailbox = 2;
constexpr int32_t kDownloadRunning = 1;

constexpr int32_t kToastDownloadedMs = 3000;
constexpr int32_t kToastCheckMs = 5000;
constexpr int32_t kToastSupportMs = 4000;

#define TEXT_CHECKING_TRANSFERS "Checking transfers..."
#define TEXT_UPDATE_CANCELLED "Update cancelled; keeping current installation."
#define TEXT_UPDATE_FAILED "Update step failed"
#define TEXT_UPDATE_VERIFIED "Update downloaded and verified"
#define TEXT_NEWER_AVAILABLE "A newer Ombrix is available: see Settings > Software update"
#define TEXT_DESCRIBE_FIRST "Describe the bug or suggestion first, then send your logs with it"
#define TEXT_LOGS_FILES "Send logs allows at most 3 extra files. Remove files or send them separately."
// Used as a format string, so it must keep exactly one %d for the int passed in help_files_pick.
#define TEXT_FILE_LIMIT "Attachment limit is %d files"
#define TEXT_WRITE_SOMETHING "Write a message or attach a file"
#define TEXT_SUBJECT_SUGGESTION "Ombrix suggestion"
#define TEXT_SUBJECT_BUG "Ombrix bug report"
#define TEXT_SENDING_SELF "Sending to yourself (Ombrix support)."
#define TEXT_SENDING_SUPPORT "Sending to Ombrix support."
#define TEXT_SUPPORT_QUEUED "Support message queued"
#define TEXT_LOGS_FAILED "Could not send logs"
#define TEXT_PACKAGE_SENT "Support package sent. Thank you."

// Takes the first text that is not empty: the job's message, then the section text, which may be
// null, then the fallback. The pointer may lead into the result, so copy the text before the
// result goes away.
const char* result_text(const JobResult* result, const char* section_text, const char* fallback) {
  if (result->message[0] != '\0') return result->message;
  if (section_text && section_text[0] != '\0') return section_text;
  return fallback;
}

// staged_available means nothing until a valid check has filled update_info, hence the test of
// update_info_known first.
bool download_verified(const AppState* state) {
  return state->update_info_known && state->update_info.staged_available;
}

// install_pending records that an install is wanted once the check has answered. The old failure
// is cleared so that "install anyway" stays shut until this new check has failed itself.
void transfer_check_start(AppState* state) {
  state->transfer_check_request = 1;
  state->install_pending = 1;
  state->transfer_check_failed = 0;
  str_copy_bounded(state->update_status, sizeof state->update_status, TEXT_CHECKING_TRANSFERS);
}

// update_busy is shared by checks and downloads, so one keeps the other from starting. It is set
// with the request, not when the job begins, so a second click before the next frame asks for
// nothing.
void update_check_start(AppState* state) {
  if (state->update_busy) {
    // The start-up check met a running one: that one answers in its place.
    if (state->update_countdown_ms == kCountdownRunning) state->update_countdown_ms = kCountdownDone;
    return;
  }
  state->update_status[0] = '\0';
  state->update_busy = 1;
  state->update_check_request = 1;
}

void update_download_start(AppState* state) {
  if (state->update_busy || !state->update_info_known || !state->update_info.update_available) return;
  state->update_status[0] = '\0';
  // An earlier "keep current" must not outlive a new download, or update_result_apply would skip
  // the transfer check when it succeeds.
  state->update_declined = 0;
  state->update_download_request = 1;
  state->update_busy = 1;
}

// Withdraws every step towards an install, then cancels a running job. update_declined is set even
// when nothing runs. update_busy is left alone, because the cancelled job still delivers a result
// and update_result_apply clears it then.
void update_keep_current(AppState* state) {
  state->install_pending = 0;
  state->transfer_check_failed = 0;
  state->install_now = 0;
  state->update_declined = 1;
  state->transfer_check_request = 0;
  if (!state->update_busy) return;
  state->job_cancel_request = 1;
  state->job_cancel_value = JOB_CANCEL_UPDATE_DOWNLOAD;
  str_copy_bounded(state->update_status, sizeof state->update_status, TEXT_UPDATE_CANCELLED);
}

// Skips the transfer check, but just after one has failed with an install still wanted. The
// verified download and the test for running sends still apply, so a send seen in this program
// holds the install back.
void update_install_anyway(AppState* state) {
  if (!state->transfer_check_failed || !state->install_pending || state->update_busy || !download_verified(state) ||
      sends_in_progress(state))
    return;
  state->install_now = 1;
  state->running = 0;  // the shut-down launches the staged update
}

// Tells an automatic check from a manual one by the countdown, so it must run before the countdown
// is set to done, and after update_info has been refreshed. The automatic check speaks up only for
// a newer version; a manual one shows the message it got, whatever it says.
void check_result_toast(AppState* state, const JobResult* result) {
  if (result->status != CORE_CODE_DONE || !result->update.check_valid) return;
  const UpdateInfo& info = state->update_info;
  if (state->update_countdown_ms == kCountdownRunning) {
    if (info.update_available) toast_show(state, TEXT_NEWER_AVAILABLE, kToastCheckMs);
    return;
  }
  if (info.message[0] != '\0') toast_show(state, info.message, kToastCheckMs);
}

// Serial and class of a typed address; false when it names none.
bool address_key(const char* text, uint32_t* serial, int32_t* class_code) {
  return mailbox_address_parse(text, serial, class_code, nullptr, 0, nullptr, 0) == 1 && *class_code >= 0;
}

// When both addresses parse, serial and class decide, so two spellings of one mailbox match.
// Otherwise the texts are compared without regard to case, and an empty own address matches
// nothing there.
bool is_own_address(const AppState* state, const char* address) {
  uint32_t own_serial = 0, serial = 0;
  int32_t own_class = -1, class_code = -1;
  if (address_key(state->identity_address, &own_serial, &own_class) && address_key(address, &serial, &class_code))
    return own_serial == serial && own_class == class_code;
  return state->identity_address[0] != '\0' && strcasecmp(state->identity_address, address) == 0;
}

// Closes the gap so that the paths stay packed from index 0. With three files and index 0, entries
// 1 and 2 move to 0 and 1, entry 2 is zeroed and the count becomes 2. The count is capped first,
// so reading i + 1 stays inside the array.
void help_files_remove(AppState* state, int32_t index) {
  int32_t count = state->help_file_count;
  if (count > APP_HELP_FILES) count = APP_HELP_FILES;
  if (index < 0 || index >= count) return;
  for (int32_t i = index; i + 1 < count; i++)
    std::memcpy(state->help_files[i], state->help_files[i + 1], sizeof state->help_files[i]);
  std::memset(state->help_files[count - 1], 0, sizeof state->help_files[count - 1]);
  state->help_file_count = count - 1;
}

// Just asks for the dialog; the chosen paths come back later through help_files_dialog_done, which
// knows them by this dialog kind.
void help_files_pick(AppState* state) {
  if (state->help_file_count >= APP_HELP_FILES) {
    std::snprintf(state->help_error, sizeof state->help_error, TEXT_FILE_LIMIT, static_cast<int>(APP_HELP_FILES));
    return;
  }
  state->file_dialog_kind = kDialogHelpFiles;
  state->open_files_request = 1;
}

void send_logs_confirm(AppState* state) {
  if (state->support_busy || state->support_message_pending || compose_is_sending(state)) return;
  // Checked again here because the text or the files may have changed while the confirmation was
  // open. A failed check has already set the error and hidden the confirmation.
  if (send_logs_check(state) != 0) return;
  state->help_error[0] = '\0';
  state->support_busy = 1;
  state->send_logs_confirm = 0;
  state->support_bundle_request = 1;
}

}  // namespace

int32_t help_text_present(const AppState* state) {
  if (!state) return 0;
  for (const char* p = state->help_text; *p; ++p)
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') return 1;
  return 0;
}

void update_action(AppState* state, int32_t choice) {
  if (!state) return;
  switch (choice) {
    case kChoiceCheck:
      update_check_start(state);
      return;
    case kChoiceDownload:
      update_download_start(state);
      return;
    case kChoiceInstallNow:
      // Installing begins with a transfer check, never at once. Clicks are ignored while such a
      // check runs or while an update job is busy.
      if (!state->update_busy && download_verified(state) && !state->transfer_check_busy) transfer_check_start(state);
      return;
    case kChoiceKeepCurrent:
      update_keep_current(state);
      return;
    case kChoiceInstallAnyway:
      update_install_anyway(state);
      return;
    case kChoiceUpdateSection:
      settings_open_section(state, kSettingsUpdates);
      return;
    default:
      return;
  }
}

void update_result_apply(AppState* state, const JobResult* result, int32_t kind) {
  if (!state || !result) return;
  state->update_busy = 0;
  // Tested apart from the status: a failed job can still carry valid update details, and those are
  // kept.
  if (result->update.check_valid) {
    state->update_info = result->update.info;
    state->update_info_known = 1;
    // Without a staged package there is nothing to launch at shut-down, so an install already
    // decided on is dropped.
    if (!state->update_info.staged_available) state->install_now = 0;
  }
  const bool done = result->status == CORE_CODE_DONE;
  if (!done)
    str_copy_bounded(state->update_status, sizeof state->update_status,
                     result_text(result, result->update.text, TEXT_UPDATE_FAILED));
  if (kind == JOB_KIND_UPDATE_DOWNLOAD && done && download_verified(state)) {
    // Only a download that succeeded is announced: a failed one may still
    // find an older staged package, which is no news.
    toast_show(state, TEXT_UPDATE_VERIFIED, kToastDownloadedMs);
    // After "keep current" the user still sees the toast, but the way to the install ends here.
    if (!state->update_declined && !state->transfer_check_busy) transfer_check_start(state);
  }
  if (kind == JOB_KIND_UPDATE_CHECK) {
    check_result_toast(state, result);
    if (state->update_countdown_ms == kCountdownRunning) state->update_countdown_ms = kCountdownDone;
  }
}

// Counts requests not yet picked up as well as running work, so nothing slips through between a
// click and the start of its job. Failed trackers do not count, since they have nothing left to
// finish. A null trackers pointer ends the first loop at once, whatever the count says.
int32_t sends_in_progress(const AppState* state) {
  if (!state) return 0;
  if (compose_is_sending(state) || state->send_request || state->download_request) return 1;
  for (int32_t i = 0; i < state->tracker_count && state->trackers; i++)
    if (!state->trackers[i].failed) return 1;
  for (const DownloadSlot& slot : state->downloads)
    if (slot.state == kDownloadRunning) return 1;
  return 0;
}

void help_action(AppState* state, int32_t choice, int32_t index) {
  if (!state) return;
  switch (choice) {
    case kHelpSendLogs:
      // Sends nothing yet: a form that passes just opens the confirmation.
      if (send_logs_check(state) != 0) return;
      state->help_error[0] = '\0';
      state->send_logs_confirm = 1;
      return;
    case kHelpConfirm:
      send_logs_confirm(state);
      return;
    case kHelpCancel:
      state->send_logs_confirm = 0;
      return;
    case kHelpBugReport:
      support_message_prepare(state, 0);
      return;
    case kHelpSuggestion:
      support_message_prepare(state, 1);
      return;
    case kHelpAddFiles:
      help_files_pick(state);
      return;
    case kHelpRemoveFile:
      help_files_remove(state, index);
      return;
    default:
      return;
  }
}

// The text is checked before the files, so an empty form with four files is told about the text.
// On success nothing is changed, and the callers clear the old error themselves.
int32_t send_logs_check(AppState* state) {
  if (!state) return 1;
  if (!help_text_present(state)) {
    state->send_logs_confirm = 0;
    str_copy_bounded(state->help_error, sizeof state->help_error, TEXT_DESCRIBE_FIRST);
    ui_dest_switch(state, FOCUS_HELP_TEXT);
    return 1;
  }
  if (state->help_file_count > HELP_SEND_LOGS_FILES_MAX) {
    state->send_logs_confirm = 0;
    str_copy_bounded(state->help_error, sizeof state->help_error, TEXT_LOGS_FILES);
    return 1;
  }
  return 0;
}

// Unlike the logs package, a message may consist of files alone; it is refused when both text and
// files are missing. The form keeps its contents here, so a send that fails can be tried again.
void support_message_prepare(AppState* state, int32_t suggestion) {
  if (!state || state->support_message_pending || state->support_busy) return;
  int32_t files = state->help_file_count < 0 ? 0 : state->help_file_count;
  if (files > APP_HELP_FILES) files = APP_HELP_FILES;
  if (!help_text_present(state) && files == 0) {
    str_copy_bounded(state->help_error, sizeof state->help_error, TEXT_WRITE_SOMETHING);
    ui_dest_switch(state, FOCUS_HELP_TEXT);
    return;
  }
  ComposeRecord* record = &state->support_compose;
  // This also removes a gui_tag left by support_result_apply, which would tie the new message to
  // another send.
  std::memset(static_cast<void*>(record), 0, sizeof *record);
  const char* support = builtin_link_text(kLinkSupportMailbox);
  str_copy_bounded(record->to, sizeof record->to, support);
  str_copy_bounded(record->subject, sizeof record->subject, suggestion == 1 ? TEXT_SUBJECT_SUGGESTION : TEXT_SUBJECT_BUG);
  str_copy_bounded(record->body, sizeof record->body, state->help_text);
  for (int32_t i = 0; i < files && i < CORE_MAX_ATTACHMENTS; i++)
    str_copy_bounded(record->attachment_paths[i], sizeof record->attachment_paths[i], state->help_files[i]);
  record->attachment_count = files < CORE_MAX_ATTACHMENTS ? files : CORE_MAX_ATTACHMENTS;
  state->help_error[0] = '\0';
  str_copy_bounded(state->help_status, sizeof state->help_status,
                   is_own_address(state, support) ? TEXT_SENDING_SELF : TEXT_SENDING_SUPPORT);
  state->support_message_pending = 1;
  state->support_send_request = 1;
}

void help_files_dialog_done(AppState* state, const UiEventFileDialog* dialog) {
  // Paths picked in a dialog of another kind must not end up in the help form.
  if (!state || !dialog || dialog->dialog_kind != kDialogHelpFiles) return;
  attachments_merge(dialog, state->help_files, &state->help_file_count, state->help_error,
                    state->status.max_attachment_bytes);
}

// Ends in one of three ways: a queued send is followed further, a finished one empties the form,
// and anything else sets the error and leaves the form for a retry.
void support_result_apply(AppState* state, const JobResult* result) {
  if (!state || !result) return;
  state->support_busy = 0;
  const char* text = result->message[0] != '\0' ? result->message : result->support.text;
  if (result->status == CORE_CODE_BUSY) {
    // The package went out as a queued send: follow that send.
    if (result->send.task_id[0] == '\0') {
      str_copy_bounded(state->help_error, sizeof state->help_error, text[0] ? text : TEXT_LOGS_FAILED);
      return;
    }
    ComposeRecord* record = &state->support_compose;
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    // The record holds nothing but this tag, with no recipient or body, because the message is
    // already queued and is to be followed, not written anew.
    str_copy_bounded(record->gui_tag, sizeof record->gui_tag, result->send.task_id);
    state->support_message_pending = 1;
    state->support_send_request = 1;
    str_copy_bounded(state->help_status, sizeof state->help_status, text[0] ? text : TEXT_SUPPORT_QUEUED);
    return;
  }
  if (result->status == CORE_CODE_DONE) {
    text_field_clear(&state->help_text_field);
    std::memset(state->help_files, 0, sizeof state->help_files);
    state->help_file_count = 0;
    str_copy_bounded(state->help_status, sizeof state->help_status, text[0] ? text : TEXT_PACKAGE_SENT);
    state->help_error[0] = '\0';
    // The toast repeats help_status, so the status has to be written first.
    toast_show(state, state->help_status, kToastSupportMs);
    return;
  }
  str_copy_bounded(state->help_error, sizeof state->help_error, text[0] ? text : TEXT_LOGS_FAILED);
}
