/*
 * Computes the SHA-256 of an installed file and compares it with an expected one. Both hooks check
 * their arguments, then ask refused(), then pass on the code digest_hex gives, so a bad argument
 * is reported even while a test refuses. The free-space query stands apart and ignores that
 * switch.
 */
#include "updates/platform_file.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/crypto.h"
#include "core/fs_durable.h"
#include "core/wire_codec.h"
#include "updates/update_manifest.h"

namespace {

#ifdef OMBRIX_FAILPOINTS
std::atomic<bool> g_refuse{false};
#endif

bool refused() {
#ifdef OMBRIX_FAILPOINTS
  return g_refuse.load();
#else
  return false;
#endif
}

// The file's digest as lower-case hex; the hook codes.
int digest_hex(const char* path, char out[65]) {
  struct stat st;
  // ENOTDIR means a parent in the path is not a folder, so nothing can be there either. Other
  // failures, such as denied access, are not reported as missing.
  if (stat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? PLATFORM_FILE_MISSING : PLATFORM_FILE_BAD;
  if (!S_ISREG(st.st_mode)) return PLATFORM_FILE_BAD;
  uint8_t digest[32];
  if (sha256_file(path, digest, nullptr) != RESULT_SUCCESS) return PLATFORM_FILE_BAD;
  hex_encode_lower(digest, sizeof digest, out);
  return PLATFORM_FILE_OK;
}

// Folds A to F only, the capitals that hexadecimal text can hold.
char lower(char c) { return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

int platform_file_sha256_hex(const char* path, char* out, size_t size) {
  // Comes before the argument checks, so a buffer too small for a digest is emptied too.
  if (out && size > 0) out[0] = '\0';
  if (path == nullptr || path[0] == '\0' || out == nullptr || size < UPDATE_SHA256_HEX_LENGTH + 1)
    return PLATFORM_FILE_BAD;
  if (refused()) return PLATFORM_FILE_NOT_AVAILABLE;
  char hex[65];
  int rc = digest_hex(path, hex);
  if (rc == PLATFORM_FILE_OK) memcpy(out, hex, sizeof hex);
  return rc;
}

int platform_file_verify(const char* path, const char* expected_sha256) {
  if (path == nullptr || path[0] == '\0' || !update_sha256_text_ok(expected_sha256)) return PLATFORM_FILE_BAD;
  if (refused()) return PLATFORM_FILE_NOT_AVAILABLE;
  char hex[65];
  int rc = digest_hex(path, hex);
  if (rc != PLATFORM_FILE_OK) return rc;
  for (size_t i = 0; i < UPDATE_SHA256_HEX_LENGTH; i++)
    if (hex[i] != lower(expected_sha256[i])) return PLATFORM_FILE_BAD;
  return PLATFORM_FILE_OK;
}

uint64_t platform_free_space(void* user, const char* folder) {
  (void)user;
  uint64_t bytes = 0;
  return fs_free_space(folder, &bytes) ? bytes : 0;
}

#ifdef OMBRIX_FAILPOINTS
void platform_file_test_refuse(bool on) { g_refuse.store(on); }
#endif
