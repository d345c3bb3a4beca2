// Test-only: the stripe files of an object, as an uploader makes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "transfer/object_receive.h"
#include "transfer/stripe.h"

namespace stripe_test {

// The stripe files of `data`: blocks of d MiB, each split bit-interleaved over
// the d data stripes, parity (the XOR of the pieces) last.
inline std::vector<std::vector<uint8_t>> make_stripes(const std::vector<uint8_t>& data, int d) {
  std::vector<std::vector<uint8_t>> out(d + 1);
  const size_t block = (size_t)d * OBJECT_STRIPE_BLOCK;
  for (size_t off = 0; off < data.size(); off += block) {
    const size_t len = std::min(block, data.size() - off);
    uint8_t* s[STRIPE_MAX_DATA] = {};
    size_t l[STRIPE_MAX_DATA] = {};
    EXPECT_EQ(stripe_split(data.data() + off, len, d, s, l), RESULT_SUCCESS);
    uint8_t* p = nullptr;
    size_t pl = 0;
    EXPECT_EQ(stripe_parity_build(s, l, d, &p, &pl), RESULT_SUCCESS);
    for (int i = 0; i < d; i++) {
      out[i].insert(out[i].end(), s[i], s[i] + l[i]);
      stripe_buffer_free(s[i]);
    }
    out[d].insert(out[d].end(), p, p + pl);
    stripe_buffer_free(p);
  }
  return out;
}

}  // namespace stripe_test
