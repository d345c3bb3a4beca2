/*
 * Plays the coin commands of the simulated nodes and issues new coins to them. A request is
 * checked for framing, split into fixed-size coin entries, and each entry is compared with the
 * number the node holds; two of the commands then replace that number. get_an and put_an hide
 * where a number lives: the network's own table for the current shard, a map in this service for
 * the older ones. Each node has its own mutex, held for a whole request, so a comparison and the
 * change based on it are one step. Issuing writes the coin files first and registers the coins
 * last.
 */
#include "testnet/coin_service.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <utility>
#include <vector>

#include "coins/coin_file_write.h"
#include "core/coin_status.h"
#include "core/crypto.h"
#include "core/file_io.h"
#include "core/wire_codec.h"

namespace {

// Commands served (group 1).
constexpr uint8_t kGroup = 1;
constexpr uint8_t kDetect = 10;
constexpr uint8_t kDetectHash = 12;
constexpr uint8_t kPown = 20;
constexpr uint8_t kPownSum = 21;

// Body entries per coin.
constexpr size_t kDetectEntry = 21;      // dn, sn, AN
constexpr size_t kDetectHashEntry = 37;  // dn, sn, SHA-256(challenge, dn, sn, AN)
// The proposed number starts at byte 21, after 5 bytes of coin identity and the 16-byte current
// number.
constexpr size_t kPownEntry = 37;        // dn, sn, AN, PAN
constexpr size_t kPownSumEntry = 5;      // dn, sn
constexpr size_t kPownSumTail = 32;      // XOR of the ANs, AD
constexpr size_t kAn = 16;

using CoinKey = std::pair<int8_t, uint32_t>;
using An = std::array<uint8_t, kAn>;

struct NodeState {
  std::mutex mu;  // one request's check-and-change at a time on this node
  // Indexed by shard - 1, so the current shard has no slot here; get_an and put_an must branch off
  // before they compute the index.
  std::map<CoinKey, An> legacy[TESTNET_SHARD_CURRENT - TESTNET_SHARD_FIRST];  // shards 1 and 2
  TestnetCoinServiceStats stats{};
};

bool valid_node(int node) { return node >= 0 && node < TESTNET_NODE_COUNT; }
bool valid_shard(uint8_t shard) { return shard >= TESTNET_SHARD_FIRST && shard <= TESTNET_SHARD_CURRENT; }
bool valid_denomination(int dn) { return dn >= -8 && dn <= 11; }

}  // namespace

struct TestnetCoinService {
  Testnet* net = nullptr;
  NodeState nodes[TESTNET_NODE_COUNT];
};

