// libFuzzer target: the kwix readers outside the document decoder. Input:
// one selector byte, then the bytes. Selector mod 4: 0 a paged-attachment
// meta value, 1 a message's meta pairs (the shared-secret probe), 2 a compose
// file as left on disk, 3 a zlib stream inflated to the length its first four
// bytes declare (at most 64 KiB).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/fuzz_test_support.h"
#include "core/wire_codec.h"
#include "kwix/kwix_arena.h"
#include "kwix/kwix_compose.h"
#include "kwix/kwix_compress.h"
#include "kwix/kwix_outgoing.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void fuzz_paged(const uint8_t* data, size_t size) {
  std::vector<uint8_t> value(data, data + size);
  uint8_t algorithm = 0;
  uint64_t uncompressed = 0, stored = 0;
  const int rc = kwix_paged_attachment_parse(value.data(), value.size(), &algorithm, &uncompressed, &stored);
  check(rc == 0 || rc == 1);
  if (rc == 1) check(size >= 17);
  kwix_paged_attachment_parse(value.data(), value.size(), nullptr, nullptr, nullptr);
}

void fuzz_compose(const uint8_t* data, size_t size) {
  const std::string file = fuzz_scratch::path("draft.kwix");
  if (!fuzz_scratch::write(file, data, size)) return;
  uint8_t* out = nullptr;
  size_t length = 0;
  if (compose_file_read(file.c_str(), &out, &length) == 1) {
    check(out != nullptr && length == size && memcmp(out, data, size) == 0);
    free(out);
  }
}

void fuzz_inflate(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint64_t declared = be_get32(data) % (1u << 16);
  KwixArena arena;
  if (kwix_arena_init(&arena, 1 << 16) != KWIX_OK) return;
  arena.max_bytes = 8ull << 20;
  std::vector<uint8_t> blob(data + 4, data + size);
  const uint8_t* out = nullptr;
  uint64_t out_length = 0;
  if (kwix_zlib_inflate(blob.data(), blob.size(), declared, &arena, &out, &out_length) == KWIX_OK) {
    check(out_length == declared);
    KwixSlice styles, text;
    kwix_blob_split(out, out_length, &styles, &text);
  }
  kwix_arena_free(&arena);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  switch (data[0] % 4) {
    case 0:
      fuzz_paged(body, length);
      break;
    case 1: {
      std::vector<uint8_t> bytes(body, body + length);
      const int rc = kwix_has_shared_secret(bytes.data(), bytes.size());
      check(rc >= -1 && rc <= 1);
      break;
    }
    case 2:
      fuzz_compose(body, length);
      break;
    default:
      fuzz_inflate(body, length);
      break;
  }
  return 0;
}
