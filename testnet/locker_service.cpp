/*
 * Plays the node side of the locker and make-change commands. Each request enters through handle,
 * which picks the node's state, takes the coin guard and then the node's mutex, and passes it to
 * one handler. Lockers here record only which coins they hold; the coins' numbers stay in the
 * network's coin table, so a handler that moves coins changes both. Reserved serial numbers and
 * refused coins are shared by the nodes under mutexes of their own, which handlers take while
 * already holding the node's. The functions at the end set the knobs and read the state from
 * outside the handlers.
 */
#include "testnet/locker_service.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "core/crypto.h"
#include "core/wire_codec.h"

namespace {

constexpr uint8_t kLockerGroup = 8;
constexpr uint8_t kDownload = 8;
constexpr uint8_t kPutNoSum = 80;
constexpr uint8_t kPut = 82;
constexpr uint8_t kPeek = 83;
constexpr uint8_t kChangeGroup = 9;
constexpr uint8_t kMakeChange = 90;

constexpr uint8_t kPass = 241;
constexpr uint8_t kFail = 242;
constexpr uint8_t kMixed = 243;
constexpr uint8_t kBadLength = 16;
constexpr uint8_t kInvalid = 198;

constexpr size_t kAn = 16;
// Denomination (1) and big-endian serial number (4).
constexpr size_t kToken = 5;
// A token (5), the coin's number (16) and the locker key (16).
constexpr size_t kEntry80 = 37;
// Coin token (5), its number (16), first new serial number (4) and ten new numbers of 16 bytes: 25
// + 160 = 185.
constexpr size_t kChangeBody = 185;

using Key = std::array<uint8_t, 16>;
using Token = std::pair<int8_t, uint32_t>;

// One node's lockers, knobs and counters, all guarded by mu. The same locker code has a different
// key on each node, so the maps are not comparable by key.
struct NodeState {
  std::mutex mu;
  std::map<Key, std::vector<Token>> lockers;
  // Conflict answers still owed; MakeChange counts it down to zero.
  int conflicts = 0;
  std::vector<Token> extra;  // listed ahead of every locker's own coins (a lying node)
  TestnetLockerStats stats{};
};

}  // namespace

struct TestnetLockerService {
  Testnet* net = nullptr;
  std::mutex reserved_mu;
  // Serial numbers MakeChange must not issue on any node. Guarded by reserved_mu, because handlers
  // of different nodes hold different node mutexes.
  std::set<Token> reserved;
  std::mutex refused_mu;
  std::set<Token> refused_coins;               // 8/80 leaves these out on every node
  std::set<std::pair<int, Token>> refused_on;  // 8/80 leaves these out on one node
  NodeState nodes[TESTNET_NODE_COUNT];
};

