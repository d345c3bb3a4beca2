/*
 * Pins down the encryption type table and the cipher helpers: the numbers peers depend on, which
 * header versions each type accepts, key checks, argument checks, nonce rules and identity bytes.
 * The tests mostly fetch a descriptor by number and call either its function pointers or the
 * checked enc_type_ wrappers. Cipher tests rely on round trips and on failed opens, not on fixed
 * ciphertexts, while nonces and identities are compared with exact bytes.
 */
#include "core/node_crypto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/node_frame.h"

namespace {

TEST(EncTypeTable, KnownTypesOnly) {
  for (uint32_t t : {0u, 1u, 2u, 8u, 9u}) {
    const EncTypeDescriptor* d = enc_type_descriptor(t);
    ASSERT_NE(d, nullptr) << t;
    EXPECT_EQ(d->type, t);
  }
  // The gaps between known numbers must stay unknown. 256 guards against a lookup that narrows the
  // type to one byte, where it would turn into type 0.
  for (uint32_t t : {3u, 4u, 5u, 6u, 7u, 10u, 11u, 255u, 256u}) EXPECT_EQ(enc_type_descriptor(t), nullptr) << t;
}

// Repeats the layout as literals, so an accidental edit of the table fails here before it changes
// what goes on the wire.
TEST(EncTypeTable, WireNumbers) {
  struct Row {
    uint32_t type, hv1, nonce_off, nonce_len, aad, tag_off, key_len;
    uint8_t gcm, mode;
  };
  // For type 8 the nonce takes bytes 29 to 40, inside the 48 authenticated bytes, and the 16-byte
  // tag fills 48 to 63, ending the 64-byte header. Type 9 has zeros because it has no version-1
  // header.
  const Row rows[] = {{0, 32, 24, 8, 0, 0, 0, 0, 2},
                      {1, 32, 24, 8, 0, 0, 16, 0, 2},
                      {2, 32, 24, 8, 0, 0, 16, 0, 2},
                      {8, 64, 29, 12, 48, 48, 32, 1, 2},
                      {9, 0, 0, 0, 0, 0, 32, 1, 1}};
  for (const Row& r : rows) {
    const EncTypeDescriptor* d = enc_type_descriptor(r.type);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->hv1_header_size, r.hv1) << r.type;
    EXPECT_EQ(d->nonce_offset, r.nonce_off) << r.type;
    EXPECT_EQ(d->nonce_len, r.nonce_len) << r.type;
    EXPECT_EQ(d->aad_len, r.aad) << r.type;
    EXPECT_EQ(d->tag_offset, r.tag_off) << r.type;
    EXPECT_EQ(d->key_len, r.key_len) << r.type;
    EXPECT_EQ(d->is_gcm, r.gcm) << r.type;
    EXPECT_EQ(d->hv2_default_key_mode, r.mode) << r.type;
  }
  EXPECT_STREQ(enc_type_descriptor(8)->name, "type 8 (AES-256-GCM, key coin pair)");
}

TEST(EncTypeTable, HeaderVersionRules) {
  EXPECT_TRUE(enc_type_hv_allowed(enc_type_descriptor(0), 1, false));
  EXPECT_FALSE(enc_type_hv_allowed(enc_type_descriptor(9), 1, false));
  EXPECT_FALSE(enc_type_hv2_allowed(0, false));
  EXPECT_TRUE(enc_type_hv2_allowed(0, true));
  // Permission for plain requests must not open version 2 to the CTR types; it affects type 0
  // alone.
  EXPECT_FALSE(enc_type_hv2_allowed(1, true));
  EXPECT_FALSE(enc_type_hv2_allowed(2, true));
  EXPECT_TRUE(enc_type_hv2_allowed(8, false));
  EXPECT_TRUE(enc_type_hv2_allowed(9, false));
  EXPECT_FALSE(enc_type_hv2_allowed(5, true));
  // Type 1 is fine under version 1, so this refusal comes from the unknown header version 3.
  EXPECT_FALSE(enc_type_hv_allowed(enc_type_descriptor(1), 3, false));

  NodeRequest r;
  // The first expectation relies on the initialised request not having header version 2.
  node_request_init(&r);
  r.enc_type = 9;
  EXPECT_EQ(enc_type_descriptor_for_request(&r), nullptr);  // type 9 needs header version 2
  r.header_version = 2;
  EXPECT_NE(enc_type_descriptor_for_request(&r), nullptr);
}

