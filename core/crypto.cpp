/*
 * Wraps OpenSSL and Argon2 behind calls that check their arguments and mostly answer with a
 * CoreResult. Digests, CTR ciphers and random bytes go through shared helpers that split long
 * buffers into int-sized chunks, while GCM takes lengths up to INT32_MAX in one EVP call. Ciphers
 * work in place on the caller's buffer. The SHA-256 context and the GCM stream are heap objects
 * owned by the caller: create, update, finish once, then free. Coin and locker digests build a
 * short message, hash it with MD5 and wipe it. Test builds can make random sources fail and
 * cheapen key derivation through process-wide atomics.
 */
#include "core/crypto.h"

#include <argon2.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/log.h"
#include "core/log_report.h"
#include "core/platform.h"

namespace {

// Largest chunk handed to one EVP call (its lengths are int).
constexpr size_t kEvpChunk = size_t(1) << 30;

// sha256_file streams through one buffer of this size.
constexpr size_t kFileBlock = size_t(1) << 20;

// Wallet-key derivation parameters; on disk through every Type 10 coin file.
constexpr uint32_t kT10Passes = 3;
// In KiB, so 65536 is 64 MiB of working memory for each derivation.
constexpr uint32_t kT10MemoryKiB = 65536;
constexpr uint32_t kT10Lanes = 1;
constexpr size_t kT10SaltSize = 16;
constexpr size_t kT10KeySize = 32;

// Text buffer of the locker node key: node index followed by the locker code.
constexpr size_t kLockerTextSize = 512;

#ifdef OMBRIX_FAILPOINTS
// A bit mask: the library and kernel sources have separate bits, so a test can fail one to
// exercise the fallback or both to reach the abort in crypto_random_fill.
std::atomic<int> g_fail_sources{0};
// Off by default, so a test build derives keys at the cheap cost until a test asks for the real
// one.
std::atomic<bool> g_real_t10_cost{false};
#endif

// Without the failpoint build this is constantly true, and library_random depends on RAND_bytes
// alone.
bool library_random_ok() {
#ifdef OMBRIX_FAILPOINTS
  if (g_fail_sources.load() & CRYPTO_TEST_FAIL_LIBRARY_RANDOM) return false;
#endif
  return true;
}

bool kernel_random_ok() {
#ifdef OMBRIX_FAILPOINTS
  if (g_fail_sources.load() & CRYPTO_TEST_FAIL_KERNEL_RANDOM) return false;
#endif
  return true;
}

// RAND_bytes over any length, in int-sized chunks.
bool library_random(uint8_t* out, size_t length) {
  if (!library_random_ok()) return false;
  while (length > 0) {
    // At most 2^30, which fits an int, so the cast below cannot overflow. A request of 2.5 GiB
    // becomes chunks of 1, 1 and 0.5 GiB.
    size_t n = length < kEvpChunk ? length : kEvpChunk;
    // Chunks already written stay in the buffer on failure; the callers deal with them, one by
    // overwriting and the other by wiping.
    if (RAND_bytes(out, (int)n) != 1) return false;
    out += n;
    length -= n;
  }
  return true;
}

// The kernel's generator, through the platform layer (its strict form).
bool kernel_random(uint8_t* out, size_t length) {
  if (!kernel_random_ok()) return false;
  return platform_urandom_bytes(out, length) == RESULT_SUCCESS;
}

// One-shot digest; false on any library failure (logged with the given texts).
bool evp_digest(const EVP_MD* md, const void* data, size_t length, uint8_t* out, unsigned expect_len,
                const char* ctx_fail_text, const char* digest_fail_text) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) {
    log_error(LOG_CRYPT, "%s", ctx_fail_text);
    return false;
  }
  // `ok` gates the steps that follow, so after the first failure control falls through to the
  // single clean-up below.
  bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (ok && length > 0) {
    size_t n = length < kEvpChunk ? length : kEvpChunk;
    ok = EVP_DigestUpdate(ctx, p, n) == 1;
    p += n;
    length -= n;
  }
  unsigned out_len = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, out, &out_len) == 1 && out_len == expect_len;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    // A caller that ignores the result then sees zeroes and not a partial or stale digest.
    memset(out, 0, expect_len);
    log_error(LOG_CRYPT, "%s", digest_fail_text);
  }
  return ok;
}

