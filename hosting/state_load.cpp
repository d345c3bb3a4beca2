/*
 * Builds the hosting state from the database row, the server configuration, the vault and the
 * status file the server writes. The row supplies defaults, a valid configuration overrides them,
 * and the merged result is written back before anything is derived from the vault or the running
 * process. Status is judged by matching the file's pid and start time with the recorded child, so
 * leftovers of another run are not taken for the current one. The migration gate has to run before
 * the load, which carries its message over and treats the configuration as invalid while one is
 * set. Marking an ended server is a separate step that rewrites the status file.
 */
#include "hosting/state_load.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "core/atomic_file.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/fs_durable.h"
#include "core/platform.h"
#include "core/sql.h"
#include "core/unique_fd.h"
#include "hosting/child_process.h"
#include "hosting/connectivity.h"
#include "hosting/daemon_migration.h"
#include "hosting/directory_debt.h"
#include "hosting/hosting_tick.h"
#include "hosting/server_config.h"
#include "hosting/uptime_history.h"
#include "hosting/vault.h"

namespace {

// Texts of the derived status (shown to the user).
const char* const MSG_EXITED_EARLY = "The server exited before publishing status. Check its configuration and vault.";
const char* const MSG_FOREIGN =
    "This folder has status from a server not launched by this desktop. It will not be stopped using that "
    "status-file PID.";
const char* const MSG_EARLIER_RUN =
    "Server startup failed: the process exited before writing a current status. The saved status belongs to an "
    "earlier run; no current error was recorded.";
// This text and the next are used as format strings; their one %s takes the state word from the
// status file.
const char* const MSG_NO_ERROR_ALIVE =
    "The server reported state '%s' without recording an error description. Turn the server off and on again to "
    "retry startup.";
const char* const MSG_NO_ERROR_GONE =
    "The server process is no longer running. Its last recorded state was '%s', but it did not record an error "
    "explaining the exit. Automatic recovery will retry while the server is enabled.";

// Zero means that the real clock is used; another value replaces it in hosting_now.
std::atomic<int64_t> g_fixed_now{0};

// Minimal setters of a message buffer.
void set_message(char* message, size_t size, const char* text) {
  if (message && size) snprintf(message, size, "%s", text);
}

}  // namespace

int64_t hosting_now() {
  int64_t fixed = g_fixed_now.load();
  return fixed ? fixed : (int64_t)time(nullptr);
}
#ifdef OMBRIX_FAILPOINTS
void hosting_test_set_now(int64_t now) { g_fixed_now.store(now); }
#endif

// ---------------------------------------------------------------------------
// Key-value text

int kv_text_get(const char* text, const char* key, char* out, size_t size) {
  // The first line with the key wins, even if its value does not fit: that returns 0 and later
  // duplicates are not tried. Out is written only on success, so callers can preset a default.
  if (!text || !key || !out || size == 0) return 0;
  size_t key_len = strlen(key);
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    size_t len = end ? (size_t)(end - line) : strlen(line);
    // The '=' must follow the key directly, so looking up "port" skips a line such as "port_x=1".
    // An empty value is still a match.
    if (len > key_len && strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
      const char* value = line + key_len + 1;
      size_t value_len = len - key_len - 1;
      // A carriage return is dropped only before a newline: "port=25\r\n" gives "25", while a last
      // line without a newline keeps its bytes as they are.
      if (end && value_len > 0 && value[value_len - 1] == '\r') value_len--;
      if (value_len >= size) return 0;
      memcpy(out, value, value_len);
      out[value_len] = '\0';
      return 1;
    }
    if (!end) break;
    line = end + 1;
  }
  return 0;
}

