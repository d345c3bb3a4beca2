// The event-stream server double, spoken to over plain loopback sockets:
// request recording, head and queued blocks, drop, refuse and silence.
#include "testnet/event_stream_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "testnet/testnet.h"

namespace {

// Upper bound for each wait; a passing test gets on as soon as the awaited thing happens.
const uint32_t WAIT_MS = 20000;
const char REQUEST[] = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connected socket, or -1 with errno from the connect.
int dial(const char* address, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  if (connect(fd, (sockaddr*)&sa, sizeof sa) != 0) {
    // close may change errno, and the refuse test compares it with ECONNREFUSED after the call.
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Reads until `needle` has arrived (an empty needle: until the peer closes),
// each read bounded by WAIT_MS.
std::string read_until(int fd, const std::string& needle) {
  // The result holds everything that was read, which may run past the needle. After a time-out or
  // an early close it is what came so far, and the caller's comparison then fails.
  std::string got;
  char buf[1024];
  while (needle.empty() || got.find(needle) == std::string::npos) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, (int)WAIT_MS) <= 0) break;
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, (size_t)k);
  }
  return got;
}

std::string read_to_end(int fd) { return read_until(fd, ""); }

// The server is started by each test rather than in SetUp, as the knobs differ. TearDown works
// after a failed start too, because stopping null does nothing.
class EventStreamServerTest : public ::testing::Test {
 protected:
  void start(bool refuse = false, bool silent = false) {
    EventStreamServerOptions o;
    event_stream_server_options_init(&o);
    // Each server gets an address of its own; the port is left at 0, so any free one is taken.
    testnet_unique_address(o.address);
    snprintf(address_, sizeof address_, "%s", o.address);
    o.refuse = refuse;
    o.silent = silent;
    ASSERT_EQ(RESULT_SUCCESS, event_stream_server_start(&o, &s_));
  }
  void TearDown() override { event_stream_server_stop(s_); }

  EventStreamServer* s_ = nullptr;
  char address_[64] = "";
};

TEST_F(EventStreamServerTest, RecordsTheRequestAndStreamsQueuedBlocks) {
  start();
  // The text must wait in the queue until the request is complete and the head is out.
  event_stream_server_send(s_, "event: new-mail\ndata: {}\n\n");  // queued before the connection
  const int fd = dial(address_, event_stream_server_port(s_));
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)strlen(REQUEST), send(fd, REQUEST, strlen(REQUEST), MSG_NOSIGNAL));
  ASSERT_TRUE(event_stream_server_wait_requests(s_, 1, WAIT_MS));
  EXPECT_EQ(REQUEST, event_stream_server_request(s_, 0));
  std::string got = read_until(fd, "data: {}\n\n");
  EXPECT_EQ(0u, got.find("HTTP/1.1 200 OK\r\n"));
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, head_end);
  // Skipping the four bytes of the blank line leaves the body, which must be the queued block and
  // nothing else.
  EXPECT_EQ("event: new-mail\ndata: {}\n\n", got.substr(head_end + 4));

  event_stream_server_send(s_, "event: mail-changed\n\n");  // while streaming
  EXPECT_EQ("event: mail-changed\n\n", read_until(fd, "\n\n"));
  event_stream_server_drop(s_);
  // An empty result means that the connection closed with no byte after the second block.
  EXPECT_EQ("", read_to_end(fd));
  EXPECT_TRUE(event_stream_server_wait_closed(s_, 1, WAIT_MS));
  close(fd);
  EXPECT_EQ(1u, event_stream_server_connections(s_));
}

TEST_F(EventStreamServerTest, RefusingKeepsThePortAndLiftingListensAgain) {
  start(/*refuse=*/true);
  EXPECT_EQ(-1, dial(address_, event_stream_server_port(s_)));
  EXPECT_EQ(ECONNREFUSED, errno);
  // Returns only when the port listens again, so the next dial can't come too early.
  event_stream_server_set_refuse(s_, false);
  int fd = dial(address_, event_stream_server_port(s_));
  ASSERT_GE(fd, 0);
  close(fd);
  // Waiting for the end proves that the connection was accepted. Otherwise it could still be in
  // the backlog when the listener is replaced, and the count below would be off.
  ASSERT_TRUE(event_stream_server_wait_closed(s_, 1, WAIT_MS));
  event_stream_server_set_refuse(s_, true);
  EXPECT_EQ(-1, dial(address_, event_stream_server_port(s_)));
  EXPECT_EQ(ECONNREFUSED, errno);
  // Refused attempts never reach accept and so leave no record.
  EXPECT_EQ(1u, event_stream_server_connections(s_));
}

TEST_F(EventStreamServerTest, SilentServerRecordsTheRequestAndSendsNothing) {
  start(/*refuse=*/false, /*silent=*/true);
  // Queued on purpose: a silent connection must not receive it.
  event_stream_server_send(s_, "event: new-mail\n\n");
  const int fd = dial(address_, event_stream_server_port(s_));
  ASSERT_GE(fd, 0);
  ASSERT_EQ((ssize_t)strlen(REQUEST), send(fd, REQUEST, strlen(REQUEST), MSG_NOSIGNAL));
  ASSERT_TRUE(event_stream_server_wait_requests(s_, 1, WAIT_MS));
  EXPECT_EQ(REQUEST, event_stream_server_request(s_, 0));
  // Only the sending side is closed, so the test can still read and see that nothing came before
  // the server's close.
  shutdown(fd, SHUT_WR);  // the server sees the end and closes without a word
  EXPECT_EQ("", read_to_end(fd));
  close(fd);
  EXPECT_TRUE(event_stream_server_wait_closed(s_, 1, WAIT_MS));
}

// The address parses, but its first byte is 0 and not 127. The out pointer must be null after the
// failure.
TEST(EventStreamServerStart, RefusesAnAddressOffLoopback) {
  EventStreamServerOptions o;
  event_stream_server_options_init(&o);
  snprintf(o.address, sizeof o.address, "%s", "0.0.0.0");
  EventStreamServer* s = nullptr;
  EXPECT_EQ(RESULT_INVALID_PARAM, event_stream_server_start(&o, &s));
  EXPECT_EQ(nullptr, s);
}

}  // namespace
