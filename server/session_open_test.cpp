// Type 9 session opens against the listener on loopback, spoken to with the
// session client's builders: free and ticket sessions, the redeemer's
// verdicts, the replay list, the bitmap and the time-stamp window, and a
// full table until its session expires.
#include "server/session_open.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "server/listener_test_support.h"

namespace {

using namespace listener_test;

const Bytes kHello = {'h', 'e', 'l', 'l', 'o'};

// Returns 0, as the confirming stub does; the two differ in *confirmed. The denomination and
// serial outputs stay unwritten here.
int refuse_every_ticket(uint8_t, uint32_t, int8_t, uint32_t, void*, uint32_t* confirmed, int8_t*, uint32_t*) {
  *confirmed = 0;
  return 0;
}

// Hands back the denomination and serial it was given, so the payer coin found in the session
// later must be the one the client offered.
int confirm_every_ticket(uint8_t, uint32_t, int8_t den, uint32_t sn, void*, uint32_t* confirmed, int8_t* d,
                         uint32_t* s) {
  *confirmed = 1;
  *d = den;
  *s = sn;
  return 0;
}

// Nothing listens until a test calls listen(), so each test can first set a redeemer, a table
// capacity or a lifetime on server_.
class SessionOpen : public ::testing::Test {
 protected:
  void TearDown() override {
#ifdef OMBRIX_FAILPOINTS
    // The fixed time is global to the process, so without this reset to the system clock it would
    // leak into the next test.
    server_clock_test_set(0);
#endif
  }
  uint64_t now() const { return server_clock_now(); }

  // A time_s of 0 stands for the server's own clock, so a test that sets that clock gets matching
  // time stamps without passing one.
  Opened open(bool tickets, uint64_t time_s = 0) {
    const JkxKeyContext x = key_context(server_.vault, time_s ? time_s : now(), kAllNodes, tickets);
    const OpenFrame o = open_frame(x, tickets);
    return parse_open(round_trip(server_, o.frame), o);
  }
  // Listens with a redeemer that answers by `per_node`, then opens a ticket session.
  Opened open_tickets_redeemed_by(RedeemPerNodeFn per_node) {
    // The context keeps a bare pointer to this member, and it is set before listen() so that the
    // first open already meets the redeemer.
    redeemer_ = TicketRedeemer{per_node, nullptr, nullptr, 0};
    server_.context.redeemer = &redeemer_;
    server_.listen();
    return open(true);
  }
  // Takes the session by pointer because each call uses up one request counter value; sending the
  // same value again would no longer be a new request.
  Reply ask(Opened* s, uint8_t group, uint8_t command, const Bytes& payload) {
    const Request r = request(s->session, group, command, s->session.request_counter++, payload);
    return parse(round_trip(server_, r.frame), s->session, r.iv);
  }

  // Members are destroyed in reverse order of declaration, so this has to stand above server_,
  // whose context may point at it.
  TicketRedeemer redeemer_{};  // outlives the listener
  ServerParts server_;
};

TEST_F(SessionOpen, AFreeSessionEchoesAndMayNotUseObjectCommands) {
  server_.listen();
  Opened s = open(false);
  ASSERT_EQ(s.status, 250);
  EXPECT_EQ(s.kind, SESSION_KIND_FREE);
  Reply echo = ask(&s, 0, 0, kHello);
  EXPECT_EQ(echo.status, 250);
  EXPECT_EQ(echo.body, kHello);
  // The free session is refused by status and not closed. The count below stays at 1 because only
  // the first request was an echo.
  EXPECT_EQ(ask(&s, 6, 82, Bytes(48, 1)).status, SERVER_STATUS_UNPAID);
  EXPECT_EQ(server_.context.echo_count, 1u);
}

// With nobody to redeem the tickets the session stays tentative, so an echo and an object command
// get the same answer.
TEST_F(SessionOpen, WithoutARedeemerATicketSessionAnswers100) {
  server_.listen();
  Opened s = open(true);
  ASSERT_EQ(s.status, 250);
  EXPECT_EQ(s.kind, SESSION_KIND_TICKETS);
  EXPECT_EQ(ask(&s, 0, 0, kHello).status, SERVER_STATUS_TENTATIVE);
  EXPECT_EQ(ask(&s, 6, 82, Bytes(48, 1)).status, SERVER_STATUS_TENTATIVE);
}

// The refused redemption does not show in the open's own reply, which is still 250; the client
// learns of it from its first request.
TEST_F(SessionOpen, AFailedRedemptionStillOpensAndThenAnswers101) {
  Opened s = open_tickets_redeemed_by(refuse_every_ticket);
  ASSERT_EQ(s.status, 250);
  EXPECT_EQ(s.kind, SESSION_KIND_TICKETS);
  EXPECT_EQ(ask(&s, 0, 0, kHello).status, SERVER_STATUS_CLOSED);
}

TEST_F(SessionOpen, RedeemedTicketsMakeAPaidSessionOfTheAgreedCoin) {
  Opened s = open_tickets_redeemed_by(confirm_every_ticket);
  ASSERT_EQ(s.status, 250);
  EXPECT_EQ(ask(&s, 0, 0, kHello).body, kHello);
  // Acquiring locks the slot and marks it busy, so the release at the end is required. The
  // assertion between them can leave early only on null, when nothing is held.
  ServerSession* x = session_acquire(&server_.table, s.session.handle);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->paid, 1);
  EXPECT_EQ(x->payer_denomination, 3);
  EXPECT_EQ(x->payer_serial, 90001u);
  session_release(&server_.table, x);
}

