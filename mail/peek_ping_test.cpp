// Peek and Ping: reply judging on hand-made node results, then the real
// executor and transport against the simulated beacon nodes
// (testnet/beacon_service.h).
#include "mail/peek_ping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/wallet_gate.h"
#include "core/wire_codec.h"
#include "mail/mail_test_support.h"
#include "mail/received_tells.h"
#include "mail/tell_test_support.h"
#include "testnet/beacon_service.h"
#include "testing/gate_test_support.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

// Runs one hand-made node result through the reply parser on construction and frees the parsed
// result on destruction, so r may be read only while the Judged lives. A temporary, as in
// Judged(n).code, is enough when only the code matters.
struct Judged {
  PeekPingResult r;
  CoreResult code;
  explicit Judged(const NodeResult& node, bool ping = false) {
    // The result is initialised before parsing so that the destructor has a defined state to free
    // whichever way the parse ends.
    peek_ping_result_init(&r);
    code = peek_ping_parse_reply(ping ? "Ping" : "Peek", ping, &node, &r);
  }
  ~Judged() { peek_ping_result_free(&r); }
};

// Builds an authenticated, parsed reply. The response only borrows the vector's bytes, so the
// caller must keep body alive and unresized until the reply has been judged; a null body leaves
// the response as the init call set it.
NodeResult answered(uint8_t status, std::vector<uint8_t>* body) {
  NodeResult n;
  executor_result_init(&n);
  n.answered = 1;
  n.parsed = 1;
  n.status = status;
  if (body != nullptr) {
    n.response.body = body->data();
    n.response.body_len = body->size();
    n.response_held = 1;
  }
  return n;
}

}  // namespace

TEST(PeekPingReply, StatusesAndFailures) {
  {
    // 245 is the node's way of ending a Ping window without mail: a success with no tells, told
    // apart from an empty reply by long_poll_ended.
    NodeResult n = answered(245, nullptr);
    Judged j(n, true);
    EXPECT_EQ(j.code, RESULT_SUCCESS);
    EXPECT_EQ(j.r.long_poll_ended, 1);
    EXPECT_EQ(j.r.parsed_count, 0);
  }
  {
    NodeResult n = answered(16, nullptr);
    Judged j(n);
    EXPECT_EQ(j.code, PEEK_PING_STATUS_REFUSED);
  }
  {
    // One result is reused with a single flag raised at a time, and each flag is cleared before
    // the next is set, so every verdict has one cause. answered stays 0 throughout.
    NodeResult n;
    executor_result_init(&n);
    n.unauthenticated_reply = 1;  // status 0, but no proof
    EXPECT_EQ(Judged(n).code, RESULT_ERROR);
    n.unauthenticated_reply = 0;
    n.parse_failed = 1;
    EXPECT_EQ(Judged(n).code, RESULT_ERROR);
    n.parse_failed = 0;
    EXPECT_EQ(Judged(n).code, RESULT_SUCCESS);  // no reply at all: legacy close
    // A timed-out Ping keeps its RESULT_TIMEOUT code and still raises long_poll_ended, so a caller
    // has to read both to tell a quiet mailbox from a failure.
    n.timed_out = 1;
    Judged j(n, true);
    EXPECT_EQ(j.code, RESULT_TIMEOUT);
    EXPECT_EQ(j.r.long_poll_ended, 1);
  }
  {
    telltest::WireTell t;
    // The body declares three tells and carries none. declared_count keeps the node's claim while
    // parsed_count counts what was really decoded, and the mismatch alone does not make the reply
    // an error.
    auto body = telltest::reply_body(3, {});
    NodeResult n = answered(TESTNET_STATUS_SUCCESS, &body);
    Judged j(n);
    EXPECT_EQ(j.code, RESULT_SUCCESS);
    EXPECT_EQ(j.r.declared_count, 3);
    EXPECT_EQ(j.r.parsed_count, 0);
    EXPECT_EQ(j.r.status, TESTNET_STATUS_SUCCESS);
  }
}

