/*
 * Checks the node's decoder and reply builder against the client's own frame code. Client builds a
 * request frame, Decoded runs it through the decoder, and reply turns the result into a frame that
 * the client's parser then judges, so both ends must agree on key, echo and proof. Both sides draw
 * on the same small key set. Refusals are provoked by giving the client a key the node does not
 * share, by changing bytes of a finished frame, or by decoding for another node.
 */
#include "testnet/node_request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/node_frame.h"
#include "core/wire_codec.h"
#include "testing/net_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Node 9's keys: coin (1, 500) and (2, 600) with ANs derived from the node,
// and one locker.
constexpr int kNode = 9;
// The first five bytes are the identity that locker_key compares; all sixteen together are the
// key.
const uint8_t kLocker[16] = {0x04, 0x00, 0x00, 0x77, 0x88, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

void an_of(int node, uint32_t sn, uint8_t out[16]) {
  // The sum is cut to a byte: serial 500 on node 9 gives 3500 + 117 = 3617, so the number starts
  // with 0x21 and counts up from there.
  for (int i = 0; i < 16; i++) out[i] = (uint8_t)(sn * 7 + node * 13 + i);
}

bool coin_an(void*, int node, int8_t dn, uint32_t sn, uint8_t out[16]) {
  // Denomination and serial number must match as a pair, so (1, 600) is unknown too.
  if (!((dn == 1 && sn == 500) || (dn == 2 && sn == 600))) return false;
  an_of(node, sn, out);
  return true;
}

bool locker_key(void*, int, const uint8_t id[5], uint8_t out[16]) {
  if (memcmp(id, kLocker, 5) != 0) return false;
  memcpy(out, kLocker, 16);
  return true;
}

const TestnetKeyLookup kKeys = {coin_an, locker_key, nullptr};

struct Client {
  KeyMaterial key{};
  NodeRequest r;
  Client(uint32_t type, uint8_t hv = 1, uint8_t group = 1, uint8_t command = 10) {
    node_request_init(&r);
    r.node_index = kNode;
    r.group = group;
    r.command = command;
    r.enc_type = type;
    r.header_version = hv;
    r.allow_plain_hv2 = 1;
    r.echo = 0x5151;
    // Type 8 uses the same coin A as type 1 and adds coin B in the next block.
    if (type == 1 || type == 8) {
      key.kind = type;
      key.denomination_a = 1;
      key.serial_a = 500;
      an_of(kNode, 500, key.key_a);
    }
    if (type == 8) {
      key.denomination_b = 2;
      key.serial_b = 600;
      an_of(kNode, 600, key.key_b);
      key.has_pair = 1;
    }
    if (type == 2) key_ref_from_locker_bytes(kLocker, &key);
    // r.key points into this object, so a copied Client would still refer to the first one's key.
    // The pointer is also why a test can change cl.key after construction and have frame() use the
    // new value.
    r.key = type == 0 ? nullptr : &key;
  }
  ~Client() { node_request_free_payload(&r); }
  Bytes frame() {
    Bytes out;
    EXPECT_EQ(test_build_request_frame(&r, &out), RESULT_SUCCESS);
    return out;
  }
};

// Frees the request when it goes out of scope. In `Decoded(g).q.refusal` the temporary lives until
// the end of the full expression, so the status is read before the free.
struct Decoded {
  TestnetRequest q;
  Decoded(const Bytes& f, int node = kNode) { testnet_request_decode(f.data(), f.size(), node, &kKeys, &q); }
  ~Decoded() { testnet_request_free(&q); }
};

// The payload is measured with strlen, so it must be text without zero bytes; null sends none. The
// frame is copied into a vector so that it can be freed here.
Bytes reply(const TestnetRequest& q, uint8_t status, const char* payload, uint32_t flags = 0) {
  uint8_t* f = nullptr;
  size_t n = 0;
  EXPECT_EQ(
      testnet_reply_build(&q, kNode, status, (const uint8_t*)payload, payload ? strlen(payload) : 0, 33, flags, &f, &n),
      RESULT_SUCCESS);
  Bytes out(f, f + n);
  kaldu_frame_free(f, n);
  return out;
}

struct Case {
  uint32_t type;
  uint8_t hv;
  uint8_t group;
  uint8_t command;
};
// Type 1 appears twice, as an ordinary command and as an object transfer, because the latter takes
// other branches for the request length and the reply framing.
const Case kCases[] = {{0, 1, 1, 10}, {1, 1, 1, 10}, {2, 1, 8, 82},
                       {8, 1, 1, 20}, {1, 1, 6, 77},  // object transfer under version 1
                       {0, 2, 6, 61}, {8, 2, 16, 3}};

// Client frames of every type decode on the node, and the node's replies
// parse and verify on the client.
TEST(TestnetNodeRequest, EveryTypeBothWays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " hv " << (int)c.hv << " cmd " << (int)c.group << "/"
                                    << (int)c.command);
    Client cl(c.type, c.hv, c.group, c.command);
    node_request_set_payload(&cl.r, "payload-bytes", 13);
    Decoded d(cl.frame());
    ASSERT_EQ(d.q.refusal, 0);
    EXPECT_TRUE(d.q.decoded);
    EXPECT_EQ(d.q.header_version, c.hv);
    EXPECT_EQ(d.q.group, c.group);
    EXPECT_EQ(d.q.command, c.command);
    EXPECT_EQ(d.q.enc_type, c.type);
    EXPECT_EQ(memcmp(d.q.challenge, cl.r.challenge, 16), 0);
    ASSERT_EQ(d.q.payload_len, 13u);
    EXPECT_EQ(memcmp(d.q.payload, "payload-bytes", 13), 0);
    EXPECT_EQ(d.q.echo, kaldu_expected_echo(&cl.r));

    Bytes good = reply(d.q, 250, "answer");
    NodeResponse resp;
    ASSERT_EQ(kaldu_frame_parse_response(good.data(), good.size(), &cl.r, &resp), RESULT_SUCCESS);
    EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
    EXPECT_EQ(resp.status, 250);
    EXPECT_EQ(resp.node_index, kNode);
    ASSERT_EQ(resp.body_len, 6u);
    EXPECT_EQ(memcmp(resp.body, "answer", 6), 0);
    node_response_free_body(&resp);

    Bytes bad = reply(d.q, 250, "answer", TESTNET_REPLY_WRONG_PROOF);
    CoreResult rc = kaldu_frame_parse_response(bad.data(), bad.size(), &cl.r, &resp);
    // A wrong GCM tag fails the whole parse. For the other types the reply still parses, and only
    // proof_result shows that it was not proven.
    if (enc_type_descriptor(c.type)->is_gcm) {
      EXPECT_EQ(rc, RESULT_ENCRYPTION_ERROR);
    } else {
      ASSERT_EQ(rc, RESULT_SUCCESS);
      EXPECT_EQ(resp.proof_result, KALDU_PROOF_UNAUTHENTICATED);
    }
    node_response_free_body(&resp);
  }
}

