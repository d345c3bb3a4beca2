// HMAC-SHA256 against RFC 4231, HKDF-Expand against RFC 5869 (the Expand
// step of its SHA-256 cases), and the length limits of both entries.
#include "core/hmac_hkdf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_test_support.h"
#include "core/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The string's length sets the size, so no terminating zero becomes part of a key or message.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
// Both ends are included: 0x01 to 0x19 gives 25 bytes. The counter is wider than a byte because a
// uint8_t could never exceed a `last` of 255, and the loop would not end.
Bytes range(uint8_t first, uint8_t last) {
  Bytes out;
  for (unsigned v = first; v <= last; v++) out.push_back((uint8_t)v);
  return out;
}

// The keys cover both paths of the key setup: 4, 20 and 25 bytes are padded, while 131 bytes
// exceed the 64-byte block and are hashed first.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;  // case 5 is truncated to 128 bits
  };
  const Case cases[] = {
      {"1", repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(0x01, 0x19), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs to "
            "be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    uint8_t mac[HMAC_SHA256_LEN];
    ASSERT_EQ(hmac_sha256(c.key.data(), c.key.size(), c.data.data(), c.data.size(), mac), RESULT_SUCCESS) << c.name;
    // The expected value sets how many bytes are compared: 16 for case 5, the full 32 for the
    // others.
    const Bytes want = test_hex(c.mac);
    EXPECT_EQ(Bytes(mac, mac + want.size()), want) << "case " << c.name;
  }
}

TEST(HmacSha256, EmptyInputsAndRefusals) {
  uint8_t a[HMAC_SHA256_LEN], b[HMAC_SHA256_LEN];
  // An empty key is the all-zero block; an empty message is allowed.
  const uint8_t zeros[HMAC_SHA256_BLOCK] = {};
  // Both calls must end up with the same 64 zero bytes as key block, the first through padding
  // alone and the second by copying a full-length key.
  ASSERT_EQ(hmac_sha256(nullptr, 0, nullptr, 0, a), RESULT_SUCCESS);
  ASSERT_EQ(hmac_sha256(zeros, sizeof zeros, nullptr, 0, b), RESULT_SUCCESS);
  EXPECT_EQ(0, memcmp(a, b, sizeof a));
  // Each refusal breaks one rule: a null key with length 3, null data with length 1, then a
  // missing output with valid inputs.
  EXPECT_EQ(hmac_sha256(nullptr, 3, nullptr, 0, a), RESULT_INVALID_PARAM);
  EXPECT_EQ(hmac_sha256(zeros, 3, nullptr, 1, a), RESULT_INVALID_PARAM);
  EXPECT_EQ(hmac_sha256(zeros, 3, zeros, 1, nullptr), RESULT_INVALID_PARAM);
}

// The vectors start from the pseudorandom key, since only the Expand step is implemented. Lengths
// 42 and 82 need two and three blocks, with 10 and 18 bytes taken from the last, so chaining and
// truncation are both exercised.
TEST(HkdfExpand, Rfc5869Vectors) {
  struct Case {
    const char* name;
    Bytes prk;
    Bytes info;
    size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"basic", test_hex("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5"), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"long", test_hex("06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244"), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
       "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"empty info", test_hex("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04"), Bytes(), 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    Bytes out(c.length);
    // Empty info is passed explicitly as null with length 0, which the plain entry must accept.
    ASSERT_EQ(hkdf_sha256_expand(c.prk.data(), c.prk.size(), c.info.empty() ? nullptr : c.info.data(), c.info.size(),
                                 out.data(), out.size()),
              RESULT_SUCCESS)
        << c.name;
    EXPECT_EQ(out, test_hex(c.okm)) << c.name;
    // Clearing the buffer keeps the first call's bytes from satisfying the second comparison.
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(
        hkdf_sha256_expand_checked(c.prk.data(), c.prk.size(), c.info.data(), c.info.size(), out.data(), out.size()),
        RESULT_SUCCESS);
    EXPECT_EQ(out, test_hex(c.okm)) << c.name;
  }
}

