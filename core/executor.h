// The request executor: sends one command to the 25 KALDU nodes at once,
// each node with its own body and its own key, and hands back one result per
// node. One thread per node (a parked one from worker_pool.h when there is
// one) frames the request (node_frame.h), sends it
// through the caller's transport table (transport.h), parses the reply and
// checks its proof; a node counts as answered only when its reply carried a
// valid proof. The run stops waiting once enough nodes answered and a short
// grace has passed (never later than the hard time-out), cuts the
// stragglers' sockets, records every call in the call telemetry and writes a
// command summary to the log. The executor judges nothing: what a status
// means is the caller's business.
//
// Also here: the single-node paths (one node, or one server endpoint), the
// options that select the encryption layer, the command names of the log
// lines, and an asynchronous wrapper around a whole run.
//
// Ownership: the caller owns the options, the results and everything they
// point at (transport table, key reference, telemetry label); they must stay
// alive for the run. Result records own their decrypted reply bodies until
// executor_results_release. Options hold copies of per-node key material and
// wipe it when refused; callers wipe their own copies.
//
// Threads: any thread may start runs, several at once. A run's node jobs
// never outlive the call that started them (their threads go back to the
// pool). Callbacks run on the calling thread, after every node job ended.
// Log lines are in category CMD.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/endpoint.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/result.h"
#include "core/transport.h"

enum {
  EXECUTOR_NODE_COUNT = 25,
  EXECUTOR_ERROR_SIZE = 256,         // error text, at most 255 characters
  EXECUTOR_REQUEST_HEADER_MAX = 64,  // kept request header bytes
  EXECUTOR_RESPONSE_HEAD_SIZE = 32,  // kept first response bytes
  EXECUTOR_DUMP_MAX = 3,             // failed nodes hex-dumped per run
};

enum : uint32_t {
  EXECUTOR_MODE_PARALLEL = 1,  // one thread per node (default)
  EXECUTOR_MODE_SERIAL = 0,    // any value but 1: nodes one after another
  EXECUTOR_DEFAULT_MAX_LATENCY_MS = 1000,
  EXECUTOR_JOIN_EXTRA_MS = 2000,  // join limit = 2 x time-out + this
  EXECUTOR_ASYNC_POLL_MS = 10,
};

// Texts of the node results; callers and tests compare against them.
#define EXECUTOR_TEXT_NO_TRANSPORT "Transport interface not configured"
#define EXECUTOR_TEXT_REFUSED "Encryption choice refused; nothing sent"
#define EXECUTOR_TEXT_NO_SERVER_SLOT "Transport cannot address an independent server"
#define EXECUTOR_TEXT_EARLY_FINISH "Early finish: cancelled"
#define EXECUTOR_TEXT_CANCELLED "Cancelled"
#define EXECUTOR_TEXT_UNAVAILABLE "Server unavailable"
#define EXECUTOR_TEXT_TOO_SLOW "Server too slow"
#define EXECUTOR_TEXT_BODY_FAILED "Failed to build body"
#define EXECUTOR_TEXT_THREAD_FAILED "Failed to create thread"
#define EXECUTOR_TEXT_NOT_SENDABLE "Endpoint is not sendable (no resolved address or port)"

struct NodeResult;

// Callbacks. The body builder gives node `node_index`'s body as a malloc'd
// buffer (null with length 0 for an empty body); the executor frees it. It
// runs on the calling thread before any node thread starts.
typedef CoreResult (*ExecutorBodyFn)(int node_index, uint8_t** body_out, size_t* length_out, void* user);
typedef void (*ExecutorNodeResultFn)(int node_index, const NodeResult* result, void* user);
typedef void (*ExecutorProgressFn)(int sent_so_far, int total, void* user);
// Fills *out with node `node_index`'s key material; non-zero sends nothing to
// that node. Runs on node threads, several at once. The executor wipes its
// copy after the send.
typedef CoreResult (*ExecutorKeyFn)(int node_index, KeyMaterial* out, void* user);
// Fills node `node_index`'s 16-byte request challenge. Runs on node threads.
typedef CoreResult (*ExecutorChallengeFn)(int node_index, uint8_t challenge[KALDU_CHALLENGE_LEN], void* user);

