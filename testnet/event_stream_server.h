// An event-stream server double on loopback: the core process's side of the
// GUI's live mail events. It accepts one connection at a time, records the
// request bytes up to the blank line that ends them, answers with a head and
// a blank line and then sends the "event:"/"data:" blocks the test queues, as
// they are queued. Knobs: refuse (the port stays bound but nothing listens, so
// a connect is refused), stay silent (requests are read and recorded, nothing
// is sent) and drop (the current connection is closed once what was queued is
// sent).
//
// Threads: one serving thread between start and stop; every other function
// may be called from any thread (one mutex guards the state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.h"

struct EventStreamServer;

enum : uint32_t {
  ESS_REQUEST_MAX = 8192,  // request bytes kept per connection; more are dropped
};

struct EventStreamServerOptions {
  char address[64];  // loopback literal to bind; empty: 127.0.0.1
  uint16_t port;     // 0: any free port
  uint8_t refuse;    // start refusing connections
  uint8_t silent;    // start silent
};

void event_stream_server_options_init(EventStreamServerOptions* options);
// Binds (and, unless refusing, listens) and starts the serving thread.
// RESULT_INVALID_PARAM for a missing argument or an address off 127/8,
// RESULT_NETWORK_ERROR when the socket cannot be set up, RESULT_MEMORY_ERROR
// for no memory.
CoreResult event_stream_server_start(const EventStreamServerOptions* options, EventStreamServer** out);
// Closes any connection, stops and joins the thread and frees everything.
void event_stream_server_stop(EventStreamServer* server);
uint16_t event_stream_server_port(const EventStreamServer* server);

// Queues raw stream text (for example "event: new-mail\ndata: {}\n\n"); it
// is sent to the connection being streamed, or to the next one after its head.
void event_stream_server_send(EventStreamServer* server, const std::string& text);
// Closes the current connection once everything queued is sent (a drop);
// without a connection, the next one is dropped after its head.
void event_stream_server_drop(EventStreamServer* server);
// Refusing: the listening socket is replaced by one bound to the same port
// that does not listen; lifting it listens again. Returns when the change is
// in place.
void event_stream_server_set_refuse(EventStreamServer* server, bool refuse);
// Silent: connections accepted from now on get no head and no blocks; they
// stay open until the peer closes them, a drop or the stop.
void event_stream_server_set_silent(EventStreamServer* server, bool silent);

// Connections accepted so far.
uint32_t event_stream_server_connections(EventStreamServer* server);
// Connections that the server has seen end (peer close, drop or error).
uint32_t event_stream_server_closed(EventStreamServer* server);
// The request bytes of connection `index` (0-based); empty when there is no
// such connection. A request is complete once its blank line arrived.
std::string event_stream_server_request(EventStreamServer* server, uint32_t index);
// Waits up to `timeout_ms` until `count` requests are complete; true when
// they are.
bool event_stream_server_wait_requests(EventStreamServer* server, uint32_t count, uint32_t timeout_ms);
// Waits up to `timeout_ms` until `count` connections have ended.
bool event_stream_server_wait_closed(EventStreamServer* server, uint32_t count, uint32_t timeout_ms);
