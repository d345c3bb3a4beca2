#include "hosting/vault.h"

#include <cstring>

#include "core/crypto.h"
#include "core/wire_codec.h"

void vault_init(VaultKeySet* set) {
  if (set) memset(set, 0, sizeof *set);
}

uint32_t vault_crc32(const void* data, size_t length) { return crc32(data, length); }

void vault_wipe(void* buffer, size_t length) {
  if (buffer && length > 0) crypto_wipe(buffer, length);
}
