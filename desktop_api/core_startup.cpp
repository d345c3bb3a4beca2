/*
 * Brings the in-process core up and down around one DesktopApiContext. desktop_api_init claims the
 * data folder, opens the log, loads the configuration, registers the wallets and decides whether
 * the core is locked. An unlocked start goes on through desktop_api_unlock_start to
 * desktop_api_start_services, which opens the mail database and starts the workers; a locked one
 * waits for a later unlock by the same road. stop_services ends the workers before it closes what
 * they use, and serves both a lock and the shutdown. Configuration, transport table and callback
 * mutex belong to the process, not to a context.
 */
#include "desktop_api/core_startup.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "coins/coin_detect.h"
#include "coins/coin_export.h"
#include "coins/gate_hooks.h"
#include "coins/health.h"
#include "coins/recovery_pending.h"
#include "coins/t10_scan.h"
#include "coins/t10_session.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/log_rotate.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/telemetry.h"
#include "core/thread_annotations.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "desktop_api/boot_sequence.h"
#include "desktop_api/context_flags.h"
#include "desktop_api/data_folder_guard.h"
#include "desktop_api/desktop_send_task.h"
#include "desktop_api/inproc_context.h"
#include "desktop_api/receiving.h"
#include "directory/hyl_local.h"
#include "directory/hyl_sync.h"
#include "directory/mail_identity.h"
#include "directory/server_registry_db.h"
#include "mail/beacon_poller.h"
#include "mail/dsend_queue.h"
#include "mail/locker_funding.h"
#include "mail/mail_db.h"
#include "mail/product_hooks.h"
#include "mail/send_log.h"
#include "mail/send_publish.h"
#include "mail/server_health.h"
#include "mail/tell_retry.h"
#include "transfer/transfer_manager.h"
#include "transfer/upload_worker.h"
#include "updates/version.h"

