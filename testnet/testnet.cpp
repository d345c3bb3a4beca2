/*
 * Runs a simulated network of nodes on one loopback address, node i listening on the base port
 * plus i over UDP, TCP or both. One poll thread owns the listening sockets and hands each datagram
 * or connection to a counted pool worker, which passes whole frames to serve. There a frame is
 * decoded, a fault or registered handler is applied, the change hook keeps what changed, and a
 * reply is built. Knobs, handlers, coins, lockers and counters are shared under one mutex that is
 * released before a handler or hook is called. Stopping goes in a fixed order: raise the flag,
 * wake every waiter, join the poll thread, wait for the workers, then free the network.
 */
#include "testnet/testnet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "core/node_frame.h"
#include "core/node_list.h"
#include "core/transport.h"
#include "core/wire_codec.h"
#include "core/worker_pool.h"
#include "testnet/node_request.h"

namespace {

// A UDP payload over IPv4 cannot reach this size, so recvfrom into a buffer of this length does
// not cut a datagram short.
constexpr size_t kUdpMax = 65536;
// Largest request a node reads over TCP (header plus a 64 MiB body).
constexpr uint64_t kTcpRequestMax = 64ull * 1024 * 1024 + KALDU_HV2_HEADER;
// A TCP peer that sends nothing for this long is dropped.
constexpr int kTcpIdleMs = 30000;
constexpr int kListenBacklog = 128;
// Tries for an address the network picks itself; an address named by the caller gets a single try.
constexpr int kStartAttempts = 16;
// Requests in flight per network; beyond it datagrams are dropped and
// connections closed, as an overloaded node would.
constexpr size_t kMaxWorkers = 1024;

// `user` is handed back to `fn` on each call. A null `fn` is how serve marks a command without a
// handler.
struct Handler {
  TestnetHandlerFn fn;
  void* user;
};

// What one simulated node holds. Handlers and faults share the same 16-bit key, so a fault can be
// looked up with the key that found the handler.
struct Node {
  TestnetNodeKnobs knobs;
  std::map<uint16_t, Handler> handlers;             // key: group << 8 | command
  std::map<uint16_t, TestnetCommandFault> faults;  // the same key; never kind none
  // Keyed by denomination and serial number; each node holds its own 16 bytes for the same coin.
  std::map<std::pair<int8_t, uint32_t>, std::array<uint8_t, 16>> coins;
  // Keyed by the first five bytes of the locker key itself, so registering a second key with the
  // same first five bytes replaces the first.
  std::map<std::array<uint8_t, 5>, std::array<uint8_t, 16>> lockers;
  // Requests are counted on arrival, replies just before sending, refusals when serve builds a
  // reply to a request it counts as unproven.
  TestnetNodeStats stats;
  int udp_fd = -1;  // owned by the poll thread once running
  int tcp_fd = -1;
};

// Declared ahead because Testnet keeps pointers to these before the full type appears.
struct LateAction;

}  // namespace

// Address, ports and protocol flags are settled before the poll thread starts and do not change
// afterwards, so they are read without a lock. The other mutexes each guard one concern: socket
// re-sync, worker count, late actions and coin work.
struct Testnet {
  char address[TESTNET_ADDRESS_SIZE] = {0};
  uint16_t base_port = TESTNET_DEFAULT_BASE_PORT;
  bool udp = true;
  bool tcp = true;

  std::mutex mu;  // guards every Node field but the descriptors
  Node nodes[TESTNET_NODE_COUNT];

  int stop_fd = -1;  // written once at stop, never read: readable for every waiter
  int wake_fd = -1;  // wakes the poll thread to re-sync sockets with the knobs
  // Set once and never cleared. It backs up stop_fd for waiters on condition variables, which
  // cannot watch a descriptor.
  std::atomic<bool> stopping{false};
  std::thread poller;

  // Socket re-sync handshake between testnet_set_knobs and the poll thread.
  std::mutex sync_mu;
  std::condition_variable sync_cv;
  // Tickets: each caller that flips a down knob raises sync_requested and waits until sync_done
  // has reached its number. With tickets 1 and 2 open, one pass that ends with sync_done at 2
  // releases both callers.
  uint64_t sync_requested = 0;
  uint64_t sync_done = 0;

  // Request workers running on pooled threads; testnet_stop waits for 0.
  std::mutex workers_mu;
  std::condition_variable workers_cv;
  size_t active_workers = 0;

  // Late actions (TESTNET_FAULT_LATE): each waits on a counted worker until
  // its time, a land-now call (the generation moves) or the stop.
  std::mutex late_mu;
  // Shared by the waiting actions and by the ordered landing that waits for one of them to finish,
  // hence notify_all everywhere.
  std::condition_variable late_cv;
  size_t late_pending = 0;  // queued and not yet finished
  size_t late_waiting = 0;  // of those, still waiting for their time
  // An action remembers the value at queueing and wakes when it differs. Queued at 4, it wakes as
  // soon as a land-now call makes this 5, while actions queued afterwards carry 5 and keep
  // waiting.
  uint64_t late_generation = 0;
  // Under late_mu: every queued action not yet finished, by its number, for
  // the ordered landing (which wakes them one by one).
  std::map<uint64_t, LateAction*> late_actions;
  // Raised before use, so the first number is 1. As numbers only grow, walking late_actions visits
  // the actions in queue order.
  uint64_t late_next_id = 0;

  // A node's coin-changing requests one at a time (testnet_node_coins_lock);
  // taken before any service's own lock and before mu.
  std::recursive_mutex coin_work[TESTNET_NODE_COUNT];

  // Under mu: bumped by every change to a node's coin table.
  uint64_t coin_generation = 0;
  // Null means nothing has to be kept, and keep_changes then succeeds at once.
  TestnetChangeHookFn change_hook = nullptr;
  void* change_hook_user = nullptr;
};

