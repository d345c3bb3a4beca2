/*
 * Answers coin-repair commands for the simulated nodes from in-memory registries, in two flows. In
 * the first, nodes that hold a matching AN issue tickets, and a broken node adopts a new AN once
 * enough of them vouch for the coin. In the second, helpers deposit halves of an AN under tickets,
 * and the broken node redeems two of them to rebuild it. One dispatcher takes the locks, bumps a
 * counter and runs the handler, so handlers use the registries without locking.
 */
#include "testnet/fix_service.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/node_crypto.h"
#include "core/wire_codec.h"

namespace {

// Commands served.
constexpr uint8_t kCoinGroup = 2;
constexpr uint8_t kGetTicket = 40;
constexpr uint8_t kFind = 60;
constexpr uint8_t kFix2 = 61;
constexpr uint8_t kRepairGroup = 4;
constexpr uint8_t kGetEncryptTicket = 44;
constexpr uint8_t kFixEncrypted = 45;

constexpr size_t kAn = 16;
constexpr size_t kCoinEntry = 21;  // dn, sn, AN
constexpr size_t kFindEntry = 37;  // dn, sn, AN, PAN
constexpr size_t kTicket = 4;
// One ticket slot per node, 100 bytes in all. Slots are indexed by node number, so
// TESTNET_NODE_COUNT must not exceed 25.
constexpr size_t kFix2Tail = 25 * kTicket;
constexpr size_t kEncTicket = 16;
constexpr size_t kGetEncryptBody = 14;
// Coin key 5 bytes, entry count 1, then two entries of 19: 5 + 1 + 38 = 44.
constexpr size_t kFixEncryptedBody = 44;
constexpr size_t kHalf = 8;

using CoinKey = std::pair<int8_t, uint32_t>;

// Lists only the coins whose AN matched at the issuer, so a ticket from a partly failed request
// vouches for just those.
struct IssuedTicket {
  int issuer;
  std::set<CoinKey> coins;
};

struct IssuedEncTicket {
  int helper;
  int broken;
  CoinKey coin;
  uint8_t half[kHalf];  // the split is not in the request: the FixEncrypted entry names it
};

bool valid_node(int node) { return node >= 0 && node < TESTNET_NODE_COUNT; }

bool zero16(const uint8_t* p) {
  for (size_t i = 0; i < kAn; ++i)
    if (p[i] != 0) return false;
  return true;
}

// Flags must be 0 or 1, because their sum is the number passed, and the callers rule out an empty
// list, which would read as all passed. The tail follows the bitmap in a mixed answer, stands
// alone when all pass and is dropped when all fail.
void answer_flags(const std::vector<uint8_t>& flags, const uint8_t* tail, size_t tail_len, TestnetReply* reply) {
  size_t passed = 0;
  for (uint8_t f : flags) passed += f;
  std::vector<uint8_t> body;
  if (passed == flags.size()) {
    reply->status = TESTNET_FIX_STATUS_ALL_PASS;
  } else if (passed == 0) {
    reply->status = TESTNET_FIX_STATUS_ALL_FAIL;
    tail_len = 0;
  } else {
    // One bit per entry, lowest bit first, rounded up to whole bytes: flags 1, 0, 1 give 0x05, and
    // nine flags take two bytes.
    body.assign((flags.size() + 7) / 8, 0);
    for (size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) body[i / 8] |= (uint8_t)(1u << (i % 8));
    reply->status = TESTNET_FIX_STATUS_MIXED;
  }
  if (tail_len > 0) body.insert(body.end(), tail, tail + tail_len);
  if (!body.empty()) testnet_reply_set_payload(reply, body.data(), body.size());
}

}  // namespace

struct TestnetFixService {
  Testnet* net = nullptr;
  std::mutex mu;  // registries and counters; a node's check-and-change runs under it
  std::map<uint32_t, IssuedTicket> tickets;
  std::map<std::array<uint8_t, kEncTicket>, IssuedEncTicket> enc_tickets;
  TestnetFixServiceStats stats[TESTNET_NODE_COUNT]{};
};

