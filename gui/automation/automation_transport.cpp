#include "gui/automation/automation_transport.h"

#include <SDL2/SDL.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/file_io.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "gui/automation/automation_parse.h"

namespace {

constexpr int kReplySendTimeoutMs = 5000;  // a client that stops reading this long loses its reply
constexpr size_t kReadChunk = 4096;
constexpr int kConnectRetryMs = 20;
constexpr int kLockAttempts = 8;  // the lock file replaced under us this often: give up
// Replies the transport makes itself, each one whole line.
constexpr char kOutOfMemoryReply[] = "{\"ok\":false,\"error\":\"out of memory\"}\n";
constexpr char kQueueFullReply[] = "{\"ok\":false,\"error\":\"the program's event queue is full\"}\n";
constexpr char kNoReplyText[] = "{\"ok\":false,\"error\":\"the program could not build its reply\"}";

#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_failing_allocations{0};
std::atomic<int> g_send_timeout_ms{kReplySendTimeoutMs};
std::atomic<void (*)()> g_lock_hook{nullptr};
#endif

// Allocations of the transport; test builds can make the next ones fail.
void* transport_alloc(size_t size) {
#ifdef OMBRIX_FAILPOINTS
  for (int left = g_failing_allocations.load(); left > 0; left = g_failing_allocations.load()) {
    if (g_failing_allocations.compare_exchange_weak(left, left - 1)) return nullptr;
  }
#endif
  return std::malloc(size);
}

int send_timeout_ms() {
#ifdef OMBRIX_FAILPOINTS
  return g_send_timeout_ms.load();
#else
  return kReplySendTimeoutMs;
#endif
}

void set_error(char* error, size_t size, const char* format, const char* a = "", const char* b = "") {
  if (error && size > 0) snprintf(error, size, format, a, b);
}

// The running server; its fields other than the hand-over are the reader
// thread's once it runs.
struct Server {
  int listen_fd = -1;
  int lock_fd = -1;
  int wake[2] = {-1, -1};  // a byte on wake[1] stops the reader
  char path[AUTOMATION_PATH_SIZE] = {};
  char lock_path[AUTOMATION_PATH_SIZE + 8] = {};
  uint32_t event_type = 0;
  std::thread reader;
  std::atomic<bool> stopping{false};
  // Hand-over of one line: the reader waits until the main thread answered,
  // then sends the reply itself (the main thread never waits on a client).
  Mutex mutex;
  std::condition_variable answered_cv;
  bool answered OMBRIX_GUARDED_BY(mutex) = false;
  char* reply OMBRIX_GUARDED_BY(mutex) = nullptr;  // the answer's line, malloc'd; null: no memory for it
};

Server* g_server = nullptr;

// ---- Socket folder ----

bool is_folder(const char* path) { return path && path[0] && file_io_is_dir(path); }

// ---- Reader thread ----

// Waits for `fd` to be readable; false when the transport stops.
bool wait_readable(Server* s, int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
  for (;;) {
    if (s->stopping.load()) return false;
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

uint64_t clock_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Sends all of `data` on the reader thread. Gives up when the client has
// taken nothing for the send time-out, is gone, or the transport stops.
void send_all(Server* s, int fd, const char* data, size_t size) {
  uint64_t deadline = clock_ms() + static_cast<uint64_t>(send_timeout_ms());
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      deadline = clock_ms() + static_cast<uint64_t>(send_timeout_ms());
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
    const uint64_t now = clock_ms();
    if (now >= deadline || s->stopping.load()) return;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {s->wake[0], POLLIN, 0}};
    const int ready = poll(fds, 2, static_cast<int>(deadline - now));
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[1].revents & POLLIN)) return;
  }
}

