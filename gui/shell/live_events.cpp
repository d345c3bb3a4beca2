/*
 * Brings mail events from other threads to the main thread as SDL user events. On the SSE path one
 * thread connects, sends the request and feeds what it reads to the line reader, whose callback
 * posts a record for each finished event; the bridge functions post their records directly. The
 * main thread then turns a record back into a UiEvent. The stop flag and the socket under the
 * mutex are what the SSE thread and live_source_free share. Bridge callers must have finished
 * posting before the source is freed, since the free deletes it.
 */
#include "gui/shell/live_events.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/platform.h"
#include "core/thread_annotations.h"
#include "core/unique_fd.h"
#include "gui/ui_event.h"

namespace {

const char SSE_REQUEST[] =
    "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\nCache-Control: no-cache\r\n\r\n";

// Both products are 3 s: a connect gives up after 12 waits of 250 ms, and a retry pauses for 30
// steps of 100 ms. The short slices bound how long a set stop flag goes unnoticed.
enum : int {
  CONNECT_WAITS = 12,
  CONNECT_WAIT_MS = 250,
  RETRY_STEPS = 30,
  RETRY_STEP_MS = 100,
  NEW_MAIL_DATA_MAX = 128,  // the formatted data keeps at most 127 characters
};

// Allocates and pushes one record as an SDL event of the source's type; a
// record whose event could not be pushed is freed at once.
void post_record(LiveSource* source, int32_t state, const char* name, const char* data) {
  if (!source) return;
  LiveRecord* record = static_cast<LiveRecord*>(std::calloc(1, sizeof(LiveRecord)));
  if (!record) return;
  record->state = state;
  str_copy_trunc(record->event, name ? name : "", sizeof record->event);
  str_copy_trunc(record->data, data ? data : "", sizeof record->data);
  SDL_Event event;
  std::memset(&event, 0, sizeof event);
  event.user.type = source->event_type;
  event.user.data1 = record;
  // Only a result of 1 means the queue now holds the record. SDL answers 0 for a filtered event
  // and a negative number on error, and then the record still belongs to this function.
  if (SDL_PushEvent(&event) != 1) std::free(record);
}

void post_from_reader(void* user, int32_t state, const char* name, const char* data) {
  post_record(static_cast<LiveSource*>(user), state, name, data);
}

// A source with its event type; none when that cannot be had.
LiveSource* source_new() {
  const Uint32 type = SDL_RegisterEvents(1);
  // SDL has no call to give an event type back, so each source made uses one up for as long as SDL
  // runs.
  if (type == (Uint32)-1) return nullptr;
  LiveSource* source = new (std::nothrow) LiveSource();
  if (!source) return nullptr;
  source->thread = nullptr;
  source->stop.store(0);
  source->connected.store(0);
  source->stream_port = 0;
  source->event_type = type;
  return source;
}

// The text after `prefix` with leading blanks skipped, or null when the line
// does not start with it.
const char* field_value(const char* line, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(line, prefix, n) != 0) return nullptr;
  const char* v = line + n;
  while (*v == ' ' || *v == '\t') v++;
  return v;
}

void reader_end_line(LiveStreamReader* r, LivePostFn post, void* user) {
  // The terminator fits: the length stops at LIVE_LINE_MAX (511) and the buffer has 512 bytes.
  r->line[r->line_length] = '\0';
  const bool empty = r->line_length == 0;
  r->line_length = 0;
  if (!r->in_body) {
    if (empty) {
      r->in_body = 1;
      post(user, LIVE_STATE_CONNECTED, "", "");
    }
    return;
  }
  if (empty) {
    // A name or data alone is enough to post; with neither, an empty line passes silently, so
    // repeated blank lines produce no events.
    if (r->name[0] || r->data[0]) post(user, LIVE_STATE_CONNECTED, r->name, r->data);
    r->name[0] = '\0';
    r->data[0] = '\0';
    return;
  }
  if (const char* v = field_value(r->line, "event:")) {
    str_copy_trunc(r->name, v, sizeof r->name);
  } else if (const char* d = field_value(r->line, "data:")) {
    str_copy_trunc(r->data, d, sizeof r->data);
  }
}

// Reads the stream until it ends, fails or the stop flag is set.
void live_sse_read_stream(LiveSource* source, int fd) {
  // A new reader for each connection: half a line left by the previous one is forgotten, and a
  // response head is expected again.
  LiveStreamReader reader;
  live_stream_reader_init(&reader);
  char buf[LIVE_READ_CHUNK];
  while (!source->stop.load()) {
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k < 0 && errno == EINTR) continue;
    // Zero is the end of the stream, which is also what a blocked read gets when live_source_free
    // shuts the socket down.
    if (k <= 0) return;
    live_stream_reader_feed(&reader, buf, (size_t)k, post_from_reader, source);
  }
}

