// The session cache against the simulated nodes and a content server: named
// requests answered once, resends of the identical bytes after a kill (child
// process and failpoint), wiping, paid and tentative opens against the real
// ombrix-server as a child process; the refusal mapping, forced closed or
// tentative answers and retry proofs against the content-server double,
// which can be made to give them.
#include "directory/session_cache.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file_test_support.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/wire_codec.h"
#include "directory/real_server_test_support.h"
#include "directory/session_test_support.h"
#include "testing/process_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Object command 80 (not repeatable) and 81 (reading): status byte, echo of the payload.
int object_handler(const CsdRequest* r, void* user, uint8_t* status, uint8_t** body, size_t* body_len) {
  (*static_cast<int*>(user))++;
  *status = 250;
  *body = (uint8_t*)malloc(r->payload_len);
  memcpy(*body, r->payload, r->payload_len);
  *body_len = r->payload_len;
  return 0;
}

struct Sent {
  std::vector<Bytes> requests;
};

// Records every request, then does the default exchange.
CoreResult recording_transport(void* user, const ServerEndpoint* ep, const uint8_t* req, size_t len, int32_t t,
                               uint8_t** reply, size_t* reply_len) {
  static_cast<Sent*>(user)->requests.emplace_back(req, req + len);
  return session_cache_default_transport(nullptr, ep, req, len, t, reply, reply_len);
}

class SessionCacheNet : public session_test::SessionNet {
 protected:
  void SetUp() override {
    SessionNet::SetUp();
    ASSERT_EQ(content_server_set_handler(cs_.server, 6, 80, object_handler, &handled_), RESULT_SUCCESS);
    ASSERT_EQ(content_server_set_handler(cs_.server, 6, 81, object_handler, &handled_), RESULT_SUCCESS);
    for (int i = 0; i < 48; i++) object_payload_.push_back((uint8_t)(i + 1));
  }
  void TearDown() override {
    if (cache_) session_cache_close(cache_);
    cache_ = nullptr;
    SessionNet::TearDown();
  }

  void open_cache(bool persistent = true) {
    ASSERT_EQ(session_cache_open(dir_.c_str(), &owner_, persistent, "lane-1", &cache_), RESULT_SUCCESS);
    session_cache_set_callbacks(cache_, open_cb, nullptr, this);
  }

  struct Answer {
    CoreResult rc;
    int32_t pending, status;
    Bytes reply;
  };
  Answer ask(const char* name, uint8_t group, uint8_t command, const Bytes& payload, bool resume_only = false) {
    Answer a;
    uint8_t* reply = nullptr;
    size_t n = 0;
    a.rc = session_cache_exchange(cache_, target_ ? target_ : &cs_.ep, name, resume_only, group, command,
                                  payload.empty() ? nullptr : payload.data(), payload.size(), 3000, &a.pending,
                                  &a.status, &reply, &n);
    if (reply) a.reply.assign(reply, reply + n);
    free(reply);
    return a;
  }
  // Asks object command 80 under `name` while the server answers it with
  // `status` through `force` (a refusal or a plain status); the call ends
  // with `rc` and `pending`.
  Answer ask_forced(void (*force)(ContentServerDouble*, uint8_t, uint32_t), uint8_t status, const std::string& name,
                    CoreResult rc, int32_t pending) {
    force(cs_.server, status, 1);
    Answer a = ask(name.c_str(), 6, 80, object_payload_);
    EXPECT_EQ(a.rc, rc);
    EXPECT_EQ(a.pending, pending);
    return a;
  }

  // Two key coins in a registered wallet, known to the nodes: the default
  // open callback keys the key exchange with them (type 8) and pays with the owner.
  void add_key_pair_wallet() {
    std::string bank;
    server_test::register_default_wallet(dir_, &bank);
    if (HasFatalFailure()) return;
    for (uint32_t sn : {5001u, 5002u}) {
      CoinRecord c = session_test::make_coin(1, sn, (uint8_t)sn);
      for (int i = 0; i < COIN_NODE_COUNT; i++) c.node_status[i] = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
      ASSERT_EQ(testnet_register_coin(net_, c.denomination, c.serial_number, c.an), RESULT_SUCCESS);
      ASSERT_TRUE(test_write_file(bank + "/" + std::to_string(sn) + ".bin", coin_test::tkv3(c)));
    }
  }

  SessionCache* cache_ = nullptr;
  const ServerEndpoint* target_ = nullptr;  // null: the double
  int handled_ = 0;
  Bytes object_payload_;
};

std::string hex_of(const void* data, size_t length) {
  std::string text(2 * length + 1, '\0');
  hex_encode_lower(data, length, text.data());
  text.pop_back();
  return text;
}

