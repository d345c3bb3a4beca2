// KWIX decode throughput against memcpy of the same bytes, in one run:
//  - a 512 KiB styled v1 document (text with style pushes and paragraphs, and
//    an image resource), MB/s over the document bytes;
//  - a compressed v1 document whose blob inflates to the 16 MiB limit, MB/s
//    over the 16 MiB it inflates and parses (input_bytes shows its size).
// Each iteration opens and frees its own arena, as a caller does; the
// ReusedArena variants reset one arena instead, which leaves out the cost of
// fresh pages and shows the codec's own work. Each decode prints x_memcpy:
// its speed over that of a memcpy of the same byte count in the same run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_test_support.h"

namespace {

using kwix_test::Bytes;

// Pseudo-random prose: words from a small vocabulary, a paragraph break
// (VT) every dozen words and a bold run now and then.
Bytes prose(size_t target) {
  static const char* const kWords[] = {"coin",   "mailbox",  "node",   "ledger",  "stripe", "parity",  "tell",
                                       "locker", "the",      "of",     "and",     "a",      "message", "beacon",
                                       "server", "document", "layout", "receipt", "amount", "signed"};
  Bytes t = {0x02};
  if (target > 32) kwix_test::append_prose(t, kWords, 20, 12345, target - 32);
  while (t.size() + 1 < target) t.push_back('.');
  t.push_back(0x03);
  return t;
}

Bytes styles() {
  return kwix_test::Styles{}.table(5, kwix_test::header(1, 0), kwix_test::text_record(0, 16, 1)).build();
}

Bytes document_512k() {
  kwix_test::V1 v;
  v.pairs.push_back({2, kwix_test::bytes("Benchmark")});
  v.styles = styles();
  v.with_resources = true;
  Bytes image(128 << 10);
  for (size_t i = 0; i < image.size(); ++i) image[i] = (uint8_t)(i * 2654435761u >> 24);
  kwix_test::resource(v.resources, 0, 0, image);
  size_t fixed = v.build().size() - v.text.size();
  v.text = prose((512 << 10) - fixed);
  return v.build();
}

// Blob = u32 S, styles, FS, u32 T, text: T chosen so the blob is exactly 16 MiB.
Bytes document_16m_compressed(size_t* decomp) {
  kwix_test::V1 v;
  v.pairs.push_back({31, {1}});
  v.styles = styles();
  v.compress = true;
  size_t text_size = (16u << 20) - 9 - v.styles.size();
  v.text = prose(text_size);
  *decomp = kwix_test::blob(v.styles, v.text).size();
  return v.build();
}

const Bytes& doc512() {
  static const Bytes d = document_512k();
  return d;
}
size_t g_decomp = 0;
const Bytes& doc16() {
  static const Bytes d = document_16m_compressed(&g_decomp);
  return d;
}

void decode_loop(benchmark::State& state, const Bytes& doc) {
  for (auto _ : state) {
    KwixArena arena;
    kwix_arena_init(&arena, 64 << 10);
    KwixDocument out;
    KwixStatus st = kwix_decode(doc.data(), doc.size(), nullptr, &out, &arena);
    if (st != KWIX_OK || !out.text_parsed) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.text.count);
    kwix_arena_free(&arena);
  }
}

void decode_reused_loop(benchmark::State& state, const Bytes& doc) {
  KwixArena arena;
  kwix_arena_init(&arena, 64 << 10);
  KwixDocument warm;  // grows the arena to its working size before timing
  kwix_decode(doc.data(), doc.size(), nullptr, &warm, &arena);
  for (auto _ : state) {
    kwix_arena_reset(&arena);
    KwixDocument out;
    KwixStatus st = kwix_decode(doc.data(), doc.size(), nullptr, &out, &arena);
    if (st != KWIX_OK || !out.text_parsed) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.text.count);
  }
  kwix_arena_free(&arena);
}

void BM_KwixDecode_512KiB(benchmark::State& state) {
  const Bytes& doc = doc512();
  decode_loop(state, doc);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
  state.counters["input_bytes"] = (double)doc.size();
  bench_anchor::set_ratio(state, "x_memcpy", bench_anchor::memcpy_seconds(doc.size()));
}
BENCHMARK(BM_KwixDecode_512KiB)->Unit(benchmark::kMicrosecond);

void BM_KwixDecode_512KiB_ReusedArena(benchmark::State& state) {
  const Bytes& doc = doc512();
  decode_reused_loop(state, doc);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)doc.size());
  bench_anchor::set_ratio(state, "x_memcpy", bench_anchor::memcpy_seconds(doc.size()));
}
BENCHMARK(BM_KwixDecode_512KiB_ReusedArena)->Unit(benchmark::kMicrosecond);

void BM_KwixDecode_Compressed16MiB(benchmark::State& state) {
  const Bytes& doc = doc16();
  decode_loop(state, doc);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_decomp);
  state.counters["input_bytes"] = (double)doc.size();
  bench_anchor::set_ratio(state, "x_memcpy", bench_anchor::memcpy_seconds(g_decomp));
}
BENCHMARK(BM_KwixDecode_Compressed16MiB)->Unit(benchmark::kMillisecond);

void BM_KwixDecode_Compressed16MiB_ReusedArena(benchmark::State& state) {
  const Bytes& doc = doc16();
  decode_reused_loop(state, doc);
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)g_decomp);
  bench_anchor::set_ratio(state, "x_memcpy", bench_anchor::memcpy_seconds(g_decomp));
}
BENCHMARK(BM_KwixDecode_Compressed16MiB_ReusedArena)->Unit(benchmark::kMillisecond);

// Baselines: copying the same number of bytes.
void memcpy_loop(benchmark::State& state, size_t n) {
  std::vector<uint8_t> src(n, 0x5A), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_KwixMemcpy_512KiB(benchmark::State& state) { memcpy_loop(state, doc512().size()); }
BENCHMARK(BM_KwixMemcpy_512KiB)->Unit(benchmark::kMicrosecond);

void BM_KwixMemcpy_16MiB(benchmark::State& state) {
  doc16();
  memcpy_loop(state, g_decomp);
}
BENCHMARK(BM_KwixMemcpy_16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
