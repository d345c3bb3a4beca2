// The content server under slow bodies, as a user's upload meets it: the real
// ombrix-server as a child process on loopback, connections that announce
// large bodies and then send them a byte a second, and beside them the
// product's upload (the transfer manager's upload worker, through Type 9
// sessions opened the product's way) storing 64 KiB on that server. The
// upload must finish within a limit (the time it took is printed), and the
// server's own counters (the test build's listener file) show that the
// trickling bodies hold what they sent, not what they announced.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/platform.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"
#include "directory/jkx.h"
#include "directory/real_server_test_support.h"
#include "directory/server_test_support.h"
#include "server/request_listener.h"
#include "testing/fs_test_support.h"
#include "testing/wait_test_support.h"
#include "transfer/transfer_engine_test_support.h"

namespace {

using namespace engine_test;

// Connections that each announce a body of `body` bytes in an in-session
// header, send one byte of it, then one more a second (at most two minutes).
class SlowBodies {
 public:
  ~SlowBodies() { stop(); }

  // `per_source` connections from each loopback address in `sources`.
  void open(const char* host, uint16_t port, const std::vector<std::string>& sources, int per_source, uint32_t body) {
    uint8_t start[SERVER_REQUEST_HEADER + 1] = {};
    start[0] = 2;   // header version 2
    start[4] = 6;   // group: object commands
    start[5] = 80;  // a command of it
    start[8] = 1;
    start[16] = 9;  // a Type 9 session
    for (int i = 17; i < 22; i++) start[i] = (uint8_t)i;
    be_put32(start + 10, body);
    start[46] = 1;  // counter 1
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ASSERT_EQ(inet_pton(AF_INET, host, &to.sin_addr), 1);
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        fds_.push_back(fd);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, source.c_str(), &from.sin_addr), 1);
        ASSERT_EQ(bind(fd, (sockaddr*)&from, sizeof from), 0) << source;
        ASSERT_EQ(connect(fd, (sockaddr*)&to, sizeof to), 0) << source;
        ASSERT_EQ(send(fd, start, sizeof start, MSG_NOSIGNAL), (ssize_t)sizeof start);
      }
    }
    trickle_ = std::thread([this] {
      std::unique_lock<std::mutex> guard(lock_);
      for (int second = 0; second < 120 && !stopping_; second++) {
        if (stop_.wait_for(guard, std::chrono::seconds(1), [this] { return stopping_; })) break;
        const uint8_t byte = 0x3E;
        for (int fd : fds_) (void)!send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    });
  }
  void stop() {
    if (trickle_.joinable()) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
      }
      stop_.notify_all();
      trickle_.join();
    }
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  std::thread trickle_;
  std::mutex lock_;
  std::condition_variable stop_;
  bool stopping_ = false;
};

class ListenerUnderSlowBodies : public EngineFixture {
 protected:
  void SetUp() override {
    start(false);
    if (HasFatalFailure()) return;
    core_set_transport(&ops_);
    jkx_unregistered_clear();
    server_.start(net_, dir_);
    if (HasFatalFailure()) return;
    server_test::register_key_wallet(net_, dir_);
    if (HasFatalFailure()) return;
    core_settings_set_allow_private_content_servers(true);  // the server listens on loopback
    start_manager();
  }
  void TearDown() override {
    slow_.stop();
    core_settings_set_allow_private_content_servers(false);
    transfer_manager_shutdown();
    server_.stop_server();
    wallet_registry_clear();
    core_set_transport(nullptr);
    EngineFixture::TearDown();
    server_.stop_exchange();
  }

