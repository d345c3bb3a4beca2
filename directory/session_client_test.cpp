// Type 9 session client: the request builders' refusals, the session-open
// reply checks, the stored form, and real session opens and echoes against
// the content-server double after a key exchange with the simulated nodes.
#include "directory/session_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/node_crypto.h"
#include "core/node_server_frame.h"
#include "core/wire_codec.h"
#include "directory/session_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The two counts decide whether the request builders accept this context. The mask gets the lowest
// `shares` bits, so 13 gives (1 << 13) - 1 = 0x1FFF, and the first `tickets` words become 1000,
// 1001 and so on while the rest stay zero. `shares` must stay below 32 for the shift.
JkxKeyContext ready_context(int shares, int tickets) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  for (int i = 0; i < 16; i++) x.cs_id[i] = (uint8_t)(i + 1);
  x.key_id = 1;
  x.time_s = 1700000000;
  for (int i = 0; i < 32; i++) x.key[i] = (uint8_t)(0xA0 + i);
  x.share_mask = (1u << shares) - 1;
  for (int i = 0; i < tickets; i++) x.tickets[i] = 1000 + (uint32_t)i;
  x.key_ready = 1;
  return x;
}

// Starts from a call that passes and then breaks the rules in turn. Thirteen is the smallest count
// accepted for shares and for tickets: x12 falls short in both, t12 in tickets alone.
TEST(SessionClientBuild, OpenRequestRefusals) {
  uint8_t iv[12] = {0x11};
  uint8_t ch[16];
  cs_make_challenge(ch);
  uint8_t out[CS_OPEN_REQUEST_LEN];
  JkxKeyContext x13 = ready_context(13, 13);
  JkxKeyContext x12 = ready_context(12, 12);
  JkxKeyContext t12 = ready_context(13, 12);
  JkxKeyContext plain = ready_context(13, 0);
  EXPECT_EQ(cs_session_open_build(1, &x13, x13.share_mask, 1, 3, 5, iv, ch, out), RESULT_SUCCESS);
  EXPECT_EQ(cs_session_open_build(1, &x12, x12.share_mask, 1, 3, 5, iv, ch, out), RESULT_INVALID_PARAM);
  EXPECT_EQ(cs_session_open_build(1, &t12, t12.share_mask, 1, 3, 5, iv, ch, out), RESULT_INVALID_PARAM);
  // Bit 20 lies inside the permitted range of 0 to 24 and raises the count to 14, so what fails
  // here is the mismatch with the context's own mask.
  EXPECT_EQ(cs_session_open_build(1, &x13, x13.share_mask | 1u << 20, 1, 3, 5, iv, ch, out), RESULT_INVALID_PARAM);
  EXPECT_EQ(cs_session_open_build(1, &x13, x13.share_mask, 2, 3, 5, iv, ch, out), RESULT_INVALID_PARAM);
  // With flag 0 a context without tickets is accepted. The next two calls show that flag 0 then
  // refuses a ticket serial and ticket words still present in the context.
  EXPECT_EQ(cs_session_open_build(1, &plain, plain.share_mask, 0, 0, 0, iv, ch, out), RESULT_SUCCESS);
  EXPECT_EQ(cs_session_open_build(1, &plain, plain.share_mask, 0, 0, 9, iv, ch, out), RESULT_INVALID_PARAM);
  EXPECT_EQ(cs_session_open_build(1, &x13, x13.share_mask, 0, 0, 0, iv, ch, out), RESULT_INVALID_PARAM);
  iv[0] = 0x80;
  EXPECT_EQ(cs_session_open_build_v2(1, &x13, x13.share_mask, 1, 3, 5, iv, ch, 0, out), RESULT_INVALID_PARAM);
}

