// Test and benchmark support of the listener: a crowd of clients that each
// send a small frame slowly, from many loopback addresses, as an attack on
// the server's memory room would; clients that never read their replies,
// as one on its reply room would; a stream of frames sent at full speed,
// as one on the handler's line would; connections that send nothing and
// come back when closed, as one on the connection table would. Header only,
// without a test framework, so the benchmarks use it too.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/wire_codec.h"
#include "server/request_listener.h"

namespace listener_crowd {

// The 64-byte header of an in-session object command announcing `body`
// bytes (version 2, group 6, a session id no session has, counter 1).
inline void in_session_header(uint32_t body, uint8_t out[SERVER_REQUEST_HEADER]) {
  std::fill(out, out + SERVER_REQUEST_HEADER, 0);
  out[0] = 2;   // header version 2
  out[4] = 6;   // group: object commands
  out[5] = 80;  // a command of it
  out[8] = 1;
  out[16] = 9;  // a Type 9 session
  for (int i = 17; i < 22; i++) out[i] = (uint8_t)i;
  be_put32(out + 10, body);
  out[46] = 1;  // counter 1
}

// Runs `tick` every `period` on a thread of its own until stop() or until
// `limit` has passed; stop() returns once no tick runs.
class Ticker {
 public:
  ~Ticker() { stop(); }
  void start(std::chrono::milliseconds period, std::chrono::seconds limit, std::function<void()> tick) {
    stopping_ = false;
    thread_ = std::thread([this, period, limit, tick] {
      const auto began = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> guard(lock_);
      while (!stop_.wait_for(guard, period, [this] { return stopping_; })) {
        if (std::chrono::steady_clock::now() - began > limit) break;
        tick();
      }
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    stop_.notify_all();
    thread_.join();
  }

 private:
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

// A crowd of small frames: from each address in `sources`, `per_source`
// connections at a time, each announcing a frame of SERVER_BODY_MEMORY_MAX
// bytes (the largest held in memory) and sending it at 10 KiB a second,
// inside the body clock; when the server ends one (answered or dropped), a
// new connection takes its place. With `arrivals_per_second`, connections
// instead arrive at that rate, each from the next address round the list
// that has none open, and one the server ended waits for a later turn (a
// crowd that keeps arriving rather than reconnecting, at its rate however
// slowly the server serves it). At most two minutes.
class PacedFrames {
 public:
  ~PacedFrames() { stop(); }

  // False when an address is not an IPv4 literal (nothing started).
  bool open(const char* host, uint16_t port, const std::vector<std::string>& sources, int per_source,
            int arrivals_per_second = 0) {
    frame_.assign(SERVER_BODY_MEMORY_MAX, 0x3E);
    in_session_header((uint32_t)(SERVER_BODY_MEMORY_MAX - (uint64_t)SERVER_REQUEST_HEADER), frame_.data());
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &to_.sin_addr) != 1) return false;
    for (const std::string& source : sources) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return false;
      for (int i = 0; i < per_source; i++) conns_.push_back(Conn{-1, from, 0, {}, arrivals_per_second == 0});
    }
    arrivals_per_second_ = arrivals_per_second;
    turns_ = 0;
    next_ = 0;
    const auto began = std::chrono::steady_clock::now();
    pacer_.start(std::chrono::milliseconds(100), std::chrono::minutes(2), [this, began, arrivals_per_second] {
      const auto now = std::chrono::steady_clock::now();
      if (arrivals_per_second > 0) {
        // The arrivals due by now, each the next connection round the list
        // that is neither open nor about to be (one passes only when all are).
        const uint64_t ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
        for (const uint64_t due = ms * (uint64_t)arrivals_per_second / 1000; turns_ < due; turns_++) {
          for (size_t looked = 0; looked < conns_.size(); looked++) {
            Conn& c = conns_[next_];
            next_ = (next_ + 1) % conns_.size();
            if (c.fd < 0 && !c.armed) {
              c.armed = true;
              break;
            }
          }
        }
      }
      for (Conn& c : conns_) pace(c, now);
    });
    return true;
  }
  void stop() {
    pacer_.stop();
    for (const Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    conns_.clear();
    open_ = 0;
  }
  size_t count() const { return conns_.size(); }
  uint64_t frames_started() const { return started_.load(); }
  // Frames sent whole that the server then answered or closed.
  uint64_t frames_finished() const { return finished_.load(); }
  // Connections the server ended before their frame was sent whole.
  uint64_t frames_cut() const { return cut_.load(); }
  // Connections open now.
  uint64_t open_now() const { return open_.load(); }

 private:
  static constexpr uint64_t kPerSecond = 10 * 1024;
  struct Conn {
    int fd;
    sockaddr_in from;
    size_t sent;  // frame bytes sent on this connection
    std::chrono::steady_clock::time_point began;
    bool armed;  // a new connection is made when this one ends
  };

  // Sends what is due on one connection; a connection the server ended
  // (answered, closed or failed) is replaced by a new one.
  void pace(Conn& c, std::chrono::steady_clock::time_point now) {
    if (c.fd >= 0 && c.sent == frame_.size()) {
      uint8_t reply[64];
      const ssize_t k = recv(c.fd, reply, sizeof reply, MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      close(c.fd);
      c.fd = -1;
      open_--;
      finished_++;
    }
    if (c.fd < 0) {
      if (!c.armed) return;
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) return;
      if (bind(c.fd, (const sockaddr*)&c.from, sizeof c.from) != 0 ||
          (connect(c.fd, (const sockaddr*)&to_, sizeof to_) != 0 && errno != EINPROGRESS)) {
        close(c.fd);
        c.fd = -1;
        return;
      }
      c.sent = 0;
      c.began = now;
      c.armed = arrivals_per_second_ == 0;  // arriving crowds wait for the next turn
      started_++;
      open_++;
    }
    const uint64_t ms = (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(now - c.began).count();
    const size_t due = (size_t)std::min<uint64_t>(SERVER_REQUEST_HEADER + kPerSecond * ms / 1000, frame_.size());
    while (c.sent < due) {
      const ssize_t k = send(c.fd, frame_.data() + c.sent, due - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        c.sent += (size_t)k;
        continue;
      }
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS)) return;
      close(c.fd);  // ended by the server: the next pass starts another
      c.fd = -1;
      open_--;
      cut_++;
      return;
    }
  }

