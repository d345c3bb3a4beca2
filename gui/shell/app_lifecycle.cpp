// The program's start-up and shut-down around the frame loop.
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "bindings/inproc_binding.h"
#include "bindings/rest_client.h"
#include "core/log_rotate.h"
#include "core/paths.h"
#include "core/platform.h"
#include "desktop_api/core_startup.h"
#include "desktop_api/receiving.h"
#include "gui/job_system.h"
#include "gui/shell/app.h"
#include "gui/shell/app_steps.h"
#include "gui/shell/core_binding.h"
#include "gui/shell/frame_loop.h"
#include "gui/shell/gl_warm.h"
#include "gui/shell/live_events.h"
#include "gui/shell/skerro_log.h"
#include "gui/shell/sound.h"
#include "gui/shell/start_page.h"
#include "hosting/hosting_backend.h"
#include "render/theme_registry.h"
#include "updates/update_check.h"
#include "updates/update_recovery.h"

namespace {

// Passes when the three folder paths can be formed and the data folder exists as a directory. The
// server and updates folders need not exist yet, because only their paths are asked for.
bool self_test_passes() {
  char data[PATHS_MAX + 1], server[PATHS_MAX + 1], updates[PATHS_MAX + 1];
  if (paths_data_dir(data, sizeof data) != 0 || paths_server_dir(server, sizeof server) != 0 ||
      paths_updates_dir(updates, sizeof updates) != 0)
    return false;
  bool is_dir = false;
  return os_stat_exists(data, &is_dir) && is_dir;
}

void exit_marker_open() {
  char data[PATHS_MAX + 1];
  if (paths_data_dir(data, sizeof data) == 0) exit_trace_open(data);
}

// APP_CONTINUE, or APP_EXIT_OK once the recovery script was launched.
int update_recovery_step(const AppOptions* options) {
  // The sign decides: above zero the script is running and this process must leave, zero continues
  // silently, below zero continues after printing the notice. With update_recovery_failed set, the
  // resume is not attempted again and the notice is printed directly.
  const int resumed = options->update_recovery_failed ? -1 : update_recovery_resume();
  if (resumed > 0) return APP_EXIT_OK;
  if (resumed == 0) return APP_CONTINUE;
  char updates[PATHS_MAX + 1];
  // This relative path is only text for the notice, so the user still reads where to look when the
  // real path cannot be formed.
  if (paths_updates_dir(updates, sizeof updates) != 0) str_copy_bounded(updates, sizeof updates, "Client_Data/Updates");
  char notice[9000];
  std::snprintf(notice, sizeof notice, RECOVERY_NOTICE_FORMAT, updates, updates);
  std::fprintf(stderr, "%s\n", notice);
  std::fflush(stderr);
  return APP_CONTINUE;
}

App* app_allocate() {
  void* block = std::calloc(1, sizeof(App));
  if (!block) return nullptr;
  App* app = static_cast<App*>(block);
  // The rest of the record starts as zero bytes, but the lock needs its constructor. app_free
  // pairs this with an explicit destructor call, since free runs none.
  new (&app->state.ring.lock) Mutex();
  return app;
}

// Frees what the record owns, then the record. The arena is not among these: app_release destroys
// it first, while it can still be reached through the record. No other thread may still use the
// record here.
void app_free(App* app) {
  std::free(app->state.trackers);
  std::free(app->state.contacts_index);
  app->state.ring.lock.~Mutex();
  delete app->desktop;
  std::free(app);
}

void copy_options(App* app, const AppOptions* o, int argc, char** argv) {
  str_copy_bounded(app->core_mode, sizeof app->core_mode, o->core_mode);
  app->core_port = o->core_port;
  str_copy_bounded(app->core_token, sizeof app->core_token, o->core_token);
  app->first_frame_exit = o->first_frame_exit;
  app->hidden = o->hidden;
  app->automation = o->automation;
  str_copy_bounded(app->automation_name, sizeof app->automation_name, o->automation_name);
  str_copy_bounded(app->screenshot_path, sizeof app->screenshot_path, o->screenshot);
  app->screenshot_delay_ms = o->screenshot_delay_ms;
  app->content_scale = 1.0f;
  app_args_text(argc, argv, app->args_text, sizeof app->args_text);
}

void theme_step(App* app, const AppOptions* options) {
  theme_defaults(&app->theme);
  paths_install_dir_override(options->data_dir[0] ? options->data_dir : nullptr);
  char themes[PATHS_MAX + 1];
  // Without a themes folder the scan is left out, and the theme keeps the defaults set above.
  if (paths_themes_dir(themes, sizeof themes) == 0) theme_scan_installed(themes);
}

// Adapts update_progress_poll, which counts in unsigned 64-bit values, to the signed hook type.
// done and total may be null; stage is handed on as it is.
int32_t update_hook(int32_t request, int32_t* stage, int64_t* done, int64_t* total) {
  uint64_t d = 0, t = 0;
  const int answer = update_progress_poll(request, stage, &d, &t);
  if (done) *done = (int64_t)d;
  if (total) *total = (int64_t)t;
  return answer;
}

int32_t transfer_check(int32_t* count, char* text, size_t size) {
  int n = 0;
  const int answer = update_pending_transfers_count(&n, text, size);
  if (count) *count = n;
  return answer;
}

// Must follow the core binding, because core_bound and inproc_active choose the live source.
// Failing to create the job system is logged and start-up goes on with app->jobs null.
void workers_step(App* app) {
  app->jobs = job_system_create(&app->ops, app->arena);
  if (!app->jobs)
    skerro_log("could not start the job thread");
  else
    ui_event_ring_set_wake(&app->state.ring, app->jobs, app->jobs->wake_event_type);
  if (app->core_bound) {
    if (app->services.core_port) app->live = live_sse_start(app->services.core_port(app->services.user_data));
    // The in-process bridge is used only when the core_port service gave no live source, so the
    // two never both fill app->live.
    if (app->inproc_active && !app->live) {
      app->live = live_inproc_bridge_create();
      desktop_api_set_mail_callback(app->desktop, live_bridge_on_mail, app);
      skerro_log(app->live ? "live: in-process beacon -> GUI (ready)" : "live: in-process beacon -> GUI (FAILED)");
    }
  }
  job_set_update_progress_hook(update_hook);
  // The check asks about pending transfers, so it is installed only when the in-process core has
  // its transfer manager running.
  if (app->inproc_active && app->desktop->transfer_manager_running) job_set_transfer_check(transfer_check);
}

// Stops the job thread after the core can no longer wake it; 1 when the
// thread had to be left running.
int jobs_stop(App* app) {
  // The progress or notify callback goes first, so that the core does not call into a job system
  // that is being destroyed.
  if (app->inproc_active) inproc_set_progress_callback(&app->ops, nullptr, nullptr);
  else if (app->core_bound) rest_client_set_notify(&app->ops, nullptr, nullptr);
  JobSystem* jobs = nullptr;
  {
    // Pointer and wake fields are cleared together under the ring's lock, so whoever holds it sees
    // a complete wake target or none. The destroy comes after the lock is released, so a worker
    // that needs the ring to finish is not blocked by this thread.
    MutexLock hold(app->state.ring.lock);
    jobs = app->jobs;
    app->jobs = nullptr;
    app->state.ring.wake_system = nullptr;
    app->state.ring.wake_type = 0;
  }
  const int detached = job_system_destroy(jobs);
  skerro_log("shutdown: worker joined");
  return detached;
}

void core_stop(App* app) {
  if (!app->core_bound) return;
  // Only a core this program spawned is told to shut down. One it merely attached to keeps
  // running, and just the local service side is stopped.
  if (app->host.spawned) {
    const char* reply = nullptr;
    size_t length = 0;
    if (app->rest.call) app->rest.call(app->rest.record, "system.shutdown", nullptr, app->arena, &reply, &length);
    // The reply is never read, so the arena space the call may have used can be dropped at once.
    arena_reset(app->arena);
    if (app->services.core_stop) app->services.core_stop(app->services.user_data);
    skerro_log("core asked to shut down and reaped");
  } else {
    if (app->services.core_stop) app->services.core_stop(app->services.user_data);
    skerro_log("core left running (attached)");
  }
}

void staged_update(App* app) {
  const AppState* s = &app->state;
  // Three conditions must hold: the install was asked for, the update information has arrived, and
  // it names a staged package.
  if (!s->install_now || !s->update_info_known || !s->update_info.staged_available) return;
  RecoveryScriptParams params;
  std::memset(&params, 0, sizeof params);
  char exe[256] = "";
  app_exe_path(exe, sizeof exe);
  params.bundle = app->inproc_active;
  str_copy_bounded(params.package, sizeof params.package, s->update_info.package_path);
  // In-process the program to replace is this executable; with a separate core it is the core's
  // program path. An empty target counts as a failed launch below, and the package stays where it
  // is.
  str_copy_bounded(params.target, sizeof params.target, app->inproc_active ? exe : app->host.program_path);
  str_copy_bounded(params.sha256, sizeof params.sha256, s->update_info.sha256);
  char updates[PATHS_MAX + 1];
  if (paths_updates_dir(updates, sizeof updates) == 0) path_join(params.log, sizeof params.log, updates, "installer.log");
  str_copy_bounded(params.program, sizeof params.program, exe);
  str_copy_bounded(params.program_args, sizeof params.program_args, app->args_text);
  params.parent_pid = app_process_id();
  if (params.target[0] == '\0' || !update_recovery_script_install(&params))
    skerro_log("upgrade: helper not launched; the staged Ombrix update stays in Updates/");
}

// `detached`: a job thread is still inside a core call. The core then stays
// open under it (its database, transport, coin session and log) and the
// process's exit ends both.
void core_facade_stop(App* app, int rc, int detached) {
  if (!app->inproc_active) return;
  if (detached) {
    skerro_log("shutdown: core left open under the busy worker until the process ends");
    return;
  }
  // An rc of 3 gives "after an error (rc=3)". The reason has to be stored before
  // desktop_api_shutdown, which receives the context holding it.
  if (rc != 0)
    std::snprintf(app->desktop->shutdown_reason, sizeof app->desktop->shutdown_reason, "after an error (rc=%d)", rc);
  else
    str_copy_bounded(app->desktop->shutdown_reason, sizeof app->desktop->shutdown_reason, "at user's request");
  host_supervisor_watch_stop();
  desktop_api_shutdown(app->desktop);
  app->inproc_active = 0;
}

}  // namespace