namespace {

// Refuses -1 too; setters that take -1 for all nodes test for it separately.
bool valid_node(int node) { return node >= 0 && node < TESTNET_NODE_COUNT; }

// Answers a bound, non-blocking descriptor, already listening for TCP, or -1 with nothing left
// open.
int open_socket(const Testnet* net, int node, int type) {
  // Non-blocking so that the poll thread cannot hang in accept or recvfrom when a connection or
  // datagram is gone by the time it is taken.
  int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (type == SOCK_STREAM) {
    // Lets a restarted node rebind past TIME_WAIT. Not for UDP, where it would
    // let two networks share a port unnoticed.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // testnet_start has checked that the last node's port stays within 65535, so the narrowing cast
  // does not wrap.
  addr.sin_port = htons((uint16_t)(net->base_port + node));
  // The result needs no check: the address was either validated by testnet_start or formatted by
  // testnet_unique_address.
  inet_pton(AF_INET, net->address, &addr.sin_addr);
  if (bind(fd, (sockaddr*)&addr, sizeof addr) != 0 || (type == SOCK_STREAM && listen(fd, kListenBacklog) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Resetting to -1 makes a second call harmless and lets open_node_sockets tell what is missing.
// Workers are not cut off, as they answer on an accepted connection or a duplicated UDP handle.
void close_node_sockets(Node& n) {
  if (n.udp_fd >= 0) close(n.udp_fd);
  if (n.tcp_fd >= 0) close(n.tcp_fd);
  n.udp_fd = n.tcp_fd = -1;
}

// Opens only what is missing, so it can be repeated on a node that is already up. If one of the
// two fails, the other stays open: bind_all then closes everything, while sync_sockets only logs
// it.
bool open_node_sockets(Testnet* net, int node) {
  Node& n = net->nodes[node];
  if (net->udp && n.udp_fd < 0) n.udp_fd = open_socket(net, node, SOCK_DGRAM);
  if (net->tcp && n.tcp_fd < 0) n.tcp_fd = open_socket(net, node, SOCK_STREAM);
  return (!net->udp || n.udp_fd >= 0) && (!net->tcp || n.tcp_fd >= 0);
}

// Waits up to `ms` (negative: no limit) for `fd` to be ready for `events`.
// Answers 1 ready, 0 timed out, -1 stopping or error.
int wait_fd(Testnet* net, int fd, short events, int ms) {
  pollfd p[2] = {{fd, events, 0}, {net->stop_fd, POLLIN, 0}};
  for (;;) {
    int rc = poll(p, 2, ms);
    if (rc < 0 && errno == EINTR) continue;
    // The stop wins even when `fd` is ready as well, so a busy peer cannot keep a worker alive
    // past the stop.
    if (rc < 0 || (p[1].revents & POLLIN)) return -1;
    if (rc == 0) return 0;
    // Errors and hang-ups on `fd` also count as ready; the recv or send that follows reports them.
    return 1;
  }
}

// Sleeps `ms` unless the network stops first; false when stopping.
bool pause_ms(Testnet* net, uint32_t ms) {
  // Without a delay no poll is needed, but a stopping network still suppresses the reply.
  if (ms == 0) return !net->stopping.load();
  pollfd p = {net->stop_fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, (int)ms);
  } while (rc < 0 && errno == EINTR);
  // 0 means the whole time passed; 1 means stop_fd became readable.
  return rc == 0;
}

// Adapter from the decoder's key lookup to the coin table. It takes mu, which is not recursive, so
// serve must not hold mu while decoding.
bool lookup_coin(void* context, int node, int8_t dn, uint32_t sn, uint8_t an_out[16]) {
  return testnet_node_coin_an((Testnet*)context, node, dn, sn, an_out);
}

// Finds a locker by its five-byte identity and copies the full key out under mu; on false
// `key_out` is left untouched. Like lookup_coin, it must be called without mu held.
bool lookup_locker(void* context, int node, const uint8_t identity[5], uint8_t key_out[16]) {
  Testnet* net = (Testnet*)context;
  if (!valid_node(node)) return false;
  std::array<uint8_t, 5> id;
  memcpy(id.data(), identity, 5);
  std::lock_guard<std::mutex> lock(net->mu);
  auto it = net->nodes[node].lockers.find(id);
  if (it == net->nodes[node].lockers.end()) return false;
  memcpy(key_out, it->second.data(), 16);
  return true;
}

// Copies the payload because serve releases the answer's payload with free, while the call's
// payload belongs to the request.
void echo_handler(const TestnetCall* call, TestnetReply* reply, void*) {
  reply->status = TESTNET_STATUS_SUCCESS;
  testnet_reply_set_payload(reply, call->payload, call->payload_len);
}

// Runs the change hook after a handled request; false when the hook could not
// keep the changes made so far.
bool keep_changes(Testnet* net) {
  TestnetChangeHookFn fn;
  void* user;
  {
    std::lock_guard<std::mutex> lock(net->mu);
    if (net->change_hook == nullptr) return true;
    // Function and user pointer are copied as a pair and called after mu is released, so the hook
    // may itself use calls that lock mu, such as testnet_coin_table_copy.
    fn = net->change_hook;
    user = net->change_hook_user;
  }
  return fn(net, user);
}

// A request kept for its late action: the call as the handler will see it,
// with copies of what the request owned.
struct LateAction {
  Handler handler;
  // Its pointers still refer to the original request until land_late points them at the copies
  // below, so they must not be followed before that.
  TestnetCall call;
  uint8_t identity_a[5];
  uint8_t identity_b[5];
  uint8_t challenge[16];
  bool has_challenge;
  std::vector<uint8_t> payload;
  std::chrono::steady_clock::time_point due;
  // late_generation as it stood at queueing; any difference means a land-now call came since.
  uint64_t generation;
  uint64_t id = 0;        // its key in late_actions
  bool woken = false;     // under late_mu: it stopped waiting
  bool released = false;  // under late_mu: the ordered landing woke it
  ~LateAction() {
    if (!payload.empty()) crypto_wipe(payload.data(), payload.size());
  }
};

// Declared here because queue_late needs it before its definition.
template <typename Fn>
bool spawn(Testnet* net, Fn fn);

// Waits for the action's time (or a land-now call), then runs its handler
// and keeps what it changed; the answer is dropped. Dropped unrun when the
// network stops first.
void land_late(Testnet* net, LateAction* action) {
  bool land;
  {
    std::unique_lock<std::mutex> lock(net->late_mu);
    // Ends at `due` even if the condition stays false. Earlier wake-ups come from the stop, a
    // land-now call or the ordered landing picking this action.
    net->late_cv.wait_until(lock, action->due, [&] {
      return net->stopping.load() || net->late_generation != action->generation || action->released;
    });
    // Only the stop prevents the run; whichever of the other reasons woke it, the action lands.
    land = !net->stopping.load();
    // Done under the same lock as `woken`, so late_waiting counts exactly the queued actions an
    // ordered landing could still pick.
    net->late_waiting--;
    action->woken = true;
  }
  if (land) {
    // serve has freed the request by now or soon will, so every pointer in the call is turned to
    // the action's own copy before the handler sees it.
    action->call.net = net;
    action->call.identity_a = action->identity_a;
    action->call.identity_b = action->identity_b;
    action->call.challenge = action->has_challenge ? action->challenge : nullptr;
    action->call.payload = action->payload.data();
    action->call.payload_len = action->payload.size();
    TestnetReply answer = {TESTNET_STATUS_INTERNAL, nullptr, 0, 0, 0};
    action->handler.fn(&action->call, &answer, action->handler.user);
    free(answer.payload);
    if (!keep_changes(net))
      log_warn(LOG_GEN, "Testnet: node %d could not keep a late action's changes", action->call.node);
  }
  std::lock_guard<std::mutex> lock(net->late_mu);
  // Leaving the map comes after the handler and the change hook, because an ordered landing takes
  // the missing number as proof that this action is finished. It also precedes the delete, so the
  // map does not hold a dangling pointer.
  net->late_actions.erase(action->id);
  delete action;
  // Lowered last, so a pending count of 0 means that every queued action has either finished or
  // been dropped.
  net->late_pending--;
  net->late_cv.notify_all();  // an ordered landing waits for this one
}

// Queues `call` (the request's) to run `handler` at `due`; the request's
// buffers are copied. A late action that cannot be queued is dropped, as a
// node that lost the request.
void queue_late(Testnet* net, const Handler& handler, const TestnetCall& call, std::chrono::steady_clock::time_point due) {
  LateAction* action = new (std::nothrow) LateAction();
  if (action == nullptr) return;
  try {
    // May throw for lack of memory; the action is not in the map yet, so deleting it is all the
    // clean-up needed.
    action->payload.assign(call.payload, call.payload + call.payload_len);
  } catch (...) {
    delete action;
    return;
  }
  action->handler = handler;
  action->call = call;
  memcpy(action->identity_a, call.identity_a, sizeof action->identity_a);
  memcpy(action->identity_b, call.identity_b, sizeof action->identity_b);
  action->has_challenge = call.challenge != nullptr;
  if (call.challenge != nullptr) memcpy(action->challenge, call.challenge, sizeof action->challenge);
  action->due = due;
  {
    std::lock_guard<std::mutex> lock(net->late_mu);
    // Read under the lock that also inserts the action: a land-now call either comes before and
    // does not concern it, or comes after and wakes it.
    action->generation = net->late_generation;
    action->id = ++net->late_next_id;
    try {
      net->late_actions[action->id] = action;
    } catch (...) {
      delete action;
      return;
    }
    // Counted before the worker exists, since land_late may run to its end before spawn returns
    // and would otherwise lower the counts first.
    net->late_pending++;
    net->late_waiting++;
  }
  // On success the worker owns the action and may already have deleted it, so it must not be
  // touched after this point.
  if (spawn(net, [net, action]() { land_late(net, action); })) return;
  log_warn(LOG_GEN, "Testnet: node %d dropped a late action (no thread)", call.node);
  // No worker took the action, so its map entry and both counts are undone here.
  std::lock_guard<std::mutex> lock(net->late_mu);
  net->late_actions.erase(action->id);
  delete action;
  net->late_pending--;
  net->late_waiting--;
}

// Steady rather than wall time, so setting the system clock does not distort the measured serving
// time.
int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Serves one request frame; the reply (possibly none) goes to *reply.
// Answers false when the node must not answer at all (no reply).
bool serve(Testnet* net, int node, const uint8_t* frame, size_t length, bool tcp, std::vector<uint8_t>* reply,
           TestnetNodeKnobs* knobs_out) {
  const int64_t start = now_us();
  // A late action's time runs from here, not from the end of decoding: with late_ms at 500 it is
  // due 500 ms after serve began.
  const auto arrived = std::chrono::steady_clock::now();
  TestnetNodeKnobs knobs;
  {
    std::lock_guard<std::mutex> lock(net->mu);
    // One snapshot serves the whole request, delay and cut-off included, so a knob changed
    // meanwhile affects later requests only.
    knobs = net->nodes[node].knobs;
    net->nodes[node].stats.requests++;
  }
  *knobs_out = knobs;
  // Left before decoding: the request is counted, but no handler runs and nothing changes at the
  // node.
  if (knobs.no_reply) return false;

  TestnetKeyLookup keys = {lookup_coin, lookup_locker, net};
  TestnetRequest req;
  testnet_request_decode(frame, length, node, &keys, &req);

  TestnetReply answer = {0, nullptr, 0, 0, 0};
  bool handled = false;
  // A request the decoder refused gets that status; it reaches no handler, no fault and no status
  // override.
  if (req.refusal) {
    answer.status = req.refusal;
  } else if (knobs.refuse_key_coin && (req.enc_type == ENC_TYPE_KEY_COIN || req.enc_type == ENC_TYPE_COIN_PAIR)) {
    answer.status = TESTNET_STATUS_ENCRYPTION_FAILED;
  } else {
    Handler h = {nullptr, nullptr};
    bool group_known = false;
    TestnetCommandFault fault = {TESTNET_FAULT_NONE, 0, 0};
    {
      std::lock_guard<std::mutex> lock(net->mu);
      // Group 4, command 7 gives 4 * 256 + 7 = 1031. All commands of a group therefore lie side by
      // side in the map.
      const uint16_t key = (uint16_t)(req.group << 8 | req.command);
      const auto& table = net->nodes[node].handlers;
      auto it = table.find(key);
      if (it != table.end()) h = it->second;
      // The first entry at or after the group's command 0. For group 4 that is the first key from
      // 1024 up; the group is known only if that key still has 4 in its high byte.
      auto g = table.lower_bound((uint16_t)(req.group << 8));
      group_known = g != table.end() && (g->first >> 8) == req.group;
      auto f = net->nodes[node].faults.find(key);
      // Faults act only on commands that have a handler; without one the request still ends as an
      // invalid command or group.
      if (h.fn && f != net->nodes[node].faults.end()) fault = f->second;
    }
    // The handler is skipped, so a refused command changes nothing.
    if (fault.kind == TESTNET_FAULT_REFUSE) {
      answer.status = fault.status;
    } else if (h.fn) {
      // Borrows pointers from `req`, so the request may be freed only after the handler has
      // returned or queue_late has copied it.
      TestnetCall call = {net,
                          node,
                          req.group,
                          req.command,
                          req.byte3,
                          req.header_version,
                          req.enc_type,
                          (uint8_t)tcp,
                          req.identity_a,
                          req.identity_b,
                          req.payload,
                          req.payload_len,
                          req.decoded ? req.challenge : nullptr};
      if (fault.kind == TESTNET_FAULT_LATE) {
        // The handler will run later on a worker of its own, while this request goes unanswered.
        queue_late(net, h, call, arrived + std::chrono::milliseconds(fault.late_ms));
        testnet_request_free(&req);
        return false;
      }
      // A handler that returns without setting a status thus answers an internal error, not a
      // success.
      answer.status = TESTNET_STATUS_INTERNAL;
      h.fn(&call, &answer, h.user);
      handled = true;
      // The handler has done its work; only the answer is held back, which leaves the client
      // unsure whether the change was made.
      if (fault.kind == TESTNET_FAULT_NO_ANSWER) answer.withhold = 1;
    } else {
      answer.status = group_known ? TESTNET_STATUS_INVALID_COMMAND : TESTNET_STATUS_INVALID_GROUP;
    }
    // Replaces the status only after the handler ran, so its changes stand even if the client is
    // told otherwise.
    if (knobs.status_override >= 0) answer.status = (uint8_t)knobs.status_override;
  }
  // Runs before the reply is built, so a client that reads an answer can count on the changes
  // having been kept. The hook is called first, even for a withheld answer.
  if (handled && (!keep_changes(net) || answer.withhold)) {
    // The change could not be kept, or the handler withholds its answer: no
    // answer, as if the node had failed (the client's recovery asks again; a
    // repeat finds the change made).
    free(answer.payload);
    testnet_request_free(&req);
    return false;
  }

  const int64_t elapsed = now_us() - start;
  // Clamped to the 32-bit field: a negative reading becomes 0 and an overlong one the maximum,
  // instead of wrapping.
  const uint32_t server_us = elapsed < 0 ? 0 : (elapsed > UINT32_MAX ? UINT32_MAX : (uint32_t)elapsed);
  uint8_t* f = nullptr;
  size_t n = 0;
  // A handler's claim of proof does not count for a request that was refused before it ran.
  const bool proven = answer.proven && !req.refusal;
  const uint32_t flags =
      (knobs.wrong_proof ? (uint32_t)TESTNET_REPLY_WRONG_PROOF : 0u) | (proven ? (uint32_t)TESTNET_REPLY_PROVEN : 0u);
  CoreResult rc =
      testnet_reply_build(&req, node, answer.status, answer.payload, answer.payload_len, server_us, flags, &f, &n);
  if (rc != RESULT_SUCCESS) {
    // The payload did not fit a reply: answer the failure instead.
    rc = testnet_reply_build(&req, node, TESTNET_STATUS_INTERNAL, nullptr, 0, server_us, 0, &f, &n);
  }
  // Worked out before the request is freed. It covers requests that did not decode, whose key is
  // unknown, or that end in an encryption failure status without the handler marking the answer as
  // proven.
  const bool unproven = !req.decoded || !req.key_known || (kaldu_status_is_enc_failure(answer.status) && !proven);
  free(answer.payload);
  testnet_request_free(&req);
  if (rc != RESULT_SUCCESS) return false;
  // Copied so that the frame can go back through its own kaldu_frame_free, whatever the caller
  // does with the reply.
  reply->assign(f, f + n);
  kaldu_frame_free(f, n);
  std::lock_guard<std::mutex> lock(net->mu);
  if (unproven) net->nodes[node].stats.refusals++;
  return true;
}

// The part of a reply a node closing mid-body sends.
size_t cut_length(const std::vector<uint8_t>& reply) {
  // The header stays whole and half the body follows, rounded down: a 101-byte body is cut to 50.
  // A reply with no body is cut to half its length.
  if (reply.size() > KALDU_RESPONSE_HEADER) return KALDU_RESPONSE_HEADER + (reply.size() - KALDU_RESPONSE_HEADER) / 2;
  return reply.size() / 2;
}

// Counted just before the reply is handed to the socket, so a caller that has
// read it sees it counted.
void count_reply(Testnet* net, int node) {
  std::lock_guard<std::mutex> lock(net->mu);
  net->nodes[node].stats.replies++;
}

// Owns `fd`, the duplicate made by the poll thread, and closes it on every path.
void udp_worker(Testnet* net, int node, int fd, std::vector<uint8_t> datagram, sockaddr_in peer) {
  std::vector<uint8_t> reply;
  TestnetNodeKnobs knobs;
  // Nothing is sent when serve gives no reply or when the stop comes during the delay.
  if (serve(net, node, datagram.data(), datagram.size(), false, &reply, &knobs) && pause_ms(net, knobs.delay_ms)) {
    const size_t n = knobs.close_mid_body ? cut_length(reply) : reply.size();
    count_reply(net, node);
    // The duplicate shares the node's bound socket, so the reply leaves from the node's own
    // address and port.
    sendto(fd, reply.data(), n, MSG_NOSIGNAL, (sockaddr*)&peer, sizeof peer);
  }
  close(fd);
}

// Reads exactly `n` bytes; false on close, error, idle time-out or stop.
// With `wait_first` clear, bytes already there are taken without a wait.
bool read_exact(Testnet* net, int fd, uint8_t* out, size_t n, bool wait_first) {
  size_t got = 0;
  bool wait = wait_first;
  while (got < n) {
    // The idle limit applies to each wait, not to the whole read: a peer that sends one byte every
    // 20 s is kept.
    if (wait && wait_fd(net, fd, POLLIN, kTcpIdleMs) != 1) return false;
    wait = true;
    ssize_t r = recv(fd, out + got, n - got, 0);
    // Finding nothing to read is not a failure; the next round waits, as `wait` is set by now.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 means the peer closed, which fails the read even if part of the bytes had arrived.
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

bool write_all(Testnet* net, int fd, const uint8_t* data, size_t n) {
  size_t sent = 0;
  bool wait = false;  // room is waited for only once a send found none
  while (sent < n) {
    if (wait && wait_fd(net, fd, POLLOUT, kTcpIdleMs) != 1) return false;
    wait = true;
    // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE could end the
    // whole process.
    ssize_t w = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w <= 0) return false;
    sent += (size_t)w;
  }
  return true;
}

// The whole length of a request from its first 32 bytes.
uint64_t request_length(const uint8_t* h) {
  // Byte 0 selects the layout. Lengths are added in 64 bits so that the largest 32-bit length
  // cannot wrap and slip under the caller's limit.
  if (h[0] == 2) return KALDU_HV2_HEADER + (uint64_t)be_get32(h + 10);
  // The coin-pair type has a header of another size, and object transfer commands carry a 32-bit
  // length at offset 10 where the others have 16 bits at offset 22. A plain request with a length
  // of 256 is thus KALDU_HV1_HEADER + 256 bytes long.
  const uint64_t hsize = h[16] == ENC_TYPE_COIN_PAIR ? KALDU_HV1_GCM_HEADER : KALDU_HV1_HEADER;
  if (kaldu_is_object_transfer_cmd(h[4], h[5])) return hsize + be_get32(h + 10);
  return hsize + be_get16(h + 22);
}

// Serves requests one after another on a connection until the peer closes, goes idle or
// misbehaves, or the network stops. Owns `fd`; every way out of the loop leads to the single close
// at the end.
void tcp_worker(Testnet* net, int node, int fd) {
  std::vector<uint8_t> frame;
  for (;;) {
    // Shrinks the buffer back to the header, as the previous request may have left it longer.
    frame.assign(KALDU_HV1_HEADER, 0);
    if (!read_exact(net, fd, frame.data(), KALDU_HV1_HEADER, true)) break;
    const uint64_t total = request_length(frame.data());
    if (total > kTcpRequestMax) {
      // Too long to read: answer from the header alone (a length refusal).
      std::vector<uint8_t> reply;
      TestnetNodeKnobs knobs;
      if (serve(net, node, frame.data(), frame.size(), true, &reply, &knobs)) {
        count_reply(net, node);
        write_all(net, fd, reply.data(), reply.size());
      }
      break;
    }
    // A request that ends with its header needs no second read. Otherwise the buffer grows and the
    // rest is read behind the bytes already there.
    if (total > frame.size()) {
      frame.resize((size_t)total);
      if (!read_exact(net, fd, frame.data() + KALDU_HV1_HEADER, (size_t)total - KALDU_HV1_HEADER, false)) break;
    }
    std::vector<uint8_t> reply;
    TestnetNodeKnobs knobs;
    if (!serve(net, node, frame.data(), frame.size(), true, &reply, &knobs)) {
      // No reply: hold the connection until the peer gives up or the network stops.
      uint8_t sink[256];
      // Incoming bytes are thrown away and there is no idle limit, so the peer sees silence rather
      // than a close. Meanwhile the worker stays counted against kMaxWorkers.
      while (wait_fd(net, fd, POLLIN, -1) == 1 && recv(fd, sink, sizeof sink, 0) > 0) {
      }
      break;
    }
    if (!pause_ms(net, knobs.delay_ms)) break;
    // Sends the shortened reply and closes, so the peer meets the end of the stream inside the
    // body.
    if (knobs.close_mid_body) {
      count_reply(net, node);
      write_all(net, fd, reply.data(), cut_length(reply));
      break;
    }
    count_reply(net, node);
    if (!write_all(net, fd, reply.data(), reply.size())) break;
  }
  close(fd);
}

// A snapshot that may be out of date at once; good enough for the admission check in poll_loop.
size_t worker_count(Testnet* net) {
  std::lock_guard<std::mutex> lock(net->workers_mu);
  return net->active_workers;
}

// Meant for after the poll thread has been joined, since it could otherwise add workers. A late
// action is still waited for: the worker that queues it is itself counted until after it has
// spawned the new one, so the count does not touch 0 in between.
void wait_for_workers(Testnet* net) {
  std::unique_lock<std::mutex> lock(net->workers_mu);
  net->workers_cv.wait(lock, [net] { return net->active_workers == 0; });
}

// Allocated by spawn and deleted by run_worker, or by spawn itself when the pool refuses it.
struct WorkerJob {
  Testnet* net;
  std::function<void()> fn;
};

void* run_worker(void* argument) {
  WorkerJob* job = static_cast<WorkerJob*>(argument);
  // Kept apart because the job is deleted before the count is lowered.
  Testnet* net = job->net;
  job->fn();
  // Destroys the captured data while this worker still counts, so that nothing of the job outlives
  // the network.
  delete job;
  // Notified under the lock: testnet_stop frees the network once it sees 0.
  std::lock_guard<std::mutex> lock(net->workers_mu);
  net->active_workers--;
  net->workers_cv.notify_all();
  return nullptr;
}

// Runs `fn` on a pooled thread, counted until it returns; false when no
// thread could be had (the caller then still owns whatever `fn` would have
// closed).
template <typename Fn>
bool spawn(Testnet* net, Fn fn) {
  WorkerJob* job = nullptr;
  try {
    job = new WorkerJob{net, std::function<void()>(std::move(fn))};
  } catch (...) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(net->workers_mu);
    // Counted before the pool gets the job; a quick worker would otherwise lower the count before
    // it was raised, and wait_for_workers could miss it.
    net->active_workers++;
  }
  if (worker_pool_run(run_worker, job) == RESULT_SUCCESS) return true;
  // The function did not run, so only the job and the count are undone; descriptors it captured by
  // number stay open for the caller to close.
  delete job;
  std::lock_guard<std::mutex> lock(net->workers_mu);
  net->active_workers--;
  net->workers_cv.notify_all();
  return false;
}

// Opens or closes each node's sockets to match its down knob.
void sync_sockets(Testnet* net) {
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    bool down;
    {
      std::lock_guard<std::mutex> lock(net->mu);
      down = net->nodes[i].knobs.down != 0;
    }
    if (down) {
      close_node_sockets(net->nodes[i]);
    } else if (!open_node_sockets(net, i)) {
      log_warn(LOG_GEN, "Testnet: node %d could not listen again on port %u", i, (unsigned)(net->base_port + i));
    }
  }
}

void poll_loop(Testnet* net) {
  std::vector<pollfd> fds;
  std::vector<std::pair<int, bool>> owners;  // node, is_tcp
  std::vector<uint8_t> buf(kUdpMax);
  // The descriptor list is rebuilt on each pass, because a re-sync may have closed or replaced
  // sockets.
  while (!net->stopping.load()) {
    fds.clear();
    owners.clear();
    // The order matters: entry 0 is the stop, entry 1 the wake-up, and entry k from 2 on belongs
    // to owners[k - 2].
    fds.push_back({net->stop_fd, POLLIN, 0});
    fds.push_back({net->wake_fd, POLLIN, 0});
    for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
      if (net->nodes[i].udp_fd >= 0) {
        fds.push_back({net->nodes[i].udp_fd, POLLIN, 0});
        owners.push_back({i, false});
      }
      if (net->nodes[i].tcp_fd >= 0) {
        fds.push_back({net->nodes[i].tcp_fd, POLLIN, 0});
        owners.push_back({i, true});
      }
    }
    // The 200 ms limit makes the loop look at `stopping` regularly even if no descriptor reports
    // anything.
    int rc = poll(fds.data(), fds.size(), 200);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Resets the eventfd counter, so several wake-ups that came together are served by one pass.
      if (read(net->wake_fd, &v, sizeof v) < 0) {
      }
      uint64_t target;
      {
        std::lock_guard<std::mutex> lock(net->sync_mu);
        // Read before the sockets are synced. A request made during the sync gets a higher ticket
        // that this pass does not confirm, and its own wake-up brings another pass.
        target = net->sync_requested;
      }
      sync_sockets(net);
      {
        std::lock_guard<std::mutex> lock(net->sync_mu);
        net->sync_done = target;
      }
      net->sync_cv.notify_all();
      continue;  // descriptors may have changed
    }
    for (size_t k = 2; k < fds.size(); k++) {
      if (!(fds[k].revents & POLLIN)) continue;
      const int node = owners[k - 2].first;
      if (owners[k - 2].second) {
        // The flags are given again because on Linux an accepted socket does not inherit
        // non-blocking mode from the listener.
        int c = accept4(fds[k].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) continue;
        // Late actions count towards the limit too, though queue_late starts them without this
        // check.
        if (worker_count(net) >= kMaxWorkers) {
          close(c);
          continue;
        }
        // The worker closes `c` itself, so it is closed here only when no worker could be started.
        if (!spawn(net, [net, node, c]() { tcp_worker(net, node, c); })) close(c);
      } else {
        sockaddr_in peer{};
        socklen_t plen = sizeof peer;
        // Takes one datagram per node and pass; any left over keep the socket readable, so the
        // next poll returns at once.
        ssize_t n = recvfrom(fds[k].fd, buf.data(), buf.size(), 0, (sockaddr*)&peer, &plen);
        // Too short to hold a request header: no reply, so a forged sender
        // address cannot be sent anything bigger than it sent.
        if (n < (ssize_t)KALDU_HV1_HEADER) continue;
        if (worker_count(net) >= kMaxWorkers) continue;
        // Lets a delayed reply still go out after the node was taken down and its own descriptor
        // closed.
        int fd = dup(fds[k].fd);  // the worker answers on its own handle
        if (fd < 0) continue;
        // The worker needs its own copy, since `buf` is overwritten by the next datagram.
        std::vector<uint8_t> datagram(buf.begin(), buf.begin() + n);
        if (!spawn(net, [net, node, fd, d = std::move(datagram), peer]() mutable {
              udp_worker(net, node, fd, std::move(d), peer);
            })) {
          close(fd);  // unanswered, like a lost datagram
        }
      }
    }
  }
  // Wake anyone waiting on a re-sync.
  {
    std::lock_guard<std::mutex> lock(net->sync_mu);
    // Confirms every open ticket, so testnet_set_knobs does not wait for a thread that is gone.
    net->sync_done = net->sync_requested;
  }
  net->sync_cv.notify_all();
}

// All or nothing: one failure closes the sockets already bound, so the next try with another
// address starts empty. It reads the knobs without mu because no other thread exists yet.
bool bind_all(Testnet* net) {
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    if (net->nodes[i].knobs.down) continue;
    if (!open_node_sockets(net, i)) {
      for (Node& n : net->nodes) close_node_sockets(n);
      return false;
    }
  }
  return true;
}

