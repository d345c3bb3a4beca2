/*
 * Brings the parts of one content server up and takes them down again around a shared
 * ServerContext. server_start runs a chain of steps that stops at the first failure, and the ready
 * flags set along the way tell teardown and server_stop what there is to release. The request
 * context is the meeting point: it is given the vault and session table, then the redeemer and the
 * object store, so those must outlive its use. Serving begins only with server_listen_run on a
 * started context. State and errors collect in the snapshot under state_mutex, and
 * server_status_write publishes them to the status file.
 */
#include "server/server_context.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/file_io.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "server/payment_collector.h"

// Raised by the signal handler, so it has to be atomic; nothing in this code lowers it again.
std::atomic<int> g_server_stop_flag{0};
// Read inside the signal handler, where a mutex could deadlock against the interrupted thread;
// hence an atomic pointer.
static std::atomic<ServerContext*> g_running_context{nullptr};

static uint64_t unix_now() { return (uint64_t)time(nullptr); }

// ---------------------------------------------------------------------------
// State and status

void server_set_state(ServerContext* context, int32_t state) {
  // Changes memory only. A caller that wants the new state visible outside the process follows up
  // with server_status_write.
  MutexLock guard(context->state_mutex);
  context->snapshot.state = state;
}

int32_t server_get_state(ServerContext* context) {
  MutexLock guard(context->state_mutex);
  return context->snapshot.state;
}

// Stores the text twice under one lock, so last_error and the snapshot agree. It leaves the state
// alone, because start also uses it for warnings that do not stop the server. A null message
// becomes "unknown error".
void server_set_last_error(ServerContext* context, const char* message) {
  if (!context) return;
  MutexLock guard(context->state_mutex);
  str_copy_trunc(context->last_error, message ? message : "unknown error", sizeof context->last_error);
  server_status_set_error(&context->snapshot, context->last_error);
}

// Call without state_mutex held: the function takes the session table lock and then state_mutex
// itself, and a caller already holding the latter would break the lock order.
int server_status_write(ServerContext* context) {
  if (!context || !context->status_path[0]) return -1;
  uint32_t active = 0;
  // Without a session table there is no lock to take, and the count stays 0. The table lock is
  // dropped again before state_mutex is taken.
  if (context->sessions_ready) {
    session_table_lock(&context->sessions);
    active = (uint32_t)context->sessions.active;
    session_table_unlock(&context->sessions);
  }
  StatusSnapshot copy;
  {
    MutexLock guard(context->state_mutex);
    StatusSnapshot& s = context->snapshot;
    s.active_sessions = active;
    s.payment_active = context->ledger_open;
    s.identity_active = context->identity_active;
    uint16_t bound = context->listener_ready ? context->listener.bound_port.load() : 0;
    // A bound_port of 0 means no bound port is known, so the configured one is reported. With
    // config.port 28091 the file says 28091 in that case, and otherwise whatever the listener
    // holds.
    s.port = bound ? bound : context->config.port;
    // Uptime moves only while running. In other states the last value stays, which is why
    // server_stop works out the final uptime itself.
    if (s.started_at && s.state == SERVER_STATE_RUNNING) s.uptime = unix_now() - s.started_at;
    copy = s;
  }
  // The file is written from the local copy after the mutex is released, so slow disk access does
  // not hold up threads that set a state or an error.
  return server_status_file_write(&copy, context->status_path);
}

// ---------------------------------------------------------------------------
// Teardown

static void stop_collector(ServerContext* c) {
  // Not joinable means the thread was never started or is already joined, so a second call does
  // nothing. Otherwise join waits for a pass in progress plus at most about one wake interval. Run
  // this before the ledger is closed, since the thread works on it.
  if (!c->collector.joinable()) return;
  c->collector_stop = true;
  c->collector.join();
  c->collector_running = false;
}