TEST_F(SessionOpen, TheSameOpenFrameTwiceIsAReplayAFreshNonceIsNot) {
  server_.listen();
  const JkxKeyContext x = key_context(server_.vault, now());
  const OpenFrame first = open_frame(x, false);
  EXPECT_EQ(parse_open(round_trip(server_, first.frame), first).status, 250);
  // Byte for byte the frame that has just opened, so only the server's memory of it can explain
  // the refusal.
  EXPECT_EQ(refusal_status(round_trip(server_, first.frame)), SERVER_STATUS_REPLAY);
  // The same clear fields under a fresh header nonce.
  const OpenFrame second = open_frame(x, false);
  Opened again = parse_open(round_trip(server_, second.frame), second);
  EXPECT_EQ(again.status, 250);
  {
    RecursiveMutexLock held(*server_.table.lock);
    // Two sessions, from the first and the second frame; the replay in between made none. The
    // count is guarded by the table lock, hence the hold.
    EXPECT_EQ(server_.table.active, 2u);
  }
}

TEST_F(SessionOpen, ThirteenBitmapBitsOpenTwelveAreRefused) {
  server_.listen();
  // Bits 0 to 12 set, which is 8191. Shifted right by one below it becomes 4095, with twelve bits
  // set.
  const uint32_t thirteen = (1u << 13) - 1;
  const JkxKeyContext x = key_context(server_.vault, now(), thirteen);
  const OpenFrame o = open_frame(x, false);
  EXPECT_EQ(parse_open(round_trip(server_, o.frame), o).status, 250);
  const OpenFrame twelve = open_frame(key_context(server_.vault, now(), thirteen), false);
  Bytes f = twelve.frame;
  // The bitmap is overwritten in a finished frame, at its offset past the request header. The
  // refusal is the malformed status, not the 105 that a broken seal gets in the next test.
  be_put32(&f[(size_t)SERVER_REQUEST_HEADER + SESSION_OPEN_BITMAP_AT], thirteen >> 1);
  EXPECT_EQ(refusal_status(round_trip(server_, f)), SERVER_STATUS_MALFORMED);
}

// Frames go straight to server_.handle, so this test needs no listen(). Both bad frames are edited
// copies of one good frame, which is itself sent last.
TEST_F(SessionOpen, AnUnknownKeyIdOrABrokenSealIs105AndLeavesNoReplayEntry) {
  const OpenFrame o = open_frame(key_context(server_.vault, now()), false);
  Bytes f = o.frame;
  f[(size_t)SERVER_REQUEST_HEADER + SESSION_OPEN_KEY_ID_AT] = kKeyId + 1;  // no such key in the vault
  EXPECT_EQ(refusal_status(server_.handle(f)), SERVER_STATUS_AUTH_FAILED);
  f = o.frame;
  f[(size_t)SERVER_REQUEST_HEADER + SESSION_OPEN_SEALED_AT] ^= 1;  // the sealed part does not open
  EXPECT_EQ(refusal_status(server_.handle(f)), SERVER_STATUS_AUTH_FAILED);
  // A failure before the replay entry: the unchanged frame still opens.
  EXPECT_EQ(parse_open(server_.handle(o.frame), o).status, 250);
}

#ifdef OMBRIX_FAILPOINTS
TEST_F(SessionOpen, TheTimeStampWindowIsInclusive) {
  const uint64_t t = (uint64_t)time(nullptr);
  // The clock is frozen because a single second passing between building a frame and checking it
  // would move the edges under test.
  server_clock_test_set(t);
  server_.listen();
  EXPECT_EQ(open(false, t - 300).status, 250);
  EXPECT_EQ(open(false, t + 300).status, 250);
  // One second beyond either edge is refused, so 300 passes and 301 does not, both for the past
  // and for the future.
  const OpenFrame late = open_frame(key_context(server_.vault, t - 301), false);
  EXPECT_EQ(refusal_status(round_trip(server_, late.frame)), SERVER_STATUS_AUTH_FAILED);
  const OpenFrame early = open_frame(key_context(server_.vault, t + 301), false);
  EXPECT_EQ(refusal_status(round_trip(server_, early.frame)), SERVER_STATUS_AUTH_FAILED);
}

TEST_F(SessionOpen, CapacityOneRefusesUntilTheFirstSessionExpires) {
  const uint64_t t = (uint64_t)time(nullptr);
  server_clock_test_set(t);
  // Lowers the limit that session_create compares with the active count, so the second open fails
  // however many slots the array has.
  server_.table.capacity = 1;
  server_.context.plain_session_lifetime_sec = 60;
  server_.listen();
  Opened first = open(false, t);
  ASSERT_EQ(first.status, 250);
  const OpenFrame second = open_frame(key_context(server_.vault, t), false);
  EXPECT_EQ(refusal_status(round_trip(server_, second.frame)), SERVER_STATUS_TABLE_FULL);
  // Expiry frees a session whose expires_at equals the current time, so t + 60 is already late
  // enough for a 60 second lifetime.
  server_clock_test_set(t + 60);
  Opened third = open(false, t + 60);
  ASSERT_EQ(third.status, 250);
  // The handle is the session id. Expiry put the first one on the retired list, so the third open
  // cannot draw it again.
  EXPECT_NE(memcmp(first.session.handle, third.session.handle, 5), 0);
  // The first session is gone with its slot.
  EXPECT_EQ(refusal_status(round_trip(server_, request(first.session, 0, 0, 1, kHello).frame)),
            SERVER_STATUS_NO_SESSION);
}
#endif

}  // namespace
