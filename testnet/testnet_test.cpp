#include "testnet/testnet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/node_frame.h"
#include "core/wire_codec.h"
#include "core/worker_pool.h"
#include "testing/net_test_support.h"
#include "testing/wait_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

sockaddr_in node_addr(Testnet* net, int node) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(testnet_node_port(net, node));
  inet_pton(AF_INET, testnet_address(net), &a.sin_addr);
  return a;
}

// One datagram out, one back; empty on time-out.
Bytes udp_call(Testnet* net, int node, const Bytes& frame, int timeout_ms = 5000) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = node_addr(net, node);
  sendto(fd, frame.data(), frame.size(), 0, (sockaddr*)&a, sizeof a);
  Bytes out;
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) == 1) {
    out.resize(65536);
    ssize_t n = recv(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? (size_t)n : 0);
  }
  close(fd);
  return out;
}

enum TcpOutcome { TCP_OK, TCP_REFUSED, TCP_CLOSED, TCP_TIMEOUT };

bool read_n(int fd, uint8_t* out, size_t n, int timeout_ms, TcpOutcome* why) {
  size_t got = 0;
  while (got < n) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) {
      *why = TCP_TIMEOUT;
      return false;
    }
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r <= 0) {
      *why = TCP_CLOSED;
      return false;
    }
    got += (size_t)r;
  }
  return true;
}

