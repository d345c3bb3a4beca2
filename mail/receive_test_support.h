// Test harness of the receive pipeline (included by tests and benchmarks
// only): a simulated network with beacon and stripe stores, the node
// transport pointed at it, a mail database in a data folder of its own, a
// mailbox identity coin the nodes know, a sender that stripes a message over
// the nodes and posts its tell on the beacons, and the download callback the
// desktop facade will install: receive the message, then trash it when it was
// dismissed meanwhile, or give the tell up at once when the servers no longer
// hold it.
//
// One harness per process at a time (it sets process-wide state: data
// folders, transport slot, wallet gate hooks). Not thread-safe itself; the
// callback may run on several worker threads.
#pragma once
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "coins/coin_file_write.h"
#include "coins/key_coin.h"
#include "coins/wallet_folders.h"
#include "core/coin_status.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/transport.h"
#include "core/transport_slot.h"
#include "core/wallet_gate.h"
#include "core/wire_codec.h"
#include "kwix/kwix_outgoing.h"
#include "mail/beacon_poller.h"
#include "mail/kwix_body_test_support.h"
#include "mail/mail_db.h"
#include "mail/receive_message.h"
#include "mail/received_tells.h"
#include "mail/tell_parse.h"
#include "mail/tell_query.h"
#include "mail/tell_test_support.h"
#include "testnet/beacon_service.h"
#include "testnet/download_service.h"
#include "testing/gate_test_support.h"
#include "testnet/testnet.h"
#include "transfer/stripe.h"

