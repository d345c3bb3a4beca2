// libFuzzer target: object record files as a damaged disk or a hostile
// process could leave them in the objects folder. Input: the record file.
// The codec must round-trip whatever it accepts; the store's scan must load
// exactly the records it accepts (a committed one only beside a data file of
// its size) and nothing it refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"
#include "server/object_store.h"

namespace {

using fuzz_scratch::check;

// Data files are written for committed records up to this size.
constexpr uint64_t kMaxDataSize = 4096;

std::string generation_name(const StoredObject& o, const char* ext) {
  char hex[33];
  hex_encode_lower(o.object_id, 16, hex);
  return std::string(hex) + "." + std::to_string(o.file_type) + "." + std::to_string(o.generation) + "." + ext;
}

void check_round_trip(const uint8_t* data, size_t size, StoredObject* decoded, bool* valid) {
  *valid = object_record_decode(data, size, decoded);
  if (!*valid) return;
  uint8_t encoded[OBJECT_RECORD_SIZE];
  object_record_encode(decoded, encoded);
  StoredObject again;
  check(object_record_decode(encoded, sizeof encoded, &again));
  uint8_t encoded_again[OBJECT_RECORD_SIZE];
  object_record_encode(&again, encoded_again);
  check(memcmp(encoded, encoded_again, sizeof encoded) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init_in_scratch(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StoredObject decoded;
  bool valid = false;
  check_round_trip(data, size, &decoded, &valid);

  const std::string storage = fuzz_scratch::folder() + "/store";
  const std::string objects = storage + "/objects";
  fuzz_scratch::path("store/objects/tmp/x");
  const std::string record = objects + "/fuzzed.rec";
  if (!fuzz_scratch::write(record, data, size)) abort();
  std::string data_file;
  const bool with_data = valid && decoded.state == OBJECT_COMMITTED && decoded.size <= kMaxDataSize;
  if (with_data) {
    data_file = objects + "/" + generation_name(decoded, "dat");
    std::string bytes((size_t)decoded.size, 'd');
    if (!fuzz_scratch::write(data_file, (const uint8_t*)bytes.data(), bytes.size())) abort();
  }

  ObjectStore store;
  check(object_store_open(&store, storage.c_str()) == 0);
  const bool expect_loaded = valid && (decoded.state != OBJECT_COMMITTED || with_data);
  {
    RecursiveMutexLock guard(store.lock);
    check(store.objects.size() == (expect_loaded ? 1u : 0u));
    if (expect_loaded) {
      StoredObject* found = object_store_find_object(&store, decoded.object_id, decoded.file_type);
      check(found != nullptr && found->generation == decoded.generation && found->size == decoded.size);
    }
  }
  object_store_close(&store);
  remove(record.c_str());
  if (!data_file.empty()) remove(data_file.c_str());
  return 0;
}
