// KWIX writer and display-model throughput on a 512 KiB styled v1 document
// (prose with bold runs and paragraph breaks, decoded once up front), MB/s
// over the document bytes:
//  - re-encoding the decoded document from its items, plain and compressed
//    with a SHA-256 content hash;
//  - building the display tree of the decoded document.
// Each iteration opens and frees its own arena, as a caller does. The plain
// encode prints x_memcpy (its speed over a memcpy of the document bytes); the
// compressed one prints x_zlib, its speed over zlib's own deflate at the
// writer's level of the same blob, which BM_KwixZlibDeflateBlob also runs
// alone.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "bench/bench_anchor.h"
#include "kwix/kwix_decode.h"
#include "kwix/kwix_display.h"
#include "kwix/kwix_test_support.h"
#include "kwix/kwix_writer.h"

namespace {

using kwix_test::Bytes;

Bytes prose_document() {
  static const char* const kWords[] = {"coin", "mailbox", "node", "ledger", "stripe",  "parity", "tell",   "locker",
                                       "the",  "of",      "and",  "a",      "message", "beacon", "server", "layout"};
  Bytes t = {0x02};
  kwix_test::append_prose(t, kWords, 16, 4242, 500u << 10);
  t.push_back(0x03);
  kwix_test::V1 v;
  v.styles = kwix_test::Styles{}.table(5, kwix_test::header(1, 0), kwix_test::text_record(0, 16, 1)).build();
  v.text = t;
  return v.build();
}

struct Decoded {
  Bytes bytes = prose_document();
  KwixArena arena;
  KwixDocument doc;
  Decoded() {
    kwix_arena_init(&arena, bytes.size() * 4);
    kwix_decode(bytes.data(), bytes.size(), nullptr, &doc, &arena);
    // Written from the items, not copied from the raw text.
    doc.text_raw = {nullptr, 0};
  }
  ~Decoded() { kwix_arena_free(&arena); }
};

Decoded& decoded() {
  static Decoded d;
  return d;
}

void encode(benchmark::State& state, KwixWriteOptions opt) {
  Decoded& d = decoded();
  for (auto _ : state) {
    KwixArena arena;
    kwix_arena_init(&arena, 64 << 10);
    KwixSlice out;
    if (kwix_encode(&d.doc, &opt, &arena, &out) != KWIX_OK) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data);
    kwix_arena_free(&arena);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.bytes.size());
}

// The blob the compressed encode deflates (u32 S, styles, FS, u32 T, text),
// rebuilt from the plain encode of the same model.
const Bytes& deflate_input() {
  static const Bytes blob = [] {
    Decoded& d = decoded();
    KwixArena arena;
    kwix_arena_init(&arena, 64 << 10);
    KwixWriteOptions plain{0, 0, 0, 0};
    KwixSlice out;
    Bytes b;
    KwixDocument doc;
    if (kwix_encode(&d.doc, &plain, &arena, &out) == KWIX_OK &&
        kwix_decode(out.data, (size_t)out.length, nullptr, &doc, &arena) == KWIX_OK) {
      b = kwix_test::blob(Bytes(doc.styles_raw.data, doc.styles_raw.data + doc.styles_raw.length),
                          Bytes(doc.text_raw.data, doc.text_raw.data + doc.text_raw.length));
    }
    kwix_arena_free(&arena);
    return b;
  }();
  return blob;
}

// zlib's deflate at the writer's level (9, zlib wrapper) in one call, as the
// writer runs it.
size_t zlib_deflate_once(const Bytes& in, std::vector<uint8_t>* out) {
  uLongf n = compressBound((uLong)in.size());
  out->resize(n);
  compress2(out->data(), &n, in.data(), (uLong)in.size(), 9);
  return n;
}

double zlib_seconds() {
  static std::vector<uint8_t> out;
  return bench_anchor::seconds_per_op("zlib9:kwix_writer",
                                      [] { benchmark::DoNotOptimize(zlib_deflate_once(deflate_input(), &out)); });
}

void BM_KwixEncodePlain(benchmark::State& state) {
  encode(state, KwixWriteOptions{0, 0, 0, 0});
  Decoded& d = decoded();
  bench_anchor::set_ratio(state, "x_memcpy", bench_anchor::memcpy_seconds(d.bytes.size()));
}
void BM_KwixEncodeCompressedSha256(benchmark::State& state) {
  encode(state, KwixWriteOptions{1, 2, 0, 0});
  bench_anchor::set_ratio(state, "x_zlib", zlib_seconds());
}
void BM_KwixZlibDeflateBlob(benchmark::State& state) {
  const Bytes& in = deflate_input();
  std::vector<uint8_t> out;
  for (auto _ : state) benchmark::DoNotOptimize(zlib_deflate_once(in, &out));
  Decoded& d = decoded();
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.bytes.size());
  state.counters["input_bytes"] = (double)in.size();
}

void BM_KwixDisplayBuild(benchmark::State& state) {
  Decoded& d = decoded();
  for (auto _ : state) {
    KwixArena arena;
    kwix_arena_init(&arena, 64 << 10);
    KwixDisplay display;
    if (kwix_display_build(&d.doc, &arena, &display) != KWIX_OK) state.SkipWithError("display failed");
    benchmark::DoNotOptimize(display.nodes);
    kwix_arena_free(&arena);
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)d.bytes.size());
}

BENCHMARK(BM_KwixEncodePlain)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KwixEncodeCompressedSha256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KwixZlibDeflateBlob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KwixDisplayBuild)->Unit(benchmark::kMillisecond);

}  // namespace
