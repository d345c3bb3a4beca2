// The listener's framing on loopback and in process: what is refused before
// any decryption, the announced-size check before the body is read, node
// indexes, failed tags, retransmissions and replays, the echo limit, the
// request budget, the probe rate limit, clients too slow to finish their
// header or body, the memory bound (bodies holding what they sent, waiting
// in line for room, and replies waiting for room or refused; replies nobody
// reads giving their room up) and the spool for bodies too large for memory.
#include "server/request_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.h"
#include "server/listener_crowd_test_support.h"
#include "server/listener_test_support.h"
#include "server/object_command_test_support.h"
#include "server/object_probe.h"
#include "server/object_store.h"
#include "testing/fs_test_support.h"
#include "testing/wait_test_support.h"

namespace {

using namespace listener_test;

const Bytes kHello = {'h', 'i'};

// A connected socket to the listener; -1 on failure.
int connect_to(const ServerParts& s) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  inet_pton(AF_INET, s.host(), &sa.sin_addr);
  if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (empty when it closed
// without a reply).
Bytes read_to_close(int fd) {
  Bytes out;
  uint8_t buf[4096];
  ssize_t k;
  while ((k = recv(fd, buf, sizeof buf, 0)) > 0) out.insert(out.end(), buf, buf + k);
  return out;
}

Bytes send_raw(const ServerParts& s, const Bytes& bytes) {
  const int fd = connect_to(s);
  if (fd < 0) return {};
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  Bytes out = read_to_close(fd);
  close(fd);
  return out;
}

class Listener : public ::testing::Test {
 protected:
  // A free session opened in process.
  Opened open_free() {
    const OpenFrame o = open_frame(key_context(server_.vault, server_clock_now()), false);
    Opened s = parse_open(server_.handle(o.frame), o);
    EXPECT_EQ(s.status, 250);
    return s;
  }
  ServerParts server_;
};

// One change to a valid in-session frame, refused with 106 before decryption.
struct Mangle {
  const char* name;
  void (*apply)(Bytes* f);
};

TEST_F(Listener, MalformedFramesAreRefusedWith106) {
  Opened s = open_free();
  const Bytes good = request(s.session, 0, 0, 5, kHello).frame;
  const Mangle cases[] = {
      {"version 2 with byte 8 other than 1", [](Bytes* f) { (*f)[8] = 2; }},
      {"version 3", [](Bytes* f) { (*f)[0] = 3; }},
      {"no trailer", [](Bytes* f) { f->back() = 0; }},
      {"a 17-byte in-session body",
       [](Bytes* f) {
         f->resize(64 + 17);
         be_put32(f->data() + 10, 17);
         (*f)[79] = (*f)[80] = 0x3E;
       }},
      {"counter 0", [](Bytes* f) { memset(f->data() + 39, 0, 8); }},
      {"counter 2^64-1", [](Bytes* f) { memset(f->data() + 39, 0xFF, 8); }},
      {"nonce with its top bit set", [](Bytes* f) { (*f)[27] |= 0x80; }},
      {"one byte more than announced", [](Bytes* f) { f->push_back(0x3E); }},
      {"shorter than a header", [](Bytes* f) { f->resize(40); }},
  };
  for (const Mangle& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = good;
    c.apply(&f);
    EXPECT_EQ(refusal_status(server_.handle(f)), SERVER_STATUS_MALFORMED);
  }
  // The untouched frame is still new to the session.
  EXPECT_EQ(parse(server_.handle(good), s.session, request(s.session, 0, 0, 5, kHello).iv).refused, 0);
}

TEST_F(Listener, AConfiguredNodeIdRefusesOtherIndexes) {
  Opened s = open_free();
  server_.context.node_id = 7;
  Request r = request(s.session, 0, 0, 1, kHello, 8);
  EXPECT_EQ(refusal_status(server_.handle(r.frame)), SERVER_STATUS_MALFORMED);
  EXPECT_EQ(server_.handle(r.frame)[0], 8);  // the refusal names the request's index
  server_.context.node_id = 0;
  EXPECT_EQ(parse(server_.handle(r.frame), s.session, r.iv).status, 250);  // index 8 under node_id 0
}

TEST_F(Listener, AWrongTagIs105AndTheCounterStays) {
  Opened s = open_free();
  Request r = request(s.session, 0, 0, 1, kHello);
  Bytes bad = r.frame;
  bad[48] ^= 1;
  EXPECT_EQ(refusal_status(server_.handle(bad)), SERVER_STATUS_AUTH_FAILED);
  Reply ok = parse(server_.handle(r.frame), s.session, r.iv);  // the same counter again
  EXPECT_EQ(ok.status, 250);
  EXPECT_EQ(ok.body, kHello);
}

// Session ids travel in clear: frames that do not decrypt leave the budget
// alone, and are bounded by a count of their own.
TEST_F(Listener, ForgedFramesDoNotUseTheBudget) {
  Opened s = open_free();
  server_.context.max_requests = 6;  // three decrypted requests, six failed ones
  for (uint64_t counter = 1; counter <= 5; counter++) {
    Bytes forged = request(s.session, 0, 0, counter, kHello).frame;
    forged[48] ^= 1;
    EXPECT_EQ(refusal_status(server_.handle(forged)), SERVER_STATUS_AUTH_FAILED) << counter;
  }
  for (uint64_t counter = 1; counter <= 2; counter++) {
    Request r = request(s.session, 0, 0, counter, kHello);
    EXPECT_EQ(parse(server_.handle(r.frame), s.session, r.iv).status, 250) << counter;
  }
  // The sixth forgery reaches the bound: the session closes with budget left.
  Bytes forged = request(s.session, 0, 0, 3, kHello).frame;
  forged[48] ^= 1;
  EXPECT_EQ(refusal_status(server_.handle(forged)), SERVER_STATUS_AUTH_FAILED);
  Request after = request(s.session, 0, 0, 3, kHello);
  EXPECT_EQ(parse(server_.handle(after.frame), s.session, after.iv).status, SERVER_STATUS_CLOSED);
}

TEST_F(Listener, RetransmissionsGetTheSameBytesUntilALaterRequest) {
  Opened s = open_free();
  Request first = request(s.session, 0, 0, 1, kHello);
  const Bytes a = server_.handle(first.frame);
  EXPECT_EQ(parse(a, s.session, first.iv).status, 250);
  EXPECT_EQ(server_.handle(first.frame), a);
  // The same counter with other bytes is no retransmission.
  EXPECT_EQ(refusal_status(server_.handle(request(s.session, 0, 0, 1, kHello).frame)), SERVER_STATUS_REPLAY);
  EXPECT_EQ(parse(server_.handle(request(s.session, 0, 0, 2, kHello).frame), s.session, first.iv).refused, 0);
  EXPECT_EQ(refusal_status(server_.handle(first.frame)), SERVER_STATUS_REPLAY);
  EXPECT_EQ(server_.context.echo_count, 2u);
}

TEST_F(Listener, EchoUpTo65536Bytes) {
  Opened s = open_free();
  Request fits = request(s.session, 0, 0, 1, Bytes(65536, 0x5A));
  Reply r = parse(server_.handle(fits.frame), s.session, fits.iv);
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(r.body.size(), 65536u);
  Request over = request(s.session, 0, 0, 2, Bytes(65537, 0x5A));
  EXPECT_EQ(parse(server_.handle(over.frame), s.session, over.iv).status, SERVER_STATUS_MALFORMED);
}

TEST_F(Listener, UnknownSessionsGroupsAndAUsedUpBudget) {
  Opened s = open_free();
  ContentServerSession stranger = s.session;
  stranger.handle[0] ^= 0xFF;
  EXPECT_EQ(refusal_status(server_.handle(request(stranger, 0, 0, 1, kHello).frame)), SERVER_STATUS_NO_SESSION);
  Request other = request(s.session, 9, 1, 1, kHello);
  EXPECT_EQ(parse(server_.handle(other.frame), s.session, other.iv).status, SERVER_STATUS_MALFORMED);
  // Two decrypted requests use 4 of a budget of 5: the third closes the session.
  server_.context.max_requests = 5;
  Request second = request(s.session, 0, 0, 2, kHello);
  EXPECT_EQ(parse(server_.handle(second.frame), s.session, second.iv).status, 250);
  Request third = request(s.session, 0, 0, 3, kHello);
  EXPECT_EQ(parse(server_.handle(third.frame), s.session, third.iv).status, SERVER_STATUS_CLOSED);
  Request fourth = request(s.session, 0, 0, 4, kHello);
  EXPECT_EQ(parse(server_.handle(fourth.frame), s.session, fourth.iv).status, SERVER_STATUS_CLOSED);
}

TEST_F(Listener, AnOversizedBodyIsRefusedBeforeItIsRead) {
  server_.listen();
  Opened s = open_free();
  Bytes header = request(s.session, 0, 0, 1, kHello).frame;
  header.resize(64);
  be_put32(header.data() + 10, (uint32_t)(SERVER_FRAME_LIMIT_DEFAULT - 63));
  const int fd = connect_to(server_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL), 64);
  // No body byte is sent: the refusal comes anyway.
  EXPECT_EQ(refusal_status(read_to_close(fd)), SERVER_STATUS_MALFORMED);
  close(fd);
  EXPECT_EQ(server_.listener.oversize_refusals.load(), 1u);
}

TEST_F(Listener, ASilentClientIsDroppedAndTheNextIsServed) {
  server_.listen([](ServerListener* l) { l->header_timeout_ms = 200; });
  const int silent = connect_to(server_);
  ASSERT_GE(silent, 0);
  Opened s = open_free();
  Request r = request(s.session, 0, 0, 1, kHello);
  EXPECT_EQ(parse(round_trip(server_, r.frame), s.session, r.iv).status, 250);
  EXPECT_TRUE(read_to_close(silent).empty());
  close(silent);
  EXPECT_EQ(server_.listener.read_timeouts.load(), 1u);
}

TEST_F(Listener, ATricklingBodyIsDroppedAtItsDeadline) {
  server_.listen([](ServerListener* l) { l->body_timeout_ms = 300; });
  Opened s = open_free();
  const Bytes frame = request(s.session, 0, 0, 1, Bytes(100, 1)).frame;
  const int fd = connect_to(server_);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(send(fd, frame.data(), 64, MSG_NOSIGNAL), 64);
  // One byte every 50 ms: every wait is short, the whole body is not.
  bool closed = false;
  for (size_t i = 64; i < frame.size() && !closed; i++) {
    if (send(fd, &frame[i], 1, MSG_NOSIGNAL) != 1) closed = true;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 50) > 0) closed = true;  // the server closed
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(read_to_close(fd).empty());
  close(fd);
  EXPECT_EQ(server_.listener.read_timeouts.load(), 1u);
  EXPECT_EQ(server_.context.echo_count, 0u);
}

