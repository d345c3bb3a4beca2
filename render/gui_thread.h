// The GUI thread: the one thread that owns the window, its renderer and the
// state the render and GUI modules keep without locks (the application
// state, the UI context, the render context, the process-wide font, theme
// and asset tables). The first thread to pass a check becomes that thread;
// debug builds then stop at once when another thread calls in, release
// builds compile the check out.
#pragma once

#include <cassert>
#include <thread>

inline void gui_thread_check() {
#ifndef NDEBUG
  static const std::thread::id owner = std::this_thread::get_id();
  assert(owner == std::this_thread::get_id() && "GUI-thread state used from another thread");
#endif
}
