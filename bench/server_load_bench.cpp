// The content server's listener under concurrent clients: requests per
// second with 1, 8 and 64 clients, each a thread with a free session of its
// own (opened before its first timed run) sending 64-byte echo requests (one
// connection each: connect, frame, encrypted reply, close), beside a plain
// TCP echo of 64 bytes on the same loopback with the same connection pattern. The listener runs in process
// with a vault made in memory; the client derives the session key itself.
//
// BM_ServerEchoRequests/threads:N and BM_PlainTcpEcho/threads:N, counter
// "requests_per_second".
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "bench/bench_net.h"
#include "core/crypto.h"
#include "core/jkx_derive.h"
#include "core/wire_codec.h"
#include "directory/session_client.h"
#include "hosting/vault.h"
#include "server/request_listener.h"
#include "server/session_table.h"
#include "testnet/jkx_service.h"

namespace {

constexpr uint8_t kKeyId = 2;
constexpr size_t kPayload = 64;
constexpr int kTimeoutMs = 10000;
constexpr int kMaxThreads = 64;

struct Env {
  VaultKeySet vault;
  SessionTable table;
  RequestContext context;
  ServerListener listener;
  int echo_fd = -1;
  uint16_t echo_port = 0;
  // One session per client thread, kept across runs: the table never frees
  // a session, so opening one per thread per run fills it within the rows.
  ContentServerSession sessions[kMaxThreads]{};
};

// The plain echo: accept, read 64 bytes, send them back, close.
void echo_run(int fd) {
  for (;;) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) return;
    uint8_t buf[kPayload];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = recv(c, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += (size_t)n;
    }
    send(c, buf, got, MSG_NOSIGNAL);
    close(c);
  }
}

bool set_up(Env& e) {
  vault_init(&e.vault);
  e.vault.identity[0] = 3;
  be_put32(e.vault.identity + 1, 0x1234);
  VaultKeySlot slot{};
  slot.key_id = kKeyId;
  jkx_service_made_up_secrets(slot.secrets);
  if (vault_put_key(&e.vault, &slot) != 0) return false;
  e.vault.loaded = 1;
  if (session_table_init(&e.table, 256, 0) != 0) return false;
  request_context_init(&e.context, &e.vault, &e.table);
  server_listener_init(&e.listener, &e.context, 0);
  // Both servers run until the program exits (the set-up is never torn down).
  std::thread([&e] { server_listener_loop(&e.listener); }).detach();
  for (int i = 0; i < 500 && !e.listener.listening.load(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!e.listener.listening.load()) return false;

  e.echo_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(e.echo_fd, (sockaddr*)&a, sizeof a) != 0 || listen(e.echo_fd, SERVER_LISTEN_BACKLOG) != 0 ||
      getsockname(e.echo_fd, (sockaddr*)&a, &len) != 0) {
    return false;
  }
  e.echo_port = ntohs(a.sin_port);
  std::thread(echo_run, e.echo_fd).detach();
  return true;
}

Env* env() { return bench_env_once(set_up); }

// A free session opened over TCP with a key derived from the vault.
bool open_session(Env* e, ContentServerSession* s) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  memcpy(x.cs_id, e->vault.identity, 16);
  x.key_id = kKeyId;
  x.time_s = server_clock_now();
  crypto_random_fill(x.nonce, sizeof x.nonce);
  const VaultKeySlot* slot = vault_find_key(&e->vault, kKeyId);
  if (!slot || jkx_server_derive_key(slot->secrets, JKX_NODE_MASK_ALL, x.cs_id, kKeyId, x.coin_bytes, x.time_s, x.nonce,
                                     x.key) != 0) {
    return false;
  }
  x.share_mask = JKX_NODE_MASK_ALL;
  x.share_count = jkx_mask_count(JKX_NODE_MASK_ALL);
  x.key_ready = 1;
  int32_t status = -1;
  return cs_session_open("127.0.0.1", e->listener.bound_port.load(), 0, &x, JKX_NODE_MASK_ALL, 0, 0, 0, 0, kTimeoutMs,
                         s, &status) == RESULT_SUCCESS &&
         s->key_present && status == 250;
}

bool echo_request(Env* e, ContentServerSession* s) {
  uint8_t payload[kPayload];
  memset(payload, 0x42, sizeof payload);
  int32_t status = -1;
  uint8_t* body = nullptr;
  size_t n = 0;
  const CoreResult rc = cs_session_exchange("127.0.0.1", e->listener.bound_port.load(), s, 0, 0, payload,
                                            sizeof payload, kTimeoutMs, &status, &body, &n);
  const bool ok = rc == RESULT_SUCCESS && status == 250 && n == kPayload;
  free(body);
  return ok;
}

bool plain_echo(Env* e) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e->echo_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t buf[kPayload];
  memset(buf, 0x42, sizeof buf);
  bool ok = connect(fd, (sockaddr*)&a, sizeof a) == 0 && send(fd, buf, sizeof buf, MSG_NOSIGNAL) == kPayload;
  size_t got = 0;
  while (ok && got < sizeof buf) {
    const ssize_t n = recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0)
      ok = false;
    else
      got += (size_t)n;
  }
  close(fd);
  return ok;
}

void BM_ServerEchoRequests(benchmark::State& state) {
  Env* e = bench_ready(state, env());
  if (!e) return;
  if (state.thread_index() >= kMaxThreads) {
    state.SkipWithError("more client threads than sessions");
    return;
  }
  ContentServerSession& s = e->sessions[state.thread_index()];
  if (!s.key_present && !open_session(e, &s)) {
    cs_session_destroy(&s);
    state.SkipWithError("session open failed");
    return;
  }
  for (auto _ : state) {
    if (!echo_request(e, &s)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.counters["requests_per_second"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

void BM_PlainTcpEcho(benchmark::State& state) {
  Env* e = bench_ready(state, env());
  if (!e) return;
  for (auto _ : state) {
    if (!plain_echo(e)) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  state.counters["requests_per_second"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_ServerEchoRequests)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
BENCHMARK(BM_PlainTcpEcho)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();
