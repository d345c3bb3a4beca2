/*
 * Simulates the conversion commands on each node of the test network: offering free serial numbers
 * and switching legacy coins for new ones. Starting the service fills a handler table and installs
 * one dispatch function, which counts each request, applies the node's knobs and runs the
 * command's handler. The two built-in handlers reach coin state through the testnet_convert_
 * functions, which look up legacy coins in the coin service and new ones on the node itself.
 * Commands without a built-in handler are refused until one is set. Handlers run with the node's
 * mutex held, and the table's mutex is released before that one is taken.
 */
#include "testnet/convert_service.h"

#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "coins/coin_import.h"
#include "core/crypto.h"
#include "core/units.h"
#include "core/wire_codec.h"
#include "testnet/node_request.h"

namespace {

// A command's position here is its index into the handlers, knobs and request counters, so the
// three arrays stay in step with this list.
constexpr uint8_t kCommands[] = {TESTNET_CONVERT_GET_SNS, TESTNET_CONVERT_SWITCH, TESTNET_CONVERT_AUTHENTICATE,
                                 TESTNET_CONVERT_PICKUP, TESTNET_CONVERT_CREDIT_GET_SNS};
// sizeof gives the number of entries only because each one is a single byte.
constexpr size_t kCommandCount = sizeof kCommands;

constexpr uint8_t kBadLength = 16;
constexpr uint8_t kInvalid = 198;
constexpr size_t kAn = 16;

// GetSNs request (21 bytes) and the groups of its answer.
constexpr size_t kGetSnsBody = 21;
// One flag byte per denomination 0 to 5, at bytes 13 to 18; any non-zero value asks for that
// denomination.
constexpr size_t kGetSnsFlags = 13;
constexpr int kGetSnsDenominations = 6;
constexpr size_t kGroupMaxEntries = 255;  // one byte counts the ranges, one the singles

// SwitchShardNoSum request.
constexpr size_t kSwitchHead = 8;      // session id, shard, zero, legacy count
constexpr size_t kLegacyEntry = 21;    // kind, sn, AN
constexpr size_t kValueSize = 16;      // this node's conversion value
constexpr size_t kNewEntry = 5;        // dn, sn
constexpr size_t kValueKeyOffset = 5;  // new numbers use value bytes 5-15
constexpr int kMaxNewDenomination = 6;

int command_index(uint8_t command) {
  for (size_t i = 0; i < kCommandCount; ++i)
    if (kCommands[i] == command) return (int)i;
  return -1;
}

// With fn null, dispatch answers the command with the invalid-command status.
struct Slot {
  TestnetConvertHandlerFn fn = nullptr;
  void* user = nullptr;
};

struct NodeState {
  // Held while a handler runs and not recursive: a handler that called the knob or counter
  // functions for its own node would lock it twice. Handlers get the knobs as an argument instead.
  std::mutex mu;  // one request at a time on this node
  TestnetConvertKnobs knobs[kCommandCount]{};
  uint32_t requests[kCommandCount]{};
};

}  // namespace

struct TestnetConvertService {
  Testnet* net = nullptr;
  TestnetCoinService* coins = nullptr;
  TestnetLockerService* lockers = nullptr;
  std::mutex table_mu;  // guards handlers; taken before a node's mutex, never inside it
  Slot handlers[kCommandCount];
  NodeState nodes[TESTNET_NODE_COUNT];
};