  // The server's listener counters file as last written.
  std::string listener_text() const { return test_read_file(server_.storage() + "/" SERVER_TEST_LISTENER_FILE_NAME); }
  static uint64_t value(const std::string& text, const std::string& key) {
    const std::string prefix = key + "=";
    if (text.compare(0, prefix.size(), prefix) == 0) return strtoull(text.c_str() + prefix.size(), nullptr, 10);
    const size_t at = text.find("\n" + prefix);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + 1 + prefix.size(), nullptr, 10);
  }

  // The attack (`per_source` connections from each of `sources`, bodies of
  // `body` bytes announced), then a 64 KiB upload beside it.
  void upload_beside(const std::vector<std::string>& sources, int per_source, uint32_t body) {
    ASSERT_NO_FATAL_FAILURE(slow_.open(server_.ep.literal, server_.ep.port, sources, per_source, body));
    const uint64_t bodies = slow_.count();
    std::string seen;
    ASSERT_TRUE(test_wait_until(
        [&] {
          seen = listener_text();
          return value(seen, "bodies_open") >= bodies;
        },
        test_load_scaled_ms(10000), 20))
        << "the server to read the " << bodies << " announced headers; its counters:\n"
        << seen;
    // Each trickling body holds its first buffer, not its announced size.
    EXPECT_LE(value(seen, "buffered"), bodies * SERVER_BODY_STEP) << seen;

    const std::vector<uint8_t> data = pattern(64 * 1024, 91);
    const std::string src = file("upload.bin");
    ASSERT_TRUE(test_write_file(src, data));
    uint8_t oid[16];
    crypto_random_fill(oid, sizeof oid);
    UploadRequest q = upload_request(src, 0, oid);
    q.endpoint = &server_.ep;
    q.locker_key = "";  // the server runs without a payment engine
    q.prepaid = 1;
    const int limit_ms = test_load_scaled_ms(10000);
    const int64_t began = platform_monotonic_ms();
    ObjectTransfer t;
    ASSERT_EQ(transfer_start_upload(&q, &t), RESULT_SUCCESS);
    const bool settled = test_wait_until([&] { return !transfer_is_active(t.operation_id); }, limit_ms, 10);
    const long long took = (long long)(platform_monotonic_ms() - began);
    printf("[          ] 64 KiB upload beside %llu trickling bodies: %lld ms (limit %d ms)\n",
           (unsigned long long)bodies, took, limit_ms);
    fflush(stdout);
    RecordProperty("upload_ms", (int)took);
    ASSERT_TRUE(settled) << "the upload to finish within " << limit_ms << " ms; the server's counters:\n"
                         << listener_text();
    ObjectTransfer r;
    ASSERT_EQ(transfer_get(t.operation_id, &r), RESULT_SUCCESS);
    EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
    uint8_t hash[32];
    ASSERT_EQ(crypto_sha256(data.data(), data.size(), hash), RESULT_SUCCESS);
    EXPECT_NE(server_.stored_file(data.size(), hash), "");

    // The orderly stop writes the final counters. The most the server held
    // is what the upload needs (its frames, a reply and the room kept for
    // one) and a buffer per trickling body, far below the bodies announced.
    slow_.stop();
    server_.stop_server();
    const std::string last = listener_text();
    EXPECT_LE(value(last, "buffered_peak"), bodies * SERVER_BODY_STEP + SERVER_REPLY_LIMIT_DEFAULT + 2 * 1048576)
        << last;
    EXPECT_LE(value(last, "buffered_peak"), SERVER_BUFFERED_LIMIT_DEFAULT) << last;
    EXPECT_EQ(value(last, "buffered"), 0u) << last;
  }

  server_test::RealContentServer server_;
  SlowBodies slow_;
};

// Eight connections from one address announce 64 MiB in all: the whole room
// of a server with the default limits.
TEST_F(ListenerUnderSlowBodies, EightBodiesFromOneAddressAnnouncingTheWholeRoom) {
  upload_beside({"127.0.0.66"}, 8, 8 * 1048576 - SERVER_REQUEST_HEADER);
}

// Sixty-four addresses announce a MiB each, 64 MiB in all.
TEST_F(ListenerUnderSlowBodies, SixtyFourAddressesAnnouncingAMiBEach) {
  std::vector<std::string> sources;
  for (int i = 2; i < 66; i++) sources.push_back("127.0.0." + std::to_string(i));
  upload_beside(sources, 1, 1048576 - SERVER_REQUEST_HEADER);
}

}  // namespace