TEST(EncTypeTable, KeyChecks) {
  KeyMaterial k{};
  EXPECT_TRUE(enc_type_key_check(enc_type_descriptor(0), nullptr));
  EXPECT_FALSE(enc_type_key_check(enc_type_descriptor(1), nullptr));
  // Zeroed material is enough for type 1, since its check looks only for a non-null pointer.
  EXPECT_TRUE(enc_type_key_check(enc_type_descriptor(1), &k));
  // Type 8 needs the pair flag even when both numbers are present.
  k.kind = 8;
  memset(k.key_a, 1, 16);
  memset(k.key_b, 2, 16);
  EXPECT_FALSE(enc_type_key_check(enc_type_descriptor(8), &k));
  k.has_pair = 1;
  EXPECT_TRUE(enc_type_key_check(enc_type_descriptor(8), &k));
  // The pair flag is still set here, so the refusal is due to the kind alone.
  k.kind = 1;
  EXPECT_FALSE(enc_type_key_check(enc_type_descriptor(8), &k));
  EXPECT_FALSE(enc_type_key_check(enc_type_descriptor(9), &k));
  k.has_session = 1;
  EXPECT_TRUE(enc_type_key_check(enc_type_descriptor(9), &k));
  EXPECT_FALSE(enc_type_key_check(nullptr, &k));
}