// Connect, send, read the 32-byte header and the announced body.
TcpOutcome tcp_call(Testnet* net, int node, const Bytes& frame, Bytes* out, int timeout_ms = 5000) {
  out->clear();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = node_addr(net, node);
  if (connect(fd, (sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return TCP_REFUSED;
  }
  send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  TcpOutcome why = TCP_OK;
  Bytes h(32);
  if (read_n(fd, h.data(), 32, timeout_ms, &why)) {
    Bytes body(be_get24(h.data() + 9));
    if (read_n(fd, body.data(), body.size(), timeout_ms, &why)) {
      *out = h;
      out->insert(out->end(), body.begin(), body.end());
    }
  }
  close(fd);
  return why;
}

struct Net : testing::Test {
  Testnet* net = nullptr;
  void SetUp() override {
    TestnetOptions o;
    testnet_options_init(&o);
    ASSERT_EQ(testnet_start(&o, &net), RESULT_SUCCESS);
  }
  void TearDown() override { testnet_stop(net); }
  void knobs(int node, void (*edit)(TestnetNodeKnobs*)) {
    TestnetNodeKnobs k;
    testnet_knobs_init(&k);
    edit(&k);
    ASSERT_EQ(testnet_set_knobs(net, node, &k), RESULT_SUCCESS);
  }
};

struct Echo {
  NodeRequest r;
  KeyMaterial key{};
  Bytes frame;
  explicit Echo(int node, uint32_t type = 0, const KeyMaterial* k = nullptr, const char* payload = nullptr) {
    node_request_init(&r);
    r.node_index = (uint8_t)node;
    r.enc_type = type;
    if (k) key = *k;
    r.key = k ? &key : nullptr;
    if (payload) node_request_set_payload(&r, payload, strlen(payload));
    EXPECT_EQ(test_build_request_frame(&r, &frame), RESULT_SUCCESS);
  }
  ~Echo() { node_request_free_payload(&r); }
  // Parses a reply: the parse code, with the response in *out (body freed).
  CoreResult parse(const Bytes& reply, NodeResponse* out) {
    CoreResult rc = kaldu_frame_parse_response(reply.data(), reply.size(), &r, out);
    node_response_free_body(out);
    return rc;
  }
};

// An unencrypted request of (group, command) to `node`, built from *r.
Bytes command_frame(int node, uint8_t group, uint8_t command, NodeRequest* r) {
  node_request_init(r);
  r->node_index = (uint8_t)node;
  r->group = group;
  r->command = command;
  Bytes frame;
  EXPECT_EQ(test_build_request_frame(r, &frame), RESULT_SUCCESS);
  return frame;
}

// Opens a connection to a node and sends it an Echo that the node is left
// holding (silent or delayed), so that a stop must cope with it.
void send_and_hold(Testnet* net, int node, int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = node_addr(net, node);
  ASSERT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
  *fd_out = fd;
  Echo e(node);
  send(fd, e.frame.data(), e.frame.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(TestnetAddress, UniqueLoopbackAddresses) {
  char a[TESTNET_ADDRESS_SIZE], b[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(a);
  testnet_unique_address(b);
  EXPECT_NE(std::string(a), std::string(b));
  EXPECT_EQ(std::string(a).rfind("127.", 0), 0u);
  EXPECT_NE(std::string(a), "127.0.0.1");

  TestnetOptions o;
  testnet_options_init(&o);
  Testnet* net = nullptr;
  strcpy(o.address, "10.0.0.1");  // never off loopback
  EXPECT_EQ(testnet_start(&o, &net), RESULT_INVALID_PARAM);
  strcpy(o.address, "localhost");
  EXPECT_EQ(testnet_start(&o, &net), RESULT_INVALID_PARAM);
  o.address[0] = 0;
  o.udp = o.tcp = 0;
  EXPECT_EQ(testnet_start(&o, &net), RESULT_INVALID_PARAM);
  EXPECT_EQ(net, nullptr);
}

TEST(TestnetAddress, LoopbackLiterals) {
  const struct {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true}, {"127.255.3.9", true}, {"126.0.0.1", false}, {"128.0.0.1", false},
      {"10.0.0.1", false}, {"localhost", false},  {"127.1", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.loopback, testnet_is_loopback(c.address)) << c.address;
}

TEST_F(Net, EchoOverUdpAndTcpOnEveryNode) {
  for (int node = 0; node < TESTNET_NODE_COUNT; node++) {
    Echo e(node);
    Bytes u = udp_call(net, node, e.frame);
    NodeResponse resp;
    ASSERT_EQ(e.parse(u, &resp), RESULT_SUCCESS) << node;
    EXPECT_EQ(resp.node_index, node);
    EXPECT_EQ(resp.status, TESTNET_STATUS_SUCCESS);
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
    Bytes t;
    ASSERT_EQ(tcp_call(net, node, e.frame, &t), TCP_OK) << node;
    ASSERT_EQ(e.parse(t, &resp), RESULT_SUCCESS);
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
    TestnetNodeStats st;
    ASSERT_EQ(testnet_node_stats(net, node, &st), RESULT_SUCCESS);
    EXPECT_EQ(st.requests, 2u);
    EXPECT_EQ(st.replies, 2u);
  }
}

TEST_F(Net, KeyedEchoWithRegisteredCoins) {
  uint8_t ans_a[TESTNET_NODE_COUNT][16], ans_b[TESTNET_NODE_COUNT][16];
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    for (int j = 0; j < 16; j++) {
      ans_a[i][j] = (uint8_t)(i * 16 + j);
      ans_b[i][j] = (uint8_t)(255 - i * 3 - j);
    }
  }
  ASSERT_EQ(testnet_register_coin(net, 1, 70001, ans_a), RESULT_SUCCESS);
  ASSERT_EQ(testnet_register_coin(net, 2, 70002, ans_b), RESULT_SUCCESS);
  const int node = 17;
  KeyMaterial coin{};
  coin.kind = 1;
  coin.denomination_a = 1;
  coin.serial_a = 70001;
  memcpy(coin.key_a, ans_a[node], 16);
  KeyMaterial pair = coin;
  pair.kind = 8;
  pair.denomination_b = 2;
  pair.serial_b = 70002;
  memcpy(pair.key_b, ans_b[node], 16);
  pair.has_pair = 1;
  for (const KeyMaterial* k : {&coin, &pair}) {
    Echo e(node, k->kind, k, "ping");
    Bytes t;
    ASSERT_EQ(tcp_call(net, node, e.frame, &t), TCP_OK);
    NodeResponse resp;
    ASSERT_EQ(kaldu_frame_parse_response(t.data(), t.size(), &e.r, &resp), RESULT_SUCCESS) << k->kind;
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED) << k->kind;
    ASSERT_EQ(resp.body_len, 4u);
    EXPECT_EQ(memcmp(resp.body, "ping", 4), 0);
    node_response_free_body(&resp);
  }
  // Refusing the key coin: status 34 without proof; the GCM pair gets the zero-tag frame.
  knobs(node, [](TestnetNodeKnobs* k) { k->refuse_key_coin = 1; });
  for (const KeyMaterial* k : {&coin, &pair}) {
    Echo e(node, k->kind, k);
    NodeResponse resp;
    ASSERT_EQ(e.parse(udp_call(net, node, e.frame), &resp), RESULT_SUCCESS);
    EXPECT_EQ(resp.status, 34);
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
    EXPECT_EQ(resp.zero_tag_failure, k->kind == 8 ? 1 : 0);
  }
  // A coin the node does not have: status 25, unproven.
  ASSERT_EQ(testnet_node_remove_coin(net, 3, 1, 70001), RESULT_SUCCESS);
  memcpy(coin.key_a, ans_a[3], 16);
  Echo e(3, 1, &coin);
  NodeResponse resp;
  ASSERT_EQ(e.parse(udp_call(net, 3, e.frame), &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.status, 25);
  EXPECT_EQ(resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
}

TEST_F(Net, LockerKeyEcho) {
  uint8_t keys[TESTNET_NODE_COUNT][16];
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    for (int j = 0; j < 16; j++) keys[i][j] = (uint8_t)(0x40 + i + j * 5);
  }
  ASSERT_EQ(testnet_register_locker(net, keys), RESULT_SUCCESS);
  KeyMaterial k;
  key_ref_from_locker_bytes(keys[6], &k);
  Echo e(6, 2, &k, "locker");
  NodeResponse resp;
  ASSERT_EQ(e.parse(udp_call(net, 6, e.frame), &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
  EXPECT_EQ(resp.echo, (uint16_t)k.serial_a);  // the low 16 bits of the locker's serial
}

TEST_F(Net, BehaviourKnobs) {
  // Wrong proof: parsed, never authenticated.
  knobs(1, [](TestnetNodeKnobs* k) { k->wrong_proof = 1; });
  {
    Echo e(1);
    NodeResponse resp;
    ASSERT_EQ(e.parse(udp_call(net, 1, e.frame), &resp), RESULT_SUCCESS);
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
  }
  // Status override: an authenticated reply with the given status.
  knobs(2, [](TestnetNodeKnobs* k) { k->status_override = 252; });
  {
    Echo e(2);
    NodeResponse resp;
    ASSERT_EQ(e.parse(udp_call(net, 2, e.frame), &resp), RESULT_SUCCESS);
    EXPECT_EQ(resp.status, 252);
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
  }
  // No reply: nothing over UDP; TCP holds the connection open.
  knobs(3, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  {
    Echo e(3);
    EXPECT_TRUE(udp_call(net, 3, e.frame, 300).empty());
    Bytes t;
    EXPECT_EQ(tcp_call(net, 3, e.frame, &t, 300), TCP_TIMEOUT);
  }
  // Delay: the reply comes, but not before the delay.
  knobs(4, [](TestnetNodeKnobs* k) { k->delay_ms = 300; });
  {
    Echo e(4);
    EXPECT_TRUE(udp_call(net, 4, e.frame, 100).empty());  // a shorter wait misses it
    Bytes u = udp_call(net, 4, e.frame);
    NodeResponse resp;
    EXPECT_EQ(e.parse(u, &resp), RESULT_SUCCESS);
  }
  // Close mid-body: the reply is cut.
  knobs(5, [](TestnetNodeKnobs* k) { k->close_mid_body = 1; });
  {
    Echo e(5, 0, nullptr, "a longer echo payload");
    Bytes t;
    EXPECT_EQ(tcp_call(net, 5, e.frame, &t), TCP_CLOSED);
    NodeResponse resp;
    EXPECT_EQ(e.parse(udp_call(net, 5, e.frame), &resp), RESULT_MALFORMED_FRAME);
    Echo empty(5);
    EXPECT_EQ(tcp_call(net, 5, empty.frame, &t), TCP_CLOSED);  // no body: half the header
  }
  // Down: TCP refused, UDP unanswered; back up, answering again.
  knobs(6, [](TestnetNodeKnobs* k) { k->down = 1; });
  {
    Echo e(6);
    Bytes t;
    EXPECT_EQ(tcp_call(net, 6, e.frame, &t), TCP_REFUSED);
    EXPECT_TRUE(udp_call(net, 6, e.frame, 300).empty());
    knobs(6, [](TestnetNodeKnobs*) {});
    EXPECT_EQ(tcp_call(net, 6, e.frame, &t), TCP_OK);
    EXPECT_FALSE(udp_call(net, 6, e.frame).empty());
  }
  // The other nodes were untouched.
  Echo e(0);
  NodeResponse resp;
  ASSERT_EQ(e.parse(udp_call(net, 0, e.frame), &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
}

TEST_F(Net, HandlerTable) {
  struct Counter {
    std::atomic<int> calls{0};
  } counter;
  ASSERT_EQ(testnet_set_handler(
                net, 8, 1, 3,
                [](const TestnetCall* call, TestnetReply* reply, void* user) {
                  ((Counter*)user)->calls++;
                  reply->status = 241;
                  uint8_t out[2] = {call->group, call->command};
                  testnet_reply_set_payload(reply, out, 2);
                },
                &counter),
            RESULT_SUCCESS);
  NodeRequest r;
  Bytes frame = command_frame(8, 1, 3, &r);
  NodeResponse resp;
  Bytes u = udp_call(net, 8, frame);
  ASSERT_EQ(kaldu_frame_parse_response(u.data(), u.size(), &r, &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.status, 241);
  ASSERT_EQ(resp.body_len, 2u);
  EXPECT_EQ(resp.body[1], 3);
  node_response_free_body(&resp);
  EXPECT_EQ(counter.calls.load(), 1);
  // Only node 8 has it: elsewhere group 1 is unknown (5); on node 8 another command is 6.
  frame[2] = 9;
  r.node_index = 9;
  u = udp_call(net, 9, frame);
  ASSERT_EQ(kaldu_frame_parse_response(u.data(), u.size(), &r, &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.status, 5);
  testnet_set_handler(net, 8, 1, 3, nullptr, nullptr);
  testnet_set_handler(
      net, 8, 1, 4, [](const TestnetCall*, TestnetReply* reply, void*) { reply->status = 250; }, nullptr);
  frame[2] = 8;
  r.node_index = 8;
  u = udp_call(net, 8, frame);
  ASSERT_EQ(kaldu_frame_parse_response(u.data(), u.size(), &r, &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.status, 6);
}

// Command faults: act and never answer, act late, refuse; set per node and
// per command while the network runs. The handler (1, 3) counts its calls:
// the count is what the node did, the reply what the client saw.
TEST_F(Net, CommandFaults) {
  struct Counter {
    std::atomic<int> calls{0};
  } counter;
  auto handler = [](const TestnetCall*, TestnetReply* reply, void* user) {
    ((Counter*)user)->calls++;
    reply->status = 241;
  };
  ASSERT_EQ(testnet_set_handler(net, -1, 1, 3, handler, &counter), RESULT_SUCCESS);
  ASSERT_EQ(testnet_set_handler(net, -1, 1, 4, handler, &counter), RESULT_SUCCESS);
  auto frame_for = [](int node, uint8_t command, NodeRequest* r) { return command_frame(node, 1, command, r); };
  // The status a node answers (-1: no answer within 300 ms).
  auto answer = [&](int node, uint8_t command) {
    NodeRequest r;
    const Bytes reply = udp_call(net, node, frame_for(node, command, &r), 300);
    NodeResponse resp;
    if (reply.empty() || kaldu_frame_parse_response(reply.data(), reply.size(), &r, &resp) != RESULT_SUCCESS)
      return -1;
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
    node_response_free_body(&resp);
    return (int)resp.status;
  };
  const int limit = test_load_scaled_ms(5000);
  auto calls_reach = [&](int n) { return test_wait_until([&] { return counter.calls.load() >= n; }, limit); };

  const int kHour = 3600 * 1000;
  const struct {
    const char* name;
    uint8_t kind;
    uint32_t late_ms;
    int status;  // answered (-1 none)
    int acted;   // handler calls once the action landed
  } cases[] = {
      {"no fault", TESTNET_FAULT_NONE, 0, 241, 1},
      {"act and never answer", TESTNET_FAULT_NO_ANSWER, 0, -1, 1},
      {"act an hour late, landed now", TESTNET_FAULT_LATE, (uint32_t)kHour, -1, 1},
      {"refuse", TESTNET_FAULT_REFUSE, 0, KALDU_STATUS_ALL_FAIL, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    counter.calls = 0;
    TestnetCommandFault fault;
    testnet_command_fault_init(&fault);
    fault.kind = c.kind;
    fault.late_ms = c.late_ms;
    ASSERT_EQ(testnet_set_command_fault(net, 8, 1, 3, &fault), RESULT_SUCCESS);
    EXPECT_EQ(answer(8, 3), c.status);
    if (c.kind == TESTNET_FAULT_LATE) {
      // Not acted yet: the action waits for its time.
      EXPECT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 1; }, limit))
          << "the late action to be queued";
      EXPECT_EQ(counter.calls.load(), 0);
      EXPECT_EQ(testnet_late_actions_land_now(net), 1u);
      EXPECT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 0; }, limit))
          << "the late action to land";
    }
    if (c.acted > 0) {
      EXPECT_TRUE(calls_reach(c.acted)) << "the handler to run";
    }
    EXPECT_EQ(counter.calls.load(), c.acted);
    // Another command of the node and the same command elsewhere are served.
    EXPECT_EQ(answer(8, 4), 241);
    EXPECT_EQ(answer(9, 3), 241);
    ASSERT_EQ(testnet_set_command_fault(net, 8, 1, 3, nullptr), RESULT_SUCCESS);
    EXPECT_EQ(answer(8, 3), 241);
  }

  // A late action lands on its own, no sooner than its time; node -1 is every
  // node, and clearing leaves the queued action to land.
  counter.calls = 0;
  TestnetCommandFault late;
  testnet_command_fault_init(&late);
  late.kind = TESTNET_FAULT_LATE;
  late.late_ms = 300;
  ASSERT_EQ(testnet_set_command_fault(net, -1, 1, 3, &late), RESULT_SUCCESS);
  const auto sent = Clock::now();
  Bytes t;
  NodeRequest r;
  EXPECT_EQ(tcp_call(net, 17, frame_for(17, 3, &r), &t, 100), TCP_TIMEOUT);
  testnet_clear_command_faults(net);
  EXPECT_TRUE(calls_reach(1)) << "the late action to land on its own";
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(300));
  EXPECT_EQ(answer(17, 3), 241);

  // Bad arguments.
  late.kind = 9;
  EXPECT_EQ(testnet_set_command_fault(net, 0, 1, 3, &late), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_set_command_fault(net, 25, 1, 3, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(testnet_set_command_fault(nullptr, 0, 1, 3, nullptr), RESULT_INVALID_PARAM);
}

// A late action still waiting when the network stops is dropped, and the
// stop does not wait for its time.
TEST_F(Net, StopDropsWaitingLateActions) {
  static std::atomic<int> calls{0};
  calls = 0;
  ASSERT_EQ(testnet_set_handler(
                net, -1, 1, 3, [](const TestnetCall*, TestnetReply* r, void*) { calls++, r->status = 241; }, nullptr),
            RESULT_SUCCESS);
  TestnetCommandFault late;
  testnet_command_fault_init(&late);
  late.kind = TESTNET_FAULT_LATE;
  late.late_ms = 3600 * 1000;
  ASSERT_EQ(testnet_set_command_fault(net, 5, 1, 3, &late), RESULT_SUCCESS);
  NodeRequest r;
  EXPECT_TRUE(udp_call(net, 5, command_frame(5, 1, 3, &r), 100).empty());
  EXPECT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 1; }, test_load_scaled_ms(5000)))
      << "the late action to be queued";
  testnet_stop(net);
  net = nullptr;
  EXPECT_EQ(calls.load(), 0);
}

// Late actions landed in a seeded order land one at a time, whole, in that
// order: node by node, lower command groups first or higher first, or
// interleaved; the same seed gives the same order.
TEST_F(Net, LateActionsLandOneAtATimeInTheAskedOrder) {
  struct Log {
    std::mutex mu;
    std::vector<std::pair<int, uint8_t>> landed;  // (node, group)
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
  } log;
  auto handler = [](const TestnetCall* call, TestnetReply* reply, void* user) {
    Log* l = (Log*)user;
    if (l->running.fetch_add(1) != 0) l->overlapped = true;
    {
      std::lock_guard<std::mutex> lock(l->mu);
      l->landed.push_back({call->node, call->group});
    }
    l->running--;
    reply->status = 241;
  };
  TestnetCommandFault late;
  testnet_command_fault_init(&late);
  late.kind = TESTNET_FAULT_LATE;
  late.late_ms = 3600 * 1000;
  for (uint8_t group : {1, 8}) {
    ASSERT_EQ(testnet_set_handler(net, -1, group, 3, handler, &log), RESULT_SUCCESS);
    ASSERT_EQ(testnet_set_command_fault(net, -1, group, 3, &late), RESULT_SUCCESS);
  }
  const int nodes[] = {2, 5, 9, 14};
  const int limit = test_load_scaled_ms(5000);
  auto queue_all = [&] {
    for (int node : nodes)
      for (uint8_t group : {1, 8}) {
        NodeRequest r;
        EXPECT_TRUE(udp_call(net, node, command_frame(node, group, 3, &r), 100).empty());
      }
    EXPECT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 8; }, limit))
        << "the late actions to be queued";
  };
  auto land = [&](uint8_t order, uint64_t seed) {
    {
      std::lock_guard<std::mutex> lock(log.mu);
      log.landed.clear();
    }
    queue_all();
    EXPECT_EQ(testnet_late_actions_land_ordered(net, order, seed, limit), 8u);
    EXPECT_EQ(testnet_late_actions_pending(net), 0u);
    std::lock_guard<std::mutex> lock(log.mu);
    return log.landed;
  };

  const auto low = land(TESTNET_LAND_LOW_GROUP_FIRST, 7);
  ASSERT_EQ(low.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(low[i].second, i < 4 ? 1 : 8) << i;
  const auto high = land(TESTNET_LAND_HIGH_GROUP_FIRST, 7);
  ASSERT_EQ(high.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(high[i].second, i < 4 ? 8 : 1) << i;
  const auto by_node = land(TESTNET_LAND_NODE_BY_NODE, 7);
  ASSERT_EQ(by_node.size(), 8u);
  for (size_t i = 0; i < 8; i += 2) {
    EXPECT_EQ(by_node[i].first, by_node[i + 1].first) << "a node's two actions land together";
    EXPECT_EQ(by_node[i].second, 1) << "in the order they arrived";
  }
  // Seeds differ in their orders; one seed always lands the same one.
  std::set<std::vector<std::pair<int, uint8_t>>> shuffles;
  for (uint64_t seed = 1; seed <= 4; ++seed) shuffles.insert(land(TESTNET_LAND_SHUFFLED, seed));
  EXPECT_GT(shuffles.size(), 1u);
  EXPECT_EQ(land(TESTNET_LAND_SHUFFLED, 3), land(TESTNET_LAND_SHUFFLED, 3));
  EXPECT_FALSE(log.overlapped.load()) << "two actions landed at once";

  // A bad order lands nothing; the waiting actions still land later.
  queue_all();
  EXPECT_EQ(testnet_late_actions_land_ordered(net, TESTNET_LAND_ORDER_COUNT, 1, limit), 0u);
  EXPECT_EQ(testnet_late_actions_land_now(net), 8u);
  EXPECT_TRUE(test_wait_until([&] { return testnet_late_actions_pending(net) == 0; }, limit));
}

TEST_F(Net, DatagramsTooShortToFrameGetNoReply) {
  // An answer bigger than the datagram would make the node a reflector for
  // forged sender addresses.
  for (size_t length : {0u, 10u, 31u}) {
    EXPECT_TRUE(udp_call(net, 4, Bytes(length, 0x41), 300).empty()) << length;
  }
  TestnetNodeStats stats{};
  ASSERT_EQ(testnet_node_stats(net, 4, &stats), RESULT_SUCCESS);
  EXPECT_EQ(stats.requests, 0u);
  // A whole header still gets its refusal.
  Bytes header(KALDU_HV1_HEADER, 0);
  header[0] = 9;  // no such header version
  EXPECT_FALSE(udp_call(net, 4, header).empty());
}

TEST_F(Net, ManyParallelCallersAndPromptStop) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  knobs(24, [](TestnetNodeKnobs* k) { k->no_reply = 1; });
  for (int node = 0; node < TESTNET_NODE_COUNT; node++) {
    threads.emplace_back([&, node] {
      Echo e(node);
      Bytes t;
      if (node == 24) {
        tcp_call(net, node, e.frame, &t, 200);
        return;
      }
      if (tcp_call(net, node, e.frame, &t) == TCP_OK && !udp_call(net, node, e.frame).empty()) ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), TESTNET_NODE_COUNT - 1);
  // A connection held by a silent node does not hold up the stop (TearDown).
  int fd = -1;
  ASSERT_NO_FATAL_FAILURE(send_and_hold(net, 24, &fd));
  testnet_stop(net);
  net = nullptr;
  close(fd);
}

TEST(TestnetStart, DownAtStartAndFixedAddress) {
  TestnetOptions o;
  testnet_options_init(&o);
  testnet_unique_address(o.address);
  o.base_port = 41000;
  o.knobs[2].down = 1;
  Testnet* net = nullptr;
  ASSERT_EQ(testnet_start(&o, &net), RESULT_SUCCESS);
  EXPECT_EQ(std::string(testnet_address(net)), std::string(o.address));
  EXPECT_EQ(testnet_node_port(net, 2), 41002);
  Echo e(2);
  Bytes t;
  EXPECT_EQ(tcp_call(net, 2, e.frame, &t), TCP_REFUSED);
  // The same address and ports cannot be taken twice.
  Testnet* second = nullptr;
  EXPECT_EQ(testnet_start(&o, &second), RESULT_NETWORK_ERROR);
  testnet_stop(net);
}

}  // namespace

namespace {

// Request workers run on pooled threads that outlive a network: a stop waits
// for the workers still inside a request (here one pausing on a delay), and
// the next network is served by the threads the first one left parked.
TEST(TestnetPool, StopWaitsForWorkersAndTheNextNetworkReusesTheirThreads) {
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    TestnetOptions o;
    testnet_options_init(&o);
    o.knobs[7].delay_ms = 10000;
    Testnet* net = nullptr;
    ASSERT_EQ(testnet_start(&o, &net), RESULT_SUCCESS);
    for (int node = 0; node < TESTNET_NODE_COUNT; node++) {
      if (node == 7) continue;
      Echo e(node);
      Bytes reply;
      EXPECT_EQ(tcp_call(net, node, e.frame, &reply), TCP_OK);
      EXPECT_FALSE(udp_call(net, node, e.frame).empty());
    }
    // Node 7 holds its worker in the delay until the stop.
    int fd = -1;
    ASSERT_NO_FATAL_FAILURE(send_and_hold(net, 7, &fd));
    testnet_stop(net);
    close(fd);
    EXPECT_GT(worker_pool_idle_count(), 0);
  }
}

}  // namespace