// Takes no locks, so the poll thread and all workers must be gone, or never have started. The
// checks cover a start that failed before both eventfds existed.
void destroy(Testnet* net) {
  for (Node& n : net->nodes) close_node_sockets(n);
  if (net->stop_fd >= 0) close(net->stop_fd);
  if (net->wake_fd >= 0) close(net->wake_fd);
  delete net;
}

}  // namespace

void testnet_knobs_init(TestnetNodeKnobs* knobs) {
  if (!knobs) return;
  memset(knobs, 0, sizeof *knobs);
  // serve treats any value from 0 up as an override, so a merely zeroed struct would force status
  // 0 on every handled command.
  knobs->status_override = -1;
}

// The address stays empty, which tells testnet_start to pick one. Each node's knobs need their own
// initialiser because zeroing alone would switch on the status override.
void testnet_options_init(TestnetOptions* options) {
  if (!options) return;
  memset(options, 0, sizeof *options);
  options->base_port = TESTNET_DEFAULT_BASE_PORT;
  options->udp = 1;
  options->tcp = 1;
  for (TestnetNodeKnobs& k : options->knobs) testnet_knobs_init(&k);
}

bool testnet_is_loopback(const char* address) {
  in_addr a{};
  return inet_pton(AF_INET, address, &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// Spreads addresses by process id and call count. For process 5000 the first call gives v = 80000,
// hence 127.2.56.128. The modulus keeps the second octet within 1 to 254. Two processes can still
// meet on one address, which testnet_start handles by trying again when it picks.
void testnet_unique_address(char out[TESTNET_ADDRESS_SIZE]) {
  static std::atomic<uint32_t> counter{0};
  const uint32_t v = ((uint32_t)getpid() * 16u + counter.fetch_add(1)) % (254u * 65536u);
  snprintf(out, TESTNET_ADDRESS_SIZE, "127.%u.%u.%u", 1 + v / 65536u, (v / 256u) % 256u, v % 256u);
}

CoreResult testnet_start(const TestnetOptions* options, Testnet** out) {
  if (!options || !out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  if (!options->udp && !options->tcp) return RESULT_INVALID_PARAM;
  const uint16_t base = options->base_port ? options->base_port : (uint16_t)TESTNET_DEFAULT_BASE_PORT;
  // The last node's port must exist: with a base of 65535 and more than one node the sum passes
  // the limit and is refused.
  if ((uint32_t)base + TESTNET_NODE_COUNT - 1 > 65535) return RESULT_INVALID_PARAM;
  const bool pick = options->address[0] == '\0';
  // Checks for a terminator within the array first, because inet_pton reads up to one.
  if (!pick && (strnlen(options->address, TESTNET_ADDRESS_SIZE) >= TESTNET_ADDRESS_SIZE ||
                !testnet_is_loopback(options->address))) {
    return RESULT_INVALID_PARAM;
  }

  Testnet* net = new (std::nothrow) Testnet();
  if (!net) return RESULT_MEMORY_ERROR;
  net->base_port = base;
  net->udp = options->udp != 0;
  net->tcp = options->tcp != 0;
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    net->nodes[i].knobs = options->knobs[i];
    // Registered like any other handler, so testnet_set_handler can replace or remove it.
    net->nodes[i].handlers[0] = {echo_handler, nullptr};  // Echo: group 0, command 0
  }
  net->stop_fd = eventfd(0, EFD_CLOEXEC);
  // Non-blocking so that the poll thread's read cannot hang on an already emptied counter.
  net->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (net->stop_fd < 0 || net->wake_fd < 0) {
    destroy(net);
    return RESULT_NETWORK_ERROR;
  }

  bool bound = false;
  for (int attempt = 0; attempt < (pick ? kStartAttempts : 1) && !bound; attempt++) {
    if (pick) {
      testnet_unique_address(net->address);
    } else {
      memcpy(net->address, options->address, TESTNET_ADDRESS_SIZE);
    }
    bound = bind_all(net);
  }
  if (!bound) {
    log_error(LOG_GEN, "Testnet: cannot listen on ports %u-%u", (unsigned)base,
              (unsigned)(base + TESTNET_NODE_COUNT - 1));
    destroy(net);
    return RESULT_NETWORK_ERROR;
  }
  try {
    // Started last, once every field it reads is set. If it cannot start, destroy may still be
    // used as no thread is running.
    net->poller = std::thread(poll_loop, net);
  } catch (...) {
    destroy(net);
    return RESULT_MEMORY_ERROR;
  }
  *out = net;
  return RESULT_SUCCESS;
}

// Frees the network, so `net` and the pointer from testnet_address are invalid afterwards. It must
// not be called from a handler or the change hook: it waits for all workers, and would then wait
// for its own caller.
void testnet_stop(Testnet* net) {
  if (!net) return;
  net->stopping.store(true);
  uint64_t one = 1;
  // Wakes the poll thread and every worker waiting on a socket or a delay; the counter is left
  // unread so that all of them see it.
  if (write(net->stop_fd, &one, sizeof one) < 0) {
  }
  {
    // Under the lock, so a late action about to wait sees the flag.
    std::lock_guard<std::mutex> lock(net->late_mu);
    net->late_cv.notify_all();
  }
  // Joined before the workers are waited for, so no new request can start a worker in between.
  // Late actions still waiting are dropped without running.
  if (net->poller.joinable()) net->poller.join();
  wait_for_workers(net);
  destroy(net);
}

const char* testnet_address(const Testnet* net) { return net ? net->address : ""; }

uint16_t testnet_node_port(const Testnet* net, int node) {
  if (!net || !valid_node(node)) return 0;
  return (uint16_t)(net->base_port + node);
}

// Gives every entry the same host and tells the nodes apart by port alone.
CoreResult testnet_write_node_list(const Testnet* net, const char* path) {
  if (!net || !path) return RESULT_INVALID_PARAM;
  NodeListEntry list[NODE_LIST_COUNT];
  memset(list, 0, sizeof list);
  for (int i = 0; i < NODE_LIST_COUNT; i++) {
    snprintf(list[i].host, sizeof list[i].host, "%s", net->address);
    list[i].port = testnet_node_port(net, i);
    list[i].present = 1;
    list[i].mail_capable = node_builtin_is_mail(i) ? 1 : 0;
  }
  return node_list_write(path, list);
}

// Stops at the first endpoint the transport refuses; the ones set before it stay pointed at this
// network.
CoreResult testnet_point_transport(const Testnet* net) {
  if (!net) return RESULT_INVALID_PARAM;
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    NodeEndpoint e{};
    e.index = static_cast<uint8_t>(i);
    snprintf(e.host, sizeof e.host, "%s", net->address);
    e.port = testnet_node_port(net, i);
    e.valid = 1;
    CoreResult rc = transport_node_set_endpoint(i, &e);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

// Takes one node or -1 for all. Most knobs apply from the next request on; a change of `down` also
// waits until the poll thread has gone over the sockets. A node that could not listen again is
// only logged, not reported here.
CoreResult testnet_set_knobs(Testnet* net, int node, const TestnetNodeKnobs* knobs) {
  if (!net || !knobs || (node != -1 && !valid_node(node))) return RESULT_INVALID_PARAM;
  bool resync = false;
  {
    std::lock_guard<std::mutex> lock(net->mu);
    for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
      if (node != -1 && i != node) continue;
      // Compared before the knobs are overwritten; setting the same down state again needs no
      // re-sync.
      resync |= (net->nodes[i].knobs.down != 0) != (knobs->down != 0);
      net->nodes[i].knobs = *knobs;
    }
  }
  if (!resync) return RESULT_SUCCESS;
  // Up and down take effect before this returns: the poll thread owns the
  // descriptors, so ask it and wait.
  std::unique_lock<std::mutex> lock(net->sync_mu);
  // Taken after the new knobs are stored, so the pass that confirms this ticket is sure to see
  // them.
  const uint64_t ticket = ++net->sync_requested;
  uint64_t one = 1;
  if (write(net->wake_fd, &one, sizeof one) < 0) return RESULT_NETWORK_ERROR;
  net->sync_cv.wait(lock, [&] { return net->sync_done >= ticket || net->stopping.load(); });
  return RESULT_SUCCESS;
}

CoreResult testnet_get_knobs(Testnet* net, int node, TestnetNodeKnobs* out) {
  if (!net || !out || !valid_node(node)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(net->mu);
  *out = net->nodes[node].knobs;
  return RESULT_SUCCESS;
}

// Takes one node or -1 for all; a null `fn` removes the handler. A request or late action that
// already copied the old handler still runs it, so the old `user` must stay valid until those are
// done.
CoreResult testnet_set_handler(Testnet* net, int node, uint8_t group, uint8_t command, TestnetHandlerFn fn,
                               void* user) {
  if (!net || (node != -1 && !valid_node(node))) return RESULT_INVALID_PARAM;
  const uint16_t key = (uint16_t)(group << 8 | command);
  std::lock_guard<std::mutex> lock(net->mu);
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    if (node != -1 && i != node) continue;
    if (fn) {
      net->nodes[i].handlers[key] = {fn, user};
    } else {
      net->nodes[i].handlers.erase(key);
    }
  }
  return RESULT_SUCCESS;
}

CoreResult testnet_set_handlers(Testnet* net, uint8_t group, const uint8_t* commands, size_t count, TestnetHandlerFn fn,
                                void* user) {
  if (!net || (!commands && count > 0)) return RESULT_INVALID_PARAM;
  for (size_t i = 0; i < count; i++) {
    CoreResult rc = testnet_set_handler(net, -1, group, commands[i], fn, user);
    if (rc != RESULT_SUCCESS) {
      // The undo removes the handlers set so far; it does not bring back ones they replaced.
      for (size_t u = 0; u < i; u++) testnet_set_handler(net, -1, group, commands[u], nullptr, nullptr);
      return rc;
    }
  }
  return RESULT_SUCCESS;
}

// Writes both outputs on success only; a command without a handler answers RESULT_NOT_FOUND.
CoreResult testnet_get_handler(Testnet* net, int node, uint8_t group, uint8_t command, TestnetHandlerFn* fn,
                               void** user) {
  if (!net || !valid_node(node) || !fn || !user) return RESULT_INVALID_PARAM;
  const uint16_t key = (uint16_t)(group << 8 | command);
  std::lock_guard<std::mutex> lock(net->mu);
  auto it = net->nodes[node].handlers.find(key);
  if (it == net->nodes[node].handlers.end()) return RESULT_NOT_FOUND;
  *fn = it->second.fn;
  *user = it->second.user;
  return RESULT_SUCCESS;
}

// The kind stays zero; the preset status matters only once the kind is set to refuse.
void testnet_command_fault_init(TestnetCommandFault* fault) {
  if (!fault) return;
  memset(fault, 0, sizeof *fault);
  fault->status = KALDU_STATUS_ALL_FAIL;
}

CoreResult testnet_set_command_fault(Testnet* net, int node, uint8_t group, uint8_t command,
                                     const TestnetCommandFault* fault) {
  if (!net || (node != -1 && !valid_node(node))) return RESULT_INVALID_PARAM;
  if (fault && fault->kind > TESTNET_FAULT_REFUSE) return RESULT_INVALID_PARAM;
  const uint16_t key = (uint16_t)(group << 8 | command);
  std::lock_guard<std::mutex> lock(net->mu);
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    if (node != -1 && i != node) continue;
    // A null fault or kind none erases the entry, which keeps the table free of faults that do
    // nothing.
    if (fault && fault->kind != TESTNET_FAULT_NONE) {
      net->nodes[i].faults[key] = *fault;
    } else {
      net->nodes[i].faults.erase(key);
    }
  }
  return RESULT_SUCCESS;
}

// Late actions already queued are not affected and still land.
void testnet_clear_command_faults(Testnet* net) {
  if (!net) return;
  std::lock_guard<std::mutex> lock(net->mu);
  for (Node& n : net->nodes) n.faults.clear();
}

// Includes actions whose handler is running right now, so 0 means their effects are complete.
size_t testnet_late_actions_pending(Testnet* net) {
  if (!net) return 0;
  std::lock_guard<std::mutex> lock(net->late_mu);
  return net->late_pending;
}

// Answers how many actions were woken but does not wait for them; testnet_late_actions_pending
// tells when they are done.
size_t testnet_late_actions_land_now(Testnet* net) {
  if (!net) return 0;
  std::lock_guard<std::mutex> lock(net->late_mu);
  net->late_generation++;
  net->late_cv.notify_all();
  return net->late_waiting;
}

// Lands the actions waiting at the call one at a time, each finished before the next is woken, and
// answers how many did. `limit_ms` applies to each action, not to the whole landing.
size_t testnet_late_actions_land_ordered(Testnet* net, uint8_t order, uint64_t seed, uint32_t limit_ms) {
  if (!net || order >= TESTNET_LAND_ORDER_COUNT) return 0;
  // Copies of what the sorting needs, because an action may finish and be deleted while the list
  // is in use.
  struct Waiting {
    uint64_t id;
    int node;
    uint8_t group;
  };
  std::vector<Waiting> waiting;
  {
    std::lock_guard<std::mutex> lock(net->late_mu);
    for (const auto& [id, action] : net->late_actions)
      if (!action->woken) waiting.push_back({id, action->call.node, action->call.group});
  }
  // A small seeded generator of its own: the same seed lands the same order
  // on every machine.
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
  // A xorshift step, then a remainder: the answer lies from 0 to bound - 1, so `bound` must not be
  // 0. The shuffle below asks with 2 or more.
  auto next = [&state](size_t bound) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (size_t)(state % bound);
  };
  auto shuffle = [&next](auto& items) {
    for (size_t i = items.size(); i > 1; --i) std::swap(items[i - 1], items[next(i)]);
  };
  if (order == TESTNET_LAND_SHUFFLED) {
    shuffle(waiting);
  } else if (order == TESTNET_LAND_NODE_BY_NODE) {
    std::vector<int> nodes(TESTNET_NODE_COUNT);
    for (int i = 0; i < TESTNET_NODE_COUNT; i++) nodes[i] = i;
    shuffle(nodes);
    int rank[TESTNET_NODE_COUNT];
    // Turns the shuffled list into a position per node: with nodes {2, 0, 1}, node 2 gets rank 0,
    // node 0 rank 1 and node 1 rank 2.
    for (int i = 0; i < TESTNET_NODE_COUNT; i++) rank[nodes[i]] = i;
    // Stable, so the actions of one node keep the order in which they were queued.
    std::stable_sort(waiting.begin(), waiting.end(),
                     [&rank](const Waiting& a, const Waiting& b) { return rank[a.node] < rank[b.node]; });
  } else {
    // Shuffled first and then sorted stably by group: the groups land in the chosen order, while
    // the order within a group depends on the seed.
    shuffle(waiting);
    const bool low_first = order == TESTNET_LAND_LOW_GROUP_FIRST;
    std::stable_sort(waiting.begin(), waiting.end(), [low_first](const Waiting& a, const Waiting& b) {
      return low_first ? a.group < b.group : a.group > b.group;
    });
  }
  size_t landed = 0;
  for (const Waiting& w : waiting) {
    std::unique_lock<std::mutex> lock(net->late_mu);
    auto it = net->late_actions.find(w.id);
    if (it == net->late_actions.end() || it->second->woken) continue;  // its own time came
    // Every waiter is notified, but only this action finds its own flag set; the rest go back to
    // waiting.
    it->second->released = true;
    net->late_cv.notify_all();
    // The action leaves the map only after its handler and the change hook have run, so the next
    // one starts from the finished state.
    const bool done = net->late_cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [net, &w] {
      return net->stopping.load() || net->late_actions.count(w.id) == 0;
    });
    // A time-out ends the whole landing. The action in question goes on running but is not
    // counted, and the later ones keep waiting for their own time.
    if (!done || net->stopping.load()) break;
    ++landed;
  }
  return landed;
}