// A connected socket to the listener from `source` (another loopback address); -1 on failure.
int connect_from(const char* source, const ServerParts& s) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  inet_pton(AF_INET, s.host(), &sa.sin_addr);
  if (bind(fd, (sockaddr*)&from, sizeof from) != 0 || connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections over a cap (per address, then overall) are closed at once;
// those under it are still served. A new address finding the table full
// makes room when another address holds two slots more than it: that
// address's connection silent longest is closed.
TEST_F(Listener, ConnectionsOverACapAreClosedAtOnce) {
  server_.listen([](ServerListener* l) {
    l->max_per_address = 2;
    l->max_connections = 3;
  });
  char other[TESTNET_ADDRESS_SIZE], third[TESTNET_ADDRESS_SIZE], fourth[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(other);
  testnet_unique_address(third);
  testnet_unique_address(fourth);
  const int a = connect_to(server_);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(test_wait_until([&] { return server_.listener.connections_open.load() == 1; }, 10000))
      << "the listener to accept the first connection";
  const int b = connect_to(server_);
  ASSERT_GE(b, 0);
  const int over_address = connect_to(server_);
  ASSERT_GE(over_address, 0);
  EXPECT_TRUE(read_to_close(over_address).empty());
  close(over_address);
  const int c = connect_from(other, server_);
  ASSERT_GE(c, 0);
  // The table is full; the third address displaces the first connection.
  const int d = connect_from(third, server_);
  ASSERT_GE(d, 0);
  EXPECT_TRUE(read_to_close(a).empty());
  EXPECT_EQ(server_.listener.connections_displaced.load(), 1u);
  // Now no address holds two slots more than a fourth: it is refused.
  const int over_all = connect_from(fourth, server_);
  ASSERT_GE(over_all, 0);
  EXPECT_TRUE(read_to_close(over_all).empty());
  close(over_all);
  Opened s = open_free();
  for (int fd : {c, d}) {
    const Request r = request(s.session, 0, 0, fd == c ? 1 : 2, kHello);
    ASSERT_EQ(send(fd, r.frame.data(), r.frame.size(), MSG_NOSIGNAL), (ssize_t)r.frame.size());
    EXPECT_EQ(parse(read_to_close(fd), s.session, r.iv).status, 250);
  }
  for (int fd : {a, b, c, d}) close(fd);
  EXPECT_EQ(server_.listener.connections_refused.load(), 2u);
  EXPECT_EQ(server_.listener.connections_displaced.load(), 1u);
}

// With the least room (one frame and one reply), a body waits in line until
// the frame in hand is done, and is then served.
// A listener at its smallest limits (frames of a few KiB, the least reply
// limit, a memory limit at or below what those two add up to) still
// answers frames with a body: the memory limit is never below what the
// room policy keeps back for one frame and one reply.
TEST_F(Listener, FramesWithABodyAreAnsweredAtTheSmallestLimits) {
  struct Case {
    const char* name;
    uint64_t buffered_limit;
  };
  constexpr uint64_t kFrameLimit = SERVER_REQUEST_HEADER + 4096;
  const Case cases[] = {
      {"the least memory limit", 1},
      {"a memory limit a little above the frame and reply limits", kFrameLimit + SERVER_REPLY_LIMIT_MIN + 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static uint64_t limit;
    limit = c.buffered_limit;
    ServerParts server;
    server.listen([](ServerListener* l) {
      l->frame_limit = kFrameLimit;
      l->reply_limit = SERVER_REPLY_LIMIT_MIN;
      l->buffered_limit = limit;
      l->body_timeout_ms = 2000;  // a body left waiting is closed unanswered within 2 s
    });
    const OpenFrame o = open_frame(key_context(server.vault, server_clock_now()), false);
    const Opened s = parse_open(server.handle(o.frame), o);
    ASSERT_EQ(s.status, 250);
    uint64_t counter = 0;
    for (const size_t payload : {(size_t)2, (size_t)4000}) {
      const Bytes data(payload, (uint8_t)payload);
      const Request r = request(s.session, 0, 0, ++counter, data);
      const Reply reply = parse(round_trip(server, r.frame), s.session, r.iv);
      EXPECT_EQ(reply.status, 250) << "an echo of " << payload << " bytes";
      EXPECT_EQ(reply.body, data);
    }
    EXPECT_EQ(server.listener.read_timeouts.load(), 0u);
  }
}

TEST_F(Listener, ABodyWaitsForRoomAndIsThenServed) {
  server_.listen([](ServerListener* l) {
    l->frame_limit = 70000;
    l->reply_limit = SERVER_REPLY_LIMIT_MIN;
    l->buffered_limit = 1;
  });
  Opened s = open_free();
  const Request big = request(s.session, 0, 0, 1, Bytes(60000, 1));
  const int holder = connect_to(server_);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(send(holder, big.frame.data(), 64, MSG_NOSIGNAL), 64);  // the oldest: room for its whole frame
  ASSERT_TRUE(test_wait_until([&] { return server_.listener.bodies_open.load() == 1; }, 10000))
      << "the listener to read the first header";
  const Request small = request(s.session, 0, 0, 2, Bytes(20000, 2));
  Bytes small_reply;
  std::thread second([&] { small_reply = round_trip(server_, small.frame); });
  const bool waited = test_wait_until([&] { return server_.listener.body_room_waits.load() >= 2; }, 10000);
  send(holder, big.frame.data() + 64, big.frame.size() - 64, MSG_NOSIGNAL);
  const Bytes big_reply = read_to_close(holder);
  close(holder);
  second.join();
  ASSERT_TRUE(waited) << "the second body to wait for room";
  EXPECT_EQ(parse(big_reply, s.session, big.iv).status, 250);
  EXPECT_EQ(parse(small_reply, s.session, small.iv).status, 250);
  server_.stop();
  EXPECT_LE(server_.listener.buffered_peak.load(), 70000u + SERVER_REPLY_LIMIT_MIN);
  EXPECT_EQ(server_.listener.buffered.load(), 0u);
}

// Bodies that announce much and send little hold what they sent: with eight
// of them announcing more than the whole room (five fill it), an echo is
// answered at once.
TEST_F(Listener, TricklingBodiesHoldWhatTheySentNotWhatTheyAnnounced) {
  constexpr uint64_t kFrame = 70000;
  server_.listen([](ServerListener* l) {
    l->frame_limit = kFrame;
    l->reply_limit = SERVER_REPLY_LIMIT_MIN;
    l->buffered_limit = 5 * kFrame;
  });
  Opened s = open_free();
  Bytes header = request(s.session, 0, 0, 1, kHello).frame;
  header.resize(65);  // the header and one body byte
  be_put32(header.data() + 10, (uint32_t)(kFrame - 64));
  std::vector<int> slow;
  for (int i = 0; i < 8; i++) {
    const int fd = connect_to(server_);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
    ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL), (ssize_t)header.size());
  }
  ASSERT_TRUE(test_wait_until([&] { return server_.listener.bodies_open.load() == 8; }, 10000))
      << "the listener to read the eight headers";
  EXPECT_LE(server_.listener.buffered.load(), 8u * SERVER_BODY_STEP);
  const Request echo = request(s.session, 0, 0, 2, Bytes(30000, 3));
  Reply r = parse(round_trip(server_, echo.frame), s.session, echo.iv);
  EXPECT_EQ(r.status, 250);
  EXPECT_EQ(r.body, Bytes(30000, 3));
  for (int fd : slow) close(fd);
  server_.stop();
  EXPECT_EQ(server_.listener.body_room_waits.load(), 0u);
  EXPECT_LE(server_.listener.buffered_peak.load(), 5 * kFrame);
}

std::string g_spool_dir;  // the spool folder of the next listen()

// Frames too large for memory go through the spool folder, which the loop
// clears of what a crash left at its start and never leaves a name in: a
// spooled frame is read back whole (it decrypts; its echo is refused only as
// too long). A second body from one address waits past its address's share
// while another address's body is read; it goes on when the first ends.
TEST_F(Listener, LargeBodiesGoThroughTheSpoolWithinItsBoundAndEachAddressShare) {
  TestDir dir("listener_spool");
  g_spool_dir = dir.path() + "/spool";
  ASSERT_EQ(file_io_make_dir(g_spool_dir.c_str(), false), RESULT_SUCCESS);
  ASSERT_TRUE(test_write_file(g_spool_dir + "/body-0123456789abcdef", "left by a crash"));
  ASSERT_TRUE(test_write_file(g_spool_dir + "/keep", "not the spool's"));
  server_.listen([](ServerListener* l) {
    l->frame_limit = 300000;
    l->spool_limit = 600000;
    l->spool_per_address = 300000;
    ASSERT_EQ(server_listener_set_spool_dir(l, g_spool_dir.c_str()), 0);
  });
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(g_spool_dir)) out.push_back(e.path().filename());
    return out;
  };
  EXPECT_EQ(names(), std::vector<std::string>{"keep"});

  Opened s = open_free();
  const Request big = request(s.session, 0, 0, 1, Bytes(200000, 7));
  const Reply r = parse(round_trip(server_, big.frame), s.session, big.iv);
  EXPECT_EQ(r.rc, RESULT_SUCCESS);
  EXPECT_EQ(r.status, SERVER_STATUS_MALFORMED);
  EXPECT_EQ(server_.listener.spool_waits.load(), 0u);

  Bytes header = request(s.session, 0, 0, 2, kHello).frame;
  header.resize(65);
  be_put32(header.data() + 10, 250000);
  char other[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(other);
  const int first = connect_to(server_), second = connect_to(server_);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  for (int fd : {first, second}) ASSERT_EQ(send(fd, header.data(), header.size(), MSG_NOSIGNAL), 65);
  EXPECT_TRUE(test_wait_until(
      [&] { return server_.listener.spool_files.load() == 1 && server_.listener.spool_waiting.load() == 1; }, 10000))
      << "one body to be spooled and the second of the same address to wait";
  const int elsewhere = connect_from(other, server_);
  ASSERT_GE(elsewhere, 0);
  ASSERT_EQ(send(elsewhere, header.data(), header.size(), MSG_NOSIGNAL), 65);
  EXPECT_TRUE(test_wait_until([&] { return server_.listener.spool_files.load() == 2; }, 10000))
      << "another address's body to be spooled beside the waiting one";
  EXPECT_EQ(server_.listener.spool_waiting.load(), 1u);
  close(first);
  EXPECT_TRUE(test_wait_until(
      [&] { return server_.listener.spool_waiting.load() == 0 && server_.listener.spool_files.load() == 2; }, 10000))
      << "the waiting body to take the room the first gave back";
  EXPECT_EQ(names(), std::vector<std::string>{"keep"});
  for (int fd : {second, elsewhere}) close(fd);
  server_.stop();
  EXPECT_EQ(server_.listener.spooled.load(), 0u);
  EXPECT_EQ(server_.listener.spool_files.load(), 0u);
  EXPECT_EQ(server_.listener.spool_written.load(), 0u);
  EXPECT_LE(server_.listener.spooled_peak.load(), 600000u);
  EXPECT_LE(server_.listener.spooled_address_peak.load(), 300000u);
  EXPECT_EQ(server_.listener.spool_waits.load(), 1u);
  EXPECT_EQ(server_.listener.buffered.load(), 0u);
}

