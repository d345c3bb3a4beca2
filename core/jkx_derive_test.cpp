// Key-exchange derivations: golden share and key (computed outside as one
// HMAC-SHA256 over info | 0x01), the combination rules, and the server-side
// recomputation agreeing with shares combined by hand.
#include "core/jkx_derive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One fixed exchange shared by the tests. The fields hold distinct values, so a swapped or shifted
// field shows up in the byte comparisons; the unlisted server id bytes are zero.
struct Fields {
  uint8_t cs_id[JKX_CS_ID_LEN] = {2, 0, 0, 0x12, 0x34};
  uint8_t key_id = 7;
  uint8_t coin[JKX_COIN_BYTES_LEN] = {1, 0, 0, 0, 99};
  uint64_t time_s = 1700000000;
  uint8_t nonce[JKX_NONCE_LEN];
  Fields() {
    for (int i = 0; i < JKX_NONCE_LEN; i++) nonce[i] = (uint8_t)(0xa0 + i);
  }
};

TEST(JkxDerive, ShareInfoLayout) {
  Fields f;
  uint8_t info[80];
  ASSERT_EQ(jkx_build_share_info(f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, info, sizeof info), 63u);
  EXPECT_EQ(0, memcmp(info, "JKX-KeyShare-v2.0", 17));
  EXPECT_EQ(0, memcmp(info + 17, f.cs_id, 16));
  // Offsets here are the body offsets plus the 17 label bytes: key id 17 + 16 = 33, coin 34, time
  // 39, nonce 47.
  EXPECT_EQ(info[33], 7);
  EXPECT_EQ(0, memcmp(info + 34, f.coin, 5));
  // 1700000000 is 0x6553F100, padded to eight bytes with the high byte first.
  const uint8_t time_be[8] = {0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00};
  EXPECT_EQ(0, memcmp(info + 39, time_be, 8));
  EXPECT_EQ(0, memcmp(info + 47, f.nonce, 16));
  // One byte short of 63 must be refused, even though the real buffer is larger.
  EXPECT_EQ(jkx_build_share_info(f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, info, 62), 0u);
  EXPECT_EQ(jkx_build_share_info(nullptr, f.key_id, f.coin, f.time_s, f.nonce, info, sizeof info), 0u);
  // Without a coin the coin bytes are zero.
  ASSERT_EQ(jkx_build_share_info(f.cs_id, f.key_id, nullptr, f.time_s, f.nonce, info, sizeof info), 63u);
  const uint8_t zero5[5] = {};
  EXPECT_EQ(0, memcmp(info + 34, zero5, 5));
}

TEST(JkxDerive, GoldenShareAndKey) {
  Fields f;
  uint8_t secret[32], combined[32], out[32];
  for (int i = 0; i < 32; i++) {
    secret[i] = (uint8_t)(0x40 + i);
    // This is a fixed pattern, not a XOR of shares, so the key vector checks the second stage
    // independently of the first.
    combined[i] = (uint8_t)(0x10 + i);
  }
  ASSERT_EQ(jkx_derive_node_share(secret, f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), test_hex("abcf0016c3cc3065cb10b8da4dcea51017af723111f1904a9630fc92d075b461"));
  ASSERT_EQ(jkx_derive_encryption_key(combined, f.cs_id, f.key_id, f.nonce, out), 0);
  EXPECT_EQ(Bytes(out, out + 32), test_hex("c99b5e408af94c1b82f606e17698991c59317e18f9bdac1e48a27645b95bd37f"));
  EXPECT_EQ(jkx_derive_node_share(nullptr, f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, out), -1);
  EXPECT_EQ(jkx_derive_encryption_key(combined, f.cs_id, f.key_id, nullptr, out), -1);
}