// CTR keystream in place over any length. `log_failures` names the step that
// failed at ERROR; the general CTR calls stay quiet.
CoreResult aes_ctr(const EVP_CIPHER* cipher, const uint8_t* key, const uint8_t counter16[16], uint8_t* data,
                   size_t length, bool log_failures) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) {
    if (log_failures) log_error(LOG_CRYPT, "EVP_CIPHER_CTX_new failed");
    return RESULT_ENCRYPTION_ERROR;
  }
  CoreResult rc = RESULT_SUCCESS;
  // CTR XORs a keystream into the data, so the encrypt direction serves for decryption as well:
  // running the same key and counter twice restores the input.
  if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, counter16) != 1) {
    if (log_failures) log_error(LOG_CRYPT, "EVP_EncryptInit_ex failed");
    rc = RESULT_ENCRYPTION_ERROR;
  }
  while (rc == RESULT_SUCCESS && length > 0) {
    size_t n = length < kEvpChunk ? length : kEvpChunk;
    int out_len = 0;
    // The context carries the counter and any part-used block from chunk to chunk, so splitting
    // does not change the result. If a later chunk fails, the earlier ones are already transformed
    // and are not restored.
    if (EVP_EncryptUpdate(ctx, data, &out_len, data, (int)n) != 1 || out_len != (int)n) {
      if (log_failures) log_error(LOG_CRYPT, "EVP_EncryptUpdate failed");
      rc = RESULT_ENCRYPTION_ERROR;
      break;
    }
    data += n;
    length -= n;
  }
  EVP_CIPHER_CTX_free(ctx);
  return rc;
}

// CRC-32C (Castagnoli), reflected polynomial 0x82F63B78.
constexpr std::array<uint32_t, 256> make_crc32c_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    // Eight steps push the index out bit by bit, XORing the polynomial in whenever a 1 leaves. For
    // 128, seven plain shifts bring it down to 1 and the eighth step yields 0x82F63B78 itself.
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrc32cTable = make_crc32c_table();
// Checked while compiling, so a slip in the table builder stops the build instead of changing
// checksums.
static_assert(kCrc32cTable[1] == 0xF26B8303u, "CRC-32C table");

}  // namespace

// Running SHA-256 state. Once either flag is set, update and final refuse the context, and what
// remains is to free it.
struct Sha256Ctx {
  EVP_MD_CTX* md;
  bool finalised;
  bool failed;
};

#ifdef OMBRIX_FAILPOINTS
void crypto_test_fail_random_sources(int mask) { g_fail_sources.store(mask); }
void crypto_test_use_real_t10_cost(bool on) { g_real_t10_cost.store(on); }
#endif

// ---------------------------------------------------------------- digests

CoreResult crypto_md5(const void* data, size_t length, uint8_t out16[16]) {
  // Null data is refused here even with length 0; crypto_md5_raw takes it as an empty message.
  if (!data || !out16) return RESULT_INVALID_PARAM;
  return evp_digest(EVP_md5(), data, length, out16, 16, "EVP_MD_CTX_new failed for MD5", "EVP MD5 digest failed")
             ? RESULT_SUCCESS
             : RESULT_ERROR;
}

// Has no result to return: a digest failure shows up in the log alone. Null data counts as empty
// whatever length is given.
void crypto_md5_raw(const void* data, size_t length, uint8_t out16[16]) {
  if (!out16) return;
  if (!data) length = 0;
  evp_digest(EVP_md5(), data, length, out16, 16, "EVP_MD_CTX_new failed for MD5", "EVP MD5 digest failed");
}

// Refuses null data even at length 0, unlike sha256 below, which hashes it as the empty message.
CoreResult crypto_sha256(const void* data, size_t length, uint8_t out32[32]) {
  if (!data || !out32) return RESULT_INVALID_PARAM;
  return evp_digest(EVP_sha256(), data, length, out32, 32, "EVP_MD_CTX_new failed for SHA256",
                    "EVP SHA256 digest failed")
             ? RESULT_SUCCESS
             : RESULT_ERROR;
}