// A spool that cannot make, write or read back a body's file (a full or
// failing disk, a folder gone) answers with a refusal (106), as when memory
// runs short, instead of closing without a word; what the body took is given
// back, and the next body goes through the spool as before.
TEST_F(Listener, ASpoolFailureIsAnsweredAndGivesBackItsRoom) {
  TestDir dir("listener_spool_fault");
  g_spool_dir = dir.path() + "/spool";
  ASSERT_EQ(file_io_make_dir(g_spool_dir.c_str(), false), RESULT_SUCCESS);
  server_.listen([](ServerListener* l) {
    l->frame_limit = 300000;
    ASSERT_EQ(server_listener_set_spool_dir(l, g_spool_dir.c_str()), 0);
  });
  Opened s = open_free();
  uint64_t counter = 0;
  // A spooled echo: decrypted and answered (refused only as too long) when
  // the spool works.
  auto spooled_echo = [&] {
    const Request big = request(s.session, 0, 0, ++counter, Bytes(200000, 7));
    return std::make_pair(round_trip(server_, big.frame), big);
  };
  struct Case {
    const char* name;
    ServerSpoolFault fault;
    bool folder_gone;  // a real failure: the folder removed under the server
  };
  const Case cases[] = {
      {"no file can be made", SERVER_SPOOL_FAIL_MAKE, false},
      {"the spool folder is gone", SERVER_SPOOL_FAIL_MAKE, true},
      {"a write fails", SERVER_SPOOL_FAIL_WRITE, false},
      {"the read-back fails", SERVER_SPOOL_FAIL_READ, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folder_gone) {
      std::filesystem::remove_all(g_spool_dir);
    } else {
      server_listener_test_fail_spool(c.fault, 1);
    }
    EXPECT_EQ(refusal_status(spooled_echo().first), SERVER_STATUS_MALFORMED);
    server_listener_test_fail_spool(c.fault, 0);
    if (c.folder_gone) ASSERT_EQ(file_io_make_dir(g_spool_dir.c_str(), false), RESULT_SUCCESS);
    EXPECT_TRUE(test_wait_until([&] { return server_.listener.spool_files.load() == 0; }, 10000))
        << "the failed body's file to be given back";
    EXPECT_EQ(server_.listener.spooled.load(), 0u);
    EXPECT_EQ(server_.listener.spool_written.load(), 0u);
    const auto [reply, big] = spooled_echo();
    const Reply r = parse(reply, s.session, big.iv);
    EXPECT_EQ(r.rc, RESULT_SUCCESS);
    EXPECT_EQ(r.refused, 0);
    EXPECT_EQ(r.status, SERVER_STATUS_MALFORMED);
  }
  server_.stop();
  EXPECT_EQ(server_.listener.spool_files.load(), 0u);
  EXPECT_EQ(server_.listener.bodies_open.load(), 0u);
  EXPECT_EQ(server_.listener.buffered.load(), 0u);
}

