// The content server under slow bodies, as a user's upload meets it: the real
// ombrix-server as a child process on loopback, connections that announce
// large bodies and then send them a byte a second, and beside them the
// product's upload (the transfer manager's upload worker, through Type 9
// sessions opened the product's way) storing 64 KiB on that server. The
// upload must finish within a limit (the time it took is printed), and the
// server's own counters (the test build's listener file) show that the
// trickling bodies hold what they sent, not what they announced. Bodies sent
// at a pace just above the minimum rate go to files in the server's data
// folder: they take no memory, their disk stays within the spool's bound and
// each address's share of it, and the upload beside them is not held up.
// Crowds of small frames paced inside the body clock (many connections from
// a few addresses, thousands of addresses arriving or reconnecting, or a
// crowd on the uploading client's own address) fill the memory room, and
// the uploads beside them still get their turn, within three times their
// time alone or a load-scaled limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/platform.h"
#include "core/transport_slot.h"
#include "core/wire_codec.h"
#include "directory/jkx.h"
#include "directory/real_server_test_support.h"
#include "directory/server_test_support.h"
#include "server/listener_crowd_test_support.h"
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
    listener_crowd::in_session_header(body, start);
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
    trickle_.start(std::chrono::seconds(1), std::chrono::minutes(2), [this] {
      const uint8_t byte = 0x3E;
      for (int fd : fds_) (void)!send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
  }
  void stop() {
    trickle_.stop();
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  size_t count() const { return fds_.size(); }

 private:
  std::vector<int> fds_;
  listener_crowd::Ticker trickle_;
};

// Connections that each announce a body of `body` bytes and send it at about
// 100 KiB a second, after a lead of `lead` bytes sent as fast as the server
// takes them (the attack as it stands after running a while); never the
// whole body.
class PacedBodies {
 public:
  ~PacedBodies() { stop(); }

  void open(const char* host, uint16_t port, const std::vector<std::string>& sources, int per_source, uint32_t body,
            uint64_t lead) {
    uint8_t header[SERVER_REQUEST_HEADER] = {};
    listener_crowd::in_session_header(body, header);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ASSERT_EQ(inet_pton(AF_INET, host, &to.sin_addr), 1);
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; i++) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ASSERT_EQ(inet_pton(AF_INET, source.c_str(), &from.sin_addr), 1);
        if (bind(fd, (sockaddr*)&from, sizeof from) != 0 || connect(fd, (sockaddr*)&to, sizeof to) != 0) {
          close(fd);
          FAIL() << "a connection from " << source;
        }
        ASSERT_EQ(send(fd, header, sizeof header, MSG_NOSIGNAL), (ssize_t)sizeof header);
        conns_.push_back(Conn{fd, lead, (uint64_t)body - 1});
      }
    }
    const auto began = std::chrono::steady_clock::now();
    pacer_.start(std::chrono::milliseconds(100), std::chrono::hours(1), [this, began] {
      // The pace is kept over the whole run, so late ticks catch up.
      const uint64_t ms =
          (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
              .count();
      for (Conn& c : conns_) {
        uint64_t due = c.lead + kPerSecond * ms / 1000;
        due = due > c.sent ? due - c.sent : 0;
        if (due > c.left) due = c.left;
        while (due > 0) {
          const size_t n = (size_t)std::min<uint64_t>(due, bytes_.size());
          const ssize_t k = send(c.fd, bytes_.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (k <= 0) break;
          due -= (uint64_t)k;
          c.left -= (uint64_t)k;
          c.sent += (uint64_t)k;
        }
      }
    });
  }
  void stop() {
    pacer_.stop();
    for (const Conn& c : conns_) close(c.fd);
    conns_.clear();
  }
  size_t count() const { return conns_.size(); }

 private:
  static constexpr uint64_t kPerSecond = 100 * 1024;
  struct Conn {
    int fd;
    uint64_t lead;  // sent at once
    uint64_t left;  // still to send in all
    uint64_t sent = 0;
  };
  std::vector<Conn> conns_;
  const std::vector<uint8_t> bytes_ = std::vector<uint8_t>(64 * 1024, 0x3E);
  listener_crowd::Ticker pacer_;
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
    paced_.stop();
    crowd_.stop();
    own_.stop();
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

  // Uploads `size` bytes through the product's client; fails unless it
  // completes within `limit_ms`. *took_ms: how long it took.
  void upload(const std::string& name, size_t size, uint32_t seed, int limit_ms, long long* took_ms) {
    const std::vector<uint8_t> data = pattern(size, seed);
    const std::string src = file(name.c_str());
    ASSERT_TRUE(test_write_file(src, data));
    uint8_t oid[16];
    crypto_random_fill(oid, sizeof oid);
    UploadRequest q = upload_request(src, 0, oid);
    q.endpoint = &server_.ep;
    q.locker_key = "";  // the server runs without a payment engine
    q.prepaid = 1;
    const int64_t began = platform_monotonic_ms();
    ObjectTransfer t;
    ASSERT_EQ(transfer_start_upload(&q, &t), RESULT_SUCCESS);
    const bool settled = test_wait_until([&] { return !transfer_is_active(t.operation_id); }, limit_ms, 10);
    const long long took = (long long)(platform_monotonic_ms() - began);
    if (took_ms) *took_ms = took;
    printf("[          ] %zu KiB upload %s: %lld ms (limit %d ms)\n", size / 1024, name.c_str(), took, limit_ms);
    fflush(stdout);
    RecordProperty(name + "_ms", (int)took);
    ASSERT_TRUE(settled) << "the upload " << name << " to finish within " << limit_ms << " ms; the server's counters:\n"
                         << listener_text();
    ObjectTransfer r;
    ASSERT_EQ(transfer_get(t.operation_id, &r), RESULT_SUCCESS);
    EXPECT_EQ(r.state, TRANSFER_STATE_COMPLETED) << r.error_message;
    uint8_t hash[32];
    ASSERT_EQ(crypto_sha256(data.data(), data.size(), hash), RESULT_SUCCESS);
    EXPECT_NE(server_.stored_file(data.size(), hash), "");
  }

  // Paced bodies (`per_source` connections from each of `sources`, 8 MiB
  // frames announced) beside an upload of `size` bytes (64 KiB: one frame
  // held in memory; larger: chunks of 256 KiB, read into the spool). The
  // upload completes within three times its time without the attack (or a
  // load-scaled limit, when that is longer); no body holds memory; the
  // spool's disk stays within its bound and each address's share; nothing
  // is left in the spool folder.
  void paced_upload_beside(const std::vector<std::string>& sources, int per_source, size_t size = 64 * 1024) {
    long long alone_ms = 0;
    ASSERT_NO_FATAL_FAILURE(upload("alone.bin", size, 92, test_load_scaled_ms(10000), &alone_ms));
    const uint32_t body = 8 * 1048576 - SERVER_REQUEST_HEADER;
    const uint64_t bodies = sources.size() * (uint64_t)per_source;
    // Enough lead that bodies held in memory would take 40 MiB of it.
    const uint64_t lead = 40ull * 1048576 / bodies + 65536;
    ASSERT_NO_FATAL_FAILURE(paced_.open(server_.ep.literal, server_.ep.port, sources, per_source, body, lead));
    std::string seen;
    ASSERT_TRUE(test_wait_until(
        [&] {
          seen = listener_text();
          if (value(seen, "bodies_open") < bodies) return false;
          if (value(seen, "body_room_waits") > 0) return true;  // held in memory, the room ran out
          const uint64_t files = value(seen, "spool_files");
          return files > 0 && value(seen, "spool_written") >= files * lead;
        },
        test_load_scaled_ms(20000), 20))
        << "the server to take the " << bodies << " bodies' lead; its counters:\n"
        << seen;
    EXPECT_LE(value(seen, "buffered"), bodies * SERVER_BODY_STEP) << seen;

    const int limit_ms = std::max(3 * (int)alone_ms, test_load_scaled_ms(5000));
    ASSERT_NO_FATAL_FAILURE(upload("beside.bin", size, 93, limit_ms, nullptr));

    paced_.stop();
    server_.stop_server();
    const std::string last = listener_text();
    printf("[          ] the server's counters at its stop:\n%s", last.c_str());
    // The bodies asked for more than the spool or an address's share: some
    // waited, and what was taken stayed within both.
    EXPECT_GT(value(last, "spool_waits"), 0u) << last;
    EXPECT_LE(value(last, "buffered_peak"), SERVER_REPLY_LIMIT_DEFAULT + 2 * 1048576) << last;
    EXPECT_LE(value(last, "spooled_peak"), (uint64_t)SERVER_SPOOL_LIMIT_DEFAULT) << last;
    EXPECT_LE(value(last, "spooled_address_peak"), (uint64_t)SERVER_SPOOL_LIMIT_DEFAULT / SERVER_SPOOL_SHARES) << last;
    EXPECT_EQ(value(last, "spooled"), 0u) << last;
    EXPECT_EQ(value(last, "spool_files"), 0u) << last;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(server_.storage() + "/spool", ec))
      ADD_FAILURE() << "left in the spool folder: " << entry.path();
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

    ASSERT_NO_FATAL_FAILURE(upload("upload.bin", 64 * 1024, 91, test_load_scaled_ms(10000), nullptr));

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

  // A crowd of paced small frames (`per_source` connections at a time from
  // each of `sources`, or arriving at `arrivals` a second round them) beside
  // `uploads` 64 KiB uploads, with `own` more paced frames from the
  // uploading client's own address: once the crowd has filled the memory
  // room, each upload completes within three times its time alone (or a
  // load-scaled limit, when that is longer), and the server holds no more
  // than its bound. With `steady_open`, as many uploads again once the crowd
  // is at its full size: its frames finishing (kSteadyFinished of them) and
  // at least `steady_open` connections open, new ones still coming.
  void crowd_upload_beside(const std::vector<std::string>& sources, int per_source, int arrivals = 0, int uploads = 1,
                           int own = 0, uint64_t steady_open = 0) {
    long long alone_ms = 0;
    ASSERT_NO_FATAL_FAILURE(upload("alone.bin", 64 * 1024, 94, test_load_scaled_ms(10000), &alone_ms));
    ASSERT_TRUE(crowd_.open(server_.ep.literal, server_.ep.port, sources, per_source, arrivals))
        << "the crowd's addresses";
    if (own > 0) ASSERT_TRUE(own_.open(server_.ep.literal, server_.ep.port, {kClientAddress}, own));
    std::string seen;
    ASSERT_TRUE(test_wait_until(
        [&] {
          seen = listener_text();
          return value(seen, "body_room_waits") > 0;
        },
        test_load_scaled_ms(30000), 20))
        << "the crowd's " << crowd_.count() << " bodies to fill the server's memory room; its counters:\n"
        << seen;

    const int limit_ms = std::max(3 * (int)alone_ms, test_load_scaled_ms(5000));
    for (int i = 0; i < uploads; i++)
      ASSERT_NO_FATAL_FAILURE(upload("beside" + std::to_string(i) + ".bin", 64 * 1024, 95 + i, limit_ms, nullptr));

    if (steady_open > 0) {
      ASSERT_TRUE(test_wait_until(
          [&] { return crowd_.frames_finished() >= kSteadyFinished && crowd_.open_now() >= steady_open; },
          test_load_scaled_ms(60000), 20))
          << "the crowd to have " << kSteadyFinished << " frames finished and " << steady_open
          << " connections open; it has started " << crowd_.frames_started() << ", finished "
          << crowd_.frames_finished() << ", had " << crowd_.frames_cut() << " cut, " << crowd_.open_now()
          << " open; the server's counters:\n"
          << listener_text();
      printf("[          ] the crowd at its full size: %llu frames started, %llu finished, %llu cut, %llu open\n",
             (unsigned long long)crowd_.frames_started(), (unsigned long long)crowd_.frames_finished(),
             (unsigned long long)crowd_.frames_cut(), (unsigned long long)crowd_.open_now());
      const uint64_t started = crowd_.frames_started();
      const int64_t began = platform_monotonic_ms();
      for (int i = 0; i < uploads; i++)
        ASSERT_NO_FATAL_FAILURE(upload("steady" + std::to_string(i) + ".bin", 64 * 1024, 105 + i, limit_ms, nullptr));
      printf("[          ] beside these uploads the crowd started %llu frames in %lld ms\n",
             (unsigned long long)(crowd_.frames_started() - started), (long long)(platform_monotonic_ms() - began));
    }

    crowd_.stop();
    own_.stop();
    server_.stop_server();
    const std::string last = listener_text();
    printf("[          ] the crowd started %llu frames, %llu finished; the server's counters at its stop:\n%s",
           (unsigned long long)crowd_.frames_started(), (unsigned long long)crowd_.frames_finished(), last.c_str());
    EXPECT_LE(value(last, "buffered_peak"), (uint64_t)SERVER_BUFFERED_LIMIT_DEFAULT) << last;
    EXPECT_EQ(value(last, "buffered"), 0u) << last;
    EXPECT_EQ(value(last, "bodies_open"), 0u) << last;
  }

  // `count` loopback addresses, 127.`first`.0.2 and on, none of them the client's.
  static std::vector<std::string> addresses(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; i++)
      out.push_back("127." + std::to_string(first) + "." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250));
    return out;
  }

  // Crowd frames finished before a crowd counts as at its full size: frames
  // end as fast as new ones arrive.
  static constexpr uint64_t kSteadyFinished = 400;

  server_test::RealContentServer server_;
  SlowBodies slow_;
  PacedBodies paced_;
  listener_crowd::PacedFrames crowd_;
  listener_crowd::PacedFrames own_;
  // The address the product's client connects from: the loopback route's source.
  static constexpr const char* kClientAddress = "127.0.0.1";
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