// Compares the clear fields at their fixed offsets, then decrypts the sealed part with K to prove
// that the tag covers exactly the bytes the layout promises.
TEST(SessionClientBuild, OpenRequestLayoutAndSeal) {
  JkxKeyContext x = ready_context(13, 13);
  uint8_t iv[12];
  cs_make_iv(iv);
  uint8_t ch[16];
  cs_make_challenge(ch);
  uint8_t out[CS_OPEN_REQUEST_LEN];
  ASSERT_EQ(cs_session_open_build_v2(9, &x, x.share_mask, 1, 3, 90001, iv, ch, 0x1234, out), RESULT_SUCCESS);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(out[4], 15);
  EXPECT_EQ(out[5], 5);
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(be_get32(out + 10), 175u);
  EXPECT_EQ(be_get16(out + 14), 0x1234);
  EXPECT_EQ(out[16], 9);
  EXPECT_EQ(0, memcmp(out + 27, iv, 12));
  const uint8_t* b = out + 64;
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(0, memcmp(b + 1, x.cs_id, 16));
  EXPECT_EQ(be_get32(b + 47), x.share_mask);
  EXPECT_EQ(b[51], 1);
  // The sealed part ends at body offset 52 + 121 = 173, so the two closing bytes stand at 64 + 173
  // = 237 and 238, outside the encryption.
  EXPECT_EQ(out[237], 0x3E);
  EXPECT_EQ(out[238], 0x3E);
  // The server's view: open the sealed part with K.
  uint8_t aad[100];
  // The authenticated data is the first 48 header bytes followed by the 52 clear body bytes, 100
  // in all. The tag fills header bytes 48 to 63 and cannot cover itself. A change to any of those
  // clear fields makes the decryption fail.
  memcpy(aad, out, 48);
  memcpy(aad + 48, b, 52);
  uint8_t sealed[121];
  memcpy(sealed, b + 52, 121);
  ASSERT_EQ(crypto_aes256_gcm_decrypt(x.key, iv, aad, 100, sealed, 121, out + 48), RESULT_SUCCESS);
  EXPECT_EQ(0, memcmp(sealed, ch, 16));
  // Ticket words follow the 16-byte challenge, so index 12 is at 16 + 48 = 64 and holds 1000 + 12
  // = 1012. The 25 words end at 16 + 100 = 116, where the denomination and then the serial number
  // follow.
  EXPECT_EQ(be_get32(sealed + 16 + 4 * 12), 1012u);
  EXPECT_EQ(sealed[116], 3);
  EXPECT_EQ(be_get32(sealed + 117), 90001u);
}

