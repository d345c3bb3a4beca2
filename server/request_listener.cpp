#include "server/request_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/crypto.h"
#include "core/file_io.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "core/wire_codec.h"
#include "server/object_probe.h"
#include "server/reply_stream.h"
#include "server/request_frame.h"
#include "server/room_policy.h"
#include "server/session_table.h"

namespace {

enum : uint64_t { MIB = 1048576 };

uint64_t monotonic_ms() { return (uint64_t)platform_monotonic_ms(); }

#ifdef OMBRIX_FAILPOINTS
std::atomic<int> g_spool_faults[3];  // by ServerSpoolFault: failures still to give

bool spool_fault(ServerSpoolFault what) {
  std::atomic<int>& left = g_spool_faults[what];
  int n = left.load();
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}
std::atomic<int> g_handler_delay_ms{0};  // each frame's handling first sleeps this long
#else
enum { SERVER_SPOOL_FAIL_MAKE, SERVER_SPOOL_FAIL_WRITE, SERVER_SPOOL_FAIL_READ };
constexpr bool spool_fault(int) { return false; }
#endif

// Body length as the header announces it: bytes 10..13 for version 2,
// bytes 22..25 for any other version.
uint32_t announced_body_length(const uint8_t* header) {
  return header[0] == SERVER_HEADER_V2 ? be_get32(header + 10) : be_get32(header + 22);
}


// ---------------------------------------------------------------------------
// Connections
//
// The listener thread runs an event loop over non-blocking sockets: it
// accepts, reads each connection's frame within its deadlines and writes
// its reply. Whole frames go to one handler thread, one at a time in the
// room policy's order (the request context, the store and the test counts
// stay single-threaded), while the loop keeps reading and writing for everyone
// else. What the loop holds is counted in the room policy's `held` and kept
// within the limit by its rules (server/room_policy.h): the loop asks it
// before every buffer it grows, every spool file it opens and every reply
// room it gives the handler.

enum ConnPhase : uint8_t {
  CONN_HEADER = 0,  // reading the 64-byte header
  CONN_BODY,        // reading the body, taking room as bytes arrive
  CONN_ROOM,        // waiting (not read, on its clock) for room for more body bytes
  CONN_SPOOL_WAIT,  // a body for the spool, waiting (not read, on its clock) for room there
  CONN_READY,       // whole frame read, waiting for the handler
  CONN_HANDLING,    // owned by the handler thread
  CONN_WRITING,     // sending the reply
};

struct Conn {
  int fd;
  uint32_t peer;
  ConnPhase phase;
  uint8_t probe;
  uint8_t dropped;  // closed at the end of the pass
  uint8_t discard;  // the spool failed: the body is read to its end and refused
  uint8_t waited_for_reply_room;
  uint8_t header[SERVER_REQUEST_HEADER];
  size_t header_got;
  uint64_t budget;       // bytes this connection may still read
  uint64_t deadline_ms;  // header: its end; body and reply: when the next mark is due
  uint64_t wait_ms;      // longest wait for the next byte
  uint64_t last_io_ms;
  size_t mark;          // bytes read or sent that the next mark asks for
  uint8_t* frame;       // header and body
  size_t frame_length;  // announced: header plus body
  size_t frame_capacity;
  size_t frame_got;      // header included
  uint64_t reserved;     // frame capacity and reply bytes counted in the loop's total
  uint64_t stamp;        // the body's arrival, for the room policy's lines
  uint64_t header_ms;    // when its header was whole
  RoomClock clock;       // the time its body's pace is reckoned on
  uint64_t took_ms;      // from its header to its last byte arriving; UINT64_MAX until seen
  uint64_t pace;         // its pace once every byte had arrived
  uint64_t whole_turn;   // a stamp taken when its frame was whole: its place among frames of its pace
  uint64_t whole_ms;     // when its frame was whole
  int spool_fd;          // the body's spool file (header not in it), or -1
  uint64_t spooled;      // spool bytes reserved: the announced body once it has a file
  uint8_t* reply;        // the reply, or a streamed reply's piece going out
  size_t reply_length;   // bytes in it
  size_t reply_sent;     // of them
  size_t reply_capacity;
  ReplyStream* stream;   // a stored range's reply, piece by piece; or null
  uint64_t reply_total;  // the whole reply on the wire
  uint64_t reply_done;   // sent out of pieces before the one in hand
  uint64_t reply_room;   // the handler's reply room for this frame: its reply's most
};

struct Handoff {
  Mutex lock;
  std::condition_variable ready;
  Conn* next OMBRIX_GUARDED_BY(lock) = nullptr;     // the frame to handle
  std::vector<Conn*> done OMBRIX_GUARDED_BY(lock);  // handled, back to the loop
  bool stop OMBRIX_GUARDED_BY(lock) = false;
  int wake_fd = -1;  // eventfd the handler signals the loop with
  uint64_t reply_limit = SERVER_REPLY_LIMIT_DEFAULT;
};

uint64_t frame_limit(const ServerListener* l) { return l->frame_limit ? l->frame_limit : SERVER_FRAME_LIMIT_DEFAULT; }
uint64_t header_timeout(const ServerListener* l) {
  return l->header_timeout_ms ? l->header_timeout_ms : SERVER_HEADER_TIMEOUT_MS_DEFAULT;
}
uint64_t body_timeout(const ServerListener* l) {
  return l->body_timeout_ms ? l->body_timeout_ms : SERVER_BODY_TIMEOUT_MS_DEFAULT;
}
uint64_t reply_limit(const ServerListener* l) {
  const uint64_t limit = l->reply_limit ? l->reply_limit : SERVER_REPLY_LIMIT_DEFAULT;
  return limit < SERVER_REPLY_LIMIT_MIN ? SERVER_REPLY_LIMIT_MIN : limit;
}
// The most a reply holds in memory under `reply_limit`: a whole echo, or
// a streamed range's piece with its header, trailer and state.
uint64_t reply_room_most(uint64_t reply_limit) {
  const uint64_t piece = std::min<uint64_t>(reply_limit, SERVER_REPLY_PIECE + SERVER_REPLY_OVERHEAD);
  return std::max<uint64_t>(SERVER_REPLY_LIMIT_MIN, piece + SERVER_REPLY_STREAM_STATE);
}
// The largest frame held in memory; larger ones go to the spool.
uint64_t frame_memory_max(const ServerListener* l) {
  return std::min<uint64_t>(frame_limit(l), SERVER_BODY_MEMORY_MAX);
}
// Never below what the room policy keeps back (a frame held in memory and
// the most a reply holds), or no claim would ever fit.
uint64_t buffered_limit(const ServerListener* l) {
  const uint64_t limit = l->buffered_limit ? l->buffered_limit : SERVER_BUFFERED_LIMIT_DEFAULT;
  const uint64_t least =
      std::max(frame_limit(l) + reply_limit(l), frame_memory_max(l) + reply_room_most(reply_limit(l)));
  return limit < least ? least : limit;
}
// The open-connection cap, kept below the process's file limit.
uint64_t connection_limit(const ServerListener* l) {
  uint64_t limit = l->max_connections ? l->max_connections : SERVER_MAX_CONNECTIONS_DEFAULT;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const uint64_t room = files.rlim_cur > SERVER_SPARE_FILES ? files.rlim_cur - SERVER_SPARE_FILES : 1;
    if (limit > room) limit = room;
  }
  return limit;
}
uint64_t per_address_limit(const ServerListener* l) {
  return l->max_per_address ? l->max_per_address : SERVER_MAX_PER_ADDRESS_DEFAULT;
}
uint64_t spool_limit(const ServerListener* l) {
  const uint64_t limit = l->spool_limit ? l->spool_limit : SERVER_SPOOL_LIMIT_DEFAULT;
  return limit < frame_limit(l) ? frame_limit(l) : limit;
}
uint64_t spool_share(const ServerListener* l) {
  uint64_t share = l->spool_per_address ? l->spool_per_address : spool_limit(l) / SERVER_SPOOL_SHARES;
  if (share < frame_limit(l)) share = frame_limit(l);
  return share > spool_limit(l) ? spool_limit(l) : share;
}