bool send_request(int fd) {
  const char* p = SSE_REQUEST;
  size_t left = sizeof SSE_REQUEST - 1;
  while (left > 0) {
    // MSG_NOSIGNAL turns a connection closed by the peer into an error here; otherwise SIGPIPE
    // could end the whole process.
    const ssize_t k = send(fd, p, left, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    left -= (size_t)k;
  }
  return true;
}

// Each pass is one connection: pause (except the first time), connect, record the socket, send,
// read to the end, withdraw the socket, close it and post the disconnect. That record also follows
// a connection that ended before its head was complete, so a disconnect may come without a connect
// before it.
int live_sse_thread(void* argument) {
  LiveSource* source = static_cast<LiveSource*>(argument);
  bool first = true;
  while (!source->stop.load()) {
    if (!first) {
      for (int i = 0; i < RETRY_STEPS && !source->stop.load(); i++) SDL_Delay(RETRY_STEP_MS);
      if (source->stop.load()) break;
    }
    first = false;
    const int fd = live_sse_connect(source);
    if (fd < 0) continue;  // nothing is posted for a failed attempt
    bool stopping;
    {
      MutexLock lock(source->mutex);
      // The stop flag is set before live_source_free takes the mutex, so a
      // socket recorded after that free looked is never left unwoken.
      stopping = source->stop.load() != 0;
      if (!stopping) {
        source->socket = fd;
        source->connected.store(1);
      }
    }
    if (stopping) {
      close(fd);
      break;
    }
    if (send_request(fd)) live_sse_read_stream(source, fd);
    {
      // Withdrawn before the close, so live_source_free cannot shut down a number that by then
      // belongs to another descriptor.
      MutexLock lock(source->mutex);
      source->connected.store(0);
      source->socket = -1;
    }
    close(fd);  // only this thread closes: once, and never after its number could be reused
    if (source->stop.load()) break;
    post_record(source, LIVE_STATE_DISCONNECTED, "", "");
  }
  return 0;
}

// Copies the quoted text after the first "guid" key into out (at most 39).
void guid_from(const char* data, char out[LIVE_GUID_MAX + 1]) {
  // The quotes are part of the key, so "xguid" does not match. Without a match `out` stays
  // untouched; the caller has zeroed it.
  const char* key = std::strstr(data, "\"guid\"");
  if (!key) return;
  const char* open = std::strchr(key + 6, '"');
  if (!open) return;
  const char* p = open + 1;
  size_t n = 0;
  while (p[n] && p[n] != '"' && n < LIVE_GUID_MAX) n++;
  std::memcpy(out, p, n);
  out[n] = '\0';
}

int64_t serial_from(const char* data) {
  const char* key = std::strstr(data, "\"sender_sn\"");
  if (!key) return 0;
  const char* colon = std::strchr(key + 11, ':');
  if (!colon) return 0;
  // strtoll skips blanks and takes a sign, so `"sender_sn" : -77` gives -77. A number beyond 64
  // bits is held at the nearest limit.
  return (int64_t)std::strtoll(colon + 1, nullptr, 10);
}

}  // namespace

LiveSource* live_inproc_bridge_create() {
  LiveSource* source = source_new();
  if (source) post_record(source, LIVE_STATE_CONNECTED, "", "");
  return source;
}

void live_post_new_mail(LiveSource* source, const char* guid, int64_t sender_serial) {
  char data[NEW_MAIL_DATA_MAX];
  // A GUID of 39 characters and the longest serial make 9 + 39 + 14 + 20 + 1 = 83 characters, well
  // within the buffer.
  std::snprintf(data, sizeof data, "{\"guid\":\"%s\",\"sender_sn\":%" PRId64 "}", guid ? guid : "", sender_serial);
  post_record(source, LIVE_STATE_CONNECTED, "new-mail", data);
}

void live_post_mail_changed(LiveSource* source) { post_record(source, LIVE_STATE_CONNECTED, "mail-changed", ""); }

LiveSource* live_sse_start(int32_t core_port) {
  // The highest core port accepted is 65435, whose stream port is 65535.
  if (core_port < 1 || core_port > 65535 - LIVE_STREAM_PORT_OFFSET) return nullptr;
  LiveSource* source = source_new();
  if (!source) return nullptr;
  source->stream_port = core_port + LIVE_STREAM_PORT_OFFSET;
  // The thread reads the source as soon as it runs, so the stream port and flags must be set
  // before this call.
  source->thread = SDL_CreateThread(live_sse_thread, "skerro-sse", source);
  if (!source->thread) {
    delete source;
    return nullptr;
  }
  return source;
}