int kv_text_get_u64(const char* text, const char* key, uint64_t* out) {
  char value[HOSTING_KV_NUMBER_SIZE];
  // strtoull would accept leading blanks and signs, and would turn "-1" into the largest value, so
  // the first character must be a digit.
  if (!kv_text_get(text, key, value, sizeof value) || value[0] < '0' || value[0] > '9') return 0;
  char* end = nullptr;
  // strtoull reports overflow only through errno, which has to be cleared first. Trailing text is
  // refused too: "25x" stops at 'x' and returns 0.
  errno = 0;
  unsigned long long n = strtoull(value, &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  if (out) *out = (uint64_t)n;
  return 1;
}

// ---------------------------------------------------------------------------
// Configuration, vault, migration

void hosting_config_apply(HostingState* st) {
  // The fields that describe the file are reset first, so each early return below leaves
  // config_valid at 0. Settings such as port and folder are not reset and keep the row's values
  // when the file is absent or does not parse.
  st->config_digest[0] = '\0';
  st->config_exists = 0;
  st->config_valid = 0;
  st->config_message[0] = '\0';
  st->map_file_configured = 0;
  st->wallets_root_configured = 0;
  st->config_identity_set = 0;
  st->key_id = 1;
  if (!st->config_path[0] &&
      (server_config_locate(st->data_folder, st->folder, st->config_path, sizeof st->config_path) != 0 ||
       !st->config_path[0])) {
    st->config_path[0] = '\0';
    return;
  }
  std::unique_ptr<ConfigDocument> doc(static_cast<ConfigDocument*>(calloc(1, sizeof(ConfigDocument))));
  if (!doc) return;
  // The document comes from calloc, so it must end in free and not delete. The holder takes it
  // over at once and releases its contents before the block itself, on every return path.
  struct DocFree {
    ConfigDocument* d;
    ~DocFree() {
      config_doc_free(d);
      free(d);
    }
  } holder{doc.release()};
  ConfigDocument* d = holder.d;
  if (config_doc_read(st->config_path, d, st->config_message, sizeof st->config_message) != 0) return;
  // The digest is kept even when the file is absent or fails to parse, because hosting_config_edit
  // compares it with the file before changing anything.
  snprintf(st->config_digest, sizeof st->config_digest, "%s", d->hash);
  st->config_exists = d->existed;
  if (!d->existed) return;
  ServerConfig config;
  HostingSettings settings;
  if (server_config_parse_doc(d, &config, &settings, st->config_message, sizeof st->config_message) != 0) return;
  st->config_valid = 1;
  if (config.storage_dir[0]) str_copy_trunc(st->folder, config.storage_dir, sizeof st->folder);
  st->port = config.port;
  st->access = strcmp(config.bind_address, "127.0.0.1") == 0 ? 0 : 1;
  // A serial of 0 means the configuration names no coin; the identity from the row or the request
  // then stays.
  if (config.cs_serial != 0) {
    st->dn = config.cs_denomination;
    st->sn = config.cs_serial;
    st->config_identity_set = 1;
  }
  st->key_id = config.key_id;
  st->map_file_configured = config.kaldu_map_file[0] != '\0';
  st->wallets_root_configured = config.wallets_root[0] != '\0';
  str_copy_trunc(st->wallets_root, config.wallets_root[0] ? config.wallets_root : st->data_folder,
                 sizeof st->wallets_root);
  st->enabled = settings.hosting_enabled;
  st->autostart = settings.autostart;
  st->restart_crash = settings.restart_after_crash;
  st->advertise = settings.hyl_enabled;
  snprintf(st->public_ip_override, sizeof st->public_ip_override, "%s", settings.public_ip_override);
  snprintf(st->test_service, sizeof st->test_service, "%s", settings.connectivity_service);
  // A configured override wins over the detected address.
  snprintf(st->public_host, sizeof st->public_host, "%s",
           settings.public_ip_override[0] ? settings.public_ip_override : st->detected_public_host);
}

// Sets vault_ok only if the vault loads, holds at least one slot, belongs to this coin, contains
// the configured key id and has permissions that are not loose. Needs folder, dn, sn and key_id in
// their final form, so it runs after hosting_config_apply.
void hosting_vault_check(HostingState* st) {
  st->vault_ok = 0;
  char path[4300];
  if (!st->folder[0] || st->sn == 0 ||
      snprintf(path, sizeof path, "%s/%s", st->folder, HOSTING_VAULT_FILE) >= (int)sizeof path)
    return;
  VaultKeySet set;
  vault_init(&set);
  if (vault_load(&set, path) == 0 && set.slot_count > 0) {
    // The identity is the denomination, then the serial with its high byte first, then zeros. For
    // dn 3 and sn 0x00012345 the first five bytes are 03 00 01 23 45.
    uint8_t want[VAULT_IDENTITY_SIZE] = {};
    want[0] = (uint8_t)st->dn;
    want[1] = (uint8_t)(st->sn >> 24);
    want[2] = (uint8_t)(st->sn >> 16);
    want[3] = (uint8_t)(st->sn >> 8);
    want[4] = (uint8_t)st->sn;
    if (memcmp(set.identity, want, sizeof want) == 0 && vault_find_key(&set, (uint8_t)st->key_id) &&
        !vault_permissions_loose(path))
      st->vault_ok = 1;
  }
  vault_release(&set);
  if (!st->vault_ok) return;
  // The stored vote count is only raised here; a lower count from the folder does not reduce it.
  // The load resets it when the identity changes.
  int votes = vault_provisioned_votes(st->folder, st->dn, st->sn, (uint8_t)st->key_id);
  if (votes > st->provision_votes) st->provision_votes = votes;
}

// Does nothing when the old daemon configuration is absent. A negative migration result leaves a
// message in the state, and that message is what makes hosting_state_load refuse the
// configuration.
void hosting_migration_gate(HostingState* st) {
  st->migration_message[0] = '\0';
  char path[4200];
  if (snprintf(path, sizeof path, "%s/%s", st->data_folder, HOSTING_DAEMON_CONFIG_FILE) >= (int)sizeof path ||
      !file_io_exists(path))
    return;
  char message[HOSTING_LONG_MESSAGE_SIZE] = "";
  if (hosting_daemon_config_migrate(st->data_folder, message, sizeof message) >= 0) return;
  str_copy_trunc(st->migration_message, "Configuration migration has not completed: ", sizeof st->migration_message);
  str_append_trunc(st->migration_message, message[0] ? message : "see migration.txt", sizeof st->migration_message);
}

// ---------------------------------------------------------------------------
// Server status

namespace {

// A status file that is not this launch's: starting while the server lives,
// else `status` with `text`.
void starting_or(HostingState* st, bool alive, int32_t status, const char* text) {
  if (alive) {
    st->status = HOSTING_STATUS_STARTING;
    return;
  }
  st->status = status;
  snprintf(st->status_text, sizeof st->status_text, "%s", text);
}

// A valid status file turned into the state; false for the invalid-status rule.
bool status_from_text(HostingState* st, const char* text, bool alive) {
  // Returning false means the file is unusable and status_invalid decides instead. Ownership is
  // settled before the state word is read, so a file from another process cannot set this server's
  // status or counters.
  uint64_t version = 0, file_pid = 0;
  if (!kv_text_get_u64(text, "status_version", &version) || version != HOSTING_STATUS_VERSION ||
      !kv_text_get_u64(text, "pid", &file_pid))
    return false;
  if (st->child.pid == 0 || (uint64_t)st->child.pid != file_pid) {
    starting_or(st, alive, HOSTING_STATUS_FOREIGN, MSG_FOREIGN);
    return true;
  }
  uint64_t started = 0;
  // A matching pid is not enough, since the system reuses pids. With launched at 1000, a file
  // saying started_at_unix=990 is from an earlier run, and so is one without a readable start
  // time. The check is skipped when launched is 0.
  if (st->launched != 0 && (!kv_text_get_u64(text, "started_at_unix", &started) || (int64_t)started < st->launched)) {
    starting_or(st, alive, HOSTING_STATUS_FAILED, MSG_EARLIER_RUN);
    return true;
  }
  char state[32];
  if (!kv_text_get(text, "state", state, sizeof state)) return false;
  // The order matters: failed and stopped are accepted as final whether or not the process lives.
  // For a dead process any other word, even an unknown one, becomes failed; for a live one an
  // unknown word makes the file invalid.
  if (strcmp(state, "failed") == 0) st->status = HOSTING_STATUS_FAILED;
  else if (strcmp(state, "stopped") == 0) st->status = HOSTING_STATUS_STOPPED;
  else if (!alive) st->status = HOSTING_STATUS_FAILED;
  else if (strcmp(state, "running") == 0) st->status = HOSTING_STATUS_RUNNING;
  else if (strcmp(state, "starting") == 0) st->status = HOSTING_STATUS_STARTING;
  else if (strcmp(state, "stopping") == 0) st->status = HOSTING_STATUS_STOPPING;
  else return false;

  // An absent or overlong error leaves this empty, and a failed status then gets one of the two
  // fallback texts.
  char last_error[HOSTING_MESSAGE_SIZE] = "";
  kv_text_get(text, "last_error", last_error, sizeof last_error);
  snprintf(st->status_text, sizeof st->status_text, "%s", last_error);
  if (st->status == HOSTING_STATUS_FAILED && !last_error[0])
    snprintf(st->status_text, sizeof st->status_text, alive ? MSG_NO_ERROR_ALIVE : MSG_NO_ERROR_GONE, state);

  kv_text_get(text, "bind_address", st->bind_address, sizeof st->bind_address);
  // Each number is taken over only if it parses. A port above 65535, such as 70000, leaves
  // reported_port unchanged.
  uint64_t n = 0;
  if (kv_text_get_u64(text, "port", &n) && n <= 65535) st->reported_port = (int32_t)n;
  // The version is meaningful only for a running server, so it is cleared first and refilled only
  // in that state.
  st->software_version = 0;
  if (st->status == HOSTING_STATUS_RUNNING && kv_text_get_u64(text, "software_version", &n) && n <= 4294967295ULL)
    st->software_version = (uint32_t)n;
  if (kv_text_get_u64(text, "uptime_sec", &n)) st->uptime_sec = n;
  if (kv_text_get_u64(text, "active_sessions", &n)) st->active_sessions = (int32_t)n;
  char flag[8];
  // A missing flag, or a value too long for the buffer, counts as inactive.
  st->identity_active = kv_text_get(text, "identity_active", flag, sizeof flag) &&
                        (strcmp(flag, "true") == 0 || strcmp(flag, "1") == 0);
  st->payment_active = kv_text_get(text, "payment_active", flag, sizeof flag) &&
                       (strcmp(flag, "true") == 0 || strcmp(flag, "1") == 0);
  if (st->status == HOSTING_STATUS_RUNNING && !last_error[0] && (!st->identity_active || !st->payment_active))
    snprintf(st->status_text, sizeof st->status_text,
             "Server is running. Ticket redemption: %s; payment engine: %s.",
             st->identity_active ? "active" : "inactive", st->payment_active ? "active" : "inactive");
  return true;
}

// Reads the status file into the state; -1 for the invalid-status rule.
int status_derive(HostingState* st) {
  // Liveness is sampled once and passed on, so all decisions about one file agree even if the
  // process exits meanwhile.
  bool alive = process_alive(&st->child);
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", st->folder, HOSTING_STATUS_FILE) >= (int)sizeof path) return -1;
  // With hosting off and no live process the file is not read at all; the stopped status preset by
  // the load stands.
  if (!alive && !st->enabled) {
    st->status_text[0] = '\0';
    return 0;
  }
  // A server being launched is not yet its program, but it has not failed
  // either: a status read then (another process's, between the launcher's
  // commit and the exec) must not report it gone.
  if (!alive && st->launched != 0 && hosting_now() < st->launched + HOSTING_LAUNCH_GRACE_S &&
      process_launching(&st->child)) {
    st->status = HOSTING_STATUS_STARTING;
    return 0;
  }
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  // Without a file, a live child is still starting and a dead one exited too early. With no
  // recorded child the preset stopped status stays.
  if (!fd) {
    if (alive) {
      st->status = HOSTING_STATUS_STARTING;
    } else if (st->child.pid != 0) {
      st->status = HOSTING_STATUS_FAILED;
      snprintf(st->status_text, sizeof st->status_text, "%s", MSG_EXITED_EARLY);
    }
    return 0;
  }
  // Asking for one byte more than the limit is how an oversized file is told from one that just
  // fits; the second extra byte holds the terminator.
  std::unique_ptr<char[]> text(new char[HOSTING_STATUS_READ_MAX + 2]);
  ssize_t n = file_io_read_upto(fd.get(), text.get(), HOSTING_STATUS_READ_MAX + 1);
  fd.reset();
  if (n < 0 || (size_t)n > HOSTING_STATUS_READ_MAX) return -1;
  text[n] = '\0';
  return status_from_text(st, text.get(), alive) ? 0 : -1;
}

// The invalid-status rule. With hosting on the decision records that the
// status is unusable but keeps the load going (a bad file must not lock the
// user out of stop, status and restarts).
void status_invalid(HostingState* st) {
  // With hosting off no message is set, and a process that still lives is shown as stopping.
  bool alive = process_alive(&st->child);
  if (st->enabled) {
    st->status = alive ? HOSTING_STATUS_STARTING : HOSTING_STATUS_FAILED;
    snprintf(st->status_text, sizeof st->status_text, "%s", HOSTING_STATUS_INVALID_MESSAGE);
  } else {
    st->status = alive ? HOSTING_STATUS_STOPPING : HOSTING_STATUS_STOPPED;
  }
}

bool port_valid(int32_t port) { return port >= 1 && port <= 65535; }

// A port in 49152..65535 from the system's generator.
bool random_high_port(int32_t* out) {
  // Or-ing 0xC000 sets the top two bits and keeps the other fourteen. Bytes 0x12 0x34 give 0x1234,
  // then 0xD234, which is port 53812. Every port in the range is equally likely.
  uint8_t b[2];
  if (crypto_random_bytes(b, sizeof b) != RESULT_SUCCESS) return false;
  *out = (int32_t)(((uint32_t)b[0] << 8 | b[1]) | 0xC000);
  return true;
}

// A switch change schedules a withdrawal where one is owed; any
// settings change raises the revision.
void settings_changes(HostingState* st, const HostingState* read, int was_enabled, int was_advertise,
                      bool identity_changed) {
  // A switch change returns after one increment, so changing other settings in the same load does
  // not raise the revision twice.
  if (st->enabled != was_enabled || st->advertise != was_advertise) {
    bool hosting_went_off = was_enabled && !st->enabled;
    // A withdrawal is owed when advertising was on and either switch went off, or when advertising
    // was already off but hosting goes off while directory votes remain. Clearing the retry time
    // removes any wait left from an earlier attempt.
    if ((was_advertise && !st->advertise) || (was_advertise && hosting_went_off) ||
        (!was_advertise && hosting_went_off && st->directory_votes != 0)) {
      st->withdraw_pending = 1;
      st->directory_retry_at = 0;
    }
    st->revision++;
    return;
  }
  if (strcmp(st->folder, read->folder) != 0 || st->port != read->port || st->access != read->access ||
      st->autostart != read->autostart || st->restart_crash != read->restart_crash ||
      strcmp(st->public_ip_override, read->public_ip_override) != 0 ||
      strcmp(st->test_service, read->test_service) != 0 || identity_changed)
    st->revision++;
}

}  // namespace

// Returns 0 with the state filled, or -1 when the database or the port generator fails. A bad
// configuration, vault or status file does not fail the load; it shows up in the state's fields.
// The row is saved before status is derived, so a late failure can return -1 with the merged
// settings already written on this connection.
int hosting_state_load(HostingState* st, sqlite3* db, int32_t request_dn, uint32_t request_sn, char* message,
                       size_t size) {
  // Keep the caller's work fields that the load does not own.
  char data_folder[HOSTING_PATH_SIZE], migration[HOSTING_LONG_MESSAGE_SIZE];
  // The memset below wipes the whole state, so the two inputs set by the caller are copied out
  // first and put back after it.
  snprintf(data_folder, sizeof data_folder, "%s", st->data_folder);
  snprintf(migration, sizeof migration, "%s", st->migration_message);
  memset(st, 0, sizeof *st);
  snprintf(st->data_folder, sizeof st->data_folder, "%s", data_folder);
  snprintf(st->migration_message, sizeof st->migration_message, "%s", migration);
  if (!hosting_row_read(db, st)) {
    set_message(message, size, "Hosting settings could not be read.");
    return -1;
  }
  // A copy of the row as stored, before defaults and configuration change the state;
  // settings_changes compares against it.
  std::unique_ptr<HostingState> read(new HostingState(*st));
  // The row read hands out the built-in test address; a configured service
  // is compared with the one stored, or every load would count it as a
  // settings change and every command would be refused as stale.
  {
    SqlStmt s;
    if (sql_prepare_bound(db, &s, "SELECT test_service FROM hosting WHERE id=1") == SQLITE_OK &&
        sqlite3_step(s.stmt) == SQLITE_ROW)
      sql_column_text(s.stmt, 0, read->test_service, sizeof read->test_service);
  }

  // Port 0 or one out of range counts as unset. The generated port is saved with the row below, so
  // later loads reuse it unless the configuration sets another.
  if (!port_valid(st->port) && !random_high_port(&st->port)) {
    set_message(message, size, "A default listening port could not be generated.");
    return -1;
  }
  if (!port_valid(st->random_port)) st->random_port = st->port;
  // If either switch is stored as 0, both start as 1; a valid configuration then puts its own
  // values in place.
  if (!st->autostart || !st->restart_crash) st->autostart = st->restart_crash = 1;
  // The requested coin only fills an empty identity. A stored one is kept, and a serial in the
  // configuration overrides both.
  if (st->sn == 0 && request_sn != 0) {
    st->dn = request_dn;
    st->sn = request_sn;
  }
  st->ack = 1;
  // Taken after the defaults and before the configuration, so a difference later on comes from the
  // configuration file.
  int was_enabled = st->enabled, was_advertise = st->advertise;
  int32_t dn_before = st->dn;
  uint32_t sn_before = st->sn;
  hosting_config_apply(st);
  // Votes and the retry time belong to the previous coin, so a change of denomination or serial
  // starts them afresh.
  bool identity_changed = st->dn != dn_before || st->sn != sn_before;
  if (identity_changed) {
    st->directory_retry_at = 0;
    st->provision_votes = 0;
    st->directory_votes = 0;
  }
  // An unfinished migration overrules a configuration that parsed. It must come before
  // settings_changes, which would otherwise raise the revision or schedule a withdrawal from that
  // file.
  if (st->migration_message[0]) {
    st->config_valid = 0;
    snprintf(st->config_message, sizeof st->config_message, "%s", st->migration_message);
  }
  if (st->config_valid) settings_changes(st, read.get(), was_enabled, was_advertise, identity_changed);
  if (!st->wallets_root[0]) str_copy_trunc(st->wallets_root, st->data_folder, sizeof st->wallets_root);
  if (!hosting_debt_refresh(db, st)) return -1;
  if (!hosting_row_write(db, st)) {
    set_message(message, size, "Hosting settings could not be saved.");
    return -1;
  }

  // Copied after the configuration has had its say, so the launch identity matches the one just
  // saved.
  st->launch_dn = st->dn;
  st->launch_sn = st->sn;
  hosting_vault_check(st);
  // Denominations 3 to 5 with a nonzero serial are accepted for hosting.
  st->identity_ok = st->dn >= 3 && st->dn <= 5 && st->sn != 0;
  // The preset matters: status_derive leaves the status alone when hosting is off with no live
  // process, and when there is neither a file nor a child.
  st->status = HOSTING_STATUS_STOPPED;
  if (!st->folder[0]) {
    st->storage_ok = 0;
  } else {
    st->storage_ok = fs_free_space(st->folder, &st->storage_free_bytes) ? 1 : 0;
    if (status_derive(st) != 0) status_invalid(st);
  }
  hosting_lan_address_detect(st->lan_address, sizeof st->lan_address);

  int32_t percent = 0;
  // Uptime counts as running only while hosting is switched on, so a server that is still up after
  // the switch went off is not credited.
  int running = st->enabled == 1 && st->status == HOSTING_STATUS_RUNNING;
  if (!hosting_uptime_update(db, st->dn, st->sn, st->child.pid, st->child.start_time, running, hosting_now(),
                             &percent)) {
    set_message(message, size, "The server uptime history could not be updated.");
    return -1;
  }
  // The row was written before the percentage was known, so a changed value needs its own update;
  // an unchanged one costs no write.
  if (percent != st->uptime) {
    st->uptime = percent;
    SqlStmt s;
    if (sql_prepare_bound(db, &s, "UPDATE hosting SET uptime=? WHERE id=1", (int64_t)percent) != SQLITE_OK ||
        sqlite3_step(s.stmt) != SQLITE_DONE) {
      set_message(message, size, "The server uptime history could not be updated.");
      return -1;
    }
  }
  return 0;
}

// Returns 1 when the file was rewritten, 0 when there was nothing to do or the file could not be
// used, and -1 when the write failed. A child that still lives is left alone, since it may be
// writing the file itself.
int hosting_status_mark_ended(const HostingState* st) {
  if (!st || st->child.pid <= 0 || process_alive(&st->child)) return 0;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", st->folder, HOSTING_STATUS_FILE) >= (int)sizeof path) return 0;
  UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return 0;
  std::unique_ptr<char[]> text(new char[HOSTING_STATUS_READ_MAX + 2]);
  const ssize_t n = file_io_read_upto(fd.get(), text.get(), HOSTING_STATUS_READ_MAX + 1);
  fd.reset();
  if (n < 0 || (size_t)n > HOSTING_STATUS_READ_MAX) return 0;
  text[n] = '\0';
  uint64_t file_pid = 0;
  char state[32];
  // The file must name this child and still claim an active state. A recorded stop or failure
  // keeps its own explanation, and a second call finds "failed" and returns 0.
  if (!kv_text_get_u64(text.get(), "pid", &file_pid) || file_pid != (uint64_t)st->child.pid ||
      !kv_text_get(text.get(), "state", state, sizeof state) ||
      (strcmp(state, "starting") != 0 && strcmp(state, "running") != 0 && strcmp(state, "stopping") != 0))
    return 0;
  std::string out;
  for (const char* line = text.get(); *line;) {
    const char* end = strchr(line, '\n');
    const std::string one(line, end ? (size_t)(end - line) : strlen(line));
    // The other lines are kept in order. Old last_error lines are dropped because kv_text_get
    // takes the first match and would return the old text instead of the one appended at the end.
    if (one.rfind("state=", 0) == 0) out += "state=failed\n";
    else if (one.rfind("last_error=", 0) != 0) out += one + "\n";
    if (!end) break;
    line = end + 1;
  }
  out += "last_error=The server process ended without stopping (pid " + std::to_string(file_pid) + ").\n";
  // The file is replaced as a whole, so a concurrent reader does not see it half written; mode
  // 0600 limits it to its owner.
  return atomic_file_write(path, out.data(), out.size(), 0600, nullptr, 0) == RESULT_SUCCESS ? 1 : -1;
}
