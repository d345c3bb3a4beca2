// libFuzzer target: the updater's readers of outside text. The first byte
// picks the reader: the component manifest (with its kind, the publication
// check and the legacy parser over the same text), a themes record, or a
// server record (either form). Traps when a reader answers outside its
// contract: an accepted manifest whose values break the rules it checked, a
// record that reads with impossible counts, or a read record that does not
// read back the same once written.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "core/fuzz_test_support.h"
#include "updates/component_record.h"
#include "updates/update_manifest.h"
#include "updates/version.h"

namespace {

using fuzz_scratch::check;

bool terminated(const char* s, size_t size) { return memchr(s, 0, size) != nullptr; }

void manifest(const uint8_t* bytes, size_t size) {
  const char* text = reinterpret_cast<const char*>(bytes);
  static UpdateManifest* const m = new UpdateManifest;
  char message[64];
  int ok = update_manifest_validate(text, size, m, message, sizeof message);
  int kind = update_manifest_kind(text, size);
  int published = update_manifest_publication_check(text, size);
  check(kind >= -1 && kind <= 1);
  check(ok == 0 || (kind == 1 && published == 1));
  if (ok) {
    check(message[0] == '\0');
    check(terminated(m->download_base, sizeof m->download_base) && update_url_allowed(m->download_base));
    for (const ManifestComponent& c : m->components) {
      check(c.file_count == 0 || c.file_count == 1 || c.file_count == 3);
      check(c.file_count == 0 || version_parse(c.version, nullptr) == 1);
      for (uint64_t i = 0; i < c.file_count; i++) {
        check(update_name_ok(c.files[i].file));
        check(update_sha256_text_ok(c.files[i].sha256));
        check(c.files[i].size >= 1 && c.files[i].size <= UPDATE_FILE_SIZE_MAX);
      }
    }
    check(m->components[COMPONENT_CLIENT].file_count == 1 && m->components[COMPONENT_SERVER].file_count == 3);
  } else {
    check(strcmp(message, UPDATE_MANIFEST_MESSAGE) == 0 && m->download_base[0] == '\0');
  }
  std::string copy(text, size);
  LegacyManifest legacy;
  if (legacy_manifest_parse(copy.c_str(), &legacy)) {
    check(terminated(legacy.version, sizeof legacy.version) && terminated(legacy.filename, sizeof legacy.filename));
    check(strlen(legacy.sha256) == UPDATE_SHA256_HEX_LENGTH && update_sha256_text_ok(legacy.server_sha256));
    check(legacy.filename[0] != '\0');
  }
}

bool same_record(const ComponentRecord& a, const ComponentRecord& b) {
  if (a.kind != b.kind || a.state != b.state || a.unverified != b.unverified || a.file_count != b.file_count)
    return false;
  if (strcmp(a.installed_version, b.installed_version) != 0 || strcmp(a.candidate_version, b.candidate_version) != 0 ||
      strcmp(a.transaction_id, b.transaction_id) != 0 || strcmp(a.last_error, b.last_error) != 0)
    return false;
  for (uint64_t i = 0; i < a.file_count; i++)
    if (strcmp(a.files[i].relative_path, b.files[i].relative_path) != 0 ||
        strcmp(a.files[i].sha256, b.files[i].sha256) != 0 || a.files[i].size != b.files[i].size)
      return false;
  return true;
}

void record(uint32_t kind, const uint8_t* bytes, size_t size) {
  static const std::string data = [] {
    fuzz_scratch::path("data/Server/x");
    fuzz_scratch::path("data/Themes/x");
    return fuzz_scratch::folder() + "/data";
  }();
  char path[COMPONENT_PATH_MAX + 1];
  check(component_record_path(data.c_str(), kind, path, sizeof path));
  check(fuzz_scratch::write(path, bytes, size));
  // Large (86 KB each): kept between inputs rather than allocated per read.
  static ComponentRecord* const r = new ComponentRecord;
  static ComponentRecord* const again = new ComponentRecord;
  if (!component_record_read(data.c_str(), nullptr, kind, r)) {
    check(r->kind == kind && (r->state == COMPONENT_STATE_ABSENT || r->state == COMPONENT_STATE_FAILED));
    return;
  }
  check(r->kind == kind && r->state <= COMPONENT_STATE_FAILED && r->file_count <= COMPONENT_MAX_FILES);
  check(kind != COMPONENT_SERVER || r->file_count == 0);  // no programs lie in the scratch Server
  // What was read writes back and reads again the same.
  check(component_record_write(path, r) == 1);
  check(component_record_read(data.c_str(), nullptr, kind, again) == 1);
  check(same_record(*r, *again));
}

void themes_record(const uint8_t* bytes, size_t size) { record(COMPONENT_THEMES, bytes, size); }
void server_record(const uint8_t* bytes, size_t size) { record(COMPONENT_SERVER, bytes, size); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case kCases[] = {manifest, themes_record, server_record};
  return fuzz_scratch::dispatch(kCases, data, size);
}
