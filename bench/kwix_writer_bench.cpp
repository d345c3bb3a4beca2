// KWIX writer and display-model throughput on a 512 KiB styled v1 document
// (prose with bold runs and paragraph breaks, decoded once up front), MB/s
// over the document bytes:
//  - re-encoding the decoded document from its items, plain and compressed
//    with a SHA-256 content hash;
//  - building the display tree of the decoded document.
// Each iteration opens and frees its own arena, as a caller does.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kwix/kwix_decode.h"
#include "kwix/kwix_display.h"
#include "kwix/kwix_test_builder.h"
#include "kwix/kwix_writer.h"

namespace {

using kwix_test::Bytes;

Bytes prose_document() {
  static const char* const kWords[] = {"coin", "mailbox", "node", "ledger", "stripe", "parity", "tell", "locker",
                                       "the",  "of",      "and",  "a",      "message", "beacon", "server", "layout"};
  Bytes t = {0x02};
  uint32_t seed = 4242;
  int words = 0;
  while (t.size() < (500u << 10)) {
    seed = seed * 1103515245u + 12345u;
    const char* w = kWords[(seed >> 16) % 16];
    bool bold = ((seed >> 8) & 31) == 0;
    if (bold) kwix_test::append(t, {0x11, 0});
    t.insert(t.end(), w, w + std::strlen(w));
    if (bold) t.push_back(0x14);
    t.push_back(' ');
    if (++words % 12 == 0) t.push_back(0x0B);
  }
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

void encode(benchmark::State& state, KwixWriteOptions opt) {
  static Decoded d;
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

void BM_KwixEncodePlain(benchmark::State& state) { encode(state, KwixWriteOptions{0, 0, 0, 0}); }
void BM_KwixEncodeCompressedSha256(benchmark::State& state) { encode(state, KwixWriteOptions{1, 2, 0, 0}); }

void BM_KwixDisplayBuild(benchmark::State& state) {
  static Decoded d;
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
BENCHMARK(BM_KwixDisplayBuild)->Unit(benchmark::kMillisecond);

}  // namespace