TEST(EncTypeCipher, ArgumentChecks) {
  uint8_t key[32] = {1}, nonce[12] = {0}, data[8] = {0}, tag[16];
  const EncTypeDescriptor* t1 = enc_type_descriptor(1);
  // The buffer really holds 32 bytes; the call fails because type 1 wants a key length of exactly
  // 16.
  EXPECT_EQ(enc_type_encrypt(t1, key, 32, nonce, nullptr, 0, data, 8, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(enc_type_encrypt(t1, nullptr, 16, nonce, nullptr, 0, data, 8, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(enc_type_encrypt(t1, key, 16, nullptr, nullptr, 0, data, 8, nullptr), RESULT_INVALID_PARAM);
  // An empty body succeeds for a keyed CTR type once the key and nonce checks have passed.
  EXPECT_EQ(enc_type_encrypt(t1, key, 16, nonce, nullptr, 0, data, 0, nullptr), RESULT_SUCCESS);
  const EncTypeDescriptor* t8 = enc_type_descriptor(8);
  EXPECT_EQ(enc_type_encrypt(t8, key, 32, nonce, nullptr, 0, data, 8, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(enc_type_encrypt(t8, key, 32, nonce, nullptr, 0, data, 8, tag), RESULT_SUCCESS);
  // Type 0 has key length 0, so a 16-byte key is an error even though no cipher would use it.
  EXPECT_EQ(enc_type_encrypt(enc_type_descriptor(0), key, 16, nonce, nullptr, 0, data, 8, nullptr),
            RESULT_INVALID_PARAM);
  EXPECT_EQ(enc_type_encrypt(nullptr, key, 16, nonce, nullptr, 0, data, 8, nullptr), RESULT_INVALID_PARAM);
}

TEST(EncTypeCipher, GcmOpenFailureZeroesAndAnswers7) {
  uint8_t key[32], nonce[12] = {0x11}, aad[4] = {1, 2, 3, 4}, tag[16];
  memset(key, 0x42, sizeof key);
  uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  const EncTypeDescriptor* d = enc_type_descriptor(9);
  // Sealing goes through the response rule, so the IV in use starts with 0x91 (0x11 with the top
  // bit set), not with 0x11.
  ASSERT_EQ(enc_type_encrypt_with_response_iv(d, key, 32, nonce, aad, 4, data, 5, tag), RESULT_SUCCESS);
  // The failing open works on a copy because it overwrites its buffer; the original ciphertext is
  // needed for the successful open below.
  uint8_t copy[5];
  memcpy(copy, data, 5);
  // The response IV is not the request nonce: opening with the plain nonce fails.
  EXPECT_EQ(enc_type_decrypt(d, key, 32, nonce, aad, 4, copy, 5, tag), RESULT_ENCRYPTION_ERROR);
  // After a wrong tag the buffer holds zeros, so a caller that ignores the result code gets no
  // unauthenticated plaintext.
  EXPECT_EQ(std::vector<uint8_t>(copy, copy + 5), std::vector<uint8_t>(5, 0));
  ASSERT_EQ(enc_type_decrypt_with_response_iv(d, key, 32, nonce, aad, 4, data, 5, tag), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(data, "hello", 5), 0);
}

TEST(EncTypeNonce, GcmNonceAndResponseIv) {
  const EncTypeDescriptor* d = enc_type_descriptor(8);
  // The nonces are random, so repeated draws make it very unlikely that an uncleared top bit goes
  // unnoticed.
  for (int i = 0; i < 64; i++) {
    uint8_t nonce[12], iv[12];
    ASSERT_EQ(d->make_nonce(nullptr, nonce), RESULT_SUCCESS);
    EXPECT_LT(nonce[0], 0x80);
    d->response_iv(nonce, iv);
    EXPECT_GE(iv[0], 0x80);
    EXPECT_EQ(iv[0], nonce[0] | 0x80);
    EXPECT_EQ(memcmp(iv + 1, nonce + 1, 11), 0);
  }
  // Golden: 3A 01 .. 0B answers under BA 01 .. 0B.
  const uint8_t n[12] = {0x3A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // The expected bytes differ from the request nonce only in byte 0: 0x3A | 0x80 is 0xBA.
  uint8_t iv[12];
  d->response_iv(n, iv);
  const uint8_t want[12] = {0xBA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(memcmp(iv, want, 12), 0);
  // CTR types answer under the request nonce itself.
  uint8_t ctr_iv[12] = {0};
  enc_type_descriptor(1)->response_iv(n, ctr_iv);
  // Compares 8 bytes only, since the CTR rule copies just the CTR nonce length and leaves the last
  // four bytes of the buffer alone.
  EXPECT_EQ(memcmp(ctr_iv, n, 8), 0);
}

TEST(EncTypeNonce, LockerMaterialAndNonce) {
  const uint8_t lk[16] = {0x05, 0x00, 0x12, 0x34, 0x56, 0x60, 0x61, 0x62,
                          0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A};
  KeyMaterial k;
  key_ref_from_locker_bytes(lk, &k);
  EXPECT_EQ(k.kind, 2u);
  EXPECT_EQ(k.denomination_a, 5);
  EXPECT_EQ(k.serial_a, 0x00123456u);
  EXPECT_EQ(memcmp(k.key_a, lk, 16), 0);
  uint8_t nonce[12] = {0};
  ASSERT_EQ(enc_type_descriptor(2)->make_nonce(&k, nonce), RESULT_SUCCESS);
  const uint8_t want[8] = {0, 0, 0, 0x11, 0x11, 0x12, 0x34, 0x56};  // 00 00 00 11 11 k2 k3 k4
  EXPECT_EQ(memcmp(nonce, want, 8), 0);
  uint8_t header[32] = {0};
  enc_type_descriptor(2)->fill_header(&k, header);
  EXPECT_EQ(memcmp(header + 17, lk, 5), 0);
  // Without material the locker nonce is random: two draws differ.
  uint8_t a[12] = {0}, b[12] = {0};
  enc_type_descriptor(2)->make_nonce(nullptr, a);
  enc_type_descriptor(2)->make_nonce(nullptr, b);
  EXPECT_NE(memcmp(a, b, 8), 0);
}

TEST(EncTypeIdentities, PerType) {
  KeyMaterial k{};
  k.kind = 8;
  // A negative denomination is stored as its two's complement byte, so -2 becomes FE; the serial
  // follows in big-endian order.
  k.denomination_a = -2;
  k.serial_a = 0x01020304;
  k.denomination_b = 7;
  k.serial_b = 0xA0B0C0D0;
  memcpy(k.session_id, "\x11\x22\x33\x44", 4);
  k.session_sub_id = 9;
  uint8_t a[5], b[5];
  enc_type_descriptor(8)->hv2_identities(&k, a, b);
  EXPECT_EQ(memcmp(a, "\xFE\x01\x02\x03\x04", 5), 0);
  EXPECT_EQ(memcmp(b, "\x07\xA0\xB0\xC0\xD0", 5), 0);
  enc_type_descriptor(9)->hv2_identities(&k, a, b);
  EXPECT_EQ(memcmp(a, "\x11\x22\x33\x44\x09", 5), 0);
  // Only a pair has a second identity. Since b still holds the pair's bytes from the call above,
  // this also shows that the session type clears it.
  EXPECT_EQ(memcmp(b, "\0\0\0\0\0", 5), 0);
  enc_type_descriptor(0)->hv2_identities(&k, a, b);
  EXPECT_EQ(memcmp(a, "\0\0\0\0\0", 5), 0);
}

TEST(CoinAnCtr, RoundTripAndArguments) {
  KeyMaterial k{};
  k.kind = 1;
  memset(k.key_a, 0xA5, 16);
  const uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const char text[] = "authenticity";
  uint8_t buf[12], copy[12];
  memcpy(buf, text, 12);
  ASSERT_EQ(coin_an_ctr_copy(&k, nonce, buf, copy, 12), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(buf, text, 12), 0);  // source untouched
  EXPECT_NE(memcmp(copy, text, 12), 0);
  ASSERT_EQ(coin_an_ctr_decrypt(&k, nonce, copy, 12), RESULT_SUCCESS);
  EXPECT_EQ(memcmp(copy, text, 12), 0);
  // Direct encryption rejects length 0 where the copy below accepts it, so the two are tested
  // separately.
  EXPECT_EQ(coin_an_ctr_encrypt(&k, nonce, buf, 0), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_an_ctr_encrypt(nullptr, nonce, buf, 12), RESULT_INVALID_PARAM);
  EXPECT_EQ(coin_an_ctr_copy(&k, nonce, buf, copy, 0), RESULT_SUCCESS);
  EXPECT_EQ(coin_an_ctr_copy(&k, nonce, nullptr, copy, 4), RESULT_INVALID_PARAM);
}

}  // namespace
