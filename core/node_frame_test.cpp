/*
 * Checks the client side of node framing byte for byte: requests built from fixed inputs are
 * compared with stored hex, and stored or hand-made replies are parsed and their proof verdicts
 * checked. The request helper presets the challenge and, where given, the nonce, since a frame
 * repeats exactly only while both stay the same. The response tests pass that same request record
 * to the parser, because the expected challenge, echo and key all come from it. The remaining
 * tests cover refused parameters, length limits, payload ownership and the small helpers. Each
 * test builds its own records, so they share only the constants.
 */
#include "core/node_frame.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/wire_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string to_hex(const uint8_t* data, size_t length) {
  // The extra character leaves room for a terminating NUL. The resize below drops it again,
  // otherwise the string would never compare equal to a hex literal.
  std::string s(length * 2 + 1, '\0');
  hex_encode_upper(data, length, s.data());
  s.resize(length * 2);
  return s;
}

// Golden inputs (the vectors below were computed independently of this code).
const uint8_t kChallenge[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                0x18, 0x19, 0x1A, 0x1B, 0xD8, 0xE9, 0xED, 0xED};
// This is the secret of the first coin. Under type 1 a reply proves itself with challenge XOR this
// value, so the stored replies depend on these exact bytes.
const uint8_t kAnA[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                          0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
const uint8_t kAnB[16] = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                          0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
// Bytes 6-7 matter beyond encryption: a version-1 reply must echo them, which is why the valid
// replies below carry 0x0708.
const uint8_t kNonce8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// The first byte has its top bit clear, as request nonces must; 0x80 there is refused in
// Hv2CheckedRules. Bytes 6-7 are 06 07, the echo of the type 8 replies.
const uint8_t kNonce12[12] = {0x3A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Byte 0 is the denomination and bytes 1-4 the serial number, big-endian: 05 and 0x00123456
// reappear in frame bytes 17-21 of the type 2 request.
const uint8_t kLocker[16] = {0x05, 0x00, 0x12, 0x34, 0x56, 0x60, 0x61, 0x62,
                             0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A};

// Key material whose first coin holds kAnA.
KeyMaterial key_with_a(uint8_t kind, int8_t denomination, uint32_t serial) {
  // Value-initialised so that has_pair and the second coin stay zero. The "type 8 without a ready
  // pair" case relies on that.
  KeyMaterial k{};
  k.kind = kind;
  k.denomination_a = denomination;
  k.serial_a = serial;
  memcpy(k.key_a, kAnA, 16);
  return k;
}

KeyMaterial coin_key() { return key_with_a(1, 1, 0x123456); }

KeyMaterial pair_key() {
  KeyMaterial k = key_with_a(8, 2, 1000);
  k.denomination_b = 3;
  k.serial_b = 2000;
  memcpy(k.key_b, kAnB, 16);
  // Type 8 framing needs this flag; a key holding only the first coin is refused.
  k.has_pair = 1;
  return k;
}

// A request with the golden challenge and (when given) nonce already made.
struct Req {
  // The record owns a copy of the payload and borrows the key, so the KeyMaterial has to be
  // declared before the Req and outlive it. Do not copy a Req: both destructors would release the
  // same payload.
  NodeRequest r;
  Req(uint8_t node, uint8_t group, uint8_t command, uint32_t type, const KeyMaterial* key, const uint8_t* nonce,
      size_t nonce_len, const void* payload = nullptr, size_t payload_len = 0) {
    node_request_init(&r);
    r.node_index = node;
    r.group = group;
    r.command = command;
    r.enc_type = type;
    r.key = key;
    memcpy(r.challenge, kChallenge, 16);
    r.challenge_made = 1;
    // With no nonce given, nonce_made stays as node_request_init left it and framing supplies the
    // nonce itself.
    if (nonce) {
      memcpy(r.nonce, nonce, nonce_len);
      r.nonce_made = 1;
    }
    // A null payload leaves the record empty, so the body is then just challenge and trailer, 18
    // bytes.
    node_request_set_payload(&r, payload, payload_len);
  }
  ~Req() { node_request_free_payload(&r); }
  std::string frame_hex(CoreResult* rc_out = nullptr) {
    uint8_t* f = nullptr;
    size_t n = 0;
    CoreResult rc = kaldu_frame_build_request(&r, &f, &n);
    if (rc_out) *rc_out = rc;
    // A refused build yields an empty string, so a golden comparison fails plainly instead of
    // reading a null frame.
    std::string h = f ? to_hex(f, n) : std::string();
    kaldu_frame_free(f, n);
    return h;
  }
  CoreResult build_rc() {
    // Left unset here because frame_hex assigns it on every path when given a pointer.
    CoreResult rc;
    frame_hex(&rc);
    return rc;
  }
};

TEST(NodeFrameGolden, PlainEchoIs50Bytes) {
  // The body is 16 bytes of challenge plus the 2-byte trailer, so bytes 22-23 hold 00 12 (18) and
  // the frame is 32 + 18 = 50 bytes. Type 0 leaves the challenge readable from byte 32, but the
  // nonce is still sent in bytes 24-31.
  Req q(5, 0, 0, 0, nullptr, kNonce8, 8);
  EXPECT_EQ(q.frame_hex(),
            "0100050300000006010000000000000000000000000000120102030405060708"
            "101112131415161718191A1BD8E9EDED3E3E");
}

TEST(NodeFrameGolden, HeaderVersion1PerType) {
  KeyMaterial coin = coin_key(), pair = pair_key(), locker;
  key_ref_from_locker_bytes(kLocker, &locker);
  {
    // Body length is 5 + 18 = 23, hence 00 17 in bytes 22-23. Challenge and payload are encrypted
    // as one run, while the 3E 3E trailer stays in the clear.
    Req q(7, 1, 10, 1, &coin, kNonce8, 8, "hello", 5);
    EXPECT_EQ(q.frame_hex(),
              "01000703010A00060100000000000000010100123456001701020304050607085B7177868C2F3A84253813FF1ADBA832B29ADB"
              "D2A13E3E");
  }
  {
    const uint8_t payload[3] = {1, 2, 3};
    Req q(9, 8, 82, 2, &locker, nullptr, 0, payload, 3);  // the locker nonce is made from the key
    EXPECT_EQ(q.frame_hex(),
              "0100090308520006010000000000000002050012345600150000001111123456A27C2BE31AE36983102F312BF710848D191C"
              "B63E3E");
    // The nonce made during framing is stored back in the record, where reframing and the reply
    // check can find it. Its last three bytes match the low serial bytes 12 34 56.
    EXPECT_EQ(to_hex(q.r.nonce, 8), "0000001111123456");
  }
  {
    // The pair needs a 64-byte header: the second coin sits in bytes 24-28, the 12-byte nonce in
    // 29-40 and the GCM tag in 48-63. The length 00 16 is 4 + 18 = 22; the tag is not counted.
    Req q(11, 1, 20, 8, &pair, kNonce12, 12, "pair", 4);
    EXPECT_EQ(q.frame_hex(),
              "01000B030114000601000000000000000802000003E8001603000007D03A0102030405060708090A0B00000000000000"
              "6C77BA41C480FFFA2E4791F2CB858E50384F0A0E1D7AFD612A64DCEC87382286E193D9233E3E");
  }
  {
    // Bytes 10-13 carry the real length, 3 + 18 = 21 (0x15). The first 16 ciphertext bytes equal
    // those of the "hello" frame, because key, nonce and challenge are the same and the challenge
    // is encrypted first.
    Req q(4, 6, 76, 1, &coin, kNonce8, 8, "OBJ", 3);  // object transfer: 32-bit length, FF FF mark
    EXPECT_EQ(q.frame_hex(),
              "00000403064C00060001000000150000010100123456FFFF01020304050607085B7177868C2F3A84253813FF1ADBA83295BD"
              "FD3E3E");
  }
}

TEST(NodeFrameGolden, HeaderVersion2) {
  KeyMaterial pair = pair_key();
  uint8_t payload[34];
  // In a content group a payload of 32 bytes or more must open with an identity block naming the
  // header's first identity, here coin 2/1000 of the pair. Another serial or denomination would
  // have the build refused.
  kaldu_hv2_body_coin_id_init(payload, 2, 1000, kAnA);
  payload[32] = 'X';
  payload[33] = 'Y';
  {
    Req q(12, 6, 61, 8, &pair, kNonce12, 12, payload, sizeof payload);
    // Set after construction because the helper starts every record at header version 1. The
    // length field becomes 0x34, that is 34 + 18 = 52, and the echo 12 34 is sent explicitly in
    // bytes 14-15.
    q.r.header_version = 2;
    q.r.echo = 0x1234;
    EXPECT_EQ(q.frame_hex(),
              "02000C03063D000602000000003412340802000003E803000007D03A0102030405060708090A0B000000000000000000"
              "1424A443DFF9BDF0EA38819CAB0465DF384F0A0E1D7AFD612A64DCEC8738228691F2B0510ED83477D0666E84E092E907"
              "C3D9E5B027D3BE543E73A8DA0F694F1E441F3E3E");
  }
  {
    uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
    // Two payload bytes are below the 32-byte threshold, so no identity block is needed. Body
    // length is 2 + 18 = 20 (0x14).
    Req q(3, 16, 1, 0, nullptr, nonce, 12, "p0", 2);
    q.r.header_version = 2;
    q.r.echo = 0xBEEF;
    // Version 2 without encryption has to be asked for; with this flag at 0 the same type is
    // refused, as RefusedCombinations shows.
    q.r.allow_plain_hv2 = 1;
    EXPECT_EQ(q.frame_hex(),
              "0200030310010006020000000014BEEF000000000000000000000001020304050607080000000000000000000000"
              "000000000000000000000000000000000000101112131415161718191A1BD8E9EDED70303E3E");
  }
}

TEST(NodeFrameBuild, RefusedCombinations) {
  KeyMaterial coin = coin_key(), pair = pair_key();
  struct Case {
    const char* what;
    uint8_t group, command, hv;
    uint32_t type;
    const KeyMaterial* key;
    uint8_t allow_plain;
  } cases[] = {
      {"type 8 object transfer under v1", 6, 76, 1, 8, &pair, 0},
      {"type 9 under v1", 6, 61, 1, 9, &pair, 0},
      {"type 1 under v2", 6, 61, 2, 1, &coin, 0},
      {"type 2 under v2", 6, 61, 2, 2, &coin, 0},
      {"group 8 under v2", 8, 1, 2, 8, &pair, 0},
      {"type 0 under v2 without allow_plain", 6, 61, 2, 0, nullptr, 0},
      {"unknown type 5", 1, 10, 1, 5, &coin, 0},
      {"type 1 without key material", 1, 10, 1, 1, nullptr, 0},
      {"type 8 without a ready pair", 1, 10, 1, 8, &coin, 0},
      {"header version 3", 1, 10, 3, 0, nullptr, 0},
  };
  // Each row has its own reason for refusal and goes through the full build. The row's label is
  // printed on failure, since the result code is the same for all of them.
  for (const Case& c : cases) {
    Req q(1, c.group, c.command, c.type, c.key, nullptr, 0);
    q.r.header_version = c.hv;
    q.r.allow_plain_hv2 = c.allow_plain;
    EXPECT_EQ(q.build_rc(), RESULT_INVALID_PARAM) << c.what;
  }
  EXPECT_EQ(kaldu_frame_build_request(nullptr, nullptr, nullptr), RESULT_INVALID_PARAM);
}

TEST(NodeFrameBuild, LegacyBodyLengthLimit) {
  // The limit applies to the whole body, not the payload: 65,535 - 18 = 65,517 payload bytes fit
  // and one more does not.
  std::vector<uint8_t> big(65518, 0x55);
  {
    Req q(1, 1, 10, 0, nullptr, nullptr, 0, big.data(), 65518);  // body 65,536
    EXPECT_EQ(q.build_rc(), RESULT_INVALID_PARAM);
  }
  {
    Req q(1, 1, 10, 0, nullptr, nullptr, 0, big.data(), 65517);  // body 65,535
    uint8_t* f = nullptr;
    size_t n = 0;
    ASSERT_EQ(kaldu_frame_build_request(&q.r, &f, &n), RESULT_SUCCESS);
    EXPECT_EQ(n, 32u + 65535u);
    // A full legacy body has the same value in bytes 22-23 as the object-transfer mark 0xFFFF, so
    // that field alone cannot tell the two apart; group and command decide.
    EXPECT_EQ(be_get16(f + 22), 65535);
    kaldu_frame_free(f, n);
  }
  {
    Req q(1, 6, 80, 0, nullptr, nullptr, 0, big.data(), 65518);  // object transfer: 32-bit length
    uint8_t* f = nullptr;
    size_t n = 0;
    ASSERT_EQ(kaldu_frame_build_request(&q.r, &f, &n), RESULT_SUCCESS);
    // The payload refused above is accepted here, because the length 65,518 + 18 = 65,536 goes
    // into the 32-bit field at bytes 10-13.
    EXPECT_EQ(be_get32(f + 10), 65536u);
    EXPECT_EQ(be_get16(f + 22), 0xFFFF);
    kaldu_frame_free(f, n);
  }
}

TEST(NodeFrameBuild, ReframingReusesChallengeAndNonce) {
  KeyMaterial coin = coin_key();
  // Built without the Req helper so that neither challenge nor nonce exists yet and the first
  // framing has to make both.
  NodeRequest r;
  node_request_init(&r);
  r.group = 1;
  r.command = 10;
  r.enc_type = 1;
  r.key = &coin;
  uint8_t *f1 = nullptr, *f2 = nullptr;
  size_t n1 = 0, n2 = 0;
  ASSERT_EQ(kaldu_frame_build_request(&r, &f1, &n1), RESULT_SUCCESS);
  EXPECT_TRUE(r.challenge_made && r.nonce_made);
  EXPECT_TRUE(kaldu_frame_check_challenge(r.challenge));
  ASSERT_EQ(kaldu_frame_build_request(&r, &f2, &n2), RESULT_SUCCESS);
  ASSERT_EQ(n1, n2);
  // Identical bytes show that the second framing drew nothing new. A reply is judged against the
  // challenge and nonce in the record, so replacing them would break the match with a frame
  // already sent.
  EXPECT_EQ(memcmp(f1, f2, n1), 0);
  kaldu_frame_free(f1, n1);
  kaldu_frame_free(f2, n2);
}

TEST(NodeFrameBuild, Hv2CheckedRules) {
  uint8_t key[32] = {7};
  // Returns a valid type 8 parameter set with no payload. Each check below starts from a fresh
  // copy and breaks one rule, so a refusal points to that rule.
  auto base = [&]() {
    KalduHv2Params p{};
    p.node_index = 1;
    p.header_byte3 = 3;
    p.group = 6;
    p.command = 61;
    p.key_mode = 2;
    p.enc_type = 8;
    p.key = key;
    p.key_len = 32;
    kaldu_frame_make_challenge(p.challenge);
    return p;
  };
  auto rc_of = [](const KalduHv2Params& p) {
    uint8_t* f = nullptr;
    size_t n = 0;
    CoreResult rc = kaldu_frame_build_hv2_checked(&p, &f, &n);
    kaldu_frame_free(f, n);
    return rc;
  };
  // Confirms the baseline first; if it were refused, every refusal below would pass for the wrong
  // reason.
  EXPECT_EQ(rc_of(base()), RESULT_SUCCESS);
  KalduHv2Params p = base();
  p.key_mode = 1;  // type 8 needs mode 2
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  p = base();
  p.header_byte1 = 1;
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  p = base();
  p.session_id = 5;  // only type 9 carries a session id
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  p = base();
  p.nonce[0] = 0x80;  // request nonces keep the top bit clear
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  p = base();
  p.key_len = 16;
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  p = base();
  p.payload_len = 4;  // missing payload pointer
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  // A content payload of 32 bytes or more must open with the identity block.
  uint8_t body[40] = {0};
  p = base();
  p.payload = body;
  p.payload_len = sizeof body;
  // Forty zero bytes are long enough to need an identity block but do not contain one.
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  uint8_t an[16];
  memset(an, 9, 16);
  kaldu_hv2_body_coin_id_init(body, 0, 77, an);
  // The header identity must name the same coin as the block: denomination 0 and serial 77 give 00
  // 00 00 00 4D in both places.
  key_id_put(p.identity_a, 0, 77);
  EXPECT_EQ(rc_of(p), RESULT_SUCCESS);
  // The AN occupies the second half of the block. The params only borrow the payload, so changing
  // body here changes what p sends.
  memset(body + 16, 0, 16);  // an all-zero AN is no identity
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  // Type 9: identity A is set exactly when the session id is.
  p = base();
  // Type 9 takes key mode 1, where type 8 takes 2; both fields must change together or the mode
  // check refuses first.
  p.enc_type = 9;
  p.key_mode = 1;
  p.session_id = 42;
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
  memcpy(p.identity_a, "\x01\x02\x03\x04\x00", 5);
  EXPECT_EQ(rc_of(p), RESULT_SUCCESS);
  // The opposite half of the rule: identity A is still set, but the session id is now zero.
  p.session_id = 0;
  EXPECT_EQ(rc_of(p), RESULT_INVALID_PARAM);
}

// ---- responses ----

struct Parsed {
  // Zeroed before the parse, so the destructor finds a null body if parsing stops before filling
  // the record. The body is owned here, so a Parsed must not be copied.
  NodeResponse resp{};
  CoreResult rc;
  Parsed(const Bytes& frame, const NodeRequest* req) {
    rc = kaldu_frame_parse_response(frame.data(), frame.size(), req, &resp);
  }
  ~Parsed() { node_response_free_body(&resp); }
  std::string body() const { return std::string((const char*)resp.body, resp.body_len); }
};

TEST(NodeResponseGolden, PerType) {
  KeyMaterial coin = coin_key(), pair = pair_key();
  {
    Req q(5, 0, 0, 0, nullptr, kNonce8, 8);
    // Bytes 9-11 declare 6, which is 4 for "pong" plus the 2-byte trailer; a reply body holds no
    // challenge. The challenge comes back in bytes 16-31 as the proof, and bytes 12-15 hold 0x4D2
    // = 1234 microseconds.
    Parsed p(test_hex("0500FA030001070800000006000004D2101112131415161718191A1BD8E9EDED706F6E673E3E"), &q.r);
    ASSERT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.resp.status, 250);
    EXPECT_EQ(p.resp.echo, 0x0708);
    EXPECT_EQ(p.resp.word4, 1);
    EXPECT_EQ(p.resp.server_us, 1234u);
    EXPECT_EQ(p.resp.body_length, 6u);
    EXPECT_EQ(p.body(), "pong");
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_AUTHENTICATED);
    EXPECT_STREQ(p.resp.proof_text, "challenge + echo");
    EXPECT_TRUE(kaldu_response_proof_ok(&q.r, &p.resp));
  }
  {
    Req q(7, 1, 10, 1, &coin, kNonce8, 8);
    // The proof is challenge XOR AN: 0x10 ^ 0xA0 through 0x1B ^ 0xAB all give B0, and the last
    // four bytes give 74 44 43 42.
    Parsed p(test_hex("0700FA03000107080000000C00000063B0B0B0B0B0B0B0B0B0B0B0B0744443427B5157A6AC0F1AA405183E3E"),
             &q.r);
    ASSERT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.body(), "0123456789");
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_AUTHENTICATED);
    EXPECT_STREQ(p.resp.proof_text, "challenge xor an + echo");
    EXPECT_TRUE(p.resp.authenticated);
  }
  {
    Req q(11, 1, 20, 8, &pair, kNonce12, 12);
    Parsed p(test_hex("0B00FA030001060700000004000000078E29E4AB2C60069FB2D0D75BD45FDD9BC5F73E3E"), &q.r);
    ASSERT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.body(), "ok");
    EXPECT_STREQ(p.resp.proof_text, "gcm tag");
    EXPECT_TRUE(p.resp.authenticated);
    // A reply without a body still carries a tag in bytes 16-31, and that tag must verify before
    // the reply counts as authenticated.
    Parsed e(test_hex("0B00FA03000106070000000000000007A5FBBD98C3BE1DFF11D2B29822D58D08"), &q.r);
    ASSERT_EQ(e.rc, RESULT_SUCCESS);
    EXPECT_EQ(e.resp.body_len, 0u);
    EXPECT_TRUE(e.resp.authenticated);
  }
}

