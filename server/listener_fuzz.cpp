// libFuzzer target: the content server's listener loop fed byte streams over
// real loopback connections. Three listeners serve one request side
// (server_fuzz::FuzzServer) for the whole run: one with the default limits,
// one so tight that bodies wait for room, large headers are refused, frames
// pass the read budget and a few connections from one address are the most,
// and one whose spool (a folder of its own) holds about one large frame per
// address, so spooled bodies wait for its room and are read back.
//
// Input: byte 0 picks the listener (bit 0: the tight one; else bit 1: the
// spooling one); then up to 8 connection records "kind, split, 16-bit
// length, bytes". The kind says what the connection sends: the bytes as they
// are; a well-sealed echo or object command of the paid session whose
// payload they are; the last sealed frame again (a retransmission); a probe,
// a session open or a sealed echo with the bytes XORed over it; or a sealed
// request too large for memory, its payload the bytes repeated past the
// spool's threshold.
// Every connection is opened first, then each sends its stream in pieces
// (`split` picks their sizes) interleaved with the others, closes its
// sending side and reads until the server closes. No time decides an
// outcome: a connection ends when the server answers or closes it.
//
// After each input every connection is closed on both sides, the listener
// holds no bytes and no open body, and the process has the descriptors it
// had before; every reply read whole is a refusal, a probe answer or a frame
// as long as its header says.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/fuzz_test_support.h"
#include "core/node_frame.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "server/object_probe.h"
#include "server/request_listener.h"
#include "server/server_fuzz_support.h"
#include "transfer/object_cmd.h"

namespace {

using fuzz_scratch::check;
using server_fuzz::Bytes;

constexpr size_t kMaxConnections = 8;
constexpr uint64_t kWaitLimitMs = 30000;  // for the server to answer or close, and to settle
constexpr uint8_t kProbeCommand = 93;
constexpr uint64_t kSpoolFrameLimit = 786432;  // the spooling listener's largest frame

// Stops the run with what was awaited, so a hang reads as a finding.
[[noreturn]] void gave_up(const char* awaited) {
  fprintf(stderr, "listener_fuzz: gave up after %llu ms waiting for %s\n", (unsigned long long)kWaitLimitMs, awaited);
  abort();
}

struct Listening {
  ServerListener listener;
  ProbeLimiter limiter;
  std::thread thread;
};

struct World {
  server_fuzz::FuzzServer server;
  RequestContext tight_context;  // the second listener's own context over the same sessions and store
  Listening roomy;
  Listening tight;
  Listening spooling;
  uint64_t counter = 1000;
};

void start_listening(Listening* l) {
  l->listener.probe_limiter = &l->limiter;
  l->listener.port = 0;
  l->thread = std::thread([l] { server_listener_loop(&l->listener); });
  const uint64_t end = (uint64_t)platform_monotonic_ms() + kWaitLimitMs;
  while (!l->listener.listening.load() || l->listener.bound_port.load() == 0) {
    if ((uint64_t)platform_monotonic_ms() > end) gave_up("a listener to bind");
    usleep(1000);
  }
}

void stop_listening(Listening* l) {
  server_listener_stop(&l->listener);
  if (l->thread.joinable()) l->thread.join();
  probe_limiter_destroy(&l->limiter);
}

World* world() {
  static World* w = [] {
    World* p = new World();
    server_fuzz::start(&p->server, fuzz_scratch::path("store"), 8);
    request_context_init(&p->tight_context, &p->server.vault, &p->server.table);
    p->tight_context.object_store = &p->server.store;

    server_listener_init(&p->roomy.listener, &p->server.context, 0);
    probe_limiter_init(&p->roomy.limiter, 0x7FFFFFFF, 60);
    start_listening(&p->roomy);

    server_listener_init(&p->tight.listener, &p->tight_context, 0);
    p->tight.listener.frame_limit = SERVER_REQUEST_HEADER + 4096;
    p->tight.listener.read_budget = 3000;
    p->tight.listener.reply_limit = SERVER_REPLY_LIMIT_MIN;
    p->tight.listener.buffered_limit = SERVER_REQUEST_HEADER + 4096 + SERVER_REPLY_LIMIT_MIN + 2048;
    p->tight.listener.max_per_address = 3;
    probe_limiter_init(&p->tight.limiter, 0, 0);
    start_listening(&p->tight);

    server_listener_init(&p->spooling.listener, &p->server.context, 0);
    const std::string spool = std::filesystem::path(fuzz_scratch::path("spool/made")).parent_path();
    check(server_listener_set_spool_dir(&p->spooling.listener, spool.c_str()) == 0);
    p->spooling.listener.frame_limit = kSpoolFrameLimit;
    p->spooling.listener.spool_limit = 2 * kSpoolFrameLimit;
    p->spooling.listener.spool_per_address = kSpoolFrameLimit;
    probe_limiter_init(&p->spooling.limiter, 0x7FFFFFFF, 60);
    start_listening(&p->spooling);
    atexit([] {
      World* q = world();
      stop_listening(&q->roomy);
      stop_listening(&q->tight);
      stop_listening(&q->spooling);
    });
    return p;
  }();
  return w;
}

// ---------------------------------------------------------------------------
// Streams

enum Kind : uint8_t {
  KIND_RAW = 0,
  KIND_ECHO = 1,
  KIND_OBJECT = 2,
  KIND_AGAIN = 3,
  KIND_PROBE = 4,
  KIND_OPEN = 5,
  KIND_FORGED = 6,
  KIND_LARGE = 7,
  KIND_COUNT = 8,
};

// A payload past the spool's threshold: `p` repeated to SERVER_BODY_MEMORY_MAX
// bytes and 4 KiB for each unit of `extra` (up to about 1.2 MiB, so some pass
// the spooling listener's frame limit too).
Bytes large_payload(const uint8_t* p, size_t n, uint8_t extra) {
  Bytes out(SERVER_BODY_MEMORY_MAX + 4096 * (size_t)extra, 0x5A);
  for (size_t i = 0; n > 0 && i < out.size(); i++) out[i] = p[i % n];
  return out;
}

Bytes xor_over(Bytes base, const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size && i < base.size(); i++) base[i] ^= data[i];
  return base;
}