// Bodies paced just above the minimum rate, from one address (eight
// connections), four (eight each) and sixty-four (one each).
TEST_F(ListenerUnderSlowBodies, PacedBodiesFromOneAddressDoNotHoldUpAnUpload) {
  paced_upload_beside({"127.0.0.70"}, 8);
}

TEST_F(ListenerUnderSlowBodies, PacedBodiesFromFourAddressesDoNotHoldUpAnUpload) {
  paced_upload_beside({"127.0.0.71", "127.0.0.72", "127.0.0.73", "127.0.0.74"}, 8);
}

TEST_F(ListenerUnderSlowBodies, PacedBodiesFromSixtyFourAddressesDoNotHoldUpAnUpload) {
  std::vector<std::string> sources;
  for (int i = 2; i < 66; i++) sources.push_back("127.0.1." + std::to_string(i));
  paced_upload_beside(sources, 1);
}

// The same bodies fill all of the spool they may take; an upload whose
// chunks are spooled too still finds room.
TEST_F(ListenerUnderSlowBodies, PacedBodiesFromSixtyFourAddressesLeaveRoomForSpooledChunks) {
  std::vector<std::string> sources;
  for (int i = 2; i < 66; i++) sources.push_back("127.0.2." + std::to_string(i));
  paced_upload_beside(sources, 1, 768 * 1024);
}

