// The content-server double on loopback, spoken to with hand-built frames (the
// session client lives higher up): session opens and their replay list,
// exact retransmissions and older counters, failed tags, malformed frames,
// a full table, failed ticket redemption, unpaid sessions and the request
// handler hook.
#include "testnet/content_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <ctime>
#include <vector>

#include "core/crypto.h"
#include "core/jkx_derive.h"
#include "core/node_crypto.h"
#include "core/node_frame.h"
#include "core/wire_codec.h"
#include "testing/net_test_support.h"
#include "testnet/testnet.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One frame out, the whole reply back (empty when the server closed without one).
Bytes round_trip(const ContentServerDouble* s, const Bytes& frame) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(content_server_port(s));
  inet_pton(AF_INET, content_server_address(s), &sa.sin_addr);
  Bytes out;
  // A failed connect or a short send leaves the result empty, the same as a server that closes
  // without a reply. MSG_NOSIGNAL turns a send on a closed connection into an error instead of a
  // SIGPIPE that would end the test process.
  if (connect(fd, (sockaddr*)&sa, sizeof sa) == 0 &&
      send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == (ssize_t)frame.size()) {
    // The loop needs no length field: the double serves one frame per connection and then closes
    // it, so recv returning 0 marks the end of the reply.
    uint8_t buf[4096];
    ssize_t k;
    while ((k = recv(fd, buf, sizeof buf, 0)) > 0) out.insert(out.end(), buf, buf + k);
  }
  close(fd);
  return out;
}

// Reports a round that ran (return 0) in which each node answered and refused. The session
// therefore fails on the quorum and not on a redemption that could not be carried out.
int redeem_fail(const uint32_t*, int8_t, uint32_t, void*, CsdRedeemNode nodes[25]) {
  for (int i = 0; i < 25; i++) nodes[i] = CsdRedeemNode{1, 0, 0, 0};
  return 0;
}

// A node succeeds only when it was given a ticket. open_frame sends tickets 100 to 124, so all 25
// succeed, well over the default quorum of 13.
int redeem_ok(const uint32_t tickets[25], int8_t den, uint32_t sn, void*, CsdRedeemNode nodes[25]) {
  for (int i = 0; i < 25; i++) nodes[i] = CsdRedeemNode{1, (uint8_t)(tickets[i] != 0), den, sn};
  return 0;
}

// For a group 6 request the 202 becomes the first body byte of a 250 reply, followed by the
// command: command 82 comes back as the body {202, 82}.
int status_handler(const CsdRequest* r, void*, uint8_t* status, uint8_t** body, size_t* n) {
  *status = 202;
  *body = (uint8_t*)malloc(1);
  (*body)[0] = r->command;
  *n = 1;
  return 0;
}

// Atomic because the handler increments it on the listener thread while the test reads it on its
// own.
std::atomic<int> g_handled{0};
int counting_handler(const CsdRequest* r, void* user, uint8_t* status, uint8_t** body, size_t* n) {
  ++g_handled;
  return status_handler(r, user, status, body, n);
}

class ContentServerDoubleTest : public ::testing::Test {
 protected:
  void start(CsdRedeemFn redeem, uint32_t capacity = 0) {
    ContentServerOptions o;
    content_server_options_init(&o);
    testnet_unique_address(o.address);
    for (int i = 0; i < 16; i++) o.cs_id[i] = i < 5 ? (uint8_t)(i + 2) : 0;
    o.key_id = 4;
    // Each node gets its own 32 bytes, cut to 8 bits: node 1, byte 2 is 1 ^ 22 = 23.
    for (int i = 0; i < 25; i++)
      for (int j = 0; j < 32; j++) o.secrets[i][j] = (uint8_t)(i ^ (j * 11));
    o.redeem = redeem;
    o.capacity = capacity;
    // Kept because open_frame derives the same key K on the client's side from these secrets,
    // server id and key id.
    opt_ = o;
    ASSERT_EQ(content_server_start(&o, &s_), RESULT_SUCCESS);
  }
  void TearDown() override { content_server_stop(s_); }

