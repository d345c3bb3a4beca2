#include "transfer/stripe.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace {

// The vector path works on groups of 8 * R chunks, R = 24 / d, so that a
// group (8 * d * R bytes) fits in three 64-byte registers.
constexpr int kVecBytes = 192;
constexpr int group_chunks(int d) { return 8 * (24 / d); }

// A chunk is d source bytes: it gives exactly one byte to each of the d
// stripes. Both directions go through per-d lookup tables of W = ceil(d / 8)
// 64-bit words: the split table maps (source byte position p, value v) to the
// bits it contributes to the d stripe bytes of the chunk (byte i of the word
// vector = stripe i); the join table maps (stripe i, value v) to the bits it
// contributes to the d source bytes of the chunk.
struct StripeTables {
  int words = 0;
  uint64_t* split = nullptr;  // [p][v][w]
  uint64_t* join = nullptr;   // [i][v][w]
  // Byte permutations of the vector path (see "Vector path" below).
  alignas(64) uint8_t split_p1[kVecBytes];
  alignas(64) uint8_t split_p2[kVecBytes];
  alignas(64) uint8_t join_q2[kVecBytes];
  alignas(64) uint8_t join_q1[kVecBytes];
  struct Avx2Plan* avx2 = nullptr;  // the AVX2 path's shuffles (see "AVX2 path")
};

StripeTables g_tables[STRIPE_MAX_DATA + 1];
std::once_flag g_table_once[STRIPE_MAX_DATA + 1];

void set_bit(uint64_t* words, unsigned bit) { words[bit / 64] |= (uint64_t)1 << (bit % 64); }

// Vector path. A group of 8 * R chunks goes through two byte permutations,
// each followed by an 8x8 bit transpose of every 8-byte word, where T(x)
// gives byte q, bit k = byte (7 - k), bit q of x (what one GF(2) affine
// instruction computes with an identity operand). Split, for sub-group r
// (chunks 8r .. 8r + 7) and offsets local to the group:
//   B[8dr + 8p + 7 - j]     = chunk 8r + j, byte p          (split_p1)
//   C = T(B): C[8dr + 8p + q], bit j = chunk 8r + j, bit 8p + q
//   D[8Ri + 8r + 7 - k]     = C[8dr + dk + i]               (split_p2)
//   E = T(D): E[8Ri + 8r + q], bit k = stripe i, byte 8r + q, bit k
// so each stripe's 8R bytes of the group are contiguous in E. The join runs
// it backwards with the same transpose: E reversed per word, T, join_q2, T,
// join_q1. Reversing a word's bytes before T reverses the bits of each byte
// after it, which passes through a byte permutation and comes out of the
// next T as a reversal of the word's bytes; join_q1 takes that reversal in,
// so the join runs T, join_q2, T, join_q1 on the gathered words.
void build_vector_plan(int d, StripeTables* t) {
  const int r_count = 24 / d;
  memset(t->split_p1, 0, kVecBytes);
  memset(t->split_p2, 0, kVecBytes);
  memset(t->join_q2, 0, kVecBytes);
  memset(t->join_q1, 0, kVecBytes);
  for (int r = 0; r < r_count; r++) {
    const int base = 8 * d * r;
    for (int j = 0; j < 8; j++) {
      for (int p = 0; p < d; p++) {
        t->split_p1[base + 8 * p + 7 - j] = (uint8_t)(base + j * d + p);
        // Join: B[8dr + 8p + j] = chunk 8r + j, byte p, read reversed per
        // word (the join's first reversal, moved here).
        t->join_q1[base + j * d + p] = (uint8_t)(base + 8 * p + 7 - j);
      }
    }
    for (int i = 0; i < d; i++) {
      for (int k = 0; k < 8; k++) {
        const int g = d * k + i;  // bit of the chunk
        t->split_p2[8 * r_count * i + 8 * r + 7 - k] = (uint8_t)(base + g);
        // Join: D[8Ri + 8r + k] is bit-plane g; it goes to C reversed per word.
        t->join_q2[base + 8 * (g / 8) + 7 - g % 8] = (uint8_t)(8 * r_count * i + 8 * r + k);
      }
    }
  }
}

// AVX2 path. A group is 32 chunks. Their rows (a chunk's d bytes, loaded as
// 32 with the next chunks' first bytes behind them) are transposed as a
// 32 x 32 byte matrix into X_p = byte p of the 32 chunks. T, the 8x8 bit
// transpose of every 8-byte word (byte q, bit j <- byte j, bit q), turns X_p
// into bit planes: TX_p[8b + q], bit j = chunk 8b + j, bit 8p + q. Stripe i
// gathers, in each word b, plane dk + i as byte k (byte shuffles within the
// 128-bit lanes, planned below), and T again gives its bytes of the 32 chunks
// in order. The join runs the same steps backwards. With a multiple of 8
// stripes no planes are needed (see split_groups_avx2_words).
struct Avx2Plan {
  enum { kMaxSources = 8 };
  // Split: stripe i's word of planes ORs the shuffles of tx[split_src[i][e]].
  alignas(32) uint8_t split_mask[STRIPE_MAX_DATA][kMaxSources][32];
  uint8_t split_src[STRIPE_MAX_DATA][kMaxSources];
  uint8_t split_count[STRIPE_MAX_DATA];
  // Join: TX_p ORs the shuffles of the stripes' planes y[join_src[p][e]].
  alignas(32) uint8_t join_mask[STRIPE_MAX_DATA][kMaxSources][32];
  uint8_t join_src[STRIPE_MAX_DATA][kMaxSources];
  uint8_t join_count[STRIPE_MAX_DATA];
};

// The entry of `from` in a target's source list, added (its mask all "zero")
// when new.
int avx2_entry(uint8_t* sources, uint8_t* count, uint8_t (*masks)[32], int from) {
  for (int e = 0; e < *count; e++)
    if (sources[e] == from) return e;
  const int e = (*count)++;
  sources[e] = (uint8_t)from;
  memset(masks[e], 0x80, 32);
  return e;
}

Avx2Plan* avx2_plan_new(int d) {
  Avx2Plan* a = new (std::nothrow) Avx2Plan();
  if (!a) return nullptr;
  for (int i = 0; i < d; i++) {
    for (int k = 0; k < 8; k++) {
      const int g = d * k + i;  // the chunk bit that is stripe i's bit k
      const int e = avx2_entry(a->split_src[i], &a->split_count[i], a->split_mask[i], g / 8);
      for (int b = 0; b < 4; b++) a->split_mask[i][e][8 * b + k] = (uint8_t)(8 * (b % 2) + g % 8);
    }
  }
  for (int p = 0; p < d; p++) {
    for (int q = 0; q < 8; q++) {
      const int g = 8 * p + q;
      const int e = avx2_entry(a->join_src[p], &a->join_count[p], a->join_mask[p], g % d);
      for (int b = 0; b < 4; b++) a->join_mask[p][e][8 * b + q] = (uint8_t)(8 * (b % 2) + g / d);
    }
  }
  return a;
}

