// libFuzzer target: the node-side version-2 request parser, then a reply to
// whatever it accepted. The key is chosen from the frame's type byte.
#include <cstddef>
#include <cstdint>

#include "core/node_server_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t key[32];
  for (int i = 0; i < 16; i++) {
    key[i] = (uint8_t)(0xA0 + i);
    key[16 + i] = (uint8_t)(0xC0 + i);
  }
  const EncTypeDescriptor* d = size > 16 ? enc_type_descriptor(data[16]) : nullptr;
  const size_t key_len = d ? d->key_len : 0;
  KalduHv2Request q;
  if (kaldu_frame_parse_hv2_request(data, size, key_len ? key : nullptr, key_len, &q) == RESULT_SUCCESS) {
    if (q.body_len < 16 || !q.body) __builtin_trap();
    uint8_t* f = nullptr;
    size_t n = 0;
    uint8_t proof[16] = {0};
    if (kaldu_frame_build_response(q.node_index, 0, 250, q.byte3, q.echo, q.enc_type, key_len ? key : nullptr, key_len,
                                   q.nonce, proof, q.body + 16, q.body_len - 16, 0, &f, &n) == RESULT_SUCCESS) {
      kaldu_frame_free(f, n);
    }
  }
  kaldu_hv2_request_free(&q);
  return 0;
}