namespace {

Key key_of(const uint8_t* p) {
  Key k;
  memcpy(k.data(), p, 16);
  return k;
}

// False both for a coin the node does not know and for a wrong number; callers answer the two
// alike.
bool coin_matches(Testnet* net, int node, int8_t dn, uint32_t sn, const uint8_t* an) {
  uint8_t held[kAn];
  return testnet_node_coin_an(net, node, dn, sn, held) && memcmp(held, an, kAn) == 0;
}

// The coin now belongs to the locker: a number nobody else knows.
void hand_to_locker(TestnetLockerService* s, NodeState& n, int node, const Key& key, int8_t dn, uint32_t sn) {
  // Replacing the number is what takes the coin from its former holder: the old number no longer
  // passes coin_matches.
  uint8_t fresh[kAn];
  crypto_random_fill(fresh, sizeof fresh);
  testnet_node_set_coin_an(s->net, node, dn, sn, fresh);
  n.lockers[key].push_back({dn, sn});
  // Type-2 requests of this locker find its key (the registry keys by the
  // key's first five bytes; other nodes never see this node's key).
  uint8_t keys[TESTNET_NODE_COUNT][16];
  for (auto& k : keys) memcpy(k, key.data(), 16);
  testnet_register_locker(s->net, keys);
}

// Coin {0, 200} becomes 00 00 00 00 C8; a negative denomination travels as its two's complement
// byte, so -1 is FF.
void reply_tokens(TestnetReply* reply, const std::vector<Token>& tokens) {
  std::vector<uint8_t> body(tokens.size() * kToken);
  for (size_t i = 0; i < tokens.size(); ++i) {
    body[i * kToken] = (uint8_t)tokens[i].first;
    be_put32(&body[i * kToken + 1], tokens[i].second);
  }
  testnet_reply_set_payload(reply, body.data(), body.size());
}

// What the node lists for a locker: the lie first, then the locker's coins.
std::vector<Token> listed(const NodeState& n, const std::vector<Token>* held) {
  std::vector<Token> out = n.extra;
  if (held != nullptr) out.insert(out.end(), held->begin(), held->end());
  return out;
}

void handle_peek(TestnetLockerService* s, NodeState& n, const TestnetCall* call, TestnetReply* reply) {
  (void)s;
  n.stats.peek++;
  if (call->payload_len != 16) {
    reply->status = kBadLength;
    return;
  }
  auto it = n.lockers.find(key_of(call->payload));
  // An unknown key and a locker without coins look the same to the caller: both give an empty list
  // unless the node has extra coins to list.
  const std::vector<Token> list = listed(n, it == n.lockers.end() ? nullptr : &it->second);
  if (list.empty()) {
    reply->status = TESTNET_LOCKER_STATUS_EMPTY;
    return;
  }
  reply->status = kPass;
  reply_tokens(reply, list);
}

void handle_download(TestnetLockerService* s, NodeState& n, const TestnetCall* call, TestnetReply* reply) {
  n.stats.download++;
  if (call->payload_len != 32) {
    reply->status = kBadLength;
    return;
  }
  const Key key = key_of(call->payload);
  const Key seed = key_of(call->payload + 16);
  auto it = n.lockers.find(key);
  // This also covers a key that was never used. With extra coins set, the node answers 241 with
  // those alone.
  if (it == n.lockers.end() || it->second.empty()) {
    // A finished download is not replayed: the locker is simply empty.
    reply->status = n.extra.empty() ? (uint8_t)TESTNET_LOCKER_STATUS_EMPTY : kPass;
    if (!n.extra.empty()) reply_tokens(reply, n.extra);
    return;
  }
  // The hashed input is 1 + 4 + 16 = 21 bytes. The downloader chose the seed and gets the tokens
  // in the reply, so it can compute the same numbers without their being sent.
  for (const Token& t : it->second) {
    uint8_t input[21];
    input[0] = (uint8_t)t.first;
    be_put32(input + 1, t.second);
    memcpy(input + 5, seed.data(), 16);
    uint8_t an[kAn];
    crypto_md5_raw(input, sizeof input, an);
    testnet_node_set_coin_an(s->net, call->node, t.first, t.second, an);
  }
  reply->status = kPass;
  // The reply must be built before the erase, which destroys the token list that the iterator
  // points to.
  reply_tokens(reply, listed(n, &it->second));
  n.lockers.erase(it);
}

void handle_put(TestnetLockerService* s, NodeState& n, const TestnetCall* call, TestnetReply* reply) {
  n.stats.put++;
  const size_t len = call->payload_len;
  // At least one token is required. Three coins make 15 + 32 = 47 bytes, with the sum at offset 15
  // and the key at 31.
  if (len < 32 + kToken || (len - 32) % kToken != 0) {
    reply->status = kBadLength;
    return;
  }
  const size_t count = (len - 32) / kToken;
  const uint8_t* sum = call->payload + count * kToken;
  const Key key = key_of(sum + 16);
  // This pass only reads. An unknown coin or a wrong sum fails the whole request before any coin
  // has moved, unlike 8/80, which decides coin by coin.
  uint8_t x[kAn] = {0};
  for (size_t c = 0; c < count; ++c) {
    const uint8_t* p = call->payload + c * kToken;
    uint8_t held[kAn];
    if (!testnet_node_coin_an(s->net, call->node, (int8_t)p[0], be_get32(p + 1), held)) {
      reply->status = kFail;
      return;
    }
    for (size_t j = 0; j < kAn; ++j) x[j] ^= held[j];
  }
  if (memcmp(x, sum, kAn) != 0) {
    reply->status = kFail;
    return;
  }
  for (size_t c = 0; c < count; ++c) {
    const uint8_t* p = call->payload + c * kToken;
    hand_to_locker(s, n, call->node, key, (int8_t)p[0], be_get32(p + 1));
  }
  uint8_t value[16];
  crypto_random_fill(value, sizeof value);
  reply->status = kPass;
  testnet_reply_set_payload(reply, value, sizeof value);
}

// A coin is refused if it is listed for every node or for this one.
bool put_refused(TestnetLockerService* s, int node, int8_t dn, uint32_t sn) {
  std::lock_guard<std::mutex> lock(s->refused_mu);
  return s->refused_coins.count({dn, sn}) != 0 || s->refused_on.count({node, {dn, sn}}) != 0;
}

void handle_put_nosum(TestnetLockerService* s, NodeState& n, const TestnetCall* call, TestnetReply* reply) {
  n.stats.put_nosum++;
  const size_t len = call->payload_len;
  if (len == 0 || len % kEntry80 != 0) {
    reply->status = kBadLength;
    return;
  }
  const size_t count = len / kEntry80;
  // One bit per entry, lowest bit first: entry 9 is bit 1 of byte 1. If only the middle of three
  // coins is left out, the byte is 0x05.
  std::vector<uint8_t> bitmap((count + 7) / 8, 0);
  size_t passed = 0;
  for (size_t c = 0; c < count; ++c) {
    const uint8_t* p = call->payload + c * kEntry80;
    const int8_t dn = (int8_t)p[0];
    const uint32_t sn = be_get32(p + 1);
    // Skipping before hand_to_locker is what lets a refused coin keep its number and stay out of
    // the locker.
    if (!coin_matches(s->net, call->node, dn, sn, p + 5) || put_refused(s, call->node, dn, sn)) continue;
    // The key is read from each entry, so one request can fill several lockers.
    hand_to_locker(s, n, call->node, key_of(p + 21), dn, sn);
    bitmap[c / 8] |= (uint8_t)(1u << (c % 8));
    ++passed;
  }
  // The bitmap is sent only for a mixed result; the other two statuses already tell the fate of
  // every coin.
  if (passed == count)
    reply->status = kPass;
  else if (passed == 0)
    reply->status = kFail;
  else {
    reply->status = kMixed;
    testnet_reply_set_payload(reply, bitmap.data(), bitmap.size());
  }
}

void handle_make_change(TestnetLockerService* s, NodeState& n, const TestnetCall* call, TestnetReply* reply) {
  n.stats.make_change++;
  if (call->payload_len != kChangeBody) {
    reply->status = kBadLength;
    return;
  }
  const uint8_t* p = call->payload;
  const int8_t dn = (int8_t)p[0];
  const uint32_t sn = be_get32(p + 1);
  const uint32_t start = be_get32(p + 21);
  if (dn < -7 || dn > 11) {
    reply->status = kInvalid;
    return;
  }
  if (!coin_matches(s->net, call->node, dn, sn, p + 5)) {
    reply->status = kFail;
    return;
  }
  // Tested after the coin's number, so a request with a wrong number does not use up a forced
  // conflict.
  if (n.conflicts > 0) {
    --n.conflicts;
    reply->status = TESTNET_LOCKER_STATUS_SN_CONFLICT;
    return;
  }
  // Ten coins one denomination step lower replace the coin: a coin of 0 becomes ten of -1.
  const int8_t child = (int8_t)(dn - 1);
  {
    std::lock_guard<std::mutex> lock(s->reserved_mu);
    // All ten serial numbers are checked before anything changes, so a 215 leaves the original
    // coin in place and the caller can try another start. A number is taken if it is reserved or
    // this node already has such a coin.
    for (uint32_t k = 0; k < 10; ++k) {
      uint8_t held[kAn];
      if (s->reserved.count({child, start + k}) || testnet_node_coin_an(s->net, call->node, child, start + k, held)) {
        reply->status = TESTNET_LOCKER_STATUS_SN_CONFLICT;
        return;
      }
    }
  }
  testnet_node_remove_coin(s->net, call->node, dn, sn);
  // The new numbers come from the request, starting at offset 25; the last one fills bytes 169 to
  // 184. The caller already has them, so the reply carries no payload.
  for (uint32_t k = 0; k < 10; ++k) testnet_node_set_coin_an(s->net, call->node, child, start + k, p + 25 + k * kAn);
  reply->status = kPass;
}

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  TestnetLockerService* s = static_cast<TestnetLockerService*>(user);
  // An index outside the node array leaves the reply as it was passed in.
  if (call->node < 0 || call->node >= TESTNET_NODE_COUNT) return;
  NodeState& n = s->nodes[call->node];
  TestnetNodeCoinsGuard coins(s->net, call->node);  // whole against a POWN of the same coin
  std::lock_guard<std::mutex> lock(n.mu);
  // Group 9 is settled here because the switch below looks at the command alone.
  if (call->group == kChangeGroup && call->command == kMakeChange) return handle_make_change(s, n, call, reply);
  switch (call->command) {
    case kPeek:
      return handle_peek(s, n, call, reply);
    case kDownload:
      return handle_download(s, n, call, reply);
    case kPut:
      return handle_put(s, n, call, reply);
    case kPutNoSum:
      return handle_put_nosum(s, n, call, reply);
    default:
      return;
  }
}

}  // namespace

