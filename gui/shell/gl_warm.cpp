#include "gui/shell/gl_warm.h"

#include <dlfcn.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/thread_annotations.h"

namespace {

// The few EGL names used, so that the program needs no EGL at build time
// and runs without one.
using EglDisplay = void*;
using EglProc = void (*)();
using GetProcAddressFn = EglProc (*)(const char*);
using QueryStringFn = const char* (*)(EglDisplay, int);
using GetPlatformDisplayFn = EglDisplay (*)(unsigned, void*, const int*);
using InitializeFn = unsigned (*)(EglDisplay, int*, int*);
constexpr int kEglExtensions = 0x3055;
constexpr unsigned kPlatformSurfaceless = 0x31DD;

Mutex g_mutex;
std::thread* g_thread OMBRIX_GUARDED_BY(g_mutex) = nullptr;
bool g_started OMBRIX_GUARDED_BY(g_mutex) = false;
bool g_warmed OMBRIX_GUARDED_BY(g_mutex) = false;

bool has_word(const char* list, const char* word) {
  const size_t n = std::strlen(word);
  for (const char* p = list ? std::strstr(list, word) : nullptr; p; p = std::strstr(p + 1, word))
    if ((p == list || p[-1] == ' ') && (p[n] == ' ' || p[n] == '\0')) return true;
  return false;
}

// Brings up a display without a window. It stays up for the process: the
// renderer's own start may share it (same platform, same default display),
// and ending it there would end it under the renderer.
bool warm() {
  void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!egl) return false;
  auto get_proc = reinterpret_cast<GetProcAddressFn>(dlsym(egl, "eglGetProcAddress"));
  auto query = reinterpret_cast<QueryStringFn>(dlsym(egl, "eglQueryString"));
  auto initialize = reinterpret_cast<InitializeFn>(dlsym(egl, "eglInitialize"));
  if (!get_proc || !query || !initialize) return false;
  if (!has_word(query(nullptr, kEglExtensions), "EGL_MESA_platform_surfaceless")) return false;
  auto platform_display = reinterpret_cast<GetPlatformDisplayFn>(get_proc("eglGetPlatformDisplayEXT"));
  if (!platform_display) return false;
  EglDisplay display = platform_display(kPlatformSurfaceless, nullptr, nullptr);
  if (!display || initialize(display, nullptr, nullptr) == 0) return false;
  // The desktop GL library SDL's GL renderer opens next to EGL: loaded and
  // relocated here, the renderer's own open finds it in place.
  dlopen("libGL.so.1", RTLD_NOW | RTLD_LOCAL);
  return true;
}

}  // namespace

bool gl_warm_wanted(const char* render_driver, const char* video_driver) {
  if (video_driver && (strcasecmp(video_driver, "dummy") == 0 || strcasecmp(video_driver, "evdev") == 0))
    return false;
  if (!render_driver || !render_driver[0]) return true;
  // A list of names in SDL's order of preference: its first one decides.
  return strncasecmp(render_driver, "opengl", 6) == 0;
}

void gl_warm_start() {
  MutexLock hold(g_mutex);
  if (g_started || !gl_warm_wanted(std::getenv("SDL_RENDER_DRIVER"), std::getenv("SDL_VIDEODRIVER"))) return;
  g_started = true;
  try {
    g_thread = new std::thread([] {
      const bool up = warm();
      MutexLock done(g_mutex);
      g_warmed = up;
    });
  } catch (...) {
    // No thread: the renderer loads the driver itself, as without a warm-up.
    g_thread = nullptr;
  }
}

bool gl_warm_wait() {
  std::thread* thread = nullptr;
  {
    MutexLock hold(g_mutex);
    thread = g_thread;
    g_thread = nullptr;
  }
  if (thread && thread->joinable()) thread->join();
  delete thread;
  MutexLock hold(g_mutex);
  return g_warmed;
}
