#include "transfer/stripe.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes of a stripe buffer, which it frees.
Bytes take(uint8_t* out, size_t len) {
  Bytes r(out, out + len);
  stripe_buffer_free(out);
  return r;
}

// A split result as vectors; frees the stripe buffers.
std::vector<Bytes> split(const Bytes& src, int d) {
  uint8_t* s[STRIPE_MAX_DATA];
  size_t n[STRIPE_MAX_DATA];
  EXPECT_EQ(stripe_split(src.data(), src.size(), d, s, n), RESULT_SUCCESS);
  std::vector<Bytes> out;
  for (int i = 0; i < d; i++) out.push_back(take(s[i], n[i]));
  return out;
}

// Pointers to the stripes and their lengths, as the stripe calls take them.
struct StripeViews {
  explicit StripeViews(const std::vector<Bytes>& stripes) {
    for (const Bytes& s : stripes) {
      p.push_back(s.data());
      n.push_back(s.size());
    }
  }
  std::vector<const uint8_t*> p;
  std::vector<size_t> n;
};

Bytes parity_of(const std::vector<Bytes>& stripes) {
  const StripeViews v(stripes);
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(stripe_parity_build(v.p.data(), v.n.data(), (int)stripes.size(), &out, &len), RESULT_SUCCESS);
  return take(out, len);
}

Bytes join(const std::vector<Bytes>& stripes, size_t length) {
  const StripeViews v(stripes);
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(stripe_join(v.p.data(), v.n.data(), (int)stripes.size(), length, &out, &len), RESULT_SUCCESS);
  return take(out, len);
}

// The layout straight from its definition, one bit at a time.
std::vector<Bytes> reference_split(const Bytes& src, int d) {
  const size_t s = (src.size() + d - 1) / d;
  std::vector<Bytes> out(d, Bytes(s, 0));
  for (size_t g = 0; g < src.size() * 8; g++) {
    if (src[g / 8] >> (g % 8) & 1) {
      const size_t bit = g / d;
      out[g % d][bit / 8] |= (uint8_t)(1u << (bit % 8));
    }
  }
  return out;
}

TEST(Stripe, SmallExamplesByteForByte) {
  const Bytes abc = {'a', 'b', 'c'};
  std::vector<Bytes> two = split(abc, 2);
  EXPECT_EQ(two[0], (Bytes{0x89, 0x09}));
  EXPECT_EQ(two[1], (Bytes{0x54, 0x05}));
  EXPECT_EQ(parity_of(two), (Bytes{0xDD, 0x0C}));
  EXPECT_EQ(join(two, 3), abc);

  std::vector<Bytes> three = split(abc, 3);
  EXPECT_EQ(three[0], (Bytes{0x8D}));
  EXPECT_EQ(three[1], (Bytes{0xB0}));
  EXPECT_EQ(three[2], (Bytes{0x32}));
  EXPECT_EQ(parity_of(three), (Bytes{0x0F}));

  const Bytes abcd = {'a', 'b', 'c', 'd'};
  std::vector<Bytes> t4 = split(abcd, 3);
  EXPECT_EQ(t4[0], (Bytes{0x8D, 0x04}));
  EXPECT_EQ(t4[1], (Bytes{0xB0, 0x00}));
  EXPECT_EQ(t4[2], (Bytes{0x32, 0x03}));
  EXPECT_EQ(parity_of(t4), (Bytes{0x0F, 0x07}));
  EXPECT_EQ(join(t4, 4), abcd);
}

TEST(Stripe, EdgeGeometries) {
  // d = 1: the stripe is the source, and so is its parity.
  const Bytes src = {1, 2, 3, 250};
  std::vector<Bytes> one = split(src, 1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], src);
  EXPECT_EQ(parity_of(one), src);
  EXPECT_EQ(join(one, src.size()), src);

  // d = 24 over one byte: stripes 0..7 carry bits 0..7 in their bit 0.
  const Bytes b = {0xA5};
  std::vector<Bytes> many = split(b, 24);
  for (int i = 0; i < 24; i++) {
    ASSERT_EQ(many[i].size(), 1u);
    EXPECT_EQ(many[i][0], i < 8 ? (0xA5 >> i & 1) : 0) << i;
  }
  EXPECT_EQ(join(many, 1), b);

  uint64_t s = 0;
  EXPECT_EQ(stripe_size_for(10, 3, &s), RESULT_SUCCESS);
  EXPECT_EQ(s, 4u);
  EXPECT_EQ(stripe_size_for(9, 3, &s), RESULT_SUCCESS);
  EXPECT_EQ(s, 3u);
  EXPECT_EQ(stripe_size_for(0, 5, &s), RESULT_SUCCESS);
  EXPECT_EQ(s, 0u);
}