TEST(PeekPingReply, LongPollEnded) {
  // An ended long poll needs three things together: the time-out code, the flag, and nearly the
  // whole time-out spent. 540000 of 600000 ms (90%) passes and 500000 (about 83%) does not, so the
  // limit lies between them. A time-out of 0 never counts, even with 10 ms elapsed.
  struct Case {
    CoreResult code;
    uint8_t flag;
    uint64_t elapsed, timeout;
    bool ended;
  } cases[] = {
      {RESULT_TIMEOUT, 1, 540000, 600000, true},  {RESULT_TIMEOUT, 1, 500000, 600000, false},
      {RESULT_TIMEOUT, 0, 600000, 600000, false}, {RESULT_ERROR, 1, 600000, 600000, false},
      {RESULT_TIMEOUT, 1, 10, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ping_long_poll_ended(c.code, c.flag, c.elapsed, c.timeout), c.ended);
}

TEST(PeekPingBody, Layout) {
  PeekPingContext ctx{};
  ctx.denomination = -3;
  ctx.serial_number = 0x01020304;
  for (int i = 0; i < 16; i++) ctx.an[i] = static_cast<uint8_t>(0xA0 + i);
  ctx.flag = PEEK_PING_FLAG;
  ctx.since = 0x0A0B0C0D;
  uint8_t* body = nullptr;
  size_t length = 0;
  // The capture has to exist before the body is built, or log lines written by the build would be
  // missed.
  LogCapture log;
  ASSERT_EQ(peek_ping_body_build(11, &body, &length, &ctx), RESULT_SUCCESS);
  ASSERT_EQ(length, 36u);
  // Denomination -3 is the two's complement byte 0xFD at offset 10. The serial number (offset 11)
  // and since (offset 32) are big-endian, and their four distinct bytes would expose a swapped
  // order. The AN fills offsets 16 to 31.
  const uint8_t expect[36] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    6,    0xFD, 1,
                              2,    3,    4,    1,    0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                              0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x0A, 0x0B, 0x0C, 0x0D};
  EXPECT_EQ(memcmp(body, expect, 36), 0);
  // The builder allocates the body and the caller releases it with free.
  free(body);
  for (const auto& line : log.all()) EXPECT_EQ(line.find("A0A1A2"), std::string::npos) << "AN in the log";
}

namespace {

constexpr int8_t kDn = 1;
constexpr uint32_t kSn = 4242;
constexpr int kBeacon = 11;

// Runs a simulated network with a beacon service and one coin registered on its nodes. context()
// makes a request for that coin, post() puts a tell in its mailbox, and catch_up() plays the
// receiver, so the tests differ only in timing, cursor and arguments.
class PeekPingNet : public mailtest::MailDbTest {
 protected:
  void SetUp() override {
    mailtest::MailDbTest::SetUp();
    wallet_gate_set_session_hooks(&kTestOpenWallets);
    ASSERT_EQ(sim_.start(test_net_tcp_only()), RESULT_SUCCESS);
    net_ = sim_.net();
    ops_ = sim_.ops();
    BeaconServiceKnobs k;
    beacon_service_knobs_init(&k);
    // The Ping tests depend on this window: their 10000 ms time-outs outlast it, so the node ends
    // the call, while a 400 ms time-out runs out first.
    k.ping_window_ms = 1500;
    ASSERT_EQ(beacon_service_start(net_, &k, &beacon_), RESULT_SUCCESS);
    memset(&key_, 0, sizeof key_);
    key_.found = 1;
    key_.denomination = kDn;
    key_.serial_number = kSn;
    // Gives nodes different ANs: node 3 starts at 3 * 16 + 1 = 49 and node 11 at 177. The cast
    // wraps at 256, so nodes 16 apart would share an AN; a wrong-AN test must not pick such a
    // pair.
    for (int n = 0; n < TRANSPORT_NODE_COUNT; n++)
      for (int b = 0; b < 16; b++) key_.an[n][b] = static_cast<uint8_t>(n * 16 + b + 1);
    ASSERT_EQ(testnet_register_coin(net_, kDn, kSn, key_.an), RESULT_SUCCESS);
  }
  void TearDown() override {
    // The service is shut down while the network still exists but freed only after the network has
    // stopped, so its memory outlasts the nodes that serve from it.
    beacon_service_shutdown(beacon_);
    sim_.stop();
    beacon_service_free(beacon_);
    mailtest::MailDbTest::TearDown();
  }

