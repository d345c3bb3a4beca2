// The transport against real loopback sockets: small in-test nodes answer
// Echo with the node-side framing, or misbehave on purpose. Every test runs in
// its own process (ctest), since the transport is process-wide.
#include "core/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/core_config.h"
#include "core/core_test_support.h"
#include "core/node_frame.h"
#include "core/node_server_frame.h"
#include "core/platform.h"
#include "core/timing_policy.h"
#include "core/wire_codec.h"
#include "testing/cancel_test_support.h"
#include "testing/fs_test_support.h"
#include "testing/wait_test_support.h"

namespace {

constexpr uint32_t kLongTimeoutMs = 30000;  // far beyond what any passing test waits

// The sockets here are bound without a fixed port, so getsockname is how a test learns which one
// the kernel chose, turned from network to host byte order.
uint16_t bound_port(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Leaves sin_port at zero, so the kernel assigns a free port and tests do not compete for a fixed
// one. A stream socket is also put in the listening state, so a client can connect before accept
// is called, or without any accept at all. Gives -1 when bind fails.
int loopback_socket(int type) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM) listen(fd, 16);
  return fd;
}

// The node-side answer to a plain (type 0) version-1 request: status 250,
// the request's echo (nonce bytes 6-7) and the challenge as proof.
std::vector<uint8_t> echo_reply(const uint8_t* frame, size_t length, uint8_t status = 250) {
  // A shorter frame has no complete challenge to answer. The empty vector means "send nothing" to
  // UdpNode and to serve_echo.
  if (length < KALDU_HV1_HEADER + KALDU_CHALLENGE_LEN) return {};
  // The nonce starts at offset 24, so the echo taken at nonce + 6 is frame bytes 30 and 31, just
  // before the challenge at 32.
  const uint8_t* nonce = frame + 24;
  const uint8_t* challenge = frame + KALDU_HV1_HEADER;
  uint8_t* out = nullptr;
  size_t out_len = 0;
  // What identifies the node comes from the request and not from a parameter, so the same helper
  // answers for nodes 5 and 9 and for a server endpoint. The 1234 is what
  // expect_authenticated_echo later looks for in server_us.
  if (kaldu_frame_build_response(frame[2], 0, status, frame[3], be_get16(nonce + 6), ENC_TYPE_NONE, nullptr, 0, nonce,
                                 challenge, nullptr, 0, 1234, &out, &out_len) != RESULT_SUCCESS) {
    return {};
  }
  // Copied out so the builder's buffer can be released here, with the length it was made with.
  std::vector<uint8_t> reply(out, out + out_len);
  kaldu_frame_free(out, out_len);
  return reply;
}

// A UDP node on 127.0.0.1 that answers each datagram with `reply` (nothing
// when it returns an empty vector).
class UdpNode {
 public:
  using Reply = std::function<std::vector<uint8_t>(const uint8_t*, size_t)>;
  // The socket is bound and its port read before the thread starts, so run() finds fd_ set and
  // port() is valid as soon as the object exists. A datagram that arrives before the first
  // recvfrom waits in the socket's buffer.
  explicit UdpNode(Reply reply) : reply_(std::move(reply)) {
    fd_ = loopback_socket(SOCK_DGRAM);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set before the shutdown, so that when the blocked recvfrom returns, the loop test
  // sees it and run() ends. The descriptor is closed only after the join; closed earlier, its
  // number could be reused while the thread still reads from it.
  ~UdpNode() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int datagrams() const { return datagrams_.load(); }

 private:
  void run() {
    uint8_t buf[65536];
    while (!stop_) {
      sockaddr_in from;
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // An empty datagram, an error or the wake-up at teardown is neither counted nor answered;
      // control goes back to the loop test, where stop_ decides.
      if (n <= 0) continue;
      // Counted before the callback runs, so a datagram that gets no answer still shows in
      // datagrams(), and a client that already holds its reply finds the count raised. The
      // silence, cancel and deadline tests depend on this.
      datagrams_++;
      std::vector<uint8_t> reply = reply_(buf, static_cast<size_t>(n));
      if (!reply.empty()) sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }
  Reply reply_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> datagrams_{0};
  std::thread thread_;
};

// A TCP node on 127.0.0.1 that hands each accepted connection to `serve`
// (on the accept thread; connections are served one at a time).
class TcpNode {
 public:
  using Serve = std::function<void(int fd)>;
  // loopback_socket has already called listen, so a connection made before the thread reaches
  // accept waits in the backlog.
  explicit TcpNode(Serve serve) : serve_(std::move(serve)) {
    fd_ = loopback_socket(SOCK_STREAM);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { run(); });
  }
  // No stop flag is needed here: the shutdown makes the blocked accept fail, and run() returns at
  // the first failure. A serve callback in progress finishes first, so destruction may have to
  // wait for its sleeps.
  ~TcpNode() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void run() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve_(c);
      // Closing is done here and not in the callback, which must leave fd open. A callback that
      // returns without sending is therefore seen by the client as a connection closed by the
      // server.
      close(c);
    }
  }
  Serve serve_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
};

