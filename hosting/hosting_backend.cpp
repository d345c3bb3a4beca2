/*
 * Carries a control panel request to the hosting commands and the server components and answers
 * with the state of both. A request first runs its component action, if its kind has one, then a
 * hosting command, then a component check, so the reply shows the state after the action.
 * Component work passes through a process-wide hook table. The built-in check turns the component
 * record on disk into a state, a status text and a progress figure. Context, command and answer
 * belong to the single call.
 */
#include "hosting/hosting_backend.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/mail_address.h"
#include "core/paths.h"
#include "core/platform.h"
#include "directory/mail_identity.h"
#include "hosting/hosting_command.h"
#include "hosting/update_maintenance.h"
#include "updates/component_record.h"
#include "updates/server_install.h"
#include "updates/update_check.h"

namespace {

const HostingBackendHooks kDefaultHooks = {hosting_component_check, hosting_hook_install_verified, nullptr,
                                           hosting_hook_install_allow_local_build};
HostingBackendHooks g_hooks = kDefaultHooks;

// The size comes from the array type, so a plain pointer does not compile as the target. Null text
// gives an empty string.
template <size_t N>
void copy_text(char (&out)[N], const char* text) {
  str_copy_trunc(out, text ? text : "", N);
}

// Keeps a recorded error, cut to 150 characters, inside the 160-byte status field.
enum : size_t { COMPONENT_ERROR_CUT = 150 };

}  // namespace

// The table is copied, so the caller's may be a local variable; the `user` pointer in it must stay
// valid for as long as the hooks are in use.
void hosting_backend_hooks_set(const HostingBackendHooks* hooks) { g_hooks = hooks ? *hooks : kDefaultHooks; }

int hosting_hook_install_verified(void*, const char* data_folder, char* message, size_t size) {
  return update_server_install_verified(data_folder, message, size);
}

int hosting_hook_install_allow_local_build(void*, const char* data_folder, char* message, size_t size) {
  return update_server_install_allow_local_build(data_folder, message, size);
}

// Failure is reported through `check_failed` and the failed state, not through the return value.
int hosting_component_check(void*, const char* data_folder, ComponentStatus* out) {
  if (!out) return 0;
  memset(out, 0, sizeof *out);
  // Zero-filled, so `last_error` can be tested below even when the record was not read.
  ComponentRecord* record = static_cast<ComponentRecord*>(calloc(1, sizeof(ComponentRecord)));
  char install_dir[PATH_MAX] = "";
  char exe_path[PATH_MAX + 32] = "";
  bool read = false;
  if (record && data_folder && data_folder[0] && paths_install_dir_of_exe(install_dir, sizeof install_dir) == 0) {
    snprintf(exe_path, sizeof exe_path, "%s/%s", install_dir, UPDATE_CLIENT_LOGICAL_NAME);
    read = component_record_read(data_folder, exe_path, COMPONENT_SERVER, record) == 1;
  }
  if (!read) {
    out->state = COMPONENT_STATE_FAILED;
    out->check_failed = 1;
    // A reason left in the record is more useful than the general text, so it goes first.
    if (record && record->last_error[0])
      snprintf(out->status, sizeof out->status, "%.*s", (int)COMPONENT_ERROR_CUT, record->last_error);
    else
      copy_text(out->status, HOSTING_COMPONENT_CHECK_FAILED);
    free(record);
    return 0;
  }
  const int32_t state = (int32_t)record->state;
  const bool unverified = record->unverified != 0 || component_is_local_build(record);
  out->state = state;
  copy_text(out->version, record->installed_version);
  // The order of these cases matters. A local build being installed must be caught before the
  // general installing case, and accepted files before the `last_error` case, or an old error
  // would hide that they are installed.
  if (state == COMPONENT_STATE_DOWNLOADING && strcmp(record->candidate_version, COMPONENT_VERSION_LOCAL_BUILD) == 0) {
    out->unverified = 1;
    copy_text(out->status, "Installing from local build (not verified)...");
  } else if (unverified && state == COMPONENT_STATE_READY) {
    out->unverified = 1;
    copy_text(out->status, "Installed (unverified - accepted by you).");
  } else if (state == COMPONENT_STATE_DOWNLOADING) {
    out->unverified = unverified ? 1 : 0;
    snprintf(out->status, sizeof out->status, "Installing server components%s...",
             unverified ? " (unverified by your choice)" : "");
  } else if (state == COMPONENT_STATE_ABSENT) {
    copy_text(out->status,
              "Server components are unverified or not installed. Download server before enabling hosting.");
  } else if (record->last_error[0]) {
    if (state == COMPONENT_STATE_FAILED) {
      // The prefix and the error come to at most 16 + 220 characters here; the copy then cuts them
      // to the status field.
      char text[sizeof record->last_error + 32];
      snprintf(text, sizeof text, "Install failed: %.220s", record->last_error);
      copy_text(out->status, text);
    } else
      copy_text(out->status, record->last_error);
  } else if (state == COMPONENT_STATE_FAILED) {
    copy_text(out->status, "Install failed: server files could not be verified.");
  } else {
    // Reached by installed states without an error, such as an available update; accepted files
    // keep their unverified mark there too.
    out->unverified = unverified ? 1 : 0;
    copy_text(out->status, unverified ? "Server components are unverified." : "Server component inventory verified.");
  }
  if (state == COMPONENT_STATE_DOWNLOADING) {
    int32_t item = 0;
    uint64_t done = 0, total = 0;
    update_progress_poll(0, &item, &done, &total);
    // A zero total would divide by zero, so the figure then stays 0. With 30 of 120 done it is 25.
    if (item == 1 && total != 0) out->progress_percent = (int32_t)(done * 100 / total);
  }
  free(record);
  return 0;
}