  // `node` chooses whose AN is put in the request; passing another node than the one addressed
  // makes a wrong-AN request. The AN is copied, but ctx.key points at the fixture's key_.
  PeekPingContext context(uint32_t since, int node = kBeacon) {
    PeekPingContext ctx{};
    ctx.denomination = kDn;
    ctx.serial_number = kSn;
    memcpy(ctx.an, key_.an[node], 16);
    ctx.flag = PEEK_PING_FLAG;
    ctx.since = since;
    ctx.key = &key_;
    return ctx;
  }

  // The GUID is derived from n, so a repeated n means the same tell to the store, whatever its
  // timestamp. A failed ASSERT here leaves only post(), not the calling test.
  void post(uint32_t n, uint32_t timestamp, int node = kBeacon) {
    telltest::WireTell t;
    telltest::guid_from(n, t.guid);
    t.timestamp = timestamp;
    t.servers.push_back(telltest::node_entry(0, 0, static_cast<uint8_t>(n % 25)));
    auto bytes = telltest::encode_tell(t);
    ASSERT_EQ(beacon_service_post(beacon_, node, kDn, kSn, bytes.data(), bytes.size()), RESULT_SUCCESS);
  }

  // A receiver's catch-up loop: Peek from the cursor, store every tell,
  // move the cursor to the newest timestamp taken. Returns the tells seen.
  int catch_up(uint32_t* cursor) {
    int seen = 0;
    // The bound keeps a cursor that fails to advance from looping forever; ten full replies are
    // far more than these tests post.
    for (int round = 0; round < 10; round++) {
      PeekPingContext ctx = context(*cursor);
      PeekPingResult r;
      CoreResult rc = peek_run(&ctx, kBeacon, ops_, 10000, &r);
      EXPECT_EQ(rc, RESULT_SUCCESS);
      // Starting from the current cursor means an empty reply leaves it where it was, and it can
      // never move backwards.
      uint32_t newest = *cursor;
      for (int i = 0; i < r.parsed_count; i++) {
        // With inclusive since, the tells of the cursor's second come back in the next round, so
        // inserting a GUID already stored must also answer success.
        EXPECT_EQ(tell_insert(&r.tells[i]), RESULT_SUCCESS);
        newest = std::max(newest, r.tells[i].timestamp);
      }
      seen += r.parsed_count;
      // A full reply may have been cut off at the cap, so only a shorter one proves that the
      // mailbox is drained. The count is taken before the result is freed.
      bool more = r.parsed_count == BEACON_MAX_TELLS_PER_REPLY;
      peek_ping_result_free(&r);
      *cursor = newest;
      if (!more) break;
    }
    return seen;
  }

  SimNet sim_;
  Testnet* net_ = nullptr;
  BeaconService* beacon_ = nullptr;
  TransportOps* ops_ = nullptr;
  EncryptionKeyCoin key_{};
};

}  // namespace

