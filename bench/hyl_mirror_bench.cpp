// Local directory mirror: search latency over 100,000 users, as the
// directory screens run it (one page of 50 rows, with and without the total
// count), for the filters they offer: name prefixes, either-name prefix,
// description substring, one address, symbol and fee ranges, and a plain
// browse sorted by fee. Also the fill rate of sync pages (200 upserts in one
// batch).
//
// Each search prints frame_ratio, its time over one 16 ms frame (the goal:
// at most 1).
//
// The corpus is synthetic but fixed (seeded): names from small syllable
// tables so that prefixes match a realistic share of rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_net.h"
#include "core/log.h"
#include "core/platform.h"
#include "directory/hyl_local.h"

namespace {

constexpr int kUsers = 100000;

std::string syllables(std::mt19937* rng, int count) {
  static const char* kParts[] = {"an", "be", "cor", "da", "el",  "fi", "gra", "ho", "is", "jo", "ka", "li",
                                 "mo", "na", "or",  "pe", "qui", "ro", "sa",  "ti", "ul", "ve", "wy", "za"};
  std::string s;
  for (int i = 0; i < count; i++) s += kParts[(*rng)() % 24];
  s[0] = (char)(s[0] - 'a' + 'A');
  return s;
}

HylUserRecord make_user(std::mt19937* rng, uint32_t serial) {
  HylUserRecord r;
  hyl_user_record_clear(&r);
  r.denomination = (int8_t)(serial % 6);
  r.serial_number = serial;
  r.inbox_fee = (int64_t)((*rng)() % 1000) * 1000000;
  r.first_symbol = (uint8_t)((*rng)() % 32);
  r.second_symbol = (uint8_t)((*rng)() % 32);
  r.class_rejection = (int8_t)((*rng)() % 7) - 1;
  r.created_at = 1700000000 + serial;
  r.updated_at = r.created_at + (*rng)() % 100000;
  snprintf(r.first_name, sizeof r.first_name, "%s", syllables(rng, 2 + (*rng)() % 2).c_str());
  snprintf(r.last_name, sizeof r.last_name, "%s", syllables(rng, 2 + (*rng)() % 3).c_str());
  snprintf(r.description, sizeof r.description, "Mailbox %u of %s, writes about %s and %s.", serial, r.last_name,
           syllables(rng, 2).c_str(), syllables(rng, 3).c_str());
  return r;
}

// One mirror of kUsers rows for the whole run (the mirror is process-wide).
struct Mirror {
  std::string dir;
  bool ok = false;
  Mirror() {
    BenchWarnLog quiet;
    dir = bench_fresh_dir("hyl_mirror_bench");
    if (dir.empty()) return;
    if (hyl_local_open(dir.c_str()) != RESULT_SUCCESS) return;
    std::mt19937 rng(4242);
    for (int done = 0; done < kUsers;) {
      if (hyl_local_begin_batch() != RESULT_SUCCESS) return;
      for (int i = 0; i < 1000 && done < kUsers; i++, done++) {
        HylUserRecord r = make_user(&rng, (uint32_t)done + 1);
        if (hyl_local_upsert(&r) != RESULT_SUCCESS) return;
      }
      if (hyl_local_commit_batch() != RESULT_SUCCESS) return;
    }
    ok = true;
  }
  ~Mirror() {
    hyl_local_close();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Mirror& mirror() {
  static Mirror m;
  return m;
}

void run_search(benchmark::State& state, const HylSearchFilter& f) {
  if (!mirror().ok) {
    state.SkipWithError("mirror setup failed");
    return;
  }
  BenchWarnLog quiet;
  const bool with_total = state.range(0) != 0;
  std::vector<HylUserRecord> out(50);
  int64_t rows = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int count = 0;
    int64_t total = 0;
    if (hyl_local_search(&f, out.data(), 50, &count, with_total ? &total : nullptr, nullptr) != RESULT_SUCCESS) {
      state.SkipWithError("search failed");
      return;
    }
    rows += count;
    benchmark::DoNotOptimize(total);
  }
  const double per_query =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / (double)state.iterations();
  state.counters["rows"] = benchmark::Counter((double)rows / (double)state.iterations());
  state.counters["frame_ratio"] = benchmark::Counter(per_query / 0.016);
}

// The searches the directory screens offer, each a filter narrowed from the
// default one; Arg(1) also counts the total.
struct SearchCase {
  const char* name;
  bool also_with_total;
  void (*narrow)(HylSearchFilter* f);
};

const SearchCase kSearches[] = {
    {"BM_MirrorSearchLastNamePrefix", true, [](HylSearchFilter* f) { f->last_name = "Kaor"; }},
    {"BM_MirrorSearchEitherNamePrefix", true, [](HylSearchFilter* f) { f->either_name = "Sati"; }},
    {"BM_MirrorSearchDescriptionSubstring", true, [](HylSearchFilter* f) { f->description = "about quiro"; }},
    {"BM_MirrorSearchOneAddress", false,
     [](HylSearchFilter* f) {
       f->denomination = 3;
       f->serial_number = 77781;
     }},
    {"BM_MirrorSearchSymbolAndFeeRange", true,
     [](HylSearchFilter* f) {
       f->symbol_a = 7;
       f->inbox_fee_min = 100000000;
       f->inbox_fee_max = 300000000;
       f->sort = HYL_SORT_FEE;
     }},
    // Page 1,001 of the default name order.
    {"BM_MirrorBrowseByNameDeepPage", true, [](HylSearchFilter* f) { f->offset = 50000; }},
};

const bool kSearchesRegistered = [] {
  for (const SearchCase& c : kSearches) {
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) {
      HylSearchFilter f;
      hyl_local_search_filter_init(&f);
      c.narrow(&f);
      run_search(state, f);
    });
    b->Arg(0);
    if (c.also_with_total) b->Arg(1);
    b->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

// One sync page: 200 changed users written in one batch.
void BM_MirrorApplySyncPage(benchmark::State& state) {
  if (!mirror().ok) {
    state.SkipWithError("mirror setup failed");
    return;
  }
  BenchWarnLog quiet;
  std::mt19937 rng(99);
  int64_t stamp = 1800000000;
  for (auto _ : state) {
    if (hyl_local_begin_batch() != RESULT_SUCCESS) {
      state.SkipWithError("begin failed");
      return;
    }
    for (int i = 0; i < 200; i++) {
      HylUserRecord r = make_user(&rng, 1 + rng() % kUsers);
      r.updated_at = stamp++;
      hyl_local_upsert(&r);
    }
    hyl_local_commit_batch();
  }
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_MirrorApplySyncPage)->Unit(benchmark::kMillisecond);

}  // namespace