namespace {

// Callers hold the node's mutex.
bool get_an(TestnetCoinService* s, int node, uint8_t shard, int8_t dn, uint32_t sn, uint8_t out[kAn]) {
  // A denomination outside -8 to 11 counts as an unknown coin. In commands it therefore fails that
  // coin only and not the whole request.
  if (!valid_denomination(dn)) return false;
  if (shard == TESTNET_SHARD_CURRENT) return testnet_node_coin_an(s->net, node, dn, sn, out);
  auto& table = s->nodes[node].legacy[shard - TESTNET_SHARD_FIRST];
  auto it = table.find({dn, sn});
  if (it == table.end()) return false;
  memcpy(out, it->second.data(), kAn);
  return true;
}

void put_an(TestnetCoinService* s, int node, uint8_t shard, int8_t dn, uint32_t sn, const uint8_t an[kAn]) {
  if (shard == TESTNET_SHARD_CURRENT) {
    testnet_node_set_coin_an(s->net, node, dn, sn, an);
    return;
  }
  // Adds the coin when it is absent and overwrites its number otherwise, so registering and
  // changing ownership share this path.
  An value;
  memcpy(value.data(), an, kAn);
  s->nodes[node].legacy[shard - TESTNET_SHARD_FIRST][{dn, sn}] = value;
}

// 241, 242, or 243 with the bitmap.
void answer_flags(const std::vector<uint8_t>& flags, TestnetReply* reply) {
  // Each flag is 0 or 1, so the sum is the number of coins that passed. The list must not be
  // empty, or zero out of zero would read as all passed; entries_ok rules that out beforehand.
  size_t passed = 0;
  for (uint8_t f : flags) passed += f;
  if (passed == flags.size()) {
    reply->status = TESTNET_COIN_STATUS_ALL_PASS;
  } else if (passed == 0) {
    reply->status = TESTNET_COIN_STATUS_ALL_FAIL;
  } else {
    // Rounds up to whole bytes: ten coins take two, and coin 9 is bit 1 of the second byte. Bits
    // beyond the last coin stay zero.
    std::vector<uint8_t> bitmap((flags.size() + 7) / 8, 0);
    for (size_t i = 0; i < flags.size(); ++i)
      if (flags[i]) bitmap[i / 8] |= (uint8_t)(1u << (i % 8));
    reply->status = TESTNET_COIN_STATUS_MIXED;
    testnet_reply_set_payload(reply, bitmap.data(), bitmap.size());
  }
}

// Checks the body is a whole, non-empty run of entries; else sets the status.
bool entries_ok(const TestnetCall* call, size_t entry, size_t tail, TestnetReply* reply) {
  // The request decrypted: a framing fault of its body is proved, so that it
  // does not read as a key refusal.
  if (call->payload_len <= tail) {
    reply->status = call->payload_len == 0 ? TESTNET_COIN_STATUS_EMPTY_BODY : TESTNET_COIN_STATUS_BAD_LENGTH;
    reply->proven = 1;
    return false;
  }
  // The test above has made sure that payload_len is greater than tail, so this unsigned
  // subtraction cannot wrap. For POWN SUM, 42 bytes leave 10, which is two entries; 40 leave 8,
  // which is not a whole number and is refused.
  if ((call->payload_len - tail) % entry != 0) {
    reply->status = TESTNET_COIN_STATUS_BAD_LENGTH;
    reply->proven = 1;
    return false;
  }
  return true;
}

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  TestnetCoinService* s = static_cast<TestnetCoinService*>(user);
  if (s == nullptr || !valid_node(call->node) || !valid_shard(call->shard)) return;  // internal error
  NodeState& node = s->nodes[call->node];
  const uint8_t* p = call->payload;
  // A POWN's compare and change of a coin, whole against the node's other
  // coin commands (a MakeChange of the same coin among them).
  TestnetNodeCoinsGuard coins(s->net, call->node);
  std::lock_guard<std::mutex> lock(node.mu);
  uint8_t held[kAn];