static void stop_redeemer(ServerContext* c) {
  // The request context loses its pointer before the redeemer is zeroed and the SDK behind its
  // user_data is destroyed; the other order would leave it pointing at a dead SDK.
  c->request.redeemer = nullptr;
  c->identity_active = false;
  memset(&c->redeemer, 0, sizeof c->redeemer);
  if (c->sdk) {
    jkx_sdk_stop(c->sdk);
    jkx_sdk_destroy(c->sdk);
    c->sdk = nullptr;
  }
}

static void close_store_side(ServerContext* c) {
  // The ledger was opened on top of the store, so it closes first. The pointers held by the
  // request context and the listener are cleared before the store and the limiter they lead to go
  // away.
  if (c->ledger_open) {
    payment_ledger_close(&c->ledger);
    c->ledger_open = false;
  }
  if (c->store_prepared) {
    c->request.object_store = nullptr;
    c->listener.probe_limiter = nullptr;
    object_store_close(&c->store);
    c->store_prepared = false;
  }
  if (c->limiter_ready) {
    probe_limiter_destroy(&c->limiter);
    c->limiter_ready = false;
  }
}

static void release_vault(ServerContext* c) {
  if (!c->vault_ready) return;
  vault_release(&c->vault);
  c->vault_ready = false;
}

static void server_teardown(ServerContext* c) {
  // Serves a start that failed at any step: the guards skip parts that were never set up. The
  // collector goes first because it uses the ledger, and the instance lock goes last so that no
  // other server can enter the storage folder while this one is still closing files in it.
  stop_collector(c);
  stop_redeemer(c);
  if (c->request_ready) {
    request_context_release(&c->request);
    c->request_ready = false;
  }
  close_store_side(c);
  if (c->sessions_ready) {
    session_table_free(&c->sessions);
    c->sessions_ready = false;
  }
  release_vault(c);
  instance_lock_release(&c->lock);
}

// Common exit of the start steps; returns -1 so that a step can return its result directly. The
// status file is written before teardown, while the instance lock is still held.
static int server_start_fail(ServerContext* c, const char* message) {
  server_set_last_error(c, message);
  server_set_state(c, SERVER_STATE_FAILED);
  if (c->status_path[0]) server_status_write(c);
  server_teardown(c);
  return -1;
}

// ---------------------------------------------------------------------------
// Start steps

static int prepare_storage(ServerContext* c) {
  char message[SERVER_LAST_ERROR_SIZE + 600];
  // The folder must exist before the instance lock is taken, because the lock is acquired on it.
  if (file_io_make_dir(c->config.storage_dir, true) != RESULT_SUCCESS) {
    snprintf(message, sizeof message, "storage_dir '%s' does not exist and could not be created",
             c->config.storage_dir);
    return server_start_fail(c, message);
  }
  if (server_config_storage_path(&c->config, SERVER_STATUS_FILE_NAME, c->status_path, sizeof c->status_path) != 0 ||
      server_config_storage_path(&c->config, SERVER_TOKEN_FILE_NAME, c->token_path, sizeof c->token_path) != 0 ||
      server_config_storage_path(&c->config, "cs_vault.bin", c->vault_path, sizeof c->vault_path) != 0) {
    // An empty status_path makes server_start_fail skip the status write, so no file is created
    // under an incomplete path and none is touched before the lock is held.
    c->status_path[0] = '\0';
    return server_start_fail(c, "storage_dir path is too long");
  }
  return 0;
}

// A refused lock leaves the status file to the server that holds it.
static int take_instance_lock(ServerContext* c) {
  // Does not use server_start_fail, which would write the status file. The reason therefore stays
  // in last_error, and the message is built before teardown because it quotes the path held by the
  // lock.
  CoreResult r = instance_lock_acquire(&c->lock, c->config.storage_dir);
  if (r == RESULT_SUCCESS) return 0;
  char message[SERVER_LAST_ERROR_SIZE + 600];
  if (r == RESULT_BUSY) {
    c->lock_busy = true;
    snprintf(message, sizeof message,
             "another ombrix-server is already running on storage_dir '%s' (lock %s); stop it first",
             c->config.storage_dir, instance_lock_path(&c->lock));
  } else {
    snprintf(message, sizeof message, "single-instance lock on '%s' could not be acquired", c->config.storage_dir);
  }
  server_set_last_error(c, message);
  server_teardown(c);
  return -1;
}

