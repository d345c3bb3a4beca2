// The listener beside crowds that keep within every clock and cap, on real
// loopback sockets: a slow honest body beside a stream of frames sent at
// full speed still gets its turn at the handler, and a new address still
// gets a connection slot when addresses within their per-address cap (busy
// with slow bodies, or idle and reconnecting) fill the table. Each honest
// request must be answered within three times its time alone, measured in
// the same run, or a load-scaled floor when that is longer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "server/listener_crowd_test_support.h"
#include "server/listener_test_support.h"
#include "server/request_listener.h"
#include "testing/wait_test_support.h"

namespace {

using namespace listener_test;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// `count` loopback addresses 127.`first`.x.y, none of them 127.0.0.1.
std::vector<std::string> addresses(int first, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++)
    out.push_back("127." + std::to_string(first) + "." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250));
  return out;
}

// One frame from `source`, its body sent at `per_second` bytes a second
// (0: at once), and the reply read until the server closes; gives up
// `limit_ms` after the start. *took_ms: from connecting to the close.
Bytes paced_round_trip(const ServerParts& s, const char* source, const Bytes& frame, uint64_t per_second, int limit_ms,
                       int64_t* took_ms) {
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  to.sin_port = htons(s.port());
  inet_pton(AF_INET, s.host(), &to.sin_addr);
  const int64_t began = now_ms();
  Bytes out;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return out;
  if (bind(fd, (sockaddr*)&from, sizeof from) != 0 || connect(fd, (sockaddr*)&to, sizeof to) != 0) {
    close(fd);
    *took_ms = now_ms() - began;
    return out;
  }
  size_t sent = 0;
  bool closed = false;
  while (!closed && now_ms() < began + limit_ms) {
    if (sent < frame.size()) {
      const uint64_t ms = (uint64_t)(now_ms() - began);
      size_t due = per_second ? SERVER_REQUEST_HEADER + (size_t)(per_second * ms / 1000) : frame.size();
      due = std::min(due, frame.size());
      if (due > sent) {
        const ssize_t k = send(fd, frame.data() + sent, due - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0) sent += (size_t)k;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      }
    }
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 20) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k > 0) {
      out.insert(out.end(), buf, buf + k);
    } else {
      closed = true;
    }
  }
  close(fd);
  *took_ms = now_ms() - began;
  return closed ? out : Bytes();
}

class ListenerFairness : public ::testing::Test {
 protected:
  Opened open_free() {
    const OpenFrame o = open_frame(key_context(server_.vault, server_clock_now()), false);
    Opened s = parse_open(server_.handle(o.frame), o);
    EXPECT_EQ(s.status, 250);
    return s;
  }
  // An echo in `s` with counter `counter`: answered with 250 and the payload
  // within `limit_ms` from `source`, its body sent at `per_second`; the
  // time it took.
  int64_t echo(const Opened& s, uint64_t counter, const char* source, size_t payload, uint64_t per_second, int limit_ms,
               const char* what) {
    const Bytes data(payload, (uint8_t)counter);
    const Request r = request(s.session, 0, 0, counter, data);
    int64_t took = 0;
    const Bytes reply = paced_round_trip(server_, source, r.frame, per_second, limit_ms, &took);
    printf("[          ] %s: %lld ms (limit %d ms)\n", what, (long long)took, limit_ms);
    fflush(stdout);
    const Reply parsed = parse(reply, s.session, r.iv);
    EXPECT_EQ(parsed.status, 250) << what << ": an answer within " << limit_ms << " ms (took " << took
                                  << " ms); connections refused " << server_.listener.connections_refused.load()
                                  << ", open " << server_.listener.connections_open.load();
    EXPECT_EQ(parsed.body, data) << what;
    return took;
  }
  static int limit_beside(int64_t alone_ms) { return std::max(3 * (int)alone_ms, test_load_scaled_ms(5000)); }

  ServerParts server_{64};
};