// args: the data folder, the owner coin (its record's bytes in hex), the
// server's address and port, the failpoint, then the request: name, group,
// command, payload in hex. Runs the exchange on the session the parent
// opened and cached; the failpoint kills the child (SIGKILL).
TEST_CHILD(SessionExchangeKilledAt) {
  if (args.size() != 9 || args[1].size() != 2 * sizeof(CoinRecord)) return 2;
  const std::string& dir = args[0];
  CoinRecord owner;
  hex_decode(args[1].c_str(), reinterpret_cast<uint8_t*>(&owner), sizeof owner);
  const ServerEndpoint ep = server_test::server_endpoint(
      3, server_test::RealContentServer::kSerial, args[2].c_str(), (uint16_t)std::stoul(args[3]),
      server_test::RealContentServer::kKeyId, server_test::RealContentServer::kNodeId);
  Bytes payload(args[8].size() / 2);
  hex_decode(args[8].c_str(), payload.data(), payload.size());
  // The process-wide set-up the parent's fixture made.
  platform_set_data_dir(dir.c_str());
  coins_install_gate_hooks();
  SessionCache* c = nullptr;
  if (session_cache_open(dir.c_str(), &owner, true, "lane-1", &c) != RESULT_SUCCESS) {
    fprintf(stderr, "the session cache did not open in the child\n");
    return 3;
  }
  session_cache_test_set_failpoint(std::stoi(args[4]));
  int32_t pending = 0, status = 0;
  uint8_t* reply = nullptr;
  size_t n = 0;
  const CoreResult rc =
      session_cache_exchange(c, &ep, args[5].c_str(), false, (uint8_t)std::stoi(args[6]), (uint8_t)std::stoi(args[7]),
                             payload.data(), payload.size(), 3000, &pending, &status, &reply, &n);
  fprintf(stderr, "the exchange ended (%d, pending %d, status %d) without reaching the failpoint\n", (int)rc,
          (int)pending, (int)status);
  return 4;
}

// Runs one exchange in a child program that kills itself at `failpoint`.
void run_killed_child(const std::string& dir, const CoinRecord& owner, const ServerEndpoint& ep, int failpoint,
                      const char* name, uint8_t group, uint8_t command, const Bytes& payload) {
  const int kLimitMs = 60000;
  std::string output;
  const int rc =
      test_child_run("SessionExchangeKilledAt",
                     {dir, hex_of(&owner, sizeof owner), ep.host, std::to_string(ep.port), std::to_string(failpoint),
                      name, std::to_string(group), std::to_string(command), hex_of(payload.data(), payload.size())},
                     kLimitMs, &output);
  EXPECT_EQ(rc, 128 + SIGKILL) << "the exchanging child: " << test_child_result_text(rc, kLimitMs) << "\n" << output;
}

TEST_F(SessionCacheNet, RefusalsMapAsDescribed) {
  open_cache();
  ASSERT_EQ(ask("warm", 0, 0, Bytes{1}).rc, RESULT_SUCCESS);

  // 103, 104, 106: network error, outcome unknown; the name stays in flight
  // and the session busy until it is settled.
  const uint8_t soft[] = {103, 104, 106};
  int n = 0;
  for (uint8_t status : soft) {
    SCOPED_TRACE(status);
    const std::string name = "soft-" + std::to_string(n++);
    Answer a = ask_forced(content_server_force_refusal, status, name, RESULT_NETWORK_ERROR, SESSION_PENDING_UNKNOWN);
    EXPECT_EQ(a.status, -1);
    EXPECT_EQ(ask("busy?", 0, 0, Bytes{3}).rc, RESULT_BUSY);
    ASSERT_EQ(session_cache_recover(cache_, &cs_.ep, 3000), RESULT_SUCCESS);
    EXPECT_EQ(ask(name.c_str(), 6, 80, object_payload_).status, 250);
  }
  EXPECT_EQ(opens_, 1);

  // 102 and 105: the session is dropped and the name abandoned; a request
  // that is not repeatable is not sent again (11), a repeatable one goes out
  // on a new session within the same call.
  const uint8_t hard[] = {102, 105};
  for (uint8_t status : hard) {
    SCOPED_TRACE(status);
    const int handled = handled_;
    const std::string name = "hard-" + std::to_string(status);
    ask_forced(content_server_force_refusal, status, name, RESULT_NOT_FOUND, SESSION_PENDING_NOT_SENT);
    EXPECT_EQ(ask(name.c_str(), 6, 80, object_payload_).rc, RESULT_NOT_FOUND);  // and never later
    EXPECT_EQ(handled_, handled);
    ASSERT_EQ(ask(("warm-" + std::to_string(status)).c_str(), 0, 0, Bytes{4}).rc, RESULT_SUCCESS);
    const int opens = opens_;
    content_server_force_refusal(cs_.server, status, 1);
    const std::string reading = "read-" + std::to_string(status);
    Answer b = ask(reading.c_str(), 6, 81, object_payload_);
    ASSERT_EQ(b.rc, RESULT_SUCCESS);
    EXPECT_EQ(b.status, 250);
    EXPECT_EQ(opens_, opens + 1);  // the reading command needed a new session
  }
}