int hosting_backend_component_check(const char* data_folder, ComponentStatus* out) {
  // Cleared before the hook runs, since a replaced check may fill only some of the fields.
  if (out) memset(out, 0, sizeof *out);
  HostingComponentCheckFn check = g_hooks.component_check ? g_hooks.component_check : hosting_component_check;
  return check(g_hooks.user, data_folder, out);
}

int hosting_backend_install_verified(const char* data_folder, char* message, size_t size) {
  if (g_hooks.install_verified) return g_hooks.install_verified(g_hooks.user, data_folder, message, size);
  return update_server_install_verified(data_folder, message, size);
}

int hosting_backend_install_unverified(const char* data_folder, char* message, size_t size) {
  // Unlike the two entries above, an empty slot has no built-in fallback: the install is refused
  // with a message.
  if (g_hooks.install_allow_local_build)
    return g_hooks.install_allow_local_build(g_hooks.user, data_folder, message, size);
  if (message && size) snprintf(message, size, "%s", HOSTING_BACKEND_NO_UNVERIFIED);
  return -1;
}

int hosting_backend_maintenance_active() { return hosting_update_maintenance_active(); }

int hosting_backend_tick_once(const char* data_folder, int first_run) {
  HostingContext context;
  // The context is cleared only after a successful init; the request function below keeps to the
  // same pairing.
  if (hosting_context_init(&context, data_folder) != 0) return 0;
  int rc = hosting_tick_run(&context, first_run);
  hosting_context_clear(&context);
  return rc;
}

// Fills everything except `component`, which the caller must set itself.
void hosting_status_view_fill(const HostingReply* reply, HostingStatusView* view) {
  if (!reply || !view) return;
  const HostingState& s = reply->state;
  view->revision = s.revision;
  // Emptied first, so the address stays empty without a launch identity or when formatting fails.
  view->address[0] = '\0';
  if (s.launch_sn != 0) {
    char address[MAIL_ADDRESS_SIZE];
    if (mail_address_format(s.launch_sn, s.launch_dn, address) == RESULT_SUCCESS) copy_text(view->address, address);
  }
  // Copies the whole visible base part at once, raw status included, so the range check on the
  // status must come after it.
  static_cast<HostingVisible&>(*view) = s;
  view->status = s.status >= HOSTING_STATUS_STOPPED && s.status <= HOSTING_STATUS_FAILED ? s.status : 0;
  copy_text(view->config_path, s.config_path);
  view->config_exists = s.config_exists;
  view->config_valid = s.config_valid;
  copy_text(view->config_message, s.config_message);
  view->vault_ok = s.vault_ok;
}

