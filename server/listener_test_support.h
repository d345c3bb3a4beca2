// Test support of the listener and session tests: a content server's request
// side in process (a vault made in memory, the session table, the request
// context and the listener on its own thread at a fresh loopback address),
// and a small client built on directory/session_client.h that opens
// sessions with a key it derives itself from the same secrets (so no node is
// needed) and sends requests in them. Included by *_test.cpp files only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/jkx_derive.h"
#include "core/wire_codec.h"
#include "directory/session_client.h"
#include "hosting/vault.h"
#include "server/request_listener.h"
#include "server/session_table.h"
#include "server/ticket_redeem.h"
#include "testnet/jkx_service.h"
#include "testnet/testnet.h"

namespace listener_test {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kKeyId = 2;
constexpr uint32_t kAllNodes = JKX_NODE_MASK_ALL;

// The server side: vault, table, context and (after listen()) the listener.
class ServerParts {
 public:
  explicit ServerParts(uint64_t slots = 8) {
    vault_init(&vault);
    vault.identity[0] = 3;
    be_put32(vault.identity + 1, 0x1234);
    VaultKeySlot slot{};
    slot.key_id = kKeyId;
    jkx_service_made_up_secrets(slot.secrets);
    EXPECT_EQ(vault_put_key(&vault, &slot), 0);
    vault.loaded = 1;
    EXPECT_EQ(session_table_init(&table, slots, 0), 0);
    request_context_init(&context, &vault, &table);
  }
  ~ServerParts() {
    stop();
    request_context_release(&context);
    session_table_free(&table);
    vault_release(&vault);
  }