// Recursive, so a thread may take it again while holding it; each lock needs its own unlock from
// the same thread. Must be taken before mu, never while holding it. A null network or bad node
// locks nothing.
void testnet_node_coins_lock(Testnet* net, int node) {
  if (net && valid_node(node)) net->coin_work[node].lock();
}

void testnet_node_coins_unlock(Testnet* net, int node) {
  if (net && valid_node(node)) net->coin_work[node].unlock();
}

CoreResult testnet_reply_set_payload(TestnetReply* reply, const void* data, size_t length) {
  if (!reply || (!data && length)) return RESULT_INVALID_PARAM;
  // The old payload goes first, so `data` must not point into it. The new one comes from malloc
  // because serve and land_late release it with free.
  free(reply->payload);
  reply->payload = nullptr;
  reply->payload_len = 0;
  if (length == 0) return RESULT_SUCCESS;
  reply->payload = (uint8_t*)malloc(length);
  if (!reply->payload) return RESULT_MEMORY_ERROR;
  memcpy(reply->payload, data, length);
  reply->payload_len = length;
  return RESULT_SUCCESS;
}

// Stores ans[i] at node i. mu is taken anew for each node, so a request served meanwhile may find
// the coin at some nodes and not yet at others.
CoreResult testnet_register_coin(Testnet* net, int8_t denomination, uint32_t serial_number,
                                 const uint8_t ans[TESTNET_NODE_COUNT][16]) {
  if (!net || !ans) return RESULT_INVALID_PARAM;
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) testnet_node_set_coin_an(net, i, denomination, serial_number, ans[i]);
  return RESULT_SUCCESS;
}