TEST(Stripe, RefusesBadArguments) {
  const uint8_t src[4] = {1, 2, 3, 4};
  uint8_t* s[STRIPE_MAX_DATA + 1];
  size_t n[STRIPE_MAX_DATA + 1];
  uint64_t size = 0;
  EXPECT_EQ(stripe_size_for(4, 0, &size), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_size_for(4, 25, &size), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_size_for(4, 2, nullptr), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_split(src, 4, 0, s, n), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_split(src, 4, 25, s, n), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_split(src, 0, 2, s, n), RESULT_INVALID_PARAM);
  EXPECT_EQ(s[0], nullptr);  // cleared
  EXPECT_EQ(stripe_split(nullptr, 4, 2, s, n), RESULT_INVALID_PARAM);

  ASSERT_EQ(stripe_split(src, 4, 2, s, n), RESULT_SUCCESS);
  uint8_t* out = (uint8_t*)1;
  size_t len = 9;
  const uint8_t* cs[2] = {s[0], nullptr};
  EXPECT_EQ(stripe_join(cs, n, 2, 4, &out, &len), RESULT_INVALID_PARAM);  // a stripe missing
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  const uint8_t* both[2] = {s[0], s[1]};
  EXPECT_EQ(stripe_join(both, n, 2, 5, &out, &len), RESULT_INVALID_PARAM);  // stripes too short for 5
  EXPECT_EQ(stripe_join(both, n, 2, 0, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_join(both, n, 25, 4, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_parity_build(both, n, 0, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_parity_build(cs, n, 2, &out, &len), RESULT_INVALID_PARAM);
  const size_t zero[2] = {0, 0};
  EXPECT_EQ(stripe_parity_build(both, zero, 2, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_rebuild_missing(both, n, 2, s[0], n[0], 2, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_rebuild_missing(both, n, 2, s[0], n[0], -1, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(stripe_rebuild_missing(both, n, 2, nullptr, 0, 0, &out, &len), RESULT_INVALID_PARAM);
  const uint8_t* three[3] = {s[0], nullptr, nullptr};
  const size_t n3[3] = {n[0], n[1], n[1]};
  EXPECT_EQ(stripe_rebuild_missing(three, n3, 3, s[0], n[0], 1, &out, &len), RESULT_INVALID_PARAM);
  EXPECT_EQ(out, nullptr);
  stripe_buffer_free(s[0]);
  stripe_buffer_free(s[1]);
}

TEST(Stripe, LongerStripesJoinAndShorterStripesPadParity) {
  const Bytes src = {9, 8, 7, 6, 5};
  std::vector<Bytes> st = split(src, 2);  // 3 bytes each
  st[0].push_back(0xFF);                  // extra bytes are ignored by the join
  EXPECT_EQ(join(st, src.size()), src);
  // Parity counts a short stripe as zero past its end.
  std::vector<Bytes> uneven = {{1, 2, 3}, {4}};
  EXPECT_EQ(parity_of(uneven), (Bytes{5, 2, 3}));
}

// For every stripe count d and each of `lengths`: random bytes split over d
// stripes must be the reference layout and join back to the bytes; then
// `check(d, length, stripes)`. Stops at the first fatal failure.
template <size_t N, typename Check>
void split_and_join_all(std::mt19937& rng, const size_t (&lengths)[N], Check check) {
  for (int d = 1; d <= STRIPE_MAX_DATA; d++) {
    for (size_t length : lengths) {
      Bytes src(length);
      for (uint8_t& b : src) b = (uint8_t)rng();
      const std::vector<Bytes> st = split(src, d);
      ASSERT_EQ(st, reference_split(src, d)) << "d=" << d << " length=" << length;
      ASSERT_EQ(join(st, length), src) << "d=" << d << " length=" << length;
      check(d, length, st);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Every path this processor has (the tables, and the vector paths up to its
// best) splits and joins to the same bytes as the bit definition, over
// lengths around each path's group sizes and whole AVX2 groups (32 chunks)
// of 8, 16 and 24 stripes, whose last group ends at the buffers' ends.
TEST(Stripe, EveryPathOnThisProcessorMatchesTheReference) {
  const StripePath best = stripe_path_best();
  for (int path = STRIPE_PATH_TABLES; path <= (int)best; path++) {
    SCOPED_TRACE(stripe_path_name((StripePath)path));
    stripe_path_limit((StripePath)path);
    ASSERT_EQ(stripe_path_current(), (StripePath)path);
    std::mt19937 rng(20261213);
    const size_t lengths[] = {1, 24, 25, 191, 192, 193, 768, 775, 776, 777, 1000, 1536, 1567, 1568, 2048, 4099, 70000};
    split_and_join_all(rng, lengths, [](int, size_t, const std::vector<Bytes>&) {});
  }
  stripe_path_limit(STRIPE_PATH_AVX512);
  EXPECT_EQ(stripe_path_current(), best);
}

// Property: for every stripe count and a spread of lengths (multiples of d,
// not multiples, shorter than d), the split matches the bit definition, the
// join gives the source back, and each data stripe in turn is rebuilt from the
// parity and the others.
TEST(Stripe, RoundTripAndRebuildEveryStripeOverSizesAndCounts) {
  std::mt19937 rng(20240611);
  const size_t lengths[] = {1, 2, 3, 7, 8, 23, 24, 25, 47, 100, 257, 1000, 4099};
  split_and_join_all(rng, lengths, [](int d, size_t length, const std::vector<Bytes>& st) {
    const Bytes parity = parity_of(st);
    std::vector<const uint8_t*> p;
    std::vector<size_t> n;
    for (const Bytes& s : st) {
      p.push_back(s.data());
      n.push_back(s.size());
    }
    for (int missing = 0; missing < d; missing++) {
      std::vector<const uint8_t*> lost = p;
      lost[missing] = nullptr;  // never read
      uint8_t* out = nullptr;
      size_t len = 0;
      ASSERT_EQ(stripe_rebuild_missing(lost.data(), n.data(), d, parity.data(), parity.size(), missing, &out, &len),
                RESULT_SUCCESS);
      EXPECT_EQ(Bytes(out, out + len), st[missing]) << "d=" << d << " length=" << length << " lost=" << missing;
      stripe_buffer_free(out);
    }
  });
}

}  // namespace
