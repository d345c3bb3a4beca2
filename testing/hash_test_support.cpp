/*
 * Makes repeatable test bytes from a seed and checks a file's size and SHA-256 through gtest
 * assertions.
 */
#include "testing/hash_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto.h"

std::vector<uint8_t> test_pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  // The + 1 gives seed 0 the state 1; a xorshift state of 0 would stay 0 for good.
  uint32_t x = seed * 2654435761u + 1;
  for (uint8_t& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  return bytes;
}

void test_expect_file_sha256(const std::string& path, uint64_t size, const uint8_t* hash) {
  uint8_t digest[32];
  uint64_t got_size = 0;
  // ASSERT_EQ returns from this function, so the digest is not compared after a failed hash.
  ASSERT_EQ(sha256_file(path.c_str(), digest, &got_size), RESULT_SUCCESS) << path;
  EXPECT_EQ(got_size, size) << path;
  EXPECT_EQ(memcmp(digest, hash, 32), 0) << path;
}