  std::vector<uint8_t> frame_;
  sockaddr_in to_{};
  std::vector<Conn> conns_;
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> finished_{0};
  std::atomic<uint64_t> cut_{0};
  std::atomic<uint64_t> open_{0};
  int arrivals_per_second_ = 0;
  uint64_t turns_ = 0;  // arrivals due so far (arriving crowds only)
  size_t next_ = 0;     // where the next arrival's search round the list begins
  Ticker pacer_;
};

// Clients that send one request each and never read its reply, over narrow
// sockets (a small receive buffer and segment size set before connecting,
// so the server's kernel takes little of a reply, as over a real network):
// `count` connections, the i-th from address i modulo the list. Each round
// closes the last round's connections and opens a new set, the i-th
// sending `frame(i, round)`; a pump thread sends what each socket takes
// (at most two minutes).
class NonReaders {
 public:
  using FrameFn = std::function<std::vector<uint8_t>(size_t conn, int round)>;
  ~NonReaders() { stop(); }

  // Round 0. False when an address is not an IPv4 literal (nothing started).
  bool open(const char* host, uint16_t port, const std::vector<std::string>& sources, size_t count, FrameFn frame) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &to_.sin_addr) != 1 || sources.empty()) return false;
    std::vector<sockaddr_in> from(sources.size());
    for (size_t i = 0; i < sources.size(); i++) {
      from[i].sin_family = AF_INET;
      if (inet_pton(AF_INET, sources[i].c_str(), &from[i].sin_addr) != 1) return false;
    }
    frame_ = std::move(frame);
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (size_t i = 0; i < count; i++) conns_.push_back(Conn{-1, from[i % from.size()], {}, 0});
      round_ = -1;
    }
    next_round();
    pump_.start(std::chrono::milliseconds(5), std::chrono::minutes(2), [this] { pump(); });
    return true;
  }
  // Closes every connection (the server sees them reset) and opens the next set.
  void next_round() {
    std::lock_guard<std::mutex> guard(lock_);
    round_++;
    for (size_t i = 0; i < conns_.size(); i++) {
      Conn& c = conns_[i];
      if (c.fd >= 0) close(c.fd);
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (c.fd < 0) continue;
      const int buffer = 1, segment = 536;  // the kernel's least receive buffer
      setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
      setsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
      if (bind(c.fd, (const sockaddr*)&c.from, sizeof c.from) != 0 ||
          (connect(c.fd, (const sockaddr*)&to_, sizeof to_) != 0 && errno != EINPROGRESS)) {
        close(c.fd);
        c.fd = -1;
        continue;
      }
      c.frame = frame_(i, round_);
      c.sent = 0;
    }
  }
  void stop() {
    pump_.stop();
    std::lock_guard<std::mutex> guard(lock_);
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    conns_.clear();
  }
  // Connections of this round whose reply has begun to arrive (or that the
  // server ended): their request was answered.
  size_t answered() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<pollfd> fds;
    for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 0) < 0) return 0;
    size_t n = 0;
    for (const pollfd& f : fds) n += f.fd >= 0 && f.revents != 0;
    return n;
  }
  // Connections of this round that sent their whole frame.
  size_t sent_whole() {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const Conn& c : conns_) n += c.fd >= 0 && c.sent == c.frame.size();
    return n;
  }

 private:
  struct Conn {
    int fd;
    sockaddr_in from;
    std::vector<uint8_t> frame;
    size_t sent;
  };

  void pump() {
    std::lock_guard<std::mutex> guard(lock_);
    for (Conn& c : conns_) {
      while (c.fd >= 0 && c.sent < c.frame.size()) {
        const ssize_t k = send(c.fd, c.frame.data() + c.sent, c.frame.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k <= 0) break;  // the socket is full, still connecting or ended: looked at again next time
        c.sent += (size_t)k;
      }
    }
  }

  sockaddr_in to_{};
  FrameFn frame_;
  std::mutex lock_;
  std::vector<Conn> conns_;
  int round_ = 0;
  Ticker pump_;
};

