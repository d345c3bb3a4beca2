/*
 * Serves one event-stream connection at a time on a loopback port, from a single thread that
 * sleeps in poll. Callers leave their wishes (text to send, a drop, a refuse change) in the shared
 * state under the mutex and write a byte to a pipe to wake that thread, which alone touches the
 * sockets while it runs. A connection is accepted, its request is recorded up to the blank line,
 * and then it is either streamed to or kept silent until it closes. Progress flows back through
 * counters and a condition variable, on which the wait functions and the refuse change block.
 */
#include "testnet/event_stream_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "core/socket_send.h"

namespace {

// State of the one connection. It moves from READING to STREAMING or SILENT and goes back to NONE
// only by closing, so each connection carries a single request.
enum class Conn { NONE, READING, STREAMING, SILENT };

// No length is announced, so for the client the body ends when the connection closes. It is an
// array, not a pointer, so that sizeof gives its length.
const char STREAM_HEAD[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: keep-alive\r\n\r\n";


// A TCP socket bound to `sa` with SO_REUSEADDR (so a refusing socket can take
// the port back from a closed listener); -1 on failure.
int bound_socket(const sockaddr_in& sa) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, (const sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The mutex guards the fields from refuse_wanted down to closed. The listening socket and its flag
// are set before the thread starts and belong to that thread until it is joined.
struct EventStreamServer {
  sockaddr_in sa{};
  uint16_t port = 0;
  int listen_fd = -1;
  bool listening = false;
  // Both ends are non-blocking: the thread can read until the pipe is empty, and a caller never
  // hangs on a full one.
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stop{false};

  std::mutex mu;
  std::condition_variable cv;
  bool refuse_wanted = false;
  uint32_t refuse_asked = 0;    // changes asked
  uint32_t refuse_applied = 0;  // changes the thread has put in place
  bool silent = false;
  bool drop_pending = false;
  std::string pending;
  // One entry per accepted connection, added on accept, so its size is also the connection count.
  std::vector<std::string> requests;
  uint32_t complete = 0;
  uint32_t closed = 0;

  // Serving thread only.
  int conn_fd = -1;
  Conn conn = Conn::NONE;
  // Copy of the silent knob taken on accept; a later change of the knob leaves the open connection
  // as it is.
  bool conn_silent = false;
};

// A write that fails because the pipe is full ends the loop too, which does no harm: the unread
// bytes already make poll return.
static void wake_thread(EventStreamServer* s) {
  const char b = 1;
  while (write(s->wake[1], &b, 1) < 0 && errno == EINTR) {
  }
}

// Must be called without the mutex, which it takes itself. The early return makes repeated calls
// harmless, so each connection is counted as closed once.
static void close_conn(EventStreamServer* s) {
  if (s->conn_fd < 0) return;
  close(s->conn_fd);
  s->conn_fd = -1;
  s->conn = Conn::NONE;
  std::lock_guard<std::mutex> g(s->mu);
  s->closed++;
  s->cv.notify_all();
}

// Puts the asked refuse state in place: a bound socket that does not listen,
// or the same socket listening.
static void apply_refuse(EventStreamServer* s) {
  std::unique_lock<std::mutex> g(s->mu);
  if (s->refuse_applied == s->refuse_asked) return;
  const bool refuse = s->refuse_wanted;
  g.unlock();
  if (refuse && s->listening) {
    // The old listener must be closed before the new bind, since a port with a live listener can't
    // be bound again. A connection already accepted is not affected.
    close(s->listen_fd);
    s->listen_fd = bound_socket(s->sa);
    s->listening = false;
  } else if (!refuse && !s->listening && s->listen_fd >= 0) {
    s->listening = listen(s->listen_fd, 16) == 0;
  }
  g.lock();
  s->refuse_applied = s->refuse_asked;
  s->cv.notify_all();
}

static void on_readable(EventStreamServer* s) {
  char buf[2048];
  // One read per wake-up: the socket is blocking, and a second read could stall the thread.
  const ssize_t k = recv(s->conn_fd, buf, sizeof buf, 0);
  if (k < 0 && errno == EINTR) return;
  if (k <= 0) {
    close_conn(s);
    return;
  }
  if (s->conn != Conn::READING) return;  // anything after the request is ignored
  bool head_done = false;
  {
    std::lock_guard<std::mutex> g(s->mu);
    // The last entry belongs to the current connection, as only one is open at a time.
    std::string& r = s->requests.back();
    // With 8000 bytes kept and 500 arriving, room is 192 and the other 308 are dropped. The size
    // can't pass the limit, so the subtraction can't wrap.
    const size_t room = ESS_REQUEST_MAX - r.size();
    r.append(buf, (size_t)k < room ? (size_t)k : room);
    // The whole record is searched, so a blank line split over two reads is found as well.
    if (r.find("\r\n\r\n") != std::string::npos) {
      head_done = true;
      // Waiters are woken before the head goes out, so a complete request doesn't yet mean that
      // the client has been answered.
      s->complete++;
      s->cv.notify_all();
    }
  }
  if (!head_done) return;
  if (s->conn_silent) {
    s->conn = Conn::SILENT;
    return;
  }
  s->conn = Conn::STREAMING;
  if (!socket_send_all(s->conn_fd, STREAM_HEAD, sizeof STREAM_HEAD - 1)) close_conn(s);
}

// Sends what is queued to a streamed connection and carries out a drop.
static void flush(EventStreamServer* s) {
  // While the request is still being read, both the queue and a drop wait, so that the head comes
  // first.
  if (s->conn_fd < 0 || s->conn == Conn::READING) return;
  std::string out;
  bool drop = false;
  {
    std::lock_guard<std::mutex> g(s->mu);
    // The queue is taken by swap and sent after the lock is released, so a slow client doesn't
    // block callers. For a silent connection the text stays queued, but a drop is still carried
    // out.
    if (s->conn == Conn::STREAMING) out.swap(s->pending);
    drop = s->drop_pending;
    s->drop_pending = false;
  }
  if (!out.empty() && !socket_send_all(s->conn_fd, out.data(), out.size())) {
    close_conn(s);
    return;
  }
  if (drop) close_conn(s);
}

static void serve_loop(EventStreamServer* s) {
  while (!s->stop.load()) {
    apply_refuse(s);
    pollfd pf[2];
    nfds_t n = 0;
    pf[n++] = pollfd{s->wake[0], POLLIN, 0};
    // With a connection open the listener isn't polled, so further clients wait in the backlog.
    const bool want_accept = s->conn_fd < 0 && s->listening;
    if (want_accept) pf[n++] = pollfd{s->listen_fd, POLLIN, 0};
    if (s->conn_fd >= 0) pf[n++] = pollfd{s->conn_fd, POLLIN, 0};
    // There is no time-out, so whoever changes something the loop must act on has to wake it
    // through the pipe.
    if (poll(pf, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[0].revents & POLLIN) {
      char drain[64];
      // Several wake-ups may collapse into one turn; that is enough, because each turn looks at
      // the whole state again.
      while (read(s->wake[0], drain, sizeof drain) > 0) {
      }
    }
    // The second slot holds either the listener or the connection, never both, as want_accept
    // requires that none is open. Hang-ups and errors count too; the read then reports them.
    if (n > 1 && pf[1].revents) {
      if (want_accept) {
        const int fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          s->conn_fd = fd;
          s->conn = Conn::READING;
          std::lock_guard<std::mutex> g(s->mu);
          s->conn_silent = s->silent;
          s->requests.emplace_back();
          s->cv.notify_all();
        }
      } else {
        on_readable(s);
      }
    }
    // Runs on every turn, so text queued before the connection goes out right after its head.
    flush(s);
  }
  close_conn(s);
}

void event_stream_server_options_init(EventStreamServerOptions* options) {
  if (options) memset(options, 0, sizeof *options);
}

CoreResult event_stream_server_start(const EventStreamServerOptions* options, EventStreamServer** out) {
  if (!options || !out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(options->port);
  const char* addr = options->address[0] ? options->address : "127.0.0.1";
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) return RESULT_INVALID_PARAM;
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) return RESULT_INVALID_PARAM;  // loopback only
  EventStreamServer* s = new (std::nothrow) EventStreamServer();
  if (!s) return RESULT_MEMORY_ERROR;
  s->sa = sa;
  s->listen_fd = bound_socket(sa);
  socklen_t sl = sizeof s->sa;
  // getsockname replaces the asked port with the real one. That matters when port 0 was asked: a
  // later refuse change must bind the same port again.
  bool ok = s->listen_fd >= 0 && getsockname(s->listen_fd, (sockaddr*)&s->sa, &sl) == 0 &&
            pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) == 0;
  if (ok && !options->refuse) ok = listen(s->listen_fd, 16) == 0;
  // The descriptors start at -1, so only those really opened are closed.
  if (!ok) {
    if (s->listen_fd >= 0) close(s->listen_fd);
    if (s->wake[0] >= 0) close(s->wake[0]);
    if (s->wake[1] >= 0) close(s->wake[1]);
    delete s;
    return RESULT_NETWORK_ERROR;
  }
  s->listening = !options->refuse;
  s->refuse_wanted = options->refuse != 0;
  s->silent = options->silent != 0;
  s->port = ntohs(s->sa.sin_port);
  s->thread = std::thread(serve_loop, s);
  *out = s;
  return RESULT_SUCCESS;
}

void event_stream_server_stop(EventStreamServer* s) {
  if (!s) return;
  // The flag is set before the wake-up; the other way round the thread could go back to sleep
  // without seeing it.
  s->stop.store(true);
  wake_thread(s);
  if (s->thread.joinable()) s->thread.join();
  if (s->listen_fd >= 0) close(s->listen_fd);
  close(s->wake[0]);
  close(s->wake[1]);
  delete s;
}

uint16_t event_stream_server_port(const EventStreamServer* s) { return s ? s->port : 0; }

void event_stream_server_send(EventStreamServer* s, const std::string& text) {
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->pending += text;
  }
  wake_thread(s);
}