TEST(NodeResponseParse, ProofFailures) {
  KeyMaterial coin = coin_key();
  Req q(7, 1, 10, 1, &coin, kNonce8, 8);
  // Proof = the bare challenge (not XORed with the AN) is a signature mismatch.
  Bytes f = test_hex("0700FA030001070800000000000000000000000000000000000000000000000000");
  f.resize(32);
  memcpy(f.data() + 16, kChallenge, 16);
  {
    Parsed p(f, &q.r);
    // A failed proof is not a parse error: the call succeeds and the verdict is in proof_result,
    // so callers must check both.
    ASSERT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
    EXPECT_STREQ(p.resp.proof_text, "signature mismatch");
    EXPECT_FALSE(kaldu_response_proof_ok(&q.r, &p.resp));
  }
  // From here the signature is right, so only the echo can decide the outcome. The expected value
  // is 0x0708 from the request's nonce, and 0x0709 is one off.
  for (int i = 0; i < 16; i++) f[16 + i] = kChallenge[i] ^ kAnA[i];
  be_put16(f.data() + 6, 0x0709);
  {
    Parsed p(f, &q.r);
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
    EXPECT_STREQ(p.resp.proof_text, "echo mismatch");
  }
  be_put16(f.data() + 6, 0x0708);
  {
    Parsed p(f, &q.r);
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_AUTHENTICATED);
  }
  {
    Parsed p(f, nullptr);  // no request: no proof possible
    EXPECT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_NONE);
    EXPECT_STREQ(p.resp.proof_text, "no request context");
  }
  // PROOF_NONE means "cannot be judged", unlike UNAUTHENTICATED, which means judged and failed.
  // Neither may be treated as proof.
  q.r.key = nullptr;  // type 1 without material cannot be judged
  {
    Parsed p(f, &q.r);
    EXPECT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_NONE);
    EXPECT_STREQ(p.resp.proof_text, "no proof defined for this encryption type");
  }
}

