// libFuzzer target: the two texts the update check takes from the nodes. The
// first byte picks the reader: the version publication's validator or the
// legacy manifest parser. Traps when a reader answers outside its contract:
// an accepted publication that is not left as one date "YYYY-MM-DD" (a
// version when its year is 2000 to 2999), or a parsed legacy manifest with
// an unterminated field or a digest that is not 64 hexadecimal digits.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/fuzz_test_support.h"
#include "updates/update_check.h"
#include "updates/update_manifest.h"
#include "updates/version.h"

namespace {

using fuzz_scratch::check;

bool terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

void version_publication(const uint8_t* bytes, size_t size) {
  std::string text(reinterpret_cast<const char*>(bytes), size);
  const std::string before = text;
  const int ok = update_version_publication_check(text.data(), text.size());
  check(ok == 0 || ok == 1);
  if (!ok) {
    check(text == before);
    return;
  }
  const char* date = text.c_str();
  check(strlen(date) == 10 && date[4] == '-' && date[7] == '-');
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) check(date[i] >= '0' && date[i] <= '9');
  // Years the version numbers cover parse as versions.
  if (memcmp(date, "2", 1) == 0) check(version_parse(date, nullptr) == 1);
}

void legacy_manifest(const uint8_t* bytes, size_t size) {
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  std::unique_ptr<LegacyManifest> m(new LegacyManifest);
  if (legacy_manifest_parse(text.c_str(), m.get()) != 1) {
    check(m->version[0] == '\0' && m->filename[0] == '\0');
    return;
  }
  check(terminated(m->version, sizeof m->version) && terminated(m->filename, sizeof m->filename));
  check(terminated(m->download_base, sizeof m->download_base));
  check(terminated(m->release_notes, sizeof m->release_notes));
  check(strlen(m->sha256) == 64 && update_sha256_text_ok(m->server_sha256) &&
        update_sha256_text_ok(m->supervisor_sha256) && update_sha256_text_ok(m->control_sha256));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case kCases[] = {version_publication, legacy_manifest};
  return fuzz_scratch::dispatch(kCases, data, size);
}
