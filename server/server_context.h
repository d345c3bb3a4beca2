// One running content server: every component of ombrix-server in one
// ServerContext, started in a fixed order and stopped in the reverse one.
// The program entry (ombrix_server_main.cpp) owns the only context of the
// process; it creates the listener thread, writes the status file once a
// second and calls server_stop on SIGINT or SIGTERM.
//
// Threads: the main thread (start, status writes, stop), the listener thread
// (server_listener_thread) and the payment collector thread (only with a
// node map). Lock order: a session table lock before `state_mutex`. The
// signal handler only stores flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/thread_annotations.h"
#include "hosting/jkx_sdk.h"
#include "hosting/server_config.h"
#include "hosting/vault.h"
#include "server/node_map.h"
#include "server/object_probe.h"
#include "server/object_store.h"
#include "server/payment_ledger.h"
#include "server/request_listener.h"
#include "server/server_status.h"
#include "server/session_table.h"
#include "server/ticket_redeem.h"

enum : size_t { SERVER_CONTEXT_PATH_MAX = 575, SERVER_LAST_ERROR_SIZE = 320 };
enum : uint32_t {
  SERVER_COLLECTOR_PERIOD_SEC = 5,
  SERVER_COLLECTOR_WAKE_MS = 100,
  SERVER_PROBE_LIMIT = 30,
  SERVER_PROBE_WINDOW_SEC = 60,
};

// About a few hundred KiB with its parts: keep it in static storage or on
// the heap. Never copied.
struct ServerContext {
  ServerConfig config;
  VaultKeySet vault;
  bool vault_ready = false;
  SessionTable sessions;
  bool sessions_ready = false;
  RequestContext request;
  bool request_ready = false;
  ObjectStore store;
  bool store_prepared = false;
  PaymentLedger ledger;
  bool ledger_open = false;
  NodeMap node_map;
  std::thread collector;
  std::atomic<bool> collector_stop{false};
  std::atomic<bool> collector_running{false};
  std::atomic<uint64_t> collector_last_pass{0};
  std::atomic<uint64_t> collector_passes{0};
  JkxSdk* sdk = nullptr;
  TicketRedeemer redeemer{};
  bool identity_active = false;
  ProbeLimiter limiter;
  bool limiter_ready = false;
  ServerListener listener;
  bool listener_ready = false;
  InstanceLock lock;
  char vault_path[SERVER_CONTEXT_PATH_MAX + 1] = {};
  char status_path[SERVER_CONTEXT_PATH_MAX + 1] = {};
  char token_path[SERVER_CONTEXT_PATH_MAX + 1] = {};
  StatusSnapshot snapshot OMBRIX_GUARDED_BY(state_mutex);  // state and last error included
  Mutex state_mutex OMBRIX_ACQUIRED_AFTER(sessions.lock);
  bool started = false;
  uint64_t started_at = 0;
  char last_error[SERVER_LAST_ERROR_SIZE] = {};
  // The start was refused because another server holds the instance lock
  // (RESULT_BUSY), so the program exits with 3.
  bool lock_busy = false;
};

// ---------------------------------------------------------------------------
// Start and stop

// Starts every component in order. 0, or -1 with the reason in last_error
// (everything set up is torn down again).
int server_start(ServerContext* context, const ServerConfig* config);
// The orderly stop; `final_state` SERVER_STATE_STOPPED or SERVER_STATE_FAILED.
// The listener thread must have been joined.
void server_stop(ServerContext* context, int32_t final_state);

// On a started server: stops the JKX SDK when there is one and redeems
// tickets with `batch` (its `user` value handed on), quorum 13, identity
// active. 0, or -1 when not started or without a function. Call before the
// listener thread runs.
int server_set_ticket_redeemer(ServerContext* context, RedeemBatchFn batch, void* user);

// ---------------------------------------------------------------------------
// Listener thread

// Runs the listener loop until told to stop. -1 when not started or the
// listener could not bind (state failed, status written).
int server_listen_run(ServerContext* context);
void server_listener_thread(ServerContext* context);
void server_listener_stop_request(ServerContext* context);

// ---------------------------------------------------------------------------
// State and status

void server_set_state(ServerContext* context, int32_t state);
int32_t server_get_state(ServerContext* context);
void server_set_last_error(ServerContext* context, const char* message);
// Refreshes the snapshot and rewrites the status file. 0 / -1.
int server_status_write(ServerContext* context);

// ---------------------------------------------------------------------------
// Signals: the process-wide stop flag and the registered running context.

extern std::atomic<int> g_server_stop_flag;
void server_register_for_signals(ServerContext* context);  // null clears
void server_signal_handler(int signal_number);
