// The simulated node network: 25 nodes answering the node protocol over UDP
// and TCP on one loopback address, node i on port base + i (50000 + i by
// default). Tests start a network in-process on an address of their own
// (testnet_unique_address) so parallel tests never clash; the ombrix-testnet
// program runs the same code on 127.0.0.1.
//
// Each node has a handler table keyed by (group, command); Echo (0, 0) is
// installed at start and later commands add theirs. Each node keeps its own
// state (authenticity numbers per coin, locker keys) and its own knobs (delay,
// no reply, wrong proof, status override, refuse the key coin, down, close mid
// body), all changeable while the network runs. Beside the knobs, a node can
// be given a fault for one command only: act and never answer, act late (the
// answer withheld), or refuse without acting.
//
// Threads: one poll thread per network plus one short-lived worker per
// datagram or connection (and per late action while it waits). Every function here may be called from any thread
// while the network runs; handlers run on worker threads, concurrently, and
// must not call testnet_stop. Nothing listens anywhere but loopback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "core/coin_record.h"
#include "core/result.h"

struct Testnet;

enum { TESTNET_NODE_COUNT = 25, TESTNET_ADDRESS_SIZE = 16 };
enum : uint16_t { TESTNET_DEFAULT_BASE_PORT = 50000 };
enum : uint8_t { TESTNET_STATUS_SUCCESS = 250 };

// Per-node behaviour. All zero (status_override -1) is a well-behaved node.
struct TestnetNodeKnobs {
  uint32_t delay_ms;        // wait this long before answering
  uint8_t no_reply;         // read the request and never answer (TCP: hold the connection)
  uint8_t wrong_proof;      // answer with a proof or GCM tag that does not verify
  int16_t status_override;  // -1: the handler's status; 0-255: answer this status instead
  uint8_t refuse_key_coin;  // answer key-coin requests (types 1 and 8) with status 34, unproven
  uint8_t down;             // not listening: TCP connects are refused, datagrams unanswered
  uint8_t close_mid_body;   // TCP: send the header and half the body, then close (half the
                            // header when the reply has no body); UDP: a datagram cut likewise
};

struct TestnetOptions {
  char address[TESTNET_ADDRESS_SIZE];  // loopback IPv4 to bind; "" = testnet_unique_address()
  uint16_t base_port;                  // 0 = 50000
  uint8_t udp;                         // serve UDP (default 1)
  uint8_t tcp;                         // serve TCP (default 1)
  TestnetNodeKnobs knobs[TESTNET_NODE_COUNT];
};

// What a handler sees of one served request. Pointers live for the call.
struct TestnetCall {
  Testnet* net;
  int node;
  uint8_t group;
  uint8_t command;
  uint8_t shard;  // request byte 3
  uint8_t header_version;
  uint32_t enc_type;
  uint8_t tcp;                // 1 over TCP, 0 over UDP
  const uint8_t* identity_a;  // 5 bytes: the key's denomination and serial (types 1, 8)
  const uint8_t* identity_b;  // 5 bytes: the second key coin (type 8)
  const uint8_t* payload;
  size_t payload_len;
  const uint8_t* challenge;  // the request's 16-byte challenge (checked), null when not recovered
};

// A handler's answer: a status and an optional payload set with
// testnet_reply_set_payload (the network frees it after sending).
struct TestnetReply {
  uint8_t status;
  uint8_t* payload;
  size_t payload_len;
  // Prove the reply even when its status is an encryption-failure one: the
  // node decrypted the request and refuses its body, not the key.
  uint8_t proven;
  // Answer nothing, as a node whose reply was lost: what the handler changed
  // is kept.
  uint8_t withhold;
};
typedef void (*TestnetHandlerFn)(const TestnetCall* call, TestnetReply* reply, void* user);