namespace {

CoreConfig g_config;
TransportOps g_transport;  // the process-wide table while installed
// Guards every context's new-mail callback pair: the window's thread sets
// it while the beacon's threads call it.
Mutex g_mail_callback_mutex;

constexpr const char* kDefaultWallet = CORE_CONFIG_DEFAULT_WALLET;
constexpr const char* kMailWallet = WALLET_MAIL_WALLET_NAME;

// False when the path could not be joined; callers then skip the step that needed it.
bool child_path(const DesktopApiContext* context, const char* name, char* out, size_t size) {
  return path_join(out, size, context->client_data_path, name) == 0;
}

// ---- init steps ------------------------------------------------------------

void open_main_log(DesktopApiContext* context) {
  log_init();
  char path[DESKTOP_MAIN_LOG_PATH_SIZE];
  // The file is opened only if its path could be built. The next line reads `path` under the same
  // flag, as it may hold nothing usable otherwise.
  context->main_log_open = child_path(context, DESKTOP_MAIN_LOG_FILE, path, sizeof path) && log_open_file(path);
  str_copy_trunc(context->main_log_path, context->main_log_open ? path : "", sizeof context->main_log_path);
  log_set_timestamps(true);
}

// Takes the layout result as an argument because the folders are made before the log is open, so a
// failure there can be reported only now.
void log_start_header(DesktopApiContext* context, CoreResult layout) {
  // Without a main log the version check is skipped too, and the marker file keeps its old
  // content.
  if (!context->main_log_open) return;
  char marker_log[DESKTOP_MAIN_LOG_PATH_SIZE];
  char warning[512];
  // Has to come before the "starting" line below is written. The check may read this same log, and
  // would then take the running version for the one started last.
  if (desktop_api_version_marker_log(context->client_data_path, marker_log, sizeof marker_log) &&
      desktop_api_version_marker(context->client_data_path, marker_log, DESKTOP_API_VERSION, warning,
                                 sizeof warning) == 1)
    log_warn(LOG_GEN, "%s", warning);
  log_info(LOG_GEN, "========================================");
  // started_version reads this wording back from the log: the prefix "Ombrix desktop ", the
  // version, then " starting". A change here must be made there as well.
  log_info(LOG_GEN, "Ombrix desktop " DESKTOP_API_VERSION " starting (in-process core, no REST)");
  log_info(LOG_GEN, "Client_Data: %s", context->client_data_path);
  log_info(LOG_GEN, "Identity coin present: %s", context->identity_coin_present ? "yes" : "no");
  if (layout != RESULT_SUCCESS)
    log_error(LOG_GEN, "Client_Data layout incomplete (Wallets/Tasks/OldLogs): %s", core_result_name(layout));
}

// Writes a default file where none exists, then loads. A file that was created just now but does
// not load gets a warning of its own.
void load_configuration(DesktopApiContext* context) {
  int created = 0;
  core_config_write_default(context->client_data_path, &created);
  CoreConfig config;
  const CoreResult rc = core_config_load(context->client_data_path, &config);
  if (created && rc != RESULT_SUCCESS)
    log_warn(LOG_GEN, "Config: freshly written default file did not load (%s)", core_result_name(rc));
  // Stored whatever `rc` says, so a failed load relies on core_config_load having filled the
  // struct with usable values.
  g_config = config;
  context->config_loaded = config.loaded ? 1 : 0;
  context->timeout_policy_loaded = config.policy_published ? 1 : 0;
  if (rc == RESULT_INVALID_PARAM) log_warn(LOG_GEN, "Config: timeout policy rejected; built-in defaults stay in force");
  // Another wallet name is replaced in memory only. The file keeps its line, so the error is
  // logged again at each start until someone edits it.
  if (strcmp(g_config.payment_wallet, kDefaultWallet) != 0) {
    log_error(LOG_GEN,
              "Config: payment_wallet=%s is not supported by the desktop; payments use the %s wallet. Remove the line "
              "or set it to %s.",
              g_config.payment_wallet, kDefaultWallet, kDefaultWallet);
    str_copy_trunc(g_config.payment_wallet, kDefaultWallet, sizeof g_config.payment_wallet);
  }
}

// Reads g_config, so it must follow load_configuration.
void apply_settings(DesktopApiContext* context) {
  telemetry_open(context->client_data_path);
  send_log_init(context->client_data_path, send_log_enabled_at_start(g_config.send_log_enabled != 0));
  core_settings_set(g_config.default_inbox_fee_units, g_config.upload_fee_per_mb_units,
                    g_config.upload_welfare_bytes, (int32_t)g_config.prebreak_dn1_target,
                    (int32_t)g_config.prebreak_dn2_target, g_config.max_attachment_bytes);
}

// The hooks of lower modules that call upward, installed once per start.
void install_product_hooks() {
  coins_install_gate_hooks();
  mail_install_product_hooks();
  transfer_manager_install_default_runners();
  hyl_sync_set_healthy_nodes_fn(health_healthy_servers);
}

void session_boot_scan(DesktopApiContext* context) {
  // The session providers are in place before the scan that decides on the lock.
  coin_detect_install_session_providers();
  t10_boot_scan();
  const int pending = wallet_recovery_pending_count();
  if (pending > 0) log_info(LOG_GEN, "Wallet recovery pending: %d journal(s)", pending);
  // A registry that could not be saved locks the core even if the scan found no reason to. Init
  // then starts no services, and desktop_api_unlock_start tries the save again.
  const bool locked = t10_boot_is_locked() || context->registry_save_failed;
  context_flag_store(context->locked, locked ? 1 : 0);
  wallet_gate_set_frozen(locked);
}

void install_transport(DesktopApiContext* context) {
  memset(&g_transport, 0, sizeof g_transport);
  // A table without send_node is of no use and counts as no transport. The core then runs with a
  // null table, and transport_installed tells desktop_api_start_services to leave out the network
  // workers.
  if (transport_get_ops(&g_transport) == RESULT_SUCCESS && g_transport.send_node) {
    core_set_transport(&g_transport);
    context->transport_installed = 1;
  } else {
    core_set_transport(nullptr);
    context->transport_installed = 0;
  }
}

// Aborting the node sockets fails every later call until the transport is
// shut down, so a stop that keeps the core alive (lock, encryption run)
// takes a fresh table: the password check and the next start need the nodes.
void rearm_transport(DesktopApiContext* context) {
  if (!context->transport_installed) return;
  // The table is taken out of use before its operations are released, so a new call does not find
  // a table whose transport is gone. The shutdown keeps the same order.
  core_set_transport(nullptr);
  transport_release_ops();
  install_transport(context);
}

// Runs once, at the end of init. After a locked start it therefore shows the database closed and
// the workers not running, and a later unlock does not log it again.
void log_self_check(DesktopApiContext* context) {
  log_info(LOG_GEN, "Desktop init: db_open=%d transport=%s tell_retry=%d transfer_manager=%d",
           (int)context->mail_db_open,
           context->transport_installed ? "started (cached table; discovery running)" : "unavailable",
           (int)context->tell_retry_started, (int)context->transfer_manager_running);
  log_info(LOG_GEN,
           "Self-check: log=%s config=%s policy=%s registry_rebased=%d%s identity_coin=%s discovery=%s beacon=%s",
           context->main_log_open ? "OK" : "FAILED", context->config_loaded ? "loaded" : "defaults",
           context->timeout_policy_loaded ? "published" : "defaults", (int)context->registry_paths_rebased,
           context->registry_save_failed ? " (SAVE FAILED - repair not persisted)" : "",
           context->identity_coin_present ? "yes" : "no",
           context_flag_load(context->discovery_state) == DESKTOP_DISCOVERY_RUNNING ? "running" : "not started",
           context_flag_load(context->receiving) ? "running" : "not running");
}

// ---- service steps ---------------------------------------------------------

// Interrupted coin exports found at start, newest wins; held coins and the
// output stay as they are for the user's review.
void note_interrupted_exports(DesktopApiContext* context) {
  // The snapshot owns the wallet paths used in the loop, so what must last is copied into the
  // context before it is freed.
  WalletRegistrySnapshot snapshot{};
  if (wallet_registry_snapshot(&snapshot) != RESULT_SUCCESS) return;
  for (int i = 0; i < snapshot.count; ++i) {
    const char* wallet = snapshot.entries[i].path;
    char review[DESKTOP_EXPORT_PATH_SIZE];
    // The context has room for one review path. Within a wallet the latest review is taken;
    // between wallets a later registry entry replaces an earlier one.
    if (export_review_find_latest(wallet, review, sizeof review) == 1)
      str_copy_trunc(context->export_review_path, review, sizeof context->export_review_path);
    if (!export_journal_exists(wallet)) continue;
    char destination[DESKTOP_EXPORT_PATH_SIZE] = "";
    // RESULT_ERROR alone leads to the manual review. Any other result means the export is waiting,
    // shown by its destination, or by the wallet's path if no destination is known.
    if (export_journal_check_interrupted(wallet, RESULT_SUCCESS, destination, sizeof destination) != RESULT_ERROR) {
      str_copy_trunc(context->export_waiting_path, destination[0] ? destination : wallet,
                     sizeof context->export_waiting_path);
      log_warn(LOG_CMD, "Interrupted coin export waiting for %s; held coins and output were not changed",
               context->export_waiting_path);
    } else if (export_journal_park_for_review(wallet, review, sizeof review) == RESULT_SUCCESS) {
      str_copy_trunc(context->export_review_path, review, sizeof context->export_review_path);
      log_warn(LOG_CMD, "Interrupted coin export preserved for manual review: %s; held coins and output were not changed",
               review);
    } else {
      // Neither waiting nor parked: the journal's own path is recorded, so the user can still be
      // pointed to it.
      snprintf(context->export_journal_path, sizeof context->export_journal_path, "%s/.export-journal", wallet);
      log_warn(LOG_CMD, "Interrupted coin export could not be preserved for review: %s", context->export_journal_path);
    }
  }
  wallet_registry_snapshot_free(&snapshot);
}

void open_mail_database(DesktopApiContext* context, const TransportOps* transport) {
  // A database that is already open is accepted as it is; opening is tried only when it is closed.
  if (ombrix_db_is_open() || ombrix_db_open(context->client_data_path, nullptr, 0) == RESULT_SUCCESS) {
    context->mail_db_open = 1;
    dsend_startup_task_sync();
    inproc_set_paths(context->client_data_path, transport);
    desktop_api_set_aside_interrupted_puts();
  } else {
    context->mail_db_open = 0;
    // Without a database the paths are set only if there is a transport to go with them.
    if (transport) inproc_set_paths(context->client_data_path, transport);
    // The coins of an interrupted put wait aside all the same: its journal
    // cannot be read, so any coin may be one it sent.
    desktop_api_set_aside_interrupted_puts();
  }
}

void start_directory_and_health(DesktopApiContext* context) {
  hyl_local_open(context->client_data_path);
  // The tracker comes up before the manager, and stop_services takes them down in the opposite
  // order.
  health_tracker_init();
  char wallets[PATHS_MAX + 1];
  if (child_path(context, CORE_WALLETS_DIR_NAME, wallets, sizeof wallets)) mail_identity_refresh(wallets);
  if (health_manager_start() != RESULT_SUCCESS) log_warn(LOG_GEN, "Health manager could not start");
}

// Called only with a transport. The directory sync depends on its setting and not on the mail
// database, so it starts first; everything after the check below needs the database.
void start_network_workers(DesktopApiContext* context, const TransportOps* transport) {
  if (g_config.hyl_sync_enabled) {
    HylSyncSettings settings = hyl_sync_settings_default();
    settings.enabled = 1;
    settings.interval_minutes = (int32_t)g_config.hyl_sync_interval_minutes;
    if (hyl_sync_start(context->client_data_path, &settings) != RESULT_SUCCESS)
      log_warn(LOG_GEN, "HYL sync worker could not start");
  }
  if (!context->mail_db_open) return;
  send_task_publish_pending();
  char default_wallet[PATHS_MAX + 1];
  snprintf(default_wallet, sizeof default_wallet, "%s/%s/%s", context->client_data_path, CORE_WALLETS_DIR_NAME,
           kDefaultWallet);
  ombrix_pool_init_background(default_wallet);  // before the send worker reserves
  // The started flags are set on success only, because stop_services uses them to decide which
  // workers it has to stop and join.
  if (tell_retry_start(transport, default_wallet) == RESULT_SUCCESS) context->tell_retry_started = 1;
  char db_path[PATHS_MAX + 1];
  if (child_path(context, MAIL_DB_FILE_NAME, db_path, sizeof db_path) &&
      transfer_manager_init(db_path, transport) == RESULT_SUCCESS)
    context->transfer_manager_running = 1;
}

}  // namespace

