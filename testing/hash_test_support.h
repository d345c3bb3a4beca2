// Test support: checks on a file's SHA-256.
#pragma once

#include <cstdint>
#include <string>

// Checks (gtest) that the file at `path` can be hashed, holds `size` bytes
// and has the SHA-256 `hash` (32 bytes). A failed hash is a fatal failure of
// the calling test (check HasFatalFailure() when it matters).
void test_expect_file_sha256(const std::string& path, uint64_t size, const uint8_t* hash);