static int load_token(ServerContext* c) {
  // When no token is required, the token file is neither read nor created.
  if (!c->config.require_control_token) return 0;
  char message[SERVER_LAST_ERROR_SIZE + 600];
  if (control_token_load_or_create(c->token_path, c->config.control_token, message, sizeof message) != 0)
    return server_start_fail(c, message);
  c->config.token_loaded = 1;
  return 0;
}

// Loads the vault and checks it belongs to the configured identity. A
// warning for an empty vault is left in `warning`.
static int load_vault(ServerContext* c, char* warning, size_t warning_size) {
  char message[SERVER_LAST_ERROR_SIZE + 600];
  vault_init(&c->vault);
  // Set before loading, so that a vault whose load fails is still released by teardown.
  c->vault_ready = true;
  if (vault_load(&c->vault, c->vault_path) != 0) {
    snprintf(message, sizeof message, "vault at '%s' could not be read (wrong magic, bad CRC or truncated)",
             c->vault_path);
    return server_start_fail(c, message);
  }
  // An empty vault is a warning, not a failure: the server has to be able to run before its keys
  // are provisioned.
  if (c->vault.slot_count == 0) {
    snprintf(warning, warning_size,
             "no master keys provisioned yet: run ombrix-server --provision before clients can open sessions");
    server_set_last_error(c, warning);
  }
  ContentServerIdentity id;
  if (server_config_cs_id(&c->config, &id) != 0)
    return server_start_fail(c, "cs_id cannot be derived from the configured identity (D-P.1)");
  // An empty vault takes on the configured identity. One that holds keys must already carry the
  // same identity bytes, because those keys belong to it.
  if (c->vault.slot_count == 0) {
    memcpy(c->vault.identity, id.bytes, sizeof id.bytes);
  } else if (memcmp(c->vault.identity, id.bytes, sizeof id.bytes) != 0) {
    return server_start_fail(c,
                             "configured cs_denomination/cs_serial do not match the identity in the vault; refusing "
                             "to serve under an identity whose master keys belong elsewhere");
  }
  return 0;
}

static int prepare_sessions(ServerContext* c) {
  // The table comes before request_context_init, which is handed its address. The same
  // session_ttl_sec sets the table's lifetime and the ticket session lifetime below.
  if (session_table_init(&c->sessions, c->config.max_sessions, c->config.session_ttl_sec) != 0)
    return server_start_fail(c, "session table could not be allocated");
  c->sessions_ready = true;
  c->sessions.capacity = c->config.max_sessions;
  request_context_init(&c->request, &c->vault, &c->sessions);
  c->request_ready = true;
  c->request.node_id = c->config.node_id;
  c->request.ticket_session_lifetime_sec = c->config.session_ttl_sec;
#ifdef OMBRIX_FAILPOINTS
  // Built only with OMBRIX_FAILPOINTS. A path that does not fit is emptied rather than failing the
  // start.
  if (server_config_storage_path(&c->config, SERVER_TEST_COUNTS_FILE_NAME, c->request.test_counts_path,
                                 sizeof c->request.test_counts_path) != 0)
    c->request.test_counts_path[0] = '\0';
#endif
  return 0;
}