TEST_F(SessionCacheNet, ClosedOrTentativeSessionIsNotAnAnswer) {
  open_cache();
  ASSERT_EQ(ask("warm", 0, 0, Bytes{1}).rc, RESULT_SUCCESS);
  const uint8_t statuses[] = {101, 100};
  for (uint8_t status : statuses) {
    SCOPED_TRACE(status);
    const int opens = opens_;
    const std::string name = "t-" + std::to_string(status);
    Answer a = ask_forced(content_server_force_status, status, name, RESULT_NETWORK_ERROR, SESSION_PENDING_NOT_SENT);
    EXPECT_EQ(a.status, -1);
    EXPECT_EQ(opens_, opens);  // no second session within the call
    uint8_t* rec = nullptr;
    size_t rec_len = 0;
    ASSERT_EQ(session_cache_read_sealed(cache_, 'j', name.c_str(), &rec, &rec_len, nullptr), 1);
    SessionJournalRecord r;
    ASSERT_EQ(session_journal_parse(rec, rec_len, &r), RESULT_SUCCESS);
    EXPECT_EQ(r.kind, SESSION_JOURNAL_RETRY_ALLOWED);
    free(rec);
    // The next call under the name opens a new session and is answered.
    Answer b = ask(name.c_str(), 6, 80, object_payload_);
    ASSERT_EQ(b.rc, RESULT_SUCCESS);
    EXPECT_EQ(b.reply, object_payload_);
    EXPECT_EQ(opens_, opens + 1);
  }
}

TEST_F(SessionCacheNet, RetryProofTurnsAnAbandonedNameRetryable) {
  open_cache();
  ASSERT_EQ(ask("proof", 6, 81, object_payload_).status, 250);  // a completed status query
  content_server_force_refusal(cs_.server, 102, 1);
  ASSERT_EQ(ask("up-1", 6, 80, object_payload_).rc, RESULT_NOT_FOUND);
  EXPECT_EQ(session_cache_allow_retry(cache_, &cs_.ep, "up-1", "nope", 81, object_payload_.data(), 48),
            RESULT_NOT_FOUND);
  EXPECT_EQ(session_cache_allow_retry(cache_, &cs_.ep, "up-1", "proof", 82, object_payload_.data(), 48),
            RESULT_INVALID_PARAM);
  ASSERT_EQ(session_cache_allow_retry(cache_, &cs_.ep, "up-1", "proof", 81, object_payload_.data(), 48),
            RESULT_SUCCESS);
  Answer a = ask("up-1", 6, 80, object_payload_);
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  EXPECT_EQ(a.status, 250);
  // A completed 250 cannot be made retryable.
  EXPECT_EQ(session_cache_allow_retry(cache_, &cs_.ep, "up-1", "proof", 81, object_payload_.data(), 48), RESULT_BUSY);
}

TEST_F(SessionCacheNet, ArgumentChecks) {
  open_cache(false);
  std::string long_name(129, 'n');
  EXPECT_EQ(ask("", 0, 0, Bytes{1}).rc, RESULT_INVALID_PARAM);
  EXPECT_EQ(ask(long_name.c_str(), 0, 0, Bytes{1}).rc, RESULT_INVALID_PARAM);
  ServerEndpoint node = cs_.ep;
  node.kind = ENDPOINT_KIND_NODE;
  int32_t pending = 0, status = 0;
  uint8_t* reply = nullptr;
  size_t n = 0;
  EXPECT_EQ(session_cache_exchange(cache_, &node, "x", false, 0, 0, nullptr, 0, 1000, &pending, &status, &reply, &n),
            RESULT_INVALID_PARAM);
  EXPECT_TRUE(session_cache_result_retryable(RESULT_BUSY));
  EXPECT_FALSE(session_cache_result_retryable(RESULT_NOT_FOUND));
}

// Against the real ombrix-server as a child process: its own operator wallet
// redeems the tickets through the nodes, so the sessions are paid. The object
// commands are its own (80 abort, not repeatable; 81 info, reading); it runs
// them on the test payload, which is no request of theirs, and answers with
// its own status for that.
class SessionCacheRealServer : public SessionCacheNet {
 protected:
  static constexpr int32_t kMalformed = 240;