namespace {

bool valid_node(int node) { return node >= 0 && node < TESTNET_NODE_COUNT; }

// ---------------------------------------------------------------------------
// 10/172 GetSNs

void put_group(int8_t dn, const std::vector<uint32_t>& sns, std::vector<uint8_t>* body) {
  // Packs ascending serial numbers into runs and singles. For 5, 6, 7, 9 the group is the
  // denomination, the counts 1 and 1, the range 5 to 7 and the single 9: 3 + 8 + 4 = 15 bytes.
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<uint32_t> singles;
  for (size_t i = 0; i < sns.size();) {
    size_t j = i;
    while (j + 1 < sns.size() && sns[j + 1] == sns[j] + 1) ++j;
    // Once 255 ranges are used, a further run is listed number by number among the singles. When
    // those reach 255 too, the rest is left out, so neither count byte can overflow.
    if (j > i && ranges.size() < kGroupMaxEntries)
      ranges.push_back({sns[i], sns[j]});
    else
      for (size_t k = i; k <= j && singles.size() < kGroupMaxEntries; ++k) singles.push_back(sns[k]);
    i = j + 1;
  }
  body->push_back((uint8_t)dn);
  body->push_back((uint8_t)ranges.size());
  body->push_back((uint8_t)singles.size());
  uint8_t b[4];
  for (const auto& r : ranges) {
    be_put32(b, r.first);
    body->insert(body->end(), b, b + 4);
    be_put32(b, r.second);
    body->insert(body->end(), b, b + 4);
  }
  for (uint32_t sn : singles) {
    be_put32(b, sn);
    body->insert(body->end(), b, b + 4);
  }
}

void handle_get_sns(TestnetConvertService* s, const TestnetCall* call, const TestnetConvertKnobs* knobs,
                    TestnetReply* reply, void*) {
  if (call->payload_len != kGetSnsBody) {
    reply->status = kBadLength;
    reply->proven = 1;
    return;
  }
  // With no flag set the body stays empty and the status is still a pass. A requested denomination
  // with nothing free gets a group with two zero counts.
  std::vector<uint8_t> body;
  std::vector<uint32_t> sns(TESTNET_CONVERT_OFFER);
  for (int dn = 0; dn < kGetSnsDenominations; ++dn) {
    if (call->payload[kGetSnsFlags + dn] == 0) continue;
    // Back to full size first, because the previous denomination may have shrunk the vector to the
    // number of serials it found.
    sns.resize(TESTNET_CONVERT_OFFER);
    sns.resize(testnet_convert_free_sns(s, call->node, knobs, (int8_t)dn, TESTNET_CONVERT_FIRST_SERIAL, sns.data(),
                                        sns.size()));
    put_group((int8_t)dn, sns, &body);
  }
  reply->status = KALDU_STATUS_ALL_PASS;
  testnet_reply_set_payload(reply, body.data(), body.size());
}

// ---------------------------------------------------------------------------
// 10/175 SwitchShardNoSum

struct SwitchRequest {
  // The pointers lead into the request's payload and are valid only as long as the call.
  uint16_t legacy_count = 0;
  const uint8_t* legacy = nullptr;
  const uint8_t* value = nullptr;
  uint16_t new_count = 0;
  const uint8_t* fresh = nullptr;
};

bool parse_switch(const TestnetCall* call, SwitchRequest* r) {
  const uint8_t* p = call->payload;
  const size_t len = call->payload_len;
  // Each length is checked before the count behind it is read. One legacy coin and two new ones
  // need exactly 8 + 21 + 16 + 2 + 10 = 57 bytes; a longer request is refused as well as a shorter
  // one.
  if (len < kSwitchHead) return false;
  r->legacy_count = be_get16(p + 6);
  const size_t after_legacy = kSwitchHead + (size_t)r->legacy_count * kLegacyEntry;
  if (len < after_legacy + kValueSize + 2) return false;
  r->legacy = p + kSwitchHead;
  r->value = p + after_legacy;
  r->new_count = be_get16(p + after_legacy + kValueSize);
  r->fresh = p + after_legacy + kValueSize + 2;
  return len == after_legacy + kValueSize + 2 + (size_t)r->new_count * kNewEntry;
}

bool has_repeats(const uint8_t* entries, size_t count, size_t stride) {
  // Works for both lists, since each entry starts with one byte and a four-byte serial number; the
  // rest, such as the AN, is not compared. Without this check a legacy coin listed twice would be
  // valued twice, because coins are spent only after all of them have been added up.
  std::set<std::pair<uint8_t, uint32_t>> seen;
  for (size_t i = 0; i < count; ++i)
    if (!seen.insert({entries[i * stride], be_get32(entries + i * stride + 1)}).second) return true;
  return false;
}

// Ten to the power dn: 3 gives 1000. handle_switch lets only 0 to 6 through, so the result stays
// far from overflow.
uint64_t whole_tk_of_denomination(int dn) {
  uint64_t v = 1;
  for (int i = 0; i < dn; ++i) v *= 10;
  return v;
}

void switch_answer(TestnetReply* reply, uint8_t status, uint16_t allocated, const std::vector<uint8_t>& bitmap) {
  // The body is the number of new coins allocated, in two bytes, then one bit per legacy coin.
  std::vector<uint8_t> body(2 + bitmap.size());
  be_put16(body.data(), allocated);
  if (!bitmap.empty()) memcpy(body.data() + 2, bitmap.data(), bitmap.size());
  reply->status = status;
  testnet_reply_set_payload(reply, body.data(), body.size());
}

void handle_switch(TestnetConvertService* s, const TestnetCall* call, const TestnetConvertKnobs* knobs,
                   TestnetReply* reply, void*) {
  // Works in two halves: everything up to the prefix check only reads, and the spending and
  // minting come after it. A refusal at any earlier point thus leaves the node's coins as they
  // were.
  SwitchRequest r;
  if (!parse_switch(call, &r)) {
    reply->status = kBadLength;
    reply->proven = 1;
    return;
  }
  const uint8_t generation = call->shard;
  if ((generation != 1 && generation != 2) || has_repeats(r.legacy, r.legacy_count, kLegacyEntry) ||
      has_repeats(r.fresh, r.new_count, kNewEntry)) {
    reply->status = kInvalid;
    reply->proven = 1;
    return;
  }
  for (size_t i = 0; i < r.new_count; ++i) {
    // Read as signed, so bytes from 0x80 up are negative and refused too. The later code uses the
    // same byte as an unsigned power of ten and depends on this range.
    if ((int8_t)r.fresh[i * kNewEntry] < 0 || (int8_t)r.fresh[i * kNewEntry] > kMaxNewDenomination) {
      reply->status = kInvalid;
      reply->proven = 1;
      return;
    }
  }

  // Which legacy coins this node holds, and their whole-TK value.
  std::vector<uint8_t> bitmap((r.legacy_count + 7) / 8, 0);
  uint64_t units = 0;
  size_t authentic = 0;
  for (size_t i = 0; i < r.legacy_count; ++i) {
    const uint8_t* e = r.legacy + i * kLegacyEntry;
    LegacyCoin coin{};
    coin.kind = e[0];
    coin.serial_number = be_get32(e + 1);
    if (!testnet_convert_legacy_authentic(s, call->node, generation, coin.kind, coin.serial_number, e + 5)) continue;
    // Lowest bit first: coin 10 is bit 2 of byte 1. A coin that is not authentic keeps a zero bit,
    // adds no value and is not spent, but does not stop the others.
    bitmap[i / 8] |= (uint8_t)(1u << (i % 8));
    units += legacy_coin_value_units(&coin, generation);
    ++authentic;
  }
  if (authentic == 0) {
    reply->status = KALDU_STATUS_ALL_FAIL;
    return;
  }
  // Comes after the authenticity check, so the forced refusal still carries the true bitmap, and
  // nothing has been spent.
  if (knobs->force_91) return switch_answer(reply, TESTNET_CONVERT_STATUS_NO_PREFIX, 0, bitmap);

  // The shortest prefix of the new coins worth exactly the whole TK spent.
  const uint64_t whole = units / UNITS_PER_TK;
  uint64_t sum = 0;
  size_t prefix = 0;
  // For 110 TK and new coins of denominations 2, 1 and 0 the sum goes 100, 110 and stops: the
  // prefix is 2 and the third coin is not minted. A serial number that is not free ends the prefix
  // and is not skipped.
  while (prefix < r.new_count && sum < whole) {
    const uint8_t* e = r.fresh + prefix * kNewEntry;
    if (!testnet_convert_sn_free(s, call->node, knobs, (int8_t)e[0], be_get32(e + 1))) break;
    sum += whole_tk_of_denomination(e[0]);
    ++prefix;
  }
  // The sum can miss from either side: too few free coins leave it short, and a coin too large
  // overshoots, as when 5 TK meets a first coin of 10.
  if (whole == 0 || sum != whole) return switch_answer(reply, TESTNET_CONVERT_STATUS_NO_PREFIX, 0, bitmap);

  for (size_t i = 0; i < r.legacy_count; ++i) {
    // Only coins whose bit was set above are spent; the others were not proven to this node.
    if (!(bitmap[i / 8] & (1u << (i % 8)))) continue;
    const uint8_t* e = r.legacy + i * kLegacyEntry;
    testnet_convert_legacy_spend(s, call->node, generation, e[0], be_get32(e + 1));
  }
  // The hash input is 16 bytes: denomination, four bytes of serial number and value bytes 5 to 15.
  // The last eleven are the same for each new coin, so the loop rewrites only the first five, and
  // the MD5 digest becomes the coin's AN.
  uint8_t input[kNewEntry + kValueSize - kValueKeyOffset];
  memcpy(input + kNewEntry, r.value + kValueKeyOffset, kValueSize - kValueKeyOffset);
  for (size_t i = 0; i < prefix; ++i) {
    memcpy(input, r.fresh + i * kNewEntry, kNewEntry);
    uint8_t an[kAn];
    crypto_md5_raw(input, sizeof input, an);
    testnet_convert_mint(s, call->node, (int8_t)input[0], be_get32(input + 1), an);
    crypto_wipe(an, sizeof an);
  }
  crypto_wipe(input, sizeof input);
  // MIXED tells the client that some legacy coins failed, and the bitmap shows which; the count is
  // that of the coins minted, which may be below the number offered.
  switch_answer(reply, authentic == r.legacy_count ? KALDU_STATUS_ALL_PASS : KALDU_STATUS_MIXED, (uint16_t)prefix,
                bitmap);
}

// ---------------------------------------------------------------------------
// Dispatch: knobs, then the command's handler

bool carries_coins(const TestnetCall* call) {
  // A payload too short to hold the count is treated as carrying no coins.
  constexpr size_t kCountOffset = 16;  // 176: transaction id, then the coin count
  return call->payload_len >= kCountOffset + 2 && be_get16(call->payload + kCountOffset) > 0;
}

// True when this request is silenced; counts a limited silence down.
bool take_silence(TestnetConvertKnobs* k, const TestnetCall* call, uint8_t* mode) {
  *mode = k->silence;
  if (k->silence == TESTNET_CONVERT_ANSWER) return false;
  // A coinless authenticate request is answered and does not use up the count.
  if (k->silent_coins_only && call->command == TESTNET_CONVERT_AUTHENTICATE && !carries_coins(call)) return false;
  if (k->silent_count > 0 && --k->silent_count == 0) k->silence = TESTNET_CONVERT_ANSWER;
  return true;
}

void dispatch(const TestnetCall* call, TestnetReply* reply, void* user) {
  TestnetConvertService* s = static_cast<TestnetConvertService*>(user);
  const int index = command_index(call->command);
  if (s == nullptr || !valid_node(call->node) || index < 0) return;  // internal error
  Slot slot;
  {
    std::lock_guard<std::mutex> lock(s->table_mu);
    // The slot is copied so that the table's mutex is free again before the node's locks are
    // taken. A handler replaced at this moment may still run for this request, so its user data
    // must outlive it.
    slot = s->handlers[index];
  }
  NodeState& node = s->nodes[call->node];
  TestnetNodeCoinsGuard coins(s->net, call->node);  // a switch whole against the node's other coin commands
  std::lock_guard<std::mutex> lock(node.mu);
  // Counted before the silence is looked at, so silenced requests show up in
  // testnet_convert_requests as well.
  node.requests[index]++;
  TestnetConvertKnobs& knobs = node.knobs[index];
  uint8_t silence = TESTNET_CONVERT_ANSWER;
  const bool silent = take_silence(&knobs, call, &silence);
  // This mode drops the request before any work. In any other silent mode the handler runs in full
  // and only its reply is withheld, so a switch may already have spent and minted coins.
  if (silent && silence == TESTNET_CONVERT_SILENT_BEFORE) {
    reply->withhold = 1;
    return;
  }
  // The handler gets a copy, so nothing it does changes the stored knobs.
  const TestnetConvertKnobs seen = knobs;
  if (seen.forget_txn && call->command != TESTNET_CONVERT_GET_SNS && call->command != TESTNET_CONVERT_SWITCH) {
    reply->status = TESTNET_CONVERT_STATUS_UNKNOWN_TXN;
  } else if (slot.fn != nullptr) {
    slot.fn(s, call, &seen, reply, slot.user);
  } else {
    reply->status = TESTNET_STATUS_INVALID_COMMAND;
  }
  if (silent) reply->withhold = 1;
}

// Also serves to restore a command's default after a custom handler. Only GetSNs and the switch
// have one here.
void builtin(uint8_t command, Slot* slot) {
  slot->user = nullptr;
  if (command == TESTNET_CONVERT_GET_SNS)
    slot->fn = handle_get_sns;
  else if (command == TESTNET_CONVERT_SWITCH)
    slot->fn = handle_switch;
  else
    slot->fn = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

CoreResult testnet_convert_service_start(Testnet* net, TestnetCoinService* coins, TestnetLockerService* lockers,
                                         TestnetConvertService** out) {
  // Only the coin service is required here; the locker service is stored without a check.
  if (coins == nullptr) return RESULT_INVALID_PARAM;
  TestnetConvertService* s = nullptr;
  const CoreResult made = testnet_new_service(net, out, &s);
  if (made != RESULT_SUCCESS) return made;
  s->net = net;
  s->coins = coins;
  s->lockers = lockers;
  for (size_t i = 0; i < kCommandCount; ++i) builtin(kCommands[i], &s->handlers[i]);
  // Installed last, because dispatch reads the pointers and the handler table filled in above.
  return testnet_install_service(net, TESTNET_CONVERT_GROUP, kCommands, kCommandCount, dispatch, s, out);
}

void testnet_convert_service_free(TestnetConvertService* service) { delete service; }

CoreResult testnet_convert_service_set_handler(TestnetConvertService* service, uint8_t command,
                                               TestnetConvertHandlerFn fn, void* user) {
  const int index = command_index(command);
  if (service == nullptr || index < 0) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->table_mu);
  // Null brings back the built-in handler, if the command has one, rather than leaving the command
  // without any.
  if (fn == nullptr) {
    builtin(command, &service->handlers[index]);
  } else {
    service->handlers[index].fn = fn;
    service->handlers[index].user = user;
  }
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Knobs and counters

void testnet_convert_knobs_init(TestnetConvertKnobs* knobs) {
  if (knobs != nullptr) memset(knobs, 0, sizeof *knobs);
}

CoreResult testnet_convert_set_knobs(TestnetConvertService* service, int node, uint8_t command,
                                     const TestnetConvertKnobs* knobs) {
  const int index = command_index(command);
  if (service == nullptr || knobs == nullptr || index < 0 || node < -1 || node >= TESTNET_NODE_COUNT)
    return RESULT_INVALID_PARAM;
  // Node -1 means all nodes. Each is locked in turn, not all together, so a request running
  // meanwhile can meet the new knobs on one node and the old ones on another.
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
    if (node != -1 && node != i) continue;
    std::lock_guard<std::mutex> lock(service->nodes[i].mu);
    service->nodes[i].knobs[index] = *knobs;
  }
  return RESULT_SUCCESS;
}

CoreResult testnet_convert_get_knobs(TestnetConvertService* service, int node, uint8_t command,
                                     TestnetConvertKnobs* out) {
  const int index = command_index(command);
  if (service == nullptr || out == nullptr || index < 0 || !valid_node(node)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->nodes[node].mu);
  *out = service->nodes[node].knobs[index];
  return RESULT_SUCCESS;
}

uint32_t testnet_convert_requests(TestnetConvertService* service, int node, uint8_t command) {
  const int index = command_index(command);
  // Bad arguments also return 0, which looks the same as a command that was never requested.
  if (service == nullptr || index < 0 || !valid_node(node)) return 0;
  std::lock_guard<std::mutex> lock(service->nodes[node].mu);
  return service->nodes[node].requests[index];
}

// ---------------------------------------------------------------------------
// Node state for handlers

bool testnet_convert_sn_free(TestnetConvertService* service, int node, const TestnetConvertKnobs* knobs,
                             int8_t denomination, uint32_t serial_number) {
  // Free means that the serial number is not zero, not marked taken by the knobs, not reserved and
  // not held by a coin on this node. The order goes from cheap checks to the node lookup.
  if (service == nullptr || !valid_node(node) || serial_number == 0) return false;
  if (knobs != nullptr && knobs->taken_serial != 0 && knobs->taken_serial == serial_number &&
      knobs->taken_denomination == denomination)
    return false;
  if (testnet_serial_reserved(service->lockers, denomination, serial_number)) return false;
  // Only the lookup's result matters; the AN it fills in is wiped unread.
  uint8_t held[kAn];
  const bool known = testnet_node_coin_an(service->net, node, denomination, serial_number, held);
  crypto_wipe(held, sizeof held);
  return !known;
}

size_t testnet_convert_free_sns(TestnetConvertService* service, int node, const TestnetConvertKnobs* knobs,
                                int8_t denomination, uint32_t start, uint32_t* out, size_t max) {
  if (service == nullptr || out == nullptr || !valid_node(node)) return 0;
  size_t n = 0;
  // The counter has 64 bits so that the loop can end after the highest serial number; a 32-bit one
  // would wrap to 0 and never pass the limit. Fewer than max numbers come back only when the range
  // runs out.
  for (uint64_t sn = start == 0 ? 1 : start; n < max && sn <= UINT32_MAX; ++sn)
    if (testnet_convert_sn_free(service, node, knobs, denomination, (uint32_t)sn)) out[n++] = (uint32_t)sn;
  return n;
}

CoreResult testnet_convert_mint(TestnetConvertService* service, int node, int8_t denomination, uint32_t serial_number,
                                const uint8_t an[16]) {
  if (service == nullptr || an == nullptr || !valid_node(node)) return RESULT_INVALID_PARAM;
  // Does not check that the number is free; handle_switch has done so under the same node locks.
  return testnet_node_set_coin_an(service->net, node, denomination, serial_number, an);
}

bool testnet_convert_legacy_authentic(TestnetConvertService* service, int node, uint8_t generation, uint8_t kind,
                                      uint32_t serial_number, const uint8_t an[16]) {
  if (service == nullptr || an == nullptr || (generation != 1 && generation != 2)) return false;
  uint8_t held[kAn];
  // The comparison runs only when the lookup found a coin, so held is never compared unset.
  const bool ok = testnet_coin_service_an(service->coins, node, generation, (int8_t)kind, serial_number, held) &&
                  memcmp(held, an, kAn) == 0;
  crypto_wipe(held, sizeof held);
  return ok;
}

CoreResult testnet_convert_legacy_spend(TestnetConvertService* service, int node, uint8_t generation, uint8_t kind,
                                        uint32_t serial_number) {
  if (service == nullptr || (generation != 1 && generation != 2)) return RESULT_INVALID_PARAM;
  // Does not compare the AN, so a caller must have checked testnet_convert_legacy_authentic first.
  return testnet_coin_service_remove(service->coins, node, generation, (int8_t)kind, serial_number);
}
