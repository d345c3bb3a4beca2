// Transfer engine throughput on loopback: one object uploaded to one
// simulated node (capabilities, hashing, BEGIN, coverage, parallel
// PUT_RANGE, COMMIT) and downloaded back (INFO, parallel GET_RANGE, SHA-256
// check, rename), for objects of 1, 20 and 200 MiB, against a plain loopback
// TCP copy of the same bytes (file read, one socket, file written) in the
// same run. Bytes per second are the object size over the wall time of one
// whole operation; speed_vs_plain is the plain copy's wall time of the same
// bytes over the engine's (the goal: at least 0.7). Each uploaded object is
// deleted again outside the timing, so the node holds one object at a time as
// the plain copy writes over one destination file. Each engine row first runs
// once untimed, as the anchor's best of three leaves out its own first copy:
// a process's first transfer pays for fresh heaps, buffers and connections.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_anchor.h"
#include "bench/bench_net.h"
#include "coins/gate_hooks.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "testnet/coin_service.h"
#include "testnet/object_service.h"
#include "testnet/testnet.h"
#include "transfer/download_worker.h"
#include "transfer/object_dispatch.h"
#include "transfer/transfer_manager.h"
#include "transfer/transfer_start.h"
#include "transfer/transfer_store.h"
#include "transfer/upload_worker.h"