void build_tables(int d) {
  StripeTables& t = g_tables[d];
  const int w = (d + 7) / 8;
  const size_t n = (size_t)d * 256 * (size_t)w;
  uint64_t* split = (uint64_t*)calloc(n, sizeof(uint64_t));
  uint64_t* join = (uint64_t*)calloc(n, sizeof(uint64_t));
  if (!split || !join) {
    free(split);
    free(join);
    return;  // stays unbuilt; callers report memory exhaustion
  }
  for (int p = 0; p < d; p++) {
    for (unsigned v = 0; v < 256; v++) {
      uint64_t* s = split + ((size_t)p * 256 + v) * (size_t)w;
      for (unsigned k = 0; k < 8; k++) {
        if (!(v >> k & 1)) continue;
        const unsigned g = 8u * (unsigned)p + k;  // source bit within the chunk
        set_bit(s, 8u * (g % (unsigned)d) + g / (unsigned)d);
      }
    }
  }
  for (int i = 0; i < d; i++) {
    for (unsigned v = 0; v < 256; v++) {
      uint64_t* j = join + ((size_t)i * 256 + v) * (size_t)w;
      for (unsigned k = 0; k < 8; k++) {
        if (v >> k & 1) set_bit(j, (unsigned)d * k + (unsigned)i);
      }
    }
  }
  build_vector_plan(d, &t);
  t.avx2 = avx2_plan_new(d);
  if (!t.avx2) {
    free(split);
    free(join);
    return;
  }
  t.words = w;
  t.split = split;
  t.join = join;
}

const StripeTables* tables_for(int d) {
  std::call_once(g_table_once[d], build_tables, d);
  return g_tables[d].split ? &g_tables[d] : nullptr;
}

// The chunk loops are instantiated for every d, so the table strides and the
// chunk copies are constants and the inner loops unroll.
template <int D>
void split_chunks(const StripeTables* t, const uint8_t* src, size_t chunks, uint8_t** stripes, size_t first) {
  constexpr int W = (D + 7) / 8;
  for (size_t j = 0; j < chunks; j++) {
    uint64_t acc[W] = {};
    const uint8_t* c = src + j * (size_t)D;
    for (int p = 0; p < D; p++) {
      const uint64_t* e = t->split + ((size_t)p * 256 + c[p]) * W;
      for (int w = 0; w < W; w++) acc[w] |= e[w];
    }
    for (int i = 0; i < D; i++) stripes[i][first + j] = (uint8_t)(acc[i / 8] >> (8 * (i % 8)));
  }
}

