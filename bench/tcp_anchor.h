// The single-node TCP round trip as a yardstick: a responder thread on
// loopback answers every request with an empty 32-byte reply, and the node
// transport (transport_tcp_request: connect, send, read, close) calls it.
// BM_TransportTcpRoundTrip measures it alone; the executor benchmark measures
// it once in its own run and prints its rounds as a ratio to it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "core/transport.h"

namespace tcp_anchor {

constexpr size_t kRequestSize = 50;

inline int bound_loopback(int type, uint16_t* port) {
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
  NodeEndpoint endpoint() const {
    NodeEndpoint e = {};
    snprintf(e.host, sizeof e.host, "127.0.0.1");
    e.port = port;
    e.valid = 1;
    return e;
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

// Median wall-clock seconds of one TCP round trip, measured once per run
// (0 when the responder could not be reached).
inline double tcp_round_trip_seconds() {
  static double cached = -1;
  if (cached >= 0) return cached;
  Responder responder(SOCK_STREAM);
  const NodeEndpoint endpoint = responder.endpoint();
  uint8_t frame[kRequestSize] = {1};
  std::vector<double> samples;
  for (int i = 0; i < 400; i++) {
    TransportResult result;
    const auto start = std::chrono::steady_clock::now();
    const CoreResult rc = transport_tcp_request(&endpoint, frame, sizeof frame, 2000, 0, 0, &result);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    transport_result_free(&result);
    if (rc != RESULT_SUCCESS) return cached = 0;
    if (i >= 20) samples.push_back(s);  // the first calls warm caches
  }
  std::sort(samples.begin(), samples.end());
  return cached = samples[samples.size() / 2];
}

}  // namespace tcp_anchor