TEST(NodeResponseParse, MalformedFrames) {
  Req q(5, 0, 0, 0, nullptr, kNonce8, 8);
  Bytes ok(32, 0);
  ok[0] = 5;
  {
    // The proof field is all zeros and does not match the challenge, yet the frame is well formed,
    // so the parse succeeds.
    Parsed p(ok, &q.r);  // exactly 32 bytes, body length 0
    EXPECT_EQ(p.rc, RESULT_SUCCESS);
  }
  Bytes f = ok;
  f.resize(31);
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_MALFORMED_FRAME);
  f = ok;
  f[11] = 1;
  f.push_back(0x3E);  // body length 1: no room for a trailer
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_MALFORMED_FRAME);
  f = ok;
  f[11] = 4;  // declares 4, carries 0
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_MALFORMED_FRAME);
  f = ok;
  f[11] = 3;
  f.insert(f.end(), {'a', 0x3E, 0x3F});
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_MALFORMED_FRAME);
  // The parser reports one code for both faults; this helper tells them apart. The frame is 32 + 3
  // = 35 bytes, so declaring 3 reaches the trailer test, while declaring 4 already fails on
  // length.
  EXPECT_EQ(kaldu_frame_check_body(f.data(), f.size(), 32, 3, nullptr), KALDU_FRAME_TRAILER_MISSING);
  EXPECT_EQ(kaldu_frame_check_body(f.data(), f.size(), 32, 4, nullptr), KALDU_FRAME_LENGTH_MISMATCH);
  EXPECT_STREQ(kaldu_frame_error_name(KALDU_FRAME_TRAILER_MISSING), "0x3E3E trailer missing");
  EXPECT_STREQ(kaldu_frame_error_name(KALDU_FRAME_LENGTH_MISMATCH), "length mismatch");
  EXPECT_STREQ(kaldu_frame_error_name(9), "unknown");
}

