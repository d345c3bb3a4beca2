/*
 * Checks the crypto functions in three ways: against published or independently produced values,
 * against each other, and against the arguments they must refuse. Expected values are kept as hex
 * text, so the helpers convert to bytes before a call and back to text for comparison. Ciphers
 * work in place, which is why tests reload or copy their buffers between runs. The fault-injection
 * and key-cost switches are process-wide, so the tests that turn them on also turn them off for
 * whatever runs next in the same process.
 */
#include "core/crypto.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/fs_test_support.h"

namespace {

// Turns each pair of hex digits into one byte, so "72" gives the single byte 0x72. An odd last
// digit is dropped by the i + 1 bound, and stoul throws if a pair does not start like a number.
// Empty text gives an empty vector, whose data() may be null.
std::vector<uint8_t> Hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// Writes the high four bits first and uses lower-case digits, because results are compared with
// the vectors as plain text: 0xAF becomes 10 and 15, hence "af". With n at 0 the pointer is not
// read, so null is fine then.
std::string ToHex(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += kHex[p[i] >> 4];
    s += kHex[p[i] & 15];
  }
  return s;
}

// True for an empty range as well, so a caller has to pass a real length for the answer to mean
// anything.
bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// Replaces any earlier content, which lets one path be reused for several sizes. A failed ASSERT
// here returns from this helper only; the calling test is marked as failed but keeps running.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) {
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  }
  // Buffered bytes may reach the disk only at the close, so a write error can first show up here.
  ASSERT_EQ(fclose(f), 0);
}

// ------------------------------------------------------------------ digests

struct DigestVector {
  // A std::string rather than a C string, because it carries its own length and can be built as a
  // million repeated characters.
  std::string input;
  const char* hex;
};

// Runs each input through the two one-shot functions, the hex form and a streaming context, and
// expects the same digest from all four.
TEST(CryptoDigest, Sha256StandardVectors) {
  const DigestVector vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& v : vectors) {
    // Cut to 20 characters so that a failure on the million-byte input does not print all of it.
    SCOPED_TRACE(v.input.substr(0, 20));
    uint8_t a[32], b[32], c[32];
    char hex[65];
    ASSERT_EQ(crypto_sha256(v.input.data(), v.input.size(), a), RESULT_SUCCESS);
    ASSERT_EQ(sha256(v.input.data(), v.input.size(), b), RESULT_SUCCESS);
    ASSERT_EQ(sha256_hex(v.input.data(), v.input.size(), hex), RESULT_SUCCESS);
    EXPECT_EQ(ToHex(a, 32), v.hex);
    EXPECT_EQ(ToHex(b, 32), v.hex);
    EXPECT_STREQ(hex, v.hex);

    // Streaming in uneven pieces gives the same digest.
    Sha256Ctx* ctx = nullptr;
    ASSERT_EQ(sha256_ctx_new(&ctx), RESULT_SUCCESS);
    // Piece sizes grow as 1, 4, 13, 40, 121 and so on, with the last one cut to what is left. The
    // running totals 1, 5, 18, 58, 179 do not line up with SHA-256's 64-byte blocks, so the
    // context has to carry partial blocks from one update to the next. Empty input skips the loop
    // and finalises a fresh context.
    size_t pos = 0, step = 1;
    while (pos < v.input.size()) {
      size_t n = std::min(step, v.input.size() - pos);
      ASSERT_EQ(sha256_ctx_update(ctx, v.input.data() + pos, n), RESULT_SUCCESS);
      pos += n;
      step = step * 3 + 1;
    }
    ASSERT_EQ(sha256_ctx_final(ctx, c), RESULT_SUCCESS);
    sha256_ctx_free(ctx);
    EXPECT_EQ(ToHex(c, 32), v.hex);
  }
}

// crypto_md5_raw returns nothing, so its output is the only evidence that it worked; it must equal
// that of the checked form.
TEST(CryptoDigest, Md5Rfc1321Vectors) {
  const DigestVector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.input);
    uint8_t a[16], b[16];
    ASSERT_EQ(crypto_md5(v.input.data(), v.input.size(), a), RESULT_SUCCESS);
    crypto_md5_raw(v.input.data(), v.input.size(), b);
    EXPECT_EQ(ToHex(a, 16), v.hex);
    EXPECT_EQ(ToHex(b, 16), v.hex);
  }
}