// On success the caller owns the context and must release it with sha256_ctx_free; on failure
// `*out_ctx` is null, provided `out_ctx` itself was not.
CoreResult sha256_ctx_new(Sha256Ctx** out_ctx) {
  if (!out_ctx) return RESULT_INVALID_PARAM;
  *out_ctx = nullptr;
  Sha256Ctx* ctx = new (std::nothrow) Sha256Ctx{nullptr, false, false};
  if (!ctx) return RESULT_MEMORY_ERROR;
  ctx->md = EVP_MD_CTX_new();
  if (!ctx->md || EVP_DigestInit_ex(ctx->md, EVP_sha256(), nullptr) != 1) {
    log_error(LOG_CRYPT, "SHA256 context set-up failed");
    // Covers both failures, since EVP_MD_CTX_free accepts null.
    EVP_MD_CTX_free(ctx->md);
    delete ctx;
    return RESULT_ERROR;
  }
  *out_ctx = ctx;
  return RESULT_SUCCESS;
}

// May be called repeatedly; the digest depends on the joined bytes and not on how they were split.
// Null data is fine for a length of 0.
CoreResult sha256_ctx_update(Sha256Ctx* ctx, const void* data, size_t length) {
  if (!ctx || ctx->finalised || ctx->failed) return RESULT_INVALID_PARAM;
  if (!data && length != 0) return RESULT_INVALID_PARAM;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (length > 0) {
    size_t n = length < kEvpChunk ? length : kEvpChunk;
    if (EVP_DigestUpdate(ctx->md, p, n) != 1) {
      // Part of the input may have been absorbed, so the context is barred from producing a digest
      // that would look valid.
      ctx->failed = true;
      log_error(LOG_CRYPT, "EVP SHA256 update failed");
      return RESULT_ERROR;
    }
    p += n;
    length -= n;
  }
  return RESULT_SUCCESS;
}