bool is_probe(const uint8_t* h) {
  return h[0] == SERVER_HEADER_V1 && h[4] == SERVER_GROUP_OBJECT && h[5] == SERVER_PROBE_COMMAND && h[16] == 0;
}

uint32_t peer_key(const struct sockaddr_in& peer) { return ntohl(peer.sin_addr.s_addr); }

// The 74-byte answer to a probe whose body was read; null when it is not answered.
uint8_t* probe_answer(ServerListener* l, const Conn* conn) {
  RequestContext* c = l->context;
  if (!conn->frame || !l->probe_limiter || !c || !c->object_store) {
    l->probes_refused++;
    return nullptr;
  }
  if (!probe_limiter_allow(l->probe_limiter, conn->peer, server_clock_now())) {
    l->probes_limited++;
    return nullptr;
  }
  const uint8_t* body = conn->frame + SERVER_REQUEST_HEADER;
  size_t payload_length = 0;
  uint8_t* answer = static_cast<uint8_t*>(calloc(1, SERVER_PROBE_REPLY_LEN));
  if (!answer || kaldu_frame_body_trailer(body, SERVER_PROBE_BODY, &payload_length) != KALDU_FRAME_OK ||
      payload_length != OBJECT_PROBE_PAYLOAD_SIZE ||
      object_probe_answer(c->object_store, body, payload_length, answer + SERVER_PROBE_HEAD) != 0) {
    free(answer);
    l->probes_refused++;
    return nullptr;
  }
  answer[0] = conn->header[2];
  answer[2] = SERVER_STATUS_SUCCESS;
  answer[3] = conn->header[4];
  l->probes_answered++;
  return answer;
}

// Handler thread: a spooled frame read back whole (header and body), or
// null when memory or the file fails. The caller wipes and frees it.
uint8_t* read_spooled(const Conn* conn) {
  uint8_t* frame = static_cast<uint8_t*>(malloc(conn->frame_length));
  if (!frame) return nullptr;
  memcpy(frame, conn->header, SERVER_REQUEST_HEADER);
  if (spool_fault(SERVER_SPOOL_FAIL_READ) || !file_io_pread_exact(conn->spool_fd, frame + SERVER_REQUEST_HEADER,
                                                                  conn->frame_length - SERVER_REQUEST_HEADER, 0)) {
    server_reply_free(frame, conn->frame_length);
    return nullptr;
  }
  return frame;
}