template <int D>
void join_chunks(const StripeTables* t, const uint8_t* const* stripes, size_t first, size_t chunks, uint8_t* out) {
  constexpr int W = (D + 7) / 8;
  for (size_t j = 0; j < chunks; j++) {
    uint64_t acc[W] = {};
    for (int i = 0; i < D; i++) {
      const uint64_t* e = t->join + ((size_t)i * 256 + stripes[i][first + j]) * W;
      for (int w = 0; w < W; w++) acc[w] |= e[w];
    }
    uint8_t* c = out + (first + j) * (size_t)D;
    if constexpr (std::endian::native == std::endian::little) {
      memcpy(c, acc, D);
    } else {
      for (int b = 0; b < D; b++) c[b] = (uint8_t)(acc[b / 8] >> (8 * (b % 8)));
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define STRIPE_VECTOR 1
#define STRIPE_VECTOR_TARGET __attribute__((target("avx512f,avx512bw,avx512vbmi,gfni")))

// One byte permutation of a group's (up to) three registers, loaded once per
// call: the stores into the stripes may alias the tables as far as the
// compiler knows, so indexes read inside the loops would be read per group.
struct Perm3 {
  __m512i idx[3];
  __mmask64 third[3];  // index >= 128
};

STRIPE_VECTOR_TARGET inline Perm3 perm3_load(const uint8_t* index) {
  Perm3 p;
  for (int z = 0; z < 3; z++) {
    p.idx[z] = _mm512_load_si512((const void*)(index + 64 * z));
    p.third[z] = _mm512_movepi8_mask(p.idx[z]);
  }
  return p;
}

STRIPE_VECTOR_TARGET inline void permute3(const __m512i in[3], const Perm3& p, __m512i out[3]) {
  for (int z = 0; z < 3; z++) {
    __m512i v = _mm512_permutex2var_epi8(in[0], p.idx[z], in[1]);
    out[z] = _mm512_mask_permutexvar_epi8(v, p.third[z], p.idx[z], in[2]);
  }
}

STRIPE_VECTOR_TARGET inline __m512i transpose_words(__m512i x) {
  const __m512i ident = _mm512_set1_epi64((long long)0x8040201008040201ull);
  return _mm512_gf2p8affine_epi64_epi8(ident, x, 0);
}

STRIPE_VECTOR_TARGET inline __mmask64 tail_mask(int bytes) {
  if (bytes <= 0) return 0;  // a group shorter than this register
  return bytes >= 64 ? ~(__mmask64)0 : (((__mmask64)1 << bytes) - 1);
}

// One group of the split: E, the stripes' bytes of the group in stripe order.
template <int D>
STRIPE_VECTOR_TARGET inline void split_one_vec(const Perm3& p1, const Perm3& p2, const uint8_t* a, __m512i e[3]) {
  constexpr int N = 8 * D * (24 / D);
  __m512i in[3], mid[3];
  for (int z = 0; z < 3; z++) in[z] = _mm512_maskz_loadu_epi8(tail_mask(N - 64 * z), a + 64 * z);
  permute3(in, p1, mid);
  for (int z = 0; z < 3; z++) mid[z] = transpose_words(mid[z]);
  permute3(mid, p2, in);
  for (int z = 0; z < 3; z++) e[z] = transpose_words(in[z]);
}

// One stage of the 8x8 word transpose below: rows i and i + S (i & S == 0)
// swap their off-diagonal S x S blocks.
template <int S>
STRIPE_VECTOR_TARGET inline void transpose_stage(__m512i r[8]) {
  constexpr auto lo = [](int j) { return (long long)((j & S) ? 8 + j - S : j); };
  constexpr auto hi = [](int j) { return (long long)((j & S) ? 8 + j : j + S); };
  const __m512i ilo = _mm512_set_epi64(lo(7), lo(6), lo(5), lo(4), lo(3), lo(2), lo(1), lo(0));
  const __m512i ihi = _mm512_set_epi64(hi(7), hi(6), hi(5), hi(4), hi(3), hi(2), hi(1), hi(0));
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    if (i & S) continue;
    const __m512i a = r[i], b = r[i + S];
    r[i] = _mm512_permutex2var_epi64(a, ilo, b);
    r[i + S] = _mm512_permutex2var_epi64(a, ihi, b);
  }
}

// Transposes eight registers as an 8x8 matrix of 64-bit words: word j of
// register i trades places with word i of register j.
STRIPE_VECTOR_TARGET inline void transpose_8x8_words(__m512i r[8]) {
  transpose_stage<1>(r);
  transpose_stage<2>(r);
  transpose_stage<4>(r);
}

// With 13 stripes or more (R = 1) a group gives each stripe one word. Moving
// those words one at a time means up to 24 narrow stores (split) or gathers
// (join) per group; instead eight groups go together and their words are
// transposed, so each stripe takes one whole 64-byte store or load per block.
constexpr int kBlockGroups = 8;

// The lanes of register z that hold words of stripe i, word q of a group
// (q < D * R) being word q % R of stripe q / R.
template <int D>
constexpr unsigned stripe_lanes(int z, int i) {
  constexpr int R = 24 / D;
  unsigned m = 0;
  for (int l = 0; l < 8; l++) {
    const int q = 8 * z + l;
    if (q < D * R && q / R == i) m |= 1u << l;
  }
  return m;
}

// Register z's words of stripe i to that stripe with one masked store: lane l
// is word 8z + l - R * i of the stripe, and the lanes outside the mask (which
// fall outside the stripe) are neither written nor touched.
template <int D, int Z, int I>
STRIPE_VECTOR_TARGET inline void store_part(__m512i v, uint8_t* const* stripes, size_t at) {
  if constexpr (stripe_lanes<D>(Z, I) != 0) {
    const uintptr_t p = (uintptr_t)(stripes[I] + at) + (uintptr_t)(8 * (8 * Z - (24 / D) * I));
    _mm512_mask_storeu_epi64((void*)p, (__mmask8)stripe_lanes<D>(Z, I), v);
  }
}

// A group's words (E) straight from its registers into the stripes, at byte
// `at` of each; a copy through memory would stall on store forwarding.
template <int D, int... I>
STRIPE_VECTOR_TARGET inline void store_stripe_words(const __m512i e[3], uint8_t* const* stripes, size_t at,
                                                    std::integer_sequence<int, I...>) {
  (store_part<D, 0, I>(e[0], stripes, at), ...);
  (store_part<D, 1, I>(e[1], stripes, at), ...);
  (store_part<D, 2, I>(e[2], stripes, at), ...);
}

// Splits `groups` whole groups starting at `src`; the stripes get bytes
// [0, groups * 8R).
template <int D>
STRIPE_VECTOR_TARGET void split_groups_vec(const StripeTables* t, const uint8_t* src, size_t groups,
                                           uint8_t** stripe_out) {
  constexpr int R = 24 / D;
  constexpr int N = 8 * D * R;
  const Perm3 p1 = perm3_load(t->split_p1);
  const Perm3 p2 = perm3_load(t->split_p2);
  uint8_t* stripes[D];  // a local copy the stores cannot alias
  for (int i = 0; i < D; i++) stripes[i] = stripe_out[i];
  size_t g = 0;
  if constexpr (R == 1) {
    for (; g + kBlockGroups <= groups; g += kBlockGroups) {
      __m512i e[kBlockGroups][3];
#pragma GCC unroll 8
      for (int b = 0; b < kBlockGroups; b++) split_one_vec<D>(p1, p2, src + (g + b) * (size_t)N, e[b]);
#pragma GCC unroll 3
      for (int z = 0; z < 3; z++) {
        if (8 * z >= D) break;
        __m512i r[8];
#pragma GCC unroll 8
        for (int b = 0; b < 8; b++) r[b] = e[b][z];
        transpose_8x8_words(r);
#pragma GCC unroll 8
        for (int l = 0; l < 8; l++) {
          if (8 * z + l < D) _mm512_storeu_si512((void*)(stripes[8 * z + l] + 8 * g), r[l]);
        }
      }
    }
  }
  for (; g < groups; g++) {
    __m512i v[3];
    split_one_vec<D>(p1, p2, src + g * (size_t)N, v);
    store_stripe_words<D>(v, stripes, g * (size_t)(8 * R), std::make_integer_sequence<int, D>{});
  }
}

// The join's words of one group into three registers. Word q of the group
// (q < D * R) is word q % R of stripe q / R.
//  - Up to 12 stripes (R >= 2): each stripe's 8R bytes are contiguous, so each
//    register takes its words with one masked load per stripe it overlaps
//    (a masked-off word is never read, so the loads stay inside the stripes).
//  - More stripes (one word each): whole blocks go through the transposed
//    loads in join_groups_vec; the groups after the last block are gathered
//    straight into registers (a copy through memory would stall on store
//    forwarding).
template <int D>
struct JoinLoads {
  static constexpr int R = 24 / D;
  static constexpr bool kMasked = R >= 2;
  __m512i base[3];
  __mmask8 lanes[3];

  // Masked path: the lanes of register z that stripe i fills.
  static constexpr unsigned part(int z, int i) {
    unsigned m = 0;
    for (int l = 0; l < 8; l++) {
      const int q = 8 * z + l;
      if (q < D * R && q / R == i) m |= 1u << l;
    }
    return m;
  }

  template <int Z, int I>
  STRIPE_VECTOR_TARGET static __m512i load_part(__m512i v, const uint8_t* const* stripes, size_t at) {
    if constexpr (part(Z, I) == 0) {
      return v;
    } else {
      // Lane l of register Z is word 8Z + l - R * I of stripe I: the lanes
      // outside the mask fall outside the stripe and are not read.
      const uintptr_t p = (uintptr_t)(stripes[I] + at) + (uintptr_t)(8 * (8 * Z - R * I));
      return _mm512_mask_loadu_epi64(v, (__mmask8)part(Z, I), (const void*)p);
    }
  }

  template <int Z, int... I>
  STRIPE_VECTOR_TARGET static __m512i load_register(const uint8_t* const* stripes, size_t at,
                                                    std::integer_sequence<int, I...>) {
    __m512i v = _mm512_setzero_si512();
    ((v = load_part<Z, I>(v, stripes, at)), ...);
    return v;
  }

  STRIPE_VECTOR_TARGET explicit JoinLoads(const uint8_t* const* stripes) {
    if constexpr (!kMasked) {
      alignas(64) int64_t addr[kVecBytes / 8] = {};
      for (int q = 0; q < D * R; q++) addr[q] = (int64_t)(uintptr_t)(stripes[q / R] + 8 * (q % R));
      for (int z = 0; z < 3; z++) {
        base[z] = _mm512_load_si512((const void*)(addr + 8 * z));
        const int live = D * R - 8 * z;
        lanes[z] = live >= 8 ? (__mmask8)0xFF : live <= 0 ? (__mmask8)0 : (__mmask8)((1u << live) - 1);
      }
    }
  }

  // The words of the group whose stripe bytes start at `at`.
  STRIPE_VECTOR_TARGET void load(const uint8_t* const* stripes, size_t at, __m512i w[3]) const {
    if constexpr (kMasked) {
      w[0] = load_register<0>(stripes, at, std::make_integer_sequence<int, D>{});
      w[1] = load_register<1>(stripes, at, std::make_integer_sequence<int, D>{});
      w[2] = load_register<2>(stripes, at, std::make_integer_sequence<int, D>{});
    } else {
      const __m512i off = _mm512_set1_epi64((long long)at);
      for (int z = 0; z < 3; z++)
        w[z] = _mm512_mask_i64gather_epi64(_mm512_setzero_si512(), lanes[z], _mm512_add_epi64(base[z], off),
                                           (const void*)nullptr, 1);
    }
  }
};

// One group of the join: its words in three registers, the source bytes out.
template <int D>
STRIPE_VECTOR_TARGET inline void join_one_vec(const Perm3& q2, const Perm3& q1, __m512i in[3], uint8_t* a) {
  constexpr int N = 8 * D * (24 / D);
  __m512i mid[3];
  for (int z = 0; z < 3; z++) in[z] = transpose_words(in[z]);
  permute3(in, q2, mid);
  for (int z = 0; z < 3; z++) mid[z] = transpose_words(mid[z]);
  permute3(mid, q1, in);
  for (int z = 0; z < 3; z++) {
    if (N > 64 * z) _mm512_mask_storeu_epi8(a + 64 * z, tail_mask(N - 64 * z), in[z]);
  }
}

template <int D>
STRIPE_VECTOR_TARGET void join_groups_vec(const StripeTables* t, const uint8_t* const* stripe_in, size_t groups,
                                          uint8_t* out) {
  constexpr int R = 24 / D;
  constexpr int N = 8 * D * R;
  const uint8_t* stripes[D];  // a local copy the stores cannot alias
  for (int i = 0; i < D; i++) stripes[i] = stripe_in[i];
  const JoinLoads<D> loads(stripes);
  const Perm3 q2 = perm3_load(t->join_q2);
  const Perm3 q1 = perm3_load(t->join_q1);
  // The loads read D streams a few bytes at a time, more than the hardware
  // prefetcher follows: each stripe's line a few lines ahead is asked for once.
  constexpr size_t kEvery = R >= 8 ? 1 : 8 / R;
  size_t g = 0;
  if constexpr (R == 1) {
    // One word per stripe and group: eight groups take one 64-byte load per
    // stripe, transposed into the groups' registers, instead of gathers.
    for (; g + kBlockGroups <= groups; g += kBlockGroups) {
      for (int i = 0; i < D; i++) _mm_prefetch((const char*)(stripes[i] + 8 * g + 512), _MM_HINT_T0);
      __m512i w[kBlockGroups][3];
#pragma GCC unroll 3
      for (int z = 0; z < 3; z++) {
        __m512i r[8];
#pragma GCC unroll 8
        for (int l = 0; l < 8; l++) {
          r[l] = 8 * z + l < D ? _mm512_loadu_si512((const void*)(stripes[8 * z + l] + 8 * g)) : _mm512_setzero_si512();
        }
        if (8 * z < D) transpose_8x8_words(r);
#pragma GCC unroll 8
        for (int b = 0; b < kBlockGroups; b++) w[b][z] = r[b];
      }
#pragma GCC unroll 8
      for (int b = 0; b < kBlockGroups; b++) join_one_vec<D>(q2, q1, w[b], out + (g + b) * (size_t)N);
    }
  }
  for (; g < groups; g++) {
    if (g % kEvery == 0) {
      for (int i = 0; i < D; i++) _mm_prefetch((const char*)(stripes[i] + g * (size_t)(8 * R) + 512), _MM_HINT_T0);
    }
    __m512i in[3];
    loads.load(stripes, g * (size_t)(8 * R), in);
    join_one_vec<D>(q2, q1, in, out + g * (size_t)N);
  }
}


// ---- AVX2 path ----------------------------------------------------------------
// A sanitizer build checks every index into the register arrays below, which
// keeps the arrays in memory and multiplies the code (the file took minutes to
// compile); those checks are left out here, while every load and store of the
// buffers stays checked.
#define STRIPE_AVX2_TARGET __attribute__((target("avx2"), no_sanitize("pointer-overflow", "alignment")))
// The helpers inline into the group loops, so their register arrays stay in
// registers (or the stack) instead of passing through calls.
#define STRIPE_AVX2_INLINE \
  __attribute__((target("avx2"), always_inline, no_sanitize("pointer-overflow", "alignment"))) inline

// T on each of the four words: byte q, bit j <- byte j, bit q.
STRIPE_AVX2_INLINE __m256i avx2_transpose_bits(__m256i x) {
  __m256i t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 7)),
                               _mm256_set1_epi64x((long long)0x00AA00AA00AA00AAull));
  x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 7)));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 14)),
                       _mm256_set1_epi64x((long long)0x0000CCCC0000CCCCull));
  x = _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 14)));
  t = _mm256_and_si256(_mm256_xor_si256(x, _mm256_srli_epi64(x, 28)),
                       _mm256_set1_epi64x((long long)0x00000000F0F0F0F0ull));
  return _mm256_xor_si256(x, _mm256_xor_si256(t, _mm256_slli_epi64(t, 28)));
}