// An honest body sent at 20 KiB/s (a user on a slow line) beside 768
// connections from 16 addresses sending frames of the largest size held in
// memory at full speed, one after the other, more than the memory room
// holds: once whole, the slow body is not held behind every newer frame
// that took less time to arrive.
TEST_F(ListenerFairness, ASlowBodyIsAnsweredBesideAStreamOfFullSpeedFrames) {
  constexpr uint64_t kPerSecond = 20 * 1024;
  constexpr size_t kPayload = 60 * 1024;  // about 3 s at that pace
  server_.listen();
  const Opened s = open_free();
  char honest[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(honest);
  const int64_t alone = echo(s, 1, honest, kPayload, kPerSecond, test_load_scaled_ms(30000), "a slow body alone");
  ASSERT_FALSE(HasFailure());

  listener_crowd::FullSpeedFrames stream;
  ASSERT_TRUE(stream.open(server_.host(), server_.port(), addresses(81, 16), 48));
  const uint64_t waits = server_.listener.body_room_waits.load();
  ASSERT_TRUE(
      test_wait_until([&] { return server_.listener.body_room_waits.load() > waits; }, test_load_scaled_ms(30000), 10))
      << "the stream to fill the memory room; frames finished " << stream.frames_finished();
  const uint64_t before = stream.frames_finished();
  const int64_t began = now_ms();
  echo(s, 2, honest, kPayload, kPerSecond, limit_beside(alone), "a slow body beside the stream");
  const int64_t stream_ms = now_ms() - began;
  const uint64_t frames = stream.frames_finished() - before;
  stream.stop();
  printf("[          ] beside it the stream finished %llu frames in %lld ms\n", (unsigned long long)frames,
         (long long)stream_ms);
  // The stream ran on at full speed all the while.
  EXPECT_GT(frames, 100u);
}

// Addresses each within the per-address cap fill the connection table (the
// table is 64 times that cap, as by default), busy with slow bodies or idle
// and reconnecting when the header clock closes them: a new address still
// gets a slot, from 64 addresses and from 200.
TEST_F(ListenerFairness, ANewAddressGetsASlotInATableFullOfAddressesWithinTheirCap) {
  constexpr uint32_t kCap = 8, kTable = 64 * kCap;
  struct Case {
    const char* name;
    int addresses;
    bool idle;
  };
  const Case cases[] = {
      {"64 addresses with slow bodies", 64, false},
      {"200 addresses with slow bodies", 200, false},
      {"64 idle addresses reconnecting", 64, true},
      {"200 idle addresses reconnecting", 200, true},
  };
  int first = 90;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerParts server(64);
    server.listen([](ServerListener* l) {
      l->max_connections = kTable;
      l->max_per_address = kCap;
      l->header_timeout_ms = 2000;
    });
    // The honest client's session and address.
    const OpenFrame o = open_frame(key_context(server.vault, server_clock_now()), false);
    const Opened s = parse_open(server.handle(o.frame), o);
    ASSERT_EQ(s.status, 250);
    char honest[TESTNET_ADDRESS_SIZE];
    testnet_unique_address(honest);
    uint64_t counter = 0;
    auto honest_echo = [&](int limit_ms, const std::string& what) {
      const Bytes data(64, (uint8_t)++counter);
      const Request r = request(s.session, 0, 0, counter, data);
      int64_t took = 0;
      const Bytes reply = paced_round_trip(server, honest, r.frame, 0, limit_ms, &took);
      printf("[          ] %s, %s: %lld ms (limit %d ms)\n", c.name, what.c_str(), (long long)took, limit_ms);
      fflush(stdout);
      const Reply parsed = parse(reply, s.session, r.iv);
      if (parsed.status != 250) took = -1;
      EXPECT_EQ(parsed.status, 250) << what << ": an answer within " << limit_ms << " ms; connections open "
                                    << server.listener.connections_open.load() << ", refused "
                                    << server.listener.connections_refused.load();
      return took;
    };
    const int64_t alone = honest_echo(test_load_scaled_ms(10000), "alone");
    ASSERT_GE(alone, 0);

    listener_crowd::PacedFrames busy;
    listener_crowd::IdleConnections idle;
    const std::vector<std::string> sources = addresses(first++, c.addresses);
    if (c.idle) {
      ASSERT_TRUE(idle.open(server.host(), server.port(), sources, (int)kCap));
    } else {
      ASSERT_TRUE(busy.open(server.host(), server.port(), sources, (int)kCap));
    }
    ASSERT_TRUE(test_wait_until([&] { return server.listener.connections_open.load() >= kTable; },
                                test_load_scaled_ms(20000), 10))
        << "the crowd to fill the table; open " << server.listener.connections_open.load();
    honest_echo(limit_beside(alone), "beside the full table");
    if (c.idle) {
      // Once the header clock has closed the crowd and it has come back.
      const uint64_t timeouts = server.listener.read_timeouts.load();
      ASSERT_TRUE(test_wait_until(
          [&] {
            return server.listener.read_timeouts.load() >= timeouts + kTable / 2 &&
                   server.listener.connections_open.load() >= kTable;
          },
          test_load_scaled_ms(20000), 10))
          << "the crowd to be closed at its header clock and fill the table again; timeouts "
          << server.listener.read_timeouts.load() << ", open " << server.listener.connections_open.load();
      honest_echo(limit_beside(alone), "beside the table full again");
    }
    busy.stop();
    idle.stop();
    server.stop();
    printf("[          ] %s: %llu connections displaced, %llu refused\n", c.name,
           (unsigned long long)server.listener.connections_displaced.load(),
           (unsigned long long)server.listener.connections_refused.load());
  }
}

}  // namespace