TEST_F(PeekPingNet, RefusedBeforeSending) {
  PeekPingResult r;
  PeekPingContext ctx = context(0);
  EXPECT_EQ(peek_run(&ctx, 25, ops_, 1000, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(peek_run(&ctx, -1, ops_, 1000, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(peek_run(&ctx, kBeacon, ops_, 0, &r), RESULT_INVALID_PARAM);
  EXPECT_EQ(ping_run(&ctx, kBeacon, nullptr, 1000, &r), RESULT_INVALID_PARAM);
  ctx.key = nullptr;
  EXPECT_EQ(peek_run(&ctx, kBeacon, ops_, 1000, &r), RESULT_INVALID_PARAM);
  // The context is rebuilt before the next bad field is set, so each refusal has a single cause.
  ctx = context(0);
  ctx.serial_number = 0;
  EXPECT_EQ(peek_run(&ctx, kBeacon, ops_, 1000, &r), RESULT_INVALID_PARAM);
  EncryptionKeyCoin unfound = key_;
  unfound.found = 0;
  ctx = context(0);
  ctx.key = &unfound;
  EXPECT_EQ(peek_run(&ctx, kBeacon, ops_, 1000, &r), RESULT_INVALID_PARAM);
  // No request reached the beacon, which shows that the bad arguments were stopped on the client's
  // side and not refused by the node.
  EXPECT_EQ(beacon_service_requests(beacon_, kBeacon), 0u);
}

TEST_F(PeekPingNet, PeekReturnsTellsOldestFirstAndCapsAt255) {
  // The timestamps run from 2299 down to 2000, so a reply in posting order would fail: the oldest
  // 255 must come first, from 2000 to 2254.
  for (uint32_t i = 0; i < 300; i++) post(i + 1, 2000 + (299 - i));  // posted newest first
  PeekPingContext ctx = context(0);
  PeekPingResult r;
  ASSERT_EQ(peek_run(&ctx, kBeacon, ops_, 10000, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.declared_count, 255);
  ASSERT_EQ(r.parsed_count, 255);
  EXPECT_EQ(r.tells[0].timestamp, 2000u);
  EXPECT_EQ(r.tells[254].timestamp, 2254u);
  EXPECT_EQ(r.tells[3].server_count, 1);
  peek_ping_result_free(&r);

  ctx = context(2254);  // inclusive: the last one again, then the rest
  ASSERT_EQ(peek_run(&ctx, kBeacon, ops_, 10000, &r), RESULT_SUCCESS);
  // Seconds 2254 to 2299 hold one tell each, 46 in all, including the repeated 2254.
  EXPECT_EQ(r.parsed_count, 46);
  peek_ping_result_free(&r);

  ctx = context(5000);  // nothing newer: zero tells, success
  ASSERT_EQ(peek_run_policy(&ctx, kBeacon, ops_, &r), RESULT_SUCCESS);
  EXPECT_EQ(r.declared_count, 0);
  peek_ping_result_free(&r);
}

TEST_F(PeekPingNet, WrongAnIsRefusedByTheNode) {
  // A waiting tell gives the later zero count a meaning: an accepted request would have returned
  // it.
  post(1, 100);
  PeekPingContext ctx = context(0, 3);  // the AN of node 3 sent to node 11
  PeekPingResult r;
  CoreResult rc = peek_run(&ctx, kBeacon, ops_, 10000, &r);
  // The refusal comes without a proof (1), or proven with its status (10).
  EXPECT_TRUE(rc == RESULT_ERROR || rc == PEEK_PING_STATUS_REFUSED) << rc;
  EXPECT_EQ(r.parsed_count, 0);
  peek_ping_result_free(&r);
}

TEST_F(PeekPingNet, PingHoldsUntilATellArrivesOrTheWindowEnds) {
  PeekPingContext ctx = context(100);
  PeekPingResult r;
  ASSERT_EQ(ping_run(&ctx, kBeacon, ops_, 10000, &r), RESULT_SUCCESS);  // 245 after the node's window
  EXPECT_EQ(r.long_poll_ended, 1);
  EXPECT_EQ(r.status, PING_STATUS_WINDOW_ENDED);
  EXPECT_EQ(r.parsed_count, 0);
  peek_ping_result_free(&r);

  // The tell arrives 300 ms into the 1500 ms window and is newer than since = 100, so the held
  // Ping must return it instead of ending empty.
  std::thread poster([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    post(9, 150);
  });
  ASSERT_EQ(ping_run(&ctx, kBeacon, ops_, 10000, &r), RESULT_SUCCESS);
  poster.join();
  EXPECT_EQ(r.long_poll_ended, 0);
  ASSERT_EQ(r.parsed_count, 1);
  EXPECT_EQ(r.tells[0].timestamp, 150u);
  peek_ping_result_free(&r);
}

TEST_F(PeekPingNet, PingTransportTimeoutIsALongPollEnd) {
  PeekPingContext ctx = context(100);
  PeekPingResult r;
  CoreResult rc = ping_run(&ctx, kBeacon, ops_, 400, &r);  // shorter than the node's window
  EXPECT_EQ(rc, RESULT_TIMEOUT);
  EXPECT_EQ(r.long_poll_ended, 1);
  // The poller counts such a call, having run its whole time-out, as an ended long poll.
  EXPECT_TRUE(ping_long_poll_ended(rc, r.long_poll_ended, 400, 400));
  peek_ping_result_free(&r);
}

// The receiver's cursor never loses a tell: inclusive `since` hands back the
// newest second again (duplicates absorbed by the GUID key), including a tell
// of that second that arrived after the cursor moved; exclusive `since`
// hands back only newer seconds.
TEST_F(PeekPingNet, NoTellLostUnderEitherSinceSetting) {
  // The table is not emptied between the rounds, so the set has to accumulate as well for the
  // counts to agree.
  std::set<uint32_t> posted;  // over both rounds: the second starts from cursor 0
  for (uint8_t mode : {BEACON_SINCE_INCLUSIVE, BEACON_SINCE_EXCLUSIVE}) {
    BeaconServiceKnobs k;
    beacon_service_knobs_init(&k);
    k.since_mode = mode;
    k.ping_window_ms = 1500;
    ASSERT_EQ(beacon_service_set_knobs(beacon_, &k), RESULT_SUCCESS);
    uint32_t base = mode == BEACON_SINCE_INCLUSIVE ? 10000 : 20000;
    uint32_t cursor = 0;
    auto post_one = [&](uint32_t n, uint32_t ts) {
      post(n, ts);
      posted.insert(n);
    };
    // The offsets are 0, 0, 1, 1, 2, which puts the cursor at base + 2 after the first catch-up.
    for (uint32_t i = 0; i < 5; i++) post_one(base + i, base + i / 2);  // pairs share a second
    catch_up(&cursor);
    if (mode == BEACON_SINCE_INCLUSIVE) {
      EXPECT_EQ(cursor, base + 2);
      post_one(base + 50, base + 2);  // late, same second as the cursor
    }
    // These 295 tells exceed the cap of 255, so catch_up needs a second Peek from the moved
    // cursor.
    for (uint32_t i = 5; i < 300; i++) post_one(base + i, base + 3 + i);  // more than one reply's worth
    catch_up(&cursor);

    // A Ping from the cursor picks up the next tell as it arrives.
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      post_one(base + 999, base + 5000);
    });
    // An inclusive Ping from the cursor itself would be answered at once with the tell already
    // taken; one second later it has to wait for the new one.
    PeekPingContext ctx = context(mode == BEACON_SINCE_INCLUSIVE ? cursor + 1 : cursor);
    PeekPingResult r;
    ASSERT_EQ(ping_run(&ctx, kBeacon, ops_, 10000, &r), RESULT_SUCCESS);
    poster.join();
    for (int i = 0; i < r.parsed_count; i++) ASSERT_EQ(tell_insert(&r.tells[i]), RESULT_SUCCESS);
    peek_ping_result_free(&r);

    // Number base + 50 is posted twice in the inclusive round but has one GUID, so each round adds
    // 301 rows: 301, then 602.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM ombrix_received_tells"), static_cast<int64_t>(posted.size()))
        << "mode " << int(mode);
    // The count alone could hide a lost tell behind a stray row, so each GUID is looked up too.
    // Only the lookup's success matters here, not the downloaded flag.
    for (uint32_t n : posted) {
      uint8_t guid[16];
      telltest::guid_from(n, guid);
      bool downloaded = true;
      ASSERT_EQ(tell_is_downloaded(guid, &downloaded), RESULT_SUCCESS) << "lost tell " << n;
    }
  }
}
