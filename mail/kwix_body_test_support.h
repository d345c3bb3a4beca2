// The wire container of an outgoing message, for the test harnesses that
// send or receive one (header only).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kwix/kwix_outgoing.h"

namespace mailtest {

// The wire container of `m` (empty when it does not encode).
inline std::vector<uint8_t> wire_body(const KwixOutgoingMessage& m) {
  uint8_t* bytes = nullptr;
  size_t length = 0;
  if (kwix_encode_wire_body(&m, &bytes, &length) != RESULT_SUCCESS) return {};
  std::vector<uint8_t> out(bytes, bytes + length);
  free(bytes);
  return out;
}

}  // namespace mailtest