struct ExecutorOptions {
  uint32_t mode;               // EXECUTOR_MODE_*
  uint32_t transport_kind;     // TRANSPORT_KIND_TCP (default) or UDP
  uint32_t enc_type;           // ENC_TYPE_*
  const KeyMaterial* key_ref;  // borrowed; one key for every node
  uint8_t header_version;      // 1 (0 counts as 1) or 2
  uint8_t hv2_key_mode;
  uint64_t session_id;
  uint8_t allow_plain_hv2;
  uint32_t timeout_ms;            // each node call, and the run's hard time-out
  uint64_t response_limit;        // bytes; 0 = the transport's default
  uint8_t header_byte3;           // coin shard (3 for current coins)
  const TransportOps* transport;  // borrowed; usually core_transport()
  uint8_t check_available;        // ask slot 4 before sending
  uint8_t check_speed;            // ask slot 5; skip nodes slower than max_latency_ms
  uint32_t max_latency_ms;
  uint8_t node_filter[EXECUTOR_NODE_COUNT];  // only these nodes are asked
  uint32_t node_filter_count;                // 0 = no filter
  ExecutorNodeResultFn on_node_result;
  ExecutorProgressFn on_progress;  // serial runs only
  void* callback_user;
  ExecutorKeyFn key_callback;
  void* key_callback_user;
  uint8_t per_node_keys;
  KeyMaterial node_keys[EXECUTOR_NODE_COUNT];
  uint8_t encryption_refused;  // nothing is sent while set
  ExecutorChallengeFn challenge_callback;
  void* challenge_user;
  uint32_t early_finish_count;  // 0 or >= threads started: wait for all
  uint32_t early_finish_grace_ms;
  uint32_t coin_count;          // reported to the telemetry
  uint32_t request_id;          // 0: the run makes one and stores it here
  const char* telemetry_label;  // non-empty: telemetry records answered or not only
};

// One node's outcome. `response` holds the accepted reply; its body is owned
// by the record while `response_held` is set.
struct NodeResult {
  uint8_t node_index;
  uint8_t sent;       // the request went to the transport
  uint8_t answered;   // an authenticated reply was accepted
  uint8_t parsed;     // the reply was a well-formed frame
  uint8_t success;    // the accepted status is a success status
  uint8_t timed_out;  // also set for nodes cut off by the early finish
  uint8_t status;     // of the accepted reply
  uint32_t response_ms;
  uint32_t proof_result;  // KALDU_PROOF_*
  uint8_t authenticated;
  uint8_t unauthenticated_reply;
  uint8_t unauthenticated_status;
  NodeResponse response;
  uint8_t response_held;
  uint8_t parse_failed;
  char error[EXECUTOR_ERROR_SIZE];
  uint8_t request_header[EXECUTOR_REQUEST_HEADER_MAX];
  uint32_t request_header_length;
  uint8_t response_head[EXECUTOR_RESPONSE_HEAD_SIZE];
  uint32_t response_head_length;
  uint8_t response_head_present;
};

// 25 results in node order. Each node is counted in at most one counter.
struct ExecutorResults {
  NodeResult nodes[EXECUTOR_NODE_COUNT];
  int32_t answered_count;
  int32_t error_count;
  int32_t timeout_count;
  int32_t not_asked_count;  // filtered out, unavailable or too slow
  uint32_t elapsed_ms;
};

// ---- Running ----------------------------------------------------------------
// Result records are overwritten, not released: release a held reply first.
// The wallet write gate (wallet_gate.h) is asked once per run, before any
// node is sent to: Echo (group 0) and commands 1/10, 1/11 and 1/12 always
// pass; any other command refused by the gate is sent to no node, and each
// node that would have been asked counts as an error with a text naming the
// gate.
//
// RESULT_SUCCESS when the run took place, whatever the nodes answered;
// RESULT_INVALID_PARAM without results or when the options' encryption was
// refused; RESULT_MEMORY_ERROR when the run's shared record cannot be
// allocated. Null options: the defaults (no transport, so every
// node fails with EXECUTOR_TEXT_NO_TRANSPORT). `options->request_id` is
// filled when 0, so the options are written.
CoreResult executor_run(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user,
                        ExecutorOptions* options, ExecutorResults* results);
// One node. The body is copied. The wallet write gate is checked first and its
// code returned unsent; RESULT_INVALID_PARAM for a node above 24 or a
// missing result.
CoreResult executor_run_single(int node_index, uint8_t group, uint8_t command, const uint8_t* body, size_t body_length,
                               ExecutorOptions* options, NodeResult* result);
// The same, taking ownership of *body (malloc'd) and clearing the pointer.
CoreResult executor_run_single_buffers(int node_index, uint8_t group, uint8_t command, uint8_t** body,
                                       size_t body_length, ExecutorOptions* options, NodeResult* result);
// A node named by the endpoint (slot 0) or an independent server (slot 1).
CoreResult executor_run_endpoint(const ServerEndpoint* endpoint, uint8_t group, uint8_t command, const uint8_t* body,
                                 size_t body_length, ExecutorOptions* options, NodeResult* result);
// The step every path shares: frame, send, parse, record. `endpoint` null
// means node `node_index`. With `body_buffer` the request adopts *body_buffer
// (malloc'd) and clears it; else `body` is copied. Answers the transport's or
// framing's code; an unauthenticated reply answers RESULT_SUCCESS with
// `answered` clear.
CoreResult executor_send_one(int node_index, const ServerEndpoint* endpoint, uint8_t group, uint8_t command,
                             const uint8_t* body, uint8_t** body_buffer, size_t body_length,
                             const ExecutorOptions* options, NodeResult* result);

// The name of a command in log lines ("Echo", "Detect", ...). Constant text.
const char* executor_command_name(uint8_t group, uint8_t command);