namespace {

bool held_an(TestnetFixService* s, int node, int8_t dn, uint32_t sn, uint8_t out[kAn]) {
  return testnet_node_coin_an(s->net, node, dn, sn, out);
}

// Entries of `entry` bytes in the payload; 0, with the bad-length status
// answered, when it is empty or not whole entries.
size_t whole_entries(const TestnetCall* call, size_t entry, TestnetReply* reply) {
  if (call->payload_len == 0 || call->payload_len % entry != 0) {
    reply->status = TESTNET_FIX_STATUS_BAD_LENGTH;
    return 0;
  }
  return call->payload_len / entry;
}

// Compares each presented AN with the node's own and issues one ticket for all the coins that
// match. Coins that are unknown or differ just leave their flag at 0.
void get_ticket(TestnetFixService* s, const TestnetCall* call, TestnetReply* reply) {
  const size_t count = whole_entries(call, kCoinEntry, reply);
  if (count == 0) return;
  std::vector<uint8_t> flags(count, 0);
  IssuedTicket issued{call->node, {}};
  uint8_t held[kAn];
  const uint8_t* p = call->payload;
  for (size_t i = 0; i < count; ++i, p += kCoinEntry) {
    const CoinKey key{(int8_t)p[0], be_get32(p + 1)};
    if (held_an(s, call->node, key.first, key.second, held) && memcmp(held, p + 5, kAn) == 0) {
      flags[i] = 1;
      issued.coins.insert(key);
    }
  }
  crypto_wipe(held, sizeof held);
  uint8_t ticket[kTicket] = {0};
  if (!issued.coins.empty()) {
    uint32_t word = 0;
    // Zero is never issued, so an empty slot in a fix2 request cannot match a ticket. A word
    // already in use is redrawn, as it would overwrite another node's ticket.
    do {
      crypto_random_fill(&word, sizeof word);
    } while (word == 0 || s->tickets.count(word) != 0);
    s->tickets[word] = issued;
    be_put32(ticket, word);
  }
  answer_flags(flags, ticket, sizeof ticket, reply);
}

// The payload is the coin entries followed by the ticket slots. Two coins make 2 * 21 + 100 = 142
// bytes, with the slots starting at offset 42 and node 3's ticket at 42 + 3 * 4 = 54.
void fix2(TestnetFixService* s, const TestnetCall* call, TestnetReply* reply) {
  if (call->payload_len <= kFix2Tail || (call->payload_len - kFix2Tail) % kCoinEntry != 0) {
    reply->status = TESTNET_FIX_STATUS_BAD_LENGTH;
    return;
  }
  const size_t count = (call->payload_len - kFix2Tail) / kCoinEntry;
  const uint8_t* slots = call->payload + count * kCoinEntry;
  std::vector<uint8_t> flags(count, 0);
  const uint8_t* p = call->payload;
  for (size_t i = 0; i < count; ++i, p += kCoinEntry) {
    const CoinKey key{(int8_t)p[0], be_get32(p + 1)};
    int valid = 0;
    for (int slot = 0; slot < TESTNET_NODE_COUNT; ++slot) {
      if (slot == call->node) continue;  // a node never vouches for itself
      auto it = s->tickets.find(be_get32(slots + slot * kTicket));
      // The ticket must sit in its issuer's slot, so one ticket copied into several slots still
      // counts once. It must also list this very coin.
      if (it != s->tickets.end() && it->second.issuer == slot && it->second.coins.count(key) != 0) ++valid;
    }
    if (valid < TESTNET_FIX_MIN_TICKETS) continue;
    // The 16 bytes after the coin key become the node's AN. The flag is set only if the store
    // succeeds.
    if (testnet_node_set_coin_an(s->net, call->node, key.first, key.second, p + 5) == RESULT_SUCCESS) {
      flags[i] = 1;
      ++s->stats[call->node].fix2_adopted;
    }
  }
  answer_flags(flags, nullptr, 0, reply);
}

void find(TestnetFixService* s, const TestnetCall* call, TestnetReply* reply) {
  const size_t count = whole_entries(call, kFindEntry, reply);
  if (count == 0) return;
  // Per-coin codes: 1 when the AN matches, 2 when the PAN does, 3 when neither does or the node
  // lacks the coin.
  std::vector<uint8_t> found(count, 3);
  uint8_t held[kAn];
  size_t an = 0, pan = 0;
  const uint8_t* p = call->payload;
  for (size_t i = 0; i < count; ++i, p += kFindEntry) {
    if (!held_an(s, call->node, (int8_t)p[0], be_get32(p + 1), held)) continue;
    if (memcmp(held, p + 5, kAn) == 0) {
      found[i] = 1;
      ++an;
    } else if (!zero16(p + 21) && memcmp(held, p + 21, kAn) == 0) {
      found[i] = 2;
      ++pan;
    }
  }
  crypto_wipe(held, sizeof held);
  // A uniform result needs only a status. One AN match and one PAN match among two coins is mixed,
  // and the payload is then 1, 2.
  if (an == count) {
    reply->status = TESTNET_FIX_STATUS_FIND_AN;
  } else if (pan == count) {
    reply->status = TESTNET_FIX_STATUS_FIND_PAN;
  } else if (an == 0 && pan == 0) {
    reply->status = TESTNET_FIX_STATUS_FIND_NEITHER;
  } else {
    reply->status = TESTNET_FIX_STATUS_FIND_MIXED;
    testnet_reply_set_payload(reply, found.data(), found.size());
  }
}

// Stores half an AN for the broken node and returns a random ticket for it. The body holds the
// broken node, the coin key and the half: 1 + 5 + 8 = 14 bytes. Plain requests are refused first
// because that half is key material.
void get_encrypt_ticket(TestnetFixService* s, const TestnetCall* call, TestnetReply* reply) {
  if (call->enc_type == ENC_TYPE_NONE) {
    reply->status = TESTNET_FIX_STATUS_PLAIN_REFUSED;
    return;
  }
  if (call->payload_len != kGetEncryptBody) {
    reply->status = TESTNET_FIX_STATUS_BAD_LENGTH;
    return;
  }
  const uint8_t* p = call->payload;
  IssuedEncTicket issued{call->node, p[0], {(int8_t)p[1], be_get32(p + 2)}, {}};
  memcpy(issued.half, p + 6, kHalf);
  uint8_t held[kAn];
  // Only whether this helper has the coin matters here; the AN read along the way is wiped at
  // once.
  const bool known = held_an(s, call->node, issued.coin.first, issued.coin.second, held);
  crypto_wipe(held, sizeof held);
  if (!valid_node(issued.broken) || issued.broken == call->node || !known) {
    reply->status = TESTNET_FIX_STATUS_INVALID_PARAMETER;
    return;
  }
  std::array<uint8_t, kEncTicket> ticket;
  do {
    crypto_random_fill(ticket.data(), ticket.size());
  } while (s->enc_tickets.count(ticket) != 0);
  s->enc_tickets[ticket] = issued;
  reply->status = TESTNET_FIX_STATUS_SUCCESS;
  testnet_reply_set_payload(reply, ticket.data(), ticket.size());
}

void fix_encrypted(TestnetFixService* s, const TestnetCall* call, TestnetReply* reply) {
  // The length test must come first, as it guarantees that byte 5, the entry count, exists.
  if (call->payload_len != kFixEncryptedBody || call->payload[5] != 2) {
    reply->status = TESTNET_FIX_STATUS_BAD_LENGTH;
    return;
  }
  const uint8_t* p = call->payload;
  const CoinKey coin{(int8_t)p[0], be_get32(p + 1)};
  uint8_t accepted[2] = {0, 0};
  uint8_t an[kAn] = {0};
  for (int t = 0; t < 2; ++t) {
    // Entries start at offsets 6 and 25. Each holds the helper, the split and, from its byte 3,
    // the ticket.
    const uint8_t* e = p + 6 + t * 19;
    const int helper = e[0];
    const uint8_t split = e[1];
    std::array<uint8_t, kEncTicket> ticket;
    memcpy(ticket.data(), e + 3, kEncTicket);
    auto it = s->enc_tickets.find(ticket);
    if (split > 1 || it == s->enc_tickets.end()) continue;
    const IssuedEncTicket& issued = it->second;
    // A ticket works only for the helper that issued it, the broken node it names and the same
    // coin; otherwise it stays registered.
    if (issued.helper != helper || helper == call->node || issued.broken != call->node || issued.coin != coin) continue;
    memcpy(an + split * kHalf, issued.half, kHalf);
    accepted[split] = 1;
    // Erasing comes last because `issued` refers into this map entry. The ticket is spent even if
    // the other half is refused.
    s->enc_tickets.erase(it);  // spent
  }
  // Both halves are needed. Two entries with the same split fill one half twice and leave the coin
  // unchanged.
  if (accepted[0] && accepted[1]) testnet_node_set_coin_an(s->net, call->node, coin.first, coin.second, an);
  crypto_wipe(an, sizeof an);
  reply->status = TESTNET_FIX_STATUS_SUCCESS;
  testnet_reply_set_payload(reply, accepted, sizeof accepted);
}

// A command served: its group and number, the count it bumps and its handler.
struct Route {
  uint8_t group;
  uint8_t command;
  uint32_t TestnetFixServiceStats::*count;
  void (*serve)(TestnetFixService*, const TestnetCall*, TestnetReply*);
};

// Handler and registration share this table, so a new command needs a row here.
const Route kRoutes[] = {
    {kCoinGroup, kGetTicket, &TestnetFixServiceStats::get_ticket, get_ticket},
    {kCoinGroup, kFix2, &TestnetFixServiceStats::fix2, fix2},
    {kCoinGroup, kFind, &TestnetFixServiceStats::find, find},
    {kRepairGroup, kGetEncryptTicket, &TestnetFixServiceStats::get_encrypt_ticket, get_encrypt_ticket},
    {kRepairGroup, kFixEncrypted, &TestnetFixServiceStats::fix_encrypted, fix_encrypted}};

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  TestnetFixService* s = static_cast<TestnetFixService*>(user);
  if (s == nullptr || !valid_node(call->node)) return;  // internal error
  // Taken before `mu`; keep this order wherever both are held. Handlers run under both and must
  // not lock `mu` again, since it is not recursive.
  TestnetNodeCoinsGuard coins(s->net, call->node);       // a fix whole against the node's other coin commands
  std::lock_guard<std::mutex> lock(s->mu);
  for (const Route& r : kRoutes) {
    if (call->group != r.group || call->command != r.command) continue;
    // Counted before serving, so refused requests are included.
    ++(s->stats[call->node].*r.count);
    r.serve(s, call, reply);
    return;
  }
}

}  // namespace