CoreResult sha256_ctx_final(Sha256Ctx* ctx, uint8_t out32[32]) {
  if (!ctx || !out32 || ctx->finalised || ctx->failed) return RESULT_INVALID_PARAM;
  // Set before the library call, so a failed final cannot be tried again on a spent context.
  ctx->finalised = true;
  unsigned out_len = 0;
  if (EVP_DigestFinal_ex(ctx->md, out32, &out_len) != 1 || out_len != 32) {
    memset(out32, 0, 32);
    log_error(LOG_CRYPT, "EVP SHA256 final failed");
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

void sha256_ctx_free(Sha256Ctx* ctx) {
  if (!ctx) return;
  EVP_MD_CTX_free(ctx->md);
  delete ctx;
}

// One-shot form built on the context calls. If creation fails, ctx is still null, which
// sha256_ctx_free accepts, so one clean-up path serves every outcome.
CoreResult sha256(const void* data, size_t length, uint8_t out32[32]) {
  if (!out32 || (!data && length != 0)) return RESULT_INVALID_PARAM;
  Sha256Ctx* ctx = nullptr;
  CoreResult rc = sha256_ctx_new(&ctx);
  if (rc == RESULT_SUCCESS) rc = sha256_ctx_update(ctx, data, length);
  if (rc == RESULT_SUCCESS) rc = sha256_ctx_final(ctx, out32);
  sha256_ctx_free(ctx);
  if (rc != RESULT_SUCCESS) memset(out32, 0, 32);
  return rc;
}

CoreResult sha256_hex(const void* data, size_t length, char out65[65]) {
  if (!out65) return RESULT_INVALID_PARAM;
  // Emptied before hashing, so a failure leaves an empty string and not an unterminated buffer.
  out65[0] = '\0';
  uint8_t digest[32];
  CoreResult rc = sha256(data, length, digest);
  if (rc != RESULT_SUCCESS) return rc;
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; i++) {
    // High half of the byte first: 0xAF becomes 'a', then 'f'. Digest byte 31 fills positions 62
    // and 63, leaving 64 for the terminator.
    out65[2 * i] = kHex[digest[i] >> 4];
    out65[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  out65[64] = '\0';
  return RESULT_SUCCESS;
}

// Hashes a file in blocks and can report how many bytes it read. On failure the reported size
// stays 0 and, once the arguments are accepted and the file is open, the digest is zeroed.
CoreResult sha256_file(const char* path, uint8_t out32[32], uint64_t* size_out) {
  if (size_out) *size_out = 0;
  if (!path || !out32) return RESULT_INVALID_PARAM;

  FILE* f = fopen(path, "rb");
  if (!f) return RESULT_FILE_ERROR;

  // A small file gets a block one byte past its size: one read still ends it,
  // without a 1 MiB allocation per file.
  size_t block_size = kFileBlock;
  // The size is just a hint for the buffer, and is used for regular files because a pipe or device
  // has no meaningful one. A 100-byte file gets 101 bytes, so the first read comes back short and
  // ends the loop. If the file has grown since, the block fills and reading goes on.
  struct stat st;
  if (fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 && (uint64_t)st.st_size < kFileBlock)
    block_size = (size_t)st.st_size + 1;
  uint8_t* block = static_cast<uint8_t*>(malloc(block_size));
  Sha256Ctx* ctx = nullptr;
  CoreResult rc = block ? sha256_ctx_new(&ctx) : RESULT_MEMORY_ERROR;

  uint64_t total = 0;
  while (rc == RESULT_SUCCESS) {
    size_t n = upload_timing_fread(block, 1, block_size, f);  // counted as upload disk reads
    if (n > 0) {
      if (total > UINT64_MAX - n) {
        rc = RESULT_FILE_ERROR;
        break;
      }
      total += n;
      rc = sha256_ctx_update(ctx, block, n);
    }
    // fread comes back short at the end of the file or on an error, and ferror tells the two
    // apart. A file of exactly 1 MiB fills the block and needs a second read, which returns 0.
    if (n < block_size) {
      if (ferror(f)) rc = RESULT_FILE_ERROR;
      break;
    }
  }
  if (rc == RESULT_SUCCESS) rc = sha256_ctx_final(ctx, out32);

  sha256_ctx_free(ctx);
  free(block);
  // The digest is already written at this point, so a failed close turns the result into an error
  // and the block below clears it.
  if (fclose(f) != 0 && rc == RESULT_SUCCESS) rc = RESULT_FILE_ERROR;

  if (rc != RESULT_SUCCESS) {
    memset(out32, 0, 32);
    return rc;
  }
  if (size_out) *size_out = total;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------- ciphers

CoreResult crypto_aes128_ctr_nonce8(const uint8_t key16[16], const uint8_t nonce8[8], uint8_t* data, size_t length) {
  if (!key16 || !nonce8 || !data || length == 0) return RESULT_INVALID_PARAM;
  // The nonce fills the first 8 bytes; the other 8 are the block counter, starting from 0.
  uint8_t counter[16] = {0};
  memcpy(counter, nonce8, 8);
  return aes_ctr(EVP_aes_128_ctr(), key16, counter, data, length, true);
}

// The caller supplies the whole counter block, so it can start inside a stream: for byte offset
// 32, pass the starting counter plus 2, as a block is 16 bytes.
CoreResult crypto_aes128_ctr(const uint8_t key16[16], const uint8_t counter16[16], uint8_t* data, size_t length) {
  if (!key16 || !counter16 || !data || length == 0) return RESULT_INVALID_PARAM;
  return aes_ctr(EVP_aes_128_ctr(), key16, counter16, data, length, false);
}

// The same contract as the 128-bit form, with a 32-byte key: in place, and an empty buffer is
// refused.
CoreResult crypto_aes256_ctr(const uint8_t key32[32], const uint8_t counter16[16], uint8_t* data, size_t length) {
  if (!key32 || !counter16 || !data || length == 0) return RESULT_INVALID_PARAM;
  return aes_ctr(EVP_aes_256_ctr(), key32, counter16, data, length, false);
}

// The same call encrypts and decrypts a coin block. Its 400 bytes are 25 cipher blocks, so the
// counter runs from 1 to 25 under the given IV.
CoreResult crypto_aes256_ctr_coin_block(const uint8_t key32[32], const uint8_t iv12[12], uint8_t data400[400]) {
  if (!key32 || !iv12 || !data400) return RESULT_INVALID_PARAM;
  // Counter block of Type 10 coin files: stored IV, then big-endian 1.
  uint8_t counter[16] = {0};
  memcpy(counter, iv12, 12);
  counter[15] = 1;
  return aes_ctr(EVP_aes_256_ctr(), key32, counter, data400, 400, false);
}

// Shared argument check for the GCM calls. A null buffer is accepted with length 0, and lengths
// must fit an int because they go to EVP in a single call.
static bool gcm_args_ok(const uint8_t* key32, const uint8_t* nonce12, const void* tag, const uint8_t* aad,
                        size_t aad_length, const uint8_t* data, size_t length) {
  if (!key32 || !nonce12 || !tag) return false;
  if (!aad && aad_length != 0) return false;
  if (!data && length != 0) return false;
  return aad_length <= (size_t)INT32_MAX && length <= (size_t)INT32_MAX;
}

// Replaces the plaintext with ciphertext of the same length and puts the tag in a separate buffer.
// A nonce must not be used twice with the same key, or GCM loses both secrecy and authenticity.
// After a failure the tag is zeroed, but the data may already have been changed.
CoreResult crypto_aes256_gcm_encrypt(const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                                     size_t aad_length, uint8_t* data, size_t length, uint8_t tag_out16[16]) {
  if (!gcm_args_ok(key32, nonce12, tag_out16, aad, aad_length, data, length)) return RESULT_INVALID_PARAM;

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return RESULT_ENCRYPTION_ERROR;
  // Order matters: choose the cipher, fix the nonce length, and then load key and nonce, which are
  // read using that length.
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key32, nonce12) == 1;
  int n = 0;
  // A null output pointer marks these bytes as authenticated but not encrypted. They must go in
  // before any data.
  if (ok && aad_length > 0) ok = EVP_EncryptUpdate(ctx, nullptr, &n, aad, (int)aad_length) == 1;
  if (ok && length > 0) ok = EVP_EncryptUpdate(ctx, data, &n, data, (int)length) == 1 && n == (int)length;
  int final_len = 0;
  uint8_t scratch[16];
  // GCM has no padding, so the final step must emit no bytes; it completes the tag, which can be
  // read only after it.
  if (ok) ok = EVP_EncryptFinal_ex(ctx, scratch, &final_len) == 1 && final_len == 0;
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag_out16) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    memset(tag_out16, 0, 16);
    return RESULT_ENCRYPTION_ERROR;
  }
  return RESULT_SUCCESS;
}

// One GCM encryption spread over several calls. It owns the cipher context, which holds the key,
// the position and the running tag.
struct Aes256GcmStream {
  EVP_CIPHER_CTX* ctx;
};

// Takes the key, nonce and all the additional data up front; the message follows through the
// update call. The caller owns the stream and releases it with crypto_aes256_gcm_stream_free.
CoreResult crypto_aes256_gcm_stream_new(const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                                        size_t aad_length, Aes256GcmStream** out) {
  if (!out) return RESULT_INVALID_PARAM;
  *out = nullptr;
  // Stands in for the tag that does not exist yet: the shared check tests that pointer for null
  // and does not read it.
  uint8_t tag_unused[1];
  if (!gcm_args_ok(key32, nonce12, tag_unused, aad, aad_length, nullptr, 0)) return RESULT_INVALID_PARAM;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return RESULT_ENCRYPTION_ERROR;
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, key32, nonce12) == 1;
  if (ok && aad_length > 0) ok = EVP_EncryptUpdate(ctx, nullptr, &n, aad, (int)aad_length) == 1;
  // The context passes to the stream here. If set-up or this allocation failed, it is still ours
  // to free, and both cases report an encryption error.
  Aes256GcmStream* s = ok ? new (std::nothrow) Aes256GcmStream{ctx} : nullptr;
  if (!s) {
    EVP_CIPHER_CTX_free(ctx);
    return RESULT_ENCRYPTION_ERROR;
  }
  *out = s;
  return RESULT_SUCCESS;
}