// Handler thread: one whole frame in, its reply (or none) out.
void handle_conn(ServerListener* l, Conn* conn, uint64_t limit) {
#ifdef OMBRIX_FAILPOINTS
  if (const int delay = g_handler_delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  if (l->context) l->context->test_connections++;
  server_test_counts_write(l->context);
#endif
  if (conn->probe) {
    conn->reply = probe_answer(l, conn);
    conn->reply_length = conn->reply ? (size_t)SERVER_PROBE_REPLY_LEN : 0;
    return;
  }
  uint8_t* frame = conn->frame;
  uint8_t* read_back = nullptr;
  if (conn->spool_fd >= 0) {
    read_back = read_spooled(conn);
    if (!read_back) {
      // Out of memory or the disk failed: refused as when room runs short
      // (without even a refusal, closed).
      (void)server_status_reply(conn->header[2], conn->header[4], SERVER_STATUS_MALFORMED,
                                server_refusal_echo(conn->header, SERVER_REQUEST_HEADER), &conn->reply,
                                &conn->reply_length);
      return;
    }
    frame = read_back;
  }
  uint8_t* reply = nullptr;
  size_t n = 0;
  ReplyStream* stream = nullptr;
  const int handled = server_request_handle_streamed(l->context, frame, conn->frame_length, limit, &reply, &n, &stream);
  server_reply_free(read_back, conn->frame_length);
#ifdef OMBRIX_FAILPOINTS
  server_test_counts_write(l->context);
#endif
  if (handled != 0) {
    server_reply_free(reply, n);
    reply_stream_free(stream);
    return;
  }
  conn->reply = reply;
  conn->reply_length = reply ? n : 0;
  conn->stream = stream;
}

void handler_run(ServerListener* l, Handoff* h) {
  MutexLock guard(h->lock);
  for (;;) {
    h->ready.wait(guard.native(), [h] {
      h->lock.assert_held();
      return h->stop || h->next;
    });
    if (h->stop) return;
    Conn* conn = h->next;
    h->next = nullptr;
    guard.unlock();
    handle_conn(l, conn, h->reply_limit);
    guard.lock();
    h->done.push_back(conn);
    const uint64_t one = 1;
    (void)!write(h->wake_fd, &one, sizeof one);
  }
}

// The loop's state: every open connection, the line of whole frames and
// the room policy's counts and lines. Loop thread only.
struct Loop {
  ServerListener* l;
  Handoff* handoff;
  std::vector<Conn*> conns;
  std::unordered_map<uint32_t, uint32_t> per_address;
  std::vector<uint32_t> holding;  // [n]: addresses holding n slots, so a full table finds the most held at once
  RoomPolicy room;               // memory and spool room, and who waits for it
  std::string spool_dir;         // empty: memfd files
  std::vector<uint8_t> scratch;  // what spooled bodies are read through
  Conn* handling = nullptr;      // the frame the handler has
#ifdef OMBRIX_FAILPOINTS
  std::string test_path;  // the listener counters file; empty: none
  std::string test_written;
  uint64_t test_written_ms = 0;
#endif
};

void publish_held(Loop* loop) {
  ServerListener* l = loop->l;
  l->buffered.store(loop->room.held);
  if (loop->room.held > l->buffered_peak.load()) l->buffered_peak.store(loop->room.held);
}
void hold(Loop* loop, Conn* conn, uint64_t n) {
  conn->reserved += n;
  loop->room.held += n;
  publish_held(loop);
}
void release(Loop* loop, Conn* conn, uint64_t n) {
  conn->reserved -= n;
  loop->room.held -= n;
  publish_held(loop);
}

// ---------------------------------------------------------------------------
// The spool: files for bodies too large to hold in memory

const char kSpoolPrefix[] = "body-";

// Removes the files a crash left between their making and their unlinking.
void spool_sweep(const std::string& dir) {
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const int fd = dirfd(d);
  while (struct dirent* e = readdir(d)) {
    if (strncmp(e->d_name, kSpoolPrefix, sizeof kSpoolPrefix - 1) == 0) unlinkat(fd, e->d_name, 0);
  }
  closedir(d);
}

// A fresh private file for one body, already without a name: unnamed where
// the file system allows it, else made under a random name and unlinked at
// once; in memory without a folder. -1 when none could be made.
int spool_open_file(const Loop* loop) {
  if (spool_fault(SERVER_SPOOL_FAIL_MAKE)) {
    errno = ENOSPC;
    return -1;
  }
  if (loop->spool_dir.empty()) return memfd_create("ombrix-body", MFD_CLOEXEC);
  int fd = open(loop->spool_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, FILE_IO_FILE_MODE);
  if (fd >= 0) return fd;
  for (int i = 0; i < 16; i++) {
    uint8_t random[8];
    crypto_random_fill(random, sizeof random);
    char name[sizeof kSpoolPrefix + 2 * sizeof random];
    int at = snprintf(name, sizeof name, "%s", kSpoolPrefix);
    for (uint8_t b : random) at += snprintf(name + at, sizeof name - (size_t)at, "%02x", b);
    const std::string path = loop->spool_dir + "/" + name;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, FILE_IO_FILE_MODE);
    if (fd >= 0) {
      unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void publish_spooled(Loop* loop) {
  ServerListener* l = loop->l;
  l->spooled.store(loop->room.spooled);
  if (loop->room.spooled > l->spooled_peak.load()) l->spooled_peak.store(loop->room.spooled);
}

// Reserves `need` bytes of spool for the body and opens its file. False when
// no file could be made (nothing reserved).
bool spool_take(Loop* loop, Conn* conn, uint64_t need) {
  const int fd = spool_open_file(loop);
  if (fd < 0) return false;
  ServerListener* l = loop->l;
  conn->spool_fd = fd;
  conn->spooled = need;
  const uint64_t mine = room_policy_spool_take(&loop->room, conn->peer, need);
  if (mine > l->spooled_address_peak.load()) l->spooled_address_peak.store(mine);
  l->spool_files++;
  publish_spooled(loop);
  return true;
}

// Gives back the body's spool room; its file goes with its descriptor.
void spool_release(Loop* loop, Conn* conn) {
  if (conn->spool_fd < 0) return;
  ServerListener* l = loop->l;
  close(conn->spool_fd);
  conn->spool_fd = -1;
  l->spool_written -= conn->frame_got - SERVER_REQUEST_HEADER;
  l->spool_files--;
  room_policy_spool_give(&loop->room, conn->peer, conn->spooled);
  conn->spooled = 0;
  publish_spooled(loop);
}

// A body or reply must move a MiB (or its rest) within body_timeout_ms of
// the last mark: sets the next mark from `done` of `total` bytes.
void set_mark(const ServerListener* l, Conn* conn, size_t done, size_t total) {
  conn->mark = total - done > MIB ? done + MIB : total;
  conn->deadline_ms = monotonic_ms() + body_timeout(l);
}

void conn_close(Loop* loop, Conn* conn) {
  close(conn->fd);
  auto it = loop->per_address.find(conn->peer);
  if (it != loop->per_address.end()) {
    loop->holding[it->second]--;
    if (--it->second == 0) {
      loop->per_address.erase(it);
    } else {
      loop->holding[it->second]++;
    }
  }
  if (conn->phase == CONN_ROOM) room_policy_leave(&loop->room, conn->stamp, conn->took_ms);
  if (conn->phase == CONN_SPOOL_WAIT) {
    room_policy_spool_leave(&loop->room, conn->stamp);
    loop->l->spool_waiting--;
  }
  if (conn->phase == CONN_READY)
    room_policy_ready_leave(&loop->room, RoomOrder{conn->pace, conn->whole_turn}, conn->whole_ms);
  if (conn->phase == CONN_BODY || conn->phase == CONN_ROOM || conn->phase == CONN_SPOOL_WAIT) loop->l->bodies_open--;
  room_policy_end_completing(&loop->room, conn);
  release(loop, conn, conn->reserved);
  spool_release(loop, conn);
  server_reply_free(conn->frame, conn->frame_capacity);
  server_reply_free(conn->reply, std::max(conn->reply_capacity, conn->reply_length));
  reply_stream_free(conn->stream);
  free(conn);
}

// What a reply holds while it goes out: its bytes, or a streamed reply's
// piece buffer and state.
uint64_t reply_held(const Conn* conn) {
  if (conn->stream) return reply_stream_chunk_capacity(conn->stream) + SERVER_REPLY_STREAM_STATE;
  return conn->reply ? conn->reply_length : 0;
}

// A streamed reply's first piece, in the buffer every piece goes out of.
// When it cannot be read as the first pass read it, nothing has gone out:
// the request is refused (106) instead, as when memory runs short.
void stream_start(Loop* loop, Conn* conn) {
  ReplyStream* r = conn->stream;
  const size_t capacity = reply_stream_chunk_capacity(r);
  uint8_t* chunk = static_cast<uint8_t*>(malloc(capacity));
  size_t n = 0;
  if (chunk && reply_stream_next(r, chunk, &n)) {
    conn->reply = chunk;
    conn->reply_length = n;
    conn->reply_capacity = capacity;
    conn->reply_total = reply_stream_wire_length(r);
    loop->l->replies_streamed++;
    return;
  }
  free(chunk);
  reply_stream_free(r);
  conn->stream = nullptr;
  loop->l->streams_broken++;
  if (server_status_reply(conn->header[2], conn->header[4], SERVER_STATUS_MALFORMED,
                          server_refusal_echo(conn->header, SERVER_REQUEST_HEADER), &conn->reply,
                          &conn->reply_length) != 0)
    conn->reply = nullptr;
}

void start_writing(Loop* loop, Conn* conn) {
  conn->phase = CONN_WRITING;
  if (conn->stream) {
    stream_start(loop, conn);
  } else if (conn->reply) {
    conn->reply_capacity = conn->reply_length;
    conn->reply_total = conn->reply_length;
  }
  if (!conn->reply) return;  // nothing to send: the caller closes it
  hold(loop, conn, reply_held(conn));
  conn->reply_sent = 0;
  conn->reply_done = 0;
  conn->last_io_ms = monotonic_ms();
  conn->wait_ms = body_timeout(loop->l);
  set_mark(loop->l, conn, 0, conn->reply_total);
}

// The body's pace on its clock up to `now` (its run under way counted
// while it is read).
uint64_t body_pace(const Conn* conn, uint64_t now) {
  const uint64_t counted = room_policy_clock_ms(&conn->clock, now, conn->phase == CONN_BODY);
  return room_policy_pace(counted, conn->frame_length - SERVER_REQUEST_HEADER);
}

// Whole frame read: in line for the handler.
void frame_complete(Loop* loop, Conn* conn) {
  conn->phase = CONN_READY;
  room_policy_end_completing(&loop->room, conn);
  loop->l->bodies_open--;
  conn->whole_ms = monotonic_ms();
  if (conn->took_ms == UINT64_MAX) {
    conn->took_ms = conn->whole_ms - conn->header_ms;
    conn->pace = body_pace(conn, conn->whole_ms);
  }
  conn->whole_turn = room_policy_stamp(&loop->room);
  room_policy_ready(&loop->room, RoomOrder{conn->pace, conn->whole_turn}, conn->whole_ms, conn);
}

// What the reply to a whole frame may grow to, from its header: only object
// commands may answer with more than a whole echo.
RoomReply reply_kind(const Conn* conn) {
  if (conn->probe) return ROOM_REPLY_PROBE;
  return conn->header[4] == SERVER_GROUP_OBJECT ? ROOM_REPLY_ANY : ROOM_REPLY_SMALL;
}

// Hands the frame first in the room policy's line to the handler when there
// is room for the frame's largest reply. False when none was handed.
bool hand_over_one(Loop* loop) {
  Conn* conn = static_cast<Conn*>(room_policy_ready_first(&loop->room, monotonic_ms()));
  if (!conn) return false;
  const uint64_t allowance = room_policy_reply_room(&loop->room, reply_kind(conn));
  if (!room_policy_reply_fits(&loop->room, allowance)) {
    if (!conn->waited_for_reply_room) loop->l->reply_room_waits++;
    conn->waited_for_reply_room = 1;
    loop->room.reply_waiting = true;
    return false;
  }
  conn->reply_room = allowance;
  if (conn != loop->room.ready_line.begin()->second) loop->l->frames_aged++;
  room_policy_ready_leave(&loop->room, RoomOrder{conn->pace, conn->whole_turn}, conn->whole_ms, true);
  loop->room.allowance = allowance;
  loop->room.held += allowance;
  publish_held(loop);
  loop->handling = conn;
  conn->phase = CONN_HANDLING;
  MutexLock guard(loop->handoff->lock);
  loop->handoff->next = conn;
  loop->handoff->ready.notify_one();
  return true;
}

void collect_handled(Loop* loop);

// Hands whole frames to the handler while they wait: after handing one, the
// pass waits for the handler (ROOM_DRAIN_MS at most in all) to take back
// what it did and hand it the next, up to ROOM_DRAIN_FRAMES frames, so a
// line of quick frames is not served at one frame per pass over every
// socket.
void hand_over_next(Loop* loop) {
  loop->room.reply_waiting = false;
  const uint64_t began = monotonic_ms();
  for (uint64_t handed = 0; handed < ROOM_DRAIN_FRAMES;) {
    if (!loop->handling) {
      if (!hand_over_one(loop)) return;
      handed++;
      continue;
    }
    const uint64_t now = monotonic_ms();
    if (handed == 0 || room_policy_ready_count(&loop->room) == 0 || now >= began + ROOM_DRAIN_MS) return;
    struct pollfd wake = {loop->handoff->wake_fd, POLLIN, 0};
    if (poll(&wake, 1, (int)(began + ROOM_DRAIN_MS - now)) <= 0) return;
    collect_handled(loop);
  }
}

// Bytes waiting in the socket: at least 1 when any, 0 when none yet, -1 when
// the peer closed or the socket failed.
int64_t bytes_waiting(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) == 0 && n > 0) return n;
  for (;;) {
    uint8_t b;
    const ssize_t k = recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k > 0) return 1;
    if (k == 0) return -1;
    if (errno == EINTR) continue;
    return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  }
}

