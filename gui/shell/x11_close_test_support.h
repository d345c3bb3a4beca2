// Test support for the road tests: a window manager's close of a program's
// window. It asks the X display the test runs on for the top-level window
// that the process `pid` or a child of it shows (its _NET_WM_PID; a message
// box may be shown by a child of its own) and sends it the
// WM_DELETE_WINDOW message a title bar's close button sends, so the program
// meets a real close request, not an injected event.
#pragma once

#include <sys/types.h>

#include <string>

// True once the message was sent to a shown window of `pid` that takes
// WM_DELETE_WINDOW; false with `error` saying why (no display, no such
// window, more than one).
bool x11_close_window_of(pid_t pid, std::string* error);