// Encrypts the next piece in place. Pieces must come in message order but may have any size: 10
// bytes and then 22 give the same ciphertext as 32 at once.
CoreResult crypto_aes256_gcm_stream_update(Aes256GcmStream* s, uint8_t* data, size_t length) {
  if (!s || !s->ctx || (!data && length) || length > (size_t)INT32_MAX) return RESULT_INVALID_PARAM;
  if (length == 0) return RESULT_SUCCESS;
  int n = 0;
  if (EVP_EncryptUpdate(s->ctx, data, &n, data, (int)length) != 1 || n != (int)length) return RESULT_ENCRYPTION_ERROR;
  return RESULT_SUCCESS;
}

// Call once, after the last piece, to get the tag over the additional data and all pieces. It does
// not release the stream, whether it succeeds or fails.
CoreResult crypto_aes256_gcm_stream_final(Aes256GcmStream* s, uint8_t tag_out16[16]) {
  if (!s || !s->ctx || !tag_out16) return RESULT_INVALID_PARAM;
  int final_len = 0;
  uint8_t scratch[16];
  const bool ok = EVP_EncryptFinal_ex(s->ctx, scratch, &final_len) == 1 && final_len == 0 &&
                  EVP_CIPHER_CTX_ctrl(s->ctx, EVP_CTRL_GCM_GET_TAG, 16, tag_out16) == 1;
  if (!ok) {
    memset(tag_out16, 0, 16);
    return RESULT_ENCRYPTION_ERROR;
  }
  return RESULT_SUCCESS;
}

