#include "transfer/stripe.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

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
};

StripeTables g_tables[STRIPE_MAX_DATA + 1];
std::once_flag g_table_once[STRIPE_MAX_DATA + 1];

void set_bit(uint64_t* words, unsigned bit) { words[bit / 64] |= (uint64_t)1 << (bit % 64); }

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

typedef void (*SplitFn)(const StripeTables*, const uint8_t*, size_t, uint8_t**, size_t);
typedef void (*JoinFn)(const StripeTables*, const uint8_t* const*, size_t, size_t, uint8_t*);

template <size_t... I>
constexpr std::array<SplitFn, sizeof...(I)> split_table(std::index_sequence<I...>) {
  return {{split_chunks<(int)I + 1>...}};
}
template <size_t... I>
constexpr std::array<JoinFn, sizeof...(I)> join_table(std::index_sequence<I...>) {
  return {{join_chunks<(int)I + 1>...}};
}
constexpr auto kSplit = split_table(std::make_index_sequence<STRIPE_MAX_DATA>{});
constexpr auto kJoin = join_table(std::make_index_sequence<STRIPE_MAX_DATA>{});

void split_dispatch(const StripeTables* t, const uint8_t* src, size_t chunks, int d, uint8_t** stripes,
                    size_t first) {
  kSplit[(size_t)d - 1](t, src, chunks, stripes, first);
}

void join_dispatch(const StripeTables* t, const uint8_t* const* stripes, size_t first, size_t chunks, int d,
                   uint8_t* out) {
  kJoin[(size_t)d - 1](t, stripes, first, chunks, out);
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
  split_dispatch(t, source, n, d, stripes, 0);
  if (r) {
    // The last, partial chunk: the same arithmetic over the chunk padded with
    // zero bytes, so the stripe bits past the source come out zero.
    uint8_t last[STRIPE_MAX_DATA] = {};
    memcpy(last, source + n * (size_t)d, r);
    split_dispatch(t, last, 1, d, stripes, n);
  }
  return RESULT_SUCCESS;
}

CoreResult stripe_join(const uint8_t* const* stripes, const size_t* lengths, int d, size_t source_length,
                       uint8_t** out, size_t* out_length) {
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
    join_dispatch(t, stripes, 0, n, d, buf);
    if (r) {
      uint8_t last[STRIPE_MAX_DATA];
      const uint8_t* tail[STRIPE_MAX_DATA];
      for (int i = 0; i < d; i++) tail[i] = stripes[i] + n;
      join_dispatch(t, tail, 0, 1, d, last);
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
