// Set-up the benchmarks share: a silent log, a fresh data folder, a
// simulated network with the node transport pointed at it, and the
// content-server double whose sessions are keyed through the nodes' key
// exchange. Benchmarks are not tests: this uses the testnet library, not the
// test-support one.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/coin_record.h"
#include "core/result.h"
#include "core/transport.h"
#include "directory/jkx.h"
#include "testnet/coin_service.h"
#include "testnet/content_server.h"
#include "testnet/convert_service.h"
#include "testnet/credit_service.h"
#include "testnet/jkx_service.h"
#include "testnet/locker_service.h"
#include "testnet/testnet.h"
#include "transfer/object_cmd.h"

// Sends every log record nowhere.
void bench_quiet_log();

// A fresh folder "<$OMBRIX_TEST_TMP or /tmp>/ombrix_<tag>_XXXXXX"; "" when it
// cannot be made. The caller removes it.
std::string bench_fresh_dir(const char* tag);

// Makes a fresh folder "<$OMBRIX_TEST_TMP or /tmp>/ombrix_<tag>_XXXXXX" the
// process's data folder and returns it ("" when it cannot be made). It is
// removed when the program ends (large runs leave hundreds of MiB).
std::string bench_data_dir(const char* tag);

// The log turned down to warnings while it lives.
class BenchWarnLog {
 public:
  BenchWarnLog();
  ~BenchWarnLog();
  BenchWarnLog(const BenchWarnLog&) = delete;
  BenchWarnLog& operator=(const BenchWarnLog&) = delete;

 private:
  int level_;
};

// The log's threshold at `level` while it lives (the one before comes back).
class BenchLogLevel {
 public:
  explicit BenchLogLevel(int level);
  ~BenchLogLevel();
  BenchLogLevel(const BenchLogLevel&) = delete;
  BenchLogLevel& operator=(const BenchLogLevel&) = delete;

 private:
  int level_;
};

// An environment variable set to `value` while it lives; the value before
// (or its absence) comes back after, so that later benchmarks and the
// programs they start do not inherit it.
class BenchEnvVar {
 public:
  BenchEnvVar(const char* name, const std::string& value);
  ~BenchEnvVar();
  BenchEnvVar(const BenchEnvVar&) = delete;
  BenchEnvVar& operator=(const BenchEnvVar&) = delete;

 private:
  std::string name_, before_;
  bool had_;
};

// A fresh folder "<$OMBRIX_TEST_TMP or /tmp>/ombrix_<tag>_XXXXXX" for one
// benchmark, with the log turned down to warnings; with `data_dir` it is the
// process's data folder too. At the end of the scope the folder goes, the
// data folder is cleared (when set here) and the log level comes back.
class BenchDataScope {
 public:
  explicit BenchDataScope(const char* tag, bool data_dir = true);
  ~BenchDataScope();
  BenchDataScope(const BenchDataScope&) = delete;
  BenchDataScope& operator=(const BenchDataScope&) = delete;
  // False when the folder could not be made.
  bool ready() const { return !dir_.empty(); }
  const std::string& dir() const { return dir_; }

 private:
  BenchWarnLog quiet_;
  std::string dir_;
  bool data_dir_;
};

// Starts a simulated network (`udp` false: TCP only), gets the transport table
// and points the node transport at the network. False on any failure (what
// was started stays, as the benchmarks' set-up is never torn down).
bool bench_net_start(bool udp, Testnet** net, TransportOps* ops);

// The start of the network benchmarks: a fresh data folder `tag` (see
// bench_data_dir; kept in `dir` when not null), echo times kept in memory
// only, and a network (see bench_net_start). False on any failure.
bool bench_net_setup(const char* tag, bool udp, std::string* dir, Testnet** net, TransportOps* ops);

// The value at fraction `p` of an ascending list (0 when empty).
double bench_percentile(const std::vector<double>& sorted, double p);

