/*
 * Connects the GUI to a source of core operations chosen by app->core_mode: sample data for
 * "fake", a separate core program for "rest", the in-process core for anything else. The two live
 * paths share one order: data folder, arena, log, core, operations table, and last an AppState
 * that shows "Connecting...". What they set up is kept in the app record, and a failure once the
 * log is open ends in bind_failed. The REST path tries a core that is already running before it
 * starts one.
 */
#include "gui/shell/core_binding.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bindings/core_ops.h"
#include "bindings/fake_core.h"
#include "bindings/inproc_binding.h"
#include "bindings/rest_client.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/data_folder_guard.h"
#include "gui/shell/app.h"
#include "gui/shell/live_events.h"
#include "gui/shell/skerro_log.h"
#include "updates/layout_migration.h"

namespace {

enum : int { BIND_OK = 0, BIND_FAILED = 1 };

// 0 for a hidden run and for one that exits after its first frame; in those runs
// mailbox_failure_shown leaves out the message box too.
int notice_to_stderr(const App* app) { return !app->hidden && !app->first_frame_exit; }

#define MAILBOX_OPEN_TITLE "Ombrix: this mailbox is already open"
#define MAILBOX_FAILED_TITLE "Ombrix could not open this mailbox"

// A variable that is set but empty counts as no display.
bool display_present() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 && x11[0]) || (wayland && wayland[0]);
}

// The mailbox could not be opened, so no window will open: the notice goes
// to the terminal and, when a display is there, into a message box as well
// (a program started from a menu has no terminal anyone reads).
void mailbox_failure_shown(App* app, const char* reason, int already_open) {
  char notice[APP_NOTICE_MAX + 1];
  // Comes before the early return because this call also gives the terminal notice and fills the
  // text the box shows.
  app_mailbox_failure_notice(app->data_dir, reason, already_open, notice_to_stderr(app), notice, sizeof notice);
  if (!notice_to_stderr(app) || !display_present()) return;
  // SDL allows this call before SDL_Init and without a parent window, which is what start-up needs
  // here. It blocks until the box is closed; a failure is only logged, as the notice has already
  // been given.
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, already_open ? MAILBOX_OPEN_TITLE : MAILBOX_FAILED_TITLE, notice,
                               nullptr) != 0)
    skerro_log("mailbox notice box not shown: %s", SDL_GetError());
}

// The data folder: --data-dir, else the program's folder, else ".".
void data_folder(App* app, const AppOptions* options, const char* argv0) {
  if (options->data_dir[0]) {
    str_copy_bounded(app->data_dir, sizeof app->data_dir, options->data_dir);
    return;
  }
  app_exe_dir(app->data_dir, argv0);
  // An empty folder would turn "%s/Client_Data" into a path at the file system root; "." keeps it
  // relative to the current folder.
  if (app->data_dir[0] == '\0') str_copy_bounded(app->data_dir, sizeof app->data_dir, ".");
}

void gui_log_open(const App* app) {
  // The ending "/Client_Data/skerro.log" takes 23 characters and the terminator one, which leaves
  // 264 for the data folder.
  char path[288];
  std::snprintf(path, sizeof path, "%s/Client_Data/skerro.log", app->data_dir);
  skerro_log_open(path);
}

// The common end of a live binding: AppState filled against a table whose
// every operation answers at once; the job thread then uses the real one.
// The record is the one app_allocate zero-filled.
void live_binding_end(App* app) {
  // Serves only to fill the state here on the main thread; app->ops keeps the real table, whose
  // calls could take long.
  CoreOps placeholder;
  null_core_ops_init(&placeholder);
  app_state_init_zeroed(&app->state, &placeholder);
  str_copy_bounded(app->state.identity_address, sizeof app->state.identity_address, "Connecting...");
  // The placeholder table supplies no real list, so the first load is requested here.
  app->state.list_refresh_pending = 1;
}

// Undoes what both live paths have opened. It closes the log, so a caller must write its last
// lines before calling it; the cleared pointer keeps the destroyed arena from being used again.
void bind_failed(App* app) {
  skerro_log_close();
  arena_destroy(app->arena);
  app->arena = nullptr;
}

void migrate(App* app, bool* migrated) {
  MigrationOutcome outcome;
  // Zeroed first, so the message reads as empty, and is logged as "(unknown)", if the migration
  // fails without setting one.
  std::memset(&outcome, 0, sizeof outcome);
  *migrated = desktop_run_migration(app->data_dir, &outcome) == 0;
  // A failed migration does not stop the start; it is logged, and `migrated` stays false so that
  // bind_inproc skips the archive step. A run with nothing to migrate logs nothing.
  if (!*migrated) {
    skerro_log("migration: %s", outcome.message[0] ? outcome.message : "(unknown)");
  } else if (outcome.steps_completed > 0) {
    skerro_log("migration: %d step(s) completed (settings copied %d, helpers published %d)", outcome.steps_completed,
               outcome.settings_copied, outcome.helpers_published);
  }
}