// Returns the running record, or null with the process's exit code in *exit_code. The code is
// preset to failure, so the allocation and binding failures simply return null. On success the
// preset stays and the caller uses app_run's result instead.
App* app_startup(const AppOptions* options, int argc, char** argv, int* exit_code) {
  *exit_code = APP_EXIT_FAILED;
  // Comes before the self-test, the exit marker and the recovery step, since all of them ask for
  // folders that depend on the install directory.
  if (paths_install_dir_override(options->data_dir[0] ? options->data_dir : nullptr) != 0) {
    *exit_code = APP_EXIT_BAD_COMMAND_LINE;
    return nullptr;
  }
  if (options->self_test) {
    *exit_code = self_test_passes() ? APP_EXIT_OK : APP_EXIT_SELF_TEST_FAILED;
    return nullptr;
  }
  exit_marker_open();
  if (update_recovery_step(options) == APP_EXIT_OK) {
    *exit_code = APP_EXIT_OK;
    return nullptr;
  }
  // The window's GL driver loads beside the core's start.
  gl_warm_start();
  App* app = app_allocate();
  if (!app) return nullptr;
  copy_options(app, options, argc, argv);
  theme_step(app, options);
  platform_services_init(&app->services);
  app_theme_choose(app, options->theme);
  core_host_init(&app->services, &app->host);
  null_rest_client_init(&app->rest);
  if (app_core_bind(app, options, argc > 0 ? argv[0] : nullptr) != 0) {
    app_free(app);
    return nullptr;
  }
  app->state.window_width = options->window_width;
  app->state.window_height = options->window_height;
  app_state_defaults(app, app->core_port);
  app_start_page_apply(app, options->start_page);
  app_saved_settings(app);
  workers_step(app);
  return app;
}