// Start and stop
void testnet_options_init(TestnetOptions* options);
// A fresh 127.x.y.z for this process (never 127.0.0.1): pid and a counter.
void testnet_unique_address(char out[TESTNET_ADDRESS_SIZE]);
// True for an IPv4 literal on 127/8.
bool testnet_is_loopback(const char* address);
// Binds every node (a node whose knobs say down is bound when it comes up).
// With an empty address, tries fresh unique addresses until one binds.
// RESULT_INVALID_PARAM for bad options or a non-loopback address,
// RESULT_NETWORK_ERROR when the sockets cannot be bound, RESULT_MEMORY_ERROR
// for no memory.
CoreResult testnet_start(const TestnetOptions* options, Testnet** out);
// Stops the poll thread and every worker, closes every socket, frees `net`.
void testnet_stop(Testnet* net);

// Where the nodes listen
const char* testnet_address(const Testnet* net);  // the bound address, e.g. "127.4.17.3"
uint16_t testnet_node_port(const Testnet* net, int node);

// Writes a node list file (kaldu_ips.csv format, atomic replace) naming this
// network's 25 nodes, mail flags as in the built-in list.
// RESULT_INVALID_PARAM missing argument, RESULT_FILE_ERROR the file cannot be
// written.
CoreResult testnet_write_node_list(const Testnet* net, const char* path);

// Points the process's node transport at this network: every node's endpoint
// becomes this network's address and the node's port. RESULT_INVALID_PARAM
// without a network, or the transport's answer for an endpoint it refuses.
CoreResult testnet_point_transport(const Testnet* net);

// Knobs
CoreResult testnet_set_knobs(Testnet* net, int node, const TestnetNodeKnobs* knobs);  // node -1: all nodes
CoreResult testnet_get_knobs(Testnet* net, int node, TestnetNodeKnobs* out);
void testnet_knobs_init(TestnetNodeKnobs* knobs);

// Per-command faults: what a node does with every request of one command
// (group, command) that reaches the command's handler, for as long as the
// fault is set. Requests the node refuses before any handler (bad frame,
// unknown key, refuse_key_coin) and the knobs above work as ever; a status
// override still replaces a refusal's status.
enum : uint8_t {
  TESTNET_FAULT_NONE = 0,       // served as usual
  TESTNET_FAULT_NO_ANSWER = 1,  // the handler runs and its changes stay; no answer is ever sent
  TESTNET_FAULT_LATE = 2,       // no answer; the handler runs late_ms after the request arrived
                                // and its changes stay (the client has stopped waiting)
  TESTNET_FAULT_REFUSE = 3,     // answers `status` (proven) without running the handler
};
struct TestnetCommandFault {
  uint8_t kind;      // TESTNET_FAULT_*
  uint32_t late_ms;  // TESTNET_FAULT_LATE: from the request's arrival to its action
  uint8_t status;    // TESTNET_FAULT_REFUSE: the answer's status
};
// Kind none, late_ms 0, status 242 (the coin commands' "all fail").
void testnet_command_fault_init(TestnetCommandFault* fault);
// Sets the fault of one command on `node` (-1: every node); null or kind
// none clears it. Takes effect for requests that arrive from then on; late
// actions already waiting still land. RESULT_INVALID_PARAM without a
// network, a bad node or an unknown kind.
CoreResult testnet_set_command_fault(Testnet* net, int node, uint8_t group, uint8_t command,
                                     const TestnetCommandFault* fault);
// Clears every command fault of every node (waiting late actions still land).
void testnet_clear_command_faults(Testnet* net);
// Late actions that have not landed yet (waiting or running).
size_t testnet_late_actions_pending(Testnet* net);
// Lets every waiting late action land now, as if its time had come, so a
// test decides when they happen; the count of those woken. Returns at once:
// wait for testnet_late_actions_pending to reach 0 to see them landed.
// Late actions still waiting when the network stops are dropped, as by a
// node switched off; testnet_stop joins any that is running.
size_t testnet_late_actions_land_now(Testnet* net);
// The orders testnet_late_actions_land_ordered lands waiting actions in,
// one at a time. A seed shuffles the nodes or the actions; each node's own
// actions keep their arrival order unless the order moves a group ahead.
enum : uint8_t {
  TESTNET_LAND_SHUFFLED = 0,          // every action in a seeded shuffle
  TESTNET_LAND_NODE_BY_NODE = 1,      // nodes in a seeded order, each node's actions together
  TESTNET_LAND_LOW_GROUP_FIRST = 2,   // lower command groups first (a POWN before a locker put)
  TESTNET_LAND_HIGH_GROUP_FIRST = 3,  // higher command groups first (a locker put before a POWN)
  TESTNET_LAND_ORDER_COUNT = 4,
};
// Lands every late action waiting now one at a time, each done before the
// next starts, in `order` under `seed`; the count landed. An action that has
// not finished within `limit_ms` of its wake ends the landing early (the
// rest still wait). A bad order or no network lands nothing.
size_t testnet_late_actions_land_ordered(Testnet* net, uint8_t order, uint64_t seed, uint32_t limit_ms);