void archive_legacy(App* app) {
  char client_data[300];
  char archive[1024];
  std::snprintf(client_data, sizeof client_data, "%s/Client_Data", app->data_dir);
  // Above 0 means files were moved, below 0 that it failed; 0 means there was nothing to move and
  // is not logged.
  const int moved = layout_migration_archive_legacy(client_data, archive, sizeof archive);
  if (moved > 0) skerro_log("migration: moved obsolete Electron files into Client_Data/Legacy/electron archive");
  if (moved < 0) skerro_log("migration: could not archive obsolete Electron files; originals retained when possible");
}

int bind_inproc(App* app, const AppOptions* options, const char* argv0) {
  data_folder(app, options, argv0);
  app->arena = arena_create(APP_ARENA_BYTES);
  // Neither the log nor the arena exists yet, so there is nothing for bind_failed to undo.
  if (!app->arena) return BIND_FAILED;
  gui_log_open(app);
  skerro_log("skerro %s starting (--core=inproc, data dir %s)", SKERRO_VERSION_TEXT, app->data_dir);
  app->desktop = new (std::nothrow) DesktopApiContext{};
  if (!app->desktop) {
    bind_failed(app);
    return BIND_FAILED;
  }
  bool migrated = false;
  // Has to run before desktop_api_init, which opens the data folder that the migration may still
  // rearrange.
  migrate(app, &migrated);
  DesktopApiResult result;
  desktop_api_result_clear(&result);
  if (desktop_api_init(app->desktop, app->data_dir, 0, nullptr, nullptr, &result) != DESKTOP_API_OK) {
    // A conflict means that another process holds this mailbox; it chooses the log line, the
    // notice and the title of the box.
    const bool in_use = result.code == DESKTOP_API_CONFLICT;
    skerro_log("inproc desktop_api_init failed: %s", result.message[0] ? result.message : "(unknown)");
    skerro_log(in_use ? "Ombrix exiting (mailbox already open)" : "Ombrix exiting (could not open mailbox)");
    // Before bind_failed, because it may still log that the box could not be shown.
    mailbox_failure_shown(app, result.message, in_use);
    bind_failed(app);
    return BIND_FAILED;
  }
  // Left until the core has opened the mailbox, so the old files stay in place when the migration
  // or the opening fails.
  if (migrated) archive_legacy(app);
  app->inproc_active = 1;
  inproc_ops_init(&app->ops, app->desktop);
  inproc_set_progress_callback(&app->ops, app_core_progress_cb, app);
  app->core_bound = 1;
  skerro_log("inproc ready (db_open=%d transport=%d)", (int)app->desktop->mail_db_open,
             (int)app->desktop->transport_installed);
  if (app->desktop->main_log_open)
    skerro_log("core log -> %s", app->desktop->main_log_path);
  else
    skerro_log("core log NOT open: main.log could not be created; core diagnostics are lost");
  live_binding_end(app);
  return BIND_OK;
}

// The default core program beside this one, when it can be opened.
void core_program_search(App* app, const char* argv0) {
  char dir[256];
  app_exe_dir(dir, argv0);
  // With an empty folder the slash is dropped too: the path is then "core.exe" in the current
  // folder, not "/core.exe" at the root.
  const char* slash = dir[0] ? "/" : "";
  const char* names[2] = {"core.exe", "backend/core.exe"};
  for (const char* name : names) {
    char path[512];
    std::snprintf(path, sizeof path, "%s%s%s", dir, slash, name);
    // Opening it proves only that the file exists and can be read. The first match wins; with no
    // match program_path stays as it was, and rest_connect reports an empty one.
    if (FILE* f = std::fopen(path, "rb")) {
      std::fclose(f);
      str_copy_bounded(app->host.program_path, sizeof app->host.program_path, path);
      return;
    }
  }
}

// Binds the transport to `port` with the host's token and probes it.
bool attach_and_probe(App* app, int32_t port) {
  // The services table keeps its own connection and is told first, if it has the slot; the probe
  // below goes through app->rest.
  if (app->services.core_attach) app->services.core_attach(app->services.user_data, port, app->core_token);
  rest_transport_init(&app->rest, "127.0.0.1", port, app->core_token);
  return core_probe_alive(app->rest.record, app->rest.call, app->arena);
}

bool rest_spawn(App* app) {
  core_spawn_prepare(app->data_dir);
  // Passed by address, as is the token: the transport below uses whatever port and token the spawn
  // call leaves in them.
  int32_t port = app->host.port;
  char token[128] = "";
  // A table without the spawn slot counts as a failed spawn; any value but 0 does.
  const int spawned =
      app->services.core_spawn ? app->services.core_spawn(app->services.user_data, &port, token, sizeof token) : 2;
  if (spawned != 0) {
    skerro_log("core spawn failed (%s)", app->host.program_path);
    return false;
  }
  rest_transport_init(&app->rest, "127.0.0.1", port, token);
  // A process that started is not yet a usable core, so it must also answer the version call.
  if (!core_probe_alive(app->rest.record, app->rest.call, app->arena)) {
    skerro_log("spawned core on port %d but it does not answer", port);
    return false;
  }
  skerro_log("spawned %s on port %d (data dir %s)", app->host.program_path, port, app->data_dir);
  return true;
}