TEST(NodeResponseParse, ZeroTagFailureFrame) {
  KeyMaterial pair = pair_key();
  Req q(11, 1, 20, 8, &pair, kNonce12, 12);
  // These four statuses report an encryption failure. An all-zero tag with one of them is accepted
  // as a refusal without decryption, but it stays unauthenticated, so the status is only a claim.
  for (uint8_t status : {16, 25, 34, 37}) {
    Bytes f(32, 0);
    f[0] = 11;
    f[2] = status;
    Parsed p(f, &q.r);
    ASSERT_EQ(p.rc, RESULT_SUCCESS) << (int)status;
    EXPECT_EQ(p.resp.status, status);
    EXPECT_EQ(p.resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
    EXPECT_TRUE(p.resp.zero_tag_failure);
    EXPECT_FALSE(p.resp.authenticated);
    EXPECT_STREQ(p.resp.proof_text, "zero-tag failure frame");
    f[31] = 1;  // any tag byte set: goes to decryption, which fails
    EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_ENCRYPTION_ERROR);
  }
  Bytes f(32, 0);
  // The exception needs both conditions, a zero tag and a failure status. Here the tag is checked
  // like any other and fails.
  f[2] = 250;  // a zero tag on a success status is no refusal
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_ENCRYPTION_ERROR);
  // A pair-encrypted reply cannot be opened without key material, so this is a caller error rather
  // than an unproved reply, unlike the bodyless type 1 case above.
  q.r.key = nullptr;
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_INVALID_PARAM);
}