// The key refusals carry no proof, so the client records their status but
// never accepts them; GCM types get the zero-tag failure frame.
TEST(TestnetNodeRequest, KeyRefusalsAreUnproven) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " hv " << (int)c.hv);
    // The requests here decode without fault; it is the status alone, given without
    // TESTNET_REPLY_PROVEN, that sends the builder down its branch without proof.
    for (uint8_t status : {16, 25, 34, 37}) {
      Client cl(c.type, c.hv, c.group, c.command);
      Decoded d(cl.frame());
      Bytes f = reply(d.q, status, "ignored");
      // 32 bytes is the bare response header, which shows that the payload was dropped.
      ASSERT_EQ(f.size(), 32u);
      NodeResponse resp;
      ASSERT_EQ(kaldu_frame_parse_response(f.data(), f.size(), &cl.r, &resp), RESULT_SUCCESS);
      EXPECT_EQ(resp.status, status);
      EXPECT_NE(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
      EXPECT_EQ(resp.zero_tag_failure, enc_type_descriptor(c.type)->is_gcm ? 1 : 0);
      node_response_free_body(&resp);
    }
  }
}

TEST(TestnetNodeRequest, UnknownKeysAndBadFrames) {
  {
    Client cl(1);
    cl.key.serial_a = 501;  // a key coin the node does not know
    Decoded d(cl.frame());
    EXPECT_EQ(d.q.refusal, TESTNET_STATUS_KEY_NOT_FOUND);
    EXPECT_FALSE(d.q.key_known);
  }
  {
    Client cl(8);
    // Coin A is still known here, so the refusal shows that half a pair is not enough.
    cl.key.serial_b = 601;
    Decoded d(cl.frame());
    EXPECT_EQ(d.q.refusal, TESTNET_STATUS_KEY_NOT_FOUND);
  }
  {
    Client cl(1);
    cl.key.key_a[3] ^= 1;  // the right coin with a wrong AN: CRC fails under the key
    Decoded d(cl.frame());
    EXPECT_EQ(d.q.refusal, TESTNET_STATUS_ENCRYPTION_FAILED);
  }
  {
    Client cl(8, 2, 6, 61);
    cl.key.key_b[0] ^= 1;  // GCM open fails
    Decoded d(cl.frame());
    EXPECT_EQ(d.q.refusal, TESTNET_STATUS_ENCRYPTION_FAILED);
  }
  {
    Client cl(8);
    // The GCM failure again, now in the first half of the key and under the version 1 header.
    cl.key.key_a[0] ^= 1;
    Decoded d(cl.frame());
    EXPECT_EQ(d.q.refusal, TESTNET_STATUS_ENCRYPTION_FAILED);
  }
  Client cl(0);
  // With no payload this frame is 50 bytes: 32 of header, 16 of challenge and the trailer at 48
  // and 49. The offsets in the table below count on that.
  Bytes f = cl.frame();
  // Each row sets one byte and names the check that must notice it. Type 0 authenticates nothing,
  // so changed header bytes get as far as the identifier checks. The length row declares a body of
  // 19 where the frame holds 18, and byte 33 lies inside the challenge, where the CRC finds the
  // change.
  struct Mutation {
    const char* what;
    size_t at;
    uint8_t value;
    uint8_t status;
  } mutations[] = {
      {"dravo id", 0, 7, TESTNET_STATUS_INVALID_DRAVO},
      {"split id", 1, 1, TESTNET_STATUS_INVALID_SPLIT},
      {"node", 2, 3, TESTNET_STATUS_INVALID_NODE},
      {"shard", 3, 9, TESTNET_STATUS_INVALID_SHARD},
      {"coin id", 7, 5, TESTNET_STATUS_INVALID_COIN_ID},
      {"type", 16, 5, TESTNET_STATUS_INVALID_ENC_TYPE},
      {"type 9 under v1", 16, 9, TESTNET_STATUS_INVALID_ENC_TYPE},
      {"length", 23, 19, TESTNET_STATUS_INVALID_LENGTH},
      {"trailer", 49, 0, TESTNET_STATUS_MISSING_TRAILER},
      {"challenge", 33, 0xEE, TESTNET_STATUS_INVALID_CRC},
  };
  for (const Mutation& m : mutations) {
    Bytes g = f;
    // The challenge is random: a byte that already holds the value is flipped
    // instead, so every case changes the frame.
    g[m.at] = g[m.at] == m.value ? (uint8_t)~m.value : m.value;
    Decoded d(g);
    EXPECT_EQ(d.q.refusal, m.status) << m.what;
  }
  // Twenty bytes is less than the smallest header, so nothing but the length is judged.
  Bytes shorter(f.begin(), f.begin() + 20);
  EXPECT_EQ(Decoded(shorter).q.refusal, TESTNET_STATUS_INVALID_LENGTH);
  // Identifier refusals are proven replies: the node knows the challenge.
  Bytes g = f;
  g[3] = 9;
  Decoded d(g);
  Bytes r = reply(d.q, d.q.refusal, nullptr);
  NodeResponse resp;
  ASSERT_EQ(kaldu_frame_parse_response(r.data(), r.size(), &cl.r, &resp), RESULT_SUCCESS);
  EXPECT_EQ(resp.status, TESTNET_STATUS_INVALID_SHARD);
  EXPECT_EQ(resp.proof_result, KALDU_PROOF_AUTHENTICATED);
  // The refused shard comes back unchanged, since the reply copies the request's byte 3.
  EXPECT_EQ(resp.byte3, 9);
}