// The address stays the same for the life of the process, but the next init overwrites the content
// in place.
const CoreConfig* desktop_api_config() { return &g_config; }

void desktop_api_set_mail_callback(DesktopApiContext* context, DesktopApiMailFn callback, void* callback_context) {
  if (!context) return;
  // Both fields change under one lock, so a notice cannot pair a new function with the old
  // context. A null callback turns the notices off.
  MutexLock lock(g_mail_callback_mutex);
  context->mail_callback = callback;
  context->mail_callback_context = callback_context;
}

// Copies the pair under the lock and calls outside it, so the callback may itself set a new
// callback without blocking on the mutex. A call already copied can still run just after a
// replacement, so the old callback context must outlive it.
void desktop_api_mail_notify(DesktopApiContext* context, const char* guid_hex, uint32_t sender_serial_number) {
  if (!context) return;
  DesktopApiMailFn callback = nullptr;
  void* callback_context = nullptr;
  {
    MutexLock lock(g_mail_callback_mutex);
    callback = context->mail_callback;
    callback_context = context->mail_callback_context;
  }
  if (callback) callback(callback_context, guid_hex, sender_serial_number);
}

void desktop_api_ensure_wallets(DesktopApiContext* context) {
  if (!context) return;
  char wallets[PATHS_MAX + 1];
  if (!child_path(context, CORE_WALLETS_DIR_NAME, wallets, sizeof wallets)) return;
  // Each wallet is handled by itself: a failure skips to the next name, so a problem with Default
  // does not keep Mail from being registered.
  for (const char* name : {kDefaultWallet, kMailWallet}) {
    if (wallet_create_named(wallets, name) != RESULT_SUCCESS) continue;
    char path[PATHS_MAX + 1];
    if (path_join(path, sizeof path, wallets, name) != 0) continue;
    // The count before and after tells a new registration from a known wallet; the registry file
    // is written only when the count grew.
    const int before = wallet_registry_count();
    if (wallet_registry_add(path, 0) != RESULT_SUCCESS) continue;
    if (wallet_registry_count() > before && wallet_registry_save(context->client_data_path) != RESULT_SUCCESS) {
      context->registry_save_failed = 1;
      log_error(LOG_GEN, "Wallet registry: new wallet registration could not be saved");
    }
  }
}

