/*
 * Keeps posted tells per node and mailbox in memory and answers Peek and Ping requests from them.
 * One handler serves both commands: it checks the request's shape, encryption, identity and AN in
 * that order, then collects matching tells, and a Ping that finds none sleeps on the condition
 * variable. Posting and shutdown change the shared state under the mutex and wake the sleepers,
 * which then look again. Shutdown must come before the network stops and freeing after it, since
 * handlers use the service through a raw pointer.
 */
#include "testnet/beacon_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace {

enum : uint8_t { kGroup = 6, kPing = 72, kPeek = 73 };
enum : size_t {
  kBodySize = 36,
  kOffMark = 8,
  kOffDn = 10,
  kOffSn = 11,
  kOffAn = 16,
  kOffSince = 32,
  kReplyHead = 8,
  kTellOffTimestamp = 24,
};
enum : uint32_t { kEncTypeCoin = 1 };

// Big-endian, whatever the host's order: bytes 00 00 01 02 give 258.
uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct StoredTell {
  uint32_t timestamp;
  uint64_t sequence;  // posting order, for ties
  std::vector<uint8_t> bytes;
};

using Mailbox = std::pair<int8_t, uint32_t>;

}  // namespace

struct BeaconService {
  Testnet* net = nullptr;
  std::mutex mutex;
  std::condition_variable posted;
  BeaconServiceKnobs knobs{};
  bool stopping = false;
  uint64_t sequence = 0;
  std::map<Mailbox, std::vector<StoredTell>> tells[TESTNET_NODE_COUNT];
  uint32_t requests[TESTNET_NODE_COUNT] = {};
  uint32_t held[TESTNET_NODE_COUNT] = {};  // Pings waiting for a tell or the window's end
};

namespace {

// Under the service mutex: the reply body for the mailbox's tells after
// `since`, or an empty vector when there are none.
std::vector<uint8_t> collect(BeaconService* s, int node, const Mailbox& box, uint32_t since) {
  std::vector<uint8_t> out;
  auto it = s->tells[node].find(box);
  if (it == s->tells[node].end()) return out;
  std::vector<const StoredTell*> chosen;
  for (const auto& t : it->second) {
    // With `since` 100, a tell stamped 100 is sent in inclusive mode and left out in exclusive
    // mode.
    bool newer = s->knobs.since_mode == BEACON_SINCE_EXCLUSIVE ? t.timestamp > since : t.timestamp >= since;
    if (newer) chosen.push_back(&t);
  }
  if (chosen.empty()) return out;
  // Storage is in posting order, which need not be timestamp order. The pointers stay valid
  // because the caller holds the mutex, so no post can grow the vector meanwhile.
  std::sort(chosen.begin(), chosen.end(), [](const StoredTell* a, const StoredTell* b) {
    return a->timestamp != b->timestamp ? a->timestamp < b->timestamp : a->sequence < b->sequence;
  });
  // Cut after sorting, so the oldest tells are the ones kept. The count must also fit the single
  // byte below: 300 tells become 255, where an uncut count would wrap to 44.
  if (chosen.size() > BEACON_MAX_TELLS_PER_REPLY) chosen.resize(BEACON_MAX_TELLS_PER_REPLY);
  out.assign(kReplyHead, 0);
  out[0] = static_cast<uint8_t>(chosen.size());
  for (const StoredTell* t : chosen) out.insert(out.end(), t->bytes.begin(), t->bytes.end());
  return out;
}

void handle(const TestnetCall* call, TestnetReply* reply, void* user) {
  auto* s = static_cast<BeaconService*>(user);
  {
    // Counted before any check, so refused requests are included. The lock ends with this block
    // and is not held during the checks.
    std::lock_guard<std::mutex> hold(s->mutex);
    s->requests[call->node]++;
  }
  // The length test comes first, since the fixed offsets read below rely on it.
  if (call->payload_len != kBodySize || call->payload[kOffMark] != 0 || call->payload[kOffMark + 1] != 6) {
    reply->status = BEACON_STATUS_BAD_LENGTH;
    return;
  }
  if (call->enc_type != kEncTypeCoin || call->identity_a == nullptr) {
    reply->status = BEACON_STATUS_BAD_ENCRYPTION;
    return;
  }
  const uint8_t* body = call->payload;
  Mailbox box{static_cast<int8_t>(body[kOffDn]), get32(body + kOffSn)};
  // The request names the mailbox; the key coin must be that mailbox.
  if (call->identity_a[0] != body[kOffDn] || get32(call->identity_a + 1) != box.second) {
    reply->status = BEACON_STATUS_BAD_IDENTITY;
    return;
  }
  uint8_t an[16];
  // The AN is looked up for the node being called, so one belonging to another node is refused
  // here.
  if (!testnet_node_coin_an(call->net, call->node, box.first, box.second, an) || memcmp(an, body + kOffAn, 16) != 0) {
    reply->status = BEACON_STATUS_BAD_AN;
    return;
  }
  uint32_t since = get32(body + kOffSince);

  // Held from this first look until the wait begins, so a tell posted in between cannot be missed.
  std::unique_lock<std::mutex> lock(s->mutex);
  std::vector<uint8_t> out = collect(s, call->node, box, since);
  if (out.empty() && call->command == kPing && !s->stopping) {
    // The deadline is fixed once: wake-ups for other mailboxes do not extend it, and a later
    // change of the window applies only to Pings not yet held.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s->knobs.ping_window_ms);
    s->held[call->node]++;
    while (out.empty() && !s->stopping) {
      // Waiting releases the mutex, so posts and other requests proceed. A post wakes every held
      // Ping, whatever its mailbox, hence the loop.
      if (s->posted.wait_until(lock, until) == std::cv_status::timeout) {
        // One last look, as a tell may have been posted just as the window ended.
        out = collect(s, call->node, box, since);
        break;
      }
      out = collect(s, call->node, box, since);
    }
    s->held[call->node]--;
  }
  // `out` holds its own copy of the bytes, so the reply is built without the mutex.
  lock.unlock();
  if (out.empty()) {
    // Reached when the window ended or the service is stopping; both give the same status.
    if (call->command == kPing) {
      reply->status = BEACON_STATUS_WINDOW_ENDED;
      return;
    }
    out.assign(kReplyHead, 0);  // Peek: zero tells
  }
  reply->status = TESTNET_STATUS_SUCCESS;
  testnet_reply_set_payload(reply, out.data(), out.size());
}

}  // namespace