static int start_redemption(ServerContext* c, const char* vault_warning) {
  char message[SERVER_LAST_ERROR_SIZE + 600];
  char warning[SERVER_LAST_ERROR_SIZE] = "";
  // Without a wallets_root no SDK is created and request.redeemer is not set here; the start still
  // succeeds with a warning.
  if (c->config.wallets_root[0]) {
    JkxSdkOptions options;
    jkx_sdk_options_init(&options);
    options.wallets_root = c->config.wallets_root;
    if (jkx_sdk_create(&options, &c->sdk) != RESULT_SUCCESS) {
      c->sdk = nullptr;
      snprintf(message, sizeof message,
               "the JKX SDK could not be created from wallets_root '%s' (another SDK instance in this process, or an "
               "unreadable wallet directory)",
               c->config.wallets_root);
      return server_start_fail(c, message);
    }
    if (jkx_sdk_start(c->sdk) != RESULT_SUCCESS) {
      // Destroyed here without a stop, because it never started. Clearing the pointer keeps
      // stop_redeemer from stopping and destroying it a second time.
      jkx_sdk_destroy(c->sdk);
      c->sdk = nullptr;
      snprintf(message, sizeof message, "the JKX SDK could not start against wallets_root '%s'",
               c->config.wallets_root);
      return server_start_fail(c, message);
    }
    memset(&c->redeemer, 0, sizeof c->redeemer);
    c->redeemer.batch = jkx_sdk_redeem_batch;
    c->redeemer.user_data = c->sdk;
    c->redeemer.quorum = TICKET_REDEEM_DEFAULT_QUORUM;
    c->request.redeemer = &c->redeemer;
    // Redemption is active only when the SDK found a usable key coin pair.
    JkxSdkStatus sdk_status{};
    // A failed status query counts as inactive too. The start goes on either way, and the redeemer
    // stays connected.
    c->identity_active =
        jkx_sdk_state_get(c->sdk, &sdk_status) == RESULT_SUCCESS && sdk_status.state != JKX_SDK_NEEDS_PROVISIONING;
    if (!c->identity_active) {
      snprintf(warning, sizeof warning, "%s",
               "ticket redemption is inactive: no usable pair of key coins under wallets_root (the server cannot "
               "read password-encrypted coin files); paid sessions fail until unencrypted key coins are there and "
               "the server restarts");
    }
  } else {
    snprintf(warning, sizeof warning,
             "no wallets_root configured: ticket redemption is off, so every authenticated session stays tentative "
             "and no client can upload, download or delete");
  }
  // last_error holds one text, so the vault warning stored earlier would be overwritten; both are
  // joined instead. The longest pair is 94 + 2 + 214 = 310 characters, which still fits the 320
  // bytes of last_error. Longer wording could lose its end.
  if (warning[0]) {
    if (vault_warning[0]) {
      snprintf(message, sizeof message, "%s; %s", vault_warning, warning);
      server_set_last_error(c, message);
    } else {
      server_set_last_error(c, warning);
    }
  }
  return 0;
}

static int open_storage(ServerContext* c) {
  if (object_store_open(&c->store, c->config.storage_dir) != 0)
    return server_start_fail(c, "object storage directory could not be prepared");
  c->store_prepared = true;
  c->request.object_store = &c->store;
  // Without a node map, payments are off: ledger_open stays false, and prepare_listener then
  // starts no collector thread.
  if (!c->config.kaldu_map_file[0]) return 0;
  if (payment_ledger_open(&c->ledger, &c->store, c->config.storage_dir) != 0)
    return server_start_fail(c, "payment ledger could not be opened");
  c->ledger_open = true;
  node_map_clear(&c->node_map);
  if (node_map_read(&c->node_map, c->config.kaldu_map_file) != 0 || node_map_count(&c->node_map) < 1)
    return server_start_fail(c, "kaldu_map_file could not be read or names no KALDU");
  LedgerNodeAddress nodes[LEDGER_NODE_COUNT] = {};
  // A node keeps its index from the map. Absent nodes are skipped, not closed up, so if only nodes
  // 0 and 2 are present, entry 1 stays zeroed with present 0. Both array sizes bound the loop.
  for (int i = 0; i < LEDGER_NODE_COUNT && i < NODE_MAP_NODES; i++) {
    if (!c->node_map.nodes[i].present) continue;
    snprintf(nodes[i].host, sizeof nodes[i].host, "%s", c->node_map.nodes[i].host);
    nodes[i].port = (uint16_t)c->node_map.nodes[i].port;
    nodes[i].present = 1;
  }
  payment_ledger_set_transport(&c->ledger, nodes, locker_tcp_transport, nullptr);
  if (c->config.wallets_root[0]) payment_ledger_set_wallets_root(&c->ledger, c->config.wallets_root);
  return 0;
}

