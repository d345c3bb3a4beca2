// Test support: test bytes, and checks on a file's SHA-256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// `n` bytes of a fixed pseudo-random pattern (xorshift32) for `seed`: the
// same bytes for the same seed, other bytes for another.
std::vector<uint8_t> test_pattern_bytes(size_t n, uint32_t seed);

// Checks (gtest) that the file at `path` can be hashed, holds `size` bytes
// and has the SHA-256 `hash` (32 bytes). A failed hash is a fatal failure of
// the calling test (check HasFatalFailure() when it matters).
void test_expect_file_sha256(const std::string& path, uint64_t size, const uint8_t* hash);