  // A version-2 session open with tickets (flag 1) or without; K out.
  Bytes open_frame(uint8_t flag, uint8_t k[32], uint8_t iv[12], uint64_t stamp = 0) {
    // One bit per node, all 25 set (0x1FFFFFF): each node's secret goes into K.
    const uint32_t mask = (1u << 25) - 1;
    // Denomination 3, then serial number 9 as four big-endian bytes. An open without tickets uses
    // five zero bytes instead, and either form goes into the key derivation.
    uint8_t nonce[16], coin[5] = {3, 0, 0, 0, 9};
    crypto_random_fill(nonce, 16);
    if (!flag) memset(coin, 0, 5);
    if (!stamp) stamp = (uint64_t)time(nullptr);
    EXPECT_EQ(jkx_server_derive_key(opt_.secrets, mask, opt_.cs_id, opt_.key_id, coin, stamp, nonce, k), 0);
    crypto_random_fill(iv, 12);
    iv[0] &= 0x7F;
    // 239 bytes are 48 of header, a 16-byte tag, 52 clear body bytes, 121 encrypted ones and a
    // 2-byte trailer. The body b thus starts at 64 and its encrypted part at 116.
    Bytes f(239, 0);
    f[0] = 2, f[4] = 15, f[5] = 5, f[7] = 6, f[8] = 1, f[16] = 9;
    // The length counts the body and the trailer, but not the tag: 52 + 121 + 2 = 175.
    be_put32(&f[10], 175);
    memcpy(&f[27], iv, 12);
    uint8_t* b = &f[64];
    b[0] = 2;
    memcpy(b + 1, opt_.cs_id, 16);
    b[17] = opt_.key_id;
    memcpy(b + 18, coin, 5);
    be_put64(b + 23, stamp);
    memcpy(b + 31, nonce, 16);
    be_put32(b + 47, mask);
    b[51] = flag;
    kaldu_frame_make_challenge(b + 52);
    // The tickets follow the 16-byte challenge: 25 of 4 bytes fill b[68] to b[167], and the coin
    // takes the last five bytes. Without the flag this whole stretch stays zero but is still
    // encrypted, so both kinds of open have the same size.
    for (int i = 0; i < 25 && flag; i++) be_put32(b + 68 + 4 * i, 100 + (uint32_t)i);
    if (flag) b[168] = 3, be_put32(b + 169, 9);
    // The tag also covers the 48 header bytes and the 52 clear body bytes. These must have their
    // final values before the encryption, as a later change to any of them breaks the tag.
    uint8_t aad[100];
    memcpy(aad, f.data(), 48);
    memcpy(aad + 48, b, 52);
    EXPECT_EQ(crypto_aes256_gcm_encrypt(k, iv, aad, 100, b + 52, 121, &f[48]), RESULT_SUCCESS);
    f[237] = f[238] = 0x3E;
    return f;
  }

  // Decrypts a reply under key and request IV; status out, body out.
  bool open_reply(const Bytes& r, const uint8_t key[32], const uint8_t iv[12], int* status, Bytes* body) {
    // A reply is a 32-byte header, with the tag in its second half, and an optional body. The
    // status is set even when the tag does not verify, so callers must check the returned bool
    // before they rely on it.
    if (r.size() < 32) return false;
    *status = r[2];
    // The length includes the 2-byte trailer: an echo of three bytes has n = 5 and a body of 3.
    // With n = 0 there is neither body nor trailer.
    const size_t n = be_get24(&r[9]);
    body->assign(r.begin() + 32, r.begin() + 32 + (n ? n - 2 : 0));
    // An empty vector may return a null data pointer; the dummy gives the decryption a valid
    // address when there is only a tag to check.
    uint8_t dummy = 0;
    return enc_type_decrypt_with_response_iv(enc_type_descriptor(ENC_TYPE_SESSION), key, 32, iv, r.data(), 16,
                                             body->empty() ? &dummy : body->data(), body->size(),
                                             r.data() + 16) == RESULT_SUCCESS;
  }