// One butterfly stage of the in-lane byte transpose: registers i and i + B
// interleave their elements of B bytes.
template <int B>
STRIPE_AVX2_INLINE void avx2_unpack_stage(__m256i r[16]) {
  for (int i = 0; i < 16; i++) {
    if (i & B) continue;
    __m256i lo, hi;
    if constexpr (B == 1) {
      lo = _mm256_unpacklo_epi8(r[i], r[i + B]);
      hi = _mm256_unpackhi_epi8(r[i], r[i + B]);
    } else if constexpr (B == 2) {
      lo = _mm256_unpacklo_epi16(r[i], r[i + B]);
      hi = _mm256_unpackhi_epi16(r[i], r[i + B]);
    } else if constexpr (B == 4) {
      lo = _mm256_unpacklo_epi32(r[i], r[i + B]);
      hi = _mm256_unpackhi_epi32(r[i], r[i + B]);
    } else {
      lo = _mm256_unpacklo_epi64(r[i], r[i + B]);
      hi = _mm256_unpackhi_epi64(r[i], r[i + B]);
    }
    r[i] = lo;
    r[i + B] = hi;
  }
}

// Transposes 32 rows of 32 bytes: out[c] byte r = in[r] byte c. Each half of
// the rows goes through the four stages within the lanes, after which register
// i holds column bitreverse4(i) in its low lane and 16 + that in its high
// lane; the lanes of the two halves then pair up.
STRIPE_AVX2_INLINE void avx2_transpose_32x32(const __m256i in[32], __m256i out[32]) {
  __m256i a[16], b[16];
  for (int i = 0; i < 16; i++) {
    a[i] = in[i];
    b[i] = in[16 + i];
  }
  avx2_unpack_stage<1>(a);
  avx2_unpack_stage<2>(a);
  avx2_unpack_stage<4>(a);
  avx2_unpack_stage<8>(a);
  avx2_unpack_stage<1>(b);
  avx2_unpack_stage<2>(b);
  avx2_unpack_stage<4>(b);
  avx2_unpack_stage<8>(b);
  for (int i = 0; i < 16; i++) {
    const int c = (i & 1) << 3 | (i & 2) << 1 | (i & 4) >> 1 | (i & 8) >> 3;
    out[c] = _mm256_permute2x128_si256(a[i], b[i], 0x20);
    out[16 + c] = _mm256_permute2x128_si256(a[i], b[i], 0x31);
  }
}

