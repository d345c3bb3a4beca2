// libFuzzer target: the stored form of a send state revision
// (SendStateCheckpoint) and the checkpoint reader under it. Input: one
// selector byte, then the bytes. Selector mod 2:
//   0 the payload of a state slot: the slot is 1000 + the next byte mod 8,
//     the rest is the payload; an accepted record encodes back to the same
//     bytes;
//   1 a generic checkpoint record read field by field (numbers, strings,
//     texts, raw bytes) as the record decoders read them, which must stop
//     at the end without reading past it.
// Payloads lie in buffers of their own size so any read past them is seen.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/fuzz_test_support.h"
#include "mail/checkpoint_payload.h"
#include "mail/send_state_record.h"

namespace {

using fuzz_scratch::check;

void fuzz_state(const uint8_t* bytes, size_t size) {
  if (size < 1) return;
  const int64_t slot = SEND_STATE_FIRST_SLOT + bytes[0] % 8;
  const std::vector<uint8_t> payload(bytes + 1, bytes + size);
  SendStateRecord record;
  if (send_state_checkpoint_decode(payload.data(), payload.size(), slot, &record) != RESULT_SUCCESS) {
    SendStateRecord zero;
    memset(&zero, 0, sizeof zero);
    check(memcmp(&record, &zero, sizeof zero) == 0);
    return;
  }
  check(record.revision == slot - (SEND_STATE_FIRST_SLOT - 1));
  check(record.state >= SEND_STATE_QUEUED && record.state <= SEND_STATE_STOPPED_DRAFT);
  const size_t text_length = strlen(record.text);
  check(text_length <= SEND_STATE_TEXT_MAX && payload.size() == SEND_STATE_CHECKPOINT_FIXED + text_length);
  PayloadBuilder builder;
  payload_builder_init(&builder);
  check(send_state_checkpoint_encode(&record, &builder) == RESULT_SUCCESS);
  check(builder.length == payload.size() && memcmp(builder.data, payload.data(), payload.size()) == 0);
  payload_builder_free(&builder);
}

void fuzz_reader(const uint8_t* bytes, size_t size) {
  const std::vector<uint8_t> payload(bytes, bytes + size);
  PayloadReader reader;
  payload_reader_init(&reader, payload.data(), payload.size());
  payload_read_head(&reader, size > 15 ? payload[15] : 0);
  // The low bits of each field's first byte pick the next read.
  while (reader.ok && reader.position < reader.length) {
    const size_t before = reader.position;
    switch (payload[before] % 4) {
      case 0:
        payload_read_u64(&reader);
        break;
      case 1: {
        size_t length = 0;
        uint8_t* string = payload_read_string(&reader, &length);
        if (string) check(string[length] == 0 && reader.position <= reader.length);
        free(string);
        break;
      }
      case 2: {
        char text[64];
        if (payload_read_text(&reader, text, sizeof text)) check(strlen(text) < sizeof text);
        break;
      }
      default: {
        uint8_t raw[16];
        payload_read_bytes(&reader, raw, sizeof raw);
        break;
      }
    }
    check(reader.position <= reader.length);
    if (reader.ok) check(reader.position > before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return fuzz_scratch::quiet_init(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fuzz_scratch::Case kCases[] = {fuzz_state, fuzz_reader};
  return fuzz_scratch::dispatch(kCases, data, size);
}