TEST(SessionClientBuild, InSessionRequestRefusalsAndCounter) {
  ContentServerSession s;
  memset(&s, 0, sizeof s);
  s.key_present = 1;
  s.profile = 2;
  s.handle[0] = 1;
  // 2^64 - 2 is the last number a request may carry. Sending it leaves the counter at 2^64 - 1,
  // which blocks the next request instead of wrapping round to a number already used.
  s.request_counter = UINT64_MAX - 1;
  uint8_t iv[12] = {0x01};
  uint8_t ch[16];
  cs_make_challenge(ch);
  const uint8_t payload[4] = {1, 2, 3, 4};
  ASSERT_EQ(cs_session_send_request(&s, 0, 0, iv, ch, payload, 4), RESULT_SUCCESS);
  EXPECT_EQ(s.request_counter, UINT64_MAX);
  EXPECT_EQ(be_get64(s.last_request + 39), UINT64_MAX - 1);
  EXPECT_EQ(0, memcmp(s.last_request + 17, s.handle, 5));
  EXPECT_EQ(cs_session_send_request(&s, 0, 0, iv, ch, payload, 4), RESULT_INVALID_PARAM);
  // Back in range, so that the refusals below come from the IV, the handle and the payload size
  // and not from the counter.
  s.request_counter = 5;
  iv[0] = 0x80;
  EXPECT_EQ(cs_session_send_request(&s, 0, 0, iv, ch, payload, 4), RESULT_INVALID_PARAM);
  iv[0] = 0;
  memset(s.handle, 0, 5);
  EXPECT_EQ(cs_session_send_request(&s, 0, 0, iv, ch, payload, 4), RESULT_INVALID_PARAM);
  // One non-zero byte is enough for a valid handle, which leaves the payload, one byte over 8 MiB,
  // as the only thing wrong in the next call.
  s.handle[4] = 1;
  uint8_t* big = (uint8_t*)calloc(1, CS_MAX_PAYLOAD + 1);
  EXPECT_EQ(cs_session_send_request(&s, 6, 80, iv, ch, big, CS_MAX_PAYLOAD + 1), RESULT_INVALID_PARAM);
  free(big);
  // Version 1: handle at 17, counter at 38, sealed with the header as AAD.
  uint8_t* f = nullptr;
  size_t n = 0;
  ASSERT_EQ(cs_session_build_request_v1(3, s.handle, s.session_key, 6, 81, 42, iv, ch, payload, 4, &f, &n),
            RESULT_SUCCESS);
  // Header 64, challenge 16, payload 4 and trailer 2 make 86 bytes. The length field at offset 22
  // counts the part after the header: 16 + 4 + 2 = 22.
  ASSERT_EQ(n, 64u + 16 + 4 + 2);
  EXPECT_EQ(be_get32(f + 22), 22u);
  EXPECT_EQ(be_get64(f + 38), 42u);
  // The two trailer bytes are not encrypted and must be cut off first; the 20 bytes left are the
  // challenge followed by the payload.
  Bytes body(f + 64, f + n - 2);
  ASSERT_EQ(crypto_aes256_gcm_decrypt(s.session_key, iv, f, 48, body.data(), body.size(), f + 48), RESULT_SUCCESS);
  EXPECT_EQ(0, memcmp(body.data() + 16, payload, 4));
  free(f);
  cs_session_destroy(&s);
}

// Replies to a session open, built as the server builds them.
Bytes open_reply(const uint8_t key[32], const uint8_t iv[12], uint8_t status, const Bytes& payload) {
  uint8_t* f = nullptr;
  size_t n = 0;
  // A non-fatal EXPECT is needed because the fatal ASSERT macros of GoogleTest do not compile in a
  // function that returns a value.
  EXPECT_EQ(kaldu_frame_build_response(7, 0, status, 15, 0, ENC_TYPE_SESSION, key, 32, iv, nullptr,
                                       payload.empty() ? nullptr : payload.data(), payload.size(), 0, &f, &n),
            RESULT_SUCCESS);
  Bytes out(f, f + n);
  kaldu_frame_free(f, n);
  return out;
}