namespace {

// The component action of kinds 17..19 into `message`; hosting runs after
// it whatever it answered.
void component_action(const char* data_folder, int32_t kind, char* message, size_t size) {
  if (kind == HOSTING_KIND_INSTALL_VERIFIED || kind == HOSTING_KIND_INSTALL_LOCAL) {
    int rc = kind == HOSTING_KIND_INSTALL_VERIFIED ? hosting_backend_install_verified(data_folder, message, size)
                                                   : hosting_backend_install_unverified(data_folder, message, size);
    // A failed install must not pass silently: the caller recognises a failure only by a non-empty
    // message.
    if (rc != 0 && message[0] == '\0') snprintf(message, size, "%s", HOSTING_BACKEND_NOT_DOWNLOADED);
    return;
  }
  if (kind != HOSTING_KIND_ACCEPT_PRESENT) return;
  ComponentStatus status;
  int rc = hosting_backend_component_check(data_folder, &status);
  // A failed check does not count as installed, so acceptance is still tried then.
  if (rc != 0 || (!status.check_failed && (status.state == COMPONENT_STATE_READY ||
                                           status.state == COMPONENT_STATE_UPDATE_AVAILABLE))) {
    snprintf(message, size, "%s", HOSTING_BACKEND_ALREADY_ACCEPTED);
    return;
  }
  if (component_server_accept_current(data_folder, message, size) == 0) {
    // Any text left here would make the whole request answer 1, so success has to end with an
    // empty message.
    message[0] = '\0';
    // The user accepted the files on disk: the next tick restarts at once.
    hosting_restart_retry_reset(data_folder);
  }
}

}  // namespace

int hosting_backend_request(const char* data_folder, const HostingBackendRequest* request, HostingBackendReply* reply) {
  if (!data_folder || !request || !reply) return 1;
  // Only the message is reset. On a failure the other reply fields keep what the caller put there,
  // so pass a zeroed reply.
  reply->message[0] = '\0';
  if (request->kind < HOSTING_KIND_STATUS || request->kind > HOSTING_KIND_ACCEPT_PRESENT) {
    copy_text(reply->message, HOSTING_BACKEND_UNSUPPORTED);
    return 1;
  }
  char action_message[256] = "";
  // Runs before the command and the component check, so that both see its effect.
  if (request->kind > HOSTING_KIND_DETECT_ADDRESS)
    component_action(data_folder, request->kind, action_message, sizeof action_message);

  HostingReply* answer = static_cast<HostingReply*>(calloc(1, sizeof(HostingReply)));
  if (!answer) {
    copy_text(reply->message, HOSTING_BACKEND_NOT_SAVED);
    return 1;
  }
  HostingContext context;
  if (hosting_context_init(&context, data_folder) != 0) {
    free(answer);
    copy_text(reply->message, HOSTING_BACKEND_NO_PROFILE);
    return 1;
  }
  HostingRequest command;
  memset(&command, 0, sizeof command);
  // Kinds 7..16 become operations 1..10, for example 7 - 7 + 1 = 1 and 16 - 7 + 1 = 10. Kinds
  // 17..19 have done their work above and only ask for the status.
  command.op = request->kind > HOSTING_KIND_DETECT_ADDRESS ? HOSTING_OP_STATUS : request->kind - HOSTING_KIND_STATUS + 1;
  command.revision = request->revision;
  command.glue_flag = request->flag;
  copy_text(command.folder, request->folder);
  command.port = request->port;
  command.access = request->access;
  command.glue_values[0] = request->values[0];
  command.glue_values[1] = request->values[1];
  command.advertise = request->advertise;
  copy_text(command.public_ip_override, request->public_ip_override);
  copy_text(command.public_ip_alternate, request->public_ip_alternate);
  copy_text(command.glue_text, request->text);
  MailIdentity identity;
  memset(&identity, 0, sizeof identity);
  mail_identity_get_cached(&identity);
  // Without a valid cached identity `dn` and `sn` stay 0 from the memset.
  if (identity.valid && identity.serial_number != 0) {
    command.dn = identity.denomination;
    command.sn = identity.serial_number;
  }

  int result = 0;
  if (hosting_command_execute(&context, &command, answer) != 0) {
    copy_text(reply->message, answer->message[0] ? answer->message : HOSTING_BACKEND_NOT_SAVED);
    result = 1;
  } else {
    reply->hosting_present = 1;
    reply->header_a = 1;
    reply->header_b = 3;
    hosting_status_view_fill(answer, &reply->view);
    ComponentStatus status;
    if (hosting_backend_component_check(data_folder, &status) == 0) {
      reply->view.component = status;
    } else {
      // A failed check may have written part of the status, so all of it is discarded and only the
      // flag is set.
      memset(&reply->view.component, 0, sizeof reply->view.component);
      reply->view.component.check_failed = 1;
    }
    // The view is already filled at this point: a reply can carry a full status and still return 1
    // with the action's message.
    if (action_message[0]) {
      copy_text(reply->message, action_message);
      result = 1;
    }
  }
  hosting_context_clear(&context);
  free(answer);
  return result;
}