// Transposes the 8x8 bit matrix in every byte lane of eight registers:
// r[q] bit k <- r[k] bit q. Each stage swaps, for rows k and k + S (k & S
// == 0), bit q + S of row k with bit q of row k + S (q & S == 0).
template <int S>
STRIPE_AVX2_INLINE void avx2_bit_swap_stage(__m256i r[8]) {
  const __m256i mask = _mm256_set1_epi8(S == 1 ? 0x55 : S == 2 ? 0x33 : 0x0F);
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) {
    if (k & S) continue;
    const __m256i t = _mm256_and_si256(_mm256_xor_si256(_mm256_srli_epi16(r[k], S), r[k + S]), mask);
    r[k + S] = _mm256_xor_si256(r[k + S], t);
    r[k] = _mm256_xor_si256(r[k], _mm256_slli_epi16(t, S));
  }
}

STRIPE_AVX2_INLINE void avx2_transpose_bit_lanes(__m256i r[8]) {
  avx2_bit_swap_stage<1>(r);
  avx2_bit_swap_stage<2>(r);
  avx2_bit_swap_stage<4>(r);
}

// With d = 8e the path skips the bit planes. A group is 16 pairs of chunks;
// a register holds pair j (chunks 2j, 2j + 1) in its low lane and pair j + 8
// (chunks 16 + 2j, 17 + 2j) in its high lane. A pair is 2e words of 8 bytes,
// word v being word v % e of chunk 2j + v / e; loaded as it lies in memory it
// fills e registers L_t, two words a lane (2t, 2t + 1). Qword moves make of
// them R_w = [word w of chunk 2j, word w of chunk 2j + 1], and the eight R_w
// of pairs 0 .. 7 transpose (avx2_transpose_16x8) into X_8w, ..., X_{8w+7},
// X_p byte c being chunk c's byte p. A group reads and writes only its own
// bytes.

// Per lane: [qword HA of a, qword HB of b].
template <int HA, int HB>
STRIPE_AVX2_INLINE __m256i avx2_pick_words(__m256i a, __m256i b) {
  if constexpr (HA == 0 && HB == 0) {
    return _mm256_unpacklo_epi64(a, b);
  } else if constexpr (HA == 1 && HB == 1) {
    return _mm256_unpackhi_epi64(a, b);
  } else if constexpr (HA == 0) {
    return _mm256_blend_epi32(a, b, 0xCC);
  } else {
    return _mm256_alignr_epi8(b, a, 8);
  }
}

// R_W from the L_t: its words are pair words W and E + W.
template <int E, int W>
STRIPE_AVX2_INLINE __m256i avx2_pair_to_word(const __m256i l[E]) {
  constexpr int A = W, B = E + W;
  if constexpr (A / 2 == B / 2) {
    return l[A / 2];
  } else {
    return avx2_pick_words<A % 2, B % 2>(l[A / 2], l[B / 2]);
  }
}

// L_T from the R_w: pair word v is qword v / E of R_{v % E}.
template <int E, int T>
STRIPE_AVX2_INLINE __m256i avx2_word_to_pair(const __m256i r[E]) {
  constexpr int A = 2 * T, B = 2 * T + 1;
  if constexpr (A % E == B % E) {
    return r[A % E];
  } else {
    return avx2_pick_words<A / E, B / E>(r[A % E], r[B % E]);
  }
}

// One stage of the transpose below: registers i and i + S interleave bytes.
template <int S>
STRIPE_AVX2_INLINE void avx2_interleave_bytes(__m256i r[8]) {
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) {
    if (i & S) continue;
    const __m256i lo = _mm256_unpacklo_epi8(r[i], r[i + S]);
    r[i + S] = _mm256_unpackhi_epi8(r[i], r[i + S]);
    r[i] = lo;
  }
}

// Per lane, in[q] holds chunks 2q and 2q + 1 (8 bytes each) and out[k] gets
// byte k of the 16 chunks in order. A byte interleave of registers paired on
// one index bit moves the top bit of the byte's position into that register
// bit and the pairing bit into the bottom of the position: pairing on q2, q1,
// q0 and then on the chunk's low bit leaves byte k at position 2q + h, in the
// register whose index bits are (k0, k2, k1).
STRIPE_AVX2_INLINE void avx2_transpose_16x8(const __m256i in[8], __m256i out[8]) {
  __m256i r[8];
#pragma GCC unroll 8
  for (int i = 0; i < 8; i++) r[i] = in[i];
  avx2_interleave_bytes<4>(r);
  avx2_interleave_bytes<2>(r);
  avx2_interleave_bytes<1>(r);
  avx2_interleave_bytes<4>(r);
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) out[k] = r[(k & 1) << 2 | (k >> 2) << 1 | (k >> 1 & 1)];
}

// The inverse: in[k] holds byte k of 16 chunks in order, out[q] chunks 2q
// and 2q + 1. Pairing on k2, k1, k0 moves q2, q1, q0 into the register bits
// and leaves position (h, k2, k1, k0).
STRIPE_AVX2_INLINE void avx2_transpose_8x16(const __m256i in[8], __m256i out[8]) {
#pragma GCC unroll 8
  for (int k = 0; k < 8; k++) out[k] = in[k];
  avx2_interleave_bytes<4>(out);
  avx2_interleave_bytes<2>(out);
  avx2_interleave_bytes<1>(out);
}