// A node carries out one coin-changing request at a time, as a real node
// does per coin: each service's handler holds its node's coin lock across
// the check of a coin's numbers and their change (taken before the
// service's own lock), so a POWN and a MakeChange, a put and a download of
// one coin never interleave on a node. Recursive. A bad node is ignored.
void testnet_node_coins_lock(Testnet* net, int node);
void testnet_node_coins_unlock(Testnet* net, int node);
class TestnetNodeCoinsGuard {
 public:
  TestnetNodeCoinsGuard(Testnet* net, int node) : net_(net), node_(node) { testnet_node_coins_lock(net_, node_); }
  ~TestnetNodeCoinsGuard() { testnet_node_coins_unlock(net_, node_); }
  TestnetNodeCoinsGuard(const TestnetNodeCoinsGuard&) = delete;
  TestnetNodeCoinsGuard& operator=(const TestnetNodeCoinsGuard&) = delete;

 private:
  Testnet* net_;
  int node_;
};

// Handlers: node -1 installs on all nodes; fn null removes.
CoreResult testnet_set_handler(Testnet* net, int node, uint8_t group, uint8_t command, TestnetHandlerFn fn, void* user);
// Installs `fn` for each of `commands` in `group` on every node, as a
// service's start does. On a refusal the ones it installed are removed and
// the refusal returned; RESULT_INVALID_PARAM without a network or list.
CoreResult testnet_set_handlers(Testnet* net, uint8_t group, const uint8_t* commands, size_t count, TestnetHandlerFn fn,
                                void* user);
// The handler installed on one node (to wrap it); RESULT_NOT_FOUND when none.
CoreResult testnet_get_handler(Testnet* net, int node, uint8_t group, uint8_t command, TestnetHandlerFn* fn,
                               void** user);
CoreResult testnet_reply_set_payload(TestnetReply* reply, const void* data, size_t length);

// Node state: authenticity numbers per coin (the key coins of types 1 and 8)
CoreResult testnet_register_coin(Testnet* net, int8_t denomination, uint32_t serial_number,
                                 const uint8_t ans[TESTNET_NODE_COUNT][16]);
CoreResult testnet_node_set_coin_an(Testnet* net, int node, int8_t denomination, uint32_t serial_number,
                                    const uint8_t an[16]);
bool testnet_node_coin_an(Testnet* net, int node, int8_t denomination, uint32_t serial_number, uint8_t an_out[16]);
CoreResult testnet_node_remove_coin(Testnet* net, int node, int8_t denomination, uint32_t serial_number);
// Every node's coin table at one moment (node, denomination, serial number,
// number), for keeping it across restarts. The caller frees the copy with
// testnet_coin_table_free (which wipes it). RESULT_INVALID_PARAM
// missing argument, RESULT_MEMORY_ERROR no memory.
struct TestnetCoinEntry {
  uint8_t node;
  int8_t denomination;
  uint32_t serial_number;
  uint8_t an[16];
};
CoreResult testnet_coin_table_copy(Testnet* net, TestnetCoinEntry** entries_out, size_t* count_out,
                                   uint64_t* generation_out);
void testnet_coin_table_free(TestnetCoinEntry* entries, size_t count);
// Bumped by every change to any node's coin table.
uint64_t testnet_coin_generation(Testnet* net);
// Called on the worker thread after every handled request, before its answer
// is sent, to keep what changed (compare testnet_coin_generation); false
// withholds the answer (changes stay in memory). Cheap when nothing changed.
// One hook per network; null removes it. Set it before requests arrive or
// with none in flight that may still call the old hook.
typedef bool (*TestnetChangeHookFn)(Testnet* net, void* user);
void testnet_set_change_hook(Testnet* net, TestnetChangeHookFn fn, void* user);