TEST_F(Listener, The31stProbeInAWindowIsClosedUnanswered) {
  TestDir dir("listener_probe");
  ObjectStore store;
  ASSERT_EQ(object_store_open(&store, dir.path().c_str()), 0);
  ProbeLimiter limiter;
  probe_limiter_init(&limiter, 0, 0);
  server_.context.object_store = &store;
  server_.listen(nullptr, &limiter);
  for (int i = 0; i < 30; i++) {
    const Bytes answer = send_raw(server_, probe_frame());
    ASSERT_EQ(answer.size(), SERVER_PROBE_REPLY_LEN) << i;
    EXPECT_EQ(answer[2], 250);
    EXPECT_EQ(answer[3], 6);
  }
  EXPECT_TRUE(send_raw(server_, probe_frame()).empty());
  server_.stop();
  EXPECT_EQ(server_.listener.probes_answered.load(), 30u);
  EXPECT_EQ(server_.listener.probes_limited.load(), 1u);
  probe_limiter_destroy(&limiter);
  object_store_close(&store);
}

// Every ticket confirmed for the coin the client named: paid sessions.
int confirm_every_ticket(uint8_t, uint32_t, int8_t denomination, uint32_t serial, void*, uint32_t* confirmed,
                         int8_t* named_denomination, uint32_t* named_serial) {
  *confirmed = 1;
  *named_denomination = denomination;
  *named_serial = serial;
  return 0;
}

// A connection whose reading side is narrow (a small receive buffer and
// segment size, so the server's socket takes little of a reply), or -1.
int connect_narrow(const ServerParts& s) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const int buffer = 4096, segment = 536;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  inet_pton(AF_INET, s.host(), &sa.sin_addr);
  if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything each connection receives until the server closes it, read side
// by side; false when they are not all closed within `timeout_ms`.
bool read_all_to_close(const std::vector<int>& fds, std::vector<Bytes>* out, int timeout_ms) {
  out->assign(fds.size(), Bytes());
  std::vector<bool> open(fds.size(), true);
  size_t left = fds.size();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (left > 0 && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> pfds;
    for (size_t i = 0; i < fds.size(); i++) pfds.push_back({open[i] ? fds[i] : -1, POLLIN, 0});
    if (poll(pfds.data(), pfds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!open[i] || !pfds[i].revents) continue;
      uint8_t buf[65536];
      const ssize_t k = recv(fds[i], buf, sizeof buf, 0);
      if (k > 0) {
        (*out)[i].insert((*out)[i].end(), buf, buf + k);
      } else {
        open[i] = false;
        left--;
      }
    }
  }
  return left == 0;
}

class ListenerReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0);
    store_.writable = 1;
    objcmd_test::ObjectClient objects(&store_);
    ASSERT_NO_FATAL_FAILURE(objects.store_object(1, kObject, data_));
    server_.context.object_store = &store_;
    server_.context.redeemer = &redeemer_;
  }
  void TearDown() override {
    server_.stop();
    object_store_close(&store_);
  }

  // A paid session, opened in process before the listener runs.
  Opened open_paid() {
    const OpenFrame o = open_frame(key_context(server_.vault, server_clock_now(), kAllNodes, true), true);
    Opened s = parse_open(server_.handle(o.frame), o);
    EXPECT_EQ(s.status, 250);
    return s;
  }
  // GET_RANGE of the object's first `length` bytes as the session's first request.
  Request get_range(const Opened& s, uint32_t length) {
    ObjectRequest r = objcmd_test::ObjectClient::request(7000);
    memcpy(r.get_range.object_id, objcmd_test::id16(kObject).data(), 16);
    r.get_range.file_type = 3;
    r.get_range.range_length = length;
    objcmd_test::ObjectClient objects(&store_);
    return request(s.session, 6, OBJECT_CMD_GET_RANGE, 1, objects.encode(OBJECT_CMD_GET_RANGE, r));
  }

  static constexpr uint8_t kObject = 9;
  TestDir dir_{"listener_replies"};
  ObjectStore store_;
  const Bytes data_ = objcmd_test::pattern(256 * 1024, 5);
  TicketRedeemer redeemer_{confirm_every_ticket, nullptr, nullptr, 0};
  ServerParts server_{32};
};

// Small frames whose replies are large, from clients that do not read at
// first: the frame and reply bytes held never pass the limit (frames wait
// for room for their reply), and once the clients read, every request has
// its answer; a range whose reply would pass the reply limit is refused.
TEST_F(ListenerReplies, RepliesWaitForRoomAndEveryRequestIsAnswered) {
  constexpr uint64_t kLimit = 1048576;
  constexpr uint32_t kRange = 160 * 1024;  // a reply of about 164 KB
  constexpr int kClients = 16;             // 2.6 MB of replies in all
  struct Case {
    const char* name;
    uint32_t range;
    int32_t status;
  };
  std::vector<Case> cases(kClients, Case{"a range that fits", kRange, 250});
  cases.push_back(Case{"a range whose reply passes the reply limit", 256 * 1024, SERVER_STATUS_MALFORMED});
  std::vector<Opened> sessions;
  std::vector<Request> requests;
  for (const Case& c : cases) {
    sessions.push_back(open_paid());
    requests.push_back(get_range(sessions.back(), c.range));
  }
  server_.listen([](ServerListener* l) {
    l->frame_limit = 4096;
    l->reply_limit = 200000;
    l->buffered_limit = kLimit;
  });
  std::vector<int> fds;
  for (const Request& r : requests) {
    const int fd = connect_narrow(server_);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
    ASSERT_EQ(send(fd, r.frame.data(), r.frame.size(), MSG_NOSIGNAL), (ssize_t)r.frame.size());
  }
  const bool waited = test_wait_until([&] { return server_.listener.reply_room_waits.load() > 0; }, 20000);
  EXPECT_TRUE(waited) << "a frame to wait for room for its reply";
  EXPECT_LE(server_.listener.buffered.load(), kLimit);
  std::vector<Bytes> replies;
  const bool all = read_all_to_close(fds, &replies, 60000);
  for (int fd : fds) close(fd);
  ASSERT_TRUE(all) << "every connection to get its reply and be closed";
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(std::string(cases[i].name) + " #" + std::to_string(i));
    const Reply r = parse(replies[i], sessions[i].session, requests[i].iv);
    ASSERT_EQ(r.status, cases[i].status);
    if (r.status != 250) continue;
    ASSERT_GE(r.body.size(), 1u + kRange);
    EXPECT_EQ(r.body[0], OBJECT_STATUS_SUCCESS);
    EXPECT_TRUE(std::equal(r.body.end() - kRange, r.body.end(), data_.begin()));
  }
  server_.stop();
  RecordProperty("buffered_peak", std::to_string(server_.listener.buffered_peak.load()));
  RecordProperty("reply_room_waits", std::to_string(server_.listener.reply_room_waits.load()));
  EXPECT_LE(server_.listener.buffered_peak.load(), kLimit);
  EXPECT_EQ(server_.listener.buffered.load(), 0u);
}

// Clients that send a request and never read, over narrow sockets, so their
// replies stay in the server's memory (on loopback the kernel would
// otherwise take most of any reply): 256 connections from four addresses,
// each asking one paid session for a MiB of an object (each reply holding a
// piece of it), or 1,200 from 20 addresses, each asking a free session of
// its own for a 64 KiB echo; either more than the room holds. Round after
// round of them, with the default limits, another client's small echo is
// answered within three times its time alone (or a load-scaled limit, when
// longer): the replies nobody reads lose their room before it waits.
struct NonReadersCase {
  const char* name;
  bool paid;       // GET_RANGE of a MiB in one paid session; else 64 KiB echoes in free sessions
  size_t sources;  // addresses
  size_t count;    // connections, spread round the addresses
};

void PrintTo(const NonReadersCase& c, std::ostream* out) { *out << c.name; }

class ListenerNonReaders : public ::testing::TestWithParam<NonReadersCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0);
    store_.writable = 1;
    objcmd_test::ObjectClient objects(&store_);
    const Bytes object = objcmd_test::pattern(kRange, 6);
    ASSERT_EQ(objects.begin(1, kObject, object).status, OBJECT_STATUS_SUCCESS);
    constexpr size_t kPiece = 256 * 1024;  // in ranges of the store's preferred size
    for (size_t at = 0; at < object.size(); at += kPiece)
      ASSERT_EQ(objects.put(1, at, object.data() + at, kPiece).status, OBJECT_STATUS_SUCCESS);
    ASSERT_EQ(objects.commit(1, object).status, OBJECT_STATUS_SUCCESS);
    server_.context.object_store = &store_;
    server_.context.redeemer = &redeemer_;
  }
  void TearDown() override {
    attack_.stop();
    server_.stop();
    object_store_close(&store_);
  }

  // Opened in process before the listener runs.
  Opened open_session(bool paid) {
    const OpenFrame o = open_frame(key_context(server_.vault, server_clock_now(), kAllNodes, paid), paid);
    Opened s = parse_open(server_.handle(o.frame), o);
    EXPECT_EQ(s.status, 250);
    return s;
  }
  Bytes get_range(const Opened& s, uint64_t counter) {
    ObjectRequest r = objcmd_test::ObjectClient::request(7000 + counter);
    memcpy(r.get_range.object_id, objcmd_test::id16(kObject).data(), 16);
    r.get_range.file_type = 3;
    r.get_range.range_length = kRange;
    objcmd_test::ObjectClient objects(&store_);
    return request(s.session, 6, OBJECT_CMD_GET_RANGE, counter, objects.encode(OBJECT_CMD_GET_RANGE, r)).frame;
  }

  // The honest client's echo of two bytes from its own address: its reply
  // and how long it took (from connecting to the server's close).
  Bytes honest_echo(uint64_t counter, long long* took_ms) {
    const Request r = request(honest_.session, 0, 0, counter, kHello);
    const auto began = std::chrono::steady_clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, honest_address_, &from.sin_addr);
    to.sin_port = htons(server_.port());
    inet_pton(AF_INET, server_.host(), &to.sin_addr);
    Bytes out;
    if (bind(fd, (sockaddr*)&from, sizeof from) == 0 && connect(fd, (sockaddr*)&to, sizeof to) == 0 &&
        send(fd, r.frame.data(), r.frame.size(), MSG_NOSIGNAL) == (ssize_t)r.frame.size()) {
      std::vector<Bytes> replies;
      if (read_all_to_close({fd}, &replies, 60000)) out = replies[0];
    }
    close(fd);
    *took_ms =
        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
    const Reply reply = parse(out, honest_.session, r.iv);
    EXPECT_EQ(reply.status, 250) << "the honest echo's reply (" << out.size() << " bytes)";
    return reply.body;
  }

  static constexpr uint8_t kObject = 4;
  static constexpr uint32_t kRange = 1048576;
  TestDir dir_{"listener_non_readers"};
  ObjectStore store_;
  TicketRedeemer redeemer_{confirm_every_ticket, nullptr, nullptr, 0};
  ServerParts server_{2100};
  Opened honest_;
  char honest_address_[TESTNET_ADDRESS_SIZE] = {};
  listener_crowd::NonReaders attack_;
};