int32_t live_event_from_sdl(LiveSource* source, SDL_Event* event, UiEvent* out) {
  if (!source || !event || !out || event->type != source->event_type || !event->user.data1) return 0;
  LiveRecord* record = static_cast<LiveRecord*>(event->user.data1);
  live_event_to_ui_event(record->event, record->data, record->state, out);
  std::free(record);
  // With data1 cleared, a second call on the same event answers 0 instead of freeing the record
  // twice.
  event->user.data1 = nullptr;
  return 1;
}

int32_t live_event_to_ui_event(const char* name, const char* data, int32_t state, UiEvent* out) {
  if (!out) return 0;
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  if (!name) name = "";
  if (!data) data = "";
  out->kind = UI_EVENT_LIVE_MAIL;
  UiEventLiveMail* live = &out->args.live_mail;
  live->connected = state;
  live->new_mail = std::strcmp(name, "new-mail") == 0 ? 1 : 0;
  live->mail_changed = std::strcmp(name, "mail-changed") == 0 ? 1 : 0;
  guid_from(data, live->guid);
  live->sender_serial = serial_from(data);
  return 1;
}

void live_source_free(LiveSource* source) {
  if (!source) return;
  if (source->thread) {
    source->stop.store(1);
    {
      MutexLock lock(source->mutex);
      // Only shut down: the SSE thread closes the socket after its read ends.
      if (source->connected.load() && source->socket >= 0) shutdown(source->socket, SHUT_RDWR);
    }
    // Waits without holding the mutex: the thread needs it to withdraw its socket, and holding it
    // here would block both for good.
    SDL_WaitThread(source->thread, nullptr);
    source->thread = nullptr;
  }
  // Records nobody will take any more; without this they would leak.
  SDL_Event queued[32];
  int n;
  // Runs after the thread has ended, so it can add nothing behind this loop. The type is both
  // lower and upper bound, which leaves other events queued.
  while ((n = SDL_PeepEvents(queued, 32, SDL_GETEVENT, source->event_type, source->event_type)) > 0) {
    for (int i = 0; i < n; i++) std::free(queued[i].user.data1);
  }
  delete source;
}

int32_t net_pick_free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  int32_t port = 0;
  if (bind(fd, (sockaddr*)&sa, sizeof sa) == 0 && getsockname(fd, (sockaddr*)&sa, &len) == 0) port = ntohs(sa.sin_port);
  // Closing gives the port up again, so the number is not reserved and the caller's own bind can
  // still fail.
  close(fd);
  return port;
}

void live_stream_reader_init(LiveStreamReader* reader) {
  if (reader) std::memset(reader, 0, sizeof *reader);
}

void live_stream_reader_feed(LiveStreamReader* reader, const char* bytes, size_t length, LivePostFn post, void* user) {
  if (!reader || !post || (!bytes && length)) return;
  // All state lives in the reader, so a chunk may end anywhere, even between a carriage return and
  // its line feed. Bytes past the limit are dropped until the next line feed.
  for (size_t i = 0; i < length; i++) {
    const char c = bytes[i];
    if (c == '\r') continue;
    if (c == '\n') {
      reader_end_line(reader, post, user);
    } else if (reader->line_length < LIVE_LINE_MAX) {
      reader->line[reader->line_length++] = c;
    }
  }
}

int live_sse_connect(LiveSource* source) {
  if (!source) return -1;
  UniqueFd socket_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return -1;
  const int fd = socket_fd.get();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons((uint16_t)source->stream_port);
  // Non-blocking, so that the connect can be waited for in slices with a look at the stop flag
  // before each one.
  if (platform_set_nonblocking(fd, true)) return -1;
  bool ok = connect(fd, (sockaddr*)&sa, sizeof sa) == 0;
  if (!ok && errno == EINPROGRESS) {
    for (int i = 0; i < CONNECT_WAITS && !source->stop.load(); i++) {
      pollfd pf{fd, POLLOUT, 0};
      const int r = poll(&pf, 1, CONNECT_WAIT_MS);
      if (r == 0) continue;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (pf.revents & (POLLERR | POLLHUP | POLLNVAL))) break;
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket only means that the attempt is over; SO_ERROR tells whether it
      // succeeded.
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      break;
    }
  }
  // The send and read loops take any error but EINTR as the end, so a socket left non-blocking
  // would drop out at the first moment without data.
  if (!ok || platform_set_nonblocking(fd, false)) return -1;
  return socket_fd.release();
}