// The 100-byte key is over the 64-byte block, so the MAC replaces it with its digest, and passing
// that digest directly must give the same output. Forty bytes take two rounds, so the key handling
// is compared in both.
TEST(HkdfExpand, LongKeyIsHashedLikeHmac) {
  // A key over one block expands as its SHA-256 would.
  const Bytes key = repeat(0x5a, 100);
  uint8_t digest[32];
  ASSERT_EQ(crypto_sha256(key.data(), key.size(), digest), RESULT_SUCCESS);
  const Bytes info = text("ctx");
  uint8_t a[40], b[40];
  ASSERT_EQ(hkdf_sha256_expand(key.data(), key.size(), info.data(), info.size(), a, sizeof a), RESULT_SUCCESS);
  ASSERT_EQ(hkdf_sha256_expand(digest, sizeof digest, info.data(), info.size(), b, sizeof b), RESULT_SUCCESS);
  EXPECT_EQ(0, memcmp(a, b, sizeof a));
}

TEST(HkdfExpand, LengthLimits) {
  const Bytes prk = repeat(0x0b, 32);
  // 256 bytes is exactly HKDF_INFO_MAX, and the next buffer is one byte past it, so the limit is
  // tested from both sides.
  const Bytes info256 = range(0, 255);
  const Bytes info257(257, 1);
  // The spare byte keeps the buffer as large as the length claimed in the 8161-byte case.
  Bytes out(HKDF_OUTPUT_MAX + 1);

  // The largest output uses block counter 255; checked against an outside
  // computation of the same 8160 bytes.
  ASSERT_EQ(
      hkdf_sha256_expand_checked(prk.data(), prk.size(), info256.data(), info256.size(), out.data(), HKDF_OUTPUT_MAX),
      RESULT_SUCCESS);
  // Room for 64 hex digits and the terminator that the string comparison needs.
  char digest[65];
  ASSERT_EQ(sha256_hex(out.data(), HKDF_OUTPUT_MAX, digest), RESULT_SUCCESS);
  EXPECT_STREQ(digest, "b06531d9e27cf3019a4ece0961f7d60f6992b18c826125c4e52c7b40f072fa2c");

  // One row drives both entries with the same arguments. The expected results differ only for a
  // zero-length output and an empty key, which the plain entry accepts and the checked one
  // refuses.
  struct Refusal {
    const char* name;
    const uint8_t* prk;
    size_t prk_len;
    const uint8_t* info;
    size_t info_len;
    size_t out_len;
    CoreResult plain;    // hkdf_sha256_expand
    CoreResult checked;  // hkdf_sha256_expand_checked
  };
  const Refusal cases[] = {
      {"info 257", prk.data(), 32, info257.data(), 257, 32, RESULT_INVALID_PARAM, RESULT_INVALID_PARAM},
      {"output 8161", prk.data(), 32, info256.data(), 10, HKDF_OUTPUT_MAX + 1, RESULT_INVALID_PARAM,
       RESULT_INVALID_PARAM},
      {"output 0", prk.data(), 32, info256.data(), 10, 0, RESULT_SUCCESS, RESULT_INVALID_PARAM},
      {"empty key", nullptr, 0, info256.data(), 10, 32, RESULT_SUCCESS, RESULT_INVALID_PARAM},
      {"missing info", prk.data(), 32, nullptr, 10, 32, RESULT_INVALID_PARAM, RESULT_INVALID_PARAM},
  };
  for (const Refusal& c : cases) {
    // The output pointer is valid in every row, so a refusal here comes from the key, the info or
    // a length.
    EXPECT_EQ(hkdf_sha256_expand(c.prk, c.prk_len, c.info, c.info_len, out.data(), c.out_len), c.plain) << c.name;
    EXPECT_EQ(hkdf_sha256_expand_checked(c.prk, c.prk_len, c.info, c.info_len, out.data(), c.out_len), c.checked)
        << c.name;
  }
  // The missing output needs its own call because the table has no column for the output pointer.
  // The key is valid and the info is empty, leaving the null output with length 32 as the only
  // reason to refuse.
  EXPECT_EQ(hkdf_sha256_expand(prk.data(), 32, nullptr, 0, nullptr, 32), RESULT_INVALID_PARAM);
}

}  // namespace