// Each bad body differs from the good one in one place, so every check of the status 250 body is
// reached separately.
TEST(SessionClientParse, OpenReplies) {
  uint8_t key[32], iv[12];
  crypto_random_fill(key, 32);
  cs_make_iv(iv);
  Bytes good(56, 0);
  // Body layout: version at 0, handle at 1 to 5, session key at 6 to 37, expiry at 38 to 45, a
  // byte that must not be zero at 46, then zeros. Only the first handle byte is set, so clearing
  // byte 1 later gives an all-zero handle.
  good[0] = 2;
  good[1] = 9;
  good[6] = 0x42;
  be_put64(good.data() + 38, 4000000000ull);
  good[46] = 1;
  struct Case {
    const char* what;
    Bytes body;
    uint8_t status;
    CoreResult want;
    bool session;
  };
  Bytes short_body(good.begin(), good.end() - 1);
  Bytes zero46 = good;
  zero46[46] = 0;
  Bytes tail = good;
  tail[50] = 1;
  Bytes zero_handle = good;
  zero_handle[1] = 0;
  const Case cases[] = {
      {"good", good, 250, RESULT_SUCCESS, true},
      {"55 bytes", short_body, 250, RESULT_CORRUPT_FILE, false},
      {"byte 46 zero", zero46, 250, RESULT_CORRUPT_FILE, false},
      {"tail not zero", tail, 250, RESULT_CORRUPT_FILE, false},
      {"zero handle", zero_handle, 250, RESULT_CORRUPT_FILE, false},
      {"other status", Bytes(), 37, RESULT_SUCCESS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes r = open_reply(key, iv, c.status, c.body);
    ContentServerSession s;
    memset(&s, 0, sizeof s);
    int32_t status = 0;
    // Starting from 9 shows that the parser itself writes 0 to `refused`, also when it returns an
    // error.
    uint8_t refused = 9, hv = 0;
    EXPECT_EQ(cs_session_open_parse(r.data(), r.size(), key, iv, &status, &refused, &hv, &s), c.want);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(s.key_present, c.session ? 1 : 0);
    if (c.session) {
      EXPECT_EQ(s.request_counter, 1u);
      EXPECT_EQ(s.expiry, 4000000000ull);
      EXPECT_EQ(s.session_key[0], 0x42);
    }
  }
  // A tampered reply does not authenticate.
  Bytes r = open_reply(key, iv, 250, good);
  // Byte 40 lies beyond the 32-byte header, so this flips one bit of the encrypted body.
  r[40] ^= 1;
  ContentServerSession s;
  memset(&s, 0, sizeof s);
  int32_t status = 0;
  uint8_t refused = 0, hv = 0;
  EXPECT_EQ(cs_session_open_parse(r.data(), r.size(), key, iv, &status, &refused, &hv, &s), RESULT_ENCRYPTION_ERROR);
}

// A bare header counts as a refusal only with a refusal status and a zero proof field. Otherwise
// it is treated as an encrypted reply, whose tag then fails; `refused` must fall back from 1 to 0
// in that case.
TEST(SessionClientParse, RefusalFrameNeedsZeroProof) {
  uint8_t key[32] = {1}, iv[12] = {2};
  Bytes r(32, 0);
  r[2] = 104;
  be_put16(r.data() + 4, 1);
  int32_t status = 0;
  uint8_t refused = 0;
  uint8_t* body = nullptr;
  size_t body_len = 0;
  ASSERT_EQ(cs_session_parse_reply(r.data(), r.size(), key, iv, &status, &refused, &body, &body_len), RESULT_SUCCESS);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(status, 104);
  r[20] = 1;  // a proof: an encrypted reply that fails its tag
  EXPECT_EQ(cs_session_parse_reply(r.data(), r.size(), key, iv, &status, &refused, &body, &body_len),
            RESULT_ENCRYPTION_ERROR);
  EXPECT_EQ(refused, 0);
  r[20] = 0;
  r[2] = 107;  // not a refusal status
  EXPECT_EQ(cs_session_parse_reply(r.data(), r.size(), key, iv, &status, &refused, &body, &body_len),
            RESULT_ENCRYPTION_ERROR);
  // One byte less than the reply header, so it is rejected as malformed before any decryption.
  Bytes tiny(31, 0);
  EXPECT_EQ(cs_session_parse_reply(tiny.data(), tiny.size(), key, iv, &status, &refused, &body, &body_len),
            RESULT_CORRUPT_FILE);
}

TEST(SessionClientStore, PackRoundTrip) {
  ContentServerSession s;
  memset(&s, 0, sizeof s);
  for (int i = 0; i < 5; i++) s.handle[i] = (uint8_t)(i + 1);
  for (int i = 0; i < 32; i++) s.session_key[i] = (uint8_t)(0x80 + i);
  // Eight different bytes, so a wrong byte order or a shifted offset shows up. The counter starts
  // at 5 + 32 = 37, after the handle and the key.
  s.request_counter = 0x0102030405060708ull;
  s.expiry = 1900000000;
  s.last_iv[3] = 9;
  s.profile = 2;
  s.node_id = 7;
  s.header_word = 0xBEEF;
  s.key_present = 1;
  uint8_t packed[80];
  cs_session_pack(&s, packed);
  EXPECT_EQ(be_get64(packed + 37), s.request_counter);
  EXPECT_EQ(be_get16(packed + 67), 0xBEEF);
  ContentServerSession u;
  ASSERT_TRUE(cs_session_unpack(packed, &u));
  EXPECT_EQ(0, memcmp(&u.handle, &s.handle, 5));
  EXPECT_EQ(0, memcmp(u.session_key, s.session_key, 32));
  EXPECT_EQ(u.expiry, s.expiry);
  EXPECT_EQ(u.header_word, s.header_word);
  packed[65] = 1;  // profile 1 is not usable from the store
  EXPECT_FALSE(cs_session_unpack(packed, &u));
}

// Covers both entry points. The first call passes a timeout of 0, which stands for 5000 ms, and
// the reply pointer must still be null after both failures.
TEST(SessionClientTcp, NothingListeningIsANetworkError) {
  // A port on our own loopback address that nothing listens on.
  char addr[32];
  testnet_unique_address(addr);
  uint8_t* reply = nullptr;
  size_t n = 0;
  const uint8_t req[4] = {1, 2, 3, 4};
  EXPECT_EQ(cs_tcp_exchange_numeric(addr, 9, req, 4, 0, &reply, &n), RESULT_NETWORK_ERROR);
  EXPECT_EQ(cs_tcp_exchange(addr, 9, req, 4, 1000, &reply, &n, false), RESULT_NETWORK_ERROR);
  EXPECT_EQ(reply, nullptr);
}

// A process with thousands of descriptors open: the exchange's socket is
// numbered above 1024, which an fd_set cannot hold.
TEST(SessionClientTcp, ASocketNumberedAbove1024IsWaitedOnSafely) {
  // The soft limit is raised for this test only, and the saved `before` is put back at the end so
  // that later tests in the process run under the old limit.
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlim_t kWanted = 1300;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < kWanted) GTEST_SKIP() << "descriptor limit too low";
  const struct rlimit before = limit;
  if (limit.rlim_cur < kWanted) limit.rlim_cur = kWanted;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  char addr[32];
  testnet_unique_address(addr);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ASSERT_EQ(inet_pton(AF_INET, addr, &sa.sin_addr), 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // The address was bound with port 0, so the system picked a free port; getsockname reads it back
  // for the client call.
  socklen_t sl = sizeof sa;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &sl), 0);
  std::vector<int> filler;
  // The system hands out the lowest free descriptor number. Opening files until number 1100 is
  // reached uses up the numbers below it, so the socket of the exchange lands above 1024.
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
       fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    filler.push_back(fd);
  ASSERT_GE(filler.size(), 1000u);

  // The peer answers one request with a header and a three-byte body.
  std::thread peer([listener] {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    uint8_t request[4];
    // MSG_WAITALL waits for all four request bytes, since TCP may deliver them in pieces.
    if (recv(c, request, sizeof request, MSG_WAITALL) == 4) {
      uint8_t reply[CS_REPLY_HEADER_LEN + 3] = {};
      reply[11] = 3;  // body length, 24-bit big-endian at byte 9
      // MSG_NOSIGNAL turns a connection closed by the client into an error result; without it
      // SIGPIPE could end the test process.
      send(c, reply, sizeof reply, MSG_NOSIGNAL);
    }
    close(c);
  });
  uint8_t* reply = nullptr;
  size_t n = 0;
  const uint8_t req[4] = {1, 2, 3, 4};
  EXPECT_EQ(cs_tcp_exchange_numeric(addr, ntohs(sa.sin_port), req, 4, 5000, &reply, &n), RESULT_SUCCESS);
  EXPECT_EQ(n, size_t(CS_REPLY_HEADER_LEN + 3));
  free(reply);
  // The thread still uses the listener, so it is joined before the descriptors are closed.
  peer.join();
  for (int fd : filler) close(fd);
  close(listener);
  setrlimit(RLIMIT_NOFILE, &before);
}