TEST_P(ListenerNonReaders, RepliesNobodyReadsDoNotHoldUpAnotherClient) {
  const NonReadersCase& c = GetParam();
  honest_ = open_session(false);
  std::vector<Opened> sessions;
  for (size_t i = 0; i < (c.paid ? 1 : c.count); i++) sessions.push_back(open_session(c.paid));
  server_.listen();  // the default limits: 64 MiB of frames and replies
  testnet_unique_address(honest_address_);
  std::vector<std::string> sources;
  for (size_t i = 0; i < c.sources; i++) {
    char a[TESTNET_ADDRESS_SIZE];
    testnet_unique_address(a);
    sources.push_back(a);
  }

  uint64_t counter = 1;
  std::vector<long long> alone(3);
  for (long long& took : alone) ASSERT_EQ(honest_echo(counter++, &took), kHello);
  std::sort(alone.begin(), alone.end());
  const long long alone_ms = std::max(alone[1], 1LL);  // the median
  // The floor leaves the handler time to seal the ranges ahead of the echo
  // (a sanitizer build takes seconds); a reply held whole for its reader
  // kept every echo out for 14 s.
  const long long limit_ms = std::max<long long>(3 * alone_ms, test_load_scaled_ms(5000));

  const size_t count = c.count;
  const bool paid = c.paid;
  ASSERT_TRUE(attack_.open(server_.host(), server_.port(), sources, count, [&, count, paid](size_t i, int round) {
    const uint64_t n = (uint64_t)round * count + i + 1;  // in the one paid session, in sending order
    if (paid) return get_range(sessions[0], n);
    return request(sessions[i].session, 0, 0, (uint64_t)round + 1, Bytes(SERVER_ECHO_MAX, (uint8_t)i)).frame;
  }));
  // Replies of this many non-readers fill five eighths of the room.
  const uint64_t reply = paid ? kRange : SERVER_ECHO_MAX;
  const size_t holding = (size_t)(SERVER_BUFFERED_LIMIT_DEFAULT / 8 * 5 / reply);
  ServerListener& l = server_.listener;
  long long most_ms = 0;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (round > 0) attack_.next_round();
    ASSERT_TRUE(test_wait_until([&] { return attack_.answered() >= holding; }, test_load_scaled_ms(30000), 5))
        << "replies to " << holding << " non-readers to fill the server's memory room; " << attack_.answered()
        << " were answered, " << attack_.sent_whole() << " frames sent whole, the server holds " << l.buffered.load()
        << " bytes";
    // The first echo meets the rest of the non-readers' requests in line
    // before it; the second, most of them holding their replies.
    for (const char* when : {"first", "second"}) {
      const size_t answered = attack_.answered();
      long long took = 0;
      ASSERT_EQ(honest_echo(counter++, &took), kHello) << when;
      most_ms = std::max(most_ms, took);
      printf(
          "[          ] %s, round %d, %s echo: %lld ms beside them, alone %lld ms (%.1f times; limit %lld ms); "
          "%zu then %zu of them answered, %llu stalled replies dropped\n",
          c.name, round, when, took, alone_ms, (double)took / (double)alone_ms, limit_ms, answered, attack_.answered(),
          (unsigned long long)l.stalled_replies_dropped.load());
      fflush(stdout);
      ASSERT_LE(took, limit_ms) << "the " << when << " echo beside replies nobody reads; the server holds "
                                << l.buffered.load() << " bytes";
    }
  }
  RecordProperty("alone_ms", (int)alone_ms);
  RecordProperty("beside_most_ms", (int)most_ms);
  attack_.stop();
  server_.stop();
  EXPECT_GT(l.stalled_replies_dropped.load(), 0u);
  EXPECT_LE(l.buffered_peak.load(), (uint64_t)SERVER_BUFFERED_LIMIT_DEFAULT);
  EXPECT_EQ(l.buffered.load(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, ListenerNonReaders,
    ::testing::Values(NonReadersCase{"a MiB range in one paid session, 256 connections from 4 addresses", true, 4,
                                     256},
                      NonReadersCase{"a 64 KiB echo in free sessions, 1,200 connections from 20 addresses", false, 20,
                                     1200}),
    [](const ::testing::TestParamInfo<NonReadersCase>& info) {
      return std::string(info.param.paid ? "PaidRangesFromFourAddresses" : "FreeEchoesFromTwentyAddresses");
    });

// A stored object's ranges go out from its data file piece by piece: what
// the server holds for a reply, what it sends, what a session keeps to
// send a range again, and what it does when the file changes or goes.
class ListenerStreamedRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(object_store_open(&store_, dir_.path().c_str()), 0);
    store_.writable = 1;
    objcmd_test::ObjectClient objects(&store_);
    ASSERT_EQ(objects.begin(1, kObject, data_).status, OBJECT_STATUS_SUCCESS);
    constexpr size_t kPut = 256 * 1024;  // in ranges of the store's preferred size
    for (size_t at = 0; at < data_.size(); at += kPut) {
      const size_t n = std::min(kPut, data_.size() - at);
      ASSERT_EQ(objects.put(1, at, data_.data() + at, n).status, OBJECT_STATUS_SUCCESS);
    }
    ASSERT_EQ(objects.commit(1, data_).status, OBJECT_STATUS_SUCCESS);
    server_.context.object_store = &store_;
    server_.context.redeemer = &redeemer_;
  }
  void TearDown() override {
    attack_.stop();
    server_.stop();
    object_store_close(&store_);
  }

  // Opened in process before the listener runs.
  Opened open_session(bool paid) {
    const OpenFrame o = open_frame(key_context(server_.vault, server_clock_now(), kAllNodes, paid), paid);
    Opened s = parse_open(server_.handle(o.frame), o);
    EXPECT_EQ(s.status, 250);
    return s;
  }
  // A GET_RANGE body; an empty range is written over a range of one byte,
  // since the client's codec makes none.
  Bytes range_body(uint64_t id, uint64_t offset, uint32_t length) {
    ObjectRequest r = objcmd_test::ObjectClient::request(7000 + id);
    memcpy(r.get_range.object_id, objcmd_test::id16(kObject).data(), 16);
    r.get_range.file_type = 3;
    r.get_range.range_offset = offset;
    r.get_range.range_length = length ? length : 1;
    objcmd_test::ObjectClient objects(&store_);
    Bytes body = objects.encode(OBJECT_CMD_GET_RANGE, r);
    if (length == 0) be_put32(body.data() + 56, 0);
    return body;
  }
  Request get_range(const Opened& s, uint64_t counter, uint64_t offset, uint32_t length) {
    return request(s.session, 6, OBJECT_CMD_GET_RANGE, counter, range_body(counter, offset, length));
  }
  // The object's data file (one generation).
  std::string data_file() {
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() + "/objects"))
      if (e.path().extension() == ".dat") return e.path().string();
    return {};
  }
  // The object status and, with success, the range's bytes of a reply.
  struct Range {
    int32_t frame_status = -1;
    uint8_t status = 0;
    Bytes data;
  };
  static Range range_of(const Bytes& reply, const Opened& s, const Request& r) {
    Range out;
    const Reply p = parse(reply, s.session, r.iv);
    out.frame_status = p.status;
    if (p.status != 250 || p.body.empty()) return out;
    out.status = p.body[0];
    ObjectReply decoded{};
    if (out.status == OBJECT_STATUS_SUCCESS &&
        object_reply_decode(OBJECT_CMD_GET_RANGE, p.body.data() + 1, p.body.size() - 1, &decoded) == RESULT_SUCCESS)
      out.data.assign(decoded.data, decoded.data + decoded.data_length);
    return out;
  }
  Bytes expected(uint64_t offset, uint64_t length) const {
    const uint64_t end = std::min<uint64_t>(offset + length, data_.size());
    return Bytes(data_.begin() + (long)offset, data_.begin() + (long)end);
  }

  static constexpr uint8_t kObject = 4;
  static constexpr uint32_t kMiB = 1048576;
  // Four pieces of a MiB range and some over.
  const Bytes data_ = objcmd_test::pattern(kMiB + 3000, 11);
  TestDir dir_{"listener_streamed_ranges"};
  ObjectStore store_;
  TicketRedeemer redeemer_{confirm_every_ticket, nullptr, nullptr, 0};
  ServerParts server_{128};
  listener_crowd::NonReaders attack_;
};

