/*
 * Plays the nodes' side of a key exchange: stores master secrets per node, derives shares from
 * them, and issues and redeems one-time tickets. Each request enters through one dispatcher, which
 * counts it, refuses it if unencrypted and passes it to the handler for its command. A share needs
 * a secret stored earlier by a preload or a test setter; a redeem needs a ticket issued earlier on
 * the same node. Network threads and test calls share this state under one mutex.
 */
#include "testnet/jkx_service.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "core/crypto.h"
#include "core/jkx_derive.h"
#include "core/node_crypto.h"
#include "core/wire_codec.h"
#include "testnet/node_request.h"

namespace {

// Wire layout of the four commands, read here on their own rather than through
// the client's builders, so tests over the transport check one against the other.
enum : uint8_t { kGroup = 15, kPreload = 1, kShare = 2, kShareTicket = 3, kRedeem = 4 };
constexpr size_t kPreloadLen = 50;
// 16 (server id) + 1 (key id) + 5 (coin) + 8 (time) + 16 (nonce) = 46; command 3 adds the 21-byte
// ticket part, giving 67.
constexpr size_t kShareLen = 46;
constexpr size_t kShareTicketLen = 67;
constexpr size_t kRedeemLen = 9;
constexpr uint8_t kPreloadMarker = 0x01;  // preload byte 16
constexpr size_t kTicketPart = 21;        // denomination, serial, authenticity number

using ServerKey = std::pair<std::array<uint8_t, 16>, uint8_t>;  // cs_id, key id
using Secret = std::array<uint8_t, 32>;

struct Ticket {
  std::array<uint8_t, 16> cs_id;
  int8_t denomination;
  uint32_t serial_number;
};

// Guarded by the service mutex. Tickets are kept per node, so a word issued by one node means
// nothing to the others.
struct NodeState {
  std::map<ServerKey, Secret> secrets;
  std::map<uint32_t, Ticket> tickets;
  uint32_t served[5] = {};
};

// Compares two authenticity numbers without an early exit.
bool same16(const uint8_t* a, const uint8_t* b) {
  uint8_t d = 0;
  for (int i = 0; i < 16; i++) d |= (uint8_t)(a[i] ^ b[i]);
  return d == 0;
}

ServerKey key_of(const uint8_t* cs_id, uint8_t key_id) {
  ServerKey k;
  memcpy(k.first.data(), cs_id, 16);
  k.second = key_id;
  return k;
}

}  // namespace

// The destructor overwrites the secrets before the maps release their memory. It takes no lock, so
// no handler may still be running.
struct JkxService {
  Testnet* net = nullptr;
  std::mutex mu;
  NodeState nodes[TESTNET_NODE_COUNT];
  ~JkxService() {
    for (NodeState& n : nodes) {
      for (auto& s : n.secrets) crypto_wipe(s.second.data(), s.second.size());
    }
  }
};

