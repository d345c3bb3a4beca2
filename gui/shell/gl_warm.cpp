#include "gui/shell/gl_warm.h"

#include <dlfcn.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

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

// Below glibc's smallest threshold for serving a request from its own mapping.
constexpr size_t kHeapPiece = 120 << 10;
constexpr size_t kHeapReserveMax = 64 << 20;
constexpr size_t kHeapReserve = 40 << 20;
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

std::mutex g_mutex;
std::thread* g_thread = nullptr;
bool g_started = false;
bool g_warmed = false;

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

bool gl_warm_heap_reserve(size_t bytes, GlWarmHeapReserve* out) {
  *out = GlWarmHeapReserve{};
  static std::mutex pieces_mutex;
  static void* pieces[kHeapReserveMax / kHeapPiece];
  std::lock_guard<std::mutex> hold(pieces_mutex);
  const size_t count = std::min(bytes, kHeapReserveMax) / kHeapPiece;
  if (count < 2) return false;
  size_t made = 0;
  while (made < count && (pieces[made] = std::malloc(kHeapPiece)) != nullptr) made++;
  size_t top = 0;
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (size_t i = 0; i < made; i++) {
    const auto at = reinterpret_cast<uintptr_t>(pieces[i]);
    lo = std::min(lo, at);
    hi = std::max(hi, at + kHeapPiece);
    if (at > reinterpret_cast<uintptr_t>(pieces[top])) top = i;
  }
  // One range, each piece beside the next (a few bytes of bookkeeping apart).
  const bool one_range = made == count && hi - lo <= count * (kHeapPiece + 64);
  for (size_t i = 0; i < made; i++)
    if (!one_range || i != top) std::free(pieces[i]);
  if (!one_range) return false;
  out->fence = pieces[top];
  out->begin = reinterpret_cast<char*>(lo);
  out->end = static_cast<char*>(pieces[top]);
  return true;
}

void gl_warm_heap_populate(const GlWarmHeapReserve* reserve) {
  if (!reserve->begin || reserve->end <= reserve->begin) return;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return;
  const auto mask = static_cast<uintptr_t>(page) - 1;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(reserve->begin) + mask) & ~mask;
  const uintptr_t to = reinterpret_cast<uintptr_t>(reserve->end) & ~mask;
  // Advice only: an older kernel refuses it, and the faults come later as before.
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

bool gl_warm_wanted(const char* render_driver, const char* video_driver) {
  if (video_driver && (strcasecmp(video_driver, "dummy") == 0 || strcasecmp(video_driver, "evdev") == 0))
    return false;
  if (!render_driver || !render_driver[0]) return true;
  // A list of names in SDL's order of preference: its first one decides.
  return strncasecmp(render_driver, "opengl", 6) == 0;
}

void gl_warm_start() {
  std::lock_guard<std::mutex> hold(g_mutex);
  if (g_started || !gl_warm_wanted(std::getenv("SDL_RENDER_DRIVER"), std::getenv("SDL_VIDEODRIVER"))) return;
  g_started = true;
  try {
    g_thread = new std::thread([] {
      const bool up = warm();
      std::lock_guard<std::mutex> done(g_mutex);
      g_warmed = up;
    });
  } catch (...) {
    // No thread: the renderer loads the driver itself, as without a warm-up.
    g_thread = nullptr;
  }
}

void gl_warm_heap_for_renderer() {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (!g_started) return;
  }
  // Once: the fence stays, and a second reserve would only grow the heap.
  static std::once_flag once;
  std::call_once(once, [] {
    static GlWarmHeapReserve reserve;
    if (gl_warm_heap_reserve(kHeapReserve, &reserve)) gl_warm_heap_populate(&reserve);
  });
}

bool gl_warm_wait() {
  std::thread* thread = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    thread = g_thread;
    g_thread = nullptr;
  }
  if (thread && thread->joinable()) thread->join();
  delete thread;
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_warmed;
}
