// libFuzzer target: the layout-migration journal ("migration.txt") as a
// damaged disk or a hand edit could leave it. The input is the whole file.
// Traps when the view holds a state outside the three helper states, a
// digest that is neither empty nor 64 characters, a flag other than 0 or 1,
// or when appending the view's own lines (digests without line ends) to a fresh journal does not read
// back as the same view.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"
#include "updates/migration_journal.h"

namespace {

using fuzz_scratch::check;

void check_view(const MigrationJournal& j) {
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    check(j.helper_state[h] >= MIGRATION_HELPER_NONE && j.helper_state[h] <= MIGRATION_HELPER_REMOVED);
    const size_t digest = strnlen(j.helper_sha256[h], sizeof j.helper_sha256[h]);
    check(digest == 0 || digest == MIGRATION_SHA256_HEX);
  }
  for (uint8_t flag : {j.registry_done, j.component_done, j.helpers_done, j.settings_done}) check(flag <= 1);
}

// Writes the view as journal lines: what a run would have appended to reach it.
bool write_view(const std::string& path, const MigrationJournal& j) {
  bool ok = true;
  for (int h = 0; h < MIGRATION_HELPER_COUNT; h++) {
    const std::string key = std::string(MIGRATION_KEY_HELPER_PREFIX) + kMigrationHelperNames[h];
    if (j.helper_sha256[h][0] != '\0') {
      ok = ok && migration_journal_append(path.c_str(), nullptr, key.c_str(),
                                          (std::string(MIGRATION_VALUE_PUBLISHED) + j.helper_sha256[h]).c_str()) == 0;
    }
    if (j.helper_state[h] == MIGRATION_HELPER_REMOVED) {
      ok = ok && migration_journal_append(path.c_str(), nullptr, key.c_str(), MIGRATION_VALUE_REMOVED) == 0;
    }
  }
  const struct {
    const char* key;
    uint8_t flag;
  } flags[] = {{MIGRATION_KEY_REGISTRY, j.registry_done},
               {MIGRATION_KEY_COMPONENT, j.component_done},
               {MIGRATION_KEY_HELPERS, j.helpers_done},
               {MIGRATION_KEY_SETTINGS, j.settings_done}};
  for (const auto& f : flags) {
    if (f.flag) ok = ok && migration_journal_append(path.c_str(), nullptr, f.key, MIGRATION_VALUE_DONE) == 0;
  }
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = fuzz_scratch::path("migration.txt");
  if (!fuzz_scratch::write(file, data, size)) return 0;
  MigrationJournal view;
  check(migration_journal_read(file.c_str(), &view) == 0);
  check_view(view);

  // A digest with a line end inside cannot be written back as one line.
  for (const char* digest : view.helper_sha256) {
    if (strpbrk(digest, "\r\n") != nullptr) return 0;
  }
  const std::string again = fuzz_scratch::path("again.txt");
  // Emptied rather than removed: a journal made afresh syncs every folder above it.
  if (!fuzz_scratch::write(again, nullptr, 0) || !write_view(again, view)) return 0;
  MigrationJournal back;
  check(migration_journal_read(again.c_str(), &back) == 0);
  check(memcmp(&back, &view, sizeof view) == 0);
  return 0;
}