class SessionClientNet : public session_test::SessionNet {};

// Opens a paid session with the owner's coin and sends one echo through it. The timeout of 0
// selects the default.
TEST_F(SessionClientNet, OpenAndEchoAgainstTheDouble) {
  JkxKeyContext x = key_context(true);
  ContentServerSession s;
  memset(&s, 0, sizeof s);
  int32_t status = 0;
  ASSERT_EQ(cs_session_open(cs_.ep.literal, cs_.ep.port, kNodeId, &x, x.share_mask, 1, owner_.denomination,
                            owner_.serial_number, 0x0102, 0, &s, &status),
            RESULT_SUCCESS);
  // K is needed only for the open; the echo below runs under the session key from the reply.
  crypto_wipe(&x, sizeof x);
  EXPECT_EQ(status, 250);
  ASSERT_EQ(s.key_present, 1);
  EXPECT_EQ(s.profile, 2);
  EXPECT_EQ(s.request_counter, 1u);
  uint8_t paid = 0;
  EXPECT_EQ(content_server_last_session_state(cs_.server, &paid), 2);  // redeemed: active and paid
  EXPECT_EQ(paid, 1);

  const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t* body = nullptr;
  size_t body_len = 0;
  ASSERT_EQ(cs_session_exchange(cs_.ep.literal, cs_.ep.port, &s, 0, 0, hello, 5, 0, &status, &body, &body_len),
            RESULT_SUCCESS);
  EXPECT_EQ(status, 250);
  ASSERT_EQ(body_len, 5u);
  EXPECT_EQ(0, memcmp(body, hello, 5));
  free(body);
  // One request was built, so the counter moved from 1 to 2. Resending the same bytes would not
  // advance it.
  EXPECT_EQ(s.request_counter, 2u);
  cs_session_destroy(&s);
}

