// Round trips of the node transport over loopback: one call each way against
// a responder thread that answers every request with an empty 32-byte reply.
// Measures the transport's own cost (socket set-up, registry, copies).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/transport.h"

namespace {

constexpr size_t kRequestSize = 50;

int bound_loopback(int type, uint16_t* port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

struct Responder {
  int fd;
  uint16_t port;
  std::thread thread;

  explicit Responder(int type) {
    fd = bound_loopback(type, &port);
    thread = std::thread([this, type] { type == SOCK_DGRAM ? run_udp() : run_tcp(); });
  }
  ~Responder() {
    shutdown(fd, SHUT_RDWR);
    thread.join();
    close(fd);
  }
  void run_udp() {
    uint8_t buf[4096], reply[32] = {};
    for (;;) {
      sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  void run_tcp() {
    uint8_t buf[kRequestSize], reply[32] = {};
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) return;
      size_t got = 0;
      while (got < sizeof buf) {
        ssize_t n = recv(c, buf + got, sizeof buf - got, 0);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      send(c, reply, sizeof reply, MSG_NOSIGNAL);
      close(c);
    }
  }
};

void round_trips(benchmark::State& state, int type) {
  Responder responder(type);
  NodeEndpoint endpoint = {};
  snprintf(endpoint.host, sizeof endpoint.host, "127.0.0.1");
  endpoint.port = responder.port;
  endpoint.valid = 1;
  uint8_t frame[kRequestSize] = {1};
  TransportResult result;
  for (auto _ : state) {
    CoreResult rc = type == SOCK_DGRAM ? transport_udp_request(&endpoint, frame, sizeof frame, 2000, 0, &result)
                                       : transport_tcp_request(&endpoint, frame, sizeof frame, 2000, 0, 0, &result);
    if (rc != RESULT_SUCCESS) {
      state.SkipWithError(result.error);
      break;
    }
    transport_result_free(&result);
  }
}

void BM_TransportUdpRoundTrip(benchmark::State& state) { round_trips(state, SOCK_DGRAM); }
void BM_TransportTcpRoundTrip(benchmark::State& state) { round_trips(state, SOCK_STREAM); }

BENCHMARK(BM_TransportUdpRoundTrip)->UseRealTime();
BENCHMARK(BM_TransportTcpRoundTrip)->UseRealTime();

}  // namespace