void beacon_service_knobs_init(BeaconServiceKnobs* knobs) {
  if (knobs == nullptr) return;
  knobs->since_mode = BEACON_SINCE_INCLUSIVE;
  knobs->ping_window_ms = 5000;
}

CoreResult beacon_service_start(Testnet* net, const BeaconServiceKnobs* knobs, BeaconService** out) {
  BeaconService* s = nullptr;
  const CoreResult made = testnet_new_service(net, out, &s);
  if (made != RESULT_SUCCESS) return made;
  s->net = net;
  if (knobs != nullptr)
    s->knobs = *knobs;
  else
    beacon_service_knobs_init(&s->knobs);
  const uint8_t commands[] = {kPeek, kPing};
  return testnet_install_service(net, kGroup, commands, sizeof commands, &handle, s, out);
}

void beacon_service_shutdown(BeaconService* service) {
  if (service == nullptr) return;
  std::lock_guard<std::mutex> hold(service->mutex);
  // Set under the mutex, so a Ping cannot test the flag, miss this notification and then sleep out
  // its window.
  service->stopping = true;
  service->posted.notify_all();
}

void beacon_service_free(BeaconService* service) { delete service; }

CoreResult beacon_service_set_knobs(BeaconService* service, const BeaconServiceKnobs* knobs) {
  if (service == nullptr || knobs == nullptr || knobs->since_mode > BEACON_SINCE_EXCLUSIVE) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> hold(service->mutex);
  // Held Pings see a new since mode at their next look.
  service->knobs = *knobs;
  return RESULT_SUCCESS;
}

CoreResult beacon_service_post(BeaconService* service, int node, int8_t denomination, uint32_t serial_number,
                               const uint8_t* tell, size_t length) {
  if (service == nullptr || tell == nullptr || length < BEACON_TELL_HEAD_SIZE || node < -1 ||
      node >= TESTNET_NODE_COUNT)
    return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> hold(service->mutex);
  // Node -1 becomes the range 0 to TESTNET_NODE_COUNT - 1; any other node is a range of one.
  int first = node < 0 ? 0 : node, last = node < 0 ? TESTNET_NODE_COUNT - 1 : node;
  for (int n = first; n <= last; n++) {
    // The minimum length checked above covers the timestamp at bytes 24 to 27. Each node's copy
    // takes its own sequence number, which does no harm as ties are only compared within one
    // mailbox of one node.
    StoredTell t{get32(tell + kTellOffTimestamp), service->sequence++, std::vector<uint8_t>(tell, tell + length)};
    service->tells[n][Mailbox{denomination, serial_number}].push_back(std::move(t));
  }
  service->posted.notify_all();
  return RESULT_SUCCESS;
}

size_t beacon_service_tell_count(BeaconService* service, int node, int8_t denomination, uint32_t serial_number) {
  if (service == nullptr || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> hold(service->mutex);
  // find, not operator[], so that asking about an unknown mailbox does not create it.
  auto it = service->tells[node].find(Mailbox{denomination, serial_number});
  return it == service->tells[node].end() ? 0 : it->second.size();
}

uint32_t beacon_service_held_pings(BeaconService* service, int node) {
  if (service == nullptr || node < -1 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> hold(service->mutex);
  if (node >= 0) return service->held[node];
  uint32_t n = 0;
  for (uint32_t h : service->held) n += h;
  return n;
}

uint32_t beacon_service_requests(BeaconService* service, int node) {
  if (service == nullptr || node < 0 || node >= TESTNET_NODE_COUNT) return 0;
  std::lock_guard<std::mutex> hold(service->mutex);
  return service->requests[node];
}
