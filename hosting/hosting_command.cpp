/*
 * Runs one hosting command from request to reply. hosting_command_run opens the database, loads
 * the state inside a transaction, refuses stale requests and hands over to run_op; the Tail that
 * comes back decides how the command ends: rollback, commit, or only the steps after a commit. One
 * Command record carries request, reply, state and database handle through all the helpers. A
 * launched server waits at its gate until common_tail has committed the row, so it cannot run
 * without a saved record of it. Network work happens between two transactions, and its results are
 * merged against a snapshot taken beforehand.
 */
#include "hosting/hosting_command.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/sql.h"
#include "hosting/child_process.h"
#include "hosting/connectivity.h"
#include "hosting/directory_debt.h"
#include "hosting/hosting_tick.h"
#include "hosting/identity_keys.h"
#include "hosting/server_launch.h"
#include "hosting/state_load.h"
#include "hosting/update_maintenance.h"

namespace {

// Texts of the commands (shown to the user).
const char* const MSG_OPEN = "Hosting settings could not be opened.";
const char* const MSG_SAVE = "Hosting settings could not be saved.";
const char* const MSG_STOP_FIRST = "Stop the server before changing its configuration.";
const char* const MSG_FOLDER_PORT = "Choose a storage folder and port 1-65535.";
const char* const MSG_CHANGED_PROVISION = "Hosting settings changed during provisioning. Refresh and try again.";

#ifdef OMBRIX_FAILPOINTS
// Null means no point ever fires; it is then as if the hook were not built in.
HostingCommandFailpoint g_failpoint = nullptr;
#endif
bool failpoint(const char* name) {
#ifdef OMBRIX_FAILPOINTS
  return g_failpoint && g_failpoint(name);
#else
  (void)name;
  return false;
#endif
}

// Where a command goes next.
enum Tail { TAIL_ERROR, TAIL_COMMON, TAIL_POST, TAIL_FAILED_AFTER_COMMIT };

struct Command {
  const HostingContext* context;
  const HostingRequest* request;
  HostingReply* reply;
  HostingState* st;
  sqlite3* db;
  // error_tail reads this to decide whether the configuration must be turned back off.
  bool enabled_written;  // hosting_enabled=true is in the configuration, its row not yet committed
};

// A later text replaces an earlier one, and a text longer than the reply's buffer is cut.
void say(Command* c, const char* text) { str_copy_trunc(c->reply->message, text, sizeof c->reply->message); }

// The failpoint is asked after the real write, so a simulated failure leaves a changed row that
// only the rollback removes. A save-and-start with proven keys comes through here three times: in
// save_settings, in start_server and in common_tail.
bool write_row(Command* c) { return hosting_row_write(c->db, c->st) && !failpoint("command.row_write"); }

// The configuration edits of a command; false with the reply message set.
bool edit(Command* c, const ConfigEdit* edits, size_t count) {
  char message[HOSTING_LONG_MESSAGE_SIZE] = "";
  if (hosting_config_edit(c->st, edits, count, message, sizeof message) == 0) return true;
  say(c, message);
  return false;
}

// The directory switch of a save and of command 9.
bool directory_switch(Command* c) {
  // Brings the configuration and the state to the wanted registration. The file is edited only on
  // a change, or when the stored value is neither 0 nor 1: a stored -1 with registration wanted
  // writes "true" again and ends as 1, while 1 with 1 wanted edits nothing.
  HostingState* st = c->st;
  int want = c->request->advertise != 0;
  bool ok = true;
  if (!st->advertise && want) {
    ConfigEdit e = {"hyl_enabled", "true"};
    ok = edit(c, &e, 1);
  } else if (st->advertise && !want) {
    // Switching off leaves a withdrawal owed, because the registration may still stand in the
    // directory; the retry time is cleared so that no earlier wait holds it back.
    st->withdraw_pending = 1;
    st->directory_retry_at = 0;
    ConfigEdit e = {"hyl_enabled", "false"};
    ok = edit(c, &e, 1);
  } else if (st->advertise && want && st->advertise != 1) {
    ConfigEdit e = {"hyl_enabled", "true"};
    ok = edit(c, &e, 1);
  }
  // Taken over only after the edit succeeded, so the state does not claim a switch the file lacks.
  if (ok) st->advertise = want;
  return ok;
}

// A status query also settles the automatic connectivity test that start_server asked for: once
// hosting is off or has failed there is no server to test, so the test is called off with a result
// saying why. While the server is still starting the flag stays set.
Tail op_status(Command* c) {
  HostingState* st = c->st;
  if (st->connectivity_on_start && (!st->enabled || st->status == HOSTING_STATUS_FAILED)) {
    snprintf(st->connectivity_result, sizeof st->connectivity_result, "%s",
             "Automatic test did not run because hosting stopped or failed to start.");
    st->connectivity_on_start = 0;
    st->connectivity_tested_at = hosting_now();
    if (!write_row(c)) return TAIL_ERROR;
  }
  return TAIL_COMMON;
}

// Save, and the save of save-and-start (HOSTING_OP_SAVE, HOSTING_OP_SAVE_START):
// checks the request and, for a start, the components, identity and Mail wallet;
// then writes the configuration and the hosting row, stopped.
Tail save_settings(Command* c, bool start) {
  HostingState* st = c->st;
  const HostingRequest* rq = c->request;
  // The settings may change only with no server running; the child record is wiped further down on
  // the strength of this check.
  if (process_alive(&st->child)) {
    say(c, MSG_STOP_FIRST);
    return TAIL_ERROR;
  }
  // Ports 0 and 65536 are both refused. The folder becomes a value in a line-based "key = value"
  // file with # comments, so a line break, # or = in it could be read as something other than part
  // of the path.
  if (rq->port < 1 || rq->port > 65535 || (rq->access != 0 && rq->access != 1) || !rq->folder[0] ||
      strpbrk(rq->folder, "\r\n#=")) {
    say(c, MSG_FOLDER_PORT);
    return TAIL_ERROR;
  }
  if (start) {
    char message[HOSTING_LONG_MESSAGE_SIZE] = "";
    // The second check runs only when the first passes, so the message belongs to the check that
    // failed.
    if (hosting_components_verified(st, message, sizeof message) != 0 ||
        server_components_check(message, sizeof message) != 0) {
      say(c, message);
      return TAIL_ERROR;
    }
    if (!st->identity_ok) {
      say(c, HOSTING_MEGA_MESSAGE);
      return TAIL_ERROR;
    }
    // Refused before anything is saved; provisioning and the launch check again.
    if (hosting_mail_wallet_check(st->wallets_root[0] ? st->wallets_root : st->data_folder, message,
                                  sizeof message) != 0) {
      say(c, message);
      return TAIL_ERROR;
    }
    // A request with sn 0 names no identity and skips this. Otherwise both numbers must match the
    // loaded state: a request for dn 3, sn 7 is refused when the state holds dn 3, sn 8.
    if (rq->sn != 0 && (rq->dn != st->dn || rq->sn != st->sn)) {
      say(c, "The mailbox identity changed. Restore the server's mailbox coin before starting it.");
      return TAIL_ERROR;
    }
  }
  char folder[HOSTING_FOLDER_SIZE];
  // The folder is created first because only an existing path can be resolved; mode 0700 keeps new
  // folders to the owner. The resolved path is what gets compared and saved, so two spellings of
  // one folder count as the same.
  if (fs_mkdir_p(rq->folder, 0700) != RESULT_SUCCESS || !fs_realpath_bounded(rq->folder, folder, sizeof folder)) {
    say(c, "The storage folder could not be created or resolved.");
    return TAIL_ERROR;
  }
  const char* address = rq->public_ip_override[0] ? rq->public_ip_override : rq->public_ip_alternate;
  char public_text[HOSTING_HOST_SIZE];
  snprintf(public_text, sizeof public_text, "%s", address);
  if (public_text[0] && !hosting_public_ipv4_valid(public_text)) {
    say(c, "The public IPv4 override must be a public IPv4 address, or blank for automatic detection.");
    return TAIL_ERROR;
  }
  if (strcmp(folder, st->folder) != 0) {
    // Votes gathered for the old folder do not count for the new one, so the next start provisions
    // again.
    st->provision_votes = 0;
    snprintf(st->folder, sizeof st->folder, "%s", folder);
    st->config_path[0] = '\0';
    if (server_config_locate(st->data_folder, st->folder, st->config_path, sizeof st->config_path) == 0) {
      hosting_config_apply(st);
      // Applying the configuration found for the new folder may bring in the folder named in that
      // file; the one just requested has to win.
      snprintf(st->folder, sizeof st->folder, "%s", folder);
    }
  }
  // These buffers must live until edit() returns, since the edits hold pointers to them. Sixteen
  // bytes are enough for any 32-bit number with its sign and terminator.
  char port[16], dn[16], sn[16];
  snprintf(port, sizeof port, "%d", rq->port);
  snprintf(dn, sizeof dn, "%d", st->dn);
  snprintf(sn, sizeof sn, "%u", st->sn);
  // At most seven entries are used: four fixed ones, two for the identity and one for the wallets
  // root. Raise the size when adding edits beyond the eighth.
  ConfigEdit edits[8];
  size_t n = 0;
  edits[n++] = {"storage_dir", folder};
  edits[n++] = {"port", port};
  edits[n++] = {"bind_address", rq->access == 1 ? "0.0.0.0" : "127.0.0.1"};
  edits[n++] = {"public_ip_override", public_text[0] ? public_text : nullptr};
  // The identity is written only when the configuration has none set yet; one already there is
  // left alone.
  if (st->sn != 0 && !st->config_identity_set) {
    edits[n++] = {"cs_denomination", dn};
    edits[n++] = {"cs_serial", sn};
  }
  if (!st->wallets_root_configured) edits[n++] = {"wallets_root", st->data_folder};
  if (!edit(c, edits, n)) return TAIL_ERROR;
  hosting_config_apply(st);
  st->restart_crash = 1;
  // Hosting stays off through the save, even in a save-and-start; start_server turns it on after
  // the launch has succeeded.
  st->enabled = 0;
  st->autostart = 1;
  if (!directory_switch(c)) return TAIL_ERROR;
  snprintf(st->public_host, sizeof st->public_host, "%s", public_text[0] ? public_text : st->detected_public_host);
  // Makes every screen still showing the old number stale. With proven keys, a save-and-start from
  // revision 7 saves as 8 and launches as 9, and another request carrying 7 is then refused.
  st->revision++;
  // Reachability and bandwidth were measured under the old settings, so they are forgotten, along
  // with any waits left from earlier attempts.
  st->external_reachable = -1;
  st->bandwidth_known = 0;
  st->ip_retry_at = 0;
  st->directory_retry_at = 0;
  st->status = HOSTING_STATUS_STOPPED;
  // No living process belongs to this record, as checked at the top; clearing it keeps an old pid
  // from being taken for the server.
  memset(&st->child, 0, sizeof st->child);
  st->launch_dn = st->dn;
  st->launch_sn = st->sn;
  // Holds only for dn 3 to 5 with a nonzero sn: 3 with 7 passes, 2 with 7 or 3 with 0 does not.
  st->identity_ok = st->dn >= 3 && st->dn <= 5 && st->sn != 0;
  st->storage_ok = fs_free_space(st->folder, &st->storage_free_bytes) ? 1 : 0;
  hosting_vault_check(st);
  if (!write_row(c)) return TAIL_ERROR;
  return TAIL_COMMON;
}

// The start of HOSTING_OP_SAVE_START after its save: provisions the server's
// keys on the nodes when they are not yet proven, then launches the server.
Tail start_server(Command* c) {
  // Entered with the transaction of save_settings still open. Keys already proven lead straight to
  // the launch in that same transaction; otherwise the save is committed first and the launch gets
  // a transaction of its own.
  HostingState* st = c->st;
  hosting_vault_check(st);
  if (st->vault_ok == 0 || st->provision_votes < COIN_NODE_QUORUM) {
    // Ends the transaction before the nodes are contacted. From here on the saved settings stand,
    // whatever provisioning brings.
    if (sql_exec(c->db, "COMMIT") != SQLITE_OK) return TAIL_ERROR;
    // The state as committed, against which the merge can tell whether someone else changed the
    // row during the network work.
    std::unique_ptr<HostingState> snapshot(new HostingState(*st));
    hosting_provision_step(st);
    hosting_vault_check(st);
    if (hosting_result_merge(st, c->db, snapshot.get(), hosting_result_copy_provision) != 0) {
      say(c, MSG_CHANGED_PROVISION);
      return TAIL_FAILED_AFTER_COMMIT;
    }
    // Too few votes is not an error: the command succeeds with the settings saved and the votes in
    // the reply, but nothing is launched. In the tests, 12 votes end here.
    if (st->provision_votes < COIN_NODE_QUORUM) return TAIL_POST;
    // The earlier transaction is gone, so the launch needs a new one; when it cannot begin there
    // is nothing to roll back.
    if (hosting_db_begin(c->db) != SQLITE_OK) {
      say(c, MSG_SAVE);
      return TAIL_FAILED_AFTER_COMMIT;
    }
  }
  char message[HOSTING_LONG_MESSAGE_SIZE] = "";
  // The launch comes before the configuration edit, so a failed launch never leaves
  // hosting_enabled turned on. The child is held at its gate until common_tail releases it.
  if (hosting_server_launch(st, message, sizeof message) != 0) {
    say(c, message[0] ? message : "The server could not be launched.");
    return TAIL_ERROR;
  }
  ConfigEdit e = {"hosting_enabled", "true"};
  if (!edit(c, &e, 1)) {
    process_spawn_abort(&st->child);
    return TAIL_ERROR;
  }
  // Set only after the edit succeeded; from now until the commit, any failure must also undo the
  // file.
  c->enabled_written = true;
  st->revision++;
  st->launched = hosting_now();
  st->status = HOSTING_STATUS_STARTING;
  st->enabled = 1;
  st->retry_at = 0;
  st->restarts = 0;
  // Asks for an automatic connectivity test of this launch; op_status calls it off if the server
  // fails.
  st->connectivity_on_start = 1;
  st->directory_retry_at = 0;
  if (!write_row(c)) return TAIL_ERROR;
  return TAIL_COMMON;
}

Tail op_stop(Command* c) {
  HostingState* st = c->st;
  // Records hosting as off first and signals the process last, so a failed edit or row write
  // leaves the server running undisturbed.
  st->connectivity_on_start = 0;
  st->status_text[0] = '\0';
  st->retry_at = 0;
  // Hosting off ends an automatic recovery under way.
  if (strcmp(st->service_message, HOSTING_MSG_RESTARTING) == 0) st->service_message[0] = '\0';
  if (st->enabled == 1) {
    ConfigEdit e = {"hosting_enabled", "false"};
    if (!edit(c, &e, 1)) return TAIL_ERROR;
  }
  st->enabled = 0;
  st->revision++;
  // Directory votes count as well as the switch: a server that some directory nodes accepted must
  // be withdrawn even if registration is no longer wanted.
  if (st->advertise == 1 || st->directory_votes != 0) {
    st->withdraw_pending = 1;
    st->directory_retry_at = 0;
  }
  if (!write_row(c)) return TAIL_ERROR;
  if (process_alive(&st->child)) {
    if (process_terminate(&st->child) != 0) {
      say(c, "The verified server could not be signalled to stop.");
      return TAIL_ERROR;
    }
    // Set after the row write above; it reaches the database through the second write in
    // common_tail.
    st->status = HOSTING_STATUS_STOPPING;
  } else {
    st->status = HOSTING_STATUS_STOPPED;
  }
  return TAIL_COMMON;
}

Tail op_directory_switch(Command* c) {
  if (!directory_switch(c)) return TAIL_ERROR;
  c->st->revision++;
  return write_row(c) ? TAIL_COMMON : TAIL_ERROR;
}

// Commands 5, 6, 7, 8 and 10: a first commit, the slow work, a merge.
Tail op_slow(Command* c, int32_t op) {
  // Whatever must survive is committed before the slow step. The step then works on the state in
  // memory with no transaction held from here, and the merge stores its results only if the
  // settings are unchanged.
  HostingState* st = c->st;
  if (op == HOSTING_OP_PROVISION && process_alive(&st->child)) {
    say(c, "Stop hosting before provisioning keys.");
    return TAIL_ERROR;
  }
  if (op == HOSTING_OP_WITHDRAW) {
    // The owed withdrawal is committed before the directory is contacted, so it is still on record
    // if the request fails or the program ends.
    st->withdraw_pending = 1;
    if (st->advertise == 1) {
      ConfigEdit e = {"hyl_enabled", "false"};
      if (!edit(c, &e, 1)) return TAIL_ERROR;
      st->revision++;
    }
    st->advertise = 0;
    if (!hosting_debt_refresh(c->db, st) || !write_row(c)) return TAIL_ERROR;
  }
  // An explicit request to publish does not sit out the wait left by an earlier attempt.
  if (op == HOSTING_OP_PUBLISH) st->directory_retry_at = 0;
  if (sql_exec(c->db, "COMMIT") != SQLITE_OK) return TAIL_ERROR;
  // Taken after the commit and before the step, so any difference the merge finds in the row came
  // from someone else.
  std::unique_ptr<HostingState> snapshot(new HostingState(*st));
  int merged = 0;
  const char* changed = nullptr;
  switch (op) {
    case HOSTING_OP_DETECT_ADDRESS:
      hosting_address_step(st, st->public_ip_result, sizeof st->public_ip_result);
      merged = hosting_result_merge(st, c->db, snapshot.get(), hosting_result_copy_network);
      changed = "Hosting settings changed while the address was being detected. Refresh and try again.";
      break;
    case HOSTING_OP_CONNECTIVITY:
      hosting_connectivity_step(st);
      merged = hosting_result_merge(st, c->db, snapshot.get(), hosting_result_copy_network);
      changed = "Hosting settings changed during the connectivity test. Refresh and try again.";
      break;
    case HOSTING_OP_PROVISION:
      hosting_provision_step(st);
      hosting_vault_check(st);
      merged = hosting_result_merge(st, c->db, snapshot.get(), hosting_result_copy_provision);
      changed = MSG_CHANGED_PROVISION;
      break;
    // Publish and withdraw share this step; withdraw_pending and advertise, set above, tell them
    // apart.
    default:
      hosting_directory_step(st, c->db);
      merged = hosting_result_merge(st, c->db, snapshot.get(), hosting_result_copy_directory);
      changed = "Hosting settings changed during the directory request. Refresh and try again.";
      break;
  }
  // Only the slow result is lost here; the first commit stands, so a withdrawal remains owed.
  if (merged != 0) {
    say(c, changed);
    return TAIL_FAILED_AFTER_COMMIT;
  }
  return TAIL_POST;
}

Tail run_op(Command* c) {
  int32_t op = c->request->op;
  switch (op) {
    case HOSTING_OP_STATUS:
      return op_status(c);
    case HOSTING_OP_SAVE:
      return save_settings(c, false);
    case HOSTING_OP_SAVE_START: {
      Tail t = save_settings(c, true);
      // The start follows only a save that went through; any other outcome is passed on unchanged.
      return t == TAIL_COMMON ? start_server(c) : t;
    }
    case HOSTING_OP_STOP:
      return op_stop(c);
    case HOSTING_OP_DIRECTORY_SWITCH:
      return op_directory_switch(c);
    case HOSTING_OP_PROVISION:
    case HOSTING_OP_PUBLISH:
    case HOSTING_OP_WITHDRAW:
    case HOSTING_OP_CONNECTIVITY:
    case HOSTING_OP_DETECT_ADDRESS:
      return op_slow(c, op);
    default:
      say(c, "Unsupported hosting operation.");
      return TAIL_ERROR;
  }
}

// Undoes what a failed command began: the row through the rollback, a child still at its gate
// through the abort, and hosting_enabled through an edit of its own, since a rollback does not
// reach the file. Returns -1 in every case.
int error_tail(Command* c) {
  sql_exec(c->db, "ROLLBACK");
  process_spawn_abort(&c->st->child);
  if (c->enabled_written) {
    // The row was not saved: the configuration must not turn hosting on at the next load either.
    ConfigEdit e = {"hosting_enabled", "false"};
    char message[HOSTING_LONG_MESSAGE_SIZE] = "";
    if (hosting_config_edit(c->st, &e, 1, message, sizeof message) != 0) {
      // Replaces whatever message was set before, because the user now has to act on this one.
      say(c, "Hosting settings could not be saved, and hosting_enabled could not be turned back off in "
             "ombrix-server.conf; turn hosting off before restarting Ombrix.");
    }
    c->enabled_written = false;
  }
  // Many failing steps return without a text; this general one covers them.
  if (!c->reply->message[0]) say(c, MSG_SAVE);
  return -1;
}

int post_commit_tail(Command* c) {
  HostingState* st = c->st;
  // Automatic start is wanted while hosting is on, or while a withdrawal is owed even with hosting
  // off. Enabled 0 with a pending withdrawal gives 1; with neither, 0.
  int flag = (st->autostart == 1 && st->enabled == 1) || st->withdraw_pending ? 1 : 0;
  // The command is already committed, so trouble from here on becomes a note in the reply, not a
  // failure. A note already present is kept, which also means the first of two problems is the one
  // shown.
  if (hosting_autostart_update(st->data_folder, flag) != 0 && !st->service_message[0])
    snprintf(st->service_message, sizeof st->service_message, "%s",
             "Automatic start at sign-in could not be configured; directory withdrawal may require reopening Ombrix.");
  if (c->request->op != HOSTING_OP_STATUS && (st->enabled || st->withdraw_pending) &&
      hosting_supervisor_start(st->data_folder) != 0 && !st->service_message[0])
    snprintf(st->service_message, sizeof st->service_message, "%s",
             "The hosting supervisor could not start; directory withdrawal and automatic recovery need Ombrix to be "
             "reopened.");
  // Up to launch_sn: the shown fields (first, as the base) and the rest the reply copies.
  const size_t copied = reinterpret_cast<const char*>(&st->launch_sn + 1) - reinterpret_cast<const char*>(st);
  memcpy(static_cast<void*>(&c->reply->state), st, copied);
  return 0;
}

int common_tail(Command* c) {
  // The debt is refreshed before the row is written, so that the row carries its outcome. This
  // write also saves what a command changed after its own write.
  if (!hosting_debt_refresh(c->db, c->st) || !write_row(c) || sql_exec(c->db, "COMMIT") != SQLITE_OK)
    return error_tail(c);
  // Released only after the commit: a server that runs has its pid on record. A failure at this
  // point can no longer be rolled back, so it returns directly instead of going through
  // error_tail.
  if (c->st->child.gate_fd > 0 && process_spawn_release(&c->st->child) != 0) {
    say(c, "The server was created but could not be activated.");
    return -1;
  }
  return post_commit_tail(c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

int hosting_context_init(HostingContext* context, const char* data_folder) {
  if (!context || !data_folder || !data_folder[0]) return -1;
  // Clears the lock callback too, so a caller that needs one sets it after this call.
  memset(context, 0, sizeof *context);
  if (!fs_realpath_bounded(data_folder, context->folder, sizeof context->folder)) {
    // Text too long for the buffer is refused rather than cut, as a shortened path would name
    // another folder; the context then stays invalid.
    if (strlen(data_folder) >= sizeof context->folder) return -1;
    snprintf(context->folder, sizeof context->folder, "%s", data_folder);
  }
  context->valid = 1;
  return 0;
}

void hosting_context_clear(HostingContext* context) {
  if (context) memset(context, 0, sizeof *context);
}

// ---------------------------------------------------------------------------
// Commands

int hosting_command_execute(const HostingContext* context, const HostingRequest* request, HostingReply* reply) {
  if (!context || !context->valid || !reply) return -1;
  memset(reply, 0, sizeof *reply);
  return hosting_command_run(context, request, reply);
}

// Expects a cleared reply, as hosting_command_execute provides: error_tail adds its general text
// only to an empty message, and a successful command copies just the first part of the state.
int hosting_command_run(const HostingContext* context, const HostingRequest* request, HostingReply* reply) {
  if (!request || !reply || !context) return -1;
  Command c = {context, request, reply, nullptr, nullptr, false};
  // Asked before the database is opened, and only for a start; the other commands go on during
  // maintenance.
  if (request->op == HOSTING_OP_SAVE_START && hosting_update_maintenance_active()) {
    say(&c, "Ombrix update maintenance is in progress. Finish recovery before starting the server.");
    return -1;
  }
  HostingStatePtr st = hosting_state_new();
  if (!st) {
    say(&c, MSG_OPEN);
    return -1;
  }
  c.st = st.get();
  if (!fs_realpath_bounded(context->folder, st->data_folder, sizeof st->data_folder)) {
    say(&c, "The profile folder could not be resolved.");
    return -1;
  }
  if (hosting_db_open(st->data_folder, 1, &c.db) != 0) {
    say(&c, MSG_OPEN);
    return -1;
  }
  struct Close {
    sqlite3* db;
    // Runs on every return below, before the state is released, because the closer is declared
    // after it.
    ~Close() { sqlite3_close(db); }
  } closer{c.db};
  if (!hosting_db_bootstrap(c.db) || !hosting_schema_migrate(c.db)) return error_tail(&c);
  hosting_migration_gate(st.get());
  if (hosting_db_begin(c.db) != SQLITE_OK) return error_tail(&c);
  char message[HOSTING_LONG_MESSAGE_SIZE] = "";
  // Loaded inside the transaction, so the revision compared below and the row rewritten later
  // belong to the same one.
  if (hosting_state_load(st.get(), c.db, request->dn, request->sn, message, sizeof message) != 0) {
    say(&c, message);
    return error_tail(&c);
  }
  int32_t op = request->op;
  // An unresolved migration blocks whatever would change or start hosting, but the user can still
  // look, stop and withdraw.
  if (st->migration_message[0] && op != HOSTING_OP_STATUS && op != HOSTING_OP_STOP && op != HOSTING_OP_WITHDRAW) {
    say(&c, st->migration_message);
    return error_tail(&c);
  }
  if (op != HOSTING_OP_STATUS && request->revision != st->revision) {
    say(&c, HOSTING_MSG_STALE);
    return error_tail(&c);
  }
  // The answer is ignored; tests use this point to change things between load and save.
  failpoint("command.loaded");
  switch (run_op(&c)) {
    case TAIL_ERROR:
      return error_tail(&c);
    case TAIL_COMMON:
      return common_tail(&c);
    case TAIL_POST:
      return post_commit_tail(&c);
    // The message is already set and no transaction is open, so neither a rollback nor the
    // follow-up steps apply.
    case TAIL_FAILED_AFTER_COMMIT:
      return -1;
  }
  return -1;
}

int hosting_status_query(const HostingContext* context, HostingState* state_out, char* message, size_t size) {
  // Starts out zeroed, so even an invalid context, for which the command never touches the reply,
  // gives the caller an empty state and message. Without memory, state_out is left as it was.
  std::unique_ptr<HostingReply> reply(new (std::nothrow) HostingReply());
  if (!reply) {
    if (message && size) snprintf(message, size, "Out of memory.");
    return -1;
  }
  HostingRequest request;
  memset(&request, 0, sizeof request);
  request.op = HOSTING_OP_STATUS;
  int rc = hosting_command_execute(context, &request, reply.get());
  if (state_out) *state_out = reply->state;
  if (message && size) snprintf(message, size, "%s", reply->message);
  return rc;
}

int hosting_tick_run(const HostingContext* context, int first_run) {
  if (!context || !context->valid) return 0;
  return hosting_tick(context->folder, first_run, context->lock, context->lock_argument);
}

// ---------------------------------------------------------------------------
// Programs

int hosting_supervisor_start(const char* data_folder) {
  char program[HOSTING_PATH_SIZE];
  ChildProcess child;
  memset(&child, 0, sizeof child);
  // The supervisor gets the data folder as its argument. No record has to be saved before it runs,
  // so its gate opens right after the spawn.
  if (server_components_path(HOSTING_SUPERVISOR_PROGRAM, program, sizeof program) != 0 ||
      process_spawn_gated(program, data_folder, &child) != 0)
    return -1;
  if (process_spawn_release(&child) != 0) {
    process_spawn_abort(&child);
    return -1;
  }
  return 0;
}

#ifdef OMBRIX_FAILPOINTS
void hosting_command_test_set_failpoint(HostingCommandFailpoint hook) { g_failpoint = hook; }
#endif