// Hands one line to the main thread, waits for its answer and sends it. False
// when the transport stops first.
bool hand_over(Server* s, int fd, const std::string& text) {
  AutomationLine* line = static_cast<AutomationLine*>(transport_alloc(sizeof(AutomationLine)));
  char* copy = line ? static_cast<char*>(transport_alloc(text.size() + 1)) : nullptr;
  if (!copy) {
    std::free(line);
    send_all(s, fd, kOutOfMemoryReply, sizeof kOutOfMemoryReply - 1);
    return true;
  }
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  line->fd = fd;
  line->text = copy;
  {
    MutexLock lock(s->mutex);
    s->answered = false;
    std::free(s->reply);
    s->reply = nullptr;
  }
  SDL_Event event{};
  event.type = s->event_type;
  event.user.data1 = line;
  if (SDL_PushEvent(&event) != 1) {
    std::free(copy);
    std::free(line);
    send_all(s, fd, kQueueFullReply, sizeof kQueueFullReply - 1);
    return true;
  }
  char* reply = nullptr;
  {
    MutexLock lock(s->mutex);
    s->answered_cv.wait(lock.native(), [s] {
      s->mutex.assert_held();
      return s->answered || s->stopping.load();
    });
    if (!s->answered) return false;
    reply = s->reply;
    s->reply = nullptr;
  }
  if (reply)
    send_all(s, fd, reply, std::strlen(reply));
  else
    send_all(s, fd, kOutOfMemoryReply, sizeof kOutOfMemoryReply - 1);
  std::free(reply);
  return true;
}

// Reads lines from one connection until its end; a line longer than the
// command limit is handed over cut (the parser refuses it) and the rest of
// it skipped.
void serve(Server* s, int fd) {
  std::string pending;
  bool skipping = false;
  char chunk[kReadChunk];
  for (;;) {
    if (!wait_readable(s, fd)) return;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; i++) {
      if (chunk[i] == '\n') {
        if (!skipping && !hand_over(s, fd, pending)) return;
        pending.clear();
        skipping = false;
      } else if (!skipping) {
        pending.push_back(chunk[i]);
        if (pending.size() > static_cast<size_t>(AUTOMATION_LINE_MAX) + 1) {
          if (!hand_over(s, fd, pending)) return;
          pending.clear();
          skipping = true;
        }
      }
    }
  }
  if (!pending.empty() && !skipping) hand_over(s, fd, pending);
}

void reader_main(Server* s) {
  while (wait_readable(s, s->listen_fd)) {
    const int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(s, fd);
    close(fd);
  }
}

// ---- Opening ----

bool sockaddr_for(const char* path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr->sun_path) return false;
  std::memcpy(addr->sun_path, path, std::strlen(path) + 1);
  return true;
}