// A probe frame: version-1 header of group 6 command 93, a 33-byte payload
// and the trailer.
Bytes probe_frame() {
  Bytes f(SERVER_REQUEST_HEADER + SERVER_PROBE_BODY, 0);
  f[0] = 1;
  f[4] = OBJECT_GROUP;
  f[5] = kProbeCommand;
  be_put16(f.data() + 22, SERVER_PROBE_BODY);
  for (size_t i = 0; i < OBJECT_PROBE_PAYLOAD_SIZE; i++) f[SERVER_REQUEST_HEADER + i] = (uint8_t)(i * 7 + 1);
  f[f.size() - 2] = KALDU_TRAILER_BYTE;
  f[f.size() - 1] = KALDU_TRAILER_BYTE;
  return f;
}

Bytes stream_of(World* w, uint8_t kind, const uint8_t* p, size_t n, Bytes* last_sealed) {
  const ContentServerSession& session = w->server.session;
  switch (kind % KIND_COUNT) {
    case KIND_ECHO:
      *last_sealed = server_fuzz::sealed_request(session, 0, 0, ++w->counter, p, n);
      return *last_sealed;
    case KIND_OBJECT:
      if (n == 0) return Bytes();
      *last_sealed = server_fuzz::sealed_request(session, OBJECT_GROUP, (uint8_t)(OBJECT_CMD_BEGIN + p[0] % 9),
                                                 ++w->counter, p + 1, n - 1);
      return *last_sealed;
    case KIND_AGAIN:
      if (last_sealed->empty()) *last_sealed = server_fuzz::sealed_request(session, 0, 0, ++w->counter, p, n);
      return *last_sealed;
    case KIND_PROBE:
      return xor_over(probe_frame(), p, n);
    case KIND_OPEN:
      return xor_over(w->server.open_frame, p, n);
    case KIND_FORGED:
      return xor_over(server_fuzz::sealed_request(session, 0, 0, ++w->counter, nullptr, 0), p, n);
    case KIND_LARGE: {
      // Bytes 0 and 1: its size and what it is (odd: an object command); the rest repeated.
      if (n < 2) return Bytes();
      const Bytes payload = large_payload(p + 2, n - 2, p[0]);
      const bool object = (p[1] & 1) != 0;
      *last_sealed = server_fuzz::sealed_request(session, object ? OBJECT_GROUP : 0,
                                                 object ? (uint8_t)(OBJECT_CMD_BEGIN + (p[1] >> 1) % 9) : 0,
                                                 ++w->counter, payload.data(), payload.size());
      return *last_sealed;
    }
    default:
      return Bytes(p, p + n);
  }
}

// ---------------------------------------------------------------------------
// Connections

struct Client {
  int fd = -1;
  Bytes stream;
  size_t sent = 0;
  uint8_t split = 0;  // 0: all at once; else pieces of 1 + (split * piece) % 97 bytes
  size_t pieces = 0;
  bool send_closed = false;
  bool finished = false;
  bool reset = false;
  Bytes reply;
};

int connect_to(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0);
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(connect(fd, (struct sockaddr*)&sa, sizeof sa) == 0);
  check(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) == 0);
  return fd;
}