TEST(NodeResponseParse, ObjectTransferFraming) {
  // The reply layout is chosen from the request's group and command, so the parser needs this
  // record to know that an object reply is coming.
  Req q(4, 6, 76, 0, nullptr, kNonce8, 8);
  Bytes f(32, 0);
  f[8] = 1;
  // The length takes bytes 9-12 instead of 9-11: 3 payload bytes plus the trailer make 5. It
  // overlaps the usual server_us field, which is therefore reported as 0.
  be_put32(f.data() + 9, 5);
  f[13] = 0xEE;  // inside the 32-bit length field's neighbour: server_us is not read
  f.insert(f.end(), {'a', 'b', 'c', 0x3E, 0x3E});
  memcpy(f.data() + 16, kChallenge, 16);
  be_put16(f.data() + 6, 0x0708);
  {
    Parsed p(f, &q.r);
    ASSERT_EQ(p.rc, RESULT_SUCCESS);
    EXPECT_EQ(p.resp.body_length, 5u);
    EXPECT_EQ(p.resp.server_us, 0u);
    EXPECT_EQ(p.body(), "abc");
  }
  // Byte 8 must be framing version 1 in an object reply. Any other layout could not be read
  // reliably, and the result is RESULT_ERROR, not RESULT_MALFORMED_FRAME.
  f[8] = 0;
  EXPECT_EQ(Parsed(f, &q.r).rc, RESULT_ERROR);
}