// What bench_write_source fills a file with.
enum BenchSourceKind {
  BENCH_SOURCE_RANDOM,  // bytes that do not compress
  BENCH_SOURCE_TEXT,    // lower-case letters and blanks: compress well over a tenth
};

// Writes `bytes` (a whole number of 4 MiB chunks) of pseudo-random content
// of `kind` to a new file `path`. False on any failure.
bool bench_write_source(const std::string& path, uint64_t bytes, BenchSourceKind kind);

// The nodes, the key exchange and the content-server double of the session
// benchmarks, set up once by bench_server_net_start.
struct BenchServerNet {
  Testnet* net = nullptr;
  JkxService* jkx = nullptr;
  TransportOps ops{};
  ContentServerDouble* server = nullptr;
  CoinRecord server_coin{};
  JkxCallOptions call{};  // how the double redeems tickets at the nodes
  ServerEndpoint ep{};    // where the double listens, as a client names it
};

// Starts a TCP-only network with the key-exchange service, installs it as
// the process transport, registers the server coin (and `more_coins`), and
// starts the double with `key_id` and `node_id` (0: any node), its per-node
// secrets given to the nodes. False on any failure.
bool bench_server_net_start(BenchServerNet* e, uint8_t key_id, uint8_t node_id,
                            const std::vector<const CoinRecord*>& more_coins);

// The client side of the object-command benchmarks: a registered wallet
// "<dir>/Wallets/Default" with two key coins the nodes know (they key the
// sessions' key exchange), private content servers allowed (the servers
// listen on loopback), and `ctx` set to send object commands as `owner` to
// `ep` (timeout 5000 ms). False on any failure.
bool bench_object_client(Testnet* net, const std::string& dir, const CoinRecord& owner, const ServerEndpoint* ep,
                         ObjectCommandContext* ctx);

// Request loops ----------------------------------------------------------------

// The process's one `Env` of `set_up`, made ready by it (true when it is) at
// the first call, after the log is silenced; null when that failed. Each
// set-up has its own: two benchmarks sharing a type (BenchConvertNet) do not
// share a network. The set-up is never torn down.
template <typename Env>
Env* bench_env_once(bool (*set_up)(Env&)) {
  struct Made {
    Env env{};
    bool ready = false;
  };
  static std::recursive_mutex mutex;
  static std::map<bool (*)(Env&), Made*> made;  // never freed, like the set-ups
  std::lock_guard<std::recursive_mutex> lock(mutex);
  Made*& m = made[set_up];
  if (!m) {
    m = new Made();
    bench_quiet_log();
    m->ready = set_up(m->env);
  }
  return m->ready ? &m->env : nullptr;
}

// `env` (a benchmark's shared set-up) when it is ready; else null, with
// `state` skipped as `why`.
template <typename Env>
Env* bench_ready(benchmark::State& state, Env* env, const char* why = "set-up failed") {
  if (!env) state.SkipWithError(why);
  return env;
}

