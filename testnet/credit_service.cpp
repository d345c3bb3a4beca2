/*
 * Answers three credit commands for each simulated node: legacy coins become a balance, free
 * serial numbers are proposed, and new coins are minted against the balance. Authenticating with
 * coins creates the transaction record; the balance query and the other two commands only look it
 * up, so a client has to authenticate first. Coin state lives in the conversion service that calls
 * these handlers, while this code keeps balances, counters and what it needs to recognise a
 * repeated request. Handlers and state queries share a node's records under its mutex.
 */
#include "testnet/credit_service.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "coins/coin_import.h"
#include "coins/credit_wire.h"
#include "core/coin_status.h"
#include "core/wire_codec.h"

namespace {

constexpr int kNodes = TESTNET_NODE_COUNT;
constexpr uint8_t kBadLength = 16;

using Id = std::array<uint8_t, CREDIT_TXN_ID_SIZE>;
using An = std::array<uint8_t, COIN_AN_SIZE>;

// One client transaction on one node. value is what was credited minus what was minted, in base
// units: two coins of 1 TK give 200000000, and minting one leaves 100000000. Only the keys of
// credited are read; minted keeps the numbers so that a repeat can be compared.
struct Txn {
  uint64_t value = 0;
  std::map<std::pair<uint8_t, uint32_t>, bool> credited;  // (generation, serial number)
  std::map<std::pair<int8_t, uint32_t>, An> minted;
};

struct Node {
  std::mutex mu;
  std::map<Id, Txn> txns;
  uint32_t minted = 0;
  uint32_t credited = 0;
};

Id id_of(const uint8_t* p) {
  Id id;
  memcpy(id.data(), p, id.size());
  return id;
}

// Value (bytes 10-17, big-endian) and a bitmap of `count` bits.
void reply_value(TestnetReply* reply, uint8_t status, uint64_t value, const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> body(CREDIT_BITMAP_OFFSET + (bits.size() + 7) / 8, 0);
  be_put64(body.data() + CREDIT_VALUE_OFFSET, value);
  // Lowest bit first: entry 9 is bit 1 of the second bitmap byte.
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) body[CREDIT_BITMAP_OFFSET + i / 8] |= (uint8_t)(1u << (i % 8));
  reply->status = status;
  testnet_reply_set_payload(reply, body.data(), body.size());
}

// Entries are 0 or 1, so the sum counts the accepted ones. Both callers pass at least one entry.
uint8_t batch_status(const std::vector<uint8_t>& bits) {
  size_t set = 0;
  for (uint8_t b : bits) set += b;
  return set == bits.size() ? KALDU_STATUS_ALL_PASS : set == 0 ? KALDU_STATUS_ALL_FAIL : KALDU_STATUS_MIXED;
}

}  // namespace

struct TestnetCreditService {
  TestnetConvertService* convert = nullptr;
  Node nodes[kNodes];
};

namespace {

void handle_authenticate(TestnetConvertService* convert, const TestnetCall* call, const TestnetConvertKnobs*,
                         TestnetReply* reply, void* user) {
  TestnetCreditService* s = static_cast<TestnetCreditService*>(user);
  const uint8_t* p = call->payload;
  // Count and generation are read from the head, so this check has to come before them. The exact
  // check below needs the count: 2 coins make 35 + 42 = 77 bytes.
  if (call->payload_len < CREDIT_AUTH_HEAD_SIZE) {
    reply->status = kBadLength;
    return;
  }
  const int count = be_get16(p + 16);
  const uint8_t generation = p[34];
  if (call->payload_len != CREDIT_AUTH_HEAD_SIZE + (size_t)count * CREDIT_ENTRY_SIZE) {
    reply->status = kBadLength;
    return;
  }
  Node& node = s->nodes[call->node];
  std::lock_guard<std::mutex> lock(node.mu);
  const Id id = id_of(p);
  if (count == 0) {
    auto it = node.txns.find(id);
    if (it == node.txns.end()) {
      reply->status = CREDIT_STATUS_UNKNOWN_TXN;
      return;
    }
    reply_value(reply, KALDU_STATUS_SUCCESS, it->second.value, {});
    return;
  }
  // Creates the transaction on first use, even if no coin passes; a later balance query then
  // answers 0 units instead of an unknown id. The query above uses find so that it creates
  // nothing.
  Txn& txn = node.txns[id];
  std::vector<uint8_t> bits((size_t)count, 0);
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = p + CREDIT_AUTH_HEAD_SIZE + (size_t)i * CREDIT_ENTRY_SIZE;
    LegacyCoin coin;
    memset(&coin, 0, sizeof coin);
    coin.kind = e[0];
    coin.serial_number = be_get32(e + 1);
    coin.generation = generation;
    const auto key = std::make_pair(generation, coin.serial_number);
    // Has to precede the authenticity test, which a coin spent by the earlier request would no
    // longer pass. It also catches a coin listed twice in one request: the second entry is
    // accepted but adds no value.
    if (txn.credited.count(key)) {
      bits[(size_t)i] = 1;
      continue;
    }
    if (!testnet_convert_legacy_authentic(convert, call->node, generation, coin.kind, coin.serial_number, e + 5))
      continue;
    // Value is added only once the spend succeeded, so a coin that could not be spent stays
    // uncredited and its bit stays 0.
    if (testnet_convert_legacy_spend(convert, call->node, generation, coin.kind, coin.serial_number) != RESULT_SUCCESS)
      continue;
    txn.value += legacy_coin_value_units(&coin, generation);
    txn.credited[key] = true;
    ++node.credited;
    bits[(size_t)i] = 1;
  }
  reply_value(reply, batch_status(bits), txn.value, bits);
}

