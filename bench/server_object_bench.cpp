// Upload and download of one object through the real content server on
// loopback, against a plain loopback TCP copy of the same bytes measured in
// the same run.
//
// BM_ServerObjectRoundTrip/<bytes>: BEGIN, PUT_RANGE in 1 MiB ranges and
// COMMIT, then GET_RANGE back, each over the product's session path (the
// persistent session cache of the command's lane, a ticket session opened
// once through the nodes' key exchange). The server is the ombrix-server
// start (server_start, vault, session table, object store, listener
// thread) in this process, without a payment engine; its tickets are
// redeemed through the nodes with the server coin (server_set_ticket_redeemer,
// as the JKX SDK would with an operator wallet). Counter time_vs_plain:
// the round trip's time over the time of sending the same bytes up and down
// one loopback TCP connection.
//
// BM_ServerUploadBesideCrowd/<addresses>: a 64 KiB upload (BEGIN, PUT_RANGE,
// COMMIT on the same path) beside a crowd of small frames paced inside the
// body clock from that many loopback addresses, 48 connections each
// (listener_crowd::PacedFrames), timed once the crowd has filled the
// server's memory room; 0 addresses is the upload alone. Counters: alone_ms,
// the same upload's mean time over three runs without the crowd, measured
// just before the crowd starts, and x_alone, the upload's time over it.
//
// BM_ServerUploadBesideArrivals/<addresses>/<per second>: the same upload
// beside addresses that each bring one such frame and leave, arriving at
// that rate round the list (3,000 at 200 a second: about 2,500 open at
// once), or with 0 a second reconnecting without pause. Same counters.
//
// BM_ServerUploadBesideNonReaders/<connections>/<addresses>: the same upload
// beside clients that each ask a free session of their own (opened over
// the wire with the key the nodes' exchange would give) for a 64 KiB echo
// over a narrow socket (a small receive buffer and segment size) and never
// read the reply (listener_crowd::NonReaders), timed once enough of them
// are answered for their replies to fill five eighths of the server's
// memory room. Same counters.
//
// BM_ServerUploadBesideStream/<connections>: the same upload beside frames
// of the largest size held in memory sent at full speed, one after another
// on that many connections from 16 addresses
// (listener_crowd::FullSpeedFrames), timed once they have filled the
// memory room. Same counters, and frames_per_s, the stream's pace.
//
// BM_ServerSlowBodyBesideStream/<connections>: a 60 KiB echo in a free
// session whose body is sent at 20 KiB/s (a user on a slow line), beside
// the same stream of full-speed frames from that many connections; time
// from connecting to the answer. Counters: alone_ms, its time without the
// stream just before (one run: it takes three seconds), and x_alone.
//
// BM_ServerUploadBesideLargeFrames/<addresses>/<per address>: the same
// upload beside frames of 8 MiB sent at full speed, one after another on
// that many connections from each address (listener_crowd::FullSpeedFrames
// of 8 MiB, read into the spool), timed once the spool has made one wait.
// Same counters.
//
// BM_ServerUploadBesideFullTable/<addresses>/<idle>: the same upload beside
// that many addresses within the per-address cap of connections (64 each
// from 64 addresses, 32 each from 200), so that they fill the connection
// table (timed once it is within
// one address's cap of full): busy with small frames
// paced inside the body clock (listener_crowd::PacedFrames), or with
// <idle> 1 sending nothing and reconnecting when closed
// (listener_crowd::IdleConnections). Same counters, and displaced, the
// connections the table closed to make room meanwhile.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_net.h"
#include "coins/wallet_folders.h"
#include "coins/wallet_registry.h"
#include "core/core_settings.h"
#include "core/crypto.h"
#include "core/endpoint.h"
#include "core/file_io.h"
#include "core/jkx_derive.h"
#include "core/platform.h"
#include "core/wire_codec.h"
#include "directory/session_client.h"
#include "hosting/jkx_sdk.h"
#include "hosting/server_config.h"
#include "hosting/vault.h"
#include "server/listener_crowd_test_support.h"
#include "server/server_context.h"
#include "transfer/object_cmd.h"