// The buffer a body grows to for `waiting` more bytes: twice the last, at
// least SERVER_BODY_STEP, never past the frame.
size_t next_capacity(const Conn* conn, uint64_t waiting) {
  const uint64_t need = conn->frame_got + waiting;
  uint64_t cap = conn->frame_capacity * 2;
  if (cap < SERVER_BODY_STEP) cap = SERVER_BODY_STEP;
  if (cap < need) cap = need;
  return cap < conn->frame_length ? (size_t)cap : conn->frame_length;
}

enum Room { ROOM_TAKEN, ROOM_NONE, ROOM_FAILED };

// Grows the body's buffer to `capacity`, counting the growth.
Room grow_frame(Loop* loop, Conn* conn, size_t capacity) {
  uint8_t* frame = static_cast<uint8_t*>(malloc(capacity));
  if (!frame) return ROOM_FAILED;
  if (conn->frame) {
    memcpy(frame, conn->frame, conn->frame_got);
    server_reply_free(conn->frame, conn->frame_capacity);
  } else {
    memcpy(frame, conn->header, SERVER_REQUEST_HEADER);
  }
  hold(loop, conn, capacity - conn->frame_capacity);
  conn->frame = frame;
  conn->frame_capacity = capacity;
  room_policy_granted(&loop->room);
  return ROOM_TAKEN;
}

// True when every byte of the body's frame has arrived, counting the
// `waiting` bytes in its socket (-1: its peer closed, and the read finds the
// close at once); the first time, notes how long the body took and its
// pace.
bool all_arrived(Conn* conn, int64_t waiting, uint64_t now) {
  if (waiting >= 0 && conn->frame_got + (uint64_t)waiting < conn->frame_length) return false;
  if (conn->took_ms == UINT64_MAX) {
    conn->took_ms = now - conn->header_ms;
    conn->pace = body_pace(conn, now);
  }
  return true;
}

// The room policy's look at a body in the slow line: its clock counts the
// time since the last look when more of its bytes came meanwhile; the time
// it took to arrive whole once its rest has all arrived, else UINT64_MAX.
// *full: its socket holds at least ROOM_PACE_BYTES unread and stopped
// growing, its bytes having come at full speed.
uint64_t look_at_waiter(void* body, uint64_t now, bool* full) {
  Conn* conn = static_cast<Conn*>(body);
  const int64_t waiting = bytes_waiting(conn->fd);
  const uint64_t seen = conn->frame_got + (waiting > 0 ? (uint64_t)waiting : 0);
  const bool grew = room_policy_clock_look(&conn->clock, now, seen);
  if (all_arrived(conn, waiting, now)) return conn->took_ms;
  *full = !grew && waiting >= (int64_t)ROOM_PACE_BYTES &&
          room_policy_full_speed(conn->clock.counted_ms, seen - SERVER_REQUEST_HEADER);
  return UINT64_MAX;
}

// Room for the body's next buffer, with `waiting` bytes in its socket (-1:
// its peer closed), as the room policy allows; none while a claim that
// ranks before it waits, unless it is that claim (`in_line`). *quick: every
// byte of its frame is there.
Room take_room(Loop* loop, Conn* conn, int64_t waiting, bool in_line, bool* quick) {
  *quick = all_arrived(conn, waiting, monotonic_ms());
  if (!in_line && !room_policy_in_turn(&loop->room, conn->stamp, *quick, conn->took_ms, monotonic_ms()))
    return ROOM_NONE;
  const size_t capacity = next_capacity(conn, waiting > 0 ? (uint64_t)waiting : 0);
  if (!room_policy_fits(&loop->room, *quick, capacity - conn->frame_capacity)) return ROOM_NONE;
  return grow_frame(loop, conn, capacity);
}

