/*
 * Runs one periodic step of hosting for a data folder. Under BEGIN IMMEDIATE a tick loads the row,
 * takes the running, restart or stop branch, and commits; only then does it let a newly launched
 * server pass its gate. Slow work is left to at most one follow-up per tick, which runs after the
 * commit so that the write lock is not held meanwhile. Its results are merged back only if the row
 * and the configuration are still those it started from. The database handle is cached for the
 * process, and its mutex is held from the lookup to the end of the tick, so ticks in one process
 * run one after another.
 */
#include "hosting/hosting_tick.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "core/platform.h"
#include "core/sql.h"
#include "hosting/child_process.h"
#include "hosting/connectivity.h"
#include "hosting/directory_debt.h"
#include "hosting/directory_publish.h"
#include "hosting/identity_keys.h"
#include "hosting/server_config.h"
#include "hosting/server_launch.h"
#include "hosting/state_load.h"
#include "hosting/update_maintenance.h"

namespace {

void text_copy(char* to, size_t size, const char* from) { str_copy_trunc(to, from, size); }

// hosting.sqlite stays open across ticks: opening it and checking its schema
// cost many times an idle tick's transaction. It is opened again when the
// folder changes or the file is no longer the one opened (removed or
// replaced). The lock is held through a whole tick.
struct TickDb {
  std::mutex lock;
  std::string folder;
  sqlite3* db = nullptr;
  // Device and inode identify the file that was opened; the path alone would not reveal a
  // replacement.
  dev_t device = 0;
  ino_t inode = 0;
  // Counts successful opens, not ticks, so a test can see whether the handle was reused.
  uint64_t opens = 0;
};

// Never destroyed: a tick may still run while the process exits.
TickDb& tick_db() {
  static TickDb* cache = new TickDb();
  return *cache;
}

// The caller holds `t.lock`. Also fine with nothing open, since sqlite3_close accepts null.
void tick_db_drop(TickDb& t) {
  sqlite3_close(t.db);
  t.db = nullptr;
  t.folder.clear();
}

// The open, checked database of `folder`; null when it could not be opened.
sqlite3* tick_db_get(TickDb& t, const char* folder) {
  const std::string path = std::string(folder) + "/" HOSTING_DB_FILE_NAME;
  struct stat s;
  const bool present = stat(path.c_str(), &s) == 0;
  // A removed file fails `present` and a replaced one has another inode. Without these checks the
  // tick would go on writing to a file that no longer has that name.
  if (t.db && t.folder == folder && present && s.st_dev == t.device && s.st_ino == t.inode) return t.db;
  tick_db_drop(t);
  sqlite3* db = nullptr;
  if (hosting_db_open(folder, 1, &db) != 0) return nullptr;
  // The stat is repeated because the open may just have created the file, in which case the first
  // call filled in nothing usable.
  if (!hosting_db_bootstrap(db) || stat(path.c_str(), &s) != 0) {
    sqlite3_close(db);
    return nullptr;
  }
  hosting_schema_migrate(db);
  t.db = db;
  t.folder = folder;
  t.device = s.st_dev;
  t.inode = s.st_ino;
  t.opens++;
  return db;
}

// The configuration still has the digest the state read.
bool config_unchanged(const HostingState* st) {
  // With no configuration file there is no digest to compare, so nothing can have changed.
  if (!st->config_path[0]) return true;
  ConfigDocument* doc = static_cast<ConfigDocument*>(calloc(1, sizeof(ConfigDocument)));
  // Running out of memory counts as changed: the caller then drops its result instead of storing
  // it unchecked.
  if (!doc) return false;
  char err[SERVER_CONFIG_ERROR_SIZE];
  bool same = config_doc_read(st->config_path, doc, err, sizeof err) == 0 && strcmp(doc->hash, st->config_digest) == 0;
  config_doc_free(doc);
  free(doc);
  return same;
}

// Row 1 re-read under the caller's BEGIN IMMEDIATE still has the work
// state's revision (and, with `snapshot`, its identity).
bool row_unchanged(sqlite3* db, const HostingState* st, const HostingState* snapshot) {
  // A failed allocation or read gives the same answer as a changed row, so callers go on only
  // after a positive match.
  HostingStatePtr now = hosting_state_new();
  if (!now || !hosting_row_read(db, now.get()) || now->revision != st->revision) return false;
  if (snapshot && (now->dn != snapshot->dn || now->sn != snapshot->sn)) return false;
  return config_unchanged(st);
}

// Running branch: the server runs; picks the follow-up.
int32_t running_branch(HostingState* st, sqlite3* db, int64_t now, int32_t follow) {
  // A server that has stayed up long enough clears its restart count, so a later crash starts
  // again from the shortest back-off.
  if (st->launched + HOSTING_UPTIME_RESET_S < now && st->restarts != 0) {
    st->restarts = 0;
    st->retry_at = 0;
    hosting_row_write(db, st);
  }
  if (st->status == HOSTING_STATUS_RUNNING && strcmp(st->service_message, HOSTING_MSG_RESTARTING) == 0) {
    // The recovery is over once the server says it runs.
    st->service_message[0] = '\0';
    hosting_row_write(db, st);
  }
  // A directory debt that was due at the start of the tick goes before the other follow-ups.
  // Below, the first match wins, and what is passed over keeps its retry time for a later tick.
  if (follow == HOSTING_FOLLOW_DIRECTORY) return follow;
  if (st->status == HOSTING_STATUS_RUNNING) {
    // Set by restart_attempt and cleared by the connectivity step, so a launch by this code leads
    // to one automatic test.
    if (st->connectivity_on_start) return HOSTING_FOLLOW_CONNECTIVITY;
    if (st->access != 0 && now >= st->ip_retry_at) return HOSTING_FOLLOW_ADDRESS;
  }
  // A `provision_retry_at` of 0 means that no attempt has been scheduled, which is why it is not
  // treated as long overdue.
  if (st->provision_votes < HOSTING_ALL_NODES && st->vault_ok == 1 && st->provision_retry_at != 0 &&
      now >= st->provision_retry_at)
    return HOSTING_FOLLOW_PROVISION;
  if (hosting_debt_due(db) ||
      (st->advertise == 1 && st->status == HOSTING_STATUS_RUNNING && st->identity_active == 1 &&
       now >= st->directory_retry_at))
    return HOSTING_FOLLOW_DIRECTORY;
  return HOSTING_FOLLOW_NONE;
}

// The restart attempt of the restart branch.
int32_t restart_attempt(HostingState* st, int64_t now, int32_t follow) {
  // 0 means that no retry is scheduled. If the server is still not running after this attempt,
  // restart_branch computes a new wait.
  st->retry_at = 0;
  // Without the vault or a quorum of provisioning votes nothing is launched; the attempt turns
  // into a provisioning follow-up instead.
  if (st->vault_ok == 0 || st->provision_votes < COIN_NODE_QUORUM) {
    text_copy(st->service_message, sizeof st->service_message, HOSTING_MSG_DEFERRED);
    // Nothing was scheduled yet, so provisioning becomes due now. Otherwise the time already set
    // is respected, and until then the earlier choice of follow-up stands.
    if (st->provision_retry_at == 0) {
      st->provision_retry_at = now;
      return HOSTING_FOLLOW_PROVISION;
    }
    return now >= st->provision_retry_at ? HOSTING_FOLLOW_PROVISION : follow;
  }
  char message[HOSTING_LONG_MESSAGE_SIZE] = "";
  // On success the child still waits behind its gate; hosting_tick releases it after the commit.
  if (hosting_server_launch(st, message, sizeof message) == 0) {
    st->launched = now;
    st->connectivity_on_start = 1;
    text_copy(st->service_message, sizeof st->service_message, HOSTING_MSG_RESTARTING);
  } else {
    // The prefix takes 16 characters and the reason at most 220, together 236, which fits the
    // 256-byte message with its terminator.
    snprintf(st->service_message, sizeof st->service_message, "Restart failed: %.220s",
             message[0] ? message : "server executable unavailable");
  }
  return follow;
}

// Restart branch: hosting on, the server not running.
int32_t restart_branch(HostingState* st, sqlite3* db, int64_t now, int first_run, int32_t follow) {
  // A server launched moments ago gets this grace period before its absence counts as a failure.
  if (now < st->launched + HOSTING_LAUNCH_GRACE_S) return follow;
  // The first run of a program with no restarts on record tries at once, without a back-off, and
  // counts as restart 1.
  if (first_run && st->restarts == 0) {
    st->restarts = 1;
  } else if (st->retry_at == 0) {
    // The wait doubles with each restart up to the cap. With `restarts` 0 it is the base time;
    // when that has passed the count becomes 1, and if the attempt fails too, the next wait is
    // twice the base. This tick only schedules; a later one makes the attempt.
    int32_t shift = st->restarts < (int32_t)HOSTING_BACKOFF_MAX_SHIFT ? st->restarts : (int32_t)HOSTING_BACKOFF_MAX_SHIFT;
    st->retry_at = now + (HOSTING_BACKOFF_BASE_S << shift);
    hosting_row_write(db, st);
    return follow;
  } else if (now < st->retry_at) {
    return follow;
  } else if (st->restarts < HOSTING_BACKOFF_MAX_SHIFT) {
    st->restarts++;
  }
  follow = restart_attempt(st, now, follow);
  hosting_row_write(db, st);
  return follow;
}

// Stop branch: hosting off. The tick's result.
int stop_branch(HostingState* st) {
  // The signal is sent again on each tick until the process is gone. The result stays 1 while the
  // child lives or a directory withdrawal is pending, and is 0 once neither holds.
  if (process_alive(&st->child)) {
    if (process_terminate(&st->child) != 0)
      text_copy(st->service_message, sizeof st->service_message,
                "The verified server could not be signalled to stop; retrying.");
    st->status = HOSTING_STATUS_STOPPING;
    return 1;
  }
  return st->withdraw_pending ? 1 : 0;
}

// Merges a follow-up's group back when the row is as the snapshot saw it.
void follow_merge(HostingState* st, sqlite3* db, const HostingState* snapshot, HostingCopyFn copy) {
  // If the write lock cannot be had, the results are dropped; the row keeps its old values and
  // retry times.
  if (hosting_db_begin(db) != SQLITE_OK) return;
  HostingStatePtr now = hosting_state_new();
  if (!now || !hosting_row_read(db, now.get()) || now->revision != snapshot->revision || now->dn != snapshot->dn ||
      now->sn != snapshot->sn || !config_unchanged(st)) {
    sql_exec(db, "ROLLBACK");
    return;
  }
  // Only the follow-up's own group goes into the freshly read row, so what another writer changed
  // in other columns meanwhile is kept.
  copy(now.get(), st);
  if (!hosting_row_write(db, now.get()) || sql_exec(db, "COMMIT") != SQLITE_OK) {
    sql_exec(db, "ROLLBACK");
    return;
  }
  st->revision = now->revision;
}

void run_follow_up(HostingState* st, sqlite3* db, int32_t follow) {
  // The steps change `st` in place, so the state they start from is copied first, for follow_merge
  // to compare with the row.
  HostingStatePtr snapshot = hosting_state_new();
  if (!snapshot) return;
  *snapshot = *st;
  switch (follow) {
    case HOSTING_FOLLOW_CONNECTIVITY:
      hosting_connectivity_step(st);
      follow_merge(st, db, snapshot.get(), hosting_result_copy_network);
      break;
    case HOSTING_FOLLOW_ADDRESS:
      hosting_address_step(st, st->service_message, sizeof st->service_message);
      follow_merge(st, db, snapshot.get(), hosting_result_copy_network);
      break;
    case HOSTING_FOLLOW_PROVISION:
      hosting_provision_step(st);
      follow_merge(st, db, snapshot.get(), hosting_result_copy_provision);
      break;
    case HOSTING_FOLLOW_DIRECTORY:
      hosting_directory_step(st, db);
      follow_merge(st, db, snapshot.get(), hosting_result_copy_directory);
      break;
    default:
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Tick

int hosting_tick(const char* data_folder, int first_run, HostingLockCallback lock, void* lock_argument) {
  if (hosting_update_maintenance_active()) {
    // An update may replace the database: no handle stays open through it.
    TickDb& cache = tick_db();
    std::lock_guard<std::mutex> guard(cache.lock);
    tick_db_drop(cache);
    return 1;
  }
  HostingStatePtr st = hosting_state_new();
  if (!st || !data_folder) return 1;
  text_copy(st->data_folder, sizeof st->data_folder, data_folder);
  TickDb& cache = tick_db();
  // Held until the tick returns, follow-up included, because the follow-up uses the cached
  // connection as well.
  std::lock_guard<std::mutex> guard(cache.lock);
  sqlite3* db = tick_db_get(cache, data_folder);
  if (!db) return 1;
  hosting_migration_gate(st.get());
  if (hosting_db_begin(db) != SQLITE_OK) return 1;
  char message[HOSTING_LONG_MESSAGE_SIZE];
  if (hosting_state_load(st.get(), db, 0, 0, message, sizeof message) != 0) {
    sql_exec(db, "ROLLBACK");
    return 1;
  }
  // Asked only when hosting is on, and before any branch can launch or signal a server. A refusal
  // undoes the transaction and ends the tick with 0.
  if (lock && st->enabled == 1 && !lock(lock_argument, st->folder)) {
    sql_exec(db, "ROLLBACK");
    return 0;
  }

  // Taken once, so that the branches measure all retry times of this tick against the same moment.
  int64_t now = hosting_now();
  int result = 1;
  int32_t follow = hosting_debt_due(db) ? HOSTING_FOLLOW_DIRECTORY : HOSTING_FOLLOW_NONE;
  // While a migration message stands, neither the running nor the restart branch is entered, so no
  // server is launched. The row is written only when the message is not there yet.
  if (st->migration_message[0] && st->enabled == 1) {
    if (strcmp(st->service_message, st->migration_message) != 0) {
      text_copy(st->service_message, sizeof st->service_message, st->migration_message);
      hosting_row_write(db, st.get());
    }
  } else if (st->enabled == 1) {
    if (process_alive(&st->child)) {
      follow = running_branch(st.get(), db, now, follow);
    } else {
      hosting_status_mark_ended(st.get());
      follow = restart_branch(st.get(), db, now, first_run, follow);
    }
  } else {
    result = stop_branch(st.get());
  }

  // The commit must come before the gate opens. If it fails, the waiting child is aborted, so no
  // server runs without its process being recorded in the row.
  if (!hosting_row_write(db, st.get()) || sql_exec(db, "COMMIT") != SQLITE_OK) {
    sql_exec(db, "ROLLBACK");
    process_spawn_abort(&st->child);
    return result;
  }
  // Above 0 only when this tick launched a child: the gate lives in memory and is never loaded
  // from the row.
  if (st->child.gate_fd > 0 && process_spawn_release(&st->child) != 0) process_spawn_abort(&st->child);
  if (follow != HOSTING_FOLLOW_NONE) run_follow_up(st.get(), db, follow);
  // The condition is (enabled and autostart) or withdraw_pending. A pending withdrawal thus asks
  // for autostart even after hosting was switched off.
  hosting_autostart_update(data_folder, (st->enabled == 1 && st->autostart == 1) || st->withdraw_pending ? 1 : 0);
  return result;
}

#ifdef OMBRIX_FAILPOINTS
uint64_t hosting_tick_test_db_opens() {
  TickDb& cache = tick_db();
  std::lock_guard<std::mutex> guard(cache.lock);
  return cache.opens;
}
#endif

// ---------------------------------------------------------------------------
// Follow-up steps

void hosting_provision_step(HostingState* st) {
  // Read before the nodes are asked, so the retry times below count from the start of the attempt.
  int64_t now = hosting_now();
  int ok = hosting_provision_identity(st->data_folder, st->dn, st->sn, st, st->service_message,
                                      sizeof st->service_message);
  // Three outcomes: a failure, success with votes missing, and success on all nodes. The last
  // stores `now`, not 0, since 0 would mean that no attempt was ever scheduled; running_branch
  // ignores it while the votes are complete.
  if (!ok) st->provision_retry_at = now + HOSTING_PROVISION_FAIL_S;
  else if (st->provision_votes != HOSTING_ALL_NODES) st->provision_retry_at = now + HOSTING_PROVISION_SHORT_S;
  else st->provision_retry_at = now;
}

// node_id from the configuration; false when it cannot be read.
static bool node_id_from_config(HostingState* st) {
  ServerConfig config;
  server_config_defaults(&config);
  if (!st->config_path[0]) return false;
  char err[SERVER_CONFIG_ERROR_SIZE];
  if (server_config_read(st->config_path, &config, nullptr, nullptr, err, sizeof err) != 0) return false;
  st->node_id = config.node_id;
  return true;
}

// Sets the next address check by success or failure. A public host that differs from the one
// before the step clears `directory_retry_at`, so the directory entry becomes due at once and not
// at its next refresh.
static void network_times(HostingState* st, const char* host_before, bool ok) {
  int64_t now = hosting_now();
  st->ip_retry_at = now + (ok ? HOSTING_NETWORK_OK_S : HOSTING_NETWORK_FAIL_S);
  if (strcmp(host_before, st->public_host) != 0) st->directory_retry_at = 0;
}

void hosting_connectivity_step(HostingState* st) {
  char host_before[HOSTING_HOST_SIZE];
  text_copy(host_before, sizeof host_before, st->public_host);
  bool ok = false;
  if (node_id_from_config(st)) {
    // Emptied first, so that a text still empty after the test shows that the test gave no
    // explanation.
    st->connectivity_result[0] = '\0';
    ok = hosting_connectivity_test(st, st->connectivity_result, sizeof st->connectivity_result) == 1;
    if (!st->connectivity_result[0])
      text_copy(st->connectivity_result, sizeof st->connectivity_result, "Test could not complete. Try again.");
    if (ok && st->bandwidth_known) {
      size_t used = strlen(st->connectivity_result);
      // Appended behind the result within the space that is left. The rates are bits per second:
      // 12500000 is shown as 12.50 Mbps.
      snprintf(st->connectivity_result + used, sizeof st->connectivity_result - used,
               " Upload: %.2f Mbps. Download: %.2f Mbps.", (double)st->upload_bps / 1000000.0,
               (double)st->download_bps / 1000000.0);
    }
  } else {
    text_copy(st->connectivity_result, sizeof st->connectivity_result,
              "Test could not run: server configuration could not be read.");
  }
  st->connectivity_tested_at = hosting_now();
  network_times(st, host_before, ok);
  // Cleared after a failure too, so an unreachable server is not tested again on each tick.
  st->connectivity_on_start = 0;
}

void hosting_address_step(HostingState* st, char* text, size_t size) {
  char host_before[HOSTING_HOST_SIZE];
  text_copy(host_before, sizeof host_before, st->public_host);
  // The answer is ignored on purpose: when the configuration cannot be read, detection goes on
  // with the node_id the state already has.
  node_id_from_config(st);
  if (text && size) text[0] = '\0';
  bool ok = hosting_public_address_detect(st, text, size) == 1;
  if (text && size && !text[0]) snprintf(text, size, "Public IP resolution could not complete. Try again.");
  network_times(st, host_before, ok);
}

void hosting_directory_step(HostingState* st, sqlite3* db) {
  // Handle 0 means that the lock was not obtained. `directory_retry_at` is left alone, so the
  // request stays due for a later tick.
  int handle = hosting_hyl_lock_try(st->data_folder);
  if (handle == 0) {
    text_copy(st->service_message, sizeof st->service_message, "Another directory request is running; retry is queued.");
    return;
  }
  // The tick has committed by now, so a command may have changed the settings since. In that case
  // nothing is sent to the directory.
  if (!row_unchanged(db, st, nullptr)) {
    hosting_hyl_lock_release(handle);
    return;
  }
  hosting_debt_retry_one(db, st);
  // Read after the debt retry, so the time that took does not shorten the next interval.
  int64_t now = hosting_now();
  // The conditions are tested again because a debt alone can lead here, even with hosting or
  // advertising switched off.
  if (!st->migration_message[0] && st->enabled == 1 && st->advertise == 1 && now >= st->directory_retry_at) {
    HostingRegistrationArg arg = {st, db};
    int ok = hosting_directory_publish(st->dn, st->sn, st, st->software_version, 0, hosting_registration_commit, &arg,
                                       nullptr, st->service_message, sizeof st->service_message);
    st->directory_retry_at = now + (ok ? HOSTING_DIRECTORY_REFRESH_S : HOSTING_DIRECTORY_FAIL_S);
  }
  hosting_debt_refresh(db, st);
  hosting_hyl_lock_release(handle);
}

// The callback handed to hosting_directory_publish. It begins its own transaction, so none may be
// open on the connection; 1 means that the registration is stored, 0 that nothing was.
int hosting_registration_commit(void* argument) {
  HostingRegistrationArg* arg = static_cast<HostingRegistrationArg*>(argument);
  if (!arg || !arg->state || !arg->db) return 0;
  HostingState* st = arg->state;
  if (hosting_db_begin(arg->db) != SQLITE_OK) return 0;
  // The debt record, its refresh and the row are committed together. The first failure skips the
  // rest and rolls back, so the row never shows a registration that the debt record lacks.
  if (!row_unchanged(arg->db, st, nullptr) || !hosting_debt_record_registration(arg->db, st) ||
      !hosting_debt_refresh(arg->db, st) || !hosting_row_write(arg->db, st) ||
      sql_exec(arg->db, "COMMIT") != SQLITE_OK) {
    sql_exec(arg->db, "ROLLBACK");
    return 0;
  }
  // Done only after the commit, so a registration that could not be stored leaves the autostart
  // setting as it was.
  hosting_autostart_update(st->data_folder, 1);
  return 1;
}

// The directory step's copy group. A field that the step changes but that is not copied here does
// not reach the row through follow_merge, so a new result field must be added to this list.
void hosting_result_copy_directory(HostingState* to, const HostingState* from) {
  text_copy(to->service_message, sizeof to->service_message, from->service_message);
  to->directory_votes = from->directory_votes;
  to->withdraw_pending = from->withdraw_pending;
  to->registration_live = from->registration_live;
  to->registration_dn = from->registration_dn;
  to->registration_sn = from->registration_sn;
  text_copy(to->registration_wallets, sizeof to->registration_wallets, from->registration_wallets);
  to->directory_retry_at = from->directory_retry_at;
}