CoreResult testnet_fix_service_start(Testnet* net, TestnetFixService** out) {
  return testnet_start_routes(net, kRoutes, handle, out);
}

// No request may still be running, as handlers use the mutex inside the object. Halves not yet
// redeemed are wiped before their memory is released.
void testnet_fix_service_free(TestnetFixService* service) {
  if (service == nullptr) return;
  for (auto& e : service->enc_tickets) crypto_wipe(e.second.half, sizeof e.second.half);
  delete service;
}

CoreResult testnet_fix_service_scramble(Testnet* net, int node, int8_t denomination, uint32_t serial_number) {
  if (net == nullptr || !valid_node(node)) return RESULT_INVALID_PARAM;
  uint8_t an[kAn];
  if (!testnet_node_coin_an(net, node, denomination, serial_number, an)) return RESULT_INVALID_PARAM;
  uint8_t fresh[kAn];
  // Redraws until the value differs from the current AN, so the coin is certain to be broken
  // afterwards.
  do {
    crypto_random_fill(fresh, sizeof fresh);
  } while (memcmp(fresh, an, kAn) == 0);
  CoreResult rc = testnet_node_set_coin_an(net, node, denomination, serial_number, fresh);
  crypto_wipe(an, sizeof an);
  crypto_wipe(fresh, sizeof fresh);
  return rc;
}

CoreResult testnet_fix_service_stats(TestnetFixService* service, int node, TestnetFixServiceStats* out) {
  if (service == nullptr || out == nullptr || !valid_node(node)) return RESULT_INVALID_PARAM;
  // Copying under the lock keeps the counters of one snapshot consistent with each other.
  std::lock_guard<std::mutex> lock(service->mu);
  *out = service->stats[node];
  return RESULT_SUCCESS;
}
