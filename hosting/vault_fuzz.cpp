// libFuzzer target for the vault's readers: the input as "cs_vault.bin"
// (first byte 0) or as "cs_vault.provisioned" (first byte 1). A vault that
// loads must save to the very bytes it was read from and load again alike;
// a provisioning record gives -1 or votes 0..25.

#include <cstdint>
#include <cstring>
#include <string>

#include "core/file_io.h"
#include "core/fuzz_test_support.h"
#include "hosting/vault.h"

namespace {

using fuzz_scratch::check;

void fuzz_vault(const uint8_t* data, size_t size) {
  const std::string path = fuzz_scratch::path("in/" VAULT_FILE_NAME);
  const std::string again = fuzz_scratch::path("out/" VAULT_FILE_NAME);
  if (!fuzz_scratch::write(path, data, size)) return;
  VaultKeySet set;
  vault_init(&set);
  if (vault_load(&set, path.c_str()) == 0) {
    check(set.loaded == 1 && size == VAULT_HEADER_SIZE + (size_t)set.slot_count * VAULT_SLOT_SIZE);
    check(vault_save(&set, again.c_str()) == 0);
    std::string saved;
    check(file_io_read_file(again.c_str(), &saved, size + 1) == RESULT_SUCCESS);
    check(saved.size() == size && memcmp(saved.data(), data, size) == 0);
    VaultKeySet reread;
    vault_init(&reread);
    check(vault_load(&reread, again.c_str()) == 0 && reread.slot_count == set.slot_count);
    for (uint32_t i = 0; i < set.slot_count; i++) {
      const VaultKeySlot* s = vault_find_key(&reread, set.slots[i].key_id);
      check(s != nullptr);
    }
    vault_release(&reread);
  } else {
    check(set.slot_count == 0 && set.slots == nullptr && set.loaded == 0);
  }
  vault_release(&set);
}

void fuzz_record(const uint8_t* data, size_t size) {
  const std::string folder = fuzz_scratch::folder() + "/record";
  const std::string path = fuzz_scratch::path("record/" VAULT_PROVISIONED_FILE_NAME);
  if (!fuzz_scratch::write(path, data, size)) return;
  const int votes = vault_provisioned_votes(folder.c_str(), 3, 0x1234, 1);
  check(votes >= -1 && votes <= VAULT_MAX_VOTES);
}

const fuzz_scratch::Case kCases[] = {fuzz_vault, fuzz_record};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_scratch::dispatch(kCases, data, size);
}