namespace receivetest {

// Polls `done` every 20 ms for up to `seconds`; its last answer.
inline bool wait_for(const std::function<bool()>& done, int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One object of a message to send: its file type and bytes.
struct OutObject {
  uint8_t file_type;
  uint8_t flags;  // short-manifest flags (bit 0 body)
  std::vector<uint8_t> bytes;
};

struct OutMessage {
  uint8_t guid[16] = {};
  uint8_t locker[16] = {};
  uint32_t timestamp = 1760000000;
  std::string subject = "Quarterly figures";
  std::string body = "Hello from the sender.";
  std::vector<std::pair<std::string, std::vector<uint8_t>>> attachments;  // name, bytes
  std::vector<bool> compressed;  // per attachment: sent zlib-compressed (algorithm 1)
  std::vector<KwixRecipientRef> to;
  std::vector<KwixRecipientRef> cc;
  int data_stripes = 2;
  bool crc_flag = true;
};

class Harness {
 public:
  static constexpr int8_t kIdentityDn = 1;
  static constexpr uint32_t kIdentitySn = 777001;
  static constexpr int8_t kSenderDn = 2;
  static constexpr uint32_t kSenderSn = 4242;

  // Starts everything; false (with `error`) on any failure.
  bool start(uint32_t ping_window_ms = 5000, uint8_t since_mode = BEACON_SINCE_INCLUSIVE) {
    const char* base = getenv("OMBRIX_TEST_TMP");
    std::string root = base != nullptr && base[0] != '\0' ? base : "/tmp";
    std::filesystem::create_directories(root);
    dir = root + "/receive-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return fail("mkdtemp");
    platform_set_data_dir(dir.c_str());
    // The document store follows the path service's data folder, not the
    // platform one: without this, documents land beside the test program.
    paths_data_dir_override(dir.c_str());
    if (ombrix_db_open(dir.c_str(), nullptr, 0) != RESULT_SUCCESS) return fail("database");
    TestnetOptions o;
    testnet_options_init(&o);
    o.udp = 0;
    if (testnet_start(&o, &net) != RESULT_SUCCESS) return fail("testnet");
    BeaconServiceKnobs k;
    beacon_service_knobs_init(&k);
    k.ping_window_ms = ping_window_ms;
    k.since_mode = since_mode;
    if (beacon_service_start(net, &k, &beacons) != RESULT_SUCCESS) return fail("beacon service");
    if (download_service_start(net, &stripes) != RESULT_SUCCESS) return fail("download service");
    if (transport_get_ops(&ops) != RESULT_SUCCESS) return fail("transport");
    if (testnet_point_transport(net) != RESULT_SUCCESS) return fail("endpoint");
    core_set_transport(&ops);
    wallet_gate_set_session_hooks(&kTestPlainWallet);
    memset(&identity, 0, sizeof identity);
    identity.found = 1;
    identity.denomination = kIdentityDn;
    identity.serial_number = kIdentitySn;
    for (int n = 0; n < TRANSPORT_NODE_COUNT; n++)
      for (int b = 0; b < 16; b++) identity.an[n][b] = static_cast<uint8_t>(0x30 + n * 7 + b * 13);
    uint8_t ans[TRANSPORT_NODE_COUNT][16];
    memcpy(ans, identity.an, sizeof ans);
    if (testnet_register_coin(net, kIdentityDn, kIdentitySn, ans) != RESULT_SUCCESS) return fail("coin");
    return true;
  }

  void stop() {
    if (beacon != nullptr) {
      beacon_stop_request(beacon);
      beacon_join_threads();
      beacon_config_free(beacon);
      beacon = nullptr;
    }
    if (beacons != nullptr) beacon_service_shutdown(beacons);
    core_set_transport(nullptr);
    wallet_gate_set_session_hooks(nullptr);
    transport_echo_times_set_autosave(false);
    transport_release_ops();
    if (net != nullptr) testnet_stop(net);
    net = nullptr;
    if (beacons != nullptr) beacon_service_free(beacons);
    beacons = nullptr;
    if (stripes != nullptr) download_service_stop(stripes);
    stripes = nullptr;
    ombrix_db_close();
    platform_set_data_dir(nullptr);
    paths_data_dir_override(nullptr);
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    encryption_key_result_clear(&identity);
  }

  // Files the identity coin in the Mail wallet's Bank (the Default wallet
  // made beside it), where a started core looks for it.
  CoreResult file_identity_coin() const {
    const std::string wallets = dir + "/Wallets";
    CoreResult rc = wallet_create_folders((wallets + "/Mail").c_str());
    if (rc == RESULT_SUCCESS) rc = wallet_create_folders((wallets + "/Default").c_str());
    if (rc != RESULT_SUCCESS) return rc;
    CoinRecord coin;
    memset(&coin, 0, sizeof coin);
    coin.denomination = kIdentityDn;
    coin.serial_number = kIdentitySn;
    memcpy(coin.an, identity.an, sizeof coin.an);
    for (uint8_t& s : coin.node_status) s = COIN_NODE_STATUS_AUTHENTIC_SUCCESS;
    return coin_file_save((wallets + "/Mail/Bank/identity.bin").c_str(), &coin);
  }

  // The beacon with the harness's callback; not started.
  BeaconConfig* make_beacon() {
    beacon = beacon_config_new(&ops, &identity);
    if (beacon == nullptr) return nullptr;
    beacon->download = &Harness::on_new_mail;
    beacon->user = this;
    return beacon;
  }

  // The desktop facade's download callback.
  static void on_new_mail(const TellRecord* tell, void* user) {
    auto* self = static_cast<Harness*>(user);
    ReceiveResult result;
    // The Mail wallet the identity coin came from (the object path needs it).
    const char* wallet = self->identity.wallet_path[0] != '\0' ? self->identity.wallet_path : nullptr;
    CoreResult rc = receive_durable_download(tell, &self->ops, wallet, &self->identity, &result);
    if (rc == RESULT_SUCCESS && result.stored) {
      tell_trash_if_dismissed(tell->file_guid);
      self->received.fetch_add(1);
    } else if (result.unavailable) {
      bool gave_up = false;
      tell_record_failed_attempt(tell->file_guid, 1, TELL_GIVE_UP_AGE_S, static_cast<int64_t>(time(nullptr)), &gave_up);
      tell_mark_unavailable(tell->file_guid);
      self->unavailable.fetch_add(1);
    } else {
      self->failed.fetch_add(1);
    }
    self->last_code.store(static_cast<int>(rc));
    receive_result_free(&result);
  }

  // The wire container of a message (plain version-0 document).
  static std::vector<uint8_t> container(const OutMessage& m) {
    std::vector<const char*> names;
    for (const auto& a : m.attachments) names.push_back(a.first.c_str());
    KwixOutgoingMessage out =
        mailtest::outgoing_message(m.guid, m.subject.c_str(), m.body.c_str(), kSenderDn, kSenderSn);
    out.attachment_count = static_cast<int32_t>(m.attachments.size());
    out.attachment_names = names.empty() ? nullptr : names.data();
    out.attachment_name_count = static_cast<int32_t>(names.size());
    std::vector<uint8_t> algorithms;
    std::vector<uint64_t> uncompressed, stored;
    for (size_t i = 0; i < m.attachments.size(); i++) {
      const bool z = i < m.compressed.size() && m.compressed[i];
      algorithms.push_back(z ? 1 : 0);
      uncompressed.push_back(m.attachments[i].second.size());
      stored.push_back(wire_bytes(m, i).size());
    }
    if (!m.compressed.empty()) {
      out.compression_algorithms = algorithms.data();
      out.uncompressed_sizes = uncompressed.data();
      out.stored_sizes = stored.data();
      out.storage_entry_count = static_cast<int32_t>(algorithms.size());
    }
    out.to = m.to.empty() ? nullptr : m.to.data();
    out.to_count = static_cast<uint32_t>(m.to.size());
    out.copy_to = m.cc.empty() ? nullptr : m.cc.data();
    out.copy_to_count = static_cast<uint32_t>(m.cc.size());
    return mailtest::wire_body(out);
  }

  // Stripes every object of the message over data nodes 2, 5, 8, ... plus a
  // parity node, and answers the tell's wire form (short manifest).
  std::vector<uint8_t> send(const OutMessage& m) {
    std::vector<OutObject> objects;
    objects.push_back({TELL_FILE_TYPE_BODY, 1, container(m)});
    for (size_t i = 0; i < m.attachments.size(); i++)
      objects.push_back({static_cast<uint8_t>(10 + i), 0, wire_bytes(m, i)});
    const int d = m.data_stripes;
    uint64_t total = 0;
    for (const auto& object : objects) {
      if (object.file_type == TELL_FILE_TYPE_BODY)
        put_stripes(m, object.file_type, object.bytes, d);
      else
        put_paged_stripes(m, object.file_type, object.bytes, d);
      total += object.bytes.size();
    }
    WireTell t;
    memcpy(t.guid, m.guid, 16);
    memcpy(t.locker, m.locker, 16);
    t.timestamp = m.timestamp;
    t.size = static_cast<uint32_t>(total);
    for (int i = 0; i < d; i++) t.servers.push_back(telltest::node_entry(static_cast<uint8_t>(i), 0, data_node(i)));
    t.servers.push_back(telltest::node_entry(static_cast<uint8_t>(d), 1, data_node(d)));
    t.files = static_cast<uint8_t>(objects.size());
    t.manifest_flags = m.crc_flag ? TELL_MANIFEST_FLAG_CHECK_CRC : 0;
    for (const auto& object : objects) {
      uint8_t e[TELL_SHORT_ENTRY_SIZE] = {};
      e[0] = object.file_type;
      e[1] = object.flags;
      be_put64(e + 4, object.bytes.size());
      be_put32(e + 12, crc32(object.bytes.data(), object.bytes.size()));
      t.manifest.insert(t.manifest.end(), e, e + TELL_SHORT_ENTRY_SIZE);
    }
    return encode(t);
  }

  // Posts a tell on a beacon node (or -1: every node).
  bool post(const std::vector<uint8_t>& tell, int node) {
    return beacon_service_post(beacons, node, kIdentityDn, kIdentitySn, tell.data(), tell.size()) == RESULT_SUCCESS;
  }

  // Parses a tell's wire form as a beacon reply would carry it.
  static bool parse(const std::vector<uint8_t>& wire, TellRecord* out) {
    std::vector<uint8_t> body(TELL_REPLY_HEAD_SIZE, 0);
    body[0] = 1;
    body.insert(body.end(), wire.begin(), wire.end());
    PeekPingResult r;
    peek_ping_result_init(&r);
    const bool ok = tell_reply_parse("Test", body.data(), body.size(), &r) == RESULT_SUCCESS && r.parsed_count == 1;
    if (ok) *out = r.tells[0];
    peek_ping_result_free(&r);
    return ok;
  }

  // Attachment i as it travels (deflated when marked compressed).
  static std::vector<uint8_t> wire_bytes(const OutMessage& m, size_t i) {
    const auto& plain = m.attachments[i].second;
    if (i >= m.compressed.size() || !m.compressed[i]) return plain;
    uLongf length = compressBound(plain.size());
    std::vector<uint8_t> out(length);
    if (compress2(out.data(), &length, plain.data(), plain.size(), 9) != Z_OK) return {};
    out.resize(length);
    return out;
  }

  static uint8_t data_node(int stripe) { return static_cast<uint8_t>(3 * stripe + 2); }

  static void guid_of(uint32_t n, uint8_t out[16]) {
    memset(out, 0, 16);
    out[0] = 0x5E;
    be_put32(out + 12, n);
  }
  static void locker_of(uint32_t n, uint8_t out[16]) {
    for (int i = 0; i < 16; i++) out[i] = static_cast<uint8_t>(0x91 + i + n);
  }

  std::string dir;
  Testnet* net = nullptr;
  BeaconService* beacons = nullptr;
  DownloadService* stripes = nullptr;
  TransportOps ops{};
  EncryptionKeyCoin identity{};
  BeaconConfig* beacon = nullptr;
  std::atomic<int> received{0};
  std::atomic<int> unavailable{0};
  std::atomic<int> failed{0};
  std::atomic<int> last_code{-1};
  std::string error;

 private:
  struct WireTell {
    uint8_t guid[16] = {};
    uint8_t locker[16] = {};
    uint32_t timestamp = 0;
    uint32_t size = 0;
    uint8_t files = 0;
    uint8_t manifest_flags = 0;
    std::vector<std::vector<uint8_t>> servers;
    std::vector<uint8_t> manifest;
  };

  static std::vector<uint8_t> encode(const WireTell& t) {
    std::vector<uint8_t> out(TELL_HEAD_SIZE, 0);
    uint8_t* h = out.data();
    memcpy(h, t.guid, 16);
    h[TELL_OFF_SENDER_DN] = static_cast<uint8_t>(kSenderDn);
    be_put32(h + TELL_OFF_SENDER_SN, kSenderSn);
    be_put32(h + TELL_OFF_TIMESTAMP, t.timestamp);
    h[TELL_OFF_TYPE] = 0;
    h[TELL_OFF_SERVER_COUNT] = static_cast<uint8_t>(t.servers.size());
    memcpy(h + TELL_OFF_LOCKER, t.locker, 16);
    be_put32(h + TELL_OFF_SIZE, t.size);
    h[TELL_OFF_MANIFEST_VERSION] = TELL_MANIFEST_V1;
    h[TELL_OFF_MANIFEST_FILES] = t.files;
    h[TELL_OFF_MANIFEST_ENTRY] = TELL_SHORT_ENTRY_SIZE;
    be_put16(h + TELL_OFF_MANIFEST_LEN, static_cast<uint16_t>(t.manifest.size()));
    h[TELL_OFF_MANIFEST_FLAGS] = t.manifest_flags;
    h[TELL_OFF_PURPOSE] = TELL_PURPOSE_NONE;
    for (const auto& s : t.servers) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), t.manifest.begin(), t.manifest.end());
    return out;
  }