TEST(JkxDerive, CombineRules) {
  uint8_t shares[JKX_NODE_COUNT][32];
  const uint8_t* ptrs[JKX_NODE_COUNT];
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    // Shares repeat a single bit chosen by i % 8, except for byte 0, which holds the node number
    // so the XOR can be predicted.
    memset(shares[i], 1 << (i % 8), 32);
    shares[i][0] = (uint8_t)i;
    ptrs[i] = shares[i];
  }
  uint8_t out[32];
  // 0x1FFF sets exactly 13 bits, the smallest count accepted.
  EXPECT_EQ(jkx_combine_shares(ptrs, 0x1FFF, out), 13);  // nodes 0..12
  uint8_t want = 0;
  // The numbers 0 to 11 cancel in groups of four, so the expected byte is 12.
  for (int i = 0; i < 13; i++) want ^= (uint8_t)i;
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(jkx_combine_shares(ptrs, JKX_NODE_MASK_ALL, out), 25);
  EXPECT_EQ(jkx_mask_count(0xFFFFFFFFu), 25);

  struct Case {
    const char* name;
    uint32_t mask;
  };
  // The last mask has 13 valid bits plus bit 25. Its count alone would pass, so this case
  // exercises the range check.
  const Case refused[] = {{"empty", 0}, {"12 bits", 0x0FFF}, {"bit 25", 0x1FFF | (1u << 25)}};
  for (const Case& c : refused) EXPECT_EQ(jkx_combine_shares(ptrs, c.mask, out), -1) << c.name;
  ptrs[5] = nullptr;
  EXPECT_EQ(jkx_combine_shares(ptrs, 0x1FFF, out), -1);
  // Node 5 is swapped for node 20, keeping 13 bits; the null pointer no longer matters because its
  // bit is clear.
  EXPECT_EQ(jkx_combine_shares(ptrs, (0x1FFF & ~(1u << 5)) | (1u << 20), out), 13);
  EXPECT_EQ(jkx_combine_shares(nullptr, 0x1FFF, out), -1);
}

TEST(JkxDerive, ServerRecomputationMatchesCombinedShares) {
  Fields f;
  uint8_t secrets[JKX_NODE_COUNT][32];
  // The values wrap at 256, but 31 is odd, so the first byte differs for each of the 25 nodes and
  // no two secrets are equal.
  for (int i = 0; i < JKX_NODE_COUNT; i++)
    for (int j = 0; j < 32; j++) secrets[i][j] = (uint8_t)(i * 31 + j * 7 + 3);
  // Bits 0 to 15 and 20 to 24 are set, 16 + 5 = 21, leaving a gap at nodes 16 to 19.
  const uint32_t mask = 0x1F0FFFF & JKX_NODE_MASK_ALL;  // 21 nodes, some missing
  uint8_t shares[JKX_NODE_COUNT][32] = {};
  const uint8_t* ptrs[JKX_NODE_COUNT] = {};
  for (int i = 0; i < JKX_NODE_COUNT; i++) {
    if (!((mask >> i) & 1)) continue;
    ASSERT_EQ(jkx_derive_node_share(secrets[i], f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, shares[i]), 0);
    ptrs[i] = shares[i];
  }
  uint8_t combined[32], client_key[32], server_key[32];
  // This follows the client's path step by step; the unselected nodes keep null pointers and must
  // not be counted.
  ASSERT_EQ(jkx_combine_shares(ptrs, mask, combined), jkx_mask_count(mask));
  ASSERT_EQ(jkx_derive_encryption_key(combined, f.cs_id, f.key_id, f.nonce, client_key), 0);
  ASSERT_EQ(jkx_server_derive_key(secrets, mask, f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, server_key), 0);
  EXPECT_EQ(0, memcmp(client_key, server_key, 32));

  // Any change of the inputs gives another key.
  uint8_t other[32];
  // Dropping node 0 leaves 20 shares, still enough to succeed, but the XOR changes and so does the
  // key.
  ASSERT_EQ(jkx_server_derive_key(secrets, mask & ~1u, f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, other), 0);
  EXPECT_NE(0, memcmp(other, server_key, 32));
  // The time is absent from the final key info, so this difference has to come through the shares.
  ASSERT_EQ(jkx_server_derive_key(secrets, mask, f.cs_id, f.key_id, f.coin, f.time_s + 1, f.nonce, other), 0);
  EXPECT_NE(0, memcmp(other, server_key, 32));
  // Twelve nodes are refused by the mask check before any share is derived.
  EXPECT_EQ(jkx_server_derive_key(secrets, 0x0FFF, f.cs_id, f.key_id, f.coin, f.time_s, f.nonce, other), -1);
}

}  // namespace