// Locker keys of type 2: each node's 16-byte key; the node finds it by its
// first five bytes.
CoreResult testnet_register_locker(Testnet* net, const uint8_t keys[TESTNET_NODE_COUNT][16]);

// Counters
struct TestnetNodeStats {
  uint32_t requests;  // frames received
  uint32_t replies;   // frames sent (cut replies included)
  uint32_t refusals;  // replies without proof
};
CoreResult testnet_node_stats(Testnet* net, int node, TestnetNodeStats* out);

// A start function's first steps: RESULT_INVALID_PARAM without `owner` (the
// network or service it serves on) or `out`; else *out cleared and a new
// service in *made, or RESULT_MEMORY_ERROR when memory ran short.
template <typename Service>
CoreResult testnet_new_service(const void* owner, Service** out, Service** made) {
  if (owner == nullptr || out == nullptr) return RESULT_INVALID_PARAM;
  *out = nullptr;
  *made = new (std::nothrow) Service();
  return *made != nullptr ? RESULT_SUCCESS : RESULT_MEMORY_ERROR;
}

// Serves `commands` of `group` with `fn` for `service` on every node, then hands
// the service to *out. When the handlers cannot be set the service is deleted
// and *out left alone: the answer of testnet_set_handlers.
template <typename Service>
CoreResult testnet_install_service(Testnet* net, uint8_t group, const uint8_t* commands, size_t count,
                                   TestnetHandlerFn fn, Service* service, Service** out) {
  CoreResult rc = testnet_set_handlers(net, group, commands, count, fn, service);
  if (rc != RESULT_SUCCESS) {
    delete service;
    return rc;
  }
  *out = service;
  return RESULT_SUCCESS;
}

// A command of a group, for services that serve more than one group.
struct TestnetCommandKey {
  uint8_t group;
  uint8_t command;
};

// testnet_install_service for routes of several groups: each route's `group`
// and `command` served with `fn`. On a refusal the handlers it set are
// removed, the service deleted and the refusal returned.
template <typename Route, size_t N, typename Service>
CoreResult testnet_install_routes(Testnet* net, const Route (&routes)[N], TestnetHandlerFn fn, Service* service,
                                  Service** out) {
  for (size_t i = 0; i < N; i++) {
    const CoreResult rc = testnet_set_handler(net, -1, routes[i].group, routes[i].command, fn, service);
    if (rc == RESULT_SUCCESS) continue;
    for (size_t u = 0; u < i; u++) testnet_set_handler(net, -1, routes[u].group, routes[u].command, nullptr, nullptr);
    delete service;
    return rc;
  }
  *out = service;
  return RESULT_SUCCESS;
}

// Starts a service that needs nothing but its network: a new Service with its
// `net` set, serving `commands` of `group` with `fn` (testnet_install_service).
template <typename Service>
CoreResult testnet_start_service(Testnet* net, uint8_t group, const uint8_t* commands, size_t count,
                                 TestnetHandlerFn fn, Service** out) {
  Service* service = nullptr;
  const CoreResult made = testnet_new_service(net, out, &service);
  if (made != RESULT_SUCCESS) return made;
  service->net = net;
  return testnet_install_service(net, group, commands, count, fn, service, out);
}

// The same for routes of several groups (testnet_install_routes).
template <typename Route, size_t N, typename Service>
CoreResult testnet_start_routes(Testnet* net, const Route (&routes)[N], TestnetHandlerFn fn, Service** out) {
  Service* service = nullptr;
  const CoreResult made = testnet_new_service(net, out, &service);
  if (made != RESULT_SUCCESS) return made;
  service->net = net;
  return testnet_install_routes(net, routes, fn, service, out);
}

// A coin with made-up authenticity numbers derived from `salt` (the same
// numbers for the same arguments), for tests, benchmarks and the demo.
CoinRecord testnet_made_up_coin(int8_t denomination, uint32_t serial_number, uint8_t salt);