DesktopApiCode desktop_api_init(DesktopApiContext* context, const char* data_root, int reserved,
                                DesktopApiTaskEventFn task_event_callback, void* task_event_user_data,
                                DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  // The window may set its mail callback before init. The pair is saved here and put back after
  // the memset, which would otherwise wipe it.
  DesktopApiMailFn mail = nullptr;
  void* mail_context = nullptr;
  {
    MutexLock lock(g_mail_callback_mutex);
    mail = context->mail_callback;
    mail_context = context->mail_callback_context;
  }
  memset(context, 0, sizeof *context);
  // Zero is a valid descriptor, so the cleared field needs -1 to mean that no lock file is held.
  context->lock_fd = -1;
  context->started_at = int64_t(time(nullptr));
  desktop_api_set_mail_callback(context, mail, mail_context);
  context->task_event_callback = task_event_callback;
  context->task_event_user_data = task_event_user_data;

  // The folder is claimed before anything is written into it. A refusal returns with `ready` still
  // 0, so a later shutdown does not release a guard this context does not hold.
  const DataFolderGuardCode guard = data_folder_guard_acquire(context, data_root, reserved);
  if (guard != DATA_FOLDER_GUARD_OK)
    return desktop_api_result_set(result, data_folder_guard_api_code(guard), data_folder_guard_text(guard));

  const CoreResult layout = bootstrap_wallets_dir(context->client_data_path);
  open_main_log(context);
  log_start_header(context, layout);

  desktop_api_lock_setup();
  platform_set_data_dir(context->client_data_path);  // also the task service's folder
  http_global_init();
  load_configuration(context);
  apply_settings(context);

  int rebased = 0;
  if (wallet_registry_rebase_report(context->client_data_path, &rebased) != RESULT_SUCCESS)
    context->registry_save_failed = 1;
  context->registry_paths_rebased = (uint32_t)(rebased < 0 ? 0 : rebased);
  // Comes before session_boot_scan, because a failed save in here must still be able to keep the
  // core locked.
  desktop_api_ensure_wallets(context);
  install_product_hooks();
  session_boot_scan(context);
  install_transport(context);
  // desktop_api_unlock_start refuses a context that is not ready, so this must be set first. Its
  // answer is dropped: init succeeds even if the services do not start, and services_started tells
  // the difference.
  context->ready = 1;
  if (!context_flag_load(context->locked)) desktop_api_unlock_start(context, nullptr);
  context->next_task_number = 1;
  log_self_check(context);
  return DESKTOP_API_OK;
}