// ---- Options ----------------------------------------------------------------
// Defaults: parallel, TCP, type 0, header version 1, shard 3, time-out and
// early finish from the timing policy in force, no transport.
void executor_options_init(ExecutorOptions* options);
void executor_options_init_ids(ExecutorOptions* options, uint32_t transport_kind, uint32_t mode);
// init_ids, then type 1 with `key`; refused options (and
// RESULT_INVALID_PARAM) when the key is not accepted.
CoreResult executor_options_init_keyed(ExecutorOptions* options, uint32_t transport_kind, uint32_t mode,
                                       const KeyMaterial* key);

// Encryption setters: RESULT_SUCCESS, or RESULT_INVALID_PARAM when refused.
// A refused choice leaves the
// options refusing to send (as executor_options_refuse_encryption), never
// sending in the clear. Type 0 takes no key source; other types exactly one
// of key reference, callback, per-node set.
CoreResult executor_options_set_encryption(ExecutorOptions* options, uint32_t type, const KeyMaterial* key_ref,
                                           ExecutorKeyFn key_callback, void* callback_user);
CoreResult executor_options_set_layer(ExecutorOptions* options, uint32_t type, const KeyMaterial* key_ref,
                                      ExecutorKeyFn key_callback, void* callback_user,
                                      const KeyMaterial* node_keys /* 25 or null */);
// The type is the key's kind.
CoreResult executor_options_set_encryption_checked(ExecutorOptions* options, const KeyMaterial* key_ref);
CoreResult executor_options_set_plain(ExecutorOptions* options);
// Type 1 keyed per node by one key coin: node i gets authenticity number i.
// `found` is the coin's found flag; RESULT_INVALID_PARAM when clear.
CoreResult executor_options_set_coin_material(ExecutorOptions* options, int8_t denomination, uint32_t serial,
                                              const uint8_t ans[EXECUTOR_NODE_COUNT][16], bool found);
// Type 8 keyed per node by a ready pair of key coins (both found);
// RESULT_INVALID_PARAM otherwise.
CoreResult executor_options_set_pair_material(ExecutorOptions* options, int8_t denomination_a, uint32_t serial_a,
                                              const uint8_t ans_a[EXECUTOR_NODE_COUNT][16], int8_t denomination_b,
                                              uint32_t serial_b, const uint8_t ans_b[EXECUTOR_NODE_COUNT][16],
                                              bool ready);
// Type 1 with the given identity and one 16-byte key per node.
CoreResult executor_options_set_node_keys(ExecutorOptions* options, int8_t denomination, uint32_t serial,
                                          const uint8_t keys[EXECUTOR_NODE_COUNT][16]);
// Type 2 from 25 locker keys (node i's 16-byte key).
CoreResult executor_options_set_locker_keys(ExecutorOptions* options, const uint8_t keys[EXECUTOR_NODE_COUNT][16]);
// Header version 2, key mode 2, session id 0; only for types 0 and 8 (else
// RESULT_INVALID_PARAM).
CoreResult executor_options_use_header_v2(ExecutorOptions* options);
// Wipes all key material held by the options, clears the key reference and
// callbacks and sets `encryption_refused`.
void executor_options_refuse_encryption(ExecutorOptions* options);

// ---- Results ------------------------------------------------------------------
void executor_result_init(NodeResult* result);
void executor_result_release(NodeResult* result);  // frees a held reply body
void executor_results_init(ExecutorResults* results);
void executor_results_release(ExecutorResults* results);
// The status of an accepted reply; else an unauthenticated reply's status when
// it is an encryption-failure status (16, 25, 34, 37); else 0.
uint8_t executor_result_enc_status(const NodeResult* result);

// ---- Asynchronous run -----------------------------------------------------------
// executor_run on a thread of its own. The options are copied (the pointers in
// them stay borrowed and must outlive the run). Cancelling ends the run's wait
// at once: nodes without a reply are cut and marked cancelled.
struct ExecutorAsync;
// RESULT_INVALID_PARAM for a missing handle or refused options;
// RESULT_MEMORY_ERROR when memory or the thread cannot be had.
CoreResult executor_run_async(uint8_t group, uint8_t command, ExecutorBodyFn builder, void* builder_user,
                              const ExecutorOptions* options, ExecutorAsync** handle_out);
bool executor_async_done(const ExecutorAsync* handle);
// RESULT_SUCCESS when done, RESULT_TIMEOUT when `limit_ms` passed (0 = no
// limit), RESULT_INVALID_PARAM for no handle.
CoreResult executor_async_wait(ExecutorAsync* handle, uint32_t limit_ms);
// RESULT_ERROR while running; else RESULT_SUCCESS and the results are moved
// to *out (the handle keeps
// fresh, empty ones). The run's return code is in *run_result (optional).
CoreResult executor_async_take_results(ExecutorAsync* handle, ExecutorResults* out, CoreResult* run_result);
void executor_async_cancel(ExecutorAsync* handle);
// Waits for the run, joins its thread, releases the results, frees the handle.
void executor_async_free(ExecutorAsync* handle);
