// The node transport: moves one already framed request to one KALDU node (or
// one independent server) and brings back one response, over UDP (one
// datagram each way) or TCP (non-blocking connect, complete send, the 32-byte
// response header, then exactly the announced body).
//
// It owns, process-wide: the 25 node endpoints (from the node list at start),
// per-node call statistics (carried between runs in `kaldu_echo_times.csv` in
// the data folder, read once at start and written at shutdown), and a registry
// of the sockets of calls in flight, so that another thread can cut a call
// (cancel by call id) or all calls (abort). Everything above reaches it
// through one table of eight operations, `TransportOps`; a deadline-bounded
// table can wrap any table for a caller that must finish by a fixed time.
//
// Threads: every function may be called from any thread at once, except
// transport_init / transport_shutdown / transport_release_ops, which the
// owner of the process runs while no call is in flight. Three mutexes guard
// statistics, registry and endpoints; none is held across network waits.
// All log lines are in category NET.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/result.h"

// On disk: the statistics file, its older name, and its row format.
#define TRANSPORT_ECHO_TIMES_FILE_NAME "kaldu_echo_times.csv"
#define TRANSPORT_ECHO_TIMES_OLD_FILE_NAME "kaldu_stats.csv"

enum {
  TRANSPORT_NODE_COUNT = 25,
  TRANSPORT_KIND_UDP = 0,  // any kind other than TCP is sent as UDP
  TRANSPORT_KIND_TCP = 1,
  TRANSPORT_ERROR_SIZE = 256,      // error text, at most 255 characters
  TRANSPORT_HOST_SIZE = 65,        // node endpoint host, at most 64 characters
  TRANSPORT_REGISTRY_SLOTS = 256,  // sockets that can be cancelled at once
  TRANSPORT_UDP_MAX_DATAGRAM = 4096,
  TRANSPORT_RESPONSE_HEADER_SIZE = 32,
  TRANSPORT_CONNECT_SLICE_MS = 250,
};

enum : uint32_t {
  TRANSPORT_DEFAULT_TIMEOUT_MS = 5000,       // until a loaded configuration sets it
  TRANSPORT_MADE_CALL_ID_BIT = 0x80000000u,  // set in every id the transport makes
};

// TCP response limit: 0 or anything above this means this (64 MiB); 1..31
// refuses every response.
constexpr uint64_t TRANSPORT_RESPONSE_LIMIT_MAX = 64ull * 1024 * 1024;

// The outcome of one call. The response is heap memory owned by the record
// (TCP: the 32-byte header and the body; UDP: the datagram); release it with
// transport_result_free. A request clears the record on entry, so free the
// previous response before passing a record again.
struct TransportResult {
  uint8_t received;
  uint8_t timed_out;
  uint32_t elapsed_ms;
  char error[TRANSPORT_ERROR_SIZE];  // English, empty on success
  uint8_t* response;
  size_t response_len;
};

void transport_result_init(TransportResult* result);
void transport_result_free(TransportResult* result);

// Where one node is reached.
struct NodeEndpoint {
  uint8_t index;
  char host[TRANSPORT_HOST_SIZE];
  uint16_t port;
  uint8_t valid;
};

// One node's call statistics.
struct NodeStats {
  uint8_t node_id;
  uint32_t last_response_ms;
  uint8_t is_available;  // the last call was answered (starts 1)
  uint32_t success_count;
  uint32_t error_count;
  uint32_t timeout_count;
  uint64_t last_update_ms;  // monotonic; 0 = not updated this run; never saved
};

// The operation table. `context` is passed back as the last argument of every
// slot. Slots 5 and 6 are empty in the tables built here.
typedef CoreResult (*TransportSendNodeFn)(int node_index, int kind, const uint8_t* frame, size_t length,
                                          uint32_t timeout_ms, uint32_t call_id, uint64_t response_limit,
                                          TransportResult* result, void* context);
typedef CoreResult (*TransportSendEndpointFn)(const ServerEndpoint* endpoint, int kind, const uint8_t* frame,
                                              size_t length, uint32_t timeout_ms, uint32_t call_id,
                                              uint64_t response_limit, TransportResult* result, void* context);
typedef void (*TransportCancelFn)(uint32_t call_id, void* context);
typedef CoreResult (*TransportGetEndpointFn)(int node_index, NodeEndpoint* out, void* context);
typedef bool (*TransportNodeAvailableFn)(int node_index, void* context);
typedef uint32_t (*TransportNodeLatencyFn)(int node_index, void* context);
typedef void (*TransportRecordResultFn)(int node_index, uint32_t response_ms, bool answered, bool timed_out,
                                        void* context);

struct TransportOps {
  TransportSendNodeFn send_node;            // 0
  TransportSendEndpointFn send_endpoint;    // 1
  TransportCancelFn cancel_call;            // 2
  TransportGetEndpointFn get_endpoint;      // 3
  TransportNodeAvailableFn node_available;  // 4
  TransportNodeLatencyFn node_latency;      // 5
  void (*reserved)(void* context);          // 6, always empty
  TransportRecordResultFn record_result;    // 7
  void* context;
};

// Life cycle
// Initialises once (later calls do nothing): endpoints from node_list_load_cached,
// statistics from the echo-times file (an old `kaldu_stats.csv` is renamed first).
CoreResult transport_init();
// The same, but the endpoints come from node_list_discover (discovery run
// first, node_discovery.h; the cached or built-in list when it finds no
// consensus). Does nothing once the transport is initialised.
CoreResult transport_init_discover();
bool transport_is_initialised();
// Fills *out with the process-wide table (slots 0-4 and 7), initialising the
// transport on first use. The table stays valid until transport_release_ops.
CoreResult transport_get_ops(TransportOps* out);
// Shuts down (transport_shutdown) and forgets the table.
void transport_release_ops();
// Every later call fails at once with "Transport shutting down" (3) and every
// call in flight is cut. Lasts until transport_shutdown.
void transport_abort_all();
// Saves the echo times when autosave is on and marks the transport uninitialised.
void transport_shutdown();