void crypto_aes256_gcm_stream_free(Aes256GcmStream* s) {
  if (!s) return;
  EVP_CIPHER_CTX_free(s->ctx);  // cleanses the key schedule
  delete s;
}

// Decrypts in place and succeeds only if the tag matches the additional data and the ciphertext. A
// wrong tag and a library failure give the same result code, so callers cannot tell them apart.
CoreResult crypto_aes256_gcm_decrypt(const uint8_t key32[32], const uint8_t nonce12[12], const uint8_t* aad,
                                     size_t aad_length, uint8_t* data, size_t length, const uint8_t tag16[16]) {
  if (!gcm_args_ok(key32, nonce12, tag16, aad, aad_length, data, length)) return RESULT_INVALID_PARAM;

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return RESULT_ENCRYPTION_ERROR;
  uint8_t tag[16];
  // The control call takes a non-const pointer, so it gets a copy and the caller's tag stays
  // const.
  memcpy(tag, tag16, 16);
  int n = 0;
  // Everything up to the data update leaves the caller's buffer untouched.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx, nullptr, nullptr, key32, nonce12) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  if (ok && aad_length > 0) ok = EVP_DecryptUpdate(ctx, nullptr, &n, aad, (int)aad_length) == 1;
  // Nothing has been decrypted yet, so the ciphertext is left intact and needs no wipe.
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return RESULT_ENCRYPTION_ERROR;
  }
  // From here the buffer holds unauthenticated plaintext until the tag checks.
  if (length > 0) ok = EVP_DecryptUpdate(ctx, data, &n, data, (int)length) == 1 && n == (int)length;
  int final_len = 0;
  uint8_t scratch[16];
  // When decrypting, this is the step that compares the tags.
  if (ok) ok = EVP_DecryptFinal_ex(ctx, scratch, &final_len) == 1 && final_len == 0;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // Removes plaintext that failed authentication. The ciphertext was overwritten in place, so a
    // caller that wants to try again needs its own copy.
    if (length > 0) crypto_wipe(data, length);
    return RESULT_ENCRYPTION_ERROR;
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------- random