DesktopApiCode desktop_api_unlock_start(DesktopApiContext* context, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context || !context->ready) return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "desktop api is not ready");
  // A second unlock is a success that does nothing, so no worker is started twice.
  if (context->services_started) return DESKTOP_API_OK;
  if (context->registry_save_failed) {
    // While the registry still cannot be saved, the core stays locked and the caller may simply
    // try again.
    if (wallet_registry_save(context->client_data_path) != RESULT_SUCCESS)
      return desktop_api_result_set(result, DESKTOP_API_FAILED,
                                    "Cannot save wallet registry. Restore write access to Client_Data and retry.");
    context->registry_save_failed = 0;
    // The lock may have come from the failed save alone. A new scan tells whether the coins need a
    // password as well, and flag and gate follow that answer.
    t10_boot_scan();
    const bool locked = t10_boot_is_locked();
    context_flag_store(context->locked, locked ? 1 : 0);
    wallet_gate_set_frozen(locked);
  }
  return desktop_api_start_services(context, result);
}

DesktopApiCode desktop_api_start_services(DesktopApiContext* context, DesktopApiResult* result) {
  desktop_api_result_clear(result);
  if (!context) return desktop_api_result_set(result, DESKTOP_API_BAD_ARGUMENTS, "api is null");
  // An unlocked flag is not enough: encrypted files also call for a confirmed session. With
  // neither a lock nor encrypted files no password is needed.
  if ((context_flag_load(context->locked) || t10_wallet_has_encrypted_files()) && !t10_session_is_confirmed())
    return desktop_api_result_set(result, DESKTOP_API_NOT_READY, "Unlock and confirm the coin password first");
  wallet_gate_set_frozen(false);
  t10_run_post_confirm_hook();
  note_interrupted_exports(context);
  // Repeated so that the gate is open from here on, whatever the hook and the export check did to
  // it.
  wallet_gate_set_frozen(false);
  const TransportOps* transport = context->transport_installed ? core_transport() : nullptr;
  context_flag_store(context->locked, 0);
  context->services_started = 1;
  open_mail_database(context, transport);
  start_directory_and_health(context);
  if (transport) {
    start_network_workers(context, transport);
  } else if (context->mail_db_open) {
    // start_network_workers publishes the pending sends when there is a transport. Without one it
    // is not called, so that step is done here.
    send_task_publish_pending();
  }
  context->ready = 1;
  if (transport) desktop_api_discovery_start(context);
  // With discovery running the boot sequence is not started from here; without it, this call is
  // what starts it.
  if (context_flag_load(context->discovery_state) != DESKTOP_DISCOVERY_RUNNING) desktop_api_boot_sequence(context);
  return DESKTOP_API_OK;
}