  struct Session {
    uint8_t id[5];
    uint8_t key[32];
    uint8_t kind;
  };
  // Uses EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failure the
  // caller gets a zeroed session and the test goes on.
  Session open_session(uint8_t flag) {
    uint8_t k[32], iv[12];
    Bytes reply = round_trip(s_, open_frame(flag, k, iv));
    int status = 0;
    Bytes body;
    Session x{};
    EXPECT_TRUE(open_reply(reply, k, iv, &status, &body));
    EXPECT_EQ(status, 250);
    EXPECT_EQ(body.size(), 56u);
    if (body.size() == 56) {
      x.kind = body[0];
      memcpy(x.id, &body[1], 5);
      memcpy(x.key, &body[6], 32);
      EXPECT_EQ(body[46], opt_.key_id);
    }
    return x;
  }

  // Draws a new IV on each call, so two requests with the same counter are different frames. The
  // IV is handed back because open_reply needs it to decrypt the answer.
  Bytes request(const Session& x, uint8_t group, uint8_t command, uint64_t counter, const Bytes& payload,
                uint8_t iv[12]) {
    KalduHv2Params p{};
    p.group = group;
    p.command = command;
    p.key_mode = HV2_KEY_MODE_SESSION;
    p.enc_type = ENC_TYPE_SESSION;
    memcpy(p.identity_a, x.id, 5);
    crypto_random_fill(iv, 12);
    iv[0] &= 0x7F;
    memcpy(p.nonce, iv, 12);
    p.session_id = counter;
    p.key = x.key;
    p.key_len = 32;
    kaldu_frame_make_challenge(p.challenge);
    p.payload = payload.empty() ? nullptr : payload.data();
    p.payload_len = payload.size();
    Bytes out;
    EXPECT_EQ(test_build_hv2_request_frame(&p, &out), RESULT_SUCCESS);
    return out;
  }

  ContentServerOptions opt_;
  ContentServerDouble* s_ = nullptr;
};

TEST_F(ContentServerDoubleTest, RetransmissionGetsTheSameBytesAndOlderCountersAreReplays) {
  start(redeem_ok);
  Session x = open_session(1);
  EXPECT_EQ(x.kind, 1);
  uint8_t iv[12];
  const Bytes frame = request(x, 0, 0, 1, Bytes{1, 2, 3}, iv);
  const Bytes first = round_trip(s_, frame);
  int status = 0;
  Bytes body;
  ASSERT_TRUE(open_reply(first, x.key, iv, &status, &body));
  EXPECT_EQ(status, 250);
  EXPECT_EQ(body, (Bytes{1, 2, 3}));
  EXPECT_EQ(round_trip(s_, frame), first);
  uint8_t iv2[12];
  ASSERT_TRUE(open_reply(round_trip(s_, request(x, 0, 0, 2, Bytes{4}, iv2)), x.key, iv2, &status, &body));
  const Bytes again = round_trip(s_, frame);
  // 32 bytes is a bare header: the refusal has no body. Counter 2 has replaced counter 1 and its
  // cached reply, so the frame that was answered twice is now a replay.
  ASSERT_EQ(again.size(), 32u);
  EXPECT_EQ(again[2], CSD_STATUS_REPLAY);
  // Counter 2 with another nonce is no retransmission either.
  EXPECT_EQ(round_trip(s_, request(x, 0, 0, 2, Bytes{4}, iv2))[2], CSD_STATUS_REPLAY);
  // Counters 1 and 2 count once each; the retransmission and the two refusals add nothing.
  EXPECT_EQ(content_server_served(s_, 0, 0), 2u);
}