// TCP may deliver a request in pieces, so this keeps receiving until exactly n bytes are in. A
// close or an error before that gives false. With n at 0 it gives true without touching the
// socket, which suits a request with no body.
bool read_all(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads one version-1 request (32-byte header, 16-bit body length).
std::vector<uint8_t> read_request(int fd) {
  // The result is either a whole frame or an empty vector, never a partial frame, so callers need
  // only test for empty.
  std::vector<uint8_t> frame(KALDU_HV1_HEADER);
  if (!read_all(fd, frame.data(), frame.size())) return {};
  size_t body = be_get16(frame.data() + 22);
  // When the 16-bit field at offset 22 holds the object mark it is not a length; the real one is
  // the 32-bit value at offset 10. Without this step the body read would stop at the wrong place.
  if (body == KALDU_HV1_OBJECT_LENGTH_MARK) body = be_get32(frame.data() + 10);
  frame.resize(KALDU_HV1_HEADER + body);
  if (!read_all(fd, frame.data() + KALDU_HV1_HEADER, body)) return {};
  return frame;
}

// If the request could not be read, the vector is empty, echo_reply refuses it for its length, and
// nothing is sent before TcpNode closes the connection.
void serve_echo(int fd) {
  std::vector<uint8_t> request = read_request(fd);
  std::vector<uint8_t> reply = echo_reply(request.data(), request.size());
  send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

// A framed Echo request (group 0, command 0, plain) to `node`.
struct EchoRequest {
  NodeRequest request;
  uint8_t* frame = nullptr;
  size_t length = 0;
  // The request is kept beside the frame because expect_authenticated_echo needs it to check the
  // answer. The object owns the frame and frees it once, so pass it by reference. Group and
  // command can be changed, as TcpResponseLimits does to frame an object-transfer command.
  explicit EchoRequest(int node, uint8_t group = 0, uint8_t command = 0) {
    node_request_init(&request);
    request.node_index = static_cast<uint8_t>(node);
    request.group = group;
    request.command = command;
    request.enc_type = ENC_TYPE_NONE;
    EXPECT_EQ(kaldu_frame_build_request(&request, &frame, &length), RESULT_SUCCESS);
  }
  ~EchoRequest() {
    kaldu_frame_free(frame, length);
    node_request_free_payload(&request);
  }
};

// Lets a test call the request functions directly, without the node list. The index matters to
// point_node, which passes the node's own number.
NodeEndpoint local_endpoint(uint16_t port, int index = 0) {
  NodeEndpoint e = {};
  e.index = static_cast<uint8_t>(index);
  snprintf(e.host, sizeof e.host, "127.0.0.1");
  e.port = port;
  e.valid = 1;
  return e;
}

// A port with nothing listening (bound, then closed).
uint16_t closed_port(int type) {
  // The kernel gave this port out a moment ago, so it was free and a connection to it should now
  // fail at once.
  int fd = loopback_socket(type);
  uint16_t port = bound_port(fd);
  close(fd);
  return port;
}

class Transport : public DataDirTest {
 protected:
  Transport() : DataDirTest("transport") {}
  void TearDown() override {
    // Autosave goes off first, because shutdown writes the echo times when it is on. The base
    // class comes last, after the transport has finished with the data folder.
    transport_echo_times_set_autosave(false);
    transport_shutdown();
    DataDirTest::TearDown();
  }
  void point_node(int node, uint16_t port) {
    NodeEndpoint e = local_endpoint(port, node);
    ASSERT_EQ(transport_node_set_endpoint(node, &e), RESULT_SUCCESS);
  }
  // The transport's table, with `node` pointed at a local `port`.
  void ops_pointing(TransportOps* ops, int node, uint16_t port) {
    // A failed ASSERT returns from this helper only, not from the test. Callers therefore wrap the
    // call in ASSERT_NO_FATAL_FAILURE; otherwise they would go on with a table that was not
    // filled.
    ASSERT_EQ(transport_get_ops(ops), RESULT_SUCCESS);
    point_node(node, port);
  }
};

// Parses the raw reply against the request that caused it, since the proof is an answer to that
// request's challenge. Status 250 and time 1234 are the values echo_reply puts in, so they must
// come back unchanged. The parsed body is freed here, while the TransportResult stays with the
// caller.
void expect_authenticated_echo(const EchoRequest& echo, const TransportResult& result, int node) {
  ASSERT_EQ(result.received, 1);
  NodeResponse response;
  ASSERT_EQ(kaldu_frame_parse_response(result.response, result.response_len, &echo.request, &response), RESULT_SUCCESS);
  EXPECT_EQ(response.node_index, node);
  EXPECT_EQ(response.status, 250);
  EXPECT_EQ(response.proof_result, KALDU_PROOF_AUTHENTICATED);
  EXPECT_EQ(response.server_us, 1234u);
  node_response_free_body(&response);
}

// Sends an echo to `node` over `kind` through `ops` and checks the clean,
// authenticated reply; the caller frees the result.
void send_checked_echo(const TransportOps& ops, int node, int kind, TransportResult* result) {
  EchoRequest echo(node);
  // After the 5000 ms time-out come the call ID and the reply limit, both 0: the call cannot be
  // cancelled by ID, and the default limit applies.
  ASSERT_EQ(ops.send_node(node, kind, echo.frame, echo.length, 5000, 0, 0, result, ops.context), RESULT_SUCCESS)
      << result->error;
  EXPECT_STREQ(result->error, "");
  EXPECT_EQ(result->timed_out, 0);
  expect_authenticated_echo(echo, *result, node);
}

TEST_F(Transport, UdpEchoToOneNodeThroughTheTable) {
  UdpNode node([](const uint8_t* f, size_t n) { return echo_reply(f, n); });
  TransportOps ops;
  ASSERT_NO_FATAL_FAILURE(ops_pointing(&ops, 5, node.port()));
  TransportResult result;
  ASSERT_NO_FATAL_FAILURE(send_checked_echo(ops, 5, TRANSPORT_KIND_UDP, &result));
  transport_result_free(&result);
  // Freeing must also clear the pointer and the length, so a freed result cannot be read as if it
  // still held a reply.
  EXPECT_EQ(result.response, nullptr);
  EXPECT_EQ(result.response_len, 0u);
}

TEST_F(Transport, TcpEchoToOneNodeAndToAServerEndpoint) {
  TcpNode node(serve_echo);
  TransportOps ops;
  ASSERT_NO_FATAL_FAILURE(ops_pointing(&ops, 9, node.port()));
  {
    TransportResult result;
    ASSERT_NO_FATAL_FAILURE(send_checked_echo(ops, 9, TRANSPORT_KIND_TCP, &result));
    transport_result_free(&result);
  }
  {
    // The same node named by a node endpoint, and an independent server.
    ServerEndpoint as_node;
    // The node's real port is not given here, so the call has to find it through the endpoint that
    // ops_pointing set for node 9.
    ASSERT_EQ(endpoint_init_node(&as_node, 9, "127.0.0.1", 1), RESULT_SUCCESS);
    EchoRequest echo(9);
    TransportResult result;
    ASSERT_EQ(
        ops.send_endpoint(&as_node, TRANSPORT_KIND_TCP, echo.frame, echo.length, 5000, 0, 0, &result, ops.context),
        RESULT_SUCCESS);
    expect_authenticated_echo(echo, result, 9);
    transport_result_free(&result);
  }
  {
    ServerEndpoint server;
    char message[256];
    ASSERT_EQ(endpoint_init_server(&server, "1.2@kilo", "localhost", node.port(), message, sizeof message),
              RESULT_SUCCESS);
    // An independent server has no node index, so the request is framed with ENDPOINT_NO_NODE, and
    // the answer must bring the same value back.
    EchoRequest echo(ENDPOINT_NO_NODE);
    TransportResult result;
    EXPECT_EQ(ops.send_endpoint(&server, TRANSPORT_KIND_TCP, echo.frame, echo.length, 5000, 0, 0, &result, ops.context),
              RESULT_INVALID_PARAM);  // not resolved yet
    // Sending does not look up the host name: the call above was refused although the name is
    // localhost, and works once an address is stored in the endpoint.
    ASSERT_EQ(endpoint_set_resolved_address(&server, "127.0.0.1"), RESULT_SUCCESS);
    ASSERT_EQ(ops.send_endpoint(&server, TRANSPORT_KIND_TCP, echo.frame, echo.length, 5000, 0, 0, &result, ops.context),
              RESULT_SUCCESS)
        << result.error;
    expect_authenticated_echo(echo, result, ENDPOINT_NO_NODE);
    transport_result_free(&result);
  }
}

TEST_F(Transport, TableSlotsAndArgumentChecks) {
  TransportOps ops;
  ASSERT_EQ(transport_get_ops(&ops), RESULT_SUCCESS);
  EXPECT_NE(ops.send_node, nullptr);
  EXPECT_NE(ops.send_endpoint, nullptr);
  EXPECT_NE(ops.cancel_call, nullptr);
  EXPECT_NE(ops.get_endpoint, nullptr);
  EXPECT_NE(ops.node_available, nullptr);
  // The real table leaves node_latency and reserved null, so code that works with a table must
  // test a slot before calling it.
  EXPECT_EQ(ops.node_latency, nullptr);
  EXPECT_EQ(ops.reserved, nullptr);
  EXPECT_NE(ops.record_result, nullptr);
  EXPECT_EQ(ops.context, nullptr);

  // Endpoints come from the built-in list written into the data folder.
  NodeEndpoint e;
  // Node numbers run from 0 to 24, so 24 is the last that is answered and 25 the first that is
  // refused.
  ASSERT_EQ(ops.get_endpoint(24, &e, ops.context), RESULT_SUCCESS);
  EXPECT_STREQ(e.host, "127.0.0.1");
  EXPECT_EQ(e.port, 50024);
  EXPECT_EQ(e.valid, 1);
  EXPECT_EQ(e.index, 24);
  EXPECT_EQ(ops.get_endpoint(25, &e, ops.context), RESULT_INVALID_PARAM);
  EXPECT_TRUE(platform_path_exists((dir_ + "/kaldu_ips.csv").c_str()));

  // The frame's content does not matter, as the calls below must be refused for their arguments: a
  // node above 24, a node below 0, and no result to fill.
  uint8_t frame[40] = {};
  TransportResult result;
  EXPECT_EQ(ops.send_node(25, 0, frame, sizeof frame, 100, 0, 0, &result, ops.context), RESULT_INVALID_PARAM);
  EXPECT_EQ(ops.send_node(-1, 0, frame, sizeof frame, 100, 0, 0, &result, ops.context), RESULT_INVALID_PARAM);
  EXPECT_EQ(ops.send_node(0, 0, frame, sizeof frame, 100, 0, 0, nullptr, ops.context), RESULT_INVALID_PARAM);
  ServerEndpoint bad;
  ASSERT_EQ(endpoint_init_node(&bad, 1, "127.0.0.1", 1), RESULT_SUCCESS);
  // A good endpoint is spoiled one field at a time, so each refusal can only come from the field
  // just changed. That is why kind is put back before the index is set to 25.
  bad.kind = 2;
  EXPECT_EQ(ops.send_endpoint(&bad, 0, frame, sizeof frame, 100, 0, 0, &result, ops.context), RESULT_INVALID_PARAM);
  bad.kind = ENDPOINT_KIND_NODE;
  bad.node_index = 25;
  EXPECT_EQ(ops.send_endpoint(&bad, 0, frame, sizeof frame, 100, 0, 0, &result, ops.context), RESULT_INVALID_PARAM);
  NodeEndpoint local = local_endpoint(1);
  // The checked functions can be called without the table, so they must refuse a missing frame or
  // endpoint themselves.
  EXPECT_EQ(transport_udp_request_checked(&local, nullptr, 0, 100, 0, &result), RESULT_INVALID_PARAM);
  EXPECT_EQ(transport_tcp_request_checked(nullptr, frame, sizeof frame, 100, 0, 0, &result), RESULT_INVALID_PARAM);

  TransportOps again;
  ASSERT_EQ(transport_get_ops(&again), RESULT_SUCCESS);
  EXPECT_EQ(again.send_node, ops.send_node);
}

TEST_F(Transport, UdpSilenceEndsAfterTheTimeout) {
  // The datagram is received and counted, but the empty reply sends nothing, so the call can only
  // end by its own 300 ms time-out.
  UdpNode silent([](const uint8_t*, size_t) { return std::vector<uint8_t>(); });
  NodeEndpoint e = local_endpoint(silent.port());
  uint8_t frame[50] = {1};
  TransportResult result;
  EXPECT_EQ(transport_udp_request(&e, frame, sizeof frame, 300, 0, &result), RESULT_TIMEOUT);
  EXPECT_EQ(result.timed_out, 1);
  EXPECT_EQ(result.received, 0);
  EXPECT_EQ(std::string(result.error), "Timeout waiting for UDP response from 127.0.0.1:" + std::to_string(e.port));
  // A count of 1 shows that the request went out once and was not sent again during the wait.
  EXPECT_EQ(silent.datagrams(), 1);
}

TEST_F(Transport, UdpLongDatagramIsCut) {
  // The 5000 bytes are more than the transport keeps of one datagram. The rest is dropped, and the
  // call still succeeds with exactly TRANSPORT_UDP_MAX_DATAGRAM bytes.
  UdpNode big([](const uint8_t*, size_t) { return std::vector<uint8_t>(5000, 0x5A); });
  NodeEndpoint e = local_endpoint(big.port());
  uint8_t frame[50] = {1};
  TransportResult result;
  ASSERT_EQ(transport_udp_request(&e, frame, sizeof frame, 5000, 0, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.response_len, TRANSPORT_UDP_MAX_DATAGRAM);
  transport_result_free(&result);
}

TEST_F(Transport, TcpResponseLimits) {
  // An object-transfer reply announcing 70,000,000 bytes; a plain reply of 32.
  std::atomic<int> framing_version{1};
  // framing_version is atomic because the accept thread reads it while the test changes it. The
  // node sends a 32-byte header and never a body, so the limit has to be applied to the announced
  // length, not to bytes received.
  TcpNode node([&](int fd) {
    std::vector<uint8_t> request = read_request(fd);
    if (request.empty()) return;
    uint8_t header[32] = {};
    if (kaldu_is_object_transfer_cmd(request[4], request[5])) {
      header[8] = static_cast<uint8_t>(framing_version.load());
      be_put32(header + 9, 70000000);
    }
    send(fd, header, sizeof header, MSG_NOSIGNAL);
  });
  NodeEndpoint e = local_endpoint(node.port());

  EchoRequest object(0, KALDU_GROUP_OBJECT, KALDU_OBJECT_CMD_FIRST);
  TransportResult result;
  // Limit 0 selects the default of 67,108,864 bytes. The size compared includes the header: 32 +
  // 70,000,000 = 70,000,032, which is over it.
  EXPECT_EQ(transport_tcp_request(&e, object.frame, object.length, 5000, 0, 0, &result), RESULT_ERROR);
  EXPECT_STREQ(result.error, "TCP response exceeds limit (70000032 > 67108864 bytes)");
  EXPECT_EQ(result.received, 0);
  // A limit of 2^40 is cut to the same maximum, so a caller can lower the bound but cannot raise
  // it.
  EXPECT_EQ(transport_tcp_request(&e, object.frame, object.length, 5000, 0, 1ull << 40, &result), RESULT_ERROR);
  EXPECT_STREQ(result.error, "TCP response exceeds limit (70000032 > 67108864 bytes)");

  framing_version = 2;
  // The header still announces 70,000,000 bytes, yet the error names the version: the version must
  // be checked before the length that follows it is believed.
  EXPECT_EQ(transport_tcp_request(&e, object.frame, object.length, 5000, 0, 0, &result), RESULT_ERROR);
  EXPECT_STREQ(result.error, "Unsupported Ombrix response framing version");

  EchoRequest plain(0);
  // A plain header of zeros announces no body, so the reply is 32 bytes in all. That is over a
  // limit of 16 but accepted at a limit of 32, so the limit itself is allowed.
  EXPECT_EQ(transport_tcp_request(&e, plain.frame, plain.length, 5000, 0, 16, &result), RESULT_ERROR);
  EXPECT_STREQ(result.error, "TCP response exceeds limit (32 > 16 bytes)");
  ASSERT_EQ(transport_tcp_request(&e, plain.frame, plain.length, 5000, 0, 32, &result), RESULT_SUCCESS);
  EXPECT_EQ(result.response_len, 32u);
  transport_result_free(&result);
}

TEST_F(Transport, TcpPeerFailuresHaveTheirTexts) {
  std::atomic<int> mode{0};
  // mode chooses how the node treats the next connection: 0 closes without a reply, 1 sends a body
  // that is too short, 2 sends part of a header and falls silent. Each call opens a new
  // connection, so setting mode between calls is enough; it is atomic because the accept thread
  // reads it.
  TcpNode node([&](int fd) {
    std::vector<uint8_t> request = read_request(fd);
    if (mode == 1) {
      uint8_t reply[42] = {};
      // A plain reply has its body length in 24 bits at offset 9. The 42 bytes sent are 32 of
      // header and 10 of body, which gives the 10/100 in the error text.
      be_put24(reply + 9, 100);
      send(fd, reply, sizeof reply, MSG_NOSIGNAL);  // 10 of 100 body bytes, then close
    }
    if (mode == 2) {
      uint8_t half[10] = {};
      send(fd, half, sizeof half, MSG_NOSIGNAL);
      // The silence must outlast the client's 200 ms time-out. If the node closed sooner, the call
      // would end as a network error and not as a time-out.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
  });
  NodeEndpoint e = local_endpoint(node.port());
  EchoRequest echo(0);
  TransportResult result;

  EXPECT_EQ(transport_tcp_request(&e, echo.frame, echo.length, 5000, 0, 0, &result), RESULT_NETWORK_ERROR);
  EXPECT_STREQ(result.error, "Connection closed by server");

  mode = 1;
  EXPECT_EQ(transport_tcp_request(&e, echo.frame, echo.length, 5000, 0, 0, &result), RESULT_NETWORK_ERROR);
  EXPECT_STREQ(result.error, "Connection closed by server while reading response body (10/100 bytes)");

  mode = 2;
  EXPECT_EQ(transport_tcp_request(&e, echo.frame, echo.length, 200, 0, 0, &result), RESULT_TIMEOUT);
  EXPECT_STREQ(result.error, "Timeout waiting for response");
  EXPECT_EQ(result.timed_out, 1);

  NodeEndpoint nobody = local_endpoint(closed_port(SOCK_STREAM));
  EXPECT_EQ(transport_tcp_request(&nobody, echo.frame, echo.length, 5000, 0, 0, &result), RESULT_NETWORK_ERROR);
  const std::string text = result.error;
  // The failure may be reported as refused or as failed, so both texts are accepted, provided they
  // name the address.
  EXPECT_TRUE(text.rfind("Connection refused to 127.0.0.1:", 0) == 0 ||
              text.rfind("Connection failed to 127.0.0.1:", 0) == 0)
      << text;

  NodeEndpoint unresolvable = local_endpoint(1);
  // The invalid top-level domain is reserved for names that do not exist, so the lookup must fail
  // without depending on a real host.
  snprintf(unresolvable.host, sizeof unresolvable.host, "no-such-host.invalid");
  EXPECT_EQ(transport_tcp_request(&unresolvable, echo.frame, echo.length, 5000, 0, 0, &result), RESULT_NETWORK_ERROR);
  EXPECT_STREQ(result.error, "DNS resolution failed for no-such-host.invalid");
}

TEST_F(Transport, TcpZeroTimeoutEndsAtOnce) {
  TcpNode node([](int fd) {
    read_request(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  NodeEndpoint e = local_endpoint(node.port());
  EchoRequest echo(0);
  TransportResult result;
  // A time-out of 0 is taken literally here and does not fall back to the default. A deadline
  // table treats it differently: there 0 becomes the time left.
  EXPECT_EQ(transport_tcp_request(&e, echo.frame, echo.length, 0, 0, 0, &result), RESULT_TIMEOUT);
  // Ended by its deadline: the node's close later would be a network error.
  EXPECT_EQ(result.timed_out, 1);
  EXPECT_EQ(result.received, 0);
}

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST_F(Transport, CancelCutsEverySocketOfTheCallAndNoOther) {
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  // Accepted by the kernel's backlog and never answered.
  int quiet_tcp = loopback_socket(SOCK_STREAM);
  UdpNode quiet_udp([](const uint8_t*, size_t) { return std::vector<uint8_t>(); });
  NodeEndpoint tcp = local_endpoint(bound_port(quiet_tcp));
  NodeEndpoint udp = local_endpoint(quiet_udp.port());
  uint8_t frame[64] = {1};

  constexpr uint32_t kCall = 77, kOtherCall = 78;
  // Each thread writes its own element, so no lock is needed; an element is read only after its
  // thread has been joined.
  TestCallOutcome outcomes[4];
  std::vector<std::thread> threads;
  threads.emplace_back(
      [&] { outcomes[0].rc = transport_tcp_request(&tcp, frame, 64, kLongTimeoutMs, kCall, 0, &outcomes[0].result); });
  threads.emplace_back(
      [&] { outcomes[1].rc = transport_tcp_request(&tcp, frame, 64, kLongTimeoutMs, kCall, 0, &outcomes[1].result); });
  threads.emplace_back(
      [&] { outcomes[2].rc = transport_udp_request(&udp, frame, 64, kLongTimeoutMs, kCall, &outcomes[2].result); });
  // Same node and time-out as the UDP call above, but another call ID. If it ended with the
  // others, the cancel would have reached too far.
  std::thread other([&] {
    outcomes[3].rc = transport_udp_request(&udp, frame, 64, kLongTimeoutMs, kOtherCall, &outcomes[3].result);
  });

  // A cancel can only cut sockets that are already registered, so the test waits for three under
  // kCall and one under kOtherCall before it goes on.
  test_wait_registered(kCall, 3, kOtherCall, 1);
  ASSERT_EQ(transport_test_registered_count(kCall), 3);
  // Registration alone does not show that a request was sent. Waiting for two datagrams makes sure
  // that both UDP calls have gone out before the cancel comes.
  ASSERT_TRUE(test_wait_until([&] { return quiet_udp.datagrams() >= 2; }, 30000))
      << "the quiet node never received the two UDP calls";

  // Calls without an ID pass 0, so cancelling 0 must not touch calls that have one.
  transport_cancel_call(0);  // does nothing
  EXPECT_EQ(transport_test_registered_count(kCall), 3);

  transport_cancel_call(kCall);
  for (std::thread& t : threads) t.join();
  // Cut, not timed out: the TCP calls saw their socket closed, and the other
  // call, with the same time-out, still waits.
  test_expect_cut(outcomes, 3, 2);
  // A UDP call that was cut carries the same text as one that timed out, so the text alone cannot
  // tell the two apart.
  EXPECT_STREQ(outcomes[2].result.error,
               ("Timeout waiting for UDP response from 127.0.0.1:" + std::to_string(udp.port)).c_str());
  EXPECT_EQ(transport_test_registered_count(kCall), 0);
  EXPECT_EQ(transport_test_registered_count(kOtherCall), 1);  // still waiting

  transport_cancel_call(kOtherCall);
  // The thread uses locals of this test, so it must end before they go. With a time-out of 30
  // seconds, it is the cancel above that makes this join quick.
  other.join();
  EXPECT_EQ(outcomes[3].rc, RESULT_TIMEOUT);
  close(quiet_tcp);
}
#endif  // OMBRIX_FAILPOINTS

#ifdef OMBRIX_FAILPOINTS  // drives a test-only hook
TEST_F(Transport, AbortAllCutsCallsAndRefusesNewOnes) {
  int quiet_tcp = loopback_socket(SOCK_STREAM);
  TransportOps ops;
  ASSERT_NO_FATAL_FAILURE(ops_pointing(&ops, 3, bound_port(quiet_tcp)));
  uint8_t frame[64] = {1};
  TransportResult in_flight;
  CoreResult in_flight_rc = -1;
  std::thread t([&] {
    in_flight_rc = ops.send_node(3, TRANSPORT_KIND_TCP, frame, 64, kLongTimeoutMs, 5, 0, &in_flight, ops.context);
  });
  // Call 5 must be registered before the abort. Otherwise the abort would find nothing to cut, and
  // the thread would test the refusal of a new call instead.
  test_wait_registered(5, 1, 0, 0);
  ASSERT_EQ(transport_test_registered_count(5), 1);
  transport_abort_all();
  t.join();
  EXPECT_NE(in_flight_rc, RESULT_SUCCESS);
  EXPECT_EQ(in_flight.timed_out, 0);  // cut, not ended by its own time-out

  UdpNode node([](const uint8_t* f, size_t n) { return echo_reply(f, n); });
  NodeEndpoint e = local_endpoint(node.port());
  // After the abort both kinds must be refused with one and the same text and without timed_out
  // set, so callers can tell a shutdown from a slow node.
  for (int kind : {TRANSPORT_KIND_UDP, TRANSPORT_KIND_TCP}) {
    TransportResult result;
    EXPECT_EQ(ops.send_node(3, kind, frame, 64, 5000, 0, 0, &result, ops.context), RESULT_NETWORK_ERROR);
    EXPECT_STREQ(result.error, "Transport shutting down");
    EXPECT_EQ(result.timed_out, 0);
  }
  TransportResult result;
  EXPECT_EQ(transport_udp_request_checked(&e, frame, 64, 5000, 0, &result), RESULT_NETWORK_ERROR);
  EXPECT_STREQ(result.error, "Transport shutting down");
  // This node is listening at the address used by the checked call, so a count of 0 shows that the
  // call was refused before a datagram was sent.
  EXPECT_EQ(node.datagrams(), 0);
  close(quiet_tcp);
}
#endif  // OMBRIX_FAILPOINTS

TEST_F(Transport, EchoTimesRoundTrip) {
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  // The arguments after the node are milliseconds, success and timed out. Node 0 keeps the later
  // time, 45, and counts two successes. Node 7 timed out, which counts as a time-out and not as an
  // error. Node 24 failed without timing out, which counts as an error.
  transport_node_record_result(0, 40, true, false);
  transport_node_record_result(0, 45, true, false);
  transport_node_record_result(7, 5000, false, true);
  transport_node_record_result(24, 12, false, false);
  ASSERT_EQ(transport_echo_times_save(), RESULT_SUCCESS);

  std::string expected =
      "# KALDU Statistics\n# kaldu_id,last_response_ms,is_available,success_count,error_count,timeout_count\n";
  // The file has a row for each of the 25 nodes in order, used or not; an unused node is written
  // as available with zero counts.
  for (int i = 0; i < 25; i++) {
    if (i == 0)
      expected += "0,45,1,2,0,0\n";
    else if (i == 7)
      expected += "7,5000,0,0,0,1\n";
    else if (i == 24)
      expected += "24,12,0,0,1,0\n";
    else
      expected += std::to_string(i) + ",0,1,0,0,0\n";
  }
  const std::string path = dir_ + "/kaldu_echo_times.csv";
  EXPECT_EQ(test_read_file(path), expected);

  // Memory is cleared first, and node 7 is checked for it, so the values found after the load can
  // only come from the file.
  transport_node_stats_reset_all();
  NodeStats s;
  ASSERT_EQ(transport_node_get_stats(7, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.timeout_count, 0u);
  ASSERT_EQ(transport_echo_times_load(), RESULT_SUCCESS);
  ASSERT_EQ(transport_node_get_stats(7, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.last_response_ms, 5000u);
  EXPECT_EQ(s.is_available, 0);
  EXPECT_EQ(s.timeout_count, 1u);
  EXPECT_EQ(s.last_update_ms, 0u);  // loading does not touch the update time
  ASSERT_EQ(transport_node_get_stats(0, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.success_count, 2u);
  // Saving what was just loaded must give the same text again, which shows that no column is lost
  // or changed in either direction.
  ASSERT_EQ(transport_echo_times_save(), RESULT_SUCCESS);
  EXPECT_EQ(test_read_file(path), expected);
}

TEST_F(Transport, EchoTimesLoadIsLenient) {
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  EXPECT_EQ(transport_node_last_response_ms(3), 0u);
  // After the comment and the blank line come two rows with node numbers outside 0 to 24, one
  // whose time is not a number, and one with four columns where six are needed. Each is skipped by
  // itself, so reading must still reach the good rows for nodes 3 and 6.
  std::ofstream(dir_ + "/kaldu_echo_times.csv") << "# KALDU Statistics\n"
                                                   "\n"
                                                   "25,999,0,9,9,9\n"
                                                   "-1,999,0,9,9,9\n"
                                                   "4,abc\n"
                                                   "5,1,1,1\n"
                                                   "3,120,0,4,5,6\n"
                                                   "6,80,7,1,0,0\n";
  ASSERT_EQ(transport_echo_times_load(), RESULT_SUCCESS);
  NodeStats s;
  ASSERT_EQ(transport_node_get_stats(3, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.last_response_ms, 120u);
  EXPECT_EQ(s.is_available, 0);
  EXPECT_EQ(s.success_count, 4u);
  EXPECT_EQ(s.error_count, 5u);
  EXPECT_EQ(s.timeout_count, 6u);
  ASSERT_EQ(transport_node_get_stats(6, &s), RESULT_SUCCESS);
  // The file gives 7 in the availability column and 1 comes back: any nonzero value there is meant
  // as available.
  EXPECT_EQ(s.is_available, 1);
  // Nodes 4 and 5 had the broken rows, and 24 is where a clamped 25 would have landed. A row
  // counts whole or not at all: "5,1,1,1" must not leave its time of 1 behind.
  for (int node : {4, 5, 24}) {
    ASSERT_EQ(transport_node_get_stats(node, &s), RESULT_SUCCESS);
    EXPECT_EQ(s.last_response_ms, 0u) << node;
    EXPECT_EQ(s.success_count, 0u) << node;
  }
  ::unlink((dir_ + "/kaldu_echo_times.csv").c_str());
  // With the file gone the load reports an error, but what an earlier load put in memory stays, as
  // node 3 shows.
  EXPECT_EQ(transport_echo_times_load(), RESULT_FILE_ERROR);
  ASSERT_EQ(transport_node_get_stats(3, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.last_response_ms, 120u);
}

TEST_F(Transport, OldStatisticsFileIsMigratedAtStart) {
  // The old file has to be there before transport_init, which moves it to the new name and loads
  // its values.
  std::ofstream(dir_ + "/kaldu_stats.csv") << "# KALDU Statistics\n3,120,0,4,5,6\n";
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  EXPECT_FALSE(platform_path_exists((dir_ + "/kaldu_stats.csv").c_str()));
  EXPECT_TRUE(platform_path_exists((dir_ + "/kaldu_echo_times.csv").c_str()));
  NodeStats s;
  ASSERT_EQ(transport_node_get_stats(3, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.last_response_ms, 120u);
  EXPECT_EQ(s.is_available, 0);
  // Marked unavailable by the file: counts as failed when the file was read.
  EXPECT_FALSE(transport_node_is_available(3));
  EXPECT_TRUE(transport_node_is_available(4));
}

TEST_F(Transport, ShutdownSavesWhenAutosaveIsOn) {
  const std::string path = dir_ + "/kaldu_echo_times.csv";
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  // With autosave off, the flush reports success but writes nothing, and neither does the
  // shutdown. The file is looked for after both, so its absence covers the two.
  transport_echo_times_set_autosave(false);
  EXPECT_EQ(transport_echo_times_flush(), RESULT_SUCCESS);
  transport_shutdown();
  EXPECT_FALSE(platform_path_exists(path.c_str()));
  EXPECT_FALSE(transport_is_initialised());

  // Shutdown is not final: the transport can be started again in the same process.
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  transport_echo_times_set_autosave(true);
  transport_node_record_result(2, 77, true, false);
  transport_shutdown();
  // The row reads node 2, 77 ms, available, one success. The newline in front ties the match to
  // the start of a line, so a row for node 12 could not pass for it.
  EXPECT_NE(test_read_file(path).find("\n2,77,1,1,0,0\n"), std::string::npos);
}

// Installs the current timing policy with `change` made to it.
template <typename Change>
void change_policy(Change change) {
  // Starts from the policy in force, so fields that the change does not touch keep their values. A
  // failed install returns from this helper only; wrap the call in ASSERT_NO_FATAL_FAILURE where
  // the test cannot go on without it.
  TimingPolicy policy;
  policy_get(&policy);
  change(&policy);
  ASSERT_EQ(policy_install(&policy), RESULT_SUCCESS);
}

void install_cooldown(uint32_t ms) {
  change_policy([ms](TimingPolicy* policy) { policy->kaldu_unavailable_cooldown_ms = ms; });
}

TEST_F(Transport, AvailabilityFollowsThePolicyCooldown) {
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  TimingPolicy policy;
  policy_get(&policy);
  EXPECT_EQ(policy.kaldu_unavailable_cooldown_ms, 60000u);
  EXPECT_TRUE(transport_node_is_available(1));
  EXPECT_FALSE(transport_node_is_available(25));
  uint64_t age = 99;
  EXPECT_FALSE(transport_node_recently_failed(1, 60000, &age));  // never updated

  // A time-out marks the node unavailable, and under the default cooldown of 60,000 ms it stays
  // so, as the failure is only moments old. The last argument of transport_node_recently_failed
  // receives that age.
  transport_node_record_result(1, 5000, false, true);
  EXPECT_FALSE(transport_node_is_available(1));
  EXPECT_TRUE(transport_node_recently_failed(1, 60000, &age));
  EXPECT_LT(age, 60000u);

  // Availability is worked out at each query from the failure's age and the policy now in force. A
  // cooldown of 0 therefore brings the node back at once, with no new result recorded.
  install_cooldown(0);
  EXPECT_TRUE(transport_node_is_available(1));

  install_cooldown(100);
  // 150 ms takes the failure past the 100 ms cooldown with some margin. The age is still handed
  // back when the answer is false.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_TRUE(transport_node_is_available(1));
  EXPECT_FALSE(transport_node_recently_failed(1, 100, &age));
  EXPECT_GE(age, 100u);

  // A success lifts the mark by itself. The cooldown goes back to 60,000 so that waiting it out
  // cannot be the reason, and the age pointer may be null.
  transport_node_record_result(1, 30, true, false);
  install_cooldown(60000);
  EXPECT_TRUE(transport_node_is_available(1));
  EXPECT_FALSE(transport_node_recently_failed(1, 60000, nullptr));  // available whatever its age

  // An ordinary failure marks the node just as a time-out does, and resetting its statistics takes
  // the mark away without any cooldown.
  transport_node_record_result(1, 30, false, false);
  EXPECT_FALSE(transport_node_is_available(1));
  transport_node_stats_reset(1);
  EXPECT_TRUE(transport_node_is_available(1));
}

TEST_F(Transport, DefaultTimeoutFollowsTheConfiguration) {
  // Before anything is set up the constant applies. transport_init then takes 7000 from the
  // policy, and loading a configuration replaces it with 9000 while the transport is running.
  EXPECT_EQ(transport_default_timeout(), TRANSPORT_DEFAULT_TIMEOUT_MS);
  ASSERT_NO_FATAL_FAILURE(
      change_policy([](TimingPolicy* policy) { policy->attempt_timeout_ms[POLICY_OP_DEFAULT] = 7000; }));
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  EXPECT_EQ(transport_default_timeout(), 7000u);

  std::ofstream(dir_ + "/vivu_roda.conf") << "kaldu_default_attempt_timeout_ms=9000\n";
  CoreConfig config;
  ASSERT_EQ(core_config_load(dir_.c_str(), &config), RESULT_SUCCESS);
  EXPECT_EQ(transport_default_timeout(), 9000u);
}

TEST_F(Transport, OptionsPathRecordsTheCall) {
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  TransportOptions options;
  // Set before transport_options_init, so finding 1234 in the options shows that they take the
  // default in force at that moment and not the constant.
  transport_set_default_timeout(1234);
  transport_options_init(&options);
  EXPECT_EQ(options.kind, TRANSPORT_KIND_TCP);
  EXPECT_EQ(options.timeout_ms, 1234u);
  EXPECT_TRUE(options.record_stats);
  EXPECT_EQ(options.response_limit, 0u);

  TcpNode node(serve_echo);
  point_node(11, node.port());
  EchoRequest echo(11);
  TransportResult result;
  // Null options stand for the defaults, recording included: the success counted below comes from
  // this call, with no separate transport_node_record_result.
  ASSERT_EQ(transport_node_request(11, echo.frame, echo.length, nullptr, &result), RESULT_SUCCESS);
  transport_result_free(&result);
  NodeStats s;
  ASSERT_EQ(transport_node_get_stats(11, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.success_count, 1u);
  EXPECT_NE(s.last_update_ms, 0u);

  // The frame is still the one built for node 11. That makes no difference, since the connection
  // fails before it could be sent, and the error is counted for node 12, the node named in the
  // call.
  point_node(12, closed_port(SOCK_STREAM));
  EXPECT_NE(transport_node_request(12, echo.frame, echo.length, &options, &result), RESULT_SUCCESS);
  ASSERT_EQ(transport_node_get_stats(12, &s), RESULT_SUCCESS);
  EXPECT_EQ(s.error_count, 1u);
  EXPECT_EQ(s.is_available, 0);
}

TEST_F(Transport, TricklingPeerIsEndedByTheCallDeadline) {
  // Test timing: a default attempt time-out of 1.5 s; the peer sends one
  // byte a second, each well within the time-out, the whole reply never.
  ASSERT_NO_FATAL_FAILURE(
      change_policy([](TimingPolicy* policy) { policy->attempt_timeout_ms[POLICY_OP_DEFAULT] = 1500; }));
  ASSERT_EQ(transport_init(), RESULT_SUCCESS);
  ASSERT_EQ(transport_default_timeout(), 1500u);

  TcpNode node([](int fd) {
    std::vector<uint8_t> request = read_request(fd);
    std::vector<uint8_t> reply = echo_reply(request.data(), request.size());
    // Six bytes, then the peer closes: without a call deadline the call
    // would end as a closed connection instead.
    for (size_t i = 0; i < 6 && i < reply.size(); i++) {
      // MSG_NOSIGNAL makes a send to a client that has gone return an error. Without it SIGPIPE
      // would end the whole test process.
      if (send(fd, reply.data() + i, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  point_node(13, node.port());
  EchoRequest echo(13);
  TransportResult result;
  EXPECT_EQ(transport_node_request(13, echo.frame, echo.length, nullptr, &result), RESULT_TIMEOUT);
  EXPECT_EQ(result.timed_out, 1);
  EXPECT_EQ(result.received, 0);
  EXPECT_STREQ(result.error, "Timeout waiting for response");
  transport_result_free(&result);
  // The default time-out and the policy are process-wide, so both are put back and do not carry
  // over into later tests.
  transport_set_default_timeout(TRANSPORT_DEFAULT_TIMEOUT_MS);
#ifdef OMBRIX_FAILPOINTS
  policy_test_reset();
#endif
}

// A wrapped table that records what reached it.
struct FakeTable {
  int calls = 0;
  uint32_t last_timeout = 0;
  uint32_t cancelled = 0;
};
// Answers without a network. It sets received, so a forwarded call can be told from one stopped at
// the deadline. The cast holds only if the deadline table passes on the wrapped table's context
// and not its own, which these tests therefore check as well.
CoreResult fake_send(int, int, const uint8_t*, size_t, uint32_t timeout_ms, uint32_t, uint64_t, TransportResult* r,
                     void* context) {
  FakeTable* t = static_cast<FakeTable*>(context);
  t->calls++;
  t->last_timeout = timeout_ms;
  transport_result_init(r);
  r->received = 1;
  return RESULT_SUCCESS;
}
void fake_cancel(uint32_t id, void* context) { static_cast<FakeTable*>(context)->cancelled = id; }
bool fake_available(int node, void*) { return node != 4; }

TEST(DeadlineTable, CutsTimeoutsAndStopsAtTheDeadline) {
  FakeTable fake;
  TransportOps wrapped = {};
  wrapped.send_node = fake_send;
  wrapped.cancel_call = fake_cancel;
  wrapped.context = &fake;

  TransportOps ops;
  DeadlineOpsContext context;
  // ops goes back to context and wrapped at every call, as the later changes to both show, so they
  // must live as long as ops does.
  deadline_ops_init(&ops, &context, &wrapped, platform_monotonic_ms() + 60000);
  // Slots that the wrapped table lacks stay null, so a caller's null test still works.
  // node_available is the exception: it is filled in and answers true when there is nothing to
  // ask.
  EXPECT_EQ(ops.send_endpoint, nullptr);
  EXPECT_EQ(ops.get_endpoint, nullptr);
  EXPECT_EQ(ops.record_result, nullptr);
  uint8_t frame[8] = {};
  TransportResult result;
  // 1000 ms is less than the 60 s left, so it is passed on unchanged.
  ASSERT_EQ(ops.send_node(0, 0, frame, 8, 1000, 1, 0, &result, ops.context), RESULT_SUCCESS);
  EXPECT_EQ(fake.last_timeout, 1000u);
  // A time-out of 0 becomes the time left, close to 60,000 ms; the lower bound of 50,000 leaves
  // room for a slow machine.
  ASSERT_EQ(ops.send_node(0, 0, frame, 8, 0, 1, 0, &result, ops.context), RESULT_SUCCESS);
  EXPECT_GT(fake.last_timeout, 50000u);
  EXPECT_LE(fake.last_timeout, 60000u);
  // 100,000 ms would run past the deadline, so it is cut to the time left.
  ASSERT_EQ(ops.send_node(0, 0, frame, 8, 100000, 1, 0, &result, ops.context), RESULT_SUCCESS);
  EXPECT_LE(fake.last_timeout, 60000u);
  ops.cancel_call(42, ops.context);
  EXPECT_EQ(fake.cancelled, 42u);
  EXPECT_TRUE(ops.node_available(4, ops.context));  // wrapped table has no slot 4
  wrapped.node_available = fake_available;
  EXPECT_FALSE(ops.node_available(4, ops.context));

  // Moving the deadline through the context saves waiting for it. From here on the call must be
  // stopped before it reaches fake_send, which is why the count is noted first.
  context.deadline_ms = platform_monotonic_ms() - 1;
  const int before = fake.calls;
  // Set by hand so that the stopped call has something old to clear; finding 0 afterwards shows
  // that the result was reset.
  result.received = 1;
  EXPECT_EQ(ops.send_node(0, 0, frame, 8, 1000, 1, 0, &result, ops.context), RESULT_TIMEOUT);
  EXPECT_EQ(result.timed_out, 1);
  EXPECT_EQ(result.received, 0);
  EXPECT_STREQ(result.error, "");
  EXPECT_EQ(fake.calls, before);
}

TEST(DeadlineTable, PastDeadlineSendsNothingOnTheWire) {
  UdpNode node([](const uint8_t* f, size_t n) { return echo_reply(f, n); });
  NodeEndpoint e = local_endpoint(node.port());
  // A real table whose node 0 is this socket.
  TestDir dir("deadline");
  ASSERT_FALSE(dir.path().empty());
  platform_set_data_dir(dir.path().c_str());
  TransportOps real;
  ASSERT_EQ(transport_get_ops(&real), RESULT_SUCCESS);
  ASSERT_EQ(transport_node_set_endpoint(0, &e), RESULT_SUCCESS);
  TransportOps ops;
  DeadlineOpsContext context;
  deadline_ops_init(&ops, &context, &real, platform_monotonic_ms() + 60000);
  EchoRequest echo(0);
  TransportResult result;
  ASSERT_EQ(ops.send_node(0, TRANSPORT_KIND_UDP, echo.frame, echo.length, 5000, 0, 0, &result, ops.context),
            RESULT_SUCCESS);
  transport_result_free(&result);
  EXPECT_EQ(node.datagrams(), 1);
  // With the deadline set to the present no time is left, so the call must end without sending.
  context.deadline_ms = platform_monotonic_ms();
  EXPECT_EQ(ops.send_node(0, TRANSPORT_KIND_UDP, echo.frame, echo.length, 5000, 0, 0, &result, ops.context),
            RESULT_TIMEOUT);
  EXPECT_EQ(node.datagrams(), 1);
  // This test does not use the Transport fixture, so it undoes its own set-up in the same order:
  // autosave off, transport released, and the data folder last.
  transport_echo_times_set_autosave(false);
  transport_release_ops();
  platform_set_data_dir(nullptr);
}

}  // namespace