// Sending. `call_id` names one logical call (one id for all nodes of a run);
// 0 makes a fresh id. `response_limit` bounds a TCP response (0 = 64 MiB).
// Results: 0 answered; 2 time-out; 3 network failure or shutting down;
// 1 protocol or limit; 5 memory; 4 arguments. `result` carries the text.
CoreResult transport_request_node(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                  uint32_t call_id, uint64_t response_limit, TransportResult* result);
// The endpoint must be sendable; its resolved address and port are used.
CoreResult transport_request_server(const ServerEndpoint* endpoint, int kind, const uint8_t* frame, size_t length,
                                    uint32_t timeout_ms, uint32_t call_id, uint64_t response_limit,
                                    TransportResult* result);
CoreResult transport_udp_request(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                 uint32_t call_id, TransportResult* result);
CoreResult transport_tcp_request(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                 uint32_t call_id, uint64_t response_limit, TransportResult* result);
// The same with argument checks (4), for other modules.
CoreResult transport_udp_request_checked(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length,
                                         uint32_t timeout_ms, uint32_t call_id, TransportResult* result);
CoreResult transport_tcp_request_checked(const NodeEndpoint* endpoint, const uint8_t* frame, size_t length,
                                         uint32_t timeout_ms, uint32_t call_id, uint64_t response_limit,
                                         TransportResult* result);
// Cuts every socket of the call (nothing for id 0 or before initialisation);
// the blocked calls fail at once with their ordinary texts.
void transport_cancel_call(uint32_t call_id);

// Name resolution, IPv4 only: numeric first, then a name lookup. The caller
// frees *out with freeaddrinfo. RESULT_SUCCESS, or RESULT_NETWORK_ERROR when
// nothing resolves.
struct addrinfo;
CoreResult transport_resolve(const char* host, uint16_t port, int socket_type, struct addrinfo** out);
CoreResult transport_resolve_host(const char* host, uint16_t port, int socket_type, struct addrinfo** out);

// Endpoints (RESULT_SUCCESS, or RESULT_INVALID_PARAM for a node above 24 or a
// missing record)
CoreResult transport_node_get_endpoint(int node_index, NodeEndpoint* out);
CoreResult transport_node_set_endpoint(int node_index, const NodeEndpoint* entry);

// Statistics
void transport_node_record_result(int node_index, uint32_t response_ms, bool answered, bool timed_out);
CoreResult transport_node_get_stats(int node_index, NodeStats* out);
// Available when the last call this run was answered, or when the last
// failure is at least the cooldown old (the timing policy's
// kaldu_unavailable_cooldown_ms; 0 = always available). A failure read from
// the echo-times file counts as happening when the file was read.
bool transport_node_is_available(int node_index);
// True when the node is marked unavailable after an update this run that is
// younger than `window_ms`; *age_ms_out (optional) gets the update's age.
bool transport_node_recently_failed(int node_index, uint32_t window_ms, uint64_t* age_ms_out);
uint32_t transport_node_last_response_ms(int node_index);
void transport_node_stats_reset(int node_index);
void transport_node_stats_reset_all();

// Echo times: RESULT_SUCCESS, or RESULT_FILE_ERROR when the file cannot be
// written / read (logged).
CoreResult transport_echo_times_save();
CoreResult transport_echo_times_load();
void transport_echo_times_set_autosave(bool on);
CoreResult transport_echo_times_flush();  // saves when autosave is on, else RESULT_SUCCESS

// Default request time-out of the options path. transport_init takes the
// policy's default attempt time-out when a policy is installed, and hooks
// itself to the configuration loader so that later loads set it too.
void transport_set_default_timeout(uint32_t ms);
uint32_t transport_default_timeout();

// Options path: send with options, then record the call in the statistics.
struct TransportOptions {
  int kind;                 // TCP by default
  uint32_t timeout_ms;      // the default timeout
  bool record_stats;        // on
  uint64_t response_limit;  // 0 = 64 MiB
};
void transport_options_init(TransportOptions* out);
CoreResult transport_node_request(int node_index, const uint8_t* frame, size_t length, const TransportOptions* options,
                                  TransportResult* result);

// Deadline-bounded table: slots 0, 2 and 4 forward to `wrapped` with the
// timeout cut to the time left before `deadline_ms` (monotonic); a call after
// the deadline answers RESULT_TIMEOUT with `timed_out` set and sends nothing.
// The context
// must outlive the table.
struct DeadlineOpsContext {
  const TransportOps* wrapped;
  int64_t deadline_ms;
};
void deadline_ops_init(TransportOps* out, DeadlineOpsContext* context, const TransportOps* wrapped,
                       int64_t deadline_ms);
CoreResult deadline_ops_send_node(int node_index, int kind, const uint8_t* frame, size_t length, uint32_t timeout_ms,
                                  uint32_t call_id, uint64_t response_limit, TransportResult* result, void* context);
void deadline_ops_cancel(uint32_t call_id, void* context);
bool deadline_ops_node_available(int node_index, void* context);

#ifdef OMBRIX_FAILPOINTS
// Test builds: the number of registered sockets of a call.
int transport_test_registered_count(uint32_t call_id);
#endif