// Adds the coin or replaces its value; either way the generation moves, even if the value is the
// same as before.
CoreResult testnet_node_set_coin_an(Testnet* net, int node, int8_t denomination, uint32_t serial_number,
                                    const uint8_t an[16]) {
  if (!net || !an || !valid_node(node)) return RESULT_INVALID_PARAM;
  std::array<uint8_t, 16> value;
  memcpy(value.data(), an, 16);
  std::lock_guard<std::mutex> lock(net->mu);
  net->nodes[node].coins[{denomination, serial_number}] = value;
  net->coin_generation++;
  return RESULT_SUCCESS;
}

// Copies the value out under mu; an unknown coin answers false and leaves `an_out` as it was.
bool testnet_node_coin_an(Testnet* net, int node, int8_t denomination, uint32_t serial_number, uint8_t an_out[16]) {
  if (!net || !an_out || !valid_node(node)) return false;
  std::lock_guard<std::mutex> lock(net->mu);
  auto& coins = net->nodes[node].coins;
  auto it = coins.find({denomination, serial_number});
  if (it == coins.end()) return false;
  memcpy(an_out, it->second.data(), 16);
  return true;
}

CoreResult testnet_node_remove_coin(Testnet* net, int node, int8_t denomination, uint32_t serial_number) {
  if (!net || !valid_node(node)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(net->mu);
  // The generation stays put when there was nothing to remove, so it moves only with a real
  // change.
  if (!net->nodes[node].coins.erase({denomination, serial_number})) return RESULT_NOT_FOUND;
  net->coin_generation++;
  return RESULT_SUCCESS;
}

// A null `fn` removes the hook. A worker that has already copied the old pair may still call it
// once, so the old `user` must outlive requests in progress.
void testnet_set_change_hook(Testnet* net, TestnetChangeHookFn fn, void* user) {
  if (!net) return;
  std::lock_guard<std::mutex> lock(net->mu);
  net->change_hook = fn;
  net->change_hook_user = user;
}

// Compared with the number from testnet_coin_table_copy, it shows whether the table has moved on
// since that copy.
uint64_t testnet_coin_generation(Testnet* net) {
  if (!net) return 0;
  std::lock_guard<std::mutex> lock(net->mu);
  return net->coin_generation;
}

// Copies all nodes' coins under one hold of mu, so entries and generation belong to the same
// moment. Entries come ordered by node, then denomination, then serial number. An empty table
// succeeds with a null pointer and a count of 0.
CoreResult testnet_coin_table_copy(Testnet* net, TestnetCoinEntry** entries_out, size_t* count_out,
                                   uint64_t* generation_out) {
  if (!net || !entries_out || !count_out) return RESULT_INVALID_PARAM;
  *entries_out = nullptr;
  *count_out = 0;
  std::lock_guard<std::mutex> lock(net->mu);
  size_t total = 0;
  for (const Node& n : net->nodes) total += n.coins.size();
  TestnetCoinEntry* entries = nullptr;
  if (total > 0) {
    entries = (TestnetCoinEntry*)calloc(total, sizeof *entries);
    if (!entries) return RESULT_MEMORY_ERROR;
  }
  size_t k = 0;
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    for (const auto& c : net->nodes[i].coins) {
      entries[k].node = (uint8_t)i;
      entries[k].denomination = c.first.first;
      entries[k].serial_number = c.first.second;
      memcpy(entries[k].an, c.second.data(), 16);
      k++;
    }
  }
  if (generation_out) *generation_out = net->coin_generation;
  *entries_out = entries;
  *count_out = total;
  return RESULT_SUCCESS;
}

