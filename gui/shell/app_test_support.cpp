/*
 * Sets up the surroundings that GUI tests need and drives the app through them. A test either
 * starts the whole program on a written settings file, through the same option parsing and
 * app_startup as a real run, or builds the app record by hand over its own core table. The second
 * way has a fixed order: make_folder, make_app, start_loop, then frames, with TearDown undoing
 * whatever part was reached. Input goes in as SDL mouse events or ring events, and results are
 * read from the last frame's layout and render commands. The hand-built app's settings go through
 * one path variable that make_folder fills.
 */
#include "gui/shell/app_test_support.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <new>

#include "core/paths.h"
#include "gui/app_state.h"
#include "gui/job_system.h"
#include "gui/shell/frame_setup.h"
#include "gui/shell/settings_file.h"
#include "gui/shell/skerro_log.h"
#include "gui/shell/themes_controller.h"
#include "gui/shell/ui_actions.h"
#include "gui/shell/ui_context.h"
#include "gui/ui_event.h"
#include "render/theme_registry.h"
#include "testing/fs_test_support.h"

namespace {

// The settings slots take no word of their own here: the loop owns the
// services' user data.
std::string g_settings_path;

// The path is looked up at each call, so a later test's make_folder redirects both slots without
// installing them again.
int settings_get(void*, const char* key, char* buffer, size_t size) {
  return settings_file_get_at(g_settings_path.c_str(), key, buffer, size);
}

int settings_set(void*, const char* key, const char* value) {
  return settings_file_set_at(g_settings_path.c_str(), key, value);
}

}  // namespace

std::string gui_test_artifacts_dir() {
  const char* tmp = getenv("OMBRIX_TEST_TMP");
  // Both branches end at the build folder: /b/test_tmp loses one component and a program at
  // /b/gui/Ombrix loses two, so each gives /b/test-artifacts/gui. An empty variable counts as
  // unset.
  std::filesystem::path base = tmp && tmp[0] ? std::filesystem::path(tmp).parent_path()
                                             : std::filesystem::path(OMBRIX_GUI_PROGRAM).parent_path().parent_path();
  const std::filesystem::path dir = base / "test-artifacts" / "gui";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  return dir.string();
}

int gui_test_keep_shot(const std::string& bmp, const std::string& name) {
  const std::string kept = gui_test_artifacts_dir() + "/" + name;
  // The result is kept before the clean-up, and the BMP goes even when the copy failed.
  const int copied = app_screenshot_png_copy(bmp.c_str(), (kept + ".png").c_str());
  std::error_code ignored;
  std::filesystem::remove(bmp, ignored);
  std::filesystem::remove(kept + ".bmp", ignored);
  return copied;
}