// A socket from `from` to `to`, connecting without waiting; -1 on failure.
inline int connect_from(const sockaddr_in& from, const sockaddr_in& to) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, (const sockaddr*)&from, sizeof from) != 0 ||
      (connect(fd, (const sockaddr*)&to, sizeof to) != 0 && errno != EINPROGRESS)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Connections from a list of addresses, served by one thread of their own
// until stop(): the base of the crowds below. `step(c, revents)` acts on a
// connection whose socket is ready (or, with revents 0, on one just made)
// and returns false when it is done with it (closed, made anew next turn).
class Connections {
 public:
  virtual ~Connections() { stop(); }

  // False when an address is not an IPv4 literal (nothing started).
  bool open(const char* host, uint16_t port, const std::vector<std::string>& sources, int per_source) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &to_.sin_addr) != 1) return false;
    for (const std::string& source : sources) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return false;
      for (int i = 0; i < per_source; i++) conns_.push_back(Conn{-1, from, 0, {}});
    }
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    for (Conn& c : conns_)
      if (c.fd >= 0) close(c.fd);
    conns_.clear();
    open_ = 0;
  }
  size_t count() const { return conns_.size(); }
  // Connections made so far, and open now.
  uint64_t made() const { return made_.load(); }
  uint64_t open_now() const { return open_.load(); }

 protected:
  struct Conn {
    int fd;
    sockaddr_in from;
    size_t sent;
    std::chrono::steady_clock::time_point ended;
  };
  virtual short events(const Conn& c) const = 0;
  virtual bool step(Conn& c, short revents) = 0;
  std::chrono::milliseconds reopen_after_{0};  // how long an ended connection waits to be made anew

 private:
  void run() {
    std::vector<pollfd> fds(conns_.size());
    while (!stopping_.load()) {
      const auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < conns_.size(); i++) {
        Conn& c = conns_[i];
        if (c.fd < 0 && now - c.ended >= reopen_after_) {
          c.fd = connect_from(c.from, to_);
          c.sent = 0;
          if (c.fd >= 0) {
            made_++;
            open_++;
            if (!step(c, 0)) end(c);
          }
        }
        fds[i] = pollfd{c.fd, c.fd >= 0 ? events(c) : (short)0, 0};
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = 0; i < conns_.size(); i++)
        if (fds[i].revents && conns_[i].fd >= 0 && !step(conns_[i], fds[i].revents)) end(conns_[i]);
    }
  }
  void end(Conn& c) {
    close(c.fd);
    c.fd = -1;
    c.ended = std::chrono::steady_clock::now();
    open_--;
  }

  sockaddr_in to_{};
  std::vector<Conn> conns_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> made_{0};
  std::atomic<uint64_t> open_{0};
  std::thread thread_;
};

// Frames of `frame_length` bytes (by default SERVER_BODY_MEMORY_MAX, the
// largest held in memory) sent as fast as the server takes them, each on a
// connection of its own: once the server answers or closes one, the next
// frame goes on a new connection at once.
class FullSpeedFrames : public Connections {
 public:
  explicit FullSpeedFrames(size_t frame_length = SERVER_BODY_MEMORY_MAX) {
    frame_.assign(frame_length, 0x3E);
    in_session_header((uint32_t)(frame_length - SERVER_REQUEST_HEADER), frame_.data());
  }
  ~FullSpeedFrames() override { stop(); }
  // Frames sent whole that the server then answered or closed.
  uint64_t frames_finished() const { return finished_.load(); }

 protected:
  short events(const Conn& c) const override { return c.sent < frame_.size() ? POLLOUT : POLLIN; }
  bool step(Conn& c, short) override {
    while (c.sent < frame_.size()) {
      const ssize_t k = send(c.fd, frame_.data() + c.sent, frame_.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        c.sent += (size_t)k;
        continue;
      }
      return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN || errno == EINPROGRESS);
    }
    uint8_t reply[256];
    for (;;) {
      const ssize_t k = recv(c.fd, reply, sizeof reply, MSG_DONTWAIT);
      if (k > 0) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      finished_++;
      return false;
    }
  }

 private:
  std::vector<uint8_t> frame_;
  std::atomic<uint64_t> finished_{0};
};

// Connections that send nothing: each one the server closes (at its header
// clock, to make room, or at once over a cap) is opened again 200 ms later.
class IdleConnections : public Connections {
 public:
  IdleConnections() { reopen_after_ = std::chrono::milliseconds(200); }
  ~IdleConnections() override { stop(); }

 protected:
  short events(const Conn&) const override { return POLLIN; }
  bool step(Conn& c, short revents) override {
    if (revents == 0) return true;
    uint8_t b;
    const ssize_t k = recv(c.fd, &b, 1, MSG_DONTWAIT);
    return k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
};

}  // namespace listener_crowd
