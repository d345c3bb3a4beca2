// Upload of one 64 MiB object through the content server's object commands
// (BEGIN, 64 PUT_RANGE of 1 MiB, COMMIT) against memcpy plus SHA-256 of the
// same bytes, in the same run. The server hashes every range, writes it to
// the part file, reads the whole part back to verify it and copies it into
// the object's data file (synced), so x_copy_sha256 (anchor time over own
// time) shows what the store adds on top of one copy and one hash. The
// request bodies are built before the clock runs: they are the client's work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/wire_codec.h"
#include "server/object_command.h"

namespace {

constexpr size_t kObjectBytes = 64u << 20;
constexpr size_t kRangeBytes = 1u << 20;
const ObjectOwner kOwner = {2, 4242};

const std::vector<uint8_t>& payload() {
  static std::vector<uint8_t> bytes;
  if (bytes.empty()) {
    bytes.resize(kObjectBytes);
    crypto_random_fill(bytes.data(), bytes.size());
  }
  return bytes;
}

double copy_and_hash_seconds(const std::vector<uint8_t>& bytes) {
  static std::vector<uint8_t> copy(bytes.size());
  return bench_anchor::seconds_per_op("memcpy+sha256:" + std::to_string(bytes.size()), [&bytes] {
    memcpy(copy.data(), bytes.data(), bytes.size());
    uint8_t out[32];
    crypto_sha256(copy.data(), copy.size(), out);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  });
}

// An id that differs for every round: a deleted object's id stays taken.
void round_id(uint8_t out[16], uint8_t kind, uint32_t round) {
  memset(out, 0, 16);
  out[0] = kind;
  be_put32(out + 12, round + 1);
}

std::vector<uint8_t> encoded(uint8_t command, const ObjectRequest& request, size_t data_length = 0) {
  std::vector<uint8_t> body(object_request_length(command) + data_length);
  object_request_encode(command, &request, body.data(), body.size());
  return body;
}

// The bodies of one upload; the transfer and object ids are patched per round.
struct UploadBodies {
  std::vector<uint8_t> begin, commit, del;
  std::vector<std::vector<uint8_t>> ranges;

  void build(const std::vector<uint8_t>& bytes) {
    uint8_t hash[32];
    crypto_sha256(bytes.data(), bytes.size(), hash);
    ObjectRequest r{};
    r.request_id = 1;
    round_id(r.begin.transfer_id, 1, 0);
    round_id(r.begin.object_id, 2, 0);
    r.begin.file_type = 3;
    r.begin.hash_algorithm = OBJECT_HASH_SHA256;
    r.begin.preferred_chunk = kRangeBytes;
    r.begin.total_size = bytes.size();
    r.begin.target_generation = 1;
    memcpy(r.begin.object_hash, hash, 32);
    begin = encoded(OBJECT_CMD_BEGIN, r);

    for (size_t at = 0; at < bytes.size(); at += kRangeBytes) {
      ObjectRequest p{};
      p.request_id = 2;
      round_id(p.put_range.transfer_id, 1, 0);
      p.put_range.range_offset = at;
      p.put_range.range_length = kRangeBytes;
      p.put_range.hash_algorithm = OBJECT_HASH_SHA256;
      crypto_sha256(bytes.data() + at, kRangeBytes, p.put_range.range_hash);
      std::vector<uint8_t> body = encoded(OBJECT_CMD_PUT_RANGE, p, kRangeBytes);
      memcpy(body.data() + OBJECT_PUT_RANGE_REQUEST_SIZE, bytes.data() + at, kRangeBytes);
      ranges.push_back(std::move(body));
    }

    ObjectRequest c{};
    c.request_id = 3;
    round_id(c.commit.transfer_id, 1, 0);
    c.commit.total_size = bytes.size();
    c.commit.hash_algorithm = OBJECT_HASH_SHA256;
    memcpy(c.commit.object_hash, hash, 32);
    commit = encoded(OBJECT_CMD_COMMIT, c);

    ObjectRequest d{};
    d.request_id = 4;
    round_id(d.del.object_id, 2, 0);
    d.del.file_type = 3;
    d.del.tombstone_generation = 2;
    del = encoded(OBJECT_CMD_DELETE, d);
  }

  void set_round(uint32_t round) {
    round_id(begin.data() + 16, 1, round);
    round_id(begin.data() + 32, 2, round);
    for (auto& body : ranges) round_id(body.data() + 16, 1, round);
    round_id(commit.data() + 16, 1, round);
    round_id(del.data() + 16, 2, round);
  }
};

bool send(ObjectStore* store, uint8_t command, const std::vector<uint8_t>& body) {
  ServerObjectResult result;
  server_object_command(store, command, &kOwner, body.data(), body.size(), &result);
  const bool ok = result.has_status && result.status == OBJECT_STATUS_SUCCESS;
  object_command_result_free(&result);
  return ok;
}

void BM_ObjectUpload64MiB(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = payload();
  const double anchor = copy_and_hash_seconds(bytes);
  UploadBodies bodies;
  bodies.build(bytes);

  BenchDataScope scope("object_bench", false);
  if (!scope.ready()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ObjectStore store;
  if (object_store_open(&store, scope.dir().c_str()) != 0) {
    state.SkipWithError("object store not ready");
  } else {
    uint32_t round = 0;
    for (auto _ : state) {
      state.PauseTiming();
      bodies.set_round(round++);
      state.ResumeTiming();
      bool ok = send(&store, OBJECT_CMD_BEGIN, bodies.begin);
      for (size_t i = 0; ok && i < bodies.ranges.size(); i++) ok = send(&store, OBJECT_CMD_PUT_RANGE, bodies.ranges[i]);
      ok = ok && send(&store, OBJECT_CMD_COMMIT, bodies.commit);
      state.PauseTiming();  // the object's files go before the next round
      ok = ok && send(&store, OBJECT_CMD_DELETE, bodies.del);
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError("upload refused");
        break;
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
    bench_anchor::set_ratio(state, "x_copy_sha256", anchor);
  }
  object_store_close(&store);
}

}  // namespace

BENCHMARK(BM_ObjectUpload64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