// Covers the version-1 header and an open without tickets, whose session the server holds as
// unpaid. The exchange then follows the session's profile 1.
TEST_F(SessionClientNet, VersionOneOpenWithoutTickets) {
  JkxKeyContext x = key_context(false);
  ContentServerSession s;
  memset(&s, 0, sizeof s);
  int32_t status = 0;
  ASSERT_EQ(cs_session_open_v1(cs_.ep.literal, cs_.ep.port, kNodeId, &x, x.share_mask, 0, 0, 0, 0, &s, &status),
            RESULT_SUCCESS);
  ASSERT_EQ(s.key_present, 1);
  EXPECT_EQ(s.profile, 1);
  // Starts at 1 so that the 0 expected below must have been written by the server double.
  uint8_t paid = 1;
  EXPECT_EQ(content_server_last_session_state(cs_.server, &paid), 2);
  EXPECT_EQ(paid, 0);
  // The same open frame is a replay; a wrong key id is refused before decryption.
  const uint8_t p[1] = {7};
  uint8_t* body = nullptr;
  size_t body_len = 0;
  ASSERT_EQ(cs_session_exchange(cs_.ep.literal, cs_.ep.port, &s, 0, 0, p, 1, 0, &status, &body, &body_len),
            RESULT_SUCCESS);
  EXPECT_EQ(status, 250);
  free(body);
  // The server answers a key id it does not know with status 105. That is still a completed
  // exchange, so the open returns RESULT_SUCCESS and only key_present tells that there is no
  // session.
  x.key_id = kKeyId + 1;
  ContentServerSession s2;
  memset(&s2, 0, sizeof s2);
  ASSERT_EQ(cs_session_open(cs_.ep.literal, cs_.ep.port, kNodeId, &x, x.share_mask, 0, 0, 0, 0, 0, &s2, &status),
            RESULT_SUCCESS);
  EXPECT_EQ(status, 105);
  EXPECT_EQ(s2.key_present, 0);
  crypto_wipe(&x, sizeof x);
  cs_session_destroy(&s);
}

}  // namespace