namespace {

// True when the request is keyed by the coin that the server id names
// (its first five bytes: denomination, serial number big-endian).
bool keyed_by_server(const TestnetCall* call, const uint8_t* cs_id) {
  // A server id starting 02 00 00 12 34 names the coin of denomination 2 and serial number 0x1234.
  // With a coin pair, either coin may be the server's; for other types identity_b is not
  // consulted.
  if (call->identity_a && memcmp(call->identity_a, cs_id, 5) == 0) return true;
  return call->enc_type == ENC_TYPE_COIN_PAIR && call->identity_b && memcmp(call->identity_b, cs_id, 5) == 0;
}

// The caller must hold the service mutex, since this reads and changes node.tickets. Zero is
// redrawn because a share reply uses it for "no ticket" and redeem rejects it; a word still in use
// is redrawn so that an outstanding ticket is not overwritten.
uint8_t new_ticket(NodeState& node, const uint8_t* cs_id, int8_t denomination, uint32_t serial, uint32_t* word) {
  uint32_t w = 0;
  while (w == 0 || node.tickets.count(w)) crypto_random_fill(&w, sizeof w);
  Ticket t;
  memcpy(t.cs_id.data(), cs_id, 16);
  t.denomination = denomination;
  t.serial_number = serial;
  node.tickets[w] = t;
  *word = w;
  return JKX_SERVICE_STATUS_SUCCESS;
}

void handle_preload(JkxService* svc, const TestnetCall* call, TestnetReply* reply) {
  const uint8_t* p = call->payload;
  if (call->payload_len != kPreloadLen || p[16] != kPreloadMarker || p[17] == 0 || bytes_all_zero(p, 16)) {
    reply->status = JKX_SERVICE_STATUS_INVALID_PARAMETER;
    return;
  }
  if (!keyed_by_server(call, p)) {
    reply->status = JKX_SERVICE_STATUS_INVALID_AN;
    return;
  }
  Secret s;
  memcpy(s.data(), p + 18, 32);
  std::lock_guard<std::mutex> lock(svc->mu);
  // A repeated preload for the same server id and key id replaces the secret, and later shares use
  // the new one.
  svc->nodes[call->node].secrets[key_of(p, p[17])] = s;
  crypto_wipe(s.data(), s.size());
  reply->status = JKX_SERVICE_STATUS_SUCCESS;
}

// Serves commands 2 and 3, whose first 46 bytes are laid out alike. Checks on the ticket coin come
// before the secret lookup, so a bad coin is reported even when the node holds no secret for the
// server key.
void handle_share(JkxService* svc, const TestnetCall* call, TestnetReply* reply) {
  const bool ticket = call->command == kShareTicket;
  const uint8_t* p = call->payload;
  if (call->payload_len != (ticket ? kShareTicketLen : kShareLen) || p[16] == 0 || bytes_all_zero(p, 16)) {
    reply->status = JKX_SERVICE_STATUS_INVALID_PARAMETER;
    return;
  }
  // Command 3 with its last 21 bytes all zero asks for a share alone and gets ticket word 0.
  const bool wants_ticket = ticket && !bytes_all_zero(p + kShareLen, kTicketPart);
  int8_t denomination = 0;
  uint32_t serial = 0;
  if (wants_ticket) {
    // The ticket coin must be the exchange's coin and known to this node.
    denomination = (int8_t)p[46];
    serial = be_get32(p + 47);
    uint8_t an[16];
    if (memcmp(p + 17, p + 46, 5) != 0) {
      reply->status = JKX_SERVICE_STATUS_INVALID_PARAMETER;
      return;
    }
    const bool known = testnet_node_coin_an(call->net, call->node, denomination, serial, an);
    const bool match = known && same16(an, p + 51);
    crypto_wipe(an, sizeof an);
    if (!match) {
      reply->status = JKX_SERVICE_STATUS_INVALID_AN;
      return;
    }
  }
  uint8_t out[36] = {};
  uint32_t word = 0;
  {
    // The lock is held through the derivation, which reads the secret in place in the map; a
    // preload could otherwise overwrite it midway.
    std::lock_guard<std::mutex> lock(svc->mu);
    NodeState& node = svc->nodes[call->node];
    auto it = node.secrets.find(key_of(p, p[16]));
    if (it == node.secrets.end()) {
      reply->status = JKX_SERVICE_STATUS_SECRET_NOT_FOUND;
      return;
    }
    if (jkx_derive_node_share(it->second.data(), p, p[16], p + 17, be_get64(p + 22), p + 30, out) != 0) {
      reply->status = TESTNET_STATUS_INTERNAL;
      return;
    }
    // Issued last, so a missing secret or failed derivation leaves no ticket behind.
    if (wants_ticket) new_ticket(node, p, denomination, serial, &word);
  }
  be_put32(out + 32, word);
  const size_t n = ticket ? 36 : 32;
  reply->status = testnet_reply_set_payload(reply, out, n) == RESULT_SUCCESS ? (uint8_t)JKX_SERVICE_STATUS_SUCCESS
                                                                             : (uint8_t)TESTNET_STATUS_MEMORY;
  crypto_wipe(out, sizeof out);
}

void handle_redeem(JkxService* svc, const TestnetCall* call, TestnetReply* reply) {
  const uint8_t* p = call->payload;
  // A wrong length is turned into word 0, so one test refuses both cases before the other fields
  // are read.
  const uint32_t word = call->payload_len == kRedeemLen ? be_get32(p) : 0;
  if (word == 0) {
    reply->status = JKX_SERVICE_STATUS_INVALID_PARAMETER;
    return;
  }
  const int8_t denomination = (int8_t)p[4];
  const uint32_t serial = be_get32(p + 5);
  Ticket t;
  {
    std::lock_guard<std::mutex> lock(svc->mu);
    NodeState& node = svc->nodes[call->node];
    auto it = node.tickets.find(word);
    // A serial number of 0 asks for whatever coin the ticket was issued for.
    if (it == node.tickets.end() ||
        (serial != 0 && (it->second.serial_number != serial || it->second.denomination != denomination))) {
      reply->status = JKX_SERVICE_STATUS_NO_ENTRY;
      return;
    }
    // Checked before the erase, so a request keyed by another coin leaves the ticket redeemable.
    if (!keyed_by_server(call, it->second.cs_id.data())) {
      reply->status = JKX_SERVICE_STATUS_INVALID_AN;
      return;
    }
    // Copied first because erasing invalidates the iterator. Finding and erasing under one lock
    // lets only one of two simultaneous redeems succeed.
    t = it->second;
    node.tickets.erase(it);
  }
  uint8_t out[5];
  out[0] = (uint8_t)t.denomination;
  be_put32(out + 1, t.serial_number);
  reply->status = testnet_reply_set_payload(reply, out, sizeof out) == RESULT_SUCCESS
                      ? (uint8_t)JKX_SERVICE_STATUS_SUCCESS
                      : (uint8_t)TESTNET_STATUS_MEMORY;
}

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  JkxService* svc = static_cast<JkxService*>(user);
  {
    // Counted before any check, so refused requests count too. The inner scope ends the lock here
    // because the handlers lock the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(svc->mu);
    svc->nodes[call->node].served[call->command]++;
  }
  if (call->enc_type == ENC_TYPE_NONE) {
    reply->status = JKX_SERVICE_STATUS_PLAIN_REFUSED;
    return;
  }
  switch (call->command) {
    case kPreload:
      handle_preload(svc, call, reply);
      break;
    case kShare:
    case kShareTicket:
      handle_share(svc, call, reply);
      break;
    default:
      handle_redeem(svc, call, reply);
      break;
  }
}