void event_stream_server_drop(EventStreamServer* s) {
  {
    std::lock_guard<std::mutex> g(s->mu);
    s->drop_pending = true;
  }
  wake_thread(s);
}

void event_stream_server_set_refuse(EventStreamServer* s, bool refuse) {
  std::unique_lock<std::mutex> g(s->mu);
  s->refuse_wanted = refuse;
  // The number works as a ticket: a caller that gets 3 waits until change 3 or a later one is
  // reported as applied.
  const uint32_t asked = ++s->refuse_asked;
  g.unlock();
  wake_thread(s);
  g.lock();
  s->cv.wait(g, [s, asked] { return s->refuse_applied >= asked || s->stop.load(); });
}

// Needs no wake-up, because the knob is read only when a connection is accepted.
void event_stream_server_set_silent(EventStreamServer* s, bool silent) {
  std::lock_guard<std::mutex> g(s->mu);
  s->silent = silent;
}

uint32_t event_stream_server_connections(EventStreamServer* s) {
  std::lock_guard<std::mutex> g(s->mu);
  return (uint32_t)s->requests.size();
}

uint32_t event_stream_server_closed(EventStreamServer* s) {
  std::lock_guard<std::mutex> g(s->mu);
  return s->closed;
}

// Returns a copy, since the serving thread may go on appending to the record.
std::string event_stream_server_request(EventStreamServer* s, uint32_t index) {
  std::lock_guard<std::mutex> g(s->mu);
  return index < s->requests.size() ? s->requests[index] : std::string();
}

// The count is a total since the start, not of new requests, so a request completed earlier
// satisfies the wait at once.
bool event_stream_server_wait_requests(EventStreamServer* s, uint32_t count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> g(s->mu);
  return s->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [s, count] { return s->complete >= count; });
}

bool event_stream_server_wait_closed(EventStreamServer* s, uint32_t count, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> g(s->mu);
  return s->cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [s, count] { return s->closed >= count; });
}