  switch (call->command) {
    case kDetect: {
      ++node.stats.detect;
      if (!entries_ok(call, kDetectEntry, 0, reply)) return;
      std::vector<uint8_t> flags(call->payload_len / kDetectEntry);
      // An unknown coin and a wrong number both give 0, so the answer does not tell them apart.
      // The && also keeps held from being compared when get_an has not filled it.
      for (size_t i = 0; i < flags.size(); ++i, p += kDetectEntry)
        flags[i] =
            get_an(s, call->node, call->shard, (int8_t)p[0], be_get32(p + 1), held) && memcmp(held, p + 5, kAn) == 0;
      answer_flags(flags, reply);
      break;
    }
    case kDetectHash: {
      ++node.stats.detect_hash;
      if (call->challenge == nullptr) {
        reply->status = TESTNET_COIN_STATUS_INVALID_PARAMETER;
        return;
      }
      if (!entries_ok(call, kDetectHashEntry, 0, reply)) return;
      std::vector<uint8_t> flags(call->payload_len / kDetectHashEntry);
      // Holds the challenge in bytes 0 to 15, denomination and serial in 16 to 20, and the AN in
      // 21 to 36. The order is part of the protocol: the client must hash the same 37 bytes to get
      // the same digest.
      uint8_t input[16 + 1 + 4 + kAn];
      uint8_t digest[32];
      // Copied once before the loop, as only the 21 bytes after it change from coin to coin.
      memcpy(input, call->challenge, 16);
      for (size_t i = 0; i < flags.size(); ++i, p += kDetectHashEntry) {
        const int8_t dn = (int8_t)p[0];
        const uint32_t sn = be_get32(p + 1);
        // The flag stays at its initial 0, and the loop header still moves p on to the next entry.
        if (!get_an(s, call->node, call->shard, dn, sn, held)) continue;
        memcpy(input + 16, p, 5);
        memcpy(input + 21, held, kAn);
        flags[i] = crypto_sha256(input, sizeof input, digest) == RESULT_SUCCESS && memcmp(digest, p + 5, 32) == 0;
      }
      // The buffer still contains the number of the last coin looked up.
      crypto_wipe(input, sizeof input);
      answer_flags(flags, reply);
      break;
    }
    case kPown: {
      ++node.stats.pown;
      if (!entries_ok(call, kPownEntry, 0, reply)) return;
      std::vector<uint8_t> flags(call->payload_len / kPownEntry);
      for (size_t i = 0; i < flags.size(); ++i, p += kPownEntry) {
        const int8_t dn = (int8_t)p[0];
        const uint32_t sn = be_get32(p + 1);
        if (!get_an(s, call->node, call->shard, dn, sn, held)) continue;
        // Coins are handled one by one, and a failed one does not undo the others, hence the mixed
        // answer. Each change is visible to later entries: if a body lists the same coin twice
        // with the same AN and PAN, the first entry replaces the number and the second finds the
        // PAN already held, so both pass.
        if (memcmp(held, p + 5, kAn) == 0) {
          put_an(s, call->node, call->shard, dn, sn, p + 21);
          flags[i] = 1;
        } else if (memcmp(held, p + 21, kAn) == 0) {
          flags[i] = 1;  // already owned with this PAN
        }
      }
      answer_flags(flags, reply);
      break;
    }
    case kPownSum: {
      ++node.stats.pown_sum;
      if (!entries_ok(call, kPownSumEntry, kPownSumTail, reply)) return;
      // A body of 42 bytes holds (42 - 32) / 5 = 2 coins, with the sum at offset 10 and the AD at
      // 26. Both pointers are set now because the loop below advances p.
      const size_t count = (call->payload_len - kPownSumTail) / kPownSumEntry;
      const uint8_t* sum = p + count * kPownSumEntry;
      const uint8_t* ad = sum + kAn;
      // Serves to detect repeats and then as the list of coins to change. No number is replaced
      // until the whole body has been read, so a refusal in the first loop leaves the node as it
      // was.
      std::set<CoinKey> seen;
      uint8_t x[kAn] = {0};
      bool all_known = true;
      for (size_t i = 0; i < count; ++i, p += kPownSumEntry) {
        const CoinKey key{(int8_t)p[0], be_get32(p + 1)};
        if (!seen.insert(key).second) {
          reply->status = TESTNET_COIN_STATUS_INVALID_PARAMETER;  // a repeat would cancel out of the sum
          return;
        }
        if (!get_an(s, call->node, call->shard, key.first, key.second, held)) {
          // The loop goes on after an unknown coin, so that a repeat later in the body is still
          // answered as an invalid parameter and not as a failure.
          all_known = false;
          continue;
        }
        for (size_t j = 0; j < kAn; ++j) x[j] ^= held[j];
      }
      // The one sum stands for all coins, so the result is all or nothing: it cannot show which
      // coin was wrong, and there is no mixed answer.
      const bool matches = all_known && memcmp(x, sum, kAn) == 0;
      crypto_wipe(x, sizeof x);
      if (!matches) {
        reply->status = TESTNET_COIN_STATUS_ALL_FAIL;
        break;
      }
      for (const CoinKey& key : seen) {
        // The result needs no check, because the first loop found this coin and the locks have
        // been held since.
        get_an(s, call->node, call->shard, key.first, key.second, held);
        // The new number is the old one XORed with the AD, which is the same for all coins of the
        // request: an old byte 0x41 with an AD byte 0x0f becomes 0x4e.
        for (size_t j = 0; j < kAn; ++j) held[j] ^= ad[j];
        put_an(s, call->node, call->shard, key.first, key.second, held);
      }
      reply->status = TESTNET_COIN_STATUS_ALL_PASS;
      break;
    }
    default:
      break;
  }
  crypto_wipe(held, sizeof held);
}

}  // namespace

