/*
 * Sends request frames to nodes and servers over UDP or TCP and hands back the answer, with its
 * timing and error text, in a TransportResult. Initialisation fills the endpoint table and loads
 * the node statistics from the echo-times file; a node request then copies its endpoint and uses
 * one socket for that one call. Open sockets are listed in a registry so that another thread can
 * cut one call or all of them. Recorded results decide whether a node counts as available and are
 * saved to the file. The same calls are offered as a TransportOps table, which the deadline_ops
 * functions can wrap.
 */
#include "core/transport.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/atomic_file.h"
#include "core/core_config.h"
#include "core/log.h"
#include "core/node_discovery.h"
#include "core/node_frame.h"
#include "core/node_list.h"
#include "core/platform.h"
#include "core/str_format.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"

namespace {

// Keep-alive of TCP calls: idle seconds, probe interval seconds, probes.
constexpr int kKeepIdleS = 30;
// With these values a connected peer that falls silent is given up after about 30 + 3 * 10 = 60
// seconds without traffic.
constexpr int kKeepIntervalS = 10;
constexpr int kKeepCount = 3;

// A send above this size is logged with its throughput.
constexpr size_t kLargeSendLog = 1048575;

constexpr mode_t kEchoTimesMode = 0644;
// A longer line in the file reaches the loader in pieces of at most this many characters, and each
// piece is parsed as a line of its own.
constexpr size_t kEchoLineMax = 255;

// On disk: the two comment lines that open the echo-times file.
constexpr const char* kEchoTimesHeader =
    "# KALDU Statistics\n"
    "# kaldu_id,last_response_ms,is_available,success_count,error_count,timeout_count\n";

// One open socket that another thread may shut down. The descriptor is borrowed: the CallSocket of
// the call owns and closes it. Call ids need not be unique, so several slots can hold the same
// one.
struct RegistrySlot {
  bool in_use;
  uint32_t call_id;
  int fd;
};

// Lock order: none of the four is ever held together with another, except
// that the life-cycle mutex is held while init takes the others one by one.
std::mutex g_lifecycle_mutex;
std::mutex g_stats_mutex;
std::mutex g_registry_mutex;
std::mutex g_endpoint_mutex;

NodeStats g_stats[TRANSPORT_NODE_COUNT];            // g_stats_mutex
NodeEndpoint g_endpoints[TRANSPORT_NODE_COUNT];     // g_endpoint_mutex
RegistrySlot g_registry[TRANSPORT_REGISTRY_SLOTS];  // g_registry_mutex
TransportOps g_ops;                                 // g_lifecycle_mutex
bool g_ops_built = false;                           // g_lifecycle_mutex

// Written under the life-cycle mutex but read without it by transport_is_initialised and
// transport_cancel_call, hence atomic.
std::atomic<bool> g_initialised{false};
// Set by transport_abort_all and cleared only by an initialisation that really runs. While the
// transport still counts as initialised, transport_init returns early and the flag stays set, so
// calls are refused until transport_shutdown and a new init have both run.
std::atomic<bool> g_shutting_down{false};
std::atomic<uint32_t> g_call_counter{0};
std::atomic<uint32_t> g_default_timeout{TRANSPORT_DEFAULT_TIMEOUT_MS};
std::atomic<bool> g_autosave{true};
// When the echo-times file was last read (monotonic ms; 0 = never): the time
// a failure read from it counts as having happened.
std::atomic<int64_t> g_echo_loaded_ms{0};

// Makes an id for a call whose caller gave 0. The counter starts at 0, so the first id is 1 with
// the marker bit added; the bit keeps made ids apart from caller ids that do not use it, also
// after the counter wraps.
uint32_t make_call_id() { return (g_call_counter.fetch_add(1) + 1) | TRANSPORT_MADE_CALL_ID_BIT; }

bool valid_node(int node_index) { return node_index >= 0 && node_index < TRANSPORT_NODE_COUNT; }

// Returns an empty string when the platform has no data directory. Callers must test for that, or
// they would work on a path that starts at the root.
std::string data_dir_file(const char* name) {
  char dir[PLATFORM_DATA_DIR_SIZE];
  platform_data_dir(dir);
  if (dir[0] == '\0') return std::string();
  return std::string(dir) + "/" + name;
}

// Sets elapsed_ms when the call returns, on every path.
struct ElapsedStamp {
  // The result is held by pointer and written in the destructor, so it must outlive this object.
  // The request functions declare the stamp before their CallSocket, which is therefore destroyed
  // first, and the time covers closing the socket too.
  TransportResult* result;
  int64_t start;
  ~ElapsedStamp() {
    int64_t elapsed = platform_monotonic_ms() - start;
    result->elapsed_ms = static_cast<uint32_t>(std::max<int64_t>(elapsed, 0));
  }
};

// The socket of one call: registered for cancellation while it lives, then
// deregistered before it is closed, so a cancel never reaches a reused
// descriptor.
struct CallSocket {
  // The value -1 marks a part not yet obtained, so the destructor releases just what the call got
  // as far as opening. Do not copy an instance: both copies would close the same descriptor and
  // free the same address list.
  int fd = -1;
  int slot = -1;
  addrinfo* addresses = nullptr;

  ~CallSocket() {
    if (slot >= 0) {
      std::lock_guard<std::mutex> lock(g_registry_mutex);
      g_registry[slot].in_use = false;
    }
    if (fd >= 0) close(fd);
    if (addresses) freeaddrinfo(addresses);
  }