namespace {

// A registered wallet holding one coin the nodes know, in Bank.
bool issue_wallet(Testnet* net, const std::string& wallet, int8_t denomination, uint32_t serial) {
  char bank[WALLET_PATH_SIZE];
  return wallet_create_folders(wallet.c_str()) == RESULT_SUCCESS &&
         wallet_registry_add(wallet.c_str(), 0) == RESULT_SUCCESS &&
         wallet_folder_path(wallet.c_str(), WALLET_FOLDER_BANK, bank, sizeof bank) == RESULT_SUCCESS &&
         testnet_issue_coins(net, denomination, serial, 1, bank, nullptr) == RESULT_SUCCESS;
}

struct Env {
  std::string dir;
  Testnet* net = nullptr;
  ObjectService* svc = nullptr;
  TransportOps ops{};
  bool ok = false;
};

Env& env() {
  static Env* e = [] {
    Env* made = new Env();
    bench_quiet_log();
    made->dir = bench_data_dir("engine_bench");
    if (made->dir.empty()) return made;
    if (!bench_net_start(false, &made->net, &made->ops)) return made;
    if (object_service_start(made->net, (made->dir + "/nodes").c_str(), &made->svc) != RESULT_SUCCESS) return made;
    ObjectServiceKnobs k;
    object_service_knobs_init(&k);
    k.async_commit = 0;  // measure the transfer, not the verification poll interval
    object_service_set_knobs(made->svc, -1, &k);
    coins_install_gate_hooks();
    // The signing coins come from registered wallets, as in the product:
    // these two only, whatever earlier benchmarks registered.
    wallet_registry_clear();
    if (!issue_wallet(made->net, made->dir + "/Wallets/Mail", 2, 4242) ||
        !issue_wallet(made->net, made->dir + "/wallet", 1, 777))
      return made;
    transfer_manager_install_default_runners();
    made->ok = transfer_manager_init((made->dir + "/ombrix.db").c_str(), &made->ops) == RESULT_SUCCESS;
    return made;
  }();
  return *e;
}

std::string source_file(size_t mib) {
  std::string path = env().dir + "/src_" + std::to_string(mib) + ".bin";
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return path;
  std::vector<uint8_t> block(1024 * 1024);
  FILE* f = fopen(path.c_str(), "wb");
  for (size_t m = 0; m < mib; m++) {
    crypto_random_fill(block.data(), block.size());
    fwrite(block.data(), 1, block.size(), f);
  }
  fclose(f);
  return path;
}

ObjectTransfer wait_done(const uint8_t id[16]) {
  ObjectTransfer r;
  memset(&r, 0, sizeof r);
  for (;;) {
    if (!transfer_is_active(id) && transfer_get(id, &r) == RESULT_SUCCESS) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Deletes an uploaded object through the engine.
bool delete_untimed(const uint8_t oid[16], int node) {
  std::string wallet = env().dir + "/wallet";
  DeleteRequest q;
  memset(&q, 0, sizeof q);
  q.wallet_path = wallet.c_str();
  q.kaldu_id = (uint8_t)node;
  q.file_type = 1;
  q.object_id = oid;
  q.expected_generation = 1;
  q.target_generation = 2;
  ObjectTransfer r;
  return transfer_start_delete(&q, &r) == RESULT_SUCCESS && wait_done(r.operation_id).state == TRANSFER_STATE_COMPLETED;
}

// Deletes an uploaded object through the engine, outside the timing.
void delete_object(benchmark::State& state, const uint8_t oid[16], int node) {
  state.PauseTiming();
  if (!delete_untimed(oid, node)) state.SkipWithError("delete failed");
  state.ResumeTiming();
}

bool upload_once(const std::string& src, uint8_t oid[16], int node) {
  crypto_random_fill(oid, 16);
  std::string wallet = env().dir + "/wallet";
  UploadRequest q;
  memset(&q, 0, sizeof q);
  q.source_path = src.c_str();
  q.wallet_path = wallet.c_str();
  q.kaldu_id = (uint8_t)node;
  q.file_type = 1;
  q.object_id = oid;
  q.locker_key = "BENCH-LOCKER";
  q.preferred_chunk = 4 * 1024 * 1024;
  ObjectTransfer r;
  if (transfer_start_upload(&q, &r) != RESULT_SUCCESS) return false;
  return wait_done(r.operation_id).state == TRANSFER_STATE_COMPLETED;
}

// A run over a source file of state.range(0) MiB; false, the run skipped,
// when the environment did not start.
bool start_run(benchmark::State& state, size_t* mib, std::string* src) {
  // The node transport is process-wide and other benchmarks point it at
  // their own networks.
  if (!env().ok || testnet_point_transport(env().net) != RESULT_SUCCESS) {
    state.SkipWithError("environment did not start");
    return false;
  }
  core_set_transport(&env().ops);
  // An in-process core an earlier benchmark started and shut down leaves the
  // mail side's locker-pool hooks installed over a closed mail database, and
  // the upload's last step would pause on them: this run's locker is not a
  // pool locker.
  transfer_set_locker_pool_hooks(nullptr);
  *mib = (size_t)state.range(0);
  *src = source_file(*mib);
  return true;
}

double plain_copy_seconds(size_t mib, const std::string& src);

// Bytes per second over `mib` MiB a round.
void report_mib(benchmark::State& state, size_t mib) {
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)mib * 1024 * 1024);
}

void BM_EngineUpload(benchmark::State& state) {
  size_t mib = 0;
  std::string src;
  if (!start_run(state, &mib, &src)) return;
  uint8_t warm[16];
  if (!upload_once(src, warm, 1) || !delete_untimed(warm, 1)) {
    state.SkipWithError("upload failed");
    return;
  }
  for (auto _ : state) {
    uint8_t oid[16];
    if (!upload_once(src, oid, 1)) state.SkipWithError("upload failed");
    delete_object(state, oid, 1);
  }
  report_mib(state, mib);
  bench_anchor::set_ratio(state, "speed_vs_plain", plain_copy_seconds(mib, src));
}

// Downloads object `oid` of node 2 into `dst`.
bool download_once(const uint8_t oid[16], const std::string& dst) {
  std::string wallet = env().dir + "/wallet";
  DownloadRequest q;
  memset(&q, 0, sizeof q);
  q.destination_path = dst.c_str();
  q.wallet_path = wallet.c_str();
  q.kaldu_id = 2;
  q.file_type = 1;
  q.object_id = oid;
  ObjectTransfer r;
  return transfer_start_download(&q, &r) == RESULT_SUCCESS &&
         wait_done(r.operation_id).state == TRANSFER_STATE_COMPLETED;
}

void BM_EngineDownload(benchmark::State& state) {
  size_t mib = 0;
  std::string src;
  if (!start_run(state, &mib, &src)) return;
  uint8_t oid[16];
  const std::string warm = env().dir + "/dl_warm.bin";
  if (!upload_once(src, oid, 2) || !download_once(oid, warm)) {
    state.SkipWithError("upload or first download failed");
    return;
  }
  unlink(warm.c_str());
  int n = 0;
  for (auto _ : state) {
    std::string dst = env().dir + "/dl_" + std::to_string(mib) + "_" + std::to_string(n++) + ".bin";
    if (!download_once(oid, dst)) state.SkipWithError("download failed");
    state.PauseTiming();
    unlink(dst.c_str());
    state.ResumeTiming();
  }
  report_mib(state, mib);
  bench_anchor::set_ratio(state, "speed_vs_plain", plain_copy_seconds(mib, src));
}

// The same bytes through one plain loopback TCP connection: read from the
// source file, sent, received and written to a file (synced at the end).
void plain_copy_once(const std::string& src, const std::string& dst) {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  bind(ls, (sockaddr*)&a, sizeof a);
  socklen_t al = sizeof a;
  getsockname(ls, (sockaddr*)&a, &al);
  listen(ls, 1);
  std::thread receiver([&] {
    int c = accept(ls, nullptr, nullptr);
    FILE* f = fopen(dst.c_str(), "wb");
    std::vector<char> buf(1 << 20);
    ssize_t n;
    while ((n = read(c, buf.data(), buf.size())) > 0) fwrite(buf.data(), 1, (size_t)n, f);
    fflush(f);
    fsync(fileno(f));
    fclose(f);
    close(c);
  });
  int s = socket(AF_INET, SOCK_STREAM, 0);
  connect(s, (sockaddr*)&a, sizeof a);
  FILE* in = fopen(src.c_str(), "rb");
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
    size_t off = 0;
    while (off < n) {
      ssize_t w = write(s, buf.data() + off, n - off);
      if (w <= 0) break;
      off += (size_t)w;
    }
  }
  fclose(in);
  close(s);
  receiver.join();
  close(ls);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The anchor of the engine rows: wall seconds of one plain copy of `mib` MiB,
// the best of three, measured once per size in the run.
double plain_copy_seconds(size_t mib, const std::string& src) {
  static std::map<size_t, double> cache;
  auto hit = cache.find(mib);
  if (hit != cache.end()) return hit->second;
  std::string dst = env().dir + "/tcp_anchor.bin";
  double best = 1e30;
  for (int i = 0; i < 3; i++) {
    const double start = wall_seconds();
    plain_copy_once(src, dst);
    best = std::min(best, wall_seconds() - start);
  }
  unlink(dst.c_str());
  cache[mib] = best;
  return best;
}

void BM_PlainTcpCopy(benchmark::State& state) {
  size_t mib = 0;
  std::string src;
  if (!start_run(state, &mib, &src)) return;
  std::string dst = env().dir + "/tcp_copy.bin";
  for (auto _ : state) plain_copy_once(src, dst);
  report_mib(state, mib);
  bench_anchor::set_ratio(state, "speed_vs_plain", plain_copy_seconds(mib, src));
}

}  // namespace

BENCHMARK(BM_EngineUpload)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EngineDownload)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PlainTcpCopy)->Arg(1)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
