// The listener beside crowds that keep within every clock and cap, on real
// loopback sockets: a slow honest body beside a stream of frames sent at
// full speed still gets its turn at the handler, large frames sent at full
// speed rank as quick beside small ones however long they waited for room
// (the handler's line serves them by arrival, not by the age rule), and a
// new address still gets a connection slot when addresses within their
// per-address cap (busy with slow bodies, or idle and reconnecting) fill
// the table. Each honest request must be answered within three times its
// time alone, measured in the same run, or a load-scaled floor when that
// is longer.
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
#include <unordered_map>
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

// Echo frames of 64 KiB sent at once, each on a connection of its own, one
// after another on every connection: a stream of small frames that arrive
// whole at once (they take no time), enough to keep the handler busy.
class EchoStream : public listener_crowd::Connections {
 public:
  explicit EchoStream(const ContentServerSession& s) {
    // Sent again and again: each costs the handler a look at the whole frame.
    for (uint64_t counter = 1; counter <= 16; counter++)
      frames_.push_back(request(s, 0, 0, counter, Bytes(SERVER_ECHO_MAX, (uint8_t)counter)).frame);
  }
  ~EchoStream() override { stop(); }
  uint64_t answered() const { return answered_.load(); }

 protected:
  short events(const Conn& c) const override { return c.sent < frame_size() ? POLLOUT : POLLIN; }
  bool step(Conn& c, short revents) override {
    if (revents == 0) frame_of_[c.fd] = next_++ % frames_.size();  // a new connection: the next frame
    const Bytes& frame = frames_[frame_of_[c.fd]];
    while (c.sent < frame.size()) {
      const ssize_t k = send(c.fd, frame.data() + c.sent, frame.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        c.sent += (size_t)k;
        continue;
      }
      return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS);
    }
    uint8_t reply[4096];
    for (;;) {
      const ssize_t k = recv(c.fd, reply, sizeof reply, MSG_DONTWAIT);
      if (k > 0) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      answered_++;
      return false;
    }
  }

 private:
  size_t frame_size() const { return frames_[0].size(); }
  std::vector<Bytes> frames_;
  std::unordered_map<int, size_t> frame_of_;  // by socket: the frame it sends
  size_t next_ = 0;
  std::atomic<uint64_t> answered_{0};
};

// An object command of `frame_length` bytes in a session no one holds:
// refused once handled.
Bytes unknown_session_frame(size_t frame_length) {
  Bytes frame(frame_length, 0x3E);
  listener_crowd::in_session_header((uint32_t)(frame_length - SERVER_REQUEST_HEADER), frame.data());
  return frame;
}

// Beside a stream of small frames that keeps the handler busy and slow
// paced bodies that fill the memory room: a frame of the largest size held
// in memory, sent at full speed, waits for room with its socket full (the
// kernel holds less than the frame), and a 256 KiB frame goes through the
// spool; both were sent at full speed, so neither is ranked behind the
// stream's newer frames and left for the age rule to bring forward. With
// the handler behind (as on a busy machine) the stream's claims wait for
// room without pause, and the full frame still gets its room.
TEST_F(ListenerFairness, LargeFramesSentAtFullSpeedRankAsQuickBesideSmallFramesAndPacedBodies) {
  server_.listen([](ServerListener* l) {
    l->frame_limit = 1048576;
    l->reply_limit = SERVER_REPLY_LIMIT_MIN;
    l->buffered_limit = 2 * 1048576;
  });
  const Opened s = open_free();
  char honest[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(honest);
  struct Case {
    const char* name;
    size_t frame_length;
    int handler_ms;  // the handler's delay before each frame
  };
  const Case cases[] = {
      {"a frame of the largest size held in memory", SERVER_BODY_MEMORY_MAX, 0},
      {"a 256 KiB chunk through the spool", SERVER_REQUEST_HEADER + 256 * 1024, 0},
      {"a frame of the largest size held in memory, the handler behind", SERVER_BODY_MEMORY_MAX, 5},
  };
  int first = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_listener_test_slow_handler(c.handler_ms);
    struct HandlerBack {
      ~HandlerBack() { server_listener_test_slow_handler(0); }
    } handler_back;
    const Bytes frame = unknown_session_frame(c.frame_length);
    int64_t alone = 0;
    ASSERT_GT(refusal_status(paced_round_trip(server_, honest, frame, 0, test_load_scaled_ms(10000), &alone)), 0)
        << "alone";

    EchoStream stream(s.session);
    ASSERT_TRUE(stream.open(server_.host(), server_.port(), addresses(first++, 2), 16));
    ASSERT_TRUE(test_wait_until([&] { return stream.answered() >= 200; }, test_load_scaled_ms(30000), 10))
        << "the stream to be answered; answered " << stream.answered();
    // Paced bodies fill the room; none can be whole within 12.8 s of its start.
    listener_crowd::PacedFrames paced;
    const uint64_t waits = server_.listener.body_room_waits.load();
    ASSERT_TRUE(paced.open(server_.host(), server_.port(), addresses(first++, 4), 16));
    ASSERT_TRUE(test_wait_until([&] { return server_.listener.body_room_waits.load() > waits + 64; },
                                test_load_scaled_ms(10000), 10))
        << "the paced bodies to fill the memory room";

    const uint64_t aged = server_.listener.frames_aged.load(), answered = stream.answered();
    int64_t took = 0;
    const Bytes reply = paced_round_trip(server_, honest, frame, 0, limit_beside(alone), &took);
    const uint64_t aged_by = server_.listener.frames_aged.load() - aged;
    printf("[          ] %s: alone %lld ms, beside %lld ms; the stream answered %llu meanwhile, %llu frames aged\n",
           c.name, (long long)alone, (long long)took, (unsigned long long)(stream.answered() - answered),
           (unsigned long long)aged_by);
    fflush(stdout);
    EXPECT_GT(refusal_status(reply), 0) << "an answer within " << limit_beside(alone) << " ms";
    ASSERT_EQ(paced.frames_finished(), 0u) << "a paced body was whole while the frame was timed";
    if (c.handler_ms == 0) EXPECT_EQ(aged_by, 0u) << "no frame was left for the age rule to bring forward";
    paced.stop();
    stream.stop();
  }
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