namespace {

// A stop for the shut-down leaves the transport to it; any other stop (lock,
// encryption run) keeps the core alive and re-arms the transport.
void stop_services(DesktopApiContext* context, bool for_exit) {
  // Locked before anything is stopped, so requests that check the flag are refused while the
  // services go down. It stays set afterwards, and the next start has to pass the session check
  // again.
  context_flag_store(context->locked, 1);
  context_flag_store(context->shutting_down, 1);
  // Beacon and transfers are first told to stop and waited for further down, so they can wind down
  // while the other workers are joined.
  desktop_api_beacon_stop_request(context);
  if (context->transfer_manager_running) transfer_manager_begin_shutdown();
  desktop_api_download_retry_stop(context);
  if (context->tell_retry_started) {
    tell_retry_stop_request();
    tell_retry_join();
    context->tell_retry_started = 0;
  }
  // The send worker was told to stop: a send on its own thread ends its
  // upload at once, and leaves the rest to the next start.
  desktop_api_sends_join();
  // The sockets are aborted before the transfer manager is shut down, so its calls to the nodes
  // fail instead of holding up the wait. The abort, the discovery join and the beacon release come
  // again below for a run without a transfer manager, so each must bear a second call.
  if (context->transfer_manager_running) {
    transport_abort_all();
    desktop_api_discovery_join(context);
    desktop_api_beacon_release(context);
    transfer_manager_shutdown();
    context->transfer_manager_running = 0;
  }
  desktop_api_discovery_join(context);
  desktop_api_boot_recovery_join(context);
  desktop_api_boot_health_join(context);
  transport_abort_all();
  hyl_sync_stop();
  desktop_api_beacon_release(context);
  hyl_local_close();
  registry_close();
  health_manager_stop();
  health_tracker_shutdown();
  // Closed after the send, retry, transfer and boot threads were joined above, since these may
  // still use the database until they end.
  if (context->mail_db_open) {
    ombrix_db_close();
    context->mail_db_open = 0;
  }
  desktop_api_lock();
  mail_identity_set_cached(nullptr);
  desktop_api_unlock();
  if (!for_exit) rearm_transport(context);
  inproc_set_paths(context->client_data_path, nullptr);
  // The claims of the last boot are cleared, so the next start can go through the boot sequence
  // again.
  context_flag_store(context->boot_claimed, 0);
  context_flag_store(context->boot_receiving_tried, 0);
  context->services_started = 0;
  context_flag_store(context->discovery_state, DESKTOP_DISCOVERY_NOT_STARTED);
  // Cleared last, so code that checks the flag sees a stop in progress until everything above is
  // done.
  context_flag_store(context->shutting_down, 0);
}

}  // namespace

