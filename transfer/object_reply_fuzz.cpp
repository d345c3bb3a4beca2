// libFuzzer target: the Object Transfer reply decoder and the readers of the
// trailing entries. Input: one selector byte (the command, 76 + selector mod
// 9), then the reply body. Every decoded view must lie inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "transfer/object_cmd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t command = (uint8_t)(OBJECT_CMD_BEGIN + data[0] % 9);
  const uint8_t* body = data + 1;
  const size_t length = size - 1;
  ObjectReply reply;
  if (object_reply_decode(command, body, length, &reply) != RESULT_SUCCESS) return 0;
  if (reply.data_length > 0 && (reply.data < body || reply.data + reply.data_length > body + length)) abort();
  if (reply.length != object_reply_length(command)) abort();
  if (command == OBJECT_CMD_TRANSFER_STATUS) {
    for (size_t i = 0; i < reply.status.count; i++) {
      uint64_t offset = 0, len = 0;
      if (object_status_extent_get(reply.data, reply.data_length, i, &offset, &len) != RESULT_SUCCESS) abort();
    }
  }
  if (command == OBJECT_CMD_CAPABILITIES) {
    for (size_t i = 0; i < reply.caps.class_count; i++) {
      ObjectCapsClass c;
      (void)object_caps_class_get(reply.data, reply.data_length, i, &c);
    }
  }
  if (command == OBJECT_CMD_GET_RANGE && reply.data_length != reply.get_range.returned_length) abort();
  if (length >= OBJECT_MANIFEST_ENTRY_SIZE) {
    ObjectManifestEntry e;
    uint8_t again[OBJECT_MANIFEST_ENTRY_SIZE];
    if (object_manifest_entry_decode(body, &e) == RESULT_SUCCESS) (void)object_manifest_entry_encode(&e, again);
  }
  return 0;
}
