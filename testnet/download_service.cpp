/*
 * Serves one page of a seeded stripe for each Download request. Tests fill a per-node map through
 * download_service_put_stripe and bend a node's answers with download_service_set_knobs; handle,
 * installed at start with the service as its user pointer, reads both when a request comes in. A
 * request passes two stages: it is counted in flight and perhaps held or delayed, then its body is
 * checked field by field and the page is cut from the stripe. One mutex covers the maps, knobs and
 * counters, and it is given up during both waits so that requests can overlap.
 */
#include "testnet/download_service.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include "core/wire_codec.h"

namespace {

// Body offsets, read here on their own rather than taken from the client.
enum : size_t {
  // Multi-byte numbers are big-endian. The coin number, GUID and locker code take 16 bytes each,
  // and the two-byte page at 67 ends the body at 69 bytes, which is DOWNLOAD_SERVICE_BODY_SIZE.
  kCoinId = 8,
  kDenomination = 10,
  kSerial = 11,
  kAn = 16,
  kGuid = 32,
  kLocker = 48,
  kFileType = 64,
  kPage = 67,
};

using Id = std::array<uint8_t, 16>;

// The locker code is kept beside the bytes and is not part of the map key, so a node holds one
// stripe per file and type, whatever its locker.
struct Stripe {
  Id locker{};
  std::vector<uint8_t> data;
};

struct Node {
  std::map<std::tuple<Id, uint8_t>, Stripe> stripes;  // by (file GUID, file type)
  DownloadServiceKnobs knobs{};
  uint32_t served = 0;
};

Id id_of(const uint8_t* p) {
  Id id;
  memcpy(id.data(), p, 16);
  return id;
}

bool node_ok(int node) { return node >= 0 && node < TESTNET_NODE_COUNT; }

}  // namespace

struct DownloadService {
  std::mutex mu;
  std::condition_variable arrived;  // another Download is in flight
  uint32_t in_flight = 0;
  uint32_t max_in_flight = 0;
  Node nodes[TESTNET_NODE_COUNT];
};

namespace {

void handle(const TestnetCall* call, TestnetReply* out, void* user) {
  DownloadService* svc = static_cast<DownloadService*>(user);
  if (!node_ok(call->node)) {
    out->status = DOWNLOAD_SERVICE_STATUS_NOT_FOUND;
    return;
  }
  uint32_t delay = 0;
  {
    // The arrival is counted under the lock before any wait, so requests that are held or delayed
    // still count as in flight.
    std::unique_lock<std::mutex> lock(svc->mu);
    delay = svc->nodes[call->node].knobs.delay_ms;
    const uint32_t hold_for = svc->nodes[call->node].knobs.hold_for;
    svc->in_flight++;
    svc->max_in_flight = std::max(svc->max_in_flight, svc->in_flight);
    svc->arrived.notify_all();
    // The wait tests the highest count so far, not the current one. With hold_for 3, two requests
    // wait and the third raises the maximum to 3 and wakes them; the maximum never falls, so later
    // requests pass at once.
    if (hold_for)
      svc->arrived.wait_for(lock, std::chrono::milliseconds(DOWNLOAD_SERVICE_HOLD_LIMIT_MS),
                            [&] { return svc->max_in_flight >= hold_for; });
  }
  // Sleeps without the lock, so that one slow node does not stall the others.
  if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

  std::lock_guard<std::mutex> lock(svc->mu);
  svc->in_flight--;
  Node& node = svc->nodes[call->node];
  node.served++;
  const uint8_t* p = call->payload;
  if (!p || call->payload_len != DOWNLOAD_SERVICE_BODY_SIZE) {
    out->status = DOWNLOAD_SERVICE_STATUS_BAD_REQUEST;
    return;
  }
  for (int i = 0; i < 8; i++) {
    if (p[i]) {
      out->status = DOWNLOAD_SERVICE_STATUS_BAD_REQUEST;
      return;
    }
  }
  uint8_t an[16];
  const int8_t denomination = (int8_t)p[kDenomination];
  const uint32_t serial = be_get32(p + kSerial);
  if (be_get16(p + kCoinId) != 6 || !testnet_node_coin_an(call->net, call->node, denomination, serial, an) ||
      memcmp(an, p + kAn, 16) != 0) {
    out->status = DOWNLOAD_SERVICE_STATUS_BAD_AN;
    return;
  }
  auto it = node.stripes.find(std::make_tuple(id_of(p + kGuid), p[kFileType]));
  // A wrong locker code gets the same status as a stripe that is not there.
  if (node.knobs.absent || it == node.stripes.end() || memcmp(it->second.locker.data(), p + kLocker, 16) != 0) {
    out->status = DOWNLOAD_SERVICE_STATUS_NOT_FOUND;
    return;
  }
  const std::vector<uint8_t>& data = it->second.data;
  // Held in 64 bits because page 65535 starts at byte 17179607040, which does not fit in 32.
  const uint64_t page = be_get16(p + kPage);
  if (node.knobs.fail_from_page && page >= node.knobs.fail_from_page) {
    out->status = DOWNLOAD_SERVICE_STATUS_FILESYSTEM;
    return;
  }
  const uint64_t offset = page * DOWNLOAD_SERVICE_PAGE_BYTES;
  size_t n = 0;
  // The test comes before the subtraction, which would wrap for a page past the end. For a stripe
  // of 263144 bytes, page 1 starts at 262144 and gives n = 1000; page 2 leaves n at 0.
  if (offset < data.size()) n = (size_t)std::min<uint64_t>(DOWNLOAD_SERVICE_PAGE_BYTES, data.size() - offset);
  // The head holds the page in bytes 0 to 1 and the length in bytes 2 to 5; the last two stay
  // zero.
  std::vector<uint8_t> reply(DOWNLOAD_SERVICE_REPLY_HEAD + n, 0);
  be_put16(reply.data(), (uint16_t)page);
  be_put32(reply.data() + 2, (uint32_t)n);
  if (n) memcpy(reply.data() + DOWNLOAD_SERVICE_REPLY_HEAD, data.data() + offset, n);
  out->status = DOWNLOAD_SERVICE_STATUS_OK;
  if (testnet_reply_set_payload(out, reply.data(), reply.size()) != RESULT_SUCCESS) {
    out->status = DOWNLOAD_SERVICE_STATUS_FILESYSTEM;
  }
}

}  // namespace