void handle_get_sns(TestnetConvertService* convert, const TestnetCall* call, const TestnetConvertKnobs* knobs,
                    TestnetReply* reply, void* user) {
  TestnetCreditService* s = static_cast<TestnetCreditService*>(user);
  const uint8_t* p = call->payload;
  if (call->payload_len != CREDIT_GET_SNS_BODY_SIZE) {
    reply->status = kBadLength;
    return;
  }
  {
    // The lock covers only the lookup; the search for free numbers below reads nothing of this
    // transaction.
    Node& node = s->nodes[call->node];
    std::lock_guard<std::mutex> lock(node.mu);
    if (node.txns.find(id_of(p)) == node.txns.end()) {
      reply->status = CREDIT_STATUS_UNKNOWN_TXN;
      return;
    }
  }
  std::vector<uint8_t> body(CREDIT_SNS_HEAD_SIZE, 0);
  for (int slot = 0; slot < CREDIT_SLOTS; ++slot) {
    const uint8_t request = p[16 + slot];
    const uint32_t start = be_get32(p + 23 + 4 * slot);
    if (request == 0) continue;  // kind 0 and no data
    if (knobs->has_none_slots & (1u << slot)) {
      body[slot] = CREDIT_SLOT_KIND_NONE;
      body.insert(body.end(), 8, 0);
      continue;
    }
    const size_t want = 4 * (size_t)request;
    std::vector<uint32_t> sns(want, 0);
    const size_t got = testnet_convert_free_sns(convert, call->node, knobs, (int8_t)slot,
                                                start == 0 ? TESTNET_CONVERT_FIRST_SERIAL : start, sns.data(), want);
    // A range is sent without numbers, so it must be complete: a request byte of 255 wants 1020
    // numbers, and from 50000 the last has to be 51019. With start 0 the request names no starting
    // number, so the answer is a list.
    if (start != 0 && got == want && sns[want - 1] == start + want - 1) {
      body[slot] = CREDIT_SLOT_KIND_RANGE;
      continue;
    }
    body[slot] = CREDIT_SLOT_KIND_LIST;
    for (uint32_t sn : sns) {
      uint8_t b[4];
      be_put32(b, sn);
      body.insert(body.end(), b, b + 4);
    }
  }
  reply->status = KALDU_STATUS_SUCCESS;
  testnet_reply_set_payload(reply, body.data(), body.size());
}