  void SetUp() override {
    SessionCacheNet::SetUp();
    if (HasFatalFailure()) return;
    add_key_pair_wallet();
    if (HasFatalFailure()) return;
    // The real server shares the nodes' key exchange with the double.
    server_.start(net_, dir_, with_wallets_, {}, cs_.jkx);
    target_ = &server_.ep;
  }
  void TearDown() override {
    server_.stop_server();
    wallet_registry_clear();
    SessionCacheNet::TearDown();
  }
  // New requests of object command `command` the server ran.
  uint64_t ran(uint8_t command) const { return server_.served(6, command); }
  // The status file's active session count, once it shows `want` (it is
  // rewritten about once a second).
  std::string active_sessions(const std::string& want) {
    for (int i = 0; i < 300 && server_.status("active_sessions") != want; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server_.status("active_sessions");
  }

  bool with_wallets_ = true;  // false: no ticket redemption, sessions stay tentative
  server_test::RealContentServer server_;
};

TEST_F(SessionCacheRealServer, SameNameTwiceReachesTheServerOnce) {
  open_cache();
  const Bytes hello = {'h', 'i'};
  Answer a = ask("echo-1", 0, 0, hello);
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  EXPECT_EQ(a.pending, SESSION_PENDING_ANSWERED);
  EXPECT_EQ(a.status, 250);
  EXPECT_EQ(a.reply, hello);
  Answer b = ask("echo-1", 0, 0, hello);
  ASSERT_EQ(b.rc, RESULT_SUCCESS);
  EXPECT_EQ(b.status, 250);
  EXPECT_EQ(b.reply, hello);
  EXPECT_EQ(server_.served(0, 0), 1u);
  // The same name for another request belongs to the first one.
  EXPECT_EQ(ask("echo-1", 0, 0, Bytes{'x'}).rc, RESULT_INVALID_PARAM);
  // A new name goes out on the cached session: no second key exchange.
  Answer c = ask("obj-1", 6, 80, object_payload_);
  ASSERT_EQ(c.rc, RESULT_SUCCESS);
  EXPECT_EQ(c.status, kMalformed);  // the object command's own status byte
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(ran(80), 1u);
  // A reopened cache still answers from the journal.
  session_cache_close(cache_);
  cache_ = nullptr;
  open_cache();
  Answer d = ask("obj-1", 6, 80, object_payload_);
  EXPECT_EQ(d.rc, RESULT_SUCCESS);
  EXPECT_EQ(d.status, kMalformed);
  EXPECT_EQ(d.reply, c.reply);
  EXPECT_EQ(ran(80), 1u);
}

TEST_F(SessionCacheRealServer, KillAfterTheInFlightWriteResendsTheIdenticalBytes) {
  open_cache();
  ASSERT_EQ(ask("warm", 0, 0, Bytes{1}).rc, RESULT_SUCCESS);  // the session is opened here, not in the child
  session_cache_close(cache_);
  cache_ = nullptr;
  run_killed_child(dir_, owner_, server_.ep, SESSION_FAILPOINT_AFTER_IN_FLIGHT, "obj-k", 6, 80, object_payload_);
  EXPECT_EQ(ran(80), 0u);  // nothing reached the server

  open_cache();
  // The session is busy with the killed request.
  EXPECT_EQ(ask("other", 0, 0, Bytes{2}).rc, RESULT_BUSY);
  uint8_t* rec = nullptr;
  size_t rec_len = 0;
  ASSERT_EQ(session_cache_read_sealed(cache_, 'j', "obj-k", &rec, &rec_len, nullptr), 1);
  SessionJournalRecord r;
  ASSERT_EQ(session_journal_parse(rec, rec_len, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.kind, SESSION_JOURNAL_IN_FLIGHT);
  const Bytes stored(r.request, r.request + r.request_len);
  free(rec);

  Sent sent;
  session_cache_set_callbacks(cache_, open_cb, recording_transport, &sent);
  ASSERT_EQ(session_cache_recover(cache_, &server_.ep, 3000), RESULT_SUCCESS);
  ASSERT_EQ(sent.requests.size(), 1u);
  EXPECT_EQ(sent.requests[0], stored);
  EXPECT_EQ(ran(80), 1u);
  Answer a = ask("obj-k", 6, 80, object_payload_);
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  EXPECT_EQ(a.status, kMalformed);
  EXPECT_EQ(ran(80), 1u);
  EXPECT_EQ(ask("other", 0, 0, Bytes{2}).rc, RESULT_SUCCESS);  // free again
  EXPECT_EQ(opens_, 1);
}

TEST_F(SessionCacheRealServer, KillAfterTheServerAnsweredGetsTheCachedReply) {
  open_cache();
  ASSERT_EQ(ask("warm", 0, 0, Bytes{1}).rc, RESULT_SUCCESS);
  session_cache_close(cache_);
  cache_ = nullptr;
  run_killed_child(dir_, owner_, server_.ep, SESSION_FAILPOINT_AFTER_SEND, "obj-s", 6, 80, object_payload_);
  EXPECT_EQ(ran(80), 1u);  // the server did run it

  open_cache();
  // The caller asks again under the same name: the stored bytes go out again
  // and the server answers its cached reply without running the command twice.
  Answer a = ask("obj-s", 6, 80, object_payload_);
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  EXPECT_EQ(a.status, kMalformed);
  EXPECT_EQ(ran(80), 1u);
  EXPECT_EQ(server_.retransmissions(), 1u);
}

TEST_F(SessionCacheRealServer, WipeAllThenReopenedNamesReadAsErased) {
  open_cache();
  ASSERT_EQ(ask("echo-w", 0, 0, Bytes{1}).rc, RESULT_SUCCESS);
  ASSERT_EQ(ask("obj-w", 6, 80, object_payload_).rc, RESULT_SUCCESS);
  ASSERT_EQ(session_cache_wipe_all(cache_), RESULT_SUCCESS);
  EXPECT_EQ(ask("echo-w", 0, 0, Bytes{1}).rc, RESULT_PERMISSION_DENIED);
  EXPECT_EQ(session_cache_recover(cache_, &server_.ep, 1000), RESULT_PERMISSION_DENIED);
  session_cache_close(cache_);
  cache_ = nullptr;
  open_cache();
  EXPECT_EQ(ask("obj-w", 6, 80, object_payload_).rc, RESULT_NOT_FOUND);  // never sent blindly again
  EXPECT_EQ(ran(80), 1u);
  Answer a = ask("echo-w", 0, 0, Bytes{1});  // repeatable: sent anew
  EXPECT_EQ(a.rc, RESULT_SUCCESS);
  EXPECT_EQ(a.status, 250);
}

TEST_F(SessionCacheRealServer, ResumeOnlyNeverSendsAnUnknownName) {
  open_cache(false);
  Answer a = ask("never", 0, 0, Bytes{1}, true);
  EXPECT_EQ(a.rc, RESULT_NOT_FOUND);
  EXPECT_EQ(a.pending, SESSION_PENDING_NOT_SENT);
  EXPECT_EQ(opens_, 0);
  EXPECT_EQ(server_.connections(), 0u);
}

TEST_F(SessionCacheRealServer, DefaultOpenTakesAKeyPairFromTheWalletsAndPays) {
  EXPECT_EQ(server_.status("identity_active"), "true");
  ASSERT_EQ(session_cache_open(dir_.c_str(), &owner_, true, "lane-default", &cache_), RESULT_SUCCESS);
  Answer a = ask("echo-d", 0, 0, Bytes{9, 9});
  ASSERT_EQ(a.rc, RESULT_SUCCESS);
  EXPECT_EQ(a.status, 250);
  EXPECT_EQ(a.reply, (Bytes{9, 9}));
  // An object command runs, not refused as unpaid (107): the session is paid.
  Answer b = ask("info-d", 6, 81, object_payload_);
  ASSERT_EQ(b.rc, RESULT_SUCCESS);
  EXPECT_EQ(b.status, kMalformed);
  EXPECT_EQ(ran(81), 1u);
  EXPECT_EQ(active_sessions("1"), "1");
  EXPECT_EQ(content_server_served(cs_.server, 0, 0), 0u);  // the double saw nothing
}

class SessionCacheRealServerNoWallets : public SessionCacheRealServer {
 protected:
  SessionCacheRealServerNoWallets() { with_wallets_ = false; }
};

TEST_F(SessionCacheRealServerNoWallets, TentativeSessionEndsTheCallWithoutASecondOpen) {
  EXPECT_EQ(server_.status("identity_active"), "false");
  open_cache();
  Answer a = ask("echo-t", 0, 0, Bytes{1});
  EXPECT_EQ(a.rc, RESULT_NETWORK_ERROR);
  EXPECT_EQ(a.pending, SESSION_PENDING_NOT_SENT);
  EXPECT_EQ(a.status, -1);
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(server_.served(0, 0), 1u);  // the echo reached the tentative session
  EXPECT_EQ(active_sessions("1"), "1");
}

}  // namespace