// The most a streamed reply holds in the server's memory: one piece, with
// its header and trailer, and the reply's state.
constexpr uint64_t kStreamHeld = SERVER_REPLY_PIECE + SERVER_REPLY_OVERHEAD + SERVER_REPLY_STREAM_STATE;

// Clients that ask for a MiB of an object over narrow sockets and never
// read: each of their replies holds one piece of the server's memory, not
// the MiB (the server's own count of what it holds), and another client's
// range is answered with the object's bytes meanwhile.
TEST_F(ListenerStreamedRanges, ARangeNobodyReadsHoldsOnePieceNotItsWholeReply) {
  constexpr size_t kReaders = 64;
  std::vector<Opened> paid;
  for (size_t i = 0; i < kReaders; i++) paid.push_back(open_session(true));
  const Opened honest = open_session(true);
  server_.listen();  // the default limits: 64 MiB of frames and replies
  char source[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(source);
  ASSERT_TRUE(attack_.open(server_.host(), server_.port(), {source}, kReaders,
                           [&](size_t i, int) { return get_range(paid[i], 1, 0, kMiB).frame; }));
  ServerListener& l = server_.listener;
  ASSERT_TRUE(test_wait_until([&] { return attack_.answered() == kReaders; }, test_load_scaled_ms(30000), 5))
      << "every non-reader's reply to begin; " << attack_.answered() << " began, the server holds " << l.buffered.load()
      << " bytes";
  const uint64_t held = l.buffered.load();
  RecordProperty("held_beside_non_readers", std::to_string(held));
  EXPECT_LE(held, kReaders * kStreamHeld) << "what " << kReaders << " replies nobody reads hold";

  const Request r = get_range(honest, 1, 100, kMiB);
  const Range got = range_of(round_trip(server_, r.frame), honest, r);
  EXPECT_EQ(got.status, OBJECT_STATUS_SUCCESS);
  EXPECT_TRUE(got.data == expected(100, kMiB)) << "the honest client's range";
  attack_.stop();
  server_.stop();
  EXPECT_LE(l.buffered_peak.load(), (kReaders + 2) * kStreamHeld);
  EXPECT_GE(l.replies_streamed.load(), kReaders + 1);
  EXPECT_EQ(l.buffered.load(), 0u);
}

// Ranges at the start, middle and end, one cut short by the object's end,
// and ones that cross piece boundaries come back with the object's bytes
// (the first piece carries the reply's fixed part before the data); an
// empty or past-the-end range is refused as the command refuses it in
// process.
TEST_F(ListenerStreamedRanges, StreamedRangesCarryTheObjectsBytes) {
  struct Case {
    const char* name;
    uint64_t offset;
    uint32_t length;
  };
  const uint64_t size = data_.size();
  const Case cases[] = {
      {"the start", 0, 1000},
      {"the middle", size / 2, 4096},
      {"the end", size - 700, 700},
      {"past the end, cut at it", size - 300, 1000},
      {"a piece and some over", 1000, SERVER_REPLY_PIECE + 50},
      {"a piece's payload exactly", 7, SERVER_REPLY_PIECE - 1 - OBJECT_GET_RANGE_REPLY_SIZE},
      {"a MiB: four boundaries", 100, kMiB},
      {"empty", 10, 0},
      {"at the end", size, 10},
  };
  const Opened s = open_session(true);
  server_.listen();
  uint64_t counter = 1, streamed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    objcmd_test::ObjectClient objects(&store_);
    const uint8_t status = objects.run(OBJECT_CMD_GET_RANGE, range_body(counter, c.offset, c.length)).status;
    EXPECT_EQ(status == OBJECT_STATUS_SUCCESS, c.length > 0 && c.offset < size);
    const Request r = get_range(s, counter++, c.offset, c.length);
    const Range got = range_of(round_trip(server_, r.frame), s, r);
    ASSERT_EQ(got.frame_status, 250);
    EXPECT_EQ(got.status, status);
    if (status != OBJECT_STATUS_SUCCESS) continue;
    streamed++;
    EXPECT_EQ(got.data.size(), expected(c.offset, c.length).size());
    EXPECT_TRUE(got.data == expected(c.offset, c.length));
  }
  server_.stop();
  EXPECT_EQ(server_.listener.replies_streamed.load(), streamed);
  EXPECT_EQ(server_.listener.streams_broken.load(), 0u);
}