// The order matters: the beacon stops before the live source it feeds is freed, and the job thread
// ends before the core it calls. staged_update reads inproc_active, so it must run before
// core_facade_stop clears it. The log closes last because the steps before it write to it.
int app_shutdown_stop(App* app, int rc) {
  exit_trace_write(rc != 0 ? "desktop error" : "user request");
  skerro_log("shutting down (rc=%d)", rc);
  if (app->inproc_active) desktop_api_beacon_stop(app->desktop);
  live_source_free(app->live);
  app->live = nullptr;
  sound_stop();
  skerro_log("shutdown: sse and audio stopped");
  const int detached = jobs_stop(app);
  core_stop(app);
  staged_update(app);
  core_facade_stop(app, rc, detached);
  skerro_log_close();
  return detached;
}

void app_release(App* app, int detached) {
  // A detached job thread may still be inside a runner that reads the table,
  // the arena and the record: they stay for the rest of the process.
  if (detached) return;
  arena_destroy(app->arena);
  app_free(app);
}

int app_shutdown(App* app, int rc) {
  if (!app) return rc != 0 ? APP_EXIT_FAILED : APP_EXIT_OK;
  app_release(app, app_shutdown_stop(app, rc));
  return rc != 0 ? APP_EXIT_FAILED : APP_EXIT_OK;
}

int app_main(int argc, char** argv) {
  AppOptions options;
  const int parsed = app_options_parse(argc, argv, &options);
  if (parsed != APP_CONTINUE) return parsed;
  int exit_code = APP_EXIT_FAILED;
  App* app = app_startup(&options, argc, argv, &exit_code);
  if (!app) {
    // app_startup can fail before or after starting the GL warm-up. Waiting here as well as after
    // app_run keeps the process from ending with the warm-up still under way.
    gl_warm_wait();
    return exit_code;
  }
  const int rc = app_run(app);
  gl_warm_wait();
  return app_shutdown(app, rc);
}