// A new command needs an entry in this table as well as a branch in handle.
CoreResult testnet_locker_service_start(Testnet* net, TestnetLockerService** out) {
  const TestnetCommandKey commands[] = {{kLockerGroup, kPeek},
                                        {kLockerGroup, kDownload},
                                        {kLockerGroup, kPut},
                                        {kLockerGroup, kPutNoSum},
                                        {kChangeGroup, kMakeChange}};
  return testnet_start_routes(net, commands, handle, out);
}

// The handlers work on this object through their user pointer, so none may still be running.
void testnet_locker_service_free(TestnetLockerService* service) { delete service; }

// Sets the count rather than adding to it; zero ends the forced conflicts. Each node counts for
// itself: 2 with node -1 makes every node answer 215 twice.
CoreResult testnet_make_change_set_conflicts(TestnetLockerService* s, int node, int count) {
  if (s == nullptr || node < -1 || node >= TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
    if (node != -1 && node != i) continue;
    std::lock_guard<std::mutex> lock(s->nodes[i].mu);
    s->nodes[i].conflicts = count;
  }
  return RESULT_SUCCESS;
}

// Refusals last as long as the service, since nothing here removes one; repeating a call changes
// nothing.
CoreResult testnet_locker_put_refuse(TestnetLockerService* s, int8_t denomination, uint32_t serial_number) {
  if (s == nullptr) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->refused_mu);
  s->refused_coins.insert({denomination, serial_number});
  return RESULT_SUCCESS;
}

