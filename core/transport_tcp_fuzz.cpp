// libFuzzer target: the node transport's TCP reply framing
// (transport_tcp_request) against a peer on a loopback socket that answers
// each request with the input's bytes and closes. The first byte picks the
// request kind (bit 0: an object-transfer command, whose reply carries a
// framing version and a 32-bit body length; else a 24-bit one) and the reply
// limit (bits 1-2). Traps when a reply is taken that the framing or the limit
// refuses, when what is handed back differs from the bytes sent, or when a
// refused reply leaves a buffer behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/fuzz_test_support.h"
#include "core/node_frame.h"
#include "core/transport.h"
#include "core/wire_codec.h"

namespace {

using fuzz_scratch::check;

// The peer: accepts one connection at a time, reads the whole request, sends
// the reply set for it and closes.
struct Peer {
  int listener = -1;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<uint8_t> reply;  // guarded by mutex
  size_t request_length = 0;   // guarded by mutex
};

Peer& peer() {
  static Peer p;
  return p;
}

void serve_one(int fd) {
  Peer& p = peer();
  std::vector<uint8_t> reply;
  size_t expect = 0;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    reply = p.reply;
    expect = p.request_length;
  }
  uint8_t buffer[256];
  size_t got = 0;
  while (got < expect) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got += (size_t)n;
  }
  size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += (size_t)n;
  }
  close(fd);
}

bool peer_start() {
  Peer& p = peer();
  p.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p.listener < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(p.listener, (sockaddr*)&a, sizeof a) != 0 || listen(p.listener, 16) != 0 ||
      getsockname(p.listener, (sockaddr*)&a, &len) != 0)
    return false;
  p.port = ntohs(a.sin_port);
  // Serves for the life of the process; the fuzzer ends by exit().
  std::thread([] {
    for (;;) {
      int fd = accept(peer().listener, nullptr, nullptr);
      if (fd >= 0) serve_one(fd);
    }
  }).detach();
  return true;
}

const uint64_t kLimits[4] = {0, 32, 1024, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_scratch::quiet_logs();
  return peer_start() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool object = data[0] & 1;
  const uint64_t limit = kLimits[(data[0] >> 1) & 3];
  const uint8_t* reply = data + 1;
  const size_t reply_size = size - 1;

  uint8_t frame[TRANSPORT_RESPONSE_HEADER_SIZE + 16] = {};
  frame[4] = object ? KALDU_GROUP_OBJECT : 0;
  frame[5] = object ? KALDU_OBJECT_CMD_FIRST : 0;
  {
    std::lock_guard<std::mutex> lock(peer().mutex);
    peer().reply.assign(reply, reply + reply_size);
    peer().request_length = sizeof frame;
  }
  NodeEndpoint endpoint{};
  strcpy(endpoint.host, "127.0.0.1");
  endpoint.port = peer().port;
  endpoint.valid = 1;
  TransportResult result;
  CoreResult rc = transport_tcp_request(&endpoint, frame, sizeof frame, 10000, 0, limit, &result);
  if (rc == RESULT_SUCCESS) {
    check(reply_size >= TRANSPORT_RESPONSE_HEADER_SIZE && result.received == 1 && result.response != nullptr);
    const uint64_t body = object ? be_get32(reply + 9) : be_get24(reply + 9);
    check(!object || reply[8] == KALDU_OBJECT_FRAMING_VERSION);
    check(result.response_len == TRANSPORT_RESPONSE_HEADER_SIZE + body && result.response_len <= reply_size);
    check(result.response_len <= (limit == 0 ? TRANSPORT_RESPONSE_LIMIT_MAX : limit));
    check(memcmp(result.response, reply, result.response_len) == 0);
  } else {
    check(result.response == nullptr && result.response_len == 0 && result.received == 0);
    check(result.error[0] != '\0' && memchr(result.error, 0, sizeof result.error) != nullptr);
  }
  transport_result_free(&result);
  return 0;
}