// X_0 .. X_{D-1} of the group at `base`.
template <int D>
STRIPE_AVX2_INLINE void avx2_load_columns(const uint8_t* base, __m256i x[D]) {
  constexpr int E = D / 8;
  __m256i r[E][8];
#pragma GCC unroll 8
  for (int j = 0; j < 8; j++) {
    __m256i l[E];
#pragma GCC unroll 3
    for (int t = 0; t < E; t++) {
      const __m128i lo = _mm_loadu_si128((const __m128i*)(base + 2 * j * D + 16 * t));
      const __m128i hi = _mm_loadu_si128((const __m128i*)(base + (16 + 2 * j) * D + 16 * t));
      l[t] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    r[0][j] = avx2_pair_to_word<E, 0>(l);
    if constexpr (E > 1) r[1][j] = avx2_pair_to_word<E, 1>(l);
    if constexpr (E > 2) r[2][j] = avx2_pair_to_word<E, 2>(l);
  }
#pragma GCC unroll 3
  for (int w = 0; w < E; w++) avx2_transpose_16x8(r[w], x + 8 * w);
}

// The inverse of avx2_load_columns.
template <int D>
STRIPE_AVX2_INLINE void avx2_store_columns(const __m256i x[D], uint8_t* base) {
  constexpr int E = D / 8;
  __m256i r[8][E];
#pragma GCC unroll 3
  for (int w = 0; w < E; w++) {
    __m256i q[8];
    avx2_transpose_8x16(x + 8 * w, q);
#pragma GCC unroll 8
    for (int j = 0; j < 8; j++) r[j][w] = q[j];
  }
#pragma GCC unroll 8
  for (int j = 0; j < 8; j++) {
    __m256i l[E];
    l[0] = avx2_word_to_pair<E, 0>(r[j]);
    if constexpr (E > 1) l[1] = avx2_word_to_pair<E, 1>(r[j]);
    if constexpr (E > 2) l[2] = avx2_word_to_pair<E, 2>(r[j]);
    // Two lanes of one pair (L_t, L_{t+1}) go out as one 32-byte store.
#pragma GCC unroll 3
    for (int t = 0; t + 1 < E; t += 2) {
      _mm256_storeu_si256((__m256i*)(base + 2 * j * D + 16 * t), _mm256_permute2x128_si256(l[t], l[t + 1], 0x20));
      _mm256_storeu_si256((__m256i*)(base + (16 + 2 * j) * D + 16 * t),
                          _mm256_permute2x128_si256(l[t], l[t + 1], 0x31));
    }
    if constexpr (E % 2) {
      _mm_storeu_si128((__m128i*)(base + 2 * j * D + 16 * (E - 1)), _mm256_castsi256_si128(l[E - 1]));
      _mm_storeu_si128((__m128i*)(base + (16 + 2 * j) * D + 16 * (E - 1)), _mm256_extracti128_si256(l[E - 1], 1));
    }
  }
}

// Stripe 8m + q, bit k of a chunk is chunk byte m + ek, bit q: in every byte
// lane, X_m, X_{m+e}, ..., X_{m+7e} as eight rows of bits transpose into
// stripes 8m .. 8m + 7, each lane staying its chunk. The transpose is its own
// inverse, so the join runs it on the stripes' bytes.
//
// The hardware prefetcher falls behind both directions' reads (the split's
// source, taken out of order, and the join's one stream per stripe), so each
// asks for its lines ahead; a prefetch past the end of a buffer is dropped.
constexpr size_t kAvx2SourceAhead = 4;     // groups
constexpr size_t kAvx2StripeAhead = 512;  // bytes of each stripe

template <int D>
STRIPE_AVX2_TARGET void split_groups_avx2_words(const uint8_t* src, size_t groups, uint8_t* const* stripe_out) {
  constexpr int E = D / 8;
  constexpr size_t N = 32 * D;
  uint8_t* stripes[D];  // a local copy the stores cannot alias
  for (int i = 0; i < D; i++) stripes[i] = stripe_out[i];
  for (size_t g = 0; g < groups; g++) {
    const uintptr_t ahead = (uintptr_t)src + (g + kAvx2SourceAhead) * N;
    for (size_t l = 0; l < N / 64; l++) _mm_prefetch((const char*)(ahead + 64 * l), _MM_HINT_T0);
    __m256i x[D];
    avx2_load_columns<D>(src + g * N, x);
#pragma GCC unroll 3
    for (int m = 0; m < E; m++) {
      __m256i r[8];
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) r[k] = x[m + E * k];
      avx2_transpose_bit_lanes(r);
#pragma GCC unroll 8
      for (int q = 0; q < 8; q++) _mm256_storeu_si256((__m256i*)(stripes[8 * m + q] + 32 * g), r[q]);
    }
  }
}

template <int D>
STRIPE_AVX2_TARGET void join_groups_avx2_words(const uint8_t* const* stripe_in, size_t groups, uint8_t* out) {
  constexpr int E = D / 8;
  const uint8_t* stripes[D];
  for (int i = 0; i < D; i++) stripes[i] = stripe_in[i];
  for (size_t g = 0; g < groups; g++) {
    if (g % 2 == 0) {  // a line holds two groups' bytes of a stripe
      for (int i = 0; i < D; i++) _mm_prefetch((const char*)((uintptr_t)stripes[i] + 32 * g + kAvx2StripeAhead), _MM_HINT_T0);
    }
    __m256i x[D];
#pragma GCC unroll 3
    for (int m = 0; m < E; m++) {
      __m256i r[8];
#pragma GCC unroll 8
      for (int q = 0; q < 8; q++) r[q] = _mm256_loadu_si256((const __m256i*)(stripes[8 * m + q] + 32 * g));
      avx2_transpose_bit_lanes(r);
#pragma GCC unroll 8
      for (int k = 0; k < 8; k++) x[m + E * k] = r[k];
    }
    avx2_store_columns<D>(x, out + g * 32 * (size_t)D);
  }
}

// Groups of 32 chunks the AVX2 path may take from `chunks` chunks of d bytes:
// with the bit planes, group g reads (split) or writes (join) up to byte
// (32g + 31)d + 31.
size_t avx2_groups(size_t chunks, int d) {
  if (d % 8 == 0) return chunks / 32;
  const size_t bytes = chunks * (size_t)d;
  const size_t span = 31 * (size_t)d + 32;
  return bytes < span ? 0 : (bytes - span) / (32 * (size_t)d) + 1;
}

template <int D>
STRIPE_AVX2_TARGET void split_groups_avx2_planes(const StripeTables* t, const uint8_t* src, size_t groups,
                                                 uint8_t** stripe_out) {
  const Avx2Plan* a = t->avx2;
  uint8_t* stripes[D];  // a local copy the stores cannot alias
  for (int i = 0; i < D; i++) stripes[i] = stripe_out[i];
  for (size_t g = 0; g < groups; g++) {
    const uint8_t* base = src + g * 32 * (size_t)D;
    __m256i rows[32], cols[32], tx[D];
    for (int c = 0; c < 32; c++) rows[c] = _mm256_loadu_si256((const __m256i*)(base + (size_t)c * D));
    avx2_transpose_32x32(rows, cols);
    for (int p = 0; p < D; p++) tx[p] = avx2_transpose_bits(cols[p]);
    for (int i = 0; i < D; i++) {
      __m256i y = _mm256_setzero_si256();
      for (int e = 0; e < a->split_count[i]; e++) {
        const __m256i mask = _mm256_load_si256((const __m256i*)a->split_mask[i][e]);
        y = _mm256_or_si256(y, _mm256_shuffle_epi8(tx[a->split_src[i][e]], mask));
      }
      _mm256_storeu_si256((__m256i*)(stripes[i] + 32 * g), avx2_transpose_bits(y));
    }
  }
}