void desktop_api_stop_services(DesktopApiContext* context) {
  if (context) stop_services(context, false);
}

void desktop_api_shutdown(DesktopApiContext* context) {
  if (!context) return;
  context_flag_store(context->shutting_down, 1);
  stop_services(context, true);
  // stop_services clears the flag at its end because a lock is followed by another start. Here no
  // start follows, so it is set again.
  context_flag_store(context->shutting_down, 1);
  if (context->transport_installed) {
    inproc_set_paths(context->client_data_path, nullptr);
    core_set_transport(nullptr);
    transport_release_ops();
    context->transport_installed = 0;
  }
  // Catches a database that is open although mail_db_open was not set, which stop_services leaves
  // alone.
  if (ombrix_db_is_open()) ombrix_db_close();
  t10_logout();
  context->services_started = 0;
  context_flag_store(context->locked, 1);
  platform_set_data_dir(nullptr);
  // Only an init that passed the guard sets `ready`, so the guard is released by its holder.
  // Clearing the flag afterwards keeps a second shutdown from releasing it again.
  if (context->ready) data_folder_guard_release(context);
  context->ready = 0;
  send_log_close();
  telemetry_timeout_report();
  telemetry_close();
  const char* reason = context->shutdown_reason;
  if (!reason[0]) {
    log_info(LOG_GEN, "Ombrix desktop shutdown complete");
  } else if (strcmp(reason, DESKTOP_SHUTDOWN_USER_REQUEST) == 0) {
    log_info(LOG_GEN, "Ombrix desktop shutdown complete " DESKTOP_SHUTDOWN_USER_REQUEST);
  } else {
    int rc = 0;
    char tail = 0;
    // Two matches and a closing bracket are needed. The prefix followed by "7)" gives 7 and the
    // bracket, and the number is printed anew; the prefix followed by "7" alone matches once and
    // is logged as it stands.
    if (sscanf(reason, DESKTOP_SHUTDOWN_ERROR_PREFIX "%d%c", &rc, &tail) == 2 && tail == ')')
      log_info(LOG_GEN, "Ombrix desktop shutdown complete " DESKTOP_SHUTDOWN_ERROR_PREFIX "%d)", rc);
    else
      log_info(LOG_GEN, "Ombrix desktop shutdown complete %s", reason);
  }
  // Comes last, so the lines above still reach the file.
  log_shutdown();
  context->main_log_open = 0;
}

// ---------------------------------------------------------------------------
// Version marker

namespace {

// The version token of a "Ombrix desktop <version> starting" line, or "".
std::string started_version(const char* line) {
  static const char kPrefix[] = "Ombrix desktop ";
  const char* at = strstr(line, kPrefix);
  if (!at) return "";
  // sizeof counts the terminating zero, hence the minus one to land on the first character of the
  // version.
  const char* token = at + sizeof kPrefix - 1;
  const char* end = strchr(token, ' ');
  if (!end) return "";
  const size_t length = (size_t)(end - token);
  // Shutdown lines share the prefix and are sorted out here: in "Ombrix desktop shutdown complete"
  // the token is "shutdown", but " complete" follows it and not " starting".
  if (length < 1 || length > 63 || strncmp(end, " starting", 9) != 0) return "";
  std::string version(token, length);
  return version_parse(version.c_str(), nullptr) == 1 ? version : "";
}

}  // namespace