// Small frames paced inside the body clock from 16 and 64 addresses, 48
// connections each, fill the memory room; an upload beside them still gets
// its turn.
TEST_F(ListenerUnderSlowBodies, PacedSmallFramesFromSixteenAddressesDoNotHoldUpAnUpload) {
  std::vector<std::string> sources;
  for (int i = 2; i < 18; i++) sources.push_back("127.0.3." + std::to_string(i));
  crowd_upload_beside(sources, 48);
}

TEST_F(ListenerUnderSlowBodies, PacedSmallFramesFromSixtyFourAddressesDoNotHoldUpAnUpload) {
  std::vector<std::string> sources;
  for (int i = 2; i < 66; i++) sources.push_back("127.0.4." + std::to_string(i));
  crowd_upload_beside(sources, 48);
}

// Addresses that each bring one small frame paced inside the body clock and
// leave, arriving at 200 a second round 3,000 of them (about 2,500 open at
// once), and 1,500 addresses reconnecting without pause: uploads beside
// them each get their turn, both when the room first fills and once frames
// finish as fast as new ones come (over 1,500 open, or nearly all 1,500).
TEST_F(ListenerUnderSlowBodies, ArrivingAddressesEachWithOneSmallFrameDoNotHoldUpUploads) {
  crowd_upload_beside(addresses(60, 3000), 1, 200, 3, 0, 1500);
}

TEST_F(ListenerUnderSlowBodies, AddressesReconnectingWithoutPauseDoNotHoldUpUploads) {
  crowd_upload_beside(addresses(61, 1500), 1, 0, 3, 0, 1400);
}

// Forty-eight paced small frames from the uploading client's own address,
// beside 16 addresses' 48 each filling the room: the client's upload is
// not served behind its address's crowd.
TEST_F(ListenerUnderSlowBodies, PacedSmallFramesOnTheClientsOwnAddressDoNotHoldUpItsUpload) {
  crowd_upload_beside(addresses(62, 16), 48, 0, 3, 48);
}

}  // namespace