TEST_F(ContentServerDoubleTest, OpenReplayAndFreshNonce) {
  start(redeem_ok);
  uint8_t k[32], iv[12];
  const Bytes f = open_frame(0, k, iv);
  int status = 0;
  Bytes body;
  ASSERT_TRUE(open_reply(round_trip(s_, f), k, iv, &status, &body));
  EXPECT_EQ(status, 250);
  EXPECT_EQ(body[0], 2);  // a session without tickets
  // Unlike a retransmission inside a session, a repeated open does not get its earlier reply
  // again.
  EXPECT_EQ(round_trip(s_, f)[2], CSD_STATUS_REPLAY);
  open_session(0);
  // Two, not three: the replayed open made no session, while the one with a fresh nonce did.
  EXPECT_EQ(content_server_active_sessions(s_), 2u);
  // A time stamp outside the window, or a wrong key id, fails authentication.
  EXPECT_EQ(round_trip(s_, open_frame(0, k, iv, (uint64_t)time(nullptr) - 301))[2], CSD_STATUS_AUTH_FAILED);
  // The key id is changed after the encryption, so the frame no longer matches the key or the
  // authenticated bytes it was built with.
  Bytes wrong = open_frame(0, k, iv);
  wrong[64 + 17] = 9;
  EXPECT_EQ(round_trip(s_, wrong)[2], CSD_STATUS_AUTH_FAILED);
}

TEST_F(ContentServerDoubleTest, WrongTagLeavesTheCounterWhereItWas) {
  start(redeem_ok);
  Session x = open_session(1);
  uint8_t iv[12];
  Bytes f = request(x, 0, 0, 1, Bytes{5}, iv);
  Bytes bad = f;
  bad[50] ^= 1;
  EXPECT_EQ(round_trip(s_, bad)[2], CSD_STATUS_AUTH_FAILED);
  int status = 0;
  Bytes body;
  // The intact frame has the same counter 1 as the damaged one. It is answered only because a
  // frame that fails authentication does not use up its counter.
  ASSERT_TRUE(open_reply(round_trip(s_, f), x.key, iv, &status, &body));
  EXPECT_EQ(status, 250);
}