bool conn_read(Loop* loop, Conn* conn);

// Serves the bodies waiting for room in the policy's order, from what is
// shared while it lasts; then the first in turn may read its whole frame
// from the room kept back. The aged full claim, on its turn, reads its
// whole frame at once from the room quick claims may take. A body served
// reads at once, still on the clock it waited on; one whose read fails is
// marked dropped.
void serve_waiters(Loop* loop) {
  room_policy_recheck(&loop->room, monotonic_ms(), look_at_waiter);
  bool quick = false, aged = false;
  while (Conn* conn = static_cast<Conn*>(room_policy_first(&loop->room, &quick, monotonic_ms(), &aged))) {
    Room room = ROOM_NONE;
    if (!aged) {
      room = take_room(loop, conn, bytes_waiting(conn->fd), true, &quick);
    } else if (room_policy_fits(&loop->room, true, conn->frame_length - conn->frame_capacity)) {
      room = grow_frame(loop, conn, conn->frame_length);
      if (room == ROOM_TAKEN) room_policy_set_aged_reader(&loop->room, conn);
    }
    if (room == ROOM_NONE && room_policy_fits_whole_frame(&loop->room, conn->frame_length - conn->frame_capacity)) {
      room = grow_frame(loop, conn, conn->frame_length);
      if (room == ROOM_TAKEN) room_policy_set_completing(&loop->room, conn, conn->frame_length);
    }
    if (room == ROOM_NONE) return;
    room_policy_leave(&loop->room, conn->stamp, conn->took_ms);
    conn->phase = CONN_BODY;
    conn->last_io_ms = monotonic_ms();  // its silence was the server's
    room_policy_clock_resume(&conn->clock, conn->last_io_ms);
    if (room == ROOM_FAILED || !conn_read(loop, conn)) conn->dropped = 1;
  }
}

// Header complete: refuse, drop, or go on to the body. False: close now.
bool header_done(Loop* loop, Conn* conn) {
  ServerListener* l = loop->l;
  const uint8_t* header = conn->header;
  uint64_t body_length = 0;
  if (is_probe(header)) {
    conn->probe = 1;
    if (be_get16(header + 22) != SERVER_PROBE_BODY || conn->budget < SERVER_PROBE_BODY) {
      l->probes_refused++;
      return false;
    }
    body_length = SERVER_PROBE_BODY;
  } else {
    body_length = announced_body_length(header);
    if (body_length > frame_limit(l) - SERVER_REQUEST_HEADER) {
      l->oversize_refusals++;
      if (server_status_reply(header[2], header[4], SERVER_STATUS_MALFORMED,
                              server_refusal_echo(header, SERVER_REQUEST_HEADER), &conn->reply,
                              &conn->reply_length) != 0) {
        return false;
      }
      start_writing(loop, conn);
      return true;
    }
    if (body_length > conn->budget) {
      l->over_budget_drops++;
      return false;
    }
  }
  conn->phase = CONN_BODY;
  conn->stamp = room_policy_stamp(&loop->room);
  conn->header_ms = monotonic_ms();
  room_policy_clock_start(&conn->clock, conn->header_ms);
  conn->took_ms = UINT64_MAX;
  l->bodies_open++;
  conn->frame_length = SERVER_REQUEST_HEADER + (size_t)body_length;
  conn->frame_got = SERVER_REQUEST_HEADER;
  conn->wait_ms = body_timeout(l);
  set_mark(l, conn, conn->frame_got, conn->frame_length);
  if (conn->frame_length <= SERVER_BODY_MEMORY_MAX) return true;
  if (room_policy_spool_fits(&loop->room, conn->peer, body_length)) {
    if (!spool_take(loop, conn, body_length)) conn->discard = 1;
    return true;
  }
  conn->phase = CONN_SPOOL_WAIT;
  room_policy_clock_pause(&conn->clock, monotonic_ms(), conn->frame_got);
  l->spool_waits++;
  l->spool_waiting++;
  room_policy_spool_wait(&loop->room, conn->stamp, conn, conn->peer, body_length);
  return true;
}

bool spool_read(Loop* loop, Conn* conn);

// Gives spool room to the waiting bodies that fit, oldest first; one over
// its address's share, or larger than what is free, waits on without
// holding up those behind it. A body served reads at once; one whose read
// fails is marked dropped.
void serve_spool_waiters(Loop* loop) {
  while (Conn* conn = static_cast<Conn*>(room_policy_spool_next(&loop->room))) {
    loop->l->spool_waiting--;
    conn->phase = CONN_BODY;
    conn->last_io_ms = monotonic_ms();
    room_policy_clock_resume(&conn->clock, conn->last_io_ms);
    set_mark(loop->l, conn, conn->frame_got, conn->frame_length);
    if (!spool_take(loop, conn, conn->frame_length - SERVER_REQUEST_HEADER)) conn->discard = 1;
    if (!spool_read(loop, conn)) conn->dropped = 1;
  }
}

// Stops reading until room comes, in its line (`waiting` bytes in its
// socket; -1: its peer closed).
void wait_for_room(Loop* loop, Conn* conn, bool quick, int64_t waiting) {
  room_policy_clock_pause(&conn->clock, monotonic_ms(), conn->frame_got + (waiting > 0 ? (uint64_t)waiting : 0));
  conn->phase = CONN_ROOM;
  loop->l->body_room_waits++;
  room_policy_wait(&loop->room, conn->stamp, quick, conn->took_ms, conn);
}

