/*
 * Builds the smallest application record that input and window tests can drive, and takes it down
 * again. input_test_app_start allocates zero-filled records, points the service slots at the
 * InputTestApp itself and opens a hidden window; input_test_app_stop undoes this. The three
 * callbacks get that InputTestApp back as user_data, so it must stay at one address while the
 * record is in use. Settings go through a real file in a temporary folder, while clipboard text
 * comes from a field the test sets.
 */
#include "gui/shell/app_input_test_support.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "gui/shell/settings_file.h"
#include "testing/fs_test_support.h"

namespace {

int settings_get(void* user_data, const char* key, char* buffer, size_t size) {
  const auto* t = static_cast<const InputTestApp*>(user_data);
  return settings_file_get_at(t->settings_path.c_str(), key, buffer, size);
}

int settings_set(void* user_data, const char* key, const char* value) {
  const auto* t = static_cast<const InputTestApp*>(user_data);
  return settings_file_set_at(t->settings_path.c_str(), key, value);
}

int clipboard_get(void* user_data, char* buffer, size_t size) {
  const auto* t = static_cast<const InputTestApp*>(user_data);
  if (t->clipboard_fails || size == 0) return 5;
  // A text that does not fit is cut and still reported as success: with size 4, "hello" arrives as
  // "hel".
  snprintf(buffer, size, "%s", t->clipboard.c_str());
  return 0;
}

}  // namespace

bool input_test_app_start(InputTestApp* t, int width, int height, std::string* why) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *why = SDL_GetError();
    return false;
  }
  t->app = static_cast<App*>(std::calloc(1, sizeof(App)));
  // calloc runs no constructors, so the lock is built in place; input_test_app_stop must destroy
  // it by hand before the free.
  new (&t->app->state.ring.lock) Mutex();
  t->ui = static_cast<UiContext*>(std::calloc(1, sizeof(UiContext)));
  t->folder = test_make_temp_dir("app_input");
  t->settings_path = t->folder + "/settings.txt";
  t->app->services.user_data = t;
  t->app->services.settings_get = settings_get;
  t->app->services.settings_set = settings_set;
  t->app->services.clipboard_get_text = clipboard_get;
  t->app->window = SDL_CreateWindow("test", 0, 0, width, height, SDL_WINDOW_HIDDEN);
  if (!t->app->window) {
    *why = SDL_GetError();
    return false;
  }
  input_test_flush_events();
  return true;
}

void input_test_app_stop(InputTestApp* t) {
  input_test_flush_events();
  SDL_SetModState(KMOD_NONE);
  if (t->app) {
    if (t->app->window) SDL_DestroyWindow(t->app->window);
    if (t->app->split_cursor) SDL_FreeCursor(t->app->split_cursor);
    t->app->state.ring.lock.~Mutex();
    std::free(t->app);
    t->app = nullptr;
  }
  std::free(t->ui);
  t->ui = nullptr;
  if (!t->folder.empty()) test_remove_tree(t->folder);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

std::string input_test_setting(const InputTestApp* t, const char* key) {
  char value[128];
  if (settings_file_get_at(t->settings_path.c_str(), key, value, sizeof value) != 0) return "<none>";
  return value;
}

void input_test_flush_events() {
  // Pumping first brings waiting system events into the queue, so the flush removes those too.
  SDL_PumpEvents();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}