  void put_stripes(const OutMessage& m, uint8_t file_type, const std::vector<uint8_t>& bytes, int d) {
    uint8_t* parts[STRIPE_MAX_DATA] = {};
    size_t lengths[STRIPE_MAX_DATA] = {};
    if (stripe_split(bytes.data(), bytes.size(), d, parts, lengths) != RESULT_SUCCESS) return;
    for (int i = 0; i < d; i++)
      download_service_put_stripe(stripes, data_node(i), m.guid, m.locker, file_type, parts[i], lengths[i]);
    uint8_t* parity = nullptr;
    size_t parity_length = 0;
    if (stripe_parity_build(parts, lengths, d, &parity, &parity_length) == RESULT_SUCCESS)
      download_service_put_stripe(stripes, data_node(d), m.guid, m.locker, file_type, parity, parity_length);
    stripe_buffer_free(parity);
    for (int i = 0; i < d; i++) stripe_buffer_free(parts[i]);
  }

  // The paged layout of a file: chunk p (d x 256 KiB) is cut into d pieces
  // that travel as page p of every stripe, its parity as page p of the parity.
  void put_paged_stripes(const OutMessage& m, uint8_t file_type, const std::vector<uint8_t>& bytes, int d) {
    const size_t chunk = static_cast<size_t>(d) * DOWNLOAD_SERVICE_PAGE_BYTES;
    std::vector<std::vector<uint8_t>> nodes(static_cast<size_t>(d) + 1);
    for (size_t at = 0; at < bytes.size(); at += chunk) {
      const size_t n = std::min(chunk, bytes.size() - at);
      uint8_t* parts[STRIPE_MAX_DATA] = {};
      size_t lengths[STRIPE_MAX_DATA] = {};
      if (stripe_split(bytes.data() + at, n, d, parts, lengths) != RESULT_SUCCESS) return;
      uint8_t* parity = nullptr;
      size_t parity_length = 0;
      stripe_parity_build(parts, lengths, d, &parity, &parity_length);
      for (int i = 0; i < d; i++) nodes[i].insert(nodes[i].end(), parts[i], parts[i] + lengths[i]);
      nodes[d].insert(nodes[d].end(), parity, parity + parity_length);
      stripe_buffer_free(parity);
      for (int i = 0; i < d; i++) stripe_buffer_free(parts[i]);
    }
    for (int i = 0; i <= d; i++)
      download_service_put_stripe(stripes, data_node(i), m.guid, m.locker, file_type, nodes[i].data(), nodes[i].size());
  }

  bool fail(const char* what) {
    error = what;
    return false;
  }
};

}  // namespace receivetest