// Many sessions whose last replies are MiB ranges and 64 KiB echoes, more
// than the kept limit: the bytes kept stay within it (a range keeps what it
// needs to be sent again, not its bytes; the oldest echoes lose theirs),
// and a retransmission still gets the same bytes as the first answer.
TEST_F(ListenerStreamedRanges, KeptRepliesStayWithinTheirLimitAndRetriesGetTheSameBytes) {
  constexpr size_t kRanges = 80, kEchoes = 32;  // 80 MiB of ranges, 2 MiB of echoes
  constexpr uint64_t kLimit = 1048576;
  server_.table.kept_limit = kLimit;
  std::vector<Opened> sessions;
  std::vector<Request> requests;
  for (size_t i = 0; i < kRanges + kEchoes; i++) {
    sessions.push_back(open_session(i < kRanges));
    requests.push_back(i < kRanges ? get_range(sessions[i], 1, i * 1000, kMiB)
                                   : request(sessions[i].session, 0, 0, 1, Bytes(SERVER_ECHO_MAX, (uint8_t)i)));
  }
  server_.listen();
  std::vector<Bytes> first;
  uint64_t most = 0;
  for (size_t i = 0; i < requests.size(); i++) {
    first.push_back(round_trip(server_, requests[i].frame));
    ASSERT_EQ(parse(first[i], sessions[i].session, requests[i].iv).status, 250) << i;
    most = std::max(most, session_table_kept_bytes(&server_.table));
  }
  RecordProperty("kept_most", std::to_string(most));
  EXPECT_LE(most, kLimit + server_.table.slot_count * SESSION_KEPT_SMALL);
  EXPECT_GT(__atomic_load_n(&server_.table.kept_dropped, __ATOMIC_RELAXED), 0u) << "the oldest echoes lose their bytes";
  EXPECT_TRUE(range_of(first[0], sessions[0], requests[0]).data == expected(0, kMiB));
  // The first range and echo (the oldest kept), and the last of each.
  for (size_t i : {(size_t)0, kRanges - 1, kRanges, kRanges + kEchoes - 1}) {
    SCOPED_TRACE("retransmission " + std::to_string(i));
    EXPECT_TRUE(round_trip(server_, requests[i].frame) == first[i]);
  }
  EXPECT_LE(session_table_kept_bytes(&server_.table), kLimit + server_.table.slot_count * SESSION_KEPT_SMALL);
}

// A range whose data file changes or goes while its reply is out: the
// connection is closed before the changed piece (the client gets less than
// the whole reply, never other bytes), and a retransmission, which cannot
// have the same bytes any more, is refused (106).
TEST_F(ListenerStreamedRanges, ARangeWhoseFileChangesOrGoesWhileItIsSentIsCutShort) {
  struct Case {
    const char* name;
    bool remove;
  };
  for (const Case c : {Case{"changed in place", false}, Case{"removed", true}}) {
    SCOPED_TRACE(c.name);
    ServerParts server(8);
    server.context.object_store = &store_;
    server.context.redeemer = &redeemer_;
    const OpenFrame o = open_frame(key_context(server.vault, server_clock_now(), kAllNodes, true), true);
    const Opened s = parse_open(server.handle(o.frame), o);
    ASSERT_EQ(s.status, 250);
    const Request r = get_range(s, 1, 0, kMiB);
    server.listen();
    const int fd = connect_narrow(server);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, r.frame.data(), r.frame.size(), MSG_NOSIGNAL), (ssize_t)r.frame.size());
    pollfd began{fd, POLLIN, 0};
    ASSERT_EQ(poll(&began, 1, test_load_scaled_ms(20000)), 1) << "the reply to begin";
    const std::string path = data_file();
    ASSERT_FALSE(path.empty());
    if (c.remove) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    } else {
      // A byte of the last piece, which the server reads only once the
      // client has taken the pieces before it.
      const int file = open(path.c_str(), O_WRONLY);
      const uint8_t other = (uint8_t)(data_[kMiB - 10] ^ 0xFF);
      ASSERT_EQ(pwrite(file, &other, 1, kMiB - 10), 1);
      close(file);
    }
    std::vector<Bytes> got;
    ASSERT_TRUE(read_all_to_close({fd}, &got, test_load_scaled_ms(30000)));
    close(fd);
    EXPECT_GT(got[0].size(), 0u);
    EXPECT_LT(got[0].size(), (size_t)(KALDU_RESPONSE_HEADER + 1 + OBJECT_GET_RANGE_REPLY_SIZE + kMiB + 2));
    EXPECT_NE(parse(got[0], s.session, r.iv).status, 250) << "a reply cut short is no answer";
    EXPECT_EQ(server.listener.streams_broken.load(), 1u);
    EXPECT_EQ(refusal_status(round_trip(server, r.frame)), SERVER_STATUS_MALFORMED);
    server.stop();
    // The object as it was, for the next case.
    objcmd_test::ObjectClient objects(&store_);
    if (c.remove) {
      const int file = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      ASSERT_EQ(pwrite(file, data_.data(), data_.size(), 0), (ssize_t)data_.size());
      close(file);
    } else {
      const int file = open(path.c_str(), O_WRONLY);
      ASSERT_EQ(pwrite(file, &data_[kMiB - 10], 1, kMiB - 10), 1);
      close(file);
    }
  }
}

// The probe counters are written by the loop thread (a refused header) and
// by the handler (a probe it cannot answer) while a reader watches the
// memory counters.
TEST(ListenerConcurrency, ProbeCountersAreWrittenFromBothThreads) {
  ServerParts server;
  server.listen();  // no limiter: the handler refuses whole probes
  Bytes bad = probe_frame();
  be_put16(&bad[22], 34);  // the loop refuses it at its header
  bad.resize(64);
  constexpr int kThreads = 4, kEach = 25;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; t++) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) EXPECT_TRUE(send_raw(server, t % 2 ? bad : probe_frame()).empty());
      running--;
    });
  }
  uint64_t most = 0;
  while (running.load() > 0) {
    most = std::max(most, server.listener.buffered.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (std::thread& c : clients) c.join();
  server.stop();
  EXPECT_EQ(server.listener.probes_refused.load(), (uint64_t)kThreads * kEach);
  EXPECT_EQ(server.listener.probes_answered.load(), 0u);
  EXPECT_LE(most, server.listener.buffered_peak.load());
}

TEST(ListenerAddress, OnlyIPv4LiteralsAreTaken) {
  ServerListener l;
  server_listener_init(&l, nullptr, 0);
  EXPECT_EQ(server_listener_set_address(&l, "localhost"), -1);
  EXPECT_EQ(server_listener_set_address(&l, "::1"), -1);
  EXPECT_EQ(server_listener_set_address(&l, ""), -1);
  EXPECT_STREQ(l.bind_address, "127.0.0.1");
  EXPECT_EQ(server_listener_set_address(&l, "127.0.0.2"), 0);
  EXPECT_STREQ(l.bind_address, "127.0.0.2");
}

}  // namespace