TEST(NodeFrameHelpers, Table) {
  EXPECT_TRUE(kaldu_is_object_transfer_cmd(6, 76));
  EXPECT_TRUE(kaldu_is_object_transfer_cmd(6, 84));
  EXPECT_FALSE(kaldu_is_object_transfer_cmd(6, 75));
  EXPECT_FALSE(kaldu_is_object_transfer_cmd(6, 85));
  // The object range 76-84 applies to group 6 only; the same command number in group 16 or group 1
  // is an ordinary command.
  EXPECT_FALSE(kaldu_is_object_transfer_cmd(16, 80));
  EXPECT_TRUE(kaldu_is_legacy_length_cmd(1, 80));
  EXPECT_TRUE(kaldu_is_content_group(6) && kaldu_is_content_group(16) && !kaldu_is_content_group(8));
  // Zero is not valid here, although a request record with version 0 counts as version 1; that
  // default has to be applied before this check.
  EXPECT_TRUE(kaldu_hv_is_valid(1) && kaldu_hv_is_valid(2) && !kaldu_hv_is_valid(0) && !kaldu_hv_is_valid(3));
  EXPECT_TRUE(kaldu_hv2_key_mode_valid(8, 2));
  EXPECT_FALSE(kaldu_hv2_key_mode_valid(8, 1));
  EXPECT_TRUE(kaldu_hv2_key_mode_valid(9, 1));
  EXPECT_FALSE(kaldu_hv2_key_mode_valid(9, 2));
  EXPECT_FALSE(kaldu_hv2_key_mode_valid(0, 0));
  size_t n = 99;
  // An empty body needs no trailer and is accepted. Starting n at 99 shows that the length is
  // really written.
  EXPECT_EQ(kaldu_frame_body_trailer(nullptr, 0, &n), 0);
  EXPECT_EQ(n, 0u);
  const uint8_t b[] = {'x', 0x3E, 0x3E};
  EXPECT_EQ(kaldu_frame_body_trailer(b, 3, &n), 0);
  EXPECT_EQ(n, 1u);
  // One byte is too short for a trailer even though it is 0x3E, so the result is "trailer
  // missing".
  EXPECT_EQ(kaldu_frame_body_trailer(b + 2, 1, &n), 2);
  uint8_t id[5];
  // The denomination is stored as its two's-complement byte, -8 becoming F8, followed by the
  // serial in big-endian order.
  key_id_put(id, -8, 0xDEADBEEF);
  EXPECT_EQ(to_hex(id, 5), "F8DEADBEEF");
  EXPECT_STREQ(kaldu_proof_result_name(1), "authenticated");
  EXPECT_STREQ(kaldu_proof_result_name(2), "unauthenticated");
  EXPECT_STREQ(kaldu_proof_result_name(0), "unknown");
  EXPECT_EQ(compare_u32(1, 2), -1);
  EXPECT_EQ(compare_u32(2, 2), 0);
  EXPECT_EQ(compare_u32(3, 2), 1);
  EXPECT_EQ(node_request_header_size(nullptr), 32u);
  EXPECT_EQ(enc_type_header_size(8), 64u);
  EXPECT_EQ(enc_type_header_size(9), 64u);
  EXPECT_EQ(enc_type_header_size(7), 32u);
}