// Needs the count that came with the entries, as it sets how many bytes are wiped before the
// memory is released.
void testnet_coin_table_free(TestnetCoinEntry* entries, size_t count) {
  if (!entries) return;
  crypto_wipe(entries, count * sizeof *entries);
  free(entries);
}

CoreResult testnet_register_locker(Testnet* net, const uint8_t keys[TESTNET_NODE_COUNT][16]) {
  if (!net || !keys) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(net->mu);
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    std::array<uint8_t, 5> id;
    std::array<uint8_t, 16> key;
    // The identity is simply the start of the key, matching how lookup_locker searches.
    memcpy(id.data(), keys[i], 5);
    memcpy(key.data(), keys[i], 16);
    net->nodes[i].lockers[id] = key;
  }
  return RESULT_SUCCESS;
}

CoreResult testnet_node_stats(Testnet* net, int node, TestnetNodeStats* out) {
  if (!net || !out || !valid_node(node)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(net->mu);
  *out = net->nodes[node].stats;
  return RESULT_SUCCESS;
}

// Fills a coin with repeatable values: byte j for node i is salt + 7i + 13j, cut to eight bits.
// Salt 5, node 2, byte 3 gives 5 + 14 + 39 = 58; salt 200, node 5, byte 10 gives 365, stored as
// 109.
CoinRecord testnet_made_up_coin(int8_t denomination, uint32_t serial_number, uint8_t salt) {
  CoinRecord c;
  memset(&c, 0, sizeof c);
  c.denomination = denomination;
  c.serial_number = serial_number;
  for (int i = 0; i < COIN_NODE_COUNT; i++)
    for (int j = 0; j < COIN_AN_SIZE; j++) c.an[i][j] = (uint8_t)(salt + i * 7 + j * 13);
  return c;
}