// Reads what has arrived, taking room for body bytes as they come. False: close now.
bool conn_read(Loop* loop, Conn* conn) {
  for (;;) {
    uint8_t* at;
    size_t want;
    if (conn->phase == CONN_HEADER) {
      at = conn->header + conn->header_got;
      want = SERVER_REQUEST_HEADER - conn->header_got;
    } else if (conn->phase == CONN_BODY && (conn->spool_fd >= 0 || conn->discard)) {
      return spool_read(loop, conn);
    } else if (conn->phase == CONN_BODY) {
      const bool full =
          !conn->frame || (conn->frame_got == conn->frame_capacity && conn->frame_capacity < conn->frame_length);
      if (full) {
        // Room is taken for bytes that are there; the first buffer also
        // holds the header, and is taken before any body byte has come.
        int64_t waiting = bytes_waiting(conn->fd);
        if (conn->frame && waiting <= 0) return waiting == 0;
        if (waiting < 0) waiting = 0;  // the read finds the close
        bool quick = false;
        const Room room = take_room(loop, conn, waiting, false, &quick);
        if (room == ROOM_FAILED) return false;
        if (room == ROOM_NONE) {
          wait_for_room(loop, conn, quick, waiting);
          return true;
        }
      }
      if (conn->frame_got == conn->frame_length) {
        frame_complete(loop, conn);
        return true;
      }
      at = conn->frame + conn->frame_got;
      want = conn->frame_capacity - conn->frame_got;
    } else {
      return true;
    }
    if (want > conn->budget) want = (size_t)conn->budget;
    if (want == 0) {
      loop->l->over_budget_drops++;
      return false;
    }
    const ssize_t k = recv(conn->fd, at, want, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    conn->budget -= (uint64_t)k;
    conn->last_io_ms = monotonic_ms();
    if (conn->phase == CONN_HEADER) {
      conn->header_got += (size_t)k;
      if (conn->header_got == SERVER_REQUEST_HEADER && !header_done(loop, conn)) return false;
    } else {
      conn->frame_got += (size_t)k;
      if (conn->frame_got >= conn->mark) set_mark(loop->l, conn, conn->frame_got, conn->frame_length);
    }
  }
}

// A body the spool failed (no file could be made, or a write failed), read
// to its end: refused with status 106, as when memory runs short, so the
// client hears an answer rather than a broken connection. False: close now.
bool refuse_discarded(Loop* loop, Conn* conn) {
  loop->l->bodies_open--;
  if (server_status_reply(conn->header[2], conn->header[4], SERVER_STATUS_MALFORMED,
                          server_refusal_echo(conn->header, SERVER_REQUEST_HEADER), &conn->reply,
                          &conn->reply_length) != 0)
    return false;
  start_writing(loop, conn);
  return true;
}

// Reads what has arrived of a spooled body into its file (or, when the
// spool failed it, to nowhere). False: close now.
bool spool_read(Loop* loop, Conn* conn) {
  ServerListener* l = loop->l;
  for (;;) {
    if (conn->frame_got == conn->frame_length) {
      if (conn->discard) return refuse_discarded(loop, conn);
      frame_complete(loop, conn);
      return true;
    }
    size_t want = conn->frame_length - conn->frame_got;
    if (want > loop->scratch.size()) want = loop->scratch.size();
    if (want > conn->budget) want = (size_t)conn->budget;
    if (want == 0) {
      l->over_budget_drops++;
      return false;
    }
    const ssize_t k = recv(conn->fd, loop->scratch.data(), want, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    if (!conn->discard &&
        (spool_fault(SERVER_SPOOL_FAIL_WRITE) || !file_io_pwrite_all(conn->spool_fd, loop->scratch.data(), (size_t)k,
                                                                     conn->frame_got - SERVER_REQUEST_HEADER))) {
      spool_release(loop, conn);  // the disk is full or failing: the rest is read to be refused
      conn->discard = 1;
    }
    conn->budget -= (uint64_t)k;
    conn->last_io_ms = monotonic_ms();
    conn->frame_got += (size_t)k;
    if (!conn->discard) l->spool_written += (uint64_t)k;
    if (conn->frame_got >= conn->mark) set_mark(l, conn, conn->frame_got, conn->frame_length);
  }
}

// Sends what the socket takes; a streamed reply's next piece is read only
// once the last is in the socket. False: close now (sent, failed, no reply,
// or a streamed range's file gone or changed).
bool conn_write(Loop* loop, Conn* conn) {
  while (conn->reply) {
    if (conn->reply_sent == conn->reply_length) {
      ReplyStream* r = conn->stream;
      if (!r || r->next_piece == r->digests.size()) return false;
      conn->reply_done += conn->reply_length;
      size_t n = 0;
      if (!reply_stream_next(r, conn->reply, &n)) {
        loop->l->streams_broken++;
        return false;
      }
      conn->reply_length = n;
      conn->reply_sent = 0;
    }
    const ssize_t k =
        send(conn->fd, conn->reply + conn->reply_sent, conn->reply_length - conn->reply_sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (k <= 0) return false;
    conn->reply_sent += (size_t)k;
    conn->last_io_ms = monotonic_ms();
    const uint64_t done = conn->reply_done + conn->reply_sent;
    if (done >= conn->mark) set_mark(loop->l, conn, (size_t)done, (size_t)conn->reply_total);
  }
  return false;
}

// True when `a` has made less progress than `b` (both from one address):
// one still in its header before one past it, the header that has waited
// longest since its last byte, the body read slowest since its header.
bool less_progress(const Conn* a, const Conn* b, uint64_t now) {
  const bool a_header = a->phase == CONN_HEADER, b_header = b->phase == CONN_HEADER;
  if (a_header != b_header) return a_header;
  if (a_header) return a->last_io_ms < b->last_io_ms;
  // Bytes a millisecond, compared without dividing.
  const uint64_t a_bytes = a->frame_got - SERVER_REQUEST_HEADER, b_bytes = b->frame_got - SERVER_REQUEST_HEADER;
  const uint64_t a_ms = now - a->header_ms + 1, b_ms = now - b->header_ms + 1;
  const unsigned __int128 a_rate = (unsigned __int128)a_bytes * b_ms, b_rate = (unsigned __int128)b_bytes * a_ms;
  return a_rate != b_rate ? a_rate < b_rate : a->stamp < b->stamp;
}

// The most slots one address holds.
uint32_t most_held(const Loop* loop) {
  for (size_t n = loop->holding.size(); n-- > 1;)
    if (loop->holding[n]) return (uint32_t)n;
  return 0;
}

// The table is full and a connection comes from an address holding
// `holding` slots: the connection it displaces, or null. Only an address
// holding at least two slots more gives one up, the one holding most, and
// of its connections the one with least progress; a whole frame or a reply
// under way is never displaced.
Conn* displaced_by(const Loop* loop, uint32_t holding, uint64_t now) {
  Conn* victim = nullptr;
  uint32_t victim_holds = 0;
  for (Conn* conn : loop->conns) {
    if (conn->dropped || conn->phase == CONN_READY || conn->phase == CONN_HANDLING || conn->phase == CONN_WRITING)
      continue;
    const auto it = loop->per_address.find(conn->peer);
    const uint32_t holds = it == loop->per_address.end() ? 0 : it->second;
    if (holds < holding + 2 || holds < victim_holds) continue;
    if (!victim || holds > victim_holds || less_progress(conn, victim, now)) {
      victim = conn;
      victim_holds = holds;
    }
  }
  return victim;
}

// Closes `conn` now, out of the table, to make room for a newcomer.
void displace(Loop* loop, Conn* conn) {
  const auto it = std::find(loop->conns.begin(), loop->conns.end(), conn);
  if (it != loop->conns.end()) loop->conns.erase(it);
  loop->l->connections_displaced++;
  conn_close(loop, conn);
}

// Closes a connection refused over a cap with a reset: the kernel lets go
// of it at once, without a closing handshake, so crowds reconnecting to a
// full table cost the accept queue as little as they can.
void refuse(int fd) {
  const struct linger now = {1, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

// Accepts what is waiting, within the caps; connections over a cap are
// refused (closed at once), but for a newcomer to a full table whose
// address holds fewer slots than another: it displaces one of that
// address's.
void accept_waiting(Loop* loop, int listen_fd) {
  ServerListener* l = loop->l;
  const uint64_t overall = connection_limit(l);
  const uint64_t per_address = per_address_limit(l);
  for (;;) {
    struct sockaddr_in peer;
    socklen_t sl = sizeof peer;
    memset(&peer, 0, sizeof peer);
    UniqueFd fd(accept4(listen_fd, (struct sockaddr*)&peer, &sl, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const uint32_t key = peer_key(peer);
    uint32_t& from_peer = loop->per_address[key];
    if (loop->conns.size() >= overall && from_peer < per_address && most_held(loop) >= from_peer + 2) {
      if (Conn* victim = displaced_by(loop, from_peer, monotonic_ms())) displace(loop, victim);
    }
    if (loop->conns.size() >= overall || from_peer >= per_address) {
      if (from_peer == 0) loop->per_address.erase(key);
      l->connections_refused++;
      refuse(fd.release());
      continue;
    }
    Conn* conn = static_cast<Conn*>(calloc(1, sizeof(Conn)));
    if (!conn) {
      if (from_peer == 0) loop->per_address.erase(key);
      continue;
    }
    if (from_peer > 0) loop->holding[from_peer]--;
    from_peer++;
    if (loop->holding.size() <= from_peer) loop->holding.resize(from_peer + 1, 0);
    loop->holding[from_peer]++;
    conn->fd = fd.release();  // conn_close closes it
    conn->spool_fd = -1;
    conn->peer = key;
    conn->phase = CONN_HEADER;
    conn->budget = l->read_budget ? l->read_budget : SERVER_FRAME_LIMIT_DEFAULT;
    conn->last_io_ms = monotonic_ms();
    conn->wait_ms = header_timeout(l);
    conn->deadline_ms = conn->last_io_ms + header_timeout(l);
    loop->conns.push_back(conn);
    if (conn->budget < SERVER_REQUEST_HEADER) {
      l->over_budget_drops++;
      conn->dropped = 1;
    }
  }
}

// Takes back what the handler finished: the frame and the reply room it had
// are given back, and the reply it made is counted instead.
void collect_handled(Loop* loop) {
  uint64_t count = 0;
  while (read(loop->handoff->wake_fd, &count, sizeof count) > 0) {
  }
  std::vector<Conn*> done;
  {
    MutexLock guard(loop->handoff->lock);
    done.swap(loop->handoff->done);
  }
  for (Conn* conn : done) {
    spool_release(loop, conn);
    server_reply_free(conn->frame, conn->frame_capacity);
    release(loop, conn, conn->frame_capacity);
    conn->frame = nullptr;
    conn->frame_capacity = 0;
    if (reply_held(conn) > loop->room.allowance) {
      // Cannot happen: replies held whole are small, and streamed ones hold a piece.
      server_reply_free(conn->reply, conn->reply_length);
      conn->reply = nullptr;
      conn->reply_length = 0;
      reply_stream_free(conn->stream);
      conn->stream = nullptr;
    }
    loop->room.held -= loop->room.allowance;
    loop->room.allowance = 0;
    loop->handling = nullptr;
    start_writing(loop, conn);
    if (!conn->reply) conn->dropped = 1;  // nothing to send: closed in this pass
  }
  publish_held(loop);
}

// The time a connection has left; 0 when it has run out. Whole frames with
// the server never run out; bodies waiting for memory or spool room do, on
// their body clock.
uint64_t time_left(const Conn* conn, uint64_t now) {
  if (conn->phase == CONN_READY || conn->phase == CONN_HANDLING) return UINT64_MAX;
  uint64_t end = conn->deadline_ms;
  if (conn->last_io_ms + conn->wait_ms < end) end = conn->last_io_ms + conn->wait_ms;
  return end > now ? end - now : 0;
}

#ifdef OMBRIX_FAILPOINTS
// Rewrites the listener counters file when they changed, at most every 20 ms
// (`force`: now, when changed).
void test_listener_write(Loop* loop, bool force) {
  if (loop->test_path.empty()) return;
  const ServerListener* l = loop->l;
  const std::string text = "buffered=" + std::to_string(l->buffered.load()) +
                           "\nbuffered_peak=" + std::to_string(l->buffered_peak.load()) +
                           "\nbodies_open=" + std::to_string(l->bodies_open.load()) +
                           "\nbody_room_waits=" + std::to_string(l->body_room_waits.load()) +
                           "\nreply_room_waits=" + std::to_string(l->reply_room_waits.load()) +
                           "\nspooled=" + std::to_string(l->spooled.load()) +
                           "\nspooled_peak=" + std::to_string(l->spooled_peak.load()) +
                           "\nspooled_address_peak=" + std::to_string(l->spooled_address_peak.load()) +
                           "\nspool_written=" + std::to_string(l->spool_written.load()) +
                           "\nspool_files=" + std::to_string(l->spool_files.load()) +
                           "\nspool_waiting=" + std::to_string(l->spool_waiting.load()) +
                           "\nspool_waits=" + std::to_string(l->spool_waits.load()) +
                           "\nstalled_replies_dropped=" + std::to_string(l->stalled_replies_dropped.load()) + "\n";
  const uint64_t now = monotonic_ms();
  if (text == loop->test_written || (!force && now < loop->test_written_ms + 20)) return;
  const std::string tmp = loop->test_path + ".tmp";
  if (file_io_write_file(tmp.c_str(), text.data(), text.size()) != RESULT_SUCCESS ||
      rename(tmp.c_str(), loop->test_path.c_str()) != 0) {
    unlink(tmp.c_str());
    return;
  }
  loop->test_written = text;
  loop->test_written_ms = now;
}
#endif

// One pass: wait for sockets, then read, write and expire, take back what
// was handled, serve those waiting for room, hand over the next frame and
// accept; connections dropped on the way are closed last.
void loop_pass(Loop* loop, int listen_fd) {
  ServerListener* l = loop->l;
  std::vector<struct pollfd> fds;
  fds.reserve(loop->conns.size() + 2);
  fds.push_back({listen_fd, POLLIN, 0});
  fds.push_back({loop->handoff->wake_fd, POLLIN, 0});
  uint64_t now = monotonic_ms();
  uint64_t wait = SERVER_ACCEPT_WAIT_MS;
  for (Conn* conn : loop->conns) {
    short events = 0;
    if (conn->phase == CONN_HEADER || conn->phase == CONN_BODY) events = POLLIN;
    if (conn->phase == CONN_WRITING) events = POLLOUT;
    fds.push_back({events ? conn->fd : -1, events, 0});  // a hang-up waits until it matters
    const uint64_t left = conn->dropped ? 0 : time_left(conn, now);
    if (left < wait) wait = left;
  }
  const int ready = poll(fds.data(), fds.size(), (int)wait);
  if (ready < 0 && errno != EINTR) return;
  const size_t polled = loop->conns.size();
  for (size_t i = 0; i < polled; i++) {
    Conn* conn = loop->conns[i];
    const short revents = fds[i + 2].revents;
    if (conn->dropped) continue;
    bool keep = true;
    if (revents && (conn->phase == CONN_HEADER || conn->phase == CONN_BODY)) {
      keep = conn_read(loop, conn);
    } else if (revents && conn->phase == CONN_WRITING) {
      keep = conn_write(loop, conn);
    } else if (conn->phase == CONN_WRITING && !conn->reply) {
      keep = false;
    }
    if (keep && time_left(conn, monotonic_ms()) == 0) {
      if (conn->phase != CONN_WRITING) l->read_timeouts++;
      keep = false;
    }
    if (keep && conn->phase == CONN_WRITING && room_policy_reply_loses(&loop->room, monotonic_ms(), conn->last_io_ms)) {
      l->stalled_replies_dropped++;  // its reader stopped reading while others wait for room
      keep = false;
    }
    if (!keep) conn->dropped = 1;
  }
  if (fds[1].revents) collect_handled(loop);
  // Dropped connections give back their room before it is handed out again.
  std::vector<Conn*> kept;
  kept.reserve(loop->conns.size());
  for (Conn* conn : loop->conns) {
    if (conn->dropped && conn->phase != CONN_HANDLING) {
      conn_close(loop, conn);
    } else {
      kept.push_back(conn);
    }
  }
  loop->conns.swap(kept);
  serve_spool_waiters(loop);
  serve_waiters(loop);
  hand_over_next(loop);
  if (fds[0].revents) accept_waiting(loop, listen_fd);
  l->connections_open.store(loop->conns.size());
#ifdef OMBRIX_FAILPOINTS
  test_listener_write(loop, false);
#endif
}

int open_listening_socket(ServerListener* l) {
  struct sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(l->port);
  const char* address = l->bind_address[0] ? l->bind_address : "127.0.0.1";
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return -1;
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return -1;
  int one = 1;
  socklen_t sl = sizeof sa;
  if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd.get(), (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd.get(), SERVER_LISTEN_BACKLOG) != 0 ||
      getsockname(fd.get(), (struct sockaddr*)&sa, &sl) != 0)
    return -1;
  l->bound_port.store(ntohs(sa.sin_port));
  return fd.release();
}

}  // namespace

// ---------------------------------------------------------------------------
// Listener

void server_listener_init(ServerListener* l, RequestContext* context, uint16_t port) {
  if (!l) return;
  l->context = context;
  l->port = port;
  strcpy(l->bind_address, "127.0.0.1");
  l->frame_limit = SERVER_FRAME_LIMIT_DEFAULT;
  l->read_budget = SERVER_FRAME_LIMIT_DEFAULT;
  l->header_timeout_ms = SERVER_HEADER_TIMEOUT_MS_DEFAULT;
  l->body_timeout_ms = SERVER_BODY_TIMEOUT_MS_DEFAULT;
  l->bound_port.store(0);
  l->listening.store(0);
  l->stop.store(0);
  l->oversize_refusals.store(0);
  l->read_timeouts.store(0);
  l->over_budget_drops.store(0);
  l->max_connections = SERVER_MAX_CONNECTIONS_DEFAULT;
  l->max_per_address = SERVER_MAX_PER_ADDRESS_DEFAULT;
  l->buffered_limit = SERVER_BUFFERED_LIMIT_DEFAULT;
  l->reply_limit = SERVER_REPLY_LIMIT_DEFAULT;
  l->connections_refused.store(0);
  l->connections_displaced.store(0);
  l->connections_open.store(0);
  l->buffered.store(0);
  l->buffered_peak.store(0);
  l->bodies_open.store(0);
  l->body_room_waits.store(0);
  l->reply_room_waits.store(0);
  l->stalled_replies_dropped.store(0);
  l->replies_streamed.store(0);
  l->streams_broken.store(0);
  l->frames_aged.store(0);
  l->spool_dir[0] = '\0';
  l->spool_limit = SERVER_SPOOL_LIMIT_DEFAULT;
  l->spool_per_address = 0;
  l->spooled.store(0);
  l->spooled_peak.store(0);
  l->spooled_address_peak.store(0);
  l->spool_written.store(0);
  l->spool_files.store(0);
  l->spool_waiting.store(0);
  l->spool_waits.store(0);
  l->probe_limiter = nullptr;
  l->probes_answered.store(0);
  l->probes_limited.store(0);
  l->probes_refused.store(0);
}

int server_listener_set_address(ServerListener* l, const char* text) {
  if (!l || !text) return -1;
  const size_t n = strlen(text);
  struct in_addr a;
  if (n == 0 || n > SERVER_ADDRESS_MAX || inet_pton(AF_INET, text, &a) != 1) return -1;
  memcpy(l->bind_address, text, n + 1);
  return 0;
}

int server_listener_set_spool_dir(ServerListener* l, const char* path) {
  if (!l || !path) return -1;
  const size_t n = strlen(path);
  if (n > SERVER_SPOOL_DIR_MAX) return -1;
  memcpy(l->spool_dir, path, n + 1);
  return 0;
}

int server_listener_loop(ServerListener* l) {
  if (!l) return -1;
  UniqueFd listen_fd(open_listening_socket(l));
  if (!listen_fd) return -1;
  Handoff handoff;
  handoff.reply_limit = reply_limit(l);
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return -1;
  handoff.wake_fd = wake.get();
  std::thread handler;
  try {
    handler = std::thread(handler_run, l, &handoff);
  } catch (...) {
    return -1;
  }
  Loop loop;
  loop.l = l;
  loop.handoff = &handoff;
  room_policy_init(&loop.room, buffered_limit(l), frame_memory_max(l), reply_room_most(handoff.reply_limit),
                   spool_limit(l), spool_share(l));
  loop.spool_dir = l->spool_dir;
  loop.scratch.resize(65536);
  spool_sweep(loop.spool_dir);
#ifdef OMBRIX_FAILPOINTS
  // Beside the counts file; its path is set before the loop starts and never changes.
  if (l->context && l->context->test_counts_path[0]) {
    std::string dir = l->context->test_counts_path;
    const size_t slash = dir.rfind('/');
    loop.test_path =
        (slash == std::string::npos ? std::string() : dir.substr(0, slash + 1)) + SERVER_TEST_LISTENER_FILE_NAME;
  }
#endif
  l->listening.store(1);
  while (!l->stop.load()) loop_pass(&loop, listen_fd.get());
  {
    MutexLock guard(handoff.lock);
    handoff.stop = true;
    handoff.ready.notify_one();
  }
  handler.join();
  for (Conn* conn : loop.conns) conn_close(&loop, conn);
  loop.conns.clear();
  l->connections_open.store(0);
  loop.room.held -= loop.room.allowance;
  loop.room.allowance = 0;
  publish_held(&loop);
#ifdef OMBRIX_FAILPOINTS
  test_listener_write(&loop, true);
#endif
  l->listening.store(0);
  wake.reset();
  listen_fd.reset();
  return 0;
}

void server_listener_stop(ServerListener* l) {
  if (l) l->stop.store(1);
}

#ifdef OMBRIX_FAILPOINTS
void server_listener_test_fail_spool(ServerSpoolFault what, int count) {
  if (what >= SERVER_SPOOL_FAIL_MAKE && what <= SERVER_SPOOL_FAIL_READ) g_spool_faults[what].store(count);
}

void server_listener_test_slow_handler(int ms) { g_handler_delay_ms.store(ms > 0 ? ms : 0); }
#endif