namespace {

constexpr uint32_t kRange = 1048576;

struct ServerEnv {
  std::string dir;
  BenchServerNet sn;
  CoinRecord owner;
  ServerContext server;
  ServerEndpoint ep{};
  ObjectCommandContext ctx{};
};

// The nodes redeem the tickets; keyed by the server coin as an operator's SDK would be.
int redeem_batch(const uint32_t tickets[REDEEM_NODE_COUNT], int8_t denomination, uint32_t serial, void* user,
                 RedeemResult* out) {
  memset(out, 0, sizeof *out);
  JkxRedeemResult tally;
  JkxRedeemNode nodes[JKX_NODE_COUNT];
  if (jkx_redeem_tickets(tickets, denomination, serial, static_cast<const JkxCallOptions*>(user), &tally, nodes) !=
      RESULT_SUCCESS)
    return -1;
  jkx_sdk_redeem_result_fill(tickets, nodes, out);
  return 0;
}

// The vault of the made-up secrets bench_server_net_start gives the nodes.
bool write_vault(const ServerEnv& e, const std::string& storage) {
  VaultKeySet set;
  vault_init(&set);
  server_identity_pack((uint8_t)e.sn.server_coin.denomination, e.sn.server_coin.serial_number, set.identity);
  std::unique_ptr<VaultKeySlot> slot(new VaultKeySlot{});
  slot->key_id = 2;
  jkx_service_made_up_secrets(slot->secrets);
  bool ok = vault_put_key(&set, slot.get()) == 0 && vault_save(&set, (storage + "/cs_vault.bin").c_str()) == 0;
  vault_release(&set);
  return ok;
}

bool start_server(ServerEnv& e) {
  const std::string storage = e.dir + "/server";
  if (!write_vault(e, storage)) return false;
  ServerConfig config;
  server_config_defaults(&config);
  char address[TESTNET_ADDRESS_SIZE];
  testnet_unique_address(address);
  char err[SERVER_CONFIG_ERROR_SIZE];
  const std::string denomination = std::to_string(e.sn.server_coin.denomination);
  const std::string serial = std::to_string(e.sn.server_coin.serial_number);
  if (server_config_set_key(&config, "storage_dir", storage.c_str(), err, sizeof err) != 0 ||
      server_config_set_key(&config, "bind_address", address, err, sizeof err) != 0 ||
      server_config_set_key(&config, "cs_denomination", denomination.c_str(), err, sizeof err) != 0 ||
      server_config_set_key(&config, "cs_serial", serial.c_str(), err, sizeof err) != 0 ||
      server_config_set_key(&config, "key_id", "2", err, sizeof err) != 0 ||
      server_config_set_key(&config, "node_id", "7", err, sizeof err) != 0 ||
      server_config_set_key(&config, "max_sessions", "4096", err, sizeof err) != 0 ||
      server_start(&e.server, &config) != 0 || server_set_ticket_redeemer(&e.server, redeem_batch, &e.sn.call) != 0) {
    return false;
  }
  // Serves until the program ends (the set-up is never torn down).
  std::thread(server_listener_thread, &e.server).detach();
  for (int i = 0; i < 500 && !e.server.listener.listening.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!e.server.listener.listening.load()) return false;
  e.ep = e.sn.ep;
  e.ep.source = ENDPOINT_SOURCE_USER;
  str_copy_trunc(e.ep.host, address, sizeof e.ep.host);
  str_copy_trunc(e.ep.literal, address, sizeof e.ep.literal);
  e.ep.port = e.server.listener.bound_port.load();
  return true;
}

bool set_up_env(ServerEnv& e) {
  e.dir = bench_data_dir("srvobj");
  if (e.dir.empty()) return false;
  e.sn.server_coin = testnet_made_up_coin(2, 0x1234, 0x21);
  e.owner = testnet_made_up_coin(3, 90001, 0x77);
  if (!bench_server_net_start(&e.sn, 2, 7, {&e.owner}) || !start_server(e)) return false;
  if (!bench_object_client(e.sn.net, e.dir, e.owner, &e.ep, &e.ctx)) return false;
  e.ctx.timeout_ms = 30000;
  return true;
}

ServerEnv* env() { return bench_env_once(set_up_env); }

// One upload of `data` under fresh ids (the object's id in `object_id`);
// false on any refusal.
bool upload(ServerEnv* e, const std::vector<uint8_t>& data, uint8_t object_id[16], uint64_t* id) {
  ObjectCommandResult res;
  object_result_init(&res);
  ObjectRequest q;
  memset(&q, 0, sizeof q);
  q.request_id = ++*id;
  crypto_random_fill(q.begin.transfer_id, 16);
  crypto_random_fill(q.begin.object_id, 16);
  memcpy(object_id, q.begin.object_id, 16);
  q.begin.file_type = 1;
  q.begin.hash_algorithm = OBJECT_HASH_SHA256;
  q.begin.preferred_chunk = kRange;
  q.begin.total_size = data.size();
  q.begin.target_generation = 1;
  crypto_sha256(data.data(), data.size(), q.begin.object_hash);
  const ObjectRequest begin = q;
  bool ok =
      object_cmd_begin(&e->ctx, &begin, 0, nullptr, &res) == RESULT_SUCCESS && res.status == OBJECT_STATUS_SUCCESS;
  for (uint64_t at = 0; ok && at < data.size(); at += kRange) {
    const uint32_t n = (uint32_t)std::min<uint64_t>(kRange, data.size() - at);
    memset(&q, 0, sizeof q);
    q.request_id = ++*id;
    memcpy(q.put_range.transfer_id, begin.begin.transfer_id, 16);
    q.put_range.range_offset = at;
    q.put_range.range_length = n;
    q.put_range.hash_algorithm = OBJECT_HASH_SHA256;
    crypto_sha256(data.data() + at, n, q.put_range.range_hash);
    ok = object_cmd_put_range(&e->ctx, &q, data.data() + at, n, 0, nullptr, &res) == RESULT_SUCCESS &&
         res.status == OBJECT_STATUS_SUCCESS;
  }
  if (ok) {
    memset(&q, 0, sizeof q);
    q.request_id = ++*id;
    memcpy(q.commit.transfer_id, begin.begin.transfer_id, 16);
    q.commit.total_size = data.size();
    q.commit.hash_algorithm = OBJECT_HASH_SHA256;
    memcpy(q.commit.object_hash, begin.begin.object_hash, 32);
    ok = object_cmd_commit(&e->ctx, &q, 0, nullptr, &res) == RESULT_SUCCESS && res.status == OBJECT_STATUS_SUCCESS;
  }
  object_result_free(&res);
  return ok;
}

// One upload and download of `data` under fresh ids; false on any refusal.
bool round_trip(ServerEnv* e, const std::vector<uint8_t>& data, std::vector<uint8_t>* back, uint64_t* id) {
  uint8_t object_id[16];
  bool ok = upload(e, data, object_id, id);
  ObjectCommandResult res;
  object_result_init(&res);
  ObjectRequest q;
  back->clear();
  for (uint64_t at = 0; ok && at < data.size(); at += kRange) {
    memset(&q, 0, sizeof q);
    q.request_id = ++*id;
    memcpy(q.get_range.object_id, object_id, 16);
    q.get_range.file_type = 1;
    q.get_range.range_offset = at;
    q.get_range.range_length = (uint32_t)std::min<uint64_t>(kRange, data.size() - at);
    ok = object_cmd_get_range(&e->ctx, &q, 0, nullptr, &res) == RESULT_SUCCESS && res.status == OBJECT_STATUS_SUCCESS &&
         res.data != nullptr;
    if (ok) back->insert(back->end(), res.data, res.data + res.data_length);
  }
  object_result_free(&res);
  return ok && *back == data;
}

// Seconds to send `size` bytes up and then down one loopback TCP connection.
double plain_tcp_seconds(size_t size) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(listener, (sockaddr*)&a, sizeof a) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, (sockaddr*)&a, &len) != 0) {
    close(listener);
    return 0;
  }
  std::vector<uint8_t> bytes(size, 0x5a);
  auto echo = [&] {
    int fd = accept(listener, nullptr, nullptr);
    std::vector<uint8_t> in(size);
    const ssize_t got = file_io_read_upto(fd, in.data(), size);
    if (got > 0) file_io_write_all(fd, in.data(), (size_t)got);
    close(fd);
  };
  auto start = std::chrono::steady_clock::now();
  std::thread server(echo);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(fd, (sockaddr*)&a, sizeof a);
  std::thread writer([&] { file_io_write_all(fd, bytes.data(), size); });
  std::vector<uint8_t> back(size);
  file_io_read_upto(fd, back.data(), size);
  writer.join();
  server.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  close(listener);
  return seconds;
}

