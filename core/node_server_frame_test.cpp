/*
 * Tests the node side of the protocol against the client side. Client-built requests are parsed by
 * the node code, hand-made plain frames are damaged one rule at a time, and node-built replies go
 * back through the client parser. Small helpers supply the keys and frames, and the raw key bytes
 * come from the type's own descriptor, so both sides derive them the same way. The request object
 * has to outlive the build, since its challenge and nonce are needed to check or answer the frame.
 */
#include "core/node_server_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Denomination 2 and serial 1000 are the same identity the parse test writes into its payload
// block for type 8.
KeyMaterial pair_key() {
  KeyMaterial k{};
  k.kind = 8;
  k.denomination_a = 2;
  k.serial_a = 1000;
  memset(k.key_a, 0xA1, 16);
  k.denomination_b = 3;
  k.serial_b = 2000;
  memset(k.key_b, 0xB2, 16);
  k.has_pair = 1;
  return k;
}

KeyMaterial session_key() {
  KeyMaterial k{};
  k.kind = 9;
  // These four bytes are 12345 in big-endian order (0x3039), the session_id the tests put in a
  // type 9 request.
  memcpy(k.session_id, "\x00\x00\x30\x39", 4);
  k.session_sub_id = 1;
  memset(k.session_key, 0x5C, 32);
  k.has_session = 1;
  return k;
}

// Copies the frame into a vector and frees the original, so tests can alter bytes without owning
// the buffer. Callers go on to read the challenge and nonce from the same request.
Bytes build(NodeRequest* r) {
  uint8_t* f = nullptr;
  size_t n = 0;
  EXPECT_EQ(kaldu_frame_build_request(r, &f, &n), RESULT_SUCCESS);
  Bytes out(f, f + n);
  kaldu_frame_free(f, n);
  return out;
}

// Gives the key in the form the node functions take. Type 0 comes in with a null key and must
// yield no bytes, because the parser wants the exact key length.
Bytes key_bytes(uint32_t type, const KeyMaterial* k) {
  uint8_t key[ENC_KEY_MAX];
  size_t n = enc_type_descriptor(type)->key_bytes(k, key);
  return Bytes(key, key + n);
}

TEST(NodeServerParse, ClientFramesParseOnTheNodeSide) {
  KeyMaterial pair = pair_key(), session = session_key();
  struct Case {
    uint32_t type;
    const KeyMaterial* key;
    uint64_t session_id;
    uint8_t group;
  } cases[] = {{0, nullptr, 0, 16}, {8, &pair, 0, 6}, {9, &session, 12345, 6}};
  for (const Case& c : cases) {
    NodeRequest r;
    node_request_init(&r);
    r.node_index = 14;
    r.group = c.group;
    r.command = 61;
    r.header_version = 2;
    r.allow_plain_hv2 = 1;
    r.enc_type = c.type;
    r.key = c.key;
    r.echo = 0x4242;
    r.session_id = c.session_id;
    uint8_t payload[40];
    if (c.type == 9) {
      kaldu_hv2_body_session_id_init(payload, session.session_id, session.session_sub_id);
    } else {
      kaldu_hv2_body_coin_id_init(payload, 2, 1000, pair.key_a);
      if (c.type == 0) memset(payload, 0, 32);  // plain: identity A is zero, so no block
    }
    // The identity block fills the first 32 bytes, so this text ends the 40-byte payload.
    memcpy(payload + 32, "trailing", 8);
    // With 30 bytes the plain body is 16 + 30 = 46, under the 48 at which a content group's
    // identity block is checked.
    node_request_set_payload(&r, payload, c.type == 0 ? 30 : 40);
    Bytes f = build(&r);
    Bytes key = key_bytes(c.type, c.key);

    KalduHv2Request q;
    ASSERT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), key.data(), key.size(), &q), RESULT_SUCCESS) << c.type;
    EXPECT_EQ(q.node_index, 14);
    EXPECT_EQ(q.group, c.group);
    EXPECT_EQ(q.command, 61);
    EXPECT_EQ(q.echo, 0x4242);
    EXPECT_EQ(q.enc_type, c.type);
    EXPECT_EQ(q.session_id, c.session_id);
    // Session requests travel with key mode 1, the others here with 2.
    EXPECT_EQ(q.key_mode, c.type == 9 ? 1 : 2);
    // The body keeps the 16 challenge bytes in front of the payload but not the two trailer bytes.
    ASSERT_EQ(q.body_len, 16u + r.payload_len);
    EXPECT_EQ(memcmp(q.body, r.challenge, 16), 0);
    EXPECT_EQ(memcmp(q.body + 16, r.payload, r.payload_len), 0);
    kaldu_hv2_request_free(&q);
    EXPECT_EQ(q.body, nullptr);

    // Any flipped bit of a GCM frame (header or body) is refused.
    if (c.type != 0) {
      // Position 5 is the command, which no plain header check looks at, so only the tag can catch
      // it. 40 lies in the session id, 70 in the encrypted challenge, and size - 3 is the last
      // encrypted byte before the trailer.
      for (size_t pos : {size_t(5), size_t(40), size_t(70), f.size() - 3}) {
        Bytes g = f;
        g[pos] ^= 0x01;
        // q is reused without a free because a refused parse leaves no body in it.
        EXPECT_NE(kaldu_frame_parse_hv2_request(g.data(), g.size(), key.data(), key.size(), &q), RESULT_SUCCESS)
            << c.type << " at " << pos;
      }
    }
    node_request_free_payload(&r);
  }
}

