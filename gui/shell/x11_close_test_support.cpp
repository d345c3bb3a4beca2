#include "gui/shell/x11_close_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The process id a window names in its _NET_WM_PID, or -1.
long window_pid(Display* display, Window window, Atom pid_atom) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after,
                         &data) == Success &&
      type == XA_CARDINAL && format == 32 && count == 1 && data != nullptr)
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  return pid;
}

// The parent of process `pid` as /proc tells it, or -1.
long parent_of(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1;
  char line[512] = "";
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // "pid (name) state ppid ...": the name may hold blanks, the last ')' ends it.
  const char* end = read ? std::strrchr(line, ')') : nullptr;
  long parent = -1;
  char state = 0;
  if (end == nullptr || std::sscanf(end + 1, " %c %ld", &state, &parent) != 2) return -1;
  return parent;
}

bool takes_delete(Display* display, Window window, Atom delete_atom) {
  Atom* protocols = nullptr;
  int count = 0;
  bool takes = false;
  if (XGetWMProtocols(display, window, &protocols, &count) != 0) {
    for (int i = 0; i < count; i++) takes = takes || protocols[i] == delete_atom;
    XFree(protocols);
  }
  return takes;
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Every window under `parent`, depth first.
void collect(Display* display, Window parent, std::vector<Window>* out) {
  Window root = 0, up = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return;
  for (unsigned int i = 0; i < count; i++) {
    out->push_back(children[i]);
    collect(display, children[i], out);
  }
  if (children != nullptr) XFree(children);
}

// Other programs on the display open and close windows while the tree is
// read: a window gone between the listing and a question about it is an
// error Xlib's own handler ends the process for. Such a window is no longer
// a candidate; the question simply fails.
int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool x11_close_window_of(pid_t pid, std::string* error) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    *error = "no X display to open";
    return false;
  }
  const XErrorHandler before = XSetErrorHandler(ignore_error);
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", False);
  const Atom protocols_atom = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_atom = XInternAtom(display, "WM_DELETE_WINDOW", False);
  std::vector<Window> all, found;
  collect(display, DefaultRootWindow(display), &all);
  for (Window w : all)
    if (const long owner = window_pid(display, w, pid_atom);
        owner > 0 && (owner == static_cast<long>(pid) || parent_of(owner) == static_cast<long>(pid)) &&
        takes_delete(display, w, delete_atom) && viewable(display, w))
      found.push_back(w);
  bool sent = false;
  if (found.size() != 1) {
    *error = std::to_string(found.size()) + " shown windows of process " + std::to_string(pid) +
             " take WM_DELETE_WINDOW (one expected)";
  } else {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = found[0];
    event.xclient.message_type = protocols_atom;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(delete_atom);
    event.xclient.data.l[1] = CurrentTime;
    sent = XSendEvent(display, found[0], False, NoEventMask, &event) != 0;
    XSync(display, False);
    if (!sent) *error = "XSendEvent refused the message";
  }
  XSync(display, False);
  XSetErrorHandler(before);
  XCloseDisplay(display);
  return sent;
}