  // False when the transport is shutting down (the socket must not be used).
  bool register_call(uint32_t call_id) {
    // A full registry does not refuse the call. It runs without a slot, out of reach of cancel and
    // abort, and its time-out alone ends it. The warning is logged after the mutex is released.
    bool full = false;
    {
      std::lock_guard<std::mutex> lock(g_registry_mutex);
      // Read under the mutex: abort sets the flag before it takes the mutex,
      // so a socket is either cut by the abort or refused here.
      if (g_shutting_down.load()) return false;
      for (int i = 0; i < TRANSPORT_REGISTRY_SLOTS; i++) {
        if (!g_registry[i].in_use) {
          g_registry[i] = {true, call_id, fd};
          slot = i;
          break;
        }
      }
      full = slot < 0;
    }
    if (full) log_warn(LOG_NET, "Active socket registry full; call %u cannot be cancelled", call_id);
    return true;
  }
};

// Opens the socket of a call: resolve, create, register (call id 0: a made
// one). Returns 0, or the failure with its text set.
CoreResult open_call_socket(CallSocket* sock, const NodeEndpoint* endpoint, int socket_type, uint32_t call_id,
                            TransportResult* result) {
  // The made id is not handed back to the caller, so such a call can be cut by transport_abort_all
  // but not singled out by transport_cancel_call.
  if (call_id == 0) call_id = make_call_id();
  // This early look spares a name lookup during shutdown. The one that counts is in register_call,
  // which reads the flag under the registry mutex.
  if (g_shutting_down.load()) {
    str_format_trunc(result->error, sizeof result->error, "Transport shutting down");
    return RESULT_NETWORK_ERROR;
  }
  if (transport_resolve(endpoint->host, endpoint->port, socket_type, &sock->addresses) != RESULT_SUCCESS) {
    str_format_trunc(result->error, sizeof result->error, "DNS resolution failed for %s", endpoint->host);
    return RESULT_NETWORK_ERROR;
  }
  // A stream socket is non-blocking from the start: its connect is waited
  // for with a bound, and every send and receive of the call polls against
  // the call's deadline, so no call ever blocks on it.
  const int flags = socket_type == SOCK_STREAM ? SOCK_CLOEXEC | SOCK_NONBLOCK : SOCK_CLOEXEC;
  // Just the first address of the list is used, here for the family and later for the connect;
  // there is no second try with another one.
  sock->fd = socket(sock->addresses->ai_family, socket_type | flags, 0);
  if (sock->fd < 0) {
    str_format_trunc(result->error, sizeof result->error, "Failed to create socket");
    return RESULT_NETWORK_ERROR;
  }
  if (!sock->register_call(call_id)) {
    str_format_trunc(result->error, sizeof result->error, "Transport shutting down");
    return RESULT_NETWORK_ERROR;
  }
  return RESULT_SUCCESS;
}

// Time-outs and socket errors share one value, and transport_tcp_request reports both as a
// time-out. An orderly end of the stream is kept apart because it is reported as a network error.
enum class ReadOutcome { kDone, kClosed, kTimeoutOrError };

// Waits until `fd` is ready for `events` or the call's deadline (monotonic
// ms) passes. True when ready (also for a hang-up or error, which the next
// recv or send reports).
bool wait_ready(int fd, short events, int64_t deadline_ms) {
  // The time left is worked out anew on each pass, so a poll interrupted by a signal does not
  // start the full wait again. Once the deadline has passed the answer is false without a poll,
  // even if the socket is ready.
  for (;;) {
    const int64_t left = deadline_ms - platform_monotonic_ms();
    if (left <= 0) return false;
    pollfd p = {fd, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Reads exactly `length` bytes before the call's deadline: a peer that
// trickles its bytes cannot hold the call longer than its time-out. With
// `wait_first` clear the bytes are taken when already there (the body that
// came with the header) and waited for only when they are not.
ReadOutcome read_exact(int fd, uint8_t* buffer, size_t length, size_t* got, int64_t deadline_ms, bool wait_first) {
  *got = 0;
  // With wait_first clear and 6 of 10 bytes already there, the first recv takes the 6 without a
  // poll and the loop then waits for the other 4. A length of 0 returns kDone without touching the
  // socket, which is how an empty body ends.
  bool wait = wait_first;
  while (*got < length) {
    if (wait && !wait_ready(fd, POLLIN, deadline_ms)) return ReadOutcome::kTimeoutOrError;
    wait = true;
    // Readiness can turn out to be false, so the recv must not block; finding nothing just leads
    // back to the wait. On every outcome *got holds the bytes read so far, which the error texts
    // of the body read report.
    ssize_t n = recv(fd, buffer + *got, length - *got, MSG_DONTWAIT);
    if (n > 0) {
      *got += static_cast<size_t>(n);
    } else if (n == 0) {
      return ReadOutcome::kClosed;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return ReadOutcome::kTimeoutOrError;
    }
  }
  return ReadOutcome::kDone;
}

void set_socket_timeouts(int fd, uint32_t timeout_ms) {
  // A zero time-out would mean "wait forever" to the socket layer.
  uint32_t ms = std::max<uint32_t>(timeout_ms, 1);
  timeval tv;
  // The time is split into whole seconds and microseconds: 7250 ms becomes 7 s and 250000 us.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The results of these calls are not looked at: a platform that refuses an option costs the
// probing, not the request.
void set_keepalive(int fd) {
  int on = 1, idle = kKeepIdleS, interval = kKeepIntervalS, count = kKeepCount;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// Non-blocking connect bounded by the call's time-out, waited for in slices so
// that a shutdown ends the wait quickly. Returns 0 when connected. The socket
// stays non-blocking (opened so): the call's sends and receives all poll
// against its deadline, so two mode switches per call would buy nothing.
CoreResult tcp_connect(int fd, const addrinfo* address, const NodeEndpoint* endpoint, uint32_t timeout_ms,
                       int64_t start, TransportResult* result) {
  if (connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      str_format_trunc(result->error, sizeof result->error, "Connection refused to %s:%d", endpoint->host,
                       endpoint->port);
      return RESULT_NETWORK_ERROR;
    }
    bool connected = false;
    for (;;) {
      // Counted from the start of the call, not of the connect, so time spent on the name lookup
      // is taken off. With a time-out of 5000 ms and a lookup of 1200 ms, 3800 ms are left here.
      int64_t left = static_cast<int64_t>(timeout_ms) - (platform_monotonic_ms() - start);
      // A shutdown leaves the loop the same way as a passed deadline and is reported with the same
      // time-out result.
      if (left <= 0 || g_shutting_down.load()) break;
      pollfd p = {fd, POLLOUT, 0};
      int rc = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, TRANSPORT_CONNECT_SLICE_MS)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) break;
      // Nothing happened within this slice; go round to look at the deadline and the shutdown flag
      // again.
      if (rc == 0) continue;
      // A connect that failed reports an error or a hang-up with its
      // writability; only then is its error read.
      int err = 0;
      socklen_t err_len = sizeof err;
      if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0)
        err = errno;
      if (err != 0) {
        str_format_trunc(result->error, sizeof result->error, "Connection failed to %s:%d (error %d)", endpoint->host,
                         endpoint->port, err);
        return RESULT_NETWORK_ERROR;
      }
      connected = true;
      break;
    }
    if (!connected) {
      result->timed_out = 1;
      str_format_trunc(result->error, sizeof result->error, "Connection timeout to %s:%d", endpoint->host,
                       endpoint->port);
      return RESULT_TIMEOUT;
    }
  }
  return RESULT_SUCCESS;
}

// Adapts the request functions to the send_endpoint slot of the table. A node endpoint is sent by
// its index, so the address comes from the endpoint table at the time of the call; a server
// endpoint carries its own address. The unnamed last parameter is the table's context, which none
// of these adapters uses.
CoreResult send_endpoint_slot(const ServerEndpoint* endpoint, int kind, const uint8_t* frame, size_t length,
                              uint32_t timeout_ms, uint32_t call_id, uint64_t response_limit, TransportResult* result,
                              void*) {
  if (!endpoint || !result) return RESULT_INVALID_PARAM;
  if (endpoint->kind == ENDPOINT_KIND_NODE) {
    if (endpoint->node_index >= TRANSPORT_NODE_COUNT) return RESULT_INVALID_PARAM;
    return transport_request_node(endpoint->node_index, kind, frame, length, timeout_ms, call_id, response_limit,
                                  result);
  }
  if (endpoint->kind == ENDPOINT_KIND_SERVER) {
    return transport_request_server(endpoint, kind, frame, length, timeout_ms, call_id, response_limit, result);
  }
  return RESULT_INVALID_PARAM;
}

CoreResult send_node_slot(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                          uint32_t call_id, uint64_t response_limit, TransportResult* result, void*) {
  if (!valid_node(node_index) || !result) return RESULT_INVALID_PARAM;
  return transport_request_node(node_index, kind, frame, length, timeout_ms, call_id, response_limit, result);
}

void cancel_slot(uint32_t call_id, void*) { transport_cancel_call(call_id); }
CoreResult get_endpoint_slot(int node_index, NodeEndpoint* out, void*) {
  return transport_node_get_endpoint(node_index, out);
}
bool available_slot(int node_index, void*) { return transport_node_is_available(node_index); }
void record_slot(int node_index, uint32_t ms, bool answered, bool timed_out, void*) {
  transport_node_record_result(node_index, ms, answered, timed_out);
}

// The caller holds g_stats_mutex. Availability has to be set after the memset, because 0 would
// mean that the node's last call failed; a node without any history counts as available.
void stats_clear(NodeStats* s, int node_index) {
  memset(s, 0, sizeof *s);
  s->node_id = static_cast<uint8_t>(node_index);
  s->is_available = 1;
}

// Renames only when the current file is missing and the old one exists, so newer times are never
// overwritten by older ones. It must run before transport_echo_times_load, which looks for the
// current name alone.
void migrate_old_echo_times() {
  const std::string current = data_dir_file(TRANSPORT_ECHO_TIMES_FILE_NAME);
  const std::string old = data_dir_file(TRANSPORT_ECHO_TIMES_OLD_FILE_NAME);
  if (current.empty() || platform_path_exists(current.c_str()) || !platform_path_exists(old.c_str())) return;
  if (os_rename(old.c_str(), current.c_str()) == 0) {
    log_info(LOG_NET, "transport: migrated %s to %s", old.c_str(), current.c_str());
  } else {
    log_warn(LOG_NET, "transport: could not migrate %s to %s; starting with an empty ECHO times table", old.c_str(),
             current.c_str());
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Results

void transport_result_init(TransportResult* result) {
  // Clears without freeing. The request functions call this on the result they are given, so a
  // response still held from an earlier call must be released with transport_result_free first or
  // it leaks.
  if (result) memset(result, 0, sizeof *result);
}

// Releases the response but keeps the other fields, so the error text and the timing can still be
// read. A second call frees a null pointer, which does nothing.
void transport_result_free(TransportResult* result) {
  if (!result) return;
  free(result->response);
  result->response = nullptr;
  result->response_len = 0;
}

// ---------------------------------------------------------------------------
// Life cycle

namespace {

// Initialises once; the node list comes from the cached file, or with
// `discover` from discovery run first.
CoreResult transport_init_nodes(bool discover) {
  // Held for the whole initialisation: a second caller waits here and then finds the work done.
  // That caller's wish for discovery has no effect, since the node list is chosen once per
  // initialisation.
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  if (g_initialised.load()) return RESULT_SUCCESS;

  g_shutting_down.store(false);
  {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    memset(g_registry, 0, sizeof g_registry);
  }
  {
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    for (int i = 0; i < TRANSPORT_NODE_COUNT; i++) stats_clear(&g_stats[i], i);
  }

  log_info(LOG_NET, "Initializing KALDU server list...");
  NodeListEntry list[NODE_LIST_COUNT];
  // A list that cannot be had is not fatal. The built-in one takes its place, and initialisation
  // succeeds either way.
  if ((discover ? node_list_discover(list) : node_list_load_cached(list)) != RESULT_SUCCESS) {
    log_error(LOG_NET, "Failed to initialize KALDU server list!");
    node_list_builtin(list);
  }
  {
    std::lock_guard<std::mutex> lock(g_endpoint_mutex);
    // Reads one list entry per node, so NODE_LIST_COUNT must not be smaller than
    // TRANSPORT_NODE_COUNT. An entry that is not present still gets its row, but with valid clear,
    // and transport_request_node then refuses to send to it.
    for (int i = 0; i < TRANSPORT_NODE_COUNT; i++) {
      NodeEndpoint& e = g_endpoints[i];
      memset(&e, 0, sizeof e);
      e.index = static_cast<uint8_t>(i);
      str_copy_trunc(e.host, list[i].host, sizeof e.host);
      e.port = list[i].port;
      e.valid = list[i].present;
    }
    log_info(LOG_NET, "KALDU configuration loaded. KALDU 0: %s:%d", g_endpoints[0].host, g_endpoints[0].port);
  }
  // Set after the tables are filled, because readers of the flag do not wait for the life-cycle
  // mutex.
  g_initialised.store(true);

  // A policy installed before the transport came up is picked up here. Without one the default
  // time-out keeps its present value.
  if (policy_installed()) transport_set_default_timeout(policy_timeout_ms(POLICY_OP_DEFAULT));
  core_config_set_timeout_hook(transport_set_default_timeout);

  // The result of the load is not looked at: without a file the statistics stay as cleared above,
  // with each node available.
  migrate_old_echo_times();
  transport_echo_times_load();
  return RESULT_SUCCESS;
}

}  // namespace

CoreResult transport_init() { return transport_init_nodes(false); }

CoreResult transport_init_discover() { return transport_init_nodes(true); }

bool transport_is_initialised() { return g_initialised.load(); }

CoreResult transport_get_ops(TransportOps* out) {
  if (!out) return RESULT_INVALID_PARAM;
  // Must come before the lock below, since transport_init takes the same mutex and a std::mutex
  // cannot be locked twice by one thread.
  CoreResult rc = transport_init();
  if (rc != RESULT_SUCCESS) return rc;
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  // The table is built once and handed out by copy, so a later release clears g_ops but not the
  // copies. Its context stays null, which suits slot functions that ignore it.
  if (!g_ops_built) {
    memset(&g_ops, 0, sizeof g_ops);
    g_ops.send_node = send_node_slot;
    g_ops.send_endpoint = send_endpoint_slot;
    g_ops.cancel_call = cancel_slot;
    g_ops.get_endpoint = get_endpoint_slot;
    g_ops.node_available = available_slot;
    g_ops.record_result = record_slot;
    g_ops_built = true;
  }
  *out = g_ops;
  return RESULT_SUCCESS;
}

// Shuts the transport down only if a table was handed out; after a plain transport_init it does
// nothing. The mutex is dropped between the steps because transport_shutdown takes it itself.
void transport_release_ops() {
  bool built;
  {
    std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
    built = g_ops_built;
  }
  if (!built) return;
  transport_shutdown();
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  memset(&g_ops, 0, sizeof g_ops);
  g_ops_built = false;
}

// Wakes the registered calls by shutting their sockets down rather than closing them: the thread
// that runs each call still uses the descriptor and closes it itself. The flag is set first so
// that a call about to register is refused.
void transport_abort_all() {
  g_shutting_down.store(true);
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  for (RegistrySlot& slot : g_registry) {
    if (slot.in_use) shutdown(slot.fd, SHUT_RDWR);
  }
}

// Saves the statistics and marks the transport as down; it does not cut calls that are running,
// which is the job of transport_abort_all. The save takes g_stats_mutex while the life-cycle mutex
// is held, so never call this with the statistics mutex held.
void transport_shutdown() {
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mutex);
  if (!g_initialised.load()) return;
  if (g_autosave.load()) transport_echo_times_save();
  g_initialised.store(false);
}

// ---------------------------------------------------------------------------
// Sending

CoreResult transport_resolve(const char* host, uint16_t port, int socket_type, addrinfo** out) {
  // Looks the host up in two steps: first as a numeric address, which needs no name server, then
  // as a name. Only IPv4 addresses are asked for. On success the caller frees the list with
  // freeaddrinfo; on failure *out is null, which CallSocket relies on when it decides what to
  // free.
  if (out) *out = nullptr;
  if (!host || !out) return RESULT_NETWORK_ERROR;
  // A 16-bit port has at most five digits, so 65535 and its terminator take 6 of the 8 bytes.
  char service[8];
  snprintf(service, sizeof service, "%u", port);
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = socket_type;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  if (getaddrinfo(host, service, &hints, out) == 0) return RESULT_SUCCESS;
  *out = nullptr;
  hints.ai_flags = AI_NUMERICSERV;
  if (getaddrinfo(host, service, &hints, out) == 0) return RESULT_SUCCESS;
  *out = nullptr;
  return RESULT_NETWORK_ERROR;
}

// Differs from transport_resolve in its answer to a null argument: RESULT_INVALID_PARAM instead of
// a network error, which would look like a failed lookup.
CoreResult transport_resolve_host(const char* host, uint16_t port, int socket_type, addrinfo** out) {
  if (!host || !out) return RESULT_INVALID_PARAM;
  return transport_resolve(host, port, socket_type, out);
}

// Sends the frame as one datagram and takes the first answer. Nothing is sent again when it gets
// lost; a retry is up to the caller. The pointers are not checked here but in
// transport_udp_request_checked.
CoreResult transport_udp_request(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                 uint32_t call_id, TransportResult* result) {
  transport_result_init(result);
  ElapsedStamp stamp{result, platform_monotonic_ms()};

  CallSocket sock;
  CoreResult rc = open_call_socket(&sock, endpoint, SOCK_DGRAM, call_id, result);
  if (rc != RESULT_SUCCESS) return rc;

  // A connected datagram socket takes replies from the node only, and a
  // shutdown (cancel) wakes its receive.
  if (connect(sock.fd, sock.addresses->ai_addr, sock.addresses->ai_addrlen) != 0 ||
      send(sock.fd, frame, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
    str_format_trunc(result->error, sizeof result->error, "Failed to send UDP packet");
    return RESULT_NETWORK_ERROR;
  }

  uint8_t buffer[TRANSPORT_UDP_MAX_DATAGRAM];
  ssize_t got = -1;
  for (;;) {
    int64_t left = static_cast<int64_t>(timeout_ms) - (platform_monotonic_ms() - stamp.start);
    pollfd p = {sock.fd, POLLIN, 0};
    // When the time is already up, this still polls once without waiting, so an answer that has
    // arrived by then is taken.
    int prc = poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
    if (prc < 0 && errno == EINTR) continue;
    if (prc <= 0) break;
    ssize_t n = recv(sock.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A cancelled socket reports a hang-up and has nothing to read.
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) break;
      continue;
    }
    if (n > 0) got = n;
    break;  // a datagram, an error, or the end after a cancel
  }
  // The count is still -1 after a passed deadline, a receive error, an empty datagram or a cancel,
  // so all four are reported as a time-out.
  if (got <= 0) {
    result->timed_out = 1;
    str_format_trunc(result->error, sizeof result->error, "Timeout waiting for UDP response from %s:%d", endpoint->host,
                     endpoint->port);
    return RESULT_TIMEOUT;
  }
  // The copy belongs to the result from here on; the caller releases it with
  // transport_result_free.
  result->response = static_cast<uint8_t*>(malloc(static_cast<size_t>(got)));
  if (result->response) {
    memcpy(result->response, buffer, static_cast<size_t>(got));
    result->response_len = static_cast<size_t>(got);
  }
  result->received = 1;
  return RESULT_SUCCESS;
}

// Runs one request on a fresh connection: connect, send the whole frame, read the fixed header,
// learn the body length from it, then read the body. A response_limit of 0 means the built-in
// maximum. Each early return leaves the clean-up to CallSocket and the timing to ElapsedStamp.
CoreResult transport_tcp_request(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                 uint32_t call_id, uint64_t response_limit, TransportResult* result) {
  transport_result_init(result);
  ElapsedStamp stamp{result, platform_monotonic_ms()};

  CallSocket sock;
  CoreResult rc = open_call_socket(&sock, endpoint, SOCK_STREAM, call_id, result);
  if (rc != RESULT_SUCCESS) return rc;
  set_socket_timeouts(sock.fd, timeout_ms);
  set_keepalive(sock.fd);
  rc = tcp_connect(sock.fd, sock.addresses, endpoint, timeout_ms, stamp.start, result);
  if (rc != RESULT_SUCCESS) return rc;

  // The whole call, connect to last body byte, ends by this time.
  const int64_t deadline = stamp.start + static_cast<int64_t>(timeout_ms);
  size_t sent = 0;
  int send_error = 0;
  // A fresh connection takes the first bytes at once: wait for room only
  // once a send found none.
  bool wait = false;
  // A send may take only part of the frame. Of 100000 bytes the first might take 60000; sent then
  // stands at 60000 and the loop polls for room before it offers the other 40000.
  while (sent < length) {
    if (wait && !wait_ready(sock.fd, POLLOUT, deadline)) {
      send_error = ETIMEDOUT;
      break;
    }
    wait = true;
    ssize_t n = send(sock.fd, frame + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      send_error = n < 0 ? errno : 0;
      break;
    }
  }
  const unsigned long long send_ms = static_cast<unsigned long long>(platform_monotonic_ms() - stamp.start);
  // A send that runs out of time comes back as a network error with timed_out clear, so the
  // statistics count it as an error. Time-outs while connecting or reading do set timed_out.
  if (sent < length) {
    log_warn(LOG_NET, "TCP send FAILED %s:%d sent=%llu/%llu err=%d after %llums", endpoint->host, endpoint->port,
             static_cast<unsigned long long>(sent), static_cast<unsigned long long>(length), send_error, send_ms);
    str_format_trunc(result->error, sizeof result->error, "Failed to send data (%llu/%llu bytes sent, error %d)",
                     static_cast<unsigned long long>(sent), static_cast<unsigned long long>(length), send_error);
    return RESULT_NETWORK_ERROR;
  }
  if (length > kLargeSendLog) {
    // The time runs from the start of the call, lookup and connect included. For example, 2097152
    // bytes in 500 ms give 2048 * 1000 / 500 = 4096 KiB/s. The test for 0 avoids a division by
    // zero.
    unsigned long long kib_s = send_ms > 0 ? length / 1024 * 1000 / send_ms : 0;
    log_info(LOG_NET, "TCP send OK %s:%d %llu bytes in %llums (%llu KiB/s)", endpoint->host, endpoint->port,
             static_cast<unsigned long long>(length), send_ms, kib_s);
  }

  uint8_t header[TRANSPORT_RESPONSE_HEADER_SIZE];
  size_t got = 0;
  ReadOutcome outcome = read_exact(sock.fd, header, sizeof header, &got, deadline, true);
  if (outcome == ReadOutcome::kClosed) {
    str_format_trunc(result->error, sizeof result->error, "Connection closed by server");
    return RESULT_NETWORK_ERROR;
  }
  if (outcome != ReadOutcome::kDone) {
    result->timed_out = 1;
    str_format_trunc(result->error, sizeof result->error, "Timeout waiting for response");
    return RESULT_TIMEOUT;
  }

  uint32_t body_length;
  // The width of the length field follows from the command in the request, not from anything in
  // the answer. The length test comes first so that bytes 4 and 5 of a shorter frame are not read.
  if (length >= TRANSPORT_RESPONSE_HEADER_SIZE && kaldu_is_object_transfer_cmd(frame[4], frame[5])) {
    // Checked before the length is read, since the wider field is known for this framing version
    // alone.
    if (header[8] != KALDU_OBJECT_FRAMING_VERSION) {
      str_format_trunc(result->error, sizeof result->error, "Unsupported Ombrix response framing version");
      return RESULT_ERROR;
    }
    body_length = be_get32(header + 9);
  } else {
    // A 24-bit length can state at most 16777215 bytes; object transfers have 32 bits instead.
    body_length = be_get24(header + 9);
  }

  const uint64_t limit = (response_limit == 0 || response_limit > TRANSPORT_RESPONSE_LIMIT_MAX)
                             ? TRANSPORT_RESPONSE_LIMIT_MAX
                             : response_limit;
  // Widened to 64 bits before adding: a stated body of 4294967295 bytes plus the header would wrap
  // round to a small number in 32 bits and pass the limit.
  const uint64_t total = TRANSPORT_RESPONSE_HEADER_SIZE + static_cast<uint64_t>(body_length);
  // The limit covers header and body together and is checked before the allocation, so a length
  // stated by the peer cannot make the process reserve more than that.
  if (total > limit) {
    str_format_trunc(result->error, sizeof result->error, "TCP response exceeds limit (%llu > %llu bytes)",
                     static_cast<unsigned long long>(total), static_cast<unsigned long long>(limit));
    return RESULT_ERROR;
  }

  uint8_t* response = static_cast<uint8_t*>(malloc(static_cast<size_t>(total)));
  if (!response) {
    str_format_trunc(result->error, sizeof result->error, "Failed to allocate TCP response buffer (%llu bytes)",
                     static_cast<unsigned long long>(total));
    return RESULT_MEMORY_ERROR;
  }
  // The response keeps its header, so callers get the whole frame and find the body right after
  // it.
  memcpy(response, header, sizeof header);
  outcome = read_exact(sock.fd, response + sizeof header, body_length, &got, deadline, false);
  if (outcome != ReadOutcome::kDone) {
    // The buffer is not yet attached to the result, so transport_result_free could not reach it;
    // it has to be freed here.
    free(response);
    if (outcome == ReadOutcome::kClosed) {
      str_format_trunc(result->error, sizeof result->error,
                       "Connection closed by server while reading response body (%llu/%u bytes)",
                       static_cast<unsigned long long>(got), body_length);
      return RESULT_NETWORK_ERROR;
    }
    result->timed_out = 1;
    str_format_trunc(result->error, sizeof result->error, "Timeout reading response body (%llu/%u bytes)",
                     static_cast<unsigned long long>(got), body_length);
    return RESULT_TIMEOUT;
  }
  result->response = response;
  result->response_len = static_cast<size_t>(total);
  result->received = 1;
  return RESULT_SUCCESS;
}

// Entry point for callers whose arguments are not yet known to be good: the plain function uses
// the pointers without a test.
CoreResult transport_udp_request_checked(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length,
                                         uint32_t timeout_ms, uint32_t call_id, TransportResult* result) {
  if (!endpoint || !frame || length == 0 || !result) return RESULT_INVALID_PARAM;
  return transport_udp_request(endpoint, frame, length, timeout_ms, call_id, result);
}

CoreResult transport_tcp_request_checked(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length,
                                         uint32_t timeout_ms, uint32_t call_id, uint64_t response_limit,
                                         TransportResult* result) {
  if (!endpoint || !frame || length == 0 || !result) return RESULT_INVALID_PARAM;
  return transport_tcp_request(endpoint, frame, length, timeout_ms, call_id, response_limit, result);
}

CoreResult transport_request_node(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                  uint32_t call_id, uint64_t response_limit, TransportResult* result) {
  if (!valid_node(node_index) || !frame || !result) return RESULT_INVALID_PARAM;
  NodeEndpoint endpoint;
  {
    // The endpoint is copied so that the mutex is not held during the network call;
    // transport_node_set_endpoint can change the row meanwhile, and the change applies from the
    // next call.
    std::lock_guard<std::mutex> lock(g_endpoint_mutex);
    endpoint = g_endpoints[node_index];
  }
  // Also the outcome before any initialisation, when the table is still all zero. The result must
  // be cleared here because neither request function, which would do it, is reached.
  if (!endpoint.valid) {
    transport_result_init(result);
    str_format_trunc(result->error, sizeof result->error, "No address for KALDU %d", node_index);
    return RESULT_NETWORK_ERROR;
  }
  if (kind == TRANSPORT_KIND_TCP) {
    return transport_tcp_request(&endpoint, frame, length, timeout_ms, call_id, response_limit, result);
  }
  // Any kind other than TRANSPORT_KIND_TCP goes over UDP, where response_limit plays no part.
  return transport_udp_request(&endpoint, frame, length, timeout_ms, call_id, result);
}

CoreResult transport_request_server(const ServerEndpoint* endpoint, int kind, const uint8_t* frame, size_t length,
                                    uint32_t timeout_ms, uint32_t call_id, uint64_t response_limit,
                                    TransportResult* result) {
  if (!endpoint_is_sendable(endpoint) || !frame || !result) return RESULT_INVALID_PARAM;
  NodeEndpoint target;
  memset(&target, 0, sizeof target);
  // The temporary endpoint exists for this call alone and stands for no row of the node table,
  // hence the special index.
  target.index = ENDPOINT_NO_NODE;
  str_copy_trunc(target.host, endpoint->literal, sizeof target.host);
  target.port = endpoint->port;
  target.valid = 1;
  if (kind == TRANSPORT_KIND_TCP) {
    return transport_tcp_request(&target, frame, length, timeout_ms, call_id, response_limit, result);
  }
  return transport_udp_request(&target, frame, length, timeout_ms, call_id, result);
}

// Shuts down every socket registered under the id. A TCP call waiting for its answer then sees the
// stream end and returns a network error, while a UDP call returns a time-out. A cancel that comes
// before the call has registered is not remembered. Id 0 is refused, as calls given 0 are
// registered under a made id.
void transport_cancel_call(uint32_t call_id) {
  if (call_id == 0 || !g_initialised.load()) return;
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  for (RegistrySlot& slot : g_registry) {
    if (slot.in_use && slot.call_id == call_id) shutdown(slot.fd, SHUT_RDWR);
  }
}

#ifdef OMBRIX_FAILPOINTS
int transport_test_registered_count(uint32_t call_id) {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  int count = 0;
  for (const RegistrySlot& slot : g_registry) count += slot.in_use && slot.call_id == call_id;
  return count;
}
#endif

// ---------------------------------------------------------------------------
// Endpoints

CoreResult transport_node_get_endpoint(int node_index, NodeEndpoint* out) {
  if (!valid_node(node_index) || !out) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_endpoint_mutex);
  *out = g_endpoints[node_index];
  // Succeeds for a node without an address too, so the caller must look at valid in the copy.
  return RESULT_SUCCESS;
}

CoreResult transport_node_set_endpoint(int node_index, const NodeEndpoint* entry) {
  if (!valid_node(node_index) || !entry) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_endpoint_mutex);
  NodeEndpoint& e = g_endpoints[node_index];
  e = *entry;
  // The row decides the index, whatever the entry says, and the host is cut off with a terminator
  // in case the entry has none. The change lasts until the next initialisation rewrites the table.
  e.index = static_cast<uint8_t>(node_index);
  e.host[sizeof e.host - 1] = '\0';
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Statistics

void transport_node_record_result(int node_index, uint32_t response_ms, bool answered, bool timed_out) {
  if (!valid_node(node_index)) return;
  const uint64_t now = static_cast<uint64_t>(platform_monotonic_ms());
  std::lock_guard<std::mutex> lock(g_stats_mutex);
  NodeStats& s = g_stats[node_index];
  s.last_response_ms = response_ms;
  s.last_update_ms = now;
  // Exactly one counter moves per call, and answered wins over timed_out. One failure is enough to
  // mark the node unavailable and one answer to mark it available again.
  if (answered) {
    s.success_count++;
  } else if (timed_out) {
    s.timeout_count++;
  } else {
    s.error_count++;
  }
  s.is_available = answered ? 1 : 0;
}

CoreResult transport_node_get_stats(int node_index, NodeStats* out) {
  if (!valid_node(node_index) || !out) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(g_stats_mutex);
  *out = g_stats[node_index];
  return RESULT_SUCCESS;
}

bool transport_node_is_available(int node_index) {
  if (!valid_node(node_index)) return false;
  TimingPolicy policy;
  policy_get(&policy);
  const uint32_t cooldown = policy.kaldu_unavailable_cooldown_ms;
  // A cooldown of 0 turns the check off, so failed nodes are offered as well.
  if (cooldown == 0) return true;
  NodeStats s;
  {
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    s = g_stats[node_index];
  }
  if (s.is_available) return true;
  // Rows loaded from the file have no last_update_ms, because a monotonic time means nothing after
  // a restart. Their failure counts from the moment the file was read.
  const int64_t failed_at = s.last_update_ms ? static_cast<int64_t>(s.last_update_ms) : g_echo_loaded_ms.load();
  if (failed_at == 0) return true;
  // With a cooldown of 5000 ms and a failure at 10000, the node is held back until 15000 and then
  // offered again although its is_available is still 0; the next recorded result settles it.
  return platform_monotonic_ms() - failed_at >= static_cast<int64_t>(cooldown);
}

bool transport_node_recently_failed(int node_index, uint32_t window_ms, uint64_t* age_ms_out) {
  if (age_ms_out) *age_ms_out = 0;
  if (!valid_node(node_index)) return false;
  NodeStats s;
  {
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    s = g_stats[node_index];
  }
  // Unlike transport_node_is_available, this ignores a failure known just from the echo-times
  // file, since its true age is unknown.
  if (s.is_available || s.last_update_ms == 0) return false;
  const uint64_t now = static_cast<uint64_t>(platform_monotonic_ms());
  // The guard keeps the unsigned subtraction from wrapping to a huge age. The age is reported even
  // when it lies outside the window, and a window of 0 is never met.
  const uint64_t age = now >= s.last_update_ms ? now - s.last_update_ms : 0;
  if (age_ms_out) *age_ms_out = age;
  return age < window_ms;
}

uint32_t transport_node_last_response_ms(int node_index) {
  if (!valid_node(node_index)) return 0;
  std::lock_guard<std::mutex> lock(g_stats_mutex);
  return g_stats[node_index].last_response_ms;
}

void transport_node_stats_reset(int node_index) {
  if (!valid_node(node_index)) return;
  std::lock_guard<std::mutex> lock(g_stats_mutex);
  stats_clear(&g_stats[node_index], node_index);
}

void transport_node_stats_reset_all() {
  std::lock_guard<std::mutex> lock(g_stats_mutex);
  for (int i = 0; i < TRANSPORT_NODE_COUNT; i++) stats_clear(&g_stats[i], i);
}

// ---------------------------------------------------------------------------
// Echo times

CoreResult transport_echo_times_save() {
  const std::string path = data_dir_file(TRANSPORT_ECHO_TIMES_FILE_NAME);
  if (path.empty()) {
    log_warn(LOG_NET, "transport: failed to save ECHO times to %s", TRANSPORT_ECHO_TIMES_FILE_NAME);
    return RESULT_FILE_ERROR;
  }
  std::string text = kEchoTimesHeader;
  {
    // The text is built under the mutex but written after it is released, so recording results
    // does not wait for the disk. A row such as 3,120,1,40,2,1 is node 3 with a last response of
    // 120 ms, available, with 40 successes, 2 errors and 1 time-out.
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    for (const NodeStats& s : g_stats) {
      char row[96];
      snprintf(row, sizeof row, "%d,%u,%d,%u,%u,%u\n", s.node_id, s.last_response_ms, s.is_available ? 1 : 0,
               s.success_count, s.error_count, s.timeout_count);
      text += row;
    }
  }
  char message[CORE_MESSAGE_SIZE];
  CoreResult rc = atomic_file_write(path.c_str(), text.data(), text.size(), kEchoTimesMode, message, sizeof message);
  // The new file is in place and only its survival of a power loss is in doubt, so this counts as
  // saved.
  if (rc == RESULT_DURABILITY_UNCERTAIN) {
    log_warn(LOG_NET, "transport: saved ECHO times to %s but could not sync its folder", path.c_str());
    return RESULT_SUCCESS;
  }
  if (rc != RESULT_SUCCESS) {
    log_warn(LOG_NET, "transport: could not replace %s; kept the previous ECHO times (%s)", path.c_str(), message);
    return RESULT_FILE_ERROR;
  }
  return RESULT_SUCCESS;
}

// Overwrites the rows named in the file and leaves the others as they are. If a node appears
// twice, the later line wins.
CoreResult transport_echo_times_load() {
  const std::string path = data_dir_file(TRANSPORT_ECHO_TIMES_FILE_NAME);
  FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "r");
  if (!file) return RESULT_FILE_ERROR;
  {
    std::lock_guard<std::mutex> lock(g_stats_mutex);
    char line[kEchoLineMax + 1];
    while (fgets(line, sizeof line, file)) {
      if (line[0] == '#' || line[0] == '\n' || line[0] == '\r' || line[0] == '\0') continue;
      int id = -1, available = 0;
      unsigned last = 0, success = 0, error = 0, timeout = 0;
      // A line counts only if all six numbers are read, so a damaged one is skipped as a whole and
      // cannot leave a row half updated.
      if (sscanf(line, "%d,%u,%d,%u,%u,%u", &id, &last, &available, &success, &error, &timeout) != 6) continue;
      if (!valid_node(id)) continue;
      NodeStats& s = g_stats[id];
      s.last_response_ms = last;
      s.is_available = available != 0 ? 1 : 0;
      s.success_count = success;
      s.error_count = error;
      s.timeout_count = timeout;
    }
  }
  fclose(file);
  g_echo_loaded_ms.store(platform_monotonic_ms());
  return RESULT_SUCCESS;
}

void transport_echo_times_set_autosave(bool on) { g_autosave.store(on); }

// With autosave off this reports success without writing, and shutdown skips its save too. A
// direct transport_echo_times_save ignores the setting.
CoreResult transport_echo_times_flush() { return g_autosave.load() ? transport_echo_times_save() : RESULT_SUCCESS; }

// ---------------------------------------------------------------------------
// Settings and the options path

void transport_set_default_timeout(uint32_t ms) { g_default_timeout.store(ms); }
uint32_t transport_default_timeout() { return g_default_timeout.load(); }

// Takes the default time-out as it is now; options filled earlier keep their old value when the
// default changes.
void transport_options_init(TransportOptions* out) {
  if (!out) return;
  out->kind = TRANSPORT_KIND_TCP;
  out->timeout_ms = g_default_timeout.load();
  out->record_stats = true;
  out->response_limit = 0;
}

CoreResult transport_node_request(int node_index, const uint8_t* frame, size_t length, const TransportOptions* options,
                                  TransportResult* result) {
  TransportOptions defaults;
  if (!options) {
    transport_options_init(&defaults);
    options = &defaults;
  }
  // The call id of 0 means that a request made this way cannot be cancelled on its own.
  CoreResult rc = transport_request_node(node_index, options->kind, frame, length, options->timeout_ms, 0,
                                         options->response_limit, result);
  // A failure before any traffic counts as well: a node without an address gets an error recorded
  // and becomes unavailable.
  if (options->record_stats && valid_node(node_index) && result) {
    transport_node_record_result(node_index, result->elapsed_ms, result->received != 0, result->timed_out != 0);
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Deadline-bounded table

void deadline_ops_init(TransportOps* out, DeadlineOpsContext* context, const TransportOps* wrapped,
                       int64_t deadline_ms) {
  if (!out || !context) return;
  // Both the wrapped table and the context are kept by pointer, so they must outlive the table
  // that is filled here.
  context->wrapped = wrapped;
  context->deadline_ms = deadline_ms;
  // Slots not set below stay null: this table has no send_endpoint, get_endpoint or record_result,
  // and users must test for that.
  memset(out, 0, sizeof *out);
  out->send_node = deadline_ops_send_node;
  out->cancel_call = deadline_ops_cancel;
  out->node_available = deadline_ops_node_available;
  out->context = context;
}

// Passes the call on with its time-out cut to what is left before the shared deadline. With 700 ms
// left, a time-out of 1000 becomes 700, one of 300 stays, and 0 becomes 700. With no time left, or
// no function to pass the call to, it reports a time-out without touching the network.
CoreResult deadline_ops_send_node(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                  uint32_t call_id, uint64_t response_limit, TransportResult* result, void* context) {
  const DeadlineOpsContext* c = static_cast<const DeadlineOpsContext*>(context);
  const int64_t left = c ? c->deadline_ms - platform_monotonic_ms() : 0;
  if (left > 0 && c->wrapped && c->wrapped->send_node) {
    // Limited before the cast, since a far deadline can leave more milliseconds than 32 bits hold.
    uint32_t cut = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
    if (timeout_ms == 0 || timeout_ms > cut) timeout_ms = cut;
    return c->wrapped->send_node(node_index, kind, frame, length, timeout_ms, call_id, response_limit, result,
                                 c->wrapped->context);
  }
  if (result) {
    transport_result_init(result);
    result->timed_out = 1;
  }
  return RESULT_TIMEOUT;
}

// Does not look at the deadline, so a call still running when it passes can be cancelled.
void deadline_ops_cancel(uint32_t call_id, void* context) {
  const DeadlineOpsContext* c = static_cast<const DeadlineOpsContext*>(context);
  if (c && c->wrapped && c->wrapped->cancel_call) c->wrapped->cancel_call(call_id, c->wrapped->context);
}

bool deadline_ops_node_available(int node_index, void* context) {
  const DeadlineOpsContext* c = static_cast<const DeadlineOpsContext*>(context);
  // Without a wrapped check the node counts as available, so a missing slot does not hold back
  // every node.
  if (!c || !c->wrapped || !c->wrapped->node_available) return true;
  return c->wrapped->node_available(node_index, c->wrapped->context);
}