void BM_ServerObjectRoundTrip(benchmark::State& state) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  std::vector<uint8_t> data((size_t)state.range(0));
  crypto_random_fill(data.data(), data.size());
  std::vector<uint8_t> back;
  static uint64_t id = 0x700000;
  double plain = 0, timed = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!round_trip(e, data, &back, &id)) {
      state.SkipWithError("round trip through the server failed");
      return;
    }
    timed += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    plain += plain_tcp_seconds(data.size());
    state.ResumeTiming();
  }
  state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)data.size() * 2);
  if (plain > 0) state.counters["time_vs_plain"] = timed / plain;
}
BENCHMARK(BM_ServerObjectRoundTrip)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds one upload of `data` takes; 0 when it failed.
double upload_seconds(ServerEnv* e, const std::vector<uint8_t>& data, uint64_t* id) {
  uint8_t object_id[16];
  const auto start = std::chrono::steady_clock::now();
  if (!upload(e, data, object_id, id)) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Waits (at most a minute) until `done` holds; false when it never did.
template <typename Done>
bool wait_for(Done done) {
  for (int i = 0; i < 6000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

constexpr int kAloneRuns = 3;  // the time alone is their mean

// The upload's mean time alone over kAloneRuns, once the server has let go
// of the last crowd; 0 (the state skipped) when that failed.
double upload_alone(benchmark::State& state, ServerEnv* e, const std::vector<uint8_t>& data, uint64_t* id) {
  ServerListener* l = &e->server.listener;
  if (!wait_for([l] { return l->bodies_open.load() == 0 && l->buffered.load() == 0; })) {
    state.SkipWithError("the server to let go of the last crowd");
    return 0;
  }
  double alone = 0;
  for (int i = 0; i < kAloneRuns; i++) {
    const double seconds = upload_seconds(e, data, id);
    if (seconds <= 0) {
      state.SkipWithError("the upload alone failed");
      return 0;
    }
    alone += seconds / kAloneRuns;
  }
  return alone;
}

// Times the upload beside whatever crowd runs; false when one failed.
bool time_uploads(benchmark::State& state, ServerEnv* e, const std::vector<uint8_t>& data, uint64_t* id, double alone) {
  double timed = 0;
  for (auto _ : state) {
    const double seconds = upload_seconds(e, data, id);
    if (seconds <= 0) {
      state.SkipWithError("the upload beside the crowd failed");
      return false;
    }
    timed += seconds;
    state.SetIterationTime(seconds);
  }
  if (state.iterations() == 0) return false;
  state.counters["alone_ms"] = alone * 1000;
  state.counters["x_alone"] = timed / (double)state.iterations() / alone;
  return true;
}

// `count` loopback addresses 127.`first`.x.y for a crowd.
std::vector<std::string> crowd_addresses(int first, int count) {
  std::vector<std::string> sources;
  for (int i = 0; i < count; i++)
    sources.push_back("127." + std::to_string(first) + "." + std::to_string(i / 200) + "." +
                      std::to_string(2 + i % 200));
  return sources;
}

// The upload's time beside a crowd of paced small frames (`per_source`
// connections from each of `addresses` addresses, arriving at `arrivals` a
// second when not 0), once it has filled the room, over its time alone.
void upload_beside_crowd(benchmark::State& state, int addresses, int per_source, int arrivals) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  std::vector<uint8_t> data(64 * 1024);
  crypto_random_fill(data.data(), data.size());
  static uint64_t id = 0x780000;
  ServerListener* l = &e->server.listener;
  if (!wait_for([l] { return l->bodies_open.load() == 0 && l->buffered.load() == 0; })) {
    state.SkipWithError("the server to let go of the last crowd");
    return;
  }
  double alone = 0;
  for (int i = 0; i < kAloneRuns; i++) {
    const double seconds = upload_seconds(e, data, &id);
    if (seconds <= 0) {
      state.SkipWithError("the upload alone failed");
      return;
    }
    alone += seconds / kAloneRuns;
  }
  listener_crowd::PacedFrames crowd;
  if (addresses > 0) {
    std::vector<std::string> sources;
    for (int i = 0; i < addresses; i++)
      sources.push_back("127.0." + std::to_string(200 + i / 200) + "." + std::to_string(2 + i % 200));
    const uint64_t waits = l->body_room_waits.load();
    if (!crowd.open(e->ep.literal, e->ep.port, sources, per_source, arrivals) ||
        !wait_for([l, waits] { return l->body_room_waits.load() > waits; })) {
      state.SkipWithError("the crowd to fill the server's memory room");
      return;
    }
  }
  double timed = 0;
  for (auto _ : state) {
    const double seconds = upload_seconds(e, data, &id);
    if (seconds <= 0) {
      state.SkipWithError("the upload beside the crowd failed");
      break;
    }
    timed += seconds;
    state.SetIterationTime(seconds);
  }
  crowd.stop();
  if (state.iterations() == 0) return;
  state.counters["alone_ms"] = alone * 1000;
  state.counters["x_alone"] = timed / (double)state.iterations() / alone;
}

void BM_ServerUploadBesideCrowd(benchmark::State& state) { upload_beside_crowd(state, (int)state.range(0), 48, 0); }
BENCHMARK(BM_ServerUploadBesideCrowd)
    ->Arg(0)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// A free session opened over the wire, its key derived from the vault's
// secrets as the nodes' exchange would give it; false when refused.
bool open_free_session(ServerEnv* e, ContentServerSession* out) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  memcpy(x.cs_id, e->server.vault.identity, sizeof x.cs_id);
  x.key_id = 2;
  x.time_s = server_clock_now();
  crypto_random_fill(x.nonce, sizeof x.nonce);
  const VaultKeySlot* slot = vault_find_key(&e->server.vault, 2);
  if (!slot ||
      jkx_server_derive_key(slot->secrets, JKX_NODE_MASK_ALL, x.cs_id, 2, x.coin_bytes, x.time_s, x.nonce, x.key) != 0)
    return false;
  x.share_mask = JKX_NODE_MASK_ALL;
  x.share_count = jkx_mask_count(JKX_NODE_MASK_ALL);
  x.key_ready = 1;
  std::vector<uint8_t> frame(CS_OPEN_REQUEST_LEN);
  uint8_t iv[CS_IV_LEN], challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  if (cs_session_open_build_v2(7, &x, x.share_mask, 0, 0, 0, iv, challenge, 0, frame.data()) != RESULT_SUCCESS)
    return false;
  uint8_t* reply = nullptr;
  size_t n = 0;
  int32_t status = -1;
  uint8_t refused = 0, version = 0;
  const bool ok = cs_tcp_exchange(e->ep.literal, e->ep.port, frame.data(), frame.size(), 10000, &reply, &n, false) ==
                      RESULT_SUCCESS &&
                  cs_session_open_parse(reply, n, x.key, iv, &status, &refused, &version, out) == RESULT_SUCCESS &&
                  status == 250 && !refused;
  free(reply);
  out->profile = 2;
  return ok;
}

// The upload's time beside `connections` clients from `addresses`
// addresses that each ask for a 64 KiB echo and never read, once their
// replies hold five eighths of the room, over its time alone.
void BM_ServerUploadBesideNonReaders(benchmark::State& state) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  const size_t connections = (size_t)state.range(0);
  const int addresses = (int)state.range(1);
  std::vector<uint8_t> data(64 * 1024);
  crypto_random_fill(data.data(), data.size());
  static uint64_t id = 0x790000;
  ServerListener* l = &e->server.listener;
  if (!wait_for([l] { return l->bodies_open.load() == 0 && l->buffered.load() == 0; })) {
    state.SkipWithError("the server to let go of the last crowd");
    return;
  }
  std::vector<ContentServerSession> sessions(connections);
  for (ContentServerSession& s : sessions) {
    if (!open_free_session(e, &s)) {
      state.SkipWithError("a free session for the non-readers");
      return;
    }
  }
  double alone = 0;
  for (int i = 0; i < kAloneRuns; i++) {
    const double seconds = upload_seconds(e, data, &id);
    if (seconds <= 0) {
      state.SkipWithError("the upload alone failed");
      return;
    }
    alone += seconds / kAloneRuns;
  }
  std::vector<std::string> sources;
  for (int i = 0; i < addresses; i++) sources.push_back("127.0.210." + std::to_string(2 + i));
  const std::vector<uint8_t> echo(SERVER_ECHO_MAX, 0x5a);
  listener_crowd::NonReaders attack;
  const bool opened = attack.open(e->ep.literal, e->ep.port, sources, connections, [&](size_t i, int round) {
    uint8_t iv[CS_IV_LEN], challenge[CS_CHALLENGE_LEN];
    cs_make_iv(iv);
    cs_make_challenge(challenge);
    uint8_t* out = nullptr;
    size_t n = 0;
    std::vector<uint8_t> frame;
    if (cs_session_build_request(2, 7, sessions[i].handle, sessions[i].session_key, 0, 0, (uint64_t)round + 1, iv,
                                 challenge, echo.data(), echo.size(), 0, &out, &n) == RESULT_SUCCESS)
      frame.assign(out, out + n);
    free(out);
    return frame;
  });
  // Replies of this many fill five eighths of the room.
  constexpr size_t kHolding = (size_t)(SERVER_BUFFERED_LIMIT_DEFAULT / 8 * 5 / SERVER_ECHO_MAX);
  if (!opened || !wait_for([&attack] { return attack.answered() >= kHolding; })) {
    state.SkipWithError("the non-readers' replies to fill the server's memory room");
    return;
  }
  double timed = 0;
  for (auto _ : state) {
    const double seconds = upload_seconds(e, data, &id);
    if (seconds <= 0) {
      state.SkipWithError("the upload beside the non-readers failed");
      break;
    }
    timed += seconds;
    state.SetIterationTime(seconds);
  }
  attack.stop();
  if (state.iterations() == 0) return;
  state.counters["alone_ms"] = alone * 1000;
  state.counters["x_alone"] = timed / (double)state.iterations() / alone;
}
BENCHMARK(BM_ServerUploadBesideNonReaders)
    ->Args({1000, 16})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_ServerUploadBesideArrivals(benchmark::State& state) {
  upload_beside_crowd(state, (int)state.range(0), 1, (int)state.range(1));
}
BENCHMARK(BM_ServerUploadBesideArrivals)
    ->Args({3000, 200})
    ->Args({1500, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_ServerUploadBesideStream(benchmark::State& state) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  std::vector<uint8_t> data(64 * 1024);
  crypto_random_fill(data.data(), data.size());
  static uint64_t id = 0x7a0000;
  const double alone = upload_alone(state, e, data, &id);
  if (alone <= 0) return;
  ServerListener* l = &e->server.listener;
  listener_crowd::FullSpeedFrames stream;
  const uint64_t waits = l->body_room_waits.load();
  if (!stream.open(e->ep.literal, e->ep.port, crowd_addresses(1, 16), (int)state.range(0) / 16) ||
      !wait_for([l, waits] { return l->body_room_waits.load() > waits; })) {
    state.SkipWithError("the stream to fill the server's memory room");
    return;
  }
  const uint64_t frames = stream.frames_finished();
  const auto began = std::chrono::steady_clock::now();
  const bool timed = time_uploads(state, e, data, &id, alone);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (timed) state.counters["frames_per_s"] = (double)(stream.frames_finished() - frames) / seconds;
  stream.stop();
}
BENCHMARK(BM_ServerUploadBesideStream)->Arg(768)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

// Seconds one echo of `payload` in `session` (counter `counter`) takes
// with its body sent at `per_second` bytes a second, from connecting to
// the whole answer; 0 when it was not answered within a minute.
double slow_echo_seconds(ServerEnv* e, const ContentServerSession& session, uint64_t counter,
                         const std::vector<uint8_t>& payload, uint64_t per_second) {
  uint8_t iv[CS_IV_LEN], challenge[CS_CHALLENGE_LEN];
  cs_make_iv(iv);
  cs_make_challenge(challenge);
  uint8_t* out = nullptr;
  size_t n = 0;
  if (cs_session_build_request(2, 7, session.handle, session.session_key, 0, 0, counter, iv, challenge, payload.data(),
                               payload.size(), 0, &out, &n) != RESULT_SUCCESS)
    return 0;
  const std::vector<uint8_t> frame(out, out + n);
  free(out);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(e->ep.port);
  inet_pton(AF_INET, e->ep.literal, &to.sin_addr);
  const auto began = std::chrono::steady_clock::now();
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  if (connect(fd, (const sockaddr*)&to, sizeof to) != 0) {
    close(fd);
    return 0;
  }
  std::vector<uint8_t> reply;
  size_t sent = 0;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - began < std::chrono::minutes(1)) {
    const uint64_t ms =
        (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
            .count();
    const size_t due = std::min(frame.size(), (size_t)(SERVER_REQUEST_HEADER + per_second * ms / 1000));
    if (due > sent) {
      const ssize_t k = send(fd, frame.data() + sent, due - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) sent += (size_t)k;
    }
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 20) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k > 0) {
      reply.insert(reply.end(), buf, buf + k);
    } else {
      closed = true;
    }
  }
  close(fd);
  int32_t status = -1;
  uint8_t refused = 0;
  uint8_t* body = nullptr;
  size_t body_length = 0;
  const bool answered = closed &&
                        cs_session_parse_reply(reply.data(), reply.size(), session.session_key, iv, &status, &refused,
                                               &body, &body_length) == RESULT_SUCCESS &&
                        status == 250 && body_length == payload.size();
  free(body);
  return answered ? std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() : 0;
}