// Answers 1 with a message when an older build was the last to start after the marked version, and
// 0 otherwise, also for missing arguments or a path that does not fit. The marker is then
// rewritten with the running version.
int desktop_api_version_marker(const char* client_data, const char* log_path, const char* running, char* message,
                               size_t size) {
  if (!client_data || !log_path || !running || !message || size == 0) return 0;
  message[0] = '\0';
  char marker_path[PATHS_MAX + 1];
  if (path_join(marker_path, sizeof marker_path, client_data, DESKTOP_VERSION_MARKER_FILE) != 0) return 0;

  std::string marker;
  if (FILE* f = os_fopen(marker_path, "r")) {
    char line[64];
    if (fgets(line, sizeof line, f)) {
      line[strcspn(line, "\r\n")] = '\0';
      // A missing file or a line that is no version leaves the marker empty. `seen` then stays
      // false and no warning can follow.
      if (version_parse(line, nullptr) == 1) marker = line;
    }
    fclose(f);
  }
  std::string last_started;
  bool seen = false;
  if (FILE* f = os_fopen(log_path, "r")) {
    char line[1024];
    while (fgets(line, sizeof line, f)) {
      const std::string version = started_version(line);
      if (version.empty()) continue;
      // Overwritten by each start line, so the last one in the file remains.
      last_started = version;
      if (!marker.empty() && version == marker) seen = true;
    }
    fclose(f);
  }
  int answer = 0;
  // With marker 2.0.0, logged starts of 2.0.0 and then 1.9.0, and 2.0.0 running, 1.9.0 is below
  // the marker and below the running version, so the warning is given. With 1.9.0 itself running
  // the second comparison fails and nothing is said.
  if (seen && version_compare(last_started.c_str(), marker.c_str()) < 0 &&
      version_compare(running, last_started.c_str()) > 0) {
    snprintf(message, size,
             "An older Ombrix %s opened Client_Data after version %s. Check for data changed by the older build.",
             last_started.c_str(), marker.c_str());
    answer = 1;
  }
  // Written after the comparison, which needs the old content, and also after a warning. A failed
  // write does not change the answer.
  if (FILE* f = os_fopen(marker_path, "w")) {
    fprintf(f, "%s\n", running);
    fclose(f);
  }
  return answer;
}

// Chooses the log for the version check: the archived main log whose name sorts last, or the live
// main log if the archive folder is missing or holds none.
bool desktop_api_version_marker_log(const char* client_data, char* out, size_t size) {
  if (!client_data || !out || size == 0) return false;
  out[0] = '\0';
  char archive_dir[PATHS_MAX + 1];
  if (path_join(archive_dir, sizeof archive_dir, client_data, LOG_ROTATE_ARCHIVE_DIR) == 0) {
    std::string newest;
    if (DIR* d = opendir(archive_dir)) {
      while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        const size_t length = strlen(name);
        // Prefix and suffix take 5 and 4 characters, so a name under 9 could match both only by
        // overlapping. The length test also comes before the suffix is read from the end.
        if (strncmp(name, "main-", 5) != 0 || length < 9 || strcmp(name + length - 4, ".log") != 0) continue;
        // Compares names, not file times, so the result is the newest log only as long as the
        // archive names sort by age.
        if (newest.empty() || strcmp(name, newest.c_str()) > 0) newest = name;
      }
      closedir(d);
    }
    if (!newest.empty()) return path_join(out, size, archive_dir, newest.c_str()) == 0;
  }
  return path_join(out, size, client_data, DESKTOP_MAIN_LOG_FILE) == 0;
}