static void server_payment_tick_thread(ServerContext* c) {
  c->collector_running = true;
  // Zero makes the first pass run at once.
  uint64_t due = 0;
  while (!c->collector_stop.load()) {
    uint64_t now = unix_now();
    if (now >= due) {
      if (c->ledger_open) {
        c->collector_last_pass = now;
        payment_collector_tick(&c->ledger, now);
        c->collector_passes++;
      }
      // Counted from the end of the pass, so a slow one is not followed by another straight away:
      // a pass from second 1000 to 1007 makes the next due at 1012, not 1005.
      due = unix_now() + SERVER_COLLECTOR_PERIOD_SEC;
    }
    // Short sleeps instead of one of 5 seconds let the loop notice collector_stop within about 100
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(SERVER_COLLECTOR_WAKE_MS));
  }
  c->collector_running = false;
}

static int prepare_listener(ServerContext* c) {
  probe_limiter_init(&c->limiter, SERVER_PROBE_LIMIT, SERVER_PROBE_WINDOW_SEC);
  c->limiter_ready = true;
  server_listener_init(&c->listener, &c->request, c->config.port);
  c->listener_ready = true;
  // Set after server_listener_init, so that initialising the listener cannot undo it.
  c->listener.probe_limiter = &c->limiter;
  if (server_listener_set_address(&c->listener, c->config.bind_address) != 0) {
    char message[SERVER_LAST_ERROR_SIZE];
    snprintf(message, sizeof message, "bind_address '%s' was rejected by the listener", c->config.bind_address);
    return server_start_fail(c, message);
  }
  // Bodies too large to hold in memory are read into files here.
  char spool[SERVER_SPOOL_DIR_MAX + 1];
  if (server_config_storage_path(&c->config, SERVER_SPOOL_FOLDER_NAME, spool, sizeof spool) != 0 ||
      file_io_make_dir(spool, true) != RESULT_SUCCESS || server_listener_set_spool_dir(&c->listener, spool) != 0)
    return server_start_fail(c, "the spool folder for incoming bodies could not be prepared");
  // The thread starts last, once the steps that can still fail are done. The joinable check
  // matters because assigning to a std::thread that is still joinable ends the process. The stop
  // flag is lowered first, since stop_collector leaves it raised and the new thread would quit at
  // once.
  if (c->ledger_open && !c->collector.joinable()) {
    c->collector_stop = false;
    c->collector_passes = 0;
    try {
      c->collector = std::thread(server_payment_tick_thread, c);
    } catch (...) {
      return server_start_fail(c, "the payment collector thread could not be started");
    }
  }
  return 0;
}

int server_start(ServerContext* c, const ServerConfig* config) {
  // The one failure that leaves no reason in last_error.
  if (!c || !config) return -1;
  c->config = *config;
  c->last_error[0] = '\0';
  c->lock_busy = false;
  instance_lock_init(&c->lock);
  {
    MutexLock guard(c->state_mutex);
    // A fresh snapshot drops the error, uptime and start time of an earlier run in the same
    // context.
    c->snapshot = StatusSnapshot{};
    c->snapshot.state = SERVER_STATE_STARTING;
    c->snapshot.pid = (uint32_t)getpid();
    snprintf(c->snapshot.bind_address, sizeof c->snapshot.bind_address, "%s", config->bind_address);
    c->snapshot.port = config->port;
  }
  // The order carries meaning: the folder comes before the lock on it, and the lock before the
  // token, vault and store files inside. A failing step has already torn everything down, so there
  // is nothing left to undo here.
  if (prepare_storage(c) != 0 || take_instance_lock(c) != 0 || load_token(c) != 0) return -1;
  char vault_warning[SERVER_LAST_ERROR_SIZE] = "";
  if (load_vault(c, vault_warning, sizeof vault_warning) != 0 || prepare_sessions(c) != 0 ||
      start_redemption(c, vault_warning) != 0 || open_storage(c) != 0 || prepare_listener(c) != 0)
    return -1;
  // From here on server_stop treats the context as a server that ran. The state is still
  // SERVER_STATE_STARTING, so the status written below reports no uptime yet.
  c->started = true;
  c->started_at = unix_now();
  {
    MutexLock guard(c->state_mutex);
    c->snapshot.started_at = c->started_at;
  }
  server_status_write(c);
  return 0;
}