CoreResult download_service_start(Testnet* net, DownloadService** out) {
  DownloadService* svc = nullptr;
  const CoreResult made = testnet_new_service(net, out, &svc);
  if (made != RESULT_SUCCESS) return made;
  const uint8_t commands[] = {DOWNLOAD_SERVICE_COMMAND};
  return testnet_install_service(net, DOWNLOAD_SERVICE_GROUP, commands, sizeof commands, handle, svc, out);
}

void download_service_stop(DownloadService* service) { delete service; }

CoreResult download_service_put_stripe(DownloadService* service, int node, const uint8_t file_guid[16],
                                       const uint8_t locker_code[16], uint8_t file_type, const uint8_t* data,
                                       size_t length) {
  // Null data is accepted with length 0: the empty stripe is found and answers with the head
  // alone.
  if (!service || !node_ok(node) || !file_guid || !locker_code || (!data && length)) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->mu);
  Stripe& s = service->nodes[node].stripes[std::make_tuple(id_of(file_guid), file_type)];
  s.locker = id_of(locker_code);
  s.data.assign(data, data + length);
  return RESULT_SUCCESS;
}

CoreResult download_service_set_knobs(DownloadService* service, int node, const DownloadServiceKnobs* knobs) {
  if (!service || !knobs || !(node == -1 || node_ok(node))) return RESULT_INVALID_PARAM;
  std::lock_guard<std::mutex> lock(service->mu);
  for (int i = 0; i < TESTNET_NODE_COUNT; i++) {
    // The whole struct is replaced, so a field the caller left at zero switches that knob off.
    if (node == -1 || node == i) service->nodes[i].knobs = *knobs;
  }
  return RESULT_SUCCESS;
}

uint32_t download_service_served(DownloadService* service, int node) {
  if (!service || !node_ok(node)) return 0;
  std::lock_guard<std::mutex> lock(service->mu);
  return service->nodes[node].served;
}

uint32_t download_service_max_in_flight(DownloadService* service) {
  if (!service) return 0;
  std::lock_guard<std::mutex> lock(service->mu);
  return service->max_in_flight;
}
