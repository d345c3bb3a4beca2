// The automation channel's transport on this platform: a Unix-domain stream
// socket "ombrix-automation-<NAME or pid>" in a per-user folder. A reader
// thread accepts connections and reads command lines; each line is handed to
// the main thread as an SDL user event (which also wakes the frame loop's
// idle wait), and the reader waits until the main thread has answered it, so
// one command is in flight at a time. The reader also sends the answer: the
// main thread never waits on a client, however slowly it reads. The
// channel's state never leaves the main thread. The client side (connect,
// send one line, read one reply) is here too, for the driver program and the
// tests.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
  AUTOMATION_PATH_SIZE = 108,            // sizeof(sockaddr_un::sun_path)
  AUTOMATION_TRANSPORT_ERROR_SIZE = 512,
  AUTOMATION_REPLY_MAX = 16 * 1024 * 1024,  // the largest reply a client reads
};

// The socket's file name before "<NAME or pid>".
inline constexpr char kAutomationSocketPrefix[] = "ombrix-automation-";

// ---------------------------------------------------------------------------
// Where the socket lives

// The socket folder: $XDG_RUNTIME_DIR when it names a folder, else
// `fallback_root`/"automation" (made 0700 when missing). 1 with the folder in
// `out`; 0 with the reason in `error` (a path that does not fit).
int32_t automation_socket_dir(const char* fallback_root, char* out, size_t size, char* error, size_t error_size);
// The socket path for `name` (the pid's decimal digits when null or empty)
// in the folder above; the folder is made when missing. 0 with the reason in
// `error` when the path is longer than a socket address holds.
int32_t automation_socket_path(const char* name, const char* fallback_root, char* out, size_t size, char* error,
                               size_t error_size);

// ---------------------------------------------------------------------------
// Server side (the program; main thread unless said otherwise)

// One line handed over by the reader thread: the data1 record of the
// transport's SDL user event. The main thread answers it with
// automation_transport_reply, which frees it.
struct AutomationLine {
  int fd;        // the connection; owned and written by the reader thread only
  char* text;    // the line without its end, NUL-terminated
};

// Binds the socket at `path` (mode 0600), replacing a stale one left by a
// killed run, and starts the reader thread. The name is held by a lock on
// "<path>.lock" for as long as the transport is open: of programs opening
// the same path, one holds it at a time. 1 on success; 0 with the reason in
// `error` when another program holds the name, the path is not a socket or
// the socket cannot be made. Needs SDL's event queue.
int32_t automation_transport_open(const char* path, char* error, size_t error_size);
// The SDL event type that carries AutomationLine records; 0 while closed.
uint32_t automation_transport_event_type();
// Answers the line: the reader thread sends `reply` and a line end on its
// connection (null, a reply that could not be built: an error line saying
// so), then goes on. Frees the record and returns without waiting for the
// client; one that does not read within 5 s loses its reply. A gone client
// is not an error.
void automation_transport_reply(AutomationLine* line, const char* reply);
// Stops the reader, frees the lines still queued, closes the socket and
// removes its file. Harmless when not open.
void automation_transport_close();

#ifdef OMBRIX_FAILPOINTS
// Test builds: the transport's next `count` allocations fail (0 disarms).
void automation_transport_test_fail_allocations(int count);
// Test builds: how long a client may take nothing of a reply (0: 5 s).
void automation_transport_test_send_timeout_ms(int ms);
// Test builds: called after the lock file is opened, before it is locked.
void automation_transport_test_lock_hook(void (*hook)());
#endif

// ---------------------------------------------------------------------------
// Client side (any thread)

// Connects to `path`, sends `line` and a line end, and reads one reply line
// into `reply` (its end removed; at most AUTOMATION_REPLY_MAX bytes). A
// socket not there yet, or not answering, is tried again until the time-out,
// so the first command can wait for a program still starting. 1 when a reply
// came within `timeout_ms`; 0 with the reason in `error` otherwise.
// `reply` is a malloc'd text the caller frees.
int32_t automation_client_send(const char* path, const char* line, int32_t timeout_ms, char** reply, char* error,
                               size_t error_size);
