// libFuzzer target: the simulated node's request decoding (header versions 1
// and 2, every type) and its reply. The node answers as the index the frame
// names, and knows the key coins and locker of the seed frames.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/node_frame.h"
#include "testnet/node_request.h"

namespace {

bool coin_an(void*, int, int8_t dn, uint32_t sn, uint8_t out[16]) {
  const bool b = dn == 3 && sn == 2000;
  if (!b && !(dn == 1 && sn == 0x123456) && !(dn == 2 && sn == 1000)) return false;
  for (int i = 0; i < 16; i++) out[i] = (uint8_t)((b ? 0xC0 : 0xA0) + i);
  return true;
}

bool locker_key(void*, int, const uint8_t id[5], uint8_t out[16]) {
  static const uint8_t kLocker[16] = {0x05, 0x00, 0x12, 0x34, 0x56, 0x60, 0x61, 0x62,
                                      0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A};
  if (memcmp(id, kLocker, 5) != 0) return false;
  memcpy(out, kLocker, 16);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const TestnetKeyLookup keys = {coin_an, locker_key, nullptr};
  const int node = size > 2 ? data[2] % 25 : 0;
  TestnetRequest q;
  testnet_request_decode(data, size, node, &keys, &q);
  if (q.payload_len && !q.payload) __builtin_trap();
  uint8_t* f = nullptr;
  size_t n = 0;
  const uint8_t status = q.refusal ? q.refusal : 250;
  if (testnet_reply_build(&q, node, status, q.payload, q.payload_len, 1, 0, &f, &n) == RESULT_SUCCESS) {
    if (n < KALDU_RESPONSE_HEADER) __builtin_trap();
    kaldu_frame_free(f, n);
  }
  testnet_request_free(&q);
  return 0;
}