template <int D>
STRIPE_AVX2_TARGET void join_groups_avx2_planes(const StripeTables* t, const uint8_t* const* stripe_in, size_t groups,
                                                uint8_t* out) {
  const Avx2Plan* a = t->avx2;
  const uint8_t* stripes[D];
  for (int i = 0; i < D; i++) stripes[i] = stripe_in[i];
  for (size_t g = 0; g < groups; g++) {
    __m256i cols[32], rows[32], y[D];
    for (int i = 0; i < D; i++) y[i] = avx2_transpose_bits(_mm256_loadu_si256((const __m256i*)(stripes[i] + 32 * g)));
    for (int p = 0; p < D; p++) {
      __m256i x = _mm256_setzero_si256();
      for (int e = 0; e < a->join_count[p]; e++) {
        const __m256i mask = _mm256_load_si256((const __m256i*)a->join_mask[p][e]);
        x = _mm256_or_si256(x, _mm256_shuffle_epi8(y[a->join_src[p][e]], mask));
      }
      cols[p] = avx2_transpose_bits(x);
    }
    for (int p = D; p < 32; p++) cols[p] = _mm256_setzero_si256();
    avx2_transpose_32x32(cols, rows);
    // In order: each row's store runs past its chunk into the next rows,
    // whose own stores come after it.
    uint8_t* base = out + g * 32 * (size_t)D;
    for (int c = 0; c < 32; c++) _mm256_storeu_si256((__m256i*)(base + (size_t)c * D), rows[c]);
  }
}

template <int D>
STRIPE_AVX2_TARGET void split_groups_avx2(const StripeTables* t, const uint8_t* src, size_t groups,
                                          uint8_t** stripes) {
  if constexpr (D % 8 == 0) {
    split_groups_avx2_words<D>(src, groups, stripes);
  } else {
    split_groups_avx2_planes<D>(t, src, groups, stripes);
  }
}

template <int D>
STRIPE_AVX2_TARGET void join_groups_avx2(const StripeTables* t, const uint8_t* const* stripes, size_t groups,
                                         uint8_t* out) {
  if constexpr (D % 8 == 0) {
    join_groups_avx2_words<D>(stripes, groups, out);
  } else {
    join_groups_avx2_planes<D>(t, stripes, groups, out);
  }
}

StripePath best_path() {
  static const StripePath best = [] {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("gfni"))
      return STRIPE_PATH_AVX512;
    return __builtin_cpu_supports("avx2") ? STRIPE_PATH_AVX2 : STRIPE_PATH_TABLES;
  }();
  return best;
}
#else
#define STRIPE_VECTOR 0
StripePath best_path() { return STRIPE_PATH_TABLES; }
#endif

std::atomic<int> g_path_limit{STRIPE_PATH_AVX512};

StripePath current_path() {
  const int limit = g_path_limit.load(std::memory_order_relaxed);
  const StripePath best = best_path();
  return (int)best < limit ? best : (StripePath)limit;
}

typedef void (*SplitFn)(const StripeTables*, const uint8_t*, size_t, uint8_t**, size_t);
typedef void (*JoinFn)(const StripeTables*, const uint8_t* const*, size_t, size_t, uint8_t*);

// A routine instantiated for every d, indexed by d - 1: `pick` answers the
// instance for std::integral_constant<int, d>.
template <typename Fn, typename Pick, size_t... I>
constexpr std::array<Fn, sizeof...(I)> per_d_table(Pick pick, std::index_sequence<I...>) {
  return {{pick(std::integral_constant<int, (int)I + 1>{})...}};
}
template <typename Fn, typename Pick>
constexpr std::array<Fn, STRIPE_MAX_DATA> per_d_table(Pick pick) {
  return per_d_table<Fn>(pick, std::make_index_sequence<STRIPE_MAX_DATA>{});
}
constexpr auto kSplit = per_d_table<SplitFn>([](auto d) -> SplitFn { return split_chunks<decltype(d)::value>; });
constexpr auto kJoin = per_d_table<JoinFn>([](auto d) -> JoinFn { return join_chunks<decltype(d)::value>; });

#if STRIPE_VECTOR
typedef void (*SplitVecFn)(const StripeTables*, const uint8_t*, size_t, uint8_t**);
typedef void (*JoinVecFn)(const StripeTables*, const uint8_t* const*, size_t, uint8_t*);
constexpr auto kSplitVec =
    per_d_table<SplitVecFn>([](auto d) -> SplitVecFn { return split_groups_vec<decltype(d)::value>; });
constexpr auto kJoinVec =
    per_d_table<JoinVecFn>([](auto d) -> JoinVecFn { return join_groups_vec<decltype(d)::value>; });
constexpr auto kSplitAvx2 =
    per_d_table<SplitVecFn>([](auto d) -> SplitVecFn { return split_groups_avx2<decltype(d)::value>; });
constexpr auto kJoinAvx2 =
    per_d_table<JoinVecFn>([](auto d) -> JoinVecFn { return join_groups_avx2<decltype(d)::value>; });
#endif

// Whole chunks from stripe byte 0: a vector path takes the whole groups
// where the processor has one, the tables the rest.
void split_dispatch(const StripeTables* t, const uint8_t* src, size_t chunks, int d, uint8_t** stripes) {
  size_t done = 0;
#if STRIPE_VECTOR
  const StripePath path = current_path();
  if (path == STRIPE_PATH_AVX512) {
    const size_t groups = chunks / (size_t)group_chunks(d);
    kSplitVec[(size_t)d - 1](t, src, groups, stripes);
    done = groups * (size_t)group_chunks(d);
  } else if (path == STRIPE_PATH_AVX2) {
    const size_t groups = avx2_groups(chunks, d);
    kSplitAvx2[(size_t)d - 1](t, src, groups, stripes);
    done = groups * 32;
  }
#endif
  kSplit[(size_t)d - 1](t, src + done * (size_t)d, chunks - done, stripes, done);
}

void join_dispatch(const StripeTables* t, const uint8_t* const* stripes, size_t chunks, int d, uint8_t* out) {
  size_t done = 0;
#if STRIPE_VECTOR
  const StripePath path = current_path();
  if (path == STRIPE_PATH_AVX512) {
    const size_t groups = chunks / (size_t)group_chunks(d);
    kJoinVec[(size_t)d - 1](t, stripes, groups, out);
    done = groups * (size_t)group_chunks(d);
  } else if (path == STRIPE_PATH_AVX2) {
    const size_t groups = avx2_groups(chunks, d);
    kJoinAvx2[(size_t)d - 1](t, stripes, groups, out);
    done = groups * 32;
  }
#endif
  kJoin[(size_t)d - 1](t, stripes, done, chunks - done, out);
}