void BM_ServerSlowBodyBesideStream(benchmark::State& state) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  ServerListener* l = &e->server.listener;
  if (!wait_for([l] { return l->bodies_open.load() == 0 && l->buffered.load() == 0; })) {
    state.SkipWithError("the server to let go of the last crowd");
    return;
  }
  ContentServerSession session;
  if (!open_free_session(e, &session)) {
    state.SkipWithError("a free session for the slow body");
    return;
  }
  const std::vector<uint8_t> payload(60 * 1024, 0x5c);
  constexpr uint64_t kPerSecond = 20 * 1024;
  uint64_t counter = 0;
  const double alone = slow_echo_seconds(e, session, ++counter, payload, kPerSecond);
  if (alone <= 0) {
    state.SkipWithError("the slow body alone was not answered");
    return;
  }
  listener_crowd::FullSpeedFrames stream;
  const uint64_t waits = l->body_room_waits.load();
  if (!stream.open(e->ep.literal, e->ep.port, crowd_addresses(5, 16), (int)state.range(0) / 16) ||
      !wait_for([l, waits] { return l->body_room_waits.load() > waits; })) {
    state.SkipWithError("the stream to fill the server's memory room");
    return;
  }
  double timed = 0;
  for (auto _ : state) {
    const double seconds = slow_echo_seconds(e, session, ++counter, payload, kPerSecond);
    if (seconds <= 0) {
      state.SkipWithError("the slow body beside the stream was not answered within a minute");
      break;
    }
    timed += seconds;
    state.SetIterationTime(seconds);
  }
  stream.stop();
  if (state.iterations() == 0) return;
  state.counters["alone_ms"] = alone * 1000;
  state.counters["x_alone"] = timed / (double)state.iterations() / alone;
}
BENCHMARK(BM_ServerSlowBodyBesideStream)->Arg(768)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ServerUploadBesideLargeFrames(benchmark::State& state) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  std::vector<uint8_t> data(64 * 1024);
  crypto_random_fill(data.data(), data.size());
  static uint64_t id = 0x7b0000;
  const double alone = upload_alone(state, e, data, &id);
  if (alone <= 0) return;
  ServerListener* l = &e->server.listener;
  listener_crowd::FullSpeedFrames large(8 * 1048576);
  const uint64_t waits = l->spool_waits.load();
  if (!large.open(e->ep.literal, e->ep.port, crowd_addresses(4, (int)state.range(0)), (int)state.range(1)) ||
      !wait_for([l, waits] { return l->spool_waits.load() > waits; })) {
    state.SkipWithError("the large frames to fill the spool");
    return;
  }
  time_uploads(state, e, data, &id, alone);
  large.stop();
}
BENCHMARK(BM_ServerUploadBesideLargeFrames)
    ->Args({64, 4})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_ServerUploadBesideFullTable(benchmark::State& state) {
  ServerEnv* e = bench_ready(state, env());
  if (!e) return;
  std::vector<uint8_t> data(64 * 1024);
  crypto_random_fill(data.data(), data.size());
  static uint64_t id = 0x7c0000;
  const double alone = upload_alone(state, e, data, &id);
  if (alone <= 0) return;
  ServerListener* l = &e->server.listener;
  const int addresses = (int)state.range(0);
  const std::vector<std::string> sources = crowd_addresses(addresses == 64 ? 2 : 3, addresses);
  listener_crowd::PacedFrames busy;
  listener_crowd::IdleConnections idle;
  // 64 addresses hold the cap each; 200 want half of it each, 6,400 in all.
  const int per_source = addresses == 64 ? SERVER_MAX_PER_ADDRESS_DEFAULT : SERVER_MAX_PER_ADDRESS_DEFAULT / 2;
  const bool opened = state.range(1) ? idle.open(e->ep.literal, e->ep.port, sources, per_source)
                                     : busy.open(e->ep.literal, e->ep.port, sources, per_source);
  // Full, or within one address's cap of it while the crowd reconnects.
  const uint64_t full = SERVER_MAX_CONNECTIONS_DEFAULT - SERVER_MAX_PER_ADDRESS_DEFAULT;
  if (!opened || !wait_for([l] { return l->connections_open.load() >= full; })) {
    state.SkipWithError("the crowd to fill the connection table");
    return;
  }
  const uint64_t displaced = l->connections_displaced.load();
  if (time_uploads(state, e, data, &id, alone))
    state.counters["displaced"] = (double)(l->connections_displaced.load() - displaced);
  busy.stop();
  idle.stop();
}
BENCHMARK(BM_ServerUploadBesideFullTable)
    ->Args({64, 0})
    ->Args({200, 0})
    ->Args({64, 1})
    ->Args({200, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