bool gui_program_test_display_env(bool excuse_leaks) {
  const char* display = getenv("DISPLAY");
  if (!display || !display[0]) return false;
  // These calls change this process's own environment, which a child started later inherits; the 1
  // overwrites values already there. Without a display nothing has been changed.
  setenv("SDL_VIDEODRIVER", "x11", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  if (excuse_leaks)
    setenv("LSAN_OPTIONS", "suppressions=" OMBRIX_SOURCE_ROOT "/scripts/lsan.supp:print_suppressions=0", 1);
  return true;
}

// Must run before SDL starts its video and audio, because SDL chooses its drivers then.
void gui_test_offscreen_env() {
  setenv("SDL_VIDEODRIVER", "offscreen", 1);
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
}

std::string gui_program_test_folder(const char* tag) {
  const std::string dir = test_make_temp_dir(tag);
  // Stops before the join, since an empty name would turn the next path into /Client_Data at the
  // file system's root.
  if (dir.empty()) return dir;
  std::error_code ignored;
  std::filesystem::create_directories(dir + "/Client_Data", ignored);
  return dir;
}

// Code 1 passes only with "exceeds 300" in the output; any other non-zero code, say 2, fails the
// comparison with 0.
void gui_program_test_expect_exit(int code, const std::string& out) {
  if (code == 1)
    EXPECT_NE(std::string::npos, out.find("exceeds 300")) << out;
  else
    EXPECT_EQ(0, code) << out;
}

ProgramArgs::ProgramArgs(const std::vector<std::string>& words_in) : words(words_in) {
  // Pointers are taken from the member copy once it is complete. The words must not be changed
  // afterwards, or argv would point at moved or freed text. The closing null is what argc()
  // subtracts.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
}

void frame_loop_test_startup(ProgramArgs* args, App** app, int* code) {
  AppOptions options;
  // A failed parse leaves this function before *app or *code is written, so the caller must pass
  // *app already null.
  ASSERT_EQ(APP_CONTINUE, app_options_parse(args->argc(), args->argv.data(), &options));
  *app = app_startup(&options, args->argc(), args->argv.data(), code);
}

void AppSampleTest::SetUp() {
  dir_ = test_make_temp_dir(tag_);
  ASSERT_FALSE(dir_.empty());
  skerro_log_set_quiet(true);
}

void AppSampleTest::TearDown() {
  skerro_log_set_quiet(false);
  test_remove_tree(dir_);
}

App* app_test_start_sample(const std::string& dir, const std::string& settings, const std::vector<std::string>& extra,
                           std::unique_ptr<ProgramArgs>* args) {
  std::filesystem::create_directories(dir + "/Client_Data");
  // The settings must be on disk before app_startup, which reads them.
  EXPECT_TRUE(test_write_file(dir + "/Client_Data/settings.txt", settings));
  std::vector<std::string> words = {"Ombrix", "--core=fake", "--data-dir", dir};
  words.insert(words.end(), extra.begin(), extra.end());
  *args = std::make_unique<ProgramArgs>(words);
  AppOptions o;
  EXPECT_EQ(APP_CONTINUE, app_options_parse((*args)->argc(), (*args)->argv.data(), &o));
  // A value of -1 in the failure message shows that app_startup set no code.
  int code = -1;
  App* app = app_startup(&o, (*args)->argc(), (*args)->argv.data(), &code);
  EXPECT_NE(nullptr, app) << code;
  return app;
}

bool frame_loop_test_press(App* app, const char* name, int32_t index) {
  bool pushed = false;
  // A failed check ends the press, not the caller.
  [&] {
    // The rectangle is in layout units and a mouse event in window units, hence the zoom below: x
    // 100, width 50 and zoom 1.5 give 125 * 1.5 = 187.5, cut to 187.
    float x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(ui_element_rect(app->ui_ctx, name, index, &x, &y, &w, &h)) << name << " " << index;
    for (Uint32 type : {static_cast<Uint32>(SDL_MOUSEBUTTONDOWN), static_cast<Uint32>(SDL_MOUSEBUTTONUP)}) {
      SDL_Event e{};
      e.type = type;
      e.button.windowID = SDL_GetWindowID(app->window);
      e.button.button = SDL_BUTTON_LEFT;
      e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
      e.button.clicks = 1;
      e.button.x = static_cast<int32_t>((x + w / 2) * app->zoom);
      e.button.y = static_cast<int32_t>((y + h / 2) * app->zoom);
      // SDL_PushEvent answers 1 only when the event was queued; 0 means a filter dropped it and a
      // negative number is an error.
      ASSERT_EQ(1, SDL_PushEvent(&e));
    }
    pushed = true;
  }();
  return pushed;
}

std::string frame_loop_test_drawn_text(const App* app) {
  std::string out;
  const KitRenderCommandArray& commands = app->ui_ctx->render_commands;
  for (int32_t i = 0; i < commands.length; i++) {
    const KitRenderCommand& c = commands.items[i];
    if (c.type != KIT_RENDER_TEXT) continue;
    // The text is a pointer with a length and need not end in a null, so the length is passed on.
    out.append(c.text.text.chars, static_cast<size_t>(c.text.text.length));
    out += '\n';
  }
  return out;
}

void InProcessFrameLoop::make_folder(const char* tag) {
  // As ctest sets them (gui/CMakeLists.txt), for a run by hand.
  setenv("SDL_RENDER_DRIVER", "software", 1);
  setenv("SDL_FRAMEBUFFER_ACCELERATION", "0", 1);
  folder_ = test_make_temp_dir(tag);
  ASSERT_FALSE(folder_.empty());
  settings_path_ = folder_ + "/settings.txt";
  g_settings_path = settings_path_;
  // The theme catalogue's first tick scans this folder's Themes.
  themes_controller_test_reset();
  ASSERT_EQ(0, paths_data_dir_override(folder_.c_str()));
}

void InProcessFrameLoop::make_app(const CoreOps& ops) {
  app_ = static_cast<App*>(std::calloc(1, sizeof(App)));
  ASSERT_NE(nullptr, app_);
  // calloc gives zeroed memory but runs no constructor, so the mutex is constructed in place;
  // TearDown calls its destructor by hand before freeing the record.
  new (&app_->state.ring.lock) Mutex();
  // Copied first because the state and the job system are handed the address of this member, which
  // outlives the caller's table.
  app_->ops = ops;
  ASSERT_EQ(0, app_state_init(&app_->state, &app_->ops));
  app_->state.running = 1;
  std::snprintf(app_->core_mode, sizeof app_->core_mode, "fake");
  app_->content_scale = 1.0f;
  theme_defaults(&app_->theme);
  theme_load_palette("dark", &app_->theme);
  std::snprintf(app_->theme_id, sizeof app_->theme_id, "dark");
  platform_services_init(&app_->services);
  // Set after platform_services_init so that the defaults do not replace them.
  app_->services.settings_get = settings_get;
  app_->services.settings_set = settings_set;
  app_->jobs = job_system_create(&app_->ops, nullptr);
  ASSERT_NE(nullptr, app_->jobs);
  ui_event_ring_set_wake(&app_->state.ring, app_->jobs, app_->jobs->wake_event_type);
}

void InProcessFrameLoop::start_loop() {
  ASSERT_EQ(FRAME_LOOP_OK, frame_loop_setup(app_, &loop_)) << SDL_GetError();
  // Reached only when the set-up succeeded, so TearDown never tears down a loop that did not
  // start.
  started_ = true;
}

void InProcessFrameLoop::TearDown() {
  if (app_) {
    {
      // The wake target is cleared under the ring's lock, so a job thread pushing an event cannot
      // wake a job system that is being destroyed. The record is freed only after the job system
      // has gone.
      MutexLock hold(app_->state.ring.lock);
      app_->state.ring.wake_system = nullptr;
    }
    if (started_) frame_loop_teardown(app_, &loop_);
    EXPECT_EQ(0, job_system_destroy(app_->jobs));
    std::free(app_->state.trackers);
    std::free(app_->state.contacts_index);
    app_->state.ring.lock.~Mutex();
    std::free(app_);
    app_ = nullptr;
  }
  themes_controller_test_reset();
  paths_data_dir_override(nullptr);
  if (!folder_.empty()) test_remove_tree(folder_);
}

void InProcessFrameLoop::push(int32_t kind, int32_t first) {
  UiEvent ev{};
  ev.kind = kind;
  // The event is zeroed first, so a handler that reads other arguments finds 0.
  ev.args.click.first = first;
  ASSERT_EQ(0, ui_event_ring_push(&app_->state.ring, &ev));
}

bool InProcessFrameLoop::shown(const char* name, int32_t index) {
  // Null outputs ask only whether the element was laid out.
  return ui_element_rect(app_->ui_ctx, name, index, nullptr, nullptr, nullptr, nullptr) == 1;
}

void InProcessFrameLoop::click_at(const char* name, int32_t index) {
  if (!frame_loop_test_press(app_, name, index)) return;
  // The press is queued but not yet handled here, so an override can change the state that the
  // click will meet.
  before_click_frame();
  step();
}
