// libFuzzer target: the client's response parser against requests of every
// encryption type. Input: one selector byte (which request), then the frame.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/node_frame.h"

namespace {

// Fixed challenge and nonces make the request depend on the selector alone, so a failing input can
// be replayed.
const uint8_t kChallenge[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                0x18, 0x19, 0x1A, 0x1B, 0xD8, 0xE9, 0xED, 0xED};
const uint8_t kNonce[12] = {0x3A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const uint8_t kNonce8[8] = {1, 2, 3, 4, 5, 6, 7, 8};

struct Context {
  uint32_t type;
  uint8_t header_version;
  uint8_t group;
  uint8_t command;
};
// Selector byte modulo 8; 7 parses without a request.
const Context kContexts[7] = {{0, 1, 0, 0},  {1, 1, 1, 10}, {2, 1, 8, 82}, {8, 1, 1, 20},
                              {0, 2, 6, 61}, {8, 2, 16, 3}, {1, 1, 6, 76}};

// The two key halves get different bytes (0xA0 up, 0xC0 up), so mixing them up changes the result.
// Only type 8 is marked as a pair.
KeyMaterial make_key(uint32_t type) {
  KeyMaterial k{};
  k.kind = type;
  for (int i = 0; i < 16; i++) {
    k.key_a[i] = (uint8_t)(0xA0 + i);
    k.key_b[i] = (uint8_t)(0xC0 + i);
  }
  k.denomination_a = type == 8 ? 2 : 1;
  k.serial_a = type == 8 ? 1000 : 0x123456;
  k.denomination_b = 3;
  k.serial_b = 2000;
  k.has_pair = type == 8;
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const unsigned selector = data[0] % 8;
  NodeResponse resp;
  if (selector == 7) {
    kaldu_frame_parse_response(data + 1, size - 1, nullptr, &resp);
    node_response_free_body(&resp);
    return 0;
  }
  const Context& c = kContexts[selector];
  KeyMaterial key = make_key(c.type);
  NodeRequest r;
  node_request_init(&r);
  r.node_index = 5;
  r.group = c.group;
  r.command = c.command;
  r.enc_type = c.type;
  r.header_version = c.header_version;
  r.allow_plain_hv2 = 1;
  r.echo = 0x0708;
  // Type 0 has no key, so make_key's result is left unused for it.
  r.key = c.type ? &key : nullptr;
  memcpy(r.challenge, kChallenge, 16);
  r.challenge_made = 1;
  // Type 8 takes a 12-byte nonce, the other types 8 bytes.
  memcpy(r.nonce, c.type == 8 ? kNonce : kNonce8, c.type == 8 ? 12 : 8);
  r.nonce_made = 1;
  if (kaldu_frame_parse_response(data + 1, size - 1, &r, &resp) == RESULT_SUCCESS) {
    kaldu_response_proof_ok(&r, &resp);
    // A success that reports a length but no body would make callers read through null; the trap
    // turns it into a crash the fuzzer records.
    if (resp.body_len && !resp.body) __builtin_trap();
  }
  // This runs after a refused frame too, so the parser has to leave resp fit to free on each path.
  node_response_free_body(&resp);
  return 0;
}