TEST(NodeRequestRecord, PayloadOwnership) {
  NodeRequest r;
  node_request_init(&r);
  EXPECT_EQ(r.header_byte3, 3);
  EXPECT_EQ(r.header_version, 1);
  EXPECT_EQ(r.echo, 0);
  EXPECT_EQ(node_request_set_payload(&r, "abc", 3), RESULT_SUCCESS);
  EXPECT_EQ(r.payload_len, 3u);
  // Null data clears the record whatever the length says, and still succeeds; the earlier "abc"
  // copy is released.
  EXPECT_EQ(node_request_set_payload(&r, nullptr, 5), RESULT_SUCCESS);
  EXPECT_EQ(r.payload, nullptr);
  EXPECT_EQ(r.payload_len, 0u);
  // Allocated with malloc because the record adopts this very buffer and frees it later.
  uint8_t* buf = (uint8_t*)malloc(4);
  memcpy(buf, "wxyz", 4);
  EXPECT_EQ(node_request_take_payload(&r, &buf, 4), RESULT_SUCCESS);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(memcmp(r.payload, "wxyz", 4), 0);
  buf = (uint8_t*)malloc(4);
  // Length 0 also drops the payload adopted before, so the record ends up empty. The caller's
  // pointer is nulled, which prevents a second free.
  EXPECT_EQ(node_request_take_payload(&r, &buf, 0), RESULT_SUCCESS);  // freed, not adopted
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(r.payload, nullptr);
  uint8_t* none = nullptr;
  // A positive length without a buffer is refused, whereas node_request_set_payload treats null
  // data as a request to clear.
  EXPECT_EQ(node_request_take_payload(&r, &none, 3), RESULT_INVALID_PARAM);
  EXPECT_EQ(node_request_take_payload(&r, nullptr, 0), RESULT_INVALID_PARAM);
  node_request_free_payload(&r);
}

TEST(NodeFrameChallenge, CrcOfTheFirstTwelveBytes) {
  EXPECT_TRUE(kaldu_frame_check_challenge(kChallenge));
  uint8_t c[16];
  memcpy(c, kChallenge, 16);
  // One changed bit among the first twelve bytes no longer fits the CRC kept in bytes 12-15 (D8 E9
  // ED ED).
  c[3] ^= 1;
  EXPECT_FALSE(kaldu_frame_check_challenge(c));
  kaldu_frame_make_challenge(c);
  EXPECT_TRUE(kaldu_frame_check_challenge(c));
}

}  // namespace