// Locks the file at `path`: its descriptor, or -1 (errno set; EWOULDBLOCK
// when another program holds it). The holder removes the file when it lets
// go, so a lock taken on a file that is no longer the one at the path (its
// holder removed it between our open and our lock) is no lock: it is taken
// again on the file there now.
int lock_file(const char* path) {
  for (int attempt = 0; attempt < kLockAttempts; attempt++) {
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return -1;
#ifdef OMBRIX_FAILPOINTS
    if (void (*hook)() = g_lock_hook.load()) hook();
#endif
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return -1;
    struct stat held {}, named {};
    if (fstat(fd.get(), &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd.release();
  }
  errno = EAGAIN;
  return -1;
}

// The name is taken by holding a lock beside the socket for the program's
// life: a second program is refused, and a socket left by a killed run is
// known to be stale and replaced.
bool take_name(Server* s, char* error, size_t error_size) {
  snprintf(s->lock_path, sizeof s->lock_path, "%s.lock", s->path);
  s->lock_fd = lock_file(s->lock_path);
  if (s->lock_fd < 0) {
    if (errno == EWOULDBLOCK)
      set_error(error, error_size, "automation: another program already answers on %s", s->path);
    else
      set_error(error, error_size, "automation: cannot lock %s: %s", s->lock_path, std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(s->path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      set_error(error, error_size, "automation: %s exists and is not a socket", s->path);
      return false;
    }
    unlink(s->path);  // stale: its program no longer holds the name
  }
  return true;
}

bool bind_socket(Server* s, char* error, size_t error_size) {
  sockaddr_un addr;
  if (!sockaddr_for(s->path, &addr)) {
    set_error(error, error_size, "automation: socket path too long: %s", s->path);
    return false;
  }
  s->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd < 0 || bind(s->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(s->path, 0600) != 0 || listen(s->listen_fd, 8) != 0) {
    set_error(error, error_size, "automation: cannot listen on %s: %s", s->path, std::strerror(errno));
    return false;
  }
  return true;
}

void server_free(Server* s) {
  if (s->listen_fd >= 0) {
    close(s->listen_fd);
    unlink(s->path);
  }
  if (s->lock_fd >= 0) {
    // Removed while still locked: a program that opened it meanwhile finds
    // its lock on a file no longer at the path, and takes it again.
    unlink(s->lock_path);
    close(s->lock_fd);
  }
  {
    MutexLock lock(s->mutex);  // the reader is joined by now; the lock costs nothing
    std::free(s->reply);
  }
  if (s->wake[0] >= 0) close(s->wake[0]);
  if (s->wake[1] >= 0) close(s->wake[1]);
  delete s;
}

void queued_lines_free(uint32_t type) {
  if (type == 0 || !SDL_WasInit(SDL_INIT_EVENTS)) return;
  SDL_Event events[16];
  int n = 0;
  while ((n = SDL_PeepEvents(events, 16, SDL_GETEVENT, type, type)) > 0) {
    for (int i = 0; i < n; i++) {
      AutomationLine* line = static_cast<AutomationLine*>(events[i].user.data1);
      if (line) std::free(line->text);
      std::free(line);
    }
  }
}

// ---- Client ----

void client_send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

bool wait_for(int fd, short what, uint64_t deadline) {
  for (;;) {
    const uint64_t now = clock_ms();
    if (now >= deadline) return false;
    pollfd p{fd, what, 0};
    const int n = poll(&p, 1, static_cast<int>(deadline - now));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// A program still starting has no socket yet (or a stale one): connecting is
// tried again until the deadline.
int connect_until(const sockaddr_un* addr, uint64_t deadline) {
  for (;;) {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return -1;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(addr), sizeof *addr) == 0) return fd.release();
    const int failure = errno;
    fd.reset();
    if ((failure != ENOENT && failure != ECONNREFUSED) || clock_ms() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
    errno = failure;
  }
}

}  // namespace

int32_t automation_socket_dir(const char* fallback_root, char* out, size_t size, char* error, size_t error_size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  int n = 0;
  if (is_folder(runtime)) {
    n = snprintf(out, size, "%s", runtime);
  } else {
    n = snprintf(out, size, "%s/automation", fallback_root && fallback_root[0] ? fallback_root : ".");
    if (n > 0 && static_cast<size_t>(n) < size) {
      if (file_io_make_dir(out, true) != RESULT_SUCCESS || chmod(out, 0700) != 0) {
        set_error(error, error_size, "automation: cannot make the folder %s: %s", out, std::strerror(errno));
        return 0;
      }
    }
  }
  if (n <= 0 || static_cast<size_t>(n) >= size) {
    set_error(error, error_size, "automation: the socket folder's path is too long");
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int32_t automation_socket_path(const char* name, const char* fallback_root, char* out, size_t size, char* error,
                               size_t error_size) {
  if (!out || size == 0) return 0;
  char folder[4096];
  if (!automation_socket_dir(fallback_root, folder, sizeof folder, error, error_size)) return 0;
  char pid[24];
  if (!name || !name[0]) {
    snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
    name = pid;
  }
  const int n = snprintf(out, size, "%s/%s%s", folder, kAutomationSocketPrefix, name);
  if (n <= 0 || static_cast<size_t>(n) >= size || n >= AUTOMATION_PATH_SIZE) {
    if (error && error_size > 0)
      snprintf(error, error_size, "automation: the socket path %s/%s%s is longer than %d bytes", folder,
               kAutomationSocketPrefix, name, AUTOMATION_PATH_SIZE - 1);
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int32_t automation_transport_open(const char* path, char* error, size_t error_size) {
  if (error && error_size > 0) error[0] = '\0';
  if (g_server) {
    set_error(error, error_size, "automation: the transport is already open");
    return 0;
  }
  if (!path || !path[0] || std::strlen(path) >= AUTOMATION_PATH_SIZE) {
    set_error(error, error_size, "automation: socket path too long or empty: %s", path ? path : "");
    return 0;
  }
  Server* s = new Server();
  snprintf(s->path, sizeof s->path, "%s", path);
  if (!take_name(s, error, error_size) || !bind_socket(s, error, error_size) || pipe2(s->wake, O_CLOEXEC) != 0) {
    if (error && error_size > 0 && !error[0])
      set_error(error, error_size, "automation: cannot start the reader: %s", std::strerror(errno));
    // The socket file is only ours once bound.
    if (s->listen_fd < 0) s->path[0] = '\0';
    server_free(s);
    return 0;
  }
  const Uint32 type = SDL_RegisterEvents(1);
  if (type == static_cast<Uint32>(-1)) {
    set_error(error, error_size, "automation: no SDL event type left: %s", SDL_GetError());
    server_free(s);
    return 0;
  }
  s->event_type = type;
  s->reader = std::thread(reader_main, s);
  g_server = s;
  return 1;
}

uint32_t automation_transport_event_type() { return g_server ? g_server->event_type : 0; }

void automation_transport_reply(AutomationLine* line, const char* reply) {
  if (!line) return;
  std::free(line->text);
  std::free(line);
  if (!g_server) return;
  // The reader sends the line; a copy it cannot get becomes its out-of-memory reply.
  const char* text = reply ? reply : kNoReplyText;
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(transport_alloc(length + 2));
  if (copy) {
    std::memcpy(copy, text, length);
    copy[length] = '\n';
    copy[length + 1] = '\0';
  }
  {
    MutexLock lock(g_server->mutex);
    std::free(g_server->reply);
    g_server->reply = copy;
    g_server->answered = true;
  }
  g_server->answered_cv.notify_all();
}

void automation_transport_close() {
  Server* s = g_server;
  if (!s) return;
  {
    MutexLock lock(s->mutex);
    s->stopping.store(true);
  }
  s->answered_cv.notify_all();
  const char byte = 1;
  if (write(s->wake[1], &byte, 1) < 0) {
    // The stopping flag still ends the reader at its next wake-up.
  }
  if (s->reader.joinable()) s->reader.join();
  queued_lines_free(s->event_type);
  g_server = nullptr;
  server_free(s);
}

#ifdef OMBRIX_FAILPOINTS
void automation_transport_test_fail_allocations(int count) { g_failing_allocations.store(count); }
void automation_transport_test_send_timeout_ms(int ms) { g_send_timeout_ms.store(ms > 0 ? ms : kReplySendTimeoutMs); }
void automation_transport_test_lock_hook(void (*hook)()) { g_lock_hook.store(hook); }
#endif

int32_t automation_client_send(const char* path, const char* line, int32_t timeout_ms, char** reply, char* error,
                               size_t error_size) {
  if (reply) *reply = nullptr;
  if (error && error_size > 0) error[0] = '\0';
  sockaddr_un addr;
  if (!path || !line || !reply || !sockaddr_for(path, &addr)) {
    set_error(error, error_size, "automation: bad socket path or command");
    return 0;
  }
  const uint64_t deadline = clock_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  UniqueFd connection(connect_until(&addr, deadline));
  if (!connection) {
    set_error(error, error_size, "automation: cannot connect to %s: %s", path, std::strerror(errno));
    return 0;
  }
  const int fd = connection.get();
  std::string text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text.push_back('\n');
  client_send_all(fd, text.data(), text.size());
  shutdown(fd, SHUT_WR);
  std::string got;
  char chunk[kReadChunk];
  bool complete = false;
  while (!complete && got.size() <= static_cast<size_t>(AUTOMATION_REPLY_MAX)) {
    if (!wait_for(fd, POLLIN, deadline)) break;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(chunk, static_cast<size_t>(n));
    complete = got.find('\n') != std::string::npos;
  }
  connection.reset();
  if (!complete) {
    if (clock_ms() >= deadline)
      set_error(error, error_size, "automation: no reply within the time-out");
    else
      set_error(error, error_size, "automation: the connection ended without a reply");
    return 0;
  }
  got.resize(got.find('\n'));
  *reply = static_cast<char*>(std::malloc(got.size() + 1));
  if (!*reply) {
    set_error(error, error_size, "automation: out of memory");
    return 0;
  }
  std::memcpy(*reply, got.c_str(), got.size() + 1);
  return 1;
}