namespace {

// No library clean-up at exit: it would free the shared state while pooled
// threads still run, and a thread ending after it (a parked one whose idle
// time runs out) could no longer free its own random generators. The
// process's end returns the memory anyway.
[[maybe_unused]] const bool g_library_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

// Returns with the buffer filled or ends the process, so callers have no error to check. A null
// buffer or zero length returns at once with nothing written.
void crypto_random_fill(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (library_random(out, length)) return;
  log_warn(LOG_CRYPT, "OpenSSL RAND_bytes failed, trying /dev/urandom");
  // Fills from the start again, overwriting whatever the library managed to write before it
  // failed.
  if (kernel_random(out, length)) return;
  // Callers use these bytes for authenticity numbers and nonces; a
  // predictable generator would hand coins to anyone, so stop here.
  log_error(LOG_CRYPT, "No secure random source left, aborting");
  fputs("No secure random source left, aborting\n", stderr);
  abort();
}

// The form for callers that can handle failure: it neither falls back to the kernel nor aborts.
// When the length is too large or the library fails, the buffer is wiped, so partial random bytes
// are not mistaken for a full result.
CoreResult crypto_random_bytes(void* buffer, size_t length) {
  if (!buffer || length == 0) return RESULT_INVALID_PARAM;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (length > (size_t)INT32_MAX || !library_random(out, length)) {
    crypto_wipe(out, length);
    return RESULT_ERROR;
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------- key derivation

CoreResult t10_derive_key(const char* password, size_t password_length, const uint8_t salt16[16], int scheme,
                          uint8_t key_out32[32]) {
  // Tested before the arguments, so an unknown scheme is reported as an unsupported format even if
  // something else is wrong too.
  if (scheme != T10_KEY_SCHEME) return RESULT_FORMAT_UNSUPPORTED;
  if (!password || !salt16 || !key_out32 || password_length == 0) return RESULT_INVALID_PARAM;
  // Argon2 takes 32-bit lengths. An embedded zero byte is refused because code treating the
  // password as a C string would stop there and derive a different key.
  if (password_length > UINT32_MAX || memchr(password, 0, password_length) != nullptr) return RESULT_INVALID_PARAM;

  uint32_t passes = kT10Passes;
  uint32_t memory_kib = kT10MemoryKiB;
#ifdef OMBRIX_FAILPOINTS
  // Cost is part of the derivation, so the same password and salt give a different key here than
  // at the real cost. Data sealed under one does not open under the other.
  if (!g_real_t10_cost.load()) {
    passes = 1;
    memory_kib = 8 * kT10Lanes;  // Argon2's floor
  }
#endif
  int rc = argon2id_hash_raw(passes, memory_kib, kT10Lanes, password, password_length, salt16, kT10SaltSize, key_out32,
                             kT10KeySize);
  if (rc == ARGON2_OK) return RESULT_SUCCESS;
  // Clears the output so that a failed derivation leaves nothing that could be used as a key.
  crypto_wipe(key_out32, kT10KeySize);
  log_error(LOG_CRYPT, "Argon2id derivation failed: %s", argon2_error_message(rc));
  // Lack of memory gets its own code, since a derivation at full cost needs 64 MiB at once; other
  // Argon2 failures become a general error.
  if (rc == ARGON2_MEMORY_ALLOCATION_ERROR || rc == ARGON2_MEMORY_TOO_LITTLE) return RESULT_MEMORY_ERROR;
  return RESULT_ERROR;
}

// ---------------------------------------------------------------- coin and locker digests

void coin_key_digest(int8_t denomination, uint32_t serial_number, const uint8_t an16[16], uint8_t out16[16]) {
  if (!out16) return;
  if (!an16) {
    memset(out16, 0, 16);
    return;
  }
  // One byte of denomination, four of serial number and sixteen of `an16` make 21. The serial goes
  // in big-endian whatever the host: denomination 3 with serial 0x01020304 starts 03 01 02 03 04.
  uint8_t buf[21];
  buf[0] = (uint8_t)denomination;
  buf[1] = (uint8_t)(serial_number >> 24);
  buf[2] = (uint8_t)(serial_number >> 16);
  buf[3] = (uint8_t)(serial_number >> 8);
  buf[4] = (uint8_t)serial_number;
  memcpy(buf + 5, an16, 16);
  crypto_md5_raw(buf, sizeof buf, out16);
  // The buffer held a copy of `an16`, so it is cleared before the stack space is reused.
  crypto_wipe(buf, sizeof buf);
}

void locker_node_key(int node_index, const char* locker_code, uint8_t out16[16]) {
  if (!out16) return;
  char text[kLockerTextSize];
  // The index is written in decimal directly before the code: node 3 with "ABC" hashes "3ABC". A
  // null code leaves just the index.
  int n = snprintf(text, sizeof text, "%d%s", node_index, locker_code ? locker_code : "");
  // snprintf returns the length it wanted, not what it stored. If it wanted 600, 511 characters
  // are in the buffer and that is what gets hashed; a negative return hashes nothing.
  size_t len = n < 0 ? 0 : ((size_t)n < sizeof text ? (size_t)n : sizeof text - 1);
  crypto_md5_raw(text, len, out16);
  crypto_wipe(text, sizeof text);
  // Must follow the digest, which writes all 16 bytes. The key keeps 12 digest bytes, and its last
  // four are fixed at 0xFF.
  memset(out16 + 12, 0xFF, 4);
}

// ---------------------------------------------------------------- other

uint32_t crypto_crc32c(const void* data, size_t length) {
  // Matches the formula for an empty input, where the start value and the closing XOR cancel to 0.
  if (!data || length == 0) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  // The low byte of the running value, XORed with the next data byte, picks the table entry that
  // replaces eight single-bit steps. The shift goes right because the polynomial is reflected.
  for (size_t i = 0; i < length; i++) crc = kCrc32cTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void crypto_wipe(void* buffer, size_t length) {
  if (!buffer || length == 0) return;
  // Unlike a plain memset, this is not dropped by the compiler when the buffer is not read again.
  explicit_bzero(buffer, length);
}

// ---------------------------------------------------------------------------
// Ed25519

bool crypto_ed25519_verify(const uint8_t public_key32[32], const void* message, size_t length,
                           const uint8_t signature64[64]) {
  // Bad arguments, an unusable key, a library failure and a wrong signature all answer false.
  if (!public_key32 || !signature64 || (!message && length > 0)) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key32, 32);
  if (!key) {
    // OpenSSL queues errors per thread; one left behind could be taken for the failure of a later,
    // unrelated call on this thread.
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Gives the library a valid address for an empty message; with length 0 the byte is not read.
  static const uint8_t kEmpty = 0;
  // The digest argument is null because Ed25519 does its own hashing, and the message must be
  // passed whole in one call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature64, 64, message ? static_cast<const uint8_t*>(message) : &kEmpty,
                             length) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok;
}

// The public key follows from the seed alone, so it can be recomputed whenever the seed is at
// hand.
CoreResult crypto_ed25519_public_key(const uint8_t seed32[32], uint8_t public_key_out32[32]) {
  if (!seed32 || !public_key_out32) return RESULT_INVALID_PARAM;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32, 32);
  // Goes in as the room available and comes back as the bytes written, hence the check after the
  // call.
  size_t n = 32;
  bool ok = key && EVP_PKEY_get_raw_public_key(key, public_key_out32, &n) == 1 && n == 32;
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok ? RESULT_SUCCESS : RESULT_ERROR;
}

// Draws the seed with crypto_random_bytes, so a failing random source is returned as an error and
// does not end the process.
CoreResult crypto_ed25519_keypair(uint8_t seed_out32[32], uint8_t public_key_out32[32]) {
  if (!seed_out32 || !public_key_out32) return RESULT_INVALID_PARAM;
  CoreResult rc = crypto_random_bytes(seed_out32, 32);
  if (rc != RESULT_SUCCESS) return rc;
  return crypto_ed25519_public_key(seed_out32, public_key_out32);
}

// Signing uses no random bytes: the same seed and message give the same signature. The seed is
// enough, as the library derives the public half from it.
CoreResult crypto_ed25519_sign(const uint8_t seed32[32], const void* message, size_t length,
                               uint8_t signature_out64[64]) {
  if (!seed32 || !signature_out64 || (!message && length > 0)) return RESULT_INVALID_PARAM;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed32, 32);
  // Either pointer may be null here; the chain below tests both before use, and both free calls
  // accept null.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  static const uint8_t kEmpty = 0;
  size_t n = 64;
  bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestSign(ctx, signature_out64, &n, message ? static_cast<const uint8_t*>(message) : &kEmpty,
                           length) == 1 &&
            n == 64;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  ERR_clear_error();
  return ok ? RESULT_SUCCESS : RESULT_ERROR;
}
