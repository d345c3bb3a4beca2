/*
 * Answers Tell requests on two simulated nodes and passes accepted tells to a mailbox store that
 * it borrows. A request goes through checks of length, encryption, sender identity and AN, then
 * the refusal set for the node, then the recipients; the first that fails decides the status. Only
 * after all have passed is the tell posted, once per recipient. The counters and refusals are
 * shared between the handler and the accessor functions under one mutex.
 */
#include "testnet/beacon_tell.h"

#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <new>

namespace {

constexpr uint8_t kGroup = 6, kTell = 71;
constexpr uint32_t kEncTypeCoin = 1;
constexpr int kBeacons[2] = {11, 14};
// 80 bytes before the recipient entries plus the 64-byte tell head after them. With the one
// required recipient, the smallest request is 176 bytes.
constexpr size_t kFixed = 144;

uint32_t get32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

}  // namespace

struct BeaconTellService {
  BeaconService* store;
  std::mutex mutex;
  uint8_t refusal[TESTNET_NODE_COUNT] = {};
  uint32_t requests[TESTNET_NODE_COUNT] = {};
  // Accepted tells per mailbox (denomination, serial), all nodes together.
  std::map<std::pair<int8_t, uint32_t>, uint32_t> accepted;
};

namespace {

// True when the node knows every one of the request's `n` recipient coins.
bool recipients_known(const TestnetCall* call, const uint8_t* b, size_t n) {
  // Only whether the node has the coin matters; the number fetched for it is not used.
  for (size_t i = 0; i < n; i++) {
    const uint8_t* r = b + 80 + 32 * i;
    uint8_t an[16];
    if (!testnet_node_coin_an(call->net, call->node, (int8_t)r[3], get32(r + 4), an)) return false;
  }
  return true;
}

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  auto* s = static_cast<BeaconTellService*>(user);
  uint8_t refusal;
  {
    // The refusal is copied out so that the lock is not held during the checks and the posts
    // below.
    std::lock_guard<std::mutex> hold(s->mutex);
    s->requests[call->node]++;
    refusal = s->refusal[call->node];
  }
  const uint8_t* b = call->payload;
  // The length is tested first, since the bytes read here and further down exist only in a body of
  // at least 176 bytes.
  if (call->payload_len < kFixed + 32 || b[8] != 0 || b[9] != 6) {
    reply->status = BEACON_STATUS_BAD_LENGTH;
    return;
  }
  const size_t n = b[61], servers = b[62];
  // Two recipients and one server entry need 144 + 64 + 32 = 240 bytes. A longer body passes, as
  // the manifest may follow.
  if (n < 1 || call->payload_len < kFixed + 32 * n + 32 * servers) {
    reply->status = BEACON_STATUS_BAD_LENGTH;
    return;
  }
  if (call->enc_type != kEncTypeCoin || call->identity_a == nullptr) {
    reply->status = BEACON_STATUS_BAD_ENCRYPTION;
    return;
  }
  const int8_t dn = (int8_t)b[10];
  const uint32_t sn = get32(b + 11);
  // The sender named in the body must be the coin that keyed the request.
  if (call->identity_a[0] != b[10] || get32(call->identity_a + 1) != sn) {
    reply->status = BEACON_STATUS_BAD_IDENTITY;
    return;
  }
  uint8_t an[16];
  if (!testnet_node_coin_an(call->net, call->node, dn, sn, an) || memcmp(an, b + 16, 16) != 0) {
    reply->status = BEACON_STATUS_BAD_AN;
    return;
  }
  if (refusal != 0) {
    reply->status = refusal;
    return;
  }
  // All recipients are checked before the first post, so one unknown coin leaves no copy in any
  // mailbox.
  if (!recipients_known(call, b, n)) {
    reply->status = BEACON_TELL_COIN_NOT_FOUND;
    return;
  }
  const uint8_t* tell = b + 80 + 32 * n;
  // Everything after the recipients belongs to the tell: 176 bytes with one recipient leave 64,
  // the bare head.
  const size_t tell_length = call->payload_len - (80 + 32 * n);
  for (size_t i = 0; i < n; i++) {
    const uint8_t* r = b + 80 + 32 * i;
    if (beacon_service_post(s->store, call->node, (int8_t)r[3], get32(r + 4), tell, tell_length) == RESULT_SUCCESS) {
      std::lock_guard<std::mutex> hold(s->mutex);
      s->accepted[{(int8_t)r[3], get32(r + 4)}]++;
    }
  }
  reply->status = BEACON_TELL_ACCEPTED;
}

}  // namespace

CoreResult beacon_tell_start(Testnet* net, BeaconService* store, BeaconTellService** out) {
  if (!store) return RESULT_INVALID_PARAM;
  BeaconTellService* s = nullptr;
  const CoreResult made = testnet_new_service(net, out, &s);
  if (made != RESULT_SUCCESS) return made;
  s->store = store;
  for (int node : kBeacons) {
    const CoreResult rc = testnet_set_handler(net, node, kGroup, kTell, &handle, s);
    if (rc != RESULT_SUCCESS) {
      // Both nodes are cleared before the delete, so that no handler keeps a pointer to the freed
      // service.
      for (int undo : kBeacons) testnet_set_handler(net, undo, kGroup, kTell, nullptr, nullptr);
      delete s;
      return rc;
    }
  }
  *out = s;
  return RESULT_SUCCESS;
}

void beacon_tell_free(BeaconTellService* service) { delete service; }

void beacon_tell_set_refusal(BeaconTellService* s, int node, uint8_t status) {
  if (!s || node < 0 || node >= TESTNET_NODE_COUNT) return;
  std::lock_guard<std::mutex> hold(s->mutex);
  s->refusal[node] = status;
}

uint32_t beacon_tell_requests(BeaconTellService* s, int node) {
  if (!s || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> hold(s->mutex);
  return s->requests[node];
}

uint32_t beacon_tell_accepted(BeaconTellService* s, int8_t denomination, uint32_t serial_number) {
  if (!s) return 0;
  std::lock_guard<std::mutex> hold(s->mutex);
  // Uses find because operator[] would add an entry for each mailbox merely asked about.
  const auto it = s->accepted.find({denomination, serial_number});
  return it == s->accepted.end() ? 0 : it->second;
}
