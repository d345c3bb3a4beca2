/*
 * Turns a hex test vector into bytes, two digits to a byte.
 */
#include "core/core_test_support.h"

#include "core/wire_codec.h"

std::vector<uint8_t> test_hex(const std::string& hex) {
  std::vector<uint8_t> out(hex.size() / 2);
  hex_decode(hex.c_str(), out.data(), out.size());
  return out;
}