  // Starts the listener loop on a thread at a fresh loopback address;
  // `configure` changes the listener's settings before the thread starts.
  void listen(void (*configure)(ServerListener*) = nullptr, void* limiter = nullptr) {
    server_listener_init(&listener, &context, 0);
    listener.probe_limiter = static_cast<ProbeLimiter*>(limiter);
    if (configure) configure(&listener);
    char address[TESTNET_ADDRESS_SIZE];
    testnet_unique_address(address);
    ASSERT_EQ(server_listener_set_address(&listener, address), 0);
    thread_ = std::thread([this] { loop_result_ = server_listener_loop(&listener); });
    for (int i = 0; i < 500 && !listener.listening.load(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(listener.listening.load(), 1u);
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_listener_stop(&listener);
    thread_.join();
    EXPECT_EQ(loop_result_, 0);
  }
  const char* host() const { return listener.bind_address; }
  uint16_t port() const { return listener.bound_port.load(); }

  // The whole reply to one frame handled in process (empty: none).
  Bytes handle(const Bytes& frame) {
    uint8_t* reply = nullptr;
    size_t n = 0;
    Bytes out;
    if (server_request_handle(&context, frame.data(), frame.size(), &reply, &n) == 0 && reply) {
      out.assign(reply, reply + n);
    }
    free(reply);
    return out;
  }

  VaultKeySet vault;
  SessionTable table;
  RequestContext context;
  ServerListener listener;

 private:
  std::thread thread_;
  int loop_result_ = -1;
};

// The key exchange a client would have made, derived here from the vault.
inline JkxKeyContext key_context(const VaultKeySet& vault, uint64_t time_s, uint32_t mask = kAllNodes,
                                 bool tickets = false) {
  JkxKeyContext x;
  memset(&x, 0, sizeof x);
  memcpy(x.cs_id, vault.identity, 16);
  x.key_id = kKeyId;
  if (tickets) {
    x.coin_bytes[0] = 3;
    be_put32(x.coin_bytes + 1, 90001);
    for (int i = 0; i < JKX_NODE_COUNT; i++) x.tickets[i] = 0x1000u + (uint32_t)i;
    x.ticket_count = JKX_NODE_COUNT;
  }
  x.time_s = time_s;
  crypto_random_fill(x.nonce, sizeof x.nonce);
  const VaultKeySlot* slot = vault_find_key(&vault, kKeyId);
  EXPECT_EQ(jkx_server_derive_key(slot->secrets, mask, x.cs_id, kKeyId, x.coin_bytes, time_s, x.nonce, x.key), 0);
  x.share_mask = mask;
  x.share_count = jkx_mask_count(mask);
  x.key_ready = 1;
  return x;
}

// One session-open frame and what its reply needs.
struct OpenFrame {
  Bytes frame;
  uint8_t iv[CS_IV_LEN];
  uint8_t key[CS_KEY_LEN];  // K
};
inline OpenFrame open_frame(const JkxKeyContext& x, bool tickets) {
  OpenFrame o;
  o.frame.assign(CS_OPEN_REQUEST_LEN, 0);
  cs_make_iv(o.iv);
  uint8_t challenge[CS_CHALLENGE_LEN];
  cs_make_challenge(challenge);
  memcpy(o.key, x.key, sizeof o.key);
  EXPECT_EQ(cs_session_open_build_v2(0, &x, x.share_mask, tickets ? 1 : 0, tickets ? 3 : 0, tickets ? 90001 : 0, o.iv,
                                     challenge, 0, o.frame.data()),
            RESULT_SUCCESS);
  return o;
}

// A parsed session-open reply.
struct Opened {
  int32_t status = -1;
  uint8_t refused = 0;
  ContentServerSession session{};
  uint8_t kind = 0;
};
inline Opened parse_open(const Bytes& reply, const OpenFrame& o) {
  Opened r;
  uint8_t version = 0;
  EXPECT_EQ(cs_session_open_parse(reply.data(), reply.size(), o.key, o.iv, &r.status, &r.refused, &version, &r.session),
            RESULT_SUCCESS);
  r.session.profile = 2;
  if (r.status == 250 && !r.refused && reply.size() > 32) {
    // The kind is the first payload byte; decrypt once more to read it.
    int32_t st = 0;
    uint8_t refused = 0;
    uint8_t* body = nullptr;
    size_t n = 0;
    if (cs_session_parse_reply(reply.data(), reply.size(), o.key, o.iv, &st, &refused, &body, &n) == RESULT_SUCCESS &&
        n > 0) {
      r.kind = body[0];
    }
    if (body) crypto_wipe(body, n);
    free(body);
  }
  return r;
}

// One request in a session; its bytes, and the IV the reply is sealed with.
struct Request {
  Bytes frame;
  uint8_t iv[CS_IV_LEN];
};
inline Request request(const ContentServerSession& s, uint8_t group, uint8_t command, uint64_t counter,
                       const Bytes& payload, uint8_t node_index = 0) {
  Request r;
  cs_make_iv(r.iv);
  uint8_t challenge[CS_CHALLENGE_LEN];
  cs_make_challenge(challenge);
  uint8_t* out = nullptr;
  size_t n = 0;
  EXPECT_EQ(cs_session_build_request(2, node_index, s.handle, s.session_key, group, command, counter, r.iv, challenge,
                                     payload.empty() ? nullptr : payload.data(), payload.size(), 0, &out, &n),
            RESULT_SUCCESS);
  if (out) r.frame.assign(out, out + n);
  free(out);
  return r;
}

struct Reply {
  int32_t status = -1;
  uint8_t refused = 0;
  Bytes body;
  CoreResult rc = RESULT_ERROR;
};
inline Reply parse(const Bytes& reply, const ContentServerSession& s, const uint8_t iv[CS_IV_LEN]) {
  Reply r;
  uint8_t* body = nullptr;
  size_t n = 0;
  r.rc = cs_session_parse_reply(reply.data(), reply.size(), s.session_key, iv, &r.status, &r.refused, &body, &n);
  if (body) r.body.assign(body, body + n);
  free(body);
  return r;
}

// One frame over TCP to the listener; the whole reply (empty when none).
inline Bytes round_trip(const ServerParts& server, const Bytes& frame) {
  uint8_t* reply = nullptr;
  size_t n = 0;
  Bytes out;
  if (cs_tcp_exchange(server.host(), server.port(), frame.data(), frame.size(), 10000, &reply, &n, false) ==
      RESULT_SUCCESS) {
    out.assign(reply, reply + n);
  }
  free(reply);
  return out;
}

// The status of a plain refusal frame, or -1 when `reply` is none.
inline int refusal_status(const Bytes& reply) {
  if (reply.size() != SERVER_REFUSAL_LEN) return -1;
  for (size_t i = 16; i < 32; i++)
    if (reply[i]) return -1;
  return reply[2];
}

// An object probe: header version 1, group 6, command 93, plain, 35-byte body.
inline Bytes probe_frame() {
  Bytes f(64 + 35, 0);
  f[0] = 1;
  f[4] = 6;
  f[5] = 93;
  f[7] = 6;
  be_put16(&f[22], 35);
  for (int i = 0; i < 33; i++) f[64 + i] = (uint8_t)(i + 1);
  f[64 + 33] = f[64 + 34] = 0x3E;
  return f;
}

}  // namespace listener_test