void handle_pickup(TestnetConvertService* convert, const TestnetCall* call, const TestnetConvertKnobs* knobs,
                   TestnetReply* reply, void* user) {
  TestnetCreditService* s = static_cast<TestnetCreditService*>(user);
  const uint8_t* p = call->payload;
  const size_t len = call->payload_len;
  if (len < CREDIT_PICKUP_HEAD_SIZE + CREDIT_ENTRY_SIZE || (len - CREDIT_PICKUP_HEAD_SIZE) % CREDIT_ENTRY_SIZE != 0) {
    reply->status = kBadLength;
    return;
  }
  const int count = (int)((len - CREDIT_PICKUP_HEAD_SIZE) / CREDIT_ENTRY_SIZE);
  Node& node = s->nodes[call->node];
  std::lock_guard<std::mutex> lock(node.mu);
  auto it = node.txns.find(id_of(p));
  if (it == node.txns.end()) {
    reply->status = CREDIT_STATUS_UNKNOWN_TXN;
    return;
  }
  Txn& txn = it->second;
  // First the verdict per target, then the cost of the new ones as a whole.
  enum Kind { AGAIN, NEW, REFUSED };
  // Targets start as REFUSED and only a passed check changes that. This loop mints and charges
  // nothing, so the request can still be turned down whole.
  std::vector<Kind> kinds((size_t)count, REFUSED);
  uint64_t cost = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = p + CREDIT_PICKUP_HEAD_SIZE + (size_t)i * CREDIT_ENTRY_SIZE;
    const int8_t dn = (int8_t)e[0];
    const uint32_t sn = be_get32(e + 1);
    auto m = txn.minted.find({dn, sn});
    if (m != txn.minted.end()) {
      // A minted serial number with different numbers stays REFUSED; only an exact match counts as
      // a repeat.
      if (memcmp(m->second.data(), e + 5, COIN_AN_SIZE) == 0) kinds[(size_t)i] = AGAIN;
      continue;
    }
    if (dn < 0 || dn >= CREDIT_SLOTS || !testnet_convert_sn_free(convert, call->node, knobs, dn, sn)) continue;
    bool twice = false;
    // The serial number is still free for both entries at this point, so a duplicate inside the
    // request is found by comparing with the earlier targets; just the first can be NEW.
    for (int k = 0; k < i && !twice; ++k) {
      const uint8_t* o = p + CREDIT_PICKUP_HEAD_SIZE + (size_t)k * CREDIT_ENTRY_SIZE;
      twice = o[0] == e[0] && be_get32(o + 1) == sn;
    }
    if (twice) continue;
    kinds[(size_t)i] = NEW;
    cost += denom_units(dn);
  }
  std::vector<uint8_t> bits((size_t)count, 0);
  // The cost includes targets that mint_limit will hold back below. Passing here also means the
  // subtractions further down cannot go under zero.
  if (cost > txn.value) {
    reply_value(reply, CREDIT_STATUS_INSUFFICIENT_DUE, txn.value, {});
    return;
  }
  uint32_t minted_now = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = p + CREDIT_PICKUP_HEAD_SIZE + (size_t)i * CREDIT_ENTRY_SIZE;
    if (kinds[(size_t)i] == REFUSED) continue;
    // Only new targets use up the limit; repeats do not, so a retry gets on to the targets left
    // over.
    if (kinds[(size_t)i] == NEW && knobs->mint_limit != 0 && minted_now >= knobs->mint_limit) continue;
    bits[(size_t)i] = 1;
    if (kinds[(size_t)i] == AGAIN) continue;
    ++minted_now;
    const int8_t dn = (int8_t)e[0];
    const uint32_t sn = be_get32(e + 1);
    testnet_convert_mint(convert, call->node, dn, sn, e + 5);
    An an;
    memcpy(an.data(), e + 5, an.size());
    txn.minted[{dn, sn}] = an;
    txn.value -= denom_units(dn);
    ++node.minted;
  }
  reply_value(reply, batch_status(bits), txn.value, bits);
}

}  // namespace

CoreResult testnet_credit_service_install(TestnetConvertService* convert, TestnetCreditService** out) {
  TestnetCreditService* s = nullptr;
  const CoreResult made = testnet_new_service(convert, out, &s);
  if (made != RESULT_SUCCESS) return made;
  s->convert = convert;
  const struct {
    uint8_t command;
    TestnetConvertHandlerFn fn;
  } handlers[] = {{CREDIT_CMD_AUTHENTICATE, handle_authenticate},
                  {CREDIT_CMD_PICKUP, handle_pickup},
                  {CREDIT_CMD_GET_SNS, handle_get_sns}};
  for (const auto& h : handlers) {
    CoreResult rc = testnet_convert_service_set_handler(convert, h.command, h.fn, s);
    if (rc != RESULT_SUCCESS) {
      // Clears all three commands, also those not reached yet, before s is deleted, because an
      // installed handler keeps s as its user pointer.
      for (const auto& undo : handlers) testnet_convert_service_set_handler(convert, undo.command, nullptr, nullptr);
      delete s;
      return rc;
    }
  }
  *out = s;
  return RESULT_SUCCESS;
}

void testnet_credit_service_free(TestnetCreditService* service) { delete service; }

CoreResult testnet_credit_node_state(TestnetCreditService* service, int node, TestnetCreditNodeState* out) {
  if (service == nullptr || out == nullptr || node < 0 || node >= kNodes) return RESULT_INVALID_PARAM;
  Node& n = service->nodes[node];
  std::lock_guard<std::mutex> lock(n.mu);
  memset(out, 0, sizeof *out);
  out->transactions = (uint32_t)n.txns.size();
  for (const auto& t : n.txns) out->value += t.second.value;
  out->minted = n.minted;
  out->credited = n.credited;
  return RESULT_SUCCESS;
}

CoreResult testnet_credit_node_ids(TestnetCreditService* service, int node, std::vector<uint8_t>* out) {
  if (service == nullptr || out == nullptr || node < 0 || node >= kNodes) return RESULT_INVALID_PARAM;
  Node& n = service->nodes[node];
  std::lock_guard<std::mutex> lock(n.mu);
  // Ids come out in byte order, because the map sorts them, not in the order they arrived.
  for (const auto& t : n.txns) out->insert(out->end(), t.first.begin(), t.first.end());
  return RESULT_SUCCESS;
}