CoreResult testnet_coin_service_start(Testnet* net, TestnetCoinService** out) {
  // The commands are single bytes, so sizeof gives their count as well.
  const uint8_t commands[] = {kDetect, kDetectHash, kPown, kPownSum};
  return testnet_start_service(net, kGroup, commands, sizeof commands, handle, out);
}

void testnet_coin_service_free(TestnetCoinService* service) { delete service; }

CoreResult testnet_coin_service_register(TestnetCoinService* service, uint8_t shard, int8_t denomination,
                                         uint32_t serial_number, const uint8_t ans[TESTNET_NODE_COUNT][16]) {
  // Everything is checked before the loop, so a refused call changes no node. The nodes are then
  // set one at a time under their own locks, and a request arriving meanwhile may find the coin on
  // some nodes and not yet on others.
  if (service == nullptr || ans == nullptr || !valid_shard(shard) || !valid_denomination(denomination))
    return RESULT_INVALID_PARAM;
  for (int i = 0; i < TESTNET_NODE_COUNT; ++i) {
    CoreResult rc = testnet_coin_service_set_an(service, i, shard, denomination, serial_number, ans[i]);
    if (rc != RESULT_SUCCESS) return rc;
  }
  return RESULT_SUCCESS;
}

CoreResult testnet_coin_service_set_an(TestnetCoinService* service, int node, uint8_t shard, int8_t denomination,
                                       uint32_t serial_number, const uint8_t an[16]) {
  if (service == nullptr || an == nullptr || !valid_node(node) || !valid_shard(shard) ||
      !valid_denomination(denomination))
    return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->nodes[node].mu);
  put_an(service, node, shard, denomination, serial_number, an);
  return RESULT_SUCCESS;
}

bool testnet_coin_service_an(TestnetCoinService* service, int node, uint8_t shard, int8_t denomination,
                             uint32_t serial_number, uint8_t an_out[16]) {
  // The denomination needs no check here, since get_an answers false for one out of range.
  if (service == nullptr || an_out == nullptr || !valid_node(node) || !valid_shard(shard)) return false;
  std::lock_guard<std::mutex> lock(service->nodes[node].mu);
  return get_an(service, node, shard, denomination, serial_number, an_out);
}

CoreResult testnet_coin_service_remove(TestnetCoinService* service, int node, uint8_t shard, int8_t denomination,
                                       uint32_t serial_number) {
  if (service == nullptr || !valid_node(node) || !valid_shard(shard)) return RESULT_INVALID_PARAM;
  if (shard == TESTNET_SHARD_CURRENT) return testnet_node_remove_coin(service->net, node, denomination, serial_number);
  std::lock_guard<std::mutex> lock(service->nodes[node].mu);
  // Erasing a coin that is not there does nothing, so for the older shards removing an unknown
  // coin also succeeds.
  service->nodes[node].legacy[shard - TESTNET_SHARD_FIRST].erase({denomination, serial_number});
  return RESULT_SUCCESS;
}

CoreResult testnet_coin_service_stats(TestnetCoinService* service, int node, TestnetCoinServiceStats* out) {
  if (service == nullptr || out == nullptr || !valid_node(node)) return RESULT_INVALID_PARAM;
  // Copied under the lock, so the four counters belong to the same moment.
  std::lock_guard<std::mutex> lock(service->nodes[node].mu);
  *out = service->nodes[node].stats;
  return RESULT_SUCCESS;
}