// A plain version-2 frame with the given payload and challenge.
Bytes plain_hv2(size_t payload_len, bool good_crc, uint8_t key_mode = 2, uint8_t type = 0) {
  // 64 header bytes, 16 of challenge, the payload and 2 of trailer. The payload and the identities
  // stay zero.
  Bytes f(64 + 16 + payload_len + 2, 0);
  f[0] = 2;
  f[2] = 1;
  f[3] = 3;
  f[4] = 16;
  be_put16(f.data() + 6, KALDU_COIN_ID);
  f[8] = key_mode;
  be_put32(f.data() + 10, (uint32_t)(16 + payload_len + 2));
  f[16] = type;
  kaldu_frame_make_challenge(f.data() + 64);
  // Damaging the challenge after it was made leaves the frame well formed, so only the CRC check
  // can refuse it.
  if (!good_crc) f[64] ^= 0xFF;
  f[f.size() - 2] = 0x3E;
  f[f.size() - 1] = 0x3E;
  return f;
}

TEST(NodeServerParse, Refusals) {
  KalduHv2Request q;
  Bytes f = plain_hv2(0, true);
  ASSERT_EQ(f.size(), 82u);
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), nullptr, 0, &q), RESULT_SUCCESS);
  kaldu_hv2_request_free(&q);
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), 81, nullptr, 0, &q), RESULT_INVALID_PARAM);

  // A wrong challenge CRC decrypts but is refused with 1.
  f = plain_hv2(4, false);
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), nullptr, 0, &q), RESULT_ERROR);

  uint8_t key[32] = {0};
  f = plain_hv2(0, true, 2, 9);  // type 9 with key mode 2
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), key, 32, &q), RESULT_INVALID_PARAM);
  f = plain_hv2(0, true, 2, 8);
  // A session id belongs to type 9 alone, so this is refused in the header checks, before the key
  // matters.
  be_put64(f.data() + 39, 7);  // type 8 with a session id
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), key, 32, &q), RESULT_INVALID_PARAM);
  f = plain_hv2(0, true, 1, 0);  // a content group with key mode 1 needs type 9
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), nullptr, 0, &q), RESULT_INVALID_PARAM);

  // Each entry spoils one byte of a valid 82-byte frame, so a refusal can be put down to that
  // byte. Offset 13 is the low byte of the big-endian body length, whose right value is 18; 19 and
  // 17 are one too many and one too few.
  struct Mutation {
    const char* what;
    size_t at;
    uint8_t value;
  } mutations[] = {{"version byte", 0, 1}, {"byte 1", 1, 1},         {"byte 9", 9, 1},        {"byte 47", 47, 1},
                   {"key mode 0", 8, 0},   {"key mode 3", 8, 3},     {"unknown type", 16, 5}, {"tag on plain", 50, 1},
                   {"trailer", 81, 0x3F},  {"length field", 13, 19}, {"length field", 13, 17}};
  for (const Mutation& m : mutations) {
    // A fresh frame for each entry keeps the changes from adding up.
    f = plain_hv2(0, true);
    f[m.at] = m.value;
    EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), nullptr, 0, &q), RESULT_INVALID_PARAM) << m.what;
  }
  f = plain_hv2(0, true);
  // Type 0 takes no key at all, so even a well-sized one is refused.
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), key, 16, &q), RESULT_INVALID_PARAM);  // key length
  // A content payload of 32 bytes or more must open with its identity block.
  f = plain_hv2(32, true);
  EXPECT_EQ(kaldu_frame_parse_hv2_request(f.data(), f.size(), nullptr, 0, &q), RESULT_INVALID_PARAM);
  // This refusal comes after the body was allocated and decrypted, so a null pointer shows that
  // the caller was not handed the freed buffer.
  EXPECT_EQ(q.body, nullptr);
}

