// libFuzzer target for the KWIX writer: any document the decoder reads is
// re-encoded with the options taken from it. Whatever the writer accepts must
// read back with every section parsed and re-encode to the same bytes. One
// exception: text the reader could not parse is written as raw bytes with only
// line ends normalised, and may then parse into items the writer's stricter
// item check refuses (a link start inside an open link); that refusal is fine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kwix/kwix_decode.h"
#include "kwix/kwix_writer.h"

namespace {

bool encode_from(const KwixDocument& doc, KwixArena* arena, KwixSlice* out) {
  KwixWriteOptions opt;
  kwix_write_options_from(&doc, &opt);
  return kwix_encode(&doc, &opt, arena, out) == KWIX_OK;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KwixArena arena;
  if (kwix_arena_init(&arena, 1 << 16) != KWIX_OK) return 0;
  arena.max_bytes = 64ull << 20;
  KwixDocument doc;
  KwixSlice first = {nullptr, 0};
  if (kwix_decode(data, size, nullptr, &doc, &arena) == KWIX_OK && encode_from(doc, &arena, &first)) {
    KwixDocument again;
    if (kwix_decode(first.data, (size_t)first.length, nullptr, &again, &arena) != KWIX_OK) abort();
    if (again.version == KWIX_VERSION_V1 &&
        (!again.styles_parsed || !again.text_parsed || (again.resources_raw.length && !again.resources_parsed)))
      abort();
    KwixSlice second = {nullptr, 0};
    KwixWriteOptions opt;
    kwix_write_options_from(&again, &opt);
    KwixStatus st = kwix_encode(&again, &opt, &arena, &second);
    if (st == KWIX_BAD_SECTION && !doc.text_parsed) {
      kwix_arena_free(&arena);
      return 0;
    }
    if (st != KWIX_OK) abort();
    if (second.length != first.length || std::memcmp(second.data, first.data, (size_t)first.length) != 0) abort();
  }
  kwix_arena_free(&arena);
  return 0;
}