bool d_valid(int d) { return d >= STRIPE_MIN_DATA && d <= STRIPE_MAX_DATA; }

// dst ^= src over n bytes, a word at a time.
void xor_into(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    memcpy(&a, dst + i, 8);
    memcpy(&b, src + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; i++) dst[i] ^= src[i];
}

}  // namespace

CoreResult stripe_size_for(uint64_t length, int d, uint64_t* out) {
  if (!out || !d_valid(d)) return RESULT_INVALID_PARAM;
  *out = length / (uint64_t)d + (length % (uint64_t)d ? 1 : 0);
  return RESULT_SUCCESS;
}

CoreResult stripe_split(const uint8_t* source, size_t length, int d, uint8_t** stripes, size_t* lengths) {
  if (!stripes || !lengths || !d_valid(d)) return RESULT_INVALID_PARAM;
  for (int i = 0; i < d; i++) {
    stripes[i] = nullptr;
    lengths[i] = 0;
  }
  if (!source || length == 0) return RESULT_INVALID_PARAM;
  const size_t n = length / (size_t)d;
  const size_t r = length % (size_t)d;
  const size_t s = n + (r ? 1 : 0);
  const StripeTables* t = d > 1 ? tables_for(d) : nullptr;
  if (d > 1 && !t) return RESULT_MEMORY_ERROR;
  for (int i = 0; i < d; i++) {
    stripes[i] = (uint8_t*)malloc(s);
    if (!stripes[i]) {
      for (int k = 0; k < i; k++) {
        free(stripes[k]);
        stripes[k] = nullptr;
      }
      stripes[i] = nullptr;
      return RESULT_MEMORY_ERROR;
    }
    lengths[i] = s;
  }
  if (d == 1) {
    memcpy(stripes[0], source, length);
    return RESULT_SUCCESS;
  }
  split_dispatch(t, source, n, d, stripes);
  if (r) {
    // The last, partial chunk: the same arithmetic over the chunk padded with
    // zero bytes, so the stripe bits past the source come out zero.
    uint8_t last[STRIPE_MAX_DATA] = {};
    memcpy(last, source + n * (size_t)d, r);
    kSplit[(size_t)d - 1](t, last, 1, stripes, n);
  }
  return RESULT_SUCCESS;
}

CoreResult stripe_join(const uint8_t* const* stripes, const size_t* lengths, int d, size_t source_length, uint8_t** out,
                       size_t* out_length) {
  if (!out || !out_length) return RESULT_INVALID_PARAM;
  *out = nullptr;
  *out_length = 0;
  if (!stripes || !lengths || !d_valid(d) || source_length == 0) return RESULT_INVALID_PARAM;
  const size_t n = source_length / (size_t)d;
  const size_t r = source_length % (size_t)d;
  const size_t s = n + (r ? 1 : 0);
  for (int i = 0; i < d; i++) {
    if (!stripes[i] || lengths[i] < s) return RESULT_INVALID_PARAM;
  }
  const StripeTables* t = d > 1 ? tables_for(d) : nullptr;
  if (d > 1 && !t) return RESULT_MEMORY_ERROR;
  uint8_t* buf = (uint8_t*)malloc(source_length);
  if (!buf) return RESULT_MEMORY_ERROR;
  if (d == 1) {
    memcpy(buf, stripes[0], source_length);
  } else {
    join_dispatch(t, stripes, n, d, buf);
    if (r) {
      uint8_t last[STRIPE_MAX_DATA];
      const uint8_t* tail[STRIPE_MAX_DATA];
      for (int i = 0; i < d; i++) tail[i] = stripes[i] + n;
      kJoin[(size_t)d - 1](t, tail, 0, 1, last);
      memcpy(buf + n * (size_t)d, last, r);
    }
  }
  *out = buf;
  *out_length = source_length;
  return RESULT_SUCCESS;
}

CoreResult stripe_parity_build(const uint8_t* const* stripes, const size_t* lengths, int count, uint8_t** out,
                               size_t* out_length) {
  if (!out || !out_length) return RESULT_INVALID_PARAM;
  *out = nullptr;
  *out_length = 0;
  if (!stripes || !lengths || count < 1) return RESULT_INVALID_PARAM;
  size_t longest = 0;
  for (int i = 0; i < count; i++) {
    if (!stripes[i]) return RESULT_INVALID_PARAM;
    if (lengths[i] > longest) longest = lengths[i];
  }
  if (longest == 0) return RESULT_INVALID_PARAM;
  uint8_t* p = (uint8_t*)malloc(longest);
  if (!p) return RESULT_MEMORY_ERROR;
  // The first stripe is copied rather than XORed into zeros; the rest of the
  // buffer starts zeroed only where the first stripe does not reach.
  memcpy(p, stripes[0], lengths[0]);
  memset(p + lengths[0], 0, longest - lengths[0]);
  for (int i = 1; i < count; i++) xor_into(p, stripes[i], lengths[i]);
  *out = p;
  *out_length = longest;
  return RESULT_SUCCESS;
}

CoreResult stripe_rebuild_missing(const uint8_t* const* stripes, const size_t* lengths, int count,
                                  const uint8_t* parity, size_t parity_length, int missing, uint8_t** out,
                                  size_t* out_length) {
  if (!out || !out_length) return RESULT_INVALID_PARAM;
  *out = nullptr;
  *out_length = 0;
  if (!stripes || !lengths || !parity || parity_length == 0 || count < 1 || missing < 0 || missing >= count) {
    return RESULT_INVALID_PARAM;
  }
  for (int i = 0; i < count; i++) {
    if (i != missing && !stripes[i]) return RESULT_INVALID_PARAM;
  }
  uint8_t* b = (uint8_t*)malloc(parity_length);
  if (!b) return RESULT_MEMORY_ERROR;
  memcpy(b, parity, parity_length);
  for (int i = 0; i < count; i++) {
    if (i == missing) continue;
    xor_into(b, stripes[i], lengths[i] < parity_length ? lengths[i] : parity_length);
  }
  *out = b;
  *out_length = parity_length;
  return RESULT_SUCCESS;
}

void stripe_buffer_free(uint8_t* buffer) { free(buffer); }

StripePath stripe_path_best() { return best_path(); }
StripePath stripe_path_current() { return current_path(); }

const char* stripe_path_name(StripePath path) {
  switch (path) {
    case STRIPE_PATH_AVX512: return "avx512";
    case STRIPE_PATH_AVX2: return "avx2";
    default: return "tables";
  }
}

void stripe_path_limit(StripePath path) { g_path_limit.store((int)path, std::memory_order_relaxed); }