TEST(NodeServerResponse, SizesAndHeader) {
  uint8_t key[16];
  memset(key, 0x33, 16);
  const uint8_t nonce[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  uint8_t proof[16];
  memset(proof, 0x77, 16);
  uint8_t* f = nullptr;
  size_t n = 0;
  ASSERT_EQ(kaldu_frame_build_response(3, 0, 250, 3, 0x0302, 1, key, 16, nonce, proof, (const uint8_t*)"0123456789", 10,
                                       555, &f, &n),
            RESULT_SUCCESS);
  // 32 header bytes, 10 of payload and 2 of trailer.
  ASSERT_EQ(n, 44u);
  EXPECT_EQ(f[0], 3);
  EXPECT_EQ(f[2], 250);
  EXPECT_EQ(be_get16(f + 4), 1);
  EXPECT_EQ(be_get16(f + 6), 0x0302);
  // The length field counts payload and trailer, not the header.
  EXPECT_EQ(be_get24(f + 9), 12u);
  EXPECT_EQ(be_get32(f + 12), 555u);
  EXPECT_EQ(memcmp(f + 16, proof, 16), 0);
  // The trailer is readable although the payload before it is encrypted.
  EXPECT_EQ(f[42], 0x3E);
  EXPECT_EQ(f[43], 0x3E);
  EXPECT_NE(memcmp(f + 32, "0123456789", 10), 0);  // encrypted
  kaldu_frame_free(f, n);

  uint8_t gkey[32];
  memset(gkey, 0x44, 32);
  const uint8_t gnonce[12] = {0x12};
  // GCM needs no proof, and a null payload is accepted when its length is 0.
  ASSERT_EQ(kaldu_frame_build_response(3, 0, 250, 3, 0, 8, gkey, 32, gnonce, nullptr, nullptr, 0, 0, &f, &n),
            RESULT_SUCCESS);
  EXPECT_EQ(n, 32u);
  EXPECT_FALSE(bytes16_is_zero(f + 16));  // an empty GCM reply still carries its tag
  kaldu_frame_free(f, n);

  // Argument refusals.
  EXPECT_EQ(kaldu_frame_build_response(0, 0, 0, 3, 0, 5, nullptr, 0, nullptr, proof, nullptr, 0, 0, &f, &n),
            RESULT_INVALID_PARAM);
  // Type 1 wants a 16-byte key, so 32 bytes are refused rather than cut short.
  EXPECT_EQ(kaldu_frame_build_response(0, 0, 0, 3, 0, 1, key, 32, nonce, proof, nullptr, 0, 0, &f, &n),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(kaldu_frame_build_response(0, 0, 0, 3, 0, 1, key, 16, nonce, nullptr, nullptr, 0, 0, &f, &n),
            RESULT_INVALID_PARAM);
  // A GCM type cannot do without the request nonce.
  EXPECT_EQ(kaldu_frame_build_response(0, 0, 0, 3, 0, 8, gkey, 32, nullptr, nullptr, nullptr, 0, 0, &f, &n),
            RESULT_INVALID_PARAM);
  // The size is refused before the payload is read, so the one-character string is never overrun.
  EXPECT_EQ(kaldu_frame_build_response(0, 0, 0, 3, 0, 0, nullptr, 0, nullptr, proof, (const uint8_t*)"x",
                                       KALDU_RESPONSE_MAX_PAYLOAD + 1, 0, &f, &n),
            RESULT_INVALID_PARAM);
}

// Node-built replies parse and verify on the client, for every type and both
// header versions; a wrong proof or key is never authenticated.
TEST(NodeServerResponse, ClientVerifiesEveryType) {
  KeyMaterial coin{}, locker{}, pair = pair_key(), session = session_key();
  coin.kind = 1;
  coin.denomination_a = 1;
  coin.serial_a = 4242;
  memset(coin.key_a, 0x3C, 16);
  uint8_t lk[16];
  for (int i = 0; i < 16; i++) lk[i] = (uint8_t)(0x90 + i);
  // The locker key must end up in key_a, since the proof below is computed from there.
  key_ref_from_locker_bytes(lk, &locker);
  struct Case {
    uint32_t type;
    const KeyMaterial* key;
    uint8_t hv;
  } cases[] = {{0, nullptr, 1}, {1, &coin, 1}, {2, &locker, 1}, {8, &pair, 1},
               {0, nullptr, 2}, {8, &pair, 2}, {9, &session, 2}};
  for (const Case& c : cases) {
    NodeRequest r;
    node_request_init(&r);
    r.node_index = 20;
    r.group = c.hv == 2 ? 6 : 1;
    r.command = 10;
    r.enc_type = c.type;
    r.key = c.key;
    r.header_version = c.hv;
    r.allow_plain_hv2 = 1;
    r.echo = 0xABCD;
    if (c.type == 9) r.session_id = 12345;
    Bytes req = build(&r);
    const EncTypeDescriptor* d = enc_type_descriptor(c.type);
    Bytes key = key_bytes(c.type, c.key);
    uint8_t proof[16];
    // For 16-byte keys the proof is the challenge XORed with the key; type 0 returns the challenge
    // as it is. The key_len test also keeps the null type 0 key from being read. GCM types pass no
    // proof, so the value goes unused for them.
    for (int i = 0; i < 16; i++) proof[i] = r.challenge[i] ^ (d->key_len == 16 ? c.key->key_a[i] : 0);
    const uint16_t echo = kaldu_expected_echo(&r);
    // A version-1 reply echoes bytes 6 and 7 of the request nonce, a version-2 reply the echo
    // field set above.
    EXPECT_EQ(echo, c.hv == 1 ? be_get16(r.nonce + 6) : 0xABCD);

    for (int variant = 0; variant < 3; variant++) {  // 0 good, 1 wrong proof/key, 2 wrong echo
      Bytes k = key;
      uint8_t pf[16];
      memcpy(pf, proof, 16);
      // GCM replies carry no proof to spoil, so their key is changed instead.
      if (variant == 1) {
        if (d->is_gcm)
          k[0] ^= 1;
        else
          pf[0] ^= 1;
      }
      uint8_t* f = nullptr;
      size_t n = 0;
      // Passing echo + 1 as 16 bits turns 0xFFFF into 0, which still differs from the expected
      // echo.
      ASSERT_EQ(kaldu_frame_build_response(20, 0, 250, 3, variant == 2 ? echo + 1 : echo, c.type,
                                           k.empty() ? nullptr : k.data(), k.size(), r.nonce, d->is_gcm ? nullptr : pf,
                                           (const uint8_t*)"payload!", 8, 17, &f, &n),
                RESULT_SUCCESS);
      NodeResponse resp;
      CoreResult rc = kaldu_frame_parse_response(f, n, &r, &resp);
      kaldu_frame_free(f, n);
      if (variant == 0) {
        ASSERT_EQ(rc, RESULT_SUCCESS) << c.type << "/" << (int)c.hv;
        EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED) << c.type << "/" << (int)c.hv;
        EXPECT_TRUE(kaldu_response_proof_ok(&r, &resp));
        ASSERT_EQ(resp.body_len, 8u);
        EXPECT_EQ(memcmp(resp.body, "payload!", 8), 0);
        EXPECT_EQ(resp.server_us, 17u);
      } else if (d->is_gcm && variant == 1) {
        // The wrong key makes the tag check fail, so the parse itself reports the error.
        EXPECT_EQ(rc, RESULT_ENCRYPTION_ERROR);
      } else if (d->is_gcm) {
        EXPECT_EQ(rc, RESULT_SUCCESS);  // GCM replies are judged by their tag alone
      } else {
        // Without a tag, a wrong proof or echo does not fail the parse. Callers must look at
        // proof_result, not just the return code.
        ASSERT_EQ(rc, RESULT_SUCCESS);
        EXPECT_EQ(resp.proof_result, KALDU_PROOF_UNAUTHENTICATED) << c.type << " variant " << variant;
        EXPECT_FALSE(resp.authenticated);
      }
      node_response_free_body(&resp);
    }
    // Freed only after the loop, because the three variants are all checked against the same
    // request.
    node_request_free_payload(&r);
  }
}

}  // namespace