// ---------------------------------------------------------------------------
// Issuing

CoreResult testnet_issue_coins(Testnet* net, int8_t denomination, uint32_t first_serial, size_t count,
                               const char* folder, CoinRecord* coins_out) {
  // The last serial is computed in 64 bits so that it cannot wrap: 4294967295 with a count of 1 is
  // accepted, while a count of 2 gives 4294967296 and is refused.
  if (net == nullptr || folder == nullptr || folder[0] == '\0' || count == 0 || first_serial == 0 ||
      !valid_denomination(denomination) || (uint64_t)first_serial + count - 1 > UINT32_MAX)
    return RESULT_INVALID_PARAM;
  uint8_t probe[kAn];
  // Looks up the whole range on all nodes before anything is made. A single node that knows a
  // single serial is enough to refuse the batch.
  for (size_t i = 0; i < count; ++i) {
    for (int node = 0; node < TESTNET_NODE_COUNT; ++node) {
      if (testnet_node_coin_an(net, node, denomination, (uint32_t)(first_serial + i), probe)) {
        crypto_wipe(probe, sizeof probe);
        return RESULT_BUSY;
      }
    }
  }

  std::vector<CoinRecord> coins;
  try {
    coins.resize(count);
  } catch (const std::bad_alloc&) {
    return RESULT_MEMORY_ERROR;
  }
  CoreResult rc = RESULT_SUCCESS;
  // From here on a failure is carried in rc and not returned at once: the remaining loops are
  // skipped, but the end of the plaintext mode and the wipe of the records are still reached.
  for (size_t i = 0; i < count && rc == RESULT_SUCCESS; ++i) {
    CoinRecord& c = coins[i];
    memset(&c, 0, sizeof c);
    c.denomination = denomination;
    c.serial_number = (uint32_t)(first_serial + i);
    rc = crypto_random_bytes(c.an, sizeof c.an);
    memset(c.node_status, COIN_NODE_STATUS_AUTHENTIC_SUCCESS, sizeof c.node_status);
  }
  if (rc == RESULT_SUCCESS) rc = file_io_make_dir(folder, true);

  // Received files are plaintext whatever the wallets hold.
  coin_write_plaintext_mode_begin();
  for (size_t i = 0; i < count && rc == RESULT_SUCCESS; ++i)
    rc = coin_file_save_to_folder(folder, &coins[i], 1, nullptr);
  coin_write_plaintext_mode_end();

  // Registered only once all files are written, so a failed write leaves no coin on the nodes
  // without a file. If a registration fails, the coins registered before it stay.
  for (size_t i = 0; i < count && rc == RESULT_SUCCESS; ++i)
    rc = testnet_register_coin(net, denomination, coins[i].serial_number, coins[i].an);
  // The copy has to come before the wipe, which clears the only other set of the records here.
  if (rc == RESULT_SUCCESS && coins_out != nullptr) memcpy(coins_out, coins.data(), count * sizeof(CoinRecord));
  crypto_wipe(coins.data(), count * sizeof(CoinRecord));
  return rc;
}

CoreResult testnet_coin_key(int node, KeyMaterial* out, void* user) {
  if (out == nullptr || user == nullptr || node < 0 || node >= COIN_NODE_COUNT) return RESULT_INVALID_PARAM;
  // The record is read anew on each call, so it must stay alive and unchanged for as long as
  // requests may use this provider.
  const CoinRecord* c = static_cast<const CoinRecord*>(user);
  memset(out, 0, sizeof *out);
  out->kind = ENC_TYPE_KEY_COIN;
  out->denomination_a = c->denomination;
  out->serial_a = c->serial_number;
  memcpy(out->key_a, c->an[node], 16);
  return RESULT_SUCCESS;
}