TEST_F(ContentServerDoubleTest, MalformedFramesAndAFullTable) {
  start(redeem_ok, 1);
  Session x = open_session(1);
  uint8_t iv[12];
  Bytes f = request(x, 0, 0, 1, Bytes{5}, iv);
  struct Case {
    const char* what;
    size_t at;
    uint8_t value;
  };
  // The last row is a marker, not an edit at offset 0: the loop recognises 0, 0 and clears the
  // final trailer byte instead.
  const Case cases[] = {{"header version 3", 0, 3}, {"byte 8 not 1", 8, 2}, {"no trailer", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = f;
    if (c.at == 0 && c.value == 0)
      m.back() = 0;
    else
      m[c.at] = c.value;
    EXPECT_EQ(round_trip(s_, m)[2], CSD_STATUS_MALFORMED);
  }
  EXPECT_EQ(round_trip(s_, request(x, 0, 0, UINT64_MAX, Bytes{5}, iv))[2], CSD_STATUS_MALFORMED);
  uint8_t k[32], iv2[12];
  // The capacity is 1 and x already holds the only place.
  EXPECT_EQ(round_trip(s_, open_frame(1, k, iv2))[2], CSD_STATUS_TABLE_FULL);
  uint8_t unknown[5] = {9, 9, 9, 9, 9};
  // Only the id is changed; the key stays that of x, so the refusal comes from the id lookup.
  Session y = x;
  memcpy(y.id, unknown, 5);
  EXPECT_EQ(round_trip(s_, request(y, 0, 0, 1, Bytes{5}, iv))[2], CSD_STATUS_NO_SESSION);
}

TEST_F(ContentServerDoubleTest, FailedRedemptionClosesTheSession) {
  start(redeem_fail);
  Session x = open_session(1);  // still a 250 with a session
  EXPECT_EQ(content_server_last_session_state(s_, nullptr), 3);
  uint8_t iv[12];
  int status = 0;
  Bytes body;
  // The closed status arrives encrypted under the session key, so the server still knows the
  // session and its key after closing it.
  ASSERT_TRUE(open_reply(round_trip(s_, request(x, 0, 0, 1, Bytes{5}, iv)), x.key, iv, &status, &body));
  EXPECT_EQ(status, CSD_STATUS_CLOSED);
}

TEST_F(ContentServerDoubleTest, HandlerHookAndUnpaidSessions) {
  start(redeem_ok);
  ASSERT_EQ(content_server_set_handler(s_, 6, 82, status_handler, nullptr), RESULT_SUCCESS);
  const Bytes payload(48, 7);
  uint8_t iv[12];
  int status = 0;
  Bytes body;
  Session paid = open_session(1);
  uint8_t st = 0;
  EXPECT_EQ(content_server_last_session_state(s_, &st), 2);
  EXPECT_EQ(st, 1);
  ASSERT_TRUE(open_reply(round_trip(s_, request(paid, 6, 82, 1, payload, iv)), paid.key, iv, &status, &body));
  EXPECT_EQ(status, 250);
  EXPECT_EQ(body, (Bytes{202, 82}));  // the object command's status byte, then its body
  ASSERT_TRUE(open_reply(round_trip(s_, request(paid, 6, 83, 2, payload, iv)), paid.key, iv, &status, &body));
  EXPECT_EQ(status, CSD_STATUS_MALFORMED);  // no handler
  Session free_session = open_session(0);
  ASSERT_TRUE(
      open_reply(round_trip(s_, request(free_session, 6, 82, 1, payload, iv)), free_session.key, iv, &status, &body));
  EXPECT_EQ(status, CSD_STATUS_UNPAID);
}

TEST_F(ContentServerDoubleTest, AHeldRequestIsNeitherDoneNorAnsweredUntilReleased) {
  start(redeem_ok);
  // The counter is global and outlives a single test, so it starts from zero here.
  g_handled = 0;
  ASSERT_EQ(content_server_set_handler(s_, 6, 82, counting_handler, nullptr), RESULT_SUCCESS);
  Session paid = open_session(1);
  content_server_hold_requests(s_, 6, 82);
  uint8_t iv[12];
  const Bytes frame = request(paid, 6, 82, 1, Bytes(48, 7), iv);
  // Starts non-empty, so that an empty reply at the end shows that round_trip really returned
  // nothing.
  Bytes reply{1};
  // round_trip blocks until the server closes the connection, so it needs its own thread while the
  // test releases the hold.
  std::thread client([&] { reply = round_trip(s_, frame); });
  while (content_server_held_count(s_) == 0) std::this_thread::yield();
  EXPECT_EQ(0, g_handled.load());
  content_server_release_held(s_);
  client.join();
  EXPECT_TRUE(reply.empty());
  EXPECT_EQ(0, g_handled.load());
  // A held request counts as served although its handler never ran: it was decrypted before it was
  // held.
  EXPECT_EQ(1u, content_server_served(s_, 6, 82));
  // Released: the next request is carried out and answered.
  int status = 0;
  Bytes body;
  ASSERT_TRUE(open_reply(round_trip(s_, request(paid, 6, 82, 2, Bytes(48, 7), iv)), paid.key, iv, &status, &body));
  EXPECT_EQ(1, g_handled.load());
}

TEST_F(ContentServerDoubleTest, AHeldRequestEndsWithTheServer) {
  start(redeem_ok);
  Session paid = open_session(1);
  content_server_hold_requests(s_, 6, 82);
  uint8_t iv[12];
  const Bytes frame = request(paid, 6, 82, 1, Bytes(48, 7), iv);
  std::thread client([&] { round_trip(s_, frame); });
  while (content_server_held_count(s_) == 0) std::this_thread::yield();
  content_server_stop(s_);
  // Cleared so that TearDown does not stop the same server a second time.
  s_ = nullptr;
  client.join();
}

TEST_F(ContentServerDoubleTest, TicketSessionWithoutRedeemerStaysTentative) {
  start(nullptr);
  Session x = open_session(1);
  uint8_t iv[12];
  int status = 0;
  Bytes body;
  ASSERT_TRUE(open_reply(round_trip(s_, request(x, 0, 0, 1, Bytes{1}, iv)), x.key, iv, &status, &body));
  EXPECT_EQ(status, CSD_STATUS_TENTATIVE);
  ContentServerOptions o;
  content_server_options_init(&o);
  strcpy(o.address, "0.0.0.0");  // not loopback: refused
  ContentServerDouble* other = nullptr;
  EXPECT_EQ(content_server_start(&o, &other), RESULT_INVALID_PARAM);
}

}  // namespace