CoreResult testnet_locker_put_refuse_on(TestnetLockerService* s, int node, int8_t denomination,
                                        uint32_t serial_number) {
  if (s == nullptr || node < 0 || node >= TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->refused_mu);
  s->refused_on.insert({node, {denomination, serial_number}});
  return RESULT_SUCCESS;
}

CoreResult testnet_locker_list_extra(TestnetLockerService* s, int node, const TestnetLockerToken* coins, size_t count) {
  if (s == nullptr || node < 0 || node >= TESTNET_NODE_COUNT || (coins == nullptr && count > 0))
    return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->nodes[node].mu);
  // The new list replaces the earlier one, so a count of 0 simply leaves it empty.
  s->nodes[node].extra.clear();
  for (size_t i = 0; i < count; ++i) s->nodes[node].extra.push_back({coins[i].denomination, coins[i].serial_number});
  return RESULT_SUCCESS;
}

CoreResult testnet_make_change_reserve(TestnetLockerService* s, int8_t denomination, uint32_t first, uint32_t count) {
  if (s == nullptr) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(s->reserved_mu);
  // First 100 with count 3 reserves 100, 101 and 102. Reservations add up over calls and are not
  // released.
  for (uint32_t k = 0; k < count; ++k) s->reserved.insert({denomination, first + k});
  return RESULT_SUCCESS;
}

bool testnet_serial_reserved(TestnetLockerService* s, int8_t denomination, uint32_t serial_number) {
  if (s == nullptr) return false;
  std::lock_guard<std::mutex> lock(s->reserved_mu);
  return s->reserved.count({denomination, serial_number}) != 0;
}

// Bad arguments also give 0, so the answer does not tell them from an unknown or empty locker.
int testnet_locker_count(TestnetLockerService* s, int node, const uint8_t key[16]) {
  if (s == nullptr || key == nullptr || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> lock(s->nodes[node].mu);
  auto it = s->nodes[node].lockers.find(key_of(key));
  return it == s->nodes[node].lockers.end() ? 0 : (int)it->second.size();
}

size_t testnet_locker_list(TestnetLockerService* s, int node, TestnetLockerCoin* out, size_t capacity) {
  if (s == nullptr || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> lock(s->nodes[node].mu);
  size_t n = 0;
  for (const auto& [key, tokens] : s->nodes[node].lockers)
    for (const Token& t : tokens) {
      if (out != nullptr && n < capacity) {
        memcpy(out[n].key, key.data(), key.size());
        out[n].denomination = t.first;
        out[n].serial_number = t.second;
      }
      // Counting goes on past the capacity: with room for 2 and 5 coins held, two are written and
      // 5 is returned, which tells the caller how much room a full list needs.
      ++n;
    }
  return n;
}

CoreResult testnet_locker_service_stats(TestnetLockerService* s, int node, TestnetLockerStats* out) {
  if (s == nullptr || out == nullptr || node < 0 || node >= TESTNET_NODE_COUNT) return RESULT_INVALID_PARAM;
  // The copy is made under the node's mutex, so the five counters belong to one moment. Handlers
  // count a request before checking its length, so malformed ones are included.
  std::lock_guard<std::mutex> lock(s->nodes[node].mu);
  *out = s->nodes[node].stats;
  return RESULT_SUCCESS;
}