// Runs `request` (a call answering true on success) once to warm up, which
// opens the session, then once per iteration until the first failure.
// Counter "opens": how many sessions `opens` (a call answering the count so
// far) saw opened during the iterations.
template <typename Request, typename Opens>
void bench_run_requests(benchmark::State& state, Request request, Opens opens) {
  if (!request()) state.SkipWithError("warm-up failed");
  const uint64_t before = opens();
  for (auto _ : state) {
    if (!request()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["opens"] = (double)(opens() - before);
}

// Legacy conversion -----------------------------------------------------------

// The nodes and the coin, locker, convert and credit services of the legacy
// conversion benchmarks, set up once by bench_convert_net_start, and the
// serial numbers and wallet names the benchmarks hand out.
struct BenchConvertNet {
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  TestnetConvertService* convert = nullptr;
  TestnetCreditService* credit = nullptr;
  TransportOps ops{};
  std::string dir;                 // the data folder (see bench_data_dir)
  const char* wallet_prefix = "";  // wallets are "<dir>/Wallets/<prefix><n>"
  int wallets = 0;
  uint32_t first_legacy = 0;  // TKv1 serial numbers of 1 TK, below 2,000,000
  uint32_t next_legacy = 0;
  uint32_t next_key = 0;  // of the wallets' key coins
};

// Makes the data folder `tag`, installs the coin gate hooks, starts a
// TCP-only network with the conversion services and installs it as the
// process transport. False on any failure.
bool bench_convert_net_start(const char* tag, const char* wallet_prefix, uint32_t first_legacy, uint32_t first_key,
                             BenchConvertNet* e);

// Points the process's node transport and data folder back at `e` (other
// benchmarks point them at their own networks and folders in between). False
// when the transport could not be pointed.
bool bench_convert_net_enter(BenchConvertNet* e);

// Makes the next wallet "<dir>/Wallets/<prefix><n>" the one registered wallet
// and issues it the next key coin into its Bank; `wallet` gets the wallet's
// resolved path. False on any failure.
bool bench_key_wallet(BenchConvertNet* e, std::string* wallet);

// The first of `count` fresh legacy serial numbers; past 2,000,000 they start
// again at the first one (shifted by the wallets made).
uint32_t bench_legacy_serials(BenchConvertNet* e, size_t count);

// Seconds of the fastest of `tries` runs of `run` (a call taking a wallet and
// answering true on success), each over a fresh wallet from `prepare` (a call
// filling in a wallet path, true on success), made outside the timing. The
// wallet is removed after each run when `remove` is true. 0 when anything
// failed.
template <typename Prepare, typename Run>
double bench_best_seconds(int tries, bool remove, Prepare prepare, Run run) {
  double best = 1e30;
  for (int i = 0; i < tries; ++i) {
    std::string wallet;
    if (!prepare(&wallet)) return 0;
    const auto start = std::chrono::steady_clock::now();
    if (!run(wallet)) return 0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (remove) {
      std::error_code ec;
      std::filesystem::remove_all(wallet, ec);
    }
  }
  return best;
}

// What a legacy conversion benchmark reports: the texts it is skipped with
// and the name of its speed-over-reference counter.
struct BenchWalletTexts {
  const char* anchor_failed;  // the reference run failed
  const char* run_failed;     // a timed run did not convert every coin
  const char* anchor_counter;
};

// Skips `state` as "simulated network did not start" unless `ready`, and as
// `texts.anchor_failed` unless `anchor` (a call answering the seconds per
// coin of a reference run) answers more than 0. Then times `run` once per
// iteration over a fresh wallet from `prepare` (see bench_best_seconds); the
// preparing and the removing of the wallet after the run are not timed. The
// state is skipped as "legacy coins could not be issued" when `prepare`
// fails and as `texts.run_failed` when `run` does. Counter
// `texts.anchor_counter`: coins per second (`count` per iteration) times the
// reference seconds per coin. False when it stopped before the counters.
template <typename Anchor, typename Prepare, typename Run>
bool bench_run_wallets(benchmark::State& state, bool ready, const BenchWalletTexts& texts, Anchor anchor, int64_t count,
                       Prepare prepare, Run run) {
  if (!ready) {
    state.SkipWithError("simulated network did not start");
    return false;
  }
  const double seconds_per_coin = anchor();
  if (seconds_per_coin <= 0) {
    state.SkipWithError(texts.anchor_failed);
    return false;
  }
  for (auto _ : state) {
    state.PauseTiming();
    std::string wallet;
    if (!prepare(&wallet)) {
      state.SkipWithError("legacy coins could not be issued");
      return false;
    }
    state.ResumeTiming();
    const bool converted = run(wallet);
    state.PauseTiming();
    if (!converted) state.SkipWithError(texts.run_failed);
    std::error_code ec;
    std::filesystem::remove_all(wallet, ec);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.counters[texts.anchor_counter] =
      benchmark::Counter((double)state.iterations() * (double)count * seconds_per_coin, benchmark::Counter::kIsRate);
  return true;
}