// Attach to a running core or spawn one; true when connected.
bool rest_connect(App* app) {
  // No fixed port was given: try the port recorded in the data folder, then start a core on a port
  // of our own choosing.
  if (app->core_port < 1) {
    int32_t file_port = 0;
    if (core_port_file_read(app->data_dir, &file_port)) {
      // The file can outlive the core that wrote it, so the port counts only when something
      // answers there.
      if (attach_and_probe(app, file_port)) {
        skerro_log("attached to running core on port %d (core.port)", file_port);
        return true;
      }
      skerro_log("stale core.port (%d); spawning", file_port);
    }
    // Checked only now, because attaching to a running core needs no program.
    if (app->host.program_path[0] == '\0') {
      skerro_log("core.exe not found; pass --core-exe PATH");
      return false;
    }
    // A port already set in the host record is kept; a free one is picked only when there is none.
    if (app->host.port < 1) {
      app->host.port = net_pick_free_port();
      if (app->host.port < 1) {
        skerro_log("could not pick a free TCP port for core");
        return false;
      }
      skerro_log("spawn will use core -port %d", app->host.port);
    }
    return rest_spawn(app);
  }
  if (attach_and_probe(app, app->core_port)) {
    skerro_log("attached to core on port %d", app->core_port);
    return true;
  }
  skerro_log("no core answering on port %d; will spawn one pinned there", app->core_port);
  // The new core is pinned to the requested port, so it is reached where the caller asked for it.
  app->host.port = app->core_port;
  if (app->host.program_path[0] == '\0') {
    skerro_log("core.exe not found; pass --core-exe PATH");
    return false;
  }
  return rest_spawn(app);
}

int bind_rest(App* app, const AppOptions* options, const char* argv0) {
  // A path given in the options is taken as it is; the search beside the program runs only without
  // one.
  if (options->core_exe[0])
    str_copy_bounded(app->host.program_path, sizeof app->host.program_path, options->core_exe);
  else
    core_program_search(app, argv0);
  data_folder(app, options, argv0);
  app->arena = arena_create(APP_ARENA_BYTES);
  if (!app->arena) return BIND_FAILED;
  gui_log_open(app);
  skerro_log("skerro %s starting (--core=rest, data dir %s)", SKERRO_VERSION_TEXT, app->data_dir);
  // Replaced by a real number before rest_connect. Nothing should answer on a free port, so the
  // usual result is a core spawned there; a failed pick (below 1) falls into the branch without a
  // fixed port.
  if (app->core_port == APP_CORE_PORT_RANDOM) {
    app->core_port = net_pick_free_port();
    skerro_log("random port picked: %d", app->core_port);
  }
  if (!rest_connect(app)) {
    skerro_log("Ombrix exiting (could not connect to mailbox core)");
    // No buffer is passed because no message box follows on this path.
    app_mailbox_failure_notice(app->data_dir, "the mailbox core did not start or connect", 0, notice_to_stderr(app),
                               nullptr, 0);
    bind_failed(app);
    return BIND_FAILED;
  }
  rest_client_ops_init(&app->ops, &app->rest, app->arena);
  rest_client_set_notify(&app->ops, app_core_progress_cb, app);
  app->core_bound = 1;
  live_binding_end(app);
  return BIND_OK;
}

}  // namespace

bool core_probe_alive(void* record, RestCallFn call, ByteArena* arena) {
  if (!call) return false;
  const char* reply = nullptr;
  size_t length = 0;
  const CoreCode code = call(record, "kaldu.version", nullptr, arena, &reply, &length);
  // Worked out before the reset, since the reply may lie in the arena.
  const bool alive = code == 0 && reply && reply[0] != '\0';
  // Drops everything in the arena, not just this reply, so nothing still needed may be in it when
  // a probe runs.
  arena_reset(arena);
  return alive;
}

int app_core_bind(App* app, const AppOptions* options, const char* argv0) {
  if (std::strcmp(app->core_mode, "fake") == 0) {
    fake_core_ops_init(&app->ops);
    // Sample data answers at once, so the state is filled straight from the real table, with no
    // placeholder, arena or log.
    return app_state_init_zeroed(&app->state, &app->ops) == 0 ? BIND_OK : BIND_FAILED;
  }
  if (std::strcmp(app->core_mode, "rest") == 0) return bind_rest(app, options, argv0);
  return bind_inproc(app, options, argv0);
}