TEST(TestnetNodeRequest, Version2Refusals) {
  Client cl(8, 2, 6, 61);
  Bytes f = cl.frame();
  Bytes g = f;
  g[16] = 1;  // type 1 has no version-2 framing
  EXPECT_EQ(Decoded(g).q.refusal, TESTNET_STATUS_INVALID_ENC_TYPE);
  g = f;
  // Byte 13 is the low byte of the 32-bit body length, so the flipped bit moves the declared
  // length by one and it no longer fits the frame.
  g[13] ^= 1;
  EXPECT_EQ(Decoded(g).q.refusal, TESTNET_STATUS_INVALID_LENGTH);
  g = f;
  // The trailer is checked before the key is looked up, so this is not reported as an encryption
  // failure.
  g.back() = 0;
  EXPECT_EQ(Decoded(g).q.refusal, TESTNET_STATUS_MISSING_TRAILER);
  g = f;
  g[2] = 4;  // header bytes are authenticated: a changed node index fails the tag
  EXPECT_EQ(Decoded(g).q.refusal, TESTNET_STATUS_ENCRYPTION_FAILED);
  // Type 0 has no tag over the header, so the wrong node passes the parser and is caught by the
  // identifier check instead.
  Client plain(0, 2, 6, 61);
  EXPECT_EQ(Decoded(plain.frame(), 4).q.refusal, TESTNET_STATUS_INVALID_NODE);  // sent to the wrong node
}

}  // namespace
