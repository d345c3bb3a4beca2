// libFuzzer target: the stripe geometry a received tell names, as
// object_receive_by_manifest reads it before anything else (the stripe
// count, the parity index, the stripe size). Input: the object size (eight
// bytes, big-endian), the server count (a signed byte: the tell's count as
// stored may be anything), then four bytes per server entry (stripe index,
// stripe type, server byte, kind). The wallet path is one the data folder
// can never hold, so a receive whose geometry passes stops at its staging
// step. Traps when a refused receive leaves anything in the data folder or
// answers without its reason.
#include <dirent.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/fs_durable.h"
#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"
#include "transfer/object_receive.h"

using fuzz_scratch::check;

namespace {

bool folder_empty(const std::string& folder) {
  DIR* d = opendir(folder.c_str());
  if (!d) return true;
  int n = 0;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) n++;
  closedir(d);
  return n == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init_in_scratch(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  ObjectManifestEntry entry{};
  entry.storage_protocol = 1;
  entry.hash_algorithm = 1;
  entry.size_bytes = be_get64(data);
  if (entry.size_bytes == 0) return 0;
  ObjectReceiveTell tell{};
  tell.server_count = (int8_t)data[8];
  const uint8_t* rest = data + 9;
  const size_t entries = (size - 9) / 4;
  for (size_t i = 0; i < entries && i < OBJECT_RECEIVE_MAX_SERVERS; i++) {
    ObjectReceiveServer& s = tell.servers[i];
    s.stripe_index = rest[4 * i];
    s.stripe_type = rest[4 * i + 1];
    s.server_byte = rest[4 * i + 2];
    s.kind = rest[4 * i + 3];
  }
  static const std::string wallet = "/" + std::string(4 * FS_PATH_SIZE, 'w');
  const std::string destination = fuzz_scratch::folder() + "/object.bin";
  ObjectReceiveSummary summary;
  char error[256];
  const CoreResult rc =
      object_receive_by_manifest(&tell, &entry, wallet.c_str(), destination.c_str(), &summary, error, sizeof error);
  check(rc != RESULT_SUCCESS && summary.operation_count == 0);
  check(rc != RESULT_ERROR || strcmp(error, "The revised-manifest stripe geometry is invalid") == 0);
  check(folder_empty(fuzz_scratch::folder()));
  return 0;
}