// -1 stands for all nodes, which only the setter accepts; calls that concern one node test the
// range themselves.
bool valid_node(int node) { return node >= -1 && node < TESTNET_NODE_COUNT; }

}  // namespace

CoreResult jkx_service_start(Testnet* net, JkxService** out) {
  const uint8_t commands[] = {kPreload, kShare, kShareTicket, kRedeem};
  return testnet_start_service(net, kGroup, commands, sizeof commands, handle, out);
}

void jkx_service_stop(JkxService* service) { delete service; }

CoreResult jkx_service_set_secret(JkxService* service, int node, const uint8_t cs_id[16], uint8_t key_id,
                                  const uint8_t secret[32]) {
  if (!service || !cs_id || !secret || !valid_node(node)) return RESULT_INVALID_PARAM;
  Secret s;
  memcpy(s.data(), secret, 32);
  std::lock_guard<std::mutex> lock(service->mu);
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    if (node == -1 || node == i) service->nodes[i].secrets[key_of(cs_id, key_id)] = s;
  }
  crypto_wipe(s.data(), s.size());
  return RESULT_SUCCESS;
}

// The mutex is taken anew for each node, so a request arriving meanwhile may find some nodes
// without the new secret. Bad arguments fail at node 0, before anything is stored.
CoreResult jkx_service_set_secrets(JkxService* service, const uint8_t cs_id[16], uint8_t key_id,
                                   const uint8_t secrets[TESTNET_NODE_COUNT][32]) {
  if (!secrets) return RESULT_INVALID_PARAM;
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    const CoreResult rc = jkx_service_set_secret(service, i, cs_id, key_id, secrets[i]);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

void jkx_service_made_up_secrets(uint8_t out[TESTNET_NODE_COUNT][32]) {
  // The cast keeps the value modulo 256: node 9, byte 31 gives 279 + 93 + 9 = 381, stored as 125.
  for (int i = 0; i < TESTNET_NODE_COUNT; i++)
    for (int j = 0; j < 32; j++) out[i][j] = (uint8_t)(i * 31 + j * 3 + 9);
}

bool jkx_service_get_secret(JkxService* service, int node, const uint8_t cs_id[16], uint8_t key_id, uint8_t out[32]) {
  if (!service || !cs_id || !out || node < 0 || node >= TESTNET_NODE_COUNT) return false;
  std::lock_guard<std::mutex> lock(service->mu);
  const auto& secrets = service->nodes[node].secrets;
  auto it = secrets.find(key_of(cs_id, key_id));
  if (it == secrets.end()) return false;
  memcpy(out, it->second.data(), 32);
  return true;
}

// Skips command 3's coin and secret checks, so a test can get a ticket for a coin no node knows.
CoreResult jkx_service_issue_ticket(JkxService* service, int node, const uint8_t cs_id[16], int8_t denomination,
                                    uint32_t serial_number, uint32_t* word_out) {
  if (!service || !cs_id || !word_out || node < 0 || node >= TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->mu);
  new_ticket(service->nodes[node], cs_id, denomination, serial_number, word_out);
  return RESULT_SUCCESS;
}

uint32_t jkx_service_ticket_count(JkxService* service, int node) {
  if (!service || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> lock(service->mu);
  return (uint32_t)service->nodes[node].tickets.size();
}

uint32_t jkx_service_served(JkxService* service, int node, uint8_t command) {
  if (!service || node < 0 || node >= TESTNET_NODE_COUNT || command < kPreload || command > kRedeem) return 0;
  std::lock_guard<std::mutex> lock(service->mu);
  return service->nodes[node].served[command];
}
