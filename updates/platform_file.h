// Platform hooks of the updater for installed files: the SHA-256 of a file
// as hexadecimal text, the check of a file against an expected SHA-256, and
// the free space of a folder that staging checks before it downloads.
// Component records, the server accept and the layout migration call only
// these, never the digest directly, so a platform may mean more by
// "verified" and a test can make both refuse.
//
// Return codes, shared by both hooks (stable: callers test them):
//   PLATFORM_FILE_OK            0  done (verify: the digest matches)
//   PLATFORM_FILE_BAD           1  bad argument, read failure, or (verify)
//                                  another digest
//   PLATFORM_FILE_MISSING       2  nothing at the path
//   PLATFORM_FILE_NOT_AVAILABLE 3  not available (only the test refusal)
//
// Any thread; the test switch is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int {
  PLATFORM_FILE_OK = 0,
  PLATFORM_FILE_BAD = 1,
  PLATFORM_FILE_MISSING = 2,
  PLATFORM_FILE_NOT_AVAILABLE = 3,
};

// 64 lower-case hexadecimal digits into `out` (at least 65 bytes). On any
// answer but PLATFORM_FILE_OK `out`, when given, is emptied.
int platform_file_sha256_hex(const char* path, char* out, size_t size);
// PLATFORM_FILE_OK only when `expected` is 64 hexadecimal digits equal
// (letter case ignored) to the file's SHA-256.
int platform_file_verify(const char* path, const char* expected_sha256);

// Bytes an unprivileged user may still write on the folder's file system
// (fs_free_space, whose test override it follows); 0 when it cannot be read. `user` is unused: the hook sits
// in the staging operations table, which hands every operation its user data.
uint64_t platform_free_space(void* user, const char* folder);

#ifdef OMBRIX_FAILPOINTS
// Test builds only: while on, both hooks answer PLATFORM_FILE_NOT_AVAILABLE
// (after their argument checks) and produce nothing, as on a platform that
// cannot digest installed files. Process-wide.
void platform_file_test_refuse(bool on);
#endif
