/*
 * Runs the send loop over local socket pairs: once with a thread draining 4 MiB at the other end,
 * and once with that end already closed.
 */
#include "core/socket_send.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A connected pair of stream sockets, closed on scope exit.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fd)); }
  ~Pair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
};

TEST(SocketSend, EveryByteOfABufferLargerThanTheSocketBufferArrives) {
  Pair p;
  std::vector<uint8_t> data(4u << 20);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + i / 251);
  std::vector<uint8_t> got;
  // Reads beside the send, because a blocking send would wait forever once the socket buffer was
  // full.
  std::thread reader([&] {
    uint8_t chunk[65536];
    ssize_t n;
    while ((n = read(p.fd[1], chunk, sizeof chunk)) > 0) got.insert(got.end(), chunk, chunk + n);
  });
  EXPECT_TRUE(socket_send_all(p.fd[0], data.data(), data.size()));
  // Ends the stream, so that the reader's read returns 0 and join can finish.
  shutdown(p.fd[0], SHUT_WR);
  reader.join();
  EXPECT_EQ(data, got);
}

TEST(SocketSend, AClosedPeerIsAFailureNotASignal) {
  Pair p;
  close(p.fd[1]);
  // Keeps the destructor from closing the same descriptor number twice.
  p.fd[1] = -1;
  const char text[] = "answer";
  EXPECT_FALSE(socket_send_all(p.fd[0], text, sizeof text));
  EXPECT_TRUE(socket_send_all(p.fd[0], text, 0));  // nothing to send
  EXPECT_FALSE(socket_send_all(-1, text, sizeof text));
}

}  // namespace