// ---------------------------------------------------------------------------
// Stop

void server_stop(ServerContext* c, int32_t final_state) {
  if (!c) return;
  // After a failed start, started is false: the listener is not stopped and the status file keeps
  // the failure already written there.
  if (c->started) {
    server_set_state(c, SERVER_STATE_STOPPING);
    server_status_write(c);
    server_listener_stop(&c->listener);
  }
  stop_collector(c);
  stop_redeemer(c);
  if (c->sessions_ready) {
    session_table_free(&c->sessions);
    c->sessions_ready = false;
  }
  if (c->request_ready) {
    request_context_release(&c->request);
    c->request_ready = false;
  }
  close_store_side(c);
  release_vault(c);
  // The context can outlive the stop, so the token is wiped from its copy of the configuration.
  vault_wipe(c->config.control_token, sizeof c->config.control_token);
  c->config.token_loaded = 0;
  // The last write comes before the instance lock is released; afterwards another server may own
  // the status file.
  if (c->started && c->status_path[0]) {
    {
      MutexLock guard(c->state_mutex);
      c->snapshot.state = final_state;
      c->snapshot.uptime = c->started_at ? unix_now() - c->started_at : 0;
    }
    // The session table is gone: the final write reports no sessions.
    server_status_write(c);
  }
  instance_lock_release(&c->lock);
  c->started = false;
}

int server_set_ticket_redeemer(ServerContext* c, RedeemBatchFn batch, void* user) {
  if (!c || !c->started || !batch) return -1;
  // An SDK from the start is shut down first, since the redeemer being replaced still has it as
  // user_data.
  stop_redeemer(c);
  c->redeemer.batch = batch;
  c->redeemer.user_data = user;
  c->redeemer.quorum = TICKET_REDEEM_DEFAULT_QUORUM;
  c->request.redeemer = &c->redeemer;
  c->identity_active = true;
  return 0;
}

// ---------------------------------------------------------------------------
// Listener thread and signals

int server_listen_run(ServerContext* c) {
  if (!c || !c->started) return -1;
  // Blocks for as long as the listener serves. A return of 0 is a requested stop, and any other
  // value is reported as a failed bind. Nothing is released on failure: started stays true, and
  // server_stop is still needed.
  if (server_listener_loop(&c->listener) == 0) return 0;
  char message[SERVER_LAST_ERROR_SIZE];
  snprintf(message, sizeof message,
           "could not bind %s:%u (port in use, address not held by this host, or permission denied)",
           c->config.bind_address, (unsigned)c->config.port);
  server_set_last_error(c, message);
  server_set_state(c, SERVER_STATE_FAILED);
  server_status_write(c);
  return -1;
}

// The result can be dropped because a failure is already recorded in the state, last_error and the
// status file.
void server_listener_thread(ServerContext* c) { (void)server_listen_run(c); }

void server_listener_stop_request(ServerContext* c) {
  if (c && c->listener_ready) server_listener_stop(&c->listener);
}

// The handler dereferences this pointer, so clear it with null before the context goes away.
void server_register_for_signals(ServerContext* context) { g_running_context = context; }

void server_signal_handler(int) {
  // A handler may interrupt a thread that holds a lock, so it sets the listener's stop flag
  // directly instead of calling server_listener_stop, and leaves the real shutdown to normal code.
  g_server_stop_flag = 1;
  ServerContext* c = g_running_context.load();
  if (c && c->listener_ready) c->listener.stop.store(1);
}