TEST(CryptoDigest, ArgumentErrors) {
  uint8_t out[32];
  char hex[65];
  // crypto_md5 and crypto_sha256 refuse a null buffer even at length 0, which is stricter than
  // sha256 further down. A caller with nothing to hash must still hand them a non-null pointer.
  EXPECT_EQ(crypto_md5(nullptr, 0, out), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_md5("x", 1, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_sha256(nullptr, 0, out), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_sha256("x", 1, nullptr), RESULT_INVALID_PARAM);
  // The one-shot sha256 accepts a missing buffer only when it is empty.
  EXPECT_EQ(sha256(nullptr, 1, out), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256("x", 1, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_hex(nullptr, 1, hex), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_hex("x", 1, nullptr), RESULT_INVALID_PARAM);
  ASSERT_EQ(sha256(nullptr, 0, out), RESULT_SUCCESS);
  EXPECT_EQ(ToHex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CryptoDigest, Sha256HexIsLowerCaseAndTerminated) {
  // One byte larger than the 65 the function may write. The fill character is neither a hex digit
  // nor a terminator, so both a missing write and an extra one can be seen.
  char hex[66];
  memset(hex, 'X', sizeof hex);
  ASSERT_EQ(sha256_hex("abc", 3, hex), RESULT_SUCCESS);
  EXPECT_EQ(hex[64], '\0');
  EXPECT_EQ(hex[65], 'X');  // nothing written past the terminator
  for (int i = 0; i < 64; i++) EXPECT_TRUE((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'a' && hex[i] <= 'f')) << i;
}

TEST(CryptoDigest, Sha256ContextRefusesUseAfterFinal) {
  EXPECT_EQ(sha256_ctx_new(nullptr), RESULT_INVALID_PARAM);
  // A junk non-null value proves that sha256_ctx_new sets the pointer itself. It is never
  // dereferenced, since the ASSERTs leave the test if creation fails.
  Sha256Ctx* ctx = reinterpret_cast<Sha256Ctx*>(0x1);
  ASSERT_EQ(sha256_ctx_new(&ctx), RESULT_SUCCESS);
  ASSERT_NE(ctx, nullptr);
  uint8_t out[32];
  // Refused arguments must not spoil the context. The null update with length 5 and the null
  // output for final both fail, yet the digest that follows is still exactly that of "abc".
  EXPECT_EQ(sha256_ctx_update(ctx, nullptr, 5), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_ctx_update(ctx, nullptr, 0), RESULT_SUCCESS);
  EXPECT_EQ(sha256_ctx_update(ctx, "abc", 3), RESULT_SUCCESS);
  EXPECT_EQ(sha256_ctx_final(ctx, nullptr), RESULT_INVALID_PARAM);
  ASSERT_EQ(sha256_ctx_final(ctx, out), RESULT_SUCCESS);
  EXPECT_EQ(ToHex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // After a successful final the context is closed for good: even the empty update that succeeded
  // earlier is now refused, and so is a second final. Only freeing remains allowed.
  EXPECT_EQ(sha256_ctx_update(ctx, "d", 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_ctx_update(ctx, nullptr, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_ctx_final(ctx, out), RESULT_INVALID_PARAM);
  sha256_ctx_free(ctx);

  EXPECT_EQ(sha256_ctx_update(nullptr, "d", 1), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_ctx_final(nullptr, out), RESULT_INVALID_PARAM);
  // Freeing null must simply return; there is no result to check, and a crash would be the
  // failure.
  sha256_ctx_free(nullptr);
}

// The sizes sit just below, on and just above 1 MiB, plus two and a half MiB, so a mistake at the
// edge of a large read would change the digest or the reported size.
TEST(CryptoDigest, Sha256FileMatchesDigestAcrossBlockBoundaries) {
  TestDir dir{"crypto_test"};
  const size_t kMiB = size_t(1) << 20;
  const size_t sizes[] = {0, 1, kMiB - 1, kMiB, kMiB + 1, 2 * kMiB + kMiB / 2};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    // The first term alone repeats every 256 bytes, which would make all MiB blocks identical.
    // Adding i >> 20 shifts each block: byte 0 is 0, while byte 1,048,576 is 1. A block that is
    // skipped, repeated or swapped therefore alters the digest.
    for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(i * 131 + (i >> 20));
    std::string path = dir.file("data.bin");
    WriteFile(path, bytes);

    uint8_t expect[32], got[32];
    ASSERT_EQ(sha256(bytes.data(), bytes.size(), expect), RESULT_SUCCESS);
    // Not one of the tested sizes, so a call that leaves the size unwritten is caught, also for
    // the empty file.
    uint64_t got_size = 12345;
    ASSERT_EQ(sha256_file(path.c_str(), got, &got_size), RESULT_SUCCESS);
    EXPECT_EQ(ToHex(got, 32), ToHex(expect, 32));
    EXPECT_EQ(got_size, size);
    // The size output is optional; null just means the caller does not want it.
    ASSERT_EQ(sha256_file(path.c_str(), got, nullptr), RESULT_SUCCESS);
  }
}

TEST(CryptoDigest, Sha256FileEmptyAndErrors) {
  TestDir dir{"crypto_test"};
  std::string empty = dir.file("empty");
  WriteFile(empty, {});
  uint8_t out[32];
  uint64_t size = 99;
  ASSERT_EQ(sha256_file(empty.c_str(), out, &size), RESULT_SUCCESS);
  EXPECT_EQ(ToHex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(size, 0u);

  // Set to a non-zero value again so the next check proves that a failed open resets the size to 0
  // instead of leaving a stale number.
  size = 99;
  EXPECT_EQ(sha256_file(dir.file("missing").c_str(), out, &size), RESULT_FILE_ERROR);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(sha256_file(nullptr, out, &size), RESULT_INVALID_PARAM);
  EXPECT_EQ(sha256_file(empty.c_str(), nullptr, &size), RESULT_INVALID_PARAM);

  // A folder opens but cannot be read.
  size = 99;
  // A failure while reading, after the open has succeeded, must be reported as a file error and
  // not be mistaken for an empty file.
  std::string folder = dir.file("");
  EXPECT_EQ(sha256_file(folder.c_str(), out, &size), RESULT_FILE_ERROR);
  EXPECT_EQ(size, 0u);
}

// ------------------------------------------------------------------ ciphers

// NIST SP 800-38A F.5.1 / F.5.5: the same plaintext and initial counter.
const char* kSp800Counter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
// 64 bytes, or four AES blocks, so the counter has to advance three times. Because the initial
// counter ends in fe ff, the very first step carries into the next byte and gives ff 00.
const char* kSp800Plain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

TEST(CryptoCipher, AesCtrNistVectors) {
  struct {
    const char* name;
    const char* key;
    const char* cipher;
  } vectors[] = {
      {"AES-128-CTR", "2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"AES-256-CTR", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  auto counter = Hex(kSp800Counter);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key);
    auto data = Hex(kSp800Plain);
    // Chooses the cipher from the key length: 32 hex digits make 16 bytes and select AES-128,
    // anything else goes to AES-256. A new vector with another key size would need its own branch.
    auto run = [&](uint8_t* p, size_t n) {
      return key.size() == 16 ? crypto_aes128_ctr(key.data(), counter.data(), p, n)
                              : crypto_aes256_ctr(key.data(), counter.data(), p, n);
    };
    ASSERT_EQ(run(data.data(), data.size()), RESULT_SUCCESS);
    EXPECT_EQ(ToHex(data.data(), data.size()), v.cipher);
    ASSERT_EQ(run(data.data(), data.size()), RESULT_SUCCESS);  // same call decrypts
    EXPECT_EQ(ToHex(data.data(), data.size()), kSp800Plain);

    // The CTR calls treat length 0 as an error, unlike the GCM calls, which accept empty data.
    EXPECT_EQ(run(data.data(), 0), RESULT_INVALID_PARAM);
    EXPECT_EQ(run(nullptr, 16), RESULT_INVALID_PARAM);
  }
  uint8_t buf[16] = {0};
  EXPECT_EQ(crypto_aes128_ctr(nullptr, counter.data(), buf, 16), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_aes256_ctr(buf, nullptr, buf, 16), RESULT_INVALID_PARAM);
}

// Pins down how the short nonces are widened to a 16-byte counter block, by comparing each wrapper
// with plain CTR given a counter built by hand. Changing either layout would make existing
// ciphertext unreadable.
TEST(CryptoCipher, CounterBlockLayouts) {
  uint8_t key16[16], key32[32], nonce8[8], iv12[12];
  for (int i = 0; i < 32; i++) key32[i] = (uint8_t)(0xA0 + i);
  memcpy(key16, key32, 16);
  for (int i = 0; i < 12; i++) iv12[i] = (uint8_t)(0x10 + i);
  memcpy(nonce8, iv12, 8);

  // 400 bytes is the fixed length of the coin block call and spans 25 AES blocks. Values wrap
  // after 255, so byte 256 is 0 again.
  std::vector<uint8_t> plain(400);
  for (size_t i = 0; i < plain.size(); i++) plain[i] = (uint8_t)i;

  // Node encryption types 1 and 2: nonce, then eight zero bytes.
  uint8_t counter[16] = {0};
  memcpy(counter, nonce8, 8);
  auto a = plain, b = plain;
  ASSERT_EQ(crypto_aes128_ctr_nonce8(key16, nonce8, a.data(), a.size()), RESULT_SUCCESS);
  ASSERT_EQ(crypto_aes128_ctr(key16, counter, b.data(), b.size()), RESULT_SUCCESS);
  EXPECT_EQ(a, b);
  // Without this check, two calls that both left the data untouched would pass as equal.
  EXPECT_NE(a, plain);
  EXPECT_EQ(crypto_aes128_ctr_nonce8(key16, nonce8, a.data(), 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_aes128_ctr_nonce8(key16, nullptr, a.data(), 1), RESULT_INVALID_PARAM);

  // Type 10 coin block: the 12-byte IV, then big-endian 1.
  memset(counter, 0, sizeof counter);
  memcpy(counter, iv12, 12);
  // As a big-endian 32-bit number, 1 occupies bytes 12 to 15 as 00 00 00 01, so only the last byte
  // is set.
  counter[15] = 1;
  a = plain;
  b = plain;
  ASSERT_EQ(crypto_aes256_ctr_coin_block(key32, iv12, a.data()), RESULT_SUCCESS);
  ASSERT_EQ(crypto_aes256_ctr(key32, counter, b.data(), b.size()), RESULT_SUCCESS);
  EXPECT_EQ(a, b);
  // Applying the same keystream twice cancels it out, which brings back the plaintext.
  ASSERT_EQ(crypto_aes256_ctr_coin_block(key32, iv12, a.data()), RESULT_SUCCESS);
  EXPECT_EQ(a, plain);
  EXPECT_EQ(crypto_aes256_ctr_coin_block(nullptr, iv12, a.data()), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_aes256_ctr_coin_block(key32, iv12, nullptr), RESULT_INVALID_PARAM);
}

// All fields except the name are hex text. A field of no digits stands for zero bytes, which the
// vector test passes on as a null pointer with length 0.
struct GcmVector {
  const char* name;
  const char* key;
  const char* iv;
  const char* aad;
  const char* plain;
  const char* cipher;
  const char* tag;
};

// McGrew-Viega GCM paper, test cases 13 to 16 (AES-256).
const GcmVector kGcmVectors[] = {
    {"case13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"case15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"case16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CryptoCipher, Aes256GcmPublishedVectors) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    auto key = Hex(v.key), iv = Hex(v.iv), aad = Hex(v.aad), data = Hex(v.plain);
    // Null with length 0 is passed on purpose: both GCM calls must accept it for the additional
    // data and for the data.
    const uint8_t* aad_p = aad.empty() ? nullptr : aad.data();
    uint8_t* data_p = data.empty() ? nullptr : data.data();
    uint8_t tag[16];
    ASSERT_EQ(crypto_aes256_gcm_encrypt(key.data(), iv.data(), aad_p, aad.size(), data_p, data.size(), tag),
              RESULT_SUCCESS);
    EXPECT_EQ(ToHex(data.data(), data.size()), v.cipher);
    EXPECT_EQ(ToHex(tag, 16), v.tag);
    // The tag was compared with the published one just above, so this decrypts with a verified tag
    // and must restore the plaintext in the same buffer.
    ASSERT_EQ(crypto_aes256_gcm_decrypt(key.data(), iv.data(), aad_p, aad.size(), data_p, data.size(), tag),
              RESULT_SUCCESS);
    EXPECT_EQ(ToHex(data.data(), data.size()), v.plain);
  }
}

TEST(CryptoCipher, GcmTamperingZeroesPlaintext) {
  // Picks case16 by position, so inserting a vector before it would change what is tested. It has
  // 20 bytes of additional data and 60 bytes of ciphertext, which leaves every bit position used
  // below in range.
  const GcmVector& v = kGcmVectors[3];
  auto key = Hex(v.key), iv = Hex(v.iv), aad = Hex(v.aad);
  const auto cipher = Hex(v.cipher);
  const auto good_tag = Hex(v.tag);

  struct Case {
    const char* name;
    int tag_bit;     // bit to flip in the tag, or -1
    int cipher_bit;  // bit to flip in the ciphertext, or -1
    int aad_bit;     // bit to flip in the additional data, or -1
  } cases[] = {{"tag first bit", 0, -1, -1},
               {"tag last bit", 127, -1, -1},
               {"ciphertext", -1, 77, -1},
               {"additional data", -1, -1, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from new copies, because the failed decryption zeroes the buffer and the
    // flips must not pile up.
    auto data = cipher;
    auto tag = good_tag;
    auto a = aad;
    // Bits count from the lowest bit of each byte. Tag bit 127 is byte 15 with mask 0x80,
    // ciphertext bit 77 is byte 9 with mask 0x20, and additional-data bit 3 is byte 0 with mask
    // 0x08.
    if (c.tag_bit >= 0) tag[c.tag_bit / 8] ^= (uint8_t)(1 << (c.tag_bit % 8));
    if (c.cipher_bit >= 0) data[c.cipher_bit / 8] ^= (uint8_t)(1 << (c.cipher_bit % 8));
    if (c.aad_bit >= 0) a[c.aad_bit / 8] ^= (uint8_t)(1 << (c.aad_bit % 8));
    EXPECT_EQ(
        crypto_aes256_gcm_decrypt(key.data(), iv.data(), a.data(), a.size(), data.data(), data.size(), tag.data()),
        RESULT_ENCRYPTION_ERROR);
    // The data is wiped even when only the tag or the additional data was changed, so a caller
    // that ignores the result still cannot use unauthenticated plaintext.
    EXPECT_TRUE(AllZero(data.data(), data.size()));
  }
}

// Every refusal must come before the buffer is touched. This is the opposite of a tag mismatch,
// where the data is deliberately zeroed, so the two error codes tell a caller whether its data
// survived.
TEST(CryptoCipher, GcmArgumentErrorsLeaveDataAlone) {
  uint8_t key[32] = {1}, iv[12] = {2}, tag[16] = {3};
  uint8_t data[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t before[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // 2,147,483,648, one more than a signed 32-bit length can hold. The buffers behind it have only
  // 8 bytes, so the length has to be rejected before any byte is read.
  const size_t kTooLong = (size_t)INT32_MAX + 1;
  struct Case {
    const char* name;
    const uint8_t* key;
    const uint8_t* iv;
    const uint8_t* aad;
    size_t aad_len;
    uint8_t* data;
    size_t len;
    // Says whether a tag buffer is passed; false turns it into null.
    bool tag;
  } cases[] = {
      {"no key", nullptr, iv, nullptr, 0, data, 8, true},
      {"no nonce", key, nullptr, nullptr, 0, data, 8, true},
      {"no tag", key, iv, nullptr, 0, data, 8, false},
      {"aad length without aad", key, iv, nullptr, 4, data, 8, true},
      {"length without data", key, iv, nullptr, 0, nullptr, 8, true},
      {"data too long", key, iv, nullptr, 0, data, kTooLong, true},
      {"aad too long", key, iv, data, kTooLong, data, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto_aes256_gcm_encrypt(c.key, c.iv, c.aad, c.aad_len, c.data, c.len, c.tag ? tag : nullptr),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(crypto_aes256_gcm_decrypt(c.key, c.iv, c.aad, c.aad_len, c.data, c.len, c.tag ? tag : nullptr),
              RESULT_INVALID_PARAM);
    EXPECT_EQ(memcmp(data, before, 8), 0);
  }
}

// With no data the tag still covers the additional data, so GCM serves as a pure authenticator.
// The sizeof counts the terminating zero, making 13 authenticated bytes for 12 letters.
TEST(CryptoCipher, GcmEmptyDataAuthenticatesAdditionalData) {
  uint8_t key[32], iv[12], tag[16];
  crypto_random_fill(key, sizeof key);
  crypto_random_fill(iv, sizeof iv);
  const uint8_t aad[] = "header bytes";
  ASSERT_EQ(crypto_aes256_gcm_encrypt(key, iv, aad, sizeof aad, nullptr, 0, tag), RESULT_SUCCESS);
  EXPECT_EQ(crypto_aes256_gcm_decrypt(key, iv, aad, sizeof aad, nullptr, 0, tag), RESULT_SUCCESS);
  uint8_t other[sizeof aad];
  memcpy(other, aad, sizeof aad);
  other[0] ^= 1;
  EXPECT_EQ(crypto_aes256_gcm_decrypt(key, iv, other, sizeof other, nullptr, 0, tag), RESULT_ENCRYPTION_ERROR);
}

// ------------------------------------------------------------------ random

TEST(CryptoRandom, FillsAndRejectsEmptyRequests) {
  // Starting from zeros makes an untouched buffer visible. Genuine random output of 64 zero bytes,
  // or two equal buffers, is too unlikely to matter.
  uint8_t a[64] = {0}, b[64] = {0};
  crypto_random_fill(a, sizeof a);
  ASSERT_EQ(crypto_random_bytes(b, sizeof b), RESULT_SUCCESS);
  EXPECT_FALSE(AllZero(a, sizeof a));
  EXPECT_FALSE(AllZero(b, sizeof b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  // The void form ignores a null buffer or zero length, whereas the strict form reports both as
  // invalid.
  crypto_random_fill(nullptr, 16);
  crypto_random_fill(a, 0);
  EXPECT_EQ(crypto_random_bytes(nullptr, 16), RESULT_INVALID_PARAM);
  EXPECT_EQ(crypto_random_bytes(a, 0), RESULT_INVALID_PARAM);
}

#ifdef OMBRIX_FAILPOINTS
// Restores the random sources after each test, including one that an ASSERT ended early. Otherwise
// the process-wide mask would leak into later tests.
class CryptoRandomFault : public ::testing::Test {
 protected:
  void TearDown() override { crypto_test_fail_random_sources(0); }
};

// With only the library source failing, the two forms must differ: crypto_random_fill switches to
// the kernel, while the strict form gives up and returns an error.
TEST_F(CryptoRandomFault, LibraryFailureFallsBackToKernelOrZeroesStrictForm) {
  crypto_test_fail_random_sources(CRYPTO_TEST_FAIL_LIBRARY_RANDOM);
  uint8_t buf[64];
  memset(buf, 0, sizeof buf);
  crypto_random_fill(buf, sizeof buf);
  EXPECT_FALSE(AllZero(buf, sizeof buf));

  // A non-zero fill, so zeros afterwards can only come from the failing call clearing the buffer.
  memset(buf, 0xAB, sizeof buf);
  EXPECT_EQ(crypto_random_bytes(buf, sizeof buf), RESULT_ERROR);
  EXPECT_TRUE(AllZero(buf, sizeof buf));
}

// The mask is set inside the death statement and so takes effect only in the child process. The
// parent keeps its working sources and just checks the exit and the text on stderr.
TEST_F(CryptoRandomFault, NoTrustworthySourceAborts) {
  // The threadsafe style starts the test program afresh for the child instead of continuing from a
  // bare fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        crypto_test_fail_random_sources(CRYPTO_TEST_FAIL_LIBRARY_RANDOM | CRYPTO_TEST_FAIL_KERNEL_RANDOM);
        uint8_t buf[16];
        crypto_random_fill(buf, sizeof buf);
      },
      "No secure random source left");
}
#endif

// ------------------------------------------------------------------ key derivation

TEST(CryptoKdf, Argon2idRfc9106Vector) {
  // RFC 9106 section 5.3: the reference library with secret and associated data.
  std::vector<uint8_t> pwd(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04), out(32);
  // Calls the library directly because this vector uses a secret and associated data, which
  // t10_derive_key has no parameters for. It shows that the linked Argon2 itself is right, apart
  // from the wallet settings. Fields not set below stay zero, so the library uses its own memory
  // allocation.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = 32;
  ctx.pwd = pwd.data();
  ctx.pwdlen = 32;
  ctx.salt = salt.data();
  ctx.saltlen = 16;
  ctx.secret = secret.data();
  ctx.secretlen = 8;
  ctx.ad = ad.data();
  ctx.adlen = 12;
  ctx.t_cost = 3;
  // In KiB, and the least Argon2 allows for this many lanes: 8 for each of 4.
  ctx.m_cost = 32;
  ctx.lanes = 4;
  ctx.threads = 4;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  ASSERT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
  EXPECT_EQ(ToHex(out.data(), 32), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(CryptoKdf, WalletKeyMatchesReferenceTool) {
  // echo -n password | argon2 'somesalt16bytes!' -id -t 3 -k 65536 -p 1 -l 32 -r
  const uint8_t salt[16] = {'s', 'o', 'm', 'e', 's', 'a', 'l', 't', '1', '6', 'b', 'y', 't', 'e', 's', '!'};
  uint8_t key[32];
#ifdef OMBRIX_FAILPOINTS
  // Fault-injection builds otherwise derive with 1 pass and 8 KiB, which would give a different
  // key from the reference tool's 3 passes and 65,536 KiB.
  crypto_test_use_real_t10_cost(true);
#endif
  ASSERT_EQ(t10_derive_key("password", 8, salt, T10_KEY_SCHEME, key), RESULT_SUCCESS);
#ifdef OMBRIX_FAILPOINTS
  // Back to the cheap cost, since the switch affects every later derivation in the process.
  crypto_test_use_real_t10_cost(false);
#endif
  EXPECT_EQ(ToHex(key, 32), "678206961efda2b782f42eae7ec22d5ee2d97ccbe4cd7d78ce0e39265f940fce");
}

// Each refusal must leave the key buffer as it was, which the marker value shows at the end.
TEST(CryptoKdf, WalletKeyRefusals) {
  const uint8_t salt[16] = {0};
  uint8_t key[32];
  memset(key, 0x5A, sizeof key);
  // Both neighbours of scheme 5 get their own result code, so an unknown format can be told apart
  // from a bad argument.
  EXPECT_EQ(t10_derive_key("password", 8, salt, 4, key), RESULT_FORMAT_UNSUPPORTED);
  EXPECT_EQ(t10_derive_key("password", 8, salt, 6, key), RESULT_FORMAT_UNSUPPORTED);
  EXPECT_EQ(t10_derive_key(nullptr, 8, salt, T10_KEY_SCHEME, key), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_derive_key("password", 0, salt, T10_KEY_SCHEME, key), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_derive_key("password", 8, nullptr, T10_KEY_SCHEME, key), RESULT_INVALID_PARAM);
  EXPECT_EQ(t10_derive_key("password", 8, salt, T10_KEY_SCHEME, nullptr), RESULT_INVALID_PARAM);
  // A zero byte inside the stated length: a caller holding the password as a
  // C string could never derive the same key again.
  EXPECT_EQ(t10_derive_key("pass\0word", 9, salt, T10_KEY_SCHEME, key), RESULT_INVALID_PARAM);
  for (uint8_t b : key) EXPECT_EQ(b, 0x5A);  // refused before any work
}

// ------------------------------------------------------------------ coin and locker digests

TEST(CryptoCoinDigest, GoldenVectors) {
  // The hashed message is 21 bytes: denomination, four serial bytes, sixteen number bytes. In the
  // second vector -8 is hashed as 0xF8, followed by DE AD BE EF and sixteen FF bytes.
  struct {
    int8_t dn;
    uint32_t sn;
    uint8_t an_base;  // an[i] = an_base + i, or all 0xFF when 0xFF
    const char* hex;
  } vectors[] = {
      // printf '\x01\x01\x02\x03\x04\x00\x01...\x0f' | md5sum
      {1, 0x01020304u, 0x00, "ebdb6a3b5f69cd3e6d94551f4e66602f"},
      // negative denomination as its byte, serial number big-endian
      {-8, 0xDEADBEEFu, 0xFF, "79293bec717d5e9cf85d6b807d5f3e22"},
  };
  for (const auto& v : vectors) {
    uint8_t an[16], out[16];
    for (int i = 0; i < 16; i++) an[i] = v.an_base == 0xFF ? 0xFF : (uint8_t)(v.an_base + i);
    coin_key_digest(v.dn, v.sn, an, out);
    EXPECT_EQ(ToHex(out, 16), v.hex);
  }
  coin_key_digest(1, 1, nullptr, nullptr);  // no output: nothing happens
}

// The node index is written in decimal with no separator before the code, so node 24 hashes the 16
// characters "24ABCD-EFGH-JK12" and node 3 hashes 15. The second vector covers the two-digit form.
TEST(CryptoLockerKey, GoldenVectors) {
  struct {
    int node;
    const char* code;
    const char* hex;
  } vectors[] = {
      // md5("3ABCD-EFGH-JK12") with the last four bytes forced to 0xFF
      {3, "ABCD-EFGH-JK12", "a2d7b74cc75fc35d230587b2ffffffff"},
      {24, "ABCD-EFGH-JK12", "6716c8480ee8cd43043f83c3ffffffff"},
  };
  for (const auto& v : vectors) {
    uint8_t out[16];
    locker_node_key(v.node, v.code, out);
    EXPECT_EQ(ToHex(out, 16), v.hex);
  }
  // A null output is ignored, as in coin_key_digest.
  locker_node_key(0, "ABCD", nullptr);
}

// ------------------------------------------------------------------ other

TEST(CryptoCrc32c, CheckValueAndEmptyInput) {
  // The inputs are strings built with an explicit count because 32 zero bytes could not be given
  // as a C string.
  struct {
    std::string input;
    uint32_t crc;
  } vectors[] = {
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},    // RFC 3720 B.4: 32 bytes of zeros
      {std::string(32, '\xFF'), 0x62A8AB43u},  // RFC 3720 B.4: 32 bytes of ones
  };
  for (const auto& v : vectors) EXPECT_EQ(crypto_crc32c(v.input.data(), v.input.size()), v.crc) << v.input.size();
  // Null data yields 0 whatever the stated length, and so does length 0. A result of 0 is
  // therefore no sign that anything was read.
  EXPECT_EQ(crypto_crc32c(nullptr, 9), 0u);
  EXPECT_EQ(crypto_crc32c("123456789", 0), 0u);
}

TEST(CryptoWipe, ZeroesAndIgnoresEmpty) {
  uint8_t buf[33];
  memset(buf, 0xC3, sizeof buf);
  // Wipes the middle 31 of 33 bytes, leaving one guard byte at each end to expose a range that is
  // off by one.
  crypto_wipe(buf + 1, 31);
  EXPECT_EQ(buf[0], 0xC3);
  EXPECT_TRUE(AllZero(buf + 1, 31));
  EXPECT_EQ(buf[32], 0xC3);
  crypto_wipe(nullptr, 10);
  crypto_wipe(buf, 0);
  EXPECT_EQ(buf[0], 0xC3);
}

}  // namespace

// RFC 8032 section 7.1, tests 1 and 2 (the pure variant).
TEST(CryptoEd25519, Rfc8032Vectors) {
  // All fields are hex text, so the message "72" is the single byte 0x72, not two characters.
  struct Vector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Vector& v : vectors) {
    std::vector<uint8_t> seed = Hex(v.seed), pub = Hex(v.public_key), msg = Hex(v.message),
                         sig = Hex(v.signature);
    uint8_t derived[32], made[64];
    ASSERT_EQ(crypto_ed25519_public_key(seed.data(), derived), RESULT_SUCCESS);
    EXPECT_EQ(0, memcmp(derived, pub.data(), 32));
    // Ed25519 signing uses no random input, so the same seed and message give the same 64 bytes
    // and can be compared with the published signature directly.
    ASSERT_EQ(crypto_ed25519_sign(seed.data(), msg.data(), msg.size(), made), RESULT_SUCCESS);
    EXPECT_EQ(0, memcmp(made, sig.data(), 64));
    EXPECT_TRUE(crypto_ed25519_verify(pub.data(), msg.data(), msg.size(), sig.data()));
    // One changed bit is enough to make verification fail, which shows that the success just
    // before was not unconditional.
    sig[10] ^= 1;
    EXPECT_FALSE(crypto_ed25519_verify(pub.data(), msg.data(), msg.size(), sig.data()));
  }
}