// Pieces of a stream too large for memory are a KiB for every byte of a small one's.
size_t next_piece(Client* c) {
  const size_t left = c->stream.size() - c->sent;
  if (c->split == 0) return left;
  size_t piece = 1 + (c->split * (c->pieces + 1)) % 97;
  if (c->stream.size() > SERVER_BODY_MEMORY_MAX) piece *= 1024;
  return std::min(piece, left);
}

void send_some(Client* c) {
  if (c->sent < c->stream.size()) {
    const ssize_t k = send(c->fd, c->stream.data() + c->sent, next_piece(c), MSG_NOSIGNAL);
    if (k > 0) {
      c->sent += (size_t)k;
      c->pieces++;
    } else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      c->sent = c->stream.size();  // the server closed: nothing more goes
    }
  }
  if (c->sent == c->stream.size() && !c->send_closed) {
    shutdown(c->fd, SHUT_WR);
    c->send_closed = true;
  }
}

void read_some(Client* c) {
  uint8_t buf[65536];
  for (;;) {
    const ssize_t k = recv(c->fd, buf, sizeof buf, 0);
    if (k > 0) {
      c->reply.insert(c->reply.end(), buf, buf + k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    c->reset = k < 0;
    c->finished = true;
    return;
  }
}

// Runs every connection until the server has answered or closed each.
void run_clients(std::vector<Client>* clients) {
  const uint64_t end = (uint64_t)platform_monotonic_ms() + kWaitLimitMs;
  for (;;) {
    std::vector<struct pollfd> fds;
    std::vector<Client*> who;
    for (Client& c : *clients) {
      if (c.finished) continue;
      short events = POLLIN;
      if (!c.send_closed) events |= POLLOUT;
      fds.push_back({c.fd, events, 0});
      who.push_back(&c);
    }
    if (fds.empty()) return;
    if ((uint64_t)platform_monotonic_ms() > end) gave_up("the listener to answer or close every connection");
    const int ready = poll(fds.data(), fds.size(), 100);
    if (ready < 0 && errno != EINTR) gave_up("poll over the client connections");
    for (size_t i = 0; i < fds.size(); i++) {
      if (fds[i].revents & POLLOUT) send_some(who[i]);
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) read_some(who[i]);
    }
  }
}

// A whole reply: a refusal, a probe answer or a frame as its header says.
void check_whole_reply(const Client& c) {
  if (c.reset || c.reply.empty()) return;
  const bool probe = c.stream.size() >= SERVER_REQUEST_HEADER && c.stream[0] == 1 && c.stream[4] == OBJECT_GROUP &&
                     c.stream[5] == kProbeCommand && c.stream[16] == 0;
  if (probe && c.reply.size() == SERVER_PROBE_REPLY_LEN) return;
  server_fuzz::check_reply(c.reply.data(), c.reply.size());
}

size_t open_descriptors() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

// The listener gives back every byte, body and spool file once its
// connections are closed, and no descriptor stays open; waits for that state.
void wait_settled(const ServerListener* l, size_t descriptors) {
  const uint64_t end = (uint64_t)platform_monotonic_ms() + kWaitLimitMs;
  while (l->buffered.load() != 0 || l->bodies_open.load() != 0 || l->spooled.load() != 0 ||
         l->spool_files.load() != 0 || l->spool_written.load() != 0 || open_descriptors() != descriptors) {
    if ((uint64_t)platform_monotonic_ms() > end) {
      fprintf(stderr, "listener_fuzz: buffered=%llu bodies_open=%llu spooled=%llu descriptors=%zu (had %zu)\n",
              (unsigned long long)l->buffered.load(), (unsigned long long)l->bodies_open.load(),
              (unsigned long long)l->spooled.load(), open_descriptors(), descriptors);
      gave_up("the listener to hold no bytes, no body, no spool file and no connection");
    }
    usleep(200);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_init();
  world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  World* w = world();
  Listening* l = (data[0] & 1) ? &w->tight : (data[0] & 2) ? &w->spooling : &w->roomy;
  const size_t descriptors = open_descriptors();
  std::vector<Client> clients;
  Bytes last_sealed;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  while (n >= 4 && clients.size() < kMaxConnections) {
    const uint8_t kind = p[0];
    const uint8_t split = p[1];
    const size_t length = std::min<size_t>(be_get16(p + 2), n - 4);
    Client c;
    c.stream = stream_of(w, kind, p + 4, length, &last_sealed);
    c.split = split;
    clients.push_back(std::move(c));
    p += 4 + length;
    n -= 4 + length;
  }
  for (Client& c : clients) c.fd = connect_to(l->listener.bound_port.load());
  run_clients(&clients);
  for (Client& c : clients) {
    check_whole_reply(c);
    close(c.fd);
  }
  wait_settled(&l->listener, descriptors);
  return 0;
}
